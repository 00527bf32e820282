// The flash class's jobs over the hub's USB road, on a maker's USB 2 hub
// whose chip judges what arrives: download, update, erase, read and the
// serial number, with their retries and reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/shell_globals.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "tests/engine/usb_flash_support.h"

namespace {

using ::testing::ElementsAre;

// Fixture for the jobs of CFlashInfo over USB. A test starts a bench, gets its flash object from
// Loaded, runs one job, then judges it from three sides: the bytes held in the simulated flash,
// the requests the hub received, and the result messages posted to the window. Call StartBench or
// Restart before Loaded, as each test here does.
class UsbJobs : public UsbHubTest {
protected:
    // The three switches are globals, so a value set by one test would reach the next. Clearing
    // them here rather than at the end of a test body also covers a test that an ASSERT ended
    // early.
    void TearDown() override {
        g_bSimpleLog = 0;
        g_bDlOldBin = 0;
        g_bWriteEfuse = 0;
        UsbHubTest::TearDown();
    }

    // The flash object with the file image `image` loaded; FlashType the
    // chip's own.
    CFlashInfo* Loaded(const Bytes& image,
                       std::optional<std::initializer_list<std::pair<const char*, const char*>>> values = std::nullopt) {
        auto* flow = dynamic_cast<CFlashInfo*>(UsbObject(values));
        EXPECT_NE(flow, nullptr);
        flow->FlashType = 1;
        SetImage(flow->m_pFileImage, flow->m_dwFileImageLen, image);
        return flow;
    }

    // The requests since the last firmware reset (the reset to ROM code).
    static std::vector<HubRequest> AfterResetToRom(std::vector<int>* levels) {
        // The levels are worked out over the whole record before it is cut, and both vectors are
        // cut at the same place, so levels[i] belongs to request i of the result. The last match
        // wins because the loop does not stop at the first. With no reset in the record, from
        // stays 0 and everything is returned.
        std::vector<HubRequest> all = Requests();
        std::vector<int> allLevels = LevelsOf(all);
        std::size_t from = 0;
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].requestType == 0x40 && all[i].request == 0x00) from = i + 1;
        if (levels) *levels = std::vector<int>(allLevels.begin() + from, allLevels.end());
        return std::vector<HubRequest>(all.begin() + from, all.end());
    }
};

// ---- Download ----

