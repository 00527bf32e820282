/*
 * Turns calls on a hub, named by its device instance, into USB control requests, filling wValue,
 * wIndex and the data buffer from the arguments. Send issues one request and logs a failure; Paged
 * checks the range of a longer transfer, cuts it up and passes the pieces to Send, guided by a
 * PagedRow. Resets call QnHub_SendVDCmd directly and finish in AfterReset, which takes the hub out
 * of the shared g_QnHubDevList, so the hub has to be opened again before its next request. I2C
 * configuration, reads and writes fill the eight setup bytes by hand and use the control pipe
 * functions instead.
 */
#include "devicelib/hub_requests.h"

#include <algorithm>

#include "devicelib/hub_api.h"
#include "devicelib/msg.h"
#include "devicelib/vendor_request_table.h"
#include "platform/win_errors.h"

namespace {

using Request = QN_VENDOR_REQUEST;
using namespace vendor_request;

// No level: the row logs nothing before its request.
constexpr int kNoLine = -1;

// The arguments must fit the printf-style format. The name is the public function that the line is
// logged under, which is why the helpers below take it as a parameter.
template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// The driver only reads an OUT request's buffer.
BYTE* OutBuffer(const BYTE* buffer) { return const_cast<BYTE*>(buffer); }

// One vendor request; a failure is logged under the caller's name.
DWORD Send(const char* name, DWORD devInst, Request r, WORD value, WORD index, void* buffer, DWORD length,
           DWORD timeoutMs = QN_HUB_REQUEST_TIMEOUT_MS) {
    DWORD result = QnHub_SendVDCmd(devInst, r.type, r.request, value, index, buffer, length, timeoutMs);
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "Send VdCmd Fail,ErrorCode:0x%x\n", result);
    return result;
}

// Where a paged row puts its address: a 16-bit address in wValue or in
// wIndex, or a 32-bit flash address split over both.
enum class AddressIn { Value, Index, Both };

// What sets one paged transfer apart from another. The public paged reads and writes build one in
// place, so the loop, the range check and the logging stay in Paged alone.
struct PagedRow {
    const char* name;
    Request request;
    AddressIn field;
    int lineLevel;  // of the "-> RequestType" line before each piece, or kNoLine
};

// Worked case for AddressIn::Both: 0x1800 bytes at 0x1F800 go out as 0x1000 bytes with wValue
// 0xF800 and wIndex 1, then 0x800 bytes at 0x20800 with wValue 0x0800 and wIndex 2. The direction
// lies in the row's request, so reads and writes share this loop.
DWORD Paged(const PagedRow& row, DWORD devInst, DWORD address, BYTE* buffer, DWORD length) {
    // This comes before the range check, so an empty transfer succeeds whatever its address.
    if (length == 0) return 0;
    // The sum is taken in 64 bits because a DWORD sum could wrap and pass the test. The end is
    // exclusive: 0x1000 bytes at 0xF000 reach exactly 0x10000 and pass, while the same length at
    // 0xF001 is refused. Flash rows skip the test, since both halves of their address travel.
    if (row.field != AddressIn::Both && std::uint64_t{address} + length > 0x10000) {
        Log(LOG_LEVEL_ERROR, row.name, "Address %#x with length %#x runs past 0xFFFF\n", address, length);
        return ERROR_INVALID_PARAMETER;
    }
    for (DWORD done = 0; done < length; done += QN_HUB_MAX_PIECE) {
        // Full pieces until the rest is shorter: a length of 0x2100 gives 0x1000, 0x1000 and
        // 0x100.
        const DWORD piece = std::min(QN_HUB_MAX_PIECE, length - done);
        const DWORD at = address + done;
        // A field that carries no address is sent as 0. For the 16-bit rows LOWORD loses nothing,
        // because the range check has kept the address below 0x10000.
        const WORD value = row.field == AddressIn::Index ? 0 : LOWORD(at);
        const WORD index = row.field == AddressIn::Index ? LOWORD(at) : row.field == AddressIn::Both ? HIWORD(at) : 0;
        if (row.lineLevel != kNoLine)
            Log(row.lineLevel, row.name, "%s -> RequestType: 0x%02x, Request: 0x%02x\n", row.name, row.request.type,
                row.request.request);
        // A null buffer is passed on as null for later pieces too; adding the offset to it would
        // give a meaningless non-null pointer.
        if (DWORD result = Send(row.name, devInst, row.request, value, index, buffer ? buffer + done : nullptr, piece))
            return result;
    }
    return 0;
}

