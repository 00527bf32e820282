#include "sim/request_trace.h"

namespace sim {

namespace {

// Kinds are a few short words: compared here in line, faster than a call.
bool SameKind(const std::string& kind, std::string_view what) {
    if (kind.size() != what.size()) return false;
    for (std::size_t i = 0; i < what.size(); ++i)
        if (kind[i] != what[i]) return false;
    return true;
}

}  // namespace

std::uint32_t RequestTrace::FindKind(std::string_view what) const {
    for (std::uint32_t i = 0; i < m_kinds.size(); ++i)
        if (SameKind(m_kinds[i], what)) return i;
    return kNoKind;
}

std::uint32_t RequestTrace::KindOf(std::string_view what) {
    // A device mostly records one or two kinds in turn (a port read, a port
    // write): those are looked at first.
    for (const std::uint32_t recent : m_recentKinds)
        if (recent != kNoKind && SameKind(m_kinds[recent], what)) return recent;
    std::uint32_t kind = FindKind(what);
    if (kind == kNoKind) {
        kind = static_cast<std::uint32_t>(m_kinds.size());
        m_kinds.emplace_back(what);
    }
    m_recentKinds[1] = m_recentKinds[0];
    m_recentKinds[0] = kind;
    return kind;
}

void RequestTrace::Record(std::string_view what, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({KindOf(what), static_cast<std::uint32_t>(bytes.size()), m_bytes.size()});
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

RequestTrace::Kind RequestTrace::KindNamed(std::string_view what) {
    std::lock_guard lock(m_mutex);
    return KindOf(what);
}

void RequestTrace::Record(Kind kind, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({kind, static_cast<std::uint32_t>(bytes.size()), m_bytes.size()});
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void RequestTrace::Record(std::string_view what, BYTE first, std::span<const BYTE> rest) {
    std::lock_guard lock(m_mutex);
    m_entries.push_back({KindOf(what), static_cast<std::uint32_t>(1 + rest.size()), m_bytes.size()});
    m_bytes.push_back(first);
    m_bytes.insert(m_bytes.end(), rest.begin(), rest.end());
}

std::vector<TracedRequest> RequestTrace::Entries() const {
    std::lock_guard lock(m_mutex);
    std::vector<TracedRequest> out;
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries) {
        const auto first = m_bytes.begin() + static_cast<std::ptrdiff_t>(e.offset);
        out.push_back({m_kinds[e.kind], std::vector<BYTE>(first, first + e.size)});
    }
    return out;
}

std::vector<std::vector<BYTE>> RequestTrace::BytesOf(std::string_view what) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<BYTE>> out;
    const std::uint32_t kind = FindKind(what);
    if (kind == kNoKind) return out;
    for (const Entry& e : m_entries)
        if (e.kind == kind) {
            const auto first = m_bytes.begin() + static_cast<std::ptrdiff_t>(e.offset);
            out.emplace_back(first, first + e.size);
        }
    return out;
}

std::size_t RequestTrace::CountOf(std::string_view what) const {
    std::lock_guard lock(m_mutex);
    const std::uint32_t kind = FindKind(what);
    std::size_t count = 0;
    if (kind == kNoKind) return count;
    for (const Entry& e : m_entries) count += e.kind == kind;
    return count;
}

std::size_t RequestTrace::Size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

// Keeps the buffers' room, so a device recording again after a clear does
// not grow them anew.
void RequestTrace::Clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    m_bytes.clear();
}

}  // namespace sim
