// Erasing and updating the flash of a chip over an SMBus host or the CC
// line. The update reads the IC status to choose the bank, keeps the 22
// configuration bytes at the end of each 128 KB half across the erase when
// asked, writes the image with its tag held back, verifies it (read-back,
// the chip's CRC check or its ISP validation, as the status asks), writes
// the tag last and checks it, and restarts the chip in flash code.
//
// The tag goes last so that a chip whose update broke off never holds a
// tag over a half-written image: without it the chip stays in ROM code and
// can be programmed again.
#include <cstdlib>
#include <cstring>

#include "config/app_log.h"
#include "config/console_print.h"
#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "engine/chip_object.h"
#include "engine/flash_layout.h"
#include "engine/sm_hosts.h"
#include "platform/clock.h"

namespace {

constexpr UINT kStatusResetFailed = 41512;
constexpr UINT kStatusReadFailed = 41704;
constexpr UINT kStatusEraseFailed = 41705;
constexpr UINT kStatusWriteFailed = 41706;
constexpr UINT kStatusNoMemory = 41708;
constexpr UINT kStatusCompareFailed = 41709;
constexpr UINT kStatusTagFailed = 41915;
constexpr UINT kStatusIspFailed = 43075;
constexpr UINT kStatusCrcFailed = 43076;

constexpr DWORD kKeepAt1 = 0x1FFEA;
constexpr DWORD kKeepAt2 = 0x3FFEA;
constexpr DWORD kKeepSize = 22;
constexpr DWORD kCrcMarkerBase = 0x27EF0;
constexpr DWORD kBankStep = 0x2000;
constexpr DWORD kSmallImage = 4096;
constexpr DWORD kSmallImageOffset = 0x1F000;
constexpr DWORD kMailboxPage = 4096;
constexpr DWORD kAfterEraseMs = 1000;
constexpr DWORD kEcSubType13WaitMs = 5000;

constexpr WORD kTagAddress1 = 0xABDA;
constexpr WORD kTagAddress2 = 0xABDE;
constexpr WORD kTagPageAddress = 0xABE8;

WORD ChipId(BYTE low, BYTE high) { return static_cast<WORD>(low | high << 8); }

bool EitherOrder(WORD id, WORD wanted) { return id == wanted || static_cast<WORD>(id << 8 | id >> 8) == wanted; }

// What the IC status tells an update.
struct UpdatePlan {
    bool disableVerify = false;
    bool disableReset2Rom = false;
    bool isp = false;
    bool noBank = false;  // a bank selector past the chip's banks
    DWORD bank = 0;
};

UpdatePlan PlanFromStatus(const BYTE* s, bool erasing) {
    UpdatePlan plan;
    const bool dualBank = (s[13] & 0x02) != 0;
    plan.disableVerify = (s[13] & 0x04) != 0;
    plan.isp = (s[13] & 0x08) != 0;
    plan.disableReset2Rom = dualBank && !erasing;
    if (plan.disableReset2Rom && (s[0] & 0x03) != 0) {
        // The selector counts the running bank's base in 8 KB steps; the
        // bank written is the other one. The chips with 64 KB banks have
        // their second bank 8 steps in.
        const WORD sizeId = ChipId(s[19], s[20]);
        const DWORD banks = sizeId == 0x8B01 || sizeId == 0x8B79 ? 8 : 16;
        if (s[14] > banks)
            plan.noBank = true;
        else
            plan.bank = (banks - s[14]) * kBankStep;
    }
    return plan;
}

// The chips whose ROM code keeps the tag itself in mode 0.
bool KeepsTagItself(const BYTE* s) {
    const WORD id = ChipId(s[11], s[12]);
    return g_nBusType == SM && s[2] == 0 && (EitherOrder(id, 0x8100) || EitherOrder(id, 0x8140) || id == 0x8150);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces shared with the dual-image update.

void CMpFlow4::FlowFailure(const wchar_t* text, UINT statusId, bool textAlways) {
    if (text && !g_bSimpleLog && (textAlways || m_nRetryCnt == 0)) ConsolePrint(text, FALSE, kConsoleColourRed);
    if (m_nRetryCnt == 0) BroadcastStatus(WM_SHOW_ERROR, statusId, 0);
}

bool CMpFlow4::RefusedImageLength(const BYTE* image, DWORD length, const wchar_t* text, bool textAlways) {
    // The page the write will use: the mailbox always downloads in its own.
    const DWORD page = m_bI2CSpecVer2 ? kMailboxPage : static_cast<DWORD>(m_nWritePageSize);
    const bool refused =
        image == nullptr || length == 0 || page == 0 || (g_nBusType == SM && !m_bHubDirect && length % page != 0);
    if (!refused) return false;
    WriteLog(L"Invalid data length %#x\n", length);
    FlowFailure(text, kStatusWriteFailed, textAlways);
    return true;
}

DWORD CMpFlow4::TagLength() const { return g_nBusType == CC ? 2 : kTagPageSize; }

DWORD CMpFlow4::TagStart(DWORD tagOffset) const {
    return g_nBusType == CC ? tagOffset : tagOffset & ~(kTagPageSize - 1);
}

void CMpFlow4::SaveAndBlankTag(BYTE* image, DWORD tagOffset, BYTE* save) {
    BYTE* tag = image + TagStart(tagOffset);
    std::memcpy(save, tag, TagLength());
    std::memset(tag, 0xFF, TagLength());
}

void CMpFlow4::PutTagBack(BYTE* image, DWORD tagOffset, const BYTE* save) const {
    std::memcpy(image + TagStart(tagOffset), save, TagLength());
}

bool CMpFlow4::PullUpWhenNeeded() {
    MP_CheckChipSelectPullUp();
    if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
        WriteLog(L"MP_EE_CS_PullUp failed\n");
        return false;
    }
    return true;
}

int CMpFlow4::EraseWithVendorCommands() {
    MP_EnableVdCmd(3);
    const int erased = FlashErase();
    MP_EnableVdCmd(1);
    return erased;
}

CMpFlow4::TagOutcome CMpFlow4::WriteTagLast(DWORD address, const BYTE* save, DWORD length, bool tagRegisters,
                                            DWORD tagPage) {
    MP_EnableVdCmd(3);
    const int written = MP_SM_FlashWrite(address, save, length, FALSE, FALSE);
    MP_EnableVdCmd(1);
    if (!written) return TagOutcome::WriteFailed;

    BYTE back[kTagPageSize] = {0xFF};
    if (tagRegisters) WriteTagPageAddress(tagPage);
    PullUpWhenNeeded();
    TagOutcome outcome = TagOutcome::Written;
    if (!MP_SM_FlashRead(address, back, length, FALSE))
        outcome = TagOutcome::ReadFailed;
    else if (std::memcmp(back, save, kTagPageSize) != 0)
        outcome = TagOutcome::Differs;
    if (outcome == TagOutcome::Written) return outcome;
    // A tag that did not land as written must not start the code: the chip
    // is emptied and falls back to its ROM code.
    WriteLog(L"Read Tag Failed, erase flash return %d\n", EraseWithVendorCommands());
    return outcome;
}

// ---------------------------------------------------------------------------
// The tag-address registers of the 8100 chips.

bool CMpFlow4::Chip8100Mode1(const BYTE* status) const {
    return g_nBusType == SM && EitherOrder(ChipId(status[11], status[12]), 0x8100) && status[2] == 1;
}

int CMpFlow4::TagRegisterWrite(WORD address, DWORD value) {
    const BYTE bytes[4] = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 8), static_cast<BYTE>(value)};
    if (OnHubHost() && !m_bHubDirect)
        return QnHub_SmbusWriteMemory(m_dwHubDevInst, address, bytes, sizeof bytes, Slave()) == 0;
    if (OnHubHost()) {
        if (m_bBBInit) return Qn_WriteMemBB(address, bytes, sizeof bytes) == 0;
        return QnHub_WriteMem(m_dwHubDevInst, address, bytes, sizeof bytes) == 0;
    }
    if (OnBlockHost()) return BlockOut(kSmWriteMemory, address, bytes, sizeof bytes, SMHostType == 2 ? 100 : 0);
    return 0;
}

