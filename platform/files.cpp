#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/path_resolve.h"
#include "platform/utf.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

// The access a delete or rename needs; internal, the program never asks for
// it by name.
constexpr DWORD kDeleteAccess = 0x00010000u;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool IsReadOnly(const struct stat& st) { return (st.st_mode & kWriteBits) == 0; }

// A folder that cannot take new entries or lose old ones: missing the write
// bits, whoever asks (root passes Linux's own checks, not this one).
bool FolderIsReadOnly(const std::string& folder) {
    struct stat st;
    return stat(folder.c_str(), &st) == 0 && IsReadOnly(st);
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a new entry may be made in a folder, from one look at it: 0,
// ERROR_PATH_NOT_FOUND when it is no folder, ERROR_ACCESS_DENIED when it is
// read-only.
DWORD FolderRefusesEntries(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return IsReadOnly(st) ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

// stat() of a resolved path, taken from what resolving saw where that
// tells it (anything but a link): 0 with *st filled, else the errno.
int StatResolved(const std::string& host, const PathStatus& status, struct stat* st) {
    if (status.error == 0 && !S_ISLNK(status.st.st_mode)) {
        *st = status.st;
        return 0;
    }
    if (status.error == ENOENT) return ENOENT;
    return stat(host.c_str(), st) == 0 ? 0 : errno;
}

// ---- The machine-wide table of open files and their share modes ----------

struct ShareKey {
    dev_t dev;
    ino_t ino;
    bool operator<(const ShareKey& o) const { return std::tie(dev, ino) < std::tie(o.dev, o.ino); }
};

struct ShareEntry {
    std::uint64_t id;
    DWORD access;
    DWORD share;
};

// Opens that neither read, write nor delete (asking only for attributes)
// take no part in sharing: they block nobody and nobody blocks them.
constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE | kDeleteAccess;

// What each share bit admits of another open's access.
bool ShareAdmits(DWORD share, DWORD access) {
    if ((access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
    if ((access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    if ((access & kDeleteAccess) && !(share & FILE_SHARE_DELETE)) return false;
    return true;
}

class ShareTable {
public:
    static ShareTable& Instance() {
        static ShareTable table;
        return table;
    }
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_mutex); }

    // With the lock held: whether an open with this access and share could
    // sit beside every current open of the file.
    bool Admits(const ShareKey& key, DWORD access, DWORD share) const {
        auto it = m_opens.find(key);
        if (it == m_opens.end() || !(access & kDataAccess)) return true;
        for (const ShareEntry& e : it->second) {
            if (!(e.access & kDataAccess)) continue;
            if (!ShareAdmits(e.share, access) || !ShareAdmits(share, e.access)) return false;
        }
        return true;
    }

    // The new open's id, or 0 when it conflicts with an existing open.
    std::uint64_t Register(const ShareKey& key, DWORD access, DWORD share) {
        std::lock_guard lock(m_mutex);
        if (!Admits(key, access, share)) return 0;
        std::uint64_t id = ++m_lastId;
        m_opens[key].push_back({id, access, share});
        return id;
    }

    void Unregister(const ShareKey& key, std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        auto it = m_opens.find(key);
        if (it == m_opens.end()) return;
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [id](const ShareEntry& e) { return e.id == id; }),
                   list.end());
        if (list.empty()) m_opens.erase(it);
    }

private:
    std::mutex m_mutex;
    std::map<ShareKey, std::vector<ShareEntry>> m_opens;
    std::uint64_t m_lastId = 0;
};

ShareKey KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Runs a host call that removes or replaces a name, unless an open of one of
// the files involved does not share delete access. The table stays locked
// so no conflicting open can slip in between the check and the call.
template <class Call>
BOOL RemoveNameChecked(std::initializer_list<const struct stat*> files, Call call) {
    auto& table = ShareTable::Instance();
    auto lock = table.Lock();
    for (const struct stat* st : files)
        if (st && !table.Admits(KeyOf(*st), kDeleteAccess, kShareAll)) return Fail(ERROR_SHARING_VIOLATION);
    return call();
}

// ---- Opening ---------------------------------------------------------------

bool ValidOpenArguments(DWORD share, DWORD disposition) {
    return (share & ~kShareAll) == 0 && disposition >= CREATE_NEW && disposition <= TRUNCATE_EXISTING;
}

int OpenFlagsFor(DWORD access, bool truncate, DWORD flags) {
    const bool read = (access & GENERIC_READ) != 0;
    const bool write = (access & GENERIC_WRITE) != 0 || truncate;
    int oflags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    return oflags | O_CLOEXEC;
}

// Device paths go to the device layer unless something else was installed.
DeviceOpenHandler& DeviceHandler() {
    static DeviceOpenHandler handler = OpenDevicePath;
    return handler;
}
std::mutex g_deviceHandlerMutex;

// ---- Times and attributes --------------------------------------------------

constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600LL;

FILETIME ToFileTime(std::int64_t seconds, std::int64_t nanoseconds) {
    const std::uint64_t ticks =
        static_cast<std::uint64_t>((seconds + kSecondsFrom1601To1970) * 10000000LL + nanoseconds / 100);
    return {static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

DWORD AttributesOf(const struct stat& st) {
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnly(st)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

// What GetFileAttributesExW and the find functions report about one entry.
struct EntryInfo {
    DWORD attributes;
    FILETIME created;
    FILETIME accessed;
    FILETIME written;
    DWORD sizeHigh;
    DWORD sizeLow;
};

// Linux keeps a birth time only where the file system does; the last write
// time stands in for it elsewhere.
FILETIME CreationTime(const std::string& path, const struct stat& st) {
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
        return ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

EntryInfo InfoOf(const std::string& path, const struct stat& st) {
    const std::uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
    return {AttributesOf(st),
            CreationTime(path, st),
            ToFileTime(st.st_atim.tv_sec, st.st_atim.tv_nsec),
            ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
            static_cast<DWORD>(size >> 32),
            static_cast<DWORD>(size & 0xFFFFFFFFu)};
}

// ---- Handles ---------------------------------------------------------------

class FileObject final : public ReadWriteObject {
public:
    explicit FileObject(std::unique_ptr<HostFile> file) : m_file(std::move(file)) {}

    BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) override;
    BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) override;
    HostFile& File() { return *m_file; }

private:
    // The descriptor is closed with the object, once CloseHandle has taken
    // it out of the table and no call on another thread still uses it.
    std::unique_ptr<HostFile> m_file;
};

// Positioned (OVERLAPPED) file I/O completes through an event the program
// waits on; nothing in the program does it on files, so it is refused
// rather than half done.
BOOL FileObject::Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (overlapped || !read) return Fail(ERROR_INVALID_PARAMETER);
    *read = 0;
    if (!buffer && size) return Fail(ERROR_NOACCESS);
    if (!m_file->CanRead()) return Fail(ERROR_ACCESS_DENIED);
    if (m_file->IsDirectory()) return Fail(ERROR_INVALID_FUNCTION);
    auto* bytes = static_cast<char*>(buffer);
    DWORD done = 0;
    while (done < size) {
        ssize_t n = ::read(m_file->Fd(), bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *read = done;
            return Fail(Win32ErrorFromErrno(errno));
        }
        if (n == 0) break;  // end of file: success with what was there
        done += static_cast<DWORD>(n);
    }
    *read = done;
    return TRUE;
}

BOOL FileObject::Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (overlapped || !written) return Fail(ERROR_INVALID_PARAMETER);
    *written = 0;
    if (!buffer && size) return Fail(ERROR_NOACCESS);
    if (!m_file->CanWrite() || m_file->IsDirectory()) return Fail(ERROR_ACCESS_DENIED);
    const auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < size) {
        ssize_t n = ::write(m_file->Fd(), bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *written = done;
            return Fail(n < 0 ? Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
        }
        done += static_cast<DWORD>(n);
    }
    *written = done;
    return TRUE;
}

struct FoundEntry {
    std::wstring name;
    EntryInfo info;
};

class FindObject final : public KernelObject {
public:
    explicit FindObject(std::vector<FoundEntry> entries) : m_entries(std::move(entries)) {}
    // A search handle is no kernel handle: only FindClose ends it.
    bool ClosesWithCloseHandle() const override { return false; }
    // Fills the next entry; false at the end.
    bool Next(WIN32_FIND_DATAW& data) {
        std::lock_guard lock(m_mutex);
        if (m_next >= m_entries.size()) return false;
        Fill(m_entries[m_next++], data);
        return true;
    }

private:
    static void Fill(const FoundEntry& entry, WIN32_FIND_DATAW& data) {
        data = {};
        data.dwFileAttributes = entry.info.attributes;
        data.ftCreationTime = entry.info.created;
        data.ftLastAccessTime = entry.info.accessed;
        data.ftLastWriteTime = entry.info.written;
        data.nFileSizeHigh = entry.info.sizeHigh;
        data.nFileSizeLow = entry.info.sizeLow;
        const std::size_t n = std::min<std::size_t>(entry.name.size(), MAX_PATH - 1);
        std::copy_n(entry.name.begin(), n, data.cFileName);
    }
    std::mutex m_mutex;
    std::vector<FoundEntry> m_entries;
    std::size_t m_next = 0;
};

std::shared_ptr<FileObject> LookupFile(HANDLE handle) {
    auto file = CurrentProcess().LookupAs<FileObject>(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

// ---- Wide strings out through the caller's buffer ---------------------------

// The size protocol of GetCurrentDirectoryW and its kind: the length without
// the terminator when it fits, else the size needed including it.
DWORD CopyOutOrNeeded(const std::wstring& text, DWORD size, LPWSTR buffer) {
    if (!buffer && size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (text.size() >= size) return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

// ---- The machine root ------------------------------------------------------

std::mutex g_rootMutex;
std::wstring g_machineRoot;

std::string DefaultMachineRootHost() {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    if (base.back() != '/') base += '/';
    return base + "cabraflux-" + std::to_string(getpid()) + "/";
}

// The per-process root is scratch space of this run only: it goes when the
// process ends, so runs on a default bench leave nothing behind.
struct DefaultRootCleanup {
    pid_t owner = getpid();
    ~DefaultRootCleanup() {
        if (getpid() != owner) return;  // a forked child leaves its parent's folder alone
        std::error_code ec;
        std::filesystem::remove_all(DefaultMachineRootHost(), ec);
    }
};

std::wstring DefaultMachineRoot() {
    static DefaultRootCleanup cleanup;
    return Utf8ToWide(DefaultMachineRootHost());
}

// Creates each missing folder of an absolute or relative host path.
bool MakeFolders(const std::string& path) {
    if (IsFolder(path)) return true;  // the usual case: made before
    for (std::size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        std::string prefix = path.substr(0, at);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return IsFolder(path);
    }
}

}  // namespace

// ---- HostFile --------------------------------------------------------------

HostFile::HostFile(int fd, DWORD access, bool directory, const struct stat& status, std::uint64_t shareId)
    : m_fd(fd), m_access(access), m_directory(directory), m_status(status), m_shareId(shareId) {}

HostFile::~HostFile() {
    ::close(m_fd);
    ShareTable::Instance().Unregister(KeyOf(m_status), m_shareId);
}

namespace {

// Enters a descriptor whose status is known into the share table: its id,
// or 0 with the descriptor closed and the last error set when the table
// refuses the open.
std::uint64_t AdmitStatus(int fd, DWORD access, DWORD share, const struct stat& st) {
    std::uint64_t id = ShareTable::Instance().Register(KeyOf(st), access, share);
    if (id == 0) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
    }
    return id;
}

// The same for a fresh descriptor, its status (into st) taken first.
std::uint64_t Admit(int fd, DWORD access, DWORD share, struct stat& st) {
    if (fstat(fd, &st) != 0) {
        DWORD code = Win32ErrorFromErrno(errno);
        ::close(fd);
        SetLastError(code);
        return 0;
    }
    return AdmitStatus(fd, access, share, st);
}

}  // namespace

std::unique_ptr<HostFile> HostFile::Open(const std::wstring& path, DWORD access, DWORD share,
                                         DWORD disposition, DWORD flags) {
    auto fail = [](DWORD code) {
        SetLastError(code);
        return std::unique_ptr<HostFile>();
    };
    if (!ValidOpenArguments(share, disposition)) return fail(ERROR_INVALID_PARAMETER);
    if (path.empty()) return fail(ERROR_PATH_NOT_FOUND);
    auto admit = [access, share](int fd, bool directory) {
        struct stat st;
        std::uint64_t id = Admit(fd, access, share, st);
        if (id == 0) return std::unique_ptr<HostFile>();
        return std::unique_ptr<HostFile>(new HostFile(fd, access, directory, st, id));
    };
    // A file read by its exact name needs no look before the open: the open
    // finds it, and the status of what it opened decides. Anything else (no
    // such name, a folder, a failure) takes the way below.
    bool exactMissing = false;
    if (disposition == OPEN_EXISTING && !(access & GENERIC_WRITE)) {
        const std::string exact = ExactHostPath(path);
        const bool folderSpelling = exact.back() == '/';
        const int fd = folderSpelling ? -1 : ::open(exact.c_str(), OpenFlagsFor(access, false, flags));
        exactMissing = !folderSpelling && fd < 0 && errno == ENOENT;
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
            const std::uint64_t id = AdmitStatus(fd, access, share, st);
            if (id == 0) return nullptr;
            SetLastError(ERROR_SUCCESS);
            return std::unique_ptr<HostFile>(new HostFile(fd, access, false, st, id));
        }
        if (fd >= 0) ::close(fd);
    }

    PathStatus status;
    const std::string host = ResolvePath(path, &status, exactMissing);
    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;

    // A name created by someone else between our look and our create sends
    // us round again; a few rounds settle any real race. The first look is
    // the one resolving took.
    for (int round = 0; round < 4; ++round) {
        struct stat st;
        const int found = round == 0 ? StatResolved(host, status, &st) : stat(host.c_str(), &st) == 0 ? 0 : errno;
        if (found == 0) {
            if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
            const bool directory = S_ISDIR(st.st_mode);
            if (directory && (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || truncate))
                return fail(ERROR_ACCESS_DENIED);
            if (!directory && IsReadOnly(st) && ((access & GENERIC_WRITE) || truncate))
                return fail(ERROR_ACCESS_DENIED);
            if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))
                return fail(ERROR_ACCESS_DENIED);
            int oflags = directory ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : OpenFlagsFor(access, truncate, flags);
            int fd = ::open(host.c_str(), oflags);
            if (fd < 0) {
                if (errno == ENOENT) continue;  // removed meanwhile
                return fail(Win32ErrorFromErrno(errno, host));
            }
            auto file = admit(fd, directory);
            if (!file) return file;
            if (truncate && S_ISREG(st.st_mode)) {
                if (ftruncate(file->Fd(), 0) != 0) return fail(Win32ErrorFromErrno(errno, host));
                file->m_status.st_size = 0;
            }
            SetLastError(disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS
                                                                                    : ERROR_SUCCESS);
            return file;
        }
        if (found != ENOENT) return fail(Win32ErrorFromErrno(found, host));
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
            return fail(round == 0 && status.inFolder ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(ENOENT, host));
        if (const DWORD refused = FolderRefusesEntries(ParentOfHostPath(host))) return fail(refused);
        int fd = ::open(host.c_str(), OpenFlagsFor(access, false, flags) | O_CREAT | O_EXCL, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return fail(Win32ErrorFromErrno(errno, host));
        }
        auto file = admit(fd, false);
        if (file) SetLastError(ERROR_SUCCESS);
        return file;
    }
    // The name stays taken by something that cannot be opened (a dangling
    // link): to a creator, the file exists.
    return fail(ERROR_FILE_EXISTS);
}

// ---- Errors, the machine root ----------------------------------------------

DWORD Win32ErrorFromErrno(int error, const std::string& hostPath, ErrnoSource source) {
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT:
        if (hostPath.empty()) return ERROR_FILE_NOT_FOUND;
        return IsFolder(ParentOfHostPath(hostPath)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return source == ErrnoSource::Folder ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // A file past the size the host allows is, to the program, a full disk.
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return ERROR_GEN_FAILURE;
    }
}

void SetMachineRoot(const std::wstring& root) {
    std::lock_guard lock(g_rootMutex);
    g_machineRoot = root;
    if (!g_machineRoot.empty() && g_machineRoot.back() != L'/') g_machineRoot += L'/';
}

std::wstring MachineRoot() {
    std::lock_guard lock(g_rootMutex);
    return g_machineRoot.empty() ? DefaultMachineRoot() : g_machineRoot;
}

std::wstring SystemDriversFolder() { return MachineRoot() + L"Windows/System32/drivers/"; }

void SetDeviceNamespaceHandler(DeviceOpenHandler handler) {
    std::lock_guard lock(g_deviceHandlerMutex);
    DeviceHandler() = handler ? std::move(handler) : DeviceOpenHandler(OpenDevicePath);
}

}  // namespace platform

