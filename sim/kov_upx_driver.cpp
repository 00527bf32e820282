#include "sim/kov_upx_driver.h"

#include <cstring>
#include <vector>

#include "platform/device_io.h"
#include "platform/machine.h"
#include "platform/win_errors.h"
#include "sim/device_time.h"

namespace sim {

namespace {

constexpr DWORD kCloseContext = 0x222C44;
constexpr DWORD kSendUrb = 0x222C48;
constexpr DWORD kOpenContext = 0x222C4C;
constexpr DWORD kOpenMode = 2;

constexpr WORD kControlTransfer = 0x0008;
constexpr WORD kGetDescriptorFromDevice = 0x000B;
constexpr WORD kVendorDevice = 0x0017;
constexpr DWORD kDirectionIn = 0x1;
constexpr DWORD USBD_STATUS_TIMEOUT = 0xC0006000u;

// The offsets of one bitness.
struct Layout {
    std::size_t recordSize;
    std::size_t handle, context, urb, timeout, mode;
    std::size_t pointerSize;
    WORD urbSize;
    std::size_t transferFlags, transferLength, transferBuffer, tail;
};
constexpr Layout kNarrow{32, 4, 8, 16, 20, 24, 4, 80, 20, 24, 28, 72};
constexpr Layout kWide{40, 8, 16, 24, 32, 36, 8, 136, 32, 36, 40, 128};

std::uint64_t Get(const BYTE* at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return value;
}

void Put(BYTE* at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

platform::IoResult Failed(DWORD error) { return {error, 0, 0}; }

// What a URB holds when its request completes: its status and the bytes moved.
void PutUrbResult(const Layout& l, BYTE* urb, DWORD status, DWORD moved) {
    Put(urb + 4, status, 4);
    Put(urb + l.transferLength, moved, 4);
}

std::mutex g_runningMutex;
std::weak_ptr<KovUpxDriver> g_running;

// One open handle on the driver's device, with the contexts opened through it.
class KovUpxFile : public platform::IDeviceFile {
public:
    KovUpxFile(std::shared_ptr<KovUpxDriver> driver, const Layout& layout) : m_driver(std::move(driver)), m_l(layout) {}

    platform::IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) override {
        const char* what = code == kOpenContext    ? "open"
                           : code == kCloseContext ? "close"
                           : code == kSendUrb      ? "send"
                                                   : nullptr;
        if (!what) return Failed(ERROR_INVALID_FUNCTION);
        m_driver->Trace().Record(what, in);
        if (code == kOpenContext) return OpenContext(in, out);
        if (code == kCloseContext) return CloseContext(in);
        return SendUrb(in);
    }

    void Close() override {
        std::lock_guard lock(m_mutex);
        m_contexts.clear();
    }

private:
    platform::IoResult OpenContext(std::span<const BYTE> in, std::span<BYTE> out) {
        if (in.size() != m_l.recordSize || out.size() != m_l.recordSize) return Failed(ERROR_INVALID_PARAMETER);
        if (Get(&in[m_l.mode], 4) != kOpenMode) return Failed(ERROR_INVALID_PARAMETER);
        const std::uint64_t handle = Get(&in[m_l.handle], m_l.pointerSize);
        if (handle > 0xFFFFFFFFull) return Failed(ERROR_INVALID_HANDLE);
        auto file = platform::DeviceFileFromHandle(ULongToHandle(static_cast<DWORD>(handle)));
        if (!file) return Failed(ERROR_INVALID_HANDLE);
        auto usb = std::dynamic_pointer_cast<UsbInterfaceFile>(file);
        // Only the maker's hubs are served.
        if (!usb || !usb->Face()->IsMakerHub()) return Failed(ERROR_NOT_SUPPORTED);
        // A handle to a hub that has left the bus since it was opened is dead.
        if (!usb->Connected()) return Failed(ERROR_DEVICE_NOT_CONNECTED);
        std::uint64_t context = 0;
        {
            std::lock_guard lock(m_mutex);
            context = kContextBase + ++m_lastContext;
            m_contexts[context] = usb;
        }
        std::memcpy(out.data(), in.data(), in.size());
        Put(&out[m_l.context], context, 8);
        return {0, static_cast<DWORD>(out.size()), 0};
    }

    platform::IoResult CloseContext(std::span<const BYTE> in) {
        if (in.size() != m_l.recordSize) return Failed(ERROR_INVALID_PARAMETER);
        std::lock_guard lock(m_mutex);
        if (m_contexts.erase(Get(&in[m_l.context], 8)) == 0) return Failed(ERROR_INVALID_HANDLE);
        return {0, 0, 0};
    }

    platform::IoResult SendUrb(std::span<const BYTE> in) {
        if (in.size() != m_l.recordSize) return Failed(ERROR_INVALID_PARAMETER);
        std::shared_ptr<UsbInterfaceFile> hub;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_contexts.find(Get(&in[m_l.context], 8));
            if (it == m_contexts.end()) return Failed(ERROR_INVALID_HANDLE);
            hub = it->second;
        }
        // The URB lives in the caller's memory, as it does for a real driver.
        BYTE* urb = reinterpret_cast<BYTE*>(static_cast<std::uintptr_t>(Get(&in[m_l.urb], m_l.pointerSize)));
        if (!urb || Get(urb, 2) != m_l.urbSize) return Failed(ERROR_INVALID_PARAMETER);
        return Forward(*hub, urb, static_cast<DWORD>(Get(&in[m_l.timeout], 4)));
    }

