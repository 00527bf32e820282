/*
 * Two bytes of state, the picked register and the selected logical device, give the port accesses
 * their meaning; both port methods hold m_mutex throughout, so the trace keeps the order in which
 * that state changed.
 */
#include "sim/super_io.h"

namespace sim {

BYTE SuperIo::Register(BYTE reg) const {
    if (reg == SuperIoSettings::kSelectRegister) return m_device;
    if (m_device != SuperIoSettings::kEcDevice) return 0xFF;
    switch (reg) {
    case 0xFC: return m_settings.regFC;
    case 0xF6: return m_settings.regF6;
    case 0xF5: return m_settings.regF5;
    default: return 0xFF;
    }
}

BYTE SuperIo::ReadPort(DWORD port) {
    std::lock_guard lock(m_mutex);
    if (port == SuperIoSettings::kIndexPort) return m_index;
    const BYTE value = Register(m_index);
    const BYTE record[3] = {m_device, m_index, value};
    m_trace.Record("superio-read", record);
    return value;
}

void SuperIo::WritePort(DWORD port, BYTE value) {
    std::lock_guard lock(m_mutex);
    if (port == SuperIoSettings::kIndexPort) {
        m_index = value;
        m_trace.Record("superio-index", {&value, 1});
        return;
    }
    const BYTE record[3] = {m_device, m_index, value};
    // Recorded before the selection changes: from the start state, selecting 0x0F is traced as
    // {0x00, 0x07, 0x0F}.
    m_trace.Record("superio-write", record);
    if (m_index == SuperIoSettings::kSelectRegister) m_device = value;
}

}  // namespace sim
