/*
 * Finds out whether the current process runs elevated by opening its token for query, reading
 * TokenElevation and logging the answer; the result starts as false and changes only after a
 * successful read.
 */
#include "devicelib/process_token.h"

#include "devicelib/msg.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/security.h"

namespace devicelib {

bool ProcessIsElevated(const char* name) {
    CMsg* hub = CMsg::GetInstance();
    bool elevated = false;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        hub->PrintLog(LOG_LEVEL_ERROR, name, "Open Process Token Failed, Error Code:%d\n", GetLastError());
    } else {
        TOKEN_ELEVATION elevation{};
        DWORD returned = 0;
        if (!GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &returned))
            hub->PrintLog(LOG_LEVEL_ERROR, name, "GetTokenInformation Failed, Error Code:%d\n", GetLastError());
        else
            elevated = returned == sizeof elevation && elevation.TokenIsElevated != 0;
        // Reached whether or not the read succeeded, so an opened token is released on both paths;
        // a failed open has nothing to close.
        CloseHandle(token);
    }
    hub->PrintLog(LOG_LEVEL_DETAIL, name, "IsRunasAdmin return %d\n", elevated ? 1 : 0);
    return elevated;
}

}  // namespace devicelib
