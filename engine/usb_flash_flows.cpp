// The flash of a hub, or of a billboard device, over the device's own USB
// vendor requests: chunked reads and writes with retries, the whole-flash
// erase, and the erase and update flows. The billboard forms are used
// while the billboard library is initialised, the hub forms otherwise.
//
// The update writes the image at the bank the IC status names: bank 0 on
// a chip in ROM code; on a dual-bank chip still running its flash code
// (which is not taken to ROM code when nothing is erased), the bank it does
// not run from.
#include <algorithm>
#include <cstring>
#include <optional>

#include "config/app_log.h"
#include "config/console_print.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_requests.h"
#include "engine/chip_object.h"
#include "engine/flash_layout.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace {

constexpr int kTries = 3;
constexpr DWORD kTryGapMs = 128;
constexpr DWORD kDefaultEraseTimeoutMs = 25000;
constexpr DWORD kDefaultBlockSize = 4096;
constexpr DWORD kPullUpChunk = 256;
constexpr int kReadPercentBase = 55;
constexpr int kWritePercentBase = 20;
constexpr int kPercentSpan = 35;

// The 22 bytes of configuration kept across an update, and cleared by the
// erase in "Write Efuse" mode, at the end of each 128 KB half.
constexpr DWORD kKeepAddress1 = 0x1FFEA;
constexpr DWORD kKeepAddress2 = 0x3FFEA;
constexpr DWORD kKeepLength = 22;

constexpr DWORD kRetireWordBank1 = 0x27EF0;
constexpr DWORD kBankUnit = 0x2000;
constexpr BYTE kBankSlots = 16;

constexpr UINT IDS_RESET_DEVICE_FAIL = 41512;
constexpr UINT IDS_READ_FLASH_FAIL = 41704;
constexpr UINT IDS_ERASE_FLASH_FAIL = 41705;
constexpr UINT IDS_UPDATE_FLASH_DATA_FAIL = 41706;
constexpr UINT IDS_MALLOC_DATA_FAIL = 41708;
constexpr UINT IDS_COMPARE_DATA_FAIL = 41709;
constexpr UINT IDS_WRITE_TAG_FAIL = 41915;
constexpr UINT IDS_ISP_VALIDATION_FAIL = 43075;
constexpr UINT IDS_CHECK_CRC_FAIL = 43076;

// IC status byte 13.
constexpr BYTE kDualBankBit = 0x02;
constexpr BYTE kVerifyByCrcBit = 0x04;
constexpr BYTE kVerifyByIspBit = 0x08;

void Console(const wchar_t* text) { ConsolePrint(text, FALSE, kConsoleColourKeep); }

void ReportChunkProgress(DWORD done, DWORD length, int base) {
    const int percent = static_cast<int>(static_cast<unsigned long long>(done) * kPercentSpan / length) + base;
    if (ConsolePresent())
        ConsolePrint(platform::FormatW(L"Update flash code complete %d%%.", percent), TRUE, kConsoleColourKeep);
    BroadcastStatus(WM_UPDATE_PROGRESS, static_cast<WPARAM>(percent), 0);
}

// The two marker bytes of the image's tag block, held back from the bulk
// write and written last, so that the chip never holds a marked tag over
// code that is not all there. Whatever happens, the caller's image gets
// its marker back.
class HeldMarker {
public:
    HeldMarker(BYTE* image, DWORD length) {
        BYTE* tag = FindTagBlock(image, length);
        if (tag == nullptr || tag + 2 > image + length || tag[0] != 0x55 || tag[1] != 0xAA) return;
        m_tag = tag;
        m_offset = static_cast<DWORD>(tag - image);
        m_tag[0] = m_tag[1] = 0xFF;
    }
    ~HeldMarker() { Restore(); }
    HeldMarker(const HeldMarker&) = delete;
    HeldMarker& operator=(const HeldMarker&) = delete;

    bool Held() const { return m_tag != nullptr; }
    DWORD Offset() const { return m_offset; }
    void Restore() {
        if (m_tag == nullptr) return;
        m_tag[0] = 0x55;
        m_tag[1] = 0xAA;
    }

private:
    BYTE* m_tag = nullptr;
    DWORD m_offset = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Transfers.

int CMpFlow3::FlashUnit(DWORD address, BYTE* buffer, DWORD length, bool write) {
    MP_CheckChipSelectPullUp();
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (IsCancelPressed()) return 0;
        if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) return 0;
        int sent;
        if (m_bBBInit)
            sent = write ? Qn_WriteFlashBB(address, buffer, length) : Qn_ReadFlashBB(address, buffer, length);
        else
            sent = static_cast<int>(write ? QnHub_WriteFlash2(m_dwHubDevInst, address, buffer, length)
                                          : QnHub_ReadFlash2(m_dwHubDevInst, address, buffer, length));
        Sleep(kTryGapMs);
        if (sent == 0) return 1;
    }
    return 0;
}

