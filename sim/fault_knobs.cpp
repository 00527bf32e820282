/*
 * Holds a simulated device's failure settings and counters under one mutex, so a test can turn a
 * knob while requests run. OnRequest and OnRequestAt take the lock and share CountLocked, which
 * must run with it held. Started sets the end of the busy window that OnRequestAt and BusyAt
 * compare the clock with.
 */
#include "sim/fault_knobs.h"

namespace sim {

void FaultKnobs::FailRequest(std::uint64_t nth, DWORD error) {
    std::lock_guard lock(m_mutex);
    m_failures[nth] = error;
}

void FaultKnobs::SetDelayUs(std::uint64_t us) {
    std::lock_guard lock(m_mutex);
    m_delayUs = us;
}

void FaultKnobs::SetBusyMs(std::uint64_t ms) {
    std::lock_guard lock(m_mutex);
    m_busyMs = ms;
}

void FaultKnobs::CorruptReadBack(std::uint64_t nth, BYTE mask, std::size_t index) {
    std::lock_guard lock(m_mutex);
    m_corrupt = true;
    m_corruptNth = nth;
    m_corruptMask = mask;
    m_corruptIndex = index;
    // Restarting the count makes `nth` run from this call, where FailRequest counts from the first
    // request.
    m_readBacks = 0;
}

void FaultKnobs::SetNeverReturn(bool never) {
    std::lock_guard lock(m_mutex);
    m_neverReturn = never;
}

FaultKnobs::Verdict FaultKnobs::OnRequest() {
    std::lock_guard lock(m_mutex);
    return CountLocked();
}

FaultKnobs::Verdict FaultKnobs::OnRequestAt(std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    // Returning before CountLocked keeps busy answers out of the numbering: with request 3 set to
    // fail, two served and five busy, the next one served still fails.
    if (nowMs < m_busyUntilMs) {
        Verdict verdict;
        verdict.busy = true;
        return verdict;
    }
    return CountLocked();
}

FaultKnobs::Verdict FaultKnobs::CountLocked() {
    Verdict verdict;
    ++m_requests;
    if (auto it = m_failures.find(m_requests); it != m_failures.end()) verdict.error = it->second;
    verdict.delayUs = m_delayUs;
    return verdict;
}

std::uint64_t FaultKnobs::RequestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FaultKnobs::Started(std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    // The end is fixed here, so a later SetBusyMs waits for the next start; 1000 plus 500 is busy
    // up to 1499.
    m_busyUntilMs = nowMs + m_busyMs;
}

bool FaultKnobs::BusyAt(std::uint64_t nowMs) const {
    std::lock_guard lock(m_mutex);
    return nowMs < m_busyUntilMs;
}

void FaultKnobs::OnReadBack(std::span<BYTE> data) {
    std::lock_guard lock(m_mutex);
    ++m_readBacks;
    if (!m_corrupt || m_corruptIndex >= data.size()) return;
    if (m_corruptNth == 0 || m_corruptNth == m_readBacks) data[m_corruptIndex] ^= m_corruptMask;
}

bool FaultKnobs::NeverReturn() const {
    std::lock_guard lock(m_mutex);
    return m_neverReturn;
}

}  // namespace sim
