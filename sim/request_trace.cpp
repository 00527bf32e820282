/*
 * Records requests as a header and payload packed back to back in large blocks, so an entry needs
 * no allocation of its own. Each kind's name is stored once in m_kinds and entries carry its
 * index. Appends go to block m_block and move only forward, so walking the blocks in order gives
 * the entries in recording order. Public methods take the mutex and the helpers rely on it. Clear
 * leaves m_kinds alone, so kind numbers stay valid afterwards.
 */
#include "sim/request_trace.h"

#include <algorithm>
#include <cstring>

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
    // Reached only when neither recent kind matched: with recents {0, 1}, recording kind 2 gives
    // {2, 0}. A hit above leaves the order as it is.
    m_recentKinds[1] = m_recentKinds[0];
    m_recentKinds[0] = kind;
    return kind;
}

// Returns where the payload goes. The entry is already counted, so the caller must fill all `size`
// bytes before releasing the lock.
BYTE* RequestTrace::Append(std::uint32_t kind, std::size_t size) {
    const std::size_t need = sizeof(Header) + size;
    // Entries are not split: with room 100, 90 used and 12 needed, the last 10 bytes stay unused.
    if (m_blocks.empty() || m_blocks[m_block].room - m_blocks[m_block].used < need) NextBlock(need);
    Block& block = m_blocks[m_block];
    BYTE* at = block.bytes.get() + block.used;
    const Header header{kind, static_cast<std::uint32_t>(size)};
    // Copied rather than assigned, since payloads of odd length leave the next header unaligned.
    std::memcpy(at, &header, sizeof header);
    block.used += need;
    ++m_count;
    return at + sizeof header;
}

// The next block with room for `size` bytes: one kept from before a clear,
// else a new one (an entry larger than a block gets one of its own size).
void RequestTrace::NextBlock(std::size_t size) {
    // Blocks after m_block are empty. Ones too small for this entry are passed over and stay empty
    // until a clear, which keeps the recording order.
    std::size_t next = m_blocks.empty() ? 0 : m_block + 1;
    while (next < m_blocks.size() && m_blocks[next].room < size) ++next;
    if (next == m_blocks.size()) {
        const std::size_t room = std::max(kBlockBytes, size);
        // The bytes are left uninitialised; readers stop at `used`, so they never reach them.
        m_blocks.push_back({std::make_unique_for_overwrite<BYTE[]>(room), room, 0});
    }
    m_block = next;
}

// The spans given to `visit` point into the blocks, so they hold only under the lock; callers copy
// what they keep.
template <class Visit>
void RequestTrace::ForEach(const Visit& visit) const {
    for (const Block& block : m_blocks)
        for (std::size_t at = 0; at < block.used;) {
            Header header;
            std::memcpy(&header, block.bytes.get() + at, sizeof header);
            at += sizeof header;
            visit(header.kind, std::span<const BYTE>(block.bytes.get() + at, header.size));
            at += header.size;
        }
}

void RequestTrace::Record(std::string_view what, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    BYTE* at = Append(KindOf(what), bytes.size());
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
}

// Adds the name if it is new, even if nothing is recorded under it. Recording with the returned
// number skips the name comparison.
RequestTrace::Kind RequestTrace::KindNamed(std::string_view what) {
    std::lock_guard lock(m_mutex);
    return KindOf(what);
}

// `kind` must come from KindNamed on this same trace, because Entries indexes m_kinds with it
// unchecked.
void RequestTrace::Record(Kind kind, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    BYTE* at = Append(kind, bytes.size());
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
}

// Joins both parts into one payload without a temporary buffer: first 03 and rest 00 10 are stored
// as 03 00 10.
void RequestTrace::Record(Kind kind, BYTE first, std::span<const BYTE> rest) {
    std::lock_guard lock(m_mutex);
    BYTE* at = Append(kind, 1 + rest.size());
    at[0] = first;
    if (!rest.empty()) std::memcpy(at + 1, rest.data(), rest.size());
}

void RequestTrace::Record(std::string_view what, BYTE first, std::span<const BYTE> rest) {
    std::lock_guard lock(m_mutex);
    BYTE* at = Append(KindOf(what), 1 + rest.size());
    at[0] = first;
    if (!rest.empty()) std::memcpy(at + 1, rest.data(), rest.size());
}

std::vector<TracedRequest> RequestTrace::Entries() const {
    std::lock_guard lock(m_mutex);
    std::vector<TracedRequest> out;
    out.reserve(m_count);
    ForEach([&](std::uint32_t kind, std::span<const BYTE> bytes) {
        out.push_back({m_kinds[kind], std::vector<BYTE>(bytes.begin(), bytes.end())});
    });
    return out;
}

std::vector<std::vector<BYTE>> RequestTrace::BytesOf(std::string_view what) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::vector<BYTE>> out;
    // Uses FindKind, not KindOf, so asking about an unknown name does not add it.
    const std::uint32_t kind = FindKind(what);
    if (kind == kNoKind) return out;
    ForEach([&](std::uint32_t k, std::span<const BYTE> bytes) {
        if (k == kind) out.emplace_back(bytes.begin(), bytes.end());
    });
    return out;
}

std::size_t RequestTrace::CountOf(std::string_view what) const {
    std::lock_guard lock(m_mutex);
    const std::uint32_t kind = FindKind(what);
    std::size_t count = 0;
    if (kind == kNoKind) return count;
    ForEach([&](std::uint32_t k, std::span<const BYTE>) { count += k == kind; });
    return count;
}

std::size_t RequestTrace::Size() const {
    std::lock_guard lock(m_mutex);
    return m_count;
}

// Keeps the blocks, so a device recording again after a clear does not
// make them anew.
void RequestTrace::Clear() {
    std::lock_guard lock(m_mutex);
    m_count = 0;
    // Resetting `used` is enough to drop the entries, as ForEach reads no further than that.
    for (Block& block : m_blocks) block.used = 0;
    m_block = 0;
}

}  // namespace sim