int CMpFlow3::MP_FlashReadUnit(DWORD address, BYTE* buffer, DWORD length) {
    return FlashUnit(address, buffer, length, false);
}

int CMpFlow3::MP_FlashWriteUnit(DWORD address, const BYTE* data, DWORD length) {
    // The write only reads the bytes.
    return FlashUnit(address, const_cast<BYTE*>(data), length, true);
}

DWORD CMpFlow3::FlashChunk() const {
    if (m_dwEECSPullupEn) return kPullUpChunk;
    DWORD size = kDefaultBlockSize;
    if (!IniGetFlashBlockSize(&size) || size == 0) size = kDefaultBlockSize;
    return size;
}

int CMpFlow3::ReadFlash(DWORD address, BYTE* buffer, DWORD length) {
    const DWORD chunk = FlashChunk();
    if (length == 0 || buffer == nullptr) return 0;
    for (DWORD done = 0; done < length;) {
        if (IsCancelPressed()) return 0;
        const DWORD n = std::min(chunk, length - done);
        if (!MP_FlashReadUnit(address + done, buffer + done, n)) return 0;
        done += n;
        ReportChunkProgress(done, length, kReadPercentBase);
    }
    return 1;
}

int CMpFlow3::MP_FlashWrite(DWORD address, const BYTE* data, DWORD length) {
    MP_CheckChipSelectPullUp();
    const DWORD chunk = FlashChunk();
    if (length == 0 || data == nullptr) return 0;
    for (DWORD done = 0; done < length;) {
        if (IsCancelPressed()) return 0;
        const DWORD n = std::min(chunk, length - done);
        if (!MP_FlashWriteUnit(address + done, data + done, n)) return 0;
        done += n;
        ReportChunkProgress(done, length, kWritePercentBase);
    }
    return 1;
}

int CMpFlow3::EraseFlash() {
    MP_CheckChipSelectPullUp();
    DWORD timeoutMs = kDefaultEraseTimeoutMs;
    IniGetEraseTimeout(&timeoutMs);
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (IsCancelPressed()) return 0;
        if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
            OwnVdCmdEnable(1);
            return 0;
        }
        bool erased;
        if (m_bBBInit)
            erased = m_bBBOpen && Qn_EraseFlashBB(static_cast<DWORD>(FlashType), timeoutMs) == 0;
        else
            erased = QnHub_EraseFlash2(m_dwHubDevInst, static_cast<DWORD>(FlashType), timeoutMs) == 0;
        Sleep(kTryGapMs);
        if (erased) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Flows.

int CMpFlow3::FF_EraseUSB() {
    OwnVdCmdEnable(1);
    BYTE status[kIcStatusBufferSize];
    MP_GetICStaus(0, status);
    OwnVdCmdEnable(3);

    const bool erased = EraseFlash() != 0;

    // The zeros belong on an erased flash only: over the old firmware they
    // would land in its code.
    if (g_bWriteEfuse && erased) {
        const BYTE zeros[kKeepLength] = {};
        bool written = true;
        for (DWORD address : {kKeepAddress1, kKeepAddress2}) {
            if (!written) break;
            written = m_bBBInit ? Qn_WriteFlashBB(address, zeros, kKeepLength) == 0
                                : QnHub_WriteFlash2(m_dwHubDevInst, address, zeros, kKeepLength) == 0;
        }
        if (!written) {
            if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, IDS_UPDATE_FLASH_DATA_FAIL, 0);
            return 0;
        }
    }

    OwnVdCmdEnable(1);
    if (erased) return 1;
    BroadcastStatus(WM_SHOW_ERROR, IDS_ERASE_FLASH_FAIL, 0);
    return 0;
}

