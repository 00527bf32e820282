/*
 * Checks a box's type, then either passes the box to the handler set earlier or writes it to
 * standard error and answers at once with the default button. The type check comes first on both
 * routes, because the low four bits index a table of seven rows.
 */
#include "platform/message_box.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

// The buttons of each box type, left to right; 0 ends a shorter row.
constexpr std::array<std::array<int, 3>, 7> kButtons = {{
    {IDOK, 0, 0},
    {IDOK, IDCANCEL, 0},
    {IDABORT, IDRETRY, IDIGNORE},
    {IDYES, IDNO, IDCANCEL},
    {IDYES, IDNO, 0},
    {IDRETRY, IDCANCEL, 0},
    {IDCANCEL, IDTRYAGAIN, IDCONTINUE},
}};

// A default button past the last one falls back to the first, as on Windows.
int DefaultButton(UINT type) {
    const auto& row = kButtons[type & MB_TYPEMASK];
    std::size_t index = (type & MB_DEFMASK) >> 8;
    // MB_OKCANCEL with MB_DEFBUTTON3 gives index 2, where the row holds 0, so the answer is IDOK.
    if (index >= row.size() || row[index] == 0) index = 0;
    return row[index];
}

void PrintToStandardError(LPCWSTR text, LPCWSTR caption) {
    std::string line = platform::WideToUtf8(caption ? caption : L"Error");
    line += ": ";
    line += platform::WideToUtf8(text ? text : L"");
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::atomic<platform::MessageBoxHandler> g_handler{nullptr};

}  // namespace

namespace platform {

int PrintMessageBox(HWND /*hwnd*/, LPCWSTR text, LPCWSTR caption, UINT type) {
    if ((type & MB_TYPEMASK) >= kButtons.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    PrintToStandardError(text, caption);
    return DefaultButton(type);
}

void SetMessageBoxHandler(MessageBoxHandler handler) { g_handler = handler; }

}  // namespace platform

int MessageBoxW(HWND hwnd, LPCWSTR text, LPCWSTR caption, UINT type) {
    if ((type & MB_TYPEMASK) >= kButtons.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The handler is read once into a local, so a change to null on another thread cannot fall
    // between test and call; null texts are replaced before it sees them.
    if (platform::MessageBoxHandler handler = g_handler)
        return handler(hwnd, text ? text : L"", caption ? caption : L"Error", type);
    return platform::PrintMessageBox(hwnd, text, caption, type);
}
