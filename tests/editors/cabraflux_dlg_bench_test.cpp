// The standard main window on the bench: the real worker and the real chip
// classes over the maker's USB 2 hub (its EEPROM and e-fuse) and over the
// USB 3 hub's SMBus (the PD controller's flash). What the window shows, the
// boxes it raised, and what the hub's memories received and hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "editors/detail_dlg.h"
#include "editors/detail_page_lun.h"
#include "platform/ui/operator.h"
#include "platform/window_messages.h"
#include "resources/status_strings.h"
#include "sim/firmware_image.h"
#include "tests/editors/cabraflux_dlg_fixture.h"
#include "tests/engine/memory_images.h"
#include "tests/engine/usb_hub_bench.h"
#include "tests/support/temp_folder.h"

namespace maindlgtest {
namespace {

using D = CCabrafluxDlg;
using Kind = ui::ScriptedServices::Kind;

constexpr BYTE kReadEeprom = 0x04;
constexpr BYTE kWriteEeprom = 0x05;
constexpr BYTE kReadEfuse = 0xD5;
constexpr BYTE kWriteEfuse = 0xC5;

// The 128-byte EEPROM image: the signature 0x1008, VID 0x1234 at 2, the
// product ids 0x5678 at 4, the configuration offset 0x60 at 8, the USB
// strings "Acme", "X1", "7" from 0x28, the five LUN configuration bytes
// from 0x60, the LUN enable bits and the all-combo switch at 0x70 and 0x71,
// the VID enable bit at 0x73.
constexpr std::size_t kLunByte[5] = {0x60, 0x61, 0x62, 0x66, 0x6A};
constexpr std::size_t kVidEnable = 0x73;

Bytes EepromImage() {
    Bytes image(128, 0);
    image[0] = 0x10, image[1] = 0x08;
    image[2] = 0x12, image[3] = 0x34, image[4] = 0x56, image[5] = 0x78;
    image[8] = 0x60;
    // Each string opens with its total length, these two leading bytes included, and the byte
    // 0x03: "Acme" gives 2 + 4 = 0x06, "7" gives 2 + 1 = 0x03. They lie back to back, so a length
    // also tells where the next string begins.
    const BYTE strings[] = {0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1', 0x03, 0x03, '7'};
    std::copy(std::begin(strings), std::end(strings), image.begin() + 0x28);
    for (std::size_t at : kLunByte) image[at] = 0x80;
    // Bytes no field owns, so a stray write shows.
    for (std::size_t at = 0x74; at < 0x80; ++at) image[at] = static_cast<BYTE>(0xA0 + at);
    return image;
}

// Steps once the worker is idle and the window's queue is empty; unlike the
// plain step runner it leaves the worker's modal calls to the message loop,
// so they come in the order the worker posted them among its statuses. It
// also writes down every progress position the window was given.
class BenchDlg : public StepDlg {
public:
    std::vector<WPARAM> progress;
    DECLARE_MESSAGE_MAP()

    LRESULT OnQuietStep(WPARAM hops, LPARAM) {
        // Each pass puts the message at the back of the queue, so messages already waiting there
        // are handled before the count reaches 0 and the real checks start.
        if (hops > 0) {
            PostMessage(kNextStep, hops - 1);
            return 0;
        }
        if (CKovThread* worker = g_pKovThread.load()) {
            // The window's own thread blocks here, and a modal call by the worker needs that
            // thread. The event therefore ends the wait early, and the reposted step lets the
            // message loop serve the call before the worker is waited for again.
            if (platform::WaitForThreadIdle(worker->m_nThreadID, ui::ModalCallArrived(), INFINITE) != WAIT_OBJECT_0) {
                PostMessage(kNextStep, kHops);
                return 0;
            }
        }
        MSG queued;
        // Looked at after the worker is idle, since it may post up to that moment. PM_NOREMOVE
        // leaves the message for the loop, and the step waits for another round.
        if (PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE)) {
            PostMessage(kNextStep, kHops);
            return 0;
        }
        if (next < steps.size()) {
            // The index has moved on before the step runs, so a step message handled inside a loop
            // nested in the step would start the following step and not repeat this one.
            steps[next++](*this);
            PostMessage(kNextStep, kHops);
            return 0;
        }
        PostMessage(WM_COMMAND, IDCANCEL);
        return 0;
    }
    LRESULT OnProgressSeen(WPARAM w, LPARAM l) {
        progress.push_back(w);
        return OnUpdateProgress(w, l);
    }
    int Position() { return m_progress.GetPos(); }
    void SetSteps(std::vector<std::function<void(BenchDlg&)>> list) {
        steps.clear();
        // The base keeps steps that take a StepDlg, so each is wrapped in a cast back down. The
        // cast holds because OnQuietStep passes *this, which is a BenchDlg. Each wrapper owns a
        // copy of its step, so the list may go away after the call.
        for (auto& step : list) steps.push_back([step](StepDlg& d) { step(static_cast<BenchDlg&>(d)); });
    }
    void Press(int id) { ui::op::Click(Item(id)->m_hWnd); }
};

// MFC searches this map before the one of StepDlg, so kNextStep reaches OnQuietStep here, and
// WM_UPDATE_PROGRESS is recorded on its way to the window's own handler.
BEGIN_MESSAGE_MAP(BenchDlg, StepDlg)
    ON_MESSAGE(kNextStep, OnQuietStep)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnProgressSeen)
END_MESSAGE_MAP()

class MainDlgBench : public UsbHubTest {
protected:
    // A modal call that does not fit the script turns into a test failure through this callback,
    // instead of a real box waiting for a user.
    MainDlgBench() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}
    void SetUp() override {
        UsbHubTest::SetUp();
        ui::SetModalServices(&services);
        ClearWorkerRequestFields();
        // The window alone receives the statuses and owns the stop flag.
        g_pCusDlg = nullptr;
        g_bConsoleOutput = 0;
        g_nUiMode = 0;
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        ui::SetDialogShownHook(nullptr);
        // The scripted calls thus count as assertions: a box announced by ExpectBox but not raised
        // fails the test here.
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        EXPECT_EQ(g_pMainDlg.load(), nullptr);
        g_pDetailDlg = nullptr;
        ClearWorkerRequestFields();
        UsbHubTest::TearDown();
    }

