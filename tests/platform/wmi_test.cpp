/*
 * Reads and writes a device's power enable byte through the WMI calls, with a fake device tree
 * behind them. SetUp installs the tree, looks the calls up by name in the loaded library and opens
 * the block that the tests use. A test then turns an instance id into an instance name and passes
 * it to the query or set call. The fixture keeps its own pointer to the tree, so tests can see a
 * write arrive and can make writes fail.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/device_tree.h"
#include "platform/modules.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

// Nodes with or without a power instance, and a switch that fails writes.
class FakeTree : public platform::IDeviceTree {
public:
    // A node given an enable value gets both the flag and an entry in power, even when it isn't
    // present. Without a value it gets neither.
    void Add(DWORD devInst, const std::wstring& instanceId, std::optional<BYTE> enable, bool present = true) {
        platform::DeviceNode node;
        node.devInst = devInst;
        node.instanceId = instanceId;
        node.present = present;
        node.hasPowerInstance = enable.has_value();
        nodes.push_back(node);
        if (enable) power[devInst] = *enable;
    }
    std::vector<platform::DeviceNode> Nodes() const override { return nodes; }
    // The output is left alone when no node matches.
    bool Node(DWORD devInst, platform::DeviceNode* node) const override {
        for (const auto& n : nodes) {
            if (n.devInst == devInst) {
                *node = n;
                return true;
            }
        }
        return false;
    }
    DWORD ChangeState(DWORD, bool) override { return ERROR_NOT_SUPPORTED; }
    DWORD GetPowerEnable(DWORD devInst, BYTE* enable) const override {
        auto it = power.find(devInst);
        if (it == power.end()) return ERROR_WMI_INSTANCE_NOT_FOUND;
        *enable = it->second;
        return ERROR_SUCCESS;
    }
    DWORD SetPowerEnable(DWORD devInst, BYTE enable) override {
        // Tested before the lookup, so the stored byte stays as it was when a write fails.
        if (failSets) return ERROR_GEN_FAILURE;
        auto it = power.find(devInst);
        if (it == power.end()) return ERROR_WMI_INSTANCE_NOT_FOUND;
        it->second = enable;
        return ERROR_SUCCESS;
    }
    // The tree offers no device files, so the caller gets an error code along with the null
    // pointer.
    std::shared_ptr<platform::IDeviceFile> OpenInterface(const std::wstring&, DWORD, DWORD, DWORD* error) override {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }

    std::vector<platform::DeviceNode> nodes;
    std::map<DWORD, BYTE> power;
    bool failSets = false;
};

// The five entry points, looked up as the program looks them up.
struct WmiApi {
    // The types are taken from the declarations, so a looked-up pointer is cast to the same
    // signature that the header gives.
    decltype(&WmiOpenBlock) open;
    decltype(&WmiCloseBlock) close;
    decltype(&WmiDevInstToInstanceNameW) name;
    decltype(&WmiQuerySingleInstanceW) query;
    decltype(&WmiSetSingleInstanceW) set;
};

class Wmi : public ::testing::Test {
protected:
    void SetUp() override {
        tree = std::make_shared<FakeTree>();
        // Three kinds of node: present with a power instance, present without one, and absent with
        // one. The 5 is the key under which tests look into the tree's power map.
        tree->Add(5, L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2", BYTE{1});
        tree->Add(6, L"USB\\VID_0BDA&PID_5411\\7&99&0&1", std::nullopt);
        tree->Add(7, L"USB\\VID_E4A2&PID_8153\\8&55&0&4", BYTE{1}, /*present=*/false);
        platform::SetDeviceTree(tree);
        advapi = LoadLibraryW(L"advapi32.dll");
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, so it must cope
        // with a block that was not opened.
        ASSERT_NE(advapi, nullptr);
        api.open = reinterpret_cast<decltype(api.open)>(GetProcAddress(advapi, "WmiOpenBlock"));
        api.close = reinterpret_cast<decltype(api.close)>(GetProcAddress(advapi, "WmiCloseBlock"));
        api.name = reinterpret_cast<decltype(api.name)>(GetProcAddress(advapi, "WmiDevInstToInstanceNameW"));
        api.query = reinterpret_cast<decltype(api.query)>(GetProcAddress(advapi, "WmiQuerySingleInstanceW"));
        api.set = reinterpret_cast<decltype(api.set)>(GetProcAddress(advapi, "WmiSetSingleInstanceW"));
        ASSERT_TRUE(api.open && api.close && api.name && api.query && api.set);
        GUID guid = MSPower_DeviceEnable_GUID;
        ASSERT_EQ(api.open(&guid, 0, &block), ERROR_SUCCESS);
    }
    void TearDown() override {
        // Closing comes before FreeLibrary, because the function pointers lead into the library.
        if (block) {
            EXPECT_EQ(api.close(block), ERROR_SUCCESS);
        }
        FreeLibrary(advapi);
        platform::SetDeviceTree(nullptr);
    }

    std::wstring InstanceName(const wchar_t* instanceId) {
        WCHAR name[260];
        std::wstring id(instanceId);
        ULONG needed = api.name(name, 260, id.data(), 0);
        // Three more than the id: two characters for the suffix "_0" and one for the terminator.
        EXPECT_EQ(needed, id.size() + 3);
        return name;
    }

    // Probe, then query; the Enable byte, or the error.
    ULONG QueryEnable(const std::wstring& name, BYTE* enable, ULONG* version = nullptr) {
        ULONG size = 0;
        ULONG error = api.query(block, name.c_str(), &size, nullptr);
        // The probe passes no buffer, so being told that the buffer is too small is the good
        // outcome. Another result is handed back with enable untouched.
        if (error != ERROR_INSUFFICIENT_BUFFER) return error;
        EXPECT_GT(size, sizeof(WNODE_HEADER));
        std::vector<BYTE> buffer(size);
        error = api.query(block, name.c_str(), &size, buffer.data());
        if (error != ERROR_SUCCESS) return error;
        const auto* wnode = reinterpret_cast<const WNODE_SINGLE_INSTANCE*>(buffer.data());
        EXPECT_EQ(wnode->WnodeHeader.BufferSize, size);
        EXPECT_TRUE(wnode->WnodeHeader.Guid == MSPower_DeviceEnable_GUID);
        EXPECT_LT(wnode->DataBlockOffset, size);
        EXPECT_EQ(wnode->SizeDataBlock, 1u);
        // The instance name the node carries: a byte count, then UTF-16LE.
        USHORT nameBytes = 0;
        // Copied bytewise, since nothing here promises that the offset is aligned for a USHORT.
        std::memcpy(&nameBytes, buffer.data() + wnode->OffsetInstanceName, 2);
        std::string utf16(reinterpret_cast<const char*>(buffer.data()) + wnode->OffsetInstanceName + 2, nameBytes);
        // The byte count doesn't include a terminator. The node carries the name as the caller
        // spelled it, so a query in lower case gets lower case back.
        EXPECT_EQ(platform::Utf16LeToWide(utf16), name);
        if (version) *version = wnode->WnodeHeader.Version;
        *enable = buffer[wnode->DataBlockOffset];
        return ERROR_SUCCESS;
    }

    std::shared_ptr<FakeTree> tree;
    HMODULE advapi = nullptr;
    WmiApi api{};
    WMIHANDLE block = nullptr;
};

