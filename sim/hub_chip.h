// The chip inside each of the maker's hubs on the bench, behind the hub's
// USB face: it answers the vendor requests of the default control pipe from
// real state (firmware flash, RAM, configuration EEPROM, e-fuse, the
// vendor-command level, ROM or flash code, the running bank) and refuses,
// with a stall, what the part would refuse.
//
// Rules of the chip (the host-visible behaviour; hub_chip_test.cpp checks
// each one):
// - Vendor-command level. Every start (bench start, return after a reset)
//   begins at level 0. 40/02 with wIndex 0xE4A2 sets it to wValue: 0, 1 or
//   3, the levels hosts use (2 and above 3 stall). At level 0 the chip
//   takes only the resets and 40/02; every other vendor command of the chip,
//   erase and flash writes included, needs level 1 or more. One rule serves
//   every road that erases or writes the chip:
//
//   | road                                   | level set first | takes |
//   |----------------------------------------|-----------------|-------|
//   | hub family erase, write (40/E8, 40/C8) | the caller's    | 1, 3  |
//   | device object EraseFlashEx (erase at 0)| 1               | yes   |
//   | billboard/HID device EraseFlashEx      | 1               | yes   |
//   | billboard/HID device WriteFlashEx      | 3               | yes   |
//   | engine USB update (erase, write, tag)  | 3, then 1       | yes   |
//   | engine WriteZeroWord (retire a bank)   | 3, then 1       | yes   |
//   | engine reads, CRC, ISP, IC status      | 1               | yes   |
//   | any of these at level 0                | 0               | stall |
//
//   The hub's I2C master (40/DE, 40/F6 with wIndex bit 15, C0/D6, 40/C6)
//   needs no level: it is the hub's, not the chip's vendor commands.
// - Paged rows (memory, EEPROM, e-fuse, flash) refuse more than 4096 bytes
//   in one request and any range that leaves the memory.
// - Flash is NOR flash: a write can only clear bits (new = old AND data), an
//   erase sets the whole flash to 0xFF. 40/E8 names the flash by its type in
//   wValue (wIndex 0), type 0 meaning whatever flash the chip has, and clears
//   all of it; any other type stalls. It needs ROM code.
// - Single-bank chip: flash writes need ROM code (it cannot program the
//   flash it runs from). Dual-bank chip (banks of 128 KB at 0 and 0x20000)
//   in flash code: writes into the bank it runs from stall, except one that
//   lies within that bank's retire word (bank + 0x7EF0, two bytes) and only
//   clears bits there; writes into the other bank go through, and a write
//   that begins at that bank's base erases the bank first, so an update of
//   the other bank needs no erase request.
// - Images are judged by what the flash holds (sim/firmware_image.h): the
//   CRC check (C0/F4, selector 0, wValue bit 8 picks the bank at 0x20000)
//   answers 2 while the bank holds an intact image, else 1. ISP validation
//   (40/D9) checks the bank an update writes (the one it does not run from
//   on a dual-bank chip in flash code, else bank 0) and stalls unless it
//   holds an intact image. Neither looks at the order of earlier writes.
// - Time (virtual, per chip; the bench's "chip" object may change each):
//   a whole-chip erase takes chipEraseMs (2000), the erase of a bank before
//   a write at its base bankEraseMs (1000), every 256-byte flash page a
//   write touches pageWriteUs (1000), an ISP validation ispMs (500).
// - Resets: 40/00 (any option) restarts in ROM code, 40/E9 with (1, 1) in
//   flash code and with (0, 0) in ROM code (other bytes stall), 40/01 in the
//   code it runs. The chip acknowledges, leaves the bus after the node's
//   reset delay and returns after its return delay in the new code state;
//   until then it answers nothing (USBD_STATUS_DEV_NOT_RESPONDING). RAM and
//   the I2C configuration are lost; flash, EEPROM and e-fuse stay.
//   Fault knob "restartInPlace": the chip restarts without leaving the bus
//   (its node stays present, open handles stay good), quiet for the same
//   delays and then in the new code state, as a hub whose reset does not
//   re-enumerate.
// - Starting flash code: a bank starts only when the boot rule of
//   sim/firmware_image.h allows it (intact image, tag marker, retire word
//   not 0000): a single-bank chip bank 0, a dual-bank chip bank 0 and else
//   bank 1. With nothing to start it stays in ROM code.
// - Retired bank: when a dual-bank chip starts a bank, its firmware erases
//   the other bank if that one's retire word reads 0000, so after a
//   dual-bank update and the reset it asks for both retire words read FFFF
//   again and the chip can be updated again. A chip that finds nothing to
//   start erases nothing.
// - E-fuse bits only ever go from 0 to 1: a write ORs its bytes in, so a
//   write that would clear a set bit leaves it set. A blank e-fuse reads 0.
// - The ADC output registers ADC_DOUT0_H (RAM address 0xDA51) and
//   ADC_DOUT1_L (0xDA52) read what the chip's converter holds, the bench's
//   "adcDout0H" and "adcDout1L" (0 unless told); they are read-only, so a
//   memory write over them leaves them as they are, and a reset keeps them.
// - EEPROM bytes are overwritten as sent, and each 8-byte EEPROM page a
//   write touches takes eepromWriteMs (5) of virtual time to store; RAM is
//   64 KB of zeros at start, except the hub's identity byte at 0xE052,
//   which every start (bench start, return after a reset) sets to the
//   chip's "identity" (0 unless the bench says); a memory write may change
//   it until the next start.
// - Status block (C0/09, 32 bytes), all words high byte first: bytes 0-1
//   the hub's vendor id and 2-3 its product id (the node's VID_ and PID_;
//   the chip's "vendorId" names another vendor id, as the 0xE4B3 CC tool),
//   4-5 the chip id, byte 7 bit 7 dual bank, bytes 10-11 the version, byte
//   13 bit 1 the flash is checked in flash code by ISP validation (the
//   chip's "verify" is "isp"), byte 14 the hub's mode byte (the chip's
//   "mode": 0 for a plain hub; a CC tool hub, product 0x7111 with version
//   0x8888, answers 0, 0x41 for large CC units or 0x81 for USB-PD
//   updates), byte 15 bit 1 flash code, bytes 22-27 the serial number
//   (the chip's "serialNumber", six bytes). The version and serial follow
//   the code that runs: in ROM code they are the bench's ("version",
//   "serialNumber"); in flash code the running image's, its version bytes
//   (bank + 0x7EF9 high, 0x7EFA low) and the serial-number string of its
//   tag block (bank + 0x7F00): byte 8 of the block is the configuration
//   offset C, the string area runs from byte 9 to byte C and holds the
//   manufacturer, product and serial-number descriptors, each
//   [2 + n][3][n text bytes]; a serial text of 12 hexadecimal digits gives
//   the six bytes, anything else leaves the bench's serial. The IC status
//   version follows the same way. Fault knob "keepsOldInfo": both always
//   answer the bench's values, as a chip whose update did not take.
//   A fresh flash that the bench runs flash code from holds a default
//   image carrying the bench's version. IC status block
//   (C0/0C, 32 bytes): byte 0 the code (0 ROM, 1 flash), bytes 3-4 the
//   version (3 major, the high byte), bytes 9-10 the
//   maker's vendor id (9 low), 11-12 the chip id (11 low), byte 13 bit 1
//   dual bank, bit 2 verify by CRC, bit 3 verify by ISP validation, byte 14
//   bit 4 set while flash code runs from bank 1. Both answer at most the
//   caller's length.
// - The vendor setting (C0/0B) is the bench's bytes ("vendorSetting", 16
//   zeros unless it says), answered up to the caller's length: it is the
//   hub's configuration, which a firmware update leaves alone. The I2C-master
//   check (40/DE) passes when the bench gives the hub an I2C master. I2C
//   reads and writes need an I2C configuration since the last start and
//   stall when no I2C slave model takes them.
//
// Open to extension: AddVendorHandler puts a handler for one bRequest and
// direction in front of the chip's own; a handler that returns nullopt
// passes the request on to the next one (newest first, the chip's last).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/bench_file.h"
#include "sim/fault_knobs.h"
#include "sim/persistent_memory.h"
#include "sim/request_trace.h"
#include "sim/usb_hub_face.h"

