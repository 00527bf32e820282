/*
 * Ties each identity item to the INI keys that describe where it lies in the image, and leaves the
 * access itself to the shared layout readers and writers. Constant tables hold the key names and,
 * for fields, the defaults; the public functions pick a table and mostly pass through GetId, SetId
 * or SetEnable, which fix the section to kVendorInfoM1. The string-tag test and the pre-offset use
 * g_pIcTypeIni directly, so they check it for null themselves.
 */
#include "config/layout_identity.h"

#include "config/layout_readers.h"

namespace {

// The identity items default to absolute 16-bit big-endian fields under a
// one-byte mask.
constexpr INT kIdAddrMode = ADDRMODE_ABSOLUTE;
constexpr INT kIdMask = 255;
constexpr INT kIdDataMode = DATAMODE_WORD_BE;

// The key names come first, then the defaults in the order address mode, address, mask, data mode.
// Without keys the vendor id is therefore looked for at offset 2.
const LayoutFieldKeys kVid{"VID AddrMode", "VID Addr", "VID Mask", "VID DataMode", "VID Checksum",
                           kIdAddrMode, 2, kIdMask, kIdDataMode};
// The product ids have no checksum key of their own and follow the vendor id's. All three speeds
// default to address 4, so without address keys they share one field, and writing one changes what
// the others return.
const LayoutFieldKeys kSsPid{"SSPID AddrMode", "SSPID Addr", "SSPID Mask", "SSPID DataMode",
                             "VID Checksum", kIdAddrMode, 4, kIdMask, kIdDataMode};
const LayoutFieldKeys kHsPid{"HSPID AddrMode", "HSPID Addr", "HSPID Mask", "HSPID DataMode",
                             "VID Checksum", kIdAddrMode, 4, kIdMask, kIdDataMode};
// A full-speed product id write never recomputes the checksum.
const LayoutFieldKeys kFsPid{"FSPID AddrMode", "FSPID Addr", "FSPID Mask", "FSPID DataMode", "",
                             kIdAddrMode, 4, kIdMask, kIdDataMode};
const LayoutFieldKeys kFwVersion{"FWVER AddrMode", "FWVER Addr", "FWVER Mask", "FWVER DataMode", "",
                                 kIdAddrMode, 9, kIdMask, kIdDataMode};
// No blank before the member names here; the defaults make the item absent.
const LayoutFieldKeys kStringTag{"StringTagAddrMode", "StringTagAddr", "StringTagMask",
                                 "StringTagDataMode", "", 0, 255, 0, DATAMODE_NONE};

// Enable tables carry key names only, in the order mode, address, mask, checksum; unlike the field
// tables they state no defaults.
const LayoutEnableKeys kFunVidEnable{"FunVIDEnableMode", "FunVIDEnableAddr", "FunVIDEnableMask",
                                     "FunVIDEnableChecksum"};
const LayoutEnableKeys kManuStringEnable{"ManuStringEnableMode", "ManuStringEnableAddr",
                                         "ManuStringEnableMask", ""};
const LayoutEnableKeys kProdStringEnable{"ProdStringEnableMode", "ProdStringEnableAddr",
                                         "ProdStringEnableMask", ""};
const LayoutEnableKeys kSeriStringEnable{"SeriStringEnableMode", "SeriStringEnableAddr",
                                         "SeriStringEnableMask", ""};
const LayoutEnableKeys kContStringEnable{"ContStringEnableMode", "ContStringEnableAddr",
                                         "ContStringEnableMask", ""};

bool GetId(const LayoutFieldKeys& keys, const BYTE* buffer, DWORD length, WORD* value) {
    return LayoutReadItem(kVendorInfoM1, keys, buffer, length, value);
}

// Whether a write also recomputes the checksum depends on the key named in the table, not on the
// caller, so a setter's behaviour changes with its table.
bool SetId(const LayoutFieldKeys& keys, BYTE* buffer, DWORD length, const WORD* value) {
    return LayoutWriteItem(kVendorInfoM1, keys, buffer, length, value);
}

bool SetEnable(const LayoutEnableKeys& keys, BYTE* buffer, DWORD length) {
    return LayoutWriteEnableItem(kVendorInfoM1, keys, buffer, length);
}

}  // namespace

