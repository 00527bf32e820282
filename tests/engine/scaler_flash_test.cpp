// The scaler update of the USB flash class: the scaler's SPI flash behind
// the hub's serial-flash master, judged by what the flash holds and by the
// requests the hub received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicelib/hub_api.h"
#include "sim/scaler_flash.h"
#include "tests/engine/usb_flash_support.h"

namespace {

using ::testing::ElementsAre;

constexpr BYTE kPage = 0xC6, kSize = 0xF6, kRegister = 0xE6;

// The product alone repeats every 256 bytes, so the XOR with i >> 8 is what makes neighbouring
// stretches differ: with seed 5, byte 0 is 5 and byte 256 is 4. A page written 256 bytes off
// therefore shows. Only the low byte is kept, so the pattern starts again after 64 KB.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 31 + seed) ^ (i >> 8));
    return b;
}

std::string ScalerHub(const std::string& scaler = "{}") { return Usb2HubBench("", R"(, "scaler": )" + scaler); }

class Scaler : public UsbHubTest {
protected:
    CFlashInfo_USB* Object(const Bytes& image) {
        auto* flow = dynamic_cast<CFlashInfo_USB*>(UsbObject(std::nullopt));
        EXPECT_NE(flow, nullptr);
        SetImage(flow->m_pFileImage, flow->m_dwFileImageLen, image);
        return flow;
    }
    static std::shared_ptr<sim::ScalerFlashMaster> Master(const std::string& id = "hub") {
        return sim::FindScalerFlash(id);
    }
    // Reads the simulated flash directly and not through the class under test, so a wrong read
    // path cannot hide a wrong write. A refused range fails the test, but the function still
    // returns, since gtest's ASSERT macros cannot be used where a value is returned.
    static Bytes Held(std::size_t at, std::size_t n, const std::string& id = "hub") {
        Bytes bytes(n);
        EXPECT_TRUE(Master(id)->Flash().Read(at, bytes));
        return bytes;
    }
    // The master's requests the hub received (register, size and page).
    static std::vector<HubRequest> ScalerRequests(const std::string& id = "hub") {
        // A size request counts only with the value 0x9401; its code 0xF6 alone is not enough. The
        // hub's order is kept, which lets a test pair a page with the size set last before it.
        std::vector<HubRequest> out;
        for (const HubRequest& r : Requests(id))
            if (r.request == kRegister || r.request == kPage || (r.request == kSize && r.value == 0x9401))
                out.push_back(r);
        return out;
    }
    static std::vector<HubRequest> Pages(const std::string& id = "hub") {
        std::vector<HubRequest> out;
        for (const HubRequest& r : Requests(id))
            if (r.request == kPage) out.push_back(r);
        return out;
    }
    static std::size_t Erased(const std::string& id = "hub") { return Master(id)->Trace().CountOf("erase"); }
};

