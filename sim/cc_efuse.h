// The e-fuse of the maker's USB-PD controller and the registers through
// which a host reads it, one byte at a time, with the controller's memory
// requests (over the CC line, the hub's VDM memory reads and writes).
//
// The part's rules:
// - 64 bytes, kept across runs. Every fuse starts at 0, so a blank e-fuse
//   reads 0; no host request programs it.
// - Registers (addresses in the controller's memory; every other address
//   is plain RAM):
//     0xDF08 power control. Bit 4 set: the e-fuse macro is powered down
//            (its state at start). A host clears it for a read and puts the
//            byte back afterwards.
//     0x8000 firmware hold. Bit 3 set: the controller's firmware owns the
//            e-fuse (at start, unless the bench says "held": false). The
//            bit clears only while the hand-over request is raised.
//     0xDF01 bit 0: the hand-over request.
//     0xDF00 bit 4: handed over. Reads set once the hold was cleared under
//            the request and the request was withdrawn again.
//     0xDB0C mode: 0 off, 1 powered up, 3 read mode. Read mode is reached
//            only by 3 written while the mode is 1; any other write leaves
//            read mode.
//     0xDB00 control: bit 6 program mode, bit 7 start (reads 1 while busy).
//     0xDB01 index of the byte to read (0-63).
//     0xDB03 the byte the last finished read fetched; 0 while none.
// - A read starts when bit 7 is written to 0xDB00 with bit 6 clear while
//   the macro is powered, not held by the firmware, in read mode, and the
//   index names a fuse byte. Bit 7 then reads 1 for busyPolls (2) reads of
//   0xDB00 and clears, and 0xDB03 holds the byte. A start that misses any
//   of these never finishes: bit 7 stays set and 0xDB03 is not loaded, so
//   a missing or out-of-order step never reads the e-fuse. Fault knob
//   "stuck": no start finishes.
// - A restart of the controller puts every register back to its start
//   state; the fuses stay.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/win_types.h"
#include "sim/persistent_memory.h"

namespace sim {

struct CcEfuseSettings {
    bool held = true;            // the firmware holds the e-fuse at start
    std::size_t busyPolls = 2;   // reads of 0xDB00 a read stays busy for
    bool stuck = false;          // fault knob: no read ever finishes
};

// The "efuse" object of a PD controller's bench entry: "" or
// "<place>/<key>: <what is wrong>". Unknown keys are refused.
std::string ParseCcEfuseSettings(const nlohmann::json& object, const std::string& place, CcEfuseSettings* out);

class CcEfuse {
public:
    static constexpr std::size_t kSize = 64;

    CcEfuse(CcEfuseSettings settings, std::shared_ptr<PersistentMemory> fuses);

    // True for the addresses of the e-fuse registers.
    static bool Owns(DWORD address);
    BYTE Read(DWORD address);
    void Write(DWORD address, BYTE value);
    // The controller restarted.
    void Restart();

    PersistentMemory& Fuses() { return *m_fuses; }

private:
    bool MayRead() const;

    CcEfuseSettings m_settings;
    std::shared_ptr<PersistentMemory> m_fuses;
    BYTE m_power = 0;
    BYTE m_hold = 0;
    BYTE m_handover = 0;
    bool m_handedOver = false;
    bool m_holdClearedUnderRequest = false;
    BYTE m_mode = 0;
    bool m_readMode = false;
    BYTE m_control = 0;
    BYTE m_index = 0;
    BYTE m_data = 0;
    bool m_busy = false;
    bool m_willFinish = false;
    std::size_t m_pollsLeft = 0;
};

}  // namespace sim
