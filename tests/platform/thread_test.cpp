/*
 * Checks threads started with CreateThread: their handles, exit codes, ids, owning process and
 * effect on the platform's clock. The routines report back through their parameter or exit code,
 * and the tests wait on the thread handle or an event before relying on the outcome. Tick counts
 * are compared exactly, which works because the fixture resets the clock before each test and time
 * advances only when the threads taking part are waiting.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

namespace {

// Shared between a test and its thread. The thread writes the two seen fields, so read them only
// after its handle is signalled, and keep the gate alive until then.
struct Gate {
    HANDLE open;
    DWORD seenId;
    platform::Process* seenProcess;
};

// Fills in the gate before blocking, then stays until the event is set. Returning twice its own id
// gives an exit code that the test can check against the id from CreateThread.
DWORD WaitAtGateAndReturnTwice(LPVOID parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    gate->seenId = GetCurrentThreadId();
    gate->seenProcess = &platform::CurrentProcess();
    WaitForSingleObject(gate->open, INFINITE);
    return 2 * gate->seenId;
}

DWORD SleepThenSet(LPVOID parameter) {
    Sleep(100);
    SetEvent(static_cast<HANDLE>(parameter));
    return 0;
}

DWORD ReturnSeven(LPVOID) { return 7; }

class Threads : public ::testing::Test {
protected:
    // Puts the tick count back to 0, which the exact values expected below, such as 100 and 101,
    // depend on.
    void SetUp() override { platform::ResetClockForTesting(); }
};

TEST_F(Threads, RunTheRoutineAndSignalTheirHandleWithTheExitCodeWhenTheyEnd) {
    // A manual-reset event that starts unset, so the thread is held until SetEvent.
    Gate gate{CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, nullptr};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, WaitAtGateAndReturnTwice, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);

    EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT) << "still at the gate";
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // Asking for the exit code of a running thread succeeds and yields this placeholder value.
    EXPECT_EQ(code, STILL_ACTIVE);

    SetEvent(gate.open);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // A successful wait doesn't use up a thread's signal, unlike that of an auto-reset event.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "stays signalled";
    EXPECT_EQ(gate.seenId, id);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 2 * id);
    CloseHandle(thread);
    CloseHandle(gate.open);
}

TEST_F(Threads, HaveDistinctIds) {
    std::set<DWORD> ids{GetCurrentThreadId()};
    for (int i = 0; i < 8; ++i) {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, ReturnSeven, nullptr, 0, &id);
        // Each thread has ended and its handle is closed before the next one starts, so this also
        // shows that ids aren't handed out again straight away.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    // A thread not made by CreateThread draws its id from the same range. The join finishes its
    // insert before the set goes away.
    std::thread([&] { EXPECT_TRUE(ids.insert(GetCurrentThreadId()).second); }).join();
}

TEST_F(Threads, RunInTheirCreatorsProcess) {
    platform::Process process;
    Gate gate{nullptr, 0, nullptr};
    HANDLE thread;
    {
        platform::ScopedProcess in(process);
        // Created already set, so the thread passes without a SetEvent. It has to be made inside
        // the scope because handles belong to a process, and the thread looks this one up in its
        // creator's.
        gate.open = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        thread = CreateThread(nullptr, 0, WaitAtGateAndReturnTwice, &gate, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(gate.seenProcess, &process);
    // The refused close leaves the handle open, which is why closing it succeeds once the process
    // is entered again.
    EXPECT_FALSE(CloseHandle(thread)) << "the handle belongs to the creator's process";
    platform::ScopedProcess in(process);
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(gate.open);
}

TEST_F(Threads, GoOnRunningWhenTheirHandleIsClosedEarly) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, SleepThenSet, done, 0, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(GetTickCount(), 100u);
    // Time cannot move while the thread is still running, so once this
    // sleep is over the thread has ended.
    Sleep(1);
    EXPECT_EQ(GetTickCount(), 101u);
    CloseHandle(done);
}

TEST_F(Threads, DoNotLetTimeRunAheadOfABusyCreator) {
    // Both start at values the checks reject, so the test can't pass unless the creator has stored
    // its readings.
    DWORD beforeWaiting = 1, afterWaiting = 0;
    // A thread that never touched the clock creates one that sleeps; the
    // creator is still working, so no time may pass until it waits.
    std::thread creator([&] {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, SleepThenSet, done, 0, nullptr);
        // Gives the new thread real time to reach its Sleep while the creator still counts as
        // busy; the tick count must stay at 0.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        beforeWaiting = GetTickCount();
        WaitForSingleObject(thread, INFINITE);
        afterWaiting = GetTickCount();
        CloseHandle(thread);
        CloseHandle(done);
    });
    {
        // The join blocks outside the platform's own wait calls, so this scope declares the thread
        // as waiting; otherwise it could hold time back and the 100 ms sleep would not end.
        platform::ScopedExternalWait waiting;
        creator.join();
    }
    EXPECT_EQ(beforeWaiting, 0u);
    EXPECT_EQ(afterWaiting, 100u);
}

TEST_F(Threads, BadArgumentsAreRefused) {
    struct Case {
        const char* what;
        LPTHREAD_START_ROUTINE routine;
        DWORD flags;
    };
    const Case cases[] = {
        {"no routine", nullptr, 0},
        {"suspended", ReturnSeven, CREATE_SUSPENDED},
        {"unknown flag", ReturnSeven, 0x80000000u},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateThread(nullptr, 0, c.routine, nullptr, c.flags, nullptr), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }

    // The counterpart to the refusals: a stack size together with this flag is accepted.
    HANDLE thread = CreateThread(nullptr, 4096, ReturnSeven, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    SetLastError(0);
    // The handle is valid here, so the error concerns the null output pointer and differs from the
    // one for a bad handle.
    EXPECT_FALSE(GetExitCodeThread(thread, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A live handle of the wrong kind and a null handle must give the same error.
    for (HANDLE notAThread : {event, HANDLE{nullptr}}) {
        SetLastError(0);
        EXPECT_FALSE(GetExitCodeThread(notAThread, &code));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(thread);
    SetLastError(0);
    EXPECT_FALSE(GetExitCodeThread(thread, &code)) << "closed";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace
