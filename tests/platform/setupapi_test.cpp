/*
 * Drives the device-setup and configuration-manager calls against a small device tree held in
 * memory. The fixture installs a fake tree of four nodes; a test then asks for a device set, picks
 * elements out of it by index and passes them back to read properties, interface paths and keys,
 * or to change a device's state. The tree, the process's elevation and the registry are shared by
 * the whole test program, so teardown puts them back after each test. Failures are checked as a
 * return value plus the last error, which has to be read before another call can replace it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/device_tree.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/win_errors.h"

namespace {

using platform::DeviceNode;

// A tree the test lays out node by node, recording state changes.
class FakeTree : public platform::IDeviceTree {
public:
    // Tests edit this directly after setup, and the platform sees the edit at its next query
    // because both share the same object.
    std::vector<DeviceNode> nodes;
    // Holds the devinst and the requested state, true for enable, in call order.
    std::vector<std::pair<DWORD, bool>> changes;
    // What ChangeState returns; a test sets an error here to see it come back through the class
    // installer.
    DWORD changeResult = ERROR_SUCCESS;

    std::vector<DeviceNode> Nodes() const override { return nodes; }
    // Searches in list order and copies the first match out. When nothing matches, *node is left
    // as it was and the false result is the sole signal.
    bool Node(DWORD devInst, DeviceNode* node) const override {
        for (const auto& n : nodes)
            if (n.devInst == devInst) {
                *node = n;
                return true;
            }
        return false;
    }
    // The request is recorded before the result is returned, so a change that is told to fail
    // still appears in the list. The node's own present and disabled flags stay as they are.
    DWORD ChangeState(DWORD devInst, bool enable) override {
        changes.emplace_back(devInst, enable);
        return changeResult;
    }
    // Both power calls give the same fixed error for any node, and opening an interface fails too.
    // These tests need the tree's description of devices, not device traffic.
    DWORD GetPowerEnable(DWORD, BYTE*) const override { return 4201; }
    DWORD SetPowerEnable(DWORD, BYTE) override { return 4201; }
    std::shared_ptr<platform::IDeviceFile> OpenInterface(const std::wstring&, DWORD, DWORD, DWORD* error) override {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
};

// Shared by the hub node and the interface detail test, so the path that is read back is compared
// with the very text the node was given.
const wchar_t kHubPath[] = L"\\\\?\\usb#vid_e4a2&pid_8101#5&1&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// The device most tests look at. It sits at index 2 of the fixture's node list but has devinst 3,
// and its parent link of 2 leads to the root hub.
DeviceNode Hub() {
    DeviceNode n;
    n.devInst = 3;
    n.parent = 2;
    n.instanceId = L"USB\\VID_E4A2&PID_8101\\5&1&0&2";
    n.setupClass = GUID_DEVCLASS_USB;
    n.description = L"Generic SuperSpeed USB Hub";
    n.hardwareIds = {L"USB\\VID_E4A2&PID_8101&REV_0100", L"USB\\VID_E4A2&PID_8101"};
    n.compatibleIds = {L"USB\\USB30_HUB", L"USB\\Class_09"};
    n.locationInfo = L"Port_#0002.Hub_#0001";
    n.locationPaths = {L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)"};
    n.address = 2;
    n.busNumber = 0;
    n.service = L"USBHUB3";
    n.driver = platform::BoundDriver::Hub;
    // Two interface classes on one node. A query for the hub class has to pick the first and pass
    // over the second.
    n.interfaces = {{GUID_DEVINTERFACE_USB_HUB, kHubPath},
                    {GUID_DEVINTERFACE_USB_DEVICE, L"\\\\?\\usb#vid_e4a2&pid_8101#5&1&0&2#{a5dcbf10-...}"}};
    n.hardwareKey = L"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_E4A2&PID_8101\\5&1&0&2\\Device Parameters";
    return n;
}

// The top of the parent chain, so no parent is set. Description, ids, service and location are
// left out as well, which the tests for missing properties depend on.
DeviceNode Top() {
    DeviceNode n;
    n.devInst = 1;
    n.instanceId = L"PCI\\VEN_8086&DEV_A0ED\\3&1&0&A0";
    n.setupClass = GUID_DEVCLASS_USB;
    return n;
}

// Has a hub interface like the hub below it, and comes earlier in the tree. In a set of hub
// interfaces it is therefore element 0 and the hub is element 1.
DeviceNode RootHub() {
    DeviceNode n;
    n.devInst = 2;
    n.parent = 1;
    n.instanceId = L"USB\\ROOT_HUB30\\4&1&0";
    n.setupClass = GUID_DEVCLASS_USB;
    n.interfaces = {{GUID_DEVINTERFACE_USB_HUB, L"\\\\?\\usb#root_hub30#4&1&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"}};
    return n;
}

// A node of the system class, which keeps class queries apart from the three USB ones. The
// instance id is the same for each devinst passed in, so two of these are told apart by devinst
// alone.
DeviceNode I2c(DWORD devInst, bool present) {
    DeviceNode n;
    n.devInst = devInst;
    n.instanceId = L"PCI\\VEN_8086&DEV_A0E8\\3&1&0&A8";
    n.setupClass = GUID_DEVCLASS_SYSTEM;
    n.description = L"Intel(R) Serial IO I2C Host Controller - A0E8";
    n.present = present;
    return n;
}

class SetupApi : public ::testing::Test {
protected:
    // The order is part of the fixture: indexes 0 to 3 hold devinsts 1 to 4. Tests reach into
    // nodes[2] for the hub and expect set members in this order.
    void SetUp() override {
        tree = std::make_shared<FakeTree>();
        tree->nodes = {Top(), RootHub(), Hub(), I2c(4, true)};
        platform::SetDeviceTree(tree);
    }
    // Elevation and the registry are reset here even though few tests touch them, because a test
    // that drops elevation would otherwise make later key writes and state changes fail.
    void TearDown() override {
        platform::SetDeviceTree(nullptr);
        platform::DefaultProcess().SetElevated(true);
        platform::ResetRegistry();
    }

    // The devinsts of a set, in order.
    static std::vector<DWORD> Members(HDEVINFO set) {
        std::vector<DWORD> out;
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        // The loop stops at the first failure of any kind. The check after it separates a normal
        // end of the list from a refused handle or structure, which would otherwise look like a
        // short or empty set.
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) out.push_back(data.DevInst);
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
        return out;
    }

    // A failed lookup is reported but does not stop the test; the caller then gets a zeroed
    // element whose DevInst is 0.
    static SP_DEVINFO_DATA Element(HDEVINFO set, DWORD index) {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set, index, &data));
        return data;
    }

    std::shared_ptr<FakeTree> tree;
};

// Runs one query per row and compares the devinsts, order included. The set is destroyed within
// each pass, so rows do not depend on one another.
TEST_F(SetupApi, SetsHoldTheNodesThatMatchTheirKindOfQuery) {
    struct Case {
        const char* what;
        const GUID* guid;
        const wchar_t* enumerator;
        DWORD flags;
        std::vector<DWORD> members;
    };
    // In the interface query the GUID names an interface class, so nodes 1 and 4, which have no
    // interfaces, drop out. In the system row it names a setup class. The instance id is given in
    // lower case and still finds node 3, so ids compare without regard to case. The enumerator
    // "USB" matches the first part of the id: nodes 2 and 3 begin with it, while 1 and 4 begin
    // with "PCI" although node 1 is of the USB class.
    const Case cases[] = {
        {"hub interfaces", &GUID_DEVINTERFACE_USB_HUB, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, {2, 3}},
        {"system class", &GUID_DEVCLASS_SYSTEM, nullptr, DIGCF_PRESENT, {4}},
        {"one instance, all classes", nullptr, L"usb\\vid_e4a2&pid_8101\\5&1&0&2",
         DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, {3}},
        {"an enumerator", nullptr, L"USB", DIGCF_ALLCLASSES | DIGCF_PRESENT, {2, 3}},
        {"all", nullptr, nullptr, DIGCF_ALLCLASSES, {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HDEVINFO set = SetupDiGetClassDevsW(c.guid, c.enumerator, nullptr, c.flags);
        ASSERT_NE(set, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Members(set), c.members);
        EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    }
}

// The same class query with and without the present flag. Node 9 differs from node 4 only in being
// absent, so the flag alone accounts for the different members.
TEST_F(SetupApi, PresentOnlyLeavesOutNodesThatAreNotPresent) {
    tree->nodes.push_back(I2c(9, false));
    HDEVINFO all = SetupDiGetClassDevsW(&GUID_DEVCLASS_SYSTEM, nullptr, nullptr, 0);
    HDEVINFO present = SetupDiGetClassDevsW(&GUID_DEVCLASS_SYSTEM, nullptr, nullptr, DIGCF_PRESENT);
    EXPECT_EQ(Members(all), (std::vector<DWORD>{4, 9}));
    EXPECT_EQ(Members(present), (std::vector<DWORD>{4}));
    SetupDiDestroyDeviceInfoList(all);
    SetupDiDestroyDeviceInfoList(present);
}

// A query can succeed and still leave a nonzero last error. Callers have to judge success by the
// handle, not by GetLastError.
TEST_F(SetupApi, OneInstanceAcrossAllClassesLeavesNotAllAssignedBehind) {
    // Cleared first so that the value checked below must come from the query.
    SetLastError(0);
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, L"USB\\VID_E4A2&PID_8101\\5&1&0&2", nullptr,
                                        DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
    SetupDiDestroyDeviceInfoList(set);
}

// The two failures have different causes. With neither a GUID nor the all-classes flag there is
// nothing to select by, which is a bad parameter; a full instance id that no node carries is bad
// data.
TEST_F(SetupApi, BadQueriesAreRefused) {
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, L"USB\\VID_1234&PID_0001\\9", nullptr,
                                   DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

// Having no tree is not an error for a set query: the handle is valid and enumeration ends at
// once. A question about a particular devinst does fail, since there is no node to find.
TEST_F(SetupApi, WithoutATreeEverySetIsEmpty) {
    platform::SetDeviceTree(nullptr);
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Members(set).empty());
    SetupDiDestroyDeviceInfoList(set);
    DEVINST parent = 0;
    EXPECT_EQ(CM_Get_Parent(&parent, 3, 0), CR_NO_SUCH_DEVNODE);
}

// Membership is fixed when the set is made, while property values are read from the tree at the
// time of the call. Both halves matter to a caller that keeps a set across a device change.
TEST_F(SetupApi, ASetIsASnapshotAndItsPropertiesAreLive) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    // The rename comes before the erase because erasing index 1 moves the hub from index 2 to
    // index 1.
    tree->nodes[2].description = L"Renamed";
    tree->nodes.erase(tree->nodes.begin() + 1);  // the root hub goes away
    EXPECT_EQ(Members(set), (std::vector<DWORD>{2, 3}));

    SP_DEVINFO_DATA hub = Element(set, 1);
    // The size argument below is sizeof text, a byte count, and not the 64 characters the array
    // holds.
    WCHAR text[64];
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &hub, SPDRP_DEVICEDESC, nullptr,
                                                  reinterpret_cast<BYTE*>(text), sizeof text, nullptr));
    EXPECT_STREQ(text, L"Renamed");
    // The root hub is still element 0 of the set although its node has left the tree, so
    // enumeration succeeds and the property read is what reports the loss.
    SP_DEVINFO_DATA gone = Element(set, 0);
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &gone, SPDRP_DEVICEDESC, nullptr,
                                                   reinterpret_cast<BYTE*>(text), sizeof text, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
    SetupDiDestroyDeviceInfoList(set);
}

// Puts a destroyed handle, null, INVALID_HANDLE_VALUE and an invented value through the set calls
// and expects the same refusal from each.
TEST_F(SetupApi, HandlesAreCheckedAndDieWithTheirSet) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_SYSTEM, nullptr, nullptr, DIGCF_PRESENT);
    // Taken while the set is alive, so that the element passed later is a real one and the handle
    // is what is wrong.
    SP_DEVINFO_DATA data = Element(set, 0);
    ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));

    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    DWORD size = 0;
    // Left zeroed, so its header size is not valid either. The invalid-handle error expected below
    // therefore means the handle is checked before the parameters.
    SP_PROPCHANGE_PARAMS params{};
    for (HDEVINFO bad : {set, static_cast<HDEVINFO>(nullptr), INVALID_HANDLE_VALUE, ULongToHandle(0x7777)}) {
        EXPECT_FALSE(SetupDiEnumDeviceInfo(bad, 0, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetupDiEnumDeviceInterfaces(bad, nullptr, &GUID_DEVINTERFACE_USB_HUB, 0, &iface));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(bad, &iface, nullptr, 0, &size, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(bad, &data, SPDRP_ADDRESS, nullptr, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(SetupDiOpenDevRegKey(bad, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetupDiSetClassInstallParamsW(bad, &data, &params.ClassInstallHeader, sizeof params));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, bad, &data));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // For the first handle in the list this is a second destroy, which must fail like the
        // others and not release anything twice.
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// A set is not an ordinary kernel handle: CloseHandle must turn it away without side effects, so
// the enumeration and the real destroy afterwards still work.
TEST_F(SetupApi, CloseHandleRefusesASetAndLeavesItUsable) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_SYSTEM, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(set)) << "only SetupDiDestroyDeviceInfoList destroys a set";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data)) << "the set is still there";
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Callers state which structure layout they were built with through cbSize, and a size that
// differs in either direction is refused. A null structure is a different error from one of the
// wrong size.
TEST_F(SetupApi, StructureSizesAreChecked) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    // Four bytes too small here and four too large for the interface structure below, so neither a
    // "big enough" nor a "not too big" test would be sufficient; the size must match exactly.
    data.cbSize = sizeof data - 4;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface + 4;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, 0, &iface));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    // A correctly sized structure is filled first, because the detail calls that follow need a
    // real interface to reach their own checks.
    iface.cbSize = sizeof iface;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, 0, &iface));
    std::vector<BYTE> buffer(512);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize describes the fixed structure, not the buffer. The 512 bytes have room for the path,
    // so cbSize is left as the reason for each refusal.
    for (DWORD wrong : {0u, 6u, 12u}) {
        detail->cbSize = wrong;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, 512, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER) << wrong;
    }
    DWORD size = 0;
    // A null buffer is accepted together with size 0, which is how the length is asked for. Null
    // with a nonzero size contradicts itself and is refused.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 100, &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    SetupDiDestroyDeviceInfoList(set);
}

// The first call, without a buffer, fails on purpose and reports the bytes needed; the second,
// with a buffer of that size and cbSize filled in, returns the path.
TEST_F(SetupApi, InterfaceDetailTakesTwoCalls) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVINFO_DATA hub = Element(set, 1);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &hub, &GUID_DEVINTERFACE_USB_HUB, 0, &iface));
    EXPECT_EQ(iface.InterfaceClassGuid, GUID_DEVINTERFACE_USB_HUB);
    EXPECT_EQ(iface.Flags, SPINT_ACTIVE);
    // Passing the element limits the search to that device. The hub has two interfaces but one of
    // this class, so index 1 is already past the end.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &hub, &GUID_DEVINTERFACE_USB_HUB, 1, &iface));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    // Fetched again because the failed call above was given the same structure, and the detail
    // calls should start from a successful result.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &hub, &GUID_DEVINTERFACE_USB_HUB, 0, &iface));

    DWORD size = 0;
    // The owner is filled in even by the sizing call that fails, so a caller can learn the device
    // before it has the path.
    SP_DEVINFO_DATA owner{};
    owner.cbSize = sizeof owner;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &size, &owner));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // Four bytes for cbSize, then the path and its terminator, with no padding counted at the end.
    // The path has 72 characters, so with two-byte characters this is 4 + 73 * 2 = 150.
    const DWORD expected = 4 + (std::wcslen(kHubPath) + 1) * sizeof(WCHAR);
    EXPECT_EQ(size, expected);
    EXPECT_EQ(owner.DevInst, 3u);

    std::vector<BYTE> buffer(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // Must be set before the call, since the zeroed buffer would be refused for its structure size
    // and never get as far as the length check.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size - 1, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, kHubPath);

    // Across the set the root hub's interface comes first, the hub's second.
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, 1, &iface));
    // The buffer from before can be reused as it is: this is the same interface, so the size is
    // the same and cbSize is still in place.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, nullptr, nullptr));
    EXPECT_STREQ(detail->DevicePath, kHubPath);
    SetupDiDestroyDeviceInfoList(set);
}

// For each property: ask for the size, try one byte too few, then read with room to spare. Lengths
// are in bytes and include terminators, and the type is reported even when the buffer is too
// small.
TEST_F(SetupApi, RegistryPropertiesUseTheByteSizeProtocol) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVINFO_DATA hub = Element(set, 1);
    struct Case {
        DWORD property;
        DWORD type;
        std::wstring text;  // wide text with its NULs, or empty for a DWORD
        DWORD number;
    };
    // A plain string ends with one NUL. A list ends each entry with a NUL and adds another to
    // close the list, so the location path list with its one entry has two at the end. Hub() sets
    // no driver text; the value expected for it is the class GUID followed by a numbered suffix.
    const Case cases[] = {
        {SPDRP_DEVICEDESC, REG_SZ, std::wstring(L"Generic SuperSpeed USB Hub") + L'\0', 0},
        {SPDRP_HARDWAREID, REG_MULTI_SZ,
         std::wstring(L"USB\\VID_E4A2&PID_8101&REV_0100") + L'\0' + L"USB\\VID_E4A2&PID_8101" + L'\0' + L'\0', 0},
        {SPDRP_COMPATIBLEIDS, REG_MULTI_SZ, std::wstring(L"USB\\USB30_HUB") + L'\0' + L"USB\\Class_09" + L'\0' + L'\0',
         0},
        {SPDRP_SERVICE, REG_SZ, std::wstring(L"USBHUB3") + L'\0', 0},
        {SPDRP_CLASSGUID, REG_SZ, std::wstring(L"{36FC9E60-C465-11CF-8056-444553540000}") + L'\0', 0},
        {SPDRP_DRIVER, REG_SZ, std::wstring(L"{36FC9E60-C465-11CF-8056-444553540000}\\0003") + L'\0', 0},
        {SPDRP_LOCATION_INFORMATION, REG_SZ, std::wstring(L"Port_#0002.Hub_#0001") + L'\0', 0},
        {SPDRP_LOCATION_PATHS, REG_MULTI_SZ, std::wstring(L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)") + L'\0' + L'\0',
         0},
        {SPDRP_ADDRESS, REG_DWORD, L"", 2},
        {SPDRP_BUSNUMBER, REG_DWORD, L"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.property);
        // An empty text marks a DWORD row, which takes 4 bytes. Otherwise the row's own NULs are
        // counted: "USBHUB3" has 7 characters and one NUL, so 8 characters, or 16 bytes when a
        // character takes two.
        const DWORD size = c.text.empty() ? 4 : static_cast<DWORD>(c.text.size() * sizeof(WCHAR));
        DWORD type = 0, required = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &hub, c.property, &type, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(required, size);
        EXPECT_EQ(type, c.type);
        // The filler and the 8 spare bytes make an overrun visible. The last read is told about
        // the spare room, so it would be free to write there if it copied too much.
        std::vector<BYTE> buffer(size + 8, 0xCC);
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &hub, c.property, &type, buffer.data(), size - 1,
                                                       &required));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &hub, c.property, &type, buffer.data(), size + 8,
                                                      &required));
        // On success this is the length of the value, not the size of the buffer that was offered.
        EXPECT_EQ(required, size);
        if (c.text.empty()) {
            DWORD value = 0;
            std::memcpy(&value, buffer.data(), 4);
            EXPECT_EQ(value, c.number);
        } else {
            EXPECT_EQ(std::memcmp(buffer.data(), c.text.data(), size), 0);
        }
        EXPECT_EQ(buffer[size], 0xCC);  // nothing written past the value
    }
    SetupDiDestroyDeviceInfoList(set);
}

// Keeps three failures apart: a known property the device lacks, a property code that does not
// exist, and an element that is not in the set.
TEST_F(SetupApi, MissingAndUnknownRegistryPropertiesFail) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    SP_DEVINFO_DATA top = Element(set, 0);  // has no description, ids or service
    DWORD required = 0;
    // These are sizing calls, so a property that did exist would give ERROR_INSUFFICIENT_BUFFER
    // instead.
    for (DWORD property : {SPDRP_DEVICEDESC, SPDRP_HARDWAREID, SPDRP_SERVICE, SPDRP_DRIVER, SPDRP_LOCATION_PATHS}) {
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &top, property, nullptr, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA) << property;
    }
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &top, 0x3F, nullptr, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_REG_PROPERTY);
    // Copied from a real element so that its size and other fields are good and the unknown
    // devinst is the one thing wrong.
    SP_DEVINFO_DATA stranger = top;
    stranger.DevInst = 77;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &stranger, SPDRP_ADDRESS, nullptr, nullptr, 0, &required));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetupDiDestroyDeviceInfoList(set);
}

// Reads properties by devinst, without a set. The size argument is both input and output: room in
// bytes going in, length of the value coming out.
TEST_F(SetupApi, DevNodePropertiesCountBytes) {
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_HardwareIds, &type, nullptr, &size, 0), CR_BUFFER_SMALL);
    std::wstring ids = std::wstring(L"USB\\VID_E4A2&PID_8101&REV_0100") + L'\0' + L"USB\\VID_E4A2&PID_8101" + L'\0' + L'\0';
    EXPECT_EQ(size, ids.size() * sizeof(WCHAR));
    EXPECT_EQ(type, DEVPROP_TYPE_STRING_LIST);

    std::vector<BYTE> buffer(1024);
    // Has to be set again before each read, because the previous call replaced it with the length
    // of its value.
    size = 1024;
    ASSERT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_HardwareIds, &type, buffer.data(), &size, 0), CR_SUCCESS);
    EXPECT_EQ(size, ids.size() * sizeof(WCHAR));
    EXPECT_EQ(std::memcmp(buffer.data(), ids.data(), size), 0);

    size = 1024;
    ASSERT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_Address, &type, buffer.data(), &size, 0), CR_SUCCESS);
    EXPECT_EQ(type, DEVPROP_TYPE_UINT32);
    EXPECT_EQ(size, 4u);
    size = 1024;
    ASSERT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_LocationInfo, &type, buffer.data(), &size, 0), CR_SUCCESS);
    EXPECT_EQ(type, DEVPROP_TYPE_STRING);
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(buffer.data()), L"Port_#0002.Hub_#0001");
    // "USBHUB3" needs 8 characters with its terminator. Eight would be enough if the size counted
    // characters, but as bytes it is too small, and the call puts the needed byte count in its
    // place.
    size = 8;
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_Service, &type, buffer.data(), &size, 0), CR_BUFFER_SMALL);
    EXPECT_EQ(size, 8 * sizeof(WCHAR));

    size = 1024;
    EXPECT_EQ(CM_Get_DevNode_PropertyW(1, &DEVPKEY_Device_LocationInfo, &type, buffer.data(), &size, 0),
              CR_NO_SUCH_VALUE);
    // A missing value clears both outputs, so a stale size or type from the read before cannot be
    // mistaken for an answer.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, DEVPROP_TYPE_EMPTY);
    DEVPROPKEY otherSet = DEVPKEY_Device_HardwareIds;
    // Flips one bit of the GUID and keeps the property number, which shows that a key is matched
    // on both of its parts.
    otherSet.fmtid.Data1 ^= 1;
    size = 1024;
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, &otherSet, &type, buffer.data(), &size, 0), CR_NO_SUCH_VALUE);
}

// Each call has one thing wrong with it, so the code returned can be traced to that argument.
TEST_F(SetupApi, ConfigurationManagerRefusesBadArguments) {
    DEVPROPTYPE type = 0;
    ULONG size = 16;
    BYTE buffer[16];
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, nullptr, &type, buffer, &size, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_Address, nullptr, buffer, &size, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_Address, &type, nullptr, &size, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(3, &DEVPKEY_Device_Address, &type, buffer, &size, 1), CR_INVALID_FLAG);
    // Devinst 0 is not a possible devinst and is rejected as such, whereas 99 could be one but
    // names no node. The two get different codes.
    EXPECT_EQ(CM_Get_DevNode_PropertyW(0, &DEVPKEY_Device_Address, &type, buffer, &size, 0), CR_INVALID_DEVNODE);
    EXPECT_EQ(CM_Get_DevNode_PropertyW(99, &DEVPKEY_Device_Address, &type, buffer, &size, 0), CR_NO_SUCH_DEVNODE);
    WCHAR id[8];
    EXPECT_EQ(CM_Get_Device_IDW(3, nullptr, 8, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_Device_IDW(99, id, 8, 0), CR_NO_SUCH_DEVNODE);
    // Starts at a nonzero value so that the zero checked at the end must have been written by the
    // failed call.
    DEVINST parent = 5;
    EXPECT_EQ(CM_Get_Parent(nullptr, 3, 0), CR_INVALID_POINTER);
    EXPECT_EQ(CM_Get_Parent(&parent, 99, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(parent, 0u);
}

// Lengths count characters and must include the terminator. The id has 29 characters, so 29 is
// refused and 30 succeeds, in both the wide and the narrow form.
TEST_F(SetupApi, DeviceIdsNeedRoomForTheirTerminator) {
    const std::wstring id = L"USB\\VID_E4A2&PID_8101\\5&1&0&2";
    // Filled with '#' so that a terminator which was never written would show up in the comparison
    // and not pass as an existing zero.
    std::vector<WCHAR> wide(id.size() + 1, L'#');
    EXPECT_EQ(CM_Get_Device_IDW(3, wide.data(), static_cast<ULONG>(id.size()), 0), CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_IDW(3, wide.data(), static_cast<ULONG>(id.size() + 1), 0), CR_SUCCESS);
    EXPECT_EQ(std::wstring(wide.data()), id);

    std::vector<char> narrow(id.size() + 1, '#');
    EXPECT_EQ(CM_Get_Device_IDA(3, narrow.data(), static_cast<ULONG>(id.size()), 0), CR_BUFFER_SMALL);
    ASSERT_EQ(CM_Get_Device_IDA(3, narrow.data(), static_cast<ULONG>(id.size() + 1), 0), CR_SUCCESS);
    EXPECT_STREQ(narrow.data(), "USB\\VID_E4A2&PID_8101\\5&1&0&2");
}

// Climbs from the hub until the call fails: 3 gives 2, 2 gives 1, and 1 has no parent.
TEST_F(SetupApi, ParentsEndAtTheTop) {
    DEVINST at = 3, parent = 0;
    std::vector<DEVINST> walk;
    while (CM_Get_Parent(&parent, at, 0) == CR_SUCCESS) {
        walk.push_back(parent);
        // The climb keeps its position in a variable of its own, because the final failing call
        // sets parent to 0.
        at = parent;
    }
    EXPECT_EQ(walk, (std::vector<DEVINST>{2, 1}));
    EXPECT_EQ(CM_Get_Parent(&parent, 1, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_EQ(parent, 0u);
}

// A node that is not present can mean two things. If it is disabled it still answers, with a
// problem code; if it is not, it has left the bus and cannot be found.
TEST_F(SetupApi, StatusTellsStartedDisabledAndGoneApart) {
    ULONG status = 0, problem = 0;
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, 3, 0), CR_SUCCESS);
    // Masked to the bits under test, so other status bits may be set without failing the check.
    EXPECT_EQ(status & (DN_STARTED | DN_DRIVER_LOADED | DN_HAS_PROBLEM), DN_STARTED | DN_DRIVER_LOADED);
    EXPECT_EQ(problem, 0u);

    // Disabling is laid out as both flags together: the device stops being present, but the
    // disabled flag keeps its node reachable.
    tree->nodes[2].present = false;
    tree->nodes[2].disabled = true;
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, 3, 0), CR_SUCCESS);
    EXPECT_EQ(status & (DN_STARTED | DN_HAS_PROBLEM), DN_HAS_PROBLEM);
    EXPECT_EQ(problem, CM_PROB_DISABLED);

    tree->nodes[2].disabled = false;  // left the bus
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 3, 0), CR_NO_SUCH_DEVNODE);
    DEVINST parent = 0;
    EXPECT_EQ(CM_Get_Parent(&parent, 3, 0), CR_NO_SUCH_DEVNODE);
    // Node 3 is gone by now, yet the null pointer is what gets reported, so arguments are checked
    // before the node is looked up.
    EXPECT_EQ(CM_Get_DevNode_Status(nullptr, &problem, 3, 0), CR_INVALID_POINTER);
}

// Adds a set of hub interfaces and its hub element to the fixture. Changing a state takes two
// steps: parameters are stored with SetState, then SetupDiCallClassInstaller carries them out.
class ClassInstaller : public SetupApi {
protected:
    void SetUp() override {
        // The tree must be installed first; a set made without one would be empty and have no
        // element 1.
        SetupApi::SetUp();
        set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        hub = Element(set, 1);
    }
    void TearDown() override {
        // Destroyed before the base teardown removes the tree the set was made from.
        SetupDiDestroyDeviceInfoList(set);
        SetupApi::TearDown();
    }
    // Stores the request and changes no device. The tests run the installer after this returns,
    // when params no longer exists, so the set has to keep its own copy. A null target stores the
    // parameters for the set as a whole, and size can be overridden to pass a wrong length.
    BOOL SetState(DWORD change, SP_DEVINFO_DATA* target, DWORD size = sizeof(SP_PROPCHANGE_PARAMS)) {
        SP_PROPCHANGE_PARAMS params{};
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
        params.StateChange = change;
        params.Scope = DICS_FLAG_GLOBAL;
        return SetupDiSetClassInstallParamsW(set, target, &params.ClassInstallHeader, size);
    }

    HDEVINFO set = nullptr;
    SP_DEVINFO_DATA hub{};
};

// The stored direction arrives at the tree as a bool with the hub's devinst, one entry per
// installer call.
TEST_F(ClassInstaller, DisableAndEnableReachTheTree) {
    ASSERT_TRUE(SetState(DICS_DISABLE, &hub));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &hub));
    ASSERT_TRUE(SetState(DICS_ENABLE, &hub));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &hub));
    EXPECT_EQ(tree->changes, (std::vector<std::pair<DWORD, bool>>{{3, false}, {3, true}}));

    // No new SetState is needed: the enable request stored above is still in force after being
    // carried out. The error chosen by the tree comes back unchanged as the last error.
    tree->changeResult = ERROR_NO_SUCH_DEVINST;
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &hub));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
}

// Parameters stored without an element are found when the installer is run for a particular one,
// and the change goes to that element alone.
TEST_F(ClassInstaller, SetWideParametersServeEveryElement) {
    ASSERT_TRUE(SetState(DICS_DISABLE, nullptr));
    ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &hub));
    EXPECT_EQ(tree->changes, (std::vector<std::pair<DWORD, bool>>{{3, false}}));
}

// The order of the steps matters. The missing-parameters check has to come first, before anything
// is stored; the later ones need valid parameters in place so that they fail for their own reason.
TEST_F(ClassInstaller, RefusesWhatWindowsRefuses) {
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &hub));
    EXPECT_EQ(GetLastError(), ERROR_NO_CLASSINSTALL_PARAMS);
    EXPECT_FALSE(SetState(DICS_DISABLE, &hub, sizeof(SP_PROPCHANGE_PARAMS) - 4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Here the total length is right and the header's own cbSize is wrong, which gives a different
    // error from the short total above.
    SP_CLASSINSTALL_HEADER header{4, DIF_PROPERTYCHANGE};
    EXPECT_FALSE(SetupDiSetClassInstallParamsW(set, &hub, &header, sizeof(SP_PROPCHANGE_PARAMS)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);

    ASSERT_TRUE(SetState(DICS_DISABLE, &hub));
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    platform::DefaultProcess().SetElevated(false);
    EXPECT_FALSE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &hub));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Each refusal came before the tree was asked to do anything.
    EXPECT_TRUE(tree->changes.empty());
}

// Opening the key for writing depends on elevation, and a failed open returns INVALID_HANDLE_VALUE
// where other registry calls would use an error code.
TEST_F(SetupApi, TheHardwareKeyFollowsTheRegistrysElevationRule) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    SP_DEVINFO_DATA hub = Element(set, 1);
    platform::DefaultProcess().SetElevated(false);
    EXPECT_EQ(SetupDiOpenDevRegKey(set, &hub, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    platform::DefaultProcess().SetElevated(true);
    HKEY key = SetupDiOpenDevRegKey(set, &hub, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_WRITE);
    ASSERT_NE(key, INVALID_HANDLE_VALUE);
    const wchar_t value[] = L"{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}";
    // The size covers the whole array, terminator included, as a REG_SZ value should be stored.
    ASSERT_EQ(RegSetValueExW(key, L"DeviceInterfaceGUID", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    std::wstring stored;
    // Read back through the path given in Hub(), which shows that the opened key is the one the
    // node names and not merely some writable key.
    EXPECT_TRUE(platform::RegistryGetString(Hub().hardwareKey, L"DeviceInterfaceGUID", &stored));
    EXPECT_EQ(stored, value);

    // Elevation is on again at this point, so the refusal is about asking for the driver key and
    // not about access.
    EXPECT_EQ(SetupDiOpenDevRegKey(set, &hub, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    SetupDiDestroyDeviceInfoList(set);
}

// Needs no device tree, so it runs without the fixture. Text is produced in upper case and
// accepted in lower case as well.
TEST(GuidText, RoundTripsAndRefusesMalformedText) {
    std::wstring text = platform::GuidToText(GUID_DEVINTERFACE_USB_HUB);
    EXPECT_EQ(text, L"{F18A0E88-C30C-11D0-8815-00A0C906BED8}");
    GUID back{};
    ASSERT_TRUE(platform::GuidFromText(L"{f18a0e88-c30c-11d0-8815-00a0c906bed8}", &back));
    EXPECT_EQ(back, GUID_DEVINTERFACE_USB_HUB);
    // In turn: no braces, one digit short, a plus sign where a hyphen belongs, and a first
    // character that is not a hexadecimal digit.
    for (const wchar_t* bad : {L"F18A0E88-C30C-11D0-8815-00A0C906BED8", L"{F18A0E88-C30C-11D0-8815-00A0C906BED}",
                               L"{F18A0E88+C30C-11D0-8815-00A0C906BED8}", L"{G18A0E88-C30C-11D0-8815-00A0C906BED8}"})
        EXPECT_FALSE(platform::GuidFromText(bad, &back)) << bad;
}

}  // namespace
