/*
 * Carries USB requests to a hub through the KovUpx proxy driver. Qn_OpenDeviceByDevInst takes a
 * use of the driver, opens the hub's interface and exchanges that handle for a proxy context; a
 * non-zero context in m_device is what the request methods take as open, and Qn_CloseDevice clears
 * it. Vendor requests and the hub's I2C setup packets are packed into a URB whose layout follows
 * the WOW64 answer found at construction. A request succeeds only when both the driver call and
 * the URB status report success.
 */
#include "devicelib/upx_transfers.h"

#include <cstring>
#include <cwctype>

#include "devicelib/msg.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"

namespace {

// Applies to what goes through Qn_SendUrb, the I2C setup packets included; vendor requests bring
// their own timeout.
constexpr DWORD kUrbTimeoutMs = 5000;
// The most a control transfer moves: wLength is 16 bits.
constexpr DWORD kMaxControlTransfer = 0xFFFF;
// Counted in characters, with the last one reserved for the terminator.
constexpr DWORD kLocationInfoChars = 260;

// The hub's I2C requests, the only raw setup packets carried.
constexpr BYTE kI2cWrite = 0xC6;
constexpr BYTE kI2cConfiguration = 0xF6;
constexpr BYTE kI2cRead = 0xD6;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogW(int level, const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(level, name, format, args...);
}

// Both values mean no handle: a closed record holds null, while Windows file opens report failure
// with INVALID_HANDLE_VALUE.
bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

CUpxTransfers::CUpxTransfers() {
    m_device.dwRefCount = 1;
    // Asked once, since the answer cannot change while the process runs; each URB built later
    // depends on it.
    m_bWow64 = IsWow64_2();
}

CUpxTransfers::~CUpxTransfers() {
    Qn_CloseDevice();
    m_driverUse.Release();
}

// Both functions are looked up at run time because older Windows lacks IsWow64Process2, and a
// static import would keep the program from loading there. A failed query counts as not WOW64.
BOOL CUpxTransfers::IsWow64_2() {
    const char* name = "CUpxTransfers::IsWow64_2";
    HMODULE kernel = LoadLibraryW(L"kernel32");
    using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
    using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
    auto isWow64Process2 = reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel, "IsWow64Process2"));
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"));
    BOOL wow64 = FALSE;
    if (isWow64Process2) {
        USHORT processMachine = 0, nativeMachine = 0;
        if (isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
            Log(LOG_LEVEL_DETAIL, name, "ProcessMaching=%d, NativeMachine=%d\n", processMachine, nativeMachine);
            // The process machine is UNKNOWN for a native process. A 32-bit x86 program on 64-bit
            // Windows gets 0x14C instead, which gives TRUE.
            wow64 = processMachine != IMAGE_FILE_MACHINE_UNKNOWN;
        }
    } else if (isWow64Process) {
        BOOL answer = FALSE;
        wow64 = isWow64Process(GetCurrentProcess(), &answer) && answer;
    }
    // Balances the LoadLibraryW above; kernel32 itself stays loaded for the process.
    if (kernel) FreeLibrary(kernel);
    return wow64;
}

DWORD CUpxTransfers::GetDevInstInterfaceHandle(DWORD devInst, const GUID& interfaceClass, HANDLE* handle) {
    return devicelib::OpenInterfaceHandle("CUpxTransfers::GetDevInstInterfaceHandle", devInst, interfaceClass, handle);
}

