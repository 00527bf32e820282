// The simulated HID-SMBus bridge through the HID stand-in: its collection,
// its string, the vendor tunnel to its controller, the bridge channel to the
// chips on its SMBus, and what it refuses.
#include "sim/hid_bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/device_io.h"
#include "platform/files.h"
#include "platform/hid.h"
#include "platform/last_error.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "sim/bench.h"
#include "sim/hub_chip.h"
#include "tests/support/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// The bridge "b" sits under a USB device on the hub's port 2. Its SMBus holds one chip, at 0xCC in
// ROM code, so any other address, such as 0xD4, has nobody to answer. The tests look the bridge up
// by the id "b" and compare string 52 with this text.
const char kBench[] = R"({"devices": [
  {"id": "xhci", "kind": "hostController"},
  {"id": "root", "kind": "rootHub", "parent": "xhci"},
  {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1},
  {"id": "usb", "kind": "usbDevice", "parent": "hub", "port": 2, "pid": "7299", "class": 3},
  {"id": "b", "kind": "hid", "parent": "usb", "bridge": {"string52": "KV HID Bridge X"},
   "smbus": [{"address": "CC", "code": "rom"}]}]})";

// Each test gets one synchronous handle to the bridge in file. Requests go through it as a host
// would send them, while Bridge() reaches the model behind it, so a test can compare what the host
// saw with the state the model holds.
class HidBridgeModel : public BenchFixture {
protected:
    void SetUp() override {
        Start(kBench);
        file = OpenBridge(0);
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks the handle before closing it.
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        BenchFixture::TearDown();
    }
    static HANDLE OpenBridge(DWORD flags) {
        sim::DeviceTree& tree = sim::Bench::Current()->Tree();
        platform::DeviceNode node;
        // The path is built from the node as the tree has it now, so a call after a reset opens
        // the device that came back.
        if (!tree.Node(tree.DevInstOf("b"), &node)) return INVALID_HANDLE_VALUE;
        const std::wstring path = sim::InterfacePath(node.instanceId, GUID_DEVINTERFACE_HID);
        return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }
    static std::shared_ptr<sim::HidBridge> Bridge() {
        return std::dynamic_pointer_cast<sim::HidBridge>(sim::Bench::Current()->Tree().Model("b"));
    }
    // One bridge request and its reply.
    Bytes Exchange(Bytes request) {
        // Bridge requests are exactly 64 bytes, so shorter ones are padded with zeros. The write
        // makes the bridge hold one reply and the read takes it. The handle is synchronous, so
        // without a reply the read would wait.
        request.resize(64, 0);
        DWORD moved = 0;
        EXPECT_TRUE(WriteFile(file, request.data(), 64, &moved, nullptr));
        Bytes reply(64);
        EXPECT_TRUE(ReadFile(file, reply.data(), 64, &moved, nullptr));
        return reply;
    }
    BOOLEAN Tunnel(Bytes setup, Bytes payload = {}) {
        // Byte 0 is the report ID, the 8-byte setup packet starts at 1 and the data stage at 65,
        // leaving 193 - 65 = 128 bytes for data. The copy checks no bounds, so a payload must not
        // be longer than that.
        Bytes report(193, 0);
        std::copy(setup.begin(), setup.end(), report.begin() + 1);
        std::copy(payload.begin(), payload.end(), report.begin() + 65);
        return HidD_SetOutputReport(file, report.data(), 193);
    }

    HANDLE file = INVALID_HANDLE_VALUE;
};

