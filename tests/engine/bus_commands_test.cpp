// The command blocks in every host form, judged by what reaches the chip:
// its record of SMBus writes (command, then the bytes after it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "devicelib/ec_api.h"
#include "devicelib/hid_api.h"
#include "sim/hid_bridge.h"
#include "sim/i2c_mailbox_chip.h"
#include "sim/ec_smbus_master.h"
#include "sim/pch_controllers.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

enum Host { kTunnel = 0, kHid = 1, kEc = 2, kPchI2c = 3, kPchSmbus = 4, kPchSmbusPorts = 5 };

const char* HostName(int host) {
    static const char* const names[] = {"hub tunnel", "HID", "EC", "PCH I2C", "PCH SMBus", "PCH SMBus ports"};
    return names[host];
}

// The hub with its chip, an EC with its SMBus master and the two PCH
// controllers, each with the PD controller at 0xCC.
std::string AllHostsBench() {
    nlohmann::json bench = nlohmann::json::parse(ectest::EcBench());
    nlohmann::json hub = nlohmann::json::parse(HubBench());
    bench["devices"] = hub["devices"];
    // The HID-SMBus bridge on port 2 of the hub.
    bench["devices"].push_back(
        nlohmann::json::parse(R"({"id": "usb", "kind": "usbDevice", "parent": "hub", "port": 2, "pid": "7299", "class": 3})"));
    bench["devices"].push_back(
        nlohmann::json::parse(R"({"id": "b", "kind": "hid", "parent": "usb", "smbus": [{"address": "CC", "code": "rom"}]})"));
    bench["pch"] = nlohmann::json::parse(R"({"i2c": [{"address": "CC", "code": "rom"}],
                                              "smbus": [{"address": "CC", "code": "rom"}]})");
    return bench.dump();
}

class Blocks : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        StartBench(AllHostsBench());
        ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
    }
    void TearDown() override {
        EC_UnInitDevice();
        EngineBenchTest::TearDown();
    }

    static std::shared_ptr<sim::PdController> ChipOf(int host) {
        switch (host) {
        case kTunnel: return Pd();
        case kHid: {
            auto bridge = std::dynamic_pointer_cast<sim::HidBridge>(sim::Bench::Current()->Tree().Model("b"));
            return std::dynamic_pointer_cast<sim::PdController>(bridge->Bus()->SlaveAt(0xCC));
        }
        case kEc: return std::dynamic_pointer_cast<sim::PdController>(sim::BenchEcSmbusMaster()->Bus().SlaveAt(0xCC));
        case kPchI2c: return std::dynamic_pointer_cast<sim::PdController>(sim::BenchPch()->i2c->Bus().SlaveAt(0xCC));
        default: return std::dynamic_pointer_cast<sim::PdController>(sim::BenchPch()->smbus->Bus().SlaveAt(0xCC));
        }
    }

    // The object for that host, its chip at vendor-command level 1 and its
    // record empty.
    CDevFlow* Ready(int host) {
        Sleep(500);  // a chip reset by the case before is back
        CDevFlow* flow = SmObject(host == kPchSmbusPorts ? kPchSmbus : host);
        if (host == kPchSmbusPorts) flow->m_bPchSmbusMemMap = 0;
        if (host == kTunnel) {
            EXPECT_EQ(flow->MP_OpenDevice(), 1);
        } else if (host == kHid) {
            EXPECT_EQ(flow->MP_OpenDevice(), 1);
            // The bridge's own controller takes the vendor commands; the
            // chip behind it gets them as a block.
            const BYTE on[1] = {0x01};
            EXPECT_EQ(QnHid_BlockOut(static_cast<CHidPDDev*>(flow->m_pHidDevice), 0xCC, 0x01, 0xE4A2, on, 1), 0);
        } else {
            // The bridge's open takes the request dispatcher over: the EC
            // family is set up again, as a bus host step does.
            EC_UnInitDevice();
            EXPECT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
            EXPECT_EQ(flow->MP_EnableVdCmd(1), 1);
        }
        ChipOf(host)->Trace().Clear();
        return flow;
    }

    static std::vector<Bytes> Writes(int host) { return ChipOf(host)->Trace().BytesOf("write"); }
};

struct BlockCase {
    const char* name;
    std::function<int(CDevFlow&)> run;
    // What the chip receives over the tunnel, and over the EC and PCH hosts.
    std::vector<Bytes> tunnel;
    std::vector<Bytes> block;
    // The bridge's own controller takes vendor-command switches.
    bool hidSkips = false;
};

