// The hub family end to end: the real transport, proxy driver and bench
// hubs behind QnHub_Open, the senders and the opened-device list.
#include "devicelib/hub_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devicelib/kov_upx.h"
#include "devicelib/msg.h"
#include "devicelib/selective_suspend.h"
#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"
#include "sim/bench.h"
#include "sim/kov_upx_driver.h"
#include "sim/usb_hub_face.h"
#include "tests/support/hub_bench_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/platform_thread.h"

namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Two of the maker's hubs (one behind the other) and another vendor's hub.
const char* const kTwoMakerHubs = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1},
    {"id": "other", "kind": "hub", "parent": "root", "port": 2, "vid": "1234", "pid": "5678"},
    {"id": "hub2", "kind": "makerHub", "parent": "hub1", "port": 3, "usb": 2}
  ]
})";

// Tests drive the public QnHub calls against a simulated bench and check the result from several
// sides: return codes, log lines, the record in g_QnHubDevList, the traces of hub and driver, and
// the process's handle count. The order is Start, then Init, then Open, which lists the hubs,
// opens one by index and returns its devinst; the senders, QnHub_Close and the queries take that
// devinst and look up the record. Records are counted and outlive an UnInit. Pure text and
// descriptor parsers are tested without a bench.
class HubApiTest : public HubBenchFixture {
protected:
    // Every initialisation drops the observers, so the capture follows it.
    bool Init() {
        bool ready = QnHub_InitDevice(false);
        CMsg::GetInstance()->AddResponder(&log);
        return ready;
    }

    // The capture is added again after the shutdown too, so that what later calls log without a
    // driver is still seen.
    void UnInit() {
        QnHub_UnInitDevice();
        CMsg::GetInstance()->AddResponder(&log);
    }

    static DWORD DevInstOf(const std::string& id) { return sim::Bench::Current()->Tree().DevInstOf(id); }

    // Gives the devinst of the hub at this place in the listing, or 0 when the open fails. The
    // index is a copy, so the call is free to write to it.
    static DWORD Open(DWORD index) { return QnHub_Open(&index, false); }

    // Hands out a copy, so a test can keep it and compare after the list has changed or dropped
    // the record. A devinst that isn't in the list fails the test and gives a zeroed record.
    static QN_HUB_DEVICE Record(DWORD devInst) {
        QN_HUB_DEVICE device{};
        EXPECT_TRUE(g_QnHubDevList.FindDev(devInst, &device)) << devInst;
        return device;
    }

    // The USB face behind a node's hub interface.
    static std::shared_ptr<sim::UsbHubFace> Face(const std::string& id) {
        platform::DeviceNode node;
        if (!platform::CurrentDeviceTree()->Node(DevInstOf(id), &node)) return nullptr;
        for (const platform::DeviceInterfaceInfo& info : node.interfaces) {
            // A node can have interfaces of other classes; only the hub interface leads to the
            // face.
            if (!(info.classGuid == GUID_DEVINTERFACE_USB_HUB)) continue;
            DWORD error = 0;
            auto file = platform::CurrentDeviceTree()->OpenInterface(info.path, 0, 0, &error);
            // The file is opened just to reach the face behind it. An interface of another kind
            // fails the cast and the search goes on.
            if (auto usb = std::dynamic_pointer_cast<sim::UsbInterfaceFile>(file)) return usb->Face();
        }
        return nullptr;
    }

    // Virtual time in whole milliseconds, so tests can ask for exact waiting times.
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

    LogCapture log;
};

// The loader, the hub transport and the hub family each keep a WOW64 flag
// that picks the request and URB layouts; they must agree with the machine
// and with the driver that runs, on every machine kind.
TEST_F(HubApiTest, TheThreeWow64FlagsAgreeOnEveryMachineKind) {
    // Each machine kind needs a bench and an initialisation of its own, since the flags are
    // checked after Init has run on that machine.
    for (const char* arch : {"x86", "x64", "arm64"}) {
        Start(std::string(R"({"machine": {"arch": ")") + arch + R"("}, "devices": [
            {"id": "xhci", "kind": "hostController"},
            {"id": "root", "kind": "rootHub", "parent": "xhci"},
            {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}]})");
        ASSERT_TRUE(Init()) << arch;
        // The machine's answer is the reference for all four checks, the last of which asks the
        // running driver itself.
        const bool machine = platform::Machine().Wow64();
        EXPECT_EQ(KovUpx_Descriptor().wow64 != FALSE, machine) << arch;
        EXPECT_EQ(g_PropertyVQL.Wow64(), machine) << arch;
        EXPECT_EQ(g_hubFamilyWow64, machine) << arch;
        EXPECT_EQ(sim::RunningKovUpx()->WideLayouts(), machine) << arch;
        // The driver is let go while its bench still exists.
        UnInit();
        sim::StopBench();
    }
}

// Listing and opening by index.

TEST_F(HubApiTest, OpensTheMakersHubsByIndexAndLeavesOtherVendorsOut) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());

    // The order of the listing is not promised, so the two results are compared as a set.
    DWORD first = Open(0);
    DWORD second = Open(1);
    EXPECT_THAT((std::vector<DWORD>{first, second}), UnorderedElementsAre(DevInstOf("hub1"), DevInstOf("hub2")));

    log.Clear();
    // Index 2 is one past the two hubs listed. The listing itself works, which is why the log
    // tells of a bad parameter and not of a failed listing. The other vendor's hub was looked at
    // but takes no index.
    EXPECT_EQ(Open(2), 0u);
    EXPECT_TRUE(log.Has("QnHub_Open, List Device - ERROR_INVALID_PARAMETER\n"));
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_IsKvHub, DevInst:" + std::to_string(DevInstOf("other")) +
                        ", NOT KV Hub\n"));
    // The failing open still ends with its exit line.
    EXPECT_EQ(log.lines.back().text, "QnHub_Open, EXIT --- >\n");

    const QN_HUB_DEVICE hub1 = Record(DevInstOf("hub1"));
    // The mark is four characters and is compared by length, without relying on a terminator.
    EXPECT_EQ(std::string(hub1.magic, 4), "QNHD");
    EXPECT_EQ(hub1.wVid, 0xE4A2);
    EXPECT_EQ(hub1.wPid, 0x8101);
    EXPECT_NE(hub1.qwProxyContext, 0u);
    EXPECT_EQ(hub1.dwRefCount, 1u);
}

