// Opening, closing, the IC status and the resets of the chip operation
// object, on a bench with the maker's hub and the PD controller behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devicelib/hub_smbus.h"
#include "engine/sm_hosts.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;
using ::testing::ElementsAre;

class Connection : public EngineBenchTest {};

TEST_F(Connection, CloseDeviceWithNothingOpenReturns1) {
    StartBench(HubBench());
    for (int bus : {USB, CC, PCIE, SM}) {
        SCOPED_TRACE(bus);
        UseChipType({});
        CDevFlow* flow = Create(FLASH, bus);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(flow->CloseDevice(), 1);
        EXPECT_TRUE(TakePosted().empty());
    }
}

TEST_F(Connection, TheHubHostOpensTheHubAndSwitchesTheChipsVendorCommandsOn) {
    StartBench(HubBench());
    CDevFlow* flow = SmObject(0);
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    EXPECT_NE(flow->m_dwHubDevInst, 0u);
    EXPECT_EQ(Pd()->VendorLevel(), 1);
    EXPECT_EQ(HubChip()->VendorLevel(), 1);
    EXPECT_EQ(flow->CloseDevice(), 1);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
    EXPECT_EQ(HubChip()->VendorLevel(), 0) << "vendor commands off before the close";
}

// Reset to ROM on the default bench: vendor commands on at level 1, then
// the reset with the flag byte of the settings; the hub is closed, and
// found again only after 3000 ms and "Delay After SetDL".
TEST_F(Connection, ResetToRomOverTheHubSendsTheFlagByteAndReopensAfterTheDelay) {
    struct Case {
        int beforeReset, tpc, pd, flashType;
        const char* delay;  // "Delay After SetDL"; null: absent
        BYTE flag;
        std::uint64_t waitMs;
    };
    const Case cases[] = {
        {0, 0, 0, 0, "0", 0x00, 3000},     {1, 0, 0, 0, "0", 0x01, 3000},
        {0, 1, 0, 0, "250", 0x02, 3250},   {0, 0, 1, 0, "0", 0x04, 3000},
        {1, 1, 1, 1, "1000", 0x87, 4000},  {0, 0, 0, 1, nullptr, 0x80, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flag);
        StartBench(HubBench());
        PdInFlashCode();
        CDevFlow* flow = c.delay ? SmObject(0, {{"Delay After SetDL", c.delay}}) : SmObject(0);
        flow->m_bDisTPCPDBefRst2Rom = c.beforeReset;
        flow->m_bDisTPC = c.tpc;
        flow->m_bDisPD = c.pd;
        flow->FlashType = c.flashType;
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        Pd()->Trace().Clear();

        const std::uint64_t start = NowMs();
        ASSERT_EQ(flow->MP_SM_Reset2Rom(), 1);
        const std::uint64_t took = NowMs() - start;
        EXPECT_FALSE(Pd()->FlashCodeRunning()) << "ROM code";
        EXPECT_EQ(Pd()->VendorLevel(), 1) << "vendor commands on again after the reopen";

        const auto resets = PdWrites(0x02);
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0], (Bytes{0x02, 0xA2, 0xE4, c.flag}));
        const auto writes = Pd()->Trace().BytesOf("write");
        ASSERT_FALSE(writes.empty());
        std::size_t resetAt = 0;
        while (resetAt < writes.size() && writes[resetAt][0] != 0x02) ++resetAt;
        ASSERT_GE(resetAt, 1u);
        EXPECT_EQ(writes[resetAt - 1], (Bytes{0x01, 0xA2, 0xE4, 0x01})) << "level 1 before the reset";
        EXPECT_EQ(writes.back(), (Bytes{0x01, 0xA2, 0xE4, 0x01})) << "and after the reopen";

        EXPECT_GE(took, c.waitMs);
        EXPECT_LT(took, c.waitMs + 1000);
        EXPECT_NE(flow->m_dwHubDevInst, 0u) << "the hub is open again";

        // Back to flash code.
        ASSERT_EQ(flow->MP_SM_Reset2Flash(), 1);
        EXPECT_EQ(PdWrites(0x05).size(), 1u);
        Sleep(static_cast<DWORD>(Pd()->Settings().resetDelayMs));
        EXPECT_TRUE(Pd()->FlashCodeRunning());
        flow->CloseDevice();
        DestroyDevFlow();
        QnHub_UnInitDevice();
        sim::StopBench();
    }
}

