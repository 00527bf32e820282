#include "devicelib/dev_log.h"

namespace devicelib {

// Nobody listens yet: the lines are formatted and dropped.
void LogLineV(int, const char*, const char* format, platform::FormatArgs args) {
    (void)platform::VFormatA(format, args);
}

void LogLineWV(int, const char*, const wchar_t* format, platform::FormatArgs args) {
    (void)platform::VFormatW(format, args);
}

}  // namespace devicelib
