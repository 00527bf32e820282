// The KovTpx functions and CTpxProperty on the simulated driver: the
// carried images install it, each function's record as the driver receives
// it, the writes too long for their record and a closed driver reaching
// nothing, and the property object's results and failure lines.
#include "devicelib/kov_tpx.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devicelib/msg.h"
#include "devicelib/tpx_property.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "sim/embedded_controller.h"
#include "sim/kov_tpx_driver.h"
#include "tests/devicelib/driver_bench.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<BYTE>;

// Adds a log capture to the driver bench and closes the driver after each test. Tests of the plain
// functions begin with Open(); tests of the property object start the machine themselves, or none
// at all, and leave the opening to the object.
class KovTpxTest : public drivertest::DriverBench {
protected:
    // CMsg is a singleton that outlives the test and is given the address of this member, so the
    // destructor has to take it off again before the capture is destroyed.
    KovTpxTest() { CMsg::GetInstance()->AddResponder(&log); }
    ~KovTpxTest() override { CMsg::GetInstance()->RemoveResponder(&log); }
    // Closes the driver before the base takes the bench down. It also runs after tests that have
    // closed the driver already or never opened it, so KovTpx_UnInit must cope with both.
    void TearDown() override {
        KovTpx_UnInit();
        DriverBench::TearDown();
    }
    // The machine has to be running before KovTpx_Init, which installs and opens the driver on it.
    void Open(const std::string& arch = "x64") {
        StartMachine(arch);
        ASSERT_EQ(KovTpx_Init(), 1) << GetLastError();
        ASSERT_NE(sim::RunningKovTpx(), nullptr);
    }
    // Needs a running driver, since the pointer is used unchecked; a test that has closed the
    // driver has to look at the pointer first.
    static std::vector<sim::TracedRequest> Received() { return sim::RunningKovTpx()->Trace().Entries(); }

    LogCapture log;
};

// Each pass starts a new machine and must end with the driver closed, or the next KovTpx_Init
// would find it already open and install nothing on the new machine.
TEST_F(KovTpxTest, TheCarriedImagesInstallTheDriverOnEveryMachineKindAndUnInitRemovesIt) {
    for (const std::string arch : {"x86", "x64", "arm64"}) {
        Open(arch);
        const PROXY_DRIVER_DESC& desc = KovTpx_Descriptor();
        EXPECT_EQ(desc.name, L"KovTpx");
        EXPECT_NE(desc.images[0], nullptr);
        EXPECT_NE(desc.images[1], nullptr);
        // The third slot is empty while the fourth is filled, so code that walks the images cannot
        // take the first null as the end.
        EXPECT_EQ(desc.images[2], nullptr);
        EXPECT_NE(desc.images[3], nullptr);
        EXPECT_EQ(ServiceState(L"KovTpx"), SERVICE_RUNNING) << arch;
        EXPECT_EQ(RefCount(L"KovTpx"), 1) << arch;
        // A second KovTpx_Init reports success without taking another reference, so one
        // KovTpx_UnInit is enough to remove the service.
        EXPECT_EQ(KovTpx_Init(), 1) << "already open";
        EXPECT_EQ(RefCount(L"KovTpx"), 1) << "no second handle";
        EXPECT_EQ(KovTpx_UnInit(), 1);
        // 0 is not a Windows service state (SERVICE_STOPPED is 1), so this expects more than a
        // stopped service.
        EXPECT_EQ(ServiceState(L"KovTpx"), 0u) << arch;
    }
}

// Builds an expected record that is zero except for the given fields, each a byte offset with its
// bytes, so a stray non-zero byte in the driver's record shows up too. Numbers are written low
// byte first and may drop their high zero bytes: {8, {3}} is a 3 at offset 8. Each field must lie
// inside size, as std::copy does not check.
Bytes Record(std::size_t size, std::initializer_list<std::pair<std::size_t, Bytes>> fields) {
    Bytes r(size, 0);
    for (const auto& [at, bytes] : fields) std::copy(bytes.begin(), bytes.end(), r.begin() + at);
    return r;
}

// One row: the call, the kind of request the driver should log, the exact bytes of its record and
// the call's return value. The result concerns only the call; the record must arrive even where
// the operation then fails.
struct Sent {
    const char* name;
    std::function<int()> call;
    const char* what;
    Bytes record;
    int result = 0;  // this bench maps no memory and has no PCH controller
};

