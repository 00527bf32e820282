/*
 * Checks how the power switch behind selective suspend is turned off and later restored, for USB
 * hubs and for I2C controllers of the System class, on a simulated device tree. Switching off
 * reads each device's Enable value, writes 0 where it was on and remembers the earlier state in a
 * global map, one map per family; the restore writes 1 where the map holds 1. A test starts the
 * bench, calls the library, then compares the recorded writes, the maps and the log. The maps are
 * keyed by device number and outlive a bench, so they are cleared around every test.
 */
#include "devicelib/selective_suspend.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_errors.h"
#include "tests/devicelib/bench_fixture.h"

namespace {

// Hubs and System-class devices with the power switch on, off and missing,
// plus devices that only look like I2C host controllers.
const char* kDevices = R"json(
  {"id": "xhci", "kind": "hostController"},
  {"id": "root", "kind": "rootHub", "parent": "xhci", "powerEnable": 1},
  {"id": "hubOn", "kind": "makerHub", "parent": "root", "port": 1, "powerEnable": 1},
  {"id": "hubOff", "kind": "hub", "parent": "root", "port": 2, "vid": "05E3", "pid": "0610", "powerEnable": 0},
  {"id": "hubNone", "kind": "hub", "parent": "root", "port": 3, "vid": "05E3", "pid": "0626", "powerEnable": null},
  {"id": "hub2On", "kind": "makerHub", "parent": "hubOn", "port": 1, "usb": 2, "powerEnable": 1},
  {"id": "i2cOn", "kind": "pchI2c", "pciId": "A0E8", "function": 0},
  {"id": "i2cOff", "kind": "pchI2c", "pciId": "A0E9", "function": 1, "powerEnable": 0},
  {"id": "i2cNone", "kind": "pchI2c", "pciId": "A0EA", "function": 2, "powerEnable": null},
  {"id": "i2cChinese", "kind": "pchI2c", "pciId": "A0EB", "function": 3,
   "description": "Intel(R) 串行 IO I2C 主机控制器 - A0EB"},
  {"id": "i2cShortChinese", "kind": "pchI2c", "pciId": "A0C5", "function": 4, "description": "I2C 控制器 #2"},
  {"id": "i2cPlain", "kind": "pchI2c", "pciId": "A0C6", "function": 5, "description": "AMD I2C Controller"},
  {"id": "i2cLower", "kind": "pchI2c", "pciId": "A0C7", "function": 6,
   "description": "Serial IO i2c host controller"},
  {"id": "i2cNotSystem", "kind": "other", "setupClass": "USB", "description": "I2C Host Controller",
   "powerEnable": 1},
  {"id": "rootPort", "kind": "other", "description": "PCI Express Root Port", "powerEnable": 1}
)json";

// Builds the bench's JSON. The extra devices are pasted straight after the last built-in one, so
// their text has to begin with a comma.
std::string Bench(const std::string& machine = "", const std::string& moreDevices = "") {
    std::string text = "{";
    if (!machine.empty()) text += "\"machine\": " + machine + ",";
    return text + "\"devices\": [" + kDevices + moreDevices + "]}";
}

// The second list also names devices that the I2C search must pass over, so a comparison before
// and after shows that they were left alone.
const std::vector<std::string> kHubs = {"root", "hubOn", "hubOff", "hubNone", "hub2On"};
const std::vector<std::string> kSystem = {"i2cOn",    "i2cOff",   "i2cNone",      "i2cChinese", "i2cShortChinese",
                                          "i2cPlain", "i2cLower", "i2cNotSystem", "rootPort"};

class SuspendTest : public devicelib_test::BenchTest {
protected:
    void SetUp() override {
        g_DevSSState.clear();
        g_PchI2CDevSSState.clear();
    }
    void TearDown() override {
        // Device numbers mean something just within one tree. An entry left behind could match
        // another device in the next test and make the switch-off skip it.
        g_DevSSState.clear();
        g_PchI2CDevSSState.clear();
        BenchTest::TearDown();
    }

