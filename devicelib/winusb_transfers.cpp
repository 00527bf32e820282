/*
 * Opens a USB device through WinUSB, sends control requests to it, reads its speed and switches
 * its auto-suspend policy. OpenUnder fills the three handles and the open flag together as its
 * last step, and Qn_CloseDevice, which reopening and destruction also go through, takes them back.
 * Vendor commands and ready-made setup packets meet in Transfer, which starts an overlapped
 * transfer and waits for it. All transfers of an object share one event, so one must be over
 * before the next begins. Requests made with no device open answer -1, and errors from WinUSB come
 * back as Win32 codes.
 */
#include "devicelib/winusb_transfers.h"

#include <cstring>
#include <vector>

#include "devicelib/bb_tree.h"
#include "devicelib/hub_transport.h"
#include "devicelib/msg.h"
#include "devicelib/process_token.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/win_errors.h"

namespace {

// For ready-made setup packets, whose senders have no time-out parameter.
constexpr DWORD kPacketTimeoutMs = 5000;
// The most a control transfer moves: wLength is 16 bits.
constexpr DWORD kMaxControlTransfer = 0xFFFF;
// Not a Win32 code, so the opener can tell "look under another class" from a device that was found
// but could not be opened.
constexpr int kNotUnderClass = -1;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogW(int level, const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(level, name, format, args...);
}

// Reads the 8 setup bytes as USB lays them out, low byte first in each word. C0 D6 34 12 00 00 40
// 00 gives Value 0x1234, Index 0 and Length 0x0040, that is 64. The caller must supply all 8
// bytes.
WINUSB_SETUP_PACKET PacketOf(const BYTE* setup) {
    WINUSB_SETUP_PACKET packet{};
    packet.RequestType = setup[0];
    packet.Request = setup[1];
    packet.Value = MAKEWORD(setup[2], setup[3]);
    packet.Index = MAKEWORD(setup[4], setup[5]);
    packet.Length = MAKEWORD(setup[6], setup[7]);
    return packet;
}

bool Valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

}  // namespace

CWinUsbTransfers::~CWinUsbTransfers() { Qn_CloseDevice(); }

bool CWinUsbTransfers::CheckIsRunAdmin() { return devicelib::ProcessIsElevated("CWinUsbTransfers::CheckIsRunAdmin"); }

int CWinUsbTransfers::Qn_OpenDeviceByDevInst(DWORD devInst) {
    const char* name = "CWinUsbTransfers::Qn_OpenDeviceByDevInst";
    const bool elevated = CheckIsRunAdmin();
    Log(LOG_LEVEL_DETAIL, name, "Current process is run on %s privilege\n",
        elevated ? "administrator" : "non-administrator");
    // Refused before the close below, so a device that is already open stays open.
    if (devInst == 0) return -1;
    Log(LOG_LEVEL_INFO, name, "dwInst is %d\n", devInst);
    // An open device is let go first, so that nothing it held is lost.
    Qn_CloseDevice();
    // Only kNotUnderClass leads to the second class. A device that was found but answered, say,
    // error 5 from CreateFileW is reported with that 5 and not tried again.
    int result = OpenUnder(GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD, devInst);
    // Elevated, the finder has registered our class on every device it
    // can reach; not elevated, it could not, so the generic class is asked.
    if (result == kNotUnderClass && !elevated) result = OpenUnder(GUID_DEVINTERFACE_USB_DEVICE, devInst);
    return result;
}

