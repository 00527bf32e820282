/*
 * Runs sleeps, waits, tick counts and calendar time on a virtual clock counted in 100 ns ticks.
 * Threads that use it are counted as participants, and waiting moves time only when all of them
 * are blocked. No thread is set aside for this: a blocked thread itself runs the earliest
 * scheduled action or jumps to the earliest deadline. One mutex guards the counts, waiters and
 * actions; methods that take the lock as an argument expect it held. The Windows-style functions
 * at the end enrol the calling thread, then read the time or block.
 */
#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

// Sums and products that would overflow stop here instead of wrapping round to an early time.
constexpr std::uint64_t kNoTime = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kMillisecondsPerDay = 86400000;

thread_local bool t_participant = false;
// Set while this thread runs a scheduled action, which happens on whichever blocked thread moved
// the time.
thread_local bool t_inAction = false;
thread_local int t_externalDepth = 0;

// Gives the thread's participation back when a thread that was not made by
// CreateThread ends.
struct ParticipantGuard {
    bool armed = false;
    ~ParticipantGuard() {
        // A thread that has already left must not be subtracted from the count a second time.
        if (!armed || !t_participant) return;
        VirtualClock& clock = VirtualClock::Instance();
        auto lock = clock.Lock();
        clock.Leave(lock);
    }
};
thread_local ParticipantGuard t_guard;

// For waits that only a deadline can end.
const std::function<bool()> kNever = [] { return false; };

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
    // The test subtracts, as a + b itself could wrap: with a five below the maximum and b = 10, 10
    // > 5 gives the maximum.
    return b > kNoTime - a ? kNoTime : a + b;
}

