// CUSBDev over the simulated bench: the device object talks through the
// request dispatcher and a property object on the hub transport to the
// maker's hub, whose chip (and, for the SMBus tunnel, the PD controller
// behind it) answers from what it holds and refuses what the part refuses.
#include "devicelib/device_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/dev_property.h"
#include "devicelib/request_cmd.h"
#include "platform/device_tree.h"
#include "hub_test_property.h"
#include "hub_tunnel_bench.h"
#include "platform/win_errors.h"
#include "sim/bench.h"
#include "sim/firmware_image.h"
#include "sim/hub_chip.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/pd_controller.h"
#include "sim/usb_hub_face.h"
#include "tests/devicelib/bench_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;
using ::testing::ElementsAre;
using tunnel_test::LastProxyTimeoutMs;

// This must equal the "CC" address given to the PD controller in StartHub's bench description. It
// is also the byte the tunnel tests expect in the setup packets.
constexpr BYTE kSlave = 0xCC;

// Lays out the eight bytes of a USB control setup, with the 16-bit fields low byte first.
// Packet(0x40, 0x02, 3, 0xE4A2, 0), for example, gives 40 02 03 00 A2 E4 00 00, which can be
// compared directly with a traced setup.
Bytes Packet(BYTE requestType, BYTE request, WORD value, WORD index, WORD length) {
    return {requestType, request, LOBYTE(value), HIBYTE(value), LOBYTE(index), HIBYTE(index), LOBYTE(length),
            HIBYTE(length)};
}

// Fills an image from a linear congruential generator, so the same size and seed give the same
// bytes on every run. A shorter image with the same seed is a prefix of a longer one, and size 0
// gives an empty image. The unsigned arithmetic is meant to wrap.
Bytes Image(std::size_t size, unsigned seed) {
    Bytes image(size);
    std::uint32_t x = seed * 2654435761u + 7;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very short
        // periods.
        b = static_cast<BYTE>(x >> 16);
    }
    return image;
}

// The dispatcher is one instance for the whole process, so a proxy driver left initialised by one
// test would still be there in the next.
CRequestCMD* Cmd() { return CRequestCMD::GetInstance(); }

class UsbDevTest : public devicelib_test::BenchTest {
protected:
    // Several tests call this themselves to end one bench before starting another, and the test
    // framework calls it again at the end. Clearing m_started keeps the second call from
    // uninitialising the driver twice. The driver is taken down before the bench it talks to.
    void TearDown() override {
        if (m_started) Cmd()->ZH_UnInitProxyDriver(&m_property);
        m_started = false;
        BenchTest::TearDown();
    }

    // A bench whose hub chip has these settings (a JSON object), the hub
    // opened through the dispatcher and arrived at `device`; with
    // `enable`, vendor commands on at level 1 as the finder leaves a
    // device it found.
    void StartHub(const std::string& chip, bool enable = true) {
        // The chip settings are spliced into the description as raw text, so they have to be a
        // complete JSON object. The PD controller hangs on the hub's SMBus at the address kSlave
        // names.
        Start(R"({"devices": [
          {"id": "xhci", "kind": "hostController"},
          {"id": "root", "kind": "rootHub", "parent": "xhci"},
          {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "rev": "0213", "chip": )" +
              chip + R"(, "smbus": [{"id": "pd", "address": "CC"}]}]})");
        // A fresh device object for each bench keeps the code state and image of an earlier one
        // from leaking in.
        dev = std::make_unique<CUSBDev>();
        // Set before the initialisation is checked, so TearDown also cleans up when one of the
        // following steps fails.
        m_started = true;
        // The order matters: the dispatcher needs its property object before it can open the hub,
        // and the device sends requests through that open hub. A failed ASSERT here leaves this
        // helper but not the calling test, which runs on with the failure recorded.
        ASSERT_EQ(Cmd()->ZH_InitProxyDriver(&m_property), 1);
        ASSERT_EQ(Cmd()->ZH_OpenDevice(Dev("hub")), 1);
        ASSERT_TRUE(dev->Arrive(Dev("hub")));
        if (enable) {
            ASSERT_TRUE(dev->VdCmdEnable(1));
        }
        // The enable above has left a setup packet and perhaps log lines. Dropping them lets a
        // test compare the trace with exactly what its own calls sent.
        Face().Trace().Clear();
        log.Clear();
    }

    // Returns a reference into the current bench, good only while that bench holds the model.
    // Tests fetch it anew after each StartHub rather than keeping it.
    static sim::UsbHubFace& Face() {
        return *std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
    }
    static std::shared_ptr<sim::HubChip> Chip() { return sim::Bench::Current()->HubChipOf("hub"); }
    // Looks the controller up by bus address. The result is null if the slave there is of another
    // kind.
    static std::shared_ptr<sim::PdController> Pd() {
        return std::dynamic_pointer_cast<sim::PdController>(sim::FindHubTunnel("hub")->Bus().SlaveAt(kSlave));
    }
    static std::shared_ptr<sim::FaultKnobs> Faults() { return sim::Bench::Current()->Faults("hub"); }
    // Opens the chip's flash directly, without USB requests, so tests can plant or inspect
    // contents without touching the trace. It holds 0x80000 bytes, and 0xFF is the value of an
    // erased one.
    static sim::PersistentMemory& Flash() {
        std::string error;
        auto flash = sim::Bench::Current()->Memory("hub", "flash", 0x80000, 0xFF, &error);
        EXPECT_TRUE(flash) << error;
        return *flash;
    }
    // Each entry is the eight raw bytes of one setup, in the order sent and in the layout Packet
    // builds.
    static std::vector<Bytes> Setups() { return Face().Trace().BytesOf("setup"); }
    static std::vector<Bytes> DataOut() { return Face().Trace().BytesOf("data-out"); }

