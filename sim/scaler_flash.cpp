/*
 * Simulates a register-driven flash writer inside a USB hub: JSON settings become checked values,
 * host requests are answered, and the finished objects are tied to a bench. Handle sorts the
 * requests and, under m_mutex, passes them to the registers, the transfer size or the page latch;
 * writes to the command and control registers start the flash work. That work changes the memory
 * at once, while a deadline in device time makes the registers report it as still running.
 * MakeScalerFlashes has to come before AttachScalerFlashes, after which FindScalerFlash can find
 * the masters.
 */
#include "sim/scaler_flash.h"

#include <algorithm>
#include <map>

#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/device_time.h"
#include "sim/hub_chip.h"

namespace sim {

namespace {

using nlohmann::json;

constexpr BYTE kRegisterRequest = 0xE6;
constexpr BYTE kSizeRequest = 0xF6;
constexpr BYTE kPageRequest = 0xC6;
constexpr WORD kSizeValue = 0x9401;
constexpr WORD kStartRegister = 0x70;

// Registers.
constexpr BYTE kCommand = 0x60, kOpcode = 0x61, kWriteEnableOp = 0x62, kStatusEnableOp = 0x63;
constexpr BYTE kAddressHigh = 0x64, kAddressMid = 0x65, kAddressLow = 0x66;
constexpr BYTE kProgramOp = 0x6D, kControl = 0x6F, kLatchLast = 0x71;
constexpr BYTE kCheckBlock = 0x72, kCheckExpected = 0x73, kCheckMask = 0x74, kCheckResult = 0x75;
constexpr BYTE kBusDrive = 0xD7, kScalerReset = 0xEE, kRouteIndex = 0xF4, kRouteData = 0xF5;

constexpr BYTE kGo = 0x01;
// The forms have the go bit clear, as Command compares them with that bit masked off: the host
// writes 0xB9 or 0x69 to start one.
constexpr BYTE kAddressForm = 0xB8, kStatusForm = 0x68;
constexpr BYTE kOn = 0x80, kReady = 0x10, kProgramming = 0x20, kChecking = 0x04;
constexpr BYTE kHold = 0x04, kRelease = 0x02;
constexpr BYTE kPinRoute = 0xAB, kToMaster = 0x01, kToScaler = 0x06;
constexpr BYTE kBlank = 0xDE;

// The SPI flash's opcodes.
constexpr BYTE kSpiWriteEnable = 0x06, kSpiStatusEnable = 0x50, kSpiStatusWrite = 0x01;
constexpr BYTE kSpiBlockErase = 0xD8, kSpiPageProgram = 0x02;
// Bits 2, 3, 4 and 7 (0x04 + 0x08 + 0x10 + 0x80); one of them set is enough to block erase and
// program.
constexpr BYTE kProtectBits = 0x9C;
constexpr std::size_t kSpiPage = 256;

std::mutex g_mastersMutex;
// Weak pointers, so this table does not keep a master alive; FindScalerFlash gives null once the
// master is gone.
std::map<std::string, std::weak_ptr<ScalerFlashMaster>> g_masters;

// Caught in ParseScalerFlashSettings alone and not derived from std::exception, so helpers that
// throw it must run inside that function's try block.
struct Refusal {
    std::string text;
};

// A signed value passes if it is not negative; 5.0 is a float and is refused. The type test comes
// first because get() on a string would throw the JSON library's own exception, which the Refusal
// handler does not catch.
std::uint64_t Number(const json& value, const std::string& at, std::uint64_t min, std::uint64_t max) {
    const bool whole = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (!whole || value.get<std::uint64_t>() < min || value.get<std::uint64_t>() > max)
        throw Refusal{at + ": expected a whole number from " + std::to_string(min) + " to " + std::to_string(max)};
    return value.get<std::uint64_t>();
}

void ParseFaults(const json& faults, const std::string& place, ScalerFlashSettings* s) {
    if (!faults.is_object()) throw Refusal{place + ": expected an object"};
    for (const auto& [key, value] : faults.items()) {
        const std::string at = place + "/" + key;
        if (key == "badBlocks") {
            if (!value.is_array()) throw Refusal{at + ": expected a list of block numbers"};
            // The limit of 255 fits the largest flash (16 MB / 64 KB = 256 blocks), not the
            // configured one: with 1 MB, block 200 is accepted but no erase reaches it.
            for (std::size_t i = 0; i < value.size(); ++i)
                s->badBlocks.insert(Number(value[i], at + "/" + std::to_string(i), 0, 255));
        } else if (key == "programNeverEnds") {
            s->programNeverEnds = Number(value, at, 0, 0xFFFFFF);
        } else if (key == "failRequest") {
            s->failRequest = Number(value, at, 1, UINT32_MAX);
        } else {
            throw Refusal{at + ": unknown key \"" + key + "\""};
        }
    }
}

// The order of the tests matters: value() throws on a non-object, and the const operator[] needs
// the key to exist. The result points into the device's JSON and lives no longer than that.
const json* ScalerOf(const json& device) {
    if (!device.is_object() || device.value("kind", "") != "makerHub" || !device.contains("scaler")) return nullptr;
    return &device["scaler"];
}

}  // namespace

std::string ParseScalerFlashSettings(const json& scaler, const std::string& place, ScalerFlashSettings* s) {
    try {
        if (!scaler.is_object()) throw Refusal{place + ": expected an object"};
        for (const auto& [key, value] : scaler.items()) {
            const std::string at = place + "/" + key;
            if (key == "size") {
                s->size = Number(value, at, ScalerFlashMaster::kBlockSize, 0x1000000);
                // 0x100000 & 0x0FFFFF is 0 and passes; 0x180000 & 0x17FFFF leaves 0x100000 and is
                // refused. Address relies on this when it uses size - 1 as a mask.
                if ((s->size & (s->size - 1)) != 0) throw Refusal{at + ": expected a power of two"};
            } else if (key == "blockEraseMs") {
                s->blockEraseMs = Number(value, at, 0, 10000);
            } else if (key == "statusWriteMs") {
                s->statusWriteMs = Number(value, at, 0, 10000);
            } else if (key == "pageProgramUs") {
                s->pageProgramUs = Number(value, at, 0, 1000000);
            } else if (key == "checkMs") {
                s->checkMs = Number(value, at, 0, 10000);
            } else if (key == "faults") {
                ParseFaults(value, at, s);
            } else {
                throw Refusal{at + ": unknown key \"" + key + "\""};
            }
        }
    } catch (const Refusal& r) {
        // Keys read before the refusal are already in *s, so the settings are only complete when
        // the text is empty.
        return r.text;
    }
    return {};
}

ScalerFlashMaster::ScalerFlashMaster(ScalerFlashSettings settings, std::shared_ptr<PersistentMemory> flash)
    : m_settings(std::move(settings)), m_flash(std::move(flash)) {
    // With the pins at the scaler and m_held false, Reachable fails until the host has set up
    // hold, route, master and bus.
    m_route[kPinRoute] = kToScaler;
}

std::optional<UsbAnswer> ScalerFlashMaster::Handle(const SetupPacket& setup, std::span<BYTE> data) {
    const bool mine = (setup.request == kRegisterRequest && (setup.requestType == 0x40 || setup.requestType == 0xC0)) ||
                      (setup.requestType == 0x40 && setup.request == kSizeRequest && setup.value == kSizeValue);
    {
        // Held just for the look at m_armed, so that m_mutex is free while the chip is asked
        // whether it is on the bus.
        std::lock_guard lock(m_mutex);
        // Page data that no start request armed is the hub's I2C write.
        if (!mine && !(setup.requestType == 0x40 && setup.request == kPageRequest && m_armed)) return std::nullopt;
    }
    if (m_chip && !m_chip->OnBus()) return UsbAnswer{USBD_STATUS_DEV_NOT_RESPONDING, 0};
    std::lock_guard lock(m_mutex);
    // Counts the requests that got past both checks above. With failRequest 3 the third stalls
    // before it changes a register, the latch or m_armed, and the fourth is handled normally.
    if (m_settings.failRequest && ++m_requests == m_settings.failRequest) return Stall(setup);
    if (setup.request == kSizeRequest) return TransferSize(setup);
    if (setup.request == kPageRequest) return PageData(setup, data);
    if (setup.value > 0xFF) return Stall(setup);
    // Only the form without a data stage arms the latch; with length 1, 0x70 is a plain register
    // further down.
    if (setup.requestType == 0x40 && setup.value == kStartRegister && setup.length == 0) {
        m_armed = true;
        return UsbAnswer{0, 0};
    }
    if (setup.length != 1 || data.size() != 1) return Stall(setup);
    const BYTE reg = static_cast<BYTE>(setup.value);
    if (setup.In()) {
        data[0] = ReadRegister(reg);
        return UsbAnswer{0, 1};
    }
    return WriteRegister(reg, data[0]);
}

// A refused index keeps the earlier size. m_packet starts at 1, so page data stalls until a larger
// size has been chosen.
UsbAnswer ScalerFlashMaster::TransferSize(const SetupPacket& setup) {
    if (setup.length != 0) return Stall(setup);
    switch (setup.index) {
    case 0x4000: m_packet = 64; break;
    case 0x8000:
        if (!m_superSpeed) return Stall(setup);
        m_packet = 128;
        break;
    case 0x0100: m_packet = 1; break;
    default: return Stall(setup);
    }
    return UsbAnswer{0, 0};
}

UsbAnswer ScalerFlashMaster::PageData(const SetupPacket& setup, std::span<BYTE> data) {
    // Cleared before the checks, so a refused page also uses up its start request and a retry
    // needs a new one.
    m_armed = false;
    // Registers 0x65 = 0x12 and 0x66 = 0x80 give 0x1280, so the address must be written before the
    // page data. The high byte does not fit wValue and is not compared.
    const WORD armedAt = static_cast<WORD>(m_regs[kAddressMid] << 8 | m_regs[kAddressLow]);
    // The latch takes one page at the address the registers name, in
    // packets of the transfer size.
    if (data.size() > kMaxPage || data.empty() || setup.value != armedAt || m_packet == 1) return Stall(setup);
    m_latch.assign(data.begin(), data.end());
    return UsbAnswer{0, static_cast<DWORD>(data.size())};
}

UsbAnswer ScalerFlashMaster::Stall(const SetupPacket& setup) {
    m_trace.Record("stall", setup.Bytes());
    return {USBD_STATUS_STALL_PID, 0};
}

// The strict comparison makes a deadline of 0, or work with a duration of 0, count as finished.
bool ScalerFlashMaster::Busy(std::uint64_t untilUs) const { return DeviceNowUs() < untilUs; }

// Worked out afresh from the current state, so releasing the scaler or rerouting the pins affects
// the very next command. Only the route's low three bits count: 0x09 works like 0x01.
bool ScalerFlashMaster::Reachable() const {
    return m_held && (m_route[kPinRoute] & 0x07) == kToMaster && (m_regs[kControl] & kOn) &&
           (m_regs[kBusDrive] & 0x01);
}

std::size_t ScalerFlashMaster::Address() const {
    const std::size_t address = std::size_t{m_regs[kAddressHigh]} << 16 | std::size_t{m_regs[kAddressMid]} << 8 |
                                m_regs[kAddressLow];
    // With a size of 0x100000, registers 0x12, 0x34, 0x56 give 0x123456 & 0x0FFFFF = 0x023456.
    return address & (m_settings.size - 1);
}

BYTE ScalerFlashMaster::ReadRegister(BYTE reg) {
    switch (reg) {
    // Go is not stored but derived from the deadline, so it drops by itself when the command's
    // time is over.
    case kCommand: return static_cast<BYTE>((m_regs[kCommand] & ~kGo) | (Busy(m_commandUntilUs) ? kGo : 0));
    case kControl: {
        BYTE value = m_regs[kControl] & kOn;
        const bool programming = Busy(m_programUntilUs), checking = Busy(m_checkUntilUs);
        if (programming) value |= kProgramming;
        if (checking) value |= kChecking;
        // While a page is programmed the register reads 0xA0 (on, programming); afterwards, if the
        // flash is still reachable and idle, 0x90 (on, ready).
        if (value & kOn && Reachable() && !programming && !checking && !Busy(m_commandUntilUs)) value |= kReady;
        return value;
    }
    case kCheckResult: return Busy(m_checkUntilUs) ? 0 : m_regs[kCheckResult];
    case kRouteData: return m_route[m_regs[kRouteIndex]];
    case kScalerReset: return m_held ? kHold : kRelease;
    default: return m_regs[reg];
    }
}

// The transfer succeeds even when the flash ignores what was asked; the host sees that only in the
// status bits, a test in the trace.
UsbAnswer ScalerFlashMaster::WriteRegister(BYTE reg, BYTE value) {
    switch (reg) {
    case kCommand:
        m_regs[kCommand] = static_cast<BYTE>(value & ~kGo);
        if (value & kGo) Command(value);
        break;
    case kControl: Control(value); break;
    case kRouteData: m_route[m_regs[kRouteIndex]] = value; break;
    // Other values change nothing, and none is stored: reads are derived from m_held.
    case kScalerReset:
        if (value == kHold) m_held = true;
        else if (value == kRelease) m_held = false;
        break;
    default: m_regs[reg] = value; break;
    }
    return UsbAnswer{0, 1};
}

// One command of the form and opcode the registers hold, with the write
// enable or status-write enable the flash needs sent first.
void ScalerFlashMaster::Command(BYTE value) {
    const BYTE form = static_cast<BYTE>(value & ~kGo);
    const BYTE opcode = m_regs[kOpcode];
    auto ignored = [&] { m_trace.Record("ignored", {kCommand, value, opcode}); };
    // An ignored command leaves the deadline alone, so go reads 0 at once unless an earlier
    // command is still running.
    if (Busy(m_commandUntilUs) || Busy(m_programUntilUs) || !Reachable()) return ignored();
    const std::uint64_t now = DeviceNowUs();
    if (form == kAddressForm && opcode == kSpiBlockErase) {
        if (m_regs[kWriteEnableOp] != kSpiWriteEnable || IsProtected()) return ignored();
        // Any address inside a block selects it: 0x023456 / 0x10000 = 2, which fills 0x20000 to
        // 0x2FFFF.
        const std::size_t block = Address() / kBlockSize;
        m_flash->Fill(block * kBlockSize, kBlockSize, 0xFF);
        if (m_settings.badBlocks.count(block)) m_flash->Fill(block * kBlockSize, 1, 0x00);
        m_trace.Record("erase", {static_cast<BYTE>(block)});
        m_commandUntilUs = now + m_settings.blockEraseMs * 1000;
    } else if (form == kStatusForm && opcode == kSpiStatusWrite) {
        const BYTE enable = m_regs[kStatusEnableOp];
        if (enable != kSpiStatusEnable && enable != kSpiWriteEnable) return ignored();
        // Protection is not tested here, because this write is what lifts it: 0x00 replaces the
        // initial 0x9C. The byte shares register 0x64 with the address, so the high address byte
        // must be written again before an erase or program.
        m_status = m_regs[kAddressHigh];
        m_trace.Record("status", {m_status});
        m_commandUntilUs = now + m_settings.statusWriteMs * 1000;
    } else {
        return ignored();
    }
}

void ScalerFlashMaster::Control(BYTE value) {
    // Stored before the work starts because Reachable reads the on bit: 0xA0 switches on and
    // programs in one write, while 0x20 switches off and the program is ignored.
    m_regs[kControl] = value & kOn;
    if (value & kProgramming) Program();
    if (value & kChecking) Check();
}

// The latched page into the flash at the address registers: bits only
// cleared, wrapping within the flash's 256-byte page.
void ScalerFlashMaster::Program() {
    std::vector<BYTE> page;
    // Emptying the latch before the checks uses the page up even when the program is ignored, so
    // every program needs a new page.
    page.swap(m_latch);
    auto ignored = [&] { m_trace.Record("ignored", {kControl, kProgramming, static_cast<BYTE>(page.size())}); };
    if (page.empty() || !Reachable() || Busy(m_commandUntilUs) || Busy(m_programUntilUs)) return ignored();
    if (m_regs[kWriteEnableOp] != kSpiWriteEnable || m_regs[kProgramOp] != kSpiPageProgram || IsProtected())
        return ignored();
    // 0x7F allows 128 bytes, and a register left at 0 programs a single one; the count stays
    // within what was latched.
    const std::size_t count = std::min<std::size_t>(page.size(), std::size_t{m_regs[kLatchLast]} + 1);
    const std::size_t address = Address();
    const std::size_t pageBase = address & ~(kSpiPage - 1);
    for (std::size_t i = 0; i < count; ++i) {
        // At address 0x1F0 with 32 bytes, pageBase is 0x100: the first 16 go to 0x1F0-0x1FF, the
        // rest to 0x100-0x10F.
        const std::size_t at = pageBase + (address - pageBase + i) % kSpiPage;
        BYTE held = 0xFF;
        m_flash->Read(at, std::span<BYTE>(&held, 1));
        // A held 0x5A programmed with 0x0F becomes 0x0A; only an erase brings bits back to 1.
        const BYTE next = held & page[i];
        m_flash->Write(at, std::span<const BYTE>(&next, 1));
    }
    m_trace.Record("program", {static_cast<BYTE>(address >> 16), static_cast<BYTE>(address >> 8),
                               static_cast<BYTE>(address), static_cast<BYTE>(count)});
    // The range test tells the halves of a 256-byte page apart: a fault at 0x12390 is missed by
    // 128 bytes at 0x12300 and hit by 128 bytes at 0x12380.
    const bool stuck = m_settings.programNeverEnds && (*m_settings.programNeverEnds & ~(kSpiPage - 1)) == pageBase &&
                       (*m_settings.programNeverEnds & (m_settings.size - 1)) >= address &&
                       (*m_settings.programNeverEnds & (m_settings.size - 1)) < address + count;
    // The endless deadline is not lowered again, since Command, Program and Check all refuse to
    // start while it runs.
    m_programUntilUs = stuck ? UINT64_MAX : DeviceNowUs() + m_settings.pageProgramUs;
}

// Block 0x72 compared with the expected byte under the mask.
void ScalerFlashMaster::Check() {
    // Cleared first, so that a refused check cannot show an older check's result.
    m_regs[kCheckResult] = 0;
    if (!Reachable() || Busy(m_commandUntilUs) || Busy(m_programUntilUs)) {
        m_trace.Record("ignored", {kControl, kChecking});
        return;
    }
    // A 1 MB flash has 16 blocks, so 0x12 selects block 2. The smallest size allowed is one block,
    // which keeps the divisor above zero.
    const std::size_t block = m_regs[kCheckBlock] % (m_settings.size / kBlockSize);
    std::vector<BYTE> bytes(kBlockSize);
    m_flash->Read(block * kBlockSize, bytes);
    // The expected byte is masked too, or its bits outside the mask could never match: mask 0xF0
    // with 0xFF expects 0xF0, and a byte 0xF3 passes.
    const BYTE mask = m_regs[kCheckMask], expected = m_regs[kCheckExpected] & mask;
    const bool same = std::all_of(bytes.begin(), bytes.end(), [&](BYTE b) { return (b & mask) == expected; });
    m_regs[kCheckResult] = same ? kBlank : 0x00;
    m_checkUntilUs = DeviceNowUs() + m_settings.checkMs * 1000;
}

// Callers hold m_mutex already; as a std::mutex cannot be locked twice by one thread, code in here
// must not call Protected instead.
bool ScalerFlashMaster::IsProtected() const { return (m_status & kProtectBits) != 0; }

bool ScalerFlashMaster::Protected() const {
    std::lock_guard lock(m_mutex);
    return IsProtected();
}

bool ScalerFlashMaster::ScalerHeld() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

// The handlers own the master through `self`, while m_chip is a plain pointer back, so the two do
// not keep each other alive. shared_from_this needs a shared_ptr to own the master already, as
// MakeScalerFlashes arranges.
void ScalerFlashMaster::ServeIn(HubChip& chip, bool superSpeed) {
    m_chip = &chip;
    m_superSpeed = superSpeed;
    auto self = shared_from_this();
    auto handler = [self](const SetupPacket& setup, std::span<BYTE> data) { return self->Handle(setup, data); };
    chip.AddVendorHandler(HubChip::Direction::Out, kRegisterRequest, handler);
    chip.AddVendorHandler(HubChip::Direction::In, kRegisterRequest, handler);
    chip.AddVendorHandler(HubChip::Direction::Out, kSizeRequest, handler);
    chip.AddVendorHandler(HubChip::Direction::Out, kPageRequest, handler);
}

// Only adds up sizes and creates nothing: two hubs of the default size give 2 * 0x100000 =
// 2097152. After a refusal the sum holds the earlier hubs only.
std::string CheckBenchScalers(const json& document, std::uint64_t* memoryBytes) {
    *memoryBytes = 0;
    if (!document.contains("devices") || !document["devices"].is_array()) return {};
    const json& devices = document["devices"];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const json* scaler = ScalerOf(devices[i]);
        if (!scaler) continue;
        ScalerFlashSettings settings;
        if (std::string e = ParseScalerFlashSettings(*scaler, "/devices/" + std::to_string(i) + "/scaler", &settings);
            !e.empty())
            return e;
        *memoryBytes += settings.size;
    }
    return {};
}