    // The Enable value of each device; nullopt for a device without one.
    std::map<std::string, std::optional<int>> Enables(const std::vector<std::string>& ids) {
        std::map<std::string, std::optional<int>> out;
        for (const std::string& id : ids) {
            BYTE enable = 0;
            // A failed read becomes nullopt, which keeps a device without the switch apart from
            // one that is switched off.
            out[id] = Tree().GetPowerEnable(Dev(id), &enable) == ERROR_SUCCESS ? std::optional<int>(enable)
                                                                              : std::nullopt;
        }
        return out;
    }
    // Every power write since the last call, as "id=value".
    std::vector<std::string> Writes() {
        // Reading also empties the record, so a bare call to this serves to discard the writes of
        // a test's preparation. A write that the device refused is listed too; Enables tells
        // whether it took effect.
        std::vector<std::string> out;
        for (const auto& entry : Tree().PowerWrites().Entries())
            out.push_back(entry.what + "=" + std::to_string(entry.bytes.at(0)));
        Tree().PowerWrites().Clear();
        return out;
    }
    // Turns readable ids into the device numbers that key the global maps. The bench must already
    // be running.
    std::map<DWORD, int> Flags(const std::map<std::string, int>& byId) {
        std::map<DWORD, int> out;
        for (const auto& [id, flag] : byId) out[Dev(id)] = flag;
        return out;
    }
};

using Strings = std::vector<std::string>;

TEST_F(SuspendTest, HubsSwitchedOffAndRestoredAreLeftAsTheyWere) {
    Start(Bench());
    auto before = Enables(kHubs);

    EXPECT_EQ(QnHub_TurnOnAllHubSS(false), 0u);
    EXPECT_EQ(Writes(), (Strings{"root=0", "hubOn=0", "hub2On=0"}));
    // hubOff and hubNone are both remembered as 0: the map says whether there is something to
    // restore, not why there is nothing. hub2On hangs below hubOn and is reached as well.
    EXPECT_EQ(g_DevSSState, Flags({{"root", 1}, {"hubOn", 1}, {"hubOff", 0}, {"hubNone", 0}, {"hub2On", 1}}));
    auto off = Enables(kHubs);
    EXPECT_EQ(off["hubOn"], 0);
    EXPECT_EQ(off["hubOff"], 0);
    EXPECT_EQ(off["hubNone"], std::nullopt);

    EXPECT_EQ(QnHub_TurnOnAllHubSS(true), 0u);
    EXPECT_EQ(Writes(), (Strings{"root=1", "hubOn=1", "hub2On=1"}));
    EXPECT_EQ(Enables(kHubs), before);
    EXPECT_TRUE(g_PchI2CDevSSState.empty());
}

// A description counts with "I2C" in capitals and either an English or a Chinese word for
// controller. i2cOff and i2cNone match and are remembered as 0 without a write. i2cLower,
// i2cNotSystem and rootPort do not match and get no entry at all.
TEST_F(SuspendTest, PchI2cControllersAreFoundByTheirDescriptionAndRestored) {
    Start(Bench());
    auto before = Enables(kSystem);
    auto hubs = Enables(kHubs);

    EXPECT_TRUE(PCHI2C_DisableSS());
    // Letter case counts, and only System-class devices are looked at.
    EXPECT_EQ(Writes(), (Strings{"i2cOn=0", "i2cChinese=0", "i2cShortChinese=0", "i2cPlain=0"}));
    EXPECT_EQ(g_PchI2CDevSSState, Flags({{"i2cOn", 1},
                                         {"i2cOff", 0},
                                         {"i2cNone", 0},
                                         {"i2cChinese", 1},
                                         {"i2cShortChinese", 1},
                                         {"i2cPlain", 1}}));

    EXPECT_TRUE(PCHI2C_EnableSS());
    EXPECT_EQ(Writes(), (Strings{"i2cOn=1", "i2cChinese=1", "i2cShortChinese=1", "i2cPlain=1"}));
    EXPECT_EQ(Enables(kSystem), before);
    EXPECT_EQ(Enables(kHubs), hubs);
    EXPECT_TRUE(g_DevSSState.empty());
}

