// Resources of the program's own module: the table built into the program
// (resources/default_images.h holds the BINARY ones). Only the program's
// module carries resources; a module loaded from a file has none.
//
// As on Windows: FindResourceW takes a module (null or GetModuleHandleW(null)
// for the program's own),
// a name and a type, each a text or an integer id made by MAKEINTRESOURCEW;
// texts compare without regard to case, and "#123" names id 123.
// LoadResource gives the resource's data, SizeofResource its length and
// LockResource the address of its bytes, which stay valid while the
// program runs and are never written.
#pragma once

#include "platform/win_types.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(id)); }

// Null with ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_RESOURCE_NAME_NOT_FOUND
// when the program has no such resource; ERROR_RESOURCE_DATA_NOT_FOUND for
// any other module; ERROR_INVALID_PARAMETER for a null name or type.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// Null with ERROR_INVALID_HANDLE for a resource FindResourceW did not give.
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// 0 with ERROR_INVALID_HANDLE for a resource FindResourceW did not give.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// The first byte of the loaded resource; null for null.
LPVOID LockResource(HGLOBAL data);
