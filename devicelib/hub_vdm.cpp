/*
 * Turns each public call into one vendor control request to a hub. A call checks its pointer and
 * length where that matters, packs its arguments into wValue, wIndex and the data stage, and
 * passes them to Send, which forwards to QnHub_SendVDCmd, logs a failure and hands the error code
 * back unchanged. Nothing is remembered between calls, so the order of requests and the splitting
 * of large images are up to the caller.
 */
#include "devicelib/hub_vdm.h"

#include "devicelib/hub_api.h"
#include "devicelib/msg.h"
#include "platform/win_errors.h"

namespace {

// Vendor requests to the device: bit 7 clear means host to device, and kIn is the same type with
// bit 7 set.
constexpr BYTE kOut = 0x40;
constexpr BYTE kIn = 0xC0;
// Fills wIndex in the 0xA0-range requests whose wIndex holds no address, except kVdmToFlash, which
// sends 0 there.
constexpr WORD kVid = 0xE4A2;
constexpr DWORD kTimeoutMs = 5000;
constexpr DWORD kValidateTimeoutMs = 30000;

constexpr BYTE kVdmEnable = 0xA0, kVdmToRom = 0xA1, kVdmErase = 0xA2, kVdmWrite = 0xA3, kVdmRead = 0xA4,
               kVdmToFlash = 0xA5, kVdmIcStatus = 0xA6, kVdmClock = 0xA7, kVdmMemoryRead = 0xA8,
               kVdmMemoryWrite = 0xA9, kVdmSelect = 0xAC;
constexpr BYTE kPdfu = 0x90;
// These go in wValue, since all four share request 0x90. Each fits in the low byte, which leaves
// the high byte free for position bits in kData.
constexpr WORD kGetFwId = 0x0081, kInitiate = 0x0082, kData = 0x0083, kValidate = 0x0085;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// The name is that of the public function, so the log points to the failed operation and not to
// this helper.
DWORD Send(const char* name, DWORD devInst, BYTE requestType, BYTE request, WORD value, WORD index, void* buffer,
           DWORD length, DWORD timeoutMs = kTimeoutMs) {
    const DWORD result = QnHub_SendVDCmd(devInst, requestType, request, value, index, buffer, length, timeoutMs);
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "Send VdCmd Fail,ErrorCode:0x%x\n", result);
    return result;
}

// The proxy driver only reads the data stage of an OUT request.
void* OutStage(const BYTE* data) { return const_cast<BYTE*>(data); }

// Flash addresses: bits 16-23 in the high byte of wValue, bits 0-15 in wIndex.
WORD FlashValue(DWORD address) { return static_cast<WORD>(((address >> 16) & 0xFF) << 8); }
// The cast keeps bits 0-15: address 0x123456 gives wValue 0x1200 and wIndex 0x3456. Bits 24-31
// reach neither field, so addresses must stay below 0x1000000.
WORD FlashIndex(DWORD address) { return static_cast<WORD>(address); }

bool MemoryLengthOk(DWORD length) { return length >= 1 && length <= kVdmMemoryMax; }

}  // namespace

DWORD QnHub_VDMVdCmdEnable(DWORD devInst, BYTE) {
    return Send("QnHub_VDMVdCmdEnable", devInst, kOut, kVdmEnable, 1, kVid, nullptr, 0);
}

DWORD QnHub_VDMReset2Rom(DWORD devInst, BYTE) {
    return Send("QnHub_VDMReset2Rom", devInst, kOut, kVdmToRom, 0x0300, kVid, nullptr, 0);
}

DWORD QnHub_VDMReset2Flash(DWORD devInst) {
    return Send("QnHub_VDMReset2Flash", devInst, kOut, kVdmToFlash, 0x05D4, 0, nullptr, 0);
}

DWORD QnHub_VDMEraseFlash2(DWORD devInst, DWORD timeoutMs, BYTE eraseType) {
    return Send("QnHub_VDMEraseFlash2", devInst, kOut, kVdmErase, eraseType, kVid, nullptr, 0, timeoutMs);
}

