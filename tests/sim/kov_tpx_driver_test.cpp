// The simulated KovTpx driver: the record and output sizes it takes for each
// control code, where port and memory requests go, what it refuses, and its
// record of what arrived.
#include "sim/kov_tpx_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench_fixture.h"
#include "platform/device_io.h"
#include "platform/win_errors.h"
#include "sim/embedded_controller.h"

namespace {

using Bytes = std::vector<BYTE>;

// The codes run in steps of 4, so 0x223070 in the misfit table is the first one past kPci.
constexpr DWORD kPortWrite = 0x223044, kPortRead = 0x223048, kMemWrite = 0x22304C, kMemRead = 0x223050,
                kI2cWrite = 0x223054, kI2cRead = 0x223058, kSmbusWrite = 0x22305C, kSmbusRead = 0x223060,
                kSmbusMemWrite = 0x223064, kSmbusMemRead = 0x223068, kPci = 0x22306C;

// Lays out a 24-byte port record: the port number goes low byte first at offset 8, so 0x1066
// becomes 66 10 00 00, and the value sits at 16. Byte 1 has to hold 1; Wide puts 2 there and the
// driver refuses the record.
Bytes PortRecord(DWORD port, BYTE value = 0) {
    Bytes r(24, 0);
    r[1] = r[2] = 1;
    for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<BYTE>(port >> (8 * i));
    r[16] = value;
    return r;
}

// The address is at offset 8 and the length at 16, both low byte first, with the data from 20. Two
// data bytes thus make a 26-byte record whose last four bytes stay zero; without data it is the
// bare 24-byte header that a read takes.
Bytes MemoryRecord(DWORD address, DWORD length, const Bytes& data = {}) {
    // A write's data starts inside the header and the record runs 4 bytes past it.
    Bytes r(24 + data.size(), 0);
    for (int i = 0; i < 4; ++i) {
        r[8 + i] = static_cast<BYTE>(address >> (8 * i));
        r[16 + i] = static_cast<BYTE>(length >> (8 * i));
    }
    std::copy(data.begin(), data.end(), r.begin() + 20);
    return r;
}

// A block record is 44 bytes long whatever its length byte, at offset 4, says.
Bytes BlockRecord(BYTE length) {
    Bytes r(44, 0);
    r[4] = length;
    return r;
}

class KovTpxDriverTest : public benchtest::BenchTest {
protected:
    // The EC's RAM starts with 00 11 22 33 and appears in memory from 0xFE0B0000; the values the
    // tests read back come from there.
    void SetUp() override {
        Start(R"({"ec": {"ram": "00112233", "byteDelayUs": 0, "window": "FE0B0000"}})");
        file = driver->Open(0, 0, nullptr);
    }

    platform::IoResult Io(DWORD code, const Bytes& in, std::size_t outSize, Bytes* out = nullptr) {
        // Filled with 0xEE so that a byte the driver leaves unwritten can't pass for an answer of
        // 0x00 or 0xFF.
        Bytes buffer(outSize, 0xEE);
        auto result = file->IoControl(code, in, buffer);
        if (out) *out = buffer;
        return result;
    }

