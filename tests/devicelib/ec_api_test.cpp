// The EC family end to end: its life cycle over the simulated KovTpx and
// the bench's EC, the forwarders, and the PCH I2C and SMBus controllers and
// PCI base addresses behind the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "devicelib/ec_api.h"
#include "devicelib/kov_tpx.h"
#include "sim/kov_tpx_driver.h"
#include "sim/pch_controllers.h"
#include "tests/devicelib/ec_master_bench.h"

namespace ectest {
namespace {

// "info.txt", where the file log writes, beside the program file.
std::string InfoTxt() {
    // The buffer starts as zeros, and a failed lookup returns an empty string, so a caller that
    // takes size() as its starting point gets 0.
    char path[MAX_PATH] = {};
    if (!GetModulePathA(path)) return {};
    std::string file(path);
    // find_last_of gives npos when the path has no slash; npos + 1 wraps to 0, the directory part
    // becomes empty and the name is plain "info.txt".
    file = file.substr(0, file.find_last_of('/') + 1) + "info.txt";
    // Binary mode keeps the "\r\n" endings that the tests search for. A file that does not open
    // yields an empty string, because the stream iterator then starts at its end.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes one character after each hit, not after the whole match, so overlapping hits
// count too: "aa" occurs twice in "aaa". The part must not be empty, since an empty one matches at
// each position.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A property object of another family: records what is asked of it.
class OtherFamily : public IPropertyEx {
public:
    // The comma operator counts the call and then yields the result. The tests add uninits and
    // closes together and expect 0, which proves that neither was called.
    int InitProxyDriver() override { return ++inits, 1; }
    int ZH_UnInitProxyDriver() override { return ++uninits, 1; }
    int Qn_CloseDevice() override { return ++closes, 0; }
    // The port is ignored and 0x5A is always stored, so a read through the dispatcher that yields
    // 0x5A shows that this object is the current one.
    int Qn_ReadPortUCHAR(DWORD, BYTE* value) override { return *value = 0x5A, 0; }
    int inits = 0, uninits = 0, closes = 0;
};

// The functions under test are free functions whose state outlives a single call, so this fixture
// releases that state after each test. Tests that never call Init rely on EC_UnInitDevice being
// callable without it.
class EcApiTest : public devicelib_test::BenchTest {
protected:
    // The EC side goes down first, while the simulated bench it talks to still stands; the base
    // class then removes the bench.
    void TearDown() override {
        EC_UnInitDevice();
        devicelib_test::BenchTest::TearDown();
    }
    // Every initialisation drops the observers, so the capture follows it.
    BYTE Init(const EC_CONFIG& config, BYTE logSwitch = 0) {
        // Lines printed during initialisation come before the capture is attached and never reach
        // log. Tests that care about them pass logSwitch 1 and read info.txt instead. The capture
        // is attached after a failed initialisation as well.
        const BYTE result = EC_InitDevice(logSwitch, config);
        CMsg::GetInstance()->AddResponder(&log);
        return result;
    }
    static std::shared_ptr<sim::EcSmbusMaster> Master() { return sim::BenchEcSmbusMaster(); }
    // Virtual time, cut to whole milliseconds: 1999 microseconds read as 1.
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }
};

TEST_F(EcApiTest, InitInstallsTheDriverAndBuildsTheMaster) {
    Start(EcBench());
    ASSERT_EQ(Init(Config(Road::Mapped)), 1);
    ASSERT_NE(sim::RunningKovTpx(), nullptr);
    const BYTE on = 0x01;
    EXPECT_EQ(EC_BlockOut(kChip, 0x01, 0xE4A2, &on, 1, 100), 0);
    ASSERT_EQ(Master()->Trace().BytesOf("write-block").size(), 1u);
    // The record is slave, command, address with its low byte first (0xE4A2 becomes A2 E4), length
    // 1, then the data byte.
    EXPECT_EQ(Master()->Trace().BytesOf("write-block")[0], (Bytes{kChip, 0x01, 0xA2, 0xE4, 0x01, 0x01}));
    BYTE value = 0;
    EXPECT_EQ(Qn_ReadPortUCHAR(0x66, &value), 0);

    EC_UnInitDevice();
    // The two layers report in opposite senses: the dispatcher gives 0 for success and -1 for
    // failure, while KovTpx_PortReadUCHAR gives 0 for failure. Checking both shows that each layer
    // was taken down, not just the upper one.
    EXPECT_EQ(Qn_ReadPortUCHAR(0x66, &value), -1) << "the dispatcher holds no property object";
    EXPECT_EQ(KovTpx_PortReadUCHAR(0x66, &value), 0) << "the driver is closed";
    EXPECT_EQ(EC_BlockOut(kChip, 0x01, 0xE4A2, &on, 1, 100), EC_TRANSFER_FAILED);
}

TEST_F(EcApiTest, InitTwiceTakesTheDriverDownAndUpAndLogsTheConfigurationTwice) {
    Start(EcBench());
    // The log file grows across tests and runs, so its size is noted first and only the text added
    // after that point is searched.
    const std::size_t before = InfoTxt().size();
    ASSERT_EQ(Init(Config(Road::Mapped), 1), 1);
    const auto first = sim::RunningKovTpx();
    ASSERT_EQ(Init(Config(Road::Mapped), 1), 1);
    EXPECT_NE(sim::RunningKovTpx(), first) << "the driver was stopped and started again";
    const std::string added = InfoTxt().substr(before);
    // This text stops before the version, which varies; the two below include the line ending, so
    // a longer value such as 0x660 would not match.
    EXPECT_EQ(Occurrences(added, "EC_InitDevice, In EC_InitDriver lib Version is:"), 2u);
    EXPECT_EQ(Occurrences(added, "CECMaster::CECMaster, m_CmdPortAddr:0x66\r\n"), 2u);
    EXPECT_EQ(Occurrences(added, "CECMaster::CECMaster, m_EC8byteData:0\r\n"), 2u);
    const BYTE on = 0x01;
    // A transfer after the second initialisation shows that the rebuilt master uses the new driver
    // and not the stopped one.
    EXPECT_EQ(EC_BlockOut(kChip, 0x01, 0xE4A2, &on, 1, 100), 0);
}

TEST_F(EcApiTest, AnAlignedConfigurationWhoseProtocolStaysBusyFailsAfterHalfASecond) {
    // Protocol register 0 of the window reads 0x0A, and no master clears it.
    Start(R"({"ec": {"window": "FE0B0000", "ram": "0A"}})");
    const std::size_t before = InfoTxt().size();
    const auto start = NowMs();
    EXPECT_EQ(Init(Config(Road::Aligned), 1), 0);
    // Both stamps are cut to whole milliseconds, so their difference can fall just short of the
    // true span; 499 leaves room for that. The upper bound shows that the wait is not repeated.
    EXPECT_GE(NowMs() - start, 499u);
    EXPECT_LT(NowMs() - start, 600u);
    const std::string added = InfoTxt().substr(before);
    EXPECT_EQ(Occurrences(added, "EC_InitDevice, 64BitAlign,First Check EC Protocol\r\n"), 1u);
    EXPECT_EQ(Occurrences(added, "CECMaster::CheckECProtocol64Align, Check EC Protocol Regitser Value is 0xa\r\n"), 1u);
    EXPECT_EQ(Occurrences(added, "EC_InitDevice, Check EC Protocol Regitser Value is not equal to 0x0\r\n"), 1u);
    // A failed initialisation leaves the driver running, so TearDown's EC_UnInitDevice is needed
    // after a result of 0 too.
    EXPECT_NE(sim::RunningKovTpx(), nullptr) << "the driver opened all the same";
}

TEST_F(EcApiTest, UnInitWithoutInitOnlyClearsTheObservers) {
    Start(EcBench());
    OtherFamily other;
    CRequestCMD* cmd = CRequestCMD::GetInstance();
    // The other object is made current without EC_InitDevice, so EC_UnInitDevice finds nothing of
    // its own to release.
    cmd->ZH_InitProxyDriver(&other);
    // The listener is a local object. EC_UnInitDevice drops it from the observers before it goes
    // out of scope, and the line printed afterwards checks just that.
    LogCapture listener;
    CMsg::GetInstance()->AddResponder(&listener);
    EC_UnInitDevice();
    CMsg::GetInstance()->PrintLog(1, "After", "line\n");
    EXPECT_TRUE(listener.lines.empty());
    EXPECT_EQ(other.uninits + other.closes, 0);
    BYTE value = 0;
    EXPECT_EQ(Qn_ReadPortUCHAR(0x66, &value), 0);
    EXPECT_EQ(value, 0x5A) << "the dispatcher still holds the other object";
    // other lives on the stack, so it must leave the dispatcher before the test returns and
    // TearDown runs.
    cmd->ZH_UnInitProxyDriver(&other);
}

TEST_F(EcApiTest, UnInitLeavesAFamilyInitialisedSinceCurrentAndOpen) {
    Start(EcBench());
    ASSERT_EQ(Init(Config(Road::Mapped)), 1);
    OtherFamily other;
    CRequestCMD* cmd = CRequestCMD::GetInstance();
    // This replaces the EC's property object as the current one, so EC_UnInitDevice must release
    // its own driver without touching the dispatcher's new object.
    cmd->ZH_InitProxyDriver(&other);
    EC_UnInitDevice();
    EXPECT_EQ(other.uninits + other.closes, 0);
    BYTE value = 0;
    EXPECT_EQ(Qn_ReadPortUCHAR(0x66, &value), 0);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(KovTpx_PortReadUCHAR(0x66, &value), 0) << "the EC's own driver handle was released";
    cmd->ZH_UnInitProxyDriver(&other);
}

TEST_F(EcApiTest, WriteGeneralECFlageRegGivesZeroWhenEveryWaitRanOut) {
    Start(R"({"ec": {"faults": {"ibfStuck": true}}})");
    ASSERT_EQ(Init(Config(Road::Ports)), 1);
    // The call gives 0 although the input buffer never frees, so a caller learns of the expired
    // waits from the log and not from the result.
    EXPECT_EQ(WriteGeneralECFlageReg(0x66, 0x62, 0x5A, 0x01), 0);
    EXPECT_EQ(log.Count("WriteGeneralECFlageReg, WriteGeneralECFlageReg :0x66  0x62 0x5a 0x1\n", LOG_LEVEL_ERROR), 1);
    EXPECT_GT(log.lines.size(), 1u) << "the waits ran out and said so";
}

TEST_F(EcApiTest, ForwardersWithoutAMasterFailAndTouchNothing) {
    Start(EcBench());
    BYTE buffer[32] = {};
    // Init was never called here. Each forwarder has to answer before it uses a master, whatever
    // its arguments.
    EXPECT_EQ(EC_BlockIn(kChip, 0x3A, 0, buffer, 20, 100), EC_TRANSFER_FAILED);
    EXPECT_EQ(EC_VEXBlockOut(kChip, 0x04, 0, buffer, 8, 0), EC_TRANSFER_FAILED);
    EXPECT_EQ(EC_OzenCmd3Write(1, 2, 3, 4), EC_TRANSFER_FAILED);
    EXPECT_EQ(EC_UpDateRegAddr(0xFE0B0000), EC_TRANSFER_FAILED);
    EXPECT_EQ(PCHI2C_BlockRead(kChip, 0x3A, 0, buffer, 20, 0), EC_TRANSFER_FAILED);
    EXPECT_EQ(Qn_ReadPortUCHAR(0x66, buffer), -1) << "the port functions keep the dispatcher's result";
    EXPECT_EQ(sim::RunningKovTpx(), nullptr) << "no driver was ever started";
    EXPECT_TRUE(sim::BenchEmbeddedController()->Trace().Entries().empty());
}

// ---- The PCH controllers ----

constexpr const char* kPchBench = R"({"ec": {}, "pch": {
    "i2c": [{"address": "D4", "code": "rom"}],
    "smbus": [{"address": "D4", "code": "rom"}],
    "pci": [{"bus": 0, "device": 21, "function": 0, "bases": ["FE020000", "4010000000"]}]}})";

