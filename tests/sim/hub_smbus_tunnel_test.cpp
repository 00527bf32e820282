// The hub side of the SMBus tunnel and the CC relay, on the bench: the
// chips a bench file puts behind a hub, what the hub makes of each request
// and how it reports what went wrong.
#include "sim/hub_smbus_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench_fixture.h"
#include "sim/firmware_image.h"
#include "sim/hub_chip.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The smbus text becomes the value of the hub's "smbus" key. The more text lands after the hub's
// closing brace but inside the device list, so it must begin with a comma. The hub is the third
// device, hence /devices/2 in the error paths below.
std::string HubBench(const std::string& smbus, const std::string& more = "") {
    return R"({"devices": [
      {"id": "xhci", "kind": "hostController"},
      {"id": "root", "kind": "rootHub", "parent": "xhci"},
      {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "smbus": )" +
           smbus + "}" + more + "]}";
}

class HubSmbusTunnelTest : public benchtest::BenchTest {
protected:
    // The hub is looked up at each call, so the helpers follow a bench that is stopped and started
    // again. A bench with a "hub" device must be running.
    static sim::UsbHubFace& Face() {
        return *std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
    }
    static std::shared_ptr<sim::HubSmbusTunnel> Tunnel() { return sim::FindHubTunnel("hub"); }
    static std::shared_ptr<sim::PdController> Chip(BYTE address) {
        return std::dynamic_pointer_cast<sim::PdController>(Tunnel()->Bus().SlaveAt(address));
    }
    // One control transfer as the proxy driver hands it to the hub.
    static sim::UsbAnswer Transfer(BYTE type, BYTE request, WORD value, WORD index, std::vector<BYTE>* data) {
        sim::SetupPacket setup{type, request, value, index, static_cast<WORD>(data->size())};
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        EXPECT_EQ(Face().ControlTransfer(setup, *data, &answer, &latency), 0u);
        // Microseconds are rounded up to whole milliseconds, so the wait is never shorter than the
        // latency: 1 gives 1 ms, 7000 gives 7 ms and 0 gives 0.
        Sleep(static_cast<DWORD>((latency + 999) / 1000));  // the caller waits the transfer out
        return answer;
    }
    // For writes and requests without data: the bytes are a copy, so whatever a read returned
    // would be lost. Reads pass a pointer to the other overload.
    static sim::UsbAnswer Transfer(BYTE type, BYTE request, WORD value, WORD index, std::vector<BYTE> data = {}) {
        return Transfer(type, request, value, index, &data);
    }
    // Counts the stalls in the tunnel's own trace, which is separate from the traces of the chips
    // behind it.
    static std::size_t Stalls() { return Tunnel()->Trace().BytesOf("stall").size(); }
};

TEST_F(HubSmbusTunnelTest, TheBuiltInBenchHasAPdControllerAt0xCCOnTheHubsSmbusAndCcLine) {
    ASSERT_FALSE(sim::StartDefaultBench());
    EXPECT_THAT(Tunnel()->Bus().Addresses(), ElementsAre(0xCC));
    ASSERT_TRUE(Chip(0xCC));
    EXPECT_EQ(Tunnel()->CcPeer(), Chip(0xCC));
}

TEST_F(HubSmbusTunnelTest, AWriteGoesOutAsOneBlockAndAReadFetchesTheChipsAnswer) {
    Start(HubBench(R"([{"address": "CC"}])"));
    auto chip = Chip(0xCC);
    // The value holds the command in its high byte and the chip's address in its low byte: 0x01CC
    // is command 0x01 for chip 0xCC. The index of a write does not reach the chip, as the trace
    // below shows no 0x55.
    EXPECT_EQ(Transfer(0x40, 0xDC, 0x01CC, 0x5555, {0xA2, 0xE4, 0x01}).usbdStatus, 0u);
    EXPECT_EQ(Transfer(0x40, 0xDC, 0x04CC, 0, {0x10, 0x00, 0x02, 0xAB, 0xCD}).bytes, 5u);

    std::vector<BYTE> in(2);
    // A read first writes the command, the index low byte first and the length, here 24 10 00 02,
    // and then fetches the answer. Index 0x0010 is where the write above put AB CD, behind its own
    // 10 00 02 header.
    sim::UsbAnswer answer = Transfer(0xC0, 0xEC, 0x24CC, 0x0010, &in);
    EXPECT_EQ(answer.usbdStatus, 0u);
    EXPECT_EQ(answer.bytes, 2u);
    EXPECT_THAT(in, ElementsAre(0xAB, 0xCD));
    EXPECT_THAT(chip->Trace().BytesOf("write"),
                ElementsAre(ElementsAre(0x01, 0xA2, 0xE4, 0x01), ElementsAre(0x04, 0x10, 0x00, 0x02, 0xAB, 0xCD),
                            ElementsAre(0x24, 0x10, 0x00, 0x02)));
    EXPECT_EQ(Stalls(), 0u);
}

