// The whole-flash jobs over an SMBus host: erase, read and update, with the
// opening in ROM code, the download addressing of a sub device, the EC's
// second I2C command set around the work, the update's retries, and the
// progress, status and result file.
//
// Every failure ends with one status id: where the step that failed
// reported nothing itself, the job posts its own (41705 for the erase,
// 41706 for the update), so a front end waiting for a result always gets
// one.
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/app_log.h"
#include "config/console_print.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "config/text_convert.h"
#include "devicelib/ec_api.h"
#include "devicelib/hid_api.h"
#include "devicelib/hub_lib_external_use.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "engine/chip_object.h"
#include "engine/result_file.h"
#include "platform/clock.h"
#include "platform/ui/modal_services.h"
#include "platform/window_messages.h"

namespace {

// Read, erase and update each have a failure and a completion id: 41704 and 41751, 41705 and
// 41752, 41706 and 41753. 41702 marks a read that stopped at the code size, before any data was
// fetched.
constexpr UINT kStatusCodeSizeFailed = 41702;
constexpr UINT kStatusReadFailed = 41704;
constexpr UINT kStatusEraseFailed = 41705;
constexpr UINT kStatusWriteFailed = 41706;
constexpr UINT kStatusReadDone = 41751;
constexpr UINT kStatusEraseDone = 41752;
constexpr UINT kStatusUpdateDone = 41753;

constexpr DWORD kRetryGapMs = 3000;
constexpr DWORD kHubDirectCloseMs = 3000;
constexpr BYTE kUnlockCommand = 0x07;
constexpr WORD kDualImageChip = 0x8159;
constexpr int kEcSubTypeAfterUpdate = 0x10;

void Say(const wchar_t* text, BOOL inPlace = FALSE, int colour = kConsoleColourKeep) {
    if (!g_bSimpleLog) ConsolePrint(text, inPlace, colour);
}

// Whether anything the job ran has reported a failure since it started.
class FailureWatch {
public:
    // Tests for a difference from the count at the start, so failures broadcast by earlier jobs do
    // not matter.
    bool Reported() const { return FailureBroadcastCount() != m_start; }

private:
    // Taken when the watch is constructed, which is why it is the first local of a job: made
    // later, it would miss the failure of an earlier step, and the job would post a second status.
    unsigned long m_start = FailureBroadcastCount();
};

}  // namespace

// Uses no object state, as the HID library calls it through a plain function pointer, and finds
// the window through the global. The pointer is loaded once so that the test and the post see the
// same window. Posting does not wait for the window's thread, so a busy dialog cannot hold up the
// update.
int CFlashInfo::UpdateProgressCallback(int percent) {
    IStatusWindow* dialog = g_pCusDlg.load();
    if (dialog && dialog->GetSafeHwnd())
        PostMessageW(dialog->GetSafeHwnd(), WM_UPDATE_PROGRESS, static_cast<WPARAM>(percent), 0);
    return 0;
}

// The main chip takes the download address back. A request goes out only
// for a sub device or on the hub's own requests; without either the
// result stays 1.
int CFlashInfo::RestoreDownloadAddressing() {
    int result = 1;
    if (m_dwSMBusDLMode) result = m_bHubDirect ? MP_SetDLSlaveAddrSub(0, 0) : MP_SetDLSlaveAddr(0, 0);
    // With both flags set this is the second request: the sub device's addressing is cleared
    // first, the main chip's after it.
    if (m_bHubDirect) result = MP_SetDLSlaveAddr(0, 0);
    return result;
}

