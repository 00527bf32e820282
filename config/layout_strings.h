// Text items of an image as section "Vendor Info M1" of the chip-type INI
// lays them out: the USB strings and the LUN product strings of the string
// area, the container id and the SCSI inquiry texts.
//
// Every operation works on g_pIcTypeIni, whose string table serves as scratch
// space, and on the buffer and length its caller passes; none reads or writes
// a byte outside that buffer. Without a chip-type description every operation
// fails and changes nothing. A getter that returns false leaves its text as
// it was, except where said.
#pragma once

#include <string>

#include "platform/win_types.h"

// Bytes of the container id and characters of its text form
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
constexpr DWORD kContainerIdBytes = 16;
constexpr std::size_t kContainerIdTextLength = 38;

// Strings 0 (manufacturer), 1 (product) and 2 (serial number) of the string
// area. False, with the text untouched, when the image has no string area
// ("Config DataMode" 255) or the buffer is shorter than 128 bytes; false with
// the text emptied when the string is empty.
bool LayoutGetManuString(const BYTE* buffer, DWORD length, std::wstring& text);
bool LayoutGetProdString(const BYTE* buffer, DWORD length, std::wstring& text);
bool LayoutGetSeriString(const BYTE* buffer, DWORD length, std::wstring& text);

// Replaces the three main strings and rebuilds the area, at any image
// length; false, writing nothing, when the area does not lie inside the
// buffer or the strings do not fit it. True without writing when the layout
// gives the image no string area ("Config DataMode" 255), whatever the
// length.
bool LayoutSetUsbStrings(BYTE* buffer, DWORD length, const std::wstring& manufacturer,
                         const std::wstring& product, const std::wstring& serialNumber);

// The product string of LUN 0-7 (an indexed string of the area), as the main
// strings. The setter first writes the LUN product-string enable
// ("FunEnableMode", ...) and returns false when the image has no string
// area, the LUN index is above 7 (both writing nothing) or the strings do
// not fit.
bool LayoutGetLunProdString(const BYTE* buffer, DWORD length, BYTE lun, std::wstring& text);
bool LayoutSetLunProdString(BYTE* buffer, DWORD length, BYTE lun, const std::wstring& text);

// The 16 bytes at "Contain Addr" as the 38-character text, lower-case hex
// digits in buffer order. True with the text untouched when "Contain Addr"
// is 0 (the image has none); false, text untouched, when the 16 bytes do not
// lie inside the buffer.
bool LayoutGetContainerId(const BYTE* buffer, DWORD length, std::wstring& text);
// The inverse, from a 38-character text (either letter case; a character
// that is no hex digit counts as 0). True without writing when "Contain
// Addr" is 0; false, writing nothing, for a text of another length or when
// the 16 bytes do not lie inside the buffer.
bool LayoutSetContainerId(BYTE* buffer, DWORD length, const std::wstring& text);

// The SCSI inquiry texts in the 28 bytes below the configuration offset:
// vendor (8 bytes at offset - 28), product (16 at offset - 20) and revision
// (4 at offset - 4), space-padded. Getters drop trailing spaces, then end the
// text at the first zero byte. Setters first write the inquiry-text enable
// (CUserIni::SetLunStrEnable), whatever follows, then space-fill the field
// and copy the text's first bytes into it. All fail without a configuration
// offset, with an offset below 28, or when the field does not lie inside the
// buffer.
bool LayoutGetInquiryVendor(const BYTE* buffer, DWORD length, std::wstring& text);
bool LayoutGetInquiryProduct(const BYTE* buffer, DWORD length, std::wstring& text);
bool LayoutGetInquiryRevision(const BYTE* buffer, DWORD length, std::wstring& text);
bool LayoutSetInquiryVendor(BYTE* buffer, DWORD length, const std::wstring& text);
bool LayoutSetInquiryProduct(BYTE* buffer, DWORD length, const std::wstring& text);
bool LayoutSetInquiryRevision(BYTE* buffer, DWORD length, const std::wstring& text);
