/*
 * Drives the KovUpx driver library against a simulated machine, driver and USB hub, and checks
 * what arrives at each end. A test starts a machine, loads the driver with KovUpx_Init, opens a
 * hub interface and gets a context on it, then sends URBs through that context. Results come from
 * three places: the URB, which is written back in place, the driver's trace and the hub face's
 * trace. A call that returns 0 with a last error is a different failure from a call that returns 1
 * while the URB holds a failing status, and the tests keep the two apart.
 */
#include "devicelib/kov_upx.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "devicelib/carried_driver_images.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/modules.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"
#include "platform/wintrust.h"
#include "sim/kov_upx_driver.h"
#include "sim/usb_hub_face.h"
#include "tests/devicelib/driver_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

class KovUpxTest : public drivertest::DriverBench {
protected:
    // Closes in reverse order of dependence: the hub handles first, then the driver, and the bench
    // last, since the first two calls still need a running machine. The result of KovUpx_UnInit is
    // ignored because some tests never load the driver or have already unloaded it.
    void TearDown() override {
        for (HANDLE h : m_handles) CloseHandle(h);
        KovUpx_UnInit();
        DriverBench::TearDown();
    }

    // A hub interface handle of a bench id, opened as the hub transport does.
    HANDLE OpenHub(const std::string& id) {
        DWORD devInst = sim::Bench::Current()->Tree().DevInstOf(id);
        platform::DeviceNode node;
        if (!platform::CurrentDeviceTree()->Node(devInst, &node)) return INVALID_HANDLE_VALUE;
        // A node may carry several interfaces, so the hub one is picked by its class GUID. The
        // first hub interface decides: if it cannot be opened, the loop does not try another.
        for (const auto& iface : node.interfaces) {
            if (!(iface.classGuid == GUID_DEVINTERFACE_USB_HUB)) continue;
            HANDLE h = CreateFileW(iface.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                   nullptr);
            // Ownership goes to the fixture here, so callers do not close what they get. A failed
            // open is returned but not recorded, which leaves its last error for the caller.
            if (h != INVALID_HANDLE_VALUE) m_handles.push_back(h);
            return h;
        }
        return INVALID_HANDLE_VALUE;
    }

    // Goes from a handle to the simulated hub behind it. The cast gives null for a handle that is
    // not a USB interface file. The shared pointer keeps the face usable after the handle or the
    // hub is gone.
    static std::shared_ptr<sim::UsbHubFace> FaceOf(HANDLE h) {
        auto file = std::dynamic_pointer_cast<sim::UsbInterfaceFile>(platform::DeviceFileFromHandle(h));
        return file ? file->Face() : nullptr;
    }

    // Returns the byte records the running driver traced under one name, such as "open", "send" or
    // "setup". It dereferences the running driver, so call it only after a successful KovUpx_Init.
    static std::vector<Bytes> Driver(const std::string& what) { return sim::RunningKovUpx()->Trace().BytesOf(what); }

    // Init, the maker's hub open, a context on it.
    void OpenContext(ULONGLONG* context, std::shared_ptr<sim::UsbHubFace>* face) {
        // The ASSERT macros return from the function they stand in, which is why this helper
        // returns void and hands its results out through pointers.
        ASSERT_EQ(KovUpx_Init(), 1) << GetLastError();
        HANDLE hub = OpenHub("hub");
        ASSERT_NE(hub, INVALID_HANDLE_VALUE);
        ASSERT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, hub, context), 1) << GetLastError();
        // Zero is what a failed open leaves in the context, so a real context must differ from it.
        ASSERT_NE(*context, 0u);
        *face = FaceOf(hub);
        ASSERT_NE(*face, nullptr);
    }

private:
    std::vector<HANDLE> m_handles;
};