    // The raw texts and progress notes, in order: "raw:<text>", "progress:<n>".
    std::vector<std::string> Progress() const {
        std::vector<std::string> out;
        // Reports of other kinds are dropped, while the two kept kinds stay interleaved as they
        // came. A test can therefore check that a percent text precedes its progress note.
        for (const LogCapture::Report& r : log.reports) {
            if (r.kind == "raw") out.push_back("raw:" + r.text);
            if (r.kind == "progress") out.push_back("progress:" + std::to_string(r.a));
        }
        return out;
    }

    // Judges the code mode as the update flow does after an arrival.
    void Judge() {
        // Judging reads the chip's status, so the trace is cleared afterwards. Tests that depend
        // on RomState or FlashState call this first, because a device that has just arrived is in
        // UnknownState.
        ASSERT_TRUE(dev->JudgeCodeMode(dev.get()));
        Face().Trace().Clear();
        log.Clear();
    }

    // The dispatcher is given a pointer to this object, so it has to outlive the uninitialisation
    // in TearDown. Tests also ask it whether the device is still open.
    HubTestProperty m_property;
    bool m_started = false;
    std::unique_ptr<CUSBDev> dev = std::make_unique<CUSBDev>();
};

// ---- Code state ----

TEST_F(UsbDevTest, IsRomCodeFollowsTheChipsCodeState) {
    struct Case {
        const char* chip;
        int result;
        LogCapture::Line verdict;
        const char* state;
        const char* byte15;  // the fourth status line
    };
    // The two rows differ in status byte 15: 0 gives result 0 and RomState, 2 gives result 1 and
    // FlashState.
    const Case cases[] = {
        {R"({"code": "rom"})", 0, {LOG_LEVEL_DETAIL, "CUSBDev::IsRomCode, dev is rom code\n"}, "RomState",
         "CUSBDev::IsRomCode, Status:0 0 0 0 0\n"},
        {R"({"code": "flash"})", 1, {LOG_LEVEL_INFO, "CUSBDev::IsRomCode, dev is not rom code\n"}, "FlashState",
         "CUSBDev::IsRomCode, Status:2 0 0 0 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chip);
        StartHub(c.chip);
        EXPECT_EQ(dev->IsRomCode(), c.result);
        EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0x09, 0, 0, 20)));
        // Other layers log here too, so lines are picked by their prefix. The 20 status bytes are
        // logged five to a line in unpadded hex: bytes 0-4, 5-9, 10-14 and 15-19. Version 0213
        // thus appears as "2 13" at the start of the third line, and byte 15 opens the fourth. The
        // verdict comes before all of them.
        std::vector<LogCapture::Line> lines;
        for (const LogCapture::Line& l : log.lines)
            if (l.text.rfind("CUSBDev::", 0) == 0) lines.push_back(l);
        // Bytes 0-5 name the hub (vendor E4A2, product 8101) and its chip
        // (8101); bytes 10 and 11 are the version.
        EXPECT_THAT(lines, ElementsAre(c.verdict, LogCapture::Line{LOG_LEVEL_DETAIL, "CUSBDev::IsRomCode, Status:e4 a2 81 1 81\n"},
                                       LogCapture::Line{LOG_LEVEL_DETAIL, "CUSBDev::IsRomCode, Status:1 0 0 0 0\n"},
                                       LogCapture::Line{LOG_LEVEL_DETAIL, "CUSBDev::IsRomCode, Status:2 13 0 0 0\n"},
                                       LogCapture::Line{LOG_LEVEL_DETAIL, c.byte15}));
        log.Clear();
        EXPECT_TRUE(dev->JudgeCodeMode(dev.get()));
        EXPECT_EQ(dev->GetState()->GetName(), c.state);
        EXPECT_TRUE(log.Has(std::string("CKovHubPDDev::JudgeCodeMode, current state is ") + c.state + "\n"));
        // Ends this row's bench so that the next row can start one with other chip settings.
        TearDown();
    }
}

TEST_F(UsbDevTest, AStatusReadTheChipRefusesGivesMinusOneAndNoJudgement) {
    StartHub(R"({"code": "flash"})", /*enable=*/false);  // vendor commands still off
    EXPECT_EQ(dev->IsRomCode(), -1);
    EXPECT_EQ(log.Count("CUSBDev::IsRomCode, dev is not connect\n", LOG_LEVEL_INFO), 1);
    // The status buffer is logged even when the read fails. It is still all zero, so the four
    // lines read alike.
    EXPECT_EQ(log.Count("CUSBDev::IsRomCode, Status:0 0 0 0 0\n", LOG_LEVEL_DETAIL), 4);
    EXPECT_FALSE(dev->JudgeCodeMode(dev.get()));
    EXPECT_EQ(dev->GetState()->GetName(), "UnknownState");
    // A failed status read counts as single bank here, so false does not prove that the chip
    // answered.
    EXPECT_FALSE(dev->IsDualBank());
}

