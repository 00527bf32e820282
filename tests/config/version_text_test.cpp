#include "config/version_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The buffer after the call, byte for byte, beyond the given size too.
std::string Fill(DWORD size) {
    char buffer[24];
    std::memset(buffer, 0x7E, sizeof buffer);
    GetExeFileVersion(buffer, size);
    return std::string(buffer, sizeof buffer);
}

TEST(ExeFileVersion, FiveCharactersOfTheFileVersionThenZeros) {
    // The build's FileVersion is 1.318.0.0.
    EXPECT_EQ(Fill(16), std::string("1.318") + std::string(11, '\0') + std::string(8, '~'));
}

TEST(ExeFileVersion, ShortBufferGetsAShortTextAndNothingPastItsEnd) {
    EXPECT_EQ(Fill(3), std::string("1.\0", 3) + std::string(21, '~'));
    EXPECT_EQ(Fill(6), std::string("1.318\0", 6) + std::string(18, '~'));
    EXPECT_EQ(Fill(0), std::string(24, '~'));
}

TEST(ExeFileVersion, NoBufferNoHarm) {
    GetExeFileVersion(nullptr, 16);
}

}  // namespace
