// The handle block's register access to a chip behind the hub's I2C master,
// the mailbox wait, the EC family's mailbox functions over its Ozen I2C
// master, and the EC block read's variants. The simulated I2C chip (its
// registers, its framing, its busy mailbox) and what it recorded decide.
#include "devicelib/hub_lib_external_use.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devicelib/ec_api.h"
#include "devicelib/hub_api.h"
#include "devicelib/hub_requests.h"
#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/ec_customer_masters.h"
#include "sim/hub_chip.h"
#include "sim/i2c_mailbox_chip.h"
#include "tests/devicelib/bench_fixture.h"
#include "tests/support/hub_bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// The simulated chip sits at this address on both routes, the hub's master and the EC's, so a call
// for any other address finds nobody.
constexpr BYTE kSlave = 0x50;
constexpr DWORD kStatusReg = 0xB2;

// The id "hub" is the key that Start later hands to HubChipOf, so the two have to change together.
const char* const kHubBench = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1}
  ]
})";

// Inherits the code under test and also answers its questions about settings, from plain fields
// that a test can change between calls. Through the interface the code can write back one thing
// only, the cleared prefix, which is why tests look at that field after a read.
class StubChipObject : public CHubLibExternalUse, public IHubLibChipObject {
public:
    int GetSMHostType() const override { return hostType; }
    int GetI2CLengthPrefix() const override { return prefix; }
    void ClearI2CLengthPrefix() override { prefix = 0; }
    int GetECSubType() const override { return subType; }

    int hostType = 0;
    int prefix = 0;
    int subType = 0;
};

// The step of 7 is odd, so no value repeats within 256 bytes, and a shifted, lost or doubled byte
// shows in a comparison. The cast wraps the sum: the last byte of Pattern(40, 3) is 3 + 39 * 7 =
// 276, stored as 20.
Bytes Pattern(std::size_t size, BYTE seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7);
    return bytes;
}

// Elapsed times in these tests come from the virtual clock, so they measure the waits the code
// asked for and not the speed of the machine.
std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

// Without an identity, register 1 is left unset. Register 0x10 is 8 bytes of zero, and tests lean
// on both facts: an unwritten read gives zeros, and a longer write is turned down by the chip. The
// result 0x5A comes back later as status byte 2.
sim::I2cMailboxChipSettings ChipSettings(bool prefix, Bytes identity = {}) {
    sim::I2cMailboxChipSettings s;
    s.address = kSlave;
    s.lengthPrefix = prefix;
    if (!identity.empty()) s.registers[1] = identity;
    s.registers[0x10] = Bytes(8, 0);
    s.result = 0x5A;
    return s;
}

// The identity register as a prefix chip holds it (20 bytes), and as a
// chip without the prefix does (its first byte 0x03).
const Bytes kIdentity = Pattern(20, 0x31);
// With the prefix on, a read takes the first byte it gets as the length. A framing chip puts 0x14
// (20) there; this chip has its own first byte in that place, and 0x03 is the value that makes the
// read give the prefix up.
const Bytes kPlainIdentity = [] {
    Bytes b = Pattern(20, 0x03);
    b[0] = 0x03;
    return b;
}();

// ---- Through the hub ----

class HubI2cTest : public HubBenchFixture {
protected:
    // The order counts: the hub has to be open before its master can be configured, and the trace
    // is cleared last so that tests count only their own transfers. The function returns void
    // because the ASSERT macros need that.
    void Start(const sim::I2cMailboxChipSettings& settings) {
        HubBenchFixture::Start(kHubBench);
        ASSERT_TRUE(QnHub_InitDevice(false));
        DWORD index = 0;
        block.m_dwHubDevInst = QnHub_Open(&index, false);
        ASSERT_NE(block.m_dwHubDevInst, 0u);
        chip = std::make_shared<sim::I2cMailboxChip>(settings);
        chip->ServeOn(*sim::Bench::Current()->HubChipOf("hub"));
        // The block starts out agreeing with the chip about framing. A test that wants them to
        // disagree sets block.prefix after Start.
        block.prefix = settings.lengthPrefix;
        ASSERT_EQ(QnHub_I2CConfig(block.m_dwHubDevInst, kSlave, 0, 1), 0u);
        chip->Trace().Clear();
    }
    // Tests that loop over cases call this after each one and GoogleTest calls it again at the
    // end, so it has to stand being run twice in a row.
    void TearDown() override {
        block.m_dwHubDevInst = 0;
        HubBenchFixture::TearDown();
    }
    // Counts attempts, not successes: reads answered "not ready" or with a NAK are in the chip's
    // trace as well.
    std::size_t Reads() const { return chip->Trace().BytesOf("read").size(); }

