/*
 * Routes a port or memory access to the simulated device that was mapped for it. Ports match by
 * exact number and the device gets that number; memory goes through Find, and the device gets an
 * offset from its range's base. The two maps have no lock of their own, so mapping must be
 * finished before several threads use a space. The current space is a shared pointer behind a
 * mutex.
 */
#include "sim/io_space.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace sim {

namespace {

std::mutex g_spaceMutex;
std::shared_ptr<IoSpace> g_space;

std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

// Offset and length are not checked here: the caller keeps them inside the buffer. IoSpace checks
// against the mapped size, so a mapping must not be larger than the RAM behind it.
void PhysicalRam::ReadMemory(DWORD offset, std::span<BYTE> out) {
    std::lock_guard lock(m_mutex);
    std::copy_n(m_bytes.begin() + offset, out.size(), out.begin());
}

void PhysicalRam::WriteMemory(DWORD offset, std::span<const BYTE> in) {
    std::lock_guard lock(m_mutex);
    std::copy(in.begin(), in.end(), m_bytes.begin() + offset);
}

std::vector<BYTE> PhysicalRam::Bytes() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

// A duplicate port leaves the first device in place; error is written only on failure.
bool IoSpace::MapPort(DWORD port, std::shared_ptr<IPortDevice> device, std::string* error) {
    if (!m_ports.emplace(port, std::move(device)).second) {
        *error = "port " + Hex(port) + " is answered twice";
        return false;
    }
    return true;
}

bool IoSpace::MapMemory(DWORD base, DWORD size, std::shared_ptr<IMemoryDevice> device, std::string* error) {
    // The sum is 64-bit so that a range may end exactly at 4 GB: 0xFFFFF000 + 0x1000 gives
    // 0x100000000, where 32 bits would wrap to 0.
    const std::uint64_t end = std::uint64_t{base} + size;
    if (size == 0 || end > 0x100000000ull) {
        *error = "the range at " + Hex(base) + " of " + std::to_string(size) + " bytes is outside 32-bit memory";
        return false;
    }
    // The ranges never overlap, so only the neighbours of the new one can:
    // the last that starts below it and the first that starts at or above.
    auto next = m_ranges.lower_bound(base);
    // Ends are exclusive, so a range at 0x1100 may follow one of 0x100 bytes at 0x1000.
    auto overlaps = [&](auto it) { return base < std::uint64_t{it->first} + it->second.size && it->first < end; };
    for (auto it : {next == m_ranges.begin() ? m_ranges.end() : std::prev(next), next})
        if (it != m_ranges.end() && overlaps(it)) {
            *error = "the range at " + Hex(base) + " overlaps the one at " + Hex(it->first);
            return false;
        }
    m_ranges[base] = {size, std::move(device)};
    return true;
}

BYTE IoSpace::ReadPort(DWORD port) {
    auto it = m_ports.find(port);
    return it == m_ports.end() ? 0xFF : it->second->ReadPort(port);
}

void IoSpace::WritePort(DWORD port, BYTE value) {
    if (auto it = m_ports.find(port); it != m_ports.end()) it->second->WritePort(port, value);
}

// Steps back from the first range above the address to the last one starting at or below it. With
// 0x100 bytes at 0x1000, four bytes at 0x10FE start at 0xFE and end at 0x102, so the result is
// null even if another range follows directly.
const IoSpace::Range* IoSpace::Find(DWORD address, std::size_t size, DWORD* offset) const {
    auto it = m_ranges.upper_bound(address);
    if (it == m_ranges.begin()) return nullptr;
    --it;
    const std::uint64_t start = address - it->first;
    if (start + size > it->second.size) return nullptr;
    *offset = static_cast<DWORD>(start);
    return &it->second;
}

bool IoSpace::ReadMemory(DWORD address, std::span<BYTE> out) {
    DWORD offset = 0;
    const Range* range = Find(address, out.size(), &offset);
    if (!range) return false;
    range->device->ReadMemory(offset, out);
    return true;
}

bool IoSpace::WriteMemory(DWORD address, std::span<const BYTE> in) {
    DWORD offset = 0;
    const Range* range = Find(address, in.size(), &offset);
    if (!range) return false;
    range->device->WriteMemory(offset, in);
    return true;
}

// The returned copy keeps the space alive for its user even if another one is set meanwhile.
std::shared_ptr<IoSpace> CurrentIoSpace() {
    std::lock_guard lock(g_spaceMutex);
    return g_space;
}

void SetCurrentIoSpace(std::shared_ptr<IoSpace> space) {
    std::lock_guard lock(g_spaceMutex);
    g_space = std::move(space);
}

}  // namespace sim
