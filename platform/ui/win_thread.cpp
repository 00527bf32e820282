/*
 * Starts UI threads, keeps their handles in a table shared under a mutex, and ends them with the
 * top-level run they were started in. CreateThread returns once the new thread has a message
 * queue; that thread then goes through InitInstance, Run and ExitInstance. The outermost
 * TopLevelRun on a thread collects the ids started there, and its destructor asks those still
 * running to quit and waits. Waits serve the modal calls of the awaited thread, which could
 * otherwise block forever on the waiting one.
 */
#include "platform/ui/win_thread.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/ui/timers.h"

namespace ui {

namespace {

struct StartedThread {
    DWORD id;
    HANDLE handle;  // the framework's own
};

struct Threads {
    std::mutex mutex;
    std::map<DWORD, HANDLE> handles;  // every UI thread started, by id
    DWORD uiThread = 0;
};

Threads& AllThreads() {
    // Allocated once and never destroyed, so threads still running at process exit can use the
    // mutex.
    static auto* threads = new Threads;
    return *threads;
}

// The threads started during this thread's outermost top-level run.
thread_local std::vector<DWORD>* t_startedInRun = nullptr;
thread_local int t_runDepth = 0;

HANDLE HandleOf(DWORD threadId) {
    Threads& t = AllThreads();
    std::lock_guard lock(t.mutex);
    auto it = t.handles.find(threadId);
    return it == t.handles.end() ? nullptr : it->second;
}

void Forget(DWORD threadId) {
    HANDLE handle;
    {
        Threads& t = AllThreads();
        std::lock_guard lock(t.mutex);
        auto it = t.handles.find(threadId);
        if (it == t.handles.end()) return;
        handle = it->second;
        t.handles.erase(it);
    }
    // The entry is removed under the lock, so only one caller gets to close the handle.
    CloseHandle(handle);
}

}  // namespace

// Only the run that finds depth 0 does the bookkeeping. A dialog nested in it raises the depth to
// 2, and its end stops no threads.
TopLevelRun::TopLevelRun() : m_outermost(t_runDepth++ == 0) {
    if (!m_outermost) return;
    t_startedInRun = new std::vector<DWORD>;
    Threads& t = AllThreads();
    std::lock_guard lock(t.mutex);
    if (t.uiThread == 0) t.uiThread = GetCurrentThreadId();
}

TopLevelRun::~TopLevelRun() {
    --t_runDepth;
    if (!m_outermost) return;
    std::unique_ptr<std::vector<DWORD>> started(t_startedInRun);
    // Cleared before the waits: a thread started by a modal call served below would otherwise grow
    // the list being walked.
    t_startedInRun = nullptr;
    // Every UI thread started during the run ends before the run returns.
    for (DWORD id : *started) {
        // Skips a thread that was already waited for and forgotten.
        if (!HandleOf(id)) continue;
        // A zero timeout only tests whether the thread still runs.
        if (WaitForSingleObject(HandleOf(id), 0) == WAIT_TIMEOUT) PostThreadMessageW(id, WM_QUIT, 0, 0);
        WaitForThreadEnd(id);
    }
    Threads& t = AllThreads();
    std::lock_guard lock(t.mutex);
    if (t.uiThread == GetCurrentThreadId()) t.uiThread = 0;
}

bool WaitForThreadEnd(DWORD threadId) {
    HANDLE handle = HandleOf(threadId);
    if (!handle) return false;
    HANDLE waits[2] = {handle, ModalCallArrived()};
    for (;;) {
        ServeModalCallsOf(threadId);
        // When both are signalled the lower index wins, so the thread's end is noticed ahead of a
        // new call.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) break;
    }
    // Picks up a call that arrived after the last serving but before the end was seen.
    ServeModalCallsOf(threadId);
    // Closes the handle, so a second wait for this id returns false.
    Forget(threadId);
    return true;
}

bool WaitForThreadIdle(DWORD threadId) {
    if (!HandleOf(threadId)) return false;
    for (;;) {
        ServeModalCallsOf(threadId);
        // Any result but WAIT_OBJECT_0 goes round again to serve calls. The thread stays in the
        // table, as it has not ended.
        if (platform::WaitForThreadIdle(threadId, ModalCallArrived(), INFINITE) == WAIT_OBJECT_0) break;
    }
    return true;
}

DWORD UiThread() {
    Threads& t = AllThreads();
    std::lock_guard lock(t.mutex);
    return t.uiThread;
}

}  // namespace ui

CWinThread::CWinThread() = default;
CWinThread::~CWinThread() = default;

const ui::MessageMap* CWinThread::GetThisMessageMap() {
    static const ui::MessageMap map{&CCmdTarget::GetThisMessageMap, {}};
    return &map;
}

const ui::MessageMap* CWinThread::GetMessageMap() const { return GetThisMessageMap(); }

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return PostThreadMessageW(m_nThreadID, message, wParam, lParam);
}

namespace {

// Tells the starter that the new thread has its queue.
struct Start {
    CWinThread* thread;
    HANDLE ready;
};

}  // namespace

BOOL CWinThread::CreateThread() {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ready) return FALSE;
    // On the heap because the new thread reads and deletes it; only a failed start deletes it
    // here.
    Start* start = new Start{this, ready};
    DWORD id = 0;
    HANDLE handle = ::CreateThread(nullptr, 0, &CWinThread::Main, start, 0, &id);
    if (!handle) {
        delete start;
        CloseHandle(ready);
        return FALSE;
    }
    m_nThreadID = id;
    m_hThread = handle;
    {
        ui::Threads& t = ui::AllThreads();
        std::lock_guard lock(t.mutex);
        t.handles[id] = handle;
    }
    // Only threads started from a thread inside a top-level run are tied to that run's end.
    if (ui::t_startedInRun) ui::t_startedInRun->push_back(id);
    // Posts made right after the start must find the thread's queue.
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
    return TRUE;
}

DWORD CWinThread::Main(LPVOID parameter) {
    Start* start = static_cast<Start*>(parameter);
    CWinThread* self = start->thread;
    MSG none;
    PeekMessageW(&none, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    SetEvent(start->ready);
    delete start;
    int code;
    // When InitInstance returns FALSE the loop is skipped, but ExitInstance still supplies the
    // exit code.
    if (self->InitInstance()) code = self->Run();
    else code = self->ExitInstance();
    if (self->m_bAutoDelete) delete self;
    return static_cast<DWORD>(code);
}

int CWinThread::Run() {
    ui::SetThreadMessageHandler([this](const MSG& msg) {
        DispatchToMap(msg.message, msg.wParam, msg.lParam, nullptr);
    });
    MSG msg;
    while (ui::GetNextMessage(&msg)) ui::DispatchNextMessage(msg);
    // The handler captures this object, so it is removed as soon as the loop ends.
    ui::SetThreadMessageHandler(nullptr);
    return ExitInstance();
}
