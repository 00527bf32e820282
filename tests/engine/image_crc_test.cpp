// The image checksum: its check values, the trace line, empty ranges, and
// agreement with the common CRC-32 computed by a table.
#include "engine/image_crc.h"

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The common CRC-32 (initial and final inversion), table-driven, to judge
// the bitwise checksum by a second road.
DWORD TableCrc32(const std::vector<BYTE>& bytes) {
    // Built once, on the first call. Each entry is the remainder of one byte value after eight
    // shifts, low bit first, which is why the polynomial is in its reflected form.
    static const std::array<DWORD, 256> table = [] {
        std::array<DWORD, 256> t{};
        for (DWORD n = 0; n < 256; ++n) {
            DWORD c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    DWORD c = 0xFFFFFFFFu;
    // The low byte of the register picks the entry and the other three bytes move down.
    for (BYTE b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

struct CrcCase {
    std::string text;
    int length;  // -2: the text's length
    DWORD crc;
    // The register's bytes, lowest first, in hex without leading zeros: 0x340BC6D9 gives "d9 c6 b
    // 34".
    std::string trace;
};

}  // namespace

TEST(ImageCrc, CheckValuesAndTraceLine) {
    const CrcCase cases[] = {
        {"123456789", -2, 0x340BC6D9u, "the last crc_word value is: d9 c6 b 34\n"},
        {"abc", -2, 0xCADBBE3Du, "the last crc_word value is: 3d be db ca\n"},
        {"abc", 0, 0xFFFFFFFFu, "the last crc_word value is: ff ff ff ff\n"},
        {"abc", -1, 0xFFFFFFFFu, "the last crc_word value is: ff ff ff ff\n"},
        // Only the first `length` bytes count.
        {"123456789xyz", 9, 0x340BC6D9u, "the last crc_word value is: d9 c6 b 34\n"},
    };
    for (const CrcCase& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.length));
        // The marker is -2 because 0 and -1 are themselves lengths under test.
        const int length = c.length == -2 ? static_cast<int>(c.text.size()) : c.length;
        // A start value unlike any expected one shows that even an empty range writes its result,
        // 0xFFFFFFFF.
        DWORD crc = 0x12345678u;
        testing::internal::CaptureStdout();
        const int result = CalcCrcWord(reinterpret_cast<const BYTE*>(c.text.data()), length, &crc);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(crc, c.crc);
    }
}

// Ties the reference to the published check value, so that the comparison with random buffers
// rests on more than two roads agreeing.
TEST(ImageCrc, TheTableCrcOfTheCheckTextIsTheCommonOne) {
    const std::string text = "123456789";
    EXPECT_EQ(TableCrc32(std::vector<BYTE>(text.begin(), text.end())), 0xCBF43926u);
}

TEST(ImageCrc, RandomBuffersAreTheComplementOfTheCommonCrc) {
    // The fixed seed gives the same buffers on every run.
    std::mt19937 random(35);
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{0x40000}}) {
        std::vector<BYTE> bytes(size);
        for (BYTE& b : bytes) b = static_cast<BYTE>(random());
        DWORD crc = 0;
        testing::internal::CaptureStdout();
        CalcCrcWord(bytes.data(), static_cast<int>(bytes.size()), &crc);
        // Ends the capture and drops the trace; googletest allows one stdout capture at a time, so
        // the next size could not start its own otherwise.
        testing::internal::GetCapturedStdout();
        // CalcCrcWord leaves out the final inversion: for "123456789" it gives 0x340BC6D9, which
        // is ~0xCBF43926.
        EXPECT_EQ(crc, ~TableCrc32(bytes)) << size;
    }
}

TEST(ImageCrc, ByteStepsMakeTheWholeChecksum) {
    const std::string text = "123456789";
    DWORD reg = 0xFFFFFFFFu;
    // The caller carries the register from byte to byte, starting at all ones, and no closing step
    // follows.
    for (char ch : text) reg = CrcUpdateByte(reg, static_cast<BYTE>(ch));
    EXPECT_EQ(reg, 0x340BC6D9u);
    EXPECT_EQ(CrcUpdateByte(0xFFFFFFFFu, 0x00), 0x2DFD1072u);
}
