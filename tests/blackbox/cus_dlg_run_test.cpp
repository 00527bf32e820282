// The customer window's update run unattended by the built program, without
// a display: "Auto Start" runs Update at once, the boxes go to standard
// error, and "Auto Close" ends the program with the run's outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// The maker's hub with the PD controller at 0xCC; `pd` adds keys to it.
std::string Bench(const std::string& pd = "") {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "roothub", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1,
         "smbus": [{"id": "pd", "address": "CC")" +
           pd + "}]}]}";
}

class CustomerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeProgramFolder(std::string("cusdlg-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        program = folder / "cabraflux";
        sample = ReadWholeFile(CABRAFLUX_SAMPLE_IMAGE);
        std::ofstream(folder / "fw.bin", std::ios::binary) << sample;
    }
    void TearDown() override { fs::remove_all(folder); }

    ProgramRun Run(const std::string& bench, const std::string& config) {
        std::ofstream(folder / "bench.json") << bench;
        std::ofstream(folder / "config.ini") << config;
        return RunProgramAt(program.string(),
                            "cd '" + folder.string() + "' && env -u CABRAFLUX_BENCH -u DISPLAY -u WAYLAND_DISPLAY timeout 100",
                            "");
    }
    std::string Flash() { return ReadWholeFile(folder / "bench.json.state" / "pd-flash0.bin"); }

    fs::path folder;
    fs::path program;
    std::string sample;
};

constexpr const char* kUpdateDev1 =
    "[Cabraflux Config]\nBus Type=0\nDownload File=fw.bin\nUpdate Dev1=1\nUpdate Dev2=0\nAuto Start=1\n"
    "Auto Close=1\n";

TEST_F(CustomerWindow, AnAutoStartedUpdateProgramsTheChipAndExits0) {
    ProgramRun run = Run(Bench(), kUpdateDev1);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Update Flash Code Succeed."), std::string::npos) << run.output;
    const std::string flash = Flash();
    ASSERT_GE(flash.size(), sample.size());
    EXPECT_EQ(flash.substr(0, sample.size()), sample);
}

TEST_F(CustomerWindow, AnAutoStartedUpdateOfAFailingChipExits1) {
    const std::string failing = R"(, "faults": {"badFlash": [{"at": 4096, "length": 64, "refuse": "write"}]})";
    ProgramRun run = Run(Bench(failing), kUpdateDev1);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.find("Update Flash Code Succeed."), std::string::npos) << run.output;
}

}  // namespace
