/*
 * Emulates a service that takes binary requests from a named pipe, sets the power enable of
 * matching devices in the simulated tree and signals an event. Start creates the event first and
 * the pipe second. Each message reaches OnMessage, which parses and records it, then queues Work
 * on the virtual clock. The pipe callback and the queued work hold weak pointers, so neither keeps
 * the service alive. One mutex guards the request list and the signal count.
 */
#include "sim/hub_service.h"

#include <cwctype>

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "platform/sync.h"
#include "platform/utf.h"

namespace sim {

namespace {

bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// The ids of a whole request; false when it is not one.
bool Parse(const std::vector<BYTE>& bytes, HubService::Request* request) {
    // The switch byte plus whole UTF-16 units gives an odd size. The bytes 01 41 00 00 00 00 00
    // hold "A", its NUL and the closing NUL; 01 00 00 is a valid request with no ids.
    if (bytes.size() < 3 || (bytes.size() - 1) % 2 != 0) return false;
    request->on = bytes[0];
    std::u16string current;
    for (std::size_t at = 1; at + 1 < bytes.size(); at += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
        if (unit != 0) {
            current += unit;
            continue;
        }
        // Bytes left over after the closing NUL also make the request invalid.
        if (current.empty()) return at + 2 == bytes.size();  // the closing NUL ends the request
        const std::string le(reinterpret_cast<const char*>(current.data()), current.size() * 2);
        request->ids.push_back(platform::Utf16LeToWide(le));
        current.clear();
    }
    return false;
}

}  // namespace

HubService::HubService(HubServiceSettings settings) : m_settings(std::move(settings)) {}

HubService::~HubService() {
    m_pipe.reset();
    platform::ScopedProcess in(m_process);
    if (m_event) CloseHandle(m_event);
}

std::shared_ptr<HubService> HubService::Start(HubServiceSettings settings) {
    std::shared_ptr<HubService> service(new HubService(std::move(settings)));
    {
        platform::ScopedProcess in(service->m_process);
        service->m_event = CreateEventW(nullptr, FALSE, FALSE, L"Global\\ZHubSSEvent");
        // CreateEventW returns a valid handle even when the event existed, so only the last error
        // tells; it must be read before another call can change it. The destructor closes that
        // handle.
        if (!service->m_event || GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
    }
    std::weak_ptr<HubService> weak = service;
    service->m_pipe = platform::ServeNamedPipe(L"ZHubServicePipe", service->m_settings.accountSid,
                                               [weak](std::vector<BYTE> bytes) {
                                                   if (auto self = weak.lock()) self->OnMessage(std::move(bytes));
                                               });
    if (!service->m_pipe) return nullptr;
    return service;
}

void HubService::OnMessage(std::vector<BYTE> bytes) {
    Request request;
    request.bytes = bytes;
    request.ignored = !Parse(bytes, &request);
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    if (request.ignored) return;
    std::weak_ptr<HubService> weak = weak_from_this();
    platform::VirtualClock::Instance().ScheduleAfter(m_settings.workMs * 1000, [weak, request] {
        if (auto self = weak.lock()) self->Work(request);
    });
}

void HubService::Work(Request request) {
    if (platform::IDeviceTree* tree = platform::CurrentDeviceTree()) {
        for (const std::wstring& id : request.ids)
            for (const platform::DeviceNode& node : tree->Nodes())
                if (node.present && node.hasPowerInstance && SameText(node.instanceId, id))
                    tree->SetPowerEnable(node.devInst, request.on ? 1 : 0);
    }
    // The devices have been switched by now; silence withholds just the event and its count.
    if (m_settings.silent) return;
    platform::ScopedProcess in(m_process);
    SetEvent(m_event);
    std::lock_guard lock(m_mutex);
    ++m_signals;
}

std::vector<HubService::Request> HubService::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int HubService::Signals() const {
    std::lock_guard lock(m_mutex);
    return m_signals;
}

}  // namespace sim
