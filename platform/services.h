// The service control manager, for kernel drivers, over simulated drivers.
//
// Simulated driver kinds are registered by name (RegisterSimulatedDriver).
// A service names an image file; starting it reads the image
// (image_file.h), which names the kind to load, and makes one driver of that
// kind. While it runs, its device "\\.\KIND" opens (CreateFileW), and the
// platform keeps the number of handles open on that device in the service
// key's "RefCount" (REG_DWORD), updated on every open and close. The key
// HKLM "System\CurrentControlSet\Services\NAME" exists while the service
// does, with "ImagePath", "Type", "Start" and "ErrorControl".
//
// Starting fails with the error of reading the image file (missing file or
// folder), with ERROR_BAD_EXE_FORMAT when the file is no driver image of a
// registered kind or is built for another machine, and, on 64-bit machines
// (which load signed drivers only), with ERROR_INVALID_IMAGE_HASH when its
// signature does not verify. The image path is a native absolute path, or
// "\SystemRoot\..." or "System32\..." under the machine's Windows folder.
//
// Stopping a driver while handles to its device are open does not take, as
// on Windows: ControlService(SERVICE_CONTROL_STOP) succeeds with the service
// in SERVICE_STOP_PENDING, the device opens no more, and the driver stops
// when the last handle closes (or later, if the driver still refuses); until
// then QueryServiceStatus reports SERVICE_STOP_PENDING, never
// SERVICE_STOPPED. A deleted service is marked for delete and goes away once
// it is stopped and its last service handle is closed.
//
// The services are machine-wide: every simulated process sees the same.
// Opening the manager needs an elevated process for anything beyond
// connecting and reading, and the machine facts can refuse it altogether.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/device_io.h"
#include "platform/win_types.h"

using SC_HANDLE = HANDLE;

constexpr DWORD DELETE = 0x00010000;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;

constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;

constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_INVALID_IMAGE_HASH = 577;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

inline constexpr const wchar_t* SERVICES_ACTIVE_DATABASEW = L"ServicesActive";

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// This machine only (machineName null or empty).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// Kernel drivers only (SERVICE_KERNEL_DRIVER); group, tag, dependencies and
// account are not kept.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// SERVICE_CONTROL_STOP and SERVICE_CONTROL_INTERROGATE.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace platform {

// One loaded simulated driver. Its hooks are called with the service
// manager's lock held: they must not call the service calls themselves.
class IKernelDriver {
public:
    virtual ~IKernelDriver() = default;
    // The service starts; a non-zero Win32 code fails StartServiceW with it.
    virtual DWORD Start() { return 0; }
    // Opens one instance of the driver's device ("\\.\KIND"); null with
    // *error set to refuse.
    virtual std::shared_ptr<IDeviceFile> Open(DWORD access, DWORD share, DWORD* error) = 0;
    // A stop was asked for: asked when it is, and again whenever a handle to
    // the device closes while the stop is pending, with the number of
    // handles still open. The driver stops when this returns true.
    virtual bool MayStop(DWORD openHandles) { return openHandles == 0; }
    // The driver has stopped; nothing calls it afterwards.
    virtual void Stopped() {}
};

using KernelDriverFactory = std::function<std::shared_ptr<IKernelDriver>()>;

// Registers (or replaces) a driver kind; names ignore case. The name is also
// the driver's device name.
void RegisterSimulatedDriver(const std::wstring& name, KernelDriverFactory factory);
void UnregisterSimulatedDriver(const std::wstring& name);

// The device of the running driver of that kind, for "\\.\NAME"; null with
// ERROR_FILE_NOT_FOUND when no such driver runs (or its stop is pending).
std::shared_ptr<IDeviceFile> OpenDriverDevice(const std::wstring& name, DWORD access, DWORD share, DWORD* error);
// The handles open on that driver's device; 0 when it does not run.
DWORD DriverOpenCount(const std::wstring& name);

// Removes every service (their drivers stop at once) and their keys; the
// registered kinds stay. For tests and a new bench.
void ResetServices();

}  // namespace platform
