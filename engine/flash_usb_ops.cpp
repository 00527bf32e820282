// The flash jobs of the flash classes over the hub's USB road (and the CC
// road): download, erase, read, update and the serial number, each opening
// the chip in ROM code, retrying where the chip-type INI asks for it, and
// reporting through the status broadcast.
//
// Retries: "Retry Cnt" n gives n + 1 attempts, 3000 ms apart; only the last
// attempt, run with the count at 0, lets the flows post their status ids.
// An open the IC-version check refused ends the job at once: another try
// would find the same chip.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/console_print.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "engine/chip_object.h"
#include "engine/no_retries.h"
#include "engine/result_file.h"
#include "platform/clock.h"

namespace {

constexpr DWORD kRetryGapMs = 3000;
constexpr DWORD kSerialNumberAddress = 0x7FF0;
constexpr int kSerialNumberBytes = 10;

constexpr UINT IDS_GET_CODE_SIZE_FAIL = 41702;
constexpr UINT IDS_READ_FLASH_FAIL = 41704;
constexpr UINT IDS_ERASE_FLASH_FAIL = 41705;
constexpr UINT IDS_UPDATE_FLASH_DATA_FAIL = 41706;
constexpr UINT IDS_MALLOC_DATA_FAIL = 41708;
constexpr UINT IDS_READ_FLASH_SUCCEED = 41751;
constexpr UINT IDS_ERASE_FLASH_SUCCEED = 41752;
constexpr UINT IDS_UPDATE_FLASH_SUCCEED = 41753;
constexpr UINT IDS_FIRMWARE_UPDATE_SUCCEED = 41754;
constexpr UINT IDS_UPDATE_SN_FAIL = 43072;
constexpr UINT IDS_UPDATE_SN_SUCCEED = 43073;

void ShowError(UINT id) { BroadcastStatus(WM_SHOW_ERROR, id, 0); }
void ShowSuccess(UINT id) { BroadcastStatus(WM_SHOW_SUCCESS, id, 0); }
void Progress(int percent) { BroadcastStatus(WM_UPDATE_PROGRESS, static_cast<WPARAM>(percent), 0); }

// "Retry Cnt" of the chip-type INI; a negative count asks for no retry.
int RetryCountSetting() {
    DWORD value = 0;
    IniGetRetryCnt(&value);
    return std::max(0, static_cast<int>(value));
}

}  // namespace

// The USB 2 hubs are listed with their address checksums before the open,
// on the USB bus family only.
void CFlashInfo::RefreshHubList() {
    if (g_nBusType == USB) ListUsb2Hubs();
}

// One attempt's open. False when the job must end now: the open failed on
// the last attempt, or the IC-version check refused the chip (`refusedId`
// posted). A failed open with retries left lets the attempt go on; its
// next steps fail on their own.
bool CFlashInfo::OpenForAttempt(UINT refusedId, bool* opened) {
    m_bIcVersionRefused = 0;
    *opened = MP_OpenRomDevice() != 0;
    if (*opened) return true;
    if (m_bIcVersionRefused) {
        ShowError(refusedId);
        return false;
    }
    return m_nRetryCnt != 0;
}

// Between attempts, `gapMs` apart: true when another attempt follows.
bool CFlashInfo::NextAttempt(DWORD gapMs) {
    if (m_nRetryCnt > 0) CloseDevice();
    Sleep(gapMs);
    return m_nRetryCnt-- >= 0;
}

int CFlashInfo::DownloadToHub() {
    m_nRetryCnt = RetryCountSetting();
    int result = 0;
    for (;;) {
        bool opened = false;
        if (!OpenForAttempt(IDS_UPDATE_FLASH_DATA_FAIL, &opened)) {
            if (!m_bIcVersionRefused)
                ConsolePrint(L"Open hub to ROM code mode fail.\r\n", FALSE, kConsoleColourRed);
            CloseDevice();
            return 0;
        }
        ConsolePrint(L"Begin to download firmware to hub.\r\n", FALSE, kConsoleColourCyan);
        BYTE status[kIcStatusBufferSize];
        // A status that cannot be read fails the attempt like a failed write.
        const bool statusRead = MP_GetICStaus(0, status) != 0;
        result = statusRead ? FF_UpdateUSB(m_pFileImage, m_dwFileImageLen) : 0;
        if (result == 1) {
            ConsolePrint(L"Update flash code complete 100%.\r\n", TRUE, kConsoleColourKeep);
            ConsolePrint(L"Update flash success.\r\n", FALSE, kConsoleColourKeep);
            Progress(100);
            ShowSuccess(IDS_FIRMWARE_UPDATE_SUCCEED);
            CloseDevice();
            return 1;
        }
        if (m_nRetryCnt == 0) {
            ConsolePrint(L"Download firmware to hub fail.\r\n", FALSE, kConsoleColourRed);
            if (!statusRead) ShowError(IDS_UPDATE_FLASH_DATA_FAIL);
            CloseDevice();
            return 0;
        }
        if (!NextAttempt(kRetryGapMs)) break;
    }
    CloseDevice();
    return result;
}

