// The application log's entry point, as its callers use it. The log itself
// (its file, InitLog and CloseLog) is not built yet; until it is, WriteLog
// writes nothing, which is what it does whenever the log is not open.
#pragma once

// One formatted text into the log: a wide printf-style format with the
// Windows C library's meaning and its values.
template <class... Args>
void WriteLog(const wchar_t* format, const Args&... args) {
    (void)format;
    ((void)args, ...);
}
