// The chip-type description: the chip-type INI of the program folder that
// says which chip the program works on.
//
// Only its chip name for now; choosing and loading the file come with the
// chip-type description itself.
#pragma once

#include <string>

// "Ic Name" of the chosen chip-type INI; empty until read.
extern std::wstring g_strIcName;
