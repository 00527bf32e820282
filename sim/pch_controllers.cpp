/*
 * Reads the bench document's "pch" object into PCH controllers with their chips, and carries out
 * block requests on them. The check and the build go through the same parser, which throws on the
 * first wrong field; both catch that and return its text. A block request becomes one complete
 * SMBus command on the controller's bus, and an outcome other than a finished command turns into a
 * Win32 error. The built platform is shared through one pointer guarded by a mutex, so it must be
 * set before requests can find it.
 */
#include "sim/pch_controllers.h"

#include <cctype>
#include <mutex>
#include <set>

#include "platform/win_errors.h"
#include "sim/bench.h"

namespace sim {

namespace {

constexpr std::size_t kHeader = 3;  // offset low, offset high, length
// Floor for the read buffer: a chip may hand back more bytes than the request wants, and the
// surplus needs somewhere to go before it is dropped.
constexpr std::size_t kReadBackMax = kSmbusBlockMax;

std::mutex g_pchMutex;
std::shared_ptr<PchPlatform> g_pch;

// Carries the finished "<place>: <what>" text out of nested parsing; it must not leave the two
// public functions that parse, which turn it into their return value.
struct Refusal {
    std::string message;
};

[[noreturn]] void Refuse(const std::string& place, const std::string& what) { throw Refusal{place + ": " + what}; }

void Allow(const nlohmann::json& object, const std::string& at, const std::set<std::string>& keys) {
    if (!object.is_object()) Refuse(at, "expected an object");
    for (const auto& [key, value] : object.items())
        if (!keys.count(key)) Refuse(at + "/" + key, "unknown key \"" + key + "\"");
}

// The value is compared as 64 bits before it is narrowed, so 4294967301 is refused instead of
// wrapping to 5. Negative numbers and fractions fail the unsigned test. The caller picks max so
// that its own cast to BYTE loses nothing.
unsigned Number(const nlohmann::json& object, const std::string& key, const std::string& at, unsigned max) {
    const std::string place = at + "/" + key;
    if (!object.contains(key)) Refuse(place, "missing");
    const auto& v = object[key];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max)
        Refuse(place, "expected a whole number from 0 to " + std::to_string(max));
    return v.get<unsigned>();
}

std::uint64_t Base(const nlohmann::json& value, const std::string& at) {
    const std::string want = "expected 1 to 16 hexadecimal digits";
    if (!value.is_string()) Refuse(at, want);
    const std::string text = value.get<std::string>();
    if (text.empty() || text.size() > 16) Refuse(at, want + ", got \"" + text + "\"");
    // std::stoull would accept leading blanks, a sign or "0x", so each character is checked first.
    // With at most 16 digits the result fits 64 bits and the conversion cannot overflow.
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) Refuse(at, want + ", got \"" + text + "\"");
    return std::stoull(text, nullptr, 16);
}

struct Description {
    // An absent list and an empty one differ: without a list there is no controller, while an
    // empty list still makes a controller whose bus has no chips.
    std::optional<std::vector<PdControllerSettings>> i2c, smbus;
    std::vector<PciFunction> pci;
};

// The ids set is shared by both PCH lists, so a name may occur once across them, while addresses
// are compared within one list: the I2C and the SMBus bus may each have a chip at the same
// address.
std::vector<PdControllerSettings> Chips(const nlohmann::json& list, const std::string& at, const char* idPrefix,
                                        std::set<std::string>* ids, const std::set<std::string>& taken) {
    if (!list.is_array()) Refuse(at, "expected a list of chips");
    std::vector<PdControllerSettings> chips;
    std::set<BYTE> addresses;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string one = at + "/" + std::to_string(i);
        std::string defaultId = idPrefix;
        // The entry has not been checked yet, so its shape is tested before the address is read.
        // An address "D4" on the I2C list gives the default id "pch-i2c-pdD4".
        if (list[i].is_object() && list[i].contains("address") && list[i]["address"].is_string())
            defaultId += list[i]["address"].get<std::string>();
        PdControllerSettings chip;
        if (std::string e = ParsePdControllerSettings(list[i], one, defaultId, &chip); !e.empty()) throw Refusal{e};
        if (chip.onCc) Refuse(one + "/cc", "a chip on a PCH bus has no CC line to a hub");
        if (!addresses.insert(chip.address).second) Refuse(one + "/address", "another chip sits at this address");
        if (!ids->insert(chip.id).second) Refuse(one + "/id", "another PCH chip is called \"" + chip.id + "\"");
        if (taken.count(chip.id)) Refuse(one + "/id", "another chip of the bench is called \"" + chip.id + "\"");
        chips.push_back(std::move(chip));
    }
    return chips;
}

