/*
 * Plays a USB HID device that carries two separate kinds of traffic. Output and input reports wrap
 * a USB control request: OutputReport unpacks the setup packet, has the hub chip answer it and
 * keeps an IN answer for InputReport to fetch. Plain writes and reads carry SMBus operations:
 * BridgeWrite has Run perform one and queues the reply, which BridgeRead hands out in order, while
 * WhenReplied wakes a reader that found the queue empty. Files opened on one bridge share its
 * waiting answer and reply queue, which the mutex guards.
 */
#include "sim/hid_bridge.h"

#include <algorithm>
#include <cstring>

#include "platform/hid.h"
#include "platform/win_errors.h"
#include "sim/bench.h"
#include "sim/device_time.h"
#include "sim/hub_chip.h"
#include "sim/hub_smbus_tunnel.h"

namespace sim {

namespace {

constexpr BYTE kRequest = 0xB1;
constexpr BYTE kAck = 0xA1;
constexpr BYTE kStatus = 0xC1;
constexpr BYTE kOpWrite = 0x01;
constexpr BYTE kOpRead = 0x02;
constexpr BYTE kOpPoll = 0x00;
constexpr BYTE kRefusedBit = 0x02;
constexpr std::uint64_t kFrameUs = 1000;
constexpr USHORT kUsagePage = 0xFF00;
constexpr USHORT kUsage = 0x0001;
constexpr std::size_t kSetupBytes = 8;
constexpr std::size_t kHeaderArea = 64;

platform::IoResult Done(DWORD bytes, std::uint64_t latencyUs) { return {0, bytes, latencyUs}; }

// A file on the bridge's HID interface.
class HidBridgeFile : public NodeFile {
public:
    HidBridgeFile(std::shared_ptr<HidBridge> bridge, ArrivalStamp arrival)
        : NodeFile(std::move(arrival)), m_bridge(std::move(bridge)) {}

    void WhenReady(std::function<void()> wake) override { m_bridge->WhenReplied(std::move(wake)); }

protected:
    platform::IoResult OnIoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) override {
        switch (code) {
        case platform::IOCTL_HID_GET_CAPS:
            return m_bridge->Caps(out);
        case platform::IOCTL_HID_GET_INDEXED_STRING:
            return m_bridge->IndexedString(in, out);
        case platform::IOCTL_HID_SET_OUTPUT_REPORT:
            return m_bridge->OutputReport(in);
        case platform::IOCTL_HID_GET_INPUT_REPORT:
            return m_bridge->InputReport(in, out);
        default:
            return {ERROR_INVALID_FUNCTION};
        }
    }
    platform::IoResult OnWrite(std::span<const BYTE> in) override { return m_bridge->BridgeWrite(in); }
    platform::IoResult OnRead(std::span<BYTE> out) override { return m_bridge->BridgeRead(out); }

private:
    std::shared_ptr<HidBridge> m_bridge;
};

void PutWord(BYTE* at, USHORT value) {
    at[0] = LOBYTE(value);
    at[1] = HIBYTE(value);
}

}  // namespace

// Settings are filled in key by key, so after an error those read before it are already changed.
// An empty result means success; otherwise the text begins with the JSON path, such as
// /devices/2/bridge/silent.
std::string ParseHidBridgeSettings(const nlohmann::json& bridge, const std::string& place,
                                   HidBridgeSettings* settings) {
    if (!bridge.is_object()) return place + ": expected an object";
    for (const auto& [key, value] : bridge.items()) {
        const std::string at = place + "/" + key;
        if (key == "inputReport" || key == "outputReport") {
            // The id byte and at least one report byte; the HID class
            // caps a report at what its 16-bit length says.
            if (!value.is_number_unsigned() || value.get<unsigned>() < 2 || value.get<unsigned>() > 0xFFFF)
                return at + ": expected a report length of 2 to 65535 bytes";
            (key == "inputReport" ? settings->inputReport : settings->outputReport) =
                static_cast<USHORT>(value.get<unsigned>());
        } else if (key == "string52") {
            if (!value.is_string()) return at + ": expected a text";
            const std::string text = value.get<std::string>();
            settings->string52.assign(text.begin(), text.end());
        } else if (key == "silent" || key == "neverDone") {
            if (!value.is_boolean()) return at + ": expected true or false";
            (key == "silent" ? settings->silent : settings->neverDone) = value.get<bool>();
        } else {
            return at + ": unknown key";
        }
    }
    return {};
}

