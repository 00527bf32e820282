// The EC block transfers end to end: CECMaster through CRequestCMD,
// CTpxProperty and the KovTpx driver into the bench's EC, whose SMBus master
// runs the transactions on a PD controller. What the chip holds and what the
// master and the EC received decide.
#include <gtest/gtest.h>

#include <numeric>
#include <tuple>

#include "sim/kov_tpx_driver.h"

#include "tests/devicelib/ec_master_bench.h"

namespace ectest {
namespace {

// Goes into the address parameter of the enable and erase calls, where the flash calls pass an
// offset.
constexpr WORD kVid = 0xE4A2;

// A fixed seed gives the same image in each run, so a failure can be repeated. Unsigned arithmetic
// wraps by definition. Bits 16 to 23 are taken because the low bits of such a generator repeat
// quickly. The first step gives 3429651764, whose byte at bit 16 is 0x6C.
Bytes Image(std::size_t size) {
    Bytes image(size);
    std::uint32_t x = 7;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return image;
}

// One combination of register road, burst mode and flag method; the same round trip must hold for
// each.
struct RoundTrip {
    Road road;
    bool burst;
    DWORD flagMethod;  // m_SubType: 0 ports, 1 memory
};

class EcRoundTripTest : public EcMasterTest, public ::testing::WithParamInterface<RoundTrip> {};

// Enable at level 3, erase the embedded flash, write a 4 KiB image in
// 29-byte units and read it back in 31-byte units.
TEST_P(EcRoundTripTest, AnImageWrittenIn29ByteUnitsReadsBackIn31ByteUnitsAndTheFlashHoldsIt) {
    const RoundTrip p = GetParam();
    StartEc();
    EC_CONFIG config = Config(p.road);
    config.m_ECBurst = p.burst;
    config.m_SubType = p.flagMethod;
    // Turns on the flag writes at each of the four points, so they run in between the register
    // accesses of the transfer and would show if they disturbed it.
    config.m_WriteFlagAtBegin = config.m_WriteFlagBeforeCheckStatus = config.m_WriteFlagAtGetReceviceBytes =
        config.m_WriteFlagAfterGetReceviceBytes = 1;
    // The port values and the memory values are both filled in; flagMethod alone decides which of
    // them the transfer uses.
    config.m_CmdPortValue1 = 0x5F;
    config.m_DataPortValue1 = 0x01;
    config.m_MemoryAddr1 = kFlagMemory;
    config.m_MemoryValue1 = 0xA5;
    CECMaster& m = Make(config);
    // The aligned road has its own pair of functions. The two lambdas hide that choice, so the
    // steps below are the same for each road.
    const bool aligned = p.road == Road::Aligned;
    auto out = [&](BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeout) {
        return aligned ? m.EC_BlockOut64Align(kChip, type, address, data, length, timeout)
                       : m.EC_BlockOut(kChip, type, address, data, length, timeout);
    };
    auto in = [&](BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeout) {
        return aligned ? m.EC_BlockIn64Align(kChip, type, address, buffer, length, timeout)
                       : m.EC_BlockIn(kChip, type, address, buffer, length, timeout);
    };

    const BYTE level[3] = {0x01, 0x00, 0x00};
    // The enable has to come first: until the chip has accepted it, it refuses erase, write and
    // read of the flash.
    ASSERT_EQ(out(0x01, kVid, level, 3, 100), 0);
    ASSERT_EQ(Chip()->VendorLevel(), 3);
    ASSERT_EQ(out(0x03, kVid, nullptr, 0, 30000), 0) << "erase of the embedded flash";

    const Bytes image = Image(4096);
    // 4096 bytes make 141 full units of 29 (4089 bytes) and a last one of 7, so the short final
    // unit is covered as well.
    for (std::size_t at = 0; at < image.size(); at += 29) {
        const BYTE n = static_cast<BYTE>(std::min<std::size_t>(29, image.size() - at));
        ASSERT_EQ(out(0x04, static_cast<WORD>(at), image.data() + at, n, 100), 0) << "unit at " << at;
    }
    Bytes back(image.size(), 0);
    // Here there are 132 full units of 31 and a last one of 4. Because the read units do not line
    // up with the write units, a byte lost or shifted at a unit boundary shows up.
    for (std::size_t at = 0; at < back.size(); at += 31) {
        const BYTE n = static_cast<BYTE>(std::min<std::size_t>(31, back.size() - at));
        ASSERT_EQ(in(0x24, static_cast<WORD>(at), back.data() + at, n, 50), 0) << "unit at " << at;
    }
    EXPECT_EQ(back, image);
    // The flash is also read directly from the simulated chip, so an error made alike in writing
    // and reading back cannot cancel out.
    Bytes flash(image.size());
    Chip()->Flash(0).Read(0, flash);
    EXPECT_EQ(flash, image);
    EXPECT_TRUE(Records("pending").empty()) << "no start came while the master was busy";
    EXPECT_TRUE(Records("refused").empty());
    // The memory flag is checked for the three roads that use the standard pair; the aligned rows
    // run with the same settings but are not held to it.
    if (p.road != Road::Aligned && p.flagMethod == 1) {
        Bytes flagRam(1);
        ASSERT_TRUE(sim::CurrentIoSpace()->ReadMemory(kFlagMemory, flagRam));
        EXPECT_EQ(flagRam[0], 0xA5) << "the flag write reached memory";
    }
}

// Four roads, burst off and on, and two flag methods give 16 rows.
std::vector<RoundTrip> RoundTrips() {
    std::vector<RoundTrip> rows;
    for (Road road : {Road::Ports, Road::Internal, Road::Mapped, Road::Aligned})
        for (bool burst : {false, true})
            for (DWORD method : {0u, 1u}) rows.push_back({road, burst, method});
    return rows;
}

// The name is built from each field of the row, for example a road's name followed by
// "_burst_flag1", because test names must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Roads, EcRoundTripTest, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             return std::string(Name(info.param.road)) + (info.param.burst ? "_burst" : "_noburst") +
                                    "_flag" + std::to_string(info.param.flagMethod);
                         });

}  // namespace
}  // namespace ectest

