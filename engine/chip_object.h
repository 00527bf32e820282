// The chip operation object: one object per target, whose class is chosen
// by the memory type and the bus family (engine/dev_flow_factory.h), and
// whose virtual operations are the one table the front ends, the worker and
// the command line drive the chip through.
//
// The table keeps one order in every class, in four parts:
//   0-3    device primitives of the programming-algorithm chain (CMpFlow...)
//   4-48   field accessors of CDevTypeInfo (config/dev_type_info.h, whose
//          declaration order is theirs)
//   49-87  device, driver-package and command-line operations of CDevFlow
//   88-109 flash operations, only in the three flash classes (CFlashInfo)
// Every concrete class has the same members; the classes differ only in
// which operations they override.
//
// Operations whose bodies are not part of this build answer as the
// defaults do: a worker operation posts "Not Support!" (41500) and returns
// 0, a command-line operation sets the exit code 41500 and returns 0
// (engine/not_supported.h); an image check or bus-host step returns 0
// without a word. The overrides of the field accessors come with their
// bodies; until then the CDevTypeInfo defaults answer.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "config/dev_type_info.h"
#include "config/eestr_format.h"
#include "config/user_ini.h"
#include "devicelib/hub_lib_external_use.h"
#include "engine/mp_config.h"
#include "platform/win_types.h"

class CStatusInfo {};

// The device-library part: the handle block first.
class CKovFun : public CHubLibExternalUse, public CStatusInfo {};

class CShowInfo {};

// Connection, status and resets (device_connection.cpp), the per-host
// command blocks (bus_commands.cpp) and the EC host preparation
// (ec_host_prep.cpp). Every operation returns 1 for success and 0 for
// failure unless it says otherwise, and leaves the status message to the
// flow that called it.
class CMpFlow : public CKovFun, public CMpConfig, public CShowInfo {
public:
    // Bytes every IC status buffer must hold.
    static constexpr DWORD kIcStatusBufferSize = 31;

    // 0: vendor commands off, every open device connection closed; always 1.
    virtual int CloseDevice();

    // True when the operator pressed Cancel in the open dialog.
    bool IsCancelPressed() const;

    // Set while a batch hub update runs: the re-find after a reset goes by
    // the hub's recorded port and parent (as in UI mode 1), so that the hub
    // written is the hub checked afterwards.
    bool m_bReFindByLocation = false;

    // Opening.
    int ScanHubsBySpeed(DWORD speed);
    int OpenBillboard();
    int OpenHubBySpeed(DWORD speed, bool statusFlag, bool slaveFlag);
    int MP_OpenDevice();
    // `position` is where the scan starts and, afterwards, where it stopped.
    int MP_OpenHubByIndex(DWORD& position);

    // Status and the chip-select pull-up.
    int MP_GetICStaus(int ignored, BYTE* buffer);
    int MP_CheckChipSelectPullUp();
    int MP_EE_CS_PullUp();

    // Resets.
    int MP_ResetDevice(int code);
    int MP_CheckDeviceAfterDL(int code);
    int MP_Reset2Rom();
    int MP_SM_Reset2Rom();
    int MP_SM_Reset2Flash();

    // Command blocks, each in the form of the bus family and host in use.
    int MP_EnableVdCmd(int mode);
    int MP_EnableSlave();
    int MP_SetDLSlaveAddr(int mode, int address);
    int MP_SetDLSlaveAddrSub(int mode, int address);
    int SelectFlash();
    int FlashErase();
    int ISPValidation(BYTE oldImage, BYTE slave);
    int CheckCodeCRC(DWORD bank);
    int WriteZeroWord(DWORD address);
    int ClearMemoryWord();

    // EC and PCH host preparation around the work on the chip.
    int MP_EC_Init();
    int MP_EC_UnInit();
    int MP_EC_UnInitAfterUpdate();
    bool ECWaitPortReady(DWORD port);
    bool ECWaitPortIdle(DWORD port);
    static void BusyWaitMicroseconds(int count);

    // The reset-to-ROM flag byte of the object's settings.
    BYTE ResetToRomFlag() const;

