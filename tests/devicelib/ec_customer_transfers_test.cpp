// The EC master's customer transfer variants end to end: the Trovi, VEX and
// Ozen protocols through CRequestCMD and KovTpx into the bench's EC, whose
// customer master of that kind runs them on a PD controller. What the
// master took, what the EC received and what the chip holds decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devicelib/ec_master.h"
#include "devicelib/request_cmd.h"
#include "devicelib/tpx_property.h"
#include "platform/clock.h"
#include "sim/ec_customer_masters.h"
#include "sim/embedded_controller.h"
#include "sim/pd_controller.h"
#include "tests/devicelib/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

constexpr BYTE kChip = 0xCC;
constexpr WORD kVid = 0xE4A2;
// These ports, and the page value 0x01 set in Config, must match the internalPorts entry in Bench;
// otherwise the VEX accesses miss the EC's registers.
constexpr DWORD kPage = 0x380, kIndex = 0x381, kDataPort = 0x382;

// The registers of every kind as these benches lay them out.
constexpr DWORD kProtocol = 0x00, kStatus = 0x01, kAddress = 0x02, kCommand = 0x03, kData = 0x04, kCount = 0x48;
// The Ozen bench places its data and count registers here, so these two must agree with the "80"
// and "C0" in Bench.
constexpr DWORD kOzenData = 0x80, kOzenCount = 0xC0;

enum class Kind { Trovi, Vex, Ozen };

// Puts the bench description together from text. faults is a complete object placed inside the
// customer master. ecExtra is placed in front of the "customerMaster" key, so a non-empty one has
// to end with a comma.
std::string Bench(Kind kind, const std::string& faults = "", const std::string& ecExtra = "") {
    std::string master;
    switch (kind) {
    case Kind::Trovi: master = R"("kind": "trovi")"; break;
    // A 64-byte block takes longer than the host's busy wait at 100 kHz.
    case Kind::Vex: master = R"("kind": "vex", "clockHz": 400000)"; break;
    case Kind::Ozen: master = R"("kind": "ozen", "data": "80", "count": "C0")"; break;
    }
    if (!faults.empty()) master += R"(, "faults": )" + faults;
    return R"({"ec": {"commandPairs": [{"read": "AA", "write": "AB"}],
        "internalPorts": {"page": "0380", "index": "0381", "data": "0382", "pageValue": "01"}, )" +
           ecExtra + R"("customerMaster": {)" + master + R"(, "smbus": [{"address": "CC", "code": "rom"}]}}})";
}

// Describes to the host the same layout that Bench gives the EC; a change to one needs the same
// change in the other.
EC_CONFIG Config(Kind kind) {
    EC_CONFIG c;
    // The flags mark each register as present. The last test clears the count flag alone and the
    // Ozen transfers are then refused.
    c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag = c.m_DataIoFlag = c.m_CountIoFlag = 1;
    c.m_ProtocolOffset = kProtocol;
    c.m_StatusOffset = kStatus;
    c.m_AddressOffset = kAddress;
    c.m_CommandOffset = kCommand;
    c.m_DataOffset = kind == Kind::Ozen ? kOzenData : kData;
    c.m_CountOffset = kind == Kind::Ozen ? kOzenCount : kCount;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    // Only the VEX configuration goes through the internal page, index and data ports; the other
    // two kinds leave them at their defaults.
    if (kind == Kind::Vex) {
        c.m_ECInternalIOPort = 1;
        c.m_InternalPagePortAddr = kPage;
        c.m_InternalIndexPortAddr = kIndex;
        c.m_InternalDataPortAddr = kDataPort;
        c.m_InternalPagePortValue = 0x01;
    }
    return c;
}

// The step of 13 is odd, so no value repeats within 256 bytes and a shifted or swapped byte is
// always noticed. Seed 5 gives 5, 18, 31 and so on.
Bytes Pattern(std::size_t size, BYTE seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 13);
    return bytes;
}

