// Reading bench files: refusals that name the file, the place and the key,
// and what a short bench leaves to derivation or overrides.
#include <gtest/gtest.h>

#include "bench_fixture.h"
#include "platform/win_errors.h"
#include "platform/device_tree.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "sim/bench_file.h"

namespace {

// Wraps a comma-separated list of device objects into a whole bench text. The list goes in as it
// is, so a caller must join the objects with commas itself and leave none trailing. An object's
// position in the list is the number in messages such as /devices/2/port.
std::string Devices(const std::string& list) { return R"({"devices": [)" + list + "]}"; }

// The host controller and root hub that USB devices hang from. They take places 0 and 1 of the
// list, so the first device a case adds is /devices/2 in messages and DevInst 3 in a started tree.
const char kHostAndRoot[] = R"({"id": "xhci", "kind": "hostController"},
                               {"id": "root", "kind": "rootHub", "parent": "xhci"})";

// One refused bench: the text handed to the parser and the complete message it must give back.
struct Malformed {
    // Serves as the label in failure output and, with its punctuation replaced, as the test's
    // name, so two rows must not share one.
    const char* what;
    // A std::string and not a C string, because one row holds a NUL byte in the middle and the
    // text after it has to reach the parser.
    std::string text;
    // Compared for equality, so a change to shared wording, such as the list of known kinds, has
    // to be made in each row that quotes it.
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Malformed. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.what; }

class MalformedBench : public ::testing::TestWithParam<Malformed> {};

// Only parses: the description is local and no bench is started, so the rows of the table can't
// affect each other.
TEST_P(MalformedBench, IsRefusedWithFilePlaceAndKey) {
    sim::BenchDescription description;
    sim::BenchError e = sim::ParseBench(GetParam().text, "bench.json", &description);
    // A BenchError is true when it holds an error. Stopping here keeps an accepted bench from
    // being reported as a mere difference in wording.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message, GetParam().message);
}

// Ends in a comma, so at least one more device has to follow it. HubChain and LargestBillboards
// start from kHostAndRoot instead and put the comma before each device they add.
const std::string kRoot = std::string(kHostAndRoot) + ",";

// `count` hubs in a row below the root hub, each on port 1 of the one before.
std::string HubChain(int count) {
    // The ids run h1, h2 and so on, so a caller can attach a device to the last hub: after
    // HubChain(5) that is "h5". With a count of 0 only the host controller and root hub remain.
    std::string list = kHostAndRoot;
    std::string parent = "root";
    for (int i = 1; i <= count; ++i) {
        std::string id = "h";
        id += std::to_string(i);
        // Port 1 can be used at each level because a port has to be unique only among the children
        // of one parent.
        list += R"(, {"id": ")" + id + R"(", "kind": "hub", "parent": ")" + parent +
                R"(", "port": 1, "vid": "1A40", "pid": "0101"})";
        // The next hub hangs below this one, which adds a tier per round. HubChain(6) puts h6 at
        // /devices/7, six tiers below the root hub and one more than allowed.
        parent = id;
    }
    return list;
}

// Builds the long place of the nesting case: "/0" 29 times, for the 29 lists that still fit beside
// the root, the device list and the device within 32 levels.
std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// These devices have no parent and need no other keys, so their number is the one thing a large
// list can be refused for. 20001 of them is one above the limit.
std::string ManyDevices(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
        // The separator goes before each device but the first, since JSON allows no trailing
        // comma.
        if (i) list += ",";
        list += R"({"id": "d)";
        list += std::to_string(i);
        list += R"(", "kind": "other"})";
    }
    return list;
}

// A maker's hub with the largest flash and, on its SMBus, a PD controller
// with the largest flashes.
std::string LargestMakerHub(const std::string& id, int port) {
    // 16777216 is the upper bound that the flashSize message quotes. One such hub counts as
    // 50430464 bytes: its own 16777216, twice 16777216 for the device on the SMBus, and 98816
    // more. Two of them give the 100860928 bytes of the refused case. Both hang from "root", so
    // their ports must differ.
    return R"({"id": ")" + id + R"(", "kind": "makerHub", "parent": "root", "port": )" + std::to_string(port) +
           R"(, "chip": {"flashSize": 16777216}, "smbus": [{"address": "CC", "flashSize": 16777216}]})";
}

