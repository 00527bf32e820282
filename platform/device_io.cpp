#include "platform/device_io.h"

#include <cwctype>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/last_error.h"
#include "platform/named_pipe.h"
#include "platform/path_resolve.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/win_errors.h"

namespace platform {

IoResult IDeviceFile::Read(std::span<BYTE>) { return {ERROR_INVALID_FUNCTION, 0, 0}; }
IoResult IDeviceFile::Write(std::span<const BYTE>) { return {ERROR_INVALID_FUNCTION, 0, 0}; }

bool IsDevicePath(const std::wstring& path) { return IsDeviceNamespacePath(path); }

}  // namespace platform

namespace {

using platform::IDeviceFile;
using platform::IoResult;
using platform::VirtualClock;

constexpr DWORD GENERIC_ALL = 0x10000000u;
constexpr DWORD FILE_READ_DATA = 0x0001;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
// A completed request's OVERLAPPED::Internal: 0, or this bit pattern with
// the Win32 code in the low bits (never STATUS_PENDING, whatever the code).
constexpr ULONG_PTR kFailedStatus = 0xE0000000u;

ULONG_PTR StatusOf(DWORD error) { return error == 0 ? 0 : (kFailedStatus | (error & 0x0FFFFFFFu)); }
DWORD ErrorOf(ULONG_PTR status) { return status == 0 ? 0 : static_cast<DWORD>(status & 0x0FFFFFFFu); }

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The calling thread waits out a device's latency in virtual time.
void WaitVirtual(std::uint64_t microseconds) {
    if (microseconds == 0) return;
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    std::uint64_t deadline = clock.NowTicks(lock) + microseconds * platform::kTicksPerMicrosecond;
    clock.Block(lock, [] { return false; }, deadline);
}

// Sets the caller's event from whichever thread completes the request,
// looking the handle up in the process that issued it.
void SignalEvent(platform::Process& process, HANDLE event) {
    if (event == nullptr) return;
    DWORD saved = GetLastError();
    {
        platform::ScopedProcess scope(process);
        SetEvent(event);
    }
    SetLastError(saved);
}

// What a device handle asks of the device: a staging buffer in, the result out.
using Operation = std::function<IoResult(std::span<BYTE> staging)>;

// One overlapped request between its issue and its completion.
struct Request {
    LPOVERLAPPED overlapped = nullptr;
    BYTE* out = nullptr;  // where the output goes; null for a write
    std::vector<BYTE> staging;
    IoResult result;
    HANDLE event = nullptr;
    platform::Process* process = nullptr;
    VirtualClock::ActionId action = 0;  // the start, then the completion
    bool started = false;
    std::atomic<bool> done{false};
    // Kept for a restart after the device said it was not ready; the wake
    // holds the request only weakly, so a device never keeps it alive.
    Operation operation;
    DWORD limit = 0;
};

constexpr std::size_t kSmallStaging = 256;

class DeviceHandle final : public platform::ReadWriteObject, public std::enable_shared_from_this<DeviceHandle> {
public:
    DeviceHandle(std::shared_ptr<IDeviceFile> file, DWORD access, bool overlapped)
        : m_file(std::move(file)), m_access(access), m_overlapped(overlapped) {}

    const std::shared_ptr<IDeviceFile>& File() const { return m_file; }

    BOOL Read(LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) override {
        if (!CanRead()) return Fail(ERROR_ACCESS_DENIED);
        if (buffer == nullptr && size != 0) return Fail(ERROR_NOACCESS);
        return Issue([](IDeviceFile& file, std::span<const BYTE>, std::span<BYTE> staging) { return file.Read(staging); },
                     {}, static_cast<BYTE*>(buffer), size, size, read, overlapped);
    }

    BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) override {
        if (!CanWrite()) return Fail(ERROR_ACCESS_DENIED);
        if (buffer == nullptr && size != 0) return Fail(ERROR_NOACCESS);
        const std::span<const BYTE> in(static_cast<const BYTE*>(buffer), size);
        return Issue([](IDeviceFile& file, std::span<const BYTE> in, std::span<BYTE>) { return file.Write(in); }, in,
                     nullptr, 0, size, written, overlapped);
    }

