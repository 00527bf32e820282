/*
 * Answers Windows device queries from an in-process device tree instead of a real system. One path
 * goes through a set handle: SetupDiGetClassDevsW filters the tree's nodes into a DeviceInfoSet,
 * the enumeration calls walk it by index, and the detail, property, key and state-change calls
 * take the structures that enumeration filled in. The other path, the CM_ functions, needs no set
 * and looks a devinst up in the tree on each call. Set membership and interface data come from the
 * nodes held by the set, while registry properties and the hardware key are read from the tree's
 * current node. SetupDi calls report failure through the last error, CM_ calls through their
 * return value.
 */
#include "platform/setupapi.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/device_tree.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

using platform::DeviceNode;
using SharedNode = std::shared_ptr<const DeviceNode>;

// A device-information set: the nodes that matched when it was made. The
// membership is a snapshot; properties are read from the live tree.
class DeviceInfoSet : public platform::KernelObject {
public:
    // A set is SetupAPI's own object, destroyed only by
    // SetupDiDestroyDeviceInfoList.
    bool ClosesWithCloseHandle() const override { return false; }
    // The position in this vector is the index callers enumerate by and is also packed into
    // interface tokens, so the order must not change once the handle has been given out.
    std::vector<SharedNode> elements;
    // Parameters stored without a device. They apply to an element that has no entry of its own in
    // deviceParams.
    std::optional<SP_PROPCHANGE_PARAMS> setParams;
    std::map<DWORD, SP_PROPCHANGE_PARAMS> deviceParams;  // by devinst
};

std::shared_ptr<DeviceInfoSet> LookupSet(HDEVINFO set) {
    // INVALID_HANDLE_VALUE is what a failed SetupDiGetClassDevsW returns, so a caller passing that
    // result on ends up with ERROR_INVALID_HANDLE. The shared pointer returned here also keeps the
    // set, and the raw node pointers taken from it, alive until the calling function ends.
    if (set == nullptr || set == INVALID_HANDLE_VALUE) return nullptr;
    return platform::CurrentProcess().LookupAs<DeviceInfoSet>(set);
}

