// The e-fuse flows of the chip operation object on a bench of the maker's
// USB 2 hub (and a billboard device): what the hub's e-fuse received and
// holds, the statuses posted, and the refusals that leave a written e-fuse
// alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/messages.h"
#include "tests/engine/memory_images.h"
#include "tests/engine/usb_hub_bench.h"

namespace {

// These codes are compared with the request field of recorded hub requests. In this file the read
// is hooked as an In vendor request and the write as an Out one.
constexpr BYTE kReadEfuse = 0xD5;
constexpr BYTE kWriteEfuse = 0xC5;
constexpr BYTE kResetCode = 0xE9;

Posted Progress(WPARAM percent) { return {WM_UPDATE_PROGRESS, percent}; }
Posted Error(WPARAM id) { return {WM_SHOW_ERROR, id}; }
Posted Success(WPARAM id) { return {WM_SHOW_SUCCESS, id}; }

// The progress of a program that succeeds. Failing runs stop part-way along the same list:
// unusable data or a written e-fuse ends it after 30, and a program that is refused or stopped
// ends it after 40, so 80 and 100 mean the write went through.
const std::vector<Posted> kProgramPosts = {Progress(20), Progress(30), Progress(40), Progress(80), Progress(100)};

// Takes the list by value, so appending the closing status leaves the shared kProgramPosts
// unchanged.
std::vector<Posted> Then(std::vector<Posted> posts, Posted last) {
    posts.push_back(last);
    return posts;
}

class EfuseFlows : public UsbHubTest {
protected:
    // Starts the bench before the object is created, then drops the statuses posted so far, so a
    // test's first TakePosted sees only the flow it ran. A test that calls this again in a loop
    // first destroys the object and stops the bench.
    CDevFlow* Efuse(const std::string& bench = Usb2HubBench()) {
        StartBench(bench);
        CDevFlow* flow = UsbObject(std::nullopt, EFUSE);
        EXPECT_NE(flow, nullptr);
        TakePosted();
        return flow;
    }
    // Reaches the simulated chip's memory directly, not by a USB request, so a test can preset or
    // inspect fuses whatever state the flow or its transfers are in.
    static std::shared_ptr<sim::PersistentMemory> EfuseOf(const std::string& id = "hub") {
        std::string error;
        return sim::Bench::Current()->Memory(id, "efuse", Chip(id)->Settings().efuseSize, 0x00, &error);
    }
    static std::vector<BYTE> Fuses(std::size_t length = 40, const std::string& id = "hub") {
        std::vector<BYTE> bytes(length);
        EfuseOf(id)->Read(0, bytes);
        return bytes;
    }
    // The e-fuse requests the hub took, by request code.
    static std::vector<BYTE> EfuseRecord() {
        // Keeps the order of arrival and drops other requests, so a test can tell "only read" from
        // "read, then written". Requests the chip refused are in it too: three refused programs
        // show as three write codes.
        std::vector<BYTE> codes;
        for (const HubRequest& r : Requests())
            if (r.request == kReadEfuse || r.request == kWriteEfuse) codes.push_back(r.request);
        return codes;
    }

    // Starts 01 02, so an e-fuse that holds it is no longer blank, and a second download must meet
    // the written-e-fuse refusal.
    const std::vector<BYTE> block = Counting(40, 0x01);
};

TEST_F(EfuseFlows, DownloadProgramsABlankEfuseOnceAndRefusesASecondTime) {
    CDevFlow* flow = Efuse();
    GiveFileImage(*flow, block);
    // Drops what creating the object may have sent, so the counts below belong to this download
    // alone.
    Face()->Trace().Clear();

    EXPECT_EQ(flow->DownloadDevice(), 1);
    EXPECT_EQ(Fuses(), block);
    const std::vector<HubRequest> writes = Sent(kWriteEfuse);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].index, 0);
    EXPECT_EQ(writes[0].data, block);
    const std::vector<HubRequest> resets = Sent(kResetCode);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].value, 0) << "reset code (0, 0)";
    EXPECT_EQ(TakePosted(), Then(kProgramPosts, Success(41654)));
    // The hub's device instance must be 0 again once a flow ends; the same is checked after the
    // refusal below.
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);

    // The e-fuse is written now: read, judged and left alone.
    Face()->Trace().Clear();
    // The same 40 bytes would clear no set bit, so IsEfuseProgrammable alone would let them pass.
    // The download is still refused, with 41603, the code the blank check posts for a set bit.
    EXPECT_EQ(flow->DownloadDevice(), 0);
    EXPECT_EQ(EfuseRecord(), std::vector<BYTE>{kReadEfuse});
    EXPECT_TRUE(Sent(kResetCode).empty());
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(30), Error(41603)}));
    EXPECT_EQ(Fuses(), block);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
}

