// The billboard topology text, built from the bench's device tree through
// SetupAPI and the Configuration Manager.
#include "devicelib/bb_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devicelib/bench_fixture.h"

namespace {

using devicelib_test::BenchTest;

class BBTreeTest : public BenchTest {
protected:
    // The size protocol as its one caller uses it: ask, then read into a
    // zeroed buffer of that size. Empty when either call fails.
    static std::string TreeText() {
        CBBTree tree;
        DWORD size = 0;
        if (tree.GetTreeStr(nullptr, &size) || size == 0) return {};
        std::vector<char> buffer(size, '\0');
        if (!tree.GetTreeStr(buffer.data(), &size)) return {};
        return std::string(buffer.data());
    }
};

const std::string kSeven(7, ' ');

// A hub on port 2 of the root hub carries a billboard device on its port 1;
// a second billboard device sits on port 4 of the root hub.
const char* const kExample = R"({"devices": [
  {"id": "xhci", "kind": "hostController"},
  {"id": "root", "kind": "rootHub", "parent": "xhci"},
  {"id": "hub", "kind": "makerHub", "parent": "root", "port": 2},
  {"id": "bb9", "kind": "billboard", "parent": "hub", "port": 1, "pid": "8150"},
  {"id": "bb7", "kind": "billboard", "parent": "root", "port": 4, "pid": "8151"}
]})";

TEST_F(BBTreeTest, RendersTheFiveLineExampleByteForByte) {
    Start(kExample);
    const std::string expected = "ROOT HUB - USBXHCI (BDF:0.20.0)\n" + kSeven + "|__Port:2, DevInst:" + DevText("hub") +
                                 ", VID:E4A2 PID:8101\n" + kSeven + "| |__Port:1, Name:BillBoard, DevInst:" +
                                 DevText("bb9") + ", VID:E4A2 PID:8150\n" + kSeven +
                                 "|__Port:4, Name:BillBoard, DevInst:" + DevText("bb7") + ", VID:E4A2 PID:8151\n\n";
    CBBTree tree;
    DWORD size = 0;
    EXPECT_FALSE(tree.GetTreeStr(nullptr, &size));
    // One spare byte per root block, for the caller's terminating NUL.
    EXPECT_EQ(size, expected.size() + 1);
    std::vector<char> buffer(size, '\0');
    ASSERT_TRUE(tree.GetTreeStr(buffer.data(), &size));
    EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST_F(BBTreeTest, NoBillboardDeviceFailsAndLeavesTheSizeAlone) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub", "kind": "makerHub", "parent": "root", "port": 2}
    ]})");
    CBBTree tree;
    DWORD size = 1234;
    char buffer[16] = {};
    EXPECT_FALSE(tree.GetTreeStr(nullptr, &size));
    EXPECT_FALSE(tree.GetTreeStr(buffer, &size));
    EXPECT_EQ(size, 1234u);
    EXPECT_FALSE(tree.GetTreeStr(buffer, nullptr));
    EXPECT_EQ(log.Count("CBBTree::GetTreeStr, Exit <-------------------------------\n"), 3);
}

TEST_F(BBTreeTest, ABufferOneByteShortFailsAndStoresTheNeededSize) {
    Start(kExample);
    CBBTree tree;
    DWORD needed = 0;
    ASSERT_FALSE(tree.GetTreeStr(nullptr, &needed));
    std::vector<char> buffer(needed, '\0');
    DWORD size = needed - 1;
    EXPECT_FALSE(tree.GetTreeStr(buffer.data(), &size));
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer, std::vector<char>(needed, '\0')) << "nothing is copied into a short buffer";
}

// Under a hub, the device on port 1 is printed before the one on port 3.
// The port-1 device has a later sibling, so the lines below it carry '|' at
// its column (2 x level 2 + 5 = 9); the lines below the port-3 device do not.
TEST_F(BBTreeTest, ChildrenFollowPortOrderWithLaterSiblingMarks) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub", "kind": "makerHub", "parent": "root", "port": 2},
      {"id": "hub3", "kind": "makerHub", "parent": "hub", "port": 3, "pid": "8102"},
      {"id": "bbA", "kind": "billboard", "parent": "hub3", "port": 1},
      {"id": "hub1", "kind": "makerHub", "parent": "hub", "port": 1, "pid": "8103"},
      {"id": "bbB", "kind": "billboard", "parent": "hub1", "port": 2}
    ]})");
    const std::string nine(9, ' ');
    const std::string expected = "ROOT HUB - USBXHCI (BDF:0.20.0)\n" +
                                 kSeven + "|__Port:2, DevInst:" + DevText("hub") + ", VID:E4A2 PID:8101\n" +
                                 nine + "|__Port:1, DevInst:" + DevText("hub1") + ", VID:E4A2 PID:8103\n" +
                                 nine + "| |__Port:2, Name:BillBoard, DevInst:" + DevText("bbB") + ", VID:E4A2 PID:8152\n" +
                                 nine + "|__Port:3, DevInst:" + DevText("hub3") + ", VID:E4A2 PID:8102\n" +
                                 nine + "  |__Port:1, Name:BillBoard, DevInst:" + DevText("bbA") + ", VID:E4A2 PID:8152\n" +
                                 "\n";
    EXPECT_EQ(TreeText(), expected);
}