// The HID device answers 255 where the hub device answers -1: any answer
// but 0 and 1 fails the judgement, and nothing is sent for it.
TEST_F(UsbDevTest, ADeviceWhoseCodeAnswerIs255IsNotJudged) {
    class HidLike : public CUSBDev {
    public:
        int IsRomCode() override { return 255; }
    };
    StartHub(R"({"code": "flash"})");
    // A second device object on the same hub. Its judgement calls the overridden IsRomCode, so no
    // status read takes place.
    HidLike hid;
    hid.Arrive(Dev("hub"));
    // Anything the arrival sent is dropped, so the empty trace below speaks for the judgement
    // alone.
    Face().Trace().Clear();
    EXPECT_FALSE(hid.JudgeCodeMode(&hid));
    EXPECT_EQ(hid.GetState()->GetName(), "UnknownState");
    EXPECT_TRUE(Setups().empty());
}

TEST_F(UsbDevTest, DualBankComesFromStatusByte7) {
    StartHub(R"({"dualBank": true})");
    EXPECT_TRUE(dev->IsDualBank());
    // The two answers are logged at different levels, dual bank as detail and single bank as info,
    // so the level is part of each check.
    EXPECT_TRUE((log.Count("CUSBDev::IsDualBank, Flash is dual bank\n", LOG_LEVEL_DETAIL) > 0));
    TearDown();
    StartHub(R"({"dualBank": false})");
    EXPECT_FALSE(dev->IsDualBank());
    EXPECT_TRUE((log.Count("CUSBDev::IsDualBank, Flash is not dual bank\n", LOG_LEVEL_INFO) > 0));
}

// ---- Resets ----

TEST_F(UsbDevTest, Reset2RomInRomCodeSendsNothing) {
    StartHub(R"({"code": "rom"})");
    Judge();
    EXPECT_TRUE(dev->Reset2Rom());
    // The judged state alone settles it: a device already in RomState reports success without
    // asking the chip.
    EXPECT_TRUE(Setups().empty());
    EXPECT_EQ(dev->GetState()->GetName(), "RomState");
}

TEST_F(UsbDevTest, Reset2RomInFlashCodeOfASingleBankChipResetsAndWaits) {
    StartHub(R"({"code": "flash"})");
    Judge();
    EXPECT_TRUE(dev->Reset2Rom());
    // The status read comes first because it tells whether the chip is dual bank. The reset packet
    // follows for a single-bank chip, while the dual-bank test below sees the same read with
    // nothing after it.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0x09, 0, 0, 20), Packet(0x40, 0x00, 0, 0, 0)));
    EXPECT_EQ(dev->GetState()->GetName(), "WaitState");
    EXPECT_TRUE((log.Count("CUSBDev::Reset2RomEx, current state is WaitState\n", LOG_LEVEL_DETAIL) > 0));
    EXPECT_FALSE(Chip()->OnBus()) << "the chip left the bus";

    // The finder sees it leave: the waiting device goes offline, and comes
    // back unknown.
    EXPECT_TRUE(dev->Remove());
    EXPECT_FALSE(m_property.Open()) << "the device was closed";
    EXPECT_EQ(dev->GetState()->GetName(), "OfflineState");
    EXPECT_TRUE(log.Has("CUSBDev::Remove, Old State is WaitState\n"));
    EXPECT_TRUE(log.Has("CUSBDev::Remove, current state is OfflineState\n"));
    // An offline device answers to instance 0, and the next arrival gives it the hub's instance
    // again.
    EXPECT_TRUE(dev->IsMyDevInst(0));
    EXPECT_TRUE(dev->Arrive(Dev("hub")));
    // The chip may have come back running other code, so the old judgement is gone and the code
    // mode has to be judged again.
    EXPECT_EQ(dev->GetState()->GetName(), "UnknownState");
    EXPECT_TRUE(dev->IsMyDevInst(Dev("hub")));
}

TEST_F(UsbDevTest, Reset2RomInFlashCodeOfADualBankChipSendsNoReset) {
    StartHub(R"({"code": "flash", "dualBank": true})");
    Judge();
    // Success here does not mean that the device is in ROM code or waiting: the state stays
    // FlashState and the chip stays on the bus. A caller has to look at the state to tell the
    // cases apart.
    EXPECT_TRUE(dev->Reset2Rom());
    EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0x09, 0, 0, 20)));
    EXPECT_EQ(dev->GetState()->GetName(), "FlashState");
    EXPECT_TRUE(Chip()->OnBus());
}

TEST_F(UsbDevTest, Reset2FlashSendsTheResetCodeAndWaits) {
    StartHub(R"({"code": "rom"})");
    Judge();
    EXPECT_TRUE(dev->Reset2Flash());
    // Unlike Reset2Rom, no status read precedes this reset.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0xE9, 0x0101, 0, 0)));
    EXPECT_EQ(dev->GetState()->GetName(), "WaitState");
    EXPECT_FALSE(Chip()->OnBus());
    // While it is away nothing answers: a reset fails and the state stays.
    EXPECT_FALSE(dev->ForceReset2Rom());
    EXPECT_EQ(dev->GetState()->GetName(), "WaitState");
}

