/*
 * Converts text between wide strings and Windows-1252 or UTF-8 bytes, and maps letter case. The
 * single-character functions hold the mapping rules and the string versions apply them unit by
 * unit. The two Windows-style calls check their arguments, convert a copy of the whole input, and
 * hand the result to one shared step that applies the size protocol and fills the caller's buffer.
 * On failure they set the last error and return 0.
 */
#include "platform/text.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

// Windows-1252 bytes 0x80..0x9F; the rest of the code page is Latin-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// The case pairs of Windows-1252 outside ASCII and Latin-1: {upper, lower}.
constexpr wchar_t kExtraPairs[][2] = {
    {0x0160, 0x0161}, {0x0152, 0x0153}, {0x017D, 0x017E}, {0x0178, 0x00FF},
};

}  // namespace

wchar_t AnsiCharToWide(char c) {
    // Where char is signed, bytes from 0x80 up are negative; unsigned keeps the table index and
    // the Latin-1 values right.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b < 0xA0) return static_cast<wchar_t>(kHigh[b - 0x80]);
    return static_cast<wchar_t>(b);
}

bool WideCharToAnsi(wchar_t c, char& out) {
    // The c >= 0 test matters where wchar_t is signed. U+0080..U+009F must go through the table,
    // since U+0080 has no byte there while U+0081 does.
    if ((c >= 0 && c < 0x80) || (c >= 0xA0 && c <= 0xFF)) {
        out = static_cast<char>(c);
        return true;
    }
    // The table position gives the byte: U+2019 is entry 18, so it becomes 0x80 + 18 = 0x92.
    for (int i = 0; i < 32; ++i) {
        if (static_cast<wchar_t>(kHigh[i]) == c) {
            out = static_cast<char>(0x80 + i);
            return true;
        }
    }
    return false;
}

std::wstring AnsiToWide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    for (std::size_t i = 0; i < text.size(); ++i) out[i] = AnsiCharToWide(text[i]);
    return out;
}

std::string WideToAnsi(const std::wstring& text) {
    std::string out(text.size(), '?');
    // The result can be ignored because a failed conversion leaves out[i] untouched, so the '?'
    // filled in above stays.
    for (std::size_t i = 0; i < text.size(); ++i) WideCharToAnsi(text[i], out[i]);
    return out;
}

wchar_t UpperWide(wchar_t c) {
    if (c >= L'a' && c <= L'z') return c - 0x20;
    // 0xF7 is the division sign, not a letter. 0xFF is left out because its capital is U+0178,
    // found through kExtraPairs.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    for (const auto& pair : kExtraPairs)
        if (c == pair[1]) return pair[0];
    return c;
}

wchar_t LowerWide(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c + 0x20;
    // 0xD7 is the multiplication sign. The range stops before 0xDF, which has no partner here.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    for (const auto& pair : kExtraPairs)
        if (c == pair[0]) return pair[1];
    return c;
}

std::wstring UpperWide(std::wstring text) {
    for (wchar_t& c : text) c = UpperWide(c);
    return text;
}

std::wstring LowerWide(std::wstring text) {
    for (wchar_t& c : text) c = LowerWide(c);
    return text;
}

std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
    return text;
}

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
    return text;
}

}  // namespace platform

namespace {

// -1 is the only negative source length accepted. A null destination is allowed only for a size
// query, and converting in place is refused.
bool ArgumentsValid(const void* src, int srcLen, const void* dst, int dstLen) {
    if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0) return false;
    if (dst == nullptr && dstLen != 0) return false;
    return dst == nullptr || dst != src;
}

// Resolves CP_ACP; 0 for a code page this port does not have.
UINT KnownCodePage(UINT codePage) {
    if (codePage == CP_ACP || codePage == platform::kAnsiCodePage) return platform::kAnsiCodePage;
    if (codePage == CP_UTF8) return CP_UTF8;
    return 0;
}

int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// The size protocol both conversions share: dstLen 0 asks for the size, a
// short buffer receives what fits and the call fails.
template <class Ch>
int Deliver(const std::basic_string<Ch>& out, Ch* dst, int dstLen) {
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    int size = static_cast<int>(out.size());
    if (dstLen == 0) return size;
    // Six units for a buffer of four copy the first four and fail. No terminator is added to the
    // cut text.
    if (size > dstLen) {
        std::memcpy(dst, out.data(), static_cast<std::size_t>(dstLen) * sizeof(Ch));
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(dst, out.data(), out.size() * sizeof(Ch));
    return size;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
    UINT cp = KnownCodePage(codePage);
    if (cp == 0 || !ArgumentsValid(src, srcLen, dst, dstLen)) return Fail(ERROR_INVALID_PARAMETER);
    // The terminator counts as input: "abc" with -1 converts four bytes and returns 4. An explicit
    // length adds no terminator.
    std::size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<std::size_t>(srcLen);
    std::string in(src, n);
    std::wstring out = cp == CP_UTF8 ? platform::Utf8ToWide(in) : platform::AnsiToWide(in);
    return Deliver(out, dst, dstLen);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault) {
    UINT cp = KnownCodePage(codePage);
    if (cp == 0 || !ArgumentsValid(src, srcLen, dst, dstLen)) return Fail(ERROR_INVALID_PARAMETER);
    if (cp == CP_UTF8 && (defaultChar != nullptr || usedDefault != nullptr))
        return Fail(ERROR_INVALID_PARAMETER);
    std::size_t n = srcLen == -1 ? std::wcslen(src) + 1 : static_cast<std::size_t>(srcLen);
    std::wstring in(src, n);
    if (cp == CP_UTF8) return Deliver(platform::WideToUtf8(in), dst, dstLen);

    char fallback = defaultChar != nullptr ? defaultChar[0] : '?';
    bool replaced = false;
    std::string out(n, fallback);
    for (std::size_t i = 0; i < n; ++i)
        if (!platform::WideCharToAnsi(in[i], out[i])) {
            out[i] = fallback;
            replaced = true;
        }
    // Set before delivery, so a size query or a short buffer reports replacements too.
    if (usedDefault != nullptr) *usedDefault = replaced ? TRUE : FALSE;
    return Deliver(out, dst, dstLen);
}
