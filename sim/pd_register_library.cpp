/*
 * Checks a bench's register-list settings and answers GetRegisterList calls from them.
 * InstallPdRegisterLibrary puts the parsed settings into one process-wide state and then binds the
 * exported function, which reads that state and logs each counted call. One mutex guards both
 * settings and log. The log outlives an uninstall and is cleared by the next install.
 */
#include "sim/pd_register_library.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/modules.h"

namespace sim {
namespace {

using json = nlohmann::json;

struct Library {
    std::mutex mutex;
    PdRegisterLibrarySettings settings;
    std::vector<PdRegisterListCall> calls;
};

// The exported function gets no context argument, so its state must be reachable from anywhere; a
// function-local static is built once, on first use, even with several threads.
Library& State() {
    static Library library;
    return library;
}

extern "C" void GetRegisterList(void* entries, std::uint32_t* count) {
    // Returns before the log entry is made, so a call with a null count is not recorded.
    if (count == nullptr) return;
    Library& library = State();
    std::lock_guard lock(library.mutex);
    // Logged here because *count is overwritten below.
    library.calls.push_back({entries != nullptr, *count});
    const auto& registers = library.settings.registers;
    if (entries == nullptr) {
        *count = static_cast<std::uint32_t>(registers.size());
        return;
    }
    // With three registers, a count of 2 fills two entries and a count of 5 fills three; with
    // raiseCount 1 the latter stores 4.
    const std::uint32_t filled = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(registers.size()));
    auto* out = static_cast<unsigned char*>(entries);
    for (std::uint32_t i = 0; i < filled; ++i) {
        // Built byte by byte, so neither host byte order nor struct padding shapes the entry:
        // address 0x0120 gives 20 01 00 00, the zeros coming from this initialiser.
        unsigned char entry[8] = {};
        const PdRegisterEntry& r = registers[i];
        entry[0] = static_cast<unsigned char>(r.address);
        entry[1] = static_cast<unsigned char>(r.address >> 8);
        for (int b = 0; b < 4; ++b) entry[4 + b] = static_cast<unsigned char>(r.flag >> (8 * b));
        std::memcpy(out + 8 * i, entry, sizeof entry);
    }
    *count = filled + library.settings.raiseCount;
}

std::string Where(const std::string& at, const std::string& what) { return at + ": " + what; }

bool HexAddress(const json& value, std::uint16_t* out) {
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    // At most four digits keeps the value within 16 bits, so the narrowing at the end loses
    // nothing. "1F" goes 1, then 1 << 4 | 15 = 31.
    if (text.empty() || text.size() > 4) return false;
    std::uint32_t n = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        n = n << 4 | static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                            : std::tolower(c) - 'a' + 10);
    }
    *out = static_cast<std::uint16_t>(n);
    return true;
}

bool Unsigned32(const json& value, std::uint32_t* out) {
    // The range is checked before narrowing, so 4294967296 is refused instead of becoming 0.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFu) return false;
    *out = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return true;
}

}  // namespace

// After an error *out may already hold raiseCount and the entries before the bad one, so it is
// usable only when the result is empty.
std::string ParseBenchPdRegisterLibrary(const json& document, PdRegisterLibrarySettings* out) {
    *out = {};
    if (!document.is_object() || !document.contains("pdRegisterLibrary")) return {};
    const std::string at = "/pdRegisterLibrary";
    const json& library = document["pdRegisterLibrary"];
    if (!library.is_object()) return Where(at, "expected an object");
    // A misspelled key is reported here; otherwise its default would silently apply.
    for (const auto& [key, value] : library.items())
        if (key != "registers" && key != "raiseCount") return Where(at + "/" + key, "unknown key \"" + key + "\"");
    if (library.contains("raiseCount") && !Unsigned32(library["raiseCount"], &out->raiseCount))
        return Where(at + "/raiseCount", "expected an unsigned 32-bit number");
    if (!library.contains("registers")) return {};
    const json& registers = library["registers"];
    if (!registers.is_array()) return Where(at + "/registers", "expected a list");
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const std::string place = at + "/registers/" + std::to_string(i);
        const json& entry = registers[i];
        if (!entry.is_object()) return Where(place, "expected an object");
        for (const auto& [key, value] : entry.items())
            if (key != "address" && key != "flag") return Where(place + "/" + key, "unknown key \"" + key + "\"");
        PdRegisterEntry r;
        if (!entry.contains("address") || !HexAddress(entry["address"], &r.address))
            return Where(place + "/address", "expected 1 to 4 hexadecimal digits");
        if (entry.contains("flag") && !Unsigned32(entry["flag"], &r.flag))
            return Where(place + "/flag", "expected an unsigned 32-bit number");
        out->registers.push_back(r);
    }
    return {};
}

void InstallPdRegisterLibrary(PdRegisterLibrarySettings settings) {
    {
        // The state is replaced before the name is bound, so the first call through a new binding
        // finds these settings and an empty log.
        std::lock_guard lock(State().mutex);
        State().settings = std::move(settings);
        State().calls.clear();
    }
    platform::SetFileModuleExports(kPdRegisterLibraryFile,
                                   {{"GetRegisterList", reinterpret_cast<FARPROC>(&GetRegisterList)}});
}

void UninstallPdRegisterLibrary() {
    // Unbound first, then emptied; a caller still holding the function pointer gets an empty list.
    platform::SetFileModuleExports(kPdRegisterLibraryFile, {});
    std::lock_guard lock(State().mutex);
    State().settings = {};
}

std::vector<PdRegisterListCall> PdRegisterListCalls() {
    std::lock_guard lock(State().mutex);
    return State().calls;
}

}  // namespace sim
