// The second half of the command-line mode: the option record becomes a
// configured chip operation object and the command runs through the
// dispatcher. Which settings a command reads depends on its group (the
// update X; the reads and the other commands V; the file version B; the
// erase E) and on the bus type, as the tables below list them.
#include <initializer_list>

#include "app/cmd_executor.h"

#include "app/address_text.h"
#include "app/ec_host_settings.h"
#include "app/parse_arg.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "engine/dev_cmd_dispatch.h"
#include "engine/dev_flow_factory.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";

// The function-local static is built on first use and returned by reference, so the setter at the
// end of the file can replace it for all later runs.
DevCmdDispatcher& Dispatcher() {
    static DevCmdDispatcher dispatcher;
    return dispatcher;
}

// An empty std::function tests as false, which is the normal state and leads to ExecuteDevCmd.
int Dispatch(char letter, const std::wstring& file) {
    if (Dispatcher()) return Dispatcher()(letter, file);
    return ExecuteDevCmd(letter, file);
}

// The "config.ini" keys of the command line.
enum class Key {
    ReadFlashStartAddr,
    GetIcStatus20Bytes,
    ReadVersionHexDisplay,
    SilenceRunTimes,
    ResetToFlashTimes,
    SaveResultFile,
    SetFlashProtectionUnlock,
    I2CSpecVer2,
    DwQrb,
    IsUpdateNoReset,
    BbOpenExFlag,
    BbPid,
    BbVid,
    HidPid,
    HidVid,
    PollingTimeoutMs,
    TimeoutMs,
    PchSmbusMemMap,
    ShowFwKernelVerFlag,
    ShowIcStatusDetail,
    EcHost,  // the whole EC host description
};

// GetInt takes the default first and GetHex takes it last; these two wrappers give both the same
// argument order.
DWORD Int(const CIniFile& ini, const char* key, int defaultValue) { return ini.GetInt(defaultValue, kConfigSection, key); }
DWORD Hex(const CIniFile& ini, const char* key, DWORD defaultValue) { return ini.GetHex(kConfigSection, key, defaultValue); }

// Ties each key to its INI name, its number base, its default and the field it fills. Apart from
// the EC host entry, each case assigns its field, so a key that is listed but absent from the INI
// overwrites the factory's value with the default given here. Most defaults are 0; the run count
// and the PCH memory map start from 1.
void ReadKey(const CIniFile& ini, CDevFlow& flow, Key key) {
    auto asInt = [](DWORD value) { return static_cast<int>(value); };
    switch (key) {
    case Key::ReadFlashStartAddr: flow.m_nReadStartAddr = asInt(Int(ini, "Read Flash Start Addr", 0)); break;
    case Key::GetIcStatus20Bytes: flow.m_bGetIcStatus20Bytes = asInt(Int(ini, "Get IC Status 20 Bytes", 0)); break;
    case Key::ReadVersionHexDisplay:
        flow.m_bReadVersionHexDisplay = asInt(Int(ini, "Read Version Hex Display", 0));
        break;
    case Key::SilenceRunTimes: flow.m_nRepeatCount = asInt(Int(ini, "Silence Run Times", 1)); break;
    case Key::ResetToFlashTimes: flow.m_nResetToFlashTimes = asInt(Int(ini, "Reset To Flash Times", 0)); break;
    case Key::SaveResultFile: flow.m_bSaveResultFile = asInt(Int(ini, "Save Result File", 0)); break;
    case Key::SetFlashProtectionUnlock:
        flow.m_bSetFlashProtectionUnlock = asInt(Int(ini, "Set Flash Protection Unlock", 0));
        break;
    case Key::I2CSpecVer2: flow.m_bI2CSpecVer2 = asInt(Int(ini, "I2C Spec Ver2", 0)); break;
    // Read as hexadecimal although the neighbouring switches are decimal, so a value of "10"
    // arrives as 16.
    case Key::DwQrb: flow.m_bDwQrb = asInt(Hex(ini, "Dw QRB", 0)); break;
    case Key::IsUpdateNoReset: flow.m_bIsUpdateNoReset = asInt(Int(ini, "IsUpdateNoReset", 0)); break;
    case Key::BbOpenExFlag: flow.m_bBBOpenEx = asInt(Int(ini, "BB OpenEx Flag", 0)); break;
    case Key::BbPid: flow.m_dwBBPid = Hex(ini, "BB PID", 0); break;
    case Key::BbVid: flow.m_dwBBVid = Hex(ini, "BB VID", 0); break;
    case Key::HidPid: flow.m_nHidPid = asInt(Hex(ini, "HID PID", 0x7299)); break;
    case Key::HidVid: flow.m_nHidVid = asInt(Hex(ini, "HID VID", 0xE4A2)); break;
    case Key::PollingTimeoutMs: flow.m_nPollingTimeoutMs = asInt(Int(ini, "PollingTimeoutMs", 0)); break;
    case Key::TimeoutMs: flow.m_nTimeoutMs = asInt(Int(ini, "TimeoutMs", 0)); break;
    case Key::PchSmbusMemMap: flow.m_bPchSmbusMemMap = asInt(Int(ini, "PCH Smbus Mem Map", 1)); break;
    case Key::ShowFwKernelVerFlag: flow.m_bShowFwKernelVer = asInt(Int(ini, "Show FW KernelVer Flag", 0)); break;
    case Key::ShowIcStatusDetail: flow.m_bShowIcStatusDetail = asInt(Int(ini, "Show IC Status Detail", 0)); break;
    case Key::EcHost: ReadEcHostSettings(ini, flow); break;
    }
}

