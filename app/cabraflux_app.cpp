#include "app/cabraflux_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/front_end_table.h"
#include "config/app_log.h"
#include "config/status_broadcast.h"
#include "config/command_line_text.h"
#include "config/console_print.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/text_convert.h"
#include "config/version_text.h"
#include "devicelib/selective_suspend.h"
#include "engine/dev_flow_factory.h"
#include "platform/console.h"
#include "platform/crt_file.h"
#include "platform/format.h"
#include "platform/message_box.h"
#include "platform/ui/display.h"
#include "resources/status_strings.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";
// The exit code of a run that could not do what it was started for.
constexpr DWORD kRunFailed = 1;

int ConfigBusType() { return g_pConfigIni ? static_cast<int>(g_pConfigIni->GetInt(0, kConfigSection, "Bus Type")) : 0; }

// The mirror of the console output that a command-line run appends to.
std::unique_ptr<platform::CrtFile> g_consoleMirror;

}  // namespace

CCabrafluxApp::CCabrafluxApp(std::vector<std::wstring> args) : m_args(std::move(args)) {}

BOOL CCabrafluxApp::InitInstance() {
    OpenConfigIni();
    InitLog();
    GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
    InitAppGlobals();

    const int busType = ConfigBusType();
    if (busType == 5) {
        if (!PCHI2C_DisableSS()) {
            MessageBoxW(nullptr, L"PCHI2C_DisableSS Fail", L"Cabraflux", MB_OK);
            return FALSE;
        }
    } else if (busType != 4 && busType != 6) {
        QnHub_InitLib();
    }

    // This edition opens the customer dialog whatever the chip-type INI
    // asks for, unless the standard edition is asked for by name.
    g_nUiMode = FrontEndUiMode(g_nUiMode);

    if (IsCommandLineRun()) RunCommandLine();
    else RunDialog();
    return FALSE;
}

bool CCabrafluxApp::OpenConsoleMirror() {
    g_consoleMirror = platform::CrtFile::Open(GetExeDirectory() + L"Cabraflux.log", "a+");
    g_fpConsoleMirror = g_consoleMirror.get();
    return g_fpConsoleMirror != nullptr;
}

void CCabrafluxApp::RunCommandLine() {
    if (g_pConfigIni) {
        g_bCheckI2CMaster = static_cast<BOOL>(g_pConfigIni->GetInt(g_bCheckI2CMaster, kConfigSection, "Check I2C Master"));
        g_bSimpleLog = static_cast<BOOL>(g_pConfigIni->GetInt(g_bSimpleLog, kConfigSection, "SimpleLog"));
    }
    if (IsQuietArg(m_args)) g_bConsoleOutput = 0;
    AttachConsole(ATTACH_PARENT_PROCESS);
    const bool mirrorOpen = OpenConsoleMirror();
    g_hConsole = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!mirrorOpen) {
        // Running without the log the operator relies on would hide what
        // was done: say so and do nothing.
        std::fprintf(stderr, "Cabraflux: cannot open the console log \"%s\"; nothing was run.\n",
                     CStringToAnsi(GetExeDirectory() + L"Cabraflux.log").c_str());
        g_dwErrorCode = kRunFailed;
        return;
    }

    if (!g_bSimpleLog) {
        char version[1024] = {};
        GetExeFileVersion(version, sizeof version);
        ConsolePrint(L"\rMovanta Cabraflux tool, [version " + AnsiToCString(version) + L"]\r\n", 0, 0);
    }
    const std::wstring commandLine = GetCommandLineText();
    WriteLog(L"Cmd Line: %s\n", commandLine);

    if (g_nCustomizeSilence == 1) {
        // The command line is switched off for this chip type.
        PrintUsage();
        g_dwErrorCode = IDS_CMD_NOT_SUPPORT;
    } else if (ParseArg(m_args) == 1) {
        Excute_Arg_Normal();
        WriteLog(L"g_dwErrorCode return : %d\n", static_cast<int>(g_dwErrorCode.load()));
    } else {
        PrintUsage();
        // A line that runs no command is no success.
        if (g_dwErrorCode == 0) g_dwErrorCode = IDS_CMD_NOT_SUPPORT;
    }

    g_fpConsoleMirror = nullptr;
    if (g_consoleMirror) g_consoleMirror->Close();
    g_consoleMirror.reset();
}

void CCabrafluxApp::RunDialog() {
    // The thread locale has no meaning here: the texts are wide throughout.
    const FrontEnd& frontEnd = SelectFrontEnd(g_nUiMode);
    if (frontEnd.make == nullptr) {
        RunFrontEnd(frontEnd, {});
        g_dwErrorCode = kRunFailed;
        return;
    }
    // Without a display only an unattended run of the customer dialog
    // ("Auto Start") goes on, headless, closing itself once its work is done.
    const bool unattended = frontEnd.uiMode == UI_CUSTOMER && g_pConfigIni &&
                            g_pConfigIni->GetInt(0, kConfigSection, "Auto Start") != 0;
    const bool drawn = ui::TryOpenDisplay();
    if (!drawn && !unattended) {
        std::fprintf(stderr, "%s\n", ui::kNoDisplayLine);
        g_dwErrorCode = kRunFailed;
        return;
    }
    RunFrontEnd(frontEnd, {.drawn = drawn});
}

int CCabrafluxApp::ExitInstance() {
    ReleaseAppGlobals();
    CloseLog();
    const int busType = ConfigBusType();
    SaveAndCloseIniFiles();
    if (busType == 5) PCHI2C_EnableSS();
    else if (busType != 4 && busType != 6) QnHub_UnInitLib();
    return static_cast<int>(g_dwErrorCode.load());
}

DWORD RunCabraflux(const std::vector<std::wstring>& args) {
    std::wstring text;
    for (std::size_t i = 0; i < args.size(); ++i) text += (i ? L" " : L"") + args[i];
    SetCommandLineText(text);
    CCabrafluxApp app(args);
    app.InitInstance();
    return static_cast<DWORD>(app.ExitInstance());
}

void GetMsgCaption(std::wstring& caption) {
    const wchar_t* name = resources::FindTableString(static_cast<std::uint32_t>(42000 + g_nProjectType));
    caption = platform::FormatW(L"TypeC%s", std::wstring(name ? name : L""));
}
