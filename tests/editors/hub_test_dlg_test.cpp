// The hub test dialog: its coloured log, and the downstream-port check run
// by the worker on a bench where the maker's hubs appear behind the device
// under test over time.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "editors/hub_test_dlg.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/utf.h"
#include "sim/bench.h"

namespace {

using Runs = std::vector<CRichEditCtrl::Run>;

constexpr UINT WM_TEST_STEP = WM_USER + 0x300;

// The dialog as the tests run it: it keeps what its log showed when the
// worker's end reached it, and when each line arrived.
class CHubTestUnderTest : public CHubTestDlg {
public:
    DWORD clickedAt = 0;
    std::vector<DWORD> textTicks;
    std::wstring logAtExit;
    Runs runsAtExit;
    // Texts posted to the dialog as it ends, left unread in its queue.
    int postedAtExit = 0;
    int unreadAtExit = 0;
    std::function<void(CHubTestUnderTest&, WPARAM)> onStep;
    DECLARE_MESSAGE_MAP()

    int LastFirstLine() const {
        int low = 0, high = 0;
        m_log.GetScrollRange(SB_VERT, &low, &high);
        return high;
    }

protected:
    void OnTestClicked() {
        clickedAt = GetTickCount();
        OnBnClickedTest();
    }
    LRESULT OnTextSeen(WPARAM w, LPARAM l) {
        OnHubTestText(w, l);
        textTicks.push_back(GetTickCount());
        return 0;
    }
    LRESULT OnExitSeen(WPARAM w, LPARAM l) {
        logAtExit = m_log.GetWindowText();
        runsAtExit = m_log.GetRuns();
        for (int i = 0; i < unreadAtExit; ++i) postedAtExit += PostHubTestText(L"late\r\n") ? 1 : 0;
        return OnThreadExit(w, l);
    }
    LRESULT OnStep(WPARAM w, LPARAM) {
        if (onStep) onStep(*this, w);
        return 0;
    }
};

BEGIN_MESSAGE_MAP(CHubTestUnderTest, CHubTestDlg)
    ON_BN_CLICKED(IDC_TEST, OnTestClicked)
    ON_MESSAGE(WM_HUBTEST_TEXT, OnTextSeen)
    ON_MESSAGE(WM_THREAD_EXIT, OnExitSeen)
    ON_MESSAGE(WM_TEST_STEP, OnStep)
END_MESSAGE_MAP()

// The device under test (another vendor's hub) with the maker's hubs of the
// given products on its ports, "h1", "h2", ...
std::string PortBench(const std::vector<std::string>& pids) {
    std::string devices = R"({"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "dut", "kind": "hub", "parent": "root", "port": 1, "vid": "1234", "pid": "0001"})";
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        devices += R"(, {"id": "h)" + n + R"(", "kind": "makerHub", "parent": "dut", "port": )" + n + R"(, "pid": ")" +
                   pids[i] + "\"" + (pids[i][0] == '7' ? R"(, "usb": 2})" : "}");
    }
    return R"({"devices": [)" + devices + "]}";
}

std::vector<std::string> Pids(std::initializer_list<std::pair<const char*, int>> groups) {
    std::vector<std::string> out;
    for (const auto& [pid, n] : groups) out.insert(out.end(), static_cast<std::size_t>(n), pid);
    return out;
}