    // The EEPROM object on the bench with the chip type's vendor layout
    // (identity, strings, LUN page); `values` go to its "Cabraflux Config".
    CDevFlow* EepromOnBench(const std::string& bench = Usb2HubBench(),
                            std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        StartBench(bench);
        CDevFlow* flow = UsbObject(values, EEPROM);
        // The LunAddr offsets below count from the configuration offset, which the image holds at
        // 8: 0x60 plus 6 is 0x66 and plus 10 is 0x6A, the same places as in kLunByte. A change of
        // the image's layout must be made in both places.
        auto set = [](const char* section, std::initializer_list<std::pair<const char*, const char*>> keys) {
            for (const auto& [key, value] : keys) g_pIcTypeIni->SetValue(section, key, value);
        };
        set("Vendor Info M1", {{"Config Addr", "8"},
                               {"Config DataMode", "10"},
                               {"USBSTR Addr", "0x28"},
                               {"VID Mask", "0xFFFF"},
                               {"SSPID Mask", "0xFFFF"},
                               {"HSPID Mask", "0xFFFF"},
                               {"FSPID Mask", "0xFFFF"},
                               {"FunVIDEnableMode", "11"},
                               {"FunVIDEnableAddr", "0x73"},
                               {"FunVIDEnableMask", "0x01"}});
        set("Vendor Info P2", {{"MaxLun", "5"},
                               {"LUN AddrMode", "115"},
                               {"LUN DataMode", "10"},
                               {"LunAddr_0", "0"},
                               {"LunAddr_1", "1"},
                               {"LunAddr_2", "2"},
                               {"LunAddr_3", "6"},
                               {"LunAddr_4", "10"},
                               {"LUN FunEnableMode", "11"},
                               {"LUN FunEnableAddr", "0x70"},
                               {"LUN FunEnableMask", "0x01"},
                               {"AllCombo Mode", "11"},
                               {"AllCombo Addr", "0x71"},
                               {"AllCombo Mask", "0x80"}});
        set("Vendor Info P3", {{"UI Type", "0x01"}});
        return flow;
    }

