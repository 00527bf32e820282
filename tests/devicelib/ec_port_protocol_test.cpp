// The dispatcher's EC port sequences end to end: CTpxProperty, the KovTpx
// driver and the bench's embedded controller, in normal and burst mode,
// against an EC whose IBF sticks, whose OBF never comes or which never
// acknowledges burst mode. The EC's record shows what reached it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/request_cmd.h"
#include "devicelib/tpx_property.h"
#include "platform/clock.h"
#include "sim/embedded_controller.h"
#include "tests/devicelib/bench_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<BYTE>;
using Entries = std::vector<sim::TracedRequest>;

// The command port also serves as the status port: the wait timeouts below log what they read from
// port 0x66.
constexpr DWORD kCmd = 0x66;
constexpr DWORD kData = 0x62;

sim::TracedRequest E(const char* what, Bytes bytes) { return {what, std::move(bytes)}; }

class EcPortTest : public devicelib_test::BenchTest {
protected:
    // The argument is a JSON object spliced in as the bench's "ec" entry, so "{}" gives an EC with
    // no faults. A failed ASSERT here ends only this helper, not the test that called it. The log
    // is cleared last so that tests can demand an empty or exact log without lines from start-up.
    void StartEc(const std::string& ec = "{}") {
        Start(R"({"ec": )" + ec + "}");
        this->ec = sim::BenchEmbeddedController();
        ASSERT_NE(this->ec, nullptr);
        ASSERT_EQ(cmd->ZH_InitProxyDriver(&property), 1);
        log.Clear();
    }
    // The command object is a singleton that outlives the test, so burst mode left on would frame
    // the next test's reads too. The property is a member of this fixture and has to be detached
    // before it is destroyed.
    void TearDown() override {
        cmd->EnableBurstMode(0);
        cmd->ZH_UnInitProxyDriver(&property);
        devicelib_test::BenchTest::TearDown();
    }
    // Simulated time, so the bounds in these tests do not depend on how fast the machine runs.
    static std::uint64_t Now() { return platform::VirtualClock::Instance().NowMicroseconds(); }
    // Taken bytes and data-port reads only.
    Entries Exchanges() const {
        // Bytes the EC lost are left out here; tests read those under "lost-command" and
        // "lost-data".
        Entries out;
        for (auto& e : ec->Trace().Entries())
            if (e.what == "command" || e.what == "data" || e.what == "read" || e.what == "stale") out.push_back(e);
        return out;
    }

    CRequestCMD* cmd = CRequestCMD::GetInstance();
    CTpxProperty property;
    std::shared_ptr<sim::EmbeddedController> ec;
};

TEST_F(EcPortTest, ARegisterWrittenIsReadBackWellUnderAMillisecond) {
    StartEc();
    const auto start = Now();
    cmd->WriteGeneralECReg(kCmd, kData, 0x40, 0xA5, EC_COMMAND_WRITE);
    BYTE value = 0;
    cmd->ReadGeneralECReg(kCmd, kData, 0x40, &value, EC_COMMAND_READ);
    EXPECT_LT(Now() - start, 1000u);
    EXPECT_EQ(value, 0xA5);
    EXPECT_EQ(ec->RamAt(0x40), 0xA5);
    // The write is command 0x81, address, value; the read is command 0x80, address, then one byte
    // taken from the data port. The comparison covers order as well as content, so an extra or
    // repeated byte fails it.
    EXPECT_EQ(Exchanges(), (Entries{E("command", {0x81}), E("data", {0x40}), E("data", {0xA5}), E("command", {0x80}),
                                    E("data", {0x40}), E("read", {0xA5})}));
    EXPECT_TRUE(ec->Trace().BytesOf("lost-command").empty());
    EXPECT_TRUE(ec->Trace().BytesOf("lost-data").empty());
    EXPECT_TRUE(log.lines.empty()) << "no wait ran out";
}