    // Flash transfers of the SMBus flows (sm_flash_units.cpp): a range in
    // the units one bus transaction of the host carries, and a whole range
    // page by page with progress.
    int MP_SM_FlashReadUnit(DWORD address, BYTE* buffer, DWORD length);
    int MP_SM_FlashWriteUnit(DWORD address, const BYTE* data, DWORD length);
    int MP_SM_FlashRead(DWORD address, BYTE* buffer, DWORD length, BOOL progress);
    int MP_SM_FlashWrite(DWORD address, const BYTE* data, DWORD length, BOOL progress, BOOL twoPhase);

protected:
    // The pieces of the transfer units, by host.
    int BlockHostReadUnits(DWORD address, BYTE* buffer, DWORD length);
    int BlockHostWriteUnits(DWORD address, const BYTE* data, DWORD length);
    int EcMailboxReadBlocks(DWORD address, BYTE* buffer, DWORD length);
    int MailboxWriteBlocks(DWORD address, const BYTE* data, DWORD length, bool throughHub);
    int HubReadUnits(DWORD address, BYTE* buffer, DWORD length, bool cc);
    int HubWriteUnits(DWORD address, const BYTE* data, DWORD length, bool cc);
    void ReportPageProgress(int percent);

    // Which form a block takes.
    bool OnHubHost() const;     // SM bus family, SMBus host 0
    bool HubDirectForm() const; // the hub's (or billboard's) own USB requests
    bool OnBlockHost() const;   // SM bus family, the HID bridge, the EC or a PCH controller
    bool OnEcHost() const { return OnBlockHost() && SMHostType == 2; }
    BYTE Slave() const { return static_cast<BYTE>(m_nSlaveAddr); }

    // The hub's or the billboard device's own requests.
    int OwnVdCmdEnable(DWORD level);
    bool OwnICStatus(BYTE* buffer, DWORD length);

    // One SMBus block transfer of the HID bridge, the EC or a PCH
    // controller, at the object's slave address.
    bool BlockOut(BYTE command, WORD addressWord, const BYTE* data, DWORD length, DWORD timeoutMs);
    bool BlockIn(BYTE command, WORD addressWord, BYTE* buffer, DWORD length, DWORD timeoutMs);

    // The hub's I2C master and the EC mailbox of the second I2C command set.
    bool HubI2CWrite(BYTE reg, const BYTE* data, DWORD length);
    bool HubI2CRead(BYTE reg, BYTE* buffer, DWORD length);
    bool HubWaitMailboxIdle();
    bool EcMailboxWrite(BYTE reg, const BYTE* data, DWORD length);
    bool EcMailboxRead(BYTE reg, BYTE* buffer, DWORD length);

    // The steps of the EC host preparation (ec_host_prep.cpp); `step` 0
    // init, 1 release, 2 release after an update.
    int EcSequence(int step);
    int EcRegisterWrite(DWORD commandPort, DWORD dataPort, BYTE reg, BYTE value);
    static int PortWrite(DWORD port, BYTE value);
    static int MemoryBits(DWORD address, BYTE set, BYTE clear);
    static int MemoryByte(DWORD address, BYTE value);
    void PchGpioStep(bool set);

    // A reset closed the device: up to 20 opens 500 ms apart.
    bool ReopenAfterReset();
    // One IC status read by bus family and host, into a buffer filled with
    // 0xFF first.
    bool ReadICStatusOnce(BYTE* buffer, DWORD length);
    bool SpeedClass(DWORD* kind) const;
};

class CMpFlow2 : public CMpFlow {};

class CMpFlow3 : public CMpFlow2 {
public:
    // 1: the whole flash, up to three tries.
    virtual int EraseFlash();
    // 2: a flash range into a buffer, in chunks.
    virtual int ReadFlash(DWORD address, BYTE* buffer, DWORD length);

    // The hubs found by the two speed scans, by device instance.
    std::list<DWORD> m_listDevices1;
    std::list<DWORD> m_listDevices2;

    // Frees both lists, the second first.
    void FreeDeviceLists();

