/*
 * Implements the device classes as three layers over one request dispatcher. The base answers
 * nearly everything with a refusal, the middle layer owns the five states and hands
 * state-dependent calls to the current one, and CUSBDev turns the state's call-backs into
 * requests, where an answer of 0 means success. A device starts offline, becomes unknown in
 * Arrive, and becomes ROM or flash once JudgeCodeMode has read its status. A successful reset then
 * puts it in the wait state, Remove takes it offline, and the next Arrive starts the round again.
 * The firmware image must be set before a write or a check, because it gives both the bytes and
 * the length.
 */
#include "devicelib/device_model.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "platform/win_errors.h"

namespace {

// Flash transfers go in pieces of this many bytes.
constexpr std::size_t kPiece = 4096;
constexpr DWORD kEraseTimeoutMs = 5000;

// Status block bits.
constexpr std::size_t kDualBankByte = 7;
constexpr BYTE kDualBankBit = 0x80;
constexpr std::size_t kVersionHighByte = 10;
constexpr std::size_t kVersionLowByte = 11;
constexpr std::size_t kIspByte = 13;
constexpr BYTE kIspBit = 0x02;
constexpr std::size_t kCodeByte = 15;
constexpr BYTE kFlashCodeBit = 0x02;

// The SMBus tunnel's payload buffer.
constexpr std::size_t kPayloadSize = 63;
// Three header bytes plus 60 data bytes fill the 63-byte payload exactly.
constexpr WORD kMaxBlockData = 60;
// Command 0x07 has four header bytes, so 58 data bytes make 62 and stay inside the payload.
constexpr WORD kMaxAddress24BlockData = 58;

CRequestCMD& Cmd() { return *CRequestCMD::GetInstance(); }

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// A null state gives an empty string, so the %s in the log lines has a valid string to print.
const char* NameOf(CState* state) { return state ? state->GetName().c_str() : ""; }

}  // namespace

// ---- IDev ----

IDev::IDev() = default;

IDev::~IDev() = default;

void IDev::SetState(CState*) {}
CState* IDev::GetState() { return nullptr; }
CState* IDev::GetStateByID(int) { return nullptr; }
void IDev::SetParam(int param) { m_param = param; }
int IDev::GetParam() { return m_param; }
void IDev::SetInitFlag(BYTE flag) { m_initFlag = flag; }
// Copies the image, so the caller's vector may change or go away afterwards. Its size also sets
// how much a read-back covers.
void IDev::SetFwBuffer(const std::vector<BYTE>& image) { m_fwImage = image; }
void IDev::SetTag(int tag) { m_tag = tag; }
IFwFinder* IDev::GetFwFinder() { return m_fwFinder.get(); }
void IDev::AddVidPid(DWORD, DWORD) {}
void IDev::RemoveVidPid(DWORD, DWORD) {}
bool IDev::GetVidPid(DWORD&, DWORD&, int) const { return false; }
void IDev::SetLocationPath(const std::wstring&) {}
void IDev::SetLevelPort(int, int) {}
std::wstring IDev::GetLocationPath() const { return {}; }
int IDev::GetLevel() const { return -1; }
int IDev::GetPort() const { return -1; }
bool IDev::ForceReset2Rom() { return false; }
bool IDev::Reset2Rom() { return false; }
bool IDev::Reset2Flash() { return false; }
bool IDev::WriteFlash() { return false; }
bool IDev::CheckFlash() { return false; }
bool IDev::JudgeCodeMode(IDev*) { return false; }
void IDev::CreateFwFinder(const std::string&) {}
bool IDev::DevReadVersion(WORD&) { return false; }
bool IDev::DveGetICStatus(BYTE*) { return false; }
bool IDev::DevErase() { return false; }
bool IDev::IsOnline() { return false; }
bool IDev::IsOffline() { return false; }
bool IDev::Arrive(DWORD) { return false; }
bool IDev::Remove() { return false; }
// Unlike the operations around them, these two succeed by default, so a class with nothing to set
// up or tear down need not override them.
bool IDev::InitDev(BYTE) { return true; }
bool IDev::UnInitDev(BYTE) { return true; }
bool IDev::IsMyDevInst(DWORD) { return false; }
bool IDev::SetDLSlaveAddr(BYTE, BYTE) { return false; }
void IDev::ReservedHookA() {}
void IDev::ReservedHookB() {}
// The transfers return -1 rather than 0 here, since 0 would read as a completed transfer.
int IDev::BlockOutTrans(const BYTE*, BYTE, DWORD, const BYTE*, WORD, DWORD) { return -1; }
int IDev::BlockInTrans(const BYTE*, BYTE, DWORD, BYTE*, WORD, DWORD) { return -1; }
int IDev::I2CConfigImpl(BYTE, BYTE, BYTE) { return -1; }
int IDev::I2CWriteImpl(DWORD, const BYTE*, WORD) { return -1; }
int IDev::I2CReadImpl(DWORD, BYTE*, WORD) { return -1; }
bool IDev::GetFwFileVersion(WORD&, int) { return false; }
bool IDev::IsMatch(DWORD) { return false; }
void IDev::ForceRemove() {}

