// The machine's I/O-port space and physical memory as the bench lays them
// out, for the port and memory driver (KovTpx). Devices answer the ports and
// physical ranges the bench gives them; a port nobody answers reads 0xFF
// and drops what is written to it, as an open bus does, and a memory
// access that is not wholly inside one mapped range fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace sim {

class IPortDevice {
public:
    virtual ~IPortDevice() = default;
    virtual BYTE ReadPort(DWORD port) = 0;
    virtual void WritePort(DWORD port, BYTE value) = 0;
};

// A physical range; offsets are from the range's base.
class IMemoryDevice {
public:
    virtual ~IMemoryDevice() = default;
    virtual void ReadMemory(DWORD offset, std::span<BYTE> out) = 0;
    virtual void WriteMemory(DWORD offset, std::span<const BYTE> in) = 0;
};

// Plain memory, zeros at bench start.
class PhysicalRam : public IMemoryDevice {
public:
    explicit PhysicalRam(std::size_t size) : m_bytes(size, 0) {}
    void ReadMemory(DWORD offset, std::span<BYTE> out) override;
    void WriteMemory(DWORD offset, std::span<const BYTE> in) override;
    std::vector<BYTE> Bytes() const;

private:
    mutable std::mutex m_mutex;
    std::vector<BYTE> m_bytes;
};

class IoSpace {
public:
    // False, with the reason, for a port or range already taken.
    bool MapPort(DWORD port, std::shared_ptr<IPortDevice> device, std::string* error);
    bool MapMemory(DWORD base, DWORD size, std::shared_ptr<IMemoryDevice> device, std::string* error);

    BYTE ReadPort(DWORD port);
    void WritePort(DWORD port, BYTE value);
    // False when [address, address + size) is not inside one mapped range.
    bool ReadMemory(DWORD address, std::span<BYTE> out);
    bool WriteMemory(DWORD address, std::span<const BYTE> in);

private:
    struct Range {
        DWORD size;
        std::shared_ptr<IMemoryDevice> device;
    };
    // The range holding the whole access, or null.
    const Range* Find(DWORD address, std::size_t size, DWORD* offset) const;

    std::map<DWORD, std::shared_ptr<IPortDevice>> m_ports;
    std::map<DWORD, Range> m_ranges;  // by base
};

// The running bench's space; null while no bench runs.
std::shared_ptr<IoSpace> CurrentIoSpace();
void SetCurrentIoSpace(std::shared_ptr<IoSpace> space);

}  // namespace sim
