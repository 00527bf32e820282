/*
 * Emulates the EC's standard SMBus master, whose registers lie in EC RAM, and builds it from the
 * bench file. Host writes arrive through a RAM hook or the optional index/data port pair; OnWrite
 * passes a start to Begin, which copies the registers and lets Run do the bus transaction.
 * Complete stores the result after the virtual time spent, then begins a request that came in
 * meanwhile. m_busy, under m_mutex, allows one transaction at a time. MakeEcSmbusMaster has to
 * come before AttachEcSmbusMaster, which needs the installed EC.
 */
#include "sim/ec_smbus_master.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/device_time.h"

namespace sim {

namespace {

constexpr BYTE kWriteBlock = 0x0A;
constexpr BYTE kReceiveByte = 0x05;
constexpr BYTE kReadBlock = 0x0B;
constexpr BYTE kDefaultChip = 0xCC;

// Index values of the customer pair.
constexpr BYTE kSelect = 0x2E;
constexpr BYTE kReach = 0x2F;
constexpr BYTE kLatch = 0x10;
constexpr BYTE kRegister = 0x12;

// The master's own writes into EC RAM do not count as the host's.
thread_local bool t_own = false;

// Guards g_master, which is weak because the EC owns the master through its hooks: when the EC
// goes, BenchEcSmbusMaster can return null without anyone clearing this.
std::mutex g_masterMutex;
std::weak_ptr<EcSmbusMaster> g_master;

std::string HexText(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Thrown by the parsing helpers with a finished message; ParseEcSmbusMaster and MakeEcSmbusMaster
// catch it and return the text.
struct Refusal {
    std::string message;
};

[[noreturn]] void Refuse(const std::string& place, const std::string& what) { throw Refusal{place + ": " + what}; }

void Allow(const nlohmann::json& object, const std::string& at, const std::set<std::string>& keys) {
    if (!object.is_object()) Refuse(at, "expected an object");
    for (const auto& [key, value] : object.items())
        if (!keys.count(key)) Refuse(at + "/" + key, "unknown key \"" + key + "\"");
}

// Each digit shifts the sum up by four bits: "2f" gives 2, then 2 << 4 | 15 = 47. The callers
// allow 2 or 4 digits, so the 32-bit sum cannot overflow.
std::uint32_t Hex(const nlohmann::json& value, const std::string& at, int digits) {
    const std::string want = "expected 1 to " + std::to_string(digits) + " hexadecimal digits";
    if (!value.is_string()) Refuse(at, want);
    const std::string text = value.get<std::string>();
    if (text.empty() || static_cast<int>(text.size()) > digits) Refuse(at, want + ", got \"" + text + "\"");
    std::uint32_t n = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) Refuse(at, want + ", got \"" + text + "\"");
        n = n << 4 | static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                            : std::tolower(c) - 'a' + 10);
    }
    return n;
}

bool Bool(const nlohmann::json& value, const std::string& at) {
    if (!value.is_boolean()) Refuse(at, "expected true or false");
    return value.get<bool>();
}

// An EC host gives a command about half a second of receive polls (its
// receive budget) before it sends the command again, so a chip behind the
// EC erases and validates well within that unless its entry says
// otherwise; the chips' general defaults (seconds) suit the hub's tunnel,
// which waits for as long as its request allows.
constexpr std::uint64_t kEcChipWorkMs = 300;

// Has to run after the entry is parsed, as it replaces the general default of each time the entry
// does not give itself.
void EcTimings(const nlohmann::json& entry, PdControllerSettings* chip) {
    if (!entry.contains("chipEraseMs")) chip->chipEraseMs = kEcChipWorkMs;
    if (!entry.contains("ispMs")) chip->ispMs = kEcChipWorkMs;
}