    platform::IoResult Forward(UsbInterfaceFile& hub, BYTE* urb, DWORD timeoutMs) {
        const WORD function = static_cast<WORD>(Get(urb + 2, 2));
        const DWORD flags = static_cast<DWORD>(Get(urb + m_l.transferFlags, 4));
        const DWORD length = static_cast<DWORD>(Get(urb + m_l.transferLength, 4));
        BYTE* buffer =
            reinterpret_cast<BYTE*>(static_cast<std::uintptr_t>(Get(urb + m_l.transferBuffer, m_l.pointerSize)));
        const BYTE* tail = urb + m_l.tail;
        SetupPacket setup;
        bool in = true;
        switch (function) {
        case kGetDescriptorFromDevice:
            setup = {0x80, 0x06, static_cast<WORD>(tail[3] << 8 | tail[2]), static_cast<WORD>(Get(tail + 4, 2)),
                     static_cast<WORD>(length)};
            break;
        case kControlTransfer:
            setup = {tail[0], tail[1], static_cast<WORD>(Get(tail + 2, 2)), static_cast<WORD>(Get(tail + 4, 2)),
                     static_cast<WORD>(Get(tail + 6, 2))};
            in = (flags & kDirectionIn) != 0;
            break;
        case kVendorDevice:
            in = (flags & kDirectionIn) != 0;
            setup = {static_cast<BYTE>(0x40 | (in ? 0x80 : 0) | tail[0]), tail[1], static_cast<WORD>(Get(tail + 2, 2)),
                     static_cast<WORD>(Get(tail + 4, 2)), static_cast<WORD>(length)};
            break;
        default:
            return Completed(urb, USBD_STATUS_INVALID_URB_FUNCTION, 0);
        }
        // The data stage is the URB's buffer length, and the setup packet
        // must say the same in its 16-bit wLength: a longer buffer, or a raw
        // packet whose wLength differs, is refused whole rather than cut.
        if (length != setup.length) return Completed(urb, USBD_STATUS_INVALID_PARAMETER, 0);
        const DWORD stage = length;
        if (stage != 0 && !buffer) return Failed(ERROR_INVALID_PARAMETER);
        std::vector<BYTE> data(stage);
        if (!in && stage) std::memcpy(data.data(), buffer, stage);
        m_driver->Trace().Record("setup", setup.Bytes());
        UsbAnswer answer;
        std::uint64_t latencyUs = 0;
        {
            // The device's work may take as long as the URB's time-out (0:
            // no time-out); a master behind the hub polls for that long.
            DeviceWork work(timeoutMs ? std::optional<std::uint64_t>(std::uint64_t{timeoutMs} * 1000) : std::nullopt);
            if (DWORD error = hub.ControlTransfer(setup, data, &answer, &latencyUs)) return Failed(error);
        }
        if (timeoutMs && latencyUs > std::uint64_t{timeoutMs} * 1000) {
            // The driver gives up at the time-out, as the USB stack does:
            // the URB ends timed out, nothing reaches the caller's buffer.
            platform::IoResult timedOut = Completed(urb, USBD_STATUS_TIMEOUT, 0);
            timedOut.error = ERROR_SEM_TIMEOUT;
            timedOut.latencyUs = std::uint64_t{timeoutMs} * 1000;
            return timedOut;
        }
        // Everything the caller sees is written when the request completes.
        const DWORD moved = in ? answer.bytes : (answer.usbdStatus ? 0 : stage);
        platform::IoResult result;
        if (in && answer.bytes) {
            result.complete = [&l = m_l, urb, status = answer.usbdStatus, moved, buffer, data = std::move(data)] {
                std::memcpy(buffer, data.data(), moved);
                PutUrbResult(l, urb, status, moved);
            };
        } else {
            result = Completed(urb, answer.usbdStatus, moved);
        }
        result.latencyUs = latencyUs;
        return result;
    }

    // A request that succeeds and, at its completion, writes the URB's
    // status and the bytes moved.
    platform::IoResult Completed(BYTE* urb, DWORD status, DWORD moved) {
        platform::IoResult result{0, 0, 0};
        result.complete = [&l = m_l, urb, status, moved] { PutUrbResult(l, urb, status, moved); };
        return result;
    }

    static constexpr std::uint64_t kContextBase = 0x4B55500000000000ull;

    std::shared_ptr<KovUpxDriver> m_driver;
    const Layout& m_l;
    std::mutex m_mutex;
    // Each context goes through the hub's interface file it was opened on, so
    // it dies with that file when the hub leaves the bus.
    std::map<std::uint64_t, std::shared_ptr<UsbInterfaceFile>> m_contexts;
    std::uint64_t m_lastContext = 0;
};

}  // namespace

std::shared_ptr<platform::IDeviceFile> KovUpxDriver::Open(DWORD, DWORD, DWORD*) {
    return std::make_shared<KovUpxFile>(shared_from_this(), m_wide ? kWide : kNarrow);
}

void RegisterKovUpxDriver() {
    platform::RegisterSimulatedDriver(kKovUpxName, [] {
        auto driver = std::make_shared<KovUpxDriver>(platform::Machine().Wow64());
        std::lock_guard lock(g_runningMutex);
        g_running = driver;
        return driver;
    });
}

std::shared_ptr<KovUpxDriver> RunningKovUpx() {
    std::lock_guard lock(g_runningMutex);
    return g_running.lock();
}

}  // namespace sim
