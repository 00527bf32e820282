/*
 * Answers a hub's vendor requests by running them on an SMBus or passing them to a PD controller
 * on the CC line, and builds those parts from the bench's JSON. CheckBenchSmbus and MakeHubSmbus
 * both go through ParseBenchLists, so they accept the same documents. AttachHubSmbus then
 * registers the tunnels by hub id and installs their handlers, after which requests arrive at
 * Handle. The registry holds weak pointers, so a tunnel lives as long as its HubSmbus entry, a
 * handler or another holder keeps it.
 */
#include "sim/hub_smbus_tunnel.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "sim/bench.h"
#include "sim/device_time.h"
#include "sim/hub_chip.h"

namespace sim {

namespace {

constexpr BYTE kTunnelWrite = 0xDC;
constexpr BYTE kTunnelRead = 0xEC;
constexpr BYTE kSpeed = 0xF6;
constexpr BYTE kPdfu = 0x90;
// The read's length goes to the chip in one byte.
constexpr std::size_t kReadMax = 255;
// How long the master polls when no request time-out bounds it.
constexpr std::uint64_t kDefaultPollUs = 60'000'000;

// The SMBus clock of each speed code of 40/F6.
std::optional<std::uint32_t> ClockOfSpeedCode(WORD code) {
    static const std::uint32_t clocks[] = {100000, 400000, 1000000, 50000, 10000};
    // The code is an index into the table, so 2 gives 1000000 and 5 is the first one without a
    // clock.
    if (code >= std::size(clocks)) return std::nullopt;
    return clocks[code];
}

// The master polls a busy chip for as long as the request may still take.
std::uint64_t PollTime() { return DeviceTimeLeftUs().value_or(kDefaultPollUs); }

// 0xAA and 0xAB belong to neither direction, so Handle leaves them unanswered.
bool IsVdmOut(BYTE request) {
    return (request >= 0xA0 && request <= 0xA3) || request == 0xA5 || request == 0xA7 || request == 0xA9 ||
           request == 0xAC;
}
bool IsVdmIn(BYTE request) { return request == 0xA4 || request == 0xA6 || request == 0xA8; }

// Guards g_tunnels, which AttachHubSmbus replaces as a whole while FindHubTunnel may be reading
// it.
std::mutex g_tunnelsMutex;
std::map<std::string, std::weak_ptr<HubSmbusTunnel>> g_tunnels;

std::string HexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Hub "h1" with a chip at 0x40 gives "h1-pd40".
std::string DefaultChipId(const std::string& hubId, BYTE address) { return hubId + "-pd" + HexByte(address); }

// The entries of one hub's "smbus" list, in order.
std::string ParseHubList(const nlohmann::json& list, const std::string& place, const std::string& hubId,
                         std::vector<PdControllerSettings>* out) {
    if (!list.is_array()) return place + ": expected a list of SMBus chips";
    std::set<BYTE> addresses;
    bool cc = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = place + "/" + std::to_string(i);
        // This early look at the address serves just the default id, which the parser below needs
        // as an argument. A missing or non-string address counts as 0 here; the checks further
        // down use settings.address.
        BYTE address = 0;
        if (list[i].is_object() && list[i].contains("address") && list[i]["address"].is_string())
            address = static_cast<BYTE>(std::strtoul(list[i]["address"].get<std::string>().c_str(), nullptr, 16));
        PdControllerSettings settings;
        if (std::string e = ParsePdControllerSettings(list[i], at, DefaultChipId(hubId, address), &settings); !e.empty())
            return e;
        if (!addresses.insert(settings.address).second)
            return at + "/address: another chip of \"" + hubId + "\" sits at " + HexByte(settings.address);
        // Tested before cc is updated, so the first CC peer passes and the second is reported.
        if (settings.onCc && cc) return at + "/cc: \"" + hubId + "\" has one CC peer already";
        cc = cc || settings.onCc;
        out->push_back(std::move(settings));
    }
    return {};
}

// Every maker's hub with an "smbus" list: (hub id, its chips).
std::string ParseBenchLists(const nlohmann::json& document,
                            std::vector<std::pair<std::string, std::vector<PdControllerSettings>>>* out) {
    // A document without a device list is no error here: it yields no hubs.
    if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array()) return {};
    const auto& devices = document["devices"];
    // Shared by all hubs, because chip ids must be unique across the bench, while addresses need
    // to differ just within one hub.
    std::set<std::string> ids;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const auto& device = devices[d];
        // The maker's hubs and HID bridges have an SMBus master.
        const std::string kind = device.is_object() ? device.value("kind", "") : "";
        if (kind != "makerHub" && kind != "hid") continue;
        const std::string hubId = device.value("id", "");
        std::vector<PdControllerSettings> chips;
        const std::string place = "/devices/" + std::to_string(d) + "/smbus";
        if (device.contains("smbus")) {
            if (std::string e = ParseHubList(device["smbus"], place, hubId, &chips); !e.empty()) return e;
        }
        for (std::size_t i = 0; i < chips.size(); ++i)
            if (!ids.insert(chips[i].id).second)
                return place + "/" + std::to_string(i) + "/id: another SMBus chip is called \"" + chips[i].id + "\"";
        // A hub without an "smbus" list is added too, with no chips, so it still gets a bus and a
        // tunnel.
        out->emplace_back(hubId, std::move(chips));
    }
    return {};
}

}  // namespace