// ---- CKovHubPDDev ----

CKovHubPDDev::CKovHubPDDev() {
    // Each state gets this device as its owner to call back. Their constructors only store the
    // pointer, which matters because the derived part of the device does not exist yet at this
    // point.
    m_states[DEV_STATE_OFFLINE] = std::make_unique<COfflineState>(this);
    m_states[DEV_STATE_UNKNOWN] = std::make_unique<CUnknownState>(this);
    m_states[DEV_STATE_ROM] = std::make_unique<CRomMode>(this);
    m_states[DEV_STATE_FLASH] = std::make_unique<CFlashMode>(this);
    m_states[DEV_STATE_WAIT] = std::make_unique<CWaitState>(this);
    // The forwarding operations use m_pState without a null check, so it has to point at a state
    // from here on.
    m_pState = m_states[DEV_STATE_OFFLINE].get();
}

// The current-state pointer is dropped before the table that owns the states is cleared, so it
// never dangles.
CKovHubPDDev::~CKovHubPDDev() {
    m_pState = nullptr;
    m_states.clear();
    m_fwFinder.reset();
    m_vidPids.clear();
}

// Takes no ownership: the state has to stay alive for as long as it is current, as the ones in
// m_states do.
void CKovHubPDDev::SetState(CState* state) { m_pState = state; }
CState* CKovHubPDDev::GetState() { return m_pState; }

// Uses find rather than the map's index operator, which would insert an empty entry for an unknown
// id. Such an id gives null.
CState* CKovHubPDDev::GetStateByID(int id) {
    auto it = m_states.find(id);
    return it == m_states.end() ? nullptr : it->second.get();
}

// The PID comes first, both in the arguments and in the stored pair. Duplicates are kept, each
// with its own index.
void CKovHubPDDev::AddVidPid(DWORD pid, DWORD vid) { m_vidPids.emplace_back(pid, vid); }

// Removes the first equal pair only, so a pair added twice needs two calls. The pairs behind it
// move down one index; an absent pair changes nothing.
void CKovHubPDDev::RemoveVidPid(DWORD pid, DWORD vid) {
    auto it = std::find(m_vidPids.begin(), m_vidPids.end(), std::make_pair(pid, vid));
    if (it != m_vidPids.end()) m_vidPids.erase(it);
}

bool CKovHubPDDev::GetVidPid(DWORD& pid, DWORD& vid, int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_vidPids.size()) return false;
    pid = m_vidPids[static_cast<std::size_t>(index)].first;
    vid = m_vidPids[static_cast<std::size_t>(index)].second;
    return true;
}

void CKovHubPDDev::SetLocationPath(const std::wstring& path) { m_locationPath = path; }

void CKovHubPDDev::SetLevelPort(int level, int port) {
    m_level = level;
    m_port = port;
}

std::wstring CKovHubPDDev::GetLocationPath() const { return m_locationPath; }
int CKovHubPDDev::GetLevel() const { return m_level; }
int CKovHubPDDev::GetPort() const { return m_port; }

