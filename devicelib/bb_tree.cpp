/*
 * Builds a text tree of the billboard devices present and the hubs they hang on. GetTreeStr drives
 * it in a fixed order: billboards and hubs are listed into maps keyed by device instance, hubs
 * without a hub above them become roots, and each billboard's ancestors up to a root are
 * collected. These records are then linked into nodes, the siblings marked and the lines printed.
 * Each step reads what the one before left in the member maps, so the order cannot change. Hubs
 * with no billboard below them appear only if they are roots.
 */
#include "devicelib/bb_tree.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "devicelib/dev_property.h"
#include "devicelib/filters.h"
#include "devicelib/hub_transport.h"
#include "devicelib/msg.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"

namespace {

// Buffer sizes of the property reads, in Windows bytes (two per character).
constexpr std::size_t kIdsBytes = 1024;
constexpr std::size_t kLocationInfoBytes = 400;
constexpr std::size_t kServiceBytes = 260;
constexpr ULONG kInstanceIdChars = 200;
// Every line is formatted into this many bytes, its NUL included.
constexpr std::size_t kLineBytes = 128;
constexpr std::size_t kPathChars = 512;

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void LogW(int level, const char* name, const wchar_t* format, const A&... args) {
    CMsg::GetInstance()->PrintLogW(level, name, format, args...);
}

// The present devices with an interface of the class.
HDEVINFO InterfaceSet(const GUID& interfaceClass) {
    return SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

// A string-list or string property as its entries; false when the read fails.
bool ReadStrings(DWORD devInst, const DEVPROPKEY& key, std::size_t bytes, std::vector<std::wstring>* entries) {
    std::vector<WCHAR> buffer(devicelib::WideCapacity(bytes), L'\0');
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    // The call takes and returns the size in bytes, hence the multiplication here and the division
    // below. The entries are replaced only after a successful read.
    ULONG size = static_cast<ULONG>(buffer.size() * sizeof(WCHAR));
    if (CM_Get_DevNode_PropertyW(devInst, &key, &type, reinterpret_cast<BYTE*>(buffer.data()), &size, 0) !=
        CR_SUCCESS)
        return false;
    *entries = devicelib::SplitStringList(buffer.data(), size / sizeof(WCHAR));
    return true;
}

bool ReadNumber(DWORD devInst, const DEVPROPKEY& key, DWORD* value) {
    DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
    ULONG size = sizeof *value;
    return CM_Get_DevNode_PropertyW(devInst, &key, &type, reinterpret_cast<BYTE*>(value), &size, 0) == CR_SUCCESS;
}

// The status goes out through the pointer because the empty string returned on failure does not
// tell the reason.
std::wstring InstanceIdOf(DWORD devInst, CONFIGRET* result) {
    WCHAR id[kInstanceIdChars] = {};
    *result = CM_Get_Device_IDW(devInst, id, kInstanceIdChars, 0);
    return *result == CR_SUCCESS ? std::wstring(id) : std::wstring();
}

// The interface path of the set's interface at `index`; false when it
// cannot be read. A path longer than the record holds is cut.
bool InterfacePath(HDEVINFO set, const GUID& interfaceClass, DWORD index, WCHAR (&path)[kPathChars]) {
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &iface)) return false;
    DWORD size = 0;
    // This first call passes no buffer and only asks for the size, so ERROR_INSUFFICIENT_BUFFER is
    // the expected outcome; another error ends the read.
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    // DWORD elements give the record the alignment its cbSize field needs. The byte size is
    // rounded up and one element added, so there is room even for a size of 0: 90 bytes become 23
    // + 1 = 24 elements, or 96 bytes.
    std::vector<DWORD> room((size + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(room.data());
    // The API wants the size of the fixed structure here, not that of the whole buffer with the
    // path.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr)) return false;
    std::wcsncpy(path, detail->DevicePath, kPathChars - 1);
    // wcsncpy writes no terminator when it cuts a path, so the last element is set by hand.
    path[kPathChars - 1] = L'\0';
    return true;
}

// The two failures are kept apart because callers weigh them differently: EnumAllBB carries on
// when a class has no device set, while EnumAllHub gives up on either.
enum class Listing { kDone, kNoSet, kNoInterface };

// Records of every device of the class that `accept` takes, with the path
// of the interface of the same index.
template <class Accept>
Listing AddDevicesOf(const GUID& interfaceClass, CBBTree::RecordMap* map, Accept accept) {
    devicelib::DeviceSet set(InterfaceSet(interfaceClass));
    if (!set.valid()) return Listing::kNoSet;
    SP_DEVINFO_DATA devInfo{};
    devInfo.cbSize = sizeof devInfo;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.get(), i, &devInfo); ++i) {
        // A refused device still uses up its index, which keeps the device index and the interface
        // index in step for those that follow.
        if (!accept(devInfo.DevInst)) continue;
        CBBTree::DeviceRecord record{};
        record.dwDevInst = devInfo.DevInst;
        // Giving up here leaves the records added so far in the map.
        if (!InterfacePath(set.get(), interfaceClass, i, record.szDevPath)) return Listing::kNoInterface;
        (*map)[record.dwDevInst] = record;
    }
    return Listing::kDone;
}

