/*
 * Finds, opens and talks to USB hubs through SetupAPI, the configuration manager and the KovUpx
 * proxy driver. ListAllDevice walks the hub class, probes each hub with Qn_IsKvHub and turns those
 * that pass into list entries; the device instance from such an entry can then go to
 * Qn_OpenDeviceByDevInst. Probe and open take the same path: selective suspend off, device set,
 * interface handle, proxy context; the probe then drops both handles while the open keeps them in
 * the caller's record. Requests need only the proxy context from that record. ZH_InitProxyDriver
 * has to come first, since it readies the driver and sets the flag that vendor requests read.
 */
#include "devicelib/hub_transport.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <vector>

#include "devicelib/filters.h"
#include "devicelib/kov_upx.h"
#include "devicelib/msg.h"
#include "devicelib/selective_suspend.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"

namespace {

// Applies to Hub_SendUrb alone; vendor requests carry the timeout their caller passes.
constexpr DWORD kHubRequestTimeoutMs = 5000;
// The most a control transfer moves: wLength is 16 bits.
constexpr DWORD kMaxControlTransfer = 0xFFFF;
constexpr BYTE kHubClass = 0x09;
constexpr BYTE kBillboardClass = 0x11;
// Instance ids are at most this long, their NUL included.
constexpr ULONG kInstanceIdChars = 200;
// The property buffers hold what they hold with two-byte characters: a
// 1024-byte limit is 512 characters.
constexpr DWORD kListPropertyBytes = 512 * sizeof(WCHAR);
constexpr DWORD kLocationInfoChars = 260;

// Arguments are evaluated before the body runs, so a GetLastError() written in a call's argument
// list is read before logging can disturb it. An error that is needed after the log line must be
// saved in a local first.
template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogW(int level, const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(level, name, format, args...);
}

// The first string of a multi-string buffer of `chars` characters.
std::wstring FirstString(const WCHAR* buffer, std::size_t chars) {
    // The bound is tested before the character, so a buffer filled to its end without a NUL is not
    // read past.
    std::size_t n = 0;
    while (n < chars && buffer[n] != L'\0') ++n;
    return std::wstring(buffer, n);
}

// Reads a string-list property into a zeroed buffer of 1024 characters,
// within the 1024-byte limit; a failed read leaves it empty.
void ReadListProperty(DWORD devInst, const DEVPROPKEY& key, WCHAR (&buffer)[1024]) {
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    // The size goes in as bytes. A property over 1024 bytes makes the call fail and gives an empty
    // list, not a cut one. The buffer is twice as large as the limit, so zeros follow whatever was
    // read and end the list.
    ULONG size = kListPropertyBytes;
    if (CM_Get_DevNode_PropertyW(devInst, &key, &type, reinterpret_cast<BYTE*>(buffer), &size, 0) != CR_SUCCESS)
        std::memset(buffer, 0, sizeof buffer);
}

// There is no bounds check: the index must lie within the text or on its NUL.
bool DigitAt(const WCHAR* text, std::size_t i) { return text[i] >= L'0' && text[i] <= L'9'; }

// Zeroing the context marks it as closed, so a second call does nothing.
void CloseContext(QN_HUB_DEVICE* device) {
    if (device->qwProxyContext) KovUpx_Close(device->qwProxyContext);
    device->qwProxyContext = 0;
}

// Both null and INVALID_HANDLE_VALUE count as not open. Resetting to INVALID_HANDLE_VALUE makes a
// repeated call harmless.
void CloseInterface(QN_HUB_DEVICE* device) {
    if (device->hDevice && device->hDevice != INVALID_HANDLE_VALUE) CloseHandle(device->hDevice);
    device->hDevice = INVALID_HANDLE_VALUE;
}

// The port as the system reports it: location information on Windows 6.2
// and later, the address property before. A failed read gives 0; location
// information without a port leaves the caller's value.
void ReadPort(QN_HUB_DEVICE* device, HDEVINFO set, SP_DEVINFO_DATA* devInfo) {
    const char* name = "CProperty_VQL::Qn_OpenDeviceByDevInst";
    if (devicelib::IsWindows8OrGreater()) {
        WCHAR info[kLocationInfoChars] = {};
        DWORD type = 0;
        if (!SetupDiGetDeviceRegistryPropertyW(set, devInfo, SPDRP_LOCATION_INFORMATION, &type,
                                               reinterpret_cast<BYTE*>(info), sizeof info, nullptr)) {
            Log(LOG_LEVEL_ERROR, name, "SetupDiGetDeviceRegistryProperty error %d\n", GetLastError());
            device->dwDevLocation[0] = 0;
            return;
        }
        // Registry strings may come back without a terminator. The zeroed buffer covers a short
        // one, and this covers one that fills all 260 characters, since the port search runs until
        // it meets a NUL.
        info[kLocationInfoChars - 1] = L'\0';
        DWORD port = 0;
        if (devicelib::PortOfLocationInformation(info, &port)) device->dwDevLocation[0] = port;
        return;
    }
    DWORD address = 0;
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, devInfo, SPDRP_ADDRESS, &type, reinterpret_cast<BYTE*>(&address),
                                           sizeof address, nullptr)) {
        Log(LOG_LEVEL_ERROR, name, "SetupDiGetDeviceRegistryProperty SPDRP_ADDRESS error %d\n", GetLastError());
        address = 0;
    }
    device->dwDevLocation[0] = address;
}

