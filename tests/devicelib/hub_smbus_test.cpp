// The SMBus tunnel end to end: QnHub_Smbus* through the hub family, the
// proxy driver and the bench's hub to the simulated PD controllers.
#include "devicelib/hub_smbus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "hub_tunnel_bench.h"
#include "sim/firmware_image.h"
#include "platform/win_errors.h"

namespace {

using tunnel_test::SetupSeen;
using ::testing::ElementsAreArray;

// The simulated chip's SMBus address in most tests. It shows up as the low byte of a tunnelled
// setup's value field, so a value of 0x06CC is command 0x06 for this chip.
constexpr BYTE kSlave = 0xCC;

// Fills a buffer from a linear congruential generator whose unsigned arithmetic wraps at 32 bits.
// The same seed gives the same bytes on every run, so a test can compare what it reads back with
// what it wrote.
std::vector<BYTE> Image(std::size_t size, unsigned seed) {
    std::vector<BYTE> image(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after very short
        // periods and would let misplaced bytes match by chance.
        b = static_cast<BYTE>(x >> 16);
    }
    return image;
}

// Adds flash transfers of any size to the bench, split into calls that each fit the limit of one
// request. The unit size is a parameter, so a test can choose where units fall relative to the
// 0x10000 windows.
class HubSmbusTest : public tunnel_test::TunnelBench {
protected:
    // Writes `image` from `base` in units of `unit` bytes.
    void WriteInUnits(DWORD base, const std::vector<BYTE>& image, DWORD unit, BYTE slave = kSlave) {
        for (DWORD at = 0; at < image.size(); at += unit) {
            // The last unit carries only what is left: 0x28000 bytes in units of 61 make 2685 full
            // units and one of 55.
            const DWORD n = std::min<DWORD>(unit, static_cast<DWORD>(image.size()) - at);
            // A failed ASSERT leaves only this helper, not the calling test. The test then goes on
            // with a partly written image, and its later comparisons fail as well.
            ASSERT_EQ(QnHub_SmbusWriteFlash2(Hub(), base + at, image.data() + at, n, slave), 0u) << at;
        }
    }
    std::vector<BYTE> ReadInUnits(DWORD base, std::size_t size, DWORD unit, BYTE slave = kSlave) {
        // The 0x5A filler makes bytes that a read reports as done but never delivers differ from
        // the 0xFF of erased flash.
        std::vector<BYTE> out(size, 0x5A);
        for (DWORD at = 0; at < size; at += unit) {
            const DWORD n = std::min<DWORD>(unit, static_cast<DWORD>(size) - at);
            // EXPECT rather than ASSERT, because ASSERT needs a void function and this one returns
            // the buffer.
            EXPECT_EQ(QnHub_SmbusReadFlash2(Hub(), base + at, out.data() + at, n, slave), 0u) << at;
        }
        return out;
    }
};

// The commands of the chip's "write" record, in order.
std::vector<BYTE> CommandsOf(const std::vector<std::vector<BYTE>>& record) {
    std::vector<BYTE> out;
    // The command is the first byte of a recorded transfer, so each record must hold at least one
    // byte.
    for (const auto& r : record) out.push_back(r[0]);
    return out;
}

// Neither 61 nor 63 divides 0x10000, so both directions have units that cross a window edge. The
// unit sizes differ so that a misplaced write is not hidden by a read misplaced in the same way.
TEST_F(HubSmbusTest, AnImageWrittenIn61ByteUnitsAcrossThreeWindowsReadsBackIn63ByteUnits) {
    Start();
    ReadyForWriting(kSlave);
    auto chip = Chip(kSlave);
    // Drops what the preparation left in the record; the count of units below relies on starting
    // from empty.
    chip->Trace().Clear();
    const std::vector<BYTE> image = Image(0x28000, 1);

    WriteInUnits(0, image, 61);
    // Must be taken before the read-back: a read also puts its command into the "write" record,
    // which would spoil the one-command-per-unit count.
    const auto writes = chip->Trace().BytesOf("write");
    EXPECT_EQ(ReadInUnits(0, image.size(), 63), image);

    // One chip command per unit, no more; the window follows the unit's
    // start, and a unit across an edge goes with the lower window.
    const std::size_t units = (image.size() + 60) / 61;
    ASSERT_EQ(writes.size(), units);
    // 65536 / 61 rounds down to 1074, and 1074 * 61 is 0xFFEA. This unit has 22 bytes below the
    // edge and 39 above it, yet goes out whole under command 0x04 with offset 0xFFEA.
    const std::size_t straddling = 0x10000 / 61;  // starts at 0xFFEA
    EXPECT_THAT(std::vector<BYTE>(writes[straddling].begin(), writes[straddling].begin() + 4),
                ElementsAreArray({0x04, 0xEA, 0xFF, 61}));
    // The next unit starts at 0xFFEA + 61 = 0x10027. The window is now carried by command 0x06,
    // and only the offset 0x0027 is sent, low byte first.
    EXPECT_THAT(std::vector<BYTE>(writes[straddling + 1].begin(), writes[straddling + 1].begin() + 4),
                ElementsAreArray({0x06, 0x27, 0x00, 61}));
    // 0x20000 / 61 rounds down to 2148, whose unit still starts below the edge, hence the + 1.
    // Unit 2149 starts at 0x20011, so the chip sees command 0x13 with offset bytes 0x11 and 0x00.
    const std::size_t third = 0x20000 / 61 + 1;  // the first unit from 0x20000 on
    EXPECT_THAT(std::vector<BYTE>(writes[third].begin(), writes[third].begin() + 3),
                ElementsAreArray({0x13, static_cast<int>((third * 61) & 0xFF), static_cast<int>(((third * 61) >> 8) & 0xFF)}));
    const auto commands = CommandsOf(writes);
    EXPECT_EQ(std::set<BYTE>(commands.begin(), commands.end()), (std::set<BYTE>{0x04, 0x06, 0x13}));

    std::set<BYTE> readWindows;
    // The record now holds writes and reads together. Leaving out the three write commands leaves
    // the read commands, which must be exactly one for each of the three windows.
    for (const auto& r : chip->Trace().BytesOf("write"))
        if (r[0] != 0x04 && r[0] != 0x06 && r[0] != 0x13) readWindows.insert(r[0]);
    EXPECT_EQ(readWindows, (std::set<BYTE>{0x24, 0x26, 0x33}));
    // The flash itself holds the image: the read-back is not an echo.
    EXPECT_EQ(chip->Flash(0).Contents().size(), 0x80000u);
    const auto flash = chip->Flash(0).Contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// One row of a limits table: a call and the code it must return. The zero-length test uses the
// same type, but there a result of 0 means success with nothing sent.
struct Limit {
    const char* what;
    std::function<DWORD(DWORD hub)> call;
    DWORD result;  // 0: sent; 87: refused before anything is sent
};

TEST_F(HubSmbusTest, ArgumentLimitsAreCheckedBeforeAnythingIsSent) {
    Start();
    ReadyForWriting(kSlave);
    // Static so that the lambdas can use it without a capture; the local crc is why some rows need
    // [&]. It has 64 bytes to cover the largest length passed, 64 for the refused read.
    static BYTE data[64] = {};
    BYTE crc = 0;
    // Rows come in pairs around a limit. 0x3FFC3 + 61 is exactly 0x40000 and 0x7FFC1 + 63 is
    // exactly 0x80000, so both pass, while 0x7FFF0 + 17 is one byte too far. 0xFFFFFFF0 + 32 wraps
    // to 0x10 in 32 bits, so a check on the sum alone would wrongly accept it.
    const Limit limits[] = {
        {"flash write of 61", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x100, data, 61, kSlave); }, 0},
        {"flash write of 62", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x100, data, 62, kSlave); }, 87},
        {"flash write of nothing", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x100, nullptr, 1, kSlave); }, 87},
        {"flash write at 0x3FFC3", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x3FFC3, data, 61, kSlave); }, 0},
        {"flash write at 0x40000", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x40000, data, 1, kSlave); }, 87},
        {"flash write at 0x45000", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x45000, data, 61, kSlave); }, 87},
        {"memory write of 29", [](DWORD h) { return QnHub_SmbusWriteMemory(h, 0x10, data, 29, kSlave); }, 0},
        {"memory write of 30", [](DWORD h) { return QnHub_SmbusWriteMemory(h, 0x10, data, 30, kSlave); }, 87},
        {"memory write of nothing", [](DWORD h) { return QnHub_SmbusWriteMemory(h, 0x10, nullptr, 1, kSlave); }, 87},
        {"flash read of 63", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0, data, 63, kSlave); }, 0},
        {"flash read of 64", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0, data, 64, kSlave); }, 87},
        {"flash read into nothing", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0, nullptr, 1, kSlave); }, 87},
        {"flash read up to 0x80000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x7FFC1, data, 63, kSlave); }, 0},
        {"flash read across 0x80000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x7FFF0, data, 17, kSlave); }, 87},
        {"flash read at 0x80000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x80000, data, 1, kSlave); }, 87},
        {"flash read at 0x85000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x85000, data, 63, kSlave); }, 87},
        {"flash read at 0xFFFFFFF0",
         [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0xFFFFFFF0, data, 32, kSlave); }, 87},
        {"memory read into nothing", [](DWORD h) { return QnHub_SmbusReadMemory(h, 0, nullptr, 1, kSlave); }, 87},
        {"PHY read into nothing", [](DWORD h) { return QnHub_SmbusReadPhy(h, 0, nullptr, 1, kSlave); }, 87},
        {"IC status into nothing", [](DWORD h) { return QnHub_SmbusGetICStatus2(h, nullptr, 20, kSlave); }, 87},
        {"CRC of bank 0x10000",
         [&](DWORD h) { return QnHub_SmbusCheckCodeCRCValid(h, 0, 0x10000, 0x20000, kSlave, &crc); }, 87},
        {"CRC of 0x10000 bytes",
         [&](DWORD h) { return QnHub_SmbusCheckCodeCRCValid(h, 0, 0x20000, 0x10000, kSlave, &crc); }, 87},
        {"CRC into nothing",
         [](DWORD h) { return QnHub_SmbusCheckCodeCRCValid(h, 0, 0, 0x20000, kSlave, nullptr); }, 87},
        {"CRC of bank 0x20000",
         [&](DWORD h) { return QnHub_SmbusCheckCodeCRCValid(h, 0, 0x20000, 0x20000, kSlave, &crc); }, 0},
        {"block from nothing", [](DWORD h) { return QnHub_SmbusBlock(h, kSlave, 0x07, 0, 0, nullptr, 1, 0); }, 87},
        {"block of nothing", [](DWORD h) { return QnHub_SmbusBlock(h, kSlave, 0x07, 0, 0, nullptr, 0, 0); }, 0},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.what);
        Face().Trace().Clear();
        EXPECT_EQ(limit.call(Hub()), limit.result);
        // Checking the return code is not enough: a refused call must leave no setup at all, and
        // an accepted one exactly one. This is why the trace is cleared for each row.
        EXPECT_EQ(Setups().size(), limit.result == 0 ? 1u : 0u);
    }
    // A hub that is not open.
    EXPECT_EQ(QnHub_SmbusWriteFlash2(Hub() + 100, 0, data, 1, kSlave), 87u);
}