// Holds one EC master wired to a customer master of the chosen kind. A test calls StartKind first,
// since ec, master and device are empty until then.
class EcVariantTest : public devicelib_test::BenchTest {
protected:
    void StartKind(Kind kind, const std::string& faults = "", const std::string& ecExtra = "") {
        Start(Bench(kind, faults, ecExtra));
        ec = sim::BenchEmbeddedController();
        master = sim::BenchCustomerMaster();
        ASSERT_NE(master, nullptr);
        // The property object has to be current in the dispatcher before the master is built,
        // because the master's accesses go through it.
        ASSERT_EQ(cmd->ZH_InitProxyDriver(&property), 1);
        device = std::make_unique<CECMaster>(Config(kind));
        // Comes last, so the counts in the tests cover only the calls they make themselves.
        log.Clear();
    }
    void TearDown() override {
        // Undoes StartKind in reverse: the master goes while it can still reach the dispatcher,
        // then the property object, which is a member of this fixture and must not stay
        // registered, and the bench last.
        device.reset();
        cmd->ZH_UnInitProxyDriver(&property);
        devicelib_test::BenchTest::TearDown();
    }
    std::shared_ptr<sim::PdController> Chip() {
        // Gives null when the bus has no slave at this address or one of another type.
        return std::dynamic_pointer_cast<sim::PdController>(master->Bus().SlaveAt(kChip));
    }
    Bytes Flash(DWORD at, std::size_t size) {
        Bytes bytes(size);
        EXPECT_TRUE(Chip()->Flash(0).Read(at, bytes));
        return bytes;
    }
    // The start code or protocol of each transaction the master took.
    Bytes Taken() const {
        // Returns a copy, so a test that needs both a begin and an end iterator has to keep the
        // result in a variable first.
        Bytes codes;
        for (const auto& r : master->Trace().BytesOf("take")) codes.push_back(r[0]);
        return codes;
    }
    static std::uint64_t NowUs() { return platform::VirtualClock::Instance().NowMicroseconds(); }

    CRequestCMD* cmd = CRequestCMD::GetInstance();
    CTpxProperty property;
    std::shared_ptr<sim::EmbeddedController> ec;
    std::shared_ptr<sim::CustomerMaster> master;
    std::unique_ptr<CECMaster> device;
};

// ---- Trovi ----

TEST_F(EcVariantTest, TroviWritesAndReadsAFlashUnit) {
    StartKind(Kind::Trovi);
    const BYTE on[] = {0x01, 0, 0};
    ASSERT_EQ(device->EC_BlockOut_Trovi(kChip, 0x01, kVid, on, 3, 0), 0);
    // 61 bytes is the longest unit that fits; the last test shows 62 being refused.
    const Bytes data = Pattern(61, 5);
    ASSERT_EQ(device->EC_BlockOut_Trovi(kChip, 0x04, 0x0200, data.data(), 61, 0), 0);
    EXPECT_EQ(Flash(0x200, 61), data);
    Bytes read(61);
    ASSERT_EQ(device->EC_BlockIn_Trovi(kChip, 0x24, 0x0200, read.data(), 61, 0), 0);
    EXPECT_EQ(read, data);
    // The write block went out whole (the master counts what was written),
    // the read's block with the address and length only.
    const auto takes = master->Trace().BytesOf("take");
    // Start code, slave, command, address 0x0200 with its low byte first, and length. The data
    // follows for a write, while the flash read's record ends at the length.
    Bytes writeBlock{0x94, kChip, 0x04, 0x00, 0x02, 61};
    writeBlock.insert(writeBlock.end(), data.begin(), data.end());
    EXPECT_NE(std::find(takes.begin(), takes.end(), writeBlock), takes.end());
    EXPECT_NE(std::find(takes.begin(), takes.end(), Bytes{0x94, kChip, 0x24, 0x00, 0x02, 61}), takes.end());
}

// Without vendor commands the chip refuses flash commands: answer 0x03.
TEST_F(EcVariantTest, TroviReadGoesOnAfterARefusalWhileTheWriteFails) {
    StartKind(Kind::Trovi);
    Bytes read(8);
    // The result is 0 although the chip refused, so for this read a result of 0 does not prove
    // that the flash was read. The buffer is not checked for that reason.
    EXPECT_EQ(device->EC_BlockIn_Trovi(kChip, 0x24, 0, read.data(), 8, 0), 0);
    EXPECT_EQ(Taken().back(), 0x14) << "the read block followed the 0x03 answer";
    // Removes the read's own 0x94, which would otherwise be counted with the write's.
    master->Trace().Clear();
    const Bytes data = Pattern(8, 1);
    EXPECT_EQ(device->EC_BlockOut_Trovi(kChip, 0x04, 0, data.data(), 8, 0), EC_TRANSFER_FAILED);
    EXPECT_EQ(log.Count("CECMaster::EC_BlockOut_Trovi, BlockOut Get Receive Byte Fail, byRecive 0x3 is not equal to "
                        "0x01\n"),
              1);
    const Bytes taken = Taken();
    EXPECT_EQ(std::count(taken.begin(), taken.end(), BYTE{0x94}), 1) << "no second pass";
}