namespace sim {

class Bench;

constexpr DWORD USBD_STATUS_DEV_NOT_RESPONDING = 0xC0000005u;

// What a bench file says about a hub's chip (its "chip" object), over the
// defaults its node gives.
struct HubChipSettings {
    enum class Verify { ReadBack, Crc, Isp };

    std::size_t flashSize = 0x80000;
    bool dualBank = false;
    bool flashCode = true;  // the code running at bench start; false: ROM code
    int runningBank = 0;    // of a dual-bank chip in flash code
    WORD chipId = 0x8101;
    WORD version = 0x0100;
    WORD vendorId = 0xE4A2;   // the node's VID_, unless the chip's "vendorId" says other
    WORD productId = 0x8101;  // the node's PID_
    BYTE mode = 0;            // status byte 14
    std::vector<BYTE> serialNumber = std::vector<BYTE>(6, 0);  // status bytes 22-27
    BYTE identity = 0;        // RAM 0xE052 at every start
    WORD flashType = 1;     // what 40/E8 may name in wValue besides 0 (any flash)
    std::size_t eepromSize = 0x8000;
    std::size_t efuseSize = 0x200;
    Verify verify = Verify::ReadBack;
    std::vector<BYTE> vendorSetting = std::vector<BYTE>(16, 0);
    bool i2cMaster = true;
    // The ADC output registers at 0xDA51 and 0xDA52.
    BYTE adcDout0H = 0;
    BYTE adcDout1L = 0;
    // Fault knobs of the chip itself.
    std::optional<BYTE> crcAnswer;  // the CRC check answers this, whatever the bank holds
    bool ispFails = false;          // ISP validation always stalls
    bool eraseFails = false;        // the erase (40/E8) always stalls
    bool restartInPlace = false;    // a reset does not take the node off the bus
    bool keepsOldInfo = false;      // the status keeps the bench's version and serial
    // How long the chip's work takes, in virtual time.
    std::uint64_t chipEraseMs = 2000;
    std::uint64_t bankEraseMs = 1000;
    std::uint64_t pageWriteUs = 1000;  // per 256-byte page
    std::uint64_t ispMs = 500;
    std::uint64_t eepromWriteMs = 5;  // per 8-byte page
};

// Empty when all went well; else the JSON pointer of the key and what is wrong.
struct HubChipSettingsError {
    std::string place;
    std::string what;
    explicit operator bool() const { return !what.empty(); }
};

// Reads the "chip" object found at `place` over `settings`. Unknown keys
// are refused.
HubChipSettingsError ParseHubChipSettings(const nlohmann::json& chip, const std::string& place,
                                          HubChipSettings* settings);

class HubChip {
public:
    enum class Direction { Out, In };
    enum class Code { Rom, Flash };
    // nullopt: not this handler's request; the next one gets it.
    using Handler = std::function<std::optional<UsbAnswer>(const SetupPacket& setup, std::span<BYTE> data)>;

