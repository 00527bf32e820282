// Finding, opening and closing the device, the IC status read, the
// chip-select pull-up and the resets between ROM code and flash code.
//
// A reset takes the device off the bus, so every reset here closes the
// handles itself and opens the device again; a caller never keeps a handle
// across one.
#include <cstring>

#include "config/app_log.h"
#include "config/ic_type_ini.h"
#include "config/settings_getters.h"
#include "config/status_broadcast.h"
#include "config/thread_flag.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "devicelib/hub_vdm.h"
#include "devicelib/kov_upx.h"
#include "engine/chip_object.h"
#include "engine/sm_hosts.h"
#include "platform/clock.h"
#include "platform/win_errors.h"

namespace {

// Upper bounds for walks over the hub list; a walk also ends at the first position that does not
// open.
constexpr DWORD kMaxListPositions = 20;
constexpr DWORD kMaxIndexPositions = 30;
constexpr DWORD kSuperSpeed = 3;
constexpr DWORD kHighSpeed = 2;
constexpr WORD kLegacyVersion = 0x8888;  // hubs that report it are skipped by the USB scan
constexpr WORD kDualImageChip = 0x8159;
constexpr DWORD kPullUpAddress = 0xDF36;
constexpr BYTE kPullUpByte = 0x80;
constexpr BYTE kPullUpSignature[4] = {0xA2, 0xE4, 0x40, 0x81};
constexpr DWORD kStatusBlockSize = 32;
constexpr DWORD kShortStatus = 20;
constexpr DWORD kVer2StatusRegister = 0xC0;
constexpr DWORD kVer2StatusLength = 15;
constexpr DWORD kVer2CommandRegister = 0xB0;
constexpr int kReopenTries = 20;
constexpr DWORD kReopenGapMs = 500;

// The device table of the speed scan: (topology checksum, list position)
// pairs in the object's work area.
constexpr std::size_t kTableEntry = 2 * sizeof(DWORD);

// Chip id, low byte first: status[11] = 0x59 and status[12] = 0x81 give 0x8159. These three
// helpers don't know whether the read worked. In a buffer still full of 0xFF, RomCode is false but
// DualBank is true, so check the read's result before asking them.
WORD ChipId(const BYTE* status) { return static_cast<WORD>(status[11] | status[12] << 8); }
bool DualBank(const BYTE* status) { return (status[13] & 0x02) != 0; }
bool RomCode(const BYTE* status) { return status[0] == 0; }

DWORD ReadIcTypeInt(const char* section, const char* key, INT defaultValue) {
    if (g_pIcTypeIni == nullptr) return static_cast<DWORD>(defaultValue);
    return g_pIcTypeIni->GetIntAt(g_pIcTypeIni->FindSection(section), defaultValue, key);
}

// The flag of the first open dialog among the standard main, hub-test,
// scaler-update and customer dialogs; null on the command line.
CThreadFlag* OpenDialogFlag() {
    // The first dialog that exists decides. If it does not own a thread flag the answer is null,
    // and the dialogs after it are not asked.
    IStatusWindow* const dialogs[] = {g_pMainDlg.load(), g_pHubTestDlg.load(), g_pScalarUpDlg.load(),
                                      g_pCusDlg.load()};
    for (IStatusWindow* dialog : dialogs) {
        if (dialog == nullptr) continue;
        auto* owner = dynamic_cast<IThreadFlagOwner*>(dialog);
        return owner ? &owner->GetThreadFlag() : nullptr;
    }
    return nullptr;
}

}  // namespace

bool CMpFlow::IsCancelPressed() const {
    // Without a flag there is nothing to press, so a command-line run is never cancelled through
    // here.
    CThreadFlag* flag = OpenDialogFlag();
    return flag != nullptr && flag->IsStop() == 1;
}

bool CMpFlow::SpeedClass(DWORD* kind) const {
    // A billboard connection counts as speed class 1 without being asked. As long as m_bBBInit is
    // set, this answer says nothing about the hub in m_dwHubDevInst.
    if (m_bBBInit) {
        *kind = 1;
        return true;
    }
    return QnHub_Speed(m_dwHubDevInst, kind) == 0;
}

// The library calls report success as 0; this turns it round, so 1 means that the level was
// accepted.
int CMpFlow::OwnVdCmdEnable(DWORD level) {
    if (m_bBBInit) return Qn_VdCmdEnableBB(level) == 0;
    return QnHub_VdCmdEnable(m_dwHubDevInst, static_cast<WORD>(level)) == 0;
}

