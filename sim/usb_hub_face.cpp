/*
 * Builds a USB hub's control pipe from the ids of its node and answers transfers on it. A transfer
 * enters through UsbInterfaceFile, which checks that the hub is still connected, then passes the
 * suspend state and the fault knobs before it is traced and answered by the descriptor code or the
 * vendor handler. m_mutex guards the descriptor, the handler and the suspend state, and is
 * released before the handler runs.
 */
#include "sim/usb_hub_face.h"

#include <algorithm>
#include <cwctype>
#include <string>

#include "platform/clock.h"
#include "sim/device_time.h"
#include "platform/win_errors.h"

namespace sim {

// Only the id is raised to upper case, so `key` must be given in upper case. On false *value keeps
// what it held, which lets a caller set a default beforehand.
bool HexAfter(const std::wstring& id, const std::wstring& key, WORD* value) {
    std::wstring upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
    std::size_t at = upper.find(key);
    if (at == std::wstring::npos || at + key.size() + 4 > upper.size()) return false;
    const std::wstring digits = upper.substr(at + key.size(), 4);
    // Checked before the conversion because std::stoul throws when it finds no digit and stops
    // quietly at a bad one: "12G4" would give 0x12.
    if (!std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return std::iswxdigit(c); })) return false;
    *value = static_cast<WORD>(std::stoul(digits, nullptr, 16));
    return true;
}

namespace {

constexpr BYTE kGetDescriptor = 0x06;
constexpr BYTE kDeviceDescriptorType = 0x01;
constexpr BYTE kHubClass = 0x09;

// Class, subclass and protocol of a device.
struct DeviceClass {
    BYTE deviceClass;
    BYTE subClass;
    BYTE protocol;
};

// A hub: SuperSpeed, or high speed with multiple transaction translators.
DeviceClass HubClassOf(WORD bcdUsb) { return {kHubClass, 0, BYTE(bcdUsb >= 0x0300 ? 3 : 2)}; }

std::vector<BYTE> DeviceDescriptor(WORD vendorId, WORD productId, WORD bcdUsb, WORD bcdDevice, DeviceClass cls) {
    const bool superSpeed = bcdUsb >= 0x0300;
    return {18,
            kDeviceDescriptorType,
            LOBYTE(bcdUsb),
            HIBYTE(bcdUsb),
            cls.deviceClass,
            cls.subClass,
            cls.protocol,
            BYTE(superSpeed ? 9 : 64),      // bMaxPacketSize0 (2^9 for SuperSpeed)
            LOBYTE(vendorId),
            HIBYTE(vendorId),
            LOBYTE(productId),
            HIBYTE(productId),
            LOBYTE(bcdDevice),
            HIBYTE(bcdDevice),
            1,   // iManufacturer
            2,   // iProduct
            0,   // iSerialNumber
            1};  // bNumConfigurations
}


// The two hexadecimal digits after `key` in `id`; false when there are none.
bool HexByteAfter(const std::wstring& id, const std::wstring& key, BYTE* value) {
    std::size_t at = id.find(key);
    if (at == std::wstring::npos || at + key.size() + 2 > id.size()) return false;
    const std::wstring digits = id.substr(at + key.size(), 2);
    if (!std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return std::iswxdigit(c); })) return false;
    *value = static_cast<BYTE>(std::stoul(digits, nullptr, 16));
    return true;
}

// From the node's "USB\Class_cc&SubClass_ss&Prot_pp" compatible id, when it
// has one.
bool ClassOf(const platform::DeviceNode& node, DeviceClass* cls) {
    for (const std::wstring& id : node.compatibleIds) {
        DeviceClass found{};
        // "Class_" also occurs inside "SubClass_"; the search takes the first match, so the class
        // must stand before the subclass. "USB\Class_09&SubClass_00&Prot_01" gives 9, 0, 1. The
        // bare "USB\Class_09" fails at the subclass and leaves *cls alone, since the fields are
        // gathered in `found` first.
        if (HexByteAfter(id, L"Class_", &found.deviceClass) && HexByteAfter(id, L"SubClass_", &found.subClass) &&
            HexByteAfter(id, L"Prot_", &found.protocol)) {
            *cls = found;
            return true;
        }
    }
    return false;
}

bool IsHubClass(const platform::DeviceNode& node) {
    // The whole id is compared, so a node that lists only the longer form with subclass and
    // protocol does not count as a hub.
    return std::any_of(node.compatibleIds.begin(), node.compatibleIds.end(),
                       [](const std::wstring& id) { return id == L"USB\\Class_09"; });
}

