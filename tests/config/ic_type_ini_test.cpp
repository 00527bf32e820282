/*
 * Checks how a chip-type INI is listed, chosen and read into process-wide settings, and how the
 * choice is stored for the next start. The steps talk through globals: the name goes from
 * g_pConfigIni into g_pIcTypeIni, a scan fills the name list, selection picks an entry and loads
 * its file, and reading copies the values into g_nProjectType, g_nBusType and the others. The
 * early tests take single steps on descriptions built in memory; the later ones run the whole
 * sequence on a program folder and compare the files left on disk. Because of the shared globals,
 * the fixture resets them around each test.
 */
#include "config/ic_type_ini.h"

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "tests/support/temp_folder.h"


namespace {

// Resets every process-wide value these tests touch, before and after.
class IcTypeTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    // Deletes what a test has left in the globals, so tests may create a description or settings
    // object there and need not free it.
    void TearDown() override { Reset(); }
    static void Reset() {
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        g_nProjectType = FLASH;
        g_nBusType = USB;
        g_strIcName.clear();
        g_nCustomizeSilence = 0;
        g_nUiMode = 0;
    }
};

// A chip-type description holding one "Cabraflux Config" value.
void UseChipType(const std::string& key, const std::string& value) {
    // Puts a new description in place of the old one, so a second call in the same test also drops
    // the keys set before. The global owns the object.
    delete g_pIcTypeIni;
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->SetValue("Cabraflux Config", key, value);
}

// ---------------------------------------------------------------------------
// The name tables

struct CodeCase {
    const char* text;
    // For the default images, -1 also means that the lookup returns false.
    int expected;  // -1: the previous value stays
};

// GoogleTest finds this overload by the argument's type and uses it to name the parameter. The
// quotes make the blank in "EEPROM " visible.
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ProjectTypeNames : public IcTypeTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ProjectTypeNames, SetTheMemoryTypeOnlyWhenSpelledExactly) {
    UseChipType("Project Type", GetParam().text);
    // 99 is no code in the table, so a value that was left alone can be told from one that was
    // set.
    g_nProjectType = 99;
    ReadIcTypeSettings();
    EXPECT_EQ(g_nProjectType, GetParam().expected < 0 ? 99 : GetParam().expected);
}

// Two spellings are accepted per type, and the comparison is exact: "Serialflash" fails on one
// letter's case and "EEPROM " on its trailing blank.
INSTANTIATE_TEST_SUITE_P(Table, ProjectTypeNames,
                         ::testing::Values(CodeCase{"Efuse", 0}, CodeCase{"EFUSE", 0}, CodeCase{"Flash", 1},
                                           CodeCase{"FLASH", 1}, CodeCase{"Eeprom", 2}, CodeCase{"EEPROM", 2},
                                           CodeCase{"SerialFlash", 3}, CodeCase{"SERIALFLASH", 3},
                                           CodeCase{"eeprom", -1}, CodeCase{"EEPROM ", -1},
                                           CodeCase{"Serialflash", -1}, CodeCase{"", -1}));

class BusTypeNames : public IcTypeTest, public ::testing::WithParamInterface<CodeCase> {};

