/*
 * Tests the firmware file loader against real files in a temporary folder: a load replaces the
 * caller's buffer with the file's exact bytes, and a refused load leaves the buffer as it was. The
 * fixture captures log messages, so tests can check the reported outcome along with the return
 * value. Failure cases run through one parameterized body, which builds the bad file its label
 * names and compares the Windows last-error code.
 */
#include "devicelib/hub_fw_finder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

class HubFwFinderTest : public TempFolderTest {
protected:
    // The responder is registered by address, so the destructor must remove it while log is still
    // alive; members are destroyed only after the destructor body.
    HubFwFinderTest() { CMsg::GetInstance()->AddResponder(&log); }
    ~HubFwFinderTest() override { CMsg::GetInstance()->RemoveResponder(&log); }
    LogCapture log;
    std::string Narrow(const std::string& name) const { return Host(name); }
    // Non-empty on purpose: a load that clears, overwrites or appends to the buffer shows up in a
    // comparison.
    const std::vector<BYTE> kOld{0xAA, 0xBB};
};

TEST_F(HubFwFinderTest, LoadsTheWholeFileAsRawBytes) {
    // Larger than one read, with line ends and NULs that text mode would
    // change.
    std::string bytes;
    // The literal supplies five bytes in turn, CR, LF, 0x1A, NUL and 'x', so 200000 bytes hold
    // 40000 rounds.
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>("\r\n\x1A\0x"[i % 5]));
    Write("fw.bin", bytes);

    std::vector<BYTE> out = kOld;
    ASSERT_TRUE(CHubFwFinder(Narrow("fw.bin")).LoadFwbin2Buf(out));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
    EXPECT_EQ(
        log.Count("CHubFwFinder::LoadFwbin2Buf, Current fw path is " + Narrow("fw.bin") + ".\n", LOG_LEVEL_DETAIL), 1);
    EXPECT_EQ(log.Count("CHubFwFinder::LoadFwbin2Buf, load fw to buf return success.\n", LOG_LEVEL_DETAIL), 1);
}

TEST_F(HubFwFinderTest, ReadsAFileThatAnotherOpenIsWriting) {
    Write("fw.bin", "\x01\x02\x03");
    // Since this handle has write access, a second open succeeds only if its own share mode allows
    // writing too.
    HANDLE writer = CreateFileW(Wide("fw.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);

    std::vector<BYTE> out;
    EXPECT_TRUE(CHubFwFinder(Narrow("fw.bin")).LoadFwbin2Buf(out));
    EXPECT_EQ(out, (std::vector<BYTE>{1, 2, 3}));
    CloseHandle(writer);
}

struct Refusal {
    const char* what;
    DWORD error;
    friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.what; }
};

class HubFwFinderRefusal : public HubFwFinderTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(HubFwFinderRefusal, FailsWithTheReasonAndKeepsTheOldImage) {
    std::string what = GetParam().what;
    std::string path = Narrow("fw.bin");
    HANDLE holder = INVALID_HANDLE_VALUE;
    // "missing" matches no branch, so the path names a file that was never created.
    if (what == "empty") Write("fw.bin", "");
    if (what == "folder") MakeFolder("fw.bin");
    if (what == "missing folder") path = Narrow("nowhere/fw.bin");
    if (what == "held exclusively") {
        Write("fw.bin", "data");
        // Share mode 0 makes other opens fail with a sharing violation, so the handle stays open
        // until the load has been checked.
        holder = CreateFileW(Wide("fw.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    }

    std::vector<BYTE> out = kOld;
    // Clears any code left by the setup calls, so the value checked below comes from the load.
    SetLastError(0);
    EXPECT_FALSE(CHubFwFinder(path).LoadFwbin2Buf(out));
    EXPECT_EQ(GetLastError(), GetParam().error);
    EXPECT_EQ(out, kOld);
    EXPECT_EQ(log.Count("CHubFwFinder::LoadFwbin2Buf, load fw to buf return failed.\n", LOG_LEVEL_INFO), 1);
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
}

INSTANTIATE_TEST_SUITE_P(BadFiles, HubFwFinderRefusal,
                         ::testing::Values(Refusal{"missing", ERROR_FILE_NOT_FOUND},
                                           Refusal{"missing folder", ERROR_PATH_NOT_FOUND},
                                           Refusal{"empty", ERROR_HANDLE_EOF},
                                           Refusal{"folder", ERROR_ACCESS_DENIED},
                                           Refusal{"held exclusively", ERROR_SHARING_VIOLATION}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "held exclusively" becomes "held_exclusively".
                             std::string name = info.param.what;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

TEST_F(HubFwFinderTest, EmptyPathIsRefused) {
    std::vector<BYTE> out = kOld;
    EXPECT_FALSE(CHubFwFinder("").LoadFwbin2Buf(out));
    EXPECT_EQ(out, kOld);
}

}  // namespace
