// The billboard finder: its three roads, the interface-GUID registration
// with its restart, and the listing for the family's open. The registration
// changes the machine for good, so its limits are proven on what the
// devices' keys hold and the restarts the bench was asked for.
#include "devicelib/bb_find.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/bb_pd_dev.h"
#include "devicelib/bb_property.h"
#include "tests/devicelib/bb_bench.h"

namespace devicelib_test {
namespace {

// "bb" the maker's billboard device on root port 1, not yet under our class;
// "foreign" another vendor's billboard device on root port 2.
const char* const kMakerAndForeign = R"(,
  {"id": "bb", "kind": "billboard", "parent": "root", "port": 1},
  {"id": "foreign", "kind": "billboard", "parent": "root", "port": 2, "vid": "1234", "pid": "5678"})";

// These tests work on a finder and device object of their own and do not call Qn_InitBB, so each
// scan and its effects can be seen singly. Only the bench's tree, registry and trace tell what a
// scan changed on the machine.
class BBFindTest : public BBBenchTest {
protected:
    void TearDown() override {
        // The property object is a member of this fixture, so it is withdrawn from the dispatcher
        // while it still exists and before the base class takes the rest down.
        CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&property);
        BBBenchTest::TearDown();
    }
    // A finder with one device object, wanting (pid, vid) unless both are 0.
    void MakeFinder(DWORD pid = 0x8152, DWORD vid = 0xE4A2) {
        // Each call replaces both objects, so what the previous finder remembered of its
        // registrations is gone. The pair goes in before the device is handed over, product ID
        // first; with both 0 it is left out, which is a state of its own and not a pair of zeros.
        finder = std::make_unique<CBBFind>();
        device = std::make_unique<CBBPDDev>();
        if (pid || vid) device->AddVidPid(pid, vid);
        finder->AddDev(device.get());
    }
    std::vector<DWORD> Scan() {
        // EnumAllDevs looks the devices up and does the registering and restarting; CurrentList is
        // read only after DiffAllDevs has followed. Tests that care just for the restarts call
        // EnumAllDevs alone.
        finder->EnumAllDevs();
        finder->DiffAllDevs();
        return finder->CurrentList();
    }

    // The fixture owns all three objects; the finder is given only a plain pointer to the device.
    CBBProperty property;
    std::unique_ptr<CBBFind> finder;
    std::unique_ptr<CBBPDDev> device;
};

TEST_F(BBFindTest, ElevatedAWantedDeviceIsRegisteredAndRestartedOnceThenFoundOnTheFirstRoad) {
    StartDevices(kMakerAndForeign);
    MakeFinder();
    const std::uint64_t before = NowMs();
    EXPECT_EQ(Scan(), std::vector<DWORD>{Dev("bb")});
    // The clock is the bench's virtual one, so the difference is exact: the pause between disable
    // and enable is all the time that the scan takes.
    EXPECT_EQ(NowMs() - before, CBBFind::kRestartPauseMs) << "disable, 50 ms, enable";
    EXPECT_EQ(InterfaceGuidValue("bb"), kBillboardGuidText);
    EXPECT_EQ(StateChanges("bb"), (Bytes{0, 1}));
    EXPECT_EQ(log.Count("CBBFind::DisableAndEnableDevice, Return 1\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("CBBFind::EnumAllDevs, Enum device Success by GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD guid\n",
                        LOG_LEVEL_DETAIL),
              1);
    EXPECT_EQ(property.IsBBDevice(Dev("bb")), 1) << "the device came back under our class";

    // Registered now: no second write, no second restart, however often it
    // is scanned.
    log.Clear();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Scan(), std::vector<DWORD>{Dev("bb")});
    // The list of state changes runs from the start of the bench and is not cleared with the log,
    // so an unchanged {0, 1} means that the three further scans asked for no restart.
    EXPECT_EQ(StateChanges("bb"), (Bytes{0, 1}));
    EXPECT_EQ(log.CountHolding("Set DeviceInterfaceGUID"), 0);
    EXPECT_EQ(log.Count("CBBFind::CheckIsNeedSetQvmBBGUID, Enum BillBoard Success by "
                        "GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD\n",
                        LOG_LEVEL_DETAIL),
              3);

    // The other vendor's device was not wanted.
    EXPECT_EQ(InterfaceGuidValue("foreign"), "");
    EXPECT_EQ(StateChanges("foreign"), Bytes{});
    EXPECT_TRUE(Setups("foreign").empty());
}

TEST_F(BBFindTest, ADeviceRegisteredBeforeIsNeitherWrittenNorRestarted) {
    StartDevices(std::string(R"(, {"id": "bb", "kind": "billboard", "parent": "root", "port": 1,
        "registry": {"DeviceInterfaceGUID": ")") + kBillboardGuidText + R"("}})");
    MakeFinder();
    EXPECT_EQ(Scan(), std::vector<DWORD>{Dev("bb")});
    EXPECT_EQ(StateChanges("bb"), Bytes{});
    EXPECT_EQ(log.CountHolding("Set DeviceInterfaceGUID"), 0);
}

