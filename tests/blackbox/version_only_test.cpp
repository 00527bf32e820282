// The built program in its version-only window, started without a display:
// "Auto Start" reads the version at once, the box goes to standard error
// and the exit status says whether the version was read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

std::string BenchWith(const std::string& smbus) {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "roothub", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1, "smbus": [)" +
           smbus + "]}]}";
}

class VersionOnly : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeProgramFolder(std::string("version-only-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        program = folder / "cabraflux";
        std::ofstream(folder / "config.ini")
            << "[Cabraflux Config]\nBus Type=0\nAuto Start=1\nRead FW version only=1\nUpdate Dev1=1\n";
    }
    void TearDown() override { fs::remove_all(folder); }

    ProgramRun Run(const std::string& bench) {
        std::ofstream(folder / "bench.json") << bench;
        return RunProgramAt(program.string(),
                            "cd '" + folder.string() + "' && env -u CABRAFLUX_BENCH -u DISPLAY timeout 100", "");
    }

    fs::path folder;
    fs::path program;
};

TEST_F(VersionOnly, AutoStartPrintsTheVersionBoxAndExitsZero) {
    ProgramRun run = Run(BenchWith(R"({"id": "pd", "address": "CC", "cc": true})"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Dev1 FW Version"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("N/A"), std::string::npos) << run.output;
}

// No controller answers at the slave: the box says "N/A" and the exit
// status is the low byte of 43077.
TEST_F(VersionOnly, AVersionNotReadExitsWith43077) {
    ProgramRun run = Run(BenchWith(""));
    EXPECT_EQ(run.status, 43077 & 0xFF) << run.output;
    EXPECT_NE(run.output.find("Dev1 FW Version: N/A"), std::string::npos) << run.output;
}

}  // namespace
