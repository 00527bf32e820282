#include <gtest/gtest.h>

#include "tests/app/worker_fixture.h"

namespace workertest {
namespace {

using KovThread = WorkerTest;

TEST_F(KovThread, RequestsRunOnTheWorkerOneAtATimeInPostingOrder) {
    CWorkerTestDlg dialog;
    chip->results["ReadDevice"] = 0;
    // The read tells the dialog it runs; the dialog posts the erase then,
    // while the read still runs.
    chip->actions["ReadDevice"] = [&](CTestChip& c) {
        PostMessageW(dialog.m_hWnd, WM_TEST_NOTE, 1, 0);
        Sleep(3000);
        c.Note("read ends");
    };
    dialog.onNote = [&](CWorkerTestDlg& d, WPARAM) {
        Post(WM_THREAD_ERASE);
        d.PostMessage(WM_CLOSE);
    };
    CKovThread* first = nullptr;
    Lines events = Run(
        dialog,
        [&](CWorkerTestDlg&) {
            first = g_pKovThread.load();
            // A post made at once after the start is taken.
            Post(WM_THREAD_READ);
            // A second dialog's initialisation starts no second worker.
            StartKovThread();
            EXPECT_EQ(g_pKovThread.load(), first);
        },
        Close::ByTest);
    EXPECT_EQ(chip->Names(), (Lines{"ReadDevice", "read ends", "EraseDevice"}));
    for (const Call& call : chip->Calls()) {
        EXPECT_NE(call.thread, dialog.uiThread) << call.name;
        EXPECT_EQ(call.thread, chip->Calls()[0].thread) << call.name;
    }
    EXPECT_EQ(events, (Lines{"WM_DATA_CHANGED 0", "WM_DATA_CHANGED 0"}));
}

TEST_F(KovThread, EndingClosesTheConnectionsAndTellsTheDialogs) {
    CWorkerTestDlg dialog;
    chip->m_dwConnection[0] = 5;
    chip->m_bBBInit = 1;
    Run(dialog, nullptr);
    EXPECT_EQ(dialog.events, (Lines{"close", "WM_THREAD_EXIT 0"}));
    EXPECT_EQ(chip->m_dwConnection[0], 0u);
    EXPECT_EQ(chip->m_bBBInit, 0);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
}

TEST_F(KovThread, ClosingDuringALongOperationEndsItAtItsNextStopPoll) {
    CWorkerTestDlg dialog;
    int chunks = 0;
    DWORD stoppedAt = 0;
    // A download that writes a chunk every 100 ms until told to stop.
    chip->actions["DownloadDevice"] = [&](CTestChip& c) {
        while (!c.IsCancelPressed() && chunks < 1000) {
            ++chunks;
            if (chunks == 5) PostMessageW(dialog.m_hWnd, WM_TEST_NOTE, 1, 0);
            Sleep(100);
        }
        stoppedAt = GetTickCount();
    };
    chip->results["DownloadDevice"] = 0;
    dialog.onNote = [](CWorkerTestDlg& d, WPARAM) { d.PostMessage(WM_CLOSE); };
    Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_DOWNLOAD); }, Close::ByTest);
    EXPECT_GE(chunks, 5);
    EXPECT_LE(chunks, 6);
    EXPECT_TRUE(dialog.m_flag.IsStop());
    // The close came back only once the worker had ended.
    EXPECT_GE(dialog.closedAt, stoppedAt);
    EXPECT_EQ(dialog.events, (Lines{"close", "WM_THREAD_EXIT 0"}));
    EXPECT_EQ(g_pKovThread.load(), nullptr);
}

TEST_F(KovThread, ClosingWhileTheWorkerShowsABoxCompletesOnceTheBoxIsAnswered) {
    CWorkerTestDlg dialog;
    chip->results["GetStatus"] = 0;
    services.Expect(Box(L"Current Status is Unknown!"));
    // The close is queued behind nothing the worker needs: it waits while
    // the worker asks for its box, and serves it.
    Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_GET_STATUS); });
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].servedOn, dialog.uiThread);
    EXPECT_NE(services.Calls()[0].threadId, dialog.uiThread);
    EXPECT_EQ(services.Calls()[0].type, MB_ICONERROR);
    EXPECT_EQ(dialog.events, (Lines{"close", "WM_THREAD_EXIT 0"}));
}

TEST_F(KovThread, RequestsQueuedBeforeTheCloseStillRun) {
    CWorkerTestDlg dialog;
    Run(dialog, [](CWorkerTestDlg&) {
        Post(WM_THREAD_UPDATE);
        Post(WM_THREAD_SCALAR_UP);
    });
    EXPECT_EQ(chip->Names(), (Lines{"UpdateDevice", "ScalarUp"}));
}

TEST_F(KovThread, WithoutAChipObjectARequestIsNotSupported) {
    DestroyDevFlow();
    chip = nullptr;
    CWorkerTestDlg dialog;
    EXPECT_EQ(Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_READ); }), (Lines{"WM_SHOW_ERROR 41500"}));
}

// A worker whose read is its own: the message map reaches the handler
// through the class's table.
class CReadingThread : public CKovThread {
public:
    static std::atomic<int> reads;
    void OnReadDevice(WPARAM, LPARAM) override { ++reads; }
};
std::atomic<int> CReadingThread::reads{0};

TEST_F(KovThread, ASubclassReplacesAHandler) {
    CReadingThread::reads = 0;
    CReadingThread* worker = AfxBeginThread<CReadingThread>();
    ASSERT_NE(worker, nullptr);
    const DWORD id = worker->m_nThreadID;
    PostThreadMessageW(id, WM_THREAD_READ, 0, 0);
    PostThreadMessageW(id, WM_THREAD_ERASE, 0, 0);
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    EXPECT_TRUE(ui::WaitForThreadEnd(id));
    EXPECT_EQ(CReadingThread::reads.load(), 1);
    EXPECT_EQ(chip->Names(), Lines{"EraseDevice"});
}

TEST_F(KovThread, TheCloseWithoutAWorkerOnlyCloses) {
    CThreadFlag flag;
    OnCloseWorkerDlg(flag);
    EXPECT_FALSE(flag.IsStop());
}

TEST_F(KovThread, WithoutADisplayABoxGoesToStandardErrorAndASaveIsCancelled) {
    ui::HeadlessServices headless;
    ui::SetModalServices(&headless);
    chip->results["GetStatus"] = 0;
    chip->actions["ReadDevice"] = [](CTestChip& c) { c.SetDevImage(std::vector<BYTE>(16, 0x01)); };
    testing::internal::CaptureStderr();
    CWorkerTestDlg dialog;
    Run(dialog, [](CWorkerTestDlg&) {
        Post(WM_THREAD_READ);
        Post(WM_THREAD_GET_STATUS);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    ui::SetModalServices(&services);
    EXPECT_NE(err.find("Current Status is Unknown!"), std::string::npos) << err;
    // The read's save dialog was cancelled: nothing asked for a file name.
    EXPECT_EQ(chip->Names(), (Lines{"ReadDevice", "CheckImage device", "GetStatus"}));
}

}  // namespace
}  // namespace workertest
