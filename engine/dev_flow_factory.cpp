/*
 * Builds the chip operation object that fits the selected memory type and bus family, and raises
 * and tears down the program-wide objects around it. Creation and start-up both begin with their
 * own release step, so either can be run again without leaving the previous object behind. The
 * chip-type description is made before the object, because the USB flash object takes settings
 * from it while it is being made, and teardown runs the other way round.
 */
#include "engine/dev_flow_factory.h"

#include <new>

#include "config/ic_type_ini.h"
#include "config/os_info.h"
#include "config/paths.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "platform/modules.h"

CDevFlow* g_pDevFlow = nullptr;
HMODULE g_hWmiLibrary = nullptr;

namespace {

// A setting of the chip-type INI that keeps the object's value when the
// key is absent.
void ReadKept(bool (*getter)(DWORD*), int& field) {
    // The local starts with the field's own value and the getter's result is ignored, so an absent
    // key simply copies that value back.
    DWORD value = static_cast<DWORD>(field);
    getter(&value);
    field = static_cast<int>(value);
}

CDevFlow* MakeDevFlow(int projectType, int busType) {
    // Both numbers are packed into one switch value: memory type 2 on bus family 1 gives 0x201FF.
    // Null means either an unlisted pair or failed memory, since the allocations do not throw.
    switch (DevFlowKey(projectType, busType)) {
    case DevFlowKey(EFUSE, USB): return new (std::nothrow) CEfuseInfo_USB;
    case DevFlowKey(EFUSE, PCIE): return new (std::nothrow) CEfuseInfo_PCIE;
    case DevFlowKey(FLASH, USB): {
        CFlashInfo_USB* flow = new (std::nothrow) CFlashInfo_USB;
        if (flow) {
            ReadKept(IniGetIcPid, flow->m_nIcPid);
            ReadKept(IniGetCheckIcPid, flow->m_bCheckIcPid);
        }
        return flow;
    }
    case DevFlowKey(FLASH, PCIE): return new (std::nothrow) CFlashInfo_PCIE;
    case DevFlowKey(FLASH, SM): return new (std::nothrow) CFlashInfo_SM;
    case DevFlowKey(FLASH, CC): {
        // The CC path always goes through the hub, whatever the chip-type
        // INI names as the SMBus host.
        CFlashInfo_SM* flow = new (std::nothrow) CFlashInfo_SM;
        if (flow) flow->SMHostType = 0;
        return flow;
    }
    case DevFlowKey(EEPROM, USB): return new (std::nothrow) CEepromInfo_USB;
    case DevFlowKey(EEPROM, PCIE): return new (std::nothrow) CEepromInfo_PCIE;
    case DevFlowKey(SERIALFLASH, USB): return new (std::nothrow) CSerialFlashInfo_USB;
    case DevFlowKey(SERIALFLASH, PCIE): return new (std::nothrow) CSerialFlashInfo_PCIE;
    default: return nullptr;
    }
}

void SetCurrent(CDevFlow* flow) {
    // These three pointers name the same object and have to change together.
    g_pDevFlow = flow;
    g_pDevTypeInfo = flow;
    g_pHubLibChip = flow;
}

// Destructors are run by hand, level by level, as the object was built.
void ReleaseLevels(CDevFlow& flow) {
    flow.CloseAll();
    flow.ReleaseStrings();
    flow.FreeDeviceLists();
    flow.ReleaseConfig();
    // The block is closed again after the parts above it are gone; closing
    // a closed block ends nothing twice.
    flow.CloseAll();
}

}  // namespace

void CreateDevFlow() {
    DestroyDevFlow();
    SetCurrent(MakeDevFlow(g_nProjectType, g_nBusType));
    g_dwErrorCode = 0;
}

void DestroyDevFlow() {
    CDevFlow* flow = g_pDevFlow;
    if (flow == nullptr) return;
    ReleaseLevels(*flow);
    // The pointers are cleared before the delete, so none of them names a freed object.
    SetCurrent(nullptr);
    delete flow;
}

void ReleaseDevFlow(CDevFlow* flow) {
    if (flow == nullptr) return;
    ReleaseLevels(*flow);
    delete flow;
}

void InitAppGlobals() {
    ReleaseAppGlobals();
    const std::wstring wmiLibrary = GetExeDirectory() + L"zADARADUVod.dll";
    g_hWmiLibrary = LoadLibraryW(wmiLibrary.c_str());
    if (g_pOsInfo == nullptr) {
        g_pOsInfo = new OsInfo{};
        ProbeOsInfo();
    }
    if (g_pIcTypeIni == nullptr) {
        g_pIcTypeIni = new CIcTypeIni;
        LoadIniNameSetting();
        ScanIcTypeIniFiles();
        SelectIcTypeIni();
        ReadIcTypeSettings();
    }
    CreateDevFlow();
}

void ReleaseAppGlobals() {
    // The object goes first, while the chip-type description and the OS record still exist.
    DestroyDevFlow();
    if (g_pIcTypeIni) {
        SaveIniNameSetting();
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
    }
    if (g_pOsInfo) {
        for (HMODULE module : {g_pOsInfo->hKernel32, g_pOsInfo->hWtsapi32})
            if (module) FreeLibrary(module);
        delete g_pOsInfo;
        g_pOsInfo = nullptr;
    }
    g_pMainDlg = nullptr;
    g_pHubTestDlg = nullptr;
    if (g_hWmiLibrary) {
        FreeLibrary(g_hWmiLibrary);
        g_hWmiLibrary = nullptr;
    }
}
