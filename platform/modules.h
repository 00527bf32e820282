// Modules and the system-information calls.
//
// LoadLibraryW knows the system modules the program looks functions up in
// (kernel32, advapi32, wtsapi32, ntdll; names ignore case, ".dll" optional)
// and gives our own implementations of their functions through
// GetProcAddress, unless the machine facts list a function as missing (then
// ERROR_PROC_NOT_FOUND). Any other name is a file in the program folder, or
// a path: a file that exists loads as a module without functions, a missing
// one fails with ERROR_MOD_NOT_FOUND. Each process counts its own loads; a
// module freed as often as it was loaded is gone from that process.
//
// The WOW64 state follows the machine: our program is a 32-bit program, so it
// runs under WOW64 on x64 and ARM64 machines and natively on x86. Under WOW64
// the file layer redirects the system folder to SysWOW64 (path_resolve.h)
// unless the calling thread switched that off with
// Wow64DisableWow64FsRedirection.
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

// Looked-up functions are cast back to their own type by the caller; a
// void (*)() casts to any function type without a warning.
using FARPROC = void (*)();

HMODULE LoadLibraryW(LPCWSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);
// The module of that name when the process has it loaded (its count is not
// raised), else null with ERROR_MOD_NOT_FOUND; null names the program's own
// module.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

// Only the current process (GetCurrentProcess()) can be asked about.
BOOL IsWow64Process(HANDLE process, BOOL* wow64Process);
// *processMachine is IMAGE_FILE_MACHINE_I386 under WOW64, else
// IMAGE_FILE_MACHINE_UNKNOWN; *nativeMachine the machine's own.
BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);
void GetNativeSystemInfo(SYSTEM_INFO* info);
// Per thread; on an x86 machine, where nothing runs under WOW64, both fail
// with ERROR_INVALID_FUNCTION.
BOOL Wow64DisableWow64FsRedirection(PVOID* oldValue);
BOOL Wow64RevertWow64FsRedirection(PVOID oldValue);

// Major, minor and build of the machine; the build carries 0xF0000000 in
// its top bits, as a released build of Windows does.
void RtlGetNtVersionNumbers(DWORD* major, DWORD* minor, DWORD* build);

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;

struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOEXW = OSVERSIONINFOEXW*;

// The machine's version as a program that declares itself current sees it.
// dwOSVersionInfoSize must be the size of one of the two structures.
BOOL GetVersionExW(LPOSVERSIONINFOW info);

constexpr DWORD VER_MINORVERSION = 0x01;
constexpr DWORD VER_MAJORVERSION = 0x02;
constexpr DWORD VER_BUILDNUMBER = 0x04;
constexpr DWORD VER_PLATFORMID = 0x08;
constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;
constexpr DWORD VER_SUITENAME = 0x40;
constexpr DWORD VER_PRODUCT_TYPE = 0x80;

constexpr BYTE VER_EQUAL = 1;
constexpr BYTE VER_GREATER = 2;
constexpr BYTE VER_GREATER_EQUAL = 3;
constexpr BYTE VER_LESS = 4;
constexpr BYTE VER_LESS_EQUAL = 5;

constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition);
// Major, minor and service pack compare as one version, most significant
// part first (10.0 is greater than 6.2); build, platform and product type
// compare on their own. FALSE with ERROR_OLD_WIN_VERSION when the machine
// does not satisfy the conditions. Suite masks are not offered
// (ERROR_NOT_SUPPORTED).
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask);

// The console session, the one the program runs in.
DWORD WTSGetActiveConsoleSessionId();
// Needs the privilege of a system service, which the program never has:
// fails with ERROR_PRIVILEGE_NOT_HELD.
BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token);

namespace platform {

// A function of an outside library that the machine stands in for.
struct ModuleExport {
    std::string name;
    FARPROC address;
};

// From now on a module file of this name (the name after the last '/',
// letter case ignored) loaded from any folder offers these functions to
// GetProcAddress; nothing in the file itself is read or run. An empty list
// takes the name back. For the bench, which stands in for outside
// libraries the program finds beside itself.
void SetFileModuleExports(const std::wstring& fileName, std::vector<ModuleExport> exports);

// Whether the calling thread has switched file-system redirection off.
bool Wow64FsRedirectionDisabled();

// Switches the calling thread's redirection off for the scope's lifetime,
// on any machine. For the parts of the platform that stand for native
// processes (the service manager) when they read files on a program thread.
class ScopedFsRedirectionOff {
public:
    ScopedFsRedirectionOff();
    ~ScopedFsRedirectionOff();
    ScopedFsRedirectionOff(const ScopedFsRedirectionOff&) = delete;
    ScopedFsRedirectionOff& operator=(const ScopedFsRedirectionOff&) = delete;

private:
    bool m_previous;
};

}  // namespace platform
