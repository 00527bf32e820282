/*
 * Answers WMI block calls for the device power switch from the device tree. A caller opens the
 * block, makes an instance name from a device id, then queries or sets by that name; FindInstance
 * maps the name back to a device node each time. The block handle carries just the GUID and no
 * device state, so one handle serves all instances. Results are returned as codes.
 */
#include "platform/wmi.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/device_tree.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

constexpr ULONG kWnodeVersion = 1;
constexpr ULONG kEnableBlockSize = 1;  // the Enable boolean

// Its type is what marks a handle as a WMI block: the calls below look it up as WmiBlock and
// refuse other objects.
class WmiBlock : public platform::KernelObject {
public:
    explicit WmiBlock(const GUID& guid) : guid(guid) {}
    GUID guid;
};

// Ignores letter case, character by character, so a device id matches however the caller has
// written it.
bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// The present device node whose instance "<instance id>_0" is named.
DWORD FindInstance(LPCWSTR instanceName, DWORD* devInst) {
    platform::IDeviceTree* tree = platform::CurrentDeviceTree();
    std::wstring name(instanceName);
    // Device ids can contain underscores themselves, so the split is at the last one:
    // "USB\VID_1234\5_0" gives the id "USB\VID_1234\5" and index "0". Any other index is not
    // found.
    std::size_t underscore = name.rfind(L'_');
    if (tree == nullptr || underscore == std::wstring::npos || name.substr(underscore + 1) != L"0")
        return ERROR_WMI_INSTANCE_NOT_FOUND;
    std::wstring instanceId = name.substr(0, underscore);
    // Nodes that are not present are skipped, so an unplugged device gives
    // ERROR_WMI_INSTANCE_NOT_FOUND.
    for (const auto& node : tree->SharedNodes()) {
        if (node->present && SameText(node->instanceId, instanceId)) {
            *devInst = node->devInst;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_WMI_INSTANCE_NOT_FOUND;
}

// Rounds up to a multiple of 8: 75 becomes 80, and 80 stays 80.
ULONG AlignUp8(ULONG value) { return (value + 7u) & ~7u; }

// A WNODE_SINGLE_INSTANCE holding the instance name and the Enable byte.
std::vector<BYTE> BuildWnode(const std::wstring& instanceName, BYTE enable) {
    std::string name = platform::WideToUtf16Le(instanceName);
    ULONG nameOffset = offsetof(WNODE_SINGLE_INSTANCE, VariableData);
    // The 2 is the name's length prefix. A 10-character name takes 20 bytes, so 64 + 2 + 20 = 86
    // is rounded up to 88, and the whole block is 89 bytes.
    ULONG dataOffset = AlignUp8(nameOffset + 2 + static_cast<ULONG>(name.size()));
    std::vector<BYTE> bytes(dataOffset + kEnableBlockSize);

    WNODE_SINGLE_INSTANCE head{};
    head.WnodeHeader.BufferSize = static_cast<ULONG>(bytes.size());
    head.WnodeHeader.Version = kWnodeVersion;
    head.WnodeHeader.Guid = MSPower_DeviceEnable_GUID;
    head.WnodeHeader.Flags = WNODE_FLAG_SINGLE_INSTANCE;
    head.OffsetInstanceName = nameOffset;
    head.InstanceIndex = 0;
    head.DataBlockOffset = dataOffset;
    head.SizeDataBlock = kEnableBlockSize;
    // Copies just the 64 fixed bytes; sizeof would also take in VariableData and padding, where
    // the name belongs.
    std::memcpy(bytes.data(), &head, nameOffset);

    USHORT nameBytes = static_cast<USHORT>(name.size());
    std::memcpy(bytes.data() + nameOffset, &nameBytes, 2);
    std::memcpy(bytes.data() + nameOffset + 2, name.data(), name.size());
    bytes[dataOffset] = enable;
    return bytes;
}

}  // namespace

ULONG WmiOpenBlock(GUID* guid, ULONG, PWMIHANDLE handle) {
    if (guid == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
    // One block is known, so any other GUID is refused here and later calls need not check it
    // again. The requested access is not looked at.
    if (!(*guid == MSPower_DeviceEnable_GUID)) return ERROR_WMI_GUID_NOT_FOUND;
    *handle = platform::CurrentProcess().Insert(std::make_shared<WmiBlock>(*guid));
    return ERROR_SUCCESS;
}

ULONG WmiCloseBlock(WMIHANDLE handle) {
    platform::Process& process = platform::CurrentProcess();
    // The type is checked before closing, so a handle of another kind is left open.
    if (!process.LookupAs<WmiBlock>(handle) || !process.Close(handle)) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

ULONG WmiDevInstToInstanceNameW(WCHAR* instanceName, ULONG nameLength, WCHAR* devInstId, ULONG instanceIndex) {
    if (devInstId == nullptr) return 0;
    std::wstring name = std::wstring(devInstId) + L"_" + std::to_wstring(instanceIndex);
    // Counts characters, not bytes. "A\B\1" with index 0 gives "A\B\1_0" and needs 8; with room
    // for 7 nothing is written and 8 is still returned.
    ULONG needed = static_cast<ULONG>(name.size() + 1);
    if (instanceName != nullptr && nameLength >= needed) std::memcpy(instanceName, name.c_str(), needed * sizeof(WCHAR));
    return needed;
}

ULONG WmiQuerySingleInstanceW(WMIHANDLE handle, LPCWSTR instanceName, ULONG* bufferSize, LPVOID buffer) {
    if (!platform::CurrentProcess().LookupAs<WmiBlock>(handle)) return ERROR_INVALID_HANDLE;
    if (instanceName == nullptr || bufferSize == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD devInst = 0;
    // This must succeed before the tree is used below, because it also reports a missing tree as
    // an instance not found.
    DWORD error = FindInstance(instanceName, &devInst);
    if (error != ERROR_SUCCESS) return error;
    BYTE enable = 0;
    error = platform::CurrentDeviceTree()->GetPowerEnable(devInst, &enable);
    if (error != ERROR_SUCCESS) return error;
    std::vector<BYTE> wnode = BuildWnode(instanceName, enable);
    // A caller can pass a null buffer to learn the size and call again. The instance is resolved
    // first, so a size is given only for one that exists, and each call reads the switch anew.
    if (buffer == nullptr || *bufferSize < wnode.size()) {
        *bufferSize = static_cast<ULONG>(wnode.size());
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, wnode.data(), wnode.size());
    *bufferSize = static_cast<ULONG>(wnode.size());
    return ERROR_SUCCESS;
}

ULONG WmiSetSingleInstanceW(WMIHANDLE handle, LPCWSTR instanceName, ULONG, ULONG valueBufferSize,
                            LPVOID valueBuffer) {
    if (!platform::CurrentProcess().LookupAs<WmiBlock>(handle)) return ERROR_INVALID_HANDLE;
    if (instanceName == nullptr || valueBuffer == nullptr || valueBufferSize == 0) return ERROR_INVALID_PARAMETER;
    // Checked before the name is resolved, so a caller that is not elevated gets
    // ERROR_ACCESS_DENIED even for an unknown instance.
    if (!platform::CurrentProcess().Elevated()) return ERROR_ACCESS_DENIED;
    DWORD devInst = 0;
    DWORD error = FindInstance(instanceName, &devInst);
    if (error != ERROR_SUCCESS) return error;
    return platform::CurrentDeviceTree()->SetPowerEnable(devInst, *static_cast<const BYTE*>(valueBuffer));
}
