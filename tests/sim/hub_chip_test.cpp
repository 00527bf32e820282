// The chip behind the maker's hubs: its rules, driven through the hub's USB
// face on a bench, as the proxy driver drives it.
#include "sim/hub_chip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/win_errors.h"
#include "sim/firmware_image.h"
#include "tests/sim/bench_fixture.h"
#include "tests/support/hub_identity_image.h"

namespace {

using Bytes = std::vector<BYTE>;
using Code = sim::HubChip::Code;

constexpr WORD kVid = 0xE4A2;
// Bank 1 starts 128 KiB into the flash; bank 0 fills the space below it.
constexpr DWORD kBank1 = 0x20000;

std::string BenchWith(const std::string& chip, const std::string& hubExtra = "") {
    // chip is the whole JSON value of the "chip" key, left out when empty; hubExtra is pasted
    // after "rev" and has to begin with a comma. The hub must stay third in the list, because the
    // error tests expect paths under /devices/2. ResetAndWait and the reset tests count on the 50
    // and 1000 ms given here.
    return R"({"hotplug": {"resetLeaveMs": 50, "resetReturnMs": 1000},
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8152", "rev": "0213")" +
           hubExtra + (chip.empty() ? "" : ", \"chip\": " + chip) + R"(},
    {"id": "other", "kind": "hub", "parent": "root", "port": 2, "vid": "1234", "pid": "5678"}
  ]})";
}

// A recognisable image: no byte is 0xFF, so a missing erase always shows.
Bytes Image(std::size_t size, BYTE seed) {
    Bytes bytes(size);
    // The modulus keeps values in 0 to 254. With seed 9, byte 35 is 245 + 9 = 254 and byte 36
    // wraps from 261 to 6.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>((i * 7 + seed) % 255);
    return bytes;
}

// Requests go in through face, and their effects are read from chip, which is the same hub's chip
// seen directly. Both belong to one bench, so each new bench needs Attach; StartChip does it, and
// tests that call sim::StartBench do it themselves.
class HubChipTest : public benchtest::BenchTest {
protected:
    void StartChip(const std::string& chipJson = "", const std::string& hubExtra = "") {
        Start(BenchWith(chipJson, hubExtra));
        Attach();
    }

    void Attach() {
        face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
        chip = sim::Bench::Current()->HubChipOf("hub");
        ASSERT_NE(face, nullptr);
        ASSERT_NE(chip, nullptr);
    }

    sim::UsbAnswer Transfer(const sim::SetupPacket& setup, std::span<BYTE> data) {
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        // There are two levels of failure: error is about the transfer itself and has to be 0 even
        // when the chip refuses, while a refusal comes back in answer.usbdStatus.
        DWORD error = face->ControlTransfer(setup, data, &answer, &latency);
        EXPECT_EQ(error, 0u);
        return answer;
    }

    DWORD Out(BYTE request, WORD value, WORD index, Bytes data = {}) {
        // 0x40 is a vendor request from host to device, addressed to the device. The data is taken
        // by value because Transfer needs a writable span even for bytes that go out.
        return Transfer({0x40, request, value, index, static_cast<WORD>(data.size())}, data).usbdStatus;
    }

    // The data answered, or nothing when the chip refused.
    std::optional<Bytes> In(BYTE request, WORD value, WORD index, WORD length) {
        // 0xC0 is the same with data from device to host. An accepted request with no bytes gives
        // an empty vector, so callers can tell it from a refusal; a shorter answer cuts the vector
        // to answer.bytes.
        Bytes data(length);
        sim::UsbAnswer answer = Transfer({0xC0, request, value, index, length}, data);
        if (answer.usbdStatus != 0) return std::nullopt;
        data.resize(answer.bytes);
        return data;
    }

    void Level(WORD level) { ASSERT_EQ(Out(0x02, level, kVid), 0u); }

    // Flash writes and reads in the pieces the library sends.
    bool WriteFlash(DWORD address, const Bytes& bytes) {
        // The low half of the address goes in wValue and the high half in wIndex: 0x27EF0 is sent
        // as 0x7EF0 and 2. The first refused piece ends the loop, and the pieces before it stay
        // written.
        for (std::size_t done = 0; done < bytes.size(); done += 4096) {
            const DWORD at = address + static_cast<DWORD>(done);
            Bytes piece(bytes.begin() + done, bytes.begin() + std::min(bytes.size(), done + 4096));
            if (Out(0xC8, LOWORD(at), HIWORD(at), piece) != 0) return false;
        }
        return true;
    }

    Bytes ReadFlash(DWORD address, std::size_t length) {
        Bytes out;
        for (std::size_t done = 0; done < length; done += 4096) {
            const DWORD at = address + static_cast<DWORD>(done);
            // The last piece asks only for what is left. One refusal drops everything read so far,
            // so a comparison with expected bytes fails instead of matching a part.
            auto piece = In(0xD8, LOWORD(at), HIWORD(at), static_cast<WORD>(std::min<std::size_t>(4096, length - done)));
            if (!piece) return {};
            out.insert(out.end(), piece->begin(), piece->end());
        }
        return out;
    }

    bool Erase() { return Out(0xE8, 1, 0) == 0; }

    BYTE Crc(int bank) {
        // The bank goes in the high byte of wValue. The tests expect 2 for a bank with an intact
        // image and 1 for one without; 0xEE stands for a refused request and equals neither.
        auto answer = In(0xF4, static_cast<WORD>(bank << 8), 0, 1);
        return answer && answer->size() == 1 ? (*answer)[0] : 0xEE;
    }

    std::string LastVerdict() const {
        // The newest trace entry belongs to the request just sent, so this must be read before
        // another one goes out. It holds "done", or "refused: " and the reason.
        auto entries = chip->Trace().Entries();
        return entries.empty() ? "" : entries.back().what;
    }

    bool NodePresent() const {
        platform::DeviceNode node;
        auto& tree = sim::Bench::Current()->Tree();
        return tree.Node(tree.DevInstOf("hub"), &node) && node.present;
    }

    // A reset request, then the bench's 50 + 1000 ms until the hub is back.
    void ResetAndWait(BYTE request, WORD value) {
        // After the reset the chip is at vendor level 0 again and its RAM has lost what was
        // written, so callers set the level anew before they go on.
        ASSERT_EQ(Out(request, value, 0), 0u);
        Sleep(1050);
        ASSERT_TRUE(NodePresent());
        ASSERT_TRUE(chip->OnBus());
    }

    std::shared_ptr<sim::UsbHubFace> face;
    std::shared_ptr<sim::HubChip> chip;
};

// ---- On the bench ----

TEST_F(HubChipTest, EveryMakersHubHasAChipWithTheBenchsSettings) {
    StartChip(R"({"dualBank": true, "runningBank": 1, "version": "0357", "verify": "crc"})");
    EXPECT_EQ(sim::Bench::Current()->HubChipOf("other"), nullptr);
    EXPECT_EQ(chip->Settings().chipId, 0x8152);  // from the node's product id
    EXPECT_EQ(chip->Settings().version, 0x0357);
    EXPECT_EQ(chip->CodeState(), Code::Flash);
    EXPECT_EQ(chip->RunningBank(), 1);

    // The hub's vendor requests reach the chip.
    EXPECT_EQ(Out(0x02, 1, kVid), 0u);
    EXPECT_EQ(chip->VendorLevel(), 1);
    EXPECT_EQ(LastVerdict(), "done");
}

