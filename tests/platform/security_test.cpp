#include "platform/security.h"

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

class Security : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetMachine(platform::MachineFacts{});
        platform::ClearShutdownRequests();
    }
    void TearDown() override {
        platform::SetMachine(platform::MachineFacts{});
        platform::ClearShutdownRequests();
    }

    static HANDLE OpenToken(DWORD access = TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES) {
        HANDLE token = nullptr;
        EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
        return token;
    }

    // The shutdown of the program's own routine: enable the privilege, then
    // ask; true when the request went out.
    static bool Shutdown() {
        HANDLE token = OpenToken();
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid));
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
        DWORD adjusted = GetLastError();
        CloseHandle(token);
        if (adjusted != ERROR_SUCCESS) {
            EXPECT_EQ(adjusted, ERROR_NOT_ALL_ASSIGNED);
            return false;
        }
        return ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0) != FALSE;
    }

    platform::Process process;  // each test starts from a fresh token
    platform::ScopedProcess scope{process};
};

TEST_F(Security, TokenElevationFollowsTheProcess) {
    for (bool elevated : {true, false}) {
        process.SetElevated(elevated);
        HANDLE token = OpenToken(TOKEN_QUERY);
        DWORD size = 0;
        SetLastError(0);
        EXPECT_FALSE(GetTokenInformation(token, TokenElevation, nullptr, 0, &size));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(size, 4u);
        TOKEN_ELEVATION elevation{77};
        ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(elevation.TokenIsElevated, elevated ? 1u : 0u);
        EXPECT_TRUE(CloseHandle(token));
    }
}

TEST_F(Security, TokenCallsCheckHandlesAndAccess) {
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(ULongToHandle(0x4242), TOKEN_QUERY, &token));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    HANDLE adjustOnly = OpenToken(TOKEN_ADJUST_PRIVILEGES);
    EXPECT_FALSE(GetTokenInformation(adjustOnly, TokenElevation, &elevation, sizeof elevation, &size));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE queryOnly = OpenToken(TOKEN_QUERY);
    TOKEN_PRIVILEGES privileges{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
    EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, &privileges, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetTokenInformation(queryOnly, TokenPrivileges, &elevation, sizeof elevation, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    CloseHandle(adjustOnly);
    CloseHandle(queryOnly);
    EXPECT_FALSE(GetTokenInformation(queryOnly, TokenElevation, &elevation, sizeof elevation, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Security, LookupKnowsTheShutdownPrivilegeOnly) {
    LUID luid{};
    EXPECT_TRUE(LookupPrivilegeValueW(L"", L"seshutdownprivilege", &luid));
    EXPECT_EQ(luid.LowPart, 19u);
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, L"SeNoSuchPrivilege", &luid));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
    EXPECT_FALSE(LookupPrivilegeValueW(L"OTHERPC", SE_SHUTDOWN_NAME, &luid));
}

TEST_F(Security, ShutdownIsRecordedOnlyWithThePrivilege) {
    SetLastError(0);
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0)) << "not enabled yet";
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

    platform::MachineFacts facts;
    facts.shutdownPrivilege = false;
    platform::SetMachine(facts);
    EXPECT_FALSE(Shutdown());
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_TRUE(platform::ShutdownRequests().empty());

    platform::SetMachine(platform::MachineFacts{});
    EXPECT_TRUE(Shutdown());
    auto requests = platform::ShutdownRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].flags, EWX_SHUTDOWN | EWX_FORCE);
    EXPECT_EQ(requests[0].reason, 0u);
}

TEST_F(Security, ThePrivilegeIsPerProcess) {
    ASSERT_TRUE(Shutdown());
    platform::Process other;
    platform::ScopedProcess inOther(other);
    EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 5));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_EQ(platform::ShutdownRequests().size(), 1u);
}

TEST_F(Security, AdjustReportsThePreviousStateAndCanDisableAll) {
    HANDLE token = OpenToken();
    TOKEN_PRIVILEGES enable{1, {{{19, 0}, SE_PRIVILEGE_ENABLED}}};
    TOKEN_PRIVILEGES previous{};
    DWORD size = 0;
    EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &enable, 2, &previous, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, sizeof(TOKEN_PRIVILEGES));
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0)) << "a refused adjustment changes nothing";

    ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &enable, sizeof previous, &previous, &size));
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    EXPECT_TRUE(ExitWindowsEx(EWX_SHUTDOWN, 0));

    ASSERT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_FALSE(ExitWindowsEx(EWX_SHUTDOWN, 0));
    EXPECT_TRUE(ExitWindowsEx(EWX_LOGOFF, 0)) << "logging off needs no privilege";
    CloseHandle(token);
}

}  // namespace