EcSmbusMasterSettings Parse(const nlohmann::json& ec, const std::string& at, const EcSettings& ecSettings,
                            const std::set<std::string>& takenIds) {
    EcSmbusMasterSettings s;
    if (ec.contains("smbusMaster")) {
        const std::string m = at + "/smbusMaster";
        const auto& master = ec["smbusMaster"];
        Allow(master, m,
              {"protocol", "status", "address", "command", "data", "count", "subType", "statusValue",
               "statusInAddress", "start", "faults"});
        if (master.contains("subType")) {
            const auto& v = master["subType"];
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) Refuse(m + "/subType", "expected 0 to 255");
            s.subType = v.get<DWORD>();
        }
        // Sub-type 9's master runs from its address register and says done
        // by clearing it.
        if (s.subType == 9) {
            // These are defaults for the sub-type. They are set before the explicit keys are read,
            // so "start", "statusValue" and "statusInAddress" in the file still override them.
            s.start = EcSmbusMasterSettings::Start::Address;
            s.statusValue = 0;
            s.statusInAddress = true;
        }
        struct Reg {
            const char* key;
            BYTE* field;
        };
        const Reg regs[] = {{"protocol", &s.protocol}, {"status", &s.status}, {"address", &s.address},
                            {"command", &s.command},   {"data", &s.data},     {"count", &s.count}};
        for (const Reg& r : regs)
            if (master.contains(r.key)) *r.field = static_cast<BYTE>(Hex(master[r.key], m + "/" + r.key, 2));
        // The highest offset that passes is 0xE0, as 0xE0 + 32 is 0x100. This also keeps the range
        // tests below and in IsRegister from passing the end of RAM.
        if (s.data > 256 - EcSmbusMaster::kDataRegisters)
            Refuse(m + "/data", "the 32 data registers do not fit below 0x100");
        std::set<BYTE> used;
        // Runs after the offsets are read, so a default that collides with a configured offset is
        // refused too. The data block is skipped here because the others are compared with its
        // whole range.
        for (const Reg& r : regs) {
            if (r.field == &s.data) continue;
            if (*r.field >= s.data && *r.field < s.data + EcSmbusMaster::kDataRegisters)
                Refuse(m + "/" + r.key, "the register lies inside the data registers");
            if (!used.insert(*r.field).second) Refuse(m + "/" + r.key, "another register has this offset");
        }
        if (master.contains("statusValue")) s.statusValue = static_cast<BYTE>(Hex(master["statusValue"], m + "/statusValue", 2));
        if (master.contains("statusInAddress")) s.statusInAddress = Bool(master["statusInAddress"], m + "/statusInAddress");
        if (master.contains("start")) {
            const auto& v = master["start"];
            const std::string start = v.is_string() ? v.get<std::string>() : "";
            if (start == "protocol")
                s.start = EcSmbusMasterSettings::Start::Protocol;
            else if (start == "address")
                s.start = EcSmbusMasterSettings::Start::Address;
            else
                Refuse(m + "/start", "expected \"protocol\" or \"address\"");
        }
        if (master.contains("faults")) {
            Allow(master["faults"], m + "/faults", {"statusNeverDone"});
            if (master["faults"].contains("statusNeverDone"))
                s.statusNeverDone = Bool(master["faults"]["statusNeverDone"], m + "/faults/statusNeverDone");
        }
    }
    if (ec.contains("indirectPorts")) {
        const std::string p = at + "/indirectPorts";
        Allow(ec["indirectPorts"], p, {"index", "data"});
        // Both keys are checked before either is read, since operator[] on a const JSON object
        // must not be given a missing key.
        for (const char* needed : {"index", "data"})
            if (!ec["indirectPorts"].contains(needed)) Refuse(p + "/" + needed, "missing");
        EcSmbusMasterSettings::IndirectPorts ports{Hex(ec["indirectPorts"]["index"], p + "/index", 4),
                                                   Hex(ec["indirectPorts"]["data"], p + "/data", 4)};
        // The pair may not sit on the EC's command and data ports nor on its internal ports, if it
        // has them.
        std::set<DWORD> taken = {ecSettings.commandPort, ecSettings.dataPort};
        if (ecSettings.internalPorts)
            taken.insert({ecSettings.internalPorts->page, ecSettings.internalPorts->index, ecSettings.internalPorts->data});
        if (taken.count(ports.index)) Refuse(p + "/index", "the port is taken by another of the EC's ports");
        if (taken.count(ports.data) || ports.data == ports.index)
            Refuse(p + "/data", "the port is taken by another of the EC's ports");
        s.indirect = ports;
    }
    const std::string place = at + "/smbus";
    std::set<BYTE> addresses;
    std::set<std::string> ids;
    if (ec.contains("smbus")) {
        if (!ec["smbus"].is_array()) Refuse(place, "expected a list of SMBus chips");
        const auto& list = ec["smbus"];
        // An empty list is valid and gives a bus without chips; the default chip below stands in
        // for a missing list only.
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string one = place + "/" + std::to_string(i);
            std::string defaultId = "ec-pd";
            if (list[i].is_object() && list[i].contains("address") && list[i]["address"].is_string())
                defaultId += list[i]["address"].get<std::string>();
            PdControllerSettings chip;
            if (std::string e = ParsePdControllerSettings(list[i], one, defaultId, &chip); !e.empty())
                throw Refusal{e};
            if (chip.onCc) Refuse(one + "/cc", "a chip on the EC's SMBus has no CC line to a hub");
            EcTimings(list[i], &chip);
            if (!addresses.insert(chip.address).second)
                Refuse(one + "/address", "another chip of the EC sits at " + HexText(chip.address, 2));
            // The first test finds a repeated id within this list, the second one used elsewhere
            // on the bench. ParseEcSmbusMaster passes an empty set, so the second matters when
            // MakeEcSmbusMaster parses again.
            if (!ids.insert(chip.id).second || takenIds.count(chip.id))
                Refuse(one + "/id", "another SMBus chip is called \"" + chip.id + "\"");
            s.chips.push_back(std::move(chip));
        }
    } else {
        PdControllerSettings chip;
        chip.id = "ec-pdCC";
        chip.address = kDefaultChip;
        // An empty object stands for an entry that names neither time, so the default chip gets
        // both EC timings.
        EcTimings(nlohmann::json::object(), &chip);
        if (takenIds.count(chip.id)) Refuse(place, "another SMBus chip is called \"" + chip.id + "\"");
        s.chips.push_back(std::move(chip));
    }
    return s;
}

}  // namespace

