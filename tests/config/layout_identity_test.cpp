/*
 * Runs the layout getters and setters on a byte image and checks the result, the value handed back
 * and exactly which bytes changed. Small factories wrap functions of different signatures into one
 * Action form, so a single table can hold them; LayoutCases plays each row through RunCase. The
 * fixtures after it look at what a row does not show, such as the last write position, the rebuilt
 * string area and round trips. All operations find their field addresses through the description
 * behind g_pIcTypeIni, which the tests adjust with LoadSample and Apply before calling them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/layout_identity.h"
#include "config/layout_strings.h"
#include "layout_sample.h"

namespace {

using namespace layout_test;

constexpr char M1[] = "Vendor Info M1";

using WordGetter = bool (*)(const BYTE*, DWORD, WORD*);
using WordSetter = bool (*)(BYTE*, DWORD, const WORD*);
using EnableWriter = bool (*)(BYTE*, DWORD);
using TextGetter = bool (*)(const BYTE*, DWORD, std::wstring&);
using TextSetter = bool (*)(BYTE*, DWORD, const std::wstring&);

// Getters start from a value they must not touch unless they succeed.
constexpr WORD kUntouchedWord = 0xFFFF;
const std::wstring kUntouchedText = L"old";

// Word and text getters share one outcome form, so the word is turned into hex text. A getter that
// fails without writing shows as 0xFFFF, the starting value.
Action GetWord(WordGetter get) {
    return [get](BYTE* b, DWORD n) {
        WORD value = kUntouchedWord;
        const bool ok = get(b, n, &value);
        return Outcome{ok, HexValue(value)};
    };
}

// The value is captured by copy because the action runs long after the table was built. The
// checksum rows can be traced: byte 3 goes from 0x34 to 0xCD, up 0x99, and byte 5 from 0x78 to
// 0xCD, up 0x55. Byte 36 then holds 0xCE + 0x99 = 0x67 and 0xCE + 0x55 = 0x23, modulo 256. The
// high byte of 0xABCD is not written, as the default mask covers one byte.
Action SetWord(WordSetter set, WORD value) {
    return [set, value](BYTE* b, DWORD n) { return Outcome{set(b, n, &value), L""}; };
}

// Starting from 0xC4 each function touches one bit of byte 0x83: 0x01 gives 0xC5, 0x02 gives 0xC6,
// 0x08 gives 0xCC and 0x10 gives 0xD4, while the product string's 0x04 is cleared, giving 0xC0.
// The VID enable also renews the sum to 0xCE, the base of the other checksum rows, so byte 0x83 is
// not part of that sum. With a buffer of 0x83 bytes the target lies just outside: nothing is
// written, yet the call reports success.
Action Enable(EnableWriter set) {
    return [set](BYTE* b, DWORD n) { return Outcome{set(b, n), L""}; };
}

// The setter takes the tag by address; the lambda's own copy supplies it.
Action SetTag(BYTE tag) {
    return [tag](BYTE* b, DWORD n) { return Outcome{LayoutSetStringTag(b, n, &tag), L""}; };
}

// The answer takes the place of the success flag, so kFailed in a row means "not set" and not an
// error.
Action TagIsSet() {
    return [](BYTE* b, DWORD n) { return Outcome{LayoutIsStringTagSet(b, n), L""}; };
}

// The text starts as L"old", which shows whether a getter wrote to it. For the USB strings the
// buffer must have 128 bytes although the area ends at 0x60: 127 is refused. A container id at
// address 0 counts as success and still leaves the text alone.
Action GetText(TextGetter get) {
    return [get](BYTE* b, DWORD n) {
        std::wstring text = kUntouchedText;
        const bool ok = get(b, n, text);
        return Outcome{ok, text};
    };
}

// Two kinds of row need a closer look. Container id digits are taken by position: "g1" gives 0x01
// and "-a" gives 0x0A, and the separators are not checked. An inquiry setter writes its enable bit
// before it looks at the text field, so the row with offset 27 fails and has still changed byte
// 0x84. In the row where the bit lies inside the vendor field, the 'H' written afterwards covers
// it.
Action SetText(TextSetter set, std::wstring text) {
    return [set, text](BYTE* b, DWORD n) { return Outcome{set(b, n, text), L""}; };
}

// A false result has two forms here: an empty LUN string also empties the text, while an index
// above 7 leaves L"old" in it.
Action GetLunText(BYTE lun) {
    return [lun](BYTE* b, DWORD n) {
        std::wstring text = kUntouchedText;
        const bool ok = LayoutGetLunProdString(b, n, lun, text);
        return Outcome{ok, text};
    };
}

// The table uses this for refused calls; successful LUN writes rebuild the whole area and are
// tested in LayoutStringAreaTest.
Action SetLunText(BYTE lun, std::wstring text) {
    return [lun, text](BYTE* b, DWORD n) { return Outcome{LayoutSetLunProdString(b, n, lun, text), L""}; };
}

// Used in the rows whose layout has no string area, where the call must succeed and write nothing.
Action SetUsbStrings() {
    return [](BYTE* b, DWORD n) { return Outcome{LayoutSetUsbStrings(b, n, L"Cabra", L"Flux", L"42"), L""}; };
}

// Each case runs one operation on the sample image (or its first `length`
// bytes) and lists every image byte it changed.
const std::vector<Case> kCases = {
    // Identity fields: the default mask is one byte, also for 16-bit items.
    {"vid_default_mask_reads_low_byte", Ini::Sample, {}, GetWord(LayoutGetVID), {true, L"0x0034"}, {}},
    {"vid_full_mask", Ini::Sample, {{M1, "VID Mask", "0xFFFF"}}, GetWord(LayoutGetVID), {true, L"0x1234"}, {}},
    {"vid_little_endian", Ini::Sample, {{M1, "VID Mask", "0xFFFF"}, {M1, "VID DataMode", "22"}},
     GetWord(LayoutGetVID), {true, L"0x3412"}, {}},
    {"vid_32_bit_mode_keeps_the_low_16_bits", Ini::Sample,
     {{M1, "VID Mask", "0xFFFFFFFF"}, {M1, "VID DataMode", "41"}}, GetWord(LayoutGetVID), {true, L"0x5678"}, {}},
    {"vid_address_taken_as_a_byte", Ini::Sample, {{M1, "VID Addr", "0x104"}, {M1, "VID Mask", "0xFFFF"}},
     GetWord(LayoutGetVID), {true, L"0x5678"}, {}},
    {"vid_absent", Ini::Sample, {{M1, "VID AddrMode", "255"}}, GetWord(LayoutGetVID), {false, L"0xFFFF"}, {}},
    {"sspid_default", Ini::Sample, {}, GetWord(LayoutGetSSPID), {true, L"0x0078"}, {}},
    {"hspid_own_keys", Ini::Sample, {{M1, "HSPID Mask", "0xFF00"}}, GetWord(LayoutGetHSPID), {true, L"0x0056"}, {}},
    {"fspid_own_keys", Ini::Sample, {{M1, "FSPID Addr", "2"}}, GetWord(LayoutGetFSPID), {true, L"0x0034"}, {}},
    {"fw_version", Ini::Sample, {}, GetWord(LayoutGetFwVersion), {true, L"0x0123"}, {}},
    {"fw_version_absent", Ini::Sample, {{M1, "FWVER AddrMode", "255"}}, GetWord(LayoutGetFwVersion),
     {false, L"0xFFFF"}, {}},
    {"set_vid_sums", Ini::Sample, {}, SetWord(LayoutSetVID, 0xABCD), kOk, {{3, 0xCD}, {36, 0x67}}},
    {"set_vid_without_checksum_flag", Ini::Sample, {{M1, "VID Checksum", "0"}}, SetWord(LayoutSetVID, 0xABCD),
     kOk, {{3, 0xCD}}},
    {"set_sspid_sums_with_vid_checksum", Ini::Sample, {}, SetWord(LayoutSetSSPID, 0xABCD), kOk,
     {{5, 0xCD}, {36, 0x23}}},
    {"set_hspid_sums_with_vid_checksum", Ini::Sample, {}, SetWord(LayoutSetHSPID, 0xABCD), kOk,
     {{5, 0xCD}, {36, 0x23}}},
    {"set_fspid_never_sums", Ini::Sample, {}, SetWord(LayoutSetFSPID, 0xABCD), kOk, {{5, 0xCD}}},
    {"set_sspid_absent", Ini::Sample, {{M1, "SSPID DataMode", "255"}}, SetWord(LayoutSetSSPID, 1), kFailed, {}},

    // Enable bits of byte 0x83 (0xC4 in the sample).
    {"fun_vid_enable_sums", Ini::Sample, {}, Enable(LayoutSetFunVIDEnable), kOk, {{36, 0xCE}, {0x83, 0xC5}}},
    {"fun_vid_enable_mode_0_writes_nothing", Ini::Sample, {{M1, "FunVIDEnableMode", "0"}},
     Enable(LayoutSetFunVIDEnable), kOk, {}},
    {"fun_vid_enable_without_checksum_flag", Ini::Sample, {{M1, "FunVIDEnableChecksum", "0"}},
     Enable(LayoutSetFunVIDEnable), kOk, {{0x83, 0xC5}}},
    {"manu_string_enable", Ini::Sample, {}, Enable(LayoutSetManuStringEnable), kOk, {{0x83, 0xC6}}},
    {"prod_string_enable_clears", Ini::Sample, {}, Enable(LayoutSetProdStringEnable), kOk, {{0x83, 0xC0}}},
    {"seri_string_enable", Ini::Sample, {}, Enable(LayoutSetSeriStringEnable), kOk, {{0x83, 0xCC}}},
    {"cont_string_enable", Ini::Sample, {}, Enable(LayoutSetContStringEnable), kOk, {{0x83, 0xD4}}},
    {"enable_past_the_end_writes_nothing", Ini::Sample, {}, Enable(LayoutSetManuStringEnable), kOk, {}, 0x83},

    // String tag at 0x82.
    {"string_tag_set", Ini::Sample, {}, SetTag(STRING_TAG_VALID), kOk, {{0x82, 6}}},
    {"string_tag_not_set", Ini::Sample, {}, TagIsSet(), kFailed, {}},

    // USB strings and LUN product strings of the area at 0x28.
    {"manu_string", Ini::Sample, {}, GetText(LayoutGetManuString), {true, L"Acme"}, {}},
    {"prod_string", Ini::Sample, {}, GetText(LayoutGetProdString), {true, L"X1"}, {}},
    {"seri_string", Ini::Sample, {}, GetText(LayoutGetSeriString), {true, L"7"}, {}},
    {"strings_need_128_bytes", Ini::Sample, {}, GetText(LayoutGetManuString), {false, L"old"}, {}, 127},
    {"strings_in_128_bytes", Ini::Sample, {}, GetText(LayoutGetManuString), {true, L"Acme"}, {}, 128},
    {"no_string_area", Ini::Sample, {{M1, "Config DataMode", "255"}}, GetText(LayoutGetManuString),
     {false, L"old"}, {}},
    {"lun_string", Ini::Sample, {}, GetLunText(2), {true, L"SD"}, {}},
    {"empty_lun_string_empties_the_text", Ini::Sample, {}, GetLunText(0), {false, L""}, {}},
    {"lun_index_above_7", Ini::Sample, {}, GetLunText(8), {false, L"old"}, {}},
    {"set_usb_strings_without_area", Ini::Sample, {{M1, "Config DataMode", "255"}}, SetUsbStrings(), kOk, {}},
    {"set_lun_string_without_area", Ini::Sample, {{M1, "Config DataMode", "255"}}, SetLunText(0, L"MMC"),
     kFailed, {}},
    {"set_lun_string_above_7", Ini::Sample, {}, SetLunText(8, L"MMC"), kFailed, {}},

    // Container id at 0x70.
    {"container_id", Ini::Sample, {}, GetText(LayoutGetContainerId),
     {true, L"{00112233-4455-6677-8899-aabbccddeeff}"}, {}},
    {"container_id_ending_at_the_last_byte", Ini::Sample, {{M1, "Contain Addr", "0xF0"}},
     GetText(LayoutGetContainerId), {true, L"{00000000-0000-0000-0000-000000000000}"}, {}},
    {"container_id_past_the_end", Ini::Sample, {{M1, "Contain Addr", "0xF1"}}, GetText(LayoutGetContainerId),
     {false, L"old"}, {}},
    {"no_container_id", Ini::Sample, {{M1, "Contain Addr", "0"}}, GetText(LayoutGetContainerId),
     {true, L"old"}, {}},
    {"set_container_id", Ini::Sample, {},
     SetText(LayoutSetContainerId, L"{FFEEDDCC-BBAA-9988-7766-554433221100}"), kOk,
     {{0x70, 0xFF}, {0x71, 0xEE}, {0x72, 0xDD}, {0x73, 0xCC}, {0x74, 0xBB}, {0x75, 0xAA},
      {0x76, 0x99}, {0x77, 0x88}, {0x78, 0x77}, {0x79, 0x66}, {0x7A, 0x55}, {0x7B, 0x44},
      {0x7C, 0x33}, {0x7D, 0x22}, {0x7E, 0x11}, {0x7F, 0x00}}},
    {"set_container_id_other_characters_count_0", Ini::Sample, {},
     SetText(LayoutSetContainerId, L"{g1112233x4455x6677x8899x-abbccddeeff)"), kOk, {{0x70, 0x01}, {0x7A, 0x0A}}},
    {"set_container_id_short_text", Ini::Sample, {},
     SetText(LayoutSetContainerId, L"{FFEEDDCC-BBAA-9988-7766-5544332211}"), kFailed, {}},
    {"set_container_id_past_the_end", Ini::Sample, {{M1, "Contain Addr", "0xF1"}},
     SetText(LayoutSetContainerId, L"{FFEEDDCC-BBAA-9988-7766-554433221100}"), kFailed, {}},
    {"set_no_container_id", Ini::Sample, {{M1, "Contain Addr", "0"}},
     SetText(LayoutSetContainerId, L"{FFEEDDCC-BBAA-9988-7766-554433221100}"), kOk, {}},

    // Inquiry texts below the configuration offset 0x60; the inquiry-text
    // enable is bit 0x04 of byte 0x84.
    {"inquiry_vendor", Ini::Sample, {}, GetText(LayoutGetInquiryVendor), {true, L"CABRA"}, {}},
    {"inquiry_product", Ini::Sample, {}, GetText(LayoutGetInquiryProduct), {true, L"Flux Reader"}, {}},
    {"inquiry_revision", Ini::Sample, {}, GetText(LayoutGetInquiryRevision), {true, L"1.0"}, {}},
    {"set_inquiry_revision", Ini::Sample, {}, SetText(LayoutSetInquiryRevision, L"2"), kOk,
     {{0x5C, '2'}, {0x5D, ' '}, {0x5E, ' '}, {0x84, 0x04}}},
    // PreOffset 0xBB moves the offset to 27, 0xBC to 28.
    {"offset_27_vendor", Ini::Sample, {{M1, "PreOffset", "0xBB"}}, GetText(LayoutGetInquiryVendor),
     {false, L"old"}, {}},
    {"offset_27_revision", Ini::Sample, {{M1, "PreOffset", "0xBB"}}, GetText(LayoutGetInquiryRevision),
     {false, L"old"}, {}},
    {"offset_27_setter_still_writes_the_enable", Ini::Sample, {{M1, "PreOffset", "0xBB"}},
     SetText(LayoutSetInquiryVendor, L"HUB"), kFailed, {{0x84, 0x04}}},
    {"offset_28_vendor_at_0", Ini::Sample, {{M1, "PreOffset", "0xBC"}}, SetText(LayoutSetInquiryVendor, L"HUB"),
     kOk, {{0, 'H'}, {1, 'U'}, {2, 'B'}, {3, ' '}, {4, ' '}, {5, ' '}, {6, ' '}, {7, ' '}, {0x84, 0x04}}},
    // The enable bit inside the vendor field is written first, so the
    // text covers it.
    {"set_inquiry_enable_before_the_text", Ini::Sample,
     {{"Vendor Info P2", "LunStr FunEnableAddr", "0x44"}, {"Vendor Info P2", "LunStr FunEnableMask", "0x80"}},
     SetText(LayoutSetInquiryVendor, L"HUB"), kOk, {{0x44, 'H'}, {0x45, 'U'}, {0x47, ' '}, {0x48, ' '}}},
    {"no_configuration_offset", Ini::Sample, {{M1, "Config DataMode", "255"}}, GetText(LayoutGetInquiryVendor),
     {false, L"old"}, {}},
    {"product_field_past_the_end", Ini::Sample, {}, GetText(LayoutGetInquiryProduct), {false, L"old"}, {}, 0x5B},
    {"vendor_field_inside_a_short_buffer", Ini::Sample, {}, GetText(LayoutGetInquiryVendor),
     {true, L"CABRA"}, {}, 0x4C},
    {"set_product_past_the_end", Ini::Sample, {}, SetText(LayoutSetInquiryProduct, L"AB"), kFailed, {}, 0x5B},

    // With no keys at all every default holds.
    {"empty_vid", Ini::Empty, {}, GetWord(LayoutGetVID), {true, L"0x0034"}, {}},
    {"empty_pids", Ini::Empty, {}, GetWord(LayoutGetFSPID), {true, L"0x0078"}, {}},
    {"empty_fw_version", Ini::Empty, {}, GetWord(LayoutGetFwVersion), {true, L"0x0000"}, {}},
    {"empty_set_vid_never_sums", Ini::Empty, {}, SetWord(LayoutSetVID, 0xABCD), kOk, {{3, 0xCD}}},
    {"empty_fun_vid_enable", Ini::Empty, {}, Enable(LayoutSetFunVIDEnable), kOk, {}},
    {"empty_string_tag_absent", Ini::Empty, {}, SetTag(STRING_TAG_VALID), kFailed, {}},
    {"empty_no_strings", Ini::Empty, {}, GetText(LayoutGetProdString), {false, L"old"}, {}},
    {"empty_set_usb_strings", Ini::Empty, {}, SetUsbStrings(), kOk, {}},
    {"empty_no_container_id", Ini::Empty, {}, GetText(LayoutGetContainerId), {true, L"old"}, {}},
    {"empty_no_inquiry", Ini::Empty, {}, SetText(LayoutSetInquiryProduct, L"AB"), kFailed, {}},
};

// The inquiry rows rest on this sum: the three texts fill the 28 bytes below the configuration
// offset. PreOffset 0xBB moves 0x60 to 96 + 187 = 283, which is 27 modulo 256, so the block no
// longer fits and even the revision, nearest to the offset, is refused. With 0xBC the offset is 28
// and the vendor text starts at byte 0.
class LayoutCases : public LayoutTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LayoutCases, GiveTheirResultAndChangeOnlyTheirBytes) {
    // The fixture's image and description are handed over by the test, so every row works on its
    // own fresh pair and no row depends on the one before.
    RunCase(GetParam(), m_ini, image);
}

INSTANTIATE_TEST_SUITE_P(Sample, LayoutCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// String tag

class LayoutStringTagTest : public LayoutTest {};

TEST_F(LayoutStringTagTest, SettingTheTagMakesItSet) {
    LoadSample();
    const BYTE tag = STRING_TAG_VALID;
    ASSERT_TRUE(LayoutSetStringTag(Data(), kImageLength, &tag));
    EXPECT_TRUE(LayoutIsStringTagSet(Data(), kImageLength));
    // The position kept is the start of the field written last. Later tests expect 0x28 for the
    // string area, 0x70 for the container id and 0x4C for the product text, whose enable bit at
    // 0x84 is written earlier.
    EXPECT_EQ(m_ini.m_byLastWritePos, 0x82);
}

TEST_F(LayoutStringTagTest, WithoutADataModeTheAddressedByteAloneDecides) {
    // Address and mask are given but no data mode, so there is no readable field and the check
    // falls back to the byte itself.
    Apply({{M1, "StringTagAddr", "20"}, {M1, "StringTagMask", "0xFF"}});
    image[20] = 6;
    EXPECT_TRUE(LayoutIsStringTagSet(Data(), kImageLength));
    image[20] = 7;
    EXPECT_FALSE(LayoutIsStringTagSet(Data(), kImageLength));

    const BYTE tag = STRING_TAG_VALID;
    // Writing has no such fallback: without a data mode the setter fails and the 7 stays.
    EXPECT_FALSE(LayoutSetStringTag(Data(), kImageLength, &tag));
    EXPECT_EQ(image[20], 7);
}

TEST_F(LayoutStringTagTest, TheAddressedByteIsTakenUnderTheMask) {
    Apply({{M1, "StringTagAddr", "20"}, {M1, "StringTagMask", "0xF0"}});
    // 0x6A under the mask 0xF0 leaves 0x60, which moved down to the mask's lowest bit is 6, the
    // tag value.
    image[20] = 0x6A;
    EXPECT_TRUE(LayoutIsStringTagSet(Data(), kImageLength));
    EXPECT_FALSE(LayoutIsStringTagSet(Data(), 20));  // the byte lies past the buffer
}

TEST_F(LayoutStringTagTest, AReadableFieldHasTheLastWord) {
    LoadSample();
    // The field reads 0x82 relative to the configuration offset, at 0xE2,
    // while the absolute byte 0x82 holds the tag.
    Apply({{M1, "StringTagAddrMode", "115"}});
    image[0x82] = 6;
    // The plain byte matches, but the field can be read and does not, so the answer is no. Byte
    // 0x82 keeps its 6 below, which leaves the field as the one thing that changes the answer.
    EXPECT_FALSE(LayoutIsStringTagSet(Data(), kImageLength));
    image[0xE2] = 6;
    EXPECT_TRUE(LayoutIsStringTagSet(Data(), kImageLength));
}

// ---------------------------------------------------------------------------
// Writing the string area

class LayoutStringAreaTest : public LayoutTest {
protected:
    void SetUp() override {
        LoadSample();
        // Taken after LoadSample and kept as it is, so AreaOf can supply the original inquiry
        // texts after the image has been written to.
        sample = image;
    }

    // The area from 0x28 up to the configuration offset 0x60.
    Bytes Area() const { return Bytes(image.begin() + 0x28, image.begin() + 0x60); }

    // The area after a build: the descriptors, zeros up to the inquiry texts
    // in its last 28 bytes (0x44-0x5F), and those texts as the sample holds
    // them.
    Bytes AreaOf(std::initializer_list<BYTE> descriptors) const {
        Bytes area(descriptors);
        // Leaves 28 bytes for the descriptors, filled up with zeros; with the 28 bytes of inquiry
        // text this makes the 56 bytes of Area(). A longer list would be cut here, so expected
        // descriptors must fit.
        area.resize(0x44 - 0x28, 0);
        area.insert(area.end(), sample.begin() + 0x44, sample.begin() + 0x60);
        return area;
    }

    Bytes sample;

    // Every byte outside the area is as it was.
    void ExpectOnlyTheAreaChanged(const Bytes& before) const {
        // Differences lists positions with their new values, so a stray write is reported by place
        // and content.
        for (const auto& [pos, value] : Differences(before, image)) {
            EXPECT_TRUE(pos >= 0x28 && pos < 0x60) << "byte " << pos << " became " << value;
        }
    }
};

TEST_F(LayoutStringAreaTest, UsbStringsReplaceTheMainStringsAndKeepTheLunStrings) {
    const Bytes before = image;
    // Each descriptor starts with its length, counting the length and type bytes: "Cabra" gives 2
    // + 5 = 7. A LUN string adds its index times 32, so "SD" of LUN 2 starts with 64 + 4 = 0x44.
    // The four descriptors take 7 + 6 + 4 + 4 = 21 bytes, and 7 zeros follow. "SD" is not among
    // the arguments: the call has to carry it over from the old area.
    ASSERT_TRUE(LayoutSetUsbStrings(Data(), kImageLength, L"Cabra", L"Flux", L"42"));

    // The area is rewritten, zeros after the last descriptor up to the
    // inquiry texts.
    EXPECT_EQ(Area(), AreaOf({0x07, 0x03, 'C', 'a', 'b', 'r', 'a', 0x06, 0x03, 'F', 'l', 'u', 'x', 0x04,
                              0x03, '4', '2', 0x44, 0x03, 'S', 'D'}));
    ExpectOnlyTheAreaChanged(before);
    EXPECT_EQ(m_ini.m_byLastWritePos, 0x28);

    std::wstring text;
    EXPECT_TRUE(LayoutGetProdString(Data(), kImageLength, text));
    EXPECT_EQ(text, L"Flux");
}

TEST_F(LayoutStringAreaTest, StringsThatDoNotFitChangeNothing) {
    const Bytes before = image;
    const std::wstring twenty(20, L'x');
    // Three strings of 20 characters need 3 * 22 = 66 bytes, more than the 56 of the whole area.
    // The check comes before any write, so no half-built area is left.
    EXPECT_FALSE(LayoutSetUsbStrings(Data(), kImageLength, twenty, twenty, twenty));
    EXPECT_EQ(image, before);
}

// LayoutSetUsbStrings on the first `length` bytes of the sample image, whose
// area lies at 0x28-0x5F, with the sample layout or one without a string
// area. The whole image is compared, so every byte changed shows.
struct UsbStringsLengthCase {
    const char* name;
    // The length told to the function; the image behind it is always full size, so a write past
    // this length is visible.
    DWORD length;
    bool layoutHasArea;
    // Kept apart from areaRewritten because a layout without an area succeeds while writing
    // nothing.
    bool ok;
    bool areaRewritten;
};

void PrintTo(const UsbStringsLengthCase& c, std::ostream* os) {
    *os << c.name;
}

// The area ends at 0x60, which is 96, so 80 bytes are too few and 112 are enough. The rows with
// 112 and 127 show that the setter does not share the getters' need for 128 bytes. Without an area
// even 40 bytes give success, as there is nothing to fit.
const UsbStringsLengthCase kUsbStringsLengths[] = {
    {"area_40_bytes_lies_past_the_end", 40, true, false, false},
    {"area_80_bytes_ends_past_the_end", 80, true, false, false},
    {"area_112_bytes", 112, true, true, true},
    {"area_127_bytes", 127, true, true, true},
    {"area_128_bytes", 128, true, true, true},
    {"area_256_bytes", 256, true, true, true},
    {"no_area_40_bytes", 40, false, true, false},
    {"no_area_112_bytes", 112, false, true, false},
    {"no_area_127_bytes", 127, false, true, false},
    {"no_area_128_bytes", 128, false, true, false},
    {"no_area_256_bytes", 256, false, true, false},
};

class UsbStringsLengths : public LayoutStringAreaTest,
                          public ::testing::WithParamInterface<UsbStringsLengthCase> {};

TEST_P(UsbStringsLengths, RewriteTheAreaWhereverItFitsAndNothingElse) {
    const UsbStringsLengthCase& c = GetParam();
    // The value 255 switches off the field that gives the configuration offset, and the string
    // area goes with it.
    if (!c.layoutHasArea) Apply({{M1, "Config DataMode", "255"}});
    Bytes expected = image;
    if (c.areaRewritten) {
        const Bytes area = AreaOf({0x07, 0x03, 'C', 'a', 'b', 'r', 'a', 0x06, 0x03, 'F', 'l', 'u', 'x', 0x04,
                                   0x03, '4', '2', 0x44, 0x03, 'S', 'D'});
        std::copy(area.begin(), area.end(), expected.begin() + 0x28);
    }
    EXPECT_EQ(LayoutSetUsbStrings(Data(), c.length, L"Cabra", L"Flux", L"42"), c.ok);
    // Compares with the expected image and not with the old one, so both a missing write and an
    // extra one appear as a difference.
    EXPECT_EQ(Differences(expected, image), Changes{}) << "bytes that differ from the expected image";
}

INSTANTIATE_TEST_SUITE_P(Lengths, UsbStringsLengths, ::testing::ValuesIn(kUsbStringsLengths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayoutStringAreaTest, ALunStringIsWrittenAfterItsEnableBit) {
    const Bytes before = image;
    ASSERT_TRUE(LayoutSetLunProdString(Data(), kImageLength, 0, L"MMC"));

    // The LUN strings' enable bit is 0x20: 0xC4 becomes 0xE4.
    EXPECT_EQ(image[0x83], 0xE4);
    // The new string of LUN 0 has the start byte 0 * 32 + 5 and comes before the one of LUN 2,
    // while the three main strings are carried over unchanged.
    EXPECT_EQ(Area(), AreaOf({0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1', 0x03, 0x03, '7', 0x05,
                              0x03, 'M', 'M', 'C', 0x44, 0x03, 'S', 'D'}));
    // The enable byte lies outside the area and was checked above; putting it back lets the helper
    // test the remaining bytes.
    image[0x83] = before[0x83];
    ExpectOnlyTheAreaChanged(before);
}

TEST_F(LayoutStringAreaTest, ALunStringThatDoesNotFitFailsAfterItsEnableBit) {
    LayoutSetUsbStrings(Data(), kImageLength, std::wstring(30, L'm'), L"p", L"s");
    // Taken after the first call, so the comparison shows the effect of the LUN call alone.
    const Bytes before = image;
    EXPECT_FALSE(LayoutSetLunProdString(Data(), kImageLength, 1, std::wstring(29, L'x')));
    // The enable bit is set before the area is built and is not taken back on failure. LUN 1 uses
    // the same bit as LUN 0 above.
    EXPECT_EQ(Differences(before, image), (Changes{{0x83, 0xE4}}));
}

// ---------------------------------------------------------------------------
// Container id

class LayoutContainerIdTest : public LayoutTest {
protected:
    void SetUp() override { LoadSample(); }
};

TEST_F(LayoutContainerIdTest, UpperCaseTextGivesTheSameBytesAsItsLowerCaseForm) {
    std::wstring text;
    ASSERT_TRUE(LayoutGetContainerId(Data(), kImageLength, text));
    const Bytes before = image;
    // The text set below stands for the bytes already there, so they are cleared first; otherwise
    // a setter that wrote nothing would pass.
    for (int i = 0; i < 16; ++i) image[0x70 + i] = 0;

    ASSERT_TRUE(LayoutSetContainerId(Data(), kImageLength, L"{00112233-4455-6677-8899-AABBCCDDEEFF}"));
    EXPECT_EQ(image, before);
    EXPECT_EQ(m_ini.m_byLastWritePos, 0x70);
    std::wstring again;
    ASSERT_TRUE(LayoutGetContainerId(Data(), kImageLength, again));
    // The getter writes lower-case digits whatever case the id was set with, so the two texts are
    // equal.
    EXPECT_EQ(again, text);
}

// ---------------------------------------------------------------------------
// Inquiry texts

struct InquiryReadCase {
    const char* name;
    // Must be exactly 16 characters: a shorter one would leave part of the sample's text in the
    // field, a longer one would run into the revision at 0x5C.
    std::string field;  // the 16 bytes of the product field
    std::wstring text;
};

void PrintTo(const InquiryReadCase& c, std::ostream* os) {
    *os << c.name;
}

// The order of the two steps shows in the middle rows. "AB  " before zero bytes ends in a zero, so
// no space is dropped and the blanks stay. "AB", a zero and spaces loses the spaces first and then
// ends at the zero. The explicit count 3 keeps that zero in the string. In the last row 0xE9 and
// 0x80 are read as Windows-1252.
const InquiryReadCase kInquiryReads[] = {
    {"ten_characters_then_spaces", "Card Reads      ", L"Card Reads"},
    {"sixteen_characters", "ABCDEFGHIJKLMNOP", L"ABCDEFGHIJKLMNOP"},
    {"blanks_before_zero_bytes_stay", std::string("AB  ") + std::string(12, '\0'), L"AB  "},
    {"spaces_after_a_zero_byte_go", std::string("AB\0", 3) + std::string(13, ' '), L"AB"},
    {"only_spaces", std::string(16, ' '), L""},
    {"code_page_text", "Caf\xE9 \x80" + std::string(10, ' '), L"Caf\u00e9 \u20ac"},
};

class LayoutInquiryReadTable : public LayoutTest, public ::testing::WithParamInterface<InquiryReadCase> {};

TEST_P(LayoutInquiryReadTable, DropsTrailingSpacesThenEndsAtAZeroByte) {
    LoadSample();
    PutText(image, 0x4C, GetParam().field);
    std::wstring text;
    ASSERT_TRUE(LayoutGetInquiryProduct(Data(), kImageLength, text));
    EXPECT_EQ(text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Fields, LayoutInquiryReadTable, ::testing::ValuesIn(kInquiryReads),
                         [](const auto& info) { return std::string(info.param.name); });

class LayoutInquiryWriteTest : public LayoutTest {
protected:
    void SetUp() override { LoadSample(); }
    // The raw field, 0x4C to 0x5B, with its padding; the getter would drop the trailing spaces
    // that these tests need to see.
    std::string Product() const { return std::string(image.begin() + 0x4C, image.begin() + 0x5C); }
};

TEST_F(LayoutInquiryWriteTest, AShortTextIsPaddedWithSpaces) {
    ASSERT_TRUE(LayoutSetInquiryProduct(Data(), kImageLength, L"AB"));
    EXPECT_EQ(Product(), "AB" + std::string(14, ' '));
    EXPECT_EQ(m_ini.m_byLastWritePos, 0x4C);
}

TEST_F(LayoutInquiryWriteTest, ALongTextKeepsItsFirstSixteenBytes) {
    const Bytes before = image;
    // The text has 20 characters for a field of 16; the surplus is cut and the call still
    // succeeds.
    ASSERT_TRUE(LayoutSetInquiryProduct(Data(), kImageLength, L"ABCDEFGHIJKLMNOPQRST"));
    EXPECT_EQ(Product(), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(image[0x5C], before[0x5C]);  // the revision that follows
}

TEST_F(LayoutInquiryWriteTest, ATextReadsBackAsWritten) {
    // The accented letter has to pass the code page in both directions, so a mismatch between
    // setter and getter would show.
    ASSERT_TRUE(LayoutSetInquiryVendor(Data(), kImageLength, L"Caf\u00e9"));
    std::wstring text;
    ASSERT_TRUE(LayoutGetInquiryVendor(Data(), kImageLength, text));
    EXPECT_EQ(text, L"Caf\u00e9");
}

// ---------------------------------------------------------------------------
// Pre-offset and a missing chip-type description

TEST_F(LayoutTest, PreOffsetIsSigned) {
    EXPECT_EQ(LayoutGetPreOffset(), 0);
    Apply({{M1, "PreOffset", "-16"}});
    EXPECT_EQ(LayoutGetPreOffset(), -16);
    // Read as an unsigned number this is 4294967280, the same 32 bits as -16, so both spellings
    // must give one offset.
    Apply({{M1, "PreOffset", "0xFFFFFFF0"}});
    EXPECT_EQ(LayoutGetPreOffset(), -16);
}

TEST_F(LayoutTest, WithoutADescriptionEveryOperationFailsAndChangesNothing) {
    // Removes the description while the buffer, length and arguments stay valid, so each failure
    // below comes from the null pointer alone.
    g_pIcTypeIni = nullptr;
    const Bytes before = image;
    BYTE* b = Data();
    WORD word = 0x1111;
    BYTE tag = STRING_TAG_VALID;
    std::wstring text = L"old";
    EXPECT_FALSE(LayoutGetVID(b, kImageLength, &word));
    EXPECT_FALSE(LayoutGetFwVersion(b, kImageLength, &word));
    EXPECT_FALSE(LayoutSetHSPID(b, kImageLength, &word));
    EXPECT_FALSE(LayoutSetFunVIDEnable(b, kImageLength));
    EXPECT_FALSE(LayoutSetSeriStringEnable(b, kImageLength));
    EXPECT_FALSE(LayoutSetStringTag(b, kImageLength, &tag));
    EXPECT_FALSE(LayoutIsStringTagSet(b, kImageLength));
    EXPECT_FALSE(LayoutGetManuString(b, kImageLength, text));
    // Differs from a description that merely lacks a string area, where the same call reports
    // success.
    EXPECT_FALSE(LayoutSetUsbStrings(b, kImageLength, L"a", L"b", L"c"));
    EXPECT_FALSE(LayoutSetLunProdString(b, kImageLength, 0, L"a"));
    EXPECT_FALSE(LayoutGetContainerId(b, kImageLength, text));
    EXPECT_FALSE(LayoutSetContainerId(b, kImageLength, L"{00112233-4455-6677-8899-aabbccddeeff}"));
    EXPECT_FALSE(LayoutGetInquiryRevision(b, kImageLength, text));
    EXPECT_FALSE(LayoutSetInquiryRevision(b, kImageLength, L"x"));
    EXPECT_EQ(LayoutGetPreOffset(), 0);
    // Failed getters must leave the caller's variables alone, and the setters must not have got as
    // far as an enable bit.
    EXPECT_EQ(word, 0x1111);
    EXPECT_EQ(text, L"old");
    EXPECT_EQ(image, before);
}

TEST_F(LayoutTest, AMissingBufferIsRefused) {
    // With the sample loaded these calls would succeed, so the null argument is the one reason for
    // the refusal. It may be the buffer or the value pointer, for getters and setters alike.
    LoadSample();
    WORD word = 0x1111;
    std::wstring text = L"old";
    EXPECT_FALSE(LayoutGetVID(nullptr, kImageLength, &word));
    EXPECT_FALSE(LayoutGetVID(Data(), kImageLength, nullptr));
    EXPECT_FALSE(LayoutSetVID(Data(), kImageLength, nullptr));
    EXPECT_FALSE(LayoutSetManuStringEnable(nullptr, kImageLength));
    EXPECT_FALSE(LayoutGetSeriString(nullptr, kImageLength, text));
    EXPECT_FALSE(LayoutSetUsbStrings(nullptr, kImageLength, L"a", L"b", L"c"));
    EXPECT_FALSE(LayoutGetContainerId(nullptr, kImageLength, text));
    EXPECT_FALSE(LayoutSetInquiryVendor(nullptr, kImageLength, L"x"));
    EXPECT_EQ(word, 0x1111);
    EXPECT_EQ(text, L"old");
}

}  // namespace
