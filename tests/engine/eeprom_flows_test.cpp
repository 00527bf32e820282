// The EEPROM flows of the chip operation object on a bench of the maker's
// USB 2 hub: what its EEPROM received, piece by piece and when, what it
// holds afterwards, the statuses posted, and the refusals before anything
// is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/messages.h"
#include "tests/engine/memory_images.h"
#include "tests/engine/usb_hub_bench.h"

namespace {

// Request codes of the hub's vendor requests. The tests pick entries out of the recorded traffic
// by them, and the first two are also the requests WatchEeprom hooks.
constexpr BYTE kReadEeprom = 0x04;
constexpr BYTE kWriteEeprom = 0x05;
constexpr BYTE kSoftwareReset = 0x01;

// Builders for expected messages: each pairs a window message with the percent or text id it
// carries, so a whole flow can be compared as one ordered list.
Posted Progress(WPARAM percent) { return {WM_UPDATE_PROGRESS, percent}; }
Posted Error(WPARAM id) { return {WM_SHOW_ERROR, id}; }
Posted Success(WPARAM id) { return {WM_SHOW_SUCCESS, id}; }

// Fixture for flows against one simulated hub. A test normally opens with Eeprom(), presets memory
// and images, clears the trace and the posted messages, then runs a flow, so that what it checks
// comes from that flow alone.
class EepromFlows : public UsbHubTest {
protected:
    void SetUp() override {
        // The base set-up goes first; the image below belongs to this fixture alone.
        UsbHubTest::SetUp();
        // A file image starting with a signature, no byte of it 0xFF.
        file = Counting(256, 0x10);
        // 0x10 0x08 is one of the signature pairs the USB EEPROM image check accepts. With no 0xFF
        // in the image, a byte left erased cannot pass for a written one.
        file[0] = 0x10;
        file[1] = 0x08;
    }

    // Starts a fresh bench and creates the EEPROM object for USB on it. A failed creation is
    // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
    // caller still gets the null pointer.
    CDevFlow* Eeprom(const std::string& bench = Usb2HubBench()) {
        StartBench(bench);
        // Forgets the earlier bench, because a new one may be allocated at the same address and
        // WatchEeprom would then take it for already hooked.
        watched = nullptr;
        CDevFlow* flow = UsbObject(std::nullopt, EEPROM);
        EXPECT_NE(flow, nullptr);
        return flow;
    }

    // Gives direct access to the memory behind the hub's EEPROM, sized by the chip's own settings.
    // Tests preset and inspect contents through it without running a flow.
    static std::shared_ptr<sim::PersistentMemory> EepromOf(const std::string& id = "hub") {
        std::string error;
        return sim::Bench::Current()->Memory(id, "eeprom", Chip(id)->Settings().eepromSize, 0xFF, &error);
    }
    // Copies the first bytes from address 0 straight out of the memory object, so checking the
    // contents does not depend on the read flow that is itself under test.
    static std::vector<BYTE> EepromBytes(std::size_t length, const std::string& id = "hub") {
        std::vector<BYTE> bytes(length);
        EepromOf(id)->Read(0, bytes);
        return bytes;
    }

    // Notes the virtual time of every EEPROM request the chip is handed,
    // and lets `refuse` turn one down; the chip's own handler answers the
    // rest. Once per bench; a later call only changes `refuse`.
    void WatchEeprom(std::function<bool(const sim::SetupPacket&)> refusal = {}) {
        // Replaced on each call, also when the handlers are already in place: they look at the
        // member when a request arrives, so the new rule holds at once. Calling without an
        // argument refuses nothing.
        refuse = std::move(refusal);
        // Hooking the same bench twice would note each request twice and upset all the counts
        // taken from `times`.
        if (watched == sim::Bench::Current()) return;
        watched = sim::Bench::Current();
        // Writes travel out to the chip and reads come in from it, so each request code needs a
        // handler for its own direction.
        for (auto [direction, request] : {std::pair{sim::HubChip::Direction::Out, kWriteEeprom},
                                          std::pair{sim::HubChip::Direction::In, kReadEeprom}}) {
            Chip()->AddVendorHandler(direction, request,
                                     [this](const sim::SetupPacket& setup,
                                            std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                         // Noted before the refusal is decided. Refused tries
                                         // therefore count too, and a rule that looks at
                                         // times.size() already sees the current request included:
                                         // 1 during the first.
                                         times.push_back(NowMs());
                                         if (refuse && refuse(setup)) return Chip()->Refuse("test refusal");
                                         // No answer here means the request passes on to the
                                         // chip's own handler.
                                         return std::nullopt;
                                     });
        }
    }