// A device removed in any state but waiting keeps its state: the update
// flow's waits rely on it.
TEST_F(UsbDevTest, ARemovalOutsideTheWaitingStateKeepsTheState) {
    StartHub(R"({"code": "flash"})");
    Judge();
    EXPECT_TRUE(dev->Remove());
    // The removal still closes the device, although the state says nothing of it. FlashState alone
    // is therefore no sign that requests can be sent.
    EXPECT_FALSE(m_property.Open());
    EXPECT_EQ(dev->GetState()->GetName(), "FlashState");
    EXPECT_FALSE(dev->IsOffline());
    // And an arrival in that state is not taken either.
    EXPECT_TRUE(dev->Arrive(Dev("hub")));
    EXPECT_EQ(dev->GetState()->GetName(), "FlashState");
    EXPECT_TRUE(log.Has("CUSBDev::Arrive, current state is FlashState\n"));
}

// ---- Version and status ----

TEST_F(UsbDevTest, VersionAndStatusComeWithVendorCommandsOn) {
    StartHub(R"({"code": "flash", "version": "0213"})");
    Judge();
    WORD version = 0;
    EXPECT_TRUE(dev->DevReadVersion(version));
    EXPECT_EQ(version, 0x0213);
    BYTE status[DEV_STATUS_SIZE] = {};
    EXPECT_TRUE(dev->DveGetICStatus(status));
    EXPECT_EQ(status[15], 0x02);
    // Both calls switch vendor commands to level 1 before reading the status, which makes two
    // packets per call. The version is taken from that same status, whose bytes 10 and 11 hold 02
    // and 13, giving 0x0213.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0x02, 1, 0xE4A2, 0), Packet(0xC0, 0x09, 0, 0, 20),
                                      Packet(0x40, 0x02, 1, 0xE4A2, 0), Packet(0xC0, 0x09, 0, 0, 20)));

    // A status the chip does not give leaves the version as it was.
    Chip()->AddVendorHandler(sim::HubChip::Direction::In, 0x09, [](const sim::SetupPacket&, std::span<BYTE>) {
        return std::optional<sim::UsbAnswer>(sim::UsbAnswer{sim::USBD_STATUS_STALL_PID, 0});
    });
    // A marker different from the chip's 0x0213, so any write to the variable after the failed
    // read would show.
    version = 0x5555;
    EXPECT_FALSE(dev->ReadFwVersion(version));
    EXPECT_EQ(version, 0x5555);
}

TEST_F(UsbDevTest, SetDLSlaveAddrSendsModeAndSlave) {
    StartHub(R"({"code": "rom"})");
    EXPECT_TRUE(dev->SetDLSlaveAddr(1, kSlave));
    // The slave goes into the high byte of the value and the mode into the low byte: 0xCC and 1
    // make 0xCC01.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0x08, 0xCC01, 0, 0)));
    TearDown();
    StartHub(R"({"code": "rom"})", /*enable=*/false);
    EXPECT_FALSE(dev->SetDLSlaveAddr(1, kSlave)) << "the chip refuses it with vendor commands off";
}

// ---- Flash transfers ----

struct WriteCase {
    std::size_t size;
    std::vector<Bytes> setups;  // after the level-3 enable
    // Left empty for the largest case, whose long list is computed in the loop instead.
    std::vector<std::string> progress;
};

