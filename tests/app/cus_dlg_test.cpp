// The customer dialog on the bench, headless: its layouts, enable rules and
// bus-type list as the window shows them.
#include <gtest/gtest.h>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "platform/ui/window_state.h"
#include "platform/utf.h"
#include "tests/app/worker_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

class CusDlg : public workertest::WorkerTest {
protected:
    // Runs the dialog over the config text; the check sees it shown.
    void RunWith(const std::string& config, std::function<void(CCabrafluxCusDlg&)> check) {
        folder.Write("config.ini", config);
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
        CCabrafluxCusDlg dialog;
        g_pCusDlg = &dialog;
        ui::DialogShownHook previous = ui::ExchangeDialogShownHook([&](CDialog& shown) {
            if (&shown != &dialog) return;
            check(dialog);
            dialog.PostMessage(WM_CLOSE);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(previous);
        g_pCusDlg = nullptr;
    }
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
    RunWith("[Cabraflux Config]\nBus Type=0\nUpdate Dev1=1\nUpdate Dev2=0\n", [](CCabrafluxCusDlg& d) {
        EXPECT_TRUE(Enabled(d, 1015));
        EXPECT_TRUE(Enabled(d, 1758));
        EXPECT_FALSE(Enabled(d, 1759));
        EXPECT_FALSE(Enabled(d, 1778));
        EXPECT_EQ(d.GetDlgItemText(1015), L"Update");
        d.UpdateControlState(0, 1);
        EXPECT_TRUE(Enabled(d, 1015));
        EXPECT_EQ(d.GetDlgItemText(1015), L"Cancel");
        EXPECT_FALSE(Enabled(d, 1758));
        EXPECT_FALSE(Enabled(d, 1768));
        d.UpdateControlState(0, 0);
    });
}

TEST_F(CusDlg, TheBusTypeListFillsTheComboAndASavedTypeStillApplies) {
    RunWith("[Cabraflux Config]\nBus Type=5\nBus Type List=1,3\n", [](CCabrafluxCusDlg& d) {
        ASSERT_EQ(d.m_cbBusType.GetCount(), 2);
        EXPECT_EQ(d.m_cbBusType.GetLBText(0), L"Type 1: USB BillBoard(C(A) to A(B) cable");
        EXPECT_EQ(d.m_cbBusType.GetCurSel(), 0);
        EXPECT_EQ(d.m_nBusType, 5);
        ASSERT_NE(g_pDevFlow, nullptr);
        EXPECT_EQ(g_pDevFlow->SMHostType, 3);
    });
}

TEST(AddressText, ReadsHexadecimalUpToTheFirstOtherCharacter) {
    const struct {
        const wchar_t* text;
        BYTE before;
        BYTE after;
    } cases[] = {{L"1G", 0xCC, 0x01}, {L"d6", 0, 0xD6}, {L"1D6", 0, 0xD6}, {L"G1", 0xCC, 0xCC}, {L"", 0x12, 0x12}};
    for (const auto& c : cases) {
        BYTE address = c.before;
        ReadAddressText(c.text, address);
        EXPECT_EQ(address, c.after) << "text " << platform::WideToUtf8(c.text);
    }
}

}  // namespace
