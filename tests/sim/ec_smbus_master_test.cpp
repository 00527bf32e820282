// The EC's SMBus master as the host sees it through EC RAM: what starts a
// transaction, what it refuses, what a missing or refusing slave reports,
// and the customer index/data pair.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/ec_bench_config.h"
#include "sim/ec_smbus_master.h"
#include "sim/embedded_controller.h"
#include "sim/io_space.h"
#include "tests/sim/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Starts a bench with an SMBus master and one chip at write address CC, whose read address is CD.
// Tests drive the master through EC RAM and look at its trace.
class EcSmbusMasterTest : public BenchFixture {
protected:
    // Both arguments are pasted into JSON text. masterKeys must be a whole object, and extra must
    // begin with a comma because it follows the smbus array inside the ec object.
    void StartMaster(const std::string& masterKeys = "{}", const std::string& extra = "") {
        Start(R"({"ec": {"byteDelayUs": 0, "indirectPorts": {"index": "4E", "data": "4F"}, "smbusMaster": )" + masterKeys +
              R"(, "smbus": [{"address": "CC", "code": "rom"}])" + extra + "}}");
        ec = sim::BenchEmbeddedController();
        master = sim::BenchEcSmbusMaster();
        ASSERT_NE(master, nullptr);
    }
    // Lets the master finish what it started.
    static void Wait(DWORD ms = 20) { Sleep(ms); }
    void Registers(BYTE command, BYTE count, const Bytes& data, BYTE address) {
        ec->WriteRam(0x03, command);
        ec->WriteRam(0x24, count);
        // The data registers run from 0x04 to 0x23. A 33rd byte would land on 0x24, the count
        // register.
        for (std::size_t i = 0; i < data.size(); ++i) ec->WriteRam(static_cast<BYTE>(0x04 + i), data[i]);
        // The address goes last because on a master started by address this write begins the
        // transaction, and everything else must be in place by then.
        ec->WriteRam(0x02, address);
    }

    std::shared_ptr<sim::EmbeddedController> ec;
    std::shared_ptr<sim::EcSmbusMaster> master;
};

TEST_F(EcSmbusMasterTest, AWriteBlockIsTakenRunsOnTheBusAndReportsDone) {
    StartMaster();
    Registers(0x01, 3, {0xA2, 0xE4, 0x01}, 0xCC);
    // By default a write to register 0x00 starts the transaction, here a write block. No time
    // passes before the checks below, so they see it taken but still running.
    ec->WriteRam(0x00, 0x0A);
    EXPECT_EQ(ec->RamAt(0x00), 0) << "taken";
    EXPECT_EQ(ec->RamAt(0x01), 0) << "running";
    EXPECT_TRUE(master->Busy());
    Wait();
    EXPECT_EQ(ec->RamAt(0x01), 0x80);
    // The trace holds the address, the command and the data, but not the count.
    EXPECT_EQ(master->Trace().BytesOf("write-block"), (std::vector<Bytes>{{0xCC, 0x01, 0xA2, 0xE4, 0x01}}));
    // The chip's answer comes back by a receive byte.
    ec->WriteRam(0x02, 0xCD);
    // Protocol 0x05 is a receive byte. It reads from CD, the read address of the same chip, into
    // the first data register.
    ec->WriteRam(0x00, 0x05);
    Wait();
    EXPECT_EQ(ec->RamAt(0x04), 0x01);
}

// Each expected status is 0x80 with an error code flipped in, such as 0x80 ^ 0x07 = 0x87. No code
// is 0, so none of them can look like the plain 0x80 of a finished transaction.
TEST_F(EcSmbusMasterTest, RefusalsAndSilentSlavesGiveAStatusThatIsNeverDone) {
    struct Row {
        const char* what;
        BYTE protocol, count, address, status;
    };
    const Row rows[] = {
        {"a count above 32", 0x0A, 33, 0xCC, 0x80 ^ 0x07},
        {"a read block above 32", 0x0B, 33, 0xCD, 0x80 ^ 0x07},
        {"nobody at the address", 0x0A, 3, 0xD0, 0x80 ^ 0x10},
        {"the chip NAKs an unknown command", 0x0A, 3, 0xCC, 0x80 ^ 0x11},
        {"an unknown protocol", 0x07, 3, 0xCC, 0x80 ^ 0x19},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        StartMaster();
        // Only the NAK row gets the unknown command 0x77. The row with protocol 0x07 shares its
        // address and count, so the protocol has to be part of the test.
        Registers(r.protocol == 0x0A && r.address == 0xCC && r.count == 3 ? 0x77 : 0x01, r.count, {0xA2, 0xE4, 0x01},
                  r.address);
        ec->WriteRam(0x00, r.protocol);
        Wait();
        EXPECT_EQ(ec->RamAt(0x01), r.status);
        EXPECT_NE(ec->RamAt(0x01), 0x80);
        // Every row starts its own bench, so this one is stopped before the next round.
        sim::StopBench();
    }
}

TEST_F(EcSmbusMasterTest, AStartWhileBusyWaitsInItsRegisterUntilTheRunningOneEnds) {
    StartMaster();
    Registers(0x01, 3, {0xA2, 0xE4, 0x01}, 0xCC);
    ec->WriteRam(0x00, 0x0A);
    // There is no wait between the two starts, so this address and protocol are written while the
    // write block is still running.
    ec->WriteRam(0x02, 0xCD);
    ec->WriteRam(0x00, 0x05);
    EXPECT_EQ(ec->RamAt(0x00), 0x05) << "not taken while the write block runs";
    EXPECT_EQ(master->Trace().BytesOf("write-block").size(), 1u);
    EXPECT_EQ(master->Trace().BytesOf("pending"), (std::vector<Bytes>{{0x05}}));
    Wait();
    // One wait is enough for both: the master ends the write block, then takes the waiting 0x05
    // without another write.
    EXPECT_EQ(ec->RamAt(0x00), 0);
    EXPECT_EQ(master->Trace().BytesOf("receive-byte"), (std::vector<Bytes>{{0xCD}}));
    EXPECT_EQ(ec->RamAt(0x04), 0x01) << "the chip's answer to the enable";
}