TEST_F(EfuseFlows, TwoHubsRefuseEveryFlowBeforeAnythingIsSent) {
    const std::vector<std::pair<const char*, std::function<int(CDevFlow&)>>> flows = {
        {"read", [](CDevFlow& f) { return f.ReadDevice(); }},
        {"check", [](CDevFlow& f) { return f.EraseDevice(); }},
        {"update", [](CDevFlow& f) { return f.UpdateDevice(); }},
        {"download", [](CDevFlow& f) { return f.DownloadDevice(); }},
    };
    CDevFlow* flow = Efuse(MakerHubsBench(0, 2));
    // Both images are filled in, so neither download nor update can fail for want of data and
    // 41513 can only come from the pair of hubs. No progress comes before it, not even the 20 that
    // the flows post at their start on a single hub.
    GiveFileImage(*flow, block);
    GiveDevImage(*flow, block);
    for (const auto& [name, run] : flows) {
        SCOPED_TRACE(name);
        Face("hub1")->Trace().Clear();
        Face("hub2")->Trace().Clear();
        EXPECT_EQ(run(*flow), 0);
        EXPECT_EQ(TakePosted(), (std::vector<Posted>{Error(41513)}));
        EXPECT_TRUE(Requests("hub1").empty());
        EXPECT_TRUE(Requests("hub2").empty());
    }
}

TEST_F(EfuseFlows, UpdateProgramsTheDeviceImage) {
    CDevFlow* flow = Efuse();
    // Only the device image is given, so the programmed bytes cannot come from a file. The
    // progress matches a download's, but the closing status is 41653 instead of 41654.
    GiveDevImage(*flow, block);
    EXPECT_EQ(flow->UpdateDevice(), 1);
    EXPECT_EQ(Fuses(), block);
    EXPECT_EQ(TakePosted(), Then(kProgramPosts, Success(41653)));
}

// The blank check ("Check"): a blank e-fuse reads 0 in every byte.
TEST_F(EfuseFlows, TheBlankCheckFailsOnAnySetBit) {
    // -1 leaves the e-fuse blank; the others set one bit in the first, a middle and the last of
    // the 40 bytes, so a check that stops short at either end is caught.
    for (int position : {-1, 0, 17, 39}) {
        SCOPED_TRACE(position);
        CDevFlow* flow = Efuse();
        if (position >= 0) {
            ASSERT_TRUE(EfuseOf()->Write(position, std::vector<BYTE>{0x01}));
        }
        Face()->Trace().Clear();
        const int result = flow->EraseDevice();
        EXPECT_EQ(EfuseRecord(), std::vector<BYTE>{kReadEfuse}) << "only read";
        ASSERT_EQ(flow->m_dwDevImageLen, 40u);
        // The bytes read stay in the device image whether the check passes or fails.
        EXPECT_EQ(std::vector<BYTE>(flow->m_pDevImage, flow->m_pDevImage + 40), Fuses());
        if (position < 0) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(100), Success(41655)}));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41603)}));
        }
        // The object goes before the bench it talks to, the order the fixture's TearDown also
        // keeps.
        DestroyDevFlow();
        sim::StopBench();
    }
}

