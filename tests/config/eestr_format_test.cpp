/*
 * Checks how the texts in a chip image's string area are measured, parsed and built.
 * GetStringAreaLength works out the area's length from the addresses, the image and the chip name.
 * CEestrFormat reads the area's descriptors into three main and eight indexed texts, and writes
 * them back if they fit. The area tests start the area at 9 and store its end in image[8], so
 * MakeImage has to run before the area is filled, parsed or built. The chip name is a global that
 * selects the rules, which is why the fixtures save and restore it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "config/eestr_format.h"
#include "config/ic_type_ini.h"

namespace {

using Bytes = std::vector<BYTE>;

// Turns bytes into text so that a failed comparison prints readable values. Each byte takes two
// digits, a blank and the terminating zero, which exactly fills the four characters.
std::string Hex(const BYTE* bytes, std::size_t count) {
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X ", bytes[i]);
        text += digits;
    }
    return text;
}

std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}

// kS is where the string area starts and kC the position of the byte that says where it ends.
// kFill differs from the zeros a build writes, so untouched bytes can be told apart.
constexpr BYTE kS = 9;
constexpr BYTE kC = 8;
constexpr BYTE kFill = 0xEE;

// The chip name decides the area rules; every test starts from an ordinary
// chip and leaves the name as it found it.
class ChipNameTest : public ::testing::Test {
protected:
    ChipNameTest() : saved_(g_strIcName) { g_strIcName = L"HX7382"; }
    ~ChipNameTest() override { g_strIcName = saved_; }

private:
    std::wstring saved_;
};

// ---------------------------------------------------------------------------
// Area length

struct AreaCase {
    const char* name;
    const wchar_t* icName;
    std::size_t imageLength;
    // Stored at image positions 8 to 10. With a configuration address of 8, byte8 is the area's
    // end; byte9 and byte10 form the version word that matters for HX8101.
    BYTE byte8, byte9, byte10;
    BYTE stringAddr, configAddr, preOffset;
    int expected;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const AreaCase& c, std::ostream* os) {
    *os << c.name;
}

// An ordinary chip's length is the byte at the configuration address plus the pre-offset, minus
// the string address: 0x60 - 9 = 87. A result below 0 or above 128 counts as 0, so 0x89 gives 128
// but 0x8A gives 0. HX8111 and HX8112 use the configuration address itself as the end. For HX8101
// the version word 0x010F leaves 96 - 11 = 85, while 0x0110 takes off 16 more and gives 69.
const AreaCase kAreaCases[] = {
    {"ends_at_configuration_offset", L"HX7382", 128, 0x60, 0, 0, 9, 8, 0, 87},
    {"pre_offset_moves_the_end", L"HX7382", 128, 0x50, 0, 0, 9, 8, 0x10, 87},
    {"longer_than_128_counts_0", L"HX7382", 256, 0xA0, 0, 0, 9, 8, 0, 0},
    {"exactly_128", L"HX7382", 256, 0x89, 0, 0, 9, 8, 0, 128},
    {"exactly_129_counts_0", L"HX7382", 256, 0x8A, 0, 0, 9, 8, 0, 0},
    {"negative_counts_0", L"HX7382", 128, 0x05, 0, 0, 9, 8, 0, 0},
    {"config_addr_outside_the_image", L"HX7382", 8, 0x60, 0, 0, 9, 8, 0, 0},
    {"hx8111_negative_counts_0", L"HX8111", 128, 0x60, 0, 0, 9, 8, 0, 0},
    {"hx8111_uses_config_addr_itself", L"HX8111", 128, 0xFF, 0, 0, 9, 0x60, 0, 87},
    {"hx8112_uses_config_addr_itself", L"HX8112", 128, 0xFF, 0, 0, 9, 0x60, 0, 87},
    {"chip_name_case_matters", L"hx8111", 128, 0x60, 0, 0, 9, 0x08, 0, 87},
    {"hx8101_old_version_word", L"HX8101", 128, 0x60, 0x01, 0x0F, 11, 8, 0, 85},
    {"hx8101_version_word_0110", L"HX8101", 128, 0x60, 0x01, 0x10, 11, 8, 0, 69},
    {"hx8101_without_bytes_9_and_10", L"HX8101", 10, 0x60, 0x01, 0, 11, 8, 0, 0},
    {"other_chip_ignores_version_word", L"HX7382", 128, 0x60, 0x01, 0x10, 11, 8, 0, 85},
};

class AreaLengthTable : public ChipNameTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(AreaLengthTable, FollowsTheChipRules) {
    const AreaCase& c = GetParam();
    g_strIcName = c.icName;
    Bytes image(c.imageLength, 0x00);
    const BYTE values[] = {c.byte8, c.byte9, c.byte10};
    // Some images are shorter than 11 bytes: one of 8 takes none of the three values and one of 10
    // takes two.
    for (std::size_t i = 0; i < 3 && 8 + i < image.size(); ++i) image[8 + i] = values[i];
    EXPECT_EQ(GetStringAreaLength(image.data(), static_cast<DWORD>(image.size()), c.stringAddr,
                                  c.configAddr, c.preOffset),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AreaLengthTable, ::testing::ValuesIn(kAreaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Parsing and building an area at 9 that ends at image[8]

class StringAreaTest : public ChipNameTest {
protected:
    // An image of the given size whose string area at 9 is areaLength bytes
    // long; every byte but image[8] starts as kFill.
    void MakeImage(int areaLength, std::size_t size = 256) {
        image.assign(size, kFill);
        // The end is kept in one byte, so a length of 87 is stored as 96, or 0x60. The sum has to
        // stay within 255.
        image[kC] = static_cast<BYTE>(kS + areaLength);
    }

    // Neither the area's length nor the image's size limits the copy, so the bytes must fit in the
    // image from position 9 on. No closing zero is added; what follows stays kFill.
    void PutArea(const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), image.begin() + kS); }

    void Parse() { table.ParseStrings(image.data(), Length(), kS, kC, 0); }
    bool Build() { return table.BuildStrings(image.data(), Length(), kS, kC, 0); }
    DWORD Length() const { return static_cast<DWORD>(image.size()); }

    // The first areaLength bytes of the area, and the bytes after it.
    std::string Area(int areaLength) const { return Hex(image.data() + kS, areaLength); }
    // The area must end inside the image, because the count is unsigned and would wrap.
    std::string AfterArea(int areaLength) const {
        return Hex(image.data() + kS + areaLength, image.size() - kS - areaLength);
    }

    void ExpectTexts(const std::wstring& manu, const std::wstring& prod, const std::wstring& seri,
                     const std::vector<std::wstring>& indexed = {}) const {
        EXPECT_EQ(table.m_strMain[0], manu);
        EXPECT_EQ(table.m_strMain[1], prod);
        EXPECT_EQ(table.m_strMain[2], seri);
        // All eight entries are checked and those not listed must be empty, so a text that lands
        // at the wrong index fails.
        for (std::size_t k = 0; k < 8; ++k) {
            EXPECT_EQ(table.m_strIndexed[k], k < indexed.size() ? indexed[k] : L"") << "index " << k;
        }
    }

    Bytes image;
    // Keeps its texts from one build to the next within a test; some tests change one text and
    // rely on the others still being there.
    CEestrFormat table;
};

std::string WithZeros(const Bytes& head, int areaLength) {
    Bytes area = head;
    area.resize(static_cast<std::size_t>(areaLength), 0x00);
    return Hex(area);
}

// An area whose last 28 bytes are the inquiry texts (the configuration
// offset is where the area ends): the descriptors, zeros up to the texts,
// and the texts as the image held them.
constexpr int kInquiryBytes = 28;
// For an area of 87 the zeros run up to byte 59 and the last 28 bytes are kFill. The area must be
// at least 28 bytes long.
std::string WithZerosBeforeInquiry(const Bytes& head, int areaLength) {
    Bytes area = head;
    area.resize(static_cast<std::size_t>(areaLength - kInquiryBytes), 0x00);
    area.resize(static_cast<std::size_t>(areaLength), kFill);
    return Hex(area);
}

TEST_F(StringAreaTest, BuildStopsAtTheFirstEmptyMainText) {
    MakeImage(87);
    const std::string after = AfterArea(87);
    table.SetManuString(L"Acme");
    table.SetProdString(L"X1");
    // The serial text is left empty, so the build stops there and this indexed text is never
    // written.
    table.SetIndexedString(2, L"SD");
    ASSERT_TRUE(Build());
    // The length byte counts itself and the 0x03 after it, so the four letters of "Acme" give 6.
    EXPECT_EQ(Area(87), WithZerosBeforeInquiry({0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1'}, 87));
    EXPECT_EQ(AfterArea(87), after);
    EXPECT_EQ(image[kC], kS + 87);

    Parse();
    ExpectTexts(L"Acme", L"X1", L"");
}

TEST_F(StringAreaTest, IndexedTextsFollowAllThreeMainTexts) {
    MakeImage(87);
    table.SetManuString(L"Acme");
    table.SetProdString(L"X1");
    table.SetSeriString(L"7");
    table.SetIndexedString(2, L"SD");
    ASSERT_TRUE(Build());
    // An indexed descriptor carries its index in the top three bits of the length byte: index 2
    // with length 4 is 0x40 + 4 = 0x44.
    EXPECT_EQ(Area(87), WithZerosBeforeInquiry({0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1', 0x03,
                                                0x03, '7', 0x44, 0x03, 'S', 'D'},
                                               87));
    Parse();
    ExpectTexts(L"Acme", L"X1", L"7", {L"", L"", L"SD"});
}

// The inquiry texts lie in the 28 bytes before the configuration offset,
// inside the area: a build keeps them while its descriptors and one zero
// byte end before them, and takes the whole area when they need the room.
TEST_F(StringAreaTest, BuildKeepsTheInquiryTextsWhileTheDescriptorsEndBeforeThem) {
    const int area = 55;  // 9 up to the offset 0x40; the texts at 0x24
    const int room = area - kInquiryBytes;
    struct Case {
        const char* name;
        std::wstring manu;
        bool kept;
    };
    // The room is 55 - 28 = 27 bytes. A text of 24 takes 26 with its two leading bytes and leaves
    // one for the zero; a text of 25 takes all 27, so the build claims the whole area.
    const Case cases[] = {
        {"short strings", L"Acme", true},
        {"one zero byte left before the texts", std::wstring(room - 3, L'm'), true},
        {"no zero byte left", std::wstring(room - 2, L'm'), false},
        {"into the texts", std::wstring(room + 4, L'm'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeImage(area);
        const std::string after = AfterArea(area);
        CEestrFormat fresh;
        fresh.SetManuString(c.manu);
        ASSERT_TRUE(fresh.BuildStrings(image.data(), Length(), kS, kC, 0));
        Bytes head = {static_cast<BYTE>(c.manu.size() + 2), 0x03};
        head.insert(head.end(), c.manu.begin(), c.manu.end());
        EXPECT_EQ(Area(area), c.kept ? WithZerosBeforeInquiry(head, area) : WithZeros(head, area));
        EXPECT_EQ(AfterArea(area), after);
        fresh.ParseStrings(image.data(), Length(), kS, kC, 0);
        EXPECT_EQ(fresh.m_strMain[0], c.manu);
        // The inquiry bytes that were kept must not be taken for descriptors; the zero byte before
        // them ends the parse.
        for (const std::wstring& indexed : fresh.m_strIndexed) EXPECT_EQ(indexed, L"");
    }
    // An offset below 28 holds no texts inside the area.
    MakeImage(10);
    table.SetManuString(L"A");
    ASSERT_TRUE(Build());
    EXPECT_EQ(Area(10), WithZeros({0x03, 0x03, 'A'}, 10));
}

TEST_F(StringAreaTest, IndexedTextsGoInAscendingIndex) {
    MakeImage(40);
    table.SetManuString(L"M");
    table.SetProdString(L"P");
    table.SetSeriString(L"S");
    table.SetIndexedString(7, L"CF");
    table.SetIndexedString(0, L"MS");
    ASSERT_TRUE(Build());
    // Index 0 comes first although it was set last, and index 7 with length 4 gives 0xE4. The 17
    // bytes of descriptors pass the 12 that lie before the inquiry texts, so the rest of the area
    // is zeroed to its end.
    EXPECT_EQ(Area(40), WithZeros({0x03, 0x03, 'M', 0x03, 0x03, 'P', 0x03, 0x03, 'S', 0x04, 0x03,
                                   'M', 'S', 0xE4, 0x03, 'C', 'F'},
                                  40));
    Parse();
    ExpectTexts(L"M", L"P", L"S", {L"MS", L"", L"", L"", L"", L"", L"", L"CF"});
}

TEST_F(StringAreaTest, ATooShortLengthByteEndsTheParse) {
    // A length must cover at least its own two leading bytes. Parsing has to stop at 0 or 1 and
    // not go on to the valid descriptor two bytes later; the old texts are emptied all the same.
    for (BYTE first : {0x00, 0x01}) {
        MakeImage(87);
        PutArea({first, 0x03, 0x06, 0x03, 'A', 'c', 'm', 'e'});
        table.SetManuString(L"old");
        table.SetIndexedString(1, L"old");
        Parse();
        ExpectTexts(L"", L"", L"");
    }
}

TEST_F(StringAreaTest, LongLengthByteReads62BytesAndMoves64) {
    MakeImage(100);
    // The length byte 0x50 means 80, which is less than the area's 100 but is cut to 64. The text
    // ends at the zero byte, and the next descriptor is looked for at 64, not at 80.
    Bytes area = {0x50, 0x03};
    const std::string text = "Hello";
    area.insert(area.end(), text.begin(), text.end());
    area.push_back(0x00);
    area.resize(64, 'Z');  // hidden behind the zero byte
    area.insert(area.end(), {0x04, 0x03, 'P', 'Q', 0x00});
    PutArea(area);
    Parse();
    ExpectTexts(L"Hello", L"PQ", L"");
}

TEST_F(StringAreaTest, LengthByteIsComparedWithTheAreaBeforeItIsCut) {
    struct Case {
        int areaLength;
        BYTE lengthByte;
    };
    // 0x50 would be cut to 64, which fits an area of 70, but 0x50 does not.
    for (const Case& c : {Case{6, 0x06}, Case{70, 0x50}}) {
        // A length equal to the area's is already too long: 6 in an area of 6 ends the parse.
        MakeImage(c.areaLength);
        PutArea({c.lengthByte, 0x03, 'A', 'c', 'm', 'e', 0x00});
        Parse();
        ExpectTexts(L"", L"", L"");
    }
}

TEST_F(StringAreaTest, DescriptorThatStartsInsideTheAreaIsReadWhole) {
    MakeImage(10);
    // The second descriptor starts at byte 8 of an area of 10 and ends at 14. Its length of 6 is
    // held against the whole area, not against the 2 bytes left.
    PutArea({0x08, 0x03, 'A', 'B', 'C', 'D', 'E', 'F', 0x06, 0x03, 'G', 'H', 'I', 'J'});
    Parse();
    ExpectTexts(L"ABCDEF", L"GHIJ", L"");
}

TEST_F(StringAreaTest, LaterIndexedDescriptorOfTheSameIndexWins) {
    MakeImage(40);
    // 0x65 is index 3 in the top three bits and length 5 in the rest, so both descriptors address
    // the same entry.
    PutArea({0x03, 0x03, 'M', 0x03, 0x03, 'P', 0x03, 0x03, 'S', 0x65, 0x03, 'o', 'n', 'e', 0x65,
             0x03, 't', 'w', 'o', 0x00});
    Parse();
    ExpectTexts(L"M", L"P", L"S", {L"", L"", L"", L"two"});
}

TEST_F(StringAreaTest, BuildOneByteOverTheAreaLeavesTheImage) {
    MakeImage(10);
    table.SetManuString(L"Acme");  // 6 bytes
    table.SetProdString(L"XY");    // 4 bytes
    table.SetSeriString(L"");
    table.SetIndexedString(3, L"");
    ASSERT_TRUE(Build());

    // The successful build has overwritten the image, so it is made afresh; the table still holds
    // "Acme". Empty texts cost nothing, which is how 6 + 4 filled the 10 bytes exactly.
    MakeImage(10);
    const Bytes before = image;
    table.SetProdString(L"XYZ");  // 5 bytes: 11 in all
    EXPECT_FALSE(Build());
    EXPECT_EQ(Hex(image), Hex(before));
}

TEST_F(StringAreaTest, TextsThatBuildDoesNotWriteStillCountForTheFit) {
    MakeImage(10);
    const Bytes before = image;
    // "Acme" needs 6 bytes and the serial text 7, so the sum of 13 is over the 10 available.
    table.SetManuString(L"Acme");
    table.SetSeriString(L"12345");  // not written (no product), but counted
    EXPECT_FALSE(Build());
    EXPECT_EQ(Hex(image), Hex(before));
}

TEST_F(StringAreaTest, BuildWithNoTextsZeroesTheArea) {
    MakeImage(20);
    const std::string after = AfterArea(20);
    ASSERT_TRUE(Build());
    EXPECT_EQ(Area(20), Hex(Bytes(20, 0x00)));
    EXPECT_EQ(AfterArea(20), after);
}

TEST_F(StringAreaTest, AreaOfLengthZero) {
    MakeImage(0);
    image[kC] = 0xA0;  // 151 bytes: counts as none
    const Bytes before = image;
    EXPECT_TRUE(Build());
    EXPECT_EQ(Hex(image), Hex(before));
    // With no texts nothing is needed and a build into an empty area succeeds, but even one letter
    // needs 3 bytes.
    table.SetManuString(L"A");
    EXPECT_FALSE(Build());
    EXPECT_EQ(Hex(image), Hex(before));
    Parse();
    ExpectTexts(L"", L"", L"");
}

TEST_F(StringAreaTest, LongestTextsThatReadBackAreBuilt) {
    MakeImage(128);
    const std::wstring main62(62, L'm');
    const std::wstring indexed29(29, L'i');
    table.SetManuString(main62);
    table.SetProdString(L"P");
    table.SetSeriString(L"S");
    table.SetIndexedString(5, indexed29);
    ASSERT_TRUE(Build());
    EXPECT_EQ(image[kS], 64);
    // The main texts take 64 + 3 + 3 = 70 bytes, so the indexed descriptor starts there. Its
    // length has only five bits, so 31 is the most it can hold: 29 characters and the two leading
    // bytes.
    EXPECT_EQ(image[kS + 70], (5 << 5) | 31);
    Parse();
    ExpectTexts(main62, L"P", L"S", {L"", L"", L"", L"", L"", indexed29});
}

TEST_F(StringAreaTest, TextsTooLongToReadBackAreRefused) {
    struct Case {
        const char* name;
        int index;  // -1: the manufacturer text
        std::size_t bytes;
    };
    // Both sets of texts would fit the 128 bytes, so room is not the reason for the refusal. 63
    // characters make a length of 65, over the 64 that a parse reads, and 30 make 32, which no
    // longer fits in five bits.
    for (const Case& c : {Case{"main_63", -1, 63}, Case{"indexed_30", 4, 30}}) {
        MakeImage(128);
        const Bytes before = image;
        CEestrFormat fresh;
        fresh.SetManuString(L"M");
        fresh.SetProdString(L"P");
        fresh.SetSeriString(L"S");
        if (c.index < 0) {
            fresh.SetManuString(std::wstring(c.bytes, L'x'));
        } else {
            fresh.SetIndexedString(c.index, std::wstring(c.bytes, L'x'));
        }
        EXPECT_FALSE(fresh.BuildStrings(image.data(), Length(), kS, kC, 0)) << c.name;
        EXPECT_EQ(Hex(image), Hex(before)) << c.name;
    }
}

TEST_F(StringAreaTest, TextsAreWindows1252Bytes) {
    MakeImage(40);
    table.SetManuString(L"\u00E9\u20AC");  // é €
    table.SetProdString(L"\u4E2D");       // not in the code page
    ASSERT_TRUE(Build());
    // Each character becomes one byte, so two of them give a length of 4. The replacement is
    // final: the question mark is what reads back.
    EXPECT_EQ(Area(8), Hex({0x04, 0x03, 0xE9, 0x80, 0x03, 0x03, '?', 0x00}));
    Parse();
    ExpectTexts(L"\u00E9\u20AC", L"?", L"");
}

TEST_F(StringAreaTest, ParseStartsFromEmptyTexts) {
    MakeImage(40);
    PutArea({0x03, 0x03, 'M', 0x00});
    table.SetProdString(L"old");
    table.SetSeriString(L"old");
    table.SetIndexedString(0, L"old");
    Parse();
    ExpectTexts(L"M", L"", L"");
}

// ---------------------------------------------------------------------------
// Areas that reach past the end of the image

TEST_F(StringAreaTest, ParseStopsAtADescriptorPastTheImage) {
    MakeImage(91, 20);  // the area would end at 100, the image at 20
    // The second descriptor starts at 15 and would end at 47. Its length of 32 is within the
    // area's 91, so only the end of the image stops it.
    PutArea({0x06, 0x03, 'A', 'c', 'm', 'e', 0x20, 0x03, 'X', 'Y', 'Z'});
    Parse();
    ExpectTexts(L"Acme", L"", L"");
}

TEST_F(StringAreaTest, ParseOfAnAreaOutsideTheImageFindsNothing) {
    // This chip takes the area's end from the address itself, giving 60 - 20 = 40 bytes, yet the
    // area starts at 20 in an image of 16.
    g_strIcName = L"HX8111";
    image.assign(16, 0x03);
    table.SetManuString(L"old");
    table.ParseStrings(image.data(), 16, 20, 60, 0);
    ExpectTexts(L"", L"", L"");
    table.ParseStrings(nullptr, 16, 9, 60, 0);
    ExpectTexts(L"", L"", L"");
}

TEST_F(StringAreaTest, BuildRefusesAnAreaPastTheImage) {
    MakeImage(20, 28);  // the area would end at 29
    const Bytes before = image;
    // Refused even without texts, since a build also zeroes the rest of the area and so needs all
    // of it in the image.
    EXPECT_FALSE(Build());
    table.SetManuString(L"A");
    EXPECT_FALSE(Build());
    EXPECT_EQ(Hex(image), Hex(before));

    // One byte more and the area ends exactly at the image's end. The table still holds "A" from
    // above.
    MakeImage(20, 29);
    EXPECT_TRUE(Build());
    EXPECT_EQ(Area(20), WithZeros({0x03, 0x03, 'A'}, 20));
}

}  // namespace