TEST_F(UsbDevTest, WriteFlashExSendsWholePiecesThenTheRemainder) {
    // Pieces are 4096 bytes, with the low half of the flash address in the value field and the
    // high half in the index. Address 0x10000 therefore appears as value 0, index 1. Whole pieces
    // report their percentage before they go out, while a remainder adds only the closing 100%
    // line. This is why 4095 bytes report nothing else, and 4097 bytes report 0% and then 100%.
    const WriteCase cases[] = {
        {8192,
         {Packet(0x40, 0xC8, 0x0000, 0, 4096), Packet(0x40, 0xC8, 0x1000, 0, 4096)},
         {"raw:write flash complete 0%\r", "progress:30", "raw:write flash complete 50%\r", "progress:50",
          "raw:write flash complete 100%\n"}},
        {4097,
         {Packet(0x40, 0xC8, 0x0000, 0, 4096), Packet(0x40, 0xC8, 0x1000, 0, 1)},
         {"raw:write flash complete 0%\r", "progress:30", "raw:write flash complete 100%\n"}},
        {4095, {Packet(0x40, 0xC8, 0x0000, 0, 4095)}, {"raw:write flash complete 100%\n"}},
        {0x11000,
         {Packet(0x40, 0xC8, 0x0000, 0, 4096), Packet(0x40, 0xC8, 0x1000, 0, 4096), Packet(0x40, 0xC8, 0x2000, 0, 4096),
          Packet(0x40, 0xC8, 0x3000, 0, 4096), Packet(0x40, 0xC8, 0x4000, 0, 4096), Packet(0x40, 0xC8, 0x5000, 0, 4096),
          Packet(0x40, 0xC8, 0x6000, 0, 4096), Packet(0x40, 0xC8, 0x7000, 0, 4096), Packet(0x40, 0xC8, 0x8000, 0, 4096),
          Packet(0x40, 0xC8, 0x9000, 0, 4096), Packet(0x40, 0xC8, 0xA000, 0, 4096), Packet(0x40, 0xC8, 0xB000, 0, 4096),
          Packet(0x40, 0xC8, 0xC000, 0, 4096), Packet(0x40, 0xC8, 0xD000, 0, 4096), Packet(0x40, 0xC8, 0xE000, 0, 4096),
          Packet(0x40, 0xC8, 0xF000, 0, 4096), Packet(0x40, 0xC8, 0x0000, 1, 4096)},
         {}},  // progress checked below
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.size);
        StartHub(R"({"code": "rom"})");
        Judge();
        const Bytes image = Image(c.size, static_cast<unsigned>(c.size));
        dev->SetFwBuffer(image);
        EXPECT_TRUE(dev->WriteFlash());
        // Writing needs vendor level 3, above the level 1 that StartHub set, so WriteFlash sends
        // its own enable before the first piece.
        std::vector<Bytes> want = {Packet(0x40, 0x02, 3, 0xE4A2, 0)};
        want.insert(want.end(), c.setups.begin(), c.setups.end());
        EXPECT_EQ(Setups(), want);
        if (!c.progress.empty() || c.size < 4096) {
            EXPECT_EQ(Progress(), c.progress);
        }
        // What the chip holds is the image.
        const Bytes flash = Flash().Contents();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        EXPECT_EQ(flash[c.size], 0xFF) << "nothing past the image";
        if (c.size == 0x11000) {
            // Piece i reports trunc(4096 i 100 / 69632) percent, and the
            // progress 30 + trunc(0.4 p).
            std::vector<std::string> progress;
            // 0x11000 bytes are 17 whole pieces. Both divisions truncate: piece 1 gives 409600 /
            // 69632 = 5 percent and progress 30 + 2 = 32, and piece 16 gives 94 percent and
            // progress 30 + 37 = 67.
            for (int i = 0; i < 17; ++i) {
                const int p = 4096 * i * 100 / 0x11000;
                progress.push_back("raw:write flash complete " + std::to_string(p) + "%\r");
                progress.push_back("progress:" + std::to_string(30 + p * 4 / 10));
            }
            progress.push_back("raw:write flash complete 100%\n");
            EXPECT_EQ(Progress(), progress);
        }
        TearDown();
    }
}

TEST_F(UsbDevTest, AWritePieceTheChipRefusesEndsTheWrite) {
    StartHub(R"({"code": "flash"})");  // a single-bank chip does not write in flash code
    Judge();
    const Bytes before = Flash().Contents();
    dev->SetFwBuffer(Image(8192, 3));
    EXPECT_FALSE(dev->WriteFlash());
    // The image has two pieces, but the second is not sent once the first is refused.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0x02, 3, 0xE4A2, 0), Packet(0x40, 0xC8, 0, 0, 4096)));
    // A piece is reported before it is sent, so the first report appears even though nothing was
    // written. The missing 100% line is what marks the failure.
    EXPECT_EQ(Progress(), (std::vector<std::string>{"raw:write flash complete 0%\r", "progress:30"}));
    EXPECT_EQ(Flash().Contents(), before);
}

// The device object's erase asks for level 1 and erases from address 0,
// which names flash type 0 (any flash); the chip takes it in ROM code and
// empties its flash.
TEST_F(UsbDevTest, EraseFlashExEmptiesTheFlashInRomCode) {
    StartHub(R"({"code": "rom"})");
    Judge();
    // Planted directly in the flash so that the erase has something to remove. On a blank flash
    // the check below would pass without any erase.
    Flash().Write(0, Image(8192, 13));
    EXPECT_TRUE(dev->DevErase());
    EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0x02, 1, 0xE4A2, 0), Packet(0x40, 0xE8, 0, 0, 0)));
    // The erase passes a timeout of 5000 ms to the proxy, a tenth of what the ISP validation
    // further down is given.
    EXPECT_EQ(LastProxyTimeoutMs(), 5000u);
    EXPECT_EQ(Flash().Contents(), Bytes(0x80000, 0xFF));

    // In flash code a single-bank chip does not erase the flash it runs.
    TearDown();
    StartHub(R"({"code": "flash"})");
    Judge();
    Flash().Write(0, Image(4096, 13));
    EXPECT_FALSE(dev->DevErase());
    const Bytes flash = Flash().Contents();
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 4096), Image(4096, 13));
}

// Where there is nothing to write, the level-3 enable is the result.
TEST_F(UsbDevTest, AnEmptyImageWritesNothingAndTheEnableDecides) {
    StartHub(R"({"code": "rom"})");
    EXPECT_TRUE(dev->WriteFlashEx({}));
    EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0x02, 3, 0xE4A2, 0)));
    // Makes the chip stall the enable request. With no piece to send, that refusal is the only
    // thing that can turn the result to false.
    Chip()->AddVendorHandler(sim::HubChip::Direction::Out, 0x02, [](const sim::SetupPacket&, std::span<BYTE>) {
        return std::optional<sim::UsbAnswer>(sim::UsbAnswer{sim::USBD_STATUS_STALL_PID, 0});
    });
    EXPECT_FALSE(dev->WriteFlashEx({}));
}