    std::shared_ptr<sim::KovTpxDriver> driver = std::make_shared<sim::KovTpxDriver>();
    std::shared_ptr<platform::IDeviceFile> file;
};

struct Misfit {
    const char* name;
    DWORD code;
    Bytes record;
    std::size_t outSize;
};

class KovTpxMisfit : public KovTpxDriverTest, public ::testing::WithParamInterface<Misfit> {};

// The refused request is still in the record, whole and once, so the record shows what arrived and
// not just what was carried out.
TEST_P(KovTpxMisfit, IsRefusedWithInvalidParameterAndRecorded) {
    const auto result = Io(GetParam().code, GetParam().record, GetParam().outSize);
    EXPECT_EQ(result.error, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(driver->Trace().Size(), 1u);
    EXPECT_EQ(driver->Trace().Entries()[0].bytes, GetParam().record);
}

Bytes Wide(Bytes r) {
    r[1] = 2;
    return r;
}

// Where a record is all zeros its length field is 0 too, so the 28-byte memory read asks for no
// output: length and output agree, and the record's size is the misfit.
INSTANTIATE_TEST_SUITE_P(
    Table, KovTpxMisfit,
    ::testing::Values(Misfit{"unknownCode", 0x223070, PortRecord(0x66), 0},
                      Misfit{"portWriteShort", kPortWrite, Bytes(23, 0), 0},
                      Misfit{"portWriteWithOutput", kPortWrite, PortRecord(0x62), 1},
                      Misfit{"portReadNoOutput", kPortRead, PortRecord(0x66), 0},
                      Misfit{"portReadTwoBytes", kPortRead, PortRecord(0x66), 2},
                      Misfit{"portWidthTwo", kPortRead, Wide(PortRecord(0x66)), 1},
                      Misfit{"memoryWriteLengthNotData", kMemWrite, MemoryRecord(0xFE0B0000, 4, {1, 2}), 0},
                      Misfit{"memoryWriteShortHeader", kMemWrite, Bytes(20, 0), 0},
                      Misfit{"memoryReadOutputNotLength", kMemRead, MemoryRecord(0xFE0B0000, 4), 3},
                      Misfit{"memoryReadLongRecord", kMemRead, Bytes(28, 0), 0},
                      Misfit{"blockWriteShort", kI2cWrite, Bytes(43, 0), 0},
                      Misfit{"blockWriteOver32", kSmbusWrite, BlockRecord(33), 0},
                      Misfit{"blockReadOutputNotLength", kSmbusRead, BlockRecord(8), 7},
                      Misfit{"pciShort", kPci, Bytes(255, 0), 24},
                      Misfit{"pciOutput", kPci, Bytes(256, 0), 16}),
    [](const auto& info) { return std::string(info.param.name); });

// Port 0x66 takes the read command and 0x62 its address, 3, then gives RAM byte 3. Port 0x1066
// shares its low byte with 0x66, so the driver must compare the whole number, or the last read
// would reach the EC.
TEST_F(KovTpxDriverTest, PortBytesReachTheEcAndAPortNobodyAnswersReadsFF) {
    ASSERT_EQ(Io(kPortWrite, PortRecord(0x66, 0x80), 0).error, 0u);
    ASSERT_EQ(Io(kPortWrite, PortRecord(0x62, 0x03), 0).error, 0u);
    Bytes out;
    ASSERT_EQ(Io(kPortRead, PortRecord(0x62), 1, &out).error, 0u);
    EXPECT_EQ(out, Bytes{0x33});
    ASSERT_EQ(Io(kPortRead, PortRecord(0x1066), 1, &out).error, 0u);
    EXPECT_EQ(out, Bytes{0xFF});
    EXPECT_EQ(sim::BenchEmbeddedController()->Trace().BytesOf("command"), (std::vector<Bytes>{{0x80}}));
}

TEST_F(KovTpxDriverTest, MemoryReachesOnlyTheMappedRanges) {
    ASSERT_EQ(Io(kMemWrite, MemoryRecord(0xFE0B0004, 2, {0xAB, 0xCD}), 0).error, 0u);
    EXPECT_EQ(sim::BenchEmbeddedController()->RamAt(0x05), 0xCD);
    Bytes out;
    ASSERT_EQ(Io(kMemRead, MemoryRecord(0xFE0B0002, 4), 4, &out).error, 0u);
    EXPECT_EQ(out, (Bytes{0x22, 0x33, 0xAB, 0xCD}));
    // Starts inside the window but would end at 0xFE0B0101, and the whole read is refused.
    EXPECT_EQ(Io(kMemRead, MemoryRecord(0xFE0B00FE, 4), 4).error, ERROR_INVALID_ADDRESS) << "past the window";
    EXPECT_EQ(Io(kMemWrite, MemoryRecord(0x1000, 1, {1}), 0).error, ERROR_INVALID_ADDRESS);
}

TEST_F(KovTpxDriverTest, BlockAndPciRequestsThatFitFailWithNoControllerBehindThem) {
    for (DWORD code : {kI2cWrite, kSmbusWrite, kSmbusMemWrite})
        EXPECT_EQ(Io(code, BlockRecord(32), 0).error, ERROR_NOT_SUPPORTED) << std::hex << code;
    for (DWORD code : {kI2cRead, kSmbusRead, kSmbusMemRead})
        EXPECT_EQ(Io(code, BlockRecord(8), 8).error, ERROR_NOT_SUPPORTED) << std::hex << code;
    EXPECT_EQ(Io(kPci, Bytes(256, 0), 24).error, ERROR_NOT_SUPPORTED);
    // Three writes, three reads and one PCI request: a request that fits and then fails is
    // recorded as well.
    EXPECT_EQ(driver->Trace().Size(), 7u);
}

}  // namespace