// Finds the node in the class, reads the path of its first interface, then makes the file, the
// WinUSB handle and the event in that order. Failures up to the path give kNotUnderClass, later
// ones the Win32 error. The members are set only after all steps succeeded, so a failure leaves
// the object closed.
int CWinUsbTransfers::OpenUnder(const GUID& interfaceClass, DWORD devInst) {
    const char* name = "CWinUsbTransfers::Qn_OpenDeviceByDevInst";
    devicelib::DeviceSet set(
        SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return kNotUnderClass;
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    bool found = false;
    // The match is tested before the next enumeration, so devInfo still describes the device found
    // when the loop stops.
    for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i) found = devInfo.DevInst == devInst;
    if (!found) return kNotUnderClass;

    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set.get(), &devInfo, &interfaceClass, 0, &iface)) {
        LogW(LOG_LEVEL_ERROR, name, L"SetupDiEnumDeviceInterfaces FAIL,ErrorCode is %08x\n", GetLastError());
        return kNotUnderClass;
    }
    DWORD size = 0;
    // Asking without a buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER and yield the size
    // in bytes; any other error is a real one.
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &size, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        LogW(LOG_LEVEL_ERROR, name, L"SetupDiGetDeviceInterfaceDetail FAIL,ErrorCode is %08x\n", GetLastError());
        return kNotUnderClass;
    }
    // DWORDs give the structure its alignment. The size is rounded up with one to spare: 90 bytes
    // become 23 + 1 = 24 DWORDs, and even size 0 leaves room for cbSize.
    std::vector<DWORD> room((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room.data());
    // The size of the fixed structure, not of the buffer; SetupAPI rejects other values.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail, size, nullptr, nullptr)) {
        LogW(LOG_LEVEL_ERROR, name, L"SetupDiGetDeviceInterfaceDetail FAIL,ErrorCode is %08x\n", GetLastError());
        return kNotUnderClass;
    }

    // WinUSB needs a file opened for overlapped I/O, and Transfer relies on it to limit its waits.
    HANDLE file = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Saved before logging, which may itself change the thread's last error.
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "CreateFile Fail,ErrorCode is %08x\n", error);
        return static_cast<int>(error);
    }
    WINUSB_INTERFACE_HANDLE usb = INVALID_HANDLE_VALUE;
    if (!WinUsb_Initialize(file, &usb)) {
        const DWORD error = GetLastError();
        LogW(LOG_LEVEL_ERROR, name, L"Init WinUsbHandle Fail.Error Code is %d\n", error);
        CloseHandle(file);
        return static_cast<int>(error);
    }
    // Auto-reset and unsignalled: the wait in Transfer that it ends also clears it for the next
    // transfer.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD error = GetLastError();
        LogW(LOG_LEVEL_ERROR, name, L"Create Event Fail.Error Code is %d\n", error);
        WinUsb_Free(usb);
        CloseHandle(file);
        return static_cast<int>(error);
    }
    m_hDevice = file;
    m_hWinUsb = usb;
    m_hEvent = event;
    m_bOpen = 1;
    return 0;
}

// Clearing the flag first makes a second close do nothing. The result speaks only of WinUsb_Free:
// the file and the event are closed either way, so -1 does not mean the device is still open.
int CWinUsbTransfers::Qn_CloseDevice() {
    if (!m_bOpen) return 0;
    Log(LOG_LEVEL_INFO, "CWinUsbTransfers::Qn_CloseDevice", "Close Winusb Handle\n");
    m_bOpen = 0;
    // WinUSB goes before the file it was made on.
    const BOOL freed = WinUsb_Free(m_hWinUsb);
    m_hWinUsb = INVALID_HANDLE_VALUE;
    if (Valid(m_hDevice)) CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
    if (m_hEvent) CloseHandle(m_hEvent);
    m_hEvent = nullptr;
    return freed ? 0 : -1;
}

// Starts the transfer, waits for its end and returns 0 or the error. A time-out of 30000 or
// INFINITE becomes 10000 ms, while 0 means hardly any wait, not an unlimited one. The buffer must
// hold length bytes until this returns.
int CWinUsbTransfers::Transfer(const char* name, const WINUSB_SETUP_PACKET& setup, BYTE* buffer, ULONG length,
                               DWORD timeoutMs) {
    if (!m_bOpen) {
        Log(LOG_LEVEL_ERROR, name, "Error,Can't Open WinUSBHandle.\n");
        return -1;
    }
    // Lives on this stack frame, so the function must not return while the transfer is pending.
    OVERLAPPED overlapped{};
    overlapped.hEvent = m_hEvent;
    const BOOL started = WinUsb_ControlTransfer(m_hWinUsb, setup, buffer, length, nullptr, &overlapped);
    DWORD error = started ? ERROR_SUCCESS : GetLastError();
    if (timeoutMs > kMaxTimeoutMs) {
        LogW(LOG_LEVEL_INFO, name, L"Timeout > 10s,Set Timeout = 10 s \n");
        timeoutMs = kMaxTimeoutMs;
    }
    // A transfer that WinUSB refused at once never completes: its error is
    // the answer, not a time-out after waiting for nothing.
    if (started || error == ERROR_IO_PENDING) {
        // The byte count stays here: a read that ends early with fewer bytes also returns 0.
        DWORD moved = 0;
        const DWORD wait = WaitForSingleObject(m_hEvent, timeoutMs);
        if (wait == WAIT_OBJECT_0) {
            // The event says only that the transfer ended; this call tells whether it succeeded.
            error = WinUsb_GetOverlappedResult(m_hWinUsb, &overlapped, &moved, FALSE) ? ERROR_SUCCESS : GetLastError();
        } else {
            // Fixed before the cancel, and kept even if the transfer completes in the meantime. A
            // command reported as timed out may therefore have reached the device.
            error = wait == WAIT_TIMEOUT ? WAIT_TIMEOUT_ERROR : GetLastError();
            // The transfer must not complete later into the caller's buffer
            // or into this OVERLAPPED: cancel it and wait until it is done.
            CancelIoEx(m_hDevice, &overlapped);
            WinUsb_GetOverlappedResult(m_hWinUsb, &overlapped, &moved, TRUE);
        }
    }
    if (error == ERROR_SUCCESS) return 0;
    LogW(LOG_LEVEL_ERROR, name, L"Send FAIL,Last Error Code is %x\n", error);
    LogW(LOG_LEVEL_INFO, name,
         L"RequestType is 0x%02x,request is 0x%02x,wValue is 0x%02x,wIndex is 0x%02x,pBufLen is %d\n",
         setup.RequestType, setup.Request, setup.Value, setup.Index, length);
    return static_cast<int>(error);
}