    static constexpr std::size_t kBankSize = 0x20000;
    static constexpr std::size_t kMaxPiece = 4096;
    static constexpr std::size_t kRamSize = 0x10000;
    static constexpr std::size_t kAdcDout0H = 0xDA51;
    static constexpr std::size_t kAdcDout1L = 0xDA52;
    static constexpr std::size_t kIdentityAt = 0xE052;

    struct Memories {
        std::shared_ptr<PersistentMemory> flash;   // settings.flashSize bytes
        std::shared_ptr<PersistentMemory> eeprom;  // settings.eepromSize
        std::shared_ptr<PersistentMemory> efuse;   // settings.efuseSize
    };

    // How a reset takes the chip off the bus.
    struct BusLink {
        std::function<void()> leave;    // the node leaves and returns after its delays
        std::uint64_t backAfterMs = 0;  // from the reset request to the chip's return
        std::shared_ptr<FaultKnobs> faults;
    };

    HubChip(HubChipSettings settings, Memories memories);
    void Connect(BusLink link);

    // The USB face's vendor handler.
    UsbAnswer Answer(const SetupPacket& setup, std::span<BYTE> data);
    void AddVendorHandler(Direction direction, BYTE request, Handler handler);
    // A stall that the trace records with its reason; for handlers.
    UsbAnswer Refuse(const std::string& reason);

