// Conversions between wide text and the Unicode encodings the host uses:
// UTF-8 for Linux file names and the terminal, UTF-16LE where a file holds
// wide text. Invalid input becomes U+FFFD; nothing is dropped silently.
#pragma once

#include <string>

namespace platform {

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// UTF-16LE bytes, without a byte-order mark.
std::string WideToUtf16Le(const std::wstring& text);
std::wstring Utf16LeToWide(const std::string& bytes);

}  // namespace platform
