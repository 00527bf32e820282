// The EC host preparation by SubType, judged by the port and memory writes
// that reached the port and memory driver, and the PCH GPIO step.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "devicelib/ec_api.h"
#include "sim/kov_tpx_driver.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

// One recorded port write. GoogleTest finds PrintTo through the type and uses it in failure
// messages; the cast to int keeps the byte from printing as a character.
struct PortWrite {
    DWORD port;
    BYTE value;
    bool operator==(const PortWrite&) const = default;
    friend void PrintTo(const PortWrite& w, std::ostream* out) { *out << std::hex << w.port << ":=" << int(w.value); }
};
// One recorded memory write. Equality covers the length as well, so a write of eight bytes never
// matches an expected single byte at the same address.
struct MemoryWrite {
    DWORD address;
    Bytes bytes;
    bool operator==(const MemoryWrite&) const = default;
    friend void PrintTo(const MemoryWrite& w, std::ostream* out) {
        *out << std::hex << w.address << ":=";
        for (BYTE b : w.bytes) *out << " " << int(b);
    }
};

// Reads a little-endian 32-bit value: 42 03 0B FE gives 0xFE0B0342. The indexing is unchecked, so
// the record must reach at least to at + 3.
DWORD Word32(const Bytes& r, std::size_t at) {
    return static_cast<DWORD>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24);
}

// Adds the memory windows that the fixed-address SubTypes and the PCH pad need to the common EC
// bench. A new address in the case table needs a window here or in that bench.
std::string PrepBench() {
    nlohmann::json bench = nlohmann::json::parse(ectest::EcBench());
    auto& ram = bench["ec"]["physicalRam"];
    // The first window ends at FE0B04FF, exactly the byte SubType 19 writes, so its size cannot
    // shrink. The base goes in as hex text, the size as a number.
    for (auto [base, size] : {std::pair{"FE0B0300", 0x200}, {"FE00D900", 0x100}, {"FEEC2300", 0x100},
                              {"FDAF0500", 0x100}})
        ram.push_back({{"base", base}, {"size", size}});
    return bench.dump();
}

// Runs the preparation steps against the simulated driver and reads back from its trace which
// writes arrived, so the tests judge the effect and not the calls made on the way.
class EcPrep : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        StartBench(PrepBench());
        ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
    }
    void TearDown() override {
        // Closes the EC family before the base class takes the bench down, the reverse of the
        // order in SetUp.
        EC_UnInitDevice();
        EngineBenchTest::TearDown();
    }

    // A new object on that host with the EC family set up for it (the old
    // object's close ended the family), as the bus-host step does.
    CDevFlow* HostObject(int host) {
        CDevFlow* flow = SmObject(host);
        EC_UnInitDevice();
        // An EXPECT, because the ASSERT macros return without a value and cannot stand in a
        // function that returns a pointer.
        EXPECT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        return flow;
    }
    // Gives an object on host 2 with both write flags on, so that the SubType's sequences run. A
    // test that wants a gate closed changes the flags afterwards.
    CDevFlow* EcObject(int subType) {
        CDevFlow* flow = HostObject(2);
        flow->m_nEcSubType = subType;
        flow->m_byEcWriteFlagInit = 1;
        flow->m_byEcWriteFlagUninit = 1;
        // Cleared last, so that the trace holds only what the test itself causes and nothing from
        // opening the device.
        sim::RunningKovTpx()->Trace().Clear();
        return flow;
    }
    // A port record carries the port as 32 bits at offset 8 and the value in byte 16. The list
    // keeps the trace order, which the expected sequences depend on.
    static std::vector<PortWrite> Ports() {
        std::vector<PortWrite> out;
        for (const Bytes& r : sim::RunningKovTpx()->Trace().BytesOf("port-write")) out.push_back({Word32(r, 8), r[16]});
        return out;
    }
    static std::vector<MemoryWrite> Memory() {
        std::vector<MemoryWrite> out;
        for (const Bytes& r : sim::RunningKovTpx()->Trace().BytesOf("memory-write")) {
            // The length stands at offset 16 and the data follows from offset 20, so a one-byte
            // write has its value in byte 20 and an eight-byte write fills bytes 20 to 27.
            const DWORD n = Word32(r, 16);
            out.push_back({Word32(r, 8), Bytes(r.begin() + 20, r.begin() + 20 + n)});
        }
        return out;
    }
};