// A dual-bank chip in flash code has its other bank programmed from flash
// code: no reset unless an erase runs. The dual-image chip 0x8159 in mode 0
// is reset whatever its banks.
TEST_F(Connection, ADualBankChipIsResetOnlyForAnEraseExceptTheDualImageChipInMode0) {
    struct Case {
        const char* chip;
        bool dualBank;
        int mode;
        int erase;
        bool reset;
    };
    const Case cases[] = {
        {"8153", true, 0, 0, false}, {"8153", true, 0, 1, true},  {"8153", false, 0, 0, true},
        {"8159", true, 0, 0, true},  {"8159", true, 1, 0, false}, {"8159", true, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + (c.dualBank ? " dual" : "") + " mode " + std::to_string(c.mode) +
                     " erase " + std::to_string(c.erase));
        StartBench(HubBench(std::string(R"(, "chipId": ")") + c.chip + R"(", "dualBank": )" +
                            (c.dualBank ? "true" : "false") + R"(, "mode": )" + std::to_string(c.mode)));
        PdInFlashCode();
        CDevFlow* flow = SmObject(0, {{"Delay After SetDL", "0"}});
        flow->m_bErase = c.erase;
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        EXPECT_EQ(flow->MP_SM_Reset2Rom(), 1);
        EXPECT_EQ(PdWrites(0x02).size(), c.reset ? 1u : 0u);
        EXPECT_EQ(Pd()->FlashCodeRunning(), !c.reset);
        flow->CloseDevice();
        DestroyDevFlow();
        QnHub_UnInitDevice();
        sim::StopBench();
    }
}

TEST_F(Connection, AChipThatNeverComesBackEndsAfterTwentyReopens) {
    StartBench(HubBench("", R"(, "reset": {"leaveMs": 0, "returnMs": 100}, "faults": {"neverReturn": true})"));
    StartLog();
    CDevFlow* flow = SmObject(0, {{"Delay After SetDL", "0"}});
    flow->m_bHubDirect = 1;
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->MP_SM_Reset2Rom(), 0);
    const std::uint64_t took = NowMs() - start;
    // 3000 ms, then 20 opens with 19 gaps of 500 ms.
    EXPECT_GE(took, 3000u + 19 * 500);
    EXPECT_LT(took, 3000u + 20 * 500 + 1000);
    EXPECT_TRUE(Logged("Reopen device after reset2rom failed!"));
}

TEST_F(Connection, CancelWhileTheDeviceIsSoughtAfterADownloadEndsBeforeTheNextPass) {
    StartBench(HubBench("", R"(, "usb": 2, "reset": {"leaveMs": 0, "returnMs": 100}, "faults": {"neverReturn": true})"));
    UseChipType({});
    CDevFlow* flow = Create(FLASH, USB);
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    // The operator presses Cancel 6 s into the run: during the first wait.
    const std::uint64_t start = NowMs();
    platform::VirtualClock::Instance().ScheduleAfter(6000 * 1000, [this] { cancellable.flag.SetStop(1); });
    EXPECT_EQ(flow->MP_CheckDeviceAfterDL(33), 0);
    // 5000 ms, a first pass (cancel poll, "Wait Time" 5000, one open), then
    // the poll of the second pass ends it.
    const std::uint64_t took = NowMs() - start;
    EXPECT_GE(took, 5000u + 5000u);
    EXPECT_LT(took, 5000u + 2 * 5000u);
}

TEST_F(Connection, WithoutADialogNothingCancels) {
    g_pCusDlg = nullptr;
    UseChipType({});
    CDevFlow* flow = Create(FLASH, USB);
    EXPECT_FALSE(flow->IsCancelPressed());
    g_pCusDlg = &cancellable;
    EXPECT_FALSE(flow->IsCancelPressed());
    cancellable.flag.SetStop(1);
    EXPECT_TRUE(flow->IsCancelPressed());
    // A window without a flag in front of it: that one is asked, and it has none.
    TestDialog plain;
    g_pMainDlg = &plain;
    EXPECT_FALSE(flow->IsCancelPressed());
}

// "Check IC Status VID": the vendor id bytes 9-10 in either order pass; a
// wrong expected value fails after three reads.
TEST_F(Connection, TheVendorIdCheckTakesEitherByteOrderAndGivesUpAfterThreeReads) {
    struct Case {
        const char* expected;
        int result;
        std::size_t reads;
    };
    const Case cases[] = {{"0xE4A2", 1, 1}, {"0xA2E4", 1, 1}, {"0xE4A3", 0, 3}};
    StartBench(HubBench());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CDevFlow* flow = SmObject(0, {{"Check IC Status VID", "1"}, {"Check IC Status VID Value", c.expected}});
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        Pd()->Trace().Clear();
        BYTE status[31];
        EXPECT_EQ(flow->MP_GetICStaus(0, status), c.result);
        EXPECT_EQ(PdWrites(0x3A).size(), c.reads);
        flow->CloseDevice();
    }
}