TEST_F(HubSmbusTunnelTest, WhatTheChipOrTheBusCannotTakeIsStalled) {
    Start(HubBench(R"([{"address": "CC", "busyPolls": 5}, {"address": "D6", "faults": {"neverReady": true}}])"));
    auto chip = Chip(0xCC);
    struct Case {
        const char* what;
        BYTE type, request;
        WORD value, index;
        std::size_t length;
    };
    // Four rows leave a write in the trace of 0xCC: the two commands, the 65-byte block and the
    // 64-byte read. The others go to 0xD0 or 0xD6, or ask for 256 bytes, one more than a length
    // byte can hold.
    const Case cases[] = {
        {"no chip at the address", 0x40, 0xDC, 0x01D0, 0, 3},
        {"a command the chip refuses", 0x40, 0xDC, 0x04CC, 0, 4},
        {"a command the chip does not know", 0x40, 0xDC, 0x55CC, 0, 3},
        {"a block longer than the chip's receive buffer", 0x40, 0xDC, 0x07CC, 0, 65},
        {"a read longer than the chip answers", 0xC0, 0xEC, 0x3ACC, 0, 64},
        {"a read longer than its length byte names", 0xC0, 0xEC, 0x3ACC, 0, 256},
        {"a chip that stays busy", 0x40, 0xDC, 0x03D6, 0, 3},
    };
    ASSERT_EQ(Transfer(0x40, 0xDC, 0x01D6, 0, {0xA2, 0xE4, 0x01}).usbdStatus, 0u);
    std::size_t stalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> data(c.length, 0);
        // Rows of length 3 send these bytes in place of zeros, so the data has the same form as in
        // the 0x01 write above.
        if (c.length == 3) data = {0xA2, 0xE4, 0x00};
        sim::UsbAnswer answer = Transfer(c.type, c.request, c.value, c.index, &data);
        EXPECT_EQ(answer.usbdStatus, sim::USBD_STATUS_STALL_PID);
        EXPECT_EQ(answer.bytes, 0u);
        // The count runs on across the rows, so each must add exactly one stall; a missing or
        // doubled one fails in its own row.
        EXPECT_EQ(Stalls(), ++stalls);
    }
    // The chip itself refuses the long block and the long read; the read
    // that no length byte can name never reaches it.
    EXPECT_EQ(chip->Trace().BytesOf("write").size(), 4u);
    // A slow chip within the hub's patience is waited for.
    ASSERT_EQ(Transfer(0x40, 0xDC, 0x01CC, 0, {0xA2, 0xE4, 0x01}).usbdStatus, 0u);
    // This is the command that stalled on 0xD6. Here it passes, because busyPolls ends after a
    // while and neverReady does not.
    EXPECT_EQ(Transfer(0x40, 0xDC, 0x03CC, 0, {0xA2, 0xE4, 0x00}).usbdStatus, 0u);
}

