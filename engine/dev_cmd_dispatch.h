// The dispatcher of the command line: runs one operation letter on the
// current chip operation object, which the executor has made and set up.
//
// It prepares the EC and PCH hosts first, repeats the update letters by the
// object's repeat count, shuts the computer down after a successful update
// when the object says so, and closes the device at the end. No command
// that failed leaves the exit code 0: an operation that failed without
// setting one gets its letter's code (the update letters -2, R 41704, V, B
// and K 43077, E 41705, T 41512, N 41515, P 41500).
#pragma once

#include <string>

#include "platform/win_types.h"

// The exit code a failed letter gets when its operation set none; 0 for a
// letter that has none of its own.
DWORD FailureCodeOfLetter(char letter);

// 1 when the operation succeeded, 0 when it failed (or the letter names
// none, exit code 41500). The letters: B bin version, C I M U W X update,
// E erase, K check version, N reconnect, P status, Q IC information, R read,
// S shut down, T reset to flash, V version.
int ExecuteDevCmd(char letter, const std::wstring& file);
