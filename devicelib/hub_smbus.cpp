/*
 * Reaches a chip behind the hub by wrapping SMBus commands in vendor requests. WriteCommand and
 * ReadCommand put the command and the slave address into wValue and end in Send, which logs a
 * failure and hands back its error. An address travels in the payload header for writes
 * (AddressedWrite) and in wIndex for reads. Flash calls first turn the upper address bits into a
 * command, since the request has room for 16 bits. No state is kept here between calls, so the
 * order of commands is up to the caller.
 */
#include "devicelib/hub_smbus.h"

#include <cstring>

#include "devicelib/hub_api.h"
#include "devicelib/msg.h"
#include "platform/win_errors.h"

namespace {

// USB request types for vendor requests to the device; bit 7 is the direction, set when data comes
// back to the host.
constexpr BYTE kOut = 0x40;
constexpr BYTE kIn = 0xC0;
constexpr BYTE kTunnelWrite = 0xDC;
constexpr BYTE kTunnelRead = 0xEC;
constexpr BYTE kSpeedRequest = 0xF6;
constexpr DWORD kTimeoutMs = 5000;
constexpr DWORD kIspTimeoutMs = 30000;
// Low and high byte of 0xE4A2, the value hub_requests.h calls QN_HUB_VENDOR_ID. They are written
// out separately here, so a change to one place has to be made in the other.
constexpr BYTE kVidLow = 0xA2;
constexpr BYTE kVidHigh = 0xE4;
// Serves both as the one accepted length and as the start address of the second bank.
constexpr DWORD kCrcBankLength = 0x20000;
// First addresses past the last write window and the last read window. They must move together
// with FlashWriteCommand and FlashReadCommand if a window is added.
constexpr DWORD kWriteAliasStart = 0x40000;
constexpr DWORD kReadAliasStart = 0x80000;

// SMBus commands of the chips.
constexpr BYTE kEnableOrSelect = 0x01, kToRom = 0x02, kErase = 0x03, kToFlash = 0x05, kDownloadMode = 0x10,
               kIsp = 0x16, kMemoryWrite = 0x18, kClock = 0x1C, kCrc = 0x35, kMemoryRead = 0x38,
               kIcStatus = 0x3A, kPhyRead = 0x3B;

// The header of a write payload: address low, address high, length.
constexpr DWORD kHeader = 3;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// Command 0x24 for slave 0x94 gives 0x2494.
WORD TunnelValue(BYTE command, BYTE slave) { return static_cast<WORD>(command << 8 | slave); }

DWORD Send(const char* name, DWORD devInst, BYTE requestType, BYTE request, WORD value, WORD index, void* buffer,
           DWORD length, DWORD timeoutMs) {
    const DWORD result = QnHub_SendVDCmd(devInst, requestType, request, value, index, buffer, length, timeoutMs);
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "Send VdCmd Fail,ErrorCode:0x%x\n", result);
    return result;
}

// A command with its payload through 40/DC.
DWORD WriteCommand(const char* name, DWORD devInst, BYTE command, BYTE slave, BYTE* payload, DWORD length,
                   DWORD timeoutMs = kTimeoutMs) {
    return Send(name, devInst, kOut, kTunnelWrite, TunnelValue(command, slave), 0, payload, length, timeoutMs);
}

// A command whose answer comes back through C0/EC.
DWORD ReadCommand(const char* name, DWORD devInst, BYTE command, BYTE slave, WORD index, BYTE* buffer,
                  DWORD length) {
    return Send(name, devInst, kIn, kTunnelRead, TunnelValue(command, slave), index, buffer, length, kTimeoutMs);
}

// The three bytes vendor id low, vendor id high, `value`.
DWORD VidCommand(const char* name, DWORD devInst, BYTE command, BYTE value, BYTE slave,
                 DWORD timeoutMs = kTimeoutMs) {
    // The size sent is taken from the array itself, so it must stay an array and not become a
    // pointer.
    BYTE payload[3] = {kVidLow, kVidHigh, value};
    return WriteCommand(name, devInst, command, slave, payload, sizeof payload, timeoutMs);
}