TEST_F(UsbDevTest, ReadFlashExReadsAsMuchAsTheImageHolds) {
    StartHub(R"({"code": "rom"})");
    const Bytes image = Image(4097, 5);
    Flash().Write(0, image);
    // The number of bytes to read comes from the image set here, not from the caller's buffer. Its
    // bytes are all zero, so a copy of the image could not pass for data read from the chip.
    dev->SetFwBuffer(Bytes(4097, 0));
    Bytes buffer(4097, 0);
    EXPECT_TRUE(dev->ReadFlashEx(buffer));
    EXPECT_EQ(buffer, image);
    EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0xD8, 0, 0, 4096), Packet(0xC0, 0xD8, 0x1000, 0, 1)));
    // Reading reports percent texts but no progress notes, unlike writing.
    EXPECT_EQ(Progress(), (std::vector<std::string>{"raw:read flash complete 0%\r", "raw:read flash complete 100%\n"}));

    // A buffer shorter than the image is refused, not overrun.
    Face().Trace().Clear();
    // One byte less than the 4097 the image holds. The length is checked before the first request,
    // so the trace stays empty.
    Bytes tooShort(4096, 0);
    EXPECT_FALSE(dev->ReadFlashEx(tooShort));
    EXPECT_TRUE(Setups().empty());
}

TEST_F(UsbDevTest, CheckFlashWithCmpComparesWhatTheChipReadsBack) {
    struct Case {
        const char* what;
        // Kept as a function because the fault knobs belong to a running bench, and the bench
        // exists only after StartHub.
        std::function<void()> fault;
        bool result;
        bool readOk;
    };
    // The second row separates reading from comparing: the read succeeds, yet byte 17 arrives
    // changed and the comparison fails. The third row counts from the requests made so far, so its
    // fault has to be armed after all the setup.
    const Case cases[] = {
        {"the flash holds the image", [] {}, true, true},
        {"one byte of the read-back corrupted", [] { Faults()->CorruptReadBack(1, 0x01, 17); }, false, true},
        {"the read-back fails", [] { Faults()->FailRequest(Faults()->RequestCount() + 2, ERROR_GEN_FAILURE); },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartHub(R"({"code": "rom"})");
        Judge();
        const Bytes image = Image(8192, 9);
        Flash().Write(0, image);
        dev->SetFwBuffer(image);
        // Armed as the last step before the check, since Judge also sends requests and would shift
        // the count.
        c.fault();
        EXPECT_EQ(dev->CheckFlash(), c.result);
        EXPECT_EQ(log.Has("CKovHubPDDev::CheckFlashWithCmp, Read Flash Success\n"), c.readOk);
        EXPECT_TRUE(log.Has(c.result ? "CKovHubPDDev::CheckFlashWithCmp, check flash with compare return true\n"
                                     : "CKovHubPDDev::CheckFlashWithCmp, check flash with compare return false\n"));
        EXPECT_EQ(Flash().Contents()[17], image[17]) << "the chip's flash is as written";
        TearDown();
    }
}

TEST_F(UsbDevTest, CheckFlashInFlashValidatesByIspOnAChipThatSaysSo) {
    // The chip verifies by ISP validation: the status says so, and the
    // validation answers for the image written last.
    StartHub(R"({"code": "rom", "verify": "isp"})");
    const Bytes image = sim::MakeStampedImage(0x8000, 11);
    dev->SetFwBuffer(image);
    // The image goes through the device rather than directly into the flash, because the chip
    // validates what was last written to it.
    ASSERT_TRUE(dev->WriteFlashEx(image));
    Face().Trace().Clear();
    EXPECT_TRUE(dev->CheckFlashInFlash());
    // The status read chooses the method. The validation request follows, and no flash data is
    // read back.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0x09, 0, 0, 20), Packet(0x40, 0xD9, 1, 0, 0)));
    EXPECT_EQ(LastProxyTimeoutMs(), 50000u);
    TearDown();

    // Without an intact image ISP validation fails, even where the flash
    // holds what the device would compare; no compare stands in for it.
    StartHub(R"({"code": "rom", "verify": "isp"})");
    Bytes damaged = image;
    // Flipping one bit breaks the stamped image. Flash and device buffer then receive the same
    // damaged bytes, so a comparison would have succeeded.
    damaged[0x100] ^= 0x01;
    Flash().Write(0, damaged);
    dev->SetFwBuffer(damaged);
    EXPECT_FALSE(dev->CheckFlashInFlash());
    EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0x09, 0, 0, 20), Packet(0x40, 0xD9, 1, 0, 0)));
    TearDown();

    // Any other chip is compared.
    for (const char* chip : {R"({"code": "rom"})", R"({"code": "rom", "verify": "crc"})"}) {
        SCOPED_TRACE(chip);
        StartHub(chip);
        const Bytes plain = Image(4096, 11);
        Flash().Write(0, plain);
        dev->SetFwBuffer(plain);
        EXPECT_TRUE(dev->CheckFlashInFlash());
        EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0x09, 0, 0, 20), Packet(0xC0, 0xD8, 0, 0, 4096)));
        TearDown();
    }
}

// ---- The SMBus tunnel ----

