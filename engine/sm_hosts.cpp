#include "engine/sm_hosts.h"

#include "devicelib/ec_api.h"
#include "devicelib/hid_api.h"
#include "engine/chip_object.h"

namespace {

// Most bytes one EC transfer carries: its length is one byte.
constexpr DWORD kEcMaxLength = 0xFF;

}  // namespace

// The handle block keeps the bridge's device object untyped; it is always
// what QnHid_Open returned.
void* SmHostOpenHid(WORD vid, WORD pid) { return QnHid_Open(0, vid, pid, 1); }
void SmHostCloseHid(void* device) { QnHid_Close(static_cast<CHidPDDev*>(device)); }
int SmHostHidVdCmdEnable(void*, BYTE mode) { return QnHid_VdCmdEnable(mode) == 0; }
bool SmHostHidICStatus(BYTE* buffer, DWORD length) { return QnHid_GetICStatus(buffer, length) == 0; }

// The EC block write of the object's variant: aligned for ECs that need
// 64-bit register access, else the two customer protocols of "SubType" 17
// and 18, else the plain one.
bool CMpFlow::BlockOut(BYTE command, WORD addressWord, const BYTE* data, DWORD length, DWORD timeoutMs) {
    const BYTE slave = Slave();
    // A command without data still goes out whole: the drivers refuse a
    // null buffer.
    static const BYTE kNothing = 0;
    if (data == nullptr) data = &kNothing;
    switch (SMHostType) {
    case 1:
        return QnHid_BlockOut(static_cast<CHidPDDev*>(m_pHidDevice), slave, command, addressWord, data, length) == 0;
    case 2: {
        if (length > kEcMaxLength) return false;
        const BYTE n = static_cast<BYTE>(length);
        if (m_b64BitAlign) return EC_BlockOut64Align(slave, command, addressWord, data, n, timeoutMs) == 0;
        if (m_nEcSubType == 17) return EC_BlockOut_Trovi(slave, command, addressWord, data, n, timeoutMs) == 0;
        if (m_nEcSubType == 18) return EC_VEXBlockOut(slave, command, addressWord, data, n, timeoutMs) == 0;
        return EC_BlockOut(slave, command, addressWord, data, n, timeoutMs) == 0;
    }
    case 3:
        return PCHI2C_BlockWrite(slave, command, addressWord, data, length, timeoutMs) == 0;
    case 4:
        if (m_bPchSmbusMemMap) return PCHSmbus_MemBlockWrite(slave, command, addressWord, data, length, timeoutMs) == 0;
        return PCHSmbus_BlockWrite(slave, command, addressWord, data, length, timeoutMs) == 0;
    default:
        return false;
    }
}

bool CMpFlow::BlockIn(BYTE command, WORD addressWord, BYTE* buffer, DWORD length, DWORD timeoutMs) {
    const BYTE slave = Slave();
    BYTE nothing = 0;
    if (buffer == nullptr) buffer = &nothing;
    switch (SMHostType) {
    case 1:
        return QnHid_BlockIn(static_cast<CHidPDDev*>(m_pHidDevice), slave, command, addressWord, buffer, length) == 0;
    case 2:
        // The block's own read picks the EC variant.
        if (length > kEcMaxLength) return false;
        return ECBlockIn(slave, command, addressWord, buffer, static_cast<BYTE>(length), timeoutMs) == 1;
    case 3:
        return PCHI2C_BlockRead(slave, command, addressWord, buffer, length, timeoutMs) == 0;
    case 4:
        if (m_bPchSmbusMemMap) return PCHSmbus_MemBlockRead(slave, command, addressWord, buffer, length, timeoutMs) == 0;
        return PCHSmbus_BlockRead(slave, command, addressWord, buffer, length, timeoutMs) == 0;
    default:
        return false;
    }
}

// The second I2C command set: the hub's I2C master with the chip's length
// framing, and the EC's mailbox.
bool CMpFlow::HubI2CWrite(BYTE reg, const BYTE* data, DWORD length) {
    return length <= 0xFFFF && I2CWrite(reg, data, static_cast<WORD>(length)) == 1;
}
bool CMpFlow::HubI2CRead(BYTE reg, BYTE* buffer, DWORD length) {
    return length <= 0xFFFF && I2CRead(reg, buffer, static_cast<WORD>(length)) == 1;
}
bool CMpFlow::HubWaitMailboxIdle() { return WaitMailboxIdle() == 1; }
bool CMpFlow::EcMailboxWrite(BYTE reg, const BYTE* data, DWORD length) {
    return ECMailboxWrite(Slave(), reg, data, length) == 1;
}
bool CMpFlow::EcMailboxRead(BYTE reg, BYTE* buffer, DWORD length) {
    return ECMailboxRead(Slave(), reg, buffer, length) == 1;
}
