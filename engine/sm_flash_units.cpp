// The flash transfers of the SMBus flows: a range moved in the units one
// bus transaction of the host carries, and a whole range moved page by page
// with progress.
//
// The chips window their flash in 64 KB banks, one read and one write
// command byte per bank; a host whose block transfer carries a 16-bit
// address word sends the low 16 bits of the unit's address with the command
// of the bank that unit starts in. A unit that straddles a bank edge goes
// out with its lower bank's command and the chip reads or writes on into
// the next bank. The hub's tunnel, the CC line, the hub's own flash and the
// mailbox take full addresses.
#include <algorithm>
#include <cstring>
#include <string>

#include "config/app_log.h"
#include "config/console_print.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/hid_api.h"
#include "devicelib/hub_lib_external_use.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "devicelib/hub_vdm.h"
#include "engine/chip_object.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace {

constexpr DWORD kHidReadUnit = 31;
constexpr DWORD kHidWriteUnit = 29;
constexpr DWORD kEcSmallReadUnit = 8;
constexpr DWORD kEcSmallWriteUnit = 5;
constexpr DWORD kMailboxBlock = 32;
constexpr DWORD kMailboxPage = 4096;
constexpr DWORD kDefaultReadDelayMs = 50;
constexpr DWORD kDefaultWriteDelayMs = 10;
constexpr DWORD kFirstBlockWaitMs = 3000;
constexpr DWORD kMailboxPollGapMs = 300;
constexpr int kHeaderPolls = 11;
constexpr int kFinalPolls = 10;

constexpr BYTE kMailboxCommand = 0xB0;
constexpr BYTE kMailboxDataIn = 0xB1;
constexpr BYTE kMailboxStatus = 0xB2;
constexpr BYTE kMailboxDataOut = 0xB3;
constexpr BYTE kMailboxReadRequest = 0xFB;
constexpr BYTE kMailboxBusy = 0x01;
constexpr BYTE kDownloadStart[2] = {0xFD, 0x06};

// The window a 16-bit address word can still reach with the top commands:
// writes from 0x30000 on go with 0x14, reads from 0x70000 on with 0x2F.
constexpr DWORD kWriteWindowEnd = 0x40000;
constexpr DWORD kReadWindowEnd = 0x80000;

constexpr const wchar_t* kNotEcHostRead =
    L"MP_SM_FlashReadUnit Write command failed because current SMHostType is not SMBUS_HOST_EC.\n";
constexpr const wchar_t* kNotEcHostWrite =
    L"MP_SM_FlashWriteUnit Write command failed because current SMHostType is not SMBUS_HOST_EC.\n";
constexpr const wchar_t* kReadSubUnitFailed = L"MP_SM_FlashReadUnit Read sub unit %#x failed\n";
constexpr const wchar_t* kWriteSubUnitFailed = L"MP_SM_FlashWriteUnit Write sub unit %#x failed\n";

BYTE ReadCommand(DWORD address) {
    static constexpr BYTE kByBank[8] = {0x24, 0x26, 0x33, 0x34, 0x32, 0x37, 0x3E, 0x2F};
    return kByBank[std::min<DWORD>(address >> 16, 7)];
}

BYTE WriteCommand(DWORD address) {
    static constexpr BYTE kByBank[4] = {0x04, 0x06, 0x13, 0x14};
    return kByBank[std::min<DWORD>(address >> 16, 3)];
}

WORD Low16(DWORD address) { return static_cast<WORD>(address & 0xFFFF); }

DWORD ReadDelay() {
    DWORD ms = kDefaultReadDelayMs;
    if (!IniGetReadDelay(&ms)) ms = kDefaultReadDelayMs;
    return ms;
}

DWORD WriteDelay() {
    DWORD ms = kDefaultWriteDelayMs;
    if (!IniGetWriteDelay(&ms)) ms = kDefaultWriteDelayMs;
    return ms;
}

// Percent of a page loop: `done` bytes of `length` mapped onto `span`
// points from `base`.
int PagePercent(DWORD done, DWORD length, int span, int base) {
    return static_cast<int>(static_cast<unsigned long long>(done) * span / length) + base;
}

}  // namespace

void CMpFlow::ReportPageProgress(int percent) {
    if (!g_bSimpleLog) {
        WriteLog(L"Update flash code complete %d%%.\n", percent);
        if (ConsolePresent()) ConsolePrint(platform::FormatW(L"Update flash code complete %d%%.", percent), TRUE, 0);
    }
    BroadcastStatus(WM_UPDATE_PROGRESS, static_cast<WPARAM>(percent), 0);
}

