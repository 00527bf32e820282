// The device finder on a bench of maker's hubs: its scans compare, remove
// and arrive as the hubs come and go, and its waits pass the time in
// refreshes on the bench's clock.
#include "devicelib/dev_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/win_errors.h"
#include "tests/devicelib/finder_bench.h"

namespace {

using devicelib_test::FinderBenchTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Line = LogCapture::Line;

// Each fragment opens with a comma and hangs its hubs on a parent it does not define, so it only
// works when StartDevices splices it in after devices of its own.
const char kHub[] = R"(, {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8101"})";
// The first two hubs carry the same pid, so the device under test could claim either of them. The
// third differs in vid and pid: scans list it, but the device does not claim it.
const char kTwoHubs[] = R"(, {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8101"},
    {"id": "hub2", "kind": "makerHub", "parent": "root", "port": 2, "pid": "8101"},
    {"id": "other", "kind": "hub", "parent": "root", "port": 3, "vid": "1234", "pid": "5678"})";

// Takes the one device instance it was given.
class OneInstanceFilter : public IFilterEx {
public:
    explicit OneInstanceFilter(DWORD devInst) : m_devInst(devInst) {}
    bool Filter(DWORD devInst) override { return devInst == m_devInst; }

private:
    DWORD m_devInst;
};

class DevFinderTest : public FinderBenchTest {
protected:
    // Unplugs a bench device at once, for `awayMs`.
    static void Unplug(const std::string& id, std::uint64_t awayMs = 600000) {
        // The ASSERT macros return from this helper only, so a failed unplug is recorded but the
        // calling test still runs on. The default of 600000 ms is ten minutes, longer than the
        // waits in these tests, so the device stays away unless a test passes a shorter time.
        ASSERT_EQ(Tree().Replug(Tree().DevInstOf(id), 0, awayMs), ERROR_SUCCESS);
        // Even with a delay of 0 the departure shows only once the bench's clock has moved, hence
        // this one millisecond before the check.
        Sleep(1);
        ASSERT_FALSE(NodePresent(id));
    }
    // The two hubs' device instances, lower first.
    static std::pair<std::string, std::string> ByDevInst() {
        // The tests do not assume which hub the bench numbers first. They ask here, because the
        // finder's choice between equal hubs goes by instance number and not by port.
        return Dev("hub") < Dev("hub2") ? std::make_pair("hub", "hub2") : std::make_pair("hub2", "hub");
    }
    // Counts the entries equal to 0x02 among the requests the hub has completed. Tests read it as
    // the number of times an arrival enabled that hub, so it grows with each new arrival and stays
    // 0 for a hub that was passed over.
    static int Enables(const std::string& id) {
        const std::vector<int> done = DoneRequests(id);
        return static_cast<int>(std::count(done.begin(), done.end(), 0x02));
    }
};

// ---- Waits ----

TEST_F(DevFinderTest, AWaitOfNoTimeRefreshesOnceAndSucceedsOnlyWhenTheDeviceIsOnline) {
    struct Case {
        const char* pid;  // of the bench's hub; the device looks for 8101
        bool connected;
    };
    // A timeout of 0 still makes one scan, so a hub that is already plugged in is found, but no
    // status is reported because no waiting pass is made.
    for (const Case& c : {Case{"8101", true}, Case{"7777", false}}) {
        SCOPED_TRACE(c.pid);
        StartDevices(std::string(R"(, {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": ")") +
                     c.pid + R"("})");
        EXPECT_EQ(finder->WaitDevConnect(device.get(), 0), c.connected);
        EXPECT_EQ(finder->refreshes, 1);
        EXPECT_EQ(device->IsOnline(), c.connected);
        EXPECT_THAT(Statuses(), IsEmpty());
        EXPECT_EQ(log.Count("IDevFinder::WaitDevConnect, iTimeout is 0\n", LOG_LEVEL_DETAIL), 1);
        EXPECT_EQ(log.Count("IDevFinder::WaitDevConnect, Check is Present\n", LOG_LEVEL_DETAIL), 1);
        EXPECT_EQ(log.Count(c.connected ? "IDevFinder::WaitDevConnect, wait dev connect return true.\n"
                                        : "IDevFinder::WaitDevConnect, wait dev connect return false.\n",
                            c.connected ? LOG_LEVEL_DETAIL : LOG_LEVEL_INFO),
                  1);
        // Called by hand so the next round starts on a new bench. The framework calls it once more
        // after the test body, so it has to bear being run twice. The log counts of exactly 1 also
        // need each round to begin with an empty log.
        TearDown();
    }
}

