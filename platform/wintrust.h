// Signature verification: WinVerifyTrust with the generic Authenticode
// action over a file's signature record (image_file.h).
//
// A file verifies when it is an image of ours whose signature record covers
// its bytes. A file without a record (or that is no image at all) gives
// TRUST_E_NOSIGNATURE; a record that does not match the bytes, or an image
// that does not parse, gives TRUST_E_BAD_DIGEST. Which signers to accept is
// the caller's policy: platform::GetVerifiedSigner tells who signed a file
// that verifies.
#pragma once

#include <string>

#include "platform/win_types.h"

constexpr LONG TRUST_E_PROVIDER_UNKNOWN = static_cast<LONG>(0x800B0001u);
constexpr LONG TRUST_E_SUBJECT_FORM_UNKNOWN = static_cast<LONG>(0x800B0003u);
constexpr LONG TRUST_E_SUBJECT_NOT_TRUSTED = static_cast<LONG>(0x800B0004u);
constexpr LONG TRUST_E_NOSIGNATURE = static_cast<LONG>(0x800B0100u);
constexpr LONG TRUST_E_BAD_DIGEST = static_cast<LONG>(0x80096010u);

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

constexpr DWORD WTD_UI_ALL = 1;
constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_NONE = 0;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_IGNORE = 0;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    const GUID* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        void* pOther;  // catalog, blob, signer and certificate choices: not supported
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    void* pSignatureSettings;
};

// 0 when the file verifies, else a TRUST_E_* code or an HRESULT made from a
// Win32 code (a missing file, a bad argument); the last error is set to the
// same value. hwnd is ignored: no UI is ever shown.
LONG WinVerifyTrust(HWND hwnd, GUID* action, LPVOID data);

namespace platform {

// The signer of a file that verifies; the result is WinVerifyTrust's for the
// file, and *signer is set only when it is 0.
LONG GetVerifiedSigner(const std::wstring& path, std::wstring* signer);

}  // namespace platform
