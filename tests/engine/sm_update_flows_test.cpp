// The SMBus update and erase flows, judged by what the simulated PD
// controller received and holds, what was posted and printed, and what the
// caller's image holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/engine/update_flow_fixture.h"

namespace {

using namespace updatetest;

// 0x8000 bytes make 128 pages of 256 bytes, a figure the progress and read counts below depend on.
constexpr DWORD kImage = 0x8000;
// The tag page is the last page of the image: 0x7F00 + 0x100 = 0x8000.
constexpr DWORD kTagPage = 0x7F00;

// Takes the image by value, so the caller's copy keeps its tag page. `page` is a byte offset, not
// a page index, and 256 bytes must follow it. 0xFF is what erased flash reads as, so the result is
// what the chip should receive while the tag is held back.
Bytes Blanked(Bytes image, DWORD page) {
    std::fill(image.begin() + page, image.begin() + page + 256, 0xFF);
    return image;
}

// The range is not checked: `at + n` must not pass the end of `b`.
Bytes Slice(const Bytes& b, DWORD at, DWORD n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// Reduces the runs to their order of kinds, for tests where addresses and lengths do not matter.
// In the expectations below 'e' is an erase, 'w' a write, 'r' a read-back, 'i' the ISP validation,
// 'c' the CRC request and 'f' the restart into flash code.
std::vector<char> KindsOf(const std::vector<FlashRun>& runs) {
    std::vector<char> kinds;
    for (const FlashRun& r : runs) kinds.push_back(r.kind);
    return kinds;
}

// Adds nothing to the fixture; it gives the update tests a suite name of their own. GoogleTest
// builds a new fixture object for each TEST_F, but cases looped inside one test share that object,
// which is why the loops call OnHub again.
class SmUpdate : public UpdateFlowTest {};

TEST_F(SmUpdate, AnImageGoesInWithItsTagPageWrittenLastAndTheChipRestartsInFlashCode) {
    CDevFlow* flow = OnHub();
    Bytes image = ImageWithMarker(0x55, 0xAA);
    // The flow gets a pointer to the caller's buffer and could blank the tag page in place. This
    // copy shows whether the buffer came back unchanged.
    const Bytes original = image;

    ASSERT_EQ(flow->FF_UpdateSM(image.data(), kImage), 1);
    EXPECT_EQ(image, original);
    EXPECT_EQ(Held(*chip, 0, 0, kImage), original);
    EXPECT_TRUE(chip->FlashCodeRunning());

    const std::vector<FlashRun> runs = RunsOf(*chip);
    // The order is the point: the tag page is written after the rest has been read back, so an
    // update broken off earlier leaves a chip without a tag. The fields are kind, flash number or
    // address, and length; the bytes are left empty here and compared separately below.
    const std::vector<FlashRun> expected = {{'e', 0, 0, {}},         {'w', 0, kImage, {}},        {'r', 0, kImage, {}},
                                       {'w', kTagPage, 256, {}}, {'r', kTagPage, 256, {}}, {'f', 0, 0, {}}};
    // A fatal check, because the lines below index runs[1] and runs[3].
    ASSERT_EQ(runs, expected);
    EXPECT_EQ(runs[1].data, Blanked(original, kTagPage)) << "the tag page still blank in the first pass";
    EXPECT_EQ(runs[3].data, Slice(original, kTagPage, 256));

    const std::vector<WPARAM> progress = Progress();
    // One post for each page in each pass: 128 written plus 128 read back gives 256. The two extra
    // transfers of the tag page post nothing.
    ASSERT_EQ(progress.size(), 2 * kImage / 256);
    const std::vector<WPARAM> writing(progress.begin(), progress.begin() + kImage / 256);
    const std::vector<WPARAM> reading(progress.begin() + kImage / 256, progress.end());
    // The bar is shared between the passes, with writing from 10 to 54 and reading from 55 to 89,
    // so the second pass starts one step after the first ends.
    EXPECT_EQ(writing.front(), 10u);
    EXPECT_EQ(writing.back(), 54u);
    EXPECT_EQ(reading.front(), 55u);
    EXPECT_EQ(reading.back(), 89u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(Failures().empty());
    EXPECT_TRUE(Printed("Erase flash success."));
}


// Bytes without a tag mark at any 256-byte step.
Bytes Unmarked(std::size_t length, BYTE seed) {
    // Values stay below 64, so neither 0x55 nor 0xAA can occur, and no byte looks like erased
    // 0xFF. The `i >> 8` term keeps pages apart: 256 * 5 is a multiple of 64, so without it every
    // page would repeat. With seed 3, byte 0 is 3 and byte 256 is (3 + 1280 + 1) % 64 = 4.
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<BYTE>((seed + i * 5 + (i >> 8)) % 64);
    return b;
}

// One image and chip setup, with the expected choice between one pass and two. The mark, the chip
// id, the mode and PreOffset all have a say in that choice.
struct TagCase {
    const char* what;
    BYTE first, second;
    // Extra JSON members for the simulated chip's description. The text starts with a comma
    // because it is appended to members already there; an empty string adds none.
    std::string pd;
    const char* preOffset;  // "PreOffset" of the chip type, null for none
    bool tagLast;
    bool registers;  // the 8100 chip's tag-address registers are used
    int before = -1;  // the byte just ahead of the tag block, -1 for the stamped one
};

TEST_F(SmUpdate, TheTagPageIsHeldBackOnlyWhereTheTagRulesSaySo) {
    const TagCase cases[] = {
        {"55 AA", 0x55, 0xAA, "", nullptr, true, false},
        {"AA 55 goes in one pass", 0xAA, 0x55, "", nullptr, false, false},
        {"a vendor area before the tag", 0x55, 0xAA, "", "16", false, false},
        // The vendor area's 55 ends one page and its AA starts the next: no
        // tag page holds the mark, so the image goes in whole.
        {"a vendor area mark across two pages", 0xAA, 0x55, "", "1", false, false, 0x55},
        {"chip 8150 in mode 0 keeps its tag itself", 0x55, 0xAA, R"(, "chipId": "8150")", nullptr, false, false},
        {"chip 8100 read the other way round, mode 0", 0x55, 0xAA, R"(, "chipId": "0081")", nullptr, false, false},
        {"chip 4081 (8140 the other way round), mode 0", 0x55, 0xAA, R"(, "chipId": "4081")", nullptr, false, false},
        {"chip 8150 in mode 1", 0x55, 0xAA, R"(, "chipId": "8150", "mode": 1)", nullptr, true, false},
        {"chip 8100 in mode 1 with its tag registers", 0x55, 0xAA, R"(, "chipId": "8100", "mode": 1)", nullptr, true,
         true},
    };
    for (const TagCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(c.pd);
        if (c.preOffset) g_pIcTypeIni->SetValue("Vendor Info M1", "PreOffset", c.preOffset);
        Bytes image = ImageWithMarker(c.first, c.second);
        if (c.before >= 0) {
            // For the last vendor case this puts 0x55 just ahead of the tag block, whose first
            // byte is 0xAA. Together they read 55 AA, but no single page contains both.
            image[sim::kTagBlockAt - 1] = static_cast<BYTE>(c.before);
            // The image is stamped again because the byte was changed after ImageWithMarker had
            // built it.
            sim::StampImage(image);
        }
        // Copied after the edit above, so the comparisons use the image that is really sent.
        const Bytes original = image;
        ASSERT_EQ(flow->FF_UpdateSM(image.data(), kImage), 1);
        EXPECT_EQ(image, original);
        EXPECT_EQ(Held(*chip, 0, 0, kImage), original);
        const std::vector<FlashRun> runs = RunsOf(*chip);
        // Every case starts with erase, full write and full read-back and ends with the restart;
        // holding the tag back adds one write and one read-back between them.
        std::vector<FlashRun> expected = {{'e', 0, 0, {}}, {'w', 0, kImage, {}}, {'r', 0, kImage, {}}};
        if (c.tagLast) {
            expected.push_back({'w', kTagPage, 256, {}});
            expected.push_back({'r', kTagPage, 256, {}});
        }
        expected.push_back({'f', 0, 0, {}});
        ASSERT_EQ(runs, expected);
        // The final flash contents are the same either way, so only the bytes of the first pass
        // show whether the tag page was held back.
        EXPECT_EQ(runs[1].data, c.tagLast ? Blanked(original, kTagPage) : original);
        // The chip restarted (its RAM is gone); the record shows what the
        // registers were given.
        std::vector<Bytes> registerWrites;
        // Picks the register writes out of the record by shape: eight bytes starting with 0x18.
        // Other block writes of the update are passed over.
        for (const Bytes& w : chip->Trace().BytesOf("write"))
            if (w.size() == 8 && w[0] == 0x18) registerWrites.push_back(w);
        if (c.registers) {
            // The same three registers are set twice, in this order. Read high byte first, the
            // four bytes after the 4 give address 0 in the first round and 0x7F00, the tag page,
            // in the second.
            const std::vector<Bytes> wanted = {
                {0x18, 0xDA, 0xAB, 4, 0, 0, 0, 0},    {0x18, 0xDE, 0xAB, 4, 0, 0, 0, 0},
                {0x18, 0xE8, 0xAB, 4, 0, 0, 0, 0},    {0x18, 0xDA, 0xAB, 4, 0, 0, 0x7F, 0},
                {0x18, 0xDE, 0xAB, 4, 0, 0, 0x7F, 0}, {0x18, 0xE8, 0xAB, 4, 0, 0, 0x7F, 0}};
            EXPECT_EQ(registerWrites, wanted);
        } else {
            EXPECT_TRUE(registerWrites.empty());
        }
    }
}

TEST_F(SmUpdate, AChipThatValidatesItselfGetsTheWholeImageInOnePassWithItsTag) {
    CDevFlow* flow = OnHub(R"(, "icFlags": 8)");
    Bytes image = ImageWithMarker(0x55, 0xAA);
    const Bytes original = image;
    ASSERT_EQ(flow->FF_UpdateSM(image.data(), kImage), 1);
    EXPECT_EQ(image, original);
    const std::vector<FlashRun> runs = RunsOf(*chip);
    // The 'i' run stands where the read-back would be, and no separate tag write follows although
    // the image carries the 55 AA mark.
    ASSERT_EQ(runs, (std::vector<FlashRun>{{'e', 0, 0, {}}, {'w', 0, kImage, {}}, {'i', 0, 0, {}}, {'f', 0, 0, {}}}));
    EXPECT_EQ(runs[1].data, original);
    EXPECT_EQ(Progress().back(), 98u) << "one phase: no read-back follows";
    EXPECT_TRUE(chip->FlashCodeRunning()) << "the tag went in, so the code starts";
}

TEST_F(SmUpdate, AFailedIspValidationLeavesTheImageWhole) {
    CDevFlow* flow = OnHub(R"(, "icFlags": 8, "faults": {"validateFails": true})");
    Bytes image = ImageWithMarker(0x55, 0xAA);
    const Bytes original = image;
    EXPECT_EQ(flow->FF_UpdateSM(image.data(), kImage), 0);
    EXPECT_EQ(image, original);
    // The validation failure has its own code, so it can be told from a write failure (41706) or a
    // read failure (41704).
    EXPECT_EQ(Failures(), std::vector<WPARAM>{43075});
    EXPECT_TRUE(Printed("ISP validation fail."));
    EXPECT_TRUE(Printed("Return code:255"));
}

// `running` and `written` are the bases of the two banks, so each case names both the bank to
// protect and the bank to fill.
struct BankCase {
    const char* what;
    std::string pd;
    bool cc;
    DWORD running;  // base of the bank the chip runs
    DWORD written;  // where the update must go
};

// A dual-bank chip in flash code is neither erased nor reset to ROM: the
// bank it does not run is written, the chip clearing it at the first
// write, which it does only at that bank's base.
TEST_F(SmUpdate, ADualBankChipInFlashCodeIsWrittenInTheBankItDoesNotRun) {
    // The second bank starts at 0x20000 by default but at 0x10000 for chips 8B79 and 8B01. An
    // update that assumed one fixed base would miss the bank on the others.
    const BankCase cases[] = {
        {"running bank 0", R"(, "dualBank": true)", false, 0, 0x20000},
        {"running bank 1", R"(, "dualBank": true)", false, 0x20000, 0},
        {"chip 8B79 running bank 0", R"(, "dualBank": true, "chipId": "8B79")", false, 0, 0x10000},
        {"chip 8B01 running bank 1", R"(, "dualBank": true, "chipId": "8B01")", false, 0x10000, 0},
        {"over the CC line", R"(, "dualBank": true)", true, 0, 0x20000},
    };
    for (const BankCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = c.cc ? OnCc(c.pd) : OnHub(c.pd);
        // The seeds 11, 12 and 13 make the running, the older and the new image differ, so the
        // checks below can tell which of them a bank holds.
        const Bytes running = sim::MakeStampedImage(0x8000, 11);
        Bytes older = sim::MakeStampedImage(0x8000, 12);
        // With bank 1 running, `written` is 0, so this spoiled image is the one that lands in bank
        // 0.
        if (c.running != 0) older[sim::kTagBlockAt] = 0x00;  // bank 0 not bootable: bank 1 runs
        chip->Flash(0).Write(c.running, running);
        chip->Flash(0).Write(c.written, older);
        // Both banks must be filled before this restart, since the chip picks its bank from what
        // they hold when it starts.
        ResetChipToFlash();
        // Stops here if the setup picked the wrong bank; the checks below would otherwise judge
        // the update against the wrong half of the flash.
        ASSERT_EQ(chip->RunningBank(), c.running ? 1 : 0);
        Settle();

        Bytes image = ImageWithMarker(0x55, 0xAA, 0x8000, 13);
        const Bytes original = image;
        ASSERT_EQ(flow->FF_UpdateSM(image.data(), kImage), 1);
        EXPECT_EQ(image, original);
        EXPECT_EQ(Held(*chip, 0, c.written, kImage), original);
        EXPECT_EQ(Held(*chip, 0, c.running, kImage), running) << "the running bank untouched";
        // Over CC the commands appear in the record as VDMs, so the test looks at their first byte
        // instead of comparing flash runs.
        if (c.cc) {
            for (const Bytes& v : chip->Trace().BytesOf("vdm")) {
                EXPECT_NE(v[0], 0xA2) << "no erase";
                EXPECT_NE(v[0], 0xA1) << "no reset to ROM";
            }
        } else {
            // The tag page moves with the bank: for a bank at 0x20000 it is 0x27F00, for one at
            // 0x10000 it is 0x17F00.
            const DWORD tag = c.written + kTagPage;
            EXPECT_EQ(RunsOf(*chip), (std::vector<FlashRun>{{'w', c.written, kImage, {}},
                                                            {'r', c.written, kImage, {}},
                                                            {'w', tag, 256, {}},
                                                            {'r', tag, 256, {}},
                                                            {'f', 0, 0, {}}}));
        }
        EXPECT_TRUE(Failures().empty());
    }
}

// `zeroWord` tells whether the old bank is to be retired, which is checked apart from `result`:
// the third case succeeds without retiring it.
struct CrcCase {
    const char* what;
    const char* faults;
    BOOL oldImage;  // "Dl oldbin"
    int result;
    UINT failure;
    bool zeroWord;
};

// A chip that checks its bank itself gets the image whole, is asked for the
// bank's CRC, and its running bank is retired when the CRC is good.
TEST_F(SmUpdate, ACrcVerifiedUpdateRetiresTheRunningBankOnlyWhenTheCrcIsGood) {
    const CrcCase cases[] = {
        {"a good CRC", "", 1, 1, 0, true},
        {"a bad CRC", R"(, "faults": {"crcAnswer": 0})", 1, 0, 43076, false},
        {"no CRC check for a new image", "", 0, 1, 0, false},
    };
    for (const CrcCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(std::string(R"(, "dualBank": true, "icFlags": 4)") + c.faults);
        chip->Flash(0).Write(0, sim::MakeStampedImage(0x8000, 11));
        ResetChipToFlash();
        ASSERT_EQ(chip->RunningBank(), 0);
        Settle();
        g_bDlOldBin = c.oldImage;
        flow->m_bDwQrb = 1;  // no restart: the flash shows what was written

        Bytes image = ImageWithMarker(0x55, 0xAA);
        const Bytes original = image;
        EXPECT_EQ(flow->FF_UpdateSM(image.data(), kImage), c.result);
        EXPECT_EQ(image, original);
        EXPECT_EQ(Held(*chip, 0, 0x20000, kImage), original) << "tag and all, in one pass";
        // The order matters: the CRC is asked for after the whole image is in, and the old bank's
        // word is zeroed after that. Zeroing it earlier would leave a bad new image with no bank
        // to fall back on.
        std::vector<FlashRun> expected = {{'w', 0x20000, kImage, {}}};
        if (c.oldImage) expected.push_back({'c', 0, 0, {}});
        // Retiring bank 0 takes two zero bytes at 0x7EF0. Flash bits can be programmed from 1 to 0
        // without an erase, so the rest of the bank stays as it was.
        if (c.zeroWord) expected.push_back({'w', 0x7EF0, 2, {}});
        EXPECT_EQ(RunsOf(*chip), expected);
        // When the CRC is bad or was not asked for, the word still reads FF FF, so the old image
        // remains in use.
        EXPECT_EQ(Held(*chip, 0, 0x7EF0, 2), c.zeroWord ? (Bytes{0x00, 0x00}) : (Bytes{0xFF, 0xFF}));
        EXPECT_EQ(Failures(), c.failure ? std::vector<WPARAM>{c.failure} : std::vector<WPARAM>{});
        if (c.failure) {
            EXPECT_TRUE(Printed("Check CRC fail."));
        }
        if (c.zeroWord) {
            // The next start takes the new bank.
            EXPECT_EQ(flow->MP_SM_Reset2Flash(), 1);
            Sleep(static_cast<DWORD>(chip->Settings().resetDelayMs));
            EXPECT_EQ(chip->RunningBank(), 1);
        }
    }
}

struct SmallImageCase {
    const char* what;
    std::string pd;
    bool dualInFlash;
    DWORD at;
};

TEST_F(SmUpdate, AFourKilobyteImageGoesToTheLastFourKilobytesOfTheBank) {
    // A bank here is 0x20000 bytes. 0x1F000 + 0x1000 ends the first bank at 0x20000, and 0x3F000 +
    // 0x1000 ends the second at 0x40000.
    const SmallImageCase cases[] = {
        {"a chip in ROM code", "", false, 0x1F000},
        {"a dual-bank chip running bank 0", R"(, "dualBank": true)", true, 0x3F000},
    };
    for (const SmallImageCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(c.pd);
        // Only the dual-bank case needs an old image: with bank 0 running, the update must aim at
        // the end of bank 1.
        if (c.dualInFlash) {
            chip->Flash(0).Write(0, sim::MakeStampedImage(0x8000, 11));
            ResetChipToFlash();
            Settle();
        }
        Bytes image = Unmarked(4096, 3);
        const Bytes original = image;
        ASSERT_EQ(flow->FF_UpdateSM(image.data(), 4096), 1);
        EXPECT_EQ(Held(*chip, 0, c.at, 4096), original);
        EXPECT_EQ(image, original);
    }
}

struct KeepCase {
    const char* what;
    bool ec;
};

TEST_F(SmUpdate, TheKeptBytesSurviveTheErase) {
    for (const KeepCase& c : {KeepCase{"on the hub", false}, KeepCase{"on the EC", true}}) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = c.ec ? OnEc() : OnHub();
        // Different seeds, so kept blocks written back to each other's place would be noticed.
        const Bytes kept1 = Unmarked(22, 1), kept2 = Unmarked(22, 9);
        // The kept blocks are the last 22 bytes of each 128 KB half: 0x1FFEA + 22 = 0x20000 and
        // 0x3FFEA + 22 = 0x40000.
        chip->Flash(0).Write(0x1FFEA, kept1);
        chip->Flash(0).Write(0x3FFEA, kept2);
        // A witness for the erase. It lies outside the 0x800-byte image and both kept blocks, so
        // nothing but an erase can turn it back to 0xFF.
        chip->Flash(0).Write(0x5000, Bytes(16, 0x00));
        flow->m_bRwFlashData = 1;
        flow->m_bBbFlashDataEnable = 1;
        Bytes image = Unmarked(0x800, 5);
        ASSERT_EQ(flow->FF_UpdateSM(image.data(), 0x800), 1);
        EXPECT_EQ(Held(*chip, 0, 0, 0x800), image);
        EXPECT_EQ(Held(*chip, 0, 0x1FFEA, 22), kept1);
        EXPECT_EQ(Held(*chip, 0, 0x3FFEA, 22), kept2);
        EXPECT_EQ(Held(*chip, 0, 0x5000, 1), Bytes{0xFF}) << "the rest was erased";
        EXPECT_TRUE(Failures().empty());
    }
}

// `erased` tells how far the update got: false when it must stop with the old image untouched,
// true when the new one is already in.
struct KeepFaultCase {
    const char* what;
    std::string bad;
    UINT failure;
    const char* text;
    bool erased;
};

// Kept bytes that cannot be read end the update before the erase; kept
// bytes that cannot be written back fail it, whichever write it was.
TEST_F(SmUpdate, KeptBytesThatCannotBeReadOrWrittenBackFailTheUpdate) {
    // The addresses are decimal because they go into JSON: 131050 is 0x1FFEA and 262122 is
    // 0x3FFEA, the two kept blocks.
    const KeepFaultCase cases[] = {
        {"the second keep read", R"([{"at": 262122, "length": 22, "refuse": "read"}])", 41704, "Read flash fail.",
         false},
        {"the first write-back", R"([{"at": 131050, "length": 22, "refuse": "write"}])", 41706, "Write flash fail.",
         true},
        {"the second write-back", R"([{"at": 262122, "length": 22, "refuse": "write"}])", 41706, "Write flash fail.",
         true},
    };
    for (const KeepFaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(R"(, "faults": {"badFlash": )" + c.bad + "}");
        const Bytes old = sim::MakeStampedImage(0x8000, 11);
        chip->Flash(0).Write(0, old);
        flow->m_bRwFlashData = 1;
        flow->m_bBbFlashDataEnable = 1;
        Bytes image = ImageWithMarker(0x55, 0xAA);
        const Bytes original = image;
        EXPECT_EQ(flow->FF_UpdateSM(image.data(), kImage), 0);
        EXPECT_EQ(image, original);
        EXPECT_EQ(Failures(), std::vector<WPARAM>{c.failure});
        EXPECT_TRUE(Printed(c.text));
        // When a write-back fails, the new image is complete in flash, tag page included, yet the
        // update still reports failure. A failed keep read leaves the old image there.
        EXPECT_EQ(Held(*chip, 0, 0, kImage), c.erased ? original : old);
        if (!c.erased) {
            const std::vector<char> kinds = KindsOf(RunsOf(*chip));
            // Counts erases and writes only, since reading the first kept block before the second
            // one fails is legitimate.
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'e') + std::count(kinds.begin(), kinds.end(), 'w'), 0)
                << "nothing erased or written";
        }
    }
}