TEST_F(Scaler, ScalarUpWritesTheImageIntoTheScalersFlash) {
    StartBench(ScalerHub());
    // 200 KB is 0x32000 bytes, which fills three 64 KB blocks and ends inside the fourth. That
    // leaves 0xE000 bytes of the fourth block to check for the erased value.
    const Bytes image = Pattern(200 * 1024, 5);
    CFlashInfo_USB* flow = Object(image);
    // Zeros over five blocks make an erase visible: an erased byte reads 0xFF, while a block the
    // update left alone still reads 0x00.
    Master()->Flash().Fill(0, 0x50000, 0x00);

    EXPECT_EQ(flow->ScalarUp(), 1);
    EXPECT_EQ(Held(0, image.size()), image);
    EXPECT_EQ(Held(image.size(), 0x40000 - image.size()), Bytes(0x40000 - image.size(), 0xFF))
        << "the rest of the four blocks erased";
    EXPECT_EQ(Held(0x40000, 0x10000), Bytes(0x10000, 0x00)) << "the fifth block untouched";
    EXPECT_EQ(Master()->Trace().BytesOf("erase"), (std::vector<Bytes>{{0}, {1}, {2}, {3}}));
    EXPECT_TRUE(Master()->Protected());
    EXPECT_FALSE(Master()->ScalerHeld());

    const std::vector<HubRequest> record = ScalerRequests();
    std::size_t pages = 0;
    WORD size = 0;
    for (const HubRequest& r : record) {
        if (r.request == kSize) size = r.index;
        if (r.request != kPage) continue;
        SCOPED_TRACE(pages);
        const DWORD offset = static_cast<DWORD>(pages) * 128;
        // The request's value has 16 bits and holds the low word of the offset: page 512 starts at
        // 65536 and carries 0. That is why the running count, and not the value, says which part
        // of the image a page must match.
        EXPECT_EQ(r.value, static_cast<WORD>(offset));
        ASSERT_EQ(r.data.size(), 128u);
        EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), image.begin() + offset));
        // The size sits in the high byte of the index, 0x4000 for 64 and 0x0100 for 1. It is the
        // one set last before this page, although the page itself carries 128 bytes.
        EXPECT_EQ(size, 0x4000) << "the 64-byte transfer size on a USB 2 hub";
        ++pages;
    }
    EXPECT_EQ(pages, 1600u);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.front().request, kSize);
    EXPECT_EQ(record.front().index, 0x0100) << "the 1-byte size first";

    const std::vector<Posted> posted = TakePosted();
    const std::vector<WPARAM> progress = ProgressOf(posted);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 20u);
    EXPECT_EQ(progress[progress.size() - 2], 55u);
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_THAT(ResultsOf(posted), ElementsAre(Posted{WM_SHOW_SUCCESS, 41754}));
}

// ScalarUp opens through the USB open, which takes full- and high-speed
// hubs only; on an open SuperSpeed hub the pages go with the 128-byte size.
TEST_F(Scaler, OnASuperSpeedHubThePagesUseThe128ByteSize) {
    StartBench(R"({"devices": [{"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "scaler": {}}]})");
    const Bytes image = Pattern(300, 1);
    CFlashInfo_USB* flow = Object(image);
    ASSERT_EQ(flow->OpenHubBySpeed(3, false, false), 1);
    EXPECT_EQ(flow->ScalerProgram(image.data(), static_cast<DWORD>(image.size())), 1);
    EXPECT_EQ(Held(0, image.size()), image);
    std::vector<WORD> sizes;
    for (const HubRequest& r : ScalerRequests())
        if (r.request == kSize) sizes.push_back(r.index);
    // Each of the three pages accounts for one 0x8000 and one 0x0100, after the single 0x0100 at
    // the start: 1 + 3 * 2 = 7 requests. The short last page gets the same size setting as the
    // full ones.
    EXPECT_THAT(sizes, ElementsAre(0x0100, 0x8000, 0x0100, 0x8000, 0x0100, 0x8000, 0x0100));
    std::vector<std::size_t> lengths;
    for (const HubRequest& r : Pages()) lengths.push_back(r.data.size());
    EXPECT_THAT(lengths, ElementsAre(128u, 128u, 44u)) << "the last page shorter";
}

TEST_F(Scaler, AFailedStepEndsTheUpdateWith41515) {
    // The counts show how far each update got. The bad block 1 does not stop the erase, so all
    // four blocks of the 200 KB are erased, but no page follows. The number 1000 lies in the
    // eighth page, bytes 896 to 1023, and eight pages were sent. A refused first request leaves
    // the flash alone.
    struct Case {
        const char* name;
        std::string scaler;
        std::size_t imageBytes;
        std::size_t erases;   // block erases the flash took
        std::size_t pages;    // page data requests the hub received
    } cases[] = {
        {"a block that never checks blank", R"({"faults": {"badBlocks": [1]}})", 200 * 1024, 4, 0},
        {"a page whose programming never ends", R"({"faults": {"programNeverEnds": 1000}})", 4096, 1, 8},
        {"the first master request refused", R"({"faults": {"failRequest": 1}})", 4096, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(ScalerHub(c.scaler));
        const Bytes image = Pattern(c.imageBytes, 2);
        CFlashInfo_USB* flow = Object(image);
        EXPECT_EQ(flow->ScalarUp(), 0);
        EXPECT_EQ(Erased(), c.erases);
        EXPECT_EQ(Pages().size(), c.pages);
        EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41515}));
    }
}

