// Device work takes virtual time, and the proxy driver holds each request
// to its time-out: a request table's wrong time-out column fails here.
#include <gtest/gtest.h>

#include <vector>

#include "devicelib/hub_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_smbus.h"
#include "devicelib/hub_transport.h"
#include "devicelib/hub_vdm.h"
#include "devicelib/kov_upx.h"
#include "devicelib/kov_upx_layout.h"
#include "hub_tunnel_bench.h"
#include "platform/clock.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/win_errors.h"
#include "sim/firmware_image.h"

namespace {

// Selects the PD chip behind the hub. In the vendor requests built by hand below it is the low
// byte of a 16-bit word, with the command in the high byte.
constexpr BYTE kSlave = 0xCC;

class DeviceTimeTest : public tunnel_test::TunnelBench {
protected:
    // The simulated chip itself, used to look at its flash and trace without sending a request
    // that would take time.
    std::shared_ptr<sim::PdController> Pd() { return Chip(kSlave); }

    // Writes the image from offset 0 in blocks the tunnel accepts. It returns void because ASSERT
    // needs that, and a failed ASSERT leaves this helper alone: the calling test carries on.
    void WriteImage(const std::vector<BYTE>& image) {
        for (DWORD at = 0; at < image.size(); at += kSmbusFlashWriteMax) {
            // The last block is cut to what remains, so the read never runs past the end of the
            // image.
            const DWORD n = std::min<DWORD>(kSmbusFlashWriteMax, static_cast<DWORD>(image.size()) - at);
            ASSERT_EQ(QnHub_SmbusWriteFlash2(Hub(), at, image.data() + at, n, kSlave), 0u) << at;
        }
    }
};

TEST_F(DeviceTimeTest, AWholeChipEraseThroughTheTunnelTakesItsTimeAndNeedsItsTimeOut) {
    Start();
    ASSERT_EQ(QnHub_SmbusVdCmdEnable2(Hub(), 1, kSlave), 0u);
    // Bytes other than 0xFF, the value of erased flash, so that an erase shows.
    const BYTE mark[4] = {1, 2, 3, 4};
    ASSERT_EQ(QnHub_SmbusWriteFlash2(Hub(), 0x100, mark, 4, kSlave), 0u);

    // With 1 ms the host gives up after 1 ms; the chip still got the erase.
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(QnHub_SmbusEraseFlash2(Hub(), 0, 1, kSlave), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(GetTickCount64() - start, 1u);
    Sleep(6000);  // the chip finishes the erase it was given

    // The first erase wiped the mark. Without writing it again, the 0xFF check at the end would
    // pass even if the second erase did nothing.
    ASSERT_EQ(QnHub_SmbusWriteFlash2(Hub(), 0x100, mark, 4, kSlave), 0u);
    // With the flow's time-out the erase passes, and takes the chip's 6 s.
    start = GetTickCount64();
    EXPECT_EQ(QnHub_SmbusEraseFlash2(Hub(), 0, 25000, kSlave), 0u);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_GE(took, 6000u);
    // The narrow upper limit shows that the call returns when the chip is done and does not sit
    // out its 25 s time-out.
    EXPECT_LT(took, 6010u);
    EXPECT_EQ(Pd()->Flash(0).Contents()[0x100], 0xFF);
}

// The hub chip's own work takes time too: a whole-chip erase 2 s, ISP
// validation 0.5 s (within the hub request's 5 s).
TEST_F(DeviceTimeTest, TheHubChipsEraseTakesItsTimeAndNeedsItsTimeOut) {
    Start(R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "chip": {"code": "rom"}}]})");
    ASSERT_EQ(QnHub_VdCmdEnable(Hub(), 1), 0u);
    ULONGLONG start = GetTickCount64();
    // 1 s is shorter than the 2 s erase, so the host gives up after exactly 1000 ms of virtual
    // time.
    EXPECT_EQ(QnHub_EraseFlash2(Hub(), 1, 1000), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(GetTickCount64() - start, 1000u);
    start = GetTickCount64();
    // Sent straight after the timed-out one, with no Sleep between, so just a lower limit is
    // checked.
    EXPECT_EQ(QnHub_EraseFlash2(Hub(), 1, 5000), 0u);
    EXPECT_GE(GetTickCount64() - start, 2000u);
    const std::vector<BYTE> image = sim::MakeStampedImage();
    ASSERT_EQ(QnHub_WriteFlash2(Hub(), 0, image.data(), static_cast<DWORD>(image.size())), 0u);
    start = GetTickCount64();
    EXPECT_EQ(QnHub_ISPValidation(Hub(), 1), 0u);
    EXPECT_GE(GetTickCount64() - start, 500u);
}

struct SlowRequest {
    const char* what;
    // Takes the time-out as a parameter, so the same request can be sent with one that is too
    // short and one that suffices.
    std::function<DWORD(DWORD hub, DWORD timeoutMs)> send;
    DWORD partsTimeoutMs;
};

