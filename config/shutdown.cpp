#include "config/shutdown.h"

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/win_errors.h"

namespace {

// True when the privilege is now enabled. AdjustTokenPrivileges succeeds
// also when it could not grant the privilege; only its last error says so.
bool EnableShutdownPrivilege(HANDLE token) {
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) return false;
    SetLastError(ERROR_SUCCESS);
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    return GetLastError() == ERROR_SUCCESS;
}

}  // namespace

BOOL ShutdownWindows() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0;
    BOOL started = EnableShutdownPrivilege(token) && ExitWindowsEx(EWX_SHUTDOWN | EWX_FORCE, 0) ? 1 : 0;
    CloseHandle(token);
    return started;
}