int CMpFlow3::FF_UpdateUSB(BYTE* image, DWORD length) {
    const bool report = m_nRetryCnt == 0;
    auto fail = [report](const wchar_t* text, UINT id) {
        if (text) Console(text);
        if (report) BroadcastStatus(WM_SHOW_ERROR, id, 0);
        return 0;
    };

    BYTE status[kIcStatusBufferSize];
    MP_GetICStaus(0, status);
    const bool disableVerify = (status[13] & kVerifyByCrcBit) != 0;
    const bool isp = (status[13] & kVerifyByIspBit) != 0;
    const bool dualBank = (status[13] & kDualBankBit) != 0;
    const bool disableReset2Rom = dualBank && !m_bErase;
    // A bank slot past the last one names no bank of the chip (a status
    // that could not be read reads 0xFF there): nothing is written.
    if ((status[0] & 0x03) != 0 && status[14] > kBankSlots) return fail(L"Update flash fail.\r\n", IDS_UPDATE_FLASH_DATA_FAIL);
    const DWORD bank = (status[0] & 0x03) != 0 ? (kBankSlots - status[14]) * kBankUnit : 0;
    // Without an image there is nothing to put in place of what an erase
    // would take.
    if (image == nullptr || length == 0) return fail(L"Update flash fail.\r\n", IDS_UPDATE_FLASH_DATA_FAIL);

    if (!AllocFlowBuffers(length)) return fail(nullptr, IDS_MALLOC_DATA_FAIL);
    const bool keep = m_bRwFlashData && m_bBbFlashDataEnable && m_pKeepBuffer1 && m_pKeepBuffer2;

    if (!disableReset2Rom) {
        OwnVdCmdEnable(3);
        // The kept bytes must be in hand before the erase takes them.
        bool ok = !keep || (ReadFlash(kKeepAddress1, m_pKeepBuffer1, kKeepLength) &&
                            ReadFlash(kKeepAddress2, m_pKeepBuffer2, kKeepLength));
        if (ok) ok = EraseFlash() != 0;
        OwnVdCmdEnable(1);
        if (!ok) return fail(L"Erase flash fail.\r\n", IDS_ERASE_FLASH_FAIL);
        Console(L"Erase flash success.\r\n");
    }

    // The chip checks the image itself when it verifies by CRC or ISP
    // validation; only a read-back compare needs the marker held back.
    std::optional<HeldMarker> marker;
    if (!disableVerify && !isp) marker.emplace(image, length);

    OwnVdCmdEnable(3);
    const int written = MP_FlashWrite(bank, image, length);
    OwnVdCmdEnable(1);
    if (!written) return fail(L"Update flash fail.\r\n", IDS_UPDATE_FLASH_DATA_FAIL);

    if (isp) {
        OwnVdCmdEnable(1);
        if (!ISPValidation(static_cast<BYTE>(g_bDlOldBin), Slave()))
            return fail(L"ISP validation fail.\r\n", IDS_ISP_VALIDATION_FAIL);
    } else if (disableVerify) {
        if (g_bDlOldBin) {
            if (!CheckCodeCRC(bank)) return fail(L"Check CRC fail.\r\n", IDS_CHECK_CRC_FAIL);
            WriteLog(L"support MP_CheckCodeCRCValid\n");
            // Retires the other bank, so the chip boots the new one.
            WriteZeroWord(kRetireWordBank1 - bank);
        }
    } else {
        ClearMemoryWord();
        if (!ReadFlash(bank, m_pReadBackBuffer1, length)) return fail(L"Read flash fail.\r\n", IDS_READ_FLASH_FAIL);
        if (std::memcmp(m_pReadBackBuffer1, image, length) != 0)
            return fail(L"Compare flash code with firmware fail.\r\n", IDS_COMPARE_DATA_FAIL);
        if (marker->Held()) {
            marker->Restore();
            const BYTE bytes[2] = {0x55, 0xAA};
            OwnVdCmdEnable(3);
            const int tagged = MP_FlashWriteUnit(bank + marker->Offset(), bytes, sizeof bytes);
            OwnVdCmdEnable(1);
            if (!tagged) return fail(L"Write Tag fail.\r\n", IDS_WRITE_TAG_FAIL);
        }
    }

    if (!disableReset2Rom && keep) {
        const bool first = MP_FlashWriteUnit(kKeepAddress1, m_pKeepBuffer1, kKeepLength) != 0;
        const bool second = MP_FlashWriteUnit(kKeepAddress2, m_pKeepBuffer2, kKeepLength) != 0;
        if (!first || !second) return fail(L"Update flash fail.\r\n", IDS_UPDATE_FLASH_DATA_FAIL);
    }

    if (m_bDwQrb) return 1;
    if (MP_CheckDeviceAfterDL(34)) return 1;
    return fail(nullptr, IDS_RESET_DEVICE_FAIL);
}