// Erased blocks only count when they read blank; the erase needs the
// master brought up first.
TEST_F(Scaler, ABlockThatDoesNotCheckBlankFailsAfterAllBlocksWereTried) {
    StartBench(ScalerHub(R"({"faults": {"badBlocks": [0]}})"));
    CFlashInfo_USB* flow = Object(Pattern(0x30000, 3));
    ASSERT_EQ(flow->OpenHubBySpeed(2, false, false), 1);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->ScalerEraseAll(0x30000), 0);
    EXPECT_EQ(Master()->Trace().BytesOf("erase"), (std::vector<Bytes>{{0}, {1}, {2}}));
    EXPECT_GE(NowMs() - start, 1000u) << "the failed block is waited for";
    EXPECT_EQ(Held(0x10000, 0x20000), Bytes(0x20000, 0xFF));
    // The argument is a number of blocks counted from block 0. One covers the bad block and fails
    // again; zero has no block to check and so succeeds.
    EXPECT_EQ(flow->ScalerEraseBlocks(1), 0) << "block 0 still not blank";
    EXPECT_EQ(flow->ScalerEraseBlocks(0), 1);
}

TEST_F(Scaler, TheStopFlagEndsTheUpdateWithTheFlashPartWritten) {
    StartBench(ScalerHub());
    const Bytes image = Pattern(0x4000, 4);
    CFlashInfo_USB* flow = Object(image);
    int pages = 0;
    // The handler only watches: returning nullopt leaves the answer to the simulated hub, so the
    // tenth page is still programmed. The flag set during it ends the update before page eleven,
    // which gives 10 * 128 = 1280 written bytes. It holds the local counter by reference and must
    // not be called after the test body ends.
    Chip()->AddVendorHandler(sim::HubChip::Direction::Out, kPage,
                             [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                 if (++pages == 10) cancellable.flag.SetStop(1);
                                 return std::nullopt;
                             });
    EXPECT_EQ(flow->ScalarUp(), 0);
    EXPECT_EQ(Pages().size(), 10u);
    EXPECT_EQ(Held(0, 1280), Bytes(image.begin(), image.begin() + 1280));
    EXPECT_EQ(Held(1280, 128), Bytes(128, 0xFF));
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41515}));
}

TEST_F(Scaler, NoImageOrOneOver16MBIsRefusedBeforeAnyScalerRequest) {
    StartBench(ScalerHub());
    for (DWORD length : {DWORD{0}, DWORD{0x1000001}}) {
        SCOPED_TRACE(length);
        CFlashInfo_USB* flow = Object(length ? Bytes(16, 0) : Bytes{});
        // The length is set by hand on a 16-byte image, so the refusal of 0x1000001, one more than
        // 16 MB, has to come from the length before the image is read beyond its end.
        flow->m_dwFileImageLen = length;
        Face()->Trace().Clear();
        EXPECT_EQ(flow->ScalarUp(), 0);
        EXPECT_TRUE(ScalerRequests().empty());
        EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41515}));
    }
}

TEST_F(Scaler, WithoutAHubScalarUpReports41511AndOverABillboardDeviceNothingReachesIt) {
    StartBench(R"({"devices": [{"id": "xhci", "kind": "hostController"},
                               {"id": "root", "kind": "rootHub", "parent": "xhci"}]})");
    // 41511 tells that no hub could be opened; 41515, further down, tells that a step after the
    // open failed.
    EXPECT_EQ(Object(Pattern(256, 1))->ScalarUp(), 0);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41511}));

    // The billboard library opens no hub: the first request has nowhere to go.
    Restart(R"({"devices": [{"id": "xhci", "kind": "hostController"},
                            {"id": "root", "kind": "rootHub", "parent": "xhci"},
                            {"id": "hub", "kind": "billboard", "parent": "root", "port": 1}]})");
    EXPECT_EQ(Object(Pattern(256, 1))->ScalarUp(), 0);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41515}));
}

}  // namespace
