/*
 * Implements events, mutexes, critical sections and the waits on them on top of the virtual clock.
 * A wait turns its handles into shared objects, blocks in the clock until one is signalled for the
 * calling thread, then acquires it. Code that makes an object available changes its state under
 * the kernel lock and calls Changed, so that blocked threads look again. Critical sections follow
 * the same pattern on the caller's own struct, without handles. Creating a named mutex may take
 * the kernel lock inside the name table's lock, so the table must not be entered with the kernel
 * lock held.
 */
#include "platform/sync.h"

#include <cwchar>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

// Longest object name Windows takes.
constexpr std::size_t kMaxObjectName = 260;

// The signal is a flag, not a count: setting an auto-reset event twice before a wait still lets
// only one wait through.
class EventObject : public WaitableObject {
public:
    EventObject(bool manualReset, bool signalled) : m_manualReset(manualReset), m_signalled(signalled) {}
    bool IsSignalledFor(DWORD) const override { return m_signalled; }
    bool Acquire(DWORD) override {
        // An auto-reset event is used up by the wait that takes it; a manual-reset event stays
        // signalled until ResetEvent.
        if (!m_manualReset) m_signalled = false;
        return false;
    }
    void Set(bool signalled) { m_signalled = signalled; }

private:
    const bool m_manualReset;
    bool m_signalled;
};

class MutexObject;

// Which thread owns which mutex, so that a thread's end can abandon them.
// Guarded by the kernel lock; weak, so that ownership alone keeps no mutex
// alive after its last handle is closed.
std::multimap<DWORD, std::weak_ptr<MutexObject>>& Owners() {
    // Allocated and never freed, so a thread that ends during program shutdown can still reach it.
    static auto* owners = new std::multimap<DWORD, std::weak_ptr<MutexObject>>;
    return *owners;
}

// Abandons what a thread not made by CreateThread still owns when it ends.
struct OwnerGuard {
    bool armed = false;
    ~OwnerGuard() {
        // A thread that never became a mutex owner has nothing to abandon and does not touch the
        // clock here.
        if (!armed) return;
        auto lock = VirtualClock::Instance().Lock();
        AbandonMutexesOf(GetCurrentThreadId());
    }
};
thread_local OwnerGuard t_ownerGuard;

class MutexObject : public WaitableObject, public std::enable_shared_from_this<MutexObject> {
public:
    // A mutex counts as signalled for its own owner too, so a repeated wait by that thread returns
    // at once instead of blocking on itself.
    bool IsSignalledFor(DWORD threadId) const override {
        return m_owner == 0 || m_owner == threadId;
    }

    bool Acquire(DWORD threadId) override {
        // A repeated acquire only raises the count, so Owners holds one entry per ownership
        // however deep the recursion. Two acquires need two releases before another thread can get
        // in.
        if (m_owner == threadId) {
            ++m_count;
            return false;
        }
        m_owner = threadId;
        m_count = 1;
        // The owner took part in time before it got here (every wait
        // does), so this guard is destroyed before the clock's own one.
        t_ownerGuard.armed = true;
        Owners().emplace(threadId, weak_from_this());
        // Read and cleared together, so only the first new owner after an abandonment is told of
        // it.
        bool abandoned = m_abandoned;
        m_abandoned = false;
        return abandoned;
    }

    // False when the thread does not own the mutex.
    bool Release(DWORD threadId) {
        // The test for 0 keeps a free mutex from matching a thread id of 0.
        if (m_owner == 0 || m_owner != threadId) return false;
        if (--m_count == 0) {
            m_owner = 0;
            ForgetOwner(threadId);
        }
        return true;
    }

    // Leaves the entry in Owners alone, because AbandonMutexesOf is walking those entries when it
    // calls this and erases them itself afterwards.
    void Abandon() {
        m_owner = 0;
        m_count = 0;
        m_abandoned = true;
    }

private:
    void ForgetOwner(DWORD threadId) {
        auto [first, last] = Owners().equal_range(threadId);
        for (auto it = first; it != last; ++it) {
            // A thread may own several mutexes under the same id, so the entry is picked by
            // object. The erase invalidates the iterator, hence the return straight after it.
            if (it->second.lock().get() == this) {
                Owners().erase(it);
                return;
            }
        }
    }

    DWORD m_owner = 0;
    DWORD m_count = 0;
    bool m_abandoned = false;
};

template <class T>
std::shared_ptr<T> Lookup(HANDLE handle) {
    return CurrentProcess().LookupAs<T>(handle);
}

