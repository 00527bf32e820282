// The built program's command line, run from a shell in a program folder of
// its own: what it prints, what it leaves in its folder and how it exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "program_run.h"

namespace {

namespace fs = std::filesystem;

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeProgramFolder(std::string("cli-") +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        program = folder / "cabraflux";
    }
    void TearDown() override { fs::remove_all(folder); }

    void Write(const std::string& name, const std::string& text) {
        std::ofstream(folder / name, std::ios::binary) << text;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(folder / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // On the built-in default bench, from the program folder.
    ProgramRun Run(const std::string& args) {
        return RunProgramAt(program.string(), "cd '" + folder.string() + "' && env -u CABRAFLUX_BENCH timeout 60", args);
    }

    fs::path folder;
    fs::path program;
};

constexpr const char* kBanner = "\rMovanta Cabraflux tool, [version 1.318]\r\n";
constexpr const char* kUsageStart = "usage:\n-v -t type slaveAddr: Read the firmware version.\n";
// The console shows a tab as blanks up to the next multiple of eight.
constexpr const char* kUsageEnd = "        Cabraflux.exe -e -t 0 0xCC\n";

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(CommandLine, HelpPrintsTheBannerAndTheUsageAndExits0) {
    ProgramRun run = Run("-?");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind(std::string(kBanner) + kUsageStart, 0), 0u) << run.output;
    EXPECT_TRUE(EndsWith(run.output, kUsageEnd)) << run.output;
    // The console log holds the same text, each LF written as CR LF.
    const std::string log = Read("Cabraflux.log");
    EXPECT_EQ(log.rfind("\rMovanta Cabraflux tool, [version 1.318]\r\r\nusage:\r\n", 0), 0u) << log;
    EXPECT_TRUE(EndsWith(log, "\tCabraflux.exe -e -t 0 0xCC\r\n"));
}

TEST_F(CommandLine, ExitStatusesOfLinesThatRunNothing) {
    struct Case {
        const char* args;
        int status;
        const char* text;  // printed between the banner and the usage
    };
    const Case cases[] = {
        {"-x -t 0 0xCC missing.bin", 179, "Invalid Firmware File path\r\nReturn code:255\n"},
        {"-b -t 0 0xCC missing.bin", 179, "Invalid Firmware File path\r\n"},
        {"-k 0xCC fw.bin", 28, "Invalid parameters.\r\n"},
        {"-status", 28, ""},
        {"-bogus -t 0", 28, ""},
        {"/x", 28, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        ProgramRun run = Run(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.output.rfind(std::string(kBanner) + c.text + kUsageStart, 0), 0u) << run.output;
        EXPECT_TRUE(EndsWith(run.output, kUsageEnd)) << run.output;
    }
}

TEST_F(CommandLine, QuietKeepsTheConsoleEmptyAndTheLogWhole) {
    Write("fw.bin", "x");
    ProgramRun run = Run("-x -t 0 -q 0xCC fw.bin");
    EXPECT_EQ(run.status, 28);
    EXPECT_EQ(run.output, "");
    EXPECT_NE(Read("Cabraflux.log").find("Invalid parameters.\r\r\nReturn code:255\r\nusage:\r\n"), std::string::npos);
}

TEST_F(CommandLine, ACommandLineSwitchedOffByTheChipTypeExits41500) {
    Write("fw.bin", "x");
    Write("chip.ini", "[Cabraflux Config]\nCustomize Silence=1\n");
    ProgramRun run = Run("-x -f 0 -t 0 0xCC fw.bin");
    EXPECT_EQ(run.status, 28);
    EXPECT_EQ(run.output.rfind(std::string(kBanner) + kUsageStart, 0), 0u) << run.output;
    EXPECT_EQ(run.output.find("Load firmware"), std::string::npos);
    EXPECT_TRUE(EndsWith(run.output, kUsageEnd));
}

// The built-in bench's hub is a USB 3 hub, which the USB road does not
// open: the file loads, the update finds no hub and ends with 41511.
TEST_F(CommandLine, AUsbUpdateWithoutAHubTheUsbRoadOpensFailsToDetectIt) {
    Write("fw.bin", std::string(0x8000, '\xff'));
    ProgramRun run = Run("-x -t 1 fw.bin");
    EXPECT_EQ(run.status, 41511 & 0xFF) << run.output;
    EXPECT_EQ(run.output, std::string(kBanner) +
                              "Load firmware binary file success.\r\nOpen hub to ROM code mode fail.\r\n"
                              "Update firmware failed\r\n");
}

TEST_F(CommandLine, AConsoleLogThatCannotBeOpenedRunsNothing) {
    fs::create_directory(folder / "Cabraflux.log");
    Write("fw.bin", "x");
    ProgramRun run = Run("-x -t 0 0xCC fw.bin");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Cabraflux.log"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Movanta"), std::string::npos);
}

}  // namespace
