// The SMBus flash class: the settings its constructor takes, the CC tool
// gate and the hub status rules of its ROM-mode open, the HID bridge open,
// the version fields, the EC register base from the Super I/O ports, and
// where a firmware file keeps its version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/messages.h"
#include "devicelib/ec_api.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

// Both kinds count, so a test that expects no status also fails on a success message; other
// messages are passed over.
bool IsStatus(const Posted& p) { return p.message == WM_SHOW_ERROR || p.message == WM_SHOW_SUCCESS; }

std::vector<Posted> Statuses(const std::vector<Posted>& posted) {
    std::vector<Posted> out;
    for (const Posted& p : posted)
        if (IsStatus(p)) out.push_back(p);
    return out;
}

// ---- Settings ----

class SmClassSettings : public EngineTest {};

TEST_F(SmClassSettings, TheConstructorTakesTheChipTypesValuesOverItsPresets) {
    // An empty list overrides nothing, so the values checked up to the next UseChipType are the
    // ones that hold without settings.
    UseChipType({});
    CDevFlow* flow = Create(FLASH, SM);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->m_nSlaveAddr, 0xCC);
    EXPECT_EQ(flow->m_nSubDevRomAddr, 0xD4);
    EXPECT_EQ(flow->m_nSubDevFlashAddr, 0xD4);
    EXPECT_EQ((Bytes{flow->m_byPchSmHostBus, flow->m_byPchSmHostDev, flow->m_byPchSmHostFunc}), (Bytes{0, 0x1F, 3}));
    EXPECT_EQ(flow->FlashType, 1) << "the getter's own default: the external SPI flash";
    EXPECT_EQ(flow->SMHostType, 0);
    EXPECT_EQ(flow->m_nRepeatCount, 1);
    EXPECT_EQ(flow->m_nIcPid, 0x8150);
    EXPECT_EQ(flow->m_nCheckIcStatusVidValue, 0xE4A2);
    EXPECT_EQ(flow->m_nV518IdleTime, 1000);
    EXPECT_EQ(flow->m_nBlkStatusCheck, 128);

    // The values are text, and numbers are taken both as hexadecimal, 0x90, and as decimal, 20. SM
    // Bus Slave Addr Rom changes m_nSubDevRomAddr alone, so m_nSubDevFlashAddr stays at 0xD4.
    UseChipType({{"SMBUS Host Type", "2"}, {"SM Bus Slave Addr", "0xD0"}, {"SM Bus DL Mode", "1"},
                 {"SM Bus Slave Addr Rom", "0x90"}, {"PCH SM Host Dev", "0x1E"}, {"Flash Type", "0"},
                 {"Check IC PID", "1"}, {"IC PID", "0x8140"}, {"V518 idle time", "20"}});
    flow = Create(FLASH, SM);
    EXPECT_EQ(flow->SMHostType, 2);
    EXPECT_EQ(flow->m_nSlaveAddr, 0xD0);
    EXPECT_EQ(flow->m_dwSMBusDLMode, 1);
    EXPECT_EQ(flow->m_nSubDevRomAddr, 0x90);
    EXPECT_EQ(flow->m_nSubDevFlashAddr, 0xD4);
    EXPECT_EQ(flow->m_byPchSmHostDev, 0x1E);
    EXPECT_EQ(flow->FlashType, 0);
    EXPECT_EQ(flow->m_bCheckIcPid, 1);
    EXPECT_EQ(flow->m_nIcPid, 0x8140);
    EXPECT_EQ(flow->m_nV518IdleTime, 20);

    // The CC line always goes through the hub.
    flow = Create(FLASH, CC);
    EXPECT_EQ(dynamic_cast<CFlashInfo_SM*>(flow) != nullptr, true);
    // The chip type still asks for host type 2 here, so the 0 shows that the CC line overrides the
    // setting.
    EXPECT_EQ(flow->SMHostType, 0);
}

// ---- Version words of firmware files ----

class VersionWords : public EngineTest {
protected:
    CFlashInfo& Flash() {
        UseChipType({});
        return dynamic_cast<CFlashInfo&>(*Create(FLASH, SM));
    }
    // A file whose bytes say where they are: the word at n is n's low byte
    // pair, so each version address reads back its own word.
    std::wstring File(const std::string& name, std::size_t length, DWORD at, WORD word) {
        // The file is zero except for one word, stored high byte first, so a read at an address
        // clear of it gives 0. When the two bytes do not both fit, the file stays all zero: with
        // length 0x7EFA and address 0x7EF9 the low byte would fall just past the end.
        Bytes bytes(length, 0);
        if (at + 1 < length) {
            bytes[at] = HIBYTE(word);
            bytes[at + 1] = LOBYTE(word);
        }
        return program.Write(name, bytes);
    }
    ProgramFolder program;
};

