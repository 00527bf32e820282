/*
 * Models the e-fuse read sequence as a small state machine behind registers. Writes to the power,
 * hold, hand-over and mode registers set up the conditions; a control write with the start bit
 * judges them once, and reads of the control register then drive the fetch to its end. Time is
 * counted in those polls, not on a clock. The fuse bytes sit in shared persistent memory, which
 * the register accesses read but do not change.
 */
#include "sim/cc_efuse.h"

namespace sim {

namespace {

constexpr DWORD kPowerControl = 0xDF08, kHold = 0x8000, kHandover = 0xDF01, kHandoverStatus = 0xDF00,
                kMode = 0xDB0C, kControl = 0xDB00, kIndex = 0xDB01, kData = 0xDB03;
constexpr BYTE kPoweredDown = 0x10, kHeld = 0x08, kRequest = 0x01, kHandedOver = 0x10, kProgramMode = 0x40,
               kStart = 0x80;

}  // namespace

// Fills a local copy first, so *out keeps its old value when a key is refused. A key that is
// absent keeps its default.
std::string ParseCcEfuseSettings(const nlohmann::json& object, const std::string& place, CcEfuseSettings* out) {
    if (!object.is_object()) return place + ": expected an object";
    CcEfuseSettings s;
    for (const auto& [key, value] : object.items()) {
        const std::string at = place + "/" + key;
        if (key == "held" || key == "stuck") {
            if (!value.is_boolean()) return at + ": expected true or false";
            (key == "held" ? s.held : s.stuck) = value.get<bool>();
        } else if (key == "busyPolls") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 1000)
                return at + ": expected a number of polls from 0 to 1000";
            s.busyPolls = value.get<std::size_t>();
        } else {
            return at + ": unknown key";
        }
    }
    *out = s;
    return {};
}

CcEfuse::CcEfuse(CcEfuseSettings settings, std::shared_ptr<PersistentMemory> fuses)
    : m_settings(settings), m_fuses(std::move(fuses)) {
    Restart();
}

bool CcEfuse::Owns(DWORD address) {
    switch (address) {
    case kPowerControl:
    case kHold:
    case kHandover:
    case kHandoverStatus:
    case kMode:
    case kControl:
    case kIndex:
    case kData:
        return true;
    default:
        return false;
    }
}

void CcEfuse::Restart() {
    m_power = kPoweredDown;
    m_hold = m_settings.held ? kHeld : 0;
    m_handover = 0;
    m_handedOver = false;
    m_holdClearedUnderRequest = false;
    m_mode = 0;
    m_readMode = false;
    m_control = 0;
    m_index = 0;
    m_data = 0;
    m_busy = false;
    m_willFinish = false;
    m_pollsLeft = 0;
}

bool CcEfuse::MayRead() const {
    return !(m_power & kPoweredDown) && !(m_hold & kHeld) && m_readMode && m_index < kSize;
}

BYTE CcEfuse::Read(DWORD address) {
    switch (address) {
    case kPowerControl: return m_power;
    case kHold: return m_hold;
    case kHandover: return m_handover;
    case kHandoverStatus: return m_handedOver ? kHandedOver : 0;
    case kMode: return m_mode;
    case kIndex: return m_index;
    case kData: return m_data;
    case kControl:
        // With busyPolls at 2, the first two polls return the start bit set, and the third loads
        // the byte and returns it clear. A start that missed a condition has m_willFinish false
        // and stays busy.
        if (m_busy && m_willFinish) {
            if (m_pollsLeft > 0) {
                --m_pollsLeft;
            } else {
                std::vector<BYTE> byte(1, 0);
                m_fuses->Read(m_index, byte);
                m_data = byte[0];
                m_busy = false;
            }
        }
        return static_cast<BYTE>((m_control & ~kStart) | (m_busy ? kStart : 0));
    default: return 0;
    }
}

void CcEfuse::Write(DWORD address, BYTE value) {
    switch (address) {
    case kPowerControl:
        m_power = value;
        break;
    case kHold:
        // The firmware lets go only when asked to.
        if ((m_hold & kHeld) && !(value & kHeld) && !(m_handover & kRequest)) value |= kHeld;
        // The line above puts the held bit back unless the request is raised, so a clear bit here
        // proves the hold ended under the request.
        if ((m_hold & kHeld) && !(value & kHeld)) m_holdClearedUnderRequest = true;
        m_hold = value;
        break;
    case kHandover:
        m_handover = value;
        if (!(value & kRequest) && m_holdClearedUnderRequest) m_handedOver = true;
        break;
    case kHandoverStatus:
        break;
    case kMode:
        // Tests the old mode, so it must run before m_mode changes: 1 then 3 enters read mode,
        // while a second 3 leaves it.
        m_readMode = value == 3 && m_mode == 1;
        m_mode = value;
        break;
    case kIndex:
        m_index = value;
        break;
    case kControl:
        m_control = static_cast<BYTE>(value & ~kStart);
        if (value & kStart) {
            m_busy = true;
            // Judged once, at the start: meeting a missed condition afterwards does not rescue
            // this read, which then needs a new start.
            m_willFinish = !m_settings.stuck && !(value & kProgramMode) && MayRead();
            m_pollsLeft = m_settings.busyPolls;
            m_data = 0;
        } else {
            m_busy = false;
        }
        break;
    case kData:
        break;
    default:
        break;
    }
}

}  // namespace sim
