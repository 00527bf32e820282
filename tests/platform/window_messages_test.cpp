/*
 * Exercises a thread's message queue: posting, filtered reading, quitting, discarding, and waiting
 * for messages or for idleness. The fixture makes two windows on the test's thread, so both feed
 * one queue, and Take empties it through a filter. Helpers that sleep or block are started with
 * CreateThread and share the virtual clock, which is why elapsed times are compared exactly. Where
 * a test needs a queue to be gone, it joins a std::thread instead. Disposers are plain functions
 * without a context, so what they record or where they forward to sits in globals.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_errors.h"
#include "platform/window_messages.h"

namespace {

// A platform thread running body; it takes part in virtual time, so a
// reader blocked in GetMessageW is not the only thread the clock sees.
HANDLE StartThread(std::function<void()>* body) {
    // The thread gets the bare pointer, not a copy, so the function object must live until the
    // thread has ended. The caller owns the returned handle.
    return CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD {
            (*static_cast<std::function<void()>*>(p))();
            return 0;
        },
        body, 0, nullptr);
}

// The wait keeps the body parameter alive for the thread, and it also means that results captured
// by reference can be read as soon as this returns.
void RunOnOtherThread(std::function<void()> body) {
    HANDLE thread = StartThread(&body);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

// As a filter this picks the messages posted to the thread itself, whose hwnd is null. A null
// filter is wider: it takes window messages too.
const HWND kThreadOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

// Empties the calling thread's queue of whatever a test left in it.
void DrainThreadQueue() {
    MSG m;
    // Peeking returns false on an empty queue, where GetMessageW would block.
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

// The queue belongs to the thread, not to the windows, and the tests run on the same thread.
// Whatever one test leaves behind would turn up in the next, hence the drain in TearDown.
class WindowMessages : public ::testing::Test {
protected:
    void SetUp() override {
        a = platform::CreateMessageWindow();
        b = platform::CreateMessageWindow();
    }
    void TearDown() override {
        // A test may have destroyed this window already. The second call is then refused, and its
        // result is ignored on purpose.
        DestroyWindow(a);
        DestroyWindow(b);
        DrainThreadQueue();
    }

    // The messages waiting for the filter, taken out in queue order.
    std::vector<MSG> Take(HWND filter, UINT filterMin = 0, UINT filterMax = 0) {
        // With both limits at their default of 0 there is no range filter. A message that doesn't
        // pass stays queued.
        std::vector<MSG> out;
        MSG m;
        while (PeekMessageW(&m, filter, filterMin, filterMax, PM_REMOVE)) out.push_back(m);
        return out;
    }

    HWND a = nullptr;
    HWND b = nullptr;
};

TEST_F(WindowMessages, WindowsAreDistinctLiveHandlesThatFitIn32Bits) {
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    EXPECT_TRUE(IsWindow(a));
    // A handle in this range survives being stored in a 32-bit value and widened again.
    EXPECT_LE(reinterpret_cast<ULONG_PTR>(a), 0xFFFFFFFFu);
    EXPECT_FALSE(IsWindow(nullptr));
}

TEST_F(WindowMessages, OneThreadQueueKeepsPostOrderAcrossItsWindows) {
    // The -1 is read back below, which shows that lParam keeps its sign and full width.
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 10, -1));
    ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 20, 0));
    ASSERT_TRUE(PostMessageW(a, WM_USER + 3, 30, 0));

    MSG m;
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.hwnd, a);
    EXPECT_EQ(m.message, WM_USER + 1u);
    EXPECT_EQ(m.wParam, 10u);
    EXPECT_EQ(m.lParam, -1);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.hwnd, b);
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_USER + 3u);
    // Three posts and three reads: the queue must be empty now.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
}

// The window is given as a number that the loop turns into a handle. The expected messages are
// listed in post order, and two zero limits mean no range.
struct FilterCase {
    const char* name;
    int filterWindow;  // 0 none, 1 window a, 2 thread messages only
    UINT filterMin;
    UINT filterMax;
    std::vector<UINT> expected;
};

// Queued: a WM_USER+1, thread WM_USER+2, b WM_USER+3, a WM_USER+4.
TEST_F(WindowMessages, FiltersTakeOnlyWhatPassesAndLeaveTheRestInOrder) {
    // In the last case window a holds +1 and +4, and the range +2 to +9 leaves +4. Message +3 is
    // in the range too, but it belongs to b.
    const FilterCase cases[] = {
        {"everything", 0, 0, 0, {WM_USER + 1, WM_USER + 2, WM_USER + 3, WM_USER + 4}},
        {"one window", 1, 0, 0, {WM_USER + 1, WM_USER + 4}},
        {"thread messages", 2, 0, 0, {WM_USER + 2}},
        {"range", 0, WM_USER + 2, WM_USER + 3, {WM_USER + 2, WM_USER + 3}},
        {"window and range", 1, WM_USER + 2, WM_USER + 9, {WM_USER + 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Posted afresh for each case, because the two Take calls of the case before have emptied
        // the queue.
        ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 0, 0));
        ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 2, 0, 0));
        ASSERT_TRUE(PostMessageW(b, WM_USER + 3, 0, 0));
        ASSERT_TRUE(PostMessageW(a, WM_USER + 4, 0, 0));
        HWND filter = c.filterWindow == 1 ? a : c.filterWindow == 2 ? kThreadOnly : nullptr;

        std::vector<UINT> got;
        for (const MSG& m : Take(filter, c.filterMin, c.filterMax)) got.push_back(m.message);
        EXPECT_EQ(got, c.expected);

        // What the filter left is still there, in post order.
        std::vector<UINT> rest;
        for (const MSG& m : Take(nullptr)) rest.push_back(m.message);
        // The sum shows that nothing was lost or doubled. As the numbers were posted in rising
        // order, a sorted remainder means that the order was kept.
        EXPECT_EQ(got.size() + rest.size(), 4u);
        EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
    }
}

TEST_F(WindowMessages, PeekWithoutRemoveLeavesTheMessage) {
    ASSERT_TRUE(PostMessageW(a, WM_USER, 7, 0));
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_NOREMOVE));
    // The second peek finds the same message again, and the Take after it still counts exactly
    // one.
    ASSERT_TRUE(PeekMessageW(&m, a, 0, 0, PM_NOREMOVE));
    ASSERT_EQ(Take(a).size(), 1u);
}

TEST_F(WindowMessages, NullWindowPostsToTheCallingThread) {
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 5, 1, 2));
    auto got = Take(kThreadOnly);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, nullptr);
    EXPECT_EQ(got[0].message, WM_USER + 5u);
}

TEST_F(WindowMessages, QuitComesAfterTheMessagesAlreadyWaitingAndEndsTheLoop) {
    // Asked for before the post, yet reported after it: a pending quit waits until the messages in
    // the queue have been read.
    PostQuitMessage(3);
    ASSERT_TRUE(PostMessageW(a, WM_USER, 0, 0));
    MSG m;
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_USER);
    // WM_QUIT passes a filter that would refuse everything else.
    ASSERT_EQ(GetMessageW(&m, b, WM_USER + 100, WM_USER + 100), 0);
    // GetMessageW returned 0 for this message, which is what ends a usual loop, and the exit code
    // 3 travels in wParam.
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 3u);
    // The quit is reported once. After that the queue is simply empty.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(WindowMessages, ADestroyedWindowIsGoneWithItsQueuedMessages) {
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageW(b, WM_USER + 2, 0, 0));
    ASSERT_TRUE(DestroyWindow(a));

    EXPECT_FALSE(IsWindow(a));
    SetLastError(0);
    // The handle stays a plain number after the window is gone, so posting to it and destroying it
    // again must both fail with the same code.
    EXPECT_FALSE(PostMessageW(a, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(a));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    auto rest = Take(nullptr);
    // The message for a was dropped along with the window, not left behind with a dead handle.
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].hwnd, b);
}

TEST_F(WindowMessages, HandlesThatNeverWereWindowsAreRefused) {
    // INVALID_HANDLE_VALUE has the same bits as kThreadOnly: it is good as a read filter but not
    // as a target for a post. 0xFFFF is the broadcast handle on Windows, and it is refused here as
    // well.
    for (HWND bogus : {reinterpret_cast<HWND>(0x1234), INVALID_HANDLE_VALUE, reinterpret_cast<HWND>(0xFFFF)}) {
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(bogus, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_FALSE(IsWindow(bogus));
    }
}

TEST_F(WindowMessages, AFullQueueRefusesThePost) {
    // The index goes into wParam so that the read below can tell that the oldest message came out.
    for (DWORD i = 0; i < MESSAGE_QUEUE_LIMIT; ++i) ASSERT_TRUE(PostMessageW(a, WM_USER, i, 0)) << i;
    SetLastError(0);
    // The queue was filled through a, but the post to b fails too, since the limit counts the
    // thread's queue and not the window.
    EXPECT_FALSE(PostMessageW(b, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    MSG m;
    ASSERT_EQ(GetMessageW(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.wParam, 0u);
    // One message read makes room for one post.
    EXPECT_TRUE(PostMessageW(b, WM_USER, 0, 0));
}

TEST_F(WindowMessages, BadArgumentsToTheReadersAreRefused) {
    MSG m;
    SetLastError(0);
    // A failure is -1, apart from the 0 that means quit, so a loop has to test for a result above
    // 0. PeekMessageW has no such third value, and a caller needs the last error to tell a bad
    // window from an empty queue.
    EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(PeekMessageW(&m, reinterpret_cast<HWND>(0x1234), 0, 0, PM_REMOVE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// Another thread's window: posting to it works from here, but reading it or
// destroying it from here is refused (reading would wait forever).
TEST_F(WindowMessages, AnotherThreadsWindowCanBePostedToButNotReadOrDestroyed) {
    // A host thread here: joining it waits until its windows are gone too.
    HWND other = nullptr;
    std::thread([&] { other = platform::CreateMessageWindow(); }).join();
    // Its thread has ended, and its window went with it.
    EXPECT_FALSE(IsWindow(other));
    EXPECT_FALSE(PostMessageW(other, WM_USER, 0, 0));

    HWND mine = a;
    // The starting values differ from the expected ones, so a body that didn't run would fail the
    // checks.
    BOOL destroyed = TRUE, got = 0;
    DWORD destroyError = 0, getError = 0;
    RunOnOtherThread([&] {
        MSG m;
        got = GetMessageW(&m, mine, 0, 0);
        // The last error is kept per thread, so it has to be fetched in here and carried out
        // through the capture.
        getError = GetLastError();
        destroyed = DestroyWindow(mine);
        destroyError = GetLastError();
        PostMessageW(mine, WM_USER + 9, 0, 0);
    });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(getError, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(destroyed);
    // The two refusals differ: a foreign window is an invalid handle to a reader but a denied
    // access to DestroyWindow.
    EXPECT_EQ(destroyError, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(a));
    auto got9 = Take(a);
    // The post from the other thread landed in the owner's queue, and the refused calls left the
    // window working.
    ASSERT_EQ(got9.size(), 1u);
    EXPECT_EQ(got9[0].message, WM_USER + 9u);
}

TEST_F(WindowMessages, PostsFromSeveralThreadsArriveWholeAndInEachSendersOrder) {
    constexpr int kPerThread = 200;
    HWND target = a;
    // Filled completely before a thread starts. The threads hold pointers to these elements, and a
    // growing vector would move them.
    std::vector<std::function<void()>> bodies;
    for (int t = 0; t < 3; ++t)
        bodies.emplace_back([target, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The message number tells the sender and wParam its position, which lets the
                // reader check the order per sender.
                PostMessageW(target, WM_USER + t, i, 0);
                if (i % 50 == 0) Sleep(1);  // let the reader catch up and wait
            }
        });
    std::vector<HANDLE> senders;
    for (auto& body : bodies) senders.push_back(StartThread(&body));

    // The reader waits in GetMessageW while the senders are still posting.
    int next[3] = {0, 0, 0};
    // The reader stops by count, 3 times 200 messages. A lost one would leave it waiting.
    for (int n = 0; n < 3 * kPerThread; ++n) {
        MSG m;
        ASSERT_EQ(GetMessageW(&m, a, 0, 0), 1);
        int t = static_cast<int>(m.message - WM_USER);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, 3);
        // next[t] is the position due from sender t: after 0 and 1 from sender 2 it is 2. How the
        // senders interleave is left open.
        EXPECT_EQ(m.wParam, static_cast<WPARAM>(next[t]));
        ++next[t];
    }
    for (HANDLE sender : senders) {
        EXPECT_EQ(WaitForSingleObject(sender, INFINITE), WAIT_OBJECT_0);
        CloseHandle(sender);
    }
}

TEST_F(WindowMessages, AWaitingReaderLetsVirtualTimeMoveForTheSender) {
    // The sender sleeps 5 s of virtual time before posting; the reader's
    // wait must count as blocked, or time could never get there.
    std::function<void()> body = [target = a] {
        Sleep(5000);
        PostMessageW(target, WM_USER, GetTickCount(), 0);
    };
    // Taken before the sender exists, so its whole sleep falls after this point.
    DWORD start = GetTickCount();
    HANDLE sender = StartThread(&body);
    MSG m;
    ASSERT_EQ(GetMessageW(&m, a, 0, 0), 1);
    // Unsigned subtraction gives the right span even if the tick count wraps in between.
    EXPECT_EQ(static_cast<DWORD>(m.wParam) - start, 5000u);
    WaitForSingleObject(sender, INFINITE);
    CloseHandle(sender);
}

// What the disposer below was handed, in call order.
struct Disposed {
    WPARAM wParam;
    LPARAM lParam;
    // Lets a whole list of records be compared with a literal in one expectation.
    bool operator==(const Disposed&) const = default;
};
// Shared by the tests below, so SetUp clears it.
std::vector<Disposed> g_disposed;
void RecordDisposed(WPARAM wParam, LPARAM lParam) { g_disposed.push_back({wParam, lParam}); }

// kCarrier stands for a message that carries something its reader frees.
class DiscardedMessages : public WindowMessages {
protected:
    static constexpr UINT kCarrier = WM_USER + 50;
    void SetUp() override {
        WindowMessages::SetUp();
        g_disposed.clear();
        platform::SetQueuedMessageDisposer(kCarrier, &RecordDisposed);
    }
    // The base destroys the windows and drains the queue while the disposer is still in place. The
    // registration would outlast the test, so it is undone here.
    void TearDown() override {
        WindowMessages::TearDown();
        platform::SetQueuedMessageDisposer(kCarrier, nullptr);
    }
};

TEST_F(DiscardedMessages, ADestroyedWindowHandsItsUnreadMessagesOfTheKindToTheDisposer) {
    ASSERT_TRUE(PostMessageW(a, kCarrier, 1, 10));
    ASSERT_TRUE(PostMessageW(a, WM_USER + 1, 2, 20));  // no disposer for this number
    ASSERT_TRUE(PostMessageW(b, kCarrier, 3, 30));
    ASSERT_TRUE(PostMessageW(a, kCarrier, 4, 40));
    ASSERT_TRUE(PostMessageW(nullptr, kCarrier, 5, 50));
    ASSERT_TRUE(PostMessageW(a, kCarrier, 6, 60));
    MSG m;
    // Window a holds carriers 1, 4 and 6. This call takes 1 out, and the next one looks at 4 but
    // leaves it, so 4 and 6 are what the disposer gets when the window goes.
    ASSERT_TRUE(PeekMessageW(&m, a, kCarrier, kCarrier, PM_REMOVE));      // read: the reader's
    ASSERT_TRUE(PeekMessageW(&m, a, kCarrier, kCarrier, PM_NOREMOVE));    // only looked at: still unread

    ASSERT_TRUE(DestroyWindow(a));
    EXPECT_EQ(g_disposed, (std::vector<Disposed>{{4, 40}, {6, 60}}));

    std::vector<WPARAM> rest;
    for (const MSG& left : Take(nullptr)) rest.push_back(left.wParam);
    EXPECT_EQ(rest, (std::vector<WPARAM>{3, 5})) << "other windows and the thread keep theirs";
    // Take read the other two carriers, and a message that is read is not handed to the disposer:
    // from then on the reader has to free what it carries.
    EXPECT_EQ(g_disposed.size(), 2u);
}

TEST_F(DiscardedMessages, AThreadThatEndsHandsWhatItsQueueHeldToTheDisposer) {
    // A host thread: joining it waits until its queue is gone.
    std::thread([] {
        HWND own = platform::CreateMessageWindow();
        PostMessageW(own, kCarrier, 7, 70);
        // Goes to the ending thread's own queue, so both window messages and thread messages must
        // be handed over.
        PostMessageW(nullptr, kCarrier, 8, 80);
        PostMessageW(own, WM_USER + 1, 9, 90);
    }).join();
    // In post order, without message 9, whose number has no disposer. The join makes it safe to
    // read the list here.
    EXPECT_EQ(g_disposed, (std::vector<Disposed>{{7, 70}, {8, 80}}));
}

TEST_F(DiscardedMessages, ARemovedDisposerIsNoLongerCalled) {
    ASSERT_TRUE(PostMessageW(a, kCarrier, 1, 10));
    // The message was posted while the disposer was set. It is still not handed over, so what
    // counts is the registration at the time of discarding.
    platform::SetQueuedMessageDisposer(kCarrier, nullptr);
    ASSERT_TRUE(DestroyWindow(a));
    EXPECT_TRUE(g_disposed.empty());
}

// The disposer runs outside the queues' lock, so it may post itself.
HWND g_forwardTo = nullptr;
// Forwards under a different number than kCarrier, so the new message has no disposer of its own.
void ForwardDisposed(WPARAM wParam, LPARAM lParam) { PostMessageW(g_forwardTo, WM_USER + 2, wParam, lParam); }

TEST_F(DiscardedMessages, ADisposerMayPost) {
    // Must be set before a is destroyed, since the disposer runs during that call.
    g_forwardTo = b;
    platform::SetQueuedMessageDisposer(kCarrier, &ForwardDisposed);
    ASSERT_TRUE(PostMessageW(a, kCarrier, 1, 10));
    ASSERT_TRUE(DestroyWindow(a));
    auto forwarded = Take(b);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].message, WM_USER + 2u);
    EXPECT_EQ(forwarded[0].wParam, 1u);
}

TEST_F(WindowMessages, ThreadMessagesReachAThreadThatHasAQueue) {
    DWORD self = GetCurrentThreadId();
    // Posting to one's own thread id has the same effect as posting to a null window.
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 7, 1, 2));
    auto got = Take(kThreadOnly);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].hwnd, nullptr);
    EXPECT_EQ(got[0].message, WM_USER + 7u);

    DWORD ended = 0;
    std::thread([&] {
        ended = GetCurrentThreadId();
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // makes its queue
    }).join();
    // An id whose thread and queue are gone, zero, and a number no thread here has: the three get
    // the same error.
    for (DWORD id : {ended, DWORD{0}, DWORD{0x7FFFFFF0}}) {
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageW(id, WM_USER, 0, 0)) << id;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID) << id;
    }
}

TEST_F(WindowMessages, AMessageWaitEndsForAMessageAnObjectOrTheTime) {
    DWORD start = GetTickCount();
    // Nothing queued, nothing signalled: the time runs out, on the clock.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 250, QS_ALLINPUT), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(GetTickCount() - start, 250u);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // A message already waiting counts.
    ASSERT_TRUE(PostMessageW(a, WM_USER, 0, 0));
    // Messages are reported as one past the last handle. With one handle that is WAIT_OBJECT_0 +
    // 1, while 0 would mean the event.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    // The wait doesn't take the message out. Left in the queue, it would end the next wait at
    // once.
    DrainThreadQueue();
    // An object signalled by another thread while waiting.
    std::function<void()> signal = [&] {
        Sleep(100);
        SetEvent(event);
    };
    HANDLE thread = StartThread(&signal);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);

    SetLastError(0);
    // The third argument asks to wait for the event and a message together, which is refused even
    // with a timeout of 0.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    HANDLE unknown = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FF0));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &unknown, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

TEST_F(WindowMessages, AThreadIsIdleWhenItWaitsWithAnEmptyQueue) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD worker = 0;
    int handled = 0;
    std::function<void()> body = [&] {
        worker = GetCurrentThreadId();
        MSG m;
        // Makes the queue before ready is signalled. Posts to a thread without a queue would be
        // refused.
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(ready);
        // Testing for a result above 0 ends the loop on quit and also on an error, which is -1.
        while (GetMessageW(&m, nullptr, 0, 0) > 0) {
            Sleep(500);  // busy with it: not idle
            ++handled;
        }
    };
    HANDLE thread = StartThread(&body);
    WaitForSingleObject(ready, INFINITE);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(PostThreadMessageW(worker, WM_USER, 0, 0));
    DWORD start = GetTickCount();
    // Three messages of 500 ms each give the 1500 ms below. Being idle takes both an empty queue
    // and a thread that waits on it, so the wait must not end when the last message is merely
    // taken out.
    EXPECT_EQ(platform::WaitForThreadIdle(worker, nullptr, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(GetTickCount() - start, 1500u);
    // The worker blocks in GetMessageW with no time limit. Without this message the wait for its
    // handle would not end.
    ASSERT_TRUE(PostThreadMessageW(worker, WM_QUIT, 0, 0));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(ready);
    // An id that never had a queue is as idle as it gets.
    EXPECT_EQ(platform::WaitForThreadIdle(0x7FFFFFF0, nullptr, 0), WAIT_OBJECT_0);
}

// A thread that ends without going idle takes its queue with it: whoever
// waits for it to go idle goes on then, rather than waiting on a queue that
// nobody will ever read.
TEST_F(WindowMessages, AThreadThatEndsBusyReleasesWhoeverWaitsForItsIdle) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD worker = 0;
    std::function<void()> body = [&] {
        // Written before the event is set, so the id is valid once the other side gets past its
        // wait.
        worker = GetCurrentThreadId();
        MSG m;
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(ready);
        Sleep(100);  // busy to its end
    };
    HANDLE thread = StartThread(&body);
    WaitForSingleObject(ready, INFINITE);
    const DWORD start = GetTickCount();
    EXPECT_EQ(platform::WaitForThreadIdle(worker, nullptr, INFINITE), WAIT_OBJECT_0);
    // The worker doesn't go back to reading its queue, so the 100 ms are its sleep, and it was its
    // end that released the waiter.
    EXPECT_EQ(GetTickCount() - start, 100u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(ready);
}

TEST(RegisteredMessages, OneNameOneNumberAboveTheFixedOnes) {
    // Registered numbers lie from 0xC000 to 0xFFFF, clear of the WM_USER range. The same name
    // gives the same number whatever its case.
    UINT changed = RegisterWindowMessageW(L"AFX_WM_PROPERTYCHANGED");
    EXPECT_GE(changed, 0xC000u);
    EXPECT_LE(changed, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageW(L"afx_wm_propertychanged"), changed);
    EXPECT_NE(RegisterWindowMessageW(L"AnotherMessage"), changed);
    SetLastError(0);
    EXPECT_EQ(RegisterWindowMessageW(L""), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegisterWindowMessageW(nullptr), 0u);
}

}  // namespace