bool CMpFlow::OwnICStatus(BYTE* buffer, DWORD length) {
    // Only the requested length is filled with 0xFF, so bytes beyond it in a larger buffer keep
    // what they held. A billboard that is initialised but not open is a failed read.
    std::memset(buffer, 0xFF, length);
    if (m_bBBInit) return m_bBBOpen && Qn_GetICStatusBB(buffer, length) == 0;
    return QnHub_GetICStatus(m_dwHubDevInst, buffer, static_cast<WORD>(length)) == 0;
}

int CMpFlow::ScanHubsBySpeed(DWORD speed) {
    // An entry takes 8 bytes, so the third match (matches = 2) puts its checksum at offset 16 and
    // its position at offset 20. The returned count can be larger than the number of entries
    // stored, so a reader of the table must also respect this capacity.
    const std::size_t capacity = sizeof m_abyWorkArea / kTableEntry;
    int matches = 0;
    for (DWORD position = 0;; ++position) {
        if (!QnHub_InitDevice(false)) break;
        m_dwHubDevInst = QnHub_Open(&position, true);
        if (m_dwHubDevInst == 0) break;
        DWORD kind = 0;
        const bool known = SpeedClass(&kind);
        // The table holds so many entries and no more: further matches are
        // counted but not written past its end.
        if (known && kind == speed) {
            if (static_cast<std::size_t>(matches) < capacity) {
                DWORD sum = 0;
                QnHub_GetAddrCheckSum(m_dwHubDevInst, &sum);
                std::memcpy(m_abyWorkArea + matches * kTableEntry, &sum, sizeof sum);
                std::memcpy(m_abyWorkArea + matches * kTableEntry + sizeof sum, &position, sizeof position);
            }
            ++matches;
        }
        QnHub_Close(m_dwHubDevInst);
        m_dwHubDevInst = 0;
        // A device whose speed cannot be read ends the scan, but only after its handle is closed.
        // A device of another speed is merely passed over.
        if (!known) break;
    }
    return matches;
}

int CMpFlow::OpenBillboard() {
    bool opened = false;
    // As written, the first open that fails ends the attempts: the library
    // was just initialised again, so a second try would find the same.
    for (int attempt = 0; attempt < 20 && !opened; ++attempt) {
        Qn_UnInitBB();
        Qn_InitBB(false);
        const bool open = m_bBBOpenEx ? Qn_OpenBBEx(m_dwBBPid, m_dwBBVid, 0) : Qn_OpenBB(0);
        if (!open) {
            Qn_UnInitBB();
            return 0;
        }
        m_bBBInit = 1;
        m_bBBOpen = 1;
        opened = true;
    }
    if (!opened) return 0;
    // The result is that of the enable, not of the open. When the enable is refused, both
    // billboard flags stay set, and MP_OpenDevice closes and clears them before it turns to the
    // hubs.
    return Qn_VdCmdEnableBB(1) == 0;
}

int CMpFlow::OpenHubBySpeed(DWORD speed, bool statusFlag, bool slaveFlag) {
    // The scan fills the device table in the work area and closes what it opened; the search below
    // opens the positions again from 0.
    ScanHubsBySpeed(speed);
    int result = 0;
    // A device has to match the speed and then pass one test: statusFlag asks for a readable IC
    // status, slaveFlag for a successful MP_EnableSlave, and with neither the speed alone is
    // enough. statusFlag wins when both are set. A device that fails is closed before the next
    // position is tried.
    for (DWORD position = 0; position < kMaxListPositions; ++position) {
        if (!QnHub_InitDevice(false)) return 0;
        m_dwHubDevInst = QnHub_Open(&position, true);
        if (m_dwHubDevInst == 0) return 0;
        DWORD kind = 0;
        if (!SpeedClass(&kind)) return 0;
        if (kind != speed) {
            CloseDevice();
            continue;
        }
        if (g_nBusType == USB) {
            BYTE status[kStatusBlockSize];
            std::memset(status, 0xFF, sizeof status);
            // Vendor commands are switched on just for this read and off again before the answer
            // is judged. A device is passed over when the read fails or when bytes 10 and 11 are
            // both 0x88.
            OwnVdCmdEnable(1);
            const bool read = m_bBBInit ? Qn_StatusBB(status, sizeof status) == 0
                                        : QnHub_Status(m_dwHubDevInst, status, sizeof status) == 0;
            OwnVdCmdEnable(0);
            if (!read || (status[10] << 8 | status[11]) == kLegacyVersion) {
                CloseDevice();
                continue;
            }
        }
        if (statusFlag) {
            OwnVdCmdEnable(1);
            if (m_bHubDirect) {
                MP_SetDLSlaveAddr(0, 0);
                OwnVdCmdEnable(1);
            }
            BYTE status[kStatusBlockSize];
            result = OwnICStatus(status, sizeof status);
        } else if (!slaveFlag) {
            result = 1;
        } else {
            OwnVdCmdEnable(1);
            result = MP_EnableSlave();
        }
        // Vendor commands are left on for the caller, and the result is whether this last enable
        // was accepted.
        if (result) return OwnVdCmdEnable(1);
        CloseDevice();
    }
    return result;
}

