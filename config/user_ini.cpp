/*
 * Reads and changes bit fields in a firmware image as the INI describes them: address mode,
 * address, mask and data mode. FieldPosition turns the address into a checked buffer position,
 * LayoutOf gives the byte count and order, and the load and merge helpers move the value to or
 * from its mask. The free functions do the same masked work at a position the caller already
 * knows. Image bytes are changed in place, and the checksum byte is refreshed only on request,
 * after the field has been written.
 */
#include "config/user_ini.h"

#include <bit>

namespace {

const char kVendorInfoSection[] = "Vendor Info M1";
// Doubles as the default of "Config DataMode", so a missing key and a written 255 both mean that
// there is no config offset.
constexpr BYTE kNoConfigByte = 255;
constexpr BYTE kChecksumSeed = 0x5A;

// How a data mode lays its value out: bytes, order and the mask width.
struct FieldLayout {
    int width;       // bytes
    bool bigEndian;  // first byte most significant
    DWORD maskWidth; // the mask bits that count
    // The caller's mask is then ignored for reading and writing alike.
    bool masked;     // false: the bytes are replaced whole
};

// False for a data mode without a layout; the layout is then left as the caller set it.
bool LayoutOf(BYTE dataMode, FieldLayout& layout) {
    switch (dataMode) {
    case 10:
    case 11:
    case 12:
        layout = {1, true, 0xFFu, true};
        return true;
    case DATAMODE_WORD_BE:
        layout = {2, true, 0xFFFFu, true};
        return true;
    case DATAMODE_WORD_LE:
        layout = {2, false, 0xFFFFu, true};
        return true;
    case DATAMODE_U24_BE:
        layout = {3, true, 0xFFFFFFu, false};
        return true;
    case DATAMODE_DWORD_BE:
        layout = {4, true, 0xFFFFFFFFu, true};
        return true;
    case DATAMODE_DWORD_LE:
        layout = {4, false, 0xFFFFFFFFu, true};
        return true;
    default:
        return false;
    }
}

// The sum is made in 64 bits so that it cannot wrap: position 0xFFFFFFFE with width 4 gives
// 0x100000002, which exceeds any DWORD length.
bool FitsIn(DWORD length, ULONGLONG position, int width) {
    return position + static_cast<ULONGLONG>(width) <= length;
}

// Bit offset of byte i of a field of the given width and order.
int ByteShift(int i, int width, bool bigEndian) {
    // For three bytes the shifts are 16, 8, 0 with the most significant byte first, and 0, 8, 16
    // otherwise.
    return 8 * (bigEndian ? width - 1 - i : i);
}

DWORD LoadBytes(const BYTE* field, int width, bool bigEndian) {
    DWORD data = 0;
    for (int i = 0; i < width; ++i) data |= DWORD{field[i]} << ByteShift(i, width, bigEndian);
    return data;
}

// The value moved up to the mask's lowest set bit; a mask of 0 selects
// nothing, so whatever this gives is dropped by the merge.
DWORD ShiftUp(DWORD value, DWORD mask) {
    // Value 5 under mask 0x3C becomes 0x14. Bits pushed beyond the mask are dropped later by
    // MergeBytes. The test for 0 is needed because countr_zero would give 32, an undefined shift
    // for a DWORD.
    return mask == 0 ? 0 : value << std::countr_zero(mask);
}

DWORD ShiftDown(DWORD data, DWORD mask) {
    // The reverse of ShiftUp: data 0xD7 under mask 0x3C gives 0x14, then 5.
    return mask == 0 ? 0 : (data & mask) >> std::countr_zero(mask);
}

// Each byte of the field takes the bits of w under the matching byte of the
// mask and keeps its own bits outside it.
void MergeBytes(BYTE* field, int width, bool bigEndian, DWORD w, DWORD mask) {
    for (int i = 0; i < width; ++i) {
        const int shift = ByteShift(i, width, bigEndian);
        const BYTE wb = static_cast<BYTE>(w >> shift);
        const BYTE mb = static_cast<BYTE>(mask >> shift);
        // With old byte 0xC3, mask 0x3C and new bits 0x14 the result is 0xD7.
        field[i] = static_cast<BYTE>((wb & mb) | (field[i] & ~mb));
    }
}

bool WriteMasked(BYTE* buffer, DWORD length, ULONGLONG position, int width, bool bigEndian,
                 DWORD value, DWORD mask) {
    // The range is checked before the first byte changes, so a field is written whole or not at
    // all.
    if (buffer == nullptr || !FitsIn(length, position, width)) return false;
    MergeBytes(buffer + position, width, bigEndian, ShiftUp(value, mask), mask);
    return true;
}

void StoreBytes(BYTE* field, int width, DWORD value) {
    MergeBytes(field, width, true, value, 0xFFFFFFFFu);
}

// True when the mode marks fields in force, with the bit value it writes.
bool EnableBitValue(BYTE enableMode, DWORD& bit) {
    if (enableMode == ENABLEMODE_SET) {
        bit = 1;
        return true;
    }
    if (enableMode == ENABLEMODE_CLEAR) {
        bit = 0;
        return true;
    }
    return false;
}

// WriteEnableBit's work; true when it reached a byte of the buffer.
bool PutEnableBit(BYTE* buffer, DWORD length, BYTE enableMode, DWORD position, BYTE mask) {
    DWORD bit = 0;
    // An enable mode other than set or clear, or a position outside the image, leaves the buffer
    // alone.
    if (!EnableBitValue(enableMode, bit) || position >= length) return false;
    MergeBytes(buffer + position, 1, true, ShiftUp(bit, mask), mask);
    return true;
}

}  // namespace

