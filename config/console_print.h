// Console output of the command-line mode: coloured text, a progress line
// rewritten in place, and the mirror of every normal text in the console log
// file. The console handle, the quiet switch and the mirror file belong to
// the application shell (shell_globals.h).
#pragma once

#include <string>

#include "platform/console.h"
#include "platform/win_types.h"

// Where the next in-place text starts: the cursor after the last normal text.
extern COORD g_coordConsoleSaved;

// Colours of ConsolePrint; 0 (or any other value) keeps the current one.
constexpr int kConsoleColourKeep = 0;
constexpr int kConsoleColourRed = 1;
constexpr int kConsoleColourGreen = 2;
constexpr int kConsoleColourCyan = 3;

// Writes the text to the console (when it is on and there) in the colour,
// and, unless in place, its ANSI form to the mirror file. An in-place text
// starts at g_coordConsoleSaved and wipes the rest of its row. Returns the
// character count of the last console write, 0 when nothing reached it.
DWORD ConsolePrint(const std::wstring& text, BOOL inPlace, int colour);

// True when the console is on and there. A text in place reaches nothing
// else, so a caller may leave one unmade while this is false.
bool ConsolePresent();

// Produces no output.
int MirrorPrint(const std::wstring& text);
