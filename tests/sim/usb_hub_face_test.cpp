/*
 * Drives the simulated USB hubs of a small bench from two sides. The first group of tests takes a
 * hub's face from its interface file and sends it setup packets, checking descriptors, the trace,
 * stalls, the wake from suspend and injected faults. The second group goes through opened handles
 * and checks what they still reach once the hub, or the whole bench, has gone. Both groups run on
 * the same JSON bench, which SetUp starts before the test body. Several tests use the face's trace
 * as their witness: a request that was refused must have left no entry there.
 */
#include "sim/usb_hub_face.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"
#include "tests/sim/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// hub gives no USB version and hub2 gives no pid, so the descriptor test also pins what the bench
// fills in: USB 3.0 for hub and product 0x7101 for hub2.
const char* const kBench = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8101"},
    {"id": "hub2", "kind": "makerHub", "parent": "root", "port": 2, "usb": 2},
    {"id": "other", "kind": "hub", "parent": "root", "port": 3, "vid": "1234", "pid": "5678"},
    {"id": "bb", "kind": "billboard", "parent": "hub", "port": 2}
  ]
})";

class HubFaceTest : public benchtest::BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        Start(kBench);
    }

    // The face behind the interface of a node, or null when none opens.
    std::shared_ptr<sim::UsbHubFace> Face(const std::string& id, const GUID& guid = GUID_DEVINTERFACE_USB_HUB) {
        DWORD devInst = sim::Bench::Current()->Tree().DevInstOf(id);
        // Paths takes only an interface class, not a node, so an opened interface counts only if
        // its path is also listed among the interfaces of the wanted node. When no path passes
        // both tests the loop falls through to null.
        for (const std::wstring& path : benchtest::Paths(guid)) {
            DWORD error = 0;
            auto file = platform::CurrentDeviceTree()->OpenInterface(path, 0, 0, &error);
            auto usb = std::dynamic_pointer_cast<sim::UsbInterfaceFile>(file);
            platform::DeviceNode node;
            if (usb && platform::CurrentDeviceTree()->Node(devInst, &node) &&
                node.interfaces.end() != std::find_if(node.interfaces.begin(), node.interfaces.end(),
                                                      [&](const auto& i) { return i.path == path; }))
                return usb->Face();
        }
        return nullptr;
    }

    static DWORD Transfer(sim::UsbHubFace& face, const sim::SetupPacket& setup, Bytes& data,
                          sim::UsbAnswer* answer) {
        // The latency is dropped here; the fault test calls ControlTransfer itself because it
        // needs that value.
        std::uint64_t latency = 0;
        return face.ControlTransfer(setup, data, answer, &latency);
    }
};

// A standard GET_DESCRIPTOR read: 0x80 is device to host, the high byte of 0x0100 asks for
// descriptor type 1 (device), and 18 is the full length of that descriptor.
const sim::SetupPacket kGetDeviceDescriptor{0x80, 0x06, 0x0100, 0, 18};

TEST_F(HubFaceTest, EveryHubOnAPortHasAFaceWithItsOwnDeviceDescriptor) {
    struct Case {
        std::string id;
        Bytes descriptor;
        bool maker;
    };
    // Two-byte fields are little-endian, so 0xA2, 0xE4 is vendor 0xE4A2 and 0x01, 0x81 is product
    // 0x8101. Byte 7, the packet size of endpoint 0, is read differently by speed: a USB 3 device
    // gives an exponent (9 means 2^9 = 512 bytes), a USB 2 device the size itself (64).
    const std::vector<Case> cases = {
        {"hub", {18, 1, 0x00, 0x03, 9, 0, 3, 9, 0xA2, 0xE4, 0x01, 0x81, 0, 0, 1, 2, 0, 1}, true},
        {"hub2", {18, 1, 0x00, 0x02, 9, 0, 2, 64, 0xA2, 0xE4, 0x01, 0x71, 0, 0, 1, 2, 0, 1}, true},
        {"other", {18, 1, 0x00, 0x03, 9, 0, 3, 9, 0x34, 0x12, 0x78, 0x56, 0, 0, 1, 2, 0, 1}, false},
    };
    for (const Case& c : cases) {
        auto face = Face(c.id);
        ASSERT_NE(face, nullptr) << c.id;
        EXPECT_EQ(face->IsMakerHub(), c.maker) << c.id;
        Bytes data(18);
        sim::UsbAnswer answer;
        ASSERT_EQ(Transfer(*face, kGetDeviceDescriptor, data, &answer), 0u);
        EXPECT_EQ(answer.usbdStatus, 0u);
        ASSERT_EQ(answer.bytes, 18u);
        // The release number comes from the node's hardware id; compare the rest.
        data[12] = data[13] = 0;
        EXPECT_EQ(data, c.descriptor) << c.id;
    }
    // The root hub sits on no port, and the billboard device's face is its
    // own (sim/billboard_face.h).
    EXPECT_EQ(Face("root"), nullptr);
    // This needs the device interface class, since Face looks for hub interfaces unless told
    // otherwise.
    EXPECT_NE(Face("bb", GUID_DEVINTERFACE_USB_DEVICE), nullptr);
}