    // The source image for downloads, 256 bytes or 32 pieces of 8; some tests also use it as
    // device image or as EEPROM contents.
    std::vector<BYTE> file;
    // Virtual milliseconds, one entry per EEPROM request in order of arrival. It grows across
    // flows until a test clears it.
    std::vector<std::uint64_t> times;
    std::function<bool(const sim::SetupPacket&)> refuse;
    // The bench that already has the handlers. It is just compared with the current one, never
    // followed, so it may outlive its bench.
    sim::Bench* watched = nullptr;
};

TEST_F(EepromFlows, DownloadErases128BytesThenWritesTheWholeFileAndResets) {
    CDevFlow* flow = Eeprom();
    // A known pattern in 512 bytes, twice the file's length, makes any write beyond the file
    // visible.
    ASSERT_TRUE(EepromOf()->Write(0, std::vector<BYTE>(512, 0x33)));
    GiveFileImage(*flow, file);
    WatchEeprom();
    Face()->Trace().Clear();
    TakePosted();

    EXPECT_EQ(flow->DownloadDevice(), 1);

    const std::vector<HubRequest> writes = Sent(kWriteEeprom);
    // Pieces are 8 bytes: the erase covers 128 bytes in 16 of them, the file's 256 bytes take 32
    // more.
    ASSERT_EQ(writes.size(), 16u + 32u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(i);
        const bool erase = i < 16;
        // Both passes start again at address 0. Piece 17, for example, is the second of the file
        // and goes to (17 - 16) * 8 = 8.
        const std::size_t address = (erase ? i : i - 16) * 8;
        // The request's value field carries the EEPROM address; the index stays 0.
        EXPECT_EQ(writes[i].value, address);
        EXPECT_EQ(writes[i].index, 0);
        EXPECT_EQ(writes[i].data, erase ? std::vector<BYTE>(8, 0xFF)
                                        : std::vector<BYTE>(file.begin() + address, file.begin() + address + 8));
    }
    ASSERT_EQ(times.size(), 48u);
    // At least 128 ms lie between one piece and the next, with 12 ms of slack for the rest of the
    // work. The step from the last erase piece to the first file piece (i = 16) keeps the same
    // pause.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 128u) << i;
        EXPECT_LE(times[i] - times[i - 1], 140u) << i;
    }
    // The hub's software reset after the last piece, and the hub found again.
    const std::vector<HubRequest> all = Requests();
    // This finds the first write. With 48 writes in the trace, the final one lies at least 47
    // places further on, so the reset has to come later than that.
    auto last = std::find_if(all.begin(), all.end(), [](const HubRequest& r) { return r.request == kWriteEeprom; });
    auto reset = std::find_if(all.begin(), all.end(), [](const HubRequest& r) { return r.request == kSoftwareReset; });
    // Without a reset in the list the iterator would be the end, and the distance compared next
    // would pass for the wrong reason.
    ASSERT_NE(reset, all.end());
    EXPECT_GT(reset - all.begin(), last - all.begin() + 47);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u) << "closed at the end";

    EXPECT_EQ(EepromBytes(256), file);
    EXPECT_EQ(EepromBytes(512), [&] {
        std::vector<BYTE> expected = file;
        expected.resize(512, 0x33);
        return expected;
    }()) << "nothing past the file is touched";
    // The step at 50 belongs to the USB flow; the same download over PCIe goes from 30 straight to
    // 100.
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(30), Progress(50), Progress(100),
                                                 Success(41854)}));
}

