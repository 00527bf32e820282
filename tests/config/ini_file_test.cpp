/*
 * Checks the INI model from three sides: how file bytes become sections, keys and comments, how
 * setters and number readers treat values, and when a file on disk may be replaced. The grammar
 * tests load a fixture, compare its Dump text, then save to another path and compare bytes. The
 * settings tests go through OpenConfigIni and SaveAndCloseIniFiles, which share the object behind
 * g_pConfigIni: opening fills the pointer, closing saves and sets it back to null. The random test
 * runs the same pair and uses ReadsWhole as an independent judge of which files may be rewritten.
 */
#include "config/ini_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "tests/config/ini_reads_whole.h"
#include "tests/config/ini_test_support.h"
#include "tests/support/abandoned_temporary.h"
#include "tests/support/temp_folder.h"

using ini_test::FixturePath;
using ini_test::ReadBytes;
using ini_test::ReadsWhole;

namespace {

// The whole model in one text: header comments (H), sections (S) with their
// comments (C) and keys (K), every string in <> so that blanks and CRs show.
std::string Dump(const CIniFile& ini) {
    std::string out;
    for (const auto& comment : ini.HeaderComments()) out += "H<" + comment + ">\n";
    for (std::size_t i = 0; i < ini.Sections().size(); ++i) {
        // Sections() and SectionNames() are parallel lists, so one index must serve both; the same
        // holds for keys and values inside a section.
        const CIniSection& section = ini.Sections()[i];
        out += "S<" + ini.SectionNames()[i] + ">\n";
        for (const auto& comment : section.comments) out += " C<" + comment + ">\n";
        for (std::size_t k = 0; k < section.keys.size(); ++k)
            out += " K<" + section.keys[k] + ">=<" + section.values[k] + ">\n";
    }
    return out;
}

// ---------------------------------------------------------------------------
// Load to the model, Save to golden bytes

struct GrammarCase {
    const char* name;  // fixtures/<name>.ini is read, fixtures/<name>.golden is what Save writes
    // Not the same as being read whole: comments_only expects false here, having no section, yet
    // prints nothing and still counts as read to its end.
    bool loadResult;
    // An empty text also stands for "read whole": the test derives its WasReadWhole expectation
    // from it.
    const char* stdoutText;
    const char* model;
};

// GoogleTest finds this overload by argument-dependent lookup when it describes a failing case;
// without it the struct would be printed as raw bytes.
void PrintTo(const GrammarCase& c, std::ostream* os) {
    *os << c.name;
}

// The model texts spell out the grammar. A repeated header stays as an empty section of its own, a
// line splits at its first '=', and a key met before any header makes the section "". The number
// in a refusal is the byte as a signed char: 0xEF is 239 - 256 = -17 and 0xE9 is -23. In high_byte
// the same 0xE9 is accepted inside a value, so the refusal concerns the start of a line.
const GrammarCase kGrammarCases[] = {
    {"repeated_headers", true, "",
     "S<General>\n K<Mode>=<2>\n K<Name>=<x>\n K<Extra>=<3>\nS<GENERAL>\nS<Other>\n K<k>=<v>\n"},
    {"comments", true, "",
     "S<S>\n C< hash comment>\n C< semi comment>\n C<note=1>\n C<indented after blanks>\n"
     " K<a>=<1>\n K<b>=<2>\n"},
    {"header_comments", true, "", "H<top one>\nH<top two>\nS<S>\n K<x>=<1>\n"},
    {"comments_only", false, "", "H<only>\nH< comments>\n"},
    {"key_before_section", true, "", "S<>\n K<Top>=<1>\n K<alone>=<>\nS<S>\n K<x>=<2>\n"},
    {"values", true, "",
     "S<V>\n K<a>=<b=c>\n K<c>=<x;y>\n K<Key >=< 1>\n K<>=<novalue>\n K<d>=<[br]>\n"},
    {"empty_values", true, "", "S<E>\n K<key>=<>\n K<key2>=<>\n K<key3>=< >\n"},
    {"brackets", true, "",
     "S<First>\nS<x>\n K<in_x>=<2>\n K<still_x>=<3>\nS<A>\n K<in_a>=<4>\n"
     "S<a]b>\n K<in_ab>=<5>\n K<in_ab2>=<6>\n"},
    {"crcrlf", true, "", "S<S>\n K<a>=<1>\n K<b>=<2>\n K<c>=<3\r>\n"},
    {"nameless", true, "", "S<>\n K<x>=<1>\n K<y>=<2>\n K<w>=<4>\nS<>\nS<N>\n K<z>=<3>\nS<>\n"},
    {"bom", false, "Failing on char -17\n", ""},
    {"tab", false, "Failing on char 9\n", "S<S>\n K<a>=<1>\n"},
    {"high_byte", false, "Failing on char -23\n", "S<S>\n K<a>=<\xe9t\xe9>\n"},
};

class IniGrammar : public ::testing::TestWithParam<GrammarCase> {};

// Runs each fixture once through Load, Dump and Save. What was loaded before a refused byte stays
// in the model, so a stopped case still has a model to compare and a golden file to match.
TEST_P(IniGrammar, LoadsToModelAndSavesGoldenBytes) {
    const GrammarCase& c = GetParam();
    ProgramFolder folder;
    CIniFile ini(platform::Utf8ToWide(FixturePath(std::string(c.name) + ".ini")));

    ::testing::internal::CaptureStdout();
    const bool loaded = ini.Load();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.stdoutText);
    EXPECT_EQ(loaded, c.loadResult);
    // Silence on standard output and a whole read must go together; the Load result cannot stand
    // in for either.
    EXPECT_EQ(ini.WasReadWhole(), std::string(c.stdoutText).empty());
    EXPECT_EQ(Dump(ini), c.model);