int CMpFlow4::TagRegisterRead(WORD address) {
    BYTE bytes[4] = {};
    if (OnHubHost() && !m_bHubDirect)
        return QnHub_SmbusReadMemory(m_dwHubDevInst, address, bytes, sizeof bytes, Slave()) == 0;
    if (OnHubHost()) {
        if (m_bBBInit) return Qn_ReadMemBB(address, bytes, sizeof bytes) == 0;
        return QnHub_ReadMem(m_dwHubDevInst, address, bytes, sizeof bytes) == 0;
    }
    if (OnBlockHost()) return BlockIn(kSmReadMemory, address, bytes, sizeof bytes, SMHostType == 2 ? 100 : 0);
    return 0;
}

int CMpFlow4::WriteTagAddress(DWORD value) {
    const int first = TagRegisterWrite(kTagAddress1, value);
    const int second = TagRegisterWrite(kTagAddress2, value);
    return first && second;
}

int CMpFlow4::WriteTagPageAddress(DWORD value) { return TagRegisterWrite(kTagPageAddress, value); }

int CMpFlow4::ReadTagAddress() {
    const int first = TagRegisterRead(kTagAddress1);
    const int second = TagRegisterRead(kTagAddress2);
    return first && second;
}

// ---------------------------------------------------------------------------
// The flows.

