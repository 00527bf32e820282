// The hub's side of the SMBus tunnel and of the CC relay: the vendor
// requests a maker's hub serves with its SMBus master and with the PD
// controller on the CC line of its port.
//
// - 40/DC (wValue = command << 8 | slave): the data stage goes out as one
//   write block of that command; wIndex is not used.
// - C0/EC (wValue = command << 8 | slave, wIndex = address or selector):
//   the hub writes the command with the block {wIndex low, wIndex high,
//   wLength}, waits for the chip and returns the chip's read-back as the
//   data stage.
// - 40/F6 with wValue 0 and wIndex 0-255: wIndex is the speed code of the
//   SMBus master: 0 100 kHz (also its clock at start), 1 400 kHz, 2 1 MHz,
//   3 50 kHz, 4 10 kHz; other codes stall. (Any other 40/F6 is the I2C
//   master's configuration, not served here.)
// - 40/A0-A3, A5, A7, A9, AC and C0/A4, A6, A8: carried to the CC peer as
//   vendor-defined messages; 40/90: the USB-PD firmware-update requests.
//
// The tunnel's handlers stand in front of the hub chip's own (ServeIn), so
// they need no vendor-command level of the hub: the level they need is the
// SMBus chip's. A hub that is off the bus after a reset answers nothing.
//
// Time: the request lasts as long as its bytes take on the SMBus at the
// master's clock, plus the chip's work: the master polls a busy chip once a
// millisecond for as long as the request may take (its URB time-out; a
// minute when it gives none), so a chip slower than the time-out makes the host's
// request time out.
//
// How the hub reports what went wrong: it stalls the request (the URB
// ends with USBD_STATUS_STALL_PID and moves no data) when the address has
// no chip on its bus (a NAK), when the chip NAKs or refuses the command or
// stays busy for all the time the request allows, or when a read asks for
// more than its one length byte can name (255); also when a VDM or PD
// request finds no CC peer or the peer refuses it. Every stall is recorded
// ("stall", with the setup packet) in the tunnel's trace.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/pd_controller.h"
#include "sim/request_trace.h"
#include "sim/smbus.h"
#include "sim/usb_hub_face.h"

namespace sim {

class Bench;
class HubChip;

class HubSmbusTunnel : public std::enable_shared_from_this<HubSmbusTunnel> {
public:
    // `ccPeer` may be null: the port has no PD controller on its CC line.
    HubSmbusTunnel(std::shared_ptr<SmbusBus> bus, std::shared_ptr<PdController> ccPeer);

    // The answer to a request of the tunnel or the relay; nothing for any
    // other request.
    std::optional<UsbAnswer> Handle(const SetupPacket& setup, std::span<BYTE> data);
    // Serves the tunnel's and the relay's requests in front of the chip's
    // own.
    void ServeIn(HubChip& chip);

    SmbusBus& Bus() { return *m_bus; }
    const std::shared_ptr<PdController>& CcPeer() const { return m_ccPeer; }
    BYTE SpeedCode() const;
    RequestTrace& Trace() { return m_trace; }

private:
    UsbAnswer Write(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer Read(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer Vdm(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer Pdfu(const SetupPacket& setup, std::span<BYTE> data);
    UsbAnswer Stall(const SetupPacket& setup);

    std::shared_ptr<SmbusBus> m_bus;
    std::shared_ptr<PdController> m_ccPeer;
    RequestTrace m_trace;
    mutable std::mutex m_mutex;
    BYTE m_speed = 0;
};

// Checks the "smbus" lists of the bench's maker's hubs: each entry a PD
// controller (sim/pd_controller.h), one chip per address, at most one CC
// peer per hub, chip ids unique on the bench. "" or "<place>: <what>".
// `memoryBytes` gets the bytes of the chips' flashes, all together.
std::string CheckBenchSmbus(const nlohmann::json& document, std::uint64_t* memoryBytes);

// The SMBus side of one maker's hub.
struct HubSmbus {
    std::string hubId;
    std::shared_ptr<HubSmbusTunnel> tunnel;
};

// Every maker's hub of the bench gets its SMBus with the chips its "smbus"
// list names (none without one), their flashes loaded as the bench keeps
// memories. Made before the bench installs anything: "" or the reason.
std::string MakeHubSmbus(Bench& bench, std::vector<HubSmbus>* out);
// Puts each tunnel in front of its hub's chip.
void AttachHubSmbus(Bench& bench, const std::vector<HubSmbus>& hubs);

// The running bench's tunnel of a hub (its bench id); null when it has
// none.
std::shared_ptr<HubSmbusTunnel> FindHubTunnel(const std::string& hubId);

}  // namespace sim
