// The EC master's chip commands end to end: flash units, resets, ISP
// validation and the whole firmware update, through the standard block
// transfers into the bench's EC SMBus master and the PD controller behind
// it. What the master sent and what the chip's flash holds decide.
#include <gtest/gtest.h>

#include "sim/firmware_image.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/support/temp_folder.h"

namespace ectest {
namespace {

// Drives the flash, reset, validation and update calls of a CECMaster against a simulated chip.
// Two things decide: the write-block records kept by the EC's SMBus master, and the bytes then
// read straight from the chip's flash. EcFlashTest starts the bench in SetUp and calls the units
// directly, with Pieces() boiling the records down to command, address and length. EcUpdateTest
// starts it inside each test, since the chip's description differs, and runs UpdateFW on files
// from a temporary folder.
struct Piece {
    BYTE command;
    WORD address;
    BYTE length;
    bool operator==(const Piece&) const = default;
};

// GoogleTest prints a Piece through this when a comparison fails. The int casts matter: a BYTE
// would otherwise come out as a character.
void PrintTo(const Piece& p, std::ostream* out) {
    *out << std::hex << "{cmd " << int(p.command) << ", at " << p.address << ", len " << std::dec << int(p.length)
         << "}";
}

bool IsFlashCommand(BYTE command) {
    for (BYTE c : {0x04, 0x06, 0x13, 0x14, 0x24, 0x26, 0x33, 0x34})
        if (c == command) return true;
    return false;
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, the values within 256
// bytes all differ and a displaced piece shows; after that the pattern repeats.
Bytes Pattern(std::size_t size, BYTE seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 7);
    return bytes;
}

class EcFlashTest : public EcMasterTest {
protected:
    void SetUp() override {
        StartEc();
        ec_master = &Make(Config(Road::Mapped));
        ASSERT_EQ(ec_master->Enable_VDCMD(kChip, 3), 1);
        // Emptied after the enable, so that a test which compares all write blocks, as the
        // Reset2Rom one does, starts from none.
        master->Trace().Clear();
    }
    // The flash pieces the master carried to the chip, in order.
    std::vector<Piece> Pieces() const {
        // In a record, byte 1 is the command, bytes 2 and 3 the address with the low byte first,
        // byte 4 the length. The size test comes first so that short records are skipped and not
        // indexed past their end.
        std::vector<Piece> pieces;
        for (const auto& r : Records("write-block"))
            if (r.size() >= 5 && IsFlashCommand(r[1]))
                pieces.push_back({r[1], static_cast<WORD>(r[2] | r[3] << 8), r[4]});
        return pieces;
    }
    // Asks the simulated chip and not the master, so checking contents adds no pieces. A failed
    // read is an EXPECT because ASSERT cannot be used in a function that returns a value.
    Bytes Flash(DWORD at, std::size_t size) {
        Bytes bytes(size);
        EXPECT_TRUE(Chip()->Flash(0).Read(at, bytes));
        return bytes;
    }

