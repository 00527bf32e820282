// The customer dialog's settings in config.ini: what a file gives the
// members, and what the file holds once they are written back.
#include <gtest/gtest.h>

#include <string>

#include "app/cus_dlg/cus_dlg_config.h"
#include "config/ini_file.h"
#include "config/shell_globals.h"
#include "platform/text.h"
#include "tests/support/temp_folder.h"

namespace {

// LoadText takes a text through the file and a CIniFile into the members, SavedText takes the
// members back through the same CIniFile to the disk, and Saved reads one key of the result.
// Loading also sets process-wide flags, so these are put back on both sides of each test.
class CusDlgConfig : public ::testing::Test {
protected:
    void SetUp() override { ResetGlobals(); }
    void TearDown() override { ResetGlobals(); }
    // g_bDlOldBin is the one flag that rests at 1.
    static void ResetGlobals() {
        g_bShowErrorInfo = 0;
        g_bShowSuccessInfo = 0;
        g_bDlOldBin = 1;
        g_bCheckI2CMaster = 0;
        g_bSimpleLog = 0;
        g_bWriteEfuse = 0;
    }

    // Loads the text as config.ini, saves the members back into the same
    // object and returns it saved and re-read as text.
    void LoadText(const std::string& text) {
        folder.Write("config.ini", text);
        // Kept as a member because saving needs this very object: it still holds the keys the
        // dialog does not write.
        ini = std::make_unique<CIniFile>(folder.Wide("config.ini"));
        ini->Load();
        config.Load(*ini);
    }
    std::string SavedText() {
        // Two steps: the first changes only the object in memory, the second writes the file that
        // is then read.
        config.Save(*ini);
        EXPECT_TRUE(ini->Save());
        return folder.Read("config.ini");
    }
    std::string Saved(const char* section, const char* key) {
        // A second object reads the disk, so the answer is what was really written; call SavedText
        // first. "<missing>" tells an absent key from one saved empty, as "Download File" is
        // below.
        CIniFile again(folder.Wide("config.ini"));
        again.Load();
        return again.GetValue(section, key, "<missing>");
    }

