/*
 * Decides whether a device node is the wanted device, either by its hardware ids or by its place
 * in the USB tree. Both matchers read the wanted identity through IDevIdentity, put the question
 * about the node to CDevProperty and log the outcome. Neither keeps state between calls.
 */
#include "devicelib/matchers.h"

#include <cwchar>

#include "devicelib/dev_property.h"
#include "devicelib/msg.h"
#include "platform/format.h"
#include "platform/modules.h"
#include "platform/text.h"

namespace devicelib {

std::wstring VidPidText(DWORD vid, DWORD pid) { return platform::FormatW(L"VID_%04X&PID_%04X", vid, pid); }

// Port 3 gives "#ACPI(PRT3)" at level 1 on ARM64, but "#USB(3)" at level 2 there or at any level
// elsewhere.
std::wstring TopologyToken(int level, int port, bool arm64) {
    if (level == 1 && arm64) return L"#ACPI(PRT" + std::to_wstring(port) + L")";
    return L"#USB(" + std::to_wstring(port) + L")";
}

}  // namespace devicelib

namespace {

// Asks for the native system, because an emulated process may be told an emulated architecture by
// GetSystemInfo.
bool NativeArm64() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64;
}

// Comparisons see a path up to its first NUL.
std::wstring UpToNul(const std::wstring& text) { return text.substr(0, std::wcslen(text.c_str())); }

// A non-empty location path decides alone: a mismatch returns false without trying level and port.
bool TopologyOf(DWORD devInst, const IDevIdentity& device) {
    constexpr const char* kName = "CTopoMatch::Match";
    std::wstring path = UpToNul(device.GetLocationPath());
    if (!path.empty()) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, kName, "LocationPath Topo Match\n");
        std::wstring nodePath = CDevProperty::GetInstance().ReadLocationPaths(devInst);
        if (nodePath == path) return true;
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, kName, "CurrentDevLocationPath:%s\n", platform::WideToAnsi(path));
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, kName, "EnumDevLocationPath:%s\n",
                                      platform::WideToAnsi(nodePath));
        return false;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, kName, "Port & Level Topo Match\n");
    int level = device.GetLevel();
    // With neither a path nor a level of at least 1 there is nothing to compare, so the node
    // passes.
    if (level < 1) return true;
    std::wstring token = devicelib::TopologyToken(level, device.GetPort(), level == 1 && NativeArm64());
    return CDevProperty::GetInstance().IsSuitTopology(level, devInst, token);
}

}  // namespace

bool CVidPidMatch::Match(DWORD devInst, IDevIdentity* device) {
    constexpr const char* kName = "CVidPidMatch::Match";
    DWORD pid = 0;
    DWORD vid = 0;
    // The first pair found wins. GetVidPid fills pid before vid, while VidPidText takes vid first.
    // A null device skips the loop and ends as no match.
    for (int index = 0; device != nullptr && device->GetVidPid(pid, vid, index); ++index) {
        if (CDevProperty::GetInstance().HasHardwareId(devInst, devicelib::VidPidText(vid, pid))) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, kName, "match id return true.\n");
            return true;
        }
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, kName, "match id return false.\n");
    return false;
}

bool CTopoMatch::Match(DWORD devInst, IDevIdentity* device) {
    if (device != nullptr && TopologyOf(devInst, *device)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, "CTopoMatch::Match", "match topology return true.\n");
        return true;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, "CTopoMatch::Match", "match topology return false.\n");
    return false;
}