TEST_F(EepromFlows, ReadReplacesTheDeviceImageWithThe128BytesOfTheEeprom) {
    CDevFlow* flow = Eeprom();
    // The EEPROM holds 256 known bytes, more than the flow fetches, so a read of the wrong length
    // or place shows in the result.
    const std::vector<BYTE> held = Counting(256, 0x40);
    ASSERT_TRUE(EepromOf()->Write(0, held));
    GiveDevImage(*flow, std::vector<BYTE>(300, 0x00));
    // Points into the image about to be replaced. The flow has to clear it, as it would otherwise
    // point into a buffer that is no longer the device image.
    flow->m_pDevVendorArea = flow->m_pDevImage + 5;
    Face()->Trace().Clear();
    TakePosted();

    EXPECT_EQ(flow->ReadDevice(), 1);
    // Asserted, because the comparison that follows reads 128 bytes through the raw pointer.
    ASSERT_EQ(flow->m_dwDevImageLen, 128u);
    EXPECT_EQ(std::vector<BYTE>(flow->m_pDevImage, flow->m_pDevImage + 128),
              std::vector<BYTE>(held.begin(), held.begin() + 128));
    EXPECT_EQ(flow->m_pDevVendorArea, nullptr);
    std::vector<WORD> addresses;
    // Collected from the full request list in the order sent: 16 addresses, 0x00 to 0x78 in steps
    // of 8.
    for (const HubRequest& r : Requests())
        if (r.request == kReadEeprom) addresses.push_back(r.value);
    EXPECT_EQ(addresses.size(), 16u);
    for (std::size_t i = 0; i < addresses.size(); ++i) EXPECT_EQ(addresses[i], i * 8);
    EXPECT_TRUE(Sent(kWriteEeprom).empty());
    EXPECT_TRUE(Sent(kSoftwareReset).empty());
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Progress(100), Success(41851)}));
}