// A device not bound to WinUSB gets no interface from the value: without a
// memory of what it tried, the finder would restart it on every scan.
TEST_F(BBFindTest, ADeviceWhoseRegistrationNeverTakesIsRestartedOncePerFinder) {
    StartDevices(R"(, {"id": "bb", "kind": "billboard", "parent": "root", "port": 1, "driver": "other"})");
    MakeFinder();
    // Eight scans of one finder. The GUID is written and the device restarted on the first, yet
    // the device never appears under our class, so each later scan finds the same
    // unregistered-looking device again and only the finder's own record holds it back.
    for (int i = 0; i < 8; ++i) finder->EnumAllDevs();
    EXPECT_EQ(StateChanges("bb"), (Bytes{0, 1}));
    EXPECT_EQ(InterfaceGuidValue("bb"), kBillboardGuidText);
    EXPECT_EQ(property.IsBBDevice(Dev("bb")), 0);
    EXPECT_EQ(finder->Registered().size(), 1u);

    MakeFinder();  // a new finder tries once more
    for (int i = 0; i < 8; ++i) finder->EnumAllDevs();
    // The list is cumulative: the first pair is the old finder's restart, the second the new
    // one's. The record belongs to the finder object, so the value already in the registry does
    // not stop the new one from trying.
    EXPECT_EQ(StateChanges("bb"), (Bytes{0, 1, 0, 1}));
}

// Before its first VID/PID pair the device object accepts every device, so
// the finder takes only the maker's devices then.
TEST_F(BBFindTest, WithoutAPairOnlyTheMakersDevicesAreRegisteredOrListed) {
    struct Case {
        bool elevated;
        DWORD pid, vid;  // 0, 0: no pair
        std::vector<std::string> listed;
        const char* foreignGuid;
    };
    // The rows without a pair list only "bb", whether elevated or not. The last row names the
    // other vendor's pair and lists "foreign" instead, but it runs not elevated, so even then
    // nothing is written to that device.
    const Case cases[] = {
        {true, 0, 0, {"bb"}, ""},
        {false, 0, 0, {"bb"}, ""},
        {false, 0x8152, 0xE4A2, {"bb"}, ""},
        // Once it names a pair, the finder takes what the pair matches.
        {false, 0x5678, 0x1234, {"foreign"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "elevated " << c.elevated << ", pid " << std::hex << c.pid);
        StartDevices(kMakerAndForeign, c.elevated ? "" : R"("elevated": false)");
        MakeFinder(c.pid, c.vid);
        // The expected instances are looked up after the bench has started, since they belong to
        // the nodes of this round's tree.
        std::vector<DWORD> wanted;
        for (const std::string& id : c.listed) wanted.push_back(Dev(id));
        EXPECT_EQ(Scan(), wanted);
        EXPECT_EQ(InterfaceGuidValue("foreign"), c.foreignGuid);
        EXPECT_EQ(StateChanges("foreign"), Bytes{});
        EXPECT_TRUE(Setups("foreign").empty());
        EXPECT_EQ(InterfaceGuidValue("bb"), c.elevated ? kBillboardGuidText : "") << "only elevated can write";
        CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&property);
        sim::StopBench();
    }
}

