// The program's start-up and exit around a command line, run in-process on
// a small bench: the console and its log, the application log, the exit
// code and the machine's selective suspend afterwards.
#include "app/cabraflux_app.h"

#include <gtest/gtest.h>

#include "config/status_broadcast.h"
#include "platform/ui/display.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/cmd_executor.h"
#include "config/console_print.h"
#include "config/version_text.h"
#include "config/ic_type_ini.h"
#include "config/shell_globals.h"
#include "devicelib/selective_suspend.h"
#include "platform/console.h"
#include "platform/security.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using Args = std::vector<std::wstring>;

// The bench mixes switch states on purpose: root, hubOn and i2c start at 1 and hubOff at 0. A run
// that switched everything on at the end would therefore be caught by hubOff. The elevated flag is
// spliced in as a bare JSON true or false, without quotes.
std::string Bench(bool elevated = true) {
    return std::string(R"({"machine": {"elevated": )") + (elevated ? "true" : "false") + R"(},
      "devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci", "powerEnable": 1},
        {"id": "hubOn", "kind": "makerHub", "parent": "root", "port": 1, "powerEnable": 1},
        {"id": "hubOff", "kind": "hub", "parent": "root", "port": 2, "vid": "05E3", "pid": "0610", "powerEnable": 0},
        {"id": "i2c", "kind": "pchI2c", "pciId": "A0E8", "function": 0, "powerEnable": 1}
      ]})";
}

class Startup : public BenchFixture {
protected:
    // The program runs in the test's own process, so its settings outlive a run. Reset puts the
    // globals back first, then the console bytes and the command letters are diverted into this
    // fixture's strings.
    void SetUp() override {
        Reset();
        platform::Console::SetSinkForTesting([this](const std::string& bytes) { console += bytes; }, false);
        // Takes the place of the real command work: it keeps the letter only, so the tests need no
        // valid firmware. Its answer of 1 leads to exit code 0 in the tests below.
        SetDevCmdDispatcherForTesting([this](char letter, const std::wstring&) {
            dispatched += letter;
            return 1;
        });
    }
    // Both hooks hold a pointer to this fixture, so they are taken out before it is destroyed.
    // Otherwise a later run would write into a dead object.
    void TearDown() override {
        SetDevCmdDispatcherForTesting(nullptr);
        platform::Console::SetSinkForTesting(nullptr, false);
        Reset();
        BenchFixture::TearDown();
    }
    // A global that a run changes and a later test depends on belongs in this list, because each
    // test calls it both before and after its runs.
    static void Reset() {
        g_dwErrorCode = 0;
        g_bSimpleLog = 0;
        g_bCheckI2CMaster = 0;
        g_bConsoleOutput = 1;
        g_hConsole = INVALID_HANDLE_VALUE;
        g_nCustomizeSilence = 0;
        g_DevSSState.clear();
        g_PchI2CDevSSState.clear();
        FreeConsole();
    }

    static sim::DeviceTree& Tree() { return sim::Bench::Current()->Tree(); }
    // A device whose switch cannot be read gives nullopt, which keeps a failed read apart from a
    // switch that reads 0.
    std::map<std::string, std::optional<int>> Enables() {
        std::map<std::string, std::optional<int>> out;
        for (const char* id : {"root", "hubOn", "hubOff", "i2c"}) {
            BYTE enable = 0;
            out[id] = Tree().GetPowerEnable(Tree().DevInstOf(id), &enable) == ERROR_SUCCESS
                          ? std::optional<int>(enable)
                          : std::nullopt;
        }
        return out;
    }
    // Every power write of the run, as "id=value".
    std::vector<std::string> PowerWrites() {
        // Entries stay in the order of the writes, so a comparison checks the sequence as well as
        // the values.
        std::vector<std::string> out;
        for (const auto& entry : Tree().PowerWrites().Entries())
            out.push_back(entry.what + "=" + std::to_string(entry.bytes.at(0)));
        // Emptying the record makes each call return only what was written since the last one. The
        // power test relies on this to judge three runs one by one.
        Tree().PowerWrites().Clear();
        return out;
    }
    // The application log of the run, as its UTF-16 text.
    std::wstring AppLog() {
        // Returns the first match, in whatever order the folder is listed. The underscore in the
        // prefix keeps the console log, Cabraflux.log, from being taken for it.
        for (const auto& entry : std::filesystem::directory_iterator(folder.Host())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Cabraflux_", 0) != 0) continue;
            const std::string bytes = folder.Read(name);
            std::wstring text;
            // Starts at 2 to pass over the two bytes ahead of the text, then joins pairs with the
            // low byte first: 0x43 0x00 becomes L'C'. An odd byte at the end is ignored.
            for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
                text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8));
            return text;
        }
        // With no log the text is empty, so a search for an expected line fails in the test
        // itself.
        return L"";
    }

    ProgramFolder folder;
    std::string console;
    std::string dispatched;
};

