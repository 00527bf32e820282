// The command-line dispatcher over a chip object whose command-line
// operations are scripted: which operation each letter runs, how often,
// with what, and what the run leaves as exit code.
#include "engine/dev_cmd_dispatch.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "config/shell_globals.h"
#include "engine/dev_flow_factory.h"
#include "engine_fixture.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/security.h"

namespace {

// What a scripted operation does: its result and the exit code it sets
// (none when negative).
struct Outcome {
    // A default Outcome is a success that leaves g_dwErrorCode alone, so tests that script nothing
    // see only the codes the dispatcher itself writes.
    int result = 1;
    // Wider than DWORD so that a full 32-bit exit code and a negative "none" both fit. -2 counts
    // as none just as -1 does: where a test scripts {0, -2} and expects static_cast<DWORD>(-2),
    // that code comes from the dispatcher, not from here.
    long long code = -1;
};

class ScriptedFlow : public CFlashInfo_SM {
public:
    // Names in call order, with the file path appended for operations that take one, so a single
    // comparison checks operation, argument, count and order.
    std::vector<std::string> calls;
    std::deque<Outcome> outcomes;  // one per operation run, then results of 1
    int initBusHost = 1;
    int findBaseAddress = 1;
    DWORD hubOpenDuringShutdown = 0;

    // Goes through Record, not Run: host preparation takes no entry from outcomes and does not
    // mark the device open. Its code of -1 means that a failure here leaves the exit code to the
    // dispatcher.
    int InitBusHost() override { return Record("InitBusHost", {initBusHost, -1}); }
    int FindBaseAddress() override { return Record("FindBaseAddress", {findBaseAddress, -1}); }
    int EraseCmd() override { return Run("EraseCmd"); }
    int UpdateCmd(const std::wstring& file) override { return Run("UpdateCmd " + Narrow(file)); }
    int ReadCmd(const std::wstring& file) override { return Run("ReadCmd " + Narrow(file)); }
    int ReadBinVersionCmd(const std::wstring& file) override { return Run("ReadBinVersionCmd " + Narrow(file)); }
    int ReadVersionCmd() override { return Run("ReadVersionCmd"); }
    int GetStatusCmd() override { return Run("GetStatusCmd"); }
    int ResetToFlashCmd() override { return Run("ResetToFlashCmd"); }
    int CheckVersionCmd(const std::wstring& file) override { return Run("CheckVersionCmd " + Narrow(file)); }
    int WriteIcInfoCmd() override { return Run("WriteIcInfoCmd"); }
    int ShutdownCmd() override { return Run("ShutdownCmd"); }
    // The pre-step also bypasses Run, so a scripted outcome always goes to the operation that
    // follows it, and the pre-step itself succeeds each time.
    int ReadBaseAddressCmd() override { return Record("ReadBaseAddressCmd", {1, -1}); }
    int SetReconnectCmd() override { return Run("SetReconnectCmd"); }

private:
    // Cuts each wide character to one char, which is enough for the ASCII paths used here.
    static std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }
    int Record(const std::string& call, Outcome outcome) {
        calls.push_back(call);
        if (outcome.code >= 0) g_dwErrorCode = static_cast<DWORD>(outcome.code);
        return outcome.result;
    }
    // Takes the next scripted outcome, or the default success once the queue is empty, then sets a
    // nonzero device handle so that a later 0 proves the dispatcher closed it.
    int Run(const std::string& call) {
        Outcome outcome;
        if (!outcomes.empty()) {
            outcome = outcomes.front();
            outcomes.pop_front();
        }
        // An operation opens the device; the dispatcher must close it.
        m_dwHubDevInst = 0x1234;
        return Record(call, outcome);
    }
};

