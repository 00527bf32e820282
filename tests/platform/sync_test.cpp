/*
 * Checks events, mutexes and critical sections, together with the handles, names and waits they
 * share. Time is virtual: the clock starts at 0 for each test and moves when threads sleep or
 * wait, so the tests compare tick counts exactly. Where several threads take part, an event or a
 * sleep fixes who goes first, and their results are read after the threads have ended. Named
 * objects are shared between simulated processes, while each process has handles of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/platform_thread.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

namespace {

using platform::VirtualClock;


class Sync : public ::testing::Test {
protected:
    // Without the clock reset the exact tick counts would include time from earlier tests, and a
    // leftover name would turn a create into an open.
    void SetUp() override {
        platform::ResetClockForTesting();
        platform::NamedObjects().ResetForTesting();
    }
    void TearDown() override {
        for (HANDLE h : m_handles) CloseHandle(h);
    }
    // Closes the handle when the test ends.
    HANDLE Keep(HANDLE h) {
        // Null is passed through without being stored, so a failed create can still be checked by
        // the caller. A kept handle must not be closed by the test as well, since teardown closes
        // it.
        if (h != nullptr) m_handles.push_back(h);
        return h;
    }
    HANDLE NewEvent(BOOL manualReset, BOOL initialState, LPCWSTR name = nullptr) {
        return Keep(CreateEventW(nullptr, manualReset, initialState, name));
    }

private:
    std::vector<HANDLE> m_handles;
};

// ---- Events ----

TEST_F(Sync, EventsResetAsTheirKindSays) {
    // w: wait 0 ms, then the result it must give; s: SetEvent; r: ResetEvent.
    struct Case {
        // The steps run in order on one event, so each wait depends on what the earlier ones
        // consumed.
        const char* what;
        BOOL manualReset;
        BOOL initialState;
        const char* steps;
    };
    // A successful wait clears an auto-reset event, so "w0 wT" follows from a single set. Sets do
    // not add up: in "s s w0 wT" two of them still satisfy just one wait. A manual-reset event
    // stays set through "w0 w0" until r clears it.
    const Case cases[] = {
        {"auto-reset, set at creation", FALSE, TRUE, "w0 wT s w0 wT"},
        {"auto-reset, reset before the wait", FALSE, FALSE, "wT s r wT s s w0 wT"},
        {"manual-reset, clear at creation", TRUE, FALSE, "wT s w0 w0 r wT"},
        {"manual-reset, set at creation", TRUE, TRUE, "w0 w0 r wT s w0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE event = NewEvent(c.manualReset, c.initialState);
        ASSERT_NE(event, nullptr);
        std::string steps = c.steps;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            switch (steps[i]) {
                case 's': EXPECT_TRUE(SetEvent(event)); break;
                case 'r': EXPECT_TRUE(ResetEvent(event)); break;
                case 'w':
                    EXPECT_EQ(WaitForSingleObject(event, 0), steps[i + 1] == '0' ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
                    // Skips the result character, which belongs to the wait just done and is not a
                    // step.
                    ++i;
                    break;
                default: break;
            }
        }
    }
}

TEST_F(Sync, OneSetWakesOneWaiterOfAnAutoResetEventAndAllOfAManualOne) {
    struct Case {
        BOOL manualReset;
        // The tick shows how a wait ended: 10 is when the event is set, 1000 is when a wait begun
        // at 0 runs out.
        std::vector<std::pair<DWORD, DWORD>> outcomes;  // result, tick; sorted
    };
    const Case cases[] = {
        {FALSE, {{WAIT_OBJECT_0, 10}, {WAIT_TIMEOUT, 1000}}},
        {TRUE, {{WAIT_OBJECT_0, 10}, {WAIT_OBJECT_0, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manualReset ? "manual-reset" : "auto-reset");
        // Each row starts from tick 0 again, because the auto-reset row runs the clock on to 1000.
        platform::ResetClockForTesting();
        HANDLE event = NewEvent(c.manualReset, FALSE);
        std::pair<DWORD, DWORD> first{}, second{};
        {
            auto wait = [event](std::pair<DWORD, DWORD>& outcome) {
                outcome.first = WaitForSingleObject(event, 1000);
                outcome.second = GetTickCount();
            };
            PlatformThread a([&] { wait(first); });
            PlatformThread b([&] { wait(second); });
            Sleep(10);  // both are waiting by the time this sleep ends
            SetEvent(event);
        }
        std::vector<std::pair<DWORD, DWORD>> outcomes{first, second};
        // Which of the two threads an auto-reset event wakes is not laid down, so the results are
        // sorted before the comparison.
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, c.outcomes);
    }
}

TEST_F(Sync, ATimedWaitExpiresExactlyAtItsDeadline) {
    HANDLE event = NewEvent(TRUE, FALSE);
    // Nobody sets the event, so the wait itself moves the clock from 0 to its deadline, without
    // overshooting.
    EXPECT_EQ(WaitForSingleObject(event, 250), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount(), 250u);
}

// ---- Mutexes ----

TEST_F(Sync, AMutexIsRecursiveAndOnlyItsOwnerMayReleaseIt) {
    // Created as owned, which counts as the first acquisition; the wait below is the second. That
    // is why two releases succeed and the third fails.
    HANDLE mutex = Keep(CreateMutexW(nullptr, TRUE, nullptr));
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);

    BOOL otherReleased = TRUE;
    DWORD otherError = 0, otherWait = 0;
    PlatformThread other([&] {
        // The last error belongs to the thread, so it is cleared and read inside the thread that
        // makes the call.
        SetLastError(0);
        otherReleased = ReleaseMutex(mutex);
        otherError = GetLastError();
        otherWait = WaitForSingleObject(mutex, 0);
    });
    other.Join();
    EXPECT_FALSE(otherReleased);
    EXPECT_EQ(otherError, ERROR_NOT_OWNER);
    EXPECT_EQ(otherWait, WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex)) << "released once more than it was taken";
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

// The first thread owns the mutex from tick 0 to 1000. The second asks for ownership on creation,
// does not get it, and acquires the mutex in the same tick in which it is released.
TEST_F(Sync, TheSecondHolderOfANamedMutexWaitsUntilTheFirstReleasesIt) {
    const wchar_t* name = L"Cabraflux.Contended";
    HANDLE held = NewEvent(TRUE, FALSE);
    DWORD releasedAt = 0, createError = 0, whileHeld = 0, result = 0, acquiredAt = 0;
    PlatformThread first([&] {
        HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
        SetEvent(held);
        Sleep(1000);
        releasedAt = GetTickCount();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    PlatformThread second([&] {
        // Makes sure the name already exists when the second thread creates it; otherwise either
        // thread could come first.
        WaitForSingleObject(held, INFINITE);
        HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
        // Read at once, before the waits can change it. It is the one sign that the create opened
        // an existing mutex, since the handle is valid in both cases.
        createError = GetLastError();
        whileHeld = WaitForSingleObject(mutex, 0);
        result = WaitForSingleObject(mutex, INFINITE);
        acquiredAt = GetTickCount();
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    first.Join();
    second.Join();
    EXPECT_EQ(createError, ERROR_ALREADY_EXISTS);
    EXPECT_EQ(whileHeld, WAIT_TIMEOUT) << "the second create must not take ownership";
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(releasedAt, 1000u);
    EXPECT_EQ(acquiredAt, 1000u);
}

// An owner that ends without releasing passes the mutex on with a warning. The warning is given
// once; after a normal release the next wait succeeds plainly.
TEST_F(Sync, AMutexWhoseOwnerEndsIsAbandonedToTheNextWaiterOnly) {
    const wchar_t* name = L"Cabraflux.Abandoned";
    HANDLE mutex = Keep(CreateMutexW(nullptr, FALSE, name));
    HANDLE held = NewEvent(TRUE, FALSE);
    PlatformThread holder([&] {
        HANDLE own = OpenMutexW(SYNCHRONIZE, FALSE, name);
        WaitForSingleObject(own, INFINITE);
        SetEvent(held);
        Sleep(500);
        // Closing the handle does not give up ownership. The mutex becomes free when the thread
        // ends, at tick 500.
        CloseHandle(own);
        // ends without releasing
    });
    WaitForSingleObject(held, INFINITE);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    EXPECT_EQ(GetTickCount(), 500u);
    // WAIT_ABANDONED is also an acquisition, so the waiter has to release the mutex as after any
    // other successful wait.
    EXPECT_TRUE(ReleaseMutex(mutex)) << "the waiter owns it now";

    DWORD later = 0;
    PlatformThread next([&] {
        later = WaitForSingleObject(mutex, 0);
        ReleaseMutex(mutex);
    });
    next.Join();
    EXPECT_EQ(later, WAIT_OBJECT_0);
}

// Ownership is tracked for a std::thread too, not just for threads started through the platform's
// own helper.
TEST_F(Sync, AMutexOfAPlainThreadThatEndsIsAbandonedToo) {
    const wchar_t* name = L"Cabraflux.PlainOwner";
    HANDLE mutex = Keep(CreateMutexW(nullptr, FALSE, name));
    std::thread plain([name] {
        HANDLE own = CreateMutexW(nullptr, FALSE, name);
        WaitForSingleObject(own, 0);
        CloseHandle(own);
    });
    {
        // join blocks in the standard library and not in a platform wait, so it is bracketed for
        // the platform while it lasts.
        platform::ScopedExternalWait waiting;
        plain.join();
    }
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
}

// ---- Named objects ----

TEST_F(Sync, ACreateOfAnExistingNameOpensTheSameObject) {
    // Starts from an error so that the success checked below must have been written by the create.
    SetLastError(ERROR_ACCESS_DENIED);
    HANDLE first = NewEvent(TRUE, FALSE, L"Cabraflux.Event");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new object clears the last error";

    // Asks for auto-reset, but the name exists, so the request is ignored. The two successful
    // waits below show it: an auto-reset event would fail the second.
    HANDLE second = NewEvent(FALSE, FALSE, L"Cabraflux.Event");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_NE(first, second);

    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "still the first create's manual reset";

    HANDLE opened = Keep(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, L"Cabraflux.Event"));
    ASSERT_NE(opened, nullptr);
    // A reset through the third handle is seen through the first, so all three refer to one event.
    ResetEvent(opened);
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);

    EXPECT_NE(NewEvent(TRUE, FALSE, L"cabraflux.event"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "names are case-sensitive";
}

// Events and mutexes share one set of names. A name held by the other type is an invalid handle,
// which differs from a name that nobody holds.
TEST_F(Sync, ANameIsRefusedToTheOtherTypeAndUnknownNamesAreNotFound) {
    Keep(CreateEventW(nullptr, TRUE, FALSE, L"Cabraflux.IsEvent"));
    Keep(CreateMutexW(nullptr, FALSE, L"Cabraflux.IsMutex"));
    struct Case {
        const char* what;
        std::function<HANDLE()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"create mutex on an event's name", [] { return CreateMutexW(nullptr, FALSE, L"Cabraflux.IsEvent"); }, ERROR_INVALID_HANDLE},
        {"open mutex on an event's name", [] { return OpenMutexW(SYNCHRONIZE, FALSE, L"Cabraflux.IsEvent"); }, ERROR_INVALID_HANDLE},
        {"create event on a mutex's name", [] { return CreateEventW(nullptr, TRUE, FALSE, L"Cabraflux.IsMutex"); }, ERROR_INVALID_HANDLE},
        {"open event on a mutex's name", [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Cabraflux.IsMutex"); }, ERROR_INVALID_HANDLE},
        {"open an unknown mutex", [] { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, L"Cabraflux.None"); }, ERROR_FILE_NOT_FOUND},
        {"open an unknown event", [] { return OpenEventW(EVENT_ALL_ACCESS, FALSE, L"Cabraflux.None"); }, ERROR_FILE_NOT_FOUND},
        {"open without a name", [] { return OpenMutexW(MUTEX_ALL_ACCESS, FALSE, nullptr); }, ERROR_INVALID_PARAMETER},
        {"a name longer than MAX_PATH", [] { return CreateMutexW(nullptr, FALSE, std::wstring(261, L'x').c_str()); }, ERROR_FILENAME_EXCED_RANGE},
    };
    for (const Case& c : cases) {
        // Cleared for each row, so an error left by the row before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

// The name lasts as long as some handle to the object is open, whichever process holds it. Each
// handle is opened and closed with its own process current, because handle values belong to a
// process.
TEST_F(Sync, ANamedObjectLivesWhileAHandleInAnyProcessRefersToIt) {
    const wchar_t* name = L"Cabraflux.Shared";
    platform::Process first, second;
    HANDLE inFirst, inSecond;
    {
        platform::ScopedProcess in(first);
        inFirst = CreateMutexW(nullptr, FALSE, name);
    }
    {
        platform::ScopedProcess in(second);
        inSecond = OpenMutexW(SYNCHRONIZE, FALSE, name);
        ASSERT_NE(inSecond, nullptr);
    }
    {
        platform::ScopedProcess in(first);
        ASSERT_TRUE(CloseHandle(inFirst));
        HANDLE again = OpenMutexW(SYNCHRONIZE, FALSE, name);
        EXPECT_NE(again, nullptr) << "the second process still holds it";
        // This extra handle has to go as well, or the close in the second process would not be the
        // last one.
        CloseHandle(again);
    }
    {
        platform::ScopedProcess in(second);
        ASSERT_TRUE(CloseHandle(inSecond));
        SetLastError(0);
        EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        HANDLE fresh = CreateMutexW(nullptr, FALSE, name);
        // Success here, and not ERROR_ALREADY_EXISTS, shows that the old object is gone and a new
        // one was made.
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
        CloseHandle(fresh);
    }
}

// The contender is started while the other process is current and must keep running there, even
// after the main thread has switched back to the loader.
TEST_F(Sync, TwoProcessesOpeningOneNamedMutexShareIt) {
    const wchar_t* name = L"Cabraflux.Bench";
    platform::Process loader, other;
    HANDLE owned;
    {
        platform::ScopedProcess in(loader);
        owned = CreateMutexW(nullptr, TRUE, name);
        ASSERT_NE(owned, nullptr);
    }
    DWORD result = 0, acquiredAt = 0;
    platform::Process* ranIn = nullptr;
    {
        platform::ScopedProcess in(other);
        PlatformThread contender([&] {
            ranIn = &platform::CurrentProcess();
            HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name);
            result = WaitForSingleObject(mutex, INFINITE);
            acquiredAt = GetTickCount();
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
        {
            // The owned handle belongs to the loader, so the main thread returns to that process
            // to release it. The release at tick 1500 is what lets the contender in.
            platform::ScopedProcess back(loader);
            Sleep(1500);
            EXPECT_TRUE(ReleaseMutex(owned));
            CloseHandle(owned);
        }
    }
    EXPECT_EQ(ranIn, &other);
    EXPECT_EQ(result, WAIT_OBJECT_0);
    EXPECT_EQ(acquiredAt, 1500u);
}

// ---- Handles and waits ----

struct NotWaitable : platform::KernelObject {};

TEST_F(Sync, AnythingButAnOpenHandleOfTheRightTypeIsRefused) {
    HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    CloseHandle(closed);
    // Created set, so the wait on both handles below could succeed at once on the first one. It
    // must fail all the same, which means the closed handle is noticed before anything is taken.
    HANDLE event = NewEvent(TRUE, TRUE);
    HANDLE mutex = Keep(CreateMutexW(nullptr, FALSE, nullptr));
    HANDLE other = Keep(platform::CurrentProcess().Insert(std::make_shared<NotWaitable>()));
    struct Case {
        const char* what;
        std::function<bool()> fails;
    };
    const Case cases[] = {
        {"wait on a closed handle", [&] { return WaitForSingleObject(closed, 0) == WAIT_FAILED; }},
        {"wait on null", [&] { return WaitForSingleObject(nullptr, 0) == WAIT_FAILED; }},
        {"wait on INVALID_HANDLE_VALUE", [&] { return WaitForSingleObject(INVALID_HANDLE_VALUE, 0) == WAIT_FAILED; }},
        {"wait on an object that is not waitable", [&] { return WaitForSingleObject(other, 0) == WAIT_FAILED; }},
        {"set a closed event", [&] { return !SetEvent(closed); }},
        {"set a mutex", [&] { return !SetEvent(mutex); }},
        {"reset a mutex", [&] { return !ResetEvent(mutex); }},
        {"release an event", [&] { return !ReleaseMutex(event); }},
        {"wait for many with one closed", [&] {
             HANDLE both[] = {event, closed};
             return WaitForMultipleObjects(2, both, FALSE, 0) == WAIT_FAILED;
         }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.fails()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "a refused call changes nothing";
}

TEST_F(Sync, WaitForMultipleObjectsRefusesBadArguments) {
    // One more than the limit, so the same array serves both the refused count and the largest
    // accepted one.
    HANDLE events[MAXIMUM_WAIT_OBJECTS + 1];
    for (HANDLE& h : events) h = NewEvent(TRUE, TRUE);
    struct Case {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    };
    const Case cases[] = {
        {"no handles", 0, events, FALSE, ERROR_INVALID_PARAMETER},
        {"more than 64", MAXIMUM_WAIT_OBJECTS + 1, events, FALSE, ERROR_INVALID_PARAMETER},
        {"no array", 1, nullptr, FALSE, ERROR_NOACCESS},
        {"wait for all", 2, events, TRUE, ERROR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Exactly 64 handles are allowed. With each of them set, the lowest index is returned.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, events, FALSE, 0), WAIT_OBJECT_0);
}

// The events are auto-reset, so taking one clears it. The first wait takes index 1 and leaves
// index 2 set; the single wait then takes that, after which nothing is set and the next wait times
// out at tick 200.
TEST_F(Sync, WaitForMultipleObjectsTakesTheLowestSignalledOnly) {
    HANDLE events[] = {NewEvent(FALSE, FALSE), NewEvent(FALSE, TRUE), NewEvent(FALSE, TRUE)};
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForSingleObject(events[2], 0), WAIT_OBJECT_0) << "the higher one was not taken";
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 200), WAIT_TIMEOUT);
    EXPECT_EQ(GetTickCount(), 200u);

    // The delay is in microseconds while ticks are milliseconds: 300000 is 300 ms, and 200 + 300
    // gives the 500 checked below.
    VirtualClock::Instance().ScheduleAfter(300000, [&] { SetEvent(events[2]); });
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, INFINITE), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(GetTickCount(), 500u);
}

TEST_F(Sync, WaitForMultipleObjectsReportsAnAbandonedMutexByIndex) {
    HANDLE mutex = Keep(CreateMutexW(nullptr, FALSE, nullptr));
    // Takes the mutex and ends while owning it, which leaves it abandoned for the waits below.
    PlatformThread owner([mutex] { WaitForSingleObject(mutex, 0); });
    owner.Join();
    HANDLE both[] = {NewEvent(TRUE, FALSE), mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_ABANDONED_0 + 1);
    // The abandoned wait already made this thread the owner, so this one adds a second level, and
    // two releases are needed to undo both.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1) << "now owned: recursive";
    ReleaseMutex(mutex);
    ReleaseMutex(mutex);
}

// ---- Critical sections ----

class CriticalSection : public Sync {
protected:
    // The base setup runs first and the section is deleted before the base teardown, so the
    // section exists only while the fixture does.
    void SetUp() override {
        Sync::SetUp();
        InitializeCriticalSection(&section);
    }
    void TearDown() override {
        DeleteCriticalSection(&section);
        Sync::TearDown();
    }
    // The probe needs a thread of its own, because the owner could enter again and would learn
    // nothing. It leaves at once if it gets in, so asking does not change the state.
    BOOL TryFromAnotherThread() {
        BOOL entered = FALSE;
        PlatformThread other([&] {
            entered = TryEnterCriticalSection(&section);
            if (entered) LeaveCriticalSection(&section);
        });
        other.Join();
        return entered;
    }
    CRITICAL_SECTION section;
};

// The entry count goes 1, 2, 1, 0, and another thread gets in only at 0.
TEST_F(CriticalSection, IsRecursiveForItsOwnerAndClosedToOthers) {
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EXPECT_FALSE(TryFromAnotherThread());
    LeaveCriticalSection(&section);
    EXPECT_FALSE(TryFromAnotherThread()) << "entered twice, left once";
    LeaveCriticalSection(&section);
    EXPECT_TRUE(TryFromAnotherThread());
}

TEST_F(CriticalSection, LeavingBySomebodyElseChangesNothing) {
    EnterCriticalSection(&section);
    // Leaving from a thread that does not own the section must neither free it nor lower the
    // count: the next probe still fails, and the owner's one leave then opens it.
    PlatformThread other([&] { LeaveCriticalSection(&section); });
    other.Join();
    EXPECT_FALSE(TryFromAnotherThread());
    LeaveCriticalSection(&section);
    EXPECT_TRUE(TryFromAnotherThread());
}

// A thread blocked in EnterCriticalSection must count as waiting for the virtual clock. If it did
// not, the owner's sleep could not finish and neither thread would get any further.
TEST_F(CriticalSection, WaitingToEnterLetsTheOwnersTimeMove) {
    HANDLE entered = NewEvent(TRUE, FALSE);
    PlatformThread owner([&] {
        EnterCriticalSection(&section);
        SetEvent(entered);
        Sleep(2000);
        LeaveCriticalSection(&section);
    });
    // Ensures that the owner is inside before this thread tries to enter; otherwise it could get
    // in first, at tick 0.
    WaitForSingleObject(entered, INFINITE);
    EnterCriticalSection(&section);
    EXPECT_EQ(GetTickCount(), 2000u);
    LeaveCriticalSection(&section);
}

}  // namespace