// Level and port of a first location path that holds "USBROOT": the '#'s
// after it, and the number after the path's last '('. False without
// "USBROOT": both stay as they are.
bool LevelAndPortOfPath(const std::wstring& path, DWORD* level, DWORD* port) {
    // For "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)" the count starts at "USBROOT", so the
    // two '#' before it are left out: level 2, port 2.
    const std::size_t root = path.find(L"USBROOT");
    if (root == std::wstring::npos) return false;
    DWORD hashes = 0;
    for (std::size_t i = root; i < path.size(); ++i)
        if (path[i] == L'#') ++hashes;
    *level = hashes;
    *port = static_cast<DWORD>(devicelib::PortOfToken(path));
    return true;
}

// The level of a device whose location paths cannot be read: one more
// than the ancestors below the first one whose instance id holds "ROOT".
DWORD LevelByAncestors(DWORD devInst, const char* name) {
    // Starts at 1 for a device directly on a root hub. With one external hub between, that hub
    // raises it to 2 and the root hub's id ends the climb, the same level the location path would
    // give. An ancestor whose id cannot be read is logged and not counted, but the climb goes on
    // above it.
    DWORD level = 1;
    DEVINST current = devInst;
    DEVINST parent = 0;
    while (CM_Get_Parent(&parent, current, 0) == CR_SUCCESS && parent != 0) {
        CONFIGRET result = CR_SUCCESS;
        const std::wstring id = InstanceIdOf(parent, &result);
        if (result != CR_SUCCESS) {
            Log(LOG_LEVEL_ERROR, name, "Get Device ID Failed,Error Code:%d\n", result);
        } else if (id.find(L"ROOT") != std::wstring::npos) {
            break;
        } else {
            ++level;
        }
        current = parent;
    }
    return level;
}

enum class Fallback { kNone, kByAncestors };

// Fills VID, PID, level and port of a record from the device's properties.
// The hardware ids come first; false only when the fallback for a device
// without location paths cannot find its port.
bool ReadIdentity(CBBTree::DeviceRecord* record, Fallback fallback, const char* name) {
    std::vector<std::wstring> ids;
    ReadStrings(record->dwDevInst, DEVPKEY_Device_HardwareIds, kIdsBytes, &ids);
    const std::wstring first = ids.empty() ? std::wstring() : ids.front();
    LogW(LOG_LEVEL_INFO, name, L"HwID:%s\n", first);
    devicelib::IdsOfHardwareId(first.c_str(), record->szVid, record->szPid);

    std::vector<std::wstring> paths;
    // The fallback depends on the read itself failing. A path list that was read but is empty or
    // lacks "USBROOT" still counts as success, and level and port keep the values the record came
    // with.
    if (ReadStrings(record->dwDevInst, DEVPKEY_Device_LocationPaths, kIdsBytes, &paths)) {
        if (!paths.empty()) LevelAndPortOfPath(paths.front(), &record->dwLevel, &record->dwPort);
        return true;
    }
    if (fallback == Fallback::kNone) return true;

    record->dwLevel = LevelByAncestors(record->dwDevInst, name);
    std::vector<std::wstring> info;
    if (!ReadStrings(record->dwDevInst, DEVPKEY_Device_LocationInfo, kLocationInfoBytes, &info)) {
        Log(LOG_LEVEL_ERROR, name, "Get Location Info Failed,Error Code:%d\n", GetLastError());
        return false;
    }
    const std::wstring text = info.empty() ? std::wstring() : info.front();
    record->dwPort = static_cast<DWORD>(devicelib::PortOfLocationInfo(text));
    // Port 0 stands for "not found" here, so the record is rejected instead of being linked under
    // a port that does not exist.
    if (record->dwPort == 0) {
        LogW(LOG_LEVEL_ERROR, name, L"Get Port Failed!! Location Info:%s\n", text);
        return false;
    }
    return true;
}