int CMpFlow::MP_OpenDevice() {
    bool opened = false;
    // Within a bus the searches are joined by ||, so their order is the order of preference and
    // the first success ends them. SM, for instance, looks for a class 2 hub that enables the
    // slave before it accepts a class 1 hub that merely returns its IC status.
    switch (g_nBusType) {
    case USB:
        if (OpenBillboard()) return 1;
        // What a failed billboard attempt left behind has to go before the hub search. With
        // m_bBBInit still set, SpeedClass would answer 1 for each hub, and the vendor commands
        // would go to the billboard instead of the hub.
        if (m_dwHubDevInst) QnHub_Close(m_dwHubDevInst);
        m_dwHubDevInst = 0;
        if (m_bBBOpen) Qn_CloseBB();
        m_bBBOpen = 0;
        if (m_bBBInit) Qn_UnInitBB();
        m_bBBInit = 0;
        opened = OpenHubBySpeed(1, true, false) || OpenHubBySpeed(2, true, false);
        break;
    case CC:
        opened = OpenHubBySpeed(1, true, false) || OpenHubBySpeed(2, true, false);
        break;
    case PCIE:
        opened = OpenHubBySpeed(2, false, true);
        break;
    case SM:
        if (SMHostType == 1) {
            if (!QnHub_InitDevice(false)) return 0;
            // The HID bridge is the only candidate for this host, so its handle decides the result
            // and no hub is searched.
            m_pHidDevice = SmHostOpenHid(static_cast<WORD>(m_nHidVid), static_cast<WORD>(m_nHidPid));
            return m_pHidDevice != nullptr;
        }
        opened = OpenHubBySpeed(2, false, true) || OpenHubBySpeed(1, true, false);
        break;
    default:
        return 0;
    }
    if (opened) return 1;
    if (g_nBusType != SM || SMHostType != 0) return 0;

    // The hub's SuperSpeed face, where the others found nothing.
    for (DWORD position = 0; position < kMaxListPositions; ++position) {
        if (!QnHub_InitDevice(false)) break;
        m_dwHubDevInst = QnHub_Open(&position, true);
        if (m_dwHubDevInst == 0) break;
        DWORD kind = 0;
        if (SpeedClass(&kind) && kind == kSuperSpeed) {
            OwnVdCmdEnable(1);
            // The slave has to answer twice, the second time after vendor commands have been
            // enabled again. When the first try fails, vendor commands are switched off before the
            // device is closed.
            if (MP_EnableSlave()) {
                OwnVdCmdEnable(1);
                return MP_EnableSlave() ? 1 : 0;
            }
            OwnVdCmdEnable(0);
        }
        CloseDevice();
    }
    return 0;
}

int CMpFlow::MP_OpenHubByIndex(DWORD& position) {
    m_bReFind = 0;
    // position is both input and output: the search starts there and leaves the found position in
    // it, so a caller can go on with position + 1. From 4, it covers at most 4 to 33 for
    // SuperSpeed and then the same range again for high speed. m_bReFind is 0 during the search
    // and 1 afterwards, found or not.
    const DWORD start = position;
    int found = 0;
    for (DWORD speed : {kSuperSpeed, kHighSpeed}) {
        for (position = start; position < start + kMaxIndexPositions && !found; ++position) {
            if (!QnHub_InitDevice(false)) break;
            m_dwHubDevInst = QnHub_Open(&position, true);
            if (m_dwHubDevInst == 0) break;
            DWORD kind = 0;
            if (SpeedClass(&kind) && kind == speed && OwnVdCmdEnable(1)) {
                found = 1;
                break;
            }
            CloseDevice();
        }
        if (found) break;
    }
    m_bReFind = 1;
    return found;
}

int CMpFlow::CloseDevice() {
    // Vendor commands are switched off first, since that still needs the open handle. Handles and
    // flags are cleared as they are closed, so a second call finds no hub, billboard or HID handle
    // to close. The billboard library itself is not uninitialised here; OpenBillboard does that
    // before it initialises it again.
    if (!m_bBBInit) {
        if (m_dwHubDevInst) QnHub_VdCmdEnable(m_dwHubDevInst, 0);
    } else if (m_bBBOpen) {
        Qn_VdCmdEnableBB(0);
    }
    if (m_dwHubDevInst) QnHub_Close(m_dwHubDevInst);
    m_dwHubDevInst = 0;
    if (m_bBBInit) {
        if (m_bBBOpen) Qn_CloseBB();
        m_bBBOpen = 0;
        m_bBBInit = 0;
    }
    if (m_pHidDevice) SmHostCloseHid(m_pHidDevice);
    m_pHidDevice = nullptr;
    QnSpb_Close();
    return 1;
}

