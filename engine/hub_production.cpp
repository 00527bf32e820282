// Hub production work of the USB flash class: the downstream-port test,
// which counts the maker's hubs that have enumerated behind the device
// under test, the firmware-information check of one hub against the
// loaded image, and the batch updates of several hubs, one after another,
// that leave the hubs already up to date alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "config/ic_type_ini.h"
#include "config/layout_identity.h"
#include "config/messages.h"
#include "config/serial_number.h"
#include "config/settings_getters.h"
#include "config/status_broadcast.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_transport.h"
#include "engine/chip_object.h"
#include "engine/no_retries.h"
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
constexpr UINT IDS_RESET_DEVICE_FAIL = 41512;
constexpr UINT IDS_FIRMWARE_UPDATE_SUCCEED = 41754;
constexpr UINT IDS_RECHECK_FW_INFO_FAIL = 41910;
constexpr UINT IDS_RECHECK_SN_FAIL = 41911;
constexpr UINT IDS_INITIAL = 41912;
constexpr UINT IDS_SHOW_FW_VER = 41913;
constexpr UINT IDS_CHECK_VENDOR_SETTING_FAIL = 41914;

// The hub's identity byte, in its RAM: hubs that carry the same non-zero
// byte are one hub seen again.
constexpr DWORD kIdentityAddress = 0xE052;
// The version word before anything was read.
constexpr WORD kNoVersion = 0xFFFF;
// The device table of the hub list: (topology checksum, list position).
constexpr std::size_t kTableEntry = 2 * sizeof(DWORD);
// The most one control transfer carries.
constexpr DWORD kMaxControlData = 0xFFFF;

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

WORD StatusVersion(const BYTE* status) { return static_cast<WORD>(status[10] << 8 | status[11]); }

// The re-find after every reset of a batch update goes by the recorded
// port and parent while the run lasts.
class ReFindByLocation {
public:
    explicit ReFindByLocation(bool& flag) : m_flag(flag), m_saved(flag) { m_flag = true; }
    ~ReFindByLocation() { m_flag = m_saved; }
    ReFindByLocation(const ReFindByLocation&) = delete;
    ReFindByLocation& operator=(const ReFindByLocation&) = delete;

private:
    bool& m_flag;
    bool m_saved;
};

// Levels of hubs sorted by checksum: 1 for the first, one more at each
// larger checksum, the same for an equal one.
std::vector<int> LevelsOf(const std::vector<std::pair<DWORD, DWORD>>& sorted) {
    std::vector<int> levels;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        levels.push_back(i == 0 ? 1 : levels.back() + (sorted[i].first > sorted[i - 1].first ? 1 : 0));
    return levels;
}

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

// ---- Batch updates ----

bool CFlashInfo_USB::ReadHubIdentity(BYTE* identity) {
    *identity = 0;
    if (m_bBBInit) return m_bBBOpen && Qn_ReadMemBB(kIdentityAddress, identity, 1) == 0;
    return QnHub_ReadMem(m_dwHubDevInst, kIdentityAddress, identity, 1) == 0;
}

// "HUB Setting" bytes of the hub's vendor setting against the file image's
// vendor area moved back by "PreOffset". Without a vendor area (nothing
// here finds one), or where that range leaves the image, the hub counts as
// differing: no byte outside the image is read.
bool CFlashInfo_USB::VendorSettingMatches() {
    DWORD size = 0;
    IniGetHubSetting(&size);
    if (size == 0) return true;
    if (m_pFileImage == nullptr || m_pFileVendorArea == nullptr) return false;
    const auto image = reinterpret_cast<std::uintptr_t>(m_pFileImage);
    const auto area = reinterpret_cast<std::uintptr_t>(m_pFileVendorArea);
    if (area < image || area - image > m_dwFileImageLen) return false;
    const long long start = static_cast<long long>(area - image) - LayoutGetPreOffset();
    if (start < 0 || static_cast<unsigned long long>(start) + size > m_dwFileImageLen) return false;
    if (size > kMaxControlData) return false;
    const BYTE* expected = m_pFileImage + start;
    // Bytes the hub does not send cannot pass for the file's.
    std::vector<BYTE> block(size);
    for (DWORD i = 0; i < size; ++i) block[i] = static_cast<BYTE>(~expected[i]);
    // The vendor setting is the hub's own request; a billboard connection
    // has none.
    if (m_bBBInit || QnHub_GetVendorSetting(m_dwHubDevInst, block.data(), size) != 0) return false;
    return std::memcmp(block.data(), expected, size) == 0;
}

UINT CFlashInfo_USB::CompareWithFile(const BYTE* status) {
    if (StatusVersion(status) != GetFileImgFwVersion()) return IDS_CHECK_FW_INFO_FAIL;
    if (FormatIcSerialNumber(status) != GetFileImgSeriString()) return IDS_CHECK_SN_FAIL;
    return VendorSettingMatches() ? 0 : IDS_CHECK_VENDOR_SETTING_FAIL;
}

