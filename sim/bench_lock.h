// One operating-system process at a time owns a bench's files. The owner
// holds an flock on "<bench>.lock" and writes its pid into it; another
// process waits up to a bounded time for the lock and is then refused with
// a message naming the owner: its pid when that process is alive and holds
// the lock, else "another process".
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace sim {

class BenchLock {
public:
    BenchLock() = default;
    ~BenchLock();
    BenchLock(const BenchLock&) = delete;
    BenchLock& operator=(const BenchLock&) = delete;

    // `shownName` is how the bench is named in the refusal ("bench.json").
    bool Acquire(const std::filesystem::path& lockFile, const std::string& shownName,
                 std::chrono::milliseconds wait, std::string* error);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace sim