// Erase, update and the optional reset, over USB.
TEST_F(EepromFlows, EraseAndUpdateOverUsb) {
    struct Case {
        const char* name;
        std::function<int(CDevFlow&)> run;
        std::vector<BYTE> holds;  // the first 256 bytes afterwards
        bool reset;
        std::vector<Posted> posted;
    };
    // An erase reaches the first 128 bytes; the upper half must keep the 0x33 written beforehand.
    std::vector<BYTE> erased(256, 0x33);
    std::fill(erased.begin(), erased.begin() + 128, 0xFF);
    // 200 bytes are 25 whole pieces and end between the erased 128 bytes and the 256 compared, so
    // bytes 200 to 255 must still hold 0x33.
    std::vector<BYTE> updated = Counting(200, 1);
    std::vector<BYTE> updatedHolds = updated;
    updatedHolds.resize(256, 0x33);
    const Case cases[] = {
        {"erase", [](CDevFlow& f) { return f.EraseDevice(); }, erased, true,
         {Progress(20), Progress(40), Progress(100), Success(41852)}},
        {"erase with the reset", [](CDevFlow& f) { return f.EraseOptionalReset(1); }, erased, true,
         {Progress(20), Progress(40), Progress(100), Success(41852)}},
        {"erase without the reset", [](CDevFlow& f) { return f.EraseOptionalReset(0); }, erased, false,
         {Progress(20), Progress(40), Progress(100), Success(41852)}},
        {"update writes the device image", [](CDevFlow& f) { return f.UpdateDevice(); }, updatedHolds, true,
         {Progress(20), Progress(30), Progress(50), Progress(100), Success(41853)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDevFlow* flow = Eeprom();
        ASSERT_TRUE(EepromOf()->Write(0, std::vector<BYTE>(256, 0x33)));
        // The erase cases get a device image as well, which shows that they leave it unwritten.
        GiveDevImage(*flow, updated);
        Face()->Trace().Clear();
        TakePosted();
        EXPECT_EQ(c.run(*flow), 1);
        EXPECT_EQ(EepromBytes(256), c.holds);
        // The messages are the same with and without the reset, so the trace is the one place
        // where the two differ.
        EXPECT_EQ(Sent(kSoftwareReset).size(), c.reset ? 1u : 0u);
        EXPECT_EQ(TakePosted(), c.posted);
        // The object goes before the bench it was created on, and the next case starts with both
        // new.
        DestroyDevFlow();
        sim::StopBench();
    }
}

TEST_F(EepromFlows, TwoHubsRefuseEveryFlowBeforeAnythingIsSent) {
    const std::vector<std::pair<const char*, std::function<int(CDevFlow&)>>> flows = {
        {"read", [](CDevFlow& f) { return f.ReadDevice(); }},
        {"erase", [](CDevFlow& f) { return f.EraseDevice(); }},
        {"update", [](CDevFlow& f) { return f.UpdateDevice(); }},
        {"download", [](CDevFlow& f) { return f.DownloadDevice(); }},
        {"erase without reset", [](CDevFlow& f) { return f.EraseOptionalReset(0); }},
    };
    CDevFlow* flow = Eeprom(MakerHubsBench(0, 2));
    // Both images are supplied, so that the refusal cannot come from a missing source.
    GiveFileImage(*flow, file);
    GiveDevImage(*flow, file);
    for (const auto& [name, run] : flows) {
        SCOPED_TRACE(name);
        Face("hub1")->Trace().Clear();
        Face("hub2")->Trace().Clear();
        TakePosted();
        EXPECT_EQ(run(*flow), 0);
        // The error stands alone: the flow ends before it posts its first progress step, unlike
        // the refusals of a bad source, which come after 20.
        EXPECT_EQ(TakePosted(), (std::vector<Posted>{Error(41513)}));
        EXPECT_TRUE(Requests("hub1").empty());
        EXPECT_TRUE(Requests("hub2").empty());
    }
}

// A source that cannot be written whole never reaches the EEPROM: it
// keeps what it holds.
TEST_F(EepromFlows, ASourceThatCannotBeWrittenIsRefusedBeforeTheErase) {
    struct Case {
        const char* name;
        std::vector<BYTE> image;  // empty: none
        // True runs the update from the device image, false the download from the file image.
        bool device;
    };
    // The last row has 65537 bytes, so its final byte would need address 0x10000, one more than 16
    // bits can hold.
    const Case cases[] = {
        {"no file image", {}, false},
        {"no device image", {}, true},
        {"a file past the 16-bit EEPROM address", std::vector<BYTE>(0x10001, 0x00), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDevFlow* flow = Eeprom();
        // Preset with bytes other than 0xFF, so that even a partial erase would show.
        ASSERT_TRUE(EepromOf()->Write(0, file));
        if (c.device)
            GiveDevImage(*flow, c.image);
        else
            GiveFileImage(*flow, c.image);
        Face()->Trace().Clear();
        TakePosted();
        EXPECT_EQ(c.device ? flow->UpdateDevice() : flow->DownloadDevice(), 0);
        // Error 41806 is also what a stop during the file write reports; here the trace tells that
        // no piece was sent.
        EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41806)}));
        EXPECT_TRUE(Sent(kWriteEeprom).empty());
        EXPECT_EQ(EepromBytes(256), file);
        EXPECT_EQ(flow->m_dwHubDevInst, 0u);
        DestroyDevFlow();
        sim::StopBench();
    }
}