std::uint64_t SaturatingTicks(std::uint64_t units, std::uint64_t ticksPerUnit) {
    return units > kNoTime / ticksPerUnit ? kNoTime : units * ticksPerUnit;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    // C++ division rounds toward zero, but times before 1970 need rounding down: -1 / 86400000 is
    // 0 with remainder -1, so the result becomes -1, the day before.
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

[[noreturn]] void Fatal(const char* message) {
    std::fprintf(stderr, "virtual clock: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// With noexcept, an action that throws ends the program; unwinding would leave the running flags
// set and time could not move again.
void RunActionBody(std::function<void()>& action) noexcept {
    t_inAction = true;
    action();
    t_inAction = false;
}

// Ticks since 1970-01-01 for a calendar date and time, or nothing when that
// date or time does not exist.
std::optional<std::int64_t> TicksFromSystemTime(const SYSTEMTIME& t) {
    using namespace std::chrono;
    // The upper year also keeps the tick count inside 64 bits: the end of 30827 is about 9.11e18
    // ticks after 1970, the limit about 9.22e18. The weekday field is ignored.
    if (t.wYear < 1601 || t.wYear > 30827 || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999)
        return std::nullopt;
    year_month_day date{year{t.wYear}, month{t.wMonth}, day{t.wDay}};
    if (!date.ok()) return std::nullopt;
    std::int64_t days = sys_days{date}.time_since_epoch().count();
    // For 1970-01-02 00:00:01 this is 1 * 86400 + 1 = 86401. Before 1970 the day count is
    // negative.
    std::int64_t seconds = days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond;
    return (seconds * 1000 + t.wMilliseconds) * static_cast<std::int64_t>(kTicksPerMillisecond);
}

SYSTEMTIME SystemTimeFromTicks(std::int64_t ticks) {
    using namespace std::chrono;
    std::int64_t ms = FloorDiv(ticks, static_cast<std::int64_t>(kTicksPerMillisecond));
    std::int64_t dayCount = FloorDiv(ms, kMillisecondsPerDay);
    // As the day was rounded down, this lies in 0 to 86399999 even for negative ticks, so the
    // fields below cannot go negative.
    std::int64_t msOfDay = ms - dayCount * kMillisecondsPerDay;
    sys_days day_{days{dayCount}};
    year_month_day date{day_};
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(static_cast<int>(date.year()));
    t.wMonth = static_cast<WORD>(static_cast<unsigned>(date.month()));
    t.wDay = static_cast<WORD>(static_cast<unsigned>(date.day()));
    t.wDayOfWeek = static_cast<WORD>(weekday{day_}.c_encoding());
    t.wHour = static_cast<WORD>(msOfDay / 3600000);
    t.wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    t.wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    t.wMilliseconds = static_cast<WORD>(msOfDay % 1000);
    return t;
}

}  // namespace


VirtualClock::VirtualClock() { StartLocalTimeAtHostTime(); }

void VirtualClock::StartLocalTimeAtHostTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // The offset is sampled once, so virtual time that runs across a daylight-saving change keeps
    // the same offset.
    m_utcOffset = static_cast<std::int64_t>(local.tm_gmtoff) * kTicksPerSecond;
    m_localStart = static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond + m_utcOffset +
                   now.tv_nsec / 100;
}

std::unique_lock<std::mutex> VirtualClock::Lock() { return std::unique_lock(m_mutex); }

std::uint64_t VirtualClock::NowTicks(const std::unique_lock<std::mutex>&) const { return m_now; }


VirtualClock::ActionId VirtualClock::ScheduleAt(std::uint64_t usec, std::function<void()> action) {
    auto lock = Lock();
    return ScheduleAtTicks(lock, SaturatingTicks(usec, kTicksPerMicrosecond), std::move(action));
}

VirtualClock::ActionId VirtualClock::ScheduleAfter(std::uint64_t usec, std::function<void()> action) {
    auto lock = Lock();
    // A huge delay ends at the largest time rather than wrapping into the past and running at
    // once.
    std::uint64_t when = SaturatingAdd(m_now, SaturatingTicks(usec, kTicksPerMicrosecond));
    return ScheduleAtTicks(lock, when, std::move(action));
}

VirtualClock::ActionId VirtualClock::ScheduleAtTicks(std::unique_lock<std::mutex>&, std::uint64_t ticks,
                                                     std::function<void()> action) {
    if (!action) return 0;
    ActionId id = m_nextAction++;
    // The map is ordered by time and then by id, so actions due at the same tick run in the order
    // they were scheduled.
    m_actions.emplace(ActionKey{ticks, id}, Action{id, std::move(action)});
    // Lets Cancel rebuild the map key from the id alone.
    m_actionTimes.emplace(id, ticks);
    Changed();
    return id;
}

bool VirtualClock::Cancel(ActionId id) {
    std::function<void()> cancelled;  // destroyed with no lock held
    auto lock = Lock();
    auto time = m_actionTimes.find(id);
    // An action that has started is gone from both maps too, so false does not mean that it has
    // finished.
    if (time == m_actionTimes.end()) return false;
    auto action = m_actions.find(ActionKey{time->second, id});
    // Destroying what the function captured may call back into the clock, whose mutex cannot be
    // locked twice by one thread.
    cancelled = std::move(action->second.run);
    m_actions.erase(action);
    m_actionTimes.erase(time);
    lock.unlock();
    return true;
}

bool VirtualClock::SetLocalStartTime(const SYSTEMTIME& local) {
    std::optional<std::int64_t> ticks = TicksFromSystemTime(local);
    if (!ticks) return false;
    auto lock = Lock();
    // This is the local time at tick zero, not now: if 5 s of virtual time have passed,
    // GetLocalTime gives the set time plus 5 s.
    m_localStart = *ticks;
    return true;
}

void VirtualClock::Participate(std::unique_lock<std::mutex>&) {
    if (t_participant) return;
    // Touching the guard also makes this thread construct it, without which its destructor need
    // not run at thread exit.
    t_guard.armed = true;
    t_participant = true;
    ++m_participants;
}

// Counts a thread before it runs, so that time cannot move in the gap until it calls
// AdoptNewThread. If it never starts, UndoNewThread takes the count back.
void VirtualClock::AddNewThread(std::unique_lock<std::mutex>&) { ++m_participants; }

void VirtualClock::UndoNewThread(std::unique_lock<std::mutex>&) {
    --m_participants;
    Changed();
}

// Changes only the thread's own flags: the count was already raised by AddNewThread, so
// Participate here would count it twice.
void VirtualClock::AdoptNewThread() {
    t_guard.armed = true;
    t_participant = true;
}

void VirtualClock::Leave(std::unique_lock<std::mutex>&) {
    if (!t_participant) return;
    t_participant = false;
    --m_participants;
    // With one participant fewer, the remaining ones may now all be blocked, and one of them must
    // wake to move time.
    Changed();
}

void VirtualClock::Changed() { m_changed.notify_all(); }

// Returns true once ready() holds and false when the deadline passes first. Other blocked threads
// also call ready(), with the lock held, so it must neither lock the clock nor depend on the
// thread it runs on. The lock is released while waiting, so the caller's earlier view of shared
// state may be stale afterwards.
bool VirtualClock::Block(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                         std::optional<std::uint64_t> deadline) {
    if (ready()) return true;
    if (deadline && *deadline <= m_now) return false;
    // Time cannot move while an action runs, so a wait here would hang. The check follows the two
    // returns above, so a wait that is already settled is allowed.
    if (t_inAction) Fatal("a scheduled action must not sleep or wait");
    Participate(lock);
    // A thread in an external wait that blocks here counts once, here.
    bool external = t_externalDepth > 0;
    // BeginExternalWait already counted this thread as blocked. It now waits on the clock instead,
    // so it must not excuse a deadlock in Advance.
    if (external) --m_externalWaits;
    else ++m_blocked;
    bool result;
    // An action due exactly at the deadline also takes the slow path, because it has to run before
    // the wait times out.
    if (deadline && m_waiters.empty() && !m_runningAction && m_blocked == m_participants && !m_paced &&
        (m_actions.empty() || m_actions.begin()->first.first > *deadline)) {
        // Nobody else can run and nothing is due before the deadline: time
        // moves straight to it, as the loop below would in its first turn.
        // A device's latency is waited out this way on every request.
        m_now = *deadline;
        Changed();
        result = ready();
        if (external) ++m_externalWaits;
        else --m_blocked;
        return result;
    }
    // This lives on the stack and other threads reach it through m_waiters, so it must be taken
    // out before returning.
    Waiter self{&ready, deadline};
    m_waiters.push_back(&self);
    for (;;) {
        if (ready()) { result = true; break; }
        if (deadline && *deadline <= m_now) { result = false; break; }
        // An action may have made ready() true and the lock may have been released, so both tests
        // are repeated.
        if (Advance(lock)) continue;
        // Advance found the next event too early in real time. This thread sleeps until then at
        // most; without that limit nothing might wake it to move the time.
        if (m_waitingForRealTime) {
            m_waitingForRealTime = false;
            m_changed.wait_until(lock, m_realWake);
        } else {
            m_changed.wait(lock);
        }
    }
    m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &self));
    if (external) ++m_externalWaits;
    else --m_blocked;
    return result;
}