    // The hub-list scans (usb_hub_lists.cpp): the first list and the
    // device table refilled with the maker's hubs of one speed; the number
    // found, in its low byte.
    BYTE ListSuperSpeedHubs();
    BYTE ListUsb2Hubs();
    static void SortAscending(DWORD* values, DWORD count);

    // The flash over the hub's or the billboard device's own requests
    // (usb_flash_flows.cpp): one chunk with up to three tries, a whole
    // range in chunks with progress, and the erase and update flows.
    int MP_FlashReadUnit(DWORD address, BYTE* buffer, DWORD length);
    int MP_FlashWriteUnit(DWORD address, const BYTE* data, DWORD length);
    int MP_FlashWrite(DWORD address, const BYTE* data, DWORD length);
    int FF_EraseUSB();
    int FF_UpdateUSB(BYTE* image, DWORD length);

private:
    BYTE ListHubs(bool (*wanted)(DWORD speedClass));
    // One chunk with up to three tries; `write` chooses the direction.
    int FlashUnit(DWORD address, BYTE* buffer, DWORD length, bool write);
    // The chunk of ReadFlash and MP_FlashWrite.
    DWORD FlashChunk() const;
};

class CMpFlow4 : public CMpFlow3 {
public:
    // 3: opens the device and brings it into ROM code (rom_open.cpp).
    virtual int MP_OpenRomDevice();
    // Asks the operator for the flash code size: true with the size in
    // bytes (when `size` is given), false when the prompt was cancelled.
    bool GetCodeSize(DWORD* size);

    // Set when an open stopped at the IC-version check ("Check IC PID"):
    // the chip is not the one the settings name, so no retry may reach it.
    // Cleared by the operations before they open.
    int m_bIcVersionRefused = 0;

    // The update and erase flows over the SMBus hosts and the CC line
    // (sm_update_flows.cpp), the PD firmware update and the dual-image
    // update (pd_dual_update.cpp). Each reports its own failure status and
    // returns 1 or 0; the SMBus flows post only while "Retry Cnt" is 0.
    // The caller's image has its tag bytes blanked while a flow runs and
    // holds them again when it returns.
    int FF_EraseSM();
    int FF_UpdateSM(BYTE* image, DWORD length);
    int MP_PdfuUpdate(const BYTE* image, DWORD length);
    int PdfuSendData(const BYTE* image, DWORD length);
    int FF_UpdateDual(BYTE* image, DWORD length);

    // The tag an update writes last: on the CC line its two marker bytes at
    // `tagOffset`, else the 256-byte page holding that offset, copied into
    // `save` (kTagPageSize bytes) and blanked to 0xFF in the image.
    void SaveAndBlankTag(BYTE* image, DWORD tagOffset, BYTE* save);
    // The tag-address registers of the 8100 chips in mode 1: the tag
    // address twice, the tag page address once, 4 bytes high byte first.
    int WriteTagAddress(DWORD value);
    int WriteTagPageAddress(DWORD value);
    int ReadTagAddress();

    static constexpr DWORD kTagPageSize = 256;

protected:
    // The pieces the update flows share.
    void PutTagBack(BYTE* image, DWORD tagOffset, const BYTE* save) const;
    DWORD TagStart(DWORD tagOffset) const;
    DWORD TagLength() const;
    // The EEPROM chip-select pull-up, when the chip needs it.
    bool PullUpWhenNeeded();
    // A failure of a flow: its console text and status, as "Retry Cnt" and
    // "SimpleLog" allow; `textAlways` prints the text whatever "Retry Cnt"
    // says.
    void FlowFailure(const wchar_t* text, UINT statusId, bool textAlways = false);
    // True, with the write failure reported, for an image the page write
    // would refuse: the check is made before anything is erased.
    bool RefusedImageLength(const BYTE* image, DWORD length, const wchar_t* text, bool textAlways);
    // The held-back tag written (vendor commands at 3 around it), then read
    // back and compared with `save`; on a read or compare failure the flash
    // is erased again. Texts and status are the caller's.
    enum class TagOutcome { Written, WriteFailed, ReadFailed, Differs };
    TagOutcome WriteTagLast(DWORD address, const BYTE* save, DWORD length, bool tagRegisters, DWORD tagPage);
    int EraseWithVendorCommands();
    int TagRegisterWrite(WORD address, DWORD value);
    int TagRegisterRead(WORD address);
    bool Chip8100Mode1(const BYTE* status) const;

protected:
    // The host GPIO sequence some boards need before the chip can be
    // opened: register writes through the index/data ports.
    void RomOpenGpioStep();
    // True when the IC status names the chip "IC PID" expects.
    bool IcVersionMatches();
};

