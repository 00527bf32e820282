// The maker's hub service, as the bench runs it: a program of the system
// account that serves the pipe "ZHubServicePipe" and owns the event
// "Global\ZHubSSEvent". A request switches the selective suspend of the
// listed devices and then sets the event.
//
// Request (one message): byte 0 the switch (1 on, 0 off), then the device
// instance ids in UTF-16LE, each ended by a UTF-16 NUL, then one more NUL.
// The service takes only whole requests: one without its closing NUL (or of
// an odd length) is recorded as ignored and changes nothing, and no event
// follows. An id that names no present device with a power instance is
// passed over. The work takes workMs of virtual time.
//
// Knobs: "silent" (it reads and switches but never sets the event) and the
// account it runs as (an ordinary user's SID: a program that is not the
// service holds the names). A bench without the service simply does not
// start one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/named_pipe.h"
#include "platform/process.h"

namespace sim {

struct HubServiceSettings {
    bool silent = false;
    std::wstring accountSid = platform::kLocalSystemSid;
    std::uint64_t workMs = 100;
};

class HubService : public std::enable_shared_from_this<HubService> {
public:
    struct Request {
        std::vector<BYTE> bytes;
        bool ignored = false;
        BYTE on = 0;
        std::vector<std::wstring> ids;
    };

    // Null when the names are taken already.
    static std::shared_ptr<HubService> Start(HubServiceSettings settings = {});
    ~HubService();

    std::vector<Request> Requests() const;
    // The events set so far.
    int Signals() const;

private:
    explicit HubService(HubServiceSettings settings);
    void OnMessage(std::vector<BYTE> bytes);
    void Work(Request request);

    const HubServiceSettings m_settings;
    platform::Process m_process;
    HANDLE m_event = nullptr;
    std::shared_ptr<platform::PipeServer> m_pipe;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    int m_signals = 0;
};

}  // namespace sim
