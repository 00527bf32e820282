/*
 * Simulates a PD controller chip with two flashes, RAM and optional fuses, and builds such chips
 * from the bench's JSON. Hosts reach it by SMBus blocks, by vendor messages on the CC line or by
 * PD firmware update, and these paths share one state under one mutex. An SMBus command takes
 * effect inside the block write, which leaves an answer, a busy time and perhaps read-back bytes
 * for the host to poll and then fetch. A reset drops the volatile state, and the flash contents
 * then decide which bank runs.
 */
#include "sim/pd_controller.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/device_time.h"
#include "sim/firmware_image.h"

namespace sim {

namespace {

constexpr WORD kVid = 0xE4A2;
constexpr DWORD kBankSize = 0x20000;
constexpr DWORD kSmallBankSize = 0x10000;
constexpr std::size_t kRamSize = 0x10000;
constexpr std::size_t kPhySize = 0x100;
constexpr std::size_t kIcStatusSize = 32;
constexpr std::size_t kFlashWriteMax = 61;
constexpr std::size_t kRamWriteMax = 29;
constexpr std::size_t kReadMax = 63;
constexpr std::size_t kVdmFlashMax = 4096;
constexpr std::size_t kVdmRamMax = 20;
constexpr std::size_t kPdfuBlockMax = 4096;
constexpr std::size_t kPdfuInitiateSize = 8;
// The chip's receive buffer: three header bytes and 61 data bytes.
constexpr std::size_t kReceiveBuffer = 64;

// SMBus commands.
constexpr BYTE kEnableOrSelect = 0x01;
constexpr BYTE kToRom = 0x02;
constexpr BYTE kErase = 0x03;
constexpr BYTE kToFlash = 0x05;
constexpr BYTE kCommand07 = 0x07;
constexpr BYTE kDownloadMode = 0x10;
constexpr BYTE kIsp = 0x16;
constexpr BYTE kRamWrite = 0x18;
constexpr BYTE kClock = 0x1C;
constexpr BYTE kCrc = 0x35;
constexpr BYTE kRamRead = 0x38;
constexpr BYTE kIcStatusRead = 0x3A;
constexpr BYTE kPhyRead = 0x3B;
// Tells the two uses of command 0x01 apart: a flash selection begins with 0x04, a level change
// with the low byte of the VID, 0xA2.
constexpr BYTE kSelectMarker = 0x04;

// Flash write and read windows: command → base address.
struct Window {
    BYTE command;
    // Added to the 16-bit offset of the block, which alone reaches only 64 KB: command 0x06 with
    // offset 0x1234 means flash address 0x11234.
    DWORD base;
};
constexpr Window kWriteWindows[] = {{0x04, 0x00000}, {0x06, 0x10000}, {0x13, 0x20000}, {0x14, 0x30000}};
constexpr Window kReadWindows[] = {{0x24, 0x00000}, {0x26, 0x10000}, {0x33, 0x20000}, {0x34, 0x30000},
                                   {0x32, 0x40000}, {0x37, 0x50000}, {0x3E, 0x60000}, {0x2F, 0x70000}};

const Window* FindWindow(std::span<const Window> windows, BYTE command) {
    for (const Window& w : windows)
        if (w.command == command) return &w;
    return nullptr;
}

// These commands take an offset and a length and leave their result in the read-back buffer. A
// command added here also needs its case in Reading, whose default branch answers with the PHY
// registers.
bool IsReading(BYTE command) {
    return FindWindow(kReadWindows, command) || command == kCrc || command == kRamRead ||
           command == kIcStatusRead || command == kPhyRead;
}

// An unknown command is not acknowledged at all, whereas a known one with a bad payload is
// acknowledged and then answered as refused. The host sees two different failures, so a new
// command has to be listed here as well as in Command.
bool IsKnown(BYTE command) {
    switch (command) {
    case kEnableOrSelect: case kToRom: case kErase: case kToFlash: case kCommand07:
    case kDownloadMode: case kIsp: case kRamWrite: case kClock:
        return true;
    default:
        return FindWindow(kWriteWindows, command) || IsReading(command);
    }
}

// Commands a chip takes while its vendor commands are off.
bool OpenToAll(BYTE command) { return command == kToRom || command == kToFlash || command == kIcStatusRead; }

// Low byte first: A2 E4 reads as 0xE4A2. The span must hold at least two bytes; callers check that
// beforehand.
WORD Word(std::span<const BYTE> b) { return static_cast<WORD>(b[0] | b[1] << 8); }

// VDM commands (the hub's request codes).
constexpr BYTE kVdmEnable = 0xA0, kVdmToRom = 0xA1, kVdmErase = 0xA2, kVdmWrite = 0xA3, kVdmRead = 0xA4,
               kVdmToFlash = 0xA5, kVdmIcStatus = 0xA6, kVdmClock = 0xA7, kVdmRamRead = 0xA8, kVdmRamWrite = 0xA9,
               kVdmSelect = 0xAC;

bool VdmOpenToAll(BYTE command) {
    return command == kVdmEnable || command == kVdmToRom || command == kVdmToFlash || command == kVdmIcStatus;
}

// PD firmware-update request types.
constexpr BYTE kGetFwId = 0x81, kInitiate = 0x82, kData = 0x83, kValidate = 0x85;

// Both words go into the trace low byte first: value 0x0300 with index 0xE4A2 is recorded as 00 03
// A2 E4.
std::vector<BYTE> Header(WORD value, WORD index) {
    return {LOBYTE(value), HIBYTE(value), LOBYTE(index), HIBYTE(index)};
}

// ---- Reading a bench entry ----

struct Refusal {
    std::string message;
};

// A view of one JSON object together with its path in the document, so that each refusal can name
// the exact place. The constructor refuses anything but an object, which lets the other methods
// look up keys without testing again. It keeps a reference, so the JSON must outlive it.
class Entry {
public:
    Entry(const nlohmann::json& object, std::string at) : m_object(object), m_at(std::move(at)) {
        if (!object.is_object()) throw Refusal{m_at + ": expected an object"};
    }
    void Allow(const std::set<std::string>& keys) const {
        for (const auto& [key, value] : m_object.items())
            if (!keys.count(key)) throw Refusal{Place(key) + ": unknown key \"" + key + "\""};
    }
    bool Has(const std::string& key) const { return m_object.contains(key); }
    const nlohmann::json& At(const std::string& key) const { return m_object.at(key); }
    std::string Place(const std::string& key) const { return m_at + "/" + key; }