class CMpFlow_Customize : public CMpFlow4 {};

// Slots 4 to 48: the accessors of CDevTypeInfoOps, with their defaults.
class CDevTypeInfo : public CMpFlow_Customize, public CDevTypeInfoOps, public CDataInfo, public CEestrFormat {
public:
    // Leaving this level, also when a construction above it fails (in the
    // factory or a class constructor): the object answers with this level's
    // operations from here on, and the strings go, the 8 indexed ones before
    // the 3 main ones, before the levels below are taken down.
    ~CDevTypeInfo() override;

    // The string part emptied, the 8 indexed strings before the 3 main ones.
    void ReleaseStrings();
};

class CDevFlow : public CDevTypeInfo {
public:
    // The handle block cleared with "PCH Smbus Mem Map" on; the rest of the
    // object at its start values.
    CDevFlow();

    // Device operations (49-60, 62): the worker's and the dialogs'.
    virtual int ReadDevice();
    virtual int EraseDevice();
    virtual int UpdateDevice();
    virtual int DownloadDevice();
    virtual int ScalarUp();
    virtual int CheckFwInfo();
    virtual int TestDownstreamPort();
    virtual int UpdateHubFw(int hubCount);
    virtual int UpdateLevelHubFw(int hubCount);
    virtual int ReadFwVersion();
    virtual int UpdateSerialNumber();
    virtual int GetStatus();
    // 61: "ConnectorStatusLog.log".
    virtual int WriteConnectorStatusLog();
    virtual int ReadBinVersions();
    // Driver packages (63-69).
    virtual bool GetDummyDriverIds(std::vector<std::wstring>& ids);
    virtual int GetSpbDriverIds(std::vector<std::wstring>& ids);
    virtual bool IsWow64();
    virtual bool InstallDummyDriver(const std::wstring& hardwareId);
    virtual bool UninstallDummyDriver(const std::wstring& hardwareId);
    virtual bool InstallSpbDriver(const std::wstring& hardwareId);
    virtual bool UninstallSpbDriver(const std::wstring& hardwareId);
    // 70-72: 0 without a word where the class has no body.
    virtual int CheckImage(BYTE* image);
    virtual int InitBusHost();
    virtual int FindBaseAddress();

    // Command-line operations (73-87), run by the dispatcher.
    virtual int EraseOptionalReset(int reset);
    virtual int EraseCmd();
    virtual int UpdateCmd(const std::wstring& file);
    virtual int ReadCmd(const std::wstring& file);
    virtual int ReadBinVersionCmd(const std::wstring& file);
    virtual int ReadVersionCmd();
    virtual int ReadTextCmd(const std::wstring& file);
    virtual int TestDownstreamPortCmd();
    virtual int GetStatusCmd();
    virtual int ResetToFlashCmd();
    virtual int CheckVersionCmd(const std::wstring& file);
    virtual int WriteIcInfoCmd();
    virtual int ShutdownCmd();
    virtual int ReadBaseAddressCmd();
    virtual int SetReconnectCmd();
};

// EEPROM classes (eeprom_classes.cpp): the configuration EEPROM behind a
// hub, read and erased as its first 128 bytes, written from address 0 for
// the whole length of the image given.
class CMpFlow_Eeprom : public CDevFlow {};
class CEepromConfigInfo : public CMpFlow_Eeprom {};
class CEepromInfo : public CEepromConfigInfo {
public:
    // The flows; each opens the device and leaves it closed, 1 or 0.
    int ReadUsb();
    int ReadPcie();
    int EraseUsb();
    int UpdateUsb();
    int DownloadUsb();
    int DownloadPcie();

