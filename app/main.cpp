#include <cstdio>

#include "config/command_line_text.h"
#include "config/shell_globals.h"
#include "config/version_text.h"
#include "platform/process.h"
#include "sim/bench.h"
#ifdef CABRAFLUX_DRAWN_DIALOGS
#include "platform/ui/wx/wx_layer.h"
#endif

// The program always runs on a simulated machine on Linux: without a bench
// there are no devices to reach, so a bench that cannot be used stops it.
int main(int argc, char** argv) {
#ifdef CABRAFLUX_DRAWN_DIALOGS
    // The dialog path draws its windows when it can open the display.
    ui::wxlayer::RegisterWithDisplayCheck();
#endif
    if (sim::BenchError error = sim::StartFoundBench()) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        return 1;
    }
    SetCommandLineText(CommandLineFromArgs(argc, argv));
    GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
    std::printf("Cabraflux %s\n", g_szExeVersion);

    if (sim::BenchError error = sim::StopBench()) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        if (g_dwErrorCode == 0) g_dwErrorCode = 1;
    }
    return platform::ExitStatusFromCode(g_dwErrorCode);
}
