// The USB topology of the billboard devices, as plain ASCII text for the
// log: each root hub with the PCI bus, device and function of its host
// controller, the hubs on the way down, and every billboard device with its
// port, device instance, VID and PID.
//
//   ROOT HUB - USBXHCI (BDF:0.20.0)
//          |__Port:2, DevInst:5, VID:E4A2 PID:8101
//          | |__Port:1, Name:BillBoard, DevInst:9, VID:E4A2 PID:8150
//          |__Port:4, Name:BillBoard, DevInst:7, VID:E4A2 PID:8151
//   (an empty line)
//
// A tree is made on the stack for one text; every GetTreeStr redoes the
// whole enumeration, so the device tree may change between two calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"

// The interface class of this system's billboard devices.
inline constexpr GUID GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD = {
    0xC0AD63CB, 0x1B3D, 0x47EC, {0x87, 0xC2, 0x08, 0xC1, 0x05, 0x88, 0xB0, 0xB9}};

class CBBTree {
public:
    // One device, zero-filled when made.
    struct DeviceRecord {
        DWORD dwDevInst;
        WCHAR szPid[5];
        WCHAR szVid[5];
        DWORD dwPort;
        DWORD dwLevel;          // below the root hub: 1 on a root-hub port, 0 the root hub
        DWORD dwIsBB;           // 1 for billboard devices
        WCHAR szDevPath[512];   // interface path, cut to 511 characters
    };

    struct TreeNode {
        DeviceRecord record{};
        TreeNode* parent = nullptr;  // none for a root hub
        DWORD hasNextSibling = 0;    // a later child of the same parent follows
        std::map<DWORD, std::unique_ptr<TreeNode>> children;  // by port
    };

    using RecordMap = std::map<DWORD, DeviceRecord>;

    // The whole build and rendering. With no buffer, or a size below what the
    // text needs, stores the needed size and returns false; with room, copies
    // the text (no NUL: the caller zero-fills, and the size counts one spare
    // byte per root) and returns true. No billboard device, or any failing
    // step, returns false and leaves the size alone.
    bool GetTreeStr(char* buffer, DWORD* size);

    bool EnumAllBB();
    bool EnumAllHub();
    bool GetBBTreeNode(RecordMap* nodes);
    bool GetDeviceDetailInfo(DWORD devInst, DeviceRecord* record);
    bool PrintNode(const TreeNode& node, std::vector<std::string>* lines);

private:
    bool FindRoots();
    bool AddChildren(TreeNode* node, const RecordMap& nodes);
    static void MarkSiblings(TreeNode* node);

    RecordMap m_billboards;
    RecordMap m_hubs;
    std::map<DWORD, std::unique_ptr<TreeNode>> m_roots;
    DWORD m_textLength = 0;
};
