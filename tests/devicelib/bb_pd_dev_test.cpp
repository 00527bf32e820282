// The billboard PD device over the simulated chip behind a billboard
// device: IC status readings, bank choice, 256-byte pages with their
// progress, the three verifications, the I2C configuration and versions.
#include "devicelib/bb_pd_dev.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devicelib/bb_property.h"
#include "sim/firmware_image.h"
#include "tests/devicelib/bb_bench.h"

namespace devicelib_test {
namespace {

// Device calls go through the CRequestCMD singleton, which sends them over the property handed to
// it. The device is never given the property itself, so closing the property is enough to make the
// device's requests fail.
class BBPDDevTest : public BBBenchTest {
protected:
    // The dispatcher outlives the fixture, so it has to let go of the property before that member
    // is destroyed. After a test that ended with StopChip, this is a second un-init of the same
    // property.
    void TearDown() override {
        CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&property);
        BBBenchTest::TearDown();
    }
    // One registered billboard device "bb" with this chip, open on the
    // dispatcher at vendor-command level 1.
    void StartChip(const std::string& chip) {
        // The chip text is spliced in as raw JSON, so it must be a complete object; "{}" leaves
        // the simulated chip at its defaults.
        StartDevices(std::string(R"(, {"id": "bb", "kind": "billboard", "parent": "root", "port": 1,
            "registry": {"DeviceInterfaceGUID": ")") +
                     kBillboardGuidText + R"("}, "chip": )" + chip + "}");
        // The dispatcher needs the property before the device is opened, and the level request
        // needs the open device. Clearing the face and the log afterwards keeps this set-up
        // traffic out of the counts in the tests. A failing ASSERT leaves StartChip only, and the
        // calling test runs on.
        ASSERT_EQ(CRequestCMD::GetInstance()->ZH_InitProxyDriver(&property), 1);
        ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bb")), 0);
        ASSERT_EQ(CRequestCMD::GetInstance()->Qn_VdCmdEnable(1), 0);
        ClearFace("bb");
        log.Clear();
    }
    // Ends one chip so that a loop can start the next within the same test. The property and the
    // device object live on, so what the device remembers, such as its flash base, carries over to
    // the next case.
    void StopChip() {
        CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&property);
        sim::StopBench();
    }
    // The vendor setups with this bRequest.
    static std::vector<Bytes> Requests(BYTE request) {
        std::vector<Bytes> out;
        for (const Bytes& s : VendorSetups("bb"))
            if (s[1] == request) out.push_back(s);
        return out;
    }

    CBBProperty property;
    CBBPDDev device;
};

