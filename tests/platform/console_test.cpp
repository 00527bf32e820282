/*
 * Checks a console that is modelled as a grid of cells 80 columns wide and rendered as bytes into
 * a sink. The tests drive it through the Win32 console calls and look at it from two sides: the
 * cells and cursor read back through the same API, and the bytes that reached the sink. The
 * fixture makes a process current, installs the sink and attaches the console before a test body
 * runs, since writes without an attached console are refused. The sink's terminal flag decides
 * whether colours and moves between rows become escape sequences.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

constexpr SHORT kWidth = 80;

// A fresh process attached to a console that renders into `out`.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { UseSink(false); }
    // The sink's lambda captures this fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { platform::Console::SetSinkForTesting(nullptr, false); }

    // Can be called again in the middle of a test to switch the kind of output. The process is
    // then attached already, and ERROR_ACCESS_DENIED is the accepted answer to the second attach.
    // Clearing the collected bytes last means a test sees only what it wrote after the switch.
    void UseSink(bool isTerminal) {
        platform::Console::SetSinkForTesting([this](const std::string& bytes) { out += bytes; }, isTerminal);
        ASSERT_TRUE(AttachConsole(ATTACH_PARENT_PROCESS) || GetLastError() == ERROR_ACCESS_DENIED);
        out.clear();
    }

    // Passes the length explicitly, so text with embedded NULs is written in full. The wipe of the
    // progress line depends on that.
    void Write(const std::wstring& text) {
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleW(hOut, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
        EXPECT_EQ(written, text.size());
    }

    void MoveTo(SHORT x, SHORT y) { ASSERT_TRUE(SetConsoleCursorPosition(hOut, COORD{x, y})); }

    COORD Cursor() {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        EXPECT_TRUE(GetConsoleScreenBufferInfo(hOut, &info));
        return info.dwCursorPosition;
    }

    // Reads the cells from column from up to, but not including, column to. The buffer starts out
    // as # so that a cell counted as read but not filled in cannot pass for a blank, and the
    // result is cut to the count the call reports, so a short read shows as a shorter string.
    std::wstring Row(SHORT y, SHORT from = 0, SHORT to = kWidth) {
        std::wstring cells(static_cast<std::size_t>(to - from), L'#');
        DWORD read = 0;
        EXPECT_TRUE(ReadConsoleOutputCharacterW(hOut, cells.data(), static_cast<DWORD>(cells.size()), COORD{from, y}, &read));
        cells.resize(read);
        return cells;
    }

    // The order of these members matters: the process must exist before it is made current, and it
    // must be current before the output handle is fetched, because standard handles belong to the
    // current process.
    platform::Process process;
    platform::ScopedProcess inProcess{process};
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string out;
};

// The progress line: go back to a saved position, write, then wipe what is
// left of the row with NULs, either by writing them or by a fill.
enum class Wipe { ByWrite, ByFill };

class InPlaceProgress : public ConsoleTest, public ::testing::WithParamInterface<Wipe> {
protected:
    // The rest of the row is measured from the cursor after the write. With the prefix of 7
    // characters, a text of 20 leaves the cursor at column 27 and 53 cells to wipe; a text of 12
    // leaves it at 19 and 61 cells. The wipe ends exactly at the row's last cell and must not
    // reach the next row.
    void WriteInPlace(COORD saved, const std::wstring& text) {
        MoveTo(saved.X, saved.Y);
        Write(text);
        COORD cursor = Cursor();
        std::wstring rest = Row(cursor.Y, cursor.X);
        ASSERT_EQ(rest.size(), static_cast<std::size_t>(kWidth - cursor.X));
        if (GetParam() == Wipe::ByWrite) {
            Write(std::wstring(rest.size(), L'\0'));
        } else {
            DWORD written = 0;
            ASSERT_TRUE(FillConsoleOutputCharacterW(hOut, L'\0', static_cast<DWORD>(rest.size()), cursor, &written));
            EXPECT_EQ(written, rest.size());
            EXPECT_EQ(Cursor().X, cursor.X) << "a fill leaves the cursor";
        }
    }
};

TEST_P(InPlaceProgress, ASecondShorterWriteLeavesNoTraceOfTheFirst) {
    Write(L"Flash: ");
    COORD saved = Cursor();
    WriteInPlace(saved, L"writing 20 of 100 KB");  // 20 characters
    WriteInPlace(saved, L"verify 100KB");          // 12 characters

    // Without the wipe, columns 19 to 26 would still show the last 8 characters of the first text,
    // "f 100 KB". The search for KB starts at 19 because the new text has its own KB in columns 17
    // and 18.
    std::wstring row = Row(saved.Y);
    EXPECT_EQ(row.substr(0, 19), L"Flash: verify 100KB");
    EXPECT_EQ(row.substr(19), std::wstring(kWidth - 19, L'\0'));
    EXPECT_EQ(row.find(L"KB", 19), std::wstring::npos);
    EXPECT_EQ(Row(saved.Y + 1), std::wstring(kWidth, L' ')) << "the next row stays blank";
}

TEST_P(InPlaceProgress, RendersAsCarriageReturnAndTheRowSoFar) {
    Write(L"Flash: ");
    COORD saved = Cursor();
    WriteInPlace(saved, L"writing 20 of 100 KB");
    // Cleared here so that only the second write is looked at. The first 20 bytes are the carriage
    // return and the 19 characters of the new row; the prefix is sent again because a plain output
    // can get back to column 7 only by repeating the cells before it.
    out.clear();
    WriteInPlace(saved, L"verify 100KB");
    EXPECT_EQ(out.substr(0, 20), "\rFlash: verify 100KB");
    EXPECT_EQ(out.find('\0'), std::string::npos) << "NUL cells show as blanks";
    EXPECT_EQ(out.find("\x1b"), std::string::npos) << "no escapes off a terminal";
}

INSTANTIATE_TEST_SUITE_P(Console, InPlaceProgress, ::testing::Values(Wipe::ByWrite, Wipe::ByFill),
                         [](const auto& info) { return info.param == Wipe::ByWrite ? "ByWrite" : "ByFill"; });

TEST_F(ConsoleTest, ColoursBecomeEscapesOnlyOnATerminal) {
    struct Case {
        bool terminal;
        std::string expected;
    };
    // O and K share one escape, because 0x0A is the same value as green with intensity and an
    // unchanged colour sends nothing. The attribute 0x07 is rendered as a reset, not as a colour
    // of its own.
    const Case cases[] = {
        {true, "\x1b[91mE\x1b[92mOK\x1b[96mC\x1b[0mD"},
        {false, "EOKCD"},
    };
    for (const Case& c : cases) {
        UseSink(c.terminal);
        const std::pair<WORD, const wchar_t*> steps[] = {
            {FOREGROUND_RED | FOREGROUND_INTENSITY, L"E"},
            {FOREGROUND_GREEN | FOREGROUND_INTENSITY, L"O"},
            {0x0A, L"K"},
            {FOREGROUND_GREEN | FOREGROUND_BLUE | FOREGROUND_INTENSITY, L"C"},
            {0x07, L"D"},
        };
        for (const auto& [attributes, text] : steps) {
            ASSERT_TRUE(SetConsoleTextAttribute(hOut, attributes));
            Write(text);
        }
        EXPECT_EQ(out, c.expected) << (c.terminal ? "terminal" : "plain");
    }
}

TEST_F(ConsoleTest, CursorWrapsAtTheRowEndAndFollowsLineBreaks) {
    // 79 letters fill columns 0 to 78, so b takes the last cell and c wraps to the start of row 1,
    // leaving the cursor at column 1.
    Write(std::wstring(kWidth - 1, L'a') + L"bc");
    EXPECT_EQ(Cursor().X, 1);
    EXPECT_EQ(Cursor().Y, 1);
    EXPECT_EQ(Row(0).back(), L'b');
    EXPECT_EQ(Row(1, 0, 1), L"c");

    // d and e land in columns 1 and 2 of row 1, then the carriage return lets X overwrite the c.
    // The line feed also goes back to column 0, where f is put, and the tab moves from column 1 to
    // the stop at column 8, so the bar is there and the cursor ends at 9.
    Write(L"de\rX\nf\t|");
    EXPECT_EQ(Row(1, 0, 3), L"Xde");
    EXPECT_EQ(Row(2, 0, 9), L"f       |");
    EXPECT_EQ(Cursor().X, 9);
    EXPECT_EQ(Cursor().Y, 2);

    std::wstring cells(3, L'#');
    DWORD read = 0;
    ASSERT_TRUE(ReadConsoleOutputCharacterW(hOut, cells.data(), 3, COORD{kWidth - 1, 0}, &read));
    EXPECT_EQ(cells, L"bXd") << "a read goes on into the next row";
}

// Off a terminal the wrap sends no bytes, so a caller who fills a row to its end can still go back
// over it with a bare carriage return. The ByWrite progress line relies on this.
TEST_F(ConsoleTest, WrapEndsTheLineOnATerminalOnly) {
    const std::wstring full(kWidth, L'x');
    Write(full);
    EXPECT_EQ(out, std::string(kWidth, 'x'));
    UseSink(true);
    Write(full);
    EXPECT_EQ(out, std::string(kWidth, 'x') + "\r\n");
}

TEST_F(ConsoleTest, MovesToAnotherRowUseEscapesOnATerminalAndAreIgnoredElsewhere) {
    Write(L"one\ntwo\nthree");
    out.clear();
    // The cursor of the model does move up to row 0, and only the output stays silent. That is why
    // the next move, now inside row 0, sends a carriage return.
    MoveTo(2, 0);
    EXPECT_EQ(out, "");
    MoveTo(0, 0);
    EXPECT_EQ(out, "\r") << "within the row again";

    UseSink(true);
    Write(L"one\ntwo\nthree");
    out.clear();
    // Going up two rows takes one escape, and the column is then reached by a carriage return and
    // the row's first two cells, "on". Going down uses plain line feeds instead, followed by the
    // first cell of "three".
    MoveTo(2, 0);
    EXPECT_EQ(out, "\x1b[2A\ron");
    out.clear();
    MoveTo(1, 2);
    EXPECT_EQ(out, "\n\n\rt");
}

TEST_F(ConsoleTest, ScreenBufferInfoDescribesTheModel) {
    ASSERT_TRUE(SetConsoleTextAttribute(hOut, 0x0B));
    Write(L"abc\nde");
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(hOut, &info));
    EXPECT_EQ(info.dwSize.X, kWidth);
    EXPECT_EQ(info.dwSize.Y, platform::Console::kRows);
    EXPECT_EQ(info.dwCursorPosition.X, 2);
    EXPECT_EQ(info.dwCursorPosition.Y, 1);
    EXPECT_EQ(info.wAttributes, 0x0B);
    EXPECT_EQ(info.srWindow.Left, 0);
    EXPECT_EQ(info.srWindow.Right, kWidth - 1);
    // The height of the window is left open here; what must hold is that the window contains the
    // cursor's row.
    EXPECT_LE(info.srWindow.Top, 1);
    EXPECT_GE(info.srWindow.Bottom, 1);
    EXPECT_EQ(info.dwMaximumWindowSize.X, kWidth);
}

TEST_F(ConsoleTest, TheLastRowScrollsTheBuffer) {
    // Writes as many line breaks as the buffer has rows. The last one would leave the buffer, so
    // the content moves up by one instead: the first line is lost, the second becomes row 0, and
    // the cursor stays on a blank last row.
    for (int i = 0; i < platform::Console::kRows; ++i) Write(i == 0 ? L"first\n" : i == 1 ? L"second\n" : L"\n");
    EXPECT_EQ(Cursor().Y, platform::Console::kRows - 1);
    EXPECT_EQ(Row(0, 0, 6), L"second");
    EXPECT_EQ(Row(platform::Console::kRows - 1), std::wstring(kWidth, L' '));
}

TEST_F(ConsoleTest, NarrowWritesAreAnsiText) {
    DWORD written = 0;
    // In Windows code page 1252 the byte 0x80 is the euro sign and 0xE9 is an accented e. The
    // cells hold them as two UTF-16 units, and the sink receives the same two characters as five
    // bytes of UTF-8.
    ASSERT_TRUE(WriteConsoleA(hOut, "\x80\xE9", 2, &written, nullptr));
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(Row(0, 0, 2), L"\u20AC\u00E9");
    EXPECT_EQ(out, "\xE2\x82\xAC\xC3\xA9");
}

TEST_F(ConsoleTest, PositionsOutsideTheBufferAreRefused) {
    // One step beyond each edge: the width and the row count are themselves the first invalid
    // values. The last error is reset before each call, so a code left by the previous one cannot
    // satisfy the check.
    const COORD outside[] = {{-1, 0}, {0, -1}, {kWidth, 0}, {0, platform::Console::kRows}};
    for (COORD c : outside) {
        SetLastError(0);
        EXPECT_FALSE(SetConsoleCursorPosition(hOut, c)) << c.X << "," << c.Y;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        wchar_t cell;
        DWORD n = 0;
        SetLastError(0);
        EXPECT_FALSE(ReadConsoleOutputCharacterW(hOut, &cell, 1, c, &n));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        SetLastError(0);
        EXPECT_FALSE(FillConsoleOutputCharacterW(hOut, L' ', 1, c, &n));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    DWORD n = 0;
    // The fill starts two cells before the end of the last row, so 2 of the 1000 requested cells
    // are written. It succeeds with the smaller count, and the cursor has not moved through any of
    // these calls.
    ASSERT_TRUE(FillConsoleOutputCharacterW(hOut, L'z', 1000, COORD{kWidth - 2, platform::Console::kRows - 1}, &n));
    EXPECT_EQ(n, 2u) << "a fill stops at the buffer's end";
    EXPECT_EQ(Cursor().X, 0);
}

TEST_F(ConsoleTest, MissingBuffersAreRefused) {
    DWORD n = 0;
    wchar_t cell;
    // Each entry leaves out one pointer and keeps the other arguments valid, with a length of 1
    // where one is taken, so the refusal can come only from the missing pointer.
    const std::pair<const char*, BOOL (*)(HANDLE, DWORD*, wchar_t*)> calls[] = {
        {"write without text", [](HANDLE h, DWORD* n, wchar_t*) { return WriteConsoleW(h, nullptr, 1, n, nullptr); }},
        {"read without buffer",
         [](HANDLE h, DWORD* n, wchar_t*) { return ReadConsoleOutputCharacterW(h, nullptr, 1, COORD{0, 0}, n); }},
        {"read without count",
         [](HANDLE h, DWORD*, wchar_t* c) { return ReadConsoleOutputCharacterW(h, c, 1, COORD{0, 0}, nullptr); }},
        {"fill without count",
         [](HANDLE h, DWORD*, wchar_t*) { return FillConsoleOutputCharacterW(h, L' ', 1, COORD{0, 0}, nullptr); }},
        {"info without struct", [](HANDLE h, DWORD*, wchar_t*) { return GetConsoleScreenBufferInfo(h, nullptr); }},
    };
    for (const auto& [what, call] : calls) {
        SetLastError(0);
        EXPECT_FALSE(call(hOut, &n, &cell)) << what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << what;
    }
}

// A kernel object with a valid handle but of the wrong kind, to show that being in the handle
// table is not enough.
struct NotAConsole : platform::KernelObject {};

TEST_F(ConsoleTest, HandlesThatAreNoAttachedConsoleOutputAreRefused) {
    // The handle value is kept after the close, so it serves as one that was valid once. The
    // output handle stays open.
    HANDLE closed = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE file = process.Insert(std::make_shared<NotAConsole>());
    const std::pair<const char*, HANDLE> handles[] = {
        {"null", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"unknown", ULongToHandle(0x7FFFFFF0)},
        {"closed", closed},
        {"input", GetStdHandle(STD_INPUT_HANDLE)},
        {"not a console", file},
    };
    for (const auto& [what, h] : handles) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        wchar_t cell;
        DWORD n = 0;
        const BOOL results[] = {
            WriteConsoleW(h, L"x", 1, &n, nullptr),
            WriteConsoleA(h, "x", 1, &n, nullptr),
            GetConsoleScreenBufferInfo(h, &info),
            SetConsoleTextAttribute(h, 0x0C),
            SetConsoleCursorPosition(h, COORD{0, 0}),
            ReadConsoleOutputCharacterW(h, &cell, 1, COORD{0, 0}, &n),
            FillConsoleOutputCharacterW(h, L' ', 1, COORD{0, 0}, &n),
        };
        for (std::size_t i = 0; i < std::size(results); ++i) {
            EXPECT_FALSE(results[i]) << what << " call " << i;
        }
        // The calls above run as one batch and overwrite each other's last error, so one of them
        // is repeated alone to check the code.
        SetLastError(0);
        WriteConsoleW(h, L"x", 1, &n, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << what;
    }
    EXPECT_EQ(out, "") << "nothing reached the output";
}

TEST_F(ConsoleTest, StandardHandlesAreStableAndPerProcess) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), hOut);
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), in);
    EXPECT_NE(in, hOut);
    EXPECT_NE(err, hOut);
    EXPECT_TRUE(WriteConsoleW(err, L"e", 1, nullptr, nullptr)) << "the error handle shares the screen";
    EXPECT_EQ(Row(0, 0, 1), L"e");

    SetLastError(0);
    // The standard handles are numbered -10, -11 and -12, so -13 is the nearest value that names
    // none of them.
    EXPECT_EQ(GetStdHandle(static_cast<DWORD>(-13)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The second process is made current inside the first and goes out of scope before the
    // fixture's own. It gets an output handle before it has a console, and that same handle starts
    // to work once it attaches.
    platform::Process other;
    platform::ScopedProcess inOther(other);
    HANDLE otherOut = GetStdHandle(STD_OUTPUT_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(WriteConsoleW(otherOut, L"x", 1, nullptr, nullptr)) << "the other process has no console yet";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(AttachConsole(ATTACH_PARENT_PROCESS));
    EXPECT_TRUE(WriteConsoleW(otherOut, L"x", 1, nullptr, nullptr));
}

TEST_F(ConsoleTest, AttachAndFree) {
    SetLastError(0);
    EXPECT_FALSE(AttachConsole(ATTACH_PARENT_PROCESS)) << "already attached";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_TRUE(FreeConsole());
    SetLastError(0);
    EXPECT_FALSE(WriteConsoleW(hOut, L"x", 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The handle value outlives the console: it is refused while detached and works again after
    // the next attach, without being fetched anew.
    EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), hOut);

    SetLastError(0);
    // Tried while detached, so that the refusal for being attached already cannot hide the one for
    // the process id.
    EXPECT_FALSE(AttachConsole(1234));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(AttachConsole(ATTACH_PARENT_PROCESS));
    EXPECT_TRUE(WriteConsoleW(hOut, L"x", 1, nullptr, nullptr));
    EXPECT_EQ(out, "x");
}

TEST_F(ConsoleTest, NoStandardOutputNoConsole) {
    ASSERT_TRUE(FreeConsole());
    // With the sink removed, attaching depends on the real standard output, which is closed for
    // the length of this one call.
    platform::Console::SetSinkForTesting(nullptr, false);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    close(STDOUT_FILENO);
    SetLastError(0);
    BOOL attached = AttachConsole(ATTACH_PARENT_PROCESS);
    DWORD error = GetLastError();
    // Standard output is restored before the checks, because the test framework prints its
    // failures there. The result and the error code are stored first, so the restoring calls
    // cannot disturb them.
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_FALSE(attached);
    EXPECT_EQ(error, ERROR_INVALID_HANDLE);
}

}  // namespace