namespace ectest {
namespace {

// Adds a way to count passes: a transaction starts with a write to the protocol register, so the
// writes of one value tell how often the host tried.
class EcTransferTest : public EcMasterTest {
protected:
    // Protocol values the host wrote.
    std::size_t Starts(BYTE protocol) const {
        const auto w = WritesTo(kProtocol);
        return static_cast<std::size_t>(std::count(w.begin(), w.end(), protocol));
    }
};

TEST_F(EcTransferTest, AStatusThatNeverCompletesEndsAfterEachPairsPasses) {
    struct Row {
        const char* what;
        Road road;
        int (CECMaster::*out)(BYTE, BYTE, WORD, const BYTE*, BYTE, DWORD);
        const char* line;
        // How many times the whole command is sent before the call gives up: four for the standard
        // pair, five for the aligned one and for the pair ending in 3.
        std::size_t passes;
    };
    const Row rows[] = {
        {"standard", Road::Ports, &CECMaster::EC_BlockOut,
         "CECMaster::EC_BlockOut, BlockOut Write Block Check Status 0x0 is not equal to 0x80\n", 4},
        {"aligned", Road::Aligned, &CECMaster::EC_BlockOut64Align,
         "CECMaster::EC_BlockOut64Align, BlockOut Write Block Check Status 0x0 is not equal to 0x80\n", 5},
        {"3", Road::Mapped, &CECMaster::EC_BlockOut3,
         "CECMaster::EC_BlockOut3, BlockOut Write Block Check Status 0x0 is not equal to 0x80\n", 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a fresh bench, so traces and counts start at zero. The row ends with
        // TearDown by hand, and the framework calls TearDown once more after the test, so it has
        // to stand a second call.
        StartEc(EcBench(R"({"faults": {"statusNeverDone": true}})"));
        CECMaster& m = Make(Config(r.road));
        // Drops what building the master logged; the check for exactly one line below depends on
        // it.
        log.Clear();
        const BYTE data[4] = {1, 2, 3, 4};
        EXPECT_EQ((m.*r.out)(kChip, 0x04, 0x100, data, 4, 100), EC_TRANSFER_FAILED);
        EXPECT_EQ(Starts(0x0A), r.passes);
        EXPECT_EQ(Records("write-block").size(), r.passes) << "each pass's write reached the chip";
        // The failure is logged once for the call, after the last pass, and not once per pass.
        EXPECT_EQ(log.Count(r.line), 1);
        EXPECT_EQ(log.lines.size(), 1u) << ::testing::PrintToString(log.lines);
        if (r.road == Road::Mapped) {
            // The five passes share the 500 status reads. With a fresh budget for each pass there
            // would be 2500.
            EXPECT_EQ(ReadsOf(kStatus), 500u) << "one budget for the whole call";
        }
        TearDown();
    }
}

TEST_F(EcTransferTest, AChipThatRefusesFailsWithItsAnswerByte) {
    StartEc();
    CECMaster& m = Make(Config(Road::Mapped));
    log.Clear();
    const BYTE data[2] = {1, 2};
    // No vendor commands enabled: the chip refuses the flash write.
    EXPECT_EQ(m.EC_BlockOut(kChip, 0x04, 0, data, 2, 100), EC_TRANSFER_FAILED);
    // The whole list is compared, so this also shows that no other line was logged: a refusal is
    // final and is not treated as a status failure.
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {3, "CECMaster::EC_BlockOut, BlockOut Get Receive Byte Fail, byRecive 0x3 is not equal to 0x01\n"}}));
    BYTE buffer[2];
    log.Clear();
    EXPECT_EQ(m.EC_BlockIn(kChip, 0x24, 0, buffer, 2, 100), EC_TRANSFER_FAILED);
    EXPECT_EQ(log.Count("CECMaster::EC_BlockIn, BlockIn Get Receive Byte Fail, byRecive 0x3 is not equal to 0x1\n"), 1);
    EXPECT_EQ(Records("read-block").size(), 0u) << "no read phase after a refusal";
}

