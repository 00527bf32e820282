// The flash flows over the hub's own requests, driven one by one on an
// open maker's USB 2 hub: chunked reads and writes, the erase and its
// "Write Efuse" zeros, the kept configuration bytes, and the bank an
// update goes to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/shell_globals.h"
#include "tests/engine/usb_flash_support.h"

namespace {

using ::testing::ElementsAre;

// Calls the flash methods of CFlashInfo one at a time on a hub opened in ROM code and checks the
// vendor requests the simulated chip recorded, the progress and results posted, and the flash
// contents. A test starts the bench, fills the flash, opens the object, which empties the record,
// and then makes its call, so what is counted comes from that call. Failures are made by handlers
// that refuse a request at one address and pass the others on to the chip.
constexpr BYTE kWriteMemory = 0x0E;

class UsbFlows : public UsbHubTest {
protected:
    // The efuse switch is a global, so a test that sets it would otherwise change the erases of
    // the tests after it.
    void TearDown() override {
        g_bWriteEfuse = 0;
        UsbHubTest::TearDown();
    }

    // The flash object over USB, its hub open in ROM code, the record clear.
    CFlashInfo* Opened(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        // The values reach the object while it is being made, ahead of the opening. Opening posts
        // messages and sends requests of its own, so both are thrown away before the object is
        // handed out.
        auto* flow = dynamic_cast<CFlashInfo*>(UsbObject(values));
        EXPECT_NE(flow, nullptr);
        flow->FlashType = 1;
        EXPECT_EQ(flow->MP_OpenRomDevice(), 1);
        TakePosted();
        Face()->Trace().Clear();
        return flow;
    }
};

// ---- Chunks ----

TEST_F(UsbFlows, ReadsGoInBlockSizeChunksOrIn256ByteChunksAfterThePullUp) {
    // A null blockSize leaves the setting unwritten, which is how the default of 4096 is reached.
    // The last two rows show that the pull-up's 256 wins over a configured block size.
    struct Case {
        const char* pullUp;
        const char* blockSize;
        std::size_t chunk;
    };
    const Case cases[] = {{"0", "1024", 1024}, {"0", nullptr, 4096}, {"1", "1024", 256}, {"1", nullptr, 256}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("pull-up ") + c.pullUp + ", block " + (c.blockSize ? c.blockSize : "default"));
        Restart(Usb2HubBench(R"({"code": "rom"})"));
        const Bytes held = sim::MakeStampedImage(0x8000, 5);
        PutFlash(0x1000, held);
        CFlashInfo* flow = Opened({{"EECS PULL UP", c.pullUp}});
        if (c.blockSize) g_pIcTypeIni->SetValue("Vendor Info M1", "Flash BlockSize", c.blockSize);
        // The chunk is decided before the first read: the pull-up decision
        // of a transfer that came before stands.
        flow->MP_CheckChipSelectPullUp();
        // 3000 is not a multiple of 256 or 1024, so those transfers end in a short chunk, and it
        // is less than the default chunk, so that one is cut to fit.
        Bytes buffer(3000, 0);
        ASSERT_EQ(flow->ReadFlash(0x1000, buffer.data(), static_cast<DWORD>(buffer.size())), 1);
        EXPECT_EQ(buffer, Bytes(held.begin(), held.begin() + 3000));

        const std::vector<HubRequest> record = Requests();
        std::vector<std::size_t> lengths;
        DWORD next = 0x1000;
        for (std::size_t i = 0; i < record.size(); ++i) {
            const HubRequest& r = record[i];
            if (r.request != kReadFlash) continue;
            lengths.push_back(r.length);
            // Each read must start where the one before it ended, which rules out gaps, overlaps
            // and repeats.
            EXPECT_EQ(r.FlashAddress(), next);
            next += r.length;
            if (c.pullUp[0] == '1') {
                // 0x80 at 0xDF36 before every chunk.
                ASSERT_GT(i, 0u);
                // The write has to be the request directly before the read, with nothing in
                // between, so the whole record is walked and not just the reads.
                const HubRequest& before = record[i - 1];
                EXPECT_EQ(before.request, kWriteMemory);
                EXPECT_EQ(before.index, 0xDF36);
                EXPECT_EQ(before.data, (Bytes{0x80}));
            }
        }
        ASSERT_FALSE(lengths.empty());
        EXPECT_EQ(lengths.front(), std::min<std::size_t>(c.chunk, 3000));
        // The division rounds up: chunks of 256 give 3255 / 256 = 12 reads, 1024 gives 3 and 4096
        // gives 1.
        EXPECT_EQ(lengths.size(), (3000 + c.chunk - 1) / c.chunk);
    }
}