    // Goes to the simulated memory directly, past the window and the worker, so a test can preset
    // it before the run and judge it afterwards by something other than the code under test. Size
    // and fill value differ: the e-fuse is asked for with 0x00, the EEPROM with 0xFF.
    static std::shared_ptr<sim::PersistentMemory> MemoryOf(const char* kind, const std::string& id = "hub") {
        std::string error;
        const auto& settings = Chip(id)->Settings();
        const bool efuse = std::string(kind) == "efuse";
        return sim::Bench::Current()->Memory(id, kind, efuse ? settings.efuseSize : settings.eepromSize,
                                             efuse ? 0x00 : 0xFF, &error);
    }
    static Bytes Held(const char* kind, std::size_t length, const std::string& id = "hub") {
        Bytes bytes(length);
        MemoryOf(kind, id)->Read(0, bytes);
        return bytes;
    }
    // Covers the traffic since the trace was last cleared, so a test that asks about one operation
    // has to clear the trace just before it.
    static std::size_t Count(BYTE request, const std::string& id = "hub") {
        std::size_t n = 0;
        for (const HubRequest& r : Requests(id))
            if (r.request == request) ++n;
        return n;
    }

    INT_PTR Run(BenchDlg& dialog) {
        // The hook just posts the first step message; the steps then run from the dialog's message
        // loop, as the handling of a user's input would.
        ui::SetDialogShownHook([](CDialog& shown) { shown.PostMessage(StepDlg::kNextStep, StepDlg::kHops); });
        const INT_PTR result = dialog.DoModal();
        ui::SetDialogShownHook(nullptr);
        return result;
    }

    // The expected text is looked up by its id in the string table, so a change of wording there
    // does not break the tests. The box is answered with OK.
    void ExpectBox(DWORD id) { services.Expect({Kind::MessageBox, resources::FindTableString(id), IDOK, {}, {}}); }
    void ExpectSave(std::optional<std::wstring> path) {
        services.Expect({Kind::SaveFile, std::nullopt, path ? IDOK : IDCANCEL, std::move(path), {}});
    }
    void ExpectOpen(const std::wstring& path) { services.Expect({Kind::OpenFile, std::nullopt, IDOK, path, {}}); }

    ui::ScriptedServices services;
    TempFolder files;
};

// ---- EEPROM over USB ----

TEST_F(MainDlgBench, ReadShowsTheEepromsFieldsAndSavesWhatItHolds) {
    EepromOnBench();
    const Bytes held = EepromImage();
    ASSERT_TRUE(MemoryOf("eeprom")->Write(0, held));
    // A read raises a message box and then a save dialog; both must be scripted before DoModal
    // blocks the test.
    ExpectBox(41851);
    ExpectSave(files.Wide("read.bin"));
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) {
            EXPECT_EQ(d.Text(D::IDC_DEV_VID), L"");
            d.Press(D::IDC_READ);
        },
        [&](BenchDlg& d) {
            EXPECT_EQ(d.Text(D::IDC_DEV_VID), L"1234");
            EXPECT_EQ(d.Text(D::IDC_DEV_SSPID), L"5678");
            EXPECT_EQ(d.Text(D::IDC_DEV_HSPID), L"5678");
            EXPECT_EQ(d.Text(D::IDC_DEV_MANU), L"Acme");
            EXPECT_EQ(d.Text(D::IDC_DEV_PROD), L"X1");
            EXPECT_EQ(d.Text(D::IDC_DEV_SERI), L"7");
            EXPECT_TRUE(d.Enabled(D::IDC_UPDATE));
            EXPECT_EQ(d.Position(), 0) << "the bar back at 0 after the result";
        },
    });
    Run(dialog);
    const std::string saved = files.Read("read.bin");
    EXPECT_EQ(Bytes(saved.begin(), saved.end()), held);
    EXPECT_EQ(Count(kReadEeprom), 16u) << "128 bytes in 8-byte pieces";
    EXPECT_EQ(Count(kWriteEeprom), 0u);
}

