/*
 * Models an SMBus as a table of slaves and a clock: a transfer looks up its slave, hands the call
 * on and spends the device time its bytes take on the wire. One mutex is held through the whole
 * transfer, so transfers do not interleave. RunSmbusCommand builds on these: a block write, polls
 * until bit 0 of the answer is set or the time is up, then an optional block read.
 */
#include "sim/smbus.h"

#include "sim/device_time.h"

namespace sim {

// A null slave or a taken address gives false, and the slave already there stays.
bool SmbusBus::Attach(BYTE address, std::shared_ptr<ISmbusSlave> slave) {
    std::lock_guard lock(m_mutex);
    if (!slave) return false;
    return m_slaves.emplace(Key(address), std::move(slave)).second;
}

std::shared_ptr<ISmbusSlave> SmbusBus::SlaveAt(BYTE address) const {
    std::lock_guard lock(m_mutex);
    auto it = m_slaves.find(Key(address));
    return it == m_slaves.end() ? nullptr : it->second;
}

// Takes no lock: the transfers call it with m_mutex held and finish with the pointer before
// letting go.
ISmbusSlave* SmbusBus::Slave(BYTE address) const {
    auto it = m_slaves.find(Key(address));
    return it == m_slaves.end() ? nullptr : it->second.get();
}

std::vector<BYTE> SmbusBus::Addresses() const {
    std::lock_guard lock(m_mutex);
    std::vector<BYTE> out;
    for (const auto& [address, slave] : m_slaves) out.push_back(address);
    return out;
}

bool SmbusBus::SetClockHz(std::uint32_t hz) {
    if (hz < 10000 || hz > 1000000) return false;
    std::lock_guard lock(m_mutex);
    m_hz = hz;
    return true;
}

std::uint32_t SmbusBus::ClockHz() const {
    std::lock_guard lock(m_mutex);
    return m_hz;
}

void SmbusBus::Carry(std::size_t bytes) const {
    // The address byte, and start and stop as one more.
    const std::uint64_t bits = 9 * (bytes + 2);
    // Rounded up: one byte makes 9 * (1 + 2) = 27 bits, 67.5 us at 400000 Hz, spent as 68.
    // SetClockHz refuses 0, which would break the division.
    SpendDeviceTime((bits * 1000000 + m_hz - 1) / m_hz);
}

SmbusStatus SmbusBus::WriteBlock(BYTE address, BYTE command, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    Carry(2 + bytes.size());  // command, count, data
    ISmbusSlave* slave = Slave(address);
    if (!slave) return SmbusStatus::NoDevice;
    return slave->WriteBlock(command, bytes) ? SmbusStatus::Ack : SmbusStatus::Nak;
}

SmbusStatus SmbusBus::ReadBlock(BYTE address, BYTE command, std::span<BYTE> out, std::size_t* count) {
    std::lock_guard lock(m_mutex);
    *count = 0;
    ISmbusSlave* slave = Slave(address);
    const bool ack = slave && slave->ReadBlock(command, out, count);
    // Charged after the slave has answered, because the length is not known sooner.
    Carry(3 + *count);  // command, the repeated address, count, data
    if (!slave) return SmbusStatus::NoDevice;
    return ack ? SmbusStatus::Ack : SmbusStatus::Nak;
}

SmbusStatus SmbusBus::ReceiveByte(BYTE address, BYTE* value) {
    std::lock_guard lock(m_mutex);
    Carry(1);
    ISmbusSlave* slave = Slave(address);
    if (!slave) return SmbusStatus::NoDevice;
    return slave->ReceiveByte(value) ? SmbusStatus::Ack : SmbusStatus::Nak;
}

SmbusOutcome RunSmbusCommand(SmbusBus& bus, BYTE address, BYTE command, std::span<const BYTE> bytes,
                             std::uint64_t pollForUs, std::span<BYTE> in, std::size_t* inCount) {
    if (inCount) *inCount = 0;
    // The command's own time, so that polling ends even where no request
    // around it counts the time.
    DeviceWork work;
    SmbusOutcome outcome;
    outcome.status = bus.WriteBlock(address, command, bytes);
    const std::uint64_t until = DeviceNowUs() + pollForUs;
    while (outcome.status == SmbusStatus::Ack) {
        outcome.status = bus.ReceiveByte(address, &outcome.answer);
        // Tested after the poll, so even a pollForUs of 0 polls once.
        if ((outcome.answer & 0x01) || DeviceNowUs() > until) break;
        SpendDeviceTime(kSmbusPollIntervalUs);
    }
    if (!outcome.Done() || !inCount) return outcome;
    // The read's status replaces the poll's, while the last polled answer stays in the outcome.
    outcome.status = bus.ReadBlock(address, kSmbusReadBack, in, inCount);
    return outcome;
}

}  // namespace sim