// The foreign hub counts as well: it has to be probed before it can be told from the maker's, so
// it loses its suspend although it is never opened.
TEST_F(HubApiTest, ListingSwitchesOffTheSelectiveSuspendOfEveryHubItProbes) {
    Start(kTwoMakerHubs);
    g_DevSSState.clear();  // devinsts of earlier benches must not count as seen
    ASSERT_TRUE(Init());
    ASSERT_NE(Open(0), 0u);
    for (const char* id : {"hub1", "hub2", "other"}) {
        // Starts as 1, so the 0 checked below must have been written by the call.
        BYTE enable = 1;
        EXPECT_EQ(platform::CurrentDeviceTree()->GetPowerEnable(DevInstOf(id), &enable), 0u) << id;
        EXPECT_EQ(enable, 0) << id;
        // Looking up a missing devinst would insert 0, so 1 proves that the listing made the
        // entry.
        EXPECT_EQ(g_DevSSState[DevInstOf(id)], 1) << id;
    }
}

// An empty result is a failed listing, even for index 0, and is logged differently from an index
// past the end of a good one.
TEST_F(HubApiTest, WithoutAMakersHubTheListingFails) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "other", "kind": "hub", "parent": "root", "port": 2, "vid": "1234", "pid": "5678"}]})");
    ASSERT_TRUE(Init());
    EXPECT_EQ(Open(0), 0u);
    EXPECT_TRUE(log.Has("QnHub_Open, List Device - FAILED\n"));
    EXPECT_FALSE(log.Has("QnHub_Open, List Device - ERROR_INVALID_PARAMETER\n"));
}

TEST_F(HubApiTest, WithoutTheProxyDriverNoHubCanBeReached) {
    // No service manager and no driver installed before: nothing to open.
    Start(R"({"machine": {"scmAccess": false}, "devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}]})");
    // Init reports the failure, but the calls after it may still be made: the open then finds no
    // hub and returns 0.
    EXPECT_FALSE(Init());
    EXPECT_EQ(Open(0), 0u);
    EXPECT_TRUE(log.Has("QnHub_Open, List Device - FAILED\n"));
}

TEST_F(HubApiTest, ListingEntriesCarryIdsLevelPortAndKind) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    // The listing allocates the array and this pointer owns it; `count` is its only length.
    std::unique_ptr<DEV_LIST_ITEM[]> list;
    DWORD count = 0;
    ASSERT_TRUE(g_PropertyVQL.ListAllDevice(&list, &count, false));
    ASSERT_EQ(count, 2u);
    for (DWORD i = 0; i < count; ++i) {
        const DEV_LIST_ITEM& item = list[i];
        // Entries are told apart by devinst because their order is free.
        const bool deep = item.dwDevInst == DevInstOf("hub2");
        SCOPED_TRACE(deep ? "hub2" : "hub1");
        EXPECT_STREQ(item.szVid, L"E4A2");
        EXPECT_STREQ(item.szPid, deep ? L"7101" : L"8101");
        // PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)[#USB(3)]
        EXPECT_EQ(item.dwLevel, deep ? 2u : 1u);
        EXPECT_EQ(item.dwPort, deep ? 3u : 1u);
        // The kind is the speed class: hub2 is set up with "usb": 2 and gives 2, hub1 without that
        // key gives 3.
        EXPECT_EQ(item.dwKind, deep ? 2u : 3u);
        EXPECT_EQ(item.dwKind2, item.dwKind);
        EXPECT_EQ(std::wstring(item.szHardwareIds), deep ? L"USB\\VID_E4A2&PID_7101&REV_0100"
                                                         : L"USB\\VID_E4A2&PID_8101&REV_0100");
    }
}

// Speed class, port and parents.

struct DescriptorCase {
    // Also becomes the test's name once all but letters and digits are dropped, so two cases must
    // still differ after that.
    const char* what;
    WORD bcdUsb;
    BYTE deviceClass;
    BYTE protocol;
    // Expected class: 3 for SuperSpeed, 2 for high speed, 1 for full speed, 0 for anything not
    // recognised.
    DWORD kind;
};

class SpeedClassTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(SpeedClassTest, FollowsVersionClassAndProtocol) {
    const DescriptorCase& c = GetParam();
    // The start of a standard device descriptor: length, type, version with its low byte first,
    // class, subclass, protocol and packet size. Version 0x0210 becomes 0x10, 0x02. The bytes left
    // out are zero.
    BYTE descriptor[18] = {18, 1, LOBYTE(c.bcdUsb), HIBYTE(c.bcdUsb), c.deviceClass, 0, c.protocol, 64};
    EXPECT_EQ(devicelib::SpeedClassOfDescriptor(descriptor), c.kind) << c.what;
}

