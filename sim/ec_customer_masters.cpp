/*
 * Emulates three SMBus masters as register machines in EC RAM and builds the one a bench
 * describes. Parse turns the JSON into settings or throws a Refusal, which the public functions
 * return as text. Once attached, the master watches host writes through a RAM hook: OnWrite spots
 * a start, Take runs the bus transaction at once, and End stores data and status after the virtual
 * time it cost. m_busy spans that gap, under m_mutex. MakeCustomerMaster comes first,
 * AttachCustomerMaster once the EC is installed.
 */
#include "sim/ec_customer_masters.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/device_time.h"
#include "sim/ec_smbus_master.h"

namespace sim {

namespace {

// Trovi.
constexpr BYTE kTroviWriteBlock = 0x94;
constexpr BYTE kTroviReceiveByte = 0x04;
constexpr BYTE kTroviReadBlock = 0x14;
constexpr BYTE kTroviReady = 0x40;
constexpr BYTE kTroviStart = 0x20;
constexpr BYTE kTroviDone = 0x01;
constexpr BYTE kTroviFailed = 0x02;
// VEX.
constexpr BYTE kVexWriteBlock = 0x04;
constexpr BYTE kVexReceiveByte = 0x81;
constexpr BYTE kVexReadBlock = 0x84;
constexpr BYTE kVexGo = 0x80;
constexpr BYTE kVexBusy = 0x40;
constexpr BYTE kVexFailed = 0x01;
// Ozen.
constexpr BYTE kOzenWrite = 0x01;
constexpr BYTE kOzenRead = 0x02;
constexpr BYTE kOzenWriteToRead = 0x04;
constexpr BYTE kOzenDone = 0x80;
constexpr BYTE kOzenFailed = 0x40;

// The master's own writes into EC RAM do not count as the host's.
thread_local bool t_own = false;

// Guards g_master. That strong reference keeps the master alive between transactions, because the
// RAM hook and the scheduled End hold weak ones.
std::mutex g_masterMutex;
std::shared_ptr<CustomerMaster> g_master;  // the running bench's; it owns it

struct Refusal {
    std::string message;
};

[[noreturn]] void Refuse(const std::string& place, const std::string& what) { throw Refusal{place + ": " + what}; }

// The type is checked first because items() would also walk an array or a scalar. A misspelt key
// becomes an error instead of a silently kept default.
void Allow(const nlohmann::json& object, const std::string& at, const std::set<std::string>& keys) {
    if (!object.is_object()) Refuse(at, "expected an object");
    for (const auto& [key, value] : object.items())
        if (!keys.count(key)) Refuse(at + "/" + key, "unknown key \"" + key + "\"");
}

// Digits are checked before std::stoul, which would also accept a sign or leading blanks and throw
// on other text. Two digits give at most 0xFF, so the cast loses nothing.
BYTE HexByte(const nlohmann::json& value, const std::string& at) {
    const std::string want = "expected 1 or 2 hexadecimal digits";
    if (!value.is_string()) Refuse(at, want);
    const std::string text = value.get<std::string>();
    if (text.empty() || text.size() > 2) Refuse(at, want + ", got \"" + text + "\"");
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) Refuse(at, want + ", got \"" + text + "\"");
    return static_cast<BYTE>(std::stoul(text, nullptr, 16));
}

// The registers a kind uses, by name, with how many RAM bytes each takes.
struct Register {
    const char* key;
    BYTE CustomerMasterSettings::*field;
    std::size_t size;
};

// Parse places the registers in this order, so of two that overlap the later one is named in the
// error.
std::vector<Register> RegistersOf(CustomerMasterSettings::Kind kind) {
    using S = CustomerMasterSettings;
    const std::size_t data = CustomerMaster::kDataRegisters;
    switch (kind) {
    case S::Kind::Trovi:
        return {{"protocol", &S::protocol, 1}, {"status", &S::status, 1}, {"address", &S::address, 1},
                {"command", &S::command, 1},   {"data", &S::data, data}};
    case S::Kind::Vex:
        return {{"protocol", &S::protocol, 1}, {"count", &S::count, 1}, {"address", &S::address, 1},
                {"command", &S::command, 1},   {"data", &S::data, data}};
    case S::Kind::Ozen:
        return {{"status", &S::status, 1}, {"address", &S::address, 1}, {"count", &S::count, 2},
                {"data", &S::data, data}};
    }
    return {};
}

// `taken`: the ids of the bench's other chips, which these may not use.
CustomerMasterSettings Parse(const nlohmann::json& ec, const std::string& ecPlace,
                             const std::set<std::string>& taken = {}) {
    const std::string at = ecPlace + "/customerMaster";
    const auto& m = ec["customerMaster"];
    if (ec.contains("smbusMaster") || ec.contains("smbus"))
        Refuse(at, "the EC carries one SMBus master; \"smbusMaster\" and \"smbus\" describe the standard one");
    Allow(m, at, {"kind", "protocol", "status", "address", "command", "data", "count", "clockHz", "smbus", "faults"});
    CustomerMasterSettings s;
    const std::string kind = m.contains("kind") && m["kind"].is_string() ? m["kind"].get<std::string>() : "";
    if (kind == "trovi")
        s.kind = CustomerMasterSettings::Kind::Trovi;
    else if (kind == "vex")
        s.kind = CustomerMasterSettings::Kind::Vex;
    else if (kind == "ozen")
        s.kind = CustomerMasterSettings::Kind::Ozen;
    else
        Refuse(at + "/kind", "expected \"trovi\", \"vex\" or \"ozen\"");
    // The Ozen receive area lies at 0x40, so its block goes higher.
    if (s.kind == CustomerMasterSettings::Kind::Ozen) {
        // Set before the file's offsets are read, so the file can still override them. The 64 data
        // registers then cover 0x80 to 0xBF and the two lengths 0xC0 and 0xC1, clear of the
        // receive area's 0x40 to 0x7F.
        s.data = 0x80;
        s.count = 0xC0;
    }
    const auto registers = RegistersOf(s.kind);
    for (const Register& r : registers)
        if (m.contains(r.key)) s.*r.field = HexByte(m[r.key], at + "/" + r.key);
    // Allow accepts the keys of the three kinds together, so a key of another kind is caught here,
    // such as "count" for a Trovi. Address and data are left out because each kind has them.
    for (const char* key : {"protocol", "status", "command", "count"}) {
        bool used = false;
        for (const Register& r : registers) used = used || std::string(r.key) == key;
        if (m.contains(key) && !used) Refuse(at + "/" + key, "this master has no such register");
    }
    // No two registers share a RAM byte, and none lies on the fixed ones.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (s.kind == CustomerMasterSettings::Kind::Vex) {
        spans.push_back({CustomerMaster::kVexControl, 3});
        spans.push_back({CustomerMaster::kVexReceive, 0x100 - CustomerMaster::kVexReceive});
    }
    if (s.kind == CustomerMasterSettings::Kind::Ozen)
        spans.push_back({CustomerMaster::kOzenReceive, CustomerMaster::kDataRegisters});
    for (const Register& r : registers) {
        const std::size_t first = s.*r.field;
        // The data block can start at 0xC0 at the highest, as 0xC0 + 64 is 0x100, and the Ozen
        // count at 0xFE, because the read length follows it.
        if (first + r.size > 0x100) Refuse(at + "/" + r.key, "the register does not fit below 0x100");
        // Two half-open ranges meet when each starts before the other ends. VEX data at 0x30 ends
        // before 0x70: 0x30 < 0x63 and 0x60 < 0x70, so it is refused for covering the control
        // registers.
        for (const auto& [from, size] : spans)
            if (first < from + size && from < first + r.size)
                Refuse(at + "/" + r.key, "the register overlaps another of the master's registers");
        spans.push_back({first, r.size});
    }
    if (m.contains("clockHz")) {
        const auto& v = m["clockHz"];
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() < 10000 || v.get<std::uint64_t>() > 1000000)
            Refuse(at + "/clockHz", "expected a whole number from 10000 to 1000000");
        s.clockHz = v.get<std::uint32_t>();
    }
    if (m.contains("faults")) {
        const std::string f = at + "/faults";
        Allow(m["faults"], f, {"notReady", "stuckMs"});
        if (m["faults"].contains("notReady")) {
            if (!m["faults"]["notReady"].is_boolean()) Refuse(f + "/notReady", "expected true or false");
            s.notReady = m["faults"]["notReady"].get<bool>();
        }
        if (m["faults"].contains("stuckMs")) {
            const auto& v = m["faults"]["stuckMs"];
            if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 600000)
                Refuse(f + "/stuckMs", "expected a whole number from 0 to 600000");
            s.stuckMs = v.get<std::uint64_t>();
        }
    }
    const std::string place = at + "/smbus";
    std::set<BYTE> addresses;
    std::set<std::string> ids;
    if (!m.contains("smbus") || !m["smbus"].is_array()) Refuse(place, "expected a list of SMBus chips");
    for (std::size_t i = 0; i < m["smbus"].size(); ++i) {
        const std::string one = place + "/" + std::to_string(i);
        const auto& entry = m["smbus"][i];
        std::string defaultId = "ec-customer-pd";
        if (entry.is_object() && entry.contains("address") && entry["address"].is_string())
            defaultId += entry["address"].get<std::string>();
        PdControllerSettings chip;
        if (std::string e = ParsePdControllerSettings(entry, one, defaultId, &chip); !e.empty()) throw Refusal{e};
        if (chip.onCc) Refuse(one + "/cc", "a chip on the EC's SMBus has no CC line to a hub");
        ApplyEcChipTimings(entry, &chip);
        if (!addresses.insert(chip.address).second) Refuse(one + "/address", "another chip sits at this address");
        if (!ids.insert(chip.id).second) Refuse(one + "/id", "another chip is called \"" + chip.id + "\"");
        // The set is empty when CheckCustomerMaster parses, so a clash with a chip elsewhere on
        // the bench shows up when MakeCustomerMaster parses again.
        if (taken.count(chip.id)) Refuse(one + "/id", "another chip of the bench is called \"" + chip.id + "\"");
        s.chips.push_back(std::move(chip));
    }
    return s;
}