TEST_F(UsbDevTest, BlockOutTransSendsEachCommandsPayload) {
    struct Case {
        BYTE command;
        DWORD address;
        WORD length;
        bool data;
        Bytes payload;
    };
    const BYTE data[4] = {0x11, 0x22, 0x33, 0x44};
    // The payload is the address, low byte first, then a length byte, then the data. Command 0x07
    // has a three-byte address, so 0x0ABCDE becomes DE BC 0A. Commands 0x01 and 0x10 stop after
    // the length, and 0x16 sends a single address byte and ignores both length and data, so its
    // length of 9 does not read past the four bytes here.
    const Case cases[] = {
        {0x01, 0xE4A2, 1, false, {0xA2, 0xE4, 0x01}},
        {0x10, 0x1234, 0x0105, true, {0x34, 0x12, 0x05}},  // the length's low byte, no data
        {0x04, 0x0100, 4, true, {0x00, 0x01, 0x04, 0x11, 0x22, 0x33, 0x44}},
        {0x13, 0x0100, 2, false, {0x00, 0x01, 0x02, 0x00, 0x00}},  // no data: zeros
        {0x07, 0x0ABCDE, 3, true, {0xDE, 0xBC, 0x0A, 0x03, 0x11, 0x22, 0x33}},
        {0x07, 0x0ABCDE, 0, true, {0xDE, 0xBC, 0x0A, 0x00}},
        {0x16, 0x000001, 9, true, {0x01}},
    };
    StartHub(R"({"code": "rom"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Face().Trace().Clear();
        // The result is not checked, because this test is about the bytes that reach the hub and
        // not about what the PD controller makes of them.
        dev->BlockOutTrans(&kSlave, c.command, c.address, c.data ? data : nullptr, c.length, 5000);
        // The command fills the high byte of the value and the slave the low byte, so command 0x04
        // gives 0x04CC. The setup's length is that of the whole payload: 7 for four data bytes
        // behind a three-byte header.
        EXPECT_THAT(Setups(), ElementsAre(Packet(0x40, 0xDC, static_cast<WORD>(c.command << 8 | kSlave), 0,
                                                static_cast<WORD>(c.payload.size()))));
        EXPECT_THAT(DataOut(), ElementsAre(c.payload));
    }
}