// Version and protocol must fit together. A version 3 hub needs protocol 3; a version 2 hub gives
// 2 for protocols 1 and 2, gives 1 for protocol 0 and 0 for protocol 3. A billboard device, class
// 0x11, counts as 2 when its version is 2.x but as 0 when it is 3.0. The 1.1 hub gives 0, not 1.
INSTANTIATE_TEST_SUITE_P(Descriptors, SpeedClassTest,
                         ::testing::Values(DescriptorCase{"USB 3.0 hub", 0x0300, 0x09, 3, 3},
                                           DescriptorCase{"USB 3.2 hub", 0x0320, 0x09, 3, 3},
                                           DescriptorCase{"USB 3 hub with a USB 2 protocol", 0x0300, 0x09, 2, 0},
                                           DescriptorCase{"high-speed hub, one TT", 0x0200, 0x09, 1, 2},
                                           DescriptorCase{"high-speed hub, multiple TTs", 0x0200, 0x09, 2, 2},
                                           DescriptorCase{"USB 2.1 hub", 0x0210, 0x09, 2, 2},
                                           DescriptorCase{"full-speed hub", 0x0200, 0x09, 0, 1},
                                           DescriptorCase{"USB 2 billboard device", 0x0201, 0x11, 0, 2},
                                           DescriptorCase{"USB 3 billboard device", 0x0300, 0x11, 0, 0},
                                           DescriptorCase{"composite device", 0x0200, 0x00, 0, 0},
                                           DescriptorCase{"USB 2 hub with protocol 3", 0x0200, 0x09, 3, 0},
                                           DescriptorCase{"USB 1.1 hub", 0x0110, 0x09, 0, 0}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& info) {
                             std::string name;
                             // Test names may not hold spaces or dots, so "USB 3.0 hub" becomes
                             // "USB30hub". The cast keeps a negative char away from isalnum, which
                             // is undefined for it.
                             for (const char* c = info.param.what; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// The "full" hub differs from "high" only in its compatible ids, whose protocol 00 makes it a
// full-speed hub.
TEST_F(HubApiTest, TheSpeedClassComesFromTheHubsDescriptor) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "super", "kind": "makerHub", "parent": "root", "port": 1},
      {"id": "high", "kind": "makerHub", "parent": "root", "port": 2, "usb": 2},
      {"id": "full", "kind": "makerHub", "parent": "root", "port": 3, "usb": 2,
       "compatibleIds": ["USB\\USB20_HUB", "USB\\Class_09&SubClass_00&Prot_00", "USB\\Class_09&SubClass_00",
                         "USB\\Class_09"]}]})");
    ASSERT_TRUE(Init());
    // The speed is asked of opened hubs, so all three need a record first; "root" below has none
    // and is refused.
    for (DWORD i = 0; i < 3; ++i) ASSERT_NE(Open(i), 0u) << i;
    for (auto [id, kind] : {std::pair{"super", 3u}, {"high", 2u}, {"full", 1u}}) {
        // No speed class is 99, so a call that writes nothing is noticed.
        DWORD speed = 99;
        EXPECT_EQ(QnHub_Speed(DevInstOf(id), &speed), 0u);
        EXPECT_EQ(speed, kind) << id;
    }
    DWORD speed = 0;
    EXPECT_EQ(QnHub_Speed(DevInstOf("root"), &speed), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QnHub_Speed(DevInstOf("super"), nullptr), ERROR_INVALID_PARAMETER);
    // Both refusals are logged, the hub that isn't open and the null pointer.
    EXPECT_EQ(log.Count("QnHub_Speed, Get Speed Fail\n"), 2);
}

// The number needs four decimal digits after "Port_#", and only the last two count: "0012" gives
// 12, "0031" gives 31, but "0102" gives 2. The key is found in any letter case and anywhere in the
// text. Two digits, as in "Port_#01", or letters among them, as in "00AB", mean no port.
TEST(HubLocationText, PortOfLocationInformation) {
    struct Case {
        const wchar_t* text;
        bool found;
        DWORD port;
    };
    const Case cases[] = {{L"Port_#0012.Hub_#0003", true, 12}, {L"Port_#0102.Hub_#0003", true, 2},
                          {L"Port_#0002.Hub_#0001", true, 2},  {L"PORT_#0007", true, 7},
                          {L"at port_#0031 of hub 2", true, 31}, {L"Hub_#0003", false, 0},
                          {L"Port_#01", false, 0},             {L"Port_#00AB.Hub_#0001", false, 0},
                          {L"", false, 0}};
    for (const Case& c : cases) {
        // 77 must survive when no port is found, because callers keep the value they had before.
        DWORD port = 77;
        EXPECT_EQ(devicelib::PortOfLocationInformation(c.text, &port), c.found) << c.text;
        EXPECT_EQ(port, c.found ? c.port : 77u) << c.text;
    }
}