DWORD QnHub_VDMWriteFlash(DWORD devInst, DWORD address, const BYTE* data, DWORD length) {
    // A null pointer is refused even for length 0. The length itself is not checked here.
    if (!data) return ERROR_INVALID_PARAMETER;
    return Send("QnHub_VDMWriteFlash", devInst, kOut, kVdmWrite, FlashValue(address), FlashIndex(address),
                OutStage(data), length);
}

DWORD QnHub_VDMReadFlash(DWORD devInst, DWORD address, BYTE* buffer, DWORD length) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    return Send("QnHub_VDMReadFlash", devInst, kIn, kVdmRead, FlashValue(address), FlashIndex(address), buffer,
                length);
}

DWORD QnHub_VDMReadMem(DWORD devInst, WORD address, BYTE* buffer, DWORD length) {
    if (!buffer || !MemoryLengthOk(length)) return ERROR_INVALID_PARAMETER;
    // A memory address has 16 bits and fits wIndex whole, so wValue stays 0.
    return Send("QnHub_VDMReadMem", devInst, kIn, kVdmMemoryRead, 0, address, buffer, length);
}

DWORD QnHub_VDMWriteMem(DWORD devInst, WORD address, const BYTE* data, DWORD length) {
    if (!data || !MemoryLengthOk(length)) return ERROR_INVALID_PARAMETER;
    return Send("QnHub_VDMWriteMem", devInst, kOut, kVdmMemoryWrite, 0, address, OutStage(data), length);
}

DWORD QnHub_VDMGetICStatus(DWORD devInst, BYTE* buffer, DWORD length) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    return Send("QnHub_VDMGetICStatus", devInst, kIn, kVdmIcStatus, 1, kVid, buffer, length);
}

DWORD QnHub_VDMChangeMCUClk(DWORD devInst) {
    return Send("QnHub_VDMChangeMCUClk", devInst, kOut, kVdmClock, 0x10, kVid, nullptr, 0);
}

DWORD QnHub_VDMSelectFlash(DWORD devInst, BYTE flashType) {
    const char* name = "QnHub_VDMSelectFlash";
    Log(LOG_LEVEL_DETAIL, name, "FlashType=%d \n", flashType);
    return Send(name, devInst, kOut, kVdmSelect, flashType, kVid, nullptr, 0);
}

// An OUT request without a data stage: the result tells only whether the request went through, and
// no identifier comes back from this call.
DWORD QnHub_PD3GetFWID(DWORD devInst) {
    return Send("QnHub_PD3GetFWID", devInst, kOut, kPdfu, kGetFwId, 0, nullptr, 0);
}

DWORD QnHub_PD3PDFUInit(DWORD devInst, const BYTE* data, DWORD length) {
    // Null is accepted when length is 0, unlike in the flash calls; the request then has no data
    // stage.
    if (!data && length) return ERROR_INVALID_PARAMETER;
    return Send("QnHub_PD3PDFUInit", devInst, kOut, kPdfu, kInitiate, 0, OutStage(data), length);
}

// Position 0x012345 gives wValue 0x4583 and wIndex 0x0123. Multiplying by 256 clears the low byte,
// so adding kData cannot carry into the position bits.
DWORD QnHub_PD3PDFUData(DWORD devInst, DWORD position, const BYTE* data, DWORD length) {
    if (!data && length) return ERROR_INVALID_PARAMETER;
    // Position bits 0-7 go above the request type, bits 8-23 into wIndex.
    const WORD value = static_cast<WORD>(position * 256 + kData);
    const WORD index = static_cast<WORD>(position >> 8);
    return Send("QnHub_PD3PDFUData", devInst, kOut, kPdfu, value, index, OutStage(data), length);
}

DWORD QnHub_PD3PDFUValidate(DWORD devInst) {
    return Send("QnHub_PD3PDFUValidate", devInst, kOut, kPdfu, kValidate, 0, nullptr, 0, kValidateTimeoutMs);
}
