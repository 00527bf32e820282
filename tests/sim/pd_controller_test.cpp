// The simulated PD controller's rules, driven the way every SMBus master
// drives it: write block, receive-byte polls, read block 0x80.
#include "sim/pd_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "sim/device_time.h"
#include "sim/firmware_image.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The address in its 8-bit form, with bit 0 clear. 0xCD reaches the same chip, because bit 0
// belongs to the bus.
constexpr BYTE kAt = 0xCC;

// Nothing is built in a SetUp: each test calls Make with the settings it needs, and the helpers
// below work on the chip made last. A test that loops over cases calls Make again to get a chip
// with two blank flashes and no state left from the case before.
class PdControllerTest : public ::testing::Test {
protected:
    // Both flashes start as 0xFF, the erased state. The fixture keeps its own pointers to them, so
    // a test can put bytes in or look at them without going through the chip and its rules.
    void Make(sim::PdControllerSettings settings = {}) {
        const std::size_t size = settings.flashSize;
        flash0 = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), size, 0xFF);
        flash1 = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), size, 0xFF);
        chip = std::make_shared<sim::PdController>(settings, flash0, flash1);
        bus = std::make_shared<sim::SmbusBus>();
        bus->Attach(kAt, chip);
    }

    // The command's answer byte: 0x01 done, 0x03 refused; 0xFF when the
    // write block itself was not taken.
    BYTE Run(BYTE command, std::vector<BYTE> bytes, std::vector<BYTE>* in = nullptr) {
        std::vector<BYTE> buffer(sim::kSmbusBlockMax);
        std::size_t count = 0;
        // Polls for a minute of device time (longer than any command takes),
        // then waits out on the clock the time the command took.
        sim::SmbusOutcome o;
        std::uint64_t spentUs = 0;
        {
            // Gathers the device time that the command and its polls use up. The total has to be
            // read inside this scope; the clock itself is moved by the Sleep that follows.
            sim::DeviceWork work;
            o = sim::RunSmbusCommand(*bus, kAt, command, bytes, 60'000'000, buffer, in ? &count : nullptr);
            spentUs = work.SpentUs();
        }
        // Rounds up to whole milliseconds, so the clock does not fall behind the work: 2001 us
        // becomes 3 ms, and 270 us becomes 1 ms.
        Sleep(static_cast<DWORD>((spentUs + 999) / 1000));
        // A block that was not acknowledged has no answer byte. The caller's vector is left as it
        // was, so Read then returns an empty one.
        if (o.status != sim::SmbusStatus::Ack) return 0xFF;
        if (in) in->assign(buffer.begin(), buffer.begin() + count);
        return o.answer;
    }
    // The payload is the vendor id 0xE4A2, low byte first, and then the level, here 1. A reset
    // puts the level back to 0, so tests call this again after each one.
    BYTE Enable() { return Run(0x01, {0xA2, 0xE4, 0x01}); }
    // Puts the 16-bit address, low byte first, and the data's length in front of the data. These
    // three bytes are why a flash write carries at most 61: 3 + 61 fills the 64-byte block the
    // chip can receive.
    BYTE Write(BYTE command, WORD at, std::vector<BYTE> data) {
        std::vector<BYTE> b = {LOBYTE(at), HIBYTE(at), static_cast<BYTE>(data.size())};
        b.insert(b.end(), data.begin(), data.end());
        return Run(command, b);
    }
    // Returns what came back, which is empty when the chip refused the read or did not take the
    // block. Pass answer to tell those two apart: 0x03 for a refusal, 0xFF for a block not taken.
    std::vector<BYTE> Read(BYTE command, WORD at, BYTE length, BYTE* answer = nullptr) {
        std::vector<BYTE> in;
        BYTE a = Run(command, {LOBYTE(at), HIBYTE(at), length}, &in);
        if (answer) *answer = a;
        return in;
    }
    // Reads the memory behind the chip's back. It works while the chip is away, at vendor level 0
    // or handing over to a sub device, leaves nothing in the chip's record and is not touched by
    // the read faults.
    std::vector<BYTE> FlashBytes(BYTE type, std::size_t at, std::size_t n) {
        std::vector<BYTE> out(n);
        (type ? flash1 : flash0)->Read(at, out);
        return out;
    }
    // Programs `n` bytes of the embedded flash from `at` in 61-byte units
    // through window 0x04 / 0x06 / 0x13 / 0x14.
    void Program(DWORD at, std::size_t n, BYTE value) {
        for (std::size_t done = 0; done < n;) {
            const DWORD a = at + static_cast<DWORD>(done);
            // The command picks the 64 KB window and carries the low 16 bits of the address:
            // 0x20000 goes out as command 0x13 with address 0x0000. A unit that begins near the
            // end of a window needs no splitting, since the chip carries on into the next one.
            const BYTE command = a < 0x10000 ? 0x04 : a < 0x20000 ? 0x06 : a < 0x30000 ? 0x13 : 0x14;
            const std::size_t unit = std::min<std::size_t>(61, n - done);
            // A failed ASSERT returns from this helper and not from the test, which goes on with a
            // flash that is partly written.
            ASSERT_EQ(Write(command, static_cast<WORD>(a), std::vector<BYTE>(unit, value)), sim::kSmbusDone) << a;
            done += unit;
        }
    }
    // Programs `image` into the embedded flash from `at`, as Program does.
    void ProgramImage(DWORD at, const std::vector<BYTE>& image) {
        for (std::size_t done = 0; done < image.size();) {
            const DWORD a = at + static_cast<DWORD>(done);
            const BYTE command = a < 0x10000 ? 0x04 : a < 0x20000 ? 0x06 : a < 0x30000 ? 0x13 : 0x14;
            // An image of 0x8000 bytes goes out as 537 units of 61 and a last one of 11. On a
            // dual-bank chip the first unit also matters for its address: a write at the base of
            // the bank that is not running erases that bank first.
            const std::size_t unit = std::min<std::size_t>(61, image.size() - done);
            std::vector<BYTE> piece(image.begin() + done, image.begin() + done + unit);
            ASSERT_EQ(Write(command, static_cast<WORD>(a), piece), sim::kSmbusDone) << a;
            done += unit;
        }
    }
    // A reset keeps the chip away for its delay.
    void WaitForReturn() { Sleep(static_cast<DWORD>(chip->Settings().resetDelayMs)); }
    // Restarts the chip into whatever code its flashes hold and waits until it answers again. It
    // comes back with vendor commands off and the embedded flash selected, so Enable has to come
    // before the next write or erase.
    void Reset2Flash() {
        ASSERT_EQ(Run(0x05, {0xA2, 0xE4, 0x01}), sim::kSmbusDone);
        WaitForReturn();
    }
    // A VDM without a data stage; true when the chip carried it out.
    bool Message(BYTE command, WORD value, WORD index) {
        // The byte count is required by the call but means nothing without data, so it is dropped.
        std::size_t moved = 0;
        return chip->Vdm(command, value, index, {}, &moved);
    }

    // flash0 is the embedded flash, type 0 in the commands, and flash1 the external one, type 1.
    // The chip holds the same two objects.
    std::shared_ptr<sim::PersistentMemory> flash0, flash1;
    std::shared_ptr<sim::PdController> chip;
    std::shared_ptr<sim::SmbusBus> bus;
};

// One 64 KB window: base is what the chip adds to the 16-bit address of the command.
struct WindowCase {
    BYTE write;  // 0: no write window
    BYTE read;
    DWORD base;
};

TEST_F(PdControllerTest, EachCommandAddressesItsWindow) {
    Make();
    ASSERT_EQ(Enable(), sim::kSmbusDone);
    const WindowCase cases[] = {{0x04, 0x24, 0x00000}, {0x06, 0x26, 0x10000}, {0x13, 0x33, 0x20000},
                                {0x14, 0x34, 0x30000}, {0, 0x32, 0x40000},    {0, 0x37, 0x50000},
                                {0, 0x3E, 0x60000},    {0, 0x2F, 0x70000}};
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.read);
        // The mark names its own window, so two windows that led to the same place would show. For
        // read command 0x33 it is 33 5A 02, expected at 0x20000 + 0x1234 = 0x21234.
        const std::vector<BYTE> mark = {c.read, 0x5A, static_cast<BYTE>(c.base >> 16)};
        if (c.write)
            ASSERT_EQ(Write(c.write, 0x1234, mark), sim::kSmbusDone);
        else
            flash0->Write(c.base + 0x1234, mark);
        EXPECT_EQ(FlashBytes(0, c.base + 0x1234, 3), mark);
        EXPECT_EQ(Read(c.read, 0x1234, 3), mark);
    }
}

// From 0xFFEA there are 22 bytes left to 0x10000. The first 22 bytes of the unit end the first
// window and the other 39 open the second, where command 0x26 finds them from address 0.
TEST_F(PdControllerTest, AUnitAcrossAWindowEdgeGoesOnIntoTheNext64K) {
    Make();
    Enable();
    std::vector<BYTE> unit(61);
    for (int i = 0; i < 61; ++i) unit[i] = static_cast<BYTE>(i);
    ASSERT_EQ(Write(0x04, 0xFFEA, unit), sim::kSmbusDone);
    EXPECT_EQ(FlashBytes(0, 0xFFEA, 61), unit);
    EXPECT_EQ(Read(0x24, 0xFFEA, 61), unit);
    EXPECT_EQ(Read(0x26, 0x0000, 39), std::vector<BYTE>(unit.begin() + 22, unit.end()));
}