// The bus is accepted by name alone. The text "2" changes nothing, although 2 is the code that
// "SM" gives.
TEST_P(BusTypeNames, SetTheBusFamilyOnlyWhenSpelledExactly) {
    UseChipType("Bus Type", GetParam().text);
    g_nBusType = 99;
    ReadIcTypeSettings();
    EXPECT_EQ(g_nBusType, GetParam().expected < 0 ? 99 : GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BusTypeNames,
                         ::testing::Values(CodeCase{"USB", 0}, CodeCase{"PCIE", 1}, CodeCase{"SM", 2},
                                           CodeCase{"CC", 3}, CodeCase{"sm", -1}, CodeCase{"2", -1},
                                           CodeCase{"Usb", -1}));

class DefBinNames : public IcTypeTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(DefBinNames, GiveTheResourceIdOfTheDefaultImage) {
    UseChipType("Def Bin", GetParam().text);
    // -5 is no resource id in the table; it must survive a lookup that returns false.
    int id = -5;
    EXPECT_EQ(GetDefBinResourceId(id), GetParam().expected >= 0);
    EXPECT_EQ(id, GetParam().expected >= 0 ? GetParam().expected : -5);
}

// The ids cannot be worked out from the names: EEU_7351 gives 7351 but EEU_8101 gives 5302.
// EFU_7382 shares 2184 with EFU_7382D, and EFU_7382E is refused, so a known beginning is not
// enough.
INSTANTIATE_TEST_SUITE_P(
    Table, DefBinNames,
    ::testing::Values(CodeCase{"EFU_7382B", 2182}, CodeCase{"EFU_7382C", 2183}, CodeCase{"EFU_7382D", 2184},
                      CodeCase{"EFU_7382", 2184}, CodeCase{"EFP_7409", 2209}, CodeCase{"EEU_7351", 7351},
                      CodeCase{"EEU_7381", 7381}, CodeCase{"EEU_7382", 7382}, CodeCase{"EEU_7501", 7501},
                      CodeCase{"EEP_7409", 7409}, CodeCase{"EEU_8101", 5302}, CodeCase{"EEU_8111", 5303},
                      CodeCase{"EFU_8111", 5304}, CodeCase{"EEU_8112", 5305}, CodeCase{"efu_7382", -1},
                      CodeCase{"", -1}, CodeCase{"EFU_7382E", -1}));

TEST_F(IcTypeTest, DefBinWithoutADescriptionOrSectionIsFalse) {
    int id = -5;
    // No description exists at this point, so the lookup has to cope with a null g_pIcTypeIni.
    EXPECT_FALSE(GetDefBinResourceId(id));
    g_pIcTypeIni = new CIcTypeIni;
    // The key and its value are valid but sit in another section, which must not be searched.
    g_pIcTypeIni->SetValue("Other", "Def Bin", "EFU_7382");
    EXPECT_FALSE(GetDefBinResourceId(id));
    EXPECT_EQ(id, -5);
}

struct IcNameCase {
    const char* text;
    int family;
};

void PrintTo(const IcNameCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class IcNames : public IcTypeTest, public ::testing::WithParamInterface<IcNameCase> {};

TEST_P(IcNames, SetTheChipFamilyFlagOnlyForTheThreeNames) {
    UseChipType("Ic Name", GetParam().text);
    // Must follow UseChipType, which creates the object. Starting from 7 shows that an unknown
    // name sets the flag to 0, unlike the type and bus codes, which keep their previous value.
    g_pIcTypeIni->m_nChipFamily = 7;
    ReadIcTypeSettings();
    EXPECT_EQ(g_pIcTypeIni->m_nChipFamily, GetParam().family);
    // The name is stored as it was read, even when it is not one of the three: "HX8112 " keeps its
    // blank and gets family 0.
    EXPECT_EQ(g_strIcName, platform::Utf8ToWide(GetParam().text));
    EXPECT_EQ(g_pIcTypeIni->m_strIcName, g_strIcName);
}

INSTANTIATE_TEST_SUITE_P(Table, IcNames,
                         ::testing::Values(IcNameCase{"HX8111", 1}, IcNameCase{"HX8112", 1},
                                           IcNameCase{"HX8100", 1}, IcNameCase{"hx8112", 0},
                                           IcNameCase{"HX8112 ", 0}, IcNameCase{"HX8101", 0},
                                           IcNameCase{"", 0}));

TEST_F(IcTypeTest, IcNameIsReadFromTheAnsiCodePage) {
    // In the Windows-1252 code page 0xE9 is é and 0x80 is the euro sign. Taken as UTF-8 these
    // bytes would be malformed.
    UseChipType("Ic Name", "Caf\xe9\x80");
    ReadIcTypeSettings();
    EXPECT_EQ(g_strIcName, L"Caf\u00e9\u20ac");
}

TEST_F(IcTypeTest, CustomizeValuesAreNumbersWithDefaultZero) {
    // The prefix decides the base: "0x1" is hexadecimal and gives 1, "010" is octal and gives 8.
    UseChipType("Customize Silence", "0x1");
    g_pIcTypeIni->SetValue("Cabraflux Config", "Customize UI", "010");
    ReadIcTypeSettings();
    EXPECT_EQ(g_nCustomizeSilence, 1);
    EXPECT_EQ(g_nUiMode, 8);

    // The new description has neither key. Both values must fall back to 0 and not stay at 5, in
    // contrast to the project and bus types.
    UseChipType("Nothing", "");
    g_nCustomizeSilence = 5;
    g_nUiMode = 5;
    ReadIcTypeSettings();
    EXPECT_EQ(g_nCustomizeSilence, 0);
    EXPECT_EQ(g_nUiMode, 0);
}

TEST_F(IcTypeTest, StartValues) {
    EXPECT_EQ(g_nProjectType, FLASH);
    EXPECT_EQ(g_nBusType, USB);
    // A new description has no path and no sections; it gets its content later, from selection.
    CIcTypeIni ini;
    EXPECT_TRUE(ini.m_strIniName.empty());
    EXPECT_TRUE(ini.m_listIniNames.empty());
    EXPECT_EQ(ini.m_nChipFamily, 0);
    EXPECT_TRUE(ini.GetPath().empty());
    EXPECT_TRUE(ini.Sections().empty());
}

// ---------------------------------------------------------------------------
// The name list

TEST_F(IcTypeTest, AddIniNameLeavesOutExactlyConfigIniAndUpperCases) {
    CIcTypeIni ini;
    ini.AddIniName(L"config.ini");
    // The name is compared before it is upper-cased and with regard to case. "config.ini" is
    // therefore left out, while "Config.ini" stays and is listed as CONFIG.INI.
    ini.AddIniName(L"Config.ini");
    ini.AddIniName(L"b.ini");
    ini.AddIniName(L"\u00e9t\u00e9.ini");
    EXPECT_EQ(ini.m_listIniNames, (std::vector<std::wstring>{L"CONFIG.INI", L"B.INI", L"\u00c9T\u00c9.INI"}));
    EXPECT_EQ(ini.GetIniNameAt(0), L"CONFIG.INI");
    EXPECT_EQ(ini.GetIniNameAt(2), L"\u00c9T\u00c9.INI");
    // An index past the end or below 0 gives an empty name, as does index 0 of an empty list.
    EXPECT_EQ(ini.GetIniNameAt(3), L"");
    EXPECT_EQ(ini.GetIniNameAt(-1), L"");
    EXPECT_EQ(CIcTypeIni().GetIniNameAt(0), L"");
}

TEST_F(IcTypeTest, ScanListsTheIniFilesOfTheProgramFolder) {
    ProgramFolder folder;
    folder.Write("config.ini", "");
    folder.Write("b.ini", "");
    folder.Write("a.INI", "");
    folder.Write("readme.txt", "");
    folder.Write("c.ini.bak", "");
    // A folder with a matching name must not be listed; the file a.INI must, whatever the case of
    // its extension.
    std::filesystem::create_directory(folder.Host("x.ini"));
    g_pIcTypeIni = new CIcTypeIni;
    // A scan replaces the list, so this old entry has to be gone afterwards.
    g_pIcTypeIni->m_listIniNames = {L"OLD.INI"};
    ScanIcTypeIniFiles();
    EXPECT_EQ(g_pIcTypeIni->m_listIniNames, (std::vector<std::wstring>{L"A.INI", L"B.INI"}));
}

TEST_F(IcTypeTest, ScanListsASettingsFileStoredInAnotherCase) {
    ProgramFolder folder;
    // Goes through the same exact comparison as AddIniName: a settings file stored with a capital
    // C is listed like a chip-type file.
    folder.Write("Config.ini", "");
    g_pIcTypeIni = new CIcTypeIni;
    ScanIcTypeIniFiles();
    EXPECT_EQ(g_pIcTypeIni->m_listIniNames, (std::vector<std::wstring>{L"CONFIG.INI"}));
}

TEST_F(IcTypeTest, ScanOfAFolderWithoutIniFilesGivesAnEmptyList) {
    ProgramFolder folder;
    g_pIcTypeIni = new CIcTypeIni;
    // The old entry has to go even though the scan finds nothing to put in its place.
    g_pIcTypeIni->m_listIniNames = {L"OLD.INI"};
    ScanIcTypeIniFiles();
    EXPECT_TRUE(g_pIcTypeIni->m_listIniNames.empty());
}

// ---------------------------------------------------------------------------
// Selection

struct SelectCase {
    // Also becomes part of the test's name, so it may hold just letters, digits and underscores.
    const char* name;
    std::vector<std::wstring> list;
    std::wstring current;
    std::wstring chosen;
};

void PrintTo(const SelectCase& c, std::ostream* os) {
    *os << c.name;
}

class Selection : public IcTypeTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Selection, KeepsAListedNameElseTakesTheFirst) {
    const SelectCase& c = GetParam();
    ProgramFolder folder;
    folder.Write("a.ini", "[Cabraflux Config]\nIc Name=from a\n");
    folder.Write("b.ini", "[Cabraflux Config]\nIc Name=from b\n");
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->m_listIniNames = c.list;
    // Selection reads the wanted name from the description, so it has to be set before
    // SelectIcTypeIni runs.
    SetIcTypeIniName(c.current);
    SelectIcTypeIni();
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, c.chosen);
    // The upper-cased name finds the lower-case file.
    const std::string expected = c.chosen == L"A.INI" ? "from a" : "from b";
    EXPECT_EQ(g_pIcTypeIni->GetValue("Cabraflux Config", "Ic Name", ""), expected);
    // The path is built from the listed, upper-cased name and not from the name on disk, so
    // opening the file depends on a lookup that ignores case.
    EXPECT_EQ(g_pIcTypeIni->GetPath(), folder.Wide() + L"/" + c.chosen);
}