TEST_F(EcPortTest, InBurstModeTheReadIsFramedByBurstEnableAndDisable) {
    // Two hex digits per byte from address 0: eighteen zero bytes fill 0x00 to 0x11, which puts
    // 0x77 at 0x12.
    StartEc(R"({"ram": "00000000000000000000000000000000000077"})");
    cmd->EnableBurstMode(1);
    BYTE value = 0;
    cmd->ReadGeneralECReg(kCmd, kData, 0x12, &value, EC_COMMAND_READ);
    EXPECT_EQ(value, 0x77);
    // The first read fetches 0x90, the EC's burst acknowledgement. It has to be taken from the
    // data port before the read command, or it would be mistaken for the register's value.
    EXPECT_EQ(Exchanges(), (Entries{E("command", {0x82}), E("read", {0x90}), E("command", {0x80}), E("data", {0x12}),
                                    E("read", {0x77}), E("command", {0x83})}));
    EXPECT_FALSE(ec->BurstMode());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(EcPortTest, ACustomerPairReadsAndWritesLikeTheStandardCommands) {
    // The pair is given in hex without a prefix. The caller's last argument goes out as the
    // command byte, so another pair needs no change in the sequence.
    StartEc(R"({"commandPairs": [{"read": "AA", "write": "AB"}]})");
    cmd->WriteGeneralECReg(kCmd, kData, 0x05, 0x3C, 0xAB);
    BYTE value = 0;
    cmd->ReadGeneralECReg(kCmd, kData, 0x05, &value, 0xAA);
    EXPECT_EQ(value, 0x3C);
}

TEST_F(EcPortTest, AStuckIbfTimesOutOnceAfter50ReReadsAndTheSequenceGoesOn) {
    StartEc(R"({"faults": {"ibfStuck": true}})");
    auto reads = ec->StatusReads();
    const auto start = Now();
    cmd->wait_EC_IBE(kCmd);
    // One first look plus 50 re-reads make 51 status reads. Over at least 5000 microseconds that
    // is about 100 per re-read.
    EXPECT_EQ(ec->StatusReads() - reads, 51u);
    EXPECT_GE(Now() - start, 5000u);
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {3, "CRequestCMD::wait_EC_IBE, Wait_EC_IBE Timeout, Read Port 0x66 Value is 0x2\n"}}));

    log.Clear();
    // A write sends three bytes but waits for IBF four times, hence four timeouts. None of them
    // stops the sequence: command, address and value are all sent, and the EC records them as lost
    // because its input buffer stays full.
    cmd->WriteGeneralECReg(kCmd, kData, 0x01, 0x02, EC_COMMAND_WRITE);
    EXPECT_EQ(log.Count("CRequestCMD::wait_EC_IBE, Wait_EC_IBE Timeout, Read Port 0x66 Value is 0x2\n"), 4);
    EXPECT_EQ(ec->Trace().BytesOf("lost-command"), (std::vector<Bytes>{{0x81}}));
    EXPECT_EQ(ec->Trace().BytesOf("lost-data"), (std::vector<Bytes>{{0x01}, {0x02}}));
}

TEST_F(EcPortTest, WithTheBurstBitSetTheIbeWaitReturnsAtOnce) {
    StartEc();
    cmd->EnableBurst(kCmd, kData);
    ASSERT_TRUE(ec->BurstMode());
    // IBF may stick only after burst mode is on, since an EC with a full input buffer would lose
    // the 0x82 that enables it. One status read and no log line then show that the burst bit alone
    // ended the wait.
    ec->SetIbfStuck(true);
    log.Clear();
    const auto reads = ec->StatusReads();
    cmd->wait_EC_IBE(kCmd);
    EXPECT_EQ(ec->StatusReads() - reads, 1u);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(EcPortTest, ABurstNeverAcknowledgedTriesFiveTimesThenReadsAnywayAndDisables) {
    StartEc(R"({"ram": "0055", "faults": {"burstNoAck": true}})");
    cmd->EnableBurstMode(1);
    BYTE value = 0;
    cmd->ReadGeneralECReg(kCmd, kData, 0x01, &value, EC_COMMAND_READ);
    // Five enables go unanswered, then the ordinary read runs and the disable is still sent. The
    // timeouts are logged once for the whole attempt, not once per enable.
    EXPECT_EQ(ec->Trace().BytesOf("command"),
              (std::vector<Bytes>{{0x82}, {0x82}, {0x82}, {0x82}, {0x82}, {0x80}, {0x83}}));
    EXPECT_EQ(value, 0x55) << "read anyway";
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                             {1, "CRequestCMD::EnableBurst, wait_EC_Burst_Set Timeout\n"},
                             {3, "CRequestCMD::wait_EC_Burst_ACK, wait_EC_Burst_ACK Timeout, Read Port 0x62 Value is 0x0\n"}}));
}

TEST_F(EcPortTest, TheBurstSetTimeoutCarriesMilliseconds) {
    StartEc(R"({"faults": {"burstNoAck": true}})");
    // The fixture's own capture holds lines without their time stamp, so a second one that keeps
    // it is needed. It is a local object and is removed before the first ASSERT, which could
    // otherwise leave the log pointing at a dead responder.
    LogCapture stamped(LogCapture::Stamp::kKeep);
    CMsg::GetInstance()->AddResponder(&stamped);
    cmd->EnableBurst(kCmd, kData);
    CMsg::GetInstance()->RemoveResponder(&stamped);
    ASSERT_FALSE(stamped.lines.empty());
    const std::string& line = stamped.lines[0].text;
    // "[yyyy-mm-dd, hh:mm:ss:mmm]  name, text"
    EXPECT_EQ(line.find("]  CRequestCMD::EnableBurst, wait_EC_Burst_Set Timeout\n"), 25u) << line;
}

