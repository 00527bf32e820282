// The small chip commands of the flows, each in the form of the bus family
// and SMBus host in use: a request of the hub (or of the billboard device)
// itself, a vendor-defined message on the CC line, a command through the
// hub's SMBus tunnel or its I2C master, or an SMBus block transfer of the
// HID bridge, the EC or a PCH controller. PCIE has no form: every block
// fails there.
#include <cstring>

#include "config/ic_type_ini.h"
#include "config/settings_getters.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "devicelib/hub_vdm.h"
#include "engine/chip_object.h"
#include "engine/sm_hosts.h"
#include "platform/clock.h"
#include "platform/win_errors.h"

namespace {

// A request the chip refused outright comes back as this USB status.
constexpr DWORD kUsbdStatusStallPid = 0xC0000004u;
constexpr DWORD kCrcValid = 2;
constexpr DWORD kBank1 = 0x20000;
constexpr WORD kClearAddress = 0xABE8;
constexpr WORD kChip8100 = 0x8100;
constexpr BYTE kMailboxCommand = 0xB0;
constexpr BYTE kMailboxStatus = 0xB2;

// Time-outs of the block transfers by host: EC, then PCH.
DWORD HostTimeout(int host, DWORD ecMs, DWORD pchMs) { return host == 2 ? ecMs : pchMs; }

}  // namespace

bool CMpFlow::OnHubHost() const { return g_nBusType == SM && SMHostType == 0; }

bool CMpFlow::HubDirectForm() const { return g_nBusType == USB || (OnHubHost() && m_bHubDirect); }

bool CMpFlow::OnBlockHost() const { return g_nBusType == SM && SMHostType >= 1 && SMHostType <= 4; }

int CMpFlow::MP_EnableVdCmd(int mode) {
    if (OnBlockHost()) {
        if (SMHostType == 1) return SmHostHidVdCmdEnable(m_pHidDevice, static_cast<BYTE>(mode));
        if (SMHostType == 2 && m_bI2CSpecVer2) return 1;
        // The chip takes the level from the length byte.
        const BYTE data[5] = {0x01, 0, 0, 0, 0};
        return BlockOut(kSmVendorCommand, kVendorIdWord, data, static_cast<DWORD>(mode),
                        HostTimeout(SMHostType, 100, 0));
    }
    if (g_nBusType == CC) return QnHub_VDMVdCmdEnable(m_dwHubDevInst, static_cast<BYTE>(mode)) == 0;
    if (OnHubHost() && m_bI2CSpecVer2) return QnHub_I2CConfig(m_dwHubDevInst, Slave(), 1, 0) == 0;
    if (OnHubHost() && !m_bHubDirect)
        return QnHub_SmbusVdCmdEnable2(m_dwHubDevInst, static_cast<BYTE>(mode), Slave()) == 0;
    if (HubDirectForm()) return OwnVdCmdEnable(static_cast<DWORD>(mode));
    return 0;
}

int CMpFlow::MP_EnableSlave() {
    if (!m_bI2CSpecVer2) return QnHub_SmbusVdCmdEnable2(m_dwHubDevInst, 1, Slave()) == 0;
    if (QnHub_I2CConfig(m_dwHubDevInst, Slave(), 1, 0) != 0) return 0;
    m_bI2CLengthPrefix = 1;
    BYTE reply[20];
    HubI2CRead(1, reply, 20);
    return HubI2CRead(3, reply, 6);
}

int CMpFlow::MP_SetDLSlaveAddr(int mode, int address) {
    const BYTE m = static_cast<BYTE>(mode), a = static_cast<BYTE>(address);
    if (HubDirectForm()) {
        if (m_bBBInit) return Qn_SetDLSlaveAddrBB(m, a) == 0;
        return QnHub_SetDLSlaveAddr(m_dwHubDevInst, m, a) == 0;
    }
    if (OnHubHost()) return QnHub_SmbusSetDLMode2(m_dwHubDevInst, m, a, a, Slave()) == 0;
    return 1;
}