// Returns 0, -1 when the driver cannot be used, or a Win32 error. A failure after the driver use
// was taken does not give it back here: Qn_CloseDevice or the destructor does.
int CUpxTransfers::Qn_OpenDeviceByDevInst(DWORD devInst) {
    const char* name = "CUpxTransfers::Qn_OpenDeviceByDevInst";
    if (!m_driverUse.Acquire()) {
        Log(LOG_LEVEL_INFO, name, "KovUpx_Init Fail,ErrorCode is %d\n", GetLastError());
        return -1;
    }
    // What an earlier open left is let go before the record is cleared.
    if (Valid(m_device.hDevice)) CloseHandle(m_device.hDevice);
    if (m_device.qwProxyContext) KovUpx_Close(m_device.qwProxyContext);
    m_device = QN_HUB_DEVICE{};
    std::memcpy(m_device.magic, "QNHD", 4);
    m_device.dwRefCount = 1;

    const std::wstring instanceId = devicelib::InstanceIdOf(devInst);
    devicelib::DeviceSet set(devicelib::DeviceSetOf(instanceId));
    if (!set.valid()) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "SetupDiGetClassDevs failed %d\n", error);
        return static_cast<int>(error);
    }
    SP_DEVINFO_DATA devInfo{};
    // SetupAPI checks this size and rejects the structure when it is not filled in.
    devInfo.cbSize = sizeof devInfo;
    // The set was built from this device's instance ID, so its first entry is taken as the device.
    if (!SetupDiEnumDeviceInfo(set.get(), 0, &devInfo)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "SetupDiEnumDeviceInfo failed %d\n", error);
        return static_cast<int>(error);
    }
    WCHAR info[kLocationInfoChars] = {};
    DWORD type = 0;
    // The location only supplies the port number, so a failure here is logged and the open goes on
    // with port 0. The size is passed in bytes, not characters.
    if (!SetupDiGetDeviceRegistryPropertyW(set.get(), &devInfo, SPDRP_LOCATION_INFORMATION, &type,
                                           reinterpret_cast<BYTE*>(info), sizeof info, nullptr)) {
        Log(LOG_LEVEL_INFO, name, "OpenQnCam::SetupDiGetDeviceRegistryProperty error %d\n", GetLastError());
        m_device.dwDevLocation[0] = 0;
    } else {
        // Registry strings need not end in a zero, so one is forced before the text is parsed.
        info[kLocationInfoChars - 1] = L'\0';
        DWORD port = 0;
        if (devicelib::PortOfLocationInformation(info, &port)) m_device.dwDevLocation[0] = port;
    }
    m_device.dwLocationCount = 1;
    Log(LOG_LEVEL_DETAIL, name, "[1] Got port num %d\n", m_device.dwDevLocation[0]);
    LogW(LOG_LEVEL_INFO, name, L"Checking device %s\n", instanceId);

    // The handle belongs to this function until QnProxy_Open succeeds; only then does it move into
    // m_device, where Qn_CloseDevice closes it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (DWORD error = GetDevInstInterfaceHandle(devInst, GUID_DEVINTERFACE_USB_HUB, &handle)) {
        Log(LOG_LEVEL_INFO, name, "GetDevInstInterfaceHandle fail %d\n", error);
        return static_cast<int>(error);
    }
    Log(LOG_LEVEL_DETAIL, name, "QnProxy_Open by handle %08X\n", handle);
    ULONGLONG context = 0;
    if (!QnProxy_Open(KOV_UPX_OPEN_MODE, handle, &context)) {
        // Saved first, because the log call and CloseHandle may both change the last error.
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "QnProxy_Open failed %d, device handle : %08X\n", error, handle);
        if (Valid(handle)) CloseHandle(handle);
        return static_cast<int>(error);
    }
    m_device.qwProxyContext = context;
    m_device.hDevice = handle;
    Log(LOG_LEVEL_DETAIL, name, "QnProxy_Open hDev=%08X\n", context);
    return 0;
}

// The result speaks only of the driver use: 0 when it was released, -1 when it was not. With the
// context at 0, later requests return -1 without reaching the driver.
int CUpxTransfers::Qn_CloseDevice() {
    // The handle is cleared with the rest, so that a second close (a device
    // removal closes twice) closes nothing.
    if (Valid(m_device.hDevice)) CloseHandle(m_device.hDevice);
    m_device.hDevice = nullptr;
    if (m_device.qwProxyContext) KovUpx_Close(m_device.qwProxyContext);
    m_device.qwProxyContext = 0;
    m_device.dwDevInst = 0;
    m_device.dwLocationCount = 0;
    return m_driverUse.Release() ? 0 : -1;
}

