// The maker's HID-to-SMBus bridge on the bench: the HID collection behind a
// "hid" node, with the bridge's own controller (a chip of the maker's hubs,
// sim/hub_chip.h) and an SMBus master with chips behind it.
//
// Rules of the bridge (hid_bridge_test.cpp checks each one):
// - Collection: vendor-defined (usage page 0xFF00, usage 1) with the
//   bench's report lengths ("inputReport", "outputReport": id byte
//   included; 129 and 193 unless told). String 52 is its product marker
//   ("string52", "KV HID Bridge" unless told); it has no other strings.
// - Vendor tunnel, on the control pipe: an output report of exactly the
//   output length, id 0, holds a setup packet in its first 8 bytes and an
//   OUT request's data stage from byte 65 (its wLength bytes; a wLength
//   beyond the report stalls). The controller runs the request; an IN
//   request's answer is the next input report (id 0, then the bytes), of
//   wLength at most the input length less 1. A request the controller
//   stalls, an input report with no answer waiting, or a report of another
//   length or id is refused: the report call fails with ERROR_GEN_FAILURE
//   (the length ones with ERROR_INVALID_USER_BUFFER).
// - Bridge channel, on the interrupt pipes: 64-byte reports, byte 0 0xB1,
//   byte 1 the operation, byte 2 the bytes written after the slave address
//   (byte 4), byte 3 the bytes to read. Each request gets one 64-byte reply,
//   read in order; a read before it pends.
//   - 0x01: byte 5 the command, byte 6 the count of the block that
//     follows, which must be what byte 2 says (byte 2 - 2) and at most
//     kHidBridgeBlockMax: the block goes to the slave. Reply A1 00 00 00,
//     or A1 00 00 02 (bit 1 of byte 3: refused) when no slave answered,
//     the slave NAKed, the count is wrong or the block too long for the
//     master.
//   - 0x00: a receive byte from the slave. Reply C1 01 <answer>, so C1 01
//     01 once the slave is done; C1 00 00 when no slave answered.
//   - 0x02: writes the one byte 0x80 (byte 5) and reads the slave's
//     read-back of byte 3 - 1 bytes: reply A1 02 <count> <data>, at most
//     kHidBridgeReadMax data bytes; count 0 when the slave refused.
//   A report of another length fails with ERROR_INVALID_USER_BUFFER, a
//   report without 0xB1 or with another operation with ERROR_GEN_FAILURE;
//   neither gets a reply.
// - Fault knobs (the bench's "bridge" object): "silent" (takes requests,
//   never replies), "neverDone" (every status poll answers C1 01 00).
// - Time: every report takes a millisecond (one interrupt frame), plus
//   the time its bytes take on the SMBus and the chip's work.
// - A reset of the controller takes the HID node off the bus and back;
//   files opened before are dead (ERROR_DEVICE_NOT_CONNECTED).
// - Every report received is recorded, refused ones too: "output" and
//   "input" reports of the tunnel, "bridge" reports of the channel,
//   "refused: <reason>" with the bytes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/device_io.h"
#include "sim/device_tree.h"
#include "sim/request_trace.h"
#include "sim/smbus.h"

namespace sim {

class Bench;
class HubChip;

constexpr std::size_t kHidBridgeReport = 64;
// The block after command and count its master can send: 54 data bytes
// and the address and length bytes before them.
constexpr std::size_t kHidBridgeBlockMax = 57;
// The data bytes a read-back reply carries after its three header bytes.
constexpr std::size_t kHidBridgeReadMax = kHidBridgeReport - 3;
constexpr ULONG kHidBridgeMarkerString = 52;

struct HidBridgeSettings {
    USHORT inputReport = 129;
    USHORT outputReport = 193;
    std::wstring string52 = L"KV HID Bridge";
    bool silent = false;
    bool neverDone = false;
};

// The "bridge" object of a "hid" device; "" or "<place>: <what is wrong>".
std::string ParseHidBridgeSettings(const nlohmann::json& bridge, const std::string& place,
                                   HidBridgeSettings* settings);

class HidBridge : public IDeviceModel, public std::enable_shared_from_this<HidBridge> {
public:
    // `controller` may be null (another vendor's bridge: every tunnel
    // request stalls); `bus` may be null (nothing behind the master).
    HidBridge(HidBridgeSettings settings, std::shared_ptr<HubChip> controller, std::shared_ptr<SmbusBus> bus);

    std::shared_ptr<platform::IDeviceFile> Open(const platform::DeviceInterfaceInfo& interface,
                                                ArrivalStamp arrival, DWORD access, DWORD share,
                                                DWORD* error) override;

    const HidBridgeSettings& Settings() const { return m_settings; }
    const std::shared_ptr<HubChip>& Controller() const { return m_controller; }
    const std::shared_ptr<SmbusBus>& Bus() const { return m_bus; }
    RequestTrace& Trace() { return m_trace; }

    platform::IoResult Caps(std::span<BYTE> out) const;
    platform::IoResult IndexedString(std::span<const BYTE> in, std::span<BYTE> out) const;
    platform::IoResult OutputReport(std::span<const BYTE> report);
    platform::IoResult InputReport(std::span<const BYTE> in, std::span<BYTE> report);
    platform::IoResult BridgeWrite(std::span<const BYTE> report);
    platform::IoResult BridgeRead(std::span<BYTE> reply);
    void WhenReplied(std::function<void()> wake);

private:
    std::vector<BYTE> Run(std::span<const BYTE> report);
    platform::IoResult Refuse(const std::string& reason, std::span<const BYTE> bytes, DWORD error);

    const HidBridgeSettings m_settings;
    const std::shared_ptr<HubChip> m_controller;
    const std::shared_ptr<SmbusBus> m_bus;
    RequestTrace m_trace;
    std::mutex m_mutex;
    std::deque<std::vector<BYTE>> m_replies;
    std::vector<std::function<void()>> m_waiting;
    std::optional<std::vector<BYTE>> m_answer;  // the IN answer of the tunnel
};

// Puts a bridge behind every "hid" device of the bench: the controller is
// the device's chip when the bench made one (the maker's vendor id), the
// bus the device's "smbus" list.
void AttachHidBridges(Bench& bench, DeviceTree& tree);
// "" or the first bad "bridge" object of the bench's "hid" devices.
std::string CheckHidBridges(const nlohmann::json& document);

}  // namespace sim