void ReadKeys(CDevFlow& flow, std::initializer_list<Key> keys) {
    // Without an INI not even the defaults above are applied: the object keeps what the factory
    // gave it.
    if (g_pConfigIni == nullptr) return;
    for (Key key : keys) ReadKey(*g_pConfigIni, flow, key);
}

// The SMBus host of each bus type that names one (-1: the bus type keeps
// the factory's host and slave).
int HostOfBusType(BYTE busType) {
    // The host numbers follow their own count: bus type 3 is host 1 and bus type 5 is host 3.
    // Types 1 and 2 name no host.
    switch (busType) {
    case 0: return 0;
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    default: return -1;
    }
}

int BusFamilyOfBusType(BYTE busType) {
    switch (busType) {
    case 1: return USB;
    case 2: return CC;
    // Types 3 to 6 land here together with 0, and so does any value outside the table.
    default: return SM;
    }
}

// CreateDevFlow takes no arguments, so both globals are set before the call. The result is picked
// up from g_pDevFlow, which callers test for null before use.
void MakeFlashObject(int busFamily) {
    g_nProjectType = FLASH;
    g_nBusType = busFamily;
    CreateDevFlow();
}

}  // namespace

namespace {

using K = Key;

// The three version bytes of the record serve as bus, device and function here. The 64-bit
// settings are split into halves: 0x0000000100000002 puts 2 into the first value and 1 into the
// second.
void SetPchI2C(CDevFlow& flow, const CParseArg& record, std::uint64_t settings) {
    flow.m_byPchI2CBus = record.m_byVer1;
    flow.m_byPchI2CDev = record.m_byVer2;
    flow.m_byPchI2CFunc = record.m_byVer3;
    flow.m_nPchI2CValue1 = static_cast<int>(static_cast<std::uint32_t>(settings));
    flow.m_nPchI2CValue2 = static_cast<int>(static_cast<std::uint32_t>(settings >> 32));
    flow.m_bPreStep = record.m_bHasVersion;
}

// Prepares an update. The mode and the flash type are set for any bus type, then the table picks
// the INI keys that this bus type reads. A key missing from a row leaves the factory's value in
// place, so adding a setting means adding it to each row that needs it.
void SetupGroupX(CDevFlow& flow, const CParseArg& record, std::uint64_t settings) {
    flow.m_dwSMBusDLMode = 0;
    flow.FlashType = record.m_byFlashType;
    switch (record.m_byBusType) {
    case 0:
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::SilenceRunTimes,
                        K::ResetToFlashTimes, K::SaveResultFile, K::SetFlashProtectionUnlock, K::I2CSpecVer2,
                        K::DwQrb, K::IsUpdateNoReset});
        break;
    // The BB keys, which describe the USB device to open, appear in the rows of bus type 1.
    case 1:
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::BbOpenExFlag,
                        K::BbPid, K::BbVid, K::SilenceRunTimes, K::ResetToFlashTimes, K::SaveResultFile, K::DwQrb,
                        K::IsUpdateNoReset});
        break;
    case 2:
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::SilenceRunTimes,
                        K::ResetToFlashTimes, K::SaveResultFile, K::IsUpdateNoReset});
        break;
    case 3:
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::SilenceRunTimes,
                        K::ResetToFlashTimes, K::SaveResultFile, K::IsUpdateNoReset, K::HidPid, K::HidVid});
        break;
    // The one row of this group without IsUpdateNoReset, so that field stays as the factory set
    // it.
    case 4:
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::SilenceRunTimes,
                        K::ResetToFlashTimes, K::SaveResultFile, K::PollingTimeoutMs, K::TimeoutMs,
                        K::I2CSpecVer2});
        // Only the EC host passes the shut-down switch on.
        flow.m_bShutdownAfterSuccess = record.m_bShutdown;
        ReadKeys(flow, {K::EcHost});
        break;
    case 5:
        // The address of the PCH I2C controller comes from the command line, not from the INI.
        SetPchI2C(flow, record, settings);
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::SilenceRunTimes,
                        K::ResetToFlashTimes, K::SaveResultFile, K::IsUpdateNoReset});
        break;
    case 6:
        ReadKeys(flow, {K::ReadFlashStartAddr, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::SilenceRunTimes,
                        K::ResetToFlashTimes, K::SaveResultFile, K::PchSmbusMemMap, K::IsUpdateNoReset});
        break;
    default: break;
    }
}