// An entry in the map means the device has been dealt with, whatever its switch says now. Without
// that rule a second switch-off would read 0 from hubOn, replace the remembered 1 and lose the
// state to restore.
TEST_F(SuspendTest, ASecondSwitchOffSkipsEveryDeviceSeenBefore) {
    Start(Bench());
    ASSERT_EQ(QnHub_TurnOnAllHubSS(false), 0u);
    ASSERT_TRUE(PCHI2C_DisableSS());
    Writes();
    // Somebody else switches them on again meanwhile.
    Tree().SetPowerEnable(Dev("hubOff"), 1);
    Tree().SetPowerEnable(Dev("i2cOff"), 1);
    Writes();

    EXPECT_EQ(QnHub_TurnOnAllHubSS(false), 0u);
    EXPECT_TRUE(PCHI2C_DisableSS());
    EXPECT_EQ(Writes(), Strings{});
    EXPECT_EQ(g_DevSSState.at(Dev("hubOff")), 0);

    // Nor does the restore touch what it did not switch off.
    EXPECT_EQ(QnHub_TurnOnAllHubSS(true), 0u);
    EXPECT_TRUE(PCHI2C_EnableSS());
    EXPECT_EQ(Writes(), (Strings{"root=1", "hubOn=1", "hub2On=1", "i2cOn=1", "i2cChinese=1", "i2cShortChinese=1",
                                 "i2cPlain=1"}));
}

// Called for one hub, the switch-off makes an entry just when it really turned something off;
// hubOff and hubNone return 1 but leave none. This differs from the walk over all hubs, which also
// stores zeros.
TEST_F(SuspendTest, OneHubIsSwitchedOffOnceAndRememberedOnlyWhenItWasOn) {
    Start(Bench());
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubOn")), 1);
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubOn")), 1);
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubOff")), 1);
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubNone")), 1);
    EXPECT_EQ(Writes(), Strings{"hubOn=0"});
    EXPECT_EQ(g_DevSSState, Flags({{"hubOn", 1}}));

    // The switch-off of all then examines the others and leaves hubOn be.
    EXPECT_EQ(QnHub_TurnOnAllHubSS(false), 0u);
    EXPECT_EQ(Writes(), (Strings{"root=0", "hub2On=0"}));
}

// These overloads work on the device and leave both maps alone. The earlier state comes back
// through the reference: 0 for a switch already off, -1 for one that was on and has been turned
// off here. A device without the switch leaves the variable untouched, as the 7 shows, so the
// caller must set it beforehand.
TEST_F(SuspendTest, TheWorkersReportThePreviousState) {
    Start(Bench());
    int previous = 7;
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubNone"), previous), 1);
    EXPECT_EQ(previous, 7);  // no switch: nothing read
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubOff"), previous), 1);
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(PCHI2C_TurnOffSS(Dev("i2cOn"), previous), 1);
    EXPECT_EQ(previous, -1);
    EXPECT_EQ(Writes(), Strings{"i2cOn=0"});

    EXPECT_EQ(PCHI2C_TurnOnSS(Dev("i2cOn")), 1);
    EXPECT_EQ(QnHub_TurnOnHubSS(Dev("hubOn")), 1);  // already on: left alone
    // The two directions differ for a device without the switch: turning off counts as done,
    // turning on as failed.
    EXPECT_EQ(QnHub_TurnOnHubSS(Dev("hubNone")), 0);  // nothing to switch on
    EXPECT_EQ(QnHub_TurnOnHubSS(9999), 0);           // no such device
    EXPECT_EQ(QnHub_TurnOffHubSS(9999, previous), 0);
    EXPECT_EQ(Writes(), Strings{"i2cOn=1"});
    EXPECT_TRUE(g_DevSSState.empty());
    EXPECT_TRUE(g_PchI2CDevSSState.empty());
}

