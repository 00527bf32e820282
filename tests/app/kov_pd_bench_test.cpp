// The worker over the bench's USB-PD controller behind a maker's hub, with
// the SMBus flash class's own operations: a read of the controller's event
// log area saved as bytes and as text, and the version read over CC.
#include <gtest/gtest.h>

#include "app/pd_event_log.h"
#include "tests/app/worker_fixture.h"
#include "platform/format.h"
#include "tests/engine/engine_bench.h"

namespace workertest {
namespace {

using Bytes = std::vector<BYTE>;

constexpr DWORD kLogSize = 4096;

class KovOverPdController : public EngineBenchTest {
protected:
    KovOverPdController() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}
    void SetUp() override {
        EngineBenchTest::SetUp();
        ui::SetModalServices(&services);
        ClearWorkerRequestFields();
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        EngineBenchTest::TearDown();
    }
    Lines RunDialog(CWorkerTestDlg& dialog, UINT message) {
        dialog.onInit = [message](CWorkerTestDlg& d) {
            PostThreadMessageW(g_pKovThread.load()->m_nThreadID, message, 0, 0);
            d.PostMessage(WM_TEST_CLOSE_WHEN_IDLE);
        };
        dialog.DoModal();
        return dialog.events;
    }
    ui::ScriptedServices services;
    TempFolder files;
};

// Two events and a slot of no event, then erased flash.
Bytes EventLog() {
    Bytes log(kLogSize, 0xFF);
    const Bytes records = {
        0x00, 0x64, 0x01, 0x02, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x05, 0x05, 0x01, 0x0F, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    };
    std::copy(records.begin(), records.end(), log.begin());
    return log;
}

TEST_F(KovOverPdController, AReadOfTheEventLogAreaSavesItsBytesAndItsText) {
    StartBench(HubBench());
    UseChipType({});
    g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", std::to_string(kLogSize));
    CDevFlow* flow = Create(FLASH, SM);
    ASSERT_NE(flow, nullptr);
    const Bytes log = EventLog();
    for (BYTE type : {BYTE{0}, BYTE{1}}) ASSERT_TRUE(Pd()->Flash(type).Write(kPdEventLogAddress, log));
    WorkerRequestFields fields;
    fields.readStartAddr = static_cast<int>(kPdEventLogAddress);
    SetWorkerRequestFields(fields);
    services.Expect({Kind::Prompt, std::nullopt, IDOK, {}, {}});
    services.Expect({Kind::SaveFile, std::nullopt, IDOK, files.Wide("log.bin"), {}});
    services.Expect({Kind::SaveFile, std::nullopt, IDOK, files.Wide("log.txt"), {}});
    CWorkerTestDlg dialog;
    RunDialog(dialog, WM_THREAD_READ);
    const std::string bin = files.Read("log.bin");
    EXPECT_EQ(Bytes(bin.begin(), bin.end()), log);
    EXPECT_EQ(files.Read("log.txt"), "100/INIT_HARD_RESET/Port2/HARD_RST\r\n5/ERR_RECOVERY/Port1/ERROR_RCVY/\r\n");
}

// The maker's USB 2 hub with the PD controller as its CC peer.
std::string CcBench() {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "usb": 2,
         "smbus": [{"id": "pd", "address": "CC", "cc": true}]}]})";
}

TEST_F(KovOverPdController, AVersionReadOverCcShowsTheChipsStatusDetail) {
    StartBench(CcBench());
    UseChipType({});
    CDevFlow* flow = Create(FLASH, CC);
    ASSERT_NE(flow, nullptr);
    services.Expect({Kind::MessageBox, std::nullopt, IDOK, {}, {}});
    CWorkerTestDlg dialog;
    VersionReadFields wnd;
    wnd.deviceMask = 1;
    wnd.showIcStatusDetail = 1;
    dialog.m_versionRead.Set(wnd);
    RunDialog(dialog, WM_THREAD_READ_VERSION);
    ASSERT_EQ(services.Calls().size(), 1u);
    const std::wstring text = services.Calls()[0].text;
    // The chip answered: its version and, in the three detail lines, the
    // bytes of its status block, the last line ending in the literal 10.
    const int major = (flow->m_nFwVersion >> 8) & 0xFF;
    const int minor = flow->m_nFwVersion & 0xFF;
    // A blank controller runs its ROM code.
    ASSERT_EQ(flow->m_byRunningCode, 0);
    const BYTE* s = flow->m_abyChipIdentity;
    const int vendor = flow->m_nChipIdentity2;
    const int id = flow->m_nChipIdentity1;
    EXPECT_EQ(text, platform::FormatW(L"Dev1 FW Version is ROM code\n%02x  %02x  %02x  %02x\n%02x  %02x  %02x  %02x\n"
                                      L"%02x  %02x  %02x  10",
                                      major, minor, s[0], s[1], s[2], s[3], vendor & 0xFF, vendor >> 8, id & 0xFF,
                                      id >> 8, s[4]));
    EXPECT_NE(vendor, 0);
    EXPECT_EQ(services.Calls()[0].type, MB_OK);
}

}  // namespace
}  // namespace workertest
