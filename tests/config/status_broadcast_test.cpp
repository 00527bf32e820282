/*
 * Checks which dialogs a broadcast status message reaches, in what order, and who frees the texts
 * that travel with it. Each test registers window objects in the global dialog pointers, sends
 * through BroadcastStatus, PostHubTestText or PostShowText, then drains the test thread's message
 * queue and compares what arrived. The dialog pointers and g_dwErrorCode are process-wide, so the
 * fixture clears them around each test. A text message carries a heap string in wParam, which
 * exactly one side must release, either the sender or the receiver through TakePostedText.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/window_messages.h"

namespace {

// A dialog stand-in: a window of the test thread, so every message the
// broadcast posts lands in one queue, in the order it was posted.
class TestDialog : public IStatusWindow {
public:
    TestDialog() : m_hwnd(platform::CreateMessageWindow()) {}
    ~TestDialog() { Close(); }
    HWND GetSafeHwnd() const override { return m_hwnd; }
    // Destroys the window but keeps the handle, as a dialog object does for
    // a moment after its window is gone.
    void DestroyKeepingHandle() { DestroyWindow(m_hwnd); }
    void Close() {
        // The null check lets a test close the dialog early and the destructor call Close again.
        // After DestroyKeepingHandle the second DestroyWindow merely fails, and its result is
        // ignored.
        if (m_hwnd) DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
    }

private:
    HWND m_hwnd;
};

// A dialog that leaves its window open: the window goes when its thread
// ends.
class ThreadOwnedDialog : public IStatusWindow {
public:
    HWND GetSafeHwnd() const override { return m_hwnd; }

private:
    // A window belongs to the thread that creates it, so this object has to be constructed on the
    // thread whose end is being tested.
    HWND m_hwnd = platform::CreateMessageWindow();
};

// A dialog object whose window is not made yet.
class WindowlessDialog : public IStatusWindow {
public:
    HWND GetSafeHwnd() const override { return nullptr; }
};

// The part of MSG that is predictable. MSG also holds a time and a cursor position, which differ
// from run to run, so whole MSG values could not be compared.
struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Received&) const = default;
};

// Holds the addresses of the global pointers, not their values, so a loop can reassign all the
// slots at once.
std::atomic<IStatusWindow*>* const kAllDialogs[] = {&g_pMainDlg, &g_pHubTestDlg, &g_pScalarUpDlg, &g_pCusDlg,
                                                    &g_pDownLoadDlg};

class Broadcast : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override {
        // The pointers are cleared first, while the dialogs they name still exist, because the
        // member windows are destroyed only after TearDown. Only the two text messages may go to
        // TakePostedText: in the others wParam is a plain number, not a string's address.
        Reset();
        // Texts still queued belong to nobody now: free them as a dialog would.
        for (const MSG& m : TakeAll())
            if (m.message == WM_HUBTEST_TEXT || m.message == WM_SHOW_TEXT) TakePostedText(m.wParam);
    }

    static void Reset() {
        for (auto* dialog : kAllDialogs) *dialog = nullptr;
        g_dwErrorCode = 0;
    }

    // Every message waiting in the test thread's queue, in arrival order.
    static std::vector<MSG> TakeAll() {
        std::vector<MSG> out;
        // With a null window filter PeekMessageW returns messages for any window of this thread
        // and also thread messages that have no window. An empty result therefore rules out both
        // kinds. It does not wait, so the loop ends once the queue is empty.
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) out.push_back(m);
        return out;
    }

    // This empties the queue as well, so a second call sees only what was posted in between.
    static std::vector<Received> TakeReceived() {
        std::vector<Received> out;
        for (const MSG& m : TakeAll()) out.push_back({m.hwnd, m.message, m.wParam, m.lParam});
        return out;
    }

    // These windows exist for the whole test, but none receives a broadcast until the test stores
    // its address in a global pointer.
    TestDialog mainDlg, hubTestDlg, scalarUpDlg, cusDlg, downLoadDlg;
};

TEST_F(Broadcast, EveryRegisteredDialogReceivesEachMessageInTheFixedOrder) {
    // Registered in another order than the broadcast's.
    g_pDownLoadDlg = &downLoadDlg;
    g_pCusDlg = &cusDlg;
    g_pScalarUpDlg = &scalarUpDlg;
    g_pHubTestDlg = &hubTestDlg;
    g_pMainDlg = &mainDlg;

    BroadcastStatus(WM_SHOW_INFO, 41906, 0x1234);

    std::vector<Received> expected;
    for (TestDialog* d : {&mainDlg, &hubTestDlg, &scalarUpDlg, &cusDlg, &downLoadDlg})
        expected.push_back({d->GetSafeHwnd(), WM_SHOW_INFO, 41906, 0x1234});
    EXPECT_EQ(TakeReceived(), expected);
}

// One message goes to both dialogs before the next one starts: 40 to main, 40 to customer, then
// 41705 to main, 41705 to customer.
TEST_F(Broadcast, TwoDialogsReceiveEveryMessageTheMainDialogFirst) {
    g_pCusDlg = &cusDlg;
    g_pMainDlg = &mainDlg;
    BroadcastStatus(WM_UPDATE_PROGRESS, 40, 0);
    BroadcastStatus(WM_SHOW_ERROR, 41705, 0);

    std::vector<Received> expected = {
        {mainDlg.GetSafeHwnd(), WM_UPDATE_PROGRESS, 40, 0},
        {cusDlg.GetSafeHwnd(), WM_UPDATE_PROGRESS, 40, 0},
        {mainDlg.GetSafeHwnd(), WM_SHOW_ERROR, 41705, 0},
        {cusDlg.GetSafeHwnd(), WM_SHOW_ERROR, 41705, 0},
    };
    EXPECT_EQ(TakeReceived(), expected);
}

struct ExitCodeCase {
    const char* name;
    bool mainDialog;
    std::vector<std::pair<UINT, WPARAM>> messages;
    DWORD expected;
};

// With only the customer dialog registered, 41530 followed by 41705 leaves 41705 as the exit code.
// With the main dialog registered too, the same kind of failures leave it at 0.
TEST_F(Broadcast, FailuresBecomeTheExitCodeOnlyWithoutTheMainDialog) {
    const ExitCodeCase cases[] = {
        {"last failure wins", false, {{WM_SHOW_ERROR, 41530}, {WM_SHOW_ERROR, 41705}}, 41705},
        {"a success does not reset it",
         false,
         {{WM_SHOW_ERROR, 41530}, {WM_SHOW_ERROR, 41705}, {WM_SHOW_SUCCESS, 41753}, {WM_UPDATE_DONE, 41754}},
         41705},
        {"a kept failure counts too", false, {{WM_SHOW_ERROR, 41530}, {WM_SHOW_ERROR_KEEP, 41515}}, 41515},
        {"a failure after a kept one", false, {{WM_SHOW_ERROR_KEEP, 41515}, {WM_SHOW_ERROR, 41704}}, 41704},
        {"status and info ids are no failures",
         false,
         {{WM_SHOW_STATUS, 41913}, {WM_SHOW_INFO, 41906}, {WM_UPDATE_PROGRESS, 50}},
         0},
        {"main dialog keeps the code", true, {{WM_SHOW_ERROR, 41530}, {WM_SHOW_ERROR_KEEP, 41515}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the exit code and the main dialog of the previous case
        // have to be cleared here.
        Reset();
        g_pCusDlg = &cusDlg;
        if (c.mainDialog) g_pMainDlg = &mainDlg;
        for (auto [msg, id] : c.messages) BroadcastStatus(msg, id, 0);
        EXPECT_EQ(g_dwErrorCode.load(), c.expected);
        // Counts one copy per registered dialog, so two messages with the main dialog present give
        // four. Taking them also empties the queue for the next case.
        EXPECT_EQ(TakeReceived().size(), c.messages.size() * (c.mainDialog ? 2 : 1));
    }
}

TEST_F(Broadcast, WithoutAnyDialogNothingIsPostedButTheFailureIsKept) {
    BroadcastStatus(WM_SHOW_ERROR, 41511, 0);
    EXPECT_EQ(g_dwErrorCode.load(), 41511u);
    // Nothing reached the calling thread's own queue either.
    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(Broadcast, ADialogThatCannotReceiveIsSkippedAndTheOthersStillReceive) {
    WindowlessDialog windowless;
    g_pMainDlg = &mainDlg;
    g_pHubTestDlg = &windowless;
    g_pScalarUpDlg = &scalarUpDlg;
    g_pCusDlg = &cusDlg;
    // The handle stays non-null although its window is gone, so this covers a stale handle, while
    // the windowless dialog covers a null one.
    mainDlg.DestroyKeepingHandle();
    scalarUpDlg.DestroyKeepingHandle();

    BroadcastStatus(WM_DATA_CHANGED, 1, 0);

    // A windowless dialog must not turn into a thread message of the caller.
    std::vector<Received> expected = {{cusDlg.GetSafeHwnd(), WM_DATA_CHANGED, 1, 0}};
    EXPECT_EQ(TakeReceived(), expected);
}

TEST_F(Broadcast, MessagesFromAWorkerThreadArriveInTheOrderPosted) {
    g_pCusDlg = &cusDlg;
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // CreateThread takes.
    HANDLE worker = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD {
            for (WPARAM p = 0; p <= 100; p += 25) BroadcastStatus(WM_UPDATE_PROGRESS, p, 0);
            BroadcastStatus(WM_SHOW_ERROR, 41706, 0);
            BroadcastStatus(WM_THREAD_EXIT, 0, 0);
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // Messages go to the queue of the thread that owns the window, here the test thread. Waiting
    // for the worker to end before draining guarantees that all seven are there: five progress
    // steps, the error and the exit.
    ASSERT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    CloseHandle(worker);

    std::vector<UINT> messages;
    std::vector<WPARAM> progress;
    for (const MSG& m : TakeAll()) {
        messages.push_back(m.message);
        if (m.message == WM_UPDATE_PROGRESS) progress.push_back(m.wParam);
    }
    EXPECT_EQ(progress, (std::vector<WPARAM>{0, 25, 50, 75, 100}));
    // This has to stop the test on a mismatch, since the lines below index elements 5 and 6.
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[5], WM_SHOW_ERROR);
    EXPECT_EQ(messages[6], WM_THREAD_EXIT);
    EXPECT_EQ(g_dwErrorCode.load(), 41706u);
}

// The texts below are freed exactly once on every path; the sanitizer build
// reports a leak or a double free otherwise.
TEST_F(Broadcast, HeapTextMessagesWithoutATextPostNothing) {
    // With every slot filled, a post through any of them would show up in the queue.
    for (auto* dialog : kAllDialogs) *dialog = &cusDlg;
    BroadcastStatus(WM_HUBTEST_TEXT, 0, 0);
    BroadcastStatus(WM_SHOW_TEXT, 0, 0);
    EXPECT_TRUE(TakeAll().empty());
}

// Passes ownership of the string along with the number: after BroadcastStatus gets it, the test
// must not free it except by taking it out of a received message.
WPARAM HeapText(const wchar_t* text) { return reinterpret_cast<WPARAM>(new std::wstring(text)); }

TEST_F(Broadcast, ABroadcastHeapTextReachesItsOneReceiverOnce) {
    g_pMainDlg = &mainDlg;
    g_pHubTestDlg = &hubTestDlg;
    g_pScalarUpDlg = &scalarUpDlg;
    g_pCusDlg = &cusDlg;
    g_pDownLoadDlg = &downLoadDlg;

    BroadcastStatus(WM_SHOW_TEXT, HeapText(L"PASS\n"), 0);
    BroadcastStatus(WM_HUBTEST_TEXT, HeapText(L"Downstream port Test PASS!\r\n"), 0);

    auto got = TakeAll();
    // Five dialogs are registered, yet two broadcasts give two messages and not ten: a string with
    // several receivers would be freed several times.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].hwnd, cusDlg.GetSafeHwnd());
    EXPECT_EQ(got[0].message, WM_SHOW_TEXT);
    EXPECT_EQ(got[0].lParam, 0);
    EXPECT_EQ(*TakePostedText(got[0].wParam), L"PASS\n");  // the dialog frees it
    EXPECT_EQ(got[1].hwnd, hubTestDlg.GetSafeHwnd());
    EXPECT_EQ(got[1].message, WM_HUBTEST_TEXT);
    EXPECT_EQ(*TakePostedText(got[1].wParam), L"Downstream port Test PASS!\r\n");
    EXPECT_EQ(g_dwErrorCode.load(), 0u);
}

TEST_F(Broadcast, ABroadcastHeapTextWithoutItsReceiverIsFreedByTheBroadcast) {
    g_pMainDlg = &mainDlg;
    g_pScalarUpDlg = &scalarUpDlg;
    BroadcastStatus(WM_SHOW_TEXT, HeapText(L"FAIL\n"), 0);
    BroadcastStatus(WM_HUBTEST_TEXT, HeapText(L"FAIL\n"), 0);

    // Now the receiver is registered but its window is gone, so the post cannot succeed and the
    // string must still be released.
    g_pCusDlg = &cusDlg;
    cusDlg.DestroyKeepingHandle();
    BroadcastStatus(WM_SHOW_TEXT, HeapText(L"FAIL\n"), 0);

    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(Broadcast, AHubTestTextGoesToTheHubTestDialogAloneWhichOwnsIt) {
    // The other slots point to a different live window, so a copy sent to the wrong dialog would
    // raise the count above one.
    for (auto* dialog : kAllDialogs) *dialog = &cusDlg;
    g_pHubTestDlg = &hubTestDlg;

    ASSERT_TRUE(PostHubTestText(L"Begin to Test Downstream Port\r\n"));

    auto got = TakeAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, hubTestDlg.GetSafeHwnd());
    EXPECT_EQ(got[0].message, WM_HUBTEST_TEXT);
    EXPECT_EQ(got[0].lParam, 0);
    auto text = TakePostedText(got[0].wParam);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, L"Begin to Test Downstream Port\r\n");
}

TEST_F(Broadcast, AShowTextGoesToTheCustomerDialogAlone) {
    for (auto* dialog : kAllDialogs) *dialog = &mainDlg;
    g_pCusDlg = &cusDlg;

    ASSERT_TRUE(PostShowText(L"PASS\n"));

    auto got = TakeAll();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, cusDlg.GetSafeHwnd());
    EXPECT_EQ(got[0].message, WM_SHOW_TEXT);
    EXPECT_EQ(*TakePostedText(got[0].wParam), L"PASS\n");
}

// A false result means that the text was not queued and is already released. The three causes
// tried are an empty slot, a dialog with a null handle, and a handle whose window is destroyed.
TEST_F(Broadcast, ATextWithoutAReceiverIsFreedByTheSender) {
    g_pMainDlg = &mainDlg;  // not a receiver of either text
    EXPECT_FALSE(PostHubTestText(L"Downstream port Test FAIL!\r\n"));
    EXPECT_FALSE(PostShowText(L"FAIL\n"));

    WindowlessDialog windowless;
    g_pHubTestDlg = &windowless;
    EXPECT_FALSE(PostHubTestText(L"FAIL\n"));

    g_pCusDlg = &cusDlg;
    cusDlg.DestroyKeepingHandle();
    EXPECT_FALSE(PostShowText(L"FAIL\n"));

    EXPECT_TRUE(TakeAll().empty());
}

TEST_F(Broadcast, ATextQueuedForAWindowThatIsDestroyedUnreadIsFreedOnce) {
    g_pHubTestDlg = &hubTestDlg;
    g_pCusDlg = &cusDlg;
    ASSERT_TRUE(PostHubTestText(L"Begin to Test Downstream Port\r\n"));
    ASSERT_TRUE(PostShowText(L"PASS\n"));
    ASSERT_TRUE(PostShowText(L"FAIL\n"));
    MSG read;
    // The window and message filters pick the oldest text of the customer dialog, "PASS\n".
    // "FAIL\n" and the hub test text stay queued.
    ASSERT_TRUE(PeekMessageW(&read, cusDlg.GetSafeHwnd(), WM_SHOW_TEXT, WM_SHOW_TEXT, PM_REMOVE));
    auto text = TakePostedText(read.wParam);  // the dialog read this one and frees it

    hubTestDlg.Close();
    cusDlg.Close();
    // Destroying the windows takes their unread texts out of the queue, so TearDown finds nothing
    // left to free. The text read earlier belongs to the test and is still valid below.
    EXPECT_TRUE(TakeAll().empty());
    EXPECT_EQ(*text, L"PASS\n");
}

TEST_F(Broadcast, ATextQueuedForADialogWhoseThreadEndsUnreadIsFreedOnce) {
    bool posted = false;
    std::thread([&] {
        ThreadOwnedDialog dialog;
        g_pHubTestDlg = &dialog;
        posted = PostHubTestText(L"Downstream port Test FAIL!\r\n");
        // The dialog object is a local of this thread, so the global pointer is cleared before it
        // goes out of scope. Its window stays open with the text unread until the thread ends.
        g_pHubTestDlg = nullptr;
    }).join();
    EXPECT_TRUE(posted);
}

TEST_F(Broadcast, ATextWhosePostFailsOnAFullQueueIsFreedByTheSender) {
    g_pHubTestDlg = &hubTestDlg;
    // The limit applies to the thread's queue and not to a single window, so filling it through
    // the main dialog also blocks a post to the hub test dialog.
    for (DWORD i = 0; i < MESSAGE_QUEUE_LIMIT; ++i) ASSERT_TRUE(PostMessageW(mainDlg.GetSafeHwnd(), WM_USER, 0, 0));
    EXPECT_FALSE(PostHubTestText(L"PASS\n"));
}

}  // namespace
