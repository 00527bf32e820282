/*
 * Plays a USB hub controller on the bench: vendor control requests run against simulated flash,
 * EEPROM, efuse and RAM. MakeHubChips builds the chips from the bench description and
 * AttachHubChips ties them to their device nodes, after which requests enter through Answer, which
 * finds a handler by direction and request byte and records the outcome in the trace. Handlers
 * finish with Done or Refuse. A reset only notes what to start and when; Settle completes it the
 * next time the chip is asked something after that moment. The state is guarded by m_mutex, which
 * has to be recursive because handlers run with it held and lock it again.
 */
#include "sim/hub_chip.h"

#include <algorithm>
#include <cctype>
#include <cwctype>

#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/device_time.h"
#include "sim/firmware_image.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr std::size_t kBlockSize = 32;  // status and IC status blocks
constexpr WORD kI2cConfigFlag = 0x8000;

// Reasons a request is refused, as the trace shows them.
const char kOffBus[] = "off the bus";
const char kUnknown[] = "unknown request";
const char kLevelOff[] = "vendor commands off";
const char kFields[] = "wValue, wIndex or wLength not as the request needs";
// An erase of type 0 names no particular flash: it erases what the chip has.
constexpr WORD kEraseAllTypes = 0;
const char kTooLong[] = "longer than 4096 bytes";
const char kOutOfRange[] = "outside the memory";
const char kFlashCode[] = "runs flash code";
const char kRunningBank[] = "the bank it runs from";
const char kNoValidImage[] = "no valid image";
const char kNoI2cMaster[] = "no I2C master";
const char kI2cUnconfigured[] = "I2C master not configured";
const char kNoI2cSlave[] = "no I2C slave answers";

// Status 0 is what Answer takes for success: it then records the request under its own kind
// instead of as refused.
UsbAnswer Done(std::size_t bytes = 0) { return {0, static_cast<DWORD>(bytes)}; }

// ---- Settings ----

struct SettingsRefusal {
    // Path of the offending value in the bench document, such as /devices/2/chip/flashSize.
    std::string place;
    std::string what;
};

// Throws, so that the nested parsers need not hand errors upwards; ParseHubChipSettings catches
// it. Inside HubChip's members the name Refuse finds the member function instead, which stalls a
// request.
[[noreturn]] void Refuse(const std::string& place, const std::string& what) { throw SettingsRefusal{place, what}; }

