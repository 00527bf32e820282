/*
 * Runs a thread's message loop on state private to that thread: its timers, its stack of active
 * windows and its handler for thread messages. GetNextMessage takes posted messages first, then
 * makes a WM_TIMER for a due timer, and otherwise sleeps until one or the other can be had.
 * DispatchNextMessage routes the result to a window, to the focused control or to the thread
 * handler, then frees any payload. A timer fires only in the loop of the thread that set it.
 */
#include "platform/ui/timers.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/ui/presenter.h"
#include "platform/ui/window_state.h"

namespace ui {

namespace {

struct Timer {
    HWND hwnd;
    UINT_PTR id;
    ULONGLONG period;
    ULONGLONG due;
    std::uint64_t order;  // ties go in the order the timers were set
};

struct LoopState {
    std::vector<Timer> timers;
    std::uint64_t nextOrder = 0;
    std::vector<HWND> active;
    ThreadMessageHandler threadHandler;
};

thread_local LoopState t_loop;

// The pointer goes into the timer vector, so it is good only until a timer is added or removed.
Timer* EarliestTimer() {
    Timer* earliest = nullptr;
    for (Timer& t : t_loop.timers)
        if (!earliest || t.due < earliest->due || (t.due == earliest->due && t.order < earliest->order))
            earliest = &t;
    return earliest;
}

bool Drawing() {
    Presenter* p = CurrentPresenter();
    return p && p->DrawingThread() == GetCurrentThreadId();
}

}  // namespace

void SetWindowTimer(HWND hwnd, UINT_PTR id, UINT milliseconds) {
    ULONGLONG now = GetTickCount64();
    // Zero becomes 1 ms; with a period of 0 the timer would be due again at once, every time.
    ULONGLONG period = std::max<UINT>(milliseconds, 1);
    for (Timer& t : t_loop.timers) {
        if (t.hwnd == hwnd && t.id == id) {
            // A restarted timer keeps its order number, so it still wins ties against timers first
            // set after it.
            t.period = period;
            t.due = now + period;
            return;
        }
    }
    t_loop.timers.push_back({hwnd, id, period, now + period, t_loop.nextOrder++});
}

bool KillWindowTimer(HWND hwnd, UINT_PTR id) {
    return std::erase_if(t_loop.timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; }) > 0;
}

void KillTimersOf(HWND hwnd) {
    std::erase_if(t_loop.timers, [&](const Timer& t) { return t.hwnd == hwnd; });
}

HWND ActiveWindow() {
    // The innermost shown window that still exists.
    for (auto it = t_loop.active.rbegin(); it != t_loop.active.rend(); ++it)
        if (FindWindowState(*it)) return *it;
    return nullptr;
}

HWND FocusOfActiveWindow() {
    WindowState* s = FindWindowState(ActiveWindow());
    if (!s) return nullptr;
    // Keys go to the window itself when its focused control is gone or was never set.
    return FindWindowState(s->focus) ? s->focus : s->hwnd;
}

void PushActiveWindow(HWND hwnd) { t_loop.active.push_back(hwnd); }

void PopActiveWindow(HWND hwnd) {
    auto it = std::find(t_loop.active.rbegin(), t_loop.active.rend(), hwnd);
    // Removes the innermost entry for the window, wherever it stands. A reverse iterator's base is
    // one element further on, hence the step before converting.
    if (it != t_loop.active.rend()) t_loop.active.erase(std::next(it).base());
}

void SetThreadMessageHandler(ThreadMessageHandler handler) { t_loop.threadHandler = std::move(handler); }

bool GetNextMessage(MSG* msg) {
    for (;;) {
        bool drawing = Drawing();
        if (drawing) CurrentPresenter()->ProcessEvents();
        if (PeekMessageW(msg, nullptr, 0, 0, PM_REMOVE)) return msg->message != WM_QUIT;
        ULONGLONG now = GetTickCount64();
        DWORD wait = INFINITE;
        if (Timer* due = EarliestTimer()) {
            if (due->due <= now) {
                *msg = MSG{due->hwnd, WM_TIMER, due->id, 0, static_cast<DWORD>(now), {0, 0}};
                // Counted from now, not from the missed due time, so a late loop does not catch
                // up. With a period of 100 due at 1000 and read at 1250, one message is made and
                // the next is due at 1350.
                due->due = now + due->period;
                return true;
            }
            // Capped one below INFINITE, so a very distant timer is not taken for an endless wait.
            wait = static_cast<DWORD>(std::min<ULONGLONG>(due->due - now, INFINITE - 1));
        }
        if (drawing) wait = std::min(wait, CurrentPresenter()->LongestWait());
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT);
    }
}

namespace {

bool IsKey(UINT message) { return message == WM_KEYDOWN || message == WM_CHAR; }

void DispatchOne(const MSG& read);

}  // namespace

namespace {
void DispatchOne(const MSG& read) {
    // Work on a copy, because the target window may be filled in below and pre-translation gets a
    // writable message.
    MSG msg = read;
    if (!msg.hwnd) {
        if (msg.message == WM_UI_SERVICE_CALL) {
            ServeModalCall(msg.lParam);
            return;
        }
        if (IsKey(msg.message)) {
            // The operator's key goes to the focused control of the window
            // that is active when it is read.
            msg.hwnd = FocusOfActiveWindow();
            if (!msg.hwnd) return;
        } else {
            if (t_loop.threadHandler) t_loop.threadHandler(msg);
            return;
        }
    }
    WindowState* target = FindWindowState(msg.hwnd);
    if (!target) return;
    // Pre-translation from the window up to its top-level window; the
    // first that takes the message ends it.
    std::vector<HWND> chain;
    // Handles are collected rather than state pointers, since a handler called below may destroy
    // windows of the chain.
    for (WindowState* w = target; w; w = FindWindowState(w->parent)) chain.push_back(w->hwnd);
    for (HWND hwnd : chain) {
        CWnd* object = CWnd::FromHandle(hwnd);
        if (object && object->PreTranslateMessage(&msg)) return;
        // Pre-translation may have destroyed the target; there is then nothing left to deliver to.
        if (!FindWindowState(msg.hwnd)) return;
    }
    if (CWnd* object = CWnd::FromHandle(msg.hwnd)) object->WindowProc(msg.message, msg.wParam, msg.lParam);
}

}  // namespace

void DispatchNextMessage(const MSG& msg) {
    DispatchOne(msg);
    // Freed here, from the message as read, so each early return in DispatchOne is covered too.
    FreeOperatorPayload(msg);
}

}  // namespace ui