// At least one microsecond, so End gets a delay above zero even when an unknown protocol never
// reached the bus.
std::uint64_t Spent(DeviceWork& work) { return std::max<std::uint64_t>(work.SpentUs(), 1); }

}  // namespace

CustomerMaster::CustomerMaster(CustomerMasterSettings settings, std::shared_ptr<SmbusBus> bus)
    : m_settings(std::move(settings)), m_bus(std::move(bus)) {}

// The master must already be held by a shared_ptr, or weak_from_this gives an empty pointer and
// the hook does nothing. m_ec is set first because Own needs it to write the Trovi start status.
void CustomerMaster::Attach(const std::shared_ptr<EmbeddedController>& ec) {
    m_ec = ec;
    std::weak_ptr<CustomerMaster> weak = weak_from_this();
    ec->AddRamWriteHook([weak](BYTE index, BYTE value) {
        if (auto self = weak.lock()) self->OnWrite(index, value);
    });
    if (m_settings.kind == CustomerMasterSettings::Kind::Trovi)
        Own(m_settings.status, m_settings.notReady ? 0 : kTroviReady);
}

bool CustomerMaster::Busy() const {
    std::lock_guard lock(m_mutex);
    return m_busy;
}

BYTE CustomerMaster::Ram(BYTE index) const {
    auto ec = m_ec.lock();
    return ec ? ec->RamAt(index) : 0xFF;
}