// One row of the wire-format table: a call, the setup packet it must produce, the bytes it sends
// and its time-out.
struct Encoding {
    const char* what;
    std::function<DWORD(DWORD hub)> call;
    // Fields in order: request type, request, value, index, length. For tunnelled requests the
    // value is the command in the high byte and the chip address in the low byte.
    SetupSeen setup;
    std::vector<BYTE> payload;  // the data stage sent, for a write
    DWORD timeoutMs;
    // The chip refuses this request in the state the table leaves it in
    // (no image to validate, no chip at the address): the call must fail.
    bool refused = false;
    // A reset: the table waits for the chip to come back and enables its
    // vendor commands again, as the engine does.
    bool restarts = false;
};

// The engine's unit loops end with a call for the remainder, also when it
// is 0: at the end of the windows that call succeeds and sends nothing,
// while any byte there is still refused.
TEST_F(HubSmbusTest, AZeroLengthRemainderPastTheWindowsSucceedsAndSendsNothing) {
    Start();
    ReadyForWriting(kSlave);
    static BYTE data[4] = {};
    // The last row shows that a null buffer is refused even with length 0. QnHub_SmbusBlock
    // differs: with a null buffer and length 0 it succeeds and still sends a setup.
    const Limit calls[] = {
        {"write of nothing at 0x40000", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x40000, data, 0, kSlave); }, 0},
        {"write of nothing at 0x7FFFF", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x7FFFF, data, 0, kSlave); }, 0},
        {"read of nothing at 0x80000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x80000, data, 0, kSlave); }, 0},
        {"read of nothing at 0xFFFFFFFF",
         [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0xFFFFFFFF, data, 0, kSlave); }, 0},
        {"write of a byte at 0x40000", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x40000, data, 1, kSlave); }, 87},
        {"read of a byte at 0x80000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x80000, data, 1, kSlave); }, 87},
        {"write of nothing from no data", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x40000, nullptr, 0, kSlave); },
         87},
    };
    for (const Limit& c : calls) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(Hub()), c.result);
        // The trace is not cleared between rows, so it must already be empty after ReadyForWriting
        // and stay so through the whole table.
        EXPECT_TRUE(Setups().empty()) << "nothing reaches the hub";
    }
}

