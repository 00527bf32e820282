// The worker over a maker's USB 2 hub of the bench, with the flash class's
// own USB operations: what the dialog gets, what the hub's chip was asked
// and holds, and a close while the worker reads.
#include <gtest/gtest.h>

#include "tests/app/worker_fixture.h"
#include "tests/engine/usb_flash_support.h"

namespace workertest {
namespace {

constexpr DWORD kCodeSize = 0x10000;  // 16 chunks of 4 KB

class KovOverUsbHub : public UsbHubTest {
protected:
    KovOverUsbHub() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}
    void SetUp() override {
        UsbHubTest::SetUp();
        ui::SetModalServices(&services);
        ClearWorkerRequestFields();
        StartBench(Usb2HubBench(R"({"code": "flash"})"));
        flashBytes = sim::MakeStampedImage(kCodeSize, 11);
        PutFlash(0, flashBytes);
        flow = UsbObject({{}});
        ASSERT_NE(flow, nullptr);
        g_pIcTypeIni->SetInt("Vendor Info M1", "Flash CodeSize", static_cast<INT>(kCodeSize));
        Face()->Trace().Clear();
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        UsbHubTest::TearDown();
    }
    DWORD BytesReadFromFlash() {
        DWORD bytes = 0;
        for (const HubRequest& r : Requests())
            if (r.request == kReadFlash) bytes += r.length;
        return bytes;
    }
    Lines RunDialog(CWorkerTestDlg& dialog, std::function<void(CWorkerTestDlg&)> script, bool closeWhenIdle) {
        auto init = dialog.onInit;
        dialog.onInit = [=](CWorkerTestDlg& d) {
            if (init) init(d);
            script(d);
            if (closeWhenIdle) d.PostMessage(WM_TEST_CLOSE_WHEN_IDLE);
        };
        dialog.DoModal();
        return dialog.events;
    }

    ui::ScriptedServices services;
    TempFolder files;
    Bytes flashBytes;
    CDevFlow* flow = nullptr;
};

TEST_F(KovOverUsbHub, AReadSavesWhatTheHubsFlashHolds) {
    services.Expect({Kind::Prompt, std::nullopt, IDOK, {}, {}});
    services.Expect({Kind::SaveFile, std::nullopt, IDOK, files.Wide("hub.bin"), {}});
    CWorkerTestDlg dialog;
    RunDialog(dialog, [](CWorkerTestDlg&) { PostThreadMessageW(g_pKovThread.load()->m_nThreadID, WM_THREAD_READ, 0, 0); },
              true);
    const std::string saved = files.Read("hub.bin");
    EXPECT_EQ(Bytes(saved.begin(), saved.end()), flashBytes);
    EXPECT_EQ(BytesReadFromFlash(), kCodeSize);
    // The prompt and the save dialog were the worker's, shown by the UI
    // thread.
    for (const auto& call : services.Calls()) {
        EXPECT_EQ(call.servedOn, dialog.uiThread);
        EXPECT_NE(call.threadId, dialog.uiThread);
    }
    EXPECT_EQ(flow->m_dwHubDevInst, 0u) << "the read closes the hub";
}

TEST_F(KovOverUsbHub, ClosingTheDialogDuringAReadEndsItAtTheNextChunk) {
    services.Expect({Kind::Prompt, std::nullopt, IDOK, {}, {}});
    CWorkerTestDlg dialog;
    bool closeAsked = false;
    dialog.onEvent = [&](CWorkerTestDlg& d, UINT message, WPARAM percent) {
        // The operator closes the dialog once the first chunk came in (the
        // read's share of the progress starts above 55 %).
        if (message == WM_UPDATE_PROGRESS && percent > 55 && !closeAsked) {
            closeAsked = true;
            d.PostMessage(WM_CLOSE);
        }
    };
    Lines events = RunDialog(
        dialog, [](CWorkerTestDlg&) { PostThreadMessageW(g_pKovThread.load()->m_nThreadID, WM_THREAD_READ, 0, 0); },
        false);
    ASSERT_TRUE(closeAsked);
    EXPECT_TRUE(dialog.m_flag.IsStop());
    EXPECT_LT(BytesReadFromFlash(), kCodeSize);
    EXPECT_GE(BytesReadFromFlash(), 4096u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "WM_THREAD_EXIT 0");
    // The failed read's default image went out; no save dialog came.
    EXPECT_NE(std::find(events.begin(), events.end(), "WM_DATA_CHANGED 0"), events.end());
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
}

}  // namespace
}  // namespace workertest
