// The maker's USB-PD controller as an SMBus slave (any SMBus master of the
// bench reaches it at its 8-bit address) and as the Type-C CC peer of a hub
// port (the hub relays vendor-defined messages and USB-PD firmware-update
// requests to it).
//
// The chip's rules, where its command set leaves them open:
// - Two flashes, embedded (type 0) and external SPI (type 1), each
//   flashSize bytes, kept across runs. "Select flash" picks the one that
//   flash commands address; erase by type empties the whole flash of that
//   type and selects it, so the writes and reads that follow an erase go
//   to the flash it emptied (that is how an update of the external flash
//   reaches it). A write can only clear bits (a missing erase shows at
//   read-back).
// - Banks: a dual-bank chip holds bank 0 at 0 and bank 1 at 0x20000, each
//   128 KB; the chips 0x8B01 and 0x8B79 have 64 KB banks, at 0 and 0x10000.
//   Every bank rule below (boot, retire word at its base + 0x7EF0, the
//   erase at its base, CRC, ISP, the PD update) uses the chip's bank.
// - Flash addresses: the command picks a 64 KB window (writes 0x04, 0x06,
//   0x13 from 0, 0x10000, 0x20000, and 0x14 for everything from 0x30000;
//   reads 0x24, 0x26, 0x33, 0x34, 0x32, 0x37, 0x3E, 0x2F one window each up
//   to 0x70000) and the 16-bit address an offset in it. A transfer that
//   runs past the end of its window goes on into the next 64 KB, so units
//   that straddle a window edge land whole; one that runs past the end of
//   the flash is refused.
// - A flash write carries at most 61 data bytes, a memory write 29, a read
//   at most 63 bytes; the length byte must match the data that follows. A
//   write of no data is accepted and changes nothing. A block longer than
//   the chip's 64-byte receive buffer is NAKed, whatever master sends it.
// - Fields: every SMBus command and every VDM must carry the fields and
//   lengths the command set gives it (VID where it names one, the exact
//   payload length, wValue 1 for VDM enable and IC status, 0x0300 for VDM
//   reset to ROM, 0x05D4 with wIndex 0 for VDM reset to flash, 0x10 for the
//   VDM clock, 0 for the VDM memory requests, no data where none belongs);
//   a request that differs is refused. Enable, the two resets and the
//   erase also come as every EC and PCH host builds them: VID, the value
//   as the length byte, then that many bytes, 0x01 and zeros.
// - Vendor commands: everything but vendor-command enable, the two resets
//   and the IC status is refused while the vendor-command level is 0 (its
//   state after start and after every reset). Enable takes the levels
//   hosts use, 0, 1 and 3; every flash road (SMBus tunnel at 1 or 3, the
//   engine's SMBus and CC flows at 3 around erases and writes, 1 around
//   reads and checks, VDM enable with its fixed 1) then works at any level
//   from 1, and none at level 0.
// - Code: ROM or flash. A reset to flash code starts a bank the boot rule
//   of sim/firmware_image.h allows (intact image, tag marker, retire word
//   not 0000): bank 0, else on a dual-bank chip bank 1, of the embedded
//   flash; with nothing to start there, the same of the external SPI flash
//   (a chip whose code lives on its SPI flash); else the chip stays in ROM
//   code; the rules below speak of that flash as the one it runs from. At
//   bench start ("code": "flash") it starts the same way.
// - Retired bank: when a dual-bank chip starts a bank, its firmware erases
//   the other bank if that one's retire word reads 0000, so both retire
//   words read FFFF again after the reset that follows a dual-bank update.
// - In flash code a chip refuses to erase or write the flash it runs from;
//   a dual-bank chip running from one bank writes the other, and a write
//   that starts at that bank's base erases the bank first. The one write
//   into the running bank it takes is one that lies within that bank's
//   retire word (the two bytes at bank base + 0x7EF0) and only clears bits
//   there (a write that would need a bit of it set is refused): that is how
//   the host retires the running bank once the other one checks good.
// - CRC check (command 0x35, wIndex high byte the bank, one byte) and ISP
//   validation (0x16, old-image flag 0 or 1, or the EC and PCH hosts' block
//   of address 0 and no data) judge what the flash holds, by
//   the content rule of sim/firmware_image.h: CRC answers 2 for an intact
//   image in the bank of the selected flash, else 0; ISP validation checks
//   the bank an update writes (the one not running on a dual-bank chip in
//   flash code, else bank 0).
// - PD firmware update: GET_FW_ID, then INITIATE (8 bytes; bytes 0-3, when
//   not 0, announce the image's length, little-endian), then DATA blocks at
//   ascending positions with no gap (at most 4096 bytes each), then
//   VALIDATE, which commits the image when it holds as many bytes as were
//   announced and is intact by the content rule, and fails otherwise. A
//   request out of that order, or a DATA block at another position, is
//   refused and ends the update: nothing is committed until a new INITIATE.
// - The update is the chip's own firmware at work, so the rule against
//   programming the flash it runs from does not hold for it; where it
//   lands does. A dual-bank chip erases the bank it does not run (bank 0
//   in ROM code) and writes the image at its base, leaving the running
//   bank whole; an image takes one bank at most. Which bank a reset to
//   flash then boots is the boot rule's: a new bank 0 at once, a new bank 1
//   once the host has retired bank 0. A
//   single-bank chip erases its whole embedded flash and writes the image
//   from 0: it replaces the code it runs, which it starts at the next reset.
// - Time (virtual; the bench entry may change each): erasing a flash
//   takes chipEraseMs (6000), the erase of a bank before a write at its
//   base its share of that, each 256-byte page a write touches pageWriteUs
//   (1000), ISP validation ispMs (6000), PDFU_VALIDATE validateMs (6000).
//   Over SMBus the chip answers busy to receive-byte polls until an erase
//   or ISP validation is done (and for busyPolls polls more); a command
//   sent while it is busy is NAKed. Over the CC line the VDM itself lasts
//   that long.
// - Resets (SMBus 0x02 and 0x05, VDM 0xA1 and 0xA5) restart the chip in its
//   start state: vendor-command level 0, flash 0 selected, RAM zeros, MCU
//   clock, download mode and command 0x07 forgotten, no PD firmware update
//   in progress; only the flashes keep what they hold. For resetDelayMs of
//   virtual time after a reset (100 ms unless the bench says otherwise, 0
//   for none) the chip answers nothing: write blocks, read blocks, VDMs
//   and PD firmware-update requests are NAKed. Receive-byte polls still
//   read the reset's own answer, so the master that sent it sees it done.
//   A host waits out the delay and enables vendor commands again.
// - IC status (0x3A, VDM 0xA6): byte 0 the code (0 ROM, 1 flash), 1 the
//   vendor-command level, 2 the mode byte ("mode"), 3-4 the version (3
//   high: in flash code the running image's own bytes 0x7EF9 and 0x7EFA,
//   as they were when it started; in ROM code the bench's "version"), 5 the kernel version ("kernel"), 9-10 the vendor id (9 low),
//   11-12 and 19-20 the chip id (low first), 13 the flags (bit 1 dual bank),
//   14 the running bank's base in 8 KB steps (0 for bank 0; 0x10, or 0x08
//   on a chip of 64 KB banks, for bank 1), 15 the selected flash. A chip whose EEPROM
//   chip select needs the pull-up ("pullUp") reads A2 E4 40 81 (its vendor
//   and product ids, low bytes first) in bytes 13-16 and mode 0, whatever
//   "mode" says: that is how a host tells it to write 0x80 to RAM 0xDF36.
// - Sub device ("sub"): a controller may carry a second controller behind
//   it (own id, by default "<id>-sub", own flashes, address D4 unless the
//   entry says otherwise), which no master reaches directly. While the
//   download mode of command 0x10 (mode, address, address or 0) has a
//   non-zero mode and names the sub device's address, the chip hands every
//   other SMBus command to the sub device, and the receive-byte polls and
//   read-backs after it read the sub device's answers. Command 0x10 itself
//   is always the chip's own: mode 0 (or any other address) ends the
//   hand-over, and so does a reset of the chip, which forgets the mode.
// - The CC peer of a hub has a 64-byte e-fuse behind registers in its
//   memory (sim/cc_efuse.h, bench key "efuse"), read with the memory
//   requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/cc_efuse.h"
#include "sim/fault_knobs.h"
#include "sim/persistent_memory.h"
#include "sim/request_trace.h"
#include "sim/smbus.h"