// The receive phase of the standard pair has as many cycles as its 500
// status reads allow: a chip that answers in the last of them is done, one
// that needs one more gets its command again.
TEST_F(EcTransferTest, AnEraseEndingInTheLastPermittedCycleSucceedsAndOneCycleLaterIsSentAgain) {
    // Runs one erase against a chip with the given settings on a bench of its own, and returns the
    // result, how often the erase was sent and how many receive cycles ran.
    auto run = [&](const std::string& chip) {
        StartEc(EcBench("{}", "[{\"address\": \"CC\", \"code\": \"rom\", \"chipEraseMs\": 1, " + chip + "}]"));
        CECMaster& m = Make(Config(Road::Mapped));
        const BYTE level[1] = {1};
        EXPECT_EQ(m.EC_BlockOut(kChip, 0x01, 0xE4A2, level, 1, 100), 0);
        // The enable has a write and a receive of its own, so they are cleared away before the
        // erase is counted.
        master->Trace().Clear();
        const int result = m.EC_BlockOut(kChip, 0x03, 0xE4A2, nullptr, 0, 30000);
        // The counts must be taken before TearDown removes the bench they come from.
        const std::size_t writes = Records("write-block").size(), receives = Records("receive-byte").size();
        TearDown();
        return std::tuple{result, writes, receives};
    };
    // How many receive cycles one pass has against a chip that never ends:
    // the last of them is started but its status poll runs out of reads, so
    // the last answer read is in the one before.
    const auto [never, neverWrites, cycles] = run(R"("faults": {"neverReady": true})");
    ASSERT_EQ(never, EC_TRANSFER_FAILED);
    ASSERT_EQ(neverWrites, 4u) << "the later passes find the chip busy: it NAKs the erase";
    // Also guards the unsigned subtraction below, which would wrap for a count under 3.
    ASSERT_GT(cycles, 100u);
    // The busy answers that make the erase end in exactly that last cycle.
    std::size_t polls = cycles - 3;
    for (; polls <= cycles; ++polls) {
        const auto [result, writes, receives] = run("\"busyPolls\": " + std::to_string(polls));
        if (writes == 1 && receives == cycles - 1 && result == 0) break;
    }
    // When the loop finds nothing, polls ends at cycles + 1 and this fails.
    ASSERT_LE(polls, cycles) << "no busy count ends the erase in the last cycle";
    // One more busy answer moves the end past the budget. Only the second sending is checked, not
    // how that pass ends.
    const auto [later, laterWrites, laterReceives] = run("\"busyPolls\": " + std::to_string(polls + 1));
    EXPECT_EQ(laterWrites, 2u) << "the erase is sent again in the next pass";
    (void)later;
    (void)laterReceives;
}