TEST_F(PdControllerTest, ATransferPastTheEndOfTheFlashIsRefusedWhole) {
    Make();
    Enable();
    BYTE answer = 0;
    // 0x7FFF0 + 16 is exactly the end of the flash, 0x80000. One byte more and the chip gives back
    // nothing at all, not the 16 bytes that exist.
    EXPECT_TRUE(Read(0x2F, 0xFFF0, 17, &answer).empty());
    EXPECT_EQ(answer, sim::kSmbusRefused);
    EXPECT_EQ(Read(0x2F, 0xFFF0, 16).size(), 16u);
    // The last write window's edge is no end: 0x3FFFF goes on into 0x40000.
    EXPECT_EQ(Write(0x14, 0xFFFF, {1, 2}), sim::kSmbusDone);
    EXPECT_THAT(FlashBytes(0, 0x3FFFF, 2), ElementsAreArray({1, 2}));
}

TEST_F(PdControllerTest, AWriteOnlyClearsBitsAndAnEraseSetsThemAgain) {
    Make();
    Enable();
    ASSERT_EQ(Write(0x04, 0x100, {0xF0, 0x0F}), sim::kSmbusDone);
    // Programming ANDs the new bytes into the old: 0xF0 with 0x3C leaves 0x30, and 0x0F with 0xFF
    // stays 0x0F. The write is answered as done although the flash does not hold the bytes sent,
    // so a host has to erase first and read back.
    ASSERT_EQ(Write(0x04, 0x100, {0x3C, 0xFF}), sim::kSmbusDone);
    EXPECT_THAT(Read(0x24, 0x100, 2), ElementsAreArray({0x30, 0x0F}));
    ASSERT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    EXPECT_THAT(Read(0x24, 0x100, 2), ElementsAreArray({0xFF, 0xFF}));
}

// The third byte of the erase names the flash, and the choice stays: later reads and writes go to
// that flash until another erase, a select command or a reset changes it. A host that erases the
// external flash and then means to write the embedded one has to select it again.
TEST_F(PdControllerTest, AnEraseSelectsTheFlashItEmpties) {
    Make();
    Enable();
    ASSERT_EQ(Write(0x04, 0x100, {0x11}), sim::kSmbusDone);
    ASSERT_EQ(Run(0x03, {0xA2, 0xE4, 0x01}), sim::kSmbusDone);
    EXPECT_EQ(chip->SelectedFlash(), 1);
    ASSERT_EQ(Write(0x04, 0x100, {0x22}), sim::kSmbusDone);
    EXPECT_EQ(FlashBytes(1, 0x100, 1), std::vector<BYTE>{0x22}) << "the write after the erase";
    EXPECT_EQ(FlashBytes(0, 0x100, 1), std::vector<BYTE>{0x11}) << "the embedded flash untouched";
    ASSERT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    EXPECT_EQ(chip->SelectedFlash(), 0);
    EXPECT_THAT(Read(0x24, 0x100, 1), ElementsAreArray({0xFF}));
    EXPECT_EQ(FlashBytes(1, 0x100, 1), std::vector<BYTE>{0x22});
}

struct LimitCase {
    const char* what;
    BYTE command;
    std::vector<BYTE> bytes;
    BYTE answer;  // 0xFF: the block is not taken
};

// Three outcomes are told apart: done, refused by the command, and 0xFF for a block the chip did
// not take at all. A length byte that disagrees with the data is refused in both directions.
TEST_F(PdControllerTest, BlocksAndLengthsOutsideTheLimitsAreRefused) {
    Make();
    Enable();
    // Builds a write to 0x1000 whose length byte and real data size can differ. Its data is 0x11,
    // so the accepted write of 61 covers 0x1000 to 0x103C and leaves 0x103D erased, which the
    // checks after the loop rely on.
    auto block = [](BYTE length, std::size_t data) {
        std::vector<BYTE> b(3 + data, 0x11);
        b[0] = 0x00;
        b[1] = 0x10;
        b[2] = length;
        return b;
    };
    // Limits count the header too. A memory write of 29 makes a 32-byte block and passes, one of
    // 30 makes 33 and is refused. The PHY read starts at 0xF0 and asks for 0x11 bytes, which would
    // end one past 0xFF.
    const LimitCase cases[] = {
        {"flash write of 61", 0x04, block(61, 61), sim::kSmbusDone},
        {"flash write of 62 (65-byte block)", 0x04, block(62, 62), 0xFF},
        {"length byte above the data", 0x04, block(10, 9), sim::kSmbusRefused},
        {"length byte below the data", 0x04, block(8, 9), sim::kSmbusRefused},
        {"flash write of nothing", 0x04, block(0, 0), sim::kSmbusDone},
        {"flash write without its header", 0x04, {0x00, 0x10}, sim::kSmbusRefused},
        {"memory write of 29", 0x18, block(29, 29), sim::kSmbusDone},
        {"memory write of 30", 0x18, block(30, 30), sim::kSmbusRefused},
        {"flash read of 63", 0x24, {0, 0, 63}, sim::kSmbusDone},
        {"flash read of 64", 0x24, {0, 0, 64}, sim::kSmbusRefused},
        {"unknown command", 0x55, {0, 0, 1}, 0xFF},
        {"erase of flash type 2", 0x03, {0xA2, 0xE4, 0x02}, sim::kSmbusRefused},
        {"erase without the vendor id", 0x03, {0xA2, 0xE5, 0x00}, sim::kSmbusRefused},
        {"select flash type 2", 0x01, {0x04, 0x02, 0x00}, sim::kSmbusRefused},
        {"download mode of two bytes", 0x10, {1, 2}, sim::kSmbusRefused},
        {"PHY read past its registers", 0x3B, {0xF0, 0x00, 0x11}, sim::kSmbusRefused},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.command, c.bytes), c.answer);
    }
    EXPECT_EQ(FlashBytes(0, 0x1000, 1), std::vector<BYTE>{0x11}) << "only the accepted write landed";
    EXPECT_EQ(FlashBytes(0, 0x1000 + 61, 1), std::vector<BYTE>{0xFF});
}

TEST_F(PdControllerTest, AnAddressWhereNoChipSitsNaksAndBit0OfTheAddressIsTheBusses) {
    Make();
    BYTE answer = 0;
    EXPECT_EQ(bus->ReceiveByte(0xD6, &answer), sim::SmbusStatus::NoDevice);
    EXPECT_EQ(bus->WriteBlock(0xD6, 0x01, std::vector<BYTE>{0xA2, 0xE4, 1}), sim::SmbusStatus::NoDevice);
    // The write to 0xCD reaches the chip at 0xCC, as the level it sets shows. For the same reason
    // a second chip can't be attached at 0xCD.
    EXPECT_EQ(bus->WriteBlock(0xCD, 0x01, std::vector<BYTE>{0xA2, 0xE4, 1}), sim::SmbusStatus::Ack);
    EXPECT_EQ(chip->VendorLevel(), 1);
    EXPECT_FALSE(bus->Attach(0xCD, chip));
}

