/*
 * Emulates an I2C chip with byte-numbered registers, four of which form a mailbox in front of a
 * flash. The host puts arguments in the data register and then writes a command with their count;
 * a download command erases a range and turns the following data writes into flash blocks, and a
 * read request copies flash to the data-out register. Being busy is a deadline compared with the
 * device time, so no timer is needed. The public methods take m_mutex, and the private helpers
 * rely on it being held.
 */
#include "sim/i2c_mailbox_chip.h"

#include <algorithm>

#include "sim/device_time.h"
#include "sim/hub_chip.h"
#include "sim/usb_hub_face.h"

namespace sim {

namespace {

constexpr BYTE kHubI2cRead = 0xD6;
constexpr BYTE kHubI2cWrite = 0xC6;
constexpr std::size_t kMailboxCommandSize = 2;
constexpr std::size_t kMailboxStatusSize = 4;
constexpr BYTE kBusyBit = 0x01;
// Nine bit times of 10 us at 100 kHz per byte.
constexpr std::uint64_t kByteUs = 90;

// Each transfer is charged two bytes on top of its data: 4 bytes cost 6 * 90 = 540 us. Read and
// Write call this first, so refused transfers take bus time too.
void SpendBus(std::size_t bytes) { SpendDeviceTime((bytes + 2) * kByteUs); }

std::vector<BYTE> Record(DWORD reg, std::span<const BYTE> bytes) {
    std::vector<BYTE> record{static_cast<BYTE>(reg)};
    record.insert(record.end(), bytes.begin(), bytes.end());
    return record;
}

}  // namespace

I2cMailboxChip::I2cMailboxChip(I2cMailboxChipSettings settings) : m_settings(std::move(settings)) {
    m_registers = m_settings.registers;
    if (m_settings.lengthPrefix && !m_registers.count(kIdentityRegister))
        m_registers[kIdentityRegister] = std::vector<BYTE>(kIdentitySize, 0);
    // The mailbox registers are set after the configured ones and replace any with the same
    // number. The size given here is also the longest write a register accepts.
    m_registers[kMailboxCommand] = std::vector<BYTE>(kMailboxCommandSize, 0);
    m_registers[kMailboxData] = std::vector<BYTE>(kMailboxDataSize, 0);
    m_registers[kMailboxStatus] = std::vector<BYTE>(kMailboxStatusSize, 0);
    m_registers[kMailboxDataOut] = std::vector<BYTE>(kFlashBlock, 0xFF);
    m_flash.assign(m_settings.flashSize, 0xFF);
}

// Returns false in every case, so callers can write "step || Refuse(reg)" to trace a failure and
// pass it on.
bool I2cMailboxChip::Refuse(DWORD reg) {
    m_trace.Record("refused", std::vector<BYTE>{static_cast<BYTE>(reg)});
    return false;
}

bool I2cMailboxChip::Write(DWORD reg, std::span<const BYTE> bytes) {
    SpendBus(bytes.size());
    std::lock_guard lock(m_mutex);
    m_trace.Record("write", Record(reg, bytes));
    // A register number above 0xFF is refused instead of being cut to its low byte, which could
    // hit a real register.
    auto it = reg <= 0xFF ? m_registers.find(static_cast<BYTE>(reg)) : m_registers.end();
    if (it == m_registers.end() || reg == kMailboxStatus) return Refuse(reg);
    std::span<const BYTE> data = bytes;
    if (m_settings.lengthPrefix) {
        // The prefix counts the bytes after itself: 02 AA BB is taken, 03 AA BB is refused.
        if (bytes.empty() || bytes[0] != bytes.size() - 1) return Refuse(reg);
        data = bytes.subspan(1);
    }
    if (data.size() > it->second.size()) return Refuse(reg);
    if (reg == kMailboxCommand) return StartCommand(data) || Refuse(reg);
    // While a download still expects blocks, data writes go to the flash and leave the data
    // register and m_dataHeld alone.
    if (reg == kMailboxData && m_blocksLeft > 0) return TakeBlock(data) || Refuse(reg);
    if (reg == kMailboxDataOut) return Refuse(reg);
    std::copy(data.begin(), data.end(), it->second.begin());
    // A short write leaves older bytes behind it in the register; m_dataHeld marks how many are
    // current, and a command may use no more than that.
    if (reg == kMailboxData) m_dataHeld = data.size();
    return true;
}

bool I2cMailboxChip::StartCommand(std::span<const BYTE> data) {
    if (data.size() != kMailboxCommandSize || DeviceNowUs() < m_busyUntilUs) return false;
    const BYTE command = data[0];
    const BYTE count = data[1];
    if (count > m_dataHeld) return false;
    std::vector<BYTE> record{command, count};
    const std::vector<BYTE>& held = m_registers[kMailboxData];
    record.insert(record.end(), held.begin(), held.begin() + count);
    const std::span<const BYTE> args(held.data(), count);
    // Both helpers check their arguments before changing anything, so a refused command leaves the
    // held data in place and can be tried again.
    if (command == kDownloadCommand && !StartDownload(args)) return false;
    if (command == kReadRequest && !ReadRequest(args)) return false;
    m_trace.Record("command", record);
    std::copy(data.begin(), data.end(), m_registers[kMailboxCommand].begin());
    // A command uses up the data, so the next one with arguments needs a new data write.
    m_dataHeld = 0;
    m_lastCommand = command;
    m_lastCount = count;
    // ReadRequest has already stored its byte count as the result, which must not be overwritten.
    if (command != kReadRequest) m_lastResult = m_settings.result;
    // StartDownload has set the erase deadline; going on would replace it with the ordinary
    // command time.
    if (command == kDownloadCommand) return true;
    m_busyUntilUs = DeviceNowUs() + m_settings.commandMs * 1000;
    return true;
}

bool I2cMailboxChip::StartDownload(std::span<const BYTE> header) {
    // The header is a 24-bit address, a 16-bit block count, both low byte first, and the block
    // size. 00 10 00 02 00 and the size mean two blocks from 0x1000.
    if (header.size() != 6 || header[5] != kFlashBlock) return false;
    const DWORD address = header[0] | header[1] << 8 | header[2] << 16;
    const std::size_t blocks = header[3] | header[4] << 8;
    if (blocks == 0 || address + blocks * kFlashBlock > m_flash.size()) return false;
    // The flash reads as erased at once, but TakeBlock refuses blocks until the erase time has
    // passed.
    std::fill_n(m_flash.begin() + address, blocks * kFlashBlock, 0xFF);
    m_nextBlock = address;
    m_blocksLeft = blocks;
    m_busyUntilUs = DeviceNowUs() + m_settings.eraseMs * 1000;
    return true;
}

bool I2cMailboxChip::ReadRequest(std::span<const BYTE> request) {
    if (request.size() != 5 || request[4] > kFlashBlock) return false;
    const DWORD address = request[0] | request[1] << 8 | request[2] << 16 | static_cast<DWORD>(request[3]) << 24;
    const std::size_t count = request[4];
    // Testing the address first keeps the subtraction from wrapping. An address equal to the flash
    // size is refused even for zero bytes.
    if (address >= m_flash.size() || count > m_flash.size() - address) return false;
    std::vector<BYTE>& out = m_registers[kMailboxDataOut];
    // Clears what an earlier, longer read left beyond this one's count.
    std::fill(out.begin(), out.end(), 0xFF);
    std::copy_n(m_flash.begin() + address, count, out.begin());
    m_lastResult = static_cast<BYTE>(count);
    return true;
}

bool I2cMailboxChip::TakeBlock(std::span<const BYTE> block) {
    if (block.size() != kFlashBlock || DeviceNowUs() < m_busyUntilUs) return false;
    // StartDownload has checked the whole range, so a full block fits here without another test.
    std::copy(block.begin(), block.end(), m_flash.begin() + m_nextBlock);
    m_trace.Record("block", std::vector<BYTE>{static_cast<BYTE>(m_nextBlock), static_cast<BYTE>(m_nextBlock >> 8),
                                              static_cast<BYTE>(m_nextBlock >> 16)});
    m_nextBlock += kFlashBlock;
    // Blocks may follow each other without a pause; just the last one makes the chip busy again.
    if (--m_blocksLeft == 0) m_busyUntilUs = DeviceNowUs() + m_settings.commandMs * 1000;
    return true;
}

std::vector<BYTE> I2cMailboxChip::Flash() const {
    std::lock_guard lock(m_mutex);
    return m_flash;
}

void I2cMailboxChip::SetFlash(DWORD address, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    // A range that does not fit is dropped whole, not cut to size.
    if (address > m_flash.size() || bytes.size() > m_flash.size() - address) return;
    std::copy(bytes.begin(), bytes.end(), m_flash.begin() + address);
}

std::vector<BYTE> I2cMailboxChip::StatusBytes() const {
    // The result byte stays 0 while the chip is busy. A read request for 16 bytes ends in 01 00 05
    // at first and in 00 10 05 once done, the 05 being its argument count.
    const bool busy = DeviceNowUs() < m_busyUntilUs;
    return {m_lastCommand, static_cast<BYTE>(busy ? kBusyBit : 0), static_cast<BYTE>(busy ? 0 : m_lastResult),
            m_lastCount};
}

bool I2cMailboxChip::Read(DWORD reg, std::span<BYTE> out) {
    SpendBus(out.size());
    std::lock_guard lock(m_mutex);
    m_trace.Record("read", std::vector<BYTE>{static_cast<BYTE>(reg), static_cast<BYTE>(out.size())});
    auto it = reg <= 0xFF ? m_registers.find(static_cast<BYTE>(reg)) : m_registers.end();
    if (it == m_registers.end()) return Refuse(reg);
    // Reads of unknown registers were refused above and do not use up this counter.
    if (m_nakReads > 0) {
        --m_nakReads;
        return Refuse(reg);
    }
    const std::vector<BYTE> bytes = reg == kMailboxStatus ? StatusBytes() : it->second;
    std::fill(out.begin(), out.end(), 0xFF);
    std::span<BYTE> data = out;
    if (m_settings.lengthPrefix && !out.empty()) {
        // A read that is not ready still succeeds, but all its bytes are zero, the length
        // included. This applies just to chips with a length prefix.
        if (m_notReady > 0) {
            --m_notReady;
            std::fill(out.begin(), out.end(), 0);
            return true;
        }
        // Gives the register's full size even if the read is shorter. Six bytes read from the
        // 4-byte status give 04, the four bytes and one FF.
        out[0] = static_cast<BYTE>(bytes.size());
        data = out.subspan(1);
    }
    std::copy_n(bytes.begin(), std::min(bytes.size(), data.size()), data.begin());
    return true;
}

bool I2cMailboxChip::I2cWrite(std::span<const BYTE> bytes) {
    if (bytes.empty()) return false;
    return Write(bytes[0], bytes.subspan(1));
}

bool I2cMailboxChip::I2cWriteRead(std::span<const BYTE> write, std::span<BYTE> out) {
    if (write.size() != 1) return false;
    return Read(write[0], out);
}

void I2cMailboxChip::ServeOn(HubChip& hub) {
    std::weak_ptr<I2cMailboxChip> weak = weak_from_this();
    auto handler = [weak, &hub](const SetupPacket& setup, std::span<BYTE> data) -> std::optional<UsbAnswer> {
        auto self = weak.lock();
        std::optional<BYTE> slave = hub.I2cSlave();
        // Bit 0 is left out of the comparison, so 0x40 and 0x41 select the same chip. For another
        // slave, or once the chip is gone, the empty answer leaves the request unhandled here.
        if (!self || !slave || (*slave & 0xFE) != (self->m_settings.address & 0xFE)) return std::nullopt;
        // A nonzero index puts the register number above 0xFF, which Read and Write refuse.
        const DWORD reg = setup.value | static_cast<DWORD>(setup.index) << 16;
        const bool ok = setup.In() ? self->Read(reg, data) : self->Write(reg, data);
        if (!ok) return hub.Refuse("I2C slave NAK");
        return UsbAnswer{0, static_cast<DWORD>(data.size())};
    };
    hub.AddVendorHandler(HubChip::Direction::In, kHubI2cRead, handler);
    hub.AddVendorHandler(HubChip::Direction::Out, kHubI2cWrite, handler);
}

void I2cMailboxChip::SetNotReady(int reads) {
    std::lock_guard lock(m_mutex);
    m_notReady = reads;
}

void I2cMailboxChip::SetNakReads(int reads) {
    std::lock_guard lock(m_mutex);
    m_nakReads = reads;
}

bool I2cMailboxChip::Busy() const {
    std::lock_guard lock(m_mutex);
    return DeviceNowUs() < m_busyUntilUs;
}

// Looks at a register without bus time, a trace entry or an effect on the read counters. The
// status is computed because its stored bytes stay zero.
std::vector<BYTE> I2cMailboxChip::Register(BYTE reg) const {
    std::lock_guard lock(m_mutex);
    if (reg == kMailboxStatus) return StatusBytes();
    auto it = m_registers.find(reg);
    return it == m_registers.end() ? std::vector<BYTE>{} : it->second;
}

}  // namespace sim