// The reset was sent (or tried): the hub leaves the bus, so its record goes.
DWORD AfterReset(DWORD devInst, DWORD result, const char* name, const char* failLine) {
    // The request's error wins: the outcome of the removal is not looked at here, whereas after a
    // successful reset a failed removal becomes the result.
    if (result != 0) {
        Log(LOG_LEVEL_ERROR, name, failLine, result);
        g_QnHubDevList.ForceRemoveDev(devInst);
        return result;
    }
    if (g_QnHubDevList.ForceRemoveDev(devInst)) return 0;
    Log(LOG_LEVEL_ERROR, name, "Force remove device devinst=%#x failed\n", devInst);
    return ERROR_INVALID_PARAMETER;
}

// With a null buffer and a zero length the request has no data stage, so everything the command
// needs must fit in wValue and wIndex.
DWORD NoData(const char* name, DWORD devInst, Request r, WORD value, WORD index = 0) {
    return Send(name, devInst, r, value, index, nullptr, 0);
}

// The high byte comes first, as in the written number: TwoBytes(0x12, 0x34) is 0x1234.
WORD TwoBytes(BYTE high, BYTE low) { return static_cast<WORD>(high << 8 | low); }

}  // namespace

// ---- Resets ----

DWORD QnHub_FWReset(DWORD devInst, WORD option) {
    const char* name = "QnHub_FWReset";
    Log(LOG_LEVEL_INFO, name, "QnHub_FWReset(DWORD devInst=0x%02x, USHORT uOption=0x%02x)\n", devInst, option);
    // The reset bypasses Send because AfterReset logs the failure itself; going through Send would
    // log it twice.
    DWORD result = QnHub_SendVDCmd(devInst, kFirmwareReset.type, kFirmwareReset.request, option, 0, nullptr, 0,
                                   QN_HUB_REQUEST_TIMEOUT_MS);
    return AfterReset(devInst, result, name, "Send VD Cmd Fail,ErrorCode:0x%x\n");
}

DWORD QnHub_SWReset(DWORD devInst) {
    const char* name = "QnHub_SWReset";
    Log(LOG_LEVEL_INFO, name, "QnHub_SWReset(DWORD devInst=0x%02x)\n", devInst);
    DWORD result = QnHub_SendVDCmd(devInst, kSoftwareReset.type, kSoftwareReset.request, 0, 0, nullptr, 0,
                                   QN_HUB_REQUEST_TIMEOUT_MS);
    return AfterReset(devInst, result, name, "Send VDCmd Fail,ErrorCode:0x%x\n");
}

// The arguments swap places on the way into TwoBytes, so first 0x34 and second 0x12 give wValue
// 0x1234.
DWORD QnHub_ResetCode(DWORD devInst, BYTE first, BYTE second) {
    DWORD result = QnHub_SendVDCmd(devInst, kResetCode.type, kResetCode.request, TwoBytes(second, first), 0,
                                   nullptr, 0, QN_HUB_REQUEST_TIMEOUT_MS);
    return AfterReset(devInst, result, "QnHub_ResetCode", "Send VDCmd Fail,ErrorCode:0x%x\n");
}

// ---- Commands without data ----

DWORD QnHub_VdCmdEnable(DWORD devInst, WORD level) {
    // The other callers of NoData leave wIndex at 0.
    return NoData("QnHub_VdCmdEnable", devInst, kVendorCommandEnable, level, QN_HUB_VENDOR_ID);
}

DWORD QnHub_ChangeMCUClk(DWORD devInst, BYTE clock) {
    return NoData("QnHub_ChangeMCUClk", devInst, kMcuClock, clock);
}

DWORD QnHub_SetDLSlaveAddr(DWORD devInst, BYTE mode, BYTE slaveAddr) {
    const char* name = "QnHub_SetDLSlaveAddr";
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SetDLSlaveAddr -> mode=%d, bySlaveAddr=%d\n", mode, slaveAddr);
    // The slave address takes the high byte and the mode the low one: mode 1 with address 0x94
    // gives 0x9401.
    return NoData(name, devInst, kDownloadSlaveAddr, TwoBytes(slaveAddr, mode));
}

DWORD QnHub_SetDLSlaveAddrSub(DWORD devInst, BYTE mode, BYTE slaveAddr) {
    const char* name = "QnHub_SetDLSlaveAddrSub";
    Log(LOG_LEVEL_INFO, name, "QnHub_SetDLSlaveAddr -> mode=%d, bySlaveAddr=%d\n", mode, slaveAddr);
    // wValue is packed as in QnHub_SetDLSlaveAddr; the request code is what tells the two commands
    // apart.
    return NoData(name, devInst, kDownloadSlaveAddrSub, TwoBytes(slaveAddr, mode));
}