TEST_F(Wmi, TheInstanceNameIsTheInstanceIdWithItsIndex) {
    std::wstring id = L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2";
    EXPECT_EQ(InstanceName(id.c_str()), id + L"_0");
    WCHAR small[8] = L"keep";
    // The id is far longer than 8 characters. The call reports the full size, and a caller can
    // retry with a larger buffer.
    EXPECT_EQ(api.name(small, 8, id.data(), 0), id.size() + 3) << "the size it needs";
    EXPECT_STREQ(small, L"keep") << "nothing written into a short buffer";
}

TEST_F(Wmi, QueryThenSetTheEnableByte) {
    std::wstring name = InstanceName(L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2");
    // Neither 0 nor 1, so the 1 below must have come from the query.
    BYTE enable = 0xEE;
    ULONG version = 0;
    ASSERT_EQ(QueryEnable(name, &enable, &version), ERROR_SUCCESS);
    EXPECT_EQ(enable, 1);

    // As a whole the value is not zero, but its low byte is 0x00, so the device must end up
    // disabled.
    DWORD off = 0x00000100;  // only the low byte is the Enable value
    ASSERT_EQ(api.set(block, name.c_str(), version, sizeof off, &off), ERROR_SUCCESS);
    // Looked up in the tree first and then through the query, so that a set and a query that agree
    // with each other but miss the tree would not pass.
    EXPECT_EQ(tree->power[5], 0);
    ASSERT_EQ(QueryEnable(name, &enable), ERROR_SUCCESS);
    EXPECT_EQ(enable, 0);
}

TEST_F(Wmi, InstanceNamesAreLookedUpIgnoringCase) {
    BYTE enable = 0;
    EXPECT_EQ(QueryEnable(L"usb\\vid_e4a2&pid_8152\\6&1a2b3c&0&2_0", &enable), ERROR_SUCCESS);
    EXPECT_EQ(enable, 1);
}

TEST_F(Wmi, NodesWithoutAnInstanceAreNotFound) {
    struct Case {
        const char* what;
        std::wstring name;
    };
    // The lookup needs the id, the suffix "_0", a node that is present and a power instance. These
    // names miss on one of them, and the error is the same throughout.
    const Case cases[] = {
        {"a node without a power instance", L"USB\\VID_0BDA&PID_5411\\7&99&0&1_0"},
        {"a node that is not present", L"USB\\VID_E4A2&PID_8153\\8&55&0&4_0"},
        {"another instance index", L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2_1"},
        {"no such node", L"USB\\VID_FFFF&PID_0000\\1_0"},
        {"no index", L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2"},
    };
    for (const Case& c : cases) {
        ULONG size = 0;
        EXPECT_EQ(api.query(block, c.name.c_str(), &size, nullptr), ERROR_WMI_INSTANCE_NOT_FOUND) << c.what;
        // The size stays 0, so a caller can't mistake a missing instance for a probe that worked.
        EXPECT_EQ(size, 0u) << c.what;
        DWORD on = 1;
        EXPECT_EQ(api.set(block, c.name.c_str(), 1, sizeof on, &on), ERROR_WMI_INSTANCE_NOT_FOUND) << c.what;
    }
}

TEST_F(Wmi, AShortBufferGetsTheSizeAndNothingElse) {
    std::wstring name = InstanceName(L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2");
    ULONG size = 0;
    ASSERT_EQ(api.query(block, name.c_str(), &size, nullptr), ERROR_INSUFFICIENT_BUFFER);
    // One byte too small, the closest miss there is. The fill value would show a partial write.
    std::vector<BYTE> buffer(size - 1, 0xAB);
    ULONG shortSize = size - 1;
    EXPECT_EQ(api.query(block, name.c_str(), &shortSize, buffer.data()), ERROR_INSUFFICIENT_BUFFER);
    // The call replaces the capacity passed in with the size it needs.
    EXPECT_EQ(shortSize, size);
    EXPECT_EQ(buffer[0], 0xAB);
}

TEST_F(Wmi, WritesNeedElevationAndCanFail) {
    std::wstring name = InstanceName(L"USB\\VID_E4A2&PID_8152\\6&1A2B3C&0&2");
    DWORD off = 0;
    {
        // A second process without elevation becomes the current one until this scope ends, and
        // the block is opened anew under it. Opening and reading still work there, and the set
        // call is what gets refused.
        platform::Process user;
        user.SetElevated(false);
        platform::ScopedProcess asUser(user);
        WMIHANDLE userBlock = nullptr;
        GUID guid = MSPower_DeviceEnable_GUID;
        ASSERT_EQ(api.open(&guid, 0, &userBlock), ERROR_SUCCESS);
        ULONG size = 0;
        ASSERT_EQ(api.query(userBlock, name.c_str(), &size, nullptr), ERROR_INSUFFICIENT_BUFFER) << "reading is open";
        EXPECT_EQ(api.set(userBlock, name.c_str(), 1, sizeof off, &off), ERROR_ACCESS_DENIED);
        EXPECT_EQ(api.close(userBlock), ERROR_SUCCESS);
    }
    // The refused write must not have reached the tree.
    EXPECT_EQ(tree->power[5], 1);
    tree->failSets = true;
    EXPECT_EQ(api.set(block, name.c_str(), 1, sizeof off, &off), ERROR_GEN_FAILURE);
    EXPECT_EQ(tree->power[5], 1);
    // failSets is still on, yet the error is about the argument: a data size of 0 is refused
    // before the tree is asked to write.
    EXPECT_EQ(api.set(block, name.c_str(), 1, 0, &off), ERROR_INVALID_PARAMETER);
}

TEST_F(Wmi, HandlesAndBlocksAreChecked) {
    GUID other = MSPower_DeviceEnable_GUID;
    // One changed byte at the end is enough to name an unknown block, so the whole GUID is
    // compared.
    other.Data4[7] ^= 0xFF;
    WMIHANDLE h = nullptr;
    EXPECT_EQ(api.open(&other, 0, &h), ERROR_WMI_GUID_NOT_FOUND);
    ASSERT_EQ(api.close(block), ERROR_SUCCESS);
    // A closed handle is no longer accepted, neither for a second close nor for a query.
    EXPECT_EQ(api.close(block), ERROR_INVALID_HANDLE);
    ULONG size = 0;
    // This name matches no node either. The error shows that the handle is checked before the
    // name.
    EXPECT_EQ(api.query(block, L"x_0", &size, nullptr), ERROR_INVALID_HANDLE);
    // TearDown closes a block that isn't null, and a further close of this one would fail its
    // check.
    block = nullptr;
}

}  // namespace