bool LayoutGetVID(const BYTE* buffer, DWORD length, WORD* value) {
    return GetId(kVid, buffer, length, value);
}

bool LayoutGetSSPID(const BYTE* buffer, DWORD length, WORD* value) {
    return GetId(kSsPid, buffer, length, value);
}

bool LayoutGetHSPID(const BYTE* buffer, DWORD length, WORD* value) {
    return GetId(kHsPid, buffer, length, value);
}

bool LayoutGetFSPID(const BYTE* buffer, DWORD length, WORD* value) {
    return GetId(kFsPid, buffer, length, value);
}

bool LayoutGetFwVersion(const BYTE* buffer, DWORD length, WORD* value) {
    return GetId(kFwVersion, buffer, length, value);
}

bool LayoutSetVID(BYTE* buffer, DWORD length, const WORD* value) {
    return SetId(kVid, buffer, length, value);
}

bool LayoutSetSSPID(BYTE* buffer, DWORD length, const WORD* value) {
    return SetId(kSsPid, buffer, length, value);
}

bool LayoutSetHSPID(BYTE* buffer, DWORD length, const WORD* value) {
    return SetId(kHsPid, buffer, length, value);
}

// Leaves the checksum as it was. A caller that needs the checksum to cover this field should write
// it before an item that recomputes it.
bool LayoutSetFSPID(BYTE* buffer, DWORD length, const WORD* value) {
    return SetId(kFsPid, buffer, length, value);
}

// Takes no value, as do the other enable setters: the mode in the INI decides what is done to the
// bit.
bool LayoutSetFunVIDEnable(BYTE* buffer, DWORD length) {
    return SetEnable(kFunVidEnable, buffer, length);
}

bool LayoutSetManuStringEnable(BYTE* buffer, DWORD length) {
    return SetEnable(kManuStringEnable, buffer, length);
}

bool LayoutSetProdStringEnable(BYTE* buffer, DWORD length) {
    return SetEnable(kProdStringEnable, buffer, length);
}

bool LayoutSetSeriStringEnable(BYTE* buffer, DWORD length) {
    return SetEnable(kSeriStringEnable, buffer, length);
}

bool LayoutSetContStringEnable(BYTE* buffer, DWORD length) {
    return SetEnable(kContStringEnable, buffer, length);
}

// Calls the writer directly because the tag is a single byte, while SetId takes a WORD.
bool LayoutSetStringTag(BYTE* buffer, DWORD length, const BYTE* tag) {
    return LayoutWriteItem(kVendorInfoM1, kStringTag, buffer, length, tag);
}

bool LayoutIsStringTagSet(const BYTE* buffer, DWORD length) {
    if (g_pIcTypeIni == nullptr) return false;
    // An INI that gives only the tag's address and mask still names the
    // byte; the field, when the codec reads it, has the last word.
    const VendorFieldDesc field = LayoutReadField(*g_pIcTypeIni, kVendorInfoM1, kStringTag);
    // This first reading uses the address as it stands, whatever the address mode. When the INI
    // gives no mask, the default of 0 selects no bits.
    DWORD tag = ReadMaskedBits(buffer, length, field.dwAddr, static_cast<BYTE>(field.dwMask));
    // The result can be ignored: a failed read leaves the tag as the line above set it, and a
    // successful one replaces it.
    LayoutReadItem(kVendorInfoM1, kStringTag, buffer, length, &tag);
    // Only the exact value counts: a tag of 6 is set, while 5 or another nonzero value is not.
    return tag == STRING_TAG_VALID;
}

INT LayoutGetPreOffset() {
    if (g_pIcTypeIni == nullptr) return 0;
    const int section = g_pIcTypeIni->FindSection(kVendorInfoM1);
    // A missing section gives index -1, which GetIntAt answers with the default 0. The cast
    // restores the sign: "-16" is read as 4294967280 and returned as -16.
    return static_cast<INT>(g_pIcTypeIni->GetIntAt(section, 0, "PreOffset"));
}
