// The WinUSB transport of the billboard property object: a device bound to
// WinUSB, found under our billboard interface class (or, when the process
// is not elevated and so cannot have registered that class, under the
// generic USB-device class), opened for overlapped I/O; every control
// transfer is overlapped and waited for at most 10 s.
#pragma once

#include "devicelib/transfers.h"
#include "platform/winusb.h"

class CWinUsbTransfers : public ITransfers {
public:
    // The longest any transfer is waited for; longer time-outs are cut.
    static constexpr DWORD kMaxTimeoutMs = 10000;

    CWinUsbTransfers() = default;
    ~CWinUsbTransfers() override;
    CWinUsbTransfers(const CWinUsbTransfers&) = delete;
    CWinUsbTransfers& operator=(const CWinUsbTransfers&) = delete;

    // 0, -1 when the device is under neither class (or devInst is 0), else
    // the Win32 error of the step that failed.
    int Qn_OpenDeviceByDevInst(DWORD devInst) override;
    // 0 when not open; else 0 when WinUSB let go of the interface, -1 if not.
    int Qn_CloseDevice() override;
    // A length the setup packet's 16-bit wLength cannot carry is refused
    // with 87 before anything is sent.
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs) override;
    int Qn_CtlPipeNoDataOut(const BYTE* setup) override;
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) override;
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) override;
    // WinUSB's DEVICE_SPEED 1 gives 1, 3 gives 2, anything else 0.
    int Qn_GetSpeed(DWORD* speed) override;
    int Qn_TurnOnSS(DWORD devInst) override;
    // *previous becomes all bits set when AUTO_SUSPEND was 1, else 0.
    int Qn_TurnOffSS(DWORD devInst, DWORD* previous) override;
    int Qn_TurnOffSS(DWORD devInst) override;

    // The process token is elevated.
    static bool CheckIsRunAdmin();

private:
    // -1 when the device is not under the class or its interface cannot be
    // read, so that the next class may be tried.
    int OpenUnder(const GUID& interfaceClass, DWORD devInst);
    int Qn_SendPacket(const BYTE* setup, BYTE* buffer, ULONG length);
    int Transfer(const char* name, const WINUSB_SETUP_PACKET& setup, BYTE* buffer, ULONG length, DWORD timeoutMs);
    int SetAutoSuspend(const char* name, const char* failure, UCHAR value);

    DWORD m_bOpen = 0;
    WINUSB_INTERFACE_HANDLE m_hWinUsb = INVALID_HANDLE_VALUE;
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    HANDLE m_hEvent = nullptr;
};
