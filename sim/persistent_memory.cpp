/*
 * Holds a memory's bytes in one of two places: a vector until its file exists, then a shared
 * mapping of that file, with m_mapped telling which. Load adopts an existing file and has to come
 * before the first change, because MakeFile replaces whatever is at the path with the vector's
 * bytes. Changes go through MakeFile and then write to the current place; Save flushes the
 * mapping. The public methods here take the mutex, while the private helpers expect it held.
 */
#include "sim/persistent_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Reads errno, so call it directly after the failure, before a close or unlink can overwrite the
// reason.
std::string Reason(const std::filesystem::path& file, const std::string& what) {
    return file.string() + ": " + what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::span<const BYTE> bytes) {
    // write may take only part of the bytes, so the loop resumes at `done`. An interrupted call is
    // retried, and a result of 0 counts as failure so the loop cannot spin.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself durable.
void SyncFolder(const std::filesystem::path& folder) {
    // A bare file name such as "chip.bin" has an empty parent path, which means the current
    // folder.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& file, std::span<const BYTE> bytes, std::string* error) {
    // The temporary name is unique to this process, so a file some killed
    // run left behind is never taken for ours; loads ignore such leftovers.
    std::filesystem::path temp = file;
    // Appending to the full path keeps the temporary file in the target's folder, as rename cannot
    // cross file systems.
    temp += ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = Reason(temp, "cannot create");
        return false;
    }
    // The data is flushed before the rename; otherwise a power loss could leave the final name on
    // incomplete contents.
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) *error = Reason(temp, "cannot write");
    ::close(fd);
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0) {
        *error = Reason(file, "cannot replace");
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolder(file.parent_path());
    return true;
}

// An empty result with *fd at 0 or above hands the caller a descriptor to close; an empty result
// with -1 means there is no file.
std::string OpenStateFile(const std::filesystem::path& file, std::size_t size, bool missingOk, int* fd) {
    *fd = -1;
    struct stat link {};
    // lstat examines the link itself, so a link to nothing counts as present and fails at open
    // instead of passing for a missing file.
    if (::lstat(file.c_str(), &link) != 0) {
        if (errno == ENOENT && missingOk) return {};
        return file.string() + ": " + std::strerror(errno);
    }
    // Non-blocking, so that a FIFO is refused rather than waited on.
    int f = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) {
        const std::string why = std::strerror(errno);
        return file.string() + (S_ISLNK(link.st_mode) && errno == ENOENT ? ": a link to nothing: " : ": ") + why;
    }
    struct stat st {};
    if (::fstat(f, &st) != 0) {
        // Copied before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(f);
        return file.string() + ": " + why;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(f);
        return file.string() + ": not a regular file";
    }
    // The size must match exactly: touching mapped pages past the end of a shorter file raises
    // SIGBUS.
    if (static_cast<std::uint64_t>(st.st_size) != size) {
        ::close(f);
        return file.string() + ": holds " + std::to_string(st.st_size) + " bytes, the memory has " +
               std::to_string(size);
    }
    *fd = f;
    return {};
}

PersistentMemory::PersistentMemory(std::filesystem::path file, std::size_t size, BYTE fill)
    : m_file(std::move(file)), m_size(size), m_bytes(size, fill) {}

PersistentMemory::~PersistentMemory() { Unmap(); }

void PersistentMemory::Unmap() {
    if (!m_mapped) return;
    ::munmap(m_mapped, m_size);
    m_mapped = nullptr;
}

bool PersistentMemory::Load(std::string* error) {
    std::lock_guard lock(m_mutex);
    if (m_file.empty() || m_mapped) return true;
    int fd = -1;
    if (std::string why = OpenStateFile(m_file, m_size, true, &fd); !why.empty()) {
        *error = why;
        return false;
    }
    if (fd < 0) return true;  // not made yet: the first change makes it
    void* at = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Kept before close can change it. The mapping itself stays valid once the descriptor is
    // closed.
    const int mapError = errno;
    ::close(fd);
    if (at == MAP_FAILED) {
        *error = m_file.string() + ": " + std::strerror(mapError);
        return false;
    }
    m_mapped = static_cast<BYTE*>(at);
    // The mapping is now the only copy, so the vector is emptied and must not be read while
    // m_mapped is set.
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    m_dirty = false;
    m_fresh = false;
    return true;
}