// The result is 1 only when the opening in ROM code, the erase and the return of the download
// address have all worked.
int CFlashInfo::EraseSm() {
    const FailureWatch watch;
    m_bErase = 1;
    int result = 0;
    if (MP_OpenRomDevice() && FF_EraseSM()) {
        result = RestoreDownloadAddressing();
        if (result == 1) {
            BroadcastStatus(WM_UPDATE_PROGRESS, 100, 0);
            BroadcastStatus(WM_SHOW_SUCCESS, kStatusEraseDone, 0);
        } else {
            BroadcastStatus(WM_UPDATE_PROGRESS, 0, 0);
            BroadcastStatus(WM_SHOW_ERROR, kStatusEraseFailed, 0);
        }
    }
    CloseDevice();
    m_bErase = 0;
    // The result is still 0 if the opening or the erase failed. The watch keeps this from adding a
    // second status where one has already gone out.
    if (result != 1 && !watch.Reported()) BroadcastStatus(WM_SHOW_ERROR, kStatusEraseFailed, 0);
    return result;
}

// On success the contents are in m_pDevImage, with their length in m_dwDevImageLen. Inside the
// opened device, failures clear ok instead of returning, so that the closing steps run on every
// path.
int CFlashInfo::ReadSm() {
    m_bRead = 1;
    MP_EC_Init();
    const bool ver2Ec = OnEcHost() && m_bI2CSpecVer2;
    if (ver2Ec) {
        // Paired with the write of 0 near the end of the method, which must be reached whatever
        // happens in between. The mailbox reply is not examined.
        EC_OzenCmd3Write(0x84, 10, 1, 0xDD);
        m_bI2CLengthPrefix = 1;
        BYTE reply[20];
        ECMailboxRead(Slave(), 1, reply, sizeof reply);
    }
    int result = 0;
    if (MP_OpenRomDevice()) {
        bool ok = true;
        // Mode 3 holds for the read only; mode 1 is set again below whether the read worked or
        // not.
        MP_EnableVdCmd(3);
        MP_CheckChipSelectPullUp();
        // Only logged here; the status sent at the end of the method reports it.
        if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
            WriteLog(L"MP_EE_CS_PullUp failed\n");
            ok = false;
        }
        if (ok) {
            // The old image goes, and the pointers and length are cleared, before the new size is
            // known, so a failure further down leaves no pointer to freed memory. The buffer must
            // come from malloc, as it is released with free.
            if (m_pDevImage) std::free(m_pDevImage);
            m_pDevImage = nullptr;
            m_pDevVendorArea = nullptr;
            m_dwDevImageLen = 0;
            DWORD size = 0;
            if (!GetCodeSize(&size)) {
                BroadcastStatus(WM_SHOW_ERROR, kStatusCodeSizeFailed, 0);
                ok = false;
            } else if (size != 0) {
                m_pDevImage = static_cast<BYTE*>(std::malloc(size));
                if (m_pDevImage == nullptr) {
                    BroadcastStatus(WM_SHOW_ERROR, kStatusReadFailed, 0);
                    ok = false;
                } else {
                    // 0xFF is what erased flash reads as, so bytes that a broken-off read never
                    // reached look blank rather than random.
                    std::memset(m_pDevImage, 0xFF, size);
                    m_dwDevImageLen = size;
                }
            }
        }
        if (ok && !SelectFlash()) {
            BroadcastStatus(WM_SHOW_ERROR, kStatusReadFailed, 0);
            ok = false;
        }
        if (ok) {
            if (m_bIicSpeedSwitch) QnHub_SmbusConfigIIC(m_dwHubDevInst, static_cast<BYTE>(m_nIicSpeed));
            if (!MP_SM_FlashRead(static_cast<DWORD>(m_nReadStartAddr), m_pDevImage, m_dwDevImageLen, TRUE)) {
                BroadcastStatus(WM_SHOW_ERROR, kStatusReadFailed, 0);
                ok = false;
            }
        }
        MP_EnableVdCmd(1);
        if (ok) {
            result = 1;
            BroadcastStatus(WM_UPDATE_PROGRESS, 100, 0);
            BroadcastStatus(WM_SHOW_SUCCESS, kStatusReadDone, 0);
        }
    }
    if (ver2Ec) EC_OzenCmd3Write(0x84, 10, 0, 0xDD);
    CloseDevice();
    m_bRead = 0;
    if (result == 0) BroadcastStatus(WM_SHOW_ERROR, kStatusReadFailed, 0);
    MP_EC_UnInit();
    return result;
}

