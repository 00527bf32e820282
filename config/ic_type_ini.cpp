/*
 * Picks one chip-type INI from the program folder and publishes its settings as globals that other
 * code reads, such as the string-area parser's chip name. The name is loaded or set first, the
 * folder scan fills the list, selection checks the name against that list and loads the file, and
 * only then does reading the settings see the new values. All these steps share the object behind
 * g_pIcTypeIni and do nothing while it is null.
 */
#include "config/ic_type_ini.h"

#include <algorithm>

#include "config/app_log.h"
#include "config/ini_file.h"
#include "config/paths.h"
#include "config/text_convert.h"
#include "platform/files.h"
#include "platform/text.h"

CIcTypeIni* g_pIcTypeIni = nullptr;
int g_nProjectType = FLASH;
int g_nBusType = USB;
std::wstring g_strIcName;
int g_nCustomizeSilence = 0;
int g_nUiMode = 0;

namespace {

const char kSection[] = "Cabraflux Config";

bool IsDotEntry(const std::wstring& name) {
    return name == L"." || name == L"..";
}

bool IsChipFamilyName(const std::wstring& icName) {
    return icName == L"HX8111" || icName == L"HX8112" || icName == L"HX8100";
}

// Sets code to the table's value for name; a name the table lacks (letter
// case matters) leaves code as it was.
void LookUpCode(const std::map<std::string, int>& table, const std::string& name, int& code) {
    // Uses find, not operator[], so an unknown name does not add an entry to the table.
    const auto entry = table.find(name);
    if (entry != table.end()) code = entry->second;
}

}  // namespace

// Lookups are exact, so the memory types are listed in two spellings each: "Flash" and "FLASH"
// match, "flash" does not.
CIcTypeIni::CIcTypeIni()
    : m_mapProjectType{{"Efuse", EFUSE},        {"EFUSE", EFUSE},          {"Flash", FLASH},
                       {"FLASH", FLASH},        {"Eeprom", EEPROM},        {"EEPROM", EEPROM},
                       {"SerialFlash", SERIALFLASH}, {"SERIALFLASH", SERIALFLASH}},
      m_mapBusType{{"USB", USB}, {"PCIE", PCIE}, {"SM", SM}, {"CC", CC}},
      m_mapDefBin{{"EFU_7382B", 2182}, {"EFU_7382C", 2183}, {"EFU_7382D", 2184},
                  {"EFU_7382", 2184},  {"EFP_7409", 2209},  {"EEU_7351", 7351},
                  {"EEU_7381", 7381},  {"EEU_7382", 7382},  {"EEU_7501", 7501},
                  {"EEP_7409", 7409},  {"EEU_8101", 5302},  {"EEU_8111", 5303},
                  {"EFU_8111", 5304},  {"EEU_8112", 5305}} {}

CIcTypeIni::~CIcTypeIni() = default;

void CIcTypeIni::AddIniName(const std::wstring& fileName) {
    if (fileName == L"config.ini") return;
    m_listIniNames.push_back(platform::UpperWide(fileName));
}

std::wstring CIcTypeIni::GetIniNameAt(int n) const {
    if (n < 0 || static_cast<std::size_t>(n) >= m_listIniNames.size()) return std::wstring();
    return m_listIniNames[static_cast<std::size_t>(n)];
}

void LoadIniNameSetting() {
    if (!g_pIcTypeIni || !g_pConfigIni) return;
    // The name is taken unchecked; SelectIcTypeIni replaces it if the scan did not list it.
    g_pIcTypeIni->m_strIniName = AnsiToCString(g_pConfigIni->GetValue(kSection, "Ini Name", ""));
}

void SaveIniNameSetting() {
    if (!g_pIcTypeIni || !g_pConfigIni) return;
    g_pConfigIni->SetValue(kSection, "Ini Name", CStringToAnsi(g_pIcTypeIni->m_strIniName));
}

void ScanIcTypeIniFiles() {
    if (!g_pIcTypeIni) return;
    // Emptied before the search, so a rescan adds no duplicates and a search that finds nothing
    // leaves an empty list.
    g_pIcTypeIni->m_listIniNames.clear();
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((GetExeDirectory() + L"*.ini").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // In a do-while, continue goes to the FindNextFileW test, so a skipped entry still moves
        // the search on.
        if (IsDotEntry(data.cFileName) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        g_pIcTypeIni->AddIniName(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

void SelectIcTypeIni() {
    CIcTypeIni* ini = g_pIcTypeIni;
    if (!ini) return;
    // Cleared before the empty-list return, so values of an earlier file do not outlive it.
    ini->Clear();
    ini->m_byLastWritePos = 0;
    ini->m_strIcName.clear();

    const auto& names = ini->m_listIniNames;
    if (names.empty()) {
        ini->m_strIniName.clear();
        return;
    }
    const bool listed = std::find(names.begin(), names.end(), ini->m_strIniName) != names.end();
    // The match is exact against upper-cased names: with A.INI and B.INI listed, "B.INI" is kept
    // but "b.ini" falls back to A.INI.
    if (names.size() == 1 || !listed) ini->m_strIniName = names.front();

    // The list holds upper-cased names; the file is found again on disk
    // whatever the case of its name there.
    ini->SetPath(GetExeDirectory() + ini->m_strIniName);
    ini->Load();
}

void SetIcTypeIniName(const std::wstring& name) {
    if (g_pIcTypeIni) g_pIcTypeIni->m_strIniName = name;
}

void ReadIcTypeSettings() {
    CIcTypeIni* ini = g_pIcTypeIni;
    if (!ini) return;
    const int section = ini->FindSection(kSection);
    // An unknown project or bus type keeps the global's previous value, while the settings read
    // below are overwritten on every call.
    LookUpCode(ini->m_mapProjectType, ini->GetValueAt(section, "Project Type", ""), g_nProjectType);
    LookUpCode(ini->m_mapBusType, ini->GetValueAt(section, "Bus Type", ""), g_nBusType);

    ini->m_strIcName = AnsiToCString(ini->GetValueAt(section, "Ic Name", ""));
    ini->m_nChipFamily = IsChipFamilyName(ini->m_strIcName) ? 1 : 0;
    // GetStringAreaLength compares this copy, so it must change together with the member.
    g_strIcName = ini->m_strIcName;

    g_nCustomizeSilence = static_cast<int>(ini->GetIntAt(section, 0, "Customize Silence"));
    g_nUiMode = static_cast<int>(ini->GetIntAt(section, 0, "Customize UI"));

    WriteLog(L"PROJECT_ProjectType : %d\n", g_nProjectType);
    WriteLog(L"PROJECT_BusType : %d\n", g_nBusType);
}

bool GetDefBinResourceId(int& resourceId) {
    if (!g_pIcTypeIni) return false;
    const int section = g_pIcTypeIni->FindSection(kSection);
    // The id is written only on a match; "EFU_7382" and "EFU_7382D" both give 2184.
    const auto entry = g_pIcTypeIni->m_mapDefBin.find(g_pIcTypeIni->GetValueAt(section, "Def Bin", ""));
    if (entry == g_pIcTypeIni->m_mapDefBin.end()) return false;
    resourceId = entry->second;
    return true;
}