std::vector<BYTE> CustomerMaster::RamBlock(BYTE first, std::size_t count) const {
    std::vector<BYTE> bytes(count);
    // The index is cut to a BYTE, so a block running past 0xFF goes on at 0x00. An Ozen write
    // length of up to 255 can get there; the other callers stay within 64 registers.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = Ram(static_cast<BYTE>(first + i));
    return bytes;
}

void CustomerMaster::Own(BYTE index, BYTE value) {
    auto ec = m_ec.lock();
    if (!ec) return;
    // OnWrite returns at once while this is set. Without it, the VEX running state written by
    // Take, with bit 7 set, would look like another start from the host. Being per thread, the
    // flag does not hide host writes made on other threads.
    t_own = true;
    ec->WriteRam(index, value);
    t_own = false;
}

void CustomerMaster::OnWrite(BYTE index, BYTE value) {
    if (t_own) return;
    const auto& s = m_settings;
    switch (s.kind) {
    case CustomerMasterSettings::Kind::Trovi:
        if (index >= s.data && index < s.data + kDataRegisters) {
            std::lock_guard lock(m_mutex);
            // Follows the highest register written, not the number of writes: with data at 0x04, a
            // single write to 0x0B gives 0x0B - 0x04 + 1 = 8 bytes. Writes made while a
            // transaction is running count towards the next one.
            m_dataWritten = std::max<std::size_t>(m_dataWritten, index - s.data + 1u);
        }
        if (index == s.status && (value & kTroviStart)) Take(Ram(s.protocol));
        break;
    case CustomerMasterSettings::Kind::Vex:
        if (index == kVexControl && (value & kVexGo)) Take(Ram(s.protocol));
        break;
    case CustomerMasterSettings::Kind::Ozen:
        // Whole values are compared, unlike the bit tests above, so 0x03 starts nothing.
        if (index == s.status && (value == kOzenWrite || value == kOzenRead || value == kOzenWriteToRead))
            Take(value);
        break;
    }
}