// Reads the device descriptor, waiting for a hub that wakes from selective
// suspend. 0 with the speed class set, -1 when the descriptor cannot be
// read, ERROR_NOT_READY when the hub did not wake in time.
int ReadSpeed(QN_HUB_DEVICE* device) {
    const char* name = "CProperty_VQL::Qn_Speed";
    BYTE descriptor[USB_DEVICE_DESCRIPTOR_SIZE];
    DWORD retries = 0;
    for (;;) {
        // A read the device answered short, or with a failed status, leaves
        // the last error alone; starting from 0 makes it count as read, with
        // what came back and zeros for the rest.
        std::memset(descriptor, 0, sizeof descriptor);
        SetLastError(ERROR_SUCCESS);
        if (KovUpx_GetDeviceDescriptor(device->qwProxyContext, descriptor)) break;
        DWORD error = GetLastError();
        if (error == ERROR_SUCCESS) break;
        // Only a hub that is still waking is worth another read. With 50 retries of 200 ms the
        // calling thread can be held here for about 10 seconds, over 51 reads in all; any other
        // error ends the loop at once.
        if (error == ERROR_NOT_READY && retries < kHubWakeRetries) {
            Log(LOG_LEVEL_DETAIL, name, "QnHub_OpenDevice wait for device to wakeup from SS\n");
            Sleep(kHubWakeRetryMs);
            ++retries;
            continue;
        }
        Log(LOG_LEVEL_ERROR, name, "check SS resume fail %d\n", error);
        // Getting here with this error means the retries are used up. It is returned as itself,
        // not as -1, so a caller can tell a sleeping hub from one that cannot be read.
        if (error == ERROR_NOT_READY) {
            Log(LOG_LEVEL_ERROR, name, "Device still waking from SS after %d retries of %d ms\n", retries,
                kHubWakeRetryMs);
            return ERROR_NOT_READY;
        }
        return -1;
    }
    Log(LOG_LEVEL_DETAIL, name,
        "Device Descriptor: bDescriptorType:%x, bcdUSB:%x, bDeviceClass:%x, bDeviceSubClass:%x, "
        "bDeviceProtocol:%x\n",
        descriptor[1], MAKEWORD(descriptor[2], descriptor[3]), descriptor[4], descriptor[5], descriptor[6]);
    device->dwKind = devicelib::SpeedClassOfDescriptor(descriptor);
    return 0;
}

// Climbs the device tree one parent at a time and appends each to dwDevLocation. The caller must
// have set dwLocationCount to 1 and dwDevInst to the hub. Slot 0 holds the port, so at most 31
// parents fit; a longer chain is cut at the far end.
void ReadParents(QN_HUB_DEVICE* device) {
    while (device->dwLocationCount < QN_HUB_MAX_LOCATION) {
        // With a count of 1 the last slot is the port number, not a device, so the climb starts
        // from the hub itself. From a count of 2 on, the last slot is the parent found in the
        // previous round.
        const DWORD last = device->dwLocationCount == 1 ? device->dwDevInst
                                                         : device->dwDevLocation[device->dwLocationCount - 1];
        DEVINST parent = 0;
        // The root of the device tree has no parent, so a failure here is the normal end of the
        // climb and is not reported.
        if (CM_Get_Parent(&parent, last, 0) != CR_SUCCESS || parent == 0) break;
        device->dwDevLocation[device->dwLocationCount++] = parent;
        // The parent's id is asked for the log line alone.
        if (CMsg::GetInstance()->Listening())
            LogW(LOG_LEVEL_INFO, "CProperty_VQL::Qn_OpenDeviceByDevInst", L"-> [%08X] %ws\n", parent,
                 devicelib::InstanceIdOf(parent));
    }
}

}  // namespace

