/*
 * Expands line ends in memory first, then hands the finished bytes to WriteFileReplacing through a
 * callback, which counts a short write as a failure.
 */
#include "engine/text_file.h"

#include "config/file_util.h"
#include "platform/files.h"

std::string TextModeBytes(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool WriteTextFileAnew(const std::wstring& path, const std::string& text) {
    const std::string bytes = TextModeBytes(text);
    return WriteFileReplacing(path, [&](HANDLE file) {
        DWORD written = 0;
        // Empty text counts as written without a WriteFile call.
        return bytes.empty() ||
               (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                written == bytes.size());
    });
}
