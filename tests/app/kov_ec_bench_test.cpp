// The worker's device opening over a notebook's EC on the bench, with the
// SMBus flash class's own host set-up: when the settings ask for it, the
// EC's register base is read from the Super I/O ports before the dialogs
// hear that the device is ready.
#include <gtest/gtest.h>

#include "devicelib/ec_api.h"
#include "sim/embedded_controller.h"
#include "tests/app/worker_fixture.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"

namespace workertest {
namespace {

using Bytes = std::vector<BYTE>;

class KovOverEc : public EngineBenchTest {
protected:
    void TearDown() override {
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        EC_UnInitDevice();
        EngineBenchTest::TearDown();
    }
    Lines Init() {
        CWorkerTestDlg dialog;
        dialog.onInit = [](CWorkerTestDlg& d) {
            PostThreadMessageW(g_pKovThread.load()->m_nThreadID, WM_THREAD_INIT, 0, 0);
            d.PostMessage(WM_TEST_CLOSE_WHEN_IDLE);
        };
        dialog.DoModal();
        Lines out;
        for (const std::string& e : dialog.events)
            if (e != "close" && e != "WM_THREAD_EXIT 0") out.push_back(e);
        return out;
    }
    static std::vector<Bytes> SuperIo(const char* kind) {
        return sim::BenchEmbeddedController()->Trace().BytesOf(kind);
    }
};

TEST_F(KovOverEc, TheRegisterBaseIsReadFromTheSuperIoPortsWhenAskedBeforeTheDeviceIsReady) {
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "asked" : "not asked");
        StartBench(ectest::EcBench("{}", "", R"(, "superIo": {"FC": "01", "F6": "AB", "F5": "37"})"));
        CDevFlow* flow = SmObject(2);
        ASSERT_NE(flow, nullptr);
        flow->m_byEcNeedUpdateBaseAddress = asked ? 1 : 0;
        flow->m_nEcBaseAddress = static_cast<int>(ectest::kWindow);

        EXPECT_EQ(Init(), (Lines{"WM_DEVICE_READY 0"}));
        if (asked) {
            // Device 0x0F selected, then its three registers read.
            EXPECT_EQ(SuperIo("superio-write"), (std::vector<Bytes>{{0x00, 0x07, 0x0F}}));
            EXPECT_EQ(SuperIo("superio-read"),
                      (std::vector<Bytes>{{0x0F, 0xFC, 0x01}, {0x0F, 0xF6, 0xAB}, {0x0F, 0xF5, 0x37}}));
            EXPECT_EQ(static_cast<DWORD>(flow->m_nEcBaseAddress), 0xFFAB3C00u);
        } else {
            EXPECT_TRUE(SuperIo("superio-write").empty());
            EXPECT_TRUE(SuperIo("superio-read").empty());
            EXPECT_EQ(static_cast<DWORD>(flow->m_nEcBaseAddress), ectest::kWindow);
        }
        EC_UnInitDevice();
        DestroyDevFlow();
        sim::StopBench();
    }
}

}  // namespace
}  // namespace workertest