TEST_F(EcVariantTest, TroviMasterNeverReadyFailsAtOnce) {
    StartKind(Kind::Trovi, R"({"notReady": true})");
    const Bytes data = Pattern(8, 1);
    EXPECT_EQ(device->EC_BlockOut_Trovi(kChip, 0x04, 0, data.data(), 8, 0), EC_TRANSFER_FAILED);
    // Two texts for one failure: the transfer names the step that failed and the status check
    // gives the value it saw.
    EXPECT_EQ(log.Count("CECMaster::EC_BlockOut_Trovi, Check EC Status Regitser Value bit6 is not equal to 1\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::CheckECStatus, Check EC Status Regitser Value is 0x0\n"), 1);
    EXPECT_TRUE(Taken().empty());
}

// ---- VEX ----

TEST_F(EcVariantTest, VexWritesAndReadsAFlashUnitWithTheCountByteFirst) {
    StartKind(Kind::Vex);
    const BYTE on[] = {0x01, 0, 0};
    ASSERT_EQ(device->EC_VEXBlockOut(kChip, 0x01, kVid, on, 3, 0), 0);
    const Bytes data = Pattern(61, 9);
    ASSERT_EQ(device->EC_VEXBlockOut(kChip, 0x04, 0x0400, data.data(), 61, 0), 0);
    EXPECT_EQ(Flash(0x400, 61), data);
    Bytes read(32);
    // One of the 32 bytes asked for is the count, so 31 data bytes arrive, the first 31 of the 61
    // written.
    ASSERT_EQ(device->EC_VEXBlockIn(kChip, 0x24, 0x0400, read.data(), 32, 0), 0);
    EXPECT_EQ(read[0], 32) << "the chip's count byte";
    EXPECT_EQ(Bytes(read.begin() + 1, read.end()), Bytes(data.begin(), data.begin() + 31));
    // Enable, flash write and the flash read's command each take a block write (0x04) and a
    // receive byte (0x81); the read block (0x84) follows once.
    EXPECT_EQ(Taken(), (Bytes{0x04, 0x81, 0x04, 0x81, 0x04, 0x81, 0x84}));
}

TEST_F(EcVariantTest, VexMasterNeverIdleFailsWithOneIdleText) {
    // Register 0x60 reads busy from the start.
    StartKind(Kind::Vex, "", R"("ram": ")" + std::string(0x60 * 2, '0') + R"(40", )");
    const Bytes data = Pattern(8, 1);
    EXPECT_EQ(device->EC_VEXBlockOut(kChip, 0x04, 0, data.data(), 8, 0), EC_TRANSFER_FAILED);
    EXPECT_EQ(log.Count("CECMaster::EC_WaitMasterIdle, wait for the SMBus master idle fail\n"), 1);
    // A master that is busy before the first pass ends the call at once, without the text that
    // closes a call whose passes ran out.
    EXPECT_EQ(log.Count("CECMaster::EC_VEXBlockOut, EC_VEXBlockOut Fail\n"), 0);
    EXPECT_TRUE(Taken().empty());
}