TEST_F(SmUpdate, WithCheckI2cMasterOrDwQrbTheChipStaysInRomCode) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which ? "Dw QRB" : "Check I2C Master");
        CDevFlow* flow = OnHub();
        g_bCheckI2CMaster = which == 0;
        flow->m_bDwQrb = which == 1;
        Bytes image = ImageWithMarker(0x55, 0xAA);
        ASSERT_EQ(flow->FF_UpdateSM(image.data(), kImage), 1);
        // The runs of a normal two-pass update without the closing 'f'. The tag is in flash, but
        // the chip is not told to start from it.
        EXPECT_EQ(KindsOf(RunsOf(*chip)), (std::vector<char>{'e', 'w', 'r', 'w', 'r'}));
        EXPECT_FALSE(chip->FlashCodeRunning());
        g_bCheckI2CMaster = 0;
    }
}

struct FaultCase {
    const char* what;
    std::string pd;
    // The fault receives the number of requests already made because FailRequest counts from the
    // chip's first request, not from the start of the update.
    std::function<void(sim::FaultKnobs&, std::uint64_t requestsSoFar)> fault;
    int retryCnt;
    UINT failure;  // 0: nothing posted
    const char* text;
    bool erasedAgain;
};

// Reads of the main read-back over the hub's tunnel: each 256-byte page in
// units of 31 bytes and one of 8.
constexpr std::uint64_t kMainReads = kImage / 256 * (256 / 31 + 1);

