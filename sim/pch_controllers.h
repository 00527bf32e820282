// The platform's PCH I2C and SMBus controllers as the port and memory
// driver (KovTpx) reaches them, and the PCI base addresses it reads. The
// bench file's top-level "pch" object describes them (sim/README.md).
//
// One driver block request is one whole command on a chip, which is what
// the driver's callers expect of it (they poll nothing themselves):
// - a block write sends the chip command with its block (offset low,
//   offset high, length, the data), then polls the chip with receive-byte
//   transactions until it answers; the request succeeds when the answer is
//   "carried out" (0x01);
// - a block read sends the command with offset and length only, polls the
//   same way, then fetches the chip's bytes with a read block of command
//   0x80 and hands over the record's length of them; fewer bytes than asked
//   fail the request.
// The poll lasts the request's parameter in milliseconds when it is not 0,
// else kPchDefaultPollMs. A slave that does not answer its address, NAKs the
// command, refuses it (0x03) or is still busy when the poll ends fails the
// request with ERROR_IO_DEVICE; nothing is retried.
//
// Limits the controllers have: the SMBus controller moves blocks of at most
// 32 bytes (the write block's three header bytes count, so at most 29 data
// bytes, and a read of at most 32); the I2C controller has no block limit
// of its own, so its chips' limits decide. The I2C controller is handed
// the 7-bit slave address; the SMBus controller the 8-bit form. The SMBus
// controller answers both the port and the memory form of the requests.
//
// Time: the bus time of every transaction and the chip's own work (sim/smbus.h).
//
// Records: "write" {8-bit address, command, bytes...} and "read" {8-bit
// address, command, offset low, offset high, length} per request on each
// controller, and "failed" {8-bit address, command} when one fails.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"
#include "sim/pd_controller.h"
#include "sim/request_trace.h"
#include "sim/smbus.h"

namespace sim {

class Bench;

constexpr std::uint64_t kPchDefaultPollMs = 10000;
constexpr std::size_t kPchSmbusBlockMax = 32;

class PchController {
public:
    enum class Kind { I2c, Smbus };
    PchController(Kind kind, std::shared_ptr<SmbusBus> bus) : m_kind(kind), m_bus(std::move(bus)) {}

    // `slave` as the driver's record carries it (7-bit for I2C, 8-bit for
    // SMBus); 0 or a Win32 error. The read fills all of `out` or fails.
    DWORD Write(BYTE slave, BYTE command, WORD offset, std::span<const BYTE> data, DWORD param);
    DWORD Read(BYTE slave, BYTE command, WORD offset, std::span<BYTE> out, DWORD param);

    Kind GetKind() const { return m_kind; }
    SmbusBus& Bus() { return *m_bus; }
    RequestTrace& Trace() { return m_trace; }

private:
    BYTE Address(BYTE slave) const { return m_kind == Kind::I2c ? static_cast<BYTE>(slave << 1) : slave; }
    static std::uint64_t PollUs(DWORD param) { return (param ? param : kPchDefaultPollMs) * 1000; }

    Kind m_kind;
    std::shared_ptr<SmbusBus> m_bus;
    RequestTrace m_trace;
};

struct PciFunction {
    BYTE bus = 0;
    BYTE device = 0;
    BYTE function = 0;
    std::array<std::uint64_t, 3> bases{};  // a zero ends the list
};

class PchPlatform {
public:
    std::shared_ptr<PchController> i2c;    // null when the bench has none
    std::shared_ptr<PchController> smbus;  // null when the bench has none
    std::vector<PciFunction> pci;

    // The function's 24 bytes (three little-endian 64-bit bases); nullopt
    // for a function the bench does not have.
    std::optional<std::array<BYTE, 24>> BaseAddresses(BYTE bus, BYTE device, BYTE function) const;
};

// "" when the document's "pch" is fine or absent, else "<place>: <what>".
// `memoryBytes` gets the bytes of its chips' flashes, all together.
std::string CheckBenchPch(const nlohmann::json& document, std::uint64_t* memoryBytes);
// Makes the bench's PCH with its chips (their memories loaded); null
// without a "pch" object.
std::string MakeBenchPch(Bench& bench, std::shared_ptr<PchPlatform>* out);
void SetBenchPch(std::shared_ptr<PchPlatform> pch);
// The running bench's PCH; null when it has none.
std::shared_ptr<PchPlatform> BenchPch();

}  // namespace sim