TEST_F(BBPDDevTest, IsDualBankChoosesTheBankThatIsNotRunning) {
    struct Case {
        const char* chip;
        bool dual;
        DWORD base;
        int bankLogged;
    };
    // The order matters: the third case expects 0x20000 only because the second, with bank 0
    // running, has just set it. The base belongs to the idle bank, so running bank 1 gives 0 and
    // running bank 0 gives 0x20000.
    const Case cases[] = {
        {R"({"dualBank": true, "runningBank": 1})", true, 0, 1},   // byte 13 = 02, byte 14 = 10
        {R"({"dualBank": true, "runningBank": 0})", true, 0x20000, 0},  // byte 14 = 00
        // Byte 13 = 00: false, and the base of the last dual-bank chip stays.
        {R"({"dualBank": false})", false, 0x20000, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        StartChip(c.chip);
        EXPECT_EQ(device.IsDualBank(), c.dual);
        EXPECT_EQ(device.FlashBase(), c.base);
        // A bankLogged of -1 stands for a chip on which the bank line must not appear at all.
        if (c.bankLogged >= 0) {
            EXPECT_EQ(log.Count("CBBPDDev::IsDualBank, In IsDualBank,bres is 1,m_dwFlashAddr 0x" +
                                    (c.base ? std::string("20000") : std::string("0")) +
                                    ",Current Code is Work On Bank " + std::to_string(c.bankLogged) + "\n",
                                LOG_LEVEL_DETAIL),
                      1);
        } else {
            EXPECT_EQ(log.CountHolding("In IsDualBank"), 0);
        }
        // One IsDualBank call costs exactly one status read, whichever way it answers.
        EXPECT_EQ(Requests(0x0C).size(), 1u);
        StopChip();
    }
}

TEST_F(BBPDDevTest, IsRomCodeReadsTheCodeByteOfTheICStatus) {
    struct Case {
        const char* chip;
        int result;
        const char* line;
    };
    // The result is 0 for ROM code and 1 for flash code; a status that cannot be read gives -1, as
    // the end of this test shows.
    const Case cases[] = {
        {R"({"code": "rom"})", 0, "CBBPDDev::IsRomCode, Current IC In Rom Code\n"},
        {R"({"code": "flash", "version": "0357"})", 1, "CBBPDDev::IsRomCode, Current IC In Flash Code\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        StartChip(c.chip);
        EXPECT_EQ(device.IsRomCode(), c.result);
        EXPECT_EQ(log.Count(c.line, LOG_LEVEL_DETAIL), 1);
        EXPECT_EQ(log.CountHolding("CBBPDDev::IsRomCode, Status:"), 4);
        StopChip();
    }
    StartChip(R"({"version": "0357"})");
    // The version word 0x0357 is printed byte by byte in decimal: the high byte is 3 and the low
    // byte 0x57 is 87, hence 3.87. The count of zero before the call shows that StartChip did not
    // write the line.
    EXPECT_EQ(log.Count("CBBPDDev::IsRomCode, In IsRomCode,byICStatus[0x0D]= 0,FW version is 3.87 \n"), 0);
    device.IsRomCode();
    EXPECT_EQ(log.Count("CBBPDDev::IsRomCode, In IsRomCode,byICStatus[0x0D]= 0,FW version is 3.87 \n",
                        LOG_LEVEL_DETAIL),
              1);
    WORD version = 0;
    EXPECT_TRUE(device.ReadFwVersion(version));
    EXPECT_EQ(version, 0x0357);
    // Without a device the status cannot be read.
    property.Qn_CloseDevice();
    EXPECT_EQ(device.IsRomCode(), -1);
    EXPECT_EQ(log.Count("CBBPDDev::IsRomCode, Get Status Fail\n", LOG_LEVEL_ERROR), 1);
    EXPECT_FALSE(device.ReadFwVersion(version));
}

TEST_F(BBPDDevTest, AnImageIsWrittenInPagesOf256BytesWithItsProgress) {
    StartChip(R"({"code": "rom"})");
    // 1000 bytes make three full pages and a last one of 232, so the short final page is covered
    // as well.
    Bytes image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 7 + 1);
    ASSERT_TRUE(device.WriteFlashEx(image));
    const std::vector<Bytes> writes = Requests(0xC8);
    ASSERT_EQ(writes.size(), 4u);
    const WORD at[] = {0, 256, 512, 768};
    const WORD length[] = {256, 256, 256, 232};
    // The address travels in bytes 2 and 3 and the length in bytes 6 and 7, low byte first. The
    // last page, at 768 = 0x0300 with 232 = 0xE8 bytes, therefore ends up as 00 03 and E8 00.
    for (std::size_t i = 0; i < writes.size(); ++i)
        EXPECT_EQ(writes[i], (Bytes{0x40, 0xC8, LOBYTE(at[i]), HIBYTE(at[i]), 0, 0, LOBYTE(length[i]), HIBYTE(length[i])}));
    EXPECT_EQ(ProgressReports(), (std::vector<int>{30, 40, 50}));
    // Percentages are cut, not rounded: 256 of 1000 bytes is 25.6 and shows as 25, 512 bytes is
    // 51.2 and shows as 51.
    EXPECT_EQ(RawCount("write flash complete 0%\r"), 1);
    EXPECT_EQ(RawCount("write flash complete 25%\r"), 1);
    EXPECT_EQ(RawCount("write flash complete 51%\r"), 1);
    EXPECT_EQ(RawCount("write flash complete 100%\n"), 1);
    EXPECT_EQ(RawCount("dwFlashAddr is 0x300\n"), 1);
    EXPECT_EQ(Flash(0, 1000), image);
    // The 24 bytes up to 1024 would complete the fourth page. They must stay erased, because the
    // last write may not be padded out to 256 bytes.
    EXPECT_EQ(Flash(1000, 24), Bytes(24, 0xFF)) << "nothing past the image";
    EXPECT_EQ(Chip()->VendorLevel(), 3);

    // Read back in pages, and compared.
    device.SetFwBuffer(image);
    ClearFace("bb");
    EXPECT_TRUE(device.CheckFlashWithCmp());
    EXPECT_EQ(Requests(0xD8).size(), 4u);
    Bytes other = image;
    // Byte 999 is the last one of the 232-byte page, so a comparison that skipped the short page
    // would miss this change.
    other[999] ^= 0x01;
    device.SetFwBuffer(other);
    EXPECT_FALSE(device.CheckFlashWithCmp());
    EXPECT_EQ(log.Count("CBBPDDev::CheckFlashWithCmp, check flash with compare return false\n", LOG_LEVEL_INFO), 1);
}

TEST_F(BBPDDevTest, AWriteTheChipRefusesEndsAtThatPage) {
    // Flash code on a single-bank chip: the chip cannot write the flash it
    // runs from.
    StartChip(R"({"code": "flash"})");
    const Bytes before = Flash(0, 1000);
    EXPECT_FALSE(device.WriteFlashEx(Bytes(1000, 0x00)));
    // The first refused page ends the loop: one write request instead of the four that 1000 bytes
    // would take.
    EXPECT_EQ(Requests(0xC8).size(), 1u);
    // The 30 is reported although the first page fails, so it says that writing began and not that
    // a page was stored.
    EXPECT_EQ(ProgressReports(), std::vector<int>{30});
    EXPECT_EQ(RawCount("write flash complete 100%\n"), 0);
    EXPECT_EQ(Flash(0, 1000), before);
}

TEST_F(BBPDDevTest, TheCrcCheckRetiresTheRunningBankOnlyWhenItPasses) {
    struct Case {
        int answer;
        bool result;
        Bytes retireWord;  // of bank 0, the running bank
    };
    // Only answer 2 counts as a pass; answer 1 is a completed check with a bad result.
    for (const Case& c : {Case{1, false, {0xFF, 0xFF}}, Case{2, true, {0x00, 0x00}}}) {
        SCOPED_TRACE(c.answer);
        StartChip(R"({"dualBank": true, "runningBank": 0, "faults": {"crcAnswer": )" + std::to_string(c.answer) +
                  "}}");
        // MP_CheckCRC is called after IsDualBank because that call sets the flash base, here
        // 0x20000 for the idle bank 1.
        ASSERT_TRUE(device.IsDualBank());
        ASSERT_EQ(device.FlashBase(), 0x20000u);
        ClearFace("bb");
        EXPECT_EQ(device.MP_CheckCRC(), c.result);
        EXPECT_EQ(Requests(0xF4), (std::vector<Bytes>{{0xC0, 0xF4, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}}));
        EXPECT_EQ(log.Count("CBBPDDev::MP_CheckCRC, Check CRC return is " + std::to_string(c.answer) + "\n"), 1);
        if (c.result) {
            // Bytes F0 7E give address 0x7EF0, without the 0x20000 base: the two zero bytes go to
            // bank 0, which is running, not to the bank just checked.
            EXPECT_EQ(Requests(0xC8), (std::vector<Bytes>{{0x40, 0xC8, 0xF0, 0x7E, 0x00, 0x00, 0x02, 0x00}}));
        } else {
            EXPECT_TRUE(Requests(0xC8).empty()) << "a bank that fails its check retires nothing";
        }
        EXPECT_EQ(Flash(0x7EF0, 2), c.retireWord);
        StopChip();
    }
}

TEST_F(BBPDDevTest, CheckFlashInFlashVerifiesTheWayTheICStatusAsks) {
    struct Case {
        const char* verify;
        BYTE request;  // the verification's own request
    };
    const Case cases[] = {{"isp", 0xD9}, {"crc", 0xF4}, {"readBack", 0xD8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verify);
        StartChip(std::string(R"({"dualBank": true, "runningBank": 0, "verify": ")") + c.verify + "\"}");
        ASSERT_TRUE(device.IsDualBank());
        // A good image in the bank not running.
        const Bytes image = sim::MakeStampedImage(0x8000, 5);
        ASSERT_TRUE(device.WriteFlashEx(image));
        device.SetFwBuffer(image);
        // The write's own requests are dropped here, so the counts below belong to the
        // verification alone.
        ClearFace("bb");
        EXPECT_TRUE(device.CheckFlashInFlash());
        EXPECT_FALSE(Requests(c.request).empty());
        // The two other methods must stay silent, which proves that one verification was chosen
        // and not several run in turn.
        for (BYTE other : {BYTE{0xD9}, BYTE{0xF4}, BYTE{0xD8}}) {
            if (other != c.request) {
                EXPECT_TRUE(Requests(other).empty()) << std::hex << int(other);
            }
        }
        EXPECT_EQ(log.Count("CBBPDDev::CheckFlashInFlash, check flash in flash return true\n", LOG_LEVEL_DETAIL), 1);
        StopChip();
    }
}

TEST_F(BBPDDevTest, TheI2CConfigurationByteIsTranslatedOnChip8152Only) {
    struct Case {
        const char* chipId;
        BYTE config;
        BYTE sent;  // wIndex low byte
    };
    // On other chips the byte is sent with bit 7 set: 3 becomes 0x83. On 8152 it is mapped first:
    // 3 gives 0x91, 1 and 2 both give 0x90, and 7 gives 0x82.
    const Case cases[] = {{"8152", 3, 0x91}, {"8152", 1, 0x90}, {"8152", 2, 0x90}, {"8152", 7, 0x82},
                          {"8153", 3, 0x83}, {"8100", 1, 0x81}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chipId << " " << int(c.config));
        StartChip(std::string(R"({"chipId": ")") + c.chipId + "\"}");
        EXPECT_EQ(device.I2CConfigImpl(0x12, 0x34, c.config), 0);
        // The first two arguments form one word, 0x1234, sent low byte first as 34 12.
        EXPECT_EQ(Requests(0xF6), (std::vector<Bytes>{{0x40, 0xF6, 0x34, 0x12, c.sent, 0x80, 0x00, 0x00}}));
        StopChip();
    }
    StartChip("{}");
    // The chip's PID decides the translation, so a PID that cannot be read ends the call with -1.
    property.Qn_CloseDevice();
    EXPECT_EQ(device.I2CConfigImpl(0x12, 0x34, 3), -1);
    EXPECT_EQ(log.Count("CBBPDDev::GetICPID, Get IC PID Fail\n", LOG_LEVEL_ERROR), 1);
}

