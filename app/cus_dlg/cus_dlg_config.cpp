/*
 * Moves the dialog's settings between an ini file and a CCusDlgConfig by walking tables. Load
 * takes the main section from Keys() and the EC sections from EcKeys(); Save walks lists of its
 * own that fix order and number format, and finds each value again by name through the reading
 * tables. Get and Set hide whether a key fills an int, a byte or a global, and since some keys
 * fill globals, loading one object changes state shared with the others. CheckFw1Pattern belongs
 * after Load, as it works on the path, pattern and switch that Load fills.
 */
#include "app/cus_dlg/cus_dlg_config.h"

#include <cstring>
#include <cwctype>

#include "app/ec_host_settings.h"
#include "config/ini_file.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/text_convert.h"

// Keys() points at both globals, so Load overwrites them and Save writes them out. A key missing
// from the file leaves them as they were.
BOOL g_bShowErrorInfo = 0;
BOOL g_bShowSuccessInfo = 0;

namespace {

constexpr const char* kSection = "Cabraflux Config";
// A default that is the member's (or global's) value before the read.
constexpr int kCurrent = 0x7FFFFFFF;

// Load branches on Hex alone. Int and Byte keys are both read with GetInt, and the cut to eight
// bits comes from the member pointer that Set finds.
enum class Read { Int, Byte, Hex };
enum class Form { Dec, Hex, Bool };

// One number key of "Cabraflux Config": the member (or global) it fills.
struct Key {
    const char* name;
    Read read;
    int defaultValue;
    // A table entry sets exactly one of these three pointers, and Get and Set use the first that
    // is not null. The builders N, B, H and G keep that rule.
    int CCusDlgConfig::*number = nullptr;
    BYTE CCusDlgConfig::*byte = nullptr;
    BOOL* global = nullptr;
};

// Leaving out def means a missing key keeps the member's present value; giving one means a missing
// key resets the member to that number.
Key N(const char* name, int CCusDlgConfig::*field, int def = kCurrent) { return {name, Read::Int, def, field}; }
Key B(const char* name, BYTE CCusDlgConfig::*field) { return {name, Read::Byte, kCurrent, nullptr, field}; }
Key H(const char* name, int CCusDlgConfig::*field) { return {name, Read::Hex, 0, field}; }
Key G(const char* name, BOOL* global) { return {name, Read::Int, kCurrent, nullptr, nullptr, global}; }

using C = CCusDlgConfig;

// Reading order, from "Bus Type" on.
const std::vector<Key>& Keys() {
    // Member pointers tie the table to no object, so one copy built on the first call serves them
    // all. A default given here wins over the member's initializer: m_nDev1Selected starts at 0,
    // but a file without "Update Dev1" sets it to 1. The same holds for "Rom Code Up Flag" and
    // "Silence Run Times".
    static const std::vector<Key> keys = {
        N("Bus Type", &C::m_nBusType, 0),
        B("Slave Addr", &C::m_byDev1SlaveAddr),
        B("EC Slave Addr", &C::m_byEcSlaveAddr),
        B("Slave Addr2", &C::m_byDev2SlaveAddr),
        N("Delay Between Multi Device ISP", &C::m_nMultiDevDelay, 3000),
        N("Flash Type", &C::m_nFlashType, 0),
        N("Update Dev1", &C::m_nDev1Selected, 1),
        N("Update Dev2", &C::m_nDev2Selected, 0),
        B("Sub Dev Rom Slave Addr1", &C::m_bySubRom1Addr),
        B("Sub Dev Flash Slave Addr1", &C::m_bySubFlash1Addr),
        B("Sub Dev Rom Slave Addr2", &C::m_bySubRom2Addr),
        B("Sub Dev Flash Slave Addr2", &C::m_bySubFlash2Addr),
        N("DL Sub Dev1", &C::m_nDev1SubDevice),
        N("DL Sub Dev2", &C::m_nDev2SubDevice),
        N("Show Erase", &C::m_nShowErase),
        N("Show DL oldbin", &C::m_nShowDlOldbin),
        N("I2C Spec Ver2", &C::m_nI2cSpec2),
        N("Show Read", &C::m_nShowRead),
        N("Show Read ADC", &C::m_nShowReadAdc),
        N("Show Read Register", &C::m_nShowReadRegister),
        N("Fix Selection", &C::m_nFixSelection),
        N("Lock FwPath", &C::m_nLockFwPath),
        N("Auto Start", &C::m_nAutoStart),
        N("Auto Close", &C::m_nAutoClose),
        N("Delay for DUD", &C::m_nDudDelay),
        N("Check FW path", &C::m_nCheckFwPath),
        N("Read FW version only", &C::m_nReadVersionOnly),
        N("Loop mode", &C::m_nLoopMode),
        G("Show ErrorInfo", &g_bShowErrorInfo),
        G("Show SuccessInfo", &g_bShowSuccessInfo),
        G("Dl oldbin", &g_bDlOldBin),
        G("Check I2C Master", &g_bCheckI2CMaster),
        G("SimpleLog", &g_bSimpleLog),
        G("Write Efuse", &g_bWriteEfuse),
        N("RW Flash Data", &C::m_nRwFlashData, 0),
        N("Rom Code Up Flag", &C::m_nRomCodeUpFlag, 1),
        N("BB Flash Data Enable", &C::m_nBbFlashDataEnable, 0),
        N("Write OZENEC Flag", &C::m_nWriteOzenecFlag, 0),
        N("Dw QRB", &C::m_nDwQrb, 0),
        N("PCH Lumo GPIO", &C::m_nPchLumoGpio, 0),
        N("Set Flash Protection Unlock", &C::m_nFlashUnlock, 0),
        N("Shut Down After Update", &C::m_nShutDownAfterUpdate, 0),
        N("Show Vid Pid", &C::m_nShowVidPid, 0),
        N("Show IC Status Detail", &C::m_nShowIcStatusDetail, 0),
        N("Read Flash After Update", &C::m_nReadFlashAfterUpdate, 0),
        N("Silence Run Times", &C::m_nSilenceRunTimes, 1),
        N("Reset To Flash Times", &C::m_nResetToFlashTimes, 0),
        N("PCH Smbus Mem Map", &C::m_nPchSmbusMemMap, 1),
        N("Show Flash Type", &C::m_nShowFlashType),
        N("Save Result File", &C::m_nSaveResultFile, 0),
        N("Read Flash Start Addr", &C::m_nReadStartAddr),
        N("Get IC Status 20 Bytes", &C::m_nGetIcStatus20Bytes),
        N("Read Version Hex Display", &C::m_nReadVersionHex),
        N("IsUpdateNoReset", &C::m_nUpdateNoReset),
        N("Show Smbus IIC Speed", &C::m_nShowSmbusIicSpeed),
        N("Hub Smbus Wr Bytes Flag", &C::m_nHubSmbusWrBytesFlag),
        N("Hub Smbus Write Bytes", &C::m_nHubSmbusWriteBytes),
        N("BB OpenEx Flag", &C::m_nBbOpenExFlag, 0),
        H("BB VID", &C::m_nBbVid),
        H("BB PID", &C::m_nBbPid),
        N("HID VID", &C::m_nHidVid),
        N("HID PID", &C::m_nHidPid),
        N("Show FW KernelVer Flag", &C::m_nShowFwKernelVer, 0),
        N("TimeoutMs", &C::m_nEcTimeoutMs, 2000),
        N("PollingTimeoutMs", &C::m_nEcPollingTimeoutMs, 5000),
        B("IIC Bus Number", &C::m_byPchI2cBus),
        B("IIC Dev Number", &C::m_byPchI2cDev),
        B("IIC Func Number", &C::m_byPchI2cFunc),
        N("IIC base Memery Address", &C::m_nPchI2cBaseAddr),
        N("IIC Select Flag", &C::m_nPchI2cSelect),
    };
    return keys;
}

// The match is exact, case included, so a name in the save lists must be spelled as in Keys(). The
// returned reference points to static storage and stays valid.
const Key& FindKey(const char* name) {
    for (const Key& key : Keys())
        if (std::strcmp(key.name, name) == 0) return key;
    // With no target pointer set, Get answers 0 for this entry and Set does nothing.
    static const Key none{"", Read::Int, 0};
    return none;  // not reached: the save list names only keys of the table
}

int Get(const CCusDlgConfig& c, const Key& key) {
    if (key.number) return c.*key.number;
    // BYTE is unsigned, so 0xD4 widens to 212 and not to a negative number.
    if (key.byte) return c.*key.byte;
    return key.global ? *key.global : 0;
}

// Every value arrives as 32 unsigned bits. An int member takes them as they are, so 0xFFFFFFFF
// becomes -1, while a byte member keeps the low eight, so 0x1D4 becomes 0xD4.
void Set(CCusDlgConfig& c, const Key& key, DWORD value) {
    if (key.number) c.*key.number = static_cast<int>(value);
    else if (key.byte) c.*key.byte = static_cast<BYTE>(value & 0xFF);
    else if (key.global) *key.global = static_cast<BOOL>(value);
}

// The EC host keys the dialog reads as flags ("64Bit Align" among them: it
// is a switch, whatever number the file holds).
bool IsEcFlag(const EcKey& key) { return key.flag != nullptr || std::strcmp(key.key, "64Bit Align") == 0; }

void SaveNumber(CIniFile& ini, const char* section, const char* key, int value, Form form) {
    switch (form) {
    case Form::Dec: ini.SetInt(section, key, value); break;
    case Form::Hex: ini.SetHex(section, key, static_cast<DWORD>(value)); break;
    // Any value other than 0 is written as 1, so a 5 held in memory does not survive a save and
    // reload.
    case Form::Bool: ini.SetBool(section, key, value != 0 ? 1 : 0); break;
    }
}

// The number keys of "Cabraflux Config" in writing order ("Flash Type"
// twice, as the file has always been written).
struct Saved {
    const char* name;
    Form form;
};
// "Bus Type" is absent because Save writes it itself, ahead of the bus type list. Keys that are
// read but stand in neither save list, such as "Loop mode" and "Lock FwPath", are not written by
// Save.
const std::vector<Saved>& SavedKeys() {
    static const std::vector<Saved> keys = {
        {"Slave Addr", Form::Hex}, {"Slave Addr2", Form::Hex},
        {"Delay Between Multi Device ISP", Form::Dec}, {"Flash Type", Form::Dec},
        {"Update Dev1", Form::Dec}, {"Update Dev2", Form::Dec}, {"Flash Type", Form::Dec},
        {"Sub Dev Rom Slave Addr1", Form::Hex}, {"Sub Dev Flash Slave Addr1", Form::Hex},
        {"Sub Dev Rom Slave Addr2", Form::Hex}, {"Sub Dev Flash Slave Addr2", Form::Hex},
        {"DL Sub Dev1", Form::Dec}, {"DL Sub Dev2", Form::Dec}, {"Fix Selection", Form::Dec},
        {"Auto Start", Form::Dec}, {"Auto Close", Form::Dec}, {"Delay for DUD", Form::Dec},
        {"Check FW path", Form::Dec},
    };
    return keys;
}
// A list of its own because the text key "FW path pattern" is written between the two groups, and
// SaveNumber handles numbers only.
const std::vector<Saved>& SavedKeysAfterPattern() {
    static const std::vector<Saved> keys = {
        {"Read FW version only", Form::Dec}, {"Show ErrorInfo", Form::Dec}, {"Show SuccessInfo", Form::Dec},
        {"Check I2C Master", Form::Dec}, {"SimpleLog", Form::Dec}, {"Write Efuse", Form::Dec},
        {"Dl oldbin", Form::Dec}, {"Show Read ADC", Form::Dec}, {"Show Read Register", Form::Dec},
        {"RW Flash Data", Form::Dec}, {"Rom Code Up Flag", Form::Dec}, {"Write OZENEC Flag", Form::Dec},
        {"BB Flash Data Enable", Form::Dec}, {"Dw QRB", Form::Dec}, {"PCH Lumo GPIO", Form::Dec},
        {"Set Flash Protection Unlock", Form::Dec}, {"Shut Down After Update", Form::Dec},
        {"Read Flash After Update", Form::Dec}, {"Show Flash Type", Form::Dec}, {"Show Vid Pid", Form::Dec},
        {"Show IC Status Detail", Form::Dec}, {"Show FW KernelVer Flag", Form::Dec},
        {"Read Flash Start Addr", Form::Dec}, {"Get IC Status 20 Bytes", Form::Dec},
        {"Read Version Hex Display", Form::Dec}, {"I2C Spec Ver2", Form::Dec}, {"IsUpdateNoReset", Form::Dec},
        {"Silence Run Times", Form::Dec}, {"Reset To Flash Times", Form::Dec}, {"PCH Smbus Mem Map", Form::Bool},
        {"Save Result File", Form::Dec},
    };
    return keys;
}

// A key name alone does not identify an EC value: kIo, kInit and kUninit are also key names inside
// "EC Config", and "DataPort Address" occurs in two sections. Lookups therefore need section and
// key together.
constexpr const char* kEc = "EC Config";
constexpr const char* kIo = "EC Internal IO Port";
constexpr const char* kInit = "Write Flag Init EC";
constexpr const char* kUninit = "Write Flag Uninit EC";
constexpr const char* kBlock = "EC Block RW Config";

struct SavedEc {
    const char* section;
    const char* key;
};
const std::vector<SavedEc>& SavedEcKeys() {
    // The lambda runs once, on the first call. The order of the push_back calls is the order in
    // which Save writes the keys.
    static const std::vector<SavedEc> keys = [] {
        std::vector<SavedEc> list = {{kEc, "CmdPort Address"}, {kEc, "DataPort Address"}, {kEc, "Base Address"},
                                     {kEc, "Custom"},          {kEc, "Channel Enable"},   {kEc, "Channel IoFlag"},
                                     {kEc, "Channel Value"},   {kEc, "Channel offset"}};
        for (const char* key : {"Protocol IoFlag", "Protocol offset", "Status IoFlag", "Status offset",
                                "Address IoFlag", "Address offset", "Command IoFlag", "Command offset",
                                "Data IoFlag", "Data offset", "Count IoFlag", "Count offset"})
            list.push_back({kEc, key});
        for (const char* key : {"SubType", "Write Flag Init EC", "Write Flag Uninit EC", "64Bit Align", "Enable Burst",
                                "EC Internal IO Port", "EC 8Byte Data", "Need Update Base Address"})
            list.push_back({kEc, key});
        for (const char* key : {"PagePort Address", "IndexPort Address", "DataPort Address", "PagePort Value"})
            list.push_back({kIo, key});
        // The section loop is the outer one, so the thirteen keys of kInit are complete before
        // those of kUninit begin.
        for (const char* section : {kInit, kUninit}) {
            for (const char* key : {"Write DataPort", "IndexPort Value", "CmdPort Value", "DataPort Value",
                                    "Memory Addr1", "Memory Addr2", "Memory Value1", "Memory Value2",
                                    "Write Reg IBE Addr1", "Write Reg IBE Addr2", "Write Reg IBE Value1",
                                    "Write Reg IBE Value2", "Delay"})
                list.push_back({section, key});
        }
        // Outside the loop because kInit does not get this key; it follows directly on the other
        // kUninit keys.
        list.push_back({kUninit, "Only Update"});
        // These strings are lookup keys and must match the spelling in EcKeys(), letter case
        // aside. Save passes over a name it cannot find without any message.
        for (const char* key :
             {"Status Check", "Read Status Register Offset", "Memory Addr1", "Memory Value1", "CmdPort Value1",
              "DataPort Value1", "CmdPort Value2", "DataPort Value2", "Block Count At Get Recevice Bytes",
              "Slave Addr Offset", "Write EC Register Offset At Get Recevice Bytes",
              "Clear Status And Set Protocol Write Block", "Clear Status And Set Protocol Read Block",
              "Set Protocol Receive Block", "Write Flag At Begin", "Write Flag Before Check Status",
              "Write Flag At Get Recevice Bytes", "Write Flag After Get Recevice Bytes"})
            list.push_back({kBlock, key});
        return list;
    }();
    return keys;
}

std::wstring ToLower(std::wstring text) {
    // towlower follows the current C locale and maps one wchar_t at a time, so the length of the
    // text does not change.
    for (wchar_t& ch : text) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    return text;
}

}  // namespace

