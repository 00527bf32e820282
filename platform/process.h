// Kernel objects, handles and the simulated process that owns them.
//
// Every handle the program holds (files, events, threads, devices, services,
// registry keys) names a KernelObject in the handle table of the current
// process. Handle values are never reused within a process, so a second
// CloseHandle on the same value fails with ERROR_INVALID_HANDLE instead of
// silently closing somebody else's object.
//
// A process is a handle table plus the per-process facts the program asks
// about (its token's elevation, its image path). Each thread runs in one
// process: the one it was created in, or the default process. A process that
// ends closes the handles still open in it, as Windows does, so a device or
// a service handle left open by a simulated process is let go when it ends.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "platform/win_types.h"

namespace platform {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // Called when the last handle to the object in a process is closed.
    virtual void OnHandleClosed() {}
    // False for handles that only their own call closes (a service
    // manager's handles): CloseHandle refuses them as an unknown handle.
    virtual bool ClosesWithCloseHandle() const { return true; }
};

class Process {
public:
    Process();
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Puts the object into the handle table and returns its new handle.
    HANDLE Insert(std::shared_ptr<KernelObject> object);
    // The object a handle names, or null for an unknown or closed handle.
    std::shared_ptr<KernelObject> Lookup(HANDLE handle) const;
    template <class T>
    std::shared_ptr<T> LookupAs(HANDLE handle) const {
        return std::dynamic_pointer_cast<T>(Lookup(handle));
    }
    // Removes the handle; false when it was unknown.
    bool Close(HANDLE handle);
    std::size_t OpenHandleCount() const;

    bool Elevated() const { return m_elevated; }
    void SetElevated(bool elevated) { m_elevated = elevated; }

    // The program file's full path; the running executable unless set.
    std::wstring ImagePath() const;
    void SetImagePath(std::wstring path);

    // Per-process state of a platform service that is not a handle (the
    // token's privileges, the loaded modules), made on first use and kept
    // for the process's lifetime. T guards its own members.
    template <class T>
    T& State() {
        std::lock_guard lock(m_mutex);
        auto& slot = m_states[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    mutable std::mutex m_mutex;
    std::map<DWORD, std::shared_ptr<KernelObject>> m_handles;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
    DWORD m_nextHandle = 0x100;
    bool m_elevated = true;
    std::wstring m_imagePath;
};

// The process the calling thread runs in.
Process& CurrentProcess();
// The process threads run in when nothing else was chosen.
Process& DefaultProcess();

// Runs the calling thread in another process for the scope's lifetime.
class ScopedProcess {
public:
    explicit ScopedProcess(Process& process);
    ~ScopedProcess();
    ScopedProcess(const ScopedProcess&) = delete;
    ScopedProcess& operator=(const ScopedProcess&) = delete;

private:
    Process* m_previous;
};

// Binds the calling thread to a process (used by thread creation).
void BindThreadToProcess(Process* process);

// The status a Linux process exits with for a 32-bit exit code: its low
// 8 bits, except that a non-zero code whose low byte is 0 exits with 1, so
// that no failure can read as success.
int ExitStatusFromCode(DWORD code);

}  // namespace platform

// Closes a handle of the current process; fails with ERROR_INVALID_HANDLE on
// an unknown or already-closed handle.
BOOL CloseHandle(HANDLE handle);

// The pseudo handle (-1) that stands for the current process in the calls
// that take a process handle. It is never in the handle table.
HANDLE GetCurrentProcess();