    // Pointing the object at the temporary folder first keeps Save from overwriting the fixture,
    // since Load and Save use the same path.
    ini.SetPath(folder.Wide("out.ini"));
    // Save succeeds even for the cases that stopped early. Refusing to rewrite a partly read file
    // is the work of SaveAndCloseIniFiles, not of the class.
    ASSERT_TRUE(ini.Save());
    EXPECT_EQ(folder.Read("out.ini"), ReadBytes(FixturePath(std::string(c.name) + ".golden")));
    // Also shows that saving leaves no temporary file beside the result.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"out.ini"});
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a new fixture's file name has to obey that too.
INSTANTIATE_TEST_SUITE_P(Fixtures, IniGrammar, ::testing::ValuesIn(kGrammarCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, LookupsFoldCaseAndFindTheFirstOfRepeatedSections) {
    CIniFile ini(platform::Utf8ToWide(FixturePath("repeated_headers.ini")));
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.FindSection("general"), 0);
    EXPECT_EQ(ini.FindSection("GENERAL"), 0);
    EXPECT_EQ(ini.FindKey(0, "mode"), 0);
    EXPECT_EQ(ini.GetValue("GeNeRaL", "EXTRA", "none"), "3");
    // Section 1 is the repeated GENERAL, which owns no keys. A search by index looks in that
    // section alone and does not fall back to the first one of the name.
    EXPECT_EQ(ini.FindKey(1, "Mode"), -1);
    // The fixture gives three sections, so 3 is the first index past the end; it is answered like
    // a missing key, as is -1.
    EXPECT_EQ(ini.FindKey(3, "k"), -1);
    EXPECT_EQ(ini.FindKey(-1, "k"), -1);
    EXPECT_EQ(ini.GetValueAt(-1, "k", "dflt"), "dflt");
    EXPECT_EQ(ini.GetValueAt(2, "k", "dflt"), "v");
    EXPECT_EQ(ini.GetValueAt(99, "k", "dflt"), "dflt");
}

TEST(IniFile, KeysKeepTheirBlanks) {
    CIniFile ini(platform::Utf8ToWide(FixturePath("values.ini")));
    ASSERT_TRUE(ini.Load());
    // The blank before '=' belongs to the key, so "Key" and "Key " are different keys.
    EXPECT_EQ(ini.GetValue("V", "Key", "default"), "default");
    EXPECT_EQ(ini.GetValue("V", "Key ", "default"), " 1");
    // The stored value is " 1"; the number reader skips the leading blank that GetValue hands
    // back.
    EXPECT_EQ(ini.GetInt(0, "V", "Key "), 1u);
}

// '@' and '[' sit directly before 'A' and after 'Z', so an off-by-one range would show. The bytes
// 0xC9 and 0xE9 must stay distinct, whatever the locale says about them.
TEST(IniFile, FoldCaseLowersOnlyAsciiLetters) {
    EXPECT_EQ(CIniFile::FoldCase("AbZ[\xC9\xE9]@"), "abz[\xC9\xE9]@");
}

TEST(IniFile, LoadAddsToWhatTheObjectHolds) {
    ProgramFolder folder;
    folder.Write("one.ini", "[S]\na=1\n");
    folder.Write("two.ini", ";more\nb=2\n[T]\nc=3\n");
    CIniFile ini(folder.Wide("one.ini"));
    ASSERT_TRUE(ini.Load());
    // SetPath changes only where the next Load or Save goes; the sections read from the first file
    // stay and the second Load adds to them.
    ini.SetPath(folder.Wide("two.ini"));
    ASSERT_TRUE(ini.Load());
    // The second file's comment meets a section already, but none named "",
    // so it has nowhere to go; its first key makes the section "".
    EXPECT_EQ(Dump(ini), "S<S>\n K<a>=<1>\nS<>\n K<b>=<2>\nS<T>\n K<c>=<3>\n");
}

TEST(IniFile, MissingFileLoadsNothingAndKeepsTheContent) {
    ProgramFolder folder;
    CIniFile ini(folder.Wide("absent.ini"));
    // The value is set before the failing Load so that a Load which cleared the object first would
    // be noticed.
    ini.SetValue("S", "k", "v");
    EXPECT_FALSE(ini.Load());
    EXPECT_FALSE(ini.WasReadWhole());
    EXPECT_EQ(Dump(ini), "S<S>\n K<k>=<v>\n");
}

// ---------------------------------------------------------------------------
// Setters

TEST(IniFile, SettersFormatAndReplace) {
    CIniFile ini;
    // Zero is stored as plain "0", while any other number here gets the 0x prefix and lower-case
    // digits.
    EXPECT_TRUE(ini.SetHex("N", "zero", 0));
    EXPECT_TRUE(ini.SetHex("N", "ff", 255));
    EXPECT_TRUE(ini.SetHex("N", "max", 0xFFFFFFFFu));
    EXPECT_TRUE(ini.SetInt("N", "neg", -5));
    EXPECT_TRUE(ini.SetBool("N", "on", true));
    // The 2 is stored as "2", not reduced to "1": the setter keeps the number it is given.
    EXPECT_TRUE(ini.SetBool("N", "byte", 2));
    EXPECT_TRUE(ini.SetValue("n", "NEG", "7"));  // same section, same key
    // The replaced key keeps its place and the spelling of its first use: N and neg, though the
    // last call said n and NEG.
    EXPECT_EQ(Dump(ini),
              "S<N>\n K<zero>=<0>\n K<ff>=<0xff>\n K<max>=<0xffffffff>\n K<neg>=<7>\n"
              " K<on>=<1>\n K<byte>=<2>\n");
}

TEST(IniFile, AddSectionAlwaysAppendsAndCommentsGoToTheFirst) {
    CIniFile ini;
    // Unlike the value setters, a section comment does not create its section, so this fails while
    // none exists.
    EXPECT_FALSE(ini.AddSectionComment("S", "nowhere"));
    EXPECT_EQ(ini.AddSection("S"), 0);
    // AddSection never looks for an existing name. It returns the new index, 1, although later
    // lookups of "s" will settle on section 0.
    EXPECT_EQ(ini.AddSection("s"), 1);
    EXPECT_TRUE(ini.AddSectionComment("s", "first"));
    ini.AddHeaderComment("head");
    EXPECT_EQ(Dump(ini), "H<head>\nS<S>\n C<first>\nS<s>\n");
    ini.Clear();
    EXPECT_EQ(Dump(ini), "");
}

// ---------------------------------------------------------------------------
// Numbers: the 32-bit Windows strtoul, whatever the host's unsigned long

struct NumberCase {
    const char* text;
    // With the base chosen from the prefix, 0x means 16, a leading 0 means 8, and anything else
    // means 10.
    DWORD autoBase;  // GetInt, GetIntAt
    DWORD base16;    // GetHex
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

// A few rows traced: "08" is octal by its 0 and stops at the 8, giving 0. "-1" wraps to
// 4294967295, and "-4294967295" wraps to 1. "-4294967296" overflows before the sign counts, so it
// gives the maximum and is not negated. "1ffffffff" stops at the f in base 10, giving 1, but
// overflows in base 16. A 64-bit unsigned long would hold 4294967296 and not clamp it.
const NumberCase kNumberCases[] = {
    {"0x1F", 31, 31},
    {"0X1f", 31, 31},
    {"1F", 1, 31},
    {"017", 15, 0x17},
    {"08", 0, 8},
    {"-1", 4294967295u, 4294967295u},
    {"-0x10", 4294967280u, 4294967280u},
    {"+5", 5, 5},
    {"  \t7", 7, 7},
    {"12abc", 12, 0x12ABC},
    {"abc", 0, 0xABC},
    {"", 0, 0},
    {"0x", 0, 0},
    {"x1", 0, 0},
    {"4294967295", 4294967295u, 4294967295u},
    {"4294967296", 4294967295u, 4294967295u},
    {"99999999999", 4294967295u, 4294967295u},
    {"-4294967295", 1, 4294967295u},
    {"-4294967296", 4294967295u, 4294967295u},
    {"ffffffff", 0, 4294967295u},
    {"1ffffffff", 1, 4294967295u},
    {"0x100000000", 4294967295u, 4294967295u},
};

class IniNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(IniNumbers, ReadLikeTheWindowsCLibrary) {
    const NumberCase& c = GetParam();
    CIniFile ini;
    ini.SetValue("N", "k", c.text);
    // The default -7 is no expected result in the table, so a reader that falls back to it is
    // caught. That matters for "" and "x1": the key is present, so they read as 0 and not as the
    // default.
    EXPECT_EQ(ini.GetInt(-7, "N", "k"), c.autoBase);
    EXPECT_EQ(ini.GetIntAt(0, -7, "k"), c.autoBase);
    EXPECT_EQ(ini.GetHex("N", "k", 10), c.base16);
    // Asked directly as well, so that a failure shows whether the conversion or the lookup around
    // it is at fault.
    EXPECT_EQ(StrToUL32(c.text, 0), c.autoBase);
    EXPECT_EQ(StrToUL32(c.text, 16), c.base16);
}

INSTANTIATE_TEST_SUITE_P(Table, IniNumbers, ::testing::ValuesIn(kNumberCases));

TEST(IniFile, AbsentNumbersGiveTheDefault) {
    CIniFile ini;
    ini.SetValue("N", "other", "1");
    // A negative default comes back modulo 2^32: -5 is 4294967291.
    EXPECT_EQ(ini.GetInt(-5, "N", "k"), static_cast<DWORD>(-5));
    EXPECT_EQ(ini.GetInt(42, "Missing", "k"), 42u);
    EXPECT_EQ(ini.GetIntAt(-1, 42, "k"), 42u);
    EXPECT_EQ(ini.GetIntAt(5, 42, "k"), 42u);
    // The default is given back as it is, not read again in base 16.
    EXPECT_EQ(ini.GetHex("N", "k", 10), 10u);
}

// ---------------------------------------------------------------------------
// Save failures leave the old file as it was

TEST(IniFile, SaveReplacesTheFileOnlyWhenItsWholeContentIsWritten) {
    ProgramFolder folder;
    folder.Write("s.ini", "old bytes");
    CIniFile ini(folder.Wide("s.ini"));
    ini.SetValue("S", "k", "v");
    ASSERT_TRUE(ini.Save());
    // The written form ends every line with CR LF and puts an empty line after each section.
    EXPECT_EQ(folder.Read("s.ini"), "[S]\r\nk=v\r\n\r\n");

    // Neither a new entry nor a write into the file itself.
    ASSERT_EQ(::chmod(folder.Host().c_str(), 0555), 0);
    // Both modes are needed: the folder's stops a new file from being created and renamed, the
    // file's stops writing in place. They bind an ordinary user but not root.
    ASSERT_EQ(::chmod(folder.Host("s.ini").c_str(), 0444), 0);
    ini.SetValue("S", "k", "new");
    // Cleared first, so that an error code left by an earlier call cannot satisfy the check below.
    SetLastError(0);
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(folder.Read("s.ini"), "[S]\r\nk=v\r\n\r\n");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"s.ini"});
}