// Goes past the current state, so neither a state's refusal nor the dual-bank shortcut of
// CFlashMode applies. From the unknown state the reset is sent, but the state stays unknown, as it
// ignores OnReset.
bool CKovHubPDDev::ForceReset2Rom() { return Reset2RomEx(); }
bool CKovHubPDDev::Reset2Rom() { return m_pState->Reset2Rom(); }
bool CKovHubPDDev::Reset2Flash() { return m_pState->Reset2Flash(); }
bool CKovHubPDDev::WriteFlash() { return m_pState->WriteFlash(); }
bool CKovHubPDDev::CheckFlash() { return m_pState->CheckFlash(); }
bool CKovHubPDDev::DevReadVersion(WORD& version) { return m_pState->DevReadVersion(version); }
bool CKovHubPDDev::DveGetICStatus(BYTE* status) { return m_pState->DveGetICStatus(status); }
bool CKovHubPDDev::DevErase() { return m_pState->DevErase(); }
bool CKovHubPDDev::IsOnline() { return m_pState->IsOnline(); }
bool CKovHubPDDev::IsOffline() { return m_pState->IsOffline(); }

// The answer counts, not the transition: a device whose state is past
// judging (already in ROM or flash code) is still judged a success.
bool CKovHubPDDev::JudgeCodeMode(IDev* device) {
    const char* name = "CKovHubPDDev::JudgeCodeMode";
    // The question goes to this object's hardware, while the answer moves the state of the
    // `device` passed in.
    const int code = IsRomCode();
    if (code != 0 && code != 1) {
        Log(LOG_LEVEL_DETAIL, name, "IsRomCode return -1,Fail\n");
        return false;
    }
    // A null device, or one without a state, only skips the move; the result is still true.
    if (CState* state = device ? device->GetState() : nullptr) {
        if (code == 0)
            state->ToRom();
        else
            state->ToFlash();
    }
    Log(LOG_LEVEL_DETAIL, name, "current state is %s\n", NameOf(m_pState));
    return true;
}

// The old finder is destroyed before the new one is built, so a pointer obtained earlier from
// GetFwFinder is invalid after this call.
void CKovHubPDDev::CreateFwFinder(const std::string& path) {
    m_fwFinder.reset();
    m_fwFinder = std::make_unique<CHubFwFinder>(path);
}

// Changes the state alone: unlike CUSBDev::Remove, it neither closes the device nor clears the
// device instance.
void CKovHubPDDev::ForceRemove() {
    Log(LOG_LEVEL_DETAIL, "CKovHubPDDev::ForceRemove", "Set Dev State OFFLINE\n");
    SetState(GetStateByID(DEV_STATE_OFFLINE));
}

// The buffer is sized to the image because ReadFlashEx refuses a shorter one. With an empty image
// CUSBDev::ReadFlashEx has nothing to read, both vectors are empty and the check succeeds.
bool CKovHubPDDev::CheckFlashWithCmp() {
    const char* name = "CKovHubPDDev::CheckFlashWithCmp";
    std::vector<BYTE> buffer(m_fwImage.size(), 0);
    const bool read = ReadFlashEx(buffer);
    if (read) Log(LOG_LEVEL_DETAIL, name, "Read Flash Success\n");
    if (read && buffer == m_fwImage) {
        Log(LOG_LEVEL_DETAIL, name, "check flash with compare return true\n");
        return true;
    }
    Log(LOG_LEVEL_INFO, name, "check flash with compare return false\n");
    return false;
}

// ---- CUSBDev ----

CUSBDev::CUSBDev() = default;

// m_matchers holds bare pointers to the two matchers, so the list is emptied before they are
// freed.
CUSBDev::~CUSBDev() {
    m_matchers.clear();
    m_vidPidMatch.reset();
    m_topoMatch.reset();
}

// The early return keeps the matcher from being registered twice, which would run it twice for
// each device instance.
void CUSBDev::UseVidPidMatcher() {
    if (m_vidPidMatch) return;
    m_vidPidMatch = std::make_unique<CVidPidMatch>();
    m_matchers.push_back(m_vidPidMatch.get());
}

void CUSBDev::UseTopologyMatcher() {
    if (m_topoMatch) return;
    m_topoMatch = std::make_unique<CTopoMatch>();
    m_matchers.push_back(m_topoMatch.get());
}

// Adding a pair also switches VID/PID matching on. RemoveVidPid does not switch it off again, even
// when the list becomes empty.
void CUSBDev::AddVidPid(DWORD pid, DWORD vid) {
    UseVidPidMatcher();
    CKovHubPDDev::AddVidPid(pid, vid);
}

