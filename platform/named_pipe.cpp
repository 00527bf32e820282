/*
 * Keeps a process-wide table from case-folded pipe names to servers and lets clients push messages
 * into them through ordinary handles. ServeNamedPipe stores a weak reference in the table and
 * gives the strong one to the returned registration, so dropping that registration ends the
 * service for the table and for open clients alike. OpenPipeClient finds the server and puts a
 * PipeClient in the current process's handle table; a write then calls the server's handler
 * directly. GetSecurityInfo turns the server's account text into binary SID bytes, held in a
 * second locked table until LocalFree removes them.
 */
#include "platform/named_pipe.h"

#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace platform {

namespace {

std::wstring Folded(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

struct Server {
    std::wstring accountSid;
    std::function<void(std::vector<BYTE>)> onMessage;
};

class PipeTable {
public:
    // The weak reference is promoted under the lock, so the caller gets either null or a server
    // that stays alive while the result is held.
    std::shared_ptr<Server> Find(const std::wstring& name) {
        std::lock_guard lock(m_mutex);
        auto it = m_servers.find(Folded(name));
        return it == m_servers.end() ? nullptr : it->second.lock();
    }
    bool Add(const std::wstring& name, const std::shared_ptr<Server>& server) {
        std::lock_guard lock(m_mutex);
        // A new name gets an empty weak reference here, and a name whose server has gone still has
        // an expired one. Both fail lock() and can be taken; a live server is left untouched.
        auto& slot = m_servers[Folded(name)];
        if (slot.lock()) return false;
        slot = server;
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<std::wstring, std::weak_ptr<Server>> m_servers;
};

PipeTable& Pipes() {
    static PipeTable table;
    return table;
}

// Holds the lasting strong reference to the server. Clients and the table hold weak ones, so they
// cannot keep a name occupied.
class Registration : public PipeServer {
public:
    explicit Registration(std::shared_ptr<Server> server) : m_server(std::move(server)) {}

private:
    std::shared_ptr<Server> m_server;
};

class PipeClient : public ReadWriteObject {
public:
    PipeClient(std::weak_ptr<Server> server, DWORD access) : m_server(std::move(server)), m_access(access) {}

    // The error tells the two cases apart: ERROR_NO_DATA while the server lives, ERROR_BROKEN_PIPE
    // once it has gone.
    BOOL Read(LPVOID, DWORD, LPDWORD read, LPOVERLAPPED) override {
        if (read) *read = 0;
        SetLastError(m_server.lock() ? ERROR_NO_DATA : ERROR_BROKEN_PIPE);
        return FALSE;
    }
    BOOL Write(LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED) override {
        if (written) *written = 0;
        if ((m_access & GENERIC_WRITE) == 0) return Fail(ERROR_ACCESS_DENIED);
        if (!buffer && size) return Fail(ERROR_INVALID_PARAMETER);
        // This reference keeps the handler alive through the call even if the registration is
        // dropped meanwhile. The table lock is not held, so a handler may itself open or serve
        // pipes.
        std::shared_ptr<Server> server = m_server.lock();
        if (!server) return Fail(ERROR_NO_DATA);
        const BYTE* bytes = static_cast<const BYTE*>(buffer);
        // The handler gets its own copy of the bytes. A null buffer with size 0 passes the check
        // above and arrives as an empty message.
        server->onMessage(std::vector<BYTE>(bytes, bytes + size));
        if (written) *written = size;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    std::wstring OwnerSid() const {
        std::shared_ptr<Server> server = m_server.lock();
        return server ? server->accountSid : std::wstring();
    }

private:
    static BOOL Fail(DWORD error) {
        SetLastError(error);
        return FALSE;
    }
    std::weak_ptr<Server> m_server;
    DWORD m_access;
};

// "S-1-5-18" in binary; empty for text that is not a SID.
std::vector<BYTE> SidBytes(const std::wstring& text) {
    std::vector<unsigned long long> parts;
    if (text.rfind(L"S-", 0) != 0) return {};
    std::size_t at = 2;
    // The bound includes text.size() so that a trailing dash yields an empty part and is refused:
    // "S-1-" fails instead of being read as "S-1".
    while (at <= text.size()) {
        const std::size_t dash = text.find(L'-', at);
        const std::wstring part = text.substr(at, dash == std::wstring::npos ? std::wstring::npos : dash - at);
        if (part.empty() || part.find_first_not_of(L"0123456789") != std::wstring::npos) return {};
        parts.push_back(std::stoull(part));
        if (dash == std::wstring::npos) break;
        at = dash + 1;
    }
    // Revision 1, the authority and at most 15 sub-authorities: 2 to 17 parts.
    if (parts.size() < 2 || parts.size() > 17 || parts[0] != 1) return {};
    // The authority is written high byte first, the sub-authorities low byte first. "S-1-5-18"
    // gives parts 1, 5, 18 and the twelve bytes 1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0.
    std::vector<BYTE> sid{1, static_cast<BYTE>(parts.size() - 2)};
    for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<BYTE>(parts[1] >> shift));
    for (std::size_t i = 2; i < parts.size(); ++i) {
        const DWORD sub = static_cast<DWORD>(parts[i]);
        for (int b = 0; b < 4; ++b) sid.push_back(static_cast<BYTE>(sub >> (8 * b)));
    }
    return sid;
}

bool FoldedPrefix(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() && Folded(text.substr(0, prefix.size())) == Folded(prefix);
}

}  // namespace

std::shared_ptr<PipeServer> ServeNamedPipe(const std::wstring& name, const std::wstring& accountSid,
                                           std::function<void(std::vector<BYTE>)> onMessage) {
    auto server = std::make_shared<Server>(Server{accountSid, std::move(onMessage)});
    if (!Pipes().Add(name, server)) return nullptr;
    return std::make_shared<Registration>(server);
}

HANDLE OpenPipeClient(const std::wstring& name, DWORD access) {
    std::shared_ptr<Server> server = Pipes().Find(name);
    if (!server) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The client keeps only a weak reference, so the strong one taken for the look-up ends with
    // this call.
    HANDLE handle = CurrentProcess().Insert(std::make_shared<PipeClient>(server, access));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace platform

namespace {

// The name after "\\.\pipe\", or empty.
std::wstring PipeName(LPCWSTR path) {
    if (!path) return {};
    const std::wstring text(path);
    const std::wstring prefix = L"\\\\.\\pipe\\";
    // The prefix matches in any case, but a bare prefix with no name after it counts as no pipe.
    // "\\.\PIPE\Foo" gives "Foo", its case kept because the table folds names itself.
    if (text.size() <= prefix.size() || !platform::FoldedPrefix(text, prefix)) return {};
    return text.substr(prefix.size());
}

// A security descriptor as GetSecurityInfo hands it out: the owner SID's
// bytes, freed with LocalFree.
struct Descriptor {
    std::vector<BYTE> owner;
};

// Guards the map below, whose keys are the descriptor addresses handed to callers.
std::mutex g_descriptorsMutex;
std::map<void*, std::unique_ptr<Descriptor>> g_descriptors;

}  // namespace

BOOL WaitNamedPipeW(LPCWSTR name, DWORD timeoutMs) {
    const std::wstring pipe = PipeName(name);
    if (pipe.empty()) {
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    if (platform::Pipes().Find(pipe)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    // Nobody serves the name: Windows answers at once.
    (void)timeoutMs;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, DWORD information, PSID* owner, PSID* group, PACL* dacl,
                      PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
    if (group) *group = nullptr;
    if (dacl) *dacl = nullptr;
    if (sacl) *sacl = nullptr;
    if (type != SE_KERNEL_OBJECT || information != OWNER_SECURITY_INFORMATION || !owner || !descriptor)
        return ERROR_INVALID_PARAMETER;
    auto pipe = platform::CurrentProcess().LookupAs<platform::PipeClient>(handle);
    if (!pipe) return ERROR_INVALID_HANDLE;
    auto made = std::make_unique<Descriptor>();
    made->owner = platform::SidBytes(pipe->OwnerSid());
    // Empty bytes mean that the server has gone or that its account text is not a SID.
    if (made->owner.empty()) return ERROR_BROKEN_PIPE;
    *owner = made->owner.data();
    *descriptor = made.get();
    std::lock_guard lock(g_descriptorsMutex);
    // Moving the unique_ptr leaves the Descriptor where it is on the heap, so both pointers
    // already handed out stay valid until LocalFree erases the entry.
    g_descriptors[made.get()] = std::move(made);
    return ERROR_SUCCESS;
}

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    if (!sid || type != WinLocalSystemSid) return FALSE;
    const std::vector<BYTE> system = platform::SidBytes(platform::kLocalSystemSid);
    // Compares the twelve bytes of the system SID, so the caller's SID must be readable for that
    // length.
    return std::memcmp(sid, system.data(), system.size()) == 0 ? TRUE : FALSE;
}

HLOCAL LocalFree(HLOCAL memory) {
    if (!memory) return nullptr;
    std::lock_guard lock(g_descriptorsMutex);
    // Erasing the entry also frees the owner bytes, so the PSID from GetSecurityInfo dies with its
    // descriptor. An address that is not a key is returned to signal failure.
    if (g_descriptors.erase(memory) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    return nullptr;
}