// The result may be a Win32 error, a USBD status or -1. A stall, status 0xC0000004, turns negative
// as an int, so callers must test for non-zero and not for a positive value.
int CUpxTransfers::Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                                DWORD timeoutMs) {
    const char* name = "CUpxTransfers::Qn_SendVDCmd";
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> RequestType: 0x%02x, Request: 0x%02x\n", requestType, request);
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> wValue: 0x%04x, wIndex: 0x%04x\n", value, index);
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> dwLength: 0x%x\n", length);
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> ulTimeout: 0x%x\n", timeoutMs);
    if (m_device.qwProxyContext == 0) return -1;
    // The setup packet says the length in 16 bits: a longer transfer would
    // go out cut short and still look like a success.
    if (length > kMaxControlTransfer) {
        Log(LOG_LEVEL_ERROR, name, "Send Cmd Fail,dwLength 0x%x is over 0xffff\n", length);
        return ERROR_INVALID_PARAMETER;
    }
    KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(m_bWow64 != 0, requestType, request, value, index, buffer, length);
    DWORD result = 0;
    // Under WOW64 the URB holds the buffer address in 32 bits; a larger address would be cut and
    // point the driver at other memory, so the request is not sent.
    if (!urb.Fits()) {
        Log(LOG_LEVEL_ERROR, name, "Buffer address %p does not fit the 32-bit driver's URB\n", buffer);
        result = ERROR_NOT_SUPPORTED;
    } else if (!KovUpx_SendUrb(m_device.qwProxyContext, urb.Data(), timeoutMs)) {
        result = GetLastError();
        Log(LOG_LEVEL_INFO, name, "KovUpx_SendUrb failed %d\n", result);
    } else if (urb.Status() != 0) {
        // The device refused the request (a stall, or no answer): that is a
        // failed request, whatever the driver call said.
        result = urb.Status();
        Log(LOG_LEVEL_INFO, name, "Vendor request failed, URB status %08x\n", result);
    }
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> return %d\n", result);
    return static_cast<int>(result);
}

// The setup pointer must lead to eight readable bytes. Callers choose only whether there is a data
// stage; the direction follows from the request byte, which is why Qn_CtlPipeOut and Qn_CtlPipeIn
// make the same call.
int CUpxTransfers::Qn_SendPacket(const BYTE* setup, BYTE* buffer, bool noData) {
    const char* name = "CUpxTransfers::Qn_SendPacket";
    if (!noData && buffer == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD flags = 0;
    switch (setup[1]) {
    case kI2cWrite:
    case kI2cConfiguration:
        // Without the IN flag the transfer goes from the host to the device.
        flags = USBD_DEFAULT_PIPE_TRANSFER;
        break;
    case kI2cRead:
        flags = USBD_DEFAULT_PIPE_TRANSFER | USBD_TRANSFER_DIRECTION_IN;
        break;
    default:
        Log(LOG_LEVEL_ERROR, name, "ERROR,SetupPacket[1] Value 0x%x\n", setup[1]);
        return -1;
    }
    // Views the caller's bytes as the array reference that ControlTransfer takes, without copying
    // them.
    const BYTE(&packet)[8] = *reinterpret_cast<const BYTE(*)[8]>(setup);
    // wLength is stored low byte first: 0x10 then 0x01 gives 0x0110, or 272 bytes. Without a data
    // stage the length is 0, whatever the packet says.
    const DWORD length = noData ? 0 : MAKEWORD(setup[6], setup[7]);
    KOV_UPX_URB urb = KOV_UPX_URB::ControlTransfer(m_bWow64 != 0, packet, noData ? nullptr : buffer, flags, length);
    if (!urb.Fits()) {
        Log(LOG_LEVEL_ERROR, name, "Buffer address %p does not fit the 32-bit driver's URB\n", buffer);
        return ERROR_NOT_SUPPORTED;
    }
    return Qn_SendUrb(&urb);
}

int CUpxTransfers::Qn_CtlPipeNoDataOut(const BYTE* setup) { return Qn_SendPacket(setup, nullptr, true); }
int CUpxTransfers::Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) { return Qn_SendPacket(setup, buffer, false); }
int CUpxTransfers::Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) { return Qn_SendPacket(setup, buffer, false); }

int CUpxTransfers::Qn_SendUrb(KOV_UPX_URB* urb) {
    const char* name = "CUpxTransfers::Qn_SendUrb";
    if (urb == nullptr) return ERROR_INVALID_PARAMETER;
    if (m_device.qwProxyContext == 0) return -1;
    // The driver's own failure is looked at first, since the URB status means something only once
    // the request went through.
    if (!KovUpx_SendUrb(m_device.qwProxyContext, urb->Data(), kUrbTimeoutMs)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "Send Urb Fail,Error Code is %08x\n", error);
        return static_cast<int>(error);
    }
    if (DWORD status = urb->Status()) {
        Log(LOG_LEVEL_ERROR, name, "Send Urb Fail,pURB->UrbHeader.Status is %08x\n", status);
        return static_cast<int>(status);
    }
    return 0;
}