// A waiter that can go still counts as blocked until it gets the mutex; without this check time
// could jump ahead before it runs.
bool VirtualClock::SomeWaiterCanGo() const {
    for (const Waiter* w : m_waiters) {
        if ((*w->ready)()) return true;
        if (w->deadline && *w->deadline <= m_now) return true;
    }
    return false;
}

std::optional<std::uint64_t> VirtualClock::EarliestDeadline() const {
    std::optional<std::uint64_t> earliest;
    for (const Waiter* w : m_waiters)
        if (w->deadline && (!earliest || *w->deadline < *earliest)) earliest = w->deadline;
    return earliest;
}

// Moves time when every participant is blocked and none of them can go on:
// runs the earliest action or jumps to the earliest wake-up. True when it
// did something, so the caller looks at its own state again.
bool VirtualClock::Advance(std::unique_lock<std::mutex>& lock) {
    if (m_runningAction || m_blocked < m_participants || SomeWaiterCanGo()) return false;
    std::optional<std::uint64_t> deadline = EarliestDeadline();
    // On a tie the action goes first: with both at tick 500 it runs at 500, and the waiter then
    // tests ready() before its deadline, so it can still succeed.
    if (!m_actions.empty() && (!deadline || m_actions.begin()->first.first <= *deadline)) {
        if (MustWaitForRealTime(m_actions.begin()->first.first)) return false;
        RunAction(lock);
        return true;
    }
    if (deadline) {
        if (MustWaitForRealTime(*deadline)) return false;
        m_now = *deadline;
        Changed();
        return true;
    }
    // A thread waiting outside the clock may yet return and wake the others, so this is not a
    // deadlock.
    if (m_externalWaits > 0) return false;
    ReportDeadlock();
}

bool VirtualClock::MustWaitForRealTime(std::uint64_t ticks) {
    // False means go ahead. Overdue events are not held back.
    if (!m_paced || ticks <= m_now) return false;
    auto due = m_realStart + std::chrono::microseconds(ticks / kTicksPerMicrosecond);
    if (std::chrono::steady_clock::now() >= due) return false;
    m_realWake = due;
    m_waitingForRealTime = true;
    return true;
}

void VirtualClock::SetPacedToRealTime(bool paced) {
    auto lock = Lock();
    m_paced = paced;
    // The real start is moved back by the virtual time already spent: switched on at 3 s, an event
    // at 5 s is due 2 s from now.
    m_realStart = std::chrono::steady_clock::now() - std::chrono::microseconds(m_now / kTicksPerMicrosecond);
    Changed();
}

void VirtualClock::RunAction(std::unique_lock<std::mutex>& lock) {
    auto first = m_actions.begin();
    // An action scheduled for a time already past runs now; the clock does not go back.
    m_now = std::max(m_now.load(), first->first.first);
    // Taken out of both maps before unlocking, as the action may itself schedule or cancel and so
    // change them.
    std::function<void()> action = std::move(first->second.run);
    m_actionTimes.erase(first->second.id);
    m_actions.erase(first);
    // Keeps other blocked threads from moving time while the lock is released.
    m_runningAction = true;
    lock.unlock();
    RunActionBody(action);
    // The captures are destroyed before locking again, since they may use the clock.
    action = nullptr;
    lock.lock();
    m_runningAction = false;
    Changed();
}

