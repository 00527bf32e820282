/*
 * Turns named INI keys into VendorFieldDesc values and applies enable bits to an image. Both
 * readers find their section once and fetch each value through LayoutKey, so defaults are handled
 * in one place. LayoutWriteEnableItem goes from key names to the finished write, while
 * LayoutWriteEnable takes a description already read.
 */
#include "config/layout_readers.h"

// A negative default wraps in the cast: -1 comes back as 0xFFFFFFFF, which as a mask has all 32
// bits set.
DWORD LayoutKey(const CIniFile& ini, int section, const std::string& key, INT defaultValue) {
    if (key.empty()) return static_cast<DWORD>(defaultValue);
    return ini.GetIntAt(section, defaultValue, key);
}

VendorFieldDesc LayoutReadField(const CIniFile& ini, const char* section, const LayoutFieldKeys& keys) {
    const int index = ini.FindSection(section);
    VendorFieldDesc field;
    field.byAddrMode = static_cast<BYTE>(LayoutKey(ini, index, keys.addrMode, keys.addrModeDefault));
    // An INI address of 0x120 ends up as 0x20 here.
    field.dwAddr = static_cast<BYTE>(LayoutKey(ini, index, keys.addr, keys.addrDefault));
    field.dwMask = LayoutKey(ini, index, keys.mask, keys.maskDefault);
    field.byDataMode = static_cast<BYTE>(LayoutKey(ini, index, keys.dataMode, keys.dataModeDefault));
    field.byChecksum = static_cast<BYTE>(LayoutKey(ini, index, keys.checksum, 0));
    return field;
}

VendorFieldDesc LayoutReadEnable(const CIniFile& ini, const char* section, const LayoutEnableKeys& keys) {
    const int index = ini.FindSection(section);
    VendorFieldDesc enable;
    enable.byEnableMode = static_cast<BYTE>(LayoutKey(ini, index, keys.mode, 0));
    enable.dwEnableAddr = static_cast<BYTE>(LayoutKey(ini, index, keys.addr, 0));
    enable.byEnableMask = static_cast<BYTE>(LayoutKey(ini, index, keys.mask, 0));
    enable.byChecksum = static_cast<BYTE>(LayoutKey(ini, index, keys.checksum, 0));
    return enable;
}

bool LayoutWriteEnable(const VendorFieldDesc& enable, BYTE* buffer, DWORD length) {
    return WriteEnableBit(buffer, length, enable.byEnableMode, enable.dwEnableAddr, enable.byEnableMask);
}

bool LayoutWriteEnableItem(const char* section, const LayoutEnableKeys& keys, BYTE* buffer,
                           DWORD length) {
    if (g_pIcTypeIni == nullptr) return false;
    const VendorFieldDesc enable = LayoutReadEnable(*g_pIcTypeIni, section, keys);
    // The key's name decides, not its value: a checksum key that is named but missing from the INI
    // still takes the checksum call, with flag 0.
    if (keys.checksum.empty()) return LayoutWriteEnable(enable, buffer, length);
    return WriteEnableBitChecksum(buffer, length, enable.byEnableMode, enable.byChecksum,
                                  enable.dwEnableAddr, enable.byEnableMask);
}
