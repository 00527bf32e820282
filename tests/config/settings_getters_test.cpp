/*
 * Puts a table of settings getters through one common set of checks. Into32, Into8 and Returned
 * wrap the different signatures into a Call, which takes a start value and gives a Got, so every
 * row can be tested alike. The getters read through the global g_pIcTypeIni, which SettingsTest
 * points at an ini object of its own and restores afterwards. MissingKey works out from a row's
 * Shape what is expected when the key is absent. Single tests then cover zero sizes, large and
 * negative values, null pointers and the hub level texts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/ic_type_ini.h"
#include "config/settings_getters.h"

namespace {

constexpr char kConfig[] = "Cabraflux Config";
constexpr char kM1[] = "Vendor Info M1";
constexpr char kP2[] = "Vendor Info P2";
constexpr char kP3[] = "Vendor Info P3";
// TheKeyCountsOnlyInItsOwnSection plants keys in these sections, so a section newly used in
// kGetters belongs here too.
const char* const kSections[] = {kConfig, kM1, kP2, kP3};

// How a getter behaves when its key is missing. Fixed stores a built-in default, and Caller leaves
// the variable's own value in place. NonZero stores its default but fails if that is 0. Returned
// gives the default as its return value and has no way to report failure.
enum class Shape { Fixed, NonZero, Caller, Returned };

// What a getter gave: its result (true for the returned shape) and the
// variable or the returned value.
struct Got {
    bool ok;
    DWORD value;
    // Lets one EXPECT_EQ compare the result and the value together.
    bool operator==(const Got&) const = default;
};

void PrintTo(const Got& g, std::ostream* os) {
    *os << (g.ok ? "true " : "false ") << g.value;
}

// Calls the getter with a variable that holds `initial` to begin with.
using Call = std::function<Got(DWORD initial)>;

// The function pointer is captured by value, so the returned Call stays valid after this function
// ends. Each call works on a fresh variable.
Call Into32(bool (*get)(DWORD*)) {
    return [get](DWORD initial) {
        DWORD value = initial;
        const bool ok = get(&value);
        return Got{ok, value};
    };
}

// The start value is cut to 8 bits on the way in and the result is widened again, so rows of both
// widths compare as DWORD.
Call Into8(bool (*get)(BYTE*)) {
    return [get](DWORD initial) {
        BYTE value = static_cast<BYTE>(initial);
        const bool ok = get(&value);
        return Got{ok, value};
    };
}

// The start value is ignored and the result is always true, which lets these rows share the
// expectations of the others.
Call Returned(DWORD (*get)()) {
    return [get](DWORD) { return Got{true, get()}; };
}

struct GetterCase {
    const char* name;
    const char* section;
    const char* key;
    Shape shape;
    DWORD defaultValue;  // not used by the Caller shape
    Call call;
    // True for the getters that fill a BYTE, and also for EecsPullUp and GpioControl, which fill a
    // DWORD but keep only its low 8 bits.
    bool lowByte;  // the variable (or the setting) keeps 8 bits
};

// Makes the test framework show the row's name in a failure message.
void PrintTo(const GetterCase& c, std::ostream* os) {
    *os << c.name;
}

// The first column becomes part of the test name, so it must be unique and consist of letters,
// digits or underscores. The section must be one of the constants above and not a literal, because
// it is later compared by address.
const std::vector<GetterCase> kGetters = {
    {"ReadDelay", kConfig, "Read Delay", Shape::Fixed, 50, Into32(IniGetReadDelay), false},
    {"WriteDelay", kConfig, "Write Delay", Shape::Fixed, 10, Into32(IniGetWriteDelay), false},
    {"EraseTimeout", kConfig, "Erase Timeout", Shape::Fixed, 25000, Into32(IniGetEraseTimeout), false},
    {"FlashType", kConfig, "Flash Type", Shape::Fixed, 1, Into32(IniGetFlashType), false},
    {"DelayAfterSetDl", kConfig, "Delay After SetDL", Shape::Fixed, 3000, Into32(IniGetDelayAfterSetDl), false},
    {"RetryCnt", kConfig, "Retry Cnt", Shape::Fixed, 0, Into32(IniGetRetryCnt), false},
    {"EecsPullUp", kConfig, "EECS PULL UP", Shape::Fixed, 0, Into32(IniGetEecsPullUp), true},
    {"GpioControl", kConfig, "GPIO Control", Shape::Fixed, 0, Into32(IniGetGpioControl), true},
    {"SmbusHostType", kConfig, "SMBUS Host Type", Shape::Caller, 0, Into32(IniGetSmbusHostType), false},
    {"VdmEnable", kConfig, "VDM Enable", Shape::Caller, 0, Into32(IniGetVdmEnable), false},
    {"CheckStatusEnable", kConfig, "Check Status Enable", Shape::Caller, 0, Into32(IniGetCheckStatusEnable), false},
    {"ChangeMcuClkEnable", kConfig, "Change MCU Clk Enable", Shape::Caller, 0, Into32(IniGetChangeMcuClkEnable),
     false},
    {"ChangeMcuClkValue", kConfig, "Change MCU Clk Value", Shape::Caller, 0, Into32(IniGetChangeMcuClkValue), false},
    {"SmBusDlMode", kConfig, "SM Bus DL Mode", Shape::Caller, 0, Into32(IniGetSmBusDlMode), false},
    {"SmBusSlaveAddrRom", kConfig, "SM Bus Slave Addr Rom", Shape::Caller, 0, Into32(IniGetSmBusSlaveAddrRom),
     false},
    {"SmBusSlaveAddrFlash", kConfig, "SM Bus Slave Addr Flash", Shape::Caller, 0,
     Into32(IniGetSmBusSlaveAddrFlash), false},
    {"SmBusSlaveAddr", kConfig, "SM Bus Slave Addr", Shape::Caller, 0, Into32(IniGetSmBusSlaveAddr), false},
    {"PchSmHostBus", kConfig, "PCH SM Host Bus", Shape::Caller, 0, Into8(IniGetPchSmHostBus), true},
    {"PchSmHostDev", kConfig, "PCH SM Host Dev", Shape::Caller, 0, Into8(IniGetPchSmHostDev), true},
    {"PchSmHostFunc", kConfig, "PCH SM Host Func", Shape::Caller, 0, Into8(IniGetPchSmHostFunc), true},
    {"V518EcSlaveAddr", kConfig, "V518 EC Slave Addr", Shape::Caller, 0, Into32(IniGetV518EcSlaveAddr), false},
    {"V518IdleTime", kConfig, "V518 idle time", Shape::Caller, 0, Into32(IniGetV518IdleTime), false},
    {"V518ProtocolIdleTime", kConfig, "V518 protocol idle time", Shape::Caller, 0,
     Into32(IniGetV518ProtocolIdleTime), false},
    {"IcPid", kConfig, "IC PID", Shape::Caller, 0, Into32(IniGetIcPid), false},
    {"CheckIcPid", kConfig, "Check IC PID", Shape::Caller, 0, Into32(IniGetCheckIcPid), false},
    {"CheckIcStatusVid", kConfig, "Check IC Status VID", Shape::Caller, 0, Into32(IniGetCheckIcStatusVid), false},
    {"CheckIcStatusVidValue", kConfig, "Check IC Status VID Value", Shape::Caller, 0,
     Into32(IniGetCheckIcStatusVidValue), false},
    {"InstallDriver", kConfig, "Install Driver", Shape::Caller, 0, Into32(IniGetInstallDriver), false},
    {"UnInstallDriver", kConfig, "UnInstall Driver", Shape::Caller, 0, Into32(IniGetUnInstallDriver), false},
    {"FlashCodeSize", kM1, "Flash CodeSize", Shape::NonZero, 0, Into32(IniGetFlashCodeSize), false},
    {"FlashBlockSize", kM1, "Flash BlockSize", Shape::NonZero, 4096, Into32(IniGetFlashBlockSize), false},
    {"HubSetting", kM1, "HUB Setting", Shape::Fixed, 0, Into32(IniGetHubSetting), false},
    {"ForceReset2Flash", kM1, "ForceReset2Flash", Shape::Fixed, 0, Into8(IniGetForceReset2Flash), true},
    {"DisableReset2Rom", kM1, "DisableReset2Rom", Shape::Fixed, 0, Into8(IniGetDisableReset2Rom), true},
    {"HubCount", kM1, "HUB Count", Shape::Returned, 1, Returned(IniGetHubCount), false},
    {"LevelHub", kM1, "Level Hub", Shape::Returned, 0, Returned(IniGetLevelHub), false},
    {"MaxLun", kP2, "MaxLun", Shape::Returned, 0, Returned(IniGetMaxLun), false},
    {"LunInqProdStr", kP2, "LUN InqProdStr", Shape::Returned, 0, Returned(IniGetLunInqProdStr), false},
    {"UiType", kP3, "UI Type", Shape::Returned, 0, Returned(IniGetUiType), false},
};

// The variable's content before the call: not a default of any getter, and
// small enough for an 8-bit variable.
constexpr DWORD kInitial = 0xA5;

// What a getter gives when its key is missing.
Got MissingKey(const GetterCase& c) {
    switch (c.shape) {
    case Shape::Caller:
        return {true, kInitial};
    case Shape::NonZero:
        // FlashCodeSize has the default 0, so it fails and leaves 0xA5 in the variable.
        // FlashBlockSize succeeds with 4096.
        return c.defaultValue == 0 ? Got{false, kInitial} : Got{true, c.defaultValue};
    // Covers Fixed and Returned, which both give the default whatever the variable held.
    default:
        return {true, c.defaultValue};
    }
}

class SettingsTest : public ::testing::Test {
protected:
    // The old pointer is saved before it is replaced, and m_ini is fully built by the time the
    // body takes its address.
    SettingsTest() : m_saved(g_pIcTypeIni) { g_pIcTypeIni = &m_ini; }
    // Runs before m_ini is destroyed, so the global does not keep pointing at a dead object.
    ~SettingsTest() override { g_pIcTypeIni = m_saved; }

    CIcTypeIni* m_saved;
    CIcTypeIni m_ini;
};

class SettingsTable : public SettingsTest, public ::testing::WithParamInterface<GetterCase> {};

TEST_P(SettingsTable, AnEmptyIniGivesTheDefault) {
    EXPECT_EQ(GetParam().call(kInitial), MissingKey(GetParam()));
}

// A null global must give the same result as an ini without the key, not a failure of its own.
TEST_P(SettingsTable, WithoutAChipTypeDescriptionTheDefaultHolds) {
    g_pIcTypeIni = nullptr;
    EXPECT_EQ(GetParam().call(kInitial), MissingKey(GetParam()));
}

TEST_P(SettingsTable, TheKeyCountsOnlyInItsOwnSection) {
    const GetterCase& c = GetParam();
    for (const char* section : kSections) {
        // Compares addresses, not text. This works because the table and kSections use the same
        // constant arrays.
        if (section != c.section) m_ini.SetValue(section, c.key, "77");
    }
    // A key that differs only by a space at its end must not match either.
    m_ini.SetValue(c.section, std::string(c.key) + " ", "77");
    EXPECT_EQ(c.call(kInitial), MissingKey(c));
}

TEST_P(SettingsTable, ReadsHexDecimalAndOctal) {
    const GetterCase& c = GetParam();
    // All five texts mean 212: 0xD4 is 13 * 16 + 4, and 0324 is octal for 3 * 64 + 2 * 8 + 4. Text
    // after the number is ignored. The value fits into 8 bits, so the narrow getters give it too.
    for (const char* text : {"0xD4", "0XD4", "212", "0324", "212 ms"}) {
        m_ini.SetValue(c.section, c.key, text);
        EXPECT_EQ(c.call(kInitial), (Got{true, 212})) << text;
    }
}

TEST_P(SettingsTable, KeepsAsManyBitsAsTheSettingHolds) {
    const GetterCase& c = GetParam();
    // 0x1F4 is 500 and needs nine bits. A getter that keeps the low byte gives 0xF4, which is 244,
    // and still reports success.
    m_ini.SetValue(c.section, c.key, "0x1F4");
    EXPECT_EQ(c.call(kInitial), (Got{true, c.lowByte ? 0xF4u : 0x1F4u}));
}

INSTANTIATE_TEST_SUITE_P(Getters, SettingsTable, ::testing::ValuesIn(kGetters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, AValueOfZeroIsRefusedWhereASizeIsRead) {
    m_ini.SetValue(kM1, "Flash BlockSize", "0");
    m_ini.SetValue(kM1, "Flash CodeSize", "0x0");
    // These start values differ from the default 4096, so the checks also show that a refused zero
    // is not replaced by the default.
    DWORD blockSize = 512;
    DWORD codeSize = 1024;
    EXPECT_FALSE(IniGetFlashBlockSize(&blockSize));
    EXPECT_FALSE(IniGetFlashCodeSize(&codeSize));
    EXPECT_EQ(blockSize, 512u);
    EXPECT_EQ(codeSize, 1024u);
}

TEST_F(SettingsTest, TheCallersValueSurvivesTheDecimalRoundTrip) {
    // The last two values lie above 2147483647, the largest signed 32-bit number, so a conversion
    // that clamps to the signed range would change them.
    for (DWORD initial : {0xCCu, 0xFFFFFFFFu, 0x80000000u}) {
        DWORD value = initial;
        EXPECT_TRUE(IniGetSmBusSlaveAddr(&value));
        EXPECT_EQ(value, initial);
    }
    BYTE bus = 0xFF;
    EXPECT_TRUE(IniGetPchSmHostBus(&bus));
    EXPECT_EQ(bus, 0xFF);
}

TEST_F(SettingsTest, ANegativeValueKeepsItsBits) {
    // Stored in an unsigned 32-bit variable, -1 becomes 0xFFFFFFFF.
    m_ini.SetValue(kConfig, "Retry Cnt", "-1");
    DWORD retries = 0;
    EXPECT_TRUE(IniGetRetryCnt(&retries));
    EXPECT_EQ(retries, 0xFFFFFFFFu);
}

// Takes samples from the Fixed, Caller and NonZero shapes and from both variable widths. The
// Returned getters take no pointer.
TEST_F(SettingsTest, ANullVariableIsRefused) {
    EXPECT_FALSE(IniGetReadDelay(nullptr));
    EXPECT_FALSE(IniGetEecsPullUp(nullptr));
    EXPECT_FALSE(IniGetSmbusHostType(nullptr));
    EXPECT_FALSE(IniGetPchSmHostFunc(nullptr));
    EXPECT_FALSE(IniGetFlashBlockSize(nullptr));
    EXPECT_FALSE(IniGetDisableReset2Rom(nullptr));
}

// ---------------------------------------------------------------------------
// Hub cascade levels

TEST_F(SettingsTest, HubLevelTextNamesTheFirmwareOfThatLevel) {
    m_ini.SetValue(kM1, "Hub Level2", "hub_l2.bin");
    // Level 10 shows that the number in the key may have two digits. The single byte E9 in the ini
    // must come back as the wide character U+00E9.
    m_ini.SetValue(kM1, "Hub Level10", "Caf\xE9.bin");
    // Keys for levels 0 and -1 are present on purpose: the getter must give an empty text for them
    // although an entry exists.
    m_ini.SetValue(kM1, "Hub Level0", "zero.bin");
    m_ini.SetValue(kM1, "Hub Level-1", "minus.bin");
    // Stands in the wrong section, so level 3 counts as missing.
    m_ini.SetValue(kConfig, "Hub Level3", "elsewhere.bin");

    EXPECT_EQ(IniGetHubLevelString(2), L"hub_l2.bin");
    EXPECT_EQ(IniGetHubLevelString(10), L"Caf\u00e9.bin");
    EXPECT_EQ(IniGetHubLevelString(3), L"");
    EXPECT_EQ(IniGetHubLevelString(0), L"");
    EXPECT_EQ(IniGetHubLevelString(-1), L"");
}

TEST_F(SettingsTest, HubLevelTextWithoutAChipTypeDescriptionIsEmpty) {
    g_pIcTypeIni = nullptr;
    EXPECT_EQ(IniGetHubLevelString(1), L"");
}

}  // namespace
