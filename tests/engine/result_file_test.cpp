// The result file after an update: the success line, then the version the
// chip reports once its firmware restarted, in text mode; a file that
// cannot be written is told and changes nothing else.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/ini_file.h"
#include "engine/result_file.h"
#include "platform/clock.h"
#include "platform/ui/modal_services.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

// A chip object whose version read answers as the test says, counting when
// it was asked.
class VersionStub : public CDevFlow {
public:
    int ReadFwVersion() override {
        ++reads;
        readAtMs = platform::VirtualClock::Instance().NowMicroseconds() / 1000;
        if (!answer) return 0;
        m_byRunningCode = code;
        m_nFwVersion = code << 16 | major << 8 | minor;
        return 1;
    }
    bool answer = true;
    BYTE code = 1, major = 0, minor = 0;
    int reads = 0;
    std::uint64_t readAtMs = 0;
};

class ResultFile : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        platform::ResetClockForTesting();
        g_pDevFlow = &stub;
    }
    void TearDown() override {
        g_pDevFlow = nullptr;
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        EngineTest::TearDown();
    }
    VersionStub stub;
    ProgramFolder program;
};

TEST_F(ResultFile, HoldsTheSuccessLineAndTheVersionTheChipReportsAfterItsRestart) {
    struct Case {
        const char* name;
        bool answer;
        BYTE code, major, minor;
        std::string successLine, expected;
    };
    const Case cases[] = {
        {"flash code", true, 1, 2, 17, kResultLineSm, "Update Flash Code Succeed.\r\nCurrent FwVersion is 2.17"},
        {"rom code", true, 0, 2, 17, kResultLineSm, "Update Flash Code Succeed.\r\nCurrent FwVersion is ROM code"},
        // A line that already ends in CR LF gets a second CR, as the
        // Windows C library writes it.
        {"read fails", false, 1, 0, 0, kResultLineUsb,
         "Update Flash Code Succeed\r\r\nCurrent FwVersion is Unknown!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stub.answer = c.answer;
        stub.code = c.code;
        stub.major = c.major;
        stub.minor = c.minor;
        stub.m_nFwVersion = 0x010203;  // a stale version is never written
        const std::uint64_t start = platform::VirtualClock::Instance().NowMicroseconds() / 1000;
        WriteResultFile(ResultFilePath(), c.successLine);
        EXPECT_EQ(program.Read("Cabraflux.txt"), c.expected);
        EXPECT_GE(stub.readAtMs - start, 5000u) << "the version is read once the firmware restarted";
    }
}

TEST_F(ResultFile, TakesItsNameFromConfigAndReplacesAnOldFile) {
    g_pConfigIni = new CIniFile(program.Wide("config.ini"));
    g_pConfigIni->SetValue("Cabraflux Config", "Result File", "out.txt");
    program.Write("out.txt", std::string(100, 'x'));
    stub.major = 1;
    stub.minor = 2;
    EXPECT_EQ(ResultFilePath(), program.Wide("out.txt"));
    WriteResultFile(ResultFilePath(), kResultLineSm);
    EXPECT_EQ(program.Read("out.txt"), "Update Flash Code Succeed.\r\nCurrent FwVersion is 1.2");
    EXPECT_FALSE(program.Exists("Cabraflux.txt"));
}

TEST_F(ResultFile, AFileThatCannotBeWrittenIsToldAndLeftAsItWas) {
    program.MakeFolder("locked");
    program.Write("locked/Cabraflux.txt", std::string("old"));
    program.SetMode("locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    program.SetMode("locked/Cabraflux.txt", std::filesystem::perms::owner_read);
    ui::ScriptedServices services([](const std::string& f) { ADD_FAILURE() << f; });
    services.Expect({ui::ScriptedServices::Kind::MessageBox, std::wstring(L"Cannot update log file\n"), IDOK, {}, {}});
    ui::SetModalServices(&services);
    WriteResultFile(program.Wide("locked/Cabraflux.txt"), kResultLineSm);
    ui::SetModalServices(nullptr);
    EXPECT_EQ(services.Pending(), 0u);
    EXPECT_EQ(program.Read("locked/Cabraflux.txt"), "old");
}

}  // namespace
