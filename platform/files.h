// Files and folders as the program's Win32 calls expect them, on the host's
// file system.
//
// Paths are native Linux paths in wide strings, resolved ignoring letter case
// where the exact name does not exist (platform/path_resolve.h). File handles
// are kernel objects of the current process. Two rules of the Windows file
// system that Linux lacks are kept here so that the program fails where it
// would fail on Windows, whoever runs it (root included):
//  - share modes: a file's opens, across every simulated process, must admit
//    each other's access, else ERROR_SHARING_VIOLATION;
//  - the read-only attribute is a mode without any write bit: such a file
//    cannot be opened for writing, truncated or deleted, and a folder without
//    a write bit takes no new entries and loses none.
//
// The current directory is the host process's: simulated processes share it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/win_types.h"

constexpr DWORD MAX_PATH = 260;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;

constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;

constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;

struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL FlushFileBuffers(HANDLE file);

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
DWORD GetFileAttributesW(LPCWSTR path);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
DWORD GetSystemDirectoryW(LPWSTR buffer, UINT size);

namespace platform {

// A kernel object that ReadFile and WriteFile can address: files here,
// devices in the layers that open device-namespace paths.
class ReadWriteObject : public KernelObject {
public:
    virtual BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) = 0;
    virtual BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) = 0;
};

// CreateFileW hands paths in the device namespace ("\\.\Name", "\\?\...")
// to this handler; the default is the platform's device I/O
// (OpenDevicePath: device interfaces and running drivers). The
// handler returns a handle, or INVALID_HANDLE_VALUE with the last error set.
using DeviceOpenHandler = std::function<HANDLE(const std::wstring& path, DWORD access, DWORD share,
                                               DWORD disposition, DWORD flags)>;
// Installs the handler (an empty one restores the default).
void SetDeviceNamespaceHandler(DeviceOpenHandler handler);

// A host file opened under the rules of CreateFileW: the descriptor and its
// entry in the machine-wide share table, both released on destruction.
class HostFile {
public:
    // Null with the last error set when CreateFileW would fail. On success
    // the last error is ERROR_ALREADY_EXISTS when CREATE_ALWAYS or
    // OPEN_ALWAYS found the file, else ERROR_SUCCESS.
    static std::unique_ptr<HostFile> Open(const std::wstring& path, DWORD access, DWORD share,
                                          DWORD disposition, DWORD flags);
    ~HostFile();
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    int Fd() const { return m_fd; }
    bool CanRead() const { return (m_access & GENERIC_READ) != 0; }
    bool CanWrite() const { return (m_access & GENERIC_WRITE) != 0; }
    bool IsDirectory() const { return m_directory; }
    // What fstat() said of the descriptor as it was opened.
    const struct stat& OpenedStatus() const { return m_status; }

private:
    HostFile(int fd, DWORD access, bool directory, const struct stat& status, std::uint64_t shareId);
    int m_fd;
    DWORD m_access;
    bool m_directory;
    struct stat m_status;
    std::uint64_t m_shareId;
};

// Where an errno came from, for the codes whose Win32 meaning depends on it.
enum class ErrnoSource { File, Folder };
// The Win32 code for a failed host call. ENOENT is ERROR_FILE_NOT_FOUND when
// the folder of hostPath exists, else ERROR_PATH_NOT_FOUND; EEXIST is
// ERROR_FILE_EXISTS for files and ERROR_ALREADY_EXISTS for folders.
DWORD Win32ErrorFromErrno(int error, const std::string& hostPath = {},
                          ErrnoSource source = ErrnoSource::File);

// The machine's root folder (with a trailing '/'), under which its Windows
// folders live. Until the bench sets one, a per-process folder
// "cabraflux-<pid>" under $TMPDIR (or /tmp).
void SetMachineRoot(const std::wstring& root);
std::wstring MachineRoot();
// root + "Windows/System32/drivers/".
std::wstring SystemDriversFolder();

}  // namespace platform
