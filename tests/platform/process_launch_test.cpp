// Starting an outside program on a bench: refused as Windows refuses it,
// otherwise recorded and ended at once, never run.
#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process_launch.h"
#include "platform/win_errors.h"
#include "platform/sync.h"
#include "tests/support/temp_folder.h"

namespace {

// The list of recorded starts and the machine facts outlive a test. Clearing the list on both
// sides lets a test count its own starts from zero, and resetting the facts keeps a refused start
// from leaking into the next test.
class Launch : public TempFolderTest {
protected:
    void SetUp() override { platform::ClearProcessStarts(); }
    void TearDown() override {
        platform::SetMachine(platform::MachineFacts{});
        platform::ClearProcessStarts();
    }
    // The line is taken by value because CreateProcessW wants a writable buffer. With a null
    // application name, the program is found from the first part of that line.
    BOOL Start(std::wstring line, PROCESS_INFORMATION& info) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                              &startup, &info);
    }
};

TEST_F(Launch, AStartedProgramIsRecordedAndHasEndedWithExitCodeZero) {
    Write("my tools/setup.exe", std::string("MZ"));
    // The quotes keep "my tools/setup.exe" together; without them the space would end the
    // program's name.
    const std::wstring line = L"\"" + Wide("my tools/setup.exe") + L"\" /i \"x.inf\" ID";
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(Start(line, info));
    // An infinite wait returns at once, since the process has already ended.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    // STILL_ACTIVE is what a running process would report, so the 0 below must have been written
    // by the call.
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    EXPECT_FALSE(GetExitCodeProcess(info.hProcess, &code));
    const auto starts = platform::ProcessStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].commandLine, line);
    EXPECT_EQ(starts[0].creationFlags, CREATE_NO_WINDOW);
}

TEST_F(Launch, RefusesAMissingProgramAndEveryStartWhenTheKnobSaysSo) {
    PROCESS_INFORMATION info{};
    EXPECT_FALSE(Start(L"\"" + Wide("missing.exe") + L"\" /u ID", info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(Start(L"\"" + Wide("") + L"\" /u ID", info)) << "a folder is no program";
    Write("setup.exe", std::string("MZ"));
    platform::MachineFacts facts;
    // The program now exists, so this refusal comes from the machine facts, and with a different
    // error than a missing file gives.
    facts.processStartFails = true;
    platform::SetMachine(facts);
    EXPECT_FALSE(Start(Wide("setup.exe") + L" /u ID", info));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // None of the three refused starts left a record.
    EXPECT_TRUE(platform::ProcessStarts().empty());
}

}  // namespace