namespace devicelib {

std::wstring InstanceIdOf(DWORD devInst) {
    // The length passed to the call is in characters, not bytes.
    WCHAR id[kInstanceIdChars] = {};
    if (CM_Get_Device_IDW(devInst, id, kInstanceIdChars, 0) != CR_SUCCESS) return {};
    return id;
}

HDEVINFO DeviceSetOf(const std::wstring& instanceId) {
    if (instanceId.empty()) {
        SetLastError(ERROR_NO_SUCH_DEVINST);
        return INVALID_HANDLE_VALUE;
    }
    // An instance id is accepted as the enumerator only together with DIGCF_DEVICEINTERFACE. The
    // same flag puts the interfaces into the set, which OpenInterfaceHandle needs to enumerate
    // them.
    return SetupDiGetClassDevsW(nullptr, instanceId.c_str(), nullptr,
                                DIGCF_ALLCLASSES | DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

// An invalid set was never created, so there is nothing to destroy. Copying is deleted in the
// class, which keeps this the one release of the set.
DeviceSet::~DeviceSet() {
    if (m_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_set);
}

DWORD OpenInterfaceHandle(const char* name, DWORD devInst, const GUID& interfaceClass, HANDLE* handle) {
    if (!handle) return ERROR_INVALID_PARAMETER;
    devicelib::DeviceSet set(devicelib::DeviceSetOf(InstanceIdOf(devInst)));
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    bool found = false;
    // An invalid set skips the loop and ends as not found. A device whose set cannot be made
    // therefore also gives 0 with *handle untouched, and a caller must check the handle as well as
    // the result.
    for (DWORD i = 0; set.valid() && !found; ++i) {
        if (SetupDiEnumDeviceInfo(set.get(), i, &devInfo))
            found = true;
        else if (GetLastError() == ERROR_NO_MORE_ITEMS)
            break;
    }
    if (!found) {
        Log(LOG_LEVEL_INFO, name, "Interface not found\n");
        return 0;
    }
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set.get(), &devInfo, &interfaceClass, 0, &iface)) {
        // Taken before the log call, because work done while logging may replace the thread's last
        // error.
        DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "GetDevInstInterfaceHandle::SetupDiEnumDeviceInterfaces error %d\n", error);
        return error;
    }
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size. ERROR_INSUFFICIENT_BUFFER is its
    // expected outcome; any other failure is real.
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, nullptr, 0, &size, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "GetDevInstInterfaceHandle::SetupDiGetDeviceInterfaceDetail_1st error %d\n",
            error);
        return error;
    }
    // DWORD elements give the structure the alignment it needs. The byte size is rounded up and
    // one element added: 150 bytes give 38 + 1 = 39 elements, or 156 bytes. Even a size of 0
    // leaves one element, enough for the cbSize write below.
    std::vector<DWORD> room((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room.data());
    // SetupAPI wants the size of the fixed structure here, not of the whole buffer; the buffer's
    // size goes in as a separate argument.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail, size, nullptr, nullptr)) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "GetDevInstInterfaceHandle::SetupDiGetDeviceInterfaceDetail_2nd error %d\n",
            error);
        return error;
    }
    // A share mode of 0 makes the open exclusive: while this handle lives, another open of the
    // interface fails, and this one fails if someone else has it open. The vector behind
    // DevicePath must outlive the call.
    HANDLE opened = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    if (opened == INVALID_HANDLE_VALUE || opened == nullptr) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_INFO, name, "GetDevInstInterfaceHandle::CreateFile failed %d\n", error);
        // A failed open that left no error code must not return 0, which callers read as success.
        return error ? error : ERROR_INVALID_HANDLE;
    }
    *handle = opened;
    return 0;
}

// The three conditions are compared in order of weight, not each on its own. Version 10.0 passes
// because its major number is already greater, although its minor 0 is below 2; 6.1 with a service
// pack fails on the minor number.
bool IsWindows8OrGreater() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = 6;
    info.dwMinorVersion = 2;
    info.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