HubSmbusTunnel::HubSmbusTunnel(std::shared_ptr<SmbusBus> bus, std::shared_ptr<PdController> ccPeer)
    : m_bus(std::move(bus)), m_ccPeer(std::move(ccPeer)) {}

std::optional<UsbAnswer> HubSmbusTunnel::Handle(const SetupPacket& setup, std::span<BYTE> data) {
    const BYTE type = setup.requestType;
    const BYTE request = setup.request;
    if (type == 0x40 && request == kTunnelWrite) return Write(setup, data);
    if (type == 0xC0 && request == kTunnelRead) return Read(setup, data);
    // A 40/F6 with another value or a larger index matches no later test either and falls through
    // to the empty answer.
    if (type == 0x40 && request == kSpeed && setup.value == 0 && setup.index <= 0xFF) {
        const auto clock = ClockOfSpeedCode(setup.index);
        // An unexpected data stage or an unknown code stalls before anything changes, so the old
        // clock and speed code stay.
        if (!data.empty() || !clock) return Stall(setup);
        // The code and the bus clock change under one lock, so two speed requests at once cannot
        // leave them naming different speeds.
        std::lock_guard lock(m_mutex);
        m_speed = static_cast<BYTE>(setup.index);
        m_bus->SetClockHz(*clock);
        return UsbAnswer{0, 0};
    }
    if ((type == 0x40 && IsVdmOut(request)) || (type == 0xC0 && IsVdmIn(request))) return Vdm(setup, data);
    if (type == 0x40 && request == kPdfu) return Pdfu(setup, data);
    return std::nullopt;
}

UsbAnswer HubSmbusTunnel::Write(const SetupPacket& setup, std::span<BYTE> data) {
    const SmbusOutcome outcome =
        RunSmbusCommand(*m_bus, LOBYTE(setup.value), HIBYTE(setup.value), data, PollTime());
    if (!outcome.Done()) return Stall(setup);
    return {0, static_cast<DWORD>(data.size())};
}

UsbAnswer HubSmbusTunnel::Read(const SetupPacket& setup, std::span<BYTE> data) {
    // Without this check the cast below would wrap: a read of 256 bytes would ask the chip for 0.
    if (data.size() > kReadMax) return Stall(setup);
    // Index 0x1234 with 16 bytes wanted becomes the block 34 12 10.
    const BYTE block[3] = {LOBYTE(setup.index), HIBYTE(setup.index), static_cast<BYTE>(data.size())};
    std::size_t count = 0;
    const SmbusOutcome outcome =
        RunSmbusCommand(*m_bus, LOBYTE(setup.value), HIBYTE(setup.value), block, PollTime(), data, &count);
    if (!outcome.Done()) return Stall(setup);
    // Reports the count that the command filled in, not the size the host asked for.
    return {0, static_cast<DWORD>(count)};
}

UsbAnswer HubSmbusTunnel::Vdm(const SetupPacket& setup, std::span<BYTE> data) {
    std::size_t moved = 0;
    // The null test comes first, so a port without a CC peer stalls and the peer is not called.
    if (!m_ccPeer || !m_ccPeer->Vdm(setup.request, setup.value, setup.index, data, &moved)) return Stall(setup);
    return {0, static_cast<DWORD>(setup.In() ? moved : data.size())};
}

UsbAnswer HubSmbusTunnel::Pdfu(const SetupPacket& setup, std::span<BYTE> data) {
    if (!m_ccPeer || !m_ccPeer->PdfuRequest(setup.value, setup.index, data)) return Stall(setup);
    return {0, static_cast<DWORD>(data.size())};
}

// The failure paths of the request methods end here, which is what puts them in the trace; an
// error answer built elsewhere would be missing from it.
UsbAnswer HubSmbusTunnel::Stall(const SetupPacket& setup) {
    m_trace.Record("stall", setup.Bytes());
    return {USBD_STATUS_STALL_PID, 0};
}

