/*
 * Reaches a chip's registers and mailbox by two roads: the class methods mainly through the hub's
 * I2C master, the free functions through the EC's. Both add or strip a leading length byte while
 * the chip object asks for it, and share one retry loop for prefixed reads. The class finds the
 * chip object by casting itself; the free functions use g_pHubLibChip, so that pointer must match
 * the chip being addressed.
 */
#include "devicelib/hub_lib_external_use.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "config/ic_type_ini.h"
#include "devicelib/bb_api.h"
#include "devicelib/ec_api.h"
#include "devicelib/hub_api.h"
#include "devicelib/hub_requests.h"
#include "platform/clock.h"

namespace {

bool ServedByEcMaster(int hostType) { return hostType >= 2 && hostType <= 4; }

void UnInitEcFamily() { EC_UnInitDevice(); }
void UnInitBillboardFamily() { Qn_UnInitBB(); }

// The framed buffers: 64 bytes through the hub, 255 through the EC.
constexpr DWORD kHubFrame = 64;
constexpr DWORD kEcFrame = 255;
// Bounds both waits: at most 11 x 200 ms = 2.2 s of sleeping in one prefixed read, and 11 x 300 ms
// = 3.3 s between mailbox polls, besides the time of the requests.
constexpr int kReadyAttempts = 11;
constexpr DWORD kNotReadySleepMs = 200;
constexpr DWORD kBusySleepMs = 300;
constexpr DWORD kOzenTimeoutMs = 1000;
constexpr DWORD kMailboxCommand = 0xB0;
constexpr DWORD kMailboxData = 0xB1;
constexpr DWORD kMailboxStatus = 0xB2;
constexpr DWORD kMailboxStatusLength = 4;
constexpr DWORD kMailboxDataMax = 40;
constexpr BYTE kBusyBit = 0x01;
// Register 1 of a chip with the prefix answers this length.
constexpr DWORD kIdentityRegister = 1;
constexpr BYTE kIdentityLength = 0x14;
constexpr int kVexSubType = 18;
constexpr int kTroviSubType = 17;

bool Prefixed(const IHubLibChipObject* chip) { return chip && chip->GetI2CLengthPrefix() != 0; }

// The prefixed read of both roads: `transfer` reads length + 1 bytes into
// the frame and returns true when the request went through.
int PrefixedRead(IHubLibChipObject* chip, DWORD reg, BYTE* buffer, DWORD length, BYTE* frame,
                 const std::function<bool()>& transfer) {
    int result = 1;
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
        if (!transfer()) {
            result = 0;
            // A failed transfer uses up an attempt but skips the sleep, which is only for a chip
            // that answered "not ready".
            continue;
        }
        if (reg == kIdentityRegister) {
            if (frame[0] == kIdentityLength) {
                std::memcpy(buffer, frame + 1, length);
                return result;
            }
            if (frame[0] != 0) {
                // The chip does not frame its data: the flag goes, nothing
                // of this answer is data.
                if (chip) chip->ClearI2CLengthPrefix();
                return result;
            }
        } else if (frame[0] != 0) {
            // Outside register 1 any non-zero length byte means ready. The requested length, not
            // that byte, sets how much is copied.
            std::memcpy(buffer, frame + 1, length);
            return 1;
        }
        Sleep(kNotReadySleepMs);
    }
    return 0;
}

// Busy is bit 0 of the second status byte: 01 there is busy, 02 is idle.
bool MailboxIdle(const BYTE* status) { return (status[1] & kBusyBit) == 0; }

}  // namespace

IHubLibChipObject* g_pHubLibChip = nullptr;

// A cross-cast between unrelated classes: it succeeds only when the complete object derives from
// both, and gives null for a block that stands alone.
const IHubLibChipObject* CHubLibExternalUse::ChipObject() const {
    return dynamic_cast<const IHubLibChipObject*>(this);
}

IHubLibChipObject* CHubLibExternalUse::ChipObject() { return dynamic_cast<IHubLibChipObject*>(this); }

void CHubLibExternalUse::CloseAll() {
    const IHubLibChipObject* chip = ChipObject();
    if (chip && ServedByEcMaster(chip->GetSMHostType())) UnInitEcFamily();
    if (g_nBusType != USB) {
        QnHub_UnInitDevice();
    } else {
        if (m_bBBOpen) UnInitBillboardFamily();
        if (m_dwHubDevInst) QnHub_UnInitDevice();
    }
    // With these cleared, a second call on USB finds no billboard or hub to end.
    m_dwHubDevInst = 0;
    m_bBBInit = 0;
    m_bBBOpen = 0;
    for (DWORD& value : m_dwConnection) value = 0;
}

int CHubLibExternalUse::I2CWrite(DWORD reg, const BYTE* data, WORD length) {
    // The limit holds without the prefix too, so a write accepted in one mode is accepted in the
    // other.
    if (length > kHubFrame - 1) return 0;
    if (!Prefixed(ChipObject())) return QnHub_I2CWrite(m_dwHubDevInst, reg, data, length) == 0 ? 1 : 0;
    BYTE frame[kHubFrame] = {};
    // Two bytes AA BB go out as 02 AA BB with a length of 3. Null data leaves the frame's zeros in
    // place and sends that many of them.
    frame[0] = static_cast<BYTE>(length);
    if (data) std::memcpy(frame + 1, data, length);
    return QnHub_I2CWrite(m_dwHubDevInst, reg, frame, static_cast<WORD>(length + 1)) == 0 ? 1 : 0;
}

