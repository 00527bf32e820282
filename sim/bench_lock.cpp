#include "sim/bench_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace sim {

namespace {

std::string OwnerPid(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::string pid = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? "unknown" : pid;
}

}  // namespace

BenchLock::~BenchLock() { Release(); }

bool BenchLock::Acquire(const std::filesystem::path& lockFile, const std::string& shownName,
                        std::chrono::milliseconds wait, std::string* error) {
    Release();
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = lockFile.string() + ": cannot open the bench lock: " + std::strerror(errno);
        return false;
    }
    // Another process's hold is outside the bench's virtual time, so this
    // waits on the host's clock, polling, for at most `wait`.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            *error = lockFile.string() + ": cannot lock the bench: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            *error = shownName + " is in use by another cabraflux (pid " + OwnerPid(fd) + ")";
            ::close(fd);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock is ours even when the pid could not be recorded.
    }
    m_fd = fd;
    return true;
}

void BenchLock::Release() {
    if (m_fd < 0) return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace sim