TEST_F(MainDlgBench, AVidTypedAndLeftGoesToTheEepromWithItsEnableBitByUpdate) {
    EepromOnBench();
    const Bytes held = EepromImage();
    ASSERT_TRUE(MemoryOf("eeprom")->Write(0, held));
    ExpectBox(41851);
    ExpectSave(std::nullopt);
    ExpectBox(41853);
    BenchDlg dialog;
    // The four backspaces remove the 1234 that the read showed before the new digits go in. Moving
    // the focus away then makes the window take the value over, and Update comes a step later, so
    // it writes the changed image and not the one just read.
    dialog.SetSteps({
        [](BenchDlg& d) { d.Press(D::IDC_READ); },
        [](BenchDlg& d) { ui::op::Type(d.Item(D::IDC_DEV_VID)->m_hWnd, L"\b\b\b\bABCD"); },
        [](BenchDlg& d) { ui::op::Focus(d.Item(D::IDC_DEV_HSPID)->m_hWnd); },
        [](BenchDlg& d) { d.Press(D::IDC_UPDATE); },
        [](BenchDlg& d) { EXPECT_EQ(d.Text(D::IDC_UPDATE), L"Update"); },
    });
    Run(dialog);
    Bytes expected = held;
    expected[2] = 0xAB, expected[3] = 0xCD;
    // The image has this byte at 0, so the edit must set the enable bit as well as the two VID
    // bytes, which are stored high byte first.
    expected[kVidEnable] |= 0x01;
    EXPECT_EQ(Held("eeprom", 128), expected) << "every other byte as read";
}

TEST_F(MainDlgBench, ATickOnTheLunPageGoesToTheEepromByUpdate) {
    EepromOnBench();
    const Bytes held = EepromImage();
    ASSERT_TRUE(MemoryOf("eeprom")->Write(0, held));
    ExpectBox(41851);
    ExpectSave(std::nullopt);
    ExpectBox(41853);
    Bytes ticked;
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) { d.Press(D::IDC_READ); },
        [](BenchDlg& d) { d.Press(D::IDC_DETAIL); },
        [](BenchDlg& d) {
            ASSERT_EQ(d.m_bDetailShown, 1);
            CDetailDlg& detail = *d.m_pDetailDlg;
            detail.m_pSheet->SetActivePage(detail.m_pSheet->GetPageIndex(detail.m_pPage2.get()));
            // SD on LUN 1.
            ui::op::Click(detail.m_pPage2->GetDlgItem(CLunPage::BoxId(1, 2))->m_hWnd);
        },
        [&](BenchDlg& d) {
            // Copied before Update is pressed, so the memory is later compared with what the
            // window held at that moment and not with a buffer changed since.
            ticked.assign(g_pDevFlow->m_pDevImage, g_pDevFlow->m_pDevImage + g_pDevFlow->m_dwDevImageLen);
            EXPECT_TRUE(d.Enabled(D::IDC_UPDATE));
            d.Press(D::IDC_UPDATE);
        },
    });
    Run(dialog);
    // The loop below indexes ticked up to the size of held, so a missing or short copy must stop
    // the test here.
    ASSERT_EQ(ticked.size(), 128u);
    EXPECT_EQ(Held("eeprom", 128), ticked);
    // What the tick changed: LUN configuration bytes, their enable bit and
    // the all-combo switch; nothing else.
    const std::set<std::size_t> page2 = {0x60, 0x61, 0x62, 0x66, 0x6A, 0x70, 0x71};
    // Tells a changed LUN byte from a mere change of the switches: 0x70 and 0x71 are allowed to
    // differ but do not count here.
    bool lunChanged = false;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (ticked[i] == held[i]) continue;
        EXPECT_TRUE(page2.count(i)) << "byte " << i << " changed";
        lunChanged = lunChanged || (i >= 0x60 && i <= 0x6A);
    }
    EXPECT_TRUE(lunChanged);
    EXPECT_EQ(ticked[0x70] & 0x01, 0x01) << "the LUN enable bit";
}

