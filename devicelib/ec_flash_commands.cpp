// The chip commands CECMaster sends through its standard block transfers:
// vendor-command enable, IC status, the resets, flash units, ISP validation
// and one whole firmware update from an image file.
//
// Flash addresses: each command reaches one 64 KB window (writes 0x04,
// 0x06, 0x13, 0x14; reads 0x24, 0x26, 0x33, 0x34 from 0, 0x10000, 0x20000,
// 0x30000) and carries the low 16 bits of the address; the chip goes on
// into the next window when a piece runs past its end. Every piece of a
// unit is therefore sent with the command and address of its own start, so
// a unit that crosses a window edge lands where it was meant to, and a piece
// that starts at 0x40000 or above, which no command reaches, fails its unit
// before anything is sent rather than overwrite the last window.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "devicelib/ec_master.h"
#include "devicelib/msg.h"
#include "platform/clock.h"
#include "platform/crt_file.h"
#include "platform/text.h"

namespace {

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

constexpr WORD kVendorId = 0xE4A2;
constexpr BYTE kEnable = 0x01;
constexpr BYTE kToRom = 0x02;
constexpr BYTE kToFlash = 0x05;
constexpr BYTE kIsp = 0x16;
constexpr BYTE kIcStatus = 0x3A;

constexpr DWORD kUnit = 256;
constexpr DWORD kReadPiece = 31;
constexpr DWORD kWritePiece = 29;
constexpr DWORD kCommandsEnd = 0x40000;
constexpr DWORD kStatusLength = 31;
constexpr DWORD kUpdateRestMs = 5000;

BYTE WindowCommand(bool writing, DWORD address) {
    static const BYTE writes[] = {0x04, 0x06, 0x13, 0x14};
    static const BYTE reads[] = {0x24, 0x26, 0x33, 0x34};
    const DWORD window = std::min<DWORD>(address >> 16, 3);
    return writing ? writes[window] : reads[window];
}

// The whole file in binary; false when it cannot be opened or read (a
// folder, a file without read access) or a read fails part-way.
bool ReadWholeFile(const char* path, std::vector<BYTE>* bytes) {
    auto file = platform::CrtFile::Open(platform::AnsiToWide(path), "rb");
    if (!file) return false;
    BYTE chunk[4096];
    for (;;) {
        const std::size_t got = file->Read(chunk, sizeof chunk);
        bytes->insert(bytes->end(), chunk, chunk + got);
        if (got < sizeof chunk) break;
    }
    return !file->Error();
}

}  // namespace

int CECMaster::Enable_VDCMD(BYTE slave, BYTE level) {
    const char* name = "CECMaster::Enable_VDCMD";
    // Data 0x01 and zeros; the length carries the level.
    BYTE data[kWritePiece] = {0x01};
    const int result = EC_BlockOut(slave, kEnable, kVendorId, data, level, 100);
    Log(LOG_LEVEL_INFO, name, "Enable VDCMD: %x\n", result);
    if (result == 0) return 1;
    Log(LOG_LEVEL_ERROR, name, "Enable VDCMD Fail.\n");
    return 0;
}

int CECMaster::GetICStatus(BYTE slave, BYTE* buffer, BYTE length) {
    const char* name = "CECMaster::GetICStatus";
    if (!Enable_VDCMD(slave, 1)) return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (EC_BlockIn(slave, kIcStatus, 0, buffer, length, 100) != 0) continue;
        // The log shows the first 20 bytes, read from a copy so that a short
        // buffer shows zeros rather than whatever lies past it.
        BYTE s[20] = {};
        std::copy_n(buffer, std::min<DWORD>(length, sizeof s), s);
        Log(LOG_LEVEL_INFO, name, "GetICStatus Values:\n");
        for (int row = 0; row < 16; row += 8)
            Log(LOG_LEVEL_INFO, name, "%02x %02x %02x %02x %02x %02x %02x %02x\n", s[row], s[row + 1], s[row + 2],
                s[row + 3], s[row + 4], s[row + 5], s[row + 6], s[row + 7]);
        Log(LOG_LEVEL_INFO, name, "%02x %02x %02x %02x \n", s[16], s[17], s[18], s[19]);
        return 1;
    }
    Log(LOG_LEVEL_ERROR, name, "GetICStatus Fail.\n");
    return 0;
}

int CECMaster::FlashUnit(bool writing, BYTE slave, DWORD address, const BYTE* data, BYTE* buffer, DWORD length) {
    const char* name = writing ? "CECMaster::FlashWriteUnit" : "CECMaster::FlashReadUnit";
    const DWORD piece = writing ? kWritePiece : kReadPiece;
    for (DWORD offset = 0; offset < length; offset += piece) {
        const DWORD size = std::min(piece, length - offset);
        const bool last = offset + size == length && length % piece != 0;
        const DWORD at = address + offset;
        if (at >= kCommandsEnd) {
            Log(LOG_LEVEL_ERROR, name, "Flash address %#x is beyond the flash commands\n", at);
            return 0;
        }
        const BYTE command = WindowCommand(writing, at);
        const WORD low = static_cast<WORD>(at & 0xFFFF);
        const int result = writing ? EC_BlockOut(slave, command, low, data + offset, static_cast<BYTE>(size), 100)
                                   : EC_BlockIn(slave, command, low, buffer + offset, static_cast<BYTE>(size), 50);
        if (result == 0) continue;
        if (writing)
            Log(LOG_LEVEL_ERROR, name, last ? "Flash Write Last Unit Fail.\n" : "Flash Write Sub Unit Fail.\n");
        else
            Log(LOG_LEVEL_ERROR, name, last ? "Flash Read Last Unit Fail.\n" : "Flash Read Sub Unit Fail.\n");
        return 0;
    }
    return 1;
}

