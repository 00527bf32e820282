// Whole-file helpers: write bytes or their hex text dump, read a file's first
// bytes, its length and its modification time. None of them keeps state.
#pragma once

#include <functional>
#include <string>

#include "platform/win_types.h"

// Gives the file at path new content without ever leaving it half written:
// write fills a new file beside it, which is flushed and only then renamed
// over path, so a reader sees the old content or the new, whole. The new
// file is created exclusively under a name of this process's own
// (platform/file_replace.h): no existing file is overwritten or renamed over
// path, and two processes replacing one file never disturb each other; the
// last rename wins. A path that is a symbolic link keeps it: the file the
// link leads to is replaced. The replaced file's permission bits stay.
// Temporaries of a killed save of the same file are removed first.
//
// When anything fails (write returns false with the last error set, a full
// disk, a target that cannot be replaced) the new file is deleted, the old
// one is left as it was, and false comes back with the last error set.
//
// One exception: a folder that refuses new entries while the file itself
// may be written (write access to that one file) has the content written
// into the file in place, truncated first, as the Windows program writes
// it; "<path>: written in place" on standard error says so. A failure then
// leaves what was written.
bool WriteFileReplacing(const std::wstring& path, const std::function<bool(HANDLE file)>& write);

// Writes the bytes as the file's whole content: 1, else 0, and then the file
// is as it was before (or still missing). An empty path, no data or a length
// of 0 give 0 and touch nothing.
int WriteBinaryFile(const std::wstring& path, const BYTE* data, DWORD length);

// As WriteBinaryFile, but writes each byte as two upper-case hexadecimal
// digits and a blank, with CR LF after every sixteenth byte except the last.
int WriteHexTextFile(const std::wstring& path, const BYTE* data, DWORD length);

// The low 32 bits of the file's length; 0 when the path is empty or the file
// cannot be opened.
DWORD GetFileLength(const std::wstring& path);

// Reads the file's first length bytes into the buffer: 1. 0 for an empty
// path, no buffer, a length of 0, a file that cannot be opened or read, or
// one shorter than length; the buffer is then left as it was.
int ReadFileData(const std::wstring& path, BYTE* buffer, DWORD length);

// The file's last-modification time in seconds since 1970-01-01 00:00 UTC.
// time is set to 0 first; false (time 0) when the path is empty or the
// file's status cannot be read.
bool GetFileModifyTime(const std::wstring& path, LONGLONG& time);
