/*
 * Exercises a stream that takes fopen modes but reports its failures as Windows error codes. The
 * tests put raw bytes into a temporary folder and read them through the stream, or write through
 * the stream and then look at the raw bytes, so the translation of line ends shows as the
 * difference between the two. The others cover refusals: bad modes, missing paths, permissions,
 * share conflicts, and writes the system cuts short. Close has a result of its own, which matters
 * because a failed write is reported there once more.
 */
#include "platform/crt_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::CrtFile;

class CrtFileTest : public TempFolderTest {
protected:
    std::unique_ptr<CrtFile> Open(const std::string& name, const char* mode) {
        return CrtFile::Open(Wide(name), mode);
    }
    // Reads a file to its end and returns the lines without their line feeds. It returns a value,
    // so it cannot use the fatal assertions and leaves by hand when the open fails. An ordinary
    // end must set Eof and leave Error clear.
    std::vector<std::string> Lines(const std::string& name, const char* mode) {
        std::vector<std::string> lines;
        auto file = Open(name, mode);
        EXPECT_NE(file, nullptr);
        if (!file) return lines;
        for (std::string line; file->ReadLine(line);) lines.push_back(line);
        EXPECT_TRUE(file->Eof());
        EXPECT_FALSE(file->Error());
        return lines;
    }
};

// ---- Text and binary translation --------------------------------------------------

TEST_F(CrtFileTest, TextModeWritesEachLineFeedAsCrLf) {
    struct Case { const char* mode; const char* file; };
    // In text mode each line feed gains a carriage return even when one already stands before it,
    // so b\r\n becomes b\r\r\n. The 5 bytes given become 7 in the file, while Write still answers
    // 5.
    for (const Case& c : {Case{"w", "a\r\nb\r\r\n"}, Case{"wt", "a\r\nb\r\r\n"}, Case{"wb", "a\nb\r\n"}}) {
        auto file = Open("out", c.mode);
        ASSERT_NE(file, nullptr) << c.mode;
        EXPECT_EQ(file->Write("a\nb\r\n"), 5u) << "counts the caller's bytes, not the file's";
        EXPECT_TRUE(file->Close());
        EXPECT_EQ(Read("out"), c.file) << c.mode;
    }
}

TEST_F(CrtFileTest, TextModeReadsCrLfAsLineFeedAndKeepsALoneCr) {
    Write("in", "x\r\ny\r\r\nz");
    // Only the carriage return directly before a line feed is dropped, so y keeps one of its two.
    // Binary mode splits at the same line feeds but keeps them all, and a last line without a line
    // end still counts.
    EXPECT_EQ(Lines("in", "r"), (std::vector<std::string>{"x", "y\r", "z"}));
    EXPECT_EQ(Lines("in", "rb"), (std::vector<std::string>{"x\r", "y\r\r", "z"}));

    // The literal is split after \x1A because the b would otherwise be read as another hex digit.
    Write("in", "a\r\n\x1A" "b\rc\r");
    auto file = Open("in", "rt");
    char buffer[16];
    EXPECT_EQ(std::string(buffer, file->Read(buffer, sizeof buffer)), "a\n\x1A" "b\rc\r")
        << "0x1A ends nothing and a CR at the end stays";
    EXPECT_TRUE(file->Eof());
}

TEST_F(CrtFileTest, ACrLfSplitAcrossReadsIsStillOneLineEnd) {
    // With 4095 letters the carriage return is the last byte of a 4096-byte block and the line
    // feed the first of the next; 8191 does the same one block later, and 4096 puts both into the
    // new block. A reader that looks for the pair only within one block would leave a stray
    // carriage return.
    for (std::size_t before : {4095u, 4096u, 8191u}) {
        Write("in", std::string(before, 'x') + "\r\ny\n\n");
        const std::vector<std::string> lines = Lines("in", "r");
        ASSERT_EQ(lines.size(), 3u) << before;
        EXPECT_EQ(lines[0], std::string(before, 'x'));
        EXPECT_EQ(lines[1], "y");
        EXPECT_EQ(lines[2], "") << "an empty line is a line";
    }
}

// ---- Modes ------------------------------------------------------------------

TEST_F(CrtFileTest, AppendModesWriteAtTheEnd) {
    Write("log", "one\r\n");
    // Opened under a name in another letter case, which must find the existing file and not create
    // a second one.
    auto file = Open("LOG", "a");
    ASSERT_NE(file, nullptr);
    file->Write("two\n");
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(Read("log"), "one\r\ntwo\r\n");

    file = Open("log", "a+");
    ASSERT_NE(file, nullptr);
    std::string line;
    ASSERT_TRUE(file->ReadLine(line));
    EXPECT_EQ(line, "one") << "a+ reads from the start";
    // The position is just after the first line at this point, yet the text goes to the end of the
    // file and does not overwrite "two".
    file->Write("three\n");
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(Read("log"), "one\r\ntwo\r\nthree\r\n");

    file = Open("fresh", "ab");
    ASSERT_NE(file, nullptr) << "append creates a missing file";
    file->Write("x\n");
    file->Close();
    EXPECT_EQ(Read("fresh"), "x\n");
}

