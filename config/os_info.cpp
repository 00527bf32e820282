/*
 * Fills the process-wide record in a fixed order: function lookups, then the version, then the
 * WOW64 flag. The flag comes last because it is obtained through a pointer that the lookups store,
 * and a failed version read ends the probe before it.
 */
#include "config/os_info.h"

#include "platform/process.h"

OsInfo* g_pOsInfo = nullptr;

namespace {

using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);

void LookUpFunctions(OsInfo& info) {
    // The handles are kept in the record because the looked-up pointers are valid only while their
    // module stays loaded.
    info.hKernel32 = LoadLibraryW(L"Kernel32.dll");
    if (info.hKernel32) {
        info.pfnWow64DisableWow64FsRedirection = GetProcAddress(info.hKernel32, "Wow64DisableWow64FsRedirection");
        info.pfnWow64RevertWow64FsRedirection = GetProcAddress(info.hKernel32, "Wow64RevertWow64FsRedirection");
        info.pfnIsWow64Process = GetProcAddress(info.hKernel32, "IsWow64Process");
        info.pfnWTSGetActiveConsoleSessionId = GetProcAddress(info.hKernel32, "WTSGetActiveConsoleSessionId");
    }
    info.hWtsapi32 = LoadLibraryW(L"Wtsapi32.dll");
    if (info.hWtsapi32) info.pfnWTSQueryUserToken = GetProcAddress(info.hWtsapi32, "WTSQueryUserToken");
}

// The extended record first, then the basic one.
bool ReadVersion(DWORD& major, DWORD& minor) {
    OSVERSIONINFOEXW extended{};
    // GetVersionExW tells from this size which of the two records it was given, so it must be set
    // before the call.
    extended.dwOSVersionInfoSize = sizeof extended;
    if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&extended))) {
        major = extended.dwMajorVersion;
        minor = extended.dwMinorVersion;
        return true;
    }
    OSVERSIONINFOW basic{};
    basic.dwOSVersionInfoSize = sizeof basic;
    if (!GetVersionExW(&basic)) return false;
    major = basic.dwMajorVersion;
    minor = basic.dwMinorVersion;
    return true;
}

}  // namespace

void ProbeOsInfo() {
    OsInfo* info = g_pOsInfo;
    if (!info) return;
    LookUpFunctions(*info);
    if (!ReadVersion(info->dwMajorVersion, info->dwMinorVersion)) return;
    info->bWow64 = 0;
    if (!info->pfnIsWow64Process) return;
    BOOL wow64 = 0;
    // The return value reports only whether the query worked; the answer arrives in wow64.
    if (reinterpret_cast<IsWow64ProcessFn>(info->pfnIsWow64Process)(GetCurrentProcess(), &wow64))
        info->bWow64 = wow64;
}