TEST_F(HubSmbusTunnelTest, TheSpeedRequestSetsTheMasterAndOtherRequestsAreNotTheTunnels) {
    Start(HubBench(R"([{"address": "CC", "cc": true}])"));
    EXPECT_EQ(Transfer(0x40, 0xF6, 0, 0x0003).usbdStatus, 0u);
    EXPECT_EQ(Tunnel()->SpeedCode(), 3);
    std::vector<BYTE> none;
    // The second packet differs from the speed request above only in its index, 0x8080 against
    // 0x0003, so the index alone must tell the two apart. Handle returns false for a request it
    // leaves to others.
    for (sim::SetupPacket i2cConfig : {sim::SetupPacket{0x40, 0xF6, 0x1201, 0x8083, 0},
                                       sim::SetupPacket{0x40, 0xF6, 0x0000, 0x8080, 0}})
        EXPECT_FALSE(Tunnel()->Handle(i2cConfig, none)) << "the I2C master's";
    // Sent through the whole hub, the same packet succeeds, and the speed code must still be 3
    // afterwards.
    EXPECT_EQ(Transfer(0x40, 0xF6, 0, 0x8080).usbdStatus, 0u) << "the hub chip configures its I2C master";
    EXPECT_EQ(Tunnel()->SpeedCode(), 3);
    sim::SetupPacket wrongDirection{0xC0, 0xA3, 0, 0, 0};
    EXPECT_FALSE(Tunnel()->Handle(wrongDirection, none));
    sim::SetupPacket pdfuIn{0xC0, 0x90, 0x0081, 0, 0};
    EXPECT_FALSE(Tunnel()->Handle(pdfuIn, none));
}

TEST_F(HubSmbusTunnelTest, TheCcRelayCarriesMessagesToThePeer) {
    // The peer is the second chip in the list, so a relay that simply took the first one would
    // raise the level of 0xCC and fail.
    Start(HubBench(R"([{"address": "CC"}, {"address": "D6", "cc": true}])"));
    EXPECT_EQ(Transfer(0x40, 0xA0, 1, 0xE4A2).usbdStatus, 0u);
    EXPECT_EQ(Chip(0xD6)->VendorLevel(), 1);
    EXPECT_EQ(Chip(0xCC)->VendorLevel(), 0);
    std::vector<BYTE> status(20);
    sim::UsbAnswer answer = Transfer(0xC0, 0xA6, 1, 0xE4A2, &status);
    EXPECT_EQ(answer.bytes, 20u);
    EXPECT_EQ(status[1], 1);
    // The stall comes after the message has reached the peer: its trace ends with the request,
    // then value 1 and index 0x1234, each low byte first.
    EXPECT_EQ(Transfer(0x40, 0xAC, 1, 0x1234).usbdStatus, sim::USBD_STATUS_STALL_PID) << "not the vendor id";
    EXPECT_THAT(Chip(0xD6)->Trace().BytesOf("vdm").back(), ElementsAre(0xAC, 1, 0, 0x34, 0x12));
}

TEST_F(HubSmbusTunnelTest, TheTunnelNeedsNoLevelOfTheHubButAHubThatIsAwayAnswersNothing) {
    Start(HubBench(R"([{"address": "CC"}])"));
    auto hubChip = sim::Bench::Current()->HubChipOf("hub");
    // Level 0 shows that the hub itself was never unlocked, yet the tunnelled write below succeeds
    // and raises the chip's level to 1.
    ASSERT_EQ(hubChip->VendorLevel(), 0);
    EXPECT_EQ(Transfer(0x40, 0xDC, 0x01CC, 0, {0xA2, 0xE4, 0x01}).usbdStatus, 0u);
    EXPECT_EQ(Chip(0xCC)->VendorLevel(), 1);

    ASSERT_EQ(Transfer(0x40, 0x01, 0, 0).usbdStatus, 0u);  // software reset: the hub leaves and returns
    // Clearing comes after the reset and before the next write, so an empty trace proves that
    // nothing was passed on while the hub was away.
    Chip(0xCC)->Trace().Clear();
    EXPECT_EQ(Transfer(0x40, 0xDC, 0x01CC, 0, {0xA2, 0xE4, 0x00}).usbdStatus, sim::USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_TRUE(Chip(0xCC)->Trace().Entries().empty());
}

// The message is the text expected right after the "b.json: " prefix; it is matched as a
// substring, so more may follow it.
struct BadBench {
    const char* what;
    std::string json;
    const char* message;
};

TEST_F(HubSmbusTunnelTest, ABenchWithABadSmbusListIsRefusedWhole) {
    const std::string secondHub =
        R"(, {"id": "hub2", "kind": "makerHub", "parent": "root", "port": 2, "smbus": [{"id": "pd", "address": "CC"}]})";
    // The paths count from 0 and name the later of two clashing entries: smbus/1 is the second
    // chip, and /devices/3 is the second hub. In the last row even an empty list is refused,
    // because that kind of hub does not know the key.
    const BadBench cases[] = {
        {"two chips at one address", HubBench(R"([{"address": "CC"}, {"address": "CC"}])"),
         "/devices/2/smbus/1/address: another chip of \"hub\" sits at CC"},
        {"two CC peers", HubBench(R"([{"address": "CC", "cc": true}, {"address": "D6", "cc": true}])"),
         "/devices/2/smbus/1/cc: \"hub\" has one CC peer already"},
        {"a bad entry", HubBench(R"([{"address": "CC", "chipId": "81"}])"),
         "/devices/2/smbus/0/chipId: expected 4 hexadecimal digits, got \"81\""},
        {"not a list", HubBench(R"({"address": "CC"})"), "/devices/2/smbus: expected a list of SMBus chips"},
        {"one id twice", HubBench(R"([{"id": "pd", "address": "CC"}])", secondHub),
         "/devices/3/smbus/0/id: another SMBus chip is called \"pd\""},
        {"a list on another vendor's hub",
         R"({"devices": [{"id": "xhci", "kind": "hostController"}, {"id": "root", "kind": "rootHub", "parent": "xhci"},
            {"id": "hub", "kind": "hub", "parent": "root", "port": 1, "vid": "1234", "pid": "5678", "smbus": []}]})",
         "/devices/2/smbus: unknown key \"smbus\""},
    };
    for (const BadBench& c : cases) {
        SCOPED_TRACE(c.what);
        sim::BenchError e = sim::StartBenchFromText(c.json, "b.json");
        EXPECT_THAT(e.message, HasSubstr(std::string("b.json: ") + c.message));
        // The valid devices of a refused bench must not stay behind either.
        EXPECT_EQ(sim::Bench::Current(), nullptr);
    }
}