const BlockCase kBlockCases[] = {
    {"vendor commands for flash access", [](CDevFlow& f) { return f.MP_EnableVdCmd(3); },
     {{0x01, 0xA2, 0xE4, 0x03}}, {{0x01, 0xA2, 0xE4, 0x03, 0x01, 0x00, 0x00}}, true},
    {"vendor commands back", [](CDevFlow& f) { return f.MP_EnableVdCmd(1); },
     {{0x01, 0xA2, 0xE4, 0x01}}, {{0x01, 0xA2, 0xE4, 0x01, 0x01}}, true},
    {"select the external flash", [](CDevFlow& f) { return f.FlashType = 1, f.SelectFlash(); },
     {{0x01, 0x04, 0x01, 0x00}}, {{0x01, 0x04, 0x01, 0x00}}},
    {"sub device", [](CDevFlow& f) { return f.MP_SetDLSlaveAddrSub(1, 0xD4), 1; },
     {{0x10, 0x01, 0xD4, 0x00}}, {{0x10, 0x01, 0xD4, 0x00}}},
    {"ISP validation of the old image", [](CDevFlow& f) { return f.ISPValidation(1, 0xCC), 1; },
     {{0x16, 0x01}}, {{0x16, 0x01, 0x00, 0x00}}},
    {"code CRC of bank 1", [](CDevFlow& f) { return f.CheckCodeCRC(0x20000), 1; },
     {{0x35, 0x00, 0x01, 0x01}}, {{0x35, 0x00, 0x01, 0x01}}},
    {"code CRC of bank 0", [](CDevFlow& f) { return f.CheckCodeCRC(0), 1; },
     {{0x35, 0x00, 0x00, 0x01}}, {{0x35, 0x00, 0x00, 0x01}}},
    {"reset to flash", [](CDevFlow& f) { return f.MP_SM_Reset2Flash(); },
     {{0x05, 0xA2, 0xE4, 0x01}}, {{0x05, 0xA2, 0xE4, 0x01, 0x01}}},
    {"read: vendor commands only", [](CDevFlow& f) { return f.m_bRead = 1, f.MP_SM_Reset2Rom(); },
     {{0x01, 0xA2, 0xE4, 0x01}}, {{0x01, 0xA2, 0xE4, 0x01, 0x01}}},
};

TEST_F(Blocks, EachBlockReachesTheChipInTheFormOfItsHost) {
    for (const BlockCase& c : kBlockCases) {
        for (int host : {kTunnel, kHid, kEc, kPchI2c, kPchSmbus, kPchSmbusPorts}) {
            if (host == kHid && c.hidSkips) continue;
            SCOPED_TRACE(std::string(c.name) + " over " + HostName(host));
            CDevFlow* flow = Ready(host);
            EXPECT_EQ(c.run(*flow), 1);
            std::vector<Bytes> writes = Writes(host);
            // Status reads that come with a flow are not the block's.
            std::erase_if(writes, [](const Bytes& w) { return w[0] == 0x3A; });
            EXPECT_EQ(writes, host == kTunnel ? c.tunnel : c.block);
            flow->CloseDevice();
        }
    }
}

