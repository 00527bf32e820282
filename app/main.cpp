#include <cstdio>
#include <string>
#include <vector>

#include "app/cabraflux_app.h"
#include "config/shell_globals.h"
#include "platform/process.h"
#include "platform/utf.h"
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
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(platform::Utf8ToWide(argv[i] ? argv[i] : ""));

    DWORD code = RunCabraflux(args);

    if (sim::BenchError error = sim::StopBench()) {
        std::fprintf(stderr, "%s\n", error.message.c_str());
        if (code == 0) code = 1;
    }
    return platform::ExitStatusFromCode(code);
}
