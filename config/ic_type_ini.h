// The chip-type description: the chip-type INI of the program folder (any
// "*.ini" there but "config.ini") that says which memory of which chip family
// the program works on and over which bus, chosen at start-up, remembered as
// "Ini Name" in "config.ini" and never written itself.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/user_ini.h"
#include "platform/win_types.h"

// The memory a chip operation works on ("Project Type").
enum ProjectType { EFUSE = 0, FLASH = 1, EEPROM = 2, SERIALFLASH = 3 };

// The bus family a chip operation works over ("Bus Type").
enum BusType { USB = 0, PCIE = 1, SM = 2, CC = 3 };

class CIcTypeIni : public CUserIni4 {
public:
    CIcTypeIni();
    ~CIcTypeIni() override;

    // Appends the file name, upper-cased, to the name list, unless it is
    // exactly "config.ini" (letter case matters here).
    void AddIniName(const std::wstring& fileName);
    // The n-th listed name (0 first); empty past the end of the list.
    std::wstring GetIniNameAt(int n) const;

    // File name of the chosen chip-type INI as listed (upper case); empty
    // when the program folder holds none, and the INI part is then empty.
    std::wstring m_strIniName;
    // Upper-cased names of the chip-type INIs, in the folder's listing order.
    std::vector<std::wstring> m_listIniNames;
    // "Ic Name" of the chosen file.
    std::wstring m_strIcName;
    // 1 when the IC name is exactly "HX8111", "HX8112" or "HX8100".
    INT m_nChipFamily = 0;

    // Exact (case-sensitive) name tables: memory type, bus family and the
    // BINARY resource id of each default image.
    std::map<std::string, int> m_mapProjectType;
    std::map<std::string, int> m_mapBusType;
    std::map<std::string, int> m_mapDefBin;
};

// The one chip-type description; null before start-up and after exit.
extern CIcTypeIni* g_pIcTypeIni;
// Memory type the program works on (ProjectType); FLASH until read.
extern int g_nProjectType;
// Bus family the program works over (BusType); USB until read.
extern int g_nBusType;
// "Ic Name" of the chosen chip-type INI; empty until read.
extern std::wstring g_strIcName;
// "Customize Silence": 1 makes the command line print only its usage.
extern int g_nCustomizeSilence;
// "Customize UI": the front end the chip-type INI asks for.
extern int g_nUiMode;

// The chosen name from "Ini Name" of "Cabraflux Config" in the settings file.
void LoadIniNameSetting();
// Stores the chosen name as "Ini Name"; it reaches the disk with the
// settings file at exit.
void SaveIniNameSetting();
// Rebuilds the name list from the "*.ini" files of the program folder.
void ScanIcTypeIniFiles();
// Chooses the chip-type INI (the current name when it is listed exactly,
// else the first listed) and loads it into a cleared INI part.
void SelectIcTypeIni();
// Sets the chosen name; nothing is loaded until SelectIcTypeIni.
void SetIcTypeIniName(const std::wstring& name);
// Reads "Project Type", "Bus Type", "Ic Name", "Customize Silence" and
// "Customize UI" of the chosen file into the globals above and logs the
// two codes.
void ReadIcTypeSettings();
// True with the BINARY resource id of the default image that "Def Bin"
// names; false with the id untouched when it names none.
bool GetDefBinResourceId(int& resourceId);
