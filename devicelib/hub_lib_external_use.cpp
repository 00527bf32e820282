#include "devicelib/hub_lib_external_use.h"

#include "config/ic_type_ini.h"
#include "devicelib/hub_api.h"

namespace {

bool ServedByEcMaster(int hostType) { return hostType >= 2 && hostType <= 4; }

// The families this library does not carry yet close here when they come:
// the EC family (EC_UnInitDevice) and the billboard family (Qn_UnInitBB).
// Until then nothing of theirs can be open, so there is nothing to end.
void UnInitEcFamily() {}
void UnInitBillboardFamily() {}

}  // namespace

const IHubLibChipObject* CHubLibExternalUse::ChipObject() const {
    return dynamic_cast<const IHubLibChipObject*>(this);
}

void CHubLibExternalUse::CloseAll() {
    const IHubLibChipObject* chip = ChipObject();
    if (chip && ServedByEcMaster(chip->GetSMHostType())) UnInitEcFamily();
    if (g_nBusType != USB) {
        QnHub_UnInitDevice();
    } else {
        if (m_bBBOpen) UnInitBillboardFamily();
        if (m_dwHubDevInst) QnHub_UnInitDevice();
    }
    m_dwHubDevInst = 0;
    m_bBBInit = 0;
    m_bBBOpen = 0;
    for (DWORD& value : m_dwConnection) value = 0;
}
