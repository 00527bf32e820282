// Identity items of an image as section "Vendor Info M1" of the chip-type INI
// lays them out: the vendor id, the product ids of the three bus speeds, the
// firmware version, the enable bits that mark customised items and the
// string tag.
//
// Every operation works on g_pIcTypeIni and on the buffer and length its
// caller passes (the image from its vendor area on). A missing section or key
// gives the item's default; without a chip-type description every operation
// fails and changes nothing. A getter leaves its variable untouched unless it
// returns true.
#pragma once

#include "platform/win_types.h"

// The string-tag value that says the image carries customised USB strings.
constexpr BYTE STRING_TAG_VALID = 6;

// Identity fields ("VID ...", "SSPID ...", "HSPID ...", "FSPID ...",
// "FWVER ..." keys). Without keys the mask is 255, so a 16-bit item reads
// only its low byte.
bool LayoutGetVID(const BYTE* buffer, DWORD length, WORD* value);
bool LayoutGetSSPID(const BYTE* buffer, DWORD length, WORD* value);
bool LayoutGetHSPID(const BYTE* buffer, DWORD length, WORD* value);
bool LayoutGetFSPID(const BYTE* buffer, DWORD length, WORD* value);
bool LayoutGetFwVersion(const BYTE* buffer, DWORD length, WORD* value);

// The vendor id and the SuperSpeed and high-speed product ids recompute the
// image checksum when "VID Checksum" is 1; the full-speed product id never
// does.
bool LayoutSetVID(BYTE* buffer, DWORD length, const WORD* value);
bool LayoutSetSSPID(BYTE* buffer, DWORD length, const WORD* value);
bool LayoutSetHSPID(BYTE* buffer, DWORD length, const WORD* value);
bool LayoutSetFSPID(BYTE* buffer, DWORD length, const WORD* value);

// Enable bits ("FunVIDEnable...", "ManuStringEnable...", ...): the result of
// the enable write, true also when the item has no enable bit.
// LayoutSetFunVIDEnable recomputes the checksum when "FunVIDEnableChecksum"
// is 1 and the bit was written.
bool LayoutSetFunVIDEnable(BYTE* buffer, DWORD length);
bool LayoutSetManuStringEnable(BYTE* buffer, DWORD length);
bool LayoutSetProdStringEnable(BYTE* buffer, DWORD length);
bool LayoutSetSeriStringEnable(BYTE* buffer, DWORD length);
bool LayoutSetContStringEnable(BYTE* buffer, DWORD length);

// The one-byte string-tag item ("StringTagAddrMode", ...); with its defaults
// it does not exist and the write fails.
bool LayoutSetStringTag(BYTE* buffer, DWORD length, const BYTE* tag);
// True when the tag is STRING_TAG_VALID: the byte at "StringTagAddr" under
// "StringTagMask" (read absolutely), replaced by the field's value when the
// codec reads the item.
bool LayoutIsStringTagSet(const BYTE* buffer, DWORD length);

// "PreOffset" of "Vendor Info M1" (default 0) as a signed number; 0 without
// a chip-type description.
INT LayoutGetPreOffset();