std::uint64_t Number(const json& value, const std::string& place, std::uint64_t min, std::uint64_t max) {
    // A JSON integer may be held as signed or unsigned, so a signed one counts too when it is not
    // negative. A number with a fraction part, even 4.0, is refused. Both bounds belong to the
    // range.
    bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole) Refuse(place, "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    std::uint64_t n = value.get<std::uint64_t>();
    if (n < min || n > max)
        Refuse(place, std::to_string(n) + " is outside " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

bool Bool(const json& value, const std::string& place) {
    if (!value.is_boolean()) Refuse(place, "expected true or false");
    return value.get<bool>();
}

std::string Text(const json& value, const std::string& place) {
    if (!value.is_string()) Refuse(place, "expected a string");
    return value.get<std::string>();
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool AllHex(const std::string& text) {
    // The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7F
    // can be. An empty text passes, so callers check the length themselves.
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

WORD HexWord(const json& value, const std::string& place) {
    std::string text = Text(value, place);
    // Checked before the conversion, because stoul alone would also take a sign, a 0x prefix or
    // trailing rubbish. "0x12" has four characters but fails on the x.
    if (text.size() != 4 || !AllHex(text)) Refuse(place, "expected 4 hexadecimal digits, got " + Quoted(text));
    return static_cast<WORD>(std::stoul(text, nullptr, 16));
}

std::vector<BYTE> HexBytes(const json& value, const std::string& place) {
    std::string text = Text(value, place);
    // Two digits make a byte, hence twice kMaxPiece. "0A1f" gives 0A 1F, and an empty string gives
    // no bytes.
    if (text.size() % 2 != 0 || text.size() > 2 * HubChip::kMaxPiece || !AllHex(text))
        Refuse(place, "expected pairs of hexadecimal digits (at most 4096 bytes), got " + Quoted(text));
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<BYTE>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

void ParseFaults(const json& faults, const std::string& place, HubChipSettings* s) {
    if (!faults.is_object()) Refuse(place, "expected an object");
    // An unknown knob is an error, so a misspelt one stops the bench description instead of
    // running without its fault.
    for (const auto& [key, value] : faults.items()) {
        const std::string at = place + "/" + key;
        if (key == "crcAnswer")
            s->crcAnswer = static_cast<BYTE>(Number(value, at, 0, 255));
        else if (key == "eraseFails")
            s->eraseFails = Bool(value, at);
        else if (key == "ispFails")
            s->ispFails = Bool(value, at);
        else if (key == "restartInPlace")
            s->restartInPlace = Bool(value, at);
        else if (key == "keepsOldInfo")
            s->keepsOldInfo = Bool(value, at);
        else
            Refuse(at, "unknown key " + Quoted(key));
    }
}

// Handles one key by itself. The order of keys is the JSON library's, so a rule that joins two
// keys cannot be checked here; ParseHubChipSettings does that after the last key.
void ParseKey(const std::string& key, const json& value, const std::string& at, HubChipSettings* s) {
    if (key == "flashSize") {
        s->flashSize = Number(value, at, 0x80000, 0x1000000);
        // Both conditions hold together: 0x80000 is 128 pieces of 4096 and passes, 0x80800 lies in
        // the range but is refused.
        if (s->flashSize % HubChip::kMaxPiece != 0) Refuse(at, "expected a multiple of 4096");
    } else if (key == "dualBank") {
        s->dualBank = Bool(value, at);
    } else if (key == "code") {
        std::string code = Text(value, at);
        if (code != "rom" && code != "flash") Refuse(at, "expected \"rom\" or \"flash\", got " + Quoted(code));
        s->flashCode = code == "flash";
    } else if (key == "runningBank") {
        s->runningBank = static_cast<int>(Number(value, at, 0, 1));
    } else if (key == "chipId") {
        s->chipId = HexWord(value, at);
    } else if (key == "version") {
        s->version = HexWord(value, at);
    } else if (key == "vendorId") {
        s->vendorId = HexWord(value, at);
    } else if (key == "mode") {
        s->mode = static_cast<BYTE>(Number(value, at, 0, 0xFF));
    } else if (key == "serialNumber") {
        s->serialNumber = HexBytes(value, at);
        // StatusBlock copies the serial number to byte 22 of a 32-byte block without a length
        // check of its own, so the length is held here. TagSerialNumber yields six bytes as well.
        if (s->serialNumber.size() != 6) Refuse(at, "expected six bytes");
    } else if (key == "identity") {
        s->identity = static_cast<BYTE>(Number(value, at, 0, 0xFF));
    } else if (key == "flashType") {
        s->flashType = static_cast<WORD>(Number(value, at, 0, 0xFFFF));
    } else if (key == "eepromSize") {
        // The upper bound is what the 16-bit wValue of an EEPROM request can address; the efuse
        // below is addressed by wIndex and has the same bound.
        s->eepromSize = Number(value, at, 1, 0x10000);
    } else if (key == "efuseSize") {
        s->efuseSize = Number(value, at, 1, 0x10000);
    } else if (key == "verify") {
        std::string verify = Text(value, at);
        if (verify == "readBack")
            s->verify = HubChipSettings::Verify::ReadBack;
        else if (verify == "crc")
            s->verify = HubChipSettings::Verify::Crc;
        else if (verify == "isp")
            s->verify = HubChipSettings::Verify::Isp;
        else
            Refuse(at, "expected \"readBack\", \"crc\" or \"isp\", got " + Quoted(verify));
    } else if (key == "vendorSetting") {
        s->vendorSetting = HexBytes(value, at);
    } else if (key == "i2cMaster") {
        s->i2cMaster = Bool(value, at);
    } else if (key == "adcDout0H") {
        s->adcDout0H = static_cast<BYTE>(Number(value, at, 0, 0xFF));
    } else if (key == "adcDout1L") {
        s->adcDout1L = static_cast<BYTE>(Number(value, at, 0, 0xFF));
    } else if (key == "chipEraseMs") {
        s->chipEraseMs = Number(value, at, 0, 600000);
    } else if (key == "bankEraseMs") {
        s->bankEraseMs = Number(value, at, 0, 600000);
    } else if (key == "pageWriteUs") {
        s->pageWriteUs = Number(value, at, 0, 1000000);
    } else if (key == "ispMs") {
        s->ispMs = Number(value, at, 0, 600000);
    } else if (key == "eepromWriteMs") {
        s->eepromWriteMs = Number(value, at, 0, 1000);
    } else if (key == "faults") {
        ParseFaults(value, at, s);
    } else {
        Refuse(at, "unknown key " + Quoted(key));
    }
}

// ---- Little helpers of the chip ----

std::uint32_t FlashAddress(const SetupPacket& setup) {
    // wIndex holds the upper half of the address and wValue the lower: wIndex 0x0004 with wValue
    // 0x1000 is 0x00041000.
    return static_cast<std::uint32_t>(setup.index) << 16 | setup.value;
}

int HexDigit(BYTE c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The six serial bytes the firmware of an image gives, from the third
// descriptor of its tag block's string area; nullopt when the area or the
// descriptor is not there or its text is not 12 hexadecimal digits.
std::optional<std::vector<BYTE>> TagSerialNumber(std::span<const BYTE> tag) {
    constexpr std::size_t kStringsAt = 9;
    constexpr std::size_t kSerialDigits = 12;
    // Byte 8 gives the end of the string area as an offset from the start of the tag block,
    // exclusive. The walk below goes from one descriptor to the next by their length bytes and
    // gives up as soon as one would pass this end.
    const std::size_t end = tag[8];
    std::size_t pos = kStringsAt;
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (pos + 2 > end) return std::nullopt;
        const std::size_t length = tag[pos];
        // A length below 2 could not cover the length and type bytes, and a length of 0 would
        // leave the walk in place. Type 3 is the USB string descriptor.
        if (length < 2 || tag[pos + 1] != 3 || pos + length > end) return std::nullopt;
        if (descriptor == 2) {
            if (length - 2 != kSerialDigits) return std::nullopt;
            std::vector<BYTE> serial;
            // The text has one byte per digit, not the UTF-16 of a USB string, so each pair of
            // bytes makes one serial byte: 34 41, the characters "4A", becomes 4A. A fitting
            // descriptor is therefore 14 bytes long, two of header and twelve digits.
            for (std::size_t i = pos + 2; i < pos + length; i += 2) {
                const int high = HexDigit(tag[i]), low = HexDigit(tag[i + 1]);
                if (high < 0 || low < 0) return std::nullopt;
                serial.push_back(static_cast<BYTE>(high << 4 | low));
            }
            return serial;
        }
        pos += length;
    }
    return std::nullopt;
}

// The pointer goes into the caller's vector and holds as long as that is not changed. Null means
// the device has no node plan, and callers skip such a device.
const NodePlan* PlanOf(const std::vector<NodePlan>& plans, const std::string& id) {
    for (const NodePlan& plan : plans)
        if (plan.name == id) return &plan;
    return nullptr;
}

}  // namespace

HubChipSettingsError ParseHubChipSettings(const nlohmann::json& chip, const std::string& place,
                                          HubChipSettings* settings) {
    // Works on a copy, so a refused object leaves the caller's settings as they were. Keys that
    // are absent keep the values the caller put in beforehand.
    HubChipSettings s = *settings;
    try {
        if (!chip.is_object()) Refuse(place, "expected an object");
        for (const auto& [key, value] : chip.items()) ParseKey(key, value, place + "/" + key, &s);
        // Checked once all keys are in, since runningBank may be read before or after dualBank.
        if (s.runningBank != 0 && !s.dualBank) Refuse(place + "/runningBank", "a single-bank chip runs bank 0");
    } catch (const SettingsRefusal& r) {
        return {r.place, r.what};
    }
    *settings = std::move(s);
    return {};
}

// ---- The chip ----

HubChip::HubChip(HubChipSettings settings, Memories memories)
    : m_settings(std::move(settings)),
      m_memories(std::move(memories)),
      m_ram(kRamSize, 0),
      m_code(Code::Rom),
      m_bank(m_settings.dualBank ? m_settings.runningBank : 0) {
    SeedRam();
    // Flash code runs at bench start only where the flash holds what may
    // start: the bank the bench names, else what a reset would start.
    if (m_settings.flashCode) {
        const int banks = m_settings.dualBank ? 2 : 1;
        // The list is made before the loop changes m_bank, so both banks are tried, the named one
        // first. With runningBank 1 and a bootable image in bank 0 alone, the chip starts in bank
        // 0. On a single-bank chip the second candidate, bank 1, drops out at the bank < banks
        // test. If neither is bootable the chip stays in ROM code.
        for (int bank : {m_bank, 1 - m_bank})
            if (bank < banks && m_code == Code::Rom && Bootable(bank)) {
                m_code = Code::Flash;
                m_bank = bank;
            }
    }
    using D = Direction;
    // The chip's own handlers go in first. Answer asks the newest first, so handlers added later
    // through AddVendorHandler get a request before these do.
    AddOwn(D::Out, 0x00, &HubChip::FirmwareReset);
    AddOwn(D::Out, 0x01, &HubChip::SoftwareReset);
    AddOwn(D::Out, 0x02, &HubChip::VendorCommandEnable);
    AddOwn(D::Out, 0x06, &HubChip::ByteCommand);  // MCU clock
    AddOwn(D::Out, 0x08, &HubChip::ByteCommand);  // download slave address
    AddOwn(D::Out, 0x0F, &HubChip::ByteCommand);  // the same for the sub-device
    AddOwn(D::In, 0x09, &HubChip::Status);
    AddOwn(D::In, 0x0B, &HubChip::VendorSetting);
    AddOwn(D::In, 0x0C, &HubChip::ICStatus);
    AddOwn(D::In, 0x0D, &HubChip::ReadMemory);
    AddOwn(D::Out, 0x0E, &HubChip::WriteMemory);
    AddOwn(D::In, 0x04, &HubChip::ReadEeprom);
    AddOwn(D::Out, 0x05, &HubChip::WriteEeprom);
    AddOwn(D::In, 0xD5, &HubChip::ReadEfuse);
    AddOwn(D::Out, 0xC5, &HubChip::WriteEfuse);
    AddOwn(D::In, 0xD8, &HubChip::ReadFlash);
    AddOwn(D::Out, 0xC8, &HubChip::WriteFlash);
    AddOwn(D::Out, 0xE8, &HubChip::EraseFlash);
    AddOwn(D::Out, 0xE9, &HubChip::ResetCode);
    AddOwn(D::Out, 0xD9, &HubChip::IspValidation);
    AddOwn(D::In, 0xF4, &HubChip::CrcCheck);
    AddOwn(D::Out, 0xDE, &HubChip::CheckI2cMaster);
    AddOwn(D::In, 0xD6, &HubChip::I2cTransfer);
    AddOwn(D::Out, 0xC6, &HubChip::I2cTransfer);
    // 40/F6 also carries the SMBus master's configuration (wIndex bit 15
    // clear), which is not the I2C master's.
    m_handlers[{D::Out, 0xF6}].push_back(std::make_shared<const Handler>(
        [this](const SetupPacket& setup, std::span<BYTE> data) { return I2cConfiguration(setup, data); }));
}

// Wraps a member whose answer is final: the optional is filled even for a refusal, so Answer asks
// no older handler. A handler that may pass a request on, such as I2cConfiguration, has to be put
// into the map directly.
void HubChip::AddOwn(Direction direction, BYTE request,
                     UsbAnswer (HubChip::*own)(const SetupPacket&, std::span<BYTE>)) {
    m_handlers[{direction, request}].push_back(std::make_shared<const Handler>(
        [this, own](const SetupPacket& setup, std::span<BYTE> data) -> std::optional<UsbAnswer> {
            return (this->*own)(setup, data);
        }));
}

void HubChip::Connect(BusLink link) {
    std::lock_guard lock(m_mutex);
    m_link = std::move(link);
}

// The new handler is asked before those already there for the same request. It may return nullopt
// to leave the request to them, and it runs with m_mutex held.
void HubChip::AddVendorHandler(Direction direction, BYTE request, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[{direction, request}].push_back(std::make_shared<const Handler>(std::move(handler)));
}

// Keeps the reason for Answer, which writes it to the trace once the handler has returned; the
// host itself sees just a stall.
UsbAnswer HubChip::Refuse(const std::string& reason) {
    std::lock_guard lock(m_mutex);
    m_refusal = reason;
    return {USBD_STATUS_STALL_PID, 0};
}

// The lock is held across the whole request, so no other thread sees a half-done one. The range
// checks count wLength while the handlers move data.size() bytes, so callers must pass a span that
// is no longer than wLength.
UsbAnswer HubChip::Answer(const SetupPacket& setup, std::span<BYTE> data) {
    std::lock_guard lock(m_mutex);
    // Comes before the bus test: a chip whose return time has passed is brought back here and
    // takes this very request.
    Settle();
    // Otherwise a handler that stalls without a reason would be traced with the reason of an
    // earlier request. With none set the trace says "refused: stall".
    m_refusal.clear();
    UsbAnswer answer{USBD_STATUS_STALL_PID, 0};
    if (!m_onBus) {
        m_refusal = kOffBus;
        answer = {USBD_STATUS_DEV_NOT_RESPONDING, 0};
    } else if (setup.requestType != 0x40 && setup.requestType != 0xC0) {
        m_refusal = kUnknown;
    } else {
        bool taken = false;
        // What gets here is a vendor request to the device, 0x40 or 0xC0, which differ in the
        // direction bit alone. Direction is part of the key, so one request byte may mean
        // different things for IN and OUT.
        auto it = m_handlers.find({setup.In() ? Direction::In : Direction::Out, setup.request});
        if (it != m_handlers.end()) {
            // Newest first, over the handlers there were when the request
            // came: one that a handler adds meanwhile lands after them.
            for (std::size_t i = it->second.size(); i-- > 0 && !taken;) {
                // Handlers are never taken out: the one running stays where
                // it is while it adds others (the list only holds pointers).
                const Handler& handler = *it->second[i];
                if (std::optional<UsbAnswer> a = handler(setup, data)) {
                    answer = *a;
                    taken = true;
                }
            }
        }
        if (!taken) m_refusal = kUnknown;
    }
    if (answer.usbdStatus == 0)
        m_trace.Record(m_doneKind, setup.Bytes());
    else
        m_trace.Record("refused: " + (m_refusal.empty() ? std::string("stall") : m_refusal), setup.Bytes());
    return answer;
}

// Settles first, as the getters after it do, so a caller that just polls the state sees a reset
// come to its end without sending a request.
HubChip::Code HubChip::CodeState() {
    std::lock_guard lock(m_mutex);
    Settle();
    return m_code;
}

int HubChip::RunningBank() {
    std::lock_guard lock(m_mutex);
    Settle();
    return m_bank;
}

WORD HubChip::VendorLevel() {
    std::lock_guard lock(m_mutex);
    Settle();
    return m_level;
}

bool HubChip::OnBus() {
    std::lock_guard lock(m_mutex);
    Settle();
    return m_onBus;
}

bool HubChip::ImageValid(int bank) const {
    std::lock_guard lock(m_mutex);
    // Tests the flash as it stands. This method is const and does not settle, so a restart that is
    // due has to be noticed by another call first. Bank numbers other than 0 and 1 give false.
    return (bank == 0 || bank == 1) && ImageIntact(Bank(bank));
}

std::vector<BYTE> HubChip::StatusBlock() {
    std::lock_guard lock(m_mutex);
    Settle();
    std::vector<BYTE> block(kBlockSize, 0);
    // The words of this block go high byte first: a chipId of 0x1234 puts 12 34 into bytes 4 and
    // 5.
    block[0] = HIBYTE(m_settings.vendorId);
    block[1] = LOBYTE(m_settings.vendorId);
    block[2] = HIBYTE(m_settings.productId);
    block[3] = LOBYTE(m_settings.productId);
    block[4] = HIBYTE(m_settings.chipId);
    block[5] = LOBYTE(m_settings.chipId);
    if (m_settings.dualBank) block[7] |= 0x80;
    const WORD version = ReportedVersion();
    block[10] = HIBYTE(version);
    block[11] = LOBYTE(version);
    // Isp is flagged in this block and in ICStatusBlock, Crc in the latter alone; ReadBack sets no
    // bit in either.
    if (m_settings.verify == HubChipSettings::Verify::Isp) block[13] |= 0x02;
    block[14] = m_settings.mode;
    if (m_code == Code::Flash) block[15] |= 0x02;
    const std::vector<BYTE> serial = ReportedSerial();
    std::copy(serial.begin(), serial.end(), block.begin() + 22);
    return block;
}

std::vector<BYTE> HubChip::ICStatusBlock() {
    std::lock_guard lock(m_mutex);
    Settle();
    std::vector<BYTE> block(kBlockSize, 0);
    block[0] = m_code == Code::Flash ? 1 : 0;
    const WORD version = ReportedVersion();
    block[3] = HIBYTE(version);
    block[4] = LOBYTE(version);
    // From here the ids go low byte first, unlike the version above: a chipId of 0x1234 puts 34 12
    // into bytes 11 and 12. The vendor id is the maker's constant, so the vendorId setting does
    // not show here.
    block[9] = LOBYTE(kMakerVendorId);
    block[10] = HIBYTE(kMakerVendorId);
    block[11] = LOBYTE(m_settings.chipId);
    block[12] = HIBYTE(m_settings.chipId);
    if (m_settings.dualBank) block[13] |= 0x02;
    if (m_settings.verify == HubChipSettings::Verify::Crc) block[13] |= 0x04;
    if (m_settings.verify == HubChipSettings::Verify::Isp) block[13] |= 0x08;
    // m_bank keeps its last value while ROM code runs, so the bit also needs flash code to be
    // running.
    if (m_code == Code::Flash && m_bank == 1) block[14] |= 0x10;
    return block;
}

// ---- Resets and vendor-command level ----

UsbAnswer HubChip::FirmwareReset(const SetupPacket& setup, std::span<BYTE>) {
    // The three resets ask for no vendor-command level, so they work at level 0 too, the level
    // each restart leaves.
    if (setup.index != 0 || setup.length != 0) return Refuse(kFields);
    return Reset(Code::Rom);
}

UsbAnswer HubChip::SoftwareReset(const SetupPacket& setup, std::span<BYTE>) {
    if (setup.value != 0 || setup.index != 0 || setup.length != 0) return Refuse(kFields);
    // Restarts the kind of code that runs now, not the bank: from flash code, Settle picks the
    // bank afresh and may land in the other one.
    return Reset(m_code);
}

UsbAnswer HubChip::ResetCode(const SetupPacket& setup, std::span<BYTE>) {
    if (setup.index != 0 || setup.length != 0 || (setup.value != 0x0101 && setup.value != 0x0000))
        return Refuse(kFields);
    return Reset(setup.value == 0x0101 ? Code::Flash : Code::Rom);
}

// The chip answers, then leaves with its node. It comes back by itself once
// the node's delays have passed (looked at whenever anyone asks it
// anything), so no scheduled action of its own competes with the node's.
UsbAnswer HubChip::Reset(Code target) {
    // These three are set before leave() is called, so whatever asks the chip during that call
    // finds it gone already. m_code and m_level keep their old values until Settle.
    m_onBus = false;
    m_boot = target;
    // The delay is in milliseconds and the clock in microseconds: a leave delay of 100 and a
    // return delay of 400 put the return 500000 microseconds from now.
    m_backAtUs = platform::VirtualClock::Instance().NowMicroseconds() + m_link.backAfterMs * 1000;
    // With restartInPlace the node stays, yet the chip still answers nothing until its return
    // time. leave() runs with m_mutex held, so it must not wait for another thread that asks this
    // chip.
    if (m_link.leave && !m_settings.restartInPlace) m_link.leave();
    return Done();
}

void HubChip::Settle() {
    // Does nothing when no reset is pending or its time has not come, so it can be called as often
    // as one likes.
    if (!m_boot || platform::VirtualClock::Instance().NowMicroseconds() < m_backAtUs) return;
    // m_boot is left set, so the chip stays off the bus but is looked at again on later calls.
    if (m_link.faults && m_link.faults->NeverReturn()) return;
    const Code target = *m_boot;
    m_boot.reset();
    // The host has to send the vendor-command enable again after each restart, and likewise the
    // I2C configuration cleared below.
    m_level = 0;
    SeedRam();
    m_i2cConfigured = false;
    m_code = Code::Rom;
    if (target == Code::Flash) {
        const int banks = m_settings.dualBank ? 2 : 1;
        // The lowest bootable bank wins, and the loop ends once one has started. If none can
        // start, the chip comes back in ROM code even though flash code was asked for.
        for (int bank = 0; bank < banks && m_code == Code::Rom; ++bank)
            if (Bootable(bank)) {
                m_code = Code::Flash;
                m_bank = bank;
            }
        // The started firmware erases a bank the host has retired.
        const int other = 1 - m_bank;
        // Example: bank 0 runs, the host writes a new image to bank 1 and retires bank 0. Bank 1
        // starts, and bank 0 is filled with FF here.
        if (m_code == Code::Flash && m_settings.dualBank && Retired(Bank(other)))
            m_memories.flash->Fill(static_cast<std::size_t>(other) * kBankSize, kBankSize, 0xFF);
    }
    m_onBus = true;
}

std::vector<BYTE> HubChip::Bank(int bank) const { return BankBytes(*m_memories.flash, bank); }

// Runs at construction and at each restart, so what the host wrote to RAM does not outlive a
// reset.
void HubChip::SeedRam() {
    std::fill(m_ram.begin(), m_ram.end(), BYTE{0});
    m_ram[kIdentityAt] = m_settings.identity;
}

WORD HubChip::ReportedVersion() const {
    // ROM code reports the settings' version, flash code that of the image in its bank. With
    // keepsOldInfo the old value stays even after a new image has started.
    if (m_code != Code::Flash || m_settings.keepsOldInfo) return m_settings.version;
    const std::vector<BYTE> bank = Bank(m_bank);
    if (bank.size() < kVersionAt + 2) return m_settings.version;
    return static_cast<WORD>(bank[kVersionAt] << 8 | bank[kVersionAt + 1]);
}

std::vector<BYTE> HubChip::ReportedSerial() const {
    if (m_code != Code::Flash || m_settings.keepsOldInfo) return m_settings.serialNumber;
    const std::vector<BYTE> bank = Bank(m_bank);
    if (bank.size() < kTagBlockAt + kTagBlockSize) return m_settings.serialNumber;
    // An image without a readable serial number falls back to the one from the settings.
    if (auto serial = TagSerialNumber(std::span(bank).subspan(kTagBlockAt, kTagBlockSize))) return *serial;
    return m_settings.serialNumber;
}

bool HubChip::Bootable(int bank) const { return sim::Bootable(Bank(bank)); }

// The bank a host may not overwrite, or -1 when there is none: in ROM code, and on a single-bank
// chip, where WriteFlash refuses flash code's writes altogether.
int HubChip::ProtectedBank() const { return m_code == Code::Flash && m_settings.dualBank ? m_bank : -1; }

UsbAnswer HubChip::VendorCommandEnable(const SetupPacket& setup, std::span<BYTE>) {
    // The chip's own requests ask for a level of at least 1, so level 3 opens no more of them than
    // level 1. Level 0 closes them again.
    const bool used = setup.value == 0 || setup.value == 1 || setup.value == 3;
    if (setup.index != kMakerVendorId || !used || setup.length != 0) return Refuse(kFields);
    m_level = setup.value;
    return Done();
}

// MCU clock and the download slave addresses: acknowledged, nothing the
// chip models depends on them.
UsbAnswer HubChip::ByteCommand(const SetupPacket& setup, std::span<BYTE>) {
    if (m_level < 1) return Refuse(kLevelOff);
    // Request 0x06 must fit in a byte; the two slave-address requests may use the whole of wValue.
    const bool byteValue = setup.request != 0x06 || setup.value <= 0xFF;
    if (!byteValue || setup.index != 0 || setup.length != 0) return Refuse(kFields);
    return Done();
}

// ---- Blocks ----

UsbAnswer HubChip::Status(const SetupPacket& setup, std::span<BYTE> data) {
    if (m_level < 1) return Refuse(kLevelOff);
    if (setup.value != 0 || setup.index != 0) return Refuse(kFields);
    const std::vector<BYTE> block = StatusBlock();
    // A buffer shorter than the block gets the front of it, and a longer one is filled up to the
    // block's 32 bytes.
    const std::size_t n = std::min(block.size(), data.size());
    std::copy_n(block.begin(), n, data.begin());
    return Done(n);
}

UsbAnswer HubChip::ICStatus(const SetupPacket& setup, std::span<BYTE> data) {
    if (m_level < 1) return Refuse(kLevelOff);
    if (setup.value != 0 || setup.index != 0) return Refuse(kFields);
    const std::vector<BYTE> block = ICStatusBlock();
    const std::size_t n = std::min(block.size(), data.size());
    std::copy_n(block.begin(), n, data.begin());
    return Done(n);
}

UsbAnswer HubChip::VendorSetting(const SetupPacket& setup, std::span<BYTE> data) {
    if (m_level < 1) return Refuse(kLevelOff);
    if (setup.value != 0 || setup.index != 0) return Refuse(kFields);
    const std::size_t n = std::min(m_settings.vendorSetting.size(), data.size());
    std::copy_n(m_settings.vendorSetting.begin(), n, data.begin());
    return Done(n);
}

// ---- Paged memories ----

std::optional<UsbAnswer> HubChip::PagedRefusal(const SetupPacket& setup, std::size_t offset, std::size_t size) {
    // nullopt means go on. The order of the tests decides which reason the trace shows when
    // several apply. The end may touch the size: at offset 250 of 256 bytes, 6 bytes pass and 7
    // are refused.
    if (m_level < 1) return Refuse(kLevelOff);
    if (setup.length > kMaxPiece) return Refuse(kTooLong);
    if (offset + setup.length > size) return Refuse(kOutOfRange);
    return std::nullopt;
}

UsbAnswer HubChip::ReadFrom(PersistentMemory& memory, std::size_t offset, std::span<BYTE> data) {
    if (!memory.Read(offset, data)) return Refuse(kOutOfRange);
    // The hook gets the answer's buffer, not the memory, so what it changes is in this answer and
    // not in what is stored.
    if (m_link.faults) m_link.faults->OnReadBack(data);
    return Done(data.size());
}

UsbAnswer HubChip::ReadMemory(const SetupPacket& setup, std::span<BYTE> data) {
    if (setup.value != 0) return Refuse(kFields);
    if (auto no = PagedRefusal(setup, setup.index, kRamSize)) return *no;
    std::copy_n(m_ram.begin() + setup.index, data.size(), data.begin());
    // The converter's registers answer from the converter, not from RAM.
    const std::pair<std::size_t, BYTE> adc[] = {{kAdcDout0H, m_settings.adcDout0H}, {kAdcDout1L, m_settings.adcDout1L}};
    // Lays the registers over the copied RAM wherever the read covers them. A write to these
    // addresses lands in RAM, but reading them back still gives the settings' values.
    for (auto [address, value] : adc)
        if (address >= setup.index && address < setup.index + data.size()) data[address - setup.index] = value;
    if (m_link.faults) m_link.faults->OnReadBack(data);
    return Done(data.size());
}

UsbAnswer HubChip::WriteMemory(const SetupPacket& setup, std::span<BYTE> data) {
    if (setup.value != 0) return Refuse(kFields);
    if (auto no = PagedRefusal(setup, setup.index, kRamSize)) return *no;
    std::copy(data.begin(), data.end(), m_ram.begin() + setup.index);
    return Done(data.size());
}

UsbAnswer HubChip::ReadEeprom(const SetupPacket& setup, std::span<BYTE> data) {
    if (setup.index != 0) return Refuse(kFields);
    if (auto no = PagedRefusal(setup, setup.value, m_settings.eepromSize)) return *no;
    return ReadFrom(*m_memories.eeprom, setup.value, data);
}

UsbAnswer HubChip::WriteEeprom(const SetupPacket& setup, std::span<BYTE> data) {
    if (setup.index != 0) return Refuse(kFields);
    if (auto no = PagedRefusal(setup, setup.value, m_settings.eepromSize)) return *no;
    m_memories.eeprom->Write(setup.value, data);
    if (!data.empty()) {
        constexpr std::size_t kEepromPage = 8;
        // Counts the 8-byte pages touched, not the bytes: 4 bytes at address 6 reach byte 9, so
        // 9/8 - 6/8 + 1 = 2 pages are charged. The empty check above keeps the size less 1 from
        // wrapping.
        const std::size_t pages = (setup.value + data.size() - 1) / kEepromPage - setup.value / kEepromPage + 1;
        SpendDeviceTime(pages * m_settings.eepromWriteMs * 1000);
    }
    return Done(data.size());
}

UsbAnswer HubChip::ReadEfuse(const SetupPacket& setup, std::span<BYTE> data) {
    if (setup.value != 0) return Refuse(kFields);
    if (auto no = PagedRefusal(setup, setup.index, m_settings.efuseSize)) return *no;
    return ReadFrom(*m_memories.efuse, setup.index, data);
}

// Programming a fuse burns bits; a 0 leaves the fuse as it is.
UsbAnswer HubChip::WriteEfuse(const SetupPacket& setup, std::span<BYTE> data) {
    if (setup.value != 0) return Refuse(kFields);
    if (auto no = PagedRefusal(setup, setup.index, m_settings.efuseSize)) return *no;
    std::vector<BYTE> fuses(data.size());
    // Old and new bits are joined by OR: a fuse byte 05 written with 0A becomes 0F, and writing 00
    // changes nothing.
    m_memories.efuse->Read(setup.index, fuses);
    for (std::size_t i = 0; i < fuses.size(); ++i) fuses[i] |= data[i];
    m_memories.efuse->Write(setup.index, fuses);
    return Done(data.size());
}

UsbAnswer HubChip::ReadFlash(const SetupPacket& setup, std::span<BYTE> data) {
    const std::uint32_t address = FlashAddress(setup);
    if (auto no = PagedRefusal(setup, address, m_settings.flashSize)) return *no;
    return ReadFrom(*m_memories.flash, address, data);
}

UsbAnswer HubChip::WriteFlash(const SetupPacket& setup, std::span<BYTE> data) {
    const std::uint32_t address = FlashAddress(setup);
    if (auto no = PagedRefusal(setup, address, m_settings.flashSize)) return *no;
    // A single-bank chip would overwrite the code it runs, so the host has to reset it into ROM
    // code first.
    if (m_code == Code::Flash && !m_settings.dualBank) return Refuse(kFlashCode);
    const int running = ProtectedBank();
    if (running >= 0 && !data.empty()) {
        const std::size_t base = static_cast<std::size_t>(running) * kBankSize;
        // Both ranges exclude their end, so a write that stops right where the running bank begins
        // does not touch it.
        const bool touches = address < base + kBankSize && base < address + data.size();
        if (touches && !RetiresRunningBank(address, data)) return Refuse(kRunningBank);
        // A write to the first byte of the idle bank erases that whole bank first. The host must
        // therefore send an image's first piece before the others; sending it again later wipes
        // the pieces already there. In ROM code this does not happen and the host uses EraseFlash.
        if (address == (1 - running) * kBankSize) {
            m_memories.flash->Fill(address, kBankSize, 0xFF);
            SpendDeviceTime(m_settings.bankEraseMs * 1000);
        }
    }
    m_memories.flash->Program(address, data);
    if (!data.empty()) {
        // Flash pages are 256 bytes: 32 bytes at 0x00F0 cross into the second page and cost two
        // page writes.
        const std::size_t pages = (address + data.size() - 1) / 256 - address / 256 + 1;
        SpendDeviceTime(pages * m_settings.pageWriteUs);
    }
    return Done(data.size());
}

// The one write into the running bank the chip takes: clearing bits of its
// retire word, so that the next start leaves that bank for the other one.
bool HubChip::RetiresRunningBank(std::size_t address, std::span<const BYTE> data) const {
    const std::size_t base = static_cast<std::size_t>(m_bank) * kBankSize;
    std::vector<BYTE> held(data.size());
    // The address test comes first because address - base is unsigned and would wrap below the
    // bank. The present bytes are read so that the new ones can be compared with them; if they
    // cannot be read, the write is not taken as a retirement.
    return address >= base && m_memories.flash->Read(address, held) && OnlyClearsRetireWord(address - base, held, data);
}

UsbAnswer HubChip::EraseFlash(const SetupPacket& setup, std::span<BYTE>) {
    if (m_level < 1) return Refuse(kLevelOff);
    const bool typeKnown = setup.value == kEraseAllTypes || setup.value == m_settings.flashType;
    if (!typeKnown || setup.index != 0 || setup.length != 0) return Refuse(kFields);
    // Refused on a dual-bank chip as well, since the erase covers the whole flash, the running
    // bank included.
    if (m_code == Code::Flash) return Refuse(kFlashCode);
    // Tested last, so the knob refuses just those erases that would otherwise have run; the flash
    // keeps its contents and no time passes.
    if (m_settings.eraseFails) return Refuse("erase fails (fault knob)");
    m_memories.flash->Fill(0, m_settings.flashSize, 0xFF);
    SpendDeviceTime(m_settings.chipEraseMs * 1000);
    return Done();
}

// ---- CRC and ISP validation: from what the flash holds ----

UsbAnswer HubChip::CrcCheck(const SetupPacket& setup, std::span<BYTE> data) {
    if (m_level < 1) return Refuse(kLevelOff);
    if (LOBYTE(setup.value) != 0 || HIBYTE(setup.value) > 1 || setup.index != 0 || data.empty())
        return Refuse(kFields);
    const int bank = HIBYTE(setup.value);
    // 2 stands for an intact image and 1 for any other. wValue 0x0100 asks for bank 1. The
    // crcAnswer knob replaces the verdict whatever the flash holds.
    data[0] = m_settings.crcAnswer ? *m_settings.crcAnswer : ImageIntact(Bank(bank)) ? 2 : 1;
    return Done(1);
}

UsbAnswer HubChip::IspValidation(const SetupPacket& setup, std::span<BYTE>) {
    if (m_level < 1) return Refuse(kLevelOff);
    if (setup.value > 0xFF || setup.index != 0 || setup.length != 0) return Refuse(kFields);
    // Spent before the verdict, so a failed validation takes as long as a good one.
    SpendDeviceTime(m_settings.ispMs * 1000);
    // Checks the bank an update goes to: with bank 0 running that is bank 1, with bank 1 running
    // it is bank 0. In ROM code or on a single-bank chip it is bank 0.
    const int bank = ProtectedBank() >= 0 ? 1 - m_bank : 0;
    if (m_settings.ispFails || !ImageIntact(Bank(bank))) return Refuse(kNoValidImage);
    return Done();
}

// ---- The hub's I2C master ----

UsbAnswer HubChip::CheckI2cMaster(const SetupPacket& setup, std::span<BYTE>) {
    if (setup.value > 0xFF || setup.index != 0 || setup.length != 0) return Refuse(kFields);
    if (!m_settings.i2cMaster) return Refuse(kNoI2cMaster);
    return Done();
}

std::optional<UsbAnswer> HubChip::I2cConfiguration(const SetupPacket& setup, std::span<BYTE>) {
    // nullopt passes the request on to an older handler; if there is none, Answer refuses it as
    // unknown.
    if ((setup.index & kI2cConfigFlag) == 0) return std::nullopt;
    // Together the tests leave wIndex 0x8080 to 0x80FF.
    if (HIBYTE(setup.index) != 0x80 || (setup.index & 0x80) == 0 || setup.length != 0) return Refuse(kFields);
    if (!m_settings.i2cMaster) return Refuse(kNoI2cMaster);
    m_i2cConfigured = true;
    // The slave address is the high byte of wValue, so 0x5A00 selects 0x5A; the low byte is not
    // looked at.
    m_i2cSlave = HIBYTE(setup.value);
    return Done();
}

std::optional<BYTE> HubChip::I2cSlave() {
    std::lock_guard lock(m_mutex);
    // nullopt until the host has configured the master, and again after a restart, which clears
    // the configuration.
    if (!m_settings.i2cMaster || !m_i2cConfigured) return std::nullopt;
    return m_i2cSlave;
}

UsbAnswer HubChip::I2cTransfer(const SetupPacket&, std::span<BYTE>) {
    if (!m_settings.i2cMaster) return Refuse(kNoI2cMaster);
    if (!m_i2cConfigured) return Refuse(kI2cUnconfigured);
    // The chip has no slave of its own, so its transfers end here at best. A handler added for
    // these requests is asked earlier and can answer in a slave's place.
    return Refuse(kNoI2cSlave);
}

// ---- On the bench ----

BenchError MakeHubChips(Bench& bench, std::map<std::string, std::shared_ptr<HubChip>>* chips) {
    const BenchDescription& d = bench.Description();
    // A bench without a device list is no error; it simply gets no chips.
    if (!d.document.contains("devices") || !d.document["devices"].is_array()) return {};
    const json& devices = d.document["devices"];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const json& device = devices[i];
        // A billboard device of the maker's carries the same chip.
        const std::string kind = device.is_object() ? device.value("kind", "") : "";
        // So does the maker's HID bridge, as its own controller.
        if (kind != "makerHub" && kind != "billboard" && kind != "hid") continue;
        const std::string id = device.value("id", "");
        const NodePlan* plan = PlanOf(d.nodes, id);
        if (!plan) continue;
        WORD vendorId = 0;
        if (kind != "makerHub" && (plan->node.hardwareIds.empty() ||
                                    !HexAfter(plan->node.hardwareIds[0], L"VID_", &vendorId) ||
                                    vendorId != kMakerVendorId))
            continue;  // another vendor's billboard device knows none of our requests
        HubChipSettings settings;
        if (!plan->node.hardwareIds.empty()) {
            // The hardware id supplies the starting values, chipId and productId both from PID_.
            // The device's "chip" object is read after this, so its keys win.
            HexAfter(plan->node.hardwareIds[0], L"PID_", &settings.chipId);
            HexAfter(plan->node.hardwareIds[0], L"VID_", &settings.vendorId);
            HexAfter(plan->node.hardwareIds[0], L"PID_", &settings.productId);
            HexAfter(plan->node.hardwareIds[0], L"REV_", &settings.version);
        }
        if (device.contains("chip")) {
            const std::string place = "/devices/" + std::to_string(i) + "/chip";
            if (HubChipSettingsError e = ParseHubChipSettings(device["chip"], place, &settings))
                return {d.name + ": " + e.place + ": " + e.what};
        }
        HubChip::Memories memories;
        struct Want {
            std::shared_ptr<PersistentMemory>* memory;
            const char* name;
            std::size_t size;
            BYTE fill;
        };
        // Size and first contents of each memory. The efuse starts at 00 because programming sets
        // bits, while flash and EEPROM start at FF, the erased state.
        const Want wants[] = {{&memories.flash, "flash", settings.flashSize, 0xFF},
                              {&memories.eeprom, "eeprom", settings.eepromSize, 0xFF},
                              {&memories.efuse, "efuse", settings.efuseSize, 0x00}};
        for (const Want& want : wants) {
            std::string error;
            *want.memory = bench.Memory(id, want.name, want.size, want.fill, &error);
            if (!*want.memory) return {d.name + ": " + error};
        }
        // A new chip that the bench has run flash code holds its default
        // image in the bank it runs.
        if (settings.flashCode && memories.flash->Fresh()) {
            std::vector<BYTE> image = MakeStampedImage(kImageMinLength, settings.chipId);
            image[kVersionAt] = HIBYTE(settings.version);
            image[kVersionAt + 1] = LOBYTE(settings.version);
            // The version bytes changed after MakeStampedImage had stamped the image, so it is
            // stamped again before it goes to the flash.
            StampImage(image);
            memories.flash->Write(static_cast<std::size_t>(settings.runningBank) * HubChip::kBankSize, image);
        }
        (*chips)[id] = std::make_shared<HubChip>(std::move(settings), std::move(memories));
    }
    return {};
}

void AttachHubChips(DeviceTree& tree, const std::vector<NodePlan>& plans,
                    const std::map<std::string, std::shared_ptr<HubChip>>& chips) {
    // Weak, because the chip's link is reachable from the tree through the handler set below; a
    // shared pointer would have the tree keep itself alive.
    std::weak_ptr<DeviceTree> weakTree = tree.weak_from_this();
    for (const auto& [id, chip] : chips) {
        const NodePlan* plan = PlanOf(plans, id);
        // Chips whose model takes no vendor handler this way are left unconnected here.
        auto face = std::dynamic_pointer_cast<UsbHubFace>(tree.Model(id));
        if (!plan || !face) continue;
        HubChip::BusLink link;
        link.leave = [weakTree, id = id] {
            // The node is looked up at the moment of the reset. Once the tree is gone, the call
            // does nothing.
            if (auto t = weakTree.lock()) t->Reset(t->DevInstOf(id));
        };
        link.backAfterMs = std::uint64_t{plan->resetLeaveMs} + plan->resetReturnMs;
        link.faults = plan->faults;
        // Connected before the handler is set, so even the first request that resets the chip
        // finds its link in place.
        chip->Connect(std::move(link));
        face->SetVendorHandler(
            [chip = chip](const SetupPacket& setup, std::span<BYTE> data) { return chip->Answer(setup, data); });
    }
}

}  // namespace sim