// One row per pair of PCH functions. They share their signatures, so the same test bodies run over
// each pair through these pointers.
struct PchRoad {
    const char* name;
    int (*write)(BYTE, BYTE, WORD, const BYTE*, DWORD, DWORD);
    int (*read)(BYTE, BYTE, WORD, BYTE*, DWORD, DWORD);
    const char* writeCode;
    BYTE recordSlave;  // as the driver's record carries 0xD4
    // Selects the simulated controller in which Chip() looks for the slave; it must match the
    // controller that the functions drive.
    bool i2c;
};

class EcPchTest : public EcApiTest, public ::testing::WithParamInterface<PchRoad> {
protected:
    std::shared_ptr<sim::PdController> Chip() const {
        auto pch = sim::BenchPch();
        auto& controller = GetParam().i2c ? *pch->i2c : *pch->smbus;
        // The cast gives null when the address has no slave or one of another type.
        return std::dynamic_pointer_cast<sim::PdController>(controller.Bus().SlaveAt(0xD4));
    }
};

TEST_P(EcPchTest, TransfersReachTheSlaveAndCarryAFlashUnitBothWays) {
    const PchRoad& road = GetParam();
    Start(kPchBench);
    ASSERT_EQ(Init(Config(Road::Ports)), 1);
    const BYTE enable[] = {0x01, 0x00, 0x00};
    // The enable comes before the flash write because the chip refuses flash commands without it.
    EXPECT_EQ(road.write(0xD4, 0x01, 0xE4A2, enable, 3, 8000), 0);
    const auto records = sim::RunningKovTpx()->Trace().BytesOf(road.writeCode);
    ASSERT_EQ(records.size(), 1u);
    // The I2C road carries the address without its lowest bit, 0xD4 >> 1 = 0x6A; both SMBus roads
    // pass 0xD4 unchanged.
    EXPECT_EQ(records[0][0], road.recordSlave);
    EXPECT_EQ(Chip()->Trace().BytesOf("write")[0], (Bytes{0x01, 0xA2, 0xE4, 0x03, 0x01, 0x00, 0x00}));

    Bytes data(29);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(0x30 + i);
    EXPECT_EQ(road.write(0xD4, 0x04, 0x0100, data.data(), 29, 0), 0);
    Bytes flash(29);
    ASSERT_TRUE(Chip()->Flash(0).Read(0x100, flash));
    EXPECT_EQ(flash, data);
    Bytes read(31, 0);
    EXPECT_EQ(road.read(0xD4, 0x24, 0x0100, read.data(), 31, 0), 0);
    // 31 bytes were read but 29 written, so the last two are left out of the comparison.
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 29), data);

    // A slave that refuses (no vendor commands after a reset) or is not there.
    EXPECT_EQ(road.write(0xD6, 0x04, 0x0100, data.data(), 29, 0), EC_TRANSFER_FAILED);
    EXPECT_EQ(road.read(0xD4, 0x24, 0x8000, read.data(), 64, 0), EC_TRANSFER_FAILED);
}