// The level is the number of USB steps below USBROOT: "#USB(2)#USB(1)" gives 2, and USBROOT at the
// end gives 0. Without USBROOT the level is not written. The port is the number in the last
// brackets, whatever they belong to, so "PCI(1400)" gives 1400 and a text such as "PRT2" gives 0.
// An unclosed bracket or a path of one step changes neither value.
TEST(HubLocationText, LevelAndPortOfLocationPath) {
    struct Case {
        const wchar_t* path;
        DWORD level;
        DWORD port;
    };
    // 55 stands for "left as it was".
    const Case cases[] = {{L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)", 2, 1},
                          {L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(12)", 1, 12},
                          {L"PCIROOT(0)#PCI(1400)#USBROOT(0)", 0, 0},
                          {L"ACPI(_SB_)#ACPI(PCI0)#ACPI(PRT2)", 55, 0},
                          {L"PCIROOT(0)#PCI(1400)", 55, 1400},
                          {L"NOCLOSE(4", 55, 55},
                          {L"USB(1)", 55, 55}};
    for (const Case& c : cases) {
        DWORD level = 55, port = 55;
        devicelib::LevelAndPortOfLocationPath(c.path, &level, &port);
        EXPECT_EQ(level, c.level) << c.path;
        EXPECT_EQ(port, c.port) << c.path;
    }
}

// The product id is looked for only once a vendor id was found, so "PID_1234" after ROOT_HUB30 is
// ignored. A short id is taken as it is: "VID_12" gives "12". Texts too short to hold the key give
// two empty ids.
TEST(HubLocationText, IdsOfHardwareId) {
    struct Case {
        const wchar_t* id;
        const wchar_t* vid;
        const wchar_t* pid;
    };
    const Case cases[] = {{L"USB\\VID_E4A2&PID_8101&REV_0100", L"E4A2", L"8101"},
                          {L"USB\\ROOT_HUB30&PID_1234", L"", L""},
                          {L"USB\\VID_12", L"12", L""},
                          {L"VID_", L"", L""},
                          {L"ab", L"", L""}};
    for (const Case& c : cases) {
        // Four digits and a terminator. The zero fill makes an id that was not found compare as
        // empty.
        WCHAR vid[5] = {}, pid[5] = {};
        devicelib::IdsOfHardwareId(c.id, vid, pid);
        EXPECT_STREQ(vid, c.vid) << c.id;
        EXPECT_STREQ(pid, c.pid) << c.id;
    }
}

// hub1 sits on port 1 of the bench but its text says 12, so the answer shows which source wins.
TEST_F(HubApiTest, ThePortComesFromTheLocationInformation) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1, "locationInfo": "Port_#0012.Hub_#0003"},
      {"id": "hub2", "kind": "makerHub", "parent": "root", "port": 4, "locationInfo": "somewhere"}]})");
    ASSERT_TRUE(Init());
    ASSERT_NE(Open(0), 0u);
    ASSERT_NE(Open(1), 0u);
    DWORD port = 0, parent = 0;
    EXPECT_EQ(QnHub_GetLocation(DevInstOf("hub1"), &port, &parent), 0u);
    EXPECT_EQ(port, 12u);
    EXPECT_EQ(parent, DevInstOf("root"));
    // No "Port_#": the listing's port from the location path stays.
    EXPECT_EQ(QnHub_GetLocation(DevInstOf("hub2"), &port, &parent), 0u);
    // `port` still held 12 from hub1, so 4 was really written for this hub.
    EXPECT_EQ(port, 4u);
}

// System version 6.1 is below Windows 8. Address 7 and bench port 1 differ on purpose, to show
// which of them is used.
TEST_F(HubApiTest, BeforeWindows8ThePortIsTheDeviceAddress) {
    Start(R"({"machine": {"os": {"major": 6, "minor": 1, "build": 7601}}, "devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1, "address": 7}]})");
    ASSERT_TRUE(Init());
    ASSERT_EQ(Open(0), DevInstOf("hub1"));
    DWORD port = 0, parent = 0;
    EXPECT_EQ(QnHub_GetLocation(DevInstOf("hub1"), &port, &parent), 0u);
    EXPECT_EQ(port, 7u);
}

TEST_F(HubApiTest, TheParentChainAndItsCheckSum) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    ASSERT_NE(Open(0), 0u);
    ASSERT_NE(Open(1), 0u);
    const DWORD hub1 = DevInstOf("hub1"), root = DevInstOf("root"), xhci = DevInstOf("xhci");

    // The record's location array begins with the hub's port and goes on with the devinsts of its
    // parents, nearest first, up to the host controller. hub2 thus has 1 + 3 entries; hub1, one
    // level higher, has 1 + 2.
    const QN_HUB_DEVICE deep = Record(DevInstOf("hub2"));
    EXPECT_EQ(deep.dwLocationCount, 4u);
    EXPECT_THAT(std::vector<DWORD>(deep.dwDevLocation, deep.dwDevLocation + 4), ElementsAre(3u, hub1, root, xhci));
    EXPECT_EQ(Record(hub1).dwLocationCount, 3u);

    DWORD port = 0, parent = 0;
    EXPECT_EQ(QnHub_GetLocation(DevInstOf("hub2"), &port, &parent), 0u);
    EXPECT_EQ(port, 3u);
    EXPECT_EQ(parent, hub1);

    DWORD sum = 0;
    // The sum takes the parents only: neither the port, 3, nor the hub's own devinst is in it.
    EXPECT_EQ(QnHub_GetAddrCheckSum(DevInstOf("hub2"), &sum), 0u);
    EXPECT_EQ(sum, hub1 + root + xhci);
    // The caller's value is added to, not replaced.
    sum = 1000;
    EXPECT_EQ(QnHub_GetAddrCheckSum(hub1, &sum), 0u);
    EXPECT_EQ(sum, 1000 + root + xhci);

    // A null pointer and a hub that isn't open are refused with the same code; the log shows the
    // null case as a sum of zero.
    EXPECT_EQ(QnHub_GetAddrCheckSum(hub1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QnHub_GetAddrCheckSum(root, &sum), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QnHub_GetLocation(root, &port, &parent), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.Has("QnHub_GetAddrCheckSum, Fail,dwCheckSum:00000000,DevInst:" + std::to_string(hub1) + "\n"));
    EXPECT_TRUE(log.Has("QnHub_GetLocation, Get Location Fail\n"));
}

// The opened-device list.

