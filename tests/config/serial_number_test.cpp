/*
 * Checks that FormatIcSerialNumber writes the six bytes from offset 22 of a block as twelve hex
 * digits. Each serial number is tried with several fill values around it.
 */
#include <gtest/gtest.h>

#include <array>

#include "config/serial_number.h"

namespace {

// The fill comes first and the serial number then overwrites bytes 22 to 27, so bytes 0 to 21 and
// 28 to 31 keep the fill.
std::array<BYTE, 32> BlockWithSerial(std::array<BYTE, 6> serial, BYTE fill) {
    std::array<BYTE, 32> block;
    block.fill(fill);
    std::copy(serial.begin(), serial.end(), block.begin() + 22);
    return block;
}

TEST(FormatIcSerialNumber, BytesTwentyTwoToTwentySevenInOrderAsLowerCaseHex) {
    struct Case {
        std::array<BYTE, 6> serial;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, L"001a2b3c4d5e"},
        {{0xFF, 0xFE, 0x00, 0x01, 0xA0, 0x0B}, L"fffe0001a00b"},
        {{0, 0, 0, 0, 0, 0}, L"000000000000"},
    };
    // The bytes around the serial number must not leak into the text.
    for (BYTE fill : {BYTE{0x00}, BYTE{0x77}, BYTE{0xFF}})
        for (const auto& c : cases) EXPECT_EQ(FormatIcSerialNumber(BlockWithSerial(c.serial, fill).data()), c.expected);
}

TEST(FormatIcSerialNumber, NullBlockGivesAnEmptyText) { EXPECT_EQ(FormatIcSerialNumber(nullptr), L""); }

}  // namespace