TEST(IniFile, SaveIntoAMissingFolderFails) {
    ProgramFolder folder;
    CIniFile ini(folder.Wide("no/such.ini"));
    ini.SetValue("S", "k", "v");
    // The parent folder is not created on the way; the path error reaches the caller through
    // GetLastError.
    EXPECT_FALSE(ini.Save());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    CIniFile unnamed;
    EXPECT_FALSE(unnamed.Save());
}

// ---------------------------------------------------------------------------
// The settings file at start-up and exit

class SettingsFile : public ::testing::Test {
protected:
    // Closing normally leaves the pointer null. This takes care of a test that ended before its
    // Close, so the next one does not start with a stale object.
    void TearDown() override {
        if (g_pConfigIni) {
            delete g_pConfigIni;
            g_pConfigIni = nullptr;
        }
    }
    // OpenConfigIni with its console output taken.
    std::string Open() {
        ::testing::internal::CaptureStdout();
        OpenConfigIni();
        return ::testing::internal::GetCapturedStdout();
    }
    // SaveAndCloseIniFiles; returns what it said on standard error.
    std::string Close() {
        ::testing::internal::CaptureStderr();
        SaveAndCloseIniFiles();
        return ::testing::internal::GetCapturedStderr();
    }
    // A fresh folder for each test. OpenConfigIni takes no path, and finds its files here.
    ProgramFolder folder;
};

