// The USB face of a hub on the bench: what a USB hub on a port shows on its
// default control pipe. It answers GET_DESCRIPTOR for its 18-byte device
// descriptor, hands every other request to the vendor handler that the
// chip's model installs (and stalls without one), and records every setup
// packet and data stage it receives.
//
// Its device descriptor follows its node: bcdUSB 3.00 for a node with the
// compatible id "USB\USB30_HUB", else 2.00; class, subclass and protocol
// from its "USB\Class_cc&SubClass_ss&Prot_pp" compatible id (so a bench
// that gives a hub Prot_00 has a full-speed hub).
//
// Selective suspend: a suspended hub starts waking when a request reaches
// it and takes its wake time to come back (kNeverWakes: it never does);
// until then it refuses every request with ERROR_NOT_READY.
//
// Its interface files carry nothing themselves (their own control codes
// answer ERROR_INVALID_FUNCTION): drivers that hold an interface handle
// reach the face behind it through UsbInterfaceFile, whose transfers fail
// with ERROR_DEVICE_NOT_CONNECTED once the hub has left the bus or been
// disabled since the open (NodeFile).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/device_io.h"
#include "sim/device_tree.h"
#include "sim/fault_knobs.h"
#include "sim/request_trace.h"

namespace sim {

constexpr WORD kMakerVendorId = 0xE4A2;

// The four hexadecimal digits after `key` ("VID_", "PID_", "REV_") in a
// hardware id, letter case ignored; false when there are none.
bool HexAfter(const std::wstring& id, const std::wstring& key, WORD* value);

// An 18-byte device descriptor: bMaxPacketSize0 9 (2^9) for SuperSpeed, else
// 64; strings 1 and 2; one configuration.
std::vector<BYTE> UsbDeviceDescriptor(WORD vendorId, WORD productId, WORD bcdUsb, WORD bcdDevice, BYTE deviceClass,
                                      BYTE subClass, BYTE protocol);

// USBD status codes a device's refusals become.
constexpr DWORD USBD_STATUS_STALL_PID = 0xC0000004u;
constexpr DWORD USBD_STATUS_INVALID_URB_FUNCTION = 0x80000200u;
constexpr DWORD USBD_STATUS_INVALID_PARAMETER = 0x80000300u;

struct SetupPacket {
    BYTE requestType = 0;
    BYTE request = 0;
    WORD value = 0;
    WORD index = 0;
    WORD length = 0;

    bool In() const { return (requestType & 0x80) != 0; }
    std::array<BYTE, 8> Bytes() const;
};

// What the device made of one control transfer.
struct UsbAnswer {
    DWORD usbdStatus = 0;  // 0, or a USBD error code (high bit set)
    DWORD bytes = 0;       // bytes moved in the data stage
};

class UsbHubFace : public IDeviceModel, public std::enable_shared_from_this<UsbHubFace> {
public:
    // The handler sees the setup packet and the data stage: the bytes sent
    // for an OUT request, room for wLength bytes for an IN one.
    using VendorHandler = std::function<UsbAnswer(const SetupPacket& setup, std::span<BYTE> data)>;

    UsbHubFace(WORD vendorId, WORD productId, WORD bcdUsb, WORD bcdDevice, std::shared_ptr<FaultKnobs> faults);

    std::shared_ptr<platform::IDeviceFile> Open(const platform::DeviceInterfaceInfo& interface,
                                                ArrivalStamp arrival, DWORD access, DWORD share,
                                                DWORD* error) override;

    WORD VendorId() const { return m_vendorId; }
    WORD ProductId() const { return m_productId; }
    // A hub-class part of the maker's.
    bool IsMakerHub() const { return m_vendorId == kMakerVendorId; }
    // Its descriptor names USB 3 (bcdUSB 3.00 or above).
    bool SuperSpeed() const;

    // One control transfer. A Win32 code when the device cannot take it at
    // all (ERROR_NOT_READY while waking, a fault knob's error); otherwise 0,
    // with the answer, and the time the transfer took in *latencyUs.
    DWORD ControlTransfer(const SetupPacket& setup, std::span<BYTE> data, UsbAnswer* answer,
                          std::uint64_t* latencyUs);

    // Replaces the descriptor GET_DESCRIPTOR(DEVICE) returns; one of
    // another length makes a faulty device.
    void SetDeviceDescriptor(std::vector<BYTE> descriptor);
    void SetVendorHandler(VendorHandler handler);
    // Into selective suspend; the next request starts a wake that takes
    // wakeMs of virtual time.
    void Suspend(std::uint64_t wakeMs);
    static constexpr std::uint64_t kNeverWakes = ~std::uint64_t{0};
    bool Suspended() const;

    // "setup" entries (8 bytes each), each followed by its data stage:
    // "data-out" with the bytes received, "data-in" with the bytes sent.
    RequestTrace& Trace() { return m_trace; }

private:
    UsbAnswer Standard(const SetupPacket& setup, std::span<BYTE> data);
    // True while a request must be refused as not ready. Lock held.
    bool Waking(std::uint64_t nowUs);

    WORD m_vendorId;
    WORD m_productId;
    std::shared_ptr<FaultKnobs> m_faults;
    RequestTrace m_trace;
    // Its kinds, looked up once: every transfer records them.
    const RequestTrace::Kind m_setupKind = m_trace.KindNamed("setup");
    const RequestTrace::Kind m_dataOutKind = m_trace.KindNamed("data-out");
    const RequestTrace::Kind m_dataInKind = m_trace.KindNamed("data-in");
    mutable std::mutex m_mutex;
    std::vector<BYTE> m_descriptor;
    // Shared, so that a transfer takes it out of the lock without a copy.
    std::shared_ptr<const VendorHandler> m_vendor;
    bool m_suspended = false;
    bool m_waking = false;
    std::uint64_t m_wakeUs = 0;
    std::uint64_t m_awakeAtUs = 0;
};

// An open interface of a hub; drivers reach it behind a handle with
// platform::DeviceFileFromHandle and a cast to this type, and send their
// transfers through it.
class UsbInterfaceFile : public NodeFile {
public:
    UsbInterfaceFile(std::shared_ptr<UsbHubFace> face, ArrivalStamp arrival)
        : NodeFile(std::move(arrival)), m_face(std::move(face)) {}

    // The face's ControlTransfer, while the hub is still in the arrival this
    // file was opened in; ERROR_DEVICE_NOT_CONNECTED after, and the hub
    // sees nothing.
    DWORD ControlTransfer(const SetupPacket& setup, std::span<BYTE> data, UsbAnswer* answer,
                          std::uint64_t* latencyUs);
    const std::shared_ptr<UsbHubFace>& Face() const { return m_face; }

private:
    std::shared_ptr<UsbHubFace> m_face;
};

// Puts a face behind every USB hub on a port of the tree (the maker's and
// other vendors'), from the ids of its node.
void AttachHubFaces(DeviceTree& tree, const std::vector<NodePlan>& plans);

}  // namespace sim
