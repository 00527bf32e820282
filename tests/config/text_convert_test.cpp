/*
 * Pins down the conversions between Windows-1252 bytes and wide text, and the parsing of short
 * hexadecimal texts. Both conversions end at the first zero, keep at most 1023 characters and are
 * checked in each direction. The length limit and the hex digits are run as parameterized tables,
 * so a new case is one more table entry.
 */
#include "config/text_convert.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(TextConvert, Windows1252AboveAsciiRoundTrips) {
    // Bytes 0x80 to 0x9F are where Windows-1252 departs from Latin-1: 0x80 is U+20AC and 0x9F is
    // U+0178, so copying the byte values would not pass.
    const std::string ansi = "\x80 \xE9\xFC\x9F caf\xE9"s;
    const std::wstring wide = L"\u20AC \u00E9\u00FC\u0178 caf\u00E9";
    EXPECT_EQ(AnsiToCString(ansi), wide);
    EXPECT_EQ(CStringToAnsi(wide), ansi);
    EXPECT_EQ(CStringToAnsi(AnsiToCString(ansi)), ansi);
}

TEST(TextConvert, CharacterOutsideTheCodePageBecomesQuestionMark) {
    EXPECT_EQ(CStringToAnsi(L"a\u4E00b"), "a?b");
}

TEST(TextConvert, StopsAtTheFirstZero) {
    // The s suffix keeps the characters after the embedded zero in the string, so the function
    // really receives five of them.
    EXPECT_EQ(AnsiToCString("ab\0cd"s), L"ab");
    EXPECT_EQ(CStringToAnsi(L"ab\0cd"s), "ab");
}

TEST(TextConvert, EmptyStaysEmpty) {
    EXPECT_EQ(AnsiToCString(""), L"");
    EXPECT_EQ(CStringToAnsi(L""), "");
}

struct LimitCase {
    std::size_t length;
    std::size_t kept;
};

class TextConvertLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TextConvertLimit, HoldsAtMost1023Units) {
    const auto [length, kept] = GetParam();
    std::string ansi(length, 'x');
    // Marks the last character: at length 1024 the mark is cut off and the result ends in 'x'.
    ansi.back() = '\xE9';
    std::wstring wide(length, L'x');
    wide.back() = L'\u00E9';

    std::wstring toWide = AnsiToCString(ansi);
    std::string toAnsi = CStringToAnsi(wide);
    ASSERT_EQ(toWide.size(), kept);
    ASSERT_EQ(toAnsi.size(), kept);
    // A text that fits keeps its last character; a longer one is cut there.
    EXPECT_EQ(toWide.back(), kept == length ? L'\u00E9' : L'x');
    EXPECT_EQ(toAnsi.back(), kept == length ? '\xE9' : 'x');
}

INSTANTIATE_TEST_SUITE_P(Lengths, TextConvertLimit,
                         ::testing::Values(LimitCase{1022, 1022}, LimitCase{1023, 1023}, LimitCase{1024, 1023},
                                           LimitCase{5000, 1023}));

struct HexCase {
    const wchar_t* text;
    WORD value;
};

class HexTextToWordCase : public ::testing::TestWithParam<HexCase> {};

// A character that is no hex digit still takes up a place as 0: "12 4" reads as 1, 2, 0, 4. A
// shorter text uses just the digits it has, so "F" gives 0x000F.
TEST_P(HexTextToWordCase, ReadsTheFirstFourCharacters) {
    EXPECT_EQ(HexTextToWord(GetParam().text), GetParam().value) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, HexTextToWordCase,
                         ::testing::Values(HexCase{L"1a2B9", 0x1A2B}, HexCase{L"zz", 0x0000}, HexCase{L"F", 0x000F},
                                           HexCase{L"", 0x0000}, HexCase{L"ffff", 0xFFFF},
                                           HexCase{L"0x12", 0x0012},  // 'x' counts as a 0 digit
                                           HexCase{L"g1", 0x0001}, HexCase{L"12 4", 0x1204}));

}  // namespace