// The log's lines, without their line ends.
std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\r') continue;
        if (c == L'\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

const CRichEditCtrl::Run* RunOf(const Runs& runs, const std::wstring& text) {
    for (const CRichEditCtrl::Run& r : runs)
        if (r.text == text) return &r;
    return nullptr;
}

class HubTest : public ::testing::Test {
protected:
    HubTest() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}

    void SetUp() override {
        platform::ResetClockForTesting();
        ui::SetModalServices(&services);
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        ui::SetDialogShownHook(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        g_pHubTestDlg = nullptr;
        DestroyDevFlow();
        g_nProjectType = FLASH;
        g_nBusType = USB;
        if (sim::Bench::Current()) sim::StopBench();
    }

    // The bench, and the USB flash object the hub test runs on.
    void StartBench(const std::string& json) {
        sim::BenchError error = sim::StartBenchFromText(json);
        ASSERT_FALSE(error) << error.message;
        g_nProjectType = FLASH;
        g_nBusType = USB;
        CreateDevFlow();
        ASSERT_NE(g_pDevFlow, nullptr);
    }

    // Runs the dialog: `shown` acts once it is up (its posts are read in
    // order), and the window closes on the worker's end.
    void Run(CHubTestUnderTest& dialog, std::function<void(CHubTestUnderTest&)> shown) {
        g_pHubTestDlg = &dialog;
        ui::SetDialogShownHook([&](CDialog& d) {
            if (&d == &dialog && shown) shown(dialog);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(nullptr);
        g_pHubTestDlg = nullptr;
    }
    static void Click(CWnd& dialog, int id) { ui::op::Click(dialog.GetDlgItem(id)->m_hWnd); }
    // "Test", then the close box: the worker runs the test queued before
    // its quit, and its end closes the window.
    static void TestThenClose(CHubTestUnderTest& d) {
        Click(d, CHubTestDlg::IDC_TEST);
        ui::op::CloseBox(d.m_hWnd);
    }

    ui::ScriptedServices services;
};

TEST_F(HubTest, ThePortCheckPassesOrFailsByTheHubsThatHaveArrived) {
    struct Case {
        const char* name;
        std::vector<std::string> pids;
        DWORD arrivalStepMs;  // hub n returns n steps after the start
        bool pass;
        DWORD atLeastMs, atMostMs;  // from "Test" to the verdict
    };
    const std::vector<Case> cases = {
        {"five 7101 arriving within 300 ms", Pids({{"7101", 5}}), 60, true, 300, 360},
        {"four 7101", Pids({{"7101", 4}}), 0, false, 1000, 1100},
        {"ten 7101 and 7111 with five 8101 and 8111", Pids({{"7101", 6}, {"7111", 4}, {"8101", 2}, {"8111", 3}}), 0,
         true, 0, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ResetClockForTesting();
        StartBench(PortBench(c.pids));
        if (c.arrivalStepMs) {
            sim::Bench& bench = *sim::Bench::Current();
            for (std::size_t i = 0; i < c.pids.size(); ++i) {
                const DWORD hub = bench.Tree().DevInstOf("h" + std::to_string(i + 1));
                ASSERT_EQ(bench.Replug(hub, 0, c.arrivalStepMs * (i + 1)), 0u);
            }
            Sleep(1);
        }
        CHubTestUnderTest dialog;
        Run(dialog, &HubTest::TestThenClose);

        const wchar_t* verdict = c.pass ? L"PASS" : L"FAIL";
        EXPECT_EQ(Lines(dialog.logAtExit),
                  (std::vector<std::wstring>{L"Movanta Hub Check Begin.", L"Begin to Test Downstream Port",
                                             c.pass ? L"Downstream port Test PASS!" : L"Downstream port Test FAIL!",
                                             verdict}));
        const CRichEditCtrl::Run* run = RunOf(dialog.runsAtExit, verdict);
        ASSERT_NE(run, nullptr);
        EXPECT_TRUE(run->bold);
        EXPECT_EQ(run->heightTwips, 240);
        EXPECT_EQ(run->textColor, c.pass ? RGB(0, 0, 255) : RGB(255, 0, 0));
        // Everything else is the log's own format: bold 12 points, black.
        for (const CRichEditCtrl::Run& r : dialog.runsAtExit) {
            if (&r == run) continue;
            EXPECT_EQ(r.textColor, RGB(0, 0, 0)) << platform::WideToUtf8(r.text);
            EXPECT_TRUE(r.bold);
            EXPECT_EQ(r.heightTwips, 240);
        }
        ASSERT_FALSE(dialog.textTicks.empty());
        const DWORD took = dialog.textTicks.back() - dialog.clickedAt;
        EXPECT_GE(took, c.atLeastMs);
        EXPECT_LE(took, c.atMostMs);
        DestroyDevFlow();
        sim::StopBench();
    }
}

// Texts posted straight to the dialog, as the check's sender posts them.
TEST_F(HubTest, OnlyAnExactVerdictLineIsColoured) {
    StartBench(PortBench({}));
    CHubTestUnderTest dialog;
    Run(dialog, [](CHubTestUnderTest& d) {
        for (const wchar_t* text : {L"PASS", L"\r\n", L"FAIL\n", L"PASS\n"}) EXPECT_TRUE(PostHubTestText(text));
        ui::op::CloseBox(d.m_hWnd);
    });
    const Runs expected = {
        {L"PASS\r\n", true, 240, RGB(0, 0, 0), true, 0, L""},
        {L"FAIL", true, 240, RGB(255, 0, 0), true, 0, L""},
        {L"\n", true, 240, RGB(0, 0, 0), true, 0, L""},
        {L"PASS", true, 240, RGB(0, 0, 255), true, 0, L""},
        {L"\n", true, 240, RGB(0, 0, 0), true, 0, L""},
    };
    ASSERT_EQ(dialog.runsAtExit.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dialog.runsAtExit[i].text, expected[i].text);
        EXPECT_EQ(dialog.runsAtExit[i].textColor, expected[i].textColor);
        EXPECT_EQ(dialog.runsAtExit[i].bold, expected[i].bold);
        EXPECT_EQ(dialog.runsAtExit[i].heightTwips, expected[i].heightTwips);
        EXPECT_EQ(dialog.runsAtExit[i].autoBackground, expected[i].autoBackground);
    }
}

TEST_F(HubTest, AHiddenDialogDropsTheTextAndFreesIt) {
    StartBench(PortBench({}));
    CHubTestUnderTest dialog;
    Run(dialog, [](CHubTestUnderTest& d) {
        d.ShowWindow(SW_HIDE);
        EXPECT_TRUE(PostHubTestText(L"Begin to Test Downstream Port\r\n"));
        ui::op::CloseBox(d.m_hWnd);
    });
    EXPECT_EQ(dialog.logAtExit, L"");
    EXPECT_EQ(dialog.textTicks.size(), 1u);
}

TEST_F(HubTest, AutoScrollFollowsNewLinesAndScrollsAtOnceWhenSwitchedOn) {
    StartBench(PortBench({}));
    CHubTestUnderTest dialog;
    std::vector<int> firstLines, lastFirstLines;
    dialog.onStep = [&](CHubTestUnderTest& d, WPARAM step) {
        firstLines.push_back(d.m_log.GetFirstVisibleLine());
        lastFirstLines.push_back(d.LastFirstLine());
        switch (step) {
        case 1:  // a full log, no auto scroll: it stays at its top
            Click(d, CHubTestDlg::IDC_AUTO_SCROLL);
            d.PostMessage(WM_TEST_STEP, 2);
            break;
        case 2:  // the click's own scroll is queued behind this step
            d.PostMessage(WM_TEST_STEP, 3);
            break;
        case 3:
            for (int i = 0; i < 5; ++i) PostHubTestText(L"more\r\n");
            d.PostMessage(WM_TEST_STEP, 4);
            break;
        case 4:
            d.PostMessage(WM_TEST_STEP, 5);
            break;
        default:
            ui::op::CloseBox(d.m_hWnd);
        }
    };
    Run(dialog, [](CHubTestUnderTest& d) {
        for (int i = 0; i < 60; ++i) PostHubTestText(L"line\r\n");
        d.PostMessage(WM_TEST_STEP, 1);
    });
    ASSERT_EQ(firstLines.size(), 5u);
    EXPECT_GT(lastFirstLines[0], 0);
    EXPECT_EQ(firstLines[0], 0);
    EXPECT_EQ(firstLines[2], lastFirstLines[2]);
    EXPECT_GT(lastFirstLines[4], lastFirstLines[2]);
    EXPECT_EQ(firstLines[4], lastFirstLines[4]);
    EXPECT_EQ(dialog.m_bAutoScroll, 1);
}

// Every text is freed once: those read, and those still queued when the
// window goes (the sanitizer build finds a leak or a second free).
TEST_F(HubTest, TextsStillQueuedWhenTheWindowGoesAreFreedByTheQueue) {
    StartBench(PortBench(Pids({{"7111", 5}})));
    CHubTestUnderTest dialog;
    dialog.unreadAtExit = 3;
    Run(dialog, &HubTest::TestThenClose);
    EXPECT_EQ(dialog.postedAtExit, 3);
    EXPECT_EQ(Lines(dialog.logAtExit).back(), L"PASS");
}

// A second "Test" queues a second check; each clears the log first, so the
// log ends with the second check's lines alone.
TEST_F(HubTest, ASecondTestQueuesASecondCheck) {
    StartBench(PortBench(Pids({{"7111", 5}})));
    CHubTestUnderTest dialog;
    Run(dialog, [](CHubTestUnderTest& d) {
        Click(d, CHubTestDlg::IDC_TEST);
        Click(d, CHubTestDlg::IDC_TEST);
        ui::op::CloseBox(d.m_hWnd);
    });
    EXPECT_EQ(dialog.textTicks.size(), 6u);
    EXPECT_EQ(Lines(dialog.logAtExit).back(), L"PASS");
}

TEST_F(HubTest, TheSystemMenuOpensAboutNestedInTheRun) {
    StartBench(PortBench({}));
    CHubTestUnderTest dialog;
    bool aboutShown = false;
    ui::SetDialogShownHook([&](CDialog& d) {
        if (d.TemplateId() == 100) {
            aboutShown = true;
            d.EndDialog(IDOK);
        } else if (&d == &dialog) {
            const std::vector<CMenu::Item>& items = dialog.GetSystemMenu(FALSE)->Items();
            ASSERT_GE(items.size(), 2u);
            EXPECT_EQ(items[items.size() - 2].id, 0u);
            EXPECT_EQ(items.back().id, 0x10u);
            EXPECT_EQ(items.back().text, L"&About Vantorq...");
            ui::op::SystemMenu(dialog.m_hWnd, 0x10);
            ui::op::CloseBox(dialog.m_hWnd);
        }
    });
    g_pHubTestDlg = &dialog;
    dialog.DoModal();
    g_pHubTestDlg = nullptr;
    EXPECT_TRUE(aboutShown);
}

}  // namespace