// Runs once per update, after a failure as well as a success, and leaves the device closed and the
// EC released.
void CFlashInfo::CloseAfterSmUpdate() {
    // m_bI2CSpecVer2 is more than a flag: a value of 1 ends the work by writing 0, a value of 2 by
    // writing 2.
    if (OnEcHost() && m_bI2CSpecVer2 == 1) EC_OzenCmd3Write(0x84, 10, 0, 0xDD);
    if (OnEcHost() && m_bI2CSpecVer2 == 2) EC_OzenCmd3Write(0x84, 10, 2, 0xDD);
    if (m_bHubDirect) {
        // Here the address requests go out on a fresh connection, opened three seconds after the
        // old one is closed. The CloseDevice further down then closes this second opening.
        CloseDevice();
        Sleep(kHubDirectCloseMs);
        MP_OpenDevice();
        if (m_dwSMBusDLMode) MP_SetDLSlaveAddrSub(0, 0);
        MP_SetDLSlaveAddr(0, 0);
    } else if (m_dwSMBusDLMode) {
        // The address is given back before the reset, so that the reset is sent with the main
        // chip's addressing in force.
        MP_SetDLSlaveAddr(0, 0);
        MP_SM_Reset2Flash();
    }
    CloseDevice();
    MP_EC_UnInitAfterUpdate();
}