TEST_F(HubSmbusTest, EachCallSendsItsCommandPayloadAndTimeOut) {
    Start();
    ReadyForWriting(kSlave);
    static BYTE data[61];
    // Distinct bytes from 0x80 to 0xBC, so a shifted or shortened payload cannot compare equal.
    for (int i = 0; i < 61; ++i) data[i] = static_cast<BYTE>(0x80 + i);
    static BYTE in[64];
    // The expected payload for a write at 0x1FFC0: offset 0xFFC0 low byte first, then the count
    // 0x3D, which is 61, then the data. That makes 64 bytes in all.
    std::vector<BYTE> unit = {0xC0, 0xFF, 0x3D};
    unit.insert(unit.end(), data, data + 61);
    // Row order matters, since each call changes the state the next one meets. Flash writes carry
    // the offset in the payload, flash reads in the setup's index: 0x2F000 becomes command 0x33
    // with index 0xF000. The CRC row packs bank 0x20000 as 1 above the first argument 3, giving
    // 0x0103.
    const Encoding encodings[] = {
        {"flash write 64 bytes below 0x20000",
         [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x1FFC0, data, 61, kSlave); },
         {0x40, 0xDC, 0x06CC, 0, 64}, unit, 5000},
        {"flash write at 0x35000", [](DWORD h) { return QnHub_SmbusWriteFlash2(h, 0x35000, data, 1, kSlave); },
         {0x40, 0xDC, 0x14CC, 0, 4}, {0x00, 0x50, 0x01, 0x80}, 5000},
        {"flash read at 0x2F000", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x2F000, in, 16, kSlave); },
         {0xC0, 0xEC, 0x33CC, 0xF000, 16}, {}, 5000},
        {"flash read at 0x7FFF0", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x7FFF0, in, 16, kSlave); },
         {0xC0, 0xEC, 0x2FCC, 0xFFF0, 16}, {}, 5000},
        {"flash read at 0x4ABCD", [](DWORD h) { return QnHub_SmbusReadFlash2(h, 0x4ABCD, in, 2, kSlave); },
         {0xC0, 0xEC, 0x32CC, 0xABCD, 2}, {}, 5000},
        {"vendor commands on", [](DWORD h) { return QnHub_SmbusVdCmdEnable2(h, 1, kSlave); },
         {0x40, 0xDC, 0x01CC, 0, 3}, {0xA2, 0xE4, 0x01}, 5000},
        {"select flash", [](DWORD h) { return QnHub_SmbusSelectFlash(h, 1, kSlave); },
         {0x40, 0xDC, 0x01CC, 0, 3}, {0x04, 0x01, 0x00}, 5000},
        {"reset to ROM code", [](DWORD h) { return QnHub_SmbusReset2Rom2(h, 0, kSlave); },
         {0x40, 0xDC, 0x02CC, 0, 3}, {0xA2, 0xE4, 0x00}, 5000, false, true},
        {"reset to flash code", [](DWORD h) { return QnHub_SmbusReset2Flash2(h, kSlave); },
         {0x40, 0xDC, 0x05CC, 0, 3}, {0xA2, 0xE4, 0x01}, 5000, false, true},
        {"erase", [](DWORD h) { return QnHub_SmbusEraseFlash2(h, 1, 25000, kSlave); },
         {0x40, 0xDC, 0x03CC, 0, 3}, {0xA2, 0xE4, 0x01}, 25000},
        {"download mode 2", [](DWORD h) { return QnHub_SmbusSetDLMode2(h, 1, 2, 3, kSlave); },
         {0x40, 0xDC, 0x10CC, 0, 3}, {1, 2, 3}, 5000},
        {"download mode 3", [](DWORD h) { return QnHub_SmbusSetDLMode3(h, 1, 2, kSlave); },
         {0x40, 0xDC, 0x10CC, 0, 3}, {1, 2, 0}, 5000},
        {"ISP validation", [](DWORD h) { return QnHub_SmbusISPValidation(h, 1, kSlave); },
         {0x40, 0xDC, 0x16CC, 0, 1}, {0x01}, 30000, true},
        {"MCU clock", [](DWORD h) { return QnHub_SmbusChangeMCUClk2(h, 5, kSlave); },
         {0x40, 0xDC, 0x1CCC, 0, 1}, {0x05}, 5000},
        {"memory write", [](DWORD h) { return QnHub_SmbusWriteMemory(h, 0x1234, data, 2, kSlave); },
         {0x40, 0xDC, 0x18CC, 0, 5}, {0x34, 0x12, 0x02, 0x80, 0x81}, 5000},
        {"memory read", [](DWORD h) { return QnHub_SmbusReadMemory(h, 0xABCD, in, 4, kSlave); },
         {0xC0, 0xEC, 0x38CC, 0xABCD, 4}, {}, 5000},
        {"PHY read", [](DWORD h) { return QnHub_SmbusReadPhy(h, 0x10, in, 2, kSlave); },
         {0xC0, 0xEC, 0x3BCC, 0x0010, 2}, {}, 5000},
        {"CRC of bank 0x20000",
         [](DWORD h) { return QnHub_SmbusCheckCodeCRCValid(h, 3, 0x20000, 0x20000, kSlave, in); },
         {0xC0, 0xEC, 0x35CC, 0x0103, 1}, {}, 5000},
        {"IC status", [](DWORD h) { return QnHub_SmbusGetICStatus2(h, in, 20, kSlave); },
         {0xC0, 0xEC, 0x3ACC, 0, 20}, {}, 5000},
        {"SMBus speed", [](DWORD h) { return QnHub_SmbusConfigIIC(h, 3); }, {0x40, 0xF6, 0, 3, 0}, {}, 5000},
        {"block write", [](DWORD h) { return QnHub_SmbusBlock(h, kSlave, 0x07, 0x34, 0x12, data, 1, 0); },
         {0x40, 0xDC, 0x07CC, 0x1234, 1}, {0x80}, 5000},
        {"block read", [](DWORD h) { return QnHub_SmbusBlock(h, 0xD6, 0x3A, 0, 0, in, 20, 1); },
         {0xC0, 0xEC, 0x3AD6, 0, 20}, {}, 5000, true},
    };
    for (const Encoding& e : encodings) {
        SCOPED_TRACE(e.what);
        Face().Trace().Clear();
        // A refused request still reaches the hub, so the checks on its setup and payload below
        // apply to it too.
        if (e.refused)
            EXPECT_EQ(e.call(Hub()), sim::USBD_STATUS_STALL_PID);
        else
            EXPECT_EQ(e.call(Hub()), 0u);
        const auto setups = Setups();
        // ASSERT, because the lines below index the first element.
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_EQ(setups[0].requestType, e.setup.requestType);
        EXPECT_EQ(setups[0].request, e.setup.request);
        EXPECT_EQ(setups[0].value, e.setup.value);
        EXPECT_EQ(setups[0].index, e.setup.index);
        EXPECT_EQ(setups[0].length, e.setup.length);
        const auto out = DataOut();
        // Reads and requests without a data stage may record no outgoing data, which counts as an
        // empty payload.
        EXPECT_EQ(out.empty() ? std::vector<BYTE>{} : out[0], e.payload);
        EXPECT_EQ(LastTimeoutMs(), e.timeoutMs);
        if (e.restarts) {
            // The chip does not answer until its reset delay has passed, and comes back with
            // vendor commands off, so later rows would fail without both steps. The setup of the
            // extra enable call is dropped by the next row's Clear.
            Sleep(static_cast<DWORD>(Chip(kSlave)->Settings().resetDelayMs));
            ASSERT_EQ(QnHub_SmbusVdCmdEnable2(Hub(), 1, kSlave), 0u);
        }
    }
}