    // Points at the object the fixture's device owns; another Make or TearDown ends its life.
    CECMaster* ec_master = nullptr;
};

TEST_F(EcFlashTest, AReadUnitTakesTheWindowCommandAndLow16BitsOfItsAddress) {
    BYTE buffer[16];
    ASSERT_EQ(ec_master->FlashReadUnit(kChip, 0x1FFF0, buffer, 16), 1);
    ASSERT_EQ(ec_master->FlashReadUnit(kChip, 0x30000, buffer, 16), 1);
    EXPECT_EQ(Pieces(), (std::vector<Piece>{{0x26, 0xFFF0, 16}, {0x34, 0x0000, 16}}));
}

TEST_F(EcFlashTest, A256ByteWriteUnitGoesOutAsEightPiecesOf29AndOneOf24) {
    const Bytes data = Pattern(256, 1);
    ASSERT_EQ(ec_master->FlashWriteUnit(kChip, 0x100, data.data(), 256), 1);
    // Eight pieces of 29 cover 232 bytes and leave 24. Address and length take 3 bytes, so a piece
    // of 29 fills the 32 bytes of an SMBus block.
    std::vector<Piece> want;
    for (WORD i = 0; i < 8; ++i) want.push_back({0x04, static_cast<WORD>(0x100 + 29 * i), 29});
    want.push_back({0x04, 0x100 + 232, 24});
    EXPECT_EQ(Pieces(), want);
    EXPECT_EQ(Flash(0x100, 256), data);
}

TEST_F(EcFlashTest, RangesGoInWhole256ByteUnitsThenTheRest) {
    Bytes read(300);
    ASSERT_EQ(ec_master->FlashRead(kChip, 0x200, read.data(), 300, 0), 1);
    // Reads carry up to 31 bytes a piece. The cutting starts afresh at each unit: 256 is 8 times
    // 31 plus 8, and the remaining 44 bytes from 0x300 are 31 plus 13.
    std::vector<Piece> want;
    for (WORD i = 0; i < 8; ++i) want.push_back({0x24, static_cast<WORD>(0x200 + 31 * i), 31});
    want.push_back({0x24, 0x200 + 248, 8});
    want.push_back({0x24, 0x300, 31});
    want.push_back({0x24, 0x300 + 31, 13});
    EXPECT_EQ(Pieces(), want);

    master->Trace().Clear();
    const Bytes data = Pattern(512, 9);
    ASSERT_EQ(ec_master->FlashWrite(kChip, 0x1000, data.data(), 512, 0), 1);
    const auto pieces = Pieces();
    ASSERT_EQ(pieces.size(), 18u) << "two units of nine pieces, no remainder";
    // Index 9 is the first piece of the second unit, at 0x1000 + 0x100.
    EXPECT_EQ(pieces[9], (Piece{0x04, 0x1100, 29}));
    EXPECT_EQ(Flash(0x1000, 512), data);
}

// Each piece carries its own start: the third piece of a unit at 0xFFE0
// starts at 0x1001A, in the second window.
TEST_F(EcFlashTest, AUnitCrossingAWindowEdgeLandsWhole) {
    const Bytes data = Pattern(64, 3);
    ASSERT_EQ(ec_master->FlashWriteUnit(kChip, 0xFFE0, data.data(), 64), 1);
    // The starts are 0xFFE0, 0xFFFD and 0x1001A, with 64 - 58 = 6 bytes left for the last. The
    // middle piece begins below the edge and keeps command 0x04 although its data runs past
    // 0x10000.
    EXPECT_EQ(Pieces(), (std::vector<Piece>{{0x04, 0xFFE0, 29}, {0x04, 0xFFFD, 29}, {0x06, 0x001A, 6}}));
    EXPECT_EQ(Flash(0xFFE0, 64), data);
    EXPECT_EQ(Flash(0x001A, 6), Bytes(6, 0xFF)) << "nothing wrapped into the first window";
}

TEST_F(EcFlashTest, NothingIsSentFrom0x40000OnWhereNoCommandReaches) {
    const Bytes data = Pattern(512, 5);
    // The first unit ends exactly at 0x40000, so the second starts out of reach. The call reports
    // 0, yet the first unit stays written.
    EXPECT_EQ(ec_master->FlashWrite(kChip, 0x3FF00, data.data(), 512, 0), 0);
    const auto pieces = Pieces();
    ASSERT_EQ(pieces.size(), 9u) << "the first unit only";
    for (const Piece& p : pieces) EXPECT_EQ(p.command, 0x14);
    EXPECT_EQ(Flash(0x3FF00, 256), Bytes(data.begin(), data.begin() + 256));
    EXPECT_EQ(Flash(0x30000, 256), Bytes(256, 0xFF)) << "the second unit did not wrap into the last window";
    EXPECT_EQ(log.Count("CECMaster::FlashWriteUnit, Flash address 0x40000 is beyond the flash commands\n"), 1);
}

// The master's status never says done for the first two commands (four
// passes each); from the third command's first write block on it does.
TEST_F(EcFlashTest, Reset2RomJudgesOnlyItsThirdCommand) {
    master->SetStatusNeverDone(true);
    int starts = 0;
    // Each write block starts with 0x0A in the protocol register. Two commands of four passes make
    // eight starts, so the ninth belongs to the third command, and the status must recover before
    // that pass is judged.
    ec->AddRamWriteHook([&](BYTE index, BYTE value) {
        if (index == kProtocol && value == 0x0A && ++starts == 9) master->SetStatusNeverDone(false);
    });
    EXPECT_EQ(ec_master->Reset2Rom(kChip), 1);
    EXPECT_EQ(log.Count("CECMaster::EC_BlockOut, BlockOut Write Block Check Status 0x0 is not equal to 0x80\n"), 2);
    EXPECT_EQ(log.Count("CECMaster::Reset2Rom, Reset2Rom Fail.\n"), 0);
    std::vector<BYTE> commands;
    for (const auto& r : Records("write-block")) commands.push_back(r[1]);
    EXPECT_EQ(commands, (std::vector<BYTE>{0x01, 0x01, 0x01, 0x01, 0x02, 0x02, 0x02, 0x02, 0x01}));
}

TEST_F(EcFlashTest, IspValidationAndResetToFlashReportTheChipsAnswer) {
    EXPECT_EQ(ec_master->ISP_Validation(kChip), 0) << "an erased flash holds no image";
    EXPECT_EQ(log.Count("CECMaster::ISP_Validation, ISP Validation Fail.\n"), 1);
    const Bytes image = sim::MakeStampedImage();
    // An ASSERT, because the validation and reset below need the image in place.
    ASSERT_EQ(ec_master->FlashWrite(kChip, 0, image.data(), static_cast<DWORD>(image.size()), 0), 1);
    EXPECT_EQ(ec_master->ISP_Validation(kChip), 1);
    EXPECT_EQ(ec_master->Reset2Flash(kChip), 1);
    EXPECT_EQ(log.Count("CECMaster::Reset2Flash, Reset to Flash Success.\n"), 1);
}

// ---- UpdateFW ----

class EcUpdateTest : public EcMasterTest {
protected:
    // Must run before anything else in a test: ec_master is null until then.
    void StartUpdate(const std::string& chip = R"([{"address": "CC", "code": "rom"}])") {
        StartEc(EcBench("{}", chip));
        ec_master = &Make(Config(Road::Mapped));
    }
    std::string File(const Bytes& bytes, const char* name = "fw.bin") {
        folder.Write(name, bytes);
        return folder.Host(name);
    }
    Bytes Flash(DWORD at, std::size_t size) {
        Bytes bytes(size);
        EXPECT_TRUE(Chip()->Flash(0).Read(at, bytes));
        return bytes;
    }