// Each transaction holds the bus until the master's own time-out ends it,
// later than the host's busy wait gives up (about 5 ms) and before its next
// idle wait would (about 10 ms): each of the four passes logs the idle text
// once.
TEST_F(EcVariantTest, VexMasterBusyAfterEveryStartFailsAfterFourPasses) {
    // 7 milliseconds lies between the two limits of 5 and 10, so each start is given up on but the
    // next pass finds the bus free again. A value outside that range would change the number of
    // passes or of log lines.
    StartKind(Kind::Vex, R"({"stuckMs": 7})");
    const Bytes data = Pattern(8, 1);
    const auto start = NowUs();
    EXPECT_EQ(device->EC_VEXBlockOut(kChip, 0x04, 0, data.data(), 8, 0), EC_TRANSFER_FAILED);
    EXPECT_GE(NowUs() - start, 4 * 5000u);
    EXPECT_EQ(log.Count("CECMaster::EC_WaitMasterIdle, wait for the SMBus master idle fail\n"), 4);
    EXPECT_EQ(log.Count("CECMaster::EC_VEXBlockOut, EC_VEXBlockOut Fail\n"), 1);
    // Each pass gets as far as the block write and none reaches the receive byte.
    EXPECT_EQ(Taken(), (Bytes{0x04, 0x04, 0x04, 0x04}));
}

// ---- Ozen ----

TEST_F(EcVariantTest, OzenWritesAndReadsAFlashUnit) {
    StartKind(Kind::Ozen);
    // The chip's commands in SMBus framing: command, count, block.
    auto command = [&](BYTE code, Bytes block) {
        Bytes bytes{code, static_cast<BYTE>(block.size())};
        bytes.insert(bytes.end(), block.begin(), block.end());
        EXPECT_EQ(device->EC_OzenI2CWrite(kChip, bytes.data(), static_cast<BYTE>(bytes.size()), 0), 0);
        BYTE answer = 0;
        EXPECT_EQ(device->EC_OzenI2CRead(kChip, &answer, 1, 0), 0);
        return answer;
    };
    EXPECT_EQ(command(0x01, {0xA2, 0xE4, 0x01, 0x01}), 0x01);
    const Bytes data = Pattern(20, 3);
    // Address 0x0600 with its low byte first, then the length of 20; with the data the block is 23
    // bytes long.
    Bytes write{0x00, 0x06, 20};
    write.insert(write.end(), data.begin(), data.end());
    EXPECT_EQ(command(0x04, write), 0x01);
    EXPECT_EQ(Flash(0x600, 20), data);
    EXPECT_EQ(command(0x24, {0x00, 0x06, 20}), 0x01);
    const BYTE readBack = 0x80;
    // One count byte and the 20 data bytes.
    Bytes read(21);
    ASSERT_EQ(device->EC_OzenI2CWriteToRead(kChip, &readBack, 1, read.data(), 21, 0), 0);
    EXPECT_EQ(read[0], 20);
    EXPECT_EQ(Bytes(read.begin() + 1, read.end()), data);
}

// The EC's record of the customer write command 0xAB and read command 0xAA:
// {command, register, value} per write, {command, register} per read.
std::vector<Bytes> CustomerAccesses(const sim::EmbeddedController& ec) {
    std::vector<Bytes> out;
    for (const auto& e : const_cast<sim::EmbeddedController&>(ec).Trace().Entries()) {
        // A command opens a new entry and the data bytes after it are added to it: command 0xAB,
        // data 0x40, data 0x00 become {0xAB, 0x40, 0x00}.
        if (e.what == "command") {
            out.push_back(e.bytes);
        } else if (e.what == "data" && !out.empty() && (out.back()[0] == 0xAB || out.back()[0] == 0xAA)) {
            out.back().push_back(e.bytes[0]);
        }
    }
    // Other commands are removed at the end and not skipped in the loop. While they stand last in
    // the list, their data bytes are dropped instead of being added to an earlier access.
    std::erase_if(out, [](const Bytes& b) { return b[0] != 0xAB && b[0] != 0xAA; });
    return out;
}