// ---- The customer index/data pair ----

class EcSmbusMaster::Indirect : public IPortDevice {
public:
    // One RAM byte is reached in two rounds. For byte 0x34 the host writes index 0x2E, data 0x10,
    // index 0x2F, data 0x34, which fills the latch; then index 0x2E, data 0x12, index 0x2F, and
    // the next data access reads or writes RAM byte 0x34. The latch does not advance, so repeated
    // accesses hit the same byte.
    Indirect(std::shared_ptr<EmbeddedController> ec, EcSmbusMasterSettings::IndirectPorts ports)
        : m_ec(std::move(ec)), m_ports(ports) {}

    BYTE ReadPort(DWORD port) override {
        std::lock_guard lock(m_mutex);
        if (port == m_ports.index) return m_selected;
        if (m_selected == kSelect) return m_target;
        if (m_selected == kReach && m_target == kLatch) return m_latch;
        if (m_selected == kReach && m_target == kRegister) {
            const BYTE value = m_ec->HostRead(m_latch);
            m_ec->Trace().Record("indirect-read", {m_latch, value});
            return value;
        }
        // A data read under a combination that selects nothing gives 0xFF; WritePort drops such a
        // write.
        return 0xFF;
    }
    void WritePort(DWORD port, BYTE value) override {
        std::lock_guard lock(m_mutex);
        if (port == m_ports.index) {
            m_selected = value;
            return;
        }
        if (m_selected == kSelect) {
            m_target = value;
        } else if (m_selected == kReach && m_target == kLatch) {
            m_latch = value;
        } else if (m_selected == kReach && m_target == kRegister) {
            m_ec->Trace().Record("indirect-write", {m_latch, value});
            // May start a transaction through the RAM hook while m_mutex is held. The master's own
            // writes go straight to the EC and not through these ports, so this non-recursive
            // mutex is not locked twice.
            m_ec->WriteRam(m_latch, value);
        }
    }

private:
    std::shared_ptr<EmbeddedController> m_ec;
    EcSmbusMasterSettings::IndirectPorts m_ports;
    std::mutex m_mutex;
    BYTE m_selected = 0;
    BYTE m_target = 0;
    BYTE m_latch = 0;
};