TEST_F(SettingsFile, IsReadAndRewrittenInTheNormalForm) {
    folder.Write("config.ini", "#mine\n[Cabraflux Log]\nLogCategory=1\n[Cabraflux Config]\nBus Type=3\n");
    Open();
    ASSERT_NE(g_pConfigIni, nullptr);
    EXPECT_EQ(g_pConfigIni->GetInt(0, "Cabraflux Log", "LogCategory"), 1u);
    g_pConfigIni->SetInt("Cabraflux Config", "Bus Type", 5);
    EXPECT_EQ(Close(), "");
    EXPECT_EQ(g_pConfigIni, nullptr);
    // The '#' comment comes back with ';', and section order is kept; the changed key stays in its
    // place.
    EXPECT_EQ(folder.Read("config.ini"),
              ";mine\r\n\r\n[Cabraflux Log]\r\nLogCategory=1\r\n\r\n[Cabraflux Config]\r\nBus Type=5\r\n\r\n");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"config.ini"});
}

TEST_F(SettingsFile, ReadOnlySettingsFileIsMadeWritable) {
    folder.Write("config.ini", "[S]\nk=1\n");
    ASSERT_EQ(::chmod(folder.Host("config.ini").c_str(), 0444), 0);
    Open();
    g_pConfigIni->SetValue("S", "k", "2");
    EXPECT_EQ(Close(), "");
    EXPECT_EQ(folder.Read("config.ini"), "[S]\r\nk=2\r\n\r\n");
}

