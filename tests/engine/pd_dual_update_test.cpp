// The USB-PD firmware update through the hub and the dual-image update,
// judged by what the simulated PD controller received and holds, what was
// posted and printed, and the caller's image and flash type afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/update_flow_fixture.h"

namespace {

using namespace updatetest;

// Drives MP_PdfuUpdate and FF_UpdateDual against a simulated PD controller. A test creates the
// flow, which also gives it the chip, fills the flashes, arms a fault if it wants one, and runs
// the update. Afterwards it compares the chip's trace and flash contents with what was posted and
// printed. The helpers turn the raw trace into short records and build the expected ones, so whole
// sequences can be compared at once.
constexpr DWORD kImage = 0x8000;
// The last 256-byte page of the image: 0x7F00 + 256 = 0x8000.
constexpr DWORD kTagPage = 0x7F00;

// One PD firmware-update request as the controller received it.
struct Pdfu {
    BYTE type;
    DWORD position;  // DATA only
    // Payload only, without the four bytes that lead every request.
    std::size_t length;
    bool operator==(const Pdfu&) const = default;
};

// Lets GoogleTest print a readable mismatch. The last chunk of a 100-byte image shows as 83@60+4:
// type and position in hex, length in decimal.
std::ostream& operator<<(std::ostream& os, const Pdfu& p) {
    return os << std::hex << int(p.type) << "@" << p.position << "+" << std::dec << p.length;
}

std::vector<Pdfu> PdfuOf(sim::PdController& chip) {
    std::vector<Pdfu> out;
    for (const Bytes& r : chip.Trace().BytesOf("pdfu")) {
        const BYTE type = r[0];
        // The position is 24 bits with the low byte first, so 00 70 00 means 0x7000. Other request
        // types get 0, which keeps them comparable.
        const DWORD position = type == 0x83 ? static_cast<DWORD>(r[1] | r[2] << 8 | r[3] << 16) : 0;
        // The subtraction is unsigned, so it relies on every traced request being at least four
        // bytes long.
        out.push_back({type, position, r.size() - 4});
    }
    return out;
}

std::vector<Pdfu> DataChunks(DWORD length, DWORD unit) {
    std::vector<Pdfu> out;
    // The last chunk takes what is left: 100 bytes in units of 16 give six full chunks and one of
    // 4 at position 96. The unit must not be 0, or the loop would never end.
    for (DWORD at = 0; at < length; at += unit) out.push_back({0x83, at, std::min(unit, length - at)});
    return out;
}

class PdUpdate : public UpdateFlowTest {};

TEST_F(PdUpdate, AHundredByteImageGoesAsSixChunksOfSixteenAndOneOfFour) {
    CDevFlow* flow = OnHub();
    const Bytes image(100, 0x5A);
    EXPECT_EQ(flow->MP_PdfuUpdate(image.data(), 100), 0) << "an image this short does not validate";
    std::vector<Pdfu> expected = {{0x81, 0, 0}, {0x82, 0, 8}};
    for (const Pdfu& chunk : DataChunks(100, 16)) expected.push_back(chunk);
    expected.push_back({0x85, 0, 0});
    EXPECT_EQ(PdfuOf(*chip), expected);
    EXPECT_EQ(Progress(), (std::vector<WPARAM>{20, 30, 39, 49, 58, 68, 78, 87, 90}));
    EXPECT_EQ(Failures(), std::vector<WPARAM>{43070});
    EXPECT_TRUE(Printed("PDFUValidate fail."));
}

struct PdCase {
    const char* what;
    std::string pd;
    DWORD length;     // a stamped image of this length, or bytes when shorter than one
    int unit;
    int retryCnt;
    // Counted from the first request of the update. GET_FW_ID is 1 and INITIATE is 2, so 5 refuses
    // the third chunk.
    int failAt;       // the n-th request of the update refused, 0 for none
    int result;
    UINT failure;
    const char* text;
    // A refused chunk counts too, since it was sent. 0x8000 bytes in units of 4096 make 8, and 100
    // bytes more make 9.
    std::size_t chunks;  // DATA requests sent
};

TEST_F(PdUpdate, EachStepThatFailsReportsItsOwnStatusWhateverRetryCntSays) {
    const PdCase cases[] = {
        {"an intact image of whole chunks", "", kImage, 4096, 0, 0, 1, 0, nullptr, 8},
        {"an intact image with a remainder", "", kImage + 100, 4096, 0, 0, 1, 0, nullptr, 9},
        {"an image shorter than the unit", "", 10, 16, 0, 0, 0, 43069, "PDFUData fail.", 0},
        {"the same with Retry Cnt 3", "", 10, 16, 3, 0, 0, 43069, "PDFUData fail.", 0},
        {"a refused GET_FW_ID", "", kImage, 4096, 0, 1, 0, 43067, "GetFWID fail.", 0},
        {"a refused INITIATE", "", kImage, 4096, 0, 2, 0, 43068, "PDFUInit fail.", 0},
        {"a refused third chunk", "", kImage, 4096, 0, 5, 0, 43069, "PDFUData fail.", 3},
        {"a refused VALIDATE", R"(, "faults": {"validateFails": true})", kImage, 4096, 0, 0, 0, 43070,
         "PDFUValidate fail.", 8},
    };
    for (const PdCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(c.pd);
        // Built with another number than the new image (11 against 12), so the flash contents show
        // which of the two the chip holds.
        const Bytes old = sim::MakeStampedImage(kImage, 11);
        chip->Flash(0).Write(0, old);
        flow->m_nTransferUnit = c.unit;
        flow->m_nRetryCnt = c.retryCnt;
        // Requests made before the update are already counted, so the fault is placed relative to
        // the current count.
        if (c.failAt) chip->Settings().faults->FailRequest(chip->Settings().faults->RequestCount() + c.failAt, 31);
        const Bytes image = c.length >= kImage ? sim::MakeStampedImage(c.length, 12) : Bytes(c.length, 0x5A);

        EXPECT_EQ(flow->MP_PdfuUpdate(image.data(), c.length), c.result);
        EXPECT_EQ(Failures(), c.failure ? std::vector<WPARAM>{c.failure} : std::vector<WPARAM>{});
        if (c.text) {
            EXPECT_TRUE(Printed(c.text));
        }
        std::size_t chunks = 0;
        for (const Pdfu& p : PdfuOf(*chip)) chunks += p.type == 0x83;
        EXPECT_EQ(chunks, c.chunks);
        // Covers the longer image to its end, including the 100-byte remainder. For the 10-byte
        // image it checks that the whole old image is still there.
        EXPECT_EQ(Held(*chip, 0, 0, c.length >= kImage ? c.length : kImage), c.result ? image : old)
            << "the chip takes the image only when it validates";
    }
}

class DualUpdate : public UpdateFlowTest {
protected:
    // The extra settings are appended to a JSON fragment, so they must begin with a comma.
    CDevFlow* On8159(const std::string& more = "") { return OnHub(R"(, "chipId": "8159")" + more); }
};

// Each pass: erase, the image with its tag page blank, the read-back, the
// tag page, its read-back; then one restart.
std::vector<FlashRun> BothPasses() {
    std::vector<FlashRun> runs;
    // Type 1, the external flash, goes first, and the embedded flash follows.
    for (DWORD type : {1u, 0u}) {
        const std::vector<FlashRun> pass = {{'e', type, 0, {}},
                                            {'w', 0, kImage, {}},
                                            {'r', 0, kImage, {}},
                                            {'w', kTagPage, 256, {}},
                                            {'r', kTagPage, 256, {}}};
        runs.insert(runs.end(), pass.begin(), pass.end());
    }
    runs.push_back({'f', 0, 0, {}});
    return runs;
}

TEST_F(DualUpdate, BothFlashesGetTheImageWithItsTagAndTheFlashTypeIsKept) {
    // Both start values are needed. The passes switch between the types, so with one value alone a
    // type left over from the last pass could pass for a restored one.
    for (int flashType : {0, 1}) {
        SCOPED_TRACE(flashType);
        CDevFlow* flow = On8159();
        flow->FlashType = flashType;
        Bytes image = ImageWithMarker(0x55, 0xAA);
        const Bytes original = image;
        ASSERT_EQ(flow->FF_UpdateDual(image.data(), kImage), 1);
        EXPECT_EQ(image, original);
        EXPECT_EQ(flow->FlashType, flashType);
        EXPECT_EQ(Held(*chip, 1, 0, kImage), original) << "the external flash";
        EXPECT_EQ(Held(*chip, 0, 0, kImage), original) << "the embedded flash";
        const std::vector<FlashRun> runs = RunsOf(*chip);
        ASSERT_EQ(runs, BothPasses());
        // A pass is five runs long, so the passes start at 0 and 5 and their image writes are runs
        // 1 and 6.
        for (std::size_t pass : {0u, 5u}) {
            Bytes blanked = original;
            std::fill(blanked.begin() + kTagPage, blanked.begin() + kTagPage + 256, 0xFF);
            EXPECT_EQ(runs[pass + 1].data, blanked) << "tag page blank in pass " << pass / 5;
        }
        EXPECT_TRUE(chip->FlashCodeRunning());
        EXPECT_TRUE(Failures().empty());
    }
}

// Reads of one pass's read-back over the hub's tunnel: 256-byte pages in
// units of 31 bytes and one of 8; its tag read the same, once.
constexpr std::uint64_t kPageReads = 256 / 31 + 1;
// 128 pages of 9 reads make 1152. Read 1153 is therefore the first one of the external pass's tag
// page, and kMainReads + kPageReads + 5 is the fifth read of the embedded pass.
constexpr std::uint64_t kMainReads = kImage / 256 * kPageReads;

struct DualFaultCase {
    const char* what;
    std::string pd;
    std::uint64_t corruptRead;  // the n-th read-back corrupted, 0 for none
    bool flashCode;             // the chip runs its embedded flash
    UINT failure;
    const char* text;
    // When false, the external flash must read 0xFF throughout, even though the tag mismatch comes
    // after the image was written to it.
    bool externalProgrammed;
};

TEST_F(DualUpdate, AFailureLeavesTheImageAndFlashTypeAsTheyWereAndTheFirstPassInPlace) {
    const DualFaultCase cases[] = {
        {"a tag that differs in the external pass", "", kMainReads + 1, false, 41915, "Tag verify fail.", false},
        {"a read-back that differs in the embedded pass", "", kMainReads + kPageReads + 5, false, 41709,
         "Compare flash code with firmware fail.", true},
        {"an embedded flash the chip runs from", "", 0, true, 41705, "Erase flash fail.", true},
    };
    for (const DualFaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = On8159(c.pd);
        if (c.flashCode) {
            chip->Flash(0).Write(0, sim::MakeStampedImage(kImage, 11));
            // The image has to be in the embedded flash before the reset, so that the chip starts
            // from it. The external pass then succeeds and the erase of the embedded flash fails.
            ResetChipToFlash();
            ASSERT_TRUE(chip->FlashCodeRunning());
            Settle();
        }
        if (c.corruptRead) chip->Settings().faults->CorruptReadBack(c.corruptRead, 0x01, 2);
        flow->FlashType = 1;
        flow->m_nRetryCnt = 3;  // texts whatever Retry Cnt says; no status
        Bytes image = ImageWithMarker(0x55, 0xAA);
        const Bytes original = image;
        EXPECT_EQ(flow->FF_UpdateDual(image.data(), kImage), 0);
        EXPECT_EQ(image, original);
        EXPECT_EQ(flow->FlashType, 1);
        EXPECT_TRUE(Printed(c.text));
        EXPECT_TRUE(Failures().empty());
        EXPECT_EQ(Held(*chip, 1, 0, kImage), c.externalProgrammed ? original : Bytes(kImage, 0xFF));
    }
}

TEST_F(DualUpdate, AFailurePostsItsStatusWhenRetryCntIsZero) {
    CDevFlow* flow = On8159();
    // The same fault as the first case of the table above. There, with a retry count of 3, the
    // failure is only printed; here its status is posted.
    chip->Settings().faults->CorruptReadBack(kMainReads + 1, 0x01, 2);
    Bytes image = ImageWithMarker(0x55, 0xAA);
    EXPECT_EQ(flow->FF_UpdateDual(image.data(), kImage), 0);
    EXPECT_EQ(Failures(), std::vector<WPARAM>{41915});
}

TEST_F(DualUpdate, AFileCutTo1000BytesErasesNothing) {
    CDevFlow* flow = On8159();
    const Bytes old = sim::MakeStampedImage(kImage, 11);
    chip->Flash(0).Write(0, old);
    chip->Flash(1).Write(0, old);
    Bytes image = ImageWithMarker(0x55, 0xAA);
    const Bytes original = image;
    // The buffer holds a full image and only the length argument is short. The old images in both
    // flashes would reveal an erase made before the length was checked.
    EXPECT_EQ(flow->FF_UpdateDual(image.data(), 1000), 0);
    EXPECT_EQ(Failures(), std::vector<WPARAM>{41706});
    EXPECT_TRUE(Printed("Write flash fail."));
    EXPECT_TRUE(RunsOf(*chip).empty());
    EXPECT_EQ(Held(*chip, 0, 0, kImage), old);
    EXPECT_EQ(Held(*chip, 1, 0, kImage), old);
    EXPECT_EQ(image, original);
    EXPECT_EQ(flow->FlashType, 0);
}

}  // namespace