TEST_F(HubSmbusTest, TheCallsDriveTheChipState) {
    Start();
    auto chip = Chip(kSlave);
    BYTE status[20] = {};
    ASSERT_EQ(QnHub_SmbusGetICStatus2(Hub(), status, 20, kSlave), 0u);
    EXPECT_EQ(status[0], 0) << "a blank chip runs its ROM code";
    // The shift binds tighter than the OR: byte 11 is the low half, 0x53, and byte 12 the high
    // half, 0x81.
    EXPECT_EQ(status[11] | status[12] << 8, 0x8153);

    ReadyForWriting(kSlave);
    // 0x20000 bytes fill exactly the first CRC bank, which leaves the bank at 0x20000 unwritten
    // for the second check.
    const std::vector<BYTE> image = sim::MakeStampedImage(0x20000, 7);
    WriteInUnits(0, image, 61);
    // Preset to a value neither check expects, so a call that succeeds without storing a result is
    // caught.
    BYTE crc = 0xEE;
    ASSERT_EQ(QnHub_SmbusCheckCodeCRCValid(Hub(), 0, 0, 0x20000, kSlave, &crc), 0u);
    EXPECT_EQ(crc, 2);
    ASSERT_EQ(QnHub_SmbusCheckCodeCRCValid(Hub(), 0, 0x20000, 0x20000, kSlave, &crc), 0u);
    EXPECT_EQ(crc, 0) << "nothing was written to bank 1";

    ASSERT_EQ(QnHub_SmbusReset2Flash2(Hub(), kSlave), 0u);
    EXPECT_TRUE(chip->FlashCodeRunning());
    // The chip already reports flash code as running, but requests fail until the reset delay is
    // over. A caller has to wait before it polls or sends anything else.
    EXPECT_NE(QnHub_SmbusGetICStatus2(Hub(), status, 20, kSlave), 0u) << "restarting";
    Sleep(static_cast<DWORD>(chip->Settings().resetDelayMs));
    ASSERT_EQ(QnHub_SmbusGetICStatus2(Hub(), status, 20, kSlave), 0u);
    EXPECT_EQ(status[0], 1);
    EXPECT_EQ(status[1], 0) << "vendor commands off after the reset";
    ASSERT_EQ(QnHub_SmbusVdCmdEnable2(Hub(), 1, kSlave), 0u);

    const BYTE ram[3] = {1, 2, 3};
    BYTE back[3] = {};
    ASSERT_EQ(QnHub_SmbusWriteMemory(Hub(), 0xDF36, ram, 3, kSlave), 0u);
    ASSERT_EQ(QnHub_SmbusReadMemory(Hub(), 0xDF36, back, 3, kSlave), 0u);
    EXPECT_THAT(back, ElementsAreArray(ram));
}

