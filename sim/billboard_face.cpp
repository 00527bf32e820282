/*
 * Plays a billboard device's USB side and, when its node is bound to WinUSB, that driver's control
 * codes on top of it. At set-up, billboard entries of the bench document are matched by id to
 * planned nodes, and a face built from the node's hardware id becomes the device's model. Opening
 * such a face yields a file that turns control codes into control transfers, or into access to the
 * face's speed and suspend policy. The policy lives in the face, so files opened on the same
 * device share it.
 */
#include "sim/billboard_face.h"

#include <cstring>
#include <vector>

#include "platform/win_errors.h"
#include "platform/winusb.h"
#include "sim/bench.h"

namespace sim {

namespace {

// A billboard device is a USB 2.01 device: the billboard capability
// needs the BOS descriptor that 2.01 brings.
constexpr WORD kBillboardBcdUsb = 0x0201;
constexpr BYTE kBillboardClass = 0x11;

platform::IoResult Failed(DWORD error, std::uint64_t latencyUs = 0) { return {error, 0, latencyUs}; }

// Copied with memcpy because the caller's bytes need not be aligned for a ULONG. An input that is
// too short leaves *type untouched.
bool TypeOf(std::span<const BYTE> in, ULONG* type) {
    if (in.size() < sizeof *type) return false;
    std::memcpy(type, in.data(), sizeof *type);
    return true;
}

}  // namespace

BillboardFace::BillboardFace(WORD vendorId, WORD productId, WORD bcdDevice, std::shared_ptr<FaultKnobs> faults,
                             bool boundToWinUsb, BYTE speed, BYTE autoSuspend)
    : UsbHubFace(vendorId, productId, kBillboardBcdUsb, bcdDevice, std::move(faults)),
      m_winUsb(boundToWinUsb),
      m_speed(speed),
      m_autoSuspend(autoSuspend) {
    // The base constructor is given the USB version but not the class, so the descriptor carrying
    // class 0x11 is set here.
    SetDeviceDescriptor(UsbDeviceDescriptor(vendorId, productId, kBillboardBcdUsb, bcdDevice, kBillboardClass, 0, 0));
}

std::shared_ptr<platform::IDeviceFile> BillboardFace::Open(const platform::DeviceInterfaceInfo& interface,
                                                           ArrivalStamp arrival, DWORD access, DWORD share,
                                                           DWORD* error) {
    if (!m_winUsb) return UsbHubFace::Open(interface, std::move(arrival), access, share, error);
    // The cast holds because this object is a BillboardFace. The file shares ownership, so the
    // face lives at least as long as its open files.
    return std::make_shared<WinUsbFile>(std::static_pointer_cast<BillboardFace>(shared_from_this()),
                                        std::move(arrival));
}

BYTE BillboardFace::AutoSuspend() const {
    std::lock_guard lock(m_policyMutex);
    return m_autoSuspend;
}

bool BillboardFace::SetAutoSuspend(BYTE value) {
    if (value > 1) return false;
    std::lock_guard lock(m_policyMutex);
    m_autoSuspend = value;
    return true;
}

// Bases are initialised before members, so face is copied for the base and only then moved into
// m_billboard.
WinUsbFile::WinUsbFile(std::shared_ptr<BillboardFace> face, ArrivalStamp arrival)
    : UsbInterfaceFile(face, std::move(arrival)), m_billboard(std::move(face)) {}

platform::IoResult WinUsbFile::OnIoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) {
    switch (code) {
    case platform::IOCTL_WINUSB_INITIALIZE:
        return {};
    case platform::IOCTL_WINUSB_CONTROL_TRANSFER:
        return Transfer(in, out);
    case platform::IOCTL_WINUSB_QUERY_INFORMATION:
    case platform::IOCTL_WINUSB_GET_POLICY:
        return Query(code, in, out);
    case platform::IOCTL_WINUSB_SET_POLICY:
        return SetPolicy(in);
    default:
        return Failed(ERROR_INVALID_FUNCTION);
    }
}

