/*
 * Checks the path helpers against real files in a temporary folder. PathsTest makes a process
 * current whose image path lies in that folder, which fixes what the program folder is.
 * MakeAbsolutePath and CreateDirectoryTree take the path by reference and may rewrite it, so the
 * tests look at the path after the call as well as at the result. The failure tests also set the
 * global command line text, which decides the form in which an error is reported.
 */
#include "config/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/command_line_text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs each test in a process whose program file lies in a temporary folder
// "<tmp>/bin/cabraflux", so the program folder is known and writable.
class PathsTest : public ::testing::Test {
protected:
    // Only the folder "bin" is created. The program file itself does not exist, as the image path
    // is just text.
    PathsTest() : m_scope(m_process) {
        std::filesystem::create_directory(m_folder.Host("bin"));
        m_process.SetImagePath(m_folder.Wide("bin/cabraflux"));
    }
    // The command line text outlives the fixture, so it is cleared for the tests that follow.
    ~PathsTest() override { SetCommandLineText(L""); }

    std::wstring ProgramFolder() const { return m_folder.Wide("bin/"); }

    // The declaration order matters: the scope refers to the process, so it must be built after it
    // and destroyed before it.
    TempFolder m_folder;
    platform::Process m_process;
    platform::ScopedProcess m_scope;
};

TEST_F(PathsTest, ProgramFolderEndsWithSlash) {
    EXPECT_EQ(GetExeDirectory(), ProgramFolder());
    EXPECT_EQ(GetExeDirectoryA(), m_folder.Host("bin/"));
}

TEST_F(PathsTest, ProgramFolderInTheAnsiCodePage) {
    // The folder name is written in UTF-8, where the accented letter takes the two bytes C3 A9.
    // The ANSI result holds the same letter as the single byte E9, so the last expectation is a
    // text to compare with and not the name of a folder on disk.
    std::filesystem::create_directory(m_folder.Host("caf\xC3\xA9"));
    m_process.SetImagePath(m_folder.Wide("caf\xC3\xA9/cabraflux"));
    EXPECT_EQ(GetExeDirectory(), m_folder.Wide("caf\xC3\xA9/"));
    EXPECT_EQ(GetExeDirectoryA(), m_folder.Host("caf\xE9/"));
}

TEST_F(PathsTest, ProgramPathWithoutSlashIsKeptWhole) {
    m_process.SetImagePath(L"cabraflux");
    EXPECT_EQ(GetExeDirectory(), L"cabraflux");
    EXPECT_EQ(GetExeDirectoryA(), "cabraflux");
}

struct AbsoluteCase {
    std::wstring path;
    bool completed;  // the program folder goes in front
};

class MakeAbsolutePathCase : public PathsTest, public ::testing::WithParamInterface<AbsoluteCase> {};