// The SMBus class closes only what its host holds: the hub (and a
// billboard connection) on the hub host, the bridge on the HID host; the
// EC and PCH hosts stay initialised for the next step.
int CFlashInfo_SM::CloseDevice() {
    if (SMHostType == 0) {
        if (!m_bBBInit) {
            if (m_dwHubDevInst) QnHub_VdCmdEnable(m_dwHubDevInst, 0);
        } else if (m_bBBOpen) {
            Qn_VdCmdEnableBB(0);
        }
        if (m_dwHubDevInst) QnHub_Close(m_dwHubDevInst);
        m_dwHubDevInst = 0;
        if (m_bBBOpen) Qn_CloseBB();
        m_bBBOpen = 0;
        m_bBBInit = 0;
    } else if (SMHostType == 1) {
        if (m_pHidDevice) SmHostCloseHid(m_pHidDevice);
        m_pHidDevice = nullptr;
    }
    return 1;
}

// Every read starts from a buffer of 0xFF, and a read that fails is a
// failure: bytes the chip never sent read as neither ROM code nor as what
// an earlier read left there.
bool CMpFlow::ReadICStatusOnce(BYTE* buffer, DWORD length) {
    // The fill covers kIcStatusBufferSize bytes whatever length is asked for, so the caller's
    // buffer must be at least that large. Bytes past a shorter answer then stay 0xFF.
    std::memset(buffer, 0xFF, kIcStatusBufferSize);
    switch (g_nBusType) {
    case CC:
        return QnHub_VDMGetICStatus(m_dwHubDevInst, buffer, kShortStatus) == 0;
    case USB:
        return OwnICStatus(buffer, length);
    case SM:
        break;
    default:
        return false;
    }
    // The second attempt asks for 20 bytes only, for a chip that does not give the longer block.
    // The tunnelled hub read also has a 20-byte fallback of its own, so a chip that stays silent
    // there is asked four times: once for the full length and three times for 20 bytes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = attempt == 0 ? length : kShortStatus;
        std::memset(buffer, 0xFF, kIcStatusBufferSize);
        bool read = false;
        switch (SMHostType) {
        case 0:
            // With m_bI2CSpecVer2 the status comes from a register and is 15 bytes long at either
            // attempt, so bytes from 15 on remain 0xFF.
            if (m_bI2CSpecVer2) {
                read = HubI2CRead(kVer2StatusRegister, buffer, kVer2StatusLength);
            } else if (m_bHubDirect) {
                read = OwnICStatus(buffer, n);
            } else {
                read = QnHub_SmbusGetICStatus2(m_dwHubDevInst, buffer, n, Slave()) == 0;
                if (!read) {
                    std::memset(buffer, 0xFF, kIcStatusBufferSize);
                    read = QnHub_SmbusGetICStatus2(m_dwHubDevInst, buffer, kShortStatus, Slave()) == 0;
                }
            }
            break;
        case 1:
            read = SmHostHidICStatus(buffer, kShortStatus);
            break;
        case 2:
            read = m_bI2CSpecVer2 ? EcMailboxRead(kVer2StatusRegister, buffer, kVer2StatusLength)
                                  : BlockIn(kSmIcStatus, 0, buffer, n, 100);
            break;
        case 3:
        case 4:
            read = BlockIn(kSmIcStatus, 0, buffer, n, 0);
            break;
        default:
            return false;
        }
        if (read) return true;
    }
    std::memset(buffer, 0xFF, kIcStatusBufferSize);
    return false;
}

int CMpFlow::MP_GetICStaus(int, BYTE* buffer) {
    // The settings are read again on each call. Each local is loaded from its field first, so a
    // key that is absent leaves the object's value in force.
    DWORD value = static_cast<DWORD>(m_nCheckIcStatusVidValue);
    IniGetCheckIcStatusVidValue(&value);
    m_nCheckIcStatusVidValue = static_cast<int>(value);
    value = static_cast<DWORD>(m_bCheckIcStatusVid);
    IniGetCheckIcStatusVid(&value);
    m_bCheckIcStatusVid = static_cast<int>(value);
    const DWORD length = m_bGetIcStatus20Bytes == 1 ? kShortStatus : kIcStatusBufferSize;

    // Only a vendor id that does not match is worth another round; a failed read ends the call at
    // once, as ReadICStatusOnce has already retried. Both byte orders are accepted: buffer[9] =
    // 0x34 and buffer[10] = 0x12 match an expected 0x1234 as well as 0x3412.
    for (int round = 0; round < 3; ++round) {
        if (!ReadICStatusOnce(buffer, length)) return 0;
        if (m_bCheckIcStatusVid == 0) return 1;
        const WORD word = static_cast<WORD>(buffer[10] << 8 | buffer[9]);
        const WORD swapped = static_cast<WORD>(buffer[9] << 8 | buffer[10]);
        const WORD expected = static_cast<WORD>(m_nCheckIcStatusVidValue);
        if (word == expected || swapped == expected) return 1;
    }
    return 0;
}

