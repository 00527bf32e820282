// The CC relay end to end: QnHub_VDM* and QnHub_PD3* through the hub to
// the simulated PD controller on the hub port's CC line.
#include "devicelib/hub_vdm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hub_tunnel_bench.h"
#include "sim/firmware_image.h"
#include "platform/win_errors.h"

namespace {

using tunnel_test::SetupSeen;
using ::testing::ElementsAreArray;

// Fills the image with a pattern that differs from one 256-byte block to the next: i * 7 alone
// repeats every 256 bytes, and i >> 8 shifts each repeat by one. Byte 0 is 0 and byte 256 is 1
// (1792 cut to a byte is 0, plus 1), so data that lands a whole block away from its place does not
// compare equal.
std::vector<BYTE> Image(std::size_t size) {
    std::vector<BYTE> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    return image;
}

// Reaches the simulated chip from its CC side through Peer(), while the inherited Chip() finds a
// chip by its SMBus address. The tests drive the QnHub calls and then look at the chip's flash and
// state, or at the stalls the tunnel recorded.
class HubVdmTest : public tunnel_test::TunnelBench {
protected:
    std::shared_ptr<sim::PdController> Peer() { return Tunnel()->CcPeer(); }
    // A running total over the test: nothing here resets it, so expectations after successive
    // calls count up, as 1 and then 3.
    std::size_t Stalls() { return Tunnel()->Trace().BytesOf("stall").size(); }