TEST_F(KovUpxTest, TheCarriedImagesInstallOnEveryMachineKind) {
    // Each round ends with the driver unloaded, so the next machine starts with an installation of
    // its own and not with an open device from the round before.
    for (const std::string arch : {"x86", "x64", "arm64"}) {
        StartMachine(arch);
        ASSERT_EQ(KovUpx_Init(), 1) << arch << " " << GetLastError();
        const PROXY_DRIVER_DESC& desc = KovUpx_Descriptor();
        EXPECT_EQ(desc.name, L"KovUpx");
        // Slot 2 carries no image, so the loop over the images further down walks 0, 1 and 3.
        EXPECT_EQ(desc.images[2], nullptr);
        EXPECT_EQ(desc.sizes[2], 0u);
        {
            // The installed file is in the native System32, which a 32-bit
            // program reaches on a 64-bit machine only with redirection off.
            platform::ScopedFsRedirectionOff native;
            WORD version[4] = {};
            ASSERT_TRUE(GetDriverFileVersion(DriverInstalledPath(L"KovUpx"), version));
            // The four version words are wrapped in vectors because comparing the bare arrays
            // would compare their addresses.
            EXPECT_EQ(std::vector<WORD>(version, version + 4),
                      std::vector<WORD>(kKovUpxImageVersion, kKovUpxImageVersion + 4));
            EXPECT_TRUE(IsDriverFileTrusted(DriverInstalledPath(L"KovUpx"), kOwnDriverSigner));
        }
        // The three images are builds of one driver for their own machines.
        for (int i : {0, 1, 3}) {
            // The same index picks the image and its expected machine in kMachines, so the two
            // arrays must keep the same order.
            platform::ImageRecord record;
            ASSERT_EQ(platform::ParseImage({desc.images[i], desc.sizes[i]}, &record), platform::ImageParse::Ok);
            EXPECT_EQ(record.machine, drivertest::kMachines[i]);
            EXPECT_EQ(record.driverName, L"KovUpx");
        }

        // The three places that decide a layout agree: the loader's flag,
        // the machine, and the bitness of the driver that runs.
        DWORD index = 0;
        EXPECT_EQ(desc.wow64, GetNativeMachine(&index));
        // A BOOL is an integer, so it is compared with FALSE first to become a bool before the two
        // sides are matched.
        EXPECT_EQ(desc.wow64 != FALSE, platform::Machine().Wow64());
        EXPECT_EQ(sim::RunningKovUpx()->WideLayouts(), desc.wow64 != FALSE);

        // The handle value is copied out before the second init. Comparing through desc could
        // compare the descriptor with itself and would then prove nothing.
        HANDLE device = desc.device;
        EXPECT_EQ(KovUpx_Init(), 1);  // already open: nothing happens
        EXPECT_EQ(KovUpx_Descriptor().device, device);
        EXPECT_EQ(KovUpx_UnInit(), 1);
        EXPECT_EQ(ServiceState(), 0u);
    }
}

