// File version information: GetFileVersionInfoSizeW, GetFileVersionInfoW and
// VerQueryValueW over a file's version record.
//
// The record comes from the file's image (image_file.h), or, for the running
// program file itself (Process::ImagePath()), from the build: the program's
// FileVersion is the project version it was built with, in US English,
// Unicode (0409/04B0). A file without a record fails with
// ERROR_RESOURCE_TYPE_NOT_FOUND, a missing one with the error of opening it.
//
// The block GetFileVersionInfoW fills is our own layout; only VerQueryValueW
// reads it. It is self-describing and bounded, so a block that was cut short
// (a buffer smaller than GetFileVersionInfoSizeW said, which Windows fills as
// far as it goes) answers only what lies inside it.
#pragma once

#include "platform/win_types.h"

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000u;
constexpr DWORD VOS_NT_WINDOWS32 = 0x00040004u;
constexpr DWORD VFT_APP = 1;
constexpr DWORD VFT_DRV = 3;
constexpr DWORD VFT2_DRV_SYSTEM = 7;

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;  // major << 16 | minor
    DWORD dwFileVersionLS;  // build << 16 | revision
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

// The size of the version block of a file, 0 with the last error set when it
// has none. *handle is set to 0.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies the block, at most `size` bytes of it.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);
// "\" gives the VS_FIXEDFILEINFO (*length in bytes), "\VarFileInfo\Translation"
// the language / code-page pairs (*length in bytes), and
// "\StringFileInfo\040904b0\FileVersion" the text (*length in characters,
// the terminator included). Names ignore case.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);