// The input is the setup packet and an OUT transfer's data stage; the
// output is room for an IN transfer's.
platform::IoResult WinUsbFile::Transfer(std::span<const BYTE> in, std::span<BYTE> out) {
    if (in.size() < 8) return Failed(ERROR_INVALID_PARAMETER);
    SetupPacket setup;
    setup.requestType = in[0];
    setup.request = in[1];
    setup.value = MAKEWORD(in[2], in[3]);
    setup.index = MAKEWORD(in[4], in[5]);
    setup.length = MAKEWORD(in[6], in[7]);
    // The input is read-only while the transfer takes a writable span, so an OUT data stage goes
    // through a copy. For the input 80 06 00 01 00 00 12 00, value is 0x0100, length is 18 and the
    // reply goes to out.
    std::vector<BYTE> sent(in.begin() + 8, in.end());
    std::span<BYTE> data = setup.In() ? out : std::span<BYTE>(sent);
    UsbAnswer answer;
    std::uint64_t latencyUs = 0;
    // An error here means the transfer gave no answer, and it is reported without latency. A stall
    // is an answer, so it keeps the time it took.
    if (DWORD error = ControlTransfer(setup, data, &answer, &latencyUs)) return Failed(error);
    // WinUSB reports a stalled control transfer as a general failure.
    if (answer.usbdStatus != 0) return Failed(ERROR_GEN_FAILURE, latencyUs);
    return {0, answer.bytes, latencyUs};
}

platform::IoResult WinUsbFile::Query(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) {
    ULONG type = 0;
    if (!TypeOf(in, &type)) return Failed(ERROR_INVALID_PARAMETER);
    BYTE value = 0;
    if (code == platform::IOCTL_WINUSB_QUERY_INFORMATION && type == DEVICE_SPEED)
        value = m_billboard->Speed();
    else if (code == platform::IOCTL_WINUSB_GET_POLICY && type == AUTO_SUSPEND)
        value = m_billboard->AutoSuspend();
    else
        return Failed(ERROR_INVALID_PARAMETER);
    // Checked after the type, so an unsupported query gives ERROR_INVALID_PARAMETER even when
    // there is no output room.
    if (out.empty()) return Failed(ERROR_INSUFFICIENT_BUFFER);
    out[0] = value;
    return {0, 1, 0};
}

// AUTO_SUSPEND takes exactly one byte, 0 or 1.
platform::IoResult WinUsbFile::SetPolicy(std::span<const BYTE> in) {
    ULONG type = 0;
    // The order matters: the size is checked before the byte behind the type is read. A refused
    // value leaves the old policy in place.
    if (!TypeOf(in, &type) || type != AUTO_SUSPEND || in.size() != sizeof type + 1 ||
        !m_billboard->SetAutoSuspend(in[sizeof type]))
        return Failed(ERROR_INVALID_PARAMETER);
    return {};
}

void AttachBillboardFaces(Bench& bench, DeviceTree& tree) {
    const BenchDescription& d = bench.Description();
    if (!d.document.contains("devices") || !d.document["devices"].is_array()) return;
    for (const nlohmann::json& device : d.document["devices"]) {
        if (!device.is_object() || device.value("kind", "") != "billboard") continue;
        const std::string id = device.value("id", "");
        for (const NodePlan& plan : d.nodes) {
            if (plan.name != id) continue;
            const platform::DeviceNode& node = plan.node;
            WORD vendorId = 0, productId = 0, bcdDevice = 0;
            // Without a vendor and product id no face is built and the tree's model for this
            // device is left as it was. The revision below is optional.
            if (node.hardwareIds.empty() || !HexAfter(node.hardwareIds[0], L"VID_", &vendorId) ||
                !HexAfter(node.hardwareIds[0], L"PID_", &productId))
                break;
            HexAfter(node.hardwareIds[0], L"REV_", &bcdDevice);
            const auto speed = static_cast<BYTE>(device.value("speed", 3));
            const auto autoSuspend = static_cast<BYTE>(device.value("autoSuspend", 1));
            tree.SetModel(id, std::make_shared<BillboardFace>(vendorId, productId, bcdDevice, tree.Faults(id),
                                                              node.driver == platform::BoundDriver::WinUsb, speed,
                                                              autoSuspend));
            break;
        }
    }
}

}  // namespace sim
