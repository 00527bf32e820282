/*
 * Answers questions about a device node from its Configuration Manager properties and its place in
 * the device tree. The string-list queries share one buffer and one entry list, so each takes the
 * lock, reads, and finishes searching or copying before letting go. The topology check walks up
 * the parents and reads the location into local storage, so it needs no lock. Parsing and matching
 * are separate functions that touch no device.
 */
#include "devicelib/dev_property.h"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <iterator>

#include "devicelib/msg.h"
#include "platform/setupapi.h"

namespace devicelib {

std::vector<std::wstring> SplitStringList(const WCHAR* data, std::size_t chars) {
    std::vector<std::wstring> entries;
    std::size_t start = 0;
    // An empty entry ends the list even when data follows: "A", NUL, "B", NUL, NUL gives A and B.
    // Data without a final NUL still yields its last entry, cut at `chars`.
    while (start < chars && data[start] != L'\0') {
        std::size_t end = start;
        while (end < chars && data[end] != L'\0') ++end;
        entries.emplace_back(data + start, end - start);
        start = end + 1;
    }
    return entries;
}

int PortOfLocationInfo(const std::wstring& info) {
    std::size_t hash = info.find(L'#');
    if (hash == std::wstring::npos) return 0;
    int port = 0;
    // "Port_#0012.Hub_#0003" gives 12: the four characters after the first '#' are read, and the
    // hub number is never reached.
    for (std::size_t i = hash + 1; i < info.size() && i <= hash + 4 && std::iswdigit(info[i]); ++i)
        port = port * 10 + (info[i] - L'0');
    return port;
}

int PortOfToken(const std::wstring& token) {
    std::size_t paren = token.rfind(L'(');
    if (paren == std::wstring::npos) return 0;
    int port = 0;
    // The cap prevents integer overflow: a digit is added only while the value is below 100000000,
    // so the result is at most 999999999.
    for (std::size_t i = paren + 1; i < token.size() && std::iswdigit(token[i]) && port < 100000000; ++i)
        port = port * 10 + (token[i] - L'0');
    return port;
}

bool LevelAndPortMatch(int wantedLevel, int deviceLevel, int devicePort, const std::wstring& token) {
    if (wantedLevel == 1) return deviceLevel == 1;
    return wantedLevel == deviceLevel && token.find(std::to_wstring(devicePort)) != std::wstring::npos;
}

}  // namespace devicelib

namespace {

// These byte counts assume two-byte characters and go through WideCapacity: 1024 becomes 512
// characters and 400 becomes 200. The device id limit below is already in characters.
constexpr std::size_t kListBytes = 1024;  // hardware, compatible ids, location paths
constexpr std::size_t kLocationInfoBytes = 400;
constexpr ULONG kDeviceIdChars = 200;

}  // namespace

CDevProperty& CDevProperty::GetInstance() {
    static CDevProperty instance;
    return instance;
}

CDevProperty::CDevProperty() { InitializeCriticalSection(&m_lock); }

CDevProperty::~CDevProperty() { DeleteCriticalSection(&m_lock); }

