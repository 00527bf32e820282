#include "platform/window_messages.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <cwctype>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/last_error.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

namespace {

// (HWND)-1 as a GetMessageW/PeekMessageW filter: messages posted to the thread.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

struct ThreadQueue {
    std::deque<MSG> messages;
    bool quitPosted = false;
    int quitCode = 0;
    // The owner is waiting for its next message (GetMessageW or
    // MsgWaitForMultipleObjects).
    bool ownerWaiting = false;
};

// The clock's kernel lock guards the window table and every queue: a post
// can never land in the queue of a window that is being destroyed, and a
// thread waiting in GetMessageW counts as blocked for virtual time, woken by
// a post like any other wait.
std::unique_lock<std::mutex> KernelLock() { return platform::VirtualClock::Instance().Lock(); }

struct Tables {
    std::map<DWORD, std::shared_ptr<ThreadQueue>> windows;
    // The threads that have a queue, by thread id.
    std::map<DWORD, std::shared_ptr<ThreadQueue>> threads;
    // Window handle values are even and never reused.
    DWORD nextWindow = 0x00010010;
    std::map<UINT, platform::QueuedMessageDisposer> disposers;
};

// Never destroyed: threads still ending after main returns take their
// windows down here.
Tables& QueueTables() {
    static Tables* tables = new Tables;
    return *tables;
}

// A discarded message, with what frees what it carries.
struct Discarded {
    platform::QueuedMessageDisposer dispose;
    WPARAM wParam;
    LPARAM lParam;
};

// Takes the messages that match out of the queue and returns those that
// have a disposer. Call with the kernel lock held, and hand the result to
// Dispose once it is released.
template <class Match>
std::vector<Discarded> Discard(ThreadQueue& queue, Match match) {
    std::vector<Discarded> discarded;
    const auto& disposers = QueueTables().disposers;
    std::erase_if(queue.messages, [&](const MSG& m) {
        if (!match(m)) return false;
        auto it = disposers.find(m.message);
        if (it != disposers.end()) discarded.push_back({it->second, m.wParam, m.lParam});
        return true;
    });
    return discarded;
}

void Dispose(const std::vector<Discarded>& discarded) {
    for (const Discarded& d : discarded) d.dispose(d.wParam, d.lParam);
}

// The calling thread's queue; made on first use, and when the thread ends
// its windows go with it, as on Windows.
class QueueOfThisThread {
public:
    ~QueueOfThisThread() { End(); }

    // A thread waiting for this one to go idle sees it gone.
    void End() {
        if (!m_queue) return;
        std::vector<Discarded> discarded;
        {
            auto lock = KernelLock();
            std::erase_if(QueueTables().windows, [this](const auto& entry) { return entry.second == m_queue; });
            QueueTables().threads.erase(m_threadId);
            discarded = Discard(*m_queue, [](const MSG&) { return true; });
            m_queue.reset();
            platform::VirtualClock::Instance().Changed();
        }
        Dispose(discarded);
    }

    // Call with the kernel lock held.
    const std::shared_ptr<ThreadQueue>& Get() {
        if (!m_queue) {
            m_queue = std::make_shared<ThreadQueue>();
            m_threadId = GetCurrentThreadId();
            QueueTables().threads[m_threadId] = m_queue;
        }
        return m_queue;
    }

private:
    std::shared_ptr<ThreadQueue> m_queue;
    DWORD m_threadId = 0;
};

thread_local QueueOfThisThread t_queue;

std::shared_ptr<ThreadQueue> FindWindowQueue(HWND hwnd) {
    if (reinterpret_cast<ULONG_PTR>(hwnd) > 0xFFFFFFFFu) return nullptr;
    auto it = QueueTables().windows.find(HandleToULong(hwnd));
    if (it == QueueTables().windows.end()) return nullptr;
    return it->second;
}

bool InRange(UINT message, UINT filterMin, UINT filterMax) {
    if (filterMin == 0 && filterMax == 0) return true;
    return message >= filterMin && message <= filterMax;
}

bool Passes(const MSG& m, HWND hwnd, UINT filterMin, UINT filterMax) {
    if (m.message == WM_QUIT) return true;
    if (hwnd == kThreadMessagesOnly) {
        if (m.hwnd != nullptr) return false;
    } else if (hwnd != nullptr && m.hwnd != hwnd) {
        return false;
    }
    return InRange(m.message, filterMin, filterMax);
}

// A filter window must be one of the calling thread's.
bool FilterIsUsable(HWND hwnd, const std::shared_ptr<ThreadQueue>& own) {
    if (hwnd == nullptr || hwnd == kThreadMessagesOnly) return true;
    return FindWindowQueue(hwnd) == own;
}

// Takes (or copies) the first message that passes; the quit request counts
// only once nothing else is waiting. Call with the kernel lock held.
bool TakeMessage(ThreadQueue& queue, MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove) {
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (!Passes(*it, hwnd, filterMin, filterMax)) continue;
        *msg = *it;
        if (remove) queue.messages.erase(it);
        return true;
    }
    if (!queue.quitPosted) return false;
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, 0, {0, 0}};
    if (remove) queue.quitPosted = false;
    return true;
}

}  // namespace

namespace platform {

HWND CreateMessageWindow() {
    auto lock = KernelLock();
    DWORD value = QueueTables().nextWindow;
    QueueTables().nextWindow += 2;
    QueueTables().windows.emplace(value, t_queue.Get());
    return ULongToHandle(value);
}

void SetQueuedMessageDisposer(UINT message, QueuedMessageDisposer disposer) {
    auto lock = KernelLock();
    if (disposer)
        QueueTables().disposers[message] = disposer;
    else
        QueueTables().disposers.erase(message);
}

}  // namespace platform