    BOOL Control(DWORD code, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize, LPDWORD returned,
                 LPOVERLAPPED overlapped) {
        DWORD required = (code >> 14) & 3;
        if (((required & FILE_READ_ACCESS) && !CanRead()) ||
            ((required & FILE_WRITE_ACCESS) && !CanWrite()))
            return Fail(ERROR_ACCESS_DENIED);
        if ((inBuffer == nullptr && inSize != 0) || (outBuffer == nullptr && outSize != 0)) return Fail(ERROR_NOACCESS);
        const std::span<const BYTE> in(static_cast<const BYTE*>(inBuffer), inSize);
        return Issue([code](IDeviceFile& file, std::span<const BYTE> in,
                            std::span<BYTE> staging) { return file.IoControl(code, in, staging); },
                     in, static_cast<BYTE*>(outBuffer), outSize, outSize, returned, overlapped);
    }

    // The pending request issued with that OVERLAPPED, or null.
    std::shared_ptr<Request> PendingFor(LPOVERLAPPED overlapped) {
        std::lock_guard lock(m_mutex);
        for (const auto& request : m_pending)
            if (request->overlapped == overlapped) return request;
        return nullptr;
    }

    // Waits for a completion that is writing the OVERLAPPED, so that what is
    // read of it afterwards is what the completion wrote.
    void Settle() { std::lock_guard lock(m_mutex); }

    // Aborts the matching pending requests (all for null); false when none.
    bool Cancel(LPOVERLAPPED overlapped) {
        std::vector<std::shared_ptr<Request>> matching;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& request : m_pending) {
                if (overlapped != nullptr && request->overlapped != overlapped) continue;
                VirtualClock::Instance().Cancel(request->action);
                matching.push_back(request);
            }
        }
        for (const auto& request : matching) Complete(request, true);
        return !matching.empty();
    }

    void OnHandleClosed() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_closed = true;
        }
        Cancel(nullptr);
        m_file->Close();
    }

