// The billboard property object: the road of the billboard family's device
// requests. It does no I/O itself: it owns its USB transports, WinUSB first
// and then the KovUpx proxy driver, and forwards every USB operation to the
// one that opened the current device.
#pragma once

#include <memory>
#include <vector>

#include "devicelib/property_object.h"
#include "devicelib/transfers.h"

class CBBProperty : public IPropertyEx {
public:
    CBBProperty();
    // Closes the current transport and deletes them all.
    ~CBBProperty() override;
    CBBProperty(const CBBProperty&) = delete;
    CBBProperty& operator=(const CBBProperty&) = delete;

    // Closes the current transport, then asks each transport in turn; the
    // first that opens the device becomes the current one. 0, or -1 when
    // none opened it.
    int Qn_OpenDeviceByDevInst(DWORD devInst) override;
    // -1 without a current transport; else its close's result, and no
    // transport is current afterwards.
    int Qn_CloseDevice() override;
    // Logs the billboard topology; always 1, a missing topology never
    // fails the initialisation.
    int InitProxyDriver() override;
    // Releases nothing (the transports hold the driver); 1.
    int ZH_UnInitProxyDriver() override;
    // Forwarded to the current transport; -1 without one.
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs) override;
    int Qn_CtlPipeNoDataOut(const BYTE* setup) override;
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) override;
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) override;
    int Qn_GetSpeed(DWORD* speed) override;
    // 1 when the device is present under our billboard interface class.
    int IsBBDevice(DWORD devInst) override;

    // The transport that opened the current device; null while none did.
    ITransfers* CurrentTransport() const { return m_pCurrent; }
    // The transports in the order they are asked.
    const std::vector<std::unique_ptr<ITransfers>>& Transports() const { return m_transports; }

private:
    ITransfers* m_pCurrent = nullptr;
    std::vector<std::unique_ptr<ITransfers>> m_transports;
};