// Port and memory writes are compared as two separate lists, so their order relative to each other
// is not checked. A list left empty demands that no write of that kind happened.
struct Expected {
    std::vector<PortWrite> ports;
    std::vector<MemoryWrite> memory;
};

// One row of the table: the settings for a fresh object and the writes expected from each of the
// three steps. The settings run after EcObject and may override what it set.
struct PrepCase {
    const char* name;
    int subType;
    std::function<void(CDevFlow&)> settings;
    Expected init, release, afterUpdate;
};

// Stands in for a row without settings, because calling an empty std::function would throw.
void NoSettings(CDevFlow&) {}

// One EC register write as it appears on the ports: 0x81 to the command port, then the register
// and the value, both to the data port.
std::vector<PortWrite> EcWrite(DWORD cmd, DWORD data, BYTE reg, BYTE value) {
    return {{cmd, 0x81}, {data, reg}, {data, value}};
}
// Joins sequences in order. The left side is taken by value, so the argument of the caller stays
// as it was.
std::vector<PortWrite> operator+(std::vector<PortWrite> a, const std::vector<PortWrite>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// In each row the three expected results stand in the order init, release, after update; an empty
// pair of braces means the step writes nothing.
const PrepCase kPrepCases[] = {
    {"0: command and data port", 0,
     [](CDevFlow& f) {
         // Init and release use different values for both ports, so a step that took the other's
         // setting would fail.
         f.m_nEcCmdPortAddress = 0x2E, f.m_nEcDataPortAddress = 0x2F;
         f.m_nInitCmdPortValue = 0x11, f.m_nUninitCmdPortValue = 0x22;
         f.m_nInitWriteDataPort = 1, f.m_nUninitWriteDataPort = 1;
         f.m_nInitDataPortValue = 0x33, f.m_nUninitDataPortValue = 0x44;
     },
     {{{0x2E, 0x11}, {0x2F, 0x33}}, {}}, {{{0x2E, 0x22}, {0x2F, 0x44}}, {}}, {{{0x2E, 0x22}, {0x2F, 0x44}}, {}}},
    {"0: no command value, no data port", 0,
     [](CDevFlow& f) { f.m_nEcCmdPortAddress = 0x2E, f.m_nEcDataPortAddress = 0x2F, f.m_nInitDataPortValue = 0x33; },
     {}, {}, {}},
    {"0: internal ports, the init index value in both", 0,
     [](CDevFlow& f) {
         f.m_byEcInternalIoPort = 1;
         f.m_nEcPagePortAddress = 0x390, f.m_nEcIndexPortAddress = 0x391, f.m_nEcInternalDataPortAddress = 0x392;
         // The order is page, index, data, and then 0xFF to the page port. The 0x66 is set to show
         // that it does not arrive: the releases send the index 0x55 as well.
         f.m_nEcPagePortValue = 0x01, f.m_nInitIndexPortValue = 0x55, f.m_nUninitIndexPortValue = 0x66;
         f.m_nInitDataPortValue = 0x33, f.m_nUninitDataPortValue = 0x44;
     },
     {{{0x390, 0x01}, {0x391, 0x55}, {0x392, 0x33}, {0x390, 0xFF}}, {}},
     {{{0x390, 0x01}, {0x391, 0x55}, {0x392, 0x44}, {0x390, 0xFF}}, {}},
     {{{0x390, 0x01}, {0x391, 0x55}, {0x392, 0x44}, {0x390, 0xFF}}, {}}},
    {"1: memory byte", 1,
     [](CDevFlow& f) {
         // The address lies above the range of int, so it is cast; the bit pattern survives, and
         // the trace shows 0xFE0C0005 again. The release has an address of its own, which shows
         // that each step uses its own pair.
         f.m_nInitMemoryAddr1 = static_cast<int>(0xFE0C0005), f.m_nInitMemoryValue1 = 0x5A;
         f.m_nUninitMemoryAddr1 = static_cast<int>(0xFE0C0006), f.m_nUninitMemoryValue1 = 0xA5;
     },
     {{}, {{0xFE0C0005, {0x5A}}}}, {{}, {{0xFE0C0006, {0xA5}}}}, {{}, {{0xFE0C0006, {0xA5}}}}},
    {"1: the second device's byte", 1,
     [](CDevFlow& f) {
         // Both pairs are filled in, and only the second one is written. No release address is
         // set, so the releases write nothing.
         f.m_bSecondDevice = 1;
         f.m_nInitMemoryAddr1 = static_cast<int>(0xFE0C0005), f.m_nInitMemoryValue1 = 0x5A;
         f.m_nInitMemoryAddr2 = static_cast<int>(0xFE0C0007), f.m_nInitMemoryValue2 = 0x77;
     },
     {{}, {{0xFE0C0007, {0x77}}}}, {}, {}},
    {"2: EC register writes", 2,
     [](CDevFlow& f) {
         // A register address left unset gives no write, but a value left unset is still sent:
         // release value 1 is missing here, and register 0x10 gets 0x00.
         f.m_nEcCmdPortAddress = 0x66, f.m_nEcDataPortAddress = 0x62;
         f.m_nInitWriteRegIbeAddr1 = 0x10, f.m_nInitWriteRegIbeValue1 = 0x01;
         f.m_nUninitWriteRegIbeAddr1 = 0x10, f.m_nUninitWriteRegIbeAddr2 = 0x11, f.m_nUninitWriteRegIbeValue2 = 0x02;
     },
     {EcWrite(0x66, 0x62, 0x10, 0x01), {}}, {EcWrite(0x66, 0x62, 0x10, 0x00) + EcWrite(0x66, 0x62, 0x11, 0x02), {}},
     {EcWrite(0x66, 0x62, 0x10, 0x00) + EcWrite(0x66, 0x62, 0x11, 0x02), {}}},
    {"9", 9, NoSettings, {{{0x6C, 0xF0}, {0x68, 0x5A}}, {}}, {{{0x6C, 0xF0}, {0x68, 0xA5}}, {}},
     {{{0x6C, 0xF0}, {0x68, 0xA5}}, {}}},
    {"10 outside an update", 10, NoSettings, {{}, {{0xFE0B0342, {0x02}}}}, {{}, {{0xFE0B0342, {0x00}}}},
     {{}, {{0xFE0B0342, {0x00}}}}},
    {"10 in an update", 10, [](CDevFlow& f) { f.m_bUpdateMode = 1; }, {{}, {{0xFE0B0342, {0x01}}}},
     {{}, {{0xFE0B0342, {0x01}}}}, {{}, {{0xFE0B0342, {0x00}}}}},
    {"11", 11, NoSettings, {{}, {{0xFE0B0392, {0x01}}}}, {{}, {{0xFE0B0392, {0x00}}}}, {{}, {{0xFE0B0392, {0x02}}}}},
    {"13", 13, NoSettings, {EcWrite(0x6C, 0x68, 0x08, 0xA1) + EcWrite(0x6C, 0x68, 0x00, 0xFC), {}},
     {EcWrite(0x6C, 0x68, 0x08, 0xA2) + EcWrite(0x6C, 0x68, 0x00, 0xFC), {}},
     {EcWrite(0x6C, 0x68, 0x08, 0xA2) + EcWrite(0x6C, 0x68, 0x00, 0xFC) + EcWrite(0x6C, 0x68, 0x08, 0xA3) +
          EcWrite(0x6C, 0x68, 0x00, 0xFC),
      {}}},
    {"14", 14, NoSettings, {{}, {{0xFE00D988, {0x01}}}}, {{}, {{0xFE00D988, {0x00}}}}, {{}, {{0xFE00D988, {0x00}}}}},
    {"15", 15, NoSettings, {{}, {{0xFE0B036F, {0x02}}}}, {{}, {{0xFE0B036F, {0x01}}}}, {{}, {{0xFE0B036F, {0x00}}}}},
    {"16", 16, NoSettings, {{}, {{0xFEEC2392, {0x01}}}}, {{}, {{0xFEEC2392, {0x00}}}}, {{}, {{0xFEEC2392, {0x02}}}}},
    {"17", 17, NoSettings, {{}, {{0xFE0B03CF, {0x80}}}}, {{}, {{0xFE0B03CF, {0x90}}}}, {{}, {{0xFE0B03CF, {0x90}}}}},
    {"18", 18,
     [](CDevFlow& f) {
         // The data byte is derived from what the port reads: 0xFF without bit 0 gives the 0xFE of
         // the init, and the releases put 0xFF. The index stays 0x55 in all three steps, although
         // 0x66 is set.
         f.m_nEcPagePortAddress = 0x390, f.m_nEcIndexPortAddress = 0x391, f.m_nEcInternalDataPortAddress = 0x392;
         f.m_nInitIndexPortValue = 0x55, f.m_nUninitIndexPortValue = 0x66;
     },
     // Nobody answers the data port here: it reads 0xFF.
     {{{0x390, 0xFF}, {0x390, 0x0E}, {0x391, 0x55}, {0x392, 0xFE}}, {}},
     {{{0x390, 0xFF}, {0x390, 0x0E}, {0x391, 0x55}, {0x392, 0xFF}}, {}},
     {{{0x390, 0xFF}, {0x390, 0x0E}, {0x391, 0x55}, {0x392, 0xFF}}, {}}},
    {"19", 19, NoSettings, {{}, {{0xFE0B04FF, {0x10}}}}, {{}, {{0xFE0B04FF, {0x00}}}}, {{}, {{0xFE0B04FF, {0x00}}}}},
    {"20", 20, NoSettings, {EcWrite(0x1604, 0x1600, 0x90, 0xB8), {}},
     {EcWrite(0x1604, 0x1600, 0x90, 0xB9) + EcWrite(0x1604, 0x1600, 0x90, 0xBA), {}},
     {EcWrite(0x1604, 0x1600, 0x90, 0xB9) + EcWrite(0x1604, 0x1600, 0x90, 0xBA), {}}},
    {"a SubType without a sequence", 5, NoSettings, {}, {}, {}},
};

// The three steps run in their order on one bench, as a job runs them: the
// memory bits each step leaves are there for the next.
TEST_F(EcPrep, EachSubTypeWritesItsSequence) {
    // The rows share the bench as well, so their order counts: both SubType 10 rows use
    // 0xFE0B0342, and the second starts from the 0x00 the first one left.
    for (const PrepCase& c : kPrepCases) {
        const std::pair<const char*, int (CMpFlow::*)()> steps[] = {{"init", &CMpFlow::MP_EC_Init},
                                                                   {"release", &CMpFlow::MP_EC_UnInit},
                                                                   {"after update", &CMpFlow::MP_EC_UnInitAfterUpdate}};
        // Runs parallel to steps, so the two arrays must keep the same order.
        const Expected* expected[] = {&c.init, &c.release, &c.afterUpdate};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.name) + " " + steps[i].first);
            // Each step gets a new object and a cleared trace, so the settings have to be applied
            // again; only the simulated memory carries over.
            CDevFlow* flow = EcObject(c.subType);
            c.settings(*flow);
            // The parentheses are needed because a call binds tighter than ->*.
            const int result = (flow->*steps[i].second)();
            if (i > 0) {
                EXPECT_EQ(result, 1) << "the releases always succeed";
            }
            EXPECT_EQ(Ports(), expected[i]->ports);
            EXPECT_EQ(Memory(), expected[i]->memory);
        }
    }
}

