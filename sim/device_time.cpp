#include "sim/device_time.h"

#include <algorithm>

#include "platform/clock.h"

namespace sim {

namespace {

thread_local DeviceWork* t_work = nullptr;

}  // namespace

DeviceWork::DeviceWork(std::optional<std::uint64_t> budgetUs) : m_outer(t_work), m_budgetUs(budgetUs) {
    t_work = this;
}

DeviceWork::~DeviceWork() {
    t_work = m_outer;
    if (m_outer) m_outer->m_spentUs += m_spentUs;
}

void SpendDeviceTime(std::uint64_t us) {
    if (t_work) t_work->m_spentUs += us;
}

std::uint64_t DeviceNowUs() {
    std::uint64_t spent = 0;
    for (DeviceWork* w = t_work; w; w = w->m_outer) spent += w->m_spentUs;
    return platform::VirtualClock::Instance().NowMicroseconds() + spent;
}

std::optional<std::uint64_t> DeviceTimeLeftUs() {
    std::optional<std::uint64_t> left;
    std::uint64_t spentInside = 0;
    for (DeviceWork* w = t_work; w; w = w->m_outer) {
        spentInside += w->m_spentUs;
        if (w->m_budgetUs) {
            const std::uint64_t here = *w->m_budgetUs > spentInside ? *w->m_budgetUs - spentInside : 0;
            left = left ? std::min(*left, here) : here;
        }
    }
    return left;
}

}  // namespace sim
