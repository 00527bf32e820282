// Device work takes time. A request reaches a simulated device as one call,
// on the caller's thread, so the device cannot sleep while it erases or
// while its bus carries bytes; it spends the time instead, and whoever
// carries the request (the proxy driver, the hub's face) turns what was
// spent into the request's latency, which the caller then waits out on the
// virtual clock.
//
// - DeviceWork marks one request on the calling thread, optionally with the
//   time it may take (the URB's time-out). Scopes nest: an inner one adds
//   to the outer one, so the outermost sees all that was spent.
// - SpendDeviceTime adds to the request's time; DeviceNowUs is the virtual
//   time as the device sees it part-way through (the clock plus what was
//   spent so far), so a chip busy until a moment answers busy until the
//   request's own time reaches it.
// - DeviceTimeLeftUs is what the request may still take (none: no limit),
//   for a master that polls a busy chip for as long as the request allows.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace sim {

class DeviceWork;

namespace device_time_detail {
// The innermost open scope of the thread, and what was spent since the
// outermost one opened (0 with none open). Every request opens a few
// scopes and asks for the device's time several times, so these are kept
// in line, and the time as one sum rather than added up over the scopes.
inline thread_local DeviceWork* t_work = nullptr;
inline thread_local std::uint64_t t_spentUs = 0;
}  // namespace device_time_detail

class DeviceWork {
public:
    explicit DeviceWork(std::optional<std::uint64_t> budgetUs = std::nullopt)
        : m_outer(device_time_detail::t_work), m_budgetUs(budgetUs), m_startUs(device_time_detail::t_spentUs) {
        device_time_detail::t_work = this;
    }
    ~DeviceWork() {
        device_time_detail::t_work = m_outer;
        if (!m_outer) device_time_detail::t_spentUs = 0;
    }
    DeviceWork(const DeviceWork&) = delete;
    DeviceWork& operator=(const DeviceWork&) = delete;

    // Time spent in this scope so far.
    std::uint64_t SpentUs() const { return device_time_detail::t_spentUs - m_startUs; }
    bool OverBudget() const { return m_budgetUs && SpentUs() > *m_budgetUs; }

private:
    friend std::optional<std::uint64_t> DeviceTimeLeftUs();

    DeviceWork* m_outer;
    std::optional<std::uint64_t> m_budgetUs;
    // The thread's spent time when this scope opened: what it spent is
    // what was added since.
    std::uint64_t m_startUs;
};

inline void SpendDeviceTime(std::uint64_t us) {
    if (device_time_detail::t_work) device_time_detail::t_spentUs += us;
}

inline std::uint64_t DeviceNowUs() {
    return platform::VirtualClock::Instance().NowMicroseconds() + device_time_detail::t_spentUs;
}

std::optional<std::uint64_t> DeviceTimeLeftUs();

}  // namespace sim