// Prepares the reads and the other commands of this group. The flash type is passed on for bus
// type 4 alone, and the run count and result file keys are not read, unlike in an update.
void SetupGroupV(CDevFlow& flow, const CParseArg& record, std::uint64_t settings) {
    flow.m_dwSMBusDLMode = 0;
    switch (record.m_byBusType) {
    case 0:
        ReadKeys(flow, {K::ShowFwKernelVerFlag, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::I2CSpecVer2,
                        K::IsUpdateNoReset});
        break;
    case 1:
        ReadKeys(flow, {K::ShowFwKernelVerFlag, K::BbOpenExFlag, K::BbPid, K::BbVid, K::GetIcStatus20Bytes,
                        K::ReadVersionHexDisplay, K::IsUpdateNoReset});
        break;
    // The status detail switch is read in this row and in no other.
    case 2:
        ReadKeys(flow, {K::ShowFwKernelVerFlag, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay,
                        K::ShowIcStatusDetail, K::IsUpdateNoReset});
        break;
    case 3:
        ReadKeys(flow, {K::ShowFwKernelVerFlag, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::IsUpdateNoReset,
                        K::HidPid, K::HidVid});
        break;
    case 4:
        flow.FlashType = record.m_byFlashType;
        ReadKeys(flow, {K::PollingTimeoutMs, K::TimeoutMs, K::ShowFwKernelVerFlag, K::I2CSpecVer2, K::EcHost,
                        K::GetIcStatus20Bytes, K::ReadVersionHexDisplay});
        break;
    case 5:
        SetPchI2C(flow, record, settings);
        ReadKeys(flow, {K::ShowFwKernelVerFlag, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay, K::IsUpdateNoReset});
        break;
    case 6:
        ReadKeys(flow, {K::PchSmbusMemMap, K::ShowFwKernelVerFlag, K::GetIcStatus20Bytes, K::ReadVersionHexDisplay,
                        K::IsUpdateNoReset});
        break;
    default: break;
    }
}

// Serves both the file version and the erase command. The erase flag changes the key list for bus
// types 3 and 5: it adds the HID ids to the first and drops the reset count from the second.
void SetupGroupBE(CDevFlow& flow, const CParseArg& record, bool erase) {
    flow.m_dwSMBusDLMode = 0;
    flow.FlashType = record.m_byFlashType;
    switch (record.m_byBusType) {
    case 0:
    case 2: ReadKeys(flow, {K::SaveResultFile}); break;
    case 1: ReadKeys(flow, {K::BbOpenExFlag, K::BbPid, K::BbVid, K::SaveResultFile}); break;
    case 3:
        if (erase) ReadKeys(flow, {K::SaveResultFile, K::HidPid, K::HidVid});
        else ReadKeys(flow, {K::SaveResultFile});
        break;
    case 4: ReadKeys(flow, {K::SaveResultFile, K::PollingTimeoutMs, K::TimeoutMs, K::EcHost}); break;
    case 5:
        if (erase) ReadKeys(flow, {K::SilenceRunTimes, K::SaveResultFile});
        else ReadKeys(flow, {K::SilenceRunTimes, K::ResetToFlashTimes, K::SaveResultFile});
        break;
    case 6: ReadKeys(flow, {K::SaveResultFile, K::PchSmbusMemMap}); break;
    default: break;
    }
}

