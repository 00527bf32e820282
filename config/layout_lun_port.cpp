/*
 * Finds LUN and port settings through section kVendorInfoP2 of the chip-type INI and reads or
 * writes them in the image buffer. Items that exist once use constant tables, while those per LUN
 * or port role get their key names built on each call. The setters for LUN configuration, port map
 * and LUN string mode write an enable item first, then the value, and return only the result of
 * the value. LUN display texts differ: they come from kVendorInfoS2 and never touch the image.
 */
#include "config/layout_lun_port.h"

#include <algorithm>

#include "config/layout_readers.h"
#include "config/text_convert.h"

namespace {

// The display field that a LUN text is placed into.
constexpr std::size_t kLunTextColumns = 16;

const LayoutEnableKeys kLunConfigEnable{"LUN FunEnableMode", "LUN FunEnableAddr", "LUN FunEnableMask", ""};
const LayoutEnableKeys kPortEnable{"PortEnableMode", "PortEnableAddr", "PortEnableMask", ""};
// This item has no value field; on and off are both expressed through the enable bit, as
// LayoutSetAllComboMode does.
const LayoutEnableKeys kAllCombo{"AllCombo Mode", "AllCombo Addr", "AllCombo Mask", ""};
const LayoutEnableKeys kLunStrEnable{"LunStr FunEnableMode", "LunStr FunEnableAddr",
                                     "LunStr FunEnableMask", ""};

// Absent by default, so the address 0 here is only a filler: the INI has to give an address mode
// before the item has a place.
const LayoutFieldKeys kTotalU3Port{"TotalU3Port AddrMode", "TotalU3Port Addr", "TotalU3Port Mask",
                                   "TotalU3Port DataMode", "", ADDRMODE_ABSENT, 0, 255, DATAMODE_NONE};
const LayoutFieldKeys kTotalU2Port{"TotalU2Port AddrMode", "TotalU2Port Addr", "TotalU2Port Mask",
                                   "TotalU2Port DataMode", "", ADDRMODE_ABSENT, 0, 255, DATAMODE_NONE};
const LayoutFieldKeys kLunStrMode{"LunStr AddrMode", "LunStr Addr", "LunStr Mask", "LunStr DataMode", "",
                                  ADDRMODE_ABSENT, 0, 255, DATAMODE_NONE};

// "LunAddr_0", "PortMask_3": the base word, an underscore and the index in
// decimal.
std::string IndexedKey(const char* base, BYTE index) {
    return std::string(base) + "_" + std::to_string(index);
}

// The LUN's configuration byte; its mask is the caller's.
LayoutFieldKeys LunConfigKeys(BYTE lun, BYTE mask) {
    // All LUNs share the address-mode and data-mode keys; only the address key carries the index,
    // as in "LunAddr_2". The caller's mask travels in the slot for the default mask.
    return {"LUN AddrMode", IndexedKey("LunAddr", lun), "", "LUN DataMode", "",
            ADDRMODE_ABSENT, 0, mask, DATAMODE_NONE};
}

LayoutFieldKeys PortKeys(BYTE role) {
    // Each role has its own mask key as well, so several roles can share one byte under different
    // masks.
    return {"Port AddrMode", IndexedKey("PortAddr", role), IndexedKey("PortMask", role), "Port DataMode", "",
            ADDRMODE_ABSENT, 0, 255, DATAMODE_NONE};
}

BYTE SwappedEnableMode(BYTE mode) {
    if (mode == ENABLEMODE_SET) return ENABLEMODE_CLEAR;
    if (mode == ENABLEMODE_CLEAR) return ENABLEMODE_SET;
    // Other modes pass unchanged, so an item without an enable bit does not gain one.
    return mode;
}

// "Mode1_Lun0_Str" and the like.
std::string ModeLunKey(BYTE mode, BYTE lun, const char* member) {
    return "Mode" + std::to_string(mode) + "_Lun" + std::to_string(lun) + "_" + member;
}

}  // namespace

// Works on this object's own description rather than on g_pIcTypeIni. LayoutSetLunStrMode calls it
// before it writes the mode.
bool CUserIni::SetLunStrEnable(BYTE* buffer, DWORD length) const {
    return LayoutWriteEnable(LayoutReadEnable(*this, kVendorInfoP2, kLunStrEnable), buffer, length);
}

bool LayoutGetLunAddr(const BYTE* buffer, DWORD length, BYTE lun, BYTE* addr) {
    if (g_pIcTypeIni == nullptr) return false;
    // Only the address part of the description is used and the LUN's byte is never read, so the
    // mask can be 0.
    const VendorFieldDesc field = LayoutReadField(*g_pIcTypeIni, kVendorInfoP2, LunConfigKeys(lun, 0));
    BYTE position = static_cast<BYTE>(field.dwAddr);
    BYTE offset = 0;
    // A relative address is moved by the configuration offset found in the image. When that offset
    // cannot be had, the address from the INI is returned unmoved, and the result is still true.
    if (field.byAddrMode == ADDRMODE_RELATIVE && g_pIcTypeIni->GetConfigOffset(buffer, length, &offset)) {
        // The sum is kept to one byte: 0xF0 plus 0x20 gives 0x10.
        position = static_cast<BYTE>(position + offset);
    }
    if (addr != nullptr) *addr = position;
    return true;
}