// `count` ranges of physical memory of 1 MB each, one after the other.
std::string RamRanges(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        // Room for the eight hexadecimal digits and the terminating NUL.
        char base[16];
        // The step of 0x100000 equals the size of 1048576 written below, so the ranges touch but
        // never overlap: 10000000, then 10100000, and 14000000 for the 65th. 64 ranges would come
        // to exactly the 67108864 allowed, and the 65th brings 68157696.
        std::snprintf(base, sizeof base, "%08X", 0x10000000u + static_cast<unsigned>(i) * 0x100000u);
        list += std::string(i ? "," : "") + R"({"base": ")" + base + R"(", "size": 1048576})";
    }
    return list;
}

// `count` billboard devices on the root hub, each with the largest flash.
std::string LargestBillboards(int count, const std::string& vid) {
    // With the vid E4A2 each device counts 16777216 bytes of flash and 98816 more. Four flashes
    // alone would just meet the limit of 67108864; the extra 4 * 98816 = 395264 bytes lift the sum
    // to 67504128.
    std::string list = kHostAndRoot;
    for (int i = 1; i <= count; ++i) {
        list += R"(, {"id": "bb)";
        list += std::to_string(i);
        list += R"(", "kind": "billboard", "parent": "root", "vid": ")" + vid + R"(", "port": )";
        // The number doubles as the port, which keeps the ports distinct and starts them at 1, the
        // lowest one accepted.
        list += std::to_string(i);
        list += R"(, "chip": {"flashSize": 16777216}})";
    }
    return list;
}

