// The flash chip class for a firmware flash behind an SMBus host (the
// hub's SMBus tunnel, the HID bridge, the EC's SMBus master, the PCH I2C
// and SMBus controllers), also used on the Type-C CC line through the hub:
// its settings, the ROM-mode open, the version and status reads, the
// worker's update and download, and the bus-host steps.
#include <cstring>
#include <string>
#include <vector>

#include "config/app_log.h"
#include "config/console_print.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/ec_api.h"
#include "devicelib/ec_config.h"
#include "devicelib/hub_api.h"
#include "devicelib/hub_lib_external_use.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "engine/chip_object.h"
#include "engine/flash_layout.h"
#include "engine/sm_hosts.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/message_box.h"
#include "platform/ui/modal_services.h"

namespace {

constexpr UINT kStatusDetectFailed = 41511;
constexpr UINT kStatusVdCmdFailed = 41510;
constexpr UINT kStatusResetFailed = 41512;
constexpr UINT kStatusAlreadyUpdated = 41524;
constexpr UINT kStatusReadFailed = 41704;
constexpr UINT kStatusCcToolFailed = 43064;
constexpr UINT kStatusHubStatusFailed = 43066;

constexpr DWORD kHubStatusSize = 32;
constexpr WORD kCcToolProduct = 0x7111;
constexpr WORD kCcToolFirmware = 0x8888;
constexpr WORD kMakerVendor = 0xE4A2;
constexpr WORD kMakerVendor2 = 0xE4B3;
constexpr BYTE kCcModeSmall = 0x00;
constexpr BYTE kCcModeLarge = 0x41;
constexpr BYTE kCcModePd = 0x81;
constexpr int kSmallPage = 256;
constexpr int kLargePage = 4096;
constexpr int kSmallUnit = 16;

// The blank markers of the two code areas: both read FFFF on a chip that
// holds no firmware yet.
constexpr DWORD kMarker1 = 0x7EF0;
constexpr DWORD kMarker2 = 0x27EF0;

constexpr DWORD kDriverWaitMs = 3000;

// The Super I/O configuration ports and the EC's logical device.
constexpr DWORD kSioIndex = 0x2E;
constexpr DWORD kSioData = 0x2F;

bool HubDirectChip(WORD chip) { return chip == 0x8150 || chip == 0x8151 || chip == 0x8152; }

// Hands the getter the field's present value and stores back what the getter leaves there. The
// getter's own result is not looked at, so one that leaves the value alone keeps the field as it
// was. The copy is needed because the getters take a DWORD and the fields are int.
void ReadKept(bool (*getter)(DWORD*), int& field) {
    DWORD value = static_cast<DWORD>(field);
    getter(&value);
    field = static_cast<int>(value);
}

// A console line most operations show only without "SimpleLog".
void Say(const wchar_t* text, int colour = kConsoleColourKeep) {
    if (!g_bSimpleLog) ConsolePrint(text, FALSE, colour);
}

}  // namespace

