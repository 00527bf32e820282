// The message loop of a thread of the framework: timers, the active window
// and the step that reads and dispatches one message. Dialogs, UI threads
// and modal waits run their loops with it.
#pragma once

#include <functional>

#include "platform/ui/defs.h"

namespace ui {

// Window timers run on the virtual clock: a timer's WM_TIMER is made when
// it is due and its thread's queue is otherwise empty, so at most one is
// ever pending; the next is due one period after it was made. Setting a
// timer again restarts it with the new period.
void SetWindowTimer(HWND hwnd, UINT_PTR id, UINT milliseconds);
bool KillWindowTimer(HWND hwnd, UINT_PTR id);
void KillTimersOf(HWND hwnd);

// The top-level window the operator's keys go to on this thread (the
// innermost modal dialog), and its focused control.
HWND ActiveWindow();
HWND FocusOfActiveWindow();
void PushActiveWindow(HWND hwnd);
void PopActiveWindow(HWND hwnd);

// Reads the next message of the calling thread, making a due WM_TIMER when
// the queue is empty and waiting when there is nothing; false for WM_QUIT
// (its exit code in msg->wParam).
bool GetNextMessage(MSG* msg);
// Runs a message read by GetNextMessage: its pre-translation, the dialog
// keys, then its window's or its thread's handler.
void DispatchNextMessage(const MSG& msg);

// Handles messages posted to the thread itself (not to a window): the
// framework's own calls first, then this handler (a UI thread's map).
using ThreadMessageHandler = std::function<void(const MSG&)>;
void SetThreadMessageHandler(ThreadMessageHandler handler);

}  // namespace ui
