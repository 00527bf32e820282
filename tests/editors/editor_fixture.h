// What the vendor-info editors' tests share: a chip-type description built
// in memory, a chip operation object holding a device image, and modal
// calls answered from a script.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/ic_type_ini.h"
#include "config/status_broadcast.h"
#include "editors/detail_messages.h"
#include "engine/dev_flow_factory.h"
#include "engine/flash_layout.h"
#include "platform/ui/modal_services.h"
#include "platform/win_types.h"

namespace editortest {

// A chip operation object whose image check is the flash classes': the
// device image passes when a tag block is found, and that block's vendor
// area becomes the item base.
class TagCheckedChip : public CFlashInfo_SM {
public:
    int CheckImage(BYTE* image) override {
        if (image == nullptr || image != m_pDevImage) return 0;
        m_pDevVendorArea = FindTagBlock(m_pDevImage, m_dwDevImageLen);
        return m_pDevVendorArea != nullptr;
    }
};

// Its image check takes every image and locates no vendor area, so fields
// count from the image's first byte.
class AcceptingChip : public CFlashInfo_SM {
public:
    int CheckImage(BYTE* image) override { return image != nullptr && image == m_pDevImage; }
};

class EditorTest : public ::testing::Test {
protected:
    EditorTest() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}

    void SetUp() override {
        ui::SetModalServices(&services);
        g_nProjectType = FLASH;
        g_nBusType = SM;
        g_pIcTypeIni = new CIcTypeIni;
        g_pIcTypeIni->AddIniName(L"CHIP.INI");
        g_pIcTypeIni->m_strIniName = L"CHIP.INI";
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        ui::SetDialogShownHook(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        g_pDevFlow = nullptr;
        g_pDetailDlg = nullptr;
        g_pCusDlg = nullptr;
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        g_nProjectType = FLASH;
        g_nBusType = USB;
    }

    using Keys = std::vector<std::pair<const char*, std::string>>;
    static void Section(const std::string& name, const Keys& keys) {
        for (const auto& [key, value] : keys) g_pIcTypeIni->SetValue(name, key, value);
    }

    // The chip object holds a copy of the bytes as its device image.
    static void HoldImage(CDevFlow& chip, const std::vector<BYTE>& bytes) {
        std::free(chip.m_pDevImage);
        chip.m_pDevImage = static_cast<BYTE*>(std::malloc(bytes.size()));
        std::memcpy(chip.m_pDevImage, bytes.data(), bytes.size());
        chip.m_dwDevImageLen = static_cast<DWORD>(bytes.size());
        chip.m_pDevVendorArea = nullptr;
        g_pDevFlow = &chip;
    }
    static std::vector<BYTE> Image(const CDevFlow& chip) {
        return {chip.m_pDevImage, chip.m_pDevImage + chip.m_dwDevImageLen};
    }

    ui::ScriptedServices services;
};

}  // namespace editortest
