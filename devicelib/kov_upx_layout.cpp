/*
 * Writes and reads the driver's request record and URBs byte by byte at explicit offsets, so that
 * the layout follows the wow64 flag and not the pointer size of this build. Setters and factory
 * functions fill the bytes, the driver answers in the same memory, and the getters look up the
 * same offset table. An address too large for the 32-bit layout is reported through
 * SetUrbAddress's result or m_fits, and callers must check that before they send.
 */
#include "devicelib/kov_upx_layout.h"

#include <cstdint>

namespace {

// Lowest byte first, one byte at a time, so the field needs no alignment.
void Put16(BYTE* at, WORD value) {
    at[0] = static_cast<BYTE>(value);
    at[1] = static_cast<BYTE>(value >> 8);
}

void Put32(BYTE* at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

void Put64(BYTE* at, ULONGLONG value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

DWORD Get32(const BYTE* at) {
    // The casts come before the shifts because a BYTE is promoted to int, and shifting a large top
    // byte by 24 would run into the sign bit.
    return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 | static_cast<DWORD>(at[2]) << 16 |
           static_cast<DWORD>(at[3]) << 24;
}

ULONGLONG Get64(const BYTE* at) {
    return static_cast<ULONGLONG>(Get32(at)) | static_cast<ULONGLONG>(Get32(at + 4)) << 32;
}

// Going through the unsigned uintptr_t extends a 32-bit address with zeros, so a high address is
// not sign-extended into one that fails the range test.
ULONGLONG Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A pointer field: 8 bytes in the 64-bit layout, 4 in the 32-bit one. False
// when the address needs more than the field has.
bool PutPointer(BYTE* at, bool wide, const void* p) {
    const ULONGLONG value = Address(p);
    if (wide) {
        Put64(at, value);
        return true;
    }
    // 0xFFFFFFFF still fits and 0x100000000 does not. On refusal the field is left as it was.
    if (value > 0xFFFFFFFFull) return false;
    Put32(at, static_cast<DWORD>(value));
    return true;
}

// Offsets: the 32-bit layout's first, the 64-bit layout's second.
struct Offset {
    std::size_t narrow;
    std::size_t wide;
    std::size_t In(bool wow64) const { return wow64 ? wide : narrow; }
};

// The request record.
constexpr Offset kRecordHandle{4, 8};
// Eight bytes wide in both layouts. The handle and the URB address grow from 4 to 8 bytes, and
// that moves the fields after them: the timeout goes from 20 to 32.
constexpr Offset kRecordContext{8, 16};
constexpr Offset kRecordUrb{16, 24};
constexpr Offset kRecordTimeout{20, 32};
constexpr Offset kRecordMode{24, 36};

// The URB header and the transfer fields the three kinds share.
constexpr Offset kUrbLength{0, 0};
// Length, function and status come before the first pointer in the URB header, so their offsets
// agree in both layouts.
constexpr Offset kUrbFunction{2, 2};
constexpr Offset kUrbStatus{4, 4};
constexpr Offset kUrbTransferFlags{20, 32};
constexpr Offset kUrbTransferBufferLength{24, 36};
constexpr Offset kUrbTransferBuffer{28, 40};
// Where each kind's own fields start: the setup packet, the vendor
// request's bmRequestType, the descriptor request's Index - 2.
constexpr Offset kUrbTail{72, 128};

}  // namespace

void KOV_UPX_REQUEST::SetDeviceHandle(HANDLE handle) {
    // Windows handles carry 32 significant bits, so nothing is lost for a real handle. The wide
    // field gets the value extended with zeros.
    const DWORD value = HandleToULong(handle);
    if (m_wow64) Put64(&m_bytes[kRecordHandle.wide], value);
    else Put32(&m_bytes[kRecordHandle.narrow], value);
}

void KOV_UPX_REQUEST::SetContext(ULONGLONG context) { Put64(&m_bytes[kRecordContext.In(m_wow64)], context); }

// Useful after an open request, when the driver's answer has replaced the record's content.
ULONGLONG KOV_UPX_REQUEST::Context() const { return Get64(&m_bytes[kRecordContext.In(m_wow64)]); }

bool KOV_UPX_REQUEST::SetUrbAddress(const void* urb) {
    return PutPointer(&m_bytes[kRecordUrb.In(m_wow64)], m_wow64, urb);
}

void KOV_UPX_REQUEST::SetTimeout(DWORD milliseconds) { Put32(&m_bytes[kRecordTimeout.In(m_wow64)], milliseconds); }

void KOV_UPX_REQUEST::SetMode(DWORD mode) { Put32(&m_bytes[kRecordMode.In(m_wow64)], mode); }

// m_wow64 is set before the body runs, so the member functions called there already see the chosen
// layout. The function code tells the driver how to read the tail.
KOV_UPX_URB::KOV_UPX_URB(bool wow64, WORD function) : m_wow64(wow64) {
    Put16(&m_bytes[kUrbLength.In(wow64)], Size());
    Put16(&m_bytes[kUrbFunction.In(wow64)], function);
}

void KOV_UPX_URB::SetTransfer(DWORD flags, void* buffer, DWORD length) {
    Put32(&m_bytes[kUrbTransferFlags.In(m_wow64)], flags);
    Put32(&m_bytes[kUrbTransferBufferLength.In(m_wow64)], length);
    // The result is kept instead of returned because the factory functions return the URB itself.
    // A null buffer counts as fitting.
    m_fits = PutPointer(&m_bytes[kUrbTransferBuffer.In(m_wow64)], m_wow64, buffer);
}

KOV_UPX_URB KOV_UPX_URB::DescriptorRequest(bool wow64, BYTE descriptorType, BYTE index, WORD languageId,
                                           void* buffer, DWORD length) {
    KOV_UPX_URB urb(wow64, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    urb.SetTransfer(0, buffer, length);
    // The tail starts two bytes before Index, so index and type land where a setup packet has the
    // low and high bytes of wValue. Type 1 with index 0 reads as wValue 0x0100.
    BYTE* tail = &urb.m_bytes[kUrbTail.In(wow64)];
    tail[2] = index;
    tail[3] = descriptorType;
    Put16(tail + 4, languageId);
    return urb;
}

KOV_UPX_URB KOV_UPX_URB::ControlTransfer(bool wow64, const BYTE (&setup)[8], void* buffer) {
    KOV_UPX_URB urb(wow64, URB_FUNCTION_CONTROL_TRANSFER);
    // Bit 7 of the first setup byte gives the direction, and the last two bytes hold the length,
    // low byte first: 0x12, 0x00 means 18 bytes.
    const DWORD in = (setup[0] & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0;
    const DWORD wLength = static_cast<DWORD>(setup[6]) | static_cast<DWORD>(setup[7]) << 8;
    // Without a data stage the URB names no buffer.
    urb.SetTransfer(USBD_DEFAULT_PIPE_TRANSFER | in, wLength ? buffer : nullptr, wLength);
    BYTE* tail = &urb.m_bytes[kUrbTail.In(wow64)];
    for (int i = 0; i < 8; ++i) tail[i] = setup[i];
    return urb;
}

// Flags and length are used as given, without a look at the setup packet, so the caller must keep
// them in line with its direction bit and wLength.
KOV_UPX_URB KOV_UPX_URB::ControlTransfer(bool wow64, const BYTE (&setup)[8], void* buffer, DWORD flags,
                                         DWORD length) {
    KOV_UPX_URB urb(wow64, URB_FUNCTION_CONTROL_TRANSFER);
    urb.SetTransfer(flags, buffer, length);
    BYTE* tail = &urb.m_bytes[kUrbTail.In(wow64)];
    for (int i = 0; i < 8; ++i) tail[i] = setup[i];
    return urb;
}

KOV_UPX_URB KOV_UPX_URB::VendorRequest(bool wow64, BYTE requestType, BYTE request, WORD value, WORD index,
                                       void* buffer, DWORD length) {
    KOV_UPX_URB urb(wow64, URB_FUNCTION_VENDOR_DEVICE);
    const DWORD in = (requestType & 0x80) ? USBD_TRANSFER_DIRECTION_IN : 0;
    // Lets the device answer with fewer bytes than asked without an error; TransferBufferLength
    // then tells how many came.
    urb.SetTransfer(USBD_SHORT_TRANSFER_OK | in, buffer, length);
    BYTE* tail = &urb.m_bytes[kUrbTail.In(wow64)];
    // Same order as a setup packet, but without wLength: the length travels only in the transfer
    // fields.
    tail[0] = requestType;
    tail[1] = request;
    Put16(tail + 2, value);
    Put16(tail + 4, index);
    return urb;
}

DWORD KOV_UPX_URB::Status() const { return Get32(&m_bytes[kUrbStatus.In(m_wow64)]); }

DWORD KOV_UPX_URB::TransferFlags() const { return Get32(&m_bytes[kUrbTransferFlags.In(m_wow64)]); }

// Holds the requested length until the URB is sent and the transferred length afterwards, which is
// how KovUpx_GetDeviceDescriptor detects a short descriptor.
DWORD KOV_UPX_URB::TransferBufferLength() const {
    return Get32(&m_bytes[kUrbTransferBufferLength.In(m_wow64)]);
}
