/*
 * Reads the chip's programming settings from the chip-type INI through one table, so that the
 * numeric getters share the same rules. A getter names its setting as a template argument; the row
 * is looked up at compile time and fixes section, key, default, variable width and kept bits.
 * StoreSetting fills a caller's variable and ReturnSetting hands the number back, both by way of
 * ReadNumber, which asks g_pIcTypeIni. The hub-level text has no row and goes to the INI directly.
 * Nothing is cached here, so a call reads whatever object g_pIcTypeIni points to at that moment.
 */
#include "config/settings_getters.h"

#include <cstddef>

#include "config/ic_type_ini.h"
#include "config/text_convert.h"

namespace {

// The section names and the keys in the table must match the INI's own spelling; with a wrong one
// the setting is not found and the getter falls back to its default.
constexpr char kConfig[] = "Cabraflux Config";
constexpr char kM1[] = "Vendor Info M1";
constexpr char kP2[] = "Vendor Info P2";
constexpr char kP3[] = "Vendor Info P3";

// How a getter hands its value over.
enum class Shape {
    Fixed,    // into the caller's variable, the row's default
    // The refusal also covers a default of 0, so a missing key can make such a getter return
    // false.
    NonZero,  // as Fixed, but a value of 0 is refused and not stored
    // The variable is read before it is written, so the caller must give it a value first.
    Caller,   // into the caller's variable, its content as the default
    // The caller cannot tell a missing key from one that holds the default.
    Returned, // as the result, the row's default
};

// Rows are found by id and not by position, so the order here need not follow the table. A new
// setting needs an enumerator, a row and a getter.
enum class Setting {
    ReadDelay, WriteDelay, EraseTimeout, FlashType, DelayAfterSetDl, RetryCnt, EecsPullUp,
    GpioControl, SmbusHostType, VdmEnable, CheckStatusEnable, ChangeMcuClkEnable,
    ChangeMcuClkValue, SmBusDlMode, SmBusSlaveAddrRom, SmBusSlaveAddrFlash, SmBusSlaveAddr,
    PchSmHostBus, PchSmHostDev, PchSmHostFunc, V518EcSlaveAddr, V518IdleTime,
    V518ProtocolIdleTime, IcPid, CheckIcPid, CheckIcStatusVid, CheckIcStatusVidValue,
    InstallDriver, UnInstallDriver, FlashCodeSize, FlashBlockSize, HubSetting, ForceReset2Flash,
    DisableReset2Rom, HubCount, LevelHub, MaxLun, LunInqProdStr, UiType,
};

constexpr DWORD kAllBits = 0xFFFFFFFFu;
// A setting with this mask keeps bits 0 to 7 of its number although its variable has four bytes:
// 0x1FF is stored as 0xFF.
constexpr DWORD kLowByte = 0xFFu;
// Only fills the column: StoreSetting does not look at the default of a Caller row.
constexpr INT kNoDefault = 0;  // Caller rows take the variable's content

struct SettingRow {
    Setting id;
    const char* section;
    const char* key;
    INT defaultValue;
    Shape shape;
    // Compared with the size of the getter's variable at compile time; Returned rows have no
    // variable, and their width is not checked.
    std::size_t width;  // bytes of the caller's variable
    DWORD keep;         // bits of the number that the setting keeps
};

// One row for each Setting. RowOf takes the first row with a matching id, so a second row for the
// same id would have no effect.
constexpr SettingRow kSettings[] = {
    {Setting::ReadDelay, kConfig, "Read Delay", 50, Shape::Fixed, 4, kAllBits},
    {Setting::WriteDelay, kConfig, "Write Delay", 10, Shape::Fixed, 4, kAllBits},
    {Setting::EraseTimeout, kConfig, "Erase Timeout", 25000, Shape::Fixed, 4, kAllBits},
    {Setting::FlashType, kConfig, "Flash Type", 1, Shape::Fixed, 4, kAllBits},
    {Setting::DelayAfterSetDl, kConfig, "Delay After SetDL", 3000, Shape::Fixed, 4, kAllBits},
    {Setting::RetryCnt, kConfig, "Retry Cnt", 0, Shape::Fixed, 4, kAllBits},
    {Setting::EecsPullUp, kConfig, "EECS PULL UP", 0, Shape::Fixed, 4, kLowByte},
    {Setting::GpioControl, kConfig, "GPIO Control", 0, Shape::Fixed, 4, kLowByte},
    {Setting::SmbusHostType, kConfig, "SMBUS Host Type", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::VdmEnable, kConfig, "VDM Enable", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::CheckStatusEnable, kConfig, "Check Status Enable", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::ChangeMcuClkEnable, kConfig, "Change MCU Clk Enable", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::ChangeMcuClkValue, kConfig, "Change MCU Clk Value", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::SmBusDlMode, kConfig, "SM Bus DL Mode", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::SmBusSlaveAddrRom, kConfig, "SM Bus Slave Addr Rom", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::SmBusSlaveAddrFlash, kConfig, "SM Bus Slave Addr Flash", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::SmBusSlaveAddr, kConfig, "SM Bus Slave Addr", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::PchSmHostBus, kConfig, "PCH SM Host Bus", kNoDefault, Shape::Caller, 1, kAllBits},
    {Setting::PchSmHostDev, kConfig, "PCH SM Host Dev", kNoDefault, Shape::Caller, 1, kAllBits},
    {Setting::PchSmHostFunc, kConfig, "PCH SM Host Func", kNoDefault, Shape::Caller, 1, kAllBits},
    {Setting::V518EcSlaveAddr, kConfig, "V518 EC Slave Addr", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::V518IdleTime, kConfig, "V518 idle time", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::V518ProtocolIdleTime, kConfig, "V518 protocol idle time", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::IcPid, kConfig, "IC PID", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::CheckIcPid, kConfig, "Check IC PID", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::CheckIcStatusVid, kConfig, "Check IC Status VID", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::CheckIcStatusVidValue, kConfig, "Check IC Status VID Value", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::InstallDriver, kConfig, "Install Driver", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::UnInstallDriver, kConfig, "UnInstall Driver", kNoDefault, Shape::Caller, 4, kAllBits},
    {Setting::FlashCodeSize, kM1, "Flash CodeSize", 0, Shape::NonZero, 4, kAllBits},
    {Setting::FlashBlockSize, kM1, "Flash BlockSize", 4096, Shape::NonZero, 4, kAllBits},
    {Setting::HubSetting, kM1, "HUB Setting", 0, Shape::Fixed, 4, kAllBits},
    {Setting::ForceReset2Flash, kM1, "ForceReset2Flash", 0, Shape::Fixed, 1, kAllBits},
    {Setting::DisableReset2Rom, kM1, "DisableReset2Rom", 0, Shape::Fixed, 1, kAllBits},
    {Setting::HubCount, kM1, "HUB Count", 1, Shape::Returned, 4, kAllBits},
    {Setting::LevelHub, kM1, "Level Hub", 0, Shape::Returned, 4, kAllBits},
    {Setting::MaxLun, kP2, "MaxLun", 0, Shape::Returned, 4, kAllBits},
    {Setting::LunInqProdStr, kP2, "LUN InqProdStr", 0, Shape::Returned, 4, kAllBits},
    {Setting::UiType, kP3, "UI Type", 0, Shape::Returned, 4, kAllBits},
};

// Returns a reference into the table, which a constexpr reference may bind to because kSettings
// has static storage.
constexpr const SettingRow& RowOf(Setting id) {
    for (const SettingRow& row : kSettings) {
        if (row.id == id) return row;
    }
    // Reaching a throw is not allowed in a constant expression, so a getter whose setting has no
    // row fails to compile instead of failing at run time.
    throw "setting without a row";  // only ever evaluated at compile time
}

// The number the key holds, or the default as it comes back through its
// decimal text (so a negative default keeps its bits).
DWORD ReadNumber(const SettingRow& row, INT defaultValue) {
    // Without a loaded description the default goes straight back; the cast keeps the bits, so -1
    // becomes 0xFFFFFFFF.
    if (g_pIcTypeIni == nullptr) return static_cast<DWORD>(defaultValue);
    return g_pIcTypeIni->GetIntAt(g_pIcTypeIni->FindSection(row.section), defaultValue, row.key);
}

// Serves the Fixed, NonZero and Caller shapes. T is deduced from the getter's pointer, so the
// getter's signature and the row's width are checked against each other when this is compiled.
template <Setting id, class T>
bool StoreSetting(T* value) {
    constexpr const SettingRow& row = RowOf(id);
    static_assert(row.shape != Shape::Returned, "a returned setting has no variable");
    // Without this check a one-byte setting could be given a DWORD variable, or the reverse, and
    // the cast below would hide the mismatch.
    static_assert(sizeof(T) == row.width, "the variable must have the setting's width");
    if (value == nullptr) return false;
    // A Caller row offers the variable's present content as the default, so a missing key writes
    // the same value back. A DWORD of 0xFFFFFFFF passes through INT as -1 and returns with the
    // same bits.
    const INT defaultValue = row.shape == Shape::Caller ? static_cast<INT>(*value) : row.defaultValue;
    // The mask is applied to the default as well as to a number from the INI, and before the test
    // for 0.
    const DWORD number = ReadNumber(row, defaultValue) & row.keep;
    // Returning before the assignment is what leaves the caller's variable untouched.
    if (row.shape == Shape::NonZero && number == 0) return false;
    *value = static_cast<T>(number);
    return true;
}

// The counterpart of StoreSetting for settings without a variable. It has no failure result: with
// no INI loaded the caller simply gets the row's default.
template <Setting id>
DWORD ReturnSetting() {
    constexpr const SettingRow& row = RowOf(id);
    static_assert(row.shape == Shape::Returned, "this setting goes into a variable");
    return ReadNumber(row, row.defaultValue) & row.keep;
}

}  // namespace