// Formats one line into the 128-byte line buffer. A line that does not fit
// is cut, and keeps its line end so that the next line starts on its own.
template <class... A>
std::string FormatLine(const char* format, const A&... args) {
    char line[kLineBytes] = {};
    const int wanted = platform::FormatToBuffer(line, sizeof line, format, args...);
    std::string text(line, strnlen(line, sizeof line - 1));
    // A return value of 128 or more means the text was cut to 127 characters, the last of which is
    // then overwritten with the line end. A line of exactly 127 fits and is left alone.
    if (wanted < 0 || static_cast<std::size_t>(wanted) >= sizeof line) text.back() = '\n';
    return text;
}

}  // namespace

// One unreadable interface path or one failed identity fails the whole listing, not just that
// device. A class without a device set is tolerated, and finding no billboard at all returns
// false, which lets GetTreeStr stop before it looks at hubs.
bool CBBTree::EnumAllBB() {
    const char* name = "CBBTree::EnumAllBB";
    CBillBoardFilter filter;
    if (AddDevicesOf(GUID_DEVINTERFACE_USB_DEVICE, &m_billboards,
                     [&](DWORD devInst) { return filter.Filter(devInst); }) == Listing::kNoInterface)
        return false;
    // Devices registered under our own class are billboard devices whatever
    // their compatible ids say; the first listing wins for a device in both.
    RecordMap registered;
    if (AddDevicesOf(GUID_DEVINTERFACE_USB_MOVANTA_BILLBOARD, &registered, [](DWORD) { return true; }) ==
        Listing::kNoInterface)
        return false;
    // emplace does nothing for a key already in the map, which is what lets the first listing win.
    for (const auto& [devInst, record] : registered) m_billboards.emplace(devInst, record);
    if (m_billboards.empty()) return false;
    for (auto& [devInst, record] : m_billboards) {
        if (!ReadIdentity(&record, Fallback::kByAncestors, name)) return false;
        record.dwIsBB = 1;
    }
    return true;
}

bool CBBTree::EnumAllHub() {
    const char* name = "CBBTree::EnumAllHub";
    Log(LOG_LEVEL_DETAIL, name, "EnumAllHub\n");
    RecordMap found;
    switch (AddDevicesOf(GUID_DEVINTERFACE_USB_HUB, &found, [](DWORD) { return true; })) {
    case Listing::kNoSet:
        Log(LOG_LEVEL_ERROR, name, "SetupDiGetClassDevs failed %d\n", GetLastError());
        return false;
    case Listing::kNoInterface:
        return false;
    case Listing::kDone:
        break;
    }
    for (auto& [devInst, record] : found) {
        std::vector<std::wstring> ids;
        ReadStrings(devInst, DEVPKEY_Device_HardwareIds, kIdsBytes, &ids);
        const bool rootHub = !ids.empty() && ids.front().find(L"ROOT_HUB") != std::wstring::npos;
        // A root hub skips the identity read and keeps level and port 0 from its zeroed record;
        // PrintNode derives the root's column from that level.
        if (!rootHub) ReadIdentity(&record, Fallback::kNone, name);
        record.dwIsBB = 0;
        m_hubs[devInst] = record;
    }
    return !m_hubs.empty();
}