// The erase carries the flash type as its length over HID and EC; PCH
// sends no data.
TEST_F(Blocks, TheEraseNamesTheFlashByHost) {
    struct Case {
        int host;
        Bytes received;
    };
    const Case cases[] = {
        {kTunnel, {0x03, 0xA2, 0xE4, 0x01}},
        {kHid, {0x03, 0xA2, 0xE4, 0x01, 0x01}},
        {kEc, {0x03, 0xA2, 0xE4, 0x01, 0x01}},
        {kPchI2c, {0x03, 0xA2, 0xE4, 0x00}},
        {kPchSmbus, {0x03, 0xA2, 0xE4, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(HostName(c.host));
        CDevFlow* flow = Ready(c.host);
        flow->FlashType = 1;
        EXPECT_EQ(flow->FlashErase(), 1);
        EXPECT_EQ(Writes(c.host), std::vector<Bytes>{c.received});
    }
}

// Reset to ROM over the EC and the PCH controllers: exactly 0x01, 0x02,
// 0x01 with the vendor id and one data byte 0x01, 5000 ms after the reset.
TEST_F(Blocks, ResetToRomOverTheBlockHostsSendsTheThreeCommands) {
    for (int host : {kHid, kEc, kPchI2c, kPchSmbus}) {
        SCOPED_TRACE(HostName(host));
        CDevFlow* flow = Ready(host);
        const std::uint64_t start = NowMs();
        EXPECT_EQ(flow->MP_SM_Reset2Rom(), 1);
        EXPECT_GE(NowMs() - start, 5000u);
        std::vector<Bytes> writes = Writes(host);
        std::erase_if(writes, [](const Bytes& w) { return w[0] == 0x3A; });
        EXPECT_EQ(writes, (std::vector<Bytes>{{0x01, 0xA2, 0xE4, 0x01, 0x01},
                                              {0x02, 0xA2, 0xE4, 0x01, 0x01},
                                              {0x01, 0xA2, 0xE4, 0x01, 0x01}}));
        EXPECT_FALSE(ChipOf(host)->FlashCodeRunning());
    }
}

// With "I2C Spec Ver2" the EC chip restarts on the command and may not
// answer it: the reset to ROM counts as done and nothing is sent.
TEST_F(Blocks, TheSecondCommandSetSkipsTheEcResetAsDone) {
    CDevFlow* flow = Ready(kEc);
    flow->m_bI2CSpecVer2 = 1;
    EXPECT_EQ(flow->MP_SM_Reset2Rom(), 1);
    for (const Bytes& w : Writes(kEc)) EXPECT_EQ(w[0], 0x3A) << "only status reads";
}

TEST_F(Blocks, ACodeCrcOfAnotherBankFailsWithoutATransfer) {
    for (int host : {kTunnel, kHid, kEc, kPchI2c, kPchSmbus}) {
        SCOPED_TRACE(HostName(host));
        CDevFlow* flow = Ready(host);
        EXPECT_EQ(flow->CheckCodeCRC(0x10000), 0);
        EXPECT_TRUE(Writes(host).empty());
    }
    // The hub's own request and the CC message the same.
    const std::size_t before = HubChip()->Trace().Size();
    CDevFlow* flow = Ready(kTunnel);
    flow->m_bHubDirect = 1;
    const std::size_t opened = HubChip()->Trace().Size();
    EXPECT_EQ(flow->CheckCodeCRC(0x10000), 0);
    EXPECT_EQ(HubChip()->Trace().Size(), opened);
    EXPECT_GE(opened, before);
}

TEST_F(Blocks, AnEraseOverTheHubsI2cMasterNeedsNoCommand) {
    CDevFlow* flow = Ready(kTunnel);
    flow->m_bI2CSpecVer2 = 1;
    const std::size_t hubRequests = HubChip()->Trace().Size();
    EXPECT_EQ(flow->FlashErase(), 1);
    EXPECT_TRUE(Writes(kTunnel).empty());
    EXPECT_EQ(HubChip()->Trace().Size(), hubRequests);
}

// ISP validation through the hub's own request: a stall is the chip's
// refusal; a request that runs out of time may be a chip still at work.
TEST_F(Blocks, IspValidationOfTheHubFailsOnlyWhenTheChipRefusesIt) {
    struct Case {
        const char* chip;  // the hub's "chip" object
        bool image;        // bank 0 holds an intact image
        int result;
    };
    const Case cases[] = {
        {R"({"code": "rom"})", true, 1},
        {R"({"code": "rom"})", false, 0},
        {R"({"code": "rom", "faults": {"ispFails": true}})", true, 0},
        // Slower than the request's 5000 ms: no answer in time.
        {R"({"code": "rom", "ispMs": 8000})", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip + std::string(c.image ? " image" : " blank"));
        EC_UnInitDevice();
        DestroyDevFlow();
        QnHub_UnInitDevice();
        sim::StopBench();
        StartBench(HubBench("", std::string(R"(, "usb": 2, "chip": )") + c.chip));
        if (c.image) {
            const std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 5);
            // What an update left in the chip's flash.
            std::string error;
            auto flash = sim::Bench::Current()->Memory("hub", "flash", 0x80000, 0xFF, &error);
            ASSERT_NE(flash, nullptr) << error;
            flash->Write(0, image);
        }
        UseChipType({});
        CDevFlow* flow = Create(FLASH, USB);
        flow->m_bHubDirect = 1;
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        EXPECT_EQ(flow->ISPValidation(0, 0xCC), c.result);
        flow->CloseDevice();
    }
}

TEST_F(Blocks, TheClearOf8100ChipsWritesFourZerosAndReadsThemBack) {
    for (int host : {kEc, kPchSmbus}) {
        SCOPED_TRACE(HostName(host));
        EC_UnInitDevice();
        DestroyDevFlow();
        QnHub_UnInitDevice();
        sim::StopBench();
        nlohmann::json bench = nlohmann::json::parse(AllHostsBench());
        bench["ec"]["smbus"][0]["chipId"] = "0081";
        bench["ec"]["smbus"][0]["mode"] = 1;
        bench["pch"]["smbus"][0]["chipId"] = "8100";
        bench["pch"]["smbus"][0]["mode"] = 1;
        StartBench(bench.dump());
        ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        CDevFlow* flow = Ready(host);
        EXPECT_EQ(flow->ClearMemoryWord(), 1);
        std::vector<Bytes> writes = Writes(host);
        std::erase_if(writes, [](const Bytes& w) { return w[0] == 0x3A; });
        EXPECT_EQ(writes, (std::vector<Bytes>{{0x18, 0xE8, 0xAB, 0x04, 0, 0, 0, 0}, {0x38, 0xE8, 0xAB, 0x04}}));
    }
    // Another chip, or mode 0: nothing written.
    CDevFlow* flow = Ready(kTunnel);
    EXPECT_EQ(flow->ClearMemoryWord(), 1);
    EXPECT_TRUE(PdWrites(0x18).empty());
}

// The billboard road: the device opened by the billboard family, the same
// refusal rule for ISP validation (WinUSB reports the stall as a general
// failure), and a close that ends the billboard connection.
TEST_F(Blocks, TheBillboardDeviceOpensAndRefusesTheValidationOfABlankBank) {
    for (bool image : {true, false}) {
        SCOPED_TRACE(image ? "image" : "blank");
        EC_UnInitDevice();
        DestroyDevFlow();
        QnHub_UnInitDevice();
        sim::StopBench();
        nlohmann::json bench = nlohmann::json::parse(HubBench("", R"(, "usb": 2)"));
        bench["devices"].push_back(nlohmann::json::parse(
            R"({"id": "bb", "kind": "billboard", "parent": "hub", "port": 2, "chip": {"code": "rom"}})"));
        StartBench(bench.dump());
        if (image) {
            std::string error;
            auto flash = sim::Bench::Current()->Memory("bb", "flash", 0x80000, 0xFF, &error);
            ASSERT_NE(flash, nullptr) << error;
            flash->Write(0, sim::MakeStampedImage(0x8000, 9));
        }
        UseChipType({});
        CDevFlow* flow = Create(FLASH, USB);
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        EXPECT_EQ(flow->m_bBBInit, 1);
        EXPECT_EQ(flow->m_bBBOpen, 1);
        auto chip = sim::Bench::Current()->HubChipOf("bb");
        EXPECT_EQ(chip->VendorLevel(), 1);
        BYTE status[31];
        ASSERT_EQ(flow->MP_GetICStaus(0, status), 1);
        EXPECT_EQ(status[0], 0) << "ROM code";
        EXPECT_EQ(flow->ISPValidation(0, 0xCC), image ? 1 : 0);
        EXPECT_EQ(flow->CloseDevice(), 1);
        EXPECT_EQ(flow->m_bBBInit, 0);
        EXPECT_EQ(flow->m_bBBOpen, 0);
        EXPECT_EQ(chip->VendorLevel(), 0);
    }
}

// The second command set over the hub's I2C master: the mailbox chip's
// registers and commands.
TEST_F(Blocks, TheHubsI2cMasterCarriesTheMailboxCommands) {
    sim::I2cMailboxChipSettings settings;
    settings.address = 0xCC;
    settings.lengthPrefix = true;
    settings.registers[1] = Bytes(20, 0x11);
    settings.registers[3] = Bytes(6, 0x33);
    Bytes status(15, 0);
    status[0] = 1;
    settings.registers[0xC0] = status;
    settings.commandMs = 100;
    auto mailbox = std::make_shared<sim::I2cMailboxChip>(settings);
    mailbox->ServeOn(*HubChip());

    CDevFlow* flow = SmObject(0);
    flow->m_bI2CSpecVer2 = 1;
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    BYTE read[31];
    ASSERT_EQ(flow->MP_GetICStaus(0, read), 1);
    EXPECT_EQ(read[0], 1);
    EXPECT_EQ(read[15], 0xFF) << "15 bytes read, the rest left filled";

    mailbox->Trace().Clear();
    EXPECT_EQ(flow->ISPValidation(0, 0xCC), 1);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->MP_SM_Reset2Flash(), 1);
    EXPECT_GE(NowMs() - start, 5000u);
    EXPECT_EQ(mailbox->Trace().BytesOf("command"), (std::vector<Bytes>{{0xFE, 0x00}, {0xFF, 0x00}}));
    EXPECT_TRUE(Writes(kTunnel).empty()) << "nothing through the SMBus tunnel";
}

}  // namespace
