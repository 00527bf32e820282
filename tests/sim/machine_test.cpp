// A whole machine built from a bench file and seen through SetupAPI and the
// Configuration Manager.
#include <gtest/gtest.h>

#include <cwctype>

#include "bench_fixture.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

namespace {

using benchtest::DeviceId;
using benchtest::Paths;
using benchtest::Query;
using benchtest::Strings;
using benchtest::WithInterface;

// The HID device interface class; bridgeHid, devinst 8, is the one node listed under it.
const GUID kHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Enumeration order (and so devinsts): xhci 1, root 2, hub1 3, other 4,
// bb 5, hub2 6, bridge 7, bridgeHid 8, i2c0 9, i2c1 10.
const char kWorkbench[] = R"({
  "machine": {"arch": "x64", "os": {"productName": "Windows 11 Pro", "ubr": 4169}},
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub1", "kind": "makerHub", "parent": "root", "port": 1},
    {"id": "hub2", "kind": "makerHub", "parent": "root", "port": 2, "usb": 2},
    {"id": "other", "kind": "hub", "parent": "hub1", "port": 4, "vid": "05e3", "pid": "0610", "usb": 2},
    {"id": "bb", "kind": "billboard", "parent": "hub1", "port": 2},
    {"id": "bridge", "kind": "usbDevice", "parent": "hub2", "port": 3, "pid": "7299", "class": 3},
    {"id": "bridgeHid", "kind": "hid", "parent": "bridge"},
    {"id": "i2c0", "kind": "pchI2c", "pciId": "A0E8", "slot": 21},
    {"id": "i2c1", "kind": "pchI2c", "pciId": "A0E9", "slot": 21, "function": 1}
  ]
})";

class Machine : public benchtest::BenchTest {
protected:
    // An error converts to true, so a bench that fails to start ends the test here with its
    // message, and the test body is skipped.
    void SetUp() override {
        BenchTest::SetUp();
        sim::BenchError e = sim::StartBench(WriteBench(kWorkbench));
        ASSERT_FALSE(e) << e.message;
    }
};

// A hub below the root is a USB device too, so 3, 4 and 6 stand in both lists, while the root hub
// is listed as a hub alone. The HID node, a child of a USB device, is in neither.
TEST_F(Machine, EachInterfaceClassListsItsNodes) {
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HOST_CONTROLLER), (std::vector<DWORD>{1}));
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HUB), (std::vector<DWORD>{2, 3, 4, 6}));
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_DEVICE), (std::vector<DWORD>{3, 4, 5, 6, 7}));
    EXPECT_EQ(WithInterface(kHid), (std::vector<DWORD>{8}));
}

TEST_F(Machine, InterfacePathsFollowTheInstanceIds) {
    std::wstring hub1 = DeviceId(3);
    ASSERT_EQ(hub1.rfind(L"USB\\VID_E4A2&PID_8101\\5&", 0), 0u) << hub1;
    EXPECT_EQ(hub1.substr(hub1.size() - 4), L"&0&1");
    // Builds the path by the Windows rule: the device prefix, the instance ID in lower case with
    // each backslash turned into #, then the GUID of the interface class.
    std::wstring expected = L"\\\\?\\";
    for (wchar_t c : hub1) expected += c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c));
    expected += L"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
    auto hubs = Paths(GUID_DEVINTERFACE_USB_HUB);
    ASSERT_EQ(hubs.size(), 4u);
    // The root hub, devinst 2, is first in the list, so hub1 is at index 1.
    EXPECT_EQ(hubs[1], expected);
    auto hid = Paths(kHid);
    ASSERT_EQ(hid.size(), 1u);
    EXPECT_EQ(hid[0].rfind(L"\\\\?\\hid#vid_e4a2&pid_7299#6&", 0), 0u) << hid[0];
}

TEST_F(Machine, OneInstanceIdGivesThatNodeAlone) {
    std::wstring billboard = DeviceId(5);
    // With DIGCF_DEVICEINTERFACE set, the second argument is a device instance ID and not an
    // enumerator's name, which narrows the set to that one node.
    EXPECT_EQ(Query(nullptr, billboard.c_str(), DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE | DIGCF_PRESENT),
              (std::vector<DWORD>{5}));
}

