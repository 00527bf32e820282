// What the vendor-info layout readers share: an item of the chip-type INI is
// a set of keys with their defaults, read into a field description and handed
// to the codec of the chip-type description g_pIcTypeIni on the caller's
// buffer.
//
// The codec works on 32-bit values; the helpers here take the caller's
// variable at its own width, so a chip-type INI that names a wider data mode
// than the variable can never write past it (a read keeps the low bits).
#pragma once

#include <string>

#include "config/ic_type_ini.h"
#include "config/user_ini.h"
#include "platform/win_types.h"

// Sections of the chip-type INI that describe the layout.
inline constexpr char kVendorInfoM1[] = "Vendor Info M1";
inline constexpr char kVendorInfoP2[] = "Vendor Info P2";
inline constexpr char kVendorInfoS2[] = "Vendor Info S2";

// The keys of a field item with their defaults. An empty key is not read: its
// default holds (the string tag and the full-speed product id have no
// checksum key, the LUN configuration byte takes its mask from the caller).
struct LayoutFieldKeys {
    std::string addrMode;
    std::string addr;
    std::string mask;
    std::string dataMode;
    std::string checksum;
    INT addrModeDefault;
    INT addrDefault;
    INT maskDefault;
    INT dataModeDefault;
};

// The keys of an enable bit; each defaults to 0 (no enable bit). An empty
// checksum key means no checksum.
struct LayoutEnableKeys {
    std::string mode;
    std::string addr;
    std::string mask;
    std::string checksum;
};

// One key of a section as a number; the default when the key is empty or
// missing.
DWORD LayoutKey(const CIniFile& ini, int section, const std::string& key, INT defaultValue);

// The field description of an item: address mode, address and data mode as
// their low 8 bits, the mask at full width, the checksum flag as its low 8
// bits.
VendorFieldDesc LayoutReadField(const CIniFile& ini, const char* section, const LayoutFieldKeys& keys);

// The enable-bit members of a description (mode, address, mask and the
// checksum flag in byChecksum), each as its low 8 bits.
VendorFieldDesc LayoutReadEnable(const CIniFile& ini, const char* section, const LayoutEnableKeys& keys);

// Reads the item of the section into *value, keeping as many low bits as the
// variable holds. False, with *value untouched, when there is no chip-type
// description or the codec does not read the field.
template <class T>
bool LayoutReadItem(const char* section, const LayoutFieldKeys& keys, const BYTE* buffer,
                    DWORD length, T* value) {
    if (g_pIcTypeIni == nullptr || value == nullptr) return false;
    const VendorFieldDesc field = LayoutReadField(*g_pIcTypeIni, section, keys);
    DWORD wide = 0;
    if (!g_pIcTypeIni->ReadField(buffer, length, field.byAddrMode, field.dwAddr, field.dwMask,
                                 field.byDataMode, &wide)) {
        return false;
    }
    *value = static_cast<T>(wide);
    return true;
}

// Writes *value into the item of the section with the item's checksum flag;
// the codec's result. False, writing nothing, without a chip-type
// description or a value.
template <class T>
bool LayoutWriteItem(const char* section, const LayoutFieldKeys& keys, BYTE* buffer, DWORD length,
                     const T* value) {
    if (g_pIcTypeIni == nullptr || value == nullptr) return false;
    const VendorFieldDesc field = LayoutReadField(*g_pIcTypeIni, section, keys);
    const DWORD wide = *value;
    return g_pIcTypeIni->WriteField(buffer, length, field.byAddrMode, field.dwAddr, field.dwMask,
                                    field.byDataMode, field.byChecksum, &wide);
}

// WriteEnableBit with the description's enable members; its result.
bool LayoutWriteEnable(const VendorFieldDesc& enable, BYTE* buffer, DWORD length);

// Writes the enable bit of the section's keys (WriteEnableBit, or
// WriteEnableBitChecksum when the keys name a checksum flag); its result, or
// false without a chip-type description.
bool LayoutWriteEnableItem(const char* section, const LayoutEnableKeys& keys, BYTE* buffer,
                           DWORD length);
