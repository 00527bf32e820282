// The SMBus as the bench's SMBus masters (the hub's, the HID bridge's, the
// embedded controller's, the PCH's) see it: slaves at 8-bit addresses, and
// the three transactions the maker's chips speak.
//
// How a chip is driven over it, whatever the master:
// - A command goes out as a write block: the command byte, then the bytes
//   (the count byte on the wire is their number). A chip NAKs a command it
//   does not know and a block it cannot take; otherwise it starts the
//   command.
// - The master then polls with receive-byte transactions until the answer
//   byte has bit 0 set: 0x01 the command was carried out, 0x03 the chip
//   refused it (wrong state, bad arguments, out of range); 0x00 means still
//   busy.
// - A reading command (flash, memory, IC status, CRC, PHY) names its
//   address and length in its write block; its bytes are then fetched with
//   a read block of command 0x80.
//
// The bus carries a block of any length; how much a slave takes is the
// slave's (its receive buffer) and how much a master sends is the
// master's, so each model keeps its own limit. An address where no slave
// sits NAKs every transaction. Bit 0 of an 8-bit address is the read/write
// bit the master sets itself, so 0xCC and 0xCD name one slave.
//
// Time: every transaction takes the time its bytes need at the bus clock
// (nine bit times a byte, with the address byte and the start and stop
// counted as one byte more; 100 kHz unless the master sets another, 10 kHz
// to 1 MHz), spent as device time (sim/device_time.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/win_types.h"

namespace sim {

// The maker's chips' receive buffer: three header bytes and 61 data bytes.
constexpr std::size_t kSmbusBlockMax = 64;
constexpr std::uint32_t kSmbusDefaultHz = 100000;
// The command of the read block that fetches a reading command's bytes.
constexpr BYTE kSmbusReadBack = 0x80;

// Answer bytes of the receive-byte poll.
constexpr BYTE kSmbusBusy = 0x00;
constexpr BYTE kSmbusDone = 0x01;
constexpr BYTE kSmbusRefused = 0x03;

enum class SmbusStatus {
    Ack,       // the slave took the transaction
    NoDevice,  // nobody answered the address
    Nak,       // the slave refused the command or its bytes
    TooLong,   // the block is longer than the master can send
};

class ISmbusSlave {
public:
    virtual ~ISmbusSlave() = default;
    // False: NAK.
    virtual bool WriteBlock(BYTE command, std::span<const BYTE> bytes) = 0;
    // The slave's bytes, at most out.size() of them, in *count.
    virtual bool ReadBlock(BYTE command, std::span<BYTE> out, std::size_t* count) = 0;
    virtual bool ReceiveByte(BYTE* value) = 0;
};

// A slave that speaks plain I2C rather than the SMBus transactions: an I2C
// master that finds one at an address (the EC's Ozen master does) hands it
// the raw bytes instead of reading them as SMBus framing. Its ISmbusSlave
// side NAKs.
class II2cSlave {
public:
    virtual ~II2cSlave() = default;
    // One write transfer; false: NAK.
    virtual bool I2cWrite(std::span<const BYTE> bytes) = 0;
    // A write transfer, a repeated start and a read of out.size() bytes.
    virtual bool I2cWriteRead(std::span<const BYTE> write, std::span<BYTE> out) = 0;
};

// One SMBus segment: the slaves on it by address. Thread-safe; the
// transactions of one master are not interleaved with another's.
class SmbusBus {
public:
    // False when the address is taken already.
    bool Attach(BYTE address, std::shared_ptr<ISmbusSlave> slave);
    std::shared_ptr<ISmbusSlave> SlaveAt(BYTE address) const;
    // The 8-bit addresses in use (bit 0 clear), ascending.
    std::vector<BYTE> Addresses() const;
    // The bus clock; false (nothing changed) outside 10 kHz to 1 MHz.
    bool SetClockHz(std::uint32_t hz);
    std::uint32_t ClockHz() const;

    SmbusStatus WriteBlock(BYTE address, BYTE command, std::span<const BYTE> bytes);
    SmbusStatus ReadBlock(BYTE address, BYTE command, std::span<BYTE> out, std::size_t* count);
    SmbusStatus ReceiveByte(BYTE address, BYTE* value);

private:
    static BYTE Key(BYTE address) { return static_cast<BYTE>(address & 0xFE); }
    // The slave at an address, or null; lock held, so no share of it is
    // taken for the transaction.
    ISmbusSlave* Slave(BYTE address) const;
    // Spends the time of a transaction of `bytes` bytes besides the address.
    void Carry(std::size_t bytes) const;

    mutable std::recursive_mutex m_mutex;
    std::map<BYTE, std::shared_ptr<ISmbusSlave>> m_slaves;
    std::uint32_t m_hz = kSmbusDefaultHz;
};

// What a master does to run one command on a chip: the write block, then
// receive-byte polls, one every kSmbusPollIntervalUs, until the chip
// answers or `pollForUs` of device time has gone by (a chip still busy
// then counts as not answering). For a reading command, `in` receives the
// read-back block and *inCount its length.
constexpr std::uint64_t kSmbusPollIntervalUs = 1000;
struct SmbusOutcome {
    SmbusStatus status = SmbusStatus::Ack;
    BYTE answer = kSmbusBusy;  // the last receive byte
    bool Done() const { return status == SmbusStatus::Ack && answer == kSmbusDone; }
};
SmbusOutcome RunSmbusCommand(SmbusBus& bus, BYTE address, BYTE command, std::span<const BYTE> bytes,
                             std::uint64_t pollForUs, std::span<BYTE> in = {}, std::size_t* inCount = nullptr);

}  // namespace sim