// Address low, address high, length, then the data.
DWORD AddressedWrite(const char* name, DWORD devInst, BYTE command, DWORD address, const BYTE* data, DWORD length,
                     BYTE slave) {
    // Sized for the larger of the two write limits: 3 + 61 = 64 bytes. The length is not checked
    // here, so callers must refuse anything above their limit first, or the copy would run past
    // the end.
    BYTE payload[kHeader + kSmbusFlashWriteMax] = {};
    // Two address bytes are sent; for flash, the bits above them are expressed by the command.
    // Address 0x12345 goes out as 45 23 under command 0x06.
    payload[0] = static_cast<BYTE>(address);
    payload[1] = static_cast<BYTE>(address >> 8);
    payload[2] = static_cast<BYTE>(length);
    // With a length of 0 the copy is skipped and the header goes out alone.
    if (length) std::memcpy(payload + kHeader, data, length);
    return WriteCommand(name, devInst, command, slave, payload, kHeader + length);
}

// The last return also catches addresses from 0x40000 up, so the caller has to refuse those
// beforehand. For example, 0x2ABCD falls below 0x30000 and gives 0x13.
BYTE FlashWriteCommand(DWORD address) {
    if (address < 0x10000) return 0x04;
    if (address < 0x20000) return 0x06;
    if (address < 0x30000) return 0x13;
    return 0x14;
}

BYTE FlashReadCommand(DWORD address) {
    static const BYTE commands[] = {0x24, 0x26, 0x33, 0x34, 0x32, 0x37, 0x3E};
    // The upper 16 bits index the table: 0x53000 is window 5 and gives 0x37. Window 7 lies past
    // the seven entries and gets 0x2F, as would higher ones, which is why QnHub_SmbusReadFlash2
    // checks the range first.
    const DWORD window = address >> 16;
    return window < sizeof commands ? commands[window] : 0x2F;
}

}  // namespace

DWORD QnHub_SmbusVdCmdEnable2(DWORD devInst, BYTE value, BYTE slave) {
    return VidCommand("QnHub_SmbusVdCmdEnable2", devInst, kEnableOrSelect, value, slave);
}

DWORD QnHub_SmbusSelectFlash(DWORD devInst, BYTE flashType, BYTE slave) {
    const char* name = "QnHub_SmbusSelectFlash";
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SmbusSelectFlash -> FlashType=%d \n", flashType);
    // This shares command 0x01 with QnHub_SmbusVdCmdEnable2; the payload differs, starting with
    // 0x04 here and with the vendor id there.
    BYTE payload[3] = {0x04, flashType, 0x00};
    return WriteCommand(name, devInst, kEnableOrSelect, slave, payload, sizeof payload);
}

// Unlike the resets in hub_requests.cpp, this and QnHub_SmbusReset2Flash2 leave the hub's open
// record alone, since the command is addressed to the chip at slave.
DWORD QnHub_SmbusReset2Rom2(DWORD devInst, BYTE value, BYTE slave) {
    return VidCommand("QnHub_SmbusReset2Rom2", devInst, kToRom, value, slave);
}

DWORD QnHub_SmbusReset2Flash2(DWORD devInst, BYTE slave) {
    return VidCommand("QnHub_SmbusReset2Flash2", devInst, kToFlash, 0x01, slave);
}

DWORD QnHub_SmbusEraseFlash2(DWORD devInst, BYTE flashType, DWORD timeoutMs, BYTE slave) {
    const char* name = "QnHub_SmbusEraseFlash2";
    Log(LOG_LEVEL_INFO, name, "QnHub_SmbusEraseFlash Flash Type=%#x\n", flashType);
    // The flash type takes the third payload byte, after the vendor id, and the caller's timeout
    // replaces the default of 5000 ms.
    return VidCommand(name, devInst, kErase, flashType, slave, timeoutMs);
}

