// The forced shutdown of the computer after an update, when so configured.
// Other programs' unsaved work is lost: the shutdown is forced on purpose.
#pragma once

#include "platform/win_types.h"

// Enables the shutdown privilege in the process token and asks for a forced
// shutdown. 1 when the shutdown has been started; 0 when the token cannot be
// opened, the privilege is not granted or the request fails. Reports nothing.
BOOL ShutdownWindows();
