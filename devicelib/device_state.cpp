/*
 * Decides, for each of five states, which device operations are allowed and which events lead to
 * another state. Allowed operations call back into the owning device, which does the I/O; the
 * offline, unknown and wait states log a refusal and return false. The events form a ring: arrival
 * takes offline to unknown, judging takes unknown to ROM or flash, a reset takes either to wait,
 * and removal takes wait back to offline. An event that does not apply returns false and changes
 * nothing.
 */
#include "devicelib/device_state.h"

#include "devicelib/device_model.h"
#include "devicelib/msg.h"

namespace {

// What the refusals say each operation is.
constexpr const char* kReset2Rom = "reset2rom";
constexpr const char* kReset2Flash = "reset2flash";
constexpr const char* kWriteFlash = "write flash";
constexpr const char* kCheckFlash = "check flash";
constexpr const char* kReadVersion = "read version";  // also the IC status's
constexpr const char* kEraseFlash = "erase flash";

}  // namespace

// The name is a placeholder that each of the five derived constructors replaces. The owner is a
// plain back pointer: the device holds its states in a table and so outlives them.
CState::CState(CKovHubPDDev* owner, const char* className)
    : m_name("BaseState"), m_owner(owner), m_className(className) {}

CState::~CState() = default;

// Always returns false, so an operation can log and fail in one statement. Offline, WriteFlash
// logs "offline not support write flash" under COfflineState::WriteFlash. m_refusal is set by the
// three states that call this; ROM and flash never do.
bool CState::Refuse(const char* operation, const char* text) const {
    const std::string name = std::string(m_className) + "::" + operation;
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name.c_str(), "%s not support %s\n", m_refusal, text);
    return false;
}

// Only the owner's pointer changes. The state being left stays in the table, so the method that
// called this can still return normally.
bool CState::MoveTo(int id) const {
    m_owner->SetState(m_owner->GetStateByID(id));
    return true;
}

// ---- Offline ----

COfflineState::COfflineState(CKovHubPDDev* owner) : CState(owner, "COfflineState") {
    // Assigned in the body because these members belong to CState and cannot appear in this
    // class's initializer list.
    m_name = "OfflineState";
    m_refusal = "offline";
}

bool COfflineState::Reset2Rom() { return Refuse("Reset2Rom", kReset2Rom); }
bool COfflineState::Reset2Flash() { return Refuse("Reset2Flash", kReset2Flash); }
bool COfflineState::WriteFlash() { return Refuse("WriteFlash", kWriteFlash); }
bool COfflineState::CheckFlash() { return Refuse("CheckFlash", kCheckFlash); }
bool COfflineState::DevReadVersion(WORD&) { return Refuse("DevReadVersion", kReadVersion); }
bool COfflineState::DveGetICStatus(BYTE*) { return Refuse("DveGetICStatus", kReadVersion); }
bool COfflineState::DevErase() { return Refuse("DevErase", kEraseFlash); }
// The new device goes to unknown, since an arrival does not tell whether it runs ROM or flash
// code.
bool COfflineState::OnArrive() { return MoveTo(DEV_STATE_UNKNOWN); }
bool COfflineState::OnRemove() { return false; }
bool COfflineState::ToRom() { return false; }
bool COfflineState::ToFlash() { return false; }
bool COfflineState::OnReset() { return false; }
bool COfflineState::IsOnline() { return false; }
bool COfflineState::IsOffline() { return true; }

// ---- Unknown ----

CUnknownState::CUnknownState(CKovHubPDDev* owner) : CState(owner, "CUnknownState") {
    m_name = "UnknownState";
    m_refusal = "unknown";
}

bool CUnknownState::Reset2Rom() { return Refuse("Reset2Rom", kReset2Rom); }
bool CUnknownState::Reset2Flash() { return Refuse("Reset2Flash", kReset2Flash); }
bool CUnknownState::WriteFlash() { return Refuse("WriteFlash", kWriteFlash); }
bool CUnknownState::CheckFlash() { return Refuse("CheckFlash", kCheckFlash); }
bool CUnknownState::DevReadVersion(WORD&) { return Refuse("DevReadVersion", kReadVersion); }
bool CUnknownState::DveGetICStatus(BYTE*) { return Refuse("DveGetICStatus", kReadVersion); }
bool CUnknownState::DevErase() { return Refuse("DevErase", kEraseFlash); }
bool CUnknownState::OnArrive() { return false; }
// Removal is ignored here, so taking an unknown device offline needs ForceRemove.
bool CUnknownState::OnRemove() { return false; }
// This is the only state that accepts ToRom and ToFlash, so judging a device again later does not
// move it.
bool CUnknownState::ToRom() { return MoveTo(DEV_STATE_ROM); }
bool CUnknownState::ToFlash() { return MoveTo(DEV_STATE_FLASH); }
// A forced reset can be sent in this state, but the device stays unknown and does not wait for a
// removal.
bool CUnknownState::OnReset() { return false; }
bool CUnknownState::IsOnline() { return true; }
bool CUnknownState::IsOffline() { return false; }