// The defaults have to come before the settings, because ReadKept passes the present field value
// to each getter. The values set for m_nV518EcSlaveAddr, m_nReadStartAddr and m_nRepeatCount have
// no getter call here and stand until other code changes them.
CFlashInfo_SM::CFlashInfo_SM() {
    SMHostType = 0;
    m_bVdmEnable = 0;
    m_bCheckStatusEnable = 0;
    m_bChangeMcuClkEnable = 0;
    m_nChangeMcuClkValue = 0;
    m_dwSMBusDLMode = 0;
    m_nSubDevRomAddr = 0xD4;
    m_nSubDevFlashAddr = 0xD4;
    m_nV518EcSlaveAddr = 0xD4;
    m_nSlaveAddr = 0xCC;
    m_nReadStartAddr = 0;
    FlashType = 0;
    m_byPchSmHostBus = 0;
    m_byPchSmHostDev = 0x1F;
    m_byPchSmHostFunc = 3;
    m_nRepeatCount = 1;
    // The EC block-transfer settings start as the common EC answers them;
    // the front ends and the command line read "config.ini" over them.
    m_nBlkStatusCheck = 128;
    m_nBlkBlockCountAtGetReceiveBytes = 1;
    m_byBlkClearStatusSetProtocolWrite = 1;
    m_byBlkClearStatusSetProtocolRead = 1;
    m_byBlkSetProtocolReceiveBlock = 1;
    m_nGpioControl = 0;

    ReadKept(IniGetSmbusHostType, SMHostType);
    ReadKept(IniGetVdmEnable, m_bVdmEnable);
    ReadKept(IniGetCheckStatusEnable, m_bCheckStatusEnable);
    ReadKept(IniGetChangeMcuClkEnable, m_bChangeMcuClkEnable);
    ReadKept(IniGetChangeMcuClkValue, m_nChangeMcuClkValue);
    ReadKept(IniGetSmBusDlMode, m_dwSMBusDLMode);
    ReadKept(IniGetSmBusSlaveAddrRom, m_nSubDevRomAddr);
    ReadKept(IniGetSmBusSlaveAddrFlash, m_nSubDevFlashAddr);
    ReadKept(IniGetSmBusSlaveAddr, m_nSlaveAddr);
    // These getters take the address of the field itself, so the default is already in place for
    // them and no DWORD copy is needed.
    IniGetPchSmHostBus(&m_byPchSmHostBus);
    IniGetPchSmHostDev(&m_byPchSmHostDev);
    IniGetPchSmHostFunc(&m_byPchSmHostFunc);
    ReadKept(IniGetFlashType, FlashType);
    ReadKept(IniGetGpioControl, m_nGpioControl);
    // This field and the ones after it get no default in this body; ReadKept starts from what they
    // held before it ran.
    ReadKept(IniGetV518IdleTime, m_nV518IdleTime);
    ReadKept(IniGetV518ProtocolIdleTime, m_nV518ProtocolIdleTime);
    ReadKept(IniGetIcPid, m_nIcPid);
    ReadKept(IniGetCheckIcPid, m_bCheckIcPid);
    ReadKept(IniGetCheckIcStatusVidValue, m_nCheckIcStatusVidValue);
    ReadKept(IniGetCheckIcStatusVid, m_bCheckIcStatusVid);
}

// ---- The hub status and what it decides ----

bool CFlashInfo_SM::ReadHubStatus(BYTE* block) {
    // The caller's buffer must hold kHubStatusSize bytes. It is cleared first, so bytes that a
    // shorter answer does not fill read as 0.
    std::memset(block, 0, kHubStatusSize);
    // A billboard connection that is not open cannot answer.
    if (m_bBBInit) return m_bBBOpen && Qn_StatusBB(block, kHubStatusSize) == 0;
    return QnHub_Status(m_dwHubDevInst, block, static_cast<WORD>(kHubStatusSize)) == 0;
}

