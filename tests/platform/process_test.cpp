/*
 * Covers the handle table of a process, the mapping of Windows exit codes to a one-byte exit
 * status, and the last error. Objects are put into the current process with Insert, which returns
 * the handle, and CloseHandle takes them out again and notifies them. Handles are looked up in
 * whichever process is current, while the last error belongs to the thread.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/win_errors.h"

namespace {

// Counts close notifications in an integer of the test, which can still be read once the object
// itself is gone.
struct Probe : platform::KernelObject {
    explicit Probe(int* closes) : closes(closes) {}
    void OnHandleClosed() override { ++*closes; }
    int* closes;
};

TEST(Handles, FitIn32BitsAndAreCheckedOnClose) {
    int closes = 0;
    HANDLE h = platform::CurrentProcess().Insert(std::make_shared<Probe>(&closes));
    // A handle has to survive being stored in 32 bits, so its upper half must be zero.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(h) >> 32, 0u);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(closes, 1);

    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h)) << "a double close must be visible";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(closes, 1);
}

TEST(Handles, UnknownNullAndInvalidHandlesAreRefused) {
    for (HANDLE h : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, ULongToHandle(0x7FFFFFF0)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(Handles, ValuesAreNotReusedAfterClose) {
    int closes = 0;
    HANDLE first = platform::CurrentProcess().Insert(std::make_shared<Probe>(&closes));
    CloseHandle(first);
    HANDLE second = platform::CurrentProcess().Insert(std::make_shared<Probe>(&closes));
    // With a fresh value for the second object, a stale copy of the first handle can't reach it by
    // accident.
    EXPECT_NE(first, second);
    CloseHandle(second);
}

TEST(Handles, EachProcessHasItsOwnTable) {
    platform::Process other;
    int closes = 0;
    HANDLE h = platform::CurrentProcess().Insert(std::make_shared<Probe>(&closes));
    {
        platform::ScopedProcess in(other);
        EXPECT_FALSE(CloseHandle(h)) << "a handle of another process is unknown here";
    }
    EXPECT_TRUE(CloseHandle(h));
}

TEST(ExitStatus, LowByteAndNeverZeroForAFailure) {
    struct Case { DWORD code; int status; };
    // The status is the low byte: 41705 is 0xA2E9 and gives 0xE9, or 233. Where that byte is 0 but
    // the code is not, as with 256 and 0xA200, the status becomes 1, so that a failure never reads
    // as success.
    const Case cases[] = {
        {0, 0}, {1, 1}, {13, 13}, {41705, 41705 & 0xFF}, {0xFFFFFFFFu, 255},
        {0xFFFFFFFEu, 254}, {256, 1}, {41472, 1} /* 0xA200 */,
    };
    for (const Case& c : cases) EXPECT_EQ(platform::ExitStatusFromCode(c.code), c.status) << c.code;
}

TEST(LastError, IsPerThread) {
    SetLastError(5);
    DWORD seen = 1;
    // The join makes it certain that the other thread has written its own error before this
    // thread's 5 is read again.
    std::thread([&] { seen = GetLastError(); SetLastError(6); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
