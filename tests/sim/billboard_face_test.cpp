// WinUSB over the bench's billboard devices: interface handles only on
// WinUSB-bound devices, control transfers that take the device's time and
// complete through the OVERLAPPED, cancels, stalls, speed and the
// AUTO_SUSPEND policy.
#include "sim/billboard_face.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/win_errors.h"
#include "platform/winusb.h"
#include "sim/hub_chip.h"
#include "tests/sim/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Every request of "slow" takes 200 ms of the device's time.
const char* const kBench = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1},
    {"id": "bb", "kind": "billboard", "parent": "hub", "port": 2, "speed": 2, "autoSuspend": 0},
    {"id": "slow", "kind": "billboard", "parent": "root", "port": 2, "pid": "8150", "faults": {"delayUs": 200000}},
    {"id": "foreign", "kind": "billboard", "parent": "root", "port": 3, "vid": "1234", "pid": "0001"},
    {"id": "unbound", "kind": "billboard", "parent": "root", "port": 4, "driver": "other"}
  ]
})";

// The fields are request type, request, value, index and length. Type 0x40 is a vendor request
// from host to device, and length 0 means there is no data stage.
constexpr WINUSB_SETUP_PACKET kVendorEnable{0x40, 0x02, 1, 0xE4A2, 0};
// Type 0xC0 is the device-to-host counterpart. Its length of 20 is why the tests hand in 20-byte
// buffers.
constexpr WINUSB_SETUP_PACKET kIcStatus{0xC0, 0x0C, 0, 0, 20};

// Starts kBench anew for each test. The fixture owns the file handles, while each test frees the
// WinUSB handles it gets from Initialize.
class WinUsbTest : public benchtest::BenchTest {
protected:
    void SetUp() override {
        BenchTest::SetUp();
        Start(kBench);
    }

    // The files are closed before the base class tears down, in the reverse order of SetUp.
    void TearDown() override {
        for (HANDLE h : m_files) CloseHandle(h);
        BenchTest::TearDown();
    }