TEST_F(UsbFlows, ALongReadReportsProgressFrom55To90) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    CFlashInfo* flow = Opened();
    Bytes buffer(300 * 1024);
    ASSERT_EQ(flow->ReadFlash(0, buffer.data(), static_cast<DWORD>(buffer.size())), 1);
    const std::vector<WPARAM> progress = ProgressOf(TakePosted());
    // 300 KB in the default chunks of 4096 bytes is 75 reads, with one progress message for each.
    ASSERT_EQ(progress.size(), 75u);
    EXPECT_EQ(progress.front(), 55u);
    EXPECT_EQ(progress.back(), 90u);
    // Equal neighbours are allowed: 75 messages share the 36 values from 55 to 90, so some values
    // have to repeat.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(Printed("Update flash code complete 90%."));
    EXPECT_EQ(flow->ReadFlash(0, buffer.data(), 0), 0) << "a read of nothing fails";
}

TEST_F(UsbFlows, CancelEndsAReadBeforeItsNextChunk) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    CFlashInfo* flow = Opened();
    int reads = 0;
    Chip()->AddVendorHandler(sim::HubChip::Direction::In, kReadFlash,
                             [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                 // The stop is raised while the second chunk is being answered.
                                 // That chunk still completes, since the handler passes it on, and
                                 // the flag is noticed before a third request goes out. The whole
                                 // buffer would have taken 8 chunks.
                                 if (++reads == 2) cancellable.flag.SetStop(1);
                                 return std::nullopt;
                             });
    Bytes buffer(0x8000);
    EXPECT_EQ(flow->ReadFlash(0, buffer.data(), static_cast<DWORD>(buffer.size())), 0);
    EXPECT_EQ(reads, 2);
}

TEST_F(UsbFlows, WritesGoInChunksWithProgressFrom20To55) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    CFlashInfo* flow = Opened();
    g_pIcTypeIni->SetValue("Vendor Info M1", "Flash BlockSize", "2048");
    const Bytes image = sim::MakeStampedImage(0x8000, 9);
    // MP_FlashWrite is called here without the update flow around it, so the test sets the command
    // level itself, to the 3 at which the flows send their erases and writes.
    flow->MP_EnableVdCmd(3);
    ASSERT_EQ(flow->MP_FlashWrite(0x10000, image.data(), static_cast<DWORD>(image.size())), 1);
    EXPECT_EQ(FlashBytes(0x10000, image.size()), image);
    // 0x8000 bytes in blocks of 2048 make 16 writes, and progress is posted once for each.
    EXPECT_EQ(Sent(kWriteFlash).size(), 16u);
    const std::vector<WPARAM> progress = ProgressOf(TakePosted());
    ASSERT_EQ(progress.size(), 16u);
    EXPECT_EQ(progress.back(), 55u);
}

// A write the chip keeps refusing is tried three times, 128 ms apart.
TEST_F(UsbFlows, AUnitIsTriedThreeTimes) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    CFlashInfo* flow = Opened();
    const BYTE bytes[2] = {0x12, 0x34};
    EXPECT_EQ(flow->MP_FlashWriteUnit(0x100, bytes, 2), 1);
    EXPECT_EQ(FlashBytes(0x100, 2), (Bytes{0x12, 0x34}));
    EXPECT_EQ(Sent(kWriteFlash).size(), 1u);
    // Clears the good write from the record so that the count below is the failing unit's tries
    // alone.
    Face()->Trace().Clear();
    const std::uint64_t start = NowMs();
    // 0x7FFFF is the last byte below 0x80000, so the second of the two bytes falls outside.
    EXPECT_EQ(flow->MP_FlashWriteUnit(0x7FFFF, bytes, 2), 0) << "past the end of the flash";
    EXPECT_EQ(Sent(kWriteFlash).size(), 3u);
    // Three waits of 128 ms make 384 ms, so the wait also follows the third and last try before
    // the failure is returned.
    EXPECT_GE(NowMs() - start, 3u * 128);
}

// ---- Erase ----

