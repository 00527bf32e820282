/*
 * Supplies the default bodies that a chip class inherits. The identity, string and LUN operations
 * ignore their arguments and return a fixed value or do nothing, while the typed accessors really
 * read and write the image. Those take a position relative to the view and check the whole field
 * first, through Fits or in the masked helpers they call, so a field that straddles the end is
 * never half written. Values are built from single bytes by shifting, which makes the result
 * independent of the host's byte order and of alignment.
 */
#include "config/dev_type_info.h"

#include <bit>

#include "config/user_ini.h"

CDevTypeInfoOps* g_pDevTypeInfo = nullptr;

namespace {

// As a WORD this is also a possible field value, so a caller cannot tell a stored 0xFFFF from an
// unknown field.
constexpr WORD kNoId = 0xFFFF;
constexpr BYTE kNoLunItem = 0xFF;
constexpr DWORD kAllBits = 0xFFFFFFFFu;

// The bytes [position, position + width) lie inside the view.
bool Fits(const BYTE* image, DWORD length, DWORD position, DWORD width) {
    // The sum is made in 64 bits because in 32 a position of 0xFFFFFFFF with width 2 would wrap to
    // 1 and pass. A field may end exactly at the end: in a 128-byte view, width 2 fits at 126 but
    // not at 127.
    return image != nullptr && ULONGLONG{position} + width <= length;
}

}  // namespace

WORD CDevTypeInfoOps::GetVID(const BYTE*, DWORD) { return kNoId; }
WORD CDevTypeInfoOps::GetPID(const BYTE*, DWORD) { return kNoId; }
WORD CDevTypeInfoOps::GetSSPID(const BYTE*, DWORD) { return kNoId; }
WORD CDevTypeInfoOps::GetHSPID(const BYTE*, DWORD) { return kNoId; }
WORD CDevTypeInfoOps::GetFSPID(const BYTE*, DWORD) { return kNoId; }
void CDevTypeInfoOps::SetVID(BYTE*, DWORD, WORD) {}
void CDevTypeInfoOps::SetPID(BYTE*, DWORD, WORD) {}
void CDevTypeInfoOps::SetSSPID(BYTE*, DWORD, WORD) {}
void CDevTypeInfoOps::SetHSPID(BYTE*, DWORD, WORD) {}
void CDevTypeInfoOps::SetFSPID(BYTE*, DWORD, WORD) {}
WORD CDevTypeInfoOps::GetFwVersion(const BYTE*, DWORD) { return kNoId; }

std::wstring CDevTypeInfoOps::GetManuString(const BYTE*, DWORD) { return {}; }
std::wstring CDevTypeInfoOps::GetProdString(const BYTE*, DWORD) { return {}; }
std::wstring CDevTypeInfoOps::GetSeriString(const BYTE*, DWORD) { return {}; }
int CDevTypeInfoOps::SetUsbStrings(BYTE*, DWORD, const std::wstring&, const std::wstring&,
                                   const std::wstring&) {
    return 0;
}

std::wstring CDevTypeInfoOps::GetInquiryVendor(const BYTE*, DWORD) { return {}; }
std::wstring CDevTypeInfoOps::GetInquiryProduct(const BYTE*, DWORD) { return {}; }
std::wstring CDevTypeInfoOps::GetInquiryRevision(const BYTE*, DWORD) { return {}; }
int CDevTypeInfoOps::SetInquiryVendor(BYTE*, DWORD, const std::wstring&) { return 0; }
int CDevTypeInfoOps::SetInquiryProduct(BYTE*, DWORD, const std::wstring&) { return 0; }
int CDevTypeInfoOps::SetInquiryRevision(BYTE*, DWORD, const std::wstring&) { return 0; }
std::wstring CDevTypeInfoOps::GetLunProdString(const BYTE*, DWORD, BYTE) { return {}; }
int CDevTypeInfoOps::SetLunProdString(BYTE*, DWORD, BYTE, const std::wstring&) { return 0; }

BYTE CDevTypeInfoOps::GetConfigOffset(const BYTE*, DWORD) { return 0; }
void CDevTypeInfoOps::Reserved() {}

BYTE CDevTypeInfoOps::GetBits(const BYTE* image, DWORD length, DWORD position, BYTE mask) {
    return ReadMaskedBits(image, length, position, mask);
}