// Writes the bytes as they stand before the pending change. On failure the vector stays in use, so
// the change still lands in memory and the next change or Save tries again.
void PersistentMemory::MakeFile() {
    if (m_file.empty() || m_mapped) return;
    std::string error;
    if (!WriteFileAtomically(m_file, m_bytes, &error)) {
        m_makeError = error;
        return;
    }
    int fd = -1;
    if (std::string why = OpenStateFile(m_file, m_size, false, &fd); !why.empty()) {
        m_makeError = why;
        return;
    }
    void* at = ::mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int mapError = errno;
    ::close(fd);
    if (at == MAP_FAILED) {
        m_makeError = m_file.string() + ": " + std::strerror(mapError);
        return;
    }
    m_mapped = static_cast<BYTE*>(at);
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    m_makeError.clear();
}

bool PersistentMemory::Save(std::string* error) {
    std::lock_guard lock(m_mutex);
    // Without a file there is nothing to flush, yet the dirty mark is still cleared.
    if (!m_dirty || m_file.empty()) {
        m_dirty = false;
        return true;
    }
    // Does nothing when already mapped. Otherwise the vector holds all changes so far, so a file
    // made now is complete.
    MakeFile();
    if (!m_mapped) {
        *error = m_makeError;
        return false;
    }
    // On failure m_dirty stays set, so a later Save flushes again.
    if (::msync(m_mapped, m_size, MS_SYNC) != 0) {
        *error = Reason(m_file, "cannot flush");
        return false;
    }
    m_dirty = false;
    return true;
}

bool PersistentMemory::Dirty() const {
    std::lock_guard lock(m_mutex);
    return m_dirty;
}

bool PersistentMemory::Fresh() const {
    std::lock_guard lock(m_mutex);
    return m_fresh;
}

bool PersistentMemory::InRange(std::size_t offset, std::size_t length) const {
    // Subtracting avoids the wrap that offset + length could suffer. For size 256 and offset 250,
    // length 6 passes and 7 fails; offset 256 passes only with length 0.
    return offset <= m_size && length <= m_size - offset;
}

bool PersistentMemory::Read(std::size_t offset, std::span<BYTE> out) const {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, out.size())) return false;
    const BYTE* bytes = m_mapped ? m_mapped : m_bytes.data();
    std::copy_n(bytes + offset, out.size(), out.begin());
    return true;
}

bool PersistentMemory::Write(std::size_t offset, std::span<const BYTE> in) {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, in.size())) return false;
    // An empty write makes no file and leaves the memory fresh.
    if (in.empty()) return true;
    MakeFile();
    // Chosen after MakeFile, which may have moved the bytes from the vector to the mapping.
    BYTE* bytes = m_mapped ? m_mapped : m_bytes.data();
    std::copy(in.begin(), in.end(), bytes + offset);
    m_dirty = true;
    m_fresh = false;
    return true;
}

bool PersistentMemory::Program(std::size_t offset, std::span<const BYTE> in) {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, in.size())) return false;
    if (in.empty()) return true;
    MakeFile();
    BYTE* bytes = (m_mapped ? m_mapped : m_bytes.data()) + offset;
    // A cell holding 0xF0 programmed with 0x3C becomes 0x30: bits already 0 stay 0.
    for (std::size_t i = 0; i < in.size(); ++i) bytes[i] &= in[i];
    m_dirty = true;
    m_fresh = false;
    return true;
}

bool PersistentMemory::Fill(std::size_t offset, std::size_t length, BYTE value) {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, length)) return false;
    if (length == 0) return true;
    MakeFile();
    BYTE* bytes = m_mapped ? m_mapped : m_bytes.data();
    std::fill_n(bytes + offset, length, value);
    m_dirty = true;
    m_fresh = false;
    return true;
}

std::vector<BYTE> PersistentMemory::Contents() const {
    std::lock_guard lock(m_mutex);
    if (!m_mapped) return m_bytes;
    return std::vector<BYTE>(m_mapped, m_mapped + m_size);
}

}  // namespace sim
