/*
 * Turns a bench's JSON text into a checked BenchDescription, or into one message that says what is
 * wrong. LoadBench reads the file within limits of kind and size and passes the text to
 * ParseBench, which reads the machine and hotplug sections and then the devices. BenchParser lays
 * the device list out as a tree, derives Windows-style ids for each node from its kind and parent,
 * and lets the file's own values override them. Refusals travel as exceptions inside and end at
 * ParseBench. The result is handed over only when every check has passed.
 */
#include "sim/bench_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

#include "platform/setupapi.h"
#include "platform/utf.h"
#include "sim/ec_bench_config.h"
#include "sim/pch_controllers.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/scaler_flash.h"
#include "sim/hub_chip.h"
#include "sim/strict_json.h"
#include "sim/usb_hub_face.h"

namespace sim {

namespace {

using nlohmann::json;

// Thrown inside the parser and turned into a BenchError at its edge.
struct Refusal {
    // A JSON Pointer such as /devices/2/port, which Refused puts before the message.
    std::string place;
    std::string what;
};

// Marked noreturn because SetupClass and Driver end in it without returning a value.
[[noreturn]] void Refuse(const std::string& place, const std::string& what) { throw Refusal{place, what}; }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Key(const std::string& at, const std::string& key) { return JsonPointerKey(at, key); }

std::wstring Wide(const std::string& text) { return platform::Utf8ToWide(text); }

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Hex(unsigned value, int digits) {
    char text[16];
    // digits is a least width, not a limit: Hex(5, 2) gives 05, while Hex(0x123, 2) gives 123.
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// A 32-bit FNV-1a hash: the stable middle part of derived instance ids.
std::string Hash8(const std::wstring& text) {
    // The start value and the multiplier are the standard FNV-1a constants. Derived instance ids,
    // and the registry keys built on them, contain the result, so another value here would rename
    // the devices of existing benches.
    std::uint32_t h = 2166136261u;
    for (wchar_t c : text) {
        // Takes a whole wide character per step; for ASCII text this equals hashing its bytes.
        h ^= static_cast<std::uint32_t>(c);
        h *= 16777619u;
    }
    return Hex(h, 8);
}

// The HID interface class, which Hid gives to a hid device unless the file lists other interfaces.
const GUID kHidInterface = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Typed reads of one JSON object, each refusal naming the key's place.
class Fields {
public:
    // Keeps a reference, so the JSON object must outlive the reader. The document's root has an
    // empty place, which is shown as "/".
    Fields(const json& object, std::string at) : m_object(object), m_at(std::move(at)) {
        if (!object.is_object()) Refuse(m_at.empty() ? "/" : m_at, "expected an object");
    }

    // Makes a misspelt key an error instead of a setting that silently does nothing. Registry
    // leaves this call out, as the names of registry values are free.
    void Allow(const std::set<std::string>& keys) const {
        for (const auto& [key, value] : m_object.items())
            if (!keys.count(key)) Refuse(Key(m_at, key), "unknown key " + Quoted(key));
    }
    bool Has(const std::string& key) const { return m_object.contains(key); }
    // Tells a key written as null from one left out; powerEnable depends on the difference.
    bool IsNull(const std::string& key) const { return Has(key) && m_object.at(key).is_null(); }
    // Needs a key that is present: the library's at() throws for a missing one, so callers ask Has
    // first.
    const json& At(const std::string& key) const { return m_object.at(key); }
    std::string Place(const std::string& key) const { return Key(m_at, key); }

    std::string String(const std::string& key) const {
        if (!Has(key)) Refuse(Place(key), "missing");
        if (!At(key).is_string()) Refuse(Place(key), "expected a string");
        return At(key).get<std::string>();
    }
    // The default stands in only for a missing key; a present value of the wrong type is still
    // refused.
    std::string String(const std::string& key, const std::string& otherwise) const {
        return Has(key) ? String(key) : otherwise;
    }
    std::uint64_t Number(const std::string& key, std::uint64_t min, std::uint64_t max) const {
        if (!Has(key)) Refuse(Place(key), "missing");
        const json& v = At(key);
        // Lets through non-negative integers only, whether the library stores them as signed or
        // unsigned. -1, 3.0 and "3" are refused here, so the conversion below can neither wrap nor
        // round.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
            Refuse(Place(key), "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        std::uint64_t n = v.get<std::uint64_t>();
        if (n < min || n > max)
            Refuse(Place(key), std::to_string(n) + " is outside " + std::to_string(min) + " to " + std::to_string(max));
        return n;
    }
    // The default is returned without a range check, so the caller answers for its fitting the
    // target.
    std::uint64_t Number(const std::string& key, std::uint64_t min, std::uint64_t max, std::uint64_t otherwise) const {
        return Has(key) ? Number(key, min, max) : otherwise;
    }
    bool Bool(const std::string& key, bool otherwise) const {
        if (!Has(key)) return otherwise;
        if (!At(key).is_boolean()) Refuse(Place(key), "expected true or false");
        return At(key).get<bool>();
    }
    // A hexadecimal text of exactly `digits` digits, as ids are written.
    std::string HexText(const std::string& key, int digits, const std::string& otherwise) const {
        if (!Has(key)) {
            // An empty default marks the key as required, as for the pciId of a pchI2c or the vid
            // of a plain hub.
            if (otherwise.empty()) Refuse(Place(key), "missing");
            return otherwise;
        }
        std::string text = String(key);
        bool ok = static_cast<int>(text.size()) == digits;
        for (char c : text) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
        // The length must match exactly and there is no prefix: for 4 digits "a0ed" passes, while
        // "A0E" and "0xA0ED" do not.
        if (!ok) Refuse(Place(key), "expected " + std::to_string(digits) + " hexadecimal digits, got " + Quoted(text));
        // Upper case gives the ids built from these texts one spelling. Defaults are returned as
        // they are, so they must be written in upper case.
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }
    std::vector<std::wstring> Strings(const std::string& key) const {
        if (!At(key).is_array()) Refuse(Place(key), "expected a list of strings");
        std::vector<std::wstring> list;
        for (std::size_t i = 0; i < At(key).size(); ++i) {
            if (!At(key)[i].is_string()) Refuse(Key(Place(key), std::to_string(i)), "expected a string");
            list.push_back(Wide(At(key)[i].get<std::string>()));
        }
        return list;
    }

private:
    const json& m_object;
    std::string m_at;
};

GUID ParseGuidText(const std::string& text, const std::string& place) {
    GUID guid{};
    if (!platform::GuidFromText(Wide(text), &guid))
        Refuse(place, "expected a GUID in braces, got " + Quoted(text));
    return guid;
}

GUID SetupClass(const std::string& text, const std::string& place) {
    static const std::map<std::string, GUID> named = {{"USB", GUID_DEVCLASS_USB},
                                                      {"USBDevice", GUID_DEVCLASS_USBDEVICE},
                                                      {"HIDClass", GUID_DEVCLASS_HIDCLASS},
                                                      {"System", GUID_DEVCLASS_SYSTEM}};
    // The names are matched exactly, case included; a text that starts with a brace is read as a
    // GUID instead.
    if (auto it = named.find(text); it != named.end()) return it->second;
    if (!text.empty() && text.front() == '{') return ParseGuidText(text, place);
    Refuse(place, "expected USB, USBDevice, HIDClass, System or a GUID in braces, got " + Quoted(text));
}

platform::BoundDriver Driver(const std::string& text, const std::string& place) {
    static const std::map<std::string, platform::BoundDriver> named = {{"none", platform::BoundDriver::None},
                                                                       {"hub", platform::BoundDriver::Hub},
                                                                       {"winusb", platform::BoundDriver::WinUsb},
                                                                       {"hid", platform::BoundDriver::Hid},
                                                                       {"other", platform::BoundDriver::Other}};
    if (auto it = named.find(text); it != named.end()) return it->second;
    Refuse(place, "expected none, hub, winusb, hid or other, got " + Quoted(text));
}

// Starts from the facts it is given and changes only the values the file names, so an absent key
// keeps its default.
void ParseMachine(const json& object, const std::string& at, platform::MachineFacts* facts) {
    Fields f(object, at);
    f.Allow({"arch", "os", "elevated", "scmAccess", "shutdownPrivilege", "processStartFails",
             "missingFunctions"});
    if (f.Has("arch")) {
        static const std::map<std::string, WORD> arch = {
            {"x86", IMAGE_FILE_MACHINE_I386}, {"x64", IMAGE_FILE_MACHINE_AMD64}, {"arm64", IMAGE_FILE_MACHINE_ARM64}};
        std::string name = f.String("arch");
        auto it = arch.find(name);
        if (it == arch.end()) Refuse(f.Place("arch"), "expected x86, x64 or arm64, got " + Quoted(name));
        facts->nativeMachine = it->second;
    }
    if (f.Has("os")) {
        Fields os(f.At("os"), f.Place("os"));
        os.Allow({"major", "minor", "build", "productName", "ubr"});
        // The limits equal the range of a DWORD, so the casts in this block lose nothing.
        facts->osMajor = static_cast<DWORD>(os.Number("major", 0, 0xFFFFFFFF, facts->osMajor));
        facts->osMinor = static_cast<DWORD>(os.Number("minor", 0, 0xFFFFFFFF, facts->osMinor));
        facts->osBuild = static_cast<DWORD>(os.Number("build", 0, 0xFFFFFFFF, facts->osBuild));
        facts->ubr = static_cast<DWORD>(os.Number("ubr", 0, 0xFFFFFFFF, facts->ubr));
        if (os.Has("productName")) facts->productName = Wide(os.String("productName"));
    }
    facts->elevated = f.Bool("elevated", facts->elevated);
    facts->scmAccess = f.Bool("scmAccess", facts->scmAccess);
    facts->shutdownPrivilege = f.Bool("shutdownPrivilege", facts->shutdownPrivilege);
    facts->processStartFails = f.Bool("processStartFails", facts->processStartFails);
    if (f.Has("missingFunctions")) {
        for (const auto& name : f.Strings("missingFunctions")) {
            std::string text = platform::WideToUtf8(name);
            auto bang = text.find('!');
            // Both halves must be there: "kernel32.dll", "!Sleep" and "kernel32.dll!" are refused.
            if (bang == std::string::npos || bang == 0 || bang + 1 == text.size())
                Refuse(f.Place("missingFunctions"), "expected \"module!function\", got " + Quoted(text));
            // Windows compares module names without regard to case and exported function names
            // with it, so only the part before the mark is lowered: "KERNEL32.DLL!Sleep" becomes
            // "kernel32.dll!Sleep".
            for (std::size_t i = 0; i < bang; ++i)
                text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
            facts->missingFunctions.insert(text);
        }
    }
}

// These values are the defaults for the devices: Build copies them into each plan, and a device's
// own reset and enableDelayMs keys may replace them. The delays stop at 3600000 ms, one hour.
void ParseHotplug(const json& object, const std::string& at, HotplugSettings* h) {
    Fields f(object, at);
    f.Allow({"keepDevInst", "resetLeaveMs", "resetReturnMs", "enableDelayMs"});
    h->keepDevInst = f.Bool("keepDevInst", h->keepDevInst);
    h->resetLeaveMs = static_cast<std::uint32_t>(f.Number("resetLeaveMs", 0, 3600000, h->resetLeaveMs));
    h->resetReturnMs = static_cast<std::uint32_t>(f.Number("resetReturnMs", 0, 3600000, h->resetReturnMs));
    h->enableDelayMs = static_cast<std::uint32_t>(f.Number("enableDelayMs", 0, 3600000, h->enableDelayMs));
}

void ParseFaults(const json& object, const std::string& at, FaultKnobs* knobs) {
    Fields f(object, at);
    f.Allow({"failRequest", "delayUs", "busyMs", "corruptReadBack", "neverReturn"});
    if (f.Has("failRequest")) {
        const json& list = f.At("failRequest");
        if (!list.is_array()) Refuse(f.Place("failRequest"), "expected a list of {\"n\", \"error\"}");
        for (std::size_t i = 0; i < list.size(); ++i) {
            Fields one(list[i], Key(f.Place("failRequest"), std::to_string(i)));
            one.Allow({"n", "error"});
            // Requests count from 1, and error 0 is refused because it is the Windows code for
            // success.
            knobs->FailRequest(one.Number("n", 1, UINT64_MAX), static_cast<DWORD>(one.Number("error", 1, 0xFFFFFFFF)));
        }
    }
    // Unlike failRequest, the delay and the busy time are set even when their keys are missing, to
    // 0. The upper limit is one hour in microseconds.
    knobs->SetDelayUs(f.Number("delayUs", 0, 3600000000ull, 0));
    knobs->SetBusyMs(f.Number("busyMs", 0, 3600000, 0));
    if (f.Has("corruptReadBack")) {
        Fields c(f.At("corruptReadBack"), f.Place("corruptReadBack"));
        c.Allow({"n", "xor", "index"});
        // A mask of 0 would leave the byte unchanged, so xor starts at 1. Left out, it is 0xFF,
        // which flips every bit.
        knobs->CorruptReadBack(c.Number("n", 0, UINT64_MAX, 0), static_cast<BYTE>(c.Number("xor", 1, 255, 0xFF)),
                               c.Number("index", 0, 0xFFFFFFFF, 0));
    }
    knobs->SetNeverReturn(f.Bool("neverReturn", false));
}

// What a device's kind says about where it sits and what it may say.
enum class Kind { HostController, PchI2c, RootHub, MakerHub, Hub, Billboard, UsbDevice, Hid, Other };

struct KindInfo {
    const char* name;
    Kind kind;
};
// Read both ways: First finds the kind by its name, KindName the name by its kind. A kind without
// a row could not be written in a bench and would show as "?" in messages.
const KindInfo kKinds[] = {{"hostController", Kind::HostController}, {"pchI2c", Kind::PchI2c},
                           {"rootHub", Kind::RootHub},               {"makerHub", Kind::MakerHub},
                           {"hub", Kind::Hub},                       {"billboard", Kind::Billboard},
                           {"usbDevice", Kind::UsbDevice},           {"hid", Kind::Hid},
                           {"other", Kind::Other}};

const char* KindName(Kind kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

bool IsPci(Kind k) { return k == Kind::HostController || k == Kind::PchI2c; }
bool IsHub(Kind k) { return k == Kind::RootHub || k == Kind::MakerHub || k == Kind::Hub; }
// The kinds that take a port number on a hub. A root hub is left out, as it hangs from its
// controller and has no port.
bool OnPort(Kind k) { return k == Kind::MakerHub || k == Kind::Hub || k == Kind::Billboard || k == Kind::UsbDevice; }
bool IsUsbDevice(Kind k) { return OnPort(k); }

// The shared keys come first, then what the kind adds. A key allowed here need not be read by
// BenchParser: smbus and scaler only pass through, and ParseBench gives the whole document to the
// checkers for them.
std::set<std::string> KeysOf(Kind k) {
    std::set<std::string> keys = {"id",          "kind",          "parent",      "description",   "instanceId",
                                  "setupClass",  "hardwareIds",   "compatibleIds", "locationInfo", "locationPaths",
                                  "address",     "busNumber",     "service",     "driver",        "interfaces",
                                  "present",     "disabled",      "problem",     "powerEnable",   "powerSetError",
                                  "registry",    "reset",         "enableDelayMs", "faults"};
    auto add = [&](std::initializer_list<const char*> more) { keys.insert(more.begin(), more.end()); };
    if (IsPci(k)) add({"pciVendor", "pciId", "subsys", "rev", "slot", "function"});
    if (IsHub(k)) add({"hubNumber"});
    if (k == Kind::RootHub) add({"usb"});
    if (OnPort(k)) add({"vid", "pid", "rev", "serial", "port"});
    if (k == Kind::MakerHub || k == Kind::Hub) add({"usb"});
    if (k == Kind::MakerHub) add({"smbus", "scaler"});
    if (k == Kind::MakerHub || k == Kind::Billboard) add({"chip"});
    if (k == Kind::Billboard) add({"speed", "autoSuspend"});
    if (k == Kind::UsbDevice) add({"class"});
    if (k == Kind::Hid) add({"vid", "pid", "rev", "chip", "smbus", "bridge"});
    return keys;
}

// One device between the passes: First fills in its identity, ResolveParent links it, and Build
// derives the rest. The links are indexes, which stay right when the list grows.
struct Pending {
    std::string at;  // "/devices/N"
    // Points into the parsed document, which must stay in place and unchanged while the parser
    // runs.
    const json* object = nullptr;
    Kind kind = Kind::Other;
    std::string id;
    int parent = -1;            // index into the pending list
    std::vector<int> children;  // indexes into the pending list, in file order
    // Derived while the tree is laid out.
    int hubNumber = 0;
    int hubTier = 0;  // hubs on a port between the root hub and this device, itself included
    // Set when the device is built and read by its children: a root hub puts its controller's
    // values into its hardware ids, and a hid device takes its USB parent's as defaults.
    std::string vid, pid, rev;
};

// ASCII letters in one case, as the tree compares interface paths.
std::wstring FoldCase(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

std::uint64_t HubChipMemoryBytes(const HubChipSettings& s) {
    // Widened to 64 bits at the first term, so the sum cannot wrap at 32 bits before it is held
    // against the memory limit.
    return std::uint64_t{s.flashSize} + s.eepromSize + s.efuseSize + HubChip::kRamSize;
}

// The EC's own RAM and the physical memory ranges it names.
std::uint64_t EcMemoryBytes(const EcSettings& s) {
    std::uint64_t bytes = EmbeddedController::kRamSize;
    for (const auto& range : s.physicalRam) bytes += range.size;
    return bytes;
}

// Works in passes over one list: collect, link to parents, order, build, then look for clashes.
// The look-up maps, the hub counter and the byte count are never cleared, so each document needs a
// parser of its own.
class BenchParser {
public:
    explicit BenchParser(const HotplugSettings& hotplug) : m_hotplug(hotplug) {}

    // Every look-up goes through an index, so that a bench of many devices
    // takes time in proportion to its size.
    std::vector<NodePlan> Devices(const json& list, const std::string& at) {
        if (!list.is_array()) Refuse(at, "expected a list of devices");
        if (list.size() > kMaxBenchDevices)
            Refuse(at, std::to_string(list.size()) + " devices; a bench may have at most " +
                           std::to_string(kMaxBenchDevices));
        m_pending.reserve(list.size());
        // The full list is collected before a parent is looked up, so a device may name a parent
        // that stands later in the file.
        for (std::size_t i = 0; i < list.size(); ++i) First(list[i], Key(at, std::to_string(i)));
        for (std::size_t i = 0; i < m_pending.size(); ++i) ResolveParent(static_cast<int>(i));
        std::vector<int> order = EnumerationOrder();
        std::vector<NodePlan> plans;
        plans.reserve(order.size());
        std::vector<int> planIndex(m_pending.size(), -1);
        for (int i : order) {
            // planIndex maps a device's place in the file to its place in the result. With a hub,
            // its controller and its root hub listed in that order, the walk is 1, 2, 0: the hub,
            // file index 0, gets plan 2, and its parent is plan 1.
            planIndex[static_cast<std::size_t>(i)] = static_cast<int>(plans.size());
            Pending& p = m_pending[static_cast<std::size_t>(i)];
            const int parentPlan = p.parent < 0 ? -1 : planIndex[static_cast<std::size_t>(p.parent)];
            CheckHubTier(p);
            // Parents come earlier in the order, so the parent's plan is finished, overrides
            // included. Ids derived from it therefore follow a parent id that the file has
            // replaced.
            NodePlan plan = Build(p, parentPlan < 0 ? nullptr : &plans[static_cast<std::size_t>(parentPlan)]);
            plan.parent = parentPlan;
            plans.push_back(std::move(plan));
        }
        // Runs on the finished plans, so derived and written ids are compared alike.
        CheckUniqueIds(plans, order);
        CheckUniqueInterfacePaths(plans, order);
        return plans;
    }

    // The bytes of the simulated memories of the devices' chips (the hubs';
    // the SMBus chips are counted by their own reader).
    std::uint64_t MemoryBytes() const { return m_memoryBytes; }

private:
    void First(const json& object, const std::string& at) {
        Fields f(object, at);
        Pending p;
        p.at = at;
        p.object = &object;
        p.id = f.String("id");
        // An empty id is refused. The characters are the same ones Bench::Memory accepts in a
        // device name, which it makes part of a file name.
        bool ok = !p.id.empty();
        for (char c : p.id) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        if (!ok) Refuse(f.Place("id"), "expected letters, digits, '-' or '_', got " + Quoted(p.id));
        // Registers the index the device will have once it is pushed at the end of this method.
        // For a duplicate, emplace leaves the earlier entry alone, and its place goes into the
        // message.
        auto [first, fresh] = m_byId.emplace(p.id, static_cast<int>(m_pending.size()));
        if (!fresh)
            Refuse(f.Place("id"), "duplicate device " + Quoted(p.id) + ", first at " +
                                      m_pending[static_cast<std::size_t>(first->second)].at);
        std::string kind = f.String("kind");
        bool known = false;
        for (const auto& k : kKinds)
            if (kind == k.name) {
                p.kind = k.kind;
                known = true;
            }
        if (!known)
            Refuse(f.Place("kind"), "unknown kind " + Quoted(kind) +
                                        " (hostController, pchI2c, rootHub, makerHub, hub, billboard, usbDevice, "
                                        "hid, other)");
        // Only now is the kind known, and with it the set of keys that fit.
        f.Allow(KeysOf(p.kind));
        m_pending.push_back(std::move(p));
    }

    int Find(const std::string& id) const {
        auto it = m_byId.find(id);
        return it == m_byId.end() ? -1 : it->second;
    }

    void ResolveParent(int index) {
        Pending& p = m_pending[static_cast<std::size_t>(index)];
        Fields f(*p.object, p.at);
        // A controller must not have a parent, an "other" device may have one, and the remaining
        // kinds must.
        bool needs = p.kind == Kind::RootHub || OnPort(p.kind) || p.kind == Kind::Hid;
        if (!f.Has("parent")) {
            if (needs) Refuse(f.Place("parent"), std::string("missing: a ") + KindName(p.kind) + " needs a parent");
            return;
        }
        if (IsPci(p.kind)) Refuse(f.Place("parent"), std::string("a ") + KindName(p.kind) + " sits at the top of the tree");
        std::string name = f.String("parent");
        int parent = Find(name);
        if (parent < 0) Refuse(f.Place("parent"), "unknown device " + Quoted(name));
        Kind pk = m_pending[static_cast<std::size_t>(parent)].kind;
        // Stays true for an "other" device, which may hang from any kind.
        bool fits = true;
        std::string want;
        if (p.kind == Kind::RootHub) {
            fits = pk == Kind::HostController;
            want = "a hostController";
        } else if (OnPort(p.kind)) {
            fits = IsHub(pk);
            want = "a rootHub, makerHub or hub";
        } else if (p.kind == Kind::Hid) {
            fits = IsUsbDevice(pk);
            want = "a USB device";
        }
        if (!fits)
            Refuse(f.Place("parent"), std::string("a ") + KindName(p.kind) + " needs " + want + " as parent, " +
                                          Quoted(name) + " is a " + KindName(pk));
        p.parent = parent;
        // Devices calls this in file order, so a parent's children are listed in file order as
        // well.
        m_pending[static_cast<std::size_t>(parent)].children.push_back(index);
    }

    // Depth first, parents before children, siblings in file order; without
    // recursion, so that a long chain of devices needs no deep stack.
    std::vector<int> EnumerationOrder() const {
        std::vector<int> order;
        order.reserve(m_pending.size());
        std::vector<int> stack;
        for (std::size_t top = 0; top < m_pending.size(); ++top) {
            // Only devices without a parent start a walk. The others are reached through their
            // single parent, so nothing is visited twice and no record of visits is needed.
            if (m_pending[top].parent >= 0) continue;
            stack.push_back(static_cast<int>(top));
            while (!stack.empty()) {
                const int i = stack.back();
                stack.pop_back();
                order.push_back(i);
                const auto& children = m_pending[static_cast<std::size_t>(i)].children;
                // Pushed in reverse, so that the first child lies on top: children 4 and 7 go in
                // as 7, 4, and 4 comes out with its whole subtree before 7.
                stack.insert(stack.end(), children.rbegin(), children.rend());
            }
        }
        // A device whose parents lead back to it is never reached from the top.
        if (order.size() != m_pending.size()) {
            // What is left unreached is in a loop or below one; a device that names itself as
            // parent ends up here too. The first such device in the file is the one refused.
            std::vector<bool> reached(m_pending.size(), false);
            for (int i : order) reached[static_cast<std::size_t>(i)] = true;
            for (std::size_t i = 0; i < m_pending.size(); ++i)
                if (!reached[i]) Refuse(Key(m_pending[i].at, "parent"), "the parents form a loop");
        }
        return order;
    }

    // USB allows five hub tiers below the root hub; the tier count of a
    // hub's parent is known, as parents are laid out first.
    void CheckHubTier(Pending& p) const {
        if (p.parent < 0) return;
        const Pending& parent = m_pending[static_cast<std::size_t>(p.parent)];
        // A root hub has tier 0, a hub on it 1, and a hub on that one 2. A device that is not a
        // hub on a port keeps its parent's number.
        p.hubTier = parent.hubTier + (p.kind == Kind::MakerHub || p.kind == Kind::Hub ? 1 : 0);
        if (p.hubTier > kMaxHubTiers)
            Refuse(Key(p.at, "parent"), "a hub " + std::to_string(p.hubTier) +
                                            " tiers below the root hub; USB allows at most " +
                                            std::to_string(kMaxHubTiers));
    }

    // Two interfaces with one path could never both be opened.
    void CheckUniqueInterfacePaths(const std::vector<NodePlan>& plans, const std::vector<int>& order) const {
        std::unordered_map<std::wstring, std::size_t> paths;
        for (std::size_t s = 0; s < plans.size(); ++s) {
            const std::string& at = m_pending[static_cast<std::size_t>(order[s])].at;
            const json& object = *m_pending[static_cast<std::size_t>(order[s])].object;
            for (std::size_t k = 0; k < plans[s].interfaces.size(); ++k) {
                const std::wstring& path = plans[s].interfaces[k].path;
                // emplace keeps the first owner of a path, and the message names that owner. ASCII
                // case makes no difference.
                auto [it, fresh] = paths.emplace(FoldCase(path), s);
                if (fresh) continue;
                std::string place = Key(at, "interfaces");
                // Points as closely as the file allows. A derived default has only the interfaces
                // key, an item written as text has its index k, and an item written as an object
                // has its path key. The index fits both lists because Interfaces keeps their
                // order.
                if (object.contains("interfaces")) {
                    place = Key(place, std::to_string(k));
                    if (object["interfaces"][k].is_object()) place = Key(place, "path");
                }
                Refuse(place, "interface path " + Quoted(platform::WideToUtf8(path)) + " is also " +
                                  Quoted(plans[it->second].name) + "'s");
            }
        }
    }

    void CheckUniqueIds(const std::vector<NodePlan>& plans, const std::vector<int>& order) const {
        std::unordered_map<std::wstring, std::size_t> ids;
        for (std::size_t s = 0; s < plans.size(); ++s) {
            std::wstring upper = plans[s].node.instanceId;
            // Windows treats instance ids as case-insensitive, so they are compared in upper case.
            // Two devices with the same vid, pid and serial clash here even on different ports,
            // because the port enters the id only when no serial is given.
            for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
            auto [it, fresh] = ids.emplace(upper, s);
            if (!fresh)
                Refuse(Key(m_pending[static_cast<std::size_t>(order[s])].at, "instanceId"),
                       "instance id " + Quoted(platform::WideToUtf8(plans[s].node.instanceId)) + " is also " +
                           Quoted(plans[it->second].name) + "'s");
        }
    }

    NodePlan Build(Pending& p, const NodePlan* parent) {
        Fields f(*p.object, p.at);
        NodePlan plan;
        plan.name = p.id;
        plan.resetLeaveMs = m_hotplug.resetLeaveMs;
        plan.resetReturnMs = m_hotplug.resetReturnMs;
        plan.enableDelayMs = m_hotplug.enableDelayMs;
        Pending* parentPending = p.parent < 0 ? nullptr : &m_pending[static_cast<std::size_t>(p.parent)];
        // The branches that dereference the parent belong to kinds for which ResolveParent insists
        // on one. An "other" device may come without, so its branch tests the pointer.
        switch (p.kind) {
        case Kind::HostController:
        case Kind::PchI2c:
            Pci(p, f, &plan);
            break;
        case Kind::RootHub:
            RootHub(p, f, *parentPending, *parent, &plan);
            break;
        case Kind::MakerHub:
        case Kind::Hub:
        case Kind::Billboard:
        case Kind::UsbDevice:
            PortDevice(p, f, *parentPending, *parent, &plan);
            break;
        case Kind::Hid:
            Hid(p, f, *parentPending, *parent, &plan);
            break;
        case Kind::Other:
            plan.node.setupClass = GUID_DEVCLASS_SYSTEM;
            // The bench id, which is unique but for its case, makes the instance id: pad-1 becomes
            // ROOT\PAD-1\0000.
            plan.node.instanceId = Wide("ROOT\\" + Upper(p.id) + "\\0000");
            plan.node.hasPowerInstance = false;
            if (parent) plan.node.busNumber = parent->node.busNumber;
            break;
        }
        // The default is worked out even when hubNumber is given, so the counter moves on for each
        // hub: after a first hub that the file numbers 7, the second still gets 2 by default.
        // Children built later put the number into their location text.
        if (IsHub(p.kind)) p.hubNumber = static_cast<int>(f.Number("hubNumber", 1, 9999, NextHubNumber()));
        // Comes after the derived values, so the file has the last word, and before the checks and
        // the chip test, which look at the final ids.
        Overrides(f, &plan);
        CheckInstanceId(f, plan.node.instanceId);
        if (p.kind == Kind::MakerHub || p.kind == Kind::Billboard) {
            // Parsed even for a billboard that carries no chip, so wrong settings are refused
            // there as well. Only a chip that is carried counts towards the memory limit.
            const std::uint64_t chipBytes = MemoryBytesOfHubChip(f);
            if (CarriesHubChip(p.kind, plan)) m_memoryBytes += chipBytes;
        }
        if (p.kind == Kind::Billboard) {
            // The results are dropped: these two calls only refuse a value of the wrong type or
            // range.
            f.Number("speed", 1, 3, 3);  // WinUSB's DEVICE_SPEED: low, full or high speed
            f.Number("autoSuspend", 0, 1, 1);
        }
        return plan;
    }

    int NextHubNumber() { return ++m_hubs; }

    // The chip itself is made when the bench is installed; a bench whose
    // chip settings are wrong is refused here, with the rest of the file.
    static std::uint64_t MemoryBytesOfHubChip(const Fields& f) {
        // Without a chip key the default settings are counted.
        HubChipSettings settings;
        if (f.Has("chip")) {
            if (HubChipSettingsError e = ParseHubChipSettings(f.At("chip"), f.Place("chip"), &settings))
                Refuse(e.place, e.what);
        }
        return HubChipMemoryBytes(settings);
    }

    // Every maker's hub has the chip, and so has a billboard device of the
    // maker's (as its hardware id says), as the bench installs them.
    static bool CarriesHubChip(Kind kind, const NodePlan& plan) {
        if (kind == Kind::MakerHub) return true;
        WORD vendorId = 0;
        // Looks at the first hardware id after the overrides, so hardwareIds in the file outweigh
        // the vid key. An empty list means no chip.
        return !plan.node.hardwareIds.empty() && HexAfter(plan.node.hardwareIds[0], L"VID_", &vendorId) &&
               vendorId == kMakerVendorId;
    }

    // Instance ids over the length a program reads stay allowed: benches use
    // them to show how the program copes.
    static void CheckInstanceId(const Fields& f, const std::wstring& id) {
        // Derived ids start with a bus name, so only an id written in the file can be empty.
        if (f.Has("instanceId") && id.empty()) Refuse(f.Place("instanceId"), "expected an instance id, got \"\"");
    }

    void Pci(Pending& p, const Fields& f, NodePlan* plan) {
        bool host = p.kind == Kind::HostController;
        std::string vendor = f.HexText("pciVendor", 4, "8086");
        // A host controller has a default device id; a pchI2c must give its own.
        std::string device = f.HexText("pciId", 4, host ? "A0ED" : "");
        std::string subsys = f.HexText("subsys", 8, "00000000");
        std::string rev = f.HexText("rev", 2, "20");
        unsigned slot = static_cast<unsigned>(f.Number("slot", 0, 31, host ? 0x14 : 0x15));
        unsigned function = static_cast<unsigned>(f.Number("function", 0, 7, 0));
        p.vid = vendor;
        p.pid = device;
        p.rev = rev;
        std::string base = "PCI\\VEN_" + vendor + "&DEV_" + device;
        // The PCI class code: serial bus and USB with the xHCI programming interface for a host,
        // serial bus of another kind for the rest. Where substr(0, 4) is used below, it drops the
        // interface byte for a more general id, 0C0330 becoming 0C03.
        std::string cc = host ? "0C0330" : "0C8000";
        auto& n = plan->node;
        // The last part packs slot and function into one byte, with three bits for the function:
        // slot 0x14, function 0 gives A0, and slot 0x15, function 1 gives A9. Equal controllers in
        // different places therefore get different ids.
        n.instanceId = Wide(base + "&SUBSYS_" + subsys + "&REV_" + rev + "\\3&11583659&0&" + Hex(slot << 3 | function, 2));
        n.hardwareIds = {Wide(base + "&SUBSYS_" + subsys + "&REV_" + rev), Wide(base + "&SUBSYS_" + subsys),
                         Wide(base + "&CC_" + cc), Wide(base + "&CC_" + cc.substr(0, 4))};
        n.compatibleIds = {Wide("PCI\\VEN_" + vendor + "&CC_" + cc), Wide("PCI\\VEN_" + vendor + "&CC_" + cc.substr(0, 4)),
                           Wide("PCI\\VEN_" + vendor), Wide("PCI\\CC_" + cc), Wide("PCI\\CC_" + cc.substr(0, 4))};
        n.locationInfo = Wide("PCI bus 0, device " + std::to_string(slot) + ", function " + std::to_string(function));
        n.locationPaths = {Wide("PCIROOT(0)#PCI(" + Hex(slot, 2) + Hex(function, 2) + ")")};
        // The slot goes into the high word and the function into the low one: slot 0x14, function
        // 0 is 0x140000. The location path above writes the same pair as two hexadecimal bytes,
        // PCI(1400), and the location text gives the slot in decimal, 20.
        n.address = slot << 16 | function;
        n.busNumber = 0;
        n.driver = platform::BoundDriver::Other;
        if (host) {
            n.setupClass = GUID_DEVCLASS_USB;
            n.description = L"USB xHCI Compliant Host Controller";
            n.service = L"USBXHCI";
            // The empty path is an open one: Overrides fills it in once the instance id is final.
            // The other builders leave their default paths open in the same way.
            plan->interfaces = {{GUID_DEVINTERFACE_USB_HOST_CONTROLLER, L""}};
        } else {
            n.setupClass = GUID_DEVCLASS_SYSTEM;
            n.description = Wide("Intel(R) Serial IO I2C Host Controller - " + device);
            n.service = L"iaLPSS2i_I2C";
            n.hasPowerInstance = true;
        }
    }

    void RootHub(Pending& p, const Fields& f, const Pending& hostPending, const NodePlan& host, NodePlan* plan) {
        auto usb = f.Number("usb", 2, 3, 3);
        std::string name = usb == 3 ? "ROOT_HUB30" : "ROOT_HUB20";
        auto& n = plan->node;
        // Derived from the controller's id, so root hubs of different controllers differ. Two of
        // the same USB version under one controller would share this id, and one of them needs an
        // instanceId in the file.
        n.instanceId = Wide("USB\\" + name + "\\4&" + Hash8(host.node.instanceId) + "&0");
        std::string ids = "USB\\" + name + "&VID" + hostPending.vid + "&PID" + hostPending.pid;
        n.hardwareIds = {Wide(ids + "&REV00" + hostPending.rev), Wide(ids), Wide("USB\\" + name)};
        n.setupClass = GUID_DEVCLASS_USB;
        n.description = usb == 3 ? L"USB Root Hub (USB 3.0)" : L"USB Root Hub";
        n.service = L"USBHUB3";
        n.driver = platform::BoundDriver::Hub;
        // The controller's list is empty when the file overrides it with an empty one; the path
        // then starts at USBROOT(0).
        n.locationPaths = {host.node.locationPaths.empty() ? L"USBROOT(0)" : host.node.locationPaths[0] + L"#USBROOT(0)"};
        n.busNumber = host.node.busNumber;
        n.hasPowerInstance = true;
        plan->interfaces = {{GUID_DEVINTERFACE_USB_HUB, L""}};
        p.vid = hostPending.vid;
    }

    void PortDevice(Pending& p, const Fields& f, const Pending& hubPending, const NodePlan& hub, NodePlan* plan) {
        bool maker = p.kind == Kind::MakerHub || p.kind == Kind::Billboard;
        // Only hubs have the usb key; for the other kinds the value is not used.
        auto usb = (p.kind == Kind::MakerHub || p.kind == Kind::Hub) ? f.Number("usb", 2, 3, 3) : 2;
        std::string defaultPid = p.kind == Kind::MakerHub ? (usb == 3 ? "8101" : "7101")
                                 : p.kind == Kind::Billboard ? "8152"
                                                             : "";
        // The empty defaults make keys required: a plain hub must give vid and pid, a usbDevice
        // its pid. A makerHub and a billboard may leave out both.
        p.vid = f.HexText("vid", 4, maker || p.kind == Kind::UsbDevice ? "E4A2" : "");
        p.pid = f.HexText("pid", 4, defaultPid);
        p.rev = f.HexText("rev", 4, "0100");
        auto port = static_cast<unsigned>(f.Number("port", 1, 255));
        // Siblings are laid out in file order, so the first one holds the port.
        const std::uint64_t portKey = static_cast<std::uint64_t>(p.parent) << 8 | port;
        // The port fits in the low 8 bits, so each pair of parent and port has a key of its own:
        // parent 1, port 3 gives 256 + 3 = 259.
        auto [holder, fresh] = m_ports.emplace(portKey, p.id);
        if (!fresh)
            Refuse(f.Place("port"), "port " + std::to_string(port) + " of " + Quoted(hubPending.id) + " is taken by " +
                                        Quoted(holder->second));
        std::string ids = "USB\\VID_" + p.vid + "&PID_" + p.pid;
        auto& n = plan->node;
        // A given serial is used as it stands. Without one the text comes from the hub's id and
        // the port, so devices on one hub differ, and moving a device to another port changes its
        // id.
        std::string instance = f.Has("serial") ? f.String("serial")
                                               : "5&" + Hash8(hub.node.instanceId) + "&0&" + std::to_string(port);
        n.instanceId = Wide(ids + "\\" + instance);
        n.hardwareIds = {Wide(ids + "&REV_" + p.rev), Wide(ids)};
        // The hub was built first, so its number is already set: port 1 of hub 1 reads
        // Port_#0001.Hub_#0001.
        n.locationInfo = Wide("Port_#" + Pad4(port) + ".Hub_#" + Pad4(static_cast<unsigned>(hubPending.hubNumber)));
        // Adds one step to the hub's first path, for example
        // PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1).
        n.locationPaths = {hub.node.locationPaths.empty() ? Wide("USB(" + std::to_string(port) + ")")
                                                          : hub.node.locationPaths[0] + Wide("#USB(" + std::to_string(port) + ")")};
        n.address = port;
        n.busNumber = hub.node.busNumber;
        plan->interfaces = {{GUID_DEVINTERFACE_USB_DEVICE, L""}};
        if (p.kind == Kind::MakerHub || p.kind == Kind::Hub) {
            std::string prot = usb == 3 ? "03" : "02";
            // Ordered from the most specific id to the most general, the order in which Windows
            // ranks them when it looks for a driver.
            n.compatibleIds = {usb == 3 ? L"USB\\USB30_HUB" : L"USB\\USB20_HUB",
                               Wide("USB\\Class_09&SubClass_00&Prot_" + prot), L"USB\\Class_09&SubClass_00",
                               L"USB\\Class_09"};
            n.setupClass = GUID_DEVCLASS_USB;
            n.description = usb == 3 ? L"Generic SuperSpeed USB Hub" : L"Generic USB Hub";
            n.service = L"USBHUB3";
            n.driver = platform::BoundDriver::Hub;
            n.hasPowerInstance = true;
            // A hub shows two interfaces by default, that of a USB device and, after it, that of a
            // hub.
            plan->interfaces.push_back({GUID_DEVINTERFACE_USB_HUB, L""});
        } else if (p.kind == Kind::Billboard) {
            n.compatibleIds = {L"USB\\Class_11&SubClass_00&Prot_00", L"USB\\Class_11&SubClass_00", L"USB\\Class_11"};
            n.setupClass = GUID_DEVCLASS_USBDEVICE;
            n.description = L"WinUsb Device";
            n.service = L"WINUSB";
            n.driver = platform::BoundDriver::WinUsb;
        } else {
            auto cls = static_cast<unsigned>(f.Number("class", 0, 255, 0xFF));
            n.compatibleIds = {Wide("USB\\Class_" + Hex(cls, 2) + "&SubClass_00&Prot_00"),
                               Wide("USB\\Class_" + Hex(cls, 2) + "&SubClass_00"), Wide("USB\\Class_" + Hex(cls, 2))};
            // Class 3 is HID: the USB node gets the HidUsb service, while BoundDriver::Hid is kept
            // for the hid child. The other classes, the default 0xFF included, are bound to
            // WinUSB.
            if (cls == 3) {
                n.setupClass = GUID_DEVCLASS_HIDCLASS;
                n.description = L"USB Input Device";
                n.service = L"HidUsb";
                n.driver = platform::BoundDriver::Other;
            } else {
                n.setupClass = GUID_DEVCLASS_USBDEVICE;
                n.description = L"WinUsb Device";
                n.service = L"WINUSB";
                n.driver = platform::BoundDriver::WinUsb;
            }
        }
    }

    static std::string Pad4(unsigned n) {
        char text[16];
        // Four digits at least; the limit of 9999 on hubNumber and 255 on port keeps the width
        // fixed.
        std::snprintf(text, sizeof text, "%04u", n);
        return text;
    }

    void Hid(Pending& p, const Fields& f, const Pending& usbPending, const NodePlan& usb, NodePlan* plan) {
        // Taken from the USB parent unless the file says otherwise. The parent was built first, so
        // its values are set and already in upper case.
        p.vid = f.HexText("vid", 4, usbPending.vid);
        p.pid = f.HexText("pid", 4, usbPending.pid);
        p.rev = f.HexText("rev", 4, usbPending.rev);
        std::string ids = "HID\\VID_" + p.vid + "&PID_" + p.pid;
        auto& n = plan->node;
        // The tail is fixed, so a second hid device under the same parent with the same vid and
        // pid needs an instanceId of its own, or CheckUniqueIds refuses it.
        n.instanceId = Wide(ids + "\\6&" + Hash8(usb.node.instanceId) + "&0&0000");
        n.hardwareIds = {Wide(ids + "&REV_" + p.rev), Wide(ids), L"HID_DEVICE_UP:FF00_U:0001", L"HID_DEVICE"};
        n.setupClass = GUID_DEVCLASS_HIDCLASS;
        n.description = L"HID-compliant vendor-defined device";
        n.driver = platform::BoundDriver::Hid;
        n.busNumber = usb.node.busNumber;
        plan->interfaces = {{kHidInterface, L""}};
    }

    void Overrides(const Fields& f, NodePlan* plan) {
        auto& n = plan->node;
        // Comes first, because the interface paths and the hardware key below are built from it.
        if (f.Has("instanceId")) n.instanceId = Wide(f.String("instanceId"));
        if (f.Has("description")) n.description = Wide(f.String("description"));
        if (f.Has("setupClass")) n.setupClass = SetupClass(f.String("setupClass"), f.Place("setupClass"));
        // A list in the file replaces the derived one whole, and an empty list leaves none. The
        // same holds for compatibleIds and locationPaths.
        if (f.Has("hardwareIds")) n.hardwareIds = f.Strings("hardwareIds");
        if (f.Has("compatibleIds")) n.compatibleIds = f.Strings("compatibleIds");
        if (f.Has("locationInfo")) n.locationInfo = Wide(f.String("locationInfo"));
        if (f.Has("locationPaths")) n.locationPaths = f.Strings("locationPaths");
        n.address = static_cast<DWORD>(f.Number("address", 0, 0xFFFFFFFF, n.address));
        n.busNumber = static_cast<DWORD>(f.Number("busNumber", 0, 0xFFFFFFFF, n.busNumber));
        if (f.Has("service")) n.service = Wide(f.String("service"));
        if (f.Has("driver")) n.driver = Driver(f.String("driver"), f.Place("driver"));
        // Replaces the defaults too, so a hub that lists interfaces keeps its hub interface only
        // if the list names it.
        if (f.Has("interfaces")) plan->interfaces = Interfaces(f);
        // Paths left open follow the (possibly overridden) instance id.
        for (auto& i : plan->interfaces)
            if (i.path.empty()) i.path = InterfacePath(n.instanceId, i.classGuid);
        plan->attached = f.Bool("present", true);
        n.disabled = f.Bool("disabled", false);
        n.problem = static_cast<DWORD>(f.Number("problem", 0, 0xFFFFFFFF, 0));
        // There are three cases: null takes the power instance away, 0 or 1 gives one with that
        // value, and a missing key leaves what the kind has set. The test for null comes first
        // because Number would refuse it.
        if (f.IsNull("powerEnable")) {
            n.hasPowerInstance = false;
        } else if (f.Has("powerEnable")) {
            n.hasPowerInstance = true;
            plan->powerEnable = static_cast<BYTE>(f.Number("powerEnable", 0, 1));
        }
        plan->powerSetError = static_cast<DWORD>(f.Number("powerSetError", 0, 0xFFFFFFFF, 0));
        // Built from the final id. SeedRegistry creates this key under HKEY_LOCAL_MACHINE and
        // writes the device's registry values into it.
        n.hardwareKey = L"SYSTEM\\CurrentControlSet\\Enum\\" + n.instanceId + L"\\Device Parameters";
        if (f.Has("registry")) plan->registry = Registry(f);
        if (f.Has("reset")) {
            Fields r(f.At("reset"), f.Place("reset"));
            r.Allow({"leaveMs", "returnMs"});
            // Where a key is missing, the bench-wide delay that Build put into the plan remains.
            plan->resetLeaveMs = static_cast<std::uint32_t>(r.Number("leaveMs", 0, 3600000, plan->resetLeaveMs));
            plan->resetReturnMs = static_cast<std::uint32_t>(r.Number("returnMs", 0, 3600000, plan->resetReturnMs));
        }
        plan->enableDelayMs = static_cast<std::uint32_t>(f.Number("enableDelayMs", 0, 3600000, plan->enableDelayMs));
        if (f.Has("faults")) ParseFaults(f.At("faults"), f.Place("faults"), plan->faults.get());
    }

    std::vector<platform::DeviceInterfaceInfo> Interfaces(const Fields& f) {
        const json& list = f.At("interfaces");
        if (!list.is_array()) Refuse(f.Place("interfaces"), "expected a list of GUIDs or {\"guid\", \"path\"}");
        std::vector<platform::DeviceInterfaceInfo> out;
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string at = Key(f.Place("interfaces"), std::to_string(i));
            if (list[i].is_string()) {
                // A bare GUID leaves the path open, as does an object without a path key or with
                // an empty one.
                out.push_back({ParseGuidText(list[i].get<std::string>(), at), L""});
                continue;
            }
            Fields one(list[i], at);
            one.Allow({"guid", "path"});
            out.push_back({ParseGuidText(one.String("guid"), one.Place("guid")), Wide(one.String("path", ""))});
        }
        return out;
    }

    std::vector<RegistrySeed> Registry(const Fields& f) {
        // Made before the loop because its constructor refuses anything but an object, which the
        // walk over names and values relies on.
        Fields values(f.At("registry"), f.Place("registry"));
        std::vector<RegistrySeed> out;
        for (const auto& [name, value] : f.At("registry").items()) {
            RegistrySeed seed;
            seed.name = Wide(name);
            // The JSON type picks the registry type: text becomes a string value, and a whole
            // number up to 0xFFFFFFFF a DWORD. Number refuses the rest, such as true, null or a
            // list.
            if (value.is_string()) {
                seed.text = Wide(value.get<std::string>());
            } else {
                seed.isString = false;
                seed.number = static_cast<DWORD>(values.Number(name, 0, 0xFFFFFFFF));
            }
            out.push_back(std::move(seed));
        }
        return out;
    }

    HotplugSettings m_hotplug;
    std::vector<Pending> m_pending;
    std::unordered_map<std::string, int> m_byId;          // pending index by bench id
    std::unordered_map<std::uint64_t, std::string> m_ports;  // (parent, port) → the device on it
    // Hubs met so far in enumeration order, whether or not they took the number offered.
    int m_hubs = 0;
    std::uint64_t m_memoryBytes = 0;
};

// "<file>: <place>: <what>", with whatever the bench itself said escaped.
BenchError Refused(const std::string& name, const std::string& place, const std::string& what) {
    // A full message reads "bench.json: /devices/2/port: missing"; without a place the middle part
    // is dropped.
    return {EscapeControls(name + ": " + (place.empty() ? "" : place + ": ") + what)};
}

std::string TooLarge(std::uint64_t bytes) {
    return "is " + std::to_string(bytes) + " bytes; a bench file may have at most " +
           std::to_string(kMaxBenchFileBytes);
}

// Only a regular file is read: a directory, a FIFO or a device is refused
// by its kind before anything is read from it (the zero device never ends,
// a FIFO may never be written to).
std::string NotAFile(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISCHR(mode)) return "is a character device";
    if (S_ISBLK(mode)) return "is a block device";
    if (S_ISSOCK(mode)) return "is a socket";
    return "is not a regular file";
}

std::string SystemError(int error) { return std::generic_category().message(error); }

// The whole file, or what is wrong with it as a file.
std::string ReadBenchText(const std::filesystem::path& file, std::string* text) {
    struct stat st {};
    // The system's own reason, such as "No such file or directory".
    if (::stat(file.c_str(), &st) != 0) return SystemError(errno);
    if (std::string kind = NotAFile(st.st_mode); !kind.empty()) return kind;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxBenchFileBytes) return TooLarge(size);
    // Not blocking: should the name have become a FIFO since, opening it
    // must not wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "cannot be read: " + SystemError(errno);
    // From here on a failure is noted instead of returned, so that every path reaches the close at
    // the end.
    std::string error;
    // The opened file is examined again, since its name may have come to mean another file between
    // stat and open.
    if (::fstat(fd, &st) != 0) {
        error = "cannot be read: " + SystemError(errno);
    } else if (std::string kind = NotAFile(st.st_mode); !kind.empty()) {
        error = kind;
    } else {
        // To its end, but never past the limit: the file may have grown
        // since it was looked at.
        text->reserve(static_cast<std::size_t>(st.st_size));
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A signal interrupted the read before data arrived, so trying again loses nothing.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = "cannot be read: " + SystemError(errno);
                break;
            }
            if (n == 0) break;
            text->append(chunk, static_cast<std::size_t>(n));
            // Tested after each chunk, so the text exceeds the limit by at most 65536 bytes before
            // the loop ends.
            if (text->size() > kMaxBenchFileBytes) {
                error = "grew past " + std::to_string(kMaxBenchFileBytes) +
                        " bytes while it was read; a bench file may have at most that";
                break;
            }
        }
    }
    ::close(fd);
    return error;
}

}  // namespace

