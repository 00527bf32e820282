// The SMBus flash class's worker jobs on the bench: the download with its
// already-updated check, the update's retries and result file, the erase
// and the whole-flash read. The PD controller at 0xCC behind the hub judges
// what it receives and holds; every failure ends with exactly one status
// id and the device closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/messages.h"
#include "config/shell_globals.h"
#include "platform/ui/modal_services.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

bool IsStatus(const Posted& p) { return p.message == WM_SHOW_ERROR || p.message == WM_SHOW_SUCCESS; }

std::vector<Posted> Statuses(const std::vector<Posted>& posted) {
    std::vector<Posted> out;
    std::copy_if(posted.begin(), posted.end(), std::back_inserter(out), IsStatus);
    return out;
}

std::vector<WPARAM> Progress(const std::vector<Posted>& posted) {
    std::vector<WPARAM> out;
    for (const Posted& p : posted)
        if (p.message == WM_UPDATE_PROGRESS) out.push_back(p.wParam);
    return out;
}

class SmJobs : public EngineBenchTest {
protected:
    void TearDown() override {
        g_bCheckI2CMaster = 0;
        g_bSimpleLog = 0;
        EngineBenchTest::TearDown();
    }

    // The SMBus flash object on the hub host, the chip type's values given.
    CDevFlow* Object(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        CDevFlow* flow = SmObject(0, values);
        EXPECT_NE(flow, nullptr);
        return flow;
    }

    // A firmware file in the program folder, loaded into the object.
    void LoadFirmware(CDevFlow* flow, const Bytes& image) {
        flow->SetDownloadFilePath(program.Write("fw.bin", image));
        ASSERT_EQ(flow->LoadDownloadFile(), 1);
    }

    // The chip's commands that change its flash: erases and writes.
    static std::size_t FlashChanges() {
        std::size_t n = 0;
        for (const Bytes& w : Pd()->Trace().BytesOf("write"))
            if (!w.empty() && (w[0] == 0x03 || w[0] == 0x04 || w[0] == 0x06 || w[0] == 0x13 || w[0] == 0x14)) ++n;
        return n;
    }

    // Refuses the hub's tunnel requests that `refuse` names (40/DC writes
    // and C0/EC reads, wValue = command << 8 | slave).
    static void RefuseTunnel(std::function<bool(bool read, BYTE command)> refuse) {
        sim::HubChip* chip = HubChip().get();  // the handlers live in the chip
        for (auto [direction, request] : {std::pair{sim::HubChip::Direction::Out, BYTE{0xDC}},
                                          std::pair{sim::HubChip::Direction::In, BYTE{0xEC}}}) {
            const bool read = direction == sim::HubChip::Direction::In;
            chip->AddVendorHandler(direction, request,
                                   [chip, refuse, read](const sim::SetupPacket& setup,
                                                        std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                       if (!refuse(read, static_cast<BYTE>(setup.value >> 8))) return std::nullopt;
                                       return chip->Refuse("refused by the test");
                                   });
        }
    }

    static CFlashInfo& Flash(CDevFlow* flow) { return dynamic_cast<CFlashInfo&>(*flow); }
    static Bytes FlashBytes(BYTE type, std::size_t length) {
        Bytes out(length);
        EXPECT_TRUE(Pd()->Flash(type).Read(0, out));
        return out;
    }

    const Bytes image = sim::MakeStampedImage(0x8000, 7);
};

TEST_F(SmJobs, DownloadUpdatesABlankChipAndWritesTheResultFile) {
    StartBench(HubBench());
    ASSERT_FALSE(Pd()->FlashCodeRunning()) << "a blank chip runs its ROM code";
    CDevFlow* flow = Object();
    flow->m_bSaveResultFile = 1;
    LoadFirmware(flow, image);

    EXPECT_EQ(flow->DownloadDevice(), 1);
    const std::vector<Posted> posted = TakePosted();
    EXPECT_EQ(Statuses(posted), (std::vector<Posted>{{WM_SHOW_SUCCESS, 41753}}));
    const std::vector<WPARAM> progress = Progress(posted);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 10u);
    EXPECT_EQ(progress.back(), 100u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    EXPECT_TRUE(Pd()->FlashCodeRunning());
    EXPECT_EQ(FlashBytes(static_cast<BYTE>(flow->FlashType), image.size()), image);
    // The version the chip reports once it runs the image: the image's own.
    EXPECT_EQ(program.Read("Cabraflux.txt"), "Update Flash Code Succeed.\r\nCurrent FwVersion is " +
                                                 std::to_string(image[0x7EF9]) + "." + std::to_string(image[0x7EFA]));
    EXPECT_EQ(flow->m_dwHubDevInst, 0u) << "closed";
}