TEST_F(UsbJobs, DownloadToAHubInFlashCodeErasesWritesVerifiesAndMarksLast) {
    // Starting in flash code forces the job through a reset to ROM code, which is where
    // AfterResetToRom cuts the record. The order checked is erase, 32 blocks, 32 reads, marker,
    // reset to flash code.
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    const Bytes image = TaggedAtEnd();
    CFlashInfo* flow = Loaded(image);

    EXPECT_EQ(flow->DownloadToHub(), 1);
    EXPECT_EQ(FlashBytes(0, image.size()), image);
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(ImageOf(flow->m_pFileImage, flow->m_dwFileImageLen), image) << "the caller's image as it was";

    std::vector<int> levels;
    const std::vector<HubRequest> record = AfterResetToRom(&levels);
    // These hold positions in the record, not the requests themselves, so comparing two entries
    // compares when the requests were sent.
    std::vector<std::size_t> erases, writes, reads, resets;
    for (std::size_t i = 0; i < record.size(); ++i) {
        const HubRequest& r = record[i];
        if (r.request == kEraseFlash) erases.push_back(i);
        if (r.request == kWriteFlash) writes.push_back(i);
        if (r.request == kReadFlash) reads.push_back(i);
        if (r.request == 0xE9) resets.push_back(i);
    }
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(record[erases[0]].value, 1) << "the erase names FlashType";
    EXPECT_EQ(levels[erases[0]], 3);
    // The image is 0x20000 bytes, which makes 32 blocks of 4096, and the 33rd write is the
    // two-byte marker.
    ASSERT_EQ(writes.size(), 33u);
    EXPECT_LT(erases[0], writes[0]);
    for (int i = 0; i < 32; ++i) {
        const HubRequest& w = record[writes[i]];
        SCOPED_TRACE(i);
        EXPECT_EQ(w.FlashAddress(), static_cast<DWORD>(i) * 4096);
        EXPECT_EQ(w.data.size(), 4096u);
        EXPECT_EQ(levels[writes[i]], 3);
    }
    // Block 31 starts at 0x1F000, so its offset 0xF00 is flash address 0x1FF00, the place of the
    // marker. The bytes go out as 0xFF, the erased value, so that they can still be programmed
    // later.
    const Bytes& lastBlock = record[writes[31]].data;
    EXPECT_EQ(lastBlock[0xF00], 0xFF);
    EXPECT_EQ(lastBlock[0xF01], 0xFF) << "the marker held back";
    ASSERT_EQ(reads.size(), 32u);
    EXPECT_LT(writes[31], reads[0]);
    const HubRequest& marker = record[writes[32]];
    EXPECT_EQ(marker.FlashAddress(), 0x1FF00u);
    EXPECT_EQ(marker.data, (Bytes{0x55, 0xAA}));
    // The marker goes in only after the last block has been read back. A download that breaks off
    // or compares badly therefore leaves an image without its marker, which the failure cases
    // further down rely on.
    EXPECT_LT(reads[31], writes[32]);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(record[resets[0]].value, 0x0101) << "reset code (1, 1)";
    EXPECT_LT(writes[32], resets[0]);

    const std::vector<Posted> posted = TakePosted();
    const std::vector<WPARAM> progress = ProgressOf(posted);
    // Only the first two steps, 55, 90 and the final 100 are pinned. Other values may come between
    // them as long as the bar never moves backwards; repeated values pass the sort check.
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress[0], 10u);
    EXPECT_EQ(progress[1], 20u);
    EXPECT_NE(std::find(progress.begin(), progress.end(), 55u), progress.end());
    EXPECT_NE(std::find(progress.begin(), progress.end(), 90u), progress.end());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_THAT(ResultsOf(posted), ElementsAre(Posted{WM_SHOW_SUCCESS, 41754}));
}

// A dual-bank chip running bank 0 takes the new image into bank 1 from
// flash code: no erase, no reset to ROM code.
TEST_F(UsbJobs, ADualBankChipCheckedByCrcTakesTheImageIntoItsOtherBank) {
    // Both passes write bank 1 and differ in how the switch is made. With m_bDwQrb clear the chip
    // ends up running bank 1 and the two bytes at 0x7EF0 of each bank stay 0xFF. With it set, bank
    // 0's two bytes are zeroed and the chip goes on running bank 0.
    for (bool dwQrb : {false, true}) {
        SCOPED_TRACE(dwQrb);
        Restart(Usb2HubBench(R"({"code": "flash", "dualBank": true, "runningBank": 0, "verify": "crc"})"));
        const Bytes image = TaggedAtEnd();
        CFlashInfo* flow = Loaded(image);
        flow->m_bDwQrb = dwQrb;
        g_bDlOldBin = 1;
        EXPECT_EQ(flow->DownloadToHub(), 1);
        EXPECT_EQ(FlashBytes(0x20000, image.size()), image);
        const std::vector<HubRequest> record = Requests();
        for (const HubRequest& r : record) {
            EXPECT_NE(r.request, kEraseFlash);
            EXPECT_FALSE(r.requestType == 0x40 && r.request == 0x00) << "no reset to ROM code";
        }
        // The high byte of the request value is the bank, so 0x0100 asks for bank 1. A value of 0
        // would have checked the bank that was running and not the one just written.
        auto crc = std::find_if(record.begin(), record.end(), [](const HubRequest& r) { return r.request == 0xF4; });
        ASSERT_NE(crc, record.end());
        EXPECT_EQ(crc->value, 0x0100) << "the CRC of bank 1";
        if (dwQrb) {
            EXPECT_EQ(FlashBytes(0x7EF0, 2), (Bytes{0, 0})) << "bank 0 retired, the chip not reset";
            EXPECT_EQ(Chip()->RunningBank(), 0);
        } else {
            EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
            EXPECT_EQ(Chip()->RunningBank(), 1);
            EXPECT_EQ(FlashBytes(0x7EF0, 2), (Bytes{0xFF, 0xFF}));
            EXPECT_EQ(FlashBytes(0x27EF0, 2), (Bytes{0xFF, 0xFF}));
        }
        EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_SUCCESS, 41754}));
    }
}