// Given in upper case, while the path derived from it in the "one interface twice" case has it in
// lower case. Interface paths that differ only in case count as the same path.
const char kGuid[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedBench,
    ::testing::Values(
        Malformed{"syntax", "{\n  \"devices\": [\n    {\"id\": \"a\",, }\n  ]\n}",
                  "bench.json: line 3, column 16: syntax error while parsing object key - unexpected ','; expected "
                  "string literal"},
        Malformed{"not an object", "[1]", "bench.json: /: expected an object"},
        Malformed{"unknown top key", R"({"device": []})", "bench.json: /device: unknown key \"device\""},
        Malformed{"unknown parent",
                  Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 1},
                                  {"id": "x", "kind": "hub", "parent": "hub9", "port": 2, "vid": "1A40", "pid": "0101"})"),
                  "bench.json: /devices/3/parent: unknown device \"hub9\""},
        Malformed{"missing parent", Devices(R"({"id": "h", "kind": "makerHub", "port": 1})"),
                  "bench.json: /devices/0/parent: missing: a makerHub needs a parent"},
        Malformed{"wrong parent", Devices(kRoot + R"({"id": "b", "kind": "billboard", "parent": "xhci", "port": 1})"),
                  "bench.json: /devices/2/parent: a billboard needs a rootHub, makerHub or hub as parent, \"xhci\" is "
                  "a hostController"},
        Malformed{"unknown kind", Devices(R"({"id": "a", "kind": "gadget"})"),
                  "bench.json: /devices/0/kind: unknown kind \"gadget\" (hostController, pchI2c, rootHub, makerHub, "
                  "hub, billboard, usbDevice, hid, other)"},
        Malformed{"unknown device key", Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "prot": 1})"),
                  "bench.json: /devices/2/prot: unknown key \"prot\""},
        Malformed{"key of another kind", Devices(R"({"id": "a", "kind": "hostController", "port": 1})"),
                  "bench.json: /devices/0/port: unknown key \"port\""},
        Malformed{"duplicate id", Devices(R"({"id": "a", "kind": "hostController"}, {"id": "a", "kind": "pchI2c", "pciId": "A0E8"})"),
                  "bench.json: /devices/1/id: duplicate device \"a\", first at /devices/0"},
        Malformed{"bad vid", Devices(kRoot + R"({"id": "h", "kind": "hub", "parent": "root", "port": 1, "vid": "12G4", "pid": "0001"})"),
                  "bench.json: /devices/2/vid: expected 4 hexadecimal digits, got \"12G4\""},
        Malformed{"missing vid", Devices(kRoot + R"({"id": "h", "kind": "hub", "parent": "root", "port": 1, "pid": "0001"})"),
                  "bench.json: /devices/2/vid: missing"},
        Malformed{"port out of range", Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 0})"),
                  "bench.json: /devices/2/port: 0 is outside 1 to 255"},
        Malformed{"port taken",
                  Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 1},
                                  {"id": "b", "kind": "billboard", "parent": "root", "port": 1})"),
                  "bench.json: /devices/3/port: port 1 of \"root\" is taken by \"h\""},
        Malformed{"loop",
                  Devices(R"({"id": "a", "kind": "other", "parent": "b"}, {"id": "b", "kind": "other", "parent": "a"})"),
                  "bench.json: /devices/0/parent: the parents form a loop"},
        Malformed{"same instance id",
                  Devices(R"({"id": "a", "kind": "other", "instanceId": "ROOT\\X\\0"},
                             {"id": "b", "kind": "other", "instanceId": "root\\x\\0"})"),
                  "bench.json: /devices/1/instanceId: instance id \"root\\x\\0\" is also \"a\"'s"},
        Malformed{"bad guid", Devices(R"({"id": "a", "kind": "other", "interfaces": ["{1234}"]})"),
                  "bench.json: /devices/0/interfaces/0: expected a GUID in braces, got \"{1234}\""},
        Malformed{"bad arch", R"({"machine": {"arch": "ia64"}})",
                  "bench.json: /machine/arch: expected x86, x64 or arm64, got \"ia64\""},
        Malformed{"bad os value", R"({"machine": {"os": {"ubr": "new"}}})",
                  "bench.json: /machine/os/ubr: expected a whole number from 0 to 4294967295"},
        Malformed{"bad missing function", R"({"machine": {"missingFunctions": ["IsWow64Process2"]}})",
                  "bench.json: /machine/missingFunctions: expected \"module!function\", got \"IsWow64Process2\""},
        Malformed{"bad fault", Devices(R"({"id": "a", "kind": "other", "faults": {"failRequest": [{"n": 0, "error": 31}]}})"),
                  "bench.json: /devices/0/faults/failRequest/0/n: 0 is outside 1 to 18446744073709551615"},
        Malformed{"bad power", Devices(R"({"id": "a", "kind": "other", "powerEnable": 2})"),
                  "bench.json: /devices/0/powerEnable: 2 is outside 0 to 1"},
        Malformed{"bad billboard speed",
                  Devices(kRoot + R"({"id": "b", "kind": "billboard", "parent": "root", "port": 1, "speed": 4})"),
                  "bench.json: /devices/2/speed: 4 is outside 1 to 3"},
        Malformed{"bad billboard auto suspend",
                  Devices(kRoot + R"({"id": "b", "kind": "billboard", "parent": "root", "port": 1, "autoSuspend": 2})"),
                  "bench.json: /devices/2/autoSuspend: 2 is outside 0 to 1"},
        Malformed{"bad billboard chip",
                  Devices(kRoot + R"({"id": "b", "kind": "billboard", "parent": "root", "port": 1,
                                      "chip": {"flashSize": 1000}})"),
                  "bench.json: /devices/2/chip/flashSize: 1000 is outside 524288 to 16777216"},
        Malformed{"speed of another kind",
                  Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 1, "speed": 3})"),
                  "bench.json: /devices/2/speed: unknown key \"speed\""},
        Malformed{"bad hotplug", R"({"hotplug": {"keepDevInst": 1}})",
                  "bench.json: /hotplug/keepDevInst: expected true or false"},
        // What the JSON library would take or trip over.
        Malformed{"number out of range", Devices(R"({"id": "a", "kind": "other", "problem": 1e400})"),
                  "bench.json: /devices/0/problem: number overflow parsing '1e400'"},
        Malformed{"NUL and garbage after the value", std::string(R"({"devices": []})") + '\0' + "garbage",
                  "bench.json: line 1, column 16: a NUL byte, which JSON text never holds"},
        Malformed{"garbage after the value", "{\"devices\": []}\n}",
                  "bench.json: line 2, column 1: syntax error while parsing value - unexpected '}'; expected end of "
                  "input"},
        Malformed{"key given twice", Devices(R"({"id": "a", "kind": "other", "registry": {"X": 1, "X": 2}})"),
                  "bench.json: /devices/0/registry/X: duplicate key \"X\""},
        Malformed{"key given twice at the top", R"({"devices": [], "devices": []})",
                  "bench.json: /devices: duplicate key \"devices\""},
        Malformed{"nested too deep", Devices(R"({"id": "a", "kind": "other", "registry": )" + std::string(40, '[') +
                                             std::string(40, ']') + "}"),
                  // The root, the list, the device and 29 lists are 32 levels.
                  "bench.json: /devices/0/registry" + Repeated("/0", 29) + ": nested deeper than 32 levels"},
        // Limits, checked before anything is made.
        Malformed{"too many devices", Devices(ManyDevices(20001)),
                  "bench.json: /devices: 20001 devices; a bench may have at most 20000"},
        Malformed{"six hub tiers", Devices(HubChain(6)),
                  "bench.json: /devices/7/parent: a hub 6 tiers below the root hub; USB allows at most 5"},
        Malformed{"memories over the limit", Devices(kRoot + LargestMakerHub("a", 1) + "," + LargestMakerHub("b", 2)),
                  "bench.json: the simulated memories come to 100860928 bytes; a bench may have at most "
                  "67108864"},
        Malformed{"billboard chips over the limit", Devices(LargestBillboards(4, "E4A2")),
                  "bench.json: the simulated memories come to 67504128 bytes; a bench may have at most 67108864"},
        Malformed{"PCH chips over the limit",
                  R"({"pch": {"smbus": [{"address": "10", "flashSize": 16777216},
                                        {"address": "12", "flashSize": 16777216}],
                              "i2c": [{"address": "14", "flashSize": 16777216}]}})",
                  "bench.json: the simulated memories come to 100663296 bytes; a bench may have at most 67108864"},
        Malformed{"physical memory over the limit", R"({"ec": {"physicalRam": [)" + RamRanges(65) + "]}}",
                  "bench.json: the simulated memories come to 68157696 bytes; a bench may have at most 67108864"},
        // Devices the tree could not tell apart.
        Malformed{"empty instance id", Devices(R"({"id": "a", "kind": "other", "instanceId": ""})"),
                  "bench.json: /devices/0/instanceId: expected an instance id, got \"\""},
        Malformed{"shared interface path",
                  Devices(std::string(R"({"id": "a", "kind": "other", "interfaces": [{"guid": ")") + kGuid +
                          R"(", "path": "\\\\?\\hid#one"}]},
                             {"id": "b", "kind": "other", "interfaces": [")" + kGuid + R"(", {"guid": ")" + kGuid +
                          R"(", "path": "\\\\?\\HID#ONE"}]})"),
                  "bench.json: /devices/1/interfaces/1/path: interface path \"\\\\?\\HID#ONE\" is also \"a\"'s"},
        Malformed{"one interface twice",
                  Devices(std::string(R"({"id": "a", "kind": "other", "interfaces": [")") + kGuid + R"(", ")" + kGuid +
                          R"("]})"),
                  "bench.json: /devices/0/interfaces/1: interface path "
                  "\"\\\\?\\root#a#0000#{a5dcbf10-6530-11d2-901f-00c04fb951ed}\" is also \"a\"'s"},
        // The bench's own texts come back with their control characters and
        // bytes that are not UTF-8 escaped.
        Malformed{"control characters", Devices(R"({"id": "a", "kind": "\u001b[2J\r\u009b"})"),
                  "bench.json: /devices/0/kind: unknown kind \"\\x1B[2J\\r\\u009B\" (hostController, pchI2c, "
                  "rootHub, makerHub, hub, billboard, usbDevice, hid, other)"},
        Malformed{"not UTF-8", Devices(R"({"id": "a", "kind": ")" + std::string("\xFF\x9B") + R"("})"),
                  "bench.json: line 1, column 35: syntax error while parsing value - invalid string: ill-formed "
                  "UTF-8 byte; last read: '\"\\xFF'"}),
    [](const auto& info) {
        std::string name = info.param.what;
        // GoogleTest takes only letters, digits and underscores in a parameter name and needs each
        // to be unique, so "not UTF-8" becomes not_UTF_8. The cast keeps bytes above 0x7F from
        // reaching isalnum as negative values, which is undefined.
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The accepted side of the "six hub tiers" row. The limit counts hubs, so an ordinary device may
// still hang below the fifth one.
TEST(BenchLimits, FiveHubTiersBelowTheRootHubAreAllowed) {
    sim::BenchDescription description;
    sim::BenchError e = sim::ParseBench(
        Devices(HubChain(5) + R"(, {"id": "end", "kind": "usbDevice", "parent": "h5", "port": 2, "pid": "0001"})"),
        "bench.json", &description);
    ASSERT_FALSE(e) << e.message;
    // Host controller, root hub, five hubs and the device at the end.
    ASSERT_EQ(description.nodes.size(), 8u);
    // The path grows by one #USB(port) per step down from the root hub: five times port 1 for the
    // hubs, then port 2 for the device itself.
    EXPECT_EQ(platform::WideToUtf8(description.nodes.back().node.locationPaths.at(0)),
              "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(2)");
}

// One such hub comes to 50430464 bytes, below the 67108864 allowed; the table refuses a bench with
// two.
TEST(BenchLimits, TheLargestHubAndPdControllerFitTheMemoryLimit) {
    sim::BenchDescription description;
    sim::BenchError e = sim::ParseBench(Devices(kRoot + LargestMakerHub("a", 1)), "bench.json", &description);
    EXPECT_FALSE(e) << e.message;
}

// The same four devices that the table refuses under E4A2. Under another vid the chip key is still
// accepted but adds no memory, so the sum stays within the limit.
TEST(BenchLimits, OnlyTheMakersBillboardDevicesCarryAChip) {
    sim::BenchDescription description;
    sim::BenchError e = sim::ParseBench(Devices(LargestBillboards(4, "1A40")), "bench.json", &description);
    EXPECT_FALSE(e) << e.message;
}

// Unlike the table above, these tests start benches, and a started bench is seen by the whole
// process through Bench::Current(), Machine() and CurrentDeviceTree().
class BenchFiles : public benchtest::BenchTest {};

TEST_F(BenchFiles, AMalformedFileInstallsNothing) {
    // The machine part is valid and comes before the bad device, so a start that applied each part
    // as it was read would leave x86 behind.
    auto file = WriteBench(R"({"machine": {"arch": "x86"}, "devices": [{"id": "a", "kind": "nope"}]})");
    sim::BenchError e = sim::StartBench(file);
    ASSERT_TRUE(e);
    // Finding the text at position 0, searching back from 0, means the message starts with it. The
    // list of kinds that follows is left to the table.
    EXPECT_EQ(e.message.rfind(file.string() + ": /devices/0/kind: ", 0), 0u) << e.message;
    EXPECT_EQ(sim::Bench::Current(), nullptr);
    // The value without a bench, not the x86 of the refused file.
    EXPECT_EQ(platform::Machine().nativeMachine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(platform::CurrentDeviceTree(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(folder / "bench.json.state"));
    // Nor is the bench locked: a good file starts right after.
    WriteBench(R"({"devices": []})");
    // The same path again, now with the good text that WriteBench put in place of the bad one.
    EXPECT_FALSE(sim::StartBench(file));
}

TEST_F(BenchFiles, AMissingFileIsNamed) {
    sim::BenchError e = sim::StartBench(folder / "absent.json");
    ASSERT_TRUE(e);
    // A file that can't be opened has no place inside it to name, so the system's error text
    // follows the path directly.
    EXPECT_EQ(e.message, (folder / "absent.json").string() + ": No such file or directory");
}

TEST_F(BenchFiles, OverridesReplaceWhatWouldBeDerived) {
    // This is a raw string, so the backslashes are JSON escapes: "\\\\?\\mine" is read as
    // \\?\mine.
    Start(Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 3, "serial": "SN42",
                           "description": "My hub", "locationPaths": ["A", "B"], "hubNumber": 7,
                           "interfaces": [{"guid": "{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}", "path": "\\\\?\\mine"}],
                           "powerEnable": null},
                          {"id": "b", "kind": "billboard", "parent": "h", "port": 1, "address": 9, "driver": "hid",
                           "setupClass": "System"})"));
    // DevInsts count from 1 in the order of the list: xhci 1, root 2, the hub 3 and the billboard
    // 4.
    platform::DeviceNode hub, bb;
    ASSERT_TRUE(platform::CurrentDeviceTree()->Node(3, &hub));
    ASSERT_TRUE(platform::CurrentDeviceTree()->Node(4, &bb));
    // The bench gives only the serial; the vendor and product ids come with the kind makerHub.
    EXPECT_EQ(hub.instanceId, L"USB\\VID_E4A2&PID_8101\\SN42");
    EXPECT_EQ(hub.description, L"My hub");
    EXPECT_EQ(hub.locationPaths, (std::vector<std::wstring>{L"A", L"B"}));
    ASSERT_EQ(hub.interfaces.size(), 1u);
    EXPECT_EQ(hub.interfaces[0].path, L"\\\\?\\mine");
    // An explicit null takes away the power instance that a makerHub has when the key is left out,
    // and reading its enable byte then fails.
    EXPECT_FALSE(hub.hasPowerInstance);
    BYTE enable = 0;
    EXPECT_EQ(platform::CurrentDeviceTree()->GetPowerEnable(3, &enable), ERROR_WMI_INSTANCE_NOT_FOUND);
    // The billboard's own port and its parent's hubNumber, so an override on a hub also shows in
    // what is derived for its children.
    EXPECT_EQ(bb.locationInfo, L"Port_#0001.Hub_#0007");
    EXPECT_EQ(bb.locationPaths, (std::vector<std::wstring>{L"A#USB(1)"}));  // from the parent's first path
    // Differs from the port, which is 1, so the value can only come from the address key.
    EXPECT_EQ(bb.address, 9u);
    EXPECT_EQ(bb.driver, platform::BoundDriver::Hid);
    EXPECT_EQ(bb.setupClass, GUID_DEVCLASS_SYSTEM);
}

TEST_F(BenchFiles, PowerInstancesKeepTheirEnableByte) {
    Start(Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 1},
                          {"id": "i2c", "kind": "pchI2c", "pciId": "A0E8", "powerEnable": 0, "powerSetError": 31})"));
    platform::IDeviceTree* tree = platform::CurrentDeviceTree();
    // Neither 0 nor 1, so the first check fails if the call reports success without writing the
    // byte.
    BYTE enable = 9;
    ASSERT_EQ(tree->GetPowerEnable(3, &enable), 0u);
    // The hub has no powerEnable key, and a makerHub then starts with 1.
    EXPECT_EQ(enable, 1);
    ASSERT_EQ(tree->SetPowerEnable(3, 0), 0u);
    ASSERT_EQ(tree->GetPowerEnable(3, &enable), 0u);
    EXPECT_EQ(enable, 0);
    ASSERT_EQ(tree->GetPowerEnable(4, &enable), 0u);
    EXPECT_EQ(enable, 0);
    // powerSetError makes setting fail with the given code, while the reads just above still
    // succeed.
    EXPECT_EQ(tree->SetPowerEnable(4, 1), 31u);
    EXPECT_EQ(tree->GetPowerEnable(1, &enable), ERROR_WMI_INSTANCE_NOT_FOUND);  // the host controller has none
}

TEST_F(BenchFiles, MachineFactsComeFromTheBench) {
    // A bench with no device list is valid too; machine facts can be given on their own.
    Start(R"({"machine": {"arch": "arm64", "os": {"major": 6, "minor": 3, "build": 9600}, "scmAccess": false,
              "shutdownPrivilege": false, "missingFunctions": ["KERNEL32!IsWow64Process2"]}})");
    const auto& facts = platform::Machine();
    EXPECT_EQ(facts.nativeMachine, IMAGE_FILE_MACHINE_ARM64);
    EXPECT_TRUE(facts.Wow64());
    EXPECT_EQ(facts.osMajor, 6u);
    EXPECT_EQ(facts.osMinor, 3u);
    EXPECT_FALSE(facts.scmAccess);
    EXPECT_FALSE(facts.shutdownPrivilege);
    // Not named in the bench, so it keeps its default although the other two rights are switched
    // off.
    EXPECT_TRUE(facts.elevated);
    // The module name is folded to lower case and the function name keeps its case.
    EXPECT_EQ(facts.missingFunctions, (std::set<std::string>{"kernel32!IsWow64Process2"}));
}

