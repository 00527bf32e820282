// The HID class driver's calls on a HID interface: the class GUID, the
// collection's capabilities (through its preparsed data), the device's
// indexed strings and the reports sent and fetched on the control pipe.
//
// Each call is a request on the device file the caller opened on the HID
// interface (CreateFileW), with the control codes below; it waits for the
// device as a synchronous request does (platform/device_io.h), also on a
// handle opened for overlapped I/O. A file of a device that is not a HID
// collection answers none of them, so the calls fail with its answer
// (ERROR_INVALID_FUNCTION). Reports on the interrupt pipes are plain
// ReadFile/WriteFile on the same handle.
//
// What the class driver refuses, the stand-in refuses: an unknown handle
// (ERROR_INVALID_HANDLE), a null buffer or a zero length
// (ERROR_INVALID_PARAMETER), a report buffer of another length than the
// collection's report (ERROR_INVALID_USER_BUFFER), preparsed data it did not
// hand out or has freed (HIDP_STATUS_INVALID_PREPARSED_DATA).
#pragma once

#include <cstdint>

#include "platform/device_io.h"
#include "platform/setupapi.h"  // ERROR_INVALID_USER_BUFFER
#include "platform/win_errors.h"
#include "platform/win_types.h"

using BOOLEAN = BYTE;
using NTSTATUS = LONG;
using PHIDP_PREPARSED_DATA = struct HidPreparsedData*;

struct HIDP_CAPS {
    USHORT Usage;
    USHORT UsagePage;
    USHORT InputReportByteLength;
    USHORT OutputReportByteLength;
    USHORT FeatureReportByteLength;
    USHORT Reserved[17];
    USHORT NumberLinkCollectionNodes;
    USHORT NumberInputButtonCaps;
    USHORT NumberInputValueCaps;
    USHORT NumberInputDataIndices;
    USHORT NumberOutputButtonCaps;
    USHORT NumberOutputValueCaps;
    USHORT NumberOutputDataIndices;
    USHORT NumberFeatureButtonCaps;
    USHORT NumberFeatureValueCaps;
    USHORT NumberFeatureDataIndices;
};
using PHIDP_CAPS = HIDP_CAPS*;

constexpr NTSTATUS HIDP_STATUS_SUCCESS = 0x00110000;
constexpr NTSTATUS HIDP_STATUS_INVALID_PREPARSED_DATA = static_cast<NTSTATUS>(0xC0110001u);

void HidD_GetHidGuid(GUID* hidGuid);
// The collection's preparsed data, freed with HidD_FreePreparsedData.
BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsedData);
BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsedData);
NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsedData, PHIDP_CAPS capabilities);
// The string with that index, UTF-16 with its terminating zero, cut to
// bufferLength bytes; a string the device does not have fails with the
// device's stall (ERROR_GEN_FAILURE).
BOOLEAN HidD_GetIndexedString(HANDLE device, ULONG stringIndex, PVOID buffer, ULONG bufferLength);
// The buffer is one whole report: its id byte, then the report's bytes.
BOOLEAN HidD_SetOutputReport(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength);
BOOLEAN HidD_GetInputReport(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength);

// The HID interface class.
inline constexpr GUID GUID_DEVINTERFACE_HID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

namespace platform {

// The control codes the calls send the device file:
// - GET_CAPS: no input; output five little-endian 16-bit values: usage,
//   usage page, input, output and feature report lengths.
// - GET_INDEXED_STRING: input the 4-byte index; output the string's room.
// - SET_OUTPUT_REPORT: input the report buffer.
// - GET_INPUT_REPORT: output the report buffer, byte 0 the report id the
//   caller put there.
constexpr DWORD IOCTL_HID_GET_CAPS = CTL_CODE(0x0B, 0x190, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_HID_GET_INDEXED_STRING = CTL_CODE(0x0B, 0x191, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_HID_SET_OUTPUT_REPORT = CTL_CODE(0x0B, 0x192, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_HID_GET_INPUT_REPORT = CTL_CODE(0x0B, 0x193, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr std::size_t kHidCapsBytes = 10;

}  // namespace platform
