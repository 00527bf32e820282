#include "engine/dev_flow_factory.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <typeinfo>

#include "config/dev_type_info.h"
#include "tests/engine/engine_fixture.h"

namespace {

class Factory : public EngineTest {};

// ---------------------------------------------------------------------------
// The class of every target

struct TargetCase {
    int projectType;
    int busType;
    const std::type_info* built;  // null: no object
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.projectType << "/" << c.busType; }

class Targets : public Factory, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, BuildTheirClassOrNoneAndClearTheExitCode) {
    const TargetCase& c = GetParam();
    g_dwErrorCode = 41705;  // the last operation failed
    CDevFlow* flow = Create(c.projectType, c.busType);
    if (c.built == nullptr) {
        EXPECT_EQ(flow, nullptr);
    } else {
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(typeid(*flow), *c.built);
    }
    EXPECT_EQ(g_pDevTypeInfo, static_cast<CDevTypeInfoOps*>(flow)) << "the accessors see the same object";
    EXPECT_EQ(g_dwErrorCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryPair, Targets,
    ::testing::Values(TargetCase{EFUSE, USB, &typeid(CEfuseInfo_USB)}, TargetCase{EFUSE, PCIE, &typeid(CEfuseInfo_PCIE)},
                      TargetCase{EFUSE, SM, nullptr}, TargetCase{EFUSE, CC, nullptr},
                      TargetCase{FLASH, USB, &typeid(CFlashInfo_USB)}, TargetCase{FLASH, PCIE, &typeid(CFlashInfo_PCIE)},
                      TargetCase{FLASH, SM, &typeid(CFlashInfo_SM)}, TargetCase{FLASH, CC, &typeid(CFlashInfo_SM)},
                      TargetCase{EEPROM, USB, &typeid(CEepromInfo_USB)},
                      TargetCase{EEPROM, PCIE, &typeid(CEepromInfo_PCIE)}, TargetCase{EEPROM, SM, nullptr},
                      TargetCase{EEPROM, CC, nullptr}, TargetCase{SERIALFLASH, USB, &typeid(CSerialFlashInfo_USB)},
                      TargetCase{SERIALFLASH, PCIE, &typeid(CSerialFlashInfo_PCIE)},
                      TargetCase{SERIALFLASH, SM, nullptr}, TargetCase{SERIALFLASH, CC, nullptr},
                      // Codes outside the tables.
                      TargetCase{4, USB, nullptr}, TargetCase{FLASH, 4, nullptr}, TargetCase{-1, SM, nullptr},
                      // A key is formed from the low bits only where they fit.
                      TargetCase{FLASH | 0x100, SM, nullptr}));

TEST_F(Factory, TheKeyPutsTheMemoryTypeAboveTheBusFamily) {
    EXPECT_EQ(DevFlowKey(FLASH, CC), 0x103FFu);
    EXPECT_EQ(DevFlowKey(EEPROM, PCIE), 0x201FFu);
}

TEST_F(Factory, RecreatingReplacesTheObjectAndNothingBuiltLeavesNone) {
    CDevFlow* first = Create(FLASH, SM);
    ASSERT_NE(first, nullptr);
    first->m_nSlaveAddr = 0x42;
    CDevFlow* second = Create(FLASH, SM);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->m_nSlaveAddr, 0xCC) << "a new object starts from the defaults";
    EXPECT_EQ(Create(EFUSE, SM), nullptr);
    EXPECT_EQ(g_pDevTypeInfo, nullptr);
    DestroyDevFlow();  // nothing to destroy
    EXPECT_EQ(g_pDevFlow, nullptr);
}

// The SMBus host of the CC path is the hub whatever the chip-type INI says;
// the SMBus family keeps what its constructor set.
TEST_F(Factory, FlashOverCcGoesThroughTheHub) {
    UseChipType({{"SMBUS Host Type", "2"}});
    CDevFlow* flow = Create(FLASH, CC);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->SMHostType, 0);
    EXPECT_EQ(flow->GetSMHostType(), 0);
}