    bool Bool(const std::string& key, bool otherwise) const {
        if (!Has(key)) return otherwise;
        if (!At(key).is_boolean()) throw Refusal{Place(key) + ": expected true or false"};
        return At(key).get<bool>();
    }
    // The fallback is returned without a range check. A caller can therefore pass a value outside
    // the range to learn that the key was absent, as the parsing of "crcAnswer" does.
    std::uint64_t Number(const std::string& key, std::uint64_t min, std::uint64_t max, std::uint64_t otherwise) const {
        if (!Has(key)) return otherwise;
        return NumberOf(At(key), Place(key), min, max);
    }
    std::string String(const std::string& key, const std::string& otherwise) const {
        if (!Has(key)) return otherwise;
        if (!At(key).is_string()) throw Refusal{Place(key) + ": expected a string"};
        return At(key).get<std::string>();
    }
    unsigned Hex(const std::string& key, int digits, unsigned otherwise) const {
        if (!Has(key)) return otherwise;
        std::string text = String(key, "");
        // The length must match exactly, so "4" is refused where two digits are wanted and "04" is
        // accepted. Checking every character also keeps out signs and a "0x" prefix, which
        // std::stoul would take.
        bool ok = static_cast<int>(text.size()) == digits;
        for (char c : text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        if (!ok)
            throw Refusal{Place(key) + ": expected " + std::to_string(digits) + " hexadecimal digits, got \"" + text +
                          "\""};
        return static_cast<unsigned>(std::stoul(text, nullptr, 16));
    }

    static std::uint64_t NumberOf(const nlohmann::json& v, const std::string& place, std::uint64_t min,
                                  std::uint64_t max) {
        // A JSON value built in code may hold a non-negative number in a signed type, so that is
        // accepted too. Negative values are turned away before the conversion to unsigned, which
        // would make them huge.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
            throw Refusal{place + ": expected a whole number from " + std::to_string(min) + " to " +
                          std::to_string(max)};
        std::uint64_t n = v.get<std::uint64_t>();
        if (n < min || n > max)
            throw Refusal{place + ": " + std::to_string(n) + " is outside " + std::to_string(min) + " to " +
                          std::to_string(max)};
        return n;
    }

private:
    const nlohmann::json& m_object;
    std::string m_at;
};

void ParseFaults(const Entry& e, PdControllerSettings* s) {
    e.Allow({"failRequest", "corruptReadBack", "neverReady", "crcAnswer", "validateFails", "icStatus", "badFlash"});
    if (e.Has("badFlash")) {
        // [{"at": <address>, "length": <bytes>, "refuse": "read" | "write" | "both"}, ...]
        const auto& list = e.At("badFlash");
        if (!list.is_array()) throw Refusal{e.Place("badFlash") + ": expected a list of flash ranges"};
        for (std::size_t i = 0; i < list.size(); ++i) {
            Entry range(list[i], e.Place("badFlash") + "/" + std::to_string(i));
            range.Allow({"at", "length", "refuse"});
            PdControllerSettings::BadRange bad;
            bad.at = static_cast<DWORD>(range.Number("at", 0, 0xFFFFFF, 0));
            bad.length = static_cast<DWORD>(range.Number("length", 1, 0x1000000, 1));
            const std::string refuse = range.String("refuse", "both");
            if (refuse != "read" && refuse != "write" && refuse != "both")
                throw Refusal{range.Place("refuse") + ": expected read, write or both, got \"" + refuse + "\""};
            // Each flag is set unless the text names only the other direction: "read" gives reads
            // alone, "write" gives writes alone, and "both", also the default, gives the two.
            bad.reads = refuse != "write";
            bad.writes = refuse != "read";
            s->badFlash.push_back(bad);
        }
    }
    if (e.Has("failRequest")) {
        const auto& list = e.At("failRequest");
        if (!list.is_array()) throw Refusal{e.Place("failRequest") + ": expected a list of request numbers"};
        for (std::size_t i = 0; i < list.size(); ++i)
            s->faults->FailRequest(Entry::NumberOf(list[i], e.Place("failRequest") + "/" + std::to_string(i), 1,
                                                   UINT64_MAX),
                                   1);
    }
    if (e.Has("corruptReadBack")) {
        Entry c(e.At("corruptReadBack"), e.Place("corruptReadBack"));
        c.Allow({"n", "xor", "index"});
        s->faults->CorruptReadBack(c.Number("n", 0, UINT64_MAX, 0), static_cast<BYTE>(c.Number("xor", 1, 255, 0xFF)),
                                   c.Number("index", 0, kReadMax - 1, 0));
    }
    s->neverReady = e.Bool("neverReady", false);
    // 1000 lies outside the allowed 0 to 255 and so marks an absent key. It becomes -1, which
    // makes the chip work out its CRC answer from the flash; an explicit 0 remains a forced
    // answer.
    s->crcAnswer = static_cast<int>(e.Number("crcAnswer", 0, 255, 1000));
    if (s->crcAnswer == 1000) s->crcAnswer = -1;
    s->validateFails = e.Bool("validateFails", false);
    if (e.Has("icStatus")) {
        // {"<byte index>": "<two hexadecimal digits>", ...}
        Entry fixed(e.At("icStatus"), e.Place("icStatus"));
        for (const auto& [key, value] : e.At("icStatus").items()) {
            // Starts just past the last valid index, so a key that is not one or two decimal
            // digits fails the test below without being converted. The entry "7": "1F" fixes
            // status byte 7 to 0x1F.
            std::size_t index = kIcStatusSize;
            bool ok = !key.empty() && key.size() <= 2;
            for (char c : key) ok = ok && std::isdigit(static_cast<unsigned char>(c));
            if (ok) index = std::stoul(key);
            if (!ok || index >= kIcStatusSize)
                throw Refusal{fixed.Place(key) + ": expected a byte index from 0 to " +
                              std::to_string(kIcStatusSize - 1)};
            s->fixedIcStatus[index] = static_cast<BYTE>(fixed.Hex(key, 2, 0));
        }
    }
}

}  // namespace

std::string ParsePdControllerSettings(const nlohmann::json& object, const std::string& place,
                                      const std::string& defaultId, PdControllerSettings* out) {
    try {
        Entry e(object, place);
        e.Allow({"id", "address", "cc", "code", "chipId", "version", "dualBank", "icFlags", "mode", "kernel", "pullUp",
                 "flashSize", "busyPolls",
                 "resetDelayMs", "chipEraseMs", "pageWriteUs", "ispMs", "validateMs", "faults", "efuse", "sub"});
        // Everything is collected in a local object and moved to the caller at the very end, so a
        // refused entry leaves the caller's settings as they were.
        PdControllerSettings s;
        s.id = e.String("id", defaultId);
        bool idOk = !s.id.empty();
        for (char c : s.id) idOk = idOk && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        if (!idOk) throw Refusal{e.Place("id") + ": expected letters, digits, '-' or '_', got \"" + s.id + "\""};
        if (!e.Has("address")) throw Refusal{e.Place("address") + ": missing"};
        s.address = static_cast<BYTE>(e.Hex("address", 2, 0));
        if (s.address & 1)
            throw Refusal{e.Place("address") + ": expected the 8-bit form of an address (bit 0 clear), got \"" +
                          e.String("address", "") + "\""};
        s.onCc = e.Bool("cc", false);
        std::string code = e.String("code", "flash");
        if (code != "flash" && code != "rom") throw Refusal{e.Place("code") + ": expected flash or rom, got \"" + code + "\""};
        s.flashCode = code == "flash";
        s.chipId = static_cast<WORD>(e.Hex("chipId", 4, s.chipId));
        s.version = static_cast<WORD>(e.Hex("version", 4, s.version));
        s.dualBank = e.Bool("dualBank", false);
        // Bit 1 reports a dual-bank chip and IcStatus sets it from dualBank. Clearing it here
        // keeps the two settings from contradicting each other: 7 is stored as 5.
        s.icFlags = static_cast<BYTE>(e.Number("icFlags", 0, 255, 0)) & static_cast<BYTE>(~0x02);
        s.mode = static_cast<BYTE>(e.Number("mode", 0, 255, 0));
        s.kernel = static_cast<BYTE>(e.Number("kernel", 0, 255, 0));
        s.pullUp = e.Bool("pullUp", false);
        // The lower limit is room for two banks of 128 KB, so bank arithmetic stays inside the
        // flash for either bank size.
        s.flashSize = e.Number("flashSize", 0x40000, 0x1000000, s.flashSize);
        if (s.flashSize % 0x10000)
            throw Refusal{e.Place("flashSize") + ": expected a whole number of 64 KB windows, got " +
                          std::to_string(s.flashSize)};
        s.busyPolls = e.Number("busyPolls", 0, 1000000, 0);
        s.resetDelayMs = e.Number("resetDelayMs", 0, 60000, s.resetDelayMs);
        s.chipEraseMs = e.Number("chipEraseMs", 0, 600000, s.chipEraseMs);
        s.pageWriteUs = e.Number("pageWriteUs", 0, 1000000, s.pageWriteUs);
        s.ispMs = e.Number("ispMs", 0, 600000, s.ispMs);
        s.validateMs = e.Number("validateMs", 0, 600000, s.validateMs);
        if (e.Has("faults")) ParseFaults(Entry(e.At("faults"), e.Place("faults")), &s);
        if (e.Has("efuse")) {
            const std::string wrong = ParseCcEfuseSettings(e.At("efuse"), e.Place("efuse"), &s.efuse);
            if (!wrong.empty()) throw Refusal{wrong};
        }
        if (e.Has("sub")) {
            const nlohmann::json& entry = e.At("sub");
            // Built only for its constructor, which throws when the entry is no object; the key
            // lookups that follow rely on that.
            const Entry subEntry(entry, e.Place("sub"));  // refuses what is no object
            (void)subEntry;
            if (entry.contains("sub")) throw Refusal{e.Place("sub") + "/sub: a sub device carries none of its own"};
            if (entry.contains("cc")) throw Refusal{e.Place("sub") + "/cc: a sub device has no CC line"};
            // The address is filled in on a copy because the document is read-only here. The
            // recursion below goes one level deep at most, since a nested "sub" has been refused
            // above.
            nlohmann::json withAddress = entry;
            if (!withAddress.contains("address")) withAddress["address"] = "D4";
            auto sub = std::make_shared<PdControllerSettings>();
            const std::string wrong = ParsePdControllerSettings(withAddress, e.Place("sub"), s.id + "-sub", sub.get());
            if (!wrong.empty()) throw Refusal{wrong};
            // Only an explicit id can clash, because the default adds "-sub" to the parent's.
            // Chips keep their memories under their id, so parent and sub device must differ.
            if (sub->id == s.id) throw Refusal{e.Place("sub") + "/id: the sub device needs an id of its own"};
            s.sub = std::move(sub);
        }
        *out = std::move(s);
        return {};
    } catch (const Refusal& r) {
        return r.message;
    }
}

PdController::PdController(PdControllerSettings settings, std::shared_ptr<PersistentMemory> flash0,
                           std::shared_ptr<PersistentMemory> flash1)
    : m_settings(std::move(settings)), m_flash{std::move(flash0), std::move(flash1)}, m_ram(kRamSize, 0) {
    if (!m_settings.faults) m_settings.faults = std::make_shared<FaultKnobs>();
    // The flashes must already hold their contents, since Boot looks for an image in them at once.
    // A chip set to ROM code skips this, and an image is looked for only when a command sends it
    // to flash code.
    if (m_settings.flashCode) Boot();
}

// ---- SMBus face ----

void PdController::AttachSub(std::shared_ptr<PdController> sub) {
    std::lock_guard lock(m_mutex);
    m_sub = std::move(sub);
}

bool PdController::HandingToSub() const {
    std::lock_guard lock(m_mutex);
    return HandsToSubLocked();
}

bool PdController::HandsToSubLocked() const {
    // The last download-mode block must be three bytes with a nonzero first byte and the sub
    // device's 8-bit address second: 01 D4 00 hands over to a sub device at D4, and a first byte
    // of 0 ends it. The caller holds m_mutex; HandingToSub is the variant that takes it.
    return m_sub && m_dlMode.size() == 3 && m_dlMode[0] != 0 && m_dlMode[1] == m_sub->Settings().address;
}

bool PdController::WriteBlock(BYTE command, std::span<const BYTE> bytes) {
    m_trace.Record(m_writeKind, command, bytes);
    std::unique_lock lock(m_mutex);
    // Download mode itself is kept by this chip, otherwise the host could not end the handover.
    // The choice is remembered because the polls and the read block that follow carry nothing to
    // tell which device they belong to.
    m_lastToSub = command != kDownloadMode && HandsToSubLocked();
    if (m_lastToSub) {
        // The sub device answers for itself, in its own time.
        const std::shared_ptr<PdController> sub = m_sub;
        // The lock is released before the call so that this chip is not blocked while the sub
        // device works; the local pointer keeps the sub device alive meanwhile.
        lock.unlock();
        return sub->WriteBlock(command, bytes);
    }
    // These cases are not acknowledged: they change neither the last answer nor the read-back
    // bytes, and they do not count as requests for the injected faults.
    if (Away() || Busy() || !IsKnown(command) || bytes.size() > kReceiveBuffer) return false;
    m_readBack.clear();
    // An injected failure skips the command entirely, so no state changes, but the block is still
    // acknowledged and the host learns of the refusal by polling.
    const bool failed = m_settings.faults->OnRequest().error != 0;
    std::uint64_t workUs = 0;
    const bool ok = !failed && Command(command, bytes, &workUs);
    m_answer = ok ? kSmbusDone : kSmbusRefused;
    // Work time counts even when the command was refused: an ISP command that finds no intact
    // image keeps the chip busy for its full time before the refusal can be read.
    if (workUs) {
        // The command goes on after the block: the chip answers busy until
        // its work is done.
        m_busyUntilUs = DeviceNowUs() + workUs;
        m_busyLeft = m_settings.busyPolls;
        m_stuck = m_settings.neverReady;
    }
    return true;
}

bool PdController::ReadBlock(BYTE command, std::span<BYTE> out, std::size_t* count) {
    m_trace.Record(m_readKind, {command, static_cast<BYTE>(std::min<std::size_t>(out.size(), 255))});
    std::unique_lock lock(m_mutex);
    if (m_lastToSub && m_sub) {
        const std::shared_ptr<PdController> sub = m_sub;
        lock.unlock();
        return sub->ReadBlock(command, out, count);
    }
    *count = 0;
    // Only the read-back command returns data, and not before the work is done. The buffer is kept
    // after a read, so the same bytes can be fetched again until a new command is accepted or the
    // chip resets.
    if (command != kSmbusReadBack || Away() || Busy()) return false;
    *count = std::min(out.size(), m_readBack.size());
    std::copy_n(m_readBack.begin(), *count, out.begin());
    return true;
}

bool PdController::ReceiveByte(BYTE* value) {
    std::unique_lock lock(m_mutex);
    if (m_lastToSub && m_sub) {
        const std::shared_ptr<PdController> sub = m_sub;
        lock.unlock();
        return sub->ReceiveByte(value);
    }
    if (Busy()) {
        // The extra busy polls are used up only once the work time has passed. With 10 ms of work
        // and busyPolls 2, each poll within the 10 ms answers busy, then two more do, and the next
        // one gets the real answer.
        if (m_busyLeft && DeviceNowUs() >= m_busyUntilUs) --m_busyLeft;
        *value = kSmbusBusy;
    } else {
        *value = m_answer;
    }
    return true;
}

// The chip is busy for as long as one of the three reasons lasts. When m_stuck is set, passing
// time does not help, which is how a chip that never gets ready is played. The caller holds
// m_mutex.
bool PdController::Busy() const { return m_stuck || m_busyLeft != 0 || DeviceNowUs() < m_busyUntilUs; }

bool PdController::Allowed(BYTE command, std::span<const BYTE> b) const {
    // At level 0 only the reset commands and the status read get through, plus the level change
    // tested below, without which a host could not raise the level.
    if (m_level != 0 || OpenToAll(command)) return true;
    // Vendor-command enable itself, but not the flash selection that
    // shares its command.
    return command == kEnableOrSelect && !b.empty() && b[0] != kSelectMarker;
}

bool PdController::Reading(BYTE command, std::span<const BYTE> b) {
    // Every read carries exactly offset low, offset high and length. On success the bytes wait in
    // m_readBack for the read block; an accepted write block has emptied it beforehand, so a
    // refused read leaves nothing old to fetch.
    if (b.size() != 3 || b[2] > kReadMax) return false;
    const WORD at = Word(b);
    const std::size_t length = b[2];
    if (const Window* w = FindWindow(kReadWindows, command)) return FlashRead(w->base + at, length, &m_readBack);
    switch (command) {
    case kRamRead:
        return RamRead(at, length, &m_readBack);
    case kIcStatusRead:
        if (at != 0) return false;
        m_readBack = IcStatus(length);
        return true;
    case kCrc:
        // wIndex: the bank (0 or 1) in its high byte, the selector low.
        if (b[1] > 1 || length != 1) return false;
        m_readBack.assign(length, 0);
        m_readBack[0] = CrcAnswer(b[1]);
        return true;
    // Only the PHY read gets here, since the caller passes nothing but reading commands and the
    // others have their cases above.
    default: {
        // PHY registers: the vendor id and chip id, then zeros.
        if (at + length > kPhySize) return false;
        std::vector<BYTE> phy(kPhySize, 0);
        phy[0] = LOBYTE(kVid), phy[1] = HIBYTE(kVid), phy[2] = LOBYTE(m_settings.chipId),
        phy[3] = HIBYTE(m_settings.chipId);
        m_readBack.assign(phy.begin() + at, phy.begin() + at + length);
        return true;
    }
    }
}

// The commands that carry the VID and a value come in two forms: the three
// bytes of the tunnel, and the block every EC and PCH host builds (the VID
// as the address word, the value as the length byte, then that many data
// bytes: 0x01 and zeros, which the chip does not use).
static bool VidForm(std::span<const BYTE> b) {
    // Shorter than the VID and the value: nothing to judge.
    if (b.size() < 3) return false;
    if (b.size() == 3) return true;
    // The value doubles as the count of data bytes, so value 3 is the six bytes A2 E4 03 01 00 00.
    // A value of 0 has no data and has already passed as the three-byte form.
    if (b.size() != 3u + b[2] || b[3] != 0x01) return false;
    return std::all_of(b.begin() + 4, b.end(), [](BYTE x) { return x == 0; });
}

// Each command's payload as the command set gives it; anything else is
// refused, so a host that builds a field wrongly finds out.
bool PdController::Command(BYTE command, std::span<const BYTE> b, std::uint64_t* workUs) {
    // Permission is settled before the payload is looked at, so at level 0 a closed command is
    // refused whether or not it is well formed.
    if (!Allowed(command, b)) return false;
    if (const Window* w = FindWindow(kWriteWindows, command)) {
        // The length byte has to agree with the bytes really sent: a full write of 61 data bytes
        // is a block of 64. The size is tested first because b[2] is read from it.
        if (b.size() < 3 || b.size() != 3u + b[2] || b[2] > kFlashWriteMax) return false;
        return FlashWrite(w->base + Word(b), b.subspan(3), workUs);
    }
    if (IsReading(command)) return Reading(command, b);
    // Computed once for all cases and safe for short blocks. VidForm checks only the shape of the
    // block, so cases that need the VID must test this flag as well.
    const bool vid = b.size() >= 2 && Word(b) == kVid;
    switch (command) {
    case kEnableOrSelect:
        if (!VidForm(b)) return false;
        // The block 04 01 00 selects flash 1 and 04 00 00 flash 0; this leaves the vendor level
        // alone. The selection decides which flash later reads, writes and checks use.
        if (b[0] == kSelectMarker) {
            if (b[1] > 1 || b[2] != 0) return false;
            m_selected = b[1];
            return true;
        }
        // The levels hosts use: off, on, and 3 for flash work.
        if (!vid || (b[2] != 0 && b[2] != 1 && b[2] != 3)) return false;
        m_level = b[2];
        return true;
    case kToRom:
        if (!VidForm(b) || !vid) return false;
        // The restart also drops the vendor level to 0, so a host that wants to go on in ROM code
        // has to enable vendor commands again.
        Restart(false);
        return true;
    case kToFlash:
        if (!VidForm(b) || !vid || b[2] != 1) return false;
        Restart(true);
        return true;
    case kErase:
        // Erase runs last in the condition, after the form has been accepted, because it changes
        // the flash. The bytes are gone at once; the time set below only keeps the chip busy
        // afterwards.
        if (!VidForm(b) || !vid || !Erase(b[2])) return false;
        *workUs = m_settings.chipEraseMs * 1000;
        return true;
    case kCommand07:
        if (b.size() > 1) return false;  // one byte, as hosts send it
        m_command07.assign(b.begin(), b.end());
        return true;
    case kDownloadMode:
        if (b.size() != 3) return false;
        m_dlMode.assign(b.begin(), b.end());
        return true;
    case kIsp:
        // The tunnel's one flag byte, or the EC and PCH hosts' block with
        // address 0 and no data (flag 0).
        if (!(b.size() == 1 && b[0] <= 1) && !(b.size() == 3 && b[0] == 0 && b[1] == 0 && b[2] == 0)) return false;
        *workUs = m_settings.ispMs * 1000;
        return Isp();
    case kRamWrite:
        if (b.size() < 3 || b.size() != 3u + b[2] || b[2] > kRamWriteMax) return false;
        return RamWrite(Word(b), b.subspan(3));
    case kClock:
        if (b.size() != 1) return false;
        m_clock = b[0];
        return true;
    default:
        return false;
    }
}

// ---- Flash, memory, status ----

bool PdController::MayProgram(DWORD address, std::span<const BYTE> data) const {
    // In ROM code neither flash is being executed from, and the flash that is not running is free
    // too, so no bank rule applies.
    if (m_bank < 0 || m_selected != m_runFlash) return true;
    if (!m_settings.dualBank) return false;
    // With bank 0 of 128 KB running, writes are taken from 0x20000 to 0x3FFFF. A block that starts
    // there but runs past the end does not fit and falls through to the last test.
    const DWORD other = static_cast<DWORD>(1 - m_bank) * BankSize();
    if (address >= other && address + data.size() <= other + BankSize()) return true;
    return RetiresRunningBank(address, data);
}

// The one write into the running bank the chip takes: clearing bits of its
// tag word, so that the host can make the next reset boot the other bank.
bool PdController::RetiresRunningBank(DWORD address, std::span<const BYTE> data) const {
    const DWORD base = static_cast<DWORD>(m_bank) * BankSize();
    // The present contents are needed because the rule compares old and new bytes. The address is
    // made relative to the bank, so the same rule serves both banks.
    std::vector<BYTE> held(data.size());
    return address >= base && m_flash[m_runFlash]->Read(address, held) &&
           OnlyClearsRetireWord(address - base, held, data);
}

bool PdController::Bad(DWORD address, std::size_t length, bool write) const {
    // Two half-open ranges overlap when each starts before the other ends. For a bad range of 16
    // bytes at 0x1000, two bytes at 0x0FFF touch it, while one byte there does not.
    for (const auto& bad : m_settings.badFlash)
        if ((write ? bad.writes : bad.reads) && address < bad.at + bad.length && bad.at < address + length) return true;
    return false;
}

bool PdController::FlashWrite(DWORD address, std::span<const BYTE> data, std::uint64_t* workUs) {
    if (data.empty()) return true;
    // All refusals come before the first change, so a refused write leaves the flash as it was.
    if (address + data.size() > m_settings.flashSize || !MayProgram(address, data) || Bad(address, data.size(), true))
        return false;
    PersistentMemory& flash = *m_flash[m_selected];
    // A write to the first address of the bank that is not running erases that whole bank first.
    // An image must therefore be sent from its start onward: a first block sent later would wipe
    // what came before it, and repeating that block does the same.
    if (m_bank >= 0 && m_selected == m_runFlash && address == static_cast<DWORD>(1 - m_bank) * BankSize()) {
        // The time added for this is the bank's share of a full erase: with a 256 KB flash and 128
        // KB banks, half of chipEraseMs.
        flash.Fill(address, BankSize(), 0xFF);
        *workUs += m_settings.chipEraseMs * 1000 / (m_settings.flashSize / BankSize());
    }
    flash.Program(address, data);
    // Counts the 256-byte pages touched, not the bytes: 32 bytes at 0xF0 end at 0x10F and cost two
    // pages. Empty data has returned earlier, so the subtraction of 1 cannot underflow.
    const std::size_t pages = (address + data.size() - 1) / 256 - address / 256 + 1;
    SpendDeviceTime(pages * m_settings.pageWriteUs);
    return true;
}

bool PdController::FlashRead(DWORD address, std::size_t length, std::vector<BYTE>* out) {
    if (address + length > m_settings.flashSize || Bad(address, length, false)) return false;
    out->assign(length, 0);
    m_flash[m_selected]->Read(address, *out);
    // Injected corruption is applied to the copy being returned, so the flash itself stays intact
    // and a second read can come out right.
    m_settings.faults->OnReadBack(*out);
    return true;
}

bool PdController::Erase(BYTE type) {
    // A running chip cannot erase the flash it executes from; in ROM code both may be erased. A
    // successful erase also selects that flash, so writes that follow go to it without a separate
    // select command.
    if (type > 1 || (type == m_runFlash && m_bank >= 0)) return false;
    m_flash[type]->Fill(0, m_settings.flashSize, 0xFF);
    m_selected = type;
    return true;
}

bool PdController::RamWrite(DWORD address, std::span<const BYTE> data) {
    if (address + data.size() > kRamSize) return false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const DWORD at = address + static_cast<DWORD>(i);
        // Addresses that belong to the fuse block go to it and not to RAM, byte by byte, so one
        // block may span both. Without fuses attached, the same addresses are ordinary RAM.
        if (m_efuse && CcEfuse::Owns(at))
            m_efuse->Write(at, data[i]);
        else
            m_ram[at] = data[i];
    }
    return true;
}

bool PdController::RamRead(DWORD address, std::size_t length, std::vector<BYTE>* out) const {
    if (address + length > kRamSize) return false;
    out->assign(m_ram.begin() + address, m_ram.begin() + address + length);
    for (std::size_t i = 0; i < length; ++i) {
        const DWORD at = address + static_cast<DWORD>(i);
        // Overlays the fuse block's current values on the copy taken from RAM, matching the split
        // made in RamWrite.
        if (m_efuse && CcEfuse::Owns(at)) (*out)[i] = m_efuse->Read(at);
    }
    return true;
}

void PdController::AttachEfuse(std::shared_ptr<PersistentMemory> fuses) {
    std::lock_guard lock(m_mutex);
    m_efuse = std::make_shared<CcEfuse>(m_settings.efuse, std::move(fuses));
}

std::vector<BYTE> PdController::IcStatus(std::size_t length) const {
    // Built at full size even for a shorter request, because the fixed positions below and the
    // overrides index up to byte 31; the result is cut to the requested length at the end.
    std::vector<BYTE> s(std::max(length, kIcStatusSize), 0);
    s[0] = m_bank >= 0 ? 1 : 0;
    s[1] = m_level;
    // Flash code reports the version read from its image at boot, ROM code the one from the
    // settings. It is stored high byte first, unlike the VID and chip id below.
    const WORD version = m_bank >= 0 ? m_runningVersion : m_settings.version;
    s[3] = HIBYTE(version);
    s[4] = LOBYTE(version);
    s[9] = LOBYTE(kVid);
    s[10] = HIBYTE(kVid);
    s[11] = s[19] = LOBYTE(m_settings.chipId);
    s[12] = s[20] = HIBYTE(m_settings.chipId);
    s[13] = static_cast<BYTE>(m_settings.icFlags | (m_settings.dualBank ? 0x02 : 0));
    // The bank selector counts in 8 KB steps: bank 1 starts 16 (or 8) of
    // them in.
    s[14] = m_bank == 1 ? static_cast<BYTE>(BankSize() / 0x2000) : 0;
    s[15] = m_selected;
    s[2] = m_settings.mode;
    s[5] = m_settings.kernel;
    if (m_settings.pullUp) {
        // Written after the regular fields because it replaces bytes 13 to 16, among them the
        // flags, the bank and the selected flash, while the mode byte is forced to zero.
        static constexpr BYTE kSignature[4] = {0xA2, 0xE4, 0x40, 0x81};
        std::copy(std::begin(kSignature), std::end(kSignature), s.begin() + 13);
        s[2] = 0;
    }
    // Applied last so that a value fixed by the bench file wins over everything computed above,
    // the pull-up signature included.
    for (const auto& [index, value] : m_settings.fixedIcStatus) s[index] = value;
    s.resize(length);
    return s;
}

bool PdController::BankHolds(BYTE type, int bank, bool (*rule)(std::span<const BYTE>)) const {
    // The rule sees exactly one bank, so contents in the neighbouring bank cannot affect the
    // outcome.
    return m_flash[type]->Inspect(static_cast<std::size_t>(bank) * BankSize(), BankSize(), rule);
}

DWORD PdController::BankSize() const {
    return m_settings.chipId == 0x8B01 || m_settings.chipId == 0x8B79 ? kSmallBankSize : kBankSize;
}

bool PdController::BankValid(BYTE type, int bank) const { return BankHolds(type, bank, ImageIntact); }

BYTE PdController::CrcAnswer(int bank) const {
    if (m_settings.crcAnswer >= 0) return static_cast<BYTE>(m_settings.crcAnswer);
    // 2 stands for an intact image in that bank of the selected flash, 0 for anything else. The
    // answer depends on the selection, so a host must select the right flash before asking.
    return BankValid(m_selected, bank) ? 2 : 0;
}

bool PdController::Isp() {
    if (m_settings.validateFails) return false;
    // A running dual-bank chip has the bank it does not run checked, other chips bank 0, in the
    // selected flash. Nothing is switched here: the new image runs only after a reset whose boot
    // search finds it.
    const int target = m_settings.dualBank && m_bank >= 0 ? 1 - m_bank : 0;
    return BankValid(m_selected, target);
}

// Whatever the chip held in its registers and RAM is gone; it comes back
// after its delay in ROM code or in the code Boot() finds. The answer to
// the reset itself stays readable, so the master that sent it sees it done.
void PdController::Restart(bool toFlash) {
    m_level = 0;
    m_selected = 0;
    m_clock = 0;
    m_dlMode.clear();
    // After its own reset the chip answers polls itself again; otherwise the next receive-byte
    // would still go to the sub device.
    m_lastToSub = false;
    m_command07.clear();
    std::fill(m_ram.begin(), m_ram.end(), BYTE{0});
    if (m_efuse) m_efuse->Restart();
    m_readBack.clear();
    // An update under way is lost with the reset, and the host has to begin again with the
    // firmware id request.
    m_pdfu = Pdfu::Idle;
    m_image.clear();
    if (toFlash)
        Boot();
    else
        m_bank = -1;
    // Set after Boot, so the image is chosen from the flash as it is at the moment of the reset.
    // Until this time passes, write and read blocks, vendor messages and update requests all fail.
    m_backAtUs = DeviceNowUs() + m_settings.resetDelayMs * 1000;
}

bool PdController::Away() const { return DeviceNowUs() < m_backAtUs; }

void PdController::Boot() {
    const int banks = m_settings.dualBank ? 2 : 1;
    // -1 stands for ROM code and also keeps the search going: both loops stop at the first
    // bootable bank, and when none is found the chip stays in ROM code. Bank 0 wins over bank 1
    // when both are bootable.
    m_bank = -1;
    m_runFlash = 0;
    // The embedded flash first; a chip with nothing to start there runs the
    // code of its external SPI flash.
    for (BYTE type = 0; type < 2 && m_bank < 0; ++type)
        for (int bank = 0; bank < banks && m_bank < 0; ++bank)
            if (BankHolds(type, bank, Bootable)) {
                m_bank = bank;
                m_runFlash = type;
            }
    // The firmware reports the version it was built with, which its image
    // carries; a later write to the flash changes nothing until the next
    // start.
    if (m_bank >= 0) {
        BYTE bytes[2] = {};
        m_flash[m_runFlash]->Read(static_cast<std::size_t>(m_bank) * BankSize() + kVersionAt, bytes);
        // The image holds the version high byte first: 12 34 becomes 0x1234.
        m_runningVersion = static_cast<WORD>(bytes[0] << 8 | bytes[1]);
    }
    // The started firmware erases a bank the host has retired.
    if (m_bank >= 0 && m_settings.dualBank && BankHolds(m_runFlash, 1 - m_bank, Retired))
        m_flash[m_runFlash]->Fill(static_cast<std::size_t>(1 - m_bank) * BankSize(), BankSize(), 0xFF);
}

// ---- CC face ----

bool PdController::Vdm(BYTE command, WORD value, WORD index, std::span<BYTE> data, std::size_t* moved) {
    std::vector<BYTE> record = Header(value, index);
    record.insert(record.begin(), command);
    // For writes the span carries the host's data, so it belongs in the record; for reads it is
    // the buffer still to be filled.
    if (command == kVdmWrite || command == kVdmRamWrite) record.insert(record.end(), data.begin(), data.end());
    m_trace.Record("vdm", record);
    std::lock_guard lock(m_mutex);
    *moved = 0;
    // A chip that is away does not count the message for the injected faults. The fault test comes
    // before the permission test, so a message that is then refused for its level has been
    // counted.
    if (Away() || m_settings.faults->OnRequest().error != 0) return false;
    if (m_level == 0 && !VdmOpenToAll(command)) return false;
    return VdmLocked(command, value, index, data, moved);
}

// Each VDM with the fields the hub's request table gives it; anything else
// is refused.
bool PdController::VdmLocked(BYTE command, WORD value, WORD index, std::span<BYTE> data, std::size_t* moved) {
    // The high byte of value gives address bits 16 to 23 and index the lower 16: value 0x0100 with
    // index 0x8000 addresses 0x018000.
    const DWORD flashAddress = static_cast<DWORD>(HIBYTE(value)) << 16 | index;
    const bool vid = index == kVid;
    std::vector<BYTE> bytes;
    std::uint64_t workUs = 0;
    switch (command) {
    case kVdmEnable:
        if (value != 1 || !vid || !data.empty()) return false;
        m_level = 1;
        return true;
    case kVdmToRom:
        if (value != 0x0300 || !vid || !data.empty()) return false;
        Restart(false);
        return true;
    case kVdmToFlash:
        if (value != 0x05D4 || index != 0 || !data.empty()) return false;
        Restart(true);
        return true;
    case kVdmErase:
        if (value > 1 || !vid || !data.empty() || !Erase(LOBYTE(value))) return false;
        // There is no busy answer on this path, so the erase time is spent before the message
        // completes, where the SMBus command returns and lets the host poll.
        SpendDeviceTime(m_settings.chipEraseMs * 1000);
        return true;
    case kVdmWrite:
        // FlashWrite stands last because it changes the flash. It spends the page time itself and
        // returns only the bank erase time in workUs, which is spent below.
        if (LOBYTE(value) != 0 || data.size() > kVdmFlashMax || !FlashWrite(flashAddress, data, &workUs)) return false;
        SpendDeviceTime(workUs);
        return true;
    case kVdmRead:
        if (LOBYTE(value) != 0 || data.size() > kVdmFlashMax || !FlashRead(flashAddress, data.size(), &bytes))
            return false;
        break;
    case kVdmRamWrite:
        return value == 0 && !data.empty() && data.size() <= kVdmRamMax && RamWrite(index, data);
    case kVdmRamRead:
        if (value != 0 || data.empty() || data.size() > kVdmRamMax || !RamRead(index, data.size(), &bytes)) return false;
        break;
    case kVdmIcStatus:
        if (value != 1 || !vid) return false;
        bytes = IcStatus(data.size());
        break;
    case kVdmClock:
        if (value != 0x10 || !vid || !data.empty()) return false;
        m_clock = LOBYTE(value);
        return true;
    case kVdmSelect:
        if (value > 1 || !vid || !data.empty()) return false;
        m_selected = LOBYTE(value);
        return true;
    default:
        return false;
    }
    // Only the reading commands arrive here. Each has produced exactly data.size() bytes, so the
    // copy fills the caller's buffer without passing its end.
    std::copy(bytes.begin(), bytes.end(), data.begin());
    *moved = bytes.size();
    return true;
}

bool PdController::PdfuRequest(WORD value, WORD index, std::span<const BYTE> data) {
    std::vector<BYTE> record = Header(value, index);
    record.insert(record.end(), data.begin(), data.end());
    m_trace.Record("pdfu", record);
    std::lock_guard lock(m_mutex);
    if (Away()) return false;
    const bool ok = m_settings.faults->OnRequest().error == 0 && PdfuStep(LOBYTE(value), value, index, data);
    // After a refusal the host may initiate again without asking for the firmware id first. A chip
    // that was still idle stays idle, and a request made while it is away leaves the state alone.
    if (!ok && m_pdfu != Pdfu::Idle) {
        // A refused step ends the update in progress.
        m_pdfu = Pdfu::HaveId;
        m_image.clear();
    }
    return ok;
}

bool PdController::PdfuStep(BYTE type, WORD value, WORD index, std::span<const BYTE> data) {
    switch (type) {
    case kGetFwId:
        // The step was chosen by the low byte alone, so comparing the whole word also demands a
        // high byte of zero. Only data blocks use that byte, for their position.
        if (value != kGetFwId || index != 0 || !data.empty()) return false;
        // Asking again during an update changes nothing, so the blocks received so far are kept.
        if (m_pdfu == Pdfu::Idle) m_pdfu = Pdfu::HaveId;
        return true;
    case kInitiate:
        // Allowed in any state but idle, so an update can be started over halfway; the image
        // collected until then is dropped.
        if (value != kInitiate || index != 0 || m_pdfu == Pdfu::Idle || data.size() != kPdfuInitiateSize) return false;
        m_pdfu = Pdfu::Initiated;
        m_image.clear();
        // Bytes 0-3 may announce the image's length (0: not announced).
        m_announced = static_cast<std::size_t>(data[0] | data[1] << 8 | data[2] << 16) |
                      static_cast<std::size_t>(data[3]) << 24;
        return true;
    case kData: {
        // The byte position is split across both words: value 0x3483 with index 0x0012 means
        // position 0x1234.
        const std::size_t position = static_cast<std::size_t>(HIBYTE(value)) | static_cast<std::size_t>(index) << 8;
        // Blocks must follow each other without a gap, since the position has to equal the bytes
        // already held. A repeated or skipped block is refused, and that ends the update. The room
        // test keeps the image inside the area CommitImage will erase.
        if ((m_pdfu != Pdfu::Initiated && m_pdfu != Pdfu::Receiving) || position != m_image.size() || data.empty() ||
            data.size() > kPdfuBlockMax || position + data.size() > UpdateRoom())
            return false;
        m_image.insert(m_image.end(), data.begin(), data.end());
        m_pdfu = Pdfu::Receiving;
        return true;
    }
    case kValidate:
        if (value != kValidate || index != 0 || m_pdfu != Pdfu::Receiving || !data.empty() || m_settings.validateFails)
            return false;
        // Spent before the verdict, so a bad image takes as long to be turned down as a good one
        // takes to be accepted.
        SpendDeviceTime(m_settings.validateMs * 1000);
        if ((m_announced != 0 && m_image.size() != m_announced) || !ImageIntact(m_image)) return false;
        return CommitImage();
    default:
        return false;
    }
}

// A dual-bank chip updates the bank it does not run (bank 0 in ROM code);
// a single-bank chip has only the one code, its whole embedded flash.
DWORD PdController::UpdateBase() const {
    return m_settings.dualBank && m_bank >= 0 ? static_cast<DWORD>(1 - m_bank) * BankSize() : 0;
}

std::size_t PdController::UpdateRoom() const { return m_settings.dualBank ? BankSize() : m_settings.flashSize; }

bool PdController::CommitImage() {
    const DWORD base = UpdateBase();
    const std::size_t room = UpdateRoom();
    // The update goes to the embedded flash whatever flash is selected. The whole room is cleared
    // first, so a shorter image leaves no remains of the old one behind it. The flash is touched
    // only here, after validation, so an interrupted update leaves the old contents in place.
    m_flash[0]->Fill(base, room, 0xFF);
    m_flash[0]->Write(base, m_image);
    m_image.clear();
    m_pdfu = Pdfu::Idle;
    return true;
}

// ---- State ----

bool PdController::FlashCodeRunning() const {
    std::lock_guard lock(m_mutex);
    return m_bank >= 0;
}

int PdController::RunningBank() const {
    std::lock_guard lock(m_mutex);
    return m_bank;
}

BYTE PdController::VendorLevel() const {
    std::lock_guard lock(m_mutex);
    return m_level;
}

BYTE PdController::SelectedFlash() const {
    std::lock_guard lock(m_mutex);
    return m_selected;
}

PdController::Pdfu PdController::PdfuState() const {
    std::lock_guard lock(m_mutex);
    return m_pdfu;
}

// Every nonzero type means the external flash, so the index stays in range. The reference is valid
// only as long as the controller keeps its memories.
PersistentMemory& PdController::Flash(BYTE type) const { return *m_flash[type > 0 ? 1 : 0]; }

std::vector<BYTE> PdController::Ram(std::size_t offset, std::size_t length) const {
    std::lock_guard lock(m_mutex);
    std::vector<BYTE> out;
    // A range that does not fit gives an empty result. This is the plain RAM: unlike RamRead, it
    // does not show the fuse block's values.
    if (offset + length <= kRamSize) out.assign(m_ram.begin() + offset, m_ram.begin() + offset + length);
    return out;
}


// ---- Chip ids across the bench ----

namespace {

// The ids of one list of chip entries, each by its "id" or `prefix` and its
// address.
void ListIds(const nlohmann::json& list, const std::string& prefix, std::set<std::string>* ids) {
    // Malformed parts are skipped without a message, because this only gathers names; a wrong
    // entry is reported when its own section is parsed.
    if (!list.is_array()) return;
    for (const auto& chip : list) {
        if (!chip.is_object()) continue;
        if (chip.contains("id") && chip["id"].is_string())
            ids->insert(chip["id"].get<std::string>());
        else if (chip.contains("address") && chip["address"].is_string())
            ids->insert(prefix + chip["address"].get<std::string>());
    }
}

// Spares callers the object and key tests at each level of nesting. The result points into the
// document and must not outlive it.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return nullptr;
    return &object[key];
}

}  // namespace