class Dispatcher : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_nProjectType = FLASH;
        g_nBusType = SM;
        // The global points at a fixture member, not at an object from the factory, so it has to
        // be detached again before the base teardown.
        g_pDevFlow = &flow;
        platform::ClearShutdownRequests();
    }
    void TearDown() override {
        // The serial flash test puts a factory object in the global; that one is left in place for
        // the base class, and only the pointer to the member is cleared.
        if (g_pDevFlow == &flow) g_pDevFlow = nullptr;
        platform::ClearShutdownRequests();
        // Puts the default facts back so that the shutdown privilege granted by DispatcherShutdown
        // does not carry over into later tests.
        platform::SetMachine(platform::MachineFacts{});
        EngineTest::TearDown();
    }
    int Dispatch(char letter) { return ExecuteDevCmd(letter, L"/bench/fw.bin"); }

    ScriptedFlow flow;
};

TEST_F(Dispatcher, EachLetterRunsItsOperationOnceAndClosesTheDevice) {
    struct Case {
        char letter;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {'B', {"ReadBinVersionCmd /bench/fw.bin"}}, {'E', {"EraseCmd"}},
        {'K', {"CheckVersionCmd /bench/fw.bin"}},   {'N', {"SetReconnectCmd"}},
        {'P', {"GetStatusCmd"}},                    {'Q', {"WriteIcInfoCmd"}},
        {'R', {"ReadCmd /bench/fw.bin"}},           {'S', {"ShutdownCmd"}},
        {'T', {"ResetToFlashCmd"}},                 {'V', {"ReadVersionCmd"}},
        {'X', {"UpdateCmd /bench/fw.bin"}},         {'C', {"UpdateCmd /bench/fw.bin"}},
        {'I', {"UpdateCmd /bench/fw.bin"}},         {'M', {"UpdateCmd /bench/fw.bin"}},
        {'U', {"UpdateCmd /bench/fw.bin"}},         {'W', {"UpdateCmd /bench/fw.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        flow.calls.clear();
        // Updates count this down to 0, so without a refill the second update letter in the table
        // would run nothing.
        flow.m_nRepeatCount = 1;
        // A leftover code from an earlier run. The scripted success sets none, so the 0 expected
        // below can only come from the dispatcher.
        g_dwErrorCode = 7;
        EXPECT_EQ(Dispatch(c.letter), 1);
        EXPECT_EQ(flow.calls, c.calls);
        EXPECT_EQ(g_dwErrorCode, 0u) << "the run starts from 0";
        EXPECT_EQ(flow.m_dwHubDevInst, 0u) << "the device is closed";
    }
}

TEST_F(Dispatcher, ALetterWithoutAnOperationRunsNothingAndExits41500) {
    // Besides unused letters, this tries both ends of the byte range; 0xFF is negative where char
    // is signed.
    for (char letter : {'A', 'H', 'Z', '\0', static_cast<char>(0xFF)}) {
        flow.calls.clear();
        EXPECT_EQ(Dispatch(letter), 0);
        EXPECT_TRUE(flow.calls.empty());
        EXPECT_EQ(g_dwErrorCode, 41500u);
    }
}

TEST_F(Dispatcher, UpdatesRunTheRepeatCountTimesAndReturnTheLastResult) {
    flow.m_nRepeatCount = 3;
    // The first run fails without a code and the next two succeed with code 0, so the last run
    // decides both the return value and the exit code. The second half of the test reverses the
    // order.
    flow.outcomes = {{0, -2}, {1, 0}, {1, 0}};
    EXPECT_EQ(Dispatch('X'), 1);
    EXPECT_EQ(flow.calls.size(), 3u) << "a failed first run does not stop the others";
    EXPECT_EQ(flow.m_nRepeatCount, 0) << "the count is used up";
    EXPECT_EQ(g_dwErrorCode, 0u);

    flow.calls.clear();
    flow.m_nRepeatCount = 2;
    flow.outcomes = {{1, 0}, {0, -2}};
    EXPECT_EQ(Dispatch('W'), 0);
    EXPECT_EQ(flow.calls.size(), 2u);
    EXPECT_EQ(g_dwErrorCode, static_cast<DWORD>(-2));
}

TEST_F(Dispatcher, ARepeatCountOfZeroOrLessRunsNothingAndIsNoFailure) {
    for (int count : {0, -1}) {
        flow.calls.clear();
        flow.m_nRepeatCount = count;
        EXPECT_EQ(Dispatch('X'), 0);
        EXPECT_TRUE(flow.calls.empty());
        // The return value of 0 looks like a failure, but the exit code tells them apart: a failed
        // update would leave static_cast<DWORD>(-2).
        EXPECT_EQ(g_dwErrorCode, 0u);
    }
}

TEST_F(Dispatcher, ThePreStepRunsBeforeEachUpdateTheVersionAndTheReconnect) {
    flow.m_bPreStep = 1;
    flow.m_nRepeatCount = 2;
    Dispatch('X');
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"ReadBaseAddressCmd", "UpdateCmd /bench/fw.bin",
                                                    "ReadBaseAddressCmd", "UpdateCmd /bench/fw.bin"}));
    // The update above used up the repeat count, yet each of these letters still runs once: the
    // count governs updates only.
    for (char letter : {'V', 'N'}) {
        flow.calls.clear();
        Dispatch(letter);
        // Stops the test before calls[0] is read from a list that may be empty.
        ASSERT_EQ(flow.calls.size(), 2u);
        EXPECT_EQ(flow.calls[0], "ReadBaseAddressCmd");
    }
    flow.calls.clear();
    // The pre-step flag is still 1 here, so its absence from the calls shows that a read skips it.
    Dispatch('R');
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"ReadCmd /bench/fw.bin"}));
}