TEST_F(SettingsFile, FoundIgnoringCase) {
    folder.Write("Config.INI", "[S]\nk=1\n");
    Open();
    EXPECT_EQ(g_pConfigIni->GetValue("S", "k", ""), "1");
    g_pConfigIni->SetValue("S", "k", "2");
    EXPECT_EQ(Close(), "");
    // The save goes to the name that was found, so no second file spelled config.ini appears
    // beside it.
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"Config.INI"});
    EXPECT_EQ(folder.Read("Config.INI"), "[S]\r\nk=2\r\n\r\n");
}

struct StoppedCase {
    const char* name;
    const char* bytes;
    const char* stdoutText;
};

void PrintTo(const StoppedCase& c, std::ostream* os) {
    *os << c.name;
}

// The last case lies one above the accepted range, 127 against 126. Its literal is split because
// "\x7fb" would be taken as one longer hex escape.
const StoppedCase kStoppedCases[] = {
    {"ByteOrderMark", "\xef\xbb\xbf[Cabraflux Config]\nIni Name=B.INI\n", "Failing on char -17\n"},
    {"TabIndentedLine", "[Cabraflux Config]\nIni Name=B.INI\n\tLogDir=/x\n[EC Config]\nSubType=17\n",
     "Failing on char 9\n"},
    {"ControlByte", "[S]\na=1\n\x7f" "b=2\n", "Failing on char 127\n"},
};

