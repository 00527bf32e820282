// The settings and image buffers of the chip operation object: the start
// values, the image loads, the checksum and the flow buffers.
#include "engine/mp_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/ic_type_ini.h"
#include "platform/resources.h"
#include "resources/default_images.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

// Runs CMpConfig against real files in a program folder of its own. A test writes a file, stores
// its path in the object, calls a load and then inspects the image pointer, its length and the
// vendor-area pointer that goes with it. The path has to be set before the load, because the load
// calls take no argument. The later tests build on a loaded image: the checksum sums it, and
// LoadDefaultBin either replaces it or overwrites it in place, depending on the global
// g_pIcTypeIni.
class Settings : public EngineTest {
protected:
    ProgramFolder folder;
    CMpConfig config;
};

TEST_F(Settings, StartFromTheirDefaults) {
    EXPECT_EQ(config.m_pDevImage, nullptr);
    EXPECT_EQ(config.m_pFileImage, nullptr);
    EXPECT_EQ(config.m_dwDevImageLen, 0u);
    EXPECT_EQ(config.m_pDevVendorArea, nullptr);
    EXPECT_EQ(config.m_pKeepBuffer1, nullptr);
    EXPECT_EQ(config.m_pReadBackBuffer2, nullptr);
    EXPECT_EQ(config.SMHostType, 0);
    EXPECT_EQ(config.m_nSubDevRomAddr, 0xD4);
    EXPECT_EQ(config.m_nSubDevFlashAddr, 0xD4);
    EXPECT_EQ(config.m_nSlaveAddr, 0xCC);
    EXPECT_EQ(config.FlashType, 0);
    EXPECT_EQ(config.m_byPchSmHostBus, 0x00);
    EXPECT_EQ(config.m_byPchSmHostDev, 0x1F);
    EXPECT_EQ(config.m_byPchSmHostFunc, 0x03);
    EXPECT_EQ(config.m_nV518EcSlaveAddr, 0xD4);
    EXPECT_EQ(config.m_nWritePageSize, 256);
    EXPECT_EQ(config.m_nTransferUnit, 16);
    EXPECT_EQ(config.m_nRepeatCount, 1);
    EXPECT_EQ(config.m_nVersionAddr1, 0x7EF9);
    EXPECT_EQ(config.m_nVersionAddr2, 0x7EF9);
    EXPECT_EQ(config.m_nHidPid, 0x7299);
    EXPECT_EQ(config.m_nHidVid, 0xE4A2);
    EXPECT_EQ(config.m_bI2CLengthPrefix, 1);
    EXPECT_EQ(config.m_nEcSubType, 0);
    EXPECT_EQ(config.m_nSerialNumberLength, 10);
    EXPECT_EQ(config.m_nV518IdleTime, 1000);
    EXPECT_EQ(config.m_nV518ProtocolIdleTime, 1000);
    EXPECT_EQ(config.m_nIcPid, 0x8150);
    EXPECT_EQ(config.m_nCheckIcStatusVidValue, 0xE4A2);
    // ASSERT rather than EXPECT stops at the first byte that is not zero, so a dirty work area
    // gives one failure and not one for each byte.
    for (BYTE b : config.m_abyWorkArea) ASSERT_EQ(b, 0);
    EXPECT_TRUE(config.m_strDevImagePath.empty());
    EXPECT_TRUE(config.m_strVersionText.empty());
}

// ---------------------------------------------------------------------------
// The download file

std::vector<BYTE> Pattern(std::size_t size) {
    std::vector<BYTE> bytes(size);
    // Multiplying by 7 makes neighbours differ, and adding i >> 8 shifts each 256-byte block by
    // one against the block before it: byte 0 is 0, byte 256 is 1. A swapped or slipped block
    // therefore fails the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    return bytes;
}

// One row describes a file to write, the two bytes to plant in it, and what the load must return
// and keep.
struct DownloadCase {
    const char* name;
    std::size_t fileSize;
    std::size_t markerAt;  // 0: none
    // In file order: {0x65, 0x51} puts 0x65 at the lower address. The row with the bytes swapped
    // must load, so the order matters.
    BYTE marker[2];
    int result;
    // Differs from fileSize only for a file of exactly 0x40000 bytes, of which 0x20000 are kept.
    DWORD imageLength;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }

class Downloads : public Settings, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(Downloads, LoadAsTheFileSaysAndRefuseTheMarkedImages) {
    const DownloadCase& c = GetParam();
    std::vector<BYTE> bytes = Pattern(c.fileSize);
    // The marker is planted before the file is written, so the comparison below expects it as
    // well. Unmarked rows cannot match by chance: at 0x7EFB the pattern itself gives 0x5B 0x62.
    if (c.markerAt) std::memcpy(&bytes[c.markerAt], c.marker, 2);
    config.SetDownloadFilePath(folder.Write("fw.bin", bytes));
    EXPECT_EQ(config.LoadDownloadFile(), c.result);
    ASSERT_NE(config.m_pFileImage, nullptr) << "the bytes stay loaded either way";
    ASSERT_EQ(config.m_dwFileImageLen, c.imageLength);
    // Compares only the kept length. For the 0x40000 file the expected vector is twice as long as
    // the image, and comparing all of it would read past the buffer.
    EXPECT_EQ(std::memcmp(config.m_pFileImage, bytes.data(), c.imageLength), 0);
    EXPECT_EQ(config.m_pFileVendorArea, nullptr);
}

// The sizes bracket the rule for halving: 0x40000 is cut, while 204800 and 0x40001 are larger than
// 128 KB too and load whole. The marker refuses 128 KB images but not a 64 KB one. Each name
// becomes part of a test name, so it must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Downloads,
    ::testing::Values(DownloadCase{"TwoHundredFiftySixKbIsTakenAsItsFirstHalf", 0x40000, 0, {}, 1, 0x20000},
                      DownloadCase{"TwoHundredKbLoadsWhole", 200 * 1024, 0, {}, 1, 200 * 1024},
                      DownloadCase{"OneByteMoreThan256KbLoadsWhole", 0x40001, 0, {}, 1, 0x40001},
                      DownloadCase{"Marker6551In128Kb", 0x20000, 0x7EFB, {0x65, 0x51}, 0, 0x20000},
                      DownloadCase{"Marker6560In128Kb", 0x20000, 0x7EFB, {0x65, 0x60}, 0, 0x20000},
                      DownloadCase{"MarkerInTheKeptHalfOf256Kb", 0x40000, 0x7EFB, {0x65, 0x51}, 0, 0x20000},
                      DownloadCase{"MarkerIn64KbIsAccepted", 0x10000, 0x7EFB, {0x65, 0x51}, 1, 0x10000},
                      DownloadCase{"OtherWordIn128Kb", 0x20000, 0x7EFB, {0x65, 0x52}, 1, 0x20000},
                      DownloadCase{"MarkerBytesSwapped", 0x20000, 0x7EFB, {0x51, 0x65}, 1, 0x20000},
                      DownloadCase{"MarkerOneByteOff", 0x20000, 0x7EFC, {0x65, 0x51}, 1, 0x20000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Settings, AReplacedImageForgetsItsVendorArea) {
    config.SetDownloadFilePath(folder.Write("a.bin", Pattern(300)));
    ASSERT_EQ(config.LoadDownloadFile(), 1);
    // Points into the first buffer, as a finished image check would leave it. Once the second load
    // replaces that buffer the pointer would dangle, so the load has to reset it.
    config.m_pFileVendorArea = config.m_pFileImage + 10;
    config.SetDownloadFilePath(folder.Write("b.bin", Pattern(100)));
    ASSERT_EQ(config.LoadDownloadFile(), 1);
    EXPECT_EQ(config.m_dwFileImageLen, 100u);
    EXPECT_EQ(config.m_pFileVendorArea, nullptr);
}

// A relative path is taken from the program folder.
TEST_F(Settings, ARelativePathNamesAFileOfTheProgramFolder) {
    const std::vector<BYTE> bytes = Pattern(40);
    folder.Write("images/dev.bin", bytes);
    config.m_strDevImagePath = L"images/dev.bin";
    ASSERT_EQ(config.LoadDevImage(), 1);
    ASSERT_EQ(config.m_dwDevImageLen, 40u);
    EXPECT_EQ(std::vector<BYTE>(config.m_pDevImage, config.m_pDevImage + 40), bytes);
}

// Bad input: 0 and no image, for both loads.
TEST_F(Settings, FilesThatCannotBeLoadedGiveZeroAndNoImage) {
    folder.Write("empty.bin", std::string());
    folder.Write("locked.bin", std::string(64, 'x'));
    ASSERT_EQ(chmod(folder.Host("locked.bin").c_str(), 0), 0);
    std::filesystem::create_directories(folder.Host("folder.bin"));
    // Mode 0 does not stop a privileged user. The row for the locked file is skipped in that case,
    // because the load would succeed and its expected 0 would be wrong.
    const bool canReadLocked = access(folder.Host("locked.bin").c_str(), R_OK) == 0;  // root reads anything
    struct Case {
        const char* what;
        std::wstring path;
    };
    const Case cases[] = {
        {"no path", L""},
        {"a missing file", folder.Wide("missing.bin")},
        {"an empty file", folder.Wide("empty.bin")},
        {"a directory", folder.Wide("folder.bin")},
        {"an unreadable file", folder.Wide("locked.bin")},
    };
    for (const Case& c : cases) {
        if (c.path == folder.Wide("locked.bin") && canReadLocked) continue;
        SCOPED_TRACE(c.what);
        config.m_strDevImagePath = c.path;
        // Both loads get the same path, one through the plain field and one through the setter, so
        // each row proves the two ways to fail alike.
        config.SetDownloadFilePath(c.path);
        EXPECT_EQ(config.LoadDevImage(), 0);
        EXPECT_EQ(config.LoadDownloadFile(), 0);
        EXPECT_EQ(config.m_pDevImage, nullptr);
        EXPECT_EQ(config.m_dwDevImageLen, 0u);
        EXPECT_EQ(config.m_pFileImage, nullptr);
        EXPECT_EQ(config.m_dwFileImageLen, 0u);
    }
}

// A file longer than an image length can say is refused before anything is
// allocated or read (a sparse file: it takes no room on the disk).
TEST_F(Settings, AFileLongerThanFourGigabytesIsRefused) {
    const std::string path = folder.Host("huge.bin");
    folder.Write("huge.bin", std::string("x"));
    // The size is 2^32 + 16. Cut to a 32-bit DWORD it would read as 16, so a length check made
    // after the conversion would accept the file as a tiny image.
    ASSERT_EQ(truncate(path.c_str(), 0x100000010LL), 0);
    config.SetDownloadFilePath(folder.Wide("huge.bin"));
    EXPECT_EQ(config.LoadDownloadFile(), 0);
    EXPECT_EQ(config.m_pFileImage, nullptr);
    EXPECT_EQ(config.m_dwFileImageLen, 0u);
}

// ---------------------------------------------------------------------------
// The checksum and the flow buffers

TEST_F(Settings, TheChecksumIsTheUnsignedSumOfTheFileImage) {
    EXPECT_EQ(config.GetFileChecksum(), 0) << "no file image";
    // The sizes separate the ways a sum can go wrong. With signed bytes each 0xFF would count as
    // -1, and 0x20000 bytes give 33423360, far more than 16 bits can hold.
    for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{0x20000}}) {
        config.SetDownloadFilePath(folder.Write("ff.bin", std::vector<BYTE>(n, 0xFF)));
        ASSERT_EQ(config.LoadDownloadFile(), 1);
        EXPECT_EQ(config.GetFileChecksum(), static_cast<int>(255 * n)) << n;
    }
}

