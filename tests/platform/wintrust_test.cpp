/*
 * Checks signature verification on image files that are built in a temporary folder with a chosen
 * signature record. Image makes the bytes, and Verify runs a verify call followed by its close
 * call and returns the verdict, 0 for success. The later tests fill the structures themselves, to
 * vary the handle, the action and the sizes.
 */
#include "platform/wintrust.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/image_file.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

// The structures are linked by pointers, from data to file and from file to the characters of
// path, so they have to stay in place through both calls.
LONG Verify(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG result = WinVerifyTrust(nullptr, &action, &data);
    // The verdict is also left as the last error. It is compared before the close call, which
    // might change it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(result));
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    // Closing is done for refused files too, and it succeeds whatever the verdict was.
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    return result;
}

// With nullopt the image has no signature record at all, which gives another verdict than a record
// that says false.
std::vector<BYTE> Image(std::optional<platform::SignatureRecord> signature) {
    platform::ImageRecord record;
    record.driverName = L"KovUpx";
    record.version = platform::MakeVersionRecord(1, 0, 0, 0);
    record.signature = std::move(signature);
    return platform::BuildImage(record);
}

TEST(WinVerifyTrust, AnswersFromTheSignatureRecord) {
    TempFolder folder;
    std::vector<BYTE> tampered = Image(platform::SignatureRecord{true, L"Signer"});
    // One bit is flipped after the image was built. Its record still says valid, so a refusal
    // shows that the file's content is checked as well.
    tampered[20] ^= 1;
    struct Case {
        const char* what;
        std::wstring path;
        LONG result;
    };
    // 0x80070002 is Win32 error 2, file not found, as an HRESULT: 0x8007 in the high half and the
    // error code in the low half.
    const Case cases[] = {
        {"valid", folder.Write("valid.sys", Image(platform::SignatureRecord{true, L"Signer"})), 0},
        {"invalid", folder.Write("invalid.sys", Image(platform::SignatureRecord{false, L"Signer"})),
         TRUST_E_BAD_DIGEST},
        {"changed after signing", folder.Write("tampered.sys", tampered), TRUST_E_BAD_DIGEST},
        {"no signature record", folder.Write("unsigned.sys", Image(std::nullopt)), TRUST_E_NOSIGNATURE},
        {"no image", folder.Write("text.sys", "hello"), TRUST_E_NOSIGNATURE},
        {"missing", folder.Wide("gone.sys"), static_cast<LONG>(0x80070002u)},
    };
    for (const Case& c : cases) EXPECT_EQ(Verify(c.path), c.result) << c.what;
}

TEST(WinVerifyTrust, TellsTheSignerOfAVerifiedFileOnly) {
    TempFolder folder;
    // A starting text that would show if the failed call below wrote to the output.
    std::wstring signer = L"untouched";
    EXPECT_EQ(platform::GetVerifiedSigner(
                  folder.Write("bad.sys", Image(platform::SignatureRecord{false, L"Mallory"})), &signer),
              TRUST_E_BAD_DIGEST);
    EXPECT_EQ(signer, L"untouched");
    EXPECT_EQ(platform::GetVerifiedSigner(
                  folder.Write("good.sys", Image(platform::SignatureRecord{true, L"Cabraflux Drivers"})), &signer),
              0);
    EXPECT_EQ(signer, L"Cabraflux Drivers");
}

TEST(WinVerifyTrust, AnOpenHandleIsWhatGetsChecked) {
    TempFolder folder;
    std::wstring valid = folder.Write("valid.sys", Image(platform::SignatureRecord{true, L"Signer"}));
    std::wstring invalid = folder.Write("invalid.sys", Image(platform::SignatureRecord{false, L"Signer"}));
    // Held exclusively, as a loader holds the file it checks.
    HANDLE file = CreateFileW(valid.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Path and handle disagree deliberately: the path leads to the invalid file and the handle to
    // the valid one. The result 0 means that the handle wins.
    WINTRUST_FILE_INFO info{sizeof info, invalid.c_str(), file, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
    // The same structure without its handle falls back to the path, and the verdict turns into
    // that of the invalid file.
    info.hFile = nullptr;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), TRUST_E_BAD_DIGEST) << "then the path";
    CloseHandle(file);
}

TEST(WinVerifyTrust, RefusesWhatItDoesNotOffer) {
    TempFolder folder;
    std::wstring path = folder.Write("valid.sys", Image(platform::SignatureRecord{true, L"Signer"}));
    WINTRUST_FILE_INFO file{sizeof file, path.c_str(), nullptr, nullptr};
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // The starting point must pass, so that the refusals below come from the one thing changed
    // before them.
    ASSERT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);

    GUID other = action;
    other.Data1 ^= 1;
    EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_PROVIDER_UNKNOWN);
    data.dwUnionChoice = 2;  // a catalog
    // 0x32 is 50, ERROR_NOT_SUPPORTED. The 0x57 further down is 87, ERROR_INVALID_PARAMETER.
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), static_cast<LONG>(0x80070032u));
    // Put back before the next change, or that call could fail for the union choice instead of the
    // size.
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.cbStruct = 8;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), static_cast<LONG>(0x80070057u));
    data.cbStruct = sizeof data;
    // The handle is null as well, so there is nothing left to check.
    file.pcwszFilePath = nullptr;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), static_cast<LONG>(0x80070057u));
}

}  // namespace