Description Parse(const nlohmann::json& pch, const std::set<std::string>& taken) {
    const std::string at = "/pch";
    Allow(pch, at, {"i2c", "smbus", "pci"});
    Description d;
    std::set<std::string> ids;
    if (pch.contains("i2c")) d.i2c = Chips(pch["i2c"], at + "/i2c", "pch-i2c-pd", &ids, taken);
    if (pch.contains("smbus")) d.smbus = Chips(pch["smbus"], at + "/smbus", "pch-smbus-pd", &ids, taken);
    if (pch.contains("pci")) {
        const std::string p = at + "/pci";
        if (!pch["pci"].is_array()) Refuse(p, "expected a list of PCI functions");
        // Holds bus, device and function packed into one number, each in its own byte: bus 0,
        // device 31, function 3 gives 0x001F03, so two different functions cannot collide.
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i < pch["pci"].size(); ++i) {
            const std::string one = p + "/" + std::to_string(i);
            const auto& f = pch["pci"][i];
            Allow(f, one, {"bus", "device", "function", "bases"});
            PciFunction fn;
            fn.bus = static_cast<BYTE>(Number(f, "bus", one, 255));
            fn.device = static_cast<BYTE>(Number(f, "device", one, 31));
            fn.function = static_cast<BYTE>(Number(f, "function", one, 7));
            if (!seen.insert(fn.bus << 16 | fn.device << 8 | fn.function).second)
                Refuse(one, "another entry names the same bus, device and function");
            if (f.contains("bases")) {
                const auto& bases = f["bases"];
                if (!bases.is_array() || bases.size() > fn.bases.size())
                    Refuse(one + "/bases", "expected a list of up to 3 base addresses");
                for (std::size_t k = 0; k < bases.size(); ++k)
                    fn.bases[k] = Base(bases[k], one + "/bases/" + std::to_string(k));
            }
            d.pci.push_back(fn);
        }
    }
    return d;
}

std::shared_ptr<PchController> MakeController(Bench& bench, PchController::Kind kind,
                                              const std::vector<PdControllerSettings>& chips, std::string* error) {
    auto bus = std::make_shared<SmbusBus>();
    for (const auto& chip : chips) {
        auto controller = MakeBenchPdController(bench, chip, error);
        if (!controller) return nullptr;
        bus->Attach(chip.address, controller);
    }
    return std::make_shared<PchController>(kind, bus);
}

}  // namespace

DWORD PchController::Write(BYTE slave, BYTE command, WORD offset, std::span<const BYTE> data, DWORD param) {
    const BYTE address = Address(slave);
    std::vector<BYTE> block{LOBYTE(offset), HIBYTE(offset), static_cast<BYTE>(data.size())};
    block.insert(block.end(), data.begin(), data.end());
    std::vector<BYTE> record{address, command};
    record.insert(record.end(), block.begin(), block.end());
    // Recorded before the size check and before the bus is touched, so a refused request still
    // shows in the trace, followed by its "failed" record.
    m_trace.Record("write", record);
    if (m_kind == Kind::Smbus && block.size() > kPchSmbusBlockMax) {
        m_trace.Record("failed", {address, command});
        return ERROR_INVALID_PARAMETER;
    }
    if (!RunSmbusCommand(*m_bus, address, command, block, PollUs(param)).Done()) {
        m_trace.Record("failed", {address, command});
        return ERROR_IO_DEVICE;
    }
    return 0;
}