// Reads the device descriptor, repeating the read while the hub wakes from suspend, and derives
// the speed class from it. ERROR_NOT_READY is the only error that is retried.
int CUpxTransfers::Qn_GetSpeed(DWORD* speed) {
    const char* name = "CUpxTransfers::Qn_GetSpeed";
    if (m_device.qwProxyContext == 0) return -1;
    BYTE descriptor[USB_DEVICE_DESCRIPTOR_SIZE];
    for (DWORD retries = 0;; ++retries) {
        // A read the device answered short leaves the last error alone;
        // from zeros, what came back is read and the rest is 0.
        std::memset(descriptor, 0, sizeof descriptor);
        // Clears any earlier error, so that a failed read with the last error still 0 can be
        // recognised as a short answer and accepted.
        SetLastError(ERROR_SUCCESS);
        if (KovUpx_GetDeviceDescriptor(m_device.qwProxyContext, descriptor)) break;
        const DWORD error = GetLastError();
        if (error == ERROR_SUCCESS) break;
        if (error != ERROR_NOT_READY) {
            Log(LOG_LEVEL_ERROR, name, "QnHub_OpenDevice check SS resume fail %d\n", error);
            return static_cast<int>(error);
        }
        // As long as the hub family waits for a hub, and no longer.
        if (retries == kHubWakeRetries) {
            Log(LOG_LEVEL_ERROR, name, "Device still waking from SS after %d retries of %d ms\n", retries,
                kHubWakeRetryMs);
            return ERROR_NOT_READY;
        }
        Sleep(kHubWakeRetryMs);
        Log(LOG_LEVEL_ERROR, name, "QnHub_OpenDevice wait for device to wakeup from SS\n");
    }
    Log(LOG_LEVEL_ERROR, name,
        "Device Descriptor: bDescriptorType:%x, bcdUSB:%x, bDeviceClass:%x, bDeviceSubClass:%x, "
        "bDeviceProtocol:%x\n",
        descriptor[1], MAKEWORD(descriptor[2], descriptor[3]), descriptor[4], descriptor[5], descriptor[6]);
    // The class is kept in the record as well, so a caller may pass null and still have it
    // refreshed.
    m_device.dwKind = devicelib::SpeedClassOfDescriptor(descriptor);
    if (speed) *speed = m_device.dwKind;
    return 0;
}

// Returns 1 for an elevated process and 0 otherwise; a token that cannot be opened or queried
// counts as not elevated.
int CUpxTransfers::IsRunasAdmin() {
    const char* name = "CUpxTransfers::IsRunasAdmin";
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // Vista is major version 6 and XP is 5. A failed version query also gives 0 and so takes the
    // path for older systems.
    m_bVistaOrLater = GetVersionExW(&version) && version.dwMajorVersion > 5 ? 1 : 0;
    // Before Vista there is no elevation: every administrator runs as one.
    if (!m_bVistaOrLater) return 1;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
    int result = 0;
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned)) {
        Log(LOG_LEVEL_DETAIL, name, "GetTokenInformation return TRUE\n");
        // The elevation field is read only when the whole structure was filled in.
        if (returned == sizeof elevation) {
            Log(LOG_LEVEL_DETAIL, name, "tokenEle.TokenIsElevated=%d\n", elevation.TokenIsElevated);
            result = elevation.TokenIsElevated != 0 ? 1 : 0;
        }
    }
    CloseHandle(token);
    Log(LOG_LEVEL_DETAIL, name, "IsRunasAdmin return %d\n", result);
    return result;
}

// Replaces from left to right in place. An empty search text is turned away because it matches at
// every position and the loop would not end.
void CUpxTransfers::ReplaceAllString(std::wstring& text, const std::wstring& from, const std::wstring& to) {
    if (from.empty()) {
        Log(LOG_LEVEL_INFO, "CUpxTransfers::ReplaceAllString", "Make sure string is exist\n");
        return;
    }
    // The search resumes behind the inserted text, so a replacement that contains the search text
    // is not replaced again: "a" to "aa" turns "aba" into "aabaa" and stops.
    for (std::size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}