TEST_F(Dispatcher, AFailureThatSetNoCodeGetsItsLettersCode) {
    struct Case {
        char letter;
        DWORD code;
    };
    const std::vector<Case> cases = {
        {'X', static_cast<DWORD>(-2)}, {'C', static_cast<DWORD>(-2)}, {'I', static_cast<DWORD>(-2)},
        {'M', static_cast<DWORD>(-2)}, {'U', static_cast<DWORD>(-2)}, {'W', static_cast<DWORD>(-2)},
        {'R', 41704},                  {'V', 43077},                  {'B', 43077},
        {'K', 43077},                  {'E', 41705},                  {'T', 41512},
        {'N', 41515},                  {'P', 41500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        flow.m_nRepeatCount = 1;
        // One failure per letter is enough, since each letter runs its operation once and so
        // empties the queue again.
        flow.outcomes = {{0, -1}};
        EXPECT_EQ(Dispatch(c.letter), 0);
        EXPECT_EQ(g_dwErrorCode, c.code);
    }
    // A code the operation set is kept.
    flow.outcomes = {{0, 41511}};
    EXPECT_EQ(Dispatch('T'), 0);
    // 41511 differs from the 41512 that T gets by default, which shows that the operation's code
    // was not overwritten.
    EXPECT_EQ(g_dwErrorCode, 41511u);
}

TEST_F(Dispatcher, AnEcOrPchHostIsPreparedFirstAndItsFailureStopsBeforeAnyOperation) {
    for (int host : {2, 3, 4}) {
        SCOPED_TRACE(host);
        flow.SMHostType = host;
        flow.calls.clear();
        flow.initBusHost = 1;
        const DWORD before = GetTickCount();
        EXPECT_EQ(Dispatch('V'), 1);
        // The unsigned difference stays right even if the tick counter wraps between the two
        // readings.
        EXPECT_GE(GetTickCount() - before, 1000u) << "the host settles for a second";
        EXPECT_EQ(flow.calls, (std::vector<std::string>{"InitBusHost", "ReadVersionCmd"}));

        flow.calls.clear();
        flow.initBusHost = 0;
        // Neither 0 nor the 0x1234 that Run sets, so finding it unchanged rules out both a close
        // and an operation.
        flow.m_dwHubDevInst = 0x55;
        EXPECT_EQ(Dispatch('V'), 0);
        EXPECT_EQ(flow.calls, (std::vector<std::string>{"InitBusHost"}));
        EXPECT_EQ(g_dwErrorCode, 43077u);
        EXPECT_EQ(flow.m_dwHubDevInst, 0x55u) << "the early return leaves the device as it is";
        // With a count of 1 an update is due, so the failure below comes from the host and not
        // from an empty repeat loop.
        flow.m_nRepeatCount = 1;
        EXPECT_EQ(Dispatch('X'), 0);
        EXPECT_EQ(g_dwErrorCode, static_cast<DWORD>(-2));
    }
    // The hub and the HID bridge need no preparation.
    for (int host : {0, 1}) {
        flow.SMHostType = host;
        flow.calls.clear();
        // Preparation would fail if it were called, so the success below confirms that these hosts
        // skip it.
        flow.initBusHost = 0;
        EXPECT_EQ(Dispatch('V'), 1);
        EXPECT_EQ(flow.calls, (std::vector<std::string>{"ReadVersionCmd"}));
    }
}

TEST_F(Dispatcher, TheBaseAddressIsLookedForOnlyWhenAsked) {
    flow.SMHostType = 2;
    Dispatch('V');
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"InitBusHost", "ReadVersionCmd"}));

    flow.m_byEcNeedUpdateBaseAddress = 1;
    flow.calls.clear();
    Dispatch('V');
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"InitBusHost", "FindBaseAddress", "ReadVersionCmd"}));

    // The host is prepared but the search fails: the erase never runs, and the exit code is the
    // one a failed erase gets.
    flow.findBaseAddress = 0;
    flow.calls.clear();
    EXPECT_EQ(Dispatch('E'), 0);
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"InitBusHost", "FindBaseAddress"}));
    EXPECT_EQ(g_dwErrorCode, 41705u);
}

