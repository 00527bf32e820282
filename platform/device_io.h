// What the platform layer needs of a device: the interface between the
// Windows-style device calls (CreateFileW on a device path, DeviceIoControl,
// ReadFile/WriteFile on a device handle) and the simulated machine behind
// them. The simulated bench implements these; a hardware back end could too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/files.h"
#include "platform/win_types.h"

namespace platform {

// What a driver runs when its request completes. Every request of a driver
// may have one, so it is held in place rather than on the heap: a driver's
// completion writes a few fields and copies a short data stage. One larger
// than the room (a long data stage moved in) is held on the heap instead.
// Copied and moved as std::function would be.
class Completion {
public:
    Completion() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Completion>>>
    Completion(F&& f) {
        using Fn = std::decay_t<F>;
        if constexpr (Fits<Fn>())
            Hold(std::forward<F>(f));
        else
            Hold(OnHeap<Fn>{std::make_unique<Fn>(std::forward<F>(f))});
    }
    Completion(const Completion& other) { CopyFrom(other); }
    Completion(Completion&& other) noexcept { MoveFrom(other); }
    Completion& operator=(const Completion& other) {
        if (this != &other) {
            Reset();
            CopyFrom(other);
        }
        return *this;
    }
    Completion& operator=(Completion&& other) noexcept {
        if (this != &other) {
            Reset();
            MoveFrom(other);
        }
        return *this;
    }
    ~Completion() { Reset(); }

    explicit operator bool() const { return m_call != nullptr; }
    void operator()() { m_call(m_room); }

private:
    static constexpr std::size_t kRoom = 160;
    enum class Op { Copy, Move, Destroy };

    template <class Fn>
    struct OnHeap {
        std::unique_ptr<Fn> held;
        OnHeap(std::unique_ptr<Fn> f) : held(std::move(f)) {}
        OnHeap(const OnHeap& other) : held(std::make_unique<Fn>(*other.held)) {}
        OnHeap(OnHeap&&) noexcept = default;
        void operator()() { (*held)(); }
    };

    template <class Fn>
    static constexpr bool Fits() {
        return sizeof(Fn) <= kRoom && alignof(Fn) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible_v<Fn>;
    }
    template <class F>
    void Hold(F&& f) {
        using Fn = std::decay_t<F>;
        static_assert(Fits<Fn>());
        new (m_room) Fn(std::forward<F>(f));
        m_call = [](void* at) { (*static_cast<Fn*>(at))(); };
        m_manage = [](Op op, void* to, const void* from) {
            if (op == Op::Copy) {
                new (to) Fn(*static_cast<const Fn*>(from));
                return;
            }
            // A move or an end: `from` is the room of a Completion that is
            // not const.
            Fn* source = static_cast<Fn*>(const_cast<void*>(from));
            if (op == Op::Move) new (to) Fn(std::move(*source));
            source->~Fn();
        };
    }

    void CopyFrom(const Completion& other) {
        if (!other.m_call) return;
        other.m_manage(Op::Copy, m_room, other.m_room);
        m_call = other.m_call;
        m_manage = other.m_manage;
    }
    void MoveFrom(Completion& other) noexcept {
        if (!other.m_call) return;
        other.m_manage(Op::Move, m_room, other.m_room);
        m_call = other.m_call;
        m_manage = other.m_manage;
        other.m_call = nullptr;
        other.m_manage = nullptr;
    }
    void Reset() noexcept {
        if (m_manage) m_manage(Op::Destroy, nullptr, m_room);
        m_call = nullptr;
        m_manage = nullptr;
    }

    alignas(std::max_align_t) unsigned char m_room[kRoom];
    void (*m_call)(void*) = nullptr;
    // Copies or moves the held callable from one room into another (the
    // move ends it where it was), or ends it (Destroy).
    void (*m_manage)(Op op, void* to, const void* from) = nullptr;
};

// The outcome of one device request. The platform layer copies `bytes`
// bytes of the output staging buffer to the caller when the request
// completes, `latencyUs` of virtual time after the device took it: for a
// synchronous request the caller sleeps that long; an overlapped one
// completes through its OVERLAPPED event, and a cancel before completion
// drops the result. `complete`, when given, runs at completion and not
// after a cancel: a driver puts there what it writes into the caller's
// memory besides the output buffer (a URB's status and lengths).
struct IoResult {
    IoResult() = default;
    IoResult(DWORD error, DWORD bytes = 0, std::uint64_t latencyUs = 0)
        : error(error), bytes(bytes), latencyUs(latencyUs) {}

