/*
 * Checks that ShutdownWindows asks for a forced shutdown only when the machine grants the
 * privilege. ShutdownOn installs the machine facts, makes a new process current, runs the function
 * and returns its result. The requests land in a list that outlives a test, so it is cleared
 * before and after each one.
 */
#include <gtest/gtest.h>

#include "config/shutdown.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/win_errors.h"

namespace {

class ShutdownWindowsTest : public ::testing::Test {
protected:
    void SetUp() override { platform::ClearShutdownRequests(); }
    void TearDown() override {
        platform::ClearShutdownRequests();
        platform::SetMachine(platform::MachineFacts{});
    }

    // Each case in a process of its own, so an enabled privilege does not
    // carry over to the next.
    BOOL ShutdownOn(bool privilegeGranted) {
        platform::MachineFacts facts;
        facts.shutdownPrivilege = privilegeGranted;
        platform::SetMachine(facts);
        platform::Process process;
        platform::ScopedProcess in(process);
        BOOL result = ShutdownWindows();
        // The token handle is closed again.
        EXPECT_EQ(process.OpenHandleCount(), 0u);
        return result;
    }
};

TEST_F(ShutdownWindowsTest, WithoutThePrivilegeNothingIsRequested) {
    EXPECT_EQ(ShutdownOn(false), 0);
    EXPECT_TRUE(platform::ShutdownRequests().empty());
}

TEST_F(ShutdownWindowsTest, WithThePrivilegeAForcedShutdownIsRecorded) {
    EXPECT_EQ(ShutdownOn(true), 1);
    auto requests = platform::ShutdownRequests();
    // Stops the test here if the list is empty, since the next lines read its first entry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].flags, EWX_SHUTDOWN | EWX_FORCE);
    EXPECT_EQ(requests[0].reason, 0u);
}

TEST_F(ShutdownWindowsTest, AnEarlierErrorDoesNotCountAsARefusal) {
    // Leaves an old error code behind, which must not be mistaken for a refused privilege.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(ShutdownOn(true), 1);
}

}  // namespace
