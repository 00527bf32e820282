#include "platform/path_resolve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace platform {

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; }

// A wanted name and the test of a folder entry against it, ignoring case.
// Case folds letters within ASCII and outside it, never from one to the
// other, so an ASCII name can equal only an ASCII entry of as many bytes:
// those are compared byte by byte, without converting the entry.
class WantedName {
public:
    explicit WantedName(const std::string& name) : m_name(name), m_ascii(IsAscii(name)) {
        if (!m_ascii) m_wide = Utf8ToWide(name);
    }
    bool Matches(std::string_view entry) const {
        if (!m_ascii) return NamesEqualIgnoringCase(Utf8ToWide(std::string(entry)), m_wide);
        if (entry.size() != m_name.size()) return false;
        for (std::size_t i = 0; i < entry.size(); ++i)
            if (AsciiUpper(entry[i]) != AsciiUpper(m_name[i])) return false;
        return true;
    }

private:
    const std::string& m_name;
    bool m_ascii;
    std::wstring m_wide;
};

// The name in the open folder equal to `name`: itself when it is there, else
// the first in byte order that equals it ignoring case, if any. The entries
// are read straight from the folder: no list of them is kept.
std::optional<std::string> FindIgnoringCase(int folder, const std::string& name) {
    const WantedName wanted(name);
    std::optional<std::string> best;
    alignas(dirent64) char buffer[8192];
    for (;;) {
        const ssize_t n = getdents64(folder, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const std::string_view candidate(entry->d_name);
            if (candidate == name) return name;  // the exact name wins
            if ((!best || candidate < std::string_view(*best)) && wanted.Matches(candidate))
                best = std::string(candidate);
        }
    }
    return best;
}

std::optional<std::string> FindIgnoringCase(const std::string& folder, const std::string& name) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto match = FindIgnoringCase(fd, name);
    ::close(fd);
    return match;
}

std::vector<std::string> SplitComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// The components of a path as Windows compares it: empty ones and "."
// dropped, ".." taking the one before it away.
std::vector<std::wstring> NormalComponents(const std::wstring& path) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring part = path.substr(start, end - start);
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    return parts;
}

std::wstring AbsolutePath(const std::wstring& path) {
    if (!path.empty() && path.front() == L'/') return path;
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? path : Utf8ToWide(cwd.string()) + L"/" + path;
}

// WOW64 file-system redirection. Our program is a 32-bit program: on a
// 64-bit machine a path inside the system folder (<root>/Windows/System32,
// compared component by component, ignoring case) reaches the 32-bit system
// folder <root>/Windows/SysWOW64 instead, unless the calling thread has
// switched redirection off. No subfolder is exempt, unlike on Windows, which
// leaves a few in place (drivers/etc, catroot, spool, logfiles).
std::wstring Wow64Redirected(const std::wstring& path) {
    if (!Machine().Wow64() || Wow64FsRedirectionDisabled()) return path;
    const std::wstring root = MachineRoot();
    const std::vector<std::wstring> system = NormalComponents(AbsolutePath(root + L"Windows/System32"));
    const std::vector<std::wstring> parts = NormalComponents(AbsolutePath(path));
    if (parts.size() < system.size() ||
        !std::equal(system.begin(), system.end(), parts.begin(), NamesEqualIgnoringCase))
        return path;
    std::wstring redirected = root + L"Windows/SysWOW64";
    for (auto part = parts.begin() + static_cast<std::ptrdiff_t>(system.size()); part != parts.end(); ++part)
        redirected += L"/" + *part;
    if (path.back() == L'/') redirected += L'/';
    return redirected;
}

}  // namespace

wchar_t FoldCase(wchar_t c) { return UpperWide(c); }

bool NamesEqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    return true;
}

namespace {

// Where a character sorts in a name held as UTF-16, as the Windows file
// system holds and compares it: a character above U+FFFF is two units, the
// first of them between U+D800 and U+DBFF, so it sorts before U+E000..U+FFFF.
std::uint32_t Utf16SortKey(wchar_t c) {
    const auto code = static_cast<std::uint32_t>(c);
    if (code < 0x10000) return code << 16;
    const std::uint32_t v = code - 0x10000;
    return ((0xD800 + (v >> 10)) << 16) | (0xDC00 + (v & 0x3FF));
}

}  // namespace

