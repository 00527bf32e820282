/*
 * Gives each simulated process a locked table from handle values to shared kernel objects, and
 * picks the process a thread acts for. A thread-local pointer selects it, with a default process
 * as the fallback, and CloseHandle works on whichever one is current. Objects are told of a closed
 * handle only after they have left the table and its lock is released.
 */
#include "platform/process.h"

#include <unistd.h>

#include <vector>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace platform {

namespace {
thread_local Process* t_process = nullptr;

std::wstring RunningExecutablePath() {
    std::vector<char> buf(4096);
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return L"";
    return Utf8ToWide(std::string(buf.data(), static_cast<std::size_t>(n)));
}
}  // namespace

Process::Process() = default;

Process::~Process() {
    std::map<DWORD, std::shared_ptr<KernelObject>> handles;
    {
        std::lock_guard lock(m_mutex);
        // Emptying the table first lets OnHandleClosed run without the lock; a callback that came
        // back to this table would otherwise deadlock.
        handles.swap(m_handles);
    }
    for (auto& [value, object] : handles) object->OnHandleClosed();
}

HANDLE Process::Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(m_mutex);
    DWORD value = m_nextHandle;
    // Values advance by 4 and a closed one is not put back for reuse.
    m_nextHandle += 4;
    m_handles.emplace(value, std::move(object));
    return ULongToHandle(value);
}

std::shared_ptr<KernelObject> Process::Lookup(HANDLE handle) const {
    std::lock_guard lock(m_mutex);
    auto it = m_handles.find(HandleToULong(handle));
    if (it == m_handles.end()) return nullptr;
    return it->second;
}

bool Process::Close(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_handles.find(HandleToULong(handle));
        if (it == m_handles.end()) return false;
        // Moved out before the erase, so the object outlives its entry and is not destroyed under
        // the lock.
        object = std::move(it->second);
        m_handles.erase(it);
    }
    // Outside the table lock: closing may wake waiters or stop a device.
    object->OnHandleClosed();
    return true;
}

std::size_t Process::OpenHandleCount() const {
    std::lock_guard lock(m_mutex);
    return m_handles.size();
}

std::wstring Process::ImagePath() const {
    std::lock_guard lock(m_mutex);
    // A path that was set wins; until then the host executable's own path is reported.
    if (!m_imagePath.empty()) return m_imagePath;
    return RunningExecutablePath();
}

void Process::SetImagePath(std::wstring path) {
    std::lock_guard lock(m_mutex);
    m_imagePath = std::move(path);
}

Process& DefaultProcess() {
    // Never destroyed: its handles may name objects of machine-wide stores
    // that are gone by the time static destructors run.
    static Process* process = new Process;
    return *process;
}

Process& CurrentProcess() { return t_process ? *t_process : DefaultProcess(); }

// The pointer is not owned, so the process must outlive the binding; null returns the thread to
// the default process.
void BindThreadToProcess(Process* process) { t_process = process; }

// Saves the earlier binding, so nested scopes unwind correctly when destroyed in reverse order on
// the same thread.
ScopedProcess::ScopedProcess(Process& process) : m_previous(t_process) { t_process = &process; }
ScopedProcess::~ScopedProcess() { t_process = m_previous; }

int ExitStatusFromCode(DWORD code) {
    if (code == 0) return 0;
    // Keeps the low byte, but never lets a nonzero code look like success: 259 gives 3, while 256
    // has a low byte of 0 and gives 1.
    int low = static_cast<int>(code & 0xFF);
    return low == 0 ? 1 : low;
}

}  // namespace platform

HANDLE GetCurrentProcess() { return INVALID_HANDLE_VALUE; }

BOOL CloseHandle(HANDLE handle) {
    // The pseudo handles and null are never in the table.
    platform::Process& process = platform::CurrentProcess();
    auto object = handle == nullptr || handle == INVALID_HANDLE_VALUE ? nullptr : process.Lookup(handle);
    // Close can still fail after a successful look-up if another thread closed the handle in
    // between.
    if (!object || !object->ClosesWithCloseHandle() || !process.Close(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
