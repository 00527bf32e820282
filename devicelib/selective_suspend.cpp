#include "devicelib/selective_suspend.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "devicelib/msg.h"
#include "platform/last_error.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"
#include "platform/wmi.h"

std::map<DWORD, int> g_DevSSState;
std::map<DWORD, int> g_PchI2CDevSSState;

namespace {

// Two threads may open hubs at once, and every open switches off the
// suspend of the hubs it lists: the maps are looked at and changed under
// this lock (never held across a WMI call).
std::mutex g_ssMapLock;

bool Remembered(const std::map<DWORD, int>& map, DWORD devInst) {
    std::lock_guard lock(g_ssMapLock);
    return map.count(devInst) != 0;
}

// Two openers can both find a hub not yet remembered: the one that switched
// its suspend off records 1, the other finds it already off and records 0.
// Whichever comes last, the 1 stays, so the suspend is switched back on.
void Remember(std::map<DWORD, int>& map, DWORD devInst, int switchedOff) {
    std::lock_guard lock(g_ssMapLock);
    int& recorded = map[devInst];
    if (switchedOff) recorded = 1;
}

// The remembered value, or -1 for a device not in the map.
int Recalled(const std::map<DWORD, int>& map, DWORD devInst) {
    std::lock_guard lock(g_ssMapLock);
    auto entry = map.find(devInst);
    return entry == map.end() ? -1 : entry->second;
}

using WmiOpenBlockFn = ULONG (*)(GUID*, ULONG, PWMIHANDLE);
using WmiCloseBlockFn = ULONG (*)(WMIHANDLE);
using WmiDevInstToInstanceNameWFn = ULONG (*)(WCHAR*, ULONG, WCHAR*, ULONG);
using WmiQuerySingleInstanceWFn = ULONG (*)(WMIHANDLE, LPCWSTR, ULONG*, LPVOID);
using WmiSetSingleInstanceWFn = ULONG (*)(WMIHANDLE, LPCWSTR, ULONG, ULONG, LPVOID);

constexpr ULONG kDeviceIdChars = 200;
constexpr ULONG kInstanceNameChars = 260;
constexpr DWORD kDescriptionBytes = 512;

using Visit = std::function<bool(DWORD devInst)>;

// One device set and the names its functions log under.
struct SuspendSet {
    const char* turnOff;  // the switch-off worker
    const char* turnOn;   // the switch-on worker
    const char* turnOffAll;
    const char* turnOnAll;
    const char* mapName;
    std::map<DWORD, int>& map;
    // Calls visit for each present device of the set until it returns
    // false; false with the last error set when the set cannot be listed.
    // `name` is the function the listing logs under.
    bool (*forEach)(const char* name, const Visit& visit);
};

// advapi32's WMI entry points, looked up at run time; the module is freed
// when this goes out of scope.
class WmiApi {
public:
    explicit WmiApi(const char* name) {
        m_module = LoadLibraryW(L"advapi32.dll");
        if (m_module == nullptr) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Load Dll Failed,Error Code:%d\n", GetLastError());
            return;
        }
        open = reinterpret_cast<WmiOpenBlockFn>(GetProcAddress(m_module, "WmiOpenBlock"));
        query = reinterpret_cast<WmiQuerySingleInstanceWFn>(GetProcAddress(m_module, "WmiQuerySingleInstanceW"));
        set = reinterpret_cast<WmiSetSingleInstanceWFn>(GetProcAddress(m_module, "WmiSetSingleInstanceW"));
        instanceName =
            reinterpret_cast<WmiDevInstToInstanceNameWFn>(GetProcAddress(m_module, "WmiDevInstToInstanceNameW"));
        close = reinterpret_cast<WmiCloseBlockFn>(GetProcAddress(m_module, "WmiCloseBlock"));
        m_ready = open && query && set && instanceName && close;
        if (!m_ready) CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Load Dll API Failed\n");
    }
    ~WmiApi() {
        if (m_module != nullptr) FreeLibrary(m_module);
    }
    WmiApi(const WmiApi&) = delete;
    WmiApi& operator=(const WmiApi&) = delete;

    bool Ready() const { return m_ready; }

