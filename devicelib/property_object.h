// IPropertyEx: the property object the request dispatcher (CRequestCMD)
// holds, which chooses the road every device request takes. The billboard
// and HID families implement the USB operations, the EC family the port and
// mapped-memory ones; every operation an implementation leaves alone keeps
// the body here, so a request on the wrong road fails (-1) instead of doing
// something else.
//
// The order of the operations is the library's fixed slot order; nothing
// may be inserted or moved. Results are 0 for success, else an error code,
// except InitProxyDriver and ZH_UnInitProxyDriver (non-zero for success)
// and IsBBDevice and Qn_IsKvHid (non-zero for yes).
#pragma once

#include "platform/win_types.h"

class IPropertyEx {
public:
    virtual ~IPropertyEx() = 0;
    virtual int Qn_OpenDeviceByDevInst(DWORD devInst) { return -1; }
    virtual int Qn_CloseDevice() { return -1; }
    virtual int InitProxyDriver() = 0;
    virtual int ZH_UnInitProxyDriver() = 0;
    virtual int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                             DWORD timeoutMs) {
        return -1;
    }
    virtual int Qn_WritePortUCHAR(DWORD port, BYTE value) { return -1; }
    virtual int Qn_ReadPortUCHAR(DWORD port, BYTE* value) { return -1; }
    virtual int Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length) { return -1; }
    virtual int Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length) { return -1; }
    // The setup packets are eight bytes; the data stage is their wLength.
    virtual int Qn_CtlPipeNoDataOut(const BYTE* setup) { return -1; }
    virtual int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) { return -1; }
    virtual int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) { return -1; }
    // The speed class: 0 other, 1 full, 2 high, 3 SuperSpeed.
    virtual int Qn_GetSpeed(DWORD* speed) { return -1; }
    // Kept for the slot order; no object overrides it and nothing calls it.
    virtual int ReservedSlot14(DWORD, DWORD) { return 0; }
    virtual int IsBBDevice(DWORD devInst) { return 0; }
    virtual int Qn_IsKvHid(DWORD devInst) { return 0; }
    // Kept for the slot order; no object overrides them and nothing calls them.
    virtual int ReservedSlot17(DWORD) { return 0; }
    virtual int ReservedSlot18(DWORD) { return 0; }
    virtual int ReservedSlot19(DWORD) { return 0; }
};

inline IPropertyEx::~IPropertyEx() = default;
