// The front-end table the standard-edition switch chooses from, and the
// handlers the small front ends share: the About entry, the icon, closing
// through the worker thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "app/front_end_table.h"
#include "app/kov_thread.h"
#include "config/messages.h"
#include "config/status_broadcast.h"
#include "editors/about_dlg.h"
#include "editors/cabraflux_dlg.h"
#include "editors/front_end_dlg.h"
#include "editors/hub_test_dlg.h"
#include "editors/pd_download_dlg.h"
#include "editors/pdo_config_dlg.h"
#include "editors/scaler_update_dlg.h"
#include "platform/clock.h"
#include "platform/ui/operator.h"
#include "tests/editors/editor_fixture.h"

namespace {

// The environment switch for the length of a test.
class EditionSwitch {
public:
    // Presence is kept apart from the text in m_had, because a variable set to "" and one not set
    // both leave m_saved empty. The old text is copied before setenv runs, since the pointer
    // getenv returned may not outlive the change.
    explicit EditionSwitch(const char* value) {
        if (const char* was = std::getenv(kName)) m_saved = was;
        m_had = std::getenv(kName) != nullptr;
        if (value) setenv(kName, value, 1);
        else unsetenv(kName);
    }
    // Puts back exactly what the constructor found, so a value given outside the run survives and
    // the next loop pass starts from it.
    ~EditionSwitch() {
        if (m_had) setenv(kName, m_saved.c_str(), 1);
        else unsetenv(kName);
    }

private:
    static constexpr const char* kName = "CABRAFLUX_STANDARD_EDITION";
    std::string m_saved;
    bool m_had = false;
};

// What Part of the table a row promises: the dialog class, its template,
// its window pointer, and whether this build has the dialog.
struct Row {
    const wchar_t* className;
    UINT templateId;
    // The address of the global itself, not the dialog it holds; null for a row that publishes no
    // window.
    std::atomic<IStatusWindow*>* pointer;
    bool built;
};

const Row kHubTest{L"CHubTestDlg", 363, &g_pHubTestDlg, true};
const Row kScalarUp{L"CHubScalarUpDlg", 365, &g_pScalarUpDlg, true};
const Row kCustomer{L"CCabrafluxCusDlg", 368, &g_pCusDlg, true};
const Row kPdoConfig{L"CPdoConfigDlg", 370, nullptr, true};
const Row kPdDownload{L"CTypeCDownLoadDlg", 120, &g_pDownLoadDlg, true};
const Row kStandard{L"CCabrafluxDlg", 102, &g_pMainDlg, true};

// Cuts each wide character to one char, which is right only for ASCII text; here it serves class
// names in traces and messages.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Tries 12 Customize UI numbers under 6 settings of the switch, 72 lookups in all. Numbers without
// a dialog of their own, -1 and 255 included, must fall to the standard row, and only when the
// switch is on.
TEST(FrontEndTable, CustomizeUiChoosesTheDialogOnlyWithTheSwitchSet) {
    struct Case {
        int customizeUi;
        Row withSwitch;
    };
    const Case cases[] = {
        {2, kHubTest},     {3, kScalarUp},   {4, kCustomer},  {5, kPdoConfig},  {8, kPdDownload},
        {0, kStandard},    {1, kStandard},   {6, kStandard},  {7, kStandard},   {9, kStandard},
        {-1, kStandard},   {255, kStandard},
    };
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce. Null stands for the variable being unset.
    for (const char* value : {static_cast<const char*>(nullptr), "1", "0", "", "yes", "1 "}) {
        EditionSwitch edition(value);
        // Only the exact text "1" counts: "1 " with its trailing blank, "yes" and the empty string
        // all leave the switch off. Null is tested first because a std::string cannot be built
        // from it.
        const bool on = value && std::string(value) == "1";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string("switch ") + (value ? "\"" + std::string(value) + "\"" : "unset") +
                         ", Customize UI " + std::to_string(c.customizeUi));
            // With the switch off the number has no say: 0 and 3 both give template 368, while
            // with it on they give 102 and 365.
            const Row& want = on ? c.withSwitch : kCustomer;
            const FrontEnd& row = SelectFrontEnd(FrontEndUiMode(c.customizeUi));
            EXPECT_EQ(std::wstring(row.className), want.className);
            EXPECT_EQ(row.templateId, want.templateId);
            EXPECT_EQ(row.windowPointer, want.pointer);
            EXPECT_EQ(row.make != nullptr, want.built);
        }
    }
}