// From here on each getter only binds a public name to its Setting; a default or key is changed in
// the table, not here.
bool IniGetReadDelay(DWORD* value) { return StoreSetting<Setting::ReadDelay>(value); }
bool IniGetWriteDelay(DWORD* value) { return StoreSetting<Setting::WriteDelay>(value); }
bool IniGetEraseTimeout(DWORD* value) { return StoreSetting<Setting::EraseTimeout>(value); }
bool IniGetFlashType(DWORD* value) { return StoreSetting<Setting::FlashType>(value); }
bool IniGetDelayAfterSetDl(DWORD* value) { return StoreSetting<Setting::DelayAfterSetDl>(value); }
bool IniGetRetryCnt(DWORD* value) { return StoreSetting<Setting::RetryCnt>(value); }
bool IniGetEecsPullUp(DWORD* value) { return StoreSetting<Setting::EecsPullUp>(value); }
bool IniGetGpioControl(DWORD* value) { return StoreSetting<Setting::GpioControl>(value); }
// The getters from here to IniGetUnInstallDriver use Caller rows: initialise the variable before
// the call.
bool IniGetSmbusHostType(DWORD* value) { return StoreSetting<Setting::SmbusHostType>(value); }
bool IniGetVdmEnable(DWORD* value) { return StoreSetting<Setting::VdmEnable>(value); }
bool IniGetCheckStatusEnable(DWORD* value) { return StoreSetting<Setting::CheckStatusEnable>(value); }
bool IniGetChangeMcuClkEnable(DWORD* value) { return StoreSetting<Setting::ChangeMcuClkEnable>(value); }
bool IniGetChangeMcuClkValue(DWORD* value) { return StoreSetting<Setting::ChangeMcuClkValue>(value); }
bool IniGetSmBusDlMode(DWORD* value) { return StoreSetting<Setting::SmBusDlMode>(value); }
bool IniGetSmBusSlaveAddrRom(DWORD* value) { return StoreSetting<Setting::SmBusSlaveAddrRom>(value); }
bool IniGetSmBusSlaveAddrFlash(DWORD* value) { return StoreSetting<Setting::SmBusSlaveAddrFlash>(value); }
bool IniGetSmBusSlaveAddr(DWORD* value) { return StoreSetting<Setting::SmBusSlaveAddr>(value); }
// The three PCH getters fill one byte, so just the low 8 bits of the number arrive: 0x12C in the
// INI is stored as 0x2C.
bool IniGetPchSmHostBus(BYTE* value) { return StoreSetting<Setting::PchSmHostBus>(value); }
bool IniGetPchSmHostDev(BYTE* value) { return StoreSetting<Setting::PchSmHostDev>(value); }
bool IniGetPchSmHostFunc(BYTE* value) { return StoreSetting<Setting::PchSmHostFunc>(value); }
bool IniGetV518EcSlaveAddr(DWORD* value) { return StoreSetting<Setting::V518EcSlaveAddr>(value); }
bool IniGetV518IdleTime(DWORD* value) { return StoreSetting<Setting::V518IdleTime>(value); }
bool IniGetV518ProtocolIdleTime(DWORD* value) { return StoreSetting<Setting::V518ProtocolIdleTime>(value); }
bool IniGetIcPid(DWORD* value) { return StoreSetting<Setting::IcPid>(value); }
bool IniGetCheckIcPid(DWORD* value) { return StoreSetting<Setting::CheckIcPid>(value); }
bool IniGetCheckIcStatusVid(DWORD* value) { return StoreSetting<Setting::CheckIcStatusVid>(value); }
bool IniGetCheckIcStatusVidValue(DWORD* value) { return StoreSetting<Setting::CheckIcStatusVidValue>(value); }
bool IniGetInstallDriver(DWORD* value) { return StoreSetting<Setting::InstallDriver>(value); }
bool IniGetUnInstallDriver(DWORD* value) { return StoreSetting<Setting::UnInstallDriver>(value); }
// The default is 0, so a missing key returns false, just as a written 0 does.
bool IniGetFlashCodeSize(DWORD* value) { return StoreSetting<Setting::FlashCodeSize>(value); }
// Here a missing key gives 4096 and true; a 0 written in the INI is what makes it return false.
bool IniGetFlashBlockSize(DWORD* value) { return StoreSetting<Setting::FlashBlockSize>(value); }
bool IniGetHubSetting(DWORD* value) { return StoreSetting<Setting::HubSetting>(value); }
bool IniGetForceReset2Flash(BYTE* value) { return StoreSetting<Setting::ForceReset2Flash>(value); }
bool IniGetDisableReset2Rom(BYTE* value) { return StoreSetting<Setting::DisableReset2Rom>(value); }
DWORD IniGetHubCount() { return ReturnSetting<Setting::HubCount>(); }
DWORD IniGetLevelHub() { return ReturnSetting<Setting::LevelHub>(); }
DWORD IniGetMaxLun() { return ReturnSetting<Setting::MaxLun>(); }
DWORD IniGetLunInqProdStr() { return ReturnSetting<Setting::LunInqProdStr>(); }
DWORD IniGetUiType() { return ReturnSetting<Setting::UiType>(); }

// Levels count from 1. The result is empty for a lower level, without a loaded INI and for a
// missing key alike, so the caller cannot tell these cases apart.
std::wstring IniGetHubLevelString(INT n) {
    if (n < 1 || g_pIcTypeIni == nullptr) return std::wstring();
    // The number follows the key name without a space: level 2 reads "Hub Level2". The conversion
    // to wide text keeps at most 1023 units.
    return AnsiToCString(g_pIcTypeIni->GetValue(kM1, "Hub Level" + std::to_string(n), ""));
}
