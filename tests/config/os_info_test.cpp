/*
 * Runs ProbeOsInfo against described machines and checks the record it fills through the global
 * g_pOsInfo. Probe installs the machine facts first, then allocates an empty record and makes the
 * call, so the probe sees those facts. The record and the facts are shared by the whole process,
 * so TearDown releases the one and resets the other before the next test.
 */
#include <gtest/gtest.h>

#include "config/os_info.h"
#include "platform/machine.h"
#include "platform/modules.h"

namespace {

// Each test probes on a machine of its own and frees what the probe loaded,
// as the engine's exit step does.
class ProbeOsInfoTest : public ::testing::Test {
protected:
    // The library handles are kept in the record, so they are freed before it is deleted. A second
    // call finds a null pointer and only resets the machine facts.
    void TearDown() override {
        if (g_pOsInfo) {
            if (g_pOsInfo->hKernel32) FreeLibrary(g_pOsInfo->hKernel32);
            if (g_pOsInfo->hWtsapi32) FreeLibrary(g_pOsInfo->hWtsapi32);
        }
        delete g_pOsInfo;
        g_pOsInfo = nullptr;
        platform::SetMachine(platform::MachineFacts{});
    }

    // The returned reference points into the global record and is valid only until TearDown.
    const OsInfo& Probe(const platform::MachineFacts& facts) {
        platform::SetMachine(facts);
        g_pOsInfo = new OsInfo{};
        ProbeOsInfo();
        return *g_pOsInfo;
    }
};

TEST_F(ProbeOsInfoTest, Fills64BitMachineFacts) {
    platform::MachineFacts facts;
    facts.nativeMachine = IMAGE_FILE_MACHINE_AMD64;
    facts.osMajor = 10;
    facts.osMinor = 0;
    const OsInfo& info = Probe(facts);

    EXPECT_NE(info.hKernel32, nullptr);
    EXPECT_NE(info.hWtsapi32, nullptr);
    EXPECT_NE(info.pfnWow64DisableWow64FsRedirection, nullptr);
    EXPECT_NE(info.pfnWow64RevertWow64FsRedirection, nullptr);
    EXPECT_NE(info.pfnIsWow64Process, nullptr);
    EXPECT_NE(info.pfnWTSGetActiveConsoleSessionId, nullptr);
    EXPECT_NE(info.pfnWTSQueryUserToken, nullptr);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwMinorVersion, 0u);
    EXPECT_EQ(info.bWow64, 1);
}

TEST_F(ProbeOsInfoTest, Wow64FollowsTheMachine) {
    struct Case {
        WORD machine;
        BOOL wow64;
    };
    for (Case c : {Case{IMAGE_FILE_MACHINE_I386, 0}, Case{IMAGE_FILE_MACHINE_AMD64, 1}, Case{IMAGE_FILE_MACHINE_ARM64, 1}}) {
        platform::MachineFacts facts;
        facts.nativeMachine = c.machine;
        facts.osMajor = 6;
        facts.osMinor = 1;
        const OsInfo& info = Probe(facts);
        EXPECT_EQ(info.bWow64, c.wow64) << c.machine;
        EXPECT_EQ(info.dwMajorVersion, 6u);
        EXPECT_EQ(info.dwMinorVersion, 1u);
        // Probe overwrites g_pOsInfo, so each round must release its record first. The fixture's
        // own TearDown then finds nothing left to free.
        TearDown();
    }
}

TEST_F(ProbeOsInfoTest, AMissingFunctionStaysNullAndTheRestIsStillFilled) {
    platform::MachineFacts facts;
    // Each entry has the form "module!function".
    facts.missingFunctions = {"kernel32!IsWow64Process", "kernel32!Wow64DisableWow64FsRedirection",
                              "wtsapi32!WTSQueryUserToken"};
    const OsInfo& info = Probe(facts);

    EXPECT_EQ(info.pfnIsWow64Process, nullptr);
    EXPECT_EQ(info.pfnWow64DisableWow64FsRedirection, nullptr);
    EXPECT_EQ(info.pfnWTSQueryUserToken, nullptr);
    EXPECT_NE(info.pfnWow64RevertWow64FsRedirection, nullptr);
    EXPECT_NE(info.pfnWTSGetActiveConsoleSessionId, nullptr);
    EXPECT_EQ(info.dwMajorVersion, facts.osMajor);
    // Without IsWow64Process the flag stays 0, even on a 64-bit machine.
    EXPECT_EQ(info.bWow64, 0);
}

TEST_F(ProbeOsInfoTest, NothingHappensWithoutARecord) {
    // Probe is not used here, because it would allocate the record.
    ProbeOsInfo();
    EXPECT_EQ(g_pOsInfo, nullptr);
}

}  // namespace
