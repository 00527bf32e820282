/*
 * Keeps one set of objects for the current billboard device in file-level pointers and turns plain
 * function calls into vendor control requests. Qn_InitBB builds the set and hands its property
 * object to CRequestCMD; the opens have the finder look for a device by PID and VID. A request
 * then packs its arguments into wValue and wIndex and goes out through Send, while flash and
 * memory transfers pass through Paged, which cuts them into pieces. The opens, Qn_CloseBB and the
 * requests ask Initialised first, so a call made too early ends in a log line and a failure
 * result.
 */
#include "devicelib/bb_api.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <memory>

#include "devicelib/bb_find.h"
#include "devicelib/bb_pd_dev.h"
#include "devicelib/bb_property.h"
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "devicelib/universal_flow.h"
#include "devicelib/vendor_request_table.h"
#include "platform/win_errors.h"

namespace {

using Request = QN_VENDOR_REQUEST;
using namespace vendor_request;

constexpr DWORD kTimeoutMs = 5000;
// Paged sends pieces of this size without asking TooLong, so the value has to stay at or below
// 0xFFFF.
constexpr DWORD kPiece = 4096;
constexpr DWORD kMaxControlTransfer = 0xFFFF;
constexpr DWORD kWordSpace = 0x10000;
constexpr WORD kMakerVendorId = 0xE4A2;

// The family's objects.
std::unique_ptr<CBBPDDev> g_device;
std::unique_ptr<CBBFind> g_finder;
std::unique_ptr<CUniversalFlow> g_flow;
std::unique_ptr<CBBProperty> g_property;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// False, with the reason logged, outside Qn_InitBB ... Qn_UnInitBB.
bool Initialised(const char* name) {
    if (g_property && g_finder && g_device) return true;
    Log(LOG_LEVEL_ERROR, name, "Billboard library is not initialised\n");
    return false;
}

// The property object's result is passed back unchanged. Qn_EraseFlashBB supplies its own timeout;
// the other requests use 5000 ms. The length is not checked here, so callers keep it within 16
// bits themselves.
int Send(Request r, WORD value, WORD index, BYTE* buffer, DWORD length, DWORD timeoutMs = kTimeoutMs) {
    return g_property->Qn_SendVDCmd(r.type, r.request, value, index, buffer, length, timeoutMs);
}

// A single request longer than wLength carries is refused before it goes.
bool TooLong(const char* name, DWORD length) {
    if (length <= kMaxControlTransfer) return false;
    Log(LOG_LEVEL_ERROR, name, "Send Cmd Fail,dwLength 0x%x is over 0xffff\n", length);
    return true;
}

// A range of a 16-bit address space that runs past its end.
bool PastWordSpace(const char* name, DWORD address, DWORD length) {
    // The sum is made in 64 bits: in 32 bits, address 0xFFFFFFFF with length 2 would wrap to 1 and
    // pass.
    if (std::uint64_t{address} + length <= kWordSpace) return false;
    Log(LOG_LEVEL_ERROR, name, "Address %#x with length %#x runs past 0xFFFF\n", address, length);
    return true;
}

// A flash range that runs past the 32-bit address space would wrap to 0.
bool PastFlashSpace(const char* name, DWORD address, DWORD length) {
    if (std::uint64_t{address} + length <= 0x100000000ull) return false;
    Log(LOG_LEVEL_ERROR, name, "Address %#x with length %#x runs past 0xFFFFFFFF\n", address, length);
    return true;
}

// Flash addresses are split over wValue (low) and wIndex (high); memory
// addresses are wIndex alone.
enum class AddressIn { Both, Index };

// Splits one transfer into requests of at most 4096 bytes, each with its own address. A flash
// transfer of 0x2800 bytes at 0x1F000 goes out as 0x1000 bytes with wValue 0xF000 and wIndex 1,
// 0x1000 bytes with wValue 0 and wIndex 2, then 0x800 bytes with wValue 0x1000 and wIndex 2. The
// range is checked as a whole before the first piece, so a refused transfer has moved nothing.
int Paged(const char* name, Request r, AddressIn field, DWORD address, BYTE* buffer, DWORD length) {
    if (!Initialised(name)) return -1;
    if (length == 0) return 0;
    if (field == AddressIn::Index && PastWordSpace(name, address, length)) return ERROR_INVALID_PARAMETER;
    if (field == AddressIn::Both && PastFlashSpace(name, address, length)) return ERROR_INVALID_PARAMETER;
    int result = 0;
    for (DWORD done = 0; done < length; done += kPiece) {
        const DWORD piece = std::min(kPiece, length - done);
        const DWORD at = address + done;
        Log(LOG_LEVEL_INFO, name, "%s -> RequestType: 0x%02x, Request: 0x%02x\n", name, r.type, r.request);
        Log(LOG_LEVEL_INFO, name, "%s -> addr: %#x, length: %#x\n", name, at, piece);
        const WORD value = field == AddressIn::Both ? LOWORD(at) : 0;
        const WORD index = field == AddressIn::Both ? HIWORD(at) : LOWORD(at);
        result = Send(r, value, index, buffer ? buffer + done : nullptr, piece);
        // Pieces sent before the failing one stay in effect, and the caller is not told how many
        // there were.
        if (result != 0) return result;
    }
    return result;
}

// The request went (or was tried); the device leaves the bus, so it is
// closed whatever the request said.
int AfterReset(const char* name, int result) {
    Qn_CloseBB();
    Log(result != 0 ? LOG_LEVEL_ERROR : LOG_LEVEL_INFO, name, "%s, return %d\n", name, result);
    return result;
}

int ResetRequest(const char* name, Request r, WORD value) {
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "%s\n", name);
    // Send is evaluated as an argument, so the request goes out before AfterReset closes the
    // device.
    return AfterReset(name, Send(r, value, 0, nullptr, 0));
}

