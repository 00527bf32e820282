// The engine's start and exit steps on a program folder, between the
// settings file's opening and its saving as the application shell runs them.
#include <gtest/gtest.h>

#include <string>

#include "config/ini_file.h"
#include "config/os_info.h"
#include "platform/modules.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

class AppGlobals : public EngineTest {
protected:
    // Also runs after a test has called ShutDown, so ReleaseAppGlobals has to bear a second call
    // with nothing left to release.
    void TearDown() override {
        ReleaseAppGlobals();
        EngineTest::TearDown();
    }

    void StartUp() {
        ::testing::internal::CaptureStdout();
        // The settings file is opened first, because InitAppGlobals works on it: the chip-type
        // INI's name ends up in its "Ini Name" entry. What start-up prints is captured and
        // dropped.
        OpenConfigIni();
        InitAppGlobals();
        ::testing::internal::GetCapturedStdout();
    }

    void ShutDown() {
        // The engine lets go of its objects while the settings are still open; saving and closing
        // them comes last.
        ReleaseAppGlobals();
        SaveAndCloseIniFiles();
    }

    std::wstring WmiLibrary() const { return folder.Wide("zADARADUVod.dll"); }

    ProgramFolder folder;
};

// Flash over SM is not the default target, so a CFlashInfo_SM object proves that this file was
// read.
const char* const kChipType = "[Cabraflux Config]\nProject Type=FLASH\nBus Type=SM\n";

TEST_F(AppGlobals, AStartToExitCycleWithTheWmiLibraryLoadsAndFreesIt) {
    // The empty name makes start-up look for a chip-type INI itself and note the one it found.
    folder.Write("config.ini", "[Cabraflux Config]\nIni Name=\n");
    folder.Write("chip.ini", kChipType);
    // Whatever the file holds, nothing of it is looked up or run.
    folder.Write("zADARADUVod.dll", "#!/bin/sh\necho ran > ran.txt\n");

    StartUp();
    ASSERT_NE(g_hWmiLibrary, nullptr);
    // GetModuleHandleW does not raise the library's reference count, so this look cannot keep it
    // loaded and spoil the check after ShutDown.
    EXPECT_EQ(GetModuleHandleW(WmiLibrary().c_str()), g_hWmiLibrary);
    ASSERT_NE(g_pIcTypeIni, nullptr);
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"CHIP.INI");
    ASSERT_NE(g_pOsInfo, nullptr);
    EXPECT_NE(g_pOsInfo->hKernel32, nullptr);
    ASSERT_NE(g_pDevFlow, nullptr);
    EXPECT_NE(dynamic_cast<CFlashInfo_SM*>(g_pDevFlow), nullptr) << "the chip type's target";

    // All three point to the fixture's dialog, which the engine does not own: release may clear a
    // pointer but not delete its target.
    g_pMainDlg = &dialog;
    g_pHubTestDlg = &dialog;
    g_pCusDlg = &dialog;
    ShutDown();
    EXPECT_EQ(g_pDevFlow, nullptr);
    EXPECT_EQ(g_pDevTypeInfo, nullptr);
    EXPECT_EQ(g_pIcTypeIni, nullptr);
    EXPECT_EQ(g_pOsInfo, nullptr);
    EXPECT_EQ(g_hWmiLibrary, nullptr);
    EXPECT_EQ(GetModuleHandleW(WmiLibrary().c_str()), nullptr) << "freed";
    EXPECT_EQ(GetModuleHandleW(L"kernel32"), nullptr) << "the OS record's modules freed";
    EXPECT_EQ(g_pMainDlg, nullptr);
    EXPECT_EQ(g_pHubTestDlg, nullptr);
    EXPECT_EQ(g_pCusDlg, &dialog) << "only the first two are the engine's to clear";
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\nIni Name=CHIP.INI\r\n\r\n");
    EXPECT_EQ(folder.Read("chip.ini"), kChipType) << "the chip-type INI is not written";
    // The empty result means the script in the fake library left no output.
    EXPECT_EQ(folder.Read("ran.txt"), "");
}

TEST_F(AppGlobals, WithoutTheWmiLibraryStartUpRunsTheSame) {
    folder.Write("config.ini", "");
    folder.Write("chip.ini", kChipType);
    StartUp();
    EXPECT_EQ(g_hWmiLibrary, nullptr);
    ASSERT_NE(g_pDevFlow, nullptr);
    EXPECT_NE(dynamic_cast<CFlashInfo_SM*>(g_pDevFlow), nullptr);
    EXPECT_NE(g_pOsInfo, nullptr);
    ShutDown();
    EXPECT_EQ(g_pDevFlow, nullptr);
    EXPECT_EQ(g_pIcTypeIni, nullptr);
    EXPECT_EQ(g_pOsInfo, nullptr);
    // An empty file ends up the same as one that already had the section: section and entry are
    // added on saving.
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\nIni Name=CHIP.INI\r\n\r\n");
}

// A second start releases what the first made and makes it again; the
// chip operation object follows a chip type changed in between.
TEST_F(AppGlobals, StartingAgainStartsFromNothing) {
    folder.Write("config.ini", "");
    folder.Write("chip.ini", kChipType);
    folder.Write("zADARADUVod.dll", "");
    StartUp();
    const HMODULE first = g_hWmiLibrary;
    ASSERT_NE(first, nullptr);
    folder.Write("chip.ini", "[Cabraflux Config]\nProject Type=EEPROM\nBus Type=USB\n");
    // Started again without a ShutDown between, so InitAppGlobals itself has to release the first
    // set.
    StartUp();
    EXPECT_NE(dynamic_cast<CEepromInfo_USB*>(g_pDevFlow), nullptr);
    ShutDown();
    // Had the second start loaded the library on top of the first, one release would leave a
    // reference and the module would still be found.
    EXPECT_EQ(GetModuleHandleW(WmiLibrary().c_str()), nullptr) << "loaded once at a time";
}

// Without any chip-type INI the default target is flash over USB.
TEST_F(AppGlobals, WithoutAChipTypeIniTheDefaultTargetIsBuilt) {
    // No file was written beforehand, so there is neither a settings file nor a chip type to read.
    StartUp();
    ASSERT_NE(g_pIcTypeIni, nullptr);
    EXPECT_TRUE(g_pIcTypeIni->m_strIniName.empty());
    EXPECT_NE(dynamic_cast<CFlashInfo_USB*>(g_pDevFlow), nullptr);
    ShutDown();
    EXPECT_EQ(g_pDevFlow, nullptr);
}

}  // namespace