TEST_F(EcPrep, TheWriteFlagsGateTheSequences) {
    StartLog();
    CDevFlow* flow = EcObject(15);
    flow->m_byEcWriteFlagInit = 0;
    flow->m_byEcWriteFlagUninit = 0;
    // A closed gate counts as success: the step returns 1 and writes nothing.
    EXPECT_EQ(flow->MP_EC_Init(), 1);
    EXPECT_EQ(flow->MP_EC_UnInit(), 1);
    EXPECT_EQ(flow->MP_EC_UnInitAfterUpdate(), 1);
    EXPECT_TRUE(Ports().empty());
    EXPECT_TRUE(Memory().empty());
    EXPECT_TRUE(Logged("-> MP_EC_Init"));
    EXPECT_FALSE(Logged("<- MP_EC_Init return 1")) << "no end line without the flag";

    flow->m_byEcWriteFlagInit = 1;
    EXPECT_EQ(flow->MP_EC_Init(), 1);
    EXPECT_TRUE(Logged("<- MP_EC_Init return 1"));

    // "Only Update": the release after reads is skipped, the one after an
    // update is not.
    flow->m_byEcWriteFlagUninit = 1;
    flow->m_nUninitOnlyUpdate = 1;
    // The init just above wrote its own memory byte, which would otherwise show up in the check
    // after the release.
    sim::RunningKovTpx()->Trace().Clear();
    EXPECT_EQ(flow->MP_EC_UnInit(), 1);
    EXPECT_TRUE(Memory().empty());
    EXPECT_EQ(flow->MP_EC_UnInitAfterUpdate(), 1);
    // Only the after-update value 0x00 arrives. The ordinary release would have left a write of
    // 0x01 in front of it.
    EXPECT_EQ(Memory(), (std::vector<MemoryWrite>{{0xFE0B036F, {0x00}}}));
}