TEST_F(HubApiTest, OpenTwiceCloseThreeTimes) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    const DWORD hub = Open(0);
    ASSERT_NE(hub, 0u);
    EXPECT_EQ(Open(0), hub);
    // This copy outlives the record, so its handle value can be tried after the last close.
    const QN_HUB_DEVICE record = Record(hub);
    EXPECT_EQ(record.dwRefCount, 2u);

    EXPECT_EQ(QnHub_Close(hub), 0u);
    EXPECT_EQ(Record(hub).dwRefCount, 1u);
    // With one of the two opens given back, the handle and the context must still carry a request.
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x01, 0, 0, nullptr, 0, 5000), 0u) << "still open";

    EXPECT_EQ(QnHub_Close(hub), 0u);
    EXPECT_FALSE(g_QnHubDevList.FindDev(hub, nullptr));
    // The record took its interface handle with it.
    EXPECT_FALSE(CloseHandle(record.hDevice));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A close too many finds no record, so it cannot release anything a second time.
    EXPECT_EQ(QnHub_Close(hub), ERROR_INVALID_PARAMETER);
    char expected[96];
    std::snprintf(expected, sizeof expected, "QnHub_Close, QnHub_Close -> remove device devinst=%#x failed\n", hub);
    EXPECT_TRUE(log.Has(expected));
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x01, 0, 0, nullptr, 0, 5000), ERROR_INVALID_PARAMETER);
}

TEST_F(HubApiTest, ForceRemoveClosesWhateverTheCount) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    const DWORD hub = Open(0);
    ASSERT_EQ(Open(0), hub);
    // One call removes a record that was opened twice. The result is the number removed, so the
    // second call gives 0.
    EXPECT_EQ(g_QnHubDevList.ForceRemoveDev(hub), 1);
    EXPECT_FALSE(g_QnHubDevList.FindDev(hub, nullptr));
    EXPECT_EQ(g_QnHubDevList.ForceRemoveDev(hub), 0);
    EXPECT_EQ(g_QnHubDevList.AddDev(nullptr), 0);
    // The list's own close tells a null record by -1, unlike adding one, which gives 0.
    EXPECT_EQ(g_QnHubDevList.CloseDev(nullptr), -1);
}

TEST_F(HubApiTest, TwoThreadsOpeningOneHubAtOnceKeepOneHandleAndOneContext) {
    // Only the maker's hubs, whose contexts the driver never refuses.
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}]})");
    ASSERT_TRUE(Init());
    // Both threads look the hub up in the list, miss it and open it; while
    // it wakes from suspend neither has added its record yet.
    Face("hub1")->Suspend(1000);
    auto driver = sim::RunningKovUpx();
    // Drops what Init left in the trace, so the opens and closes counted below begin at zero.
    driver->Trace().Clear();
    // The contexts open on the driver: the listing opens and closes some of
    // its own on the way.
    auto contexts = [&driver] {
        // The sizes are unsigned; as signed numbers, more closes than opens would give a negative
        // result instead of a huge one.
        return static_cast<long>(driver->Trace().BytesOf("open").size()) -
               static_cast<long>(driver->Trace().BytesOf("close").size());
    };
    const std::size_t handles = platform::CurrentProcess().OpenHandleCount();
    DWORD first = 0, second = 0;
    {
        // Both threads must be done before the results are read, which the end of this block sees
        // to.
        PlatformThread a([&first] { first = Open(0); });
        PlatformThread b([&second] { second = Open(0); });
    }
    ASSERT_NE(first, 0u);
    ASSERT_EQ(second, first);
    // A suspend of 1000 ms takes five waits of 200 ms per open, so ten lines mean that neither
    // thread found the other's record and both went the whole way.
    EXPECT_EQ(log.Count("CProperty_VQL::Qn_Speed, QnHub_OpenDevice wait for device to wakeup from SS\n"), 10)
        << "both threads opened the hub";
    // The second open joined the first one's record instead of adding another, and what it had
    // opened itself was released again, as the next two checks show.
    EXPECT_EQ(Record(first).dwRefCount, 2u);
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handles + 1) << "one interface handle is kept";
    EXPECT_EQ(contexts(), 1) << "one context is kept";

    // What the record keeps is what still works.
    EXPECT_EQ(QnHub_Close(first), 0u);
    // After one of two closes the kept handle and context must still work; had the wrong pair been
    // released, this send would fail.
    EXPECT_EQ(QnHub_SendVDCmd(first, 0x40, 0x01, 0, 0, nullptr, 0, 5000), 0u);
    EXPECT_EQ(QnHub_Close(first), 0u);
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handles);
    EXPECT_EQ(contexts(), 0);
}

// An open that finds the hub's record counts itself in the same step: a
// close on the other thread either comes first (and the open opens the hub
// afresh) or leaves the record open, so no open ever hands out a record
// whose handle and context the close let go.
TEST_F(HubApiTest, TwoThreadsOpeningAndClosingOneHubNeverSendOnAClosedHandle) {
    Start(R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}]})");
    ASSERT_TRUE(Init());
    CMsg::GetInstance()->RemoveResponder(&log);  // the lines of many rounds are not looked at
    // The hub accepts any vendor request, so a failing send points at the record and not at the
    // device.
    Face("hub1")->SetVendorHandler([](const sim::SetupPacket&, std::span<BYTE>) { return sim::UsbAnswer{0, 0}; });
    auto driver = sim::RunningKovUpx();
    driver->Trace().Clear();
    const std::size_t handles = platform::CurrentProcess().OpenHandleCount();
    constexpr int kRounds = 300;
    // Both threads count here, hence atomic; the checks wait until the threads have ended.
    std::atomic<int> failedOpens{0}, failedSends{0}, failedCloses{0};
    auto rounds = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const DWORD hub = Open(0);
            if (hub == 0) {
                ++failedOpens;
                // Without a hub there is nothing to send to and no count to give back, so the
                // close must be left out.
                continue;
            }
            if (QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000) != 0) ++failedSends;
            if (QnHub_Close(hub) != 0) ++failedCloses;
        }
    };
    {
        PlatformThread a(rounds);
        PlatformThread b(rounds);
    }
    EXPECT_EQ(failedOpens.load(), 0);
    EXPECT_EQ(failedSends.load(), 0) << "a send went out on a record whose handle was closed";
    EXPECT_EQ(failedCloses.load(), 0);
    // Each successful open was paired with one close, so the last close, whichever thread made it,
    // must have removed the record.
    EXPECT_FALSE(g_QnHubDevList.FindDev(DevInstOf("hub1"), nullptr));
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handles) << "no handle is left open";
    // Opens and closes are compared with each other because their number depends on how the
    // threads met: a joined record opens fewer contexts than a fresh one.
    EXPECT_EQ(driver->Trace().BytesOf("open").size(), driver->Trace().BytesOf("close").size())
        << "no context is left open";
}