// The driver only reads an OUT request's buffer.
BYTE* OutBuffer(const BYTE* buffer) { return const_cast<BYTE*>(buffer); }

// Text that does not start with a hex number gives 0; Qn_OpenBB gives up when both ids come out as
// 0.
DWORD HexText(const WCHAR* text) { return static_cast<DWORD>(std::wcstoul(text, nullptr, 16)); }

}  // namespace

// These four hand out pointers without ownership. They dangle after Qn_UnInitBB and also after a
// second Qn_InitBB, which deletes the old objects first.
CBBPDDev* BBFamilyDevice() { return g_device.get(); }
CBBFind* BBFamilyFinder() { return g_finder.get(); }
CUniversalFlow* BBFamilyFlow() { return g_flow.get(); }
CBBProperty* BBFamilyProperty() { return g_property.get(); }

// ---- Lifetime ----

void Qn_UnInitBB() {
    Log(LOG_LEVEL_INFO, "Qn_UnInitBB", "Qn_UnInitBB\n");
    // Only the family's own object is taken down: another family that
    // initialised since keeps its object and its open device.
    if (g_property) CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(g_property.get());
    // The finder's list holds a bare pointer to the device object, so it is taken out before the
    // object is deleted.
    if (g_finder && g_device) g_finder->RemoveDev(g_device.get());
    g_device.reset();
    g_finder.reset();
    g_flow.reset();
    g_property.reset();
    UnsubscribeFamilyLog();
}

bool Qn_InitBB(bool log) {
    Qn_UnInitBB();
    // Has to follow Qn_UnInitBB, which ends by dropping the log observers and would remove the
    // ones set up here.
    SubscribeFamilyLog(log);
    Log(LOG_LEVEL_INFO, "Qn_InitBB", "In Qn_InitBB,Init Dev Object\n");
    g_device = std::make_unique<CBBPDDev>();
    g_finder = std::make_unique<CBBFind>();
    g_finder->AddDev(g_device.get());
    g_flow = std::make_unique<CUniversalFlow>(g_finder.get(), g_device.get());
    g_property = std::make_unique<CBBProperty>();
    // On false the objects exist all the same, so Initialised passes and Qn_UnInitBB is still
    // needed to delete them.
    return CRequestCMD::GetInstance()->ZH_InitProxyDriver(g_property.get()) != 0;
}

bool Qn_CloseBB() {
    const char* name = "Qn_CloseBB";
    if (!Initialised(name)) return false;
    Log(LOG_LEVEL_INFO, name, "In Qn_CloseBB, Close Device\n");
    return g_finder->ForceRemove(g_device.get());
}

