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

class UsbJobs : public UsbHubTest {
protected:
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
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    const Bytes image = TaggedAtEnd();
    CFlashInfo* flow = Loaded(image);

    EXPECT_EQ(flow->DownloadToHub(), 1);
    EXPECT_EQ(FlashBytes(0, image.size()), image);
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(ImageOf(flow->m_pFileImage, flow->m_dwFileImageLen), image) << "the caller's image as it was";

    std::vector<int> levels;
    const std::vector<HubRequest> record = AfterResetToRom(&levels);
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
    ASSERT_EQ(writes.size(), 33u);
    EXPECT_LT(erases[0], writes[0]);
    for (int i = 0; i < 32; ++i) {
        const HubRequest& w = record[writes[i]];
        SCOPED_TRACE(i);
        EXPECT_EQ(w.FlashAddress(), static_cast<DWORD>(i) * 4096);
        EXPECT_EQ(w.data.size(), 4096u);
        EXPECT_EQ(levels[writes[i]], 3);
    }
    const Bytes& lastBlock = record[writes[31]].data;
    EXPECT_EQ(lastBlock[0xF00], 0xFF);
    EXPECT_EQ(lastBlock[0xF01], 0xFF) << "the marker held back";
    ASSERT_EQ(reads.size(), 32u);
    EXPECT_LT(writes[31], reads[0]);
    const HubRequest& marker = record[writes[32]];
    EXPECT_EQ(marker.FlashAddress(), 0x1FF00u);
    EXPECT_EQ(marker.data, (Bytes{0x55, 0xAA}));
    EXPECT_LT(reads[31], writes[32]);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(record[resets[0]].value, 0x0101) << "reset code (1, 1)";
    EXPECT_LT(writes[32], resets[0]);

    const std::vector<Posted> posted = TakePosted();
    const std::vector<WPARAM> progress = ProgressOf(posted);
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

}  // namespace
