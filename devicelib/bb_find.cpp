/*
 * Finds candidate devices through SetupAPI and leaves their device instance numbers in m_newScan,
 * from which ListBillBoardDevice builds the records its callers get. A scan begins in EnumAllDevs;
 * elevated, it first lets CheckIsNeedSetQvmBBGUID write the interface class into wanted devices
 * that lack it and restart them. It then tries its roads in turn and stops at the first that
 * yields a device. m_registered outlives the scans, so a device once written is left alone by
 * later ones.
 */
#include "devicelib/bb_find.h"

#include <algorithm>
#include <cwchar>

#include "devicelib/bb_tree.h"
#include "devicelib/dev_property.h"
#include "devicelib/device_model.h"
#include "devicelib/hub_transport.h"
#include "devicelib/msg.h"
#include "devicelib/process_token.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"

namespace {

// Hardware ids of the maker's devices carry this.
constexpr const wchar_t* kMakerVidText = L"VID_E4A2";
// The property buffers hold what they hold with two-byte characters: a
// 1024-byte limit is 512 characters.
constexpr ULONG kListPropertyBytes = 512 * sizeof(WCHAR);

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogW(int level, const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(level, name, format, args...);
}

// The present devices with an interface of the class, in enumeration
// order; false when the set could not be made.
bool PresentDevices(const GUID& interfaceClass, std::vector<DWORD>* devInsts) {
    // Appends to the vector without clearing it. A set that was made but holds no device still
    // counts as true, which lets EnumAllDevs tell an absent device from a failed enumeration.
    devicelib::DeviceSet set(
        SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!set.valid()) return false;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &data); ++i) devInsts->push_back(data.DevInst);
    return true;
}

// Reads a string-list property into a zeroed buffer within the 1024-byte
// limit; a failed read leaves it empty.
void ReadListProperty(DWORD devInst, const DEVPROPKEY& key, WCHAR (&buffer)[1024]) {
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    // Counts bytes, not characters: a list of more than 512 characters fails as too large instead
    // of arriving cut short, and so ends up empty.
    ULONG size = kListPropertyBytes;
    if (CM_Get_DevNode_PropertyW(devInst, &key, &type, reinterpret_cast<BYTE*>(buffer), &size, 0) != CR_SUCCESS)
        std::wmemset(buffer, L'\0', 1024);
}

// The state change of one restart step; false with the step's lines
// logged.
bool ChangeState(HDEVINFO set, SP_DEVINFO_DATA* devInfo, DWORD state, const char* paramsLine,
                 const char* changeLine) {
    const char* name = "CBBFind::DisableAndEnableDevice";
    SP_PROPCHANGE_PARAMS params{};
    params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    params.StateChange = state;
    params.Scope = DICS_FLAG_GLOBAL;
    params.HwProfile = 0;
    // The installer takes its instructions from parameters stored with the device element, so they
    // must be set before DIF_PROPERTYCHANGE is run.
    if (!SetupDiSetClassInstallParamsW(set, devInfo, &params.ClassInstallHeader, sizeof params)) {
        Log(LOG_LEVEL_ERROR, name, paramsLine, GetLastError());
        return false;
    }
    if (!SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, devInfo)) {
        Log(LOG_LEVEL_ERROR, name, changeLine, GetLastError());
        return false;
    }
    return true;
}

}  // namespace

CBBFind::CBBFind() : m_filter(std::make_unique<CBillBoardFilter>()) { AddFilter(m_filter.get()); }

CBBFind::~CBBFind() {
    // The filter list holds a bare pointer to m_filter, so it is emptied before the filter goes
    // and before the base destructor runs.
    m_filters.clear();
    m_filter.reset();
}

const GUID* CBBFind::GetInterfaceGuid() { return &GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD; }

bool CBBFind::CheckIsRunAdmin() { return devicelib::ProcessIsElevated("CBBFind::CheckIsRunAdmin"); }

void CBBFind::FillProductIds() {
    if (m_pidListFilled) return;
    m_pids.assign(std::begin(kHubPids), std::end(kHubPids));
    m_pidListFilled = 1;
}

bool CBBFind::Wants(IDev* device, DWORD devInst) {
    if (!device) return false;
    if (device->Matchers().empty()) return CDevProperty::GetInstance().HasHardwareId(devInst, kMakerVidText);
    return device->IsMatch(devInst);
}

bool CBBFind::Wanted(DWORD devInst) {
    // False while no device object is registered, so a finder without one writes to and restarts
    // nothing.
    return std::any_of(m_devices.begin(), m_devices.end(), [devInst](IDev* d) { return Wants(d, devInst); });
}

