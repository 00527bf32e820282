/*
 * Tests the registry calls on an in-memory registry that all simulated processes share. A key is
 * reached through handles that carry the access asked for at opening, and the calls return their
 * error code directly instead of setting the last error. Each test starts from a reset registry.
 * Helpers such as RegistrySetString and RegistryKeyExists work on paths under the machine hive
 * without a handle, which lets a test prepare or inspect keys beside the calls it checks.
 */
#include <gtest/gtest.h>

#include <cwchar>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

namespace {

// The elevated flag sits on the default process, which all tests share, so it is switched back on
// even after a test that never touched it.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { platform::ResetRegistry(); }
    void TearDown() override { platform::DefaultProcess().SetElevated(true); }

    // Creates the key, or opens it if it exists. The caller owns the returned handle and has to
    // close it.
    static HKEY Create(const wchar_t* path, REGSAM access = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, access, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
};

TEST_F(Registry, ValuesRoundTripWithTheSizeProtocol) {
    HKEY key = Create(L"System\\CurrentControlSet\\SERVICES\\KovUpx");
    DWORD refCount = 2;
    ASSERT_EQ(RegSetValueExW(key, L"RefCount", 0, REG_DWORD, reinterpret_cast<BYTE*>(&refCount), 4), 0);

    // Without a buffer the query only reports type and size. With a buffer of 2 bytes it fails
    // with ERROR_MORE_DATA and reports the 4 bytes needed.
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"refcount", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(size, 4u);

    BYTE small[2];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, L"RefCount", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);

    DWORD read = 0;
    // The size is both input and output: it must hold the buffer's length again before each read.
    size = sizeof read;
    EXPECT_EQ(RegQueryValueExW(key, L"RefCount", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size), 0);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(Registry, PathsIgnoreCaseAndKeepTheirSpelling) {
    RegCloseKey(Create(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
    HKEY key = nullptr;
    // The trailing backslash is accepted as well and names no further level.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\MICROSOFT\\windows nt\\currentversion\\", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nobody", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // The variable still held the handle closed above, so null shows that a failed open clears it.
    EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, AccessIsChecked) {
    RegCloseKey(Create(L"SYSTEM\\Test"));
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Test", 0, KEY_READ, &readOnly), 0);
    DWORD v = 1;
    // The process is elevated here; what refuses the write is the handle, which was opened for
    // reading only.
    EXPECT_EQ(RegSetValueExW(readOnly, L"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);

    // Writing the machine hive needs an elevated process; reading does not.
    platform::DefaultProcess().SetElevated(false);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Test", 0, KEY_WRITE, &key), ERROR_ACCESS_DENIED);
    // Only read access is asked for, but making a new key changes the hive, so it is refused like
    // a write.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\New", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(Registry, HandlesAreChecked) {
    HKEY key = Create(L"SYSTEM\\Test");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"X", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, ADeletedKeyRefusesItsOpenHandles) {
    HKEY key = Create(L"SYSTEM\\Services\\Gone");
    // An open handle doesn't stop the deletion. It stays in the table, answers ERROR_KEY_DELETED
    // from then on, and still has to be closed.
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Services\\Gone"), ERROR_SUCCESS);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(key, L"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    EXPECT_FALSE(platform::RegistryKeyExists(L"SYSTEM\\Services\\Gone"));
    RegCloseKey(key);
    // The parent of the deleted key, Services, is still there below SYSTEM.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM"), ERROR_ACCESS_DENIED) << "has subkeys";
}

// Paths come from outside (a bench's instance ids): a tree far deeper than
// any stack is deleted, held open and reset without running out of it.
TEST_F(Registry, AKeyTensOfThousandsOfLevelsDeepIsDeletedAndReset) {
    std::wstring path = L"SYSTEM";
    for (int i = 0; i < 50000; ++i) path += L"\\k";
    platform::RegistrySetString(path, L"Deep", L"yes");
    std::wstring value;
    ASSERT_TRUE(platform::RegistryGetString(path, L"Deep", &value));
    // The path has 6 + 50000 * 2 = 100006 characters, so half of it is 50003: "SYSTEM", 24998
    // levels and a closing backslash, which is ignored. The handle thus holds a key in the middle
    // of the tree.
    HKEY held = Create((path.substr(0, path.size() / 2)).c_str());
    // Removes the tree from its first level down, so the key held open far below is deleted with
    // it.
    platform::RegistryDeleteTree(L"SYSTEM\\k");
    EXPECT_FALSE(platform::RegistryKeyExists(path));
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(held, L"X", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    RegCloseKey(held);

    // The same depth is built once more, because the reset clears the tree by a separate call.
    platform::RegistrySetString(path, L"Deep", L"again");
    platform::ResetRegistry();
    EXPECT_FALSE(platform::RegistryKeyExists(path));
}

TEST_F(Registry, IsSharedBetweenProcesses) {
    platform::RegistrySetString(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName",
                                L"Windows 10 Pro");
    platform::Process other;
    platform::ScopedProcess in(other);
    HKEY key = nullptr;
    // Handles are per process, so the other process opens the key for itself; only the stored data
    // is shared.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                            &key),
              0);
    wchar_t name[64] = {};
    // The size counts bytes, not characters.
    DWORD size = sizeof name;
    ASSERT_EQ(RegQueryValueExW(key, L"ProductName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size), 0);
    EXPECT_STREQ(name, L"Windows 10 Pro");
    RegCloseKey(key);
}

}  // namespace
