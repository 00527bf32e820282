// The hub-list scans: how many of the maker's hubs of a speed are on the
// bus, listed with their topology checksum and position in the device
// table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/engine/usb_hub_bench.h"

namespace {

using ::testing::ElementsAre;

class HubLists : public UsbHubTest {
protected:
    // Entry i of the device table: (topology checksum, list position).
    std::pair<DWORD, DWORD> TableEntry(CDevFlow* flow, int i) {
        DWORD sum = 0, position = 0;
        std::memcpy(&sum, flow->m_abyWorkArea + i * 8, 4);
        std::memcpy(&position, flow->m_abyWorkArea + i * 8 + 4, 4);
        return {sum, position};
    }
};

TEST_F(HubLists, EachScanCountsAndListsTheHubsOfItsSpeedOnly) {
    StartBench(MakerHubsBench(2, 3));
    CDevFlow* flow = UsbObject();
    ASSERT_NE(flow, nullptr);

    EXPECT_EQ(flow->ListUsb2Hubs(), 3);
    ASSERT_EQ(flow->m_listDevices1.size(), 3u);
    DWORD usb2[3] = {};
    int i = 0;
    for (DWORD hub : flow->m_listDevices1) usb2[i++] = hub;
    // The USB 2 hubs follow the two USB 3 hubs in the list of the maker's hubs.
    EXPECT_EQ(TableEntry(flow, 0).second, 2u);
    EXPECT_EQ(TableEntry(flow, 1).second, 3u);
    EXPECT_EQ(TableEntry(flow, 2).second, 4u);
    // All hang on one root hub: one checksum.
    EXPECT_NE(TableEntry(flow, 0).first, 0u);
    EXPECT_EQ(TableEntry(flow, 0).first, TableEntry(flow, 2).first);

    EXPECT_EQ(flow->ListSuperSpeedHubs(), 2);
    EXPECT_EQ(flow->m_listDevices1.size(), 2u) << "the list is refilled, not added to";
    for (DWORD hub : flow->m_listDevices1)
        for (DWORD other : usb2) EXPECT_NE(hub, other);
    EXPECT_EQ(TableEntry(flow, 0).second, 0u);
    EXPECT_EQ(TableEntry(flow, 1).second, 1u);

    // Nothing stays open: a hub found is closed again.
    for (DWORD hub : usb2) {
        DWORD kind = 0;
        EXPECT_NE(QnHub_Speed(hub, &kind), 0u);
    }
}

TEST_F(HubLists, NoHubOfTheSpeedListsNothing) {
    StartBench(MakerHubsBench(1, 0));
    CDevFlow* flow = UsbObject();
    flow->m_listDevices1 = {7, 8};
    EXPECT_EQ(flow->ListUsb2Hubs(), 0);
    EXPECT_TRUE(flow->m_listDevices1.empty());
    EXPECT_EQ(flow->ListSuperSpeedHubs(), 1);
}

TEST_F(HubLists, SortAscendingOrdersUnsignedValues) {
    DWORD values[] = {0x80000000u, 3, 0xFFFFFFFFu, 0, 3, 1};
    CMpFlow3::SortAscending(values, 6);
    EXPECT_THAT(values, ElementsAre(0u, 1u, 3u, 3u, 0x80000000u, 0xFFFFFFFFu));
    DWORD one[] = {5};
    CMpFlow3::SortAscending(one, 0);
    EXPECT_THAT(one, ElementsAre(5u));
}

}  // namespace
