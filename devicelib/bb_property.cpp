/*
 * Passes the USB requests of a billboard device to whichever transport managed to open it. An open
 * walks the transport list and keeps a raw pointer to the one that succeeded; the requests go
 * through that pointer and answer -1 while it is null, so an open has to come first. Logging the
 * topology and looking a device up by interface class need no open device.
 */
#include "devicelib/bb_property.h"

#include <vector>

#include "devicelib/bb_tree.h"
#include "devicelib/hub_transport.h"
#include "devicelib/msg.h"
#include "devicelib/upx_transfers.h"
#include "devicelib/winusb_transfers.h"
#include "platform/setupapi.h"

CBBProperty::CBBProperty() {
    m_transports.push_back(std::make_unique<CWinUsbTransfers>());
    m_transports.push_back(std::make_unique<CUpxTransfers>());
}

// The close has to happen here, in the body: the list that owns the transport m_pCurrent points to
// is destroyed right after it.
CBBProperty::~CBBProperty() {
    if (m_pCurrent) m_pCurrent->Qn_CloseDevice();
    m_pCurrent = nullptr;
}

int CBBProperty::Qn_OpenDeviceByDevInst(DWORD devInst) {
    if (m_pCurrent) m_pCurrent->Qn_CloseDevice();
    m_pCurrent = nullptr;
    for (const auto& transport : m_transports) {
        if (transport->Qn_OpenDeviceByDevInst(devInst) == 0) {
            m_pCurrent = transport.get();
            return 0;
        }
    }
    return -1;
}

int CBBProperty::Qn_CloseDevice() {
    if (!m_pCurrent) return -1;
    const int result = m_pCurrent->Qn_CloseDevice();
    m_pCurrent = nullptr;
    return result;
}

int CBBProperty::InitProxyDriver() {
    const char* name = "CBBProperty::InitProxyDriver";
    CBBTree tree;
    DWORD size = 0;
    // A size query returns false even when it works, so its result is ignored; a size still at 0
    // is the sign of failure.
    tree.GetTreeStr(nullptr, &size);
    if (size == 0) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "Failed to get BB topo tree\n");
        return 1;
    }
    // The zero fill supplies the text's terminating NUL, which GetTreeStr counts in the size but
    // does not write. The second call enumerates again, and fails if the tree has outgrown this
    // buffer meanwhile.
    std::vector<char> text(size, '\0');
    if (tree.GetTreeStr(text.data(), &size))
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "BB TopoTree:\n%s\n", text.data());
    else
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "Failed to get BB topo tree\n");
    return 1;
}

int CBBProperty::ZH_UnInitProxyDriver() { return 1; }

int CBBProperty::Qn_SendVDCmd(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* buffer, DWORD length,
                              DWORD timeoutMs) {
    return m_pCurrent ? m_pCurrent->Qn_SendVDCmd(requestType, request, value, index, buffer, length, timeoutMs) : -1;
}

int CBBProperty::Qn_CtlPipeNoDataOut(const BYTE* setup) {
    return m_pCurrent ? m_pCurrent->Qn_CtlPipeNoDataOut(setup) : -1;
}

int CBBProperty::Qn_CtlPipeOut(const BYTE* setup, BYTE* buffer) {
    return m_pCurrent ? m_pCurrent->Qn_CtlPipeOut(setup, buffer) : -1;
}

int CBBProperty::Qn_CtlPipeIn(const BYTE* setup, BYTE* buffer) {
    return m_pCurrent ? m_pCurrent->Qn_CtlPipeIn(setup, buffer) : -1;
}

int CBBProperty::Qn_GetSpeed(DWORD* speed) { return m_pCurrent ? m_pCurrent->Qn_GetSpeed(speed) : -1; }

int CBBProperty::IsBBDevice(DWORD devInst) {
    devicelib::DeviceSet set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD, nullptr, nullptr,
                                                  DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!set.valid()) return 0;
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i)
        if (devInfo.DevInst == devInst) return 1;
    return 0;
}