// ---- The master ----

EcSmbusMaster::EcSmbusMaster(EcSmbusMasterSettings settings, std::shared_ptr<SmbusBus> bus)
    : m_settings(std::move(settings)), m_bus(std::move(bus)) {}

// The hooks hold the master strongly, so m_ec has to be weak: a strong pointer back would form a
// cycle that keeps both alive for good.
bool EcSmbusMaster::Attach(const std::shared_ptr<EmbeddedController>& ec, IoSpace* space, std::string* error) {
    m_ec = ec;
    // The EC keeps its master as long as it lives.
    auto self = shared_from_this();
    ec->AddRamWriteHook([self](BYTE index, BYTE value) { self->OnWrite(index, value); });
    ec->AddRamReadHook([self](BYTE index, BYTE value) { self->OnRead(index, value); });
    if (m_settings.indirect && space) {
        // A single object serves both ports, because the index written to one decides what the
        // other reaches. Without an I/O space the pair is left out and the call still succeeds.
        auto face = std::make_shared<Indirect>(ec, *m_settings.indirect);
        if (!space->MapPort(m_settings.indirect->index, face, error) ||
            !space->MapPort(m_settings.indirect->data, face, error))
            return false;
    }
    return true;
}

bool EcSmbusMaster::Busy() const {
    std::lock_guard lock(m_mutex);
    return m_busy;
}

void EcSmbusMaster::SetStatusNeverDone(bool never) {
    std::lock_guard lock(m_mutex);
    m_settings.statusNeverDone = never;
}

bool EcSmbusMaster::IsRegister(BYTE index) const {
    const auto& s = m_settings;
    return index == s.protocol || index == s.status || index == s.address || index == s.command ||
           index == s.count || (index >= s.data && index < s.data + kDataRegisters);
}

void EcSmbusMaster::OnRead(BYTE index, BYTE value) {
    if (IsRegister(index)) m_trace.Record(m_readKind, {index, value});
}

void EcSmbusMaster::OnWrite(BYTE index, BYTE value) {
    if (t_own || !IsRegister(index)) return;
    m_trace.Record(m_writeKind, {index, value});
    // Zero never starts anything, so the host can clear a start register freely. The write is
    // recorded before this test and before Begin, which puts it ahead of the transaction's own
    // records.
    if (value == 0) return;
    if (m_settings.start == EcSmbusMasterSettings::Start::Protocol && index == m_settings.protocol) Begin(value);
    if (m_settings.start == EcSmbusMasterSettings::Start::Address && index == m_settings.address) Begin(std::nullopt);
}

void EcSmbusMaster::Own(BYTE index, BYTE value) {
    auto ec = m_ec.lock();
    if (!ec) return;
    t_own = true;
    ec->WriteRam(index, value);
    t_own = false;
}

