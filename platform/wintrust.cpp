/*
 * Turns the parse and signature state of an image into the trust codes of the wintrust API.
 * WinVerifyTrust checks the caller's structures, loads the image by handle or by path and passes
 * it to Verify; GetVerifiedSigner loads by path, calls Verify directly and also receives the
 * signer. No state is kept between calls.
 */
#include "platform/wintrust.h"

#include "platform/image_file.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

// Zero stays zero; otherwise the low 16 bits go under the Win32 facility: 87 (0x57) becomes
// 0x80070057, which is negative as a LONG.
LONG HresultFromWin32(DWORD code) {
    return code == 0 ? 0 : static_cast<LONG>((code & 0xFFFFu) | 0x80070000u);
}

// The order matters: a read error comes before any parse result, and the signer is written only
// after every check has passed.
LONG Verify(const platform::ImageFile& image, std::wstring* signer) {
    if (image.error != ERROR_SUCCESS) return HresultFromWin32(image.error);
    if (image.parse == platform::ImageParse::NotAnImage) return TRUST_E_NOSIGNATURE;
    if (image.parse == platform::ImageParse::Malformed) return TRUST_E_BAD_DIGEST;
    if (!image.record.signature) return TRUST_E_NOSIGNATURE;
    if (!image.record.signature->valid) return TRUST_E_BAD_DIGEST;
    if (signer) *signer = image.record.signature->signer;
    return 0;
}

LONG Result(LONG code) {
    SetLastError(static_cast<DWORD>(code));
    return code;
}

}  // namespace

LONG WinVerifyTrust(HWND, GUID* action, LPVOID data) {
    if (action == nullptr || !(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) return Result(TRUST_E_PROVIDER_UNKNOWN);
    auto* trust = static_cast<WINTRUST_DATA*>(data);
    if (trust == nullptr || trust->cbStruct < sizeof(WINTRUST_DATA))
        return Result(HresultFromWin32(ERROR_INVALID_PARAMETER));
    // Closing the state of an earlier verify holds nothing to release here.
    if (trust->dwStateAction == WTD_STATEACTION_CLOSE) {
        trust->hWVTStateData = nullptr;
        return Result(0);
    }
    if (trust->dwUnionChoice != WTD_CHOICE_FILE) return Result(HresultFromWin32(ERROR_NOT_SUPPORTED));
    const WINTRUST_FILE_INFO* file = trust->pFile;
    if (file == nullptr || file->cbStruct < sizeof(WINTRUST_FILE_INFO) || file->pcwszFilePath == nullptr ||
        *file->pcwszFilePath == 0)
        return Result(HresultFromWin32(ERROR_INVALID_PARAMETER));
    // Verification leaves no state behind, so a later close has nothing to free.
    trust->hWVTStateData = nullptr;
    // An open file handle, when the caller gives one, is what gets checked.
    bool useHandle = file->hFile != nullptr && file->hFile != INVALID_HANDLE_VALUE;
    return Result(Verify(useHandle ? platform::ReadImage(file->hFile) : platform::ReadImageFile(file->pcwszFilePath),
                         nullptr));
}

namespace platform {

LONG GetVerifiedSigner(const std::wstring& path, std::wstring* signer) {
    return Verify(ReadImageFile(path), signer);
}

}  // namespace platform