DWORD QnHub_EraseFlash2(DWORD devInst, DWORD address, DWORD timeoutMs) {
    // The address is split as for paged flash transfers: 0x20000 gives wValue 0 and wIndex 2. The
    // call uses Send because NoData has no parameter for the caller's timeout.
    return Send("QnHub_EraseFlash2", devInst, kEraseFlash, LOWORD(address), HIWORD(address), nullptr, 0,
                timeoutMs);
}

DWORD QnHub_ISPValidation(DWORD devInst, BYTE oldImage) {
    return NoData("QnHub_ISPValidation", devInst, kIspValidation, oldImage);
}

DWORD QnHub_CheckI2CMaster(DWORD devInst, BYTE value) {
    const char* name = "QnHub_CheckI2CMaster";
    Log(LOG_LEVEL_INFO, name, "Start CheckI2CMaster,the value is 0x%0x\n", value);
    return NoData(name, devInst, kCheckI2cMaster, value);
}

// ---- Blocks ----

DWORD QnHub_Status(DWORD devInst, BYTE* buffer, WORD length) {
    return Send("QnHub_Status", devInst, kStatus, 0, 0, buffer, length);
}

DWORD QnHub_GetVendorSetting(DWORD devInst, BYTE* buffer, DWORD length) {
    const char* name = "QnHub_GetVendorSetting";
    Log(LOG_LEVEL_ERROR, name, "QnHub_GetVendorSetting -> RequestType: 0x%02x, Request: 0x%02x\n",
        kVendorSetting.type, kVendorSetting.request);
    // The whole length goes out as one request; the splitting into pieces applies to calls that go
    // through Paged.
    return Send(name, devInst, kVendorSetting, 0, 0, buffer, length);
}

DWORD QnHub_GetICStatus(DWORD devInst, BYTE* buffer, WORD length) {
    return Send("QnHub_GetICStatus", devInst, kICStatus, 0, 0, buffer, length);
}

// ---- Paged transfers ----

DWORD QnHub_ReadMem(DWORD devInst, DWORD address, BYTE* buffer, DWORD length) {
    return Paged({"QnHub_ReadMem", kReadMemory, AddressIn::Index, LOG_LEVEL_ERROR}, devInst, address, buffer, length);
}

DWORD QnHub_WriteMem(DWORD devInst, DWORD address, const BYTE* buffer, DWORD length) {
    return Paged({"QnHub_WriteMem", kWriteMemory, AddressIn::Index, LOG_LEVEL_ERROR}, devInst, address,
                 OutBuffer(buffer), length);
}

DWORD QnHub_ReadEEPROM(DWORD devInst, DWORD address, BYTE* buffer, DWORD length) {
    return Paged({"QnHub_ReadEEPROM", kReadEeprom, AddressIn::Value, kNoLine}, devInst, address, buffer, length);
}

DWORD QnHub_WriteEEPROM(DWORD devInst, DWORD address, const BYTE* buffer, DWORD length) {
    return Paged({"QnHub_WriteEEPROM", kWriteEeprom, AddressIn::Value, kNoLine}, devInst, address,
                 OutBuffer(buffer), length);
}

DWORD QnHub_ReadEfuse(DWORD devInst, DWORD offset, BYTE* buffer, DWORD length) {
    return Paged({"QnHub_ReadEfuse", kReadEfuse, AddressIn::Index, LOG_LEVEL_INFO}, devInst, offset, buffer, length);
}

DWORD QnHub_WriteEfuse(DWORD devInst, DWORD offset, const BYTE* buffer, DWORD length) {
    return Paged({"QnHub_WriteEfuse", kWriteEfuse, AddressIn::Index, kNoLine}, devInst, offset,
                 OutBuffer(buffer), length);
}

DWORD QnHub_ReadFlash2(DWORD devInst, DWORD address, BYTE* buffer, DWORD length) {
    return Paged({"QnHub_ReadFlash2", kReadFlash, AddressIn::Both, LOG_LEVEL_INFO}, devInst, address, buffer, length);
}

DWORD QnHub_WriteFlash2(DWORD devInst, DWORD address, const BYTE* buffer, DWORD length) {
    return Paged({"QnHub_WriteFlash2", kWriteFlash, AddressIn::Both, LOG_LEVEL_INFO}, devInst, address,
                 OutBuffer(buffer), length);
}