    StubChipObject block;
    std::shared_ptr<sim::I2cMailboxChip> chip;
};

TEST_F(HubI2cTest, APrefixedWriteSendsTheLengthByteFirst) {
    Start(ChipSettings(true));
    const Bytes data = Pattern(6, 1);
    ASSERT_EQ(block.I2CWrite(0x10, data.data(), 6), 1);
    const auto writes = chip->Trace().BytesOf("write");
    ASSERT_EQ(writes.size(), 1u);
    // The trace entry begins with the register number, so it is eight bytes long: 0x10, then the
    // seven that the message below speaks of.
    Bytes sent{0x10, 6};
    sent.insert(sent.end(), data.begin(), data.end());
    EXPECT_EQ(writes[0], sent) << "7 bytes, the first the length 6";
    // The chip uses up the length byte as framing, so the register holds the data from its first
    // byte on, without the 6.
    const Bytes held = chip->Register(0x10);
    EXPECT_EQ(Bytes(held.begin(), held.begin() + 6), data);
}

TEST_F(HubI2cTest, APlainWriteAndReadCarryTheBytesAsTheyAre) {
    Start(ChipSettings(false));
    const Bytes data = Pattern(8, 9);
    ASSERT_EQ(block.I2CWrite(0x10, data.data(), 8), 1);
    // Nine is the register number and the eight data bytes; with the prefix off no length byte is
    // added.
    EXPECT_EQ(chip->Trace().BytesOf("write")[0].size(), 9u);
    Bytes read(8);
    ASSERT_EQ(block.I2CRead(0x10, read.data(), 8), 1);
    EXPECT_EQ(read, data);
    EXPECT_EQ(chip->Trace().BytesOf("read")[0], (Bytes{0x10, 8}));
}

