// Narrow and wide text as the program sees them.
//
// A narrow text is bytes in Windows-1252, this port's "ANSI code page": one
// byte is one character, as the image formats and the INI files assume. Wide
// text is std::wstring in memory. The conversions follow the Windows calls'
// contract (size protocol, last error) so the program's buffer handling runs
// unchanged.
#pragma once

#include <string>

#include "platform/win_types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Converts narrow text of the code page (CP_ACP or 1252, or CP_UTF8) to wide
// text. srcLen -1 converts up to and including the terminator; dstLen 0
// returns the size needed. Returns the units written, or 0 with
// ERROR_INSUFFICIENT_BUFFER (the buffer holds what fit) or
// ERROR_INVALID_PARAMETER (bad pointers or lengths, another code page).
// The flags change nothing for these code pages.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);

// The reverse. A character the code page lacks becomes defaultChar[0] (or
// '?') and sets *usedDefault; for CP_UTF8 both must be null, as on Windows.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault);

namespace platform {

constexpr UINT kAnsiCodePage = 1252;

// One Windows-1252 byte as a wide character. The five bytes the code page
// leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become U+0081 and so on,
// as Windows maps them.
wchar_t AnsiCharToWide(char c);
// One wide character as a Windows-1252 byte; false when it has none.
bool WideCharToAnsi(wchar_t c, char& out);

std::wstring AnsiToWide(const std::string& text);
// Characters without a Windows-1252 byte become '?'.
std::string WideToAnsi(const std::wstring& text);

// Case mapping of the letters Windows-1252 holds: ASCII, Latin-1 and the
// pairs Š/š, Œ/œ, Ž/ž, Ÿ/ÿ. ß, µ and every other character stay as they are.
wchar_t UpperWide(wchar_t c);
wchar_t LowerWide(wchar_t c);
std::wstring UpperWide(std::wstring text);
std::wstring LowerWide(std::wstring text);

// ASCII letters only; bytes above 0x7F stay as they are.
std::string UpperAscii(std::string text);
std::string LowerAscii(std::string text);

}  // namespace platform