wchar_t Upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Equal ignoring the case of a to z.
bool SameText(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// An enumerator names a bus ("USB", "PCI") or one device instance.
bool MatchesEnumerator(const DeviceNode& node, const std::wstring& enumerator) {
    // With the id "USB\HUB\1", both "usb\hub\1" and "usb" match, but "usb\hub" does not, because
    // only the whole id or the part before the first backslash is compared. An id without a
    // backslash makes find return npos, and substr then yields the whole id.
    const std::wstring_view id = node.instanceId;
    if (SameText(id, enumerator)) return true;
    return SameText(id.substr(0, id.find(L'\\')), enumerator);
}

bool HasInterface(const DeviceNode& node, const GUID& guid) {
    for (const auto& i : node.interfaces)
        if (i.classGuid == guid) return true;
    return false;
}

// Decides membership for SetupDiGetClassDevsW. The presence and enumerator filters apply in every
// mode. DIGCF_ALLCLASSES is tested before the class checks, so together with DIGCF_DEVICEINTERFACE
// it also admits nodes that have no interface, and classGuid, which may be null only in that mode,
// is not dereferenced. Otherwise DIGCF_DEVICEINTERFACE decides whether the GUID is read as an
// interface class or a setup class.
bool Belongs(const DeviceNode& node, const GUID* classGuid, const std::wstring& enumerator, DWORD flags) {
    if ((flags & DIGCF_PRESENT) && !node.present) return false;
    if (!enumerator.empty() && !MatchesEnumerator(node, enumerator)) return false;
    if (flags & DIGCF_ALLCLASSES) return true;
    if (flags & DIGCF_DEVICEINTERFACE) return HasInterface(node, *classGuid);
    return node.setupClass == *classGuid;
}

// The element a caller's SP_DEVINFO_DATA names, with SetupAPI's checks.
const DeviceNode* Element(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data, DWORD* error) {
    // A null pointer and a devinst outside the set both give ERROR_INVALID_PARAMETER, and a wrong
    // cbSize gives ERROR_INVALID_USER_BUFFER. On success the error is left untouched. The returned
    // pointer is owned by the set, so it must not outlive the caller's hold on it.
    if (!data) {
        *error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        *error = ERROR_INVALID_USER_BUFFER;
        return nullptr;
    }
    for (const auto& node : set.elements)
        if (node->devInst == data->DevInst) return node.get();
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
}

// Leaves cbSize alone: callers set it beforehand and the entry points check it, so one structure
// can be reused through a whole enumeration loop.
void FillDevInfo(const DeviceNode& node, SP_DEVINFO_DATA* data) {
    data->ClassGuid = node.setupClass;
    data->DevInst = node.devInst;
    data->Reserved = 0;
}

// Lets a BOOL function set the last error and return in one statement. Functions that return a
// handle need their own failure value and cannot use it.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A property's value as its registry type and bytes.
struct Property {
    DWORD regType = REG_NONE;
    std::vector<BYTE> bytes;
};

Property StringProperty(const std::wstring& text) {
    Property p{REG_SZ, {}};
    const auto* raw = reinterpret_cast<const BYTE*>(text.c_str());
    // The extra character copies the terminating NUL, which counts towards the reported size: with
    // a four-byte WCHAR, "USB" becomes 16 bytes.
    p.bytes.assign(raw, raw + (text.size() + 1) * sizeof(WCHAR));
    return p;
}

// Each string NUL-terminated, the list closed by one more NUL.
Property MultiStringProperty(const std::vector<std::wstring>& list) {
    // For example, "AB" and "C" become A B NUL C NUL NUL, six characters or 24 bytes. The text
    // holds embedded NULs, so its length must come from size() and not from a search for a
    // terminator.
    std::wstring joined;
    for (const auto& s : list) {
        joined += s;
        joined += L'\0';
    }
    joined += L'\0';
    Property p{REG_MULTI_SZ, {}};
    const auto* raw = reinterpret_cast<const BYTE*>(joined.data());
    p.bytes.assign(raw, raw + joined.size() * sizeof(WCHAR));
    return p;
}

Property DwordProperty(DWORD value) {
    Property p{REG_DWORD, std::vector<BYTE>(sizeof value)};
    std::memcpy(p.bytes.data(), &value, sizeof value);
    return p;
}

// The driver key under the class key: "{class guid}\NNNN".
std::wstring DriverKey(const DeviceNode& node) {
    wchar_t index[16];
    // Four digits is a minimum width: devinst 7 gives "\0007" and 12345 gives "\12345". The
    // longest 32-bit number takes ten digits, which with the backslash and the NUL still fits the
    // 16 characters.
    std::swprintf(index, 16, L"\\%04u", static_cast<unsigned>(node.devInst));
    return platform::GuidToText(node.setupClass) + index;
}

// Either a service name or a bound driver is enough. This decides whether SPDRP_DRIVER exists for
// the node.
bool HasDriver(const DeviceNode& node) {
    return !node.service.empty() || node.driver != platform::BoundDriver::None;
}

// False when the node does not have the property.
bool RegistryProperty(const DeviceNode& node, DWORD code, Property* out) {
    // An empty string or list counts as a missing property, so no zero-length value is produced.
    // The class GUID, bus number and address have no such test and always succeed: a bus number of
    // 0 is a value, not an absence.
    switch (code) {
    case SPDRP_DEVICEDESC:
        if (node.description.empty()) return false;
        *out = StringProperty(node.description);
        return true;
    case SPDRP_HARDWAREID:
        if (node.hardwareIds.empty()) return false;
        *out = MultiStringProperty(node.hardwareIds);
        return true;
    case SPDRP_COMPATIBLEIDS:
        if (node.compatibleIds.empty()) return false;
        *out = MultiStringProperty(node.compatibleIds);
        return true;
    case SPDRP_SERVICE:
        if (node.service.empty()) return false;
        *out = StringProperty(node.service);
        return true;
    case SPDRP_CLASSGUID:
        *out = StringProperty(platform::GuidToText(node.setupClass));
        return true;
    case SPDRP_DRIVER:
        if (!HasDriver(node)) return false;
        *out = StringProperty(DriverKey(node));
        return true;
    case SPDRP_LOCATION_INFORMATION:
        if (node.locationInfo.empty()) return false;
        *out = StringProperty(node.locationInfo);
        return true;
    case SPDRP_BUSNUMBER:
        *out = DwordProperty(node.busNumber);
        return true;
    case SPDRP_ADDRESS:
        *out = DwordProperty(node.address);
        return true;
    case SPDRP_LOCATION_PATHS:
        if (node.locationPaths.empty()) return false;
        *out = MultiStringProperty(node.locationPaths);
        return true;
    default:
        return false;
    }
}

// Must list the same codes as RegistryProperty. It separates a code that is not supported at all,
// ERROR_INVALID_REG_PROPERTY, from a supported one this device lacks, ERROR_INVALID_DATA. A code
// added only to RegistryProperty would be refused before it was ever read.
bool KnownRegistryProperty(DWORD code) {
    switch (code) {
    case SPDRP_DEVICEDESC:
    case SPDRP_HARDWAREID:
    case SPDRP_COMPATIBLEIDS:
    case SPDRP_SERVICE:
    case SPDRP_CLASSGUID:
    case SPDRP_DRIVER:
    case SPDRP_LOCATION_INFORMATION:
    case SPDRP_BUSNUMBER:
    case SPDRP_ADDRESS:
    case SPDRP_LOCATION_PATHS:
        return true;
    default:
        return false;
    }
}

// The node as the live tree has it now; null when its devinst is gone.
SharedNode LiveNode(DWORD devInst) {
    platform::IDeviceTree* tree = platform::CurrentDeviceTree();
    // Devinst 0 stands for no device and is never looked up. Having no tree gives the same null
    // result as an unknown devinst.
    return devInst != 0 && tree ? tree->SharedNode(devInst) : nullptr;
}

// A node that is on the bus or disabled still has a device node; one that
// has left has none until it returns.
bool HasDevNode(const DeviceNode& node) { return node.present || node.disabled; }

// Returns pairs of element position and interface position, in set order and then in the node's
// own order. A null only means the whole set; otherwise just the element with that devinst
// contributes.
std::vector<std::pair<std::size_t, std::size_t>> InterfacesOf(const DeviceInfoSet& set, const DeviceNode* only,
                                                              const GUID& guid) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t e = 0; e < set.elements.size(); ++e) {
        const DeviceNode& node = *set.elements[e];
        if (only && node.devInst != only->devInst) continue;
        for (std::size_t i = 0; i < node.interfaces.size(); ++i)
            if (node.interfaces[i].classGuid == guid) found.emplace_back(e, i);
    }
    return found;
}