// Reads the hub status and derives the transfer sizes and path flags from it. Returns 0 when the
// status cannot be read, 1 when the caller should go on, and 2 when an open over the CC line is
// finished and needs no reset. The open argument is true for the ROM-mode open and false for the
// version read.
int CFlashInfo_SM::ApplyHubStatus(bool open) {
    // Cleared before the read, so that neither a failed status nor a different chip leaves the
    // path flags of an earlier connection standing.
    m_bPdPath = 0;
    m_bHubDirect = 0;
    BYTE block[kHubStatusSize];
    if (!ReadHubStatus(block)) {
        BroadcastStatus(WM_SHOW_ERROR, kStatusHubStatusFailed, 0);
        WriteLog(L"Download through CC : Get HUB Status failed, return directly\n");
        return 0;
    }
    // The chip number is stored high byte first: 0x81 in byte 4 and 0x50 in byte 5 give 0x8150,
    // which HubDirectChip accepts.
    const WORD chip = static_cast<WORD>(block[4] << 8 | block[5]);
    const BYTE mode = block[14];
    if (g_nBusType == CC) {
        // A read or erase always moves small units; the ROM-mode open
        // alone looks at what runs.
        if (mode == kCcModeSmall || (open && (m_bErase || m_bRead))) {
            // This branch comes first on purpose: when opening for a read or erase, even mode 0x81
            // ends here with 16-byte units, m_bPdPath stays 0 and the open goes on to the reset.
            // The write page size is left as the caller set it.
            m_nTransferUnit = kSmallUnit;
        } else if (mode == kCcModeLarge) {
            m_nTransferUnit = kLargePage;
            m_nWritePageSize = kLargePage;
        } else if (mode == kCcModePd) {
            m_nTransferUnit = kLargePage;
            m_bPdPath = 1;
            // The version read passes false and gets 1, because it still has to ask the chip for
            // its status over this path.
            if (open) {
                WriteLog(L"Download through CC : through PD do not need reset and return directly\n");
                return 2;
            }
        }
    } else if (HubDirectChip(chip)) {
        // For these chips the mode byte decides both values together: 0 means no direct path and
        // 256-byte pages, anything else the direct path and 4096-byte pages. Other chips keep the
        // page size they had.
        m_bHubDirect = mode != 0 ? 1 : 0;
        m_nWritePageSize = mode != 0 ? kLargePage : kSmallPage;
    }
    return 1;
}

// Common end of a failed addressing step. The log line is written each time, the status only while
// m_nRetryCnt is 0, so that repeated tries do not show the same error again. It returns 0 so that
// the caller can return its result directly.
int CFlashInfo_SM::OpenStepFailed(const wchar_t* text) {
    WriteLog(L"%s", text);
    if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusResetFailed, 0);
    return 0;
}

// ---- Opening in ROM code ----