private:
    bool CanRead() const { return (m_access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0; }
    bool CanWrite() const { return (m_access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0; }

    // `send` is called as IoResult(IDeviceFile&, input, staging). A
    // synchronous request hands the device the caller's input as it is (the
    // call is over before the caller has its buffer back); a pending one
    // keeps its own copy of the input and of the device file.
    template <class Send>
    BOOL Issue(const Send& send, std::span<const BYTE> in, BYTE* out, DWORD stagingSize, DWORD limit, LPDWORD transferred,
               LPOVERLAPPED overlapped) {
        // Without an OVERLAPPED a request is synchronous on any handle (the
        // caller waits for it, as Windows waits on the file), and the count
        // is the only place its result goes.
        if (overlapped == nullptr && transferred == nullptr) return Fail(ERROR_INVALID_PARAMETER);
        if (transferred) *transferred = 0;
        if (m_overlapped && overlapped != nullptr) return Pend(Pending(send, in), stagingSize, limit, out, overlapped);
        // Small outputs (a port byte, a register block) stage on the stack.
        std::array<BYTE, kSmallStaging> small;
        std::vector<BYTE> large;
        std::span<BYTE> staging;
        if (stagingSize <= small.size()) {
            std::memset(small.data(), 0, stagingSize);
            staging = std::span<BYTE>(small.data(), stagingSize);
        } else {
            large.resize(stagingSize);
            staging = large;
        }
        IoResult result = send(*m_file, in, staging);
        // A synchronous request waits for the device as long as it takes.
        while (result.notReady) {
            WaitForWake();
            result = send(*m_file, in, staging);
        }
        if (result.bytes > limit) result.bytes = limit;  // never more than the caller's buffer holds
        WaitVirtual(result.latencyUs);
        return Deliver(result, staging, out, transferred, overlapped);
    }

    template <class Send>
    Operation Pending(const Send& send, std::span<const BYTE> in) {
        return [file = m_file, send, input = std::vector<BYTE>(in.begin(), in.end())](std::span<BYTE> staging) {
            return send(*file, input, staging);
        };
    }

    // Completes a request on the calling thread.
    BOOL Deliver(IoResult& result, std::span<const BYTE> staging, BYTE* out, LPDWORD transferred,
                 LPOVERLAPPED overlapped) {
        if (out != nullptr && result.bytes != 0) std::memcpy(out, staging.data(), result.bytes);
        if (result.complete) result.complete();
        if (transferred) *transferred = result.bytes;
        if (overlapped) {
            overlapped->Internal = StatusOf(result.error);
            overlapped->InternalHigh = result.bytes;
            SignalEvent(platform::CurrentProcess(), overlapped->hEvent);
        }
        if (result.error != 0) return Fail(result.error);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }

    BOOL Pend(const Operation& operation, DWORD stagingSize, DWORD limit, BYTE* out, LPOVERLAPPED overlapped) {
        std::vector<BYTE> staging(stagingSize);
        overlapped->Internal = STATUS_PENDING;
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
        auto request = std::make_shared<Request>();
        request->overlapped = overlapped;
        request->out = out;
        request->staging = std::move(staging);
        request->event = overlapped->hEvent;
        request->process = &platform::CurrentProcess();
        std::weak_ptr<DeviceHandle> self = weak_from_this();
        {
            std::lock_guard lock(m_mutex);
            m_pending.push_back(request);
            request->action = VirtualClock::Instance().ScheduleAfter(0, [self, request, operation, limit] {
                if (auto handle = self.lock()) handle->Start(request, operation, limit);
            });
        }
        return Fail(ERROR_IO_PENDING);
    }

    // The device takes a pending request, in the process that issued it,
    // and the request completes its latency later.
    void Start(const std::shared_ptr<Request>& request, const Operation& operation, DWORD limit) {
        {
            std::lock_guard lock(m_mutex);
            if (std::find(m_pending.begin(), m_pending.end(), request) == m_pending.end()) return;
            request->started = true;
        }
        IoResult result;
        {
            platform::ScopedProcess scope(*request->process);
            result = operation(request->staging);
        }
        if (result.bytes > limit) result.bytes = limit;
        std::weak_ptr<DeviceHandle> self = weak_from_this();
        if (result.notReady) {
            // Asked again when the device has something; a cancel before
            // then leaves the new start with nothing to do.
            request->operation = operation;
            request->limit = limit;
            std::weak_ptr<Request> weakRequest = request;
            m_file->WhenReady([self, weakRequest] {
                auto handle = self.lock();
                auto pending = weakRequest.lock();
                if (handle && pending) handle->Restart(pending);
            });
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            request->result = std::move(result);
            if (request->result.latencyUs != 0 &&
                std::find(m_pending.begin(), m_pending.end(), request) != m_pending.end()) {
                request->action = VirtualClock::Instance().ScheduleAfter(request->result.latencyUs, [self, request] {
                    if (auto handle = self.lock()) handle->Complete(request, false);
                });
                return;
            }
        }
        Complete(request, false);
    }

    void Restart(const std::shared_ptr<Request>& request) {
        std::weak_ptr<DeviceHandle> self = weak_from_this();
        std::lock_guard lock(m_mutex);
        if (std::find(m_pending.begin(), m_pending.end(), request) == m_pending.end()) return;
        request->action = VirtualClock::Instance().ScheduleAfter(0, [self, request] {
            if (auto handle = self.lock()) handle->Start(request, request->operation, request->limit);
        });
    }

    // Blocks the calling thread until the device calls the wake.
    void WaitForWake() {
        auto woken = std::make_shared<std::atomic<bool>>(false);
        m_file->WhenReady([woken] {
            VirtualClock& clock = VirtualClock::Instance();
            auto lock = clock.Lock();
            *woken = true;
            clock.Changed();
        });
        VirtualClock& clock = VirtualClock::Instance();
        auto lock = clock.Lock();
        clock.Block(lock, [woken] { return woken->load(); }, std::nullopt);
    }

    // Completes a pending request, once: with its data, or aborted.
    void Complete(const std::shared_ptr<Request>& request, bool aborted) {
        {
            std::lock_guard lock(m_mutex);
            auto it = std::find(m_pending.begin(), m_pending.end(), request);
            if (it == m_pending.end()) return;
            m_pending.erase(it);
            request->operation = nullptr;
            LPOVERLAPPED overlapped = request->overlapped;
            if (aborted) {
                overlapped->Internal = StatusOf(ERROR_OPERATION_ABORTED);
                overlapped->InternalHigh = 0;
            } else {
                if (request->out != nullptr && request->result.bytes != 0)
                    std::memcpy(request->out, request->staging.data(), request->result.bytes);
                if (request->result.complete) request->result.complete();
                overlapped->Internal = StatusOf(request->result.error);
                overlapped->InternalHigh = request->result.bytes;
            }
            MarkDone(*request);
        }
        SignalEvent(*request->process, request->event);
    }

    // A waiter without an event blocks on the clock until `done` holds, so
    // the flag changes under the kernel lock and the waiters look again:
    // a cancel on another thread moves no time and would wake nobody.
    static void MarkDone(Request& request) {
        VirtualClock& clock = VirtualClock::Instance();
        auto lock = clock.Lock();
        request.done = true;
        clock.Changed();
    }

    std::shared_ptr<IDeviceFile> m_file;
    DWORD m_access;
    bool m_overlapped;
    std::mutex m_mutex;
    std::list<std::shared_ptr<Request>> m_pending;
    bool m_closed = false;
};

void WaitUntilDone(const std::shared_ptr<Request>& request) {
    VirtualClock& clock = VirtualClock::Instance();
    auto lock = clock.Lock();
    clock.Block(lock, [&request] { return request->done.load(); }, std::nullopt);
}

}  // namespace

