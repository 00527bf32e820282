// Process-wide values that belong to the application shell but are read by
// the utilities: the console the command line writes to, its mirror file,
// the exit code and the program's version text.
#pragma once

#include <atomic>

#include "platform/win_types.h"

namespace platform {
class CrtFile;
}

// The process exit code: 0 unless something failed, else the status id of
// the last failure. Written by the worker thread and read at exit.
extern std::atomic<DWORD> g_dwErrorCode;

// The console output handle ConsolePrint writes to; INVALID_HANDLE_VALUE
// until the command-line start-up attaches to the parent's console.
extern HANDLE g_hConsole;

// Console output on (1) or silenced by the quiet option (0).
extern BOOL g_bConsoleOutput;

// The console log "Cabraflux.log", open in text append mode during a
// command-line run, else null. ConsolePrint only writes to it.
extern platform::CrtFile* g_fpConsoleMirror;

// The program's version text ("1.318"), filled once at start-up.
extern char g_szExeVersion[16];

// Switches of the front ends that the engine's flows read. Each is set once
// from the settings before an operation runs and only read while it runs.
// "SimpleLog": most engine console lines and message boxes stay silent.
extern BOOL g_bSimpleLog;
// "Check I2C Master": the SMBus flows check the I2C master and leave the
// chip in ROM code at the end of an update.
extern BOOL g_bCheckI2CMaster;
// "Dl oldbin": the image is of the old kind: the ISP validation is told so
// and the code CRC is checked after a flash write.
extern BOOL g_bDlOldBin;
// "Write Efuse": the flash flows clear the 22 bytes at 0x1FFEA and 0x3FFEA.
extern BOOL g_bWriteEfuse;