DWORD SpeedClassOfDescriptor(const BYTE* descriptor) {
    // The descriptor stores bcdUSB low byte first: bytes 0x10, 0x02 make 0x0210, whose major
    // version, taken by the switch below, is 2.
    const WORD bcdUsb = MAKEWORD(descriptor[2], descriptor[3]);
    const BYTE deviceClass = descriptor[4];
    const BYTE protocol = descriptor[6];
    switch ((bcdUsb >> 8) & 0x0F) {
    case 3:
        return deviceClass == kHubClass && protocol == 3 ? HUB_KIND_SUPER_SPEED : HUB_KIND_OTHER;
    case 2:
        // For a USB 2 hub, protocol 1 means a single transaction translator and 2 means one per
        // port; both exist only on hubs running at high speed. Protocol 0 is left to the
        // full-speed test below.
        if (deviceClass == kHubClass && (protocol == 1 || protocol == 2)) return HUB_KIND_HIGH_SPEED;
        if (deviceClass == kBillboardClass && protocol == 0) return HUB_KIND_HIGH_SPEED;
        if (deviceClass == kHubClass && protocol == 0) return HUB_KIND_FULL_SPEED;
        return HUB_KIND_OTHER;
    default:
        // Also reached by a hub that reports 0x0110, whose major version is 1, and by the all-zero
        // descriptor that ReadSpeed passes on when the device answered with nothing.
        return HUB_KIND_OTHER;
    }
}

bool PortOfLocationInformation(const WCHAR* text, DWORD* port) {
    static const WCHAR tag[] = L"port_#";
    const std::size_t tagChars = 6;
    for (std::size_t at = 0; text[at] != L'\0'; ++at) {
        // Only the text is lowered, so the tag must stay lower case. The NUL test stops the
        // comparison at the end of the text when fewer than six characters are left.
        std::size_t i = 0;
        while (i < tagChars && text[at + i] != L'\0' && static_cast<WCHAR>(std::towlower(text[at + i])) == tag[i]) ++i;
        if (i < tagChars) continue;
        const WCHAR* digits = text + at + tagChars;
        // All four characters must exist before digits[2] and digits[3] are read.
        // "Port_#0012.Hub_#0003" gives 1 * 10 + 2 = 12. The first two characters are not looked
        // at, so "0112" gives 12 as well. A first tag that fails these tests ends the search;
        // later ones are not tried.
        for (std::size_t k = 0; k < 4; ++k)
            if (digits[k] == L'\0') return false;
        if (!DigitAt(digits, 2) || !DigitAt(digits, 3)) return false;
        *port = static_cast<DWORD>((digits[2] - L'0') * 10 + (digits[3] - L'0'));
        return true;
    }
    return false;
}

void LevelAndPortOfLocationPath(const WCHAR* path, DWORD* level, DWORD* port) {
    // Copying stops at the first NUL, so of a multi-string only the first path is used.
    const std::wstring text = path;
    if (text.size() <= 6) return;
    const std::size_t root = text.find(L"USBROOT");
    if (root != std::wstring::npos) {
        // Counting starts at USBROOT, so separators of the PCI part do not raise the level.
        // "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)" has four '#' in all but gives level 2,
        // and port 1 from its last element.
        DWORD hashes = 0;
        for (std::size_t i = root; i < text.size(); ++i)
            if (text[i] == L'#') ++hashes;
        *level = hashes;
    }
    const std::size_t open = text.rfind(L'(');
    if (open == std::wstring::npos || open == 0) return;
    // A ')' before the last '(' shows that an earlier element exists. "USBROOT(0)" on its own has
    // none, so its level becomes 0 and its port is left alone.
    if (text.rfind(L')', open - 1) == std::wstring::npos) return;
    DWORD value = 0;
    // Reads up to the first character that is not a digit: "(14)" goes 1, then 1 * 10 + 4 = 14. No
    // digit at all gives 0.
    for (std::size_t i = open + 1; i < text.size() && DigitAt(text.c_str(), i); ++i)
        value = value * 10 + static_cast<DWORD>(text[i] - L'0');
    *port = value;
}