TEST_F(Settings, FlowBuffersKeepTheTwentyTwoBytesOnlyOnTheHubHost) {
    // One object is used for all hosts, starting with 0. The keep buffers made for host 0 must
    // therefore be gone, and their pointers null, after the call for host 1.
    for (int host : {0, 1, 2, 3, 4}) {
        config.SMHostType = host;
        ASSERT_EQ(config.AllocFlowBuffers(0x20000), 1) << host;
        EXPECT_EQ(config.m_pKeepBuffer1 != nullptr, host == 0) << host;
        EXPECT_EQ(config.m_pKeepBuffer2 != nullptr, host == 0) << host;
        ASSERT_NE(config.m_pReadBackBuffer1, nullptr);
        ASSERT_NE(config.m_pReadBackBuffer2, nullptr);
        // The whole length is there to write (the sanitizer build checks).
        std::memset(config.m_pReadBackBuffer1, 0, 0x20000);
        std::memset(config.m_pReadBackBuffer2, 0, 0x20000);
        if (host == 0) std::memset(config.m_pKeepBuffer2, 0, 22);
    }
}

// ---------------------------------------------------------------------------
// The default image

TEST_F(Settings, TheDefaultImageOfTheChipTypeReplacesTheDeviceImage) {
    UseChipType({{"Def Bin", "EEU_8101"}});
    config.m_strDevImagePath = folder.Write("dev.bin", Pattern(300));
    ASSERT_EQ(config.LoadDevImage(), 1);
    // A vendor area inside the old 300-byte image makes a pointer left over from it visible after
    // the replacement.
    config.m_pDevVendorArea = config.m_pDevImage + 8;

    config.LoadDefaultBin();
    HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(5302), L"BINARY");
    ASSERT_NE(resource, nullptr);
    // The resource memory belongs to the module and must not be freed, which is why the object
    // needs a copy of its own.
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, resource)));
    ASSERT_EQ(config.m_dwDevImageLen, 112u);
    ASSERT_NE(config.m_pDevImage, bytes) << "a copy the object owns";
    EXPECT_EQ(std::memcmp(config.m_pDevImage, bytes, 112), 0);
    EXPECT_EQ(config.m_pDevVendorArea, nullptr) << "until the image check runs again";
}