// Takes the VID first, the reverse of AddVidPid. Both are DWORDs, so the compiler does not catch a
// swap.
void CUSBDev::SetMatchVidPid(DWORD vid, DWORD pid) {
    UseVidPidMatcher();
    m_matchVid = vid;
    m_matchPid = pid;
}

// The location path and the level and port share one matcher, so setting both registers it only
// once.
void CUSBDev::SetLocationPath(const std::wstring& path) {
    UseTopologyMatcher();
    CKovHubPDDev::SetLocationPath(path);
}

void CUSBDev::SetLevelPort(int level, int port) {
    UseTopologyMatcher();
    CKovHubPDDev::SetLevelPort(level, port);
}

// Each matcher gets `this` to read the wanted values from. The first refusal ends the walk.
bool CUSBDev::IsMatch(DWORD devInst) {
    for (IMatch* matcher : m_matchers)
        if (!matcher->Match(devInst, this)) return false;
    return true;
}

void CUSBDev::LogCurrentState(const char* name) {
    Log(LOG_LEVEL_DETAIL, name, "current state is %s\n", NameOf(m_pState));
}

// Only the offline state reacts to the arrival, by moving to unknown. In any other state the new
// instance is stored, the state stays, and the result is still true.
bool CUSBDev::Arrive(DWORD devInst) {
    m_devInst = devInst;
    m_pState->OnArrive();
    LogCurrentState("CUSBDev::Arrive");
    return true;
}

// Of the five states only the wait state goes offline here, so a device that leaves without a
// preceding reset keeps its state until ForceRemove. The result is true in either case.
bool CUSBDev::Remove() {
    const char* name = "CUSBDev::Remove";
    Cmd().Qn_CloseDevice();
    Log(LOG_LEVEL_DETAIL, name, "Old State is %s\n", NameOf(m_pState));
    m_devInst = 0;
    m_pState->OnRemove();
    LogCurrentState(name);
    return true;
}

// The stored instance is 0 before the first arrival and after Remove, so an argument of 0 matches
// then.
bool CUSBDev::IsMyDevInst(DWORD devInst) { return devInst == m_devInst; }

bool CUSBDev::SetDLSlaveAddr(BYTE mode, BYTE slave) { return Cmd().Qn_SetDLSlaveAddr(mode, slave) == 0; }

// Taking the array by reference keeps its size in the type, so sizeof gives the whole block and
// not the size of a pointer.
bool CUSBDev::ReadStatus(BYTE (&status)[DEV_STATUS_SIZE]) {
    std::memset(status, 0, sizeof status);
    if (Cmd().Qn_Status(status, static_cast<WORD>(sizeof status)) == 0) return true;
    // A failed read leaves nothing the device said.
    std::memset(status, 0, sizeof status);
    return false;
}

int CUSBDev::IsRomCode() {
    const char* name = "CUSBDev::IsRomCode";
    BYTE status[DEV_STATUS_SIZE];
    int result;
    // The failure has to be told from the return value: the cleared block has the flash-code bit
    // at 0 and would pass for ROM code. With an answer, a byte 15 of 0x02 gives 1 and 0x01 gives
    // 0.
    if (!ReadStatus(status)) {
        result = -1;
        Log(LOG_LEVEL_INFO, name, "dev is not connect\n");
    } else if (status[kCodeByte] & kFlashCodeBit) {
        result = 1;
        Log(LOG_LEVEL_INFO, name, "dev is not rom code\n");
    } else {
        result = 0;
        Log(LOG_LEVEL_DETAIL, name, "dev is rom code\n");
    }
    // Logs the 20 bytes as four lines of five. Reading up to at + 4 stays in range only while the
    // block size is a multiple of five.
    for (std::size_t at = 0; at < DEV_STATUS_SIZE; at += 5)
        Log(LOG_LEVEL_DETAIL, name, "Status:%x %x %x %x %x\n", status[at], status[at + 1], status[at + 2],
            status[at + 3], status[at + 4]);
    return result;
}

// A failed status read also gives false, so the caller cannot tell it from a single-bank device.
bool CUSBDev::IsDualBank() {
    const char* name = "CUSBDev::IsDualBank";
    BYTE status[DEV_STATUS_SIZE];
    if (!ReadStatus(status)) return false;
    if (status[kDualBankByte] & kDualBankBit) {
        Log(LOG_LEVEL_DETAIL, name, "Flash is dual bank\n");
        return true;
    }
    Log(LOG_LEVEL_INFO, name, "Flash is not dual bank\n");
    return false;
}

