// The SPI flash of a display scaler behind the hub, programmed through the
// hub's serial-flash master: one-byte register requests, a start request
// and a data request per 128-byte page, all on the open hub's control pipe.
//
// Waits: a wait whose outcome says whether a step happened (the master
// ready before the erase, ready for data before a page, the page
// programmed, the block checked) fails when time runs out, so an erase or
// a page that never finishes is never taken for done. The waits on the
// command register fail only when a read fails.
#include <algorithm>
#include <cstdint>

#include "config/messages.h"
#include "config/status_broadcast.h"
#include "devicelib/hub_api.h"
#include "engine/chip_object.h"
#include "platform/clock.h"

namespace {

constexpr BYTE kRegisterRequest = 0xE6;
constexpr BYTE kSizeRequest = 0xF6;
constexpr BYTE kPageRequest = 0xC6;
constexpr WORD kSizeValue = 0x9401;
constexpr WORD kSize64 = 0x4000, kSize128 = 0x8000, kSize1 = 0x0100;
constexpr WORD kStartRegister = 0x70;

constexpr DWORD kPageSize = 128;
constexpr DWORD kBlockSize = 0x10000;
// The address and block registers are one byte each above 64 KB: 16 MB is
// all they can name.
constexpr DWORD kMaxImage = 0x1000000;
constexpr DWORD kPollMs = 10;
constexpr DWORD kSuperSpeed = 3;

void SetupPacket(BYTE* setup, BYTE type, BYTE request, WORD value, WORD index, WORD length) {
    setup[0] = type;
    setup[1] = request;
    setup[2] = LOBYTE(value);
    setup[3] = HIBYTE(value);
    setup[4] = LOBYTE(index);
    setup[5] = HIBYTE(index);
    setup[6] = LOBYTE(length);
    setup[7] = HIBYTE(length);
}

}  // namespace

int CFlashInfo_USB::ScalerWrite(BYTE reg, BYTE value) {
    BYTE setup[8];
    SetupPacket(setup, 0x40, kRegisterRequest, reg, 0, 1);
    return QnHub_CtlPipeOut(m_dwHubDevInst, setup, &value) == 0;
}

int CFlashInfo_USB::ScalerRead(BYTE reg, BYTE* value) {
    BYTE setup[8];
    SetupPacket(setup, 0xC0, kRegisterRequest, reg, 0, 1);
    return QnHub_CtlPipeIn(m_dwHubDevInst, setup, value) == 0;
}

int CFlashInfo_USB::ScalerNoData(BYTE request, WORD value, WORD index) {
    BYTE setup[8];
    SetupPacket(setup, 0x40, request, value, index, 0);
    return QnHub_CtlPipeNoDataOut(m_dwHubDevInst, setup) == 0;
}

int CFlashInfo_USB::ScalerWaitRegister(BYTE reg, BYTE mask, BYTE value, DWORD timeoutMs, bool judged) {
    const DWORD reads = timeoutMs / kPollMs;
    if (reads == 0) return 1;
    for (DWORD i = 0; i < reads; ++i) {
        BYTE byte = 0;
        if (!ScalerRead(reg, &byte)) return 0;
        if ((byte & mask) == value) return 1;
        Sleep(kPollMs);
    }
    return judged ? 0 : 1;
}

int CFlashInfo_USB::ScalerProgram(const BYTE* image, DWORD length) {
    // Nothing to write, or more than the registers can address: refused
    // before the master is touched.
    if (image == nullptr || length == 0 || length > kMaxImage) return 0;
    if (!ScalerNoData(kSizeRequest, kSizeValue, kSize1)) return 0;
    if (!ScalerEraseAll(length)) return 0;
    Sleep(10);
    ScalerWrite(0x6D, 0x02);
    ScalerWrite(0x71, 0x7F);
    for (DWORD offset = 0; offset < length;) {
        if (IsCancelPressed()) return 0;
        const DWORD count = std::min(kPageSize, length - offset);
        if (!ScalerWritePage(offset, image + offset, count)) return 0;
        offset += count;
        const auto percent = static_cast<WPARAM>(std::uint64_t{offset} * 35 / length + 20);
        BroadcastStatus(WM_UPDATE_PROGRESS, percent, 0);
    }
    // The flash protected again, then the scaler let go to run from it.
    Sleep(40);
    ScalerWrite(0x60, 0x68);
    ScalerWrite(0x61, 0x01);
    ScalerWrite(0x64, 0xFF);
    ScalerWrite(0x60, 0x69);
    if (ScalerWaitRegister(0x60, 0x01, 0, 2000)) ScalerWrite(0xEE, 0x02);
    return 1;
}