    // GET_FW_ID, INITIATE with 8 zero bytes, the image in blocks of `unit`.
    void SendImage(const std::vector<BYTE>& image, DWORD unit) {
        const BYTE zeros[8] = {};
        ASSERT_EQ(QnHub_PD3GetFWID(Hub()), 0u);
        ASSERT_EQ(QnHub_PD3PDFUInit(Hub(), zeros, 8), 0u);
        // The position sent with each block is its offset in the image, and the last block may be
        // shorter: 0x8064 bytes in blocks of 256 go as 128 full blocks and one of 100 bytes at
        // 0x8000. A failed ASSERT leaves only this helper, and the calling test runs on.
        for (DWORD at = 0; at < image.size(); at += unit) {
            const DWORD n = std::min<DWORD>(unit, static_cast<DWORD>(image.size()) - at);
            ASSERT_EQ(QnHub_PD3PDFUData(Hub(), at, image.data() + at, n), 0u);
        }
    }
    // Erased flash reads 0xFF, so a single byte of another value anywhere in Flash(0) shows that
    // something was committed.
    bool FlashBlank() {
        const auto flash = Peer()->Flash(0).Contents();
        return std::all_of(flash.begin(), flash.end(), [](BYTE b) { return b == 0xFF; });
    }
};

// One row of the table: the call, the setup packet it must produce and the time-out it must hand
// to the driver. Rows leave out the two flags when both are false; a row that sets only restarts
// still has to spell out refused before it.
struct Encoding {
    const char* what;
    std::function<DWORD(DWORD hub)> call;
    SetupSeen setup;
    DWORD timeoutMs;
    // The chip refuses this request out of its update sequence (data before
    // an accepted start, validation of nothing): the call must fail.
    bool refused = false;
    // A reset: the table waits for the chip to come back and enables its
    // vendor commands again, as the engine does.
    bool restarts = false;
};

// Runs the whole table against one hub and one chip, so the rows depend on their order: vendor
// commands are enabled first, and a reset is followed by enabling them again before the next row.
// A new row must suit the state that the rows before it leave in the chip.
TEST_F(HubVdmTest, EachCallSendsItsRequestFieldsAndTimeOut) {
    Start();
    // Static, so the lambdas can use it without a capture. Reads and writes share it, which does
    // no harm because the data bytes are not compared here.
    static BYTE buffer[64] = {1, 2, 3};
    // A flash address is split over two fields: 0x34567 puts 0x03 in the high byte of value and
    // 0x4567 in index. A PDFU_DATA offset is split differently, with its lowest byte above the
    // message code 0x83 and the rest in index: 0x1234 gives value 0x3483 and index 0x0012, and
    // 0x123456 gives 0x5683 and 0x1234. The erase row shows the caller's 12000 going out as the
    // time-out.
    const Encoding encodings[] = {
        {"vendor commands on", [](DWORD h) { return QnHub_VDMVdCmdEnable(h, 3); }, {0x40, 0xA0, 1, 0xE4A2, 0}, 5000},
        {"reset to ROM", [](DWORD h) { return QnHub_VDMReset2Rom(h, 1); }, {0x40, 0xA1, 0x0300, 0xE4A2, 0}, 5000, false, true},
        {"erase", [](DWORD h) { return QnHub_VDMEraseFlash2(h, 12000, 1); }, {0x40, 0xA2, 1, 0xE4A2, 0}, 12000},
        {"flash write at 0x34567", [](DWORD h) { return QnHub_VDMWriteFlash(h, 0x34567, buffer, 16); },
         {0x40, 0xA3, 0x0300, 0x4567, 16}, 5000},
        {"flash read at 0x34567", [](DWORD h) { return QnHub_VDMReadFlash(h, 0x34567, buffer, 64); },
         {0xC0, 0xA4, 0x0300, 0x4567, 64}, 5000},
        {"reset to flash", [](DWORD h) { return QnHub_VDMReset2Flash(h); }, {0x40, 0xA5, 0x05D4, 0, 0}, 5000, false, true},
        {"IC status", [](DWORD h) { return QnHub_VDMGetICStatus(h, buffer, 20); }, {0xC0, 0xA6, 1, 0xE4A2, 20}, 5000},
        {"MCU clock", [](DWORD h) { return QnHub_VDMChangeMCUClk(h); }, {0x40, 0xA7, 0x10, 0xE4A2, 0}, 5000},
        {"memory read", [](DWORD h) { return QnHub_VDMReadMem(h, 0x1234, buffer, 20); },
         {0xC0, 0xA8, 0, 0x1234, 20}, 5000},
        {"memory write", [](DWORD h) { return QnHub_VDMWriteMem(h, 0x1234, buffer, 1); },
         {0x40, 0xA9, 0, 0x1234, 1}, 5000},
        {"select flash", [](DWORD h) { return QnHub_VDMSelectFlash(h, 1); }, {0x40, 0xAC, 1, 0xE4A2, 0}, 5000},
        {"GET_FW_ID", [](DWORD h) { return QnHub_PD3GetFWID(h); }, {0x40, 0x90, 0x0081, 0, 0}, 5000},
        {"PDFU_INITIATE", [](DWORD h) { return QnHub_PD3PDFUInit(h, buffer, 8); }, {0x40, 0x90, 0x0082, 0, 8}, 5000},
        {"PDFU_DATA at 0x1200", [](DWORD h) { return QnHub_PD3PDFUData(h, 0x1200, buffer, 64); },
         {0x40, 0x90, 0x0083, 0x0012, 64}, 5000, true},
        {"PDFU_DATA at 0x1234", [](DWORD h) { return QnHub_PD3PDFUData(h, 0x1234, buffer, 16); },
         {0x40, 0x90, 0x3483, 0x0012, 16}, 5000, true},
        {"PDFU_DATA at 0x123456", [](DWORD h) { return QnHub_PD3PDFUData(h, 0x123456, buffer, 16); },
         {0x40, 0x90, 0x5683, 0x1234, 16}, 5000, true},
        {"PDFU_VALIDATE", [](DWORD h) { return QnHub_PD3PDFUValidate(h); }, {0x40, 0x90, 0x0085, 0, 0}, 30000, true},
    };
    for (const Encoding& e : encodings) {
        SCOPED_TRACE(e.what);
        // Emptied for each row, so that the single setup packet expected below can only come from
        // this row's call.
        Face().Trace().Clear();
        // A refusal by the chip still travels over the bus, so the setup packet is checked for
        // these rows too.
        if (e.refused)
            EXPECT_EQ(e.call(Hub()), sim::USBD_STATUS_STALL_PID);
        else
            EXPECT_EQ(e.call(Hub()), 0u);
        const auto setups = Setups();
        ASSERT_EQ(setups.size(), 1u);
        EXPECT_EQ(setups[0].requestType, e.setup.requestType);
        EXPECT_EQ(setups[0].request, e.setup.request);
        EXPECT_EQ(setups[0].value, e.setup.value);
        EXPECT_EQ(setups[0].index, e.setup.index);
        EXPECT_EQ(setups[0].length, e.setup.length);
        // Must be read before the vendor commands are enabled again below, since that call sends a
        // request with a time-out of its own.
        EXPECT_EQ(LastTimeoutMs(), e.timeoutMs);
        if (e.restarts) {
            // The wait is taken from the simulated chip's own settings, so it follows any change
            // to the reset delay there.
            Sleep(static_cast<DWORD>(Peer()->Settings().resetDelayMs));
            ASSERT_EQ(QnHub_VDMVdCmdEnable(Hub(), 1), 0u);
        }
    }
}

// Covers arguments the library turns down by itself. Memory transfers are refused at 0 and at 21
// bytes, while the table above sends 20; null buffers are refused even with a valid length.
TEST_F(HubVdmTest, RefusedArgumentsSendNothing) {
    Start();
    static BYTE buffer[32] = {};
    const std::pair<const char*, std::function<DWORD(DWORD)>> calls[] = {
        {"memory write of 0", [](DWORD h) { return QnHub_VDMWriteMem(h, 0, buffer, 0); }},
        {"memory write of 21", [](DWORD h) { return QnHub_VDMWriteMem(h, 0, buffer, 21); }},
        {"memory write from nothing", [](DWORD h) { return QnHub_VDMWriteMem(h, 0, nullptr, 4); }},
        {"memory read of 0", [](DWORD h) { return QnHub_VDMReadMem(h, 0, buffer, 0); }},
        {"memory read of 21", [](DWORD h) { return QnHub_VDMReadMem(h, 0, buffer, 21); }},
        {"memory read into nothing", [](DWORD h) { return QnHub_VDMReadMem(h, 0, nullptr, 4); }},
        {"flash write from nothing", [](DWORD h) { return QnHub_VDMWriteFlash(h, 0, nullptr, 4); }},
        {"flash read into nothing", [](DWORD h) { return QnHub_VDMReadFlash(h, 0, nullptr, 4); }},
        {"IC status into nothing", [](DWORD h) { return QnHub_VDMGetICStatus(h, nullptr, 20); }},
        {"PDFU data from nothing", [](DWORD h) { return QnHub_PD3PDFUData(h, 0, nullptr, 4); }},
        {"flash write of 65537",
         [](DWORD h) {
             // The length field of a setup packet has 16 bits, so 65537 cut to fit would ask for 1
             // byte. The buffer really holds that many bytes, which leaves the length as the only
             // reason to refuse.
             static const std::vector<BYTE> image(65537);
             return QnHub_VDMWriteFlash(h, 0, image.data(), 65537);
         }},
    };
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        Face().Trace().Clear();
        // 87 is ERROR_INVALID_PARAMETER, a Win32 code and not a USB status, so a caller can tell
        // it from a stall.
        EXPECT_EQ(call(Hub()), 87u);
        EXPECT_TRUE(Setups().empty());
    }
}