    ProgramFolder folder;
    std::unique_ptr<CIniFile> ini;
    CCusDlgConfig config;
};

TEST_F(CusDlgConfig, AFileWithoutTheSectionGivesTheDefaultsAndSavesThem) {
    LoadText("[Other]\nx=1\n");
    EXPECT_EQ(config.m_byDev1SlaveAddr, 0xCC);
    EXPECT_EQ(config.m_byDev2SlaveAddr, 0xD6);
    EXPECT_EQ(config.m_nDev1Selected, 1);
    EXPECT_EQ(config.m_nDev2Selected, 0);
    // These five share one default, unlike the two main device addresses above.
    for (BYTE addr : {config.m_bySubRom1Addr, config.m_bySubFlash1Addr, config.m_bySubRom2Addr,
                      config.m_bySubFlash2Addr, config.m_byEcSlaveAddr})
        EXPECT_EQ(addr, 0xD4);
    EXPECT_EQ(config.m_nBusType, 0);
    EXPECT_EQ(config.m_busTypeList, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(config.m_nRomCodeUpFlag, 1);
    EXPECT_EQ(config.m_nSilenceRunTimes, 1);
    EXPECT_EQ(config.m_nPchSmbusMemMap, 1);
    EXPECT_EQ(*config.EcValue("EC Block RW Config", "Status Check"), 128);
    // The lookup ignores case in both the section and the key.
    EXPECT_EQ(*config.EcValue("ec block rw config", "set protocol receive block"), 1);
    SavedText();
    // Shows the form each key is saved in: slave addresses as lower-case hexadecimal with 0x,
    // flags and delays as decimal, Status Check 128 as 0x80, and a Base Address of 0 as a bare 0.
    // The last rows are keys that must not appear in a file that lacked them.
    const struct {
        const char* section;
        const char* key;
        const char* text;
    } saved[] = {
        {"Cabraflux Config", "Bus Type List", "0,1,2,3,4,5,6"},
        {"Cabraflux Config", "Slave Addr", "0xcc"},
        {"Cabraflux Config", "Slave Addr2", "0xd6"},
        {"Cabraflux Config", "Sub Dev Flash Slave Addr2", "0xd4"},
        {"Cabraflux Config", "Delay Between Multi Device ISP", "3000"},
        {"Cabraflux Config", "Update Dev1", "1"},
        {"Cabraflux Config", "Dl oldbin", "1"},
        {"Cabraflux Config", "PCH Smbus Mem Map", "1"},
        {"Cabraflux Config", "Download File", ""},
        {"EC Config", "Base Address", "0"},
        {"EC Config", "Need Update Base Address", "0"},
        {"EC Block RW Config", "Status Check", "0x80"},
        {"Write Flag Uninit EC", "Only Update", "0"},
        // Never written by the dialog.
        {"Cabraflux Config", "Show Erase", "<missing>"},
        {"Cabraflux Config", "Lock FwPath", "<missing>"},
        {"Cabraflux Config", "TimeoutMs", "<missing>"},
        {"Cabraflux Config", "EC Slave Addr", "<missing>"},
    };
    for (const auto& s : saved) EXPECT_EQ(Saved(s.section, s.key), s.text) << s.section << " / " << s.key;
}

TEST_F(CusDlgConfig, NumbersAreReadInTheirFormsAndSavedInTheirs) {
    // The lower-case section and key names must match as well. A byte field keeps the low eight
    // bits, so 0x1D6 becomes 0xD6, and without a prefix 204 is decimal, 0xCC.
    LoadText("[cabraflux config]\nslave addr=0x1D6\nSlave Addr2=204\nBus Type=010\nBB VID=1a2b\n"
             "Show ErrorInfo=7\nDl oldbin=0\nPCH Smbus Mem Map=9\nIIC Bus Number=0x123\n"
             "[EC Config]\n64Bit Align=5\nBase Address=0x4E\nSubType=0\n[EC Block RW Config]\nStatus Check=0x40\n");
    EXPECT_EQ(config.m_byDev1SlaveAddr, 0xD6);
    EXPECT_EQ(config.m_byDev2SlaveAddr, 0xCC);
    EXPECT_EQ(config.m_nBusType, 8);  // a leading 0 is octal
    // The USB id is read as hexadecimal without needing a prefix.
    EXPECT_EQ(config.m_nBbVid, 0x1A2B);
    // The low byte of 0x123.
    EXPECT_EQ(config.m_byPchI2cBus, 0x23);
    // This flag keeps its number and is saved as 7, while "64Bit Align=5" and "PCH Smbus Mem
    // Map=9" are reduced to 1.
    EXPECT_EQ(g_bShowErrorInfo, 7);
    EXPECT_EQ(g_bDlOldBin, 0);
    EXPECT_EQ(*config.EcValue("EC Config", "64Bit Align"), 1);
    SavedText();
    EXPECT_EQ(Saved("Cabraflux Config", "Slave Addr"), "0xd6");
    EXPECT_EQ(Saved("Cabraflux Config", "Slave Addr2"), "0xcc");
    EXPECT_EQ(Saved("Cabraflux Config", "Bus Type"), "8");
    EXPECT_EQ(Saved("Cabraflux Config", "Show ErrorInfo"), "7");
    EXPECT_EQ(Saved("Cabraflux Config", "Dl oldbin"), "0");
    EXPECT_EQ(Saved("Cabraflux Config", "PCH Smbus Mem Map"), "1");
    EXPECT_EQ(Saved("Cabraflux Config", "BB VID"), "1a2b");  // never written: kept as it was
    EXPECT_EQ(Saved("EC Config", "64Bit Align"), "1");
    EXPECT_EQ(Saved("EC Config", "Base Address"), "0x4e");
    EXPECT_EQ(Saved("EC Config", "SubType"), "0");
    EXPECT_EQ(Saved("EC Block RW Config", "Status Check"), "0x40");
}

TEST_F(CusDlgConfig, KeysNeverWrittenKeepTheirTextByteForByte) {
    // Spacing, capitals and values that would change if a number were parsed and printed again:
    // 0777 would lose its octal form, "1;x" its tail and "0x01 " its last blank.
    const char* lines[] = {"Show Erase = 0x01 ", "lock fwpath=  2", "Loop mode=1;x", "TimeoutMs=0777",
                           "HID PID=abc", "EC Slave Addr=0XD0"};
    std::string text = "[Cabraflux Config]\n";
    for (const char* line : lines) text += std::string(line) + "\n";
    // The lines as the file writes them back untouched.
    folder.Write("untouched.ini", text);
    // Loading and saving without the dialog shows what CIniFile itself makes of the lines, so the
    // comparison below sees only what the dialog changed.
    CIniFile untouched(folder.Wide("untouched.ini"));
    ASSERT_TRUE(untouched.Load());
    ASSERT_TRUE(untouched.Save());
    const std::string expected = folder.Read("untouched.ini");
    LoadText(text);
    const std::string saved = SavedText();
    // Starts after the first line, which is the section header.
    std::size_t from = expected.find('\n') + 1;
    for (std::size_t end; (end = expected.find('\n', from)) != std::string::npos; from = end + 1) {
        // The line keeps its line end, so a value with something appended, or with its trailing
        // blank lost, is not found.
        const std::string line = expected.substr(from, end + 1 - from);
        EXPECT_NE(saved.find(line), std::string::npos) << line;
    }
}

TEST(BusTypeList, TextsGiveTheirLists) {
    // A blank between commas is an item and reads as 0, while nothing at all between commas adds
    // no item: " 1, 3, ," gives 1, 3, 0 but " 1, 3,," gives 1, 3. Text that is no number is 0, and
    // 9 is kept without a range check. An empty text, or a lone blank before commas, gives the
    // full list.
    const struct {
        const char* text;
        std::vector<int> types;
    } cases[] = {
        {"", {0, 1, 2, 3, 4, 5, 6}},
        {" 1, 3,,", {1, 3}},
        {" 1, 3, ,", {1, 3, 0}},
        {"6,5", {6, 5}},
        {"2,x,9", {2, 0, 9}},
        {" ,,", {0, 1, 2, 3, 4, 5, 6}},
        {" , ,,", {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseBusTypeList(c.text), c.types) << '"' << c.text << '"';
}

TEST_F(CusDlgConfig, ARelativeDownloadFileLivesInTheProgramFolder) {
    LoadText("[Cabraflux Config]\nDownload File=fw.bin\nDownload File2=/abs/two.bin\nBus Type List= 1, 3,,\n");
    EXPECT_EQ(config.m_strFw1Path, folder.Wide("fw.bin"));
    EXPECT_EQ(config.m_strFw2Path, L"/abs/two.bin");
    SavedText();
    // Saving writes the resolved path, so the relative name is gone from the file afterwards. The
    // type list likewise loses its blanks and spare commas.
    EXPECT_EQ(Saved("Cabraflux Config", "Download File"), folder.Host("fw.bin"));
    EXPECT_EQ(Saved("Cabraflux Config", "Bus Type List"), "1,3");
}

TEST_F(CusDlgConfig, TheFirmwarePatternIsTestedLowerCasedAndSavedSo) {
    LoadText("[Cabraflux Config]\nDownload File=/fw/FW_abc.bin\nCheck FW path=1\nFW path pattern=ABC\n");
    // The pattern ABC matches FW_abc.bin because case is ignored, while the path itself keeps its
    // capitals.
    EXPECT_TRUE(config.CheckFw1Pattern());
    EXPECT_EQ(config.m_strFw1Path, L"/fw/FW_abc.bin");
    SavedText();
    EXPECT_EQ(Saved("Cabraflux Config", "FW path pattern"), "abc");

    LoadText("[Cabraflux Config]\nDownload File=/abc/fw.bin\nCheck FW path=1\nFW path pattern=abc\n");
    EXPECT_FALSE(config.CheckFw1Pattern());  // the folder's name does not count
    // A failed check also empties the path, and the next save then writes it empty.
    EXPECT_EQ(config.m_strFw1Path, L"");
    SavedText();
    EXPECT_EQ(Saved("Cabraflux Config", "Download File"), "");
}

}  // namespace