int CMpFlow::MP_CheckChipSelectPullUp() {
    // "EECS PULL UP" says so for a board whose chip cannot tell: the
    // setting is the decision, read into the flag.
    m_dwEECSPullupEn = 0;
    DWORD pullUp = 0;
    IniGetEecsPullUp(&pullUp);
    if (pullUp) {
        m_dwEECSPullupEn = 1;
        return 1;
    }
    // The result tells whether the question was decided, and m_dwEECSPullupEn holds the answer. On
    // other buses and hosts it is decided as "no pull-up" without asking the chip; 0 comes back
    // only when the status read below fails.
    if (g_nBusType != SM || SMHostType != 0) return 1;

    BYTE status[kIcStatusBufferSize];
    std::memset(status, 0xFF, sizeof status);
    bool read = false;
    if (m_bHubDirect) {
        read = OwnICStatus(status, kShortStatus);
    } else if (m_bI2CSpecVer2) {
        read = HubI2CRead(kVer2StatusRegister, status, kVer2StatusLength);
    } else {
        read = QnHub_SmbusGetICStatus2(m_dwHubDevInst, status, kShortStatus, Slave()) == 0;
        if (!read) {
            std::memset(status, 0xFF, sizeof status);
            read = QnHub_SmbusGetICStatus2(m_dwHubDevInst, status, kShortStatus, Slave()) == 0;
        }
    }
    if (!read) return 0;
    // The pull-up is needed when byte 2 is 0 and bytes 13 to 16 are exactly A2 E4 40 81.
    if (status[2] == 0 && std::memcmp(status + 13, kPullUpSignature, sizeof kPullUpSignature) == 0)
        m_dwEECSPullupEn = 1;
    return 1;
}

int CMpFlow::MP_EE_CS_PullUp() {
    const BYTE value[1] = {kPullUpByte};
    // The same byte goes to the same address by two routes: through the hub to the chip at
    // Slave(), or straight into the connected device. Where there is no route the result is 0,
    // which the callers treat as a failed reset once the pull-up flag is set.
    if (g_nBusType == SM && SMHostType == 0 && !m_bHubDirect)
        return QnHub_SmbusWriteMemory(m_dwHubDevInst, kPullUpAddress, value, 1, Slave()) == 0;
    if (g_nBusType == USB || (g_nBusType == SM && SMHostType == 0)) {
        if (m_bBBInit) return Qn_WriteMemBB(kPullUpAddress, value, 1) == 0;
        return QnHub_WriteMem(m_dwHubDevInst, kPullUpAddress, value, 1) == 0;
    }
    return 0;
}

int CMpFlow::MP_ResetDevice(int code) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt) Sleep(128);
        if (IsCancelPressed()) return 0;
        // An undecided pull-up does not stop the reset. The check has already set the flag to 0,
        // so the write is skipped and the reset request still goes out.
        if (!MP_CheckChipSelectPullUp()) {
            // The status read failed: the pull-up cannot be decided.
        } else if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
            CloseDevice();
            continue;
        }
        // Starting from an error value makes an unknown code fail, and likewise code 35 on a
        // billboard, where no request is sent.
        DWORD sent = ERROR_INVALID_PARAMETER;
        switch (code) {
        case 0:
            sent = m_bBBInit ? static_cast<DWORD>(Qn_SwResetBB()) : QnHub_SWReset(m_dwHubDevInst);
            break;
        case 33:
            sent = m_bBBInit ? static_cast<DWORD>(Qn_FwResetBB(0)) : QnHub_FWReset(m_dwHubDevInst, 0);
            break;
        case 34:
            sent = m_bBBInit ? static_cast<DWORD>(Qn_ResetCodeBB(1, 1)) : QnHub_ResetCode(m_dwHubDevInst, 1, 1);
            break;
        case 35:
            // The hub's own: the billboard device has no such reset.
            if (!m_bBBInit) sent = QnHub_ResetCode(m_dwHubDevInst, 0, 0);
            break;
        default:
            break;
        }
        // The handles are closed whether or not the request was accepted. A result of 1 means only
        // that the device took the request; opening it again is up to the caller.
        CloseDevice();
        if (sent == 0) return 1;
    }
    return 0;
}

