/*
 * Drives a Win32-style file API on a POSIX host and checks both what it returns and what it leaves
 * on disk. Fixtures build real files and folders through host helpers, call the API with wide
 * paths, then look at the result again through the host side, so a wrong mapping can't hide behind
 * a matching wrong read. Many checks read the last error, which has to happen straight after the
 * call under test because a later call may overwrite it. Some tests change process-wide state,
 * such as the current directory, the machine root, the machine facts or a file-size limit, and the
 * fixtures undo that in TearDown before handing over to their base.
 */
#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/modules.h"
#include "platform/path_resolve.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/platform_thread.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Mode 0444. Setting it on a host file is how tests make a file that the API reports as
// FILE_ATTRIBUTE_READONLY.
constexpr fs::perms kReadOnlyFile = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
// Mode 0222, used as a mask: the read-only attribute has to clear the write bit for owner, group
// and others alike.
constexpr fs::perms kWriteBits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
// Mode 0555. The execute bits stay on because a folder without them can't be searched, and names
// inside it would fail for that reason instead of for the missing write bits.
constexpr fs::perms kReadOnlyFolder = kReadOnlyFile | fs::perms::owner_exec | fs::perms::group_exec |
                                      fs::perms::others_exec;

// Helpers shared by the file tests. They expect a success or hand back the raw result, so a caller
// can still look at the last error itself.
class FilesTest : public TempFolderTest {
protected:
    // The caller owns the returned handle and must close it. The default share mode admits other
    // readers but no writer, so tests that open one file twice for writing pass their own share
    // flags.
    HANDLE Open(const std::string& name, DWORD access, DWORD share = FILE_SHARE_READ,
                DWORD disposition = OPEN_EXISTING, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
        return CreateFileW(Wide(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
    }
    // Makes a single read of at most 256 bytes from the current file pointer, so it suits the
    // short contents used here and moves the pointer on.
    std::string ReadAll(HANDLE h) {
        std::string bytes(256, '\0');
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr));
        // Cut down to the count actually read: "lower" gives 5 bytes, not 256 with trailing zeros,
        // which would break the comparison with the expected text.
        bytes.resize(read);
        return bytes;
    }
    // The names a pattern lists, in the order given; the last error when
    // the listing could not start.
    std::vector<std::wstring> List(const std::string& pattern, DWORD* error = nullptr) {
        // Stays empty when the listing can't start, so an empty result goes together with an error
        // written to the out parameter.
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(Wide(pattern).c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            if (error) *error = GetLastError();
            return names;
        }
        // FindFirstFileW has already filled in the first entry, so the body runs once before
        // FindNextFileW is asked; a plain while loop would lose that first name.
        do names.emplace_back(data.cFileName);
        while (FindNextFileW(find, &data));
        // FindNextFileW returns FALSE both at the end and on a failure, and the code tells the two
        // apart. It is read before FindClose, which could replace it.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(FindClose(find));
        return names;
    }
};

// ---- Names ignoring case ----------------------------------------------------