// At level 0 the chip answers an erase, a write, a read or a flash selection with a refusal, yet
// it still takes the block. IC status and a reset work, so a host can identify and restart a chip
// it has not enabled.
TEST_F(PdControllerTest, WithVendorCommandsOffOnlyEnableResetsAndStatusAreTaken) {
    Make();
    EXPECT_EQ(Write(0x04, 0, {1}), sim::kSmbusRefused);
    EXPECT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusRefused);
    EXPECT_EQ(Run(0x01, {0x04, 0x01, 0x00}), sim::kSmbusRefused);
    BYTE answer = 0;
    Read(0x24, 0, 1, &answer);
    EXPECT_EQ(answer, sim::kSmbusRefused);
    EXPECT_EQ(Read(0x3A, 0, 20).size(), 20u);
    EXPECT_EQ(Run(0x02, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    EXPECT_EQ(FlashBytes(0, 0, 1), std::vector<BYTE>{0xFF});
    // The reset just sent is real: without the wait, the Enable below would not be taken.
    WaitForReturn();

    EXPECT_EQ(Enable(), sim::kSmbusDone);
    EXPECT_EQ(Write(0x04, 0, {1}), sim::kSmbusDone);
    EXPECT_EQ(Run(0x01, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    EXPECT_EQ(Write(0x04, 1, {1}), sim::kSmbusRefused) << "switched off again";
}

// Two byte orders meet in this block. The version is high byte first, so 0x1234 reads 12 34 in
// bytes 3 and 4. The vendor id and the chip id are low byte first: 0x8159 reads 59 81 in bytes 11
// and 12. Byte 13 holds the 0x04 set by the bench together with 0x02, which comes with this
// dual-bank chip.
TEST_F(PdControllerTest, TheIcStatusReportsTheChipsState) {
    sim::PdControllerSettings s;
    s.chipId = 0x8159;
    s.version = 0x1234;
    s.dualBank = true;
    s.icFlags = 0x04;
    Make(s);
    Enable();
    // The payload 04 01 00 selects the external flash; byte 15 of the status then shows 1.
    Run(0x01, {0x04, 0x01, 0x00});
    const auto status = Read(0x3A, 0, 20);
    ASSERT_EQ(status.size(), 20u);
    EXPECT_EQ(status[0], 0) << "ROM code";
    EXPECT_EQ(status[1], 1);
    EXPECT_THAT(std::vector<BYTE>(status.begin() + 3, status.begin() + 5), ElementsAreArray({0x12, 0x34}));
    EXPECT_THAT(std::vector<BYTE>(status.begin() + 9, status.begin() + 13), ElementsAreArray({0xA2, 0xE4, 0x59, 0x81}));
    EXPECT_EQ(status[13], 0x06);
    EXPECT_EQ(status[15], 1) << "the selected flash";
    EXPECT_EQ(Read(0x3A, 0, 32)[20], 0x81) << "a longer read carries the rest of the block";
}

// Mode is byte 2 and kernel is byte 5. The pull-up signature takes bytes 13 to 16. None of the
// cases calls Enable, since IC status answers at level 0.
TEST_F(PdControllerTest, TheModeAndKernelBytesAndThePullUpSignatureAreTheBenchs) {
    struct Case {
        BYTE mode;
        BYTE kernel;
        bool pullUp;
        std::vector<BYTE> bytes2To5;
        std::vector<BYTE> bytes13To16;
    };
    const Case cases[] = {
        {0, 0, false, {0x00, 0x01, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
        {1, 0x27, false, {0x01, 0x01, 0x00, 0x27}, {0x00, 0x00, 0x00, 0x00}},
        // The signature chip reads mode 0 whatever the bench gives.
        {1, 0x27, true, {0x00, 0x01, 0x00, 0x27}, {0xA2, 0xE4, 0x40, 0x81}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.mode) << " " << c.pullUp);
        sim::PdControllerSettings s;
        s.mode = c.mode;
        s.kernel = c.kernel;
        s.pullUp = c.pullUp;
        Make(s);
        const auto status = Read(0x3A, 0, 31);
        ASSERT_EQ(status.size(), 31u);
        EXPECT_EQ(std::vector<BYTE>(status.begin() + 2, status.begin() + 6), c.bytes2To5);
        EXPECT_EQ(std::vector<BYTE>(status.begin() + 13, status.begin() + 17), c.bytes13To16);
    }
}

// A reset to flash code is answered as done even when no flash holds code; the chip then simply
// comes back in ROM code. A host has to read the first status byte to find out which code runs.
TEST_F(PdControllerTest, AResetToFlashCodeBootsOnlyAFlashThatHoldsCode) {
    Make();
    Enable();
    Reset2Flash();
    EXPECT_FALSE(chip->FlashCodeRunning()) << "blank flash";
    Enable();
    Program(0, 0x8000, 0x12);
    Reset2Flash();
    EXPECT_FALSE(chip->FlashCodeRunning()) << "bytes that are no image";
    Enable();
    // The erase is needed because a write can only clear bits: over the 0x12 bytes of the step
    // before, the image would come out damaged and would not start.
    Run(0x03, {0xA2, 0xE4, 0x00});
    ProgramImage(0, sim::MakeStampedImage());
    Reset2Flash();
    EXPECT_EQ(chip->RunningBank(), 0);
    EXPECT_EQ(Read(0x3A, 0, 1), std::vector<BYTE>{1});
    Enable();

    // Running from it, the chip keeps its flash.
    EXPECT_EQ(Write(0x04, 0x100, {0}), sim::kSmbusRefused);
    EXPECT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusRefused);
    // The refusals above depend on which flash is selected. With the external flash chosen, the
    // same write to 0x100 is taken while the chip runs from the embedded one.
    EXPECT_EQ(Run(0x01, {0x04, 0x01, 0x00}), sim::kSmbusDone);
    EXPECT_EQ(Write(0x04, 0x100, {0}), sim::kSmbusDone) << "the external flash is not running";
    ASSERT_EQ(Run(0x02, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    EXPECT_FALSE(chip->FlashCodeRunning());
}

// The firmware version a chip reports is the one its running image carries
// (bytes 0x7EF9 and 0x7EFA of the bank it started), not the bench's; a chip
// with no image to start answers the bench's version from ROM code.
struct RunningVersionCase {
    const char* what;
    bool dualBank;
    BYTE flash;        // which flash holds the image
    DWORD bankBase;    // where in it
    BYTE major, minor;
    bool corrupt;      // one code byte flipped after the stamp
    BYTE expectCode;   // IC status byte 0
    std::vector<BYTE> expectVersion;
};

// The bench's version is 0x0703 in each row, so an answer of 07 03 means ROM code answered. The
// external row leaves the embedded flash blank, since code found there would start first.
TEST_F(PdControllerTest, TheReportedVersionIsTheRunningImagesOwn) {
    const RunningVersionCase cases[] = {
        {"no image: ROM code, the bench's version", false, 0, 0, 0, 0, false, 0, {0x07, 0x03}},
        {"image in bank 0", false, 0, 0, 1, 2, false, 1, {0x01, 0x02}},
        {"image in bank 1 of a dual-bank chip", true, 0, 0x20000, 4, 9, false, 1, {0x04, 0x09}},
        {"image in the external flash", false, 1, 0, 3, 4, false, 1, {0x03, 0x04}},
        {"a broken image does not start", false, 0, 0, 1, 2, true, 0, {0x07, 0x03}},
    };
    for (const RunningVersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::PdControllerSettings s;
        s.version = 0x0703;
        s.dualBank = c.dualBank;
        Make(s);
        // A version of 0.0 marks the row that has no image.
        if (c.major || c.minor) {
            std::vector<BYTE> image = sim::MakeStampedImage();
            image[0x7EF9] = c.major;
            image[0x7EFA] = c.minor;
            // Stamped after the version bytes go in, because the stamp has to match the finished
            // content. The corrupt row flips one bit after this, so its stamp no longer fits and
            // the image is passed over.
            ASSERT_TRUE(sim::StampImage(image));
            if (c.corrupt) image[0x100] ^= 0x01;
            (c.flash ? flash1 : flash0)->Write(c.bankBase, image);
        }
        Enable();
        Reset2Flash();
        const auto status = Read(0x3A, 0, 20);
        ASSERT_EQ(status.size(), 20u);
        EXPECT_EQ(status[0], c.expectCode);
        EXPECT_EQ(std::vector<BYTE>(status.begin() + 3, status.begin() + 5), c.expectVersion);
    }
}

// The version is the started image's: new bytes in the flash it runs from
// count only from the next start.
TEST_F(PdControllerTest, ANewImageIsReportedFromItsStartOn) {
    sim::PdControllerSettings s;
    s.dualBank = true;
    Make(s);
    std::vector<BYTE> image = sim::MakeStampedImage();
    image[0x7EF9] = 1;
    image[0x7EFA] = 2;
    ASSERT_TRUE(sim::StampImage(image));
    flash0->Write(0, image);
    Enable();
    Reset2Flash();
    ASSERT_EQ(chip->RunningBank(), 0);
    image[0x7EFA] = 5;
    ASSERT_TRUE(sim::StampImage(image));
    Enable();
    ProgramImage(0x20000, image);
    const auto before = Read(0x3A, 0, 5);
    ASSERT_EQ(before.size(), 5u);
    EXPECT_EQ(std::vector<BYTE>(before.begin() + 3, before.end()), (std::vector<BYTE>{1, 2}));
    // Retiring bank 0 lets the new bank start.
    ASSERT_EQ(Write(0x04, 0x7EF0, {0x00, 0x00}), sim::kSmbusDone);
    Reset2Flash();
    ASSERT_EQ(chip->RunningBank(), 1);
    const auto status = Read(0x3A, 0, 5);
    ASSERT_EQ(status.size(), 5u);
    EXPECT_EQ(std::vector<BYTE>(status.begin() + 3, status.end()), (std::vector<BYTE>{1, 5}));
}

// A chip with nothing to start in its embedded flash runs the code of its
// external SPI flash, and keeps that flash as the one it runs from.
TEST_F(PdControllerTest, WithoutCodeInTheEmbeddedFlashTheExternalFlashsCodeStarts) {
    Make();
    Enable();
    ASSERT_EQ(Run(0x03, {0xA2, 0xE4, 0x01}), sim::kSmbusDone) << "erasing the external flash selects it";
    // Lands in the external flash although the commands are the same as for the embedded one,
    // because the erase before it left the external flash selected.
    ProgramImage(0, sim::MakeStampedImage());
    Reset2Flash();
    EXPECT_TRUE(chip->FlashCodeRunning());
    EXPECT_EQ(chip->RunningBank(), 0);
    Enable();
    // The protection follows the code and not the flash type: the chip refuses to erase the flash
    // it runs from, here type 1, and lets the embedded one be erased and written.
    EXPECT_EQ(Run(0x03, {0xA2, 0xE4, 0x01}), sim::kSmbusRefused) << "the flash it runs from";
    EXPECT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusDone) << "the embedded one is free";
    EXPECT_EQ(Write(0x04, 0x100, {0}), sim::kSmbusDone);
}

// One way to reset the chip. bank is the bank expected to run afterwards, with -1 for ROM code.
struct ResetCase {
    const char* what;
    bool vdm;
    BYTE command;
    int bank;  // after it
};

TEST_F(PdControllerTest, AResetRestartsTheChipWhichAnswersNothingForItsDelay) {
    const ResetCase cases[] = {
        {"SMBus reset to ROM code", false, 0x02, -1},
        {"SMBus reset to flash code", false, 0x05, 0},
        {"VDM reset to ROM code", true, 0xA1, -1},
        {"VDM reset to flash code", true, 0xA5, 0},
    };
    // For the SMBus resets the third byte is the comparison itself: 1 for the reset to flash code,
    // 0 for the one to ROM code. The two VDM resets differ in their fields as well: 0xA1 carries
    // the vendor id in wIndex, and 0xA5 carries 0 there.
    auto reset = [this](const ResetCase& c) {
        if (!c.vdm) return Run(c.command, {0xA2, 0xE4, c.command == 0x05}) == sim::kSmbusDone;
        return c.command == 0xA1 ? Message(0xA1, 0x0300, 0xE4A2) : Message(0xA5, 0x05D4, 0);
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        Enable();
        ProgramImage(0, sim::MakeStampedImage());
        // From here the chip is given state for the reset to clear: two bytes of RAM, the external
        // flash selected, and an update that has got as far as INITIATE. The checks after the
        // reset look for each of them.
        ASSERT_EQ(Write(0x18, 0xDF36, {0x80, 0x81}), sim::kSmbusDone);
        ASSERT_EQ(Run(0x01, {0x04, 0x01, 0x00}), sim::kSmbusDone);
        ASSERT_TRUE(chip->PdfuRequest(0x0081, 0, {}));
        ASSERT_TRUE(chip->PdfuRequest(0x0082, 0, std::vector<BYTE>(8, 0)));

        ASSERT_TRUE(reset(c));
        // While away the chip is silent on every face tried: SMBus blocks are not taken, and VDM
        // and update requests fail. None of these attempts may leave a trace in the state it
        // returns with.
        EXPECT_EQ(Enable(), 0xFF) << "away";
        EXPECT_FALSE(Message(0xA0, 0x0001, 0xE4A2));
        EXPECT_FALSE(chip->PdfuRequest(0x0081, 0, {}));
        // 100 ms from the reset, less the bus time the requests since took.
        Sleep(95);
        EXPECT_EQ(Run(0x3A, {0, 0, 20}), 0xFF) << "still away";
        Sleep(5);

        // The first status byte tells flash code from ROM code and the second is the vendor level,
        // which is 0 again.
        EXPECT_EQ(Read(0x3A, 0, 2), (std::vector<BYTE>{static_cast<BYTE>(c.bank >= 0), 0})) << "back, at level 0";
        EXPECT_EQ(chip->RunningBank(), c.bank);
        EXPECT_EQ(chip->SelectedFlash(), 0);
        EXPECT_EQ(chip->Ram(0xDF36, 2), (std::vector<BYTE>{0, 0}));
        EXPECT_EQ(chip->PdfuState(), sim::PdController::Pdfu::Idle);
        EXPECT_FALSE(chip->PdfuRequest(0x0083, 0, std::vector<BYTE>(16, 0))) << "no update in progress";
        EXPECT_EQ(Write(0x04, 0x200, {0}), sim::kSmbusRefused) << "vendor commands off";
    }
}

// With no delay there is nothing to wait for, but the restart still happens: the level is back at
// 0 and Enable is needed again. The flash is blank, so the chip is in ROM code.
TEST_F(PdControllerTest, AChipWithNoResetDelayAnswersAtOnceInItsStartState) {
    sim::PdControllerSettings s;
    s.resetDelayMs = 0;
    Make(s);
    Enable();
    ASSERT_EQ(Run(0x05, {0xA2, 0xE4, 0x01}), sim::kSmbusDone);
    EXPECT_EQ(Read(0x3A, 0, 2), (std::vector<BYTE>{0, 0}));
    EXPECT_EQ(Enable(), sim::kSmbusDone);
}

TEST_F(PdControllerTest, ADualBankChipWritesTheBankItDoesNotRunAndBootsTheNewOne) {
    sim::PdControllerSettings s;
    s.dualBank = true;
    Make(s);
    Enable();
    ProgramImage(0, sim::MakeStampedImage(0x8000, 1));  // old code in bank 0
    // Put in from outside, past the chip. They lie where the 0x80-byte write below does not reach
    // in full, so the bytes from 0x20080 on can turn to 0xFF only through the erase of the bank.
    flash0->Write(0x20000, std::vector<BYTE>(0x200, 0x00));  // stale bytes in bank 1
    Reset2Flash();
    ASSERT_EQ(chip->RunningBank(), 0);
    Enable();

    EXPECT_EQ(Write(0x04, 0x200, {0x55}), sim::kSmbusRefused) << "the running bank";
    const std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 2);
    Program(0x20000, 0x80, 0xA5);  // starts at the bank's base: the bank is erased first
    EXPECT_EQ(FlashBytes(0, 0x20000, 1), std::vector<BYTE>{0xA5});
    EXPECT_EQ(FlashBytes(0, 0x20080, 1), std::vector<BYTE>{0xFF}) << "stale bytes erased";
    // This writes over the 0xA5 bytes. It comes out intact because writing the base again erases
    // the bank again, so a host can restart an interrupted transfer from the first unit without an
    // erase of its own.
    ProgramImage(0x20000, image);  // erased again at its base
    EXPECT_EQ(FlashBytes(0, 0x20000, image.size()), image);
    // The second byte of the CRC command is the bank, so address 0x0100 asks for bank 1. The
    // answer is 2 for an intact image.
    EXPECT_EQ(Read(0x35, 0x0100, 1), std::vector<BYTE>{2});

    // The host retires bank 0 through the chip: the next reset boots bank 1.
    EXPECT_EQ(Write(0x04, 0x7EF0, {0x00, 0x00}), sim::kSmbusDone);
    EXPECT_EQ(FlashBytes(0, 0x7EF0, 2), (std::vector<BYTE>{0x00, 0x00}));
    Reset2Flash();
    EXPECT_EQ(chip->RunningBank(), 1);
    // Byte 14 gives the base of the running bank in units of 0x2000: 0x20000 / 0x2000 is 0x10.
    // With 64 KB banks, as in the next test, the same byte reads 0x08.
    EXPECT_EQ(Read(0x3A, 0, 20)[14], 0x10);
}

// The chips 0x8B01 and 0x8B79 have 64 KB banks: bank 1 starts at 0x10000,
// and every bank rule follows it.
TEST_F(PdControllerTest, AChipOf64KbBanksKeepsItsBankRulesAt0x10000) {
    for (WORD id : {0x8B01, 0x8B79}) {
        SCOPED_TRACE(id);
        sim::PdControllerSettings s;
        s.chipId = id;
        s.dualBank = true;
        Make(s);
        Enable();
        ProgramImage(0, sim::MakeStampedImage(0x8000, 1));
        // A marker where bank 1 would begin on a chip of larger banks. It must stay 0x00 to the
        // end, which shows that the erase of bank 1 stops at 0x1FFFF.
        flash0->Write(0x20000, std::vector<BYTE>(0x10, 0x00));  // beyond both banks
        Reset2Flash();
        ASSERT_EQ(chip->RunningBank(), 0);
        Enable();
        EXPECT_EQ(Read(0x3A, 0, 31)[14], 0x00);

        flash0->Write(0x10000, std::vector<BYTE>(0x10, 0x00));  // stale bytes in bank 1
        EXPECT_EQ(Write(0x13, 0x0000, {0x55}), sim::kSmbusRefused) << "0x20000 is in no bank";
        // The two images are made with different second arguments, so a comparison with flash can
        // tell which one is there.
        const std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 2);
        ProgramImage(0x10000, image);  // erased first at its base
        EXPECT_EQ(FlashBytes(0, 0x10000, image.size()), image);
        EXPECT_THAT(Read(0x35, 0x0100, 1), ElementsAreArray({2})) << "the CRC of bank 1 at 0x10000";
        EXPECT_EQ(FlashBytes(0, 0x20000, 1), std::vector<BYTE>{0x00}) << "nothing past the bank was erased";

        EXPECT_EQ(Write(0x04, 0x7EF0, {0x00, 0x00}), sim::kSmbusDone) << "retires bank 0";
        Reset2Flash();
        EXPECT_EQ(chip->RunningBank(), 1);
        EXPECT_EQ(Read(0x3A, 0, 31)[14], 0x08);
        // Starting bank 1 also clears the bank that was retired. The tag word reads FF FF and no
        // longer the zeros written to it, so the old image is gone and can't be brought back by a
        // reset.
        EXPECT_EQ(FlashBytes(0, 0x7EF0, 2), (std::vector<BYTE>{0xFF, 0xFF})) << "the retired bank 0 erased";
        EXPECT_EQ(FlashBytes(0, 0x10000, image.size()), image);
    }
}

// One write and its answer. at is the full flash address; the loop splits it into the window
// command and the low 16 bits.
struct RunningBankWrite {
    const char* what;
    DWORD at;
    std::vector<BYTE> data;
    BYTE answer;
};

// The tag word is the one place in the running bank a host may touch, and that is how it retires
// the bank. The write has to lie wholly inside the two bytes at 0x27EF0, and it may not ask for a
// bit that is already cleared.
TEST_F(PdControllerTest, InTheRunningBankOnlyClearingBitsOfItsTagWordIsTaken) {
    sim::PdControllerSettings s;
    s.dualBank = true;
    Make(s);
    Enable();
    ProgramImage(0x20000, sim::MakeStampedImage());  // runs bank 1
    Reset2Flash();
    ASSERT_EQ(chip->RunningBank(), 1);
    Enable();
    // The rows share one chip and their order matters. The high byte is cut down to at most 0x0F
    // first, so FF FF asks for bits that are gone and is refused. Writing zeros twice passes both
    // times, since zeros ask for no bit to be set.
    const RunningBankWrite cases[] = {
        {"the byte before the tag word", 0x27EEF, {0x00}, sim::kSmbusRefused},
        {"the tag word and the byte after it", 0x27EF0, {0x00, 0x00, 0x00}, sim::kSmbusRefused},
        {"the byte after the tag word", 0x27EF2, {0x00}, sim::kSmbusRefused},
        {"some bits of the tag word's high byte", 0x27EF1, {0x0F}, sim::kSmbusDone},
        {"bits the tag word no longer has", 0x27EF0, {0xFF, 0xFF}, sim::kSmbusRefused},
        {"the whole tag word", 0x27EF0, {0x00, 0x00}, sim::kSmbusDone},
        {"the tag word cleared again", 0x27EF0, {0x00, 0x00}, sim::kSmbusDone},
        {"the other bank's tag word", 0x7EF0, {0x12, 0x34}, sim::kSmbusDone},
    };
    for (const RunningBankWrite& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows use two windows: 0x04 for the tag word of bank 0, and 0x13 for 0x20000 and up,
        // where 0x27EF2 becomes 0x7EF2.
        EXPECT_EQ(Write(c.at < 0x10000 ? 0x04 : 0x13, static_cast<WORD>(c.at), c.data), c.answer);
    }
    EXPECT_EQ(FlashBytes(0, 0x27EF0, 2), (std::vector<BYTE>{0x00, 0x00}));
    EXPECT_EQ(FlashBytes(0, 0x7EF0, 2), (std::vector<BYTE>{0x12, 0x34}));
    EXPECT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusRefused) << "nor an erase";
}

// Busy has two parts that follow each other: first the erase time, then the set number of busy
// polls. Polls made while the time is still running don't count against that number.
TEST_F(PdControllerTest, SlowCommandsAnswerBusyForTheirTimeAndTheirPolls) {
    sim::PdControllerSettings s;
    s.busyPolls = 2;
    s.chipEraseMs = 300;
    Make(s);
    Enable();
    // The time is spent by hand here and not through Run, which would poll to the end and hide the
    // answers in between.
    sim::DeviceWork work;  // the device time of the master's polling
    ASSERT_EQ(bus->WriteBlock(kAt, 0x03, std::vector<BYTE>{0xA2, 0xE4, 0x00}), sim::SmbusStatus::Ack);
    auto poll = [&] {
        BYTE a = 0xEE;
        bus->ReceiveByte(kAt, &a);
        return a;
    };
    EXPECT_EQ(poll(), sim::kSmbusBusy);
    // A busy chip does not take a new block at all, unlike a refusal, which is an answer to a
    // block it took. A master has to poll until the chip is ready before it sends the next
    // command.
    EXPECT_EQ(bus->WriteBlock(kAt, 0x01, std::vector<BYTE>{0xA2, 0xE4, 0x01}), sim::SmbusStatus::Nak) << "busy";
    sim::SpendDeviceTime(297'000);  // with the bus time of the polls, not yet 300 ms
    EXPECT_EQ(poll(), sim::kSmbusBusy) << "not yet 300 ms";
    sim::SpendDeviceTime(3'000);
    std::vector<BYTE> answers;
    // The 297 ms, the bus time and these 3 ms pass the 300 ms of the erase. Two polls still read 0
    // because of busyPolls, and the third gets the answer 1, which stays for the fourth.
    for (int i = 0; i < 4; ++i) answers.push_back(poll());
    EXPECT_THAT(answers, ElementsAreArray({0, 0, 1, 1})) << "then its busy polls";
}

TEST_F(PdControllerTest, TheBusCarriesEachByteAtItsClock) {
    Make();
    struct Case {
        std::uint32_t hz;
        std::uint64_t us;  // a receive byte: address, data, start and stop
    };
    // Each case is 27 clock periods: 27 / 100000 s is 270 us, and ten times the clock takes a
    // tenth of that.
    for (const Case& c : {Case{100000, 270}, Case{10000, 2700}, Case{1000000, 27}}) {
        ASSERT_TRUE(bus->SetClockHz(c.hz));
        sim::DeviceWork work;
        BYTE a = 0;
        bus->ReceiveByte(kAt, &a);
        EXPECT_EQ(work.SpentUs(), c.us) << c.hz;
    }
    // Both ends of the range are inclusive, as the loop has shown. A clock outside it is refused
    // and the last good one, 1 MHz, stays in force.
    EXPECT_FALSE(bus->SetClockHz(9999));
    EXPECT_FALSE(bus->SetClockHz(1000001));
    EXPECT_EQ(bus->ClockHz(), 1000000u);
}

TEST_F(PdControllerTest, ABlockLongerThanTheChipsReceiveBufferIsNaked) {
    Make();
    Enable();
    std::vector<BYTE> block = {0x00, 0x00, 61};
    // Three header bytes and 61 of data make 64, the most the chip can receive. The next byte is
    // refused by the bus and not by the command, so the master sees a NAK and no answer byte.
    block.resize(64, 0x11);
    EXPECT_EQ(bus->WriteBlock(kAt, 0x04, block), sim::SmbusStatus::Ack);
    block.push_back(0x11);
    EXPECT_EQ(bus->WriteBlock(kAt, 0x04, block), sim::SmbusStatus::Nak) << "65 bytes never reach the command";
}

TEST_F(PdControllerTest, FaultKnobsFailACommandCorruptAReadAndKeepTheChipBusy) {
    sim::PdControllerSettings s;
    // Requests are counted from 1, so Enable is the first and the first write is the one that
    // fails, once. A repeat of the same write goes through.
    s.faults->FailRequest(2, 1);
    // Flips the bits 0x0F in byte 1 of one read: 0xBB becomes 0xB4 and the next read is right
    // again. The flash itself is not changed, so a second read tells a bad transfer from bad
    // content.
    s.faults->CorruptReadBack(1, 0x0F, 1);
    s.neverReady = true;
    Make(s);
    EXPECT_EQ(Enable(), sim::kSmbusDone);
    EXPECT_EQ(Write(0x04, 0, {0xAA, 0xBB}), sim::kSmbusRefused) << "the second command";
    EXPECT_EQ(Write(0x04, 0, {0xAA, 0xBB}), sim::kSmbusDone);
    EXPECT_THAT(Read(0x24, 0, 2), ElementsAreArray({0xAA, 0xB4}));
    EXPECT_THAT(Read(0x24, 0, 2), ElementsAreArray({0xAA, 0xBB}));
    // Run gives up after its minute of polling and returns the last answer, busy. The chip is
    // still busy after that, so the block of the next Enable is not taken.
    EXPECT_EQ(Run(0x16, {0}), sim::kSmbusBusy) << "never ready";
    EXPECT_EQ(Enable(), 0xFF);
}

// Cells that cannot be read or programmed refuse every transfer touching
// them, whatever came before; transfers beside them go through.
TEST_F(PdControllerTest, BadFlashCellsRefuseTheTransfersThatTouchThem) {
    sim::PdControllerSettings s;
    // Each entry holds a start, a length, whether reads are refused and whether writes are. The
    // first covers 0x1000 to 0x100F for reads, the second 0x2000 to 0x200F for writes.
    s.badFlash = {{0x1000, 0x10, true, false}, {0x2000, 0x10, false, true}};
    Make(s);
    Enable();
    BYTE answer = 0;
    // 0x11 bytes from 0x0FF0 end at 0x1000, the first bad byte; 0x10 bytes end at 0x0FFF and miss
    // it. One bad byte is enough to refuse the whole transfer.
    Read(0x24, 0x0FF0, 0x11, &answer);
    EXPECT_EQ(answer, sim::kSmbusRefused) << "a read reaching the first bad byte";
    Read(0x24, 0x0FF0, 0x10, &answer);
    EXPECT_EQ(answer, sim::kSmbusDone) << "a read ending before it";
    EXPECT_EQ(Write(0x04, 0x1008, {0x00}), sim::kSmbusDone) << "written, only not read";
    EXPECT_EQ(Write(0x04, 0x200F, {0x00}), sim::kSmbusRefused);
    EXPECT_EQ(Write(0x04, 0x2010, {0x00}), sim::kSmbusDone);
    Read(0x24, 0x2000, 0x10, &answer);
    EXPECT_EQ(answer, sim::kSmbusDone) << "read, only not written";
    EXPECT_EQ(FlashBytes(0, 0x200F, 2), (std::vector<BYTE>{0xFF, 0x00}));
}

TEST_F(PdControllerTest, TheRecordHoldsEveryTransactionAsReceived) {
    Make();
    Enable();
    Read(0x24, 0x0102, 2);
    const auto entries = chip->Trace().Entries();
    // Two writes and one read back: the polls in between leave no entry. A written block is
    // recorded with its command first, so the read of 0x0102 shows as 24 02 01 02.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], (sim::TracedRequest{"write", {0x01, 0xA2, 0xE4, 0x01}}));
    EXPECT_EQ(entries[1], (sim::TracedRequest{"write", {0x24, 0x02, 0x01, 0x02}}));
    EXPECT_EQ(entries[2].what, "read");
    EXPECT_EQ(entries[2].bytes[0], sim::kSmbusReadBack);
}

// The PD firmware update over the CC face.

struct PdfuStep {
    const char* what;
    WORD value, index;
    std::size_t length;
    bool taken;
};

// DATA has to follow on without a gap: 256 bytes lead to offset 0x100, 0x34 more to 0x134 and 16
// more to 0x144. A block above 4096 bytes is refused and ends the transfer, so even a good block
// at 0x144 fails after it. INITIATE starts again from offset 0 without another GET_FW_ID.
TEST_F(PdControllerTest, TheFirmwareUpdateTakesItsStepsOnlyInOrder) {
    Make();
    const PdfuStep steps[] = {
        {"DATA before anything", 0x0083, 0, 16, false},
        {"INITIATE before GET_FW_ID", 0x0082, 0, 8, false},
        {"GET_FW_ID", 0x0081, 0, 0, true},
        {"VALIDATE without data", 0x0085, 0, 0, false},
        {"INITIATE of 7 bytes", 0x0082, 0, 7, false},
        {"INITIATE", 0x0082, 0, 8, true},
        {"DATA at 0", 0x0083, 0, 256, true},
        {"DATA at 0x100", 0x0083, 0x0001, 0x34, true},
        {"DATA at 0x134", 0x3483, 0x0001, 16, true},
        {"DATA of 4097 bytes", 0x4483, 0x0001, 4097, false},
        {"DATA after the refusal", 0x4483, 0x0001, 16, false},
        {"INITIATE again", 0x0082, 0, 8, true},
        {"DATA at 0 again", 0x0083, 0, 32, true},
        {"VALIDATE of bytes that are no image", 0x0085, 0, 0, false},
        {"DATA after the failed VALIDATE", 0x2083, 0, 16, false},
    };
    for (const PdfuStep& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<BYTE> data(step.length, 0x3C);
        EXPECT_EQ(chip->PdfuRequest(step.value, step.index, data), step.taken);
    }
    EXPECT_EQ(FlashBytes(0, 0, 1), std::vector<BYTE>{0xFF}) << "nothing committed";
}

struct AnnounceCase {
    const char* what;
    std::uint32_t announced;  // INITIATE's bytes 0-3
    std::size_t sent;
    bool validated;
};

// An announced length of 0 means that none was given, and the image's own stamp alone decides. Any
// other value has to equal the number of bytes sent, even when the image itself is intact.
TEST_F(PdControllerTest, ValidateCommitsAnIntactImageOfTheLengthInitiateAnnounced) {
    const std::vector<BYTE> image = sim::MakeStampedImage(0x9000, 3);
    const AnnounceCase cases[] = {
        {"no length announced", 0, image.size(), true},
        {"the length announced", 0x9000, image.size(), true},
        {"fewer bytes than announced", 0x9100, image.size(), false},
        {"more bytes than announced", 0x8F00, image.size(), false},
        {"an image cut short", 0, 0x8800, false},
    };
    for (const AnnounceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        std::vector<BYTE> init(8, 0);
        // The length goes low byte first: 0x9000 becomes 00 90 00 00.
        for (int i = 0; i < 4; ++i) init[i] = static_cast<BYTE>(c.announced >> (8 * i));
        ASSERT_TRUE(chip->PdfuRequest(0x0081, 0, {}));
        ASSERT_TRUE(chip->PdfuRequest(0x0082, 0, init));
        for (std::size_t at = 0; at < c.sent; at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, c.sent - at);
            // Blocks start at multiples of 4096, so the low byte of the offset is 0 and index
            // alone carries it. The image cut short, 0x8800 bytes, ends with a block of 2048.
            ASSERT_TRUE(chip->PdfuRequest(0x0083, static_cast<WORD>(at >> 8), std::span(image).subspan(at, n)));
        }
        EXPECT_EQ(chip->PdfuRequest(0x0085, 0, {}), c.validated);
        // Flash and answer have to agree: the image is there after a good VALIDATE and absent
        // after a refused one, since DATA alone writes nothing to the flash.
        EXPECT_EQ(FlashBytes(0, 0, 0x9000) == image, c.validated);
    }
}

TEST_F(PdControllerTest, AFailedValidateCommitsNothing) {
    sim::PdControllerSettings s;
    s.validateFails = true;
    Make(s);
    const std::vector<BYTE> init(8, 0), block(64, 0x11);
    ASSERT_TRUE(chip->PdfuRequest(0x0081, 0, {}));
    ASSERT_TRUE(chip->PdfuRequest(0x0082, 0, init));
    ASSERT_TRUE(chip->PdfuRequest(0x0083, 0, block));
    EXPECT_FALSE(chip->PdfuRequest(0x0085, 0, {}));
    EXPECT_EQ(FlashBytes(0, 0, 1), std::vector<BYTE>{0xFF});
    // A failed VALIDATE goes back one step, not to the start: the host may send INITIATE again
    // without GET_FW_ID.
    EXPECT_EQ(chip->PdfuState(), sim::PdController::Pdfu::HaveId);
}

// Sends GET_FW_ID, INITIATE and `image` in 4096-byte DATA blocks; true
// when the chip took every step.
bool SendUpdate(sim::PdController& chip, const std::vector<BYTE>& image) {
    // Stops at the first refusal, because the chip drops the transfer then and the later blocks
    // would fail too. VALIDATE is left to the caller: until it succeeds nothing is in the flash.
    bool ok = chip.PdfuRequest(0x0081, 0, {}) && chip.PdfuRequest(0x0082, 0, std::vector<BYTE>(8, 0));
    for (std::size_t at = 0; ok && at < image.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, image.size() - at);
        const WORD value = static_cast<WORD>((at & 0xFF) << 8 | 0x83);
        ok = chip.PdfuRequest(value, static_cast<WORD>(at >> 8), std::span(image).subspan(at, n));
    }
    return ok;
}

struct CommitCase {
    const char* what;
    int running;     // -1: ROM code
    DWORD committed; // the bank base the update lands in
};

// The update goes to the bank that is not running, or to bank 0 when the chip is in ROM code. The
// running code is left whole, so the old version is still there if the host does not go on to
// retire it.
TEST_F(PdControllerTest, ADualBankChipCommitsAnUpdateIntoTheBankItDoesNotRun) {
    const CommitCase cases[] = {
        {"running bank 0", 0, 0x20000},
        {"running bank 1", 1, 0x00000},
        {"in ROM code", -1, 0x00000},
    };
    for (const CommitCase& c : cases) {
        SCOPED_TRACE(c.what);
        sim::PdControllerSettings s;
        s.dualBank = true;
        s.flashCode = c.running >= 0;
        Make(s);
        Enable();
        // The two bases are 0 and 0x20000, so this subtraction gives the other one in both
        // directions.
        const DWORD kept = 0x20000 - c.committed;
        ProgramImage(kept, sim::MakeStampedImage(0x8000, 5));  // the code the chip runs, or would
        // These lie 0x10000 into the bank, beyond the 0x8000 bytes of the new image. They can turn
        // to 0xFF through an erase of the bank, but not through the writing of the image.
        flash0->Write(c.committed + 0x10000, std::vector<BYTE>(16, 0x00));  // stale bytes
        if (c.running >= 0) Reset2Flash();
        ASSERT_EQ(chip->RunningBank(), c.running);
        const std::vector<BYTE> before = FlashBytes(0, kept, 0x20000);

        const std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 6);
        ASSERT_TRUE(SendUpdate(*chip, image));
        ASSERT_TRUE(chip->PdfuRequest(0x0085, 0, {}));
        EXPECT_EQ(FlashBytes(0, kept, 0x20000), before) << "the other bank left whole";
        EXPECT_EQ(FlashBytes(0, c.committed, image.size()), image);
        EXPECT_EQ(FlashBytes(0, c.committed + 0x10000, 1), std::vector<BYTE>{0xFF}) << "the bank was erased first";
        EXPECT_EQ(chip->RunningBank(), c.running) << "nothing changes before a reset";
        Enable();
        EXPECT_EQ(Read(0x35, c.committed ? 0x0100 : 0, 1), std::vector<BYTE>{2});

        // Once the host retires the running bank, the next reset runs the update.
        if (c.running >= 0) {
            // The tag word is at 0x7EF0 in either bank; the window command picks the bank. This
            // write is taken even though the bank is running.
            ASSERT_EQ(Write(c.running ? 0x13 : 0x04, 0x7EF0, {0x00, 0x00}), sim::kSmbusDone);
        }
        Reset2Flash();
        // In the ROM code case nothing was retired and both banks hold intact code; the chip then
        // starts bank 0, where the update went.
        EXPECT_EQ(chip->RunningBank(), c.committed ? 1 : 0);
    }
}