// The byte at the address's offset in its 8-byte window, and the setting
// keeps its address: a second run patches the same byte.
TEST_F(EcPrep, AnAlignedMemoryBytePatchesTheSameByteEveryRun) {
    CDevFlow* flow = EcObject(1);
    flow->m_b64BitAlign = 1;
    flow->m_nInitMemoryAddr1 = static_cast<int>(0xFE0C0005);
    flow->m_nInitMemoryValue1 = 0x5A;
    EXPECT_EQ(flow->MP_EC_Init(), 1);
    EXPECT_EQ(flow->MP_EC_Init(), 1);
    // 0xFE0C0005 lies in the window that starts at 0xFE0C0000, at offset 5. All eight bytes are
    // written, the other seven with the zeros they held before.
    const MemoryWrite patch{0xFE0C0000, {0, 0, 0, 0, 0, 0x5A, 0, 0}};
    EXPECT_EQ(Memory(), (std::vector<MemoryWrite>{patch, patch}));
    EXPECT_EQ(static_cast<DWORD>(flow->m_nInitMemoryAddr1), 0xFE0C0005u);
}

TEST_F(EcPrep, AMemoryByteThatCannotBeReadIsNotWritten) {
    CDevFlow* flow = EcObject(1);
    flow->m_b64BitAlign = 1;
    flow->m_nInitMemoryAddr1 = static_cast<int>(0xFE0D0005);  // not mapped
    // An aligned write needs the other seven bytes of the window first. When they cannot be read
    // the init returns 0 and leaves the memory alone.
    EXPECT_EQ(flow->MP_EC_Init(), 0);
    EXPECT_TRUE(Memory().empty());
}