// ---- ROM code ----

CRomMode::CRomMode(CKovHubPDDev* owner) : CState(owner, "CRomMode") { m_name = "RomState"; }

// Already where a reset to ROM code would take it.
bool CRomMode::Reset2Rom() { return true; }
// On success the owner calls OnReset before returning, so the device is already in the wait state
// when this returns.
bool CRomMode::Reset2Flash() { return m_owner->Reset2FlashEx(); }
bool CRomMode::WriteFlash() { return m_owner->WriteFlashEx(m_owner->FwImage()); }
// ROM code is always checked by reading back and comparing; only CFlashMode may let the device
// validate itself.
bool CRomMode::CheckFlash() { return m_owner->CheckFlashWithCmp(); }

// The version is a property of the flash code, so this fails without a request and leaves the
// argument untouched.
bool CRomMode::DevReadVersion(WORD&) {
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, "CRomMode::DevReadVersion", "Current Version is RomCode\n");
    return false;
}

bool CRomMode::DveGetICStatus(BYTE*) {
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, "CRomMode::DveGetICStatus", "Current Version is RomCode\n");
    return false;
}

bool CRomMode::DevErase() { return m_owner->EraseFlashEx(); }
bool CRomMode::OnArrive() { return false; }
bool CRomMode::OnRemove() { return false; }
bool CRomMode::ToRom() { return false; }
bool CRomMode::ToFlash() { return false; }
// A reset device is expected to drop off and come back, so further operations are refused until it
// has.
bool CRomMode::OnReset() { return MoveTo(DEV_STATE_WAIT); }
bool CRomMode::IsOnline() { return true; }
bool CRomMode::IsOffline() { return false; }

// ---- Flash code ----

CFlashMode::CFlashMode(CKovHubPDDev* owner) : CState(owner, "CFlashMode") { m_name = "FlashState"; }

// A dual-bank device keeps running its flash code while the other bank is
// written, so it needs no reset to be updated.
bool CFlashMode::Reset2Rom() {
    // No reset also means no OnReset: the device stays in the flash state and a following
    // WriteFlash is accepted here.
    if (m_owner->IsDualBank()) return true;
    return m_owner->Reset2RomEx();
}

bool CFlashMode::Reset2Flash() { return m_owner->Reset2FlashEx(); }
bool CFlashMode::WriteFlash() { return m_owner->WriteFlashEx(m_owner->FwImage()); }
// Unlike in ROM, the owner first looks at the device's status to choose between its own validation
// and a comparison.
bool CFlashMode::CheckFlash() { return m_owner->CheckFlashInFlash(); }
bool CFlashMode::DevReadVersion(WORD& version) { return m_owner->ReadFwVersion(version); }
bool CFlashMode::DveGetICStatus(BYTE* status) { return m_owner->GetDevStatus(status); }
bool CFlashMode::DevErase() { return m_owner->EraseFlashEx(); }
bool CFlashMode::OnArrive() { return false; }
// Only a removal that follows a reset takes the device offline through OnRemove; an unannounced
// one leaves this state in place.
bool CFlashMode::OnRemove() { return false; }
bool CFlashMode::ToRom() { return false; }
bool CFlashMode::ToFlash() { return false; }
bool CFlashMode::OnReset() { return MoveTo(DEV_STATE_WAIT); }
bool CFlashMode::IsOnline() { return true; }
bool CFlashMode::IsOffline() { return false; }

// ---- Waiting ----

CWaitState::CWaitState(CKovHubPDDev* owner) : CState(owner, "CWaitState") {
    m_name = "WaitState";
    m_refusal = "wait mode";
}

bool CWaitState::Reset2Rom() { return Refuse("Reset2Rom", kReset2Rom); }
bool CWaitState::Reset2Flash() { return Refuse("Reset2Flash", kReset2Flash); }
bool CWaitState::WriteFlash() { return Refuse("WriteFlash", kWriteFlash); }
bool CWaitState::CheckFlash() { return Refuse("CheckFlash", kCheckFlash); }
bool CWaitState::DevReadVersion(WORD&) { return Refuse("DevReadVersion", kReadVersion); }
bool CWaitState::DveGetICStatus(BYTE*) { return Refuse("DveGetICStatus", kReadVersion); }
bool CWaitState::DevErase() { return Refuse("DevErase", kEraseFlash); }
// An arrival before the removal is ignored. The old device has to leave first, or the state stays
// at waiting.
bool CWaitState::OnArrive() { return false; }
// The only OnRemove that moves. It opens the way for the next arrival, after which the device has
// to be judged anew.
bool CWaitState::OnRemove() { return MoveTo(DEV_STATE_OFFLINE); }
bool CWaitState::ToRom() { return false; }
bool CWaitState::ToFlash() { return false; }
bool CWaitState::OnReset() { return false; }
// Counts as online although all seven operations above are refused, so IsOnline alone does not
// tell that the device can be used.
bool CWaitState::IsOnline() { return true; }
bool CWaitState::IsOffline() { return false; }