TEST_F(EepromFlows, APieceHasThreeTriesWithoutPause) {
    CDevFlow* flow = Eeprom();
    GiveFileImage(*flow, file);
    int refusals = 0;
    // The piece at 0x10 of the file write fails twice, then goes through.
    WatchEeprom([&](const sim::SetupPacket& setup) {
        // The erase also writes a piece at 0x10, as its third request, and must get through.
        // Requests up to the 16th belong to the erase, and the current one is already counted.
        const bool fileWrite = times.size() > 16;
        // The counter moves on just for the chosen piece: tries one and two see 0 and 1 and are
        // refused, the third sees 2 and passes.
        return fileWrite && setup.value == 0x10 && refusals++ < 2;
    });
    TakePosted();
    EXPECT_EQ(flow->DownloadDevice(), 1);
    EXPECT_EQ(EepromBytes(256), file);
    // Pieces 0x00, 0x08, then three tries of 0x10 at once.
    ASSERT_GE(times.size(), 16u + 5u);
    // Entries 0 to 15 are the erase, 16 and 17 the pieces at 0x00 and 0x08, and 18 to 20 the tries
    // of 0x10. Equal times mean that a retry does not wait as the next piece does.
    EXPECT_EQ(times[18], times[19]);
    EXPECT_EQ(times[19], times[20]);
    EXPECT_EQ(TakePosted().back(), Success(41854));

    // Three failed tries end the transfer.
    WatchEeprom([](const sim::SetupPacket& setup) { return setup.value == 0x18; });
    times.clear();
    TakePosted();
    EXPECT_EQ(flow->ReadDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Progress(20), Error(41804)}));
    // Three good pieces (0x00, 0x08, 0x10), then three tries of 0x18, and nothing beyond.
    ASSERT_EQ(times.size(), 3u + 3u);
    // A failed read still leaves a full-length image: the 24 bytes of the three good pieces, then
    // 104 bytes of filler.
    ASSERT_EQ(flow->m_dwDevImageLen, 128u);
    EXPECT_EQ(std::vector<BYTE>(flow->m_pDevImage, flow->m_pDevImage + 24),
              std::vector<BYTE>(file.begin(), file.begin() + 24));
    EXPECT_EQ(std::vector<BYTE>(flow->m_pDevImage + 24, flow->m_pDevImage + 128), std::vector<BYTE>(104, 0xFF))
        << "bytes never read stay 0xFF";
}

