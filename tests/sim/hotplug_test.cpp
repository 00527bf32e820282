// Devices that leave, return, are disabled and enabled, on the virtual clock.
#include <gtest/gtest.h>

#include <cwctype>

#include "bench_fixture.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

namespace {

using benchtest::DeviceId;
using benchtest::WithInterface;

// The same GUID twice: tests query with the binary form and write the text form to the registry.
// Both must change together, along with the literals in the malformed-GUID, registry and
// path-suffix tests below.
const GUID kBillboardClass = {0xC0AD63CB, 0x1B3D, 0x47EC, {0x87, 0xC2, 0x08, 0xC1, 0x05, 0x88, 0xB0, 0xB9}};
const wchar_t kBillboardText[] = L"{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}";

// Enumeration order: xhci 1, root 2, hub 3, bb 4, child 5 (the file lists the
// hub before its root hub; the tree puts parents first).
std::string Bench(const std::string& hotplug, const std::string& bbExtra = "") {
    // hotplug is a whole JSON object. bbExtra lands right after the billboard's port value, so it
    // has to begin with a comma. With "{}" no delays are given, and a disable or enable takes
    // effect without any Sleep.
    return R"({
  "hotplug": )" + hotplug + R"(,
  "devices": [
    {"id": "xhci", "kind": "hostController", "instanceId": "PCI\\XHCI\\0"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "bb", "kind": "billboard", "parent": "hub", "port": 2)" + bbExtra + R"(},
    {"id": "child", "kind": "hub", "parent": "hub", "port": 3, "vid": "1A40", "pid": "0101"}
  ]
})";
}

// The tests name devices by the literal devinsts 1 to 5, which follow from the tree in Bench;
// adding or moving a device there renumbers them.
class Hotplug : public benchtest::BenchTest {
protected:
    // Disables or enables through SetupAPI, as the program does.
    static BOOL Change(DWORD devInst, DWORD stateChange) {
        // DIGCF_PRESENT is left out because a disabled node is no longer present, yet Change has
        // to find it again to enable it.
        HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        BOOL ok = FALSE;
        DWORD error = ERROR_NO_SUCH_DEVINST;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            if (data.DevInst != devInst) continue;
            SP_PROPCHANGE_PARAMS params{};
            // The header's cbSize is that of the header alone; the size of the whole structure
            // goes to SetupDiSetClassInstallParamsW. InstallFunction has to name the function that
            // the class installer is then called with.
            params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
            params.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
            params.StateChange = stateChange;
            params.Scope = DICS_FLAG_GLOBAL;
            // The parameters must be stored on the device before the installer runs, since it
            // reads the new state from them. If storing them fails, the installer is not called.
            ok = SetupDiSetClassInstallParamsW(set, &data, &params.ClassInstallHeader, sizeof params) &&
                 SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &data);
            // Read at once, because the cleanup below may overwrite the thread's last error;
            // SetLastError puts it back for the caller. It means something only when Change
            // returns FALSE.
            error = GetLastError();
            break;
        }
        SetupDiDestroyDeviceInfoList(set);
        SetLastError(error);
        return ok;
    }

    static void WriteInterfaceGuid(DWORD devInst) {
        platform::RegistrySetString(L"SYSTEM\\CurrentControlSet\\Enum\\" + DeviceId(devInst) + L"\\Device Parameters",
                                    L"DeviceInterfaceGUID", kBillboardText);
    }

    static std::vector<DWORD> Present() {
        return benchtest::Query(nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    }
};

TEST_F(Hotplug, DisableRemovesTheNodeWithItsInterfacesAndChildrenAndEnableRestoresThem) {
    Start(Bench("{}"));
    ASSERT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HUB), (std::vector<DWORD>{2, 3, 5}));
    ASSERT_TRUE(Change(3, DICS_DISABLE));
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HUB), (std::vector<DWORD>{2}));
    EXPECT_EQ(Present(), (std::vector<DWORD>{1, 2}));
    ULONG status = 0, problem = 0;
    // The disabled node can still be asked for its status and gives a problem code, but its child
    // has left the tree and is not found at all.
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, 3, 0), CR_SUCCESS);
    EXPECT_EQ(problem, CM_PROB_DISABLED);
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 5, 0), CR_NO_SUCH_DEVNODE);

    ASSERT_TRUE(Change(3, DICS_ENABLE));
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HUB), (std::vector<DWORD>{2, 3, 5}));
    EXPECT_EQ(Present(), (std::vector<DWORD>{1, 2, 3, 4, 5}));
}