void IdsOfHardwareId(const WCHAR* id, WCHAR (&vid)[5], WCHAR (&pid)[5]) {
    const std::wstring text = id;
    if (text.size() < 4) return;
    auto copyAfter = [&text](const wchar_t* tag, WCHAR (&out)[5]) {
        const std::size_t at = text.find(tag);
        if (at == std::wstring::npos) return false;
        // Both tags are four characters long, hence the offset. Near the end of the id substr
        // returns fewer than four, so value.size() is at most 4 and the NUL always fits in the
        // five-character output. "USB\VID_1234&PID_5678" gives "1234" and "5678".
        const std::wstring value = text.substr(at + 4, 4);
        std::wmemcpy(out, value.c_str(), value.size());
        out[value.size()] = L'\0';
        return true;
    };
    if (copyAfter(L"VID_", vid)) copyAfter(L"PID_", pid);
}

}  // namespace devicelib

// Prefers IsWow64Process2 and falls back to IsWow64Process only when the newer export is absent,
// not when its call fails. The machine names only go to the log; the result rests on the process
// alone.
bool CProperty_VQL::IsWow64_2() {
    const char* name = "CProperty_VQL::IsWow64_2";
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    using IsWow64Process2Fn = BOOL (*)(HANDLE, USHORT*, USHORT*);
    using IsWow64ProcessFn = BOOL (*)(HANDLE, BOOL*);
    // Looked up at run time because older Windows lacks this export; linking to it directly would
    // stop the program from loading there.
    auto isWow64Process2 = reinterpret_cast<IsWow64Process2Fn>(GetProcAddress(kernel, "IsWow64Process2"));
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"));
    bool wow64 = false;
    if (isWow64Process2) {
        USHORT processMachine = 0, nativeMachine = 0;
        if (isWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine)) {
            Log(LOG_LEVEL_DETAIL, name, "ProcessMaching=%d, NativeMachine=%d\n", processMachine, nativeMachine);
            // Windows reports the process machine as UNKNOWN when the process does not run under
            // WOW64.
            wow64 = processMachine != IMAGE_FILE_MACHINE_UNKNOWN;
            Log(LOG_LEVEL_INFO, name,
                nativeMachine == IMAGE_FILE_MACHINE_I386    ? "Windows x86\n"
                : nativeMachine == IMAGE_FILE_MACHINE_AMD64 ? "Windows x64\n"
                                                            : "Unknow OS...\n");
        }
    } else if (isWow64Process) {
        SYSTEM_INFO info{};
        GetNativeSystemInfo(&info);
        Log(LOG_LEVEL_DETAIL, name, "si.wProcessorArchitecture = %d\n", info.wProcessorArchitecture);
        Log(LOG_LEVEL_INFO, name,
            info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL   ? "Windows x86\n"
            : info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? "Windows x64\n"
                                                                          : "Unknow OS...\n");
        BOOL answer = FALSE;
        // A failed query counts as not WOW64, whatever it left in answer.
        wow64 = isWow64Process(GetCurrentProcess(), &answer) && answer;
    }
    if (kernel) FreeLibrary(kernel);
    return wow64;
}

int CProperty_VQL::ZH_InitProxyDriver() {
    const char* name = "CProperty_VQL::ZH_InitProxyDriver";
    // Qn_SendVDCmdOnContext picks the URB layout by this flag. Until this line runs it holds its
    // initial false, so a WOW64 process must initialise before it sends vendor requests. The flag
    // stays set even when acquiring the driver fails.
    m_wow64 = IsWow64_2();
    const int ready = m_driverUse.Acquire();
    Log(LOG_LEVEL_ERROR, name, "KovUpx Init %d\n", ready);
    if (!ready) {
        Log(LOG_LEVEL_ERROR, name, "KovUpx Init Fail\n");
        return 0;
    }
    return 1;
}

int CProperty_VQL::ZH_UnInitProxyDriver() {
    const int result = m_driverUse.Release();
    if (!result) Log(LOG_LEVEL_DETAIL, "CProperty_VQL::ZH_UnInitProxyDriver", "KovUpx Uninit Fail\n");
    return result;
}