std::set<std::string> ChipIdsOutside(const nlohmann::json& document, const std::string& own) {
    std::set<std::string> ids;
    // A place counts as outside unless its path begins with the caller's own: for "/pch" both
    // "/pch/i2c" and "/pch/smbus" are left out, while "/devices" and the "/ec" lists are gathered.
    auto outside = [&](const std::string& place) { return place.rfind(own, 0) != 0; };
    if (const auto* devices = Member(document, "devices"); devices && devices->is_array() && outside("/devices")) {
        for (const auto& device : *devices) {
            if (!device.is_object()) continue;
            if (device.contains("id") && device["id"].is_string()) ids.insert(device["id"].get<std::string>());
            if (const auto* chips = Member(device, "smbus")) ListIds(*chips, device.value("id", "") + "-pd", &ids);
        }
    }
    if (const auto* ec = Member(document, "ec"); ec && ec->is_object()) {
        // The prefixes have to match the default ids used when the chips are built, or a clash
        // would go unnoticed. An EC with a "smbusMaster" but no chip list counts as having one
        // chip, "ec-pdCC".
        if (outside("/ec/smbus")) {
            if (const auto* chips = Member(*ec, "smbus"))
                ListIds(*chips, "ec-pd", &ids);
            else if (ec->contains("smbusMaster"))
                ids.insert("ec-pdCC");
        }
        if (const auto* customer = Member(*ec, "customerMaster"); customer && outside("/ec/customerMaster/smbus"))
            if (const auto* chips = Member(*customer, "smbus")) ListIds(*chips, "ec-customer-pd", &ids);
    }
    if (const auto* pch = Member(document, "pch")) {
        if (const auto* chips = Member(*pch, "i2c"); chips && outside("/pch/i2c")) ListIds(*chips, "pch-i2c-pd", &ids);
        if (const auto* chips = Member(*pch, "smbus"); chips && outside("/pch/smbus"))
            ListIds(*chips, "pch-smbus-pd", &ids);
    }
    return ids;
}

