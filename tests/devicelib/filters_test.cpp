/*
 * Checks how the USB 3 hub filter and the billboard filter judge device nodes by their compatible
 * ids. One simulated device tree serves all the tests; each looks up a node's DevInst by its bench
 * id and passes it to a fresh filter object. The tree mixes ordinary devices with awkward id
 * lists: unusual letter case, a class that is not first, and a list too long to read. Besides the
 * verdicts, the tests pin the log lines and their levels, and the answer for numbers that belong
 * to no node.
 */
#include "devicelib/filters.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/devicelib/bench_fixture.h"

namespace {

// USB 2 and USB 3 hubs of the maker and of other vendors, billboards, and
// ids in the letter case Windows never gives them.
std::string FilterBench() {
    // A compatible-id list longer than the reader's buffer reads as empty.
    std::string longId = "USB\\\\Class_11&" + std::string(600, 'X');
    // The raw string keeps JSON's doubled backslashes, which the parser turns into single ones.
    // The long id is spliced in from an ordinary literal and so needs four in its source.
    return R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "maker3", "kind": "makerHub", "parent": "root", "port": 1},
      {"id": "maker2", "kind": "makerHub", "parent": "root", "port": 2, "usb": 2},
      {"id": "other3", "kind": "hub", "parent": "root", "port": 3, "vid": "05E3", "pid": "0626"},
      {"id": "other2", "kind": "hub", "parent": "root", "port": 4, "usb": 2, "vid": "05E3", "pid": "0610"},
      {"id": "lowerHub", "kind": "hub", "parent": "root", "port": 5, "vid": "2109", "pid": "0817",
       "compatibleIds": ["usb\\usb30_hub", "USB\\Class_09"]},
      {"id": "bb", "kind": "billboard", "parent": "maker3", "port": 1},
      {"id": "lowerBb", "kind": "billboard", "parent": "maker3", "port": 2,
       "compatibleIds": ["usb\\class_11&subclass_00"]},
      {"id": "secondBb", "kind": "usbDevice", "parent": "maker3", "port": 3, "pid": "1234",
       "compatibleIds": ["USB\\Class_FF", "USB\\Class_11&SubClass_00"]},
      {"id": "vendor", "kind": "usbDevice", "parent": "maker2", "port": 1, "pid": "7299"},
      {"id": "longIds", "kind": "hub", "parent": "root", "port": 6, "vid": "0BDA", "pid": "0411",
       "compatibleIds": [")" + longId + R"(", "USB\\USB30_HUB"]}
    ]})";
}

class FilterTest : public devicelib_test::BenchTest {
protected:
    void SetUp() override { Start(FilterBench()); }
};

TEST_F(FilterTest, ClassifiesHubsAndBillboards) {
    // Vendor and kind of hub do not decide the first column: the maker's and the other vendor's
    // USB 3 hubs both pass, and their USB 2 hubs both fail.
    struct Case {
        const char* id;
        bool u3Hub, billboard;
    } cases[] = {
        {"maker3", true, false},   {"maker2", false, false},  {"other3", true, false},
        {"other2", false, false},  {"root", false, false},    {"xhci", false, false},
        {"lowerHub", false, false},  // "usb\usb30_hub": the hub test counts letter case
        {"bb", false, true},
        {"lowerBb", false, true},    // the billboard test ignores it
        {"secondBb", false, true},   // the class need not be the first id
        {"vendor", false, false},
        {"longIds", false, false},   // too long for the buffer: no ids at all
    };
    for (const Case& c : cases) {
        DWORD devInst = Dev(c.id);
        EXPECT_EQ(CU3HubFilter().Filter(devInst), c.u3Hub) << c.id;
        EXPECT_EQ(CBillBoardFilter().Filter(devInst), c.billboard) << c.id;
    }
}

TEST_F(FilterTest, FiltersLogWhatTheySaw) {
    EXPECT_TRUE(CBillBoardFilter().Filter(Dev("bb")));
    EXPECT_FALSE(CBillBoardFilter().Filter(Dev("longIds")));
    EXPECT_TRUE(CU3HubFilter().Filter(Dev("maker3")));
    EXPECT_FALSE(CU3HubFilter().Filter(Dev("maker2")));
    // The logged id is in lower case, which is how the billboard test comes to ignore letter case.
    // An overlong list leaves the text after "is:" empty.
    EXPECT_EQ(log.Count("CBillBoardFilter::Filter, DevInst:" + DevText("bb") +
                            ",CompatibleId is:usb\\class_11&subclass_00&prot_00\n",
                        LOG_LEVEL_INFO),
              1);
    EXPECT_EQ(log.Count("CBillBoardFilter::Filter, DevInst:" + DevText("longIds") + ",CompatibleId is:\n",
                        LOG_LEVEL_INFO),
              1);
    // The hub filter logs acceptance at detail level but refusal at info level. One accepted and
    // one refused hub above give one line of each.
    EXPECT_EQ(log.Count("CU3HubFilter::Filter, filter u3 hub return true.\n", LOG_LEVEL_DETAIL), 1);
    EXPECT_EQ(log.Count("CU3HubFilter::Filter, filter u3 hub return false.\n", LOG_LEVEL_INFO), 1);
}

TEST_F(FilterTest, ANodeThatIsNotThereIsNeitherKind) {
    // Neither 0 nor 9999 is a node of this bench, so there are no ids to read and both filters
    // must answer false.
    EXPECT_FALSE(CU3HubFilter().Filter(0));
    EXPECT_FALSE(CBillBoardFilter().Filter(0));
    EXPECT_FALSE(CU3HubFilter().Filter(9999));
    EXPECT_FALSE(CBillBoardFilter().Filter(9999));
}

}  // namespace