TEST_F(FilesTest, AnUpperCasedNameFindsTheFileInItsOwnCase) {
    MakeFolder("sub");
    Write("sub/b.ini", "lower");
    Write("\xC3\xA9t\xC3\xA9.txt", "latin");  // "été.txt"

    // The folder and the file name both differ in case from what is on disk, so the lookup has to
    // fold each component of the path, not just the last one.
    HANDLE h = Open("SUB/B.INI", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "lower");
    CloseHandle(h);

    // The name is upper-cased by hand: U+00C9 has to find U+00E9 on disk. Folding limited to ASCII
    // would pass the check above and fail here.
    h = CreateFileW((Wide("") + L"/\u00C9T\u00C9.TXT").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "Latin-1 letters fold too";
    EXPECT_EQ(ReadAll(h), "latin");
    CloseHandle(h);
}

// A creating open looks for a name that matches ignoring case before it makes a new one. Without
// that step, "B.INI" would appear beside "b.ini" on a host that tells case apart.
TEST_F(FilesTest, CreatingUsesAFileOfAnotherCaseAndOtherwiseKeepsTheGivenCase) {
    Write("b.ini", "old");
    HANDLE h = Open("B.INI", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The open succeeded, yet the last error is set: this is how a caller learns that
    // CREATE_ALWAYS replaced an existing file.
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "new", 3, &written, nullptr));
    CloseHandle(h);

    h = Open("New.Ini", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // ElementsAre checks order as well as content: 'N' (0x4E) comes before 'b' (0x62). The list
    // also proves that "b.ini" kept its own spelling.
    EXPECT_THAT(Names(), ElementsAre("New.Ini", "b.ini"));
    EXPECT_EQ(Read("b.ini"), "new");
    // CREATE_NEW must refuse a name that is taken in another case, since "b.INI" and "b.ini" are
    // one file to the API.
    EXPECT_EQ(Open("b.INI", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

// Needs a host file system that tells case apart, as two files differ in case alone. "a.INI"
// equals neither exactly but matches both when folded, so byte order decides: 'A' (0x41) is below
// 'a' (0x61), and "A.ini" is opened.
TEST_F(FilesTest, TheExactNameWinsAndOtherwiseTheFirstInByteOrder) {
    Write("a.ini", "lower");
    Write("A.ini", "upper");
    struct Case { const char* name; const char* content; };
    for (const Case& c : {Case{"a.ini", "lower"}, Case{"A.ini", "upper"}, Case{"a.INI", "upper"}}) {
        HANDLE h = Open(c.name, GENERIC_READ);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(ReadAll(h), c.content) << c.name;
        CloseHandle(h);
    }
}

TEST(PathResolve, PatternsMatchIgnoringCase) {
    struct Case { const wchar_t* name; const wchar_t* pattern; bool matches; };
    // "*.*" matches "readme" although it has no dot, while "*.ini" does need one and refuses
    // "ini". The signs U+00F7 and U+00D7 lie 0x20 apart just as Latin-1 letter pairs do, so
    // folding by subtracting 0x20 would wrongly join them. The last row ends in 'b' where the
    // pattern wants 'c', after many stars that can be placed in a huge number of ways; a matcher
    // that retried them all would crawl.
    const Case cases[] = {
        {L"b.ini", L"*.INI", true},       {L"b.ini.bak", L"*.ini", false}, {L"ini", L"*.ini", false},
        {L"readme", L"*.*", true},        {L"a", L"?", true},              {L"ab", L"?", false},
        {L"aXbYc", L"a*b*c", true},       {L"abc", L"a*d", false},         {L"x.bin", L"X.BIN", true},
        {L"\u00E9.txt", L"\u00C9.*", true}, {L"\u00F7", L"\u00D7", false},  // ÷ and × are no pair
        {L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", L"*a*a*a*a*a*a*a*a*c", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::MatchesPattern(c.name, c.pattern), c.matches)
            << platform::WideToUtf8(c.name) << " ~ " << platform::WideToUtf8(c.pattern);
}

// ---- Listings ---------------------------------------------------------------

TEST_F(FilesTest, ListingsAreSortedIgnoringCaseAndSkipNothingThatMatches) {
    // "ini" has no dot and "c.ini.bak" ends differently, so both must be missing from "*.ini" and
    // present in "*".
    for (const char* name : {"y.ini", "X.INI", "b.Ini", "a.txt", "readme", "ini", "c.ini.bak"}) Write(name, "1234");
    MakeFolder("Sub");

    // By bytes "X.INI" would come first, since capitals sort below small letters. Folded, the
    // order is B, X, Y, and the names still come back in their own spelling.
    EXPECT_THAT(List("*.ini"), ElementsAre(L"b.Ini", L"X.INI", L"y.ini"));
    // The two dot entries lead the full listing, and the folder "Sub" is sorted among the files
    // rather than grouped apart.
    EXPECT_THAT(List("*"), ElementsAre(L".", L"..", L"a.txt", L"b.Ini", L"c.ini.bak", L"ini", L"readme", L"Sub",
                                       L"X.INI", L"y.ini"));
    // The question mark stands for one character, so "a.txt" fails on its ending and "c.ini.bak"
    // on its length.
    EXPECT_THAT(List("?.INI"), ElementsAre(L"b.Ini", L"X.INI", L"y.ini"));
    EXPECT_THAT(List("SUB/*"), ElementsAre(L".", L"..")) << "the folder is found ignoring case too";
}

TEST_F(FilesTest, ListingsSortNamesAsWindowsDoesAfterUpperCasing) {
    // Written in byte order; listed as upper-cased names compare.
    for (const char* name : {"HX8112B.ini", "Z.ini", "^.ini", "_x.ini", "`.ini", "a.ini", "hx8112_ef.ini",
                             "hx8112a.ini", "\xC3\x97.ini" /* multiplication sign */, "\xC3\x9F.ini" /* sharp s */,
                             "\xC3\xA9.ini" /* e acute */, "\xC5\xBE.ini" /* z caron */,
                             "\xC3\xBF.ini" /* y diaeresis */})
        Write(name, "");
    // Upper-cased, the fourth-place characters compare as 'A' 0x41, 'B' 0x42, '_' 0x5F, so
    // "hx8112_ef" follows "HX8112B"; lower-casing would put '_' before the letters. Further down,
    // e acute folds to U+00C9 and stays below U+00D7 and U+00DF, while y diaeresis folds to U+0178
    // and z caron to U+017D, which moves both past sharp s.
    EXPECT_THAT(List("*.ini"),
                ElementsAre(L"a.ini", L"hx8112a.ini", L"HX8112B.ini", L"hx8112_ef.ini", L"Z.ini", L"^.ini", L"_x.ini",
                            L"`.ini", L"\u00e9.ini", L"\u00d7.ini", L"\u00df.ini", L"\u00ff.ini", L"\u017e.ini"));
}

TEST(PathResolve, NamesCompareByTheirUpperCase) {
    struct Case { const wchar_t* a; const wchar_t* b; bool equal; bool less; };
    // The two results are separate: names can be equal ignoring case and still have an order. For
    // "X.INI" and "x.ini" the folded texts tie, then 'X' (0x58) against 'x' (0x78) makes the first
    // one less. That tie-break gives names differing in case alone a fixed place in a listing. The
    // emoji starts with the surrogate 0xD83D, below 0xE000, although its code point is higher.
    const Case cases[] = {
        {L"a_b", L"AZB", false, false},           // '_' sorts after the letters
        {L"A[", L"ab", false, false},             // so does '['
        {L"x.ini", L"X.INI", true, false},        // ties: by the exact name, upper case first
        {L"X.INI", L"x.ini", true, true},
        {L"\u0161x", L"\u0160X", true, false},     // š and Š are one letter
        {L"\u00ffa", L"\u0178A", true, true},      // ÿ and Ÿ too; the tie goes by U+00FF < U+0178
        {L"\u0153", L"\u0152", true, false},       // œ and Œ
        {L"\u00df", L"SS", false, false},           // ß keeps its own place
        {L"\u00b5", L"\u039c", false, true},       // µ has no capital in the code page
        {L"\U0001F600", L"\uE000", false, true},   // in UTF-16 a pair sorts below U+E000
        {L"ab", L"abc", false, true},
    };
    for (const Case& c : cases) {
        const std::string what = platform::WideToUtf8(c.a) + " / " + platform::WideToUtf8(c.b);
        EXPECT_EQ(platform::NamesEqualIgnoringCase(c.a, c.b), c.equal) << what;
        EXPECT_EQ(platform::NameLessIgnoringCase(c.a, c.b), c.less) << what;
    }
}

// Covers a letter outside Latin-1: U+0160 has to find U+0161, which a fold that stops at U+00FF
// would miss.
TEST_F(FilesTest, ANameUpperCasedByTheCodePageRuleFindsItsFile) {
    Write("\xC5\xA1x.ini", "caron");  // "šx.ini"
    HANDLE h = CreateFileW(Wide("").append(L"/\u0160X.INI").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "caron");
    CloseHandle(h);
    // The bytes C5 A0 are U+0160 in UTF-8, the capital of the letter in the stored name, so the
    // match depends on folding the pattern and the name by the same rule.
    EXPECT_THAT(List("\xC5\xA0*"), ElementsAre(L"\u0161x.ini")) << "patterns fold the same way";
}

TEST_F(FilesTest, FindDataDescribesEachEntry) {
    Write("data.bin", std::string(1000, 'x'));
    MakeFolder("folder");
    WIN32_FIND_DATAW data;
    // A pattern without wildcards is a listing of one entry. It is asked for in capitals, and the
    // entry has to report the spelling on disk.
    HANDLE find = FindFirstFileW(Wide("DATA.BIN").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, L"data.bin");
    EXPECT_EQ(data.nFileSizeLow, 1000u);
    EXPECT_EQ(data.nFileSizeHigh, 0u);
    EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    // Running out of entries does not close the listing; the handle stays valid until FindClose,
    // which is why that call still succeeds below.
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindNextFileW(find, &data)) << "a closed find handle is refused";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // The exact name of a folder lists the folder itself, not what is inside it.
    find = FindFirstFileW(Wide("folder").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FindClose(find);
}

// Find handles and ordinary handles are closed by different functions. The refusal has to leave
// the listing usable, so two files match the pattern: one for FindFirstFileW and one still to come
// after the failed close.
TEST_F(FilesTest, CloseHandleRefusesAFindHandleAndLeavesItOpen) {
    Write("a.txt", "");
    Write("b.txt", "");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(Wide("*.txt").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    // Cleared so that the code checked below must come from CloseHandle and not from an earlier
    // call.
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(find)) << "only FindClose closes a find handle";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(FindNextFileW(find, &data)) << "the listing goes on";
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FilesTest, ListingFailuresTellAMissingFolderFromNoMatch) {
    Write("a.txt", "");
    struct Case { const char* pattern; DWORD error; };
    for (const Case& c : {Case{"*.ini", ERROR_FILE_NOT_FOUND}, Case{"missing/*", ERROR_PATH_NOT_FOUND},
                          Case{"a.txt/*", ERROR_PATH_NOT_FOUND}}) {
        // Reset for each case, as List writes it only when the listing fails to start; a value
        // left from the case before could hide a listing that did start.
        DWORD error = 0;
        EXPECT_TRUE(List(c.pattern, &error).empty()) << c.pattern;
        EXPECT_EQ(error, c.error) << c.pattern;
    }
}

// ---- Opening: dispositions and failures --------------------------------------

TEST_F(FilesTest, OpenFailuresCarryWindowsCodes) {
    Write("file.txt", "x");
    MakeFolder("folder");
    // Taken after the files are made and before the first open, so a handle left by one of the
    // failing cases shows up as a higher count at the end.
    const std::size_t handlesBefore = platform::CurrentProcess().OpenHandleCount();
    struct Case { const char* what; std::wstring path; DWORD disposition; DWORD flags; DWORD error; };
    // The code depends on which part of the path fails: a missing last name is
    // ERROR_FILE_NOT_FOUND, a missing or non-folder parent is ERROR_PATH_NOT_FOUND, even when
    // creating. The truncated folder passes FILE_FLAG_BACKUP_SEMANTICS, which would let a plain
    // open through, so the refusal there comes from the truncation.
    const Case cases[] = {
        {"missing file", Wide("nope.txt"), OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"missing folder", Wide("nowhere/nope.txt"), OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {"missing folder, creating", Wide("nowhere/nope.txt"), CREATE_ALWAYS, 0, ERROR_PATH_NOT_FOUND},
        {"a file in the way", Wide("file.txt/x"), OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {"a folder", Wide("folder"), OPEN_EXISTING, 0, ERROR_ACCESS_DENIED},
        {"a folder, truncated", Wide("folder"), TRUNCATE_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, ERROR_ACCESS_DENIED},
        {"truncating nothing", Wide("nope.txt"), TRUNCATE_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"no disposition", Wide("file.txt"), 0, 0, ERROR_INVALID_PARAMETER},
        {"empty path", L"", OPEN_EXISTING, 0, ERROR_PATH_NOT_FOUND},
        {"device path, nobody serving it", L"\\\\.\\KovUpx", OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition, c.flags,
                              nullptr),
                  INVALID_HANDLE_VALUE)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(platform::CurrentProcess().OpenHandleCount(), handlesBefore) << "a failed open leaves no handle";
}

// Opening and reading attributes follow a link to its target, while deleting acts on the link
// itself. The target is made read-only so the two can be told apart: its attribute shows through
// the link but must not stop the link from being deleted.
TEST_F(FilesTest, ALinkStandsForItsFileAndIsWhatDeletingRemoves) {
    Write("target", "bytes");
    SetMode("target", kReadOnlyFile);
    fs::create_symlink("target", Host("link"));
    // Points at a name that is not there, to test a link that can't be followed.
    fs::create_symlink("gone", Host("dangling"));

    for (const char* name : {"link", "LINK"}) {
        HANDLE h = Open(name, GENERIC_READ);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
        EXPECT_EQ(ReadAll(h), "bytes") << name;
        CloseHandle(h);
        EXPECT_EQ(GetFileAttributesW(Wide(name).c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY) << name;
    }
    // A link to nothing is still the name it has, whatever another case of
    // it holds.
    Write("DANGLING", "another file");
    // The exact name wins even though it leads nowhere. If the lookup tested for existence by
    // following the link, it would pass over "dangling" and open "DANGLING", another file's bytes.
    EXPECT_EQ(Open("dangling", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributesW(Wide("dangling").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Open("dangling", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS) << "the name is taken";

    EXPECT_TRUE(DeleteFileW(Wide("link").c_str())) << "the link is no read-only file";
    EXPECT_TRUE(DeleteFileW(Wide("dangling").c_str()));
    // The target is still present, so deleting "link" took the link away and did not reach through
    // it.
    EXPECT_THAT(Names(), ElementsAre("DANGLING", "target"));
}

TEST_F(FilesTest, DispositionsOnExistingAndNewFiles) {
    struct Case { DWORD disposition; bool exists; DWORD lastError; const char* content; };
    // Each row gives the state before, the last error after a successful open and the content
    // left. OPEN_ALWAYS keeps "old" where CREATE_ALWAYS empties it, yet both report
    // ERROR_ALREADY_EXISTS; OPEN_EXISTING and TRUNCATE_EXISTING report plain success, since for
    // them the file has to exist.
    const Case cases[] = {
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},   {CREATE_ALWAYS, false, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "old"},  {OPEN_ALWAYS, false, ERROR_SUCCESS, ""},
        {OPEN_EXISTING, true, ERROR_SUCCESS, "old"},       {TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, false, ERROR_SUCCESS, ""},
    };
    for (const Case& c : cases) {
        // Every round starts without the file. The result is ignored because in the first round
        // there is nothing to remove.
        std::remove(Host("f").c_str());
        if (c.exists) Write("f", "old");
        // An arbitrary marker. A successful open has to overwrite it with ERROR_SUCCESS, so
        // callers may test for ERROR_ALREADY_EXISTS without clearing the error first.
        SetLastError(12345);
        HANDLE h = Open("f", GENERIC_READ | GENERIC_WRITE, 0, c.disposition, FILE_FLAG_WRITE_THROUGH);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.disposition;
        EXPECT_EQ(GetLastError(), c.lastError) << c.disposition;
        EXPECT_EQ(Read("f"), c.content) << c.disposition;
        CloseHandle(h);
    }
}

TEST_F(FilesTest, AFolderOpensOnlyWithBackupSemanticsAndIsNoStream) {
    MakeFolder("folder");
    HANDLE h = Open("folder", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char byte;
    // Starts at a nonzero value to prove that a failed read sets the count to zero, so a caller
    // that ignores the result doesn't take stale bytes as read.
    DWORD read = 7;
    EXPECT_FALSE(ReadFile(h, &byte, 1, &read, nullptr));
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(CloseHandle(h));
}

// A path in the device namespace goes to a handler and skips the file system. The handler's return
// value and the last error it sets both reach the caller of CreateFileW unchanged.
TEST_F(FilesTest, DeviceNamespacePathsGoToTheRegisteredHandler) {
    std::wstring seen;
    platform::SetDeviceNamespaceHandler([&](const std::wstring& path, DWORD, DWORD, DWORD, DWORD) {
        seen = path;
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    });
    EXPECT_EQ(CreateFileW(L"\\\\.\\KovUpx", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(seen, L"\\\\.\\KovUpx");
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Unregisters the handler, which holds a reference to the local string and must not outlive
    // this test. The open below then shows the answer given when nobody serves the path.
    platform::SetDeviceNamespaceHandler({});
    EXPECT_EQ(CreateFileW(L"\\\\.\\KovUpx", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- Reading, writing, the file pointer ----------------------------------------

TEST_F(FilesTest, ReadingPastTheEndSucceedsWithNothingRead) {
    Write("f", "hello");
    HANDLE h = Open("f", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buffer[16];
    // The marker 99 shows that the count is really written: first to 5, a short read of a 16-byte
    // request, then to 0.
    DWORD read = 99;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hello");
    read = 99;
    // The end of the file is a success with no bytes, so a read loop has to stop on the count and
    // not on the return value.
    EXPECT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);
    CloseHandle(h);
}

// Both opens share reading and writing, otherwise the second would fail with a sharing violation
// and the access checks would not be reached.
TEST_F(FilesTest, EachHandleIsCheckedForItsAccessAndLife) {
    Write("f", "data");
    HANDLE reader = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE writer = Open("f", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char byte = 'x';
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(reader, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(writer, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Flushing counts as writing, so a handle opened for reading alone is refused.
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(FlushFileBuffers(writer));
    EXPECT_EQ(Read("f"), "data");

    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_FALSE(ReadFile(reader, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // GetFileSize has no BOOL to return; it signals failure through INVALID_FILE_SIZE together
    // with the last error.
    EXPECT_EQ(GetFileSize(reader, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    OVERLAPPED overlapped{};
    EXPECT_FALSE(WriteFile(writer, &byte, 1, &done, &overlapped)) << "positioned file I/O is refused, not faked";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(writer);
}

TEST_F(FilesTest, FilePointerMovesFromEachOriginAndRefusesNegativePositions) {
    Write("f", "0123456789");
    HANDLE h = Open("f", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Ten bytes less 3 gives position 7, which leaves "789" to read.
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
    char buffer[8];
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(h, buffer, 8, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "789");
    // The read above ended at 10, so going back 5 from the current position gives 5. This also
    // shows that reads and moves share one pointer.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);

    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    // A move by 0 from the current position is how the pointer is queried; it still reads 2, as
    // set before the refused move.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 2u) << "a refused move leaves the pointer";
    // The value 7 is none of the three origins, so the call is refused as a bad parameter rather
    // than treated as one of them.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The high part is input and output. With high 1 and low 16 the position is 4294967312, far
    // past the ten bytes of the file, which is allowed; the return value carries the low 32 bits.
    LONG high = 1;
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1) << "the high part makes a 64-bit position";
    CloseHandle(h);
}

TEST_F(FilesTest, SizesBeyondFourGigabytesReportTheirHighPart) {
    Write("big", "");
    // The size is 5 GiB and 3 bytes. Taking out one full 4 GiB leaves high part 1 and low part
    // 2^30 + 3. A size kept in 32 bits would lose the high part.
    ASSERT_EQ(truncate(Host("big").c_str(), (5LL << 30) + 3), 0);  // sparse
    HANDLE h = Open("big", GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(h, &high), (1u << 30) + 3);
    EXPECT_EQ(high, 1u);
    CloseHandle(h);

    WIN32_FILE_ATTRIBUTE_DATA data;
    // The same size has to come from the lookup by path, which needs no open handle.
    ASSERT_TRUE(GetFileAttributesExW(Wide("BIG").c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeHigh, 1u);
    EXPECT_EQ(data.nFileSizeLow, (1u << 30) + 3);
}

// ---- Share modes ------------------------------------------------------------

struct ShareCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    // Whether the second open succeeds while the first is still held.
    bool admitted;
};

class ShareModes : public FilesTest, public ::testing::WithParamInterface<ShareCase> {};

// The second open runs in another simulated process: the table is the
// machine's, not a process's.
TEST_P(ShareModes, SecondOpenIsAdmittedOnlyWhenBothShareModesAllowIt) {
    const ShareCase& c = GetParam();
    Write("f", "x");
    HANDLE first = Open("f", c.firstAccess, c.firstShare);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    {
        platform::Process other;
        platform::ScopedProcess in(other);
        // Two rounds check that the second open leaves nothing behind: an admitted one can be
        // repeated after its close, and a refused one is refused again for the same reason.
        for (int round = 0; round < 2; ++round) {
            HANDLE second = Open("f", c.secondAccess, c.secondShare);
            if (c.admitted) {
                EXPECT_NE(second, INVALID_HANDLE_VALUE);
                CloseHandle(second);
            } else {
                EXPECT_EQ(second, INVALID_HANDLE_VALUE);
                EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            }
        }
    }
    // Runs after the block has ended, back in the process where this handle was opened.
    CloseHandle(first);
    HANDLE again = Open("f", c.secondAccess, c.secondShare);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "closing the first open lifts its share mode";
    CloseHandle(again);
}

// Short names that keep the table below readable: R and W are requested access, SR and SW are what
// an open allows others to do.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
// The check runs both ways: each open's access must be covered by the other's share mode. In
// ReaderMustShareWriting the writer allows reading, but the reader shares only reading while the
// first open writes, so it is refused; adding SW to the reader admits it. An open with access 0
// asks for neither reading nor writing, so it passes, and lets others pass, even with share mode
// 0.
INSTANTIATE_TEST_SUITE_P(
    Files, ShareModes,
    ::testing::Values(ShareCase{"ExclusiveWriterBlocksReader", W, 0, R, SR, false},
                      ShareCase{"ReaderMustShareWriting", W, SR, R, SR, false},
                      ShareCase{"ReaderSharingWritingJoinsWriter", W, SR, R, SR | SW, true},
                      ShareCase{"ReadersShareReading", R, SR, R, SR, true},
                      ShareCase{"WriterNeedsTheReadersWriteShare", R, SR, W, SR | SW, false},
                      ShareCase{"ExclusiveReaderBlocksReader", R, 0, R, SR, false},
                      ShareCase{"WritersSharingBoth", R | W, SR | SW, W, SR | SW, true},
                      ShareCase{"AttributeOnlyOpenBlocksNobody", 0, 0, R | W, 0, true},
                      ShareCase{"AttributeOnlyOpenIsNeverBlocked", R, SR, 0, 0, true}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// Deleting and renaming are checked against open handles like another access: without
// FILE_SHARE_DELETE they fail with a sharing violation and the file stays.
TEST_F(FilesTest, DeletingOrRenamingAnOpenFileNeedsDeleteSharing) {
    Write("f", "x");
    HANDLE h = Open("f", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_FALSE(DeleteFileW(Wide("f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileExW(Wide("f").c_str(), Wide("g").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Exists("f"));
    CloseHandle(h);

    h = Open("f", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(DeleteFileW(Wide("F").c_str()));
    // The name is gone as soon as the delete returns, while the handle is still open.
    EXPECT_FALSE(Exists("f"));
    CloseHandle(h);
}

// ---- The read-only attribute ------------------------------------------------------

TEST_F(FilesTest, AReadOnlyFileRefusesWritingAndDeletingUntilTheAttributeIsCleared) {
    Write("f", "keep");
    ASSERT_TRUE(SetFileAttributesW(Wide("f").c_str(), FILE_ATTRIBUTE_READONLY));
    // The attribute is kept in the host's permission bits and needs no store of its own, so a file
    // made read-only by the host counts as read-only here too.
    EXPECT_EQ(fs::status(Host("f")).permissions() & kWriteBits, fs::perms::none);
    // FILE_ATTRIBUTE_ARCHIVE is reported although it was not set, so comparisons with an exact
    // value have to include it.
    EXPECT_EQ(GetFileAttributesW(Wide("F").c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

    // The two truncating dispositions are in the list for a reason: the refusal must come before
    // the file is emptied, which the check for "keep" further down confirms.
    for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS}) {
        EXPECT_EQ(Open("f", GENERIC_WRITE, 0, disposition), INVALID_HANDLE_VALUE) << disposition;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
    }
    EXPECT_EQ(Open("f", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << "truncating is writing";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(Wide("f").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read("f"), "keep");
    HANDLE reader = Open("f", GENERIC_READ);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << "reading stays allowed";
    CloseHandle(reader);

    // Setting FILE_ATTRIBUTE_NORMAL is the way to clear the read-only attribute. It reads back as
    // FILE_ATTRIBUTE_ARCHIVE, not as NORMAL.
    ASSERT_TRUE(SetFileAttributesW(Wide("f").c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributesW(Wide("f").c_str()), FILE_ATTRIBUTE_ARCHIVE);
    HANDLE writer = Open("f", GENERIC_WRITE);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    CloseHandle(writer);
    EXPECT_TRUE(DeleteFileW(Wide("f").c_str()));
}

// Creating, deleting and renaming change the folder's list of entries, so they depend on the
// folder's write bits. Writing to a file already inside depends on the file's own bits and stays
// possible.
TEST_F(FilesTest, AFolderWithoutWriteBitsTakesNoNewEntriesAndLosesNone) {
    MakeFolder("locked");
    Write("locked/inside", "old");
    Write("outside", "x");
    // Done last, since the fixture could not put "inside" into the folder after its write bits are
    // gone.
    SetMode("locked", kReadOnlyFolder);

    EXPECT_EQ(Open("locked/new", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CreateDirectoryW(Wide("locked/sub").c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(Wide("locked/inside").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Moving out takes an entry from the locked folder and the next call puts one in, so both the
    // source's and the target's folder have to be writable.
    EXPECT_FALSE(MoveFileExW(Wide("locked/inside").c_str(), Wide("moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExW(Wide("outside").c_str(), Wide("locked/outside").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(CopyFileW(Wide("outside").c_str(), Wide("locked/copy").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    EXPECT_THAT(Names("locked"), ElementsAre("inside"));
    HANDLE h = Open("locked/inside", GENERIC_WRITE, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "an existing file inside may still be written";
    CloseHandle(h);
}

// ---- Copying, deleting, moving -------------------------------------------------

TEST_F(FilesTest, ACopyCarriesTheBytesTheWriteTimeAndTheReadOnlyAttribute) {
    Write("src", "payload");
    // The first entry is the access time and the second the write time. They differ, so a copy
    // that mixed them up would fail; the half second shows that fractions survive.
    const timespec times[2] = {{1600000000, 0}, {1609459200, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("src").c_str(), times, 0), 0);
    SetMode("src", kReadOnlyFile);

    ASSERT_TRUE(CopyFileW(Wide("SRC").c_str(), Wide("dst").c_str(), TRUE));
    EXPECT_EQ(Read("dst"), "payload");
    EXPECT_EQ(GetFileAttributesW(Wide("dst").c_str()) & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(Wide("dst").c_str(), GetFileExInfoStandard, &data));
    // FILETIME splits the tick count into two 32-bit halves. The high one is widened before the
    // shift, as shifting a 32-bit value by 32 is undefined.
    const ULONGLONG written = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
    // 11644473600 is the number of seconds from 1601 to 1970. The sum, 13253932800 seconds, times
    // ten million ticks, plus 5000000 for the half second, gives the expected value.
    EXPECT_EQ(written, (1609459200ULL + 11644473600ULL) * 10000000ULL + 5000000ULL)
        << "100 ns ticks since 1601-01-01";
    // The exact list also rules out a temporary file left beside the copy.
    EXPECT_THAT(Names(), ElementsAre("dst", "src"));
}

TEST_F(FilesTest, CopyRefusalsLeaveTheTargetAsItWas) {
    Write("src", "new");
    Write("dst", "old");
    Write("locked", "old");
    SetMode("locked", kReadOnlyFile);
    MakeFolder("folder");
    struct Case { const char* from; const char* to; BOOL failIfExists; DWORD error; };
    // "DST" shows that the check for an existing target ignores case. A read-only target is
    // refused even though overwriting was allowed, and a folder is denied both as source and as
    // target.
    const Case cases[] = {
        {"src", "DST", TRUE, ERROR_FILE_EXISTS},
        {"src", "locked", FALSE, ERROR_ACCESS_DENIED},
        {"src", "folder", FALSE, ERROR_ACCESS_DENIED},
        {"missing", "dst", FALSE, ERROR_FILE_NOT_FOUND},
        {"folder", "dst", FALSE, ERROR_ACCESS_DENIED},
        {"src", "nowhere/dst", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(CopyFileW(Wide(c.from).c_str(), Wide(c.to).c_str(), c.failIfExists)) << c.to;
        EXPECT_EQ(GetLastError(), c.error) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(Read("dst"), "old");
    EXPECT_EQ(Read("locked"), "old");
    EXPECT_THAT(Names(), ElementsAre("dst", "folder", "locked", "src"));

    // The same pair succeeds once nothing stands against it, so the refusals above were not caused
    // by the files themselves.
    ASSERT_TRUE(CopyFileW(Wide("src").c_str(), Wide("dst").c_str(), FALSE));
    EXPECT_EQ(Read("dst"), "new");
}

// The host's file-size limit makes the copy's writes fail part-way, as a
// full disk would.
class FailingWrites : public FilesTest {
protected:
    // Call it after the test's own files are written, because the limit would cut those writes
    // short as well. The fatal assertion leaves this helper, not the test that called it.
    void Limit(rlim_t bytes) {
        m_limit = std::make_unique<ScopedFileSizeLimit>(bytes);
        ASSERT_TRUE(m_limit->Ok());
    }
    // The limit is lifted before the base class tears down, so it can't disturb that work. If a
    // test did not set one, the reset does nothing.
    void TearDown() override {
        m_limit.reset();
        FilesTest::TearDown();
    }

private:
    std::unique_ptr<ScopedFileSizeLimit> m_limit;
};

TEST_F(FailingWrites, AFailedCopyLeavesNoPartialTarget) {
    // Far above the 4096 bytes allowed below, so the copy gets started and then fails part-way.
    Write("src", std::string(200000, 's'));
    Write("old", "previous");
    Limit(4096);

    EXPECT_FALSE(CopyFileW(Wide("src").c_str(), Wide("new").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Here the target already exists. Its old content has to survive, so the copy can't simply
    // truncate the target and write into it.
    EXPECT_FALSE(CopyFileW(Wide("src").c_str(), Wide("old").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);

    EXPECT_THAT(Names(), ElementsAre("old", "src")) << "no target and no temporary left behind";
    EXPECT_EQ(Read("old"), "previous");
}

TEST_F(FilesTest, MovingRespectsAnExistingTarget) {
    Write("a", "A");
    Write("b", "B");
    Write("locked", "L");
    SetMode("locked", kReadOnlyFile);
    // "B" finds the existing "b", so the move is refused. The code is ERROR_ALREADY_EXISTS, where
    // a refused copy reports ERROR_FILE_EXISTS.
    EXPECT_FALSE(MoveFileExW(Wide("a").c_str(), Wide("B").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // MOVEFILE_REPLACE_EXISTING does not override the read-only attribute of the target.
    EXPECT_FALSE(MoveFileExW(Wide("a").c_str(), Wide("locked").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExW(Wide("missing").c_str(), Wide("c").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MoveFileExW(Wide("a").c_str(), Wide("c").c_str(), 0x2));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "flags this port does not carry out are refused";
    EXPECT_THAT(Names(), ElementsAre("a", "b", "locked"));

    EXPECT_TRUE(MoveFileExW(Wide("a").c_str(), Wide("B").c_str(), MOVEFILE_REPLACE_EXISTING));
    // The replaced file keeps its spelling "b" although the call said "B", just as a creating open
    // does, and now holds the bytes of "a".
    EXPECT_THAT(Names(), ElementsAre("b", "locked"));
    EXPECT_EQ(Read("b"), "A");

    // Source and target resolve to the same file. Without an exception for that, the target would
    // count as existing and the move would fail like the first one in this test.
    EXPECT_TRUE(MoveFileExW(Wide("b").c_str(), Wide("B").c_str(), 0)) << "a change of case is a rename";
    EXPECT_THAT(Names(), ElementsAre("B", "locked"));
}

TEST_F(FilesTest, DeleteFailuresCarryWindowsCodes) {
    MakeFolder("folder");
    struct Case { const char* name; DWORD error; };
    // A folder is denied, as DeleteFileW removes files; RemoveDirectoryW is the call for folders.
    for (const Case& c : {Case{"missing", ERROR_FILE_NOT_FOUND}, Case{"nowhere/missing", ERROR_PATH_NOT_FOUND},
                          Case{"folder", ERROR_ACCESS_DENIED}}) {
        EXPECT_FALSE(DeleteFileW(Wide(c.name).c_str())) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// ---- Folders ------------------------------------------------------------------

TEST_F(FilesTest, FolderCreationAndRemovalCarryWindowsCodes) {
    MakeFolder("Existing/child");
    Write("file", "");
    // A plain function pointer is enough because the two lambdas below capture nothing and convert
    // to it.
    struct Case { const char* what; BOOL (*call)(const std::wstring&); const char* name; DWORD error; };
    auto create = [](const std::wstring& p) { return CreateDirectoryW(p.c_str(), nullptr); };
    auto remove = [](const std::wstring& p) { return RemoveDirectoryW(p.c_str()); };
    // Creating over an existing name gives ERROR_ALREADY_EXISTS, whether a folder, another case of
    // it or a file is there. "existing" still holds "child", so removing it fails; the child is
    // removed later by its name in capitals.
    const Case cases[] = {
        {"create existing", create, "Existing", ERROR_ALREADY_EXISTS},
        {"create existing in another case", create, "EXISTING", ERROR_ALREADY_EXISTS},
        {"create over a file", create, "file", ERROR_ALREADY_EXISTS},
        {"create under a missing folder", create, "missing/new", ERROR_PATH_NOT_FOUND},
        {"create under a file", create, "file/new", ERROR_PATH_NOT_FOUND},
        {"remove non-empty", remove, "existing", ERROR_DIR_NOT_EMPTY},
        {"remove a file", remove, "file", ERROR_DIRECTORY},
        {"remove missing", remove, "missing", ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call(Wide(c.name))) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_TRUE(CreateDirectoryW(Wide("Existing/New").c_str(), nullptr));
    EXPECT_THAT(Names("Existing"), ElementsAre("New", "child"));
    EXPECT_TRUE(RemoveDirectoryW(Wide("existing/CHILD").c_str()));
    EXPECT_EQ(GetFileAttributesW(Wide("existing/new").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(Wide("existing/gone").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// Changing the current directory affects the whole process, so it is saved before a test and put
// back after it; otherwise later tests would resolve relative paths somewhere else.
class CurrentDirectory : public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        ASSERT_NE(getcwd(m_saved, sizeof m_saved), nullptr);
    }
    void TearDown() override {
        // Goes back before the base class tears down, so the process is no longer inside the
        // test's folder by then.
        EXPECT_EQ(chdir(m_saved), 0);
        FilesTest::TearDown();
    }

private:
    char m_saved[PATH_MAX];
};

TEST_F(CurrentDirectory, SizeProtocolAndRelativePaths) {
    MakeFolder("work");
    Write("work/b.ini", "relative");
    // Set as "WORK" but reported as "work": the stored path takes the spelling on disk.
    ASSERT_TRUE(SetCurrentDirectoryW(Wide("WORK").c_str()));
    const std::wstring expected = Wide("work");
    const DWORD length = static_cast<DWORD>(expected.size());

    // The return value has two meanings. When the buffer is too small it is the size needed with
    // the terminator, here length + 1; on success it is the text's length without it. A caller
    // detects failure by a result larger than the size passed in.
    EXPECT_EQ(GetCurrentDirectoryW(0, nullptr), length + 1);
    std::vector<wchar_t> buffer(length + 1, L'#');
    EXPECT_EQ(GetCurrentDirectoryW(length, buffer.data()), length + 1) << "one short of the terminator";
    EXPECT_EQ(GetCurrentDirectoryW(length + 1, buffer.data()), length);
    EXPECT_EQ(std::wstring(buffer.data()), expected);

    HANDLE h = CreateFileW(L"B.INI", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(h), "relative");
    CloseHandle(h);

    // An existing file gives ERROR_DIRECTORY and a missing name ERROR_FILE_NOT_FOUND. "b.ini" is
    // found relative to "work", so the earlier change still holds.
    EXPECT_FALSE(SetCurrentDirectoryW(L"b.ini"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(L"missing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// ---- The program's and the system's folders ---------------------------------------

TEST(ModuleFileName, ASmallBufferGetsATerminatedPrefix) {
    platform::Process process;
    // Sets a known path on a simulated process, so the result does not depend on where the test
    // program itself lies.
    process.SetImagePath(L"/opt/cabraflux/cabraflux");  // 24 characters
    platform::ScopedProcess in(process);
    wchar_t buffer[32];

    SetLastError(0);
    // A size of 25 is the smallest that holds the 24 characters and the terminator.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 25), 24u);
    EXPECT_STREQ(buffer, L"/opt/cabraflux/cabraflux");
    EXPECT_EQ(GetLastError(), 0u);

    // A short buffer gets one character less than its size plus the terminator: size 8 holds the
    // seven characters "/opt/ca". The return value is then the size passed in, not the size
    // needed, so the last error is what reports the cut.
    struct Case { DWORD size; const wchar_t* text; };
    for (const Case& c : {Case{24, L"/opt/cabraflux/cabraflu"}, Case{8, L"/opt/ca"}, Case{1, L""}}) {
        // The filler makes a write past the given size visible, which is checked at index size.
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, c.size), c.size);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], L'#') << "nothing past the buffer";
    }
    // A handle value that names no module is an error with length 0, not a fall back to the
    // program's own path.
    EXPECT_EQ(GetModuleFileNameW(ULongToHandle(0x1234), buffer, 32), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

class MachineFolders : public FilesTest {
protected:
    void TearDown() override {
        // The machine root is global, so it is reset here, before the base class tears down the
        // folder it pointed into.
        platform::SetMachineRoot(L"");
        FilesTest::TearDown();
    }
};

TEST_F(MachineFolders, LiveUnderTheMachineRoot) {
    const std::wstring defaultRoot = platform::MachineRoot();
    const std::wstring pid = std::to_wstring(getpid());
    // The text "cabraflux-" has 10 characters and the final slash adds one, hence 11 beside the
    // digits of the process id. Comparing just the tail leaves the parent folder open, and the id
    // keeps two test processes apart.
    EXPECT_EQ(defaultRoot.substr(defaultRoot.size() - pid.size() - 11), L"cabraflux-" + pid + L"/");

    platform::SetMachineRoot(Wide("machine"));
    // The temp folder is reported with a trailing separator, the system folder below without one,
    // so callers have to join names differently.
    const std::wstring temp = Wide("machine/Temp/");
    const DWORD length = static_cast<DWORD>(temp.size());
    std::vector<wchar_t> buffer(length + 1);
    EXPECT_EQ(GetTempPathW(length, buffer.data()), length + 1);
    EXPECT_EQ(GetTempPathW(length + 1, buffer.data()), length);
    EXPECT_EQ(std::wstring(buffer.data()), temp);
    EXPECT_EQ(GetFileAttributesW(temp.c_str()), FILE_ATTRIBUTE_DIRECTORY) << "made on demand";

    wchar_t system[512];
    EXPECT_EQ(GetSystemDirectoryW(system, 512), Wide("machine/Windows/System32").size());
    EXPECT_EQ(std::wstring(system), Wide("machine/Windows/System32"));
    // The same size protocol as for the temp path: a buffer of 3 is too small, so the result
    // counts the terminator.
    EXPECT_EQ(GetSystemDirectoryW(system, 3), Wide("machine/Windows/System32").size() + 1);
    EXPECT_EQ(platform::SystemDriversFolder(), Wide("machine/Windows/System32/drivers/"));
}

// A 32-bit program on a 64-bit machine that names the system folder reaches
// the 32-bit system folder, unless its thread switched redirection off.
class Wow64Redirection : public MachineFolders {
protected:
    // Both system folders are made with a "drivers" folder inside, so where a write lands is
    // decided by redirection and not by which path happens to exist. "Temp" is needed by the case
    // that climbs out of it through "..".
    void SetUp() override {
        MachineFolders::SetUp();
        platform::SetMachineRoot(Wide("machine"));
        MakeFolder("machine/Windows/System32/drivers");
        MakeFolder("machine/Windows/SysWOW64/drivers");
        MakeFolder("machine/Windows/Temp");
    }
    void TearDown() override {
        // Puts the default machine facts back, since SetNativeMachine changes them for the whole
        // process. Tests that skip SetNativeMachine rely on those defaults and expect redirection
        // to be on.
        platform::SetMachine(platform::MachineFacts{});
        MachineFolders::TearDown();
    }
    static void SetNativeMachine(WORD machine) {
        platform::MachineFacts facts;
        facts.nativeMachine = machine;
        platform::SetMachine(facts);
    }
    static std::wstring SystemDirectory() {
        wchar_t system[MAX_PATH];
        EXPECT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
        return system;
    }
    static bool WriteFileAt(const std::wstring& path, const std::string& bytes) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE;
        // CloseHandle stands first so that it runs even when the write failed; with the operands
        // swapped, a failed write would leak the handle.
        return CloseHandle(h) && ok;
    }
    // Where a write the calling thread makes to <System32>/drivers/x.sys
    // lands: "System32", "SysWOW64" or "" when it landed in neither.
    std::string WhereAWriteLands(const std::wstring& path) {
        EXPECT_TRUE(WriteFileAt(path, "x")) << GetLastError();
        // Looks through the host, where redirection plays no part; asking through the API would
        // apply the very rule being tested.
        const bool native = Exists("machine/Windows/System32/drivers/x.sys");
        const bool wow64 = Exists("machine/Windows/SysWOW64/drivers/x.sys");
        // Both places are cleaned so the next call starts from nothing and can't mistake an old
        // file for its own.
        std::filesystem::remove(Host("machine/Windows/System32/drivers/x.sys"));
        std::filesystem::remove(Host("machine/Windows/SysWOW64/drivers/x.sys"));
        // Equal flags mean there is no single place to name, so the text is empty and fails
        // against either expected folder.
        return native == wow64 ? "" : native ? "System32" : "SysWOW64";
    }
};

TEST_F(Wow64Redirection, TheSystemFolderOfA32BitProgramOnA64BitMachineIsSysWow64) {
    struct Case {
        const char* name;
        WORD machine;
        bool redirectionOff;
        std::wstring path;
        const char* lands;
    };
    // The reported name is System32 for the redirected program too; only the access through it is
    // sent elsewhere, so one path serves the different machines below.
    const std::wstring system = SystemDirectory();
    // The x86 row expects no redirection because a 32-bit program is native there. The rows with
    // another case, doubled separators, "." and ".." spell the same folder differently, so the
    // path must be resolved before it is compared; a plain prefix check on the text would let them
    // slip through to System32.
    const Case cases[] = {
        {"x64", IMAGE_FILE_MACHINE_AMD64, false, system + L"/drivers/x.sys", "SysWOW64"},
        {"arm64", IMAGE_FILE_MACHINE_ARM64, false, system + L"/drivers/x.sys", "SysWOW64"},
        {"x64, redirection off", IMAGE_FILE_MACHINE_AMD64, true, system + L"/drivers/x.sys", "System32"},
        {"x86", IMAGE_FILE_MACHINE_I386, false, system + L"/drivers/x.sys", "System32"},
        {"another case", IMAGE_FILE_MACHINE_AMD64, false, Wide("machine/WINDOWS/system32/Drivers/x.sys"), "SysWOW64"},
        {"repeated separators", IMAGE_FILE_MACHINE_AMD64, false, Wide("machine//Windows/System32//drivers/x.sys"),
         "SysWOW64"},
        {"through ..", IMAGE_FILE_MACHINE_AMD64, false, Wide("machine/Windows/Temp/../System32/./drivers/x.sys"),
         "SysWOW64"},
        {"back in through ..", IMAGE_FILE_MACHINE_AMD64, false,
         Wide("machine/Windows/System32/../System32/drivers/x.sys"), "SysWOW64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetNativeMachine(c.machine);
        PVOID old = nullptr;
        if (c.redirectionOff) {
            ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
        }
        EXPECT_EQ(WhereAWriteLands(c.path), c.lands);
        // The switch belongs to the thread, so it must be undone here with the saved value, or the
        // rows after this one would run with redirection off.
        if (c.redirectionOff) {
            ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
        }
    }
}

TEST_F(Wow64Redirection, OnlyTheSystemFolderItselfIsRedirected) {
    MakeFolder("machine/Windows/System32x");
    Write("machine/Windows/win.ini", "w");
    // "System32x" shares the first eight letters, so the comparison has to end at a whole
    // component.
    EXPECT_TRUE(WriteFileAt(Wide("machine/Windows/System32x/y.txt"), "y"));
    EXPECT_TRUE(Exists("machine/Windows/System32x/y.txt")) << "a name that only begins like the folder";
    EXPECT_NE(GetFileAttributesW(Wide("machine/Windows/win.ini").c_str()), INVALID_FILE_ATTRIBUTES);
    // Redirection covers creating folders as well as opening files, and applies directly below the
    // system folder, not just in "drivers".
    EXPECT_TRUE(CreateDirectoryW((SystemDirectory() + L"/sub").c_str(), nullptr));
    EXPECT_TRUE(Exists("machine/Windows/SysWOW64/sub"));
    EXPECT_FALSE(Exists("machine/Windows/System32/sub"));
}

TEST_F(Wow64Redirection, ReadsAndListingsSeeThe32BitFolder) {
    // Placed in the real System32 through the host helper, which is not redirected.
    Write("machine/Windows/System32/drivers/native.sys", "n");
    const std::wstring native = SystemDirectory() + L"/drivers/native.sys";
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(native.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    WIN32_FIND_DATAW data;
    // ERROR_FILE_NOT_FOUND, not ERROR_PATH_NOT_FOUND: the listing went to the 32-bit "drivers"
    // folder, which exists and is empty.
    EXPECT_EQ(FindFirstFileW((SystemDirectory() + L"/drivers/*.sys").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    PVOID old = nullptr;
    ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
    EXPECT_NE(GetFileAttributesW(native.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE find = FindFirstFileW((SystemDirectory() + L"/drivers/*.sys").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(data.cFileName, L"native.sys");
    FindClose(find);
    // The listing is closed and the switch reverted on the same thread, so the thread leaves the
    // test as it came.
    ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
}

TEST_F(Wow64Redirection, AnotherThreadsSwitchDoesNotCount) {
    const std::wstring path = SystemDirectory() + L"/drivers/x.sys";
    // Manual-reset events that start unsignalled: once set they stay set, so it doesn't matter
    // which thread reaches its wait first.
    HANDLE switched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string landed;
    {
        PlatformThread other([&] {
            PVOID old = nullptr;
            EXPECT_TRUE(Wow64DisableWow64FsRedirection(&old));
            SetEvent(switched);
            // Keeps redirection off in this thread while the main thread writes. It also keeps the
            // two writes apart, as both use the same file name and each removes the file
            // afterwards.
            WaitForSingleObject(written, INFINITE);
            EXPECT_EQ(WhereAWriteLands(path), "System32") << "its own switch counts for it";
            EXPECT_TRUE(Wow64RevertWow64FsRedirection(old));
        });
        WaitForSingleObject(switched, INFINITE);
        // Runs while the other thread has its switch off. A process-wide switch would send this
        // write to System32.
        landed = WhereAWriteLands(path);
        SetEvent(written);
    }
    EXPECT_EQ(landed, "SysWOW64");
    CloseHandle(switched);
    CloseHandle(written);
}

TEST(Win32ErrorFromErrno, MapsHostErrorsToWindowsCodes) {
    struct Case { int error; std::string path; platform::ErrnoSource source; DWORD code; };
    // ENOENT alone can't tell a missing file from a missing folder, so the path decides: the
    // parent "/tmp" exists, while "/missing-folder-of-cabraflux" does not. With an empty path
    // there is no parent to look at and the file code is used. EEXIST depends on the source
    // instead, because opening a file and creating a folder report a taken name with different
    // codes.
    const Case cases[] = {
        {ENOENT, "/tmp/missing-file", platform::ErrnoSource::File, ERROR_FILE_NOT_FOUND},
        {ENOENT, "/missing-folder-of-cabraflux/x", platform::ErrnoSource::File, ERROR_PATH_NOT_FOUND},
        {ENOENT, "", platform::ErrnoSource::File, ERROR_FILE_NOT_FOUND},
        {EACCES, "", platform::ErrnoSource::File, ERROR_ACCESS_DENIED},
        {EPERM, "", platform::ErrnoSource::File, ERROR_ACCESS_DENIED},
        {EISDIR, "", platform::ErrnoSource::File, ERROR_ACCESS_DENIED},
        {EEXIST, "", platform::ErrnoSource::File, ERROR_FILE_EXISTS},
        {EEXIST, "", platform::ErrnoSource::Folder, ERROR_ALREADY_EXISTS},
        {ENOSPC, "", platform::ErrnoSource::File, ERROR_DISK_FULL},
        {ENOTDIR, "", platform::ErrnoSource::File, ERROR_PATH_NOT_FOUND},
        {ENAMETOOLONG, "", platform::ErrnoSource::File, ERROR_FILENAME_EXCED_RANGE},
        {EMFILE, "", platform::ErrnoSource::File, ERROR_TOO_MANY_OPEN_FILES},
        {ENOTEMPTY, "", platform::ErrnoSource::Folder, ERROR_DIR_NOT_EMPTY},
        {EIO, "", platform::ErrnoSource::File, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::Win32ErrorFromErrno(c.error, c.path, c.source), c.code) << c.error << " " << c.path;
}

}  // namespace
