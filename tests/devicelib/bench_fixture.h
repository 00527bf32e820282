// Tests that run the device library on a simulated bench given as JSON, with
// an ear on the library's log hub.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devicelib/msg.h"
#include "sim/bench.h"
#include "tests/support/log_capture.h"

namespace devicelib_test {

class BenchTest : public ::testing::Test {
protected:
    BenchTest() { CMsg::GetInstance()->AddResponder(&log); }
    ~BenchTest() override { CMsg::GetInstance()->RemoveResponder(&log); }
    void TearDown() override { sim::StopBench(); }

    // Starts the bench; the test fails at once when the bench is refused.
    void Start(const std::string& json) {
        sim::BenchError error = sim::StartBenchFromText(json, "test bench");
        ASSERT_FALSE(error) << error.message;
    }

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