TEST_F(VersionWords, TheChipIdChoosesTheAddressAndTheSelectionWhereItIsStored) {
    CFlashInfo& flash = Flash();
    struct Case {
        int chipId;
        int select;
        const wchar_t* currentDevice;
        int addr1, addr2, result;
    };
    // Selection 1 moves the first address and selection 2 the second. Selection 3 moves the first
    // when the version text is empty and the second when it is Dev2. Selections 0 and 4 return 0
    // and leave both as they were. For 0x8153 the chosen address equals the starting one, so only
    // the result tells it from a refusal.
    const Case cases[] = {
        {0x8159, 1, L"", 0x7DB9, 0x7EF9, 1}, {0x8137, 2, L"", 0x7EF9, 0xFED9, 1},
        {0x8153, 1, L"", 0x7EF9, 0x7EF9, 1}, {0x8137, 3, L"", 0xFED9, 0x7EF9, 1},
        {0x8137, 3, L"Dev2", 0x7EF9, 0xFED9, 1}, {0x8159, 0, L"", 0x7EF9, 0x7EF9, 0},
        {0x8159, 4, L"", 0x7EF9, 0x7EF9, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.chipId << " selection " << c.select);
        // The cases share one object, so both addresses go back to the common value first;
        // otherwise an address stored by one case could be taken for the result of the next.
        flash.m_nVersionAddr1 = flash.m_nVersionAddr2 = 0x7EF9;
        flash.m_nChipIdentity1 = c.chipId;
        flash.m_nDeviceSelect = c.select;
        flash.m_strVersionText = c.currentDevice;
        EXPECT_EQ(flash.GetVersionAddrByChipId(), c.result);
        EXPECT_EQ(flash.m_nVersionAddr1, c.addr1);
        EXPECT_EQ(flash.m_nVersionAddr2, c.addr2);
    }
}

TEST_F(VersionWords, AFileGivesItsBigEndianWordOrZero) {
    EXPECT_EQ(CFlashInfo::ReadFileVersionWord(0x7EF9, File("a.bin", 0x8000, 0x7EF9, 0x0213)), 0x0213);
    EXPECT_EQ(CFlashInfo::ReadFileVersionWord(0x7EF9, File("short.bin", 0x7EFA, 0x7EF9, 0x0213)), 0)
        << "only one byte there";
    EXPECT_EQ(CFlashInfo::ReadFileVersionWord(0x7EF9, program.Wide("missing.bin")), 0);
    EXPECT_EQ(CFlashInfo::ReadFileVersionWord(0x7EF9, L""), 0);
}

TEST_F(VersionWords, BinVersionsReadBothFilesAtTheirChipsAddresses) {
    CDevFlow* flow = &Flash();
    struct Case {
        int chipId;
        DWORD fw1Length;
        DWORD at;
    };
    // With the length 0x20000 the chip id picks the first address; with 0x10000 both addresses
    // become 0xFED9 for the two chips tried. For 0x8159 and 0x20000 the first file is read at
    // 0x7DB9 and gives 0x0105, while the second is read at 0x7EF9, where it holds zeros, and gives
    // 0.
    for (const Case& c : {Case{0x8159, 0x20000, 0x7DB9}, Case{0x8137, 0x20000, 0xFED9}, Case{0x8153, 0x20000, 0x7EF9},
                          Case{0x8159, 0x10000, 0xFED9}, Case{0x8153, 0x10000, 0xFED9}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.chipId << " " << c.fw1Length);
        flow->m_nChipIdentity1 = c.chipId;
        flow->m_nDeviceSelect = 3;
        flow->m_strVersionText.clear();
        flow->m_nVersionAddr1 = flow->m_nVersionAddr2 = 0x7EF9;
        flow->m_strFw1Path = File("fw1.bin", 0x10000, c.at, 0x0105);
        flow->m_strFw2Path = File("fw2.bin", 0x10000, c.at, 0x0207);
        // The field is set apart from the file, which is 0x10000 bytes long in each case, so the
        // choice of address follows the field and not the size on disk.
        flow->m_dwFw1FileLength = c.fw1Length;
        EXPECT_EQ(flow->ReadBinVersions(), 1);
        EXPECT_EQ(flow->m_nDev1FileVersion, 0x0105);
        // The second device keeps the common address unless the first
        // file's length moves both.
        EXPECT_EQ(flow->m_nDev2FileVersion, c.at == 0x7EF9 || c.fw1Length == 0x10000 ? 0x0207 : 0);
    }
    flow->m_nDeviceSelect = 0;
    EXPECT_EQ(flow->ReadBinVersions(), 0);
}

// ---- On the bench ----