TEST_F(BBPDDevTest, TheFileVersionIsReadFromTheImage) {
    Bytes image(0x8000, 0xFF);
    // The high byte comes first in the image, unlike the words in a setup packet: 01 23 reads as
    // 0x0123.
    image[0x7EF9] = 0x01;
    image[0x7EFA] = 0x23;
    device.SetFwBuffer(image);
    WORD version = 0;
    EXPECT_TRUE(device.GetFwFileVersion(version, 0));
    EXPECT_EQ(version, 0x0123);
    version = 7;
    // With 0x7EFA bytes the last index is 0x7EF9, so the second version byte is just missing. The
    // call fails and leaves the caller's 7 alone.
    device.SetFwBuffer(Bytes(0x7EFA, 0x01));
    EXPECT_FALSE(device.GetFwFileVersion(version, 0));
    EXPECT_EQ(version, 7);
    device.SetFwBuffer({});
    EXPECT_FALSE(device.GetFwFileVersion(version, 0));
}

TEST_F(BBPDDevTest, TheEraseNamesFlashTypeZero) {
    StartChip(R"({"code": "rom"})");
    // Zeros are written first so that the 0xFF found after the erase can only come from the erase.
    const Bytes image(512, 0x00);
    ASSERT_TRUE(device.WriteFlashEx(image));
    ClearFace("bb");
    EXPECT_TRUE(device.EraseFlashEx());
    EXPECT_EQ(Requests(0xE8), (std::vector<Bytes>{{0x40, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(Chip()->VendorLevel(), 1);
    EXPECT_EQ(Flash(0, 512), Bytes(512, 0xFF));
}

// The proxy transport carries the erase's own time-out (WinUSB would cut it
// to 10 s): a 20 s erase passes within its 30 s.
TEST_F(BBPDDevTest, TheEraseWaitsThirtySecondsOnTheProxyTransport) {
    StartDevices(R"(, {"id": "bbhub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8152",
        "chip": {"code": "rom", "chipEraseMs": 20000}})");
    ASSERT_EQ(CRequestCMD::GetInstance()->ZH_InitProxyDriver(&property), 1);
    ASSERT_EQ(property.Qn_OpenDeviceByDevInst(Dev("bbhub")), 0);
    // A hub-class part must have ended up on the second transport, the proxy; otherwise the
    // time-out below would not be the one under test.
    ASSERT_EQ(property.CurrentTransport(), property.Transports()[1].get());
    const std::uint64_t before = NowMs();
    EXPECT_TRUE(device.EraseFlashEx());
    EXPECT_GE(NowMs() - before, 20000u);
    // The chip's last entry is "done", so the erase ran to its end and was not merely given up by
    // the host.
    EXPECT_EQ(Chip("bbhub")->Trace().Entries().back().what, "done");
}

}  // namespace
}  // namespace devicelib_test
