#include "config/version_text.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/program_file.h"
#include "platform/format.h"
#include "platform/version_info.h"

namespace {

struct Translation {
    WORD language;
    WORD codePage;
};

// The FileVersion text of the version record's first translation, or empty.
std::wstring FileVersionText() {
    const std::wstring path = ProgramFilePath();
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    if (size == 0) return {};
    std::vector<BYTE> record(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, record.data())) return {};

    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", &value, &length) || value == nullptr ||
        length < sizeof(Translation))
        return {};
    Translation first{};
    std::memcpy(&first, value, sizeof first);

    std::wstring query = platform::FormatW(L"\\StringFileInfo\\%04x%04x\\FileVersion", first.language, first.codePage);
    value = nullptr;
    length = 0;
    if (!VerQueryValueW(record.data(), query.c_str(), &value, &length) || value == nullptr) return {};
    const wchar_t* text = static_cast<const wchar_t*>(value);
    std::wstring version;
    for (UINT i = 0; i < length && text[i] != L'\0'; ++i) version += text[i];
    return version;
}

// Character i of the FileVersion as one byte (its low byte); 0 past the end.
char VersionByte(const std::wstring& version, std::size_t i) {
    return i < version.size() ? static_cast<char>(version[i] & 0xFF) : '\0';
}

}  // namespace

void GetExeFileVersion(char* buffer, DWORD size) {
    if (buffer == nullptr) return;
    std::memset(buffer, 0, size);
    const std::wstring version = FileVersionText();
    if (version.empty()) return;
    const char text[5] = {VersionByte(version, 0), '.', VersionByte(version, 2), VersionByte(version, 3),
                          VersionByte(version, 4)};
    // Always leave room for the final zero: a short buffer gets a short text.
    for (DWORD i = 0; i < 5 && i + 1 < size; ++i) buffer[i] = text[i];
}
