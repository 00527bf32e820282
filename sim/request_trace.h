// What a simulated device received, in order, byte for byte, so tests can
// assert the exact requests the program sent.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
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
    void Record(std::string what, std::span<const BYTE> bytes);
    std::vector<TracedRequest> Entries() const;
    // Only the requests of one kind, in order.
    std::vector<std::vector<BYTE>> BytesOf(const std::string& what) const;
    std::size_t Size() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<TracedRequest> m_entries;
};

}  // namespace sim