int CFlashInfo_USB::ScalerEraseAll(DWORD length) {
    bool on = false;
    for (int i = 0; i < 100 && !on; ++i) {
        on = ScalerWrite(0x6F, 0x80) != 0;
        if (!on) Sleep(5);
    }
    if (!on || !ScalerWaitRegister(0x6F, 0x80, 0x80, 5000, true)) return 0;
    // The master's set-up and the scaler held, its flash pins routed to the
    // master.
    static constexpr BYTE kSetup[][2] = {{0xF4, 0x9F}, {0xF5, 0x06}, {0xF4, 0xA0}, {0xF5, 0x74}, {0x6A, 0x03},
                                         {0x6B, 0x0B}, {0x6C, 0x00}, {0x62, 0x06}, {0x63, 0x50}, {0xED, 0x88},
                                         {0xEE, 0x04}, {0xF4, 0x9F}, {0xF5, 0x10}, {0xF4, 0xAB}};
    for (const auto& [reg, value] : kSetup) ScalerWrite(reg, value);
    BYTE route = 0;
    if (ScalerRead(0xF5, &route)) {
        ScalerWrite(0xF4, 0xAB);
        ScalerWrite(0xF5, static_cast<BYTE>((route & 0xF9) | 0x01));
    }
    // The flash unprotected.
    ScalerWrite(0xD7, 0x01);
    ScalerWrite(0x60, 0x68);
    ScalerWrite(0x61, 0x01);
    ScalerWrite(0x64, 0x00);
    ScalerWrite(0x60, 0x69);
    ScalerWaitRegister(0x60, 0x01, 0, 5000);
    return ScalerEraseBlocks((length + 0xFFFF) / kBlockSize);
}

int CFlashInfo_USB::ScalerEraseBlocks(DWORD count) {
    bool failed = false;
    for (DWORD i = 0; i < count; ++i) {
        const BYTE block = static_cast<BYTE>(i);
        ScalerWrite(0x64, block);
        ScalerWrite(0x65, 0);
        ScalerWrite(0x66, 0);
        ScalerWrite(0x60, 0xB8);
        ScalerWrite(0x61, 0xD8);
        ScalerWrite(0x60, 0xB9);
        // An erase that cannot be followed fails its block; the others
        // are still tried.
        if (!ScalerWaitRegister(0x60, 0x01, 0, 5000)) {
            failed = true;
            continue;
        }
        ScalerWrite(0x64, block);
        ScalerWrite(0x65, 0);
        ScalerWrite(0x66, 0);
        ScalerWrite(0x72, block);
        ScalerWrite(0x73, 0xFF);
        ScalerWrite(0x74, 0xFF);
        BYTE control = 0;
        ScalerRead(0x6F, &control);
        ScalerWrite(0x6F, static_cast<BYTE>(control | 0x04));
        BYTE result = 0;
        if (!ScalerWaitRegister(0x6F, 0x04, 0, 5000, true) || !ScalerRead(0x75, &result) || result != 0xDE) {
            failed = true;
            Sleep(1000);
        }
    }
    return failed ? 0 : 1;
}

int CFlashInfo_USB::ScalerWritePage(DWORD address, const BYTE* data, DWORD length) {
    if (length > kPageSize) return 0;
    ScalerWrite(0x64, static_cast<BYTE>(address >> 16));
    ScalerWrite(0x65, static_cast<BYTE>(address >> 8));
    ScalerWrite(0x66, static_cast<BYTE>(address));
    if (!ScalerWaitRegister(0x6F, 0x10, 0x10, 5000, true)) return 0;
    ScalerNoData(kRegisterRequest, kStartRegister, 0);
    WORD size = kSize64;
    if (!m_bBBInit) {
        DWORD kind = 0;
        if (QnHub_Speed(m_dwHubDevInst, &kind) != 0) return 0;
        if (kind == kSuperSpeed) size = kSize128;
    }
    ScalerNoData(kSizeRequest, kSizeValue, size);
    BYTE setup[8];
    SetupPacket(setup, 0x40, kPageRequest, static_cast<WORD>(address), 0, static_cast<WORD>(length));
    BYTE page[kPageSize];
    std::copy_n(data, length, page);
    const bool sent = QnHub_CtlPipeOut(m_dwHubDevInst, setup, page) == 0;
    ScalerNoData(kSizeRequest, kSizeValue, kSize1);
    if (!sent) return 0;
    ScalerWrite(0x6F, 0xA0);
    return ScalerWaitRegister(0x6F, 0x20, 0, 2000, true);
}