DWORD QnHub_SmbusWriteFlash2(DWORD devInst, DWORD address, const BYTE* data, DWORD length, BYTE slave) {
    const char* name = "QnHub_SmbusWriteFlash2";
    // This test comes before the zero-length case, so even an empty write needs a non-null data
    // pointer.
    if (!data || length > kSmbusFlashWriteMax) return ERROR_INVALID_PARAMETER;
    // The last write window carries only the low 16 bits: anything from
    // 0x40000 on would overwrite the chip 64 KB (or more) lower. A write of
    // nothing overwrites nothing; the engine's unit loops end with one for
    // the remainder, also when it is 0, so it succeeds and sends nothing.
    if (address >= kWriteAliasStart && length == 0) return 0;
    // A length of 0 has already returned, so what arrives here would write real bytes.
    if (address >= kWriteAliasStart) {
        Log(LOG_LEVEL_ERROR, name, "QnHub_SmbusWriteFlash2 invalid address %#x\n", address);
        return ERROR_INVALID_PARAMETER;
    }
    return AddressedWrite(name, devInst, FlashWriteCommand(address), address, data, length, slave);
}

DWORD QnHub_SmbusReadFlash2(DWORD devInst, DWORD address, BYTE* buffer, DWORD length, BYTE slave) {
    const char* name = "QnHub_SmbusReadFlash2";
    if (!buffer || length > kSmbusFlashReadMax) return ERROR_INVALID_PARAMETER;
    // The last read window carries only the low 16 bits: a byte from
    // 0x80000 on would come from the chip 64 KB (or more) lower. A read of
    // nothing (the end of a unit loop) succeeds and sends nothing.
    if (address >= kReadAliasStart && length == 0) return 0;
    // The first test keeps the subtraction from going below zero. The end may touch the limit:
    // 0x10 bytes at 0x7FFF0 pass, 0x11 bytes are refused.
    if (address >= kReadAliasStart || length > kReadAliasStart - address) {
        Log(LOG_LEVEL_ERROR, name, "QnHub_SmbusReadFlash2 invalid address %#x\n", address);
        return ERROR_INVALID_PARAMETER;
    }
    // The cast drops the upper address bits, which the command from FlashReadCommand stands for.
    return ReadCommand(name, devInst, FlashReadCommand(address), slave, static_cast<WORD>(address), buffer, length);
}

DWORD QnHub_SmbusWriteMemory(DWORD devInst, WORD address, const BYTE* data, DWORD length, BYTE slave) {
    // At the limit the payload is 3 + 29 = 32 bytes, well inside the buffer of AddressedWrite.
    if (!data || length > kSmbusMemoryWriteMax) return ERROR_INVALID_PARAMETER;
    return AddressedWrite("QnHub_SmbusWriteMemory", devInst, kMemoryWrite, address, data, length, slave);
}

DWORD QnHub_SmbusReadMemory(DWORD devInst, WORD address, BYTE* buffer, DWORD length, BYTE slave) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    // A 16-bit address fills wIndex whole, so one command covers the range and no window has to be
    // chosen.
    return ReadCommand("QnHub_SmbusReadMemory", devInst, kMemoryRead, slave, address, buffer, length);
}

DWORD QnHub_SmbusReadPhy(DWORD devInst, WORD address, BYTE* buffer, DWORD length, BYTE slave) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    return ReadCommand("QnHub_SmbusReadPhy", devInst, kPhyRead, slave, address, buffer, length);
}

DWORD QnHub_SmbusSetDLMode2(DWORD devInst, BYTE first, BYTE second, BYTE third, BYTE slave) {
    BYTE payload[3] = {first, second, third};
    return WriteCommand("QnHub_SmbusSetDLMode2", devInst, kDownloadMode, slave, payload, sizeof payload);
}