// A longer file holds the block in its tag block; the load's image check
// finds it, and the download programs those 40 bytes.
TEST_F(EfuseFlows, TheBlockOfALongerFileIsFoundByTheImageCheck) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "chip-type INI listed" : "no chip-type INI");
        StartBench(Usb2HubBench());
        // An empty list of values still makes a chip-type INI listed, while nullopt leaves none.
        // That difference decides below where the block starts.
        CDevFlow* flow = listed ? UsbObject({{}}, EFUSE) : UsbObject(std::nullopt, EFUSE);
        if (listed) g_pIcTypeIni->SetValue("Vendor Info M1", "PreOffset", "4");
        std::vector<BYTE> file = Counting(512, 0x80);
        file[256] = 0x55;
        file[257] = 0xAA;
        GiveFileImage(*flow, file);
        ASSERT_EQ(flow->CheckImage(flow->m_pFileImage), 1);
        TakePosted();
        EXPECT_EQ(flow->DownloadDevice(), 1);
        // The tag 55 AA sits at 256 and 257. With an INI listed the block starts behind it, at
        // 258; without one it starts at 256, so the tag itself becomes the first two fuse bytes.
        const std::size_t from = listed ? 258 : 256;
        EXPECT_EQ(Fuses(), std::vector<BYTE>(file.begin() + from, file.begin() + from + 40));
        EXPECT_EQ(TakePosted(), Then(kProgramPosts, Success(41654)));
        DestroyDevFlow();
        sim::StopBench();
    }
}

// Sources that cannot give 40 bytes, and new data that would need a set
// fuse cleared, are refused before anything is written.
TEST_F(EfuseFlows, InvalidDataIsRefusedWithNothingWritten) {
    struct Case {
        const char* name;
        std::vector<BYTE> file;
        long vendorArea;  // offset into the file, -1 none
    };
    // Each source is just short or absent: 39 bytes is one too few, and a vendor area at 61 of a
    // 100-byte file leaves 100 - 61 = 39.
    const Case cases[] = {
        {"39 bytes", Counting(39, 1), -1},
        {"no file", {}, -1},
        {"a vendor area 39 bytes before the end", Counting(100, 1), 61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDevFlow* flow = Efuse();
        GiveFileImage(*flow, c.file);
        // Sets by hand the place of the block within the file, since this test runs no image
        // check.
        if (c.vendorArea >= 0) flow->m_pFileVendorArea = flow->m_pFileImage + c.vendorArea;
        Face()->Trace().Clear();
        EXPECT_EQ(flow->DownloadDevice(), 0);
        // The data is judged only after the e-fuse has been read, so one read is expected even
        // though the source could never be used.
        EXPECT_EQ(EfuseRecord(), std::vector<BYTE>{kReadEfuse});
        EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(30), Error(41602)}));
        EXPECT_EQ(Fuses(), std::vector<BYTE>(40, 0x00));
        DestroyDevFlow();
        sim::StopBench();
    }
}

TEST_F(EfuseFlows, ProgrammabilityFollowsTheSetBits) {
    struct Case {
        BYTE current;
        BYTE next;
        int programmable;
    };
    // A set bit must stay set, while clear bits may be set. 0x81 to 0xC1 only adds bit 6 and
    // passes; 0x81 to 0x80 would clear bit 0 and 0xFF to 0x7F bit 7, so both are refused.
    const Case cases[] = {{0x00, 0x00, 1}, {0x00, 0xFF, 1}, {0x81, 0x81, 1}, {0x81, 0xC1, 1},
                          {0x81, 0x80, 0}, {0xFF, 0x7F, 0}, {0x10, 0x00, 0}};
    for (const Case& c : cases) {
        // The first and last byte, with the rest 0 on both sides, so the result hangs on this one
        // pair.
        for (int at : {0, 39}) {
            std::vector<BYTE> current(40, 0x00), next(40, 0x00);
            current[at] = c.current;
            next[at] = c.next;
            EXPECT_EQ(CEfuseInfo::IsEfuseProgrammable(current.data(), next.data()), c.programmable)
                << int(c.current) << " -> " << int(c.next) << " at " << at;
        }
    }
    // The blank test looks at most 40 bytes, and at the low byte of the length.
    std::vector<BYTE> data(300, 0x00);
    // The first byte past the e-fuse. Length 300 has the low byte 300 - 256 = 44, which is cut to
    // 40, so index 40 is not looked at and the data counts as blank.
    data[40] = 0x01;
    EXPECT_EQ(CEfuseInfo::IsEfuseBlank(data.data(), 300), 1);
    // Length 6 takes in index 5 and finds the bit; length 5 ends at index 4 and misses it. Length
    // 256 has the low byte 0, so no byte is looked at and the result is blank despite the set bit.
    data[5] = 0x80;
    EXPECT_EQ(CEfuseInfo::IsEfuseBlank(data.data(), 6), 0);
    EXPECT_EQ(CEfuseInfo::IsEfuseBlank(data.data(), 5), 1);
    EXPECT_EQ(CEfuseInfo::IsEfuseBlank(data.data(), 256), 1) << "length 256 reads as 0";
}

