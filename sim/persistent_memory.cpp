#include "sim/persistent_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace sim {

namespace {

std::string Reason(const std::filesystem::path& file, const std::string& what) {
    return file.string() + ": " + what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::span<const BYTE> bytes) {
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
    temp += ".tmp." + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = Reason(temp, "cannot create");
        return false;
    }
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

PersistentMemory::PersistentMemory(std::filesystem::path file, std::size_t size, BYTE fill)
    : m_file(std::move(file)), m_size(size), m_bytes(size, fill) {}

bool PersistentMemory::Load(std::string* error) {
    std::lock_guard lock(m_mutex);
    if (m_file.empty()) return true;
    std::error_code ec;
    if (!std::filesystem::exists(m_file, ec)) return true;
    auto size = std::filesystem::file_size(m_file, ec);
    if (ec) {
        *error = m_file.string() + ": " + ec.message();
        return false;
    }
    if (size != m_size) {
        *error = m_file.string() + ": holds " + std::to_string(size) + " bytes, the memory has " +
                 std::to_string(m_size);
        return false;
    }
    std::ifstream in(m_file, std::ios::binary);
    std::vector<BYTE> bytes(m_size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(m_size))) {
        *error = m_file.string() + ": cannot read";
        return false;
    }
    m_bytes = std::move(bytes);
    m_dirty = false;
    return true;
}

bool PersistentMemory::Save(std::string* error) {
    std::lock_guard lock(m_mutex);
    if (!m_dirty || m_file.empty()) {
        m_dirty = false;
        return true;
    }
    if (!WriteFileAtomically(m_file, m_bytes, error)) return false;
    m_dirty = false;
    return true;
}

bool PersistentMemory::Dirty() const {
    std::lock_guard lock(m_mutex);
    return m_dirty;
}

bool PersistentMemory::InRange(std::size_t offset, std::size_t length) const {
    return offset <= m_size && length <= m_size - offset;
}

bool PersistentMemory::Read(std::size_t offset, std::span<BYTE> out) const {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, out.size())) return false;
    std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

bool PersistentMemory::Write(std::size_t offset, std::span<const BYTE> in) {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, in.size())) return false;
    std::copy(in.begin(), in.end(), m_bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    m_dirty = m_dirty || !in.empty();
    return true;
}

bool PersistentMemory::Fill(std::size_t offset, std::size_t length, BYTE value) {
    std::lock_guard lock(m_mutex);
    if (!InRange(offset, length)) return false;
    std::fill_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(offset), length, value);
    m_dirty = m_dirty || length != 0;
    return true;
}

std::vector<BYTE> PersistentMemory::Contents() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

}  // namespace sim
