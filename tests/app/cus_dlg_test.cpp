// The customer dialog on the bench, headless: its layouts, enable rules and
// bus-type list as the window shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "devicelib/selective_suspend.h"
#include "platform/win_errors.h"
#include "sim/bench.h"
#include "platform/ui/window_state.h"
#include "platform/utf.h"
#include "tests/app/worker_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

// Drives the real dialog through its modal loop without a user. RunWith looks at it while it is
// shown and then closes it; RunUntilIdle lets the queued loads finish and reads the members
// afterwards. The services and Box used to await message boxes come from the worker fixture.
class CusDlg : public workertest::WorkerTest {
protected:
    // Runs the dialog over the config text; the check sees it shown.
    void RunWith(const std::string& config, std::function<void(CCabrafluxCusDlg&)> check) {
        folder.Write("config.ini", config);
        delete g_pConfigIni;
        // The global owns the object, so the previous one is deleted first. It is loaded before
        // the dialog runs, which takes its settings from it.
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
        CCabrafluxCusDlg dialog;
        // Points at a local, so it is cleared again before this function returns.
        g_pCusDlg = &dialog;
        // The hook is process-wide and is called for other dialogs too, which the comparison lets
        // pass. The exchange hands back the previous hook so that it can be restored.
        ui::DialogShownHook previous = ui::ExchangeDialogShownHook([&](CDialog& shown) {
            if (&shown != &dialog) return;
            check(dialog);
            // Posted, not sent: the modal loop handles the close only after the hook has returned
            // and the check is done. Without it DoModal would wait forever.
            dialog.PostMessage(WM_CLOSE);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(previous);
        g_pCusDlg = nullptr;
    }
    // Runs the dialog unattended: it closes once it and the worker are idle;
    // the check then reads what it holds.
    void RunUntilIdle(const std::string& config, std::function<void(CCabrafluxCusDlg&)> atInit,
                      std::function<void(CCabrafluxCusDlg&)> after) {
        folder.Write("config.ini", config);
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
        CCabrafluxCusDlg dialog;
        // Set before DoModal, as nobody posts a close here.
        dialog.m_bCloseWhenIdle = true;
        g_pCusDlg = &dialog;
        ui::DialogShownHook previous = ui::ExchangeDialogShownHook([&](CDialog& shown) {
            // atInit may be empty, which is what a nullptr argument becomes.
            if (&shown == &dialog && atInit) atInit(dialog);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(previous);
        g_pCusDlg = nullptr;
        // The window has closed by now but the object still exists, so the check reads members and
        // not controls.
        after(dialog);
    }
    // The rectangle is used as it comes: the tests compare it directly with layout units turned
    // into pixels.
    static RECT PixelRect(CCabrafluxCusDlg& d, int id) {
        RECT r{};
        d.GetDlgItem(id)->GetWindowRect(&r);
        return r;
    }
    static bool Shown(CCabrafluxCusDlg& d, int id) { return d.GetDlgItem(id)->IsWindowVisible(); }
    static bool Enabled(CCabrafluxCusDlg& d, int id) { return d.GetDlgItem(id)->IsWindowEnabled(); }

    ProgramFolder folder;
};

TEST_F(CusDlg, EachLayoutSizesTheWindowAndShowsItsControls) {
    // Bus type 0 shows two devices and is the tall window, type 1 drops the second device and is
    // shorter, and the version-only layout also loses the Update button.
    const struct {
        const char* config;
        RECT window;
        bool dev2Shown;
        bool updateShown;
    } cases[] = {
        {"[Cabraflux Config]\nBus Type=0\n", {0, 0, 479, 149}, true, true},
        {"[Cabraflux Config]\nBus Type=1\n", {0, 0, 479, 110}, false, true},
        {"[Cabraflux Config]\nBus Type=0\nRead FW version only=1\n", {0, 0, 429, 60}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        RunWith(c.config, [&](CCabrafluxCusDlg& d) {
            RECT expected = ui::DialogUnitsToPixels(c.window);
            RECT window{};
            d.GetWindowRect(&window);
            // The layout gives the inner size; the outer window is 6 pixels wider and 29 taller in
            // every case.
            EXPECT_EQ(window.right - window.left, expected.right + 6);
            EXPECT_EQ(window.bottom - window.top, expected.bottom + 29);
            EXPECT_EQ(Shown(d, 1791), c.dev2Shown);
            EXPECT_EQ(Shown(d, 1015), c.updateShown);
            EXPECT_FALSE(Shown(d, 1777));
            EXPECT_FALSE(Shown(d, 1817));
        });
    }
}

TEST_F(CusDlg, TheEnableRulesFollowTheChosenDevices) {
    // Device 1 is chosen and device 2 is not, so only the first one's controls may be enabled.
    RunWith("[Cabraflux Config]\nBus Type=0\nUpdate Dev1=1\nUpdate Dev2=0\n", [](CCabrafluxCusDlg& d) {
        EXPECT_TRUE(Enabled(d, 1015));
        EXPECT_TRUE(Enabled(d, 1758));
        EXPECT_FALSE(Enabled(d, 1759));
        EXPECT_FALSE(Enabled(d, 1778));
        EXPECT_EQ(d.GetDlgItemText(1015), L"Update");
        // The arguments are reading and updating. While updating, button 1015 stays enabled
        // because it now cancels; the inputs are disabled.
        d.UpdateControlState(0, 1);
        EXPECT_TRUE(Enabled(d, 1015));
        EXPECT_EQ(d.GetDlgItemText(1015), L"Cancel");
        EXPECT_FALSE(Enabled(d, 1758));
        EXPECT_FALSE(Enabled(d, 1768));
        // Back to idle before the posted close is handled.
        d.UpdateControlState(0, 0);
    });
}

TEST_F(CusDlg, TheBusTypeListFillsTheComboAndASavedTypeStillApplies) {
    RunWith("[Cabraflux Config]\nBus Type=5\nBus Type List=1,3\n", [](CCabrafluxCusDlg& d) {
        ASSERT_EQ(d.m_cbBusType.GetCount(), 2);
        EXPECT_EQ(d.m_cbBusType.GetLBText(0), L"Type 1: USB BillBoard(C(A) to A(B) cable");
        // The saved type 5 is not in the list, so the combo falls back to its first entry while
        // the member and the engine object stay with 5, whose host type is 3. The combo's index is
        // therefore neither the bus type nor proof of the one in use.
        EXPECT_EQ(d.m_cbBusType.GetCurSel(), 0);
        EXPECT_EQ(d.m_nBusType, 5);
        ASSERT_NE(g_pDevFlow, nullptr);
        EXPECT_EQ(g_pDevFlow->SMHostType, 3);
    });
}

// Every control that shows stays inside the window and clear of every
// other one, group boxes aside; the two overlaps the layouts have always had
// stay.
TEST_F(CusDlg, NoShownControlOverlapsAnotherOrLeavesTheWindow) {
    // Turns on the optional controls, so that the crowded form of each layout is measured.
    const std::string shows =
        "Show Erase=1\nShow Read ADC=1\nShow Read Register=1\nShow Smbus IIC Speed=1\nShow Flash Type=1\n"
        "Show DL oldbin=1\n";
    const struct {
        const char* layout;
        RECT window;
    } cases[] = {
        {"Bus Type=0\n", {0, 0, 479, 149}},
        {"Bus Type=2\n", {0, 0, 479, 110}},
        {"Bus Type=3\n", {0, 0, 479, 110}},
        {"Read FW version only=1\n", {0, 0, 429, 60}},
        {"Bus Type=4\n[EC Config]\nNeed Update Base Address=1\n", {0, 0, 479, 149}},
    };
    // Lower id first, the order in which the loop below forms its pairs; a pair written the other
    // way round would never match.
    const std::set<std::pair<int, int>> kept = {{1776, 1792}, {1808, 1809}};
    // Group boxes surround other controls, so they would overlap by design.
    const std::set<int> frames = {1796, 1797, 1798};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // The layout text goes last because one of them opens the [EC Config] section; keys added
        // after it would land there.
        RunWith("[Cabraflux Config]\n" + shows + c.layout, [&](CCabrafluxCusDlg& d) {
            const RECT window = ui::DialogUnitsToPixels(c.window);
            std::vector<std::pair<int, RECT>> shown;
            // Walks the id range and skips ids without a control, so a new control in the range is
            // covered without being listed.
            for (int id = 1000; id < 1900; ++id) {
                CWnd* control = d.GetDlgItem(id);
                if (!control || !control->IsWindowVisible() || frames.count(id)) continue;
                RECT r{};
                control->GetWindowRect(&r);
                EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= window.right && r.bottom <= window.bottom)
                    << id << " leaves the window";
                shown.push_back({id, r});
            }
            for (std::size_t i = 0; i < shown.size(); ++i)
                for (std::size_t k = i + 1; k < shown.size(); ++k) {
                    const RECT& a = shown[i].second;
                    const RECT& b = shown[k].second;
                    // Strict comparisons let controls touch: one ending at 205 and one starting at
                    // 205 do not overlap.
                    const bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
                    if (overlap && !kept.count({shown[i].first, shown[k].first}))
                        ADD_FAILURE() << shown[i].first << " overlaps " << shown[k].first;
                }
        });
    }
}

TEST_F(CusDlg, EachLayoutPlacesItsControlsInDialogUnits) {
    // The same control moves between layouts: 1774 starts at 70,26 in the version-only window and
    // at 185,43 for type 3, and 1015 drops from 71 to 110 when the second device is shown.
    const struct {
        const char* layout;
        int id;
        RECT units;
    } cases[] = {
        {"Read FW version only=1\n", 1775, {365, 27, 415, 41}},
        {"Read FW version only=1\n", 1774, {70, 26, 90, 38}},
        {"Bus Type=1\n", 1015, {415, 71, 465, 85}},
        {"Bus Type=1\n", 1792, {21, 45, 77, 53}},
        {"Bus Type=3\n", 1774, {185, 43, 205, 55}},
        {"Bus Type=0\n", 1015, {415, 110, 465, 124}},
        {"Bus Type=0\n", 1809, {272, 63, 292, 75}},
        {"Bus Type=6\n", 1780, {19, 96, 412, 109}},
    };
    for (const auto& c : cases) {
        // The id is part of the trace because several rows share a layout.
        SCOPED_TRACE(std::string(c.layout) + std::to_string(c.id));
        RunWith(std::string("[Cabraflux Config]\n") + c.layout, [&](CCabrafluxCusDlg& d) {
            const RECT expected = ui::DialogUnitsToPixels(c.units);
            const RECT got = PixelRect(d, c.id);
            EXPECT_EQ(got.left, expected.left);
            EXPECT_EQ(got.top, expected.top);
            EXPECT_EQ(got.right, expected.right);
            EXPECT_EQ(got.bottom, expected.bottom);
        });
    }
    // Only the HID bridge shows the slave address in the one-device window.
    RunWith("[Cabraflux Config]\nBus Type=2\n", [](CCabrafluxCusDlg& d) { EXPECT_FALSE(Shown(d, 1774)); });
    RunWith("[Cabraflux Config]\nBus Type=3\n", [](CCabrafluxCusDlg& d) { EXPECT_TRUE(Shown(d, 1774)); });
}

TEST_F(CusDlg, EnableRulesByBusTypeStateAndChoice) {
    // The numbers are the two arguments of UpdateControlState and then the six members that the
    // check sets. Controls in neither list are not tested in that row.
    struct Case {
        const char* name;
        int reading, updating, dev1, dev2, sub1, sub2, lock, fix;
        std::vector<int> on, off;
        const wchar_t* caption;
    };
    // In the two-device window Update needs a chosen device: with none, 1015 is disabled. Updating
    // keeps it enabled as Cancel, while reading disables it and leaves the caption at Update.
    const Case sm[] = {
        {"idle Dev1", 0, 0, 1, 0, 0, 0, 0, 0, {1015, 1758, 1772, 1011, 1775, 1012, 1774, 1790, 1768, 1800},
         {1780, 1759, 1778, 1799, 1803, 1805}, L"Update"},
        {"idle none", 0, 0, 0, 0, 0, 0, 0, 0, {1012, 1824, 1789, 1791, 1819}, {1015, 1011, 1775, 1758, 1774}, L"Update"},
        {"Dev2 with sub", 0, 0, 0, 1, 0, 1, 0, 0, {1015, 1780, 1759, 1778, 1799, 1807, 1809}, {1758, 1772, 1790},
         L"Update"},
        {"updating", 0, 1, 1, 1, 1, 1, 0, 0, {1015}, {1758, 1011, 1012, 1768, 1800, 1789, 1803, 1819}, L"Cancel"},
        {"reading", 1, 0, 1, 0, 0, 0, 0, 0, {}, {1015, 1775, 1012, 1824, 1768}, L"Update"},
        {"locked and fixed", 0, 0, 1, 0, 1, 0, 1, 1, {1803, 1805, 1015}, {1758, 1772, 1768, 1800}, L"Update"},
    };
    // The one-device window needs no choice, so "idle none" has 1015 enabled here, unlike in the
    // table above.
    const Case single[] = {
        {"idle none", 0, 0, 0, 0, 0, 0, 0, 0, {1015, 1011, 1775, 1758, 1774}, {1790, 1803, 1819}, L"Update"},
        {"Dev1 with sub", 0, 0, 1, 0, 1, 0, 0, 0, {1790, 1803, 1805, 1819}, {}, L"Update"},
        {"updating", 0, 1, 1, 0, 1, 0, 0, 0, {1015}, {1758, 1011, 1774, 1790, 1803}, L"Cancel"},
    };
    auto check = [](CCabrafluxCusDlg& d, const Case& c) {
        SCOPED_TRACE(c.name);
        d.m_nDev1Selected = c.dev1;
        d.m_nDev2Selected = c.dev2;
        d.m_nDev1SubDevice = c.sub1;
        d.m_nDev2SubDevice = c.sub2;
        d.m_nLockFwPath = c.lock;
        d.m_nFixSelection = c.fix;
        // Storing the members changes no control; this call applies them.
        d.UpdateControlState(c.reading, c.updating);
        for (int id : c.on) EXPECT_TRUE(Enabled(d, id)) << id;
        for (int id : c.off) EXPECT_FALSE(Enabled(d, id)) << id;
        EXPECT_EQ(d.GetDlgItemText(1015), c.caption);
        // Each row starts from idle, since one dialog serves the whole table.
        d.UpdateControlState(0, 0);
    };
    RunWith("[Cabraflux Config]\nBus Type=0\nShow Flash Type=1\n", [&](CCabrafluxCusDlg& d) {
        for (const Case& c : sm) check(d, c);
    });
    RunWith("[Cabraflux Config]\nBus Type=2\n", [&](CCabrafluxCusDlg& d) {
        for (const Case& c : single) check(d, c);
    });
}

TEST_F(CusDlg, TheTitleAndHandlersReachTheirTargets) {
    // Set before the dialog starts, as the title ends with it.
    std::snprintf(g_szExeVersion, sizeof g_szExeVersion, "1.318");
    RunWith("[Cabraflux Config]\nBus Type=0\nI2C Spec Ver2=1\nShow Smbus IIC Speed=1\n", [](CCabrafluxCusDlg& d) {
        EXPECT_EQ(d.GetWindowText(), L"Movanta Cabraflux for I2C Spec Ver2 1.318");
        d.m_cbIicSpeed.SetCurSel(3);
        // Selecting an entry in code sends no notification in Windows, so the test sends the one a
        // user's choice would cause: the control's id in the low word and the code in the high
        // word.
        d.SendMessage(WM_COMMAND, MAKEWPARAM(1825, CBN_SELCHANGE), 0);
        EXPECT_EQ(g_pDevFlow->m_nIicSpeed, 3);
        const BOOL before = g_bDlOldBin;
        EXPECT_EQ(d.IsDlgButtonChecked(1819), before ? 1u : 0u);
        d.CheckDlgButton(1819, before ? 0 : 1);  // the click toggles the box first
        d.SendMessage(WM_COMMAND, MAKEWPARAM(1819, BN_CLICKED), 0);
        EXPECT_NE(g_bDlOldBin, before);
        d.SetDlgItemText(1774, L"1G");
        d.SendMessage(WM_COMMAND, MAKEWPARAM(1774, EN_CHANGE), 0);
        // The text "1G" is read as hexadecimal up to the G, which gives 0x01.
        EXPECT_EQ(d.m_byDev1SlaveAddr, 0x01);
    });
    // Both are process-wide and would carry over into later tests.
    g_szExeVersion[0] = 0;
    g_bDlOldBin = 1;
}

TEST_F(CusDlg, EnterWhileUpdatingChangesNothing) {
    RunWith("[Cabraflux Config]\nBus Type=0\n", [](CCabrafluxCusDlg& d) {
        d.UpdateControlState(0, 1);
        // Enter pressed on the Update button, built by hand because no key is really struck.
        MSG enter{};
        enter.hwnd = d.GetDlgItem(1015)->m_hWnd;
        enter.message = WM_KEYDOWN;
        enter.wParam = VK_RETURN;
        // True means the key was consumed and is not dispatched to the button, which would
        // otherwise cancel the running update.
        EXPECT_TRUE(d.PreTranslateMessage(&enter));
        // The command a dialog gets for Enter by default; it must neither end the modal loop nor
        // touch the update.
        d.SendMessage(WM_COMMAND, IDOK, 0);
        EXPECT_TRUE(d.IsModalRunning());
        EXPECT_EQ(d.m_bUpdating, 1);
        EXPECT_EQ(d.GetDlgItemText(1015), L"Cancel");
        d.UpdateControlState(0, 0);
    });
}

TEST_F(CusDlg, LoadsRunOneAtATimeEachTakingItsOwnChecksum) {
    // Different contents, so a load that took the other file's checksum would show as two equal
    // values.
    folder.Write("fw1.bin", std::string(4096, '\x11'));
    folder.Write("fw2.bin", std::string(4096, '\x22'));
    const std::string config = "[Cabraflux Config]\nBus Type=0\nDownload File=fw1.bin\nDownload File2=fw2.bin\n";
    std::wstring fw1, fw2;
    RunUntilIdle(config, nullptr, [&](CCabrafluxCusDlg& d) {
        // An idle dialog must have worked off its whole queue; otherwise the checksums below could
        // be read too early.
        EXPECT_TRUE(d.PendingLoads().empty());
        fw1 = d.m_strFw1Checksum;
        fw2 = d.m_strFw2Checksum;
    });
    EXPECT_NE(fw1, L"0x0");
    EXPECT_NE(fw2, L"0x0");
    EXPECT_NE(fw1, fw2);
    // A bus-type change loads both again; FW2 failing leaves FW1 its own,
    // and its failure is said.
    folder.Write("fw2.bin", "");
    // Announced before the run, as the box appears during it.
    services.Expect(Box(L"Load File Data Fail!"));
    RunUntilIdle(config, [](CCabrafluxCusDlg& d) {
        // The file names no type list, so the combo holds all seven types and index 6 is type 6.
        d.m_cbBusType.SetCurSel(6);
        d.SendMessage(WM_COMMAND, MAKEWPARAM(1768, CBN_SELCHANGE), 0);
    }, [&](CCabrafluxCusDlg& d) {
        EXPECT_EQ(d.m_nBusType, 6);
        EXPECT_TRUE(d.PendingLoads().empty());
        // The same value as in the first run: neither the repeated load nor the failure of the
        // second file altered it.
        EXPECT_EQ(d.m_strFw1Checksum, fw1);
    });
}

// Choosing the PCH I2C bus switches the I2C host's selective suspend off
// before the object is made; choosing the type in use does nothing.
TEST_F(CusDlg, ThePchI2cBusSwitchesItsHostsSuspendOff) {
    // This test needs its own machine with a PCH I2C device, so the bench in place is stopped
    // before another is started.
    sim::StopBench();
    ASSERT_FALSE(sim::StartBenchFromText(R"({"machine": {"elevated": true}, "devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "i2c", "kind": "pchI2c", "pciId": "A0E8", "function": 0, "powerEnable": 1}]})",
                                         "bench.json"));
    // Emptied so that entries seen later can come only from this test.
    g_PchI2CDevSSState.clear();
    // Taken after the start, because it belongs to the bench that is current now.
    sim::DeviceTree& tree = sim::Bench::Current()->Tree();
    RunWith("[Cabraflux Config]\nBus Type=0\nBus Type List=0,5\n", [&](CCabrafluxCusDlg& d) {
        // The list is 0,5, so index 0 is type 0, the one in use, and index 1 is type 5.
        d.m_cbBusType.SetCurSel(0);
        d.SendMessage(WM_COMMAND, MAKEWPARAM(1768, CBN_SELCHANGE), 0);
        EXPECT_TRUE(g_PchI2CDevSSState.empty()) << "the type in use does nothing";
        d.m_cbBusType.SetCurSel(1);
        d.SendMessage(WM_COMMAND, MAKEWPARAM(1768, CBN_SELCHANGE), 0);
        EXPECT_EQ(d.m_nBusType, 5);
        EXPECT_EQ(g_pDevFlow->SMHostType, 3);
        // Starts at 1, so the 0 expected below must have been read from the device tree.
        BYTE enable = 1;
        ASSERT_EQ(tree.GetPowerEnable(tree.DevInstOf("i2c"), &enable), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(enable, 0);
    });
    // Called while the bench still holds the device; the list is emptied after it, for the next
    // test.
    PCHI2C_EnableSS();
    g_PchI2CDevSSState.clear();
}

