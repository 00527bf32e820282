// A test on a simulated bench given as JSON text. Each bench starts on a
// clock set back to zero, so its timings read the same in every test, and
// the bench is stopped when the test ends, whatever the test did.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "sim/bench.h"

class BenchFixture : public ::testing::Test {
protected:
    void TearDown() override { sim::StopBench(); }

    // The test fails at once when the bench is refused.
    static void Start(const std::string& json, const std::string& name = "bench.json") {
        platform::ResetClockForTesting();
        sim::BenchError error = sim::StartBenchFromText(json, name);
        ASSERT_FALSE(error) << error.message;
    }
};
