// The kernel-driver loader: installs the carried image of one of our drivers
// that matches the machine as a demand-start kernel service, opens the
// driver's device, and removes the service again when the last user lets
// go. Processes that share a driver coordinate through one named mutex and
// through "RefCount", the number of handles open on the driver's device,
// which the driver keeps in its service key.
//
// Only files signed by the expected signer are ever installed, started or
// opened: an override file beside the machine's root is used only when it
// is; a file copied into the drivers folder is checked again after the copy,
// so what is started is what was checked; a file already in the drivers
// folder that is not the expected signer's is replaced, and when it cannot
// be, the installation fails with ERROR_INVALID_IMAGE_HASH. The temporary
// and cached copies are written only while the mutex is held, and the mutex
// is waited for at most kDriverMutexTimeoutMs.
#pragma once

#include <string>

#include "platform/win_types.h"

// The signer of the drivers we build and carry.
inline constexpr const wchar_t* kOwnDriverSigner = L"Cabraflux Driver Signing";

// Longer than the slowest installation (a service stop, a file copy, a
// service start and the device open) by far.
constexpr DWORD kDriverMutexTimeoutMs = 60000;

inline constexpr const wchar_t* kDriverRefCountMutexName = L"RefCountMutex_2021_07_08";

// Machine indexes of the carried images.
constexpr DWORD DRIVER_MACHINE_X86 = 0;
constexpr DWORD DRIVER_MACHINE_X64 = 1;
constexpr DWORD DRIVER_MACHINE_ARM64 = 3;
constexpr DWORD DRIVER_MACHINE_OTHER = 4;  // no image for this machine

// One carried driver.
struct PROXY_DRIVER_DESC {
    std::wstring name;                       // service, device and file stem
    const BYTE* images[4] = {};              // by machine index; index 2 has none
    DWORD sizes[4] = {};
    HANDLE device = nullptr;                 // the open driver device, null while closed
    BOOL wow64 = FALSE;                      // a 32-bit process on 64-bit Windows
    DWORD machineIndex = DRIVER_MACHINE_OTHER;
    HANDLE mutex = nullptr;                  // the named mutex, null until first needed
};

// 1 when the driver is installed (or already was) and its device is open;
// 0 on failure, with the last error set (ERROR_NOT_SUPPORTED on a machine
// we carry no image for).
int InstallProxyDriver(PROXY_DRIVER_DESC* desc, const std::wstring& expectedSigner = kOwnDriverSigner);
// Closes the device and, when no other handle is open on it, stops and
// deletes the service and its file. Always 1.
int UninstallProxyDriver(PROXY_DRIVER_DESC* desc);

// The WOW64 flag; *machineIndex follows the native machine. When neither
// system function can be found or called, the index keeps its value and
// the flag is false.
BOOL GetNativeMachine(DWORD* machineIndex);

// 1 when the service is ready (running, or started now), 0 on failure. A
// service that is not running gets the source copied over its installed
// file first, when the source is another file signed by the expected
// signer. An installed file that is then not signed by the expected signer
// is neither started nor reported ready (ERROR_INVALID_IMAGE_HASH, or
// ERROR_FILE_NOT_FOUND when there is none).
int CreateAndStartDriverService(const std::wstring& name, const std::wstring& installedFile,
                                const std::wstring& sourceFile, DWORD refCount,
                                const std::wstring& expectedSigner = kOwnDriverSigner);
void StopAndDeleteDriverService(const std::wstring& name);
// Deletes the installed file; the delete's result.
BOOL DeleteDriverFile(const PROXY_DRIVER_DESC* desc);
// 1 with the 32-bit "RefCount" of the service key (under
// HKEY_LOCAL_MACHINE), 0 when the key or the value is missing.
int ReadDriverRefCount(const std::wstring& serviceKey, DWORD* refCount);
bool DriverFileExists(const std::wstring& path);
// Major, minor, build and revision of the file's fixed version block.
bool GetDriverFileVersion(const std::wstring& path, WORD version[4]);
// True when a's version is greater than b's, or when either cannot be read.
bool IsDriverFileNewer(const std::wstring& a, const std::wstring& b);
// The file's signature verifies and names the expected signer.
bool IsDriverFileTrusted(const std::wstring& path, const std::wstring& expectedSigner);

// Where the loader keeps a driver's files and state.
std::wstring DriverInstalledPath(const std::wstring& name);  // <System32>/drivers/NAME.sys
std::wstring DriverOverridePath(const std::wstring& name);   // <machine root>/NAME.sys
std::wstring DriverTemporaryPath(const std::wstring& name);  // <temp>/NAME_s.sys
std::wstring DriverCachedPath(const std::wstring& name);     // <temp>/NAME_n.sys
std::wstring DriverServiceKey(const std::wstring& name);     // System\CurrentControlSet\SERVICES\NAME
std::wstring DriverDevicePath(const std::wstring& name);     // \\.\NAME