// Runs the bus transaction on the thread of the host's write but holds back its outcome: the chips
// have already been addressed when this returns, while RAM shows the running state until End. The
// mutex is recursive because RunTrovi locks it again underneath.
void CustomerMaster::Take(BYTE start) {
    const auto& s = m_settings;
    std::unique_lock lock(m_mutex);
    if (m_busy) {
        // The start is recorded and dropped, not queued; the host has to write it again after the
        // end.
        m_trace.Record("ignored", std::vector<BYTE>{start});
        return;
    }
    m_busy = true;
    // What the host sees while the transaction runs.
    BYTE control = 0;
    if (s.kind == CustomerMasterSettings::Kind::Trovi) Own(s.status, 0);
    if (s.kind == CustomerMasterSettings::Kind::Vex) {
        // Keeps the remaining bits for End to write back. With 0x86 in the register, control is
        // 0x06; the host sees 0xC6 during the transaction, then 0x06, or 0x07 when it failed.
        control = static_cast<BYTE>(Ram(kVexControl) & ~(kVexGo | kVexBusy | kVexFailed));
        Own(kVexControl, static_cast<BYTE>(control | kVexGo | kVexBusy));
    }
    if (s.kind == CustomerMasterSettings::Kind::Ozen) Own(s.status, 0);
    Result result;
    std::uint64_t spentUs = 0;
    {
        DeviceWork work;
        // A stuck master leaves the bus alone. The result keeps its default of not ok, so End
        // reports a failure once stuckMs has passed.
        if (s.kind == CustomerMasterSettings::Kind::Vex && s.stuckMs) {
            m_trace.Record("take", std::vector<BYTE>{start, Ram(s.address), Ram(s.command)});
            SpendDeviceTime(s.stuckMs * 1000);
        } else {
            result = s.kind == CustomerMasterSettings::Kind::Trovi ? RunTrovi(start)
                     : s.kind == CustomerMasterSettings::Kind::Vex ? RunVex(start)
                                                                   : RunOzen(start);
        }
        spentUs = Spent(work);
    }
    // m_busy stays true past the unlock, so a start that arrives before End is still ignored. The
    // callback carries the result by value and does nothing if the master is gone by then.
    lock.unlock();
    std::weak_ptr<CustomerMaster> weak = weak_from_this();
    platform::VirtualClock::Instance().ScheduleAfter(spentUs, [weak, result, control] {
        if (auto self = weak.lock()) self->End(result, control);
    });
}

CustomerMaster::Result CustomerMaster::RunTrovi(BYTE protocol) {
    const auto& s = m_settings;
    Result r;
    const BYTE address = Ram(s.address);
    const BYTE command = Ram(s.command);
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        count = m_dataWritten;
        // Reset for reads and unknown protocols too, so registers written before one command never
        // lengthen a later write.
        m_dataWritten = 0;
    }
    const std::vector<BYTE> data = RamBlock(s.data, count);
    std::vector<BYTE> record{protocol, address, command};
    if (protocol == kTroviWriteBlock) record.insert(record.end(), data.begin(), data.end());
    m_trace.Record("take", record);
    if (protocol == kTroviWriteBlock) {
        r.ok = count > 0 && m_bus->WriteBlock(address, command, data) == SmbusStatus::Ack;
    } else if (protocol == kTroviReceiveByte) {
        BYTE value = 0;
        r.ok = m_bus->ReceiveByte(address, &value) == SmbusStatus::Ack;
        if (r.ok) r.writes.push_back({s.data, value});
    } else if (protocol == kTroviReadBlock) {
        std::vector<BYTE> in(kDataRegisters);
        std::size_t got = 0;
        r.ok = m_bus->ReadBlock(address, command, in, &got) == SmbusStatus::Ack;
        for (std::size_t i = 0; r.ok && i < got; ++i) r.writes.push_back({static_cast<BYTE>(s.data + i), in[i]});
    }
    return r;
}