int CECMaster::FlashReadUnit(BYTE slave, DWORD address, BYTE* buffer, DWORD length) {
    return FlashUnit(false, slave, address, nullptr, buffer, length);
}

int CECMaster::FlashWriteUnit(BYTE slave, DWORD address, const BYTE* data, DWORD length) {
    return FlashUnit(true, slave, address, data, nullptr, length);
}

int CECMaster::FlashRead(BYTE slave, DWORD address, BYTE* buffer, DWORD length, DWORD) {
    const DWORD units = length / kUnit;
    for (DWORD i = 0; i < units; ++i)
        if (!FlashReadUnit(slave, address + kUnit * i, buffer + kUnit * i, kUnit)) return 0;
    if (length % kUnit && !FlashReadUnit(slave, address + kUnit * units, buffer + kUnit * units, length % kUnit))
        return 0;
    return 1;
}

int CECMaster::FlashWrite(BYTE slave, DWORD address, const BYTE* data, DWORD length, DWORD) {
    const DWORD units = length / kUnit;
    for (DWORD i = 0; i < units; ++i)
        if (!FlashWriteUnit(slave, address + kUnit * i, data + kUnit * i, kUnit)) return 0;
    if (length % kUnit && !FlashWriteUnit(slave, address + kUnit * units, data + kUnit * units, length % kUnit))
        return 0;
    return 1;
}

int CECMaster::Reset2Rom(BYTE slave) {
    const char* name = "CECMaster::Reset2Rom";
    Log(LOG_LEVEL_INFO, name, "Enable VDCMD/Reset to Rom/Enable VDCMD\n");
    const BYTE one = 0x01;
    EC_BlockOut(slave, kEnable, kVendorId, &one, 1, 10000);
    EC_BlockOut(slave, kToRom, kVendorId, &one, 1, 10000);
    if (EC_BlockOut(slave, kEnable, kVendorId, &one, 1, 10000) == 0) return 1;
    Log(LOG_LEVEL_ERROR, name, "Reset2Rom Fail.\n");
    return 0;
}

int CECMaster::Reset2Flash(BYTE slave) {
    const char* name = "CECMaster::Reset2Flash";
    const BYTE one = 0x01;
    if (EC_BlockOut(slave, kToFlash, kVendorId, &one, 1, 100) != 0) {
        Log(LOG_LEVEL_ERROR, name, "Reset2Flash Fail.\n");
        return 0;
    }
    Log(LOG_LEVEL_INFO, name, "Reset to Flash Success.\n");
    return 1;
}

int CECMaster::ISP_Validation(BYTE slave) {
    const char* name = "CECMaster::ISP_Validation";
    if (EC_BlockOut(slave, kIsp, 0, nullptr, 0, 30000) != 0) {
        Log(LOG_LEVEL_ERROR, name, "ISP Validation Fail.\n");
        return 0;
    }
    Log(LOG_LEVEL_INFO, name, "ISP Validation Success.\n");
    return 1;
}

int CECMaster::UpdateFW(BYTE slave, const char* path) {
    const char* name = "CECMaster::UpdateFW";
    Log(LOG_LEVEL_INFO, name, "UpdateFW SlaveAddr: %x FW Path: %s\n", slave, path ? path : "");
    // A path that names no readable file with bytes in it (missing, a
    // folder, empty, unreadable) gives no image: refused before the chip
    // is touched.
    std::vector<BYTE> image;
    if (!path || !ReadWholeFile(path, &image) || image.empty()) {
        Log(LOG_LEVEL_ERROR, name, "File Path Not Exit.");
        return EC_TRANSFER_FAILED;
    }
    BYTE status[kStatusLength] = {};
    if (!Enable_VDCMD(slave, 1) || !Reset2Rom(slave) || !GetICStatus(slave, status, kStatusLength))
        return EC_TRANSFER_FAILED;
    Log(LOG_LEVEL_INFO, name, "Current FwVersion: %d.%d\n", status[3], status[4]);
    const bool dualBank = (status[13] & 0x02) != 0;
    DWORD start = 0;
    if (dualBank && (status[0] & 0x03) != 0) start = static_cast<DWORD>(16 - status[14]) * 8192;
    Log(LOG_LEVEL_INFO, name, "DisableVerify = %d\n", (status[13] >> 2) & 1);
    Log(LOG_LEVEL_INFO, name, "DisableReset2Rom = %d\n", dualBank ? 1 : 0);
    if (!Enable_VDCMD(slave, 3)) return EC_TRANSFER_FAILED;
    Log(LOG_LEVEL_INFO, name, "FlashAddr = %#x\n", start);
    if (!FlashWrite(slave, start, image.data(), static_cast<DWORD>(image.size()), 0)) return EC_TRANSFER_FAILED;
    if (!Enable_VDCMD(slave, 1) || !Enable_VDCMD(slave, 1) || !ISP_Validation(slave) || !Reset2Flash(slave))
        return EC_TRANSFER_FAILED;
    Sleep(kUpdateRestMs);
    Log(LOG_LEVEL_INFO, name, "Update Fw Success.\n");
    return 0;
}
