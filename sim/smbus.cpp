#include "sim/smbus.h"

namespace sim {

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

std::vector<BYTE> SmbusBus::Addresses() const {
    std::lock_guard lock(m_mutex);
    std::vector<BYTE> out;
    for (const auto& [address, slave] : m_slaves) out.push_back(address);
    return out;
}

SmbusStatus SmbusBus::WriteBlock(BYTE address, BYTE command, std::span<const BYTE> bytes) {
    std::lock_guard lock(m_mutex);
    if (bytes.size() > kSmbusBlockMax) return SmbusStatus::TooLong;
    auto slave = SlaveAt(address);
    if (!slave) return SmbusStatus::NoDevice;
    return slave->WriteBlock(command, bytes) ? SmbusStatus::Ack : SmbusStatus::Nak;
}

SmbusStatus SmbusBus::ReadBlock(BYTE address, BYTE command, std::span<BYTE> out, std::size_t* count) {
    std::lock_guard lock(m_mutex);
    *count = 0;
    if (out.size() > kSmbusBlockMax) out = out.first(kSmbusBlockMax);
    auto slave = SlaveAt(address);
    if (!slave) return SmbusStatus::NoDevice;
    return slave->ReadBlock(command, out, count) ? SmbusStatus::Ack : SmbusStatus::Nak;
}

SmbusStatus SmbusBus::ReceiveByte(BYTE address, BYTE* value) {
    std::lock_guard lock(m_mutex);
    auto slave = SlaveAt(address);
    if (!slave) return SmbusStatus::NoDevice;
    return slave->ReceiveByte(value) ? SmbusStatus::Ack : SmbusStatus::Nak;
}

SmbusOutcome RunSmbusCommand(SmbusBus& bus, BYTE address, BYTE command, std::span<const BYTE> bytes,
                             std::size_t polls, std::span<BYTE> in, std::size_t* inCount) {
    if (inCount) *inCount = 0;
    SmbusOutcome outcome;
    outcome.status = bus.WriteBlock(address, command, bytes);
    for (std::size_t i = 0; outcome.status == SmbusStatus::Ack && i < polls; ++i) {
        outcome.status = bus.ReceiveByte(address, &outcome.answer);
        if (outcome.answer & 0x01) break;
    }
    if (!outcome.Done() || !inCount) return outcome;
    outcome.status = bus.ReadBlock(address, kSmbusReadBack, in, inCount);
    return outcome;
}

}  // namespace sim
