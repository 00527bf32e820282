#include "sim/request_trace.h"

#include <algorithm>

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

std::vector<BYTE>& RequestTrace::Append(std::uint32_t kind, std::size_t size) {
    if (m_blocks.empty() || m_blocks[m_block].capacity() - m_blocks[m_block].size() < size) NextBlock(size);
    std::vector<BYTE>& block = m_blocks[m_block];
    m_entries.push_back({kind, static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(m_block),
                         static_cast<std::uint32_t>(block.size())});
    return block;
}

// The next block with room for `size` bytes: one kept from before a clear,
// else a new one (a request larger than a block gets one of its own size).
void RequestTrace::NextBlock(std::size_t size) {
    std::size_t next = m_blocks.empty() ? 0 : m_block + 1;
    while (next < m_blocks.size() && m_blocks[next].capacity() < size) ++next;
    if (next == m_blocks.size()) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(std::max(kBlockBytes, size));
    }
    m_block = next;
}

std::span<const BYTE> RequestTrace::BytesAt(const Entry& entry) const {
    return std::span<const BYTE>(m_blocks[entry.block]).subspan(entry.offset, entry.size);
}

void RequestTrace::Record(std::string_view what, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    std::vector<BYTE>& block = Append(KindOf(what), bytes.size());
    block.insert(block.end(), bytes.begin(), bytes.end());
}

RequestTrace::Kind RequestTrace::KindNamed(std::string_view what) {
    std::lock_guard lock(m_mutex);
    return KindOf(what);
}

void RequestTrace::Record(Kind kind, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    std::vector<BYTE>& block = Append(kind, bytes.size());
    block.insert(block.end(), bytes.begin(), bytes.end());
}

void RequestTrace::Record(std::string_view what, BYTE first, std::span<const BYTE> rest) {
    std::lock_guard lock(m_mutex);
    std::vector<BYTE>& block = Append(KindOf(what), 1 + rest.size());
    block.push_back(first);
    block.insert(block.end(), rest.begin(), rest.end());
}

std::vector<TracedRequest> RequestTrace::Entries() const {
    std::lock_guard lock(m_mutex);
    std::vector<TracedRequest> out;
    out.reserve(m_entries.size());
    for (const Entry& e : m_entries) {
        const std::span<const BYTE> bytes = BytesAt(e);
        out.push_back({m_kinds[e.kind], std::vector<BYTE>(bytes.begin(), bytes.end())});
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
            const std::span<const BYTE> bytes = BytesAt(e);
            out.emplace_back(bytes.begin(), bytes.end());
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

// Keeps the blocks, so a device recording again after a clear does not
// make them anew.
void RequestTrace::Clear() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
    for (std::vector<BYTE>& block : m_blocks) block.clear();
    m_block = 0;
}

}  // namespace sim
