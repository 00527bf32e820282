// The I2C mailbox chip's own rules: what it holds, what it refuses, and how
// long it stays busy, judged by its registers and its record.
#include "sim/i2c_mailbox_chip.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"

namespace {

using Bytes = std::vector<BYTE>;
using sim::I2cMailboxChip;

// Gives the chip one four-byte register, 0x10, which the tests write to, read back and check for
// damage. commandMs is how long a command keeps the chip busy, and 0x77 comes back as the third
// status byte once that time has passed.
I2cMailboxChip MakeChip(bool prefix, std::uint64_t commandMs = 0) {
    sim::I2cMailboxChipSettings s;
    s.lengthPrefix = prefix;
    s.registers[0x10] = Bytes{1, 2, 3, 4};
    s.commandMs = commandMs;
    s.result = 0x77;
    return I2cMailboxChip(s);
}

class I2cMailboxChipTest : public ::testing::Test {
protected:
    void SetUp() override { platform::ResetClockForTesting(); }
};

TEST_F(I2cMailboxChipTest, RefusesWhatItsRegistersCannotTakeAndKeepsTheirBytes) {
    struct Case {
        const char* what;
        bool prefix;
        DWORD reg;
        Bytes bytes;
    };
    const Case cases[] = {
        {"a register it does not have", false, 0x11, {1}},
        {"a register number above 0xFF", false, 0x110, {1}},
        {"longer than the register", false, 0x10, {1, 2, 3, 4, 5}},
        {"the read-only status", false, 0xB2, {0, 0, 0, 0}},
        {"more than 40 data bytes", false, 0xB1, Bytes(41, 1)},
        {"a length byte that is not the count", true, 0x10, {3, 9, 9}},
        {"a prefixed write without its length byte", true, 0x10, {}},
        {"a command of three bytes", false, 0xB0, {1, 0, 0}},
        {"a command with more data than 0xB1 holds", false, 0xB0, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new chip for each row keeps the count of one refusal exact and stops one row's writes
        // from reaching the next.
        I2cMailboxChip chip = MakeChip(c.prefix);
        EXPECT_FALSE(chip.Write(c.reg, c.bytes));
        EXPECT_EQ(chip.Register(0x10), (Bytes{1, 2, 3, 4}));
        EXPECT_EQ(chip.Trace().BytesOf("refused").size(), 1u);
        EXPECT_TRUE(chip.Trace().BytesOf("command").empty());
    }
}

TEST_F(I2cMailboxChipTest, ReadsAnswerWithOrWithoutTheLengthByte) {
    I2cMailboxChip plain = MakeChip(false);
    Bytes out(6);
    ASSERT_TRUE(plain.Read(0x10, out));
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 0xFF, 0xFF})) << "past the register: 0xFF";
    I2cMailboxChip framed = MakeChip(true);
    // 21 bytes are the length byte plus 20 of data, hence 0x14 in front.
    Bytes identity(21);
    ASSERT_TRUE(framed.Read(1, identity));
    EXPECT_EQ(identity[0], 0x14);
    framed.SetNotReady(2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(framed.Read(0x10, out));
        EXPECT_EQ(out, Bytes(6, 0)) << "not ready";
    }
    // The two not-ready answers are used up, so this read gets the length 4, the register's four
    // bytes and one 0xFF to fill the six bytes asked for.
    ASSERT_TRUE(framed.Read(0x10, out));
    EXPECT_EQ(out, (Bytes{4, 1, 2, 3, 4, 0xFF}));
    EXPECT_FALSE(plain.Read(0x20, out));
}

TEST_F(I2cMailboxChipTest, ACommandTakesItsDataAndKeepsTheChipBusyForItsTime) {
    I2cMailboxChip chip = MakeChip(false, 500);
    ASSERT_TRUE(chip.Write(0xB1, Bytes{9, 8, 7}));
    ASSERT_TRUE(chip.Write(0xB0, Bytes{0x42, 2}));
    // The second command byte counts the data taken from 0xB1: of the 9, 8, 7 written there, a
    // count of 2 takes 9 and 8.
    EXPECT_EQ(chip.Trace().BytesOf("command"), std::vector<Bytes>{(Bytes{0x42, 2, 9, 8})});
    EXPECT_EQ(chip.Register(0xB2), (Bytes{0x42, 1, 0, 2})) << "busy";
    EXPECT_FALSE(chip.Write(0xB0, Bytes{0x43, 0})) << "a command while busy";
    Sleep(500);
    EXPECT_EQ(chip.Register(0xB2), (Bytes{0x42, 0, 0x77, 2}));
    // Nothing is left in 0xB1 after the first command, so a count of 1 is refused and a count of 0
    // passes.
    EXPECT_FALSE(chip.Write(0xB0, Bytes{0x43, 1})) << "the last command took the data";
    EXPECT_TRUE(chip.Write(0xB0, Bytes{0x43, 0}));
}

}  // namespace
