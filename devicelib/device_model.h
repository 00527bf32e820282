// The device objects the device library drives. A device object holds what
// identifies the wanted device (device instance, VID/PID list, location
// path, hub level and port, matchers), its current state among five
// (devicelib/device_state.h), the firmware image to program with its flash
// base address and the firmware finder that loads that image.
//
// The tree: IDev > CKovHubPDDev > CUSBDev, the common base of the billboard
// and HID device classes (the system never makes a plain CUSBDev). Every
// class of the family has the same virtual operations in the same order;
// they are declared below in that order, each class overriding only the
// ones it gives a body. No device object touches a transport: all of its
// I/O goes through the request dispatcher CRequestCMD.
//
// Many operations depend on the state: CKovHubPDDev forwards them to the
// current state, which refuses them or calls back one of the device's own
// operations (Reset2RomEx, WriteFlashEx and the like).
//
// Results are bool, true for success, except IsRomCode (0 ROM code, 1 flash
// code, -1 no answer; not a boolean) and the SMBus and I2C transfers (0 or
// the request's error code, -1 where the class does not support them).
//
// Device objects are used from one thread at a time and hold no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devicelib/device_state.h"
#include "devicelib/hub_fw_finder.h"
#include "devicelib/matchers.h"
#include "platform/win_types.h"

// The base of the family: every member starts at zero and every operation
// has a do-nothing default.
class IDev : public IDevIdentity {
public:
    IDev();
    ~IDev() override;  // frees the matcher list (not the matchers) and the image
    IDev(const IDev&) = delete;
    IDev& operator=(const IDev&) = delete;

    virtual void SetState(CState* state);
    virtual CState* GetState();
    virtual CState* GetStateByID(int id);
    // The param and the tag are stored for the caller and otherwise unused.
    virtual void SetParam(int param);
    virtual int GetParam();
    virtual void SetInitFlag(BYTE flag);
    virtual void SetFwBuffer(const std::vector<BYTE>& image);
    virtual void SetTag(int tag);
    virtual IFwFinder* GetFwFinder();
    virtual void AddVidPid(DWORD pid, DWORD vid);
    virtual void RemoveVidPid(DWORD pid, DWORD vid);
    // The pair at `index` (read, not advanced); false past the end, with
    // the outputs left as they were.
    bool GetVidPid(DWORD& pid, DWORD& vid, int index) const override;
    virtual void SetLocationPath(const std::wstring& path);
    virtual void SetLevelPort(int level, int port);
    std::wstring GetLocationPath() const override;
    int GetLevel() const override;
    int GetPort() const override;
    virtual bool ForceReset2Rom();
    virtual bool Reset2Rom();
    virtual bool Reset2Flash();
    virtual bool WriteFlash();
    virtual bool CheckFlash();
    virtual bool JudgeCodeMode(IDev* device);
    virtual void CreateFwFinder(const std::string& path);
    virtual bool DevReadVersion(WORD& version);
    // `status` takes DEV_STATUS_SIZE bytes.
    virtual bool DveGetICStatus(BYTE* status);
    virtual bool DevErase();
    virtual bool IsOnline();
    virtual bool IsOffline();
    virtual bool Arrive(DWORD devInst);
    virtual bool Remove();
    virtual bool InitDev(BYTE flag);
    virtual bool UnInitDev(BYTE flag);
    virtual bool IsMyDevInst(DWORD devInst);
    virtual bool SetDLSlaveAddr(BYTE mode, BYTE slave);
    virtual void ReservedHookA();
    virtual void ReservedHookB();
    // SMBus through the hub: `slave` points at the slave-address byte.
    virtual int BlockOutTrans(const BYTE* slave, BYTE command, DWORD address, const BYTE* data, WORD length,
                              DWORD timeoutMs);
    virtual int BlockInTrans(const BYTE* slave, BYTE command, DWORD address, BYTE* buffer, WORD length,
                             DWORD timeoutMs);
    // The hub's I2C master.
    virtual int I2CConfigImpl(BYTE a, BYTE b, BYTE c);
    virtual int I2CWriteImpl(DWORD address, const BYTE* data, WORD length);
    virtual int I2CReadImpl(DWORD address, BYTE* buffer, WORD length);
    virtual bool GetFwFileVersion(WORD& version, int unused);
    virtual bool IsMatch(DWORD devInst);
    virtual void ForceRemove();

    // The image to program and to compare against.
    const std::vector<BYTE>& FwImage() const { return m_fwImage; }
    BYTE InitFlag() const { return m_initFlag; }
    BYTE UnInitFlag() const { return m_uninitFlag; }
    // The matchers a device instance must pass, in the order registered.
    const std::vector<IMatch*>& Matchers() const { return m_matchers; }

protected:
    CState* m_pState = nullptr;              // not owned: the states are the state table's
    std::unique_ptr<IFwFinder> m_fwFinder;
    int m_tag = 0;
    std::vector<BYTE> m_fwImage;
    BYTE m_initFlag = 0;
    BYTE m_uninitFlag = 0;                   // nothing writes it
    int m_param = 0;
    DWORD m_dwFlashAddr = 0;                 // where the image starts in the flash
    std::vector<IMatch*> m_matchers;         // not owned
};

// The abstract device with a state: it owns the five states and forwards the
// state-dependent operations to the current one.
class CKovHubPDDev : public IDev {
public:
    CKovHubPDDev();
    ~CKovHubPDDev() override;