int CMpFlow::MP_CheckDeviceAfterDL(int code) {
    const DWORD check = ReadIcTypeInt("Vendor Info M1", "Check Device After DL", 1);
    // The location has to be read before the reset, because the reset closes the handle. Port and
    // parent together identify the same hub when it comes back, even if its list position has
    // changed.
    DWORD port = 0, parent = 0;
    QnHub_GetLocation(m_dwHubDevInst, &port, &parent);
    const DWORD waitMs = ReadIcTypeInt("Cabraflux Config", "Wait Time", 5000);

    if (!MP_ResetDevice(code)) return 0;
    // For code 34 with the check switched off, success is returned without reopening, so the
    // caller has no open device.
    if (code == 34 && check == 0) return 1;

    Sleep(5000);
    // With the default wait of 5000 ms, a device that never returns costs at least 105 seconds: 5
    // before the loop and 5 in each of its 20 rounds. Cancel is polled once per round, so it can
    // take a whole wait to be noticed.
    for (int round = 0; round < 20; ++round) {
        if (IsCancelPressed()) return 0;
        Sleep(waitMs);
        if (g_nUiMode == 1 || m_bReFindByLocation) {
            // Each hub found is compared with the saved location and closed again if it is another
            // one, so a neighbouring hub is not mistaken for the reset one. The other branch takes
            // whatever MP_OpenDevice finds.
            for (DWORD position = 0; MP_OpenHubByIndex(position); ++position) {
                DWORD nowPort = 0, nowParent = 0;
                if (QnHub_GetLocation(m_dwHubDevInst, &nowPort, &nowParent) == 0 && nowPort == port &&
                    nowParent == parent)
                    return 1;
                CloseDevice();
                Sleep(50);
            }
        } else if (MP_OpenDevice() == 1) {
            return 1;
        }
    }
    return 0;
}

int CMpFlow::MP_Reset2Rom() {
    BYTE disable = 0;
    IniGetDisableReset2Rom(&disable);
    // A disabled reset counts as success, and the chip stays in the code it is running.
    if (disable) return 1;

    BYTE status[kIcStatusBufferSize];
    if (!MP_GetICStaus(0, status)) return 0;
    if (RomCode(status)) return 1;
    // The other bank is programmed from flash code.
    if (DualBank(status) && !m_bErase) return 1;

    // On an SM bus the first status may come from the chip behind the hub, while this one comes
    // from the connected device itself. If this read fails, the reset is simply carried out.
    if (OwnICStatus(status, 16) && RomCode(status)) return 1;
    return MP_CheckDeviceAfterDL(33);
}

BYTE CMpFlow::ResetToRomFlag() const {
    // One bit per option: m_bDisTPC and m_bDisPD with a nonzero FlashType give 0x02 + 0x04 + 0x80
    // = 0x86.
    BYTE flag = 0;
    if (m_bDisTPCPDBefRst2Rom) flag |= 0x01;
    if (m_bDisTPC) flag |= 0x02;
    if (m_bDisPD) flag |= 0x04;
    if (FlashType != 0) flag |= 0x80;
    return flag;
}

bool CMpFlow::ReopenAfterReset() {
    // There is no wait before the first try, so 20 tries add up to 9.5 seconds of gaps, plus the
    // time the opens take.
    for (int attempt = 0; attempt < kReopenTries; ++attempt) {
        if (attempt) Sleep(kReopenGapMs);
        if (MP_OpenDevice()) return true;
    }
    WriteLog(L"Reopen device after reset2rom failed!\n");
    return false;
}