TEST_F(UsbDevTest, BlockOutTransRefusesUnknownCommandsAndTooMuchData) {
    StartHub(R"({"code": "rom"})");
    const Bytes data(64, 0x5A);
    struct Case {
        BYTE command;
        WORD length;
        int result;
    };
    // An unknown command gives -1 and too much data gives 87. The limit depends on the header: 60
    // data bytes behind three, but 58 behind the four of command 0x07. The row of 200 exceeds the
    // 64-byte buffer, so the length must be refused before any data is copied.
    const Case cases[] = {
        {0x08, 1, -1}, {0x00, 0, -1}, {0x04, 61, 87}, {0x06, 61, 87}, {0x13, 200, 87},
        {0x14, 61, 87}, {0x07, 59, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(dev->BlockOutTrans(&kSlave, c.command, 0x100, data.data(), c.length, 5000), c.result);
        EXPECT_TRUE(Setups().empty());
    }
    EXPECT_TRUE((log.Count("CUSBDev::BlockOutTrans, Invalidate cmd:8\n", LOG_LEVEL_ERROR) > 0));
    // The most each command carries goes out whole.
    EXPECT_EQ(dev->BlockOutTrans(&kSlave, 0x01, 0xE4A2, nullptr, 1, 5000), 0);
    EXPECT_EQ(dev->BlockOutTrans(&kSlave, 0x04, 0x0200, data.data(), 60, 5000), 0);
    // 60 data bytes and the three-byte header.
    EXPECT_EQ(DataOut().back().size(), 63u);
    // DataOut gathers every transfer since the last clear, so the earlier two have to go before
    // the count of one below.
    Face().Trace().Clear();
    dev->BlockOutTrans(&kSlave, 0x07, 0x0200, data.data(), 58, 5000);
    ASSERT_EQ(DataOut().size(), 1u);
    EXPECT_EQ(DataOut()[0].size(), 62u);
}

TEST_F(UsbDevTest, AnEnableThenAWriteLandInThePdController) {
    StartHub(R"({"code": "rom"})");
    const BYTE data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    EXPECT_EQ(dev->BlockOutTrans(&kSlave, 0x01, 0xE4A2, nullptr, 1, 5000), 0);
    // For command 0x01 the length argument arrives at the controller as the vendor level.
    EXPECT_EQ(Pd()->VendorLevel(), 1);
    EXPECT_EQ(dev->BlockOutTrans(&kSlave, 0x04, 0x0100, data, 5, 5000), 0);
    const Bytes flash = Pd()->Flash(0).Contents();
    EXPECT_EQ(Bytes(flash.begin() + 0x100, flash.begin() + 0x105), Bytes(data, data + 5));

    // And reads back through the tunnel's read.
    Face().Trace().Clear();
    BYTE back[5] = {};
    EXPECT_EQ(dev->BlockInTrans(&kSlave, 0x24, 0x0100, back, 5, 5000), 0);
    EXPECT_EQ(Bytes(back, back + 5), Bytes(data, data + 5));
    // A tunnel read carries its address in the index field of the setup, where a tunnel write puts
    // it into the payload. The value again holds command and slave, 0x24 and 0xCC.
    EXPECT_THAT(Setups(), ElementsAre(Packet(0xC0, 0xEC, 0x24CC, 0x0100, 5)));

    // A slave with no chip: the hub's refusal reaches the caller.
    const BYTE nobody = 0xD0;
    EXPECT_NE(dev->BlockOutTrans(&nobody, 0x01, 0xE4A2, nullptr, 1, 5000), 0);
}

// ---- The hub's I2C master ----

TEST_F(UsbDevTest, TheRawI2cSetups) {
    StartHub(R"({"code": "rom"})");
    // The first two arguments become the high and low bytes of the value, sent as 34 12. The third
    // is sent with 0x80 added, so 0x05 arrives as 0x85.
    EXPECT_EQ(dev->I2CConfigImpl(0x12, 0x34, 0x05), 0);
    EXPECT_THAT(Setups(), ElementsAre(Bytes{0x40, 0xF6, 0x34, 0x12, 0x85, 0x80, 0x00, 0x00}));

    // No I2C slave answers on this bench: the hub refuses, and the device
    // reports the packet it sent.
    Face().Trace().Clear();
    const BYTE out[3] = {1, 2, 3};
    const int written = dev->I2CWriteImpl(0x0A0B0C0D, out, 3);
    EXPECT_NE(written, 0);
    // The 32-bit address is spread over value and index, low byte first, which gives 0D 0C 0B 0A,
    // followed by the length 3.
    EXPECT_THAT(Setups(), ElementsAre(Bytes{0x40, 0xC6, 0x0D, 0x0C, 0x0B, 0x0A, 0x03, 0x00}));
    EXPECT_EQ(log.CountHolding("CUSBDev::I2CWriteImpl, Write Data Fail,ErrorCode:0x"), 1);
    EXPECT_EQ(log.CountHolding(",steup pkt:0x40,0xc6,0x0d,0x0c,0x0b,0x0a,0x03,0x00\n"), 1);

    Face().Trace().Clear();
    // A length above 255 shows that both length bytes are filled: 0x102 is sent as 02 01.
    BYTE in[0x102] = {};
    EXPECT_NE(dev->I2CReadImpl(0x00000050, in, 0x102), 0);
    EXPECT_THAT(Setups(), ElementsAre(Bytes{0xC0, 0xD6, 0x50, 0x00, 0x00, 0x00, 0x02, 0x01}));
    EXPECT_EQ(log.CountHolding("CUSBDev::I2CReadImpl, Read Data Fail,ErrorCode:0x"), 1);

    Face().Trace().Clear();
    // A read of no bytes is refused before a packet is built, so the result is -1 and nothing
    // reaches the hub.
    EXPECT_EQ(dev->I2CReadImpl(0x50, in, 0), -1);
    EXPECT_TRUE(Setups().empty());
    EXPECT_TRUE((log.Count("CUSBDev::I2CReadImpl, Read Data Fail,Data Length is < 1,Value:0\n", LOG_LEVEL_ERROR) > 0));
}

TEST_F(UsbDevTest, AConfigurationTheHubRefusesIsReportedWithItsPacket) {
    // With the I2C master off, the hub refuses the configuration that it accepts in the test above
    // for the same arguments.
    StartHub(R"({"code": "rom", "i2cMaster": false})");
    EXPECT_NE(dev->I2CConfigImpl(0x12, 0x34, 0x05), 0);
    EXPECT_TRUE((log.Count("CUSBDev::I2CConfigImpl, Config Data Fail,steup pkt:0x40,0xf6,0x34,0x12,0x85,0x80,0x00,0x00\n", LOG_LEVEL_ERROR) > 0));
}

// ---- Matching ----

TEST_F(UsbDevTest, IsMatchAsksEveryMatcher) {
    StartHub(R"({"code": "rom"})");
    const DWORD hub = Dev("hub");
    DWORD pidOfHub = 0;
    {
        platform::DeviceNode node;
        ASSERT_TRUE(platform::CurrentDeviceTree()->Node(hub, &node));
        ASSERT_FALSE(node.hardwareIds.empty());
        const std::wstring& id = node.hardwareIds[0];
        // Takes the four hex digits after "PID_" in the first hardware id, so the expected product
        // follows whatever the bench gives the hub.
        pidOfHub = static_cast<DWORD>(std::stoul(id.substr(id.find(L"PID_") + 4, 4), nullptr, 16));
    }
    CUSBDev wanted;
    // The product id is the first argument and the vendor id the second, although the method's
    // name has them the other way round.
    wanted.AddVidPid(pidOfHub, 0xE4A2);
    EXPECT_TRUE(wanted.IsMatch(hub));
    // Once a location path is set, it has to match as well as the ids. Without one, as in the
    // check above, the ids alone decide.
    wanted.SetLocationPath(CDevProperty::GetInstance().ReadLocationPaths(hub));
    EXPECT_TRUE(wanted.IsMatch(hub));

    CUSBDev elsewhere;  // the right ids in another place
    elsewhere.AddVidPid(pidOfHub, 0xE4A2);
    elsewhere.SetLocationPath(L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)");
    EXPECT_FALSE(elsewhere.IsMatch(hub));

    CUSBDev other;
    // The vendor is right and no path is set, so the wrong product id is the only thing that can
    // cause the refusal.
    other.AddVidPid(pidOfHub + 1, 0xE4A2);
    EXPECT_FALSE(other.IsMatch(hub));
}

}  // namespace