    DWORD error = 0;        // Win32 code; 0 is success
    DWORD bytes = 0;        // bytes of output (IoControl, Read) or input taken (Write)
    std::uint64_t latencyUs = 0;
    Completion complete;
    // The device has nothing to give yet (a read before its next report):
    // the request stays pending, and is asked again once the device calls
    // the wake it was given through IDeviceFile::WhenReady.
    bool notReady = false;

    static IoResult NotReady() {
        IoResult result;
        result.notReady = true;
        return result;
    }
};

// One open instance of a device interface or of a driver's device object.
class IDeviceFile {
public:
    virtual ~IDeviceFile() = default;
    // `out` is a staging buffer of exactly the caller's output size.
    virtual IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) = 0;
    virtual IoResult Read(std::span<BYTE> out);
    virtual IoResult Write(std::span<const BYTE> in);
    // The last handle to this open was closed.
    virtual void Close() {}
    // After a request answered notReady: `wake` is to be called, once, when
    // the request should be asked again. A device that never calls it
    // leaves the request pending until it is cancelled.
    virtual void WhenReady(std::function<void()> wake) {}
};

// Device paths start with "\\?\" or "\\.\" and never reach the file system.
bool IsDevicePath(const std::wstring& path);

// The device file behind a handle of the current process, or null. Drivers
// use it for requests that name another open handle.
std::shared_ptr<IDeviceFile> DeviceFileFromHandle(HANDLE handle);

// Where CreateFileW hands device paths (files.h's default device handler):
// "\\?\..." (and "\\.\" with a '#' in it) opens a device interface of
// the tree, "\\.\NAME" the device of a running driver (services.h). Share
// modes are not enforced on devices, so a hub opened twice with share 0
// opens twice. Returns INVALID_HANDLE_VALUE with the last error set when
// nothing answers the path (ERROR_FILE_NOT_FOUND).
HANDLE OpenDevicePath(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

}  // namespace platform

// Device requests. The input bytes reach the device as they are; the device
// writes into a staging buffer of exactly outSize bytes, and no more than
// that many bytes ever reach the caller.
//
// A request on a handle opened without FILE_FLAG_OVERLAPPED, or issued
// without an OVERLAPPED on any handle, is synchronous: the calling thread
// waits out the device's latency in virtual time, and the byte count must be
// given. With an OVERLAPPED on an overlapped handle, a request returns FALSE
// with ERROR_IO_PENDING: the event of the OVERLAPPED is reset at once; the
// request reaches the device when virtual time next moves (a cancel before
// then means the device never saw it) and completes its latency later, and
// only then are the output bytes and the device's results copied to the
// caller's memory (which, as on Windows, must stay valid until then). While a request
// is pending OVERLAPPED::Internal holds STATUS_PENDING; when it has
// completed, 0 for success or 0xE0000000 | the Win32 code, and
// InternalHigh the bytes transferred. Closing the handle cancels what is
// still pending on it.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);
// ERROR_IO_INCOMPLETE while the request is pending and wait is FALSE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
// Cancels the pending requests of the handle issued with that OVERLAPPED
// (every one for null): each completes at once with ERROR_OPERATION_ABORTED
// and delivers no data. ERROR_NOT_FOUND when none is pending.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

constexpr ULONG_PTR STATUS_PENDING = 0x00000103;

// The access a control code asks of the handle: bits 14 and 15.
constexpr DWORD FILE_ANY_ACCESS = 0;
constexpr DWORD FILE_READ_ACCESS = 1;
constexpr DWORD FILE_WRITE_ACCESS = 2;
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD CTL_CODE(DWORD deviceType, DWORD function, DWORD method, DWORD access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}
