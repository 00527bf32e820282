#include "engine/image_crc.h"

#include <cstdio>

namespace {

constexpr DWORD kReflectedPolynomial = 0xEDB88320u;

}  // namespace

// Bit by bit, least significant bit first: images are at most a few hundred
// kilobytes, so no table is kept.
DWORD CrcUpdateByte(DWORD crc, BYTE byte) {
    for (int bit = 0; bit < 8; ++bit) {
        const bool carry = ((crc ^ (byte >> bit)) & 1u) != 0;
        crc >>= 1;
        if (carry) crc ^= kReflectedPolynomial;
    }
    return crc;
}

int CalcCrcWord(const BYTE* data, int length, DWORD* crc) {
    DWORD value = 0xFFFFFFFFu;
    if (data != nullptr)
        for (int i = 0; i < length; ++i) value = CrcUpdateByte(value, data[i]);
    std::printf("the last crc_word value is: %x %x %x %x\n", value & 0xFFu, (value >> 8) & 0xFFu,
                (value >> 16) & 0xFFu, value >> 24);
    std::fflush(stdout);
    if (crc != nullptr) *crc = value;
    return 0;
}