TEST_F(BBFindTest, NotElevatedTheSecondRoadListsTheMatchingBillboardClassDevices) {
    // Each of the other two devices fails one condition: "bb2" is a billboard with another product
    // ID, "notbb" has the right pair but is a plain USB device. Only "bb" meets both.
    StartDevices(R"(,
      {"id": "bb", "kind": "billboard", "parent": "root", "port": 1},
      {"id": "bb2", "kind": "billboard", "parent": "root", "port": 2, "pid": "8151"},
      {"id": "notbb", "kind": "usbDevice", "parent": "root", "port": 3, "pid": "8152"})",
                 R"("elevated": false)");
    MakeFinder();
    std::unique_ptr<DEV_LIST_ITEM[]> records;
    DWORD count = 0;
    // No scan comes first: the listing does its own enumeration. It hands the records over as an
    // array that the caller's unique_ptr then owns.
    ASSERT_TRUE(finder->ListBillBoardDevice(&records, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(records[0].dwDevInst, Dev("bb"));
    EXPECT_EQ(std::wstring(records[0].szVid), L"E4A2");
    EXPECT_EQ(std::wstring(records[0].szPid), L"8152");
    EXPECT_EQ(records[0].dwLevel, 1u);
    EXPECT_EQ(records[0].dwPort, 1u);
    EXPECT_EQ(records[0].dwKind, 1u);
    EXPECT_EQ(records[0].dwKind2, 4u);
    EXPECT_EQ(log.Count("CBBFind::EnumAllDevs, Enum device success by GUID_DEVINTERFACE_USB_DEVICE guid\n",
                        LOG_LEVEL_DETAIL),
              1);
    EXPECT_EQ(StateChanges("bb"), Bytes{});
}

TEST_F(BBFindTest, TheThirdRoadTakesTheMakersBillboardCapableHubs) {
    struct Case {
        bool elevated;
    };
    // This road writes nothing to the devices, so the result has to be the same with and without
    // elevation.
    for (const Case& c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.elevated);
        StartDevices(R"(,
          {"id": "hub52", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8152", "rev": "0101"},
          {"id": "hub11", "kind": "makerHub", "parent": "root", "port": 2, "pid": "8111", "rev": "0101"},
          {"id": "hub01", "kind": "makerHub", "parent": "root", "port": 3})",
                     c.elevated ? "" : R"("elevated": false)");
        // The log carries over from one round to the next, and the error line below must be
        // counted once per round.
        log.Clear();
        MakeFinder();
        std::unique_ptr<DEV_LIST_ITEM[]> records;
        DWORD count = 0;
        ASSERT_TRUE(finder->ListBillBoardDevice(&records, &count));
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(records[0].dwDevInst, Dev("hub52"));
        EXPECT_EQ(std::wstring(records[0].szHardwareIds), L"USB\\VID_E4A2&PID_8152&REV_0101");
        EXPECT_EQ(log.Count("CBBFind::EnumAllDevs, Enum device failed by GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD "
                            "guid\n",
                            LOG_LEVEL_ERROR),
                  1);
        sim::StopBench();
    }
}

TEST_F(BBFindTest, ARecordTakesLevelAndPortFromTheLocationPath) {
    // The raw string needs the "json" delimiter because the location path ends in a bracket
    // followed by a quote, which would close a plain R"( string early.
    StartDevices(R"json(,
      {"id": "hub", "kind": "makerHub", "parent": "root", "port": 2},
      {"id": "bb", "kind": "billboard", "parent": "hub", "port": 1},
      {"id": "odd", "kind": "billboard", "parent": "root", "port": 3, "locationPaths": ["ACPI(_SB_)#USB(3)"]})json");
    MakeFinder(0, 0);
    std::unique_ptr<DEV_LIST_ITEM[]> records;
    DWORD count = 0;
    ASSERT_TRUE(finder->ListBillBoardDevice(&records, &count));
    ASSERT_EQ(count, 2u);
    // The order of the records is not fixed by this test, so each is told apart by its instance.
    // For "bb" the path has USB(2) and USB(1) after USBROOT(0): two steps give level 2, and the
    // last one gives port 1.
    for (DWORD i = 0; i < count; ++i) {
        const DEV_LIST_ITEM& r = records[i];
        if (r.dwDevInst == Dev("bb")) {
            EXPECT_EQ(std::wstring(r.szLocationPaths), L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)");
            EXPECT_EQ(r.dwLevel, 2u);
            EXPECT_EQ(r.dwPort, 1u);
        } else {
            EXPECT_EQ(r.dwDevInst, Dev("odd"));
            EXPECT_EQ(r.dwLevel, 0u) << "no USBROOT: neither counts";
            EXPECT_EQ(r.dwPort, 0u);
        }
    }
}

TEST_F(BBFindTest, NothingAttachedListsNothing) {
    StartDevices("");
    MakeFinder();
    std::unique_ptr<DEV_LIST_ITEM[]> records;
    // Starts at 7 so that the 0 below proves that the failing call sets the count and does not
    // just leave it alone.
    DWORD count = 7;
    EXPECT_FALSE(finder->ListBillBoardDevice(&records, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(log.Count("CBBFind::EnumAllDevs, Enum BillBoard Failed By GUID_DEVINTERFACE_USB_HUB\n", LOG_LEVEL_DETAIL),
              1);
}

TEST_F(BBFindTest, RestartingADeviceThatIsNotThereFails) {
    StartDevices(kMakerAndForeign, R"("elevated": false)");
    MakeFinder();
    // An instance number that no node of this bench has. This call and the next both return false,
    // but only one of them logs the stop error, hence the count of 1.
    EXPECT_FALSE(finder->DisableAndEnableDevice(Dev("bb") + 100, 50));
    // Not elevated, the disable itself is refused.
    EXPECT_FALSE(finder->DisableAndEnableDevice(Dev("bb"), 50));
    EXPECT_EQ(log.CountHolding("CBBFind::DisableAndEnableDevice, Stop Device ERROR!Error Code is 0x"), 1);
    EXPECT_EQ(StateChanges("bb"), Bytes{});
}

}  // namespace
}  // namespace devicelib_test
