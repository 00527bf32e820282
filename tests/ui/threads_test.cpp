#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "config/messages.h"
#include "config/status_broadcast.h"
#include "platform/ui/win_thread.h"
#include "tests/ui/ui_fixture.h"

namespace uitest {
namespace {

using Events = std::vector<std::string>;

constexpr UINT WM_WORK_NOTE = WM_USER + 0x30;  // wParam: a number to write down
constexpr UINT WM_WORK_BOX = WM_USER + 0x31;   // asks the UI thread for a box
constexpr UINT WM_WORK_SLEEP = WM_USER + 0x32; // wParam: ms

// A worker as the dialogs start them: a UI thread with a thread-message map.
class CWorker : public CWinThread {
public:
    static std::mutex mutex;
    static Events log;
    static HWND dialog;
    static std::atomic<int> exits;

    static void Write(const std::string& e) {
        std::lock_guard lock(mutex);
        log.push_back(e);
    }
    int ExitInstance() override {
        Write("exit");
        ++exits;
        return 0;
    }
    DECLARE_MESSAGE_MAP()
protected:
    void OnNote(WPARAM w, LPARAM) { Write("work " + std::to_string(w)); }
    void OnBox(WPARAM w, LPARAM) {
        // Tell the dialog first; the box queues behind that post.
        PostMessageW(dialog, WM_TEST_NOTE, w, 0);
        int answer = AfxMessageBox(L"Save the read data?", MB_OKCANCEL);
        Write("answer " + std::to_string(answer));
    }
    void OnSleep(WPARAM w, LPARAM) {
        Sleep(static_cast<DWORD>(w));
        Write("slept");
    }
};

std::mutex CWorker::mutex;
Events CWorker::log;
HWND CWorker::dialog = nullptr;
std::atomic<int> CWorker::exits{0};

BEGIN_MESSAGE_MAP(CWorker, CWinThread)
    ON_THREAD_MESSAGE(WM_WORK_NOTE, OnNote)
    ON_THREAD_MESSAGE(WM_WORK_BOX, OnBox)
    ON_THREAD_MESSAGE(WM_WORK_SLEEP, OnSleep)
END_MESSAGE_MAP()

class Threads : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        std::lock_guard lock(CWorker::mutex);
        CWorker::log.clear();
        CWorker::exits = 0;
    }
    static Events Log() {
        std::lock_guard lock(CWorker::mutex);
        return CWorker::log;
    }
    ui::ScriptedServices::Expected Box(int answer) {
        return {ui::ScriptedServices::Kind::MessageBox, std::wstring(L"Save the read data?"), answer, {}, {}};
    }
};

TEST_F(Threads, ThreadMessagesRunInOrderAndQuitEndsThroughExitInstance) {
    CWorker* worker = AfxBeginThread<CWorker>();
    ASSERT_NE(worker, nullptr);
    DWORD id = worker->m_nThreadID;
    for (WPARAM i = 1; i <= 3; ++i) PostThreadMessageW(id, WM_WORK_NOTE, i, 0);
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    PostThreadMessageW(id, WM_WORK_NOTE, 4, 0);  // behind the quit: never run
    EXPECT_TRUE(ui::WaitForThreadEnd(id));
    EXPECT_EQ(Log(), (Events{"work 1", "work 2", "work 3", "exit"}));
}

TEST_F(Threads, AWorkersBoxFollowsItsEarlierPostsAndIsAnsweredOnTheUiThread) {
    services.Expect(Box(IDCANCEL));
    CTestDlg dialog;
    DWORD workerId = 0;
    std::size_t callsAtNote = 99;
    dialog.onInit = [&](CTestDlg& d) {
        CWorker::dialog = d.m_hWnd;
        workerId = AfxBeginThread<CWorker>()->m_nThreadID;
        PostThreadMessageW(workerId, WM_WORK_BOX, 1, 0);
        d.SetTimer(1, 10000);
    };
    dialog.onNote = [&](CTestDlg&, WPARAM w) {
        if (w == 1) callsAtNote = services.Calls().size();
    };
    dialog.onTimer = [](CTestDlg& d, UINT_PTR) { d.EndDialog(IDOK); };
    dialog.DoModal();
    // The dialog read the worker's note before the box the worker asked
    // for after it.
    EXPECT_EQ(callsAtNote, 0u);
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].threadId, workerId);
    EXPECT_EQ(services.Calls()[0].servedOn, GetCurrentThreadId());
    EXPECT_EQ(Log(), (Events{"answer 2", "exit"}));
}