// The two arrays run in parallel, so a mode and its expected row must stand at the same index.
TEST(FrontEndTable, EachBuiltDialogIsMadeThroughItsRow) {
    const Row* rows[] = {&kHubTest, &kScalarUp, &kCustomer, &kPdoConfig, &kPdDownload, &kStandard};
    const int modes[] = {UI_HUB_TEST, UI_SCALAR_UP, UI_CUSTOMER, UI_PDO_CONFIG, UI_PD_DOWNLOAD, UI_STANDARD};
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        const FrontEnd& row = SelectFrontEnd(modes[i]);
        SCOPED_TRACE(Narrow(row.className));
        if (!rows[i]->built) continue;
        MadeFrontEnd made = row.make({});
        // An assertion that ends the test, because the lines below dereference the dialog.
        ASSERT_NE(made.dialog, nullptr);
        EXPECT_EQ(made.dialog->TemplateId(), row.templateId);
        // The window the pointer is set to is the dialog itself.
        EXPECT_EQ(made.window, row.windowPointer ? dynamic_cast<IStatusWindow*>(made.dialog.get()) : nullptr);
        // typeid of the dereferenced pointer gives the object's dynamic type, so a maker returning
        // a base class or a further derived one fails the comparison.
        const std::type_info& type = typeid(*made.dialog);
        const std::type_info* want = nullptr;
        if (modes[i] == UI_CUSTOMER) want = &typeid(CCabrafluxCusDlg);
        if (modes[i] == UI_SCALAR_UP) want = &typeid(CHubScalarUpDlg);
        if (modes[i] == UI_PDO_CONFIG) want = &typeid(CPdoConfigDlg);
        if (modes[i] == UI_STANDARD) want = &typeid(CCabrafluxDlg);
        if (modes[i] == UI_HUB_TEST) want = &typeid(CHubTestDlg);
        if (modes[i] == UI_PD_DOWNLOAD) want = &typeid(CTypeCDownLoadDlg);
        // Stays null when a mode is added to the arrays without a line above naming its class.
        ASSERT_NE(want, nullptr) << "a built row this test does not know";
        EXPECT_EQ(type, *want);
    }
}

TEST(FrontEndTable, ADialogNotBuiltSaysSoAndRunsNothing) {
    for (int mode : {UI_HUB_TEST, UI_PD_DOWNLOAD, UI_STANDARD}) {
        const FrontEnd& row = SelectFrontEnd(mode);
        if (row.make) continue;
        SCOPED_TRACE(Narrow(row.className));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(RunFrontEnd(row, {}));
        const std::string error = testing::internal::GetCapturedStderr();
        // Equality with the whole captured text means nothing else may be printed to stderr.
        EXPECT_EQ(error, NotBuiltLine(row) + "\n");
        EXPECT_NE(error.find(Narrow(row.className)), std::string::npos);
        EXPECT_NE(error.find("not built yet"), std::string::npos);
    }
}