// Finds the offset that relative addresses add: the image byte at "Config Addr" (8 by default)
// plus "PreOffset".
bool CUserIni::GetConfigOffset(const BYTE* buffer, DWORD length, BYTE* offset) const {
    if (offset == nullptr || buffer == nullptr || length == 0) return false;
    const int section = FindSection(kVendorInfoSection);
    const BYTE preOffset = static_cast<BYTE>(GetIntAt(section, 0, "PreOffset"));
    const BYTE configAddr = static_cast<BYTE>(GetIntAt(section, 8, "Config Addr"));
    const BYTE configDataMode = static_cast<BYTE>(GetIntAt(section, kNoConfigByte, "Config DataMode"));
    // The address comes from the INI, so it is checked against the image length before the byte is
    // read. The sum that follows keeps 8 bits: 0xF0 plus 0x20 gives 0x10.
    if (configDataMode == kNoConfigByte || configAddr >= length) return false;
    *offset = static_cast<BYTE>(buffer[configAddr] + preOffset);
    return true;
}

bool CUserIni::FieldPosition(const BYTE* buffer, DWORD length, BYTE addrMode, DWORD addr,
                             ULONGLONG& position) const {
    if (buffer == nullptr || length == 0 || addrMode == ADDRMODE_ABSENT) return false;
    position = addr;
    BYTE offset = 0;
    // When no config offset is available, a relative address is used as it stands. The 64-bit
    // position keeps the addition from wrapping.
    if (addrMode == ADDRMODE_RELATIVE && GetConfigOffset(buffer, length, &offset)) position += offset;
    // Vouches for the first byte only; callers still check the field's full width with FitsIn.
    return position < length;
}

bool CUserIni::ReadField(const BYTE* buffer, DWORD length, BYTE addrMode, DWORD addr, DWORD mask,
                         BYTE dataMode, DWORD* value) const {
    ULONGLONG position = 0;
    if (value == nullptr || !FieldPosition(buffer, length, addrMode, addr, position)) return false;
    FieldLayout layout{};
    if (dataMode == DATAMODE_NONE || !LayoutOf(dataMode, layout)) return false;
    if (!FitsIn(length, position, layout.width)) return false;
    // Bytes 34 12 in little-endian order load as 0x1234; mask 0x0FF0 then yields 0x23.
    const DWORD data = LoadBytes(buffer + position, layout.width, layout.bigEndian);
    *value = layout.masked ? ShiftDown(data, mask & layout.maskWidth) : data;
    return true;
}