template <class T>
HANDLE InsertNew(const std::shared_ptr<T>& object, DWORD lastError) {
    HANDLE handle = CurrentProcess().Insert(object);
    // Set after Insert, so that nothing done there can overwrite the code by which a caller tells
    // a new object from an existing one.
    SetLastError(lastError);
    return handle;
}

// make must return a T, since the unnamed path casts without a check. The named path checks,
// because the table may hold an object of another type under that name.
template <class T>
HANDLE CreateNamed(LPCWSTR name, const std::function<std::shared_ptr<WaitableObject>()>& make) {
    if (name == nullptr || *name == L'\0')
        return InsertNew(std::static_pointer_cast<T>(make()), ERROR_SUCCESS);
    // A name of exactly 260 characters passes; 261 fails.
    if (std::wcslen(name) > kMaxObjectName) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    // The returned shared_ptr keeps the object alive until a handle refers to it; the table's own
    // reference is weak.
    auto [object, made] = NamedObjects().FindOrAdd(name, make);
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertNew(typed, made ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
}

template <class T>
HANDLE OpenNamed(LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A name whose object has died gives null here, the same as a name never used.
    std::shared_ptr<WaitableObject> object = NamedObjects().Find(name);
    if (!object) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return CurrentProcess().Insert(typed);
}

BOOL SetEventState(HANDLE handle, bool signalled) {
    std::shared_ptr<EventObject> event = Lookup<EventObject>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    event->Set(signalled);
    // Only setting can make a waiter ready, so a reset does not notify the clock. The state is
    // changed first, so that waiters looking again see it.
    if (signalled) clock.Changed();
    return TRUE;
}

// Waits until one of the objects is signalled for the calling thread and
// takes the lowest such one.
DWORD WaitForAny(const std::vector<std::shared_ptr<WaitableObject>>& objects, DWORD milliseconds) {
    const DWORD self = GetCurrentThreadId();
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    // Only asks and takes nothing, so it can be run any number of times; the signal is taken once,
    // after Block returns.
    const std::function<bool()> ready = [&] {
        for (const auto& object : objects)
            if (object->IsSignalledFor(self)) return true;
        return false;
    };
    // Stays empty for INFINITE. With 0 milliseconds the deadline is the current time, which makes
    // the call a poll.
    std::optional<std::uint64_t> deadline;
    if (milliseconds != INFINITE)
        deadline = clock.NowTicks(lock) + milliseconds * kTicksPerMillisecond;
    if (!clock.Block(lock, ready, deadline)) return WAIT_TIMEOUT;
    // Just one object is acquired, and the others keep their signals. If index 0 is not signalled
    // and index 1 is an abandoned mutex, the result is 0x80 + 1 = 0x81, even when index 2 is
    // signalled too.
    for (DWORD i = 0; i < objects.size(); ++i) {
        if (!objects[i]->IsSignalledFor(self)) continue;
        bool abandoned = objects[i]->Acquire(self);
        return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    }
    return WAIT_FAILED;  // not reached: Block saw one signalled
}

bool MayEnter(const CRITICAL_SECTION* section, DWORD threadId) {
    return section->OwningThread == 0 || section->OwningThread == threadId;
}

// Expects that MayEnter was true under the same lock; otherwise it would overwrite another
// thread's ownership.
void Enter(LPCRITICAL_SECTION section, DWORD threadId) {
    if (section->OwningThread == threadId) {
        ++section->RecursionCount;
        return;
    }
    section->OwningThread = threadId;
    section->RecursionCount = 1;
}

}  // namespace

std::shared_ptr<WaitableObject> NamedObjectTable::Find(const std::wstring& name) const {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(name);
    // lock() either gives a reference that keeps the object alive for the caller or null if its
    // last owner has gone.
    return it == m_objects.end() ? nullptr : it->second.lock();
}

std::pair<std::shared_ptr<WaitableObject>, bool> NamedObjectTable::FindOrAdd(
    const std::wstring& name, const std::function<std::shared_ptr<WaitableObject>()>& make) {
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(name);
    if (it != m_objects.end()) {
        if (std::shared_ptr<WaitableObject> live = it->second.lock()) return {live, false};
    }
    // make runs with m_mutex held, which is what makes lookup and creation one step. It must not
    // call back into this table, as the mutex is not recursive.
    std::shared_ptr<WaitableObject> object = make();
    // Assignment, not emplace: an expired entry may still stand under this name, and emplace would
    // leave it there.
    m_objects[name] = object;
    return {object, true};
}

