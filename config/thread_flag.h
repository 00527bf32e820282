// The stop flag of a front-end dialog: the dialog sets it when the operator
// presses Cancel, and the worker's long flows read it between their steps.
// Both threads touch it only under its mutex.
//
// A dialog that owns one implements IThreadFlagOwner beside IStatusWindow,
// so the engine finds the flag of whichever registered window is open.
#pragma once

#include <mutex>

#include "platform/win_types.h"

class CThreadFlag {
public:
    void SetStop(BOOL stop) {
        std::lock_guard lock(m_mutex);
        m_bStop = stop;
    }
    // Waits for the mutex without limit, as the dialog holds it only for
    // the moment it changes the flag.
    BOOL IsStop() {
        std::lock_guard lock(m_mutex);
        return m_bStop;
    }

private:
    std::mutex m_mutex;
    BOOL m_bStop = 0;
};

class IThreadFlagOwner {
public:
    virtual CThreadFlag& GetThreadFlag() = 0;

protected:
    ~IThreadFlagOwner() = default;
};