// A derived class can override this to keep Reset2RomEx from sending its request.
bool CUSBDev::CanReset2Rom() { return true; }

// The state hears of the reset only after the request succeeded. A refused or failed reset
// therefore leaves the device in its present state instead of waiting for a removal.
bool CUSBDev::Reset2RomEx() {
    if (!CanReset2Rom() || Cmd().Qn_FWReset(0) != 0) return false;
    m_pState->OnReset();
    LogCurrentState("CUSBDev::Reset2RomEx");
    return true;
}

bool CUSBDev::Reset2FlashEx() {
    if (Cmd().Qn_ResetCode(1, 1) != 0) return false;
    // This may run inside a method of the very state being replaced. That works because SetState
    // only swaps a pointer and the old state lives on in the table.
    m_pState->OnReset();
    LogCurrentState("CUSBDev::Reset2FlashEx");
    return true;
}

// The erase is sent only after the enable succeeded, and is given 5000 ms to finish.
bool CUSBDev::EraseFlashEx() { return Cmd().Qn_VdCmdEnable(1) == 0 && Cmd().Qn_EraseFlash2(0, kEraseTimeoutMs) == 0; }

// `version` is written only on success; on failure it keeps the caller's value.
bool CUSBDev::ReadFwVersion(WORD& version) {
    BYTE status[DEV_STATUS_SIZE];
    if (Cmd().Qn_VdCmdEnable(1) != 0 || !ReadStatus(status)) return false;
    // The high byte comes first in the block: 0x12 and 0x34 give 0x1234.
    version = static_cast<WORD>(status[kVersionHighByte] << 8 | status[kVersionLowByte]);
    return true;
}

// Reads straight into the caller's buffer without ReadStatus, so the buffer is not cleared before
// the request or after a failure.
bool CUSBDev::GetDevStatus(BYTE* status) {
    if (!status) return false;
    return Cmd().Qn_VdCmdEnable(1) == 0 && Cmd().Qn_Status(status, static_cast<WORD>(DEV_STATUS_SIZE)) == 0;
}

bool CUSBDev::VdCmdEnable(BYTE level) { return Cmd().Qn_VdCmdEnable(level) == 0; }

// With the ISP bit set the device validates its own flash, and that answer is final. A clear bit
// or a failed status read leads to the slower comparison with the image.
bool CUSBDev::CheckFlashInFlash() {
    BYTE status[DEV_STATUS_SIZE];
    if (ReadStatus(status) && (status[kIspByte] & kIspBit)) return Cmd().Qn_ISPValidation(1) == 0;
    return CheckFlashWithCmp();
}

bool CUSBDev::WriteFlashEx(const std::vector<BYTE>& image) {
    // Its result counts only where there is nothing to write; a failed
    // enable otherwise shows in the writes.
    const int enabled = Cmd().Qn_VdCmdEnable(3);
    if (image.empty()) return enabled == 0;
    // An image of 10000 bytes gives 2 whole pieces and a rest of 1808 bytes at offset 8192.
    const std::size_t whole = image.size() / kPiece;
    for (std::size_t i = 0; i < whole; ++i) {
        const int result = Cmd().Qn_WriteFlash2(m_dwFlashAddr + static_cast<DWORD>(i * kPiece),
                                                image.data() + i * kPiece, static_cast<DWORD>(kPiece));
        // Counts the bytes before this piece, so 10000 bytes show 0 and then 40 percent. The
        // 64-bit product matters where size_t has 32 bits: it would overflow from about 43 million
        // bytes on.
        const int percent = static_cast<int>(std::uint64_t{kPiece} * i * 100 / image.size());
        CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "write flash complete %d%%\r", percent);
        // Maps the write onto its share of the whole update: 0 percent becomes 30 and 40 percent
        // becomes 46.
        CMsg::GetInstance()->NotifyProgress(30 + percent * 4 / 10);
        // The first failed piece ends the write, leaving the earlier pieces in the flash and the
        // later ones unwritten.
        if (result != 0) return false;
    }
    // Stays 0 when the size is a multiple of 4096, so an image without a rest counts as written.
    int last = 0;
    if (const std::size_t rest = image.size() % kPiece)
        last = Cmd().Qn_WriteFlash2(m_dwFlashAddr + static_cast<DWORD>(whole * kPiece), image.data() + whole * kPiece,
                                    static_cast<DWORD>(rest));
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "write flash complete 100%%\n");
    return last == 0;
}