enum class Group { X, V, B, E };

// The order matters: the object is made first, since making it later would discard the settings,
// then the record's texts are read, the host and the group's settings are filled in, and the
// command is dispatched last.
void RunGroup(const CParseArg& record, Group group) {
    MakeFlashObject(BusFamilyOfBusType(record.m_byBusType));
    CDevFlow* flow = g_pDevFlow;
    if (flow == nullptr) return;
    int slave = 0;
    // The same text means different numbers by group: "204" is 0x204 for X and V but 204, that is
    // 0xCC, for B and E. An empty text gives 0 in both.
    if (group == Group::X || group == Group::V) HexRule(record.m_strSlaveAddr, slave);
    else DecimalRule(record.m_strSlaveAddr, slave);
    std::uint64_t settings = 0;
    if (group == Group::X || group == Group::V) settings = HexText64(record.m_strVerHex);
    // A bus type above 6 gets no settings, yet its command is still dispatched on the object as
    // the factory made it.
    if (record.m_byBusType <= 6) {
        const int host = HostOfBusType(record.m_byBusType);
        // Types 1 and 2 give -1 here, so a slave address typed for them is not passed on.
        if (host >= 0) {
            flow->SMHostType = host;
            flow->m_nSlaveAddr = slave;
        }
        switch (group) {
        case Group::X: SetupGroupX(*flow, record, settings); break;
        case Group::V: SetupGroupV(*flow, record, settings); break;
        case Group::B: SetupGroupBE(*flow, record, false); break;
        case Group::E: SetupGroupBE(*flow, record, true); break;
        }
    }
    // The return value is not used; the caller looks at g_dwErrorCode once the command has run.
    Dispatch(record.m_cCommand, record.m_strFilePath);
}

}  // namespace

// The replacement stays in force for later commands until this is called again.
void SetDevCmdDispatcherForTesting(DevCmdDispatcher dispatcher) { Dispatcher() = std::move(dispatcher); }

void CParseArg::Excute_Arg_Normal() {
    // Chooses by the command letter how much of the record is used: the four groups read the INI
    // by bus type, while the remaining letters set up the object from the record alone.
    switch (m_cCommand) {
    case 'X': RunGroup(*this, Group::X); return;
    case 'I':
    case 'R':
    case 'P':
    case 'K':
    case 'V':
    case 'S':
    case 'W': RunGroup(*this, Group::V); return;
    case 'B': RunGroup(*this, Group::B); return;
    case 'E': RunGroup(*this, Group::E); return;
    case 'C':
    case 'U':
        // The letter itself names the bus here, so the record's bus type and slave address play no
        // part.
        MakeFlashObject(m_cCommand == 'C' ? CC : USB);
        if (g_pDevFlow) Dispatch(m_cCommand, m_strFilePath);
        return;
    case 'T':
    case 'M': {
        MakeFlashObject(SM);
        CDevFlow* flow = g_pDevFlow;
        if (flow == nullptr) return;
        // The host number is taken straight from the record, without the translation from a bus
        // type.
        flow->SMHostType = m_byHostType;
        if (m_cCommand == 'M') flow->m_dwSMBusDLMode = 1;
        // Written directly into the object: an empty text sets 0, while "0x" with no digit after
        // it leaves the factory's slave address.
        DecimalRule(m_strSlaveAddr, flow->m_nSlaveAddr);
        // One typed address serves as both the flash and the ROM address: "44" puts 0x44 into
        // both. When the scan fails, neither field changes.
        if (m_cCommand == 'M' && ScanHex(m_strUpdateArg, flow->m_nSubDevFlashAddr))
            flow->m_nSubDevRomAddr = flow->m_nSubDevFlashAddr;
        Dispatch(m_cCommand, m_strFilePath);
        return;
    }
    case 'N': {
        MakeFlashObject(SM);
        CDevFlow* flow = g_pDevFlow;
        if (flow == nullptr) return;
        int slave = 0;
        HexRule(m_strSlaveAddr, slave);
        const std::uint64_t settings = HexText64(m_strVerHex);
        // Host 3 is the one that bus type 5 maps to, so the command uses PCH I2C whatever bus type
        // the record holds.
        flow->SMHostType = 3;
        flow->m_nSlaveAddr = slave;
        flow->m_dwSMBusDLMode = 0;
        SetPchI2C(*flow, *this, settings);
        Dispatch(m_cCommand, m_strFilePath);
        return;
    }
    default: PrintUsage(); return;
    }
}