bool IsSuperSpeed(const platform::DeviceNode& node) {
    return std::any_of(node.compatibleIds.begin(), node.compatibleIds.end(),
                       [](const std::wstring& id) { return id == L"USB\\USB30_HUB"; });
}

}  // namespace

std::vector<BYTE> UsbDeviceDescriptor(WORD vendorId, WORD productId, WORD bcdUsb, WORD bcdDevice, BYTE deviceClass,
                                      BYTE subClass, BYTE protocol) {
    return DeviceDescriptor(vendorId, productId, bcdUsb, bcdDevice, {deviceClass, subClass, protocol});
}

std::array<BYTE, 8> SetupPacket::Bytes() const {
    return {requestType, request, LOBYTE(value), HIBYTE(value), LOBYTE(index), HIBYTE(index),
            LOBYTE(length), HIBYTE(length)};
}

// Null `faults` are replaced by a fresh set of knobs, so ControlTransfer can use m_faults without
// a check.
UsbHubFace::UsbHubFace(WORD vendorId, WORD productId, WORD bcdUsb, WORD bcdDevice,
                       std::shared_ptr<FaultKnobs> faults)
    : m_vendorId(vendorId),
      m_productId(productId),
      m_faults(faults ? std::move(faults) : std::make_shared<FaultKnobs>()),
      m_descriptor(DeviceDescriptor(vendorId, productId, bcdUsb, bcdDevice, HubClassOf(bcdUsb))) {}

std::shared_ptr<platform::IDeviceFile> UsbHubFace::Open(const platform::DeviceInterfaceInfo&, ArrivalStamp arrival,
                                                        DWORD, DWORD, DWORD*) {
    // shared_from_this needs the face to be owned by a shared_ptr already; the file's share then
    // keeps the face alive while the file is open.
    return std::make_shared<UsbInterfaceFile>(shared_from_this(), std::move(arrival));
}

bool UsbHubFace::SuperSpeed() const {
    std::lock_guard lock(m_mutex);
    // Byte 3 is the high byte of bcdUSB, which is stored low byte first: 0x0300 lies as 0x00,
    // 0x03. The size check is there because SetDeviceDescriptor accepts a descriptor of any
    // length.
    return m_descriptor.size() > 3 && m_descriptor[3] >= 0x03;
}

void UsbHubFace::SetDeviceDescriptor(std::vector<BYTE> descriptor) {
    std::lock_guard lock(m_mutex);
    m_descriptor = std::move(descriptor);
}

void UsbHubFace::SetVendorHandler(VendorHandler handler) {
    std::lock_guard lock(m_mutex);
    // An empty function is stored as null, so requests stall instead of throwing from an empty
    // call. A transfer already running holds its own share of the old handler and finishes with
    // it.
    m_vendor = handler ? std::make_shared<const VendorHandler>(std::move(handler)) : nullptr;
}

void UsbHubFace::Suspend(std::uint64_t wakeMs) {
    std::lock_guard lock(m_mutex);
    m_suspended = true;
    m_waking = false;
    // kNeverWakes is kept out of the multiplication, which would wrap it to another value that
    // Waking no longer recognises.
    m_wakeUs = wakeMs == kNeverWakes ? kNeverWakes : wakeMs * 1000;
}

bool UsbHubFace::Suspended() const {
    std::lock_guard lock(m_mutex);
    return m_suspended;
}

// No timer runs: the state moves only when a request calls this. After Suspend(5), a first request
// at 1000000 us sets the wake end to 1005000 and is refused, as are later ones before that time; a
// request at 1005000 or after clears the suspension and goes through. Until such a request comes,
// Suspended() stays true even if the time has passed.
bool UsbHubFace::Waking(std::uint64_t nowUs) {
    if (!m_suspended) return false;
    if (m_wakeUs == kNeverWakes) return true;
    if (!m_waking) {
        m_waking = true;
        m_awakeAtUs = nowUs + m_wakeUs;
    }
    if (nowUs < m_awakeAtUs) return true;
    m_suspended = m_waking = false;
    return false;
}

