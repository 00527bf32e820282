// The 32-bit checksum the detail editor's "Gen CRC" stores into an image:
// the reflected CRC-32 (polynomial 0xEDB88320 in its bit-reversed form),
// register starting at 0xFFFFFFFF and no final inversion, so the value is
// the complement of the common CRC-32 of the same bytes. "123456789" gives
// 0x340BC6D9.
#pragma once

#include "platform/win_types.h"

// One byte step of the checksum.
DWORD CrcUpdateByte(DWORD crc, BYTE byte);

// The checksum of the first `length` bytes into `crc`; a length of 0 or
// less reads nothing and gives 0xFFFFFFFF. Prints the trace line "the last
// crc_word value is: " with the four bytes, least significant first, on
// standard output. Always 0.
int CalcCrcWord(const BYTE* data, int length, DWORD* crc);
