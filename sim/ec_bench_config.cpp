/*
 * Reads the "ec" object of a bench document into settings for a simulated embedded controller, and
 * installs that controller in an I/O space as the current one. Parse checks key by key and throws
 * a Refusal at the first fault; ParseBenchEc turns it into a "place: reason" text, so an empty
 * string means success. Parse finishes by laying everything out in a throwaway space, which finds
 * overlaps before anything is installed. InstallBenchIo then builds the real space and publishes
 * it only once each step has worked.
 */
#include "sim/ec_bench_config.h"

#include "sim/ec_customer_masters.h"
#include "sim/ec_smbus_master.h"

#include <cctype>
#include <set>

namespace sim {

namespace {

using nlohmann::json;

// Thrown to leave the nested readers at once, and caught in ParseBenchEc. The place is a slash
// path into the document, such as /ec/commandPairs/0/read.
struct Refusal {
    std::string place;
    std::string what;
};

[[noreturn]] void Refuse(const std::string& place, const std::string& what) { throw Refusal{place, what}; }

// Run on an object before its keys are read: contains and operator[] then work on a real object,
// and a misspelt key is reported instead of silently leaving a default.
void Allow(const json& object, const std::string& at, const std::set<std::string>& keys) {
    if (!object.is_object()) Refuse(at, "expected an object");
    for (const auto& [key, value] : object.items())
        if (!keys.count(key)) Refuse(at + "/" + key, "unknown key \"" + key + "\"");
}

// A hexadecimal text of 1 to `digits` digits, as the bench writes addresses.
std::uint32_t Hex(const json& value, const std::string& at, int digits) {
    const std::string want = "expected 1 to " + std::to_string(digits) + " hexadecimal digits";
    if (!value.is_string()) Refuse(at, want);
    const std::string text = value.get<std::string>();
    // At most 8 digits are ever asked for, so the value fits 32 bits. A "0x" prefix is not
    // accepted: "0x2E" has four characters but fails at the x.
    if (text.empty() || static_cast<int>(text.size()) > digits) Refuse(at, want + ", got \"" + text + "\"");
    std::uint32_t n = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) Refuse(at, want + ", got \"" + text + "\"");
        // Each digit shifts the value by four bits: "1F" gives 1, then 16 + 15 = 31.
        n = n << 4 | static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                            : std::tolower(c) - 'a' + 10);
    }
    return n;
}

BYTE HexByte(const json& value, const std::string& at) { return static_cast<BYTE>(Hex(value, at, 2)); }
DWORD PortNumber(const json& value, const std::string& at) { return Hex(value, at, 4); }
DWORD Address(const json& value, const std::string& at) { return Hex(value, at, 8); }

