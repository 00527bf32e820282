#include "sim/request_trace.h"

namespace sim {

void RequestTrace::Record(std::string what, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({std::move(what), std::vector<BYTE>(bytes.begin(), bytes.end())});
}

std::vector<TracedRequest> RequestTrace::Entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::vector<std::vector<BYTE>> RequestTrace::BytesOf(const std::string& what) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<BYTE>> out;
    for (const auto& e : m_entries)
        if (e.what == what) out.push_back(e.bytes);
    return out;
}

std::size_t RequestTrace::Size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void RequestTrace::Clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace sim