// Verified by reading back, the marker goes into the bank that was
// written, on the hub and on a billboard device of the maker's.
TEST_F(UsbJobs, ADualBankUpdateMarksTheBankItWrote) {
    // Without a "verify" key this chip takes the read-back path, where the marker is a separate
    // last write. Its address must be moved into the other bank as well: 0x20000 + 0x1FF00 =
    // 0x3FF00. The snapshot of bank 0 catches a marker or block that went to the unshifted
    // address.
    const std::string chip = R"({"code": "flash", "dualBank": true, "runningBank": 0})";
    const std::string benches[] = {
        Usb2HubBench(chip),
        R"({"devices": [{"id": "xhci", "kind": "hostController"},
                        {"id": "root", "kind": "rootHub", "parent": "xhci"},
                        {"id": "hub", "kind": "billboard", "parent": "root", "port": 1, "chip": )" + chip + "}]}",
    };
    for (const std::string& bench : benches) {
        Restart(bench);
        const Bytes bank0 = FlashBytes(0, 0x20000);
        const Bytes image = TaggedAtEnd();
        CFlashInfo* flow = Loaded(image);
        EXPECT_EQ(flow->DownloadToHub(), 1);
        EXPECT_EQ(FlashBytes(0x20000, image.size()), image);
        EXPECT_EQ(FlashBytes(0x3FF00, 2), (Bytes{0x55, 0xAA}));
        EXPECT_EQ(FlashBytes(0, 0x20000), bank0) << "the running bank untouched";
        EXPECT_EQ(ImageOf(flow->m_pFileImage, flow->m_dwFileImageLen), image);
        EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_SUCCESS, 41754}));
    }
}

// ---- Failures ----

// A chip-side fault of one failure case: a bench change, or a handler in
// front of the chip's own requests.
struct Injected {
    // A null arm means that the bench text alone causes the fault, and a null text means that no
    // specific console line is checked. An idAfterRetry of 0 means that the last attempt fails
    // with the same id as the first.
    const char* name;
    std::string chip;      // the chip object
    std::string hubKeys;   // added to the hub's entry
    std::function<void(sim::HubChip&)> arm;
    const char* text;      // the flow's console line
    UINT id;
    bool markerAbsent;     // the marker must not be in the chip after the failure
    UINT idAfterRetry = 0; // when the last attempt ends elsewhere: its id
};

// Refuses flash writes that the predicate picks, as a chip whose write
// fails would.
std::function<void(sim::HubChip&)> RefuseWrites(std::function<bool(DWORD address, WORD length)> pick) {
    // Returns a function that still has to be applied to a chip, so a table of cases can be built
    // before any bench exists. The predicate is captured by value and lives as long as the
    // handler. The flash address is split over the setup packet: 0x1FF00 arrives as index 1 and
    // value 0xFF00. An empty answer lets the request go on to the chip.
    return [pick](sim::HubChip& chip) {
        sim::HubChip* c = &chip;
        chip.AddVendorHandler(sim::HubChip::Direction::Out, 0xC8,
                              [c, pick](const sim::SetupPacket& setup, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                  const DWORD address = static_cast<DWORD>(setup.index) << 16 | setup.value;
                                  if (pick(address, setup.length)) return c->Refuse("write refused by the test");
                                  return std::nullopt;
                              });
    };
}