void CDevTypeInfoOps::SetBits(BYTE* image, DWORD length, DWORD position, BYTE mask, DWORD value) {
    if (!Fits(image, length, position, 1) || mask == 0) return;
    // Mask 0x38 gives a shift of 3, so value 5 becomes 0x28 and a byte of 0xC7 turns into 0xEF.
    // Value bits that do not fit under the mask are dropped: 9 is stored as 1.
    const int shift = std::countr_zero(mask);
    image[position] = static_cast<BYTE>(((value << shift) & mask) | (image[position] & ~mask));
}

BYTE CDevTypeInfoOps::GetByte(const BYTE* image, DWORD length, DWORD position) {
    // A 0 can mean a stored zero or a position outside the view; callers that must know the
    // difference have to check the length themselves.
    return Fits(image, length, position, 1) ? image[position] : 0;
}

void CDevTypeInfoOps::SetByte(BYTE* image, DWORD length, DWORD position, DWORD value) {
    if (Fits(image, length, position, 1)) image[position] = static_cast<BYTE>(value);
}

WORD CDevTypeInfoOps::GetWordBE(const BYTE* image, DWORD length, DWORD position) {
    if (!Fits(image, length, position, 2)) return 0;
    // The bytes widen to int before the shift, so the high one keeps its bits: 12 34 reads as
    // 0x1234.
    return static_cast<WORD>(image[position] << 8 | image[position + 1]);
}

void CDevTypeInfoOps::SetWordBE(BYTE* image, DWORD length, DWORD position, WORD value) {
    if (!Fits(image, length, position, 2)) return;
    image[position] = static_cast<BYTE>(value >> 8);
    image[position + 1] = static_cast<BYTE>(value);
}

WORD CDevTypeInfoOps::GetWordLE(const BYTE* image, DWORD length, DWORD position) {
    if (!Fits(image, length, position, 2)) return 0;
    return static_cast<WORD>(image[position] | image[position + 1] << 8);
}

void CDevTypeInfoOps::SetWordLE(BYTE* image, DWORD length, DWORD position, WORD value) {
    if (!Fits(image, length, position, 2)) return;
    image[position] = static_cast<BYTE>(value);
    image[position + 1] = static_cast<BYTE>(value >> 8);
}

DWORD CDevTypeInfoOps::GetDwordBE(const BYTE* image, DWORD length, DWORD position) {
    if (!Fits(image, length, position, 4)) return 0;
    DWORD value = 0;
    // Each pass moves the earlier bytes up by eight, so 12 34 56 78 grows through 0x12, 0x1234 and
    // 0x123456 to 0x12345678.
    for (DWORD i = 0; i < 4; ++i) value = value << 8 | image[position + i];
    return value;
}

// The masked writer already refuses a field that passes the view's end.
void CDevTypeInfoOps::SetDwordBE(BYTE* image, DWORD length, DWORD position, DWORD value) {
    WriteMaskedDwordBE(image, length, position, value, kAllBits);
}

DWORD CDevTypeInfoOps::GetDwordLE(const BYTE* image, DWORD length, DWORD position) {
    if (!Fits(image, length, position, 4)) return 0;
    DWORD value = 0;
    // Starts at the last byte, the most significant one. The index runs from 4 to 1 and is lowered
    // on use because an unsigned counter tested for >= 0 would never stop.
    for (DWORD i = 4; i > 0; --i) value = value << 8 | image[position + i - 1];
    return value;
}

void CDevTypeInfoOps::SetDwordLE(BYTE* image, DWORD length, DWORD position, DWORD value) {
    // The full mask replaces all 32 bits; the bounds check is left to the masked writer, as in
    // SetDwordBE.
    WriteMaskedDwordLE(image, length, position, value, kAllBits);
}

// A class that overrides one of these getters needs the matching setter too, since the inherited
// one discards the value.
BYTE CDevTypeInfoOps::GetLunStrMode(const BYTE*, DWORD) { return kNoLunItem; }
void CDevTypeInfoOps::SetLunStrMode(BYTE*, DWORD, BYTE) {}
BYTE CDevTypeInfoOps::GetLunAddr(const BYTE*, DWORD, BYTE) { return kNoLunItem; }
BYTE CDevTypeInfoOps::GetLunConfig(const BYTE*, DWORD, BYTE, BYTE) { return kNoLunItem; }
void CDevTypeInfoOps::SetLunConfig(BYTE*, DWORD, BYTE, BYTE, BYTE) {}
BYTE CDevTypeInfoOps::GetAllComboMode(const BYTE*, DWORD) { return kNoLunItem; }
void CDevTypeInfoOps::SetAllComboMode(BYTE*, DWORD, BYTE) {}
void CDevTypeInfoOps::GetModeLunString(BYTE, BYTE, std::wstring&) {}
