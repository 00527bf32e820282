// The string area of a USB chip's EEPROM or flash image: the manufacturer,
// product and serial-number descriptors, then up to eight indexed descriptors
// (the card-reader LUNs' product strings), then zeros.
//
// Each main descriptor is [2 + n][3][n text bytes]; each indexed descriptor is
// [index << 5 | (2 + n)][3][n text bytes]. Texts are narrow Windows-1252 bytes
// in the image and wide texts here. Users parse, change single texts with the
// setters and build, so the texts they leave alone survive.
//
// Every access is bounded by the image length the caller passes: a descriptor
// that would run past the end of the image ends a parse, and a build whose
// area does not lie wholly inside the image is refused.
#pragma once

#include <string>

#include "platform/win_types.h"

// The longest texts a descriptor can carry and still be read back: a main
// length byte above 64 reads as 64, an indexed length has five bits.
constexpr std::size_t kMaxMainStringBytes = 62;
constexpr std::size_t kMaxIndexedStringBytes = 29;

// Size of the work area, and so the longest string area there is.
constexpr int kStringAreaMax = 128;

// Length of the string area that starts at image[stringAddr]: the chip's
// configuration offset (the byte at configAddr, moved by preOffset) less
// stringAddr. For "HX8111" and "HX8112" it is configAddr - stringAddr; for
// "HX8101" it is 16 bytes shorter when the word at bytes 9-10 (most
// significant first) is 0x0110 or more. The chip name is g_strIcName,
// compared exactly. A length outside 0-128, or one that needs an image byte
// past imageLength, is 0.
int GetStringAreaLength(const BYTE* image, DWORD imageLength, BYTE stringAddr, BYTE configAddr,
                        BYTE preOffset);

class CEestrFormat {
public:
    CEestrFormat();

    // Empties every text, then reads the descriptors of the area. A
    // malformed area ends the reading and leaves the texts not yet reached
    // empty; indexed descriptors are read only after all three main ones,
    // and a later one of the same index replaces an earlier one.
    void ParseStrings(const BYTE* image, DWORD imageLength, BYTE stringAddr, BYTE configAddr,
                      BYTE preOffset);

    // Rewrites the whole area from the texts: the main texts up to the first
    // empty one, the non-empty indexed texts in ascending index only when
    // all three main texts were written, zeros after them. The SCSI inquiry
    // texts in the 28 bytes before the configuration offset are kept when
    // the descriptors and one zero byte end before them. False, with the
    // image unchanged, when the texts do not fit the area, when a main text
    // is longer than 62 bytes or an indexed one longer than 29, or when the
    // area does not lie inside the image.
    bool BuildStrings(BYTE* image, DWORD imageLength, BYTE stringAddr, BYTE configAddr,
                      BYTE preOffset);

    // The setters store the text as it is; it is tested at the next build.
    void SetManuString(const std::wstring& text);
    void SetProdString(const std::wstring& text);
    void SetSeriString(const std::wstring& text);
    // index 0-7; any other index is ignored.
    void SetIndexedString(int index, const std::wstring& text);

    // Where a parse copies one descriptor's text and a build assembles the
    // new area.
    BYTE m_byWork[kStringAreaMax];
    // 0 manufacturer, 1 product, 2 serial number.
    std::wstring m_strMain[3];
    // The LUN product strings, by index.
    std::wstring m_strIndexed[8];

private:
    void ClearStrings();
    // Copies the text bytes of the descriptor at area[pos] (total length n)
    // into the work area; false when its bytes pass the end of the image.
    bool CopyDescriptorText(const BYTE* area, DWORD bytesLeft, int pos, int n);
};