// The same meeting made certain: the other thread's close comes while the
// open is between finding the record and handing it out (where the open
// logs "Open Index").
TEST_F(HubApiTest, ACloseWhileAnOpenHandsOutTheFoundRecordLeavesItOpen) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    const DWORD hub = Open(0);
    ASSERT_NE(hub, 0u);
    // Index 0 may be either hub, so the face is picked by the devinst that came back.
    auto face = Face(hub == DevInstOf("hub1") ? "hub1" : "hub2");
    face->SetVendorHandler([](const sim::SetupPacket&, std::span<BYTE>) { return sim::UsbAnswer{0, 0}; });
    // Taken with the hub open, so this count already includes the record's handle.
    const std::size_t handles = platform::CurrentProcess().OpenHandleCount();

    // Makes the meeting happen without a second thread: the close runs inside the log callback, in
    // the middle of the open that wrote the line.
    class CloseOnOpen : public IResponder {
    public:
        explicit CloseOnOpen(DWORD hub) : m_hub(hub) {}
        void OnLog(const char* line, int) override {
            if (m_armed && std::strstr(line, "QnHub_Open, Open Index:")) {
                // Disarmed before the close, which logs too and so could come back here, and so
                // that only one count is given back.
                m_armed = false;
                m_closed = QnHub_Close(m_hub);
            }
        }
        void OnRawText(const char*, int) override {}
        void OnStatus(const char*, int, int) override {}
        void OnProgress(int) override {}
        void SetLevel(int) override {}
        DWORD m_hub;
        bool m_armed = true;
        // Starts as a failure, so the 0 checked later must come from the close.
        DWORD m_closed = 1;
    } closer(hub);
    CMsg::GetInstance()->AddResponder(&closer);
    const DWORD again = Open(0);
    CMsg::GetInstance()->RemoveResponder(&closer);
    // If the log line were ever reworded, the close would not run and the rest would prove
    // nothing.
    ASSERT_FALSE(closer.m_armed);
    EXPECT_EQ(closer.m_closed, 0u);
    ASSERT_EQ(again, hub);

    // The first open counts 1, the second makes it 2 and the close in between takes one off. Had
    // the close come before the second count, the record would have been dropped.
    EXPECT_EQ(Record(hub).dwRefCount, 1u);
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000), 0u) << "the record kept is alive";
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handles);
    EXPECT_EQ(QnHub_Close(hub), 0u);
    EXPECT_FALSE(g_QnHubDevList.FindDev(hub, nullptr));
    // One less than the starting count, which included the handle now closed.
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handles - 1);
}

// Selective suspend.

TEST_F(HubApiTest, ASuspendedHubIsWaitedForInStepsOf200Ms) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    // Both hubs sleep, since either can be the one at index 0.
    Face("hub1")->Suspend(1000);
    Face("hub2")->Suspend(1000);
    const std::uint64_t before = NowMs();
    const DWORD hub = Open(0);
    ASSERT_NE(hub, 0u);
    // 1000 ms of suspend in steps of 200 ms are five waits, and the virtual clock moves by just
    // that much.
    EXPECT_EQ(log.Count("CProperty_VQL::Qn_Speed, QnHub_OpenDevice wait for device to wakeup from SS\n"), 5);
    EXPECT_EQ(NowMs() - before, 1000u);
    // The speed was read after the waking, not given up on.
    EXPECT_NE(Record(hub).dwKind, 0u);
}

TEST_F(HubApiTest, AHubThatNeverWakesFailsTheOpenAtTheBound) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    Face("hub1")->Suspend(sim::UsbHubFace::kNeverWakes);
    Face("hub2")->Suspend(sim::UsbHubFace::kNeverWakes);
    const std::size_t handles = platform::CurrentProcess().OpenHandleCount();
    const std::uint64_t before = NowMs();

    EXPECT_EQ(Open(0), 0u);
    // Every retry waits once, so the number of lines is the bound itself and the time below is
    // bound times step.
    EXPECT_EQ(log.Count("CProperty_VQL::Qn_Speed, QnHub_OpenDevice wait for device to wakeup from SS\n"),
              static_cast<long>(kHubWakeRetries));
    EXPECT_EQ(NowMs() - before, std::uint64_t{kHubWakeRetries} * kHubWakeRetryMs);
    // 21 is ERROR_NOT_READY. It is passed up through each layer, and every one of them adds its
    // own line.
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_Speed, check SS resume fail 21\n"));
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_OpenDeviceByDevInst, Get Speed Fail\n"));
    EXPECT_TRUE(log.Has("QnHub_Open, Qn_OpenDeviceByDevInst Fail,Error Code is 21\n"));
    // A failed open adds no record, whichever of the two hubs it tried.
    EXPECT_FALSE(g_QnHubDevList.FindDev(DevInstOf("hub1"), nullptr));
    EXPECT_FALSE(g_QnHubDevList.FindDev(DevInstOf("hub2"), nullptr));
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handles) << "the interface handle was let go";
}

// Re-initialisation with hubs open.

