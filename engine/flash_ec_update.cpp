// The firmware update over an SMBus host with the embedded controller's
// preparation around it: the EC is readied first and released last, and
// the writer is chosen by what the chip is (the PD firmware update, the
// dual-image update of the 8159, or the SMBus update).
//
// The order at the end matters: the chip is addressed back and put in its
// flash code, and the device closed, before the result file reads the
// firmware version; the release of the EC comes after everything else, so
// that the version read cannot leave the EC prepared.
#include <algorithm>
#include <cstring>
#include <string>

#include "config/app_log.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/status_broadcast.h"
#include "engine/chip_object.h"
#include "engine/result_file.h"
#include "platform/clock.h"

namespace {

constexpr DWORD kEcRetryGapMs = 5000;
constexpr DWORD kSettleAfterOpenMs = 500;
constexpr WORD kDualImageChip = 0x8159;

constexpr UINT IDS_UPDATE_FLASH_DATA_FAIL = 41706;
constexpr UINT IDS_UPDATE_FLASH_SUCCEED = 41753;

}  // namespace

// The writer of one attempt, by what the chip is.
int CFlashInfo::EcUpdateWriter() {
    if (m_bPdPath) return MP_PdfuUpdate(m_pFileImage, m_dwFileImageLen);
    BYTE status[kIcStatusBufferSize];
    std::memset(status, 0xFF, sizeof status);
    const bool read = MP_GetICStaus(0, status) != 0;
    const WORD chip = static_cast<WORD>(status[11] | status[12] << 8);
    if (read && chip == kDualImageChip && status[2] == 0) return FF_UpdateDual(m_pFileImage, m_dwFileImageLen);
    return FF_UpdateSM(m_pFileImage, m_dwFileImageLen);
}

int CFlashInfo::UpdateViaEc() {
    DWORD retries = 0;
    IniGetRetryCnt(&retries);
    m_nRetryCnt = std::max(0, static_cast<int>(retries));
    const std::wstring resultFile = ResultFilePath();
    const bool saveResult = m_bSaveResultFile != 0;
    m_bUpdateMode = 1;

    int result = 0;
    const bool hostReady = MP_EC_Init() != 0;
    if (!hostReady) WriteLog(L"MP_EC_Init failed, return\n");
    for (bool attempt = hostReady; attempt;) {
        bool opened = false;
        if (!OpenForAttempt(IDS_UPDATE_FLASH_DATA_FAIL, &opened)) {
            result = 0;
            break;
        }
        Sleep(kSettleAfterOpenMs);
        // The download goes to the sub device behind the chip, when there is one.
        if (m_dwSMBusDLMode) {
            if (m_bHubDirect)
                MP_SetDLSlaveAddrSub(1, m_nSubDevRomAddr);
            else
                MP_SetDLSlaveAddr(1, m_nSubDevRomAddr);
        }
        MP_EnableVdCmd(1);
        result = EcUpdateWriter();
        if (result == 1 || m_nRetryCnt == 0) break;
        attempt = NextAttempt(kEcRetryGapMs);
    }

    // The addressing back to the main chip, and the sub device in flash code.
    if (m_bHubDirect) {
        CloseDevice();
        MP_OpenDevice();
        if (m_dwSMBusDLMode) MP_SetDLSlaveAddrSub(0, 0);
        MP_SetDLSlaveAddr(0, 0);
    } else if (m_dwSMBusDLMode) {
        MP_SetDLSlaveAddr(0, 0);
        MP_SM_Reset2Flash();
    }
    CloseDevice();

    if (result == 1) {
        BroadcastStatus(WM_UPDATE_PROGRESS, 100, 0);
        if (saveResult) WriteResultFile(resultFile, kResultLineUsb);
        BroadcastStatus(WM_SHOW_SUCCESS, IDS_UPDATE_FLASH_SUCCEED, 0);
    }
    MP_EC_UnInitAfterUpdate();
    if (!hostReady) BroadcastStatus(WM_SHOW_ERROR, IDS_UPDATE_FLASH_DATA_FAIL, 0);
    return result;
}
