/*
 * Checks the virtual clock behind the Windows time calls: tick count, performance counter,
 * calendar time, sleeps and timed waits move on one shared time line, and actions scheduled on it
 * run as time reaches them. All tests use the same clock instance, so the fixture resets it before
 * each test, and the tables of cases reset it again for each row. Time is counted in 100 ns steps
 * by the performance counter, in microseconds by the scheduling calls and in milliseconds by
 * sleeps, so expected values often convert between the three. The threaded tests check that time
 * stands still while a woken thread has work to do, and the death tests that a state which could
 * never move on aborts with a message.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "tests/support/platform_thread.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

using platform::VirtualClock;


// SYSTEMTIME keeps the day of the week ahead of the day, so the initializer does not follow the
// parameter order. A start time may leave dayOfWeek at 0; expected values need the real one,
// counted from 0 for Sunday.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms, WORD dayOfWeek = 0) {
    return SYSTEMTIME{y, mo, dayOfWeek, d, h, mi, s, ms};
}

// With a four-digit year the date and time fill exactly the first 23 characters (10 + 1 + 12),
// which lets a caller cut off the day of the week before comparing.
std::string Text(const SYSTEMTIME& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
    return buf;
}

// Seconds since 1970 of a calendar time, with no time zone applied.
std::int64_t Seconds(const SYSTEMTIME& t) {
    using namespace std::chrono;
    // The conversion to sys_days yields whole days since 1970-01-01, negative for earlier dates.
    // Milliseconds are left out of the sum below.
    sys_days day_{year{t.wYear} / month{t.wMonth} / day{t.wDay}};
    return day_.time_since_epoch().count() * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
}

// The clock outlives each test, so without the reset the time slept and the actions left over by
// one test would show up in the next.
class Clock : public ::testing::Test {
protected:
    void SetUp() override { platform::ResetClockForTesting(); }
    VirtualClock& clock = VirtualClock::Instance();
};

TEST_F(Clock, LongSleepReturnsAtOnceAndEveryCounterMovesWithIt) {
    // Real time is measured too: 20 s of virtual sleep has to pass in under 5 s of real time.
    const auto realStart = std::chrono::steady_clock::now();
    EXPECT_EQ(GetTickCount(), 0u);
    LARGE_INTEGER frequency{}, before{}, after{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    ASSERT_TRUE(QueryPerformanceCounter(&before));

    Sleep(20000);

    EXPECT_EQ(GetTickCount(), 20000u);
    EXPECT_EQ(GetTickCount64(), 20000u);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    // 10,000,000 counts a second make 10,000 a millisecond. The integer division also swallows the
    // few counts that reading the counter adds by itself.
    EXPECT_EQ((after.QuadPart - before.QuadPart) / (frequency.QuadPart / 1000), 20000);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
}

TEST_F(Clock, LocalTimeIsTheStartPlusVirtualTime) {
    struct Case {
        SYSTEMTIME start;
        DWORD sleep;
        SYSTEMTIME expected;
    };
    // The rows cross a leap day, a plain end of February, a century, the 1970 epoch, the first day
    // a FILETIME can hold, and more than one day at once. In the first, 30 s after 23:59:30.500 is
    // 00:00:00.500 on 29 February, a Thursday (4).
    const Case cases[] = {
        {Time(2024, 2, 28, 23, 59, 30, 500), 30000, Time(2024, 2, 29, 0, 0, 0, 500, 4)},
        {Time(2023, 2, 28, 23, 59, 59, 0), 1000, Time(2023, 3, 1, 0, 0, 0, 0, 3)},
        {Time(1999, 12, 31, 23, 59, 59, 999), 1, Time(2000, 1, 1, 0, 0, 0, 0, 6)},
        {Time(1969, 12, 31, 23, 59, 59, 500), 500, Time(1970, 1, 1, 0, 0, 0, 0, 4)},
        {Time(1601, 1, 1, 0, 0, 0, 0), 86400000, Time(1601, 1, 2, 0, 0, 0, 0, 2)},
        {Time(2025, 6, 15, 8, 0, 0, 0), 25 * 3600 * 1000, Time(2025, 6, 16, 9, 0, 0, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Text(c.start));
        platform::ResetClockForTesting();
        ASSERT_TRUE(clock.SetLocalStartTime(c.start));
        SYSTEMTIME atStart{};
        GetLocalTime(&atStart);
        // Only date and time are compared, because the start rows leave the day of the week at 0
        // while the clock reports the real one.
        EXPECT_EQ(Text(atStart).substr(0, 23), Text(c.start).substr(0, 23));
        Sleep(c.sleep);
        SYSTEMTIME now{};
        GetLocalTime(&now);
        EXPECT_EQ(Text(now), Text(c.expected));
    }
}

TEST_F(Clock, ATimeThatDoesNotExistIsRefusedAndChangesNothing) {
    const SYSTEMTIME good = Time(2024, 5, 1, 12, 0, 0, 0);
    ASSERT_TRUE(clock.SetLocalStartTime(good));
    // Each row has a single field just outside its range, such as 29 February in 2023, hour 24 or
    // millisecond 1000; the last lies one day before 1601, the earliest year.
    const SYSTEMTIME bad[] = {
        Time(2023, 2, 29, 0, 0, 0, 0), Time(2024, 13, 1, 0, 0, 0, 0), Time(2024, 0, 1, 0, 0, 0, 0),
        Time(2024, 4, 31, 0, 0, 0, 0), Time(2024, 1, 0, 0, 0, 0, 0),  Time(2024, 1, 1, 24, 0, 0, 0),
        Time(2024, 1, 1, 0, 60, 0, 0), Time(2024, 1, 1, 0, 0, 60, 0), Time(2024, 1, 1, 0, 0, 0, 1000),
        Time(1600, 12, 31, 0, 0, 0, 0),
    };
    for (const SYSTEMTIME& t : bad) {
        EXPECT_FALSE(clock.SetLocalStartTime(t)) << Text(t);
        SYSTEMTIME now{};
        GetLocalTime(&now);
        // The good start must still stand after each refusal; 1 May 2024 was a Wednesday, hence
        // the 3.
        EXPECT_EQ(Text(now), Text(Time(2024, 5, 1, 12, 0, 0, 0, 3)));
    }
}

// Runs with a host time zone of UTC+05:30 so that local and system time
// cannot be mistaken for each other.
class ClockInATimeZone : public Clock {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copied into a string, because the pointer from getenv may no longer hold the old value
        // after setenv.
        if (tz) m_savedTz = tz;
        // POSIX counts the offset westward, so the minus sign means east of UTC.
        setenv("TZ", "IST-5:30", 1);
        tzset();
        // The reset comes after the zone change, so that the clock starts over under the new zone.
        Clock::SetUp();
    }
    void TearDown() override {
        if (m_savedTz) setenv("TZ", m_savedTz->c_str(), 1);
        else unsetenv("TZ");
        tzset();
        platform::ResetClockForTesting();
    }

private:
    // Empty when TZ was not set at all, in which case TearDown removes the variable instead of
    // setting it to an empty text.
    std::optional<std::string> m_savedTz;
};

TEST_F(ClockInATimeZone, StartsAtTheHostsTimeAndSystemTimeIsLocalLessTheOffset) {
    SYSTEMTIME local{}, system{};
    GetLocalTime(&local);
    GetSystemTime(&system);
    const std::int64_t hostUtc = time(nullptr);
    // The host's clock keeps running in real time between the reset and this reading, so a minute
    // of difference is allowed.
    EXPECT_NEAR(static_cast<double>(Seconds(system)), static_cast<double>(hostUtc), 60);
    EXPECT_EQ(Seconds(local) - Seconds(system), 5 * 3600 + 30 * 60);
    EXPECT_EQ(local.wMilliseconds, system.wMilliseconds);

    Sleep(90 * 60 * 1000);
    SYSTEMTIME laterLocal{}, laterSystem{};
    GetLocalTime(&laterLocal);
    GetSystemTime(&laterSystem);
    EXPECT_EQ(Seconds(laterLocal) - Seconds(local), 90 * 60);
    EXPECT_EQ(Seconds(laterSystem) - Seconds(system), 90 * 60);
}

TEST_F(Clock, NullOutputsAreRefused) {
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_FALSE(QueryPerformanceFrequency(nullptr));
    // These two return nothing, so the check is simply that the calls come back.
    GetLocalTime(nullptr);
    GetSystemTime(nullptr);
}

TEST_F(Clock, ActionsRunInTimeOrderTiesInSchedulingOrder) {
    std::vector<std::pair<char, std::uint64_t>> ran;
    // Notes the action's name with the virtual microsecond it ran at, so one list shows both order
    // and time.
    auto record = [&](char name) {
        return [&ran, this, name] { ran.emplace_back(name, clock.NowMicroseconds()); };
    };
    clock.ScheduleAt(300, record('d'));
    clock.ScheduleAt(100, record('a'));
    VirtualClock::ActionId cancelled = clock.ScheduleAt(150, record('x'));
    clock.ScheduleAt(200, record('c'));
    clock.ScheduleAt(100, record('b'));
    EXPECT_TRUE(clock.Cancel(cancelled));
    EXPECT_FALSE(clock.Cancel(cancelled));

    // One millisecond is 1000 microseconds, past the last action at 300, so everything still
    // scheduled runs inside this call. 'b' was scheduled last but shares time 100 with 'a' and so
    // runs second.
    Sleep(1);

    const std::vector<std::pair<char, std::uint64_t>> expected{{'a', 100}, {'b', 100}, {'c', 200}, {'d', 300}};
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(clock.NowMicroseconds(), 1000u);
}

TEST_F(Clock, CancelOfARunOrUnknownActionAndAnEmptyActionAreRefused) {
    VirtualClock::ActionId ran = clock.ScheduleAfter(10, [] {});
    Sleep(1);
    EXPECT_FALSE(clock.Cancel(ran));
    // 0 is what scheduling an empty action returns, so it must never name a real one.
    EXPECT_FALSE(clock.Cancel(0));
    EXPECT_FALSE(clock.Cancel(ran + 1000));
    EXPECT_EQ(clock.ScheduleAfter(10, nullptr), 0u);
}

TEST_F(Clock, AnActionMayScheduleMoreAndSetEvents) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::uint64_t setAt = 0;
    clock.ScheduleAfter(10, [&] {
        clock.ScheduleAfter(5, [&] {
            setAt = clock.NowMicroseconds();
            SetEvent(event);
        });
    });
    // The wait has no timeout of its own; the scheduled actions carry time forward. The first runs
    // at 10 and schedules the second 5 later, which sets the event at 15.
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(setAt, 15u);
    EXPECT_EQ(clock.NowMicroseconds(), 15u);
    CloseHandle(event);
}

TEST_F(Clock, ScheduleAfterCountsFromTheExactMomentNotTheWholeMicrosecond) {
    LARGE_INTEGER now{}, seen{};
    QueryPerformanceCounter(&now);  // 100 ns past time 0
    clock.ScheduleAfter(5, [&] { QueryPerformanceCounter(&seen); });
    Sleep(1);
    // The reading left time at count 1, and 5 microseconds are 50 counts, so the action sees 51.
    // Counting from the whole microsecond 0 would give 50, one short.
    EXPECT_EQ(seen.QuadPart, now.QuadPart + 50);
}

TEST_F(Clock, ASleepWakesAtItsDeadlineAfterTheActionsDueThen) {
    bool dueThen = false, dueLater = false;
    clock.ScheduleAt(1000, [&] { dueThen = true; });
    clock.ScheduleAt(1001, [&] { dueLater = true; });
    Sleep(1);
    EXPECT_TRUE(dueThen);
    EXPECT_FALSE(dueLater);
    EXPECT_EQ(clock.NowMicroseconds(), 1000u);
}

TEST_F(Clock, ABusyWaitOnThePerformanceCounterEnds) {
    LARGE_INTEGER frequency{}, start{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    // 10,000,000 * 50 / 1,000,000 = 500 counts.
    const LONGLONG fiftyMicroseconds = frequency.QuadPart * 50 / 1000000;
    int calls = 0;
    do {
        QueryPerformanceCounter(&now);
        // Turns a counter that stands still into a failure instead of an endless loop.
        ASSERT_LT(++calls, 1000000);
    } while (now.QuadPart - start.QuadPart < fiftyMicroseconds);
    EXPECT_EQ(now.QuadPart - start.QuadPart, fiftyMicroseconds);
    EXPECT_EQ(clock.NowMicroseconds(), 50u);
}

// The spinning thread needs 500 counts (50 microseconds), far less than the sleeper's 1 ms. If a
// reading jumped to the next wake-up time, the loop would end near 1000 microseconds instead of
// 50.
TEST_F(Clock, ABusyWaitDoesNotJumpOverAnotherThreadsSleep) {
    DWORD sleeperWoke = 0;
    PlatformThread sleeper([&] {
        Sleep(1);
        sleeperWoke = GetTickCount();
    });
    LARGE_INTEGER start{}, now{};
    QueryPerformanceCounter(&start);
    do QueryPerformanceCounter(&now);
    while (now.QuadPart - start.QuadPart < 500);
    EXPECT_EQ(clock.NowMicroseconds(), 50u);
    sleeper.Join();
    EXPECT_EQ(sleeperWoke, 1u);
}

// One thread sleeps 3 s while another waits up to 5 s for an event that a
// scheduled device action or the sleeper may set.
TEST_F(Clock, OneThreadsSleepNeverEndsAnothersWaitEarly) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> actionAtMs;
        bool sleeperSets;
        DWORD result;
        DWORD wokeAt;
    };
    const Case cases[] = {
        {"device sets it at 4 s", 4000, false, WAIT_OBJECT_0, 4000},
        {"nobody sets it", std::nullopt, false, WAIT_TIMEOUT, 5000},
        {"device sets it too late", 6000, false, WAIT_TIMEOUT, 5000},
        {"the sleeper sets it on waking", std::nullopt, true, WAIT_OBJECT_0, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::ResetClockForTesting();
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The table is in milliseconds, ScheduleAt takes microseconds.
        if (c.actionAtMs) clock.ScheduleAt(*c.actionAtMs * 1000, [event] { SetEvent(event); });
        DWORD sleeperWoke = 0, result = 0, waiterWoke = 0;
        {
            PlatformThread sleeper([&] {
                Sleep(3000);
                sleeperWoke = GetTickCount();
                if (c.sleeperSets) SetEvent(event);
            });
            PlatformThread waiter([&] {
                result = WaitForSingleObject(event, 5000);
                waiterWoke = GetTickCount();
            });
        }
        EXPECT_EQ(sleeperWoke, 3000u);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(waiterWoke, c.wokeAt);
        // In the 6 s row the action is still pending here and holds this handle; the reset at the
        // start of the next row drops it before time can reach it.
        CloseHandle(event);
    }
}

TEST_F(Clock, AThreadAnActionWakesRunsBeforeTimeMovesOn) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool laterRan = false;
    clock.ScheduleAt(4000, [event] { SetEvent(event); });
    clock.ScheduleAt(6000, [&] { laterRan = true; });
    DWORD wokeAt = 0;
    // Starts as true so that the test fails if the waiter never gets to store its own reading.
    bool laterRanWhenWoken = true;
    PlatformThread waiter([&] {
        WaitForSingleObject(event, INFINITE);
        wokeAt = GetTickCount();
        laterRanWhenWoken = laterRan;
    });
    Sleep(1);  // the waiter is blocked once this returns: time moved
    // Runs from 1 ms to 11 ms and so passes both actions; time has to stop at 4 ms until the
    // waiter has read laterRan, before the action at 6 ms may set it.
    Sleep(10);  // this thread moves time from here, and runs the actions
    waiter.Join();
    EXPECT_EQ(wokeAt, 4u);
    EXPECT_FALSE(laterRanWhenWoken);
    CloseHandle(event);
}

TEST_F(Clock, AnExternalWaitLetsTimeMove) {
    ASSERT_EQ(GetTickCount(), 0u);  // this thread now takes part
    DWORD woke = 0;
    std::thread plain([&] {
        Sleep(2000);
        woke = GetTickCount();
    });
    {
        // The clock cannot see a plain join. This scope marks the thread as blocked; otherwise it
        // would count as running and hold back the sleep it is waiting for.
        platform::ScopedExternalWait waiting;
        plain.join();
    }
    EXPECT_EQ(woke, 2000u);
    // The plain thread gave its part back when it ended, or this would hang.
    Sleep(10);
    EXPECT_EQ(GetTickCount(), 2010u);
}

TEST_F(Clock, ResetStartsAtZeroAndDropsWhatWasScheduled) {
    bool ran = false;
    clock.ScheduleAfter(1500, [&] { ran = true; });
    Sleep(1);
    platform::ResetClockForTesting();
    EXPECT_EQ(GetTickCount(), 0u);
    // Goes past 1500 microseconds on the restarted clock, where the dropped action would have run.
    Sleep(2);
    EXPECT_FALSE(ran);
    EXPECT_EQ(clock.NowMicroseconds(), 2000u);
}

class ClockDeathTest : public Clock {
protected:
    void SetUp() override {
        // This style runs the test binary anew for the child process, so the child passes through
        // SetUp itself and gets a fresh clock.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Clock::SetUp();
    }
};

TEST_F(ClockDeathTest, ALoneThreadBlockedForEverAborts) {
    EXPECT_DEATH(Sleep(INFINITE), "virtual clock: every thread is blocked and nothing is scheduled");
}

// The main thread waits in Join for a thread whose event nobody sets. Neither wait has a deadline,
// so the clock has no moment to move to.
TEST_F(ClockDeathTest, ThreadsWaitingOnEachOtherAbort) {
    EXPECT_DEATH(
        {
            HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            PlatformThread stuck([never] { WaitForSingleObject(never, INFINITE); });
            stuck.Join();
        },
        "virtual clock: every thread is blocked and nothing is scheduled");
}

// The action falls due at microsecond 1, inside the outer sleep. Time is being moved on at that
// point, so a sleep within the action could not be served.
TEST_F(ClockDeathTest, AnActionThatSleepsAborts) {
    EXPECT_DEATH(
        {
            clock.ScheduleAfter(1, [] { Sleep(1); });
            Sleep(1);
        },
        "virtual clock: a scheduled action must not sleep or wait");
}

}  // namespace
