/*
 * Sends requests through the Win32 file calls to scripted devices and checks what arrives, when it
 * completes and what is left untouched. The fixture installs a device tree before each test; a
 * successful open of the tree's one path creates a new device, which the tree keeps, so a test can
 * inspect it even after the handle is closed. Latency is scripted in microseconds and measured
 * exactly on a virtual clock. The last test stands apart and covers the copying and moving of
 * Completion.
 */
#include "platform/device_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "tests/support/platform_thread.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/win_errors.h"

namespace {

// FILE_ANY_ACCESS puts no demand on the handle's access rights, so the tests that use this code
// cannot fail for that reason.
constexpr DWORD kCode = CTL_CODE(0x22, 0x312, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A device that records what it was sent and answers as scripted: it fills
// the staging buffer with 0xA0, 0xA1, ... and reports `reply` as the result.
class ScriptedDevice : public platform::IDeviceFile {
public:
    // Fills the whole output whatever the reply says, so a test can script a byte count that
    // differs from the space offered and see which of the two the caller gets.
    platform::IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) override {
        codes.push_back(code);
        inputs.emplace_back(in.begin(), in.end());
        outSizes.push_back(out.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(0xA0 + i);
        return reply;
    }
    // Goes through IoControl, so a read is recorded with code 0 and an empty input.
    platform::IoResult Read(std::span<BYTE> out) override { return IoControl(0, {}, out); }
    // Reports the full input size as written and takes only the error and the latency from the
    // scripted reply. Codes and output sizes are not recorded for writes.
    platform::IoResult Write(std::span<const BYTE> in) override {
        inputs.emplace_back(in.begin(), in.end());
        return {reply.error, static_cast<DWORD>(in.size()), reply.latencyUs};
    }
    void Close() override { ++closes; }

    // The fields are the error, the byte count and the latency in microseconds; by default a
    // request succeeds at once with 4 bytes.
    platform::IoResult reply{0, 4, 0};
    std::vector<DWORD> codes;
    std::vector<std::vector<BYTE>> inputs;
    std::vector<std::size_t> outSizes;
    int closes = 0;
};

const std::wstring kHubPath = L"\\\\?\\usb#vid_e4a2&pid_8152#6&1a2b3c&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// A tree with one interface path; each open gets its own device.
class OneInterfaceTree : public platform::IDeviceTree {
public:
    std::vector<platform::DeviceNode> Nodes() const override { return {}; }
    bool Node(DWORD, platform::DeviceNode*) const override { return false; }
    DWORD ChangeState(DWORD, bool) override { return ERROR_NOT_SUPPORTED; }
    DWORD GetPowerEnable(DWORD, BYTE*) const override { return 4201; }
    DWORD SetPowerEnable(DWORD, BYTE) override { return 4201; }
    // Compares the path exactly and sets the error only on failure. The share mode is written down
    // but not acted on, so that a test can see what was passed through.
    std::shared_ptr<platform::IDeviceFile> OpenInterface(const std::wstring& path, DWORD, DWORD share,
                                                         DWORD* error) override {
        if (path != kHubPath) {
            *error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        shares.push_back(share);
        opened.push_back(std::make_shared<ScriptedDevice>());
        return opened.back();
    }
    std::vector<std::shared_ptr<ScriptedDevice>> opened;
    std::vector<DWORD> shares;
};

class DeviceIo : public ::testing::Test {
protected:
    void SetUp() override {
        tree = std::make_shared<OneInterfaceTree>();
        platform::SetDeviceTree(tree);
    }
    // The tree is installed globally, so it is removed here to keep it from the tests that follow.
    void TearDown() override { platform::SetDeviceTree(nullptr); }

    HANDLE Open(DWORD flags = 0, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        HANDLE h = CreateFileW(kHubPath.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        return h;
    }
    // Devices are numbered in the order of the opens, not by handle. The reference stays valid
    // after a close, because the tree still owns the device.
    ScriptedDevice& Device(std::size_t i = 0) { return *tree->opened.at(i); }
    static std::uint64_t Now() { return platform::VirtualClock::Instance().NowMicroseconds(); }

    std::shared_ptr<OneInterfaceTree> tree;
};

TEST_F(DeviceIo, ControlPassesExactBytesAndHonoursTheOutputSize) {
    HANDLE h = Open();
    BYTE in[5] = {0x4C, 0x2C, 0x22, 0x00, 0xFF};
    BYTE out[8];
    // A pattern the device does not produce at these positions, so an untouched byte can be told
    // from a written one.
    std::memset(out, 0x55, sizeof out);
    Device().reply = {0, 100, 0};  // claims more than the caller's 6 bytes
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, kCode, in, sizeof in, out, 6, &returned, nullptr));
    EXPECT_EQ(Device().codes.at(0), kCode);
    EXPECT_EQ(Device().inputs.at(0), std::vector<BYTE>(in, in + 5));
    EXPECT_EQ(Device().outSizes.at(0), 6u) << "the staging buffer is exactly the output size";
    // The device claimed 100 bytes, and the caller is told 6. The last byte written is 0xA0 + 5 =
    // 0xA5, and the 0x55 after it must survive.
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(out[5], 0xA5);
    EXPECT_EQ(out[6], 0x55) << "nothing beyond the output size";

    // A failed request must also set the count, which still holds the 6 from before.
    Device().reply = {ERROR_GEN_FAILURE, 0, 0};
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(returned, 0u);
    CloseHandle(h);
}

TEST_F(DeviceIo, ASynchronousRequestWaitsOutItsLatency) {
    // Without an OVERLAPPED a request is synchronous on an overlapped handle
    // too, as drivers' callers rely on.
    for (DWORD flags : {DWORD{0}, FILE_FLAG_OVERLAPPED}) {
        HANDLE h = Open(flags);
        // The loop opens a second device on its second pass, so the newest one has to be scripted.
        Device(tree->opened.size() - 1).reply = {0, 2, 2500};
        BYTE out[2] = {0, 0};
        DWORD returned = 0;
        std::uint64_t before = Now();
        ASSERT_TRUE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof out, &returned, nullptr)) << flags;
        // The clock stands at exactly 2500 microseconds later, so the wait took place inside the
        // call.
        EXPECT_EQ(Now() - before, 2500u);
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(out[1], 0xA1);
        CloseHandle(h);
    }
}

