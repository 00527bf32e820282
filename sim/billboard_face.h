// The USB face of a billboard device on the bench: what a billboard-class
// device (USB\Class_11) on a port shows. Like a hub's face it answers
// GET_DESCRIPTOR(DEVICE) (bcdUSB 2.01, class 0x11, from its node's ids),
// hands vendor requests to its chip (sim/hub_chip.h: the maker's billboard
// devices carry the same chip as the maker's hubs; another vendor's has
// none and stalls them), wakes from selective suspend and records what it
// receives.
//
// Its interfaces are served by the driver its node is bound to. Bound to
// WinUSB, a file opened on them answers WinUSB's control codes
// (platform/winusb.h): control transfers on the default pipe, taking the
// time the device takes and failing a stalled one with ERROR_GEN_FAILURE;
// DEVICE_SPEED (WinUSB's 1 low, 2 full, 3 high speed; the bench's "speed",
// 3 unless told); and the AUTO_SUSPEND power policy, one byte, 0 or 1 (the
// bench's "autoSuspend", 1 unless told), kept by the device for as long as
// the bench runs. Bound to any other driver, its files answer none of them,
// so WinUSB cannot be initialised on it.
#pragma once

#include <memory>
#include <mutex>

#include "sim/usb_hub_face.h"

namespace sim {

class Bench;

class BillboardFace : public UsbHubFace {
public:
    BillboardFace(WORD vendorId, WORD productId, WORD bcdDevice, std::shared_ptr<FaultKnobs> faults,
                  bool boundToWinUsb, BYTE speed, BYTE autoSuspend);

    std::shared_ptr<platform::IDeviceFile> Open(const platform::DeviceInterfaceInfo& interface,
                                                ArrivalStamp arrival, DWORD access, DWORD share,
                                                DWORD* error) override;

    BYTE Speed() const { return m_speed; }
    BYTE AutoSuspend() const;
    // False for a value the policy does not take.
    bool SetAutoSuspend(BYTE value);

private:
    const bool m_winUsb;
    const BYTE m_speed;
    mutable std::mutex m_policyMutex;
    BYTE m_autoSuspend;
};

// A file on an interface of a WinUSB-bound billboard device.
class WinUsbFile : public UsbInterfaceFile {
public:
    WinUsbFile(std::shared_ptr<BillboardFace> face, ArrivalStamp arrival);

protected:
    platform::IoResult OnIoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) override;

private:
    platform::IoResult Transfer(std::span<const BYTE> in, std::span<BYTE> out);
    platform::IoResult Query(DWORD code, std::span<const BYTE> in, std::span<BYTE> out);
    platform::IoResult SetPolicy(std::span<const BYTE> in);

    std::shared_ptr<BillboardFace> m_billboard;
};

// Puts a face behind every billboard device of the bench.
void AttachBillboardFaces(Bench& bench, DeviceTree& tree);

}  // namespace sim
