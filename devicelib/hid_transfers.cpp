/*
 * Finds the HID interface of a device instance, opens it for overlapped I/O and moves vendor
 * requests and bridge reports over that handle. Opening comes first, because it records the
 * handle, event and report lengths the transfers rely on. A vendor request passes through
 * Qn_SendVDCmd or a Qn_CtlPipe call to HidDataOut or HidDataIn, which take the lock, place the
 * header in the shared output buffer and leave the I/O to Hid_SetReport and Hid_GetReport. Bridge
 * traffic bypasses those buffers: its caller takes the same lock through LockBridge, and each
 * report is one overlapped operation.
 */
#include "devicelib/hid_transfers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "devicelib/hub_transport.h"
#include "devicelib/msg.h"
#include "platform/clock.h"
#include "platform/crt_file.h"
#include "platform/device_io.h"
#include "platform/files.h"
#include "platform/hid.h"
#include "platform/last_error.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

constexpr DWORD kPacketTimeoutMs = 5000;
constexpr DWORD kLockRetryMs = 100;
constexpr DWORD kMinReportWaitMs = 20;
constexpr ULONG kMarkerString = 52;
constexpr std::size_t kDeviceIdRoom = 1024;
// The raw 0xF5 request: 64 header bytes and 128 payload bytes.
constexpr DWORD kRawF5Length = 192;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// Both values count as closed: CreateFileW reports failure with INVALID_HANDLE_VALUE, while other
// calls use null.
bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The four hexadecimal characters after `tag`, as a number; 0 when absent.
DWORD HexAfter(const std::string& text, const char* tag) {
    const std::size_t at = text.find(tag);
    if (at == std::string::npos) return 0;
    // "VID_12AB&PID_0001" with the tag "VID_" gives "12AB", so 0x12AB. Fewer than four remaining
    // characters are taken as they are, and parsing stops at the first one that is not
    // hexadecimal.
    const std::string digits = text.substr(at + std::strlen(tag), 4);
    return static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 16));
}

std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The folder of the library's module, with its separator.
bool ModuleFolder(std::string* folder) {
    char path[MAX_PATH] = {};
    if (!GetModulePathA(path)) return false;
    std::string text(path);
    // Without a separator the folder is empty, and a file name appended to it is then relative to
    // the current directory.
    const std::size_t slash = text.find_last_of('/');
    *folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
    return true;
}

}  // namespace

CHidTransfers::~CHidTransfers() { Qn_CloseDevice(); }

// Can be called repeatedly, since each handle is reset once closed. It does not take the transfer
// lock, so no transfer may be running. The report lengths and the VID/PID list keep their values.
int CHidTransfers::Qn_CloseDevice() {
    if (Valid(m_hDevice)) CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
    if (m_hEvent) CloseHandle(m_hEvent);
    m_hEvent = nullptr;
    m_devInst = 0;
    return 0;
}

