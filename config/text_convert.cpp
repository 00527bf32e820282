/*
 * Converts text between wide and ANSI form and reads short hexadecimal fields. Both conversions
 * ask the system for the needed size, convert into a buffer of that size, cap the result and cut
 * it at the first zero; a failed system call gives empty text.
 */
#include "config/text_convert.h"

#include <algorithm>
#include <vector>

#include "platform/text.h"

// Each call converts into storage of its own rather than one shared buffer
// per direction, so the UI thread and the worker thread may convert at the
// same time; the limits stay those of the 1024-unit buffers.

namespace {

template <class Char>
std::basic_string<Char> UpToFirstZero(const Char* data, std::size_t count) {
    // The count bounds the search, since the converted data need not contain a zero.
    std::size_t n = 0;
    while (n < count && data[n] != Char{}) ++n;
    return std::basic_string<Char>(data, n);
}

// Upper and lower case count the same; a character that is no digit gives 0 and is not reported.
int HexDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return 0;
}

}  // namespace

std::wstring AnsiToCString(const std::string& text) {
    if (text.empty()) return {};
    const int srcLen = static_cast<int>(text.size());
    // The explicit source length means no terminating zero is added to the output.
    int needed = MultiByteToWideChar(CP_ACP, 0, text.data(), srcLen, nullptr, 0);
    if (needed <= 0) return {};
    std::vector<wchar_t> wide(static_cast<std::size_t>(needed));
    int made = MultiByteToWideChar(CP_ACP, 0, text.data(), srcLen, wide.data(), needed);
    if (made <= 0) return {};
    // The cap counts converted units, not source bytes.
    std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(made), kMaxConvertedUnits);
    return UpToFirstZero(wide.data(), kept);
}

std::string CStringToAnsi(const std::wstring& text) {
    if (text.empty()) return {};
    const int srcLen = static_cast<int>(text.size());
    int needed = WideCharToMultiByte(CP_ACP, 0, text.data(), srcLen, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::vector<char> narrow(static_cast<std::size_t>(needed));
    int made = WideCharToMultiByte(CP_ACP, 0, text.data(), srcLen, narrow.data(), needed, nullptr, nullptr);
    if (made <= 0) return {};
    std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(made), kMaxConvertedUnits);
    return UpToFirstZero(narrow.data(), kept);
}

WORD HexTextToWord(const std::wstring& text) {
    unsigned value = 0;
    // Each digit moves the earlier ones up by 4 bits: "1F" gives 0x001F, "12G4" gives 0x1204, and
    // a fifth character is ignored.
    for (std::size_t i = 0; i < text.size() && i < 4; ++i)
        value = (value << 4) | static_cast<unsigned>(HexDigitValue(text[i]));
    return static_cast<WORD>(value);
}