// ---------------------------------------------------------------------------
// One range in units.

int CMpFlow::MP_SM_FlashReadUnit(DWORD address, BYTE* buffer, DWORD length) {
    if (OnBlockHost()) {
        if (!m_bI2CSpecVer2) return BlockHostReadUnits(address, buffer, length);
        if (SMHostType != 2) {
            WriteLog(kNotEcHostRead);
            return 0;
        }
        return EcMailboxReadBlocks(address, buffer, length);
    }
    if (g_nBusType == CC) return HubReadUnits(address, buffer, length, true);
    if (m_bHubDirect) {
        if (m_bBBInit) return Qn_ReadFlashBB(address, buffer, length) == 0;
        return QnHub_ReadFlash2(m_dwHubDevInst, address, buffer, length) == 0;
    }
    // The mailbox of the hub's I2C master offers no read.
    if (m_bI2CSpecVer2) return 0;
    return HubReadUnits(address, buffer, length, false);
}

int CMpFlow::MP_SM_FlashWriteUnit(DWORD address, const BYTE* data, DWORD length) {
    if (OnBlockHost()) {
        if (!m_bI2CSpecVer2) return BlockHostWriteUnits(address, data, length);
        if (SMHostType != 2) {
            WriteLog(kNotEcHostWrite);
            return 0;
        }
        return MailboxWriteBlocks(address, data, length, false);
    }
    if (g_nBusType == CC) return HubWriteUnits(address, data, length, true);
    if (m_bHubDirect) {
        if (m_bBBInit) return Qn_WriteFlashBB(address, data, length) == 0;
        return QnHub_WriteFlash2(m_dwHubDevInst, address, data, length) == 0;
    }
    if (m_bI2CSpecVer2) return MailboxWriteBlocks(address, data, length, true);
    return HubWriteUnits(address, data, length, false);
}

// The HID bridge, the EC and the PCH controllers. Each unit carries the
// command of its own start and its low 16 bits; a unit the address word
// cannot reach is refused before it is sent. No call is made for an empty
// remainder.
int CMpFlow::BlockHostReadUnits(DWORD address, BYTE* buffer, DWORD length) {
    const DWORD unit = SMHostType != 1 && m_byEc8ByteData ? kEcSmallReadUnit : kHidReadUnit;
    const DWORD readDelay = SMHostType == 2 ? ReadDelay() : 0;
    auto readOne = [&](DWORD at, BYTE* out, DWORD n) -> bool {
        if (at + n > kReadWindowEnd) return false;
        const BYTE command = ReadCommand(at);
        switch (SMHostType) {
        case 1:
            return QnHid_BlockIn(static_cast<IDev*>(static_cast<CHidPDDev*>(m_pHidDevice)), Slave(), command,
                                 Low16(at), out, n) == 0;
        case 2:
            return ECBlockIn(Slave(), command, Low16(at), out, static_cast<BYTE>(n), readDelay) == 1;
        default:
            return BlockIn(command, Low16(at), out, n, 0);
        }
    };
    const DWORD units = length / unit;
    for (DWORD i = 0; i < units; ++i) {
        if (!readOne(address + i * unit, buffer + i * unit, unit)) {
            WriteLog(kReadSubUnitFailed, i);
            return 0;
        }
    }
    const DWORD rest = length % unit;
    if (rest == 0) return 1;
    return readOne(address + units * unit, buffer + units * unit, rest) ? 1 : 0;
}

int CMpFlow::BlockHostWriteUnits(DWORD address, const BYTE* data, DWORD length) {
    const DWORD unit = SMHostType != 1 && m_byEc8ByteData ? kEcSmallWriteUnit : kHidWriteUnit;
    const DWORD writeDelay = SMHostType == 2 ? WriteDelay() : 0;
    auto writeOne = [&](DWORD at, const BYTE* in, DWORD n) -> bool {
        if (at >= kWriteWindowEnd) return false;
        const BYTE command = WriteCommand(at);
        if (SMHostType == 1)
            return QnHid_BlockOut(static_cast<IDev*>(static_cast<CHidPDDev*>(m_pHidDevice)), Slave(), command,
                                  Low16(at), in, n) == 0;
        return BlockOut(command, Low16(at), in, n, writeDelay);
    };
    const DWORD units = length / unit;
    for (DWORD i = 0; i < units; ++i) {
        if (!writeOne(address + i * unit, data + i * unit, unit)) {
            WriteLog(kWriteSubUnitFailed, i);
            return 0;
        }
    }
    const DWORD rest = length % unit;
    if (rest == 0) return 1;
    return writeOne(address + units * unit, data + units * unit, rest) ? 1 : 0;
}