// Each row breaks a different stage of the download. The fifth block is the one at 4 * 4096 =
// 0x4000, and the marker write is recognised by its length of 2, since the blocks are 4096 bytes
// long. A row for a new stage needs its console line, its id, and a decision on whether the marker
// may be present afterwards.
std::vector<Injected> FailureCases() {
    return {
        {"erase refused", R"({"code": "flash", "faults": {"eraseFails": true}})", "", nullptr, "Erase flash fail.\r\n", 41705, true},
        {"the 5th write refused", R"({"code": "flash"})", "",
         RefuseWrites([](DWORD address, WORD) { return address == 4 * 4096; }), "Update flash fail.\r\n", 41706, true},
        {"a read-back byte corrupted", R"({"code": "flash"})",
         R"(, "faults": {"corruptReadBack": {"n": 0, "xor": 1, "index": 5}})", nullptr,
         "Compare flash code with firmware fail.\r\n", 41709, true},
        {"marker write refused", R"({"code": "flash"})", "",
         RefuseWrites([](DWORD, WORD length) { return length == 2; }), "Write Tag fail.\r\n", 41915, true},
        {"ISP validation stalls", R"({"code": "flash", "verify": "isp", "faults": {"ispFails": true}})", "", nullptr,
         "ISP validation fail.\r\n", 43075, false},
        {"CRC answers 1", R"({"code": "flash", "verify": "crc", "faults": {"crcAnswer": 1}})", "", nullptr,
         "Check CRC fail.\r\n", 43076, false},
        // The second attempt finds no hub to open.
        {"hub never back", R"({"code": "rom"})", R"(, "faults": {"neverReturn": true})", nullptr, nullptr, 41512,
         false, 41511},
    };
}

TEST_F(UsbJobs, EachFailureReportsItsTextAndItsIdOnlyWithoutRetries) {
    // Each fault runs without a retry and with one, and both runs must post exactly one error. The
    // bench is rebuilt every time, because a handler or a half-written flash from the previous
    // pass would change the next one. The handler is armed after Restart, so that it sits on the
    // new chip.
    for (const Injected& c : FailureCases()) {
        for (int retries : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + ", Retry Cnt " + std::to_string(retries));
            Restart(Usb2HubBench(c.chip, c.hubKeys));
            if (c.arm) c.arm(*Chip());
            const Bytes image = TaggedAtEnd();
            CFlashInfo* flow = Loaded(image, {{{"Retry Cnt", retries ? "1" : "0"}}});
            g_bDlOldBin = 1;
            console.clear();
            Face()->Trace().Clear();
            const std::uint64_t start = NowMs();

            EXPECT_EQ(flow->DownloadToHub(), 0);
            if (c.text) {
                EXPECT_TRUE(Printed(c.text)) << console;
            }
            // This is false for one combination only, the hub that never returns with a retry
            // allowed. Its first attempt opens the hub and loses it (41512), while its second
            // finds nothing to open (41511), so the closing console line is that of the open and
            // not that of the download.
            const bool openedLast = !(retries && c.idAfterRetry);
            EXPECT_TRUE(Printed(openedLast ? "Download firmware to hub fail.\r\n" : "Open hub to ROM code mode fail.\r\n"));
            EXPECT_EQ(ImageOf(flow->m_pFileImage, flow->m_dwFileImageLen), image) << "the caller's image unchanged";
            if (c.markerAbsent) {
                EXPECT_NE(FlashBytes(0x1FF00, 2), (Bytes{0x55, 0xAA})) << "no marker in the chip";
            }
            // With a retry the first attempt stays silent and the second
            // one reports; both attempts' failures come to one id.
            EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, openedLast ? c.id : c.idAfterRetry}));
            if (retries) {
                EXPECT_GE(NowMs() - start, 3000u);
            }
        }
    }
}

// Retry Cnt counts the extra attempts, so 2 gives three in all. Each attempt erases once before
// its first write is refused, which makes the erase requests a clock for the attempts: the handler
// only notes the time and lets the erase go on.
TEST_F(UsbJobs, RetriesMakeOneAttemptMoreThanTheCountThreeSecondsApart) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    std::vector<std::uint64_t> erasesAtMs;
    sim::HubChip* chip = Chip().get();
    chip->AddVendorHandler(sim::HubChip::Direction::Out, 0xE8,
                           [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                               erasesAtMs.push_back(NowMs());
                               return std::nullopt;
                           });
    RefuseWrites([](DWORD, WORD) { return true; })(*chip);
    const Bytes image = TaggedAtEnd();
    CFlashInfo* flow = Loaded(image, {{{"Retry Cnt", "2"}}});
    EXPECT_EQ(flow->DownloadToHub(), 0);
    ASSERT_EQ(erasesAtMs.size(), 3u) << "three attempts";
    EXPECT_GE(erasesAtMs[1] - erasesAtMs[0], 3000u);
    EXPECT_GE(erasesAtMs[2] - erasesAtMs[1], 3000u);
    // Only the last attempt reports: its one id (the open of each attempt
    // is good and silent).
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
    // The count in the object has reached 0 by the end of the job, unlike EraseUsb, which puts
    // back the value it found.
    EXPECT_EQ(flow->m_nRetryCnt, 0);
}