TEST_F(SmUpdate, AFailureAfterTheEraseLeavesNoTagAndTheCallersImageWhole) {
    // Of each page, 8 units of 31 bytes cover 248 bytes and one unit covers the last 8, so the
    // main read-back takes 128 * 9 = 1152 reads. Read 500 therefore falls inside it, and read 1153
    // is the first of the tag read-back.
    const FaultCase cases[] = {
        {"a read-back corrupted in one byte", "", [](sim::FaultKnobs& f, std::uint64_t) { f.CorruptReadBack(500, 0x01, 3); },
         0, 41709, "Compare flash code with firmware fail.", false},
        {"a tag read-back that differs", "",
         [](sim::FaultKnobs& f, std::uint64_t) { f.CorruptReadBack(kMainReads + 1, 0x01, 0); }, 0, 41915,
         "Tag verify fail.", true},
        {"a chip that stops answering during the write", "",
         [](sim::FaultKnobs& f, std::uint64_t n) {
             // A hundred requests in a row fail, starting 300 requests after setup.
             for (std::uint64_t k = 300; k < 400; ++k) f.FailRequest(n + k, 31);
         },
         0, 41706, "Write flash fail.", false},
        {"the same with Retry Cnt 3", "",
         [](sim::FaultKnobs& f, std::uint64_t n) {
             for (std::uint64_t k = 300; k < 400; ++k) f.FailRequest(n + k, 31);
         },
         3, 0, nullptr, false},
        {"a read-back the chip refuses", R"(, "faults": {"badFlash": [{"at": 4096, "refuse": "read"}]})", nullptr, 0,
         41704, "Read flash fail.", false},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(c.pd);
        // The case that refuses a read sets its fault through the JSON and has an empty function
        // here; calling an empty std::function would throw.
        if (c.fault) c.fault(*chip->Settings().faults, chip->Settings().faults->RequestCount());
        flow->m_nRetryCnt = c.retryCnt;
        Bytes image = ImageWithMarker(0x55, 0xAA);
        const Bytes original = image;
        EXPECT_EQ(flow->FF_UpdateSM(image.data(), kImage), 0);
        EXPECT_EQ(image, original);
        EXPECT_EQ(Failures(), c.failure ? std::vector<WPARAM>{c.failure} : std::vector<WPARAM>{});
        if (c.text) {
            EXPECT_TRUE(Printed(c.text));
            EXPECT_TRUE(Printed("Return code:255"));
        } else {
            // The Retry Cnt case still returns 0, but with no failure posted and no text
            // containing "fail" on the console.
            EXPECT_FALSE(Printed("fail")) << console;
        }
        // In four cases the tag page was never written. In the tag mismatch case it had been, so a
        // blank page here depends on the second erase.
        EXPECT_EQ(Held(*chip, 0, kTagPage, 256), Bytes(256, 0xFF)) << "no tag";
        if (c.erasedAgain) {
            EXPECT_EQ(Held(*chip, 0, 0, kImage), Bytes(kImage, 0xFF));
            const std::vector<char> kinds = KindsOf(RunsOf(*chip));
            // One erase opens the update and the other follows the failed tag check, which removes
            // the rest of the image along with the tag.
            EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'e'), 2) << "erased again after the tag";
        }
        EXPECT_FALSE(chip->FlashCodeRunning());
    }
}

