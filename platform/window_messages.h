// Window handles and the message queues behind them.
//
// As on Windows, each thread that owns windows has one message queue: a
// message posted to a window lands in the queue of the thread that created
// it, in the order posted, from whichever thread posts it. The owner reads
// its queue with GetMessageW (waiting) or PeekMessageW (not waiting). A
// window that is destroyed, or whose thread has ended, is gone: posting to
// it fails with ERROR_INVALID_WINDOW_HANDLE, and whatever was still queued
// for it is discarded. A message that carries something its reader would
// free (a heap text) has a disposer registered for its number, which frees
// it when it is discarded unread.
//
// Only what the program uses is here: posted messages, no sent messages, no
// window procedures (the window framework dispatches what it reads).
#pragma once

#include "platform/win_types.h"

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
// The first message number a program may give its own meaning.
constexpr UINT WM_USER = 0x0400;

// PeekMessageW: leave the message in the queue, or take it out.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// A queue holds at most this many messages, as on Windows; a post to a full
// queue fails with ERROR_NOT_ENOUGH_QUOTA.
constexpr DWORD MESSAGE_QUEUE_LIMIT = 10000;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;       // null for a message posted to the thread
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

namespace platform {

// Makes a window owned by the calling thread; messages posted to it are read
// by that thread. The window lives until DestroyWindow or until the thread
// ends.
HWND CreateMessageWindow();

// Frees what a message carries when no one will read it.
using QueuedMessageDisposer = void (*)(WPARAM wParam, LPARAM lParam);

// From now on, each message of this number that a queue discards unread (its
// window destroyed, its thread ended with it still queued) is handed to the
// disposer, once, on the thread that destroyed the window or that ended, and
// outside the queues' lock, so the disposer may post. A message that was
// read (taken out by GetMessageW or PeekMessageW with PM_REMOVE) is the
// reader's. One disposer per number: a later call replaces it, a null one
// removes it.
void SetQueuedMessageDisposer(UINT message, QueuedMessageDisposer disposer);

}  // namespace platform

// Destroys a window of the calling thread and discards its queued messages,
// handing those that have a disposer to it.
// Fails with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist and
// with ERROR_ACCESS_DENIED for another thread's window.
BOOL DestroyWindow(HWND hwnd);

BOOL IsWindow(HWND hwnd);

// Queues a message for the window's thread and returns at once. A null
// window posts to the calling thread itself (a message with a null hwnd).
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Queues a message for the thread itself (a null hwnd). Fails with
// ERROR_INVALID_THREAD_ID when the thread does not exist or has no queue yet:
// a thread gets its queue when it first uses any of these calls.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);

// Asks the calling thread's message loop to end: once no other message is
// waiting, GetMessageW reads WM_QUIT with the exit code as wParam.
void PostQuitMessage(int exitCode);

// Takes the first message of the calling thread's queue that passes the
// filters, waiting until one arrives. The wait counts as blocked for virtual
// time, as any other wait does; a thread that posts to a waiting thread must
// take part in virtual time (a platform thread) for the same reason. hwnd null: any message of the thread;
// a window: only that window's; (HWND)-1: only messages posted to the thread.
// filterMin and filterMax both 0: any number, else that range. WM_QUIT passes
// every filter. Returns 0 for WM_QUIT, 1 for any other message, and -1 (with
// the last error) for a null msg or a window that is not the calling
// thread's, which could never be read here.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);

// As GetMessageW without waiting: TRUE and the message when one passes the
// filters (taken out with PM_REMOVE), else FALSE.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);

// Waits until one of the objects is signalled (WAIT_OBJECT_0 + i, the lowest
// such i, taken as WaitForMultipleObjects takes it) or a message is in the
// calling thread's queue (WAIT_OBJECT_0 + count), or the time runs out
// (WAIT_TIMEOUT). A message that was already waiting counts, so a loop that
// reads its queue empty first never misses one. count may be 0; waitAll
// TRUE is refused with ERROR_NOT_SUPPORTED and an unknown handle with
// ERROR_INVALID_HANDLE (WAIT_FAILED). The wake mask is taken as "any
// message".
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);
constexpr DWORD QS_ALLINPUT = 0x04FF;

// The same number, from 0xC000 up, for the same name in every call (letter
// case ignored); 0 with ERROR_INVALID_PARAMETER for a null or empty name.
UINT RegisterWindowMessageW(LPCWSTR name);

namespace platform {

// Waits until the thread is idle (waiting for its next message with nothing
// in its queue) or has no queue any more: WAIT_OBJECT_0; or until the event
// (may be null) is signalled, taken as a wait takes it: WAIT_OBJECT_0 + 1;
// else WAIT_TIMEOUT. WAIT_FAILED with ERROR_INVALID_HANDLE for an unknown
// event.
DWORD WaitForThreadIdle(DWORD threadId, HANDLE event, DWORD milliseconds);

// Ends the calling thread's message queue, as its end does: its windows go
// and its unread messages are freed. A thread made by CreateThread does this
// before its handle is signalled, so no one waits on the queue of a thread
// that is gone.
void EndThreadQueue();

}  // namespace platform