// The first attempt sends the block with the marker blanked to 0xFF. If those blank bytes were
// still in the image after the failed compare, the second attempt would write an image with no
// marker to find and the chip would end up unmarked.
TEST_F(UsbJobs, ASecondAttemptAfterACompareFailureWritesTheMarkedImage) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    // The first read-back is corrupted, the ones of the second attempt not.
    int reads = 0;
    sim::HubChip* chip = Chip().get();
    chip->AddVendorHandler(sim::HubChip::Direction::In, 0xD8,
                           [&, chip](const sim::SetupPacket& setup, std::span<BYTE> data) -> std::optional<sim::UsbAnswer> {
                               // Only the third read of the whole test is touched. The counter is
                               // not reset between attempts, so every read of the second one
                               // passes through to the chip.
                               if (++reads != 3) return std::nullopt;
                               // The chip's bytes with one flipped.
                               const DWORD address = static_cast<DWORD>(setup.index) << 16 | setup.value;
                               // A handler that answers replaces the chip's own answer, so it has
                               // to fetch the real bytes itself before flipping one bit. Leaving
                               // the buffer unfilled would make the whole block differ and not
                               // just one byte.
                               if (!FlashOf()->Read(address, data)) return chip->Refuse("out of range");
                               data[0] ^= 0x01;
                               return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
                           });
    const Bytes image = TaggedAtEnd();
    CFlashInfo* flow = Loaded(image, {{{"Retry Cnt", "1"}}});
    EXPECT_EQ(flow->DownloadToHub(), 1);
    EXPECT_EQ(FlashBytes(0, image.size()), image) << "with its marker";
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(ImageOf(flow->m_pFileImage, flow->m_dwFileImageLen), image);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_SUCCESS, 41754}));
}

TEST_F(UsbJobs, ADownloadCutShortFailsTheCrcCheck) {
    StartBench(Usb2HubBench(R"({"code": "rom", "verify": "crc"})"));
    Bytes image = TaggedAtEnd();
    // Cutting 0x20000 bytes down to 0x18000 drops the last 32 KB, and the tag at 0x1FF00 with it.
    // The writes themselves all succeed, so the failure can only come from the check that follows
    // them.
    image.resize(0x18000);
    CFlashInfo* flow = Loaded(image);
    g_bDlOldBin = 1;
    EXPECT_EQ(flow->DownloadToHub(), 0);
    EXPECT_TRUE(Printed("Check CRC fail.\r\n"));
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 43076}));
}

// A status the download cannot read is a failed attempt like any other.
TEST_F(UsbJobs, AnUnreadableStatusFailsTheAttemptAndReportsAtTheLast) {
    // The status is read before anything is changed, so a refusal must leave the flash neither
    // erased nor written. Retry Cnt 1 allows two attempts, hence two refused reads and a single
    // report.
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    sim::HubChip* chip = Chip().get();
    int statusReads = 0;
    chip->AddVendorHandler(sim::HubChip::Direction::In, 0x0C,
                           [&, chip](const sim::SetupPacket& setup, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                               // The open's own reads (16 and 32 bytes) pass; the
                               // download's (31) fail.
                               if (setup.length != 31) return std::nullopt;
                               ++statusReads;
                               return chip->Refuse("status refused by the test");
                           });
    CFlashInfo* flow = Loaded(TaggedAtEnd(), {{{"Retry Cnt", "1"}}});
    EXPECT_EQ(flow->DownloadToHub(), 0);
    EXPECT_TRUE(Sent(kWriteFlash).empty());
    EXPECT_TRUE(Sent(kEraseFlash).empty());
    EXPECT_EQ(statusReads, 2) << "one per attempt";
    EXPECT_TRUE(Printed("Download firmware to hub fail.\r\n"));
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
}