TEST(FrontEndTable, TheWindowPointerNamesTheDialogWhileItRuns) {
    // The PDO editor's row sets no pointer; a registered stand-in shows the
    // pointer's life on the scaler-update row.
    static IStatusWindow* made = nullptr;
    struct Shown : CFrontEndDlg {
        Shown() : CFrontEndDlg(365) {}
    };
    const FrontEnd& row = SelectFrontEnd(UI_SCALAR_UP);
    // The registered maker outlasts this test, so the real one is kept here to be put back.
    const FrontEndMaker saved = row.make;
    // The lambda captures nothing and reaches `made` only because that variable is static. It
    // records the window because RunFrontEnd makes the dialog itself and gives the test no other
    // hold on it.
    RegisterFrontEndMaker(UI_SCALAR_UP, [](const FrontEndRun&) {
        MadeFrontEnd m = MakeFrontEnd<Shown>({});
        made = dynamic_cast<IStatusWindow*>(m.dialog.get());
        return m;
    });
    IStatusWindow* seen = nullptr;
    // The global is read while the dialog is up, and EndDialog then lets the modal loop finish;
    // without it RunFrontEnd would not return.
    ui::SetDialogShownHook([&](CDialog& d) {
        seen = g_pScalarUpDlg.load();
        d.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(RunFrontEnd(row, {}));
    ui::SetDialogShownHook(nullptr);
    RegisterFrontEndMaker(UI_SCALAR_UP, saved);
    ASSERT_NE(made, nullptr);
    // The dialog's run is over by now, so the two pointers are only compared, never followed.
    EXPECT_EQ(seen, made);
    EXPECT_EQ(g_pScalarUpDlg.load(), nullptr);
}

// ---- The shared handlers ----

// The least a front end does with them: the menu entry and icon, and a
// worker when asked for.
class CPlainFrontEnd : public CFrontEndDlg {
public:
    explicit CPlainFrontEnd(bool withWorker) : CFrontEndDlg(365), m_withWorker(withWorker) {}
    BOOL OnInitDialog() override {
        CFrontEndDlg::OnInitDialog();
        InitSystemMenuAndIcon();
        // Started last, once the base initialisation, menu and icon are done.
        if (m_withWorker) StartWorker();
        return TRUE;
    }
    using CFrontEndDlg::IsStop;

private:
    bool m_withWorker;
};

class SharedHandlers : public editortest::EditorTest {
protected:
    // The base goes first. The global then points at a fixture member, and the base TearDown
    // clears it before that member is destroyed.
    void SetUp() override {
        EditorTest::SetUp();
        g_pDevFlow = &chip;
    }
    // The worker tests point this global at a dialog local to the test body, which is already gone
    // when TearDown runs.
    void TearDown() override {
        g_pScalarUpDlg = nullptr;
        EditorTest::TearDown();
    }
    editortest::AcceptingChip chip;
};

TEST_F(SharedHandlers, TheSystemMenuGetsTheAboutEntryAndTheWindowItsIcon) {
    CPlainFrontEnd dialog(false);
    std::vector<CMenu::Item> items;
    int big = 0, small = 0;
    LRESULT dragIcon = 0;
    // Everything is read inside the hook, while the window exists, and checked after the run.
    // Ending with IDOK directly bypasses the close handling, which would return IDCANCEL.
    ui::SetDialogShownHook([&](CDialog& d) {
        items = d.GetSystemMenu(FALSE)->Items();
        big = d.GetIcon(TRUE);
        small = d.GetIcon(FALSE);
        dragIcon = d.SendMessage(WM_QUERYDRAGICON);
        // Painting the window is the dialog's own.
        d.SendMessage(WM_PAINT);
        d.EndDialog(IDOK);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 0u);
    EXPECT_EQ(items[1].id, 0x10u);
    EXPECT_EQ(items[1].text, L"&About Vantorq...");
    EXPECT_EQ(big, 128);
    EXPECT_EQ(small, 128);
    EXPECT_EQ(dragIcon, 128);
}

TEST_F(SharedHandlers, TheAboutEntryRunsTheAboutDialogNestedInTheWindowsRun) {
    // The low four bits of a system command are the system's own.
    for (UINT command : {0x10u, 0x1Fu}) {
        // Masked with 0xFFF0, 0x1F becomes 0x10, so both commands must pick the same entry.
        SCOPED_TRACE(command);
        CPlainFrontEnd dialog(false);
        std::vector<UINT> shown;
        bool outerRunning = false;
        ui::SetDialogShownHook([&](CDialog& d) {
            shown.push_back(d.TemplateId());
            // The hook also runs for the nested dialog. This branch answers About with Enter and
            // returns, or the menu command would be issued again from inside it.
            if (d.TemplateId() == CAboutDlg::IDD) {
                outerRunning = dialog.IsModalRunning();
                ui::op::Key(VK_RETURN);
                return;
            }
            ui::op::SystemMenu(d.m_hWnd, command);
            // Read once the About dialog has closed: the window still runs.
            d.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        ui::SetDialogShownHook(nullptr);
        // The exact list proves the order and that About opened once per command.
        EXPECT_EQ(shown, (std::vector<UINT>{365, CAboutDlg::IDD}));
        EXPECT_TRUE(outerRunning);
    }
}

TEST_F(SharedHandlers, WithoutAWorkerEveryCloseEndsTheWindow128MsAfterItsOwnThreadExit) {
    struct Case {
        const char* name;
        void (*act)(CDialog&);
    };
    const Case cases[] = {
        {"IDCANCEL", [](CDialog& d) { d.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)); }},
        {"IDOK", [](CDialog& d) { d.PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED)); }},
        {"Esc", [](CDialog&) { ui::op::Key(VK_ESCAPE); }},
        {"the close box", [](CDialog& d) { ui::op::CloseBox(d.m_hWnd); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPlainFrontEnd dialog(false);
        DWORD asked = 0;
        ui::SetDialogShownHook([&](CDialog& d) {
            asked = GetTickCount();
            c.act(d);
        });
        // Even IDOK comes back as IDCANCEL: the result does not tell which way the window was
        // closed.
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        ui::SetDialogShownHook(nullptr);
        // Unsigned subtraction, so the difference holds even if the tick count wraps between the
        // two readings.
        EXPECT_EQ(GetTickCount() - asked, CFrontEndDlg::kThreadExitDelayMs);
        EXPECT_FALSE(dialog.IsStop());
    }
}

TEST_F(SharedHandlers, WithAWorkerTheCloseStopsItAndTheRunEndsOnlyAfterTheWorkerHas) {
    CPlainFrontEnd dialog(true);
    g_pScalarUpDlg = &dialog;
    DWORD workerId = 0;
    BOOL stopAfterClick = 0;
    ui::SetDialogShownHook([&](CDialog& d) {
        // Inside the lambda a failed assertion leaves only the hook, not the test.
        ASSERT_NE(g_pKovThread.load(), nullptr);
        workerId = g_pKovThread.load()->m_nThreadID;
        // A long request is still queued: the close waits for it.
        PostThreadMessageW(workerId, WM_THREAD_RECHECK, 0, 0);
        // Sent, not posted, so the handler has returned before the next lines look: the stop flag
        // is already up while the modal loop still runs.
        d.SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
        stopAfterClick = dialog.IsStop();
        EXPECT_TRUE(d.IsModalRunning());
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ui::SetDialogShownHook(nullptr);
    EXPECT_TRUE(stopAfterClick);
    // Closed by the worker's own WM_THREAD_EXIT, which it sent as it ended.
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    EXPECT_NE(workerId, 0u);
}

TEST_F(SharedHandlers, TheWorkersThreadExitClosesTheWindowWhateverAskedForIt) {
    CPlainFrontEnd dialog(true);
    g_pScalarUpDlg = &dialog;
    ui::SetDialogShownHook([&](CDialog&) {
        // The worker ends of itself (the thread is told to quit from
        // elsewhere): the window follows it.
        PostQuitToKovThread();
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    ui::SetDialogShownHook(nullptr);
    // No close was asked of the window, so its stop flag stays down, unlike in the test above,
    // though the run ends with the same IDCANCEL.
    EXPECT_FALSE(dialog.IsStop());
    EXPECT_EQ(g_pKovThread.load(), nullptr);
}

}  // namespace
