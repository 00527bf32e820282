// The serial-number text of a device, as the firmware-information check
// compares it with the serial string of a file image.
#pragma once

#include <string>

#include "platform/win_types.h"

// Bytes 22 to 27 of the 32-byte device status block that the hub and
// billboard status requests read, as 12 lower-case hexadecimal digits
// ("001a2b3c4d5e"); empty for a null block.
std::wstring FormatIcSerialNumber(const BYTE* statusBlock);