int CHidTransfers::OpenInterface(DWORD devInst) {
    const char* name = "CHidTransfers::Qn_OpenDeviceByDevInst";
    GUID hidGuid{};
    HidD_GetHidGuid(&hidGuid);
    devicelib::DeviceSet set(SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return -1;
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    bool found = false;
    // The test of found comes before the enumeration call, so devInfo still describes the matching
    // device when the loop ends.
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i) found = devInfo.DevInst == devInst;
    if (!found) return -1;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set.get(), &devInfo, &hidGuid, 0, &iface)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "SetupDiEnumDeviceInterfaces FAIL,ErrorCode is %08x\n", error);
        return static_cast<int>(error);
    }
    DWORD size = 0;
    // This call passes no buffer and serves only to learn the size; its failure is expected, so
    // the result is not checked.
    SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &size, nullptr);
    // DWORD elements give the structure its alignment. The size is rounded up with one element to
    // spare: 90 bytes need 23 elements, so 24 are allocated.
    std::vector<DWORD> room((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room.data());
    // cbSize is the size of the fixed structure, not of the allocated room; SetupAPI rejects other
    // values.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (size == 0 || !SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail, size, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "SetupDiGetDeviceInterfaceDetail FAIL,ErrorCode is %08x\n", error);
        return static_cast<int>(error);
    }
    HANDLE file = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "CreateFile failed,ErrorCode is %08x\n", error);
        return static_cast<int>(error);
    }
    // An auto-reset event: a successful wait clears it for the next report. One event is enough
    // because the lock allows one operation at a time.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "Create Event failed.Error Code is %d\n", error);
        CloseHandle(file);
        return static_cast<int>(error);
    }
    // From here on the members own both handles, so the error returns below need not close them;
    // the next Qn_CloseDevice does.
    m_hDevice = file;
    m_hEvent = event;
    m_devInst = devInst;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(file, &preparsed)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "HidD_GetPreparsedData failed,ErrorCode:%d\n", error);
        return static_cast<int>(error);
    }
    HIDP_CAPS caps{};
    const NTSTATUS status = HidP_GetCaps(preparsed, &caps);
    HidD_FreePreparsedData(preparsed);
    if (status != HIDP_STATUS_SUCCESS) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "HidP_GetCaps failed,Error Code is %d\n", error);
        return static_cast<int>(error);
    }
    // These lengths include the leading report id byte, which is why the payload limits in
    // Hid_SetReport and Hid_GetReport subtract it.
    m_inputLength = caps.InputReportByteLength;
    m_outputLength = caps.OutputReportByteLength;
    // The report buffers hold one report each; a longer report would be
    // sent and read past them.
    if (m_inputLength > m_input.size() || m_outputLength > m_output.size()) {
        Log(LOG_LEVEL_ERROR, name, "Report Length Not Support,Input:%d,Output:%d\n", m_inputLength, m_outputLength);
        return -1;
    }
    return 0;
}

int CHidTransfers::Qn_OpenDeviceByDevInst(DWORD devInst) {
    const char* name = "CHidTransfers::Qn_OpenDeviceByDevInst";
    if (devInst == 0) return -1;
    // Closing first means a failed open cannot leave the previous device in use. Device instance 0
    // returns before this, so that call leaves an open device as it is.
    Qn_CloseDevice();
    if (int result = OpenInterface(devInst)) return result;

    std::string folder;
    if (!ModuleFolder(&folder)) {
        Log(LOG_LEVEL_ERROR, name, "Get Dll Path Fail\n");
        return -1;
    }
    char id[kDeviceIdRoom] = {};
    if (CM_Get_Device_IDA(devInst, id, sizeof id, 0) != CR_SUCCESS) {
        Log(LOG_LEVEL_ERROR, name, "CM_Get_Device_IDA Fail\n");
        return -1;
    }
    // The tags are searched in capitals, so the id is raised to capitals first.
    const std::string upper = Upper(id);
    const DWORD vid = HexAfter(upper, "VID_");
    const DWORD pid = HexAfter(upper, "PID_");
    Log(LOG_LEVEL_INFO, name, "DevInst:%d,VID/PID:0x%04x/0x%04x\n", devInst, vid, pid);
    if (vid == kMakerVendorId) return 0;
    // A list with at least one pair decides alone: a device not on it is turned down without a
    // look at the marker string. A file that is missing or yields no pair falls through to the
    // marker.
    if (GetVidPidList(folder + "VidPid.ini")) {
        const bool listed = std::find(m_vidPid.begin(), m_vidPid.end(), std::make_pair(vid, pid)) != m_vidPid.end();
        return listed ? 0 : -1;
    }
    // Two zero bytes beyond what the driver may fill guarantee a terminator. With an input length
    // of 65 the vector has 67 bytes, and the loop below reads 33 whole characters at most.
    std::vector<BYTE> text(m_inputLength + 2u, 0);
    if (m_inputLength == 0 || !HidD_GetIndexedString(m_hDevice, kMarkerString, text.data(), m_inputLength)) {
        const DWORD error = m_inputLength == 0 ? ERROR_INVALID_PARAMETER : GetLastError();
        Log(LOG_LEVEL_ERROR, name, "HidD_GetIndexedString failed,Error Code:%d\n", error);
        return static_cast<int>(error);
    }
    std::wstring marker;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        // The string arrives as UTF-16 with the low byte first, so the bytes 4B 00 become 'K'.
        // Joining them by hand does not depend on the width of wchar_t.
        const wchar_t c = static_cast<wchar_t>(text[i] | (text[i + 1] << 8));
        if (c == 0) break;
        marker.push_back(c);
    }
    return marker.find(L"KV HID") != std::wstring::npos ? 0 : -1;
}