namespace {

// Takes the window out of the table and its messages out of the queue.
// Call with the kernel lock held.
bool RemoveWindow(HWND hwnd, std::vector<Discarded>& discarded) {
    auto queue = FindWindowQueue(hwnd);
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    if (queue != t_queue.Get()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    QueueTables().windows.erase(HandleToULong(hwnd));
    discarded = Discard(*queue, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
    return true;
}

}  // namespace

BOOL DestroyWindow(HWND hwnd) {
    std::vector<Discarded> discarded;
    {
        auto lock = KernelLock();
        if (!RemoveWindow(hwnd, discarded)) return FALSE;
    }
    Dispose(discarded);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    auto lock = KernelLock();
    return FindWindowQueue(hwnd) ? TRUE : FALSE;
}

namespace {

// Call with the kernel lock held.
BOOL Enqueue(ThreadQueue& queue, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (queue.messages.size() >= MESSAGE_QUEUE_LIMIT) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    queue.messages.push_back(MSG{hwnd, msg, wParam, lParam, 0, {0, 0}});
    platform::VirtualClock::Instance().Changed();
    return TRUE;
}

}  // namespace

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto lock = KernelLock();
    std::shared_ptr<ThreadQueue> queue = hwnd ? FindWindowQueue(hwnd) : t_queue.Get();
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return Enqueue(*queue, hwnd, msg, wParam, lParam);
}

BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto lock = KernelLock();
    auto it = QueueTables().threads.find(threadId);
    if (it == QueueTables().threads.end()) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return Enqueue(*it->second, nullptr, msg, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
    auto lock = KernelLock();
    auto& queue = t_queue.Get();
    queue->quitPosted = true;
    queue->quitCode = exitCode;
    platform::VirtualClock::Instance().Changed();
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    platform::VirtualClock& clock = platform::VirtualClock::Instance();
    auto lock = clock.Lock();
    auto queue = t_queue.Get();
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!FilterIsUsable(hwnd, queue)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    // Only this thread can destroy the filter window, so it stays usable
    // while we wait.
    MSG found{};
    const std::function<bool()> arrived = [&] {
        return TakeMessage(*queue, &found, hwnd, filterMin, filterMax, false);
    };
    queue->ownerWaiting = true;
    clock.Changed();  // a thread waiting for this one to go idle looks again
    clock.Block(lock, arrived, std::nullopt);
    queue->ownerWaiting = false;
    TakeMessage(*queue, msg, hwnd, filterMin, filterMax, true);
    return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    auto lock = KernelLock();
    auto queue = t_queue.Get();
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!FilterIsUsable(hwnd, queue)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TakeMessage(*queue, msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD /*wakeMask*/) {
    if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && handles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<platform::WaitableObject>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto object = platform::CurrentProcess().LookupAs<platform::WaitableObject>(handles[i]);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::move(object));
    }
    const DWORD self = GetCurrentThreadId();
    platform::VirtualClock& clock = platform::VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    auto queue = t_queue.Get();
    const std::function<bool()> ready = [&] {
        for (const auto& object : objects)
            if (object->IsSignalledFor(self)) return true;
        return !queue->messages.empty() || queue->quitPosted;
    };
    std::optional<std::uint64_t> deadline;
    if (milliseconds != INFINITE)
        deadline = clock.NowTicks(lock) + static_cast<std::uint64_t>(milliseconds) * platform::kTicksPerMillisecond;
    queue->ownerWaiting = true;
    clock.Changed();  // a thread waiting for this one to go idle looks again
    bool woken = clock.Block(lock, ready, deadline);
    queue->ownerWaiting = false;
    if (!woken) return WAIT_TIMEOUT;
    for (DWORD i = 0; i < objects.size(); ++i) {
        if (!objects[i]->IsSignalledFor(self)) continue;
        bool abandoned = objects[i]->Acquire(self);
        return (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
    }
    return WAIT_OBJECT_0 + count;
}

namespace platform {

void EndThreadQueue() { t_queue.End(); }

DWORD WaitForThreadIdle(DWORD threadId, HANDLE event, DWORD milliseconds) {
    std::shared_ptr<WaitableObject> object;
    if (event) {
        object = CurrentProcess().LookupAs<WaitableObject>(event);
        if (!object) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const DWORD self = GetCurrentThreadId();
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Participate(lock);
    const std::function<bool()> idle = [&] {
        auto it = QueueTables().threads.find(threadId);
        if (it == QueueTables().threads.end()) return true;
        const ThreadQueue& other = *it->second;
        return other.ownerWaiting && other.messages.empty() && !other.quitPosted;
    };
    const std::function<bool()> ready = [&] { return idle() || (object && object->IsSignalledFor(self)); };
    std::optional<std::uint64_t> deadline;
    if (milliseconds != INFINITE)
        deadline = clock.NowTicks(lock) + static_cast<std::uint64_t>(milliseconds) * kTicksPerMillisecond;
    if (!clock.Block(lock, ready, deadline)) return WAIT_TIMEOUT;
    if (idle()) return WAIT_OBJECT_0;
    object->Acquire(self);
    return WAIT_OBJECT_0 + 1;
}

}  // namespace platform

UINT RegisterWindowMessageW(LPCWSTR name) {
    if (name == nullptr || *name == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring key(name);
    for (wchar_t& c : key) c = static_cast<wchar_t>(std::towupper(c));
    static std::mutex mutex;
    static auto* names = new std::map<std::wstring, UINT>;
    std::lock_guard guard(mutex);
    auto [it, added] = names->emplace(key, static_cast<UINT>(0xC000 + names->size()));
    return it->second;
}
