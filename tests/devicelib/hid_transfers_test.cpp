// The HID transport on the simulated bridge: which devices it serves, how
// vendor requests travel in reports, the report limits and the lock.
#include "devicelib/hid_transfers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/win_errors.h"
#include "tests/devicelib/hid_bench.h"
#include "tests/support/platform_thread.h"

namespace devicelib_test {
namespace {

// Two fixtures divide the work: this one leaves the open to the test, so that it can vary ids,
// list file and report sizes, while OpenTransport opens bridge "b" first and then looks at what
// was sent. A vendor request becomes an output report of a leading byte, a 64-byte header with the
// setup packet at its start, and the payload from byte 65; an answer comes back in an input
// report. Tests compare these recorded reports byte for byte, and count them to show that a
// refused call sent nothing.
class HidTransport : public HidBench {};

// One device offered to the open, with what it says of itself and what the list file says. The two
// null pointers mean "leave it out", which differs from an empty text.
struct AcceptCase {
    const char* name;
    const char* vid;
    const char* pid;
    const char* string52;  // null: the bridge's default "KV HID Bridge"
    const char* vidPid;    // null: no "VidPid.ini"
    int expected;
};

TEST_F(HidTransport, AcceptsTheMakersListedOrMarkedDevices) {
    const AcceptCase cases[] = {
        {"maker's vendor id, list ignored", "e4a2", "1111", "nothing", "VID:1234 PID:5678\n", 0},
        {"listed foreign device", "1234", "5678", "nothing", "VID:0001 PID:0002\nVID:1234 PID:5678\n", 0},
        {"unlisted despite the marker", "1234", "5679", nullptr, "VID:1234 PID:5678\n", -1},
        {"no list: marker decides", "1234", "5678", nullptr, nullptr, 0},
        {"no list: no marker", "1234", "5678", "Generic HID", nullptr, -1},
        {"list without valid lines: marker decides", "1234", "5678", nullptr, "vid:1234 pid:5678\nVID:0000 PID:5678\n", 0},
        {"list without valid lines: no marker", "1234", "5678", "Generic", "VID:1234\n", -1},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a string the bridge gets no key at all and so answers with its default marker.
        std::string hid = c.string52 ? std::string(R"("bridge": {"string52": ")") + c.string52 + "\"}" : "";
        Start(Bench(Bridge("b", 2, hid, c.vid, c.pid)));
        // The file has to be in place before the open, which is when the list is read.
        if (c.vidPid) WriteVidPid(c.vidPid);
        CHidTransfers transport;
        EXPECT_EQ(transport.Qn_OpenDeviceByDevInst(Dev("b")), c.expected);
        // The maker's device is taken before the list is read.
        if (std::string(c.vid) == "e4a2") {
            EXPECT_TRUE(transport.VidPidList().empty());
        }
        // Refused or not, the handle stays until the next open or close.
        EXPECT_TRUE(transport.IsOpen());
        EXPECT_EQ(transport.Qn_CloseDevice(), 0);
        EXPECT_FALSE(transport.IsOpen());
        sim::StopBench();
        // The folder is shared by all cases, so a list left here would decide the next case that
        // wants none.
        std::filesystem::remove(folder.Host("VidPid.ini"));
    }
}

TEST_F(HidTransport, OpensNoDeviceThatIsNotThere) {
    Start(Bench(Bridge("b", 2)));
    CHidTransfers transport;
    EXPECT_EQ(transport.Qn_OpenDeviceByDevInst(0), -1);
    // A device that exists but has no HID interface fails like a missing one, and leaves no
    // handle, unlike a HID device that is opened and then refused.
    EXPECT_EQ(transport.Qn_OpenDeviceByDevInst(Dev("hub")), -1);  // not a HID device
    EXPECT_FALSE(transport.IsOpen());
}

TEST_F(HidTransport, ReadsPairsFromTheListFile) {
    struct Case {
        const char* text;
        std::vector<std::pair<DWORD, DWORD>> pairs;
    };
    // A pair needs both upper-case keys on one line, in either order. At most four hex digits are
    // taken, so "E4A2F" gives 0xE4A2, while "12" gives 0x12. A line whose vendor id is zero is
    // skipped and the reading goes on with the next.
    const Case cases[] = {
        {"PID:7299 VID:E4A2\n", {{0xE4A2, 0x7299}}},
        {"vid:e4a2 pid:7299\n", {}},
        {"VID:E4A2\nPID:7299\n", {}},
        {"VID:0000 PID:7299\nVID:12 PID:34\n", {{0x12, 0x34}}},
        {"VID:E4A2F PID:7299\r\n", {{0xE4A2, 0x7299}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteVidPid(c.text);
        CHidTransfers transport;
        // The result tells whether a pair was found, so a file that exists but holds no valid line
        // gives false too.
        EXPECT_EQ(transport.GetVidPidList(folder.Host("VidPid.ini")), !c.pairs.empty());
        EXPECT_EQ(transport.VidPidList(), c.pairs);
    }
    CHidTransfers transport;
    EXPECT_FALSE(transport.GetVidPidList(folder.Host("absent.ini")));
    EXPECT_TRUE(log.Has("CHidTransfers::GetVidPidList, File is not exist,strPath is " + folder.Host("absent.ini") + "\n"));
}

TEST_F(HidTransport, RefusesReportsLongerThanItsBuffers) {
    struct Case {
        int input, output, expected;
    };
    // The largest reports served are 257 bytes in (1 + 256) and 321 bytes out (1 + 64 + 256). The
    // other two cases each go one byte over on one side only, so that either check failing alone
    // is noticed.
    for (const Case& c : {Case{257, 321, 0}, Case{258, 321, -1}, Case{257, 322, -1}}) {
        Start(Bench(Bridge("b", 2, R"("bridge": {"inputReport": )" + std::to_string(c.input) +
                                        R"(, "outputReport": )" + std::to_string(c.output) + "}")));
        CHidTransfers transport;
        EXPECT_EQ(transport.Qn_OpenDeviceByDevInst(Dev("b")), c.expected) << c.input << "/" << c.output;
        sim::StopBench();
    }
}

class OpenTransport : public HidBench {
protected:
    void Open(const std::string& hid = "") {
        Start(Bench(Bridge("b", 2, hid)));
        ASSERT_EQ(transport.Qn_OpenDeviceByDevInst(Dev("b")), 0);
    }
    std::vector<std::vector<BYTE>> Outputs() { return Reports("b", "output"); }

    CHidTransfers transport;
};

TEST_F(OpenTransport, CarriesTheSetupPacketAndPayloadInTheOutputReport) {
    Open();
    BYTE level = 0;
    // With length 0 the buffer is only a valid pointer; its byte is not sent as payload.
    EXPECT_EQ(transport.Qn_SendVDCmd(0x40, 0x02, 0x0001, 0xE4A2, &level, 0, 1000), 0);
    ASSERT_EQ(Outputs().size(), 1u);
    // 193 is the leading byte, 64 header bytes and 128 payload bytes. Words go low byte first, so
    // index 0xE4A2 shows as A2 E4, and what the request doesn't fill stays zero.
    std::vector<BYTE> expected(193, 0);
    const BYTE setup[] = {0x40, 0x02, 0x01, 0x00, 0xA2, 0xE4, 0x00, 0x00};
    std::memcpy(expected.data() + 1, setup, sizeof setup);
    EXPECT_EQ(Outputs()[0], expected);

    // An IN request: the setup goes out, the answer comes in the input report.
    BYTE status[20] = {};
    EXPECT_EQ(transport.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, status, sizeof status, 1000), 0);
    ASSERT_EQ(Outputs().size(), 2u);
    // The length 20 stands in byte 6 of the setup packet, its high byte in byte 7.
    const BYTE inSetup[] = {0xC0, 0x0C, 0x00, 0x00, 0x00, 0x00, 20, 0x00};
    EXPECT_TRUE(std::equal(inSetup, inSetup + 8, Outputs()[1].begin() + 1));
    // The controller's own status block is the reference, so the test needs no fixed contents.
    const std::vector<BYTE> block = BridgeOf("b")->Controller()->ICStatusBlock();
    EXPECT_TRUE(std::equal(status, status + 20, block.begin()));
    ASSERT_EQ(Reports("b", "input").size(), 1u);
    EXPECT_EQ(Reports("b", "input")[0].size(), 129u);
}

TEST_F(OpenTransport, CarriesTheRawFormsAsTheyAre) {
    Open();
    std::vector<BYTE> raw(192);
    // Values 1 to 192 are all different and none is zero, so a shifted, missing or extra byte
    // shows against the zero fill.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<BYTE>(i + 1);
    // F2: the first `length` bytes are the header, nothing else.
    transport.Qn_SendVDCmd(0x40, 0xF2, 0, 0, raw.data(), 10, 1000);
    ASSERT_EQ(Outputs().size(), 1u);
    // Only report bytes 1 to 10 may be filled; the request, value and index arguments must not
    // appear.
    std::vector<BYTE> f2(193, 0);
    std::copy_n(raw.begin(), 10, f2.begin() + 1);
    EXPECT_EQ(Outputs()[0], f2);
    // F5: bytes 0-63 the header, 64-191 the payload.
    transport.Qn_SendVDCmd(0x40, 0xF5, 0, 0, raw.data(), 192, 1000);
    ASSERT_EQ(Outputs().size(), 2u);
    std::vector<BYTE> f5(193, 0);
    std::copy(raw.begin(), raw.end(), f5.begin() + 1);
    EXPECT_EQ(Outputs()[1], f5);
    // A shorter F5 buffer is not read past its end.
    EXPECT_EQ(transport.Qn_SendVDCmd(0x40, 0xF5, 0, 0, raw.data(), 191, 1000), -1);
    // The count stays at 2: with 191 bytes the call needs one more than it has (64 + 128 = 192)
    // and stops before sending.
    EXPECT_EQ(Outputs().size(), 2u);
}

TEST_F(OpenTransport, SendsNoPayloadLongerThanTheReportHolds) {
    Open(R"("bridge": {"outputReport": 150})");
    std::vector<BYTE> payload(100, 0x5A);
    const BYTE header[8] = {0x40, 0x99};
    // 150 - 65 = 85 bytes fit (the controller stalls the unknown request).
    EXPECT_EQ(transport.HidDataOut(header, 8, payload.data(), 85, 1000), static_cast<int>(ERROR_GEN_FAILURE));
    ASSERT_EQ(Outputs().size(), 1u);
    // Byte 65 + 84 = 149 is the last of the 150-byte report, so the payload fills it to the end.
    EXPECT_EQ(Outputs()[0][65 + 84], 0x5A);
    EXPECT_EQ(transport.HidDataOut(header, 8, payload.data(), 86, 1000), -1);
    EXPECT_EQ(Outputs().size(), 1u);
    EXPECT_TRUE(log.Has("CHidTransfers::Hid_SetReport, Fail,pBuffer Len greater than Max Length,byLen:86 Max Length:85\n"));
    // An input longer than the input report is not read either.
    std::vector<BYTE> in(200);
    // The 129-byte input report has its leading byte too, which leaves 128 for data.
    EXPECT_EQ(transport.Hid_GetReport(in.data(), 129), -1);
}

TEST_F(OpenTransport, SendsNoOutRequestBeyondOneReport) {
    Open(R"("bridge": {"outputReport": 321})");
    // This report would hold 321 - 65 = 256 payload bytes, yet 129 is refused: OUT requests stop
    // at 128 bytes whatever the report size.
    std::vector<BYTE> data(129, 0);
    EXPECT_EQ(transport.Qn_SendVDCmd(0x40, 0xC8, 0, 0, data.data(), 129, 1000), -1);
    EXPECT_TRUE(Outputs().empty());
}

TEST_F(OpenTransport, PassesOnWhatTheControllerRefuses) {
    Open();
    BYTE none = 0;
    // Erase at vendor-command level 0: the controller stalls it.
    EXPECT_EQ(transport.Qn_SendVDCmd(0x40, 0xE8, 0, 0, &none, 0, 1000), static_cast<int>(ERROR_GEN_FAILURE));
    EXPECT_TRUE(log.Has("CHidTransfers::Qn_SendVDCmd, QnHub_SendVDCmd -> return 31\n"));
    // Closed, nothing is sent.
    transport.Qn_CloseDevice();
    EXPECT_EQ(transport.Qn_SendVDCmd(0x40, 0x02, 1, 0xE4A2, &none, 0, 1000), -1);
    // The one report is the erase, which did go out and was refused by the controller.
    EXPECT_EQ(Outputs().size(), 1u);
}

TEST_F(OpenTransport, GivesUpOnTheLockAfterItsTimeOut) {
    Open();
    // This thread keeps the lock for the whole of the other thread's request, so each of its tries
    // must fail.
    ASSERT_TRUE(transport.LockBridge(0));
    int result = 0;
    const std::uint64_t start = platform::VirtualClock::Instance().NowMicroseconds();
    {
        // The thread's life ends with this block. Unlocking must wait until then, or the request
        // could still get the lock, and `result` may only be read afterwards.
        PlatformThread other([&] {
            BYTE status[20];
            result = transport.Qn_SendVDCmd(0xC0, 0x0C, 0, 0, status, sizeof status, 5000);
        });
    }
    transport.UnlockBridge();
    EXPECT_EQ(result, -1);
    // 51 failed tries fill the 5000 ms the request was given, on the virtual clock.
    EXPECT_EQ(log.Count("CHidTransfers::HidDataIn, Can't Obtain Lock!\n"), 51);
    EXPECT_TRUE(log.Has("CHidTransfers::HidDataIn, KvHIDDataIn Timeout Fail! \n"));
    EXPECT_GE(platform::VirtualClock::Instance().NowMicroseconds() - start, 5000000u);
    EXPECT_TRUE(Outputs().empty());
}

}  // namespace
}  // namespace devicelib_test