// The IC-version check refuses the chip: no retry can make it the right
// one, so the job ends at the first open, with nothing written.
TEST_F(UsbJobs, AnIcVersionRefusalEndsTheJobAtOnceWithItsId) {
    // The same refusal is run through all four jobs. Each reports it with the id of its own
    // failure: 41706 for the two that write, 41705 for the erase and 41704 for the read.
    struct Case {
        const char* name;
        std::function<int(CFlashInfo&)> job;
        UINT id;
    };
    const Case cases[] = {
        {"DownloadToHub", [](CFlashInfo& f) { return f.DownloadToHub(); }, 41706},
        {"UpdateUsb", [](CFlashInfo& f) { return f.UpdateUsb(); }, 41706},
        {"EraseUsb", [](CFlashInfo& f) { return f.EraseUsb(); }, 41705},
        {"ReadUsb", [](CFlashInfo& f) { return f.ReadUsb(); }, 41704},
    };
    for (const Case& c : cases) {
        for (BOOL simpleLog : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (simpleLog ? ", SimpleLog" : ""));
            Restart(Usb2HubBench(R"({"code": "flash", "dualBank": true, "chipId": "8101"})"));
            const Bytes before = FlashBytes(0, 0x80000);
            CFlashInfo* flow = Loaded(TaggedAtEnd(), {{{"Retry Cnt", "2"}}});
            // UpdateUsb writes the device image and DownloadToHub the file image. Both are loaded
            // so that no job can fail for want of an image before it gets to the check.
            SetImage(flow->m_pDevImage, flow->m_dwDevImageLen, TaggedAtEnd());
            // The chip answers as 8101 while 0x8150 is demanded, so they differ in more than the
            // last digit, the revision that the check masks out.
            flow->m_bCheckIcPid = 1;
            flow->m_nIcPid = 0x8150;
            g_bSimpleLog = simpleLog;
            Face()->Trace().Clear();
            const std::uint64_t start = NowMs();
            EXPECT_EQ(c.job(*flow), 0);
            // The retry pause alone is 3000 ms and Retry Cnt allows two retries, so finishing
            // sooner shows that none was made.
            EXPECT_LT(NowMs() - start, 3000u) << "no second attempt";
            EXPECT_TRUE(Sent(kWriteFlash).empty());
            EXPECT_TRUE(Sent(kEraseFlash).empty());
            EXPECT_EQ(FlashBytes(0, 0x80000), before);
            EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, c.id}));
        }
    }
}

// ---- Erase, read, update ----

TEST_F(UsbJobs, EraseUsbErasesFromRomCodeAndReportsOnce) {
    // An attempt stays silent while retries remain, so a leftover count of 3 would swallow the
    // only report of an erase. The job must set the count aside while it runs and restore it
    // afterwards, whether the erase works or not.
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Restart(Usb2HubBench(fails ? R"({"code": "flash", "faults": {"eraseFails": true}})" : R"({"code": "flash"})"));
        const Bytes before = FlashBytes(0, 0x8000);
        // A count an earlier job left in the object does not silence it.
        CFlashInfo* flow = Loaded({}, {{{"Retry Cnt", "3"}}});
        flow->m_nRetryCnt = 3;
        EXPECT_EQ(flow->EraseUsb(), fails ? 0 : 1);
        EXPECT_EQ(flow->m_nRetryCnt, 3) << "given back";
        EXPECT_EQ(flow->m_bErase, 0);
        EXPECT_EQ(FlashBytes(0, 0x8000), fails ? before : Bytes(0x8000, 0xFF));
        const std::vector<Posted> posted = TakePosted();
        if (fails) {
            EXPECT_THAT(ResultsOf(posted), ElementsAre(Posted{WM_SHOW_ERROR, 41705}));
        } else {
            EXPECT_EQ(ProgressOf(posted).back(), 100u);
            EXPECT_THAT(ResultsOf(posted), ElementsAre(Posted{WM_SHOW_SUCCESS, 41752}));
        }
    }
}

// The bench ends at the root hub, so there is nothing to detect. The leftover count of 2 must not
// silence this early exit either, and the id is that of the failed open, not the 41705 of a failed
// erase.
TEST_F(UsbJobs, EraseUsbWithoutAHubReportsTheDetectFailure) {
    StartBench(R"({"devices": [{"id": "xhci", "kind": "hostController"},
                               {"id": "root", "kind": "rootHub", "parent": "xhci"}]})");
    CFlashInfo* flow = Loaded({});
    flow->m_nRetryCnt = 2;
    EXPECT_EQ(flow->EraseUsb(), 0);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41511}));
}