TEST_F(HubI2cTest, TheIdentityRegisterDecidesThePrefix) {
    struct Case {
        const char* what;
        bool chipPrefix;
        Bytes identity;
        int result;
        bool copied;
        int flagAfter;
    };
    const Case cases[] = {
        {"0x14: the 20 bytes are copied", true, kIdentity, 1, true, 1},
        {"0x03: the flag goes, nothing copied, success", false, kPlainIdentity, 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(ChipSettings(c.chipPrefix, c.identity));
        // Forces the prefix on for both chips. For the one that does not frame its data this is
        // the mismatch the second case is about.
        block.prefix = 1;
        // The filler shows whether the read left the buffer alone; a buffer of zeros could not be
        // told from one that had been cleared.
        Bytes read(20, 0xEE);
        EXPECT_EQ(block.I2CRead(1, read.data(), 20), c.result);
        EXPECT_EQ(read, c.copied ? c.identity : Bytes(20, 0xEE));
        EXPECT_EQ(block.prefix, c.flagAfter);
        EXPECT_EQ(chip->Trace().BytesOf("read")[0], (Bytes{1, 21})) << "one byte more than asked";
        TearDown();
    }
}

TEST_F(HubI2cTest, ANotReadyChipIsAskedAgainEvery200msForElevenAttempts) {
    struct Case {
        int notReady;
        int result;
        std::size_t reads;
    };
    // Ready on the eleventh attempt still reads; on the twelfth it is too late.
    const Case cases[] = {{0, 1, 1}, {1, 1, 2}, {10, 1, 11}, {11, 0, 11}};
    for (const Case& c : cases) {
        // Register 1 has a rule of its own for the first byte, so it goes through the same counts
        // as an ordinary register.
        for (DWORD reg : {DWORD{1}, DWORD{0x10}}) {
            SCOPED_TRACE("not ready " + std::to_string(c.notReady) + ", register " + std::to_string(reg));
            Start(ChipSettings(true, kIdentity));
            chip->SetNotReady(c.notReady);
            Bytes read(8, 0xEE);
            const std::uint64_t start = NowMs();
            EXPECT_EQ(block.I2CRead(reg, read.data(), 8), c.result);
            const std::uint64_t spent = NowMs() - start;
            EXPECT_EQ(Reads(), c.reads);
            // Each not-ready answer costs one sleep, the last one included: with 11 of them the
            // call sleeps 2200 ms in all before it returns 0.
            EXPECT_GE(spent, 200u * c.notReady);
            // The 50 ms leave room for the transfers but not for one more sleep of 200.
            EXPECT_LT(spent, 200u * c.notReady + 50);
            const Bytes held = chip->Register(static_cast<BYTE>(reg));
            // Asking for 8 of the identity's 20 bytes is allowed and gives the first 8. When the
            // attempts run out, the caller's buffer is left as it was.
            EXPECT_EQ(read, c.result ? Bytes(held.begin(), held.begin() + 8) : Bytes(8, 0xEE));
            // A not-ready answer must not be taken for the 0x03 that switches the prefix off.
            EXPECT_EQ(block.prefix, 1);
            TearDown();
        }
    }
}

// A failed attempt on register 1 is remembered: the later good answer is
// copied and the read still reports failure, as the engine's read does; the
// failed attempt is repeated at once, without the not-ready sleep.
TEST_F(HubI2cTest, AFailedIdentityAttemptThenAGoodAnswerCopiesAndReturns0) {
    Start(ChipSettings(true, kIdentity));
    chip->SetNakReads(1);
    Bytes read(20, 0xEE);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(block.I2CRead(1, read.data(), 20), 0);
    // One not-ready sleep alone would take 200 ms, so less than 50 shows that the second attempt
    // followed directly.
    EXPECT_LT(NowMs() - start, 50u);
    EXPECT_EQ(read, kIdentity);
    EXPECT_EQ(Reads(), 2u);

    // Another register: the good answer sets success again.
    chip->SetNakReads(1);
    Bytes other(8, 0xEE);
    EXPECT_EQ(block.I2CRead(0x10, other.data(), 8), 1);
    EXPECT_EQ(other, Bytes(8, 0));
}

TEST_F(HubI2cTest, LengthsBeyondTheFrameAreRefusedUnsent) {
    Start(ChipSettings(true));
    // The limit is on the data and is the same with and without the prefix: 64 is refused either
    // way, while 63 is sent even though the length byte makes it 64 on the wire.
    Bytes data(64, 1);
    EXPECT_EQ(block.I2CWrite(0x10, data.data(), 64), 0);
    EXPECT_EQ(block.I2CRead(0x10, data.data(), 64), 0);
    block.prefix = 0;
    EXPECT_EQ(block.I2CWrite(0x10, data.data(), 64), 0);
    EXPECT_EQ(chip->Trace().Size(), 0u) << "nothing reached the chip";
    block.prefix = 1;
    // The chip's refusal returns 0 just as the length check does, so only the trace tells a write
    // that was sent from one that was not.
    EXPECT_EQ(block.I2CWrite(0x10, data.data(), 63), 0) << "63 goes out; the chip's register is 8 bytes";
    EXPECT_EQ(chip->Trace().BytesOf("write").size(), 1u);
}

TEST_F(HubI2cTest, TheChipAnswersOnlyTheAddressTheMasterIsConfiguredFor) {
    Start(ChipSettings(false));
    // I2CRead takes no slave address. It depends on the last configuration of the master, which
    // this call moves away from the chip.
    ASSERT_EQ(QnHub_I2CConfig(block.m_dwHubDevInst, 0x52, 0, 1), 0u);
    BYTE value = 0;
    EXPECT_EQ(block.I2CRead(0x10, &value, 1), 0);
    EXPECT_EQ(chip->Trace().Size(), 0u);
}

TEST_F(HubI2cTest, WaitMailboxIdleReadsUpToElevenTimes300msApart) {
    struct Case {
        int busyReads;
        int result;
        std::size_t reads;
    };
    // A mailbox busy for k reads needs k + 1 of them, and the eleventh is the last: 10 still
    // succeeds, 11 does not.
    const Case cases[] = {{0, 1, 1}, {3, 1, 4}, {10, 1, 11}, {11, 0, 11}};
    for (const Case& c : cases) {
        for (int prefix : {0, 1}) {
            SCOPED_TRACE("busy for " + std::to_string(c.busyReads) + " reads, prefix " + std::to_string(prefix));
            sim::I2cMailboxChipSettings s = ChipSettings(prefix != 0);
            // Busy until half-way between the k-th read and the next.
            s.commandMs = c.busyReads ? 300u * c.busyReads - 150 : 0;
            // For 3 busy reads the command lasts 750 ms: the reads at about 0, 300 and 600 ms find
            // it running, and the fourth, at 900, finds it done. Ending half-way keeps small
            // transfer times from changing the count.
            Start(s);
            // Command 0x21 with a data count of 0. Writing it to 0xB0 starts the command and so
            // makes the mailbox busy.
            const BYTE header[2] = {0x21, 0};
            ASSERT_EQ(block.I2CWrite(0xB0, header, 2), 1);
            chip->Trace().Clear();
            EXPECT_EQ(block.WaitMailboxIdle(), c.result);
            EXPECT_EQ(Reads(), c.reads);
            TearDown();
        }
    }
}

// ---- Through the EC's Ozen master ----

std::string OzenBench() {
    // The data and count offsets have to match OzenConfig, 0x80 and 0xC0 in both. The smbus list
    // is empty because Start attaches the chip to the bus itself.
    return R"({"ec": {"commandPairs": [{"read": "AA", "write": "AB"}],
        "customerMaster": {"kind": "ozen", "data": "80", "count": "C0", "smbus": []}}})";
}

