// Whether the INI loader reads these file bytes to their end, decided
// without the loader: after the text-mode CR LF -> LF and the removal of one
// final CR, every line that is not empty must start with a byte from 32 to
// 126.
#pragma once

#include <cstddef>
#include <string>

namespace ini_test {

inline bool ReadsWhole(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        text += bytes[i];
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
            const auto first = static_cast<unsigned char>(line.front());
            if (first < 32 || first > 126) return false;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace ini_test