void NamedObjectTable::ResetForTesting() {
    std::lock_guard lock(m_mutex);
    // After this, creating a name again makes a second object, even while handles to the earlier
    // one are open.
    m_objects.clear();
}

NamedObjectTable& NamedObjects() {
    // Never destroyed: threads still ending after main returns may use it.
    static auto* table = new NamedObjectTable;
    return *table;
}

void AbandonMutexesOf(DWORD threadId) {
    auto [first, last] = Owners().equal_range(threadId);
    // Returning here makes a second call for the same thread harmless and avoids a needless
    // Changed.
    if (first == last) return;
    for (auto it = first; it != last; ++it)
        if (std::shared_ptr<MutexObject> mutex = it->second.lock()) mutex->Abandon();
    // Erased only after the loop, since removing entries inside it would invalidate the iterator
    // in use.
    Owners().erase(first, last);
    VirtualClock::Instance().Changed();
}

}  // namespace platform

using platform::VirtualClock;

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr) return;
    auto lock = VirtualClock::Instance().Lock();
    section->OwningThread = 0;
    section->RecursionCount = 0;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr) return;
    const DWORD self = GetCurrentThreadId();
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    // A free section (the usual case) is entered without a wait.
    if (!platform::MayEnter(section, self)) {
        // Captures the pointer and thread id by value, and reads the section's fields anew at each
        // check.
        const std::function<bool()> ready = [section, self] { return platform::MayEnter(section, self); };
        clock.Block(lock, ready, std::nullopt);
    }
    // Serves both paths: a first entry sets the owner, and a nested one by the same thread raises
    // the count.
    platform::Enter(section, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr) return FALSE;
    const DWORD self = GetCurrentThreadId();
    auto lock = VirtualClock::Instance().Lock();
    // Fails at once when another thread is inside, and sets no last error.
    if (!platform::MayEnter(section, self)) return FALSE;
    platform::Enter(section, self);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr) return;
    const DWORD self = GetCurrentThreadId();
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    if (section->OwningThread != self || section->RecursionCount <= 0) return;
    // Only the outermost leave frees the section, so only that one notifies the clock.
    if (--section->RecursionCount == 0) {
        section->OwningThread = 0;
        clock.Changed();
    }
}

// The struct owns no resources, so deleting puts it in the same state as InitializeCriticalSection
// does.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section == nullptr) return;
    auto lock = VirtualClock::Instance().Lock();
    section->OwningThread = 0;
    section->RecursionCount = 0;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    return platform::CreateNamed<platform::EventObject>(name, [&]() -> std::shared_ptr<platform::WaitableObject> {
        return std::make_shared<platform::EventObject>(manualReset != FALSE, initialState != FALSE);
    });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    return platform::OpenNamed<platform::EventObject>(name);
}

BOOL SetEvent(HANDLE event) { return platform::SetEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return platform::SetEventState(event, false); }

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    return platform::CreateNamed<platform::MutexObject>(name, [&]() -> std::shared_ptr<platform::WaitableObject> {
        auto mutex = std::make_shared<platform::MutexObject>();
        // Runs only when a new object is made, so opening an existing mutex through CreateMutexW
        // never gives ownership. For a named mutex this happens before the table's lock is
        // released, so no other thread can find it by name still unowned.
        if (initialOwner) {
            const DWORD self = GetCurrentThreadId();
            VirtualClock& clock = VirtualClock::Instance();
            auto lock = clock.Lock();
            // Owning is like a wait that succeeded at once.
            clock.Participate(lock);
            mutex->Acquire(self);
        }
        return mutex;
    });
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    return platform::OpenNamed<platform::MutexObject>(name);
}

BOOL ReleaseMutex(HANDLE handle) {
    std::shared_ptr<platform::MutexObject> mutex = platform::Lookup<platform::MutexObject>(handle);
    if (!mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    if (!mutex->Release(GetCurrentThreadId())) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    // Called after an inner release as well; the mutex then still has its owner, and other
    // threads' checks keep them waiting.
    clock.Changed();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    // Accepts 1 to 64 handles; 65 fails.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (handles == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    // Holding shared references keeps the objects alive during the wait, even if another thread
    // closes the handles.
    std::vector<std::shared_ptr<platform::WaitableObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = platform::Lookup<platform::WaitableObject>(handles[i]);
        // One bad handle fails the whole call before any waiting, so nothing has been acquired.
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    return platform::WaitForAny(objects, milliseconds);
}
