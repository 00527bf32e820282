// The program file's full path, as the utilities ask the system for it.
// Used inside config/ only.
#pragma once

#include <string>

// Empty when the system cannot tell it.
std::wstring ProgramFilePath();