// Handlers are registered per direction and code, so a request newly added to Handle must be
// listed here as well or the chip will not pass it on. The tunnel must already be owned by a
// shared_ptr, or shared_from_this throws.
void HubSmbusTunnel::ServeIn(HubChip& chip) {
    std::vector<std::pair<HubChip::Direction, BYTE>> requests = {{HubChip::Direction::Out, kTunnelWrite},
                                                                 {HubChip::Direction::In, kTunnelRead},
                                                                 {HubChip::Direction::Out, kSpeed},
                                                                 {HubChip::Direction::Out, kPdfu}};
    for (BYTE r = 0xA0; r <= 0xAC; ++r) {
        if (IsVdmOut(r)) requests.push_back({HubChip::Direction::Out, r});
        if (IsVdmIn(r)) requests.push_back({HubChip::Direction::In, r});
    }
    // The chip's handlers keep the tunnel as long as the chip lives.
    auto self = shared_from_this();
    for (const auto& [direction, request] : requests)
        chip.AddVendorHandler(direction, request,
                              [self](const SetupPacket& setup, std::span<BYTE> data) { return self->Handle(setup, data); });
}

BYTE HubSmbusTunnel::SpeedCode() const {
    std::lock_guard lock(m_mutex);
    return m_speed;
}

std::string CheckBenchSmbus(const nlohmann::json& document, std::uint64_t* memoryBytes) {
    std::vector<std::pair<std::string, std::vector<PdControllerSettings>>> lists;
    // On an error the caller's memoryBytes is left untouched. On success two chips with 1 MiB of
    // flash each count as 4 MiB, since each chip counts twice.
    if (std::string e = ParseBenchLists(document, &lists); !e.empty()) return e;
    *memoryBytes = 0;
    // Two flashes a chip: the embedded one and the external SPI one.
    for (const auto& [hubId, chips] : lists)
        for (const PdControllerSettings& chip : chips) *memoryBytes += 2 * std::uint64_t{chip.flashSize};
    return {};
}

std::string MakeHubSmbus(Bench& bench, std::vector<HubSmbus>* out) {
    std::vector<std::pair<std::string, std::vector<PdControllerSettings>>> lists;
    if (std::string e = ParseBenchLists(bench.Description().document, &lists); !e.empty()) return e;
    for (auto& [hubId, chips] : lists) {
        auto bus = std::make_shared<SmbusBus>();
        std::shared_ptr<PdController> ccPeer;
        for (auto& settings : chips) {
            std::string error;
            // The address and the CC flag are copied out first because the settings are moved into
            // the chip before either is used.
            const BYTE address = settings.address;
            const bool onCc = settings.onCc;
            auto chip = MakeBenchPdController(bench, std::move(settings), &error);
            // Hubs finished before the failing one stay in the output list, so a caller must go by
            // the returned text and not by the list.
            if (!chip) return error;
            bus->Attach(address, chip);
            // The CC peer is also attached to the bus, so the same chip object answers both SMBus
            // commands and vendor-defined messages.
            if (onCc) ccPeer = chip;
        }
        out->push_back({hubId, std::make_shared<HubSmbusTunnel>(bus, ccPeer)});
    }
    return {};
}

void AttachHubSmbus(Bench& bench, const std::vector<HubSmbus>& hubs) {
    // Filled without the lock and swapped in at the end, so a lookup sees the old set or the
    // complete new one. Hubs from an earlier call do not carry over.
    std::map<std::string, std::weak_ptr<HubSmbusTunnel>> tunnels;
    for (const HubSmbus& hub : hubs) {
        // A HID bridge's master is driven by its reports, not by vendor
        // requests of its controller (sim/hid_bridge.h).
        tunnels[hub.hubId] = hub.tunnel;
        auto chip = bench.HubChipOf(hub.hubId);
        // Every tunnel is registered for FindHubTunnel, but handlers are installed just where the
        // hub has a chip and its model is a UsbHubFace.
        if (chip && std::dynamic_pointer_cast<UsbHubFace>(bench.Tree().Model(hub.hubId))) hub.tunnel->ServeIn(*chip);
    }
    std::lock_guard lock(g_tunnelsMutex);
    g_tunnels = std::move(tunnels);
}

std::shared_ptr<HubSmbusTunnel> FindHubTunnel(const std::string& hubId) {
    std::lock_guard lock(g_tunnelsMutex);
    auto it = g_tunnels.find(hubId);
    // An expired tunnel gives null, the same as an unknown hub id.
    return it == g_tunnels.end() ? nullptr : it->second.lock();
}

}  // namespace sim