TEST_F(EfuseFlows, AReadPostsNoSuccessAndFillsTheDeviceImage) {
    CDevFlow* flow = Efuse();
    // Set after the object was created, so the image checked below can only come from this read.
    ASSERT_TRUE(EfuseOf()->Write(0, block));
    EXPECT_EQ(flow->ReadDevice(), 1);
    ASSERT_EQ(flow->m_dwDevImageLen, 40u);
    EXPECT_EQ(std::vector<BYTE>(flow->m_pDevImage, flow->m_pDevImage + 40), block);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(100)}));
}

// Failures of the transfers: three refused programs, a stop request before
// the program, an e-fuse that cannot be read.
TEST_F(EfuseFlows, TransferFailuresEndTheFlowOnce) {
    CDevFlow* flow = Efuse();
    GiveFileImage(*flow, block);
    int writes = 0;
    // Returning an answer takes the place of the chip's own handling, so no fuse is set. The
    // handler stays in place for the rest of the test, and its count shows in the second run that
    // no program was sent.
    Chip()->AddVendorHandler(sim::HubChip::Direction::Out, kWriteEfuse,
                             [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                 ++writes;
                                 return Chip()->Refuse("test refusal");
                             });
    Face()->Trace().Clear();
    EXPECT_EQ(flow->DownloadDevice(), 0);
    // One download makes three tries at the program, yet posts a single error at the end.
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(EfuseRecord(), (std::vector<BYTE>{kReadEfuse, kWriteEfuse, kWriteEfuse, kWriteEfuse}))
        << "a failed program is not read back";
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(30), Progress(40), Error(41606)}));

    // The operator stops after the read: the program is not sent.
    Chip()->AddVendorHandler(sim::HubChip::Direction::In, kReadEfuse,
                             [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                 // The stop is raised while the read request is being served.
                                 // Returning no answer leaves the read to the chip, so the flow
                                 // still gets its data and goes on to 40 before it gives up.
                                 cancellable.flag.SetStop(1);
                                 return std::nullopt;
                             });
    writes = 0;
    EXPECT_EQ(flow->DownloadDevice(), 0);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(30), Progress(40), Error(41606)}));

    // Stopped before the read.
    EXPECT_EQ(flow->EraseDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41604)}));
    cancellable.flag.SetStop(0);
    EXPECT_EQ(Fuses(), std::vector<BYTE>(40, 0x00));
}

// A read size of 0 (no e-fuse on the SMBus family) is a failed read, not
// an empty success.
TEST_F(EfuseFlows, OnTheSmbusFamilyTheReadFails) {
    StartBench(Usb2HubBench("", R"(, "smbus": [{"id": "pd", "address": "CC"}])"));
    UseChipType({});
    g_nBusType = SM;
    // A local object, not the factory's g_pDevFlow, so TearDown will not close it; the test does
    // so itself at its end.
    CEfuseInfo_USB flow;
    EXPECT_EQ(flow.ReadDevice(), 0);
    EXPECT_EQ(flow.m_dwDevImageLen, 0u);
    EXPECT_EQ(flow.m_pDevImage, nullptr);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41604)}));
    EXPECT_EQ(flow.EraseDevice(), 0) << "nothing checked is no blank e-fuse";
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41604)}));
    flow.CloseDevice();
}