TEST_F(DeviceIo, AnOverlappedRequestCompletesAtIssuePlusLatency) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    Device().reply = {0, 3, 4000};
    OVERLAPPED ov{};
    // An auto-reset event that starts out set: if issuing the request did not reset it, the 3 ms
    // wait below would return at once.
    ov.hEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);  // set: the issue must reset it
    BYTE out[3] = {0, 0, 0};
    DWORD returned = 77;
    std::uint64_t issued = Now();
    ASSERT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof out, &returned, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(out[0], 0) << "no data before completion";
    EXPECT_EQ(ov.Internal, STATUS_PENDING);

    DWORD transferred = 0;
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &transferred, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    // Moves the clock to 3000 of the 4000 microseconds. The next wait allows up to a second but
    // must end at 4000, when the request completes.
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 3), WAIT_TIMEOUT) << "still pending after 3 ms";

    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(Now() - issued, 4000u);
    EXPECT_EQ(out[2], 0xA2);
    // The wait above has used up the auto-reset event, so the result is asked for without waiting
    // again.
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &transferred, FALSE));
    EXPECT_EQ(transferred, 3u);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(DeviceIo, WaitingForAnOverlappedResultMovesTime) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    Device().reply = {ERROR_SEM_TIMEOUT, 1, 700};
    // With and without an event the outcome must be the same: the call waits the full 700
    // microseconds and then returns the device's error together with its byte count.
    for (bool withEvent : {true, false}) {
        OVERLAPPED ov{};
        if (withEvent) ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BYTE out[1] = {0};
        std::uint64_t issued = Now();
        ASSERT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, 1, nullptr, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        DWORD transferred = 0;
        EXPECT_FALSE(GetOverlappedResult(h, &ov, &transferred, TRUE));
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT) << "the device's error, after the wait";
        EXPECT_EQ(transferred, 1u);
        EXPECT_EQ(Now() - issued, 700u);
        if (withEvent) CloseHandle(ov.hEvent);
    }
    CloseHandle(h);
}