TEST_F(EcVariantTest, OzenReadClearsTheReceiveAreaFirstAndReadsItAfter) {
    // 128 zero digits cover registers 0x00 to 0x3F, so the receive area at 0x40 starts as 11 22 33
    // 44 and clearing it makes a difference.
    StartKind(Kind::Ozen, "", R"("ram": ")" + std::string(0x40 * 2, '0') + R"(11223344", )");
    BYTE read[4] = {};
    ASSERT_EQ(device->EC_OzenI2CRead(kChip, read, 4, 0), 0);
    const auto accesses = CustomerAccesses(*ec);
    const std::vector<Bytes> zeros = {{0xAB, 0x40, 0x00}, {0xAB, 0x41, 0x00}, {0xAB, 0x42, 0x00}, {0xAB, 0x43, 0x00}};
    const std::vector<Bytes> reads = {{0xAA, 0x40}, {0xAA, 0x41}, {0xAA, 0x42}, {0xAA, 0x43}};
    // The write of 0x02 to the status register starts the transfer. The four accesses right before
    // it must be the clearing, and the last four of the call the reading.
    const auto start = std::find(accesses.begin(), accesses.end(), Bytes{0xAB, kStatus, 0x02});
    ASSERT_NE(start, accesses.end());
    EXPECT_EQ(std::vector<Bytes>(start - 4, start), zeros);
    EXPECT_EQ(std::vector<Bytes>(accesses.end() - 4, accesses.end()), reads);
    EXPECT_EQ(Bytes(read, read + 4), Bytes(4, 0x01)) << "the chip's receive byte, repeated";
}

TEST_F(EcVariantTest, OzenFailureIsLoggedAndReturns1359) {
    StartKind(Kind::Ozen);
    const BYTE one = 0x24;  // a lone byte is no SMBus command
    EXPECT_EQ(device->EC_OzenI2CWrite(kChip, &one, 1, 0), EC_TRANSFER_FAILED);
    // The failure is logged on three levels: the wait reports the status, the attempt reports its
    // retry number, and the call reports the final result.
    EXPECT_EQ(log.Count("CECMaster::EC_OzenWaitForI2CComplete, Check EC Status Regitser Value is 0X40, the status is "
                        "error\n"),
              1);
    EXPECT_EQ(log.Count("CECMaster::EC_OzenI2CWrite, EC_OzenI2CWrite Retry:0 Fail\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::EC_OzenI2CWrite, EC_OzenI2CWrite Fail\n"), 1);
}

TEST_F(EcVariantTest, OzenThreeByteCommandGoesToTheEcPorts) {
    StartKind(Kind::Ozen);
    ec->Trace().Clear();
    // The last argument goes out first, as the command byte; the other three follow as data in
    // their own order.
    EXPECT_EQ(device->EC_OzenCmd3Write(0x11, 0x22, 0x33, 0x5C), 0);
    std::vector<sim::TracedRequest> taken;
    for (const auto& e : ec->Trace().Entries())
        if (e.what == "command" || e.what == "data") taken.push_back(e);
    EXPECT_EQ(taken, (std::vector<sim::TracedRequest>{
                         {"command", {0x5C}}, {"data", {0x11}}, {"data", {0x22}}, {"data", {0x33}}}));
}

// ---- Refusals before any access ----

TEST_F(EcVariantTest, BlocksThatDoNotFitAndMissingRegistersFailBeforeAnyAccess) {
    StartKind(Kind::Trovi);
    const Bytes big = Pattern(62, 1);
    // Starting the master leaves entries of its own, so they are cleared for the final check that
    // nothing reached the EC.
    ec->Trace().Clear();
    EXPECT_EQ(device->EC_BlockOut_Trovi(kChip, 0x04, 0, big.data(), 62, 0), EC_TRANSFER_FAILED);
    EXPECT_EQ(device->EC_VEXBlockOut(kChip, 0x04, 0, big.data(), 8, 0), EC_TRANSFER_FAILED)
        << "this configuration made the Ozen registers, not the VEX ones";
    // Starts from a working configuration and drops one register, so the refusal can only come
    // from the missing count register.
    EC_CONFIG plain = Config(Kind::Trovi);
    plain.m_CountIoFlag = 0;
    // A second master beside the fixture's. It uses the same dispatcher and log, which is why its
    // refusal is counted together with the others.
    CECMaster bare(plain);
    BYTE read[4];
    EXPECT_EQ(bare.EC_OzenI2CRead(kChip, read, 4, 0), EC_TRANSFER_FAILED);
    EXPECT_TRUE(ec->Trace().Entries().empty());
    EXPECT_EQ(log.Count("CECMaster::EC_BlockOut_Trovi, Block Length 62 does not fit the data block\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::EC_VEXBlockOut, The EC configuration has no VEX master registers\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::EC_OzenI2CRead, The EC configuration has no Ozen master registers\n"), 1);
}

}  // namespace
