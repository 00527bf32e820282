/*
 * Checks the two matchers that decide whether a device node is the one a device object stands for:
 * one compares vendor and product ids with the node's hardware ids, the other compares its place
 * in the USB tree. Each test starts a bench from a JSON topology, fills a FakeDevice with what is
 * wanted and asks a matcher about a named node. For the place, a wanted location path decides
 * alone; level and port count when it is empty. Different refusals give the same false, so further
 * tests read the log to see which step refused.
 */
#include "devicelib/matchers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "devicelib/dev_property.h"
#include "tests/devicelib/bench_fixture.h"

namespace {

// A device object's identity as the matchers see it.
class FakeDevice : public IDevIdentity {
public:
    // Several pairs may be wanted, and one that fits is enough. The pairs are stored vendor first,
    // while GetVidPid takes the product id as its first argument.
    std::vector<std::pair<DWORD, DWORD>> vidPids;  // (vid, pid)
    std::wstring locationPath;
    // These defaults, with an empty path, describe any device on a root port, which some tests use
    // as it is.
    int level = 1;
    int port = 0;

    bool GetVidPid(DWORD& pid, DWORD& vid, int index) const override {
        // Returning false past the last pair is how the matcher learns that the list has ended;
        // with no pairs that happens at index 0.
        if (index < 0 || static_cast<std::size_t>(index) >= vidPids.size()) return false;
        vid = vidPids[static_cast<std::size_t>(index)].first;
        pid = vidPids[static_cast<std::size_t>(index)].second;
        return true;
    }
    std::wstring GetLocationPath() const override { return locationPath; }
    int GetLevel() const override { return level; }
    int GetPort() const override { return port; }
};

//   root hub ── hubA (port 1) ─┬─ dev2 (port 2)
//                              ├─ hubB (port 4) ── dev3 (port 3)
//                              └─ noInfo (port 6, no location information)
//            ── noHash (port 5, location information without '#')
//            ── short (port 7, VID 01A2 PID 0003)
//            ── lowerIds, mixedIds (ports 8, 9: ids in the wrong letter case)
//            ── twoPaths (port 10, two location paths)
//            ── hubLong (port 11, an instance id too long to read) ── behindLong (port 2)
const std::string kTopologyBench = R"json({"devices": [
  {"id": "xhci", "kind": "hostController"},
  {"id": "root", "kind": "rootHub", "parent": "xhci"},
  {"id": "hubA", "kind": "makerHub", "parent": "root", "port": 1},
  {"id": "dev2", "kind": "usbDevice", "parent": "hubA", "port": 2, "pid": "7299"},
  {"id": "hubB", "kind": "hub", "parent": "hubA", "port": 4, "usb": 2, "vid": "05E3", "pid": "0610"},
  {"id": "dev3", "kind": "usbDevice", "parent": "hubB", "port": 3, "pid": "7300"},
  {"id": "noInfo", "kind": "usbDevice", "parent": "hubA", "port": 6, "pid": "7301", "locationInfo": ""},
  {"id": "noHash", "kind": "usbDevice", "parent": "root", "port": 5, "pid": "7302", "locationInfo": "Port 5"},
  {"id": "short", "kind": "usbDevice", "parent": "root", "port": 7, "vid": "01A2", "pid": "0003"},
  {"id": "lowerIds", "kind": "usbDevice", "parent": "root", "port": 8, "pid": "8101",
   "hardwareIds": ["usb\\vid_e4a2&pid_8101&rev_0100", "usb\\vid_e4a2&pid_8101"]},
  {"id": "mixedIds", "kind": "usbDevice", "parent": "root", "port": 9, "pid": "8101",
   "hardwareIds": ["USB\\VID_e4a2&PID_8101"]},
  {"id": "twoPaths", "kind": "usbDevice", "parent": "root", "port": 10, "pid": "7303",
   "locationPaths": ["PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(10)",
                     "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS10)"]},
  {"id": "hubLong", "kind": "hub", "parent": "root", "port": 11, "vid": "05E3", "pid": "0612",
   "instanceId": "USB\\VID_05E3&PID_0612\\)json" + std::string(220, '7') + R"json("},
  {"id": "behindLong", "kind": "usbDevice", "parent": "hubLong", "port": 2, "pid": "7304"}
]})json";

// The path of dev3 is built from the ports on the way down: port 1 for hubA, port 4 for hubB and
// port 3 for the device itself.
const wchar_t* kDev3Path = L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4)#USB(3)";

class MatcherTest : public devicelib_test::BenchTest {
protected:
    void SetUp() override { Start(kTopologyBench); }
};