TEST_F(DevFinderTest, AWaitPassesEightTimesASecondWithTheWholeSecondsLeft) {
    struct Case {
        int seconds;
        std::vector<int> left;  // the seconds each pass announces
    };
    // The seconds left are rounded down, so a 2 second wait announces 1 for its first eight passes
    // and 0 for the last eight. A negative timeout makes no pass at all and fails.
    const Case cases[] = {
        {1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        StartDevices(R"(, {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "7777"})");
        const DWORD start = GetTickCount();
        EXPECT_FALSE(finder->WaitDevConnect(device.get(), c.seconds));
        std::vector<int> left;
        for (const LogCapture::Report& r : Statuses()) {
            EXPECT_EQ(r.text, "Wait Dev Connect");
            EXPECT_EQ(r.b, 0);
            left.push_back(r.a);
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(finder->refreshes, static_cast<int>(c.left.size()));
        // Each pass takes 128 ms of bench time, so eight passes are 1024 ms and a wait of 2
        // seconds lasts 16 x 128 = 2048 ms. The equality also shows that the scans themselves take
        // no time here.
        EXPECT_EQ(GetTickCount() - start, 128u * c.left.size());
        TearDown();
    }
}

TEST_F(DevFinderTest, AConnectWaitEndsAtThePassThatFindsTheDevice) {
    StartDevices(kHub);
    // The hub comes back 300 ms into the wait.
    ASSERT_EQ(Tree().Replug(Dev("hub"), 0, 300), ERROR_SUCCESS);
    // This millisecond takes the hub off the bench before the wait begins; otherwise the first
    // pass could still see it. It is also why the passes fall at 1 ms and then every 128 ms.
    Sleep(1);
    EXPECT_TRUE(finder->WaitDevConnect(device.get(), 3));
    EXPECT_EQ(finder->refreshes, 4);  // at 1, 129, 257 and 385 ms
    // All four passes lie within the first eight of a 3 second wait, so each announces 2 seconds
    // left.
    EXPECT_THAT(Statuses(), ElementsAre(LogCapture::Report{"status", "Wait Dev Connect", 2, 0},
                                        LogCapture::Report{"status", "Wait Dev Connect", 2, 0},
                                        LogCapture::Report{"status", "Wait Dev Connect", 2, 0},
                                        LogCapture::Report{"status", "Wait Dev Connect", 2, 0}));
    EXPECT_TRUE(device->IsMyDevInst(Dev("hub")));
    EXPECT_EQ(Chip()->VendorLevel(), 1);
}

TEST_F(DevFinderTest, AnUnplugWaitSucceedsOnceTheDeviceHasLeftAndOtherwiseRunsOut) {
    StartDevices(kHub);
    ASSERT_TRUE(finder->WaitDevConnect(device.get(), 0));
    ASSERT_TRUE(device->JudgeCodeMode(device.get()));
    ASSERT_TRUE(device->Reset2Rom());  // waiting now; the hub leaves after 50 ms
    // The connect wait above has already made one refresh, so the counter starts over to count
    // only the unplug wait.
    finder->refreshes = 0;
    EXPECT_TRUE(finder->WaitDevUnconnect(device.get(), 5));
    // The first pass comes before the 50 ms are over and still sees the hub; the next one, 128 ms
    // later, does not.
    EXPECT_EQ(finder->refreshes, 2);  // the second pass sees it gone
    EXPECT_TRUE(device->IsOffline());
    EXPECT_EQ(log.Count("IDevFinder::WaitDevUnconnect, wait dev unconnect return true.\n", LOG_LEVEL_DETAIL), 1);

    // The reset hub has to come back and be claimed again, so that the next unplug wait has a
    // present device to run out on.
    ASSERT_TRUE(finder->WaitDevConnect(device.get(), 20));
    log.Clear();
    finder->refreshes = 0;
    EXPECT_FALSE(finder->WaitDevUnconnect(device.get(), 1));
    EXPECT_EQ(finder->refreshes, 8);
    EXPECT_EQ(Statuses().size(), 8u);
    EXPECT_EQ(Statuses().front().text, "Wait Dev Unconnect");
    EXPECT_EQ(log.Count("IDevFinder::WaitDevUnconnect, wait dev unconnect return false.\n", LOG_LEVEL_INFO), 1);
}

// ---- Scans ----

TEST_F(DevFinderTest, OfTwoHubsThatAppearTogetherOnlyTheLowerInstanceArrives) {
    StartDevices(kTwoHubs);
    const auto [lower, higher] = ByDevInst();
    EXPECT_TRUE(finder->Refresh());
    EXPECT_TRUE(device->IsMyDevInst(Dev(lower)));
    EXPECT_EQ(Enables(lower), 1);
    EXPECT_EQ(Enables(higher), 0);
    EXPECT_EQ(finder->CurrentList().size(), 4u);  // the root hub, both hubs and the other hub

    // The other one is in the current list now, so it never arrives.
    EXPECT_TRUE(finder->Refresh());
    // Arrivals are the instances missing from the previous list. The higher hub was recorded by
    // the first scan although nobody claimed it, so it is not offered again.
    EXPECT_THAT(finder->ArrivedList(), IsEmpty());
    EXPECT_EQ(Enables(higher), 0);

    // Forgotten, the device is opened, enabled and arrived again.
    EXPECT_TRUE(finder->DummyRemove(device.get()));
    EXPECT_EQ(log.Count("CUSBDevFind::DummyRemove, Into dummy remove function\n", LOG_LEVEL_DETAIL), 1);
    EXPECT_THAT(finder->CurrentList(), IsEmpty());
    EXPECT_FALSE(property.Open());
    EXPECT_TRUE(finder->Refresh());
    EXPECT_EQ(finder->ArrivedList().size(), 4u);
    EXPECT_TRUE(property.Open());
    EXPECT_TRUE(device->IsMyDevInst(Dev(lower)));
    EXPECT_EQ(Enables(lower), 2);
    EXPECT_EQ(Enables(higher), 0);
}

TEST_F(DevFinderTest, ARemovalClosesTheDeviceTwiceAndUnclaimedInstancesAreIgnored) {
    StartDevices(kTwoHubs);
    ASSERT_TRUE(finder->WaitDevConnect(device.get(), 0));
    const DWORD mine = Dev(ByDevInst().first);
    const std::string mineId = ByDevInst().first;
    const DWORD other = Dev("other");
    // Drops what was recorded during the arrival, so the checks below see only the closes caused
    // by removals.
    property.closes.clear();

    Unplug("other");
    finder->Refresh();
    EXPECT_THAT(finder->RemovedList(), ElementsAre(other));
    EXPECT_THAT(property.closes, IsEmpty());
    EXPECT_TRUE(device->IsMyDevInst(mine));
    EXPECT_TRUE(property.Open());

    Unplug(mineId);
    finder->Refresh();
    EXPECT_THAT(finder->RemovedList(), ElementsAre(mine));
    // The finder's close, then the device's own, which finds nothing open.
    EXPECT_THAT(property.closes, ElementsAre(0, static_cast<int>(ERROR_INVALID_HANDLE)));
    EXPECT_FALSE(property.Open());
    EXPECT_FALSE(device->IsMyDevInst(mine));
    EXPECT_EQ(log.CountHolding("CUSBDev::Remove, Old State is UnknownState"), 1);

    // Removed while unknown, the device stays unknown, so a connect wait
    // succeeds at once although nothing is open.
    finder->refreshes = 0;
    EXPECT_TRUE(finder->WaitDevConnect(device.get(), 20));
    // One pass is enough despite the 20 second limit, since the wait looks at the device's state
    // and not at whether a handle is open.
    EXPECT_EQ(finder->refreshes, 1);
    EXPECT_FALSE(property.Open());
}

TEST_F(DevFinderTest, AHubThatNeverTakesVendorCommandsIsNotTriedAgainUntilItReturns) {
    StartDevices(kHub);
    // The open reads the device descriptor; the 50 enables after it fail.
    const std::uint64_t seen = Faults()->RequestCount();
    // Request seen + 1 is the descriptor read and goes through; seen + 2 to seen + 51 are the 50
    // enable attempts.
    for (std::uint64_t n = 2; n <= 51; ++n) Faults()->FailRequest(seen + n, ERROR_GEN_FAILURE);
    const DWORD start = GetTickCount();
    finder->Refresh();
    EXPECT_EQ(Faults()->RequestCount(), seen + 51);
    // The attempts are at least 100 ms apart, so giving up on a hub costs the scan 5 seconds or
    // more of bench time.
    EXPECT_GE(GetTickCount() - start, 50u * 100);
    EXPECT_EQ(log.Count("CUSBDevFind::ArriveAllDevs, Polling connect with hub fail.\n", LOG_LEVEL_INFO), 1);
    EXPECT_TRUE(device->IsOffline());
    // The hub is listed even though its arrival failed, and that is what keeps the next scan from
    // trying it again.
    EXPECT_TRUE(std::count(finder->CurrentList().begin(), finder->CurrentList().end(), Dev("hub")));

    // Present but already listed: not tried again.
    finder->Refresh();
    EXPECT_EQ(Faults()->RequestCount(), seen + 51);
    EXPECT_TRUE(device->IsOffline());

    // Gone and back, it arrives.
    Unplug("hub", 500);
    // This scan must run while the hub is away. It takes the hub off the current list; without it
    // the returned hub would look as if it had never left and would not arrive.
    finder->Refresh();
    Sleep(500);
    finder->Refresh();
    EXPECT_TRUE(device->IsOnline());
    EXPECT_TRUE(device->IsMyDevInst(Dev("hub")));
}

TEST_F(DevFinderTest, TheExtendedArrivalCollectsItsCandidatesOnce) {
    StartDevices(kTwoHubs);
    const auto [lower, higher] = ByDevInst();
    // Unlike WaitDevConnect, the extended wait makes no scan for a timeout of 0 and simply fails.
    EXPECT_FALSE(finder->WaitDevConnectEx(device.get(), 0));
    EXPECT_EQ(finder->refreshes, 0);

    finder->RefreshEx();
    EXPECT_EQ(log.Count("CUSBDevFind::ArriveAllDevsEx, Suit device num is 2\n.", LOG_LEVEL_INFO), 1);
    EXPECT_TRUE(device->IsMyDevInst(Dev(lower)));
    // A candidate leaves the list when it is tried, so only the higher hub remains for the next
    // scan.
    EXPECT_THAT(finder->SuitableList(), ElementsAre(Dev(higher)));

    // No new arrival, but the next candidate is tried.
    finder->RefreshEx();
    EXPECT_EQ(log.Count("CUSBDevFind::ArriveAllDevsEx, Suit device num is 1\n.", LOG_LEVEL_INFO), 1);
    // The device moves on to the higher hub although the lower one is still plugged in.
    EXPECT_TRUE(device->IsMyDevInst(Dev(higher)));
    EXPECT_EQ(Enables(higher), 1);

    // Emptied, the list is never filled again, even with both hubs arriving.
    finder->DummyRemove(device.get());
    finder->RefreshEx();
    EXPECT_EQ(finder->ArrivedList().size(), 4u);
    EXPECT_EQ(log.Count("CUSBDevFind::ArriveAllDevsEx, Can not find suit device.\n", LOG_LEVEL_INFO), 1);
    EXPECT_EQ(Enables(lower), 1);
    EXPECT_EQ(Enables(higher), 1);
    EXPECT_FALSE(property.Open());
}

TEST_F(DevFinderTest, FiltersChooseTheInstancesAScanKeeps) {
    StartDevices(kTwoHubs);
    finder->Refresh();
    EXPECT_EQ(finder->CurrentList().size(), 4u);  // no filter: every hub

    OneInstanceFilter onlyHub2(Dev("hub2"));
    finder->AddFilter(&onlyHub2);
    finder->Refresh();
    // The filter applies to hubs already listed too: the other three drop out of the current list
    // while still plugged in.
    EXPECT_THAT(finder->CurrentList(), ElementsAre(Dev("hub2")));
    EXPECT_TRUE(finder->AnyFilterAccepts(Dev("hub2")));
    EXPECT_FALSE(finder->AnyFilterAccepts(Dev("hub")));
}

TEST_F(DevFinderTest, AFailedEnumerationLeavesTheListsAsTheyWere) {
    StartDevices(kHub);
    finder->Refresh();
    const std::vector<DWORD> before = finder->CurrentList();
    finder->guid = nullptr;  // no class to list
    EXPECT_FALSE(finder->Refresh());
    EXPECT_EQ(log.CountHolding("CUSBDevFind::EnumAllDevs, SetupDiGetClassDevs failed "), 1);
    // A failed listing must not be taken for an empty one, which would report each hub as removed
    // and close the claimed device.
    EXPECT_EQ(finder->CurrentList(), before);
    EXPECT_THAT(finder->RemovedList(), IsEmpty());
    EXPECT_TRUE(device->IsMyDevInst(Dev("hub")));
}

TEST_F(DevFinderTest, AForcedRemovalClosesTheDeviceAndTakesItOffline) {
    StartDevices(kHub);
    ASSERT_TRUE(finder->WaitDevConnect(device.get(), 0));
    // Judging the mode takes the device out of its unknown state. A device removed while unknown
    // stays unknown, and the offline check below would fail.
    ASSERT_TRUE(device->JudgeCodeMode(device.get()));
    property.closes.clear();
    EXPECT_TRUE(finder->ForceRemove(device.get()));
    EXPECT_EQ(log.Count("CUSBDevFind::ForceRemove, Into force remove function\n", LOG_LEVEL_DETAIL), 1);
    // A forced removal closes once, where a removal found by a scan closes twice.
    EXPECT_THAT(property.closes, ElementsAre(0));
    EXPECT_TRUE(device->IsOffline());
    EXPECT_THAT(finder->CurrentList(), IsEmpty());
    // The next scan finds the hub again.
    EXPECT_TRUE(finder->WaitDevConnect(device.get(), 0));
    EXPECT_TRUE(property.Open());
}

}  // namespace
