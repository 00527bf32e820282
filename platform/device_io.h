// What the platform layer needs of a device: the interface between the
// Windows-style device calls (CreateFileW on a device path, DeviceIoControl,
// ReadFile/WriteFile on a device handle) and the simulated machine behind
// them. The simulated bench implements these; a hardware back end could too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/win_types.h"

namespace platform {

// The outcome of one device request. The platform layer copies `bytes`
// bytes of the output staging buffer to the caller when the request
// completes, `latencyUs` of virtual time after it was issued: at once for a
// synchronous handle (the caller sleeps that long), or through the
// OVERLAPPED event for an overlapped one, where a cancel before completion
// drops the result.
struct IoResult {
    DWORD error = 0;        // Win32 code; 0 is success
    DWORD bytes = 0;        // bytes of output (IoControl, Read) or input taken (Write)
    std::uint64_t latencyUs = 0;
};

// One open instance of a device interface or of a driver's device object.
class IDeviceFile {
public:
    virtual ~IDeviceFile() = default;
    // `out` is a staging buffer of exactly the caller's output size.
    virtual IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) = 0;
    virtual IoResult Read(std::span<BYTE> out);
    virtual IoResult Write(std::span<const BYTE> in);
    // The last handle to this open was closed.
    virtual void Close() {}
};

// Somebody who answers device paths: "\\?\usb#vid_..." interface paths of
// the device tree, "\\.\NAME" of a running driver.
class IDeviceNamespace {
public:
    virtual ~IDeviceNamespace() = default;
    // Null with *error set when nothing of that path can be opened.
    virtual std::shared_ptr<IDeviceFile> OpenDevice(const std::wstring& path, DWORD access,
                                                    DWORD share, DWORD* error) = 0;
};

// Device paths start with "\\?\" or "\\.\" and never reach the file system.
bool IsDevicePath(const std::wstring& path);

// The device file behind a handle of the current process, or null. Drivers
// use it for requests that name another open handle.
std::shared_ptr<IDeviceFile> DeviceFileFromHandle(HANDLE handle);

}  // namespace platform