TEST_F(HubFaceTest, RecordsEverySetupPacketWithItsDataStage) {
    auto face = Face("hub");
    ASSERT_NE(face, nullptr);
    // The handler fills the whole buffer it is given for a read but claims only 3 bytes, so the
    // test can tell whether the trace follows the buffer's size or the answer's count.
    face->SetVendorHandler([](const sim::SetupPacket& setup, std::span<BYTE> data) {
        if (!setup.In()) return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(0xA0 + i);
        return sim::UsbAnswer{0, 3};  // a short answer
    });
    Bytes out = {1, 2, 3, 4};
    Bytes in(8);
    sim::UsbAnswer answer;
    ASSERT_EQ(Transfer(*face, {0x40, 0xDC, 0x1234, 0x0001, 4}, out, &answer), 0u);
    EXPECT_EQ(answer.bytes, 4u);
    ASSERT_EQ(Transfer(*face, {0xC0, 0xEC, 0, 0x00CC, 8}, in, &answer), 0u);
    EXPECT_EQ(answer.bytes, 3u);
    Bytes none;
    ASSERT_EQ(Transfer(*face, {0x40, 0x01, 0, 0, 0}, none, &answer), 0u);
    // Setup packets are recorded as their 8 wire bytes, low byte first: value 0x1234 becomes 0x34,
    // 0x12. The read asked for 8 bytes but its data entry holds the 3 answered, and the request of
    // length 0 leaves no data entry at all.
    EXPECT_EQ(face->Trace().Entries(),
              (std::vector<sim::TracedRequest>{{"setup", {0x40, 0xDC, 0x34, 0x12, 0x01, 0x00, 0x04, 0x00}},
                                               {"data-out", {1, 2, 3, 4}},
                                               {"setup", {0xC0, 0xEC, 0x00, 0x00, 0xCC, 0x00, 0x08, 0x00}},
                                               {"data-in", {0xA0, 0xA1, 0xA2}},
                                               {"setup", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}}));
}

TEST_F(HubFaceTest, StallsWhatItDoesNotKnow) {
    auto face = Face("hub");
    Bytes data(18);
    sim::UsbAnswer answer;
    // No vendor handler installed yet, and a descriptor it does not have.
    ASSERT_EQ(Transfer(*face, {0xC0, 0x09, 0, 0, 18}, data, &answer), 0u);
    EXPECT_EQ(answer.usbdStatus, sim::USBD_STATUS_STALL_PID);
    ASSERT_EQ(Transfer(*face, {0x80, 0x06, 0x0200, 0, 9}, data, &answer), 0u);
    EXPECT_EQ(answer.usbdStatus, sim::USBD_STATUS_STALL_PID);
    EXPECT_EQ(answer.bytes, 0u);
}

TEST_F(HubFaceTest, IsNotReadyWhileWakingFromSelectiveSuspend) {
    // Suspend alone does not start the countdown. The first refused transfer does, and the sleeps
    // of 300 and 200 then add up to the 500 given here, so the third transfer is the first to get
    // through.
    auto face = Face("hub");
    face->Suspend(500);
    Bytes data(18);
    sim::UsbAnswer answer;
    EXPECT_EQ(Transfer(*face, kGetDeviceDescriptor, data, &answer), ERROR_NOT_READY);  // starts the wake
    Sleep(300);
    EXPECT_EQ(Transfer(*face, kGetDeviceDescriptor, data, &answer), ERROR_NOT_READY);
    Sleep(200);
    EXPECT_EQ(Transfer(*face, kGetDeviceDescriptor, data, &answer), 0u);
    EXPECT_FALSE(face->Suspended());
    // Refused requests never reached the device.
    EXPECT_EQ(face->Trace().BytesOf("setup").size(), 1u);
}