TEST_F(UsbFlows, EraseNamesTheFlashTypeAndTriesThreeTimes) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Restart(Usb2HubBench(fails ? R"({"code": "rom", "faults": {"eraseFails": true}})" : R"({"code": "rom"})"));
        // Bytes that are not 0xFF let the flash itself show whether the erase took place.
        PutFlash(0, {0x00, 0x11});
        CFlashInfo* flow = Opened();
        flow->MP_EnableVdCmd(3);
        EXPECT_EQ(flow->EraseFlash(), fails ? 0 : 1);
        const std::vector<HubRequest> erases = Sent(kEraseFlash);
        // A good erase is sent once and not repeated; a failing one is sent three times before
        // EraseFlash gives up.
        ASSERT_EQ(erases.size(), fails ? 3u : 1u);
        // The request's value carries the object's flash type, which Opened sets to 1.
        EXPECT_EQ(erases[0].value, 1);
        EXPECT_EQ(FlashBytes(0, 2), fails ? (Bytes{0x00, 0x11}) : (Bytes{0xFF, 0xFF}));
    }
}

// FF_EraseUSB erases first and then, with the efuse switch on, writes zeros over 22 bytes at the
// end of each 128 KB area: 0x1FFEA + 22 = 0x20000. A failed erase reports 41705 and leaves the old
// 0x5A, with or without the switch. In the last row the first area is already zeroed when the
// second write is refused, so one reads 0x00 and the other the erased 0xFF, and the error is
// 41706.
TEST_F(UsbFlows, TheEraseFlowClearsTheConfigurationBytesOnlyAfterAGoodErase) {
    struct Case {
        bool writeEfuse, eraseFails, zeroWriteFails;
        int result;
        std::vector<Posted> results;
        BYTE at1FFEA, at3FFEA;  // what the 22 bytes hold after it (0x5A before)
    };
    const Case cases[] = {
        {false, false, false, 1, {}, 0xFF, 0xFF},
        {true, false, false, 1, {}, 0x00, 0x00},
        {false, true, false, 0, {{WM_SHOW_ERROR, 41705}}, 0x5A, 0x5A},
        {true, true, false, 0, {{WM_SHOW_ERROR, 41705}}, 0x5A, 0x5A},
        {true, false, true, 0, {{WM_SHOW_ERROR, 41706}}, 0x00, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.writeEfuse) + std::to_string(c.eraseFails) + std::to_string(c.zeroWriteFails));
        Restart(Usb2HubBench(c.eraseFails ? R"({"code": "rom", "faults": {"eraseFails": true}})" : R"({"code": "rom"})"));
        PutFlash(0x1FFEA, Bytes(22, 0x5A));
        PutFlash(0x3FFEA, Bytes(22, 0x5A));
        if (c.zeroWriteFails) {
            // The handler is stored in the chip, so it captures a plain pointer; a shared pointer
            // held there would keep the chip alive through itself.
            sim::HubChip* chip = Chip().get();
            chip->AddVendorHandler(sim::HubChip::Direction::Out, kWriteFlash,
                                   [chip](const sim::SetupPacket& s, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                       // Index 3 with value 0xFFEA is address 0x3FFEA, the second
                                       // area, so the zeros for the first still go through.
                                       if (s.value == 0xFFEA && s.index == 3) return chip->Refuse("test");
                                       return std::nullopt;
                                   });
        }
        CFlashInfo* flow = Opened();
        g_bWriteEfuse = c.writeEfuse;
        EXPECT_EQ(flow->FF_EraseUSB(), c.result);
        EXPECT_EQ(ResultsOf(TakePosted()), c.results);
        EXPECT_EQ(FlashBytes(0x1FFEA, 22), Bytes(22, c.at1FFEA));
        EXPECT_EQ(FlashBytes(0x3FFEA, 22), Bytes(22, c.at3FFEA));
        // The erase and the zeros go at level 3.
        const std::vector<HubRequest> record = Requests();
        // The levels run parallel to the record: entry i is the command level in force when
        // request i was sent.
        const std::vector<int> levels = LevelsOf(record);
        for (std::size_t i = 0; i < record.size(); ++i)
            if (record[i].request == kEraseFlash || record[i].request == kWriteFlash) {
                EXPECT_EQ(levels[i], 3);
            }
    }
}

// ---- Update ----