class DispatcherShutdown : public Dispatcher {
protected:
    // A process whose token may shut the machine down.
    void SetUp() override {
        Dispatcher::SetUp();
        platform::MachineFacts facts;
        facts.shutdownPrivilege = true;
        platform::SetMachine(facts);
    }
};

TEST_F(DispatcherShutdown, ASuccessfulUpdateWithTheSwitchShutsDownOnceAfterClosingTheDevice) {
    platform::Process process;
    platform::ScopedProcess in(process);
    flow.m_bShutdownAfterSuccess = 1;
    flow.m_nRepeatCount = 1;
    const DWORD before = GetTickCount();
    EXPECT_EQ(Dispatch('X'), 1);
    EXPECT_GE(GetTickCount() - before, 2000u);
    EXPECT_EQ(platform::ShutdownRequests().size(), 1u);
    EXPECT_EQ(flow.m_dwHubDevInst, 0u);
    EXPECT_EQ(g_dwErrorCode, 0u);
}

TEST_F(DispatcherShutdown, AFailedUpdateOrAnUpdateWithoutTheSwitchDoesNotShutDown) {
    platform::Process process;
    platform::ScopedProcess in(process);
    // Each half lacks one of the two conditions: first the switch is on but the update fails, then
    // the update succeeds with the switch off. One check at the end covers both.
    flow.m_bShutdownAfterSuccess = 1;
    flow.m_nRepeatCount = 1;
    flow.outcomes = {{0, -2}};
    EXPECT_EQ(Dispatch('X'), 0);
    flow.m_bShutdownAfterSuccess = 0;
    flow.m_nRepeatCount = 1;
    EXPECT_EQ(Dispatch('X'), 1);
    EXPECT_TRUE(platform::ShutdownRequests().empty());
}

TEST_F(Dispatcher, ASerialFlashObjectAnswersEveryLetterWith41500) {
    // Create replaces the current object, so the fixture's member must not be in the global when
    // it runs.
    g_pDevFlow = nullptr;
    CDevFlow* serial = Create(SERIALFLASH, USB);
    ASSERT_NE(serial, nullptr);
    // The sixteen letters that have an operation on the scripted object.
    for (char letter : std::string("BCEIKMNPQRSTUVWX")) {
        SCOPED_TRACE(std::string(1, letter));
        // Keeps the update letters from ending early on a count of 0, which would leave exit code
        // 0 instead of 41500.
        serial->m_nRepeatCount = 1;
        EXPECT_EQ(ExecuteDevCmd(letter, L"fw.bin"), 0);
        EXPECT_EQ(g_dwErrorCode, 41500u);
    }
}

}  // namespace