// Works in two stages: one listing picks a device and yields its PID and VID, then the finder
// waits for a device with those ids. The device must be present for the listing, because the
// seconds count only for the second stage.
bool Qn_OpenBB(int seconds) {
    const char* name = "Qn_OpenBB";
    if (!Initialised(name)) return false;
    Log(LOG_LEVEL_INFO, name, "Qn_OpenBB\n");
    std::unique_ptr<DEV_LIST_ITEM[]> records;
    DWORD count = 0;
    g_finder->ListBillBoardDevice(&records, &count);
    Log(LOG_LEVEL_INFO, name, "Find device dwCount: %d\n", count);
    DWORD pid = 0;
    DWORD vid = 0;
    bool taken = false;
    for (DWORD i = 0; i < count && !taken; ++i) {
        // The list can also hold candidates from the finder's other roads, so each record is asked
        // in turn; the first that passes ends the loop.
        if (!g_property->IsBBDevice(records[i].dwDevInst)) continue;
        pid = HexText(records[i].szPid);
        vid = HexText(records[i].szVid);
        Log(LOG_LEVEL_INFO, name, "dwPID: %x dwVID: %x\n", pid, vid);
        taken = true;
    }
    if (!taken || (pid == 0 && vid == 0)) {
        Log(LOG_LEVEL_ERROR, name, "Not KV BillBoard\n");
        return false;
    }
    // Closing waits until a new target is known, so a search that finds nothing does not close the
    // device in use.
    Qn_CloseBB();
    g_device->AddVidPid(pid, vid);
    if (g_finder->WaitDevConnect(g_device.get(), seconds)) return true;
    Log(LOG_LEVEL_ERROR, name, "Find device failed\n");
    return false;
}

// Skips the listing and the IsBBDevice test and goes by the given ids alone. The current device is
// closed before the wait, even if the new one then does not turn up.
bool Qn_OpenBBEx(DWORD pid, DWORD vid, int seconds) {
    const char* name = "Qn_OpenBBEx";
    if (!Initialised(name)) return false;
    Log(LOG_LEVEL_INFO, name, "Qn_OpenBBEx\n");
    Qn_CloseBB();
    g_device->AddVidPid(pid, vid);
    g_finder->AddDev(g_device.get());
    if (g_finder->WaitDevConnect(g_device.get(), seconds)) return true;
    Log(LOG_LEVEL_ERROR, name, "Find device failed\n");
    return false;
}

// ---- Requests ----

int Qn_ChangeMCUClkBB(DWORD clock) {
    const char* name = "Qn_ChangeMCUClkBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_ChangeMCUClkBB -> RequestType: 0x%02x, Request: 0x%02x\n", kMcuClock.type,
        kMcuClock.request);
    Log(LOG_LEVEL_INFO, name, "Qn_ChangeMCUClkBB -> clk: %#x\n", clock);
    return Send(kMcuClock, LOBYTE(clock), 0, nullptr, 0);
}

int Qn_CheckCodeCRCValidBB(BYTE area, DWORD bank, DWORD length, BYTE* result) {
    const char* name = "Qn_CheckCodeCRCValidBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_CheckCodeValidBB -> RequestType: 0x%02x, Request: 0x%02x\n", kCrcCheck.type,
        kCrcCheck.request);
    if (bank != 0 && bank != BB_BANK_SIZE) {
        Log(LOG_LEVEL_INFO, name, "Qn_CheckCodeCRCValidBB invalid address %#x\n", bank);
        return ERROR_INVALID_PARAMETER;
    }
    if (length != BB_BANK_SIZE) {
        Log(LOG_LEVEL_INFO, name, "Qn_CheckCodeCRCValidBB invalid data length %#x\n", length);
        return ERROR_INVALID_PARAMETER;
    }
    // The bank number is the high byte and the area the low one: area 0 of bank 0x20000 gives
    // wValue 0x0100. The answer is one byte, so result must have room for it.
    return Send(kCrcCheck, static_cast<WORD>((bank != 0 ? 1 : 0) << 8 | area), 0, result, 1);
}

int Qn_EraseFlashBB(DWORD address, DWORD timeoutMs) {
    const char* name = "Qn_EraseFlashBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_EraseFlashBB\n");
    // Address 0x20000 is sent as wValue 0 and wIndex 2.
    const int result = Send(kEraseFlash, LOWORD(address), HIWORD(address), nullptr, 0, timeoutMs);
    Log(LOG_LEVEL_INFO, name, "Qn_EraseFlashBB, return %d\n", result);
    return result;
}

int Qn_FwResetBB(DWORD option) { return ResetRequest("Qn_FwResetBB", kFirmwareReset, LOWORD(option)); }

int Qn_SwResetBB() { return ResetRequest("Qn_SwResetBB", kSoftwareReset, 0); }

int Qn_ResetCodeBB(BYTE a, BYTE b) {
    // The second argument becomes the high byte: 0x12 and 0x34 give wValue 0x3412.
    return ResetRequest("Qn_ResetCodeBB", kResetCode, static_cast<WORD>(b << 8 | a));
}