CustomerMaster::Result CustomerMaster::RunVex(BYTE protocol) {
    const auto& s = m_settings;
    Result r;
    const BYTE address = Ram(s.address);
    const BYTE command = Ram(s.command);
    const BYTE count = Ram(s.count);
    std::vector<BYTE> record{protocol, address, command};
    if (protocol == kVexReceiveByte) {
        m_trace.Record("take", record);
        BYTE value = 0xFF;
        r.ok = m_bus->ReceiveByte(address, &value) == SmbusStatus::Ack;
        // Stored on failure as well, unlike the other reads, so a byte from an earlier receive
        // cannot pass for a new answer.
        r.writes.push_back({kVexReceive, r.ok ? value : BYTE{0xFF}});
        return r;
    }
    if (protocol == kVexWriteBlock) {
        // The cut limits the RAM read and the record. A count of 70 is recorded with 64 bytes and
        // then fails the check below without reaching the bus.
        const std::vector<BYTE> data = RamBlock(s.data, std::min<std::size_t>(count, kDataRegisters));
        record.insert(record.end(), data.begin(), data.end());
        m_trace.Record("take", record);
        r.ok = count > 0 && count <= kDataRegisters && m_bus->WriteBlock(address, command, data) == SmbusStatus::Ack;
        return r;
    }
    m_trace.Record("take", record);
    if (protocol != kVexReadBlock) return r;
    // The chip's count byte and its bytes fill the receive registers.
    const std::size_t room = 0x100 - kVexReceive - 1;
    // The room is 79 bytes: 0xB0 takes the count and the data may fill 0xB1 to 0xFF. A count
    // register of 0 still asks for one byte, so the buffer is never empty.
    std::vector<BYTE> in(std::min<std::size_t>(std::max<BYTE>(count, 1), room));
    std::size_t got = 0;
    r.ok = m_bus->ReadBlock(address, command, in, &got) == SmbusStatus::Ack;
    if (!r.ok) return r;
    r.writes.push_back({kVexReceive, static_cast<BYTE>(got)});
    for (std::size_t i = 0; i < got; ++i) r.writes.push_back({static_cast<BYTE>(kVexReceive + 1 + i), in[i]});
    return r;
}

CustomerMaster::Result CustomerMaster::RunOzen(BYTE start) {
    const auto& s = m_settings;
    Result r;
    const BYTE address = Ram(s.address);
    const BYTE writeLength = Ram(s.count);
    const BYTE readLength = Ram(static_cast<BYTE>(s.count + 1));
    const std::vector<BYTE> out = RamBlock(s.data, start == kOzenRead ? 0 : writeLength);
    std::vector<BYTE> record{start, address, writeLength, readLength};
    record.insert(record.end(), out.begin(), out.end());
    m_trace.Record("take", record);
    auto receive = [&](std::size_t first, const std::vector<BYTE>& bytes) {
        // Queues the bytes for End and stops at 0x100, where the BYTE index would wrap round to
        // 0x00.
        for (std::size_t i = 0; i < bytes.size() && first + i < 0x100; ++i)
            r.writes.push_back({static_cast<BYTE>(first + i), bytes[i]});
    };
    // The cast selects the framing; a null result, whatever its cause, takes the SMBus path below.
    if (auto raw = std::dynamic_pointer_cast<II2cSlave>(m_bus->SlaveAt(address))) {
        // A plain I2C chip takes the bytes as they are.
        if (start == kOzenWrite) {
            r.ok = raw->I2cWrite(out);
        } else if (start == kOzenWriteToRead && readLength != 0) {
            std::vector<BYTE> in(readLength);
            r.ok = raw->I2cWriteRead(out, in);
            if (r.ok) receive(kOzenReceive, in);
        }
        return r;
    }
    if (start == kOzenWrite) {
        // [command, n, n bytes]: an SMBus block write.
        if (out.size() < 2 || out[1] != out.size() - 2) return r;
        // The bytes 05 02 AA BB pass the check, as 2 equals 4 - 2, and go out as command 05 with
        // AA BB. The size is tested first because the unsigned subtraction would wrap on shorter
        // input.
        r.ok = m_bus->WriteBlock(address, out[0], std::span<const BYTE>(out).subspan(2)) == SmbusStatus::Ack;
    } else if (start == kOzenRead) {
        BYTE value = 0;
        if (readLength == 0 || m_bus->ReceiveByte(address, &value) != SmbusStatus::Ack) return r;
        receive(kOzenReceive, std::vector<BYTE>(readLength, value));
        r.ok = true;
    } else {
        // One command byte, then the read: an SMBus block read.
        if (out.size() != 1 || readLength == 0) return r;
        std::vector<BYTE> in(kSmbusBlockMax);
        std::size_t got = 0;
        if (m_bus->ReadBlock(address, out[0], in, &got) != SmbusStatus::Ack) return r;
        std::vector<BYTE> bytes(readLength, 0xFF);
        // The read length is at least 1 here, so this element exists. For a read length of 6 and a
        // chip that sends 3 bytes, the host gets 03, those bytes and two 0xFF; a read length of 2
        // leaves the count and the first byte.
        bytes[0] = static_cast<BYTE>(got);
        for (std::size_t i = 0; i < got && i + 1 < bytes.size(); ++i) bytes[i + 1] = in[i];
        receive(kOzenReceive, bytes);
        r.ok = true;
    }
    return r;
}

