#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "config/ic_type_ini.h"
#include "devicelib/ec_api.h"
#include "editors/detail_dlg.h"
#include "engine/dev_flow_factory.h"
#include "platform/ui/operator.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "sim/bench.h"
#include "sim/embedded_controller.h"
#include "sim/kov_tpx_driver.h"
#include "tests/editors/detail_fixture.h"

namespace editortest {
namespace {

// A worker that only counts the device openings it is asked for.
std::atomic<int> g_inits{0};

class CountingWorker : public CKovThread {
public:
    void OnInitDevice(WPARAM, LPARAM) override { ++g_inits; }
};

class IcTypeChange : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        folder.Write("a.ini", "[Cabraflux Config]\r\nIc Name=ALPHA\r\nProject Type=FLASH\r\nBus Type=SM\r\n");
        // No chip class works on an EEPROM over SMBus.
        folder.Write("b.ini", "[Cabraflux Config]\r\nIc Name=BETA\r\nProject Type=EEPROM\r\nBus Type=SM\r\n");
        g_pIcTypeIni->m_listIniNames.clear();
        g_pIcTypeIni->AddIniName(L"a.ini");
        g_pIcTypeIni->AddIniName(L"b.ini");
        g_pIcTypeIni->m_strIniName = L"A.INI";
        g_nProjectType = FLASH;
        g_nBusType = SM;
        CreateDevFlow();
        g_inits = 0;
        worker = AfxBeginThread<CountingWorker>();
        ASSERT_NE(worker, nullptr);
        workerId = worker->m_nThreadID;
        g_pKovThread = worker;
    }
    void TearDown() override {
        PostThreadMessageW(workerId, WM_QUIT, 0, 0);
        ui::WaitForThreadEnd(workerId);
        g_pKovThread = nullptr;
        DestroyDevFlow();
        DetailTest::TearDown();
    }
    static OwnerStandIn::Step Pick(int entry) {
        return [=](OwnerStandIn& o) { ui::op::Pick(o.detail.m_comboIcType.m_hWnd, entry); };
    }
    // Waits until the worker has handled what it was sent.
    void Settle() { ui::WaitForThreadIdle(workerId); }

    ProgramFolder folder;
    CountingWorker* worker = nullptr;
    DWORD workerId = 0;
};

TEST_F(IcTypeChange, APairWithoutAChipClassIsReportedAndTheWorkerIsNotAsked) {
    CDevFlow* before = g_pDevFlow;
    ASSERT_NE(before, nullptr);
    Run({Pick(1), [&](OwnerStandIn&) { Settle(); }});
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"B.INI");
    EXPECT_EQ(g_strIcName, L"BETA");
    EXPECT_EQ(g_nProjectType, EEPROM);
    EXPECT_EQ(g_pDevFlow, nullptr);
    EXPECT_EQ(g_inits.load(), 0);
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(posts, (std::vector<Posted>{{WM_SHOW_ERROR, 41500, 0}}));
}

TEST_F(IcTypeChange, ASupportedPairMakesANewObjectAndAsksTheWorkerToOpenTheDevice) {
    g_pIcTypeIni->m_strIniName = L"B.INI";
    g_nProjectType = EEPROM;
    Run({Pick(0), [&](OwnerStandIn&) { Settle(); }});
    EXPECT_EQ(g_pIcTypeIni->m_strIniName, L"A.INI");
    EXPECT_EQ(g_strIcName, L"ALPHA");
    EXPECT_EQ(g_nProjectType, FLASH);
    EXPECT_NE(dynamic_cast<CFlashInfo_SM*>(g_pDevFlow), nullptr);
    EXPECT_EQ(g_inits.load(), 1);
    EXPECT_EQ(clears, 1);
    EXPECT_TRUE(posts.empty());
}