// A protocol value means a start by the protocol register, nullopt one by the address register.
// The host fills the other registers beforehand, because they are read at this point.
void EcSmbusMaster::Begin(std::optional<BYTE> protocol) {
    auto ec = m_ec.lock();
    if (!ec) return;
    const auto& s = m_settings;
    std::unique_lock lock(m_mutex);
    if (m_busy) {
        m_trace.Record("pending", {protocol.value_or(0)});
        // A waiting protocol value stays in its register for Complete to find. The address
        // register is not cleared when taken and so cannot show a new request; the flag does, and
        // several starts merge into one.
        if (!protocol) m_addressPending = true;
        return;
    }
    // The registers are copied before the transaction, so later host writes belong to the next
    // one. In an address start, 0xCC selects a block write, 0xCD with count 0 a receive byte, and
    // 0xCD with count 4 a block read.
    const BYTE address = ec->RamAt(s.address);
    const BYTE command = ec->RamAt(s.command);
    const BYTE count = ec->RamAt(s.count);
    std::vector<BYTE> data(kDataRegisters);
    for (std::size_t i = 0; i < kDataRegisters; ++i) data[i] = ec->RamAt(static_cast<BYTE>(s.data + i));
    // Without a protocol value the address and the count tell.
    const BYTE run = protocol ? *protocol : (address & 1) == 0 ? kWriteBlock : count == 0 ? kReceiveByte : kReadBlock;
    m_busy = true;
    // Clearing the protocol tells the host that it was taken, and lets Complete treat a nonzero
    // value there as a new request.
    Own(s.protocol, 0);
    Own(s.status, 0);
    std::uint64_t spentUs = 0;
    Result result;
    {
        DeviceWork work;
        result = Run(run, address, command, count, data);
        spentUs = std::max<std::uint64_t>(work.SpentUs(), 1);
    }
    // m_busy remains true until Complete, so the gap between the bus transaction and its reported
    // end still counts as busy.
    lock.unlock();
    std::weak_ptr<EcSmbusMaster> weak = weak_from_this();
    platform::VirtualClock::Instance().ScheduleAfter(spentUs, [weak, result] {
        if (auto self = weak.lock()) self->Complete(result);
    });
}

EcSmbusMaster::Result EcSmbusMaster::Run(BYTE protocol, BYTE address, BYTE command, BYTE count,
                                         const std::vector<BYTE>& data) {
    Result r;
    const BYTE done = m_settings.statusValue;
    auto error = [&](BYTE code) {
        // XOR with a nonzero code always differs from the done value, so an error cannot read as
        // done whatever statusValue the bench sets. When done is 0 the status is the code itself.
        r.status = static_cast<BYTE>(done ^ code);
        return r;
    };
    auto outcome = [&](SmbusStatus status) {
        if (status == SmbusStatus::Ack) {
            r.status = done;
            return r;
        }
        return error(status == SmbusStatus::NoDevice ? kNoAnswer : kNak);
    };
    switch (protocol) {
    case kWriteBlock: {
        if (count > kDataRegisters) {
            // Turned away before the bus is touched, which also keeps the copy of count bytes
            // below within the data vector.
            m_trace.Record("refused", {protocol, count});
            return error(kRefused);
        }
        std::vector<BYTE> record{address, command};
        record.insert(record.end(), data.begin(), data.begin() + count);
        m_trace.Record("write-block", record);
        return outcome(m_bus->WriteBlock(address, command, std::span<const BYTE>(data.data(), count)));
    }
    case kReceiveByte: {
        m_trace.Record("receive-byte", {address});
        BYTE value = 0;
        const SmbusStatus status = m_bus->ReceiveByte(address, &value);
        // The count stays unset, so Complete leaves the count register as the host wrote it.
        if (status == SmbusStatus::Ack) r.data = {value};
        return outcome(status);
    }
    case kReadBlock: {
        if (count > kDataRegisters) {
            m_trace.Record("refused", {protocol, count});
            return error(kRefused);
        }
        m_trace.Record("read-block", {address, command, count});
        // The host's count is checked and recorded but does not limit the read: the buffer has
        // room for the full data block, and the number of bytes received replaces the count
        // register.
        std::vector<BYTE> in(kDataRegisters);
        std::size_t got = 0;
        const SmbusStatus status = m_bus->ReadBlock(address, command, in, &got);
        if (status == SmbusStatus::Ack) {
            r.data.assign(in.begin(), in.begin() + got);
            r.count = static_cast<BYTE>(got);
        }
        return outcome(status);
    }
    default:
        m_trace.Record("refused", {protocol, count});
        return error(kUnknownProtocol);
    }
}

