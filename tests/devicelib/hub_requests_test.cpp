// The hub family's vendor requests end to end: the real frame, transport
// and proxy driver, and the bench's hub chip answering them.
#include "devicelib/hub_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "devicelib/hub_api.h"
#include "devicelib/msg.h"
#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/win_errors.h"
#include "sim/firmware_image.h"
#include "sim/bench.h"
#include "sim/hub_chip.h"
#include "sim/kov_upx_driver.h"
#include "tests/support/hub_bench_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<BYTE>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reset hub leaves after 50 ms and is back 1000 ms later; the Sleep calls of 50, 1000 and 1050
// in the tests are matched to these numbers. The chip text is pasted in unquoted, so it has to be
// a complete JSON object.
std::string BenchWith(const std::string& chip) {
    return R"({"machine": {"arch": "x64"}, "hotplug": {"resetLeaveMs": 50, "resetReturnMs": 1000},
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "chip": )" +
           chip + R"(}
  ]})";
}

const char* const kRomChip = R"({"code": "rom", "efuseSize": 8192})";

// Builds the eight bytes of a USB setup packet, each word low byte first: Packet(0xC0, 0xD8,
// 0xF000, 0x0001, 4096) is C0 D8 00 F0 01 00 00 10.
Bytes Packet(BYTE type, BYTE request, WORD value, WORD index, WORD length) {
    return {type, request, LOBYTE(value), HIBYTE(value), LOBYTE(index), HIBYTE(index), LOBYTE(length), HIBYTE(length)};
}

// A valid image where the size allows one, else recognisable bytes.
Bytes Image(std::size_t size, BYTE seed) {
    if (size >= sim::kImageMinLength && size <= sim::kImageBankSize) return sim::MakeStampedImage(size, seed);
    Bytes bytes(size);
    // The remainder by 251 keeps the pattern from repeating in step with 4096-byte pieces, so a
    // piece put in the wrong place shows. It also never gives 0xFF, the value of erased flash.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>((i * 13 + seed) % 251);
    return bytes;
}

class HubRequestsTest : public HubBenchFixture {
protected:
    // The capture is a member of this fixture, so it has to leave the message list before it is
    // destroyed. Tests that tear down each case by hand run this twice in a row at the end.
    void TearDown() override {
        CMsg::GetInstance()->RemoveResponder(&log);
        HubBenchFixture::TearDown();
    }

    // A bench with one maker's hub, open, its requests traced from here on.
    void StartHub(const std::string& chipJson = kRomChip) {
        Start(BenchWith(chipJson));
        ASSERT_TRUE(QnHub_InitDevice(false));
        CMsg::GetInstance()->AddResponder(&log);
        hub = Open();
        ASSERT_NE(hub, 0u);
        chip = sim::Bench::Current()->HubChipOf("hub");
        // Opening is over at this point, so Sent() and the log hold only what the test itself
        // causes.
        ClearSent();
    }

    // Gives the device instance, or 0 when no hub can be opened, which the reset tests use to see
    // that it is away.
    static DWORD Open() {
        DWORD index = 0;
        return QnHub_Open(&index, false);
    }

    // Every setup packet the proxy driver passed to the hub.
    static std::vector<Bytes> Sent() { return sim::RunningKovUpx()->Trace().BytesOf("setup"); }
    // Empties the driver's trace and the log together. The chip keeps a trace of its own, which
    // this leaves alone.
    void ClearSent() {
        sim::RunningKovUpx()->Trace().Clear();
        log.Clear();
    }
    // The time-out of each request record the driver received (x64 layout).
    static std::vector<DWORD> Timeouts() {
        std::vector<DWORD> out;
        // The time-out is the four bytes from offset 32, low byte first: 88 13 00 00 is 5000. The
        // top byte is cast before the shift because a promoted int would overflow from 0x80
        // upwards.
        for (const Bytes& record : sim::RunningKovUpx()->Trace().BytesOf("send"))
            out.push_back(record[32] | record[33] << 8 | record[34] << 16 | static_cast<DWORD>(record[35]) << 24);
        return out;
    }

    // A node can still be found while the device is away, so the present flag decides; it is read
    // only when the lookup succeeded.
    static bool NodePresent() {
        platform::DeviceNode node;
        auto& tree = sim::Bench::Current()->Tree();
        return tree.Node(tree.DevInstOf("hub"), &node) && node.present;
    }

    // Makes the hub's n-th request from now fail as a dead device would.
    static void FailNthRequestFromNow(std::uint64_t n, DWORD error) {
        // The fault is set by absolute request number: after 10 requests, n = 2 makes the twelfth
        // fail. Requests sent between this call and the one under test count too.
        auto faults = sim::Bench::Current()->Faults("hub");
        faults->FailRequest(faults->RequestCount() + n, error);
    }

    LogCapture log;
    DWORD hub = 0;
    std::shared_ptr<sim::HubChip> chip;
};

