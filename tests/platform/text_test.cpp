/*
 * Checks text conversion between one-byte code pages, UTF-8 and wide strings, and the mapping of
 * letters between upper and lower case. Conversions go through MultiByteToWideChar and
 * WideCharToMultiByte, mostly by way of two local helpers that measure first and then fill, and
 * also through the platform wrappers, which must agree with them. Later tests call the two
 * functions directly to pin down their return counts, their terminator handling and the error left
 * in GetLastError.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/last_error.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

// The first call has no target and only returns the needed count; the second must then report the
// same count. Because the length is explicit, the result carries no terminator and embedded zeros
// are kept. Empty input is a refused argument, so both calls return 0 and the result is empty.
std::wstring ToWide(UINT codePage, const std::string& bytes) {
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n), n);
    return out;
}

// Measures and fills like ToWide. The default-character arguments go to both calls, so the flag
// the caller reads was last written by the filling call. Leave both null for CP_UTF8, which
// refuses them.
std::string ToNarrow(UINT codePage, const std::wstring& text, const char* defaultChar = nullptr,
                     BOOL* usedDefault = nullptr) {
    int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, defaultChar,
                                usedDefault);
    std::string out(static_cast<std::size_t>(n), '\0');
    EXPECT_EQ(WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                                  defaultChar, usedDefault),
              n);
    return out;
}

TEST(AnsiText, HighCharactersRoundTripThroughWideText) {
    const std::string ansi = "\x80 \xE9\xFC\x9F";
    // 0xE9 and 0xFC keep their value as wide characters, but 0x80 becomes U+20AC and 0x9F becomes
    // U+0178, so widening each byte unchanged would fail here.
    const std::wstring wide = L"\u20AC \u00E9\u00FC\u0178";
    for (UINT cp : {CP_ACP, 1252u}) {
        EXPECT_EQ(ToWide(cp, ansi), wide);
        EXPECT_EQ(ToNarrow(cp, wide), ansi);
    }
    EXPECT_EQ(platform::AnsiToWide(ansi), wide);
    EXPECT_EQ(platform::WideToAnsi(wide), ansi);
}

TEST(AnsiText, EveryByteRoundTripsAndTheUndefinedOnesMapToTheirOwnCode) {
    std::string all;
    // Zero is left out, so byte b sits at index b - 1 of both strings; the lookups below subtract
    // 1 for that reason.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    std::wstring wide = platform::AnsiToWide(all);
    EXPECT_EQ(platform::WideToAnsi(wide), all);
    EXPECT_EQ(ToNarrow(CP_ACP, ToWide(CP_ACP, all)), all);

    EXPECT_EQ(wide[0x80 - 1], L'\u20AC');
    // Code page 1252 assigns no character to these five bytes. Mapping each to the same number,
    // such as 0x81 to U+0081, keeps the round trip above lossless.
    for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(wide[b - 1], static_cast<wchar_t>(b)) << b;
    EXPECT_EQ(wide[0xA0 - 1], L'\u00A0');
}

TEST(AnsiText, UnmappableCharactersBecomeTheDefaultAndSaySo) {
    BOOL used = FALSE;
    // Byte 0x80 already stands for the euro sign, so U+0080 has no byte of its own and is replaced
    // just like U+4E00.
    EXPECT_EQ(ToNarrow(CP_ACP, L"a\u4E00\u0080b", nullptr, &used), "a??b")
        << "U+0080 is not one of the five bytes 1252 leaves undefined";
    EXPECT_TRUE(used);

    EXPECT_EQ(ToNarrow(1252, L"\u4E00", "#", &used), "#");
    EXPECT_TRUE(used);

    // Starting from TRUE shows that the call itself writes FALSE when nothing had to be replaced;
    // U+0081 counts as mappable because it has byte 0x81.
    used = TRUE;
    EXPECT_EQ(ToNarrow(1252, L"\u20AC\u0081", nullptr, &used), "\x80\x81");
    EXPECT_FALSE(used);

    EXPECT_EQ(platform::WideToAnsi(L"x\u4E00"), "x?");
}

TEST(AnsiText, Utf8CodePageConvertsBothWays) {
    EXPECT_EQ(ToWide(CP_UTF8, "\xC3\xA9\xE2\x82\xAC"), L"\u00E9\u20AC");
    EXPECT_EQ(ToNarrow(CP_UTF8, L"\u00E9\u4E00"), "\xC3\xA9\xE4\xB8\x80");
    // 0xFF cannot occur in valid UTF-8. With flags of 0 it turns into the replacement character
    // instead of failing the call.
    EXPECT_EQ(ToWide(CP_UTF8, "\xFF"), L"\uFFFD");
}

TEST(AnsiText, SizeProtocolOfBothConversions) {
    // -1 counts the terminator and converts it too.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE9t\xE9", -1, nullptr, 0), 4);
    wchar_t wide[8];
    // The '#' filler exposes writes past the returned count: four units are converted, terminator
    // included, and the fifth must still be '#'.
    std::fill(std::begin(wide), std::end(wide), L'#');
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE9t\xE9", -1, wide, 4), 4);
    EXPECT_EQ(std::wstring(wide, 5), std::wstring(L"\u00E9t\u00E9\0#", 5));

    // The euro sign takes a single byte in this code page, so the count is 1 + 1 + 1 for the
    // terminator.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u20ACx", -1, nullptr, 0, nullptr, nullptr), 3);
    char narrow[8] = "#######";
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"\u20ACx", -1, narrow, 3, nullptr, nullptr), 3);
    EXPECT_EQ(std::string(narrow, 4), std::string("\x80x\0#", 4));

    // An explicit length converts exactly that much, without a terminator.
    std::fill(std::begin(wide), std::end(wide), L'#');
    // The target has room for 8, yet two characters are written and wide[2] keeps its filler.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 2, wide, 8), 2);
    EXPECT_EQ(wide[2], L'#');

    // A short buffer fails, whatever it was given.
    SetLastError(0);
    // With -1 the terminator counts too, so "abc" needs 4 units and a size of 3 is one short.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, wide, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"abc", -1, narrow, 3, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u20AC", 1, narrow, 2, nullptr, nullptr), 0)
        << "the euro sign takes three UTF-8 bytes";
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(AnsiText, BadArgumentsAreRefused) {
    wchar_t wide[4];
    char narrow[4];
    BOOL used = FALSE;
    struct Case {
        const char* what;
        UINT codePage;
        bool nullSource;
        int srcLen;
        bool nullTarget;
        int dstLen;
        bool utf8Default;  // only for the wide-to-narrow direction
    };
    // Each row spoils one argument and keeps the rest valid: "ab" with its terminator needs 3
    // units and the buffers hold 4, so a failure can't come from lack of room. The same rows serve
    // both directions.
    const Case cases[] = {
        {"null source", CP_ACP, true, -1, false, 4, false},
        {"empty source", CP_ACP, false, 0, false, 4, false},
        {"length below -1", CP_ACP, false, -2, false, 4, false},
        {"negative target size", CP_ACP, false, -1, false, -1, false},
        {"null target with a size", CP_ACP, false, -1, true, 4, false},
        {"OEM code page", 1, false, -1, false, 4, false},
        {"code page 437", 437, false, -1, false, 4, false},
    };
    for (const Case& c : cases) {
        // Cleared before each call so that an error left by the previous one can't satisfy the
        // check.
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.nullSource ? nullptr : "ab", c.srcLen,
                                      c.nullTarget ? nullptr : wide, c.dstLen),
                  0)
            << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.codePage, 0, c.nullSource ? nullptr : L"ab", c.srcLen,
                                      c.nullTarget ? nullptr : narrow, c.dstLen, nullptr, nullptr),
                  0)
            << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }

    // Either default-character argument alone is enough for a refusal: first just the flag
    // pointer, then just the character.
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, narrow, 4, nullptr, &used), 0)
        << "UTF-8 has no default character";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"ab", -1, narrow, 4, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Casing, LettersOfTheAnsiCodePageChangeCaseAndNothingElse) {
    struct Pair { wchar_t upper, lower; };
    // No single offset covers these pairs: U+00C0 and U+00E0 differ by 0x20, U+0160 and U+0161 by
    // 1, and U+0178 pairs with the lower-valued U+00FF.
    const Pair letters[] = {
        {L'A', L'a'}, {L'Z', L'z'}, {L'\u00C0', L'\u00E0'}, {L'\u00C9', L'\u00E9'}, {L'\u00DE', L'\u00FE'},
        {L'\u0160', L'\u0161'}, {L'\u0152', L'\u0153'}, {L'\u017D', L'\u017E'}, {L'\u0178', L'\u00FF'},
    };
    for (const Pair& p : letters) {
        EXPECT_EQ(platform::UpperWide(p.lower), p.upper) << int(p.lower);
        EXPECT_EQ(platform::LowerWide(p.upper), p.lower) << int(p.upper);
    }
    // '@', '[', '`' and '{' border the ASCII letter ranges. U+00D7 and U+00F7 lie 0x20 apart among
    // the accented letters but are the multiplication and division signs. U+00DF and U+00B5 have
    // no capital in code page 1252, so they stay as they are.
    for (wchar_t same : {L'1', L'@', L'[', L'`', L'{', L'\u00D7', L'\u00F7', L'\u00DF', L'\u00B5', L'\u4E00'}) {
        EXPECT_EQ(platform::UpperWide(same), same) << int(same);
        EXPECT_EQ(platform::LowerWide(same), same) << int(same);
    }
    EXPECT_EQ(platform::UpperWide(std::wstring(L"fw_\u00e9t\u00e9.bin")), L"FW_\u00C9T\u00C9.BIN");
    EXPECT_EQ(platform::LowerWide(std::wstring(L"HUB.INI")), L"hub.ini");
    // The byte versions change ASCII letters alone: 0xE9 and 0xC9 pass through, although the wide
    // versions above do convert U+00E9.
    EXPECT_EQ(platform::UpperAscii("-forcerestart \xE9"), "-FORCERESTART \xE9");
    EXPECT_EQ(platform::LowerAscii("CHIP\xC9.INI"), "chip\xC9.ini");
}

}  // namespace