int CFlashInfo_SM::MP_OpenRomDevice() {
    // Host types 0 and 1 need a device opened here. For the other types nothing is opened at this
    // point and the steps below work on what is already set up.
    if (SMHostType == 0) {
        if (!MP_OpenDevice()) {
            Say(L"Open KOV Hub failed\r\n");
            if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusDetectFailed, 0);
            return 0;
        }
    } else if (SMHostType == 1) {
        if (QnHub_InitDevice(false))
            m_pHidDevice = SmHostOpenHid(static_cast<WORD>(m_nHidVid), static_cast<WORD>(m_nHidPid));
        if (m_pHidDevice == nullptr) {
            Say(L"MP_OpenRomDevice -> Open HID2I2C dev failed\r\n");
            if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusDetectFailed, 0);
            return 0;
        }
    }
    ReportPageProgress(10);

    if (g_nBusType == CC) {
        // The CC line is driven by the maker's CC tool hub only.
        BYTE block[kHubStatusSize];
        if (!ReadHubStatus(block)) {
            WriteLog(L"MP_OpenRomDevice - ZH_HubStatus failed\n");
            return 0;
        }
        // The words are high byte first. Either vendor will do, but product and firmware must
        // match exactly; a newer firmware number is refused like an older one.
        const WORD vendor = static_cast<WORD>(block[0] << 8 | block[1]);
        const WORD product = static_cast<WORD>(block[2] << 8 | block[3]);
        const WORD firmware = static_cast<WORD>(block[10] << 8 | block[11]);
        WriteLog(L"wVID=%04x, wPID=%04x, wFWVer=%04x\n", vendor, product, firmware);
        if (!((vendor == kMakerVendor || vendor == kMakerVendor2) && product == kCcToolProduct &&
              firmware == kCcToolFirmware)) {
            WriteLog(L"FW version mistach for VDM, wVID=%04x, wPID=%04x, wFWVer=%04x\n", vendor, product, firmware);
            if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusCcToolFailed, 0);
            return 0;
        }
    }
    // The page size must be set before ApplyHubStatus, which raises it to 4096 where the hub
    // status calls for it. Set afterwards, it would undo that choice.
    m_nWritePageSize = kSmallPage;

    if (g_nBusType == CC || OnHubHost()) {
        const int applied = ApplyHubStatus(true);
        if (applied == 0) return 0;
        // Result 2 is a successful open: the addressing, the vendor command enable and the reset
        // below are all skipped.
        if (applied == 2) return 1;
    }
    // On the direct path the main slave address is set before the vendor commands are enabled. A
    // refused address ends the open, since the later steps would have no known target.
    if (m_bHubDirect) {
        if (!MP_SetDLSlaveAddr(1, m_nSlaveAddr)) return OpenStepFailed(L"MP_OpenRomDevice -> Set DL SlaveAddr failed\n");
        OwnVdCmdEnable(1);
    }
    // Zero means the check passed. A failure is told in a box and posts no status of its own.
    if (g_nBusType == SM && g_bCheckI2CMaster && QnHub_CheckI2CMaster(m_dwHubDevInst, 1) != 0) {
        AfxMessageBox(L"CheckI2CMaster Failed!!\n");
        return 0;
    }
    WriteLog(L" -> MP_OpenRomDevice, m_dwSMBusDLMode=%d\n", m_dwSMBusDLMode);
    // Before the reset the sub device still answers at its flash code address, so
    // m_nSubDevFlashAddr is used here. After the reset the same step is repeated with
    // m_nSubDevRomAddr. The two settings have the same default, so a mix-up shows only when they
    // are configured differently.
    if (m_dwSMBusDLMode) {
        if (m_bHubDirect) {
            if (!MP_SetDLSlaveAddrSub(m_dwSMBusDLMode, m_nSubDevFlashAddr))
                return OpenStepFailed(L"MP_OpenRomDevice -> Set DL Mode failed\n");
            OwnVdCmdEnable(1);
        } else {
            QnHub_SmbusVdCmdEnable2(m_dwHubDevInst, 1, Slave());
        }
    }
    // The vendor commands have to be on before the chip's identity is checked and before it is
    // reset, as both talk to the chip.
    if (!MP_EnableVdCmd(1)) {
        if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusVdCmdFailed, 0);
        return 0;
    }
    if (m_bCheckIcPid) {
        // The mismatch is shown (box and console) but posts no status:
        // the caller's failure id follows.
        if (!IcVersionMatches()) {
            Say(L"IC version is Wrong!\n", kConsoleColourRed);
            return 0;
        }
    }
    // The identity check stands before this call, so a chip that does not match is refused while
    // it still runs the code it was found in.
    if (!MP_SM_Reset2Rom()) {
        WriteLog(L"MP_OpenRomDevice -> Reset2Rom failed\n");
        Say(L"Reset device failed\r\n");
        if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusResetFailed, 0);
        return 0;
    }
    if (m_bHubDirect && !MP_SetDLSlaveAddr(1, m_nSlaveAddr))
        return OpenStepFailed(L"MP_OpenRomDevice -> Set DL SlaveAddr failed\n");
    // The sub device is addressed in ROM code now; the main chip needs no
    // download address of its own.
    if (m_dwSMBusDLMode) {
        // The direct path has its own call for the sub device, which also takes the download mode;
        // elsewhere the sub device's address is set through MP_SetDLSlaveAddr.
        const bool set = m_bHubDirect ? MP_SetDLSlaveAddrSub(m_dwSMBusDLMode, m_nSubDevRomAddr) != 0
                                      : MP_SetDLSlaveAddr(1, m_nSubDevRomAddr) != 0;
        if (!set) return OpenStepFailed(L"MP_OpenRomDevice -> Set DL Mode failed\n");
    }
    return 1;
}

// ---- Version and status ----

