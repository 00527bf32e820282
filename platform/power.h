// The power requests a program makes so that the machine stays awake while
// it works. Recorded, never carried out: the bench's machine does not sleep.
#pragma once

#include <vector>

#include "platform/win_types.h"

using EXECUTION_STATE = DWORD;

constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;

// Sets the calling thread's execution state; with ES_CONTINUOUS the state
// stays until the next call with ES_CONTINUOUS. Returns the previous
// continuous state, or 0 when the flags hold a bit Windows does not know.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

namespace platform {

// Every accepted SetThreadExecutionState, oldest first.
std::vector<EXECUTION_STATE> ExecutionStateRequests();
void ClearExecutionStateRequests();

}  // namespace platform
