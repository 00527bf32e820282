// Threads. A thread made by CreateThread runs in its creator's simulated
// process and takes part in virtual time (clock.h) from before it starts
// until it ends; its handle is signalled when it ends.
//
// The thread runs detached: the thread object it shares with its handles
// lives until both the thread and the last handle are gone, so closing the
// handle early is safe. What the routine itself uses (its parameter, the
// process it runs in) must outlive it: wait for the thread first.
#pragma once

#include "platform/win_types.h"

constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// The stack size is left to the host. Returns null on failure: a null
// routine or flags other than STACK_SIZE_PARAM_IS_A_RESERVATION are refused
// with ERROR_INVALID_PARAMETER (there is no ResumeThread, so no thread can
// start suspended).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                    LPTHREAD_START_ROUTINE startAddress, LPVOID parameter, DWORD creationFlags,
                    LPDWORD threadId);

// Unique among the threads of the host process, never 0.
DWORD GetCurrentThreadId();

// STILL_ACTIVE while the thread runs, then the routine's return value.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