std::uint64_t Number(const json& value, const std::string& at, std::uint64_t min, std::uint64_t max) {
    const std::string want = "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    // Takes unsigned values and signed ones that are not negative; -1, 2.0 and "2" are refused.
    // The sign is tested before the conversion to unsigned, which would turn -1 into a huge
    // number.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        Refuse(at, want);
    const std::uint64_t n = value.get<std::uint64_t>();
    if (n < min || n > max) Refuse(at, std::to_string(n) + " is outside " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

bool Bool(const json& value, const std::string& at) {
    if (!value.is_boolean()) Refuse(at, "expected true or false");
    return value.get<bool>();
}

const json& List(const json& value, const std::string& at) {
    if (!value.is_array()) Refuse(at, "expected a list");
    return value;
}

std::vector<BYTE> RamText(const json& value, const std::string& at) {
    const std::string want = "expected up to 512 hexadecimal digits, two per byte";
    if (!value.is_string()) Refuse(at, want);
    const std::string text = value.get<std::string>();
    // With an even length each piece cut below has exactly two digits, so "0A1F" becomes the bytes
    // 0A and 1F. An empty text is accepted and gives no bytes.
    if (text.size() % 2 || text.size() > 2 * EmbeddedController::kRamSize) Refuse(at, want);
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) bytes.push_back(HexByte(text.substr(i, 2), at));
    return bytes;
}

// The EC's own commands, which a pair or flag command may not take.
void CheckFreeCommand(BYTE command, std::set<BYTE>* taken, const std::string& at) {
    if (command >= 0x80 && command <= 0x83)
        Refuse(at, "commands 80 to 83 are the EC's own");
    // Pairs and flags share one set, so a flag may not repeat a pair's command, nor may a pair use
    // one command for both read and write.
    if (!taken->insert(command).second) Refuse(at, "the command is given twice");
}

EcSettings Parse(const json& ec, const std::string& at) {
    Allow(ec, at,
          {"commandPort", "dataPort", "commandPairs", "flagCommands", "internalPorts", "ram", "byteDelayUs", "window",
           "flagByte", "physicalRam", "faults", "smbusMaster", "smbus", "indirectPorts", "customerMaster", "superIo"});
    EcSettings s;
    auto key = [&](const char* name) { return at + "/" + name; };
    // operator[] on a const json needs the key to exist, so each optional read is behind contains.
    // An absent key leaves the default of EcSettings.
    if (ec.contains("commandPort")) s.commandPort = PortNumber(ec["commandPort"], key("commandPort"));
    if (ec.contains("dataPort")) s.dataPort = PortNumber(ec["dataPort"], key("dataPort"));
    // Filled after both ports are read, so defaults take part in the clash test as well. The port
    // groups below add theirs to the same set.
    std::set<DWORD> ports = {s.commandPort};
    if (!ports.insert(s.dataPort).second) Refuse(key("dataPort"), "the data port is the command port");

    std::set<BYTE> commands;
    if (ec.contains("commandPairs")) {
        const json& pairs = List(ec["commandPairs"], key("commandPairs"));
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const std::string one = key("commandPairs") + "/" + std::to_string(i);
            Allow(pairs[i], one, {"read", "write"});
            if (!pairs[i].contains("read")) Refuse(one + "/read", "missing");
            if (!pairs[i].contains("write")) Refuse(one + "/write", "missing");
            EcSettings::CommandPair pair{HexByte(pairs[i]["read"], one + "/read"),
                                         HexByte(pairs[i]["write"], one + "/write")};
            CheckFreeCommand(pair.read, &commands, one + "/read");
            CheckFreeCommand(pair.write, &commands, one + "/write");
            s.commandPairs.push_back(pair);
        }
    }
    if (ec.contains("flagCommands")) {
        const json& flags = List(ec["flagCommands"], key("flagCommands"));
        for (std::size_t i = 0; i < flags.size(); ++i) {
            const std::string one = key("flagCommands") + "/" + std::to_string(i);
            const BYTE flag = HexByte(flags[i], one);
            CheckFreeCommand(flag, &commands, one);
            s.flagCommands.push_back(flag);
        }
    }
    if (ec.contains("internalPorts")) {
        const std::string in = key("internalPorts");
        const json& p = ec["internalPorts"];
        Allow(p, in, {"page", "index", "data", "pageValue"});
        // These three have no default once the object is given; pageValue may be left out and is
        // then 0.
        for (const char* needed : {"page", "index", "data"})
            if (!p.contains(needed)) Refuse(in + "/" + needed, "missing");
        EcSettings::InternalPorts internal{PortNumber(p["page"], in + "/page"), PortNumber(p["index"], in + "/index"),
                                           PortNumber(p["data"], in + "/data"),
                                           p.contains("pageValue") ? HexByte(p["pageValue"], in + "/pageValue") : BYTE{0}};
        if (internal.pageValue == 0xFF) Refuse(in + "/pageValue", "0xFF deselects the page");
        // Each port joins the set as it is checked, so this also catches two of the three being
        // equal to each other.
        for (auto [name, port] : {std::pair{"page", internal.page}, {"index", internal.index}, {"data", internal.data}})
            if (!ports.insert(port).second) Refuse(in + "/" + name, "the port is taken by another of the EC's ports");
        s.internalPorts = internal;
    }
    if (ec.contains("superIo")) {
        const std::string in = key("superIo");
        const json& p = ec["superIo"];
        Allow(p, in, {"FC", "F6", "F5"});
        SuperIoSettings superIo;
        if (p.contains("FC")) superIo.regFC = HexByte(p["FC"], in + "/FC");
        if (p.contains("F6")) superIo.regF6 = HexByte(p["F6"], in + "/F6");
        if (p.contains("F5")) superIo.regF5 = HexByte(p["F5"], in + "/F5");
        // These two ports are fixed, so a clash is reported on superIo itself rather than on one
        // of its keys. They are reserved only when superIo is given.
        for (DWORD port : {SuperIoSettings::kIndexPort, SuperIoSettings::kDataPort})
            if (!ports.insert(port).second) Refuse(in, "ports 2E and 2F are taken by another of the EC's ports");
        s.superIo = superIo;
    }
    if (ec.contains("ram")) s.ram = RamText(ec["ram"], key("ram"));
    if (ec.contains("byteDelayUs"))
        s.byteDelayUs = static_cast<std::uint32_t>(Number(ec["byteDelayUs"], key("byteDelayUs"), 0, 1000000));
    if (ec.contains("window")) s.window = Address(ec["window"], key("window"));
    if (ec.contains("flagByte")) s.flagByte = Address(ec["flagByte"], key("flagByte"));
    if (ec.contains("physicalRam")) {
        const json& ranges = List(ec["physicalRam"], key("physicalRam"));
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            const std::string one = key("physicalRam") + "/" + std::to_string(i);
            Allow(ranges[i], one, {"base", "size"});
            if (!ranges[i].contains("base")) Refuse(one + "/base", "missing");
            if (!ranges[i].contains("size")) Refuse(one + "/size", "missing");
            // The base is hexadecimal text while the size is a JSON number from 1 to 1048576, so a
            // 256-byte range is written with base "FE000000" and size 256.
            s.physicalRam.push_back({Address(ranges[i]["base"], one + "/base"),
                                     static_cast<DWORD>(Number(ranges[i]["size"], one + "/size", 1, 1 << 20))});
        }
    }
    if (ec.contains("faults")) {
        const std::string f = key("faults");
        const json& faults = ec["faults"];
        Allow(faults, f, {"ibfStuck", "obfNever", "burstNoAck"});
        if (faults.contains("ibfStuck")) s.faults.ibfStuck = Bool(faults["ibfStuck"], f + "/ibfStuck");
        if (faults.contains("obfNever")) s.faults.obfNever = Bool(faults["obfNever"], f + "/obfNever");
        if (faults.contains("burstNoAck")) s.faults.burstNoAck = Bool(faults["burstNoAck"], f + "/burstNoAck");
    }
    std::optional<EcSmbusMasterSettings> master;
    // Called for its check alone: the parsed master is dropped on return. It comes after the
    // blocks above because it is handed the settings they filled.
    if (std::string e = ParseEcSmbusMaster(ec, at, s, &master); !e.empty()) {
        // Splits at the first ": " so that the error travels like the others: "/ec/smbus: missing"
        // becomes place "/ec/smbus" and reason "missing". Without a separator the whole text
        // becomes the place.
        const std::size_t colon = e.find(": ");
        throw Refusal{e.substr(0, colon), colon == std::string::npos ? "" : e.substr(colon + 2)};
    }
    if (std::string e = CheckCustomerMaster(ec, at); !e.empty()) {
        const std::size_t colon = e.find(": ");
        throw Refusal{e.substr(0, colon), colon == std::string::npos ? "" : e.substr(colon + 2)};
    }
    // The ranges may not overlap; laying them out once tells.
    IoSpace trial;
    auto ecModel = std::make_shared<EmbeddedController>(s);
    std::string error;
    if (!ecModel->Attach(trial, &error)) Refuse(at, error);
    // The controller is attached first, so each range is tried against its layout and against the
    // ranges before it. One byte of backing is enough, since the extent is passed to MapMemory
    // separately and the trial is thrown away.
    for (std::size_t i = 0; i < s.physicalRam.size(); ++i)
        if (!trial.MapMemory(s.physicalRam[i].base, s.physicalRam[i].size, std::make_shared<PhysicalRam>(1), &error))
            Refuse(key("physicalRam") + "/" + std::to_string(i), error);
    return s;
}

}  // namespace

