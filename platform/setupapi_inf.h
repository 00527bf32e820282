// SetupAPI's INF file calls: an INF opened whole, then its sections read
// line by line and field by field, as SetupAPI reads them.
//
// The grammar kept: "[section]" headers (names ignore case; a section given
// twice is one section), lines "key = field, field, ..." or lines of fields
// without a key, ';' starting a comment outside quotes, '\' at the end of a
// line continuing it, "quoted" fields with "" for a quote, blanks and tabs
// around fields dropped, %name% replaced from [Strings] (%% is a '%'). A
// file is ANSI (Windows-1252) unless it starts with a UTF-16LE or UTF-8
// byte-order mark; lines end in CR LF, LF or CR.
#pragma once

#include "platform/win_types.h"

using HINF = HANDLE;
using PWSTR = wchar_t*;
using PUINT = UINT*;

struct INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
};
using PINFCONTEXT = INFCONTEXT*;

constexpr DWORD INF_STYLE_OLDNT = 0x1;
constexpr DWORD INF_STYLE_WIN4 = 0x2;

constexpr DWORD ERROR_EXPECTED_SECTION_NAME = 0xE0000000;
constexpr DWORD ERROR_BAD_SECTION_NAME_LINE = 0xE0000001;
constexpr DWORD ERROR_WRONG_INF_STYLE = 0xE0000100;
constexpr DWORD ERROR_SECTION_NOT_FOUND = 0xE0000101;
constexpr DWORD ERROR_LINE_NOT_FOUND = 0xE0000102;

// Only INF_STYLE_WIN4 is offered: the file needs a [Version] section whose
// "Signature" is "$Windows NT$", "$Chicago$" or "$Windows 95$" (else
// ERROR_WRONG_INF_STYLE). infClass, when given, must equal the "Class" of
// [Version]. A missing file fails as CreateFileW does; text before the
// first section or a header without its ']' fails with the line number in
// *errorLine (when given). INVALID_HANDLE_VALUE on failure.
HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, PUINT errorLine);
void SetupCloseInfFile(HINF inf);
// The first line of the section, or with a key the first line of that key.
BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, PINFCONTEXT context);
// The line after contextIn's in the same section (contextOut may be the same).
BOOL SetupFindNextLine(const INFCONTEXT* contextIn, PINFCONTEXT contextOut);
// Field 0 is the line's key (the first field of a line without one), 1 on
// its fields. bufferSize counts characters with the terminating NUL; with a
// null buffer only *requiredSize is set. ERROR_INSUFFICIENT_BUFFER when it
// does not fit, ERROR_INVALID_PARAMETER past the last field.
BOOL SetupGetStringFieldW(const INFCONTEXT* context, DWORD fieldIndex, PWSTR buffer, DWORD bufferSize,
                          PDWORD requiredSize);
// The number of fields after the key.
DWORD SetupGetFieldCount(const INFCONTEXT* context);
