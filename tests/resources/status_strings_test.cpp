#include <gtest/gtest.h>

#include <string>

#include "resources/status_strings.h"

namespace {

using resources::FindStatusString;
using resources::StatusStrings;

struct TextCase {
    std::uint32_t id;
    const wchar_t* text;
};

// The first and last of each range, the texts with line breaks, and the
// texts whose odd spelling the dialogs show as it is.
const TextCase kTexts[] = {
    {41500, L"Not Support!"},
    {41511, L"Detect Device or connection Fail!\n\nPlease Insert Host and check connection."},
    {41513, L"Detected more than one device!\n\nPlease Remove or Disable some hosts."},
    {41530, L"Load File Data Fail!"},
    {41542, L"Cann't find correct option"},
    {41705, L"Erase Flash Fail!"},
    {41754, L"Firmware Update Succeed."},
    {41807, L"Check Port Fail!"},
    {41912, L"Initail"},
    {41916, L"HUB Must Download in U3 Mode!"},
    {43064, L"Check FW version Fail!"},
    {43066, L"Failed to get HUB status for CC download, Please check CC tool!"},
    {43073, L"Update SN Succeed"},
    {43077, L"Read Fw Version Fail!"},
};

TEST(StatusStrings, KnownIdsGiveTheirExactTexts) {
    for (const auto& c : kTexts) {
        const wchar_t* text = FindStatusString(c.id);
        ASSERT_NE(text, nullptr) << c.id;
        EXPECT_EQ(std::wstring(text), c.text) << c.id;
    }
}

TEST(StatusStrings, IdsOutsideTheTableGiveNull) {
    // Gaps inside the ranges, the neighbours of the ranges, and the ids of
    // the table's other texts (memory and bus names, dialog texts).
    for (std::uint32_t id : {0u, 41499u, 41503u, 41917u, 42000u, 42023u, 43001u, 43063u, 43078u, 0xFFFFFFFFu})
        EXPECT_EQ(FindStatusString(id), nullptr) << id;
}

TEST(StatusStrings, EveryIdLiesInTheStatusRangesAndHasAText) {
    auto all = StatusStrings();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().id, 41500u);
    EXPECT_EQ(all.back().id, 43077u);
    for (const auto& s : all) {
        bool inRange = (s.id >= 41500 && s.id <= 41916) || (s.id >= 43064 && s.id <= 43077);
        EXPECT_TRUE(inRange) << s.id;
        ASSERT_NE(s.text, nullptr);
        EXPECT_NE(std::wstring(s.text), L"") << s.id;
        EXPECT_EQ(FindStatusString(s.id), s.text) << s.id;
    }
}

TEST(StatusStrings, TheSecondRangeIsComplete) {
    for (std::uint32_t id = 43064; id <= 43077; ++id) EXPECT_NE(FindStatusString(id), nullptr) << id;
}

}  // namespace