int CMpFlow::MP_SM_Reset2Rom() {
    WriteLog(L"m_bDisTPCPDBefRst2Rom=%#x\n", m_bDisTPCPDBefRst2Rom);
    WriteLog(L"m_bDisTPC=%#x\n", m_bDisTPC);
    WriteLog(L"m_bDisPD=%#x\n", m_bDisPD);
    const BYTE flag = ResetToRomFlag();
    MP_CheckChipSelectPullUp();
    DWORD delayAfterSetDl = 0;
    IniGetDelayAfterSetDl(&delayAfterSetDl);
    WriteLog(L"byDisableReset2Rom=%#x\n", 0);

    BYTE status[kIcStatusBufferSize];
    // This read serves only the shortcut for dual-bank chips, so its failure is not an error. Chip
    // 0x8159 with byte 2 at 0 is kept out of the shortcut. When the shortcut is taken, the
    // function returns before any vendor enable has been sent.
    if (MP_GetICStaus(0, status) && !(ChipId(status) == kDualImageChip && status[2] == 0)) {
        if (DualBank(status) && !m_bErase) {
            WriteLog(L"byDisableReset2Rom from ICStatus : byDisableReset2Rom=%#x\n", 1);
            WriteLog(L"Donot need to reset to ROM, return directly\n");
            return 1;
        }
        WriteLog(L"byDisableReset2Rom from ICStatus : byDisableReset2Rom=%#x\n", 0);
    }

    if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
        WriteLog(L"MP_EE_CS_PullUp failed\n");
        return 0;
    }
    WriteLog(L"m_bRead=%#x\n", m_bRead);
    WriteLog(L"byRstFlag=%#x\n", flag);

    // Here a failed read does end the call, because the decisions below rely on this status. They
    // test m_bCheckStatusEnable first, since without it the buffer may hold nothing from the chip.
    if (m_bCheckStatusEnable && !MP_GetICStaus(0, status)) {
        WriteLog(L"MP_GetICStaus failed, return directly\n");
        return 0;
    }

    if (OnBlockHost()) {
        WriteLog(L"Enable VDCMD/Reset to Rom/Enable VDCMD\n");
        int result = 1;
        const bool skip = m_bCheckStatusEnable && (RomCode(status) || (DualBank(status) && !m_bErase));
        // With "I2C Spec Ver2" an EC chip restarts on the command and may
        // never answer it, so the reset counts as done without being sent.
        const bool unsent = SMHostType == 2 && m_bI2CSpecVer2;
        if (!skip && !unsent) {
            static constexpr BYTE kCommands[3] = {kSmVendorCommand, kSmResetToRom, kSmVendorCommand};
            const BYTE on[1] = {0x01};
            const DWORD timeoutMs = SMHostType == 2 ? 10000 : SMHostType == 1 ? 0 : 8000;
            // The order is vendor enable, reset to ROM, vendor enable again. The chip restarts
            // after the second command, hence the 5 second wait and the repeated enable. A read
            // needs only the first command and leaves the loop after it.
            for (int i = 0; i < 3; ++i) {
                if (!BlockOut(kCommands[i], kVendorIdWord, on, sizeof on, timeoutMs)) {
                    WriteLog(L"MP_SM_Reset2Rom VDCMD %d failed\n", i);
                    return 0;
                }
                if (m_bRead) break;
                if (i == 1) {
                    WriteLog(L"sleep 5000 ms after FW reset\n");
                    Sleep(5000);
                }
                WriteLog(L"start next cmd\n");
            }
        }
        WriteLog(L"MP_SM_Reset2Rom return %d\n", result);
        return result;
    }

    if (g_nBusType == CC) {
        if (QnHub_VDMVdCmdEnable(m_dwHubDevInst, 1) != 0) return 0;
        // A read, or a chip already known to be in ROM code, needs only the enable above.
        // Otherwise the handle is given up after the reset, and the enable is sent again on the
        // newly opened device.
        if (m_bRead || (m_bCheckStatusEnable && RomCode(status))) return 1;
        if (QnHub_VDMReset2Rom(m_dwHubDevInst, flag) != 0) return 0;
        CloseDevice();
        Sleep(10000);
        if (!ReopenAfterReset()) return 0;
        return QnHub_VDMVdCmdEnable(m_dwHubDevInst, 1) == 0;
    }

    if (!OnHubHost()) {
        WriteLog(L"MP_SM_Reset2Rom failed\n");
        return 0;
    }
    // Vendor commands are enabled on the connected device itself when m_bHubDirect is set, and
    // through MP_EnableSlave otherwise. It is called again after the reopen, because the enable
    // from before the reset cannot be relied on.
    auto vendorOn = [this] { return m_bHubDirect ? OwnVdCmdEnable(1) : MP_EnableSlave(); };
    const int on = vendorOn();
    if (!on || m_bRead) {
        if (!on) WriteLog(L"MP_SM_Reset2Rom failed\n");
        return on;
    }
    bool reset = true;
    if (m_bCheckStatusEnable) {
        WriteLog(L"bReset2Rom=%d\n", 1);
        WriteLog(L"byICStatus[0]=%#x, byICStatus[13]=%#x\n", status[0], status[13]);
        if (RomCode(status)) {
            WriteLog(L"bReset2Rom=%d\n", 0);
            reset = false;
        }
    }
    if (reset) {
        WriteLog(L"byRstFlag=%#x\n", flag);
        bool sent = true;
        if (!m_bHubDirect) {
            // With m_bI2CSpecVer2 no request is sent on this route and sent stays true, so the
            // close, the wait and the reopen below still take place.
            if (!m_bI2CSpecVer2) sent = QnHub_SmbusReset2Rom2(m_dwHubDevInst, flag, Slave()) == 0;
        } else {
            sent = m_bBBInit ? Qn_FwResetBB(flag) == 0 : QnHub_FWReset(m_dwHubDevInst, flag) == 0;
        }
        if (!sent) {
            WriteLog(L"MP_SM_Reset2Rom failed\n");
            return 0;
        }
        CloseDevice();
        // The INI delay comes on top of the fixed 3 seconds: a setting of 2000 makes the first
        // reopen wait 5 seconds.
        Sleep(3000);
        Sleep(delayAfterSetDl);
        if (!ReopenAfterReset()) return 0;
        WriteLog(L"send VD cmd enable for lagecy mode\n");
        if (!vendorOn()) {
            WriteLog(L"MP_SM_Reset2Rom failed\n");
            return 0;
        }
    }

    // From here each step runs only while ok still holds, so the first failure skips the rest and
    // reaches the common exit. The addresses are set before the status poll, which already talks
    // to the chip through them.
    bool ok = true;
    if (m_bHubDirect) ok = MP_SetDLSlaveAddr(1, Slave()) != 0;
    if (ok && m_dwSMBusDLMode) {
        ok = m_bHubDirect ? MP_SetDLSlaveAddrSub(m_dwSMBusDLMode, m_nSubDevRomAddr) != 0
                          : MP_SetDLSlaveAddr(1, m_nSubDevRomAddr) != 0;
    }
    if (ok && m_bCheckStatusEnable) {
        // The chip gets up to 20 polls, half a second apart, to report ROM code. A failed read and
        // a chip still in flash code both just lead to the next poll.
        ok = false;
        for (int poll = 0; poll < 20 && !ok; ++poll) {
            if (poll) Sleep(500);
            ok = MP_GetICStaus(0, status) && RomCode(status);
        }
    }
    if (ok) {
        WriteLog(L"ChangeMCUClkEn=%#x, ChangeMCUClkValue=%#x\n", m_bChangeMcuClkEnable, m_nChangeMcuClkValue);
        // The clock is changed last, after ROM code has been confirmed where the status check is
        // on.
        if (m_bChangeMcuClkEnable)
            ok = QnHub_SmbusChangeMCUClk2(m_dwHubDevInst, static_cast<BYTE>(m_nChangeMcuClkValue), Slave()) == 0;
    }
    if (!ok) {
        WriteLog(L"MP_SM_Reset2Rom failed\n");
        return 0;
    }
    return 1;
}