// Enabling succeeds at once, but the interface appears only when the virtual clock reaches 300 ms:
// still missing at 299, there one millisecond later.
TEST_F(Hotplug, EnableWaitsForTheNodesEnableDelay) {
    Start(Bench(R"({"enableDelayMs": 300})"));
    ASSERT_TRUE(Change(4, DICS_DISABLE));
    ASSERT_TRUE(Change(4, DICS_ENABLE));
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_DEVICE), (std::vector<DWORD>{3, 5}));
    Sleep(299);
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_DEVICE), (std::vector<DWORD>{3, 5}));
    Sleep(1);
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_DEVICE), (std::vector<DWORD>{3, 4, 5}));
}

TEST_F(Hotplug, AStateChangeNeedsAnElevatedProcess) {
    Start(Bench("{}"));
    auto plain = std::make_unique<platform::Process>();
    plain->SetElevated(false);
    platform::ScopedProcess in(*plain);
    EXPECT_FALSE(Change(4, DICS_DISABLE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_DEVICE), (std::vector<DWORD>{3, 4, 5}));
}

// The return delay counts from the moment of leaving, not from the request: the hub is present at
// 0, gone at 20, still gone at 519 and back at 520.
TEST_F(Hotplug, AResetLeavesAndReturnsAfterTheBenchsDelays) {
    Start(Bench(R"({"resetLeaveMs": 20, "resetReturnMs": 500})"));
    sim::Bench* bench = sim::Bench::Current();
    ASSERT_EQ(bench->Reset(3), ERROR_SUCCESS);
    EXPECT_EQ(Present().size(), 5u);
    Sleep(20);
    EXPECT_EQ(Present(), (std::vector<DWORD>{1, 2}));  // the hub took its children along
    Sleep(499);
    EXPECT_EQ(Present(), (std::vector<DWORD>{1, 2}));
    Sleep(1);
    EXPECT_EQ(Present(), (std::vector<DWORD>{1, 2, 3, 4, 5}));
    EXPECT_EQ(GetTickCount(), 520u);
}

TEST_F(Hotplug, AReturningDeviceGetsANewDevInstWhenTheBenchSaysSo) {
    Start(Bench(R"({"keepDevInst": false})"));
    sim::Bench* bench = sim::Bench::Current();
    std::wstring id = DeviceId(4);
    ASSERT_EQ(bench->Replug(4, 0, 100), ERROR_SUCCESS);
    EXPECT_EQ(bench->Replug(4, 0, 100), ERROR_NO_SUCH_DEVINST);  // it is away
    Sleep(100);
    // The bench id finds the device again after its number changed. Five devices held 1 to 5, so
    // the next number is 6; the instance id stays the same, and the old number no longer leads to
    // it.
    DWORD now = bench->Tree().DevInstOf("bb");
    EXPECT_EQ(now, 6u);
    EXPECT_EQ(DeviceId(now), id);
    EXPECT_EQ(DeviceId(4), L"");
    DEVINST parent = 0;
    EXPECT_EQ(CM_Get_Parent(&parent, now, 0), CR_SUCCESS);
    EXPECT_EQ(parent, 3u);
}

// What was read of a node before the hub's return (its parent) is read anew
// after it: the children name the hub's new devinst.
TEST_F(Hotplug, TheChildrenOfAReturningHubNameItsNewDevInst) {
    Start(Bench(R"({"keepDevInst": false})"));
    sim::Bench* bench = sim::Bench::Current();
    DEVINST parent = 0;
    ASSERT_EQ(CM_Get_Parent(&parent, 5, 0), CR_SUCCESS);
    ASSERT_EQ(parent, 3u);
    ASSERT_EQ(bench->Replug(3, 0, 100), ERROR_SUCCESS);
    EXPECT_EQ(CM_Get_Parent(&parent, 5, 0), CR_NO_SUCH_DEVNODE);
    Sleep(100);
    const DWORD hub = bench->Tree().DevInstOf("hub");
    const DWORD child = bench->Tree().DevInstOf("child");
    ASSERT_NE(hub, 3u);
    ASSERT_EQ(CM_Get_Parent(&parent, child, 0), CR_SUCCESS);
    EXPECT_EQ(parent, hub);
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_HUB), (std::vector<DWORD>{2, hub, child}));
}

