// The embedded controller behind the I/O ports: its IBF/OBF handshake on the
// virtual clock, the commands it knows and ignores, the bytes it loses, its
// internal ports, window and flag byte, and its fault knobs.
#include "sim/embedded_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_fixture.h"
#include "platform/clock.h"
#include "sim/bench_file.h"
#include "sim/io_space.h"

namespace {

using Bytes = std::vector<BYTE>;
using Entries = std::vector<sim::TracedRequest>;

// Writing this port sends a command, while reading it gives the status.
constexpr DWORD kCmd = 0x66;
constexpr DWORD kData = 0x62;
// OBF says an answer waits at the data port, IBF that the EC has not yet taken the last byte. The
// command bit tells whether that last byte was a command.
constexpr BYTE kObf = 0x01, kIbf = 0x02, kCmdBit = 0x08, kBurst = 0x10;

sim::TracedRequest E(const char* what, Bytes bytes) { return {what, std::move(bytes)}; }

class EcTest : public benchtest::BenchTest {
protected:
    // The parameter hides the member of the same name, hence this->ec. In the default RAM byte n
    // holds 0x11 times n for 0 to 3, so an answer shows which address it came from.
    void StartEc(const std::string& ec = R"({"ram": "00112233"})") {
        Start(R"({"ec": )" + ec + "}");
        this->ec = sim::BenchEmbeddedController();
        space = sim::CurrentIoSpace();
        ASSERT_NE(this->ec, nullptr);
        ASSERT_NE(space, nullptr);
    }

    BYTE Status() { return space->ReadPort(kCmd); }
    // Longer than the EC takes for a byte.
    static void Settle() { Sleep(1); }
    // Waits after the write until the EC has taken the byte. Tests that need IBF still set write
    // to the port directly.
    void Command(BYTE value) {
        space->WritePort(kCmd, value);
        Settle();
    }
    void Data(BYTE value) {
        space->WritePort(kData, value);
        Settle();
    }
    BYTE Read() { return space->ReadPort(kData); }