// The banner as the console log holds it (text mode: LF became CR LF).
std::string LoggedBanner() {
    char version[16] = {};
    GetExeFileVersion(version, sizeof version);
    // The program ends the banner with CR LF. Text mode turns that LF into CR LF, which gives the
    // doubled CR here; the CR at the front stays as it is.
    return std::string("\rMovanta Cabraflux tool, [version ") + version + "]\r\r\n";
}
// Drops one character at the front and three at the end (CR CR LF), hence the 4. What is left is
// the visible text, which can be searched for whatever the line ends are.
std::string ShownBanner() { return LoggedBanner().substr(1, LoggedBanner().size() - 4); }

TEST_F(Startup, ACommandRunsBetweenBannerAndExitWithItsCodeLogged) {
    Start(Bench());
    folder.Write("config.ini", "[Cabraflux Log]\nLogCategory=1\n");
    folder.Write("fw.bin", "x");
    EXPECT_EQ(RunCabraflux({L"-x", L"-t", L"0", L"0xCC", L"fw.bin"}), 0u);
    EXPECT_EQ(dispatched, "X");
    // The console log appends in text mode: each LF became CR LF.
    EXPECT_EQ(folder.Read("Cabraflux.log"), LoggedBanner());
    const std::wstring log = AppLog();
    EXPECT_NE(log.find(L"Cmd Line: -x -t 0 0xCC fw.bin\r\ng_dwErrorCode return : 0\r\n"), std::wstring::npos);

    // A second run adds to the console log.
    EXPECT_EQ(RunCabraflux({L"-?"}), 0u);
    // rfind with position 0 tests only the start of the text. The two banners stand back to back
    // because the first run printed nothing else to the console.
    EXPECT_EQ(folder.Read("Cabraflux.log").rfind(LoggedBanner() + LoggedBanner() + "usage:\r\n", 0), 0u);
}

TEST_F(Startup, ALineThatRunsNoCommandPrintsTheUsageAndExits41500) {
    Start(Bench());
    // Four ways to name no command: a longer word, a plain word, a letter with something attached,
    // and forcerestart followed by another argument.
    for (const Args& args : {Args{L"-status"}, Args{L"hello"}, Args{L"-V5"}, Args{L"-forcerestart", L"x"}}) {
        console.clear();
        EXPECT_EQ(RunCabraflux(args), 41500u);
        // A missing banner fails here, since npos is not less than a position. A missing usage
        // would pass, because npos is then the right-hand side, so the next check looks for it
        // separately.
        EXPECT_LT(console.find(ShownBanner()), console.find("usage:\n")) << console;
        EXPECT_NE(console.find("usage:\n"), std::string::npos);
    }
    EXPECT_EQ(dispatched, "");
    EXPECT_TRUE(platform::ShutdownRequests().empty()) << "-status is no shut-down";

    // A refused operand keeps its own code.
    EXPECT_EQ(RunCabraflux({L"-x", L"-t", L"0", L"0xCC", L"missing.bin"}), 41907u);
    // This line gives no -t, and it ends with the general code, not with one about the file.
    EXPECT_EQ(RunCabraflux({L"-k", L"0xCC", L"fw.bin"}), 41500u);
    EXPECT_EQ(RunCabraflux({L"-?"}), 0u);
}