TEST_F(HubChipTest, StatusBlocksFollowTheChipsState) {
    struct Case {
        const char* chip;
        Bytes status;    // bytes 7, 10, 11, 13, 15 of the status block
        Bytes icStatus;  // bytes 0, 3, 4, 9, 10, 11, 12, 13, 14 of the IC status block
    };
    // Reading the rows: byte 7 is 0x80 for a dual-bank chip and byte 15 is 2 in flash code. In the
    // IC status block ids stand low byte first, and byte 13 adds up 0x02 for two banks, 0x04 for
    // CRC and 0x08 for ISP verification, so dual bank with ISP gives 0x0A. Byte 14 is 0x10 only
    // when flash code runs from bank 1: the ROM-code row with runningBank 1 has 0. A row without
    // "code" runs flash code.
    const Case cases[] = {
        {R"({"code": "rom"})", {0x00, 0x02, 0x13, 0x00, 0x00}, {0, 0x02, 0x13, 0xA2, 0xE4, 0x52, 0x81, 0x00, 0x00}},
        {R"({"code": "flash", "chipId": "8100"})", {0x00, 0x02, 0x13, 0x00, 0x02},
         {1, 0x02, 0x13, 0xA2, 0xE4, 0x00, 0x81, 0x00, 0x00}},
        {R"({"dualBank": true})", {0x80, 0x02, 0x13, 0x00, 0x02}, {1, 0x02, 0x13, 0xA2, 0xE4, 0x52, 0x81, 0x02, 0x00}},
        {R"({"dualBank": true, "runningBank": 1, "verify": "crc"})", {0x80, 0x02, 0x13, 0x00, 0x02},
         {1, 0x02, 0x13, 0xA2, 0xE4, 0x52, 0x81, 0x06, 0x10}},
        {R"({"dualBank": true, "runningBank": 1, "code": "rom", "verify": "isp"})", {0x80, 0x02, 0x13, 0x02, 0x00},
         {0, 0x02, 0x13, 0xA2, 0xE4, 0x52, 0x81, 0x0A, 0x00}},
        {R"({"verify": "isp"})", {0x00, 0x02, 0x13, 0x02, 0x02}, {1, 0x02, 0x13, 0xA2, 0xE4, 0x52, 0x81, 0x08, 0x00}},
        {R"({"version": "0357"})", {0x00, 0x03, 0x57, 0x00, 0x02}, {1, 0x03, 0x57, 0xA2, 0xE4, 0x52, 0x81, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        StartChip(c.chip);
        Level(1);
        auto status = In(0x09, 0, 0, 32);
        auto icStatus = In(0x0C, 0, 0, 20);
        ASSERT_TRUE(status && icStatus);
        ASSERT_EQ(status->size(), 32u);
        ASSERT_EQ(icStatus->size(), 20u);  // at most the caller's length
        EXPECT_EQ((Bytes{(*status)[7], (*status)[10], (*status)[11], (*status)[13], (*status)[15]}), c.status);
        EXPECT_EQ((Bytes{(*icStatus)[0], (*icStatus)[3], (*icStatus)[4], (*icStatus)[9], (*icStatus)[10], (*icStatus)[11], (*icStatus)[12],
                         (*icStatus)[13], (*icStatus)[14]}),
                  c.icStatus);
        sim::StopBench();
    }
}

// The status block names the hub from its node and its chip: a CC tool
// hub (product 0x7111, version 0x8888) with its mode byte, or a hub whose
// chip id and mode choose the download addressing.
TEST_F(HubChipTest, TheStatusBlockNamesTheHubItsChipAndItsMode) {
    struct Case {
        const char* pid;
        const char* chip;
        Bytes head;    // bytes 0-5
        Bytes tail;    // bytes 10, 11, 14
        Bytes serial;  // bytes 22-27
    };
    // Here the ids stand high byte first: vendor, product, then chip id. The second row tells the
    // last two apart, with product 8152 and chip 8150. Modes 129 and 65 show as 0x81 and 0x41, and
    // a serial number that is not set reads as zeros. In the first row the chip's vendorId fills
    // bytes 0 and 1.
    const Case cases[] = {
        {"7111", R"({"version": "8888", "mode": 129, "serialNumber": "0102030405A6", "vendorId": "E4B3"})",
         {0xE4, 0xB3, 0x71, 0x11, 0x71, 0x11}, {0x88, 0x88, 0x81}, {1, 2, 3, 4, 5, 0xA6}},
        {"8152", R"({"chipId": "8150", "mode": 65})", {0xE4, 0xA2, 0x81, 0x52, 0x81, 0x50}, {0x02, 0x13, 0x41},
         {0, 0, 0, 0, 0, 0}},
        {"8152", "", {0xE4, 0xA2, 0x81, 0x52, 0x81, 0x52}, {0x02, 0x13, 0x00}, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        std::string bench = BenchWith(c.chip);
        // The 13 characters of the hub's "pid" entry are swapped for the row's. The text has to
        // match BenchWith to the space: if find met nothing, replace would throw.
        bench.replace(bench.find("\"pid\": \"8152\""), 13, std::string("\"pid\": \"") + c.pid + "\"");
        Start(bench);
        Attach();
        Level(1);
        auto status = In(0x09, 0, 0, 32);
        ASSERT_TRUE(status);
        const Bytes& b = *status;
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), c.head);
        EXPECT_EQ((Bytes{b[10], b[11], b[14]}), c.tail);
        EXPECT_EQ(Bytes(b.begin() + 22, b.begin() + 28), c.serial);
        sim::StopBench();
    }
}

TEST_F(HubChipTest, ABenchWithWrongChipSettingsIsRefusedWhole) {
    struct Case {
        const char* chip;
        const char* message;
    };
    // Each row has one wrong setting, and the message has to name its JSON path and the reason.
    // Size 65536 is below the range; 524289 is inside it but one byte past a multiple of 4096. Key
    // names are case-sensitive, as the last row shows.
    const Case cases[] = {
        {R"({"flashSize": 65536})", "/devices/2/chip/flashSize: 65536 is outside 524288 to 16777216"},
        {R"({"flashSize": 524289})", "/devices/2/chip/flashSize: expected a multiple of 4096"},
        {R"({"code": "bios"})", "/devices/2/chip/code: expected \"rom\" or \"flash\", got \"bios\""},
        {R"({"runningBank": 1})", "/devices/2/chip/runningBank: a single-bank chip runs bank 0"},
        {R"({"chipId": "81"})", "/devices/2/chip/chipId: expected 4 hexadecimal digits, got \"81\""},
        {R"({"vendorSetting": "ABC"})",
         "/devices/2/chip/vendorSetting: expected pairs of hexadecimal digits (at most 4096 bytes), got \"ABC\""},
        {R"({"faults": {"crcAnswer": 300}})", "/devices/2/chip/faults/crcAnswer: 300 is outside 0 to 255"},
        {R"({"mode": 256})", "/devices/2/chip/mode: 256 is outside 0 to 255"},
        {R"({"adcDout1L": 256})", "/devices/2/chip/adcDout1L: 256 is outside 0 to 255"},
        {R"({"serialNumber": "0102"})", "/devices/2/chip/serialNumber: expected six bytes"},
        {R"({"identity": 256})", "/devices/2/chip/identity: 256 is outside 0 to 255"},
        {R"({"faults": {"keepsOldInfo": 1}})", "/devices/2/chip/faults/keepsOldInfo: expected true or false"},
        {R"({"flashsize": 524288})", "/devices/2/chip/flashsize: unknown key \"flashsize\""},
    };
    for (const Case& c : cases) {
        platform::ResetClockForTesting();
        sim::BenchError e = sim::StartBenchFromText(BenchWith(c.chip));
        EXPECT_EQ(e.message, std::string("bench.json: ") + c.message);
        EXPECT_EQ(sim::Bench::Current(), nullptr);
    }
    // Other vendors' hubs have no chip to describe.
    platform::ResetClockForTesting();
    sim::BenchError e = sim::StartBenchFromText(R"({"devices": [
        {"id": "xhci", "kind": "hostController"}, {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "other", "kind": "hub", "parent": "root", "port": 2, "vid": "1234", "pid": "5678", "chip": {}}]})");
    EXPECT_EQ(e.message, "bench.json: /devices/2/chip: unknown key \"chip\"");
}