DWORD UsbHubFace::ControlTransfer(const SetupPacket& setup, std::span<BYTE> data, UsbAnswer* answer,
                                  std::uint64_t* latencyUs) {
    const std::uint64_t nowUs = platform::VirtualClock::Instance().NowMicroseconds();
    std::shared_ptr<const VendorHandler> vendor;
    {
        std::lock_guard lock(m_mutex);
        // A request refused here reaches neither the fault knobs nor the trace, and *answer and
        // *latencyUs stay unwritten.
        if (Waking(nowUs)) return ERROR_NOT_READY;
        vendor = m_vendor;
    }
    const FaultKnobs::Verdict verdict = m_faults->OnRequestAt(nowUs / 1000);
    if (verdict.busy) return ERROR_NOT_READY;
    if (verdict.error) return verdict.error;
    *latencyUs = verdict.delayUs;

    const std::array<BYTE, 8> bytes = setup.Bytes();
    m_trace.Record(m_setupKind, bytes);
    if (!setup.In() && !data.empty()) m_trace.Record(m_dataOutKind, data);
    // Bits 5 and 6 of requestType hold the request type, zero for standard. So 0x80 goes to
    // Standard, while 0xC0 (vendor) and 0xA1 (class) go to the handler.
    const bool standard = (setup.requestType & 0x60) == 0;
    {
        // The transfer lasts as long as the device's work behind it.
        DeviceWork work;
        *answer = standard ? Standard(setup, data)
                  : vendor ? (*vendor)(setup, data)
                           : UsbAnswer{USBD_STATUS_STALL_PID, 0};
        *latencyUs += work.SpentUs();
    }
    // Limits the handler's count to the buffer, because data.first below requires a count no
    // larger than the span.
    answer->bytes = std::min<DWORD>(answer->bytes, static_cast<DWORD>(data.size()));
    if (setup.In() && !data.empty()) m_trace.Record(m_dataInKind, data.first(answer->bytes));
    return 0;
}

UsbAnswer UsbHubFace::Standard(const SetupPacket& setup, std::span<BYTE> data) {
    // Of the standard requests only 0x80, 0x06 with value 0x0100 passes; the others stall here and
    // are not offered to the vendor handler.
    if (setup.requestType != 0x80 || setup.request != kGetDescriptor || HIBYTE(setup.value) != kDeviceDescriptorType ||
        LOBYTE(setup.value) != 0)
        return {USBD_STATUS_STALL_PID, 0};
    // The mutex is not recursive, so ControlTransfer must have released it before calling this.
    std::lock_guard lock(m_mutex);
    // A short buffer gets the front of the descriptor: 8 bytes of room receive the first 8 of 18,
    // and the answer counts 8.
    const std::size_t n = std::min(m_descriptor.size(), data.size());
    std::copy_n(m_descriptor.begin(), n, data.begin());
    return {0, static_cast<DWORD>(n)};
}

DWORD UsbInterfaceFile::ControlTransfer(const SetupPacket& setup, std::span<BYTE> data, UsbAnswer* answer,
                                        std::uint64_t* latencyUs) {
    if (!Connected()) return ERROR_DEVICE_NOT_CONNECTED;
    return m_face->ControlTransfer(setup, data, answer, latencyUs);
}

void AttachHubFaces(DeviceTree& tree, const std::vector<NodePlan>& plans) {
    for (const NodePlan& plan : plans) {
        const platform::DeviceNode& node = plan.node;
        WORD vendorId = 0, productId = 0, bcdDevice = 0;
        // The empty test must come first, since the id searches read hardwareIds[0]. A node
        // without both a vendor and a product id gets no face.
        if (node.hardwareIds.empty() || !IsHubClass(node) || !HexAfter(node.hardwareIds[0], L"VID_", &vendorId) ||
            !HexAfter(node.hardwareIds[0], L"PID_", &productId))
            continue;
        // The result is ignored on purpose: without a "REV_" part bcdDevice stays 0.
        HexAfter(node.hardwareIds[0], L"REV_", &bcdDevice);
        const WORD bcdUsb = IsSuperSpeed(node) ? 0x0300 : 0x0200;
        auto face = std::make_shared<UsbHubFace>(vendorId, productId, bcdUsb, bcdDevice, tree.Faults(plan.name));
        DeviceClass cls{};
        // Replaces the descriptor the constructor made. Without a full class id that one stays,
        // with class 9, subclass 0 and protocol 3 for bcdUSB 0x0300 or 2 for 0x0200.
        if (ClassOf(node, &cls)) face->SetDeviceDescriptor(DeviceDescriptor(vendorId, productId, bcdUsb, bcdDevice, cls));
        tree.SetModel(plan.name, face);
    }
}

}  // namespace sim
