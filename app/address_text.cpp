/*
 * Turns address texts typed on a command line into numbers. The two rules branch on a prefix test
 * at the very first character: prefixed text goes to a scan that wraps at 32 bits, other text to a
 * signed reader that stops at the 32-bit limits. The readers share one digit classifier, so the
 * first character that is no digit ends a number already begun instead of failing it. Nothing is
 * kept between calls.
 */
#include "app/address_text.h"

#include <cstdint>
#include <limits>

namespace {

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool HasHexPrefix(const std::wstring& text) {
    return text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

// The range runs from tab to carriage return, so line feed, vertical tab and form feed count as
// blanks too.
bool IsSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// Blanks, a sign, then digits of the base, held at the signed 32-bit
// limits as the C library's strtol does.
int SignedNumber(const std::wstring& text, int base) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    // The prefix is skipped only when a hexadecimal digit follows it. "0xg" therefore stops at the
    // x and gives 0, read from its first character alone.
    if (base == 16 && i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X') &&
        i + 2 < text.size() && HexDigit(text[i + 2]) >= 0)
        i += 2;
    // The negative limit is 2147483648, one more than the positive one. It needs 64 bits, because
    // negating the smallest int in 32 bits would overflow.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<int>::min())
                                        : std::numeric_limits<int>::max();
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0 || digit >= base) break;
        // Clamping at each digit keeps the product inside 64 bits however long the text is:
        // "FFFFFFFF" in base 16 ends at 2147483647.
        magnitude = std::min<std::int64_t>(magnitude * base + digit, limit);
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

}  // namespace

bool ScanHex(const std::wstring& text, int& value) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) i += 2;
    if (i >= text.size() || HexDigit(text[i]) < 0) return false;
    std::uint32_t number = 0;
    // Unsigned arithmetic wraps, so the last eight digits count: "123456789" gives 0x23456789, and
    // "FFFFFFFF" gives -1 where SignedNumber would clamp.
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i)
        number = number * 16 + static_cast<std::uint32_t>(HexDigit(text[i]));
    if (negative) number = 0u - number;
    value = static_cast<int>(number);
    return true;
}

void HexRule(const std::wstring& text, int& value) {
    if (HasHexPrefix(text)) ScanHex(text, value);
    else if (!text.empty()) value = SignedNumber(text, 16);
}

void DecimalRule(const std::wstring& text, int& value) {
    // A blank or a sign before "0x" misses the prefix test, so " 0x1F" is read in base 10 and
    // gives 0. A bare "0x" fails the scan and leaves the value as it was.
    if (HasHexPrefix(text)) ScanHex(text, value);
    else value = SignedNumber(text, 10);
}

std::uint64_t HexText64(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i + 1 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) i += 2;
    std::uint64_t value = 0;
    for (; i < text.size() && HexDigit(text[i]) >= 0; ++i) value = value * 16 + static_cast<std::uint64_t>(HexDigit(text[i]));
    return value;
}