TEST_F(HubApiTest, ARecordKeptOverAReinitialisationGetsAFreshContext) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    const DWORD hub = Open(0);
    ASSERT_NE(hub, 0u);
    auto face = Face(hub == DevInstOf("hub1") ? "hub1" : "hub2");
    face->SetVendorHandler([](const sim::SetupPacket&, std::span<BYTE>) { return sim::UsbAnswer{0, 0}; });

    UnInit();
    EXPECT_EQ(Record(hub).dwRefCount, 1u) << "uninit leaves open records in the list";
    // The record is found, but its context went with the driver, so the send fails and does not
    // reach the hub.
    EXPECT_NE(QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000), 0u) << "no driver";

    ASSERT_TRUE(Init());
    ASSERT_EQ(Open(0), hub);
    // The open joined the record from before the shutdown and counted on from 1; it also renewed
    // the context, without which the send below would fail.
    EXPECT_EQ(Record(hub).dwRefCount, 2u);
    // Cleared so that only the next request is in the trace.
    face->Trace().Clear();
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000), 0u);
    // The setup packet as it reached the hub: value 1 and index 2 with their low bytes first, and
    // a length of zero.
    EXPECT_THAT(face->Trace().BytesOf("setup"), ElementsAre(std::vector<BYTE>{0x40, 0x21, 1, 0, 2, 0, 0, 0}));

    EXPECT_EQ(QnHub_Close(hub), 0u);
    // Opens from before and after the re-initialisation count alike, so two closes are needed and
    // the third is refused.
    EXPECT_EQ(QnHub_Close(hub), 0u);
    EXPECT_EQ(QnHub_Close(hub), ERROR_INVALID_PARAMETER);
}

TEST_F(HubApiTest, ARecordLeftOpenByAnUninitCanStillBeClosed) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    const DWORD hub = Open(0);
    ASSERT_NE(hub, 0u);
    // Keeps the handle value for the last check, when the record itself is gone.
    const QN_HUB_DEVICE record = Record(hub);
    UnInit();
    // Closing needs no running driver: the context is gone already, and the handle and record are
    // still released.
    EXPECT_EQ(QnHub_Close(hub), 0u);
    EXPECT_FALSE(g_QnHubDevList.FindDev(hub, nullptr));
    EXPECT_FALSE(CloseHandle(record.hDevice)) << "closed with the record";
}

// A hub that left the bus: its record's interface handle and proxy context
// are dead, even once it is back, until the program opens it again.
TEST_F(HubApiTest, ARecordOpenedBeforeTheHubLeftTheBusReachesNothing) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    ASSERT_EQ(Open(0), DevInstOf("hub1"));
    const DWORD hub = DevInstOf("hub1");
    auto face = Face("hub1");
    // Counts the requests that reach the hub, which tells a send refused on the way from one the
    // hub answered.
    int seen = 0;
    face->SetVendorHandler([&seen](const sim::SetupPacket&, std::span<BYTE>) {
        ++seen;
        return sim::UsbAnswer{0, 0};
    });

    // The hub leaves at once and returns after 1000 ms of virtual time, under the same devinst.
    ASSERT_EQ(sim::Bench::Current()->Replug(hub, 0, 1000), 0u);
    platform::DeviceNode node;
    ASSERT_TRUE(platform::CurrentDeviceTree()->Node(hub, &node));
    ASSERT_FALSE(node.present);
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_SendVDCmd, KovUpx_SendUrb failed 1167\n"));

    // Moves the virtual clock to the hub's return.
    Sleep(1000);
    ASSERT_TRUE(platform::CurrentDeviceTree()->Node(hub, &node));
    ASSERT_TRUE(node.present);
    // The devinst is valid again and the node present, but the old context belongs to the
    // connection that ended.
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(seen, 0);

    // A dead record can still be closed. This was its only count, so it leaves the list and the
    // next open builds a new one with a live handle and context.
    EXPECT_EQ(QnHub_Close(hub), 0u);
    ASSERT_EQ(Open(0), hub);
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x21, 1, 2, nullptr, 0, 5000), 0u);
    EXPECT_EQ(seen, 1);
}

// Senders.

TEST_F(HubApiTest, SendersRefuseHubsThatAreNotOpen) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    // The hub is on the bench and only lacks an open, so the missing record is the one reason for
    // refusal.
    const DWORD never = DevInstOf("hub1");
    BYTE buffer[8] = {};
    const BYTE setup[8] = {0xC0, 0x10, 0, 0, 0, 0, 8, 0};
    EXPECT_EQ(QnHub_SendVDCmd(never, 0xC0, 0x10, 0, 0, buffer, 8, 5000), ERROR_INVALID_PARAMETER);
    char expected[96];
    std::snprintf(expected, sizeof expected, "QnHub_SendVDCmd, QnHub_SendVDCmd -> cannot find devInst=%#x\n", never);
    EXPECT_TRUE(log.Has(expected));
    // A well-formed request, so its contents cannot be what is refused.
    KOV_UPX_URB urb = KOV_UPX_URB::ControlTransfer(true, setup, buffer);
    EXPECT_EQ(QnHub_SendUrb(never, &urb), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QnHub_CtlPipeIn(never, setup, buffer), ERROR_INVALID_PARAMETER);
}