CCusDlgConfig::CCusDlgConfig() {
    // Slot i belongs to EcKeys()[i], and nothing but the position links them. Load and Save index
    // both in step, so m_ecValues must keep this size and order.
    for (const EcKey& key : EcKeys()) m_ecValues.push_back(key.defaultValue);
}

// A linear search that returns the first match. The pointer leads into m_ecValues itself: writing
// through it changes the setting, and resizing the vector would invalidate it.
int* CCusDlgConfig::EcValue(const char* section, const char* key) {
    const std::vector<EcKey>& keys = EcKeys();
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (CIniFile::FoldCase(keys[i].section) == CIniFile::FoldCase(section) &&
            CIniFile::FoldCase(keys[i].key) == CIniFile::FoldCase(key))
            return &m_ecValues[i];
    return nullptr;
}

const int* CCusDlgConfig::EcValue(const char* section, const char* key) const {
    // The lookup modifies nothing, and the result turns const again on return, so both overloads
    // can share one search.
    return const_cast<CCusDlgConfig*>(this)->EcValue(section, key);
}

std::vector<int> ParseBusTypeList(const std::string& text) {
    // Commas are trimmed before blanks are removed, so "0, 2,4,," becomes "0, 2,4", then "0,2,4",
    // and gives 0, 2 and 4. A blank after the last comma stops the trimming: "1,2, " still ends in
    // an empty piece and gives 1, 2 and 0.
    std::string list = text;
    while (!list.empty() && list.back() == ',') list.pop_back();
    std::string packed;
    for (char ch : list)
        if (ch != ' ' && ch != '\t') packed += ch;
    // Nothing left (an empty key, or blanks before the trailing commas) offers every
    // type rather than a combo with nothing to choose.
    if (packed.empty()) return {0, 1, 2, 3, 4, 5, 6};
    std::vector<int> types;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = packed.find(',', start);
        // For "0,12" the first pass takes "0" and moves start to 2; the second finds no comma and
        // takes the rest, "12". Two commas in a row give an empty piece, so "1,,3" becomes 1, 0
        // and 3.
        const std::string piece = packed.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        types.push_back(static_cast<int>(StrToUL32(piece, 10)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return types;
}

std::wstring ConfigPathToLocal(const std::wstring& path, const std::wstring& exeDirectory) {
    if (path.empty() || path.front() == L'/') return path;
    // No separator is inserted, so exeDirectory must end in '/': "/opt/tool/" and "fw/a.bin" give
    // "/opt/tool/fw/a.bin".
    return exeDirectory + path;
}

// Only the file name is lower-cased here; the caller must pass the pattern already in lower case.
// Folders do not count: "/v7/Panel.bin" does not hold "v7" but does hold "panel". An empty pattern
// is found in every name.
bool FileNameHasPattern(const std::wstring& path, const std::wstring& lowerPattern) {
    const std::size_t slash = path.rfind(L'/');
    const std::wstring name = ToLower(slash == std::wstring::npos ? path : path.substr(slash + 1));
    return name.find(lowerPattern) != std::wstring::npos;
}

void CCusDlgConfig::Load(const CIniFile& ini) {
    const int section = ini.FindSection(kSection);
    m_strFw1Path = ConfigPathToLocal(AnsiToCString(ini.GetValueAt(section, "Download File", "")), GetExeDirectory());
    m_strFw2Path = ConfigPathToLocal(AnsiToCString(ini.GetValueAt(section, "Download File2", "")), GetExeDirectory());
    m_busTypeList = ParseBusTypeList(ini.GetValue(kSection, "Bus Type List", ""));
    for (const Key& key : Keys()) {
        // Hex keys do not know kCurrent, so their table default must be a real number. It is 0,
        // which means a missing "BB VID" or "BB PID" drops what the member held before.
        if (key.read == Read::Hex) {
            Set(*this, key, ini.GetHex(kSection, key.name, static_cast<DWORD>(key.defaultValue)));
            continue;
        }
        // The present value has to be fetched before Set overwrites it. Without "Slave Addr" in
        // the file, a new object passes 0xCC as the default and gets it back.
        const int def = key.defaultValue == kCurrent ? Get(*this, key) : key.defaultValue;
        // GetInt takes the default first, whereas GetHex above takes it last.
        Set(*this, key, ini.GetInt(def, kSection, key.name));
    }
    m_strFwPathPattern = AnsiToCString(ini.GetValue(kSection, "FW path pattern", ""));
    const std::vector<EcKey>& ecKeys = EcKeys();
    for (std::size_t i = 0; i < ecKeys.size(); ++i) {
        // The value already held is the default, so a second Load keeps earlier EC values for keys
        // the new file lacks and does not return to those of EcKeys().
        const DWORD value = ini.GetInt(m_ecValues[i], ecKeys[i].section, ecKeys[i].key);
        // Flags are reduced to 0 or 1 at once: "64Bit Align" given as 8 is held as 1.
        m_ecValues[i] = IsEcFlag(ecKeys[i]) ? (value != 0 ? 1 : 0) : static_cast<int>(value);
    }
}

bool CCusDlgConfig::CheckFw1Pattern() {
    // Leaving early also leaves the pattern's letter case as Load read it.
    if (!m_nCheckFwPath || m_strFw1Path.empty()) return true;
    // FileNameHasPattern expects this form. The change stays in the member, so a later Save writes
    // the pattern in lower case.
    m_strFwPathPattern = ToLower(m_strFwPathPattern);
    if (FileNameHasPattern(m_strFw1Path, m_strFwPathPattern)) return true;
    // With the path gone, a repeated call returns true through the first test, so the mismatch is
    // reported once. A Save after this writes an empty "Download File".
    m_strFw1Path.clear();
    return false;
}

void CCusDlgConfig::Save(CIniFile& ini) const {
    // The path goes out in the completed form Load gave it. It then begins with '/', so the next
    // Load adds no folder a second time.
    ini.SetValue(kSection, "Download File", CStringToAnsi(m_strFw1Path));
    ini.SetValue(kSection, "Download File2", CStringToAnsi(m_strFw2Path));
    ini.SetInt(kSection, "Bus Type", m_nBusType);
    std::string list;
    // Commas go only between numbers: 0, 2 and 4 give "0,2,4". An empty list is written as empty
    // text, which the next Load turns into 0 to 6.
    for (std::size_t i = 0; i < m_busTypeList.size(); ++i)
        list += (i ? "," : "") + std::to_string(m_busTypeList[i]);
    ini.SetValue(kSection, "Bus Type List", list);
    for (const Saved& saved : SavedKeys()) SaveNumber(ini, kSection, saved.name, Get(*this, FindKey(saved.name)), saved.form);
    ini.SetValue(kSection, "FW path pattern", CStringToAnsi(m_strFwPathPattern));
    for (const Saved& saved : SavedKeysAfterPattern())
        SaveNumber(ini, kSection, saved.name, Get(*this, FindKey(saved.name)), saved.form);
    const std::vector<EcKey>& ecKeys = EcKeys();
    for (const SavedEc& saved : SavedEcKeys()) {
        const int* value = EcValue(saved.section, saved.key);
        if (!value) continue;
        // The pointer's distance from the start of m_ecValues is the key's index, and the same
        // index finds its entry in EcKeys(). This works only while EcValue returns a pointer into
        // that vector and not to a copy.
        const EcKey& key = ecKeys[static_cast<std::size_t>(value - m_ecValues.data())];
        // EC values that are not flags are written in hex throughout, unlike the main section,
        // where the save lists choose the form key by key.
        SaveNumber(ini, saved.section, saved.key, *value, IsEcFlag(key) ? Form::Bool : Form::Hex);
    }
}