int CHubLibExternalUse::I2CRead(DWORD reg, BYTE* buffer, WORD length) {
    IHubLibChipObject* chip = ChipObject();
    // Without the prefix the data goes straight into the caller's buffer, so the frame's size
    // limit does not apply.
    if (!Prefixed(chip)) return QnHub_I2CRead(m_dwHubDevInst, reg, buffer, length) == 0 ? 1 : 0;
    if (length > kHubFrame - 1 || !buffer) return 0;
    BYTE frame[kHubFrame] = {};
    return PrefixedRead(chip, reg, buffer, length, frame, [&] {
        return QnHub_I2CRead(m_dwHubDevInst, reg, frame, static_cast<WORD>(length + 1)) == 0;
    });
}

// With the prefix set, each status read runs its own retry loop, so a chip that stays "not ready"
// can cost 11 x (2.2 + 0.3) = 27.5 s of sleeping.
int CHubLibExternalUse::WaitMailboxIdle() {
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
        BYTE status[kMailboxStatusLength] = {};
        if (I2CRead(kMailboxStatus, status, kMailboxStatusLength) && MailboxIdle(status)) return 1;
        Sleep(kBusySleepMs);
    }
    return 0;
}

int CHubLibExternalUse::ECBlockIn(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length,
                                  DWORD timeoutMs) {
    int result = 0;
    const IHubLibChipObject* chip = ChipObject();
    const int subType = chip ? chip->GetECSubType() : 0;
    if (m_b64BitAlign) {
        result = EC_BlockIn64Align(slave, command, address, buffer, length, timeoutMs);
    } else if (subType == kTroviSubType) {
        result = EC_BlockIn_Trovi(slave, command, address, buffer, length, timeoutMs);
    } else if (subType == kVexSubType) {
        // The VEX master hands back the chip's count byte before the data.
        if (length > kEcFrame - 1 || !buffer) return 0;
        BYTE frame[kEcFrame] = {};
        // Asks for one byte more than the caller wants: for 32 bytes it reads 33 and copies frame
        // bytes 1 to 32.
        result = EC_VEXBlockIn(slave, command, address, frame, static_cast<BYTE>(length + 1), timeoutMs);
        if (result == 0) std::memcpy(buffer, frame + 1, length);
    } else {
        result = EC_BlockIn(slave, command, address, buffer, length, timeoutMs);
    }
    return result == 0 ? 1 : 0;
}

int ECMailboxWrite(BYTE slave, BYTE reg, const BYTE* data, DWORD length) {
    // Two bytes are reserved for register and length even when no prefix is sent, so the limit is
    // 253 in both modes.
    if (length > kEcFrame - 2 || (length && !data)) return 0;
    BYTE frame[kEcFrame] = {};
    DWORD at = 0;
    frame[at++] = reg;
    if (Prefixed(g_pHubLibChip)) frame[at++] = static_cast<BYTE>(length);
    if (length) std::memcpy(frame + at, data, length);
    return EC_OzenI2CWrite(slave, frame, static_cast<BYTE>(at + length), kOzenTimeoutMs) == 0 ? 1 : 0;
}

int ECMailboxRead(BYTE slave, BYTE reg, BYTE* buffer, DWORD length) {
    if (!buffer) return 0;
    if (!Prefixed(g_pHubLibChip)) {
        if (length > kEcFrame) return 0;
        return EC_OzenI2CWriteToRead(slave, &reg, 1, buffer, static_cast<BYTE>(length), kOzenTimeoutMs) == 0 ? 1 : 0;
    }
    if (length > kEcFrame - 1) return 0;
    BYTE frame[kEcFrame] = {};
    return PrefixedRead(g_pHubLibChip, reg, buffer, length, frame, [&] {
        return EC_OzenI2CWriteToRead(slave, &reg, 1, frame, static_cast<BYTE>(length + 1), kOzenTimeoutMs) == 0;
    });
}

int ECMailboxWaitIdle(BYTE slave, BYTE* result) {
    for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
        BYTE status[kMailboxStatusLength] = {};
        if (ECMailboxRead(slave, kMailboxStatus, status, kMailboxStatusLength) && MailboxIdle(status)) {
            if (result) *result = status[2];
            return 1;
        }
        Sleep(kBusySleepMs);
    }
    if (result) *result = 0;
    return 0;
}

int ECMailboxCommand(BYTE slave, BYTE command, const BYTE* data, DWORD length, int wait) {
    if (length > kMailboxDataMax) return 0;
    // The data goes first, and a failed write stops here, so the command is not sent without its
    // data.
    if (length != 0 && !ECMailboxWrite(slave, kMailboxData, data, length)) return 0;
    const BYTE header[2] = {command, static_cast<BYTE>(length)};
    // Command 0x21 with 5 data bytes makes the header 21 05; on the wire that is B0 21 05, or B0
    // 02 21 05 with the prefix.
    if (!ECMailboxWrite(slave, kMailboxCommand, header, sizeof header)) return 0;
    // Any value but 1 returns as soon as the command is written, without knowing whether the chip
    // has finished.
    if (wait != 1) return 1;
    return ECMailboxWaitIdle(slave, nullptr);
}
