// The USB-PD controller's e-fuse behind its registers, driven with the
// controller's VDM memory requests as the hub relays them: the whole read
// sequence fetches the fuses, and every step left out or taken out of
// order leaves the read unfinished.
#include "sim/cc_efuse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/pd_controller.h"

namespace {

constexpr BYTE kVdmEnable = 0xA0, kRamRead = 0xA8, kRamWrite = 0xA9;
constexpr WORD kVid = 0xE4A2;

// The members are public because the step lambdas of the case table call them through a reference
// to the fixture.
class CcEfuseTest : public ::testing::Test {
public:
    // Builds a fresh controller and fuse memory on every call, so a test can call it once per case
    // without registers carrying over.
    void Make(sim::CcEfuseSettings efuse = {}) {
        sim::PdControllerSettings settings;
        settings.onCc = true;
        settings.efuse = efuse;
        auto flash = [] { return std::make_shared<sim::PersistentMemory>(std::filesystem::path(), 0x80000, 0xFF); };
        pd = std::make_shared<sim::PdController>(settings, flash(), flash());
        fuses = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), 64, 0x00);
        std::vector<BYTE> held(64);
        // Byte i holds 0xC0 + i, from 0xC0 up to 0xFF for byte 63. No fuse is 0x00, so a data
        // register that reads 0 proves that nothing was fetched.
        for (int i = 0; i < 64; ++i) held[i] = static_cast<BYTE>(0xC0 + i);
        fuses->Write(0, held);
        pd->AttachEfuse(fuses);
        std::size_t moved = 0;
        // The vendor enable goes out here, ahead of every R and W, which are themselves VDM
        // requests. A failed assertion leaves only Make, not the test that called it.
        ASSERT_TRUE(pd->Vdm(kVdmEnable, 1, kVid, {}, &moved));
    }
    // The register address travels as the last number of the request. The 0xEE start value shows
    // up if a read delivers nothing.
    BYTE R(WORD address) {
        BYTE value = 0xEE;
        std::size_t moved = 0;
        EXPECT_TRUE(pd->Vdm(kRamRead, 0, address, std::span<BYTE>(&value, 1), &moved));
        return value;
    }
    void W(WORD address, BYTE value) {
        std::size_t moved = 0;
        EXPECT_TRUE(pd->Vdm(kRamWrite, 0, address, std::span<BYTE>(&value, 1), &moved));
    }
    // The host's steps before the byte reads.
    void Unlock() {
        // Clears the power-down bit first. Each step reads, changes one bit and writes back, so
        // the other bits of the register stay as they were.
        W(0xDF08, R(0xDF08) & ~0x10);
        // Bit 0x01 is the request for the hand-over. It has to be set while the hold bit 0x08 at
        // 0x8000 is cleared, and is dropped only afterwards.
        W(0xDF01, R(0xDF01) | 0x01);
        W(0x8000, R(0x8000) & ~0x08);
        W(0xDF01, R(0xDF01) & ~0x01);
    }
    void ReadMode() {
        // Value 1 powers up and 3 turns on read mode. Going straight to 3, or writing them the
        // other way round, leaves the fuses unreadable.
        W(0xDB0C, 1);
        W(0xDB0C, 3);
        // Bit 0x40 is program mode, which must be off for a read to finish.
        W(0xDB00, R(0xDB00) & ~0x40);
    }
    // One byte: start, then up to ten polls; nullopt when it never finished.
    std::optional<BYTE> Fetch(BYTE index) {
        W(0xDB01, index);
        // Setting bit 0x80 starts the fetch, and the controller clears it when the byte is ready
        // in 0xDB03. The index must therefore be written before this.
        W(0xDB00, R(0xDB00) | 0x80);
        for (int poll = 0; poll < 10; ++poll)
            if (!(R(0xDB00) & 0x80)) return R(0xDB03);
        return std::nullopt;
    }

    std::shared_ptr<sim::PdController> pd;
    std::shared_ptr<sim::PersistentMemory> fuses;
};

TEST_F(CcEfuseTest, TheWholeSequenceReadsEveryFuseByte) {
    Make();
    EXPECT_EQ(R(0xDF08), 0x10) << "powered down at start";
    EXPECT_EQ(R(0x8000), 0x08) << "held by the firmware at start";
    Unlock();
    EXPECT_EQ(R(0xDF00) & 0x10, 0x10) << "handed over";
    ReadMode();
    for (BYTE i = 0; i < 64; ++i) EXPECT_EQ(Fetch(i), std::optional<BYTE>(static_cast<BYTE>(0xC0 + i))) << int(i);
    // Index 64 is one past the last fuse, so the start bit stays set through all ten polls and
    // Fetch gives up.
    EXPECT_EQ(Fetch(64), std::nullopt) << "no 65th byte";
}