TEST_F(HubApiTest, ControlPipeTransfers) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    ASSERT_EQ(Open(0), DevInstOf("hub1"));
    const DWORD hub = DevInstOf("hub1");
    auto face = Face("hub1");
    face->SetVendorHandler([](const sim::SetupPacket& setup, std::span<BYTE> data) {
        // Only request 0x33 is served, with a pattern that shows each byte's place; others are
        // stalled to test the error path.
        if (setup.request != 0x33) return sim::UsbAnswer{sim::USBD_STATUS_STALL_PID, 0};
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(0xA0 + i);
        return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
    });
    face->Trace().Clear();

    // A null buffer is refused before anything is sent.
    const BYTE vendorIn[8] = {0xC0, 0x33, 0, 0, 0, 0, 4, 0};
    EXPECT_EQ(QnHub_CtlPipeIn(hub, vendorIn, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QnHub_CtlPipeOut(hub, vendorIn, nullptr), ERROR_INVALID_PARAMETER);
    // The trace was cleared just before, so an empty one proves that neither call reached the hub.
    EXPECT_EQ(face->Trace().Size(), 0u);

    BYTE data[4] = {};
    EXPECT_EQ(QnHub_CtlPipeIn(hub, vendorIn, data), 0u);
    EXPECT_THAT(data, ElementsAre(0xA0, 0xA1, 0xA2, 0xA3));

    BYTE descriptor[18] = {};
    // A standard request for the 18-byte device descriptor. The vendor handler would stall it, so
    // its success shows that the hub answers it elsewhere.
    const BYTE getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};
    EXPECT_EQ(QnHub_CtlPipeIn(hub, getDescriptor, descriptor), 0u);
    EXPECT_EQ(descriptor[1], 1);
    // The vendor id stands in bytes 8 and 9, low byte first.
    EXPECT_EQ(MAKEWORD(descriptor[8], descriptor[9]), 0xE4A2);

    // The device's refusal comes back as the URB's status, with the setup
    // packet in the log.
    const BYTE stalled[8] = {0x40, 0x44, 0x34, 0x12, 0, 0, 0, 0};
    // The result is the URB status itself, not a Windows error code. The logged packet prints
    // bytes in hex without padding, so 0x00 shows as "0".
    EXPECT_EQ(QnHub_CtlPipeNoDataOut(hub, stalled), sim::USBD_STATUS_STALL_PID);
    EXPECT_TRUE(log.Has("QnHub_CtlPipeNoDataOut, Send VdCmd Fail,ErrorCode:0xc0000004\n"));
    EXPECT_TRUE(log.Has("QnHub_CtlPipeNoDataOut, QnHub_CtlPipeNoDataOut: setup package(Hex):40 44 34 12 0 0 0 0\n"));
    BYTE out[2] = {1, 2};
    const BYTE stalledOut[8] = {0x40, 0x45, 0, 0, 0, 0, 2, 0};
    EXPECT_EQ(QnHub_CtlPipeOut(hub, stalledOut, out), sim::USBD_STATUS_STALL_PID);
    EXPECT_TRUE(log.Has("QnHub_CtlPipeOut, QnHub_CtlPipeOut: setup package(Hex):40 45 0 0 0 0 2 0\n"));
    EXPECT_EQ(QnHub_CtlPipeNoDataOut(hub, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(HubApiTest, VendorCommandsAndUrbs) {
    Start(kTwoMakerHubs);
    ASSERT_TRUE(Init());
    ASSERT_EQ(Open(0), DevInstOf("hub1"));
    const DWORD hub = DevInstOf("hub1");
    auto face = Face("hub1");
    std::vector<BYTE> received;
    face->SetVendorHandler([&received](const sim::SetupPacket& setup, std::span<BYTE> data) {
        // Reads are refused and writes are kept, so one handler serves both halves of the test.
        if (setup.In()) return sim::UsbAnswer{sim::USBD_STATUS_STALL_PID, 0};
        received.assign(data.begin(), data.end());
        return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
    });

    BYTE payload[3] = {7, 8, 9};
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x51, 0x1234, 0x5678, payload, 3, 5000), 0u);
    EXPECT_THAT(received, ElementsAre(7, 8, 9));
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_SendVDCmd, QnHub_SendVDCmd -> wValue: 0x1234, wIndex: 0x5678\n"));
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_SendVDCmd, QnHub_SendVDCmd -> return 0\n"));

    // A request the hub refuses fails, as a vendor command and as a URB.
    BYTE answer[4] = {};
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0xC0, 0x52, 0, 0, answer, 4, 5000), sim::USBD_STATUS_STALL_PID);
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_SendVDCmd, Vendor request failed, URB status c0000004\n"));
    // The layout of a URB depends on the WOW64 flag, so it must be built with the flag of the
    // transport that sends it.
    KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(g_PropertyVQL.Wow64(), 0xC0, 0x52, 0, 0, answer, 4);
    EXPECT_EQ(QnHub_SendUrb(hub, &urb), sim::USBD_STATUS_STALL_PID);
    EXPECT_TRUE(log.Has("CProperty_VQL::Hub_SendUrb, Send Urb Fail,pURB->UrbHeader.Status is c0000004\n"));
    EXPECT_EQ(QnHub_SendUrb(hub, nullptr), ERROR_INVALID_PARAMETER);

    // More than a setup packet's wLength can say is refused before anything is sent.
    std::vector<BYTE> tooLong(0x10000);
    face->Trace().Clear();
    EXPECT_EQ(QnHub_SendVDCmd(hub, 0x40, 0x51, 0, 0, tooLong.data(), 0x10000, 5000), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.Has("CProperty_VQL::Qn_SendVDCmd, Send Cmd Fail,dwLength 0x10000 is over 0xffff\n"));
    EXPECT_EQ(face->Trace().Size(), 0u);
    // Called on the transport itself, past the list lookup, to show that it refuses a null record
    // on its own.
    EXPECT_EQ(g_PropertyVQL.Qn_SendVDCmd(nullptr, 0x40, 0x51, 0, 0, nullptr, 0, 5000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_PropertyVQL.Hub_SendUrb(nullptr, &urb), ERROR_INVALID_PARAMETER);
}

}  // namespace