TEST_F(PdControllerTest, ADualBankChipTakesAnUpdateOfOneBankAtMost) {
    sim::PdControllerSettings s;
    s.dualBank = true;
    Make(s);
    // 0x20000 bytes are 32 blocks of 4096 and fill the bank exactly, and all are taken even though
    // they are no image, since content is judged at VALIDATE. The next block would start at offset
    // 0x20000, past the bank.
    EXPECT_TRUE(SendUpdate(*chip, std::vector<BYTE>(0x20000, 0x3C)));
    EXPECT_FALSE(chip->PdfuRequest(0x0083, 0x0200, std::vector<BYTE>(16, 0x3C))) << "DATA at 0x20000";
}

// A single-bank chip has no second place for the update, so VALIDATE replaces the very code it
// runs. The chip keeps running what it had started, and the new image counts from the next reset.
TEST_F(PdControllerTest, ASingleBankChipReplacesTheCodeItRunsWhichStartsAtTheNextReset) {
    for (bool flashCode : {true, false}) {
        SCOPED_TRACE(flashCode ? "in flash code" : "in ROM code");
        sim::PdControllerSettings s;
        s.flashCode = flashCode;
        Make(s);
        Enable();
        ProgramImage(0, sim::MakeStampedImage(0x8000, 8));
        // A mark far behind both images, set to 0x00. It reads 0xFF after the update because the
        // commit erases the whole flash and not just the part the image fills.
        Program(0x30000, 0x10, 0x00);
        if (flashCode) Reset2Flash();
        ASSERT_EQ(chip->RunningBank(), flashCode ? 0 : -1);

        const std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 9);
        ASSERT_TRUE(SendUpdate(*chip, image));
        ASSERT_TRUE(chip->PdfuRequest(0x0085, 0, {}));
        EXPECT_EQ(FlashBytes(0, 0, image.size()), image);
        EXPECT_EQ(FlashBytes(0, 0x30000, 1), std::vector<BYTE>{0xFF}) << "the whole flash is its code";
        EXPECT_EQ(chip->RunningBank(), flashCode ? 0 : -1) << "nothing changes before a reset";
        Reset2Flash();
        EXPECT_EQ(chip->RunningBank(), 0);
        Enable();
        EXPECT_EQ(Read(0x35, 0, 1), std::vector<BYTE>{2});
    }
}

