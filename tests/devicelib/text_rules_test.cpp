// The exact text rules the matchers and the property reader apply to ids,
// location information and topology tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/dev_property.h"
#include "devicelib/matchers.h"

namespace {

using devicelib::LevelAndPortMatch;
using devicelib::PortOfLocationInfo;
using devicelib::PortOfToken;
using devicelib::SplitStringList;
using devicelib::TopologyToken;
using devicelib::VidPidText;

TEST(VidPidTextTest, UpperCaseHexWithAtLeastFourDigits) {
    struct Case {
        DWORD vid, pid;
        const wchar_t* text;
    } cases[] = {
        {0x1A2, 0x3, L"VID_01A2&PID_0003"},
        {0xE4A2, 0x8152, L"VID_E4A2&PID_8152"},
        {0xabcd, 0xef, L"VID_ABCD&PID_00EF"},
        {0, 0, L"VID_0000&PID_0000"},
        {0x12345, 0xFFFF, L"VID_12345&PID_FFFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(VidPidText(c.vid, c.pid), c.text) << std::hex << c.vid << " " << c.pid;
}

TEST(TopologyTokenTest, AcpiFormOnlyForRootPortsOfArm64) {
    EXPECT_EQ(TopologyToken(1, 3, true), L"#ACPI(PRT3)");
    EXPECT_EQ(TopologyToken(1, 3, false), L"#USB(3)");
    EXPECT_EQ(TopologyToken(2, 12, true), L"#USB(12)");
    EXPECT_EQ(TopologyToken(3, 0, false), L"#USB(0)");
}

TEST(PortOfLocationInfoTest, DigitsInTheFourCharactersAfterTheFirstHash) {
    struct Case {
        const wchar_t* info;
        int port;
    } cases[] = {
        {L"Port_#0002.Hub_#0001", 2},
        {L"Port_#0012.Hub_#0003", 12},
        {L"Port_#12345.Hub_#0001", 1234},  // only four characters count
        {L"#7", 7},
        {L"Port_#02.Hub_#0004", 2},  // the digits end the number
        {L"Port_0002.Hub_0001", 0},   // no '#'
        {L"Port_#abcd", 0},           // no number after it
        {L"Port_#-001", 0},           // a sign is no digit
        {L"Port_#", 0},
        {L"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PortOfLocationInfo(c.info), c.port) << testing::PrintToString(std::wstring(c.info));
}

TEST(PortOfTokenTest, NumberAfterTheLastParenthesis) {
    EXPECT_EQ(PortOfToken(L"#USB(12)"), 12);
    EXPECT_EQ(PortOfToken(L"#ACPI(PRT2)"), 0);
    EXPECT_EQ(PortOfToken(L"#USB(3)#USB(4)"), 4);
    EXPECT_EQ(PortOfToken(L"no parenthesis"), 0);
    EXPECT_GT(PortOfToken(L"#USB(99999999999999)"), 0);  // an over-long number does not overflow
}

TEST(LevelAndPortMatchTest, LevelOneIgnoresThePortAndOtherLevelsLookForThePortText) {
    struct Case {
        int wanted, level, port;
        const wchar_t* token;
        bool match;
    } cases[] = {
        {1, 1, 5, L"#USB(2)", true},      // a root port: any port
        {1, 1, 5, L"#ACPI(PRT2)", true},
        {1, 2, 2, L"#USB(2)", false},     // one hub down is not level 1
        {2, 2, 2, L"#USB(2)", true},
        {2, 2, 2, L"#USB(12)", true},     // "#USB(12)" holds the text "2"
        {2, 2, 1, L"#USB(12)", true},     // ... and "1"
        {2, 2, 3, L"#USB(12)", false},
        {2, 2, 12, L"#USB(2)", false},
        {3, 2, 2, L"#USB(2)", false},     // wrong level
        {2, 3, 2, L"#USB(2)", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LevelAndPortMatch(c.wanted, c.level, c.port, c.token), c.match)
            << "wanted " << c.wanted << ", level " << c.level << ", port " << c.port;
}

TEST(SplitStringListTest, EntriesEndAtADoubleNulOrTheEndOfTheData) {
    const WCHAR list[] = L"USB\\VID_E4A2&PID_8152&REV_0101\0USB\\VID_E4A2&PID_8152\0\0stale\0";
    EXPECT_EQ(SplitStringList(list, std::size(list)),
              (std::vector<std::wstring>{L"USB\\VID_E4A2&PID_8152&REV_0101", L"USB\\VID_E4A2&PID_8152"}));
    // Cut inside the second entry: what was returned counts, no more.
    EXPECT_EQ(SplitStringList(list, 34), (std::vector<std::wstring>{L"USB\\VID_E4A2&PID_8152&REV_0101", L"USB"}));
    EXPECT_TRUE(SplitStringList(L"\0entry", 7).empty());
    EXPECT_TRUE(SplitStringList(list, 0).empty());
}

}  // namespace