TEST_F(HubVdmTest, AFirmwareUpdateLeavesTheImageInTheChipAfterValidate) {
    Start();
    const std::vector<BYTE> image = sim::MakeStampedImage(0x8064, 1);

    SendImage(image, 256);
    EXPECT_TRUE(FlashBlank()) << "nothing is committed before VALIDATE";
    ASSERT_EQ(QnHub_PD3PDFUValidate(Hub()), 0u);

    EXPECT_EQ(Stalls(), 0u);
    const auto flash = Peer()->Flash(0).Contents();
    // Compares only as many bytes as the image has; the flash is longer, and the next line checks
    // the first byte after the image, which must still be erased.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[image.size()], 0xFF);
    EXPECT_EQ(Peer()->PdfuState(), sim::PdController::Pdfu::Idle);
}

TEST_F(HubVdmTest, ADataBlockAtAWrongPositionIsRefusedAndNothingIsCommitted) {
    Start();
    const std::vector<BYTE> image = Image(2048);
    const BYTE zeros[8] = {};
    ASSERT_EQ(QnHub_PD3GetFWID(Hub()), 0u);
    ASSERT_EQ(QnHub_PD3PDFUInit(Hub(), zeros, 8), 0u);
    ASSERT_EQ(QnHub_PD3PDFUData(Hub(), 0, image.data(), 256), 0u);
    EXPECT_EQ(Stalls(), 0u);

    // 512 where 256 comes next: the hub stalls the block, the call returns
    // the stall, and the chip drops the update.
    EXPECT_EQ(QnHub_PD3PDFUData(Hub(), 512, image.data() + 512, 256), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(Stalls(), 1u);
    // 256 would have been the right position before the wrong block; it stalls now because the
    // update has already been dropped, so a caller has to start again from INITIATE.
    EXPECT_EQ(QnHub_PD3PDFUData(Hub(), 256, image.data() + 256, 256), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(QnHub_PD3PDFUValidate(Hub()), sim::USBD_STATUS_STALL_PID);

    EXPECT_EQ(Stalls(), 3u) << "the update ended at the wrong block";
    // The first block was accepted, yet it leaves no trace in flash, because accepted data is
    // committed only by VALIDATE.
    EXPECT_TRUE(FlashBlank());
}

// Skips both GET_FW_ID and INITIATE. Position 0 would be right for a first block, so the missing
// start is what gets it refused.
TEST_F(HubVdmTest, DataBeforeInitiateIsRefused) {
    Start();
    const BYTE block[16] = {};
    EXPECT_EQ(QnHub_PD3PDFUData(Hub(), 0, block, sizeof block), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(Stalls(), 1u);
    EXPECT_EQ(QnHub_PD3PDFUValidate(Hub()), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(Stalls(), 2u);
    EXPECT_TRUE(FlashBlank());
}

TEST_F(HubVdmTest, TheMessagesReachTheSameChipStateAsItsSmbusFace) {
    Start();
    const std::vector<BYTE> image = Image(4096);
    ASSERT_EQ(QnHub_VDMVdCmdEnable(Hub(), 1), 0u);
    // Here the time-out comes before the value that selects the flash, while the fixture's
    // QnHub_SmbusEraseFlash2 call passes 25000 after it. Both are plain numbers, so take care when
    // copying a call from one family to the other.
    ASSERT_EQ(QnHub_VDMEraseFlash2(Hub(), 25000, 0), 0u);
    ASSERT_EQ(QnHub_VDMWriteFlash(Hub(), 0x21000, image.data(), 4096), 0u);

    std::vector<BYTE> back(63);
    ASSERT_EQ(QnHub_SmbusReadFlash2(Hub(), 0x21000, back.data(), 63, 0xCC), 0u);
    // Iterates over the 63 bytes read back, so only the start of the image is compared on the
    // SMBus side; the CC read below covers all 4096.
    EXPECT_TRUE(std::equal(back.begin(), back.end(), image.begin()));
    std::vector<BYTE> vdmBack(4096);
    ASSERT_EQ(QnHub_VDMReadFlash(Hub(), 0x21000, vdmBack.data(), 4096), 0u);
    EXPECT_EQ(vdmBack, image);

    const BYTE ram[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    BYTE ramBack[4] = {};
    // Writes over the CC line and reads over SMBus, so the bytes match only if both ways reach the
    // same memory.
    ASSERT_EQ(QnHub_VDMWriteMem(Hub(), 0xABDA, ram, 4), 0u);
    ASSERT_EQ(QnHub_SmbusReadMemory(Hub(), 0xABDA, ramBack, 4, 0xCC), 0u);
    EXPECT_THAT(ramBack, ElementsAreArray(ram));
    EXPECT_EQ(Stalls(), 0u);
}

TEST_F(HubVdmTest, WithoutAChipOnTheCcLineTheHubStallsTheMessages) {
    Start(R"({
      "devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "smbus": [{"address": "CC"}]}
      ]
    })");
    // The results are left unchecked; the test rests on the two stalls and on the chip's vendor
    // level staying 0. The chip still answers to 0xCC on SMBus, which is how Chip() finds it
    // without a CC peer.
    QnHub_VDMVdCmdEnable(Hub(), 1);
    QnHub_PD3GetFWID(Hub());
    EXPECT_EQ(Stalls(), 2u);
    EXPECT_EQ(Chip(0xCC)->VendorLevel(), 0);
}

}  // namespace