    // The 128 bytes from EEPROM address 0 into the buffer, 8 at a time.
    int MP_EepromRead(BYTE* buffer);
    // `length` bytes from EEPROM address 0, at most 8 at a time; 0 for none.
    int MP_EepromWrite(const BYTE* data, DWORD length);

protected:
    // The flows' shared steps: `reset` ends a flow with the hub's software
    // reset and the search for it afterwards; `progress` posts 40 after the
    // erase.
    int EraseFlow(bool reset, bool progress);
    int WriteFlow(const BYTE* source, DWORD length, bool reset, DWORD successId);
    int UpdateFromFile(const std::wstring& file);
    int ReadToFile(const std::wstring& file, bool text);
};

class CEepromInfo_USB : public CEepromInfo {
public:
    WORD GetVID(const BYTE* image, DWORD length) override;
    WORD GetPID(const BYTE* image, DWORD length) override;
    void SetVID(BYTE* image, DWORD length, WORD value) override;
    void SetPID(BYTE* image, DWORD length, WORD value) override;
    std::wstring GetManuString(const BYTE* image, DWORD length) override;
    std::wstring GetProdString(const BYTE* image, DWORD length) override;
    std::wstring GetSeriString(const BYTE* image, DWORD length) override;
    int SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer, const std::wstring& product,
                      const std::wstring& serialNumber) override;
    std::wstring GetInquiryVendor(const BYTE* image, DWORD length) override;
    std::wstring GetInquiryProduct(const BYTE* image, DWORD length) override;
    std::wstring GetInquiryRevision(const BYTE* image, DWORD length) override;
    int SetInquiryVendor(BYTE* image, DWORD length, const std::wstring& text) override;
    int SetInquiryProduct(BYTE* image, DWORD length, const std::wstring& text) override;
    int SetInquiryRevision(BYTE* image, DWORD length, const std::wstring& text) override;
    std::wstring GetLunProdString(const BYTE* image, DWORD length, BYTE lun) override;
    int SetLunProdString(BYTE* image, DWORD length, BYTE lun, const std::wstring& text) override;
    BYTE GetLunStrMode(const BYTE* image, DWORD length) override;
    void SetLunStrMode(BYTE* image, DWORD length, BYTE mode) override;
    BYTE GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask) override;
    void SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value) override;

    int ReadDevice() override;
    int EraseDevice() override;
    int UpdateDevice() override;
    int DownloadDevice() override;
    int CheckImage(BYTE* image) override;
    int EraseOptionalReset(int reset) override;
    int UpdateCmd(const std::wstring& file) override;
    int ReadCmd(const std::wstring& file) override;
    int ReadTextCmd(const std::wstring& file) override;
};

class CEepromInfo_PCIE : public CEepromInfo {
public:
    WORD GetVID(const BYTE* image, DWORD length) override;
    WORD GetPID(const BYTE* image, DWORD length) override;
    void SetVID(BYTE* image, DWORD length, WORD value) override;
    void SetPID(BYTE* image, DWORD length, WORD value) override;
    int SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer, const std::wstring& product,
                      const std::wstring& serialNumber) override;

    int ReadDevice() override;
    int EraseDevice() override;
    int UpdateDevice() override;
    int DownloadDevice() override;
    int CheckImage(BYTE* image) override;
    int UpdateCmd(const std::wstring& file) override;
    int ReadCmd(const std::wstring& file) override;
    int ReadTextCmd(const std::wstring& file) override;
};

// Flash classes.
class CMpFlow_Flash : public CEepromConfigInfo {};
class CFlashConfigInfo : public CMpFlow_Flash {};