TEST_F(Connection, TheStatusReadTakes31BytesOr20) {
    StartBench(HubBench());
    for (const char* twenty : {"0", "1"}) {
        SCOPED_TRACE(twenty);
        CDevFlow* flow = SmObject(0);
        flow->m_bGetIcStatus20Bytes = twenty[0] - '0';
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        Pd()->Trace().Clear();
        BYTE status[31];
        ASSERT_EQ(flow->MP_GetICStaus(0, status), 1);
        const auto reads = PdWrites(0x3A);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0], (Bytes{0x3A, 0x00, 0x00, static_cast<BYTE>(twenty[0] == '1' ? 20 : 31)}));
        flow->CloseDevice();
    }
}

// A status the chip does not give is a failed read, and is never taken for
// ROM code, nor for what the buffer held before.
TEST_F(Connection, AStatusReadThatFailsIsNeverTakenForRomCode) {
    // The chip refuses every command after the two of the open.
    std::string refused;
    for (int n = 3; n <= 60; ++n) refused += (n > 3 ? ", " : "") + std::to_string(n);
    StartBench(HubBench(R"(, "faults": {"failRequest": [)" + refused + "]}"));
    CDevFlow* flow = SmObject(0);
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    BYTE status[31];
    std::memset(status, 0, sizeof status);
    EXPECT_EQ(flow->MP_GetICStaus(0, status), 0);
    EXPECT_EQ(status[0], 0xFF) << "nothing of the old buffer is left to read as ROM code";
    flow->m_bCheckStatusEnable = 1;
    EXPECT_EQ(flow->MP_SM_Reset2Rom(), 0) << "no reset on a status that was never read";
    EXPECT_TRUE(PdWrites(0x02).empty());
}

// A block whose vendor id is not the maker's is no status: with the check
// on, it fails the read, and a reset that checks the status stops there.
TEST_F(Connection, AGarbageStatusFailsTheVendorIdCheck) {
    StartBench(HubBench(R"(, "faults": {"icStatus": {"0": "00", "9": "5A", "10": "C3"}})"));
    CDevFlow* flow = SmObject(0, {{"Check IC Status VID", "1"}, {"Check Status Enable", "1"}});
    flow->m_bCheckStatusEnable = 1;
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    BYTE status[31];
    EXPECT_EQ(flow->MP_GetICStaus(0, status), 0);
    EXPECT_EQ(flow->MP_SM_Reset2Rom(), 0);
}

// The chip whose EEPROM chip select needs the pull-up gets 0x80 at 0xDF36
// before its reset.
TEST_F(Connection, ThePullUpChipGets0x80AtDF36) {
    StartBench(HubBench(R"(, "pullUp": true, "mode": 1)"));
    PdInFlashCode();
    CDevFlow* flow = SmObject(0, {{"Delay After SetDL", "0"}});
    flow->m_bErase = 1;  // the signature's byte 13 also reads as dual bank
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    EXPECT_EQ(flow->MP_CheckChipSelectPullUp(), 1);
    EXPECT_EQ(flow->m_dwEECSPullupEn, 1);
    Pd()->Trace().Clear();
    ASSERT_EQ(flow->MP_SM_Reset2Rom(), 1);
    const auto memory = PdWrites(0x18);
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory[0], (Bytes{0x18, 0x36, 0xDF, 0x01, 0x80}));
    const auto writes = Pd()->Trace().BytesOf("write");
    const auto pullUp = std::find(writes.begin(), writes.end(), memory[0]);
    const auto reset = std::find_if(writes.begin(), writes.end(), [](const Bytes& w) { return w[0] == 0x02; });
    EXPECT_LT(pullUp, reset) << "the pull-up comes before the reset";

    // "EECS PULL UP" set decides without a look at the status: the pull-up
    // is needed.
    flow->CloseDevice();
    DestroyDevFlow();
    QnHub_UnInitDevice();
    sim::StopBench();
    StartBench(HubBench());
    flow = SmObject(0, {{"EECS PULL UP", "1"}});
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    Pd()->Trace().Clear();
    EXPECT_EQ(flow->MP_CheckChipSelectPullUp(), 1);
    EXPECT_EQ(flow->m_dwEECSPullupEn, 1);
    EXPECT_TRUE(Pd()->Trace().BytesOf("read").empty());
}