TEST_F(MainDlgBench, AChosenValidFileIsDownloadedAsItIs) {
    EepromOnBench();
    // Twice the file's length and filled with one known value, so a write past byte 127 would
    // show.
    ASSERT_TRUE(MemoryOf("eeprom")->Write(0, Bytes(256, 0x33)));
    Bytes file = EepromImage();
    file[5] = 0x99;
    const std::wstring path = files.Write("fw.bin", std::string(file.begin(), file.end()));
    ExpectOpen(path);
    ExpectBox(41854);
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) { d.Press(D::IDC_BROWSE); },
        [](BenchDlg& d) {
            EXPECT_EQ(d.m_bFileValid, 1);
            EXPECT_EQ(d.Text(D::IDC_FILE_SSPID), L"5699");
            EXPECT_EQ(d.Text(D::IDC_FILE_MANU), L"Acme");
            d.Press(D::IDC_DOWNLOAD);
        },
        [](BenchDlg& d) {
            EXPECT_EQ(d.Text(D::IDC_DOWNLOAD), L"Download");
            EXPECT_EQ(d.Position(), 0);
        },
    });
    Run(dialog);
    EXPECT_EQ(Held("eeprom", 128), file);
    EXPECT_EQ(Held("eeprom", 256), [&] {
        Bytes after = file;
        after.resize(256, 0x33);
        return after;
    }()) << "nothing past the file";
}

TEST_F(MainDlgBench, AFileThatFailedTheCheckWithAFieldFilledIsRefusedBeforeTheWorker) {
    EepromOnBench();
    ASSERT_TRUE(MemoryOf("eeprom")->Write(0, EepromImage()));
    Bytes file = EepromImage();
    file[0] = 0x00;  // no signature
    const std::wstring path = files.Write("bad.bin", std::string(file.begin(), file.end()));
    ExpectOpen(path);
    ExpectBox(41523);
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) { d.Press(D::IDC_BROWSE); },
        [](BenchDlg& d) {
            EXPECT_EQ(d.m_bFileValid, 0);
            EXPECT_EQ(d.Text(D::IDC_FILE_VID), L"");
            Face()->Trace().Clear();
            // Text in a file field must not pass for a valid file. The failed check left the
            // fields empty, so one is filled by hand, and the download must still end in the box
            // with m_bFileValid at 0.
            d.SetDlgItemText(D::IDC_FILE_PROD, L"left over");
            d.Press(D::IDC_DOWNLOAD);
        },
        [](BenchDlg& d) { EXPECT_EQ(d.m_bDownloadBusy, 0); },
    });
    Run(dialog);
    EXPECT_TRUE(Requests().empty()) << "the worker received nothing";
    EXPECT_EQ(Held("eeprom", 128), EepromImage());
}