TEST_F(Startup, ThePowerSwitchesOfTheBusInUseAreOffDuringTheRunAndBackAfter) {
    Start(Bench());
    // Equal values before and after prove only that the switches were put back. The recorded
    // writes are what show that they were off in between.
    const auto before = Enables();
    EXPECT_EQ(RunCabraflux({L"-?"}), 0u);
    EXPECT_EQ(Enables(), before);
    // Bus type 0: the hubs that were on went off and came back; the I2C
    // controller was left alone.
    EXPECT_EQ(PowerWrites(), (std::vector<std::string>{"root=0", "hubOn=0", "root=1", "hubOn=1"}));

    folder.Write("config.ini", "[Cabraflux Config]\nBus Type=5\n");
    // The saved switch states are globals too, so both are emptied to let the next run start as a
    // new process would.
    g_PchI2CDevSSState.clear();
    g_DevSSState.clear();
    EXPECT_EQ(RunCabraflux({L"-?"}), 0u);
    EXPECT_EQ(PowerWrites(), (std::vector<std::string>{"i2c=0", "i2c=1"}));
    EXPECT_EQ(Enables(), before);

    folder.Write("config.ini", "[Cabraflux Config]\nBus Type=4\n");
    // Bus type 4 uses neither group, so no switch is written at all, not even with its old value.
    EXPECT_EQ(RunCabraflux({L"-?"}), 0u);
    EXPECT_TRUE(PowerWrites().empty());
}

// The exit code is 0 although no command ran, so it proves nothing alone. The message on stderr,
// the empty dispatcher record and the empty console show that the run stopped early.
TEST_F(Startup, WithoutElevationThePchBusStopsBeforeAnyFrontEnd) {
    Start(Bench(false));
    folder.Write("config.ini", "[Cabraflux Config]\nBus Type=5\n");
    folder.Write("fw.bin", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCabraflux({L"-x", L"-t", L"5", L"0xCC", L"fw.bin"}), 0u);
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("PCHI2C_DisableSS Fail"), std::string::npos) << error;
    EXPECT_EQ(dispatched, "");
    EXPECT_EQ(console, "");
    EXPECT_TRUE(PowerWrites().empty());
}

TEST_F(Startup, SettingsThatChangeTheRun) {
    Start(Bench());
    // SimpleLog: no banner.
    folder.Write("config.ini", "[Cabraflux Config]\nSimpleLog=1\n");
    EXPECT_EQ(RunCabraflux({L"-?"}), 0u);
    EXPECT_EQ(console.find("Movanta"), std::string::npos) << console;
    EXPECT_NE(console.find("usage:\n"), std::string::npos) << console;

    // Quiet: the console stays empty, its log gets everything.
    console.clear();
    folder.Write("config.ini", "");
    // The first run may have left this global set, so it is cleared by hand; the second run must
    // print a banner again.
    g_bSimpleLog = 0;
    // The log is appended to, so the earlier run's text has to go before the start of the file can
    // be checked.
    std::filesystem::remove(folder.Host("Cabraflux.log"));
    EXPECT_EQ(RunCabraflux({L"-q", L"-?"}), 0u);
    EXPECT_EQ(console, "");
    EXPECT_EQ(folder.Read("Cabraflux.log").rfind(LoggedBanner() + "usage:\r\n", 0), 0u);
}

// The same line exits 0 and dispatches "X" under a chip type without this setting. Here it ends
// like a line that names no command.
TEST_F(Startup, ACommandLineSwitchedOffByTheChipTypePrintsOnlyTheUsage) {
    Start(Bench());
    folder.Write("chip.ini", "[Cabraflux Config]\nCustomize Silence=1\n");
    folder.Write("fw.bin", "x");
    EXPECT_EQ(RunCabraflux({L"-x", L"-t", L"0", L"0xCC", L"fw.bin"}), 41500u);
    EXPECT_EQ(dispatched, "");
    EXPECT_NE(console.find("usage:\n"), std::string::npos);
}