class CFlashInfo : public CFlashConfigInfo {
public:
    // 88-98: the flash jobs over USB, CC and the SMBus hosts.
    virtual int DownloadToHub();
    virtual int EraseUsb();
    virtual int ReadUsb();
    virtual int UpdateUsb();
    virtual int PrintFwVersionUsb();
    virtual int CheckVersionUsb(const std::wstring& file);
    virtual int UpdateSn();
    virtual int EraseSm();
    virtual int UpdateViaEc();
    virtual int ReadSm();
    virtual int UpdateSm();
    // 99-109: their command-line forms.
    virtual int UpdateSmCmd(const std::wstring& file);
    virtual int ReadSmCmd(const std::wstring& file);
    virtual int ReadVersionSmCmd();
    virtual int CheckVersionSmCmd(const std::wstring& file);
    virtual int ResetToFlashSmCmd();
    virtual int GetStatusSmCmd();
    virtual int ReadBinVersionSmCmd(const std::wstring& file);
    virtual int WriteIcInfoSmCmd();
    virtual int ShutdownSmCmd();
    virtual int ReadBaseAddressSmCmd();
    virtual int SetReconnectSmCmd();

    // The address of the version word in a firmware file for the chip the
    // last version read named, stored as the first or second device's by
    // the device selection (sm_version_words.cpp); 1 stored, 0 failed.
    int GetVersionAddrByChipId();
    // The big-endian word at that offset of the file; 0 when the file is
    // missing, cannot be read there, or holds 0.
    static WORD ReadFileVersionWord(DWORD address, const std::wstring& path);
    // The HID bridge's own update reports its progress here.
    static int UpdateProgressCallback(int percent);

protected:
    // The download addressing back to the main chip after an erase or an
    // update; the result of the last request made (1 when none).
    int RestoreDownloadAddressing();
    // The end of every SMBus update: the addressing back, the chip back in
    // flash code where a sub device was updated, the host released.
    void CloseAfterSmUpdate();
    // The image check of the flash classes: the device or the file image
    // holds a tag block, which becomes its vendor area; 1 or 0.
    int CheckTagImage(BYTE* image);
    // Shared steps of the USB jobs (flash_usb_ops.cpp).
    void RefreshHubList();
    bool OpenForAttempt(UINT refusedId, bool* opened);
    bool NextAttempt(DWORD gapMs);
    // The writer of one attempt of the EC update (flash_ec_update.cpp).
    int EcUpdateWriter();
};

class CFlashInfo_SM : public CFlashInfo {
public:
    // The presets, then the chip type's settings in their order.
    CFlashInfo_SM();

    int CloseDevice() override;
    int MP_OpenRomDevice() override;
    int ReadDevice() override;  // runs ReadSm
    int EraseDevice() override;
    int UpdateDevice() override;
    int DownloadDevice() override;
    int ReadFwVersion() override;
    int GetStatus() override;
    int ReadBinVersions() override;
    int CheckImage(BYTE* image) override;
    int InitBusHost() override;
    int FindBaseAddress() override;
    int EraseCmd() override;
    int UpdateCmd(const std::wstring& file) override;
    int ReadCmd(const std::wstring& file) override;
    int ReadBinVersionCmd(const std::wstring& file) override;
    int ReadVersionCmd() override;
    int GetStatusCmd() override;
    int ResetToFlashCmd() override;
    int CheckVersionCmd(const std::wstring& file) override;
    int WriteIcInfoCmd() override;
    int ShutdownCmd() override;
    int ReadBaseAddressCmd() override;
    int SetReconnectCmd() override;

private:
    // The hub's 32-byte status block, from the billboard connection when
    // one is open, else from the hub.
    bool ReadHubStatus(BYTE* block);
    // Page size, unit size and the PD-path and hub-direct flags from the
    // hub status (the 43066 failure posted when it cannot be read); `open`
    // gives the ROM-mode open's CC rule. 2 when the chip takes its update
    // through USB-PD and needs no ROM code.
    int ApplyHubStatus(bool open);
    // The failure end of a ROM-mode open step: its log text and, without
    // retries, 41512.
    int OpenStepFailed(const wchar_t* text);
    void FillVersionFields(const BYTE* status);
};