// A document without "ec" is valid and leaves the settings empty. They stay empty after a refusal
// too, since the assignment happens only once Parse has returned.
std::string ParseBenchEc(const json& document, std::optional<EcSettings>* settings) {
    settings->reset();
    if (!document.is_object() || !document.contains("ec")) return {};
    try {
        *settings = Parse(document["ec"], "/ec");
    } catch (const Refusal& r) {
        return r.place + ": " + r.what;
    }
    return {};
}

std::string CheckBenchEc(const json& document) {
    std::optional<EcSettings> settings;
    return ParseBenchEc(document, &settings);
}

// Any error returns before the current space and controller are replaced, so a failed install
// leaves the previous ones in place.
std::string InstallBenchIo(const json& document) {
    std::optional<EcSettings> settings;
    if (std::string e = ParseBenchEc(document, &settings); !e.empty()) return e;
    // Made even without an "ec" object; the bench then runs with an empty space and a null
    // controller.
    auto space = std::make_shared<IoSpace>();
    std::shared_ptr<EmbeddedController> ec;
    if (settings) {
        ec = std::make_shared<EmbeddedController>(*settings);
        std::string error;
        if (!ec->Attach(*space, &error)) return "/ec: " + error;
        // Unlike in the trial, each range now gets backing of its full size.
        for (const auto& range : settings->physicalRam)
            if (!space->MapMemory(range.base, range.size, std::make_shared<PhysicalRam>(range.size), &error))
                return "/ec/physicalRam: " + error;
    }
    SetCurrentIoSpace(space);
    SetBenchEmbeddedController(ec);
    return {};
}

// Clears both together, so neither outlives the other as the current one.
void UninstallBenchIo() {
    SetCurrentIoSpace(nullptr);
    SetBenchEmbeddedController(nullptr);
}

}  // namespace sim
