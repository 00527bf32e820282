// What a simulated device received, in order, byte for byte, so tests can
// assert the exact requests the program sent.
//
// A device records on every request it takes, so recording must cost next
// to nothing: each entry goes, as a small header (its kind, an index into
// the few kinds the device uses, and its length) and its bytes, into blocks
// that never move once made, and are kept across a clear. A trace that
// grows through a whole update thus never copies what it already holds,
// allocates only a block every few hundred requests, and touches no more
// memory than the requests' own bytes and a header each. The per-entry
// view tests read is built, walking the blocks in order, when they ask for
// it.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/win_types.h"

namespace sim {

struct TracedRequest {
    std::string what;          // the device's name for the request ("setup", "smbus-write")
    std::vector<BYTE> bytes;   // the request as received
    bool operator==(const TracedRequest&) const = default;
};

class RequestTrace {
public:
    // A kind looked up once, for a device that records it on every request.
    using Kind = std::uint32_t;
    Kind KindNamed(std::string_view what);

    void Record(std::string_view what, std::span<const BYTE> bytes);
    void Record(std::string_view what, std::initializer_list<BYTE> bytes) {
        Record(what, std::span<const BYTE>(bytes.begin(), bytes.size()));
    }
    void Record(Kind kind, std::span<const BYTE> bytes);
    // One entry of a leading byte and the bytes after it (a command and its
    // block), without putting them together first.
    void Record(std::string_view what, BYTE first, std::span<const BYTE> rest);
    void Record(Kind kind, BYTE first, std::span<const BYTE> rest);
    void Record(Kind kind, std::initializer_list<BYTE> bytes) {
        Record(kind, std::span<const BYTE>(bytes.begin(), bytes.size()));
    }
    std::vector<TracedRequest> Entries() const;
    // Only the requests of one kind, in order.
    std::vector<std::vector<BYTE>> BytesOf(std::string_view what) const;
    // How many requests of one kind there are.
    std::size_t CountOf(std::string_view what) const;
    std::size_t Size() const;
    void Clear();

private:
    // Leads each entry's bytes in its block.
    struct Header {
        std::uint32_t kind;  // index into m_kinds
        std::uint32_t size;
    };
    // Entries, appended until the block is full; never moved.
    struct Block {
        std::unique_ptr<BYTE[]> bytes;
        std::size_t room = 0;
        std::size_t used = 0;
    };
    static constexpr std::uint32_t kNoKind = ~std::uint32_t{0};
    // Large enough that a block holds a few hundred requests.
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    std::uint32_t KindOf(std::string_view what);
    std::uint32_t FindKind(std::string_view what) const;
    // Adds an entry of `size` bytes and gives where its bytes are to be
    // written; the block it goes to has room for them.
    BYTE* Append(std::uint32_t kind, std::size_t size);
    void NextBlock(std::size_t size);
    // Calls visit(kind, bytes) for every entry, in order. The blocks are
    // filled in their order (one passed over for want of room stays empty
    // until a clear), so walking them gives the entries in order.
    template <class Visit>
    void ForEach(const Visit& visit) const;

    // Held only while a few bytes are appended or copied, never across a
    // wait, so a thread that finds it taken yields and tries again instead
    // of sleeping: recording costs one atomic exchange.
    class Lock {
    public:
        void lock() {
            while (m_taken.exchange(true, std::memory_order_acquire))
                while (m_taken.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
        void unlock() { m_taken.store(false, std::memory_order_release); }

    private:
        std::atomic<bool> m_taken{false};
    };

    mutable Lock m_mutex;
    std::vector<std::string> m_kinds;
    std::uint32_t m_recentKinds[2] = {kNoKind, kNoKind};
    std::size_t m_count = 0;      // entries
    std::vector<Block> m_blocks;  // kept across a clear
    std::size_t m_block = 0;      // the one being filled
};

}  // namespace sim