// Mirrors WriteFlashEx with the same base address and pieces, so offset n of the buffer lines up
// with offset n of the image.
bool CUSBDev::ReadFlashEx(std::vector<BYTE>& buffer) {
    const std::size_t length = m_fwImage.size();
    // The caller sizes the buffer to the image; a shorter one would be
    // overrun.
    if (buffer.size() < length) {
        Log(LOG_LEVEL_ERROR, "CUSBDev::ReadFlashEx", "buffer of %d bytes is shorter than the image of %d\n",
            static_cast<DWORD>(buffer.size()), static_cast<DWORD>(length));
        return false;
    }
    const std::size_t whole = length / kPiece;
    for (std::size_t i = 0; i < whole; ++i) {
        const int result = Cmd().Qn_ReadFlash2(m_dwFlashAddr + static_cast<DWORD>(i * kPiece),
                                               buffer.data() + i * kPiece, static_cast<DWORD>(kPiece));
        // The division cannot hit zero, because the loop body runs only when the length is at
        // least one piece.
        const int percent = static_cast<int>(std::uint64_t{kPiece} * i * 100 / length);
        CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "read flash complete %d%%\r", percent);
        if (result != 0) return false;
    }
    int last = 0;
    if (const std::size_t rest = length % kPiece)
        last = Cmd().Qn_ReadFlash2(m_dwFlashAddr + static_cast<DWORD>(whole * kPiece), buffer.data() + whole * kPiece,
                                   static_cast<DWORD>(rest));
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "read flash complete 100%%\n");
    return last == 0;
}

// ---- SMBus through the hub ----

int CUSBDev::BlockOutTrans(const BYTE* slave, BYTE command, DWORD address, const BYTE* data, WORD length,
                           DWORD timeoutMs) {
    const char* name = "CUSBDev::BlockOutTrans";
    if (!slave) return ERROR_INVALID_PARAMETER;
    // Cleared first, so a null `data` sends zeros in place of the data bytes.
    BYTE payload[kPayloadSize] = {};
    payload[0] = static_cast<BYTE>(address);
    payload[1] = static_cast<BYTE>(address >> 8);
    std::size_t size = 0;
    switch (command) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x05:
    case 0x10:
        // These commands send the address and the length byte but no data; `data` is ignored.
        payload[2] = static_cast<BYTE>(length);
        size = 3;
        break;
    case 0x04:
    case 0x06:
    case 0x13:
    case 0x14:
        // Checked before the copy, since a longer block would run past the end of the payload.
        if (length > kMaxBlockData) {
            Log(LOG_LEVEL_ERROR, name, "Data Length %d is over %d\n", length, kMaxBlockData);
            return ERROR_INVALID_PARAMETER;
        }
        payload[2] = static_cast<BYTE>(length);
        if (data) std::memcpy(payload + 3, data, length);
        size = length + 3u;
        break;
    case 0x07:
        if (length > kMaxAddress24BlockData) {
            Log(LOG_LEVEL_ERROR, name, "Data Length %d is over %d\n", length, kMaxAddress24BlockData);
            return ERROR_INVALID_PARAMETER;
        }
        // The third address byte pushes the length to index 3. Address 0x012345 with 2 data bytes
        // goes out as 45 23 01 02 and the data, 6 bytes in all.
        payload[2] = static_cast<BYTE>(address >> 16);
        payload[3] = static_cast<BYTE>(length);
        if (data && length != 0) std::memcpy(payload + 4, data, length);
        size = length + 4u;
        break;
    case 0x16:
        // Sends the low address byte alone; the second byte is filled in above but not sent.
        size = 1;
        break;
    default:
        Log(LOG_LEVEL_ERROR, name, "Invalidate cmd:%x\n", command);
        return -1;
    }
    // The command takes the high byte and the slave address the low one: command 0x07 with slave
    // 0x50 gives 0x0750.
    return Cmd().Qn_SendVDCmd(0x40, 0xDC, static_cast<WORD>(command << 8 | *slave), 0, payload,
                              static_cast<DWORD>(size), timeoutMs);
}

