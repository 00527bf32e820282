// Tests that run the device library on a simulated bench given as JSON, with
// an ear on the library's log hub.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devicelib/msg.h"
#include "sim/bench.h"

namespace devicelib_test {

// The log lines the hub fans out, without their time stamp: "name, text".
class LogRecorder : public IResponder {
public:
    struct Line {
        int level;
        std::string text;
    };
    void OnLog(const char* line, int level) override {
        std::string text = line;
        std::size_t stampEnd = text.find("]  ");
        lines.push_back({level, stampEnd == std::string::npos ? text : text.substr(stampEnd + 3)});
    }
    void OnRawText(const char*, int) override {}
    void OnStatus(const char*, int, int) override {}
    void OnProgress(int) override {}
    void SetLevel(int) override {}

    // How many lines read exactly `text` at `level`.
    int Count(const std::string& text, int level) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const Line& l) { return l.text == text && l.level == level; }));
    }
    // How many lines hold `part` anywhere, at any level.
    int CountHolding(const std::string& part) const {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                              [&](const Line& l) { return l.text.find(part) != std::string::npos; }));
    }

    std::vector<Line> lines;
};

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

    LogRecorder log;
};

}  // namespace devicelib_test