TEST_F(HubFaceTest, FollowsItsFaultKnobs) {
    auto face = Face("hub");
    // The count covers the transfers made from here on: the first passes, the second fails with
    // the given error and the third passes again, so the fault strikes once and does not stick.
    sim::Bench::Current()->Faults("hub")->FailRequest(2, ERROR_GEN_FAILURE);
    sim::Bench::Current()->Faults("hub")->SetDelayUs(250);
    Bytes data(18);
    sim::UsbAnswer answer;
    std::uint64_t latency = 0;
    EXPECT_EQ(face->ControlTransfer(kGetDeviceDescriptor, data, &answer, &latency), 0u);
    // The delay set above in microseconds comes back through the latency argument.
    EXPECT_EQ(latency, 250u);
    EXPECT_EQ(face->ControlTransfer(kGetDeviceDescriptor, data, &answer, &latency), ERROR_GEN_FAILURE);
    EXPECT_EQ(face->ControlTransfer(kGetDeviceDescriptor, data, &answer, &latency), 0u);
}

// ---- Handles across a departure ----

class HubHandleTest : public HubFaceTest {
protected:
    void TearDown() override {
        // The tests leave their handles open, even dead ones, so they are closed here, before the
        // base fixture's own teardown.
        for (HANDLE h : m_handles) CloseHandle(h);
        HubFaceTest::TearDown();
    }