int CMpFlow::MP_SM_Reset2Flash() {
    // The result is not needed: an undecided pull-up leaves the flag at 0, and the reset goes
    // ahead without the write.
    MP_CheckChipSelectPullUp();
    WriteLog(L"-> MP_SM_Reset2Flash\n");
    if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
        WriteLog(L"MP_EE_CS_PullUp failed\n");
        return 0;
    }
    int result = 0;
    // The branches run from the special to the general, and their order matters: m_bHubDirect is
    // tested before m_bI2CSpecVer2, so a direct connection never gets the register command. A bus
    // or host that fits no branch leaves result at 0 and fails. No branch closes or reopens the
    // device, which is left to the caller.
    if (OnBlockHost()) {
        const BYTE on[1] = {0x01};
        if (SMHostType == 2 && m_bI2CSpecVer2) {
            const BYTE command[2] = {0xFF, 0x00};
            result = EcMailboxWrite(kVer2CommandRegister, command, sizeof command);
        } else {
            result = BlockOut(kSmResetToFlash, kVendorIdWord, on, sizeof on, 100);
        }
    } else if (g_nBusType == CC) {
        result = QnHub_VDMReset2Flash(m_dwHubDevInst) == 0;
    } else if (OnHubHost() && m_bHubDirect) {
        result = m_bBBInit ? Qn_ResetCodeBB(1, 1) == 0 : QnHub_ResetCode(m_dwHubDevInst, 1, 1) == 0;
    } else if (OnHubHost() && m_bI2CSpecVer2) {
        const BYTE command[2] = {0xFF, 0x00};
        result = HubI2CWrite(kVer2CommandRegister, command, sizeof command);
        // Only this branch waits for the restart itself, and only when the write was accepted.
        if (result) Sleep(5000);
    } else if (OnHubHost()) {
        // The chip restarts on the command and may not answer it, so the
        // request counts as sent whatever the tunnel reports.
        QnHub_SmbusReset2Flash2(m_dwHubDevInst, Slave());
        result = 1;
    }
    if (!result) {
        WriteLog(L"MP_SM_Reset2Flash failed\n");
        return 0;
    }
    WriteLog(L"MP_SM_Reset2Flash Result = %d\n", result);
    return 1;
}