TEST_F(EcPrep, ThePchHostsSwitchTheGpioOfAPadInMode2) {
    for (int host : {3, 4}) {
        SCOPED_TRACE(host);
        // HostObject is used directly because EcObject is tied to host 2.
        CDevFlow* flow = HostObject(host);
        const BYTE pad[4] = {0x40, 0x52, 0, 0};
        ASSERT_EQ(Qn_MmapWriteMemory(0xFDAF0538, pad, sizeof pad), 0);
        flow->m_bPchGpioSwitch = 1;
        // Laying the pad is a memory write too, so the trace is cleared before the steps under
        // test.
        sim::RunningKovTpx()->Trace().Clear();
        EXPECT_EQ(flow->MP_EC_Init(), 1);
        EXPECT_EQ(flow->MP_EC_UnInit(), 1);
        EXPECT_EQ(flow->MP_EC_UnInitAfterUpdate(), 1);
        // Init sets bit 0 of the pad's first byte, 0x40 to 0x41, and both releases clear it again.
        // Only that one byte is written, not the whole pad.
        EXPECT_EQ(Memory(), (std::vector<MemoryWrite>{{0xFDAF0538, {0x41}}, {0xFDAF0538, {0x40}}, {0xFDAF0538, {0x40}}}));

        // Another pad mode, or the switch off: nothing.
        const BYTE other[4] = {0x40, 0x53, 0, 0};
        ASSERT_EQ(Qn_MmapWriteMemory(0xFDAF0538, other, sizeof other), 0);
        sim::RunningKovTpx()->Trace().Clear();
        EXPECT_EQ(flow->MP_EC_Init(), 1);
        EXPECT_TRUE(Memory().empty());
        flow->m_bPchGpioSwitch = 0;
        // The pad that does get switched is put back, so that only the switch setting can explain
        // why nothing is written.
        ASSERT_EQ(Qn_MmapWriteMemory(0xFDAF0538, pad, sizeof pad), 0);
        sim::RunningKovTpx()->Trace().Clear();
        EXPECT_EQ(flow->MP_EC_Init(), 1);
        EXPECT_TRUE(Memory().empty());
    }
}

TEST_F(EcPrep, WithPollingTimeoutBelowASecondTheIdleWaitReadsThePortOnce) {
    CDevFlow* flow = EcObject(0);
    flow->m_nPollingTimeoutMs = 999;
    // 0xFF does not count as idle, so the wait gives up with false.
    EXPECT_FALSE(flow->ECWaitPortIdle(0x6C));  // nobody there: reads 0xFF
    // EcObject cleared the trace, so this counts the reads of this one call: a single look at the
    // port and no second try.
    EXPECT_EQ(sim::RunningKovTpx()->Trace().BytesOf("port-read").size(), 1u);
}

}  // namespace