// Separates the table from the plain tests: TEST_P uses this class and gets the row from
// GetParam(), while the TEST_F tests stay on the fixture without a parameter.
class KovTpxRecord : public KovTpxTest, public ::testing::WithParamInterface<Sent> {};

// At namespace scope, so the table's lambdas can use it without a capture; what the reads put here
// is not compared.
BYTE g_out[64];
const BYTE kData[4] = {0xA1, 0xB2, 0xC3, 0xD4};

TEST_P(KovTpxRecord, ReachesTheDriverByteForByte) {
    Open();
    EXPECT_EQ(GetParam().call(), GetParam().result);
    const auto received = Received();
    // Exactly one request also means that opening the driver leaves none in the trace.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].what, GetParam().what);
    EXPECT_EQ(received[0].bytes, GetParam().record);
}

// The I2C calls halve the address, so 0xD4 and 0xD5 both go out as 0x6A, while the SMBus calls
// send 0xD4 unchanged. In both, 0x3456 goes out as 56 34 at offset 2, the length at 4, 8000
// (0x1F40) as 40 1F at 8, and data from 12. A memory write has its data at 20 and grows with it:
// 28 bytes for 4, 64 for 40. Row names become part of the test names, so they must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, KovTpxRecord,
    ::testing::Values(
        Sent{"portWrite", [] { const BYTE v = 0x81; return KovTpx_PortWriteUCHAR(0x66, &v); }, "port-write",
             Record(24, {{1, {1, 1}}, {8, {0x66, 0, 0, 0}}, {16, {0x81}}}), 1},
        Sent{"portRead", [] { return KovTpx_PortReadUCHAR(0x1234, g_out); }, "port-read",
             Record(24, {{1, {1, 1}}, {8, {0x34, 0x12, 0, 0}}}), 1},
        Sent{"memoryWrite4", [] { return KovTpx_MmapWriteMem(0xFE0B0888, 0, kData, 4); }, "memory-write",
             Record(28, {{8, {0x88, 0x08, 0x0B, 0xFE}}, {16, {4}}, {20, {0xA1, 0xB2, 0xC3, 0xD4}}})},
        Sent{"memoryWrite40", [] { static const Bytes d(40, 0x5A); return KovTpx_MmapWriteMem(0x1000, 7, d.data(), 40); },
             "memory-write", [] {
                 // The 40 data bytes fill offsets 20 to 59; the last four bytes of the record stay
                 // zero.
                 Bytes r = Record(64, {{8, {0x00, 0x10}}, {12, {7}}, {16, {40}}});
                 std::fill(r.begin() + 20, r.begin() + 60, 0x5A);
                 return r;
             }()},
        Sent{"memoryRead", [] { return KovTpx_MmapReadMem(0xFE0B0010, 9, g_out, 8); }, "memory-read",
             Record(24, {{8, {0x10, 0, 0x0B, 0xFE}}, {12, {9}}, {16, {8}}})},
        Sent{"i2cWrite", [] { return KovTpx_I2CBlockWrite(0xD4, 0x12, 0x3456, kData, 4, 8000); }, "i2c-write",
             Record(44, {{0, {0x6A, 0x12, 0x56, 0x34, 4}}, {8, {0x40, 0x1F}}, {12, {0xA1, 0xB2, 0xC3, 0xD4}}})},
        Sent{"i2cRead", [] { return KovTpx_I2CBlockRead(0xD5, 0x80, 0, g_out, 32, 0); }, "i2c-read",
             Record(44, {{0, {0x6A, 0x80, 0, 0, 32}}})},
        Sent{"smbusWrite", [] { return KovTpx_SmbusBlockWrite(0xD4, 0x12, 0x3456, kData, 4, 8000); }, "smbus-write",
             Record(44, {{0, {0xD4, 0x12, 0x56, 0x34, 4}}, {8, {0x40, 0x1F}}, {12, {0xA1, 0xB2, 0xC3, 0xD4}}})},
        Sent{"smbusRead", [] { return KovTpx_SmbusBlockRead(0xD4, 0x80, 1, g_out, 2, 0); }, "smbus-read",
             Record(44, {{0, {0xD4, 0x80, 1, 0, 2}}})},
        Sent{"smbusMemWrite", [] { return KovTpx_SmbusMemBlockWrite(0xCC, 1, 2, kData, 1, 3); }, "smbus-mem-write",
             Record(44, {{0, {0xCC, 1, 2, 0, 1}}, {8, {3}}, {12, {0xA1}}})},
        Sent{"smbusMemRead", [] { return KovTpx_SmbusMemBlockRead(0xCC, 1, 2, g_out, 3, 4); }, "smbus-mem-read",
             Record(44, {{0, {0xCC, 1, 2, 0, 3}}, {8, {4}}})},
        Sent{"pci", [] { return KovTpx_ReadPciBaseAddress(0, 0x1F, 4, 0x11, 0x22, g_out); }, "pci",
             Record(256, {{0, {0, 0x1F, 4}}, {8, {0x11}}, {12, {0x22}}})}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the first length past each limit. The table sends 40 bytes of memory data, so 41 is
// refused here; the 44-byte bus record has 32 bytes left after its 12-byte header, so 33 is
// refused.
TEST_F(KovTpxTest, AWriteTooLongForItsRecordReachesNoDriver) {
    Open();
    const Bytes data(64, 0x11);
    // Cleared first, so that the code read afterwards must have been set by the call under test.
    SetLastError(0);
    EXPECT_EQ(KovTpx_MmapWriteMem(0x1000, 0, data.data(), 41), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The three functions share one signature, which lets a plain list of function pointers run
    // them through the same checks.
    for (auto write : {KovTpx_I2CBlockWrite, KovTpx_SmbusBlockWrite, KovTpx_SmbusMemBlockWrite}) {
        SetLastError(0);
        EXPECT_EQ(write(0xD4, 0, 0, data.data(), 33, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // 256 cut to a byte would be 0, so the read is refused instead of going out with no length.
    EXPECT_EQ(KovTpx_SmbusBlockRead(0xD4, 0, 0, g_out, 256, 0), 0) << "more than the length byte carries";
    EXPECT_TRUE(Received().empty());
}

TEST_F(KovTpxTest, WithTheDriverClosedEveryCallFailsWithPathNotFoundAndReachesNothing) {
    Open();
    ASSERT_EQ(KovTpx_UnInit(), 1);
    const BYTE v = 1;
    // The first lambda refers to the local v, which is fine because all the calls run before the
    // test returns.
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"PortWrite", [&] { return KovTpx_PortWriteUCHAR(0x66, &v); }},
        {"PortRead", [] { return KovTpx_PortReadUCHAR(0x66, g_out); }},
        {"MmapWrite", [] { return KovTpx_MmapWriteMem(0x1000, 0, kData, 4); }},
        {"MmapRead", [] { return KovTpx_MmapReadMem(0x1000, 0, g_out, 4); }},
        {"I2CWrite", [] { return KovTpx_I2CBlockWrite(0xD4, 0, 0, kData, 4, 0); }},
        {"I2CRead", [] { return KovTpx_I2CBlockRead(0xD4, 0, 0, g_out, 4, 0); }},
        {"SmbusWrite", [] { return KovTpx_SmbusBlockWrite(0xD4, 0, 0, kData, 4, 0); }},
        {"SmbusRead", [] { return KovTpx_SmbusBlockRead(0xD4, 0, 0, g_out, 4, 0); }},
        {"SmbusMemWrite", [] { return KovTpx_SmbusMemBlockWrite(0xD4, 0, 0, kData, 4, 0); }},
        {"SmbusMemRead", [] { return KovTpx_SmbusMemBlockRead(0xD4, 0, 0, g_out, 4, 0); }},
        {"Pci", [] { return KovTpx_ReadPciBaseAddress(0, 0, 0, 0, 0, g_out); }},
    };
    for (const auto& [name, call] : calls) {
        SetLastError(0);
        EXPECT_EQ(call(), 0) << name;
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << name;
    }
    // After closing there may be no running driver at all, so a null pointer passes here as well
    // as an empty trace.
    auto driver = sim::RunningKovTpx();
    EXPECT_TRUE(!driver || driver->Trace().Size() == 0);
}

// ---- The property object ----

TEST_F(KovTpxTest, ThePropertyReachesPortsAndMemoryAndReturnsTheDriversError) {
    // Starts only the machine; InitProxyDriver does the installing that Open() does for the other
    // tests.
    StartMachine("x64");
    CTpxProperty property;
    ASSERT_EQ(property.InitProxyDriver(), 1);
    EXPECT_EQ(log.Count("CTpxProperty::InitProxyDriver, KovTpx Init 1\n", 1), 1);
    BYTE value = 0;
    // The property object returns 0 for success and an error code otherwise, the reverse of the
    // KovTpx functions below it, which return 1 for success and 0 for failure.
    EXPECT_EQ(property.Qn_ReadPortUCHAR(0x66, &value), 0);
    EXPECT_EQ(value, 0xFF) << "no EC on this bench";
    EXPECT_EQ(property.Qn_WritePortUCHAR(0x66, 0x80), 0);
    BYTE four[4];
    // ERROR_INVALID_ADDRESS is 487, the number expected in the log lines below: the driver's error
    // is both returned and logged.
    EXPECT_EQ(property.Qn_MmapReadMemory(0x1000, four, 4), static_cast<int>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(property.Qn_MmapWriteMemory(0x2000, four, 4), static_cast<int>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(log.Count("CTpxProperty::Qn_MmapReadMemory, KovTpx_MmapReadMem dwAddr=0x1000, dwLen=0x4 fail. "
                        "GetLastError: 487\n",
                        3),
              1);
    // The wording differs from the read's line, with the address printed here without 0x. The
    // expected text has to follow each message exactly.
    EXPECT_EQ(log.Count("CTpxProperty::Qn_MmapWriteMemory, KovTpx_MmapWriteMem dwAddr=2000, dwLen=0x4 fail. "
                        "GetLastError: 487\n",
                        3),
              1);
    EXPECT_EQ(property.ZH_UnInitProxyDriver(), 1);
    EXPECT_EQ(property.Qn_WritePortUCHAR(0x66, 0x80), static_cast<int>(ERROR_PATH_NOT_FOUND))
        << "a request never made does not read as 0";
    // This message prints the error in hexadecimal, where the memory messages use decimal.
    EXPECT_EQ(log.Count("CTpxProperty::Qn_WritePortUCHAR, KovTpx_PortWriteUCHAR dwAddr=0x66, val=0x80 fail. "
                        "GetLastError: 0x3\n",
                        3),
              1);
    EXPECT_EQ(property.Qn_ReadPortUCHAR(0x62, &value), static_cast<int>(ERROR_PATH_NOT_FOUND));
}

// Calls through the IPropertyEx interface with no machine started. The USB operations answer -1,
// which a caller can tell from the 0 that means success, and the two yes-or-no questions answer 0.
TEST_F(KovTpxTest, UsbOperationsKeepTheirDefaultsOnThisRoad) {
    CTpxProperty property;
    IPropertyEx& p = property;
    BYTE setup[8] = {};
    DWORD speed = 0;
    EXPECT_EQ(p.Qn_OpenDeviceByDevInst(1), -1);
    EXPECT_EQ(p.Qn_CloseDevice(), -1);
    EXPECT_EQ(p.Qn_SendVDCmd(0x40, 2, 1, 0xE4A2, nullptr, 0, 5000), -1);
    EXPECT_EQ(p.Qn_CtlPipeNoDataOut(setup), -1);
    EXPECT_EQ(p.Qn_CtlPipeOut(setup, g_out), -1);
    EXPECT_EQ(p.Qn_CtlPipeIn(setup, g_out), -1);
    EXPECT_EQ(p.Qn_GetSpeed(&speed), -1);
    EXPECT_EQ(p.IsBBDevice(1), 0);
    EXPECT_EQ(p.Qn_IsKvHid(1), 0);
}

TEST_F(KovTpxTest, ADriverThatCannotBeInstalledFailsTheInitialisation) {
    // The extra text begins with a comma because it continues the machine's JSON description after
    // the fields already there.
    StartMachine("x64", R"(, "scmAccess": false)");
    CTpxProperty property;
    EXPECT_EQ(property.InitProxyDriver(), 0);
    // The result is logged on failure too, with 0 in place of 1, and a separate failure line
    // follows it.
    EXPECT_EQ(log.Count("CTpxProperty::InitProxyDriver, KovTpx Init 0\n", 1), 1);
    EXPECT_EQ(log.Count("CTpxProperty::InitProxyDriver, KovTpx Init Fail\n", 3), 1);
}

}  // namespace