TEST_F(DeviceIo, ACancelledRequestDeliversNothing) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    Device().reply = {0, 4, 10000};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE out[4] = {0x11, 0x11, 0x11, 0x11};
    ASSERT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof out, nullptr, &ov));
    // Brings the clock to the middle of the request's 10 ms, so that the cancel meets one that is
    // really pending.
    ASSERT_EQ(WaitForSingleObject(ov.hEvent, 5), WAIT_TIMEOUT);

    ASSERT_TRUE(CancelIoEx(h, &ov));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0) << "a cancel completes the request";
    DWORD transferred = 9;
    // The wait flag is set, yet the call returns because the cancel has completed the request. The
    // 9 must be replaced by 0.
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(transferred, 0u);
    Sleep(20);  // past the time the request would have completed
    EXPECT_EQ(out[0], 0x11);
    // The request is no longer pending, so there is nothing left for a second cancel to find.
    EXPECT_FALSE(CancelIoEx(h, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(ov.hEvent);
    CloseHandle(h);
}

TEST_F(DeviceIo, ClosingCancelsWhatIsPendingAndClosesTheDevice) {
    HANDLE h = Open(FILE_FLAG_OVERLAPPED);
    Device().reply = {0, 4, 10000};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BYTE out[4] = {0x11, 0x11, 0x11, 0x11};
    ASSERT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof out, nullptr, &ov));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(Device().closes, 1);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    // Moves time past the 10 ms at which the data would have arrived. The buffer must stay as it
    // was, since its owner may no longer expect writes to it after the close.
    Sleep(20);
    EXPECT_EQ(out[0], 0x11);

    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(h, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The second close is refused and must not reach the device again, so its count stays at 1.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(Device().closes, 1);
    CloseHandle(ov.hEvent);
}

// A waiter with no event to wait on learns of the completion only from the
// clock, so a cancel on another thread must wake it like a completion does.
TEST_F(DeviceIo, ACancelOnAnotherThreadWakesAWaiterWithoutAnEvent) {
    for (bool byClosing : {false, true}) {
        SCOPED_TRACE(byClosing ? "CloseHandle" : "CancelIoEx");
        HANDLE h = Open(FILE_FLAG_OVERLAPPED);
        Device(tree->opened.size() - 1).reply = {0, 4, 10000};
        OVERLAPPED ov{};
        BYTE out[4] = {0x11, 0x11, 0x11, 0x11};
        ASSERT_FALSE(DeviceIoControl(h, kCode, nullptr, 0, out, sizeof out, nullptr, &ov));
        HANDLE resumed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::uint64_t issued = Now();
        {
            // Cancels after 1 ms, far ahead of the 10 ms the request would take, and then stays
            // blocked until the main thread has read its result and the clock. If the waiter were
            // not woken, the elapsed time would show it.
            PlatformThread canceller([&] {
                Sleep(1);
                EXPECT_TRUE(byClosing ? CloseHandle(h) : CancelIoEx(h, &ov));
                WaitForSingleObject(resumed, INFINITE);
            });
            DWORD transferred = 9;
            // In the closing case the handle goes away while this call is waiting on it. The
            // waiter must still get the aborted result and not an invalid handle.
            EXPECT_FALSE(GetOverlappedResult(h, &ov, &transferred, TRUE));
            EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
            EXPECT_EQ(transferred, 0u);
            EXPECT_EQ(Now() - issued, 1000u) << "woken by the cancel, not by the request's own time";
            // Must come before the end of the block, because the other thread waits for this event
            // without a time limit.
            SetEvent(resumed);
        }
        EXPECT_EQ(out[0], 0x11);
        CloseHandle(resumed);
        // In the other case the second thread has closed the handle already.
        if (!byClosing) CloseHandle(h);
    }
}

TEST_F(DeviceIo, ShareModesAreNotEnforcedOnDevices) {
    HANDLE first = Open();
    // Both opens ask for share mode 0, which on an ordinary file would make the second one fail.
    // Here each handle gets its own device, and closing one leaves the other open.
    HANDLE second = Open();
    EXPECT_NE(first, second);
    EXPECT_EQ(tree->opened.size(), 2u);
    EXPECT_EQ(tree->shares, (std::vector<DWORD>{0, 0}));
    CloseHandle(first);
    EXPECT_EQ(Device(0).closes, 1);
    EXPECT_EQ(Device(1).closes, 0);
    CloseHandle(second);
}