void CFlashInfo_SM::FillVersionFields(const BYTE* s) {
    // Takes the version and identity out of a status block, which must hold at least 14 bytes.
    // With s[0]=1, s[3]=2 and s[4]=5, m_nFwVersion becomes 0x010205 and m_nVersionWord 0x0205; the
    // result file prints this as 2.5.
    m_byRunningCode = s[0];
    m_nFwVersion = s[0] << 16 | s[3] << 8 | s[4];
    m_nVersionWord = s[3] << 8 | s[4];
    // Without m_bShowFwKernelVer the field keeps its earlier value, so a caller that wants to tell
    // the difference clears it first.
    if (m_bShowFwKernelVer) m_nKernelVersion = s[5];
    // Unlike the version bytes above, these words are low byte first: s[11]=0x50 and s[12]=0x81
    // give 0x8150.
    m_nChipIdentity1 = s[11] | s[12] << 8;
    m_nChipIdentity2 = s[9] | s[10] << 8;
    const BYTE kept[5] = {s[5], s[6], s[7], s[8], s[13]};
    std::memcpy(m_abyChipIdentity, kept, sizeof kept);
}

// Reads the version from the chip in whatever code it is running, without the reset that
// MP_OpenRomDevice does. After MP_EC_Init each failure leaves through the end of the loop, so the
// closing steps run on success and failure alike.
int CFlashInfo_SM::ReadFwVersion() {
    m_bUpdateMode = 0;
    if (!MP_EC_Init()) {
        WriteLog(L"MP_EC_Init failed, return\n");
        return 0;
    }
    // These flags are worked out once and used for both the set-up and the closing steps, which
    // keeps the two in agreement. Hosts for which opens is false have no device to open or close
    // here.
    const bool hubLike = g_nBusType == CC || OnHubHost();
    const bool opens = hubLike || (g_nBusType == SM && SMHostType == 1);
    const bool ver2Ec = OnEcHost() && m_bI2CSpecVer2;
    int result = 0;
    do {
        if (opens && !MP_OpenDevice()) break;
        if (hubLike) {
            if (!ApplyHubStatus(false)) break;
            // Stays true when no address needs setting. The main address goes first, and the sub
            // device is tried only when that succeeded.
            bool set = true;
            if (m_bHubDirect) set = MP_SetDLSlaveAddr(1, m_nSlaveAddr) != 0;
            if (set && m_dwSMBusDLMode)
                set = m_bHubDirect ? MP_SetDLSlaveAddrSub(m_dwSMBusDLMode, m_nSubDevFlashAddr) != 0
                                   : MP_SetDLSlaveAddr(1, m_nSubDevFlashAddr) != 0;
            if (!set) {
                if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusResetFailed, 0);
                break;
            }
        }
        // Command 0x84 is sent with 1 here and with 0 after the loop. Any new exit between the two
        // must pass through the second write, or the EC keeps the first setting.
        if (ver2Ec) {
            EC_OzenCmd3Write(0x84, 10, 1, 0xDD);
            m_bI2CLengthPrefix = 1;
            BYTE reply[20];
            ECMailboxRead(Slave(), 1, reply, sizeof reply);
        }
        if (!MP_EnableVdCmd(1)) break;
        BYTE status[kIcStatusBufferSize];
        if (!MP_GetICStaus(0, status)) break;
        FillVersionFields(status);
        if (hubLike) RestoreDownloadAddressing();
        result = 1;
    } while (false);
    if (ver2Ec) EC_OzenCmd3Write(0x84, 10, 0, 0xDD);
    if (opens) CloseDevice();
    MP_EC_UnInit();
    return result;
}