TEST_F(SuspendTest, ARefusedWriteIsNotRememberedAndTheWalkGoesOn) {
    std::string bench = Bench();
    // hubOn refuses the write; the hub behind it comes later in the walk.
    bench.replace(bench.find(R"("port": 1, "powerEnable": 1)"), 27,
                  R"("port": 1, "powerEnable": 1, "powerSetError": 31)");
    Start(bench);

    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubOn")), 1);  // the hub can still be opened
    EXPECT_TRUE(g_DevSSState.empty());
    EXPECT_EQ(Writes(), Strings{"hubOn=0"});
    const std::string hubOn = "DevInst:" + DevText("hubOn");
    EXPECT_EQ(log.Count("QnHub_TurnOffHubSS, " + hubOn + ",Set auto-suspend option to 0 failed,Error Code:31\n",
                        LOG_LEVEL_ERROR),
              1);
    EXPECT_EQ(log.CountHolding(hubOn + ",Successfully"), 0);

    // The walk stores 0 for the hub that refused, because its switch is still on and there is
    // nothing to undo. The restore therefore passes over it and writes to root and hub2On alone.
    EXPECT_EQ(QnHub_TurnOnAllHubSS(false), 0u);
    EXPECT_EQ(Writes(), (Strings{"root=0", "hubOn=0", "hub2On=0"}));
    EXPECT_EQ(g_DevSSState.at(Dev("hubOn")), 0);
    EXPECT_EQ(Enables({"hubOn"})["hubOn"], 1);

    EXPECT_EQ(QnHub_TurnOnAllHubSS(true), 0u);
    EXPECT_EQ(Writes(), (Strings{"root=1", "hub2On=1"}));
}

// The two families handle missing rights differently. The I2C side asks first, returns false and
// remembers nothing. The hub side tries each hub, and since no write succeeds it stores 0 for all
// five, which leaves the restore in QnHub_UnInitLib with nothing to write.
TEST_F(SuspendTest, WithoutElevationNothingIsSwitchedOffOrRemembered) {
    Start(Bench(R"({"elevated": false})"));
    auto hubs = Enables(kHubs);
    auto system = Enables(kSystem);

    EXPECT_FALSE(PCHI2C_DisableSS());
    EXPECT_EQ(Writes(), Strings{});
    EXPECT_TRUE(g_PchI2CDevSSState.empty());
    EXPECT_EQ(log.Count("PCHI2C_DisableSS, IsRunasAdmin return 0\n", LOG_LEVEL_INFO), 1);

    // The hub family tries, is refused by WMI before any device is reached,
    // and says nothing to its caller.
    EXPECT_TRUE(QnHub_InitLib());
    EXPECT_EQ(Writes(), Strings{});
    EXPECT_EQ(g_DevSSState, Flags({{"root", 0}, {"hubOn", 0}, {"hubOff", 0}, {"hubNone", 0}, {"hub2On", 0}}));
    EXPECT_TRUE(QnHub_UnInitLib());
    EXPECT_EQ(Writes(), Strings{});
    EXPECT_EQ(Enables(kHubs), hubs);
    EXPECT_EQ(Enables(kSystem), system);
}

