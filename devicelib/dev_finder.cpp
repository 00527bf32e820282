/*
 * Connects registered device objects to the devices that come and go, and polls until one is
 * online or gone. Each wait pass runs a refresh and then questions the device object, because the
 * refresh may have just arrived or removed it. A refresh lists, compares, removes and arrives in
 * that order: the last two steps read what the comparison wrote. Opens and closes go through one
 * shared command object, so within a refresh the close for a departed device comes before the open
 * for a new one.
 */
#include "devicelib/dev_finder.h"

#include <algorithm>

#include "devicelib/device_model.h"
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/setupapi.h"

namespace {

// A wait is this many passes a second, this far apart.
constexpr int kPassesPerSecond = 8;
constexpr DWORD kPassGapMs = 128;

CRequestCMD& Cmd() { return *CRequestCMD::GetInstance(); }

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// Binary search needs ascending order. Both lists it is used on have it: the new scan is sorted
// first, and the current list is a copy of an earlier sorted scan or empty.
bool Contains(const std::vector<DWORD>& sorted, DWORD devInst) {
    return std::binary_search(sorted.begin(), sorted.end(), devInst);
}

}  // namespace

// ---- IDevFinder ----

IDevFinder::IDevFinder() = default;

IDevFinder::~IDevFinder() = default;

bool IDevFinder::Refresh() { return false; }

// The whole seconds left go out with each pass: seconds - 1 in the first
// pass, 0 in the last eight.
bool IDevFinder::WaitConnected(IDev* device, int seconds, bool (IDevFinder::*refresh)(), const char* name) {
    bool connected = false;
    // The sleeps alone take 8 * 128 = 1024 ms per second asked for, and scan time comes on top, so
    // a failed wait lasts longer than `seconds`. Zero or a negative value gives no pass.
    const int passes = kPassesPerSecond * seconds;
    for (int pass = 0; pass < passes && device; ++pass) {
        CMsg::GetInstance()->NotifyStatus("Wait Dev Connect", (passes - 1 - pass) / kPassesPerSecond, 0);
        (this->*refresh)();
        // Initialisation is tried again in each pass, and the online state is asked for only once
        // it succeeds. The refresh result is not used: the device's own state decides.
        if (device->InitDev(device->InitFlag()) && device->IsOnline()) {
            connected = true;
            break;
        }
        Sleep(kPassGapMs);
    }
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "\n");
    if (connected)
        Log(LOG_LEVEL_DETAIL, name, "wait dev connect return true.\n");
    else
        Log(LOG_LEVEL_INFO, name, "wait dev connect return false.\n");
    return connected;
}

bool IDevFinder::WaitDevConnect(IDev* device, int seconds) {
    const char* name = "IDevFinder::WaitDevConnect";
    // A null device also goes this way: the loop there makes no pass, so the result is false
    // without a scan.
    if (seconds != 0 || !device) return WaitConnected(device, seconds, &IDevFinder::Refresh, name);
    Log(LOG_LEVEL_DETAIL, name, "iTimeout is 0\n");
    Refresh();
    bool connected = false;
    if (device->InitDev(device->InitFlag())) {
        Log(LOG_LEVEL_DETAIL, name, "Check is Present\n");
        connected = device->IsOnline();
    }
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, "\n");
    if (connected)
        Log(LOG_LEVEL_DETAIL, name, "wait dev connect return true.\n");
    else
        Log(LOG_LEVEL_INFO, name, "wait dev connect return false.\n");
    return connected;
}

bool IDevFinder::WaitDevConnectEx(IDev* device, int seconds) {
    return WaitConnected(device, seconds, &IDevFinder::RefreshEx, "IDevFinder::WaitDevConnectEx");
}