TEST_F(Settings, WithoutADefaultImageThePresentImageIsFilledWithFF) {
    struct Case {
        const char* what;
        bool chipType;
        const char* defBin;  // null: no key
    };
    const Case cases[] = {
        {"no chip-type description", false, nullptr},
        {"no Def Bin", true, nullptr},
        {"a Def Bin not in the map", true, "EEU_9999"},
        {"a Def Bin in another letter case", true, "eeu_8101"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts without a description, so the one set up by the row before cannot leak
        // in. Deleting a null pointer does nothing.
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        if (c.chipType) {
            if (c.defBin) UseChipType({{"Def Bin", c.defBin}});
            else UseChipType({});
        }
        // Loading again brings the pattern back. Otherwise the 0xFF bytes left by the previous row
        // would satisfy the check below.
        config.m_strDevImagePath = folder.Write("dev.bin", Pattern(50));
        ASSERT_EQ(config.LoadDevImage(), 1);
        // Taken before the call, to show that the fill happens in place and does not allocate a
        // new buffer.
        BYTE* image = config.m_pDevImage;
        config.LoadDefaultBin();
        EXPECT_EQ(config.m_pDevImage, image) << "the same buffer";
        ASSERT_EQ(config.m_dwDevImageLen, 50u);
        EXPECT_EQ(std::vector<BYTE>(image, image + 50), std::vector<BYTE>(50, 0xFF));
    }
    // Without an image nothing is made.
    CMpConfig empty;
    empty.LoadDefaultBin();
    EXPECT_EQ(empty.m_pDevImage, nullptr);
}

// A chip-type description that lists no chip-type INI has no default image
// to offer, whatever its values say.
TEST_F(Settings, ADescriptionWithoutListedFilesOffersNoDefaultImage) {
    g_pIcTypeIni = new CIcTypeIni;
    // The same value selects the 112-byte default image when the description is set up by
    // UseChipType. Here the length stays 20, so the value alone is not enough.
    g_pIcTypeIni->SetValue("Cabraflux Config", "Def Bin", "EEU_8101");
    config.m_strDevImagePath = folder.Write("dev.bin", Pattern(20));
    ASSERT_EQ(config.LoadDevImage(), 1);
    config.LoadDefaultBin();
    ASSERT_EQ(config.m_dwDevImageLen, 20u);
    EXPECT_EQ(config.m_pDevImage[0], 0xFF);
}

}  // namespace