// The same change on a simulated notebook, through the real worker: the
// current chip type is a flash over the hub's SMBus, the other one a flash
// behind the notebook's EC, with its own pages and default image.
class IcTypeChangeOnTheBench : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        folder.Write("hub.ini",
                     "[Cabraflux Config]\r\nIc Name=HUBCHIP\r\nProject Type=FLASH\r\nBus Type=SM\r\n"
                     "[Vendor Info P3]\r\nUI Type=0x01\r\n");
        folder.Write("ec.ini",
                     "[Cabraflux Config]\r\nIc Name=ECCHIP\r\nProject Type=FLASH\r\nBus Type=SM\r\n"
                     "SMBUS Host Type=2\r\nDef Bin=EEU_7382\r\n[Vendor Info P3]\r\nUI Type=0x18\r\n");
        g_pIcTypeIni->m_listIniNames.clear();
        g_pIcTypeIni->AddIniName(L"hub.ini");
        g_pIcTypeIni->AddIniName(L"ec.ini");
        SetIcTypeIniName(L"HUB.INI");
        SelectIcTypeIni();
        ReadIcTypeSettings();
        CreateDevFlow();
        // The hub chip's image the dialog shows until the other type is ready.
        HoldImage(*g_pDevFlow, std::vector<BYTE>(40, 0x11));
    }
    void TearDown() override {
        if (CKovThread* worker = g_pKovThread.load()) {
            const DWORD id = worker->m_nThreadID;
            PostThreadMessageW(id, WM_QUIT, 0, 0);
            ui::WaitForThreadEnd(id);
            g_pKovThread = nullptr;
        }
        EC_UnInitDevice();
        DestroyDevFlow();
        sim::StopBench();
        DetailTest::TearDown();
    }
    void StartBench(bool elevated) {
        platform::ResetClockForTesting();
        const std::string bench = std::string(R"({"machine": {"elevated": )") + (elevated ? "true" : "false") +
                                  R"(}, "ec": {"superIo": {"FC": "00", "F6": "12", "F5": "35"}}})";
        sim::BenchError error = sim::StartBenchFromText(bench, "bench.json");
        ASSERT_FALSE(error) << error.message;
        StartKovThread();
        ASSERT_NE(g_pKovThread.load(), nullptr);
    }

    // What the dialog shows after the operator picked the EC chip type and
    // the worker had its turn.
    struct Shown {
        std::vector<UINT> pages;
        std::wstring title;
        std::wstring hexHeader;
    };
    Shown PickTheEcType() {
        Shown shown;
        auto settle = [](OwnerStandIn&) { ui::WaitForThreadIdle(g_pKovThread.load()->m_nThreadID); };
        Run({[](OwnerStandIn& o) { ui::op::Pick(o.detail.m_comboIcType.m_hWnd, 1); }, settle},
            [&](OwnerStandIn& o) {
                CDetailSheet& sheet = *o.detail.m_pSheet;
                for (int i = 0; i < sheet.GetPageCount(); ++i) shown.pages.push_back(sheet.GetPage(i)->TemplateId());
                shown.title = sheet.GetWindowText();
                const std::wstring text = o.detail.m_hexView.GetWindowText();
                shown.hexHeader = text.substr(0, text.find(L'\n'));
            },
            true);
        return shown;
    }
    std::vector<std::vector<BYTE>> SuperIoAccesses() const {
        auto ec = sim::BenchEmbeddedController();
        std::vector<std::vector<BYTE>> all;
        for (const char* kind : {"superio-index", "superio-write", "superio-read"})
            for (const auto& r : ec->Trace().BytesOf(kind)) all.push_back(r);
        return all;
    }

    ProgramFolder folder;
};

TEST_F(IcTypeChangeOnTheBench, TheWorkerOpensTheEcHostAndTheReadyDeviceRebuildsThePages) {
    StartBench(true);
    const Shown shown = PickTheEcType();
    EXPECT_EQ(devicesReady, 1);
    EXPECT_EQ(g_pDevFlow->SMHostType, 2);
    EXPECT_NE(sim::RunningKovTpx(), nullptr) << "the EC host was not opened";
    // The standard edition keeps no EC settings of its own, so nothing asks
    // for the register base: the Super I/O ports stay untouched.
    EXPECT_TRUE(SuperIoAccesses().empty());
    // Page 1, the vendor file page and the port page of the EC type, its name
    // in the caption, and the default image the worker loaded.
    EXPECT_EQ(shown.pages, (std::vector<UINT>{111, 117, 119}));
    EXPECT_EQ(shown.title, L"Detail Config - ECCHIP");
    EXPECT_EQ(shown.hexHeader, L"---- :  BINARY DATA (128 BYTES)");
    ASSERT_NE(g_pDevFlow->m_pDevImage, nullptr);
    EXPECT_EQ(g_pDevFlow->m_pDevImage[0], 0x10);
    EXPECT_EQ(posts, std::vector<Posted>{});
}

TEST_F(IcTypeChangeOnTheBench, AHostThatCannotBeOpenedLeavesTheDialogAsItWas) {
    StartBench(false);  // the driver cannot be started without elevation
    const Shown shown = PickTheEcType();
    EXPECT_EQ(devicesReady, 0);
    EXPECT_EQ(sim::RunningKovTpx(), nullptr);
    EXPECT_EQ(shown.pages, (std::vector<UINT>{111, 112}));
    EXPECT_EQ(shown.title, L"Detail Config - HUBCHIP");
    EXPECT_EQ(shown.hexHeader, L"---- :  BINARY DATA (40 BYTES)");
    EXPECT_EQ(posts, std::vector<Posted>{});
}

}  // namespace
}  // namespace editortest