// The operator's stop ends the transfer as its failure, reported once.
TEST_F(EepromFlows, AStopRequestEndsTheTransferWithItsFailure) {
    struct Case {
        const char* name;
        std::function<int(CDevFlow&)> run;
        // Counts the request during which the stop is raised; that one is still answered.
        std::size_t stopAfter;  // EEPROM requests
        DWORD id;
        std::vector<Posted> before;
    };
    // Five requests fall within the 16 of the erase. Twenty are the 16 erase pieces and 4 of the
    // file, so the last case fails with the write's id and has already posted 30.
    const Case cases[] = {
        {"read", [](CDevFlow& f) { return f.ReadDevice(); }, 5, 41804, {Progress(20)}},
        {"erase", [](CDevFlow& f) { return f.EraseDevice(); }, 5, 41805, {Progress(20)}},
        {"download, in the erase", [](CDevFlow& f) { return f.DownloadDevice(); }, 5, 41805, {Progress(20)}},
        {"download, in the file", [](CDevFlow& f) { return f.DownloadDevice(); }, 20, 41806,
         {Progress(20), Progress(30)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDevFlow* flow = Eeprom();
        GiveFileImage(*flow, file);
        // The flag belongs to the fixture and outlasts a case, so it is lowered before each run.
        cancellable.flag.SetStop(0);
        times.clear();
        WatchEeprom([&](const sim::SetupPacket&) {
            // Raised from inside a request, in the middle of the transfer. The rule refuses
            // nothing, so the failure can come from the stop alone.
            if (times.size() == c.stopAfter) cancellable.flag.SetStop(1);
            return false;
        });
        TakePosted();
        EXPECT_EQ(c.run(*flow), 0);
        std::vector<Posted> expected = c.before;
        expected.push_back(Error(c.id));
        EXPECT_EQ(TakePosted(), expected);
        EXPECT_EQ(times.size(), c.stopAfter) << "nothing more is sent";
        EXPECT_TRUE(Sent(kSoftwareReset).empty());
        cancellable.flag.SetStop(0);
        DestroyDevFlow();
        sim::StopBench();
    }
}

TEST_F(EepromFlows, CommandLineForms) {
    CDevFlow* flow = Eeprom();
    // Exactly the 128 bytes a read fetches, so the output file can be compared whole.
    const std::vector<BYTE> held = Counting(128, 0xA0);
    ASSERT_TRUE(EepromOf()->Write(0, held));

    // Update from a file: loaded, then downloaded.
    program.Write("eeprom.bin", std::string(file.begin(), file.end()));
    TakePosted();
    EXPECT_EQ(flow->UpdateCmd(program.Wide("eeprom.bin")), 1);
    EXPECT_EQ(EepromBytes(256), file);
    // The id is that of a download, not 41853 of an update from the device image.
    EXPECT_EQ(TakePosted().back(), Success(41854));

    Face()->Trace().Clear();
    // The file is loaded before the hub is touched, so a missing one gives its own error and no
    // traffic.
    EXPECT_EQ(flow->UpdateCmd(program.Wide("missing.bin")), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Error(41801)}));
    EXPECT_TRUE(Requests().empty());

    // Read to a file, in new folders; as hexadecimal text.
    ASSERT_TRUE(EepromOf()->Write(0, held));
    EXPECT_EQ(flow->ReadCmd(program.Wide("out/dir/eeprom.bin")), 1);
    EXPECT_EQ(program.Read("out/dir/eeprom.bin"), std::string(held.begin(), held.end()));
    EXPECT_EQ(flow->ReadTextCmd(program.Wide("eeprom.txt")), 1);
    const std::string text = program.Read("eeprom.txt");
    // Sixteen bytes a line at three characters each, the last blank included, make 48 characters
    // before the line break.
    EXPECT_EQ(text.substr(0, 48), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF ");
    EXPECT_EQ(text.substr(48, 2), "\r\n");
    TakePosted();

    // A file that cannot be written fails the read and is named.
    program.Write("blocker", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(flow->ReadCmd(program.Wide("blocker/eeprom.bin")), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_THAT(said, testing::HasSubstr("blocker/eeprom.bin: cannot be written"));
    const std::vector<Posted> posted = TakePosted();
    ASSERT_FALSE(posted.empty());
    // Just the last message is checked, since the flow may post progress first. The same id ends
    // up in the global error code.
    EXPECT_EQ(posted.back(), Error(41804));
    EXPECT_EQ(g_dwErrorCode, 41804u);
}

// Over PCIe the hub is opened as the SMBus host: its slave is enabled
// first, and no flow resets it.
TEST_F(EepromFlows, PcieFlowsRunWithoutTheReset) {
    // The bench description gains one SMBus slave, which the hub needs in order to open over PCIe;
    // the end of the test shows the failure without it.
    const std::string bench = Usb2HubBench("", R"(, "smbus": [{"id": "pd", "address": "CC"}])");
    struct Case {
        const char* name;
        std::function<int(CDevFlow&)> run;
        std::vector<BYTE> holds;
        std::vector<Posted> posted;
    };
    std::vector<BYTE> erased(256, 0x33);
    std::fill(erased.begin(), erased.begin() + 128, 0xFF);
    const Case cases[] = {
        {"download", [](CDevFlow& f) { return f.DownloadDevice(); }, file,
         {Progress(20), Progress(30), Progress(100), Success(41854)}},
        {"update", [](CDevFlow& f) { return f.UpdateDevice(); }, file,
         {Progress(20), Progress(30), Progress(100), Success(41853)}},
        {"erase", [](CDevFlow& f) { return f.EraseDevice(); }, erased, {Progress(20), Progress(100), Success(41852)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartBench(bench);
        UseChipType({});
        CDevFlow* flow = Create(EEPROM, PCIE);
        ASSERT_NE(flow, nullptr);
        ASSERT_TRUE(EepromOf()->Write(0, std::vector<BYTE>(256, 0x33)));
        // Download and update draw on different images; giving both the same bytes lets the two
        // cases expect the same contents.
        GiveFileImage(*flow, file);
        GiveDevImage(*flow, file);
        Face()->Trace().Clear();
        TakePosted();
        EXPECT_EQ(c.run(*flow), 1);
        EXPECT_EQ(EepromBytes(256), c.holds);
        EXPECT_TRUE(Sent(kSoftwareReset).empty());
        EXPECT_EQ(TakePosted(), c.posted);
        DestroyDevFlow();
        sim::StopBench();
    }

    // Without an SMBus slave the hub does not open.
    StartBench(Usb2HubBench());
    CDevFlow* flow = Create(EEPROM, PCIE);
    TakePosted();
    EXPECT_EQ(flow->ReadDevice(), 0);
    EXPECT_EQ(TakePosted(), (std::vector<Posted>{Error(41511)}));
}

}  // namespace