TEST_F(EcTransferTest, AResetToRomPausesASecondAndReturnsWithoutReceiveCycles) {
    StartEc(EcBench("{}", R"([{"address": "CC"}])"));
    CECMaster& m = Make(Config(Road::Ports));
    log.Clear();
    const BYTE one[1] = {1};
    const auto start = NowMs();
    EXPECT_EQ(m.EC_BlockOut(kChip, 0x02, 0xE4A2, one, 1, 10000), 0);
    // The pause is measured in virtual time. The time-out of 10000 plays no part, because the call
    // returns before any receive cycle.
    EXPECT_GE(NowMs() - start, 1000u);
    EXPECT_TRUE(Records("receive-byte").empty());
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {1, "CECMaster::EC_BlockOut, BlockOut Reset to Rom, do not wait Receive byte, return directly\n"}}));
    EXPECT_FALSE(Chip()->FlashCodeRunning());
}

TEST_F(EcTransferTest, TheReceiveCyclesAreSetByTheTimeOut) {
    // The platform pair polls each cycle afresh, so a chip that never
    // answers takes every cycle the time-out gives.
    for (const auto& [timeout, cycles] : {std::pair{100u, 4000u}, std::pair{50000u, 5000u}}) {
        SCOPED_TRACE(timeout);
        StartEc(EcBench("{}", R"([{"address": "CC", "code": "rom", "chipEraseMs": 1, "faults": {"neverReady": true}}])"));
        CECMaster& m = Make(Config(Road::Mapped));
        const BYTE level[1] = {1};
        ASSERT_EQ(m.EC_BlockOut(kChip, 0x01, 0xE4A2, level, 1, 100), 0);
        // Leaves the enable's own receive cycle out of the count.
        master->Trace().Clear();
        log.Clear();
        EXPECT_EQ(m.EC_BlockOut2(kChip, 0x03, 0xE4A2, nullptr, 0, timeout), EC_TRANSFER_FAILED);
        EXPECT_EQ(Records("receive-byte").size(), cycles);
        EXPECT_EQ(log.Count("CECMaster::EC_BlockOut2, BlockOut Get Receive Byte Fail, byRecive 0x0 is not equal to 0x01\n"), 1);
        TearDown();
    }
}

TEST_F(EcTransferTest, EightByteModeWritesEightDataRegistersWhileTheCountSaysThirtyTwo) {
    StartEc();
    EC_CONFIG c = Config(Road::Ports);
    c.m_EC8byteData = 1;
    CECMaster& m = Make(c);
    Bytes data(29);
    // The start value is a BYTE, so the sequence 0x40, 0x41 and so on is counted in bytes.
    std::iota(data.begin(), data.end(), BYTE{0x40});
    // The result is not checked: only eight of the block's 32 bytes reach the data registers, and
    // the test is about which registers are written.
    m.EC_BlockOut(kChip, 0x04, 0x0200, data.data(), 29, 100);
    std::size_t dataWrites = 0;
    for (const auto& w : Records("write"))
        if (w[0] >= kData && w[0] < kData + 32) {
            ++dataWrites;
            EXPECT_LT(w[0], kData + 8);
        }
    EXPECT_GE(dataWrites, 8u);
    // Two address bytes, one length byte and 29 data bytes make 32.
    EXPECT_EQ(WritesTo(kCount).front(), 32);
    // The first eight bytes of the block went out as written.
    const Bytes sent = Records("write-block").front();
    // Skips slave and command. The eight bytes that follow are the address 0x0200 with its low
    // byte first, the length and the first five data bytes.
    EXPECT_EQ(Bytes(sent.begin() + 2, sent.begin() + 10), (Bytes{0x00, 0x02, 29, 0x40, 0x41, 0x42, 0x43, 0x44}));
}

TEST_F(EcTransferTest, AStatusMirroredInTheAddressRegisterIsReadThere) {
    StartEc(EcBench(R"({"statusInAddress": true})"));
    EC_CONFIG c = Config(Road::Ports);
    // Moves only the place where the status is read; the bench mirrors it there through
    // statusInAddress, and the two settings must agree.
    c.m_ReadStatusRegOffset = kAddress;
    CECMaster& m = Make(c);
    BYTE status[20] = {};
    EXPECT_EQ(m.EC_BlockIn(kChip, 0x3A, 0, status, 20, 100), 0);
    EXPECT_EQ(ReadsOf(kStatus), 0u);
    // At least one read each for the write block, the receive byte and the read block.
    EXPECT_GE(ReadsOf(kAddress), 3u);
    // The shift binds tighter than the or, so byte 11 is the low half and byte 12 the high half:
    // 0x59 and 0x81 give 0x8159.
    EXPECT_EQ(status[11] | status[12] << 8, Chip()->Settings().chipId);
}

