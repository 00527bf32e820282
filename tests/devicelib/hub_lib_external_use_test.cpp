// The handle block's CloseAll over the hub family on a bench, with a
// stand-in for the chip operation object the block belongs to.
#include "devicelib/hub_lib_external_use.h"

#include <gtest/gtest.h>

#include "config/ic_type_ini.h"
#include "devicelib/bb_api.h"
#include "devicelib/ec_api.h"
#include "devicelib/hub_api.h"
#include "devicelib/kov_upx.h"
#include "sim/ec_smbus_master.h"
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

// The EC family and the billboard family end with the block as the bus
// family and the host type say; what the families still hold shows it.
const char* const kHubAndEc = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1}
  ],
  "ec": {"smbus": [{"address": "CC", "code": "rom"}]}
})";

EC_CONFIG PortsConfig() {
    EC_CONFIG c;
    c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag = c.m_DataIoFlag =
        c.m_CountIoFlag = 1;
    c.m_ProtocolOffset = 0x00;
    c.m_StatusOffset = 0x01;
    c.m_AddressOffset = 0x02;
    c.m_CommandOffset = 0x03;
    c.m_DataOffset = 0x04;
    c.m_CountOffset = 0x24;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    return c;
}

class CloseAllFamiliesTest : public CloseAllTest {
protected:
    void SetUp() override { Start(kHubAndEc); }
    void TearDown() override {
        Qn_UnInitBB();
        EC_UnInitDevice();
        CloseAllTest::TearDown();
    }
};

TEST_F(CloseAllFamiliesTest, TheEcFamilyEndsOnItsHostsAndTheBillboardWhenOpen) {
    struct Case {
        const char* what;
        int busType;
        int hostType;
        BOOL bbOpen;
        bool hubInBlock;
        bool ecEnds, bbEnds, hubEnds;
    };
    const Case cases[] = {
        {"SM, EC host: EC and hub", SM, 2, 0, false, true, false, true},
        {"SM, PCH I2C host", SM, 3, 0, false, true, false, true},
        {"SM, PCH SMBus host", SM, 4, 0, false, true, false, true},
        {"SM, hub host: the EC stays", SM, 0, 0, false, false, false, true},
        {"SM, HID host: the EC stays", SM, 1, 0, false, false, false, true},
        {"USB, billboard open, hub set", USB, 0, 1, true, false, true, true},
        {"USB, billboard open, no hub", USB, 0, 1, false, false, true, false},
        {"USB, billboard not open: it stays", USB, 0, 0, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_nBusType = c.busType;
        // The EC family last: the dispatcher then carries its requests.
        ASSERT_TRUE(Qn_InitBB(false));
        const DWORD hub = OpenHub();
        ASSERT_NE(hub, 0u);
        ASSERT_EQ(EC_InitDevice(0, PortsConfig()), 1);
        StubChipObject chip;
        chip.hostType = c.hostType;
        FillBlock(chip, c.hubInBlock ? hub : 0);
        chip.m_bBBOpen = c.bbOpen;
        chip.CloseAll();
        // A master left behind would carry this read to the bench's EC.
        sim::BenchEcSmbusMaster()->Trace().Clear();
        BYTE byte = 0;
        EC_BlockIn(0xCC, 0x00, 0, &byte, 1, 10);
        EXPECT_EQ(sim::BenchEcSmbusMaster()->Trace().Size() == 0, c.ecEnds);
        EXPECT_EQ(BBFamilyDevice() == nullptr, c.bbEnds);
        EXPECT_EQ(DriverOpen(), !c.hubEnds);
        ExpectClosedWithSettingsKept(chip);
        Qn_UnInitBB();
        EC_UnInitDevice();
        QnHub_UnInitDevice();
    }
}

}  // namespace
