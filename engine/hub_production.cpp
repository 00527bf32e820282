// Hub production work of the USB flash class: the downstream-port test,
// which counts the maker's hubs that have enumerated behind the device
// under test, and the firmware-information check of one hub against the
// loaded image.
#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/serial_number.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_transport.h"
#include "engine/chip_object.h"
#include "platform/clock.h"
#include "platform/setupapi.h"

namespace {

constexpr UINT IDS_DETECT_DEVICE_FAIL = 41511;
constexpr UINT IDS_UPDATE_FLASH_SUCCEED = 41753;
constexpr UINT IDS_CHECK_PORT_FAIL = 41807;
constexpr UINT IDS_CHECK_FW_INFO_FAIL = 41905;
constexpr UINT IDS_CHECK_INFO_SUCCEED = 41906;
constexpr UINT IDS_CANNOT_FIND_FW_FILE = 41907;
constexpr UINT IDS_CHECK_SN_FAIL = 41908;

constexpr DWORD kStepMs = 10;
constexpr DWORD kPortTestLimitMs = 1000;
constexpr WORD kHubStatusSize = 32;
// lParam of the single-hub check: its hub number.
constexpr LPARAM kSingleHub = 0xFF;

// The hubs behind the device under test: the first two products count
// together, the second two together.
constexpr const wchar_t* kGroupA[] = {L"VID_E4A2&PID_7101", L"VID_E4A2&PID_7111"};
constexpr const wchar_t* kGroupB[] = {L"VID_E4A2&PID_8101", L"VID_E4A2&PID_8111"};

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Every present USB hub interface's device path, in upper case.
std::vector<std::wstring> HubInterfacePaths() {
    std::vector<std::wstring> paths;
    devicelib::DeviceSet set(
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.valid()) return paths;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &GUID_DEVINTERFACE_USB_HUB, i, &iface); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &size, nullptr);
        if (size == 0) continue;
        std::vector<DWORD> room((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail, size, nullptr, nullptr))
            paths.push_back(Upper(detail->DevicePath));
    }
    return paths;
}

int CountContaining(const std::vector<std::wstring>& paths, const wchar_t* const (&ids)[2]) {
    int count = 0;
    for (const std::wstring& path : paths)
        for (const wchar_t* id : ids)
            if (path.find(id) != std::wstring::npos) ++count;
    return count;
}

bool PortsPass() {
    const std::vector<std::wstring> paths = HubInterfacePaths();
    const int a = CountContaining(paths, kGroupA);
    const int b = CountContaining(paths, kGroupB);
    return a == 5 || (a == 10 && b == 5);
}

void HubTestText(const wchar_t* text) {
    PostHubTestText(text);
    Sleep(kStepMs);
}

LPARAM StatusValue(LPARAM hubNumber, WORD version) { return hubNumber << 24 | version; }

}  // namespace

int CFlashInfo_USB::TestDownstreamPort() {
    HubTestText(L"Begin to Test Downstream Port\r\n");
    bool pass = PortsPass();
    for (DWORD waited = 0; !pass;) {
        Sleep(kStepMs);
        waited += kStepMs;
        if (waited > kPortTestLimitMs) break;
        pass = PortsPass();
    }
    HubTestText(pass ? L"Downstream port Test PASS!\r\n" : L"Downstream port Test FAIL!\r\n");
    // The success id is the one the hub-test dialog has always been sent;
    // it shows no text of it.
    if (pass)
        BroadcastStatus(WM_SHOW_SUCCESS, IDS_UPDATE_FLASH_SUCCEED, 0);
    else
        BroadcastStatus(WM_SHOW_ERROR, IDS_CHECK_PORT_FAIL, 0);
    HubTestText(pass ? L"PASS\n" : L"FAIL\n");
    return pass ? 1 : 0;
}

int CFlashInfo_USB::TestDownstreamPortCmd() { return TestDownstreamPort(); }

bool CFlashInfo_USB::ReadHubStatus(BYTE* block) {
    std::fill(block, block + kHubStatusSize, BYTE{0xFF});
    if (m_bBBInit) return m_bBBOpen && Qn_StatusBB(block, kHubStatusSize) == 0;
    return QnHub_Status(m_dwHubDevInst, block, kHubStatusSize) == 0;
}

int CFlashInfo_USB::CheckFwInfo() {
    if (g_nUiMode == 1 && (m_pFileImage == nullptr || m_dwFileImageLen == 0)) {
        BroadcastStatus(WM_SHOW_INFO, IDS_CANNOT_FIND_FW_FILE, StatusValue(kSingleHub, 0xFFFF));
        return 0;
    }
    if (!MP_OpenDevice()) {
        BroadcastStatus(WM_SHOW_INFO, IDS_DETECT_DEVICE_FAIL, StatusValue(kSingleHub, 0xFFFF));
        return 0;
    }
    int result = 0;
    BYTE status[kHubStatusSize];
    if (!ReadHubStatus(status)) {
        // A hub that gives no status cannot be compared.
        BroadcastStatus(WM_SHOW_INFO, IDS_DETECT_DEVICE_FAIL, StatusValue(kSingleHub, 0xFFFF));
    } else {
        const WORD version = static_cast<WORD>(status[10] << 8 | status[11]);
        const LPARAM value = StatusValue(kSingleHub, version);
        if (version != GetFileImgFwVersion()) {
            BroadcastStatus(WM_SHOW_INFO, IDS_CHECK_FW_INFO_FAIL, value);
        } else if (FormatIcSerialNumber(status) != GetFileImgSeriString()) {
            BroadcastStatus(WM_SHOW_INFO, IDS_CHECK_SN_FAIL, value);
        } else {
            BroadcastStatus(WM_SHOW_INFO, IDS_CHECK_INFO_SUCCEED, value);
            result = 1;
        }
    }
    CloseDevice();
    return result;
}
