/*
 * Finds the program's own folder, completes relative paths and creates folder chains, with '/' as
 * the separator throughout. The two completing functions rewrite the caller's string but start
 * from different bases: MakeAbsolutePath from the program's folder, CreateDirectoryTree from the
 * current directory.
 */
#include "config/paths.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/command_line_text.h"
#include "config/program_file.h"
#include "config/text_convert.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/message_box.h"
#include "platform/utf.h"

namespace {

// The slash is kept so that a file name can be appended directly: "/opt/app/tool" gives
// "/opt/app/". A path without a slash comes back whole.
template <class Char>
std::basic_string<Char> UpToLastSlash(const std::basic_string<Char>& path) {
    auto slash = path.rfind(Char('/'));
    if (slash == std::basic_string<Char>::npos) return path;
    return path.substr(0, slash + 1);
}

std::wstring CurrentDirectory() {
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return {};
    std::vector<wchar_t> buf(needed, L'\0');
    DWORD n = GetCurrentDirectoryW(needed, buf.data());
    // The first call counts the terminator, the second does not, so n >= needed means the
    // directory changed to a longer one between the calls.
    if (n == 0 || n >= needed) return {};
    return std::wstring(buf.data(), n);
}

bool IsDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A folder that cannot be made must not stop an unattended command-line run
// in a modal box nobody answers: there the text goes to standard error.
void ReportFolderFailure(const std::wstring& folder) {
    std::wstring text = platform::FormatW(L"Create Directory (%s) : Failed !", folder + L"/");
    if (IsCommandLineRun()) {
        std::string line = platform::WideToUtf8(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    MessageBoxW(nullptr, text.c_str(), L"Cabraflux", MB_OK);
}

}  // namespace

std::wstring ProgramFilePath() {
    // The room the path is asked for with; a longer one comes back cut.
    constexpr DWORD kRoom = 4096;
    std::vector<wchar_t> buf(kRoom, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), kRoom);
    if (n == 0) return {};
    // A cut path returns n equal to kRoom; the limit of 4095 keeps the terminator out of the
    // string.
    return std::wstring(buf.data(), std::min<DWORD>(n, kRoom - 1));
}

std::wstring GetExeDirectory() { return UpToLastSlash(ProgramFilePath()); }

std::string GetExeDirectoryA() { return UpToLastSlash(CStringToAnsi(ProgramFilePath())); }

// Folders count as existing too, and the path is left unchanged.
int FileExists(std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int MakeAbsolutePath(std::wstring& path) {
    // No separator is added because the folder already ends in one; an empty path becomes the
    // folder itself.
    if (path.empty() || path[0] != L'/') path = GetExeDirectory() + path;
    return 1;
}

// Creates only the parts that are followed by a slash: "/a/b/c" makes "/a" and "/a/b", while
// "/a/b/c/" also makes "/a/b/c". The first failure stops the walk, and folders made before it
// remain.
bool CreateDirectoryTree(std::wstring& path) {
    if (path.empty() || path[0] != L'/') path = CurrentDirectory() + L"/" + path;
    // The root itself is never created: the search starts after it.
    for (auto slash = path.find(L'/', 1); slash != std::wstring::npos; slash = path.find(L'/', slash + 1)) {
        std::wstring folder = path.substr(0, slash);
        if (IsDirectory(folder)) continue;
        if (CreateDirectoryW(folder.c_str(), nullptr)) continue;
        ReportFolderFailure(folder);
        return false;
    }
    return true;
}

// A path ending in a slash gives an empty name.
std::wstring GetFileNameFromPath(const std::wstring& path) {
    auto slash = path.rfind(L'/');
    if (slash == std::wstring::npos) return path;
    return path.substr(slash + 1);
}