TEST_F(Hotplug, ADeviceKeptAwayByItsFaultKnobsNeverReturns) {
    Start(Bench("{}", R"(, "faults": {"neverReturn": true})"));
    // The replug itself is accepted and the device leaves after 10 ms. Its return would be due at
    // 20 ms, so 10 seconds of virtual time rule out a late one.
    ASSERT_EQ(sim::Bench::Current()->Replug(4, 10, 10), ERROR_SUCCESS);
    Sleep(10000);
    EXPECT_EQ(Present(), (std::vector<DWORD>{1, 2, 3, 5}));
}

// The node takes up the value when it starts, so neither the write nor the disable shows it; only
// the enable does.
TEST_F(Hotplug, AnInterfaceGuidWrittenToTheHardwareKeyTakesEffectAtTheNextEnable) {
    Start(Bench("{}"));
    WriteInterfaceGuid(4);
    EXPECT_TRUE(WithInterface(kBillboardClass).empty());  // not before the restart
    ASSERT_TRUE(Change(4, DICS_DISABLE));
    EXPECT_TRUE(WithInterface(kBillboardClass).empty());
    ASSERT_TRUE(Change(4, DICS_ENABLE));
    EXPECT_EQ(WithInterface(kBillboardClass), (std::vector<DWORD>{4}));
    auto paths = benchtest::Paths(kBillboardClass);
    ASSERT_EQ(paths.size(), 1u);
    // 39 characters are the '#' and a GUID of 38: 32 digits, 4 dashes and 2 braces. The path ends
    // in lower case though the registry value is upper case.
    EXPECT_EQ(paths[0].substr(paths[0].size() - 39), L"#{c0ad63cb-1b3d-47ec-87c2-08c10588b0b9}");
    EXPECT_EQ(WithInterface(GUID_DEVINTERFACE_USB_DEVICE), (std::vector<DWORD>{3, 4, 5}));  // still there too
}

TEST_F(Hotplug, OnlyWinUsbBoundNodesTakeAnInterfaceGuid) {
    Start(Bench("{}"));
    WriteInterfaceGuid(3);  // a hub
    ASSERT_TRUE(Change(3, DICS_DISABLE));
    ASSERT_TRUE(Change(3, DICS_ENABLE));
    EXPECT_TRUE(WithInterface(kBillboardClass).empty());
}

TEST_F(Hotplug, AMalformedInterfaceGuidAddsNothing) {
    Start(Bench("{}"));
    platform::RegistrySetString(L"SYSTEM\\CurrentControlSet\\Enum\\" + DeviceId(4) + L"\\Device Parameters",
                                L"DeviceInterfaceGUID", L"C0AD63CB-1B3D-47EC-87C2-08C10588B0B9");
    ASSERT_TRUE(Change(4, DICS_DISABLE));
    ASSERT_TRUE(Change(4, DICS_ENABLE));
    EXPECT_TRUE(WithInterface(kBillboardClass).empty());
}

TEST_F(Hotplug, ARegisteredGuidFromTheBenchIsThereFromTheStart) {
    Start(Bench("{}", R"(, "registry": {"DeviceInterfaceGUID": "{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}"})"));
    EXPECT_EQ(WithInterface(kBillboardClass), (std::vector<DWORD>{4}));
}

TEST_F(Hotplug, ANonElevatedMachineGivesItsProcessesNonElevatedTokens) {
    Start(R"({"machine": {"elevated": false}, "devices": []})");
    EXPECT_FALSE(platform::DefaultProcess().Elevated());
    EXPECT_FALSE(sim::Bench::Current()->NewProcess()->Elevated());
    // The default process outlives the bench, so stopping has to undo the machine's setting, or
    // later tests would run without elevation.
    sim::StopBench();
    EXPECT_TRUE(platform::DefaultProcess().Elevated());
}

