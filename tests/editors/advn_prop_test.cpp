/*
 * Checks how property values travel between numbers and the texts a user sees. One direction
 * formats a value by its data mode, either as hexadecimal with a signed number or multiplied by a
 * scale; the other turns a picked or typed text back into a value through the items stored in
 * CAdvnProp. The fixture derives from that class, fills its item and group lists directly and
 * passes the index of a new item to the parser. A last test covers the fallback colour of a
 * property.
 */
#include <gtest/gtest.h>

#include <string>

#include "editors/advn_prop.h"
#include "editors/color_property.h"

namespace {

TEST(ItemValueTexts, ShowTheValueAsTheDataModeShapesIt) {
    struct Case {
        DWORD value;
        BYTE dataMode;
        const wchar_t* text;
    };
    // Mode 13 limits to a byte, so 300 shows as 0xFF and reads -1 as a signed byte, while mode 24
    // keeps the low 16 bits, so 0x10000 shows as 0. The number in brackets is signed at the width
    // shown: 0xFFFE in mode 23 is -2.
    const Case cases[] = {
        {0x80, 13, L"0x80 (-128)"},    {300, 13, L"0xFF (-1)"},     {0x7F, 13, L"0x7F (127)"},
        {0xFFFE, 23, L"0xFFFE (-2)"},  {0x10000, 24, L"0x00 (0)"},  {0x1234, 10, L"0x1234 (4660)"},
        {0xFFFFFFFF, 42, L"0xFFFFFFFF (-1)"}, {5, 10, L"0x05 (5)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FormatItemValue(c.value, c.dataMode), c.text);
    }
}

TEST(ItemValueTexts, ScaledValuesAreUnsignedTimesTheScale) {
    struct Case {
        DWORD value;
        BYTE dataMode;
        DWORD scale;
        const wchar_t* text;
    };
    // The limit comes before the scale: 300 in mode 13 becomes 255, times 2 is 510. No sign is
    // applied, so 0x80 stays 128.
    const Case cases[] = {
        {100, 42, 50, L"5000"}, {300, 13, 2, L"510"}, {0x80, 13, 1, L"128"},
        {0x10000, 23, 5, L"0"}, {0xFFFF, 24, 1, L"65535"}, {240, 42, 250, L"60000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FormatScaledValue(c.value, c.dataMode, c.scale), c.text);
    }
}

class Items : public ::testing::Test, public CAdvnProp {
protected:
    std::size_t Typed(DWORD mask, DWORD scale = 1, DWORD maximum = 0) {
        AdvnPropItem item;
        item.PropMask = mask;
        item.scale = scale;
        item.maximum = maximum;
        m_listItems.push_back(item);
        return m_listItems.size() - 1;
    }
    // A non-empty option list makes the parser look the text up instead of reading a number.
    std::size_t Picked(std::vector<std::wstring> options) {
        AdvnPropItem item;
        item.PropMask = 0x03;
        item.optionTexts = std::move(options);
        m_listItems.push_back(item);
        return m_listItems.size() - 1;
    }
};

TEST_F(Items, ANewRecordHasItsDefaults) {
    AdvnPropItem item;
    EXPECT_EQ(item.index, 255);
    EXPECT_EQ(item.FunEnableMode, 0);
    EXPECT_EQ(item.FunEnableAddr, 0);
    EXPECT_EQ(item.PropAddrMode, 0);
    EXPECT_EQ(item.PropMask, 0u);
    EXPECT_EQ(item.DataMode, 0);
    EXPECT_EQ(item.maximum, 0u);
    EXPECT_EQ(item.scale, 1u);
    EXPECT_EQ(item.disabled, 0);
    EXPECT_EQ(item.lowerBoundMask, 0u);
    EXPECT_EQ(item.upperBoundMask, 0u);
    EXPECT_EQ(item.group, nullptr);
    EXPECT_EQ(item.property, nullptr);
    EXPECT_TRUE(item.optionTexts.empty());
}

TEST_F(Items, APickedTextIsItsFirstExactPositionElseTheLast) {
    const std::size_t p = Picked({L"Off", L"On", L"Auto", L"On"});
    EXPECT_EQ(ParseOptionValue(p, L"Off"), 0u);
    EXPECT_EQ(ParseOptionValue(p, L"On"), 1u);
    EXPECT_EQ(ParseOptionValue(p, L"Auto"), 2u);
    EXPECT_EQ(ParseOptionValue(p, L"on"), 3u);  // letter case counts
    EXPECT_EQ(ParseOptionValue(p, L""), 3u);
    EXPECT_EQ(ParseOptionValue(99, L"On"), 0u);  // no such item
}

TEST_F(Items, ATypedTextIsItsNumberScaledAndLimited) {
    struct Case {
        const char* what;
        DWORD mask, scale, maximum;
        const wchar_t* text;
        DWORD value;
    };
    // The typed number is divided by the scale and then held to the limit: 4990 / 50 gives 99,
    // 21000 / 50 gives 420 and is cut to 400. With maximum 0 the mask's width is the limit, so
    // 0x30, two bits wide, holds at most 3. -5 wraps to 4294967291, a tenth of which is still
    // above 500.
    const Case cases[] = {
        {"lower-case 0x is hexadecimal", 0xFF, 1, 0, L"0x1F", 31},
        {"upper-case 0X is a decimal 0", 0xFF, 1, 0, L"0X1F", 0},
        {"x and other letters count 0", 0xFFFF, 1, 0, L"0x1G", 0x10},
        {"a long hexadecimal text keeps its last 32 bits", 0xFFFFFFFF, 1, 0, L"0x123456789", 0x23456789},
        {"scale 50, maximum 400", 0x3FF, 50, 400, L"300", 6},
        {"above the maximum", 0x3FF, 50, 400, L"21000", 400},
        {"rounded down", 0x3FF, 50, 400, L"4990", 99},
        {"hexadecimal then scaled", 0x3FF, 50, 400, L"0x64", 2},
        {"blanks and a sign", 0xFF, 1, 0, L"  +12", 12},
        {"no number", 0xFF, 1, 0, L"abc", 0},
        {"digits up to the first other character", 0xFF, 1, 0, L"12ab", 12},
        {"without a maximum: the largest the field holds", 0x0F, 1, 0, L"300", 15},
        {"a field high in its byte", 0x30, 1, 0, L"7", 3},
        {"mask 0 holds nothing", 0, 1, 0, L"5", 0},
        {"a negative number is a large unsigned one", 0x3FF, 10, 500, L"-5", 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseOptionValue(Typed(c.mask, c.scale, c.maximum), c.text), c.value);
    }
}

TEST_F(Items, GroupsAreFoundByTheirExactName) {
    CMFCPropertyGridProperty power(L"Power"), ids(L"Ids"), again(L"Power");
    m_listGroups = {&power, &ids, &again};
    EXPECT_EQ(FindGroupProperty(L"Power"), &power);
    EXPECT_EQ(FindGroupProperty(L"Ids"), &ids);
    EXPECT_EQ(FindGroupProperty(L"power"), nullptr);
    EXPECT_EQ(FindGroupProperty(L""), nullptr);
    // The groups are locals that die before the fixture does, so the list must not keep their
    // addresses.
    m_listGroups.clear();
}

TEST(ColorProperty, MinusOneIsNoColourOfItsOwn) {
    CColorProperty item(L"Name", L"1", L"");
    EXPECT_EQ(item.GetColor(), CColorProperty::kNoColor);
    EXPECT_EQ(item.GetCellColor(), CLR_DEFAULT);  // drawn as a plain item
    item.SetColor(RGB(199, 237, 204));
    EXPECT_EQ(item.GetCellColor(), RGB(199, 237, 204));
    item.SetColor(CColorProperty::kNoColor);
    EXPECT_EQ(item.GetCellColor(), CLR_DEFAULT);
}

}  // namespace
