// The serial-flash master of a maker's hub and the scaler's SPI flash behind
// it, driven request by request through the hub's face: what it takes, what
// it refuses, how long its work lasts, and what the flash holds after.
#include "sim/scaler_flash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "bench_fixture.h"
#include "platform/clock.h"
#include "sim/hub_chip.h"

namespace {

using Bytes = std::vector<BYTE>;
using ::testing::HasSubstr;

// A maker's hub (USB 3 unless `usb2`) with a scaler flash of `scaler`.
std::string ScalerBench(const std::string& scaler = "{}", bool usb2 = true) {
    // The scaler text is pasted in unquoted, so it must itself be valid JSON, and "{}" gives no
    // settings of its own. With the default arguments the hub is a USB 2 one; pass false for USB
    // 3.
    return R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1)" +
           std::string(usb2 ? R"(, "usb": 2)" : "") + R"(, "scaler": )" + scaler + "}]}";
}

// The steps a host takes to bring the master up; each can be left out.
struct Steps {
    bool on = true, hold = true, route = true, drive = true, writeEnableOp = true, unprotect = true,
         programOp = true;
};

// The helpers are static and look the hub up in the current bench on each call, so a test may stop
// one bench and start another midway. Nothing is cached here; the register state lives in the
// simulated hub.
class ScalerFlashTest : public benchtest::BenchTest {
protected:
    static sim::UsbHubFace& Face() {
        return *std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
    }
    static std::shared_ptr<sim::ScalerFlashMaster> Master() { return sim::FindScalerFlash("hub"); }

    // The setup packet takes its length from the buffer, so a caller sizes the buffer before a
    // read too. A refusal comes back in usbdStatus, while the transfer call itself must return 0.
    // The latency is slept off rounded up to whole milliseconds: 1500 becomes 2.
    static sim::UsbAnswer Transfer(BYTE type, BYTE request, WORD value, WORD index, Bytes* data) {
        sim::SetupPacket setup{type, request, value, index, static_cast<WORD>(data->size())};
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        EXPECT_EQ(Face().ControlTransfer(setup, *data, &answer, &latency), 0u);
        Sleep(static_cast<DWORD>((latency + 999) / 1000));
        return answer;
    }
    static bool Write(BYTE reg, BYTE value) {
        Bytes data{value};
        return Transfer(0x40, 0xE6, reg, 0, &data).usbdStatus == 0;
    }
    // Gives -1 for a refused request, which no register byte can equal.
    static int Read(BYTE reg) {
        Bytes data{0};
        return Transfer(0xC0, 0xE6, reg, 0, &data).usbdStatus == 0 ? data[0] : -1;
    }
    static bool NoData(BYTE request, WORD value, WORD index) {
        Bytes none;
        return Transfer(0x40, request, value, index, &none).usbdStatus == 0;
    }
    // Shares request 0xE6 with Write but carries no data byte. It goes before Size and Page, as
    // page data is taken only once armed.
    static bool Arm() { return NoData(0xE6, 0x70, 0); }
    static bool Size(WORD index) { return NoData(0xF6, 0x9401, index); }
    static sim::UsbAnswer Page(WORD value, Bytes bytes) { return Transfer(0x40, 0xC6, value, 0, &bytes); }