TEST_F(UsbJobs, ReadUsbReadsTheCodeSizeTheOperatorConfirms) {
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    Bytes held(0x40000);
    // i * 13 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. Adding
    // the block number tells the 64 blocks apart: offset 0 holds 0 and offset 0x1000 holds 1, so a
    // block read twice or stored in the wrong place shows up.
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<BYTE>(i * 13 + (i >> 12));
    PutFlash(0, held);
    CFlashInfo* flow = Loaded({}, {{}});
    g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", "262144");
    // A small image is already in place, so the test also shows that the read replaces both the
    // old buffer and its length of 16.
    SetImage(flow->m_pDevImage, flow->m_dwDevImageLen, Bytes(16, 0x11));
    // Headless, the prompt takes its proposal: the chip type's 256 K.
    EXPECT_EQ(flow->ReadUsb(), 1);
    EXPECT_EQ(ImageOf(flow->m_pDevImage, flow->m_dwDevImageLen), held);
    EXPECT_EQ(flow->m_bRead, 0);
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash) << "a read needs no ROM code";
    EXPECT_TRUE(Sent(kWriteFlash).empty());
    const std::vector<Posted> posted = TakePosted();
    EXPECT_EQ(ProgressOf(posted).back(), 100u);
    EXPECT_THAT(ResultsOf(posted), ElementsAre(Posted{WM_SHOW_SUCCESS, 41751}));
}

TEST_F(UsbJobs, ReadUsbCancelledAtThePromptReadsNothing) {
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    CFlashInfo* flow = Loaded({}, {{}});
    ui::ScriptedServices services([](const std::string& f) { ADD_FAILURE() << f; });
    ui::SetModalServices(&services);
    // One prompt is scripted, answered with Escape and expected to close with IDCANCEL. A mismatch
    // reaches the callback above and fails the test. Cancelling here has its own id, 41702, apart
    // from the 41704 of a read that was started and then stopped.
    services.Expect({ui::ScriptedServices::Kind::Prompt, {}, IDCANCEL, {}, [](CDialog&) { ui::op::Key(VK_ESCAPE); }});
    EXPECT_EQ(flow->ReadUsb(), 0);
    // The services object is local to this test, so the global pointer to it has to be withdrawn
    // before the object goes out of scope.
    ui::SetModalServices(nullptr);
    for (const HubRequest& r : Requests()) EXPECT_NE(r.request, kReadFlash);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41702}));
}

TEST_F(UsbJobs, ReadUsbStopsWhenTheOperatorCancels) {
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    CFlashInfo* flow = Loaded({});
    int reads = 0;
    Chip()->AddVendorHandler(sim::HubChip::Direction::In, kReadFlash,
                             [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                 // The stop flag is raised while the third read is under way, and
                                 // that read is still allowed to finish. The count staying at 3
                                 // shows that the flag is looked at before the next request goes
                                 // out.
                                 if (++reads == 3) cancellable.flag.SetStop(1);
                                 return std::nullopt;
                             });
    EXPECT_EQ(flow->ReadUsb(), 0);
    EXPECT_EQ(reads, 3);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41704}));
}

// The device image goes to the chip: what was read and edited, not the
// loaded file.
TEST_F(UsbJobs, UpdateUsbWritesTheDeviceImage) {
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    // The two images are built with different second arguments, so the flash contents tell which
    // one was written.
    const Bytes file = TaggedAtEnd(0x20000, 1);
    const Bytes device = TaggedAtEnd(0x20000, 2);
    CFlashInfo* flow = Loaded(file);
    SetImage(flow->m_pDevImage, flow->m_dwDevImageLen, device);
    EXPECT_EQ(flow->UpdateUsb(), 1);
    EXPECT_EQ(FlashBytes(0, device.size()), device);
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(ImageOf(flow->m_pDevImage, flow->m_dwDevImageLen), device);
    const std::vector<Posted> posted = TakePosted();
    EXPECT_EQ(ProgressOf(posted).back(), 100u);
    EXPECT_THAT(ResultsOf(posted), ElementsAre(Posted{WM_SHOW_SUCCESS, 41753}));
}