// Needs m_hubs filled. A hub is a root when its parent, normally the host controller, is not
// itself in the hub map. With no hubs the result is false, which is how a failed EnumAllHub comes
// to light in GetTreeStr.
bool CBBTree::FindRoots() {
    for (const auto& [devInst, record] : m_hubs) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, devInst, 0) != CR_SUCCESS) return false;
        if (m_hubs.count(parent)) continue;
        auto root = std::make_unique<TreeNode>();
        root->record = record;
        m_roots[devInst] = std::move(root);
    }
    return !m_roots.empty();
}

bool CBBTree::GetDeviceDetailInfo(DWORD devInst, DeviceRecord* record) {
    const char* name = "CBBTree::GetDeviceDetailInfo";
    *record = DeviceRecord{};
    record->dwDevInst = devInst;
    std::vector<std::wstring> ids;
    // Unlike in ReadIdentity, unreadable hardware ids are an error here, so they are read once
    // beforehand to check.
    if (!ReadStrings(devInst, DEVPKEY_Device_HardwareIds, kIdsBytes, &ids)) {
        Log(LOG_LEVEL_ERROR, name, "Get HardWareID Failed,ErrorCode:0x%x\n", GetLastError());
        return false;
    }
    return ReadIdentity(record, Fallback::kByAncestors, name);
}

bool CBBTree::GetBBTreeNode(RecordMap* nodes) {
    const char* name = "CBBTree::GetBBTreeNode";
    for (const auto& [devInst, record] : m_billboards) {
        (*nodes)[devInst] = record;
        DEVINST current = devInst;
        DEVINST parent = 0;
        while (CM_Get_Parent(&parent, current, 0) == CR_SUCCESS && parent != 0) {
            // Roots stay out of the node map because they already have tree nodes of their own;
            // AddChildren attaches the collected records beneath them.
            if (m_roots.count(parent)) break;
            // A billboard can itself be an ancestor of another one. Its stored record is copied so
            // that dwIsBB stays 1; a record read afresh has it at 0.
            if (auto bb = m_billboards.find(parent); bb != m_billboards.end()) {
                (*nodes)[parent] = bb->second;
            } else {
                DeviceRecord ancestor{};
                if (!GetDeviceDetailInfo(parent, &ancestor)) {
                    Log(LOG_LEVEL_ERROR, name, "Get Device(DevInst:%d) Detail Info Failed\n", parent);
                    return false;
                }
                (*nodes)[parent] = ancestor;
            }
            current = parent;
        }
    }
    return !nodes->empty();
}

// Scans the whole map for records whose parent is this node, then recurses into each one found.
// Children are keyed by port, so a second child with the same port replaces the first.
bool CBBTree::AddChildren(TreeNode* node, const RecordMap& nodes) {
    for (const auto& [devInst, record] : nodes) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, devInst, 0) != CR_SUCCESS) return false;
        if (parent != node->record.dwDevInst) continue;
        auto child = std::make_unique<TreeNode>();
        child->record = record;
        child->parent = node;
        // The plain pointer is taken before the move, which empties `child`; the recursion below
        // still needs the node.
        TreeNode* added = child.get();
        node->children[record.dwPort] = std::move(child);
        if (!AddChildren(added, nodes)) return false;
    }
    return true;
}

// Must run after all the children are linked, since whether a child is the last one is known only
// then. PrintNode uses the flag to draw the connecting bars.
void CBBTree::MarkSiblings(TreeNode* node) {
    for (auto it = node->children.begin(); it != node->children.end(); ++it) {
        it->second->hasNextSibling = std::next(it) != node->children.end() ? 1 : 0;
        MarkSiblings(it->second.get());
    }
}

