// COM's per-thread and per-process rules, WQL LIKE, and the named pipes'
// refusals, without a device tree.
#include "platform/com_wmi.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/named_pipe.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

// Each row gives a text, a pattern and the expected verdict. A bare _ takes one character of any
// kind, so VID_E4A2 also accepts VIDXE4A2, while [_] accepts only a real underscore. [a-c] takes b
// but not d, [^a-c] the reverse, and [[] and [%] make a bracket or a percent sign literal. The
// whole text must be used up: the pattern abc fails on abcd, while a trailing % takes up any rest,
// even an empty one.
TEST(WqlLike, MatchesAsWqlDoes) {
    struct Case {
        const wchar_t* text;
        const wchar_t* pattern;
        bool match;
    };
    // Letter case is ignored, as the usb\vid row shows. The last row has a bracket that is not
    // closed, and such a pattern does not match even the identical text.
    const Case cases[] = {
        {L"USB\\VID_E4A2\\5&1_0", L"USB\\VID[_]E4A2\\5&1%", true},
        {L"USB\\VIDXE4A2\\5&1_0", L"USB\\VID[_]E4A2\\5&1%", false},
        {L"USB\\VIDXE4A2\\5&1_0", L"USB\\VID_E4A2\\5&1%", true},
        {L"usb\\vid_e4a2_0", L"USB\\VID[_]E4A2%", true},
        {L"[A]%1_0", L"[[]A]%1%", true},
        {L"[A]%1_0", L"[[]A][%]1%", true},
        {L"[A]X1_0", L"[[]A][%]1%", false},
        {L"A1_0", L"[[]A][%]1%", false},
        {L"abc", L"a[a-c]c", true},
        {L"adc", L"a[a-c]c", false},
        {L"adc", L"a[^a-c]c", true},
        {L"abc", L"abc%", true},
        {L"ab", L"abc", false},
        {L"abcd", L"abc", false},
        {L"a[b", L"a[b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::WqlLike(c.text, c.pattern), c.match) << c.text << " / " << c.pattern;
}

// The steps build on each other: COM is refused before the thread initialises it, then security is
// set, then the locator leads to a namespace and the namespace to queries. The fresh Process
// matters, because security can be set only once in each and an earlier setting would make the
// first attempt fail.
TEST(ComWmi, CallsNeedComOnTheThreadAndSecurityIsSetOncePerProcess) {
    platform::Process process;
    platform::ScopedProcess in(process);
    LPVOID object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr), CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // S_FALSE is still a success and counts as a second initialisation, which is why the test ends
    // with two CoUninitialize calls.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    // The second call asks for other levels on purpose. With equal ones, the impersonation level
    // read back below could not tell which call had taken effect.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_DELEGATE,
                                   nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    EXPECT_EQ(platform::CurrentComSecurity().impLevel, RPC_C_IMP_LEVEL_IMPERSONATE) << "the first call counts";
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, &object), S_OK);
    auto* locator = static_cast<IWbemLocator*>(object);
    IWbemServices* services = nullptr;
    EXPECT_EQ(locator->ConnectServer(L"ROOT\\CIMV2", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services),
              WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(locator->ConnectServer(L"root\\wmi", nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    EXPECT_EQ(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    IEnumWbemClassObject* found = nullptr;
    // Each query breaks one rule: a class that is not served, a condition after the pattern, a
    // string without its closing quote, and a single backslash before an x, which is no valid
    // escape inside the string.
    const wchar_t* refused[] = {
        L"SELECT * FROM Win32_Process",
        L"SELECT * FROM MSPower_DeviceEnable WHERE InstanceName LIKE \"a\" OR 1",
        L"SELECT * FROM MSPower_DeviceEnable WHERE InstanceName LIKE \"a",
        L"SELECT * FROM MSPower_DeviceEnable WHERE InstanceName LIKE \"a\\x\"",
    };
    for (const wchar_t* query : refused)
        EXPECT_EQ(services->ExecQuery(L"WQL", query, 0, nullptr, &found), WBEM_E_INVALID_QUERY) << query;
    EXPECT_EQ(services->ExecQuery(L"SQL", L"SELECT", 0, nullptr, &found), WBEM_E_INVALID_QUERY_TYPE);
    services->Release();
    locator->Release();
    CoUninitialize();
    CoUninitialize();
}

TEST(NamedPipe, ClientsReachOnlyAServedNameAndWriteWithWriteAccess) {
    EXPECT_FALSE(WaitNamedPipeW(L"\\\\.\\pipe\\CabrafluxTestPipe", NMPWAIT_USE_DEFAULT_WAIT));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The server's callback holds a reference to this vector, so it is declared before the server
    // and outlives it.
    std::vector<std::vector<BYTE>> got;
    auto server = platform::ServeNamedPipe(L"CabrafluxTestPipe", L"S-1-5-21-1-2-3-1001",
                                           [&](std::vector<BYTE> bytes) { got.push_back(bytes); });
    ASSERT_NE(server, nullptr);
    // The name differs only in letter case from the one already served, so it counts as the same
    // pipe.
    EXPECT_EQ(platform::ServeNamedPipe(L"cabrafluxtestpipe", platform::kLocalSystemSid, [](std::vector<BYTE>) {}),
              nullptr)
        << "one server per name";
    EXPECT_TRUE(WaitNamedPipeW(L"\\\\.\\pipe\\CabrafluxTestPipe", NMPWAIT_USE_DEFAULT_WAIT));
    // Both clients open with share mode 0 and both succeed, so one client does not shut out the
    // next. The second spells PIPE in capitals and still reaches the server.
    HANDLE reader = CreateFileW(L"\\\\.\\pipe\\CabrafluxTestPipe", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE writer = CreateFileW(L"\\\\.\\PIPE\\CabrafluxTestPipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    const BYTE message[] = {1, 2, 3};
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(reader, message, 3, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(WriteFile(writer, message, 3, &written, nullptr));
    EXPECT_EQ(written, 3u);
    // Checked straight after WriteFile, so the callback must have run by the time the write
    // returns. The reader's refused write has left no entry.
    EXPECT_EQ(got, (std::vector<std::vector<BYTE>>{{1, 2, 3}}));

    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(writer, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &descriptor),
              ERROR_SUCCESS);
    // The owner comes from the SID given to ServeNamedPipe. It points into the descriptor, so it
    // has to be examined before LocalFree.
    EXPECT_FALSE(IsWellKnownSid(owner, WinLocalSystemSid)) << "an ordinary user's pipe";
    EXPECT_EQ(LocalFree(descriptor), nullptr);

    // Dropping the server ends the service for both sides: a client that is already connected gets
    // ERROR_NO_DATA, and the name can no longer be opened.
    server.reset();
    EXPECT_FALSE(WriteFile(writer, message, 3, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    EXPECT_EQ(CreateFileW(L"\\\\.\\pipe\\CabrafluxTestPipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    CloseHandle(writer);

    // The name is free again after the reset, so it can be served anew, this time with the system
    // account as owner.
    auto system = platform::ServeNamedPipe(L"CabrafluxTestPipe", platform::kLocalSystemSid, [](std::vector<BYTE>) {});
    HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\CabrafluxTestPipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &descriptor),
              ERROR_SUCCESS);
    EXPECT_TRUE(IsWellKnownSid(owner, WinLocalSystemSid));
    LocalFree(descriptor);
    CloseHandle(pipe);
}

}  // namespace