// Loads nothing itself: the caller must have filled m_pFileImage, and for the HID route
// m_strDownloadFilePath must name the file.
int CFlashInfo::UpdateSm() {
    const FailureWatch watch;
    DWORD retries = 0;
    IniGetRetryCnt(&retries);
    m_nRetryCnt = static_cast<int>(retries);
    const std::wstring resultPath = ResultFilePath();
    const bool saveResult = m_bSaveResultFile != 0;
    const bool hid = g_nBusType == SM && SMHostType == 1;
    const bool ver2Ec = OnEcHost() && m_bI2CSpecVer2;

    int result = 0;
    bool succeeded = false;
    if (!MP_EC_Init()) {
        Say(L"MP_EC_Init failed, Return code 255\n");
    } else {
        for (;;) {
            if (ver2Ec) {
                EC_OzenCmd3Write(0x84, 10, 1, 0xDD);
                m_bI2CLengthPrefix = 1;
                BYTE reply[20];
                ECMailboxRead(Slave(), 1, reply, sizeof reply);
            }
            const bool opened = hid ? MP_OpenDevice() != 0 : MP_OpenRomDevice() != 0;
            if (!opened && m_nRetryCnt == 0) {
                Say(L"Open Device failed Return code 255\r\n");
                result = 0;
                break;
            }
            // Repeated on each attempt, because a retry starts from a newly opened device.
            if (m_dwSMBusDLMode) {
                if (m_bHubDirect) MP_SetDLSlaveAddrSub(1, m_nSubDevRomAddr);
                else MP_SetDLSlaveAddr(1, m_nSubDevRomAddr);
            }
            MP_EnableVdCmd(1);
            BYTE status[kIcStatusBufferSize];
            // A failure here or in the unlock below leaves the loop at once, whatever retries
            // remain, while a failed write is tried again.
            if (!MP_GetICStaus(0, status)) {
                WriteLog(L"UpdateSm -> MP_GetICStaus failed\n");
                result = 0;
                break;
            }
            if (OnHubHost() && m_bSetFlashProtectionUnlock) {
                BYTE unlock[1] = {0x00};
                if (QnHub_SmbusBlock(m_dwHubDevInst, Slave(), kUnlockCommand, 0, 0, unlock, 1, 0) != 0) {
                    WriteLog(L"UpdateSm -> flash protection unlock failed\n");
                    result = 0;
                    break;
                }
            }

            BYTE second[kIcStatusBufferSize];
            // The order of the routes matters: m_bPdPath wins over the chip type, and the
            // dual-image test comes before the choice between HID and the other hosts.
            if (m_bPdPath) {
                result = MP_PdfuUpdate(m_pFileImage, m_dwFileImageLen);
            } else if (MP_GetICStaus(0, second) && (second[11] | second[12] << 8) == kDualImageChip &&
                       second[2] == 0) {
                // Reached when status bytes 11 and 12 are 0x59 and 0x81, low byte first, and byte
                // 2 is 0. If the second status read fails, its bytes are not looked at and an
                // ordinary route is taken.
                result = FF_UpdateDual(m_pFileImage, m_dwFileImageLen);
            } else if (!hid) {
                result = FF_UpdateSM(m_pFileImage, m_dwFileImageLen);
            } else {
                // The HID library is given the file's path, not the loaded image. Any non-zero
                // answer from it is turned into exactly 1, the only value counted as success
                // below.
                const std::string path = CStringToAnsi(m_strDownloadFilePath);
                result = QnHid_UpdateDev(static_cast<IDev*>(static_cast<CHidPDDev*>(m_pHidDevice)), path.c_str(),
                                         &CFlashInfo::UpdateProgressCallback, m_bIsUpdateNoReset)
                             ? 1
                             : 0;
            }

            if (result == 0 && m_nRetryCnt == 0) {
                // The watch counts this broadcast, so the end of the job adds no second one.
                if (hid) BroadcastStatus(WM_SHOW_ERROR, kStatusWriteFailed, 0);
                Say(L"Update flash failed Return Code:255\r\n");
                break;
            }
            if (g_nBusType == SM && g_bCheckI2CMaster) {
                // A non-zero answer ends the job as failed even if the write itself went through,
                // and no retry follows.
                if (QnHub_CheckI2CMaster(m_dwHubDevInst, 0) != 0) {
                    AfxMessageBox(L"CheckI2CMaster Failed!!\n");
                    Say(L"ZH_CheckI2CMaster return Fail!\r\n");
                    result = 0;
                    break;
                }
                // A passing check confirms a write that went through; it
                // never turns a failed one into a success.
                if (result != 0) result = 1;
            }
            if (result == 1) {
                succeeded = true;
                break;
            }
            if (m_nRetryCnt > 0) CloseDevice();
            Sleep(kRetryGapMs);
            // With a count of 2, failed writes happen at 2, 1 and 0, and the third leaves through
            // the test for 0 above: N retries make N + 1 attempts.
            if (m_nRetryCnt-- < 0) break;
        }
    }

    if (succeeded) {
        Say(L"Update flash code complete 100%.\r\n", TRUE);
        Say(L"Update flash success Return Code:0.\r\n");
        // Sent only after a success, and before CloseAfterSmUpdate closes the device. Both calls
        // carry the same two bytes and differ only in the alignment variant.
        if (m_nEcSubType == kEcSubTypeAfterUpdate) {
            const BYTE data[2] = {0x01, 0x00};
            if (m_b64BitAlign) EC_BlockOut64Align(Slave(), 8, 0x2B, data, 2, 1000);
            else EC_BlockOut(Slave(), 8, 0x2B, data, 2, 1000);
        }
        // The HID route reports its progress through UpdateProgressCallback instead.
        if (!hid) BroadcastStatus(WM_UPDATE_PROGRESS, 100, 0);
    }
    CloseAfterSmUpdate();
    if (succeeded) {
        // The version is read once the chip is back in the state the
        // closing steps leave it in.
        if (saveResult) WriteResultFile(resultPath, kResultLineSm);
        BroadcastStatus(WM_SHOW_SUCCESS, kStatusUpdateDone, 0);
    } else if (!watch.Reported()) {
        // Covers exits that broadcast nothing on their way out, such as a failed status read,
        // which above is only logged.
        BroadcastStatus(WM_SHOW_ERROR, kStatusWriteFailed, 0);
    }
    return result;
}