// ---- Image check ----

DWORD QnHub_CheckCodeCRCValid(DWORD devInst, BYTE selector, DWORD bank, DWORD length, BYTE* result) {
    const char* name = "QnHub_CheckCodeCRCValid";
    Log(LOG_LEVEL_DETAIL, name, "QnHub_CheckCodeValid -> RequestType: 0x%02x, Request: 0x%02x\n", kCrcCheck.type,
        kCrcCheck.request);
    // Both arguments are checked before anything is sent, so a refusal leaves *result untouched.
    if (bank != 0 && bank != QN_HUB_BANK_SIZE) {
        Log(LOG_LEVEL_DETAIL, name, "QnHub_CheckCodeCRCValid invalid address %#x\n", bank);
        return ERROR_INVALID_PARAMETER;
    }
    if (length != QN_HUB_BANK_SIZE) {
        Log(LOG_LEVEL_DETAIL, name, "QnHub_CheckCodeCRCValid invalid data length %#x\n", length);
        return ERROR_INVALID_PARAMETER;
    }
    // The bank travels as a number in the high byte: bank 0x20000 with selector 0 gives 0x0100,
    // bank 0 gives 0x0000.
    const WORD value = TwoBytes(bank == QN_HUB_BANK_SIZE ? 1 : 0, selector);
    // The verdict on the image is the byte in *result, while the return value tells whether the
    // request went through, so a caller has to look at both.
    return Send(name, devInst, kCrcCheck, value, 0, result, 1);
}

// ---- The hub's I2C master: raw setup packets ----

DWORD QnHub_I2CConfig(DWORD devInst, BYTE slaveAddr, BYTE mode, BYTE config) {
    // The bytes follow the USB setup layout: wValue is mode (low) and slaveAddr (high), wIndex is
    // the config byte and 0x80, wLength is 0. Bit 7 of the config byte is set whatever the caller
    // passes, so 0x05 goes out as 0x85.
    const BYTE setup[8] = {kI2cConfig.type, kI2cConfig.request, mode, slaveAddr, static_cast<BYTE>(config | 0x80),
                           0x80, 0, 0};
    DWORD result = QnHub_CtlPipeNoDataOut(devInst, setup);
    if (result != 0) Log(LOG_LEVEL_ERROR, "QnHub_I2CConfig", "I2C Config Fail\n");
    return result;
}

namespace {

// Setup bytes of an I2C transfer: the 32-bit I2C address in wValue and
// wIndex, then the length, each low byte first.
void I2cSetup(Request r, DWORD i2cAddress, WORD length, BYTE (&setup)[8]) {
    // For address 0x00010203 and length 0x0140, the bytes after type and request are 03 02 01 00
    // 40 01.
    const BYTE bytes[8] = {r.type,
                           r.request,
                           static_cast<BYTE>(i2cAddress),
                           static_cast<BYTE>(i2cAddress >> 8),
                           static_cast<BYTE>(i2cAddress >> 16),
                           static_cast<BYTE>(i2cAddress >> 24),
                           LOBYTE(length),
                           HIBYTE(length)};
    std::copy(std::begin(bytes), std::end(bytes), setup);
}

}  // namespace

// A null buffer is refused without sending, but it still reaches the same log line as a failed
// transfer because result starts out as an error.
DWORD QnHub_I2CRead(DWORD devInst, DWORD i2cAddress, BYTE* buffer, WORD length) {
    const char* name = "QnHub_I2CRead";
    DWORD result = ERROR_INVALID_PARAMETER;
    if (buffer) {
        BYTE setup[8];
        I2cSetup(kI2cRead, i2cAddress, length, setup);
        // No separate length is passed: the count is in setup bytes 6 and 7, and buffer must have
        // room for that many bytes.
        result = QnHub_CtlPipeIn(devInst, setup, buffer);
    }
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "I2C Read Fail\n");
    return result;
}

// Follows the steps of QnHub_I2CRead with the data going out; a null buffer is refused even when
// length is 0.
DWORD QnHub_I2CWrite(DWORD devInst, DWORD i2cAddress, const BYTE* buffer, WORD length) {
    const char* name = "QnHub_I2CWrite";
    DWORD result = ERROR_INVALID_PARAMETER;
    if (buffer) {
        BYTE setup[8];
        I2cSetup(kI2cWrite, i2cAddress, length, setup);
        result = QnHub_CtlPipeOut(devInst, setup, OutBuffer(buffer));
    }
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "I2C Write Fail\n");
    return result;
}
