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

namespace sim {

class DeviceWork {
public:
    explicit DeviceWork(std::optional<std::uint64_t> budgetUs = std::nullopt);
    ~DeviceWork();
    DeviceWork(const DeviceWork&) = delete;
    DeviceWork& operator=(const DeviceWork&) = delete;

    // Time spent in this scope so far.
    std::uint64_t SpentUs() const;
    bool OverBudget() const { return m_budgetUs && SpentUs() > *m_budgetUs; }

private:
    friend std::optional<std::uint64_t> DeviceTimeLeftUs();

    DeviceWork* m_outer;
    std::optional<std::uint64_t> m_budgetUs;
    // The thread's spent time when this scope opened: what it spent is
    // what was added since.
    std::uint64_t m_startUs;
};

void SpendDeviceTime(std::uint64_t us);
std::uint64_t DeviceNowUs();
std::optional<std::uint64_t> DeviceTimeLeftUs();

}  // namespace sim