// A firmware file changed on disk: one prompt per change while idle, OK
// loading it again; none while busy, the change prompted on the first idle
// tick; FW2 not watched in a one-device window.
TEST_F(CusDlg, FileWatchPromptsOncePerChangeWhileIdle) {
    const std::wstring fw1 = folder.Write("fw1.bin", std::string(4096, '\x11'));
    const std::wstring fw2 = folder.Write("fw2.bin", std::string(4096, '\x22'));
    // Changes only the time stamp. Whole hours ahead of now make the difference plain however
    // coarse the file system's clock is, and each call uses another number of hours.
    auto touch = [&](const char* name, int hours) {
        std::filesystem::last_write_time(folder.Host(name),
                                         std::filesystem::file_time_type::clock::now() + std::chrono::hours(hours));
    };
    // The full path comes first, and the box's text must match this exactly.
    auto prompt = [](const std::wstring& path) { return path + L"\n has modified outside. Do you want to reload it?"; };
    const std::string files = "Download File=fw1.bin\nDownload File2=fw2.bin\n";
    RunWith("[Cabraflux Config]\nBus Type=0\n" + files, [&](CCabrafluxCusDlg& d) {
        touch("fw1.bin", 1);
        services.Expect(Box(prompt(fw1), IDOK));
        // Sends the timer tick directly, so the check runs at once and no real time has to pass.
        d.SendMessage(WM_TIMER, 1);
        // ASSERT, because back() on an empty queue is undefined.
        ASSERT_FALSE(d.PendingLoads().empty());
        EXPECT_EQ(d.PendingLoads().back().path, fw1);
        d.SendMessage(WM_TIMER, 1);  // no change: no prompt
        d.UpdateControlState(0, 1);
        touch("fw2.bin", 2);
        d.SendMessage(WM_TIMER, 1);  // busy: no prompt
        // The one prompt announced so far has been used up.
        EXPECT_EQ(services.Pending(), 0u);
        d.UpdateControlState(0, 0);
        // The change made while busy was not lost: the first idle tick asks about it.
        services.Expect(Box(prompt(fw2), IDCANCEL));
        // Counted before the tick, because the reload accepted earlier may still be queued.
        const std::size_t queued = d.PendingLoads().size();
        d.SendMessage(WM_TIMER, 1);
        EXPECT_EQ(d.PendingLoads().size(), queued) << "Cancel loads nothing";
    });
    RunWith("[Cabraflux Config]\nBus Type=1\n" + files, [&](CCabrafluxCusDlg& d) {
        touch("fw2.bin", 3);
        // No box is announced, so a prompt here would be an unexpected one.
        d.SendMessage(WM_TIMER, 1);  // FW2 is not this window's file
    });
}

TEST(AddressText, ReadsHexadecimalUpToTheFirstOtherCharacter) {
    const struct {
        const wchar_t* text;
        BYTE before;
        BYTE after;
    } cases[] = {{L"1G", 0xCC, 0x01}, {L"d6", 0, 0xD6}, {L"1D6", 0, 0xD6}, {L"G1", 0xCC, 0xCC}, {L"", 0x12, 0x12}};
    // Without a leading hexadecimal digit the address keeps its old value: "G1" leaves 0xCC and an
    // empty text leaves 0x12. A longer number keeps its low byte, so "1D6" gives 0xD6.
    for (const auto& c : cases) {
        BYTE address = c.before;
        ReadAddressText(c.text, address);
        EXPECT_EQ(address, c.after) << "text " << platform::WideToUtf8(c.text);
    }
}

}  // namespace
