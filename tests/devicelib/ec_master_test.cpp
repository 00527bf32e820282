// CECMaster's construction and its register accessors on the bench's EC.
#include <gtest/gtest.h>

#include "devicelib/msg.h"
#include "platform/clock.h"
#include "sim/kov_tpx_driver.h"
#include "tests/devicelib/ec_master_bench.h"

namespace ectest {
namespace {

// Checks the EC_CONFIG defaults, the accessor objects a CECMaster builds from such a record, and
// the exact port or window traffic each kind of accessor makes. The EcConfig tests need no bench:
// they construct a master and look at its log lines or getters. The EcMasterTest ones call
// StartEc, then Make, and compare the driver's trace, the EC's trace and its RAM with what is
// expected. Traces and logs are cleared shortly before the access under test, so that earlier
// traffic does not count.
TEST(EcConfig, DefaultsAreThoseOfTheKeysAndTheKeyTableCoversEveryMemberInOrder) {
    const EC_CONFIG c;
    EXPECT_EQ(c.m_StatusCheck, 128u);
    EXPECT_EQ(c.m_BlockCountAtGetReceviceBytes, 1u);
    EXPECT_EQ(c.m_ClearStatusAndSetProtocolWriteBlock, 1);
    EXPECT_EQ(c.m_ClearStatusAndSetProtocolReadBlock, 1);
    EXPECT_EQ(c.m_SetProtocolReceiveBlock, 1);
    // Every member reads its key's default, and the table runs in member
    // order (by address in the record).
    std::uintptr_t previous = 0;
    for (const EcConfigKey& key : kEcConfigKeys) {
        std::visit(
            [&](auto member) {
                // The visitor gets a pointer to a member whose type varies from key to key; the
                // cast to DWORD lets one comparison serve all widths.
                EXPECT_EQ(static_cast<DWORD>(c.*member), key.defaultValue) << key.key;
                const auto at = reinterpret_cast<std::uintptr_t>(&(c.*member));
                // Strictly greater, so a key listed twice or out of order fails here.
                EXPECT_GT(at, previous) << key.key;
                previous = at;
            },
            key.member);
    }
}

TEST(EcConfig, TheConstructionLogsEveryMemberInOrder) {
    LogCapture log;
    CMsg::GetInstance()->AddResponder(&log);
    EC_CONFIG c;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    c.m_BaseRegAddr = 0xFE0B0000;
    c.m_SubType = 0x13;
    c.m_ChannelEnable = 1;
    // Wider than one byte, so a value cut down to a BYTE would be logged as 0x2.
    c.m_ChannelValue = 0x102;
    c.m_DataOffset = 0x04;
    c.m_CountOffset = 0x24;
    c.m_InternalPagePortValue = 1;
    c.m_EC8byteData = 1;
    { CECMaster master(c); }
    // CMsg is a singleton that outlives this test, so the capture has to leave it before going out
    // of scope.
    CMsg::GetInstance()->RemoveResponder(&log);
    // Nonzero values carry the 0x prefix and zero stands bare, as printf's alternate hex form
    // prints them. Members not set above show their defaults, such as 0x80 for m_StatusCheck.
    const char* golden[] = {
        "m_CmdPortAddr:0x66\n", "m_DataPortAddr:0x62\n", "m_BaseRegAddr:0xfe0b0000\n", "m_Custom:0\n",
        "m_SubType:0x13\n", "m_ChannelEnable:1\n", "m_ChannelIoFlag:0\n", "m_ChannelValue:0x102\n",
        "m_ChannelOffset:0\n", "m_ProtocolIoFlag:0\n", "m_ProtocolOffset:0\n", "m_StatusIoFlag:0\n",
        "m_StatusOffset:0\n", "m_AddressIoFlag:0\n", "m_AddressOffset:0\n", "m_CommandIoFlag:0\n",
        "m_CommandOffset:0\n", "m_DataIoFlag:0\n", "m_DataOffset:0x4\n", "m_CountIoFlag:0\n",
        "m_CountOffset:0x24\n", "m_StatusCheck:0x80\n", "m_ReadStatusRegOffset:0\n", "m_MemoryAddr1:0\n",
        "m_MemoryValue1:0\n", "m_CmdPortValue1:0\n", "m_DataPortValue1:0\n", "m_CmdPortValue2:0\n",
        "m_DataPortValue2:0\n", "m_BlockCountAtGetReceviceBytes:0x1\n", "m_SlaveAddrOffset:0\n",
        "m_WriteECRegOffsetAtGetReceviceBytes:0\n", "m_ClearStatusAndSetProtocolWriteBlock:0x1\n",
        "m_ClearStatusAndSetProtocolReadBlock:0x1\n", "m_WriteFlagAtBegin:0\n", "m_WriteFlagBeforeCheckStatus:0\n",
        "m_WriteFlagAtGetReceviceBytes:0\n", "m_WriteFlagAfterGetReceviceBytes:0\n", "m_SetProtocolReceiveBlock:0x1\n",
        "m_EC64bitAlign:0\n", "m_ECBurst:0\n", "m_ECInternalIOPort:0\n", "m_InternalPagePortAddr:0\n",
        "m_InternalIndexPortAddr:0\n", "m_InternalDataPortAddr:0\n", "m_InternalPagePortValue:0x1\n",
        "m_EC8byteData:0x1\n"};
    // Stops here on a different number of lines, which keeps the loop from indexing past the end.
    ASSERT_EQ(log.lines.size(), std::size(golden));
    for (std::size_t i = 0; i < std::size(golden); ++i)
        EXPECT_EQ(log.lines[i], (LogCapture::Line{1, std::string("CECMaster::CECMaster, ") + golden[i]})) << i;
}

TEST(EcConfig, EachIoFlagChoosesTheAccessorKindAndTheCountFlagTheExtras) {
    struct Row {
        const char* what;
        BYTE custom, ioFlag, internal, channel;
        const std::type_info& kind;
        bool ozen, vex, hasChannel;
    };
    // With the custom flag at 0, the I/O flag picks mapped or port access and the internal flag
    // turns ports into internal ports. The custom flag overrides both. Plain ports bring the three
    // Ozen extras, internal ports the four Vex extras, and the other kinds bring neither.
    const Row rows[] = {
        {"mapped", 0, 0, 0, 1, typeid(CMemReg), false, false, true},
        {"ports", 0, 1, 0, 1, typeid(CIOReg), true, false, true},
        {"internal ports", 0, 1, 1, 0, typeid(CInternalIOReg), false, true, false},
        {"custom, whatever the flags", 1, 1, 1, 1, typeid(COtherReg), false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EC_CONFIG c;
        c.m_Custom = r.custom;
        c.m_ChannelEnable = r.channel;
        c.m_ChannelIoFlag = c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag =
            c.m_DataIoFlag = c.m_CountIoFlag = r.ioFlag;
        c.m_ECInternalIOPort = r.internal;
        CECMaster m(c);
        for (CECReg* reg : {m.Protocol(), m.Status(), m.Address(), m.Command(), m.Data(), m.Count()}) {
            // Must come before the typeid below, which throws on a dereferenced null pointer.
            ASSERT_NE(reg, nullptr);
            EXPECT_EQ(typeid(*reg), r.kind);
        }
        // The channel accessor depends on m_ChannelEnable, whatever the access kind; the internal
        // row leaves it off and expects null.
        EXPECT_EQ(m.Channel() != nullptr, r.hasChannel);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m.OzenExtra(i) != nullptr, r.ozen);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(m.VexExtra(i) != nullptr, r.vex);
    }
}

// ---- Accessors on the bench ----

TEST_F(EcMasterTest, CustomAccessorsSelectEveryRegisterByTheSequenceAndNeverWriteTheChannel) {
    StartEc();
    EC_CONFIG c = Config(Road::Other);
    c.m_ChannelEnable = 1;
    c.m_ChannelOffset = 0x30;
    c.m_ChannelValue = 7;
    CECMaster& m = Make(c);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m.OzenExtra(i), nullptr);
    sim::RunningKovTpx()->Trace().Clear();
    const BYTE block[4] = {0x11, 0x22, 0x33, 0x44};
    // Four bytes are offered, but just 0x11 goes out.
    m.Data()->Write(block, 4, EC_COMMAND_WRITE);
    // One byte only, after the select sequence.
    std::vector<std::pair<DWORD, BYTE>> writes;
    // A port-write record holds the port in bytes 8 and 9, low byte first, and the value in byte
    // 16.
    for (const auto& r : sim::RunningKovTpx()->Trace().BytesOf("port-write")) writes.push_back({static_cast<DWORD>(r[8] | r[9] << 8), r[16]});
    // Eight port writes form four index and data steps: 0x2E takes 0x10, 0x2F takes the register
    // offset 0x04, 0x2E takes 0x12, and 0x2F takes the data byte 0x11.
    EXPECT_EQ(writes, (std::vector<std::pair<DWORD, BYTE>>{{kOtherIndex, 0x2E}, {kOtherData, 0x10}, {kOtherIndex, 0x2F},
                                                           {kOtherData, kData}, {kOtherIndex, 0x2E}, {kOtherData, 0x12},
                                                           {kOtherIndex, 0x2F}, {kOtherData, 0x11}}));
    EXPECT_EQ(ec->RamAt(kData), 0x11);
    // The second byte, 0x22, did not reach the next register.
    EXPECT_EQ(ec->RamAt(kData + 1), 0x00);
    BYTE back = 0;
    m.Data()->Read(&back, 1, EC_COMMAND_READ);
    EXPECT_EQ(back, 0x11);
    // A whole transfer writes no channel register.
    BYTE buffer[4];
    // The outcome of the transfer is ignored; it runs to show that register 0x30 stays 0 although
    // the channel is enabled with value 7.
    m.EC_BlockIn(kChip, 0x3A, 0, buffer, 4, 100);
    EXPECT_EQ(ec->RamAt(0x30), 0);
    EXPECT_TRUE(ec->Trace().BytesOf("command").empty()) << "the EC's ACPI ports stay untouched";
}

TEST_F(EcMasterTest, AnInternalPortStatusReadSelectsThePageAroundTheIndex) {
    StartEc();
    CECMaster& m = Make(Config(Road::Internal));
    ec->WriteRam(kStatus, 0x80);
    sim::RunningKovTpx()->Trace().Clear();
    BYTE status = 0;
    m.Status()->Read(&status, 1, EC_COMMAND_READ);
    EXPECT_EQ(status, 0x80);
    std::vector<std::vector<DWORD>> sequence;
    // Each entry becomes write or read as 1 or 0, then the port, then the value. Reads get a 0 as
    // value, so the expected list need not know what came back.
    for (const auto& e : sim::RunningKovTpx()->Trace().Entries())
        sequence.push_back({e.what == "port-write" ? 1u : 0u, static_cast<DWORD>(e.bytes[8] | e.bytes[9] << 8),
                            e.what == "port-write" ? e.bytes[16] : 0u});
    // The page port gets 0xFF, then the page value; the index selects the status register, the
    // data port is read, and the page port goes back to 0xFF.
    EXPECT_EQ(sequence, (std::vector<std::vector<DWORD>>{{1, kPage, 0xFF}, {1, kPage, kPageValue}, {1, kIndex, kStatus},
                                                         {0, kDataPort, 0}, {1, kPage, 0xFF}}));
}

TEST_F(EcMasterTest, AlignedWritesReadModifyAndWriteTheWordsTheirBytesFallIn) {
    StartEc();
    EC_CONFIG c = Config(Road::Mapped);
    c.m_DataOffset = 0x0D;  // low three bits 5 at the 8-aligned window
    CECMaster& m = Make(c);
    // Every byte gets its own value, so a neighbour lost in the read-modify-write would show:
    // index 0x0C holds 0xAC.
    for (BYTE i = 0; i < 0x20; ++i) ec->WriteRam(i, static_cast<BYTE>(0xA0 + i));
    struct Row {
        DWORD length;
        std::vector<DWORD> words;  // first index of each word touched
    };
    // From 0x0D, one byte stays in the word at 0x08. Of four bytes, three fill 0x0D to 0x0F and
    // the last falls on 0x10, which brings in a second word.
    for (const Row& r : {Row{1, {0x08}}, Row{4, {0x08, 0x10}}}) {
        SCOPED_TRACE(r.length);
        ec->Trace().Clear();
        const BYTE bytes[4] = {1, 2, 3, 4};
        EXPECT_EQ(m.Data()->Write64Align(bytes, r.length), 0);
        std::vector<DWORD> read, written;
        for (const auto& w : ec->Trace().BytesOf("window-read")) {
            // One index byte and eight data bytes: the window is accessed in whole 64-bit words.
            EXPECT_EQ(w.size(), 9u);
            read.push_back(w[0]);
        }
        for (const auto& w : ec->Trace().BytesOf("window-write")) {
            EXPECT_EQ(w.size(), 9u);
            written.push_back(w[0]);
        }
        EXPECT_EQ(read, r.words);
        EXPECT_EQ(written, r.words);
        for (DWORD i = 0; i < r.length; ++i) EXPECT_EQ(ec->RamAt(static_cast<BYTE>(0x0D + i)), bytes[i]);
        EXPECT_EQ(ec->RamAt(0x0C), 0xAC) << "the neighbours keep their bytes";
    }
    // Beyond the 64-byte buffer: refused, nothing touched.
    ec->Trace().Clear();
    BYTE big[64] = {};
    // The offset within the word counts too: 5 + 60 = 65 bytes, one more than 64.
    EXPECT_NE(m.Data()->Read64Align(big, 60), 0);
    EXPECT_TRUE(ec->Trace().Entries().empty());
}

TEST_F(EcMasterTest, ACompareWriteWhoseFirstByteNeverReadsBackTriesThreeTimesThenGoesOn) {
    StartEc();
    Make(Config(Road::Ports));
    log.Clear();
    // A register the EC keeps for itself: every write to 0x50 reads back 0.
    ec->AddRamWriteHook([this](BYTE index, BYTE value) {
        if (index == 0x50 && value != 0) ec->WriteRam(0x50, 0);
    });
    CIOReg reg(0x50, 0x66, 0x62, 0);
    const BYTE data[2] = {0x5A, 0x00};
    const auto start = NowMs();
    // Returns 0 even though byte 0 never matched: after the third try the call moves on to byte 1.
    EXPECT_EQ(reg.CompareWriteECRegister(data, 2, EC_COMMAND_WRITE, EC_COMMAND_READ), 0);
    // Measured on the virtual clock: three failed tries take at least 300 ms together.
    EXPECT_GE(NowMs() - start, 300u);
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {3, "CIOReg::CompareWriteECRegister, write data not equal read data Address 50 start 1 -th re-write\n"},
                             {3, "CIOReg::CompareWriteECRegister, write data not equal read data Address 50 start 2 -th re-write\n"},
                             {3, "CIOReg::CompareWriteECRegister, write data not equal read data Address 50 start 3 -th re-write\n"}}));
    std::vector<BYTE> addresses;
    const auto taken = ec->Trace().Entries();
    // A write command is followed in the trace by the address it applies to, so each match looks
    // one entry ahead; the bound i + 1 keeps that inside the list.
    for (std::size_t i = 0; i + 1 < taken.size(); ++i)
        if (taken[i].what == "command" && taken[i].bytes[0] == EC_COMMAND_WRITE) addresses.push_back(taken[i + 1].bytes[0]);
    EXPECT_EQ(addresses, (std::vector<BYTE>{0x50, 0x50, 0x50, 0x51})) << "three writes of byte 0, then byte 1 once";
}