// The flash chip class over USB (usb_flash_class.cpp), and the scaler's
// SPI flash behind the hub's serial-flash master (scaler_flash.cpp).
class CFlashInfo_USB : public CFlashInfo {
public:
    WORD GetVID(const BYTE* image, DWORD length) override;
    WORD GetPID(const BYTE* image, DWORD length) override;
    void SetVID(BYTE* image, DWORD length, WORD value) override;
    void SetPID(BYTE* image, DWORD length, WORD value) override;
    std::wstring GetManuString(const BYTE* image, DWORD length) override;
    std::wstring GetProdString(const BYTE* image, DWORD length) override;
    std::wstring GetSeriString(const BYTE* image, DWORD length) override;
    int SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer, const std::wstring& product,
                      const std::wstring& serialNumber) override;
    std::wstring GetInquiryVendor(const BYTE* image, DWORD length) override;
    std::wstring GetInquiryProduct(const BYTE* image, DWORD length) override;
    std::wstring GetInquiryRevision(const BYTE* image, DWORD length) override;
    int SetInquiryVendor(BYTE* image, DWORD length, const std::wstring& text) override;
    int SetInquiryProduct(BYTE* image, DWORD length, const std::wstring& text) override;
    int SetInquiryRevision(BYTE* image, DWORD length, const std::wstring& text) override;
    std::wstring GetLunProdString(const BYTE* image, DWORD length, BYTE lun) override;
    int SetLunProdString(BYTE* image, DWORD length, BYTE lun, const std::wstring& text) override;
    BYTE GetLunStrMode(const BYTE* image, DWORD length) override;
    void SetLunStrMode(BYTE* image, DWORD length, BYTE mode) override;
    BYTE GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask) override;
    void SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value) override;

    int ReadDevice() override;
    int EraseDevice() override;
    int UpdateDevice() override;
    int DownloadDevice() override;
    int ScalarUp() override;
    int CheckFwInfo() override;
    int TestDownstreamPort() override;
    int UpdateHubFw(int hubCount) override;
    int UpdateLevelHubFw(int hubCount) override;
    int ReadFwVersion() override;
    int UpdateSerialNumber() override;
    int ReadBinVersions() override;
    int CheckImage(BYTE* image) override;
    int EraseCmd() override;
    int UpdateCmd(const std::wstring& file) override;
    int ReadCmd(const std::wstring& file) override;
    int ReadVersionCmd() override;
    int ReadTextCmd(const std::wstring& file) override;
    int TestDownstreamPortCmd() override;
    int CheckVersionCmd(const std::wstring& file) override;

    // The scaler's flash through the open hub: the whole update, the erase
    // of the blocks `length` bytes need, the erase and blank check of
    // `count` 64 KB blocks, one page of up to 128 bytes, and a wait until
    // (register AND mask) = value, read every 10 ms. A wait fails when a
    // read fails; a `judged` wait also when time runs out. 1 or 0.
    int ScalerProgram(const BYTE* image, DWORD length);
    int ScalerEraseAll(DWORD length);
    int ScalerEraseBlocks(DWORD count);
    int ScalerWritePage(DWORD address, const BYTE* data, DWORD length);
    int ScalerWaitRegister(BYTE reg, BYTE mask, BYTE value, DWORD timeoutMs, bool judged = false);

private:
    // The hub's 32-byte status block (over the billboard connection when
    // one is open), filled with 0xFF first; true when read.
    bool ReadHubStatus(BYTE* block);
    // The batch hub updates (hub_production.cpp): the identity byte of the
    // open hub; 0 when it matches the file image, else the status id of the
    // first difference; the reset, update and re-check of the open hub,
    // which leave it closed (1 or 0).
    bool ReadHubIdentity(BYTE* identity);
    UINT CompareWithFile(const BYTE* status);
    bool VendorSettingMatches();
    int UpdateOpenHub(LPARAM hubNumber, WORD* version);
    // One register of the master; 1 or 0.
    int ScalerWrite(BYTE reg, BYTE value);
    int ScalerRead(BYTE reg, BYTE* value);
    // A request without data stage.
    int ScalerNoData(BYTE request, WORD value, WORD index);
    // The words at the two blank markers, read with vendor commands on: 1
    // both read (into `blank` whether both are FFFF), 0 the hub did not
    // open (nothing read), -1 a read after the open failed.
    int ReadBlankMarkers(bool* blank);
    int WriteDeviceImage(const std::wstring& file, bool text);
};

