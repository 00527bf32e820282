// Re-creating the chip operation object on a bench: the old object's
// connections end before the new object exists.
#include <gtest/gtest.h>

#include "devicelib/hub_api.h"
#include "devicelib/kov_upx.h"
#include "devicelib/proxy_driver_loader.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/hub_bench_fixture.h"

namespace {

const char* const kOneMakerHub = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}
  ]
})";

class Recreate : public HubBenchFixture {
protected:
    void SetUp() override {
        g_nProjectType = FLASH;
        g_nBusType = USB;
        Start(kOneMakerHub);
    }
    void TearDown() override {
        DestroyDevFlow();
        g_nBusType = USB;
        g_dwErrorCode = 0;
        HubBenchFixture::TearDown();
    }

    static long long RefCount() {
        DWORD value = 0;
        return ReadDriverRefCount(DriverServiceKey(L"KovUpx"), &value) ? static_cast<long long>(value) : -1;
    }
    static bool DriverOpen() { return KovUpx_Descriptor().device != nullptr; }

    // The current object with the bench's hub open in its handle block.
    static DWORD OpenHubInto(CDevFlow& flow) {
        if (!QnHub_InitDevice(false)) return 0;
        const DWORD index = 0;
        flow.m_dwHubDevInst = QnHub_Open(&index, false);
        return flow.m_dwHubDevInst;
    }
};

TEST_F(Recreate, AnObjectHoldingAnOpenHubReleasesTheProxyDriver) {
    for (int busType : {USB, SM}) {
        SCOPED_TRACE(busType);
        g_nBusType = busType;
        // -1 while the driver's service is not installed.
        const long long before = RefCount();
        CreateDevFlow();
        ASSERT_NE(g_pDevFlow, nullptr);
        g_pDevFlow->m_bBBOpenEx = 1;  // an operator's setting of the old object
        ASSERT_NE(OpenHubInto(*g_pDevFlow), 0u);
        ASSERT_TRUE(DriverOpen());
        EXPECT_EQ(RefCount(), 1) << "the family's one handle on the driver";

        CreateDevFlow();
        EXPECT_FALSE(DriverOpen()) << "the driver handle is closed";
        EXPECT_EQ(RefCount(), before);
        ASSERT_NE(g_pDevFlow, nullptr);
        EXPECT_EQ(g_pDevFlow->m_dwHubDevInst, 0u);
        EXPECT_EQ(g_pDevFlow->m_bBBOpenEx, 0) << "a new object starts from the defaults";
        EXPECT_EQ(g_pDevFlow->m_bPchSmbusMemMap, 1);
    }
}

// On USB the hub family is released only for a block that holds a hub;
// on the other families whenever the object goes.
TEST_F(Recreate, OnUsbAnObjectWithoutAHubLeavesTheDriverAlone) {
    CreateDevFlow();
    ASSERT_TRUE(QnHub_InitDevice(false));
    CreateDevFlow();
    EXPECT_TRUE(DriverOpen());

    g_nBusType = SM;
    CreateDevFlow();
    ASSERT_TRUE(QnHub_InitDevice(false));
    DestroyDevFlow();
    EXPECT_FALSE(DriverOpen());
}

}  // namespace