TEST_F(Connection, ResetToFlashOverTheTunnelCountsAsSentWhateverTheTunnelSays) {
    StartBench(HubBench(R"(, "code": "rom")"));
    CDevFlow* flow = SmObject(0);
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    // No chip at the address: the tunnel stalls, and the reset still counts.
    flow->m_nSlaveAddr = 0xD6;
    StartLog();
    EXPECT_EQ(flow->MP_SM_Reset2Flash(), 1);
    EXPECT_TRUE(Logged("MP_SM_Reset2Flash Result = 1"));
}

TEST_F(Connection, TheSpeedScanWritesNoMoreEntriesThanTheTableHolds) {
    StartBench(HubBench());
    CDevFlow* flow = SmObject(0);
    BYTE before[sizeof flow->m_abyWorkArea];
    std::memcpy(before, flow->m_abyWorkArea, sizeof before);
    EXPECT_EQ(flow->ScanHubsBySpeed(3), 1);
    DWORD position = 0xFFFFFFFF;
    std::memcpy(&position, flow->m_abyWorkArea + 4, sizeof position);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u) << "every scanned hub is closed";
    EXPECT_EQ(flow->ScanHubsBySpeed(2), 0);
}

// Over the CC line: vendor commands on, the reset message, 10 s away, the
// device found again and vendor commands on once more.
TEST_F(Connection, ResetToRomOverTheCcLineReopensAfterTenSeconds) {
    StartBench(HubBench("", R"(, "usb": 2)"));
    PdInFlashCode();
    UseChipType({});
    CDevFlow* flow = Create(FLASH, CC);
    ASSERT_EQ(flow->SMHostType, 0);
    ASSERT_EQ(flow->MP_OpenDevice(), 1);
    Pd()->Trace().Clear();
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->MP_SM_Reset2Rom(), 1);
    EXPECT_GE(NowMs() - start, 10000u);
    EXPECT_FALSE(Pd()->FlashCodeRunning());
    std::vector<BYTE> messages;
    for (const auto& v : Pd()->Trace().BytesOf("vdm")) messages.push_back(v[0]);
    // The status read, enable, reset, enable again after the reopen.
    std::erase(messages, BYTE{0xA6});
    EXPECT_EQ(messages, (std::vector<BYTE>{0xA0, 0xA1, 0xA0}));

    EXPECT_EQ(flow->MP_SM_Reset2Flash(), 1);
    Sleep(static_cast<DWORD>(Pd()->Settings().resetDelayMs));
    EXPECT_TRUE(Pd()->FlashCodeRunning());
}

// Over USB the hub's own chip is reset to ROM by a firmware reset and found
// again; a chip already in ROM code, or a dual-bank chip outside an erase,
// is left as it is.
TEST_F(Connection, ResetToRomOverUsbResetsTheHubChipOnlyWhenItMust) {
    struct Case {
        const char* chip;
        int erase;
        bool reset;
        bool romAfter;
    };
    const Case cases[] = {
        {R"({"code": "flash"})", 0, true, true},
        {R"({"code": "rom"})", 0, false, true},
        {R"({"code": "flash", "dualBank": true})", 0, false, false},
        {R"({"code": "flash", "dualBank": true})", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chip) + " erase " + std::to_string(c.erase));
        StartBench(HubBench("", std::string(R"(, "usb": 2, "chip": )") + c.chip));
        UseChipType({});
        CDevFlow* flow = Create(FLASH, USB);
        flow->m_bErase = c.erase;
        ASSERT_EQ(flow->MP_OpenDevice(), 1);
        std::size_t resets = 0;
        EXPECT_EQ(flow->MP_Reset2Rom(), 1);
        for (const auto& e : HubChip()->Trace().Entries())
            resets += e.what == "done" && e.bytes[0] == 0x40 && e.bytes[1] == 0x00;
        EXPECT_EQ(resets, c.reset ? 1u : 0u);
        EXPECT_EQ(HubChip()->CodeState() == sim::HubChip::Code::Rom, c.romAfter);
        if (c.reset) {
            EXPECT_NE(flow->m_dwHubDevInst, 0u) << "found again";
        }
        flow->CloseDevice();
        DestroyDevFlow();
        QnHub_UnInitDevice();
        sim::StopBench();
    }
}

}  // namespace
