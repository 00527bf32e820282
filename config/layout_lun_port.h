// LUN and port items of an image as section "Vendor Info P2" of the chip-type
// INI lays them out (the configuration byte of each card-reader LUN, the LUN
// text mode, the all-combo switch, the port number of each port role and the
// port totals), and the LUN texts of section "Vendor Info S2" that the
// detail editor shows.
//
// Every operation works on g_pIcTypeIni and the caller's buffer and length;
// without a chip-type description every operation fails and changes nothing.
// Field writes never recompute the image checksum. Where an item has an
// enable bit, it is written before the field, whether or not the field write
// then succeeds. The field items default to absent (address and data mode
// 255): a chip-type INI must give both for an item to be read or written.
#pragma once

#include <string>

#include "platform/win_types.h"

// Position of the LUN's configuration byte ("LunAddr_<lun>"), moved by the
// configuration offset modulo 256 when "LUN AddrMode" is 115 and the image
// has one. Stored when addr is not null; true.
bool LayoutGetLunAddr(const BYTE* buffer, DWORD length, BYTE lun, BYTE* addr);

// The LUN's configuration byte under the caller's mask.
bool LayoutGetLunConfig(const BYTE* buffer, DWORD length, BYTE lun, BYTE mask, BYTE* value);
// Writes the LUN configuration enable, then the bits; the field write's
// result.
bool LayoutSetLunConfig(BYTE* buffer, DWORD length, BYTE lun, BYTE mask, const BYTE* value);

// The port number of a port role ("PortAddr_<role>", "PortMask_<role>").
bool LayoutGetPortMap(const BYTE* buffer, DWORD length, BYTE role, BYTE* value);
// Writes the port assignment enable, then the number; the field write's
// result.
bool LayoutSetPortMap(BYTE* buffer, DWORD length, BYTE role, const BYTE* value);

// The USB 3 and USB 2 port totals.
bool LayoutSetTotalU3Port(BYTE* buffer, DWORD length, const BYTE* value);
bool LayoutSetTotalU2Port(BYTE* buffer, DWORD length, const BYTE* value);

// Switching on (*on not 0) writes the in-force state of "AllCombo Mode",
// switching off the opposite one (modes 11 and 12 exchanged); any other mode
// writes nothing. The enable write's result.
bool LayoutSetAllComboMode(BYTE* buffer, DWORD length, const BYTE* on);

// The LUN text mode ("LunStr ..." keys).
bool LayoutGetLunStrMode(const BYTE* buffer, DWORD length, BYTE* value);
// Writes the LUN text mode enable, then the mode; the field write's result.
bool LayoutSetLunStrMode(BYTE* buffer, DWORD length, const BYTE* value);

// Places the text of "Mode<mode>_Lun<lun>_Str" into the caller's text at the
// column "Mode<mode>_Lun<lun>_Pos" (default 16) of a 16-character display
// field: the caller's first column characters, then the LUN text cut or
// space-padded to the rest of the field. True.
bool LayoutGetModeLunString(BYTE mode, BYTE lun, std::wstring& text);
