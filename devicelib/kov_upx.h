// The user-mode side of KovUpx, our USB proxy driver. Given an open handle
// on a USB device's interface, the driver hands out a proxy context; URBs
// submitted through that context reach the device and are completed in the
// caller's memory. Every request is synchronous.
//
// Functions returning int give 1 for success and 0 for failure, with the
// reason in the last error.
#pragma once

#include "devicelib/kov_upx_layout.h"
#include "devicelib/proxy_driver_loader.h"
#include "platform/win_types.h"

// Installs (or opens) the driver. 1 at once when it is already open.
int KovUpx_Init();
// Releases the driver; always 1.
int KovUpx_UnInit();

// One user's hold on the driver. The library has several users in one
// process (the hub transport, each billboard proxy transport), and the
// driver's handle is shared by them all, so each holds at most one use:
// the first use in the process installs or opens the driver through
// KovUpx_Init, and only the release of the last one closes and, when no
// other process needs it, removes it through KovUpx_UnInit. A user that
// lets go never takes the driver away from the others.
class CProxyDriverUse {
public:
    // Owners release before they go: the library's static users outlive the
    // driver's own state at exit, so the destructor releases nothing.
    CProxyDriverUse() = default;
    CProxyDriverUse(const CProxyDriverUse&) = delete;
    CProxyDriverUse& operator=(const CProxyDriverUse&) = delete;

    // Takes this user's use when it holds none; 1 when the driver is open
    // (KovUpx_Init's result), 0 with the last error set. A failed attempt
    // takes no use.
    int Acquire();
    // Gives this user's use back, when it holds one; always 1.
    int Release();
    bool Held() const { return m_held; }

    // The uses held in the process.
    static int UsesInProcess();

private:
    bool m_held = false;
};
// Opens a proxy context on an interface handle; *context is cleared first.
// INVALID_HANDLE_VALUE fails with ERROR_INVALID_PARAMETER before anything
// is sent, a driver that is not open with ERROR_PATH_NOT_FOUND.
int QnProxy_Open(DWORD mode, HANDLE interfaceHandle, ULONGLONG* context);
int KovUpx_Close(ULONGLONG context);
// Sends the URB at that address; on 1 the caller reads its Status and
// TransferBufferLength. An address that the 32-bit request record of an x86
// machine cannot carry is refused with ERROR_NOT_SUPPORTED.
int KovUpx_SendUrb(ULONGLONG context, void* urb, DWORD timeoutMs);
// Reads the 18-byte device descriptor; 1 only when the request succeeded,
// the URB's Status is 0 and exactly 18 bytes came back.
int KovUpx_GetDeviceDescriptor(ULONGLONG context, BYTE* descriptor);
// Closes the channel to the USB-C controller's SPB driver when one is open;
// 0 or a Win32 error code.
DWORD QnSpb_Close();

// The descriptor of the driver; its WOW64 flag decides the layouts.
const PROXY_DRIVER_DESC& KovUpx_Descriptor();
