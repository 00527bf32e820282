#include "platform/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/path_resolve.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

constexpr std::string_view kTemporarySuffix = ".cabraflux-tmp";
// As many links as Linux follows in one path before it gives up.
constexpr int kMaxLinkHops = 40;

std::atomic<unsigned long> g_nextSerial{0};

// The text of the symbolic link at `path`; false when it is none.
bool ReadLink(const std::string& path, std::string& text) {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            text.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool IsLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool AllDigits(std::string_view text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The name of the file a temporary replaces and the process that made it;
// false for any other name.
bool ParseTemporaryName(std::string_view entry, std::string& fileName, pid_t& pid) {
    if (entry.size() <= kTemporarySuffix.size() + 1 || entry.front() != '.' || !entry.ends_with(kTemporarySuffix))
        return false;
    std::string_view rest = entry.substr(1, entry.size() - 1 - kTemporarySuffix.size());
    const std::size_t serialDot = rest.rfind('.');
    if (serialDot == std::string_view::npos || !AllDigits(rest.substr(serialDot + 1))) return false;
    rest = rest.substr(0, serialDot);
    const std::size_t pidDot = rest.rfind('.');
    if (pidDot == std::string_view::npos || pidDot == 0 || !AllDigits(rest.substr(pidDot + 1))) return false;
    const long long value = std::atoll(std::string(rest.substr(pidDot + 1)).c_str());
    if (value <= 0 || value > INT_MAX) return false;
    pid = static_cast<pid_t>(value);
    fileName = std::string(rest.substr(0, pidDot));
    return true;
}

// Whether a host process of that id runs (or cannot be told apart from one
// that does): its temporaries may belong to a save in progress.
bool ProcessRuns(pid_t pid) {
    if (pid == getpid()) return true;
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::wstring ReplacementTargetPath(const std::wstring& path) {
    std::string host = ResolvePath(path);
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        std::string text;
        if (!IsLink(host) || !ReadLink(host, text) || text.empty()) return Utf8ToWide(host);
        host = text.front() == '/' ? text : ParentOfHostPath(host) + "/" + text;
    }
    SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return {};
}

std::wstring NewTemporaryName(const std::wstring& target) {
    const std::size_t slash = target.rfind(L'/');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
    const std::wstring name = slash == std::wstring::npos ? target : target.substr(slash + 1);
    return folder + L"." + name + L"." + std::to_wstring(getpid()) + L"." + std::to_wstring(++g_nextSerial) +
           Utf8ToWide(std::string(kTemporarySuffix));
}

bool CopyPermissionBits(const std::wstring& model, const std::wstring& file) {
    struct stat st;
    const std::string modelHost = ResolvePath(model);
    if (stat(modelHost.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        SetLastError(Win32ErrorFromErrno(errno, modelHost));
        return false;
    }
    // Through a descriptor that refuses a link, so a name swapped for a
    // link meanwhile never lends its mode to another file.
    const std::string fileHost = ResolvePath(file);
    int fd = ::open(fileHost.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(fileHost.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno, fileHost));
        return false;
    }
    // Only the permission bits: set-id bits would lend the old owner's
    // rights to a file that is now ours.
    const bool ok = fchmod(fd, st.st_mode & 0777) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) SetLastError(Win32ErrorFromErrno(error, fileHost));
    return ok;
}

void RemoveAbandonedTemporaries(const std::wstring& folder, const std::wstring& fileName) {
    std::string host = ResolvePath(folder.empty() ? L"." : folder);
    DIR* dir = opendir(host.c_str());
    if (!dir) return;
    if (host.back() != '/') host += '/';
    const std::string wanted = WideToUtf8(fileName);
    std::vector<std::string> abandoned;
    while (dirent* entry = readdir(dir)) {
        std::string replaced;
        pid_t pid = 0;
        if (!ParseTemporaryName(entry->d_name, replaced, pid)) continue;
        if ((!wanted.empty() && replaced != wanted) || ProcessRuns(pid)) continue;
        abandoned.push_back(host + entry->d_name);
    }
    closedir(dir);
    // Through the file calls, so a read-only folder or file keeps them.
    for (const std::string& path : abandoned) DeleteFileW(Utf8ToWide(path).c_str());
}

}  // namespace platform
