// The hub transport: lists the USB hubs that are present, recognises the
// maker's hubs among them (the KovUpx proxy driver accepts their interface
// for a proxy context), opens one by its device instance and sends vendor
// requests and prepared URBs to it.
//
// It keeps no state but its WOW64 flag, which picks the URB layout of its
// vendor requests; the records it fills belong to its callers.
#pragma once

#include <memory>
#include <string>

#include "devicelib/kov_upx.h"
#include "devicelib/kov_upx_layout.h"
#include "platform/setupapi.h"
#include "platform/win_types.h"

// One entry of a device listing (hubs, billboard devices, HID bridges). The
// listers zero an entry before they fill it.
struct DEV_LIST_ITEM {
    DWORD dwDevInst;
    WCHAR szHardwareIds[1024];    // multi-string
    WCHAR szLocationPaths[1024];  // multi-string
    WCHAR szPid[5];               // the four characters after "PID_" in the first hardware id
    WCHAR szVid[5];               // the four characters after "VID_"
    DWORD dwLevel;                // '#'s after "USBROOT" in the first location path
    DWORD dwPort;                 // the number after the last '(' of the first location path
    DWORD dwKind;
    DWORD dwKind2;
};

// Speed classes of an opened device.
constexpr DWORD HUB_KIND_OTHER = 0;
constexpr DWORD HUB_KIND_FULL_SPEED = 1;
constexpr DWORD HUB_KIND_HIGH_SPEED = 2;
constexpr DWORD HUB_KIND_SUPER_SPEED = 3;

constexpr DWORD QN_HUB_MAX_LOCATION = 32;

// The record of one open hub.
struct QN_HUB_DEVICE {
    char magic[4];                // "QNHD"
    ULONGLONG qwProxyContext;     // 0: none
    DWORD dwDevInst;
    HANDLE hDevice;               // the hub's interface
    WORD wVid;
    WORD wPid;
    DWORD dwKind;                 // speed class from the device descriptor
    WCHAR szDevText[260];         // printed when the record is closed
    DWORD dwDevLocation[QN_HUB_MAX_LOCATION];  // [0] port on the parent, then the parents, nearest first
    DWORD dwLocationCount;
    DWORD dwRefCount;
};

// How long an open waits for a hub that is waking from selective suspend:
// the descriptor read is repeated every kHubWakeRetryMs, at most
// kHubWakeRetries times, after which the open fails with ERROR_NOT_READY.
constexpr DWORD kHubWakeRetryMs = 200;
constexpr DWORD kHubWakeRetries = 50;

class CProperty_VQL {
public:
    CProperty_VQL() = default;
    virtual ~CProperty_VQL() = default;
    CProperty_VQL(const CProperty_VQL&) = delete;
    CProperty_VQL& operator=(const CProperty_VQL&) = delete;

    // Sets the WOW64 flag, then takes the transport's use of the proxy
    // driver, installing or opening it: 1 when it is ready, else 0.
    int ZH_InitProxyDriver();
    // Gives the transport's use of the proxy driver back; the driver goes
    // only when no other user of the library holds it. Always 1.
    int ZH_UnInitProxyDriver();
    // A 32-bit process on 64-bit Windows.
    bool IsWow64_2();