bool CBBFind::EnumAllDevs() {
    const char* name = "CBBFind::EnumAllDevs";
    const bool elevated = CheckIsRunAdmin();
    if (elevated) {
        Log(LOG_LEVEL_DETAIL, name, "Current process is run on administrator privilege\n");
        // Runs before the first road so that a device given the interface class here can already
        // turn up there.
        CheckIsNeedSetQvmBBGUID();
    } else {
        Log(LOG_LEVEL_DETAIL, name, "Current process is run on non-administrator privilege\n");
    }

    m_newScan.clear();
    // Everything present under the class is taken, without asking Wants or the filters.
    bool listed = PresentDevices(GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD, &m_newScan);
    if (!m_newScan.empty()) {
        Log(LOG_LEVEL_DETAIL, name, "Enum device Success by GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD guid\n");
        return true;
    }
    Log(LOG_LEVEL_ERROR, name, "Enum device failed by GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD guid\n");

    if (!elevated) {
        Log(LOG_LEVEL_DETAIL, name, "Enum device by GUID_DEVINTERFACE_USB_DEVICE\n");
        std::vector<DWORD> usbDevices;
        // The call has to stand left of the ||: with listed already true, the other order would
        // skip the enumeration.
        listed = PresentDevices(GUID_DEVINTERFACE_USB_DEVICE, &usbDevices) || listed;
        for (DWORD devInst : usbDevices)
            for (IDev* device : m_devices)
                if (Wants(device, devInst) && AnyFilterAccepts(devInst)) m_newScan.push_back(devInst);
        if (!m_newScan.empty()) {
            Log(LOG_LEVEL_DETAIL, name, "Enum device success by GUID_DEVINTERFACE_USB_DEVICE guid\n");
            return true;
        }
        Log(LOG_LEVEL_ERROR, name, "Enum device failed by GUID_DEVINTERFACE_USB_DEVICE guid\n");
    }

    FillProductIds();
    std::vector<DWORD> hubs;
    listed = PresentDevices(GUID_DEVINTERFACE_USB_HUB, &hubs) || listed;
    // Hubs are matched by hardware id alone; neither the registered device objects nor the filters
    // are asked.
    for (DWORD hub : hubs)
        for (DWORD pid : m_pids)
            if (CDevProperty::GetInstance().HasHardwareId(hub, platform::FormatW(L"VID_E4A2&PID_%04x", pid)))
                m_newScan.push_back(hub);
    if (m_newScan.empty()) Log(LOG_LEVEL_DETAIL, name, "Enum BillBoard Failed By GUID_DEVINTERFACE_USB_HUB\n");
    // True does not mean that something was found, only that at least one enumeration worked;
    // ListBillBoardDevice therefore looks at m_newScan.
    return listed;
}

