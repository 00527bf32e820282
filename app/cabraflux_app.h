// The application object: start-up, the command-line run or the window,
// and exit with the process exit code.
#pragma once

#include <string>
#include <vector>

#include "app/parse_arg.h"
#include "platform/win_types.h"

class CCabrafluxApp : public CParseArg {
public:
    // The arguments after the program name.
    explicit CCabrafluxApp(std::vector<std::wstring> args);

    // Everything the program does; always FALSE, so exit follows at once.
    BOOL InitInstance();
    // Undoes the start-up and returns the exit code (g_dwErrorCode).
    int ExitInstance();

private:
    void RunCommandLine();
    void RunDialog();
    bool OpenConsoleMirror();

    std::vector<std::wstring> m_args;
};

// One run of the program over the current bench: start-up, the command
// line or the window, exit. Returns g_dwErrorCode.
DWORD RunCabraflux(const std::vector<std::wstring>& args);

// The caption of the dialogs' message boxes: "TypeC" and the short name of
// the memory type ("TypeCFF" for flash).
void GetMsgCaption(std::wstring& caption);
