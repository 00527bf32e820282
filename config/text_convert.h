// Conversions between the program's wide text and its narrow text in the ANSI
// code page (Windows-1252 here: one byte is one character, as the image and
// INI formats assume), and the hexadecimal field reader of the editors.
#pragma once

#include <string>

#include "platform/win_types.h"

// The most a conversion holds: the rest of a longer text is cut off.
constexpr std::size_t kMaxConvertedUnits = 1023;

// All bytes of the narrow text as wide text, at most 1023 units, up to the
// first zero unit.
std::wstring AnsiToCString(const std::string& text);

// All characters of the wide text in the ANSI code page, at most 1023 bytes,
// up to the first zero byte. A character the code page lacks becomes '?'.
std::string CStringToAnsi(const std::wstring& text);

// The value of the first four characters (all of them when fewer) read as
// hexadecimal digits, most significant first; any other character counts 0.
WORD HexTextToWord(const std::wstring& text);
