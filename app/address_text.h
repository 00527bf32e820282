// The number rules of the command line's address texts. Both rules read a
// text that starts with "0x" (either case) as hexadecimal; they differ for a
// text without it: the hex rule reads "CC" as 0xCC, the decimal rule reads
// "204" as 0xCC.
#pragma once

#include <cstdint>
#include <string>

// A hexadecimal scan after an optional "0x": false, with the value
// unchanged, when no hexadecimal digit follows.
bool ScanHex(const std::wstring& text, int& value);
// The hex rule: "0x" then the scan; else a signed 32-bit hexadecimal number
// up to the first non-digit, held at the 32-bit limits; an empty text
// leaves the value.
void HexRule(const std::wstring& text, int& value);
// The decimal rule: "0x" then the scan; else the decimal value of the
// leading digits (blanks and a sign before them), held at the 32-bit limits;
// an empty text gives 0.
void DecimalRule(const std::wstring& text, int& value);
// The undotted "-m" text as a 64-bit hexadecimal number (an optional "0x",
// up to the first non-digit; 0 for an empty text).
std::uint64_t HexText64(const std::wstring& text);