bool IDevFinder::WaitDevUnconnect(IDev* device, int seconds) {
    const char* name = "IDevFinder::WaitDevUnconnect";
    // Zero seconds has no special case here, unlike in WaitDevConnect: no scan is made and the
    // result is false.
    const int passes = kPassesPerSecond * seconds;
    for (int pass = 0; pass < passes && device; ++pass) {
        CMsg::GetInstance()->NotifyStatus("Wait Dev Unconnect", (passes - 1 - pass) / kPassesPerSecond, 0);
        Refresh();
        if (device->IsOffline()) {
            Log(LOG_LEVEL_DETAIL, name, "wait dev unconnect return true.\n");
            return true;
        }
        Sleep(kPassGapMs);
    }
    Log(LOG_LEVEL_INFO, name, "wait dev unconnect return false.\n");
    return false;
}

const GUID* IDevFinder::GetInterfaceGuid() { return nullptr; }

void IDevFinder::AddDev(IDev* device) { m_devices.push_back(device); }

void IDevFinder::RemoveDev(IDev* device) { std::erase(m_devices, device); }

bool IDevFinder::DummyRemove(IDev*) { return false; }
bool IDevFinder::RefreshEx() { return false; }
bool IDevFinder::ReservedQueryA(void*, void*) { return false; }

bool IDevFinder::ListBillBoardDevice(std::unique_ptr<DEV_LIST_ITEM[]>*, DWORD* count) {
    if (count) *count = 0;
    return false;
}

bool IDevFinder::ReservedQueryB(void*, void*) { return false; }
bool IDevFinder::ForceRemove(IDev*) { return false; }

// Stops at the first filter that accepts, so later filters may not see the device instance. With
// no filters it is false, which is why EnumAllDevs tests for an empty list separately.
bool IDevFinder::AnyFilterAccepts(DWORD devInst) {
    return std::any_of(m_filters.begin(), m_filters.end(), [devInst](IFilterEx* f) { return f->Filter(devInst); });
}

void IDevFinder::AddFilter(IFilterEx* filter) {
    // Null is dropped because AnyFilterAccepts calls through each stored pointer.
    if (filter) m_filters.push_back(filter);
}

// ---- CUSBDevFind ----

CUSBDevFind::CUSBDevFind() = default;
CUSBDevFind::~CUSBDevFind() = default;

// The result tells only whether the enumeration worked, not whether a device arrived or left.
bool CUSBDevFind::Refresh() {
    const bool listed = EnumAllDevs();
    DiffAllDevs();
    RemoveAllDevs();
    ArriveAllDevs();
    return listed;
}

bool CUSBDevFind::RefreshEx() {
    const bool listed = EnumAllDevs();
    DiffAllDevs();
    RemoveAllDevs();
    ArriveAllDevsEx();
    return listed;
}

// A failed enumeration leaves the lists as they were, so the comparison
// that follows finds no change.
bool CUSBDevFind::EnumAllDevs() {
    HDEVINFO set = SetupDiGetClassDevsW(GetInterfaceGuid(), nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        Log(LOG_LEVEL_INFO, "CUSBDevFind::EnumAllDevs", "SetupDiGetClassDevs failed %d\n",
            static_cast<int>(GetLastError()));
        return false;
    }
    // Cleared only after the device set was obtained, which is what preserves the previous scan on
    // failure.
    m_newScan.clear();
    SP_DEVINFO_DATA data{};
    // SetupAPI checks this size and fails the enumeration call when it is not set.
    data.cbSize = sizeof data;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &data); ++index)
        if (m_filters.empty() || AnyFilterAccepts(data.DevInst)) m_newScan.push_back(data.DevInst);
    SetupDiDestroyDeviceInfoList(set);
    return true;
}

// With a current list of {3, 5} and a scan of {7, 5, 5}, the scan becomes {5, 7}, arrived is {7},
// removed is {3} and the current list ends as {5, 7}. Both differences must be taken before the
// current list is overwritten.
void CUSBDevFind::DiffAllDevs() {
    std::sort(m_newScan.begin(), m_newScan.end());
    m_newScan.erase(std::unique(m_newScan.begin(), m_newScan.end()), m_newScan.end());
    m_arrived.clear();
    m_removed.clear();
    for (DWORD devInst : m_newScan)
        if (!Contains(m_current, devInst)) m_arrived.push_back(devInst);
    for (DWORD devInst : m_current)
        if (!Contains(m_newScan, devInst)) m_removed.push_back(devInst);
    m_current = m_newScan;
}