// SettingsFile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StoppedSettingsFile : public SettingsFile, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedSettingsFile, IsNotRewrittenAndStandardErrorSaysSo) {
    const StoppedCase& c = GetParam();
    folder.Write("config.ini", c.bytes);
    EXPECT_EQ(Open(), c.stdoutText);
    // The change gives the object something to save, so the untouched file is due to the stopped
    // read. A rewrite would drop what follows the refused byte, in TabIndentedLine the whole [EC
    // Config] section.
    g_pConfigIni->SetValue("Cabraflux Config", "Ini Name", "A.INI");
    const std::string said = Close();
    EXPECT_NE(said.find("config.ini was not read to its end"), std::string::npos) << said;
    EXPECT_EQ(folder.Read("config.ini"), c.bytes);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"config.ini"});
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedSettingsFile, ::testing::ValuesIn(kStoppedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fallback file is only a source of values: changes go to a new config.ini, and both files
// found stay byte for byte as they were.
TEST_F(SettingsFile, WithoutConfigIniTheFirstIniIsReadButANewConfigIniIsWritten) {
    const std::string chipType = "[Cabraflux Config]\n#chip\nBus Type=SM\nProject Type=FLASH\n";
    folder.Write("b.ini", chipType);
    folder.Write("A.ini", "[Cabraflux Config]\nBus Type=CC\n");
    Open();
    // The listing is sorted ignoring case: A.ini comes first.
    EXPECT_EQ(g_pConfigIni->GetValue("Cabraflux Config", "Bus Type", ""), "CC");
    g_pConfigIni->SetInt("Cabraflux Config", "Bus Type", 4);
    EXPECT_EQ(Close(), "");
    EXPECT_EQ(folder.Read("config.ini"), "[Cabraflux Config]\r\nBus Type=4\r\n\r\n");
    EXPECT_EQ(folder.Read("A.ini"), "[Cabraflux Config]\nBus Type=CC\n");
    EXPECT_EQ(folder.Read("b.ini"), chipType);
}

TEST_F(SettingsFile, ReadOnlyFallbackFileIsLeftAlone) {
    folder.Write("b.ini", "[S]\nk=1\n");
    ASSERT_EQ(::chmod(folder.Host("b.ini").c_str(), 0444), 0);
    Open();
    EXPECT_EQ(Close(), "");
    struct stat info {};
    ASSERT_EQ(::stat(folder.Host("b.ini").c_str(), &info), 0);
    // The mask drops the file-type bits. The mode must still be 0444: the switch to writable
    // applies to config.ini, not to a fallback file.
    EXPECT_EQ(info.st_mode & 0777, 0444u);
    EXPECT_EQ(folder.Read("config.ini"), "[S]\r\nk=1\r\n\r\n");
}

TEST_F(SettingsFile, FallbackFileThatStopsEarlyIsStillLeftUntouched) {
    folder.Write("b.ini", "[S]\nk=1\n\tx=2\n");
    EXPECT_EQ(Open(), "Failing on char 9\n");
    // Saving is allowed here because the partly read file is not the one being written. The new
    // config.ini holds just what came before the tab line.
    EXPECT_EQ(Close(), "");
    EXPECT_EQ(folder.Read("b.ini"), "[S]\nk=1\n\tx=2\n");
    EXPECT_EQ(folder.Read("config.ini"), "[S]\r\nk=1\r\n\r\n");
}

TEST_F(SettingsFile, FallbackEntryThatIsAFolderGivesAnEmptyObject) {
    // The listing's first entry is taken whatever it is; a folder reads as
    // nothing, and neither it nor the file after it is touched.
    std::filesystem::create_directory(folder.Host("a.ini"));
    folder.Write("b.ini", "[S]\nk=1\n");
    Open();
    EXPECT_EQ(g_pConfigIni->GetValue("S", "k", "none"), "none");
    EXPECT_EQ(Close(), "");
    EXPECT_TRUE(std::filesystem::is_directory(folder.Host("a.ini")));
    EXPECT_EQ(folder.Read("b.ini"), "[S]\nk=1\n");
    EXPECT_EQ(folder.Read("config.ini"), "");
}

TEST_F(SettingsFile, WithoutAnyIniAnEmptyObjectAndANewConfigIni) {
    Open();
    ASSERT_NE(g_pConfigIni, nullptr);
    EXPECT_EQ(g_pConfigIni->GetInt(7, "Cabraflux Log", "LogCategory"), 7u);
    EXPECT_EQ(Close(), "");
    // Checked by name, because the expected content is empty.
    EXPECT_TRUE(folder.Exists("config.ini"));
    EXPECT_EQ(folder.Read("config.ini"), "");
}

TEST_F(SettingsFile, FailedSaveIsReportedAndTheOldFileKept) {
    folder.Write("config.ini", "[S]\nk=1\n");
    Open();
    g_pConfigIni->SetValue("S", "k", "2");
    // The modes change after Open, so that loading runs with ordinary permissions and the save
    // alone fails.
    ASSERT_EQ(::chmod(folder.Host().c_str(), 0555), 0);
    ASSERT_EQ(::chmod(folder.Host("config.ini").c_str(), 0444), 0);
    const std::string said = Close();
    EXPECT_NE(said.find("Cannot save the settings to " + folder.Host("config.ini")), std::string::npos)
        << said;
    EXPECT_NE(said.find("(error 5)"), std::string::npos) << said;
    // The object is released even though the save failed, so the new value of k is gone.
    EXPECT_EQ(g_pConfigIni, nullptr);
    EXPECT_EQ(folder.Read("config.ini"), "[S]\nk=1\n");
}

TEST_F(SettingsFile, StartUpRemovesWhatKilledSavesLeftInTheProgramFolder) {
    folder.Write("config.ini", "[S]\nk=1\n");
    // A temporary counts as left over once the process whose id is in its name has ended. Both
    // such files go, including the one made for fw.bin, while the one carrying this process's id
    // stays.
    const pid_t ended = PidOfAnEndedProcess();
    const std::string killed = TemporaryNameOf("config.ini", ended, 3);
    const std::string killedImage = TemporaryNameOf("fw.bin", ended, 1);
    const std::string inProgress = TemporaryNameOf("config.ini", getpid(), 999999);  // a save of this process
    const std::string lookalike = ".config.ini.x.3.cabraflux-tmp";                     // not a temporary's name
    for (const std::string& name : {killed, killedImage, inProgress, lookalike}) folder.Write(name, "[S]\nk=");
    Open();
    std::vector<std::string> left = {inProgress, lookalike, "config.ini"};
    // The order depends on this process's id, so it is worked out here and not written down.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(folder.Names(), left);
    EXPECT_EQ(g_pConfigIni->GetValue("S", "k", ""), "1");
}

TEST_F(SettingsFile, CloseWithoutOpenDoesNothing) {
    EXPECT_EQ(Close(), "");
    EXPECT_FALSE(folder.Exists("config.ini"));
}

// ---------------------------------------------------------------------------
// Random bytes: the loader never crashes, and a settings file it could not
// read to its end is never rewritten

// Bytes drawn mostly from what the grammar reacts to, so that most files
// mix every kind of line; a few refused bytes stop some of them.
std::string RandomIniBytes(std::mt19937& random) {
    // Repeated characters weigh the draw: CR, LF and the blank appear twice, which gives more line
    // ends and blank starts.
    static const std::string kAlphabet = "[]=;#\r\n\r\n  abcAB01x";
    std::uniform_int_distribution<int> length(0, 160);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<std::size_t> fromAlphabet(0, kAlphabet.size() - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::string bytes;
    const int n = length(random);
    for (int i = 0; i < n; ++i) {
        const int p = pick(random);
        // Picks 0 to 84 of 0 to 99 take from the alphabet, so 85 in 100 bytes do; the other 15 may
        // be any value, refused ones included.
        bytes += p < 85 ? kAlphabet[fromAlphabet(random)] : static_cast<char>(anyByte(random));
    }
    return bytes;
}

TEST(IniRandomBytes, NeverCrashAndNeverRewriteAFileNotReadWhole) {
    // The fixed seed makes a failing round repeatable with the same library; the standard fixes
    // the generator's numbers but not how the distributions use them.
    std::mt19937 random(20240611);
    int stopped = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ProgramFolder folder;
        const std::string bytes = RandomIniBytes(random);
        folder.Write("config.ini", bytes);

        ::testing::internal::CaptureStdout();
        OpenConfigIni();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(g_pConfigIni, nullptr);
        const bool whole = g_pConfigIni->WasReadWhole();
        // Compares the loader with ReadsWhole, which works from the bytes alone, so an error in
        // the loader cannot hide in the expectation.
        ASSERT_EQ(whole, ReadsWhole(bytes));
        EXPECT_EQ(out.empty(), whole);
        g_pConfigIni->SetValue("Cabraflux Config", "Ini Name", "A.INI");

        ::testing::internal::CaptureStderr();
        SaveAndCloseIniFiles();
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!whole) {
            ++stopped;
            EXPECT_EQ(folder.Read("config.ini"), bytes);
            EXPECT_NE(err.find("not read to its end"), std::string::npos);
        } else {
            EXPECT_EQ(err, "");
            // What was saved reads back whole, with the value set.
            CIniFile again(folder.Wide("config.ini"));
            again.Load();
            EXPECT_TRUE(again.WasReadWhole());
            EXPECT_EQ(again.GetValue("Cabraflux Config", "Ini Name", ""), "A.INI");
        }
    }
    // Both kinds of file were met.
    EXPECT_GT(stopped, 0);
    EXPECT_LT(stopped, 400);
}

}  // namespace