bool CProperty_VQL::ListAllDevice(std::unique_ptr<DEV_LIST_ITEM[]>* list, DWORD* count, bool) {
    const char* name = "CProperty_VQL::ListAllDevice";
    Log(LOG_LEVEL_INFO, name, "ListAllDevice\n");
    // The outputs are cleared before anything can fail, so a false return never leaves an earlier
    // listing in the caller's hands.
    list->reset();
    *count = 0;
    devicelib::DeviceSet set(SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                                  DIGCF_DEVICEINTERFACE | DIGCF_PRESENT));
    if (!set.valid()) {
        Log(LOG_LEVEL_INFO, name, "SetupDiGetClassDevs failed %d\n", GetLastError());
        return false;
    }
    std::vector<DWORD> kept;
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    // Hubs are probed first and described afterwards, so that the array can be sized exactly. Each
    // probe opens and closes the hub, and a hub whose interface is held open elsewhere fails it
    // and is left out.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i)
        if (Qn_IsKvHub(devInfo.DevInst) == 1) kept.push_back(devInfo.DevInst);
    if (kept.empty()) return false;

    auto items = std::make_unique<DEV_LIST_ITEM[]>(kept.size());  // value-initialised: zeroed
    for (std::size_t i = 0; i < kept.size(); ++i) {
        DEV_LIST_ITEM& item = items[i];
        item.dwDevInst = kept[i];
        ReadListProperty(item.dwDevInst, DEVPKEY_Device_HardwareIds, item.szHardwareIds);
        if (CMsg::GetInstance()->Listening())
            LogW(LOG_LEVEL_INFO, name, L"Index:%d, DevInst:%d, HwID:%s\n", static_cast<DWORD>(i), item.dwDevInst,
                 FirstString(item.szHardwareIds, 1024));
        // This parser and the one for the location path leave their outputs alone when a part is
        // missing. The zeroed array is what turns a missing part into an empty id, level 0 or port
        // 0.
        devicelib::IdsOfHardwareId(item.szHardwareIds, item.szVid, item.szPid);
        ReadListProperty(item.dwDevInst, DEVPKEY_Device_LocationPaths, item.szLocationPaths);
        devicelib::LevelAndPortOfLocationPath(item.szLocationPaths, &item.dwLevel, &item.dwPort);
        // The kind of a list entry comes from this filter, whereas dwKind of an opened record
        // comes from the device descriptor.
        if (CU3HubFilter().Filter(item.dwDevInst)) {
            Log(LOG_LEVEL_INFO, name, "U3 Hub\n");
            item.dwKind = item.dwKind2 = 3;
        } else {
            Log(LOG_LEVEL_INFO, name, "U2 Hub\n");
            item.dwKind = item.dwKind2 = 2;
        }
    }
    *list = std::move(items);
    *count = static_cast<DWORD>(kept.size());
    return true;
}

// Decides by trying: a hub qualifies when QnProxy_Open takes its interface handle and yields a
// non-zero context. Failures on the way are logged and give the same 0, so the result does not
// tell a foreign hub from one that could not be opened.
int CProperty_VQL::Qn_IsKvHub(DWORD devInst) {
    const char* name = "CProperty_VQL::Qn_IsKvHub";
    auto notKv = [&] {
        Log(LOG_LEVEL_DETAIL, name, "DevInst:%d, NOT KV Hub\n", devInst);
        return 0;
    };
    if (!QnHub_TurnOffHubSS(devInst)) {
        Log(LOG_LEVEL_ERROR, name, "QnHub_TurnOffHubSS Failed\n");
        return notKv();
    }
    devicelib::DeviceSet set(devicelib::DeviceSetOf(devicelib::InstanceIdOf(devInst)));
    if (!set.valid()) {
        Log(LOG_LEVEL_INFO, name, "SetupDiGetClassDevs failed %d\n", GetLastError());
        return notKv();
    }
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    if (!SetupDiEnumDeviceInfo(set.get(), 0, &devInfo)) {
        Log(LOG_LEVEL_INFO, name, "SetupDiEnumDeviceInfo failed %d\n", GetLastError());
        return notKv();
    }
    // The preset matters, because GetDevInstInterfaceHandle can return 0 without touching the
    // handle. The close after a failed proxy open tests for this value.
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (DWORD error = GetDevInstInterfaceHandle(devInst, GUID_DEVINTERFACE_USB_HUB, &handle)) {
        Log(LOG_LEVEL_INFO, name, "GetDevInstInterfaceHandle fail %d\n", error);
        return notKv();
    }
    ULONGLONG context = 0;
    if (!QnProxy_Open(KOV_UPX_OPEN_MODE, handle, &context)) {
        Log(LOG_LEVEL_INFO, name, "QnProxy_Open failed %d, device handle : %08X\n", GetLastError(), handle);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        return notKv();
    }
    // The probe needs only the answer, so it keeps nothing. The interface was opened exclusively,
    // and a handle left behind would make the later Qn_OpenDeviceByDevInst fail.
    CloseHandle(handle);
    if (context == 0) {
        Log(LOG_LEVEL_ERROR, name, "QnProxy Handle is NULL(0x%x)\n", context);
        return notKv();
    }
    KovUpx_Close(context);
    Log(LOG_LEVEL_DETAIL, name, "DevInst:%d, KV Hub\n", devInst);
    return 1;
}