bool CUserIni::WriteField(BYTE* buffer, DWORD length, BYTE addrMode, DWORD addr, DWORD mask,
                          BYTE dataMode, BYTE checksum, const DWORD* value) {
    ULONGLONG position = 0;
    if (value == nullptr || !FieldPosition(buffer, length, addrMode, addr, position)) return false;
    if (dataMode == DATAMODE_NONE) return false;
    FieldLayout layout{};
    const bool known = LayoutOf(dataMode, layout);
    // An unknown data mode writes no field bytes, yet the checksum and last-position steps below
    // still run before the result is false.
    if (known) {
        if (!FitsIn(length, position, layout.width)) return false;
        const DWORD v = *value & layout.maskWidth;
        if (layout.masked) {
            WriteMasked(buffer, length, position, layout.width, layout.bigEndian, v,
                        mask & layout.maskWidth);
        } else {
            // The value already has its upper byte cut off, and all three bytes are replaced:
            // 0x123456 is stored as 12 34 56.
            StoreBytes(buffer + position, layout.width, v);
        }
    }
    // Must follow the field write, because the sum covers the bytes just changed.
    if (checksum == 1) UpdateImageChecksum(buffer, length);
    // Keeps the low 8 bits of the position; the early returns above leave the former value.
    m_byLastWritePos = static_cast<BYTE>(position);
    return known;
}

// The result says only that there was an image; it is true also when the mode or position led to
// no write.
bool WriteEnableBit(BYTE* buffer, DWORD length, BYTE enableMode, DWORD position, BYTE mask) {
    if (buffer == nullptr || length == 0) return false;
    PutEnableBit(buffer, length, enableMode, position, mask);
    return true;
}

bool WriteEnableBitChecksum(BYTE* buffer, DWORD length, BYTE enableMode, BYTE checksum,
                            DWORD position, BYTE mask) {
    if (buffer == nullptr || length == 0) return false;
    // The checksum is recomputed only if PutEnableBit reached a byte.
    if (PutEnableBit(buffer, length, enableMode, position, mask) && checksum == 1) {
        UpdateImageChecksum(buffer, length);
    }
    return true;
}

// Gives 0 for a null buffer or an outside position, which looks the same as a field holding 0.
BYTE ReadMaskedBits(const BYTE* buffer, DWORD length, DWORD position, BYTE mask) {
    if (buffer == nullptr || position >= length) return 0;
    return static_cast<BYTE>(ShiftDown(buffer[position], mask));
}

bool WriteMaskedDwordBE(BYTE* buffer, DWORD length, DWORD position, DWORD value, DWORD mask) {
    return WriteMasked(buffer, length, position, 4, true, value, mask);
}

bool WriteMaskedWordLE(BYTE* buffer, DWORD length, DWORD position, WORD value, WORD mask) {
    return WriteMasked(buffer, length, position, 2, false, value, mask);
}

bool WriteMaskedDwordLE(BYTE* buffer, DWORD length, DWORD position, DWORD value, DWORD mask) {
    return WriteMasked(buffer, length, position, 4, false, value, mask);
}

bool UpdateImageChecksum(BYTE* buffer, DWORD length) {
    // The image must reach past the checksum position, which also keeps the loop below inside the
    // buffer.
    if (buffer == nullptr || length <= kImageChecksumPos) return false;
    BYTE sum = kChecksumSeed;
    // Adds the bytes before the checksum position modulo 256, starting from the seed: bytes
    // totalling 0xB0 give 0x10A, stored as 0x0A. The checksum byte itself is left out, so a
    // repeated call gives the same result.
    for (DWORD i = 0; i < kImageChecksumPos; ++i) sum = static_cast<BYTE>(sum + buffer[i]);
    buffer[kImageChecksumPos] = sum;
    return true;
}
