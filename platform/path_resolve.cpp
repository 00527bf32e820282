#include "platform/path_resolve.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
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

std::vector<std::string> SortedNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The name in the folder equal to `name` ignoring case, if any.
std::optional<std::string> FindIgnoringCase(const std::string& folder, const std::string& name) {
    const std::wstring wanted = Utf8ToWide(name);
    for (const std::string& candidate : SortedNames(folder))
        if (NamesEqualIgnoringCase(Utf8ToWide(candidate), wanted)) return candidate;
    return std::nullopt;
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

std::string ResolvePath(const std::wstring& path) {
    if (path.empty()) return {};
    const std::string given = WideToUtf8(Wow64Redirected(path));
    const bool absolute = given.front() == '/';
    const bool trailing = given.size() > 1 && given.back() == '/';
    const std::vector<std::string> parts = SplitComponents(given);
    // The path as given with repeated separators collapsed, and where each
    // of its components ends in it.
    std::string whole = absolute ? "/" : "";
    std::vector<std::size_t> ends;
    for (const std::string& part : parts) {
        if (!whole.empty() && whole.back() != '/') whole += '/';
        whole += part;
        ends.push_back(whole.size());
    }
    auto leading = [&](std::size_t count) {
        return count ? whole.substr(0, ends[count - 1]) : std::string(absolute ? "/" : "");
    };
    // The leading components that exist by their exact names need no
    // look-up. Mostly that is all of them, or all but the last (a file about
    // to be made), so they are counted from the end.
    std::size_t exact = parts.size();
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
    if (trailing && !resolved.empty() && resolved.back() != '/') resolved += '/';
    return resolved;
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
