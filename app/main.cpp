#include <cstdio>

#include "config/command_line_text.h"
#include "config/shell_globals.h"
#include "config/version_text.h"

int main(int argc, char** argv) {
    SetCommandLineText(CommandLineFromArgs(argc, argv));
    GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
    std::printf("Cabraflux %s\n", g_szExeVersion);
    return 0;
}