int CMpFlow::MP_SetDLSlaveAddrSub(int mode, int address) {
    const BYTE m = static_cast<BYTE>(mode), a = static_cast<BYTE>(address);
    if (g_nBusType == USB) {
        // The USB callers do not look at the result.
        if (m_bBBInit)
            Qn_SetDLSlaveAddrBB(m, a);
        else
            QnHub_SetDLSlaveAddr(m_dwHubDevInst, m, a);
        return 0;
    }
    if (g_nBusType != SM) return 0;
    if (OnHubHost() && !m_bHubDirect) return QnHub_SmbusSetDLMode3(m_dwHubDevInst, m, a, Slave()) == 0;
    if (OnHubHost()) {
        if (m_bBBInit) return Qn_SetDLSlaveAddrSubBB(m, a) == 0;
        return QnHub_SetDLSlaveAddrSub(m_dwHubDevInst, m, a) == 0;
    }
    if (!OnBlockHost()) return 0;
    const WORD word = static_cast<WORD>(a << 8 | m);
    // HID and EC carry the command as a read of nothing, PCH as a write.
    if (SMHostType <= 2) return BlockIn(kSmSubDevice, word, nullptr, 0, HostTimeout(SMHostType, 100, 0));
    return BlockOut(kSmSubDevice, word, nullptr, 0, 0);
}

int CMpFlow::SelectFlash() {
    if (OnBlockHost()) {
        BlockOut(kSmVendorCommand, static_cast<WORD>(FlashType << 8 | 4), nullptr, 0, HostTimeout(SMHostType, 50, 0));
    } else if (g_nBusType == CC) {
        QnHub_VDMSelectFlash(m_dwHubDevInst, static_cast<BYTE>(FlashType));
    } else if (OnHubHost() && !m_bHubDirect) {
        QnHub_SmbusSelectFlash(m_dwHubDevInst, static_cast<BYTE>(FlashType), Slave());
    }
    return 1;
}

int CMpFlow::FlashErase() {
    DWORD timeoutMs = 25000;
    IniGetEraseTimeout(&timeoutMs);
    DWORD clock = static_cast<DWORD>(m_bChangeMcuClkEnable);
    IniGetChangeMcuClkEnable(&clock);
    m_bChangeMcuClkEnable = static_cast<int>(clock);

    if (g_nBusType == CC) {
        if (m_bChangeMcuClkEnable) {
            if (QnHub_VDMChangeMCUClk(m_dwHubDevInst) != 0) return 0;
            Sleep(256);
        }
        return QnHub_VDMEraseFlash2(m_dwHubDevInst, timeoutMs, static_cast<BYTE>(FlashType)) == 0;
    }
    if (HubDirectForm()) {
        if (m_bBBInit) return m_bBBOpen && Qn_EraseFlashBB(static_cast<DWORD>(FlashType), timeoutMs) == 0;
        return QnHub_EraseFlash2(m_dwHubDevInst, static_cast<DWORD>(FlashType), timeoutMs) == 0;
    }
    // The I2C command set erases as part of its download.
    if (OnHubHost() && m_bI2CSpecVer2) return 1;
    if (OnHubHost()) return QnHub_SmbusEraseFlash2(m_dwHubDevInst, static_cast<BYTE>(FlashType), timeoutMs, Slave()) == 0;
    if (!OnBlockHost()) return 0;
    const BYTE data[1] = {0x01};
    switch (SMHostType) {
    case 1:
        // The flash type rides in the length byte.
        return BlockOut(kSmErase, kVendorIdWord, data, static_cast<DWORD>(FlashType), 0);
    case 2:
        if (m_bI2CSpecVer2) return 1;
        return BlockOut(kSmErase, kVendorIdWord, data, static_cast<DWORD>(FlashType), 30000);
    default:
        return BlockOut(kSmErase, kVendorIdWord, nullptr, 0, 8000);
    }
}

int CMpFlow::ISPValidation(BYTE oldImage, BYTE slave) {
    if (HubDirectForm()) {
        // A stall is the chip's refusal: the bank did not validate. The hub
        // family reports it as the URB's status, WinUSB (the billboard
        // road) as ERROR_GEN_FAILURE. Any other outcome counts as passed,
        // since a chip that is still validating or already restarting may
        // not answer within the request's 5000 ms.
        if (m_bBBInit) {
            const DWORD answer = static_cast<DWORD>(Qn_ISPValidationBB(oldImage));
            return answer == kUsbdStatusStallPid || answer == ERROR_GEN_FAILURE ? 0 : 1;
        }
        return QnHub_ISPValidation(m_dwHubDevInst, oldImage) == kUsbdStatusStallPid ? 0 : 1;
    }
    if (g_nBusType == CC) return 1;
    if (OnHubHost()) {
        if (m_bI2CSpecVer2) {
            const BYTE command[2] = {0xFE, 0x00};
            return HubI2CWrite(kMailboxCommand, command, sizeof command) && HubWaitMailboxIdle();
        }
        return QnHub_SmbusISPValidation(m_dwHubDevInst, oldImage, slave) == 0;
    }
    if (!OnBlockHost()) return 0;
    switch (SMHostType) {
    case 1:
        return BlockOut(kSmIspValidation, oldImage, nullptr, 0, 0);
    case 2:
        if (m_bI2CSpecVer2) {
            const BYTE command[2] = {0xFE, 0x00};
            if (!EcMailboxWrite(kMailboxCommand, command, sizeof command)) return 0;
            for (int wait = 0; wait < 10; ++wait) {
                BYTE state[4];
                std::memset(state, 0xFF, sizeof state);
                if (EcMailboxRead(kMailboxStatus, state, sizeof state) && (state[1] & 0x01) == 0) return 1;
                Sleep(300);
            }
            return 0;
        }
        return BlockOut(kSmIspValidation, oldImage, nullptr, 0, 30000);
    default:
        return BlockOut(kSmIspValidation, oldImage, nullptr, 0, 0);
    }
}