int Qn_GetICStatusBB(BYTE* buffer, DWORD length) {
    const char* name = "Qn_GetICStatusBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_GetICStatusBB -> RequestType: 0x%02x, Request: 0x%02x\n", kICStatus.type,
        kICStatus.request);
    Log(LOG_LEVEL_INFO, name, "Qn_GetICStatusBB -> length: %#x\n", length);
    if (TooLong(name, length)) return ERROR_INVALID_PARAMETER;
    return Send(kICStatus, 0, 0, buffer, length);
}

int Qn_ISPValidationBB(DWORD oldBin) {
    const char* name = "Qn_ISPValidationBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_ISPValidationBB oldbin is %d\n", oldBin);
    const int result = Send(kIspValidation, LOBYTE(oldBin), 0, nullptr, 0);
    Log(LOG_LEVEL_INFO, name, "Qn_ISPValidationBB return value is %d\n", result);
    return result;
}

int Qn_ReadEfuseBB(DWORD offset, BYTE* buffer, DWORD length) {
    const char* name = "Qn_ReadEfuseBB";
    if (!Initialised(name)) return -1;
    if (length == 0) return 0;
    Log(LOG_LEVEL_INFO, name, "Qn_ReadEfuseBB -> RequestType: 0x%02x, Request: 0x%02x\n", kReadEfuse.type,
        kReadEfuse.request);
    Log(LOG_LEVEL_INFO, name, "Qn_ReadEfuseBB -> length: %#x\n", length);
    // Both checks are needed: offset 0 with length 0x10000 ends exactly at the limit and passes
    // the first, yet is one byte too long for wLength.
    if (PastWordSpace(name, offset, length) || TooLong(name, length)) return ERROR_INVALID_PARAMETER;
    const int result = Send(kReadEfuse, 0, LOWORD(offset), buffer, length);
    if (result != 0) Log(LOG_LEVEL_ERROR, name, "Send VdCmd Fail,ErrorCode:0x%x\n", result);
    return result;
}

int Qn_ReadFlashBB(DWORD address, BYTE* buffer, DWORD length) {
    return Paged("Qn_ReadFlashBB", kReadFlash, AddressIn::Both, address, buffer, length);
}

int Qn_WriteFlashBB(DWORD address, const BYTE* buffer, DWORD length) {
    return Paged("Qn_WriteFlashBB", kWriteFlash, AddressIn::Both, address, OutBuffer(buffer), length);
}

int Qn_ReadMemBB(DWORD address, BYTE* buffer, DWORD length) {
    return Paged("Qn_ReadMemBB", kReadMemory, AddressIn::Index, address, buffer, length);
}

int Qn_WriteMemBB(DWORD address, const BYTE* buffer, DWORD length) {
    return Paged("Qn_WriteMemBB", kWriteMemory, AddressIn::Index, address, OutBuffer(buffer), length);
}

int Qn_SetDLSlaveAddrBB(BYTE mode, BYTE slave) {
    const char* name = "Qn_SetDLSlaveAddrBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_SetDLSlaveAddrBB -> mode=%d, bySlaveAddr=%d\n", mode, slave);
    // The slave address is the high byte: mode 1 with slave 0x20 gives wValue 0x2001.
    return Send(kDownloadSlaveAddr, static_cast<WORD>(slave << 8 | mode), 0, nullptr, 0);
}

int Qn_SetDLSlaveAddrSubBB(BYTE mode, BYTE slave) {
    const char* name = "Qn_SetDLSlaveAddrSubBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_SetDLSlaveAddrBB -> mode=%d, bySlaveAddr=%d\n", mode, slave);
    return Send(kDownloadSlaveAddrSub, static_cast<WORD>(slave << 8 | mode), 0, nullptr, 0);
}

int Qn_StatusBB(BYTE* buffer, DWORD length) {
    const char* name = "Qn_StatusBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_StatusBB\n");
    if (TooLong(name, length)) return ERROR_INVALID_PARAMETER;
    const int result = Send(kStatus, 0, 0, buffer, length);
    Log(LOG_LEVEL_INFO, name, "Qn_StatusBB, return %d\n", result);
    return result;
}

int Qn_VdCmdEnableBB(DWORD level) {
    const char* name = "Qn_VdCmdEnableBB";
    if (!Initialised(name)) return -1;
    Log(LOG_LEVEL_INFO, name, "Qn_VdCmdEnableBB\n");
    // The level is cut to 16 bits for wValue, and wIndex carries the maker's vendor id with every
    // call.
    const int result = Send(kVendorCommandEnable, LOWORD(level), kMakerVendorId, nullptr, 0);
    Log(LOG_LEVEL_INFO, name, "Qn_VdCmdEnableBB, return %d\n", result);
    return result;
}