// ---- Vendor-command level and request fields ----

TEST_F(HubChipTest, VendorCommandLevelGatesTheRequests) {
    // ROM code is needed here: a single-bank chip in flash code would refuse the erase and the
    // writes for that reason, whatever the level.
    StartChip(R"({"code": "rom"})");
    // Level 0 after start: only the level itself and the resets get through.
    const sim::SetupPacket gated[] = {{0xC0, 0x09, 0, 0, 20},     {0xC0, 0x0C, 0, 0, 20}, {0xC0, 0x0B, 0, 0, 16},
                                      {0xC0, 0xD8, 0, 0, 16},     {0x40, 0xC8, 0, 0, 0},  {0xC0, 0x0D, 0, 0, 4},
                                      {0xC0, 0x04, 0, 0, 8},      {0xC0, 0xD5, 0, 0, 8},  {0x40, 0xE8, 1, 0, 0},
                                      {0xC0, 0xF4, 0, 0, 1},      {0x40, 0xD9, 0, 0, 0},  {0x40, 0x06, 3, 0, 0},
                                      {0x40, 0x08, 0x2201, 0, 0}};
    for (const sim::SetupPacket& setup : gated) {
        Bytes data(setup.length);
        EXPECT_EQ(Transfer(setup, data).usbdStatus, sim::USBD_STATUS_STALL_PID) << int(setup.request);
        EXPECT_EQ(LastVerdict(), "refused: vendor commands off") << int(setup.request);
    }
    // Level 1 opens everything, the erase and flash writes included (the
    // device objects erase at level 1); so does 3.
    Level(1);
    EXPECT_TRUE(In(0x0C, 0, 0, 20));
    EXPECT_TRUE(Erase());
    EXPECT_EQ(Out(0xC8, 0, 0, {1}), 0u);
    Level(3);
    EXPECT_TRUE(Erase());
    // The level takes the maker's vendor id and the levels hosts use only.
    EXPECT_EQ(Out(0x02, 1, 0x1234), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(Out(0x02, 2, kVid), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(Out(0x02, 4, kVid), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(chip->VendorLevel(), 3);
    Level(0);
    EXPECT_FALSE(In(0x0C, 0, 0, 20));
}

TEST_F(HubChipTest, RefusesRequestsItDoesNotKnowOrWhoseFieldsAreWrong) {
    StartChip(R"({"code": "rom"})");
    Level(3);
    struct Case {
        sim::SetupPacket setup;
        const char* verdict;
    };
    // The request type counts together with the number: 0xC8 is refused when it asks for data, and
    // 0x41 addresses an interface instead of the device. In the 0xF4 rows the high byte of wValue
    // is the bank, so 0x0200 asks for a bank 2.
    const Case cases[] = {
        {{0x40, 0x77, 0, 0, 0}, "refused: unknown request"},
        {{0xC0, 0xC8, 0, 0, 4}, "refused: unknown request"},  // write flash the wrong way round
        {{0x41, 0x02, 1, kVid, 0}, "refused: unknown request"},  // to an interface
        {{0x40, 0xE8, 2, 0, 0}, "refused: wValue, wIndex or wLength not as the request needs"},  // other flash type
        {{0x40, 0xE8, 1, 1, 0}, "refused: wValue, wIndex or wLength not as the request needs"},
        {{0x40, 0xE9, 0x0001, 0, 0}, "refused: wValue, wIndex or wLength not as the request needs"},
        {{0x40, 0x01, 1, 0, 0}, "refused: wValue, wIndex or wLength not as the request needs"},
        {{0xC0, 0xF4, 0x0001, 0, 1}, "refused: wValue, wIndex or wLength not as the request needs"},  // selector 1
        {{0xC0, 0xF4, 0x0200, 0, 1}, "refused: wValue, wIndex or wLength not as the request needs"},
        {{0xC0, 0x0D, 1, 0, 4}, "refused: wValue, wIndex or wLength not as the request needs"},
        {{0x40, 0x06, 0x100, 0, 0}, "refused: wValue, wIndex or wLength not as the request needs"},
    };
    // The row with request 0x01 would reset the chip if it were accepted, and the rows after it
    // would then get "refused: off the bus" in place of their own verdict.
    for (const Case& c : cases) {
        Bytes data(c.setup.length);
        EXPECT_EQ(Transfer(c.setup, data).usbdStatus, sim::USBD_STATUS_STALL_PID) << int(c.setup.request);
        EXPECT_EQ(LastVerdict(), c.verdict) << int(c.setup.request);
    }
    EXPECT_TRUE(NodePresent());  // the refused reset did nothing
}

TEST_F(HubChipTest, PagedRowsTakeAtMost4096BytesInsideTheirMemory) {
    StartChip(R"({"code": "rom", "eepromSize": 8192, "efuseSize": 512})");
    Level(1);
    struct Case {
        BYTE request;
        bool in;
        bool addressInValue;  // else in wIndex
        std::size_t size;
    };
    // The requests come in pairs, read then write, for RAM, EEPROM, e-fuse and flash. The EEPROM
    // and e-fuse sizes match the settings above, and 0x80000 is the flash size the chip has
    // without a setting.
    const Case cases[] = {{0x0D, true, false, 0x10000},  {0x0E, false, false, 0x10000},
                          {0x04, true, true, 8192},      {0x05, false, true, 8192},
                          {0xD5, true, false, 512},      {0xC5, false, false, 512},
                          {0xD8, true, true, 0x80000},   {0xC8, false, true, 0x80000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.request));
        auto send = [&](std::size_t address, WORD length) {
            sim::SetupPacket setup{static_cast<BYTE>(c.in ? 0xC0 : 0x40), c.request, 0, 0, length};
            // A flash offset such as 0x7FFF0 does not fit in 16 bits, so it is split: 0xFFF0 in
            // wValue and 7 in wIndex. The other memories are at most 64 KiB and need one field.
            if (c.request == 0xD8 || c.request == 0xC8) {
                setup.value = LOWORD(address);
                setup.index = HIWORD(address);
            } else if (c.addressInValue) {
                setup.value = static_cast<WORD>(address);
            } else {
                setup.index = static_cast<WORD>(address);
            }
            Bytes data(length, 0xFF);
            Transfer(setup, data);
            return LastVerdict();
        };
        const WORD whole = static_cast<WORD>(std::min<std::size_t>(4096, c.size));
        EXPECT_EQ(send(0, whole), "done");
        EXPECT_EQ(send(c.size - 16, 16), "done");  // the last bytes
        // Starting 16 bytes before the end, 17 bytes pass it by one. In the next check 4097 bytes
        // break both limits of the 512-byte e-fuse, and the verdict shows that the length is
        // tested first.
        EXPECT_EQ(send(c.size - 16, 17), "refused: outside the memory");
        EXPECT_EQ(send(0, 4097), "refused: longer than 4096 bytes");
    }
}

// ---- Flash ----

TEST_F(HubChipTest, FlashIsNorFlashAWriteOnlyClearsBits) {
    StartChip(R"({"code": "rom"})");
    Level(3);
    const Bytes image = sim::MakeStampedImage(0x20000, 1);
    ASSERT_TRUE(Erase());
    ASSERT_TRUE(WriteFlash(0, image));
    EXPECT_EQ(ReadFlash(0, image.size()), image);
    EXPECT_EQ(Crc(0), 2);

    // A second image over the first without an erase: every cell is the AND.
    const Bytes second = sim::MakeStampedImage(0x20000, 100);
    ASSERT_TRUE(WriteFlash(0, second));
    Bytes anded(image.size());
    // Writing 0x34 over 0x12 leaves 0x10, since a write can turn a 1 into a 0 but not back.
    for (std::size_t i = 0; i < image.size(); ++i) anded[i] = image[i] & second[i];
    EXPECT_EQ(ReadFlash(0, image.size()), anded);
    EXPECT_EQ(Crc(0), 1);  // the image did not land

    ASSERT_TRUE(Erase());
    EXPECT_EQ(ReadFlash(0x7FFF0, 16), Bytes(16, 0xFF));  // the whole flash
    ASSERT_TRUE(WriteFlash(0, second));
    EXPECT_EQ(ReadFlash(0, second.size()), second);
    EXPECT_EQ(Crc(0), 2);
}

TEST_F(HubChipTest, ASingleBankChipIsProgrammedInRomCodeOnly) {
    StartChip(R"({"code": "flash"})");
    Level(3);
    // With the level at 3, what is left to refuse is the code state, and it covers both the erase
    // and the write; reading and the CRC check still work.
    EXPECT_FALSE(Erase());
    EXPECT_EQ(LastVerdict(), "refused: runs flash code");
    EXPECT_EQ(Out(0xC8, 0, 0, {1, 2}), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(LastVerdict(), "refused: runs flash code");
    // Reads are fine; a new chip that runs flash code holds its default
    // image, which carries the bench's version (the node's REV_).
    Bytes image = sim::MakeStampedImage(sim::kImageMinLength, 0x8152);
    // The version bytes are changed after the image was stamped, so it is stamped again to make it
    // valid. 02 and 13 are the hub's "rev" 0213.
    image[sim::kVersionAt] = 0x02;
    image[sim::kVersionAt + 1] = 0x13;
    ASSERT_TRUE(sim::StampImage(image));
    EXPECT_EQ(ReadFlash(0, image.size()), image);
    EXPECT_EQ(Crc(0), 2);
}

TEST_F(HubChipTest, ADualBankChipUpdatesTheOtherBankWithoutAnErase) {
    StartChip(R"({"dualBank": true, "code": "flash", "runningBank": 0})");
    Level(3);
    EXPECT_FALSE(Erase());  // not while flash code runs
    const Bytes running = ReadFlash(0, 0x20000);
    // Old contents in the other bank, as if an older image sat there.
    ASSERT_TRUE(WriteFlash(kBank1 + 0x100, Image(0x1000, 9)));
    // A write at the base of the bank it does not run from erases that bank.
    const Bytes image = sim::MakeStampedImage(0x10000, 50);
    // Only the first 4096-byte piece starts at the bank's base, so the erase happens once and does
    // not wipe the pieces that follow. Without it the old bytes at 0x20100 to 0x210FF would be
    // ANDed with the image, and the read-back would differ.
    ASSERT_TRUE(WriteFlash(kBank1, image));
    EXPECT_EQ(ReadFlash(kBank1, image.size()), image);
    EXPECT_EQ(Crc(1), 2);
    EXPECT_EQ(Out(0xD9, 0, 0), 0u);  // ISP validation checks the bank updated
    // The running bank is left alone: its writes stall and change nothing.
    EXPECT_EQ(Out(0xC8, 0x1000, 0, {0x00}), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(LastVerdict(), "refused: the bank it runs from");
    // wValue 0xFFFF and wIndex 1 make 0x1FFFF: the first byte is in running bank 0 and the second
    // in bank 1. One byte in the running bank is enough to refuse it all.
    EXPECT_EQ(Out(0xC8, 0xFFFF, 1, {0x00, 0x00}), sim::USBD_STATUS_STALL_PID);  // across the banks' edge
    // Only clearing bits of its retire word goes through.
    EXPECT_EQ(Out(0xC8, 0x7EF0, 0, {0x00, 0x00, 0x00}), sim::USBD_STATUS_STALL_PID);
    // The retire word is the two bytes at 0x7EF0, so the three-byte write above runs past it. 0x0F
    // only clears bits of 0xFF; writing 0xFF over it would have to set four of them again and is
    // refused, while zeros pass.
    EXPECT_EQ(Out(0xC8, 0x7EF0, 0, {0x0F}), 0u);
    EXPECT_EQ(Out(0xC8, 0x7EF0, 0, {0xFF}), sim::USBD_STATUS_STALL_PID);  // a bit set again
    EXPECT_EQ(Out(0xC8, 0x7EF0, 0, {0x00, 0x00}), 0u);
    Bytes expected = running;
    expected[0x7EF0] = expected[0x7EF1] = 0;
    EXPECT_EQ(ReadFlash(0, 0x20000), expected);
}

TEST_F(HubChipTest, FaultKnobsMakeTheCrcLieAndIspValidationFail) {
    StartChip(R"({"code": "rom", "faults": {"crcAnswer": 2, "ispFails": true}})");
    Level(3);
    ASSERT_TRUE(Erase());
    EXPECT_EQ(Crc(0), 2);  // nothing there, yet "valid"
    ASSERT_TRUE(WriteFlash(0, Image(4096, 1)));
    EXPECT_EQ(Out(0xD9, 0, 0), sim::USBD_STATUS_STALL_PID);
}

TEST_F(HubChipTest, TheBenchsReadBackFaultCorruptsAFlashRead) {
    StartChip(R"({"code": "rom"})", R"(, "faults": {"corruptReadBack": {"n": 2, "xor": 1, "index": 3}})");
    Level(3);
    ASSERT_TRUE(Erase());
    ASSERT_TRUE(WriteFlash(0, Bytes(8, 0x10)));
    // Eight bytes fit in one request, so each ReadFlash is one read-back for the fault to count.
    // The second turns 0x10 at index 3 into 0x11; the third is right again, so the flash itself
    // was not touched.
    EXPECT_EQ(ReadFlash(0, 8), Bytes(8, 0x10));
    EXPECT_EQ(ReadFlash(0, 8), (Bytes{0x10, 0x10, 0x10, 0x11, 0x10, 0x10, 0x10, 0x10}));
    EXPECT_EQ(ReadFlash(0, 8), Bytes(8, 0x10));
}

// ---- E-fuse, EEPROM, RAM ----

TEST_F(HubChipTest, AnEfuseBitOnceSetStaysSet) {
    StartChip(R"({"efuseSize": 64})");
    Level(1);
    EXPECT_EQ(In(0xD5, 0, 0, 4), Bytes(4, 0x00));  // blank
    ASSERT_EQ(Out(0xC5, 0, 2, {0x81, 0x0F}), 0u);
    // E-fuse writes are ORed in, the opposite of flash: 0x81 | 0x00 stays 0x81 and 0x0F | 0xF0
    // becomes 0xFF. Both writes start at address 2, sent in wIndex.
    ASSERT_EQ(Out(0xC5, 0, 2, {0x00, 0xF0}), 0u);  // would clear 0x81 and 0x0F
    EXPECT_EQ(In(0xD5, 0, 0, 4), (Bytes{0x00, 0x00, 0x81, 0xFF}));
}

TEST_F(HubChipTest, EepromIsOverwrittenAndRamIsLostOnAReset) {
    StartChip();
    Level(1);
    EXPECT_EQ(In(0x04, 0, 0, 4), Bytes(4, 0xFF));
    ASSERT_EQ(Out(0x05, 2, 0, {0x12, 0x34}), 0u);
    // The second byte goes from 0x34 to 0xFF, setting bits again, which flash would not do without
    // an erase. The EEPROM address is in wValue, that of RAM in wIndex.
    ASSERT_EQ(Out(0x05, 2, 0, {0x56, 0xFF}), 0u);
    EXPECT_EQ(In(0x04, 0, 0, 4), (Bytes{0xFF, 0xFF, 0x56, 0xFF}));
    ASSERT_EQ(Out(0x0E, 0, 0xABE8, {1, 2, 3, 4}), 0u);
    EXPECT_EQ(In(0x0D, 0, 0xABE8, 4), (Bytes{1, 2, 3, 4}));

    ResetAndWait(0x01, 0);
    Level(1);
    EXPECT_EQ(In(0x0D, 0, 0xABE8, 4), Bytes(4, 0));
    EXPECT_EQ(In(0x04, 0, 0, 4), (Bytes{0xFF, 0xFF, 0x56, 0xFF}));
}

// The converter's two output registers sit in RAM's address space but are
// read-only: they answer the bench's values wherever a read covers them,
// whatever was written over them, before and after a reset.
TEST_F(HubChipTest, TheAdcRegistersReadTheBenchsValuesAndIgnoreWrites) {
    StartChip(R"({"adcDout0H": 171, "adcDout1L": 18})");
    Level(1);
    // The setting 171 is 0xAB, read at 0xDA51, and 18 is 0x12, read at 0xDA52.
    EXPECT_EQ(In(0x0D, 0, 0xDA51, 1), Bytes{0xAB});
    EXPECT_EQ(In(0x0D, 0, 0xDA52, 1), Bytes{0x12});
    ASSERT_EQ(Out(0x0E, 0, 0xDA50, {1, 2, 3, 4}), 0u);
    EXPECT_EQ(In(0x0D, 0, 0xDA50, 4), (Bytes{1, 0xAB, 0x12, 4})) << "RAM beside them takes the write";
    ResetAndWait(0x01, 0);
    Level(1);
    EXPECT_EQ(In(0x0D, 0, 0xDA4F, 4), (Bytes{0, 0, 0xAB, 0x12}));
    // Like all of RAM they need vendor commands on; unset they read 0.
    Level(0);
    EXPECT_EQ(In(0x0D, 0, 0xDA51, 1), std::nullopt);
}

// ---- Resets ----

TEST_F(HubChipTest, AResetLeavesTheBusAndReturnsInTheNewCodeState) {
    struct Case {
        const char* name;
        bool fromFlashCode;
        BYTE request;
        WORD value;
        Code after;
    };
    // Request 0xE9 names the code to start: 0x0000 for ROM, 0x0101 for flash. Request 0x00 goes to
    // ROM code, and 0x01 keeps whichever was running, so it is tried from both.
    const Case cases[] = {
        {"firmware reset", true, 0x00, 0x0085, Code::Rom},
        {"reset code (0, 0)", true, 0xE9, 0x0000, Code::Rom},
        {"reset code (1, 1)", false, 0xE9, 0x0101, Code::Flash},
        {"software reset in ROM code", false, 0x01, 0, Code::Rom},
        {"software reset in flash code", true, 0x01, 0, Code::Flash},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flash code needs something to run.
        StartChip(R"({"code": "rom"})");
        Level(3);
        ASSERT_TRUE(Erase());
        ASSERT_TRUE(WriteFlash(0, sim::MakeStampedImage()));
        if (c.fromFlashCode) ResetAndWait(0xE9, 0x0101);
        Level(1);

        // The chip drops off the bus as soon as it has acknowledged, though its node leaves the
        // tree only after 50 ms. A request in between gets "not responding" instead of the stall
        // that a refusal gives.
        ASSERT_EQ(Out(c.request, c.value, 0), 0u);  // acknowledged
        EXPECT_FALSE(chip->OnBus());
        Bytes data(20);
        EXPECT_EQ(Transfer({0xC0, 0x0C, 0, 0, 20}, data).usbdStatus, sim::USBD_STATUS_DEV_NOT_RESPONDING);
        EXPECT_EQ(LastVerdict(), "refused: off the bus");
        Sleep(50);
        EXPECT_FALSE(NodePresent());
        Sleep(999);
        EXPECT_FALSE(NodePresent());
        EXPECT_FALSE(chip->OnBus());
        Sleep(1);
        EXPECT_TRUE(NodePresent());
        EXPECT_TRUE(chip->OnBus());
        EXPECT_EQ(chip->CodeState(), c.after);
        EXPECT_EQ(chip->VendorLevel(), 0);  // a fresh start
        sim::StopBench();
    }
}

TEST_F(HubChipTest, ChipsWithNothingToRunComeBackInRomCode) {
    // The request asks for flash code, but no bank holds an image, so the chip comes back in ROM
    // code. This has to hold with one bank and with two.
    StartChip(R"({"code": "rom"})");  // on a blank flash
    ResetAndWait(0xE9, 0x0101);
    EXPECT_EQ(chip->CodeState(), Code::Rom);
    sim::StopBench();

    StartChip(R"({"dualBank": true, "code": "rom"})");
    ResetAndWait(0xE9, 0x0101);
    EXPECT_EQ(chip->CodeState(), Code::Rom);
}

// The pre-update check of a dual-bank update: both retire words FFFF.
bool BothRetireWordsErased(const Bytes& flash) {
    // 0x7EF0 is the word's place inside each bank, so bank 1 has it at 0x20000 + 0x7EF0 = 0x27EF0.
    // The caller must pass at least 0x27EF2 bytes, because the indexing is not checked.
    return flash[0x7EF0] == 0xFF && flash[0x7EF1] == 0xFF && flash[0x27EF0] == 0xFF && flash[0x27EF1] == 0xFF;
}

TEST_F(HubChipTest, ADualBankChipIsUpdatedAgainAndAgainRetiringTheOldBank) {
    StartChip(R"({"dualBank": true, "code": "rom"})");
    Level(3);
    ASSERT_TRUE(Erase());
    ASSERT_TRUE(WriteFlash(0, sim::MakeStampedImage(0x8000, 1)));
    ResetAndWait(0xE9, 0x0101);
    EXPECT_EQ(chip->CodeState(), Code::Flash);
    EXPECT_EQ(chip->RunningBank(), 0);

    // Each round: the new image into the bank not running, the old bank
    // retired (its word at 0x27EF0 - new bank cleared), a reset.
    for (std::uint32_t round = 2; round < 6; ++round) {
        SCOPED_TRACE(round);
        // Round 2 runs from bank 0, so target is 1, base is 0x20000 and the word to retire is
        // 0x27EF0 - 0x20000 = 0x7EF0, in bank 0. In round 3 the banks swap: base is 0 and the word
        // at 0x27EF0 lies in bank 1.
        const int target = 1 - chip->RunningBank();
        const DWORD base = static_cast<DWORD>(target) * kBank1;
        Level(3);
        ASSERT_TRUE(BothRetireWordsErased(ReadFlash(0, 0x40000)));
        const Bytes image = sim::MakeStampedImage(0x8000, round);
        ASSERT_TRUE(WriteFlash(base, image));
        Level(1);
        // The new image is checked before the old bank is retired; retiring first would leave no
        // bank to start if the new image were bad.
        ASSERT_EQ(Crc(target), 2);
        Level(3);
        ASSERT_TRUE(WriteFlash(0x27EF0 - base, {0x00, 0x00}));
        // Right after the update the check refuses ("Please Reset IC").
        EXPECT_FALSE(BothRetireWordsErased(ReadFlash(0, 0x40000)));
        ResetAndWait(0x01, 0);
        EXPECT_EQ(chip->RunningBank(), target);
        Level(1);
        EXPECT_EQ((*In(0x0C, 0, 0, 20))[14], target == 1 ? 0x10 : 0x00);
        // The started firmware erased the retired bank.
        EXPECT_EQ(ReadFlash((1 - target) * kBank1, 0x20000), Bytes(0x20000, 0xFF));
        // The image is 0x8000 bytes long and so covers the retire word of its own bank, yet the
        // word reads FFFF: a stamped image leaves it erased. With the other bank wiped, the check
        // at the top of the next round passes.
        EXPECT_TRUE(BothRetireWordsErased(ReadFlash(0, 0x40000)));
        EXPECT_EQ(ReadFlash(base, image.size()), image);
    }
}

TEST_F(HubChipTest, AResetStartsBankZeroFirstAndNeverARetiredOrUnmarkedBank) {
    struct Case {
        const char* name;
        bool bank0, bank1;      // an intact image there
        bool tag0;              // bank 0's tag block has its marker
        bool retire0;           // bank 0 retired
        Code code;
        int bank;
    };
    // Bank 0 wins when both can start. Losing its tag or having its retire word cleared passes the
    // start on to bank 1, and if that is empty the chip stays in ROM code.
    const Case cases[] = {
        {"both banks", true, true, true, false, Code::Flash, 0},
        {"bank 1 only", false, true, true, false, Code::Flash, 1},
        {"bank 0 retired", true, true, true, true, Code::Flash, 1},
        {"bank 0 without its tag", true, true, false, false, Code::Flash, 1},
        {"bank 0 retired, nothing in bank 1", true, false, true, true, Code::Rom, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartChip(R"({"dualBank": true, "code": "rom"})");
        Level(1);
        ASSERT_TRUE(Erase());
        if (c.bank0) {
            Bytes image = sim::MakeStampedImage(0x8000, 3);
            if (!c.tag0) std::fill_n(image.begin() + sim::kTagBlockAt, sim::kTagBlockSize, 0xFF);
            if (c.retire0) image[0x7EF0] = image[0x7EF1] = 0;
            ASSERT_TRUE(WriteFlash(0, image));
        }
        if (c.bank1) {
            ASSERT_TRUE(WriteFlash(kBank1, sim::MakeStampedImage(0x8000, 4)));
        }
        ResetAndWait(0xE9, 0x0101);
        EXPECT_EQ(chip->CodeState(), c.code);
        if (c.code == Code::Flash) {
            EXPECT_EQ(chip->RunningBank(), c.bank);
        } else {
            // This is the row with bank 0 retired and bank 1 empty. The image still counts as
            // valid although its retire word was cleared after stamping, so validity does not
            // depend on that word, and the start has to look at it separately.
            EXPECT_EQ(chip->ImageValid(0), c.bank0);  // nothing started, so nothing was erased
        }
        sim::StopBench();
    }
}

TEST_F(HubChipTest, AChipToldNeverToReturnStaysAway) {
    StartChip(R"({"code": "rom"})", R"(, "faults": {"neverReturn": true})");
    ASSERT_EQ(Out(0x00, 0, 0), 0u);
    Sleep(10000);
    EXPECT_FALSE(NodePresent());
    EXPECT_FALSE(chip->OnBus());
}

TEST_F(HubChipTest, AChipThatRestartsInPlaceKeepsItsNodeThroughAReset) {
    StartChip(R"({"code": "flash", "faults": {"restartInPlace": true}})");
    const DWORD devInst = sim::Bench::Current()->Tree().DevInstOf("hub");
    Level(1);
    ASSERT_EQ(Out(0x00, 0, 0), 0u);
    // Restarting: quiet for the node's delays, but never off the tree.
    Bytes data(20);
    EXPECT_EQ(Transfer({0xC0, 0x0C, 0, 0, 20}, data).usbdStatus, sim::USBD_STATUS_DEV_NOT_RESPONDING);
    Sleep(50);
    EXPECT_TRUE(NodePresent());
    // Only the chip is away. It stays silent for the full 50 + 1000 ms, then comes back in ROM
    // code at level 0, as after other 0x00 resets.
    EXPECT_FALSE(chip->OnBus());
    Sleep(1000);
    EXPECT_TRUE(NodePresent());
    EXPECT_EQ(sim::Bench::Current()->Tree().DevInstOf("hub"), devInst);
    EXPECT_TRUE(chip->OnBus());
    EXPECT_EQ(chip->CodeState(), Code::Rom);
    EXPECT_EQ(chip->VendorLevel(), 0);
}

// ---- Memories across runs ----

TEST_F(HubChipTest, MemoriesLastAcrossRuns) {
    const std::filesystem::path file = WriteBench(BenchWith(R"({"code": "rom", "efuseSize": 64})"));
    platform::ResetClockForTesting();
    // StartBench and StopBench return an error that tests true when there is one, so ASSERT_FALSE
    // means success.
    ASSERT_FALSE(sim::StartBench(file));
    Attach();
    Level(3);
    ASSERT_TRUE(Erase());
    const Bytes image = sim::MakeStampedImage(0x8000, 7);
    ASSERT_TRUE(WriteFlash(0, image));
    ASSERT_EQ(Out(0x05, 0, 0, {0x5A}), 0u);
    ASSERT_EQ(Out(0xC5, 0, 0, {0x01}), 0u);
    ASSERT_FALSE(sim::StopBench());

    platform::ResetClockForTesting();
    ASSERT_FALSE(sim::StartBench(file));
    Attach();
    Level(1);
    EXPECT_EQ(ReadFlash(0, image.size()), image);
    EXPECT_EQ(Crc(0), 2);
    EXPECT_EQ(In(0x04, 0, 0, 1), Bytes{0x5A});
    EXPECT_EQ(In(0xD5, 0, 0, 1), Bytes{0x01});
    ASSERT_FALSE(sim::StopBench());

    // A saved memory that no longer fits the chip refuses the bench.
    std::ofstream(file) << BenchWith(R"({"code": "rom", "efuseSize": 32})");
    // The temporary stream above closes at the end of its statement, so the new text is complete
    // in the file before the bench reads it. The saved e-fuse still has the 64 bytes of the first
    // runs.
    sim::BenchError e = sim::StartBench(file);
    EXPECT_THAT(e.message, ::testing::HasSubstr("hub-efuse.bin: holds 64 bytes, the memory has 32"));
    EXPECT_EQ(sim::Bench::Current(), nullptr);
}

// A run killed half-way through writing a bank leaves the chip as a power
// loss would: the next run reads exactly what was written and the CRC check
// knows the bank is not whole.
TEST_F(HubChipTest, ARunKilledHalfWayThroughABankLeavesWhatItWrote) {
    const std::filesystem::path file = WriteBench(BenchWith(R"({"code": "rom"})"));
    const Bytes image = sim::MakeStampedImage(0x10000, 11);
    const std::size_t half = 0x8000;
    // The fork comes before this test starts a bench, so the child's bench is its own. The child
    // must not return from the test, or it would go on running the parent's tests; it ends through
    // _exit or the signal.
    const pid_t child = ::fork();
    if (child == 0) {
        platform::ResetClockForTesting();
        if (sim::StartBench(file)) ::_exit(2);
        Attach();
        Level(3);
        if (!Erase() || !WriteFlash(0, Bytes(image.begin(), image.begin() + half))) ::_exit(3);
        ::raise(SIGKILL);  // no clean stop, no save
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    platform::ResetClockForTesting();
    ASSERT_FALSE(sim::StartBench(file));
    Attach();
    Level(1);
    // The whole 512 KiB is compared: half an image at the start and erased bytes behind it, so a
    // write lost and a write too many would both show.
    Bytes expected(0x80000, 0xFF);
    std::copy_n(image.begin(), half, expected.begin());
    EXPECT_EQ(ReadFlash(0, 0x80000), expected);
    EXPECT_EQ(Crc(0), 1);
    EXPECT_EQ(chip->CodeState(), Code::Rom);
}

// request gives 0 when the chip accepts. It is a function because each road is sent twice, first
// at level 0 and then at its own level.
struct Road {
    const char* what;
    const char* chip;
    WORD level;  // the level the road sets first
    std::function<DWORD()> request;
};

// Every road that erases, writes or checks the flash works at the level it
// sets first, and none at level 0.
TEST_F(HubChipTest, EachRoadWorksAtItsLevelAndNoneAtLevelZero) {
    const Bytes image = sim::MakeStampedImage(0x8000, 21);
    const char* rom = R"({"dualBank": true, "code": "rom"})";
    const char* running = R"({"dualBank": true, "code": "flash"})";
    // The lambdas go through the fixture's current face, so they can be built once and sent to
    // each bench the loop starts. The write with wIndex 2 goes to 0x20000, the base of bank 1,
    // while bank 0 runs. Reads turn a missing answer into 1 to follow the same rule as the writes.
    const Road roads[] = {
        {"hub family erase", rom, 3, [&] { return Out(0xE8, 1, 0); }},
        {"device object EraseFlashEx (erase at 0)", rom, 1, [&] { return Out(0xE8, 0, 0); }},
        {"hub family flash write", rom, 3, [&] { return Out(0xC8, 0x1000, 0, Bytes(256, 0x12)); }},
        {"engine flash write of the other bank", running, 3, [&] { return Out(0xC8, 0, 2, Bytes(256, 0x12)); }},
        {"engine WriteZeroWord retiring the running bank", running, 3,
         [&] { return Out(0xC8, 0x7EF0, 0, {0x00, 0x00}); }},
        {"flash read-back", rom, 1, [&] { return In(0xD8, 0, 0, 256) ? 0u : 1u; }},
        {"CRC check", rom, 1, [&] { return In(0xF4, 0, 0, 1) ? 0u : 1u; }},
        {"ISP validation", rom, 1, [&] { return Out(0xD9, 1, 0); }},
        {"IC status", rom, 1, [&] { return In(0x0C, 0, 0, 20) ? 0u : 1u; }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.what);
        StartChip(road.chip);
        // A chip in flash code would refuse this erase and already has an image of its own; a chip
        // in ROM code gets one here.
        if (chip->CodeState() == Code::Rom) {
            Level(1);
            ASSERT_TRUE(Erase());
            ASSERT_TRUE(WriteFlash(0, image));
        }
        Level(0);
        EXPECT_NE(road.request(), 0u);
        EXPECT_EQ(LastVerdict(), "refused: vendor commands off");
        Level(road.level);
        EXPECT_EQ(road.request(), 0u) << LastVerdict();
        sim::StopBench();
    }
}

// ---- Extension and the I2C master ----

TEST_F(HubChipTest, OtherModelsAddHandlersInFrontOfTheChipsOwn) {
    StartChip();
    std::vector<WORD> seen;
    // An SMBus model takes 40/F6 without wIndex bit 15; the I2C master keeps the rest.
    chip->AddVendorHandler(sim::HubChip::Direction::Out, 0xF6,
                           [&](const sim::SetupPacket& setup, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                               // No value means the handler passes and the chip's own handling
                               // goes on. 0x8083 has bit 15 set and gets that far; 0x0003 is taken
                               // here, which is why seen holds only that one.
                               if (setup.index & 0x8000) return std::nullopt;
                               seen.push_back(setup.index);
                               return sim::UsbAnswer{};
                           });
    chip->AddVendorHandler(sim::HubChip::Direction::In, 0xEC,
                           [&](const sim::SetupPacket&, std::span<BYTE> data) -> std::optional<sim::UsbAnswer> {
                               // An added handler has to check the level itself: the first 0xEC
                               // below reaches it at level 0. Refuse records the verdict with
                               // "refused: " in front, as for the chip's own requests.
                               if (chip->VendorLevel() < 1) return chip->Refuse("vendor commands off");
                               data[0] = 0x42;
                               return sim::UsbAnswer{0, 1};
                           });
    EXPECT_EQ(Out(0xF6, 0, 0x0003), 0u);
    EXPECT_EQ(Out(0xF6, 0x1201, 0x8083), 0u);  // the I2C master's configuration
    EXPECT_THAT(seen, ::testing::ElementsAre(0x0003));
    EXPECT_FALSE(In(0xEC, 0x00CC, 0, 1));
    EXPECT_EQ(LastVerdict(), "refused: vendor commands off");
    Level(1);
    EXPECT_EQ(In(0xEC, 0x00CC, 0, 1), Bytes{0x42});
}

TEST_F(HubChipTest, TheI2cMasterNeedsAConfigurationAndASlave) {
    // The order matters: the read is refused first for the missing configuration and then, once
    // 0xF6 has given one, because no slave answers. In 0x8083 the low byte 0x83 has bit 0x80 set;
    // 0x8003 lacks it and is refused.
    StartChip(R"({"i2cMaster": true})");
    EXPECT_EQ(Out(0xDE, 0x55, 0), 0u);  // no vendor-command level needed
    EXPECT_FALSE(In(0xD6, 0x0001, 0, 4));
    EXPECT_EQ(LastVerdict(), "refused: I2C master not configured");
    EXPECT_EQ(Out(0xF6, 0x1201, 0x8083), 0u);
    EXPECT_FALSE(In(0xD6, 0x0001, 0, 4));
    EXPECT_EQ(LastVerdict(), "refused: no I2C slave answers");
    EXPECT_EQ(Out(0xF6, 0x1201, 0x8003), sim::USBD_STATUS_STALL_PID);  // configuration byte without 0x80
    sim::StopBench();

    StartChip(R"({"i2cMaster": false})");
    EXPECT_EQ(Out(0xDE, 0x55, 0), sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(LastVerdict(), "refused: no I2C master");
}

TEST_F(HubChipTest, AnswersTheBenchsVendorSettingUpToTheCallersLength) {
    StartChip(R"({"vendorSetting": "0102030405"})");
    Level(1);
    EXPECT_EQ(In(0x0B, 0, 0, 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(In(0x0B, 0, 0, 16), (Bytes{1, 2, 3, 4, 5}));
}

// An image whose firmware says who it is: its version bytes, and a tag
// block whose string area (configuration offset 0x60) holds "Maker",
// "Hub" and `serial`.
Bytes ImageWithInfo(WORD version, const std::string& serial) {
    Bytes image = sim::MakeStampedImage(sim::kImageMinLength, version);
    // Stamping comes last because the identity changes bytes of an image that was already stamped.
    // EXPECT is used since ASSERT needs a function that returns nothing.
    WriteHubIdentity(image, version, serial);
    EXPECT_TRUE(sim::StampImage(image));
    return image;
}

TEST_F(HubChipTest, TheStatusVersionAndSerialFollowTheCodeThatRuns) {
    struct Case {
        const char* name;
        const char* chip;
        std::string serialText;  // in the image's tag block
        Bytes flashInfo;         // version and serial in flash code
    };
    const Bytes bench = {0x03, 0x57, 1, 2, 3, 4, 5, 0xA6};
    // The text needs twelve hexadecimal digits: ten, or a 'g' among twelve, leave the serial from
    // the settings, though the version still comes from the image. With keepsOldInfo both stay as
    // set.
    const Case cases[] = {
        {"the image's version and serial", "", "a1B2c3d4e5f6", {0x06, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        {"a serial text that is no serial number", "", "a1b2c3d4e5", {0x06, 0x04, 1, 2, 3, 4, 5, 0xA6}},
        {"not hexadecimal", "", "a1b2c3d4e5fg", {0x06, 0x04, 1, 2, 3, 4, 5, 0xA6}},
        {"a chip that keeps its old ones", R"(, "faults": {"keepsOldInfo": true})", "a1b2c3d4e5f6", bench},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartChip(std::string(R"({"code": "rom", "version": "0357", "serialNumber": "0102030405A6")") + c.chip + "}");
        // It sets level 1 itself, as it is also called straight after resets. The version has to
        // be the same in both blocks, at bytes 10 and 11 of one and 3 and 4 of the other; a
        // refusal gives an empty result that matches no row.
        auto info = [&] {
            Level(1);
            auto status = In(0x09, 0, 0, 32);
            auto icStatus = In(0x0C, 0, 0, 20);
            if (!status || !icStatus) return Bytes{};
            EXPECT_EQ((Bytes{(*icStatus)[3], (*icStatus)[4]}), (Bytes{(*status)[10], (*status)[11]}));
            Bytes out = {(*status)[10], (*status)[11]};
            out.insert(out.end(), status->begin() + 22, status->begin() + 28);
            return out;
        };
        EXPECT_EQ(info(), bench) << "ROM code";
        Level(3);
        ASSERT_TRUE(Erase());
        ASSERT_TRUE(WriteFlash(0, ImageWithInfo(0x0604, c.serialText)));
        ResetAndWait(0xE9, 0x0101);
        ASSERT_EQ(chip->CodeState(), Code::Flash);
        EXPECT_EQ(info(), c.flashInfo);
        // The image is still in the flash after this reset, but it no longer runs, so the settings
        // count again.
        ResetAndWait(0x00, 0);
        EXPECT_EQ(info(), bench) << "back in ROM code";
        sim::StopBench();
    }
}

TEST_F(HubChipTest, TheIdentityByteIsSetAtEveryStart) {
    StartChip();
    Level(1);
    EXPECT_EQ(In(0x0D, 0, 0xE052, 1), Bytes{0});
    sim::StopBench();

    StartChip(R"({"identity": 165})");
    Level(1);
    EXPECT_EQ(In(0x0D, 0, 0xE051, 3), (Bytes{0, 0xA5, 0}));
    ASSERT_EQ(Out(0x0E, 0, 0xE052, {0x11}), 0u);
    EXPECT_EQ(In(0x0D, 0, 0xE052, 1), Bytes{0x11});  // RAM, until the next start
    // The 0x11 written over the byte is lost like other RAM, and the start puts back the set
    // value, 165 or 0xA5, instead of 0.
    ResetAndWait(0x01, 0);
    Level(1);
    EXPECT_EQ(In(0x0D, 0, 0xE052, 1), Bytes{0xA5});
}

}  // namespace
