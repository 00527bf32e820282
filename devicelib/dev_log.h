// The one door through which the property readers, filters, matchers, the
// firmware finder and selective suspend report what they do. Each line names
// the reporting function, carries a level (0 detail, 1 information, 3 error)
// and a printf-style text in the Windows C library's meaning.
#pragma once

#include "platform/format.h"

namespace devicelib {

void LogLineV(int level, const char* name, const char* format, platform::FormatArgs args);
void LogLineWV(int level, const char* name, const wchar_t* format, platform::FormatArgs args);

template <class... A>
void LogLine(int level, const char* name, const char* format, const A&... args) {
    LogLineV(level, name, format, platform::MakeFormatArgs(args...));
}

// For texts that hold wide strings (ids, location information).
template <class... A>
void LogLineW(int level, const char* name, const wchar_t* format, const A&... args) {
    LogLineWV(level, name, format, platform::MakeFormatArgs(args...));
}

}  // namespace devicelib