    std::shared_ptr<sim::EmbeddedController> ec;
    std::shared_ptr<sim::IoSpace> space;
};

TEST_F(EcTest, AReadCommandAnswersTheRamByteAtTheAddressThroughObf) {
    StartEc();
    EXPECT_EQ(Status(), 0);
    space->WritePort(kCmd, 0x80);
    // No virtual time has passed since the write, so IBF must still be set.
    EXPECT_EQ(Status(), kIbf | kCmdBit) << "the EC has not taken the command yet";
    Settle();
    EXPECT_EQ(Status(), kCmdBit);
    Data(0x02);
    // Taking the address clears the command bit and puts the answer up, which raises OBF.
    EXPECT_EQ(Status(), kObf);
    EXPECT_EQ(Read(), 0x22);
    EXPECT_EQ(Status(), 0) << "reading the data port clears OBF";
    EXPECT_EQ(ec->Trace().Entries(), (Entries{E("command", {0x80}), E("data", {0x02}), E("read", {0x22})}));
}

TEST_F(EcTest, AWriteCommandStoresTheValueAndAnswersNothing) {
    StartEc();
    Command(0x81);
    // After 0x81 the first data byte is the address and the second is the value.
    Data(0x10);
    Data(0x5A);
    EXPECT_EQ(ec->RamAt(0x10), 0x5A);
    EXPECT_EQ(Status() & kObf, 0);
}

TEST_F(EcTest, TheEcTakesAByteOnlyAfterItsDelayOnTheVirtualClock) {
    StartEc(R"({"byteDelayUs": 1500})");
    const auto start = platform::VirtualClock::Instance().NowMicroseconds();
    space->WritePort(kCmd, 0x80);
    Sleep(1);
    // The clock is moved in steps of 1 ms, so the byte is still waiting at 1000 us and has been
    // taken by 2000 us.
    EXPECT_TRUE(Status() & kIbf) << "1 ms of a 1.5 ms delay";
    Sleep(1);
    EXPECT_FALSE(Status() & kIbf);
    EXPECT_EQ(ec->Trace().BytesOf("command"), (std::vector<Bytes>{{0x80}}));
    // The total is exactly the two sleeps, so port accesses cost no virtual time.
    EXPECT_EQ(platform::VirtualClock::Instance().NowMicroseconds() - start, 2000u);
}

TEST_F(EcTest, AByteWrittenWhileIbfIsSetIsLost) {
    StartEc();
    space->WritePort(kCmd, 0x81);
    space->WritePort(kData, 0x01);  // too soon
    Settle();
    // The EC still waits for an address, so 0x02 becomes the address and 0x77 the value.
    Data(0x02);
    Data(0x77);
    EXPECT_EQ(ec->RamAt(0x01), 0x11) << "the lost address never reached the EC";
    EXPECT_EQ(ec->RamAt(0x02), 0x77);
    // The lost byte comes first in the record although it was written second: a loss is noted at
    // the write, a command only when the EC takes it.
    EXPECT_EQ(ec->Trace().Entries(), (Entries{E("lost-data", {0x01}), E("command", {0x81}), E("data", {0x02}),
                                              E("data", {0x77})}));
}

TEST_F(EcTest, AnUnknownCommandAndDataNoCommandWaitsForAreIgnored) {
    StartEc();
    Command(0x99);
    Data(0x01);
    Data(0x02);
    EXPECT_EQ(Status() & kObf, 0);
    // Had 0x99 been taken as a write command, the two data bytes would have put 0x02 at address 1.
    EXPECT_EQ(ec->Ram()[1], 0x11);
    EXPECT_EQ(ec->Ram()[2], 0x22);
    EXPECT_EQ(ec->Trace().BytesOf("data").size(), 2u) << "taken all the same";
}

TEST_F(EcTest, TheDataPortReadWithoutObfGivesTheStaleByte) {
    StartEc();
    Command(0x80);
    Data(0x03);
    EXPECT_EQ(Read(), 0x33);
    // The data register keeps its last byte after OBF is cleared. A second read gets it again and
    // is recorded as stale.
    EXPECT_EQ(Read(), 0x33);
    EXPECT_EQ(ec->Trace().BytesOf("stale"), (std::vector<Bytes>{{0x33}}));
}

TEST_F(EcTest, ANewCommandEndsOneStillWaitingForData) {
    StartEc();
    Command(0x81);
    Data(0x01);     // the address; the value never comes
    Command(0x80);  // a read instead
    Data(0x01);
    EXPECT_EQ(Read(), 0x11);
    // If the write command had survived, the 0x01 meant as the read address would have been stored
    // here as its value.
    EXPECT_EQ(ec->RamAt(0x01), 0x11);
}

TEST_F(EcTest, BurstEnableAcknowledgesWithTheBurstBitAndDisableClearsIt) {
    StartEc();
    Command(0x82);
    // The answer and the burst bit appear together. Reading 0x90 clears OBF but leaves burst mode
    // on until 0x83.
    EXPECT_EQ(Status() & (kObf | kBurst), kObf | kBurst);
    EXPECT_EQ(Read(), 0x90);
    EXPECT_TRUE(ec->BurstMode());
    Command(0x83);
    EXPECT_EQ(Status() & (kObf | kBurst), 0);
}

TEST_F(EcTest, ExtraPairsReadAndWriteLikeTheStandardCommandsAndFlagCommandsKeepTheirValue) {
    StartEc(R"({"commandPairs": [{"read": "AA", "write": "AB"}], "flagCommands": ["5A"]})");
    Command(0xAB);
    Data(0x20);
    Data(0x42);
    Command(0xAA);
    Data(0x20);
    EXPECT_EQ(Read(), 0x42);
    Command(0x5A);
    // The byte after a flag command is its value and not an address, so RAM at 0x07 is untouched.
    Data(0x07);
    EXPECT_EQ(ec->FlagValue(0x5A), BYTE{0x07});
    EXPECT_EQ(Status() & kObf, 0) << "a flag command answers nothing";
    EXPECT_EQ(ec->RamAt(0x07), 0);
}

// One row per fault: name becomes the test's name and faults is the text inside the JSON faults
// object. The other fields are what the host then sees.
struct Knob {
    const char* name;
    const char* faults;
    BYTE burstCommandStatus;  // status after 0x82 was taken
    BYTE ack;                 // the data port after 0x82
    BYTE ramRead;             // the data port after a read of RAM byte 01
};

// Joins the fixture's helpers with the parameter interface, so TEST_P can call StartEc and
// GetParam.
class EcKnob : public EcTest, public ::testing::WithParamInterface<Knob> {};

TEST_P(EcKnob, ShowsOnTheStatusAndTheDataPort) {
    StartEc(std::string(R"({"ram": "00112233", "faults": {)") + GetParam().faults + "}}");
    Command(0x82);
    EXPECT_EQ(Status() & (kObf | kIbf | kBurst), GetParam().burstCommandStatus);
    EXPECT_EQ(Read(), GetParam().ack);
    // A plain RAM read follows the burst command, to tell a fault of the whole data path from one
    // that only concerns the acknowledgement.
    Command(0x80);
    Data(0x01);
    EXPECT_EQ(Read(), GetParam().ramRead);
}

// With ibfStuck every byte is lost, so both reads give 0x00. With obfNever the EC enters burst
// mode but no answer reaches the port. With burstNoAck command 0x82 has no effect on the status,
// yet the RAM read still gives 0x11.
INSTANTIATE_TEST_SUITE_P(Table, EcKnob,
                         ::testing::Values(Knob{"none", "", kObf | kBurst, 0x90, 0x11},
                                           Knob{"ibfStuck", R"("ibfStuck": true)", kIbf, 0x00, 0x00},
                                           Knob{"obfNever", R"("obfNever": true)", kBurst, 0x00, 0x00},
                                           Knob{"burstNoAck", R"("burstNoAck": true)", 0, 0x00, 0x11}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EcTest, IbfStuckLosesEveryByteAndTheRecordSaysSo) {
    StartEc(R"({"faults": {"ibfStuck": true}})");
    Command(0x81);
    Data(0x01);
    EXPECT_EQ(ec->Trace().Entries(), (Entries{E("lost-command", {0x81}), E("lost-data", {0x01})}));
    // The fault can be lifted while the bench runs, and the next command is then taken as usual.
    ec->SetIbfStuck(false);
    Command(0x80);
    EXPECT_EQ(ec->Trace().BytesOf("command"), (std::vector<Bytes>{{0x80}}));
}

TEST_F(EcTest, TheInternalPortsReachRamOnlyUnderThePageValue) {
    StartEc(R"({"ram": "00112233", "internalPorts": {"page": "380", "index": "381", "data": "382", "pageValue": "02"}})");
    // 0xFF selects no page. Index and data writes are still accepted at their ports but do not
    // reach RAM.
    space->WritePort(0x380, 0xFF);
    space->WritePort(0x381, 0x01);
    EXPECT_EQ(space->ReadPort(0x382), 0xFF) << "no page selected";
    space->WritePort(0x382, 0x99);
    EXPECT_EQ(ec->RamAt(0x01), 0x11) << "dropped";
    space->WritePort(0x380, 0x02);
    EXPECT_EQ(space->ReadPort(0x382), 0x11);
    space->WritePort(0x382, 0x44);
    EXPECT_EQ(ec->RamAt(0x01), 0x44);
    // Each entry is page, index and value. The dropped write is recorded too, with page 0xFF
    // telling it from the one that arrived.
    EXPECT_EQ(ec->Trace().BytesOf("internal-write"), (std::vector<Bytes>{{0xFF, 0x01, 0x99}, {0x02, 0x01, 0x44}}));
}

TEST_F(EcTest, TheWindowMapsRamAndTheFlagByteIsKeptOutsideIt) {
    StartEc(R"({"ram": "00112233", "window": "FE0B0000", "flagByte": "FE0B0888",
               "physicalRam": [{"base": "1000", "size": 16}]})");
    BYTE four[4] = {};
    ASSERT_TRUE(space->ReadMemory(0xFE0B0000, four));
    EXPECT_EQ(Bytes(four, four + 4), (Bytes{0x00, 0x11, 0x22, 0x33}));
    const BYTE two[2] = {0xAB, 0xCD};
    // The window covers the 256 bytes of EC RAM, so two bytes at offset 0xFE just fit. At 0xFF the
    // second byte would fall outside, and the whole write is refused.
    ASSERT_TRUE(space->WriteMemory(0xFE0B00FE, two));
    EXPECT_EQ(ec->RamAt(0xFE), 0xAB);
    EXPECT_EQ(ec->RamAt(0xFF), 0xCD);
    EXPECT_FALSE(space->WriteMemory(0xFE0B00FF, two)) << "runs past the window";
    const BYTE flag = 0x01;
    ASSERT_TRUE(space->WriteMemory(0xFE0B0888, {&flag, 1}));
    EXPECT_EQ(ec->FlagByte(), 0x01);
    // The physical range of 16 bytes starts at 0x1000, so 0x100F is its last byte and 0x1010 is
    // already unmapped.
    EXPECT_TRUE(space->WriteMemory(0x100F, {&flag, 1}));
    EXPECT_FALSE(space->ReadMemory(0x1010, {four, 1})) << "nothing is mapped there";
    EXPECT_EQ(space->ReadPort(0x70), 0xFF) << "a port nobody answers";
}

TEST_F(EcTest, TheSuperIoPortsAnswerTheEcDevicesRegistersOnlyWhileItIsSelected) {
    StartEc(R"({"superIo": {"FC": "00", "F6": "12", "F5": "35"}})");
    // Writes the register index to port 0x2E and reads that register at 0x2F. The index stays
    // selected, so a following write to 0x2F goes to the same register.
    auto reg = [&](BYTE index) {
        space->WritePort(0x2E, index);
        return space->ReadPort(0x2F);
    };
    EXPECT_EQ(reg(0xF6), 0xFF) << "no logical device selected yet";
    EXPECT_EQ(reg(0x07), 0x00);
    // Register 0x07 is still selected from the read above, so this chooses logical device 5. The
    // EC answers as device 0x0F.
    space->WritePort(0x2F, 0x05);
    EXPECT_EQ(reg(0xF6), 0xFF) << "another device";
    space->WritePort(0x2E, 0x07);
    space->WritePort(0x2F, 0x0F);
    EXPECT_EQ(space->ReadPort(0x2E), 0x07);
    // A braced list is evaluated from left to right, so the port accesses happen in the order
    // written. F4 was not given in the bench and reads 0xFF.
    EXPECT_EQ((Bytes{reg(0xFC), reg(0xF6), reg(0xF5), reg(0xF4), reg(0x07)}), (Bytes{0x00, 0x12, 0x35, 0xFF, 0x0F}));
    space->WritePort(0x2E, 0xF6);
    space->WritePort(0x2F, 0x99);
    EXPECT_EQ(reg(0xF6), 0x12) << "the EC's registers are not written";
    // Each entry is the logical device selected before the write, then the index and the value.
    // The refused 0x99 is recorded as well.
    EXPECT_EQ(ec->Trace().BytesOf("superio-write"), (std::vector<Bytes>{{0x00, 0x07, 0x05}, {0x05, 0x07, 0x0F}, {0x0F, 0xF6, 0x99}}));
}

TEST_F(EcTest, WithoutSuperIoItsPortsReadOpen) {
    StartEc();
    space->WritePort(0x2E, 0x07);
    // With superIo given, register 0x07 reads 0x00 at the start, so 0xFF here shows that nothing
    // answers the port.
    EXPECT_EQ(space->ReadPort(0x2F), 0xFF);
}

TEST_F(EcTest, ModelsAddCommandsAndSeeRamWrites) {
    StartEc();
    std::vector<Bytes> seen;
    ec->AddRamWriteHook([&](BYTE index, BYTE value) { seen.push_back({index, value}); });
    // A model can register a command of its own. This one answers as soon as the command is taken,
    // without waiting for data.
    ec->SetCommand(0x84, {[](sim::EmbeddedController& c) { c.Answer(0x00); }, nullptr});
    Command(0x84);
    EXPECT_EQ(Status() & kObf, kObf);
    Command(0x81);
    Data(0x30);
    Data(0x31);
    // The hook is called once, when the value is stored. Taking the address byte alone does not
    // call it.
    EXPECT_EQ(seen, (std::vector<Bytes>{{0x30, 0x31}}));
}

// what becomes part of the test's name, so it must be unique and made of letters and digits only.
struct BadEc {
    const char* what;
    const char* ec;
    const char* message;
};

class MalformedEc : public ::testing::TestWithParam<BadEc> {};

TEST_P(MalformedEc, IsRefusedWithThePlace) {
    sim::BenchDescription description;
    // A returned error counts as true. Its message is the file name passed in, the place in the
    // JSON and the reason.
    sim::BenchError e = sim::ParseBench(std::string(R"({"ec": )") + GetParam().ec + "}", "bench.json", &description);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message, GetParam().message);
}