TEST_F(Startup, AConsoleLogThatCannotBeOpenedRunsNothingAndExits1) {
    Start(Bench());
    // A folder of that name cannot be opened as a file, which makes the failure certain whatever
    // rights the test runs with.
    folder.MakeFolder("Cabraflux.log");
    folder.Write("fw.bin", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunCabraflux({L"-x", L"-t", L"0", L"0xCC", L"fw.bin"}), 1u);
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_NE(error.find("Cabraflux.log"), std::string::npos) << error;
    EXPECT_EQ(dispatched, "");
    EXPECT_EQ(console, "");
}

TEST_F(Startup, NoCommandOrForceRestartWithoutADisplayGivesTheNoDisplayLineAndExit1) {
    Start(Bench());
    // The switch counts only when it stands alone, and its letter case does not matter.
    for (const Args& args : {Args{}, Args{L"/forcerestart"}, Args{L"/FORCEreStart"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunCabraflux(args), 1u);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("window"), std::string::npos);
    }
    EXPECT_EQ(console, "");
    // With more on the line it is a command line again.
    EXPECT_EQ(RunCabraflux({L"/forcerestart", L"-v", L"-t", L"0", L"0xcc"}), 0u);
    EXPECT_EQ(dispatched, "V");
}

TEST_F(Startup, WithoutADisplayAnAutoStartedWindowRunsHeadlessAndClosesWhenIdle) {
    Start(Bench());
    folder.Write("config.ini", "[Cabraflux Config]\nAuto Start=1\nRead FW version only=1\nBus Type List=0,1\n");
    testing::internal::CaptureStderr();
    // The exit code is left unjudged; the dialog's pointer, stderr and the saved file tell how the
    // run went.
    RunCabraflux({});
    const std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.find(ui::kNoDisplayLine), std::string::npos) << error;
    EXPECT_EQ(g_pCusDlg.load(), nullptr);
    // The dialog's close wrote its keys; exit saved the file.
    const std::string saved = folder.Read("config.ini");
    EXPECT_NE(saved.find("Bus Type List=0,1"), std::string::npos) << saved;
    // This key was not in the file written above, so finding it proves that the close wrote it.
    // The bus list was there already and shows only that it was kept.
    EXPECT_NE(saved.find("Slave Addr=0xcc"), std::string::npos) << saved;
}

TEST_F(Startup, TheStandardEditionSwitchLetsCustomizeUiChooseTheFrontEnd) {
    Start(Bench());
    folder.Write("chip.ini", "[Cabraflux Config]\nCustomize UI=3\n");
    const char* name = "CABRAFLUX_STANDARD_EDITION";
    // Set: the scaler-update dialog's row, whose dialog the shell alone
    // does not have.
    setenv(name, "1", 1);
    testing::internal::CaptureStderr();
    // Both front ends end with 1 here, so the UI mode and the text on stderr have to tell them
    // apart.
    EXPECT_EQ(RunCabraflux({}), 1u);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_nUiMode, 3);
    EXPECT_NE(error.find("CHubScalarUpDlg"), std::string::npos) << error;
    EXPECT_NE(error.find("not built yet"), std::string::npos) << error;
    EXPECT_EQ(error.find(ui::kNoDisplayLine), std::string::npos) << error;
    // Any other value, or none: the customer dialog, as always.
    for (const char* value : {"0", "true", static_cast<const char*>(nullptr)}) {
        // The null value comes last and removes the variable, so the loop leaves the environment
        // clean for later tests. It also needs a word of its own here, as a null pointer cannot be
        // printed.
        SCOPED_TRACE(value ? value : "unset");
        if (value) setenv(name, value, 1);
        else unsetenv(name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunCabraflux({}), 1u);
        error = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_nUiMode, 4);
        EXPECT_NE(error.find(ui::kNoDisplayLine), std::string::npos) << error;
    }
}

TEST(MsgCaption, NamesTheMemoryType) {
    const int saved = g_nProjectType;
    std::wstring caption;
    g_nProjectType = FLASH;
    GetMsgCaption(caption);
    EXPECT_EQ(caption, L"TypeCFF");
    g_nProjectType = EEPROM;
    GetMsgCaption(caption);
    EXPECT_EQ(caption, L"TypeCEE");
    // EXPECT does not leave the test when it fails, so the shared global is put back in either
    // case.
    g_nProjectType = saved;
}

}  // namespace