// On the wire this equals QnHub_SmbusSetDLMode2 with a third byte of 0.
DWORD QnHub_SmbusSetDLMode3(DWORD devInst, BYTE first, BYTE second, BYTE slave) {
    BYTE payload[3] = {first, second, 0};
    return WriteCommand("QnHub_SmbusSetDLMode3", devInst, kDownloadMode, slave, payload, sizeof payload);
}

DWORD QnHub_SmbusISPValidation(DWORD devInst, BYTE oldImage, BYTE slave) {
    const char* name = "QnHub_SmbusISPValidation";
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SmbusISPValidation oldbin is %d\n", oldImage);
    // The payload is the bare flag, without the vendor id bytes that VidCommand would put in
    // front.
    BYTE payload[1] = {oldImage};
    return WriteCommand(name, devInst, kIsp, slave, payload, sizeof payload, kIspTimeoutMs);
}

DWORD QnHub_SmbusChangeMCUClk2(DWORD devInst, BYTE clock, BYTE slave) {
    BYTE payload[1] = {clock};
    return WriteCommand("QnHub_SmbusChangeMCUClk2", devInst, kClock, slave, payload, sizeof payload);
}

DWORD QnHub_SmbusCheckCodeCRCValid(DWORD devInst, BYTE selector, DWORD bank, DWORD length, BYTE slave,
                                   BYTE* result) {
    const char* name = "QnHub_SmbusCheckCodeCRCValid";
    if (bank != 0 && bank != kCrcBankLength) {
        Log(LOG_LEVEL_ERROR, name, "QnHub_SmbusCheckCodeCRCValid invalid address %#x\n", bank);
        return ERROR_INVALID_PARAMETER;
    }
    if (length != kCrcBankLength) {
        Log(LOG_LEVEL_ERROR, name, "QnHub_SmbusCheckCodeCRCValid invalid data length %#x\n", length);
        return ERROR_INVALID_PARAMETER;
    }
    if (!result) return ERROR_INVALID_PARAMETER;
    // wValue is already taken by the command and the slave, so bank and selector go into wIndex:
    // bank 0x20000 with selector 2 gives 0x0102.
    const WORD index = static_cast<WORD>((bank != 0 ? 1 : 0) << 8 | selector);
    return ReadCommand(name, devInst, kCrc, slave, index, result, 1);
}

DWORD QnHub_SmbusGetICStatus2(DWORD devInst, BYTE* buffer, DWORD length, BYTE slave) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    return ReadCommand("QnHub_SmbusGetICStatus2", devInst, kIcStatus, slave, 0, buffer, length);
}

DWORD QnHub_SmbusConfigIIC(DWORD devInst, BYTE speed) {
    const char* name = "QnHub_SmbusConfigIIC";
    Log(LOG_LEVEL_INFO, name, "QnHub_SmbusConfigIIC\n");
    // This is not a tunnelled command: the speed travels in wIndex, wValue stays 0, and no slave
    // is named because the setting belongs to the hub's own master.
    return Send(name, devInst, kOut, kSpeedRequest, 0, speed, nullptr, 0, kTimeoutMs);
}

DWORD QnHub_SmbusBlock(DWORD devInst, BYTE slave, BYTE command, BYTE indexLow, BYTE indexHigh, BYTE* buffer,
                       BYTE length, BYTE direction) {
    // A null buffer with length 0 is let through, which allows a command without data.
    if (!buffer && length) return ERROR_INVALID_PARAMETER;
    const bool read = direction != 0;
    // The payload is sent as given, so a command that expects an address header, as AddressedWrite
    // builds, needs it in buffer already.
    return Send("QnHub_SmbusBlock", devInst, read ? kIn : kOut, read ? kTunnelRead : kTunnelWrite,
                TunnelValue(command, slave), static_cast<WORD>(indexHigh << 8 | indexLow), buffer, length,
                kTimeoutMs);
}