HidBridge::HidBridge(HidBridgeSettings settings, std::shared_ptr<HubChip> controller, std::shared_ptr<SmbusBus> bus)
    : m_settings(std::move(settings)), m_controller(std::move(controller)), m_bus(std::move(bus)) {}

std::shared_ptr<platform::IDeviceFile> HidBridge::Open(const platform::DeviceInterfaceInfo&, ArrivalStamp arrival,
                                                       DWORD, DWORD, DWORD*) {
    return std::make_shared<HidBridgeFile>(shared_from_this(), std::move(arrival));
}

platform::IoResult HidBridge::Caps(std::span<BYTE> out) const {
    if (out.size() < platform::kHidCapsBytes) return {ERROR_INSUFFICIENT_BUFFER};
    PutWord(&out[0], kUsage);
    PutWord(&out[2], kUsagePage);
    PutWord(&out[4], m_settings.inputReport);
    PutWord(&out[6], m_settings.outputReport);
    PutWord(&out[8], 0);
    return Done(platform::kHidCapsBytes, 0);
}

platform::IoResult HidBridge::IndexedString(std::span<const BYTE> in, std::span<BYTE> out) const {
    ULONG index = 0;
    if (in.size() != sizeof index) return {ERROR_INVALID_PARAMETER};
    std::memcpy(&index, in.data(), sizeof index);
    // The device stalls a string it does not have.
    if (index != kHidBridgeMarkerString) return {ERROR_GEN_FAILURE, 0, kFrameUs};
    // The string goes out as two bytes a character, low byte first, with a two-byte zero at the
    // end: "AB" becomes 41 00 42 00 00 00. A smaller buffer gets the front part and the call still
    // succeeds.
    std::vector<BYTE> text;
    for (wchar_t c : m_settings.string52) {
        text.push_back(static_cast<BYTE>(c & 0xFF));
        text.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
    }
    text.push_back(0);
    text.push_back(0);
    const std::size_t n = std::min(text.size(), out.size());
    std::copy_n(text.begin(), n, out.begin());
    return Done(static_cast<DWORD>(n), kFrameUs);
}

platform::IoResult HidBridge::Refuse(const std::string& reason, std::span<const BYTE> bytes, DWORD error) {
    m_trace.Record("refused: " + reason, bytes);
    return {error, 0, kFrameUs};
}

platform::IoResult HidBridge::OutputReport(std::span<const BYTE> report) {
    if (report.size() != m_settings.outputReport) return Refuse("output length", report, ERROR_INVALID_USER_BUFFER);
    if (report[0] != 0) return Refuse("report id", report, ERROR_GEN_FAILURE);
    // Recorded before the request is examined, so a report turned down further on leaves both an
    // "output" and a "refused" entry.
    m_trace.Record("output", report);
    const std::span<const BYTE> header = report.subspan(1, std::min<std::size_t>(kHeaderArea, report.size() - 1));
    if (header.size() < kSetupBytes) return Refuse("no setup packet", report, ERROR_GEN_FAILURE);
    SetupPacket setup;
    setup.requestType = header[0];
    setup.request = header[1];
    setup.value = MAKEWORD(header[2], header[3]);
    setup.index = MAKEWORD(header[4], header[5]);
    setup.length = MAKEWORD(header[6], header[7]);
    // Data to the device starts at byte 65, after the report id and the 64-byte header area; a
    // 129-byte report has room for 64 bytes. An answer loses just the id byte of the input report.
    const std::size_t payloadAt = 1 + kHeaderArea;
    const std::size_t payloadRoom = report.size() > payloadAt ? report.size() - payloadAt : 0;
    const std::size_t inRoom = m_settings.inputReport - 1u;
    if (!m_controller) return Refuse("no controller", report, ERROR_GEN_FAILURE);
    // This check keeps the copy below inside the report, and the later copy in InputReport inside
    // its buffer.
    if (setup.In() ? setup.length > inRoom : setup.length > payloadRoom)
        return Refuse("data stage beyond the report", report, ERROR_GEN_FAILURE);
    std::vector<BYTE> data;
    if (setup.In())
        data.assign(setup.length, 0);
    else
        data.assign(report.begin() + payloadAt, report.begin() + payloadAt + setup.length);
    DeviceWork work;
    const UsbAnswer answer = m_controller->Answer(setup, data);
    const std::uint64_t latencyUs = kFrameUs + work.SpentUs();
    if (answer.usbdStatus != 0) return Refuse("controller stalled", report, ERROR_GEN_FAILURE);
    if (setup.In()) {
        // The controller may answer with less than was asked for; only those bytes are kept. A new
        // answer replaces one nobody fetched, while an OUT request leaves it waiting.
        data.resize(std::min<std::size_t>(answer.bytes, data.size()));
        std::lock_guard lock(m_mutex);
        m_answer = std::move(data);
    }
    return Done(static_cast<DWORD>(report.size()), latencyUs);
}

