/*
 * Checks execution-state requests and appends the accepted ones to one mutex-guarded log, which
 * also holds the current continuous state; the platform functions copy or reset that log.
 */
#include "platform/power.h"

#include <mutex>

namespace {

constexpr EXECUTION_STATE kKnownFlags = ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED | ES_CONTINUOUS;

struct PowerLog {
    std::mutex mutex;
    EXECUTION_STATE continuous = ES_CONTINUOUS;
    std::vector<EXECUTION_STATE> requests;
};

PowerLog& Log() {
    static PowerLog log;
    return log;
}

}  // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags) {
    if (flags & ~kKnownFlags) return 0;
    // Away mode is only ever asked together with the continuous state.
    if ((flags & ES_AWAYMODE_REQUIRED) && !(flags & ES_CONTINUOUS)) return 0;
    PowerLog& log = Log();
    std::lock_guard lock(log.mutex);
    // Read before the update, so the caller gets the old state. It starts as ES_CONTINUOUS and is
    // replaced only by flags containing that bit, so a result of 0 can only mean refusal.
    const EXECUTION_STATE previous = log.continuous;
    if (flags & ES_CONTINUOUS) log.continuous = flags;
    log.requests.push_back(flags);
    return previous;
}

namespace platform {

std::vector<EXECUTION_STATE> ExecutionStateRequests() {
    PowerLog& log = Log();
    std::lock_guard lock(log.mutex);
    return log.requests;
}

void ClearExecutionStateRequests() {
    PowerLog& log = Log();
    std::lock_guard lock(log.mutex);
    log.requests.clear();
    log.continuous = ES_CONTINUOUS;
}

}  // namespace platform
