/*
 * Drives ConsolePrint against a console whose output is captured in memory and a log file in a
 * temporary folder. What was printed is checked in three places: the bytes that reach the sink,
 * the cells read back from the screen buffer, and the log's contents. ConsolePrint takes its
 * handle, its quiet switch, the log and the saved cursor position from globals, which the fixture
 * sets before each test and resets afterwards. A test that checks the log opens it before printing
 * and closes it before reading it.
 */
#include "config/console_print.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/shell_globals.h"
#include "platform/console.h"
#include "platform/crt_file.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::string_literals;

constexpr SHORT kWidth = 80;
constexpr WORD kDefaultAttributes = 0x07;

// A fresh process attached to a console that renders into `rendered`, with
// the shell's console globals as a command-line run sets them.
class ConsolePrintTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so m_scope already exists when the console is
    // attached.
    ConsolePrintTest() { UseConsole(false); }
    // This body runs before the members are destroyed, so the globals let go of the log while
    // m_mirror still owns it. The sink captures this object and must not outlive it.
    ~ConsolePrintTest() override {
        g_hConsole = INVALID_HANDLE_VALUE;
        g_bConsoleOutput = 1;
        g_fpConsoleMirror = nullptr;
        g_coordConsoleSaved = {0, 0};
        platform::Console::SetSinkForTesting(nullptr, false);
    }

    // Can be called again inside a test to switch to a terminal. The final clear drops whatever
    // attaching rendered, so a test sees only its own output.
    void UseConsole(bool isTerminal) {
        platform::Console::SetSinkForTesting([this](const std::string& bytes) { rendered += bytes; }, isTerminal);
        AttachConsole(ATTACH_PARENT_PROCESS);
        g_hConsole = GetStdHandle(STD_OUTPUT_HANDLE);
        g_bConsoleOutput = 1;
        g_coordConsoleSaved = {0, 0};
        rendered.clear();
    }

    // The console log as the shell opens it: text mode, appending.
    void OpenMirror() {
        m_mirror = platform::CrtFile::Open(m_folder.Wide("Cabraflux.log"), "a+");
        ASSERT_NE(m_mirror, nullptr);
        g_fpConsoleMirror = m_mirror.get();
    }
    // The global is cleared first so that no print can reach a file that is being closed, and the
    // contents are read only after the close.
    std::string CloseMirror() {
        g_fpConsoleMirror = nullptr;
        EXPECT_TRUE(m_mirror->Close());
        m_mirror.reset();
        return m_folder.Read("Cabraflux.log");
    }

    // A row as the operator sees it: a NUL cell shows as a blank.
    std::wstring Row(SHORT y) {
        // The '#' filler makes cells that the call left unwritten stand out, and cutting to the
        // count read makes a short read fail against an 80-character row.
        std::wstring cells(kWidth, L'#');
        DWORD read = 0;
        EXPECT_TRUE(ReadConsoleOutputCharacterW(g_hConsole, cells.data(), kWidth, COORD{0, y}, &read));
        cells.resize(read);
        for (auto& c : cells)
            if (c == L'\0') c = L' ';
        return cells;
    }
    CONSOLE_SCREEN_BUFFER_INFO Info() {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        EXPECT_TRUE(GetConsoleScreenBufferInfo(g_hConsole, &info));
        return info;
    }
    static std::wstring Padded(std::wstring text) {
        text.resize(kWidth, L' ');
        return text;
    }

    // Members are destroyed in reverse order: the log goes before the folder that holds it, and
    // the scope before the process it refers to.
    platform::Process m_process;
    platform::ScopedProcess m_scope{m_process};
    TempFolder m_folder;
    std::unique_ptr<platform::CrtFile> m_mirror;
    std::string rendered;
};

