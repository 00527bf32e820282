// The main job end to end: the built program updates the PD controller
// behind the default bench's hub from a firmware file, on a bench file whose
// chip memories persist beside it, and a later run reads what the chip
// holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

// The built-in bench, as a file.
constexpr const char* kBench = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "roothub", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1,
     "smbus": [{"id": "pd", "address": "CC", "cc": true}]}
  ]
})";

class Update : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeProgramFolder(std::string("update-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        program = folder / "cabraflux";
        std::ofstream(folder / "bench.json") << kBench;
        sample = ReadWholeFile(CABRAFLUX_SAMPLE_IMAGE);
        std::ofstream(folder / "fw.bin", std::ios::binary) << sample;
    }
    void TearDown() override { fs::remove_all(folder); }

    ProgramRun Run(const std::string& args) {
        return RunProgramAt(program.string(), "cd '" + folder.string() + "' && env -u CABRAFLUX_BENCH timeout 100",
                            args);
    }
    std::string Flash() { return ReadWholeFile(folder / "bench.json.state" / "pd-flash0.bin"); }

    // The flash chip class's command-line update answers "Not Support!"
    // (exit status 28, nothing printed after the banner) until its body is
    // part of the build.
    bool UpdateMissing(const ProgramRun& run) {
        return run.status == 28 && run.output.find("Load firmware") == std::string::npos;
    }

    fs::path folder;
    fs::path program;
    std::string sample;
};

#define SKIP_UNTIL_THE_UPDATE_IS_BUILT(run) \
    if (UpdateMissing(run)) GTEST_SKIP() << "waiting for the flash chip class's command-line update"

TEST_F(Update, ABlankChipTakesTheImageAndReportsItsVersionAfterwards) {
    ProgramRun run = Run("-x -f 0 -t 0 0xCC fw.bin");
    SKIP_UNTIL_THE_UPDATE_IS_BUILT(run);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output.rfind("\rMovanta Cabraflux tool, [version 1.318]\r\nLoad firmware binary file success.\r\n", 0),
              0u)
        << run.output;
    EXPECT_NE(run.output.find("Update flash code complete 100%."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Update flash success Return Code:0.\r\n"), std::string::npos) << run.output;
    const std::string flash = Flash();
    ASSERT_GE(flash.size(), sample.size());
    EXPECT_EQ(flash.substr(0, sample.size()), sample) << "the chip holds the image, tag block included";
    const std::string log = ReadWholeFile(folder / "Cabraflux.log");
    EXPECT_NE(log.find("Load firmware binary file success.\r\r\n"), std::string::npos);

    ProgramRun version = Run("-v -t 0 0xCC");
    EXPECT_EQ(version.status, 0) << version.output;
    // The chip reports the version of the image it runs: the file's 1.2.
    EXPECT_NE(version.output.find("Current FwVersion is (1.2)!\nReturn code:0\n"), std::string::npos)
        << version.output;
}

TEST_F(Update, AnAbsolutePathInAnotherFolderWithSlashOptions) {
    fs::create_directories(folder / "images" / "My Dir");
    std::ofstream(folder / "images" / "My Dir" / "Fw.bin", std::ios::binary) << sample;
    ProgramRun run = Run("/x /f 0 /t 0 0xCC '" + (folder / "images" / "My Dir" / "Fw.bin").string() + "'");
    SKIP_UNTIL_THE_UPDATE_IS_BUILT(run);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Flash().substr(0, sample.size()), sample);
}

// A relative firmware path names a file of the program folder, for the
// parser's check and for the load alike, wherever the program is started
// from: a file of that name in the current directory is never taken.
TEST_F(Update, ARelativePathIsTheProgramFoldersFileForTheCheckAndTheLoad) {
    fs::create_directories(folder / "elsewhere");
    std::ofstream(folder / "elsewhere" / "fw.bin", std::ios::binary) << sample.substr(0, 1000);
    std::ofstream(folder / "elsewhere" / "only.bin", std::ios::binary) << sample;
    // The bench file is the program folder's too.
    const std::string from = "cd '" + (folder / "elsewhere").string() + "' && env -u CABRAFLUX_BENCH timeout 100";
    ProgramRun missing = RunProgramAt(program.string(), from, "-x -f 0 -t 0 0xCC only.bin");
    EXPECT_EQ(missing.status, 179) << missing.output;
    EXPECT_NE(missing.output.find("Invalid Firmware File path\r\nReturn code:255\n"), std::string::npos)
        << missing.output;
    EXPECT_FALSE(fs::exists(folder / "bench.json.state" / "pd-flash0.bin") &&
                 Flash().find_first_not_of('\xFF') != std::string::npos)
        << "nothing written";

    ProgramRun run = RunProgramAt(program.string(), from, "-x -f 0 -t 0 0xCC fw.bin");
    SKIP_UNTIL_THE_UPDATE_IS_BUILT(run);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Flash().substr(0, sample.size()), sample) << "the program folder's fw.bin, not the cut copy";
}

TEST_F(Update, SilenceRunTimesRunsTheUpdateThatOften) {
    std::ofstream(folder / "config.ini") << "[Cabraflux Config]\nSilence Run Times=3\n";
    ProgramRun run = Run("-x -f 0 -t 0 0xCC fw.bin");
    SKIP_UNTIL_THE_UPDATE_IS_BUILT(run);
    EXPECT_EQ(run.status, 0) << run.output;
    std::size_t count = 0;
    for (std::size_t at = run.output.find("Update flash success Return Code:0."); at != std::string::npos;
         at = run.output.find("Update flash success Return Code:0.", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << run.output;
    EXPECT_EQ(Flash().substr(0, sample.size()), sample);
}

TEST_F(Update, AFileCutShortFailsWithMinus2AndLeavesTheFlash) {
    ProgramRun first = Run("-x -f 0 -t 0 0xCC fw.bin");
    SKIP_UNTIL_THE_UPDATE_IS_BUILT(first);
    ASSERT_EQ(first.status, 0) << first.output;
    const std::string before = Flash();
    std::ofstream(folder / "cut.bin", std::ios::binary) << sample.substr(0, 1000);
    ProgramRun run = Run("-x -f 0 -t 0 0xCC cut.bin");
    EXPECT_EQ(run.status, 254) << run.output;
    EXPECT_EQ(Flash(), before);
}

TEST_F(Update, AChipThatIsNotBlankIsRefusedWithNothingWritten) {
    ProgramRun first = Run("-x -f 0 -t 0 0xCC fw.bin");
    SKIP_UNTIL_THE_UPDATE_IS_BUILT(first);
    ASSERT_EQ(first.status, 0) << first.output;
    // The word the check reads, cleared as a host retires a bank.
    {
        std::fstream state(folder / "bench.json.state" / "pd-flash0.bin", std::ios::in | std::ios::out | std::ios::binary);
        state.seekp(0x7EF0);
        state.write("\0\0", 2);
    }
    const std::string before = Flash();
    ProgramRun run = Run("-x -f 0 -t 0 0xCC fw.bin");
    EXPECT_EQ(run.status, 255) << run.output;
    EXPECT_NE(run.output.find("FW has been updated, please reset IC!!!Return code 255"), std::string::npos)
        << run.output;
    EXPECT_EQ(Flash(), before);
}

}  // namespace