// The wanted name is matched with regard to case, so "b.ini" misses B.INI and the first entry is
// taken. With one entry the wanted name plays no part.
INSTANTIATE_TEST_SUITE_P(
    Table, Selection,
    ::testing::Values(SelectCase{"ListedName", {L"A.INI", L"B.INI"}, L"B.INI", L"B.INI"},
                      SelectCase{"NameInOtherCase", {L"A.INI", L"B.INI"}, L"b.ini", L"A.INI"},
                      SelectCase{"UnlistedName", {L"A.INI", L"B.INI"}, L"Z.INI", L"A.INI"},
                      SelectCase{"NoName", {L"A.INI", L"B.INI"}, L"", L"A.INI"},
                      SelectCase{"OneEntryWinsOverAnyName", {L"B.INI"}, L"A.INI", L"B.INI"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IcTypeTest, SelectionStartsFromAnEmptyDescription) {
    ProgramFolder folder;
    folder.Write("a.ini", ";head\n[Cabraflux Config]\nIc Name=A\n");
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->m_listIniNames = {L"A.INI"};
    // State left from an earlier choice: a section that is in no file, a write position and a chip
    // name. Selection must clear them all before loading.
    g_pIcTypeIni->SetValue("Changed", "In", "memory");
    g_pIcTypeIni->m_byLastWritePos = 9;
    g_pIcTypeIni->m_strIcName = L"old";
    SelectIcTypeIni();
    EXPECT_EQ(g_pIcTypeIni->SectionNames(), std::vector<std::string>{"Cabraflux Config"});
    // A comment is held without its leading semicolon.
    EXPECT_EQ(g_pIcTypeIni->HeaderComments(), std::vector<std::string>{"head"});
    EXPECT_EQ(g_pIcTypeIni->m_byLastWritePos, 0);
    // The file does contain "Ic Name=A", but selection just loads it; the member is filled later
    // by ReadIcTypeSettings.
    EXPECT_TRUE(g_pIcTypeIni->m_strIcName.empty());
}

TEST_F(IcTypeTest, SelectionWithAnEmptyListLoadsNothing) {
    ProgramFolder folder;
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->SetPath(L"/kept/path.ini");
    g_pIcTypeIni->SetValue("Old", "k", "v");
    SetIcTypeIniName(L"A.INI");
    SelectIcTypeIni();
    // With nothing to choose from, the wanted name is cleared along with the old sections, while
    // the path stays.
    EXPECT_TRUE(g_pIcTypeIni->m_strIniName.empty());
    EXPECT_TRUE(g_pIcTypeIni->Sections().empty());
    EXPECT_EQ(g_pIcTypeIni->GetPath(), L"/kept/path.ini");

    // Reading from an empty description keeps the project and bus types, since an absent value
    // matches no entry of the name tables.
    g_nProjectType = 3;
    g_nBusType = 2;
    ReadIcTypeSettings();
    EXPECT_EQ(g_nProjectType, 3);
    EXPECT_EQ(g_nBusType, 2);
    EXPECT_TRUE(g_strIcName.empty());
}

TEST_F(IcTypeTest, IniNameGoesBetweenTheSettingsFileAndTheDescription) {
    g_pConfigIni = new CIniFile;
    // The settings object holds bytes of the code page and the description holds wide text, so the
    // name is converted on load and back on save; É is 0xC9 here.
    g_pConfigIni->SetValue("Cabraflux Config", "Ini Name", "\xc9T\xc9.INI");
    g_pIcTypeIni = new CIcTypeIni;
    LoadIniNameSetting();
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"\u00c9T\u00c9.INI");
    // Changed between load and save to show that the description's current name is stored, not the
    // one loaded earlier.
    SetIcTypeIniName(L"B\u00c9.INI");
    SaveIniNameSetting();
    EXPECT_EQ(g_pConfigIni->GetValue("Cabraflux Config", "Ini Name", ""), "B\xc9.INI");
}

TEST_F(IcTypeTest, StepsWithoutTheirObjectsDoNothing) {
    // Both global objects are null here, and each step has to return without touching the
    // settings.
    LoadIniNameSetting();
    SaveIniNameSetting();
    ScanIcTypeIniFiles();
    SelectIcTypeIni();
    SetIcTypeIniName(L"A.INI");
    ReadIcTypeSettings();
    EXPECT_EQ(g_nProjectType, FLASH);
    g_pIcTypeIni = new CIcTypeIni;
    // Now the description exists but the settings object does not. Loading must then keep the name
    // already there instead of clearing it.
    g_pIcTypeIni->m_strIniName = L"KEEP.INI";
    LoadIniNameSetting();
    SaveIniNameSetting();
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"KEEP.INI");
}