TEST_F(EcTransferTest, SubType9ReadsByTheAddressRegisterWithoutProtocolOrStatusWrites) {
    // The bench and the configuration must name the same sub type, or host and EC would disagree
    // on which register starts a transfer.
    StartEc(EcBench(R"({"subType": 9})"));
    EC_CONFIG c = Config(Road::Ports);
    c.m_SubType = 9;
    CECMaster& m = Make(c);
    BYTE status[20] = {};
    EXPECT_EQ(m.EC_BlockIn2(kChip, 0x3A, 0, status, 20, 100), 0);
    EXPECT_TRUE(WritesTo(kProtocol).empty());
    EXPECT_TRUE(WritesTo(kStatus).empty());
    EXPECT_EQ(ReadsOf(kStatus), 0u);
    EXPECT_EQ(status[11] | status[12] << 8, Chip()->Settings().chipId);
    // 0xCD is the slave address 0xCC with the read bit set; 0x80 is the command of the read block
    // and 20 the number of bytes. A single entry shows that nothing was repeated.
    EXPECT_EQ(Records("read-block"), (std::vector<Bytes>{{0xCD, 0x80, 20}}));
}

TEST_F(EcTransferTest, PlatformSubTypesLeaveTheirPortAndMemoryWritesInTheRecords) {
    struct Row {
        DWORD subType;
        // Empty for the row that writes to ports; the other rows hold the one value that each of
        // their flag writes must carry.
        std::vector<BYTE> flagBytes;
        bool ports;
    };
    for (const Row& r : {Row{1, {}, true}, Row{6, {0}, false}, Row{15, {2}, false}, Row{19, {1}, false}}) {
        SCOPED_TRACE(r.subType);
        StartEc();
        EC_CONFIG c = Config(Road::Mapped);
        c.m_SubType = r.subType;
        CECMaster& m = Make(c);
        const BYTE level[1] = {1};
        EXPECT_EQ(m.EC_BlockOut2(kChip, 0x01, 0xE4A2, level, 1, 100), 0);
        std::vector<std::pair<DWORD, BYTE>> ports;
        // In the driver's record the port sits in bytes 8 and 9, low byte first, and the value in
        // byte 16.
        for (const auto& w : sim::RunningKovTpx()->Trace().BytesOf("port-write")) ports.push_back({static_cast<DWORD>(w[8] | w[9] << 8), w[16]});
        std::vector<BYTE> flags;
        for (const auto& f : ec->Trace().BytesOf("flag-byte")) flags.push_back(f[0]);
        if (r.ports) {
            // Before and after the write phase and the receive cycle.
            const std::vector<std::pair<DWORD, BYTE>> pair = {{0x66, 0x45}, {0x62, 0x22}, {0x66, 0x45}, {0x62, 0x23}};
            // Two writes at each of four points, before and after the write phase and the receive
            // cycle. The first four entries are compared value by value, the rest only counted.
            ASSERT_EQ(ports.size(), 8u);
            EXPECT_EQ(std::vector(ports.begin(), ports.begin() + 4), pair);
            EXPECT_TRUE(flags.empty());
        } else {
            EXPECT_TRUE(ports.empty());
            EXPECT_EQ(flags.size(), 2u) << "before the write phase and the receive cycle";
            // Indexing the first element is fine here because rows without ports carry exactly one
            // flag byte.
            for (BYTE f : flags) EXPECT_EQ(f, r.flagBytes[0]);
        }
        TearDown();
    }
}