// ---- What goes on the wire ----

TEST_F(HubRequestsTest, PagedTransfersGoOutInPiecesOf4096BytesInAscendingOrder) {
    struct Case {
        const char* name;
        std::function<DWORD(DWORD hub, DWORD address, BYTE* buffer, DWORD length)> call;
        DWORD address;
        DWORD length;
        std::vector<Bytes> sent;
    };
    auto write = [](DWORD (*f)(DWORD, DWORD, const BYTE*, DWORD)) {
        return [f](DWORD h, DWORD a, BYTE* b, DWORD l) { return f(h, a, b, l); };
    };
    // A flash address is split, low 16 bits in the value and the rest in the index: 0x1F000 goes
    // out as 0xF000 and 1, and 10000 bytes make pieces of 4096, 4096 and 1808. Memory and e-fuse
    // put the address in the index, EEPROM in the value. Pieces are counted from the start address
    // and not aligned to 4096, as the EEPROM read from 0x0F00 to 0x1F00 shows.
    const std::vector<Case> cases = {
        {"flash read across 64 KB", QnHub_ReadFlash2, 0x1F000, 10000,
         {Packet(0xC0, 0xD8, 0xF000, 0x0001, 4096), Packet(0xC0, 0xD8, 0x0000, 0x0002, 4096),
          Packet(0xC0, 0xD8, 0x1000, 0x0002, 1808)}},
        {"e-fuse write", write(QnHub_WriteEfuse), 0, 5000,
         {Packet(0x40, 0xC5, 0, 0x0000, 4096), Packet(0x40, 0xC5, 0, 0x1000, 904)}},
        {"nothing", QnHub_ReadFlash2, 0x1000, 0, {}},
        {"exactly one piece", write(QnHub_WriteFlash2), 0x30000, 4096, {Packet(0x40, 0xC8, 0x0000, 0x0003, 4096)}},
        {"one byte more", QnHub_ReadFlash2, 0, 4097,
         {Packet(0xC0, 0xD8, 0x0000, 0, 4096), Packet(0xC0, 0xD8, 0x1000, 0, 1)}},
        {"memory read", QnHub_ReadMem, 0xABE8, 4, {Packet(0xC0, 0x0D, 0, 0xABE8, 4)}},
        {"memory write", write(QnHub_WriteMem), 0xDF36, 1, {Packet(0x40, 0x0E, 0, 0xDF36, 1)}},
        {"EEPROM read", QnHub_ReadEEPROM, 0x0F00, 0x1100,
         {Packet(0xC0, 0x04, 0x0F00, 0, 4096), Packet(0xC0, 0x04, 0x1F00, 0, 0x100)}},
        {"EEPROM write", write(QnHub_WriteEEPROM), 0x0008, 8, {Packet(0x40, 0x05, 0x0008, 0, 8)}},
        {"e-fuse read", QnHub_ReadEfuse, 0x10, 40, {Packet(0xC0, 0xD5, 0, 0x10, 40)}},
    };
    StartHub();
    // Vendor commands are off after a start, and the chip would refuse the flash write in the
    // table.
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSent();
        // The extra byte gives the zero-length case a real buffer, since data() of an empty vector
        // may be null.
        Bytes buffer(c.length + 1, 0);
        EXPECT_EQ(c.call(hub, c.address, buffer.data(), c.length), 0u);
        EXPECT_EQ(Sent(), c.sent);
        // And the chip took every piece.
        for (const auto& entry : chip->Trace().Entries()) EXPECT_EQ(entry.what, "done");
        // ClearSent does not touch this trace, so without this line a later case would check the
        // earlier entries again.
        chip->Trace().Clear();
    }
}