// ISP validation and PDFU_VALIDATE take the chip 6 s: the Parts' 30 s
// passes them, a 5 s column would not.
TEST_F(DeviceTimeTest, RequestsWhoseWorkOutlastsTheirTimeOutFail) {
    const SlowRequest requests[] = {
        {"ISP validation through the tunnel",
         [](DWORD hub, DWORD timeoutMs) {
             BYTE flag = 1;
             // The shift binds before the OR: 0x16 << 8 | 0xCC gives 0x16CC.
             return QnHub_SendVDCmd(hub, 0x40, 0xDC, static_cast<WORD>(0x16 << 8 | kSlave), 0, &flag, 1, timeoutMs);
         },
         30000},
        {"PDFU_VALIDATE",
         [](DWORD hub, DWORD timeoutMs) { return QnHub_SendVDCmd(hub, 0x40, 0x90, 0x0085, 0, nullptr, 0, timeoutMs); },
         30000},
    };
    const std::vector<BYTE> image = sim::MakeStampedImage();
    for (const SlowRequest& r : requests) {
        for (DWORD timeoutMs : {DWORD{5000}, r.partsTimeoutMs}) {
            SCOPED_TRACE(std::string(r.what) + ", time-out " + std::to_string(timeoutMs));
            // Each run gets a new bench, so a request still at work in the chip after a time-out
            // cannot disturb the next run.
            Start();
            ReadyForWriting(kSlave);
            WriteImage(image);
            ASSERT_EQ(QnHub_PD3GetFWID(Hub()), 0u);
            const BYTE init[8] = {};
            ASSERT_EQ(QnHub_PD3PDFUInit(Hub(), init, 8), 0u);
            // There is no short last block: the image size must be a multiple of 4096, or the last
            // call would read beyond the buffer.
            for (DWORD at = 0; at < image.size(); at += 4096)
                ASSERT_EQ(QnHub_PD3PDFUData(Hub(), at, image.data() + at, 4096), 0u);
            const ULONGLONG start = GetTickCount64();
            const DWORD result = r.send(Hub(), timeoutMs);
            // 6000 ms is the chip's working time. With 5000 the call fails at exactly 5000 ms;
            // with 30000 it succeeds after at least 6000.
            if (timeoutMs < 6000) {
                EXPECT_EQ(result, static_cast<DWORD>(ERROR_SEM_TIMEOUT));
                EXPECT_EQ(GetTickCount64() - start, timeoutMs);
            } else {
                EXPECT_EQ(result, 0u);
                EXPECT_GE(GetTickCount64() - start, 6000u);
            }
            // Called by hand to end this run's bench. The test framework calls it once more after
            // the last run, so it must tolerate being called twice.
            TearDown();
        }
    }
}

// An overlapped URB reaches the hub when virtual time next moves; one
// cancelled before then leaves the chip and the caller's URB as they were.
TEST_F(DeviceTimeTest, AnOverlappedRequestCancelledBeforeCompletionLeavesTheChipUnchanged) {
    Start();
    ASSERT_EQ(QnHub_SmbusVdCmdEnable2(Hub(), 1, kSlave), 0u);
    const BYTE mark[4] = {1, 2, 3, 4};
    ASSERT_EQ(QnHub_SmbusWriteFlash2(Hub(), 0x100, mark, 4, kSlave), 0u);
    QN_HUB_DEVICE device{};
    ASSERT_TRUE(g_QnHubDevList.FindDev(Hub(), &device));
    const bool wow64 = KovUpx_Descriptor().wow64 != FALSE;
    HANDLE driver = KovUpx_Descriptor().device;
    // Counted after the preparing writes, so that any increase later comes from the overlapped
    // request.
    const std::size_t chipWrites = Pd()->Trace().BytesOf("write").size();

    // The order matters: the cancelled run must leave the mark in flash, because the completed run
    // shows its erase by turning that mark into 0xFF.
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "completed");
        BYTE erase[3] = {0xA2, 0xE4, 0x00};
        KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(wow64, 0x40, 0xDC, static_cast<WORD>(0x03 << 8 | kSlave), 0,
                                                     erase, 3);
        // A copy of the whole URB, header and data, to compare with after the cancellation.
        const std::vector<BYTE> urbBefore(urb.Data(), urb.Data() + urb.Size());
        KOV_UPX_REQUEST request(wow64);
        request.SetContext(device.qwProxyContext);
        request.SetTimeout(25000);
        // The request holds just the address of the URB, so urb has to live until the overlapped
        // call has finished.
        ASSERT_TRUE(request.SetUrbAddress(urb.Data()));
        OVERLAPPED overlapped{};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // FALSE with ERROR_IO_PENDING is the normal start of an overlapped call, not a failure.
        EXPECT_FALSE(DeviceIoControl(driver, IOCTL_KOVUPX_SEND_URB, request.Data(), request.Size(), nullptr, 0,
                                     nullptr, &overlapped));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        DWORD transferred = 0;
        if (cancel) {
            ASSERT_TRUE(CancelIoEx(driver, &overlapped));
            // Waits until the cancellation is complete; before that the OVERLAPPED and its event
            // must not go away.
            EXPECT_FALSE(GetOverlappedResult(driver, &overlapped, &transferred, TRUE));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
            // Longer than the 6 s an erase takes, so a request that had slipped through would show
            // in the flash by now.
            Sleep(10000);
            EXPECT_EQ(Pd()->Trace().BytesOf("write").size(), chipWrites) << "the chip never saw it";
            EXPECT_EQ(Pd()->Flash(0).Contents()[0x100], 1);
            EXPECT_EQ(std::vector<BYTE>(urb.Data(), urb.Data() + urb.Size()), urbBefore) << "the URB untouched";
        } else {
            // Virtual time has not moved since the request was issued, so measuring from here
            // still covers the whole erase.
            const ULONGLONG start = GetTickCount64();
            EXPECT_TRUE(GetOverlappedResult(driver, &overlapped, &transferred, TRUE));
            EXPECT_GE(GetTickCount64() - start, 6000u);
            EXPECT_EQ(urb.Status(), 0u);
            EXPECT_EQ(Pd()->Flash(0).Contents()[0x100], 0xFF);
        }
        CloseHandle(overlapped.hEvent);
    }
}

}  // namespace
