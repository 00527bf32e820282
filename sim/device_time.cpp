/*
 * Walks the thread's open scopes from the innermost outwards and returns the smallest time their
 * budgets leave.
 */
#include "sim/device_time.h"

#include <algorithm>

namespace sim {

std::optional<std::uint64_t> DeviceTimeLeftUs() {
    using device_time_detail::t_spentUs;
    std::optional<std::uint64_t> left;
    for (DeviceWork* w = device_time_detail::t_work; w; w = w->m_outer) {
        const std::uint64_t spentInside = t_spentUs - w->m_startUs;
        if (w->m_budgetUs) {
            // Clamped at 0, since the unsigned subtraction would wrap once overspent.
            const std::uint64_t here = *w->m_budgetUs > spentInside ? *w->m_budgetUs - spentInside : 0;
            left = left ? std::min(*left, here) : here;
        }
    }
    return left;
}

}  // namespace sim
