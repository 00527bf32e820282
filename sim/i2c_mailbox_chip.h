// A chip on an I2C bus that the engine drives through a register file and a
// command mailbox: reached through the maker's hub's I2C master (C0/D6 reads,
// 40/C6 writes, the register in wValue and wIndex) or through the EC's Ozen
// I2C master (the register as the first byte written).
//
// Rules of the chip (i2c_mailbox_chip_test.cpp checks each one):
// - Registers are 8-bit numbers, each with a fixed size; the chip holds only
//   the registers its settings name, and NAKs any other register and a
//   register number above 0xFF. The mailbox registers are always there:
//   0xB0 (2 bytes: command, count), 0xB1 (40 bytes of command data) and
//   0xB2 (4 bytes of status, read only: byte 0 the last command, byte 1 bit 0
//   set while the chip is busy, byte 2 the last command's result, byte 3 its
//   count).
// - A write replaces the first bytes of its register; one longer than the
//   register is NAKed and changes nothing. A read of more bytes than the
//   register holds reads 0xFF past its end.
// - Length-prefix framing (setting "lengthPrefix"): a write carries the
//   number of data bytes before them, and a write whose length byte is not
//   that number is NAKed; a read answers the register's size, then its bytes
//   (register 1 of a prefix chip is 20 bytes unless the settings give it,
//   so it answers 0x14 first).
//   While the chip has data not ready (knob "notReady": that many reads)
//   a read answers zeros, its length byte 0. Without the prefix the bytes
//   are the register's alone, and a read is always ready.
//   Knob "nakReads": that many reads are NAKed.
// - Mailbox: a write of 0xB0 starts the command with that many bytes of
//   0xB1; it is NAKed while the chip is busy, when it is not two bytes, and
//   when the count is more than the bytes 0xB1 holds since the last command.
//   The chip is busy for commandMs (virtual time) and then posts the result
//   (setting "result"). The command takes the data; 0xB1 then holds none.
// - Flash (setting "flashSize", none when 0), reached through the mailbox:
//   - Download: command 0xFD with the six header bytes in 0xB1 (address
//     bits 0-7, 8-15, 16-23, the number of blocks low and high byte, the
//     block size, which must be 32). A header whose blocks would run past
//     the flash, or any other block size, is NAKed. The chip then erases
//     the range (busy for eraseMs) and takes the blocks: each write of 32
//     bytes to 0xB1 is programmed at the next address, the first at the
//     header's. While it erases it NAKs the blocks; a write of another
//     length during a download is NAKed. After the last block the chip is
//     busy for commandMs, and 0xB1 is a plain register again.
//   - Read request: command 0xFB with five bytes (the 32-bit address, low
//     byte first, then the count, at most 32): the bytes are in 0xB3 (data
//     out, 32 bytes) when the chip is idle again, and status byte 2 holds
//     the count. A request past the end of the flash is NAKed.
// - Time: every transfer takes its bytes' time on a 100 kHz bus (nine bit
//   times a byte, the address and the register counted).
//
// Records: "write" {register, bytes...}, "read" {register, count},
// "command" {command, count, data...}, "refused" {register} for every NAK,
// "block" {address bits 0-7, 8-15, 16-23} for every block programmed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/request_trace.h"
#include "sim/smbus.h"

namespace sim {

class HubChip;

struct I2cMailboxChipSettings {
    BYTE address = 0x50;  // 8-bit I2C address
    bool lengthPrefix = false;
    // Registers besides the mailbox, with their start bytes (their size).
    std::map<BYTE, std::vector<BYTE>> registers;
    std::uint64_t commandMs = 0;
    BYTE result = 0x00;
    std::size_t flashSize = 0;
    std::uint64_t eraseMs = 0;
};

class I2cMailboxChip : public ISmbusSlave, public II2cSlave, public std::enable_shared_from_this<I2cMailboxChip> {
public:
    static constexpr BYTE kMailboxCommand = 0xB0;
    static constexpr BYTE kMailboxData = 0xB1;
    static constexpr BYTE kMailboxStatus = 0xB2;
    static constexpr BYTE kMailboxDataOut = 0xB3;
    static constexpr BYTE kDownloadCommand = 0xFD;
    static constexpr BYTE kReadRequest = 0xFB;
    static constexpr std::size_t kFlashBlock = 32;
    static constexpr std::size_t kMailboxDataSize = 40;
    // Register 1 of a prefix chip: its identity block.
    static constexpr BYTE kIdentityRegister = 1;
    static constexpr std::size_t kIdentitySize = 20;

    explicit I2cMailboxChip(I2cMailboxChipSettings settings);

    // Register transfers as the bus delivers them: false is a NAK.
    bool Write(DWORD reg, std::span<const BYTE> bytes);
    bool Read(DWORD reg, std::span<BYTE> out);

    // Answers the hub's I2C reads and writes while the hub's I2C master is
    // configured for this chip's address; the hub chip's own rules (an I2C
    // master, a configuration since its last start) stay in force for the
    // rest.
    void ServeOn(HubChip& hub);

    // The SMBus transactions: a plain I2C chip NAKs them.
    bool WriteBlock(BYTE, std::span<const BYTE>) override { return false; }
    bool ReadBlock(BYTE, std::span<BYTE>, std::size_t*) override { return false; }
    bool ReceiveByte(BYTE*) override { return false; }
    // The first byte written is the register.
    bool I2cWrite(std::span<const BYTE> bytes) override;
    bool I2cWriteRead(std::span<const BYTE> write, std::span<BYTE> out) override;

    // The next `reads` reads answer "not ready".
    void SetNotReady(int reads);
    // The next `reads` reads are NAKed (a chip that holds the bus off).
    void SetNakReads(int reads);
    bool Busy() const;
    std::vector<BYTE> Register(BYTE reg) const;
    // The flash as the chip holds it (erased bytes read 0xFF).
    std::vector<BYTE> Flash() const;
    void SetFlash(DWORD address, std::span<const BYTE> bytes);
    const I2cMailboxChipSettings& Settings() const { return m_settings; }
    RequestTrace& Trace() { return m_trace; }

private:
    bool Refuse(DWORD reg);
    bool StartCommand(std::span<const BYTE> data);
    std::vector<BYTE> StatusBytes() const;
    bool StartDownload(std::span<const BYTE> header);
    bool ReadRequest(std::span<const BYTE> request);
    bool TakeBlock(std::span<const BYTE> block);

    const I2cMailboxChipSettings m_settings;
    mutable std::mutex m_mutex;
    std::map<BYTE, std::vector<BYTE>> m_registers;
    std::size_t m_dataHeld = 0;  // bytes of 0xB1 written since the last command
    BYTE m_lastCommand = 0;
    BYTE m_lastCount = 0;
    BYTE m_lastResult = 0;
    std::uint64_t m_busyUntilUs = 0;
    int m_notReady = 0;
    int m_nakReads = 0;
    std::vector<BYTE> m_flash;
    std::size_t m_blocksLeft = 0;   // blocks the running download still takes
    DWORD m_nextBlock = 0;          // where the next one goes
    RequestTrace m_trace;
};

}  // namespace sim