TEST_F(BenchFiles, TheDefaultBenchIsTheMakersHubOnARootHub) {
    ::unsetenv("CABRAFLUX_BENCH");
    sim::BenchError e = sim::StartFoundBench();
    ASSERT_FALSE(e) << e.message;
    auto hubs = benchtest::WithInterface(GUID_DEVINTERFACE_USB_HUB);
    // The root hub and the maker's hub. DevInst 1 doesn't offer the hub interface and is left out.
    ASSERT_EQ(hubs, (std::vector<DWORD>{2, 3}));
    // Compares only the start, which leaves the product id and the serial of the default bench
    // free to change.
    EXPECT_EQ(benchtest::DeviceId(3).rfind(L"USB\\VID_E4A2&PID_", 0), 0u);
    // The default bench comes from no file, so there is no place beside one to keep state.
    EXPECT_TRUE(sim::Bench::Current()->StateFolder().empty());
}

TEST_F(BenchFiles, TheEnvironmentNamesTheBench) {
    auto file = WriteBench(Devices(R"({"id": "i2c", "kind": "pchI2c", "pciId": "A0E8"})"));
    ::setenv("CABRAFLUX_BENCH", file.c_str(), 1);
    // The variable is cleared straight after this call and before the assertion, because a failed
    // ASSERT leaves the test at once and would pass the setting on to later tests.
    sim::BenchError e = sim::StartFoundBench();
    ::unsetenv("CABRAFLUX_BENCH");
    ASSERT_FALSE(e) << e.message;
    EXPECT_EQ(benchtest::Query(&GUID_DEVCLASS_SYSTEM, nullptr, DIGCF_PRESENT), (std::vector<DWORD>{1}));
    // The state folder is the bench file's path with ".state" added.
    EXPECT_EQ(sim::Bench::Current()->StateFolder(), folder / "bench.json.state");
}

