// The serial-flash master some of the maker's hubs carry, with the SPI
// flash of a display scaler behind it. The host drives it with one-byte
// register requests and a data request per page; it stands in front of the
// hub chip's own handlers and takes only its own requests.
//
// Requests:
// - 40/E6 wValue R, wLength 1: register R := the byte. C0/E6 wValue R,
//   wLength 1: register R. 40/E6 wValue 0x70, wLength 0: start a page (arms
//   the data latch for one page data request).
// - 40/F6 wValue 0x9401, wLength 0: the transfer size of the data stage,
//   wIndex 0x4000 64 bytes, 0x8000 128 bytes (SuperSpeed hubs only: a
//   high-speed hub's control pipe takes 64-byte packets), 0x0100 1 byte (at
//   rest; no page data moves at this size). Other wIndex values stall.
// - 40/C6 wValue = the page address's low 16 bits, wLength up to 128: the
//   page bytes into the latch, only while armed; unarmed, the request is
//   the hub's I2C write and goes on to the chip.
//
// Registers:
// - 0xEE scaler reset: 0x04 holds the scaler in reset (its flash pins are
//   free), 0x02 releases it (the scaler starts, the master cannot reach the
//   flash). The scaler runs at start.
// - 0xF4 index, 0xF5 data of the pin-routing table; entry 0xAB bits 0-2
//   route the flash pins: 001 to the master, 110 (at start) to the scaler.
// - 0xD7 bit 0: the master drives the SPI bus.
// - 0x6F control and status. Write: bit 7 master on, bit 5 program the
//   latched page, bit 2 check a block. Read: bit 7 on, bit 4 ready for data
//   (on, flash reachable, nothing running), bit 5 programming, bit 2
//   checking.
// - 0x60 command: bits 7-1 the form, bit 0 go (reads 1 while the command
//   runs). Form 0xB8: the write-enable opcode (0x62), then the opcode in
//   0x61 with the address 0x64-0x66. Form 0x68: the status-write enable
//   opcode (0x63), then the opcode in 0x61 with the byte in 0x64.
// - 0x62 write-enable opcode, 0x63 status-write enable opcode, 0x6D page
//   program opcode, 0x71 the latch's last index (0x7F: 128 bytes), 0x64-0x66
//   address (high byte first), 0x72 the block to check, 0x73 the byte
//   expected under the mask 0x74, 0x75 the check's result (0xDE all
//   bytes as expected, 0x00 otherwise or while checking). Others hold what
//   was written (speed and read set-up).
// "Flash reachable": scaler held, pins routed to the master, master on and
// driving the bus. A command, program or check that cannot reach the flash
// does nothing; the go and busy bits clear at once.
//
// The SPI flash (a 25-series part): it obeys only the standard opcodes
// (0x06 write enable, 0x50 or 0x06 before a status write, 0x01 status
// write, 0xD8 64 KB block erase, 0x02 page program). Erase and program need
// the write enable first and the flash unprotected; the status byte's bits
// 2-4 and 7 protect it (0x00 none, 0xFF all), and it starts protected. A
// protected or not write-enabled flash ignores the command. A program only
// clears bits and wraps within its 256-byte page. Addresses wrap at the
// flash size. Time: a block erase blockEraseMs, a status write
// statusWriteMs, a page program pageProgramUs, a block check checkMs.
//
// Knobs ("faults" of the "scaler" key): "badBlocks" (blocks whose erase
// leaves the block's first byte at 0x00, so the block never checks blank),
// "programNeverEnds" (a flash address: programming the page holding it
// never finishes), "failRequest" (the n-th request of the master stalls).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/persistent_memory.h"
#include "sim/request_trace.h"
#include "sim/usb_hub_face.h"

namespace sim {

class Bench;
class HubChip;

struct ScalerFlashSettings {
    std::size_t size = 0x100000;  // a power of two, 64 KB to 16 MB
    std::uint64_t blockEraseMs = 300;
    std::uint64_t statusWriteMs = 15;
    std::uint64_t pageProgramUs = 700;
    std::uint64_t checkMs = 20;
    std::set<std::size_t> badBlocks;
    std::optional<std::size_t> programNeverEnds;
    std::uint64_t failRequest = 0;  // 0: none
};

// Reads a hub's "scaler" object; "" or "<place>: <what>". Unknown keys are
// refused.
std::string ParseScalerFlashSettings(const nlohmann::json& scaler, const std::string& place,
                                     ScalerFlashSettings* settings);

class ScalerFlashMaster : public std::enable_shared_from_this<ScalerFlashMaster> {
public:
    static constexpr std::size_t kBlockSize = 0x10000;
    static constexpr std::size_t kMaxPage = 128;

    ScalerFlashMaster(ScalerFlashSettings settings, std::shared_ptr<PersistentMemory> flash);

    // The answer to one of the master's requests; nothing for the others.
    std::optional<UsbAnswer> Handle(const SetupPacket& setup, std::span<BYTE> data);
    // Serves the master's requests in front of the chip's own; a hub off
    // the bus after a reset answers nothing. `superSpeed`: the hub's control
    // pipe takes 128-byte packets.
    void ServeIn(HubChip& chip, bool superSpeed);

    bool Protected() const;
    bool ScalerHeld() const;
    PersistentMemory& Flash() { return *m_flash; }
    // "erase" {block}, "status" {byte}, "program" {address (3 bytes), count},
    // "ignored" {register, value} for a command the flash did not obey, and
    // "stall" with the setup bytes.
    RequestTrace& Trace() { return m_trace; }

private:
    UsbAnswer WriteRegister(BYTE reg, BYTE value);
    BYTE ReadRegister(BYTE reg);
    UsbAnswer TransferSize(const SetupPacket& setup);
    UsbAnswer PageData(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer Stall(const SetupPacket& setup);
    void Command(BYTE value);
    void Control(BYTE value);
    void Program();
    void Check();
    bool Reachable() const;
    bool IsProtected() const;
    bool Busy(std::uint64_t untilUs) const;
    std::size_t Address() const;

    const ScalerFlashSettings m_settings;
    const std::shared_ptr<PersistentMemory> m_flash;
    bool m_superSpeed = false;
    HubChip* m_chip = nullptr;
    RequestTrace m_trace;
    mutable std::mutex m_mutex;
    BYTE m_regs[256] = {};
    BYTE m_route[256] = {};
    bool m_held = false;
    BYTE m_status = 0x9C;  // the flash's status byte: protected
    bool m_armed = false;
    std::vector<BYTE> m_latch;
    std::size_t m_packet = 1;
    std::uint64_t m_commandUntilUs = 0;
    std::uint64_t m_programUntilUs = 0;
    std::uint64_t m_checkUntilUs = 0;
    std::uint64_t m_requests = 0;
};

struct HubScaler {
    std::string hubId;
    std::shared_ptr<ScalerFlashMaster> master;
};
// Every maker's hub with a "scaler" key gets its master, the flash kept as
// the bench keeps memories (named "scaler"). Made before the bench installs
// anything: "" or the reason.
std::string MakeScalerFlashes(Bench& bench, std::vector<HubScaler>* out);
// Puts each master in front of its hub's chip.
void AttachScalerFlashes(Bench& bench, const std::vector<HubScaler>& scalers);
// The running bench's master of a hub; null when it has none.
std::shared_ptr<ScalerFlashMaster> FindScalerFlash(const std::string& hubId);
// Bytes of the bench's scaler flashes, for the bench's memory limit; "" or
// the reason a "scaler" key is refused.
std::string CheckBenchScalers(const nlohmann::json& document, std::uint64_t* memoryBytes);

}  // namespace sim