EC_CONFIG OzenConfig() {
    EC_CONFIG c;
    c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag = c.m_DataIoFlag =
        c.m_CountIoFlag = 1;
    c.m_ProtocolOffset = 0x00;
    c.m_StatusOffset = 0x01;
    c.m_AddressOffset = 0x02;
    c.m_CommandOffset = 0x03;
    c.m_DataOffset = 0x80;
    c.m_CountOffset = 0xC0;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    return c;
}

// The ECMailbox functions take no block as an argument. They find the prefix setting through the
// global g_pHubLibChip, which therefore has to point at a living object during each call.
class EcMailboxTest : public devicelib_test::BenchTest {
protected:
    void Start(const sim::I2cMailboxChipSettings& settings) {
        devicelib_test::BenchTest::Start(OzenBench());
        chip = std::make_shared<sim::I2cMailboxChip>(settings);
        ASSERT_TRUE(sim::BenchCustomerMaster()->Bus().Attach(kSlave, chip));
        ASSERT_EQ(EC_InitDevice(0, OzenConfig()), 1);
        object.prefix = settings.lengthPrefix;
        g_pHubLibChip = &object;
    }
    // The global is cleared first so that it never points at a destroyed fixture, and the EC is
    // closed while its bench still stands.
    void TearDown() override {
        g_pHubLibChip = nullptr;
        EC_UnInitDevice();
        devicelib_test::BenchTest::TearDown();
    }
    std::size_t Count(const char* what) const { return chip->Trace().BytesOf(what).size(); }

    StubChipObject object;
    std::shared_ptr<sim::I2cMailboxChip> chip;
};