TEST_P(EcPchTest, AClosedDriverOrAnOversizedWriteFailsWithNoRequest) {
    const PchRoad& road = GetParam();
    Start(kPchBench);
    ASSERT_EQ(Init(Config(Road::Ports)), 1);
    const Bytes big(33, 0x11);
    EXPECT_EQ(road.write(0xD4, 0x04, 0, big.data(), 33, 0), EC_TRANSFER_FAILED);
    // Initialising on the ports road leaves no driver requests either, so the trace can be
    // expected empty without clearing it first.
    EXPECT_TRUE(sim::RunningKovTpx()->Trace().Entries().empty());
    const auto driver = sim::RunningKovTpx();
    // Closes the driver beneath the EC layer, which still has its master. The driver was fetched
    // beforehand so that its trace can still be read.
    KovTpx_UnInit();
    BYTE read[20];
    EXPECT_EQ(road.read(0xD4, 0x3A, 0, read, 20, 0), EC_TRANSFER_FAILED);
    EXPECT_TRUE(driver->Trace().Entries().empty());
    EXPECT_TRUE(Chip()->Trace().Entries().empty());
}

// The third field of the name list becomes part of the test name, so names must be unique and
// alphanumeric. Both SMBus rows use the same simulated controller and differ in the driver request
// they produce.
INSTANTIATE_TEST_SUITE_P(
    Roads, EcPchTest,
    ::testing::Values(PchRoad{"i2c", PCHI2C_BlockWrite, PCHI2C_BlockRead, "i2c-write", 0x6A, true},
                      PchRoad{"smbus", PCHSmbus_BlockWrite, PCHSmbus_BlockRead, "smbus-write", 0xD4, false},
                      PchRoad{"smbusMem", PCHSmbus_MemBlockWrite, PCHSmbus_MemBlockRead, "smbus-mem-write", 0xD4,
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EcApiTest, ThePciTableComesBackInTwentyFourBytes) {
    Start(kPchBench);
    ASSERT_EQ(Init(Config(Road::Ports)), 1);
    std::uint64_t bases[30];
    // The 0xEE filling tells bytes that were written from bytes left alone: bases[2] must turn to
    // zero and bases[3] must stay as it is.
    std::memset(bases, 0xEE, sizeof bases);
    EXPECT_EQ(PCHI2C_GetBaseAddress(0, 21, 0, 7, 0, reinterpret_cast<BYTE*>(bases)), 0);
    EXPECT_EQ(bases[0], 0xFE020000u);
    // This base needs more than 32 bits, so a truncated copy would show.
    EXPECT_EQ(bases[1], 0x4010000000u);
    EXPECT_EQ(bases[2], 0u);
    EXPECT_EQ(bases[3], 0xEEEEEEEEEEEEEEEEu) << "nothing past the 24 bytes";
    EXPECT_EQ(PCHI2C_GetBaseAddress(0, 22, 0, 0, 0, reinterpret_cast<BYTE*>(bases)), EC_TRANSFER_FAILED);
    const auto pci = sim::RunningKovTpx()->Trace().BytesOf("pci");
    // The failed lookup of device 22 also reached the driver, hence two requests; an earlier
    // refusal would have left one.
    ASSERT_EQ(pci.size(), 2u);
    EXPECT_EQ(pci[0][8], 7) << "the parameters go through";
}

}  // namespace
}  // namespace ectest