int CFlashInfo_SM::GetStatus() {
    m_bUpdateMode = 0;
    const bool ec = MP_EC_Init() != 0;
    if (!ec) WriteLog(L"MP_EC_Init failed, return\n");
    const bool opens = g_nBusType == CC || (g_nBusType == SM && (SMHostType == 0 || SMHostType == 1));
    // A host that needs no open counts as opened. The others are opened even when MP_EC_Init
    // failed, and the close below runs for them in either case.
    const bool opened = !opens || MP_OpenDevice();
    // This class reads no connector status: the status read always fails.
    if (ec && opened) {
        WriteLog(L"MP_SM_GetStatus return value %d, data length %d \n", 0, 64);
        WriteLog(L"MP_SM_GetConnectStatus return value %d, data length %d \n", 0, 64);
    }
    if (opens) CloseDevice();
    MP_EC_UnInit();
    return 0;
}

// ---- The worker's update and download ----

int CFlashInfo_SM::UpdateDevice() {
    // The settings are read at the start of each update, so a change made since the object was
    // built takes effect. The value returned is that of UpdateViaEc; the driver steps do not
    // influence it.
    ReadKept(IniGetInstallDriver, m_bInstallDriver);
    ReadKept(IniGetUnInstallDriver, m_bUnInstallDriver);
    std::vector<std::wstring> ids;
    if (m_bInstallDriver) {
        GetSpbDriverIds(ids);
        Sleep(kDriverWaitMs);
        for (const std::wstring& id : ids) InstallSpbDriver(id);
    }
    const int result = UpdateViaEc();
    if (m_bUnInstallDriver) {
        // The ids are asked for again because the list is still empty when removal is switched on
        // without installation.
        GetSpbDriverIds(ids);
        for (const std::wstring& id : ids) UninstallSpbDriver(id);
        Sleep(kDriverWaitMs);
    }
    return result;
}

int CFlashInfo_SM::DownloadDevice() {
    ReadKept(IniGetInstallDriver, m_bInstallDriver);
    ReadKept(IniGetUnInstallDriver, m_bUnInstallDriver);
    // A chip that holds firmware already is not updated again. Only words
    // read from the chip count: a hub that cannot be opened is left to the
    // update's own open, which reports it.
    if (OnHubHost() && MP_OpenDevice()) {
        MP_EnableVdCmd(1);
        // Zeros, not FF, so that a buffer the read does not fill can never pass for a blank
        // marker.
        BYTE first[2] = {0, 0}, second[2] = {0, 0};
        const bool read = MP_SM_FlashReadUnit(kMarker1, first, 2) && MP_SM_FlashReadUnit(kMarker2, second, 2);
        // Closed before the result is judged, so that both refusals and the update itself start
        // with no device left open by this check.
        CloseDevice();
        if (!read) {
            BroadcastStatus(WM_SHOW_ERROR, kStatusReadFailed, 0);
            return 0;
        }
        // All four bytes must be FF. A chip with FFFF at the first marker and 1234 at the second
        // already holds firmware in one area and is refused.
        const bool blank = first[0] == 0xFF && first[1] == 0xFF && second[0] == 0xFF && second[1] == 0xFF;
        if (!blank) {
            BroadcastStatus(WM_SHOW_ERROR, kStatusAlreadyUpdated, 0);
            return 0;
        }
    }
    return UpdateSm();
}

// ---- Images and bus hosts ----

int CFlashInfo_SM::ReadBinVersions() {
    if (!GetVersionAddrByChipId()) return 0;
    // This must follow GetVersionAddrByChipId, since it replaces the addresses found there. A
    // first image of exactly 64 KB puts the version at 0xFED9 for both files; the length of the
    // second file is not considered.
    if (m_dwFw1FileLength == 0x10000) {
        m_nVersionAddr1 = 0xFED9;
        m_nVersionAddr2 = 0xFED9;
    }
    m_nDev1FileVersion = ReadFileVersionWord(static_cast<DWORD>(m_nVersionAddr1), m_strFw1Path);
    m_nDev2FileVersion = ReadFileVersionWord(static_cast<DWORD>(m_nVersionAddr2), m_strFw2Path);
    return 1;
}