// One request and whether the chip takes it. For an SMBus row, value and index are unused and stay
// 0.
struct FieldCase {
    const char* what;
    bool vdm;
    BYTE command;
    WORD value, index;  // of a VDM
    std::vector<BYTE> bytes;  // a VDM's data, an SMBus command's payload
    bool taken;
};

// A request whose fields differ from what the command set gives it is
// refused, so a host that builds one wrongly finds out.
TEST_F(PdControllerTest, RequestsWithFieldsTheCommandSetDoesNotGiveAreRefused) {
    // All rows share one enabled chip, so a refusal comes from the fields and not from the level.
    // Rows that change state are put right by a later one: flash 1 is selected and then flash 0
    // again, so the writes land in the embedded flash. No reset row is taken, so the chip is not
    // away for the rows that follow.
    const std::vector<BYTE> none;
    const FieldCase cases[] = {
        {"VDM enable", true, 0xA0, 0x0001, 0xE4A2, none, true},
        {"VDM enable at level 3", true, 0xA0, 0x0003, 0xE4A2, none, false},
        {"VDM enable without the VID", true, 0xA0, 0x0001, 0, none, false},
        {"VDM IC status", true, 0xA6, 0x0001, 0xE4A2, std::vector<BYTE>(20), true},
        {"VDM IC status with wValue 0", true, 0xA6, 0x0000, 0xE4A2, std::vector<BYTE>(20), false},
        {"VDM clock", true, 0xA7, 0x0010, 0xE4A2, none, true},
        {"VDM clock of another value", true, 0xA7, 0x0011, 0xE4A2, none, false},
        {"VDM select flash 1", true, 0xAC, 0x0001, 0xE4A2, none, true},
        {"VDM select flash 2", true, 0xAC, 0x0002, 0xE4A2, none, false},
        {"VDM select flash 0", true, 0xAC, 0x0000, 0xE4A2, none, true},
        {"VDM read memory", true, 0xA8, 0x0000, 0x0100, std::vector<BYTE>(4), true},
        {"VDM read memory with wValue 1", true, 0xA8, 0x0001, 0x0100, std::vector<BYTE>(4), false},
        {"VDM flash write", true, 0xA3, 0x0000, 0x0100, {0x12}, true},
        {"VDM flash write with wValue's low byte set", true, 0xA3, 0x0001, 0x0100, {0x12}, false},
        {"VDM erase without the VID", true, 0xA2, 0x0001, 0, none, false},
        {"VDM reset to ROM with wValue 0", true, 0xA1, 0x0000, 0xE4A2, none, false},
        {"VDM reset to flash with wValue 0x0500", true, 0xA5, 0x0500, 0, none, false},
        {"VDM reset to flash with the VID", true, 0xA5, 0x05D4, 0xE4A2, none, false},
        {"enable at level 2", false, 0x01, 0, 0, {0xA2, 0xE4, 0x02}, false},
        {"enable at level 3", false, 0x01, 0, 0, {0xA2, 0xE4, 0x03}, true},
        {"enable with a fourth byte", false, 0x01, 0, 0, {0xA2, 0xE4, 0x01, 0x00}, false},
        {"select flash with a third byte 1", false, 0x01, 0, 0, {0x04, 0x01, 0x01}, false},
        {"erase with four bytes", false, 0x03, 0, 0, {0xA2, 0xE4, 0x01, 0x00}, false},
        {"reset to flash with 0x02", false, 0x05, 0, 0, {0xA2, 0xE4, 0x02}, false},
        {"ISP validation with flag 2", false, 0x16, 0, 0, {0x02}, false},
        {"CRC check of bank 2", false, 0x35, 0, 0, {0x00, 0x02, 0x01}, false},
        {"CRC check of two bytes", false, 0x35, 0, 0, {0x00, 0x00, 0x02}, false},
        {"IC status at wIndex 5", false, 0x3A, 0, 0, {0x05, 0x00, 0x14}, false},
        {"IC status", false, 0x3A, 0, 0, {0x00, 0x00, 0x14}, true},
        {"a flash write whose length byte is wrong", false, 0x04, 0, 0, {0x00, 0x02, 0x02, 0x12}, false},
        {"enable with no bytes", false, 0x01, 0, 0, none, false},
        {"enable with one byte", false, 0x01, 0, 0, {0xA2}, false},
        {"enable with two bytes", false, 0x01, 0, 0, {0xA2, 0xE4}, false},
        {"reset to ROM with no bytes", false, 0x02, 0, 0, none, false},
        {"reset to ROM with one byte", false, 0x02, 0, 0, {0xA2}, false},
        {"reset to ROM with two bytes", false, 0x02, 0, 0, {0xA2, 0xE4}, false},
        {"erase with no bytes", false, 0x03, 0, 0, none, false},
        {"erase with one byte", false, 0x03, 0, 0, {0xA2}, false},
        {"erase with two bytes", false, 0x03, 0, 0, {0xA2, 0xE4}, false},
        {"reset to flash with no bytes", false, 0x05, 0, 0, none, false},
        {"reset to flash with one byte", false, 0x05, 0, 0, {0xA2}, false},
        {"reset to flash with two bytes", false, 0x05, 0, 0, {0xA2, 0xE4}, false},
    };
    Make();
    ASSERT_EQ(Enable(), sim::kSmbusDone);
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.vdm) {
            std::vector<BYTE> data = c.bytes;
            std::size_t moved = 0;
            EXPECT_EQ(chip->Vdm(c.command, c.value, c.index, data, &moved), c.taken);
        } else {
            // A payload that is too short is still a block the chip takes. It has to come back as
            // refused, not as 0xFF.
            EXPECT_EQ(Run(c.command, c.bytes), c.taken ? sim::kSmbusDone : sim::kSmbusRefused);
        }
    }
    EXPECT_EQ(FlashBytes(0, 0x100, 1), std::vector<BYTE>{0x12}) << "only the right write landed";
    EXPECT_EQ(FlashBytes(0, 0x200, 1), std::vector<BYTE>{0xFF});
}