// First collects the wanted devices that are already under the interface class, then walks the
// general USB device class and handles the wanted ones not collected. EnumAllDevs calls it only
// when elevated, since it writes to the device's hardware key and changes the device's state.
void CBBFind::CheckIsNeedSetQvmBBGUID() {
    const char* name = "CBBFind::CheckIsNeedSetQvmBBGUID";
    std::set<DWORD> registered;
    std::vector<DWORD> underClass;
    PresentDevices(GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD, &underClass);
    for (DWORD devInst : underClass)
        if (Wanted(devInst)) registered.insert(devInst);
    if (!registered.empty())
        Log(LOG_LEVEL_DETAIL, name, "Enum BillBoard Success by GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD\n");
    Log(LOG_LEVEL_DETAIL, name, "Next--> Enum BillBoard by GUID_DEVINTERFACE_USB_DEVICE\n");

    devicelib::DeviceSet set(
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!set.valid()) return;
    const std::wstring guidText = platform::GuidToText(*GetInterfaceGuid());
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i) {
        const DWORD devInst = devInfo.DevInst;
        if (registered.count(devInst) || !Wanted(devInst) || !AnyFilterAccepts(devInst)) continue;
        // Tried once in this finder's life is enough: a device on which the
        // value does not take would be restarted on every scan.
        const std::wstring instanceId = devicelib::InstanceIdOf(devInst);
        // Without an instance id the attempt could not be remembered, so such a device is passed
        // over.
        if (instanceId.empty() || m_registered.count(instanceId)) continue;
        HKEY key = SetupDiOpenDevRegKey(set.get(), &devInfo, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE);
        // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE. The device is not
        // recorded in that case, so the next scan tries it again.
        if (key == nullptr || key == static_cast<HKEY>(INVALID_HANDLE_VALUE)) {
            Log(LOG_LEVEL_ERROR, name, "Open Registry Failed,Last Error Code:0x%x\n", GetLastError());
            continue;
        }
        // The size counts the final zero: a text of 38 characters is written as 78 bytes.
        const LONG written = RegSetValueExW(key, L"DeviceInterfaceGUID", 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(guidText.c_str()),
                                            static_cast<DWORD>((guidText.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
        if (written != ERROR_SUCCESS)
            Log(LOG_LEVEL_ERROR, name, "Set DeviceInterfaceGUID Failed(DevInst:%d),Error Code:0x%x\n", devInst,
                static_cast<DWORD>(written));
        else
            LogW(LOG_LEVEL_INFO, name, L"Set DeviceInterfaceGUID %s on %s\n", guidText, instanceId);
        // Recorded before the restart and whatever became of the write, so that a failure is not
        // repeated on the next scan.
        registered.insert(devInst);
        m_registered.insert(instanceId);
        // The device has to start anew before the interface class written above takes effect.
        if (!DisableAndEnableDevice(devInst, kRestartPauseMs))
            Log(LOG_LEVEL_ERROR, name, "DisableAndEnable Device Failed(DevInst:%d)\n", devInst);
    }
}

// The state change needs an element of a device set, so the device is looked up again by its
// instance number. False covers a device that was not found, a refused disable, after which no
// enable is tried, and a refused enable.
bool CBBFind::DisableAndEnableDevice(DWORD devInst, DWORD pauseMs) {
    const char* name = "CBBFind::DisableAndEnableDevice";
    bool result = false;
    devicelib::DeviceSet set(
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    bool found = false;
    // The found flag is tested before the next enumeration call, so devInfo still describes the
    // matching device when the loop ends.
    if (set.valid())
        for (DWORD i = 0; !found && SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i) found = devInfo.DevInst == devInst;
    if (found &&
        ChangeState(set.get(), &devInfo, DICS_DISABLE, "SetupDiSetClassInstallParams Stop ERROR!Error Code is 0x%x\n",
                    "Stop Device ERROR!Error Code is 0x%x\n")) {
        Sleep(pauseMs);
        result = ChangeState(set.get(), &devInfo, DICS_ENABLE,
                             "SetupDiSetClassInstallParams START ERROR!Error Code is 0x%x\n",
                             "START Device ERROR!Error Code is 0x%x\n");
    }
    Log(LOG_LEVEL_INFO, name, "Return %d\n", result ? 1 : 0);
    return result;
}

bool CBBFind::ListBillBoardDevice(std::unique_ptr<DEV_LIST_ITEM[]>* records, DWORD* count) {
    const char* name = "CBBFind::ListBillBoardDevice";
    // Cleared before the scan so that the early return leaves the caller with no records and a
    // count of 0.
    if (records) records->reset();
    if (count) *count = 0;
    Log(LOG_LEVEL_INFO, name, "List All BB Device\n");
    EnumAllDevs();
    // With a null argument the scan above has still run and m_newScan is fresh, but nothing can be
    // handed over.
    if (m_newScan.empty() || !records || !count) return false;

    auto items = std::make_unique<DEV_LIST_ITEM[]>(m_newScan.size());  // value-initialised: zeroed
    for (std::size_t i = 0; i < m_newScan.size(); ++i) {
        DEV_LIST_ITEM& item = items[i];
        item.dwDevInst = m_newScan[i];
        ReadListProperty(item.dwDevInst, DEVPKEY_Device_HardwareIds, item.szHardwareIds);
        LogW(LOG_LEVEL_INFO, name, L"Index:%d,HwID:%s\n", static_cast<DWORD>(i), std::wstring(item.szHardwareIds));
        devicelib::IdsOfHardwareId(item.szHardwareIds, item.szVid, item.szPid);
        // The property is a list of strings, and the USBROOT test below sees only the first path;
        // without a match, level and port stay 0.
        ReadListProperty(item.dwDevInst, DEVPKEY_Device_LocationPaths, item.szLocationPaths);
        // Level and port count only on a path through a root hub.
        if (std::wstring(item.szLocationPaths).find(L"USBROOT") != std::wstring::npos)
            devicelib::LevelAndPortOfLocationPath(item.szLocationPaths, &item.dwLevel, &item.dwPort);
        item.dwKind = 1;
        item.dwKind2 = 4;
    }
    *records = std::move(items);
    *count = static_cast<DWORD>(m_newScan.size());
    return true;
}