TEST_F(UsbJobs, UpdateUsbRetriesAndReportsOnlyTheLastAttempt) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    // Only a write starting exactly at 0x8000 is refused, so the erase goes through in each
    // attempt and counting the erases counts the attempts. The file image is empty because this
    // job takes the device image.
    RefuseWrites([](DWORD address, WORD) { return address == 0x8000; })(*Chip());
    CFlashInfo* flow = Loaded({}, {{{"Retry Cnt", "1"}}});
    SetImage(flow->m_pDevImage, flow->m_dwDevImageLen, TaggedAtEnd());
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->UpdateUsb(), 0);
    EXPECT_GE(NowMs() - start, 3000u);
    EXPECT_EQ(Sent(kEraseFlash).size(), 2u) << "two attempts";
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
}

// ---- Serial number ----

TEST_F(UsbJobs, TheSerialNumberGoesOnlyIntoABlankArea) {
    // In the second pass a single zero byte among the sixteen is enough to make the area count as
    // used. Nothing may then be written, since programming over it could only mix the old and new
    // values.
    for (bool blank : {true, false}) {
        SCOPED_TRACE(blank);
        Restart(Usb2HubBench(R"({"code": "flash"})"));
        // The area inside the running image's tag block, blank or not.
        PutFlash(0x7FF0, Bytes(16, 0xFF));
        if (!blank) PutFlash(0x7FF0, {0x00});
        const Bytes before = FlashBytes(0x7FF0, 16);
        CFlashInfo* flow = Loaded({});
        const Bytes serial = {'C', 'F', '0', '0', '0', '0', '1', '2', '3', '4'};
        std::copy(serial.begin(), serial.end(), flow->m_abySerialNumber);
        Face()->Trace().Clear();
        if (blank) {
            EXPECT_EQ(flow->UpdateSn(), 1);
            // The trace was cleared just before the job, so this one write is all that UpdateSn
            // sent. It carries the 10 bytes of the number and leaves the other six bytes of the
            // area alone.
            const std::vector<HubRequest> writes = Sent(kWriteFlash);
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].FlashAddress(), 0x7FF0u);
            EXPECT_EQ(writes[0].data, serial);
            EXPECT_EQ(FlashBytes(0x7FF0, 10), serial);
            // The serial number lies in the tag block, outside the image's check.
            EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
            EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_SUCCESS, 43073}));
        } else {
            EXPECT_EQ(flow->UpdateSn(), 0);
            EXPECT_TRUE(Sent(kWriteFlash).empty());
            EXPECT_EQ(FlashBytes(0x7FF0, 16), before);
            EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 43072}));
        }
    }
}

TEST_F(UsbJobs, ASerialNumberThatDoesNotReadBackFails) {
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    // A bit of the area that cannot be set: the write lands, the read-back differs.
    PutFlash(0x7FF0, Bytes(16, 0xFF));
    // Programming flash can clear bits but not set them. Byte 5 has bit 0 cleared already, so
    // writing 0x31 there leaves 0x31 & 0xFE = 0x30, and the read-back no longer matches the serial
    // number.
    PutFlash(0x7FF5, {0xFE});
    int reads = 0;
    // Without this handler the 0xFE would make the area count as used, and the job would stop
    // before writing, with the same id 41706 would not show but 43072 would. Only the first read
    // at 0x7FF0 is answered with 0xFF; the later ones show what the chip really holds.
    Chip()->AddVendorHandler(sim::HubChip::Direction::In, kReadFlash,
                           [&reads](const sim::SetupPacket& s, std::span<BYTE> data) -> std::optional<sim::UsbAnswer> {
                               // The blank check sees the area as blank.
                               if (s.value != 0x7FF0 || ++reads > 1) return std::nullopt;
                               std::fill(data.begin(), data.end(), 0xFF);
                               return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
                           });
    CFlashInfo* flow = Loaded({});
    std::fill(flow->m_abySerialNumber, flow->m_abySerialNumber + 10, 0x31);
    EXPECT_EQ(flow->UpdateSn(), 0);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 43072}));
}

}  // namespace
