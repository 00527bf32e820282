/*
 * Checks that program arguments are joined into one wide text and that the stored text decides
 * whether this is a command-line run. The text is shared state, so the fixture empties it after
 * each test.
 */
#include "config/command_line_text.h"

#include <gtest/gtest.h>

namespace {

class CommandLineText : public ::testing::Test {
protected:
    void TearDown() override { SetCommandLineText(L""); }
};

TEST_F(CommandLineText, JoinsTheArgumentsAfterTheProgramNameWithSingleBlanks) {
    const char* argv[] = {"/opt/cabraflux/cabraflux", "-v", "0xCC", "/home/me/fw caf\xC3\xA9.bin"};
    EXPECT_EQ(CommandLineFromArgs(4, argv), L"-v 0xCC /home/me/fw caf\u00E9.bin");
    EXPECT_EQ(CommandLineFromArgs(1, argv), L"");
}

struct ModeCase {
    const wchar_t* text;
    bool commandLine;
};

class CommandLineMode : public CommandLineText, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CommandLineMode, EmptyOrForceRestartAloneIsNoCommandLineRun) {
    SetCommandLineText(GetParam().text);
    EXPECT_EQ(GetCommandLineText(), GetParam().text);
    EXPECT_EQ(IsCommandLineRun(), GetParam().commandLine) << "command line: \"" << GetParam().text << "\"";
}

// "/forcerestart" is matched without regard to letter case, but only as the whole text. A single
// blank is not trimmed away, so it counts as a run.
INSTANTIATE_TEST_SUITE_P(Texts, CommandLineMode,
                         ::testing::Values(ModeCase{L"", false}, ModeCase{L"/forcerestart", false},
                                           ModeCase{L"/ForceRestart", false}, ModeCase{L"-v 0xCC fw.bin", true},
                                           ModeCase{L"/forcerestart -q", true}, ModeCase{L" ", true}));

}  // namespace