int CFlashInfo_USB::UpdateOpenHub(LPARAM hubNumber, WORD* version) {
    auto fail = [&](UINT id) {
        if (id) BroadcastStatus(WM_SHOW_ERROR, id, StatusValue(hubNumber, *version));
        CloseDevice();
        return 0;
    };
    if (!MP_Reset2Rom()) return fail(IDS_RESET_DEVICE_FAIL);
    // The update reports its own failures ("Retry Cnt" is 0).
    if (!FF_UpdateUSB(m_pFileImage, m_dwFileImageLen)) return fail(0);
    BYTE status[kHubStatusSize];
    if (!ReadHubStatus(status)) return fail(IDS_DETECT_DEVICE_FAIL);
    *version = StatusVersion(status);
    if (*version != GetFileImgFwVersion()) return fail(IDS_RECHECK_FW_INFO_FAIL);
    if (FormatIcSerialNumber(status) != GetFileImgSeriString()) return fail(IDS_RECHECK_SN_FAIL);
    BroadcastStatus(WM_UPDATE_PROGRESS, 100, 0);
    BroadcastStatus(WM_SHOW_STATUS, IDS_FIRMWARE_UPDATE_SUCCEED, StatusValue(hubNumber, *version));
    CloseDevice();
    return 1;
}

int CFlashInfo_USB::UpdateHubFw(int hubCount) {
    NoRetries noRetries(m_nRetryCnt);
    ReFindByLocation byLocation(m_bReFindByLocation);
    std::vector<BYTE> handled;
    WORD lastVersion = kNoVersion;
    DWORD position = 0;
    for (int counted = 0; counted < hubCount; ++position) {
        const LPARAM hubNumber = counted + 1;
        WORD version = kNoVersion;
        auto fail = [&](UINT id) {
            BroadcastStatus(WM_SHOW_ERROR, id, StatusValue(hubNumber, version));
            CloseDevice();
            return 0;
        };
        if (!MP_OpenHubByIndex(position)) return fail(IDS_DETECT_DEVICE_FAIL);
        BYTE identity = 0;
        if (!ReadHubIdentity(&identity)) return fail(IDS_DETECT_DEVICE_FAIL);
        if (identity != 0 && std::find(handled.begin(), handled.end(), identity) != handled.end()) {
            // Seen before in this run: the next index, uncounted.
            CloseDevice();
            continue;
        }
        handled.push_back(identity);
        BYTE status[kHubStatusSize];
        if (!ReadHubStatus(status)) return fail(IDS_DETECT_DEVICE_FAIL);
        version = StatusVersion(status);
        if (const UINT differs = CompareWithFile(status)) {
            BroadcastStatus(WM_SHOW_STATUS, differs, StatusValue(hubNumber, version));
            BroadcastStatus(WM_SHOW_STATUS, IDS_INITIAL, StatusValue(hubNumber, version));
            if (!UpdateOpenHub(hubNumber, &version)) return 0;
        } else {
            CloseDevice();
        }
        lastVersion = version;
        ++counted;
    }
    BroadcastStatus(WM_SHOW_STATUS, IDS_CHECK_INFO_SUCCEED, StatusValue(hubCount, lastVersion));
    return 1;
}

int CFlashInfo_USB::UpdateLevelHubFw(int hubCount) {
    NoRetries noRetries(m_nRetryCnt);
    ReFindByLocation byLocation(m_bReFindByLocation);
    // The list is made here: nothing else says when it was made last.
    const int listed = ListUsb2Hubs();
    if (hubCount > listed) {
        BroadcastStatus(WM_SHOW_ERROR, IDS_DETECT_DEVICE_FAIL, StatusValue(listed + 1, kNoVersion));
        CloseDevice();
        return 0;
    }
    // Each listed hub in exactly one sorted entry: hubs with equal checksums
    // keep their own positions.
    std::vector<std::pair<DWORD, DWORD>> hubs;  // (checksum, list position)
    for (int i = 0; i < hubCount; ++i) {
        DWORD sum = 0, position = 0;
        std::memcpy(&sum, m_abyWorkArea + i * kTableEntry, sizeof sum);
        std::memcpy(&position, m_abyWorkArea + i * kTableEntry + sizeof sum, sizeof position);
        hubs.emplace_back(sum, position);
    }
    std::sort(hubs.begin(), hubs.end());
    const std::vector<int> levels = LevelsOf(hubs);

    int result = 1;
    for (std::size_t i = 0; i < hubs.size(); ++i) {
        const LPARAM hubNumber = static_cast<LPARAM>(i + 1);
        WORD version = kNoVersion;
        auto fail = [&](UINT id) {
            BroadcastStatus(WM_SHOW_ERROR, id, StatusValue(hubNumber, version));
            CloseDevice();
            return 0;
        };
        DWORD position = hubs[i].second;
        if (!MP_OpenHubByIndex(position)) return fail(IDS_DETECT_DEVICE_FAIL);
        BYTE status[kHubStatusSize];
        if (!ReadHubStatus(status)) return fail(IDS_DETECT_DEVICE_FAIL);
        version = StatusVersion(status);
        BroadcastStatus(WM_SHOW_STATUS, IDS_SHOW_FW_VER, StatusValue(hubNumber, version));
        SetDownloadFilePath(IniGetHubLevelString(levels[i]));
        if (!LoadDownloadFile()) return fail(IDS_CANNOT_FIND_FW_FILE);
        BroadcastStatus(WM_FILE_LOADED, static_cast<WPARAM>(m_pFileImage ? CheckImage(m_pFileImage) : 0), 0);
        BroadcastStatus(WM_SHOW_STATUS, IDS_INITIAL, StatusValue(hubNumber, version));
        result = UpdateOpenHub(hubNumber, &version);
        if (!result) return 0;
    }
    return result;
}