namespace {

// Holds the lock for a scope, so every return path releases it, and only after the return value
// has been made.
class Held {
public:
    explicit Held(CRITICAL_SECTION* lock) : m_lock(lock) { EnterCriticalSection(m_lock); }
    ~Held() { LeaveCriticalSection(m_lock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    CRITICAL_SECTION* m_lock;
};

}  // namespace

// The caller must hold the lock. The returned reference is to the shared entry list, which the
// next read overwrites.
const std::vector<std::wstring>& CDevProperty::ReadList(DWORD devInst, ULONG propertyId) {
    m_entries.clear();
    std::fill(std::begin(m_buffer), std::end(m_buffer), L'\0');
    DEVPROPKEY key{DEVPKEY_Device_Set, propertyId};
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    // The call takes its size in bytes, so the 512 characters are scaled by the real width of
    // WCHAR. On return `size` holds the bytes delivered, which bounds the split below.
    ULONG size = static_cast<ULONG>(devicelib::WideCapacity(kListBytes) * sizeof(WCHAR));
    if (CM_Get_DevNode_PropertyW(devInst, &key, &type, reinterpret_cast<BYTE*>(m_buffer), &size, 0) != CR_SUCCESS)
        return m_entries;
    m_entries = devicelib::SplitStringList(m_buffer, size / sizeof(WCHAR));
    return m_entries;
}

bool CDevProperty::AnyEntryContains(const std::wstring& text) const {
    for (const std::wstring& entry : m_entries)
        if (entry.find(text) != std::wstring::npos) return true;
    return false;
}

bool CDevProperty::HasHardwareId(DWORD devInst, const std::wstring& text) {
    Held held(&m_lock);
    ReadList(devInst, DEVPKEY_Device_HardwareIds.pid);
    return AnyEntryContains(text);
}

bool CDevProperty::IsUSB30Hub(DWORD devInst) {
    Held held(&m_lock);
    ReadList(devInst, DEVPKEY_Device_CompatibleIds.pid);
    return AnyEntryContains(L"USB30_HUB");
}

std::wstring CDevProperty::ReadLocationPaths(DWORD devInst) {
    Held held(&m_lock);
    const std::vector<std::wstring>& paths = ReadList(devInst, DEVPKEY_Device_LocationPaths.pid);
    // Returns a copy, since the shared entries may change once the lock is released.
    return paths.empty() ? std::wstring() : paths.front();
}

// Counts the hubs between the node and its root hub: the walk stops at the
// first parent whose id names a root ("USB\ROOT_HUB30\..."), or at the top.
int CDevProperty::DeviceLevel(DWORD devInst) {
    // A device directly on a root hub breaks out at its first parent and keeps level 1; with one
    // hub between, that hub adds one and the level is 2.
    int level = 1;
    DEVINST current = devInst;
    DEVINST parent = 0;
    while (CM_Get_Parent(&parent, current, 0) == CR_SUCCESS) {
        current = parent;
        WCHAR id[kDeviceIdChars] = {};
        CONFIGRET rc = CM_Get_Device_IDW(parent, id, kDeviceIdChars, 0);
        // An unreadable id doesn't end the walk. `current` has already moved up, so the loop
        // continues with the next parent, and this one is not counted.
        if (rc != CR_SUCCESS) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "CDevProperty::IsSuitTopology",
                                          "Get Device ID Failed,Error Code:%d\n", rc);
            continue;
        }
        if (std::wstring(id).find(L"ROOT") != std::wstring::npos) break;
        ++level;
    }
    return level;
}

bool CDevProperty::IsSuitTopology(int level, DWORD devInst, const std::wstring& token) {
    constexpr const char* kName = "CDevProperty::IsSuitTopology";
    int deviceLevel = DeviceLevel(devInst);

    WCHAR info[devicelib::WideCapacity(kLocationInfoBytes)] = {};
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    ULONG size = static_cast<ULONG>(sizeof(info));
    CONFIGRET rc =
        CM_Get_DevNode_PropertyW(devInst, &DEVPKEY_Device_LocationInfo, &type, reinterpret_cast<BYTE*>(info), &size, 0);
    if (rc != CR_SUCCESS) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, kName, "Get Location Info Failed,Error Code:%d\n", rc);
        return false;
    }
    // The length is bounded by the bytes delivered, so the text need not end in a NUL.
    std::wstring locationInfo(info, wcsnlen(info, size / sizeof(WCHAR)));
    int port = devicelib::PortOfLocationInfo(locationInfo);
    // Port 0 stands for "no number found" and is refused even for a wanted level of 1, where the
    // port would otherwise not count.
    if (port == 0) {
        CMsg::GetInstance()->PrintLogW(LOG_LEVEL_ERROR, kName, L"Get Port Failed!! Location Info:%s\n", locationInfo);
        return false;
    }
    if (devicelib::LevelAndPortMatch(level, deviceLevel, port, token)) return true;
    // The number taken from the token serves this message only; the match itself searches the
    // token's text.
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, kName,
                                  "Match Level Or Port Failed,Cur Level:%d Port:%d, Match Level:%d Port:%d\n",
                                  deviceLevel, port, level, devicelib::PortOfToken(token));
    return false;
}
