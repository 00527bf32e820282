// KovUpx, our USB proxy driver, as the bench runs it.
//
// Given the handle of an open interface of one of the maker's hubs, the
// driver hands out a proxy context; URBs sent through a context go to the
// USB face of that hub, and the driver completes them in the caller's
// memory (Status and TransferBufferLength, and the data of an IN transfer).
//
// The driver reads requests byte by byte at the offsets of its own bitness,
// which is the machine's: 40-byte records and 136-byte URBs on x64 and
// ARM64, 32-byte records and 80-byte URBs on x86. Anything of another size,
// or a URB whose Length is not the driver's, is refused with
// ERROR_INVALID_PARAMETER, so a layout fault on the caller's side shows.
// A URB whose TransferBufferLength the setup packet's 16-bit wLength cannot
// carry (more than 0xFFFF bytes), or a raw setup packet whose wLength is not
// the URB's TransferBufferLength, is refused as the USB stack refuses a bad
// URB: the request succeeds, nothing reaches the device, and the URB
// completes with USBD_STATUS_INVALID_PARAMETER and nothing moved.
// Time: a URB lasts as long as the device's work behind it (its latency,
// which the caller waits out on the virtual clock). The driver reads the
// request's time-out (milliseconds, 0 for none): a URB whose device work
// outlasts it fails after the time-out with ERROR_SEM_TIMEOUT and ends with
// USBD_STATUS_TIMEOUT, moving no data, as the USB stack times a URB out;
// the device did get the request. Everything the driver writes into the
// caller's URB and buffer is written when the request completes, so an
// overlapped request cancelled before then leaves them as they were.
// Contexts are kept in a table and checked on every request, per open
// device handle: closing the handle drops the contexts opened through it.
// A context is bound to the hub's interface file it was opened on: once
// that hub has left the bus or been disabled, an open on the old interface
// handle and every URB sent through a context on it fail with
// ERROR_DEVICE_NOT_CONNECTED, even after the hub is back.
//
// The platform's service manager keeps the "RefCount" of the service key:
// the number of handles open on the driver's device.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/services.h"
#include "sim/request_trace.h"
#include "sim/usb_hub_face.h"

namespace sim {

inline constexpr const wchar_t* kKovUpxName = L"KovUpx";

class KovUpxDriver : public platform::IKernelDriver, public std::enable_shared_from_this<KovUpxDriver> {
public:
    explicit KovUpxDriver(bool wideLayouts) : m_wide(wideLayouts) {}

    std::shared_ptr<platform::IDeviceFile> Open(DWORD access, DWORD share, DWORD* error) override;

    bool WideLayouts() const { return m_wide; }
    // "open", "close" and "send": each request record as received; "setup":
    // every setup packet the driver forwarded to a device.
    RequestTrace& Trace() { return m_trace; }

private:
    bool m_wide;
    RequestTrace m_trace;
};

// Registers the driver kind with the service manager; the driver started
// takes its bitness from the machine.
void RegisterKovUpxDriver();
// The most recently started KovUpx, or null.
std::shared_ptr<KovUpxDriver> RunningKovUpx();

}  // namespace sim
