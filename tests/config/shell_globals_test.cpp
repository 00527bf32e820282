/*
 * Pins the values the shell globals hold before anything has changed them.
 */
#include <gtest/gtest.h>

#include "config/shell_globals.h"

TEST(ShellGlobals, StartValues) {
    EXPECT_EQ(g_dwErrorCode.load(), 0u);
    EXPECT_EQ(g_hConsole, INVALID_HANDLE_VALUE);
    EXPECT_EQ(g_bConsoleOutput, 1);
    EXPECT_EQ(g_fpConsoleMirror, nullptr);
}
