// The machine's one clock: Sleep, the tick counts, the performance counter
// and the local and system time all read it.
//
// Time is virtual. It moves only when every participating thread is blocked
// (in a sleep, a wait, a critical section it must wait for, a busy-wait on
// the performance counter, or an external wait), and then it jumps to the
// earliest deadline: a scheduled action or a thread's wake-up. Actions due at
// the same moment as a wake-up run first. One thread's sleep therefore never
// makes another thread's time-out expire early, and a Sleep(20000) returns at
// once with GetTickCount 20000 further on.
//
// Participants are the threads made by CreateThread (from before they start
// until they end), the threads that create them, and any other thread from
// the first time it calls a clock or wait function until it ends. A thread
// that signals objects for a waiter must be a participant or the waiter may
// see every thread blocked.
//
// When every participant is blocked with no deadline and nothing is
// scheduled, nothing could ever wake them: the clock reports the deadlock on
// standard error and aborts instead of hanging. It cannot tell while a
// thread is in an external wait, so then it keeps waiting.
//
// One "kernel lock" guards the clock, the participant counts and the state of
// every waitable object (sync.h, thread.h), so a state change and a time step
// can never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/win_types.h"

void Sleep(DWORD milliseconds);
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// 10 MHz: one count is 100 ns of virtual time. Each call is a minimal timed
// block, so a busy-wait loop on the counter moves time and ends.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
// A busy-wait until the performance counter reads `count` or more: what a
// loop of QueryPerformanceCounter calls comes to, taken in one step of the
// clock, so a long spin costs the host no more than a short one. The thread
// counts as busy-waiting (blocked, for the clock) until then.
void SpinUntilPerformanceCount(LONGLONG count);
// The local start time plus the virtual time elapsed.
void GetLocalTime(SYSTEMTIME* time);
// The local time less the host's UTC offset when the clock started.
void GetSystemTime(SYSTEMTIME* time);

namespace platform {

// Virtual time is counted in 100 ns ticks.
constexpr std::uint64_t kTicksPerMicrosecond = 10;
constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr LONGLONG kPerformanceFrequency = 10000000;

class VirtualClock {
public:
    using ActionId = std::uint64_t;

    // In line, as NowMicroseconds: devices read the clock several times a
    // request. Never destroyed: threads still ending after main returns use it.
    static VirtualClock& Instance() {
        static VirtualClock* clock = new VirtualClock;
        return *clock;
    }

    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    std::uint64_t NowMicroseconds() { return m_now / kTicksPerMicrosecond; }

    // Runs the action when virtual time reaches usec (at once on the next
    // step when that is already past). Returns 0, scheduling nothing, for an
    // empty action. Actions run in time order, ties in
    // scheduling order, on whichever thread moves time, with no platform
    // lock held: an action may set events and schedule more actions, but it
    // must not sleep or wait.
    ActionId ScheduleAt(std::uint64_t usec, std::function<void()> action);
    ActionId ScheduleAfter(std::uint64_t usec, std::function<void()> action);
    // False when the action already ran, was cancelled or never existed.
    bool Cancel(ActionId id);

    // Paced, a step of time waits until real time has come as far: virtual
    // time never runs ahead of real time, so what a person watches (timers,
    // progress) moves at a person's pace. Off, time jumps (tests, runs with
    // no one watching). Switching on starts the pace at the current time.
    void SetPacedToRealTime(bool paced);

    // Sets the local time at virtual time 0. False, and nothing changed, for
    // a date or time that does not exist (wDayOfWeek is ignored).
    bool SetLocalStartTime(const SYSTEMTIME& local);

    // ---- Used by the platform layer's waits and threads ----

    // The kernel lock.
    std::unique_lock<std::mutex> Lock();
    // The calling thread takes part in moving time from now on. Lock held.
    void Participate(std::unique_lock<std::mutex>& lock);
    // Blocks the calling thread until ready() holds (true) or virtual time
    // reaches the deadline in ticks (false); no deadline waits for ever.
    // ready() is evaluated with the lock held, by any thread. Lock held.
    bool Block(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
               std::optional<std::uint64_t> deadline);
    // Wakes blocked threads to look at the objects again. Lock held.
    void Changed();
    std::uint64_t NowTicks(const std::unique_lock<std::mutex>& lock) const;

    // Thread creation: the creator counts the new thread before it starts,
    // the new thread adopts that count, and gives it back when it ends.
    void AddNewThread(std::unique_lock<std::mutex>& lock);
    void UndoNewThread(std::unique_lock<std::mutex>& lock);
    void AdoptNewThread();
    void Leave(std::unique_lock<std::mutex>& lock);

private:
    friend class ScopedExternalWait;
    friend void ResetClockForTesting();
    friend void ::GetLocalTime(SYSTEMTIME*);
    friend void ::GetSystemTime(SYSTEMTIME*);
    VirtualClock();

    struct Waiter {
        const std::function<bool()>* ready;
        std::optional<std::uint64_t> deadline;
    };
    struct Action {
        ActionId id;
        std::function<void()> run;
    };
    using ActionKey = std::pair<std::uint64_t, ActionId>;  // time, then order

    ActionId ScheduleAtTicks(std::unique_lock<std::mutex>& lock, std::uint64_t ticks,
                             std::function<void()> action);
    // The calling thread waits outside the platform layer. Lock held.
    void BeginExternalWait(std::unique_lock<std::mutex>& lock);
    void EndExternalWait(std::unique_lock<std::mutex>& lock);
    bool SomeWaiterCanGo() const;
    std::optional<std::uint64_t> EarliestDeadline() const;
    bool Advance(std::unique_lock<std::mutex>& lock);
    // Paced: true when real time has not yet reached the virtual time, which
    // is then when the caller may look again.
    bool MustWaitForRealTime(std::uint64_t ticks);
    void Reset(std::unique_lock<std::mutex>& lock);
    void RunAction(std::unique_lock<std::mutex>& lock);
    [[noreturn]] void ReportDeadlock() const;
    void StartLocalTimeAtHostTime();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Changed with the mutex held; read without it by NowMicroseconds, which
    // devices ask several times a request.
    std::atomic<std::uint64_t> m_now = 0;
    int m_participants = 0;
    int m_blocked = 0;          // waiting in Block or in an external wait
    int m_externalWaits = 0;
    bool m_runningAction = false;
    std::vector<Waiter*> m_waiters;
    std::map<ActionKey, Action> m_actions;
    std::map<ActionId, std::uint64_t> m_actionTimes;
    ActionId m_nextAction = 1;
    bool m_paced = false;
    // Paced: the real moment of virtual time 0, and when a step may go on.
    std::chrono::steady_clock::time_point m_realStart;
    std::chrono::steady_clock::time_point m_realWake;
    bool m_waitingForRealTime = false;
    // Local and UTC time at virtual time 0, in ticks since 1970-01-01.
    std::int64_t m_localStart = 0;
    std::int64_t m_utcOffset = 0;
};

// Marks the calling thread blocked, without a deadline, while it waits for
// something outside the platform layer (a GUI event loop, a std::thread
// join), so that time can still move. Wrap only the waiting itself.
class ScopedExternalWait {
public:
    ScopedExternalWait();
    ~ScopedExternalWait();
    ScopedExternalWait(const ScopedExternalWait&) = delete;
    ScopedExternalWait& operator=(const ScopedExternalWait&) = delete;
};

// Starts the clock again at time 0 with nothing scheduled and the host's
// local time as the start. Only valid when no other participant is alive.
void ResetClockForTesting();

}  // namespace platform