class SmClass : public EngineBenchTest {
protected:
    void TearDown() override {
        // The flag is a global and outlives the fixture, so it is cleared for the tests that
        // follow.
        g_bSimpleLog = 0;
        EngineBenchTest::TearDown();
    }
    // The maker's CC tool hub (product 7111, firmware 8888) with its mode
    // byte, on USB 2 as the CC line needs, and the PD controller as its
    // CC peer; `hub` adds keys to the hub's entry.
    static std::string CcToolBench(int mode, const std::string& version = "8888", const std::string& vid = "E4A2") {
        return HubBench("", R"(, "usb": 2, "pid": "7111", "chip": {"vendorId": ")" + vid + R"(", "version": ")" +
                                version + R"(", "mode": )" + std::to_string(mode) + "}");
    }
    CDevFlow* CcObject(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        UseChipType(values);
        return Create(FLASH, CC);
    }
};

TEST_F(SmClass, TheCcLineOpensOnlyThroughTheMakersCcTool) {
    struct Case {
        const char* vid;
        const char* version;
        int retries;
        int result;
        std::vector<Posted> statuses;
    };
    // Firmware 8888 passes with either vendor id. A refused 8887 posts 43064 on a retry count of
    // 0; with 1 the open fails without a message, so the result has to be checked as well as the
    // posts.
    const Case cases[] = {
        {"E4B3", "8888", 0, 1, {}},
        {"E4A2", "8888", 0, 1, {}},
        {"E4A2", "8887", 0, 0, {{WM_SHOW_ERROR, 43064}}},
        {"E4A2", "8887", 1, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vid) + " " + c.version + " retries " + std::to_string(c.retries));
        StartBench(CcToolBench(0, c.version, c.vid));
        CDevFlow* flow = CcObject();
        flow->m_nRetryCnt = c.retries;
        EXPECT_EQ(flow->MP_OpenRomDevice(), c.result);
        EXPECT_EQ(Statuses(TakePosted()), c.statuses);
        flow->CloseDevice();
        sim::StopBench();
    }
}

TEST_F(SmClass, TheCcToolsModeSetsTheUnitsAndThePdPath) {
    struct Case {
        int mode;
        bool read;
        int unit, page, pdPath;
        bool romCode;  // the chip was sent to ROM code
    };
    // Writing in mode 0x41 uses units and pages of 4096, but a read in the same mode keeps 16 and
    // 256. Mode 0x81 takes the PD path: the unit is 4096, the page stays 256 and the chip goes on
    // running its flash code.
    const Case cases[] = {
        {0x00, false, 16, 256, 0, true},
        {0x41, false, 4096, 4096, 0, true},
        {0x41, true, 16, 256, 0, true},
        {0x81, false, 4096, 256, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << (c.read ? " reading" : ""));
        StartBench(CcToolBench(c.mode));
        // The chip starts in flash code, so finding it out of flash code later proves that the
        // open sent it to ROM code. That is judged for writes only.
        PdInFlashCode();
        CDevFlow* flow = CcObject();
        flow->m_bRead = c.read ? 1 : 0;
        EXPECT_EQ(flow->MP_OpenRomDevice(), 1);
        EXPECT_EQ(flow->m_nTransferUnit, c.unit);
        EXPECT_EQ(flow->m_nWritePageSize, c.page);
        EXPECT_EQ(flow->m_bPdPath, c.pdPath);
        if (!c.read) {
            EXPECT_EQ(!Pd()->FlashCodeRunning(), c.romCode);
        }
        EXPECT_TRUE(Statuses(TakePosted()).empty());
        flow->CloseDevice();
        sim::StopBench();
    }
}