// ---------------------------------------------------------------------------
// Start to exit on a program folder, in the order the shell and the engine
// run the steps

void StartUp() {
    ::testing::internal::CaptureStdout();
    // The order matters: loading the name needs both objects, selection needs the name and the
    // scanned list, and reading the settings needs the file that selection loaded.
    OpenConfigIni();
    if (!g_pIcTypeIni) g_pIcTypeIni = new CIcTypeIni;
    LoadIniNameSetting();
    ScanIcTypeIniFiles();
    SelectIcTypeIni();
    ReadIcTypeSettings();
    ::testing::internal::GetCapturedStdout();
}

void ShutDown() {
    if (g_pIcTypeIni) {
        // Has to come before the delete, as the name lives in the description, and before the
        // settings are written and closed below, or the choice would miss the file.
        SaveIniNameSetting();
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
    }
    SaveAndCloseIniFiles();
}

struct CycleCase {
    const char* name;
    // Differs from chosen when the name is not in the list, is spelled in another case, or loses
    // to a single file.
    const char* iniName;  // "Ini Name" in config.ini at start
    std::vector<const char*> chipTypeFiles;
    const char* chosen;
    int projectType;
    int busType;
};

void PrintTo(const CycleCase& c, std::ostream* os) {
    *os << c.name;
}

