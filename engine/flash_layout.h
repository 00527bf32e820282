// Where a flash image keeps its vendor information: a 256-byte tag block
// near its end, marked 55 AA (or AA 55), with the vendor area starting the
// chip type's "PreOffset" bytes before it.
#pragma once

#include "platform/win_types.h"

// The vendor area of the image, or null: for an image without a tag block,
// shorter than one block, or when the offset would put the area before the
// image's first byte.
BYTE* FindTagBlock(BYTE* image, DWORD length);
// The same search, with "PreOffset" read from the chip-type INI directly.
BYTE* LocateVendorInfo(BYTE* image, DWORD length);