// One way to reach the flash commands: over SMBus at a given level, or as VDM, whose enable takes
// level 1.
struct PdRoad {
    const char* what;
    BYTE level;  // the level the road sets first
    bool vdm;
};

// The tunnel's roads at 1 and 3 and the CC road with VDM enable's fixed
// level erase, write and check the flash; none of them at level 0.
TEST_F(PdControllerTest, EachRoadWorksAtItsLevelAndNoneAtLevelZero) {
    const std::vector<BYTE> image = sim::MakeStampedImage();
    const PdRoad roads[] = {{"SMBus at level 1", 1, false}, {"SMBus at level 3", 3, false}, {"VDM", 1, true}};
    for (const PdRoad& road : roads) {
        SCOPED_TRACE(road.what);
        Make();
        // The two lambdas send the same erase and the same write over the road under test. Both
        // are tried at level 0 first, so the later success is known to come from the enable step.
        auto erase = [&] {
            if (!road.vdm) return Run(0x03, {0xA2, 0xE4, 0x00}) == sim::kSmbusDone;
            return Message(0xA2, 0x0000, 0xE4A2);
        };
        auto write = [&](DWORD at, std::vector<BYTE> bytes) {
            if (!road.vdm) return Write(0x04, static_cast<WORD>(at), bytes) == sim::kSmbusDone;
            std::size_t moved = 0;
            return chip->Vdm(0xA3, 0, static_cast<WORD>(at), bytes, &moved);
        };
        EXPECT_FALSE(erase()) << "level 0";
        EXPECT_FALSE(write(0, {0x00}));
        if (road.vdm) {
            ASSERT_TRUE(Message(0xA0, 0x0001, 0xE4A2));
        } else {
            ASSERT_EQ(Run(0x01, {0xA2, 0xE4, road.level}), sim::kSmbusDone);
        }
        EXPECT_TRUE(erase());
        for (std::size_t at = 0; at < image.size(); at += 61)
            ASSERT_TRUE(write(static_cast<DWORD>(at), std::vector<BYTE>(image.begin() + at,
                                                                      image.begin() + std::min(image.size(), at + 61))));
        // CRC check and ISP validation go over SMBus for the VDM road too: both roads share one
        // chip, one level and one flash.
        EXPECT_EQ(Read(0x35, 0, 1), std::vector<BYTE>{2});
        EXPECT_EQ(Run(0x16, {0x01}), sim::kSmbusDone);
    }
}