TEST_F(DeviceIo, ReadsAndWritesReachTheDeviceWithTheHandlesAccess) {
    HANDLE h = Open(0, GENERIC_READ);
    BYTE buffer[4] = {1, 2, 3, 4};
    DWORD count = 0;
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(buffer[3], 0xA3);
    EXPECT_FALSE(WriteFile(h, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // This code carries its own demand for write access, so a handle opened only for reading is
    // refused, although the same call with kCode would pass.
    constexpr DWORD writeCode = CTL_CODE(0x22, 1, METHOD_BUFFERED, FILE_WRITE_ACCESS);
    EXPECT_FALSE(DeviceIoControl(h, writeCode, nullptr, 0, nullptr, 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(h);

    h = Open(0, GENERIC_WRITE);
    BYTE report[3] = {0, 7, 9};
    ASSERT_TRUE(WriteFile(h, report, sizeof report, &count, nullptr));
    EXPECT_EQ(count, 3u);
    // Index 1, because the second open created a second device.
    EXPECT_EQ(Device(1).inputs.at(0), std::vector<BYTE>(report, report + 3));
    CloseHandle(h);
}

TEST_F(DeviceIo, RequestsWithoutTheRequiredArgumentsAreRefused) {
    HANDLE sync = Open();
    HANDLE overlapped = Open(FILE_FLAG_OVERLAPPED);
    BYTE out[4];
    // Without an OVERLAPPED the byte count pointer is the only place for the result, so leaving
    // out both is refused, and the same holds for an overlapped handle.
    EXPECT_FALSE(DeviceIoControl(sync, kCode, nullptr, 0, out, sizeof out, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "a synchronous request needs its byte count";
    DWORD count = 0;
    EXPECT_FALSE(DeviceIoControl(overlapped, kCode, nullptr, 0, out, sizeof out, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A length of 3 with a null input pointer. This has a different code from the missing count,
    // as the argument is there but cannot be read.
    EXPECT_FALSE(DeviceIoControl(sync, kCode, nullptr, 3, out, sizeof out, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    // The refusals happen before the request is passed on, so neither device has seen one.
    EXPECT_TRUE(Device(0).codes.empty());
    EXPECT_TRUE(Device(1).codes.empty());
    CloseHandle(sync);
    CloseHandle(overlapped);
}

TEST_F(DeviceIo, PathsNobodyAnswersAreNotFound) {
    const wchar_t* paths[] = {
        L"\\\\?\\usb#vid_ffff&pid_0000#1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
        L"\\\\.\\NoSuchDriver",
        L"\\\\.\\pipe\\ZHubServicePipe",
        L"\\\\.\\",
    };
    for (const wchar_t* path : paths) {
        SetLastError(0);
        EXPECT_EQ(CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE)
            << path;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << path;
    }
    // Even the path that worked before is unknown without a tree. TearDown clears it once more,
    // which changes nothing.
    platform::SetDeviceTree(nullptr);
    EXPECT_EQ(CreateFileW(kHubPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "no bench, no devices";
}

TEST_F(DeviceIo, TheDeviceFileBehindAHandle) {
    HANDLE h = Open();
    // The same object the tree handed out, not a copy. A handle of another kind and a closed
    // handle both give null instead of a device.
    EXPECT_EQ(platform::DeviceFileFromHandle(h), tree->opened.at(0));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(platform::DeviceFileFromHandle(event), nullptr);
    DWORD count = 0;
    EXPECT_FALSE(DeviceIoControl(event, kCode, nullptr, 0, nullptr, 0, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "an event is no file";
    CloseHandle(event);
    CloseHandle(h);
    EXPECT_EQ(platform::DeviceFileFromHandle(h), nullptr);
}

// A completion held in place (a few fields) and one too large for its room
// (a long data stage) each run what they were given, once per copy, after
// being copied and moved; a moved-from one and a destroyed one leave
// nothing behind that runs.
TEST(Completion, RunsWhatItHoldsInPlaceOrOnTheHeap) {
    for (const std::size_t stage : {std::size_t{8}, std::size_t{4096}}) {
        SCOPED_TRACE(stage);
        auto runs = std::make_shared<int>(0);
        std::vector<BYTE> bytes(stage, 0x5A);
        std::vector<BYTE> out;
        // The shared pointer is captured by value, so its use count tells how many captures are
        // alive. The output vector is captured by reference and shows that the bytes came along.
        platform::Completion first = [runs, bytes, &out] {
            ++*runs;
            out = bytes;
        };
        ASSERT_TRUE(first);
        platform::Completion copy = first;
        platform::Completion moved = std::move(first);
        EXPECT_FALSE(first);
        moved();
        copy();
        EXPECT_EQ(*runs, 2);
        EXPECT_EQ(out, bytes);
        platform::Completion assigned;
        assigned = std::move(copy);
        assigned();
        // The three runs are one each through moved, copy and assigned. The use count is then also
        // 3, but for another reason: the local pointer, the capture in moved and the one in
        // assigned. The two sources that were moved from must add nothing.
        EXPECT_EQ(*runs, 3);
        EXPECT_EQ(runs.use_count(), 3) << "the moved-from holds no capture";
        // Assigning an empty completion must destroy what was held before, which leaves the local
        // pointer as the only owner.
        moved = platform::Completion();
        assigned = platform::Completion();
        EXPECT_EQ(runs.use_count(), 1) << "every capture was let go";
    }
}

}  // namespace