TEST_F(HubRequestsTest, SixteenBitAddressesThatWouldWrapAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<DWORD(DWORD address, DWORD length)> call;
        DWORD address;
        DWORD length;
        DWORD result;
    };
    // Larger than the longest transfer in the table, so a request that was let through would still
    // stay inside the buffer.
    Bytes buffer(0x20000);
    // The end may reach 0x10000 but not pass it: 0xFFF0 with 0x10 bytes stops at the last byte,
    // 0xFFFF, and with 0x11 is refused. A length of 0 succeeds even at 0x20000, since there is
    // nothing to move.
    const std::vector<Case> cases = {
        {"memory to the last byte", [&](DWORD a, DWORD l) { return QnHub_ReadMem(hub, a, buffer.data(), l); },
         0xFFF0, 0x10, 0},
        {"memory one past", [&](DWORD a, DWORD l) { return QnHub_ReadMem(hub, a, buffer.data(), l); }, 0xFFF0, 0x11,
         ERROR_INVALID_PARAMETER},
        {"memory above 64 KB", [&](DWORD a, DWORD l) { return QnHub_WriteMem(hub, a, buffer.data(), l); }, 0x1ABE8,
         4, ERROR_INVALID_PARAMETER},
        {"EEPROM", [&](DWORD a, DWORD l) { return QnHub_WriteEEPROM(hub, a, buffer.data(), l); }, 0xF000, 0x1001,
         ERROR_INVALID_PARAMETER},
        {"e-fuse", [&](DWORD a, DWORD l) { return QnHub_ReadEfuse(hub, a, buffer.data(), l); }, 0x0001, 0xFFFF + 1,
         ERROR_INVALID_PARAMETER},
        {"nothing to move", [&](DWORD a, DWORD l) { return QnHub_WriteEfuse(hub, a, buffer.data(), l); }, 0x20000, 0,
         0},
    };
    // Both memories are given the full 64 KB, so that a refusal comes from the address check and
    // not from the size of the chip.
    StartHub(R"({"code": "rom", "efuseSize": 65536, "eepromSize": 65536})");
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearSent();
        EXPECT_EQ(c.call(c.address, c.length), c.result);
        // Only refusals are checked for silence, because the first case is meant to send its
        // request.
        if (c.result != 0) {
            EXPECT_THAT(Sent(), IsEmpty());
        }
    }
    // The refusal says why.
    ClearSent();
    QnHub_ReadEfuse(hub, 1, buffer.data(), 0x10000);
    EXPECT_EQ(log.Count("QnHub_ReadEfuse, Address 0x1 with length 0x10000 runs past 0xFFFF\n", LOG_LEVEL_ERROR), 1);
}

TEST_F(HubRequestsTest, EachRequestCarriesItsFieldsAndTimeOut) {
    struct Case {
        const char* name;
        std::function<DWORD(DWORD hub)> call;
        Bytes setup;
        DWORD timeout;
    };
    BYTE block[32];
    BYTE answer = 0;
    // Where two arguments share the value word, the first is the low byte: mode 1 with address
    // 0x22 gives 0x2201, and reset code 1, 2 gives 0x0201. The CRC check puts the bank number in
    // the high byte, so 3 with address 0x20000 gives 0x0103. Erase alone takes its time-out from
    // the caller; the others use 5000.
    const std::vector<Case> cases = {
        {"vendor commands on", [](DWORD h) { return QnHub_VdCmdEnable(h, 1); }, Packet(0x40, 0x02, 1, 0xE4A2, 0), 5000},
        {"MCU clock", [](DWORD h) { return QnHub_ChangeMCUClk(h, 0x37); }, Packet(0x40, 0x06, 0x37, 0, 0), 5000},
        {"download slave address", [](DWORD h) { return QnHub_SetDLSlaveAddr(h, 1, 0x22); },
         Packet(0x40, 0x08, 0x2201, 0, 0), 5000},
        {"the sub-device's", [](DWORD h) { return QnHub_SetDLSlaveAddrSub(h, 2, 0xD4); },
         Packet(0x40, 0x0F, 0xD402, 0, 0), 5000},
        {"status", [&](DWORD h) { return QnHub_Status(h, block, 20); }, Packet(0xC0, 0x09, 0, 0, 20), 5000},
        {"vendor setting", [&](DWORD h) { return QnHub_GetVendorSetting(h, block, 16); },
         Packet(0xC0, 0x0B, 0, 0, 16), 5000},
        {"IC status", [&](DWORD h) { return QnHub_GetICStatus(h, block, 32); }, Packet(0xC0, 0x0C, 0, 0, 32), 5000},
        {"erase", [](DWORD h) { return QnHub_EraseFlash2(h, 1, 12345); }, Packet(0x40, 0xE8, 1, 0, 0), 12345},
        {"ISP validation", [](DWORD h) { return QnHub_ISPValidation(h, 1); }, Packet(0x40, 0xD9, 1, 0, 0), 5000},
        {"CRC of bank 0", [&](DWORD h) { return QnHub_CheckCodeCRCValid(h, 0, 0, 0x20000, &answer); },
         Packet(0xC0, 0xF4, 0x0000, 0, 1), 5000},
        {"CRC of bank 1", [&](DWORD h) { return QnHub_CheckCodeCRCValid(h, 3, 0x20000, 0x20000, &answer); },
         Packet(0xC0, 0xF4, 0x0103, 0, 1), 5000},
        {"I2C master check", [](DWORD h) { return QnHub_CheckI2CMaster(h, 0x5A); }, Packet(0x40, 0xDE, 0x5A, 0, 0),
         5000},
        {"firmware reset", [](DWORD h) { return QnHub_FWReset(h, 0x0085); }, Packet(0x40, 0x00, 0x0085, 0, 0), 5000},
        {"software reset", [](DWORD h) { return QnHub_SWReset(h); }, Packet(0x40, 0x01, 0, 0, 0), 5000},
        {"reset code", [](DWORD h) { return QnHub_ResetCode(h, 1, 2); }, Packet(0x40, 0xE9, 0x0201, 0, 0), 5000},
    };
    StartHub();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A reset dropped the record: open again once the hub is back.
        if (!g_QnHubDevList.FindDev(hub, nullptr)) {
            Sleep(1050);
            hub = Open();
            ASSERT_NE(hub, 0u);
        }
        // Clearing comes after the reopening, so that only the request of this case is compared.
        ClearSent();
        // The result is ignored on purpose: this test is about what goes out, whether or not the
        // chip accepts it.
        c.call(hub);
        EXPECT_THAT(Sent(), ElementsAre(c.setup));
        EXPECT_THAT(Timeouts(), ElementsAre(c.timeout));
    }
}