class StartToExit : public IcTypeTest, public ::testing::WithParamInterface<CycleCase> {};

// Other names get the third text, which has no "Ic Name". The lines end in a bare \n, so a file
// that was saved again with \r\n would no longer match.
const char* ChipTypeContent(const std::string& file) {
    if (file == "a.ini") return "[Cabraflux Config]\nProject Type=EEPROM\nBus Type=SM\nIc Name=HX8111\n";
    if (file == "b.ini") return "[Cabraflux Config]\nProject Type=Efuse\nBus Type=CC\nIc Name=HX7382\n";
    return "[Cabraflux Config]\nProject Type=SerialFlash\nBus Type=PCIE\n";
}

TEST_P(StartToExit, ChoosesTheChipTypeAndStoresIniName) {
    const CycleCase& c = GetParam();
    ProgramFolder folder;
    // "Bus Type" occurs in both kinds of file with different meanings: a number here, a name in
    // the chip-type INI. The test checks that neither overwrites the other.
    folder.Write("config.ini", std::string("[Cabraflux Config]\nIni Name=") + c.iniName +
                                   "\nBus Type=4\n[Cabraflux Log]\nLogCategory=0\n");
    for (const char* file : c.chipTypeFiles) folder.Write(file, ChipTypeContent(file));

    StartUp();
    ASSERT_NE(g_pIcTypeIni, nullptr);
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, platform::Utf8ToWide(c.chosen));
    EXPECT_EQ(g_nProjectType, c.projectType);
    EXPECT_EQ(g_nBusType, c.busType);
    // The settings file keeps its own "Bus Type", the front end's number.
    EXPECT_EQ(g_pConfigIni->GetInt(0, "Cabraflux Config", "Bus Type"), 4u);
    ShutDown();

    EXPECT_EQ(g_pIcTypeIni, nullptr);
    EXPECT_EQ(g_pConfigIni, nullptr);
    // An empty name is saved as the key alone.
    const std::string iniNameLine = *c.chosen ? std::string("Ini Name=") + c.chosen : "Ini Name";
    // Saving writes \r\n line ends and a blank line after each section, and keeps the order of the
    // keys.
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\n" + iniNameLine +
                                             "\r\nBus Type=4\r\n\r\n[Cabraflux Log]\r\nLogCategory=0\r\n\r\n");
    for (const char* file : c.chipTypeFiles) EXPECT_EQ(folder.Read(file), ChipTypeContent(file)) << file;
}