bool LayoutGetLunConfig(const BYTE* buffer, DWORD length, BYTE lun, BYTE mask, BYTE* value) {
    return LayoutReadItem(kVendorInfoP2, LunConfigKeys(lun, mask), buffer, length, value);
}

bool LayoutSetLunConfig(BYTE* buffer, DWORD length, BYTE lun, BYTE mask, const BYTE* value) {
    // The result is not checked, so the value is written even when the enable write fails, and the
    // enable bit stays written when the value then fails.
    LayoutWriteEnableItem(kVendorInfoP2, kLunConfigEnable, buffer, length);
    return LayoutWriteItem(kVendorInfoP2, LunConfigKeys(lun, mask), buffer, length, value);
}

bool LayoutGetPortMap(const BYTE* buffer, DWORD length, BYTE role, BYTE* value) {
    return LayoutReadItem(kVendorInfoP2, PortKeys(role), buffer, length, value);
}

bool LayoutSetPortMap(BYTE* buffer, DWORD length, BYTE role, const BYTE* value) {
    LayoutWriteEnableItem(kVendorInfoP2, kPortEnable, buffer, length);
    return LayoutWriteItem(kVendorInfoP2, PortKeys(role), buffer, length, value);
}

bool LayoutSetTotalU3Port(BYTE* buffer, DWORD length, const BYTE* value) {
    return LayoutWriteItem(kVendorInfoP2, kTotalU3Port, buffer, length, value);
}

bool LayoutSetTotalU2Port(BYTE* buffer, DWORD length, const BYTE* value) {
    return LayoutWriteItem(kVendorInfoP2, kTotalU2Port, buffer, length, value);
}

bool LayoutSetAllComboMode(BYTE* buffer, DWORD length, const BYTE* on) {
    if (g_pIcTypeIni == nullptr || on == nullptr) return false;
    VendorFieldDesc combo = LayoutReadEnable(*g_pIcTypeIni, kVendorInfoP2, kAllCombo);
    // Switching off does the opposite of what the INI says for on, so bits that are active when
    // clear work too: ENABLEMODE_CLEAR becomes ENABLEMODE_SET. The change is made in a local copy,
    // not in the INI.
    if (*on == 0) combo.byEnableMode = SwappedEnableMode(combo.byEnableMode);
    return LayoutWriteEnable(combo, buffer, length);
}

bool LayoutGetLunStrMode(const BYTE* buffer, DWORD length, BYTE* value) {
    return LayoutReadItem(kVendorInfoP2, kLunStrMode, buffer, length, value);
}

bool LayoutSetLunStrMode(BYTE* buffer, DWORD length, const BYTE* value) {
    // Needed here because the next line calls a member through the pointer.
    if (g_pIcTypeIni == nullptr) return false;
    g_pIcTypeIni->SetLunStrEnable(buffer, length);
    return LayoutWriteItem(kVendorInfoP2, kLunStrMode, buffer, length, value);
}

bool LayoutGetModeLunString(BYTE mode, BYTE lun, std::wstring& text) {
    if (g_pIcTypeIni == nullptr) return false;
    const int section = g_pIcTypeIni->FindSection(kVendorInfoS2);
    std::wstring lunText = AnsiToCString(g_pIcTypeIni->GetValueAt(section, ModeLunKey(mode, lun, "Str"), ""));
    // Without a "Pos" key the column is 16, which leaves no room for the LUN text. The cast keeps
    // the low eight bits, so "-1" becomes 255 and has the same effect.
    const std::size_t column =
        static_cast<BYTE>(g_pIcTypeIni->GetIntAt(section, static_cast<INT>(kLunTextColumns),
                                                  ModeLunKey(mode, lun, "Pos")));
    // The test comes before the subtraction because an unsigned result would wrap to a huge width
    // for columns above 16.
    const std::size_t width = column >= kLunTextColumns ? 0 : kLunTextColumns - column;
    // Pads or cuts as needed: at column 4 the width is 12, so "SD" gains ten blanks and a text of
    // 20 characters loses eight.
    lunText.resize(width, L' ');
    // Keeps the caller's text up to the column and replaces the rest: "ABCDEFGH" with "SD" at
    // column 4 becomes "ABCDSD" and ten blanks. A text shorter than the column is not padded, so
    // "AB" gives 14 characters in all.
    text = text.substr(0, std::min(column, text.size())) + lunText;
    return true;
}
