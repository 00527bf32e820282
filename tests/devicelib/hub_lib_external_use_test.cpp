// The handle block's CloseAll over the hub family on a bench, with a
// stand-in for the chip operation object the block belongs to.
#include "devicelib/hub_lib_external_use.h"

#include <gtest/gtest.h>

#include "config/ic_type_ini.h"
#include "devicelib/hub_api.h"
#include "devicelib/kov_upx.h"
#include "tests/support/hub_bench_fixture.h"

namespace {

const char* const kOneMakerHub = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}
  ]
})";

// The chip operation object as the library reads it.
class StubChipObject : public CHubLibExternalUse, public IHubLibChipObject {
public:
    int GetSMHostType() const override { return hostType; }
    int GetI2CLengthPrefix() const override { return prefix; }
    void ClearI2CLengthPrefix() override { prefix = 0; }
    int GetECSubType() const override { return subType; }

    int hostType = 0;
    int prefix = 1;
    int subType = 0;
};

class CloseAllTest : public HubBenchFixture {
protected:
    void SetUp() override { Start(kOneMakerHub); }
    void TearDown() override {
        g_nBusType = USB;
        HubBenchFixture::TearDown();
    }

    static bool DriverOpen() { return KovUpx_Descriptor().device != nullptr; }

    // A block in use: a hub open, the billboard flags and the connection
    // state set, a HID object and every setting given.
    static void FillBlock(CHubLibExternalUse& block, DWORD hub) {
        block.m_dwHubDevInst = hub;
        block.m_pHidDevice = &block;
        block.m_bBBInit = 1;
        block.m_bBBOpen = 0;
        block.m_bBBOpenEx = 1;
        block.m_dwBBPid = 0x8150;
        block.m_dwBBVid = 0xE4A2;
        block.m_b64BitAlign = 1;
        block.m_bPchSmbusMemMap = 1;
        for (DWORD i = 0; i < 6; ++i) block.m_dwConnection[i] = i + 1;
    }

    static void ExpectClosedWithSettingsKept(const CHubLibExternalUse& block) {
        EXPECT_EQ(block.m_dwHubDevInst, 0u);
        EXPECT_EQ(block.m_bBBInit, 0);
        EXPECT_EQ(block.m_bBBOpen, 0);
        for (DWORD value : block.m_dwConnection) EXPECT_EQ(value, 0u);
        EXPECT_EQ(block.m_pHidDevice, &block) << "the engine closes the HID object";
        EXPECT_EQ(block.m_bBBOpenEx, 1);
        EXPECT_EQ(block.m_dwBBPid, 0x8150u);
        EXPECT_EQ(block.m_dwBBVid, 0xE4A2u);
        EXPECT_EQ(block.m_b64BitAlign, 1);
        EXPECT_EQ(block.m_bPchSmbusMemMap, 1);
    }

    static DWORD OpenHub() {
        if (!QnHub_InitDevice(false)) return 0;
        const DWORD index = 0;
        return QnHub_Open(&index, false);
    }
};

TEST_F(CloseAllTest, EndsTheHubFamilyByBusAndHubAndKeepsTheSettings) {
    struct Case {
        const char* what;
        int busType;
        int hostType;
        bool hubInBlock;
        bool released;
    };
    const Case cases[] = {
        {"USB with a hub", USB, 0, true, true},
        {"USB without a hub", USB, 0, false, false},
        {"SM with a hub, hub host", SM, 0, true, true},
        {"SM without a hub, EC host", SM, 2, false, true},
        {"CC without a hub", CC, 0, false, true},
        {"PCIE with a hub, PCH SMBus host", PCIE, 4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_nBusType = c.busType;
        const DWORD hub = OpenHub();
        ASSERT_NE(hub, 0u);
        StubChipObject chip;
        chip.hostType = c.hostType;
        FillBlock(chip, c.hubInBlock ? hub : 0);
        chip.CloseAll();
        EXPECT_EQ(DriverOpen(), !c.released);
        ExpectClosedWithSettingsKept(chip);
        EXPECT_EQ(chip.prefix, 1) << "the object's own settings are not the block's";
        QnHub_UnInitDevice();
    }
}

// A closed block closes again without ending anything twice, and a block
// that belongs to no chip object closes as on the hub host.
TEST_F(CloseAllTest, AClosedBlockOrOneWithoutItsObjectClosesQuietly) {
    CHubLibExternalUse block;
    FillBlock(block, 0);
    block.CloseAll();
    block.CloseAll();
    ExpectClosedWithSettingsKept(block);
    EXPECT_FALSE(DriverOpen());
}

}  // namespace
