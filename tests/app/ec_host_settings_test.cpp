// The EC host description of "config.ini": every key into its own field,
// flags as 0 or 1, numbers as read, defaults where a key is missing.
#include "app/ec_host_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_fixture.h"
#include "engine/chip_object.h"

namespace {

// Pairs a member's name with a function that reads it, so the tests can loop over the members
// instead of naming each in an assertion. The name serves as the failure message and, in the
// defaults test, as the key that selects the expected value.
struct Field {
    const char* name;
    // A plain function pointer is enough because the lambdas stored here capture nothing. Widening
    // to long long lets byte-sized and int-sized members share one type, and a failed comparison
    // prints a number rather than a character.
    long long (*read)(const CDevFlow&);
};

#define FIELD(member) {#member, [](const CDevFlow& f) -> long long { return f.member; }}

// The fields in the order of the keys in the file below.
const std::vector<Field>& Fields() {
    // Built on the first call and then reused. Position carries the meaning: entry i here must be
    // the member filled by entry i of Rows(), so an insertion or move in one list needs the same
    // change in the other.
    static const std::vector<Field> fields = {
        FIELD(m_byEcCustom), FIELD(m_nEcSubType), FIELD(m_byEcChannelEnable), FIELD(m_byEcChannelIoFlag),
        FIELD(m_byEcProtocolIoFlag), FIELD(m_byEcStatusIoFlag), FIELD(m_byEcAddressIoFlag),
        FIELD(m_byEcCommandIoFlag), FIELD(m_byEcDataIoFlag), FIELD(m_byEcCountIoFlag), FIELD(m_nEcChannelValue),
        FIELD(m_nEcChannelOffset), FIELD(m_nEcProtocolOffset), FIELD(m_nEcStatusOffset), FIELD(m_nEcAddressOffset),
        FIELD(m_nEcCommandOffset), FIELD(m_nEcDataOffset), FIELD(m_nEcCountOffset), FIELD(m_nEcCmdPortAddress),
        FIELD(m_nEcDataPortAddress), FIELD(m_nEcBaseAddress), FIELD(m_byEcWriteFlagInit),
        FIELD(m_byEcWriteFlagUninit), FIELD(m_b64BitAlign), FIELD(m_byEcEnableBurst), FIELD(m_byEcInternalIoPort),
        FIELD(m_byEc8ByteData), FIELD(m_byEcNeedUpdateBaseAddress), FIELD(m_nEcPagePortAddress),
        FIELD(m_nEcIndexPortAddress), FIELD(m_nEcInternalDataPortAddress), FIELD(m_nEcPagePortValue),
        FIELD(m_nInitWriteDataPort), FIELD(m_nUninitWriteDataPort), FIELD(m_nInitIndexPortValue),
        FIELD(m_nUninitIndexPortValue), FIELD(m_nInitCmdPortValue), FIELD(m_nUninitCmdPortValue),
        FIELD(m_nInitDataPortValue), FIELD(m_nUninitDataPortValue), FIELD(m_nInitDelay), FIELD(m_nUninitDelay),
        FIELD(m_nInitMemoryAddr1), FIELD(m_nInitMemoryAddr2), FIELD(m_nInitMemoryValue1),
        FIELD(m_nInitMemoryValue2), FIELD(m_nUninitMemoryAddr1), FIELD(m_nUninitMemoryAddr2),
        FIELD(m_nUninitMemoryValue1), FIELD(m_nUninitMemoryValue2), FIELD(m_nInitWriteRegIbeAddr1),
        FIELD(m_nInitWriteRegIbeAddr2), FIELD(m_nInitWriteRegIbeValue1), FIELD(m_nInitWriteRegIbeValue2),
        FIELD(m_nUninitWriteRegIbeAddr1), FIELD(m_nUninitWriteRegIbeAddr2), FIELD(m_nUninitWriteRegIbeValue1),
        FIELD(m_nUninitWriteRegIbeValue2), FIELD(m_nUninitOnlyUpdate), FIELD(m_nBlkStatusCheck),
        FIELD(m_nBlkReadStatusRegisterOffset), FIELD(m_nBlkMemoryAddr1), FIELD(m_nBlkMemoryValue1),
        FIELD(m_nBlkCmdPortValue1), FIELD(m_nBlkDataPortValue1), FIELD(m_nBlkCmdPortValue2),
        FIELD(m_nBlkDataPortValue2), FIELD(m_nBlkBlockCountAtGetReceiveBytes), FIELD(m_nBlkSlaveAddrOffset),
        FIELD(m_nBlkWriteEcRegOffsetAtGetReceiveBytes), FIELD(m_byBlkClearStatusSetProtocolWrite),
        FIELD(m_byBlkClearStatusSetProtocolRead), FIELD(m_byBlkWriteFlagAtBegin),
        FIELD(m_byBlkWriteFlagBeforeCheckStatus), FIELD(m_byBlkWriteFlagAtGetReceiveBytes),
        FIELD(m_byBlkWriteFlagAfterGetReceiveBytes), FIELD(m_byBlkSetProtocolReceiveBlock),
    };
    return fields;
}

// Every key with a value of its own: flags (F) 7, numbers 100 + their row.
struct Row {
    // The section is part of the identity, since key names repeat. "DataPort Address", for
    // instance, stands at index 19 under "EC Config" and at index 30 under "EC Internal IO Port",
    // so the two expect 119 and 130 in different members.
    const char* section;
    const char* key;
    // Decides both the text written and the result expected: true writes "7" and expects 1, false
    // writes 100 plus the index and expects that number back.
    bool flag;
};

const std::vector<Row>& Rows() {
    // Key texts must match what the reader looks up, apart from case, and that includes the
    // spelling "Recevice". "64Bit Align" is marked false because its value is kept as read, not
    // reduced to 0 or 1.
    static const std::vector<Row> rows = {
        {"EC Config", "Custom", true}, {"EC Config", "SubType", false}, {"EC Config", "Channel Enable", true},
        {"EC Config", "Channel IoFlag", true}, {"EC Config", "Protocol IoFlag", true},
        {"EC Config", "Status IoFlag", true}, {"EC Config", "Address IoFlag", true},
        {"EC Config", "Command IoFlag", true}, {"EC Config", "Data IoFlag", true},
        {"EC Config", "Count IoFlag", true}, {"EC Config", "Channel Value", false},
        {"EC Config", "Channel offset", false}, {"EC Config", "Protocol offset", false},
        {"EC Config", "Status offset", false}, {"EC Config", "Address offset", false},
        {"EC Config", "Command offset", false}, {"EC Config", "Data offset", false},
        {"EC Config", "Count offset", false}, {"EC Config", "CmdPort Address", false},
        {"EC Config", "DataPort Address", false}, {"EC Config", "Base Address", false},
        {"EC Config", "Write Flag Init EC", true}, {"EC Config", "Write Flag Uninit EC", true},
        {"EC Config", "64Bit Align", false}, {"EC Config", "Enable Burst", true},
        {"EC Config", "EC Internal IO Port", true}, {"EC Config", "EC 8Byte Data", true},
        {"EC Config", "Need Update Base Address", true}, {"EC Internal IO Port", "PagePort Address", false},
        {"EC Internal IO Port", "IndexPort Address", false}, {"EC Internal IO Port", "DataPort Address", false},
        {"EC Internal IO Port", "PagePort Value", false}, {"Write Flag Init EC", "Write DataPort", false},
        {"Write Flag Uninit EC", "Write DataPort", false}, {"Write Flag Init EC", "IndexPort Value", false},
        {"Write Flag Uninit EC", "IndexPort Value", false}, {"Write Flag Init EC", "CmdPort Value", false},
        {"Write Flag Uninit EC", "CmdPort Value", false}, {"Write Flag Init EC", "DataPort Value", false},
        {"Write Flag Uninit EC", "DataPort Value", false}, {"Write Flag Init EC", "Delay", false},
        {"Write Flag Uninit EC", "Delay", false}, {"Write Flag Init EC", "Memory Addr1", false},
        {"Write Flag Init EC", "Memory Addr2", false}, {"Write Flag Init EC", "Memory Value1", false},
        {"Write Flag Init EC", "Memory Value2", false}, {"Write Flag Uninit EC", "Memory Addr1", false},
        {"Write Flag Uninit EC", "Memory Addr2", false}, {"Write Flag Uninit EC", "Memory Value1", false},
        {"Write Flag Uninit EC", "Memory Value2", false}, {"Write Flag Init EC", "Write Reg IBE Addr1", false},
        {"Write Flag Init EC", "Write Reg IBE Addr2", false}, {"Write Flag Init EC", "Write Reg IBE Value1", false},
        {"Write Flag Init EC", "Write Reg IBE Value2", false}, {"Write Flag Uninit EC", "Write Reg IBE Addr1", false},
        {"Write Flag Uninit EC", "Write Reg IBE Addr2", false},
        {"Write Flag Uninit EC", "Write Reg IBE Value1", false},
        {"Write Flag Uninit EC", "Write Reg IBE Value2", false}, {"Write Flag Uninit EC", "Only Update", false},
        {"EC Block RW Config", "Status Check", false}, {"EC Block RW Config", "Read Status Register Offset", false},
        {"EC Block RW Config", "Memory Addr1", false}, {"EC Block RW Config", "Memory Value1", false},
        {"EC Block RW Config", "CmdPort Value1", false}, {"EC Block RW Config", "DataPort Value1", false},
        {"EC Block RW Config", "CmdPort Value2", false}, {"EC Block RW Config", "DataPort Value2", false},
        {"EC Block RW Config", "Block Count At Get Recevice Bytes", false},
        {"EC Block RW Config", "Slave Addr Offset", false},
        {"EC Block RW Config", "Write EC Register Offset At Get Recevice Bytes", false},
        {"EC Block RW Config", "Clear Status And Set Protocol Write Block", true},
        {"EC Block RW Config", "Clear Status And Set Protocol Read Block", true},
        {"EC Block RW Config", "Write Flag At Begin", true},
        {"EC Block RW Config", "Write Flag Before Check Status", true},
        {"EC Block RW Config", "Write Flag At Get Recevice Bytes", true},
        {"EC Block RW Config", "Write Flag After Get Recevice Bytes", true},
        {"EC Block RW Config", "Set Protocol Receive Block", true},
    };
    return rows;
}

class EcHostSettings : public CommandLineTest {
protected:
    // GoogleTest builds a new fixture for each test, so nothing carries over between tests. Within
    // one test the object is shared by repeated reads and keeps what the previous read stored.
    CFlashInfo_SM flow;
};

TEST_F(EcHostSettings, EveryKeyFillsItsOwnField) {
    // Pins the number of keys, so adding or dropping one in both lists still calls for a
    // deliberate change here.
    ASSERT_EQ(Rows().size(), 77u);
    // Must be an ASSERT: the loop below indexes Fields() by row number, and a shorter list would
    // be read past its end if the test went on.
    ASSERT_EQ(Fields().size(), Rows().size());
    CIniFile ini;
    // All keys go into one file before the single read, so a number that lands in another key's
    // member shows up. "CmdPort Address" is at index 18, so it is written as "118" and expected in
    // m_nEcCmdPortAddress.
    for (std::size_t i = 0; i < Rows().size(); ++i)
        ini.SetValue(Rows()[i].section, Rows()[i].key, Rows()[i].flag ? "7" : std::to_string(100 + i));
    ReadEcHostSettings(ini, flow);
    for (std::size_t i = 0; i < Rows().size(); ++i) {
        // Adds section and key to a failure message, which tells apart rows that have the same key
        // text in different sections.
        SCOPED_TRACE(std::string(Rows()[i].section) + " / " + Rows()[i].key);
        // The 7 written for a flag must come back as 1, which a plain copy of the number would not
        // give. The cast keeps the expected value signed, as 100 + i is unsigned.
        EXPECT_EQ(Fields()[i].read(flow), Rows()[i].flag ? 1 : static_cast<long long>(100 + i)) << Fields()[i].name;
    }
}

TEST_F(EcHostSettings, WithoutTheSectionsEveryFieldHasItsDefault) {
    CIniFile ini;
    // Values left behind by an earlier setting must be replaced too.
    flow.m_nEcCmdPortAddress = 0x66;
    // Both this and the port address above differ from their default of 0, so a reader that skips
    // missing keys would leave them standing and fail below.
    flow.m_byEcCustom = 1;
    ReadEcHostSettings(ini, flow);
    for (const Field& field : Fields()) {
        // A std::string makes the == tests below compare characters; on two const char pointers
        // they would compare addresses.
        const std::string name = field.name;
        // Zero is the default unless a name below overrides it, so a new member with another
        // default needs its own line here.
        long long expected = 0;
        if (name == "m_nBlkStatusCheck") expected = 128;
        // Three of these are flags that are on by default; the block count is a number that
        // defaults to 1.
        if (name == "m_nBlkBlockCountAtGetReceiveBytes" || name == "m_byBlkClearStatusSetProtocolWrite" ||
            name == "m_byBlkClearStatusSetProtocolRead" || name == "m_byBlkSetProtocolReceiveBlock")
            expected = 1;
        EXPECT_EQ(field.read(flow), expected) << name;
    }
}

TEST_F(EcHostSettings, ValuesAreReadInTheirBaseAndNamesIgnoringCase) {
    struct Case {
        const char* text;
        long long cmdPort;
    };
    // The prefix selects the base: 0x66 is 6 * 16 + 6 = 102, plain 102 is decimal, and the leading
    // zero makes 066 octal, 6 * 8 + 6 = 54.
    for (const Case& c : {Case{"0x66", 0x66}, Case{"102", 102}, Case{"066", 54}}) {
        // A new file object for each case leaves just one value for the key; flow is not reset, so
        // each read has to replace the last result.
        CIniFile ini;
        ini.SetValue("EC Config", "CmdPort Address", c.text);
        ReadEcHostSettings(ini, flow);
        EXPECT_EQ(flow.m_nEcCmdPortAddress, c.cmdPort) << c.text;
    }
    CIniFile ini;
    // Section and key are in lower case here. If they were not matched, the result would be the
    // default 128 instead of 0x40, which is 64.
    ini.SetValue("ec block rw config", "status check", "0x40");
    // Custom and SubType get the same text to show the two treatments side by side: the flag
    // becomes 1, the number stays 5.
    ini.SetValue("EC Config", "Custom", "5");
    ini.SetValue("EC Config", "SubType", "5");
    // The value 2 tells the cases apart, since a 1 would look the same whether it was kept or
    // reduced to a flag.
    ini.SetValue("EC Config", "64Bit Align", "2");
    ReadEcHostSettings(ini, flow);
    EXPECT_EQ(flow.m_nBlkStatusCheck, 0x40);
    EXPECT_EQ(flow.m_byEcCustom, 1);
    EXPECT_EQ(flow.m_nEcSubType, 5);
    EXPECT_EQ(flow.m_b64BitAlign, 2) << "kept as read in the handle block";
}

}  // namespace