bool CBBTree::PrintNode(const TreeNode& node, std::vector<std::string>* lines) {
    const DeviceRecord& r = node.record;
    std::string line;
    if (node.parent == nullptr) {
        DEVINST controller = 0;
        if (CM_Get_Parent(&controller, r.dwDevInst, 0) != CR_SUCCESS) return false;
        std::vector<std::wstring> service;
        DWORD bus = 0, address = 0;
        if (!ReadStrings(controller, DEVPKEY_Device_Service, kServiceBytes, &service) ||
            !ReadNumber(controller, DEVPKEY_Device_BusNumber, &bus) ||
            !ReadNumber(controller, DEVPKEY_Device_Address, &address))
            return false;
        // For a PCI controller the address holds the device number in the high word and the
        // function in the low one: bus 0 with address 0x00140000 prints as 0.20.0.
        line = FormatLine("ROOT HUB - %ws (BDF:%d.%d.%d)\n", service.empty() ? std::wstring() : service.front(), bus,
                          address >> 16, address & 0xFFFF);
    } else {
        // A node's own bar stands at column 2 * level + 5. A level 2 node is indented by 9, and if
        // its level 1 parent has a next sibling, a '|' goes into column 7, right below the
        // parent's bar, to lead down to that sibling. The check against the width keeps the write
        // inside the indent when an ancestor's level is not below the node's.
        const std::size_t width = 2 * static_cast<std::size_t>(r.dwLevel) + 5;
        std::string indent(width, ' ');
        for (const TreeNode* up = node.parent; up != nullptr; up = up->parent) {
            const std::size_t column = 2 * static_cast<std::size_t>(up->record.dwLevel) + 5;
            if (up->hasNextSibling && column < width) indent[column] = '|';
        }
        line = r.dwIsBB ? FormatLine("%s|__Port:%d, Name:%s, DevInst:%d, VID:%ws PID:%ws\n", indent, r.dwPort,
                                     "BillBoard", r.dwDevInst, r.szVid, r.szPid)
                        : FormatLine("%s|__Port:%d, DevInst:%d, VID:%ws PID:%ws\n", indent, r.dwPort, r.dwDevInst,
                                     r.szVid, r.szPid);
    }
    m_textLength += static_cast<DWORD>(line.size());
    lines->push_back(std::move(line));
    for (const auto& [port, child] : node.children)
        if (!PrintNode(*child, lines)) return false;
    return true;
}

bool CBBTree::GetTreeStr(char* buffer, DWORD* size) {
    const char* name = "CBBTree::GetTreeStr";
    Log(LOG_LEVEL_DETAIL, name, "Enter ------------------------------->\n");
    auto exit = [name](bool result) {
        Log(LOG_LEVEL_DETAIL, name, "Exit <-------------------------------\n");
        return result;
    };
    // When a step below fails, *size is left untouched, so a caller that starts it at 0 can tell a
    // failure from a size answer.
    if (size == nullptr) return exit(false);
    m_billboards.clear();
    m_roots.clear();
    m_textLength = 0;

    if (!EnumAllBB()) return exit(false);
    EnumAllHub();
    if (!FindRoots()) return exit(false);
    RecordMap nodes;
    if (!GetBBTreeNode(&nodes)) return exit(false);
    for (auto& [devInst, root] : m_roots)
        if (!AddChildren(root.get(), nodes)) return exit(false);
    for (auto& [devInst, root] : m_roots) MarkSiblings(root.get());

    std::vector<std::string> lines;
    for (const auto& [devInst, root] : m_roots) {
        if (!PrintNode(*root, &lines)) return exit(false);
        lines.emplace_back("\n");
        m_textLength += 2;  // one byte more than the line holds: the caller's NUL
    }
    if (lines.empty()) return exit(false);
    // True is returned only when the text was copied. A null or too small buffer gets the needed
    // size and false. With one root and lines of 40 and 50 bytes the size is 40 + 50 + 2 = 92, of
    // which 91 are written; the terminator is left to the caller.
    if (buffer != nullptr && *size >= m_textLength) {
        char* out = buffer;
        for (const std::string& line : lines) {
            std::memcpy(out, line.data(), line.size());
            out += line.size();
        }
        return exit(true);
    }
    *size = m_textLength;
    return exit(false);
}