TEST_F(Hotplug, FaultKnobsOfTheBenchReachTheDevice) {
    // Requests and read-backs are counted separately, and n counts from 1. Only the second request
    // gets error 31, and the delay of 7 comes with it all the same.
    Start(Bench("{}", R"(, "faults": {"failRequest": [{"n": 2, "error": 31}], "delayUs": 7, "busyMs": 100,
                                      "corruptReadBack": {"n": 2, "xor": 1, "index": 1}})"));
    auto knobs = sim::Bench::Current()->Faults("bb");
    ASSERT_NE(knobs, nullptr);
    EXPECT_EQ(knobs->OnRequest().error, 0u);
    auto second = knobs->OnRequest();
    EXPECT_EQ(second.error, 31u);
    EXPECT_EQ(second.delayUs, 7u);
    EXPECT_EQ(knobs->OnRequest().error, 0u);
    EXPECT_TRUE(knobs->BusyAt(99));
    EXPECT_FALSE(knobs->BusyAt(100));
    // With busyMs 100 the device is busy at 99 and free at 100. The refused request at 99 leaves
    // the count at 3, so the one at 100 is the fourth.
    EXPECT_TRUE(knobs->OnRequestAt(99).busy);
    EXPECT_EQ(knobs->RequestCount(), 3u) << "a request the busy device refuses is not counted";
    const auto after = knobs->OnRequestAt(100);
    EXPECT_FALSE(after.busy);
    EXPECT_EQ(after.delayUs, 7u);
    EXPECT_EQ(knobs->RequestCount(), 4u);
    BYTE data[3] = {1, 2, 3};
    // Only the second read-back changes data[1]: 2 xor 1 gives 3. The third leaves it at 3;
    // another xor would have turned it back to 2.
    knobs->OnReadBack(data);
    EXPECT_EQ(data[1], 2);
    knobs->OnReadBack(data);
    EXPECT_EQ(data[1], 3);
    knobs->OnReadBack(data);
    EXPECT_EQ(data[1], 3);
}

TEST_F(Hotplug, AReturningDeviceIsBusyAgainForItsBusyTime) {
    Start(Bench("{}", R"(, "faults": {"busyMs": 50})"));
    auto knobs = sim::Bench::Current()->Faults("bb");
    // The device leaves at 0 and returns at 1000. Its busy time starts afresh at the return, so it
    // is busy at 1000 and free at 1050.
    ASSERT_EQ(sim::Bench::Current()->Replug(4, 0, 1000), ERROR_SUCCESS);
    Sleep(1000);
    EXPECT_TRUE(knobs->BusyAt(GetTickCount64()));
    EXPECT_FALSE(knobs->BusyAt(GetTickCount64() + 50));
}

// Stands behind a node and records what was opened.
class RecordingModel : public sim::IDeviceModel {
public:
    std::vector<std::wstring> opened;
    std::shared_ptr<platform::IDeviceFile> Open(const platform::DeviceInterfaceInfo& interface, sim::ArrivalStamp,
                                                DWORD, DWORD, DWORD* error) override {
        opened.push_back(interface.path);
        *error = ERROR_BUSY;
        return nullptr;
    }
};

TEST_F(Hotplug, InterfacePathsOpenOnlyWhilePresentAndOnlyWithADeviceBehindThem) {
    Start(Bench("{}"));
    platform::IDeviceTree* tree = platform::CurrentDeviceTree();
    // Paths come in enumeration order: hub 3, billboard 4, child 5, so index 1 is the billboard.
    std::wstring path = benchtest::Paths(GUID_DEVINTERFACE_USB_DEVICE)[1];  // the billboard's
    sim::Bench::Current()->Tree().SetModel("bb", nullptr);  // no device behind it
    DWORD error = 0;
    EXPECT_EQ(tree->OpenInterface(path, 0, 0, &error), nullptr);
    EXPECT_EQ(error, ERROR_NOT_SUPPORTED);

    auto model = std::make_shared<RecordingModel>();
    sim::Bench::Current()->Tree().SetModel("bb", model);
    // The lookup ignores case, but the model is given the path in the tree's own spelling, which
    // is why opened holds path and not upper.
    std::wstring upper = path;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    EXPECT_EQ(tree->OpenInterface(upper, 0, 0, &error), nullptr);
    EXPECT_EQ(error, ERROR_BUSY);
    EXPECT_EQ(model->opened, (std::vector<std::wstring>{path}));

    ASSERT_TRUE(Change(4, DICS_DISABLE));
    EXPECT_EQ(tree->OpenInterface(path, 0, 0, &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(model->opened.size(), 1u);
}

}  // namespace