// The last row has no chip-type file, so the types stay at the fixture's FLASH and USB, and the
// stored B.INI gives way to an empty name.
INSTANTIATE_TEST_SUITE_P(
    Table, StartToExit,
    ::testing::Values(CycleCase{"ByIniName", "B.INI", {"a.ini", "b.ini"}, "B.INI", EFUSE, CC},
                      CycleCase{"LowerCaseIniNameTakesTheFirst", "b.ini", {"a.ini", "b.ini"}, "A.INI", EEPROM, SM},
                      CycleCase{"UnlistedIniNameTakesTheFirst", "Q.INI", {"b.ini", "c.ini"}, "B.INI", EFUSE, CC},
                      CycleCase{"SingleFileWhateverIniName", "A.INI", {"c.ini"}, "C.INI", SERIALFLASH, PCIE},
                      CycleCase{"NoChipTypeIni", "B.INI", {}, "", FLASH, USB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IcTypeTest, StartToExitWithoutAnySettingsFile) {
    ProgramFolder folder;
    folder.Write("b.ini", ChipTypeContent("b.ini"));
    StartUp();
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"B.INI");
    EXPECT_EQ(g_nBusType, CC);
    // The file's chip name is HX7382, which is not one of the names that set the flag.
    EXPECT_EQ(g_pIcTypeIni->m_nChipFamily, 0);
    ShutDown();
    // The chip-type INI served as the settings source but stays as it was;
    // the settings, with "Ini Name", went to a new config.ini.
    EXPECT_EQ(folder.Read("b.ini"), ChipTypeContent("b.ini"));
    // The new file takes over the three values read from b.ini, with the chosen name added at the
    // end of the section.
    EXPECT_EQ(folder.Read("config.ini"),
              "[Cabraflux Config]\r\nProject Type=Efuse\r\nBus Type=CC\r\nIc Name=HX7382\r\nIni Name=B.INI\r\n\r\n");
}

TEST_F(IcTypeTest, SecondStartPrefersTheStoredName) {
    ProgramFolder folder;
    folder.Write("config.ini", "");
    folder.Write("a.ini", ChipTypeContent("a.ini"));
    folder.Write("b.ini", ChipTypeContent("b.ini"));
    StartUp();
    // Nothing is stored yet, so the first entry of the list is taken.
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"A.INI");
    // A new choice repeats the later steps of the start: set the name, select, read. The scanned
    // list can be used again.
    SetIcTypeIniName(L"B.INI");  // the editor's chip-type choice
    SelectIcTypeIni();
    ReadIcTypeSettings();
    ShutDown();
    // Begins with a new description, because ShutDown deleted the old one and set the pointer to
    // null. The choice can therefore come back just through config.ini.
    StartUp();
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"B.INI");
    EXPECT_EQ(g_nProjectType, EFUSE);
    ShutDown();
}

