// The bytes the KovUpx proxy driver reads: its request record and the three
// kinds of USB request block (URB) the library builds, each in the layout of
// a 32-bit driver and of a 64-bit one.
//
// The driver that runs has the machine's bitness, and our program is a
// 32-bit program, so the 64-bit layouts are the ones of a WOW64 process (x64
// and ARM64 machines) and the 32-bit layouts those of an x86 machine. Both
// are built byte by byte, little-endian, whatever the host's own structure
// layout. A pointer that does not fit the 4 bytes of a 32-bit layout's field
// is not cut: the record or URB says it does not fit, and whoever would
// send it refuses instead.
#pragma once

#include <array>

#include "platform/win_types.h"

// I/O control codes of the driver (device type 0x22, buffered, any access).
constexpr DWORD IOCTL_KOVUPX_CLOSE_CONTEXT = 0x222C44;  // function 0xB11
constexpr DWORD IOCTL_KOVUPX_SEND_URB = 0x222C48;       // function 0xB12
constexpr DWORD IOCTL_KOVUPX_OPEN_CONTEXT = 0x222C4C;   // function 0xB13

constexpr DWORD KOV_UPX_REQUEST_SIZE_32 = 32;
constexpr DWORD KOV_UPX_REQUEST_SIZE_64 = 40;
constexpr WORD KOV_UPX_URB_SIZE_32 = 80;
constexpr WORD KOV_UPX_URB_SIZE_64 = 136;

// The mode every caller opens a proxy context with.
constexpr DWORD KOV_UPX_OPEN_MODE = 2;

constexpr WORD URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr WORD URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr WORD URB_FUNCTION_VENDOR_DEVICE = 0x0017;

constexpr DWORD USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr DWORD USBD_SHORT_TRANSFER_OK = 0x2;
constexpr DWORD USBD_DEFAULT_PIPE_TRANSFER = 0x8;

constexpr BYTE USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr DWORD USB_DEVICE_DESCRIPTOR_SIZE = 18;

// The driver's request record. Fields not set are zero.
class KOV_UPX_REQUEST {
public:
    explicit KOV_UPX_REQUEST(bool wow64) : m_wow64(wow64) {}

    DWORD Size() const { return m_wow64 ? KOV_UPX_REQUEST_SIZE_64 : KOV_UPX_REQUEST_SIZE_32; }
    BYTE* Data() { return m_bytes.data(); }
    const BYTE* Data() const { return m_bytes.data(); }

    // The interface handle a context is opened on (handles fit 32 bits).
    void SetDeviceHandle(HANDLE handle);
    void SetContext(ULONGLONG context);
    ULONGLONG Context() const;
    // False, and the field left as it was, when the address does not fit.
    bool SetUrbAddress(const void* urb);
    void SetTimeout(DWORD milliseconds);
    void SetMode(DWORD mode);

private:
    bool m_wow64;
    std::array<BYTE, KOV_UPX_REQUEST_SIZE_64> m_bytes{};
};

// One URB in the caller's memory; the driver completes it in place.
class KOV_UPX_URB {
public:
    // Get a descriptor from the device (Function 0x000B).
    static KOV_UPX_URB DescriptorRequest(bool wow64, BYTE descriptorType, BYTE index, WORD languageId,
                                         void* buffer, DWORD length);
    // A raw setup packet on the default control pipe (Function 0x0008); the
    // data stage is wLength bytes of the buffer (null for none).
    static KOV_UPX_URB ControlTransfer(bool wow64, const BYTE (&setup)[8], void* buffer);
    // The same with the transfer flags and length the caller chose: the
    // data stage's direction is the flags', whatever bit 7 of the packet
    // says. The eight setup bytes go in unchanged.
    static KOV_UPX_URB ControlTransfer(bool wow64, const BYTE (&setup)[8], void* buffer, DWORD flags, DWORD length);
    // A vendor request to the device (Function 0x0017); its direction is
    // bit 7 of bmRequestType.
    static KOV_UPX_URB VendorRequest(bool wow64, BYTE requestType, BYTE request, WORD value, WORD index,
                                     void* buffer, DWORD length);

    WORD Size() const { return m_wow64 ? KOV_UPX_URB_SIZE_64 : KOV_UPX_URB_SIZE_32; }
    BYTE* Data() { return m_bytes.data(); }
    const BYTE* Data() const { return m_bytes.data(); }
    // False when the data buffer's address does not fit its field.
    bool Fits() const { return m_fits; }

    // What the driver writes back.
    DWORD Status() const;
    DWORD TransferFlags() const;
    DWORD TransferBufferLength() const;

private:
    KOV_UPX_URB(bool wow64, WORD function);
    void SetTransfer(DWORD flags, void* buffer, DWORD length);

    bool m_wow64;
    bool m_fits = true;
    std::array<BYTE, KOV_UPX_URB_SIZE_64> m_bytes{};
};
