// The driver packages beside the program: the hardware ids their INF files
// name, the installer command lines the bench records (never runs), and
// the connector-status log of the last status read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/process_launch.h"
#include "platform/utf.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

// Puts the bytes FF FE, the little-endian byte order mark, in front and gives each character a
// zero high byte, so "A" becomes 41 00. This is right for ASCII input only, since a byte above
// 0x7F would not be a UTF-16 value of the same character.
std::string Utf16(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        // Added as a char: a string literal "\0" would count as empty and add nothing.
        out += '\0';
    }
    return out;
}

// The dummy package's INF: models mapped to the install section, one id
// with trailing blanks, comments and a line that is no model.
const char kDummyInf[] =
    "; the maker's dummy driver\r\n"
    "[Version]\r\n"
    "Signature=\"$Windows NT$\"\r\n"
    "[Manufacturer]\r\n"
    "%Mfg%=Models\r\n"
    "[Models]\r\n"
    "%USB\\VID_E4A2&PID_7101.DeviceDesc%=KOVDUMMY, USB\\VID_E4A2&PID_7101\r\n"
    "%USB\\VID_E4A2&PID_8101.DeviceDesc%=KOVDUMMY, USB\\VID_E4A2&PID_8101  \t\r\n"
    "[KOVDUMMY]\r\n"
    "CopyFiles=Files\r\n";

// The SPB package's INF, in UTF-16: the amd64 models with their ids in
// field 2, a [Strings] name and a comment.
const char kSpbInf[] =
    "[Version]\r\n"
    "Signature = \"$WINDOWS NT$\"\r\n"
    "[Standard.NTamd64]\r\n"
    "%Spb.Desc% = Spb_Install, acpi\\kov0001 ; the first controller\r\n"
    "%Spb.Desc% = Spb_Install, \"ACPI\\KOV0002\"\r\n"
    "[Standard.NTx86]\r\n"
    "%Spb.Desc% = Spb_Install, ACPI\\KOV0099\r\n"
    "[Strings]\r\n"
    "Spb.Desc = \"USB-C SPB\"\r\n";

// The process starts and the machine facts live in the platform layer, outside the fixture object,
// so they outlast a test unless they are cleared on both sides of it.
class DriverPackages : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        platform::ClearProcessStarts();
        flow = Create(FLASH, SM);
        // A fatal failure in SetUp keeps the test body from running, so the tests use flow without
        // checking it again.
        ASSERT_NE(flow, nullptr);
    }
    void TearDown() override {
        // Puts the default facts back; otherwise the next test would run on the machine this one
        // pretended to be.
        platform::SetMachine(platform::MachineFacts{});
        platform::ClearProcessStarts();
        EngineTest::TearDown();
    }
    // Replaces the whole set of facts, so a startFails from an earlier call does not carry over to
    // a later call that leaves it out.
    void UseMachine(WORD native, bool startFails = false) {
        platform::MachineFacts facts;
        facts.nativeMachine = native;
        facts.processStartFails = startFails;
        platform::SetMachine(facts);
    }
    // Both folders with both INFs and their installers.
    void LayPackages() {
        // The two folders get the same contents, so a test can tell which one was used only by the
        // path, or by overwriting a file as the hardware id test does.
        for (const char* folder : {"Drivers/32bitrelease/", "Drivers/64bitrelease/"}) {
            program.Write(std::string(folder) + "KovDummy.inf", std::string(kDummyInf));
            // The dummy INF is laid as plain bytes and this one as UTF-16, so reading both lists
            // covers both encodings.
            program.Write(std::string(folder) + "kvusbcspb.inf", Utf16(kSpbInf));
            program.Write(std::string(folder) + "QNInstaller.exe", std::string("MZ"));
        }
    }
    // Checks what the starts have in common and returns their command lines in start order. It
    // does not empty the record, so a caller that wants only its own starts must clear it first.
    std::vector<std::wstring> CommandLines() {
        std::vector<std::wstring> lines;
        for (const auto& start : platform::ProcessStarts()) {
            // Without an application name, Windows takes the program from the start of the command
            // line, which is why the installer path has to be quoted there.
            EXPECT_TRUE(start.applicationName.empty());
            EXPECT_EQ(start.creationFlags, CREATE_NO_WINDOW);
            EXPECT_TRUE(start.inheritHandles);
            lines.push_back(start.commandLine);
        }
        return lines;
    }

    ProgramFolder program;
    CDevFlow* flow = nullptr;
};