TEST_F(HubSmbusTest, AnImageForOneChipLeavesTheOtherUntouched) {
    Start(R"({
      "devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1,
         "smbus": [{"address": "CC"}, {"address": "D6"}]}
      ]
    })");
    ReadyForWriting(0xCC);
    ReadyForWriting(0xD6);
    // Preparing the chip also leaves entries in its record; clearing them lets the count below
    // cover the read-back alone.
    Chip(0xD6)->Trace().Clear();
    const std::vector<BYTE> image = Image(0x3000, 3);

    WriteInUnits(0x1000, image, 61, 0xCC);

    EXPECT_EQ(ReadInUnits(0x1000, image.size(), 63, 0xCC), image);
    EXPECT_EQ(ReadInUnits(0x1000, image.size(), 63, 0xD6), std::vector<BYTE>(image.size(), 0xFF));
    // 0x3000 is 12288 bytes, which takes 196 reads of up to 63 bytes. One entry more would mean
    // that a write meant for 0xCC also reached this chip.
    EXPECT_EQ(Chip(0xD6)->Trace().BytesOf("write").size(), (image.size() + 62) / 63) << "only the reads";
    // Looks at the whole flash directly, so a stray write outside the range read back above is
    // found too.
    const auto d6 = Chip(0xD6)->Flash(0).Contents();
    EXPECT_TRUE(std::all_of(d6.begin(), d6.end(), [](BYTE b) { return b == 0xFF; }));
}