TEST_F(Machine, TheSystemClassHoldsThePchControllers) {
    auto system = Query(&GUID_DEVCLASS_SYSTEM, nullptr, DIGCF_PRESENT);
    ASSERT_EQ(system, (std::vector<DWORD>{9, 10}));
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_SYSTEM, nullptr, nullptr, DIGCF_PRESENT);
    SP_DEVINFO_DATA data{};
    // SetupAPI needs cbSize filled in before the call. Index 1 below picks the second controller,
    // devinst 10.
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &data));
    EXPECT_EQ(data.ClassGuid, GUID_DEVCLASS_SYSTEM);
    WCHAR text[128];
    DWORD required = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_DEVICEDESC, nullptr,
                                                  reinterpret_cast<BYTE*>(text), sizeof text, &required));
    EXPECT_STREQ(text, L"Intel(R) Serial IO I2C Host Controller - A0E9");
    // The size is in bytes and includes the terminator.
    EXPECT_EQ(required, (std::wcslen(text) + 1) * sizeof(WCHAR));
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(DeviceId(10).rfind(L"PCI\\VEN_8086&DEV_A0E9&", 0), 0u);
}

TEST_F(Machine, PropertiesDescribeTheTopology) {
    EXPECT_EQ(Strings(5, DEVPKEY_Device_HardwareIds),
              (std::vector<std::wstring>{L"USB\\VID_E4A2&PID_8152&REV_0100", L"USB\\VID_E4A2&PID_8152"}));
    EXPECT_EQ(Strings(5, DEVPKEY_Device_CompatibleIds).back(), L"USB\\Class_11");
    EXPECT_EQ(Strings(3, DEVPKEY_Device_CompatibleIds).front(), L"USB\\USB30_HUB");
    EXPECT_EQ(Strings(6, DEVPKEY_Device_CompatibleIds).front(), L"USB\\USB20_HUB");
    EXPECT_EQ(Strings(4, DEVPKEY_Device_HardwareIds).back(), L"USB\\VID_05E3&PID_0610");
    // The hub number counts hubs in enumeration order: root 1, hub1 2, other 3, hub2 4. The
    // billboard on port 2 of hub1 is therefore at port 2 of hub 2, and the bridge on port 3 of
    // hub2 at port 3 of hub 4.
    EXPECT_EQ(Strings(5, DEVPKEY_Device_LocationInfo), (std::vector<std::wstring>{L"Port_#0002.Hub_#0002"}));
    EXPECT_EQ(Strings(7, DEVPKEY_Device_LocationInfo), (std::vector<std::wstring>{L"Port_#0003.Hub_#0004"}));
    // PCI(1400) is device 20, written 14 in hex, and function 0. The ports on the way down follow:
    // 1 for hub1, then 2 for the billboard.
    EXPECT_EQ(Strings(5, DEVPKEY_Device_LocationPaths),
              (std::vector<std::wstring>{L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)"}));
    EXPECT_EQ(Strings(1, DEVPKEY_Device_Service), (std::vector<std::wstring>{L"USBXHCI"}));
    EXPECT_EQ(Strings(5, DEVPKEY_Device_Service), (std::vector<std::wstring>{L"WINUSB"}));
    EXPECT_EQ(Strings(8, DEVPKEY_Device_HardwareIds).front(), L"HID\\VID_E4A2&PID_7299&REV_0100");

    DWORD address = 0;
    ULONG size = sizeof address;
    DEVPROPTYPE type = 0;
    ASSERT_EQ(CM_Get_DevNode_PropertyW(1, &DEVPKEY_Device_Address, &type, reinterpret_cast<BYTE*>(&address), &size, 0),
              CR_SUCCESS);
    EXPECT_EQ(address, 0x140000u);  // device 20, function 0
    // The call writes the size back, so it is set to the buffer's size again before the next use.
    size = sizeof address;
    ASSERT_EQ(CM_Get_DevNode_PropertyW(5, &DEVPKEY_Device_Address, &type, reinterpret_cast<BYTE*>(&address), &size, 0),
              CR_SUCCESS);
    // For a USB device the address is the port it sits on, not a PCI location.
    EXPECT_EQ(address, 2u);

    // The byte-size protocol: a short buffer reports the size it needs.
    BYTE small[8];
    size = sizeof small;
    EXPECT_EQ(CM_Get_DevNode_PropertyW(5, &DEVPKEY_Device_LocationPaths, &type, small, &size, 0), CR_BUFFER_SMALL);
    // A string list ends with an empty string, so the 45 characters of the path need two
    // terminators, 47 characters in all.
    EXPECT_EQ(size, (std::wcslen(L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(2)") + 2) * sizeof(WCHAR));
}

TEST_F(Machine, ParentsWalkToTheTopAndNoFurther) {
    std::vector<DEVINST> walk;
    DEVINST at = 8, parent = 0;
    // Climbs from the HID node through bridge, hub2 and the root hub to the host controller. The
    // call that fails there ends the loop, so parent is used only after a success.
    while (CM_Get_Parent(&parent, at, 0) == CR_SUCCESS) {
        walk.push_back(parent);
        at = parent;
    }
    EXPECT_EQ(walk, (std::vector<DEVINST>{7, 6, 2, 1}));
    EXPECT_EQ(CM_Get_Parent(&parent, 1, 0), CR_NO_SUCH_DEVNODE);
    EXPECT_NE(DeviceId(2).find(L"ROOT_HUB30"), std::wstring::npos);
    EXPECT_EQ(CM_Get_Parent(&parent, 9, 0), CR_NO_SUCH_DEVNODE);  // the PCH controllers sit at the top too
}

TEST_F(Machine, MachineFactsAndRegistrySeedsAreInstalled) {
    // The product name has to agree in the machine facts and in the registry, since code may read
    // either one.
    EXPECT_EQ(platform::Machine().productName, L"Windows 11 Pro");
    std::wstring product;
    DWORD ubr = 0;
    EXPECT_TRUE(platform::RegistryGetString(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName", &product));
    EXPECT_TRUE(platform::RegistryGetDword(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR", &ubr));
    EXPECT_EQ(product, L"Windows 11 Pro");
    EXPECT_EQ(ubr, 4169u);
    EXPECT_TRUE(platform::RegistryKeyExists(L"SYSTEM\\CurrentControlSet\\Enum\\" + DeviceId(5) + L"\\Device Parameters"));
}

TEST_F(Machine, StoppingUninstallsEverything) {
    sim::StopBench();
    EXPECT_EQ(sim::Bench::Current(), nullptr);
    EXPECT_TRUE(WithInterface(GUID_DEVINTERFACE_USB_HUB).empty());
    EXPECT_FALSE(platform::RegistryKeyExists(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
    // With no bench installed, the machine facts are the defaults of a fresh MachineFacts.
    EXPECT_EQ(platform::Machine().productName, platform::MachineFacts{}.productName);
}

TEST_F(Machine, TwoSimulatedProcessesShareTheTreeAndTheRegistry) {
    sim::Bench* bench = sim::Bench::Current();
    auto first = bench->NewProcess();
    auto second = bench->NewProcess();
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Enum\\" + DeviceId(5) + L"\\Device Parameters";
    {
        // This scope makes the first process current for the registry calls and ends before the
        // second takes over. The value read further down therefore came through the shared
        // registry, not through a handle the two have in common.
        platform::ScopedProcess in(*first);
        HKEY h = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_WRITE, &h), ERROR_SUCCESS);
        DWORD one = 1;
        RegSetValueExW(h, L"Seen", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
        RegCloseKey(h);
    }
    platform::ScopedProcess in(*second);
    DWORD seen = 0;
    EXPECT_TRUE(platform::RegistryGetDword(key, L"Seen", &seen));
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HUB), (std::vector<DWORD>{2, 3, 4, 6}));
    EXPECT_EQ(second->OpenHandleCount(), 0u);  // the sets were this process's and are closed
}

}  // namespace
