// ITransfers: one USB transport of a property object (WinUSB, the KovUpx
// proxy driver, HID). Every operation returns 0 for success, else a Win32
// error code, a USBD status, 87 or -1 as each transport states; -1 also
// means the transport has no device open or does not carry the operation.
// The order of the operations is fixed; nothing may be inserted or moved.
#pragma once

#include "devicelib/kov_upx_layout.h"
#include "platform/win_types.h"

class ITransfers {
public:
    virtual ~ITransfers() = default;
    virtual int Qn_OpenDeviceByDevInst(DWORD devInst) = 0;
    virtual int Qn_CloseDevice() { return -1; }
    virtual int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                             DWORD timeoutMs) = 0;
    // The setup packets are eight bytes; the data stage is their wLength.
    virtual int Qn_CtlPipeNoDataOut(const BYTE* setup) { return -1; }
    virtual int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) { return -1; }
    virtual int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) { return -1; }
    // The speed class: 0 other, 1 full, 2 high, 3 SuperSpeed.
    virtual int Qn_GetSpeed(DWORD* speed) { return -1; }
    virtual int Qn_SendUrb(KOV_UPX_URB* urb) { return -1; }
    virtual int Qn_TurnOnSS(DWORD devInst) { return 0; }
    virtual int Qn_TurnOffSS(DWORD devInst, DWORD* previous) { return 0; }
    virtual int Qn_TurnOffSS(DWORD devInst) { return 0; }
};