// `length` is what the flow is told; the buffer behind it is a full 0x8000-byte image in every
// case.
struct BadInputCase {
    const char* what;
    std::string pd;
    DWORD length;
};

// Nothing is erased or written for an image the page write cannot take or
// a bank the chip's status cannot name.
TEST_F(SmUpdate, BadInputIsRefusedBeforeAnythingIsErased) {
    // 1000 bytes are three pages and 232 bytes over, which does not fill whole pages. The third
    // case has a valid length and fails on the bank instead.
    const BadInputCase cases[] = {
        {"a file cut to 1000 bytes", "", 1000},
        {"an empty image", "", 0},
        {"a bank selector past the chip's banks", R"(, "dualBank": true, "faults": {"icStatus": {"14": "11"}})",
         kImage},
    };
    for (const BadInputCase& c : cases) {
        SCOPED_TRACE(c.what);
        CDevFlow* flow = OnHub(c.pd);
        const Bytes old = sim::MakeStampedImage(0x8000, 11);
        chip->Flash(0).Write(0, old);
        ResetChipToFlash();
        // The two length cases have no extra JSON and go back to ROM code, where an update would
        // start with an erase. The dual-bank case stays in flash code, where the bank to write
        // must be worked out from the status.
        if (c.pd.empty()) {
            // The single-bank chip in ROM code with its old image.
            const BYTE toRom[3] = {0xA2, 0xE4, 0x00};
            chip->WriteBlock(0x02, toRom);
            Sleep(static_cast<DWORD>(chip->Settings().resetDelayMs));
        }
        Settle();
        Bytes image = ImageWithMarker(0x55, 0xAA);
        const Bytes original = image;
        EXPECT_EQ(flow->FF_UpdateSM(image.data(), c.length), 0);
        EXPECT_EQ(Failures(), std::vector<WPARAM>{41706});
        EXPECT_TRUE(Printed("Write flash fail."));
        // Stronger than "no erase": no read-back and no restart were sent either.
        EXPECT_TRUE(RunsOf(*chip).empty()) << "nothing erased or written";
        EXPECT_EQ(Held(*chip, 0, 0, 0x8000), old);
        EXPECT_EQ(image, original);
    }
}