    // The maker's hubs that are present, in enumeration order. False, with
    // no list, when there is none. Probing switches off the selective
    // suspend of every hub of the class.
    bool ListAllDevice(std::unique_ptr<DEV_LIST_ITEM[]>* list, DWORD* count, bool openFlag);
    // 1 when the proxy driver accepts the hub's interface, else 0.
    int Qn_IsKvHub(DWORD devInst);
    // Opens the device's first interface of the class exclusively for
    // reading and writing. 0 or a Win32 error code; 0 with the handle left
    // as it was when the device has no element to open (callers preset
    // INVALID_HANDLE_VALUE).
    DWORD GetDevInstInterfaceHandle(DWORD devInst, const GUID& interfaceClass, HANDLE* handle);
    // Fills the record: interface handle, proxy context, speed class, port
    // and parent chain. 0, -1 or a Win32 error code; on failure nothing it
    // opened stays open.
    int Qn_OpenDeviceByDevInst(QN_HUB_DEVICE* device, DWORD devInst, bool openFlag);
    // A vendor request: 0; the proxy request's error; the URB's status when
    // the hub failed the request (a stall, or no answer);
    // ERROR_INVALID_PARAMETER for a null record or a length over 0xFFFF;
    // ERROR_NOT_SUPPORTED for a buffer a 32-bit driver's URB cannot hold.
    DWORD Qn_SendVDCmd(const QN_HUB_DEVICE* device, BYTE requestType, BYTE request, WORD value, WORD index,
                       void* buffer, DWORD length, DWORD timeoutMs);
    // The same on a record's proxy context alone (null: no record), for a
    // caller that copied only that out of the record.
    DWORD Qn_SendVDCmdOnContext(const ULONGLONG* context, BYTE requestType, BYTE request, WORD value, WORD index,
                                void* buffer, DWORD length, DWORD timeoutMs);
    // A URB the caller built; 0, the proxy request's error, or the URB's
    // status when the device failed it.
    DWORD Hub_SendUrb(const QN_HUB_DEVICE* device, KOV_UPX_URB* urb);

    bool Wow64() const { return m_wow64; }

private:
    bool m_wow64 = false;
    CProxyDriverUse m_driverUse;
};

// The library's one hub transport.
extern CProperty_VQL g_PropertyVQL;

namespace devicelib {

// The device's instance id; empty when it cannot be read.
std::wstring InstanceIdOf(DWORD devInst);
// The device-information set of one device (all classes, present, with
// interfaces). INVALID_HANDLE_VALUE with the last error set when it cannot
// be made; a device without an instance id has none, rather than an empty
// enumerator, which would take in every device.
HDEVINFO DeviceSetOf(const std::wstring& instanceId);

// Owns a device-information set.
class DeviceSet {
public:
    explicit DeviceSet(HDEVINFO set) : m_set(set) {}
    ~DeviceSet();
    DeviceSet(const DeviceSet&) = delete;
    DeviceSet& operator=(const DeviceSet&) = delete;
    HDEVINFO get() const { return m_set; }
    bool valid() const { return m_set != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO m_set;
};

// Opens the device's first interface of the class exclusively for reading
// and writing, logging under `name`. 0 or a Win32 error code; 0 with the
// handle left as it was when the device has no element to open.
DWORD OpenInterfaceHandle(const char* name, DWORD devInst, const GUID& interfaceClass, HANDLE* handle);

// Windows 6.2 or later (major, minor and service pack compared together).
bool IsWindows8OrGreater();

// The speed class of an 18-byte device descriptor: 3 a SuperSpeed hub,
// 2 a high-speed hub or a USB 2 billboard device, 1 a full-speed hub,
// 0 anything else.
DWORD SpeedClassOfDescriptor(const BYTE* descriptor);

// The port in location information: in "Port_#abcd" (any letter case),
// ten times c plus d. False when the text holds no "Port_#" with four
// characters after it whose last two are digits.
bool PortOfLocationInformation(const WCHAR* text, DWORD* port);

// Level and port of a location path such as
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)": the '#'s from "USBROOT"
// on, and the decimal number after the last '(' when a ')' stands before
// it. Paths of six characters or fewer give neither; each is left as it was
// when its part is missing.
void LevelAndPortOfLocationPath(const WCHAR* path, DWORD* level, DWORD* port);

// The four characters after "VID_" and after "PID_" in a hardware id; PID
// only when VID was found, and neither for an id of fewer than four
// characters. Missing texts stay empty.
void IdsOfHardwareId(const WCHAR* id, WCHAR (&vid)[5], WCHAR (&pid)[5]);

}  // namespace devicelib