TEST_F(EcMailboxTest, WriteAndReadFrameTheRegisterAndTheLength) {
    for (int prefix : {0, 1}) {
        SCOPED_TRACE(prefix ? "prefix" : "plain");
        Start(ChipSettings(prefix != 0, kIdentity));
        const Bytes data = Pattern(8, 4);
        ASSERT_EQ(ECMailboxWrite(kSlave, 0x10, data.data(), 8), 1);
        Bytes sent{0x10};
        if (prefix) sent.push_back(8);
        sent.insert(sent.end(), data.begin(), data.end());
        EXPECT_EQ(chip->Trace().BytesOf("write")[0], sent);
        Bytes read(8);
        ASSERT_EQ(ECMailboxRead(kSlave, 0x10, read.data(), 8), 1);
        EXPECT_EQ(read, data);
        // The count asked for is 8 on a plain chip and 9 on a framing one, the extra byte being
        // the length.
        EXPECT_EQ(chip->Trace().BytesOf("read")[0], (Bytes{0x10, static_cast<BYTE>(8 + prefix)}));
        TearDown();
    }
}

TEST_F(EcMailboxTest, APrefixedReadFollowsTheHubReadsRules) {
    Start(ChipSettings(false, kPlainIdentity));
    object.prefix = 1;
    Bytes read(20, 0xEE);
    EXPECT_EQ(ECMailboxRead(kSlave, 1, read.data(), 20), 1);
    EXPECT_EQ(read, Bytes(20, 0xEE));
    EXPECT_EQ(object.prefix, 0) << "the chip does not frame its data";
    TearDown();

    // A new bench is needed because the first half left the prefix at 0; Start sets it again from
    // the chip's settings.
    Start(ChipSettings(true, kIdentity));
    chip->SetNotReady(11);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(ECMailboxRead(kSlave, 1, read.data(), 20), 0);
    EXPECT_EQ(Count("read"), 11u);
    EXPECT_GE(NowMs() - start, 2200u);
}

TEST_F(EcMailboxTest, ACommandWritesItsDataThenCommandAndCountAndWaits) {
    sim::I2cMailboxChipSettings s = ChipSettings(true);
    s.commandMs = 300 * 4 - 150;  // busy for four status reads
    Start(s);
    const Bytes data = Pattern(40, 2);
    ASSERT_EQ(ECMailboxCommand(kSlave, 0x21, data.data(), 40, 1), 1);
    const auto writes = chip->Trace().BytesOf("write");
    ASSERT_EQ(writes.size(), 2u);
    // The data goes to 0xB1 first because the write to 0xB0 starts the command, and the chip then
    // runs with the data it already holds.
    EXPECT_EQ(writes[0][0], 0xB1);
    // Register, length prefix 2, then the two bytes it counts: the command and the size of its
    // data.
    EXPECT_EQ(writes[1], (Bytes{0xB0, 2, 0x21, 40}));
    Bytes command{0x21, 40};
    command.insert(command.end(), data.begin(), data.end());
    EXPECT_EQ(chip->Trace().BytesOf("command"), std::vector<Bytes>{command});
    // The command ends at 1050 ms, so the reads at about 0, 300, 600 and 900 find it busy and the
    // one at 1200 ends the wait.
    EXPECT_EQ(Count("read"), 5u);
    BYTE result = 0;
    EXPECT_EQ(ECMailboxWaitIdle(kSlave, &result), 1);
    EXPECT_EQ(result, 0x5A) << "status byte 2, as the chip posted it";
}

TEST_F(EcMailboxTest, ACommandWithoutDataWritesOnlyTheCommandRegister) {
    Start(ChipSettings(false));
    ASSERT_EQ(ECMailboxCommand(kSlave, 0x07, nullptr, 0, 0), 1);
    EXPECT_EQ(chip->Trace().BytesOf("write"), std::vector<Bytes>{(Bytes{0xB0, 0x07, 0})});
    EXPECT_EQ(Count("read"), 0u) << "no wait asked";
}

