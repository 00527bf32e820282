/*
 * Sends a text to two independent sinks: the console, when ConsolePresent allows it, and the
 * mirror file, which takes normal texts only. A normal text leaves its end position in
 * g_coordConsoleSaved; an in-place text starts from there and does not move it, so successive
 * progress texts overwrite one another until the next normal text.
 */
#include "config/console_print.h"

#include <vector>

#include "config/shell_globals.h"
#include "config/text_convert.h"
#include "platform/crt_file.h"

COORD g_coordConsoleSaved = {0, 0};

namespace {

// The attribute a colour asks for; false for a colour that keeps the current
// one (0, negative and unknown values).
bool AttributeOfColour(int colour, WORD& attribute) {
    switch (colour) {
        case kConsoleColourRed: attribute = 0x0C; return true;
        case kConsoleColourGreen: attribute = 0x0A; return true;
        case kConsoleColourCyan: attribute = 0x0B; return true;
        default: return false;
    }
}

// Overwrites what is left of the cursor's row with NUL characters (shown as
// blanks), so a shorter progress text leaves nothing of a longer one.
DWORD WipeRestOfRow(HANDLE console, DWORD lastCount) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(console, &info);
    // Counts the cursor's own cell: a width of 80 with the cursor in column 72 leaves 8.
    int room = info.dwSize.X - info.dwCursorPosition.X;
    if (room <= 0) return lastCount;
    std::vector<wchar_t> cells(static_cast<std::size_t>(room), L'\0');
    DWORD read = 0;
    // Only the count matters: it sets how many NULs are written, and the characters read are
    // discarded.
    ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(room), info.dwCursorPosition, &read);
    if (read == 0) return lastCount;
    std::vector<wchar_t> blanks(read, L'\0');
    DWORD written = 0;
    WriteConsoleW(console, blanks.data(), read, &written, nullptr);
    return written;
}

DWORD PrintToConsole(const std::wstring& text, BOOL inPlace, int colour) {
    HANDLE console = g_hConsole;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(console, &info);
    // Taken before the colour changes, so that the old attribute can be put back after the text
    // and any wipe.
    const WORD saved = info.wAttributes;
    WORD attribute = 0;
    if (AttributeOfColour(colour, attribute)) SetConsoleTextAttribute(console, attribute);
    if (inPlace) SetConsoleCursorPosition(console, g_coordConsoleSaved);
    DWORD written = 0;
    WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (inPlace) {
        // The wipe's count replaces the text's, which survives only when there was nothing to
        // wipe.
        written = WipeRestOfRow(console, written);
    } else {
        CONSOLE_SCREEN_BUFFER_INFO after{};
        // A failed query keeps the earlier position instead of storing the zeroed one.
        if (GetConsoleScreenBufferInfo(console, &after)) g_coordConsoleSaved = after.dwCursorPosition;
    }
    if (colour > 0) SetConsoleTextAttribute(console, saved);
    return written;
}

void PrintToMirror(const std::wstring& text) {
    if (g_fpConsoleMirror == nullptr) return;
    std::string ansi = CStringToAnsi(text);
    if (!ansi.empty()) g_fpConsoleMirror->Write(ansi);
}

}  // namespace

bool ConsolePresent() {
    return g_bConsoleOutput != 0 && g_hConsole != nullptr && g_hConsole != INVALID_HANDLE_VALUE;
}

DWORD ConsolePrint(const std::wstring& text, BOOL inPlace, int colour) {
    DWORD count = 0;
    if (ConsolePresent()) count = PrintToConsole(text, inPlace, colour);
    // Not tied to the console test, so a quiet run still fills the mirror.
    if (!inPlace) PrintToMirror(text);
    return count;
}

int MirrorPrint(const std::wstring& /*text*/) { return 0; }