TEST_F(UsbFlows, TheConfigurationBytesSurviveAnUpdateWithBothSwitches) {
    // m_bRwFlashData is on in each row and `both` adds the second switch. The first row therefore
    // shows that one switch alone keeps nothing.
    struct Case {
        bool both, pullUp;
    };
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.both) + (c.pullUp ? ", EECS PULL UP" : ""));
        Restart(Usb2HubBench(R"({"code": "rom"})"));
        const Bytes kept1 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                             0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
        Bytes kept2 = kept1;
        // The two areas get different bytes, so writing one area's bytes back to the other would
        // be caught.
        std::reverse(kept2.begin(), kept2.end());
        PutFlash(0x1FFEA, kept1);
        PutFlash(0x3FFEA, kept2);
        CFlashInfo* flow = Opened({{"EECS PULL UP", c.pullUp ? "1" : "0"}});
        flow->m_bRwFlashData = 1;
        flow->m_bBbFlashDataEnable = c.both;
        flow->m_bDwQrb = 1;
        Bytes image = TaggedAtEnd();
        const Bytes original = image;
        EXPECT_EQ(flow->FF_UpdateUSB(image.data(), static_cast<DWORD>(image.size())), 1);
        // The first kept range lies inside the 128 KB that the image covers, so this makes sure
        // the kept bytes were not merged into the caller's buffer.
        EXPECT_EQ(image, original);
        // The comparison stops at 0x1FFEA because the last 22 bytes of the image's range may hold
        // the kept bytes instead; they are checked on their own.
        EXPECT_EQ(FlashBytes(0, 0x1FFEA), Bytes(image.begin(), image.begin() + 0x1FFEA));
        EXPECT_EQ(FlashBytes(0x1FFEA, 22), c.both ? kept1 : Bytes(22, 0xFF));
        // The image ends at 0x20000, far below this address, so the 0xFF seen without both
        // switches is the work of the erase, which reaches beyond the image.
        EXPECT_EQ(FlashBytes(0x3FFEA, 22), c.both ? kept2 : Bytes(22, 0xFF));
        EXPECT_TRUE(Chip()->ImageValid(0)) << "the kept bytes are no part of the check";
        if (!c.pullUp) continue;
        // Every flash request in chunks of 256 at most, each after 0x80 at 0xDF36.
        const std::vector<HubRequest> record = Requests();
        std::size_t flashRequests = 0;
        for (std::size_t i = 0; i < record.size(); ++i) {
            const HubRequest& r = record[i];
            if (r.request != kWriteFlash && r.request != kReadFlash) continue;
            ++flashRequests;
            EXPECT_LE(r.length, 256u);
            ASSERT_GT(i, 0u);
            EXPECT_EQ(record[i - 1].request, kWriteMemory);
            EXPECT_EQ(record[i - 1].index, 0xDF36);
            EXPECT_EQ(record[i - 1].data, (Bytes{0x80}));
        }
        // 0x20000 / 256 is 512, so writing the image and reading it back take at least 1024
        // requests together. Reading and writing back the kept bytes comes on top of that, hence a
        // lower bound.
        EXPECT_GE(flashRequests, 2u * 0x20000 / 256);
    }
}

// With both switches on, the old bytes are read before anything is erased. When that read fails
// the update stops with the erase error 41705 although no erase was sent, and the flash keeps its
// old contents.
TEST_F(UsbFlows, AKeepReadThatFailsIsAnEraseFailureBeforeTheErase) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    sim::HubChip* chip = Chip().get();
    chip->AddVendorHandler(sim::HubChip::Direction::In, kReadFlash,
                           [chip](const sim::SetupPacket& s, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                               if (s.value == 0xFFEA && s.index == 3) return chip->Refuse("test");
                               return std::nullopt;
                           });
    CFlashInfo* flow = Opened();
    flow->m_bRwFlashData = flow->m_bBbFlashDataEnable = 1;
    Bytes image = TaggedAtEnd();
    // 0x40000 bytes take in both 128 KB areas with their kept ranges, so a change in either would
    // show.
    const Bytes flashBefore = FlashBytes(0, 0x40000);
    EXPECT_EQ(flow->FF_UpdateUSB(image.data(), static_cast<DWORD>(image.size())), 0);
    EXPECT_TRUE(Printed("Erase flash fail.\r\n"));
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41705}));
    EXPECT_TRUE(Sent(kEraseFlash).empty());
    EXPECT_EQ(FlashBytes(0, 0x40000), flashBefore);
}