TEST_F(SmJobs, DownloadLeavesAChipThatHoldsFirmwareAlone) {
    struct Case {
        const char* name;
        DWORD address;
    };
    for (const Case& c : {Case{"first code area", 0x7EF0}, Case{"second code area", 0x27EF0}}) {
        SCOPED_TRACE(c.name);
        StartBench(HubBench());
        const BYTE used[2] = {0x12, 0xFF};
        for (BYTE type : {BYTE{0}, BYTE{1}}) Pd()->Flash(type).Write(c.address, used);
        CDevFlow* flow = Object();
        LoadFirmware(flow, image);
        EXPECT_EQ(flow->DownloadDevice(), 0);
        EXPECT_EQ(Statuses(TakePosted()), (std::vector<Posted>{{WM_SHOW_ERROR, 41524}}));
        EXPECT_EQ(FlashChanges(), 0u);
        EXPECT_EQ(flow->m_dwHubDevInst, 0u);
        sim::StopBench();
    }
}

TEST_F(SmJobs, DownloadWithoutAChipOrWithoutItsWordsChangesNothing) {
    // No chip at 0xCC: the update's own open reports it.
    std::string elsewhere = HubBench();
    elsewhere.replace(elsewhere.find("\"CC\""), 4, "\"CE\"");
    StartBench(elsewhere);
    CDevFlow* flow = Object();
    LoadFirmware(flow, image);
    EXPECT_EQ(flow->DownloadDevice(), 0);
    EXPECT_EQ(Statuses(TakePosted()), (std::vector<Posted>{{WM_SHOW_ERROR, 41511}}));
    sim::StopBench();

    // A chip that answers, but not the read of its first word.
    StartBench(HubBench());
    RefuseTunnel([](bool read, BYTE command) { return read && command == 0x24; });
    flow = Object();
    LoadFirmware(flow, image);
    EXPECT_EQ(flow->DownloadDevice(), 0);
    EXPECT_EQ(Statuses(TakePosted()), (std::vector<Posted>{{WM_SHOW_ERROR, 41704}}));
    EXPECT_EQ(FlashChanges(), 0u);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
}

TEST_F(SmJobs, RetriesAreWholeAttemptsApartAndOnlyTheLastOneReports) {
    // Every read-back differs: each attempt writes and fails its compare.
    StartBench(HubBench(R"(, "faults": {"corruptReadBack": {"n": 0, "xor": 1, "index": 0}})"));
    CDevFlow* flow = Object({{"Retry Cnt", "2"}});
    flow->m_bSaveResultFile = 1;
    LoadFirmware(flow, image);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(Flash(flow).UpdateSm(), 0);
    const std::vector<Posted> statuses = Statuses(TakePosted());
    ASSERT_EQ(statuses.size(), 1u) << "one failure, from the last attempt";
    EXPECT_EQ(statuses[0].message, static_cast<UINT>(WM_SHOW_ERROR));
    EXPECT_EQ(PdWrites(0x03).size(), 3u) << "three attempts, each erasing";
    EXPECT_GE(NowMs() - start, 6000u) << "3000 ms between attempts";
    EXPECT_FALSE(program.Exists("Cabraflux.txt"));
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
}

TEST_F(SmJobs, APassingI2cMasterCheckNeverTurnsAFailedWriteIntoSuccess) {
    StartBench(HubBench(R"(, "faults": {"corruptReadBack": {"n": 0, "xor": 1, "index": 0}})"));
    g_bCheckI2CMaster = 1;
    CDevFlow* flow = Object({{"Retry Cnt", "1"}});
    flow->m_bSaveResultFile = 1;
    LoadFirmware(flow, image);
    EXPECT_EQ(Flash(flow).UpdateSm(), 0);
    const std::vector<Posted> statuses = Statuses(TakePosted());
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), Posted{WM_SHOW_SUCCESS, 41753}), 0);
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_FALSE(program.Exists("Cabraflux.txt"));
}