    // Results are not checked, so with a step left out the later ones are still sent and the test
    // sees what the flash makes of them.
    static void Bring(const Steps& s = {}) {
        if (s.on) Write(0x6F, 0x80);
        if (s.writeEnableOp) Write(0x62, 0x06);
        Write(0x63, 0x50);
        if (s.hold) Write(0xEE, 0x04);
        if (s.route) {
            Write(0xF4, 0xAB);
            const int route = Read(0xF5);
            // Clears bits 1 and 2, sets bit 0 and keeps the rest as read: 0x0E becomes 0x09.
            Write(0xF5, static_cast<BYTE>((route & 0xF9) | 0x01));
        }
        if (s.drive) Write(0xD7, 0x01);
        if (s.unprotect) StatusWrite(0x00);
        if (s.programOp) Write(0x6D, 0x02);
        Write(0x71, 0x7F);
    }
    // The value travels in register 0x64, which Address also uses for its top byte, so the address
    // must be set again before an erase or a program. Here 0x00 lifts the protection and 0xFF puts
    // it back.
    static void StatusWrite(BYTE value) {
        Write(0x60, 0x68), Write(0x61, 0x01), Write(0x64, value), Write(0x60, 0x69);
        Sleep(50);
    }
    // High byte first: 0x010080 is sent as 0x01, 0x00, 0x80. Bits above the lowest 24 are dropped.
    static void Address(DWORD address) {
        Write(0x64, static_cast<BYTE>(address >> 16));
        Write(0x65, static_cast<BYTE>(address >> 8));
        Write(0x66, static_cast<BYTE>(address));
    }
    // A block is 64 KB, so block 1 starts at 0x10000. The last write sets bit 0 of register 0x60,
    // which starts the erase and reads as 1 while it lasts. The fixed sleep stands in for polling
    // that bit.
    static void EraseBlock(BYTE block) {
        Address(static_cast<DWORD>(block) << 16);
        Write(0x60, 0xB8), Write(0x61, 0xD8), Write(0x60, 0xB9);
        Sleep(1000);
    }
    // The page request can carry only the low 16 bits of the address, 0x0080 for 0x10080, and they
    // must match the registers set just before. Writing 0xA0 keeps the master on (0x80) and starts
    // the program (0x20). A refusal is not reported here, so tests look at the flash afterwards.
    static void Program(DWORD address, const Bytes& bytes, WORD size = 0x4000) {
        Address(address);
        Arm();
        Size(size);
        Page(static_cast<WORD>(address), bytes);
        Size(0x0100);
        Write(0x6F, 0xA0);
        Sleep(10);
    }
    // The tests expect 0xDE for a blank block and 0x00 for one that is not. The start bit is or-ed
    // into what 0x6F holds, so the master stays on.
    static int CheckBlock(BYTE block) {
        Write(0x72, block), Write(0x73, 0xFF), Write(0x74, 0xFF);
        Write(0x6F, static_cast<BYTE>(Read(0x6F) | 0x04));
        Sleep(100);
        return Read(0x75);
    }
    // Reads the flash memory directly rather than by hub requests, so it works without Bring.
    static Bytes Held(std::size_t at, std::size_t n) {
        Bytes bytes(n);
        EXPECT_TRUE(Master()->Flash().Read(at, bytes));
        return bytes;
    }
};

