// SMBus block transfers through the HID-SMBus bridge: the report bytes, the
// handshake's polls, the limits, and what a bridge that fails or falls
// silent gives.
#include "devicelib/hid_bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/win_errors.h"
#include "tests/devicelib/hid_bench.h"

namespace devicelib_test {
namespace {

// Every test opens one transport on a bench with a single bridge "b", runs a block call and then
// judges it twice: by the return code and by the reports left in the bridge's trace. Byte 1 of a
// report tells the step: 0x01 carries a block or the set-up of a read, 0x00 is a poll, 0x02
// fetches the data. Flash tests call EnablePd after Open and before the first transfer, and look
// at the chip's own flash to prove the bytes arrived.
constexpr BYTE kPd = 0xCC;
constexpr BYTE kFlashWrite = 0x04;  // flash window 0
constexpr BYTE kFlashRead = 0x24;
constexpr BYTE kIcStatus = 0x3A;

class HidBridgeBlocks : public HidBench {
protected:
    void Open(const std::string& hid = "") {
        Start(Bench(Bridge("b", 2, hid)));
        ASSERT_EQ(transport.Qn_OpenDeviceByDevInst(Dev("b")), 0);
    }
    // The PD chip takes flash work from vendor-command level 1.
    void EnablePd() {
        // The maker's id 0xE4A2 with its low byte first, then the level 1.
        const BYTE enable[] = {0xA2, 0xE4, 0x01};
        ASSERT_EQ(BridgeOf("b")->Bus()->WriteBlock(kPd, 0x01, enable), sim::SmbusStatus::Ack);
    }
    std::size_t Polls() {
        std::size_t polls = 0;
        // The comparison adds 1 for a poll and 0 for the block and read-back reports.
        for (const auto& r : Reports("b", "bridge")) polls += r[1] == 0x00;
        return polls;
    }
    std::vector<BYTE> Flash(std::size_t at, std::size_t n) {
        std::vector<BYTE> bytes(n);
        PdOf("b")->Flash(0).Read(at, bytes);
        return bytes;
    }

    CHidTransfers transport;
};

TEST_F(HidBridgeBlocks, WritesTheLargestBlockToThePdChip) {
    Open();
    EnablePd();
    std::vector<BYTE> data(54);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(0x80 + i);
    EXPECT_EQ(HidBridgeBlockOut(transport, kPd, kFlashWrite, 0x0123, data.data(), 54), 0);
    EXPECT_EQ(Flash(0x0123, 54), data);
    // The block-write report, then polls until the chip is done.
    const auto reports = Reports("b", "bridge");
    ASSERT_GE(reports.size(), 2u);
    // Both lengths follow from the 54 data bytes: 57 counts two address bytes, the count byte and
    // the data (2 + 1 + 54), and 59 adds the command byte and that length byte. The whole report
    // is 10 + 54 = 64 bytes, which is why 54 is the limit.
    std::vector<BYTE> expected = {0xB1, 0x01, 59, 0x00, kPd, kFlashWrite, 57, 0x23, 0x01, 54};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(reports[0], expected);
    const std::vector<BYTE> poll = {0xB1, 0x00, 0x00, 0x01, kPd};
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_TRUE(std::equal(poll.begin(), poll.end(), reports[i].begin())) << i;
}

TEST_F(HidBridgeBlocks, ReadsBlocksBackFromThePdChip) {
    Open();
    EnablePd();
    std::vector<BYTE> data(40, 0x3C);
    ASSERT_EQ(HidBridgeBlockOut(transport, kPd, kFlashWrite, 0x0200, data.data(), 40), 0);
    std::vector<BYTE> back(61, 0);
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kFlashRead, 0x0200, back.data(), 61), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // Only 40 bytes were written, so the byte after them still has the value of erased flash.
    EXPECT_EQ(back[40], 0xFF);
    // The set-up names address and length, the read-back asks 62 bytes.
    const auto reports = Reports("b", "bridge");
    std::vector<std::vector<BYTE>> setups, readBacks;
    for (const auto& r : reports) {
        if (r[1] == 0x01 && r[5] == kFlashRead) setups.push_back(r);
        if (r[1] == 0x02) readBacks.push_back(r);
    }
    ASSERT_EQ(setups.size(), 1u);
    EXPECT_EQ(std::vector<BYTE>(setups[0].begin(), setups[0].begin() + 10),
              (std::vector<BYTE>{0xB1, 0x01, 0x05, 0x00, kPd, kFlashRead, 0x03, 0x00, 0x02, 61}));
    // One read-back serves the whole block; its 62 is the 61 data bytes plus one.
    ASSERT_EQ(readBacks.size(), 1u);
    EXPECT_EQ(std::vector<BYTE>(readBacks[0].begin(), readBacks[0].begin() + 10),
              (std::vector<BYTE>{0xB1, 0x02, 0x01, 62, kPd, 0x80, 0, 0, 0, 0}));
}

TEST_F(HidBridgeBlocks, RefusesBlocksBeyondTheLimitsBeforeAnyReport) {
    Open();
    std::vector<BYTE> data(64);
    // Each length is one past its limit: 54 bytes for a write, 62 for a read.
    EXPECT_EQ(HidBridgeBlockOut(transport, kPd, kFlashWrite, 0, data.data(), 55), 87);
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kFlashRead, 0, data.data(), 63), 87);
    EXPECT_EQ(HidBridgeBlockOut(transport, kPd, kFlashWrite, 0, nullptr, 1), 87);
    // A null buffer is refused even when no bytes are asked for.
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kFlashRead, 0, nullptr, 0), 87);
    EXPECT_TRUE(Reports("b", "bridge").empty());
}