TEST_F(HubSmbusTest, AnAddressWithoutAChipIsStalledByTheHub) {
    Start();
    // A pattern of nines shows whether the failed read touched the caller's buffer.
    BYTE buffer[8] = {9, 9, 9, 9, 9, 9, 9, 9};

    // The hub stalls the request: the call fails and moves nothing.
    EXPECT_EQ(QnHub_SmbusReadFlash2(Hub(), 0, buffer, 8, 0xD0), sim::USBD_STATUS_STALL_PID);
    EXPECT_THAT(buffer, ElementsAreArray({9, 9, 9, 9, 9, 9, 9, 9}));
    const auto stalls = Tunnel()->Trace().BytesOf("stall");
    ASSERT_EQ(stalls.size(), 1u);
    // The setup packet as raw bytes, with 16-bit fields low byte first: value 0x24D0 is read
    // command 0x24 for address 0xD0, index 0, length 8.
    EXPECT_THAT(stalls[0], ElementsAreArray({0xC0, 0xEC, 0xD0, 0x24, 0, 0, 8, 0}));
    // The test skips ReadyForWriting, so the record of the chip that is present must be empty: the
    // request was not passed on to the wrong address.
    EXPECT_TRUE(Chip(kSlave)->Trace().Entries().empty());
}

}  // namespace