// Here the erase has already happened when the failure comes, so the error is the write's 41706
// and not the 41705 of a failed keep read. Both addresses are tried because a failure in either
// area has to fail the whole update.
TEST_F(UsbFlows, AKeepWriteBackThatFailsFailsTheUpdate) {
    for (DWORD refused : {0x1FFEAu, 0x3FFEAu}) {
        SCOPED_TRACE(refused);
        Restart(Usb2HubBench(R"({"code": "rom"})"));
        sim::HubChip* chip = Chip().get();
        chip->AddVendorHandler(sim::HubChip::Direction::Out, kWriteFlash,
                               [chip, refused](const sim::SetupPacket& s, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                   // Refuses a write that starts exactly at the kept address. A
                                   // chunk of the image that starts lower and merely covers it is
                                   // passed on.
                                   if ((static_cast<DWORD>(s.index) << 16 | s.value) == refused) return chip->Refuse("test");
                                   return std::nullopt;
                               });
        CFlashInfo* flow = Opened();
        flow->m_bRwFlashData = flow->m_bBbFlashDataEnable = 1;
        flow->m_bDwQrb = 1;
        Bytes image = TaggedAtEnd();
        EXPECT_EQ(flow->FF_UpdateUSB(image.data(), static_cast<DWORD>(image.size())), 0);
        EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
    }
}

// The IC status names the bank: (16 - byte 14) x 8 KB while flash code
// runs (byte 0 bits 0-1), bank 0 in ROM code. A slot past 16 names none.
TEST_F(UsbFlows, TheStatusNamesTheBankAndASlotPastTheLastNamesNone) {
    // An empty bank means that the update must refuse to start.
    struct Case {
        BYTE code, slot;
        std::optional<DWORD> bank;
    };
    // In flash code, slot 0 gives 16 x 0x2000 = 0x20000 and slot 0x10 gives 0. Slot 0x11 would
    // give 16 - 17, below zero, so it names no bank, and neither does 0xFF. The first row has slot
    // 0 as well but runs ROM code, so the slot is ignored and the bank is 0.
    const Case cases[] = {{0x00, 0x00, 0u}, {0x01, 0x00, 0x20000u}, {0x01, 0x10, 0u},
                          {0x01, 0x11, std::nullopt}, {0x01, 0xFF, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.slot));
        Restart(Usb2HubBench(R"({"code": "rom", "dualBank": true})"));
        sim::HubChip* chip = Chip().get();
        // The status as such a chip would give it, over the chip's own.
        chip->AddVendorHandler(sim::HubChip::Direction::In, 0x0C,
                               [chip, c](const sim::SetupPacket& s, std::span<BYTE> data) -> std::optional<sim::UsbAnswer> {
                                   // Takes over the 31-byte status read; the same request with
                                   // another length goes on to the chip.
                                   if (s.length != 31) return std::nullopt;
                                   const std::vector<BYTE> own = chip->ICStatusBlock();
                                   std::copy_n(own.begin(), data.size(), data.begin());
                                   // The rest of the block stays as the chip reports it, so the
                                   // row decides just the running code and the slot.
                                   data[0] = c.code;
                                   data[13] = 0x02;
                                   data[14] = c.slot;
                                   // The answer has to carry the number of bytes filled in, here
                                   // the full length of the request.
                                   return sim::UsbAnswer{0, static_cast<DWORD>(data.size())};
                               });
        CFlashInfo* flow = Opened();
        flow->m_bErase = 1;  // so the flow erases and writes from ROM code
        flow->m_bDwQrb = 1;
        Bytes image = TaggedAtEnd();
        const int result = flow->FF_UpdateUSB(image.data(), static_cast<DWORD>(image.size()));
        const std::vector<HubRequest> writes = Sent(kWriteFlash);
        if (c.bank) {
            EXPECT_EQ(result, 1);
            ASSERT_FALSE(writes.empty());
            // The first write shows where the update starts; the flash check after it shows that
            // the whole image landed in that bank.
            EXPECT_EQ(writes.front().FlashAddress(), *c.bank);
            EXPECT_EQ(FlashBytes(*c.bank, image.size()), image);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(writes.empty());
            // The bank is settled before the erase, so a status that names none costs the chip
            // nothing of what it holds. The error is still that of a failed write, 41706.
            EXPECT_TRUE(Sent(kEraseFlash).empty());
            EXPECT_TRUE(Printed("Update flash fail.\r\n"));
            EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
        }
    }
}

TEST_F(UsbFlows, AnUpdateWithoutAnImageTouchesNothing) {
    StartBench(Usb2HubBench(R"({"code": "rom"})"));
    CFlashInfo* flow = Opened();
    const Bytes before = FlashBytes(0, 0x8000);
    // A null image of length 0 is turned down before any erase or write and is reported as 41706,
    // like a failed write.
    EXPECT_EQ(flow->FF_UpdateUSB(nullptr, 0), 0);
    EXPECT_TRUE(Sent(kEraseFlash).empty());
    EXPECT_TRUE(Sent(kWriteFlash).empty());
    EXPECT_EQ(FlashBytes(0, 0x8000), before);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
}

}  // namespace