TEST_F(MainDlgBench, WithTwoHubsUpdateFailsAndChangesNeither) {
    // The default image makes Update available without a read, so the failure must come from
    // finding two hubs and not from a disabled button.
    EepromOnBench(MakerHubsBench(0, 2), {{"Def Bin", "EEU_7382"}});
    for (const char* hub : {"hub1", "hub2"}) ASSERT_TRUE(MemoryOf("eeprom", hub)->Write(0, Bytes(128, 0x5A)));
    ExpectBox(41513);
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) {
            ASSERT_TRUE(d.Enabled(D::IDC_UPDATE)) << "the chip type's default image is valid";
            Face("hub1")->Trace().Clear();
            Face("hub2")->Trace().Clear();
            d.Press(D::IDC_UPDATE);
        },
        [](BenchDlg& d) { EXPECT_EQ(d.Text(D::IDC_UPDATE), L"Update"); },
    });
    Run(dialog);
    for (const char* hub : {"hub1", "hub2"}) {
        SCOPED_TRACE(hub);
        EXPECT_TRUE(Requests(hub).empty());
        EXPECT_EQ(Held("eeprom", 128, hub), Bytes(128, 0x5A));
    }
}

// ---- e-fuse over USB ----

TEST_F(MainDlgBench, CheckFindsTheEfuseBlankThenWrittenAndASecondUpdateIsRefused) {
    StartBench(Usb2HubBench());
    UsbObject(std::nullopt, EFUSE);
    ExpectBox(41655);
    ExpectSave(std::nullopt);
    ExpectBox(41653);
    ExpectBox(41603);
    ExpectBox(41603);
    Bytes programmed;
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) {
            // For the e-fuse the control IDC_ERASE is labelled Check, and pressing it in the steps
            // below starts the check.
            EXPECT_EQ(d.Text(D::IDC_ERASE), L"Check");
            EXPECT_FALSE(d.Shown(D::IDC_DEV_MANU));
            EXPECT_FALSE(d.Shown(D::IDC_DEV_CONTAINER));
            EXPECT_EQ(d.m_pToolTip->GetToolText(d.Item(D::IDC_ERASE)), resources::FindTableString(43031));
            d.Press(D::IDC_ERASE);
        },
        [](BenchDlg& d) { d.Press(D::IDC_READ); },
        [](BenchDlg& d) { ui::op::Type(d.Item(D::IDC_DEV_VID)->m_hWnd, L"\b\b\b\bABCD"); },
        [](BenchDlg& d) { ui::op::Focus(d.Item(D::IDC_DEV_SSPID)->m_hWnd); },
        [&](BenchDlg& d) {
            // The image with the new VID, taken just before the first update; the e-fuse must hold
            // it after that update and still after the second.
            programmed.assign(g_pDevFlow->m_pDevImage, g_pDevFlow->m_pDevImage + g_pDevFlow->m_dwDevImageLen);
            d.Press(D::IDC_UPDATE);
        },
        [&](BenchDlg& d) {
            EXPECT_EQ(Held("efuse", 40), programmed);
            d.Press(D::IDC_ERASE);
        },
        [](BenchDlg& d) {
            // Drops the traffic of the first update, which did write, so the counts at the end
            // speak of the second one by itself.
            Face()->Trace().Clear();
            ASSERT_TRUE(d.Enabled(D::IDC_UPDATE));
            d.Press(D::IDC_UPDATE);
        },
    });
    Run(dialog);
    ASSERT_EQ(programmed.size(), 40u);
    EXPECT_EQ(g_pDevFlow->GetVID(programmed.data(), 40), 0xABCD);
    EXPECT_EQ(Held("efuse", 40), programmed) << "the second update wrote nothing";
    EXPECT_EQ(Count(kWriteEfuse), 0u);
    EXPECT_EQ(Count(kReadEfuse), 1u) << "read and judged";
}

// ---- flash over SMBus ----