int CFlashInfo_SM::CheckImage(BYTE* image) { return CheckTagImage(image); }

// Finds the tag block of one of the two loaded images. The image is recognised by its pointer, not
// its content, because the length and the place for the result belong to the matching member; a
// copy of either image therefore returns 0. When no block is found, the stored area becomes null
// and the old one is lost.
int CFlashInfo::CheckTagImage(BYTE* image) {
    if (image == nullptr) return 0;
    if (image == m_pDevImage) {
        m_pDevVendorArea = FindTagBlock(m_pDevImage, m_dwDevImageLen);
        return m_pDevVendorArea != nullptr;
    }
    if (image == m_pFileImage) {
        m_pFileVendorArea = FindTagBlock(m_pFileImage, m_dwFileImageLen);
        return m_pFileVendorArea != nullptr;
    }
    return 0;
}

// Copies the object's EC settings into the structure the device library takes. It has to run after
// the settings are final, as later changes to the fields do not reach this local copy. The int
// fields are converted to DWORD, so a negative value becomes a large one.
int CFlashInfo_SM::InitBusHost() {
    EC_CONFIG c;
    c.m_Custom = m_byEcCustom;
    c.m_ChannelEnable = m_byEcChannelEnable;
    c.m_ChannelIoFlag = m_byEcChannelIoFlag;
    c.m_ProtocolIoFlag = m_byEcProtocolIoFlag;
    c.m_StatusIoFlag = m_byEcStatusIoFlag;
    c.m_AddressIoFlag = m_byEcAddressIoFlag;
    c.m_CommandIoFlag = m_byEcCommandIoFlag;
    c.m_DataIoFlag = m_byEcDataIoFlag;
    c.m_CountIoFlag = m_byEcCountIoFlag;
    c.m_SubType = static_cast<DWORD>(m_nEcSubType);
    c.m_ChannelValue = static_cast<DWORD>(m_nEcChannelValue);
    c.m_ChannelOffset = static_cast<DWORD>(m_nEcChannelOffset);
    c.m_ProtocolOffset = static_cast<DWORD>(m_nEcProtocolOffset);
    c.m_StatusOffset = static_cast<DWORD>(m_nEcStatusOffset);
    c.m_AddressOffset = static_cast<DWORD>(m_nEcAddressOffset);
    c.m_CommandOffset = static_cast<DWORD>(m_nEcCommandOffset);
    c.m_DataOffset = static_cast<DWORD>(m_nEcDataOffset);
    c.m_CountOffset = static_cast<DWORD>(m_nEcCountOffset);
    c.m_CmdPortAddr = static_cast<DWORD>(m_nEcCmdPortAddress);
    c.m_DataPortAddr = static_cast<DWORD>(m_nEcDataPortAddress);
    c.m_BaseRegAddr = static_cast<DWORD>(m_nEcBaseAddress);
    c.m_StatusCheck = static_cast<DWORD>(m_nBlkStatusCheck);
    c.m_ReadStatusRegOffset = static_cast<DWORD>(m_nBlkReadStatusRegisterOffset);
    c.m_MemoryAddr1 = static_cast<DWORD>(m_nBlkMemoryAddr1);
    c.m_MemoryValue1 = static_cast<DWORD>(m_nBlkMemoryValue1);
    c.m_CmdPortValue1 = static_cast<DWORD>(m_nBlkCmdPortValue1);
    c.m_DataPortValue1 = static_cast<DWORD>(m_nBlkDataPortValue1);
    c.m_CmdPortValue2 = static_cast<DWORD>(m_nBlkCmdPortValue2);
    c.m_DataPortValue2 = static_cast<DWORD>(m_nBlkDataPortValue2);
    c.m_BlockCountAtGetReceviceBytes = static_cast<DWORD>(m_nBlkBlockCountAtGetReceiveBytes);
    c.m_SlaveAddrOffset = static_cast<DWORD>(m_nBlkSlaveAddrOffset);
    c.m_WriteECRegOffsetAtGetReceviceBytes = static_cast<DWORD>(m_nBlkWriteEcRegOffsetAtGetReceiveBytes);
    c.m_ClearStatusAndSetProtocolWriteBlock = m_byBlkClearStatusSetProtocolWrite;
    c.m_ClearStatusAndSetProtocolReadBlock = m_byBlkClearStatusSetProtocolRead;
    c.m_WriteFlagAtBegin = m_byBlkWriteFlagAtBegin;
    c.m_WriteFlagBeforeCheckStatus = m_byBlkWriteFlagBeforeCheckStatus;
    c.m_WriteFlagAtGetReceviceBytes = m_byBlkWriteFlagAtGetReceiveBytes;
    c.m_WriteFlagAfterGetReceviceBytes = m_byBlkWriteFlagAfterGetReceiveBytes;
    c.m_SetProtocolReceiveBlock = m_byBlkSetProtocolReceiveBlock;
    c.m_EC64bitAlign = m_b64BitAlign ? 1 : 0;
    c.m_ECBurst = m_byEcEnableBurst;
    c.m_ECInternalIOPort = m_byEcInternalIoPort;
    c.m_EC8byteData = m_byEc8ByteData;
    c.m_InternalPagePortAddr = static_cast<DWORD>(m_nEcPagePortAddress);
    c.m_InternalIndexPortAddr = static_cast<DWORD>(m_nEcIndexPortAddress);
    c.m_InternalDataPortAddr = static_cast<DWORD>(m_nEcInternalDataPortAddress);
    c.m_InternalPagePortValue = static_cast<DWORD>(m_nEcPagePortValue);
    // Just the low byte of the answer counts: 0x100 would be returned as 0.
    return EC_InitDevice(0, c) & 0xFF;
}

