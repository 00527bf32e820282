// A bench test of the hub family: the hubs a failed test left open and the
// proxy driver are closed before the bench stops, so nothing outlives it.
#pragma once

#include "devicelib/hub_api.h"
#include "platform/device_tree.h"
#include "sim/bench.h"
#include "tests/support/bench_fixture.h"

// Closes every hub of the running bench that is still open, however many
// opens it counts, and releases the hub family's use of the proxy driver.
inline void ReleaseBenchHubs() {
    if (sim::Bench* bench = sim::Bench::Current())
        for (const platform::DeviceNode& node : bench->Tree().Nodes())
            while (g_QnHubDevList.ForceRemoveDev(node.devInst)) {
            }
    QnHub_UnInitDevice();
}

class HubBenchFixture : public BenchFixture {
protected:
    void TearDown() override {
        ReleaseBenchHubs();
        BenchFixture::TearDown();
    }
};