TEST_F(CrtFileTest, UpdateModeWritesWhereReadingStopped) {
    Write("f", "abcdef");
    auto file = Open("f", "rb+");
    ASSERT_NE(file, nullptr);
    // Reading two bytes leaves the position at offset 2, so XY replaces cd and the bytes around it
    // stay. The write needs no seek in between.
    char two[2];
    ASSERT_EQ(file->Read(two, 2), 2u);
    EXPECT_EQ(file->Write("XY"), 2u);
    EXPECT_TRUE(file->Close());
    EXPECT_EQ(Read("f"), "abXYef");

    // Nothing is written here, so the empty file shows that opening alone truncates.
    file = Open("f", "w+");
    ASSERT_NE(file, nullptr);
    file->Close();
    EXPECT_EQ(Read("f"), "") << "w+ truncates";
}

TEST_F(CrtFileTest, OpenFailuresCarryWindowsCodes) {
    Write("locked", "keep");
    SetMode("locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    MakeFolder("folder");
    struct Case { const char* name; const char* mode; DWORD error; };
    // A missing file and a missing folder on the way to it give different codes. The invalid modes
    // are tried on a file that exists, so their error cannot come from the path.
    const Case cases[] = {
        {"missing", "r", ERROR_FILE_NOT_FOUND},   {"missing", "r+", ERROR_FILE_NOT_FOUND},
        {"nowhere/new", "w", ERROR_PATH_NOT_FOUND}, {"folder", "r", ERROR_ACCESS_DENIED},
        {"locked", "w", ERROR_ACCESS_DENIED},     {"locked", "a", ERROR_ACCESS_DENIED},
        {"locked", "r+", ERROR_ACCESS_DENIED},    {"locked", "", ERROR_INVALID_PARAMETER},
        {"locked", "x", ERROR_INVALID_PARAMETER}, {"locked", "rw", ERROR_INVALID_PARAMETER},
        {"locked", "rbt", ERROR_INVALID_PARAMETER}, {"locked", "r++", ERROR_INVALID_PARAMETER},
        {"locked", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        const std::string mode = c.mode ? c.mode : "(null)";
        EXPECT_EQ(Open(c.name, c.mode), nullptr) << c.name << " " << mode;
        EXPECT_EQ(GetLastError(), c.error) << c.name << " " << mode;
    }
    // The refused w must not have truncated the file before it failed, and neither r nor r+ may
    // create the missing one.
    EXPECT_EQ(Read("locked"), "keep");
    EXPECT_EQ(Lines("LOCKED", "r"), std::vector<std::string>{"keep"}) << "reading a read-only file is fine";
    EXPECT_FALSE(Exists("missing"));
}

// Here the file does not exist yet, so the refusal comes from the folder's mode and not from the
// file's own.
TEST_F(CrtFileTest, AFolderWithoutWriteBitsRefusesANewFile) {
    MakeFolder("locked");
    SetMode("locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(Open("locked/new.txt", "w"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Exists("locked/new.txt"));
}

TEST_F(CrtFileTest, EachStreamIsCheckedForItsDirectionAndLife) {
    Write("f", "data");
    auto reader = Open("f", "r");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->Write("x"), 0u);
    EXPECT_TRUE(reader->Error());
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    auto writer = Open("g", "w");
    ASSERT_NE(writer, nullptr);
    char byte;
    EXPECT_EQ(writer->Read(&byte, 1), 0u);
    EXPECT_TRUE(writer->Error());
    // Using the stream in the wrong direction sets Error but does not make the close fail, unlike
    // a write that could not be stored. After the close, further calls are refused and not carried
    // out.
    EXPECT_TRUE(writer->Close());
    EXPECT_FALSE(writer->Close()) << "a second close is refused";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(writer->Write("x"), 0u);
    EXPECT_EQ(Read("f"), "data");
}

// Checked both ways round: a handle that shares nothing keeps the stream from opening, and an open
// stream with write access refuses a later handle that does not share writing.
TEST_F(CrtFileTest, StreamsTakePartInShareModes) {
    Write("f", "x");
    HANDLE exclusive = CreateFileW(Wide("f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open("F", "r"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(exclusive);

    auto writer = Open("f", "a");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(CreateFileW(Wide("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << "a reader must share writing with the open stream";
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    HANDLE reader = CreateFileW(Wide("f").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
}

// ---- Write failures ------------------------------------------------------------

TEST_F(CrtFileTest, AFullDiskIsReportedByWriteErrorAndClose) {
    // On Linux this device accepts an open and fails writes as if the disk were full.
    auto file = CrtFile::Open(L"/dev/full", "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_LT(file->Write("data"), 4u);
    EXPECT_TRUE(file->Error());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Reset so that the code checked next must come from Close and cannot be left over from the
    // write.
    SetLastError(0);
    EXPECT_FALSE(file->Close());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// A file-size limit stops the write in the middle of a translated line end:
// the count covers only the caller's bytes that reached the file whole.
TEST_F(CrtFileTest, APartialTextWriteCountsWholeCharacters) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the limit raises a signal that ends the process by default. When it is ignored,
    // the write fails with an error instead.
    sighandler_t oldHandler = signal(SIGXFSZ, SIG_IGN);
    auto file = Open("out", "w");
    ASSERT_NE(file, nullptr);
    rlimit limit = saved;
    // Only the soft limit is lowered, so the old value can be put back afterwards.
    limit.rlim_cur = 3;  // "ab\r" of "ab\r\ncd\r\n": the LF is not out
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::size_t written = file->Write("ab\ncd\n");
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    // a and b are out, but the first line feed is only half written, so it does not count: 3 bytes
    // in the file, 2 reported to the caller.
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(file->Error());
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(file->Close());
    EXPECT_EQ(Read("out"), "ab\r");
}

}  // namespace
