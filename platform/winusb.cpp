/*
 * Carries WinUSB calls to a device as DeviceIoControl requests on the file the caller opened.
 * WinUsb_Initialize asks the device to accept WinUSB and then puts an interface object, which
 * remembers that file handle, in the process's handle table. The other calls look the object up
 * first and fail with ERROR_INVALID_HANDLE when it is not there. Control transfers may be
 * overlapped, while queries and policy changes wait for their answer.
 */
#include "platform/winusb.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

// One WinUSB interface handle: the device file it was made on.
class WinUsbInterface : public platform::KernelObject {
public:
    // The file handle is stored as given, not duplicated, so the caller must keep the file open
    // for as long as the interface is in use.
    explicit WinUsbInterface(HANDLE file) : m_file(file) {}
    HANDLE File() const { return m_file; }
    // Only WinUsb_Free lets an interface handle go.
    bool ClosesWithCloseHandle() const override { return false; }

private:
    HANDLE m_file;
};

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Gives null for a handle that is unknown or names another kind of object; callers must test it
// before using File().
std::shared_ptr<WinUsbInterface> InterfaceOf(WINUSB_INTERFACE_HANDLE handle) {
    return platform::CurrentProcess().LookupAs<WinUsbInterface>(handle);
}

// A request whose input is a 4-byte type and, for a write, the value.
std::vector<BYTE> TypeAnd(ULONG type, const void* value, ULONG length) {
    // For AUTO_SUSPEND with the one-byte value 1 this makes five bytes: 81 00 00 00 01. A query
    // passes length 0 and sends the four type bytes alone.
    std::vector<BYTE> in(sizeof type + length);
    std::memcpy(in.data(), &type, sizeof type);
    if (length != 0) std::memcpy(in.data() + sizeof type, value, length);
    return in;
}

// Reads a value of the device into the caller's buffer, synchronously.
BOOL QueryValue(WINUSB_INTERFACE_HANDLE handle, DWORD code, ULONG type, PULONG length, PVOID value) {
    auto iface = InterfaceOf(handle);
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    if (length == nullptr || (value == nullptr && *length != 0)) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> in = TypeAnd(type, nullptr, 0);
    DWORD returned = 0;
    if (!DeviceIoControl(iface->File(), code, in.data(), static_cast<DWORD>(in.size()), value, *length, &returned,
                         nullptr))
        return FALSE;
    *length = returned;
    return TRUE;
}

}  // namespace

BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    if (interfaceHandle == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *interfaceHandle = INVALID_HANDLE_VALUE;
    // The output handle is already invalid by now, so a caller that ignores a failure does not
    // hold a stale interface.
    if (!platform::DeviceFileFromHandle(deviceHandle)) return Fail(ERROR_INVALID_HANDLE);
    DWORD returned = 0;
    // The device has to accept before a handle is made; its own error is passed on when it
    // refuses.
    if (!DeviceIoControl(deviceHandle, platform::IOCTL_WINUSB_INITIALIZE, nullptr, 0, nullptr, 0, &returned, nullptr))
        return FALSE;
    *interfaceHandle = platform::CurrentProcess().Insert(std::make_shared<WinUsbInterface>(deviceHandle));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    // The typed lookup keeps this call from closing a file, event or other handle passed by
    // mistake. The device file itself stays open.
    if (!InterfaceOf(interfaceHandle)) return Fail(ERROR_INVALID_HANDLE);
    platform::CurrentProcess().Close(interfaceHandle);
    return TRUE;
}

BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                           ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    auto iface = InterfaceOf(interfaceHandle);
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    // With a 64-byte buffer and a packet Length of 18, the data stage is 18 bytes. A null buffer
    // is accepted when this comes to 0.
    const ULONG data = std::min<ULONG>(bufferLength, setupPacket.Length);
    if (buffer == nullptr && data != 0) return Fail(ERROR_INVALID_PARAMETER);
    // The top bit of RequestType gives the direction: set means device to host.
    const bool in = (setupPacket.RequestType & 0x80) != 0;
    std::vector<BYTE> request(sizeof setupPacket);
    std::memcpy(request.data(), &setupPacket, sizeof setupPacket);
    // OUT data travels behind the setup packet, so 4 data bytes make a 12-byte request. IN data
    // uses the output buffer instead, which must stay valid until an overlapped transfer
    // completes.
    if (!in && data != 0) request.insert(request.end(), buffer, buffer + data);
    return DeviceIoControl(iface->File(), platform::IOCTL_WINUSB_CONTROL_TRANSFER, request.data(),
                           static_cast<DWORD>(request.size()), in ? buffer : nullptr, in ? data : 0,
                           lengthTransferred, overlapped);
}

BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle, LPOVERLAPPED overlapped,
                                LPDWORD bytesTransferred, BOOL wait) {
    auto iface = InterfaceOf(interfaceHandle);
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    // The transfer was issued on the device file, so its result is asked for there and not on the
    // interface handle.
    return GetOverlappedResult(iface->File(), overlapped, bytesTransferred, wait);
}

BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, PVOID buffer) {
    return QueryValue(interfaceHandle, platform::IOCTL_WINUSB_QUERY_INFORMATION, informationType, bufferLength, buffer);
}

BOOL WinUsb_GetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policyType, PULONG valueLength,
                           PVOID value) {
    return QueryValue(interfaceHandle, platform::IOCTL_WINUSB_GET_POLICY, policyType, valueLength, value);
}

BOOL WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policyType, ULONG valueLength,
                           PVOID value) {
    auto iface = InterfaceOf(interfaceHandle);
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    if (value == nullptr && valueLength != 0) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> in = TypeAnd(policyType, value, valueLength);
    DWORD returned = 0;
    return DeviceIoControl(iface->File(), platform::IOCTL_WINUSB_SET_POLICY, in.data(),
                           static_cast<DWORD>(in.size()), nullptr, 0, &returned, nullptr);
}