TEST_F(DriverPackages, TheInfFilesGiveTheirHardwareIds) {
    LayPackages();
    // The dummy list always comes from the 32-bit folder, the SPB list from
    // the 64-bit one; mark each so the folder shows.
    program.Write("Drivers/64bitrelease/KovDummy.inf", std::string("[Version]\r\n"));
    program.Write("Drivers/32bitrelease/kvusbcspb.inf", std::string("[Version]\r\n"));
    // The stale entry shows that the call replaces the list instead of adding to it.
    std::vector<std::wstring> ids{L"stale"};
    EXPECT_TRUE(flow->GetDummyDriverIds(ids));
    // The second id keeps its two blanks and the tab: reading the INF does not trim them, the
    // install call does.
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"USB\\VID_E4A2&PID_7101", L"USB\\VID_E4A2&PID_8101  \t"}));
    ids = {L"stale"};
    EXPECT_EQ(flow->GetSpbDriverIds(ids), 2);
    // The first id is written in lower case with a comment behind it and the second in quotes;
    // both come out bare and in upper case. KOV0099 stays out because it stands under the x86
    // models.
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"ACPI\\KOV0001", L"ACPI\\KOV0002"}));
}

TEST_F(DriverPackages, WithoutThePackagesTheListsStayEmptyAndNothingStarts) {
    std::vector<std::wstring> ids{L"stale"};
    EXPECT_FALSE(flow->GetDummyDriverIds(ids));
    // The list is emptied on failure too, so a caller never goes on with ids from an earlier read.
    EXPECT_TRUE(ids.empty());
    ids = {L"stale"};
    EXPECT_EQ(flow->GetSpbDriverIds(ids), 0);
    EXPECT_TRUE(ids.empty());
    EXPECT_FALSE(flow->InstallSpbDriver(L"ACPI\\KOV0001")) << "no installer";
    EXPECT_FALSE(flow->UninstallDummyDriver(L"USB\\VID_E4A2&PID_7101"));
    EXPECT_TRUE(platform::ProcessStarts().empty());
}

TEST_F(DriverPackages, TheInstallerRunsFromTheFolderThatSuitsTheSystem) {
    LayPackages();
    const std::wstring dir = program.Wide("") + L"/Drivers/";
    struct Case {
        WORD machine;
        const wchar_t* folder;
    };
    // ARM64 shares the 64-bit folder with AMD64; only I386 takes the 32-bit one.
    for (const Case& c : {Case{IMAGE_FILE_MACHINE_I386, L"32bitrelease/"}, Case{IMAGE_FILE_MACHINE_AMD64, L"64bitrelease/"},
                          Case{IMAGE_FILE_MACHINE_ARM64, L"64bitrelease/"}}) {
        SCOPED_TRACE(c.machine);
        UseMachine(c.machine);
        // CommandLines returns the whole record, so without this the second machine would show
        // eight lines instead of four.
        platform::ClearProcessStarts();
        const std::wstring folder = dir + c.folder;
        const std::wstring installer = L"\"" + folder + L"QNInstaller.exe\"";
        EXPECT_EQ(flow->IsWow64(), c.machine != IMAGE_FILE_MACHINE_I386);
        EXPECT_TRUE(flow->InstallDummyDriver(L"USB\\VID_E4A2&PID_7101"));
        EXPECT_TRUE(flow->InstallSpbDriver(L"ACPI\\KOV0001"));
        EXPECT_TRUE(flow->UninstallDummyDriver(L"USB\\VID_E4A2&PID_7101"));
        EXPECT_TRUE(flow->UninstallSpbDriver(L"ACPI\\KOV0001"));
        // An install names the INF by its quoted path and then the id; an uninstall passes only
        // the id. The id stands unquoted in both, which is why its characters matter.
        EXPECT_EQ(CommandLines(), (std::vector<std::wstring>{
                                      installer + L" /i \"" + folder + L"KovDummy.inf\" USB\\VID_E4A2&PID_7101",
                                      installer + L" /i \"" + folder + L"kvusbcspb.inf\" ACPI\\KOV0001",
                                      installer + L" /u USB\\VID_E4A2&PID_7101",
                                      installer + L" /u ACPI\\KOV0001",
                                  }));
    }
}

