// The console as the program's console functions see it.
//
// The program is a window program that attaches to its parent's console for
// command-line runs: a process starts without a console, AttachConsole
// (ATTACH_PARENT_PROCESS) attaches it when standard output exists, and
// FreeConsole lets it go. GetStdHandle always gives the process the same
// handle for each of the three standard devices; the console functions
// refuse them with ERROR_INVALID_HANDLE while the process has no console, and
// refuse every handle that is not a console output handle the same way.
// (A closed standard handle is replaced by a new one on the next
// GetStdHandle; closing all three also forgets the attachment.)
//
// Behind the handles is one screen buffer that the output and error handles
// share: rows of cells holding a character and its attribute, a cursor and
// the current attribute. Writes go into the cells ('\n' to column 0 of the
// next row, '\r' to column 0, '\t' blanks to the next multiple of 8, the
// cursor wrapping at the end of a row and the buffer scrolling at its end)
// and are rendered to standard output (fd 1) as UTF-8:
//   - a NUL cell shows as a blank;
//   - on a terminal, the foreground attribute becomes an ANSI colour
//     ("\x1b[91m" red 0x0C, "\x1b[92m" green 0x0A, "\x1b[96m" cyan 0x0B,
//     "\x1b[0m" for the default 0x07) and a full row is followed by "\r\n";
//     elsewhere no escape is written;
//   - a cursor move within the output's current line is "\r" followed by
//     the line's text up to the new position, which works on terminals,
//     pipes and logs alike. On a terminal the line is the cursor's row; on
//     anything else the rows the cursor reached by wrapping belong to the
//     line too (nothing ended it there), so a progress text that wiped its
//     row to the end and wrapped still goes back in place;
//   - a move to another line is, on a terminal, an ANSI cursor-up (or line
//     feeds, down) and then the same; elsewhere it shows nothing;
//   - a fill shows only where it touches the cursor's row.
// The buffer is the terminal's width when standard output is one, else 80
// columns, and kRows rows.
#pragma once

#include <functional>
#include <string>

#include "platform/win_types.h"

constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);
constexpr DWORD ATTACH_PARENT_PROCESS = static_cast<DWORD>(-1);

constexpr WORD FOREGROUND_BLUE = 0x0001;
constexpr WORD FOREGROUND_GREEN = 0x0002;
constexpr WORD FOREGROUND_RED = 0x0004;
constexpr WORD FOREGROUND_INTENSITY = 0x0008;

struct COORD {
    SHORT X;
    SHORT Y;
};

struct SMALL_RECT {
    SHORT Left;
    SHORT Top;
    SHORT Right;
    SHORT Bottom;
};

struct CONSOLE_SCREEN_BUFFER_INFO {
    COORD dwSize;
    COORD dwCursorPosition;
    WORD wAttributes;
    SMALL_RECT srWindow;
    COORD dwMaximumWindowSize;
};
using PCONSOLE_SCREEN_BUFFER_INFO = CONSOLE_SCREEN_BUFFER_INFO*;

// INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE for another device number.
HANDLE GetStdHandle(DWORD stdHandle);
// TRUE when standard output exists. Fails with ERROR_ACCESS_DENIED when the
// process already has a console, ERROR_INVALID_HANDLE without standard
// output, and ERROR_INVALID_PARAMETER for a process id (no other process of
// the bench owns a console).
BOOL AttachConsole(DWORD processId);
BOOL FreeConsole();

BOOL GetConsoleScreenBufferInfo(HANDLE console, CONSOLE_SCREEN_BUFFER_INFO* info);
BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes);
// Fails with ERROR_INVALID_PARAMETER outside the buffer.
BOOL SetConsoleCursorPosition(HANDLE console, COORD position);
// count characters at the cursor; written is optional.
BOOL WriteConsoleW(HANDLE console, const void* buffer, DWORD count, LPDWORD written, LPVOID reserved);
// The bytes are Windows-1252 text.
BOOL WriteConsoleA(HANDLE console, const void* buffer, DWORD count, LPDWORD written, LPVOID reserved);
// Reads up to count cells from position on, row after row, to the buffer's
// end. NUL cells read as NUL. Fails with ERROR_INVALID_PARAMETER outside the
// buffer or without buffer or count pointer.
BOOL ReadConsoleOutputCharacterW(HANDLE console, LPWSTR buffer, DWORD count, COORD position, LPDWORD read);
// Writes the character into count cells from position on without moving the
// cursor; the cells keep their attributes.
BOOL FillConsoleOutputCharacterW(HANDLE console, WCHAR character, DWORD count, COORD position, LPDWORD written);

namespace platform {

class Console {
public:
    static constexpr SHORT kRows = 300;
    using Sink = std::function<void(const std::string& bytes)>;

    // Renders into sink instead of fd 1, as a terminal or not, and starts a
    // blank 80-column buffer. An empty sink goes back to fd 1.
    static void SetSinkForTesting(Sink sink, bool isTerminal);
};

}  // namespace platform