// Settings from a bench entry.

struct BadEntry {
    const char* json;
    const char* message;
};

// A sub device behind the chip: reached only while the download mode names
// it, with its own flash, state and answers.
TEST_F(PdControllerTest, TheDownloadModeHandsEveryOtherCommandToTheSubDevice) {
    sim::PdControllerSettings settings;
    settings.sub = std::make_shared<sim::PdControllerSettings>();
    settings.sub->address = 0xD4;
    settings.sub->chipId = 0x8B01;
    Make(settings);
    auto subFlash0 = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), settings.flashSize, 0xFF);
    auto subFlash1 = std::make_shared<sim::PersistentMemory>(std::filesystem::path(), settings.flashSize, 0xFF);
    auto sub = std::make_shared<sim::PdController>(*settings.sub, subFlash0, subFlash1);
    // The settings only describe the sub device. The test builds it with flashes of its own and
    // attaches it, which is what gives the chip something to hand over to.
    chip->AttachSub(sub);
    auto subBytes = [&](std::size_t at, std::size_t n) {
        std::vector<BYTE> out(n);
        subFlash0->Read(at, out);
        return out;
    };

    ASSERT_EQ(Enable(), sim::kSmbusDone);
    // The first byte has to be 1 and the second the address of the sub device. The third makes no
    // difference here: D4 and 00 both hand over.
    const struct {
        const char* what;
        std::vector<BYTE> mode;
        bool handed;
    } cases[] = {
        {"mode 1 naming the sub device", {1, 0xD4, 0xD4}, true},
        {"mode 1 as the tunnel's second form", {1, 0xD4, 0x00}, true},
        {"mode 0", {0, 0xD4, 0xD4}, false},
        {"another address", {1, 0xD6, 0xD6}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The download mode command stays with the chip even while it is handing over. Without
        // that, a host could not get back from the sub device to the chip.
        ASSERT_EQ(Run(0x10, c.mode), sim::kSmbusDone) << "the chip's own command";
        EXPECT_EQ(chip->HandingToSub(), c.handed);
        // The sub device starts with vendor commands off: its refusal of a
        // write shows who took it.
        const BYTE answer = Write(0x04, 0x100, {0x5A});
        EXPECT_EQ(answer, c.handed ? sim::kSmbusRefused : sim::kSmbusDone);
        // The IC status read back names the chip that answered.
        const std::vector<BYTE> status = Read(0x3A, 0, 20);
        ASSERT_EQ(status.size(), 20u);
        // The chip id is low byte first in bytes 11 and 12; 0x8153 is the id the chip has when the
        // bench gives none.
        EXPECT_EQ(status[11] | status[12] << 8, c.handed ? 0x8B01 : 0x8153);
    }
    EXPECT_EQ(FlashBytes(0, 0x100, 1), std::vector<BYTE>{0x5A}) << "written while not handed over";

    // Handed over, the sub device takes the whole flash road itself.
    ASSERT_EQ(Run(0x10, {1, 0xD4, 0xD4}), sim::kSmbusDone);
    // The chip was enabled before, but the sub device has a level of its own, and this Enable goes
    // to it.
    ASSERT_EQ(Enable(), sim::kSmbusDone);
    EXPECT_EQ(sub->VendorLevel(), 1);
    EXPECT_EQ(Write(0x04, 0x200, {0x11, 0x22}), sim::kSmbusDone);
    EXPECT_EQ(Read(0x24, 0x200, 2), (std::vector<BYTE>{0x11, 0x22}));
    EXPECT_EQ(subBytes(0x200, 2), (std::vector<BYTE>{0x11, 0x22}));
    EXPECT_EQ(FlashBytes(0, 0x200, 2), (std::vector<BYTE>{0xFF, 0xFF})) << "the chip's own flash untouched";
    // A reset goes to the sub device too; the chip keeps handing over.
    ASSERT_EQ(Run(0x02, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    EXPECT_EQ(sub->VendorLevel(), 0);
    EXPECT_EQ(chip->VendorLevel(), 1);
    EXPECT_TRUE(chip->HandingToSub());

    // The chip's own reset (over the CC line) forgets the mode.
    ASSERT_TRUE(Message(0xA1, 0x0300, 0xE4A2));
    WaitForReturn();
    EXPECT_FALSE(chip->HandingToSub());
    ASSERT_EQ(Enable(), sim::kSmbusDone);
    EXPECT_EQ(chip->VendorLevel(), 1);
}

// An erase handed to the sub device keeps the sub device busy, not the chip:
// the polls after it read the sub device's answers for the sub's own time.
TEST_F(PdControllerTest, TheSubDevicesPollsAnswerForItsOwnWork) {
    sim::PdControllerSettings settings;
    settings.sub = std::make_shared<sim::PdControllerSettings>();
    settings.sub->address = 0xD4;
    settings.sub->chipEraseMs = 2000;
    Make(settings);
    auto sub = std::make_shared<sim::PdController>(
        *settings.sub, std::make_shared<sim::PersistentMemory>(std::filesystem::path(), settings.flashSize, 0xFF),
        std::make_shared<sim::PersistentMemory>(std::filesystem::path(), settings.flashSize, 0xFF));
    chip->AttachSub(sub);
    ASSERT_EQ(Enable(), sim::kSmbusDone);
    ASSERT_EQ(Run(0x10, {1, 0xD4, 0xD4}), sim::kSmbusDone);
    ASSERT_EQ(Enable(), sim::kSmbusDone);
    // Read from the virtual clock, which Run moves on by the time the command took.
    const std::uint64_t before = platform::VirtualClock::Instance().NowMicroseconds();
    EXPECT_EQ(Run(0x03, {0xA2, 0xE4, 0x00}), sim::kSmbusDone);
    const std::uint64_t spentMs = (platform::VirtualClock::Instance().NowMicroseconds() - before) / 1000;
    // The erase has to take at least the sub device's 2000 ms. The upper bound leaves room for the
    // bus and the polls but not for an erase at the chip's own time.
    EXPECT_GE(spentMs, 2000u);
    EXPECT_LT(spentMs, 6000u) << "the sub device's erase time, not the chip's";

}

TEST(PdControllerSettingsTest, ABadEntryIsRefusedWithItsPlace) {
    // The place starts with the path handed to the parser, /s/0, and goes down to the key. Inside
    // a sub device it goes on from there, as in /s/0/sub/address. A size of 300000 is refused
    // because it is not a multiple of 65536.
    const BadEntry cases[] = {
        {R"({"id": "pd"})", "/s/0/address: missing"},
        {R"({"address": "CD"})", "/s/0/address: expected the 8-bit form of an address (bit 0 clear), got \"CD\""},
        {R"({"address": "C"})", "/s/0/address: expected 2 hexadecimal digits, got \"C\""},
        {R"({"address": "CC", "code": "boot"})", "/s/0/code: expected flash or rom, got \"boot\""},
        {R"({"address": "CC", "flashSize": 300000})", "/s/0/flashSize: expected a whole number of 64 KB windows"},
        {R"({"address": "CC", "speed": 1})", "/s/0/speed: unknown key \"speed\""},
        {R"({"address": "CC", "id": "p d"})", "/s/0/id: expected letters, digits, '-' or '_', got \"p d\""},
        {R"({"address": "CC", "faults": {"failRequest": [0]}})", "/s/0/faults/failRequest/0: 0 is outside 1 to"},
        {R"({"address": "CC", "faults": {"crcAnswer": 256}})", "/s/0/faults/crcAnswer: 256 is outside 0 to 255"},
        {R"({"address": "CC", "resetDelayMs": 60001})", "/s/0/resetDelayMs: 60001 is outside 0 to 60000"},
        {R"({"address": "CC", "mode": 256})", "/s/0/mode: 256 is outside 0 to 255"},
        {R"({"address": "CC", "pullUp": 1})", "/s/0/pullUp: expected true or false"},
        {R"({"address": "CC", "faults": {"badFlash": [{"at": 16, "refuse": "erase"}]}})",
         "/s/0/faults/badFlash/0/refuse: expected read, write or both, got \"erase\""},
        {R"({"address": "CC", "faults": {"badFlash": [{"at": 16, "length": 0}]}})",
         "/s/0/faults/badFlash/0/length: 0 is outside 1 to"},
        {R"({"address": "CC", "sub": 1})", "/s/0/sub: expected an object"},
        {R"({"address": "CC", "sub": {"sub": {}}})", "/s/0/sub/sub: a sub device carries none of its own"},
        {R"({"address": "CC", "sub": {"cc": true}})", "/s/0/sub/cc: a sub device has no CC line"},
        {R"({"address": "CC", "sub": {"address": "D5"}})", "/s/0/sub/address: expected the 8-bit form"},
        {R"({"address": "CC", "id": "pd", "sub": {"id": "pd"}})", "/s/0/sub/id: the sub device needs an id of its own"},
    };
    for (const BadEntry& c : cases) {
        SCOPED_TRACE(c.json);
        sim::PdControllerSettings s;
        // The texts above are matched as parts, since some of them stop before the end of the
        // message.
        EXPECT_THAT(sim::ParsePdControllerSettings(nlohmann::json::parse(c.json), "/s/0", "x", &s),
                    HasSubstr(c.message));
    }
}

// An empty text means success. The id falls back to the one the caller passes in, as this entry
// gives none, and dualBank, code and the fault keys are read into their own fields.
TEST(PdControllerSettingsTest, AnEntrySetsTheChip) {
    sim::PdControllerSettings s;
    ASSERT_EQ(sim::ParsePdControllerSettings(
                  nlohmann::json::parse(R"({"address": "D6", "cc": true, "code": "rom", "chipId": "8159",
                      "dualBank": true, "busyPolls": 4, "resetDelayMs": 0,
                      "faults": {"crcAnswer": 0, "failRequest": [3]}})"),
                  "/s/0", "hub-pdD6", &s),
              "");
    EXPECT_EQ(s.id, "hub-pdD6");
    EXPECT_EQ(s.address, 0xD6);
    EXPECT_TRUE(s.onCc);
    EXPECT_FALSE(s.flashCode);
    EXPECT_EQ(s.chipId, 0x8159);
    EXPECT_TRUE(s.dualBank);
    EXPECT_EQ(s.busyPolls, 4u);
    EXPECT_EQ(s.resetDelayMs, 0u);
    EXPECT_EQ(s.crcAnswer, 0);
    // failRequest counts from 1, so the first two requests pass and the third one fails.
    s.faults->OnRequest();
    s.faults->OnRequest();
    EXPECT_NE(s.faults->OnRequest().error, 0u);
    EXPECT_EQ(s.sub, nullptr);

    // A sub device: its own id and address D4 unless given.
    ASSERT_EQ(sim::ParsePdControllerSettings(nlohmann::json::parse(R"({"address": "CC", "sub": {"chipId": "8B01"}})"),
                                             "/s/0", "hub-pdCC", &s),
              "");
    ASSERT_NE(s.sub, nullptr);
    EXPECT_EQ(s.sub->id, "hub-pdCC-sub");
    EXPECT_EQ(s.sub->address, 0xD4);
    EXPECT_EQ(s.sub->chipId, 0x8B01);
}

}  // namespace