// The expected text is a plain concatenation without any clean-up: "./x.bin" becomes
// "<tmp>/bin/./x.bin", and an empty path becomes the program folder itself. The result is 1
// whether or not the path was changed.
TEST_P(MakeAbsolutePathCase, CompletesPathsThatDoNotStartWithSlash) {
    std::wstring path = GetParam().path;
    EXPECT_EQ(MakeAbsolutePath(path), 1);
    EXPECT_EQ(path, GetParam().completed ? ProgramFolder() + GetParam().path : GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Paths, MakeAbsolutePathCase,
                         ::testing::Values(AbsoluteCase{L"fw/x.bin", true}, AbsoluteCase{L"/x.bin", false},
                                           AbsoluteCase{L"/home/me/fw/x.bin", false}, AbsoluteCase{L"", true},
                                           AbsoluteCase{L"./x.bin", true},
                                           // Windows forms mean nothing special here.
                                           AbsoluteCase{L"C:\\x.bin", true},
                                           AbsoluteCase{L"\\\\server\\share\\x.bin", true}));

TEST_F(PathsTest, FileExistsForFilesAndFoldersAndLeavesThePath) {
    m_folder.Write("file.bin", "x");
    // A path longer than Windows' 260 characters needs no prefix here.
    std::string deep = "d";
    // Gives 1 + 40 * 7 + 70 = 351 characters, even before the temporary folder goes in front. The
    // length is spread over many short names because a single file name has a limit of its own.
    for (int i = 0; i < 40; ++i) deep += "/folder" + std::to_string(i);
    std::filesystem::create_directories(m_folder.Host(deep));
    m_folder.Write(deep + "/file.bin", "x");

    struct Case {
        std::wstring path;
        int exists;
    };
    // "file.bin/x" treats a file as a folder and counts as missing, not as an error.
    const std::vector<Case> cases = {
        {m_folder.Wide("file.bin"), 1},
        {m_folder.Wide(), 1},
        {m_folder.Wide("missing.bin"), 0},
        {m_folder.Wide("file.bin/x"), 0},
        {L"", 0},
        {m_folder.Wide(deep + "/file.bin"), 1},
        {m_folder.Wide(deep + "/missing.bin"), 0},
        // A backslash is part of a name, not a separator.
        {m_folder.Wide() + L"\\file.bin", 0},
    };
    // Index 5 is the existing deep file, so a case inserted before it shifts this check to another
    // path.
    ASSERT_GT(cases[5].path.size(), 300u);
    for (const auto& c : cases) {
        // The function gets a copy it could modify, which the last expectation compares with the
        // original.
        std::wstring path = c.path;
        EXPECT_EQ(FileExists(path), c.exists) << platform::WideToUtf8(c.path);
        EXPECT_EQ(path, c.path);
    }
}

// The name after the last slash is taken for a file and is not created, even when it has no
// extension. A caller who wants the last folder too must end the path with a slash.
TEST_F(PathsTest, CreateDirectoryTreeMakesEveryFolderBeforeTheLastSlash) {
    std::wstring path = m_folder.Wide("a/b/log.txt");
    EXPECT_TRUE(CreateDirectoryTree(path));
    EXPECT_EQ(path, m_folder.Wide("a/b/log.txt"));
    EXPECT_TRUE(m_folder.IsFolder("a"));
    EXPECT_TRUE(m_folder.IsFolder("a/b"));
    EXPECT_FALSE(m_folder.Exists("a/b/log.txt"));
}

TEST_F(PathsTest, CreateDirectoryTreeWithoutFinalSlashLeavesTheLastName) {
    std::wstring path = m_folder.Wide("a/b");
    EXPECT_TRUE(CreateDirectoryTree(path));
    EXPECT_TRUE(m_folder.IsFolder("a"));
    EXPECT_FALSE(m_folder.Exists("a/b"));
}

TEST_F(PathsTest, CreateDirectoryTreeGoesThroughExistingFolders) {
    std::filesystem::create_directories(m_folder.Host("a/b"));
    // Covers three things at once: a doubled slash, folders that already exist, and a final slash
    // that makes "c" a folder to create.
    std::wstring path = m_folder.Wide("a//b/c/");
    EXPECT_TRUE(CreateDirectoryTree(path));
    EXPECT_TRUE(m_folder.IsFolder("a/b/c"));
}

// Changes the current folder for one test and puts it back.
class CurrentFolderTest : public PathsTest {
protected:
    // The old folder is saved before the switch. The base class is built first, so m_folder
    // already exists here.
    CurrentFolderTest() : m_previous(std::filesystem::current_path()) {
        EXPECT_TRUE(SetCurrentDirectoryW(m_folder.Wide().c_str()));
    }
    // Runs before the base class destroys m_folder, so the process has left the temporary folder
    // by then.
    ~CurrentFolderTest() override { std::filesystem::current_path(m_previous); }

    std::filesystem::path m_previous;
};

// The base is the current folder, unlike MakeAbsolutePath, which puts the program folder in front.
// The caller's string is rewritten to the full path.
TEST_F(CurrentFolderTest, CreateDirectoryTreePutsARelativePathBelowTheCurrentFolder) {
    std::wstring path = L"rel/c/log.txt";
    EXPECT_TRUE(CreateDirectoryTree(path));
    EXPECT_EQ(path, m_folder.Wide("rel/c/log.txt"));
    EXPECT_TRUE(m_folder.IsFolder("rel/c"));
    EXPECT_FALSE(m_folder.Exists("rel/c/log.txt"));
}

TEST_F(CurrentFolderTest, CreateDirectoryTreeOfAnEmptyPathIsTheCurrentFolder) {
    std::wstring path;
    EXPECT_TRUE(CreateDirectoryTree(path));
    EXPECT_EQ(path, m_folder.Wide() + L"/");
}

// A file where a folder should be: the failure is told to the operator.
class CreateDirectoryTreeFailure : public PathsTest {
protected:
    // A regular file takes the place of the first folder to be made, so creation stops there.
    CreateDirectoryTreeFailure() { m_folder.Write("file.txt", "x"); }

    // Runs the tree creation and returns what reached standard error.
    std::string Run(bool& result) {
        std::wstring path = m_folder.Wide("file.txt/sub/log.txt");
        ::testing::internal::CaptureStderr();
        result = CreateDirectoryTree(path);
        return ::testing::internal::GetCapturedStderr();
    }

    // The message names the folder that failed, up to and including its slash, and not the whole
    // path that was asked for.
    std::string Message() const { return "Create Directory (" + m_folder.Host("file.txt/") + ") : Failed !"; }
};

TEST_F(CreateDirectoryTreeFailure, CommandLineRunPrintsTheMessageToStandardError) {
    SetCommandLineText(L"-r 0xCC out/fw.bin");
    // Starts as true, so the later check proves that the failure was really returned.
    bool result = true;
    EXPECT_EQ(Run(result), Message() + "\n");
    EXPECT_FALSE(result);
    EXPECT_FALSE(m_folder.Exists("file.txt/sub"));
}

TEST_F(CreateDirectoryTreeFailure, WindowRunShowsAMessageBoxThatDoesNotWait) {
    // Both an empty command line and "/FORCERESTART" count as a window run. The box then appears
    // on standard error as its title, a colon and the same message.
    for (const wchar_t* commandLine : {L"", L"/FORCERESTART"}) {
        SetCommandLineText(commandLine);
        bool result = true;
        EXPECT_EQ(Run(result), "Cabraflux: " + Message() + "\n");
        EXPECT_FALSE(result);
    }
}

TEST_F(CreateDirectoryTreeFailure, FolderThatCannotBeWrittenFails) {
    std::filesystem::create_directory(m_folder.Host("locked"));
    // Read and execute rights let the path be followed but forbid new entries. "locked" itself
    // exists, so the message names "locked/sub/". A process with root rights ignores these bits,
    // so the test needs an ordinary user.
    std::filesystem::permissions(m_folder.Host("locked"), std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_exec);
    SetCommandLineText(L"-r 0xCC fw.bin");
    std::wstring path = m_folder.Wide("locked/sub/log.txt");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(CreateDirectoryTree(path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Create Directory (" + m_folder.Host("locked/sub/") + ") : Failed !\n");
}

struct NameCase {
    std::wstring path;
    std::wstring name;
};

// Needs no temporary folder or process, since the function is given nothing but text.
class GetFileNameFromPathCase : public ::testing::TestWithParam<NameCase> {};

TEST_P(GetFileNameFromPathCase, TakesWhatFollowsTheLastSlash) {
    EXPECT_EQ(GetFileNameFromPath(GetParam().path), GetParam().name);
}

// A path that ends in a slash gives an empty name, and one without a slash comes back whole. A
// backslash does not separate.
INSTANTIATE_TEST_SUITE_P(Paths, GetFileNameFromPathCase,
                         ::testing::Values(NameCase{L"/a/b.bin", L"b.bin"}, NameCase{L"b.bin", L"b.bin"},
                                           NameCase{L"/a/", L""}, NameCase{L"", L""},
                                           NameCase{L"a\\b.bin", L"a\\b.bin"}));

}  // namespace
