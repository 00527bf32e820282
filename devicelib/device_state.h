// The five states of a device object. The state decides which device
// operations are possible — flash operations only while the device runs its
// ROM code or its flash code — and which of the device's own operations
// carries them out; it moves the device between offline, unknown, ROM code,
// flash code and waiting as the finders report arrival and removal and as
// resets are issued.
//
// An operation the state does not support logs why at level 1 under the
// state's qualified name ("COfflineState::Reset2Rom") and returns false; an
// event that does not apply to the state returns false and changes nothing.
// In particular a device removed while unknown, in ROM code or in flash code
// keeps that state (only the waiting state goes offline on removal), and a
// new arrival is taken only while offline: the update flow relies on both.
#pragma once

#include <string>

#include "platform/win_types.h"

class CKovHubPDDev;

// The ids of the states in their owner's state table.
constexpr int DEV_STATE_OFFLINE = 0;
constexpr int DEV_STATE_UNKNOWN = 1;
constexpr int DEV_STATE_ROM = 2;
constexpr int DEV_STATE_FLASH = 3;
constexpr int DEV_STATE_WAIT = 4;

constexpr std::size_t DEV_STATUS_SIZE = 20;

class CState {
public:
    virtual ~CState();
    CState(const CState&) = delete;
    CState& operator=(const CState&) = delete;

    virtual bool Reset2Rom() = 0;
    virtual bool Reset2Flash() = 0;
    virtual bool WriteFlash() = 0;
    virtual bool CheckFlash() = 0;
    virtual bool DevReadVersion(WORD& version) = 0;
    // `status` takes DEV_STATUS_SIZE bytes.
    virtual bool DveGetICStatus(BYTE* status) = 0;
    virtual bool DevErase() = 0;
    virtual bool OnArrive() = 0;
    virtual bool OnRemove() = 0;
    virtual bool ToRom() = 0;
    virtual bool ToFlash() = 0;
    // True where it moved the device to waiting.
    virtual bool OnReset() = 0;
    virtual bool IsOnline() = 0;
    virtual bool IsOffline() = 0;

    const std::string& GetName() const { return m_name; }

protected:
    CState(CKovHubPDDev* owner, const char* className);

    // Logs "<what> not support <operation text>\n" at level 1 under
    // "<class>::<operation>" and returns false.
    bool Refuse(const char* operation, const char* text) const;
    // Makes the owner's state of that id current; true.
    bool MoveTo(int id) const;

    std::string m_name;
    CKovHubPDDev* const m_owner;
    const char* const m_className;
    const char* m_refusal = "";  // "offline", "unknown", "wait mode"
};

// Not connected; the initial state.
class COfflineState : public CState {
public:
    explicit COfflineState(CKovHubPDDev* owner);
    bool Reset2Rom() override;
    bool Reset2Flash() override;
    bool WriteFlash() override;
    bool CheckFlash() override;
    bool DevReadVersion(WORD& version) override;
    bool DveGetICStatus(BYTE* status) override;
    bool DevErase() override;
    bool OnArrive() override;
    bool OnRemove() override;
    bool ToRom() override;
    bool ToFlash() override;
    bool OnReset() override;
    bool IsOnline() override;
    bool IsOffline() override;
};

// Arrived; whether ROM code or flash code runs is not judged yet.
class CUnknownState : public CState {
public:
    explicit CUnknownState(CKovHubPDDev* owner);
    bool Reset2Rom() override;
    bool Reset2Flash() override;
    bool WriteFlash() override;
    bool CheckFlash() override;
    bool DevReadVersion(WORD& version) override;
    bool DveGetICStatus(BYTE* status) override;
    bool DevErase() override;
    bool OnArrive() override;
    bool OnRemove() override;
    bool ToRom() override;
    bool ToFlash() override;
    bool OnReset() override;
    bool IsOnline() override;
    bool IsOffline() override;
};

// The device runs its ROM code: it can be erased, written and compared.
class CRomMode : public CState {
public:
    explicit CRomMode(CKovHubPDDev* owner);
    bool Reset2Rom() override;
    bool Reset2Flash() override;
    bool WriteFlash() override;
    bool CheckFlash() override;
    bool DevReadVersion(WORD& version) override;
    bool DveGetICStatus(BYTE* status) override;
    bool DevErase() override;
    bool OnArrive() override;
    bool OnRemove() override;
    bool ToRom() override;
    bool ToFlash() override;
    bool OnReset() override;
    bool IsOnline() override;
    bool IsOffline() override;
};

// The device runs its flash code. A dual-bank device stays here to be
// updated: the new image goes into the bank it does not run.
class CFlashMode : public CState {
public:
    explicit CFlashMode(CKovHubPDDev* owner);
    bool Reset2Rom() override;
    bool Reset2Flash() override;
    bool WriteFlash() override;
    bool CheckFlash() override;
    bool DevReadVersion(WORD& version) override;
    bool DveGetICStatus(BYTE* status) override;
    bool DevErase() override;
    bool OnArrive() override;
    bool OnRemove() override;
    bool ToRom() override;
    bool ToFlash() override;
    bool OnReset() override;
    bool IsOnline() override;
    bool IsOffline() override;
};

// A reset was issued: waiting for the device to leave and come back.
class CWaitState : public CState {
public:
    explicit CWaitState(CKovHubPDDev* owner);
    bool Reset2Rom() override;
    bool Reset2Flash() override;
    bool WriteFlash() override;
    bool CheckFlash() override;
    bool DevReadVersion(WORD& version) override;
    bool DveGetICStatus(BYTE* status) override;
    bool DevErase() override;
    bool OnArrive() override;
    bool OnRemove() override;
    bool ToRom() override;
    bool ToFlash() override;
    bool OnReset() override;
    bool IsOnline() override;
    bool IsOffline() override;
};
