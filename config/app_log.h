// The application log: one UTF-16LE file with the byte-order mark FF FE into
// which the engine, the shell and the front ends write one formatted text per
// WriteLog call, with no time stamp or other prefix. A text that ends in a
// line feed ends in CR LF in the file; line feeds inside a text stay single.
// Each text is written and flushed at once, under g_csLog, to a file opened
// write-through, so lines of different threads never mix and nothing waits
// in a buffer when the program stops.
//
// The log is written only when "LogCategory" of "Cabraflux Log" in
// config.ini is not 0; each start then makes a new file
// "Cabraflux_YYYYMMDDhhmmss.log" (local start time) in "LogDir", or in the
// program folder when "LogDir" is empty. Changing "LogCategory" takes effect
// at the next start.
#pragma once

#include <string>

#include "platform/format.h"
#include "platform/sync.h"
#include "platform/win_types.h"

// The open log file; null while logging is off or the file could not be made.
extern HANDLE g_hLogFile;
// 1 when "LogCategory" is not 0.
extern BOOL g_bLogEnabled;
// Guards the formatting and writing of a text.
extern CRITICAL_SECTION g_csLog;

// A text is cut to this many UTF-16 units before its final line feed becomes
// CR LF (which may then make it one unit longer).
constexpr std::size_t LOG_TEXT_MAX = 511;

// Start-up, after OpenConfigIni: reads the settings, makes the log's folder
// and, when logging is on, creates the file (emptying one of the same name)
// and writes the byte-order mark.
void InitLog();

// Exit, after the engine has released its objects: flushes and closes the
// file and deletes g_csLog. Later WriteLog calls write nothing. Call it once
// the threads that write have ended.
void CloseLog();

namespace app_log_detail {
// Formats and writes one text under g_csLog.
void WriteFormatted(const wchar_t* format, platform::FormatArgs args);
}  // namespace app_log_detail

// One formatted text into the log: a wide printf-style format with the
// Windows C library's meaning (%s takes a wide string) and its values.
// Callable from any thread; writes nothing before InitLog, after CloseLog or
// while logging is off.
template <class... Args>
void WriteLog(const wchar_t* format, const Args&... args) {
    app_log_detail::WriteFormatted(format, platform::MakeFormatArgs(args...));
}