DWORD CProperty_VQL::GetDevInstInterfaceHandle(DWORD devInst, const GUID& interfaceClass, HANDLE* handle) {
    return devicelib::OpenInterfaceHandle("CProperty_VQL::GetDevInstInterfaceHandle", devInst, interfaceClass, handle);
}

// On failure go by the return value, not by the record, since some fields are written before the
// steps that can fail. The caller must set dwDevInst in the record itself: it is not copied from
// the parameter, and ReadParents starts from it.
int CProperty_VQL::Qn_OpenDeviceByDevInst(QN_HUB_DEVICE* device, DWORD devInst, bool) {
    const char* name = "CProperty_VQL::Qn_OpenDeviceByDevInst";
    if (!QnHub_TurnOffHubSS(devInst)) {
        Log(LOG_LEVEL_ERROR, name, "QnHub_TurnOffHubSS Failed\n");
        return -1;
    }
    Log(LOG_LEVEL_DETAIL, name, "Open DevInst:%d\n", devInst);
    std::memcpy(device->magic, "QNHD", 4);
    device->dwKind = HUB_KIND_OTHER;

    const std::wstring instanceId = devicelib::InstanceIdOf(devInst);
    devicelib::DeviceSet set(devicelib::DeviceSetOf(instanceId));
    if (!set.valid()) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "SetupDiGetClassDevs failed %d\n", error);
        return static_cast<int>(error);
    }
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    if (!SetupDiEnumDeviceInfo(set.get(), 0, &devInfo)) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "SetupDiEnumDeviceInfo failed %d\n", error);
        return static_cast<int>(error);
    }
    ReadPort(device, set.get(), &devInfo);
    // Slot 0 now counts as used, even when the port is 0. ReadParents relies on this count to
    // append after it and to begin at the hub.
    device->dwLocationCount = 1;
    Log(LOG_LEVEL_DETAIL, name, "Got port num %d\n", device->dwDevLocation[0]);
    Log(LOG_LEVEL_DETAIL, name, "Checking device %ws\n", instanceId);

    HANDLE handle = INVALID_HANDLE_VALUE;
    if (DWORD error = GetDevInstInterfaceHandle(devInst, GUID_DEVINTERFACE_USB_HUB, &handle)) {
        Log(LOG_LEVEL_ERROR, name, "GetDevInstInterfaceHandle fail %d\n", error);
        return static_cast<int>(error);
    }
    Log(LOG_LEVEL_DETAIL, name, "Device handle %08X\n", handle);

    device->qwProxyContext = 0;
    if (!QnProxy_Open(KOV_UPX_OPEN_MODE, handle, &device->qwProxyContext)) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "QnProxy_Open failed %d, device handle : %08X\n", error, handle);
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        return static_cast<int>(error);
    }
    if (device->qwProxyContext == 0) {
        CloseHandle(handle);
        Log(LOG_LEVEL_ERROR, name, "QnProxy Handle is NULL(0x%x)\n", device->qwProxyContext);
        return -1;
    }
    // Stored only once both opens have succeeded. On the earlier error paths the local handle is
    // closed directly and hDevice keeps what the caller had in it.
    device->hDevice = handle;
    Log(LOG_LEVEL_DETAIL, name, "QnProxy Handle=%08X\n", device->qwProxyContext);

    // The descriptor is read through the proxy context, so this can only follow the proxy open. By
    // now the record owns both handles, and the cleanup goes through the record and leaves them
    // marked as closed.
    if (int result = ReadSpeed(device)) {
        Log(LOG_LEVEL_ERROR, name, "Get Speed Fail\n");
        CloseInterface(device);
        CloseContext(device);
        return result;
    }
    ReadParents(device);
    return 0;
}

