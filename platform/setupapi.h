// SetupAPI and the Configuration Manager over the machine's device tree
// (platform/device_tree.h): device-information sets, device interfaces,
// registry and device-node properties, the hardware key and the
// disable/enable state change, with Windows' failure behaviour.
//
// Wide text is wchar_t here, four bytes wide, so every size these calls
// speak of in bytes counts four bytes per character.
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/win_types.h"

using HDEVINFO = HANDLE;
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using CONFIGRET = DWORD;
using DEVPROPTYPE = ULONG;
using DI_FUNCTION = UINT;

struct DEVPROPKEY {
    GUID fmtid;
    ULONG pid;
};

// SetupAPI's own error codes and the Win32 ones it adds.
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_KEY_DOES_NOT_EXIST = 0xE0000204;
constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_NO_CLASSINSTALL_PARAMS = 0xE0000215;

constexpr DWORD DIGCF_DEFAULT = 0x01;
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

constexpr DWORD SPINT_ACTIVE = 0x1;

constexpr DWORD SPDRP_DEVICEDESC = 0x00;
constexpr DWORD SPDRP_HARDWAREID = 0x01;
constexpr DWORD SPDRP_COMPATIBLEIDS = 0x02;
constexpr DWORD SPDRP_SERVICE = 0x04;
constexpr DWORD SPDRP_CLASSGUID = 0x08;
constexpr DWORD SPDRP_DRIVER = 0x09;
constexpr DWORD SPDRP_LOCATION_INFORMATION = 0x0D;
constexpr DWORD SPDRP_BUSNUMBER = 0x15;
constexpr DWORD SPDRP_ADDRESS = 0x1C;
constexpr DWORD SPDRP_LOCATION_PATHS = 0x23;

constexpr DI_FUNCTION DIF_PROPERTYCHANGE = 0x12;
constexpr DWORD DICS_ENABLE = 1;
constexpr DWORD DICS_DISABLE = 2;
constexpr DWORD DICS_FLAG_GLOBAL = 1;
constexpr DWORD DIREG_DEV = 1;
constexpr DWORD DIREG_DRV = 2;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// The detail's cbSize is the offset of DevicePath plus one character, as
// in the 32-bit program (4 + 2 = 6 there). With our four-byte WCHAR that is
// 8, which is sizeof this struct; any other value is refused with
// ERROR_INVALID_USER_BUFFER. The size the first call reports is
// 4 + (path length + 1) * sizeof(WCHAR).
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == sizeof(DWORD) + sizeof(WCHAR));

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
};
using PSP_CLASSINSTALL_HEADER = SP_CLASSINSTALL_HEADER*;

struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
};

// Configuration Manager results.
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;

// Device-node status bits and problem codes.
constexpr ULONG DN_DRIVER_LOADED = 0x00000002;
constexpr ULONG DN_STARTED = 0x00000008;
constexpr ULONG DN_HAS_PROBLEM = 0x00000400;
constexpr ULONG DN_DISABLEABLE = 0x00002000;
constexpr ULONG DN_REMOVABLE = 0x00004000;
constexpr ULONG DN_NT_ENUMERATOR = 0x00800000;
constexpr ULONG DN_NT_DRIVER = 0x01000000;
constexpr ULONG CM_PROB_DISABLED = 0x16;

constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x07;
constexpr DEVPROPTYPE DEVPROP_TYPE_GUID = 0x0D;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x12;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING_LIST = 0x2012;

// The DEVPKEY_Device property set {A45C254E-DF1C-4EFD-8020-67D146A850E0}.
inline constexpr GUID DEVPKEY_Device_Set = {
    0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}};
inline constexpr DEVPROPKEY DEVPKEY_Device_DeviceDesc = {DEVPKEY_Device_Set, 2};
inline constexpr DEVPROPKEY DEVPKEY_Device_HardwareIds = {DEVPKEY_Device_Set, 3};
inline constexpr DEVPROPKEY DEVPKEY_Device_CompatibleIds = {DEVPKEY_Device_Set, 4};
inline constexpr DEVPROPKEY DEVPKEY_Device_Service = {DEVPKEY_Device_Set, 6};
inline constexpr DEVPROPKEY DEVPKEY_Device_ClassGuid = {DEVPKEY_Device_Set, 10};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo = {DEVPKEY_Device_Set, 15};
inline constexpr DEVPROPKEY DEVPKEY_Device_BusNumber = {DEVPKEY_Device_Set, 23};
inline constexpr DEVPROPKEY DEVPKEY_Device_Address = {DEVPKEY_Device_Set, 30};
inline constexpr DEVPROPKEY DEVPKEY_Device_LocationPaths = {DEVPKEY_Device_Set, 37};

// Interface classes and setup classes the program enumerates.
inline constexpr GUID GUID_DEVINTERFACE_USB_HUB = {
    0xF18A0E88, 0xC30C, 0x11D0, {0x88, 0x15, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0xD8}};
inline constexpr GUID GUID_DEVINTERFACE_USB_DEVICE = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr GUID GUID_DEVINTERFACE_USB_HOST_CONTROLLER = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
inline constexpr GUID GUID_DEVCLASS_SYSTEM = {
    0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVCLASS_USB = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID GUID_DEVCLASS_USBDEVICE = {
    0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};
inline constexpr GUID GUID_DEVCLASS_HIDCLASS = {
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* interfaceClass,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA devInfo);
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, DWORD property,
                                       PDWORD regType, LPBYTE buffer, DWORD bufferSize, PDWORD requiredSize);
HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA devInfo, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM access);
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PSP_CLASSINSTALL_HEADER params,
                                   DWORD paramsSize);
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA devInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST devInst, const DEVPROPKEY* key, DEVPROPTYPE* type, BYTE* buffer,
                                   PULONG bufferSize, ULONG flags);
// bufferLen counts characters; the id and its terminating NUL must fit.
CONFIGRET CM_Get_Device_IDW(DEVINST devInst, LPWSTR buffer, ULONG bufferLen, ULONG flags);
CONFIGRET CM_Get_Device_IDA(DEVINST devInst, LPSTR buffer, ULONG bufferLen, ULONG flags);
CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags);
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devInst, ULONG flags);

namespace platform {

// "{F18A0E88-C30C-11D0-8815-00A0C906BED8}": upper-case, in braces.
std::wstring GuidToText(const GUID& guid);
// Accepts that form in either case; false for anything else.
bool GuidFromText(const std::wstring& text, GUID* guid);

}  // namespace platform