void VirtualClock::ReportDeadlock() const {
    std::fprintf(stderr,
                 "virtual clock: every thread is blocked and nothing is scheduled "
                 "(%d threads, at %llu ms)\n",
                 m_participants, static_cast<unsigned long long>(m_now / kTicksPerMillisecond));
    std::fflush(stderr);
    std::abort();
}

// Counts the thread as blocked while it waits for something outside the clock, so that virtual
// time can go on without it.
void VirtualClock::BeginExternalWait(std::unique_lock<std::mutex>& lock) {
    Participate(lock);
    // Only the outermost of nested waits is counted.
    if (t_externalDepth++ > 0) return;
    ++m_blocked;
    ++m_externalWaits;
    // This thread does not move time itself; if it was the last one running, a blocked thread must
    // wake to do so.
    Changed();
}

void VirtualClock::EndExternalWait(std::unique_lock<std::mutex>&) {
    if (--t_externalDepth > 0) return;
    --m_blocked;
    --m_externalWaits;
}

void VirtualClock::Reset(std::unique_lock<std::mutex>& lock) {
    int others = m_participants - (t_participant ? 1 : 0);
    // The blocked count also catches a caller that is itself inside an external wait.
    if (others != 0 || m_blocked != 0) Fatal("reset while other threads take part in time");
    std::map<ActionKey, Action> discarded;  // destroyed with no lock held
    // m_nextAction is not reset, so an id from before cannot cancel a later action.
    discarded.swap(m_actions);
    m_actionTimes.clear();
    m_now = 0;
    m_paced = false;
    StartLocalTimeAtHostTime();
    // The caller's lock is left released, so that the discarded actions are destroyed without it.
    lock.unlock();
}

ScopedExternalWait::ScopedExternalWait() {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.BeginExternalWait(lock);
}

ScopedExternalWait::~ScopedExternalWait() {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.EndExternalWait(lock);
}

void ResetClockForTesting() {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Reset(lock);
}

}  // namespace platform

using platform::VirtualClock;

namespace {

// Even reading the time enrols the thread: from then on time waits for it until it blocks, leaves
// or ends.
std::uint64_t ParticipantNow() {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    return clock.NowTicks(lock);
}

}  // namespace

void Sleep(DWORD milliseconds) {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    std::optional<std::uint64_t> deadline;
    if (milliseconds != INFINITE)
        deadline = clock.NowTicks(lock) + milliseconds * platform::kTicksPerMillisecond;
    // Sleep(0) has a deadline of now, so it returns at once without moving time; INFINITE has
    // none.
    clock.Block(lock, platform::kNever, deadline);
}

// The cast keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days of
// virtual time.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() { return ParticipantNow() / platform::kTicksPerMillisecond; }

// Outside an action each call waits one tick, so a loop polling the counter gets on; if reading
// cost nothing, the loop would hold time still by never blocking.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    // Inside a scheduled action time stands still: it is being moved.
    if (!platform::t_inAction) clock.Block(lock, platform::kNever, clock.NowTicks(lock) + 1);
    count->QuadPart = static_cast<LONGLONG>(clock.NowTicks(lock));
    return TRUE;
}

// Reaches the count in one wait instead of one tick per poll. A negative or past count returns at
// once.
void SpinUntilPerformanceCount(LONGLONG count) {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    // Inside a scheduled action time cannot move: the spin would never end.
    if (platform::t_inAction || count <= static_cast<LONGLONG>(clock.NowTicks(lock))) return;
    clock.Block(lock, platform::kNever, static_cast<std::uint64_t>(count));
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = platform::kPerformanceFrequency;
    return TRUE;
}

void GetLocalTime(SYSTEMTIME* time) {
    if (time == nullptr) return;
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    std::int64_t local = clock.m_localStart + static_cast<std::int64_t>(clock.m_now);
    *time = platform::SystemTimeFromTicks(local);
}

void GetSystemTime(SYSTEMTIME* time) {
    if (time == nullptr) return;
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    // UTC is derived from local time: 14:00 at an offset of two hours gives 12:00.
    // SetLocalStartTime therefore moves both.
    std::int64_t local = clock.m_localStart + static_cast<std::int64_t>(clock.m_now);
    *time = platform::SystemTimeFromTicks(local - clock.m_utcOffset);
}