    void SetState(CState* state) override;
    CState* GetState() override;
    CState* GetStateByID(int id) override;
    void AddVidPid(DWORD pid, DWORD vid) override;
    void RemoveVidPid(DWORD pid, DWORD vid) override;
    bool GetVidPid(DWORD& pid, DWORD& vid, int index) const override;
    void SetLocationPath(const std::wstring& path) override;
    void SetLevelPort(int level, int port) override;
    std::wstring GetLocationPath() const override;
    int GetLevel() const override;
    int GetPort() const override;
    bool ForceReset2Rom() override;
    bool Reset2Rom() override;
    bool Reset2Flash() override;
    bool WriteFlash() override;
    bool CheckFlash() override;
    // Asks IsRomCode and gives `device`'s current state ToRom (0) or ToFlash
    // (1); true for either answer whether or not the state took it, false
    // for any other answer.
    bool JudgeCodeMode(IDev* device) override;
    void CreateFwFinder(const std::string& path) override;
    bool DevReadVersion(WORD& version) override;
    bool DveGetICStatus(BYTE* status) override;
    bool DevErase() override;
    bool IsOnline() override;
    bool IsOffline() override;
    // Offline, whatever the state was.
    void ForceRemove() override;

    virtual bool IsDualBank() = 0;
    virtual int IsRomCode() = 0;
    virtual bool CanReset2Rom() = 0;
    virtual bool Reset2RomEx() = 0;
    virtual bool Reset2FlashEx() = 0;
    virtual bool WriteFlashEx(const std::vector<BYTE>& image) = 0;
    // Reads as many bytes as the firmware image holds into `buffer`.
    virtual bool ReadFlashEx(std::vector<BYTE>& buffer) = 0;
    // Reads the flash back and compares it with the firmware image.
    virtual bool CheckFlashWithCmp();
    virtual bool CheckFlashInFlash() = 0;
    virtual bool ReadFwVersion(WORD& version) = 0;
    virtual bool GetDevStatus(BYTE* status) = 0;
    virtual bool EraseFlashEx() = 0;
    virtual bool VdCmdEnable(BYTE level) = 0;

    DWORD DevInst() const { return m_devInst; }
    DWORD MatchVid() const { return m_matchVid; }
    DWORD MatchPid() const { return m_matchPid; }

protected:
    std::map<int, std::unique_ptr<CState>> m_states;
    DWORD m_devInst = 0;
    DWORD m_matchVid = 0;
    DWORD m_matchPid = 0;
    std::vector<std::pair<DWORD, DWORD>> m_vidPids;  // (PID, VID), in the order added
    int m_level = 1;
    int m_port = 0;
    std::wstring m_locationPath;
};

// The device reached through the hub's vendor requests; the billboard and
// HID device classes replace what their transports do otherwise.
class CUSBDev : public CKovHubPDDev {
public:
    CUSBDev();
    ~CUSBDev() override;

    void AddVidPid(DWORD pid, DWORD vid) override;
    void SetLocationPath(const std::wstring& path) override;
    void SetLevelPort(int level, int port) override;
    // Stores the device instance (the finder opened the device) and tells
    // the state it arrived.
    bool Arrive(DWORD devInst) override;
    // Closes the device and tells the state it left.
    bool Remove() override;
    bool IsMyDevInst(DWORD devInst) override;
    bool SetDLSlaveAddr(BYTE mode, BYTE slave) override;
    // The payload a command carries is at most 63 bytes: more data than
    // the command takes (60 bytes, 58 for command 0x07) is refused with
    // ERROR_INVALID_PARAMETER and nothing is sent; an unknown command gives
    // -1.
    int BlockOutTrans(const BYTE* slave, BYTE command, DWORD address, const BYTE* data, WORD length,
                      DWORD timeoutMs) override;
    // The address goes out as the request's 16-bit wIndex.
    int BlockInTrans(const BYTE* slave, BYTE command, DWORD address, BYTE* buffer, WORD length,
                     DWORD timeoutMs) override;
    int I2CConfigImpl(BYTE a, BYTE b, BYTE c) override;
    int I2CWriteImpl(DWORD address, const BYTE* data, WORD length) override;
    int I2CReadImpl(DWORD address, BYTE* buffer, WORD length) override;
    // Every matcher accepts the device instance; no matcher, any instance.
    bool IsMatch(DWORD devInst) override;
    bool IsDualBank() override;
    int IsRomCode() override;
    bool CanReset2Rom() override;
    bool Reset2RomEx() override;
    bool Reset2FlashEx() override;
    // In 4096-byte pieces from the flash base address, with progress from
    // 30 to 70 percent.
    bool WriteFlashEx(const std::vector<BYTE>& image) override;
    bool ReadFlashEx(std::vector<BYTE>& buffer) override;
    bool CheckFlashInFlash() override;
    bool ReadFwVersion(WORD& version) override;
    bool GetDevStatus(BYTE* status) override;
    bool EraseFlashEx() override;
    bool VdCmdEnable(BYTE level) override;
    virtual void SetMatchVidPid(DWORD vid, DWORD pid);

protected:
    // The matchers are made on first use and registered once.
    void UseVidPidMatcher();
    void UseTopologyMatcher();
    // Reads the 20-byte status block; false when the request failed.
    bool ReadStatus(BYTE (&status)[DEV_STATUS_SIZE]);
    void LogCurrentState(const char* name);

    std::unique_ptr<CVidPidMatch> m_vidPidMatch;
    std::unique_ptr<CTopoMatch> m_topoMatch;
};
