#include "platform/window_messages.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

// (HWND)-1 as a GetMessageW/PeekMessageW filter: messages posted to the thread.
const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

struct ThreadQueue {
    std::deque<MSG> messages;
    bool quitPosted = false;
    int quitCode = 0;
    std::condition_variable arrived;
};

// One lock guards the window table and every queue, so a post can never land
// in the queue of a window that is being destroyed.
std::mutex g_lock;
std::map<DWORD, std::shared_ptr<ThreadQueue>> g_windows;
// Window handle values are even and never reused.
DWORD g_nextWindow = 0x00010010;

void DiscardMessagesOf(ThreadQueue& queue, HWND hwnd) {
    std::erase_if(queue.messages, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
}

// The calling thread's queue; made on first use, and when the thread ends
// its windows go with it, as on Windows.
class QueueOfThisThread {
public:
    ~QueueOfThisThread() {
        if (!m_queue) return;
        std::lock_guard lock(g_lock);
        std::erase_if(g_windows, [this](const auto& entry) { return entry.second == m_queue; });
        m_queue->messages.clear();
    }

    // Call with g_lock held.
    const std::shared_ptr<ThreadQueue>& Get() {
        if (!m_queue) m_queue = std::make_shared<ThreadQueue>();
        return m_queue;
    }

private:
    std::shared_ptr<ThreadQueue> m_queue;
};

thread_local QueueOfThisThread t_queue;

std::shared_ptr<ThreadQueue> FindWindowQueue(HWND hwnd) {
    if (reinterpret_cast<ULONG_PTR>(hwnd) > 0xFFFFFFFFu) return nullptr;
    auto it = g_windows.find(HandleToULong(hwnd));
    if (it == g_windows.end()) return nullptr;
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
// only once nothing else is waiting. Call with g_lock held.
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
    std::lock_guard lock(g_lock);
    DWORD value = g_nextWindow;
    g_nextWindow += 2;
    g_windows.emplace(value, t_queue.Get());
    return ULongToHandle(value);
}

}  // namespace platform

BOOL DestroyWindow(HWND hwnd) {
    std::lock_guard lock(g_lock);
    auto queue = FindWindowQueue(hwnd);
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (queue != t_queue.Get()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    g_windows.erase(HandleToULong(hwnd));
    DiscardMessagesOf(*queue, hwnd);
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    std::lock_guard lock(g_lock);
    return FindWindowQueue(hwnd) ? TRUE : FALSE;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(g_lock);
    std::shared_ptr<ThreadQueue> queue = hwnd ? FindWindowQueue(hwnd) : t_queue.Get();
    if (!queue) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (queue->messages.size() >= MESSAGE_QUEUE_LIMIT) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    queue->messages.push_back(MSG{hwnd, msg, wParam, lParam, 0, {0, 0}});
    queue->arrived.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    std::lock_guard lock(g_lock);
    auto& queue = t_queue.Get();
    queue->quitPosted = true;
    queue->quitCode = exitCode;
    queue->arrived.notify_all();
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
    std::unique_lock lock(g_lock);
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
    while (!TakeMessage(*queue, msg, hwnd, filterMin, filterMax, true)) queue->arrived.wait(lock);
    return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
    std::lock_guard lock(g_lock);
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