// The read follows the restart at once, so the chip here is one that is
// back at once.
TEST_F(SmUpdate, ReadFlashBinHoldsTheBytesReadBackAfterTheUpdate) {
    CDevFlow* flow = OnHub(R"(, "resetDelayMs": 0)");
    flow->m_bReadFlashAfterUpdate = 1;
    Bytes image = ImageWithMarker(0x55, 0xAA);
    ASSERT_EQ(flow->FF_UpdateSM(image.data(), kImage), 1);
    // The file comes back as a std::string and is turned into Bytes below, so the comparison
    // covers its length as well as its content.
    const std::string file = program.Read("ReadFlash.bin");
    EXPECT_EQ(Bytes(file.begin(), file.end()), image);
}

// A chip still away after its restart fails the read, and no file is made.
TEST_F(SmUpdate, AFailedReadAfterTheUpdateWritesNoReadFlashBin) {
    CDevFlow* flow = OnHub();
    flow->m_bReadFlashAfterUpdate = 1;
    Bytes image = ImageWithMarker(0x55, 0xAA);
    const Bytes original = image;
    // The result is 0 although the image went in, because the read that was asked for afterwards
    // is part of the flow.
    EXPECT_EQ(flow->FF_UpdateSM(image.data(), kImage), 0);
    EXPECT_EQ(Failures(), std::vector<WPARAM>{41704});
    EXPECT_TRUE(Printed("Read flash fail."));
    EXPECT_EQ(image, original);
    for (const std::string& name : program.Names()) EXPECT_NE(name, "ReadFlash.bin");
}