TEST_F(EcMasterTest, UpdatingTheBaseAddressMovesTheMappedRegistersButNotTheChannel) {
    StartEc();
    EC_CONFIG c = Config(Road::Mapped);
    c.m_BaseRegAddr = 0xFE0A0000;  // not where the window is
    c.m_ChannelEnable = 1;
    c.m_ChannelOffset = 0x30;
    CECMaster& m = Make(c);
    log.Clear();
    BYTE status[4] = {};
    EXPECT_EQ(m.EC_BlockIn(kChip, 0x3A, 0, status, 4, 100), EC_TRANSFER_FAILED) << "no registers at the old base";
    log.Clear();
    EXPECT_EQ(m.EC_UpDateRegAddr(kWindow), 0);
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{{1, "CECMaster::EC_UpDateRegAddr, Update m_BaseRegAddr:0xfe0b0000\n"}}));
    // Each accessor keeps a base of its own, so the update has to reach all six.
    for (CECReg* reg : {m.Protocol(), m.Status(), m.Address(), m.Command(), m.Data(), m.Count()})
        EXPECT_EQ(reg->Base(), kWindow);
    EXPECT_EQ(m.Channel()->Base(), 0xFE0A0000u);
    const BYTE level[1] = {0x01};
    // A real transfer proves the new base: the byte 0x01 must arrive at the chip as its vendor
    // level.
    EXPECT_EQ(m.EC_BlockOut(kChip, 0x01, 0xE4A2, level, 1, 100), 0);
    EXPECT_EQ(Chip()->VendorLevel(), 1);
}

}  // namespace
}  // namespace ectest
