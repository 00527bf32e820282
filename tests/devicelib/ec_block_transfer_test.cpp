// The EC block transfers end to end: CECMaster through CRequestCMD,
// CTpxProperty and the KovTpx driver into the bench's EC, whose SMBus master
// runs the transactions on a PD controller. What the chip holds and what the
// master and the EC received decide.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/devicelib/ec_master_bench.h"

namespace ectest {
namespace {

constexpr WORD kVid = 0xE4A2;

Bytes Image(std::size_t size) {
    Bytes image(size);
    std::uint32_t x = 7;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return image;
}

struct RoundTrip {
    Road road;
    bool burst;
    DWORD flagMethod;  // m_SubType: 0 ports, 1 memory
};

class EcRoundTripTest : public EcMasterTest, public ::testing::WithParamInterface<RoundTrip> {};

// Enable at level 3, erase the embedded flash, write a 4 KiB image in
// 29-byte units and read it back in 31-byte units.
TEST_P(EcRoundTripTest, AnImageWrittenIn29ByteUnitsReadsBackIn31ByteUnitsAndTheFlashHoldsIt) {
    const RoundTrip p = GetParam();
    StartEc();
    EC_CONFIG config = Config(p.road);
    config.m_ECBurst = p.burst;
    config.m_SubType = p.flagMethod;
    config.m_WriteFlagAtBegin = config.m_WriteFlagBeforeCheckStatus = config.m_WriteFlagAtGetReceviceBytes =
        config.m_WriteFlagAfterGetReceviceBytes = 1;
    config.m_CmdPortValue1 = 0x5F;
    config.m_DataPortValue1 = 0x01;
    config.m_MemoryAddr1 = kFlagMemory;
    config.m_MemoryValue1 = 0xA5;
    CECMaster& m = Make(config);
    const bool aligned = p.road == Road::Aligned;
    auto out = [&](BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeout) {
        return aligned ? m.EC_BlockOut64Align(kChip, type, address, data, length, timeout)
                       : m.EC_BlockOut(kChip, type, address, data, length, timeout);
    };
    auto in = [&](BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeout) {
        return aligned ? m.EC_BlockIn64Align(kChip, type, address, buffer, length, timeout)
                       : m.EC_BlockIn(kChip, type, address, buffer, length, timeout);
    };

    const BYTE level[3] = {0x01, 0x00, 0x00};
    ASSERT_EQ(out(0x01, kVid, level, 3, 100), 0);
    ASSERT_EQ(Chip()->VendorLevel(), 3);
    ASSERT_EQ(out(0x03, kVid, nullptr, 0, 30000), 0) << "erase of the embedded flash";

    const Bytes image = Image(4096);
    for (std::size_t at = 0; at < image.size(); at += 29) {
        const BYTE n = static_cast<BYTE>(std::min<std::size_t>(29, image.size() - at));
        ASSERT_EQ(out(0x04, static_cast<WORD>(at), image.data() + at, n, 100), 0) << "unit at " << at;
    }
    Bytes back(image.size(), 0);
    for (std::size_t at = 0; at < back.size(); at += 31) {
        const BYTE n = static_cast<BYTE>(std::min<std::size_t>(31, back.size() - at));
        ASSERT_EQ(in(0x24, static_cast<WORD>(at), back.data() + at, n, 50), 0) << "unit at " << at;
    }
    EXPECT_EQ(back, image);
    Bytes flash(image.size());
    Chip()->Flash(0).Read(0, flash);
    EXPECT_EQ(flash, image);
    EXPECT_TRUE(Records("ignored").empty()) << "no start came while the master was busy";
    EXPECT_TRUE(Records("refused").empty());
    if (p.road != Road::Aligned && p.flagMethod == 1) {
        Bytes flagRam(1);
        ASSERT_TRUE(sim::CurrentIoSpace()->ReadMemory(kFlagMemory, flagRam));
        EXPECT_EQ(flagRam[0], 0xA5) << "the flag write reached memory";
    }
}

std::vector<RoundTrip> RoundTrips() {
    std::vector<RoundTrip> rows;
    for (Road road : {Road::Ports, Road::Internal, Road::Mapped, Road::Aligned})
        for (bool burst : {false, true})
            for (DWORD method : {0u, 1u}) rows.push_back({road, burst, method});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Roads, EcRoundTripTest, ::testing::ValuesIn(RoundTrips()),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             return std::string(Name(info.param.road)) + (info.param.burst ? "_burst" : "_noburst") +
                                    "_flag" + std::to_string(info.param.flagMethod);
                         });

}  // namespace
}  // namespace ectest
