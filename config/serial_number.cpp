/*
 * Turns six bytes of a device status block into lower-case hexadecimal text.
 */
#include "config/serial_number.h"

namespace {
constexpr std::size_t kStatusBlockSize = 32;
constexpr std::size_t kSerialOffset = 22;
constexpr std::size_t kSerialLength = 6;
static_assert(kSerialOffset + kSerialLength <= kStatusBlockSize);
}  // namespace

std::wstring FormatIcSerialNumber(const BYTE* statusBlock) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    if (!statusBlock) return text;
    for (std::size_t i = kSerialOffset; i < kSerialOffset + kSerialLength; ++i) {
        // The high half goes first, so 0x1A gives "1a", and 0x05 keeps its leading zero as "05".
        text += kDigits[statusBlock[i] >> 4];
        text += kDigits[statusBlock[i] & 0x0F];
    }
    return text;
}
