/*
 * Neither answer touches a device: one broadcasts the status id, the other overwrites
 * g_dwErrorCode.
 */
#include "engine/not_supported.h"

#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"

int NotSupported() {
    BroadcastStatus(WM_SHOW_ERROR, IDS_NOT_SUPPORT, 0);
    return 0;
}

int NotSupportedCmd() {
    g_dwErrorCode = IDS_NOT_SUPPORT;
    return 0;
}
