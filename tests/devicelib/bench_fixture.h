// Tests that run the device library on a simulated bench given as JSON, with
// an ear on the library's log hub.
#pragma once

#include <string>

#include "devicelib/msg.h"
#include "sim/bench.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/log_capture.h"

namespace devicelib_test {

class BenchTest : public BenchFixture {
protected:
    BenchTest() { CMsg::GetInstance()->AddResponder(&log); }
    ~BenchTest() override { CMsg::GetInstance()->RemoveResponder(&log); }

    static sim::DeviceTree& Tree() { return sim::Bench::Current()->Tree(); }
    // The devinst of a bench id; fails the test for an unknown id.
    static DWORD Dev(const std::string& id) {
        DWORD devInst = Tree().DevInstOf(id);
        EXPECT_NE(devInst, 0u) << "no device " << id << " on the bench";
        return devInst;
    }
    // "<devinst>" of a bench id, for log texts.
    static std::string DevText(const std::string& id) { return std::to_string(Dev(id)); }

    LogCapture log;
};

}  // namespace devicelib_test