TEST_F(EcTransferTest, BlocksThatDoNotFitAreRefusedBeforeAnyRegisterIsTouched) {
    StartEc();
    EC_CONFIG c = Config(Road::Aligned);
    c.m_DataOffset = 0x0D;
    CECMaster& m = Make(c);
    log.Clear();
    // Building the master already makes accesses of its own, so both traces are cleared before the
    // refusals are tried.
    sim::RunningKovTpx()->Trace().Clear();
    master->Trace().Clear();
    // With the address and length bytes in front, 30 bytes would need 33 data registers, one more
    // than the 32 of a full block.
    Bytes data(30, 0x11);
    EXPECT_EQ(m.EC_BlockOut(kChip, 0x04, 0, data.data(), 30, 100), EC_TRANSFER_FAILED);
    BYTE buffer[64];
    EXPECT_EQ(m.EC_BlockIn64Align(kChip, 0x24, 0, buffer, 60, 100), EC_TRANSFER_FAILED);
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {3, "CECMaster::EC_BlockOut, Block Length 30 does not fit the data registers\n"},
                             {3, "CECMaster::EC_BlockIn64Align, Block Length 60 does not fit the data registers\n"}}));
    EXPECT_EQ(sim::RunningKovTpx()->Trace().Size(), 0u);
    EXPECT_EQ(master->Trace().Size(), 0u);
}

TEST_F(EcTransferTest, EachChipTheEcListsAnswersAtItsOwnAddress) {
    // The two chips have different ids, so an answer from the wrong address would show in the
    // comparison.
    StartEc(EcBench("{}", R"([{"address": "D2", "chipId": "8159"}, {"address": "CC", "chipId": "8152"}])"));
    CECMaster& m = Make(Config(Road::Ports));
    for (const auto& [slave, chipId] : {std::pair{BYTE{0xD2}, 0x8159}, std::pair{BYTE{0xCC}, 0x8152}}) {
        // The conversion to int makes the trace print a number and not a character.
        SCOPED_TRACE(int{slave});
        BYTE status[20] = {};
        ASSERT_EQ(m.EC_BlockIn(slave, 0x3A, 0, status, 20, 100), 0);
        EXPECT_EQ(status[11] | status[12] << 8, chipId);
    }
}

TEST_F(EcTransferTest, TheThreeAndPlatformPairsCarryAUnitToTheChipAndBack) {
    using Out = int (CECMaster::*)(BYTE, BYTE, WORD, const BYTE*, BYTE, DWORD);
    using In = int (CECMaster::*)(BYTE, BYTE, WORD, BYTE*, BYTE, DWORD);
    struct Row {
        const char* what;
        Out out;
        In in;
    };
    // The platform pair's read sends its write block length + 3 bytes long,
    // which a flash read does not take: it is read back by the standard pair.
    for (const Row& r : {Row{"3", &CECMaster::EC_BlockOut3, &CECMaster::EC_BlockIn3},
                         Row{"platform", &CECMaster::EC_BlockOut2, &CECMaster::EC_BlockIn}}) {
        SCOPED_TRACE(r.what);
        StartEc();
        CECMaster& m = Make(Config(Road::Ports));
        const BYTE level[1] = {1};
        ASSERT_EQ((m.*r.out)(kChip, 0x01, 0xE4A2, level, 1, 100), 0);
        const BYTE unit[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
        // The two bytes of 0x0123 differ, so an address sent in the wrong order would land at
        // 0x2301 and the direct look at the flash would miss the unit.
        ASSERT_EQ((m.*r.out)(kChip, 0x04, 0x0123, unit, 5, 100), 0);
        BYTE back[5] = {};
        ASSERT_EQ((m.*r.in)(kChip, 0x24, 0x0123, back, 5, 50), 0);
        EXPECT_EQ(Bytes(back, back + 5), Bytes(unit, unit + 5));
        Bytes flash(5);
        Chip()->Flash(0).Read(0x123, flash);
        EXPECT_EQ(flash, Bytes(unit, unit + 5));
        TearDown();
    }
}

TEST_F(EcTransferTest, NoChipAtTheAddressFailsWithinTheBudget) {
    StartEc();
    CECMaster& m = Make(Config(Road::Mapped));
    log.Clear();
    const auto start = NowMs();
    const BYTE one[1] = {1};
    EXPECT_EQ(m.EC_BlockOut(0xD0, 0x01, 0xE4A2, one, 1, 100), EC_TRANSFER_FAILED);
    // The standard pair makes up to four passes, and each is allowed about 600 milliseconds, 2400
    // in all.
    EXPECT_LE(NowMs() - start, 4 * 600u);
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {3, "CECMaster::EC_BlockOut, BlockOut Write Block Check Status 0x90 is not equal to 0x80\n"}}));
}

}  // namespace
}  // namespace ectest
