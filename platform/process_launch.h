// Starting outside programs (the driver installer). A bench never runs
// another program: CreateProcessW checks what Windows checks, records the
// start on the machine and hands back a process that has already ended
// with exit code 0, so a wait on it returns at once.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

constexpr DWORD CREATE_NO_WINDOW = 0x08000000;
constexpr DWORD STILL_ACTIVE = 259;

struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
    WORD wShowWindow, cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput, hStdOutput, hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// The program is the application name, or else the first word of the
// command line (a quoted word up to its closing quote). Fails with
// ERROR_INVALID_PARAMETER without a command line and application name or
// without the two out structures, with ERROR_FILE_NOT_FOUND when the
// program file does not exist, and with ERROR_ACCESS_DENIED when the
// machine's "processStartFails" knob is on. The handles are the caller's
// to close.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);
// The exit code of a process CreateProcessW started (0 on a bench).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

namespace platform {

struct ProcessStart {
    std::wstring applicationName;  // as given (empty for none)
    std::wstring commandLine;
    BOOL inheritHandles = FALSE;
    DWORD creationFlags = 0;
};

// Every start CreateProcessW made on this machine, oldest first.
std::vector<ProcessStart> ProcessStarts();
void ClearProcessStarts();

}  // namespace platform
