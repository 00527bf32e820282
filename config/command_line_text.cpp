/*
 * Joins the program arguments into one text, keeps it in a mutex-guarded global and derives the
 * run mode from it. Until SetCommandLineText has run, the text is empty and IsCommandLineRun
 * answers false.
 */
#include "config/command_line_text.h"

#include <mutex>

#include "platform/utf.h"

namespace {

std::mutex g_commandLineMutex;
std::wstring g_commandLineText;

wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

}  // namespace

std::wstring CommandLineFromArgs(int argc, const char* const argv[]) {
    std::wstring text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += L' ';
        // A null entry counts as an empty argument but keeps its separating blank. Nothing is
        // quoted, so one argument "a b" reads the same as two.
        text += platform::Utf8ToWide(argv[i] ? argv[i] : "");
    }
    return text;
}

void SetCommandLineText(std::wstring text) {
    std::lock_guard lock(g_commandLineMutex);
    g_commandLineText = std::move(text);
}

std::wstring GetCommandLineText() {
    std::lock_guard lock(g_commandLineMutex);
    return g_commandLineText;
}

bool IsCommandLineRun() {
    std::wstring text = GetCommandLineText();
    return !text.empty() && !EqualsIgnoringAsciiCase(text, L"/forcerestart");
}
