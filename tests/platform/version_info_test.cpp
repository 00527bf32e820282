/*
 * Checks version queries on the running program's own file and on small files written to a
 * temporary folder. Block makes the size call and then the read call, and its bytes go to Fixed
 * and String, which look up the numeric part and the named strings. What Fixed returns points into
 * those bytes, so the vector must outlive the pointer. Refusals are checked by return value and by
 * last error.
 */
#include "platform/version_info.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <vector>

#include "platform/image_file.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

class VersionInfo : public ::testing::Test {
protected:
    // The whole block of a file, read with the two-call protocol.
    static std::vector<BYTE> Block(const std::wstring& path) {
        // Starts at 7 so that the check below proves the call wrote a zero, rather than finding
        // one that was there before.
        DWORD handle = 7;
        DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        EXPECT_EQ(handle, 0u);
        // Size 0 is a refusal, and the empty vector passes it on to the caller.
        if (size == 0) return {};
        std::vector<BYTE> block(size);
        EXPECT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
        return block;
    }

    // Null when the root lookup is refused. Otherwise the pointer leads into block, so don't pass
    // a temporary vector here.
    static const VS_FIXEDFILEINFO* Fixed(const std::vector<BYTE>& block) {
        LPVOID data = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), L"\\", &data, &length)) return nullptr;
        EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        return static_cast<const VS_FIXEDFILEINFO*>(data);
    }

    static std::wstring String(const std::vector<BYTE>& block, const wchar_t* subBlock) {
        LPVOID data = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), subBlock, &data, &length)) return L"<none>";
        const auto* text = static_cast<const WCHAR*>(data);
        EXPECT_EQ(length, std::wcslen(text) + 1) << "characters with the terminator";
        return text;
    }

    TempFolder folder;
};

TEST_F(VersionInfo, TheProgramFileCarriesTheBuildVersion) {
    std::wstring program = platform::CurrentProcess().ImagePath();
    std::vector<BYTE> block = Block(program);
    ASSERT_FALSE(block.empty());

    const VS_FIXEDFILEINFO* fixed = Fixed(block);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, VS_FFI_SIGNATURE);
    // Major version in the high word, minor in the low: 0x0001 is 1 and 0x013E is 256 + 62 = 318.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x0001013Eu);  // 1.318
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);           // .0.0

    LPVOID data = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &data, &length));
    // Four bytes make one pair of words, language then code page. Written in hex side by side,
    // 0409 and 04b0 give the table name in the string paths below.
    ASSERT_EQ(length, 4u);
    const auto* pair = static_cast<const WORD*>(data);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 0x04B0);

    EXPECT_EQ(String(block, L"\\StringFileInfo\\040904b0\\FileVersion"), L"1.318.0.0");
    EXPECT_EQ(String(block, L"\\stringfileinfo\\040904B0\\fileversion"), L"1.318.0.0") << "names ignore case";
    // Two ways to miss: a language that has no table, then a string that the existing table lacks.
    EXPECT_EQ(String(block, L"\\StringFileInfo\\040704b0\\FileVersion"), L"<none>");
    EXPECT_EQ(String(block, L"\\StringFileInfo\\040904b0\\ProductName"), L"<none>");
}