void EcSmbusMaster::Complete(const Result& result) {
    const auto& s = m_settings;
    bool statusNeverDone = false;
    {
        // Copied under the lock because SetStatusNeverDone may change it at run time, even in the
        // middle of a transaction.
        std::lock_guard lock(m_mutex);
        statusNeverDone = s.statusNeverDone;
    }
    // Data and count go in before the status, so a host that sees done can read them at once. With
    // statusNeverDone they still arrive, but the status stays at the 0 written by Begin.
    for (std::size_t i = 0; i < result.data.size(); ++i) Own(static_cast<BYTE>(s.data + i), result.data[i]);
    if (result.count) Own(s.count, *result.count);
    if (!statusNeverDone) {
        Own(s.status, result.status);
        // Written through Own, so a nonzero error status in the address register is not taken for
        // an address start.
        if (s.statusInAddress) Own(s.address, result.status);
    }
    m_trace.Record("status", {result.status});
    bool pendingAddress = false;
    {
        std::lock_guard lock(m_mutex);
        m_busy = false;
        pendingAddress = m_addressPending;
        m_addressPending = false;
    }
    // What the registers hold now decides whether another transaction waits.
    auto ec = m_ec.lock();
    if (!ec) return;
    if (s.start == EcSmbusMasterSettings::Start::Protocol) {
        // m_busy has to be false by now, or Begin would only note the request as pending again.
        // Begin schedules the next Complete and returns, so a row of requests does not nest.
        if (const BYTE waiting = ec->RamAt(s.protocol)) Begin(waiting);
    } else if (pendingAddress) {
        Begin(std::nullopt);
    }
}

// ---- On the bench ----

std::string ParseEcSmbusMaster(const nlohmann::json& ec, const std::string& place, const EcSettings& settings,
                               std::optional<EcSmbusMasterSettings>* out) {
    out->reset();
    if (!ec.is_object() || (!ec.contains("smbusMaster") && !ec.contains("smbus"))) {
        if (ec.is_object() && ec.contains("indirectPorts"))
            return place + "/indirectPorts: the customer pair reaches the SMBus master, which the EC has not";
        return {};
    }
    try {
        *out = Parse(ec, place, settings, {});
    } catch (const Refusal& r) {
        return r.message;
    }
    return {};
}

std::string MakeEcSmbusMaster(Bench& bench, std::shared_ptr<EcSmbusMaster>* out) {
    out->reset();
    const auto& document = bench.Description().document;
    if (!document.is_object() || !document.contains("ec")) return {};
    const auto& ec = document["ec"];
    if (!ec.is_object() || (!ec.contains("smbusMaster") && !ec.contains("smbus"))) return {};
    EcSmbusMasterSettings settings;
    try {
        // The ids come from the rest of the document, without this master's own list, whose
        // duplicates Parse finds itself.
        settings = Parse(ec, "/ec", EcSettings{}, ChipIdsOutside(document, "/ec/smbus"));
    } catch (const Refusal& r) {
        return r.message;
    }
    auto bus = std::make_shared<SmbusBus>();
    for (const auto& chip : settings.chips) {
        std::string error;
        auto controller = MakeBenchPdController(bench, chip, &error);
        if (!controller) return error;
        bus->Attach(chip.address, controller);
    }
    *out = std::make_shared<EcSmbusMaster>(std::move(settings), bus);
    return {};
}

std::string AttachEcSmbusMaster(const std::shared_ptr<EcSmbusMaster>& master) {
    {
        std::lock_guard lock(g_masterMutex);
        g_master = master;
    }
    if (!master) return {};
    auto ec = BenchEmbeddedController();
    if (!ec) return "/ec: the SMBus master needs the EC";
    std::string error;
    auto space = CurrentIoSpace();
    if (!master->Attach(ec, space.get(), &error)) return "/ec/indirectPorts: " + error;
    return {};
}

// Lends EcTimings to the customer masters, so chips behind either kind of master get the same
// short work times.
void ApplyEcChipTimings(const nlohmann::json& entry, PdControllerSettings* chip) { EcTimings(entry, chip); }

std::shared_ptr<EcSmbusMaster> BenchEcSmbusMaster() {
    std::lock_guard lock(g_masterMutex);
    return g_master.lock();
}

}  // namespace sim
