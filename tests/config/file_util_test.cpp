/*
 * Pins down how files are written as raw bytes or as hex text, and how they are measured, read and
 * dated. Tests prepare files in the fixture's temporary folder through the host, run the function
 * on the wide path, then look at the folder through the host again. Rules that both writers keep
 * are parameterized over a function pointer, so one body runs for each of them and has to allow
 * for their different output. The failing-write tests add a size limit, which must start after the
 * old file is in place and end before other tests write. The read tests share a sentinel-filled
 * buffer.
 */
#include "config/file_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <ios>
#include <array>
#include <csignal>
#include <numeric>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/abandoned_temporary.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace std::string_literals;

// Counts upwards from first and wraps as a BYTE does: Bytes(3, 0xFD) gives FD FE FF, and a fourth
// byte would be 00.
std::vector<BYTE> Bytes(std::size_t count, BYTE first = 0) {
    std::vector<BYTE> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

class FileUtilTest : public ::testing::Test {
protected:
    TempFolder m_folder;
};

struct HexCase {
    std::vector<BYTE> data;
    std::string text;
};

class HexDump : public FileUtilTest, public ::testing::WithParamInterface<HexCase> {};

// GetParam().text is compared whole, so blanks and line breaks count: 17 bytes give 16 * 3 + 2 + 3
// = 53 characters.
TEST_P(HexDump, WritesTheGoldenBytes) {
    const auto& data = GetParam().data;
    EXPECT_EQ(WriteHexTextFile(m_folder.Wide("dump.txt"), data.data(), static_cast<DWORD>(data.size())), 1);
    EXPECT_EQ(m_folder.Read("dump.txt"), GetParam().text);
}

const std::string kLine00To0F = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ";
const std::string kLine10To1F = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F ";

INSTANTIATE_TEST_SUITE_P(
    Data, HexDump,
    ::testing::Values(HexCase{Bytes(16), kLine00To0F},                         // one full line, no break
                      HexCase{Bytes(17), kLine00To0F + "\r\n10 "},              // break after the 16th
                      HexCase{{0xAB}, "AB "},                                   // upper case, trailing blank
                      HexCase{Bytes(32), kLine00To0F + "\r\n" + kLine10To1F},   // never ends in a break
                      HexCase{Bytes(3, 0xFD), "FD FE FF "}));

TEST_F(FileUtilTest, HexDumpOfALargeImageHasEveryLine) {
    // Large enough to be written in several pieces, with a short last line.
    const std::vector<BYTE> data(200001, 0x5A);
    ASSERT_EQ(WriteHexTextFile(m_folder.Wide("big.txt"), data.data(), static_cast<DWORD>(data.size())), 1);
    const std::string text = m_folder.Read("big.txt");
    // The quotient fits because 200001 leaves a remainder of 1. A whole multiple of 16 would have
    // one break fewer, since a break is written just when another byte follows.
    const std::size_t breaks = data.size() / 16;  // 12500: one after each full line
    EXPECT_EQ(text.size(), data.size() * 3 + breaks * 2);
    std::string fullLine;
    for (int i = 0; i < 16; ++i) fullLine += "5A ";
    // The last 55 characters are a break (2), a full line (48), another break (2) and the single
    // byte left over (3).
    EXPECT_EQ(text.substr(text.size() - 55), "\r\n" + fullLine + "\r\n5A ");
}

TEST_F(FileUtilTest, BinaryFileHoldsExactlyTheBytesAndReplacesAnOlderOne) {
    // The old file is longer than the 5 new bytes, so a tail left from it would show in the
    // comparison.
    m_folder.Write("fw.bin", std::string(100, 'o'));
    // A text-mode write could alter the line feed or carriage return, and string handling would
    // stop at the zero byte.
    const std::vector<BYTE> data = {0x00, 0x0A, 0x0D, 0xFF, 0x1A};
    EXPECT_EQ(WriteBinaryFile(m_folder.Wide("fw.bin"), data.data(), 5), 1);
    // The s suffix keeps the leading zero byte; as a plain C string the expected text would end
    // before its first character.
    EXPECT_EQ(m_folder.Read("fw.bin"), "\x00\x0A\x0D\xFF\x1A"s);
}

// The two writers share their checks and their way of opening.
using Writer = int (*)(const std::wstring&, const BYTE*, DWORD);

// Takes the writer as its parameter, so a rule tested here has to hold for both. Expected content
// is therefore compared indirectly or left open: the byte AB is one byte in one format and "AB "
// in the other.
class Writers : public FileUtilTest, public ::testing::WithParamInterface<Writer> {};

TEST_P(Writers, RefuseEmptyPathNoDataAndZeroLength) {
    const Writer write = GetParam();
    const BYTE data[] = {1, 2, 3};
    EXPECT_EQ(write(L"", data, 3), 0);
    EXPECT_EQ(write(m_folder.Wide("a.bin"), nullptr, 3), 0);
    EXPECT_EQ(write(m_folder.Wide("a.bin"), data, 0), 0);
    // The refusals must come before the file is opened, or an empty a.bin would be left behind.
    EXPECT_FALSE(m_folder.Exists("a.bin"));
}

TEST_P(Writers, FolderThatCannotBeWrittenFailsCleanly) {
    const Writer write = GetParam();
    std::filesystem::create_directory(m_folder.Host("locked"));
    // Mode 0555 leaves the folder readable and searchable but takes away the right to add entries,
    // so a new file cannot be made in it.
    chmod(m_folder.Host("locked").c_str(), 0555);
    const BYTE data[] = {1, 2, 3};
    EXPECT_EQ(write(m_folder.Wide("locked/a.bin"), data, 3), 0);
    EXPECT_FALSE(m_folder.Exists("locked/a.bin"));
    EXPECT_EQ(write(m_folder.Wide("missing/a.bin"), data, 3), 0);
    EXPECT_EQ(write(m_folder.Wide(), data, 3), 0);  // a folder is no file
}

// On a POSIX host, renaming a new file over this one needs write permission on the folder, not on
// the file. A writer that replaces by renaming therefore has to check the target itself to respect
// its 0444.
TEST_P(Writers, ReadOnlyFileIsLeftAsItWas) {
    const Writer write = GetParam();
    m_folder.Write("ro.bin", "keep");
    chmod(m_folder.Host("ro.bin").c_str(), 0444);
    const BYTE data[] = {1, 2, 3};
    EXPECT_EQ(write(m_folder.Wide("ro.bin"), data, 3), 0);
    EXPECT_EQ(m_folder.Read("ro.bin"), "keep");
    EXPECT_EQ(m_folder.Names(), std::vector<std::string>{"ro.bin"}) << "no temporary is left";
}

TEST_P(Writers, FileOpenedByAnotherWithoutSharingIsRefused) {
    const Writer write = GetParam();
    m_folder.Write("held.bin", "keep");
    // The handle shares reading but not writing, so a second open for writing conflicts with it
    // for as long as it is held.
    HANDLE held = CreateFileW(m_folder.Wide("held.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const BYTE data[] = {1, 2, 3};
    EXPECT_EQ(write(m_folder.Wide("held.bin"), data, 3), 0);
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_EQ(m_folder.Read("held.bin"), "keep");
    EXPECT_EQ(m_folder.Names(), std::vector<std::string>{"held.bin"}) << "no temporary is left";
}

// The neighbours carry names a simple scheme for temporaries might pick. A writer using such a
// name would overwrite them or remove them with its own leftovers.
TEST_P(Writers, AFileOfAnotherNameBesideTheTargetIsNeverTouched) {
    const Writer write = GetParam();
    m_folder.Write("fw.bin", "old");
    m_folder.Write("fw.bin.new", "the operator's own");
    m_folder.Write("fw.bin.tmp", "another");
    const BYTE data[] = {1, 2, 3};
    EXPECT_EQ(write(m_folder.Wide("fw.bin"), data, 3), 1);
    EXPECT_NE(m_folder.Read("fw.bin"), "old");
    EXPECT_EQ(m_folder.Read("fw.bin.new"), "the operator's own");
    EXPECT_EQ(m_folder.Read("fw.bin.tmp"), "another");
    EXPECT_EQ(m_folder.Names(), (std::vector<std::string>{"fw.bin", "fw.bin.new", "fw.bin.tmp"}));
}

TEST_P(Writers, ThroughSymbolicLinksTheLinksStayAndTheirFileIsReplaced) {
    const Writer write = GetParam();
    namespace fs = std::filesystem;
    m_folder.Write("real/fw.bin", "old");
    // A relative link target is resolved from the folder of the link, so these links work whatever
    // the current directory is.
    fs::create_symlink("real/fw.bin", m_folder.Host("fw.bin"));
    fs::create_symlink("fw.bin", m_folder.Host("chain.bin"));  // a link to the link
    fs::create_symlink("real/later.bin", m_folder.Host("dangling.bin"));
    const BYTE data[] = {0xAB};

    // The path leads from chain.bin to fw.bin to real/fw.bin. Replacing the name that was passed
    // in would turn the link into a plain file, so the links have to be followed to their end
    // first.
    ASSERT_EQ(write(m_folder.Wide("chain.bin"), data, 1), 1);
    const std::string written = m_folder.Read("real/fw.bin");
    EXPECT_NE(written, "old");
    EXPECT_EQ(fs::read_symlink(m_folder.Host("chain.bin")), "fw.bin");
    EXPECT_EQ(fs::read_symlink(m_folder.Host("fw.bin")), "real/fw.bin");

    // A link to a missing file makes that file.
    ASSERT_EQ(write(m_folder.Wide("dangling.bin"), data, 1), 1);
    EXPECT_EQ(fs::read_symlink(m_folder.Host("dangling.bin")), "real/later.bin");
    // The content from the first write serves as the expected value, because the same data gives
    // the same file from the same writer while the two writers differ.
    EXPECT_EQ(m_folder.Read("real/later.bin"), written);
    // Both folders are listed, since a temporary could be left beside the links as well as beside
    // the real file.
    EXPECT_EQ(m_folder.Names("real"), (std::vector<std::string>{"fw.bin", "later.bin"}));
    EXPECT_EQ(m_folder.Names(), (std::vector<std::string>{"chain.bin", "dangling.bin", "fw.bin", "real"}));
}

TEST_P(Writers, TheReplacedFileKeepsItsPermissionBits) {
    const Writer write = GetParam();
    const BYTE data[] = {1, 2, 3};
    // A newly created file gets its mode through the umask: with 022, a request for 0666 ends as
    // 0644. Keeping these modes takes an explicit step after creation.
    for (mode_t mode : {0600, 0640, 0666, 0750}) {
        m_folder.Write("fw.bin", "old");
        ASSERT_EQ(chmod(m_folder.Host("fw.bin").c_str(), mode), 0);
        ASSERT_EQ(write(m_folder.Wide("fw.bin"), data, 3), 1);
        struct stat st;
        ASSERT_EQ(stat(m_folder.Host("fw.bin").c_str(), &st), 0);
        // The mask drops the file type from st_mode and keeps the permission bits together with
        // set-user-ID, set-group-ID and sticky.
        EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    }
}

// The file itself is writable but no temporary can be made beside it, so the writer falls back to
// overwriting it. That differs from a new file in such a folder, which is refused.
TEST_P(Writers, AFolderThatTakesNoNewEntryHasAWritableFileWrittenInPlace) {
    const Writer write = GetParam();
    m_folder.Write("locked/fw.bin", std::string(300, 'o'));
    ASSERT_EQ(chmod(m_folder.Host("locked").c_str(), 0555), 0);
    const BYTE data[] = {0x5A};
    // Written in the open folder to learn what this writer makes of the data; the in-place result
    // must match it.
    ASSERT_EQ(write(m_folder.Wide("fresh.bin"), data, 1), 1);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write(m_folder.Wide("locked/fw.bin"), data, 1), 1);
    // The fallback gives up the protection of the old content against a failed write, and it is
    // reported on stderr under the host path.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), m_folder.Host("locked/fw.bin") + ": written in place\n");
    EXPECT_EQ(m_folder.Read("locked/fw.bin"), m_folder.Read("fresh.bin")) << "no trace of the longer old content";
    EXPECT_EQ(m_folder.Names("locked"), std::vector<std::string>{"fw.bin"});
}

INSTANTIATE_TEST_SUITE_P(BinaryAndHex, Writers, ::testing::Values(&WriteBinaryFile, &WriteHexTextFile));

TEST_F(FileUtilTest, AWriteFirstRemovesWhatAKilledWriteOfTheSameFileLeft) {
    // A temporary whose process has ended can no longer be in progress, which is what allows the
    // next write to remove it.
    const pid_t ended = PidOfAnEndedProcess();
    const std::string killed = TemporaryNameOf("fw.bin", ended, 7);
    const std::string ofAnotherFile = TemporaryNameOf("other.bin", ended, 1);
    const std::string inProgress = TemporaryNameOf("fw.bin", getpid(), 999999);  // this process is writing it
    for (const std::string& name : {killed, ofAnotherFile, inProgress}) m_folder.Write(name, "partial");
    m_folder.Write("fw.bin", "old");
    const BYTE data[] = {1};
    // Of the three leftovers just one goes: it belongs to fw.bin and its process is gone. The
    // second belongs to another target, and the third names a process that is still running.
    ASSERT_EQ(WriteBinaryFile(m_folder.Wide("fw.bin"), data, 1), 1);
    std::vector<std::string> left = {ofAnotherFile, inProgress, "fw.bin"};
    // Vector comparison depends on order, and the temporary names contain process ids that change
    // from run to run, so the expected order has to be computed.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(m_folder.Names(), left);
}

// The host's file-size limit makes a write fail part-way, as a full disk
// would.
class FailingWrites : public Writers {
protected:
    // Returns void because ASSERT_TRUE leaves the function without a value.
    void Limit(rlim_t bytes) {
        m_limit = std::make_unique<ScopedFileSizeLimit>(bytes);
        ASSERT_TRUE(m_limit->Ok());
    }
    // Lifting the limit here also covers a test that a failed assertion left early. The limit
    // applies to the whole process and would otherwise make later writes fail.
    void TearDown() override {
        m_limit.reset();
    }

private:
    std::unique_ptr<ScopedFileSizeLimit> m_limit;
};

TEST_P(FailingWrites, KeepTheOldFileWholeAndLeaveNoPartialOne) {
    const Writer write = GetParam();
    std::string old;
    // 256 distinct byte values make a damaged or shifted old file show up.
    for (int i = 0; i < 256; ++i) old += static_cast<char>(i);
    m_folder.Write("fw.bin", old);
    const std::vector<BYTE> data(200000, 0x5A);
    // Set after the old file is written. Its 256 bytes would fit anyway, while the new output is
    // far over 4096 in both formats: 200000 raw bytes, or 600000 + 12499 * 2 = 624998 characters
    // of hex text.
    Limit(4096);

    EXPECT_EQ(write(m_folder.Wide("fw.bin"), data.data(), static_cast<DWORD>(data.size())), 0);
    EXPECT_EQ(write(m_folder.Wide("new.bin"), data.data(), static_cast<DWORD>(data.size())), 0);

    EXPECT_EQ(m_folder.Read("fw.bin"), old);
    EXPECT_EQ(m_folder.Names(), std::vector<std::string>{"fw.bin"}) << "no partial file and no temporary left";
}

INSTANTIATE_TEST_SUITE_P(BinaryAndHex, FailingWrites, ::testing::Values(&WriteBinaryFile, &WriteHexTextFile));

// A result of 0 stands for an empty file as well as for a missing one, a folder or an empty path,
// so callers cannot tell these apart by it.
TEST_F(FileUtilTest, FileLength) {
    m_folder.Write("five.bin", "12345");
    m_folder.Write("empty.bin", "");
    EXPECT_EQ(GetFileLength(m_folder.Wide("five.bin")), 5u);
    EXPECT_EQ(GetFileLength(m_folder.Wide("empty.bin")), 0u);
    EXPECT_EQ(GetFileLength(m_folder.Wide("missing.bin")), 0u);
    EXPECT_EQ(GetFileLength(m_folder.Wide()), 0u);
    EXPECT_EQ(GetFileLength(L""), 0u);
}

// A sentinel-filled buffer shows whether a read touched it.
class ReadFileDataTest : public FileUtilTest {
protected:
    // The file holds 01 to 08 and not the sentinel 0xCC, so a byte copied from it is visible in
    // the buffer.
    ReadFileDataTest() {
        m_buffer.fill(0xCC);
        m_folder.Write("fw.bin", "\x01\x02\x03\x04\x05\x06\x07\x08"s);
    }
    bool Untouched() const {
        for (BYTE b : m_buffer)
            if (b != 0xCC) return false;
        return true;
    }
    // Longer than the largest length asked for below, which is 9, so bytes past the requested end
    // can still be checked inside the array.
    std::array<BYTE, 16> m_buffer{};
};

TEST_F(ReadFileDataTest, ReadsExactlyTheWholeFile) {
    EXPECT_EQ(ReadFileData(m_folder.Wide("fw.bin"), m_buffer.data(), 8), 1);
    EXPECT_EQ(std::string(m_buffer.begin(), m_buffer.begin() + 8), "\x01\x02\x03\x04\x05\x06\x07\x08"s);
    EXPECT_EQ(m_buffer[8], 0xCC);
}

TEST_F(ReadFileDataTest, LongerFileGivesItsFirstBytes) {
    EXPECT_EQ(ReadFileData(m_folder.Wide("fw.bin"), m_buffer.data(), 3), 1);
    // The fourth element has to be the sentinel still: asking for 3 of 8 bytes succeeds and stores
    // no more than 3.
    EXPECT_EQ(std::string(m_buffer.begin(), m_buffer.begin() + 4), "\x01\x02\x03\xCC"s);
}

TEST_F(ReadFileDataTest, BadInputFailsAndLeavesTheBuffer) {
    std::filesystem::create_directory(m_folder.Host("dir"));
    struct Case {
        const char* what;
        std::wstring path;
        // False passes a null pointer instead of the buffer.
        bool buffer;
        DWORD length;
    };
    // The lengths of 4 would fit the 8-byte file, so in those rows the path or the buffer is the
    // reason to fail. The first row asks for 9 and must not deliver the 8 bytes that exist.
    const std::vector<Case> cases = {
        {"shorter than asked", m_folder.Wide("fw.bin"), true, 9},
        {"missing file", m_folder.Wide("missing.bin"), true, 4},
        {"a folder", m_folder.Wide("dir"), true, 4},
        {"empty path", L"", true, 4},
        {"no buffer", m_folder.Wide("fw.bin"), false, 4},
        {"length 0", m_folder.Wide("fw.bin"), true, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadFileData(c.path, c.buffer ? m_buffer.data() : nullptr, c.length), 0) << c.what;
        EXPECT_TRUE(Untouched()) << c.what;
    }
}

TEST_F(ReadFileDataTest, ReadsAFileAnotherHasOpenForWriting) {
    // Share modes are checked both ways: this handle admits other readers, and a reader must in
    // turn share writing, because a handle with write access is already open.
    HANDLE writer = CreateFileW(m_folder.Wide("fw.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileLength(m_folder.Wide("fw.bin")), 8u);
    EXPECT_EQ(ReadFileData(m_folder.Wide("fw.bin"), m_buffer.data(), 2), 1);
    EXPECT_EQ(m_buffer[1], 0x02);
    EXPECT_TRUE(CloseHandle(writer));
}

TEST_F(ReadFileDataTest, FileHeldWithoutSharingCannotBeRead) {
    // A share mode of 0 shuts out other opens, so the length comes back as 0 although the file has
    // 8 bytes.
    HANDLE holder = CreateFileW(m_folder.Wide("fw.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileLength(m_folder.Wide("fw.bin")), 0u);
    EXPECT_EQ(ReadFileData(m_folder.Wide("fw.bin"), m_buffer.data(), 2), 0);
    EXPECT_TRUE(Untouched());
    EXPECT_TRUE(CloseHandle(holder));
}

TEST_F(FileUtilTest, ModifyTimeInSecondsSince1970) {
    m_folder.Write("fw.bin", "x");
    std::filesystem::create_directory(m_folder.Host("dir"));
    // The first entry is the access time and the second the modification time. They differ so that
    // reading the wrong one shows, and the 0.9 seconds must be cut off, not rounded up to
    // 1700000001.
    const timespec times[2] = {{1600000000, 0}, {1700000000, 900000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, m_folder.Host("fw.bin").c_str(), times, 0), 0);

    LONGLONG time = -1;
    EXPECT_TRUE(GetFileModifyTime(m_folder.Wide("fw.bin"), time));
    EXPECT_EQ(time, 1700000000);
    // A folder has a modification time here, whereas GetFileLength gives 0 for one.
    EXPECT_TRUE(GetFileModifyTime(m_folder.Wide("dir"), time));
    EXPECT_GT(time, 0);
}

TEST_F(FileUtilTest, ModifyTimeOfNothingIsFalseAndZero) {
    for (const std::wstring& path : {m_folder.Wide("missing.bin"), std::wstring()}) {
        // Set anew for each path to a value that is neither 0 nor a likely time, so the 0 below
        // must come from the failing call.
        LONGLONG time = 1234;
        EXPECT_FALSE(GetFileModifyTime(path, time));
        EXPECT_EQ(time, 0);
    }
}

}  // namespace