TEST_F(MainDlgBench, DownloadPutsTheFirmwareIntoThePdChipTagPageLast) {
    StartBench(HubBench());
    SmObject(0);
    // 0x8000 bytes end with the 256-byte page at 0x7F00, which is the tag page looked for below.
    const Bytes image = sim::MakeStampedImage(0x8000, 7);
    const std::wstring path = files.Write("fw.bin", std::string(image.begin(), image.end()));
    ExpectOpen(path);
    ExpectBox(41753);
    std::vector<WPARAM> seen;
    BenchDlg dialog;
    dialog.SetSteps({
        [](BenchDlg& d) {
            EXPECT_FALSE(d.Shown(D::IDC_DEV_VID)) << "no device fields over SMBus";
            d.Press(D::IDC_BROWSE);
        },
        [](BenchDlg& d) {
            EXPECT_EQ(d.m_bFileValid, 1);
            Pd()->Trace().Clear();
            d.progress.clear();
            d.Press(D::IDC_DOWNLOAD);
        },
        [&](BenchDlg& d) {
            seen = d.progress;
            EXPECT_EQ(d.Position(), 0);
        },
    });
    Run(dialog);
    const int type = g_pDevFlow->FlashType;
    Bytes flash(image.size());
    ASSERT_TRUE(Pd()->Flash(static_cast<BYTE>(type)).Read(0, flash));
    EXPECT_EQ(flash, image);
    EXPECT_TRUE(Pd()->FlashCodeRunning());

    // The flash writes as (address, data); the tag page's first write is
    // blank and its last write comes after every other page.
    constexpr DWORD kTagPage = 0x7F00;
    std::vector<std::pair<DWORD, Bytes>> writes;
    for (const Bytes& w : Pd()->Trace().BytesOf("write")) {
        // Shorter writes cannot carry both an address and data; the check also keeps the iterator
        // w.begin() + 4 in range.
        if (w.size() < 4) continue;
        // The first byte selects a 64 KB bank and the next two give the offset, low byte first: 04
        // 00 7F comes to 0x7F00. Writes with another first byte get -1 and are skipped.
        const int base = w[0] == 0x04 ? 0 : w[0] == 0x06 ? 0x10000 : w[0] == 0x13 ? 0x20000 : w[0] == 0x14 ? 0x30000 : -1;
        if (base < 0) continue;
        writes.push_back({static_cast<DWORD>(base + (w[1] | w[2] << 8)), Bytes(w.begin() + 4, w.end())});
    }
    ASSERT_FALSE(writes.empty());
    // Clearing the low 8 bits turns an address into the start of its 256-byte page, so 0x7FF0 and
    // 0x7F00 compare equal.
    const DWORD lastPage = writes.back().first & ~0xFFu;
    EXPECT_EQ(lastPage, kTagPage);
    auto first = std::find_if(writes.begin(), writes.end(),
                              [](const auto& w) { return (w.first & ~0xFFu) == kTagPage; });
    ASSERT_NE(first, writes.end());
    EXPECT_TRUE(std::all_of(first->second.begin(), first->second.end(), [](BYTE b) { return b == 0xFF; }))
        << "the tag page still blank in the first pass";
    // The search begins after the blank first write and stops at the first tag page write with a
    // byte other than 0xFF. From there on no other page may be written, so the tag appears in
    // flash after the rest of the firmware.
    const auto tagWritten = std::find_if(first + 1, writes.end(), [](const auto& w) {
        return (w.first & ~0xFFu) == kTagPage && std::any_of(w.second.begin(), w.second.end(), [](BYTE b) { return b != 0xFF; });
    });
    ASSERT_NE(tagWritten, writes.end());
    for (auto w = tagWritten; w != writes.end(); ++w) EXPECT_EQ(w->first & ~0xFFu, kTagPage) << "tag page last";

    // The bar rose to 100 and went back to 0 with the result.
    ASSERT_GE(seen.size(), 3u);
    // The final element is the reset to 0 and is left out, as it would break the rising order; the
    // size check above keeps end() - 1 valid.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end() - 1));
    EXPECT_GT(seen.front(), 0u);
    EXPECT_EQ(*std::max_element(seen.begin(), seen.end()), 100u);
    EXPECT_EQ(seen.back(), 0u);
}

}  // namespace
}  // namespace maindlgtest