    WmiOpenBlockFn open = nullptr;
    WmiQuerySingleInstanceWFn query = nullptr;
    WmiSetSingleInstanceWFn set = nullptr;
    WmiDevInstToInstanceNameWFn instanceName = nullptr;
    WmiCloseBlockFn close = nullptr;

private:
    HMODULE m_module = nullptr;
    bool m_ready = false;
};

// The device's MSPower_DeviceEnable instance, opened for one worker call;
// the block is closed when this goes out of scope.
class PowerInstance {
public:
    PowerInstance(const WmiApi& api, const WCHAR* deviceId) : m_api(api) {
        GUID guid = MSPower_DeviceEnable_GUID;
        if (m_api.open(&guid, 0, &m_block) != ERROR_SUCCESS) m_block = nullptr;
        std::vector<WCHAR> id(deviceId, deviceId + std::wcslen(deviceId) + 1);
        if (m_api.instanceName(m_name, kInstanceNameChars, id.data(), 0) > kInstanceNameChars) m_name[0] = L'\0';
    }
    ~PowerInstance() {
        if (m_block != nullptr) m_api.close(m_block);
    }
    PowerInstance(const PowerInstance&) = delete;
    PowerInstance& operator=(const PowerInstance&) = delete;

    // The size of the instance's data; 0 when the device has none (or the
    // block could not be opened).
    ULONG Size() const {
        if (m_block == nullptr) return 0;
        ULONG size = 0;
        if (m_api.query(m_block, m_name, &size, nullptr) != ERROR_INSUFFICIENT_BUFFER) return 0;
        return size;
    }
    // Reads the instance into `data` (already `size` bytes) and takes out
    // its version and Enable byte; false when the query fails or gives a
    // node too short to hold them.
    bool Read(std::vector<BYTE>& data, ULONG* version, BYTE* enable) const {
        ULONG size = static_cast<ULONG>(data.size());
        if (m_api.query(m_block, m_name, &size, data.data()) != ERROR_SUCCESS) return false;
        WNODE_SINGLE_INSTANCE head{};
        if (size > data.size() || size < offsetof(WNODE_SINGLE_INSTANCE, VariableData)) return false;
        std::memcpy(&head, data.data(), offsetof(WNODE_SINGLE_INSTANCE, VariableData));
        if (head.DataBlockOffset >= size) return false;
        *version = head.WnodeHeader.Version;
        *enable = data[head.DataBlockOffset];
        return true;
    }
    // Writes the 4-byte Enable value; the WMI call's result.
    ULONG Write(ULONG version, DWORD value) const { return m_api.set(m_block, m_name, version, sizeof(value), &value); }

private:
    const WmiApi& m_api;
    WMIHANDLE m_block = nullptr;
    WCHAR m_name[kInstanceNameChars] = {};
};

bool DeviceId(const char* name, DWORD devInst, WCHAR (&id)[kDeviceIdChars]) {
    CONFIGRET rc = CM_Get_Device_IDW(devInst, id, kDeviceIdChars, 0);
    if (rc == CR_SUCCESS) return true;
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Get instance id failed,ErrorCode:0x%x\n", rc);
    return false;
}

// Reads the instance; 0 on failure, -1 when the device has no instance,
// else 1 with the version and Enable byte.
int ReadInstance(const char* name, DWORD devInst, const PowerInstance& instance, ULONG* version, BYTE* enable) {
    ULONG size = instance.Size();
    if (size == 0) return -1;
    std::vector<BYTE> data;
    try {
        data.resize(size);
    } catch (const std::bad_alloc&) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Alloc WmiInstData memory failed\n");
        return 0;
    }
    if (!instance.Read(data, version, enable)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "DevInst:%d,Query Single Instance Failed\n", devInst);
        return 0;
    }
    return 1;
}