TEST_F(CcEfuseTest, TheStartBitClearsAfterTheBusyPolls) {
    Make({.held = true, .busyPolls = 3, .stuck = false});
    Unlock();
    ReadMode();
    W(0xDB01, 5);
    W(0xDB00, 0x80);
    EXPECT_EQ(R(0xDB03), 0x00) << "nothing fetched yet";
    // Each read of 0xDB00 counts as one poll: three show the bit set and the fourth shows it
    // clear. The read of 0xDB03 above did not use one up.
    for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(R(0xDB00) & 0x80, 0x80) << poll;
    EXPECT_EQ(R(0xDB00) & 0x80, 0x00);
    EXPECT_EQ(R(0xDB03), 0xC5);
}

// Each case runs its own steps and then tries to fetch byte 1. Failure means the start bit never
// clears and the data register stays 0.
TEST_F(CcEfuseTest, AMissingOrOutOfOrderStepNeverReadsTheEfuse) {
    struct Case {
        const char* name;
        sim::CcEfuseSettings settings;
        std::function<void(CcEfuseTest&)> steps;
    };
    const Case cases[] = {
        {"powered down", {}, [](CcEfuseTest& t) {
             // Everything is done here but the write to 0xDF08.
             t.W(0xDF01, 0x01);
             t.W(0x8000, 0x00);
             t.W(0xDF01, 0x00);
             t.ReadMode();
         }},
        {"hold cleared without the request", {}, [](CcEfuseTest& t) {
             t.W(0xDF08, 0x00);
             t.W(0x8000, 0x00);
             t.ReadMode();
         }},
        {"read mode without power-up", {}, [](CcEfuseTest& t) {
             t.Unlock();
             t.W(0xDB0C, 3);
         }},
        {"power-up after read mode", {}, [](CcEfuseTest& t) {
             t.Unlock();
             t.W(0xDB0C, 3);
             t.W(0xDB0C, 1);
         }},
        {"program mode left on", {}, [](CcEfuseTest& t) {
             t.Unlock();
             t.W(0xDB0C, 1);
             t.W(0xDB0C, 3);
             // The two mode writes are spelled out instead of calling ReadMode, which would clear
             // the 0x40 that this case needs.
             t.W(0xDB00, 0x40);
         }},
        {"stuck", {.held = true, .busyPolls = 2, .stuck = true}, [](CcEfuseTest& t) {
             // The sequence is complete here, so only the stuck setting can keep the read from
             // finishing.
             t.Unlock();
             t.ReadMode();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.settings);
        c.steps(*this);
        W(0xDB01, 1);
        const BYTE control = R(0xDB00);
        // The start bit is added to what the register held, so program mode survives: 0x40 becomes
        // 0xC0.
        W(0xDB00, static_cast<BYTE>(control | 0x80));
        // Twenty polls go well past the busyPolls of 2 in the stuck case and past the ten that
        // Fetch allows.
        for (int poll = 0; poll < 20; ++poll) EXPECT_EQ(R(0xDB00) & 0x80, 0x80);
        EXPECT_EQ(R(0xDB03), 0x00);
    }
}

TEST_F(CcEfuseTest, ANotHeldEfuseNeedsNoHandOverAndARestartLocksItAgain) {
    Make({.held = false, .busyPolls = 2, .stuck = false});
    EXPECT_EQ(R(0x8000), 0x00);
    // Power must still be switched on, but the request and the hold bit are left alone because
    // 0x8000 already reads 0.
    W(0xDF08, 0x00);
    ReadMode();
    EXPECT_EQ(Fetch(2), std::optional<BYTE>(0xC2));

    // A reset to ROM restarts the controller: registers at their start.
    std::size_t moved = 0;
    ASSERT_TRUE(pd->Vdm(0xA1, 0x0300, kVid, {}, &moved));
    // Read from the e-fuse model directly, with no VDM request. Before the reset these registers
    // held 0x00 and 3, so both values show the restart.
    EXPECT_EQ(pd->Efuse()->Read(0xDF08), 0x10);
    EXPECT_EQ(pd->Efuse()->Read(0xDB0C), 0x00);
}

TEST(CcEfuseSettings, TheBenchObjectIsReadStrictly) {
    sim::CcEfuseSettings s;
    EXPECT_EQ(sim::ParseCcEfuseSettings(nlohmann::json::parse(R"({"held": false, "busyPolls": 4, "stuck": true})"),
                                        "/x/efuse", &s),
              "");
    EXPECT_FALSE(s.held);
    EXPECT_EQ(s.busyPolls, 4u);
    EXPECT_TRUE(s.stuck);
    // The message starts with the path given by the caller, followed by the offending key.
    EXPECT_EQ(sim::ParseCcEfuseSettings(nlohmann::json::parse(R"({"size": 64})"), "/x/efuse", &s),
              "/x/efuse/size: unknown key");
    EXPECT_EQ(sim::ParseCcEfuseSettings(nlohmann::json::parse(R"({"busyPolls": -1})"), "/x/efuse", &s),
              "/x/efuse/busyPolls: expected a number of polls from 0 to 1000");
    // A number is not taken for a truth value, so 1 is refused where true would pass.
    EXPECT_EQ(sim::ParseCcEfuseSettings(nlohmann::json::parse(R"({"held": 1})"), "/x/efuse", &s),
              "/x/efuse/held: expected true or false");
}

}  // namespace