// The counts show where things stop. The walk gives up at its first hub, so it adds one load
// failure and the direct call adds the other; going on over all five hubs would have logged six.
TEST_F(SuspendTest, WithoutTheWmiEntryPointsEveryWorkerFails) {
    Start(Bench(R"({"missingFunctions": ["advapi32!WmiSetSingleInstanceW"]})"));
    EXPECT_EQ(QnHub_TurnOnAllHubSS(false), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(PCHI2C_TurnOffAllSS(), 0);
    EXPECT_EQ(QnHub_TurnOffHubSS(Dev("hubOn")), 0);
    EXPECT_EQ(log.Count("QnHub_TurnOffHubSS, Load Dll API Failed\n", LOG_LEVEL_ERROR), 2);
    EXPECT_EQ(log.Count("PCHI2C_TurnOffSS, Load Dll API Failed\n", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(log.Count("QnHub_TurnOffHubSS, QnHub_TurnOffHubSS Failed\n", LOG_LEVEL_ERROR), 1);
    EXPECT_TRUE(g_DevSSState.empty());
    EXPECT_TRUE(g_PchI2CDevSSState.empty());

    // Entered by hand, because the failed switch-off remembered nothing and the restore would
    // otherwise have no hub to fail on.
    g_DevSSState[Dev("hubOn")] = 1;
    EXPECT_EQ(QnHub_TurnOnAllHubSS(true), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(QnHub_UnInitLib());
    EXPECT_EQ(Writes(), Strings{});
}

TEST_F(SuspendTest, AFailingDeviceStopsTheWalk) {
    // A device id longer than the 200 characters the workers read fails
    // them; the hub after it is on and is reached only by a walk that goes on.
    std::string longId = "USB\\\\VID_05E3&PID_0612\\\\" + std::string(220, '7');
    // The doubled backslashes are for the JSON parser, which turns each pair into one. The id is
    // then 242 characters long.
    Start(Bench("", R"(, {"id": "hubLong", "kind": "hub", "parent": "root", "port": 4, "vid": "05E3", "pid": "0612",
                         "instanceId": ")" + longId + R"("},
                       {"id": "hubAfter", "kind": "hub", "parent": "root", "port": 5, "vid": "05E3", "pid": "0613"})"));

    EXPECT_EQ(QnHub_TurnOnAllHubSS(false), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Writes(), (Strings{"root=0", "hubOn=0", "hub2On=0"}));
    // The hubs before the failure keep their entries, so they can still be restored. Neither
    // hubLong nor hubAfter has one.
    EXPECT_EQ(g_DevSSState, Flags({{"root", 1}, {"hubOn", 1}, {"hub2On", 1}, {"hubOff", 0}, {"hubNone", 0}}));
    EXPECT_EQ(log.Count("QnHub_TurnOffHubSS, Get instance id failed,ErrorCode:0x1a\n", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(log.Count("QnHub_TurnOffAllHubSS, Turn Off SS Fail,DevInst:" + DevText("hubLong") + "\n",
                        LOG_LEVEL_ERROR),
              1);
    EXPECT_EQ(log.Count("QnHub_TurnOffAllHubSS, EXIT -- >\n", LOG_LEVEL_DETAIL), 1);

    // The restore stops at the same device, so what comes after it stays off.
    ASSERT_EQ(QnHub_TurnOffHubSS(Dev("hubAfter")), 1);
    g_DevSSState[Dev("hubLong")] = 1;
    Writes();
    EXPECT_EQ(QnHub_TurnOnAllHubSS(true), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Writes(), (Strings{"root=1", "hubOn=1", "hub2On=1"}));
    EXPECT_EQ(Enables({"hubAfter"})["hubAfter"], 0);
    EXPECT_EQ(log.Count("QnHub_TurnOnAllHubSS, Turn On SS Fail,DevInst:" + DevText("hubLong") + "\n",
                        LOG_LEVEL_ERROR),
              1);
}

TEST_F(SuspendTest, ARememberedHubThatLeftIsSkippedAtRestore) {
    Start(Bench());
    ASSERT_EQ(QnHub_TurnOnAllHubSS(false), 0u);
    Writes();
    DWORD hub = Dev("hub2On");
    ASSERT_EQ(Tree().Replug(hub, 0, 60000), ERROR_SUCCESS);
    // The switch-off has logged lines of its own, so they are cleared before looking for any
    // mention of the hub.
    log.Clear();

    EXPECT_EQ(QnHub_TurnOnAllHubSS(true), 0u);
    EXPECT_EQ(Writes(), (Strings{"root=1", "hubOn=1"}));
    EXPECT_EQ(g_DevSSState.at(hub), 1);  // entries stay
    const std::string number = std::to_string(hub);
    // The number is searched for with the punctuation around it, so that 12 is not found inside
    // 312.
    EXPECT_EQ(log.CountHolding(std::string(":") + number + ","), 0);  // not a word about it
    EXPECT_EQ(log.CountHolding(std::string("(") + number + ")"), 0);
}

}  // namespace