TEST_F(VersionInfo, TheProgramFileUnderAnotherNameIsTheProgramFile) {
    const std::wstring program = platform::CurrentProcess().ImagePath();
    // The link's path differs from the program's, so the matching version below shows that the
    // file behind a path counts, not its spelling.
    std::filesystem::create_symlink(platform::WideToUtf8(program), folder.Host("link.exe"));
    std::vector<BYTE> block = Block(folder.Wide("link.exe"));
    const VS_FIXEDFILEINFO* fixed = block.empty() ? nullptr : Fixed(block);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x0001013Eu);

    // Where the program's own path names no file, its spellings still name
    // it, and every other file answers for itself: the executable behind the
    // link carries no record.
    platform::CurrentProcess().SetImagePath(folder.Wide("gone.exe"));
    // This test creates neither gone.exe nor the folder sub, so these two sizes can't come from
    // opening a file. The spelled path has to be reduced to the plain one and compared with the
    // process's image path.
    const DWORD spelled = GetFileVersionInfoSizeW((folder.Wide() + L"/.//gone.exe").c_str(), nullptr);
    const DWORD climbed = GetFileVersionInfoSizeW((folder.Wide() + L"/sub/../gone.exe").c_str(), nullptr);
    // Cleared first and read right after the call, so the code is from this query and not from an
    // earlier one or from the path change that follows.
    SetLastError(0);
    const DWORD size = GetFileVersionInfoSizeW(folder.Wide("link.exe").c_str(), nullptr);
    const DWORD error = GetLastError();
    platform::CurrentProcess().SetImagePath(L"");
    EXPECT_EQ(spelled, block.size());
    EXPECT_EQ(climbed, block.size());
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(error, ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST_F(VersionInfo, AnImageAnswersFromItsVersionRecord) {
    platform::ImageRecord record;
    record.driverName = L"KovTpx";
    // The four numbers are packed two to a DWORD: 2 and 4 give 0x00020004, 1 and 7 give
    // 0x00010007. The text form joins them with dots.
    record.version = platform::MakeVersionRecord(2, 4, 1, 7);
    std::vector<BYTE> block = Block(folder.Write("KovTpx.sys", platform::BuildImage(record)));
    const VS_FIXEDFILEINFO* fixed = Fixed(block);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020004u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00010007u);
    EXPECT_EQ(fixed->dwFileType, VFT_DRV);
    EXPECT_EQ(String(block, L"\\StringFileInfo\\040904b0\\FileVersion"), L"2.4.1.7");
}

TEST_F(VersionInfo, FilesWithoutARecordAreRefused) {
    platform::ImageRecord unversioned;
    unversioned.driverName = L"KovUpx";
    struct Case {
        const char* what;
        std::wstring path;
        DWORD error;
    };
    const Case cases[] = {
        {"an image without a version record", folder.Write("a.sys", platform::BuildImage(unversioned)),
         ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"a file that is no image", folder.Write("b.sys", "MZ and nothing"), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"a missing file", folder.Wide("c.sys"), ERROR_FILE_NOT_FOUND},
        {"a missing folder", folder.Wide("none/c.sys"), ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared before both calls, since the size call leaves the very code that the read call
        // is expected to set. Without the second reset a stale error would pass.
        SetLastError(0);
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        BYTE block[512];
        SetLastError(0);
        EXPECT_FALSE(GetFileVersionInfoW(c.path.c_str(), 0, sizeof block, block)) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(VersionInfo, AShortBufferHoldsOnlyWhatFits) {
    std::wstring program = platform::CurrentProcess().ImagePath();
    DWORD size = GetFileVersionInfoSizeW(program.c_str(), nullptr);
    // The fixed part is 13 DWORDs, 52 bytes, so with the 8 bytes in front it ends at 60. The
    // buffer below has 64 bytes.
    ASSERT_GT(size, 8 + sizeof(VS_FIXEDFILEINFO));
    // Room for the fixed part, not for the strings behind it.
    std::vector<BYTE> block(8 + sizeof(VS_FIXEDFILEINFO) + 4, 0xEE);
    // A short buffer is no failure here: the call succeeds and copies what fits.
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(block.size()), block.data()));
    EXPECT_NE(Fixed(block), nullptr);
    // The lookup has to notice that the block is cut off and report the string as missing, not
    // read past the end.
    EXPECT_EQ(String(block, L"\\StringFileInfo\\040904b0\\FileVersion"), L"<none>");
}

TEST_F(VersionInfo, BadArgumentsAreRefused) {
    std::wstring program = platform::CurrentProcess().ImagePath();
    std::vector<BYTE> block = Block(program);
    LPVOID data = nullptr;
    UINT length = 0;
    EXPECT_FALSE(VerQueryValueW(block.data(), nullptr, &data, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // As long as a real block but with no valid header, so the refusal is about the content. Its
    // code differs from the one for a null argument.
    std::vector<BYTE> garbage(block.size(), 0x5A);
    EXPECT_FALSE(VerQueryValueW(garbage.data(), L"\\", &data, &length));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    // The program's file has a version block, so the null buffer is what gets refused here.
    EXPECT_FALSE(GetFileVersionInfoW(program.c_str(), 0, 16, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
