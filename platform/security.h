// The process token and the shutdown request.
//
// A process's token says whether it is elevated (Process::Elevated()) and
// which of its privileges are enabled. The only privilege the program asks
// for is SeShutdownPrivilege: it can be enabled when the machine facts grant
// it, and ExitWindowsEx needs it enabled in the calling process's token. A
// shutdown request never reaches the host: the platform records it in a
// machine-wide list that tests and the bench read.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;

enum TOKEN_INFORMATION_CLASS : DWORD {
    TokenUser = 1,
    TokenPrivileges = 3,
    TokenElevationType = 18,
    TokenElevation = 20,
};

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

// Privileges[] holds PrivilegeCount entries; the structure is declared with
// room for one, as callers that adjust one privilege use it.
struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;

inline constexpr const wchar_t* SE_SHUTDOWN_NAME = L"SeShutdownPrivilege";

constexpr UINT EWX_LOGOFF = 0x00000000;
constexpr UINT EWX_SHUTDOWN = 0x00000001;
constexpr UINT EWX_REBOOT = 0x00000002;
constexpr UINT EWX_FORCE = 0x00000004;
constexpr UINT EWX_POWEROFF = 0x00000008;
constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

// Only the current process can be opened (GetCurrentProcess()).
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// TokenElevation only; the size protocol fails a short buffer with
// ERROR_INSUFFICIENT_BUFFER and the size needed in *returnLength.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                         PDWORD returnLength);
// On this machine only (systemName null or empty).
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Succeeds when the arguments are good; the last error is then
// ERROR_NOT_ALL_ASSIGNED when a privilege the token lacks was asked for, else
// ERROR_SUCCESS.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState, PDWORD returnLength);
// Recorded, never carried out. ERROR_PRIVILEGE_NOT_HELD unless the shutdown
// privilege is enabled in the calling process's token.
BOOL ExitWindowsEx(UINT flags, DWORD reason);

namespace platform {

struct ShutdownRequest {
    UINT flags = 0;
    DWORD reason = 0;
};

// Every ExitWindowsEx that succeeded on this machine, oldest first.
std::vector<ShutdownRequest> ShutdownRequests();
void ClearShutdownRequests();

}  // namespace platform
