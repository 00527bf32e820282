/*
 * Simulates the token calls a program makes before it shuts Windows down, and logs the shutdown
 * requests without carrying them out. The usual order is OpenProcessToken, LookupPrivilegeValueW,
 * AdjustTokenPrivileges and then ExitWindowsEx, which refuses a shutdown while the privilege is
 * off. That flag belongs to the process's TokenState and not to a handle, so it outlasts the token
 * handle that set it.
 */
#include "platform/security.h"

#include <cstddef>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

// The one value LookupPrivilegeValueW gives out and AdjustTokenPrivileges recognises; both must
// use this constant.
constexpr LUID kShutdownLuid = {19, 0};

// The privileges part of a process's token.
struct TokenState {
    std::mutex mutex;
    bool shutdownEnabled = false;
};

// The state is made on first use, so a process starts with the shutdown privilege disabled.
TokenState& TokenOf(platform::Process& process) { return process.State<TokenState>(); }

class TokenObject : public platform::KernelObject {
public:
    TokenObject(platform::Process& process, DWORD access) : process(process), access(access) {}
    // OpenProcessToken puts the object into this same process's handle table, so the reference
    // holds while the handle is open.
    platform::Process& process;
    DWORD access;
};

struct ShutdownLog {
    std::mutex mutex;
    std::vector<platform::ShutdownRequest> requests;
};

ShutdownLog& Shutdowns() {
    static ShutdownLog* log = new ShutdownLog;
    return *log;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

bool IsShutdownLuid(const LUID& luid) {
    return luid.LowPart == kShutdownLuid.LowPart && luid.HighPart == kShutdownLuid.HighPart;
}

// The token a handle names, checked for the access a call needs.
std::shared_ptr<TokenObject> TokenFor(HANDLE handle, DWORD access, DWORD* error) {
    auto token = platform::CurrentProcess().LookupAs<TokenObject>(handle);
    if (!token) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // All the requested bits must be present: a handle with only TOKEN_ADJUST_PRIVILEGES fails
    // when TOKEN_QUERY is needed too.
    if ((token->access & access) != access) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return token;
}

DWORD PreviousStateSize(DWORD count) {
    // The structure ends in an array, so its size is the part ahead of the array plus one element
    // per privilege. A count of 0 leaves just the leading part.
    return static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES));
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    if (token == nullptr) return Fail(ERROR_NOACCESS);
    // Only the pseudo handle is accepted, so a process can open no token but its own.
    if (process != GetCurrentProcess()) return Fail(ERROR_INVALID_HANDLE);
    *token = platform::CurrentProcess().Insert(
        std::make_shared<TokenObject>(platform::CurrentProcess(), desiredAccess));
    return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD infoLength,
                         PDWORD returnLength) {
    DWORD error = 0;
    auto object = TokenFor(token, TOKEN_QUERY, &error);
    if (!object) return Fail(error);
    if (returnLength == nullptr) return Fail(ERROR_NOACCESS);
    if (infoClass != TokenElevation) return Fail(ERROR_INVALID_PARAMETER);
    *returnLength = sizeof(TOKEN_ELEVATION);
    // The length has been stored by now, so a first call with a null buffer fails but tells the
    // caller how much to allocate.
    if (info == nullptr || infoLength < sizeof(TOKEN_ELEVATION)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    TOKEN_ELEVATION elevation{object->process.Elevated() ? 1u : 0u};
    std::memcpy(info, &elevation, sizeof elevation);
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
    if (name == nullptr || luid == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Only the local system can be asked, named by null or an empty text.
    if (systemName != nullptr && *systemName != 0) return Fail(ERROR_INVALID_PARAMETER);
    // Privilege names ignore case, as Windows compares them.
    if (wcscasecmp(name, SE_SHUTDOWN_NAME) != 0) return Fail(ERROR_NO_SUCH_PRIVILEGE);
    *luid = kShutdownLuid;
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState, PDWORD returnLength) {
    // Reporting the previous state reads the token, so it needs the query right as well.
    DWORD need = TOKEN_ADJUST_PRIVILEGES | (previousState ? TOKEN_QUERY : 0);
    DWORD error = 0;
    auto object = TokenFor(token, need, &error);
    if (!object) return Fail(error);
    if (!disableAllPrivileges && newState == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (previousState != nullptr && returnLength == nullptr) return Fail(ERROR_NOACCESS);

    TokenState& state = TokenOf(object->process);
    std::lock_guard lock(state.mutex);
    // Changes are gathered in a local copy and stored only at the end, so a previous-state buffer
    // that is too small leaves the privilege as it was.
    bool enabled = state.shutdownEnabled;
    bool notAll = false;
    if (disableAllPrivileges) {
        enabled = false;
    } else {
        const LUID_AND_ATTRIBUTES* entries = newState->Privileges;
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = entries[i];
            // An entry that cannot be granted is skipped and the others still apply. The call then
            // returns TRUE with ERROR_NOT_ALL_ASSIGNED, so the caller has to look at the last
            // error as well as the result.
            if (!IsShutdownLuid(entry.Luid) || !platform::Machine().shutdownPrivilege) {
                notAll = true;
                continue;
            }
            enabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    // The previous state lists only what changed: enabling a privilege that is already enabled
    // reports a count of 0.
    bool changed = enabled != state.shutdownEnabled;
    if (previousState != nullptr) {
        DWORD size = PreviousStateSize(changed ? 1 : 0);
        *returnLength = size;
        if (bufferLength < size) return Fail(ERROR_INSUFFICIENT_BUFFER);
        previousState->PrivilegeCount = changed ? 1 : 0;
        // Holds the attributes from before the call, so passing this structure back as newState
        // restores them.
        if (changed) previousState->Privileges[0] = {kShutdownLuid, state.shutdownEnabled ? SE_PRIVILEGE_ENABLED : 0};
    }
    state.shutdownEnabled = enabled;
    SetLastError(notAll ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    // Logging off ends only the user's session and needs no privilege.
    if ((flags & (EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF)) != 0) {
        // The lock ends with this block, before the log's mutex is taken, so the two are not held
        // together.
        TokenState& state = TokenOf(platform::CurrentProcess());
        std::lock_guard lock(state.mutex);
        if (!state.shutdownEnabled) return Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    ShutdownLog& log = Shutdowns();
    std::lock_guard lock(log.mutex);
    log.requests.push_back({flags, reason});
    return TRUE;
}

namespace platform {

std::vector<ShutdownRequest> ShutdownRequests() {
    ShutdownLog& log = Shutdowns();
    std::lock_guard lock(log.mutex);
    // Returns a copy made under the lock, so later requests do not alter what the caller holds.
    return log.requests;
}

void ClearShutdownRequests() {
    ShutdownLog& log = Shutdowns();
    std::lock_guard lock(log.mutex);
    log.requests.clear();
}

}  // namespace platform
