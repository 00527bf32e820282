// Fault knobs a simulated device consults on every request, so tests and
// bench files can drive the failure paths of the program: fail the n-th
// request with a given error, add latency, stay busy for a while after the
// device starts, corrupt a read-back, stay away after a reset.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>

#include "platform/win_types.h"

namespace sim {

class FaultKnobs {
public:
    // What the device should do with one request.
    struct Verdict {
        DWORD error = 0;             // non-zero: fail the request with this code
        std::uint64_t delayUs = 0;   // extra latency on top of the device's own
        bool busy = false;           // OnRequestAt: busy after a start; not counted
    };

    // The n-th request (counted from 1 over every request the device has
    // seen since the bench started) fails with `error`.
    void FailRequest(std::uint64_t nth, DWORD error);
    void SetDelayUs(std::uint64_t us);
    // After every start (bench start, return, enable) the device answers
    // busy for this long.
    void SetBusyMs(std::uint64_t ms);
    // The n-th read-back (0: every one) has the byte at `index` XOR-ed with
    // `mask`.
    void CorruptReadBack(std::uint64_t nth, BYTE mask, std::size_t index = 0);
    void SetNeverReturn(bool never);

    // Counts one request and says what to do with it.
    Verdict OnRequest();
    // BusyAt and, when not busy, OnRequest, in one step.
    Verdict OnRequestAt(std::uint64_t nowMs);
    std::uint64_t RequestCount() const;

    // The device started at `nowMs` of the bench's clock.
    void Started(std::uint64_t nowMs);
    bool BusyAt(std::uint64_t nowMs) const;

    // Counts one read-back and corrupts `data` in place when it is due.
    void OnReadBack(std::span<BYTE> data);

    bool NeverReturn() const;

private:
    Verdict CountLocked();

    mutable std::mutex m_mutex;
    std::map<std::uint64_t, DWORD> m_failures;  // by request number
    std::uint64_t m_requests = 0;
    std::uint64_t m_delayUs = 0;
    std::uint64_t m_busyMs = 0;
    std::uint64_t m_busyUntilMs = 0;
    std::uint64_t m_corruptNth = 0;
    bool m_corrupt = false;
    BYTE m_corruptMask = 0;
    std::size_t m_corruptIndex = 0;
    std::uint64_t m_readBacks = 0;
    bool m_neverReturn = false;
};

}  // namespace sim