    TempFolder folder;
    CECMaster* ec_master = nullptr;
};

TEST_F(EcUpdateTest, AnErasedChipTakesTheImageAtZeroAndStartsIt) {
    StartUpdate();
    const Bytes image = sim::MakeStampedImage();
    // UpdateFW reports success as 0, while the flash units report it as 1. The temporary path
    // string lives until the call has returned.
    EXPECT_EQ(ec_master->UpdateFW(kChip, File(image).c_str()), 0);
    EXPECT_EQ(Flash(0, image.size()), image);
    EXPECT_TRUE(Chip()->FlashCodeRunning());
    EXPECT_EQ(log.Count("CECMaster::UpdateFW, FlashAddr = 0\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::UpdateFW, Update Fw Success.\n"), 1);
    for (const auto& r : Records("write-block")) EXPECT_NE(r[1], 0x03) << "no erase is sent";
}

// A chip whose status names a second bank of eight 8 KB blocks gets the
// file at 0x10000; its first bank already holds a short image, which ISP
// validation judges.
TEST_F(EcUpdateTest, TheStatusBytesMoveTheStartTo0x10000) {
    StartUpdate(R"([{"address": "CC", "code": "rom",
                     "faults": {"icStatus": {"0": "01", "13": "02", "14": "08"}}}])");
    const Bytes resident = sim::MakeStampedImage(sim::kImageMinLength, 7);
    ASSERT_TRUE(Chip()->Flash(0).Write(0, resident));
    // A bare pattern and no stamped image: the update still succeeds, since validation looks at
    // the resident image in the first bank.
    const Bytes file = Pattern(0x1000, 11);
    EXPECT_EQ(ec_master->UpdateFW(kChip, File(file).c_str()), 0);
    EXPECT_EQ(Flash(0x10000, file.size()), file);
    EXPECT_EQ(Flash(0, resident.size()), resident);
    EXPECT_EQ(log.Count("CECMaster::UpdateFW, FlashAddr = 0x10000\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::UpdateFW, DisableReset2Rom = 1\n"), 1);
}

TEST_F(EcUpdateTest, OverOldContentsTheWriteDoesNotLandAndValidationFails) {
    StartUpdate();
    ASSERT_TRUE(Chip()->Flash(0).Write(0, sim::MakeStampedImage(sim::kImageMinLength, 3)));
    const Bytes image = sim::MakeStampedImage(sim::kImageMinLength, 4);
    EXPECT_EQ(ec_master->UpdateFW(kChip, File(image).c_str()), EC_TRANSFER_FAILED);
    // Shows that the failure came from the validation after the write.
    EXPECT_EQ(log.Count("CECMaster::ISP_Validation, ISP Validation Fail.\n"), 1);
    EXPECT_EQ(log.Count("CECMaster::UpdateFW, Update Fw Success.\n"), 0);
}

TEST_F(EcUpdateTest, APathWithoutAnImageFailsBeforeTheChipIsTouched) {
    StartUpdate();
    folder.MakeFolder("folder.bin");
    const std::string cases[] = {folder.Host("missing.bin"), folder.Host("folder.bin"), File({}, "empty.bin")};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // Cleared for each path, so the count of 1 below belongs to that path alone.
        log.Clear();
        EXPECT_EQ(ec_master->UpdateFW(kChip, path.c_str()), EC_TRANSFER_FAILED);
        EXPECT_EQ(log.Count("CECMaster::UpdateFW, File Path Not Exit."), 1);
        EXPECT_TRUE(Chip()->Trace().Entries().empty());
        EXPECT_TRUE(Records("write-block").empty());
    }
}

}  // namespace
}  // namespace ectest