BenchError ParseBench(const std::string& text, const std::string& name, BenchDescription* out) {
    // ReadBenchText has its own size limit, but a text given directly has not passed through it.
    if (text.size() > kMaxBenchFileBytes) return Refused(name, "", TooLarge(text.size()));
    // Filled locally and moved out on success, so a refusal leaves the caller's description as it
    // was.
    BenchDescription bench;
    bench.name = name;
    // Parsed straight into the description, because the device pass keeps pointers into the
    // document and Install reads the document again later.
    if (StrictJsonError e = ParseStrictJson(text, kMaxBenchNesting, &bench.document))
        return Refused(name, e.place, e.what);
    try {
        Fields root(bench.document, "");
        root.Allow({"machine", "hotplug", "devices", "ec", "pch"});
        if (root.Has("machine")) ParseMachine(root.At("machine"), "/machine", &bench.machine);
        // Read before the devices, wherever it stands in the file, because BenchParser copies
        // these defaults when it is made.
        if (root.Has("hotplug")) ParseHotplug(root.At("hotplug"), "/hotplug", &bench.hotplug);
        std::uint64_t memoryBytes = 0;
        if (root.Has("devices")) {
            BenchParser parser(bench.hotplug);
            bench.nodes = parser.Devices(root.At("devices"), "/devices");
            memoryBytes += parser.MemoryBytes();
        }
        std::uint64_t smbusBytes = 0;
        // This checker and those for the scalers, the EC and the PCH read the document themselves
        // and return their reason as text instead of throwing. The bytes they report join one sum,
        // which is tested once at the end, so parts that fit one by one can still be refused
        // together.
        if (std::string e = CheckBenchSmbus(bench.document, &smbusBytes); !e.empty()) return Refused(name, "", e);
        memoryBytes += smbusBytes;
        std::uint64_t scalerBytes = 0;
        if (std::string e = CheckBenchScalers(bench.document, &scalerBytes); !e.empty()) return Refused(name, "", e);
        memoryBytes += scalerBytes;
        std::optional<EcSettings> ec;
        if (std::string e = ParseBenchEc(bench.document, &ec); !e.empty()) return Refused(name, "", e);
        if (ec) memoryBytes += EcMemoryBytes(*ec);
        std::uint64_t pchBytes = 0;
        if (std::string e = CheckBenchPch(bench.document, &pchBytes); !e.empty()) return Refused(name, "", e);
        memoryBytes += pchBytes;
        // Every model with memories of its own adds them above.
        if (memoryBytes > kMaxBenchMemoryBytes)
            return Refused(name, "", "the simulated memories come to " + std::to_string(memoryBytes) +
                                         " bytes; a bench may have at most " + std::to_string(kMaxBenchMemoryBytes));
    } catch (const Refusal& r) {
        return Refused(name, r.place, r.what);
    } catch (const json::exception& e) {
        // An error raised by the JSON library itself has no place of ours to report, so its own
        // text stands alone.
        return Refused(name, "", e.what());
    }
    *out = std::move(bench);
    return {};
}

BenchError LoadBench(const std::filesystem::path& file, const std::string& name, BenchDescription* out) {
    std::string text;
    // After a failure text may hold part of the file; it is dropped unparsed.
    if (std::string e = ReadBenchText(file, &text); !e.empty()) return Refused(name, "", e);
    return ParseBench(text, name, out);
}

const std::string& DefaultBenchJson() {
    // Goes through ParseBench like any other text, so it must keep to the same rules. The defaults
    // make its hub a USB 3 one with pid 8101; it sits on port 1 of hub number 1, the root hub, and
    // is itself number 2.
    static const std::string text = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "roothub", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "roothub", "port": 1,
     "smbus": [{"id": "pd", "address": "CC", "cc": true}]}
  ]
})";
    return text;
}

}  // namespace sim
