// What SetupAPI, the Configuration Manager and WMI's power instances need of
// the machine's device tree. The simulated bench implements it; the calls in
// setupapi.h read it through CurrentDeviceTree().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/device_io.h"
#include "platform/win_types.h"

namespace platform {

// The function driver a node is bound to; it decides which requests reach it.
enum class BoundDriver { None, Hub, WinUsb, Hid, Other };

struct DeviceInterfaceInfo {
    GUID classGuid{};
    std::wstring path;  // "\\?\usb#vid_e4a2&pid_...#...#{guid}"
};

// One device node as the Configuration Manager sees it at one moment.
struct DeviceNode {
    DWORD devInst = 0;  // never 0 for a real node
    std::wstring instanceId;
    DWORD parent = 0;  // 0 above the top of the tree
    GUID setupClass{};
    std::wstring description;
    std::vector<std::wstring> hardwareIds;
    std::vector<std::wstring> compatibleIds;
    std::wstring locationInfo;                // "Port_#0002.Hub_#0001"
    std::vector<std::wstring> locationPaths;  // "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"
    DWORD address = 0;
    DWORD busNumber = 0;
    std::wstring service;
    BoundDriver driver = BoundDriver::None;
    bool present = true;   // attached and enabled: enumerated under DIGCF_PRESENT
    bool disabled = false;
    DWORD problem = 0;     // CM_PROB_* while disabled or failed
    std::vector<DeviceInterfaceInfo> interfaces;  // only while present
    std::wstring hardwareKey;  // HKEY_LOCAL_MACHINE-relative path of its DIREG_DEV key
    bool hasPowerInstance = false;  // an MSPower_DeviceEnable instance exists
};

class IDeviceTree {
public:
    virtual ~IDeviceTree() = default;
    // Every node, present or not, in enumeration order.
    virtual std::vector<DeviceNode> Nodes() const = 0;
    // False when no node has that devinst.
    virtual bool Node(DWORD devInst, DeviceNode* node) const = 0;
    // The same nodes, shared rather than copied: a tree that keeps each
    // node's current state hands that out; these defaults copy. A shared
    // node never changes; a later call gives the node's state then.
    virtual std::vector<std::shared_ptr<const DeviceNode>> SharedNodes() const;
    // Null when no node has that devinst.
    virtual std::shared_ptr<const DeviceNode> SharedNode(DWORD devInst) const;
    // Disable (false) or enable (true) a node, as DIF_PROPERTYCHANGE does;
    // returns a Win32 error code.
    virtual DWORD ChangeState(DWORD devInst, bool enable) = 0;
    // The "Enable" member of the node's MSPower_DeviceEnable instance.
    // ERROR_WMI_INSTANCE_NOT_FOUND (4201) when the node has no instance.
    virtual DWORD GetPowerEnable(DWORD devInst, BYTE* enable) const = 0;
    virtual DWORD SetPowerEnable(DWORD devInst, BYTE enable) = 0;
    // Opens a device-interface path of a present node.
    virtual std::shared_ptr<IDeviceFile> OpenInterface(const std::wstring& path, DWORD access, DWORD share,
                                                       DWORD* error) = 0;
};

// The machine's device tree; null until a bench is started (then every
// enumeration is empty).
IDeviceTree* CurrentDeviceTree();
void SetDeviceTree(std::shared_ptr<IDeviceTree> tree);

}  // namespace platform