TEST_F(EcMailboxTest, TheChipRefusesACommandWhileBusyAndTheWaitGivesUp) {
    sim::I2cMailboxChipSettings s = ChipSettings(false);
    // Longer than a whole wait of 11 times 300 ms, so the chip is still busy when the last command
    // of this test arrives.
    s.commandMs = 20000;
    Start(s);
    ASSERT_EQ(ECMailboxCommand(kSlave, 0x01, nullptr, 0, 0), 1);
    EXPECT_EQ(ECMailboxCommand(kSlave, 0x02, nullptr, 0, 0), 0);
    EXPECT_EQ(Count("command"), 1u);
    BYTE result = 0xEE;
    const std::uint64_t start = NowMs();
    EXPECT_EQ(ECMailboxWaitIdle(kSlave, &result), 0);
    // Giving up overwrites the byte with 0, so the return value, not this byte, tells a time-out
    // from a result.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(Count("read"), 11u);
    EXPECT_GE(NowMs() - start, 11u * 300);
    EXPECT_EQ(ECMailboxCommand(kSlave, 0x01, nullptr, 0, 1), 0) << "still busy: refused";
}

TEST_F(EcMailboxTest, EveryLengthLimitIsRefusedBeforeAnythingIsSent) {
    Start(ChipSettings(true));
    Bytes big(256, 0x11);
    struct Case {
        const char* what;
        // Lambdas without captures convert to a plain function pointer, which lets the three calls
        // share one table.
        int (*call)(BYTE*);
    };
    // 41 is one more than the 40 data bytes that another test sends with success. A prefixed read
    // of 255 would have to ask for 256, more than a one-byte count can hold; the plain read below
    // meets that bound at 256 itself.
    const Case cases[] = {
        {"command of 41", [](BYTE* b) { return ECMailboxCommand(kSlave, 1, b, 41, 1); }},
        {"write of 254", [](BYTE* b) { return ECMailboxWrite(kSlave, 0x10, b, 254); }},
        {"prefixed read of 255", [](BYTE* b) { return ECMailboxRead(kSlave, 0x10, b, 255); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(big.data()), 0);
        // The master's own trace is checked, not just the chip's: the refusal comes before the
        // master is given any command.
        EXPECT_EQ(sim::BenchCustomerMaster()->Trace().BytesOf("take").size(), 0u);
    }
    object.prefix = 0;
    EXPECT_EQ(ECMailboxRead(kSlave, 0x10, big.data(), 256), 0);
    EXPECT_EQ(chip->Trace().Size(), 0u);
}

}  // namespace

// ---- The EC block read's variants ----

namespace blockin {

constexpr BYTE kPd = 0xCC;
constexpr WORD kVid = 0xE4A2;

// The internal ports have to match Config(true), and the slave at CC is the one kPd names. The
// kind is pasted into the JSON as it is.
std::string Bench(const char* kind) {
    return std::string(R"({"ec": {"commandPairs": [{"read": "AA", "write": "AB"}],
        "internalPorts": {"page": "0380", "index": "0381", "data": "0382", "pageValue": "01"},
        "customerMaster": {"kind": ")") +
           kind + R"(", "clockHz": 400000, "smbus": [{"address": "CC", "code": "rom"}]}}})";
}

EC_CONFIG Config(bool vex) {
    EC_CONFIG c;
    c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag = c.m_DataIoFlag =
        c.m_CountIoFlag = 1;
    c.m_ProtocolOffset = 0x00;
    c.m_StatusOffset = 0x01;
    c.m_AddressOffset = 0x02;
    c.m_CommandOffset = 0x03;
    c.m_DataOffset = 0x04;
    c.m_CountOffset = 0x48;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    // Only the bench of kind "vex" is reached through the internal ports; the Trovi tests leave
    // these fields alone.
    if (vex) {
        c.m_ECInternalIOPort = 1;
        c.m_InternalPagePortAddr = 0x380;
        c.m_InternalIndexPortAddr = 0x381;
        c.m_InternalDataPortAddr = 0x382;
        c.m_InternalPagePortValue = 0x01;
    }
    return c;
}