namespace sim {

struct PdControllerSettings {
    std::string id;              // names its memories on the bench
    BYTE address = 0xCC;         // 8-bit form
    bool onCc = false;           // also the CC peer of its hub
    bool flashCode = true;       // starts in flash code when its flash holds code
    WORD chipId = 0x8153;        // IC status bytes 11-12
    WORD version = 0x0100;       // IC status bytes 3-4, high byte first
    bool dualBank = false;       // IC status byte 13 bit 1
    BYTE icFlags = 0;            // further bits of IC status byte 13 (verify mode)
    BYTE mode = 0;               // IC status byte 2, the mode byte
    BYTE kernel = 0;             // IC status byte 5, the kernel version
    bool pullUp = false;         // the chip whose EEPROM chip select needs the pull-up
    std::size_t flashSize = 0x80000;
    std::size_t busyPolls = 0;   // busy polls beyond the work's own time
    std::uint64_t chipEraseMs = 6000;
    std::uint64_t pageWriteUs = 1000;
    std::uint64_t ispMs = 6000;
    std::uint64_t validateMs = 6000;
    std::uint64_t resetDelayMs = 100;  // how long a reset keeps the chip away (0: none)
    CcEfuseSettings efuse;             // its e-fuse, on the CC line (sim/cc_efuse.h)
    // Fault knobs.
    bool neverReady = false;     // slow commands never finish
    int crcAnswer = -1;          // the CRC check always answers this (0-255)
    bool validateFails = false;  // ISP validation and PDFU_VALIDATE fail
    // IC status bytes that read as given whatever the chip's state (by
    // index), for hosts whose steps depend on them.
    std::map<std::size_t, BYTE> fixedIcStatus;
    // Flash cells that cannot be read or programmed: a read or a write that
    // touches the range is refused, in either flash.
    struct BadRange {
        DWORD at = 0;
        DWORD length = 0;
        bool reads = false;
        bool writes = false;
    };
    std::vector<BadRange> badFlash;
    std::shared_ptr<FaultKnobs> faults = std::make_shared<FaultKnobs>();  // failRequest, corruptReadBack
    // The controller behind this one, reached through the download mode.
    std::shared_ptr<PdControllerSettings> sub;
};

// Every chip id the bench document names outside the lists whose place
// starts with `own` ("/ec/smbus", "/pch", ...): the hubs' node ids and
// SMBus chips, the EC master's chips, the customer master's and the PCH's,
// each by its "id" or its list's default. A chip's memories are keyed by
// its id, so two chips of one id would share one flash.
std::set<std::string> ChipIdsOutside(const nlohmann::json& document, const std::string& own);

class Bench;
class PdController;

// A PD controller of the bench with its two flashes, kept under its id; null
// (and `error` set) when a memory cannot be had.
std::shared_ptr<PdController> MakeBenchPdController(Bench& bench, PdControllerSettings settings, std::string* error);

// One bench entry of a PD controller; "" or "<place>: <what is wrong>".
// `defaultId` names it when the entry gives no "id".
std::string ParsePdControllerSettings(const nlohmann::json& entry, const std::string& place,
                                      const std::string& defaultId, PdControllerSettings* out);

class PdController : public ISmbusSlave {
public:
    enum class Pdfu { Idle, HaveId, Initiated, Receiving };