// The device is closed here and once more by its own Remove, so every
// transport's close takes a device that is closed already.
void CUSBDevFind::RemoveAllDevs() {
    // The first device object that claims the instance is removed and the search for that instance
    // ends. An instance nobody claims closes nothing.
    for (DWORD devInst : m_removed)
        for (IDev* device : m_devices)
            if (device->IsMyDevInst(devInst)) {
                Cmd().Qn_CloseDevice();
                device->Remove();
                break;
            }
}

bool CUSBDevFind::PollVendorCommands(int polls) {
    for (int poll = 0; poll < polls; ++poll) {
        // Zero is the success value here, whereas ZH_OpenDevice reports success as 1.
        if (Cmd().Qn_VdCmdEnable(1) == 0) return true;
        // The pause follows the last failed poll too, so giving up costs at least 50 * 100 ms = 5
        // seconds in the normal arrival and 1 second in the extended one.
        Sleep(kEnablePollGapMs);
    }
    return false;
}

void CUSBDevFind::ArriveAllDevs() {
    for (DWORD devInst : m_arrived)
        for (IDev* device : m_devices) {
            // The open is tried only for a matching object; if it fails, the next object may still
            // match and try again.
            if (!device->IsMatch(devInst) || Cmd().ZH_OpenDevice(devInst) != 1) continue;
            if (PollVendorCommands(kEnablePolls)) {
                device->Arrive(devInst);
                return;
            }
            // Leaving the inner loop gives up this instance only; the next arrived one is still
            // tried.
            Log(LOG_LEVEL_INFO, "CUSBDevFind::ArriveAllDevs", "Polling connect with hub fail.\n");
            break;
        }
}

void CUSBDevFind::ArriveAllDevsEx() {
    const char* name = "CUSBDevFind::ArriveAllDevsEx";
    // The flag stays set while no candidate is found, so later refreshes keep looking. An instance
    // that two device objects match is listed twice.
    if (m_collect)
        for (DWORD devInst : m_arrived)
            for (IDev* device : m_devices)
                if (device->IsMatch(devInst)) m_suitable.push_back(devInst);
    if (m_suitable.empty()) {
        Log(LOG_LEVEL_INFO, name, "Can not find suit device.\n");
        return;
    }
    Log(LOG_LEVEL_INFO, name, "Suit device num is %d\n.", static_cast<int>(m_suitable.size()));
    m_collect = 0;
    const DWORD devInst = m_suitable.front();
    for (IDev* device : m_devices) {
        if (Cmd().ZH_OpenDevice(devInst) != 1) continue;
        if (PollVendorCommands(kEnablePollsEx))
            device->Arrive(devInst);
        else
            Log(LOG_LEVEL_INFO, name, "Polling connect with hub fail.\n");
        break;
    }
    // The candidate is dropped whether or not it arrived, so the next call moves on. From {4, 9},
    // the first call tries 4, the second 9, and the third finds the list empty.
    m_suitable.erase(m_suitable.begin());
}

bool CUSBDevFind::DummyRemove(IDev* device) {
    Log(LOG_LEVEL_DETAIL, "CUSBDevFind::DummyRemove", "Into dummy remove function\n");
    // Nothing is closed through the command object here, unlike in ForceRemove; that is left to
    // the device's own Remove.
    m_current.clear();
    if (device) device->Remove();
    return true;
}

bool CUSBDevFind::ForceRemove(IDev* device) {
    Log(LOG_LEVEL_DETAIL, "CUSBDevFind::ForceRemove", "Into force remove function\n");
    // The close and the clearing happen even for a null device. With the current list empty, the
    // next successful scan reports every listed device as arrived.
    Cmd().Qn_CloseDevice();
    m_current.clear();
    if (device) device->ForceRemove();
    return true;
}