// Stops at the first failure, with the masters made so far left in *out.
std::string MakeScalerFlashes(Bench& bench, std::vector<HubScaler>* out) {
    const json& document = bench.Description().document;
    if (!document.contains("devices") || !document["devices"].is_array()) return {};
    const json& devices = document["devices"];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const json* scaler = ScalerOf(devices[i]);
        if (!scaler) continue;
        ScalerFlashSettings settings;
        if (std::string e = ParseScalerFlashSettings(*scaler, "/devices/" + std::to_string(i) + "/scaler", &settings);
            !e.empty())
            return e;
        const std::string id = devices[i].value("id", "");
        std::string error;
        auto flash = bench.Memory(id, "scaler", settings.size, 0xFF, &error);
        if (!flash) return error;
        out->push_back({id, std::make_shared<ScalerFlashMaster>(std::move(settings), flash)});
    }
    return {};
}

void AttachScalerFlashes(Bench& bench, const std::vector<HubScaler>& scalers) {
    std::map<std::string, std::weak_ptr<ScalerFlashMaster>> masters;
    for (const HubScaler& scaler : scalers) {
        auto chip = bench.HubChipOf(scaler.hubId);
        auto face = std::dynamic_pointer_cast<UsbHubFace>(bench.Tree().Model(scaler.hubId));
        // A hub without a chip or a hub face is skipped and cannot be found later.
        if (!chip || !face) continue;
        scaler.master->ServeIn(*chip, face->SuperSpeed());
        masters[scaler.hubId] = scaler.master;
    }
    // The whole table is replaced, so masters of an earlier call are no longer found; the lock
    // covers just the exchange.
    std::lock_guard lock(g_mastersMutex);
    g_masters = std::move(masters);
}

// The shared pointer returned keeps the master alive while the caller uses it.
std::shared_ptr<ScalerFlashMaster> FindScalerFlash(const std::string& hubId) {
    std::lock_guard lock(g_mastersMutex);
    auto it = g_masters.find(hubId);
    return it == g_masters.end() ? nullptr : it->second.lock();
}

}  // namespace sim
