// The SMBus master inside the bench's embedded controller, in the manner of
// the ACPI SMBus host controller an EC carries: a register block in EC RAM
// (protocol, status, slave address, command, 32 data registers, byte count)
// that the host reaches through any of the EC's faces (the command and data
// ports, the internal ports, the memory window with its 8-byte accesses,
// and the customer index/data pair below), and an SMBus behind it carrying
// the bench's PD controllers.
//
// The master's rules:
// - Start. A non-zero value written to the protocol register starts that
//   protocol (start "protocol", the default). A master configured with
//   start "address" (sub-type 9's, and the choice for configurations that
//   write no protocol value) starts when a non-zero slave address is
//   written instead, and takes the protocol from it: a write address (bit 0
//   clear) sends a write block, a read address a receive byte when the count
//   register holds 0 and a read block otherwise.
// - Taking a transaction latches the command, count, data and address
//   registers, clears the protocol register to 0 and the status to 0. A
//   start while a transaction runs does not touch it: the value stays in
//   the protocol register, not taken (a host that checks for 0 sees it
//   waiting), and the master takes what its protocol register holds when
//   the running transaction ends (start "address": the address written
//   while it ran).
// - Protocols 0x0A write block (the count register's number of data bytes),
//   0x05 receive byte (into data register 0), 0x0B read block (the chip's
//   bytes into the data registers, their number into the count register).
//   A count above 32 is refused; so is any other protocol.
// - The transaction lasts the time its bytes take on the bus (and the
//   chip's own time for a flash write); then the status register reads the
//   done value (statusValue, 0x80 unless the bench says otherwise), and so
//   does the slave-address register when statusInAddress is set. A refused
//   transaction, a slave that does not answer its address or NAKs the
//   bytes, reports an error status: the done value with the error code
//   (0x07 refused, 0x10 no answer, 0x11 NAK, 0x19 unknown protocol) XORed
//   in, which never reads as done.
// - Fault knob statusNeverDone: transactions run, but the status (and the
//   address mirror) keep what the host last wrote there.
//
// The customer index/data pair ("indirectPorts"): index value 0x2E selects
// what index value 0x2F then reaches through the data port: 0x10 the EC RAM
// index to use, 0x12 the RAM byte at that index.
//
// Records: "write" and "read" {register index, value} for each host access
// of the master's registers; "write-block" {address, command, bytes...},
// "receive-byte" {address}, "read-block" {address, command, count},
// "refused" {protocol, count} for each start, "pending" {protocol} for a
// start that came while a transaction ran;
// "status" {value} at each completion.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/embedded_controller.h"
#include "sim/pd_controller.h"
#include "sim/request_trace.h"
#include "sim/smbus.h"

namespace sim {

class Bench;

struct EcSmbusMasterSettings {
    enum class Start { Protocol, Address };
    struct IndirectPorts {
        DWORD index;
        DWORD data;
    };
    BYTE protocol = 0x00;
    BYTE status = 0x01;
    BYTE address = 0x02;
    BYTE command = 0x03;
    BYTE data = 0x04;  // 32 registers
    BYTE count = 0x24;
    DWORD subType = 0;
    BYTE statusValue = 0x80;
    bool statusInAddress = false;
    Start start = Start::Protocol;
    bool statusNeverDone = false;
    std::optional<IndirectPorts> indirect;
    std::vector<PdControllerSettings> chips;  // on its SMBus
};

class EcSmbusMaster : public std::enable_shared_from_this<EcSmbusMaster> {
public:
    static constexpr std::size_t kDataRegisters = 32;
    static constexpr BYTE kRefused = 0x07;
    static constexpr BYTE kNoAnswer = 0x10;
    static constexpr BYTE kNak = 0x11;
    static constexpr BYTE kUnknownProtocol = 0x19;

    EcSmbusMaster(EcSmbusMasterSettings settings, std::shared_ptr<SmbusBus> bus);

    // Hooks the master into the EC's RAM and maps the customer pair into
    // the space; false with the reason when a port is taken.
    bool Attach(const std::shared_ptr<EmbeddedController>& ec, IoSpace* space, std::string* error);

    const EcSmbusMasterSettings& Settings() const { return m_settings; }
    SmbusBus& Bus() { return *m_bus; }
    bool Busy() const;
    void SetStatusNeverDone(bool never);
    RequestTrace& Trace() { return m_trace; }

private:
    class Indirect;
    struct Result {
        BYTE status = 0;
        std::vector<BYTE> data;  // into the data registers
        std::optional<BYTE> count;
    };

    bool IsRegister(BYTE index) const;
    void OnWrite(BYTE index, BYTE value);
    void OnRead(BYTE index, BYTE value);
    void Begin(std::optional<BYTE> protocol);
    Result Run(BYTE protocol, BYTE address, BYTE command, BYTE count, const std::vector<BYTE>& data);
    void Complete(const Result& result);
    void Own(BYTE index, BYTE value);

    EcSmbusMasterSettings m_settings;
    std::shared_ptr<SmbusBus> m_bus;
    std::weak_ptr<EmbeddedController> m_ec;
    mutable std::recursive_mutex m_mutex;
    bool m_busy = false;
    bool m_addressPending = false;
    RequestTrace m_trace;
};

// The "ec" object's master keys ("smbusMaster", "smbus", "indirectPorts"):
// "" when they are fine or absent, else "<place>: <what>". The master
// exists when "smbusMaster" or "smbus" is given; without "smbus" its bus
// carries one PD controller at 0xCC.
std::string ParseEcSmbusMaster(const nlohmann::json& ec, const std::string& place, const EcSettings& settings,
                               std::optional<EcSmbusMasterSettings>* out);

// Makes the bench's EC master with its chips (their memories loaded) before
// anything is installed, then hooks it into the installed EC.
std::string MakeEcSmbusMaster(Bench& bench, std::shared_ptr<EcSmbusMaster>* out);
std::string AttachEcSmbusMaster(const std::shared_ptr<EcSmbusMaster>& master);

// The times of a chip behind an EC (any of its masters): erase and ISP
// validation within an EC host's receive budget unless the entry says
// otherwise.
void ApplyEcChipTimings(const nlohmann::json& entry, PdControllerSettings* chip);

// The running bench's EC master; null when it has none.
std::shared_ptr<EcSmbusMaster> BenchEcSmbusMaster();

}  // namespace sim