BOOL TurnOffWorker(const SuspendSet& set, DWORD devInst, int& previous) {
    const char* name = set.turnOff;
    WmiApi api(name);
    if (!api.Ready()) return 0;
    WCHAR id[kDeviceIdChars] = {};
    if (!DeviceId(name, devInst, id)) return 0;
    PowerInstance instance(api, id);

    ULONG version = 0;
    BYTE enable = 0;
    int read = ReadInstance(name, devInst, instance, &version, &enable);
    if (read < 0) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "DevInst:%d,suspend function not enable,ignore\n", devInst);
        return 1;
    }
    if (read == 0) return 0;
    if (enable != 1) {
        previous = 0;
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "DevInst:%d,auto-suspend option not set,ignore\n", devInst);
        return 1;
    }
    // A refused write leaves the device as it was; it is then not recorded
    // as switched off, so that nothing writes it back later. The caller
    // still goes on: the device works with suspend allowed.
    ULONG rc = instance.Write(version, 0);
    if (rc != ERROR_SUCCESS) {
        previous = 0;
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name,
                                      "DevInst:%d,Set auto-suspend option to 0 failed,Error Code:%d\n", devInst, rc);
        return 1;
    }
    previous = -1;
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "DevInst:%d,Successfully set auto-suspend option to 0\n",
                                  devInst);
    return 1;
}

BOOL TurnOnWorker(const SuspendSet& set, DWORD devInst) {
    const char* name = set.turnOn;
    WmiApi api(name);
    if (!api.Ready()) return 0;
    WCHAR id[kDeviceIdChars] = {};
    if (!DeviceId(name, devInst, id)) return 0;
    PowerInstance instance(api, id);

    ULONG version = 0;
    BYTE enable = 0;
    if (ReadInstance(name, devInst, instance, &version, &enable) != 1) return 0;
    if (enable != 0) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "dwDevInst:%d,auto-suspend option set,ignore\n", devInst);
        return 1;
    }
    ULONG rc = instance.Write(version, 1);
    if (rc != ERROR_SUCCESS) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name,
                                      "DevInst:%d,Open auto-suspend option failed,Error Code:%d\n", devInst, rc);
        return 1;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "DevInst:%d,Successfully open auto-suspend option\n", devInst);
    return 1;
}

// Walks a device-information set until `visit` returns false; the set is
// destroyed on every path. False with the last error set when there is no
// set.
bool WalkSet(HDEVINFO devices, const std::function<bool(HDEVINFO, SP_DEVINFO_DATA&)>& visit) {
    if (devices == INVALID_HANDLE_VALUE) return false;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof(data);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &data); ++index)
        if (!visit(devices, data)) break;
    SetupDiDestroyDeviceInfoList(devices);
    return true;
}

bool ForEachHub(const char*, const Visit& visit) {
    return WalkSet(
        SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
        [&](HDEVINFO, SP_DEVINFO_DATA& data) { return visit(data.DevInst); });
}

// The descriptions an I2C host controller goes by, in the languages its
// driver comes in; compared letter case counting.
bool IsI2cControllerDescription(const std::wstring& description) {
    static const wchar_t* const kTexts[] = {
        L"I2C \u4E3B\u673A\u63A7\u5236\u5668",  // "I2C host controller" in Chinese
        L"I2C Host Controller",
        L"I2C \u63A7\u5236\u5668",  // "I2C controller" in Chinese
        L"I2C Controller",
    };
    for (const wchar_t* text : kTexts)
        if (description.find(text) != std::wstring::npos) return true;
    return false;
}

bool ForEachPchI2c(const char* name, const Visit& visit) {
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_SYSTEM, nullptr, nullptr, DIGCF_PRESENT);
    return WalkSet(devices, [&](HDEVINFO set, SP_DEVINFO_DATA& data) {
        WCHAR description[kDescriptionBytes / 2] = {};
        if (!SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, nullptr,
                                               reinterpret_cast<BYTE*>(description), sizeof(description), nullptr))
            return true;
        if (!IsI2cControllerDescription(std::wstring(description, wcsnlen(description, std::size(description)))))
            return true;
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "Find PCH I2C Host Controller, DevInst:%d\n", data.DevInst);
        return visit(data.DevInst);
    });
}

const SuspendSet kHubs{
    "QnHub_TurnOffHubSS", "QnHub_TurnOnHubSS", "QnHub_TurnOffAllHubSS", "QnHub_TurnOnAllHubSS", "g_DevSSState",
    g_DevSSState,         ForEachHub};
const SuspendSet kPchI2c{"PCHI2C_TurnOffSS",   "PCHI2C_TurnOnSS",  "PCHI2C_TurnOffAllSS", "PCHI2C_TurnOnAllSS",
                         "g_PchI2CDevSSState", g_PchI2CDevSSState, ForEachPchI2c};

