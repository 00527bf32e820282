#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "config/ic_type_ini.h"
#include "editors/detail_dlg.h"
#include "engine/dev_flow_factory.h"
#include "platform/ui/operator.h"
#include "platform/window_messages.h"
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

}  // namespace
}  // namespace editortest