int CFlashInfo_SM::FindBaseAddress() {
    // Logical device 0x0F of the Super I/O chip keeps where the EC's
    // registers are mapped.
    Qn_WritePortUCHAR(kSioIndex, 0x07);
    // The logical device must be selected first, because the registers read below belong to the
    // one selected. Each access writes an index to port 0x2E and then uses port 0x2F, so the pairs
    // must not be interleaved.
    Qn_WritePortUCHAR(kSioData, 0x0F);
    BYTE a = 0, b = 0, c = 0;
    Qn_WritePortUCHAR(kSioIndex, 0xFC);
    Qn_ReadPortUCHAR(kSioData, &a);
    Qn_WritePortUCHAR(kSioIndex, 0xF6);
    Qn_ReadPortUCHAR(kSioData, &b);
    const bool selected = Qn_WritePortUCHAR(kSioIndex, 0xF5) == 0;
    Qn_ReadPortUCHAR(kSioData, &c);
    // Register values 0 and 1 stand for the top bytes 0xFE and 0xFF; others are used as they are.
    // With a=0, b=0x0B and c=0x40 the third byte becomes 0x4C and the base address 0xFE0B4C00.
    const DWORD high = a == 0 ? 0xFE : a == 1 ? 0xFF : a;
    m_nEcBaseAddress = static_cast<int>(high << 24 | static_cast<DWORD>(b) << 16 |
                                        static_cast<DWORD>((c & 0xFC) | 0x0C) << 8);
    // The result reports the last index write alone; the base address has been stored in either
    // case.
    return selected ? 1 : 0;
}

// Prints through ConsolePrint and not through Say, so the outcome of an erase appears even with
// "SimpleLog" on.
int CFlashInfo_SM::EraseCmd() {
    const int result = EraseSm();
    if (result) ConsolePrint(L"Erase Flash Pass\n", FALSE, kConsoleColourGreen);
    else ConsolePrint(L"Erase Flash Failed\n", FALSE, kConsoleColourRed);
    return result;
}