// The step of 7 is odd, so no value repeats within 256 bytes and a page stored shifted would not
// compare equal.
Bytes Pattern(std::size_t n, BYTE seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

TEST_F(ScalerFlashTest, ABroughtUpMasterErasesChecksAndProgramsTheFlash) {
    Start(ScalerBench());
    ASSERT_TRUE(Master());
    EXPECT_TRUE(Master()->Protected()) << "the flash starts protected";
    EXPECT_FALSE(Master()->ScalerHeld()) << "the scaler runs at start";
    // Both blocks are zeroed first, so that an erase to 0xFF shows and the untouched block 0 can
    // be told apart.
    Master()->Flash().Fill(0, 0x20000, 0x00);
    Bring();
    EXPECT_FALSE(Master()->Protected());
    EXPECT_EQ(Read(0x6F), 0x90) << "on and ready for data";
    EraseBlock(1);
    EXPECT_EQ(CheckBlock(1), 0xDE);
    EXPECT_EQ(CheckBlock(0), 0x00) << "block 0 was not erased";
    const Bytes page = Pattern(128, 3);
    Program(0x10080, page);
    EXPECT_EQ(Held(0x10080, 128), page);
    // The bytes on either side of the page, which fills 0x10080 to 0x100FF, must still be blank.
    EXPECT_EQ(Held(0x10000, 0x80), Bytes(0x80, 0xFF));
    EXPECT_EQ(Held(0x10100, 0x100), Bytes(0x100, 0xFF));
    EXPECT_EQ(Held(0, 4), Bytes(4, 0x00));
}

// Every step the master and the flash need, left out in turn: the flash
// holds what it held, erased nothing and took no page.
TEST_F(ScalerFlashTest, WithAStepLeftOutNothingIsErasedOrProgrammed) {
    struct Case {
        const char* name;
        Steps steps;
    } cases[] = {
        {"master off", {.on = false}},
        {"scaler not held", {.hold = false}},
        {"pins left with the scaler", {.route = false}},
        {"bus not driven", {.drive = false}},
        {"no write-enable opcode", {.writeEnableOp = false}},
        {"flash still protected", {.unprotect = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(ScalerBench());
        // 0x5A is neither the erased 0xFF nor the programmed 0x00, so either operation getting
        // through would show.
        Master()->Flash().Fill(0, 0x10000, 0x5A);
        Bring(c.steps);
        EraseBlock(0);
        Program(0x100, Bytes(128, 0x00));
        EXPECT_EQ(Held(0, 0x10000), Bytes(0x10000, 0x5A));
        EXPECT_NE(CheckBlock(0), 0xDE);
        sim::StopBench();
    }
}

TEST_F(ScalerFlashTest, APageProgramOnlyClearsBitsAndNeedsTheProgramOpcode) {
    Start(ScalerBench());
    Bring({.programOp = false});
    Program(0, Bytes(16, 0x00));
    EXPECT_EQ(Held(0, 16), Bytes(16, 0xFF)) << "no page program opcode";
    Write(0x6D, 0x02);
    Program(0, Bytes(16, 0xF0));
    Program(0, Bytes(16, 0x3C));
    // Programming ands the new bits into the old: 0xF0 & 0x3C is 0x30.
    EXPECT_EQ(Held(0, 16), Bytes(16, 0x30));
}

TEST_F(ScalerFlashTest, PageDataIsTakenOnlyAsTheStartRequestArmedIt) {
    Start(ScalerBench());
    Bring();
    // Unarmed, 40/C6 is the hub's I2C write, which the chip refuses here
    // (no I2C configuration).
    EXPECT_NE(Page(0, Bytes(8, 0)).usbdStatus, 0u);
    EXPECT_EQ(Master()->Trace().CountOf("stall"), 0u) << "not the master's request";
    EXPECT_THAT(sim::Bench::Current()->HubChipOf("hub")->Trace().Entries().back().what, HasSubstr("refused"));

    struct Case {
        const char* name;
        WORD size;
        WORD value;
        std::size_t length;
    } refused[] = {
        {"longer than 128 bytes", 0x4000, 0x0200, 129},
        {"not the address the registers name", 0x4000, 0x0280, 128},
        {"at the 1-byte size", 0x0100, 0x0200, 128},
    };
    // Each round sets the address and arms afresh, so the refusal comes from the one thing that
    // case gets wrong. The same steps with everything right succeed at the end.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        Address(0x000200);
        EXPECT_TRUE(Arm());
        Size(c.size);
        EXPECT_EQ(Page(c.value, Bytes(c.length, 0)).usbdStatus, sim::USBD_STATUS_STALL_PID);
    }
    EXPECT_FALSE(Size(0x8000)) << "128-byte packets on a high-speed hub";
    EXPECT_FALSE(Size(0x2000));
    Address(0x000200);
    Arm();
    Size(0x4000);
    EXPECT_EQ(Page(0x0200, Bytes(128, 0)).usbdStatus, 0u);
}

TEST_F(ScalerFlashTest, ASuperSpeedHubTakesThe128ByteSize) {
    Start(ScalerBench("{}", false));
    Bring();
    EXPECT_TRUE(Size(0x8000));
    const Bytes page = Pattern(128, 9);
    Program(0x80, page, 0x8000);
    EXPECT_EQ(Held(0x80, 128), page);
}

TEST_F(ScalerFlashTest, EraseStatusWriteProgramAndCheckTakeTheirTime) {
    Start(ScalerBench(R"({"blockEraseMs": 400, "pageProgramUs": 3000, "checkMs": 30})"));
    Bring();
    Address(0);
    Write(0x60, 0xB8), Write(0x61, 0xD8), Write(0x60, 0xB9);
    EXPECT_EQ(Read(0x60) & 0x01, 0x01);
    EXPECT_EQ(Read(0x6F) & 0x10, 0x00) << "not ready for data while erasing";
    // The sleeps straddle the 400 ms erase, at 390 and then 410. Each request also sleeps its own
    // latency, which has to fit in the 10 ms left.
    Sleep(390);
    EXPECT_EQ(Read(0x60) & 0x01, 0x01);
    Sleep(20);
    EXPECT_EQ(Read(0x60) & 0x01, 0x00);
    Address(0);
    Arm(), Size(0x4000), Page(0, Bytes(128, 0)), Size(0x0100);
    Write(0x6F, 0xA0);
    EXPECT_EQ(Read(0x6F) & 0x20, 0x20);
    Sleep(4);
    EXPECT_EQ(Read(0x6F) & 0x20, 0x00);
    Write(0x72, 0), Write(0x73, 0xFF), Write(0x74, 0xFF), Write(0x6F, 0x84);
    EXPECT_EQ(Read(0x6F) & 0x04, 0x04);
    EXPECT_EQ(Read(0x75), 0x00) << "no result while checking";
    Sleep(31);
    EXPECT_EQ(Read(0x6F) & 0x04, 0x00);
    // 0x00 is also what the register gives during a check, so the cleared 0x04 bit above is what
    // shows that this is a result.
    EXPECT_EQ(Read(0x75), 0x00) << "block 0 now holds a programmed page";
}

TEST_F(ScalerFlashTest, KnobsMakeABadBlockAStuckPageAndARefusedRequest) {
    Start(ScalerBench(R"({"faults": {"badBlocks": [2], "programNeverEnds": 384}})"));
    Bring();
    EraseBlock(2);
    EXPECT_EQ(CheckBlock(2), 0x00);
    EraseBlock(3);
    EXPECT_EQ(CheckBlock(3), 0xDE);
    EraseBlock(0);
    // This page ends at byte 383, just short of the stuck address, so it finishes. The next one,
    // from 0x180, starts exactly at 384.
    Program(0x100, Bytes(128, 0x11));
    EXPECT_EQ(Read(0x6F) & 0x20, 0x00);
    Program(0x180, Bytes(128, 0x22));
    Sleep(60000);
    EXPECT_EQ(Read(0x6F) & 0x20, 0x20) << "the page holding 384 never finishes";
    sim::StopBench();

    // Requests count from 1 and reads count too: the write, the read, then the refused write. The
    // same write repeated goes through, so the fault strikes once.
    Start(ScalerBench(R"({"faults": {"failRequest": 3}})"));
    EXPECT_TRUE(Write(0x6F, 0x80));
    EXPECT_EQ(Read(0x6F), 0x80);
    EXPECT_FALSE(Write(0x62, 0x06));
    EXPECT_TRUE(Write(0x62, 0x06));
    EXPECT_EQ(Master()->Trace().CountOf("stall"), 1u);
}

TEST_F(ScalerFlashTest, TheFlashIsProtectedAgainByAStatusWrite) {
    Start(ScalerBench());
    Bring();
    StatusWrite(0xFF);
    EXPECT_TRUE(Master()->Protected());
    // Fill goes straight to the memory, past the protection. Zeros left after EraseBlock then
    // prove that the erase was ignored.
    Master()->Flash().Fill(0, 16, 0x00);
    EraseBlock(0);
    EXPECT_EQ(Held(0, 16), Bytes(16, 0x00));
}

TEST_F(ScalerFlashTest, TheFlashIsKeptAcrossRunsOfTheBench) {
    // The bench must come from a file here, since one started from text keeps its memories only in
    // memory.
    const auto file = WriteBench(ScalerBench());
    ASSERT_FALSE(sim::StartBench(file, {}));
    Bring();
    EraseBlock(0);
    Program(0, Bytes(128, 0x42));
    ASSERT_FALSE(sim::StopBench());
    ASSERT_FALSE(sim::StartBench(file, {}));
    EXPECT_EQ(Held(0, 128), Bytes(128, 0x42));
}

TEST_F(ScalerFlashTest, ABenchWithABadScalerKeyIsRefused) {
    // In turn: a size that is not a whole number of 64 KB blocks, an unknown key, a number where a
    // list belongs, and 32 MB, twice what three address bytes reach.
    for (const char* scaler : {R"({"size": 100000})", R"({"colour": 1})", R"({"faults": {"badBlocks": 2}})",
                               R"({"size": 33554432})"}) {
        SCOPED_TRACE(scaler);
        sim::BenchError e = sim::StartBenchFromText(ScalerBench(scaler), "bench.json");
        EXPECT_TRUE(e);
        EXPECT_THAT(e.message, HasSubstr("/scaler"));
        sim::StopBench();
    }
}

}  // namespace
