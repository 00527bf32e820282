/*
 * Runs the log's open, write and close calls against a temporary program folder and compares the
 * resulting files byte for byte with UTF-16LE text built here. The settings and the log handle are
 * globals, so the fixture sets them up and clears them around each test. A test stores its
 * settings first, because InitLog reads them when it opens the file. The clock is set to a known
 * start, which makes the file's name predictable. Later tests add failing folders, concurrent
 * writers and a whole start-to-exit cycle.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/app_log.h"
#include "config/command_line_text.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/utf.h"
#include "tests/support/temp_folder.h"

namespace {

// The local start time of every test, and the file name it gives.
const SYSTEMTIME kStart = {2025, 3, 5, 14, 9, 26, 53, 0};
// SYSTEMTIME holds the day of the week in its third field, so the 5 is Friday and does not appear
// in the name: 2025, 03, 14, then 09, 26, 53.
const char kStampedName[] = "Cabraflux_20250314092653.log";
const std::string kBom = "\xFF\xFE";

// ASCII text as UTF-16LE bytes.
std::string U16(const std::string& ascii) {
    // Each character gets a zero high byte, so "a\n" becomes 61 00 0A 00. This holds for ASCII
    // only; other characters need their bytes spelled out.
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

class AppLog : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ResetClockForTesting();
        ASSERT_TRUE(platform::VirtualClock::Instance().SetLocalStartTime(kStart));
        program.Write("cabraflux", "");
        g_pConfigIni = new CIniFile(program.Wide("config.ini"));
    }
    // The log is closed while its settings and folder still exist. The command line is emptied
    // because it outlives the fixture, and one test sets it.
    void TearDown() override {
        CloseLog();
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        SetCommandLineText(L"");
    }

    // A null category or an empty folder leaves that key untouched rather than removing it, so a
    // loop over several cases has to call Clear first.
    void Configure(const char* category, const std::string& logDir = "") {
        if (category) g_pConfigIni->SetValue("Cabraflux Log", "LogCategory", category);
        if (!logDir.empty()) g_pConfigIni->SetValue("Cabraflux Log", "LogDir", logDir);
    }

    // The program folder without the program file (config.ini is never
    // written by the log).
    std::vector<std::string> ProgramFolderFiles() const {
        std::vector<std::string> names;
        for (const auto& name : program.Names())
            if (name != "cabraflux") names.push_back(name);
        return names;
    }

    ProgramFolder program;
};

TEST_F(AppLog, WritesUtf16WithByteOrderMarkAndFinalLineFeedsAsCrLf) {
    Configure("1");
    InitLog();
    ASSERT_NE(g_hLogFile, nullptr);
    // Opening alone already writes the two bytes of the byte order mark.
    EXPECT_EQ(program.Read(kStampedName), kBom);

    WriteLog(L"PROJECT_TYPE = %d\n", 1);
    // Written and flushed at once: the bytes are there before the log closes.
    EXPECT_EQ(program.Read(kStampedName), kBom + U16("PROJECT_TYPE = 1\r\n"));

    WriteLog(L"Cmd Line: %s\n", std::wstring(L"-u fw.bin"));
    WriteLog(L"a\nb");         // an inner line feed stays single, and no line end is added
    WriteLog(L"c\r\n");        // a text ending in CR LF ends in CR CR LF
    // The line feed arrives as an argument here, so the line end must be judged on the formatted
    // text and not on the format string.
    WriteLog(L"%s%c", L"\u00E9\u20AC", L'\n');
    WriteLog(L"");
    CloseLog();
    EXPECT_EQ(g_hLogFile, nullptr);

    // The last piece is E9 00 for U+00E9, AC 20 for U+20AC, then CR and LF. Its length of 8 is
    // given because the literal contains zero bytes, which would otherwise end the string early.
    EXPECT_EQ(program.Read(kStampedName), kBom + U16("PROJECT_TYPE = 1\r\n") + U16("Cmd Line: -u fw.bin\r\n") +
                                                  U16("a\nb") + U16("c\r\r\n") +
                                                  std::string("\xE9\x00\xAC\x20\r\x00\n\x00", 8));
    EXPECT_EQ(ProgramFolderFiles(), std::vector<std::string>{kStampedName});
}

TEST_F(AppLog, LogCategoryDecidesWhetherAFileIsMade) {
    struct Case {
        const char* category;  // null: key missing
        bool on;
    };
    // "0x10" must be read as hexadecimal: a decimal reading that stops at the x would give 0 and
    // leave the log off. Any value other than zero turns it on, negative ones included.
    const Case cases[] = {{nullptr, false}, {"0", false}, {"0x0", false}, {"1", true}, {"0x10", true}, {"-1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category ? c.category : "(missing)");
        g_pConfigIni->Clear();
        Configure(c.category);
        InitLog();
        WriteLog(L"line\n");
        CloseLog();
        EXPECT_EQ(g_bLogEnabled, c.on ? 1 : 0);
        if (c.on) {
            EXPECT_EQ(ProgramFolderFiles(), std::vector<std::string>{kStampedName});
            EXPECT_EQ(program.Read(kStampedName), kBom + U16("line\r\n"));
            // Every case produces the same file name, so the file is removed to keep it from
            // counting for the next case.
            std::filesystem::remove(program.Host(kStampedName));
        } else {
            EXPECT_TRUE(ProgramFolderFiles().empty());
        }
    }
}

TEST_F(AppLog, WithoutSettingsTheLogStaysOff) {
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    InitLog();
    WriteLog(L"line\n");
    EXPECT_EQ(g_bLogEnabled, 0);
    EXPECT_TRUE(ProgramFolderFiles().empty());
}

TEST_F(AppLog, LogDirNamesTheFolderWhichIsMadeWhenMissing) {
    TempFolder elsewhere;
    struct Case {
        std::string logDir;
        std::string folder;  // where the file lands, below elsewhere
    };
    // The second case differs only by its trailing slash and must land in the same folder. The
    // third needs two missing levels made at once.
    const Case cases[] = {
        {elsewhere.Host("logs"), "logs"},
        {elsewhere.Host("logs") + "/", "logs"},
        {elsewhere.Host("a/b/my.logs"), "a/b/my.logs"},  // only the file name changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logDir);
        g_pConfigIni->Clear();
        Configure("1", c.logDir);
        InitLog();
        WriteLog(L"x");
        CloseLog();
        EXPECT_EQ(elsewhere.Names(c.folder), std::vector<std::string>{kStampedName});
        EXPECT_EQ(elsewhere.Read(c.folder + "/" + kStampedName), kBom + U16("x"));
        std::filesystem::remove(elsewhere.Host(c.folder + "/" + kStampedName));
    }
    EXPECT_TRUE(ProgramFolderFiles().empty());
}

TEST_F(AppLog, ARelativeLogDirLiesBelowTheCurrentFolder) {
    TempFolder current;
    std::vector<wchar_t> previous(4096);
    GetCurrentDirectoryW(static_cast<DWORD>(previous.size()), previous.data());
    ASSERT_TRUE(SetCurrentDirectoryW(current.Wide().c_str()));
    Configure("1", "run/logs");
    InitLog();
    WriteLog(L"x\n");
    CloseLog();
    // The current directory belongs to the whole process, so it is put back for the tests that
    // follow.
    SetCurrentDirectoryW(previous.data());
    EXPECT_EQ(current.Read(std::string("run/logs/") + kStampedName), kBom + U16("x\r\n"));
}

TEST_F(AppLog, LongTextsAreCutTo511UnitsAndNeverOverrunTheLine) {
    struct Case {
        const char* name;
        std::wstring text;
        std::string expected;
    };
    // The limit applies before the carriage return is added: 510 letters and a line feed are 511
    // units and fill 512 in the file. In the last case the text has 600 units, but unit 511 is the
    // line feed, so the cut text still ends in CR LF.
    const Case cases[] = {
        {"511 ending in a line feed keeps everything", std::wstring(510, L'a') + L"\n",
         U16(std::string(510, 'a') + "\r\n")},
        {"511 without a line feed", std::wstring(511, L'b'), U16(std::string(511, 'b'))},
        {"512 is cut", std::wstring(512, L'c'), U16(std::string(511, 'c'))},
        {"a cut text gets no line end", std::wstring(600, L'd') + L"\n", U16(std::string(511, 'd'))},
        {"the 511th unit decides", std::wstring(510, L'e') + L"\n" + std::wstring(89, L'e'),
         U16(std::string(510, 'e') + "\r\n")},
    };
    Configure("1");
    InitLog();
    // The log stays open across the cases, so the expected bytes accumulate and each check covers
    // all earlier texts too.
    std::string expected = kBom;
    for (const auto& c : cases) {
        WriteLog(L"%s", c.text);
        expected += c.expected;
        EXPECT_EQ(program.Read(kStampedName), expected) << c.name;
    }
}

TEST_F(AppLog, ASecondStartInTheSameSecondEmptiesTheFile) {
    Configure("1");
    InitLog();
    WriteLog(L"first run\n");
    CloseLog();
    InitLog();
    WriteLog(L"second\n");
    CloseLog();
    EXPECT_EQ(program.Read(kStampedName), kBom + U16("second\r\n"));
}

TEST_F(AppLog, AReadOnlyFileOfTheSameNameIsReplaced) {
    program.Write(kStampedName, "old");
    chmod(program.Host(kStampedName).c_str(), 0444);
    Configure("1");
    InitLog();
    WriteLog(L"new\n");
    CloseLog();
    EXPECT_EQ(program.Read(kStampedName), kBom + U16("new\r\n"));
}

TEST_F(AppLog, TheReadOnlyAttributeIsClearedAlsoWithLoggingOff) {
    program.Write("Cabraflux.log", "console mirror");
    chmod(program.Host("Cabraflux.log").c_str(), 0444);
    InitLog();
    // A missing file would fail this check as well, since the error value has all bits set, the
    // read-only bit among them.
    DWORD attributes = GetFileAttributesW(program.Wide("Cabraflux.log").c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(program.Read("Cabraflux.log"), "console mirror");
}

TEST_F(AppLog, WritesBeforeTheStartAndAfterTheCloseDoNothing) {
    CloseLog();  // closing a log that is not open is harmless
    WriteLog(L"too early\n");
    Configure("1");
    InitLog();
    WriteLog(L"kept\n");
    CloseLog();
    WriteLog(L"too late %d\n", 1);
    CloseLog();
    EXPECT_EQ(program.Read(kStampedName), kBom + U16("kept\r\n"));
}

TEST_F(AppLog, AFolderThatCannotBeMadeIsReportedOnStandardErrorOnTheCommandLine) {
    // A plain file stands where a parent folder is needed, so making the folder below it has to
    // fail.
    program.Write("in-the-way", "a file, not a folder");
    SetCommandLineText(L"-u fw.bin");
    Configure("1", program.Host("in-the-way/logs"));
    testing::internal::CaptureStderr();
    InitLog();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Create Directory ("), std::string::npos) << err;
    EXPECT_NE(err.find(") : Failed !"), std::string::npos) << err;
    // Logging stays on, with nothing to write to.
    EXPECT_EQ(g_bLogEnabled, 1);
    EXPECT_EQ(g_hLogFile, nullptr);
    WriteLog(L"lost\n");
}

TEST_F(AppLog, AFileThatCannotBeMadeLeavesLoggingOnAndSilent) {
    TempFolder locked;
    // The folder exists and can be listed but not written to, so the failure comes from making the
    // file, not the folder.
    chmod(locked.Host().c_str(), 0555);
    Configure("1", locked.Host());
    InitLog();
    EXPECT_EQ(g_bLogEnabled, 1);
    EXPECT_EQ(g_hLogFile, nullptr);
    WriteLog(L"lost\n");
    CloseLog();
    EXPECT_TRUE(locked.Names().empty());
}

TEST_F(AppLog, TextsOfTwoThreadsNeverMixWithinAWrite) {
    Configure("1");
    InitLog();
    constexpr int kLines = 200;
    struct Writer {
        wchar_t letter;
    };
    // The lambda captures nothing, which lets it serve as a thread function; its letter comes
    // through the pointer. Both writers live on this stack, so the threads are waited for below.
    auto body = [](LPVOID p) -> DWORD {
        const std::wstring line(60, static_cast<Writer*>(p)->letter);
        for (int i = 0; i < kLines; ++i) WriteLog(L"%s%d\n", line, i);
        return 0;
    };
    Writer a{L'A'}, b{L'B'};
    HANDLE threads[] = {CreateThread(nullptr, 0, body, &a, 0, nullptr), CreateThread(nullptr, 0, body, &b, 0, nullptr)};
    for (HANDLE t : threads) {
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    CloseLog();

    std::string bytes = program.Read(kStampedName);
    ASSERT_EQ(bytes.substr(0, 2), kBom);
    std::wstring text = platform::Utf16LeToWide(bytes.substr(2));
    int next[2] = {0, 0};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(L"\r\n", pos);
        ASSERT_NE(end, std::wstring::npos);
        std::wstring line = text.substr(pos, end - pos);
        pos = end + 2;
        ASSERT_GT(line.size(), 60u);
        int who = line[0] == L'A' ? 0 : 1;
        EXPECT_EQ(line, std::wstring(60, line[0]) + std::to_wstring(next[who]));
        ++next[who];
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

// A text logged while the log is opened again lands in the old file or the
// new one, never in neither: read in order, the files hold every text once.
TEST_F(AppLog, ATextLoggedWhileTheLogReopensLandsInOneOfTheFiles) {
    constexpr int kReopens = 40;
    Configure("1", program.Host("logs0"));
    InitLog();
    std::atomic<bool> stop{false};
    auto body = [](LPVOID p) -> DWORD {
        auto* done = static_cast<std::atomic<bool>*>(p);
        for (int i = 0; !done->load(); ++i) WriteLog(L"%d\n", i);
        return 0;
    };
    HANDLE writer = CreateThread(nullptr, 0, body, &stop, 0, nullptr);
    for (int k = 1; k <= kReopens; ++k) {
        // Each reopening gets its own folder, because the same name in the same folder would be
        // emptied and its earlier texts lost.
        Configure("1", program.Host("logs" + std::to_string(k)));
        InitLog();
    }
    // The writer is stopped and waited for before the log closes, since a text written after the
    // close is dropped.
    stop = true;
    ASSERT_EQ(WaitForSingleObject(writer, INFINITE), WAIT_OBJECT_0);
    CloseHandle(writer);
    CloseLog();

    std::wstring text;
    for (int k = 0; k <= kReopens; ++k) {
        const std::string bytes = program.Read("logs" + std::to_string(k) + "/" + kStampedName);
        ASSERT_EQ(bytes.substr(0, 2), kBom) << k;
        text += platform::Utf16LeToWide(bytes.substr(2));
    }
    // The files are joined in opening order and must count up from 0 without a gap or a repeat, so
    // a lost, doubled or misplaced text fails at its number.
    int next = 0;
    for (std::size_t pos = 0, end; pos < text.size(); pos = end + 2, ++next) {
        end = text.find(L"\r\n", pos);
        ASSERT_NE(end, std::wstring::npos);
        ASSERT_EQ(text.substr(pos, end - pos), std::to_wstring(next));
    }
    // Without this, a writer that never logged would pass, as the loop above would have nothing to
    // check.
    EXPECT_GT(next, 0);
}

// The start and exit steps in the order the shell and the engine run them:
// the settings file first, then the log, then the chip-type description,
// whose choice is the first thing logged; at exit the log closes before the
// settings file is written back.
TEST_F(AppLog, AStartToExitCycleLogsTheChosenChipType) {
    // The fixture's settings object is dropped so that OpenConfigIni loads the file written below.
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    // The setting says B.INI while the file is b.ini, so finding it depends on a match that
    // ignores case. The two descriptions differ in both values, which lets the logged numbers show
    // which one was chosen.
    program.Write("config.ini", "[Cabraflux Log]\r\nLogCategory=1\r\n[Cabraflux Config]\r\nIni Name=B.INI\r\n");
    program.Write("a.ini", "[Cabraflux Config]\r\nProject Type=EEPROM\r\nBus Type=SM\r\n");
    program.Write("b.ini", "[Cabraflux Config]\r\nProject Type=FLASH\r\nBus Type=CC\r\n");

    testing::internal::CaptureStdout();
    OpenConfigIni();
    InitLog();
    g_pIcTypeIni = new CIcTypeIni;
    LoadIniNameSetting();
    ScanIcTypeIniFiles();
    SelectIcTypeIni();
    ReadIcTypeSettings();

    SaveIniNameSetting();
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
    CloseLog();
    SaveAndCloseIniFiles();
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(program.Read(kStampedName),
              kBom + U16("PROJECT_ProjectType : 1\r\n") + U16("PROJECT_BusType : 3\r\n"));
}

}  // namespace