TEST_F(SmClass, HubsOfTheHubDirectChipsAddressTheDownloadThemselvesWhenTheirModeSaysSo) {
    struct Case {
        const char* chip;
        int mode;
        int hubDirect, page;
    };
    // The mode is not enough by itself: 8153 with 0x41 stays at 0, while 8150 with the same mode
    // gets 1. A page of 4096 goes with 1 and a page of 256 with 0.
    for (const Case& c : {Case{"8150", 0x41, 1, 4096}, Case{"8152", 1, 1, 4096}, Case{"8151", 0, 0, 256},
                          Case{"8153", 0x41, 0, 256}}) {
        SCOPED_TRACE(std::string(c.chip) + " mode " + std::to_string(c.mode));
        StartBench(HubBench("", std::string(R"(, "chip": {"chipId": ")") + c.chip + R"(", "mode": )" +
                                    std::to_string(c.mode) + "}"));
        CDevFlow* flow = SmObject(0);
        flow->m_bRead = 1;  // no reset needed to tell
        EXPECT_EQ(flow->ReadFwVersion(), 1);
        EXPECT_EQ(flow->m_bHubDirect, c.hubDirect);
        EXPECT_EQ(flow->m_nWritePageSize, c.page);
        sim::StopBench();
    }
}

TEST_F(SmClass, AVersionReadFillsTheVersionFieldsAndClosesTheDevice) {
    StartBench(HubBench(R"(, "version": "0213", "kernel": 9, "chipId": "8159")"));
    PdInFlashCode();
    CDevFlow* flow = SmObject(0);
    flow->m_bShowFwKernelVer = 1;
    // Set beforehand so that the 0 checked later shows the read clearing it.
    flow->m_bUpdateMode = 1;
    EXPECT_EQ(flow->ReadFwVersion(), 1);
    EXPECT_EQ(flow->m_byRunningCode, 1);
    EXPECT_EQ(flow->m_nFwVersion, 0x010213);
    EXPECT_EQ(flow->m_nVersionWord, 0x0213);
    EXPECT_EQ(flow->m_nKernelVersion, 9);
    EXPECT_EQ(flow->m_nChipIdentity1, 0x8159);
    EXPECT_EQ(flow->m_nChipIdentity2, 0xE4A2);
    EXPECT_EQ(flow->m_bUpdateMode, 0);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
    EXPECT_TRUE(TakePosted().empty());
    // The class reads no connector status.
    EXPECT_EQ(flow->GetStatus(), 0);
    EXPECT_TRUE(TakePosted().empty());
}

TEST_F(SmClass, TheHidBridgeOpensByItsIds) {
    // The bridge takes two entries: a USB device with product 7299 on port 2 of the hub, and under
    // it the HID device, whose SMBus has a chip in ROM code at CC, the slave address the class
    // uses by default.
    nlohmann::json bench = nlohmann::json::parse(HubBench());
    bench["devices"].push_back(nlohmann::json::parse(
        R"({"id": "usb", "kind": "usbDevice", "parent": "hub", "port": 2, "pid": "7299", "class": 3})"));
    bench["devices"].push_back(nlohmann::json::parse(
        R"({"id": "b", "kind": "hid", "parent": "usb", "smbus": [{"address": "CC", "code": "rom"}]})"));
    StartBench(bench.dump());
    // 7298 belongs to no device on the bench, so that open must fail with 41511. CloseDevice runs
    // after the failed open too and must leave the pointer null in both cases.
    for (int pid : {0x7299, 0x7298}) {
        SCOPED_TRACE(pid);
        CDevFlow* flow = SmObject(1);
        flow->m_nHidPid = pid;
        const int opened = flow->MP_OpenRomDevice();
        EXPECT_EQ(opened, pid == 0x7299 ? 1 : 0);
        const std::vector<Posted> expected =
            pid == 0x7299 ? std::vector<Posted>{} : std::vector<Posted>{{WM_SHOW_ERROR, 41511}};
        EXPECT_EQ(Statuses(TakePosted()), expected);
        flow->CloseDevice();
        EXPECT_EQ(flow->m_pHidDevice, nullptr);
    }
}

TEST_F(SmClass, TheEcRegisterBaseComesFromTheSuperIoBytes) {
    struct Case {
        const char* fc;
        const char* f6;
        const char* f5;
        DWORD base;
    };
    // FC gives the top byte: 00 becomes FE, 01 becomes FF and D0 stays. F6 is the second byte
    // unchanged. F5 keeps its high digit and gets C as its low one, so 35 becomes 3C, and the last
    // byte is 00. Together 00, 12 and 35 make 0xFE123C00.
    for (const Case& c : {Case{"00", "12", "35", 0xFE123C00}, Case{"01", "00", "00", 0xFF000C00},
                          Case{"D0", "AB", "FF", 0xD0ABFC00}}) {
        SCOPED_TRACE(c.base);
        StartBench(ectest::EcBench("{}", "", std::string(R"(, "superIo": {"FC": ")") + c.fc + R"(", "F6": ")" + c.f6 +
                                                 R"(", "F5": ")" + c.f5 + R"("})"));
        CDevFlow* flow = SmObject(2);
        ASSERT_EQ(flow->InitBusHost(), 1);
        EXPECT_EQ(flow->FindBaseAddress(), 1);
        EXPECT_EQ(static_cast<DWORD>(flow->m_nEcBaseAddress), c.base);
        EXPECT_EQ(sim::BenchEmbeddedController()->Trace().BytesOf("superio-write"),
                  (std::vector<Bytes>{{0x00, 0x07, 0x0F}}))
            << "only the device selection is written";
        // The device is released while its bench still stands. Each case builds a bench of its
        // own, which is why the trace checked above holds just one write.
        EC_UnInitDevice();
        sim::StopBench();
    }
}

}  // namespace
