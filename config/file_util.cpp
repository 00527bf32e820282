#include "config/file_util.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace {

// The hex text is written in pieces of about this size, so a large image
// does not need its whole threefold text in memory.
constexpr std::size_t kHexChunk = 64 * 1024;

// Closes the handle when the scope ends, whatever path leaves it.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : m_handle(handle) {}
    ~FileHandle() {
        if (Valid()) CloseHandle(m_handle);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

HANDLE OpenForReading(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

void AppendHexByte(std::string& text, BYTE value) {
    static const char kDigits[] = "0123456789ABCDEF";
    text += kDigits[value >> 4];
    text += kDigits[value & 0x0F];
    text += ' ';
}

bool WriteAll(HANDLE file, const void* data, std::size_t size) {
    DWORD written = 0;
    if (!WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr)) return false;
    if (written == size) return true;
    SetLastError(ERROR_WRITE_FAULT);
    return false;
}

bool WriteHexText(HANDLE file, const BYTE* data, DWORD length) {
    std::string text;
    text.reserve(kHexChunk + 64);
    for (DWORD i = 0; i < length; ++i) {
        AppendHexByte(text, data[i]);
        if ((i + 1) % 16 == 0 && i + 1 < length) text += "\r\n";
        if (text.size() >= kHexChunk) {
            if (!WriteAll(file, text.data(), text.size())) return false;
            text.clear();
        }
    }
    return text.empty() || WriteAll(file, text.data(), text.size());
}

// The full 64-bit length; false when the file system cannot tell it.
bool QueryLength(HANDLE file, ULONGLONG& length) {
    DWORD high = 0;
    SetLastError(NO_ERROR);
    DWORD low = GetFileSize(file, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    length = (static_cast<ULONGLONG>(high) << 32) | low;
    return true;
}

// Seconds between 1601-01-01 (the file-time origin) and 1970-01-01.
constexpr LONGLONG kEpochDifferenceSeconds = 11644473600LL;
constexpr LONGLONG kFileTimeTicksPerSecond = 10000000LL;

LONGLONG UnixSecondsFromFileTime(const FILETIME& time) {
    ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    LONGLONG sinceEpoch = static_cast<LONGLONG>(ticks) - kEpochDifferenceSeconds * kFileTimeTicksPerSecond;
    LONGLONG seconds = sinceEpoch / kFileTimeTicksPerSecond;
    // Whole seconds toward the past, as a file status reports them.
    if (sinceEpoch % kFileTimeTicksPerSecond < 0) --seconds;
    return seconds;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

std::wstring NameOf(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// A new file beside the target under a name no other file has: an existing
// file of that name (the operator's own, another process's temporary) is
// never opened, a fresh name is tried instead. INVALID_HANDLE_VALUE with
// the last error set when the folder refuses.
HANDLE CreateTemporary(const std::wstring& target, std::wstring& temp) {
    constexpr int kAttempts = 16;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        temp = platform::NewTemporaryName(target);
        HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

enum class InPlace { NotOpened, Written, Failed };

// Truncates the existing target and writes it, as the file calls do when
// no temporary can be made. Failed (with the last error set) once the file
// was opened: what was written stays in it.
InPlace WriteInPlace(const std::wstring& target, const std::function<bool(HANDLE file)>& write) {
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return InPlace::NotOpened;
    bool ok = write(file) && FlushFileBuffers(file);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!CloseHandle(file) && ok) return InPlace::Failed;
    if (!ok) SetLastError(error);
    return ok ? InPlace::Written : InPlace::Failed;
}

}  // namespace

bool WriteFileReplacing(const std::wstring& path, const std::function<bool(HANDLE file)>& write) {
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    // A link stays a link: the file it leads to gets the new content.
    const std::wstring target = platform::ReplacementTargetPath(path);
    if (target.empty()) return false;
    // What Windows refuses to open for writing is refused before anything
    // is made beside it.
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    platform::RemoveAbandonedTemporaries(FolderOf(target), NameOf(target));

    std::wstring temp;
    HANDLE file = CreateTemporary(target, temp);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder that takes no new entry may still let its file be
        // rewritten: the content then goes into the file itself, which is
        // not safe from a cut, so the operator is told.
        const InPlace inPlace = error == ERROR_ACCESS_DENIED ? WriteInPlace(target, write) : InPlace::NotOpened;
        if (inPlace == InPlace::Written) {
            std::fprintf(stderr, "%s: written in place\n", platform::WideToUtf8(path).c_str());
            return true;
        }
        if (inPlace == InPlace::NotOpened) SetLastError(error);
        return false;
    }
    bool ok = platform::CopyPermissionBits(target, temp) && write(file) && FlushFileBuffers(file);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!CloseHandle(file) && ok) {
        ok = false;
        error = GetLastError();
    }
    if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        SetLastError(error);
    }
    return ok;
}

int WriteBinaryFile(const std::wstring& path, const BYTE* data, DWORD length) {
    if (path.empty() || data == nullptr || length == 0) return 0;
    return WriteFileReplacing(path, [&](HANDLE file) { return WriteAll(file, data, length); }) ? 1 : 0;
}

int WriteHexTextFile(const std::wstring& path, const BYTE* data, DWORD length) {
    if (path.empty() || data == nullptr || length == 0) return 0;
    return WriteFileReplacing(path, [&](HANDLE file) { return WriteHexText(file, data, length); }) ? 1 : 0;
}

DWORD GetFileLength(const std::wstring& path) {
    if (path.empty()) return 0;
    FileHandle file(OpenForReading(path));
    if (!file.Valid()) return 0;
    ULONGLONG length = 0;
    if (!QueryLength(file.Get(), length)) return 0;
    return static_cast<DWORD>(length);
}

int ReadFileData(const std::wstring& path, BYTE* buffer, DWORD length) {
    if (path.empty() || buffer == nullptr || length == 0) return 0;
    FileHandle file(OpenForReading(path));
    if (!file.Valid()) return 0;
    ULONGLONG fileLength = 0;
    if (!QueryLength(file.Get(), fileLength) || fileLength < length) return 0;
    // Read aside first: a read that fails half-way must not leave the
    // caller's buffer half overwritten.
    const auto bytes = std::make_unique_for_overwrite<BYTE[]>(length);
    DWORD read = 0;
    if (!ReadFile(file.Get(), bytes.get(), length, &read, nullptr) || read != length) return 0;
    std::copy_n(bytes.get(), length, buffer);
    return 1;
}

bool GetFileModifyTime(const std::wstring& path, LONGLONG& time) {
    time = 0;
    if (path.empty()) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    time = UnixSecondsFromFileTime(data.ftLastWriteTime);
    return true;
}
