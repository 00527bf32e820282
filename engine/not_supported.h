// The two answers of an operation a chip class does not carry: the worker's
// operations tell the front ends "Not Support!" (one WM_SHOW_ERROR 41500),
// the command-line operations leave 41500 as the exit code without a
// message. Both give 0, so nothing reads as done.
#pragma once

#include "platform/win_types.h"

constexpr DWORD IDS_NOT_SUPPORT = 41500;

int NotSupported();
int NotSupportedCmd();