class CFlashInfo_PCIE : public CFlashInfo {};

// E-fuse classes (efuse_classes.cpp): a one-time-programmable block whose
// bits start at 0 and can each be set once, 40 bytes behind a hub, 8 on a
// PCIe controller.
class CMpFlow_Efuse : public CDevFlow {};
class CEfuseConfigInfo : public CMpFlow_Efuse {};
class CEfuseInfo : public CEfuseConfigInfo {
public:
    // The block behind a hub.
    static constexpr DWORD kEfuseSize = 40;

    // The flows over USB; each opens the device and leaves it closed.
    int ReadUsb();
    int UpdateUsb();
    int DownloadUsb();
    // The blank check of the device (the front ends' "Check").
    int CheckBlank();

    // `length` e-fuse bytes from offset 0, up to three tries.
    int MP_EfuseRead(BYTE* buffer, DWORD length);
    // The 40 bytes of `data`, up to three tries.
    int MP_EfuseWrite(const BYTE* data);
    // A new device image of the bus family's read size, read from the
    // e-fuse.
    int MP_EfuseReadToDevImage();
    // `count` bytes of a Type-C controller's e-fuse through its registers
    // over the CC line.
    int MP_EfuseReadCc(BYTE* buffer, DWORD count);
    static int IsEfuseBlank(const BYTE* data, DWORD length);
    static int IsEfuseProgrammable(const BYTE* current, const BYTE* next);

    // The device read size of the bus family in use.
    static DWORD ReadSize();

protected:
    int ProgramFlow(BYTE* source, DWORD length, BYTE* vendorArea, DWORD successId);
    // The image check of a USB block: locates its vendor area.
    int CheckUsbImage(BYTE* image);
    // The PCIe bodies: open, close, nothing done.
    int OpenOnly(DWORD errorId);
    int UpdateFromFile(const std::wstring& file);
    int ReadToFile(const std::wstring& file, bool text);
};

class CEfuseInfo_USB : public CEfuseInfo {
public:
    WORD GetVID(const BYTE* image, DWORD length) override;
    WORD GetPID(const BYTE* image, DWORD length) override;
    void SetVID(BYTE* image, DWORD length, WORD value) override;
    void SetPID(BYTE* image, DWORD length, WORD value) override;
    int SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer, const std::wstring& product,
                      const std::wstring& serialNumber) override;

    int ReadDevice() override;
    int EraseDevice() override;
    int UpdateDevice() override;
    int DownloadDevice() override;
    int CheckImage(BYTE* image) override;
    int UpdateCmd(const std::wstring& file) override;
    int ReadCmd(const std::wstring& file) override;
    int ReadTextCmd(const std::wstring& file) override;
};

class CEfuseInfo_PCIE : public CEfuseInfo {
public:
    WORD GetVID(const BYTE* image, DWORD length) override;
    WORD GetPID(const BYTE* image, DWORD length) override;
    void SetVID(BYTE* image, DWORD length, WORD value) override;
    void SetPID(BYTE* image, DWORD length, WORD value) override;
    int SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer, const std::wstring& product,
                      const std::wstring& serialNumber) override;

    int ReadDevice() override;
    int EraseDevice() override;
    int UpdateDevice() override;
    int DownloadDevice() override;
    int CheckImage(BYTE* image) override;
    int UpdateCmd(const std::wstring& file) override;
    int ReadCmd(const std::wstring& file) override;
    int ReadTextCmd(const std::wstring& file) override;
};

// Serial-flash classes: every operation keeps its CDevFlow default.
class CMpFlow_SerialFlash : public CDevFlow {
public:
    // The serial-flash classes have no ROM-mode open of their own.
    int MP_OpenRomDevice() override;
};
class CSerialFlashConfigInfo : public CMpFlow_SerialFlash {};
class CSerialFlashInfo : public CSerialFlashConfigInfo {};
class CSerialFlashInfo_USB : public CSerialFlashInfo {};
class CSerialFlashInfo_PCIE : public CSerialFlashInfo {};
