/*
 * Checks how CUserIni reads and writes bit fields in a byte image, and the free functions for the
 * checksum, the enable bits and the masked writes. A field is given by an address mode, an
 * address, a mask and a data mode that selects its width and byte order. Relative addresses also
 * depend on keys in the ini object and on a byte inside the image, so those tests set both up
 * before reading. Successful results are compared with whole images where possible, so that a
 * stray write shows, and refused calls must leave image and outputs as they were.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "config/user_ini.h"

namespace {

using Bytes = std::vector<BYTE>;

// Turns an image into text, so that a failed comparison prints the bytes in hexadecimal.
std::string Hex(const Bytes& bytes) {
    std::string text;
    // Room for two digits, the space and the terminating zero.
    char digits[4];
    for (BYTE b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    return text;
}

// Computes the checksum separately from the code under test: 0x5A plus bytes 0 to 35, cut to the
// low byte. Byte 36, where the result is stored, is not summed, so the value is the same before
// and after an update. The image must have at least 36 bytes.
BYTE ExpectedChecksum(const Bytes& image) {
    unsigned sum = 0x5A;
    for (int i = 0; i < 36; ++i) sum += image[static_cast<std::size_t>(i)];
    return static_cast<BYTE>(sum);
}

// An image whose bytes all differ, so a stray write shows.
Bytes Pattern(std::size_t size) {
    Bytes image(size);
    // The step 7 shares no factor with 256, so values repeat only after 256 bytes: 0x80, 0x87,
    // 0x8E and so on.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<BYTE>(0x80 + i * 7);
    return image;
}

// Gives each test a new CUserIni without any keys, plus short forms of the calls that pass the
// vector's size as the image length. The size of the vector is therefore what sets the boundary in
// the tests of positions past the end.
class UserIniTest : public ::testing::Test {
protected:
    void SetConfig(const std::string& key, const std::string& value) {
        ini.SetValue("Vendor Info M1", key, value);
    }

    bool Read(const Bytes& image, BYTE addrMode, DWORD addr, DWORD mask, BYTE dataMode,
              DWORD& value) const {
        return ini.ReadField(image.data(), static_cast<DWORD>(image.size()), addrMode, addr, mask,
                             dataMode, &value);
    }

    bool Write(Bytes& image, BYTE addrMode, DWORD addr, DWORD mask, BYTE dataMode, BYTE checksum,
               DWORD value) {
        // The value goes in by address, and here that is the address of the parameter, a copy, so
        // a caller can pass a literal.
        return ini.WriteField(image.data(), static_cast<DWORD>(image.size()), addrMode, addr, mask,
                              dataMode, checksum, &value);
    }

    CUserIni ini;
};

// ---------------------------------------------------------------------------
// Reading and writing one absolute field

struct ReadCase {
    const char* name;
    Bytes image;
    DWORD addr;
    DWORD mask;
    // In these tables 10, 11 and 12 are one byte, 21 and 22 a word, 31 three bytes, and 41 and 42
    // a double word. 21, 31 and 41 have the high byte first, 22 and 42 the low byte first.
    BYTE dataMode;
    bool ok;
    // Compared only when ok is true; a refused read is checked against a marker value instead.
    DWORD value;
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// The result is the masked bits moved down to bit 0. For word_be_middle_bits, 0x1234 & 0x0FF0 is
// 0x0230, and shifted right by 4 it gives 0x23. A mask is first cut to the field's width, so
// 0x1F00 on a byte becomes 0 and reads 0, which still counts as success. The last cases move the
// field just past the end of the buffer or use a data mode that cannot be read.
const ReadCase kReadCases[] = {
    {"word_be_full_mask", {0x12, 0x34}, 0, 0xFFFF, 21, true, 0x1234},
    {"word_le_full_mask", {0x12, 0x34}, 0, 0xFFFF, 22, true, 0x3412},
    {"word_be_middle_bits", {0x12, 0x34}, 0, 0x0FF0, 21, true, 0x23},
    {"word_mask_above_16_bits_ignored", {0x12, 0x34}, 0, 0xFFFF0000, 21, true, 0},
    {"byte_high_nibble", {0xA5}, 0, 0xF0, 10, true, 0x0A},
    {"byte_mode_11", {0xA5}, 0, 0xF0, 11, true, 0x0A},
    {"byte_mode_12", {0xA5}, 0, 0x0F, 12, true, 0x05},
    {"byte_mask_used_at_8_bits", {0xA5}, 0, 0x1F00, 10, true, 0},
    {"dword_be_high_half", {0x01, 0x02, 0x03, 0x04}, 0, 0xFFFF0000, 41, true, 0x0102},
    {"dword_le_high_half", {0x01, 0x02, 0x03, 0x04}, 0, 0xFFFF0000, 42, true, 0x0403},
    {"dword_be_full", {0x01, 0x02, 0x03, 0x04}, 0, 0xFFFFFFFF, 41, true, 0x01020304},
    {"dword_top_bit_only", {0x80, 0x00, 0x00, 0x00}, 0, 0x80000000, 41, true, 1},
    {"u24_ignores_mask", {0x01, 0x02, 0x03}, 0, 0, 31, true, 0x010203},
    {"mask_zero_reads_zero", {0x12, 0x34}, 0, 0, 21, true, 0},
    {"last_byte_of_buffer", {0x00, 0x00, 0x7E}, 2, 0xFF, 10, true, 0x7E},
    {"word_ending_at_last_byte", {0x00, 0x12, 0x34}, 1, 0xFFFF, 21, true, 0x1234},
    {"position_equal_to_length", {0x12, 0x34}, 2, 0xFF, 10, false, 0},
    {"far_position", {0x12, 0x34}, 0xFFFFFFFF, 0xFF, 10, false, 0},
    {"word_past_the_end", {0x12, 0x34}, 1, 0xFFFF, 21, false, 0},
    {"u24_past_the_end", {0x01, 0x02}, 0, 0, 31, false, 0},
    {"dword_past_the_end", {0x01, 0x02, 0x03}, 0, 0xFFFFFFFF, 41, false, 0},
    {"unknown_mode_13", {0x12, 0x34}, 0, 0xFF, 13, false, 0},
    {"unknown_mode_30", {0x12, 0x34}, 0, 0xFF, 30, false, 0},
    {"data_mode_none", {0x12, 0x34}, 0, 0xFF, 255, false, 0},
};

class ReadFieldTable : public UserIniTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadFieldTable, ReadsTheBitsUnderTheMask) {
    const ReadCase& c = GetParam();
    // A marker that no case expects as a result, to show that a failed read leaves the output
    // variable alone.
    const DWORD untouched = 0xC0FFEE;
    DWORD value = untouched;
    ASSERT_EQ(Read(c.image, ADDRMODE_ABSOLUTE, c.addr, c.mask, c.dataMode, value), c.ok);
    EXPECT_EQ(value, c.ok ? c.value : untouched);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReadFieldTable, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteCase {
    const char* name;
    Bytes before;
    DWORD addr;
    DWORD mask;
    BYTE dataMode;
    DWORD value;
    bool ok;
    // The whole image expected afterwards; for a refused write it equals the image before.
    Bytes after;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

// The value is shifted up to the mask's lowest set bit, cut to the mask, and merged with the old
// bits outside it. For the first case 0x1F << 4 is 0x1F0, the mask leaves 0xF0, and the low nibble
// 5 of 0xA5 stays, which gives 0xF5. Three-byte fields ignore the mask and take the low 24 bits,
// so 0xAABBCCDD stores BB CC DD.
const WriteCase kWriteCases[] = {
    {"byte_bit_outside_mask_dropped", {0xA5}, 0, 0xF0, 10, 0x1F, true, {0xF5}},
    {"byte_value_above_8_bits_dropped", {0x00}, 0, 0xFF, 12, 0x1234, true, {0x34}},
    {"word_be_one_nibble", {0xAB, 0xCD}, 0, 0x0F00, 21, 5, true, {0xA5, 0xCD}},
    {"word_le_swaps_bytes", {0x12, 0x34}, 0, 0xFFFF, 22, 0xABCD, true, {0xCD, 0xAB}},
    {"word_value_above_16_bits_dropped", {0x00, 0x00}, 0, 0xFFFF, 21, 0x12345, true, {0x23, 0x45}},
    {"word_mask_above_16_bits_ignored", {0x12, 0x34}, 0, 0xFFFF0000, 21, 0xFFFF, true, {0x12, 0x34}},
    {"dword_be_full", {0, 0, 0, 0}, 0, 0xFFFFFFFF, 41, 0x11223344, true, {0x11, 0x22, 0x33, 0x44}},
    {"dword_le_full", {0, 0, 0, 0}, 0, 0xFFFFFFFF, 42, 0x11223344, true, {0x44, 0x33, 0x22, 0x11}},
    {"dword_be_high_half", {1, 2, 3, 4}, 0, 0xFFFF0000, 41, 0xABCD, true, {0xAB, 0xCD, 3, 4}},
    {"dword_le_second_byte", {0, 0, 0, 0}, 0, 0x0000FF00, 42, 0x7E, true, {0, 0x7E, 0, 0}},
    {"dword_top_bit_only", {0, 0, 0, 0x55}, 0, 0x80000000, 41, 1, true, {0x80, 0, 0, 0x55}},
    {"u24_three_bytes_whatever_the_mask", {1, 2, 3, 4}, 0, 0, 31, 0xAABBCCDD, true, {0xBB, 0xCC, 0xDD, 4}},
    {"mask_zero_changes_nothing", {0x12, 0x34}, 0, 0, 21, 0xFFFF, true, {0x12, 0x34}},
    {"last_byte_of_buffer", {0x00, 0x00}, 1, 0xFF, 10, 0x42, true, {0x00, 0x42}},
    {"position_equal_to_length", {0x12, 0x34}, 2, 0xFF, 10, 0, false, {0x12, 0x34}},
    {"word_past_the_end", {0x12, 0x34}, 1, 0xFFFF, 22, 0, false, {0x12, 0x34}},
    {"u24_past_the_end", {1, 2, 3}, 1, 0, 31, 0, false, {1, 2, 3}},
    {"dword_past_the_end", {1, 2, 3}, 0, 0xFFFFFFFF, 42, 0, false, {1, 2, 3}},
    {"unknown_mode_writes_no_field_byte", {0x12, 0x34}, 0, 0xFFFF, 30, 0, false, {0x12, 0x34}},
    {"data_mode_none", {0x12, 0x34}, 0, 0xFFFF, 255, 0, false, {0x12, 0x34}},
};

class WriteFieldTable : public UserIniTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFieldTable, MergesTheValueUnderTheMask) {
    const WriteCase& c = GetParam();
    Bytes image = c.before;
    // The checksum flag is 0, so the only bytes that may change are those of the field. The image
    // is compared after refused writes too.
    EXPECT_EQ(Write(image, ADDRMODE_ABSOLUTE, c.addr, c.mask, c.dataMode, 0, c.value), c.ok);
    EXPECT_EQ(Hex(image), Hex(c.after));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFieldTable, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserIniTest, AbsentFieldsAndMissingArgumentsAreRefused) {
    Bytes image = Pattern(8);
    const Bytes before = image;
    // No refused read may overwrite this; it is checked once after all the calls.
    DWORD value = 7;
    EXPECT_FALSE(Read(image, ADDRMODE_ABSENT, 0, 0xFF, 10, value));
    EXPECT_FALSE(Write(image, ADDRMODE_ABSENT, 0, 0xFF, 10, 1, 0));
    EXPECT_FALSE(ini.ReadField(nullptr, 8, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, &value));
    EXPECT_FALSE(ini.ReadField(image.data(), 0, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, &value));
    EXPECT_FALSE(ini.ReadField(image.data(), 8, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, nullptr));
    EXPECT_FALSE(ini.WriteField(nullptr, 8, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, 1, &value));
    EXPECT_FALSE(ini.WriteField(image.data(), 0, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, 1, &value));
    EXPECT_FALSE(ini.WriteField(image.data(), 8, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, 1, nullptr));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(image, before);
}

TEST_F(UserIniTest, AnyAddressModeButRelativeAndAbsentIsAbsolute) {
    SetConfig("Config DataMode", "10");
    SetConfig("Config Addr", "0");
    // The configuration byte at address 0 is 0x02. A mode wrongly treated as relative would read
    // position 1 + 2 = 3 and give 0x33 instead of 0x11.
    Bytes image = {0x02, 0x11, 0x22, 0x33};
    for (BYTE mode : {0, 1, 100, 114, 116, 254}) {
        DWORD value = 0;
        ASSERT_TRUE(Read(image, mode, 1, 0xFF, 10, value)) << int{mode};
        EXPECT_EQ(value, 0x11u) << int{mode};
    }
}

// ---------------------------------------------------------------------------
// What a write does besides the field: the checksum and the position

class WriteSideEffects : public UserIniTest {
protected:
    // Starts from a recognizable value, so that a write which should not record its position can
    // be told from one that does.
    void SetUp() override { ini.m_byLastWritePos = 0x99; }

    Bytes image = Pattern(64);
};

// The field lies inside the summed bytes, so the stored checksum matches only if it is computed
// after the field is written. The recorded position is that of the field's first byte.
TEST_F(WriteSideEffects, ChecksumFlagOneRecomputesByte36) {
    ASSERT_TRUE(Write(image, ADDRMODE_ABSOLUTE, 4, 0xFFFF, 21, 1, 0xBEEF));
    EXPECT_EQ(image[4], 0xBE);
    EXPECT_EQ(image[36], ExpectedChecksum(image));
    EXPECT_EQ(ini.m_byLastWritePos, 4);
}

TEST_F(WriteSideEffects, OtherChecksumFlagsLeaveByte36) {
    const BYTE old = image[36];
    // Only the value 1 asks for the checksum; other non-zero flags do not count as true.
    for (BYTE flag : {0, 2, 255}) {
        ASSERT_TRUE(Write(image, ADDRMODE_ABSOLUTE, 4, 0xFFFF, 21, flag, 0xBEEF));
        EXPECT_EQ(image[36], old) << int{flag};
    }
}

// An unknown data mode returns false but is not free of effects: with the flag at 1 the checksum
// is still written and the position recorded. Data mode 255 differs and leaves everything alone,
// as RefusedWritesChangeNothing shows.
TEST_F(WriteSideEffects, UnknownDataModeStillSumsAndRecordsThePosition) {
    for (BYTE mode : {13, 30}) {
        Bytes fresh = Pattern(64);
        ini.m_byLastWritePos = 0;
        EXPECT_FALSE(Write(fresh, ADDRMODE_ABSOLUTE, 5, 0xFF, mode, 1, 0x42)) << int{mode};
        // No field byte changes, so the expected checksum is that of the untouched pattern.
        Bytes expected = Pattern(64);
        expected[36] = ExpectedChecksum(expected);
        EXPECT_EQ(Hex(fresh), Hex(expected)) << int{mode};
        EXPECT_EQ(ini.m_byLastWritePos, 5) << int{mode};
    }
}

// An empty mask changes no field bits, yet the call succeeds and has the same side effects as a
// normal write.
TEST_F(WriteSideEffects, MaskZeroSucceedsSumsAndRecords) {
    ASSERT_TRUE(Write(image, ADDRMODE_ABSOLUTE, 7, 0, 10, 1, 0xFF));
    Bytes expected = Pattern(64);
    expected[36] = ExpectedChecksum(expected);
    EXPECT_EQ(Hex(image), Hex(expected));
    EXPECT_EQ(ini.m_byLastWritePos, 7);
}

// Each call asks for the checksum, so byte 36 would show a refusal that came too late. In the
// 64-byte image a double word at 62 would need bytes up to 65, and a three-byte field bytes up to
// 64.
TEST_F(WriteSideEffects, RefusedWritesChangeNothing) {
    const Bytes before = image;
    EXPECT_FALSE(Write(image, ADDRMODE_ABSENT, 4, 0xFF, 10, 1, 0));
    EXPECT_FALSE(Write(image, ADDRMODE_ABSOLUTE, 64, 0xFF, 10, 1, 0));
    EXPECT_FALSE(Write(image, ADDRMODE_ABSOLUTE, 4, 0xFF, 255, 1, 0));
    EXPECT_FALSE(Write(image, ADDRMODE_ABSOLUTE, 62, 0xFFFFFFFF, 41, 1, 0));
    EXPECT_FALSE(Write(image, ADDRMODE_ABSOLUTE, 62, 0, 31, 1, 0));
    EXPECT_EQ(Hex(image), Hex(before));
    EXPECT_EQ(ini.m_byLastWritePos, 0x99);
}

TEST_F(WriteSideEffects, LastWritePositionKeepsTheLowByte) {
    Bytes big = Pattern(0x200);
    ASSERT_TRUE(Write(big, ADDRMODE_ABSOLUTE, 0x123, 0xFF, 10, 0, 1));
    // The member is a single byte, so position 0x123 is recorded as 0x23.
    EXPECT_EQ(ini.m_byLastWritePos, 0x23);
}

TEST_F(WriteSideEffects, ShortImageSkipsTheChecksum) {
    // Exactly 36 bytes: the checksum byte would lie past the end.
    Bytes shortImage(36, 0x00);
    // The flag asks for a checksum that has no room. The write still succeeds and skips only that
    // step.
    ASSERT_TRUE(Write(shortImage, ADDRMODE_ABSOLUTE, 0, 0xFF, 10, 1, 0x42));
    EXPECT_EQ(shortImage[0], 0x42);
    EXPECT_EQ(shortImage.size(), 36u);
}

// ---------------------------------------------------------------------------
// The image checksum

TEST(ImageChecksum, CoversBytes0To35Only) {
    struct Case {
        BYTE fill;
        BYTE expected;
    };
    // For the fill 0xFF, 36 * 255 is 0x23DC, plus 0x5A is 0x2436, and the low byte is 0x36. For
    // 0x01, 0x5A + 36 is 0x7E.
    for (const Case& c : {Case{0x00, 0x5A}, Case{0xFF, 0x36}, Case{0x01, 0x7E}}) {
        Bytes image(40, c.fill);
        image[37] = 0x77;  // past the covered bytes: no effect
        ASSERT_TRUE(UpdateImageChecksum(image.data(), 40));
        EXPECT_EQ(image[36], c.expected) << int{c.fill};
        EXPECT_EQ(image[37], 0x77);
    }
}

TEST(ImageChecksum, RefusesABufferWithoutByte36) {
    Bytes image(36, 0x00);
    EXPECT_FALSE(UpdateImageChecksum(image.data(), 36));
    EXPECT_FALSE(UpdateImageChecksum(nullptr, 64));
    // The smallest image that has a byte 36, which is the 37th byte.
    Bytes exact(37, 0x00);
    EXPECT_TRUE(UpdateImageChecksum(exact.data(), 37));
    EXPECT_EQ(exact[36], 0x5A);
}

// ---------------------------------------------------------------------------
// Fields relative to the configuration offset

class RelativeFieldTest : public UserIniTest {
protected:
    // Each marked byte identifies one way of resolving address 3. Byte 8 is the configuration byte
    // used when "Config Addr" is not set. 0x53 is reached with offset 0x50, position 3 with no
    // offset at all, and position 11 when the offset wraps round to 8.
    void SetUp() override {
        image[8] = 0x40;
        image[0x53] = 0xC3;
        image[3] = 0x3C;
        image[11] = 0x1B;
    }

    DWORD ReadRelative(DWORD addr) {
        // Larger than any byte value, so a read that fails cannot pass for a correct result in the
        // caller.
        DWORD value = 0xDEAD;
        EXPECT_TRUE(Read(image, ADDRMODE_RELATIVE, addr, 0xFF, 10, value));
        return value;
    }

    // The parentheses give 256 zero bytes; braces would be taken as a list of elements.
    Bytes image = Bytes(256, 0x00);
};

TEST_F(RelativeFieldTest, AddsTheConfigurationByteAndPreOffset) {
    SetConfig("Config DataMode", "10");
    SetConfig("PreOffset", "0x10");
    EXPECT_EQ(ReadRelative(3), 0xC3u);  // 0x40 + 0x10 + 3 = 0x53

    // A write resolves the address in the same way as a read, and records the resolved position
    // 0x53, not the address 3.
    ASSERT_TRUE(Write(image, ADDRMODE_RELATIVE, 3, 0xFF, 10, 0, 0x5E));
    EXPECT_EQ(image[0x53], 0x5E);
    EXPECT_EQ(ini.m_byLastWritePos, 0x53);
}

TEST_F(RelativeFieldTest, OffsetWrapsModulo256) {
    SetConfig("Config DataMode", "10");
    SetConfig("PreOffset", "0x10");
    image[8] = 0xF8;  // 0xF8 + 0x10 = 0x108: offset 0x08
    BYTE offset = 0;
    ASSERT_TRUE(ini.GetConfigOffset(image.data(), 256, &offset));
    EXPECT_EQ(offset, 0x08);
    // Offset 0x08 plus 3 is position 11. Without the wrap the position would be 0x10B, past the
    // end of the image.
    EXPECT_EQ(ReadRelative(3), 0x1Bu);
}

// The low bytes are 0x0A, 0x08 and 0x10, that is data mode 10, address 8 and pre-offset 0x10, so
// address 3 again lands on 0x53. In the second half 0x1FF counts as 255, which means there is no
// configuration byte, and address 3 is read as it stands.
TEST_F(RelativeFieldTest, ConfigKeysCountByTheirLowByte) {
    SetConfig("Config DataMode", "0x10A");
    SetConfig("Config Addr", "0x108");
    SetConfig("PreOffset", "0x210");
    EXPECT_EQ(ReadRelative(3), 0xC3u);
    SetConfig("Config DataMode", "0x1FF");
    EXPECT_EQ(ReadRelative(3), 0x3Cu);
}

TEST_F(RelativeFieldTest, WithoutAConfigurationByteTheAddressIsAbsolute) {
    struct Case {
        const char* name;
        const char* dataMode;  // null: the key is missing
        const char* configAddr;
    };
    const Case cases[] = {
        {"no_config_data_mode", nullptr, nullptr},
        {"config_data_mode_255", "255", nullptr},
        {"config_addr_outside_the_image", "10", "0xFF"},
    };
    for (const Case& c : cases) {
        // Removes the keys of the previous case, since a null entry here stands for a key that is
        // missing.
        ini.Clear();
        if (c.dataMode) SetConfig("Config DataMode", c.dataMode);
        if (c.configAddr) SetConfig("Config Addr", c.configAddr);
        // Cut to 200 bytes so that configuration address 0xFF lies outside the image.
        Bytes shortImage(image.begin(), image.begin() + 200);
        DWORD value = 0;
        ASSERT_TRUE(Read(shortImage, ADDRMODE_RELATIVE, 3, 0xFF, 10, value)) << c.name;
        EXPECT_EQ(value, 0x3Cu) << c.name;
        BYTE offset = 0x77;
        // The two calls treat the same situation differently: the read falls back to the absolute
        // address and succeeds, while GetConfigOffset reports failure and leaves its output alone.
        EXPECT_FALSE(ini.GetConfigOffset(shortImage.data(), 200, &offset)) << c.name;
        EXPECT_EQ(offset, 0x77) << c.name;
    }
}

TEST_F(RelativeFieldTest, RelativePositionPastTheEndFails) {
    SetConfig("Config DataMode", "10");
    // With offset 0x40 the last valid position is 0x43. One byte at address 3 just fits and at
    // address 4 does not; a word has to start at address 2 to fit.
    Bytes shortImage(0x44, 0x00);
    shortImage[8] = 0x40;
    DWORD value = 0;
    EXPECT_TRUE(Read(shortImage, ADDRMODE_RELATIVE, 3, 0xFF, 10, value));
    EXPECT_FALSE(Read(shortImage, ADDRMODE_RELATIVE, 4, 0xFF, 10, value));
    EXPECT_TRUE(Read(shortImage, ADDRMODE_RELATIVE, 2, 0xFFFF, 21, value));
    EXPECT_FALSE(Read(shortImage, ADDRMODE_RELATIVE, 3, 0xFFFF, 21, value));
}

// The first read resolves to 0x40 + 0x13 = 0x53. After the key changes, the next read must already
// use the plain address, so an offset kept from an earlier call would fail here.
TEST_F(RelativeFieldTest, EveryCallReadsTheKeysAfresh) {
    SetConfig("Config DataMode", "10");
    EXPECT_EQ(ReadRelative(0x13), 0xC3u);
    SetConfig("Config DataMode", "255");
    EXPECT_EQ(ReadRelative(3), 0x3Cu);
}

TEST_F(RelativeFieldTest, GetConfigOffsetRefusesMissingArguments) {
    SetConfig("Config DataMode", "10");
    BYTE offset = 0;
    EXPECT_FALSE(ini.GetConfigOffset(nullptr, 256, &offset));
    EXPECT_FALSE(ini.GetConfigOffset(image.data(), 0, &offset));
    EXPECT_FALSE(ini.GetConfigOffset(image.data(), 256, nullptr));
    // The configuration byte is at position 8, so a length of 8 is one too short and 9 is just
    // enough.
    EXPECT_FALSE(ini.GetConfigOffset(image.data(), 8, &offset));
    EXPECT_TRUE(ini.GetConfigOffset(image.data(), 9, &offset));
    EXPECT_EQ(offset, 0x40);
}

// ---------------------------------------------------------------------------
// Enable bits

struct EnableCase {
    const char* name;
    BYTE mode;
    BYTE mask;
    BYTE before;
    BYTE after;
};

void PrintTo(const EnableCase& c, std::ostream* os) {
    *os << c.name;
}

// Mode 11 puts the value 1 into the masked bits and mode 12 the value 0. With mask 0x30 and old
// byte 0xFF both clear the two bits to 0xCF; mode 11 then sets the lower one again, which gives
// 0xDF. Other modes and an empty mask leave the byte unchanged.
const EnableCase kEnableCases[] = {
    {"set_lowest_of_two_bits", 11, 0x30, 0xFF, 0xDF},
    {"clear_lowest_of_two_bits", 12, 0x30, 0xFF, 0xCF},
    {"set_top_bit", 11, 0x80, 0x00, 0x80},
    {"clear_bit_0", 12, 0x01, 0xFF, 0xFE},
    {"mode_0_no_enable_bit", 0, 0x30, 0xFF, 0xFF},
    {"mode_13_no_enable_bit", 13, 0x30, 0xFF, 0xFF},
    {"other_mode", 10, 0x30, 0x00, 0x00},
    {"mask_zero", 11, 0x00, 0x5A, 0x5A},
};

class EnableBitTable : public ::testing::TestWithParam<EnableCase> {};

TEST_P(EnableBitTable, MarksTheFieldInForce) {
    const EnableCase& c = GetParam();
    Bytes image = {0x11, c.before, 0x22};
    // The byte sits between two others that must not change. Modes that write nothing return true
    // as well, so the result does not tell whether a bit was written.
    EXPECT_TRUE(WriteEnableBit(image.data(), 3, c.mode, 1, c.mask));
    EXPECT_EQ(Hex(image), Hex({0x11, c.after, 0x22}));
}

INSTANTIATE_TEST_SUITE_P(Cases, EnableBitTable, ::testing::ValuesIn(kEnableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike a field write, a position outside the image is no failure here: the call does nothing and
// returns true.
TEST(EnableBit, PositionPastTheEndWritesNothingAndSucceeds) {
    Bytes image(4, 0x00);
    EXPECT_TRUE(WriteEnableBit(image.data(), 4, ENABLEMODE_SET, 4, 0x01));
    EXPECT_TRUE(WriteEnableBit(image.data(), 4, ENABLEMODE_SET, 255, 0x01));
    EXPECT_EQ(image, Bytes(4, 0x00));
}

TEST(EnableBit, MissingBufferOrLengthFails) {
    Bytes image(4, 0x00);
    EXPECT_FALSE(WriteEnableBit(nullptr, 4, ENABLEMODE_SET, 0, 0x01));
    // Mode 0 would write nothing anyway, but an empty image is still reported as a failure.
    EXPECT_FALSE(WriteEnableBit(image.data(), 0, 0, 0, 0x01));
    EXPECT_FALSE(WriteEnableBitChecksum(nullptr, 4, ENABLEMODE_SET, 1, 0, 0x01));
    EXPECT_FALSE(WriteEnableBitChecksum(image.data(), 0, ENABLEMODE_SET, 1, 0, 0x01));
    EXPECT_EQ(image, Bytes(4, 0x00));
}

TEST(EnableBit, ChecksumOnlyWhenTheBitWasWrittenAndTheFlagIsOne) {
    struct Case {
        const char* name;
        BYTE mode;
        BYTE flag;
        DWORD position;
        bool sums;
    };
    const Case cases[] = {
        {"set_with_flag", ENABLEMODE_SET, 1, 2, true},
        {"clear_with_flag", ENABLEMODE_CLEAR, 1, 2, true},
        {"set_without_flag", ENABLEMODE_SET, 0, 2, false},
        {"mode_0_with_flag", 0, 1, 2, false},
        {"position_past_the_end", ENABLEMODE_SET, 1, 64, false},
    };
    for (const Case& c : cases) {
        Bytes image = Pattern(64);
        const BYTE old = image[36];
        EXPECT_TRUE(WriteEnableBitChecksum(image.data(), 64, c.mode, c.flag, c.position, 0x01))
            << c.name;
        // The checksum is recomputed from the finished image, because the changed byte 2 is among
        // those summed. Where no bit is written, byte 36 keeps its old value even with the flag
        // set.
        EXPECT_EQ(image[36], c.sums ? ExpectedChecksum(image) : old) << c.name;
    }
}

// The masked bits are moved down to bit 0: 0xA5 & 0xF0 is 0xA0, which gives 0x0A. A missing buffer
// or a position past the end also gives 0, so a caller cannot tell these from a field whose bits
// are all clear.
TEST(EnableBit, ReadMaskedBitsGivesTheRawBits) {
    const Bytes image = {0xA5, 0x30};
    EXPECT_EQ(ReadMaskedBits(image.data(), 2, 0, 0xF0), 0x0A);
    EXPECT_EQ(ReadMaskedBits(image.data(), 2, 1, 0x30), 0x03);
    EXPECT_EQ(ReadMaskedBits(image.data(), 2, 0, 0x80), 0x01);
    EXPECT_EQ(ReadMaskedBits(image.data(), 2, 0, 0x00), 0x00);
    EXPECT_EQ(ReadMaskedBits(image.data(), 2, 2, 0xFF), 0x00);
    EXPECT_EQ(ReadMaskedBits(image.data(), 0, 0, 0xFF), 0x00);
    EXPECT_EQ(ReadMaskedBits(nullptr, 2, 0, 0xFF), 0x00);
}

// ---------------------------------------------------------------------------
// The masked writers on their own

TEST(MaskedWriters, PairTheBytesInTheirOrder) {
    // The masks' lowest set bit is bit 8: 0x00A0B0C0 moves up to 0xA0B0C000.
    Bytes image = {0x11, 0x22, 0x33, 0x44, 0x55};
    // The mask covers the first and third byte of the field, counted from the high end, so A0 and
    // C0 are stored at positions 1 and 3 while 33 and 55 stay.
    ASSERT_TRUE(WriteMaskedDwordBE(image.data(), 5, 1, 0x00A0B0C0, 0xFF00FF00));
    EXPECT_EQ(Hex(image), Hex({0x11, 0xA0, 0x33, 0xC0, 0x55}));

    image = {0x11, 0x22, 0x33, 0x44, 0x55};
    // With the low byte first, the same value puts C0 at position 2 and A0 at position 4.
    ASSERT_TRUE(WriteMaskedDwordLE(image.data(), 5, 1, 0x00A0B0C0, 0xFF00FF00));
    EXPECT_EQ(Hex(image), Hex({0x11, 0x22, 0xC0, 0x44, 0xA0}));

    image = {0x11, 0x22, 0x33};
    // 0x0AB << 4 is 0x0AB0. The old word is 0x3322, of which the mask keeps 0x3002, so the merged
    // word 0x3AB2 is stored as B2 3A.
    ASSERT_TRUE(WriteMaskedWordLE(image.data(), 3, 1, 0x0AB, 0x0FF0));
    EXPECT_EQ(Hex(image), Hex({0x11, 0xB2, 0x3A}));
}

TEST(MaskedWriters, RefuseAFieldThatDoesNotFit) {
    Bytes image = {0x11, 0x22, 0x33};
    EXPECT_FALSE(WriteMaskedDwordBE(image.data(), 3, 0, 0, 0xFFFFFFFF));
    EXPECT_FALSE(WriteMaskedDwordLE(image.data(), 3, 0, 0, 0xFFFFFFFF));
    EXPECT_FALSE(WriteMaskedWordLE(image.data(), 3, 2, 0, 0xFFFF));
    // Position 0xFFFFFFFE plus 4 wraps to 2 in 32 bits, so a bounds check that simply adds the
    // width would accept this field.
    EXPECT_FALSE(WriteMaskedDwordBE(image.data(), 3, 0xFFFFFFFE, 0, 0xFFFFFFFF));
    EXPECT_FALSE(WriteMaskedDwordBE(nullptr, 4, 0, 0, 0xFFFFFFFF));
    EXPECT_EQ(Hex(image), Hex({0x11, 0x22, 0x33}));
}

}  // namespace