int CFlashInfo::EraseUsb() {
    NoRetries once(m_nRetryCnt);
    m_bErase = 1;
    RefreshHubList();
    int result = 0;
    m_bIcVersionRefused = 0;
    if (MP_OpenRomDevice()) {
        result = FF_EraseUSB();
        if (result == 1) {
            Progress(100);
            ShowSuccess(IDS_ERASE_FLASH_SUCCEED);
        }
    } else if (m_bIcVersionRefused) {
        ShowError(IDS_ERASE_FLASH_FAIL);
    }
    m_bErase = 0;
    CloseDevice();
    return result;
}

int CFlashInfo::ReadUsb() {
    NoRetries once(m_nRetryCnt);
    m_bRead = 1;
    RefreshHubList();
    int result = 0;
    m_bIcVersionRefused = 0;
    if (MP_OpenRomDevice()) {
        std::free(m_pDevImage);
        m_pDevImage = nullptr;
        m_dwDevImageLen = 0;
        m_pDevVendorArea = nullptr;
        DWORD size = 0;
        if (!GetCodeSize(&size)) {
            ShowError(IDS_GET_CODE_SIZE_FAIL);
        } else if (BYTE* image = static_cast<BYTE*>(std::malloc(size ? size : 1)); image == nullptr) {
            ShowError(IDS_MALLOC_DATA_FAIL);
        } else {
            std::memset(image, 0xFF, size);
            m_pDevImage = image;
            m_dwDevImageLen = size;
            result = ReadFlash(0, m_pDevImage, m_dwDevImageLen);
            if (result == 1) {
                Progress(100);
                ShowSuccess(IDS_READ_FLASH_SUCCEED);
            } else {
                ShowError(IDS_READ_FLASH_FAIL);
            }
        }
    } else if (m_bIcVersionRefused) {
        ShowError(IDS_READ_FLASH_FAIL);
    }
    CloseDevice();
    m_bRead = 0;
    return result;
}

int CFlashInfo::UpdateUsb() {
    RefreshHubList();
    m_nRetryCnt = RetryCountSetting();
    const std::wstring resultFile = ResultFilePath();
    const bool saveResult = m_bSaveResultFile != 0;
    int result = 0;
    for (;;) {
        bool opened = false;
        if (!OpenForAttempt(IDS_UPDATE_FLASH_DATA_FAIL, &opened)) {
            result = 0;
            break;
        }
        // The device image: what was read, or loaded and edited, not the file.
        result = FF_UpdateUSB(m_pDevImage, m_dwDevImageLen);
        if (result == 1 || m_nRetryCnt == 0) break;
        if (!NextAttempt(kRetryGapMs)) break;
    }
    if (result == 1) {
        Progress(100);
        if (saveResult) WriteResultFile(resultFile, kResultLineUsb);
        ShowSuccess(IDS_UPDATE_FLASH_SUCCEED);
    }
    CloseDevice();
    return result;
}

int CFlashInfo::UpdateSn() {
    RefreshHubList();
    m_nRetryCnt = RetryCountSetting();
    const DWORD length = static_cast<DWORD>(std::clamp(m_nSerialNumberLength, 0, kSerialNumberBytes));
    int result = 0;
    if (MP_OpenRomDevice()) {
        BYTE held[kSerialNumberBytes];
        std::memset(held, 0xFF, sizeof held);
        if (MP_FlashReadUnit(kSerialNumberAddress, held, length)) {
            // A serial number is programmed once: only into a blank area.
            if (!std::all_of(held, held + length, [](BYTE b) { return b == 0xFF; })) {
                CloseDevice();
                ShowError(IDS_UPDATE_SN_FAIL);
                return 0;
            }
            if (MP_FlashWriteUnit(kSerialNumberAddress, m_abySerialNumber, length)) {
                BYTE back[kSerialNumberBytes];
                std::memset(back, 0xFF, sizeof back);
                MP_FlashReadUnit(kSerialNumberAddress, back, sizeof back);
                if (std::memcmp(back, m_abySerialNumber, length) != 0) {
                    CloseDevice();
                    ShowError(IDS_UPDATE_SN_FAIL);
                    return 0;
                }
                result = MP_CheckDeviceAfterDL(34);
                if (result == 1) ShowSuccess(IDS_UPDATE_SN_SUCCEED);
            }
        }
    }
    CloseDevice();
    if (result != 0) return result;
    ShowError(IDS_UPDATE_SN_FAIL);
    return 0;
}
