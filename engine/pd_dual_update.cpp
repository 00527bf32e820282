// Two more writers of the flash chip class: the USB Power Delivery
// firmware update of a controller behind the hub (get the firmware id,
// initiate, the image in chunks of the transfer unit, validate), and the
// update of a chip that keeps its code twice, in its external SPI flash and
// in its embedded flash: the same image goes into each in turn, each pass
// erased, written, read back and given its tag last, and the chip restarts
// once at the end.
#include <cstring>

#include "config/console_print.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/hub_vdm.h"
#include "engine/chip_object.h"
#include "engine/flash_layout.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace {

constexpr UINT kStatusResetFailed = 41512;
constexpr UINT kStatusReadFailed = 41704;
constexpr UINT kStatusEraseFailed = 41705;
constexpr UINT kStatusWriteFailed = 41706;
constexpr UINT kStatusNoMemory = 41708;
constexpr UINT kStatusCompareFailed = 41709;
constexpr UINT kStatusTagFailed = 41915;
constexpr UINT kStatusFwIdFailed = 43067;
constexpr UINT kStatusInitFailed = 43068;
constexpr UINT kStatusDataFailed = 43069;
constexpr UINT kStatusValidateFailed = 43070;

constexpr DWORD kAfterEraseMs = 1000;
constexpr int kExternalFlash = 1;
constexpr int kEmbeddedFlash = 0;

// The PD update reports whatever "Retry Cnt" says.
int PdFailure(const wchar_t* text, UINT statusId) {
    if (!g_bSimpleLog) ConsolePrint(text, FALSE, kConsoleColourRed);
    BroadcastStatus(WM_SHOW_ERROR, statusId, 0);
    return 0;
}

void PdProgress(int percent) {
    if (!g_bSimpleLog && ConsolePresent())
        ConsolePrint(platform::FormatW(L"Update flash code complete %d%%.", percent), TRUE, 0);
    BroadcastStatus(WM_UPDATE_PROGRESS, static_cast<WPARAM>(percent), 0);
}

}  // namespace

int CMpFlow4::MP_PdfuUpdate(const BYTE* image, DWORD length) {
    if (QnHub_PD3GetFWID(m_dwHubDevInst) != 0) return PdFailure(L"GetFWID fail.\r\n", kStatusFwIdFailed);
    BroadcastStatus(WM_UPDATE_PROGRESS, 20, 0);
    const BYTE initiate[8] = {};
    if (QnHub_PD3PDFUInit(m_dwHubDevInst, initiate, sizeof initiate) != 0)
        return PdFailure(L"PDFUInit fail.\r\n", kStatusInitFailed);
    BroadcastStatus(WM_UPDATE_PROGRESS, 30, 0);
    if (!PdfuSendData(image, length)) return PdFailure(L"PDFUData fail.\r\n", kStatusDataFailed);
    if (QnHub_PD3PDFUValidate(m_dwHubDevInst) != 0) return PdFailure(L"PDFUValidate fail.\r\n", kStatusValidateFailed);
    return 1;
}

// An image that is a whole number of chunks is sent when every chunk was
// taken; a remainder goes as one last, shorter chunk.
int CMpFlow4::PdfuSendData(const BYTE* image, DWORD length) {
    const DWORD unit = static_cast<DWORD>(m_nTransferUnit);
    if (image == nullptr || unit == 0 || length < unit) return 0;
    const DWORD chunks = length / unit;
    for (DWORD i = 0; i < chunks; ++i) {
        if (QnHub_PD3PDFUData(m_dwHubDevInst, i * unit, image + i * unit, unit) != 0) return 0;
        PdProgress(static_cast<int>(static_cast<unsigned long long>(unit) * 60 * (i + 1) / length + 30));
    }
    int result = 1;
    if (const DWORD rest = length % unit)
        result = QnHub_PD3PDFUData(m_dwHubDevInst, chunks * unit, image + chunks * unit, rest) == 0;
    BroadcastStatus(WM_UPDATE_PROGRESS, 90, 0);
    return result;
}

int CMpFlow4::FF_UpdateDual(BYTE* image, DWORD length) {
    if (!AllocFlowBuffers(length)) {
        FlowFailure(nullptr, kStatusNoMemory);
        return 0;
    }
    // A file the write cannot take erases neither flash.
    if (RefusedImageLength(image, length, L"Write flash fail.\r\n", true)) return 0;

    const int flashType = FlashType;
    BYTE save[kTagPageSize];
    DWORD tagOffset = 0;
    bool held = false;
    // Every failure leaves the caller's image and the flash type as they came.
    auto end = [&](const wchar_t* text, UINT id) {
        if (held) PutTagBack(image, tagOffset, save);
        FlashType = flashType;
        FlowFailure(text, id, true);
        return 0;
    };

    for (int pass : {kExternalFlash, kEmbeddedFlash}) {
        FlashType = pass;
        if (!EraseWithVendorCommands()) return end(L"Erase flash fail.\r\n", kStatusEraseFailed);
        if (!g_bSimpleLog) ConsolePrint(L"Erase flash success.\r\n", FALSE, kConsoleColourGreen);

        Sleep(kAfterEraseMs);
        std::memset(save, 0, sizeof save);
        save[0] = 0xFF;
        held = false;
        if (BYTE* tag = FindTagBlock(image, length); tag && tag[0] == 0x55 && tag[1] == 0xAA) {
            tagOffset = static_cast<DWORD>(tag - image);
            SaveAndBlankTag(image, tagOffset, save);
            held = true;
        }

        MP_EnableVdCmd(3);
        const int written = MP_SM_FlashWrite(0, image, length, TRUE, TRUE);
        MP_EnableVdCmd(1);
        if (!written) return end(L"Write flash fail.\r\n", kStatusWriteFailed);

        // The read reports a pull-up that cannot be made.
        PullUpWhenNeeded();
        if (!MP_SM_FlashRead(0, m_pReadBackBuffer1, length, TRUE)) return end(L"Read flash fail.\r\n", kStatusReadFailed);
        if (std::memcmp(m_pReadBackBuffer1, image, length) != 0)
            return end(L"Compare flash code with firmware fail.\r\n", kStatusCompareFailed);

        if (!held) continue;
        // The image holds its tag again before the next pass looks for it.
        PutTagBack(image, tagOffset, save);
        held = false;
        switch (WriteTagLast(TagStart(tagOffset), save, TagLength(), false, 0)) {
        case TagOutcome::Written:
            break;
        case TagOutcome::WriteFailed:
            return end(L"Write Tag fail.\r\n", kStatusTagFailed);
        case TagOutcome::ReadFailed:
            return end(L"Read Tag fail.\r\n", kStatusTagFailed);
        case TagOutcome::Differs:
            return end(L"Tag verify fail.\r\n", kStatusTagFailed);
        }
    }

    const int reset = MP_SM_Reset2Flash();
    if (!reset) FlowFailure(nullptr, kStatusResetFailed);
    FlashType = flashType;
    return reset;
}