TEST_F(Threads, WaitingForAWorkerToEndServesItsBox) {
    services.Expect(Box(IDOK));
    CTestDlg dialog;
    Events seenDuringWait;
    dialog.onInit = [&](CTestDlg& d) {
        CWorker::dialog = d.m_hWnd;
        CWorker* worker = AfxBeginThread<CWorker>();
        DWORD id = worker->m_nThreadID;
        PostThreadMessageW(id, WM_WORK_BOX, 7, 0);
        PostThreadMessageW(id, WM_QUIT, 0, 0);
        // Closing while the worker shows a box: the wait answers the box.
        EXPECT_TRUE(ui::WaitForThreadEnd(id));
        seenDuringWait = d.events;
    };
    Run(dialog, nullptr);
    EXPECT_EQ(Log(), (Events{"answer 1", "exit"}));
    // Only the box was served during the wait; the worker's note to the
    // window stayed queued and ran after.
    EXPECT_EQ(seenDuringWait, Events{});
    EXPECT_EQ(Until(dialog.events), (Events{"note 7"}));
}

TEST_F(Threads, WaitingForAWorkerToGoIdleServesItsBox) {
    services.Expect(Box(IDCANCEL));
    CTestDlg dialog;
    DWORD id = 0;
    dialog.onInit = [&](CTestDlg& d) {
        CWorker::dialog = d.m_hWnd;
        CWorker* worker = AfxBeginThread<CWorker>();
        id = worker->m_nThreadID;
        PostThreadMessageW(id, WM_WORK_BOX, 3, 0);
        PostThreadMessageW(id, WM_WORK_SLEEP, 500, 0);
        EXPECT_TRUE(ui::WaitForThreadIdle(id));
        // Idle: everything posted to it has run.
        EXPECT_EQ(Log(), (Events{"answer 2", "slept"}));
    };
    Run(dialog, nullptr);
    // The run ended only after the worker it started had ended.
    EXPECT_EQ(Log(), (Events{"answer 2", "slept", "exit"}));
}

TEST_F(Threads, TheRunReturnsOnlyAfterAWorkerLeftRunningEnds) {
    CTestDlg dialog;
    DWORD started = 0;
    dialog.onInit = [&](CTestDlg&) {
        started = GetTickCount();
        CWorker* worker = AfxBeginThread<CWorker>();
        PostThreadMessageW(worker->m_nThreadID, WM_WORK_SLEEP, 5000, 0);
        PostThreadMessageW(worker->m_nThreadID, WM_WORK_NOTE, 1, 0);
    };
    Run(dialog, nullptr);
    // The worker got its quit behind what was queued, and had ended.
    EXPECT_EQ(Log(), (Events{"slept", "work 1", "exit"}));
    EXPECT_EQ(CWorker::exits.load(), 1);
    EXPECT_GE(GetTickCount() - started, 5000u);
}

TEST_F(Threads, AHeapTextQueuedWhenTheDialogGoesIsFreedByTheQueue) {
    // Under AddressSanitizer a leak or a second free of the text fails.
    CTestDlg dialog;
    dialog.onInit = [](CTestDlg& d) {
        g_pHubTestDlg = &d;
        EXPECT_TRUE(PostHubTestText(L"PASS\n"));
        EXPECT_TRUE(PostHubTestText(L"FAIL\n"));
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    g_pHubTestDlg = nullptr;
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST_F(Threads, WithoutAUiThreadAWorkersBoxIsAnsweredWhereItIsAsked) {
    services.Expect(Box(IDOK));
    CWorker* worker = AfxBeginThread<CWorker>();
    DWORD id = worker->m_nThreadID;
    CWorker::dialog = nullptr;
    PostThreadMessageW(id, WM_WORK_BOX, 1, 0);
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    ui::WaitForThreadEnd(id);
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].servedOn, id);
}

}  // namespace
}  // namespace uitest
