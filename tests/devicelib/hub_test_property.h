// A property object for the request dispatcher that reaches one of the
// maker's hubs through the library's hub transport: the road a plain
// CUSBDev would take if the system made one. It opens the hub's record
// itself (not through the opened-device list), sends vendor requests on it
// and raw setups as control-transfer URBs.
#pragma once

#include <cstring>

#include "devicelib/hub_api.h"
#include "devicelib/hub_transport.h"
#include "devicelib/kov_upx_layout.h"
#include "devicelib/property_object.h"
#include "platform/win_errors.h"

class HubTestProperty : public IPropertyEx {
public:
    ~HubTestProperty() override { Qn_CloseDevice(); }

    int Qn_OpenDeviceByDevInst(DWORD devInst) override {
        Qn_CloseDevice();
        m_record = QN_HUB_DEVICE{};
        const int result = g_PropertyVQL.Qn_OpenDeviceByDevInst(&m_record, devInst, false);
        m_open = result == 0;
        return result;
    }
    int Qn_CloseDevice() override {
        if (!m_open) return ERROR_INVALID_HANDLE;
        m_open = false;
        return g_QnHubDevList.CloseDev(&m_record);
    }
    int InitProxyDriver() override { return g_PropertyVQL.ZH_InitProxyDriver(); }
    int ZH_UnInitProxyDriver() override { return g_PropertyVQL.ZH_UnInitProxyDriver(); }
    int Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                     DWORD timeoutMs) override {
        if (!m_open) return ERROR_INVALID_HANDLE;
        return static_cast<int>(
            g_PropertyVQL.Qn_SendVDCmd(&m_record, requestType, request, value, index, buffer, length, timeoutMs));
    }
    int Qn_CtlPipeNoDataOut(const BYTE* setup) override { return ControlTransfer(setup, nullptr); }
    int Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) override { return ControlTransfer(setup, buffer); }
    int Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) override { return ControlTransfer(setup, buffer); }

    bool Open() const { return m_open; }

private:
    int ControlTransfer(const BYTE* setup, BYTE* buffer) {
        if (!m_open) return ERROR_INVALID_HANDLE;
        if (!setup) return ERROR_INVALID_PARAMETER;
        BYTE packet[8];
        std::memcpy(packet, setup, sizeof packet);
        KOV_UPX_URB urb = KOV_UPX_URB::ControlTransfer(g_PropertyVQL.Wow64(), packet, buffer);
        if (!urb.Fits()) return ERROR_NOT_SUPPORTED;
        return static_cast<int>(g_PropertyVQL.Hub_SendUrb(&m_record, &urb));
    }

    QN_HUB_DEVICE m_record{};
    bool m_open = false;
};