TEST_F(KovUpxTest, AVendorUrbBuiltByTheLibraryReachesTheHub) {
    StartMachine("x64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    // Plays the device for both directions. A write is accepted whole; a read is filled with 0x50,
    // 0x51 and so on, so four bytes come back as 50 51 52 53 and a shifted or swapped copy would
    // show. The two values of the answer return to the caller as the URB's status and transferred
    // length.
    face->SetVendorHandler([](const sim::SetupPacket& setup, std::span<BYTE> data) {
        if (!setup.In()) return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(0x50 + i);
        return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
    });

    BYTE out[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    // The first argument picks the wide layout, which a 64-bit machine needs. Bit 7 of the request
    // type gives the direction: clear in 0x40, so the data goes to the device, and set in 0xC0
    // further down, so it comes back.
    KOV_UPX_URB write = KOV_UPX_URB::VendorRequest(true, 0x40, 0xDC, 0x00CC, 0x0102, out, sizeof out);
    ASSERT_EQ(KovUpx_SendUrb(context, write.Data(), 5000), 1) << GetLastError();
    EXPECT_EQ(write.Status(), 0u);
    EXPECT_EQ(write.TransferBufferLength(), 5u);

    BYTE in[4] = {};
    KOV_UPX_URB read = KOV_UPX_URB::VendorRequest(true, 0xC0, 0xEC, 0x0000, 0x00CC, in, sizeof in);
    ASSERT_EQ(KovUpx_SendUrb(context, read.Data(), 5000), 1);
    EXPECT_EQ(read.TransferBufferLength(), 4u);
    EXPECT_EQ(Bytes(in, in + 4), (Bytes{0x50, 0x51, 0x52, 0x53}));

    // The setup packet holds its 16-bit fields low byte first: value 0x00CC becomes CC 00, index
    // 0x0102 becomes 02 01 and length 5 becomes 05 00. The trace also fixes the order, with each
    // setup before its data.
    EXPECT_EQ(face->Trace().Entries(),
              (std::vector<sim::TracedRequest>{{"setup", {0x40, 0xDC, 0xCC, 0x00, 0x02, 0x01, 0x05, 0x00}},
                                               {"data-out", {0x11, 0x22, 0x33, 0x44, 0x55}},
                                               {"setup", {0xC0, 0xEC, 0x00, 0x00, 0xCC, 0x00, 0x04, 0x00}},
                                               {"data-in", {0x50, 0x51, 0x52, 0x53}}}));
    // The driver saw 40-byte records carrying the context, the URB's
    // address and the time-out, and forwarded both setup packets.
    const std::vector<Bytes> sends = Driver("send");
    ASSERT_EQ(sends.size(), 2u);
    ASSERT_EQ(sends[0].size(), 40u);
    ULONGLONG sentContext = 0, sentUrb = 0;
    // In the wide record the context is at offset 16, the URB address at 24 and the time-out at
    // 32. The fields are copied out with memcpy because a byte vector cannot be read as a
    // ULONGLONG directly.
    std::memcpy(&sentContext, &sends[0][16], 8);
    std::memcpy(&sentUrb, &sends[0][24], 8);
    EXPECT_EQ(sentContext, context);
    EXPECT_EQ(sentUrb, reinterpret_cast<std::uintptr_t>(write.Data()));
    // 5000 ms is 0x1388, stored low byte first as 88 13 00 00.
    EXPECT_EQ(Bytes(sends[0].begin() + 32, sends[0].begin() + 36), (Bytes{0x88, 0x13, 0, 0}));
    EXPECT_EQ(Driver("setup").size(), 2u);
}

TEST_F(KovUpxTest, RawSetupPacketsGoOutAsTheyAre) {
    StartMachine("arm64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    // A standard GET_DESCRIPTOR for descriptor type 1, the device descriptor. The last two bytes,
    // 12 00, ask for 18 bytes, which is the size of the buffer below.
    const BYTE getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    BYTE descriptor[18] = {};
    // ControlTransfer takes no length argument, so the length in the packet has to suit the buffer
    // given with it.
    KOV_UPX_URB urb = KOV_UPX_URB::ControlTransfer(true, getDescriptor, descriptor);
    ASSERT_EQ(KovUpx_SendUrb(context, urb.Data(), 5000), 1);
    EXPECT_EQ(urb.Status(), 0u);
    EXPECT_EQ(urb.TransferBufferLength(), 18u);
    // Bytes 8 and 9 of a device descriptor are the vendor id, low byte first, so A2 E4 reads as
    // 0xE4A2.
    EXPECT_EQ(descriptor[8], 0xA2);
    EXPECT_EQ(descriptor[9], 0xE4);

    // Something the hub does not know: the transfer is made, the device stalls.
    const BYTE unknown[8] = {0x40, 0x77, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    KOV_UPX_URB stalled = KOV_UPX_URB::ControlTransfer(true, unknown, nullptr);
    // The call succeeds because the driver carried the request out; that the device turned it down
    // is told by the URB's status alone. A caller therefore has to check both.
    ASSERT_EQ(KovUpx_SendUrb(context, stalled.Data(), 5000), 1);
    EXPECT_EQ(stalled.Status(), sim::USBD_STATUS_STALL_PID);
    // The stalled packet is in the hub's trace as well, unchanged, which shows that the hub gave
    // the stall and the driver did not.
    EXPECT_EQ(face->Trace().BytesOf("setup"),
              (std::vector<Bytes>{Bytes(getDescriptor, getDescriptor + 8), Bytes(unknown, unknown + 8)}));
}

// The setup packet's wLength is 16 bits. A URB whose buffer length it cannot
// carry, or a raw setup packet whose wLength is not the buffer length, is
// refused whole: nothing reaches the hub and nothing moves.
TEST_F(KovUpxTest, AUrbWhoseLengthTheSetupPacketDoesNotCarryIsRefused) {
    StartMachine("x64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    // The fill value makes any byte written by a refused read visible in the comparison after the
    // loop.
    Bytes buffer(0x10001, 0x5A);
    // A raw setup packet with wLength 4 in a URB that says `length`.
    const auto rawWithLength = [&buffer](DWORD length) {
        const BYTE vendorIn[8] = {0xC0, 0xEC, 0, 0, 0, 0, 4, 0};
        KOV_UPX_URB urb = KOV_UPX_URB::ControlTransfer(true, vendorIn, buffer.data());
        // Offset 36 is the 32-bit buffer length of the wide URB. Overwriting it low byte first
        // leaves the setup packet's own length at 4, so the two disagree by one in either
        // direction.
        for (int i = 0; i < 4; ++i) urb.Data()[36 + i] = static_cast<BYTE>(length >> (8 * i));
        return urb;
    };
    struct Case {
        const char* what;
        KOV_UPX_URB urb;
    };
    // Cut to 16 bits, these lengths would look harmless: 0x10001 becomes 1, 0x10000 becomes 0 and
    // 0x10012 becomes 0x12, a normal descriptor read. The last two cases fit in 16 bits and fail
    // only because URB and packet differ.
    Case cases[] = {
        {"vendor write of 0x10001", KOV_UPX_URB::VendorRequest(true, 0x40, 0xDC, 0, 0, buffer.data(), 0x10001)},
        {"vendor read of 0x10000", KOV_UPX_URB::VendorRequest(true, 0xC0, 0xEC, 0, 0, buffer.data(), 0x10000)},
        {"descriptor of 0x10012", KOV_UPX_URB::DescriptorRequest(true, 1, 0, 0, buffer.data(), 0x10012)},
        {"wLength 4 in a URB of 5", rawWithLength(5)},
        {"wLength 4 in a URB of 3", rawWithLength(3)},
    };
    // This handler would accept any length, so a refusal seen below cannot have come from the hub.
    face->SetVendorHandler([](const sim::SetupPacket&, std::span<BYTE> data) {
        return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
    });
    // Taken by non-const reference because the driver writes the status and length into the URB,
    // which is then read from the same object.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(KovUpx_SendUrb(context, c.urb.Data(), 5000), 1) << GetLastError();
        // As with a stall, the call itself returns 1 and the refusal is found in the URB's status.
        EXPECT_EQ(c.urb.Status(), sim::USBD_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(c.urb.TransferBufferLength(), 0u);
    }
    EXPECT_EQ(face->Trace().Size(), 0u);
    EXPECT_TRUE(Driver("setup").empty());
    EXPECT_EQ(buffer, Bytes(0x10001, 0x5A));

    // 0xFFFF is the longest a setup packet carries: that goes through.
    KOV_UPX_URB longest = KOV_UPX_URB::VendorRequest(true, 0x40, 0xDC, 0, 0, buffer.data(), 0xFFFF);
    ASSERT_EQ(KovUpx_SendUrb(context, longest.Data(), 5000), 1);
    EXPECT_EQ(longest.Status(), 0u);
    // This is the only setup packet in the driver's trace, with FF FF as its length, which
    // confirms again that the five URBs before it left none.
    EXPECT_EQ(longest.TransferBufferLength(), 0xFFFFu);
    EXPECT_EQ(Driver("setup"), (std::vector<Bytes>{{0x40, 0xDC, 0, 0, 0, 0, 0xFF, 0xFF}}));
}

TEST_F(KovUpxTest, TheDeviceDescriptorReadNeedsAllEighteenBytes) {
    StartMachine("x64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    BYTE descriptor[18] = {};
    ASSERT_EQ(KovUpx_GetDeviceDescriptor(context, descriptor), 1);
    // Length 18, type 1 and then the USB version, low byte first: 00 03 is 0x0300.
    EXPECT_EQ(Bytes(descriptor, descriptor + 4), (Bytes{18, 1, 0x00, 0x03}));
    EXPECT_EQ(face->Trace().BytesOf("setup").back(), (Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}));

    // One byte less than a full descriptor. The hub now answers the 18-byte request with 17 bytes,
    // a short transfer and not an error.
    Bytes shortOne(descriptor, descriptor + 17);
    face->SetDeviceDescriptor(shortOne);
    // Cleared first, so that a last error of 0 afterwards means the failing call set none.
    SetLastError(0);
    EXPECT_EQ(KovUpx_GetDeviceDescriptor(context, descriptor), 0);
    // The request and the URB went through; only the length says no.
    EXPECT_EQ(GetLastError(), 0u);
}

TEST_F(KovUpxTest, AHubWakingFromSelectiveSuspendIsNotReady) {
    StartMachine("x64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    face->Suspend(500);
    BYTE descriptor[18] = {};
    int tries = 0;
    // With the hub waking for 500 ms, the calls at 0, 200 and 400 ms fail and the one at 600 ms
    // succeeds. A refused call must not start the wake-up time again, or the retries would never
    // get through.
    while (!KovUpx_GetDeviceDescriptor(context, descriptor)) {
        ASSERT_EQ(GetLastError(), ERROR_NOT_READY);
        // Bounds the retries, so a hub that never wakes fails the test at the tenth refusal and
        // does not hang it.
        ASSERT_LT(++tries, 10);
        Sleep(200);
    }
    EXPECT_EQ(tries, 3);  // not ready at 0, 200 and 400 ms
    EXPECT_EQ(descriptor[0], 18);
}

TEST_F(KovUpxTest, OpensAContextOnlyOnAnOpenInterfaceOfTheMakersHubs) {
    StartMachine("x64");
    ASSERT_EQ(KovUpx_Init(), 1);
    HANDLE file = CreateFileW(DriverCachedPath(L"KovUpx").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Opened and closed at once to keep a handle value that used to be valid. The bench must not
    // give this value out again when the other vendor's hub is opened below, or that case would
    // see a live handle.
    HANDLE closed = OpenHub("hub");
    ASSERT_TRUE(CloseHandle(closed));
    struct Case {
        std::string what;
        HANDLE handle;
        DWORD error;
    };
    // One handle is a real hub of the wrong make and gets its own error; the others are not open
    // device interfaces. The null handle is passed on to the driver too, unlike
    // INVALID_HANDLE_VALUE in the next test.
    const std::vector<Case> cases = {
        {"another vendor's hub", OpenHub("other"), ERROR_NOT_SUPPORTED},
        {"a file", file, ERROR_INVALID_HANDLE},
        {"a closed handle", closed, ERROR_INVALID_HANDLE},
        {"an unknown handle", ULongToHandle(0x7FF0), ERROR_INVALID_HANDLE},
        {"a null handle", nullptr, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        // Preset to a non-zero value, so the zero found afterwards was written by the failing
        // call.
        ULONGLONG context = 0xFFFF;
        EXPECT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, c.handle, &context), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        EXPECT_EQ(context, 0u) << c.what;
    }
    CloseHandle(file);
    // Each of them reached the driver.
    EXPECT_EQ(Driver("open").size(), cases.size());
}

TEST_F(KovUpxTest, AnInvalidHandleNeverReachesTheDriver) {
    StartMachine("x64");
    ULONGLONG context = 7;
    // Not even the driver being closed is looked at first.
    EXPECT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, INVALID_HANDLE_VALUE, &context), 0);
    // Without the driver a valid handle gives ERROR_PATH_NOT_FOUND, as the next test shows.
    // Getting ERROR_INVALID_PARAMETER here proves that the argument is checked first.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(context, 0u);
    ASSERT_EQ(KovUpx_Init(), 1);
    EXPECT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, INVALID_HANDLE_VALUE, &context), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Driver("open").empty());
}

TEST_F(KovUpxTest, WithoutTheDriverNothingIsSent) {
    StartMachine("x64");
    // The hub handle is a good one, so the missing driver is the one reason left for the open to
    // fail.
    HANDLE hub = OpenHub("hub");
    ULONGLONG context = 7;
    EXPECT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, hub, &context), 0);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(context, 0u);
    BYTE descriptor[18];
    const std::vector<std::function<int()>> calls = {
        [] { return KovUpx_Close(1); },
        [&] { return KovUpx_SendUrb(1, descriptor, 5000); },
        [&] { return KovUpx_GetDeviceDescriptor(1, descriptor); },
    };
    for (const auto& call : calls) {
        // The call before left the same error code behind; clearing it makes each call set the
        // code itself.
        SetLastError(0);
        EXPECT_EQ(call(), 0);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    }
    EXPECT_EQ(QnSpb_Close(), 0u);  // no channel was ever opened
}

TEST_F(KovUpxTest, AClosedContextIsForgotten) {
    StartMachine("x64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    ASSERT_EQ(KovUpx_Close(context), 1);
    BYTE descriptor[18];
    EXPECT_EQ(KovUpx_GetDeviceDescriptor(context, descriptor), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A context can be closed once. The second close gets the same error as a read on it, since
    // the driver no longer knows the number.
    EXPECT_EQ(KovUpx_Close(context), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(face->Trace().Entries().empty());
}

TEST_F(KovUpxTest, TheDriverRefusesRecordsAndUrbsOfTheOtherLayout) {
    StartMachine("x64");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    HANDLE device = KovUpx_Descriptor().device;
    BYTE buffer[18];
    // The narrow layout makes an 80-byte URB. It is sent inside a correct wide record, so the
    // URB's own size is what gets refused.
    KOV_UPX_URB narrowUrb = KOV_UPX_URB::DescriptorRequest(false, 1, 0, 0, nullptr, 0);
    KOV_UPX_URB wideUrb = KOV_UPX_URB::DescriptorRequest(true, 1, 0, 0, buffer, 18);
    // Builds a send record in the layout asked for. It stores the URB's address and not its
    // content, so the URB must outlive every use of the record.
    auto record = [&](bool wow64, void* urb) {
        KOV_UPX_REQUEST r(wow64);
        r.SetContext(context);
        r.SetUrbAddress(urb);
        r.SetTimeout(5000);
        return r;
    };
    struct Case {
        std::string what;
        DWORD code;
        Bytes in;
        DWORD outSize;
    };
    KOV_UPX_REQUEST wide = record(true, narrowUrb.Data());
    KOV_UPX_REQUEST good = record(true, wideUrb.Data());
    // The records are taken as plain bytes, 40 in the wide layout, so that the cases can cut or
    // extend them.
    const Bytes wideBytes(wide.Data(), wide.Data() + 40);
    const Bytes goodBytes(good.Data(), good.Data() + 40);
    auto open = [&](DWORD mode) {
        KOV_UPX_REQUEST r(true);
        r.SetDeviceHandle(OpenHub("hub"));
        r.SetMode(mode);
        return Bytes(r.Data(), r.Data() + 40);
    };
    // The sizes must match exactly: 32 bytes, the size of a narrow record, is refused, and so is
    // 41, one byte too many. The open cases differ in one point each: the first has 32 bytes for
    // its answer where the second has 40, and the second has another mode.
    const std::vector<Case> cases = {
        {"an 80-byte URB", IOCTL_KOVUPX_SEND_URB, wideBytes, 0},
        {"a 32-byte send", IOCTL_KOVUPX_SEND_URB, Bytes(goodBytes.begin(), goodBytes.begin() + 32), 0},
        {"a 41-byte send", IOCTL_KOVUPX_SEND_URB, [&] { Bytes b = goodBytes; b.push_back(0); return b; }(), 0},
        {"a 32-byte close", IOCTL_KOVUPX_CLOSE_CONTEXT, Bytes(goodBytes.begin(), goodBytes.begin() + 32), 0},
        {"an open without room for its answer", IOCTL_KOVUPX_OPEN_CONTEXT, open(KOV_UPX_OPEN_MODE), 32},
        {"an open in another mode", IOCTL_KOVUPX_OPEN_CONTEXT, open(3), 40},
    };
    for (const Case& c : cases) {
        // The input is copied because DeviceIoControl takes a non-const pointer and the cases are
        // const.
        Bytes in = c.in, out(c.outSize);
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(device, c.code, in.data(), static_cast<DWORD>(in.size()),
                                     out.empty() ? nullptr : out.data(), c.outSize, &returned, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    EXPECT_TRUE(face->Trace().Entries().empty());
    // The same context still works with a record and URB of the right size.
    Bytes in = goodBytes;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_KOVUPX_SEND_URB, in.data(), 40, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(wideUrb.TransferBufferLength(), 18u);
}

TEST_F(KovUpxTest, AContextOnAHandleOfAHubThatLeftIsDeadForGood) {
    StartMachine("x64");
    sim::DeviceTree& tree = sim::Bench::Current()->Tree();
    struct Departure {
        std::string what;
        std::function<void()> leave;
        std::function<void()> back;
    };
    // Two ways for a hub to go and return. After the replug the hub comes back by itself, so its
    // way back is a wait; the disabled hub has to be enabled again.
    const std::vector<Departure> departures = {
        {"a replug", [&] { ASSERT_EQ(tree.Replug(tree.DevInstOf("hub"), 0, 1000), 0u); }, [] { Sleep(1000); }},
        {"a disable", [&] { ASSERT_EQ(tree.ChangeState(tree.DevInstOf("hub"), false), 0u); },
         [&] { ASSERT_EQ(tree.ChangeState(tree.DevInstOf("hub"), true), 0u); }},
    };
    ASSERT_EQ(KovUpx_Init(), 1) << GetLastError();
    for (const Departure& d : departures) {
        HANDLE old = OpenHub("hub");
        ASSERT_NE(old, INVALID_HANDLE_VALUE) << d.what;
        std::shared_ptr<sim::UsbHubFace> face = FaceOf(old);
        ULONGLONG before = 0;
        ASSERT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, old, &before), 1) << d.what << " " << GetLastError();
        // The hub keeps one face through both rounds, so the requests of the round before have to
        // be cleared for the counts below to hold.
        face->Trace().Clear();
        BYTE descriptor[18] = {};

        d.leave();
        EXPECT_EQ(KovUpx_GetDeviceDescriptor(before, descriptor), 0) << d.what;
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << d.what;

        d.back();
        // The hub is present again and the error is still the same: a context stays tied to the
        // handle it was opened on, and that handle does not recover.
        EXPECT_EQ(KovUpx_GetDeviceDescriptor(before, descriptor), 0) << d.what;
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << d.what;
        ULONGLONG onOld = 0xFFFF;
        EXPECT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, old, &onOld), 0) << d.what;
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED) << d.what;
        EXPECT_EQ(onOld, 0u) << d.what;
        EXPECT_TRUE(face->Trace().Entries().empty()) << d.what;
        // The dead context is still the driver's until it is closed.
        EXPECT_EQ(KovUpx_Close(before), 1) << d.what;

        // Recovery takes a new handle and a new context on it; closing the old context alone is
        // not enough.
        HANDLE fresh = OpenHub("hub");
        ULONGLONG after = 0;
        ASSERT_EQ(QnProxy_Open(KOV_UPX_OPEN_MODE, fresh, &after), 1) << d.what << " " << GetLastError();
        EXPECT_EQ(KovUpx_GetDeviceDescriptor(after, descriptor), 1) << d.what;
        // The face was taken from the old handle and still sees the new request, because it
        // belongs to the hub and not to one open of it.
        EXPECT_EQ(face->Trace().BytesOf("setup").size(), 1u) << d.what;
    }
}

// Memory below 4 GiB, which the 32-bit layouts of an x86 machine can name.
class LowPage {
public:
    LowPage() {
        // The test process is 64-bit even when the bench plays an x86 machine, so MAP_32BIT is
        // needed to get an address that fits a 32-bit field. A constructor cannot return failure;
        // it shows later as a null from At.
        m_page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    }
    ~LowPage() {
        if (m_page != MAP_FAILED) munmap(m_page, 4096);
    }
    BYTE* At(std::size_t offset) { return m_page == MAP_FAILED ? nullptr : static_cast<BYTE*>(m_page) + offset; }

private:
    void* m_page;
};

TEST_F(KovUpxTest, OnAnX86MachineThirtyTwoBitLayoutsCarryTheRequests) {
    StartMachine("x86");
    ULONGLONG context = 0;
    std::shared_ptr<sim::UsbHubFace> face;
    OpenContext(&context, &face);
    // The record is 32 bytes here, against 40 on the 64-bit machines.
    ASSERT_EQ(Driver("open").front().size(), 32u);

    // Our own memory lies above 4 GiB: refused before the driver sees it.
    BYTE high[18];
    EXPECT_EQ(KovUpx_GetDeviceDescriptor(context, high), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // This URB has no data buffer, so the address of the URB itself is what cannot be named.
    KOV_UPX_URB onStack = KOV_UPX_URB::VendorRequest(false, 0x40, 0xDC, 0, 0, nullptr, 0);
    EXPECT_EQ(KovUpx_SendUrb(context, onStack.Data(), 5000), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(Driver("send").empty());

    // In memory the 32-bit fields can name, the same requests go through.
    LowPage page;
    ASSERT_NE(page.At(0), nullptr);
    // The three areas share one page without overlapping: 18 bytes of descriptor from 0, 3 bytes
    // of data from 32 and the 80-byte URB from 64.
    BYTE* descriptor = page.At(0);
    BYTE* data = page.At(32);
    BYTE* urbMemory = page.At(64);
    const BYTE getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    KOV_UPX_URB read = KOV_UPX_URB::ControlTransfer(false, getDescriptor, descriptor);
    ASSERT_TRUE(read.Fits());
    // The URB object lives on the stack, out of reach of the 32-bit field, so its bytes are copied
    // to the low page and sent from there. The answer is then in urbMemory, not in the object. The
    // length is at offset 24 in this layout, not at 36.
    std::memcpy(urbMemory, read.Data(), read.Size());
    ASSERT_EQ(KovUpx_SendUrb(context, urbMemory, 5000), 1);
    EXPECT_EQ(urbMemory[24], 18);  // TransferBufferLength, written back in place
    EXPECT_EQ(Bytes(descriptor, descriptor + 2), (Bytes{18, 1}));

    std::memcpy(data, "\x01\x02\x03", 3);
    KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(false, 0x40, 0xDC, 0x00CC, 0, data, 3);
    ASSERT_TRUE(urb.Fits());
    std::memcpy(urbMemory, urb.Data(), urb.Size());
    face->SetVendorHandler([](const sim::SetupPacket&, std::span<BYTE> d) {
        return sim::UsbAnswer{0, static_cast<DWORD>(d.size())};
    });
    ASSERT_EQ(KovUpx_SendUrb(context, urbMemory, 5000), 1);
    EXPECT_EQ(Driver("send").back().size(), 32u);
    EXPECT_EQ(face->Trace().BytesOf("data-out").back(), (Bytes{1, 2, 3}));
    EXPECT_EQ(urbMemory[24], 3);  // TransferBufferLength, written back in place
}

}  // namespace
