/*
 * Turns the HidD_ calls that talk to a device into single DeviceIoControl requests on the caller's
 * handle. Capabilities are fetched once: HidD_GetPreparsedData decodes them into a heap record and
 * enters its pointer in a set guarded by a mutex. HidP_GetCaps answers from that record without
 * asking the device again, and HidD_FreePreparsedData takes the pointer out of the set and deletes
 * it. A caller's pointer is dereferenced or deleted only after it was found in the set.
 */
#include "platform/hid.h"

#include <cstring>
#include <mutex>
#include <set>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_errors.h"

struct HidPreparsedData {
    HIDP_CAPS caps{};
};

namespace {

// The preparsed data handed out and not yet freed: anything else is refused.
std::mutex g_preparsedMutex;
std::set<HidPreparsedData*> g_preparsed;

BOOLEAN Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// One synchronous request on the HID device file.
BOOLEAN Request(HANDLE device, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
    DWORD moved = 0;
    OVERLAPPED* none = nullptr;
    // The last error stays as DeviceIoControl left it, so the caller sees the device's own answer.
    if (!DeviceIoControl(device, code, in, inSize, out, outSize, &moved, none)) return FALSE;
    if (returned) *returned = moved;
    return TRUE;
}

// Low byte first, whatever the host's byte order or the pointer's alignment: 34 12 gives 0x1234.
USHORT Word(const BYTE* bytes) { return static_cast<USHORT>(bytes[0] | (bytes[1] << 8)); }

}  // namespace

void HidD_GetHidGuid(GUID* hidGuid) {
    if (hidGuid) *hidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* preparsedData) {
    if (preparsedData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    BYTE caps[platform::kHidCapsBytes] = {};
    DWORD returned = 0;
    if (!Request(device, platform::IOCTL_HID_GET_CAPS, nullptr, 0, caps, sizeof caps, &returned)) return FALSE;
    // A shorter answer would pass the buffer's initial zeros off as capabilities.
    if (returned != sizeof caps) return Fail(ERROR_INVALID_DATA);
    // Members the request does not carry, such as the button and value counts, stay zero.
    auto* data = new HidPreparsedData;
    data->caps.Usage = Word(caps);
    data->caps.UsagePage = Word(caps + 2);
    data->caps.InputReportByteLength = Word(caps + 4);
    data->caps.OutputReportByteLength = Word(caps + 6);
    data->caps.FeatureReportByteLength = Word(caps + 8);
    {
        std::lock_guard lock(g_preparsedMutex);
        g_preparsed.insert(data);
    }
    *preparsedData = data;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA preparsedData) {
    {
        std::lock_guard lock(g_preparsedMutex);
        // The erase decides who deletes: of two threads freeing one pointer, the first gets 1 and
        // goes on, the second gets 0 and is refused. Null is never in the set, so it is refused
        // too.
        if (g_preparsed.erase(preparsedData) == 0) return Fail(ERROR_INVALID_PARAMETER);
    }
    delete preparsedData;
    return TRUE;
}

NTSTATUS HidP_GetCaps(PHIDP_PREPARSED_DATA preparsedData, PHIDP_CAPS capabilities) {
    // Held until the copy is done, so that a concurrent free cannot delete the record between
    // lookup and read.
    std::lock_guard lock(g_preparsedMutex);
    if (capabilities == nullptr || g_preparsed.count(preparsedData) == 0) return HIDP_STATUS_INVALID_PREPARSED_DATA;
    *capabilities = preparsedData->caps;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN HidD_GetIndexedString(HANDLE device, ULONG stringIndex, PVOID buffer, ULONG bufferLength) {
    if (buffer == nullptr || bufferLength == 0) return Fail(ERROR_INVALID_PARAMETER);
    return Request(device, platform::IOCTL_HID_GET_INDEXED_STRING, &stringIndex, sizeof stringIndex, buffer,
                   bufferLength, nullptr);
}

BOOLEAN HidD_SetOutputReport(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength) {
    if (reportBuffer == nullptr || reportBufferLength == 0) return Fail(ERROR_INVALID_PARAMETER);
    return Request(device, platform::IOCTL_HID_SET_OUTPUT_REPORT, reportBuffer, reportBufferLength, nullptr, 0,
                   nullptr);
}

BOOLEAN HidD_GetInputReport(HANDLE device, PVOID reportBuffer, ULONG reportBufferLength) {
    if (reportBuffer == nullptr || reportBufferLength == 0) return Fail(ERROR_INVALID_PARAMETER);
    // The caller's first byte names the report; the device sees it.
    return Request(device, platform::IOCTL_HID_GET_INPUT_REPORT, reportBuffer, 1, reportBuffer, reportBufferLength,
                   nullptr);
}
