/*
 * Defines the process-wide values with the defaults that hold until other code assigns them.
 */
#include "config/shell_globals.h"

std::atomic<DWORD> g_dwErrorCode{0};
HANDLE g_hConsole = INVALID_HANDLE_VALUE;
BOOL g_bConsoleOutput = 1;
platform::CrtFile* g_fpConsoleMirror = nullptr;
char g_szExeVersion[16] = {};
BOOL g_bSimpleLog = 0;
BOOL g_bCheckI2CMaster = 0;
BOOL g_bDlOldBin = 1;
BOOL g_bWriteEfuse = 0;