BOOL TurnOffAll(const SuspendSet& set) {
    const char* name = set.turnOffAll;
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "Enter -- >\n");
    bool failed = false;
    bool listed = set.forEach(name, [&](DWORD devInst) {
        if (Remembered(set.map, devInst)) return true;
        int previous = 0;
        if (!TurnOffWorker(set, devInst, previous)) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Turn Off SS Fail,DevInst:%d\n", devInst);
            failed = true;
            return false;
        }
        Remember(set.map, devInst, previous == -1 ? 1 : 0);
        return true;
    });
    if (!listed) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "SetupDiGetClassDevs failed %d\n", GetLastError());
        return 0;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "EXIT -- >\n");
    return failed ? 0 : 1;
}

DWORD TurnOnAll(const SuspendSet& set, bool on) {
    if (!on) return TurnOffAll(set) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const char* name = set.turnOnAll;
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "Enter -- >\n");
    bool failed = false;
    bool listed = set.forEach(name, [&](DWORD devInst) {
        const int remembered = Recalled(set.map, devInst);
        if (remembered == -1) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "The current devinst(%d) is not in %s\n", devInst,
                                          set.mapName);
            return true;
        }
        if (remembered != 1) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "The current devinst(%d) is not Open SS Func\n",
                                          devInst);
            return true;
        }
        if (!TurnOnWorker(set, devInst)) {
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Turn On SS Fail,DevInst:%d\n", devInst);
            failed = true;
            return false;
        }
        return true;
    });
    if (!listed) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "SetupDiGetClassDevs failed %d\n", GetLastError());
        return ERROR_INVALID_PARAMETER;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, name, "EXIT -- >\n");
    return failed ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Whether the process token is elevated; a token that cannot be read counts
// as not elevated.
bool RunsElevated(const char* name, bool* elevated) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "Open Process Token Failed, Error Code:%d\n",
                                      GetLastError());
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    *elevated = false;
    if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size))
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, name, "GetTokenInformation Failed, Error Code:%d\n",
                                      GetLastError());
    else if (size == sizeof(elevation))
        *elevated = elevation.TokenIsElevated != 0;
    CloseHandle(token);
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, name, "IsRunasAdmin return %d\n", *elevated ? 1 : 0);
    return true;
}

}  // namespace

BOOL QnHub_TurnOffHubSS(DWORD devInst, int& previous) { return TurnOffWorker(kHubs, devInst, previous); }
BOOL QnHub_TurnOnHubSS(DWORD devInst) { return TurnOnWorker(kHubs, devInst); }

BOOL QnHub_TurnOffHubSS(DWORD devInst) {
    if (Remembered(g_DevSSState, devInst)) return 1;
    int previous = 0;
    if (!TurnOffWorker(kHubs, devInst, previous)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "QnHub_TurnOffHubSS", "QnHub_TurnOffHubSS Failed\n");
        return 0;
    }
    if (previous == -1) Remember(g_DevSSState, devInst, 1);
    return 1;
}

BOOL QnHub_TurnOffAllHubSS() { return TurnOffAll(kHubs); }
DWORD QnHub_TurnOnAllHubSS(bool on) { return TurnOnAll(kHubs, on); }

BOOL PCHI2C_TurnOffSS(DWORD devInst, int& previous) { return TurnOffWorker(kPchI2c, devInst, previous); }
BOOL PCHI2C_TurnOnSS(DWORD devInst) { return TurnOnWorker(kPchI2c, devInst); }
BOOL PCHI2C_TurnOffAllSS() { return TurnOffAll(kPchI2c); }
DWORD PCHI2C_TurnOnAllSS(bool on) { return TurnOnAll(kPchI2c, on); }

bool PCHI2C_DisableSS() {
    bool elevated = false;
    if (!RunsElevated("PCHI2C_DisableSS", &elevated) || !elevated) return false;
    PCHI2C_TurnOnAllSS(false);
    return true;
}

bool PCHI2C_EnableSS() {
    PCHI2C_TurnOnAllSS(true);
    return true;
}

bool QnHub_InitLib() {
    QnHub_TurnOnAllHubSS(false);
    return true;
}

bool QnHub_UnInitLib() {
    QnHub_TurnOnAllHubSS(true);
    return true;
}