class EcBlockInTest : public devicelib_test::BenchTest {
protected:
    // The PD controller's flash holds `data` at 0x400.
    void Start(bool vex, const Bytes& data) {
        devicelib_test::BenchTest::Start(Bench(vex ? "vex" : "trovi"));
        ASSERT_EQ(EC_InitDevice(0, Config(vex)), 1);
        const BYTE on[] = {0x01, 0, 0};
        if (vex) {
            // The block writes report success as 0, whereas ECBlockIn reports it as 1.
            ASSERT_EQ(EC_VEXBlockOut(kPd, 0x01, kVid, on, 3, 0), 0);
            ASSERT_EQ(EC_VEXBlockOut(kPd, 0x04, 0x0400, data.data(), static_cast<BYTE>(data.size()), 0), 0);
        } else {
            ASSERT_EQ(EC_BlockOut_Trovi(kPd, 0x01, kVid, on, 3, 0), 0);
            ASSERT_EQ(EC_BlockOut_Trovi(kPd, 0x04, 0x0400, data.data(), static_cast<BYTE>(data.size()), 0), 0);
        }
        sim::BenchCustomerMaster()->Trace().Clear();
    }
    void TearDown() override {
        EC_UnInitDevice();
        devicelib_test::BenchTest::TearDown();
    }
    // The first byte of each "take" record is the command code, so this gives the codes the master
    // took, in order.
    static Bytes Taken() {
        Bytes codes;
        for (const auto& r : sim::BenchCustomerMaster()->Trace().BytesOf("take")) codes.push_back(r[0]);
        return codes;
    }

    StubChipObject block;
};

TEST_F(EcBlockInTest, SubType18ReadsOneMoreAndDropsTheCountByte) {
    const Bytes data = Pattern(40, 3);
    Start(true, data);
    block.subType = 18;
    Bytes read(16, 0xEE);
    ASSERT_EQ(block.ECBlockIn(kPd, 0x24, 0x0400, read.data(), 16, 0), 1);
    EXPECT_EQ(read, Bytes(data.begin(), data.begin() + 16)) << "bytes 2 to 17 of the 17 read";
    EXPECT_EQ(Taken().back(), 0x84);
    const std::size_t taken = Taken().size();
    // One byte more than 255 would be 256, which the one-byte count cannot hold, so this sub-type
    // refuses a length that fits the parameter.
    EXPECT_EQ(block.ECBlockIn(kPd, 0x24, 0x0400, read.data(), 255, 0), 0);
    EXPECT_EQ(Taken().size(), taken) << "255 does not fit: nothing sent";
}

TEST_F(EcBlockInTest, TheSettingsChooseTheVariant) {
    const Bytes data = Pattern(40, 5);
    Start(false, data);
    block.subType = 17;
    Bytes read(16, 0xEE);
    ASSERT_EQ(block.ECBlockIn(kPd, 0x24, 0x0400, read.data(), 16, 0), 1);
    EXPECT_EQ(read, Bytes(data.begin(), data.begin() + 16)) << "the Trovi read has no count byte";
    // A single Trovi read takes these three commands, so an empty list in the loop below means
    // that this variant was not used.
    EXPECT_EQ(Taken(), (Bytes{0x94, 0x04, 0x14}));
    // The aligned setting wins over the sub-type, and any other sub-type
    // takes the plain read: neither reaches the Trovi master.
    for (auto [align, subType] : {std::pair{1, 17}, std::pair{0, 0}}) {
        SCOPED_TRACE("align " + std::to_string(align) + ", sub-type " + std::to_string(subType));
        sim::BenchCustomerMaster()->Trace().Clear();
        block.m_b64BitAlign = align;
        block.subType = subType;
        EXPECT_EQ(block.ECBlockIn(kPd, 0x24, 0x0400, read.data(), 16, 0), 0);
        EXPECT_TRUE(Taken().empty());
    }
}

}  // namespace blockin