using platform::Fail;
using platform::ResolvePath;
using platform::Win32ErrorFromErrno;

// ---- Handles on files ------------------------------------------------------

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (templateFile) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (platform::IsDeviceNamespacePath(path)) {
        platform::DeviceOpenHandler handler;
        {
            std::lock_guard lock(platform::g_deviceHandlerMutex);
            handler = platform::DeviceHandler();
        }
        if (handler) return handler(path, access, share, disposition, flags);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = platform::HostFile::Open(path, access, share, disposition, flags);
    if (!file) return INVALID_HANDLE_VALUE;
    const DWORD openResult = GetLastError();
    HANDLE handle = platform::CurrentProcess().Insert(std::make_shared<platform::FileObject>(std::move(file)));
    SetLastError(openResult);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    auto object = platform::CurrentProcess().LookupAs<platform::ReadWriteObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    return object->Read(buffer, size, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    auto object = platform::CurrentProcess().LookupAs<platform::ReadWriteObject>(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    return object->Write(buffer, size, written, overlapped);
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    auto object = platform::LookupFile(file);
    if (!object) return INVALID_FILE_SIZE;
    struct stat st;
    if (fstat(object->File().Fd(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
    const DWORD low = static_cast<DWORD>(size & 0xFFFFFFFFu);
    // A size whose low part looks like the failure value is told apart by
    // the last error, as callers check it.
    if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
    return low;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    auto object = platform::LookupFile(file);
    if (!object) return INVALID_SET_FILE_POINTER;
    const int fd = object->File().Fd();
    const std::int64_t move =
        distanceHigh ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                                 static_cast<DWORD>(distance))
                     : static_cast<std::int64_t>(distance);
    std::int64_t base = 0;
    if (method == FILE_CURRENT) {
        base = lseek(fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        struct stat st;
        base = fstat(fd, &st) == 0 ? st.st_size : -1;
    } else if (method != FILE_BEGIN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    const std::int64_t target = base + move;
    if (target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (lseek(fd, target, SEEK_SET) < 0) {
        SetLastError(Win32ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(target >> 32);
    const DWORD low = static_cast<DWORD>(target & 0xFFFFFFFF);
    if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
    return low;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto object = platform::LookupFile(file);
    if (!object) return FALSE;
    if (!object->File().CanWrite()) return Fail(ERROR_ACCESS_DENIED);
    if (fsync(object->File().Fd()) != 0) return Fail(Win32ErrorFromErrno(errno));
    return TRUE;
}

// ---- Files by name ---------------------------------------------------------

namespace {

// Copies the descriptor's bytes into another; false with errno set. A
// regular file read short has reached its end, so a file that fits the
// buffer takes one read.
bool CopyBytes(int from, const struct stat& fromStatus, int to) {
    constexpr std::size_t kChunk = 64 * 1024;
    const bool regular = S_ISREG(fromStatus.st_mode);
    const std::size_t size =
        regular && fromStatus.st_size >= 0 && static_cast<std::uint64_t>(fromStatus.st_size) < kChunk
            ? static_cast<std::size_t>(fromStatus.st_size) + 1
            : kChunk;
    const auto buffer = std::make_unique_for_overwrite<char[]>(size);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buffer.get() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return false;
            done += w;
        }
        if (regular && static_cast<std::size_t>(n) < size) return true;
    }
}

// The copy's bytes, mode and write time in a fresh file beside the target,
// so that nothing appears under the target's name until it is complete.
// The temporary's name, or empty with the last error set.
std::string WriteTemporaryCopy(int source, const struct stat& sourceStat, const std::string& target) {
    std::string name = platform::ParentOfHostPath(target) + "/." +
                       platform::LastComponentOfHostPath(target) + ".copy-XXXXXX";
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        SetLastError(Win32ErrorFromErrno(errno, target));
        return {};
    }
    const timespec times[2] = {sourceStat.st_atim, sourceStat.st_mtim};
    bool ok = CopyBytes(source, sourceStat, fd) && fchmod(fd, sourceStat.st_mode & 07777) == 0 &&
              futimens(fd, times) == 0;
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) return name;
    unlink(name.c_str());
    SetLastError(Win32ErrorFromErrno(error));
    return {};
}

}  // namespace

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
    if (platform::IsDeviceNamespacePath(from) || platform::IsDeviceNamespacePath(to))
        return Fail(ERROR_FILE_NOT_FOUND);
    auto source = platform::HostFile::Open(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                           OPEN_EXISTING, 0);
    if (!source) return FALSE;
    const struct stat& sourceStat = source->OpenedStatus();

    platform::PathStatus status;
    const std::string target = ResolvePath(to, &status);
    if (target.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    struct stat targetStat;
    const int found = platform::StatResolved(target, status, &targetStat);
    if (found == 0) {
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        if (S_ISDIR(targetStat.st_mode) || platform::IsReadOnly(targetStat)) return Fail(ERROR_ACCESS_DENIED);
        if (targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino)
            return Fail(ERROR_SHARING_VIOLATION);
    } else if (found != ENOENT) {
        return Fail(Win32ErrorFromErrno(found, target));
    }
    if (const DWORD refused = platform::FolderRefusesEntries(platform::ParentOfHostPath(target)))
        return Fail(refused);

    const std::string temporary = WriteTemporaryCopy(source->Fd(), sourceStat, target);
    if (temporary.empty()) return FALSE;

    auto& table = platform::ShareTable::Instance();
    auto lock = table.Lock();
    // The old target is replaced, so its opens must admit a writer.
    struct stat current;
    if (stat(target.c_str(), &current) == 0 &&
        !table.Admits(platform::KeyOf(current), GENERIC_WRITE | platform::kDeleteAccess, platform::kShareAll)) {
        unlink(temporary.c_str());
        return Fail(ERROR_SHARING_VIOLATION);
    }
    // link() refuses an existing name, so a target created meanwhile is
    // never overwritten when the caller said not to.
    int result = failIfExists ? link(temporary.c_str(), target.c_str()) : rename(temporary.c_str(), target.c_str());
    int error = errno;
    // A rename took the temporary's name away; a link leaves it.
    if (failIfExists || result != 0) unlink(temporary.c_str());
    if (result != 0) return Fail(Win32ErrorFromErrno(error, target));
    return TRUE;
}

// The host path and status of an existing file-system name; false, with
// the last error set as Windows sets it, when there is none.
static bool StatExisting(LPCWSTR path, std::string* host, struct stat* st, bool followLinks) {
    if (platform::IsDeviceNamespacePath(path)) return Fail(ERROR_FILE_NOT_FOUND) != FALSE;
    platform::PathStatus status;
    *host = ResolvePath(path, &status);
    if (host->empty()) return Fail(ERROR_PATH_NOT_FOUND) != FALSE;
    int found = 0;
    if (followLinks)
        found = platform::StatResolved(*host, status, st);
    else if (status.error == 0)
        *st = status.st;
    else
        found = status.error == ENOENT ? ENOENT : lstat(host->c_str(), st) == 0 ? 0 : errno;
    if (found == ENOENT && status.inFolder) return Fail(ERROR_FILE_NOT_FOUND) != FALSE;
    if (found != 0) return Fail(Win32ErrorFromErrno(found, *host)) != FALSE;
    return true;
}

BOOL DeleteFileW(LPCWSTR path) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    struct stat st;
    if (!StatExisting(path, &host, &st, false)) return FALSE;
    if (S_ISDIR(st.st_mode) || platform::IsReadOnly(st) ||
        platform::FolderIsReadOnly(platform::ParentOfHostPath(host)))
        return Fail(ERROR_ACCESS_DENIED);
    return platform::RemoveNameChecked({&st}, [&]() -> BOOL {
        if (unlink(host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno, host));
        return TRUE;
    });
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!from || !to || (flags & ~MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_INVALID_PARAMETER);
    if (platform::IsDeviceNamespacePath(from) || platform::IsDeviceNamespacePath(to))
        return Fail(ERROR_FILE_NOT_FOUND);
    const std::string source = ResolvePath(from);
    std::string target = ResolvePath(to);
    if (source.empty() || target.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    struct stat sourceStat, targetStat;
    if (lstat(source.c_str(), &sourceStat) != 0) return Fail(Win32ErrorFromErrno(errno, source));
    bool targetExists = lstat(target.c_str(), &targetStat) == 0;
    if (targetExists && targetStat.st_dev == sourceStat.st_dev && targetStat.st_ino == sourceStat.st_ino) {
        // The same file under another case: a rename to the new spelling.
        target = platform::ParentOfHostPath(target) + "/" +
                 platform::LastComponentOfHostPath(platform::WideToUtf8(to));
        targetExists = false;
    }
    if (targetExists) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
        if (S_ISDIR(targetStat.st_mode) || platform::IsReadOnly(targetStat)) return Fail(ERROR_ACCESS_DENIED);
    } else if (!platform::IsFolder(platform::ParentOfHostPath(target))) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    if (platform::FolderIsReadOnly(platform::ParentOfHostPath(source)) ||
        platform::FolderIsReadOnly(platform::ParentOfHostPath(target)))
        return Fail(ERROR_ACCESS_DENIED);
    return platform::RemoveNameChecked({&sourceStat, targetExists ? &targetStat : nullptr}, [&]() -> BOOL {
        if (rename(source.c_str(), target.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno, target));
        return TRUE;
    });
}

DWORD GetFileAttributesW(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    platform::PathStatus status;
    const std::string host = platform::IsDeviceNamespacePath(path) ? std::string() : ResolvePath(path, &status);
    if (host.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (const int found = platform::StatResolved(host, status, &st)) {
        SetLastError(found == ENOENT && status.inFolder ? ERROR_FILE_NOT_FOUND : Win32ErrorFromErrno(found, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    return platform::AttributesOf(st);
}

// Only the read-only attribute has a home on Linux; attributes that could
// not be kept are refused rather than dropped.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    constexpr DWORD kSettable =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY;
    if (!path || (attributes & ~kSettable)) return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    struct stat st;
    if (!StatExisting(path, &host, &st, true)) return FALSE;
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~platform::kWriteBits;
    } else if (platform::IsReadOnly(st)) {
        // Writable again for each class that may read it.
        mode |= (mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 1;
        if ((mode & platform::kWriteBits) == 0) mode |= S_IWUSR;
    }
    if (chmod(host.c_str(), mode) != 0) return Fail(Win32ErrorFromErrno(errno, host));
    return TRUE;
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    if (!path || !information || level != GetFileExInfoStandard) return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    struct stat st;
    if (!StatExisting(path, &host, &st, true)) return FALSE;
    const platform::EntryInfo info = platform::InfoOf(host, st);
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
    *data = {info.attributes, info.created, info.accessed, info.written, info.sizeHigh, info.sizeLow};
    return TRUE;
}

// ---- Folders ---------------------------------------------------------------

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    if (platform::IsDeviceNamespacePath(path)) return Fail(ERROR_PATH_NOT_FOUND);
    const std::string host = ResolvePath(path);
    if (host.empty()) return Fail(ERROR_PATH_NOT_FOUND);
    struct stat st;
    if (lstat(host.c_str(), &st) == 0) return Fail(ERROR_ALREADY_EXISTS);
    const std::string parent = platform::ParentOfHostPath(host);
    if (!platform::IsFolder(parent)) return Fail(ERROR_PATH_NOT_FOUND);
    if (platform::FolderIsReadOnly(parent)) return Fail(ERROR_ACCESS_DENIED);
    if (mkdir(host.c_str(), 0777) != 0)
        return Fail(Win32ErrorFromErrno(errno, host, platform::ErrnoSource::Folder));
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    struct stat st;
    if (!StatExisting(path, &host, &st, false)) return FALSE;
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (platform::IsReadOnly(st) || platform::FolderIsReadOnly(platform::ParentOfHostPath(host)))
        return Fail(ERROR_ACCESS_DENIED);
    return platform::RemoveNameChecked({&st}, [&]() -> BOOL {
        if (rmdir(host.c_str()) != 0)
            return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32ErrorFromErrno(errno, host));
        return TRUE;
    });
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    std::vector<char> host(PATH_MAX);
    while (!getcwd(host.data(), host.size())) {
        if (errno != ERANGE) {
            SetLastError(Win32ErrorFromErrno(errno));
            return 0;
        }
        host.resize(host.size() * 2);
    }
    return platform::CopyOutOrNeeded(platform::Utf8ToWide(host.data()), size, buffer);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    const std::string host = platform::IsDeviceNamespacePath(path) ? std::string() : ResolvePath(path);
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0)
        return Fail(host.empty() ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno, host));
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (chdir(host.c_str()) != 0) return Fail(Win32ErrorFromErrno(errno, host));
    return TRUE;
}

// ---- Listings --------------------------------------------------------------

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    auto fail = [](DWORD code) {
        SetLastError(code);
        return INVALID_HANDLE_VALUE;
    };
    if (!pattern || !data) return fail(ERROR_INVALID_PARAMETER);
    const std::wstring text = pattern;
    if (text.empty() || platform::IsDeviceNamespacePath(text)) return fail(ERROR_PATH_NOT_FOUND);
    const std::size_t slash = text.rfind(L'/');
    const std::wstring folderPart = slash == std::wstring::npos ? L"." : slash == 0 ? L"/" : text.substr(0, slash);
    const std::wstring namePattern = slash == std::wstring::npos ? text : text.substr(slash + 1);
    const std::string folder = ResolvePath(folderPart);
    if (!platform::IsFolder(folder)) return fail(ERROR_PATH_NOT_FOUND);
    if (namePattern.empty()) return fail(ERROR_FILE_NOT_FOUND);

    DIR* dir = opendir(folder.c_str());
    if (!dir) return fail(Win32ErrorFromErrno(errno, folder));
    std::vector<platform::FoundEntry> entries;
    while (dirent* entry = readdir(dir)) {
        std::wstring name = platform::Utf8ToWide(entry->d_name);
        if (!platform::MatchesPattern(name, namePattern)) continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
        entries.push_back({std::move(name), platform::InfoOf(path, st)});
    }
    closedir(dir);
    if (entries.empty()) return fail(ERROR_FILE_NOT_FOUND);
    std::sort(entries.begin(), entries.end(), [](const platform::FoundEntry& a, const platform::FoundEntry& b) {
        return platform::NameLessIgnoringCase(a.name, b.name);
    });
    auto find = std::make_shared<platform::FindObject>(std::move(entries));
    find->Next(*data);
    SetLastError(ERROR_SUCCESS);
    return platform::CurrentProcess().Insert(std::move(find));
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
    auto object = platform::CurrentProcess().LookupAs<platform::FindObject>(find);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    if (!object->Next(*data)) return Fail(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    platform::Process& process = platform::CurrentProcess();
    if (!process.LookupAs<platform::FindObject>(find) || !process.Close(find)) return Fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

// ---- The program's own and the system's folders ------------------------------

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
    if (module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!buffer && size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring path = platform::CurrentProcess().ImagePath();
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return static_cast<DWORD>(path.size());
    }
    // Too small: as much as fits, still terminated.
    if (size) {
        std::copy_n(path.begin(), size - 1, buffer);
        buffer[size - 1] = L'\0';
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    const std::wstring temp = platform::MachineRoot() + L"Temp/";
    if (!platform::MakeFolders(platform::WideToUtf8(temp))) {
        SetLastError(Win32ErrorFromErrno(errno, platform::WideToUtf8(temp), platform::ErrnoSource::Folder));
        return 0;
    }
    return platform::CopyOutOrNeeded(temp, size, buffer);
}

DWORD GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    return platform::CopyOutOrNeeded(platform::MachineRoot() + L"Windows/System32", size, buffer);
}