TEST_F(EfuseFlows, OverPcieTheEfuseIsLeftAlone) {
    StartBench(Usb2HubBench("", R"(, "smbus": [{"id": "pd", "address": "CC"}])"));
    UseChipType({});
    CDevFlow* flow = Create(EFUSE, PCIE);
    GiveFileImage(*flow, std::vector<BYTE>(8, 0x01));
    GiveDevImage(*flow, std::vector<BYTE>(8, 0x01));
    TakePosted();
    Face()->Trace().Clear();
    // Over PCIe read, download and update return 0 with only the first progress and no error
    // status. The blank check is the exception: it also posts 41604.
    EXPECT_EQ(flow->ReadDevice(), 0);
    EXPECT_EQ(TakePosted(), std::vector<Posted>{Progress(20)});
    EXPECT_EQ(flow->DownloadDevice(), 0);
    EXPECT_EQ(flow->UpdateDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(20)}));
    EXPECT_EQ(flow->EraseDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41604)}));
    EXPECT_TRUE(EfuseRecord().empty());
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
    program.Write("fuses.bin", std::string(8, '\x01'));
    // A failed read must not leave an output file behind.
    EXPECT_EQ(flow->ReadCmd(program.Wide("read.bin")), 0);
    EXPECT_FALSE(program.Exists("read.bin"));
}

TEST_F(EfuseFlows, CommandLineForms) {
    CDevFlow* flow = Efuse();
    // A missing file is reported before the flow starts, so no progress is posted.
    EXPECT_EQ(flow->UpdateCmd(program.Wide("missing.bin")), 0);
    EXPECT_EQ(TakePosted(), std::vector<Posted>{Error(41601)});

    program.Write("fuses.bin", std::string(block.begin(), block.end()));
    EXPECT_EQ(flow->UpdateCmd(program.Wide("fuses.bin")), 1);
    EXPECT_EQ(Fuses(), block);
    // The file form ends with DownloadDevice's 41654, not UpdateDevice's 41653.
    EXPECT_EQ(TakePosted().back(), Success(41654));

    EXPECT_EQ(flow->ReadCmd(program.Wide("back/fuses.bin")), 1);
    EXPECT_EQ(program.Read("back/fuses.bin"), std::string(block.begin(), block.end()));
    EXPECT_EQ(flow->ReadTextCmd(program.Wide("fuses.txt")), 1);
    EXPECT_EQ(program.Read("fuses.txt").substr(0, 6), "01 02 ");
    TakePosted();
    // A plain file where the path needs a folder, so the e-fuse can be read but the output cannot
    // be written. The command then returns 0, names the path on stderr and posts 41604, the code
    // of a failed read.
    program.Write("blocker", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(flow->ReadCmd(program.Wide("blocker/fuses.bin")), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("blocker/fuses.bin: cannot be written"));
    EXPECT_EQ(TakePosted().back(), Error(41604));
}

// The billboard device carries the hub's chip: its e-fuse is read through
// the billboard family; a program has no billboard request and fails.
TEST_F(EfuseFlows, TheBillboardDeviceAnswersEfuseReads) {
    nlohmann::json bench = nlohmann::json::parse(Usb2HubBench());
    bench["devices"].push_back(
        nlohmann::json::parse(R"({"id": "bb", "kind": "billboard", "parent": "hub", "port": 2})"));
    CDevFlow* flow = Efuse(bench.dump());
    // The billboard device has an e-fuse memory of its own under "bb". The hub's is left blank, so
    // the block read back shows which device answered.
    ASSERT_TRUE(EfuseOf("bb")->Write(0, block));
    EXPECT_EQ(flow->ReadDevice(), 1);
    ASSERT_EQ(flow->m_dwDevImageLen, 40u);
    EXPECT_EQ(std::vector<BYTE>(flow->m_pDevImage, flow->m_pDevImage + 40), block);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(100)}));

    // Blank again, so the download gets past the written-e-fuse refusal and fails at the program
    // itself, with 41606 after 40.
    ASSERT_TRUE(EfuseOf("bb")->Fill(0, 40, 0x00));
    GiveFileImage(*flow, block);
    EXPECT_EQ(flow->DownloadDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(30), Progress(40), Error(41606)}));
    EXPECT_EQ(Fuses(40, "bb"), std::vector<BYTE>(40, 0x00));
    // The hub's e-fuse is checked as well, so a program that went to the hub instead of the
    // billboard device would show.
    EXPECT_EQ(Fuses(40, "hub"), std::vector<BYTE>(40, 0x00));
}

}  // namespace