TEST_F(DriverPackages, OnlyPlainIdsReachTheCommandLine) {
    LayPackages();
    UseMachine(IMAGE_FILE_MACHINE_I386);
    // Trailing blanks and tabs come off; anything that could end the id
    // or add an argument keeps the id away from the installer.
    EXPECT_TRUE(flow->InstallDummyDriver(L"USB\\VID_E4A2&PID_8101  \t"));
    for (const wchar_t* id : {L"", L"  ", L"USB\\VID_1\" /q", L"USB\\VID_1 /q", L"USB\\VID\t1", L"USB\\VID_\u00e41",
                              L"USB\\VID_1\n/q"}) {
        EXPECT_FALSE(flow->InstallSpbDriver(id));
        EXPECT_FALSE(flow->UninstallSpbDriver(id));
    }
    const std::vector<std::wstring> lines = CommandLines();
    // The one line is the dummy install above; the fourteen refused calls, seven ids each tried
    // both ways, recorded no start. The assert also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"\"" + program.Wide("") + L"/Drivers/32bitrelease/QNInstaller.exe\" /i \"" + program.Wide("") +
                            L"/Drivers/32bitrelease/KovDummy.inf\" USB\\VID_E4A2&PID_8101");
}

TEST_F(DriverPackages, AnInstallerThatCannotStartGivesFalse) {
    LayPackages();
    // The packages are in place, so the false comes from the start itself, and a failed start
    // leaves no record.
    UseMachine(IMAGE_FILE_MACHINE_AMD64, true);
    EXPECT_FALSE(flow->InstallSpbDriver(L"ACPI\\KOV0001"));
    EXPECT_TRUE(platform::ProcessStarts().empty());
}

TEST_F(DriverPackages, TheConnectorStatusLogHoldsTheStatusAndThePlugDirection) {
    // These bytes cover the log's number form: zero prints as a bare 0, the others with 0x and no
    // leading zero, so 0x05 gives 0x5.
    const BYTE ic[9] = {0x00, 0x1A, 0x05, 0xFF, 0x10, 0x00, 0x01, 0x80, 0x7F};
    struct Case {
        BYTE byte11;
        const char* direction;
    };
    // The two values are complements: 0x20 has only bit 5 set and 0xDF has all the others. Bit 5
    // set gives Reverse, and a direction read from any other single bit would fail both cases.
    for (const Case& c : {Case{0x20, "Reverse"}, Case{0xDF, "Obverse"}}) {
        std::copy(std::begin(ic), std::end(ic), flow->m_abyIcStatus);
        // Sixteen different values from 00 to ff, so a swapped or missing byte shows in the log.
        // Byte 11 would be bb and is replaced by the case's value.
        for (int i = 0; i < 16; ++i) flow->m_abyConnectorStatus[i] = static_cast<BYTE>(i * 0x11);
        flow->m_abyConnectorStatus[11] = c.byte11;
        EXPECT_EQ(flow->WriteConnectorStatusLog(), 0);
        // The comparison takes in the whole file, so the second pass also proves that a new status
        // replaces the old log and is not appended.
        EXPECT_EQ(program.Read("ConnectorStatusLog.log"),
                  std::string("0 0x1a 0x5 0xff 0x10 0 0x1 0x80 0x7f\r\n"
                              "Plug Direction is ") +
                      c.direction + ",the status value is 00 11 22 33 44 55 66 77 88 99 aa " +
                      (c.byte11 == 0x20 ? "20" : "df") + " cc dd ee ff\r\n");
    }
    EXPECT_TRUE(TakePosted().empty());
}

}  // namespace