TEST_F(Factory, FlashOverUsbTakesTheExpectedChipIdFromTheChipTypeIni) {
    struct Case {
        std::initializer_list<std::pair<const char*, const char*>> values;
        int icPid;
        int checkIcPid;
    };
    const Case cases[] = {
        {{}, 0x8150, 0},
        {{{"IC PID", "0x8151"}, {"Check IC PID", "1"}}, 0x8151, 1},
        {{{"Check IC PID", "1"}}, 0x8150, 1},
    };
    for (const Case& c : cases) {
        UseChipType(c.values);
        CDevFlow* flow = Create(FLASH, USB);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->m_nIcPid, c.icPid);
        EXPECT_EQ(flow->m_bCheckIcPid, c.checkIcPid);
    }
    // The PCIe flash class does not read them (the SMBus class reads them
    // in its own constructor).
    UseChipType({{"IC PID", "0x8151"}});
    EXPECT_EQ(Create(FLASH, PCIE)->m_nIcPid, 0x8150);
}

TEST_F(Factory, ANewObjectsHandleBlockIsClosedWithTheMemoryMappedPchSmbusOn) {
    CDevFlow* flow = Create(FLASH, SM);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
    EXPECT_EQ(flow->m_pHidDevice, nullptr);
    EXPECT_EQ(flow->m_bBBInit, 0);
    EXPECT_EQ(flow->m_bBBOpen, 0);
    EXPECT_EQ(flow->m_bBBOpenEx, 0);
    EXPECT_EQ(flow->m_dwBBPid, 0u);
    EXPECT_EQ(flow->m_dwBBVid, 0u);
    EXPECT_EQ(flow->m_b64BitAlign, 0);
    EXPECT_EQ(flow->m_bPchSmbusMemMap, 1);
    for (DWORD value : flow->m_dwConnection) EXPECT_EQ(value, 0u);
    EXPECT_TRUE(flow->m_listDevices1.empty());
    EXPECT_TRUE(flow->m_listDevices2.empty());
    for (const std::wstring& text : flow->m_strMain) EXPECT_TRUE(text.empty());
    for (const std::wstring& text : flow->m_strIndexed) EXPECT_TRUE(text.empty());
}

// What the device library reads of the object comes from its settings,
// and the length-prefix flag it may clear is the object's own.
TEST_F(Factory, TheDeviceLibrarySeesTheObjectsSettings) {
    CDevFlow* flow = Create(FLASH, SM);
    ASSERT_NE(flow, nullptr);
    const IHubLibChipObject& chip = *flow;
    flow->SMHostType = 3;
    flow->m_nEcSubType = 18;
    EXPECT_EQ(chip.GetSMHostType(), 3);
    EXPECT_EQ(chip.GetECSubType(), 18);
    EXPECT_EQ(chip.GetI2CLengthPrefix(), 1);
    flow->ClearI2CLengthPrefix();
    EXPECT_EQ(flow->m_bI2CLengthPrefix, 0);
}

// The releases run whatever the object held: image and flow buffers are
// freed (the sanitizer build reports any that is not).
TEST_F(Factory, DestroyingReleasesImagesBuffersListsAndStrings) {
    CDevFlow* flow = Create(FLASH, SM);
    ASSERT_NE(flow, nullptr);
    ASSERT_EQ(flow->AllocFlowBuffers(64), 1);
    flow->m_pDevImage = static_cast<BYTE*>(std::malloc(16));
    flow->m_dwDevImageLen = 16;
    flow->m_pFileImage = static_cast<BYTE*>(std::malloc(16));
    flow->m_dwFileImageLen = 16;
    flow->m_listDevices1 = {1, 2};
    flow->m_listDevices2 = {3};
    flow->m_strMain[1] = L"product";
    flow->m_strIndexed[7] = L"lun";
    DestroyDevFlow();
    EXPECT_EQ(g_pDevFlow, nullptr);
    EXPECT_EQ(g_pDevTypeInfo, nullptr);
}

}  // namespace
