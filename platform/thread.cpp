#include "platform/thread.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/win_errors.h"
#include "platform/window_messages.h"

namespace platform {

namespace {

std::atomic<DWORD> g_nextThreadId{4};
thread_local DWORD t_threadId = 0;

DWORD NewThreadId() { return g_nextThreadId.fetch_add(4); }

// Shared by the running thread and the handles to it; its state is guarded
// by the kernel lock.
class ThreadObject : public WaitableObject {
public:
    bool IsSignalledFor(DWORD) const override { return m_ended; }
    DWORD ExitCode() const { return m_ended ? m_exitCode : STILL_ACTIVE; }
    void Finish(DWORD exitCode) {
        m_exitCode = exitCode;
        m_ended = true;
    }

private:
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
};

void RunThread(std::shared_ptr<ThreadObject> thread, LPTHREAD_START_ROUTINE start, LPVOID parameter,
               Process* process, DWORD id) {
    t_threadId = id;
    BindThreadToProcess(process);
    VirtualClock& clock = VirtualClock::Instance();
    clock.AdoptNewThread();
    DWORD exitCode = start(parameter);
    // The queue goes with the thread while it still takes part in the
    // clock: a thread waiting for it to go idle then sees it gone, rather
    // than an ended thread's queue that never goes idle.
    EndThreadQueue();
    // One step: no time passes between the end of the thread, the
    // abandoning of its mutexes and the signal on its handle.
    auto lock = clock.Lock();
    AbandonMutexesOf(id);
    thread->Finish(exitCode);
    clock.Leave(lock);
}

}  // namespace

}  // namespace platform

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (startAddress == nullptr || (creationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    platform::VirtualClock& clock = platform::VirtualClock::Instance();
    {
        // The creator takes part too, so the new thread's time cannot run
        // ahead while the creator is still busy.
        auto lock = clock.Lock();
        clock.Participate(lock);
        clock.AddNewThread(lock);
    }
    const DWORD id = platform::NewThreadId();
    auto thread = std::make_shared<platform::ThreadObject>();
    platform::Process& process = platform::CurrentProcess();
    try {
        std::thread(platform::RunThread, thread, startAddress, parameter, &process, id).detach();
    } catch (const std::system_error&) {
        auto lock = clock.Lock();
        clock.UndoNewThread(lock);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    return process.Insert(thread);
}

DWORD GetCurrentThreadId() {
    if (platform::t_threadId == 0) platform::t_threadId = platform::NewThreadId();
    return platform::t_threadId;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = platform::CurrentProcess().LookupAs<platform::ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    auto lock = platform::VirtualClock::Instance().Lock();
    *exitCode = thread->ExitCode();
    return TRUE;
}