TEST_F(BBTreeTest, TwoHostControllersGiveTwoBlocksInRootOrder) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bb1", "kind": "billboard", "parent": "root", "port": 3},
      {"id": "ehci", "kind": "hostController", "slot": 13, "function": 2, "service": "USBEHCI", "busNumber": 1},
      {"id": "root2", "kind": "rootHub", "parent": "ehci", "usb": 2},
      {"id": "bb2", "kind": "billboard", "parent": "root2", "port": 1, "pid": "8153"}
    ]})");
    const std::string expected = "ROOT HUB - USBXHCI (BDF:0.20.0)\n" + kSeven +
                                 "|__Port:3, Name:BillBoard, DevInst:" + DevText("bb1") + ", VID:E4A2 PID:8152\n\n" +
                                 "ROOT HUB - USBEHCI (BDF:1.13.2)\n" + kSeven +
                                 "|__Port:1, Name:BillBoard, DevInst:" + DevText("bb2") + ", VID:E4A2 PID:8153\n\n";
    EXPECT_EQ(TreeText(), expected);
}

// A root hub's host controller and the hubs in between are not printed as
// billboard devices; a device of our own interface class is one, whatever
// its compatible ids say.
TEST_F(BBTreeTest, ADeviceOfTheBillboardClassIsABillboardDevice) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "dev", "kind": "usbDevice", "parent": "root", "port": 5, "pid": "8100",
       "interfaces": ["{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}"]}
    ]})");
    EXPECT_EQ(TreeText(), "ROOT HUB - USBXHCI (BDF:0.20.0)\n" + kSeven + "|__Port:5, Name:BillBoard, DevInst:" +
                              DevText("dev") + ", VID:E4A2 PID:8100\n\n");
}

// Without location paths, the level counts the ancestors below the root
// hub and the port comes from the location information's first '#'.
TEST_F(BBTreeTest, ADeviceWithoutLocationPathsTakesLevelAndPortFromItsAncestors) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub", "kind": "makerHub", "parent": "root", "port": 2, "locationPaths": []},
      {"id": "bb", "kind": "billboard", "parent": "hub", "port": 6, "locationPaths": [],
       "locationInfo": "Port_#0106.Hub_#0002"}
    ]})");
    EXPECT_EQ(TreeText(), "ROOT HUB - USBXHCI (BDF:0.20.0)\n" + kSeven + "|__Port:2, DevInst:" + DevText("hub") +
                              ", VID:E4A2 PID:8101\n" + std::string(9, ' ') + "|__Port:106, Name:BillBoard, DevInst:" +
                              DevText("bb") + ", VID:E4A2 PID:8152\n\n");
}

// The level counts the '#'s after "USBROOT"; the port is the number after
// the path's last '(', 0 when there is none.
TEST_F(BBTreeTest, LevelAndPortComeFromTheFirstLocationPath) {
    Start(R"json({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bb", "kind": "billboard", "parent": "root", "port": 6,
       "locationPaths": ["ACPI(_SB_)#USBROOT#USB", "PCIROOT(0)#USBROOT(0)#USB(3)"]}
    ]})json");
    EXPECT_EQ(TreeText(), "ROOT HUB - USBXHCI (BDF:0.20.0)\n" + std::string(7, ' ') +
                              "|__Port:0, Name:BillBoard, DevInst:" + DevText("bb") + ", VID:E4A2 PID:8152\n\n");
}

TEST_F(BBTreeTest, ADeviceWithoutLocationPathsOrPortFailsTheText) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bb", "kind": "billboard", "parent": "root", "port": 6, "locationPaths": [],
       "locationInfo": "Port_#0000.Hub_#0001"}
    ]})");
    EXPECT_EQ(TreeText(), "");
    EXPECT_EQ(log.Count("CBBTree::EnumAllBB, Get Port Failed!! Location Info:Port_#0000.Hub_#0001\n", 3), 1);
}

// A line longer than its 128-byte buffer is cut to 127 characters, its line
// end kept; a service name longer than its buffer fails the whole text.
TEST_F(BBTreeTest, AVeryLongServiceNameIsCutNeverOverrun) {
    const std::string service(125, 'S');
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController", "service": ")" + service + R"("},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bb", "kind": "billboard", "parent": "root", "port": 1}
    ]})");
    const std::string full = "ROOT HUB - " + service + " (BDF:0.20.0)";
    EXPECT_EQ(TreeText(), full.substr(0, 126) + "\n" + kSeven + "|__Port:1, Name:BillBoard, DevInst:" +
                              DevText("bb") + ", VID:E4A2 PID:8152\n\n");
}

TEST_F(BBTreeTest, AServiceNameTooLongForItsBufferFailsTheText) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController", "service": ")" + std::string(400, 'S') + R"("},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bb", "kind": "billboard", "parent": "root", "port": 1}
    ]})");
    EXPECT_EQ(TreeText(), "");
}

TEST_F(BBTreeTest, AnInterfacePathLongerThanTheRecordIsCut) {
    const std::string path = "\\\\\\\\?\\\\" + std::string(700, 'p');
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "bb", "kind": "billboard", "parent": "root", "port": 1,
       "interfaces": [{"guid": "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "path": ")" + path + R"("}]}
    ]})");
    CBBTree tree;
    ASSERT_TRUE(tree.EnumAllBB());
    CBBTree::RecordMap nodes;
    ASSERT_TRUE(tree.GetBBTreeNode(&nodes));
    const std::wstring kept = nodes[Dev("bb")].szDevPath;
    EXPECT_EQ(kept.size(), 511u);
    EXPECT_EQ(kept, (L"\\\\?\\" + std::wstring(700, L'p')).substr(0, 511));
}

}  // namespace