// The EC mailbox read: one read request per 32-byte block, the answer from
// the data-out register. A tail below one block is not read.
int CMpFlow::EcMailboxReadBlocks(DWORD address, BYTE* buffer, DWORD length) {
    if (length < kMailboxBlock) return 0;
    const DWORD blocks = length / kMailboxBlock;
    for (DWORD j = 0; j < blocks; ++j) {
        const DWORD at = address + j * kMailboxBlock;
        const BYTE request[5] = {static_cast<BYTE>(at), static_cast<BYTE>(at >> 8), static_cast<BYTE>(at >> 16),
                                 static_cast<BYTE>(at >> 24), static_cast<BYTE>(kMailboxBlock)};
        BYTE ready = 0;
        const bool ok = ECMailboxCommand(Slave(), kMailboxReadRequest, request, sizeof request, 0) == 1 &&
                        ECMailboxWaitIdle(Slave(), &ready) == 1 && ready <= kMailboxBlock &&
                        EcMailboxRead(kMailboxDataOut, buffer + j * kMailboxBlock, ready);
        if (!ok) {
            WriteLog(kReadSubUnitFailed, j);
            return 0;
        }
    }
    return 1;
}

// The mailbox download: a header naming the address and the count of
// 32-byte blocks, the start command, then the blocks into the data-in
// register, each taken by the chip while it is not busy.
int CMpFlow::MailboxWriteBlocks(DWORD address, const BYTE* data, DWORD length, bool throughHub) {
    const DWORD blocks = length / kMailboxBlock;
    const BYTE header[6] = {static_cast<BYTE>(address),  static_cast<BYTE>(address >> 8),
                            static_cast<BYTE>(address >> 16), static_cast<BYTE>(blocks),
                            static_cast<BYTE>(blocks >> 8),   static_cast<BYTE>(kMailboxBlock)};
    auto write = [&](BYTE reg, const BYTE* bytes, DWORD n) {
        return throughHub ? HubI2CWrite(reg, bytes, n) : EcMailboxWrite(reg, bytes, n);
    };
    auto headerFailed = [&] {
        WriteLog(L"MP_SM_FlashWriteUnit Write command failed with cmd data (%#x %#x %#x %#x %#x %#x).\n", header[0],
                 header[1], header[2], header[3], header[4], header[5]);
        return 0;
    };
    // Up to `polls` status reads, 300 ms after each one that fails or shows
    // the chip busy (the hub's wait does the same in the library).
    auto waitIdle = [&](int polls) {
        if (throughHub) return HubWaitMailboxIdle();
        for (int poll = 0; poll < polls; ++poll) {
            BYTE state[4];
            std::memset(state, 0xFF, sizeof state);
            if (EcMailboxRead(kMailboxStatus, state, sizeof state) && (state[1] & kMailboxBusy) == 0) return true;
            Sleep(kMailboxPollGapMs);
        }
        return false;
    };

    if (!throughHub) WriteLog(L"Start do QnEC_I2CAsynWriteCmd\n");
    if (!write(kMailboxDataIn, header, sizeof header) || !write(kMailboxCommand, kDownloadStart, sizeof kDownloadStart))
        return headerFailed();
    // The chip prepares its flash before it takes the first block.
    if (address == 0) Sleep(kFirstBlockWaitMs);
    if (!throughHub) WriteLog(L"Start do QnEC_I2CAsynCheckRes\n");
    if (!waitIdle(kHeaderPolls)) return headerFailed();
    for (DWORD f = 0; f < blocks; ++f) {
        if (!throughHub) WriteLog(L"Start do %d th QnEC_I2CAsynWriteCmdData\n", f + 1);
        if (!write(kMailboxDataIn, data + f * kMailboxBlock, kMailboxBlock)) {
            WriteLog(kWriteSubUnitFailed, f);
            return 0;
        }
    }
    if (!throughHub) WriteLog(L"Start  check response\n");
    return waitIdle(kFinalPolls) ? 1 : 0;
}