TEST_F(BenchFiles, ABenchFileInTheProgramFolderIsFound) {
    ::unsetenv("CABRAFLUX_BENCH");
    WriteBench(Devices(R"({"id": "i2c", "kind": "pchI2c", "pciId": "A0E8"})"));
    // Only the folder of this path matters: no program is written there, and bench.json is looked
    // for beside it.
    platform::DefaultProcess().SetImagePath(platform::Utf8ToWide((folder / "cabraflux").string()));
    sim::BenchError e = sim::StartFoundBench();
    // The image path is shared by the whole process, so it is reset before an assertion can end
    // the test.
    platform::DefaultProcess().SetImagePath(L"");
    ASSERT_FALSE(e) << e.message;
    EXPECT_EQ(sim::Bench::Current()->StateFolder(), folder / "bench.json.state");
}

TEST_F(BenchFiles, DevicesCanStartDisabledOrOffTheBus) {
    Start(Devices(kRoot + R"({"id": "h", "kind": "makerHub", "parent": "root", "port": 1, "disabled": true},
                          {"id": "b", "kind": "billboard", "parent": "h", "port": 1},
                          {"id": "gone", "kind": "billboard", "parent": "root", "port": 2, "present": false})"));
    // The billboard "b" is missing as well: it is on the bus, but its parent is disabled.
    EXPECT_EQ(benchtest::Query(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT), (std::vector<DWORD>{1, 2}));
    ULONG status = 0, problem = 0;
    // A disabled device still has a devnode that reports its problem code. The child below it and
    // the device off the bus have none.
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, 3, 0), CR_SUCCESS);
    EXPECT_EQ(problem, CM_PROB_DISABLED);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 4, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 5, 0), CR_NO_SUCH_DEVNODE);
    // Enabling the hub brings its child back with it. DevInst 5 stays away, since its own present
    // key keeps it off the bus.
    EXPECT_EQ(platform::CurrentDeviceTree()->ChangeState(3, true), 0u);
    EXPECT_EQ(benchtest::Query(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT), (std::vector<DWORD>{1, 2, 3, 4}));
}

TEST_F(BenchFiles, OnlyOneBenchRunsAtATime) {
    // An empty object is a complete bench, as no top-level key is required.
    Start(R"({})");
    // The name only labels messages here; the text is passed in directly and no such file exists.
    sim::BenchError e = sim::StartBenchFromText("{}", "second.json");
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message, "second.json: another bench is running");
}

}  // namespace
