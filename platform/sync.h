// Critical sections, events, mutexes and the waits on them.
//
// Every object's state is guarded by the clock's kernel lock (clock.h), so a
// wait and a time step never race: a thread blocked in a wait counts as
// blocked for virtual time, and a timed wait expires only when time reaches
// its deadline.
//
// Named events and mutexes live in one machine-wide table shared by every
// simulated process. A name is taken by one object at a time; the object
// lives while any handle, in any process, refers to it, and the name goes
// with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "platform/win_types.h"

constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD EVENT_MODIFY_STATE = 0x00000002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// Recursive per owning thread. Waiting to enter counts as blocked for the
// clock. Leaving a section the caller does not own changes nothing.
struct CRITICAL_SECTION {
    DWORD OwningThread;   // 0 when free
    LONG RecursionCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Create* of a name that exists returns a handle to the existing object with
// last error ERROR_ALREADY_EXISTS (the other arguments are then ignored), and
// fails with ERROR_INVALID_HANDLE when an object of the other type has it.
// They return null on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
// Fails with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Only waitAll FALSE is supported: it returns WAIT_OBJECT_0 + i (or
// WAIT_ABANDONED_0 + i) for the lowest index i that is signalled.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds);

namespace platform {

// An object a thread can wait on. Both calls are made with the kernel lock
// held.
class WaitableObject : public KernelObject {
public:
    virtual bool IsSignalledFor(DWORD threadId) const = 0;
    // Takes the signal for the thread (an auto-reset event resets, a mutex
    // becomes owned). True when the thread receives an abandoned mutex.
    virtual bool Acquire(DWORD threadId) { return false; }
};

// The machine-wide table of named events and mutexes.
class NamedObjectTable {
public:
    // The live object with that name, or null.
    std::shared_ptr<WaitableObject> Find(const std::wstring& name) const;
    // The live object with that name, else the one make() returns, now
    // under that name; the flag tells whether it is the new one. One step,
    // so two creators of one name never both make an object.
    std::pair<std::shared_ptr<WaitableObject>, bool> FindOrAdd(
        const std::wstring& name, const std::function<std::shared_ptr<WaitableObject>()>& make);
    // Forgets every name (the objects stay alive for their handles).
    void ResetForTesting();

private:
    mutable std::mutex m_mutex;
    std::map<std::wstring, std::weak_ptr<WaitableObject>> m_objects;
};

NamedObjectTable& NamedObjects();

// Hands every mutex the thread owns to its next waiter as abandoned. Called
// with the kernel lock held when a thread ends.
void AbandonMutexesOf(DWORD threadId);

}  // namespace platform
