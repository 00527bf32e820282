#include "platform/machine.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_machineMutex;

MachineFacts& Facts() {
    static MachineFacts facts;
    return facts;
}
}  // namespace

// The facts change only when a bench starts or stops, before the program's
// threads ask for them, so readers take the reference without the lock.
const MachineFacts& Machine() { return Facts(); }

void SetMachine(const MachineFacts& facts) {
    std::lock_guard lock(g_machineMutex);
    Facts() = facts;
}

}  // namespace platform
