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

class CMpFlow : public CKovFun, public CMpConfig, public CShowInfo {
public:
    // 0: vendor commands off, every open device connection closed.
    virtual int CloseDevice();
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
};

class CMpFlow4 : public CMpFlow3 {
public:
    // 3: opens the device and brings it into ROM code.
    virtual int MP_OpenRomDevice();
};

class CMpFlow_Customize : public CMpFlow4 {};

// Slots 4 to 48: the accessors of CDevTypeInfoOps, with their defaults.
class CDevTypeInfo : public CMpFlow_Customize, public CDevTypeInfoOps, public CDataInfo, public CEestrFormat {
public:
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

// EEPROM classes.
class CMpFlow_Eeprom : public CDevFlow {};
class CEepromConfigInfo : public CMpFlow_Eeprom {};
class CEepromInfo : public CEepromConfigInfo {};

class CEepromInfo_USB : public CEepromInfo {
public:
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
};

class CFlashInfo_SM : public CFlashInfo {
public:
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
};

class CFlashInfo_USB : public CFlashInfo {
public:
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
};

class CFlashInfo_PCIE : public CFlashInfo {};

// E-fuse classes.
class CMpFlow_Efuse : public CDevFlow {};
class CEfuseConfigInfo : public CMpFlow_Efuse {};
class CEfuseInfo : public CEfuseConfigInfo {};

// The e-fuse classes override the same operations.
class CEfuseInfo_USB : public CEfuseInfo {
public:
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
class CMpFlow_SerialFlash : public CDevFlow {};
class CSerialFlashConfigInfo : public CMpFlow_SerialFlash {};
class CSerialFlashInfo : public CSerialFlashConfigInfo {};
class CSerialFlashInfo_USB : public CSerialFlashInfo {};
class CSerialFlashInfo_PCIE : public CSerialFlashInfo {};
