/*
 * Checks the layout operations for LUN addresses and configuration, port numbers and totals, the
 * all-combo switch and LUN texts against a sample image and its INI. Small factories bind
 * arguments into an Action, and a table pairs those with INI edits, the expected outcome and the
 * bytes expected to change. RunCase prepares the INI, runs the action and compares both. A second
 * table covers text placement, which works on a string instead of the image. Separate tests hold
 * what a row cannot express: two calls in sequence, a null result pointer, guard bytes and a
 * missing description.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "config/layout_lun_port.h"
#include "layout_sample.h"

namespace {

using namespace layout_test;

// IniEdit keeps bare pointers, so these section names are static arrays that outlive the tables
// built from them.
constexpr char M1[] = "Vendor Info M1";
constexpr char P2[] = "Vendor Info P2";
constexpr char S2[] = "Vendor Info S2";

// Getters start from a value they must not touch unless they succeed.
constexpr BYTE kUntouched = 0xFF;

// The lambda captures by value because it runs long after this call has returned. The address
// wraps to a byte: offset 0x60 plus PreOffset 0xC0 plus LunAddr_2 of 5 is 0x125, reported as 0x25.
// A missing address key adds nothing, so LUN 3 gives 0x60.
Action LunAddr(BYTE lun) {
    return [lun](BYTE* b, DWORD n) {
        BYTE addr = kUntouched;
        const bool ok = LayoutGetLunAddr(b, n, lun, &addr);
        return Outcome{ok, HexValue(addr)};
    };
}

// The value comes back shifted down to the mask's lowest bit: byte 0x0F under mask 0x0C gives
// 0x0C, reported as 3. HexValue is applied on failure too, so a failing row expects 0x00FF, the
// untouched start value.
Action LunConfig(BYTE lun, BYTE mask) {
    return [lun, mask](BYTE* b, DWORD n) {
        BYTE value = kUntouched;
        const bool ok = LayoutGetLunConfig(b, n, lun, mask, &value);
        return Outcome{ok, HexValue(value)};
    };
}

// Setters hand nothing back, hence the empty text that kOk and kFailed also carry. The enable bit
// is written first and stays set even if the field write fails. When both share byte 0x90, 0x0F
// becomes 0x8F and the full-mask write then leaves 0x05; the reverse order would leave 0x85.
Action SetLunConfig(BYTE lun, BYTE mask, BYTE value) {
    return [lun, mask, value](BYTE* b, DWORD n) {
        return Outcome{LayoutSetLunConfig(b, n, lun, mask, &value), L""};
    };
}

// Roles 1 and 2 share byte 0xA0: 0x21 reads as 1 for role 1 and 2 for role 2. Without a mask key
// the whole byte is the value.
Action PortMap(BYTE role) {
    return [role](BYTE* b, DWORD n) {
        BYTE value = kUntouched;
        const bool ok = LayoutGetPortMap(b, n, role, &value);
        return Outcome{ok, HexValue(value)};
    };
}

// The value is shifted into its mask and the excess dropped: 0x1F for role 2 becomes 0xF0, and
// joined with role 1's kept 1 makes 0xF1.
Action SetPortMap(BYTE role, BYTE value) {
    return [role, value](BYTE* b, DWORD n) { return Outcome{LayoutSetPortMap(b, n, role, &value), L""}; };
}

// Taking the setter as a pointer lets both totals share one factory. They occupy the two halves of
// byte 0xA1: a U3 total of 5 gives 0x05, a U2 total of 3 gives 0x30.
Action SetTotal(bool (*set)(BYTE*, DWORD, const BYTE*), BYTE value) {
    return [set, value](BYTE* b, DWORD n) { return Outcome{set(b, n, &value), L""}; };
}

// The INI mode decides the polarity of bit 0x80 in byte 0x85. Mode 11 sets it for a nonzero input,
// mode 12 for zero; modes 0 and 13 succeed and change nothing, as does an empty INI.
Action AllCombo(BYTE on) {
    return [on](BYTE* b, DWORD n) { return Outcome{LayoutSetAllComboMode(b, n, &on), L""}; };
}

Action LunStrMode() {
    return [](BYTE* b, DWORD n) {
        BYTE value = kUntouched;
        const bool ok = LayoutGetLunStrMode(b, n, &value);
        return Outcome{ok, HexValue(value)};
    };
}

// As with the LUN configuration, the enable bit goes first. Placed in byte 0x86 itself, it is
// overwritten by the field, so 0x05 is expected and not 0x85.
Action SetLunStrMode(BYTE value) {
    return [value](BYTE* b, DWORD n) { return Outcome{LayoutSetLunStrMode(b, n, &value), L""}; };
}

// The sample's configuration offset is 0x60; the enable bits of the LUN
// configuration, the port assignment and the LUN text mode are bits 0x01,
// 0x02 and 0x04 of byte 0x84.
const std::vector<Case> kCases = {
    {"lun_addr_relative", Ini::Sample, {}, LunAddr(0), {true, L"0x0090"}, {}},
    {"lun_addr_modulo_256", Ini::Sample, {}, LunAddr(7), {true, L"0x0050"}, {}},
    {"lun_addr_key_missing", Ini::Sample, {}, LunAddr(3), {true, L"0x0060"}, {}},
    {"lun_addr_with_pre_offset", Ini::Sample, {{M1, "PreOffset", "0xC0"}, {P2, "LunAddr_2", "5"}}, LunAddr(2),
     {true, L"0x0025"}, {}},
    {"lun_addr_without_configuration_byte", Ini::Sample, {{M1, "Config DataMode", "255"}}, LunAddr(2),
     {true, L"0x0032"}, {}},
    {"lun_addr_absolute", Ini::Sample, {{P2, "LUN AddrMode", "100"}}, LunAddr(2), {true, L"0x0032"}, {}},
    {"lun_addr_without_address_mode", Ini::Empty, {{P2, "LunAddr_2", "0x105"}}, LunAddr(2), {true, L"0x0005"}, {}},
    {"lun_config_without_address_mode", Ini::Empty, {{P2, "LunAddr_2", "5"}, {P2, "LUN DataMode", "10"}},
     LunConfig(2, 0xFF), {false, L"0x00FF"}, {}},
    {"lun_config_under_the_callers_mask", Ini::Sample, {}, LunConfig(0, 0x04), {true, L"0x0001"}, {}},
    {"lun_config_several_bits", Ini::Sample, {}, LunConfig(2, 0x0C), {true, L"0x0003"}, {}},
    {"lun_config_past_the_end", Ini::Sample, {}, LunConfig(2, 0xFF), {false, L"0x00FF"}, {}, 0x92},
    {"set_lun_config_enable_first", Ini::Sample, {}, SetLunConfig(0, 0x04, 0), kOk, {{0x84, 0x01}, {0x90, 0x0B}}},
    // An enable bit in the field's own byte shows which went first.
    {"set_lun_config_enable_before_the_field", Ini::Sample,
     {{P2, "LUN FunEnableAddr", "0x90"}, {P2, "LUN FunEnableMask", "0x80"}}, SetLunConfig(0, 0xFF, 0x05), kOk,
     {{0x90, 0x05}}},
    {"set_lun_config_absent_still_writes_the_enable", Ini::Sample, {{P2, "LUN AddrMode", "255"}},
     SetLunConfig(0, 0x04, 0), kFailed, {{0x84, 0x01}}},
    {"set_lun_config_past_the_end", Ini::Sample, {}, SetLunConfig(2, 0x04, 0), kFailed, {{0x84, 0x01}}, 0x92},

    {"port_role_1", Ini::Sample, {}, PortMap(1), {true, L"0x0001"}, {}},
    {"port_role_2", Ini::Sample, {}, PortMap(2), {true, L"0x0002"}, {}},
    {"port_mask_missing_is_255", Ini::Sample, {{P2, "PortAddr_3", "0xA0"}}, PortMap(3), {true, L"0x0021"}, {}},
    {"port_absent", Ini::Sample, {{P2, "Port AddrMode", "255"}}, PortMap(1), {false, L"0x00FF"}, {}},
    {"set_port_role_1", Ini::Sample, {}, SetPortMap(1, 5), kOk, {{0x84, 0x02}, {0xA0, 0x25}}},
    {"set_port_role_2_drops_bits_outside_the_mask", Ini::Sample, {}, SetPortMap(2, 0x1F), kOk,
     {{0x84, 0x02}, {0xA0, 0xF1}}},
    {"set_port_keys_missing_address_0_mask_255", Ini::Sample, {}, SetPortMap(4, 0xA5), kOk,
     {{0, 0xA5}, {0x84, 0x02}}},
    {"set_port_enable_before_the_field", Ini::Sample,
     {{P2, "PortEnableAddr", "0xA0"}, {P2, "PortEnableMask", "0x80"}}, SetPortMap(1, 5), kOk, {{0xA0, 0xA5}}},
    {"set_port_past_the_end", Ini::Sample, {}, SetPortMap(1, 5), kFailed, {{0x84, 0x02}}, 0xA0},

    {"total_u3", Ini::Sample, {}, SetTotal(LayoutSetTotalU3Port, 5), kOk, {{0xA1, 0x05}}},
    {"total_u2", Ini::Sample, {}, SetTotal(LayoutSetTotalU2Port, 3), kOk, {{0xA1, 0x30}}},
    {"total_u3_absent", Ini::Sample, {{P2, "TotalU3Port DataMode", "255"}}, SetTotal(LayoutSetTotalU3Port, 5),
     kFailed, {}},

    {"all_combo_mode_11_on", Ini::Sample, {}, AllCombo(1), kOk, {{0x85, 0x80}}},
    {"all_combo_mode_11_off", Ini::Sample, {}, AllCombo(0), kOk, {}},
    {"all_combo_mode_12_on", Ini::Sample, {{P2, "AllCombo Mode", "12"}}, AllCombo(0x40), kOk, {}},
    {"all_combo_mode_12_off", Ini::Sample, {{P2, "AllCombo Mode", "12"}}, AllCombo(0), kOk, {{0x85, 0x80}}},
    {"all_combo_mode_0", Ini::Sample, {{P2, "AllCombo Mode", "0"}}, AllCombo(0), kOk, {}},
    {"all_combo_mode_13", Ini::Sample, {{P2, "AllCombo Mode", "13"}}, AllCombo(0), kOk, {}},

    {"lun_text_mode", Ini::Sample, {}, LunStrMode(), {true, L"0x0002"}, {}},
    {"set_lun_text_mode_enable_first", Ini::Sample, {}, SetLunStrMode(5), kOk, {{0x84, 0x04}, {0x86, 0x05}}},
    {"set_lun_text_mode_enable_before_the_field", Ini::Sample,
     {{P2, "LunStr FunEnableAddr", "0x86"}, {P2, "LunStr FunEnableMask", "0x80"}}, SetLunStrMode(5), kOk,
     {{0x86, 0x05}}},
    {"set_lun_text_mode_absent_still_writes_the_enable", Ini::Sample, {{P2, "LunStr AddrMode", "255"}},
     SetLunStrMode(5), kFailed, {{0x84, 0x04}}},

    // With no keys every item but the LUN address is absent.
    {"empty_lun_addr", Ini::Empty, {}, LunAddr(0), {true, L"0x0000"}, {}},
    {"empty_lun_config", Ini::Empty, {}, SetLunConfig(0, 0xFF, 1), kFailed, {}},
    {"empty_port", Ini::Empty, {}, PortMap(1), {false, L"0x00FF"}, {}},
    {"empty_total", Ini::Empty, {}, SetTotal(LayoutSetTotalU2Port, 1), kFailed, {}},
    {"empty_all_combo", Ini::Empty, {}, AllCombo(1), kOk, {}},
    {"empty_lun_text_mode", Ini::Empty, {}, SetLunStrMode(1), kFailed, {}},
};

// WithParamInterface adds the parameter to a fixture that already derives from Test, so plain
// TEST_F tests can use the same LayoutTest.
class LunPortCases : public LayoutTest, public ::testing::WithParamInterface<Case> {};

// A shortened length is only what the operation is told; the buffer keeps its 256 bytes. A write
// beyond the stated end therefore shows up as an unexpected difference.
TEST_P(LunPortCases, GiveTheirResultAndChangeOnlyTheirBytes) {
    RunCase(GetParam(), m_ini, image);
}

// Case names become part of the test names, so they must be unique and use just letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sample, LunPortCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Table rows start from a fresh image where byte 0x85 is already 0, so the mode 11 "off" row
// cannot show a bit being cleared. Two calls on one image can.
TEST_F(LayoutTest, AllComboSwitchedOffClearsWhatSwitchingOnSet) {
    LoadSample();
    const BYTE on = 1;
    const BYTE off = 0;
    ASSERT_TRUE(LayoutSetAllComboMode(Data(), kImageLength, &on));
    EXPECT_EQ(image[0x85], 0x80);
    ASSERT_TRUE(LayoutSetAllComboMode(Data(), kImageLength, &off));
    EXPECT_EQ(image[0x85], 0x00);
}

TEST_F(LayoutTest, LunAddrNeedsNoResultPointer) {
    LoadSample();
    EXPECT_TRUE(LayoutGetLunAddr(Data(), kImageLength, 0, nullptr));
}

TEST_F(LayoutTest, AWideDataModeNeverWritesPastAByteVariable) {
    LoadSample();
    Apply({{P2, "Port DataMode", "41"}, {P2, "PortMask_1", "0xFFFFFFFF"}, {P2, "LunStr DataMode", "42"},
           {P2, "LunStr Mask", "0xFFFFFFFF"}});
    // The first and last bytes differ, so the result tells which end of the four-byte field
    // supplied the low byte.
    Put(image, 0xA0, {0x21, 0x00, 0x00, 0x99});
    Put(image, 0x86, {0x02, 0x03, 0x04, 0x05});
    // Byte members have no padding between them, so a four-byte store through &value would run
    // straight into the guard.
    struct {
        BYTE value;
        BYTE guard[3];
    } port{0, {0xEE, 0xEE, 0xEE}}, mode{0, {0xEE, 0xEE, 0xEE}};

    ASSERT_TRUE(LayoutGetPortMap(Data(), kImageLength, 1, &port.value));
    ASSERT_TRUE(LayoutGetLunStrMode(Data(), kImageLength, &mode.value));
    // The port field yields its last byte, 0x99, and the text mode field its first, 0x02: the two
    // data modes read in opposite byte orders, and the low byte is kept.
    EXPECT_EQ(port.value, 0x99);
    EXPECT_EQ(mode.value, 0x02);
    for (BYTE b : port.guard) EXPECT_EQ(b, 0xEE);
    for (BYTE b : mode.guard) EXPECT_EQ(b, 0xEE);
}

TEST_F(LayoutTest, WithoutADescriptionLunAndPortOperationsFail) {
    // The fixture's destructor restores the saved pointer, so later tests are unaffected. No
    // description differs from an empty one, with which the LUN address and all-combo calls still
    // succeed.
    g_pIcTypeIni = nullptr;
    const Bytes before = image;
    // Serves as input to the setters and as output of the address getter; still being 1 at the end
    // shows the failed getter stored nothing.
    BYTE value = 1;
    std::wstring text = L"caller";
    EXPECT_FALSE(LayoutGetLunAddr(Data(), kImageLength, 0, &value));
    EXPECT_FALSE(LayoutSetLunConfig(Data(), kImageLength, 0, 0xFF, &value));
    EXPECT_FALSE(LayoutSetPortMap(Data(), kImageLength, 1, &value));
    EXPECT_FALSE(LayoutSetTotalU3Port(Data(), kImageLength, &value));
    EXPECT_FALSE(LayoutSetAllComboMode(Data(), kImageLength, &value));
    EXPECT_FALSE(LayoutSetLunStrMode(Data(), kImageLength, &value));
    EXPECT_FALSE(LayoutGetModeLunString(1, 0, text));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(text, L"caller");
    EXPECT_EQ(image, before);
}

// ---------------------------------------------------------------------------
// LUN texts of "Vendor Info S2"

struct ModeLunCase {
    const char* name;
    std::vector<IniEdit> edits;
    // Mode and LUN together pick the INI keys: mode 4 with LUN 2 uses Mode4_Lun2_Str and
    // Mode4_Lun2_Pos.
    BYTE mode;
    BYTE lun;
    std::wstring callerText;
    std::wstring expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of a dump of the
// struct's bytes.
void PrintTo(const ModeLunCase& c, std::ostream* os) {
    *os << c.name;
}

const std::wstring k16 = L"ABCDEFGHIJKLMNOP";

// The result is the caller's text up to the column, then the LUN text cut or padded to 16 minus
// the column. Column 4 gives "ABCD", "SD" and ten spaces. A caller text shorter than the column is
// not padded, so "AB" ends at 14 characters. A missing column counts as 16 and leaves no room for
// LUN text, while a larger one keeps more than 16 caller characters. The column is narrowed to a
// byte: 0x104 acts as 4.
const ModeLunCase kModeLunCases[] = {
    {"placed_at_column_4_and_padded", {}, 1, 0, k16, L"ABCD" L"SD" + std::wstring(10, L' ')},
    {"short_caller_text_kept_whole", {}, 1, 0, L"AB", L"AB" L"SD" + std::wstring(10, L' ')},
    {"long_lun_text_cut_to_the_field", {}, 1, 1, k16, L"ABCD" L"MicroSD Card"},
    {"column_missing_is_16", {}, 2, 0, k16 + L"QRST", k16},
    {"column_past_the_field", {}, 2, 1, k16 + L"QRSTUVWX", k16 + L"QRST"},
    {"no_keys", {}, 3, 0, L"ABC", L"ABC"},
    {"column_0", {{S2, "Mode1_Lun0_Pos", "0"}}, 1, 0, k16, L"SD" + std::wstring(14, L' ')},
    {"column_taken_as_a_byte", {{S2, "Mode1_Lun0_Pos", "0x104"}}, 1, 0, k16, L"ABCD" L"SD" + std::wstring(10, L' ')},
    {"code_page_text", {{S2, "Mode4_Lun2_Str", "Caf\xE9"}, {S2, "Mode4_Lun2_Pos", "12"}}, 4, 2, k16,
     L"ABCDEFGHIJKL" L"Caf\u00e9"},
};

class ModeLunTable : public LayoutTest, public ::testing::WithParamInterface<ModeLunCase> {};

TEST_P(ModeLunTable, PlacesTheLunTextAtItsColumn) {
    LoadSample();
    Apply(GetParam().edits);
    // The call edits its string in place and the parameter is const, so it works on a copy.
    std::wstring text = GetParam().callerText;
    // Success is expected even for the row without keys, where the caller's text comes back
    // unchanged.
    EXPECT_TRUE(LayoutGetModeLunString(GetParam().mode, GetParam().lun, text));
    EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Columns, ModeLunTable, ::testing::ValuesIn(kModeLunCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
