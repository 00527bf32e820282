/*
 * Finds, reads and patches single fields inside EEPROM and e-fuse images that the caller holds in
 * memory; no device is touched here. The accessors work out a position, test it with Inside and
 * only then touch the bytes, either at fixed places or counted from the configuration offset
 * stored in the image. USB strings take another path: the caller's CEestrFormat object parses the
 * string area, a string is replaced in it, and the whole area is built again. Nothing is kept here
 * between calls, but that string object is changed even by the getters.
 */
#include "engine/eeprom_layout.h"

#include <algorithm>
#include <cstring>

#include "config/text_convert.h"

namespace {

// Also what an erased, all-0xFF field reads as, so a caller cannot tell a missing id from a blank
// one.
constexpr WORD kNoId = 0xFFFF;
constexpr BYTE kNoItem = 0xFF;

// True when `width` bytes from `position` lie inside the image.
bool Inside(const BYTE* image, DWORD length, DWORD position, DWORD width) {
    // Testing position first keeps length - position from wrapping, which a sum of position and
    // width could do. With length 128, position 127 and width 2, the test is 2 <= 1 and fails.
    return image != nullptr && position < length && width <= length - position;
}

WORD BigEndian(const BYTE* image, DWORD length, DWORD position) {
    if (!Inside(image, length, position, 2)) return kNoId;
    return static_cast<WORD>(image[position] << 8 | image[position + 1]);
}

void PutBigEndian(BYTE* image, DWORD length, DWORD position, WORD value) {
    if (!Inside(image, length, position, 2)) return;
    image[position] = HIBYTE(value);
    image[position + 1] = LOBYTE(value);
}

// A word whose two bytes lie apart.
WORD SplitWord(const BYTE* image, DWORD length, DWORD high, DWORD low) {
    if (!Inside(image, length, high, 1) || !Inside(image, length, low, 1)) return kNoId;
    return static_cast<WORD>(image[high] << 8 | image[low]);
}

void PutSplitWord(BYTE* image, DWORD length, DWORD high, DWORD low, WORD value) {
    // Both places are tested before either byte is stored, so a short image never ends up with
    // half a word changed.
    if (!Inside(image, length, high, 1) || !Inside(image, length, low, 1)) return;
    image[high] = HIBYTE(value);
    image[low] = LOBYTE(value);
}

}  // namespace

namespace usb_image_layout {

namespace {

constexpr DWORD kVid = 2, kPid = 4, kLunModeByte = 7;
constexpr BYTE kLunOffsets[5] = {0, 1, 2, 6, 10};

struct Field {
    DWORD back;  // bytes before C
    DWORD width;
};

// The three fields lie back to back and end just before C: with C = 100 they take bytes 72-79,
// 80-95 and 96-99.
Field FieldOf(Inquiry field) {
    switch (field) {
    case Inquiry::Vendor: return {28, 8};
    case Inquiry::Product: return {20, 16};
    case Inquiry::Revision: return {4, 4};
    }
    return {0, 0};
}

// The position of a field counted from C, modulo 256; false when the image
// does not reach C itself.
bool FromConfigOffset(const BYTE* image, DWORD length, int delta, DWORD* position) {
    // Only the offset byte is tested here; callers must still test the position they get. With C =
    // 16, a delta of -28 gives -12, which wraps to 244 and lies outside a 128-byte image.
    if (!Inside(image, length, kConfigOffsetByte, 1)) return false;
    *position = static_cast<BYTE>(image[kConfigOffsetByte] + delta);
    return true;
}

bool InquiryPlace(const BYTE* image, DWORD length, Inquiry field, DWORD* position, DWORD* width) {
    const Field f = FieldOf(field);
    *width = f.width;
    return FromConfigOffset(image, length, -static_cast<int>(f.back), position) &&
           Inside(image, length, *position, f.width);
}

bool LunPlace(const BYTE* image, DWORD length, BYTE lun, DWORD* position) {
    // The entries are single bytes, so sizeof is also their count.
    if (lun >= sizeof kLunOffsets) return false;
    return FromConfigOffset(image, length, kLunOffsets[lun], position) && Inside(image, length, *position, 1);
}

// The number of the mask's lowest set bit; 8 for no bit.
int Shift(BYTE mask) {
    for (int bit = 0; bit < 8; ++bit)
        if (mask & (1u << bit)) return bit;
    // With an empty mask, a shift by 8 makes GetLunConfig return 0 and SetLunConfig leave the byte
    // as it was.
    return 8;
}

void Parse(CEestrFormat& strings, const BYTE* image, DWORD length) {
    strings.ParseStrings(image, length, kStringAreaStart, kConfigOffsetByte, 0);
}

}  // namespace

WORD GetVID(const BYTE* image, DWORD length) { return BigEndian(image, length, kVid); }
WORD GetPID(const BYTE* image, DWORD length) { return BigEndian(image, length, kPid); }
void SetVID(BYTE* image, DWORD length, WORD value) { PutBigEndian(image, length, kVid, value); }
void SetPID(BYTE* image, DWORD length, WORD value) { PutBigEndian(image, length, kPid, value); }

std::wstring GetMainString(CEestrFormat& strings, const BYTE* image, DWORD length, int which) {
    if (image == nullptr || which < 0 || which > 2) return {};
    Parse(strings, image, length);
    return strings.m_strMain[which];
}

int SetUsbStrings(CEestrFormat& strings, BYTE* image, DWORD length, const std::wstring& manufacturer,
                  const std::wstring& product, const std::wstring& serialNumber) {
    if (image == nullptr) return 1;
    // The rebuild below writes the whole string area from the object, so the indexed strings must
    // first be loaded from this image.
    Parse(strings, image, length);
    strings.SetManuString(manufacturer);
    strings.SetProdString(product);
    strings.SetSeriString(serialNumber);
    return strings.BuildStrings(image, length, kStringAreaStart, kConfigOffsetByte, 0) ? 1 : 0;
}

std::wstring GetLunProdString(CEestrFormat& strings, const BYTE* image, DWORD length, BYTE index) {
    if (image == nullptr || index >= 8) return {};
    Parse(strings, image, length);
    return strings.m_strIndexed[index];
}

int SetLunProdString(CEestrFormat& strings, BYTE* image, DWORD length, BYTE index, const std::wstring& text) {
    if (image == nullptr) return 1;
    Parse(strings, image, length);
    strings.SetIndexedString(index, text);
    strings.BuildStrings(image, length, kStringAreaStart, kConfigOffsetByte, 0);
    return 1;
}

std::wstring GetInquiry(const BYTE* image, DWORD length, Inquiry field) {
    DWORD position = 0, width = 0;
    if (!InquiryPlace(image, length, field, &position, &width)) return {};
    // The width is passed explicitly because the field is padded with blanks and need not hold a
    // terminating zero.
    std::string bytes(reinterpret_cast<const char*>(image + position), width);
    while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
    return AnsiToCString(bytes);
}

int SetInquiry(BYTE* image, DWORD length, Inquiry field, const std::wstring& text) {
    DWORD position = 0, width = 0;
    if (!InquiryPlace(image, length, field, &position, &width)) return 0;
    const std::string bytes = CStringToAnsi(text);
    // Blanking the whole field first removes the rest of a longer old text. In the 8-byte vendor
    // field, 3 bytes of text are followed by 5 blanks, and a 10-byte text loses its last 2.
    std::memset(image + position, ' ', width);
    std::memcpy(image + position, bytes.data(), std::min<std::size_t>(bytes.size(), width));
    return 1;
}

BYTE GetLunStrMode(const BYTE* image, DWORD length) {
    if (!Inside(image, length, kLunModeByte, 1)) return kNoItem;
    return static_cast<BYTE>((image[kLunModeByte] & 0xF0) >> 4);
}

void SetLunStrMode(BYTE* image, DWORD length, BYTE mode) {
    if (!Inside(image, length, kLunModeByte, 1)) return;
    // The low four bits belong to something else and are kept: mode 3 turns 0x15 into 0x35.
    image[kLunModeByte] = static_cast<BYTE>((mode & 0x0F) << 4 | (image[kLunModeByte] & 0x0F));
}

BYTE GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask) {
    DWORD position = 0;
    if (!LunPlace(image, length, lun, &position)) return kNoItem;
    // With mask 0x30, a byte of 0x2C gives 0x20, shifted down to 2. Under mask 0xFF a stored 255
    // looks the same as a missing field.
    return static_cast<BYTE>((image[position] & mask) >> Shift(mask));
}

void SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value) {
    DWORD position = 0;
    if (!LunPlace(image, length, lun, &position)) return;
    const DWORD moved = static_cast<DWORD>(value) << Shift(mask);
    // Value bits that do not fit the mask are dropped and bits outside it survive: value 1 under
    // mask 0x30 turns 0x2C into 0x1C.
    image[position] = static_cast<BYTE>((mask & moved) | (~mask & image[position]));
}

bool CheckImage(const BYTE* image, DWORD length) {
    static constexpr WORD kSignatures[] = {0x0807, 0x0809, 0x080B, 0x1006, 0x1008, 0x100A};
    if (!Inside(image, length, 0, 2)) return false;
    const WORD word = BigEndian(image, length, 0);
    return std::find(std::begin(kSignatures), std::end(kSignatures), word) != std::end(kSignatures);
}

}  // namespace usb_image_layout

namespace pcie_eeprom_layout {

namespace {
constexpr BYTE kSignature[4] = {0x0C, 0x00, 0x0C, 0xAA};
}

// The high byte's position comes first: 0x12 at 8 and 0x34 at 4 read as 0x1234.
WORD GetVID(const BYTE* image, DWORD length) { return SplitWord(image, length, 8, 4); }
WORD GetPID(const BYTE* image, DWORD length) { return SplitWord(image, length, 16, 12); }
void SetVID(BYTE* image, DWORD length, WORD value) { PutSplitWord(image, length, 8, 4, value); }
void SetPID(BYTE* image, DWORD length, WORD value) { PutSplitWord(image, length, 16, 12, value); }

bool CheckImage(const BYTE* image, DWORD length) {
    // The length test must come first, as memcmp would read past an image shorter than the
    // signature.
    return Inside(image, length, 0, sizeof kSignature) && std::memcmp(image, kSignature, sizeof kSignature) == 0;
}

}  // namespace pcie_eeprom_layout

namespace efuse_layout {

WORD GetWord(const BYTE* image, DWORD length, DWORD position) {
    // Naming the later byte as the high one makes the word little-endian: at position 1, bytes 34
    // 12 read as 0x1234.
    return SplitWord(image, length, position + 1, position);
}

void SetWord(BYTE* image, DWORD length, DWORD position, WORD value) {
    PutSplitWord(image, length, position + 1, position, value);
}

}  // namespace efuse_layout