bool CHidTransfers::GetVidPidList(const std::string& path) {
    const std::wstring wide = platform::AnsiToWide(path);
    if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Log(LOG_LEVEL_ERROR, "CHidTransfers::GetVidPidList", "File is not exist,strPath is %s\n", path.c_str());
        return false;
    }
    m_vidPid.clear();
    std::unique_ptr<platform::CrtFile> file = platform::CrtFile::Open(wide, "r");
    if (!file) return false;
    std::string line;
    while (file->ReadLine(line)) {
        if (line.find("VID:") == std::string::npos || line.find("PID:") == std::string::npos) continue;
        const DWORD vid = HexAfter(line, "VID:");
        const DWORD pid = HexAfter(line, "PID:");
        // HexAfter gives 0 for digits it cannot parse, so a pair with a zero on either side is
        // dropped.
        if (vid != 0 && pid != 0) m_vidPid.emplace_back(vid, pid);
    }
    return !m_vidPid.empty();
}

// Tries the lock every 100 ms. 5000 ms gives 51 tries, at 0, 100 and so on up to 5000; a time-out
// below 100 ms gives a single try followed by one pause. On true the caller owns m_mutex and must
// release it.
bool CHidTransfers::TakeLock(const char* name, DWORD timeoutMs) {
    for (DWORD elapsed = 0; elapsed <= timeoutMs; elapsed += kLockRetryMs) {
        if (m_mutex.try_lock()) return true;
        Log(LOG_LEVEL_ERROR, name, "Can't Obtain Lock!\n");
        Sleep(kLockRetryMs);
        // Leaving here also keeps elapsed from wrapping round when the time-out lies near the top
        // of the DWORD range.
        if (timeoutMs - elapsed < kLockRetryMs) break;
    }
    Log(LOG_LEVEL_ERROR, name, "KvHIDDataIn Timeout Fail! \n");
    return false;
}

// Sends m_output as one report. The caller must hold the lock and have placed the report id and
// header already; only the payload area is filled here.
int CHidTransfers::Hid_SetReport(const BYTE* payload, DWORD payloadLength) {
    // Signed arithmetic matters: an output report shorter than 65 bytes gives a negative limit,
    // which refuses even an empty payload, where unsigned values would wrap to a huge limit. A
    // 193-byte report leaves 193 - 65 = 128 payload bytes.
    const int most = static_cast<int>(m_outputLength) - static_cast<int>(1 + kHeaderArea);
    if (static_cast<int>(payloadLength) > most) {
        Log(LOG_LEVEL_ERROR, "CHidTransfers::Hid_SetReport",
            "Fail,pBuffer Len greater than Max Length,byLen:%d Max Length:%d\n", payloadLength, most);
        return -1;
    }
    // Clears what the previous exchange left, since the whole report is sent whatever the payload
    // length.
    std::fill(m_output.begin() + 1 + kHeaderArea, m_output.end(), 0);
    if (payloadLength != 0) std::memcpy(m_output.data() + 1 + kHeaderArea, payload, payloadLength);
    if (!Valid(m_hDevice)) return -1;
    if (!HidD_SetOutputReport(m_hDevice, m_output.data(), m_outputLength)) return static_cast<int>(GetLastError());
    return 0;
}