TEST_F(EcPortTest, AFlagWriteOnAnEcThatNeverRaisesObfEndsAfterItsWaits) {
    StartEc(R"({"flagCommands": ["5A"]})");
    const auto start = Now();
    cmd->WriteGeneralECFlageReg(kCmd, kData, 0x5A, 0x01);
    EXPECT_EQ(ec->FlagValue(0x5A), BYTE{0x01});
    // Three OBF waits of at least 2000 microseconds each give the lower bound of 6000; the upper
    // bound leaves 1000 for the rest of the sequence. The flag is stored all the same.
    EXPECT_EQ(log.CountHolding("CRequestCMD::wait_EC_OBF, Wait_EC_OBF Timeout, Read Port 0x66 Value is"), 3);
    EXPECT_EQ(log.CountHolding("Timeout"), 3) << "only the OBF waits run out";
    EXPECT_GE(Now() - start, 3 * 2000u);
    EXPECT_LT(Now() - start, 3 * 2000u + 1000u);
}

TEST_F(EcPortTest, AnEcWhoseObfNeverComesGivesTheStaleByteAfterTheWait) {
    StartEc(R"({"ram": "0044", "faults": {"obfNever": true}})");
    // The start value differs both from the stale 0x00 and from the 0x44 in RAM, so the check
    // tells an overwritten value from an untouched one and from a real answer.
    BYTE value = 0x5A;
    cmd->ReadGeneralECReg(kCmd, kData, 0x01, &value, EC_COMMAND_READ);
    EXPECT_EQ(value, 0x00) << "what the data port held";
    EXPECT_EQ(ec->Trace().BytesOf("stale"), (std::vector<Bytes>{{0x00}}));
    EXPECT_EQ(log.CountHolding("Wait_EC_OBF Timeout"), 1);
}

TEST_F(EcPortTest, TheThreeByteCommandReachesTheEcInOrder) {
    StartEc();
    std::vector<Bytes> got;
    // The handler notes each data byte with its position and returns true at index 2, the third
    // byte. The call passes the command last, yet it must reach the EC first for this handler to
    // run at all.
    ec->SetCommand(0xAB, {nullptr, [&](sim::EmbeddedController&, std::size_t index, BYTE value) {
                              got.push_back({static_cast<BYTE>(index), value});
                              return index == 2;
                          }});
    cmd->WriteOzenCmd3ECReg(kCmd, kData, 0x11, 0x22, 0x33, 0xAB);
    EXPECT_EQ(got, (std::vector<Bytes>{{0, 0x11}, {1, 0x22}, {2, 0x33}}));
}

TEST_F(EcPortTest, InternalRegistersGoThroughPageIndexAndDataWithTheDeselectAround) {
    StartEc(R"({"internalPorts": {"page": "380", "index": "381", "data": "382", "pageValue": "01"}})");
    cmd->WriteInternalECReg(0x380, 0x381, 0x382, 0x01, 0x60, 0x99);
    BYTE value = 0;
    cmd->ReadInternalECReg(0x380, 0x381, 0x382, 0x01, 0x60, &value);
    EXPECT_EQ(value, 0x99);
    EXPECT_EQ(ec->RamAt(0x60), 0x99);
    // Each access writes 0xFF to the page port, selects page 0x01, sets the index, moves the data
    // and writes 0xFF again. The closing 0xFF of the write and the opening one of the read
    // therefore stand side by side.
    EXPECT_EQ(ec->Trace().Entries(),
              (Entries{E("page", {0xFF}), E("page", {0x01}), E("index", {0x60}), E("internal-write", {0x01, 0x60, 0x99}),
                       E("page", {0xFF}), E("page", {0xFF}), E("page", {0x01}), E("index", {0x60}),
                       E("internal-read", {0x01, 0x60, 0x99}), E("page", {0xFF})}));
}

TEST_F(EcPortTest, MappedMemoryReachesTheWindowAndUnmappedAddressesFailWithTheDriversCode) {
    StartEc(R"({"window": "FE0B0000"})");
    const BYTE value = 0x42;
    // The window maps EC RAM from its base, so 0xFE0B0010 is RAM address 0x10. 0xFE0C0000 lies
    // 0x10000 above the base, outside the window, and gives 487, the Windows code for an invalid
    // address.
    EXPECT_EQ(cmd->Qn_MmapWriteMemory(0xFE0B0010, &value, 1), 0);
    EXPECT_EQ(ec->RamAt(0x10), 0x42);
    BYTE back = 0;
    EXPECT_EQ(cmd->Qn_MmapReadMemory(0xFE0B0010, &back, 1), 0);
    EXPECT_EQ(back, 0x42);
    EXPECT_EQ(cmd->Qn_MmapReadMemory(0xFE0C0000, &back, 1), 487);
    EXPECT_EQ(cmd->Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, nullptr, 0, 5000), -1) << "no USB on this road";
}

}  // namespace