// The hub's tunnel and the CC line: units with full addresses, the
// EEPROM chip-select pulled up before each one when asked.
int CMpFlow::HubReadUnits(DWORD address, BYTE* buffer, DWORD length, bool cc) {
    DWORD unit = kHidReadUnit;
    if (cc) unit = static_cast<DWORD>(m_nTransferUnit);
    else if (m_bHubSmbusUnitSwitch && m_nHubSmbusUnitSize) unit = static_cast<DWORD>(m_nHubSmbusUnitSize);
    if (cc && length == 0) return 0;
    if (unit == 0) return 0;
    auto readOne = [&](DWORD at, BYTE* out, DWORD n) {
        return (cc ? QnHub_VDMReadFlash(m_dwHubDevInst, at, out, n)
                   : QnHub_SmbusReadFlash2(m_dwHubDevInst, at, out, n, Slave())) == 0;
    };
    const DWORD units = length / unit;
    for (DWORD i = 0; i < units; ++i) {
        if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
            WriteLog(L"MP_EE_CS_PullUp failed\n");
            return 0;
        }
        if (!readOne(address + i * unit, buffer + i * unit, unit)) {
            WriteLog(kReadSubUnitFailed, i);
            return 0;
        }
    }
    const DWORD rest = length % unit;
    // The tunnel takes its remainder call also when nothing remains.
    if (cc && rest == 0) return 1;
    return readOne(address + units * unit, buffer + units * unit, rest) ? 1 : 0;
}

int CMpFlow::HubWriteUnits(DWORD address, const BYTE* data, DWORD length, bool cc) {
    DWORD unit = kHidWriteUnit;
    if (cc) unit = static_cast<DWORD>(m_nTransferUnit);
    else if (m_bHubSmbusUnitSwitch && m_nHubSmbusUnitSize) unit = static_cast<DWORD>(m_nHubSmbusUnitSize);
    if (unit == 0) return 0;
    auto writeOne = [&](DWORD at, const BYTE* in, DWORD n) {
        return (cc ? QnHub_VDMWriteFlash(m_dwHubDevInst, at, in, n)
                   : QnHub_SmbusWriteFlash2(m_dwHubDevInst, at, in, n, Slave())) == 0;
    };
    const DWORD units = length / unit;
    for (DWORD i = 0; i < units; ++i) {
        if (!writeOne(address + i * unit, data + i * unit, unit)) {
            WriteLog(kWriteSubUnitFailed, i);
            return 0;
        }
    }
    const DWORD rest = length % unit;
    if (cc && rest == 0) return 1;
    return writeOne(address + units * unit, data + units * unit, rest) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// A whole range, page by page.

int CMpFlow::MP_SM_FlashRead(DWORD address, BYTE* buffer, DWORD length, BOOL progress) {
    const DWORD page = static_cast<DWORD>(m_nWritePageSize);
    if (page == 0 || (g_nBusType == SM && !m_bHubDirect && length % page != 0)) {
        WriteLog(L"Invalid data length %#x\n", length);
        return 0;
    }
    const DWORD pages = length / page;
    for (DWORD i = 0; i < pages; ++i) {
        if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
            WriteLog(L"MP_EE_CS_PullUp failed\n");
            return 0;
        }
        if (!MP_SM_FlashReadUnit(address + i * page, buffer + i * page, page)) {
            WriteLog(L"MP_SM_FlashRead Read Unit %#x failed\n", i);
            return 0;
        }
        if (progress) ReportPageProgress(PagePercent(i * page, length, 35, 55));
    }
    // A tail that could not be read fails the read: its bytes are not the
    // chip's.
    if (length % page) return MP_SM_FlashReadUnit(address + pages * page, buffer + pages * page, length % page);
    return 1;
}

int CMpFlow::MP_SM_FlashWrite(DWORD address, const BYTE* data, DWORD length, BOOL progress, BOOL twoPhase) {
    // The mailbox downloads the whole image in its own pages from the start
    // of the flash.
    if (m_bI2CSpecVer2) {
        m_nWritePageSize = static_cast<int>(kMailboxPage);
        address = 0;
    }
    const DWORD page = static_cast<DWORD>(m_nWritePageSize);
    if (page == 0 || (g_nBusType == SM && !m_bHubDirect && length % page != 0)) {
        WriteLog(L"Invalid data length %#x\n", length);
        return 0;
    }
    const DWORD pages = length / page;
    int result = 1;
    for (DWORD e = 0; e < pages; ++e) {
        if (m_dwEECSPullupEn && !MP_EE_CS_PullUp()) {
            WriteLog(L"MP_EE_CS_PullUp failed\n");
            return 0;
        }
        WriteLog(L"Start Write %d th Flash\n", e + 1);
        result = MP_SM_FlashWriteUnit(address + e * page, data + e * page, page);
        if (!result) {
            WriteLog(L"MP_SM_FlashWrite Write Unit %#x failed\n", e);
            return 0;
        }
        if (progress) ReportPageProgress(PagePercent(e * page, length, twoPhase ? 45 : 89, 10));
    }
    if (length % page == 0) return result;
    WriteLog(L"Start writing the last flash\n");
    return MP_SM_FlashWriteUnit(address + pages * page, data + pages * page, length % page);
}