std::shared_ptr<PdController> MakeBenchPdController(Bench& bench, PdControllerSettings settings, std::string* error) {
    auto flash0 = bench.Memory(settings.id, "flash0", settings.flashSize, 0xFF, error);
    // The second flash is requested only when the first one was made, so the error text of the
    // first failure is what the caller gets.
    auto flash1 = flash0 ? bench.Memory(settings.id, "flash1", settings.flashSize, 0xFF, error) : nullptr;
    if (!flash1) return nullptr;
    std::shared_ptr<PersistentMemory> fuses;
    // Only a chip on the CC line gets fuses. They start as zeros, while fresh flash starts as
    // 0xFF.
    if (settings.onCc && !(fuses = bench.Memory(settings.id, "efuse", CcEfuse::kSize, 0x00, error))) return nullptr;
    std::shared_ptr<PdController> sub;
    // The sub device is built first and in the same way, with memories under its own id; if it
    // fails, the parent is not made either.
    if (settings.sub && !(sub = MakeBenchPdController(bench, *settings.sub, error))) return nullptr;
    // The settings are moved here, so everything that reads them, such as the id for the memories,
    // must come before this line.
    auto controller = std::make_shared<PdController>(std::move(settings), flash0, flash1);
    if (fuses) controller->AttachEfuse(std::move(fuses));
    if (sub) controller->AttachSub(std::move(sub));
    return controller;
}

}  // namespace sim