TEST_F(HubSmbusTunnelTest, AChipsFlashLastsFromOneRunToTheNext) {
    // The bench comes from a file because the flash is kept in a ".state" folder named after it,
    // under the chip's id, "pd".
    const auto file = WriteBench(HubBench(R"([{"id": "pd", "address": "CC"}])"));
    ASSERT_FALSE(sim::StartBench(file));
    Transfer(0x40, 0xDC, 0x01CC, 0, {0xA2, 0xE4, 0x01});
    ASSERT_EQ(Transfer(0x40, 0xDC, 0x13CC, 0, {0x00, 0x10, 0x02, 0x12, 0x34}).usbdStatus, 0u);
    const std::vector<BYTE> image = sim::MakeStampedImage();
    // 61 bytes and the 3-byte header make 64, one less than the block stalled as too long above.
    // The last unit takes what is left: 130 bytes would go as 61, 61 and 8.
    for (std::size_t at = 0; at < image.size(); at += 61) {
        std::vector<BYTE> unit = {LOBYTE(at), HIBYTE(at), static_cast<BYTE>(std::min<std::size_t>(61, image.size() - at))};
        unit.insert(unit.end(), image.begin() + at, image.begin() + at + unit[2]);
        // The header holds only the low 16 bits of the offset, so the command tells the two halves
        // apart: offset 0x10027 would go as 27 00 with command 0x06.
        const WORD command = at < 0x10000 ? 0x04 : 0x06;
        ASSERT_EQ(Transfer(0x40, 0xDC, static_cast<WORD>(command << 8 | 0xCC), 0, unit).usbdStatus, 0u) << at;
    }
    // The bench is stopped before the file is looked for, and the second run starts from what was
    // stored.
    ASSERT_FALSE(sim::StopBench());
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".state/pd-flash0.bin"));

    ASSERT_FALSE(sim::StartBench(file));
    EXPECT_TRUE(Chip(0xCC)->FlashCodeRunning()) << "it boots the code it holds";
    // The restarted chip gets the 0x01 write again before the read. The read at 0x1000 must return
    // the 12 34 that command 0x13 stored there in the first run.
    Transfer(0x40, 0xDC, 0x01CC, 0, {0xA2, 0xE4, 0x01});
    std::vector<BYTE> in(2);
    Transfer(0xC0, 0xEC, 0x33CC, 0x1000, &in);
    EXPECT_THAT(in, ElementsAre(0x12, 0x34));
}

}  // namespace