    // `flash0` and `flash1` (embedded and external) are flashSize bytes.
    PdController(PdControllerSettings settings, std::shared_ptr<PersistentMemory> flash0,
                 std::shared_ptr<PersistentMemory> flash1);

    // SMBus face.
    bool WriteBlock(BYTE command, std::span<const BYTE> bytes) override;
    bool ReadBlock(BYTE command, std::span<BYTE> out, std::size_t* count) override;
    bool ReceiveByte(BYTE* value) override;

    // CC face. A vendor-defined message carries the hub request's code
    // (0xA0-0xA9, 0xAC), value, index and data; true when the chip carried
    // it out, with the bytes it returned for a reading one in *moved.
    bool Vdm(BYTE command, WORD value, WORD index, std::span<BYTE> data, std::size_t* moved);
    // A USB-PD firmware-update request: the low byte of `value` is its type.
    bool PdfuRequest(WORD value, WORD index, std::span<const BYTE> data);

    const PdControllerSettings& Settings() const { return m_settings; }
    // The e-fuse behind the controller's e-fuse registers (sim/cc_efuse.h);
    // a controller without one has plain RAM at their addresses.
    void AttachEfuse(std::shared_ptr<PersistentMemory> fuses);
    CcEfuse* Efuse() const { return m_efuse.get(); }
    // The controller behind this one, null when it has none.
    void AttachSub(std::shared_ptr<PdController> sub);
    std::shared_ptr<PdController> Sub() const { return m_sub; }
    // True while the download mode hands commands to the sub device.
    bool HandingToSub() const;
    bool FlashCodeRunning() const;
    int RunningBank() const;  // 0 or 1 in flash code, -1 in ROM code
    BYTE VendorLevel() const;
    BYTE SelectedFlash() const;
    Pdfu PdfuState() const;
    // The flash of a type (0 or 1).
    PersistentMemory& Flash(BYTE type) const;
    std::vector<BYTE> Ram(std::size_t offset, std::size_t length) const;
    // "write" [command, bytes...] and "read" [command, count] of the SMBus
    // face; "vdm" and "pdfu" [value lo, value hi, index lo, index hi, data
    // out...] ("vdm" first carries the command) of the CC face.
    RequestTrace& Trace() { return m_trace; }

private:
    bool Allowed(BYTE command, std::span<const BYTE> bytes) const;
    bool HandsToSubLocked() const;
    bool Command(BYTE command, std::span<const BYTE> bytes, std::uint64_t* workUs);
    bool Busy() const;
    // A reading command: its bytes go to the read-back.
    bool Reading(BYTE command, std::span<const BYTE> bytes);
    bool FlashWrite(DWORD address, std::span<const BYTE> data, std::uint64_t* workUs);
    bool FlashRead(DWORD address, std::size_t length, std::vector<BYTE>* out);
    bool Erase(BYTE type);
    bool RamWrite(DWORD address, std::span<const BYTE> data);
    bool RamRead(DWORD address, std::size_t length, std::vector<BYTE>* out) const;
    std::vector<BYTE> IcStatus(std::size_t length) const;
    BYTE CrcAnswer(int bank) const;
    // A rule of firmware_image.h over the bank's bytes, where the flash holds them.
    bool BankHolds(BYTE type, int bank, bool (*rule)(std::span<const BYTE>)) const;
    bool BankValid(BYTE type, int bank) const;
    DWORD BankSize() const;
    bool Isp();
    void Restart(bool toFlash);
    bool Away() const;
    void Boot();
    bool MayProgram(DWORD address, std::span<const BYTE> data) const;
    bool RetiresRunningBank(DWORD address, std::span<const BYTE> data) const;
    bool Bad(DWORD address, std::size_t length, bool write) const;
    bool VdmLocked(BYTE command, WORD value, WORD index, std::span<BYTE> data, std::size_t* moved);
    bool PdfuStep(BYTE type, WORD value, WORD index, std::span<const BYTE> data);
    DWORD UpdateBase() const;
    std::size_t UpdateRoom() const;
    bool CommitImage();

