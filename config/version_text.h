// The program's version text as the captions and the console banner show it:
// the first five characters of the program file's FileVersion, with the
// second one always a point ("1.318" from 1.318.0.0).
#pragma once

#include "platform/win_types.h"

// Fills size bytes of the buffer with zeros, then writes the version text
// into it (as much of it as fits before a final zero). The buffer stays
// empty when the program file has no version record or no FileVersion.
void GetExeFileVersion(char* buffer, DWORD size);
