// How the program's wide paths become host paths.
//
// The program was written for a file system that ignores letter case: it
// opens chip-type INIs by an upper-cased name and lists "*.ini" expecting any
// case. Linux names are exact, so each path component is looked up by its
// exact name first and, when no such name exists, by the first name in the
// folder (in byte order) that equals it ignoring case. Components that do not
// exist in any case stay as given, so a new file keeps the case the program
// chose. Nothing is rewritten: '/' is the separator, as on the host.
//
// The one exception is WOW64 file-system redirection, applied here so that
// every file call sees it: on a 64-bit machine a path inside the system
// folder (GetSystemDirectoryW's <root>/Windows/System32) resolves inside
// <root>/Windows/SysWOW64, unless the calling thread switched redirection off
// (Wow64DisableWow64FsRedirection).
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/win_types.h"

namespace platform {

// Folds one character for name comparison: its upper case, by the one case
// rule of the port's code page (platform/text.h UpperWide), so that a name
// the program upper-cased is found again whatever its letters.
wchar_t FoldCase(wchar_t c);
bool NamesEqualIgnoringCase(const std::wstring& a, const std::wstring& b);
// The order of listings, as Windows lists a folder: names compared after
// upper-casing them, in UTF-16 order ('_' and the other characters between
// 'Z' and 'a' sort after the letters), ties by the exact name.
bool NameLessIgnoringCase(const std::wstring& a, const std::wstring& b);
// A name against a pattern of '*' (any run) and '?' (one character), ignoring
// case. "*.*" matches every name, dotted or not.
bool MatchesPattern(const std::wstring& name, const std::wstring& pattern);

// The host path (UTF-8) for a program path, redirected and with its
// components found as above. A trailing '/' is kept; repeated separators
// collapse to one.
std::string ResolvePath(const std::wstring& path);

// What resolving learnt about the resolved path, so that a file call need not
// ask the host again: `error` is the errno of lstat() on it (0: the name
// exists, and `st` holds what lstat() said), or -1 when it was not looked at
// that way (a trailing '/', a look-up that went component by component).
// For a name missing from a folder that exists (error ENOENT), `inFolder`
// is true.
struct PathStatus {
    int error = -1;
    struct stat st{};
    bool inFolder = false;
};
// `exactMissing` tells that the caller found nothing to open by the path as
// given (ENOENT), so that it is looked for in its folder's listing only.
std::string ResolvePath(const std::wstring& path, PathStatus* status, bool exactMissing = false);

// The host path (UTF-8) for a program path as given, redirected but with no
// component looked up: what ResolvePath gives for a path whose every
// component exists by its exact name, repeated separators aside.
std::string ExactHostPath(const std::wstring& path);

// The folder part of a host path ("." for a bare name, "/" for "/name").
std::string ParentOfHostPath(const std::string& path);
// The last component of a host path, trailing separators ignored.
std::string LastComponentOfHostPath(const std::string& path);

// Paths in the Windows device namespace ("\\.\Name", "\\?\...") name
// devices, not files; another layer handles them.
bool IsDeviceNamespacePath(const std::wstring& path);

}  // namespace platform