class SmErase : public UpdateFlowTest {};

TEST_F(SmErase, TheEraseEmptiesTheFlashOfTheFlashType) {
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        CDevFlow* flow = OnHub();
        // Both flashes get the same zero bytes, so the erase shows up in one and its absence in
        // the other.
        chip->Flash(0).Write(0x100, Bytes(16, 0x00));
        chip->Flash(1).Write(0x100, Bytes(16, 0x00));
        flow->FlashType = type;
        EXPECT_EQ(flow->FF_EraseSM(), 1);
        // For an erase, the second field of the run is the flash number, which must follow
        // FlashType.
        EXPECT_EQ(RunsOf(*chip), (std::vector<FlashRun>{{'e', static_cast<DWORD>(type), 0, {}}}));
        EXPECT_EQ(Held(*chip, static_cast<BYTE>(type), 0x100, 16), Bytes(16, 0xFF));
        EXPECT_EQ(Held(*chip, static_cast<BYTE>(1 - type), 0x100, 16), Bytes(16, 0x00));
        EXPECT_TRUE(Failures().empty());
    }
}

TEST_F(SmErase, ARefusedEraseFailsWithoutAWord) {
    CDevFlow* flow = OnHub();
    StartLog();
    chip->Flash(0).Write(0, sim::MakeStampedImage(0x8000, 11));
    ResetChipToFlash();  // the chip runs the flash it would erase
    Settle();
    EXPECT_EQ(flow->FF_EraseSM(), 0);
    // No failure is posted, so the return value and the log line are what tell the caller about
    // the refusal.
    EXPECT_TRUE(Failures().empty());
    EXPECT_TRUE(Logged("FF_EraseSM -> FlashErase failed"));
}

// The "Write Efuse" erase clears the first 22 bytes and fails on the second,
// which the page write refuses on the SMBus hosts.
TEST_F(SmErase, TheWriteEfuseEraseClearsTheFirstKeptBytesAndFailsOnTheSecond) {
    CDevFlow* flow = OnHub();
    g_bWriteEfuse = 1;
    EXPECT_EQ(flow->FF_EraseSM(), 0);
    EXPECT_EQ(Failures(), std::vector<WPARAM>{41706});
    // Cleared here means written to 0x00, not erased to 0xFF. The first block stays cleared
    // although the call fails, while the second still reads as blank flash.
    EXPECT_EQ(Held(*chip, 0, 0x1FFEA, 22), Bytes(22, 0x00));
    EXPECT_EQ(Held(*chip, 0, 0x3FFEA, 22), Bytes(22, 0xFF));
}

}  // namespace
