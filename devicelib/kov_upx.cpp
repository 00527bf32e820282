/*
 * Opens contexts on USB interface handles, submits URBs through them and closes them, each step
 * being one synchronous request on the handle in g_kovUpx. The expected order is to acquire a use,
 * open a context, send URBs, close the context and release the use. Records are built after the
 * driver check, with the descriptor's wow64 flag choosing their layout. A mutex and a counter keep
 * the shared driver open until the last use is released. QnSpb_Close works on a separate handle.
 */
#include "devicelib/kov_upx.h"

#include <mutex>

#include "devicelib/carried_driver_images.h"
#include "devicelib/msg.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/sync.h"
#include "platform/win_errors.h"

namespace {

constexpr DWORD kDescriptorTimeoutMs = 5000;
constexpr DWORD IOCTL_KVUSBCSPB_CLOSE = 0x4001C04;

PROXY_DRIVER_DESC g_kovUpx;

// Held across opening and closing as well as counting. Direct calls to KovUpx_Init and
// KovUpx_UnInit do not take it and are not counted.
std::mutex g_usesMutex;
int g_uses = 0;

// No operation of the library opens the SPB channel; it stays "not open".
HANDLE g_spbChannel = INVALID_HANDLE_VALUE;

bool DriverOpen() {
    if (g_kovUpx.device) return true;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
}

// With `output` set, the request record is also the answer buffer, so the driver's reply
// overwrites it in place.
bool Control(DWORD code, KOV_UPX_REQUEST& request, bool output) {
    DWORD returned = 0;
    return DeviceIoControl(g_kovUpx.device, code, request.Data(), request.Size(), output ? request.Data() : nullptr,
                           output ? request.Size() : 0, &returned, nullptr) != FALSE;
}

}  // namespace

const PROXY_DRIVER_DESC& KovUpx_Descriptor() { return g_kovUpx; }

int KovUpx_Init() {
    if (g_kovUpx.device) return 1;
    FillCarriedDriverDesc(&g_kovUpx, L"KovUpx");
    return InstallProxyDriver(&g_kovUpx);
}

int KovUpx_UnInit() { return UninstallProxyDriver(&g_kovUpx); }

int CProxyDriverUse::Acquire() {
    std::lock_guard lock(g_usesMutex);
    // Opens the driver again when someone closed it under the users.
    const int ready = KovUpx_Init();
    // A repeated Acquire by the same user checks the driver again but adds no second use, so one
    // Release is enough.
    if (ready && !m_held) {
        m_held = true;
        ++g_uses;
    }
    return ready;
}

int CProxyDriverUse::Release() {
    std::lock_guard lock(g_usesMutex);
    if (!m_held) return 1;
    m_held = false;
    // The m_held test above keeps the count from going below zero. With two uses, the first
    // release leaves 1 and the driver open; the second reaches 0 and closes it.
    if (--g_uses == 0) KovUpx_UnInit();
    return 1;
}

int CProxyDriverUse::UsesInProcess() {
    std::lock_guard lock(g_usesMutex);
    return g_uses;
}

int QnProxy_Open(DWORD mode, HANDLE interfaceHandle, ULONGLONG* context) {
    if (!context) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *context = 0;
    if (interfaceHandle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!DriverOpen()) return 0;
    KOV_UPX_REQUEST request(g_kovUpx.wow64 != FALSE);
    request.SetDeviceHandle(interfaceHandle);
    request.SetMode(mode);
    // The context comes back inside the record. On failure the caller's *context keeps the 0 set
    // above.
    if (!Control(IOCTL_KOVUPX_OPEN_CONTEXT, request, true)) return 0;
    *context = request.Context();
    return 1;
}

int KovUpx_Close(ULONGLONG context) {
    if (!DriverOpen()) return 0;
    KOV_UPX_REQUEST request(g_kovUpx.wow64 != FALSE);
    request.SetContext(context);
    return Control(IOCTL_KOVUPX_CLOSE_CONTEXT, request, false) ? 1 : 0;
}

// The record carries only the URB's address, so the URB and its buffer must stay valid until the
// call returns. A 1 means the request went through; the outcome of the transfer is in the URB.
int KovUpx_SendUrb(ULONGLONG context, void* urb, DWORD timeoutMs) {
    if (!DriverOpen()) return 0;
    KOV_UPX_REQUEST request(g_kovUpx.wow64 != FALSE);
    request.SetContext(context);
    request.SetTimeout(timeoutMs);
    if (!request.SetUrbAddress(urb)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "KovUpx_SendUrb",
                                      "URB address %p does not fit the 32-bit driver's request\n", urb);
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    return Control(IOCTL_KOVUPX_SEND_URB, request, false) ? 1 : 0;
}

int KovUpx_GetDeviceDescriptor(ULONGLONG context, BYTE* descriptor) {
    if (!DriverOpen()) return 0;
    KOV_UPX_URB urb = KOV_UPX_URB::DescriptorRequest(g_kovUpx.wow64 != FALSE, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                                     descriptor, USB_DEVICE_DESCRIPTOR_SIZE);
    // Checked before sending, because an address that does not fit is never written into the URB.
    if (!urb.Fits()) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "KovUpx_GetDeviceDescriptor",
                                      "Buffer address %p does not fit the 32-bit driver's URB\n", descriptor);
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    if (!KovUpx_SendUrb(context, urb.Data(), kDescriptorTimeoutMs)) return 0;
    return urb.Status() == 0 && urb.TransferBufferLength() == USB_DEVICE_DESCRIPTOR_SIZE ? 1 : 0;
}

DWORD QnSpb_Close() {
    if (g_spbChannel == INVALID_HANDLE_VALUE) return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    // GetLastError is read only when the call returns FALSE, so immediate completion leaves result
    // at 0. Only ERROR_IO_PENDING leads to the wait below.
    if (DeviceIoControl(g_spbChannel, IOCTL_KVUSBCSPB_CLOSE, nullptr, 0, nullptr, 0, nullptr, &overlapped) ||
        (result = GetLastError()) != ERROR_IO_PENDING) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "QnSpb_Close",
                                      "IOCTL_KVUSBCSPB_CLOSE OverLapped is not supported\n");
    } else {
        DWORD transferred = 0;
        // Waits without a time limit. The OVERLAPPED and its event are in use until this returns,
        // which is why the event is closed afterwards.
        result = GetOverlappedResult(g_spbChannel, &overlapped, &transferred, TRUE) ? 0 : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(g_spbChannel);
    // The handle is closed whatever the request's result; the reset makes a later call return 0 at
    // once.
    g_spbChannel = INVALID_HANDLE_VALUE;
    return result;
}