TEST_F(SmJobs, BadInputEndsWithOneFailureAndTheDeviceClosedWithNothingErased) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, const char*>> values;
        std::size_t fileLength;
        bool unlock;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"IC version mismatch", {{"Check IC PID", "1"}, {"IC PID", "0x8100"}}, 0x8000, false, [] {}},
        {"file cut to 1000 bytes", {}, 1000, false, [] {}},
        {"unlock refused", {}, 0x8000, true,
         [] { RefuseTunnel([](bool read, BYTE command) { return !read && command == 0x07; }); }},
        {"chip gone after the open", {}, 0x8000, false, [] {
             // The open reads the IC status; the update's own read finds
             // the chip gone.
             auto seen = std::make_shared<int>(0);
             RefuseTunnel([seen](bool read, BYTE command) {
                 if (read && command == 0x3A) ++*seen;
                 return *seen > 2 && command != 0x01;
             });
         }},
    };
    g_bSimpleLog = 1;  // the mismatch's message box stays away
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartBench(HubBench());
        CDevFlow* flow = Object(c.values);
        flow->m_bSetFlashProtectionUnlock = c.unlock ? 1 : 0;
        LoadFirmware(flow, Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(c.fileLength)));
        c.arrange();
        EXPECT_EQ(Flash(flow).UpdateSm(), 0);
        const std::vector<Posted> statuses = Statuses(TakePosted());
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].message, static_cast<UINT>(WM_SHOW_ERROR));
        EXPECT_EQ(PdWrites(0x03).size(), 0u) << "nothing erased";
        EXPECT_EQ(flow->m_dwHubDevInst, 0u) << "closed";
        sim::StopBench();
    }
}

TEST_F(SmJobs, EraseLeavesTheFlashErased) {
    StartBench(HubBench());
    CDevFlow* flow = Object();
    const BYTE type = static_cast<BYTE>(flow->FlashType);
    Pd()->Flash(type).Write(0, image);
    EXPECT_EQ(flow->EraseDevice(), 1);
    const std::vector<Posted> posted = TakePosted();
    EXPECT_EQ(Statuses(posted), (std::vector<Posted>{{WM_SHOW_SUCCESS, 41752}}));
    EXPECT_EQ(Progress(posted).back(), 100u);
    EXPECT_EQ(FlashBytes(type, image.size()), Bytes(image.size(), 0xFF));
    EXPECT_EQ(flow->m_bErase, 0);
}

TEST_F(SmJobs, AnEraseThatFailsSilentlyStillEndsWithItsFailure) {
    // The chip takes no erase command: the erase flow itself says nothing.
    StartBench(HubBench());
    RefuseTunnel([](bool read, BYTE command) { return !read && command == 0x03; });
    CDevFlow* flow = Object();
    EXPECT_EQ(flow->EraseDevice(), 0);
    EXPECT_EQ(Statuses(TakePosted()), (std::vector<Posted>{{WM_SHOW_ERROR, 41705}}));
}

TEST_F(SmJobs, ReadTakesTheWholeCodeIntoTheDeviceImage) {
    StartBench(HubBench());
    // Headless, the size prompt takes what "Flash CodeSize" proposes.
    UseChipType({});
    g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", "32768");
    if (g_pDevFlow) g_pDevFlow->CloseDevice();
    CDevFlow* flow = Create(FLASH, SM);
    for (BYTE type : {BYTE{0}, BYTE{1}}) Pd()->Flash(type).Write(0, image);
    EXPECT_EQ(flow->ReadDevice(), 1);
    EXPECT_EQ(Statuses(TakePosted()), (std::vector<Posted>{{WM_SHOW_SUCCESS, 41751}}));
    ASSERT_EQ(flow->m_dwDevImageLen, image.size());
    EXPECT_EQ(Bytes(flow->m_pDevImage, flow->m_pDevImage + flow->m_dwDevImageLen), image);
    EXPECT_EQ(flow->m_bRead, 0);
}

// The worker's update is the EC update, which on the hub's SMBus is the
// SMBus update with its open and closing steps.
TEST_F(SmJobs, TheWorkersUpdateRunsTheEcUpdate) {
    StartBench(HubBench());
    CDevFlow* flow = Object();
    LoadFirmware(flow, image);
    EXPECT_EQ(flow->UpdateDevice(), 1);
    EXPECT_EQ(Statuses(TakePosted()), (std::vector<Posted>{{WM_SHOW_SUCCESS, 41753}}));
    EXPECT_TRUE(Pd()->FlashCodeRunning());
    EXPECT_EQ(FlashBytes(static_cast<BYTE>(flow->FlashType), image.size()), image);
}

}  // namespace
