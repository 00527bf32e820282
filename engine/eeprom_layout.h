// The built-in image layouts of the EEPROM and e-fuse chip classes, used by
// their field accessors when the chip-type INI describes no layout of its
// own.
//
// USB EEPROM image (also the vendor area of a USB flash image), C being
// byte 8, the configuration offset, and every position from C taken modulo
// 256:
//   0-1 signature word (high byte first), 2-3 vendor id and 4-5 product id
//   (high byte first), byte 7 bits 7-4 the LUN string mode, 9 up to C the
//   string area, C-28 / C-20 / C-4 the SCSI inquiry vendor (8), product (16)
//   and revision (4) texts padded with blanks, C+0, 1, 2, 6, 10 the
//   configuration bytes of LUN 0-4.
// PCIe EEPROM image: 0C 00 0C AA, vendor id low byte at 4 and high at 8,
// product id low at 12 and high at 16.
// E-fuse block: USB vendor id at 0-1 and product id at 2-3, PCIe at 1-2 and
// 3-4, low byte first.
//
// The functions only ever touch bytes inside the image they are given: a
// field that does not lie wholly inside it reads as it would without an
// image (0xFFFF, empty text, 255) and is not written (a setter that answers
// gives 0).
#pragma once

#include <string>

#include "config/eestr_format.h"
#include "platform/win_types.h"

namespace usb_image_layout {

// The string area of the image, as the object's string part parses it.
constexpr BYTE kStringAreaStart = 9;
constexpr BYTE kConfigOffsetByte = 8;

WORD GetVID(const BYTE* image, DWORD length);
WORD GetPID(const BYTE* image, DWORD length);
void SetVID(BYTE* image, DWORD length, WORD value);
void SetPID(BYTE* image, DWORD length, WORD value);

// Main strings 0 (manufacturer), 1 (product), 2 (serial number) and the
// indexed strings, through the object's string part.
std::wstring GetMainString(CEestrFormat& strings, const BYTE* image, DWORD length, int which);
int SetUsbStrings(CEestrFormat& strings, BYTE* image, DWORD length, const std::wstring& manufacturer,
                  const std::wstring& product, const std::wstring& serialNumber);
std::wstring GetLunProdString(CEestrFormat& strings, const BYTE* image, DWORD length, BYTE index);
// 1 whether or not the strings fitted; a build that does not fit leaves the
// image as it was.
int SetLunProdString(CEestrFormat& strings, BYTE* image, DWORD length, BYTE index, const std::wstring& text);

enum class Inquiry { Vendor, Product, Revision };
std::wstring GetInquiry(const BYTE* image, DWORD length, Inquiry field);
int SetInquiry(BYTE* image, DWORD length, Inquiry field, const std::wstring& text);

BYTE GetLunStrMode(const BYTE* image, DWORD length);
void SetLunStrMode(BYTE* image, DWORD length, BYTE mode);
BYTE GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask);
void SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value);

// One of the six signature words.
bool CheckImage(const BYTE* image, DWORD length);

}  // namespace usb_image_layout

namespace pcie_eeprom_layout {

WORD GetVID(const BYTE* image, DWORD length);
WORD GetPID(const BYTE* image, DWORD length);
void SetVID(BYTE* image, DWORD length, WORD value);
void SetPID(BYTE* image, DWORD length, WORD value);
// At least 4 bytes, starting 0C 00 0C AA.
bool CheckImage(const BYTE* image, DWORD length);

}  // namespace pcie_eeprom_layout

namespace efuse_layout {

// A little-endian word at `position`: the USB block keeps the vendor id at
// 0 and the product id at 2, the PCIe block at 1 and 3.
constexpr DWORD kUsbVid = 0, kUsbPid = 2, kPcieVid = 1, kPciePid = 3;
WORD GetWord(const BYTE* image, DWORD length, DWORD position);
void SetWord(BYTE* image, DWORD length, DWORD position, WORD value);

}  // namespace efuse_layout