// Some rows clash with defaults: command port 62 is the default data port, and page 66 the default
// command port. The range rows are worked to the edge. A window at 1000 ends at 10FF, where the
// RAM begins. 8192 bytes from 1000 reach 2FFF and so cover 2000, which shows that the order of the
// ranges does not matter. Two bytes at FFFFFFFF pass the top of 32-bit memory.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedEc,
    ::testing::Values(
        BadEc{"unknownKey", R"({"cmdPort": "66"})", R"(bench.json: /ec/cmdPort: unknown key "cmdPort")"},
        BadEc{"notAnObject", R"([1])", "bench.json: /ec: expected an object"},
        BadEc{"portAsNumber", R"({"commandPort": 102})",
              "bench.json: /ec/commandPort: expected 1 to 4 hexadecimal digits"},
        BadEc{"portTooWide", R"({"dataPort": "10000"})",
              R"(bench.json: /ec/dataPort: expected 1 to 4 hexadecimal digits, got "10000")"},
        BadEc{"samePorts", R"({"commandPort": "62"})", "bench.json: /ec/dataPort: the data port is the command port"},
        BadEc{"pairOwnCommand", R"({"commandPairs": [{"read": "80", "write": "AB"}]})",
              "bench.json: /ec/commandPairs/0/read: commands 80 to 83 are the EC's own"},
        BadEc{"pairMissing", R"({"commandPairs": [{"read": "AA"}]})", "bench.json: /ec/commandPairs/0/write: missing"},
        BadEc{"commandTwice", R"({"commandPairs": [{"read": "AA", "write": "AB"}], "flagCommands": ["AB"]})",
              "bench.json: /ec/flagCommands/0: the command is given twice"},
        BadEc{"internalPortTaken", R"({"internalPorts": {"page": "66", "index": "1", "data": "2"}})",
              "bench.json: /ec/internalPorts/page: the port is taken by another of the EC's ports"},
        BadEc{"pageDeselect", R"({"internalPorts": {"page": "3", "index": "1", "data": "2", "pageValue": "FF"}})",
              "bench.json: /ec/internalPorts/pageValue: 0xFF deselects the page"},
        BadEc{"ramOdd", R"({"ram": "001"})", "bench.json: /ec/ram: expected up to 512 hexadecimal digits, two per byte"},
        BadEc{"delay", R"({"byteDelayUs": 1000001})",
              "bench.json: /ec/byteDelayUs: 1000001 is outside 0 to 1000000"},
        BadEc{"overlap", R"({"window": "1000", "physicalRam": [{"base": "10FF", "size": 2}]})",
              "bench.json: /ec/physicalRam/0: the range at 0x10FF overlaps the one at 0x1000"},
        BadEc{"overlapAbove", R"({"physicalRam": [{"base": "2000", "size": 4}, {"base": "1000", "size": 8192}]})",
              "bench.json: /ec/physicalRam/1: the range at 0x1000 overlaps the one at 0x2000"},
        BadEc{"pastTop", R"({"physicalRam": [{"base": "FFFFFFFF", "size": 2}]})",
              "bench.json: /ec/physicalRam/0: the range at 0xFFFFFFFF of 2 bytes is outside 32-bit memory"},
        BadEc{"superIoKey", R"({"superIo": {"F7": "00"}})", R"(bench.json: /ec/superIo/F7: unknown key "F7")"},
        BadEc{"superIoPortTaken", R"({"dataPort": "2F", "superIo": {}})",
              "bench.json: /ec/superIo: ports 2E and 2F are taken by another of the EC's ports"},
        BadEc{"unknownFault", R"({"faults": {"obfStuck": true}})",
              R"(bench.json: /ec/faults/obfStuck: unknown key "obfStuck")"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(EcBench, ABenchWithoutEcHasNoneAndItsPortsReadOpen) {
    // This test has no fixture, so it resets the clock and stops the bench itself.
    platform::ResetClockForTesting();
    // The start returns an error that counts as false on success.
    ASSERT_FALSE(sim::StartDefaultBench());
    EXPECT_EQ(sim::BenchEmbeddedController(), nullptr);
    ASSERT_NE(sim::CurrentIoSpace(), nullptr);
    // The I/O space exists even without an EC, so reading the usual command port gives 0xFF
    // instead of failing.
    EXPECT_EQ(sim::CurrentIoSpace()->ReadPort(0x66), 0xFF);
    sim::StopBench();
    // The I/O space lasts only as long as the bench, so code must not count on one after
    // StopBench.
    EXPECT_EQ(sim::CurrentIoSpace(), nullptr);
}

}  // namespace