platform::IoResult HidBridge::InputReport(std::span<const BYTE> in, std::span<BYTE> report) {
    // Both checks come before the answer is taken, so a malformed read does not use it up.
    if (report.size() != m_settings.inputReport) return Refuse("input length", {}, ERROR_INVALID_USER_BUFFER);
    if (in.empty() || in[0] != 0) return Refuse("report id", in, ERROR_GEN_FAILURE);
    std::optional<std::vector<BYTE>> answer;
    {
        std::lock_guard lock(m_mutex);
        answer.swap(m_answer);
    }
    if (!answer) return Refuse("no answer waiting", {}, ERROR_GEN_FAILURE);
    std::fill(report.begin(), report.end(), 0);
    std::copy(answer->begin(), answer->end(), report.begin() + 1);
    m_trace.Record("input", report);
    return Done(static_cast<DWORD>(report.size()), kFrameUs);
}

// Performs one SMBus operation and builds the reply. The fixed indexes rely on BridgeWrite having
// checked the length: byte 1 is the operation, 2 the number of bytes to write, 3 the number to
// read, 4 the slave, and the bytes to write start at 5. A failed bus transfer shows in the reply,
// not as an error of the host's write.
std::vector<BYTE> HidBridge::Run(std::span<const BYTE> report) {
    std::vector<BYTE> reply(kHidBridgeReport, 0);
    const BYTE op = report[1];
    const BYTE written = report[2];
    const BYTE slave = report[4];
    if (op == kOpPoll) {
        reply[0] = kStatus;
        BYTE value = 0;
        // Without an acknowledge, bytes 1 and 2 stay zero. With neverDone the slave is still read,
        // but its byte is replaced by the busy value.
        if (m_bus && m_bus->ReceiveByte(slave, &value) == SmbusStatus::Ack) {
            reply[1] = 0x01;
            reply[2] = m_settings.neverDone ? kSmbusBusy : value;
        }
        return reply;
    }
    if (op == kOpWrite) {
        reply[0] = kAck;
        // The count byte must say what the report carries after it, and
        // the block must fit the master.
        const bool counted = written >= 2 && 5u + written <= kHidBridgeReport && report[6] == written - 2;
        // A block of 4 has `written` = 6: the command, the count and the data, in bytes 5 to 10. A
        // count that disagrees never reaches the bus, and with no bus NoDevice stands; either way
        // the host sees the same refused bit.
        SmbusStatus status = SmbusStatus::NoDevice;
        if (!counted || report[6] > kHidBridgeBlockMax)
            status = SmbusStatus::TooLong;
        else if (m_bus)
            status = m_bus->WriteBlock(slave, report[5], report.subspan(7, report[6]));
        if (status != SmbusStatus::Ack) reply[3] = kRefusedBit;
        return reply;
    }
    // The read-back: the one byte 0x80, then the slave's block.
    reply[0] = kAck;
    reply[1] = kOpRead;
    // One of the bytes asked for is the count that goes into reply byte 2, so 5 leaves 4 for data.
    // Zero is handled apart, since 0 - 1u would wrap and be capped to the largest read.
    const std::size_t want = report[3] == 0 ? 0 : report[3] - 1u;
    std::vector<BYTE> data(std::min(want, kHidBridgeReadMax));
    std::size_t count = 0;
    // When this does not hold, the reply keeps a count of zero, with no refused bit as after a
    // write.
    if (written == 1 && report[5] == kSmbusReadBack && m_bus &&
        m_bus->ReadBlock(slave, kSmbusReadBack, data, &count) == SmbusStatus::Ack) {
        count = std::min(count, data.size());
        reply[2] = static_cast<BYTE>(count);
        std::copy_n(data.begin(), count, reply.begin() + 3);
    }
    return reply;
}

