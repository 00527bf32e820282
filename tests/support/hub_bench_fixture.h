// A bench test of the hub family: the hubs a failed test left open and the
// proxy driver are closed before the bench stops, so nothing outlives it.
#pragma once

#include "devicelib/hub_api.h"
#include "platform/device_tree.h"
#include "sim/bench.h"
#include "tests/support/bench_fixture.h"

class HubBenchFixture : public BenchFixture {
protected:
    void TearDown() override {
        if (sim::Bench* bench = sim::Bench::Current())
            for (const platform::DeviceNode& node : bench->Tree().Nodes())
                while (g_QnHubDevList.ForceRemoveDev(node.devInst)) {
                }
        QnHub_UnInitDevice();
        BenchFixture::TearDown();
    }
};