namespace platform {

std::shared_ptr<IDeviceFile> DeviceFileFromHandle(HANDLE handle) {
    auto device = CurrentProcess().LookupAs<DeviceHandle>(handle);
    return device ? device->File() : nullptr;
}

HANDLE OpenDevicePath(const std::wstring& path, DWORD access, DWORD share, DWORD, DWORD flags) {
    std::wstring rest = path.size() > 4 ? path.substr(4) : std::wstring();
    bool interfacePath = path.rfind(L"\\\\?\\", 0) == 0 || rest.find(L'#') != std::wstring::npos;
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<IDeviceFile> file;
    if (!IsDevicePath(path) || rest.empty()) {
        error = IsDevicePath(path) ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_NAME;
    } else if (path.rfind(L"\\\\.\\", 0) == 0 && rest.size() > 5 &&
               std::towlower(rest[0]) == L'p' && std::towlower(rest[1]) == L'i' && std::towlower(rest[2]) == L'p' &&
               std::towlower(rest[3]) == L'e' && rest[4] == L'\\') {
        return OpenPipeClient(rest.substr(5), access);
    } else if (interfacePath) {
        if (IDeviceTree* tree = CurrentDeviceTree()) file = tree->OpenInterface(L"\\\\?\\" + rest, access, share, &error);
    } else if (rest.find_first_of(L"\\/") == std::wstring::npos) {
        file = OpenDriverDevice(rest, access, share, &error);
    }
    if (!file) {
        SetLastError(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle =
        CurrentProcess().Insert(std::make_shared<DeviceHandle>(std::move(file), access, (flags & FILE_FLAG_OVERLAPPED) != 0));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace platform

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    // Every control request comes here: the handle's exact type is checked
    // rather than searched for through the class tree.
    auto found = platform::CurrentProcess().Lookup(device);
    std::shared_ptr<DeviceHandle> object;
    if (const platform::KernelObject* target = found.get(); target && typeid(*target) == typeid(DeviceHandle))
        object = std::static_pointer_cast<DeviceHandle>(std::move(found));
    if (!object) {
        // A file answers no control code of ours; other objects are no files.
        bool file = platform::CurrentProcess().LookupAs<platform::ReadWriteObject>(device) != nullptr;
        return Fail(file ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    }
    return object->Control(ioControlCode, inBuffer, inBufferSize, outBuffer, outBufferSize, bytesReturned,
                           overlapped);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait) {
    if (overlapped == nullptr || bytesTransferred == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto object = platform::CurrentProcess().Lookup(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (auto device = std::dynamic_pointer_cast<DeviceHandle>(object)) {
        if (auto request = device->PendingFor(overlapped)) {
            if (!wait) return Fail(ERROR_IO_INCOMPLETE);
            if (overlapped->hEvent == nullptr || WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0 ||
                !request->done)
                WaitUntilDone(request);
        }
        device->Settle();
    }
    *bytesTransferred = static_cast<DWORD>(overlapped->InternalHigh);
    DWORD error = ErrorOf(overlapped->Internal);
    if (error != 0) return Fail(error);
    return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
    auto object = platform::CurrentProcess().Lookup(file);
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    auto device = std::dynamic_pointer_cast<DeviceHandle>(object);
    if (!device || !device->Cancel(overlapped)) return Fail(ERROR_NOT_FOUND);
    return TRUE;
}