// Called from the virtual clock. Data goes into RAM before the status, so a host that polls the
// status finds the bytes in place when it reads done.
void CustomerMaster::End(const Result& result, BYTE control) {
    const auto& s = m_settings;
    for (const auto& [index, value] : result.writes) Own(index, value);
    BYTE status = 0;
    switch (s.kind) {
    case CustomerMasterSettings::Kind::Trovi:
        // Success reads 0x41 and failure 0x42; with notReady they are 0x01 and 0x02.
        status = static_cast<BYTE>((s.notReady ? 0 : kTroviReady) | (result.ok ? kTroviDone : kTroviFailed));
        Own(s.status, status);
        break;
    case CustomerMasterSettings::Kind::Vex:
        status = static_cast<BYTE>(control | (result.ok ? 0 : kVexFailed));
        Own(kVexControl, status);
        break;
    case CustomerMasterSettings::Kind::Ozen:
        status = result.ok ? kOzenDone : kOzenFailed;
        Own(s.status, status);
        break;
    }
    std::lock_guard lock(m_mutex);
    m_trace.Record("end", std::vector<BYTE>{status});
    m_busy = false;
}

// ---- On the bench ----

std::string CheckCustomerMaster(const nlohmann::json& ec, const std::string& place) {
    if (!ec.is_object() || !ec.contains("customerMaster")) return {};
    try {
        Parse(ec, place);
    } catch (const Refusal& r) {
        return r.message;
    }
    return {};
}

std::string MakeCustomerMaster(Bench& bench, std::shared_ptr<CustomerMaster>* out) {
    out->reset();
    const auto& document = bench.Description().document;
    if (!document.is_object() || !document.contains("ec")) return {};
    const auto& ec = document["ec"];
    if (!ec.is_object() || !ec.contains("customerMaster")) return {};
    CustomerMasterSettings settings;
    try {
        // This master's own list is named as the part to leave out, or its chips would clash with
        // their own ids.
        settings = Parse(ec, "/ec", ChipIdsOutside(document, "/ec/customerMaster/smbus"));
    } catch (const Refusal& r) {
        return r.message;
    }
    auto bus = std::make_shared<SmbusBus>();
    bus->SetClockHz(settings.clockHz);
    for (const auto& chip : settings.chips) {
        std::string error;
        auto controller = MakeBenchPdController(bench, chip, &error);
        if (!controller) return error;
        bus->Attach(chip.address, controller);
    }
    *out = std::make_shared<CustomerMaster>(std::move(settings), bus);
    return {};
}

std::string AttachCustomerMaster(const std::shared_ptr<CustomerMaster>& master) {
    {
        std::lock_guard lock(g_masterMutex);
        g_master = master;
    }
    if (!master) return {};
    auto ec = BenchEmbeddedController();
    if (!ec) return "/ec: the customer master needs the EC";
    master->Attach(ec);
    return {};
}

std::shared_ptr<CustomerMaster> BenchCustomerMaster() {
    std::lock_guard lock(g_masterMutex);
    return g_master;
}

}  // namespace sim