TEST_F(MatcherTest, VidPidMatchesHardwareIdsLetterCaseCounting) {
    using Pairs = std::vector<std::pair<DWORD, DWORD>>;
    // The ids are compared as text, so numbers have to be padded to four digits: 0x1A2 must become
    // 01A2 to be found in the node "short". The node mixedIds has its prefixes in capitals and
    // only the vendor's hex digits in small letters, and that alone prevents a match.
    struct Case {
        const char* node;
        Pairs pairs;
        bool match;
    } cases[] = {
        {"hubA", {{0xE4A2, 0x8101}}, true},
        {"hubA", {{0xE4A2, 0x7101}}, false},
        {"hubB", {{0xE4A2, 0x8101}, {0x05E3, 0x0610}}, true},  // a later pair
        {"hubA", {}, false},                                   // no pair matches nothing
        {"short", {{0x1A2, 0x3}}, true},                       // VID_01A2&PID_0003
        {"lowerIds", {{0xE4A2, 0x8101}}, false},
        {"mixedIds", {{0xE4A2, 0x8101}}, false},
    };
    for (const Case& c : cases) {
        FakeDevice device;
        device.vidPids = c.pairs;
        EXPECT_EQ(CVidPidMatch().Match(Dev(c.node), &device), c.match) << c.node << ", " << c.pairs.size() << " pairs";
    }
}

TEST_F(MatcherTest, TopologyByLevelAndPort) {
    // The level counts the hubs above a node, with the root hub as 1: hubA is at 1, dev2 at 2 and
    // dev3 at 3. At level 1 the port is not compared, yet noHash still fails there, because its
    // location information has to yield a port first. A wanted level of 0 or less accepts the
    // node.
    struct Case {
        const char* node;
        int level, port;
        bool match;
        const char* why;
    } cases[] = {
        {"hubA", 1, 9, true, "a root port, whatever the wanted port"},
        {"dev2", 1, 2, false, "one hub down is level 2"},
        {"dev2", 2, 2, true, "level and port"},
        {"dev2", 2, 12, true, "the token #USB(12) holds the text 2"},
        {"dev2", 2, 3, false, "another port"},
        {"dev3", 3, 3, true, "two hubs down"},
        {"dev3", 2, 3, false, "another level"},
        {"dev3", 0, 0, true, "no level wanted"},
        {"hubA", -1, 7, true, "no level wanted"},
        {"noHash", 1, 5, false, "no port in the location information"},
        {"noInfo", 2, 6, false, "no location information"},
        {"behindLong", 1, 2, true, "a parent whose id cannot be read is not counted"},
        {"behindLong", 2, 2, false, "a parent whose id cannot be read is not counted"},
    };
    for (const Case& c : cases) {
        // The location path stays empty, which sends the matcher to level and port.
        FakeDevice device;
        device.level = c.level;
        device.port = c.port;
        EXPECT_EQ(CTopoMatch().Match(Dev(c.node), &device), c.match) << c.node << ": " << c.why;
    }
}

TEST_F(MatcherTest, TopologyByLocationPathComparesTheFirstPathExactly) {
    // The path with text after a NUL is built with an explicit count of 8; without it the literal
    // would end at its leading NUL and the case would equal the first one. For twoPaths the node
    // has a list of paths, and the second is not considered even when it is equal.
    struct Case {
        const char* node;
        std::wstring path;
        bool match;
        const char* why;
    } cases[] = {
        {"dev3", kDev3Path, true, "the same path"},
        {"dev3", std::wstring(kDev3Path) + std::wstring(L"\0#USB(9)", 8), true, "compared up to the first NUL"},
        {"dev3", L"pciroot(0)#pci(1400)#usbroot(0)#usb(1)#usb(4)#usb(3)", false, "letter case counts"},
        {"dev2", kDev3Path, false, "another device"},
        {"dev3", L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4)", false, "its hub"},
        {"twoPaths", L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(10)", true, "the first of two paths"},
        {"twoPaths", L"ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS10)", false, "only the first path counts"},
    };
    for (const Case& c : cases) {
        FakeDevice device;
        // Level 0 would accept any node, so a false result here can only come from the path.
        device.locationPath = c.path;
        // A path takes precedence over level and port, which would match.
        device.level = 0;
        EXPECT_EQ(CTopoMatch().Match(Dev(c.node), &device), c.match) << c.node << ": " << c.why;
    }
}

TEST_F(MatcherTest, TopologyFailuresSayWhy) {
    // Narrow copies of the paths, needed because the log lines are compared as narrow text.
    const std::string dev2Path = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)";
    const std::string dev3Path = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(4)#USB(3)";
    const std::string suit = "CDevProperty::IsSuitTopology, ";
    // The last two cases have the same input and look for two different lines, the wanted path and
    // the node's own path. In the level and port cases the line prints what was found and what was
    // wanted: 2 and 2 against 2 and 3.
    struct Case {
        const char* node;
        int level, port;
        std::wstring path;
        std::string line;
        int lineLevel;
    } cases[] = {
        {"dev2", 2, 3, L"", suit + "Match Level Or Port Failed,Cur Level:2 Port:2, Match Level:2 Port:3\n",
         LOG_LEVEL_DETAIL},
        {"dev2", 1, 3, L"", suit + "Match Level Or Port Failed,Cur Level:2 Port:2, Match Level:1 Port:3\n",
         LOG_LEVEL_DETAIL},
        {"noHash", 1, 5, L"", suit + "Get Port Failed!! Location Info:Port 5\n", LOG_LEVEL_ERROR},
        {"noInfo", 2, 6, L"", suit + "Get Location Info Failed,Error Code:37\n", LOG_LEVEL_ERROR},
        {"behindLong", 2, 2, L"", suit + "Get Device ID Failed,Error Code:26\n", LOG_LEVEL_ERROR},
        {"dev2", 0, 0, kDev3Path, "CTopoMatch::Match, CurrentDevLocationPath:" + dev3Path + "\n", LOG_LEVEL_INFO},
        {"dev2", 0, 0, kDev3Path, "CTopoMatch::Match, EnumDevLocationPath:" + dev2Path + "\n", LOG_LEVEL_INFO},
    };
    for (const Case& c : cases) {
        FakeDevice device;
        device.level = c.level;
        device.port = c.port;
        device.locationPath = c.path;
        // The log collects over all calls, so it is emptied before each case to make a count of 1
        // mean this call.
        log.Clear();
        EXPECT_FALSE(CTopoMatch().Match(Dev(c.node), &device)) << c.line;
        // The log level is part of the check: a plain mismatch is a detail, while information that
        // cannot be read is an error.
        EXPECT_EQ(log.Count(c.line, c.lineLevel), 1) << c.line;
        EXPECT_EQ(log.Count("CTopoMatch::Match, match topology return false.\n", LOG_LEVEL_INFO), 1) << c.line;
    }
}