    PdControllerSettings m_settings;
    std::shared_ptr<PersistentMemory> m_flash[2];
    std::shared_ptr<CcEfuse> m_efuse;
    std::shared_ptr<PdController> m_sub;
    // The last SMBus command went to the sub device: its polls and
    // read-back are the sub device's too.
    bool m_lastToSub = false;
    std::vector<BYTE> m_ram;
    RequestTrace m_trace;
    // Its SMBus kinds, looked up once: every transaction records one.
    const RequestTrace::Kind m_writeKind = m_trace.KindNamed("write");
    const RequestTrace::Kind m_readKind = m_trace.KindNamed("read");
    mutable std::mutex m_mutex;

    BYTE m_level = 0;
    BYTE m_selected = 0;
    int m_bank = -1;
    BYTE m_runFlash = 0;  // the flash the running code comes from
    WORD m_runningVersion = 0;  // the version bytes of the image it started
    std::uint64_t m_backAtUs = 0;  // virtual time a reset keeps the chip away until
    BYTE m_clock = 0;
    std::vector<BYTE> m_dlMode;
    std::vector<BYTE> m_command07;
    // The SMBus command in progress.
    BYTE m_answer = kSmbusDone;
    std::size_t m_busyLeft = 0;
    std::uint64_t m_busyUntilUs = 0;
    bool m_stuck = false;
    std::vector<BYTE> m_readBack;
    // The PD firmware update.
    Pdfu m_pdfu = Pdfu::Idle;
    std::vector<BYTE> m_image;
    std::size_t m_announced = 0;
};

}  // namespace sim