int CMpFlow::CheckCodeCRC(DWORD bank) {
    if (bank != 0 && bank != kBank1) return 0;
    BYTE answer = 0;
    if (HubDirectForm()) {
        const DWORD result = m_bBBInit ? static_cast<DWORD>(Qn_CheckCodeCRCValidBB(0, bank, kBank1, &answer))
                                       : QnHub_CheckCodeCRCValid(m_dwHubDevInst, 0, bank, kBank1, &answer);
        return result == 0 && answer == kCrcValid;
    }
    if (g_nBusType == CC) return 1;
    if (OnHubHost()) {
        if (m_bI2CSpecVer2) return 1;
        return QnHub_SmbusCheckCodeCRCValid(m_dwHubDevInst, 0, bank, kBank1, Slave(), &answer) == 0 &&
               answer == kCrcValid;
    }
    if (!OnBlockHost()) return 0;
    if (SMHostType == 2 && m_bI2CSpecVer2) return 1;
    const WORD word = bank == kBank1 ? 0x100 : 0;
    return BlockIn(kSmCodeCrc, word, &answer, 1, HostTimeout(SMHostType, 100, 0)) && answer == kCrcValid;
}

int CMpFlow::WriteZeroWord(DWORD address) {
    const BYTE zero[2] = {0, 0};
    int result = 0;
    if (g_nBusType == USB) {
        OwnVdCmdEnable(3);
        result = m_bBBInit ? Qn_WriteFlashBB(address, zero, 2) == 0
                           : QnHub_WriteFlash2(m_dwHubDevInst, address, zero, 2) == 0;
        OwnVdCmdEnable(1);
    } else if (g_nBusType == CC) {
        MP_EnableVdCmd(3);
        result = QnHub_VDMWriteFlash(m_dwHubDevInst, address, zero, 2) == 0;
        MP_EnableVdCmd(1);
    } else if (g_nBusType == SM) {
        MP_EnableVdCmd(3);
        result = MP_SM_FlashWriteUnit(address, zero, 2);
        MP_EnableVdCmd(1);
    }
    return result;
}

int CMpFlow::ClearMemoryWord() {
    BYTE status[kIcStatusBufferSize];
    if (!MP_GetICStaus(0, status) || g_nBusType != SM) return 1;
    const WORD id = static_cast<WORD>(status[11] | status[12] << 8);
    const WORD swapped = static_cast<WORD>(status[12] | status[11] << 8);
    if ((id != kChip8100 && swapped != kChip8100) || status[2] != 1) return 1;

    const BYTE zeros[4] = {0, 0, 0, 0};
    BYTE back[4];
    if (OnHubHost() && !m_bHubDirect) {
        QnHub_SmbusWriteMemory(m_dwHubDevInst, kClearAddress, zeros, sizeof zeros, Slave());
        QnHub_SmbusReadMemory(m_dwHubDevInst, kClearAddress, back, sizeof back, Slave());
    } else if (OnHubHost()) {
        if (m_bBBInit) {
            Qn_WriteMemBB(kClearAddress, zeros, sizeof zeros);
            Qn_ReadMemBB(kClearAddress, back, sizeof back);
        } else {
            QnHub_WriteMem(m_dwHubDevInst, kClearAddress, zeros, sizeof zeros);
            QnHub_ReadMem(m_dwHubDevInst, kClearAddress, back, sizeof back);
        }
    } else if (OnBlockHost()) {
        const DWORD timeoutMs = HostTimeout(SMHostType, 100, 0);
        BlockOut(kSmWriteMemory, kClearAddress, zeros, sizeof zeros, timeoutMs);
        BlockIn(kSmReadMemory, kClearAddress, back, sizeof back, timeoutMs);
    }
    return 1;
}