TEST_F(HidBridgeBlocks, AReplyWithAnotherCountLeavesTheBufferAlone) {
    Open();
    EnablePd();
    // A 62-byte read reaches the chip, but the bridge's 64-byte reply holds
    // 61 data bytes after its header: the count differs.
    std::vector<BYTE> back(62, 0xEE);
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kFlashRead, 0, back.data(), 62), static_cast<int>(ERROR_INVALID_DATA));
    EXPECT_EQ(back, std::vector<BYTE>(62, 0xEE));
    EXPECT_FALSE(PdOf("b")->Trace().BytesOf("read").empty());
}

TEST_F(HidBridgeBlocks, PollsAtMostTheTimeOutOver20msAndOnce) {
    struct Case {
        DWORD timeoutMs;
        std::size_t polls;
    };
    // The bound is timeout / 20 + 1 in whole numbers: 5000 gives 250 + 1, 25000 gives 1250 + 1,
    // and 19 and 0 both give 0 + 1, so one poll is made even without time to wait.
    for (const Case& c : {Case{5000, 251}, Case{25000, 1251}, Case{19, 1}, Case{0, 1}}) {
        SCOPED_TRACE(c.timeoutMs);
        Open(R"("bridge": {"neverDone": true})");
        const BYTE report[64] = {0xB1, 0x01, 0x05, 0x00, kPd, kIcStatus, 0x03, 0x00, 0x00, 20};
        EXPECT_EQ(QnHid_Write(transport, kPd, report, 64, c.timeoutMs), 87);
        EXPECT_EQ(Polls(), c.polls);
        // The transport outlives the loop's benches, so it lets its handle go before each bench
        // stops.
        transport.Qn_CloseDevice();
        sim::StopBench();
    }
}

TEST_F(HidBridgeBlocks, ARefusedRequestGetsNoPolls) {
    // No slave at 0xD4: the bridge refuses the block.
    Open();
    const BYTE data[4] = {};
    EXPECT_EQ(HidBridgeBlockOut(transport, 0xD4, kFlashWrite, 0, data, 4), 87);
    // The one report is the refused block itself.
    EXPECT_EQ(Reports("b", "bridge").size(), 1u);
}

TEST_F(HidBridgeBlocks, ABridgeThatNeverCompletesGives87) {
    Open(R"("bridge": {"neverDone": true})");
    BYTE status[20];
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kIcStatus, 0, status, 20), 87);
    // 251 polls show that the block read works with a time-out of 5000 ms: 5000 / 20 + 1.
    EXPECT_EQ(Polls(), 251u);
}

TEST_F(HidBridgeBlocks, ASilentBridgeTimesOut) {
    Open(R"("bridge": {"silent": true})");
    BYTE status[20] = {};
    const std::uint64_t start = platform::VirtualClock::Instance().NowMicroseconds();
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kIcStatus, 0, status, 20), static_cast<int>(WAIT_TIMEOUT));
    // One report went out; the wait for its reply ended with the time-out.
    EXPECT_EQ(Reports("b", "bridge").size(), 1u);
    EXPECT_GE(platform::VirtualClock::Instance().NowMicroseconds() - start, 5000000u);
    // The cancelled read is gone: the transport still carries requests.
    BYTE ic[20];
    // The level is raised to 1 and the status block read as vendor requests, which this bridge
    // still answers although its SMBus side is silent.
    EXPECT_EQ(transport.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, ic, 0, 1000), 0);
    EXPECT_EQ(transport.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, ic, sizeof ic, 1000), 0);
}

TEST_F(HidBridgeBlocks, AClosedTransportSendsNothing) {
    Open();
    transport.Qn_CloseDevice();
    BYTE status[20];
    EXPECT_EQ(HidBridgeBlockIn(transport, kPd, kIcStatus, 0, status, 20), static_cast<int>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(Reports("b", "bridge").empty());
}

}  // namespace
}  // namespace devicelib_test