int CHidTransfers::Hid_GetReport(BYTE* buffer, DWORD length) {
    const int most = static_cast<int>(m_inputLength) - 1;
    if (static_cast<int>(length) > most) {
        Log(LOG_LEVEL_ERROR, "CHidTransfers::Hid_GetReport",
            "Fail,pBuffer Len greater than Max Length,byLen:%d Max Length:%d\n", length, most);
        return -1;
    }
    // Byte 0 becomes report id 0 for the request, and no bytes of an earlier reply remain. The
    // copy below skips that id byte.
    m_input.fill(0);
    if (!Valid(m_hDevice)) return -1;
    if (!HidD_GetInputReport(m_hDevice, m_input.data(), m_inputLength)) {
        const DWORD error = GetLastError();
        if (error != 0) return static_cast<int>(error);
    }
    if (length != 0) std::memcpy(buffer, m_input.data() + 1, length);
    return 0;
}

int CHidTransfers::HidDataOut(const BYTE* header, DWORD headerLength, const BYTE* payload, DWORD payloadLength,
                              DWORD timeoutMs) {
    if (!TakeLock("CHidTransfers::HidDataOut", timeoutMs)) return -1;
    // TakeLock has already locked the mutex, so the guard adopts it and only releases it on
    // return.
    std::lock_guard lock(m_mutex, std::adopt_lock);
    m_output[0] = 0;
    std::fill(m_output.begin() + 1, m_output.begin() + 1 + kHeaderArea, 0);
    // A header longer than 64 bytes is cut, a shorter one is padded with the zeros written just
    // before.
    std::memcpy(m_output.data() + 1, header, std::min<std::size_t>(headerLength, kHeaderArea));
    const int result = Hid_SetReport(payload, payloadLength);
    if (result != 0) Log(LOG_LEVEL_ERROR, "CHidTransfers::HidDataOut", "Set Report Fail,ErrorCode:%d\n", result);
    return result;
}

int CHidTransfers::HidDataIn(const BYTE* header, DWORD headerLength, BYTE* buffer, DWORD length, DWORD timeoutMs) {
    const char* name = "CHidTransfers::HidDataIn";
    if (!TakeLock(name, timeoutMs)) return -1;
    std::lock_guard lock(m_mutex, std::adopt_lock);
    m_output[0] = 0;
    std::fill(m_output.begin() + 1, m_output.begin() + 1 + kHeaderArea, 0);
    std::memcpy(m_output.data() + 1, header, std::min<std::size_t>(headerLength, kHeaderArea));
    // The caller's buffer also goes out as the request's payload, so its contents must be
    // initialised. The length therefore has to fit both reports: with 193 output and 257 input
    // bytes the limit is 128, not 256.
    int result = Hid_SetReport(buffer, length);
    if (result != 0) {
        Log(LOG_LEVEL_ERROR, name, "Set Report Fail,ErrorCode:%d\n", result);
        return result;
    }
    result = Hid_GetReport(buffer, length);
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "Get Report Fail,ErrorCode:%d\n", result);
    return result;
}

