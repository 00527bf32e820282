// WinUSB: the interface handle on a device bound to the WinUSB driver, its
// control transfers on the default pipe, the device's speed and its power
// policy.
//
// WinUSB talks to its driver through the device file the caller opened on
// the device's interface (CreateFileW with FILE_FLAG_OVERLAPPED), with the
// control codes below; a file whose device is not bound to WinUSB answers
// none of them, so WinUsb_Initialize on it fails with that device's answer
// (ERROR_INVALID_FUNCTION for a hub or another driver's device). A control
// transfer is a request on that file, so it takes the device's time in
// virtual time, and with an OVERLAPPED it completes through the file's
// overlapped machinery (platform/device_io.h): ERROR_IO_PENDING at once,
// the event set and the IN data copied only at completion, CancelIoEx on
// the file drops it. A transfer the device stalls fails with
// ERROR_GEN_FAILURE, as WinUSB's does.
//
// Interface handles belong to the process that made them; an unknown or
// freed one is refused with ERROR_INVALID_HANDLE, and CloseHandle does not
// take them (only WinUsb_Free does).
#pragma once

#include <cstdint>

#include "platform/device_io.h"
#include "platform/win_types.h"

using WINUSB_INTERFACE_HANDLE = PVOID;
using PWINUSB_INTERFACE_HANDLE = WINUSB_INTERFACE_HANDLE*;
using PUCHAR = UCHAR*;

#pragma pack(push, 1)
struct WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};
#pragma pack(pop)
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8);

// WinUsb_QueryDeviceInformation: DEVICE_SPEED answers one byte.
constexpr ULONG DEVICE_SPEED = 0x01;
constexpr UCHAR LowSpeed = 0x01;
constexpr UCHAR FullSpeed = 0x02;
constexpr UCHAR HighSpeed = 0x03;

// Power policies; AUTO_SUSPEND is one byte, 0 or 1.
constexpr ULONG AUTO_SUSPEND = 0x81;

BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
// The data stage is the smaller of bufferLength and the packet's Length.
// Without an OVERLAPPED the call waits for the transfer; with one, it
// returns FALSE with ERROR_IO_PENDING and completes later. The count of
// bytes transferred is the IN data stage's; an OUT transfer counts 0.
BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle, WINUSB_SETUP_PACKET setupPacket, PUCHAR buffer,
                           ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle, LPOVERLAPPED overlapped,
                                LPDWORD bytesTransferred, BOOL wait);
BOOL WinUsb_QueryDeviceInformation(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG informationType,
                                   PULONG bufferLength, PVOID buffer);
BOOL WinUsb_GetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policyType, PULONG valueLength,
                           PVOID value);
BOOL WinUsb_SetPowerPolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, ULONG policyType, ULONG valueLength,
                           PVOID value);

namespace platform {

// The control codes WinUSB sends the device file, answered by a device bound
// to WinUSB (the simulated bench's WinUSB devices):
// - INITIALIZE: no input, no output; success binds an interface handle.
// - CONTROL_TRANSFER: input the 8 setup bytes and, for an OUT transfer, the
//   data stage; output room for the data stage of an IN transfer. A stall
//   is ERROR_GEN_FAILURE.
// - QUERY_INFORMATION: input the 4-byte information type, output its value.
// - GET_POLICY: input the 4-byte policy type, output its value.
// - SET_POLICY: input the 4-byte policy type and the value.
constexpr DWORD IOCTL_WINUSB_INITIALIZE = CTL_CODE(0x22, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_WINUSB_CONTROL_TRANSFER = CTL_CODE(0x22, 0xA01, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_WINUSB_QUERY_INFORMATION = CTL_CODE(0x22, 0xA02, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_WINUSB_GET_POLICY = CTL_CODE(0x22, 0xA03, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_WINUSB_SET_POLICY = CTL_CODE(0x22, 0xA04, METHOD_BUFFERED, FILE_ANY_ACCESS);

}  // namespace platform