bool NameLessIgnoringCase(const std::wstring& a, const std::wstring& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t fa = Utf16SortKey(FoldCase(a[i])), fb = Utf16SortKey(FoldCase(b[i]));
        if (fa != fb) return fa < fb;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

bool MatchesPattern(const std::wstring& name, const std::wstring& pattern) {
    if (pattern == L"*.*") return true;
    // Iterative glob with one backtrack point: linear in practice, never
    // exponential on patterns with many stars.
    std::size_t n = 0, p = 0, starP = std::wstring::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == L'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::wstring::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

std::string ExactHostPath(const std::wstring& path) { return WideToUtf8(Wow64Redirected(path)); }

std::string ResolvePath(const std::wstring& path) { return ResolvePath(path, nullptr, false); }

std::string ResolvePath(const std::wstring& path, PathStatus* status, bool exactMissing) {
    PathStatus unused;
    if (!status) status = &unused;
    *status = PathStatus{};
    if (path.empty()) return {};
    const std::string given = ExactHostPath(path);
    const bool absolute = given.front() == '/';
    const bool trailing = given.size() > 1 && given.back() == '/';
    // The path as given with repeated separators collapsed and no trailing
    // one: the components joined by '/', after a '/' when absolute.
    std::string whole;
    whole.reserve(given.size());
    for (char c : given)
        if (c != '/' || whole.empty() || whole.back() != '/') whole += c;
    if (whole.size() > 1 && whole.back() == '/') whole.pop_back();
    auto finish = [trailing](std::string resolved) {
        if (trailing && !resolved.empty() && resolved.back() != '/') resolved += '/';
        return resolved;
    };
    if (whole == "/") return whole;

    // Mostly the name exists as given, or all but its last component does (a
    // file about to be made, or one of another case): those take one lstat,
    // and one listing of the folder.
    int exactError = ENOENT;
    if (!exactMissing) {
        struct stat st;
        if (lstat(whole.c_str(), &st) == 0) {
            if (!trailing) {
                status->error = 0;
                status->st = st;
            }
            return finish(whole);
        }
        exactError = errno;
    }
    // The listing also finds the exact name where it names nothing that
    // opens (a link to nothing): that name is then the one.
    const std::size_t slash = whole.rfind('/');
    const std::string last = whole.substr(slash == std::string::npos ? 0 : slash + 1);
    if (exactError == ENOENT && last != "." && last != "..") {
        const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : whole.substr(0, slash);
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            const auto match = FindIgnoringCase(fd, last);
            ::close(fd);
            if (match) return finish(Join(folder, *match));
            if (!trailing) {
                status->error = ENOENT;
                status->inFolder = true;
            }
            return finish(whole);
        }
    }

    // Otherwise the leading components that exist by their exact names need
    // no look-up; they are counted from the end, the whole path known
    // missing.
    const std::vector<std::string> parts = SplitComponents(whole);
    // Where each component ends in the whole path.
    std::vector<std::size_t> ends;
    for (std::size_t at = absolute ? 1 : 0; const std::string& part : parts) {
        ends.push_back(at + part.size());
        at += part.size() + 1;
    }
    auto leading = [&](std::size_t count) {
        return count ? whole.substr(0, ends[count - 1]) : std::string(absolute ? "/" : "");
    };
    std::size_t exact = parts.size() - 1;
    while (exact > 0 && !Exists(leading(exact))) --exact;
    std::string resolved = leading(exact);
    bool folderExists = true;
    for (std::size_t i = exact; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        std::string next = Join(resolved, part);
        // The first of them is known not to exist by its exact name.
        if (folderExists && part != "." && part != ".." && (i == exact || !Exists(next))) {
            if (auto match = FindIgnoringCase(resolved, part)) {
                next = Join(resolved, *match);
            } else {
                // Nothing further down can exist: keep the rest as given.
                folderExists = false;
            }
        }
        resolved = std::move(next);
    }
    return finish(resolved);
}

std::string ParentOfHostPath(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

std::string LastComponentOfHostPath(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool IsDeviceNamespacePath(const std::wstring& path) {
    return path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"\\\\?\\", 0) == 0;
}

}  // namespace platform
