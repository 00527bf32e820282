// A test of the chip operation object: a dialog window of the test thread
// stands for the customer dialog, so every status the engine broadcasts
// lands in one queue, in the order it was posted. The engine's and the
// configuration's process-wide values are reset before and after.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "engine/dev_flow_factory.h"
#include "platform/window_messages.h"

class TestDialog : public IStatusWindow {
public:
    TestDialog() : m_hwnd(platform::CreateMessageWindow()) {}
    ~TestDialog() { DestroyWindow(m_hwnd); }
    TestDialog(const TestDialog&) = delete;
    TestDialog& operator=(const TestDialog&) = delete;
    HWND GetSafeHwnd() const override { return m_hwnd; }

private:
    HWND m_hwnd;
};

struct Posted {
    UINT message;
    WPARAM wParam;
    bool operator==(const Posted&) const = default;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        g_pCusDlg = &dialog;
    }
    void TearDown() override {
        DestroyDevFlow();
        TakePosted();
        Reset();
    }

    static void Reset() {
        DestroyDevFlow();
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        g_pMainDlg = nullptr;
        g_pHubTestDlg = nullptr;
        g_pCusDlg = nullptr;
        g_nProjectType = FLASH;
        g_nBusType = USB;
        g_dwErrorCode = 0;
    }

    // A chip-type description holding the given "Cabraflux Config" values,
    // listed as one chip-type INI of the program folder.
    static void UseChipType(std::initializer_list<std::pair<const char*, const char*>> values) {
        delete g_pIcTypeIni;
        g_pIcTypeIni = new CIcTypeIni;
        g_pIcTypeIni->AddIniName(L"CHIP.INI");
        g_pIcTypeIni->m_strIniName = L"CHIP.INI";
        for (const auto& [key, value] : values) g_pIcTypeIni->SetValue("Cabraflux Config", key, value);
    }

    static CDevFlow* Create(int projectType, int busType) {
        g_nProjectType = projectType;
        g_nBusType = busType;
        CreateDevFlow();
        return g_pDevFlow;
    }

    // Every message the dialog received since the last call.
    static std::vector<Posted> TakePosted() {
        std::vector<Posted> out;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) out.push_back({m.message, m.wParam});
        return out;
    }

    TestDialog dialog;
};