// The device keeps its default level 1, so hubA on a root port matches by place as well as by id.
// A count of 1 per line also shows that a matcher reports its outcome once, with success logged at
// detail level and the id mismatch at info level.
TEST_F(MatcherTest, MatchesSayWhichWayTheyWent) {
    FakeDevice device;
    device.vidPids = {{0xE4A2, 0x8101}};
    EXPECT_TRUE(CVidPidMatch().Match(Dev("hubA"), &device));
    EXPECT_FALSE(CVidPidMatch().Match(Dev("hubB"), &device));
    EXPECT_TRUE(CTopoMatch().Match(Dev("hubA"), &device));
    EXPECT_EQ(log.Count("CVidPidMatch::Match, match id return true.\n", LOG_LEVEL_DETAIL), 1);
    EXPECT_EQ(log.Count("CVidPidMatch::Match, match id return false.\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("CTopoMatch::Match, Port & Level Topo Match\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("CTopoMatch::Match, match topology return true.\n", LOG_LEVEL_DETAIL), 1);
}

TEST_F(MatcherTest, ANullDeviceMatchesNothing) {
    // The node is a real one, so the null device is what makes both matchers refuse.
    EXPECT_FALSE(CVidPidMatch().Match(Dev("hubA"), nullptr));
    EXPECT_FALSE(CTopoMatch().Match(Dev("hubA"), nullptr));
}

TEST_F(MatcherTest, PropertyReaderGivesNothingForANodeThatIsNotThere) {
    // The first read, on a node that exists, shows that the reader works; the empty and false
    // results after it therefore come from the number 9999, which names no node on the bench.
    CDevProperty& property = CDevProperty::GetInstance();
    EXPECT_EQ(property.ReadLocationPaths(Dev("dev3")), kDev3Path);
    EXPECT_EQ(property.ReadLocationPaths(9999), L"");
    EXPECT_FALSE(property.HasHardwareId(9999, L"VID_"));
    EXPECT_FALSE(property.IsUSB30Hub(9999));
    EXPECT_FALSE(property.IsSuitTopology(1, 9999, L"#USB(1)"));
}

// Runs the same topology on an arm64 machine, where the token for a root port is an ACPI one and
// does not hold the port.
class Arm64MatcherTest : public devicelib_test::BenchTest {
protected:
    void SetUp() override {
        std::string bench = kTopologyBench;
        // Position 1 is just behind the opening brace, so the machine entry comes before the
        // device list; its trailing comma keeps the JSON valid. The shared constant stays as it is
        // because a copy is changed.
        bench.insert(1, R"("machine": {"arch": "arm64"},)");
        Start(bench);
    }
};

TEST_F(Arm64MatcherTest, RootPortsStillMatchByLevel) {
    FakeDevice device;
    device.level = 1;
    device.port = 3;
    // hubA is on port 1 and port 3 is wanted, so this match rests on the level alone.
    EXPECT_TRUE(CTopoMatch().Match(Dev("hubA"), &device));
    EXPECT_FALSE(CTopoMatch().Match(Dev("dev2"), &device));
    // The ACPI token carries no port number.
    EXPECT_EQ(log.Count("CDevProperty::IsSuitTopology, Match Level Or Port Failed,Cur Level:2 Port:2, Match Level:1 "
                        "Port:0\n",
                        LOG_LEVEL_DETAIL),
              1);
    // One hub down the token carries its port again, so dev2 matches on level and port as it does
    // on the default machine.
    device.level = 2;
    device.port = 2;
    EXPECT_TRUE(CTopoMatch().Match(Dev("dev2"), &device));
}

}  // namespace
