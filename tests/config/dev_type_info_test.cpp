/*
 * Pins down what a chip class inherits when it overrides nothing, and how the typed accessors
 * treat a view given as a pointer and a length. The defaults are called one after another on a
 * filled buffer that must come out unchanged. The accessors are driven by a table: TypedOps runs
 * each case's operation on a copy of its image, then compares both the returned value and the list
 * of changed bytes. A wrong byte order, a stray write or a missed bound therefore shows up in one
 * of the two.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/dev_type_info.h"
#include "layout_sample.h"
#include "vendor_info_stub.h"

namespace {

using layout_test::Bytes;
using layout_test::Changes;
using layout_test::Differences;
using vendor_info_test::PlainChip;

// What the default bodies give a chip class that keeps them all.
TEST(DevTypeInfoDefaults, AnswerNothingKnownAndWriteNothing) {
    PlainChip chip;
    // The fill differs from the answers 0, 0xFF and 0xFFFF, so a default that read the image
    // instead of giving its fixed answer would be noticed.
    Bytes image(64, 0x5A);
    const Bytes before = image;
    BYTE* b = image.data();
    const DWORD n = static_cast<DWORD>(image.size());

    for (WORD id : {chip.GetVID(b, n), chip.GetPID(b, n), chip.GetSSPID(b, n), chip.GetHSPID(b, n),
                    chip.GetFSPID(b, n), chip.GetFwVersion(b, n)}) {
        EXPECT_EQ(id, 0xFFFF);
    }
    for (const std::wstring& text :
         {chip.GetManuString(b, n), chip.GetProdString(b, n), chip.GetSeriString(b, n),
          chip.GetInquiryVendor(b, n), chip.GetInquiryProduct(b, n), chip.GetInquiryRevision(b, n),
          chip.GetLunProdString(b, n, 0)}) {
        EXPECT_EQ(text, L"");
    }
    for (int written : {chip.SetUsbStrings(b, n, L"a", L"b", L"c"), chip.SetInquiryVendor(b, n, L"v"),
                        chip.SetInquiryProduct(b, n, L"p"), chip.SetInquiryRevision(b, n, L"r"),
                        chip.SetLunProdString(b, n, 1, L"l")}) {
        EXPECT_EQ(written, 0);
    }
    // Unlike the IDs and the single-byte items, an unknown configuration offset is 0, not all
    // ones.
    EXPECT_EQ(chip.GetConfigOffset(b, n), 0);
    for (BYTE item : {chip.GetLunStrMode(b, n), chip.GetLunAddr(b, n, 0), chip.GetLunConfig(b, n, 0, 0xFF),
                      chip.GetAllComboMode(b, n)}) {
        EXPECT_EQ(item, 0xFF);
    }

    // These calls are checked only through the image, which is compared after the last of them.
    // The values passed differ from the fill, so a write would show.
    chip.SetVID(b, n, 0x1234);
    chip.SetPID(b, n, 0x1234);
    chip.SetSSPID(b, n, 0x1234);
    chip.SetHSPID(b, n, 0x1234);
    chip.SetFSPID(b, n, 0x1234);
    chip.SetLunStrMode(b, n, 1);
    chip.SetLunConfig(b, n, 0, 0xFF, 1);
    chip.SetAllComboMode(b, n, 1);
    chip.Reserved();
    EXPECT_EQ(image, before);

    // The text is passed by reference; the default must leave the caller's text alone rather than
    // empty it.
    std::wstring text = L"kept";
    chip.GetModeLunString(1, 0, text);
    EXPECT_EQ(text, L"kept");
}

// The typed reads and writes at a view position: what they read, or which
// bytes they changed. Positions at or past the view's end read 0 and write
// nothing.
struct TypedCase {
    // Becomes part of the test's name, so it has to be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // May be larger than the view the operation passes on. The cases at position 200 hold 256
    // bytes of 0xFF but give a length of 128, so a read past the view returns 0xFF or 1 instead of
    // the expected 0, without leaving the buffer.
    Bytes image;
    // Reads give their value; writes give 0.
    std::function<DWORD(PlainChip&, BYTE*, DWORD)> op;
    DWORD expected;
    // Each entry is a position and the byte found there afterwards. An empty list means that the
    // image must stay as it was.
    Changes changes;
};

// 0xA5 is 1010 0101 in binary, so the mask 0x30 picks out 10, which reads as 2. With six bytes,
// the last position that fits is 5 for a byte, 4 for a word and 2 for a dword. It is defined
// before the table because globals in one file are initialised in order.
const Bytes kSample = {0xA5, 0x00, 0x12, 0x34, 0x56, 0x78};

using C = PlainChip;

// Bit values are shifted to the mask's lowest set bit. Writing 1 under 0x30 clears 0xA5 to 0x85
// and adds 0x10, giving 0x95; writing 0xFF keeps only the two bits that fit and gives 0xB5. A mask
// of 0 has no lowest bit and so has its own cases. The comma in the write cases supplies the DWORD
// result. Position 0xFFFFFFFE guards the bounds check against overflow: adding 4 in 32 bits gives
// 2, which would seem to lie inside the view.
const std::vector<TypedCase> kTypedCases = {
    {"bits_under_mask", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetBits(b, n, 0, 0x30); }, 2, {}},
    {"bits_mask_0", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetBits(b, n, 0, 0); }, 0, {}},
    {"bits_low_bit", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetBits(b, n, 0, 0x01); }, 1, {}},
    {"set_bits_keeps_the_rest", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetBits(b, n, 0, 0x30, 1), DWORD{0}; }, 0, {{0, 0x95}}},
    {"set_bits_drops_what_passes_the_mask", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetBits(b, n, 0, 0x30, 0xFF), DWORD{0}; }, 0, {{0, 0xB5}}},
    {"set_bits_mask_0", kSample, [](C& c, BYTE* b, DWORD n) { return c.SetBits(b, n, 0, 0, 0xFF), DWORD{0}; },
     0, {}},
    {"byte", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetByte(b, n, 5); }, 0x78, {}},
    {"set_byte_low_byte", kSample, [](C& c, BYTE* b, DWORD n) { return c.SetByte(b, n, 1, 0x1C3), DWORD{0}; },
     0, {{1, 0xC3}}},
    {"word_be", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetWordBE(b, n, 2); }, 0x1234, {}},
    {"word_le", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetWordLE(b, n, 2); }, 0x3412, {}},
    {"set_word_be_high_byte_first", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetWordBE(b, n, 2, 0xBEEF), DWORD{0}; }, 0, {{2, 0xBE}, {3, 0xEF}}},
    {"set_word_be_then_word_le_exchanges", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetWordBE(b, n, 2, 0xBEEF), DWORD{c.GetWordLE(b, n, 2)}; }, 0xEFBE,
     {{2, 0xBE}, {3, 0xEF}}},
    {"set_word_le_low_byte_first", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetWordLE(b, n, 4, 0xBEEF), DWORD{0}; }, 0, {{4, 0xEF}, {5, 0xBE}}},
    {"dword_be", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetDwordBE(b, n, 2); }, 0x12345678, {}},
    {"dword_le", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetDwordLE(b, n, 2); }, 0x78563412, {}},
    {"set_dword_be", kSample, [](C& c, BYTE* b, DWORD n) { return c.SetDwordBE(b, n, 1, 0xCAFEF00D), DWORD{0}; },
     0, {{1, 0xCA}, {2, 0xFE}, {3, 0xF0}, {4, 0x0D}}},
    {"set_dword_le", kSample, [](C& c, BYTE* b, DWORD n) { return c.SetDwordLE(b, n, 1, 0xCAFEF00D), DWORD{0}; },
     0, {{1, 0x0D}, {2, 0xF0}, {3, 0xFE}, {4, 0xCA}}},

    // The last byte of each width.
    {"word_ending_at_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetWordBE(b, n, 4); }, 0x5678, {}},
    {"dword_ending_at_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetDwordLE(b, n, 2); },
     0x78563412, {}},

    // Past the end: 0 read, nothing written.
    {"bits_past_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetBits(b, n, 6, 0xFF); }, 0, {}},
    {"set_bits_past_the_end", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetBits(b, n, 6, 0xFF, 1), DWORD{0}; }, 0, {}},
    {"byte_past_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetByte(b, n, 6); }, 0, {}},
    {"set_byte_far_past_the_end", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetByte(b, n, 0xFFFFFFFF, 1), DWORD{0}; }, 0, {}},
    {"word_be_last_byte_past_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetWordBE(b, n, 5); }, 0,
     {}},
    {"word_le_last_byte_past_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetWordLE(b, n, 5); }, 0,
     {}},
    {"set_word_be_last_byte_past_the_end", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetWordBE(b, n, 5, 0xFFFF), DWORD{0}; }, 0, {}},
    {"set_word_le_last_byte_past_the_end", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetWordLE(b, n, 5, 0xFFFF), DWORD{0}; }, 0, {}},
    {"dword_be_last_byte_past_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetDwordBE(b, n, 3); },
     0, {}},
    {"dword_le_last_byte_past_the_end", kSample, [](C& c, BYTE* b, DWORD n) { return c.GetDwordLE(b, n, 3); },
     0, {}},
    {"set_dword_be_last_byte_past_the_end", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetDwordBE(b, n, 3, 0xFFFFFFFF), DWORD{0}; }, 0, {}},
    {"set_dword_le_last_byte_past_the_end", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.SetDwordLE(b, n, 3, 0xFFFFFFFF), DWORD{0}; }, 0, {}},
    {"dword_at_a_position_that_wraps", kSample,
     [](C& c, BYTE* b, DWORD n) { return c.GetDwordBE(b, n, 0xFFFFFFFE); }, 0, {}},

    // An enable position of a 128-byte vendor file can be 200: the byte
    // there is not the view's.
    {"byte_200_of_a_128_byte_view", Bytes(256, 0xFF),
     [](C& c, BYTE* b, DWORD) { return DWORD{c.GetByte(b, 128, 200)}; }, 0, {}},
    {"set_byte_200_of_a_128_byte_view", Bytes(256, 0xFF),
     [](C& c, BYTE* b, DWORD) { return c.SetByte(b, 128, 200, 0), DWORD{0}; }, 0, {}},
    {"bits_200_of_a_128_byte_view", Bytes(256, 0xFF),
     [](C& c, BYTE* b, DWORD) { return DWORD{c.GetBits(b, 128, 200, 0x01)}; }, 0, {}},

    // No view at all.
    {"null_view_reads_0", kSample, [](C& c, BYTE*, DWORD n) { return c.GetDwordBE(nullptr, n, 0); }, 0, {}},
    {"null_view_set_bits", kSample,
     [](C& c, BYTE*, DWORD n) { return c.SetBits(nullptr, n, 0, 0xFF, 1), DWORD{0}; }, 0, {}},
};

class TypedOps : public ::testing::TestWithParam<TypedCase> {};

TEST_P(TypedOps, ReadOrChangeOnlyTheirField) {
    const TypedCase& c = GetParam();
    PlainChip chip;
    // The operation works on a copy, so the table's image remains as the state to compare with.
    Bytes image = c.image;
    EXPECT_EQ(c.op(chip, image.data(), static_cast<DWORD>(image.size())), c.expected);
    // The whole buffer is compared, so a write that touches a neighbouring byte, or one past the
    // view but inside the buffer, fails the case.
    EXPECT_EQ(Differences(c.image, image), c.changes);
}

INSTANTIATE_TEST_SUITE_P(Cases, TypedOps, ::testing::ValuesIn(kTypedCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
