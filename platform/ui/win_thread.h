// UI threads: a thread with its own message queue and a map of thread
// messages, started by AfxBeginThread. Its loop runs InitInstance, then
// dispatches what is posted to it in order until WM_QUIT, then
// ExitInstance.
//
// A top-level modal run (the main window) returns only when every UI
// thread started during it has ended: one still running is sent WM_QUIT
// behind what is already queued for it and waited for, so nothing the
// window owns is freed under it.
#pragma once

#include "platform/ui/wnd.h"

class CWinThread : public CCmdTarget {
public:
    CWinThread();
    ~CWinThread() override;

    virtual BOOL InitInstance() { return TRUE; }
    // The thread's exit code.
    virtual int ExitInstance() { return 0; }
    // The loop; returns ExitInstance's code.
    virtual int Run();

    BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // The thread handle, valid while the thread object lives; the
    // framework keeps its own handle for its waits.
    HANDLE m_hThread = nullptr;
    DWORD m_nThreadID = 0;
    // Deleted by the framework when its thread ends.
    BOOL m_bAutoDelete = TRUE;

    // Starts the thread; false when it could not be started.
    BOOL CreateThread();

    static const ui::MessageMap* GetThisMessageMap();
    const ui::MessageMap* GetMessageMap() const override;

private:
    static DWORD Main(LPVOID self);
};

// Makes a T and starts its thread; null when it could not start.
template <class T>
T* AfxBeginThread() {
    T* thread = new T;
    if (!thread->CreateThread()) {
        delete thread;
        return nullptr;
    }
    return thread;
}

namespace ui {

// The threads started while the calling thread runs a top-level modal
// dialog, from the outermost one's start to its end.
class TopLevelRun {
public:
    TopLevelRun();
    ~TopLevelRun();
    TopLevelRun(const TopLevelRun&) = delete;
    TopLevelRun& operator=(const TopLevelRun&) = delete;

private:
    bool m_outermost;
};

// Waits for the thread to end, or to be idle (waiting for its next message
// with an empty queue), serving meanwhile only the modal calls (message
// boxes, file dialogs, prompts) that thread asks of the calling one, so a
// window that closes while its worker shows a box cannot deadlock. True
// when that happened, false when the thread is unknown to the framework.
bool WaitForThreadEnd(DWORD threadId);
bool WaitForThreadIdle(DWORD threadId);

// The thread that shows the windows: the first thread to run a top-level
// modal dialog, while it runs it; 0 when none does (the command line).
DWORD UiThread();

}  // namespace ui