    Code CodeState();
    int RunningBank();
    WORD VendorLevel();
    // False from a reset until the chip is back.
    bool OnBus();
    // Bank 0 or 1 holds an intact image (sim/firmware_image.h).
    bool ImageValid(int bank) const;
    const HubChipSettings& Settings() const { return m_settings; }
    std::vector<BYTE> StatusBlock();
    std::vector<BYTE> ICStatusBlock();
    // The slave address the hub's I2C master was last configured for (wValue
    // high byte of 40/F6), while it has a configuration since the last start;
    // nullopt without an I2C master or configuration. An I2C slave model
    // answers only when this names it.
    std::optional<BYTE> I2cSlave();

    // One entry per vendor request: "done", or "refused: <reason>", with
    // its eight setup bytes.
    RequestTrace& Trace() { return m_trace; }

private:
    void AddOwn(Direction direction, BYTE request, UsbAnswer (HubChip::*own)(const SetupPacket&, std::span<BYTE>));

    UsbAnswer FirmwareReset(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer SoftwareReset(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ResetCode(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer VendorCommandEnable(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ByteCommand(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer Status(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer VendorSetting(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ICStatus(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ReadMemory(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer WriteMemory(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ReadEeprom(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer WriteEeprom(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ReadEfuse(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer WriteEfuse(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer ReadFlash(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer WriteFlash(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer EraseFlash(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer IspValidation(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer CrcCheck(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer CheckI2cMaster(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer I2cTransfer(const SetupPacket& setup, std::span<BYTE> data);
    std::optional<UsbAnswer> I2cConfiguration(const SetupPacket& setup, std::span<BYTE> data);

    // A refusal, or nullopt when a paged request of `data` at `offset` fits
    // a memory of `size` bytes.
    std::optional<UsbAnswer> PagedRefusal(const SetupPacket& setup, std::size_t offset, std::size_t size);
    UsbAnswer ReadFrom(PersistentMemory& memory, std::size_t offset, std::span<BYTE> data);
    UsbAnswer Reset(Code target);
    // Comes back from a reset once its time has come.
    void Settle();
    std::vector<BYTE> Bank(int bank) const;
    // RAM as every start leaves it.
    void SeedRam();
    // The version and serial the status blocks give for the code that runs.
    WORD ReportedVersion() const;
    std::vector<BYTE> ReportedSerial() const;
    bool Bootable(int bank) const;
    // The bank a dual-bank chip in flash code runs from, -1 otherwise.
    int ProtectedBank() const;
    bool RetiresRunningBank(std::size_t address, std::span<const BYTE> data) const;

    const HubChipSettings m_settings;
    const Memories m_memories;
    BusLink m_link;
    RequestTrace m_trace;
    const RequestTrace::Kind m_doneKind = m_trace.KindNamed("done");  // every request that succeeds
    // Handlers may call the chip's accessors, so one thread may take it twice.
    mutable std::recursive_mutex m_mutex;
    // Each held on its own, so that the handler a request runs stays put
    // while it adds others; none is ever taken out.
    std::map<std::pair<Direction, BYTE>, std::vector<std::shared_ptr<const Handler>>> m_handlers;  // newest last
    std::string m_refusal;
    std::vector<BYTE> m_ram;
    WORD m_level = 0;
    Code m_code;
    int m_bank;
    bool m_onBus = true;
    std::optional<Code> m_boot;  // the code a reset restarts in, until the chip is back
    std::uint64_t m_backAtUs = 0;
    bool m_i2cConfigured = false;
    BYTE m_i2cSlave = 0;
};

// A chip for every makerHub and billboard device of the bench, its memories loaded from the
// bench's state (or made blank). Installs nothing; an error names the
// memory that could not be loaded.
BenchError MakeHubChips(Bench& bench, std::map<std::string, std::shared_ptr<HubChip>>* chips);
// Puts each chip behind its hub's USB face and lets its resets take the
// node off the bus with the node's delays.
void AttachHubChips(DeviceTree& tree, const std::vector<NodePlan>& plans,
                    const std::map<std::string, std::shared_ptr<HubChip>>& chips);

}  // namespace sim