platform::IoResult HidBridge::BridgeWrite(std::span<const BYTE> report) {
    if (report.size() != kHidBridgeReport) return Refuse("bridge length", report, ERROR_INVALID_USER_BUFFER);
    if (report[0] != kRequest || (report[1] != kOpWrite && report[1] != kOpRead && report[1] != kOpPoll))
        return Refuse("bridge operation", report, ERROR_GEN_FAILURE);
    m_trace.Record("bridge", report);
    DeviceWork work;
    std::vector<BYTE> reply = Run(report);
    const std::uint64_t latencyUs = kFrameUs + work.SpentUs();
    // The operation has already run on the bus and the write succeeds; the reply is dropped and
    // waiting readers are not woken.
    if (m_settings.silent) return Done(static_cast<DWORD>(report.size()), latencyUs);
    std::vector<std::function<void()>> waiting;
    {
        // The reply is queued and the waiters taken in one locked step, so WhenReplied either sees
        // the reply or has its callback in this list.
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
        waiting.swap(m_waiting);
    }
    // Called with the lock released, because a callback may go straight to BridgeRead, which takes
    // it. All waiters are woken for this one reply; those that come too late get NotReady and have
    // to register again.
    for (auto& wake : waiting) wake();
    return Done(static_cast<DWORD>(report.size()), latencyUs);
}

platform::IoResult HidBridge::BridgeRead(std::span<BYTE> reply) {
    if (reply.size() != kHidBridgeReport) return Refuse("bridge read length", {}, ERROR_INVALID_USER_BUFFER);
    std::lock_guard lock(m_mutex);
    if (m_replies.empty()) return platform::IoResult::NotReady();
    std::copy(m_replies.front().begin(), m_replies.front().end(), reply.begin());
    m_replies.pop_front();
    return Done(static_cast<DWORD>(reply.size()), kFrameUs);
}

// Runs `wake` at once, on the caller's thread, when a reply is queued; otherwise keeps it for the
// next BridgeWrite that queues one.
void HidBridge::WhenReplied(std::function<void()> wake) {
    {
        std::lock_guard lock(m_mutex);
        if (m_replies.empty()) {
            m_waiting.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

// Parses the settings just to find the first error and throws them away. A document with no device
// list passes.
std::string CheckHidBridges(const nlohmann::json& document) {
    if (!document.is_object() || !document.contains("devices") || !document["devices"].is_array()) return {};
    const auto& devices = document["devices"];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const nlohmann::json& device = devices[i];
        if (!device.is_object() || device.value("kind", "") != "hid" || !device.contains("bridge")) continue;
        HidBridgeSettings settings;
        if (std::string e = ParseHidBridgeSettings(device["bridge"], "/devices/" + std::to_string(i) + "/bridge",
                                                   &settings);
            !e.empty())
            return e;
    }
    return {};
}

void AttachHidBridges(Bench& bench, DeviceTree& tree) {
    const BenchDescription& d = bench.Description();
    if (!d.document.contains("devices") || !d.document["devices"].is_array()) return;
    // The callback given to the chip holds the tree weakly: it does not prolong the tree's life
    // and does nothing once the tree is gone.
    std::weak_ptr<DeviceTree> weakTree = tree.weak_from_this();
    const auto& devices = d.document["devices"];
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const nlohmann::json& device = devices[i];
        if (!device.is_object() || device.value("kind", "") != "hid") continue;
        const std::string id = device.value("id", "");
        HidBridgeSettings settings;
        // Without a "bridge" object the defaults stand, and the device still gets a bridge. The
        // error text is not used here; CheckHidBridges returns it.
        if (device.contains("bridge"))
            ParseHidBridgeSettings(device["bridge"], "/devices/" + std::to_string(i) + "/bridge", &settings);
        std::shared_ptr<HubChip> chip = bench.HubChipOf(id);
        if (chip) {
            HubChip::BusLink link;
            link.leave = [weakTree, id] {
                if (auto t = weakTree.lock()) t->Reset(t->DevInstOf(id));
            };
            for (const NodePlan& plan : d.nodes)
                if (plan.name == id) {
                    // Leaving after 200 ms and returning 300 ms later gives 500; widening first
                    // does the sum in 64 bits.
                    link.backAfterMs = std::uint64_t{plan.resetLeaveMs} + plan.resetReturnMs;
                    link.faults = plan.faults;
                }
            chip->Connect(std::move(link));
        }
        auto tunnel = FindHubTunnel(id);
        // The bus pointer shares ownership of the tunnel that holds the bus, so the tunnel lasts
        // as long as the bridge. With no chip the bridge refuses output reports, and with no
        // tunnel it refuses block writes.
        tree.SetModel(id, std::make_shared<HidBridge>(std::move(settings), chip,
                                                      tunnel ? std::shared_ptr<SmbusBus>(tunnel, &tunnel->Bus())
                                                             : nullptr));
    }
}

}  // namespace sim