int CUSBDev::BlockInTrans(const BYTE* slave, BYTE command, DWORD address, BYTE* buffer, WORD length,
                          DWORD timeoutMs) {
    if (!slave) return ERROR_INVALID_PARAMETER;
    // The command is passed on unchecked, unlike in BlockOutTrans. The address keeps its low 16
    // bits, so 0x012345 goes out as 0x2345.
    return Cmd().Qn_SendVDCmd(0xC0, 0xEC, static_cast<WORD>(command << 8 | *slave), static_cast<WORD>(address), buffer,
                              length, timeoutMs);
}

// ---- The hub's I2C master ----

int CUSBDev::I2CConfigImpl(BYTE a, BYTE b, BYTE c) {
    // Note the order: `b` goes before `a`. The top bit of `c` is always set, so 0x05 is sent as
    // 0x85. The last two bytes are the setup's length field, zero because no data stage follows.
    BYTE setup[8] = {0x40, 0xF6, b, a, static_cast<BYTE>(c | 0x80), 0x80, 0x00, 0x00};
    const int result = Cmd().Qn_CtlPipeNoDataOut(setup);
    if (result != 0)
        Log(LOG_LEVEL_ERROR, "CUSBDev::I2CConfigImpl",
            "Config Data Fail,steup pkt:0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x\n", setup[0], setup[1],
            setup[2], setup[3], setup[4], setup[5], setup[6], setup[7]);
    return result;
}

namespace {

// 8-byte setups of the I2C transfers: address bytes 0-3 low first, then
// the length.
void I2CSetup(BYTE (&setup)[8], BYTE requestType, BYTE request, DWORD address, WORD length) {
    setup[0] = requestType;
    setup[1] = request;
    // Address 0x12345678 fills bytes 2 to 5 with 78 56 34 12.
    for (int i = 0; i < 4; ++i) setup[2 + i] = static_cast<BYTE>(address >> (8 * i));
    setup[6] = LOBYTE(length);
    setup[7] = HIBYTE(length);
}

}  // namespace

int CUSBDev::I2CWriteImpl(DWORD address, const BYTE* data, WORD length) {
    BYTE setup[8];
    I2CSetup(setup, 0x40, 0xC6, address, length);
    // The data stage is sent from a buffer of our own: the caller's is
    // read only.
    std::vector<BYTE> out;
    // `data` must hold `length` bytes, as all of them are copied. A null pointer skips the copy
    // and is passed on as null.
    if (data) out.assign(data, data + length);
    const int result = Cmd().Qn_CtlPipeOut(setup, data ? out.data() : nullptr);
    if (result != 0)
        Log(LOG_LEVEL_ERROR, "CUSBDev::I2CWriteImpl",
            "Write Data Fail,ErrorCode:0x%08x,steup pkt:0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x\n",
            result, setup[0], setup[1], setup[2], setup[3], setup[4], setup[5], setup[6], setup[7]);
    return result;
}

int CUSBDev::I2CReadImpl(DWORD address, BYTE* buffer, WORD length) {
    const char* name = "CUSBDev::I2CReadImpl";
    // A read of nothing is refused before any request is sent, whereas I2CWriteImpl lets a length
    // of 0 through.
    if (length == 0) {
        Log(LOG_LEVEL_ERROR, name, "Read Data Fail,Data Length is < 1,Value:%d\n", length);
        return -1;
    }
    BYTE setup[8];
    // 0xC0 differs from the write's 0x40 in bit 7, the USB direction bit for device to host.
    // `buffer` must have room for `length` bytes, since the setup asks for that many.
    I2CSetup(setup, 0xC0, 0xD6, address, length);
    const int result = Cmd().Qn_CtlPipeIn(setup, buffer);
    if (result != 0)
        Log(LOG_LEVEL_ERROR, name,
            "Read Data Fail,ErrorCode:0x%08x,steup pkt:0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x,0x%02x\n",
            result, setup[0], setup[1], setup[2], setup[3], setup[4], setup[5], setup[6], setup[7]);
    return result;
}
