// KovTpx, our port and memory I/O driver, as the bench runs it.
//
// It reads each request record byte by byte at the offsets the driver
// defines and checks its size against the control code: 24 bytes for a
// port request (with an output of 1 byte for a read, none for a write),
// 24 + length bytes for a memory write and 24 for a memory read (with an
// output of length bytes), 44 bytes for a block request (with an output of
// the record's length byte for a read) and 256 for the PCI base-address read
// (24 bytes out). An unknown code, a record or output of another size, or a
// port request whose width is not 1 byte is refused with
// ERROR_INVALID_PARAMETER.
//
// Port bytes go to the bench's port devices (sim/io_space.h); a port that
// nobody answers reads 0xFF. Memory requests reach only the physical ranges
// the bench maps (the EC's RAM window, its flag byte, plain RAM); any other
// address fails with ERROR_INVALID_ADDRESS. Block requests go to the
// bench's PCH I2C controller (the two I2C codes) or its SMBus controller
// (the four SMBus codes) and the PCI read to its table of base addresses
// (sim/pch_controllers.h); a bench without them fails those codes with
// ERROR_NOT_SUPPORTED, an unknown PCI function with ERROR_NOT_FOUND.
//
// Nothing here ever touches the host's ports or memory. Every request is
// recorded as it arrived, refused ones included.
#pragma once

#include <memory>

#include "platform/services.h"
#include "sim/request_trace.h"

namespace sim {

inline constexpr const wchar_t* kKovTpxName = L"KovTpx";

class KovTpxDriver : public platform::IKernelDriver, public std::enable_shared_from_this<KovTpxDriver> {
public:
    std::shared_ptr<platform::IDeviceFile> Open(DWORD access, DWORD share, DWORD* error) override;

    // "port-write", "port-read", "memory-write", "memory-read", "i2c-write",
    // "i2c-read", "smbus-write", "smbus-read", "smbus-mem-write",
    // "smbus-mem-read", "pci" and "unknown": each record as received.
    RequestTrace& Trace() { return m_trace; }

private:
    RequestTrace m_trace;
};

// Registers the driver kind with the service manager.
void RegisterKovTpxDriver();
// The most recently started KovTpx, or null.
std::shared_ptr<KovTpxDriver> RunningKovTpx();

}  // namespace sim