    // The node's hub interface, opened as a program opens it.
    HANDLE Open(const std::string& id) {
        platform::DeviceNode node;
        if (!platform::CurrentDeviceTree()->Node(Tree().DevInstOf(id), &node)) return INVALID_HANDLE_VALUE;
        // Only the first hub interface of the node is tried. A node that is not found, one without
        // such an interface and a failed open all give INVALID_HANDLE_VALUE, and only a handle
        // that did open is kept for TearDown.
        for (const auto& iface : node.interfaces) {
            if (!(iface.classGuid == GUID_DEVINTERFACE_USB_HUB)) continue;
            HANDLE h = CreateFileW(iface.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
            if (h != INVALID_HANDLE_VALUE) m_handles.push_back(h);
            return h;
        }
        return INVALID_HANDLE_VALUE;
    }

    static sim::DeviceTree& Tree() { return sim::Bench::Current()->Tree(); }

    static bool Present(const std::string& id) {
        platform::DeviceNode node;
        return platform::CurrentDeviceTree()->Node(Tree().DevInstOf(id), &node) && node.present;
    }

    // What a driver holding the handle gets for a device-descriptor read.
    static DWORD Transfer(HANDLE h) {
        // This overload hides the base's Transfer on a face. It resolves the handle to its file
        // object and sends the request there, so whatever ties the handle to the hub's presence is
        // part of the test. Only the call's error is returned; the USB status is not looked at.
        auto file = std::dynamic_pointer_cast<sim::UsbInterfaceFile>(platform::DeviceFileFromHandle(h));
        if (!file) return ERROR_INVALID_HANDLE;
        Bytes data(18);
        sim::UsbAnswer answer;
        std::uint64_t latency = 0;
        return file->ControlTransfer(kGetDeviceDescriptor, data, &answer, &latency);
    }

    // The last errors of DeviceIoControl, ReadFile and WriteFile on the handle.
    static std::vector<DWORD> CallErrors(HANDLE h) {
        BYTE buffer[4] = {};
        DWORD done = 0;
        std::vector<DWORD> errors;
        // CTL_CODE packs these into 0x222000: 0x22 shifted left by 16 plus 0x800 shifted left by
        // 2, with method and access both 0.
        const DWORD code = CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
        // GetLastError has to be read right after its own call, before the next one can overwrite
        // it. A call that succeeds is noted as 0.
        errors.push_back(DeviceIoControl(h, code, buffer, 4, buffer, 4, &done, nullptr) ? 0 : GetLastError());
        errors.push_back(ReadFile(h, buffer, 4, &done, nullptr) ? 0 : GetLastError());
        errors.push_back(WriteFile(h, buffer, 4, &done, nullptr) ? 0 : GetLastError());
        return errors;
    }

private:
    std::vector<HANDLE> m_handles;
};

TEST_F(HubHandleTest, AHandleOpenedBeforeTheHubLeftIsDeadForGoodAndANewOneWorks) {
    const std::vector<DWORD> dead(3, ERROR_DEVICE_NOT_CONNECTED);
    const std::vector<DWORD> live(3, ERROR_INVALID_FUNCTION);  // a hub interface carries no requests itself
    struct Departure {
        std::string what;
        std::function<void()> leave;
        std::function<void()> back;
    };
    // Each case pairs a way to leave with the way back. An ASSERT inside a lambda ends only that
    // lambda, so the Present checks after leave and back are what stop the test when a step did
    // not work.
    const std::vector<Departure> departures = {
        {"a replug", [] { ASSERT_EQ(Tree().Replug(Tree().DevInstOf("hub"), 0, 1000), 0u); }, [] { Sleep(1000); }},
        {"a replug of its parent", [] { ASSERT_EQ(Tree().Replug(Tree().DevInstOf("root"), 0, 1000), 0u); },
         [] { Sleep(1000); }},
        {"a disable", [] { ASSERT_EQ(Tree().ChangeState(Tree().DevInstOf("hub"), false), 0u); },
         [] { ASSERT_EQ(Tree().ChangeState(Tree().DevInstOf("hub"), true), 0u); }},
    };
    // The face is fetched once and must go on serving the node through all departures, since the
    // last check of each round reads the fresh handle's request from its trace.
    auto face = Face("hub");
    ASSERT_NE(face, nullptr);
    for (const Departure& d : departures) {
        HANDLE old = Open("hub");
        ASSERT_NE(old, INVALID_HANDLE_VALUE) << d.what;
        ASSERT_EQ(Transfer(old), 0u) << d.what;
        EXPECT_EQ(CallErrors(old), live) << d.what;
        // Drops the setup packet of the live transfer above, so that the trace stays empty unless
        // a dead handle gets through.
        face->Trace().Clear();

        d.leave();
        ASSERT_FALSE(Present("hub")) << d.what;
        EXPECT_EQ(Transfer(old), ERROR_DEVICE_NOT_CONNECTED) << d.what;
        EXPECT_EQ(CallErrors(old), dead) << d.what;

        d.back();
        ASSERT_TRUE(Present("hub")) << d.what;
        // The hub is back at the same node, yet the old handle must not revive with it.
        EXPECT_EQ(Transfer(old), ERROR_DEVICE_NOT_CONNECTED) << d.what;
        EXPECT_EQ(CallErrors(old), dead) << d.what;
        EXPECT_TRUE(face->Trace().Entries().empty()) << d.what;

        // The old handle is still open and both ask for no sharing, so this also shows that a dead
        // handle does not keep a new one out.
        HANDLE fresh = Open("hub");
        ASSERT_NE(fresh, INVALID_HANDLE_VALUE) << d.what;
        EXPECT_EQ(Transfer(fresh), 0u) << d.what;
        EXPECT_EQ(CallErrors(fresh), live) << d.what;
        EXPECT_EQ(face->Trace().BytesOf("setup").size(), 1u) << d.what;
    }
}

// A handle kept past the bench's stop is dead: it reaches neither the old
// hub nor the one of a bench started since at the same devinst.
TEST_F(HubHandleTest, AHandleKeptPastTheBenchsStopReachesNothing) {
    HANDLE old = Open("hub");
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    ASSERT_EQ(Transfer(old), 0u);
    const DWORD devInst = Tree().DevInstOf("hub");
    sim::StopBench();
    Start(kBench);
    // Without the same devinst in the second bench the test would prove nothing, as the old handle
    // could not be mistaken for one of the new hub.
    ASSERT_EQ(Tree().DevInstOf("hub"), devInst);
    auto face = Face("hub");
    ASSERT_NE(face, nullptr);
    face->Trace().Clear();
    EXPECT_EQ(Transfer(old), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(CallErrors(old), std::vector<DWORD>(3, ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_TRUE(face->Trace().Entries().empty());
}

TEST_F(HubHandleTest, AHubThatOtherHubsLeaveAloneKeepsItsHandles) {
    HANDLE h = Open("hub2");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(Tree().Replug(Tree().DevInstOf("hub"), 0, 1000), 0u);
    Sleep(1000);
    // The hub named other stays disabled during the transfer below, whereas hub has already
    // returned.
    ASSERT_EQ(Tree().ChangeState(Tree().DevInstOf("other"), false), 0u);
    EXPECT_EQ(Transfer(h), 0u);
}

}  // namespace