TEST_F(HubRequestsTest, TheI2cMasterGetsRawSetupPackets) {
    StartHub();
    EXPECT_EQ(QnHub_I2CConfig(hub, 0x12, 1, 3), 0u);
    EXPECT_THAT(Sent(), ElementsAre(Bytes{0x40, 0xF6, 0x01, 0x12, 0x83, 0x80, 0x00, 0x00}));

    ClearSent();
    BYTE data[6] = {1, 2, 3, 4, 5, 6};
    // No I2C slave sits behind the bench's master: the transfers fail with
    // the URB's status, after going out as they should.
    EXPECT_EQ(QnHub_I2CWrite(hub, 0x04030201, data, 6), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(QnHub_I2CRead(hub, 0xB2, data, 4), sim::USBD_STATUS_STALL_PID);
    // The register number fills the value and index words, low byte first: 0x04030201 goes out as
    // 01 02 03 04, and 0xB2 as B2 00 00 00. The length follows in the last two bytes.
    EXPECT_THAT(Sent(), ElementsAre(Bytes{0x40, 0xC6, 0x01, 0x02, 0x03, 0x04, 0x06, 0x00},
                                    Bytes{0xC0, 0xD6, 0xB2, 0x00, 0x00, 0x00, 0x04, 0x00}));
    EXPECT_EQ(log.Count("QnHub_I2CWrite, I2C Write Fail\n", LOG_LEVEL_ERROR), 1);
    EXPECT_EQ(log.Count("QnHub_I2CRead, I2C Read Fail\n", LOG_LEVEL_ERROR), 1);

    // A null buffer is refused before anything is sent.
    ClearSent();
    EXPECT_EQ(QnHub_I2CRead(hub, 1, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QnHub_I2CWrite(hub, 1, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_THAT(Sent(), IsEmpty());
    // A null buffer logs the same line as a failed transfer, so the return code is what tells the
    // two apart.
    EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{{LOG_LEVEL_ERROR, "QnHub_I2CRead, I2C Read Fail\n"},
                                                         {LOG_LEVEL_ERROR, "QnHub_I2CWrite, I2C Write Fail\n"}}));
}

TEST_F(HubRequestsTest, TheCrcCheckRefusesOtherBanksAndLengthsBeforeSending) {
    StartHub();
    BYTE answer = 0x77;
    struct Case {
        DWORD bank;
        DWORD length;
        const char* line;
    };
    // Only the bank starts 0 and 0x20000 pass, and only with a length of exactly 0x20000. Each row
    // breaks one of the two rules, so it is clear which check refused it.
    const Case cases[] = {
        {0x10000, 0x20000, "QnHub_CheckCodeCRCValid, QnHub_CheckCodeCRCValid invalid address 0x10000\n"},
        {0x40000, 0x20000, "QnHub_CheckCodeCRCValid, QnHub_CheckCodeCRCValid invalid address 0x40000\n"},
        {0, 0x1FFFF, "QnHub_CheckCodeCRCValid, QnHub_CheckCodeCRCValid invalid data length 0x1ffff\n"},
        {0x20000, 0x10000, "QnHub_CheckCodeCRCValid, QnHub_CheckCodeCRCValid invalid data length 0x10000\n"},
    };
    for (const Case& c : cases) {
        ClearSent();
        EXPECT_EQ(QnHub_CheckCodeCRCValid(hub, 0, c.bank, c.length, &answer), ERROR_INVALID_PARAMETER);
        EXPECT_THAT(Sent(), IsEmpty());
        EXPECT_EQ(log.Count(c.line, LOG_LEVEL_DETAIL), 1) << c.line;
    }
    // A refused check leaves the caller's byte alone, so it must not be read as a verdict unless
    // the call returned 0.
    EXPECT_EQ(answer, 0x77);
}

// ---- What the chip makes of it ----

TEST_F(HubRequestsTest, AnImageWrittenAfterAnEraseReadsBackAndOneWrittenWithoutDoesNot) {
    StartHub();
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    // A full bank of 0x20000 bytes, the one length that the CRC check further down accepts.
    const Bytes image = Image(0x20000, 1);
    ASSERT_EQ(QnHub_EraseFlash2(hub, 1, 30000), 0u);
    ASSERT_EQ(QnHub_WriteFlash2(hub, 0, image.data(), static_cast<DWORD>(image.size())), 0u);
    Bytes back(image.size());
    ASSERT_EQ(QnHub_ReadFlash2(hub, 0, back.data(), static_cast<DWORD>(back.size())), 0u);
    EXPECT_EQ(back, image);
    BYTE crc = 0;
    ASSERT_EQ(QnHub_CheckCodeCRCValid(hub, 0, 0, 0x20000, &crc), 0u);
    // The return value says only that the chip answered; the verdict is in the byte. It is 2 for
    // this intact image and 1 for the spoiled one below.
    EXPECT_EQ(crc, 2);

    // A newer image over the old one, without the erase: the cells only
    // lose bits, and the read-back shows it.
    const Bytes newer = Image(0x20000, 77);
    ASSERT_EQ(QnHub_WriteFlash2(hub, 0, newer.data(), static_cast<DWORD>(newer.size())), 0u);
    ASSERT_EQ(QnHub_ReadFlash2(hub, 0, back.data(), static_cast<DWORD>(back.size())), 0u);
    EXPECT_NE(back, newer);
    Bytes anded(image.size());
    // Programming can turn a 1 into a 0 but not back, so each cell ends as the AND of both images:
    // 0x5A over 0x3C leaves 0x18.
    for (std::size_t i = 0; i < image.size(); ++i) anded[i] = image[i] & newer[i];
    EXPECT_EQ(back, anded);
    ASSERT_EQ(QnHub_CheckCodeCRCValid(hub, 0, 0, 0x20000, &crc), 0u);
    EXPECT_EQ(crc, 1);
}

TEST_F(HubRequestsTest, ARequestTheChipRefusesIsAFailure) {
    StartHub();
    // Vendor commands are off after every start: erase and write are refused.
    const Bytes image = Image(0x1000, 5);
    EXPECT_NE(QnHub_EraseFlash2(hub, 1, 30000), 0u);
    EXPECT_NE(QnHub_WriteFlash2(hub, 0, image.data(), static_cast<DWORD>(image.size())), 0u);
    Bytes back(image.size());
    // Switched on only now, after both refusals, for the read-back that looks for traces of the
    // write.
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    ASSERT_EQ(QnHub_ReadFlash2(hub, 0, back.data(), static_cast<DWORD>(back.size())), 0u);
    // A new bench's flash is erased: not one byte of the image may be there.
    EXPECT_EQ(back, Bytes(image.size(), 0xFF)) << "nothing was written";
}

TEST_F(HubRequestsTest, AnEfuseWriteThatWouldClearASetBitLeavesItSet) {
    StartHub();
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    const BYTE first[2] = {0x81, 0x00};
    const BYTE second[2] = {0x00, 0x42};
    // Both writes report success although the second asks to clear bits.
    ASSERT_EQ(QnHub_WriteEfuse(hub, 8, first, 2), 0u);
    ASSERT_EQ(QnHub_WriteEfuse(hub, 8, second, 2), 0u);
    BYTE back[3] = {};
    ASSERT_EQ(QnHub_ReadEfuse(hub, 8, back, 3), 0u);
    // E-fuse bits go only from 0 to 1, the opposite of flash, so each byte is the OR of what was
    // written: 0x81 with 0x00, then 0x00 with 0x42. The third byte was not written and reads 0.
    EXPECT_THAT(back, ElementsAre(0x81, 0x42, 0x00));
}

TEST_F(HubRequestsTest, TheFirstFailingPieceEndsTheTransfer) {
    StartHub();
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    ClearSent();
    // Set after the enable request, so the count starts with the first piece of the read and the
    // fault falls on the second.
    FailNthRequestFromNow(2, ERROR_GEN_FAILURE);
    Bytes buffer(3 * 4096);
    EXPECT_EQ(QnHub_ReadFlash2(hub, 0, buffer.data(), 3 * 4096), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // The second piece reached the hub and failed there; no third followed.
    EXPECT_THAT(Sent(), ElementsAre(Packet(0xC0, 0xD8, 0, 0, 4096), Packet(0xC0, 0xD8, 0x1000, 0, 4096)));
    // The line is logged once for each piece before it is sent, so two lines agree with the two
    // packets above.
    EXPECT_EQ(log.Count("QnHub_ReadFlash2, QnHub_ReadFlash2 -> RequestType: 0xc0, Request: 0xd8\n", LOG_LEVEL_INFO),
              2);
    EXPECT_EQ(log.Count("QnHub_ReadFlash2, Send VdCmd Fail,ErrorCode:0x1f\n", LOG_LEVEL_ERROR), 1);
}

// ---- The engine's USB flows under the chip's rules ----

// Reopens the hub after a reset, once it is back.
DWORD ReopenAfterReset() {
    // This covers the 50 ms to leave and the 1000 ms away. Opened sooner, the hub is not found,
    // the result is 0, and the caller's check for the old device instance fails.
    Sleep(1050);
    DWORD index = 0;
    return QnHub_Open(&index, false);
}

TEST_F(HubRequestsTest, ASingleBankUpdateGoesThroughRomCode) {
    StartHub(R"({"code": "flash"})");
    BYTE status[31] = {};
    // Open: vendor commands on, IC status; flash code runs, so reset to ROM.
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    ASSERT_EQ(QnHub_GetICStatus(hub, status, 31), 0u);
    // Byte 0 is 1 while flash code runs and 0 while ROM code runs; the same byte is read again
    // after each reset below.
    ASSERT_EQ(status[0], 1);
    ASSERT_EQ(QnHub_FWReset(hub, 0), 0u);
    ASSERT_EQ(hub = ReopenAfterReset(), 3u);
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    ASSERT_EQ(QnHub_GetICStatus(hub, status, 31), 0u);
    ASSERT_EQ(status[0], 0);
    // ROM code gives bank 0 without looking at byte 14. The formula for flash code is exercised by
    // the dual-bank test.
    const DWORD bank = (status[0] & 3) ? (16 - status[14]) * 0x2000 : 0;
    ASSERT_EQ(bank, 0u);

    // Keep the data areas, erase, write the image with its tag held back.
    BYTE keep1[22], keep2[22];
    // These are the last 22 bytes of each bank, since 0x1FFEA + 22 is 0x20000. They have to be
    // read before the erase.
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    ASSERT_EQ(QnHub_ReadFlash2(hub, 0x1FFEA, keep1, 22), 0u);
    ASSERT_EQ(QnHub_ReadFlash2(hub, 0x3FFEA, keep2, 22), 0u);
    ASSERT_EQ(QnHub_EraseFlash2(hub, 1, 30000), 0u);
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    Bytes image = Image(0x10000, 3);
    const DWORD tag = sim::kTagBlockAt;
    // 0xFF leaves these two cells erased, so the marker can be written later without another
    // erase. Until then the image in flash has no valid tag, and an update that stops half-way
    // does not leave one that looks complete.
    image[tag] = 0xFF;
    image[tag + 1] = 0xFF;
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    ASSERT_EQ(QnHub_WriteFlash2(hub, bank, image.data(), static_cast<DWORD>(image.size())), 0u);
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    Bytes back(image.size());
    ASSERT_EQ(QnHub_ReadFlash2(hub, bank, back.data(), static_cast<DWORD>(back.size())), 0u);
    EXPECT_EQ(back, image);
    const BYTE marker[2] = {0x55, 0xAA};
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    // The marker goes in after the image has been read back. The offset of the tag serves as the
    // flash address as it stands because the bank is 0.
    ASSERT_EQ(QnHub_WriteFlash2(hub, tag, marker, 2), 0u);
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    // The kept data goes back at level 1.
    ASSERT_EQ(QnHub_WriteFlash2(hub, 0x1FFEA, keep1, 22), 0u);
    ASSERT_EQ(QnHub_WriteFlash2(hub, 0x3FFEA, keep2, 22), 0u);
    // With 1 as its first argument this starts flash code, where the 0 in the reset tests leads to
    // ROM code.
    ASSERT_EQ(QnHub_ResetCode(hub, 1, 1), 0u);

    ASSERT_EQ(hub = ReopenAfterReset(), 3u);
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    ASSERT_EQ(QnHub_GetICStatus(hub, status, 31), 0u);
    EXPECT_EQ(status[0], 1);
    BYTE word[2] = {};
    ASSERT_EQ(QnHub_ReadFlash2(hub, tag, word, 2), 0u);
    EXPECT_THAT(word, ElementsAre(0x55, 0xAA));
    // The chip object lives through both resets, so its trace covers the whole update, and a
    // single refused request anywhere in it fails the test.
    EXPECT_THAT(chip->Trace().Entries(), ::testing::Each(::testing::Field(&sim::TracedRequest::what, "done")));
}

TEST_F(HubRequestsTest, ADualBankUpdateWritesTheOtherBankFromFlashCode) {
    StartHub(R"({"dualBank": true, "code": "flash", "runningBank": 0, "verify": "crc"})");
    BYTE status[31] = {};
    // Round 0 runs from bank 0 and writes the upper one; round 1 runs from the bank just written
    // and goes back to the lower, so both directions are covered.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
        ASSERT_EQ(QnHub_GetICStatus(hub, status, 31), 0u);
        ASSERT_EQ(status[13] & 0x06, 0x06);  // two banks, verified by CRC
        // Byte 14 gives the place of the running code in units of 0x2000: 0 leads to (16 - 0) *
        // 0x2000 = 0x20000, and 16 leads to 0.
        const DWORD bank = (status[0] & 3) ? (16 - status[14]) * 0x2000 : 0;
        EXPECT_EQ(bank, round == 0 ? 0x20000u : 0u);
        // No reset to ROM and no erase: the write goes to the other bank.
        const Bytes image = Image(0x20000, static_cast<BYTE>(10 + round));
        ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
        ASSERT_EQ(QnHub_WriteFlash2(hub, bank, image.data(), static_cast<DWORD>(image.size())), 0u);
        ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
        BYTE crc = 0;
        ASSERT_EQ(QnHub_CheckCodeCRCValid(hub, 0, bank, 0x20000, &crc), 0u);
        // In round 1 the bank written to held the first image, so a verdict of 2 there shows that
        // this write needs no erase of its own.
        EXPECT_EQ(crc, 2);
        // The old image's tag word is zeroed so that it never starts again.
        const BYTE zero[2] = {0, 0};
        ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
        // Taking the bank from 0x27EF0 always hits the image that was running: 0x7EF0 after a
        // write to 0x20000, and 0x27EF0 after a write to 0. Zeros only clear bits, so no erase is
        // needed. This comes after the CRC check because it retires the one image known to start.
        ASSERT_EQ(QnHub_WriteFlash2(hub, 0x27EF0 - bank, zero, 2), 0u);
        ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
        ASSERT_EQ(QnHub_ResetCode(hub, 1, 1), 0u);
        ASSERT_EQ(hub = ReopenAfterReset(), 3u);
        EXPECT_EQ(chip->RunningBank(), bank == 0 ? 0 : 1);
    }
    EXPECT_THAT(chip->Trace().Entries(), ::testing::Each(::testing::Field(&sim::TracedRequest::what, "done")));
}

// ---- Resets ----

TEST_F(HubRequestsTest, AResetDropsTheRecordAndTheHubReturnsInTheNewCodeState) {
    struct Case {
        const char* name;
        std::function<DWORD(DWORD hub)> reset;
        const char* chip;
        BYTE codeAfter;  // IC status byte 0
    };
    const Case cases[] = {
        {"software reset", QnHub_SWReset, R"({"code": "rom"})", 0},
        {"firmware reset", [](DWORD h) { return QnHub_FWReset(h, 0); }, R"({"code": "flash"})", 0},
        {"reset to ROM code", [](DWORD h) { return QnHub_ResetCode(h, 0, 0); }, R"({"code": "flash"})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHub(c.chip);
        // Opening twice gives the same device instance. One reset still drops the record
        // altogether, and the QnHub_Close after it is refused.
        ASSERT_EQ(Open(), hub);  // opened twice
        EXPECT_EQ(c.reset(hub), 0u);
        EXPECT_FALSE(g_QnHubDevList.FindDev(hub, nullptr));
        EXPECT_EQ(QnHub_Close(hub), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        // Reaches the moment when the hub leaves the tree; the 1000 ms further down reach its
        // return.
        Sleep(50);
        EXPECT_FALSE(NodePresent());
        EXPECT_EQ(Open(), 0u);  // away
        Sleep(1000);
        ASSERT_EQ(Open(), hub);
        ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
        // The first byte is a filler, so the 0 expected below can only have come from the chip.
        BYTE status[20] = {0xEE};
        ASSERT_EQ(QnHub_GetICStatus(hub, status, 20), 0u);
        EXPECT_EQ(status[0], c.codeAfter);
        // The next case needs a bench with another chip, and StartHub builds a new one each time.
        TearDown();
    }
}

TEST_F(HubRequestsTest, ResettingToFlashCodeStartsTheImageJustWritten) {
    StartHub();
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    ASSERT_EQ(QnHub_EraseFlash2(hub, 1, 30000), 0u);
    // Unlike the image in the single-bank update, this one is written with its tag in place, so
    // the reset can start it directly.
    const Bytes image = Image(0x8000, 5);
    ASSERT_EQ(QnHub_WriteFlash2(hub, 0, image.data(), static_cast<DWORD>(image.size())), 0u);
    ASSERT_EQ(QnHub_ResetCode(hub, 1, 1), 0u);
    Sleep(1050);
    ASSERT_EQ(Open(), hub);
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 1), 0u);
    BYTE status[32] = {};
    ASSERT_EQ(QnHub_Status(hub, status, 32), 0u);
    EXPECT_EQ(status[15] & 0x02, 0x02);  // flash code runs
}

TEST_F(HubRequestsTest, AFailedResetStillDropsTheRecord) {
    StartHub();
    FailNthRequestFromNow(1, ERROR_GEN_FAILURE);
    EXPECT_EQ(QnHub_SWReset(hub), static_cast<DWORD>(ERROR_GEN_FAILURE));
    // The record goes although the hub did not, so after any reset, failed or not, the caller has
    // to open the hub again.
    EXPECT_FALSE(g_QnHubDevList.FindDev(hub, nullptr));
    char start[64];
    std::snprintf(start, sizeof start, "QnHub_SWReset, QnHub_SWReset(DWORD devInst=0x%02x)\n", hub);
    EXPECT_EQ(log.Count(start, LOG_LEVEL_INFO), 1);
    EXPECT_EQ(log.Count("QnHub_SWReset, Send VDCmd Fail,ErrorCode:0x1f\n", LOG_LEVEL_ERROR), 1);
    // The hub never left: it opens again at once.
    EXPECT_EQ(Open(), hub);
}

TEST_F(HubRequestsTest, ARequestToAHubThatIsNotOpenGives87) {
    StartHub();
    ASSERT_EQ(QnHub_Close(hub), 0u);
    BYTE buffer[8];
    EXPECT_EQ(QnHub_VdCmdEnable(hub, 1), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(QnHub_ReadFlash2(hub, 0, buffer, 8), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // 0x57 is 87, ERROR_INVALID_PARAMETER, the same code the call returned.
    EXPECT_EQ(log.Count("QnHub_VdCmdEnable, Send VdCmd Fail,ErrorCode:0x57\n", LOG_LEVEL_ERROR), 1);
    // A reset of a hub that is not open has no record to drop either.
    EXPECT_EQ(QnHub_FWReset(hub, 0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The wording differs between functions, "VdCmd" in one and "VD Cmd" in another, and these
    // checks compare the exact text.
    EXPECT_EQ(log.Count("QnHub_FWReset, Send VD Cmd Fail,ErrorCode:0x57\n", LOG_LEVEL_ERROR), 1);
    // The calls fail at the lookup of the record, before the driver gets anything.
    EXPECT_THAT(Sent(), IsEmpty());
}

// ---- Log lines ----

TEST_F(HubRequestsTest, RequestsLogTheirOwnLinesBeforeSending) {
    StartHub();
    ASSERT_EQ(QnHub_VdCmdEnable(hub, 3), 0u);
    BYTE buffer[8] = {};
    struct Case {
        std::function<void()> call;
        LogCapture::Line line;
    };
    // The level is compared along with the text: memory accesses and the vendor setting log this
    // line as an error, the others as info or detail. The name after the comma is not always that
    // of the function called, as in the rows for QnHub_SetDLSlaveAddrSub and the CRC check.
    const std::vector<Case> cases = {
        {[&] { QnHub_WriteFlash2(hub, 0, buffer, 8); },
         {LOG_LEVEL_INFO, "QnHub_WriteFlash2, QnHub_WriteFlash2 -> RequestType: 0x40, Request: 0xc8\n"}},
        {[&] { QnHub_ReadEfuse(hub, 0, buffer, 8); },
         {LOG_LEVEL_INFO, "QnHub_ReadEfuse, QnHub_ReadEfuse -> RequestType: 0xc0, Request: 0xd5\n"}},
        {[&] { QnHub_ReadMem(hub, 0, buffer, 8); },
         {LOG_LEVEL_ERROR, "QnHub_ReadMem, QnHub_ReadMem -> RequestType: 0xc0, Request: 0x0d\n"}},
        {[&] { QnHub_WriteMem(hub, 0, buffer, 8); },
         {LOG_LEVEL_ERROR, "QnHub_WriteMem, QnHub_WriteMem -> RequestType: 0x40, Request: 0x0e\n"}},
        {[&] { QnHub_GetVendorSetting(hub, buffer, 8); },
         {LOG_LEVEL_ERROR, "QnHub_GetVendorSetting, QnHub_GetVendorSetting -> RequestType: 0xc0, Request: 0x0b\n"}},
        {[&] { QnHub_CheckI2CMaster(hub, 0x3C); }, {LOG_LEVEL_INFO, "QnHub_CheckI2CMaster, Start CheckI2CMaster,the value is 0x3c\n"}},
        {[&] { QnHub_SetDLSlaveAddr(hub, 1, 34); },
         {LOG_LEVEL_DETAIL, "QnHub_SetDLSlaveAddr, QnHub_SetDLSlaveAddr -> mode=1, bySlaveAddr=34\n"}},
        {[&] { QnHub_SetDLSlaveAddrSub(hub, 2, 212); },
         {LOG_LEVEL_INFO, "QnHub_SetDLSlaveAddrSub, QnHub_SetDLSlaveAddr -> mode=2, bySlaveAddr=212\n"}},
        {[&] {
             BYTE answer;
             QnHub_CheckCodeCRCValid(hub, 0, 0, 0x20000, &answer);
         },
         {LOG_LEVEL_DETAIL, "QnHub_CheckCodeCRCValid, QnHub_CheckCodeValid -> RequestType: 0xc0, Request: 0xf4\n"}},
    };
    for (const Case& c : cases) {
        ClearSent();
        c.call();
        // An ASSERT, because front() on an empty list is undefined.
        ASSERT_FALSE(log.lines.empty()) << c.line.text;
        // Only the first line is compared, so whatever a call logs after sending does not matter
        // here.
        EXPECT_EQ(log.lines.front(), c.line);
        EXPECT_EQ(Sent().size(), 1u) << c.line.text;
    }
}

}  // namespace