TEST_F(ConsolePrintTest, NormalTextIsWrittenAndTheCursorAfterItSaved) {
    // The count includes the line feed, hence 7 for six letters. The line feed moves the cursor to
    // row 1, where three more letters leave it at column 3.
    EXPECT_EQ(ConsolePrint(L"Banner\n", FALSE, 0), 7u);
    EXPECT_EQ(ConsolePrint(L"abc", FALSE, 0), 3u);
    EXPECT_EQ(Row(0), Padded(L"Banner"));
    EXPECT_EQ(Row(1), Padded(L"abc"));
    EXPECT_EQ(g_coordConsoleSaved.X, 3);
    EXPECT_EQ(g_coordConsoleSaved.Y, 1);
    EXPECT_EQ(rendered, "Banner\nabc");
}

struct ColourCase {
    int colour;
    const char* escape;  // what the text is rendered after, on a terminal
};

class ConsolePrintColour : public ConsolePrintTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ConsolePrintColour, PrintsInTheColourAndPutsTheCurrentOneBack) {
    UseConsole(true);
    ASSERT_TRUE(SetConsoleTextAttribute(g_hConsole, kDefaultAttributes));
    // Setting the default attributes may render an escape of its own, so it is dropped before the
    // print under test.
    rendered.clear();
    ConsolePrint(L"text", FALSE, GetParam().colour);
    // Only what comes before the text is compared. Putting the colour back happens after it and is
    // checked through the attributes.
    EXPECT_EQ(rendered.substr(0, rendered.find("text")), GetParam().escape) << "colour " << GetParam().colour;
    EXPECT_EQ(Info().wAttributes, kDefaultAttributes);
}

// Colours 1, 2 and 3 give bright red, green and cyan. The values 0, 4 and -1 lie outside that
// range and render no escape.
INSTANTIATE_TEST_SUITE_P(Colours, ConsolePrintColour,
                         ::testing::Values(ColourCase{1, "\x1b[91m"}, ColourCase{2, "\x1b[92m"},
                                           ColourCase{3, "\x1b[96m"}, ColourCase{0, ""}, ColourCase{4, ""},
                                           ColourCase{-1, ""}));

TEST_F(ConsolePrintTest, UnknownColourPrintsInTheCurrentColour) {
    UseConsole(true);
    // An attribute other than the default 0x07 is needed here, or restoring the default would look
    // the same as restoring the current one.
    ASSERT_TRUE(SetConsoleTextAttribute(g_hConsole, 0x0B));
    ConsolePrint(L"one", FALSE, 0);
    rendered.clear();
    ConsolePrint(L"two", FALSE, 4);
    EXPECT_EQ(rendered, "two") << "still cyan: no colour change is rendered";
    EXPECT_EQ(Info().wAttributes, 0x0B);
    ConsolePrint(L"red", FALSE, 1);
    EXPECT_EQ(Info().wAttributes, 0x0B) << "a colour is put back to the current one, not to the default";
}

TEST_F(ConsolePrintTest, InPlaceTextsLeaveNoTraceOfALongerEarlierOne) {
    OpenMirror();
    ConsolePrint(L"Updating: ", FALSE, 0);
    const std::wstring first = L"complete 10%.abcdefg";  // 20 characters
    const std::wstring second = L"complete 99%";         // 12 characters
    ASSERT_EQ(first.size(), 20u);
    ASSERT_EQ(second.size(), 12u);

    // The count is that of the last write, the wipe to the end of the row.
    EXPECT_EQ(ConsolePrint(first, TRUE, 0), static_cast<DWORD>(kWidth - 10 - 20));
    EXPECT_EQ(Row(0), Padded(L"Updating: " + first));
    // The label fills 10 cells, so the first call wiped 80 - 10 - 20 = 50 cells. This one wipes 80
    // - 10 - 12 = 58, which covers the 8 characters left over from the longer text.
    EXPECT_EQ(ConsolePrint(second, TRUE, 0), static_cast<DWORD>(kWidth - 10 - 12));
    EXPECT_EQ(Row(0), Padded(L"Updating: " + second));
    EXPECT_EQ(Row(0).find(L".abcdefg"), std::wstring::npos);

    // In-place texts keep the saved position and never reach the mirror.
    EXPECT_EQ(g_coordConsoleSaved.X, 10);
    EXPECT_EQ(g_coordConsoleSaved.Y, 0);
    EXPECT_EQ(CloseMirror(), "Updating: ");
}