int CWinUsbTransfers::Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer,
                                   DWORD length, DWORD timeoutMs) {
    const char* name = "CWinUsbTransfers::Qn_SendVDCmd";
    // The setup packet says the length in 16 bits: a longer transfer would
    // go out cut short and still look like a success.
    if (length > kMaxControlTransfer) {
        Log(LOG_LEVEL_ERROR, name, "Send Cmd Fail,dwLength 0x%x is over 0xffff\n", length);
        return ERROR_INVALID_PARAMETER;
    }
    // The cast loses nothing after the check above; without that, 0x10005 would be announced as 5.
    WINUSB_SETUP_PACKET setup{requestType, request, value, index, static_cast<USHORT>(length)};
    return Transfer(name, setup, buffer, length, timeoutMs);
}

int CWinUsbTransfers::Qn_SendPacket(const BYTE* setup, BYTE* buffer, ULONG length) {
    return Transfer("CWinUsbTransfers::Qn_SendPacket", PacketOf(setup), buffer, length, kPacketTimeoutMs);
}

int CWinUsbTransfers::Qn_CtlPipeNoDataOut(const BYTE* setup) { return Qn_SendPacket(setup, nullptr, 0); }

// The buffer must hold as many bytes as setup bytes 6 and 7 say. The direction comes from the top
// bit of setup[0], not from which of the two methods is called.
int CWinUsbTransfers::Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) {
    return Qn_SendPacket(setup, buffer, PacketOf(setup).Length);
}

int CWinUsbTransfers::Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) {
    return Qn_SendPacket(setup, buffer, PacketOf(setup).Length);
}

int CWinUsbTransfers::Qn_GetSpeed(DWORD* speed) {
    if (!m_bOpen) return -1;
    UCHAR value = 0;
    ULONG length = sizeof value;
    if (!WinUsb_QueryDeviceInformation(m_hWinUsb, DEVICE_SPEED, &length, &value))
        return static_cast<int>(GetLastError());
    // WinUSB's numbering (1 low, 2 full, 3 high speed) read as the speed
    // classes of the hub family, as the program always has.
    *speed = value == 1 ? 1 : value == 3 ? 2 : 0;
    return 0;
}

// Does not check that a device is open; its callers do so first. The failure text must take the
// error code as its one argument.
int CWinUsbTransfers::SetAutoSuspend(const char* name, const char* failure, UCHAR value) {
    if (!WinUsb_SetPowerPolicy(m_hWinUsb, AUTO_SUSPEND, sizeof value, &value)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, failure, error);
        return static_cast<int>(error);
    }
    return 0;
}

// Acts on the open device and ignores the device instance. Success is 0 here, whereas the proxy
// transport's switch returns 1 for it.
int CWinUsbTransfers::Qn_TurnOnSS(DWORD) {
    if (!m_bOpen) return -1;
    return SetAutoSuspend("CWinUsbTransfers::Qn_TurnOnSS", "Turn on AUTO SUSPEND Failed,Error Code:%d\n", 1);
}

int CWinUsbTransfers::Qn_TurnOffSS(DWORD, DWORD* previous) {
    const char* name = "CWinUsbTransfers::Qn_TurnOffSS";
    if (!m_bOpen) return -1;
    UCHAR value = 0;
    ULONG length = sizeof value;
    if (!WinUsb_GetPowerPolicy(m_hWinUsb, AUTO_SUSPEND, &length, &value)) {
        const DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "Query Power Policy Failed,Error Code:%d\n", error);
        return static_cast<int>(error);
    }
    // Stored before the switch, so the old setting is known even when switching off then fails;
    // when the query fails, neither it nor the policy is touched.
    if (previous) *previous = value == 1 ? 0xFFFFFFFFu : 0;
    return SetAutoSuspend(name, "Turn off AUTO SUSPEND Failed,Error Code:%d\n", 0);
}

int CWinUsbTransfers::Qn_TurnOffSS(DWORD) {
    if (!m_bOpen) return -1;
    return SetAutoSuspend("CWinUsbTransfers::Qn_TurnOffSS", "Turn off AUTO SUSPEND Failed,Error Code:%d\n", 0);
}