TEST_F(HidBridgeModel, DescribesItsCollectionAndString) {
    GUID guid{};
    HidD_GetHidGuid(&guid);
    EXPECT_TRUE(guid == GUID_DEVINTERFACE_HID);
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(file, &data));
    HIDP_CAPS caps{};
    ASSERT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_SUCCESS);
    EXPECT_EQ(caps.InputReportByteLength, 129);
    EXPECT_EQ(caps.OutputReportByteLength, 193);
    EXPECT_EQ(caps.UsagePage, 0xFF00);
    EXPECT_TRUE(HidD_FreePreparsedData(data));
    // Freed data is no longer taken.
    EXPECT_EQ(HidP_GetCaps(data, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA);
    EXPECT_FALSE(HidD_FreePreparsedData(data));

    BYTE text[64] = {};
    ASSERT_TRUE(HidD_GetIndexedString(file, 52, text, sizeof text));
    std::wstring marker;
    // The string comes as little-endian UTF-16, two bytes a character, and ends at a pair of
    // zeros. The 15 characters take 30 bytes, so the zeroed 64-byte buffer leaves room for that
    // end.
    for (std::size_t i = 0; text[i] || text[i + 1]; i += 2) marker.push_back(static_cast<wchar_t>(text[i] | text[i + 1] << 8));
    EXPECT_EQ(marker, L"KV HID Bridge X");
    // Cut to the buffer; another index is stalled.
    BYTE four[4] = {};
    EXPECT_TRUE(HidD_GetIndexedString(file, 52, four, 4));
    EXPECT_EQ(Bytes(four, four + 4), (Bytes{'K', 0, 'V', 0}));
    EXPECT_FALSE(HidD_GetIndexedString(file, 2, text, sizeof text));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_FALSE(HidD_GetIndexedString(file, 52, nullptr, 4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(HidBridgeModel, TunnelsVendorRequestsToItsController) {
    // The setup packet is little-endian: value 0x0001, index 0xE4A2, length 0. It raises the
    // vendor level to 1.
    ASSERT_TRUE(Tunnel({0x40, 0x02, 0x01, 0x00, 0xA2, 0xE4, 0x00, 0x00}));
    EXPECT_EQ(Bridge()->Controller()->VendorLevel(), 1);
    // Type 0xC0 asks for data from the device, here 20 bytes. The bridge keeps the answer until an
    // input report fetches it.
    ASSERT_TRUE(Tunnel({0xC0, 0x0C, 0x00, 0x00, 0x00, 0x00, 20, 0x00}));
    Bytes in(129, 0);
    ASSERT_TRUE(HidD_GetInputReport(file, in.data(), 129));
    const Bytes block = Bridge()->Controller()->ICStatusBlock();
    // The answer follows the report ID, so it fills bytes 1 to 20 and byte 21 is the first one
    // past it.
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 20, in.begin() + 1));
    EXPECT_EQ(in[21], 0);
    // The answer is taken once.
    EXPECT_FALSE(HidD_GetInputReport(file, in.data(), 129));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
}

TEST_F(HidBridgeModel, RefusesReportsItCannotTake) {
    Bytes report(192, 0);
    EXPECT_FALSE(HidD_SetOutputReport(file, report.data(), 192));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    Bytes in(128, 0);
    EXPECT_FALSE(HidD_GetInputReport(file, in.data(), 128));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    // A stalled request (level 0 erase) and a data stage beyond the report.
    EXPECT_FALSE(Tunnel({0x40, 0xE8, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // A length of 129 is one more than the 128 data bytes a report can carry.
    EXPECT_FALSE(Tunnel({0x40, 0x02, 0x01, 0x00, 0xA2, 0xE4, 129, 0}));
    // Bridge reports of another length or operation.
    DWORD moved = 0;
    // The first byte is a valid 0xB1, so only the length of 63 is wrong.
    Bytes bridge(63, 0xB1);
    EXPECT_FALSE(WriteFile(file, bridge.data(), 63, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    Bytes unknown(64, 0);
    unknown[0] = 0xB1;
    unknown[1] = 0x07;
    EXPECT_FALSE(WriteFile(file, unknown.data(), 64, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    std::size_t refused = 0;
    // rfind with position 0 matches only at the start of the text. The six refusals are two report
    // lengths, the stalled erase, the long data stage, the 63-byte write and the unknown
    // operation.
    for (const auto& e : Bridge()->Trace().Entries()) refused += e.what.rfind("refused", 0) == 0;
    EXPECT_EQ(refused, 6u);
}

TEST_F(HidBridgeModel, CarriesBlocksToTheSlaveAndAnswersForIt) {
    struct Case {
        const char* name;
        Bytes request;
        Bytes replyHead;
    };
    // Byte 1 is the operation, byte 2 the block's length, byte 4 the slave address, and the block
    // starts at byte 5. In the first row the 5 bytes are the command, the count 3 and three bytes
    // after it. A block of 60 would end at byte 65, past the 64-byte report.
    const Case cases[] = {
        // IC status read set-up: command 0x3A, count 3, address 0, 20 bytes.
        {"taken", {0xB1, 0x01, 0x05, 0x00, 0xCC, 0x3A, 0x03, 0x00, 0x00, 20}, {0xA1, 0x00, 0x00, 0x00}},
        {"done", {0xB1, 0x00, 0x00, 0x01, 0xCC}, {0xC1, 0x01, 0x01}},
        {"no slave", {0xB1, 0x01, 0x05, 0x00, 0xD4, 0x3A, 0x03, 0x00, 0x00, 20}, {0xA1, 0x00, 0x00, 0x02}},
        {"count byte wrong", {0xB1, 0x01, 0x05, 0x00, 0xCC, 0x3A, 0x04, 0x00, 0x00, 20}, {0xA1, 0x00, 0x00, 0x02}},
        {"block beyond the report", {0xB1, 0x01, 60, 0x00, 0xCC, 0x04, 58}, {0xA1, 0x00, 0x00, 0x02}},
        {"poll, nobody there", {0xB1, 0x00, 0x00, 0x01, 0xD4}, {0xC1, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes reply = Exchange(c.request);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + c.replyHead.size()), c.replyHead);
    }
    // The read-back of the status set up by the first case is gone (the
    // refused commands after it asked nothing of 0xCC); set it up again.
    Exchange({0xB1, 0x01, 0x05, 0x00, 0xCC, 0x3A, 0x03, 0x00, 0x00, 20});
    // 21 bytes are asked for because a count byte comes ahead of the 20 status bytes; back[2] is
    // that count.
    const Bytes back = Exchange({0xB1, 0x02, 0x01, 21, 0xCC, 0x80});
    EXPECT_EQ(back[0], 0xA1);
    EXPECT_EQ(back[2], 20);
    // Six requests from the table and the two after it.
    EXPECT_EQ(Bridge()->Trace().BytesOf("bridge").size(), 8u);
}

TEST_F(HidBridgeModel, AReadPendsUntilTheBridgeHasAReply) {
    // Overlapped mode is fixed when a handle is opened, so the pending read needs its own handle
    // beside the synchronous one.
    HANDLE overlappedFile = OpenBridge(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(overlappedFile, INVALID_HANDLE_VALUE);
    // An auto-reset event: the wait that succeeds also clears it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED read{};
    read.hEvent = event;
    Bytes reply(64, 0xEE);
    DWORD moved = 0;
    EXPECT_FALSE(ReadFile(overlappedFile, reply.data(), 64, &moved, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_TIMEOUT);
    // The 0xEE filler shows that a pending read leaves the buffer alone.
    EXPECT_EQ(reply, Bytes(64, 0xEE));
    // A poll on the other handle gives the bridge a reply to hand out.
    Bytes poll(64, 0);
    poll[0] = 0xB1;
    poll[3] = 0x01;
    poll[4] = 0xCC;
    ASSERT_TRUE(WriteFile(file, poll.data(), 64, &moved, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 1000), WAIT_OBJECT_0);
    // No wait is needed, as the event has already told that the read is complete.
    ASSERT_TRUE(GetOverlappedResult(overlappedFile, &read, &moved, FALSE));
    EXPECT_EQ(moved, 64u);
    EXPECT_EQ(reply[0], 0xC1);
    // A cancelled read takes no reply: the next one still gets it.
    EXPECT_FALSE(ReadFile(overlappedFile, reply.data(), 64, &moved, &read));
    EXPECT_TRUE(CancelIoEx(overlappedFile, &read));
    // This one waits, so the cancelled read is finished with the buffer and the OVERLAPPED before
    // the test goes on.
    EXPECT_FALSE(GetOverlappedResult(overlappedFile, &read, &moved, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    ASSERT_TRUE(WriteFile(file, poll.data(), 64, &moved, nullptr));
    Bytes next(64);
    ASSERT_TRUE(ReadFile(file, next.data(), 64, &moved, nullptr));
    EXPECT_EQ(next[0], 0xC1);
    CloseHandle(event);
    CloseHandle(overlappedFile);
}

TEST_F(HidBridgeModel, AControllerResetTakesTheHidNodeAwayAndBack) {
    ASSERT_TRUE(Tunnel({0x40, 0x00, 0, 0, 0, 0, 0, 0}));  // firmware reset: ROM code
    // Long enough for the node to leave and return, so the failure below comes from the old handle
    // and not from an absent device.
    Sleep(5000);
    EXPECT_EQ(Bridge()->Controller()->CodeState(), sim::HubChip::Code::Rom);
    // The old handle is dead; a new open works.
    EXPECT_FALSE(Tunnel({0x40, 0x02, 0x01, 0x00, 0xA2, 0xE4, 0x00, 0x00}));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    HANDLE again = OpenBridge(0);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

}  // namespace

namespace {

TEST(HidBridgeBench, RefusesABadBridgeObject) {
    struct Case {
        const char* bridge;
        const char* message;
    };
    // The index in each path counts from zero, so /devices/1 is "b", the second entry of the JSON
    // built below.
    const Case cases[] = {
        {R"({"inputReport": 1})", "/devices/1/bridge/inputReport: expected a report length of 2 to 65535 bytes"},
        {R"({"string52": 5})", "/devices/1/bridge/string52: expected a text"},
        {R"({"silent": 1})", "/devices/1/bridge/silent: expected true or false"},
        {R"({"loud": true})", "/devices/1/bridge/loud: unknown key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bridge);
        platform::ResetClockForTesting();
        const std::string json = std::string(R"({"devices": [
            {"id": "usb", "kind": "usbDevice", "pid": "7299", "class": 3, "port": 1, "parent": "root"},
            {"id": "b", "kind": "hid", "parent": "usb", "bridge": )") + c.bridge + R"(},
            {"id": "xhci", "kind": "hostController"}, {"id": "root", "kind": "rootHub", "parent": "xhci"}]})";
        sim::BenchError e = sim::StartBenchFromText(json, "bench.json");
        // A BenchError that converts to true means the bench did not start.
        ASSERT_TRUE(e);
        // Only part of the message is compared, so text around the path and reason may differ.
        EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
        sim::StopBench();
    }
}

}  // namespace