int CMpFlow4::FF_EraseSM() {
    if (!PullUpWhenNeeded()) return 0;
    MP_EnableVdCmd(1);
    BYTE status[kIcStatusBufferSize];
    MP_GetICStaus(0, status);
    MP_EnableVdCmd(3);
    const int erased = FlashErase();

    if (SMHostType == 0 && g_bWriteEfuse == 1) {
        const BYTE zeros[kKeepSize] = {};
        const bool written = QnHub_SmbusWriteFlash2(m_dwHubDevInst, kKeepAt1, zeros, kKeepSize, Slave()) == 0 &&
                             MP_SM_FlashWrite(kKeepAt2, zeros, kKeepSize, TRUE, FALSE);
        if (!written) {
            FlowFailure(nullptr, kStatusWriteFailed);
            return 0;
        }
    }
    MP_EnableVdCmd(1);
    if (!erased) WriteLog(L"FF_EraseSM -> FlashErase failed\n");
    return erased;
}

int CMpFlow4::FF_UpdateSM(BYTE* image, DWORD length) {
    BYTE status[kIcStatusBufferSize];
    UpdatePlan plan;
    if (MP_GetICStaus(0, status)) {
        plan = PlanFromStatus(status, m_bErase != 0);
        WriteLog(L"dwFlashAddr = %#x\n", plan.bank);
        WriteLog(L"byDisableVerify = %d\n", plan.disableVerify ? 1 : 0);
        WriteLog(L"byDisableReset2Rom = %d\n", plan.disableReset2Rom ? 1 : 0);
    }
    const bool registers = Chip8100Mode1(status);
    if (!PullUpWhenNeeded()) return 0;
    if (!AllocFlowBuffers(length)) {
        FlowFailure(nullptr, kStatusNoMemory);
        return 0;
    }
    // Nothing is erased for an image the write cannot take, nor for a
    // bank the status cannot name.
    if (RefusedImageLength(image, length, L"Write flash fail.\r\nReturn code:255\n", false)) return 0;
    if (plan.noBank) {
        WriteLog(L"Invalid bank selector %#x\n", status[14]);
        FlowFailure(L"Write flash fail.\r\nReturn code:255\n", kStatusWriteFailed);
        return 0;
    }
    if (length == kSmallImage) plan.bank += kSmallImageOffset;
    const bool keepBytes = m_bRwFlashData && m_bBbFlashDataEnable;

    if (!plan.disableReset2Rom) {
        if (!MP_EnableVdCmd(3)) {
            if (!g_bSimpleLog && m_nRetryCnt == 0) ConsolePrint(L"Enable Vendor CMD fail.\r\n", FALSE, kConsoleColourRed);
            WriteLog(L"Enable Vendor CMD fail.\n");
            FlowFailure(nullptr, kStatusEraseFailed);
            return 0;
        }
        if (keepBytes) {
            // Only the hub's object has keep buffers of its own.
            if (!m_pKeepBuffer1) m_pKeepBuffer1 = static_cast<BYTE*>(std::malloc(kKeepSize));
            if (!m_pKeepBuffer2) m_pKeepBuffer2 = static_cast<BYTE*>(std::malloc(kKeepSize));
            if (!m_pKeepBuffer1 || !m_pKeepBuffer2) {
                FlowFailure(nullptr, kStatusNoMemory);
                return 0;
            }
            // Bytes that could not be read are not written back over the
            // erased flash: the update stops while the chip is still whole.
            if (!MP_SM_FlashReadUnit(kKeepAt1, m_pKeepBuffer1, kKeepSize) ||
                !MP_SM_FlashReadUnit(kKeepAt2, m_pKeepBuffer2, kKeepSize)) {
                FlowFailure(L"Read flash fail.\r\nReturn code:255\n", kStatusReadFailed);
                return 0;
            }
        }
        const int erased = FlashErase();
        MP_EnableVdCmd(1);
        if (!erased) {
            if (!g_bSimpleLog && m_nRetryCnt == 0) ConsolePrint(L"Erase flash fail.\r\n", FALSE, kConsoleColourRed);
            WriteLog(L"Erase flash fail.\n");
            FlowFailure(nullptr, kStatusEraseFailed);
            return 0;
        }
        if (!g_bSimpleLog) ConsolePrint(L"Erase flash success.\r\n", FALSE, kConsoleColourGreen);
        WriteLog(L"Erase flash success.\n");
    }

    Sleep(kAfterEraseMs);
    BYTE save[kTagPageSize] = {0xFF};
    // The tag is held back only where a read-back follows: a chip that
    // checks the image itself (CRC or ISP validation) is given it whole.
    // So is an image whose mark does not lie wholly in the tag page that
    // would be held: that page alone cannot carry it.
    DWORD tagOffset = 0;
    bool held = false;
    if (BYTE* tag = FindTagBlock(image, length)) {
        tagOffset = static_cast<DWORD>(tag - image);
        const bool markInPage = tagOffset + 2 <= TagStart(tagOffset) + TagLength();
        if (!plan.disableVerify && !plan.isp && markInPage && tag[0] == 0x55 && tag[1] == 0xAA &&
            !KeepsTagItself(status)) {
            SaveAndBlankTag(image, tagOffset, save);
            held = true;
            WriteLog(L"dwTagAddr=%#x\n", tagOffset);
        }
    }
    // Every failure from here on leaves the caller's image as it came.
    auto fail = [&](const wchar_t* text, UINT id) {
        if (held) PutTagBack(image, tagOffset, save);
        if (id) FlowFailure(text, id);
        return 0;
    };

    if (!PullUpWhenNeeded()) return fail(nullptr, 0);
    if (registers) {
        WriteLog(L"Reset Addr to 0\n");
        WriteTagAddress(0);
        WriteTagPageAddress(0);
    }
    if (!MP_EnableVdCmd(3)) return fail(L"Enable VDCMD Flash fail.\r\nReturn code:255\n", kStatusWriteFailed);
    if (m_bIicSpeedSwitch) QnHub_SmbusConfigIIC(m_dwHubDevInst, static_cast<BYTE>(m_nIicSpeed));
    const BOOL twoPhase = !plan.isp && !plan.disableVerify;
    if (!MP_SM_FlashWrite(plan.bank, image, length, TRUE, twoPhase))
        return fail(L"Write flash fail.\r\nReturn code:255\n", kStatusWriteFailed);
    MP_EnableVdCmd(1);

    bool tagStep = true;
    if (plan.isp) {
        if (!PullUpWhenNeeded()) return fail(nullptr, 0);
        if (!ISPValidation(static_cast<BYTE>(g_bDlOldBin), Slave()))
            return fail(L"ISP validation fail.\r\nReturn code:255\n", kStatusIspFailed);
        tagStep = false;
    } else {
        if (!PullUpWhenNeeded()) return fail(nullptr, 0);
        if (plan.disableVerify) {
            if (g_bDlOldBin) {
                if (!CheckCodeCRC(plan.bank)) return fail(L"Check CRC fail.\r\nReturn code:255\n", kStatusCrcFailed);
                WriteLog(L"support MP_CheckCodeCRCValid\n");
                // Retires the bank the chip runs, so that its next start
                // takes the one just written.
                WriteZeroWord(kCrcMarkerBase - plan.bank);
            }
            tagStep = false;
        } else {
            if (!MP_SM_FlashRead(plan.bank, m_pReadBackBuffer1, length, TRUE))
                return fail(L"Read flash fail.\r\nReturn code:255\n", kStatusReadFailed);
            if (std::memcmp(m_pReadBackBuffer1, image, length) != 0)
                return fail(L"Compare flash code with firmware fail.\r\nReturn code:255\n", kStatusCompareFailed);
        }
    }

    const DWORD tagPage = TagStart(tagOffset);
    const DWORD markerAt = tagOffset - tagPage;
    if (tagStep && held && save[markerAt] == 0x55 && save[markerAt + 1] == 0xAA) {
        if (registers) ReadTagAddress();
        PutTagBack(image, tagOffset, save);
        held = false;
        if (registers) WriteTagAddress(tagPage);
        if (!PullUpWhenNeeded()) return 0;
        // The tag goes where the image went: the page of the written bank.
        const DWORD address = g_nBusType == CC ? plan.bank + tagOffset : (plan.bank + tagOffset) & ~(kTagPageSize - 1);
        switch (WriteTagLast(address, save, TagLength(), registers, tagPage)) {
        case TagOutcome::Written:
            break;
        case TagOutcome::WriteFailed:
            return fail(L"Write Tag fail.\r\nReturn code:255\n", kStatusTagFailed);
        case TagOutcome::ReadFailed:
            return fail(L"Read Tag fail.\r\nReturn code:255\n", kStatusTagFailed);
        case TagOutcome::Differs:
            return fail(L"Tag verify fail.\r\nReturn code:255\n", kStatusTagFailed);
        }
    }
    if (!plan.isp) {
        WriteLog(L"m_dwEECSPullupEn=%d\n", m_dwEECSPullupEn);
        if (!PullUpWhenNeeded()) return fail(nullptr, 0);
    }

    if (!plan.disableReset2Rom && keepBytes) {
        const int first = MP_SM_FlashWriteUnit(kKeepAt1, m_pKeepBuffer1, kKeepSize);
        const int second = MP_SM_FlashWriteUnit(kKeepAt2, m_pKeepBuffer2, kKeepSize);
        if (!first || !second) return fail(L"Write flash fail.\r\nReturn code:255\n", kStatusWriteFailed);
    }
    if (!g_bCheckI2CMaster && !m_bDwQrb) {
        const int reset = MP_SM_Reset2Flash();
        WriteLog(L"MP_SM_Reset2Flash return %d\n", reset);
        if (!reset) return fail(nullptr, kStatusResetFailed);
        if (OnEcHost() && m_nEcSubType == 13) Sleep(kEcSubType13WaitMs);
    }
    if (m_bReadFlashAfterUpdate) {
        MP_EnableVdCmd(1);
        if (!MP_SM_FlashRead(plan.bank, m_pReadBackBuffer1, length, TRUE))
            return fail(L"Read flash fail.\r\n", kStatusReadFailed);
        // A file that cannot be written is no failure of the update.
        WriteBinaryFile(GetExeDirectory() + L"ReadFlash.bin", m_pReadBackBuffer1, length);
    }
    return 1;
}
