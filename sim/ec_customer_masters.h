// Three customer SMBus masters a notebook maker may build into its EC, each
// a small register machine in EC RAM with an SMBus of PD controllers behind
// it (the bench file's "ec"/"customerMaster" object, sim/README.md). The
// host reaches the registers through whichever EC face its configuration
// uses; the master runs one transaction at a time, taking the time its
// bytes need on the bus (and the chip's), then reports.
//
// Trovi (kind "trovi"): protocol, status, slave address, command and 64
// data registers.
// - Status bit 6 reads 1 while the master is ready; the host starts the
//   protocol in the protocol register by writing the status with bit 5
//   set. Taking it, the master clears bits 0, 5 and 6; at the end it sets
//   bit 6 and bit 0 (done), or bit 6 and bit 1 (failed: bit 0 stays clear).
// - The write gives no count: the master counts the data registers the host
//   has written since the last transaction (the highest one written, plus
//   one), as a FIFO's write pointer does, and sends that many bytes.
// - Protocols: 0x94 write block (command, then the counted bytes), 0x04
//   receive byte (into data register 0), 0x14 read block (the chip's bytes
//   into the data registers, without the count byte). Anything else, a
//   write of no bytes, a slave that does not answer or NAKs, fails.
// - Fault knob notReady: bit 6 never reads 1 (a master that never becomes
//   ready).
//
// VEX (kind "vex"): protocol, count, slave address, command, 64 data
// registers, and the fixed registers 0x60 (control and status), 0x61, 0x62
// and 0xB0 (received bytes).
// - A write of 0x60 with bit 7 set starts the protocol; bit 6 reads 1 while
//   the transaction runs and bits 7 and 6 clear at its end (bit 0 set when
//   it failed). Bit 6 written by the host without bit 7 stays as written.
// - Protocols: 0x04 write block (count bytes of the data registers, at most
//   64), 0x81 receive byte (into 0xB0; a failed one leaves 0xFF there), 0x84
//   read block (the chip's count byte, then its bytes, from 0xB0; at most
//   the count register's number of data bytes is asked for).
// - Fault knob stuckMs: every transaction holds the bus (bit 6 set) that
//   long and then fails, as one whose slave stretches the clock until the
//   master's own bus time-out ends it.
//
// Ozen (kind "ozen"): an I2C master reached with the EC's customer command
// pair: slave address, status, write length (the count register), read
// length (count + 1), data registers from the data offset and the receive
// area from 0x40.
// - A write of 0x01, 0x02 or 0x04 to the status register starts a write, a
//   read, or a write followed by a read; the master clears the status,
//   and at the end sets bit 7 (done) or bit 6 (failed).
// - A plain I2C chip (II2cSlave, sim/smbus.h) gets the bytes as they are:
//   a write, or a write then a read of the read length; a bare read fails.
//   Any other chip speaks SMBus, so the I2C bytes are its framing: a
//   write of [command, n, n bytes] is a block write; a read of any length
//   reads the chip's receive byte (the chip repeats it for as long as the
//   master reads); a write of one command byte followed by a read is a block
//   read (the count byte, the bytes, then 0xFF for any the chip has not).
//   Any other shape fails.
//
// Records: "take" {protocol or start code, address, command, bytes...} per
// transaction taken, "ignored" {value} for a start while busy, "end"
// {status} at each end.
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

struct CustomerMasterSettings {
    enum class Kind { Trovi, Vex, Ozen };
    Kind kind = Kind::Trovi;
    BYTE protocol = 0x00;  // Trovi, VEX
    BYTE status = 0x01;    // Trovi, Ozen
    BYTE address = 0x02;
    BYTE command = 0x03;   // Trovi, VEX
    BYTE data = 0x04;      // Ozen: 0x80
    BYTE count = 0x48;     // VEX count; Ozen write length (read length at + 1), 0xC0
    std::uint32_t clockHz = kSmbusDefaultHz;  // of the SMBus behind it
    bool notReady = false;
    std::uint64_t stuckMs = 0;
    std::vector<PdControllerSettings> chips;
};

class CustomerMaster : public std::enable_shared_from_this<CustomerMaster> {
public:
    static constexpr BYTE kVexControl = 0x60;
    static constexpr BYTE kVexReceive = 0xB0;
    static constexpr BYTE kOzenReceive = 0x40;
    static constexpr std::size_t kDataRegisters = 64;

    CustomerMaster(CustomerMasterSettings settings, std::shared_ptr<SmbusBus> bus);

    // Hooks the master into the EC's RAM and sets its registers' start values.
    void Attach(const std::shared_ptr<EmbeddedController>& ec);

    const CustomerMasterSettings& Settings() const { return m_settings; }
    SmbusBus& Bus() { return *m_bus; }
    bool Busy() const;
    RequestTrace& Trace() { return m_trace; }

private:
    struct Result {
        bool ok = false;
        std::vector<std::pair<BYTE, BYTE>> writes;  // RAM index, value
    };

    void OnWrite(BYTE index, BYTE value);
    void Take(BYTE start);
    Result RunTrovi(BYTE protocol);
    Result RunVex(BYTE protocol);
    Result RunOzen(BYTE start);
    void End(const Result& result, BYTE control);
    void Own(BYTE index, BYTE value);
    BYTE Ram(BYTE index) const;
    std::vector<BYTE> RamBlock(BYTE first, std::size_t count) const;

    CustomerMasterSettings m_settings;
    std::shared_ptr<SmbusBus> m_bus;
    std::weak_ptr<EmbeddedController> m_ec;
    mutable std::recursive_mutex m_mutex;
    bool m_busy = false;
    std::size_t m_dataWritten = 0;  // Trovi's write pointer
    RequestTrace m_trace;
};

// "" when the "ec" object's "customerMaster" is fine or absent, else
// "<place>: <what>".
std::string CheckCustomerMaster(const nlohmann::json& ec, const std::string& place);
// Makes the bench's customer master with its chips (their memories loaded)
// before anything is installed, then hooks it into the installed EC.
std::string MakeCustomerMaster(Bench& bench, std::shared_ptr<CustomerMaster>* out);
// Null: the bench stops, and the master with it.
std::string AttachCustomerMaster(const std::shared_ptr<CustomerMaster>& master);
// The running bench's customer master; null when it has none.
std::shared_ptr<CustomerMaster> BenchCustomerMaster();

}  // namespace sim