TEST_F(EcSmbusMasterTest, AnAddressStartedMasterTakesTheProtocolFromTheAddressAndCount) {
    // With this subtype the write to the address register starts the transaction, and register
    // 0x00 is not used at all in this test.
    StartMaster(R"({"subType": 9})");
    Registers(0x01, 3, {0xA2, 0xE4, 0x01}, 0xCC);  // a write address: write block
    EXPECT_EQ(ec->RamAt(0x02), 0xCC) << "running: the address register holds the slave";
    Wait();
    EXPECT_EQ(ec->RamAt(0x02), 0x00) << "done reads 0 in the address register";
    // The count decides between the two reads: 0 at a read address means receive byte, any other
    // count here a read block.
    ec->WriteRam(0x24, 0);
    ec->WriteRam(0x02, 0xCD);  // read address, count 0: receive byte
    Wait();
    EXPECT_EQ(ec->RamAt(0x04), 0x01);
    ec->WriteRam(0x03, 0x3A);
    ec->WriteRam(0x24, 3);
    // The three data bytes are 0, 0 and 20. The last one equals the count that the read block
    // below asks for.
    for (BYTE i = 0; i < 3; ++i) ec->WriteRam(static_cast<BYTE>(0x04 + i), i == 2 ? 20 : 0);
    ec->WriteRam(0x02, 0xCC);
    Wait();
    ec->WriteRam(0x24, 0);
    ec->WriteRam(0x02, 0xCD);
    Wait();
    ec->WriteRam(0x03, 0x80);
    ec->WriteRam(0x24, 20);
    ec->WriteRam(0x02, 0xCD);  // read address with a count: read block
    Wait();
    EXPECT_EQ(ec->RamAt(0x24), 20);
    EXPECT_EQ(master->Trace().BytesOf("read-block"), (std::vector<Bytes>{{0xCD, 0x80, 20}}));
}

TEST_F(EcSmbusMasterTest, TheCustomPairReachesRamOnlyThroughItsSelectSequence) {
    StartMaster();
    auto space = sim::CurrentIoSpace();
    // Value 0x2E at the index port chooses what 0x2F then carries: 0x10 the RAM index, 0x12 the
    // byte at that index. The sequence ends with 0x2F selected, so the next access to port 0x4F
    // reaches RAM.
    auto select = [&](BYTE index) {
        space->WritePort(0x4E, 0x2E);
        space->WritePort(0x4F, 0x10);
        space->WritePort(0x4E, 0x2F);
        space->WritePort(0x4F, index);
        space->WritePort(0x4E, 0x2E);
        space->WritePort(0x4F, 0x12);
        space->WritePort(0x4E, 0x2F);
    };
    select(0x40);
    space->WritePort(0x4F, 0x5A);
    EXPECT_EQ(ec->RamAt(0x40), 0x5A);
    select(0x40);
    EXPECT_EQ(space->ReadPort(0x4F), 0x5A);
    // The data port outside the sequence writes nothing.
    space->WritePort(0x4E, 0x2E);
    // Port 0x4E was left at 0x2E, so 0x99 goes to the selector and not to RAM.
    space->WritePort(0x4F, 0x99);
    EXPECT_EQ(ec->RamAt(0x40), 0x5A);
}

TEST(EcSmbusMasterBench, TheMastersKeysAreCheckedWithTheirPlace) {
    struct Row {
        const char* ec;
        const char* error;
    };
    // The rows lean on the defaults. Status 05 falls into the data registers at 04 to 23, count 03
    // meets the command register, and data at E1 would need E1 + 20 = 101. The port row adds an
    // empty smbus list, so that the port clash is reported and not the absent master of the last
    // row.
    const Row rows[] = {
        {R"({"smbusMaster": {"speed": 1}})", "/ec/smbusMaster/speed: unknown key \"speed\""},
        {R"({"smbusMaster": {"status": "05"}})", "/ec/smbusMaster/status: the register lies inside the data registers"},
        {R"({"smbusMaster": {"count": "03"}})", "/ec/smbusMaster/count: another register has this offset"},
        {R"({"smbusMaster": {"data": "E1"}})", "/ec/smbusMaster/data: the 32 data registers do not fit below 0x100"},
        {R"({"smbusMaster": {"start": "flag"}})", "/ec/smbusMaster/start: expected \"protocol\" or \"address\""},
        {R"({"smbus": [{"address": "CC"}, {"address": "CC"}]})", "/ec/smbus/1/address: another chip of the EC sits at CC"},
        {R"({"indirectPorts": {"index": "66", "data": "4F"}, "smbus": []})",
         "/ec/indirectPorts/index: the port is taken by another of the EC's ports"},
        {R"({"indirectPorts": {"index": "4E", "data": "4F"}})",
         "/ec/indirectPorts: the customer pair reaches the SMBus master, which the EC has not"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ec);
        EXPECT_EQ(sim::CheckBenchEc(nlohmann::json::parse(std::string(R"({"ec": )") + r.ec + "}")), r.error);
    }
}

}  // namespace
