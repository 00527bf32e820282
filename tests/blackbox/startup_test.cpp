// The built program, run as an operator would run it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "program_run.h"

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name make the folder unique, so test processes running at
        // the same time do not delete each other's files.
        folder = std::filesystem::temp_directory_path() /
                 ("cabraflux-startup-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

TEST_F(Startup, WithoutACommandOrADisplayItSaysThereIsNoDisplayOnTheDefaultBench) {
    // Unsetting the variable keeps a bench named in the caller's environment from replacing the
    // default one.
    ProgramRun run = RunProgram("env -u CABRAFLUX_BENCH -u DISPLAY", "");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("no display"), std::string::npos) << run.output;
}

TEST_F(Startup, RefusesAMalformedBenchNamingFilePlaceAndKey) {
    std::filesystem::path bench = folder / "bench.json";
    std::ofstream(bench) << R"({"machine": {"bogus": 1}})";
    // The bench file is passed only through the environment, and the quotes keep its path one word
    // for the shell. Status 1 also rules out a crash, which would give -1.
    ProgramRun run = RunProgram("CABRAFLUX_BENCH='" + bench.string() + "'", "");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("bench.json: /machine/bogus: unknown key \"bogus\""), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Movanta Cabraflux"), std::string::npos) << "must not start on it";
}

}  // namespace