// Names that lower-casing and upper-casing order differently: Windows lists
// by the upper-cased name, so '_' comes after the letters.
void WriteFourChipTypes(ProgramFolder& folder) {
    // The names mix cases on purpose, so a sort by the stored spelling would differ from a sort by
    // the upper-cased one.
    folder.Write("hx8112a.ini", "[Cabraflux Config]\nProject Type=EEPROM\nBus Type=SM\nIc Name=HX8112\n");
    folder.Write("hx8112_ef.ini", "[Cabraflux Config]\nProject Type=Efuse\nBus Type=CC\nIc Name=HX8112_EF\n");
    folder.Write("HX8112B.ini", "[Cabraflux Config]\nProject Type=Flash\nBus Type=PCIE\nIc Name=HX8112B\n");
    folder.Write("_x.ini", "[Cabraflux Config]\nProject Type=SerialFlash\nBus Type=USB\nIc Name=X\n");
}

TEST_F(IcTypeTest, TheListComesInTheOrderWindowsListsTheFolder) {
    ProgramFolder folder;
    folder.Write("config.ini", "[Cabraflux Config]\n");
    WriteFourChipTypes(folder);
    StartUp();
    // The underscore is 0x5F, above 'B' (0x42) but below 'a' (0x61). By upper-cased names
    // HX8112_EF therefore follows HX8112B; by lower-cased names it would come first of the three.
    EXPECT_EQ(g_pIcTypeIni->m_listIniNames,
              (std::vector<std::wstring>{L"HX8112A.INI", L"HX8112B.INI", L"HX8112_EF.INI", L"_X.INI"}));
    // Without "Ini Name" the first entry is the chip type.
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"HX8112A.INI");
    EXPECT_EQ(g_nProjectType, EEPROM);
    EXPECT_EQ(g_nBusType, SM);
    // The first file names the chip HX8112, one of the names that set the flag; its neighbours'
    // HX8112B and HX8112_EF are not in that table.
    EXPECT_EQ(g_pIcTypeIni->m_nChipFamily, 1);
    ShutDown();
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\nIni Name=HX8112A.INI\r\n\r\n");
}

TEST_F(IcTypeTest, WithoutASettingsFileBothChoicesTakeTheFirstListedFile) {
    ProgramFolder folder;
    WriteFourChipTypes(folder);
    StartUp();
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"HX8112A.INI");
    EXPECT_EQ(g_strIcName, L"HX8112");
    // The settings were read from the same file.
    EXPECT_EQ(g_pConfigIni->GetValue("Cabraflux Config", "Ic Name", ""), "HX8112");
    ShutDown();
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\nProject Type=EEPROM\r\nBus Type=SM\r\n"
                                         "Ic Name=HX8112\r\nIni Name=HX8112A.INI\r\n\r\n");
}

TEST_F(IcTypeTest, AFileWhoseNameUpperCasesBeyondLatin1IsListedFoundAndLoaded) {
    ProgramFolder folder;
    folder.Write("config.ini", "[Cabraflux Config]\n");
    // The file name is UTF-8 on the host: C5 A1 is U+0161, whose capital is U+0160. The list holds
    // the capital, so the file must be found again by a comparison that folds case beyond Latin-1.
    folder.Write("\xC5\xA1x.ini", "[Cabraflux Config]\nProject Type=EEPROM\nBus Type=CC\nIc Name=S\n");  // "šx.ini"
    StartUp();
    EXPECT_EQ(g_pIcTypeIni->m_listIniNames, std::vector<std::wstring>{L"\u0160X.INI"});
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"\u0160X.INI");
    EXPECT_EQ(g_nProjectType, EEPROM);
    EXPECT_EQ(g_nBusType, CC);
    EXPECT_EQ(g_strIcName, L"S");
    ShutDown();
    // Š is byte 0x8A of the code page.
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\nIni Name=\x8AX.INI\r\n\r\n");
}

}  // namespace
