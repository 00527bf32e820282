#include "sim/device_time.h"

#include <algorithm>

#include "platform/clock.h"

namespace sim {

namespace {

thread_local DeviceWork* t_work = nullptr;
// What was spent since the outermost open scope opened (0 with none open).
// Every request asks for the device's time several times, so it is kept
// as one sum instead of being added up over the nested scopes each time.
thread_local std::uint64_t t_spentUs = 0;

}  // namespace

DeviceWork::DeviceWork(std::optional<std::uint64_t> budgetUs)
    : m_outer(t_work), m_budgetUs(budgetUs), m_startUs(t_spentUs) {
    t_work = this;
}

DeviceWork::~DeviceWork() {
    t_work = m_outer;
    if (!m_outer) t_spentUs = 0;
}

std::uint64_t DeviceWork::SpentUs() const { return t_spentUs - m_startUs; }

void SpendDeviceTime(std::uint64_t us) {
    if (t_work) t_spentUs += us;
}

std::uint64_t DeviceNowUs() { return platform::VirtualClock::Instance().NowMicroseconds() + t_spentUs; }

std::optional<std::uint64_t> DeviceTimeLeftUs() {
    std::optional<std::uint64_t> left;
    for (DeviceWork* w = t_work; w; w = w->m_outer) {
        const std::uint64_t spentInside = t_spentUs - w->m_startUs;
        if (w->m_budgetUs) {
            const std::uint64_t here = *w->m_budgetUs > spentInside ? *w->m_budgetUs - spentInside : 0;
            left = left ? std::min(*left, here) : here;
        }
    }
    return left;
}

}  // namespace sim