DWORD PchController::Read(BYTE slave, BYTE command, WORD offset, std::span<BYTE> out, DWORD param) {
    const BYTE address = Address(slave);
    const BYTE block[kHeader] = {LOBYTE(offset), HIBYTE(offset), static_cast<BYTE>(out.size())};
    m_trace.Record("read", {address, command, block[0], block[1], block[2]});
    if (m_kind == Kind::Smbus && out.size() > kPchSmbusBlockMax) {
        m_trace.Record("failed", {address, command});
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<BYTE> in(std::max(out.size(), kReadBackMax));
    std::size_t count = 0;
    const SmbusOutcome outcome = RunSmbusCommand(*m_bus, address, command, block, PollUs(param), in, &count);
    // All three must hold: the slave took the transactions, the chip reported the command as
    // carried out, and enough bytes came back. For a request of 16 bytes, 20 are enough and the
    // first 16 are copied; 12 fail the request and leave the caller's buffer untouched.
    if (outcome.status != SmbusStatus::Ack || outcome.answer != kSmbusDone || count < out.size()) {
        m_trace.Record("failed", {address, command});
        return ERROR_IO_DEVICE;
    }
    std::copy_n(in.begin(), out.size(), out.begin());
    return 0;
}

std::optional<std::array<BYTE, 24>> PchPlatform::BaseAddresses(BYTE bus, BYTE device, BYTE function) const {
    for (const PciFunction& f : pci) {
        if (f.bus != bus || f.device != device || f.function != function) continue;
        // Bases the bench file does not list stay zero. A base of 0xFED10000 is laid out as 00 00
        // D1 FE 00 00 00 00.
        std::array<BYTE, 24> out{};
        for (std::size_t k = 0; k < f.bases.size(); ++k)
            for (std::size_t b = 0; b < 8; ++b) out[8 * k + b] = static_cast<BYTE>(f.bases[k] >> (8 * b));
        return out;
    }
    return std::nullopt;
}

std::string CheckBenchPch(const nlohmann::json& document, std::uint64_t* memoryBytes) {
    *memoryBytes = 0;
    if (!document.is_object() || !document.contains("pch")) return {};
    try {
        // The ids under "/pch" are left out of the taken set, since the parser compares those
        // among themselves; otherwise each chip would clash with its own entry.
        const Description d = Parse(document["pch"], ChipIdsOutside(document, "/pch"));
        // Two flashes a chip: the embedded one and the external SPI one.
        for (const auto* chips : {&d.i2c, &d.smbus})
            if (*chips)
                for (const PdControllerSettings& chip : **chips) *memoryBytes += 2 * std::uint64_t{chip.flashSize};
    } catch (const Refusal& r) {
        return r.message;
    }
    return {};
}

std::string MakeBenchPch(Bench& bench, std::shared_ptr<PchPlatform>* out) {
    out->reset();
    const auto& document = bench.Description().document;
    if (!document.is_object() || !document.contains("pch")) return {};
    Description d;
    try {
        d = Parse(document["pch"], ChipIdsOutside(document, "/pch"));
    } catch (const Refusal& r) {
        return r.message;
    }
    auto pch = std::make_shared<PchPlatform>();
    std::string error;
    // The platform is handed out only after both controllers are complete, so a failure in either
    // leaves the caller's pointer null, as it was reset above.
    if (d.i2c && !(pch->i2c = MakeController(bench, PchController::Kind::I2c, *d.i2c, &error))) return error;
    if (d.smbus && !(pch->smbus = MakeController(bench, PchController::Kind::Smbus, *d.smbus, &error))) return error;
    pch->pci = std::move(d.pci);
    *out = std::move(pch);
    return {};
}

void SetBenchPch(std::shared_ptr<PchPlatform> pch) {
    std::lock_guard lock(g_pchMutex);
    g_pch = std::move(pch);
}

std::shared_ptr<PchPlatform> BenchPch() {
    std::lock_guard lock(g_pchMutex);
    // The caller gets its own share of the platform, which stays alive for a request under way
    // even if another one is set meanwhile.
    return g_pch;
}

}  // namespace sim
