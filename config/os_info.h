// What the program learns about the operating system at start-up: two system
// modules, five functions that not every version of Windows has, the
// version and whether the program runs under WOW64. Nothing reads it yet; the
// engine makes the record at start-up, has ProbeOsInfo fill it, and frees the
// modules and the record at exit.
#pragma once

#include "platform/modules.h"
#include "platform/win_types.h"

struct OsInfo {
    HMODULE hKernel32 = nullptr;
    HMODULE hWtsapi32 = nullptr;
    // From Kernel32, each null when missing.
    FARPROC pfnWow64DisableWow64FsRedirection = nullptr;
    FARPROC pfnWow64RevertWow64FsRedirection = nullptr;
    FARPROC pfnIsWow64Process = nullptr;
    FARPROC pfnWTSGetActiveConsoleSessionId = nullptr;
    // From Wtsapi32, null when missing.
    FARPROC pfnWTSQueryUserToken = nullptr;
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    // 1 when the process is a 32-bit process on 64-bit Windows.
    BOOL bWow64 = 0;
};

// The process-wide record; null outside the engine's start and exit.
extern OsInfo* g_pOsInfo;

// Fills g_pOsInfo (which must have been made with all fields empty; nothing
// happens while it is null). When the version cannot be read, the version
// and the WOW64 flag stay 0.
void ProbeOsInfo();
