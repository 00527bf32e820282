// The Super I/O configuration ports of a notebook's EC, as far as the host
// reads them to find the EC's register base: index port 0x2E and data port
// 0x2F. Its rules:
//
// - A write to 0x2E picks the configuration register; reading 0x2E gives
//   the register picked.
// - Register 0x07 selects the logical device: a write to 0x2F there
//   selects, a read gives the one selected (0 at start).
// - Logical device 0x0F answers its registers 0xFC, 0xF6 and 0xF5 with the
//   bench's bytes (the high byte of the register base, and two bytes of its
//   middle); any other register, or any register while another logical
//   device is selected, reads 0xFF. Writes other than the selection change
//   nothing.
//
// Every access is recorded in the EC's trace: "superio-index" {register},
// "superio-write" {device, register, value}, "superio-read" {device,
// register, value}.
#pragma once

#include <memory>
#include <mutex>

#include "sim/io_space.h"
#include "sim/request_trace.h"

namespace sim {

struct SuperIoSettings {
    static constexpr DWORD kIndexPort = 0x2E;
    static constexpr DWORD kDataPort = 0x2F;
    static constexpr BYTE kSelectRegister = 0x07;
    static constexpr BYTE kEcDevice = 0x0F;
    BYTE regFC = 0x00;
    BYTE regF6 = 0x00;
    BYTE regF5 = 0x00;
};

class SuperIo : public IPortDevice {
public:
    SuperIo(SuperIoSettings settings, RequestTrace& trace) : m_settings(settings), m_trace(trace) {}
    BYTE ReadPort(DWORD port) override;
    void WritePort(DWORD port, BYTE value) override;

private:
    BYTE Register(BYTE reg) const;

    const SuperIoSettings m_settings;
    RequestTrace& m_trace;
    std::mutex m_mutex;
    BYTE m_index = 0;
    BYTE m_device = 0;
};

}  // namespace sim