// SP_DEVICE_INTERFACE_DATA.Reserved names the element and its interface.
ULONG_PTR InterfaceToken(std::size_t element, std::size_t index) {
    // The element goes above the low 16 bits and the interface index within them, and adding 1
    // keeps 0 free to mean a structure that was never filled in. Element 2, interface 1 gives
    // 0x20001 + 1 = 0x20002; InterfaceFromToken subtracts 1 and gets back 2 and 1.
    return (static_cast<ULONG_PTR>(element) << 16 | index) + 1;
}

const platform::DeviceInterfaceInfo* InterfaceFromToken(const DeviceInfoSet& set,
                                                        const SP_DEVICE_INTERFACE_DATA& data,
                                                        const DeviceNode** node) {
    // The token comes back in the caller's memory and may be unset or taken from another set, so
    // both positions are bounds-checked and the interface class is compared before anything is
    // returned. The node output is written only on success.
    if (data.Reserved == 0) return nullptr;
    ULONG_PTR token = data.Reserved - 1;
    std::size_t element = token >> 16, index = token & 0xFFFF;
    if (element >= set.elements.size() || index >= set.elements[element]->interfaces.size()) return nullptr;
    const auto& info = set.elements[element]->interfaces[index];
    if (!(info.classGuid == data.InterfaceClassGuid)) return nullptr;
    *node = set.elements[element].get();
    return &info;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND, DWORD flags) {
    // Belongs dereferences the GUID unless DIGCF_ALLCLASSES is set, so this check has to come
    // first.
    if (!classGuid && !(flags & DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring wanted = enumerator ? enumerator : L"";
    std::vector<SharedNode> nodes;
    if (platform::IDeviceTree* tree = platform::CurrentDeviceTree()) nodes = tree->SharedNodes();
    // The enumerator is tested against all nodes before the presence and class filters. A bus that
    // exists but has no matching device therefore yields a valid empty set, while a name no node
    // carries fails with ERROR_INVALID_DATA. This must run before the loop below moves nodes out
    // of the vector.
    if (!wanted.empty()) {
        bool known = false;
        for (const auto& node : nodes) known = known || MatchesEnumerator(*node, wanted);
        if (!known) {
            SetLastError(ERROR_INVALID_DATA);
            return INVALID_HANDLE_VALUE;
        }
    }
    // The set holds the nodes as they were now, shared with the tree's
    // snapshot of them.
    auto set = std::make_shared<DeviceInfoSet>();
    for (auto& node : nodes)
        if (Belongs(*node, classGuid, wanted, flags)) set->elements.push_back(std::move(node));
    HDEVINFO handle = platform::CurrentProcess().Insert(set);
    // Windows leaves ERROR_NOT_ALL_ASSIGNED behind when it builds the set of
    // one instance across all classes; callers must not take it as a failure.
    bool oneInstanceAllClasses = !wanted.empty() && (flags & DIGCF_ALLCLASSES) && (flags & DIGCF_DEVICEINTERFACE);
    // The last error is written on success as well, which clears any older value. It comes after
    // the insertion so that nothing later in the call can replace it.
    SetLastError(oneInstanceAllClasses ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return handle;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
    auto set = LookupSet(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Callers count the index up from 0 until ERROR_NO_MORE_ITEMS, which marks the normal end of
    // the list; an empty set reports it at once.
    if (index >= set->elements.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDevInfo(*set->elements[index], data);
    return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, const GUID* interfaceClass,
                                 DWORD index, PSP_DEVICE_INTERFACE_DATA data) {
    auto set = LookupSet(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!interfaceClass || !data) return Fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    const DeviceNode* only = nullptr;
    if (devInfo) {
        DWORD error = 0;
        only = Element(*set, devInfo, &error);
        if (!only) return Fail(error);
    }
    // The matches are collected anew for each call and the index picks one of them, so it counts
    // interfaces of this class within the chosen scope, not elements of the set.
    auto found = InterfacesOf(*set, only, *interfaceClass);
    if (index >= found.size()) return Fail(ERROR_NO_MORE_ITEMS);
    auto [element, i] = found[index];
    data->InterfaceClassGuid = *interfaceClass;
    // Presence is taken from the node held by the set, not looked up again in the tree.
    data->Flags = set->elements[element]->present ? SPINT_ACTIVE : 0;
    data->Reserved = InterfaceToken(element, i);
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) {
    auto set = LookupSet(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!interfaceData) return Fail(ERROR_INVALID_PARAMETER);
    if (interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (!detail && detailSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    // The size must be checked before cbSize is read on the next line, otherwise that read could
    // run past a buffer too small to hold the fixed part.
    if (detail && detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    const DeviceNode* node = nullptr;
    const auto* info = InterfaceFromToken(*set, *interfaceData, &node);
    if (!info) return Fail(ERROR_INVALID_PARAMETER);

    // The count starts at the offset of DevicePath and includes the NUL: a path of 10 characters
    // needs 4 + 11 * 4 = 48 bytes.
    DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                      (info->path.size() + 1) * sizeof(WCHAR));
    // The size and the device are delivered before the length check, so a first call with a null
    // detail and size 0 fails with ERROR_INSUFFICIENT_BUFFER yet still tells the caller how much
    // to allocate and which device owns the interface. That check also keeps a null detail from
    // reaching the copy, as the needed size is never 0.
    if (requiredSize) *requiredSize = needed;
    if (devInfo) FillDevInfo(*node, devInfo);
    if (detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, info->path.c_str(), (info->path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, DWORD property,
                                       PDWORD regType, LPBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
    auto set = LookupSet(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = 0;
    const DeviceNode* element = Element(*set, devInfo, &error);
    if (!element) return Fail(error);
    if (!buffer && bufferSize != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (!KnownRegistryProperty(property)) return Fail(ERROR_INVALID_REG_PROPERTY);
    // The set's element only proves that the device belongs to the set; the value comes from the
    // tree's current node. A device that was enumerated but has since gone from the tree gives
    // ERROR_NO_SUCH_DEVINST.
    const SharedNode node = LiveNode(element->devInst);
    if (!node) return Fail(ERROR_NO_SUCH_DEVINST);
    Property value;
    if (!RegistryProperty(*node, property, &value)) return Fail(ERROR_INVALID_DATA);
    DWORD size = static_cast<DWORD>(value.bytes.size());
    // Type and size are stored even when the buffer turns out too small, which supports the usual
    // two-call pattern. A null buffer is accepted only with size 0 and always stops at the size
    // check, since every property has at least one byte.
    if (regType) *regType = value.regType;
    if (requiredSize) *requiredSize = size;
    if (bufferSize < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.bytes.data(), size);
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, DWORD scope, DWORD, DWORD keyType,
                          REGSAM access) {
    // Failure is INVALID_HANDLE_VALUE here, not null, so callers must compare against that.
    auto failWith = [](DWORD error) {
        SetLastError(error);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    };
    auto set = LookupSet(handle);
    if (!set) return failWith(ERROR_INVALID_HANDLE);
    DWORD error = 0;
    const DeviceNode* element = Element(*set, devInfo, &error);
    if (!element) return failWith(error);
    // Only the global hardware key exists on this machine.
    if (scope != DICS_FLAG_GLOBAL || keyType != DIREG_DEV) return failWith(ERROR_INVALID_FLAGS);
    const SharedNode node = LiveNode(element->devInst);
    if (!node) return failWith(ERROR_NO_SUCH_DEVINST);
    if (node->hardwareKey.empty()) return failWith(ERROR_KEY_DOES_NOT_EXIST);
    HKEY key = nullptr;
    // The key is created only when opening reports that it does not exist. Any other error, such
    // as a refused access right, is passed on as the last error.
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, node->hardwareKey.c_str(), 0, access, &key);
    if (rc == ERROR_FILE_NOT_FOUND)
        rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, node->hardwareKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             access, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return failWith(static_cast<DWORD>(rc));
    return key;
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO handle, PSP_DEVINFO_DATA devInfo, PSP_CLASSINSTALL_HEADER params,
                                   DWORD paramsSize) {
    auto set = LookupSet(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    DWORD error = 0;
    const DeviceNode* element = nullptr;
    // A null devInfo addresses the whole set and leaves element null. One that is given but does
    // not name an element fails here, before any stored parameters change.
    if (devInfo && !(element = Element(*set, devInfo, &error))) return Fail(error);
    // Null parameters with size 0 clear what was stored. Clearing a device's own entry makes the
    // set-wide parameters, if there are any, apply to it again.
    if (!params) {
        if (paramsSize != 0) return Fail(ERROR_INVALID_PARAMETER);
        if (element)
            set->deviceParams.erase(element->devInst);
        else
            set->setParams.reset();
        return TRUE;
    }
    if (params->cbSize != sizeof(SP_CLASSINSTALL_HEADER)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (params->InstallFunction != DIF_PROPERTYCHANGE || paramsSize != sizeof(SP_PROPCHANGE_PARAMS))
        return Fail(ERROR_INVALID_PARAMETER);
    // The size was required to match exactly, so the copy reads no more than the caller declared.
    // Since the set keeps its own copy, the caller's structure need not live until
    // SetupDiCallClassInstaller.
    SP_PROPCHANGE_PARAMS copy;
    std::memcpy(&copy, params, sizeof copy);
    if (element)
        set->deviceParams[element->devInst] = copy;
    else
        set->setParams = copy;
    return TRUE;
}

BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO handle, PSP_DEVINFO_DATA devInfo) {
    auto set = LookupSet(handle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (function != DIF_PROPERTYCHANGE) return Fail(ERROR_NOT_SUPPORTED);
    DWORD error = 0;
    const DeviceNode* element = Element(*set, devInfo, &error);
    if (!element) return Fail(error);
    // Set-wide parameters are the default and the device's own entry replaces them entirely. With
    // a set-wide disable and an enable stored for devinst 5, a call for 5 enables it and a call
    // for another element disables that one. The parameters stay stored afterwards, so a repeated
    // call uses them again.
    std::optional<SP_PROPCHANGE_PARAMS> params = set->setParams;
    if (auto it = set->deviceParams.find(element->devInst); it != set->deviceParams.end()) params = it->second;
    if (!params) return Fail(ERROR_NO_CLASSINSTALL_PARAMS);
    if (params->StateChange != DICS_ENABLE && params->StateChange != DICS_DISABLE) return Fail(ERROR_NOT_SUPPORTED);
    if (params->Scope != DICS_FLAG_GLOBAL) return Fail(ERROR_NOT_SUPPORTED);
    // Elevation is tested after the request itself, so an unsupported change reports
    // ERROR_NOT_SUPPORTED even to a process without the rights to make it.
    if (!platform::CurrentProcess().Elevated()) return Fail(ERROR_ACCESS_DENIED);
    platform::IDeviceTree* tree = platform::CurrentDeviceTree();
    if (!tree) return Fail(ERROR_NO_SUCH_DEVINST);
    DWORD rc = tree->ChangeState(element->devInst, params->StateChange == DICS_ENABLE);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    // The lookup comes first so that only a device-information set can be closed here; a handle to
    // another kind of object gives ERROR_INVALID_HANDLE and stays open.
    if (!LookupSet(handle) || !platform::CurrentProcess().Close(handle)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

namespace {

// Maps a property id to the matching registry property, reusing its bytes and replacing the
// registry type with the DEVPROP one. When it returns false, neither output has been written.
bool DevicePropertyOf(const DeviceNode& node, ULONG pid, DEVPROPTYPE* type, std::vector<BYTE>* bytes) {
    Property value;
    switch (pid) {
    case 2:  // DeviceDesc
        if (!RegistryProperty(node, SPDRP_DEVICEDESC, &value)) return false;
        *type = DEVPROP_TYPE_STRING;
        break;
    case 3:  // HardwareIds
        if (!RegistryProperty(node, SPDRP_HARDWAREID, &value)) return false;
        *type = DEVPROP_TYPE_STRING_LIST;
        break;
    case 4:  // CompatibleIds
        if (!RegistryProperty(node, SPDRP_COMPATIBLEIDS, &value)) return false;
        *type = DEVPROP_TYPE_STRING_LIST;
        break;
    case 6:  // Service
        if (!RegistryProperty(node, SPDRP_SERVICE, &value)) return false;
        *type = DEVPROP_TYPE_STRING;
        break;
    case 10:  // ClassGuid
        // This is the raw 16-byte GUID, whereas SPDRP_CLASSGUID gives the same value as text.
        value.bytes.resize(sizeof(GUID));
        std::memcpy(value.bytes.data(), &node.setupClass, sizeof(GUID));
        *type = DEVPROP_TYPE_GUID;
        break;
    case 15:  // LocationInfo
        if (!RegistryProperty(node, SPDRP_LOCATION_INFORMATION, &value)) return false;
        *type = DEVPROP_TYPE_STRING;
        break;
    case 23:  // BusNumber
        // The result can be ignored because RegistryProperty always has a bus number; the same
        // holds for the address below.
        RegistryProperty(node, SPDRP_BUSNUMBER, &value);
        *type = DEVPROP_TYPE_UINT32;
        break;
    case 30:  // Address
        RegistryProperty(node, SPDRP_ADDRESS, &value);
        *type = DEVPROP_TYPE_UINT32;
        break;
    case 37:  // LocationPaths
        if (!RegistryProperty(node, SPDRP_LOCATION_PATHS, &value)) return false;
        *type = DEVPROP_TYPE_STRING_LIST;
        break;
    default:
        return false;
    }
    *bytes = std::move(value.bytes);
    return true;
}

// The node of a devinst the Configuration Manager is asked about.
CONFIGRET FindNode(DEVINST devInst, SharedNode* node) {
    // Devinst 0 is an invalid argument, while any other number without a node is a missing device.
    // CR_SUCCESS is 0, which is why callers can test the result directly in an if and return it
    // when it is nonzero.
    if (devInst == 0) return CR_INVALID_DEVNODE;
    *node = LiveNode(devInst);
    if (!*node) return CR_NO_SUCH_DEVNODE;
    return CR_SUCCESS;
}

}  // namespace

CONFIGRET CM_Get_DevNode_PropertyW(DEVINST devInst, const DEVPROPKEY* key, DEVPROPTYPE* type, BYTE* buffer,
                                   PULONG bufferSize, ULONG flags) {
    if (!key || !type || !bufferSize) return CR_INVALID_POINTER;
    if (!buffer && *bufferSize != 0) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    SharedNode found;
    if (CONFIGRET rc = FindNode(devInst, &found)) return rc;
    const DeviceNode& node = *found;
    std::vector<BYTE> bytes;
    // A foreign property set, an unknown id and a property this device lacks all look the same to
    // the caller: empty type, size 0 and CR_NO_SUCH_VALUE.
    if (!(key->fmtid == DEVPKEY_Device_Set) || !DevicePropertyOf(node, key->pid, type, &bytes)) {
        *type = DEVPROP_TYPE_EMPTY;
        *bufferSize = 0;
        return CR_NO_SUCH_VALUE;
    }
    ULONG size = static_cast<ULONG>(bytes.size());
    // The buffer size is both input and output, so the caller's capacity has to be saved before
    // the needed size overwrites it. A call with size 0 thus learns the size from CR_BUFFER_SMALL.
    ULONG room = *bufferSize;
    *bufferSize = size;
    if (room < size) return CR_BUFFER_SMALL;
    std::memcpy(buffer, bytes.data(), size);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDW(DEVINST devInst, LPWSTR buffer, ULONG bufferLen, ULONG flags) {
    if (!buffer) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    SharedNode found;
    if (CONFIGRET rc = FindNode(devInst, &found)) return rc;
    const DeviceNode& node = *found;
    // There is no presence check, so a device that has left but is still in the tree yields its
    // id, while CM_Get_Parent and CM_Get_DevNode_Status refuse it.
    if (bufferLen < node.instanceId.size() + 1) return CR_BUFFER_SMALL;
    std::memcpy(buffer, node.instanceId.c_str(), (node.instanceId.size() + 1) * sizeof(WCHAR));
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Device_IDA(DEVINST devInst, LPSTR buffer, ULONG bufferLen, ULONG flags) {
    if (!buffer) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    SharedNode found;
    if (CONFIGRET rc = FindNode(devInst, &found)) return rc;
    const DeviceNode& node = *found;
    std::string id = platform::WideToAnsi(node.instanceId);
    // The length is measured after conversion, since the ANSI text need not have as many bytes as
    // the wide id has characters.
    if (bufferLen < id.size() + 1) return CR_BUFFER_SMALL;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
}

CONFIGRET CM_Get_Parent(PDEVINST parent, DEVINST devInst, ULONG flags) {
    if (!parent) return CR_INVALID_POINTER;
    *parent = 0;
    if (flags != 0) return CR_INVALID_FLAG;
    SharedNode found;
    if (CONFIGRET rc = FindNode(devInst, &found)) return rc;
    const DeviceNode& node = *found;
    // A node at the top of the tree has parent 0 and gives the same result as a device that has
    // left. The output was zeroed earlier, so it reads 0 on both paths.
    if (!HasDevNode(node) || node.parent == 0) return CR_NO_SUCH_DEVNODE;
    *parent = node.parent;
    return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problem, DEVINST devInst, ULONG flags) {
    if (!status || !problem) return CR_INVALID_POINTER;
    *status = 0;
    *problem = 0;
    if (flags != 0) return CR_INVALID_FLAG;
    SharedNode found;
    if (CONFIGRET rc = FindNode(devInst, &found)) return rc;
    const DeviceNode& node = *found;
    if (!HasDevNode(node)) return CR_NO_SUCH_DEVNODE;
    ULONG bits = DN_NT_ENUMERATOR | DN_DISABLEABLE;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // USB node without a parent is not marked removable.
    if (node.instanceId.rfind(L"USB\\", 0) == 0 && node.parent != 0) bits |= DN_REMOVABLE;
    // Being disabled outranks any problem stored in the node. A disabled non-USB device reports
    // problem 0x16 and status 0x00802400; one that is enabled and has no problem reports 0 and
    // 0x0180200A.
    DWORD code = node.disabled ? CM_PROB_DISABLED : node.problem;
    if (code != 0) {
        bits |= DN_HAS_PROBLEM;
        *problem = code;
    } else {
        bits |= DN_DRIVER_LOADED | DN_STARTED | DN_NT_DRIVER;
    }
    *status = bits;
    return CR_SUCCESS;
}

namespace platform {

std::wstring GuidToText(const GUID& g) {
    // The text is always 38 characters, so 40 leaves room for the NUL.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool GuidFromText(const std::wstring& text, GUID* guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
    // Reads count hex digits starting at a position and fails on the first other character. The
    // longest group has 12 digits, or 48 bits, which fits the 64-bit value.
    auto hex = [&](std::size_t at, std::size_t count, unsigned long long* value) {
        *value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            wchar_t c = text[i];
            int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                        : c >= L'a' && c <= L'f' ? c - L'a' + 10
                        : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                 : -1;
            if (digit < 0) return false;
            *value = *value << 4 | static_cast<unsigned>(digit);
        }
        return true;
    };
    // The size check above makes these fixed positions valid. Between the braces at 0 and 37 and
    // the hyphens, the digit groups start at 1, 10, 15, 20 and 25.
    if (text[9] != L'-' || text[14] != L'-' || text[19] != L'-' || text[24] != L'-') return false;
    unsigned long long d1, d2, d3, d4, d5;
    if (!hex(1, 8, &d1) || !hex(10, 4, &d2) || !hex(15, 4, &d3) || !hex(20, 4, &d4) || !hex(25, 12, &d5))
        return false;
    // The output is written only once every group has parsed, so a failed call leaves the caller's
    // GUID unchanged.
    guid->Data1 = static_cast<DWORD>(d1);
    guid->Data2 = static_cast<WORD>(d2);
    guid->Data3 = static_cast<WORD>(d3);
    // The last two groups are stored byte by byte, highest first, in the order they are written.
    // For 8815-00A0C906BED8 the first two bytes are 0x88 and 0x15, then shifts of 40, 32 and so on
    // down to 0 give 0x00, 0xA0, 0xC9, 0x06, 0xBE and 0xD8.
    guid->Data4[0] = static_cast<BYTE>(d4 >> 8);
    guid->Data4[1] = static_cast<BYTE>(d4);
    for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<BYTE>(d5 >> (8 * (5 - i)));
    return true;
}

}  // namespace platform
