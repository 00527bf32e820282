// Tests of the command line in-process: a temporary program folder, the
// console text caught in the console log as a run writes it, and the
// process-wide values of the shell, the configuration and the engine put
// back before and after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "engine/dev_flow_factory.h"
#include "platform/crt_file.h"
#include "tests/support/temp_folder.h"

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        m_mirror = platform::CrtFile::Open(folder.Wide("console.txt"), "a+");
        ASSERT_NE(m_mirror, nullptr);
        g_fpConsoleMirror = m_mirror.get();
    }
    void TearDown() override {
        g_fpConsoleMirror = nullptr;
        m_mirror.reset();
        Reset();
    }

    static void Reset() {
        DestroyDevFlow();
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        g_pCusDlg = nullptr;
        g_pMainDlg = nullptr;
        g_nProjectType = FLASH;
        g_nBusType = USB;
        g_nCustomizeSilence = 0;
        g_dwErrorCode = 0;
        g_bSimpleLog = 0;
        g_bConsoleOutput = 1;
        g_hConsole = INVALID_HANDLE_VALUE;
    }

    // "config.ini" of the program folder as text, read into g_pConfigIni.
    void UseConfig(const std::string& text) {
        folder.Write("config.ini", text);
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
    }

    // What the console received since the last call, as the program wrote
    // it (the log's text-mode line ends undone).
    std::string Console() {
        m_mirror->Flush();
        std::string bytes = folder.Read("console.txt");
        std::string text;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
            text += bytes[i];
        }
        std::string fresh = text.substr(m_consoleSeen);
        m_consoleSeen = text.size();
        return fresh;
    }

    ProgramFolder folder;

private:
    std::unique_ptr<platform::CrtFile> m_mirror;
    std::size_t m_consoleSeen = 0;
};
