#include "sim/bench_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace sim {

namespace {

// The pid the lock file names, when that process is alive and holds an
// flock on this very file (a pid left by a process that died, or one the
// system has since given to another program, names nobody); else 0.
long LockHolder(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (pid <= 0 || (*end != '\n' && *end != '\0')) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4242 08:02:131 0 EOF".
    std::ifstream locks("/proc/locks");
    char inode[64];
    std::snprintf(inode, sizeof inode, ":%llu ", static_cast<unsigned long long>(st.st_ino));
    std::string holder = " ";
    holder += std::to_string(pid);
    holder += ' ';
    for (std::string line; std::getline(locks, line);) {
        line += ' ';
        if (line.find("FLOCK") != std::string::npos && line.find(holder) != std::string::npos &&
            line.find(inode) != std::string::npos)
            return pid;
    }
    return 0;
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
            const long holder = LockHolder(fd);
            *error = shownName + (holder ? " is in use by another cabraflux (pid " + std::to_string(holder) + ")"
                                         : std::string(" is in use by another process"));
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