TEST_F(ConsolePrintTest, InPlaceTextStartsWhereTheLastNormalTextEnded) {
    ConsolePrint(L"line one\nRead: ", FALSE, 0);
    // The normal text ended at column 6 of row 1. Both in-place texts start there, so the second
    // overwrites the first instead of following it.
    ConsolePrint(L"50%", TRUE, 0);
    ConsolePrint(L"100%", TRUE, 2);
    EXPECT_EQ(Row(0), Padded(L"line one"));
    EXPECT_EQ(Row(1), Padded(L"Read: 100%"));
}

TEST_F(ConsolePrintTest, QuietModeSilencesTheConsoleButNotTheMirror) {
    OpenMirror();
    g_bConsoleOutput = 0;
    EXPECT_EQ(ConsolePrint(L"Erase flash success.\r\n", FALSE, 2), 0u);
    EXPECT_EQ(rendered, "");
    EXPECT_EQ(Row(0), Padded(L""));
    EXPECT_EQ(CloseMirror(), "Erase flash success.\r\r\n");
}

TEST_F(ConsolePrintTest, WithoutAConsoleOnlyTheMirrorIsWritten) {
    OpenMirror();
    // Both the invalid handle and null count as no console. The loop prints once for each, which
    // is why the log holds two lines.
    for (HANDLE none : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        g_hConsole = none;
        EXPECT_EQ(ConsolePrint(L"x\n", FALSE, 1), 0u);
    }
    EXPECT_EQ(rendered, "");
    EXPECT_EQ(CloseMirror(), "x\r\nx\r\n");
}

TEST_F(ConsolePrintTest, NothingOpenNothingWritten) {
    g_hConsole = INVALID_HANDLE_VALUE;
    EXPECT_EQ(ConsolePrint(L"x\n", FALSE, 0), 0u);
    EXPECT_EQ(ConsolePrint(L"x", TRUE, 0), 0u);
}

// The console log, byte for byte as the Windows program leaves it: text mode
// turns each LF into CR LF (so the banner's "]\r\n" lands as CR CR LF), texts
// are ANSI, and a run appends to what earlier runs left.
TEST_F(ConsolePrintTest, MirrorGoldenBytes) {
    m_folder.Write("Cabraflux.log", "earlier run\r\n");
    OpenMirror();
    ConsolePrint(L"\rMovanta Cabraflux tool, [version 1.318]\r\n", FALSE, 0);
    ConsolePrint(L"Update flash code complete 50%.", TRUE, 0);
    ConsolePrint(L"Read flash success to /home/me/fw.bin Return code 0!\n", FALSE, 2);
    // In the ANSI code page U+00E9 is E9 and U+20AC is 80, while U+4E00 has no byte there and
    // becomes a question mark.
    ConsolePrint(L"caf\u00E9 \u20AC \u4E00\n", FALSE, 0);
    ConsolePrint(L"no line end", FALSE, 1);
    EXPECT_EQ(CloseMirror(),
              "earlier run\r\n"
              "\rMovanta Cabraflux tool, [version 1.318]\r\r\n"
              "Read flash success to /home/me/fw.bin Return code 0!\r\n"
              "caf\xE9 \x80 ?\r\n"
              "no line end"s);
}

TEST_F(ConsolePrintTest, MirrorHoldsTheFirst1023BytesOfALongerText) {
    OpenMirror();
    // The line feed is character 1101, so the cut at 1023 drops it too and the log ends without a
    // line end.
    const std::wstring text = std::wstring(1100, L'u') + L"\n";
    EXPECT_EQ(ConsolePrint(text, FALSE, 0), text.size()) << "the console gets all of it";
    EXPECT_EQ(CloseMirror(), std::string(1023, 'u'));
}

TEST(MirrorPrint, ProducesNothing) {
    EXPECT_EQ(MirrorPrint(L"text\n"), 0);
}

}  // namespace