DWORD CProperty_VQL::Qn_SendVDCmd(const QN_HUB_DEVICE* device, BYTE requestType, BYTE request, WORD value,
                                  WORD index, void* buffer, DWORD length, DWORD timeoutMs) {
    // A null record becomes a null context, which the callee rejects; taking the member's address
    // without this test would turn it into a non-null pointer.
    return Qn_SendVDCmdOnContext(device ? &device->qwProxyContext : nullptr, requestType, request, value, index,
                                 buffer, length, timeoutMs);
}

DWORD CProperty_VQL::Qn_SendVDCmdOnContext(const ULONGLONG* context, BYTE requestType, BYTE request, WORD value,
                                           WORD index, void* buffer, DWORD length, DWORD timeoutMs) {
    const char* name = "CProperty_VQL::Qn_SendVDCmd";
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> RequestType: 0x%02x, Request: 0x%02x\n", requestType, request);
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> wValue: 0x%04x, wIndex: 0x%04x\n", value, index);
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> dwLength: 0x%x\n", length);
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> ulTimeout: 0x%x\n", timeoutMs);
    if (!context) {
        Log(LOG_LEVEL_ERROR, name, "Send Cmd Fail,pDev is NULL\n");
        return ERROR_INVALID_PARAMETER;
    }
    // The setup packet says the length in 16 bits: a longer transfer would
    // go out cut short and still look like a success.
    if (length > kMaxControlTransfer) {
        // A length of 0x10002, for example, would go out as wLength 2.
        Log(LOG_LEVEL_ERROR, name, "Send Cmd Fail,dwLength 0x%x is over 0xffff\n", length);
        return ERROR_INVALID_PARAMETER;
    }
    // The URB refers to the caller's buffer, so the buffer must stay valid until the send returns.
    KOV_UPX_URB urb = KOV_UPX_URB::VendorRequest(m_wow64, requestType, request, value, index, buffer, length);
    DWORD result = 0;
    // The order of the tests matters: a URB that cannot hold the buffer's address must never reach
    // the driver, and the URB's status means something only after a send that succeeded.
    if (!urb.Fits()) {
        Log(LOG_LEVEL_ERROR, name, "Buffer address %p does not fit the 32-bit driver's URB\n", buffer);
        result = ERROR_NOT_SUPPORTED;
    } else if (!KovUpx_SendUrb(*context, urb.Data(), timeoutMs)) {
        result = GetLastError();
        Log(LOG_LEVEL_INFO, name, "KovUpx_SendUrb failed %d\n", result);
    } else if (urb.Status() != 0) {
        // The request reached the hub and the hub refused it (a stall, or no
        // answer): that is a failed request, whatever the driver said.
        result = urb.Status();
        Log(LOG_LEVEL_INFO, name, "Vendor request failed, URB status %08x\n", result);
    }
    Log(LOG_LEVEL_DETAIL, name, "QnHub_SendVDCmd -> return %d\n", result);
    // Win32 error codes and URB statuses share this one value; only 0 means that the request went
    // through.
    return result;
}

// Unlike the vendor request path, this does not look at the WOW64 flag, the length or whether the
// buffer address fits. The caller has to build the URB in the right layout, for which Wow64()
// gives the flag.
DWORD CProperty_VQL::Hub_SendUrb(const QN_HUB_DEVICE* device, KOV_UPX_URB* urb) {
    const char* name = "CProperty_VQL::Hub_SendUrb";
    if (!device) {
        Log(LOG_LEVEL_ERROR, name, "Send Urb Fail,pDev is NULL\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (!urb) {
        Log(LOG_LEVEL_ERROR, name, "Send Urb Fail,pURB is NULL\n");
        return ERROR_INVALID_PARAMETER;
    }
    if (!KovUpx_SendUrb(device->qwProxyContext, urb->Data(), kHubRequestTimeoutMs)) {
        DWORD error = GetLastError();
        Log(LOG_LEVEL_ERROR, name, "Send Urb Fail,Error Code is %08x\n", error);
        return error;
    }
    // A successful send only says that the driver handled the URB; whether the device carried it
    // out is in the status inside the caller's URB, read after the call.
    if (DWORD status = urb->Status()) {
        Log(LOG_LEVEL_ERROR, name, "Send Urb Fail,pURB->UrbHeader.Status is %08x\n", status);
        return status;
    }
    return 0;
}