    // Opens the device's interface of the class for overlapped I/O.
    HANDLE OpenFile(const std::string& id, const GUID& guid = GUID_DEVINTERFACE_USB_DEVICE) {
        platform::DeviceNode node;
        // Two different failures come back from here: nullptr when the device has no node or no
        // interface of the class, INVALID_HANDLE_VALUE when CreateFileW itself fails.
        if (!platform::CurrentDeviceTree()->Node(sim::Bench::Current()->Tree().DevInstOf(id), &node)) return nullptr;
        for (const auto& i : node.interfaces) {
            if (!(i.classGuid == guid)) continue;
            // WinUSB needs a file opened with FILE_FLAG_OVERLAPPED. The share modes let a test
            // open the same device again while an earlier file is still in m_files.
            HANDLE h = CreateFileW(i.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            // Only valid handles are kept, since TearDown closes every entry. The newest is at the
            // back, which the cancel test relies on to find the file under its WinUSB handle.
            if (h != INVALID_HANDLE_VALUE) m_files.push_back(h);
            return h;
        }
        return nullptr;
    }

    // A failure is only recorded, so the test goes on with whatever handle came back. The file
    // stays open in m_files after WinUsb_Free, which does not close it.
    WINUSB_INTERFACE_HANDLE Initialize(const std::string& id) {
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        EXPECT_TRUE(WinUsb_Initialize(OpenFile(id), &usb)) << id << " " << GetLastError();
        return usb;
    }

    // A transfer that the caller waits for.
    static DWORD Transfer(WINUSB_INTERFACE_HANDLE usb, WINUSB_SETUP_PACKET setup, Bytes* data = nullptr) {
        ULONG moved = 0;
        // With no OVERLAPPED the call returns only when the transfer has ended. The last error is
        // read only on failure, so 0 stands for success and can be compared like an error code.
        return WinUsb_ControlTransfer(usb, setup, data ? data->data() : nullptr,
                                      data ? static_cast<ULONG>(data->size()) : 0, &moved, nullptr)
                   ? 0
                   : GetLastError();
    }

    // This is the bench's virtual time, cut down to whole milliseconds, so a test can demand an
    // exact duration instead of a range.
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

    std::vector<HANDLE> m_files;
};

TEST_F(WinUsbTest, InitializesOnlyOnAFileOfAWinUsbBoundDevice) {
    struct Case {
        const char* id;
        GUID guid;
        DWORD error;
    };
    // The hub is opened by its hub interface class, so that there is a file for WinUsb_Initialize
    // to refuse. The foreign device is accepted although its vendor id is another, because only
    // the driver binding counts here.
    const Case cases[] = {
        {"bb", GUID_DEVINTERFACE_USB_DEVICE, 0},
        {"foreign", GUID_DEVINTERFACE_USB_DEVICE, 0},
        {"hub", GUID_DEVINTERFACE_USB_HUB, ERROR_INVALID_FUNCTION},
        {"unbound", GUID_DEVINTERFACE_USB_DEVICE, ERROR_INVALID_FUNCTION},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        HANDLE file = OpenFile(c.id, c.guid);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << i;
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        const BOOL ok = WinUsb_Initialize(file, &usb);
        EXPECT_EQ(ok ? 0 : GetLastError(), c.error) << i;
        if (ok) {
            EXPECT_TRUE(WinUsb_Free(usb)) << i;
        }
    }
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    // A value that no CreateFileW returned gives ERROR_INVALID_HANDLE, unlike an open file of a
    // device without WinUSB, which gives ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(WinUsb_Initialize(reinterpret_cast<HANDLE>(0x4321), &usb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(WinUsbTest, AFreedOrUnknownInterfaceHandleIsRefused) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("bb");
    // The refused CloseHandle must leave the interface handle alive, which the successful
    // WinUsb_Free after it shows.
    EXPECT_FALSE(CloseHandle(usb)) << "only WinUsb_Free lets it go";
    ASSERT_TRUE(WinUsb_Free(usb));
    EXPECT_FALSE(WinUsb_Free(usb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(Transfer(usb, kVendorEnable), ERROR_INVALID_HANDLE);
    UCHAR speed = 0;
    // The length is one that the call accepts on a live handle, so the refusal below can only come
    // from the freed handle.
    ULONG length = 1;
    EXPECT_FALSE(WinUsb_QueryDeviceInformation(usb, DEVICE_SPEED, &length, &speed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(sim::Bench::Current()->HubChipOf("bb")->Trace().Size(), 0u) << "the device saw nothing";
}

// The billboard device's chip refuses all but the resets and 40/02 until
// vendor commands are on; WinUSB reports the stall as a general failure.
TEST_F(WinUsbTest, ControlTransfersReachTheChipAndAStallIsAGeneralFailure) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("bb");
    // The 0xAA fill makes every written byte visible. After the stall the whole buffer must still
    // hold it.
    Bytes status(20, 0xAA);
    EXPECT_EQ(Transfer(usb, kIcStatus, &status), ERROR_GEN_FAILURE);
    EXPECT_EQ(status, Bytes(20, 0xAA)) << "a stalled IN transfer delivers nothing";
    // The enable carries value 1, which VendorLevel reports below. The same status request that
    // stalled before now goes through.
    ASSERT_EQ(Transfer(usb, kVendorEnable), 0u);
    ASSERT_EQ(Transfer(usb, kIcStatus, &status), 0u);
    // MAKEWORD takes the low byte first, so status[11] is 0x52 and status[12] is 0x81.
    EXPECT_EQ(MAKEWORD(status[11], status[12]), 0x8152) << "chip id from the device's product id";
    EXPECT_EQ(sim::Bench::Current()->HubChipOf("bb")->VendorLevel(), 1);
    WinUsb_Free(usb);
}

TEST_F(WinUsbTest, AForeignBillboardDeviceStallsTheMakersRequests) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("foreign");
    // No chip model stands behind this device, yet WinUSB still opens it. The vendor request then
    // ends as a stall, not as a missing device.
    EXPECT_EQ(sim::Bench::Current()->HubChipOf("foreign"), nullptr);
    EXPECT_EQ(Transfer(usb, kVendorEnable), ERROR_GEN_FAILURE);
    WinUsb_Free(usb);
}

TEST_F(WinUsbTest, AnOverlappedTransferCompletesAfterTheDevicesTime) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("slow");
    ASSERT_EQ(Transfer(usb, kVendorEnable), 0u);
    // The enable above is itself a 200 ms transfer that was waited for, so the time is taken after
    // it.
    const std::uint64_t start = NowMs();
    OVERLAPPED overlapped{};
    // The event resets itself and starts unsignalled, so the one successful wait below consumes
    // its signal.
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Bytes status(20, 0xAA);
    // The byte count pointer is null because the count of a pending transfer comes from
    // WinUsb_GetOverlappedResult.
    EXPECT_FALSE(WinUsb_ControlTransfer(usb, kIcStatus, status.data(), 20, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD moved = 0;
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &moved, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    EXPECT_EQ(status, Bytes(20, 0xAA)) << "no data before completion";

    // This wait uses up 100 of the 200 ms and the endless one the other 100, which gives exactly
    // 200 below.
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 100), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(NowMs() - start, 200u);
    // The wait has already reset the event. Asking without waiting still works, since the outcome
    // is kept in the OVERLAPPED.
    EXPECT_TRUE(WinUsb_GetOverlappedResult(usb, &overlapped, &moved, FALSE));
    EXPECT_EQ(moved, 20u);
    EXPECT_EQ(MAKEWORD(status[11], status[12]), 0x8150);
    CloseHandle(overlapped.hEvent);
    WinUsb_Free(usb);
}

TEST_F(WinUsbTest, ACancelledTransferNeverWritesTheBuffer) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("slow");
    ASSERT_EQ(Transfer(usb, kVendorEnable), 0u);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Bytes status(20, 0xAA);
    ASSERT_FALSE(WinUsb_ControlTransfer(usb, kIcStatus, status.data(), 20, nullptr, &overlapped));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // CancelIoEx takes the file handle, not the WinUSB handle. The back of m_files is the file
    // that Initialize has just opened.
    EXPECT_TRUE(CancelIoEx(m_files.back(), &overlapped));
    DWORD moved = 0;
    // Here the call waits, so the cancelled transfer has ended before its error is read.
    EXPECT_FALSE(WinUsb_GetOverlappedResult(usb, &overlapped, &moved, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    Sleep(1000);  // well past the transfer's own completion time
    EXPECT_EQ(status, Bytes(20, 0xAA));
    CloseHandle(overlapped.hEvent);
    WinUsb_Free(usb);
}

TEST_F(WinUsbTest, SpeedAndAutoSuspendAreTheDevicesOwn) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("bb");
    UCHAR value = 0xEE;
    // The length goes in as the buffer size and comes out as the bytes written, so it is set again
    // before each query.
    ULONG length = 1;
    ASSERT_TRUE(WinUsb_QueryDeviceInformation(usb, DEVICE_SPEED, &length, &value));
    EXPECT_EQ(length, 1u);
    // The bench gives this device speed 2, which is FullSpeed, and autoSuspend 0, which is read
    // next.
    EXPECT_EQ(value, FullSpeed);
    length = 1;
    ASSERT_TRUE(WinUsb_GetPowerPolicy(usb, AUTO_SUSPEND, &length, &value));
    EXPECT_EQ(value, 0);

    UCHAR on = 1;
    EXPECT_TRUE(WinUsb_SetPowerPolicy(usb, AUTO_SUSPEND, 1, &on));
    length = 1;
    ASSERT_TRUE(WinUsb_GetPowerPolicy(usb, AUTO_SUSPEND, &length, &value));
    EXPECT_EQ(value, 1);

    struct Refused {
        ULONG type;
        ULONG length;
        UCHAR value;
    };
    // One rule is broken at a time: a value that is neither 0 nor 1, a length of 0, and a policy
    // type other than AUTO_SUSPEND.
    for (const Refused& r : {Refused{AUTO_SUSPEND, 1, 2}, Refused{AUTO_SUSPEND, 0, 0}, Refused{0x83, 1, 0}}) {
        UCHAR v = r.value;
        EXPECT_FALSE(WinUsb_SetPowerPolicy(usb, r.type, r.length, &v));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A query with no room reports ERROR_INSUFFICIENT_BUFFER, where the set call above answers a
    // length of 0 with ERROR_INVALID_PARAMETER.
    length = 0;
    EXPECT_FALSE(WinUsb_QueryDeviceInformation(usb, DEVICE_SPEED, &length, &value));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    WinUsb_Free(usb);
    // A new handle on the device sees what the device keeps.
    usb = Initialize("bb");
    length = 1;
    ASSERT_TRUE(WinUsb_GetPowerPolicy(usb, AUTO_SUSPEND, &length, &value));
    // The 1 set through the first handle is still there, so neither freeing that handle nor the
    // refused sets changed it.
    EXPECT_EQ(value, 1);
    WinUsb_Free(usb);
}

TEST_F(WinUsbTest, ATransferAfterTheDeviceLeftTheBusFails) {
    WINUSB_INTERFACE_HANDLE usb = Initialize("bb");
    ASSERT_EQ(sim::Bench::Current()->Replug(sim::Bench::Current()->Tree().DevInstOf("bb"), 0, 1000), 0u);
    Sleep(2000);
    // The handle dates from before the replug and is still a valid handle until it is freed, so
    // the error names the device and not the handle.
    EXPECT_EQ(Transfer(usb, kVendorEnable), ERROR_DEVICE_NOT_CONNECTED);
    WinUsb_Free(usb);
}

}  // namespace