int CHidTransfers::Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                                DWORD timeoutMs) {
    int result = 0;
    if (requestType == 0x40 && request == 0xF2) {
        // For this request the buffer itself is the header and no setup packet is built; value and
        // index are not sent.
        result = HidDataOut(buffer, std::min<DWORD>(length, kHeaderArea), nullptr, 0, timeoutMs);
    } else if (requestType == 0x40 && request == 0xF5) {
        // Its header and payload are read from fixed places of the buffer.
        result = length < kRawF5Length ? -1 : HidDataOut(buffer, kHeaderArea, buffer + kHeaderArea, 128, timeoutMs);
    } else {
        // A USB setup packet, with each 16-bit field low byte first: a length of 0x0102 is stored
        // as 02 01.
        const BYTE setup[8] = {requestType,    request,        LOBYTE(value),  HIBYTE(value),
                               LOBYTE(index),  HIBYTE(index),  static_cast<BYTE>(length & 0xFF),
                               static_cast<BYTE>((length >> 8) & 0xFF)};
        // Bit 7 of the request type marks a transfer from device to host.
        if (requestType & 0x80)
            result = HidDataIn(setup, sizeof setup, buffer, length, timeoutMs);
        else if (length > kMaxOutLength)
            // One report's payload carries no more; sending less than the
            // setup packet says would lose the rest silently.
            result = -1;
        else
            result = HidDataOut(setup, sizeof setup, buffer, length, timeoutMs);
    }
    if (result != 0) {
        const char* name = "CHidTransfers::Qn_SendVDCmd";
        Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> RequestType: 0x%02x, Request: 0x%02x\n", requestType, request);
        Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> wValue: 0x%04x, wIndex: 0x%04x\n", value, index);
        Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> dwLength: 0x%x\n", length);
        Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> ulTimeout: 0x%x\n", timeoutMs);
        Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> return %d\n", result);
    }
    return result;
}

// The length is taken from setup byte 6 alone, so one call moves at most 255 bytes.
int CHidTransfers::Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) {
    return HidDataOut(setup, 8, buffer, setup[6], kPacketTimeoutMs);
}

int CHidTransfers::Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) {
    return HidDataIn(setup, 8, buffer, setup[6], kPacketTimeoutMs);
}

// Unlike the vendor request path, the lock stays held after this returns, until UnlockBridge. The
// mutex is not recursive, so the holding thread must not issue a vendor request or lock again in
// between.
bool CHidTransfers::LockBridge(DWORD timeoutMs) { return TakeLock("CHidTransfers::LockBridge", timeoutMs); }

void CHidTransfers::UnlockBridge() { m_mutex.unlock(); }

// Moves one bridge report and returns only when the operation has ended, because the OVERLAPPED
// structure and BridgeWrite's copy live on the stack.
int CHidTransfers::Overlapped(bool write, BYTE* bytes, DWORD timeoutMs) {
    if (!Valid(m_hDevice) || m_hEvent == nullptr) return ERROR_INVALID_HANDLE;
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_hEvent;
    DWORD moved = 0;
    // The 64 bytes travel as they stand, with no extra report id byte in front as m_output has.
    const BOOL done = write ? WriteFile(m_hDevice, bytes, kBridgeReport, &moved, &overlapped)
                            : ReadFile(m_hDevice, bytes, kBridgeReport, &moved, &overlapped);
    if (!done) {
        DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) return static_cast<int>(error);
        // A report takes the bridge a frame or two: a time-out shorter than
        // the poll interval still gives it that long.
        if (WaitForSingleObject(m_hEvent, std::max(timeoutMs, kMinReportWaitMs)) != WAIT_OBJECT_0) {
            // The report must not land in the caller's buffer later.
            CancelIoEx(m_hDevice, &overlapped);
            // Cancelling only asks for the end, so this waits until the system has let go of the
            // buffer and the structure.
            GetOverlappedResult(m_hDevice, &overlapped, &moved, TRUE);
            return static_cast<int>(WAIT_TIMEOUT);
        }
        if (!GetOverlappedResult(m_hDevice, &overlapped, &moved, FALSE)) return static_cast<int>(GetLastError());
    }
    // A transfer of any other size is an error even if the system reports success.
    return moved == kBridgeReport ? 0 : static_cast<int>(ERROR_INVALID_DATA);
}

int CHidTransfers::BridgeWrite(const BYTE* report, DWORD timeoutMs) {
    // Overlapped takes a writable pointer for both directions; the copy leaves the caller's report
    // untouched.
    BYTE copy[kBridgeReport];
    std::memcpy(copy, report, sizeof copy);
    return Overlapped(true, copy, timeoutMs);
}

// Reads straight into the caller's buffer, which needs room for 64 bytes.
int CHidTransfers::BridgeRead(BYTE* reply, DWORD timeoutMs) { return Overlapped(false, reply, timeoutMs); }
