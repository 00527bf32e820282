// The customer dialog's tools on the bench, headless: which device Read,
// Erase, Get Status and Read Version hand the worker, what Read ADC reads
// and shows, and when Read Register loads the register library and what it
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "app/kov_thread.h"
#include "app/worker_request.h"
#include "engine/pd_reg_dump.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "platform/utf.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/pd_register_library.h"
#include "tests/engine/memory_images.h"
#include "tests/engine/usb_hub_bench.h"

namespace {

using Bytes = std::vector<BYTE>;
using Kind = ui::ScriptedServices::Kind;

// Click puts these ids in the low word of a WM_COMMAND and GetDlgItem looks the controls up by
// them, so they have to match the dialog's own ids.
constexpr int IDC_READ = 1011, IDC_ERASE = 1012, IDC_READ_VERSION = 1775, IDC_GET_STATUS = 1817,
              IDC_READ_ADC = 1824, IDC_READ_REGISTER = 1832;

// The closing newline belongs to the message: the tests compare whole strings, so a text without
// it would not match.
constexpr wchar_t kOneTarget[] = L"Please select one device as the target device\n";
constexpr wchar_t kAtLeastOne[] = L"Please select at least one device as the target device\n";

// The maker's USB 3 hub with USB-PD controllers at 0xCC and 0xD6 on its
// SMBus; `hubChip` is the hub's "chip" object.
std::string TwoPdBench(const std::string& hubChip = "{}") {
    // The first piece of JSON closes one object and leaves the next one open, so it depends on
    // HubBench putting it inside the first controller's entry and adding the last brace. A change
    // to the layout of HubBench's text breaks this splice.
    return HubBench(R"(}, {"id": "pd2", "address": "D6")", R"(, "chip": )" + hubChip);
}

class CusDlgTools : public UsbHubTest {
protected:
    // A modal call nobody scripted is noted in `unexpected` and does not fail the test by itself.
    // That vector is declared after `services` and is built later, which works because the lambda
    // touches it only when a call comes in.
    CusDlgTools() : services([this](const std::string& failure) { unexpected.push_back(failure); }) {}
    void SetUp() override {
        UsbHubTest::SetUp();
        ui::SetModalServices(&services);
        // The request fields are globals shared with the worker. Clearing them here and in
        // TearDown keeps one test's device choice from reaching the next.
        ClearWorkerRequestFields();
    }
    void TearDown() override {
        // The global pointer to `services` is dropped before the fixture's members are destroyed.
        // The worker must have ended by now too, which the null g_pKovThread on the next line
        // checks.
        ui::SetModalServices(nullptr);
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        ClearWorkerRequestFields();
        UsbHubTest::TearDown();
    }

    // Runs the dialog over the config text: the script acts once it shows,
    // the dialog closes when it and the worker have nothing left to do, and
    // the check reads what it then holds.
    void Run(const std::string& config, const std::function<void(CCabrafluxCusDlg&)>& script,
             const std::function<void(CCabrafluxCusDlg&)>& check = nullptr) {
        // A chip type that is already set stays, so a test can call UseChipType and change values
        // in it before Run, as the Read test does with "Flash CodeSize". A second Run in the same
        // test keeps it as well.
        if (!g_pIcTypeIni) UseChipType({});
        program.Write("config.ini", "[Cabraflux Config]\n" + config);
        // The previous Run's ini is still held here, and deleting null on the first Run does
        // nothing. The section header is added above, so callers pass bare "key=value" lines.
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(program.Wide("config.ini"));
        g_pConfigIni->Load();
        CCabrafluxCusDlg dialog;
        // DoModal blocks until the dialog closes and no user is there to close it, so this has to
        // be set before the call.
        dialog.m_bCloseWhenIdle = true;
        g_pCusDlg = &dialog;
        // The hook captures locals of this call by reference, so the previous hook is put back as
        // soon as DoModal returns.
        ui::DialogShownHook previous = ui::ExchangeDialogShownHook([&](CDialog& shown) {
            if (&shown != &dialog) return;
            // What the start-up queued (the object's init, the file loads)
            // is done before the script acts, so traces show the tool alone.
            if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
            // Must follow the wait above: start-up traffic that arrived after the clearing would
            // count as the tool's own and make Touched true. Traces thus restart with each Run,
            // while services.Calls() keeps growing, which is why the tests remember its size in
            // `before`.
            ClearTraces();
            script(dialog);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(previous);
        // `dialog` is a local, so the global is turned away from it before it goes out of scope.
        // The check still gets the live object, after its modal loop has ended.
        g_pCusDlg = &cancellable;
        if (check) check(dialog);
    }
    // SendMessage returns after the handler has run, so an expectation on the next line sees the
    // state the handler left, not the worker's later result. It also goes straight to the dialog,
    // so a disabled button does not hold the command back.
    static void Click(CCabrafluxCusDlg& d, int id) { d.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

    // Gives null when the bench has no hub tunnel, no slave at the address, or a slave of another
    // kind.
    static std::shared_ptr<sim::PdController> PdAt(BYTE address) {
        auto tunnel = sim::FindHubTunnel("hub");
        return tunnel ? std::dynamic_pointer_cast<sim::PdController>(tunnel->Bus().SlaveAt(address)) : nullptr;
    }
    // Benches differ in what they hold, so a missing controller or hub face is skipped.
    static void ClearTraces() {
        for (BYTE address : {BYTE{0xCC}, BYTE{0xD6}})
            if (auto pd = PdAt(address)) pd->Trace().Clear();
        if (auto face = Face()) face->Trace().Clear();
    }
    // Dereferences PdAt without a check: ask only about an address where the running bench has a
    // controller. The answer covers the time since the last ClearTraces, normally the latest Run.
    static bool Touched(BYTE address) { return PdAt(address)->Trace().Size() != 0; }

    // The message boxes shown, in order, as "caption|text".
    std::vector<std::wstring> Boxes() const {
        // Prompts and file dialogs are left out. The "|" between the parts lets a search such as
        // "|Dev1 FW Version" match only where a box's text begins, not in the middle of it.
        std::vector<std::wstring> out;
        for (const auto& call : services.Calls())
            if (call.kind == Kind::MessageBox) out.push_back(call.caption + L"|" + call.text);
        return out;
    }
    bool Shown(const std::wstring& text) const {
        for (const auto& call : services.Calls())
            if (call.kind == Kind::MessageBox && call.text == text) return true;
        return false;
    }
    // The first box whose text begins so.
    std::optional<ui::ScriptedServices::Call> BoxStarting(const std::wstring& start) const {
        // rfind with position 0 can match at the very start or not at all, which makes it a prefix
        // test. It suits texts whose tail varies.
        for (const auto& call : services.Calls())
            if (call.kind == Kind::MessageBox && call.text.rfind(start, 0) == 0) return call;
        return std::nullopt;
    }

    ui::ScriptedServices services;
    // Calls the script did not name: the result boxes of other handlers.
    std::vector<std::string> unexpected;
};

// ---- Target choice ----

TEST_F(CusDlgTools, EraseGetStatusAndReadVersionRefuseAWrongNumberOfDevices) {
    StartBench(TwoPdBench());
    // Erase and Get Status need exactly one device, so both "1 1" and "0 0" are refused. Read
    // Version takes two, so its one refusal is "0 0"; the case with both checked is in the next
    // test.
    const struct {
        int dev1, dev2, button;
        const wchar_t* refusal;
    } cases[] = {
        {1, 1, IDC_ERASE, kOneTarget},       {0, 0, IDC_ERASE, kOneTarget},
        {1, 1, IDC_GET_STATUS, kOneTarget},  {0, 0, IDC_GET_STATUS, kOneTarget},
        {0, 0, IDC_READ_VERSION, kAtLeastOne},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.button) + " " + std::to_string(c.dev1) + std::to_string(c.dev2));
        const std::size_t before = services.Calls().size();
        Run("Bus Type=0\nUpdate Dev1=" + std::to_string(c.dev1) + "\nUpdate Dev2=" + std::to_string(c.dev2) + "\n",
            [&](CCabrafluxCusDlg& d) {
                Click(d, c.button);
                EXPECT_EQ(d.m_bReading, 0) << "the controls stay as they were";
            });
        const auto calls = services.Calls();
        // Calls pile up over the five runs, so the refusal is the one entry added since `before`.
        // A second box, such as a result from the worker, would fail here.
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().text, c.refusal);
        EXPECT_EQ(calls.back().caption, ui::kApplicationName);
        EXPECT_FALSE(Touched(0xCC));
        EXPECT_FALSE(Touched(0xD6));
    }
}

TEST_F(CusDlgTools, ReadVersionReadsTheChosenDevicesEachAtItsOwnSlave) {
    StartBench(TwoPdBench());
    const struct {
        int dev1, dev2;
        // Bit 0 stands for Dev1 and bit 1 for Dev2: checks 0 and 1 give 2, checks 1 and 0 give 1,
        // and both together give 3.
        BYTE mask;
        bool cc, d6;
        const wchar_t* title;
    } cases[] = {
        {0, 1, 2, false, true, L"Dev2 FW Version"},
        {1, 0, 1, true, false, L"Dev1 FW Version"},
        {1, 1, 3, true, true, L"Dev1 FW Version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(c.title) + " mask " + std::to_string(c.mask));
        const std::size_t before = services.Calls().size();
        Run("Bus Type=0\nUpdate Dev1=" + std::to_string(c.dev1) + "\nUpdate Dev2=" + std::to_string(c.dev2) + "\n",
            [](CCabrafluxCusDlg& d) {
                Click(d, IDC_READ_VERSION);
                EXPECT_EQ(d.m_bReading, 0) << "the controls stay enabled";
                EXPECT_TRUE(d.GetDlgItem(IDC_READ)->IsWindowEnabled());
            },
            [&](CCabrafluxCusDlg& d) { EXPECT_EQ(d.m_byReadVersionMask, c.mask); });
        // The config names no slave addresses, so this also relies on the dialog's defaults: 0xCC
        // for Dev1 and 0xD6 for Dev2.
        EXPECT_EQ(Touched(0xCC), c.cc);
        EXPECT_EQ(Touched(0xD6), c.d6);
        const auto calls = services.Calls();
        ASSERT_EQ(calls.size(), before + 1) << "one box, for both devices too";
        EXPECT_EQ(calls.back().text.rfind(c.title, 0), 0u) << platform::WideToUtf8(calls.back().text);
        // With mask 3 the one box starts with Dev1's title, and Dev2's must follow at the start of
        // a later line.
        if (c.mask == 3) {
            EXPECT_NE(calls.back().text.find(L"\nDev2 FW Version"), std::wstring::npos);
        }
    }
}

TEST_F(CusDlgTools, EraseAndGetStatusWorkOnTheOneChosenDevice) {
    StartBench(TwoPdBench());
    const Bytes data = Counting(4096, 0x05);
    // Both chips get the same bytes straight into their flash, not over the bus. Afterwards the
    // chip still holding `data` was left alone and the one reading 0xFF was erased.
    for (BYTE address : {BYTE{0xCC}, BYTE{0xD6}}) ASSERT_TRUE(PdAt(address)->Flash(0).Write(0, data));
    Run("Bus Type=0\nUpdate Dev1=0\nUpdate Dev2=1\n", [](CCabrafluxCusDlg& d) {
        Click(d, IDC_ERASE);
        EXPECT_EQ(d.m_bReading, 1) << "busy until its result";
    });
    Bytes atCc(4096), atD6(4096);
    ASSERT_TRUE(PdAt(0xCC)->Flash(0).Read(0, atCc));
    ASSERT_TRUE(PdAt(0xD6)->Flash(0).Read(0, atD6));
    EXPECT_EQ(atCc, data) << "Dev1 untouched";
    EXPECT_EQ(atD6, Bytes(4096, 0xFF)) << "Dev2 erased";
    // The flash was read above directly from the chip object, which leaves no trace entry, so this
    // still judges the dialog's run alone.
    EXPECT_FALSE(Touched(0xCC));

    // Get Status names Dev2's fields, the flash type with them.
    Run("Bus Type=0\nUpdate Dev1=0\nUpdate Dev2=1\nFlash Type=1\nDL Sub Dev2=1\nSub Dev Rom Slave Addr2=0x3A\n"
        "Sub Dev Flash Slave Addr2=0x3C\n",
        [](CCabrafluxCusDlg& d) {
            EXPECT_EQ(d.m_bDualDevice, 1);
            Click(d, IDC_GET_STATUS);
            EXPECT_EQ(d.m_bReading, 0) << "the controls stay as they were";
        },
        [](CCabrafluxCusDlg&) {
            // The flash object outlives the dialog, so its fields can be read after the run. The
            // config gives sub-device values for Dev2 only; finding 0x3A and 0x3C here shows that
            // Dev2's settings were handed over and not Dev1's.
            ASSERT_NE(g_pDevFlow, nullptr);
            EXPECT_EQ(g_pDevFlow->m_nSlaveAddr, 0xD6);
            EXPECT_EQ(g_pDevFlow->m_dwSMBusDLMode, 1);
            EXPECT_EQ(g_pDevFlow->m_nSubDevRomAddr, 0x3A);
            EXPECT_EQ(g_pDevFlow->m_nSubDevFlashAddr, 0x3C);
            EXPECT_EQ(g_pDevFlow->FlashType, 1);
        });
    EXPECT_TRUE(Shown(L"Current Status is Unknown!"));
}

TEST_F(CusDlgTools, ReadAlwaysReadsAtDev1sSlaveAddress) {
    StartBench(TwoPdBench());
    UseChipType({});
    // The final comparison needs a file of exactly 4096 bytes, the size set here, as the scripted
    // prompt is just answered with OK. UseChipType comes first because there must be an ini to
    // write to.
    g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", "4096");
    // Different patterns tell the chips apart: Dev2 is the one checked, yet the saved file has to
    // hold Dev1's bytes.
    const Bytes atCc = Counting(4096, 0x11), atD6 = Counting(4096, 0x77);
    ASSERT_TRUE(PdAt(0xCC)->Flash(0).Write(0, atCc));
    ASSERT_TRUE(PdAt(0xD6)->Flash(0).Write(0, atD6));
    services.Expect({Kind::Prompt, std::nullopt, IDOK, {}, {}});
    services.Expect({Kind::SaveFile, std::nullopt, IDOK, program.Wide("read.bin"), {}});
    Run("Bus Type=0\nUpdate Dev1=0\nUpdate Dev2=1\n", [](CCabrafluxCusDlg& d) {
        Click(d, IDC_READ);
        EXPECT_EQ(d.m_bReading, 1);
        EXPECT_FALSE(d.GetDlgItem(IDC_ERASE)->IsWindowEnabled());
    });
    // Nothing pending means that both the prompt and the save dialog really came up.
    EXPECT_EQ(services.Pending(), 0u);
    const std::string saved = program.Read("read.bin");
    EXPECT_EQ(Bytes(saved.begin(), saved.end()), atCc);
    EXPECT_FALSE(Touched(0xD6));
}

// The one-device window shows Dev1 alone: what a two-device bus type left
// checked neither refuses the command nor sends it to Dev2.
TEST_F(CusDlgTools, OneDeviceBusTypesTakeDev1WhateverIsChecked) {
    StartBench(Usb2HubBench(R"({"code": "flash"})"));
    // With bus type 0 the first and third choice would be refused by tools that need one target,
    // and the second would go to Dev2. The two slave addresses in the config differ, so 0x30 in
    // the flash object proves that Dev1 was taken.
    for (const char* checks : {"Update Dev1=0\nUpdate Dev2=0\n", "Update Dev1=0\nUpdate Dev2=1\n",
                               "Update Dev1=1\nUpdate Dev2=1\n"}) {
        SCOPED_TRACE(checks);
        const std::size_t before = services.Calls().size();
        Run(std::string("Bus Type=1\nSlave Addr=0x30\nSlave Addr2=0x40\n") + checks,
            [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_VERSION); },
            [](CCabrafluxCusDlg& d) {
                EXPECT_EQ(d.m_byReadVersionMask, 1);
                ASSERT_NE(g_pDevFlow, nullptr);
                EXPECT_EQ(g_pDevFlow->m_nSlaveAddr, 0x30);
                EXPECT_EQ(g_pDevFlow->m_nDeviceSelect, 1);
            });
        const auto calls = services.Calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().text.rfind(L"Dev1 FW Version", 0), 0u) << platform::WideToUtf8(calls.back().text);
    }
    // Erase with nothing checked runs on Dev1: the hub's flash is erased.
    PutFlash(0, Bytes(4096, 0x00));
    Run("Bus Type=1\nUpdate Dev1=0\nUpdate Dev2=0\n", [](CCabrafluxCusDlg& d) { Click(d, IDC_ERASE); });
    // Shown searches all boxes of the test so far, so this covers the three version reads as well.
    // The flash was filled with 0x00 beforehand so that the erase to 0xFF can be seen.
    EXPECT_FALSE(Shown(kOneTarget));
    EXPECT_FALSE(Sent(kEraseFlash).empty());
    EXPECT_EQ(FlashBytes(0, 4096), Bytes(4096, 0xFF));
}

// ---- Read ADC ----

TEST_F(CusDlgTools, ReadAdcOverUsbShowsTheEfuseValuesAndTheHubsRegisters) {
    StartBench(Usb2HubBench(R"({"adcDout0H": 171, "adcDout1L": 18})"));
    // ADC A is a word with its low byte first: 0x34 at 14 and 0x12 at 15 show as 1234. ADC B is
    // the single byte at 16. The 0x99 at 13 and 17 are neighbours that would appear in the text if
    // an offset were off by one.
    Bytes fuses(40, 0);
    fuses[13] = 0x99;
    fuses[14] = 0x34;
    fuses[15] = 0x12;
    fuses[16] = 0x56;
    fuses[17] = 0x99;
    std::string error;
    ASSERT_TRUE(sim::Bench::Current()->Memory("hub", "efuse", Chip()->Settings().efuseSize, 0, &error)->Write(0, fuses));
    Run("Bus Type=1\nShow Read ADC=1\n", [](CCabrafluxCusDlg& d) {
        Click(d, IDC_READ_ADC);
        // Unlike Erase, which is still busy when its click returns, Read ADC has finished and
        // given the controls back by then.
        EXPECT_EQ(d.m_bReading, 0) << "idle again";
        EXPECT_TRUE(d.GetDlgItem(IDC_READ_ADC)->IsWindowEnabled());
    });
    auto box = BoxStarting(L"  ADC A:");
    ASSERT_TRUE(box);
    // The register values are set in decimal and shown in hex: 171 is ab and 18 is 12.
    EXPECT_EQ(box->text, L"  ADC A: 1234\n  ADC B: 56\n  ADC_DOUT0_H: ab\n  ADC_DOUT1_L: 12");
    // The caption carries the measured time, which is not fixed, so only its beginning and its "
    // ms" ending are compared.
    EXPECT_EQ(box->caption.rfind(L"Read ADC Value - ", 0), 0u);
    EXPECT_EQ(box->caption.substr(box->caption.size() - 3), L" ms");
    EXPECT_EQ(box->type, static_cast<UINT>(MB_OK));
    // The registers were read one byte each, through the hub.
    std::vector<WORD> memoryReads;
    for (const HubRequest& r : Requests())
        if (r.request == 0x0D) {
            EXPECT_EQ(r.length, 1);
            memoryReads.push_back(r.index);
        }
    // Comparing the whole vector checks the order and the number of the reads too: a repeated or
    // additional memory read would fail.
    EXPECT_EQ(memoryReads, (std::vector<WORD>{0xDA51, 0xDA52}));
    EXPECT_EQ(Chip()->VendorLevel(), 0) << "the device is closed again";
}

// A billboard device carries the hub's chip: its e-fuse and its registers
// are read through the billboard family, the hub's are left alone.
TEST_F(CusDlgTools, ReadAdcOnABillboardDeviceReadsItsOwnEfuseAndRegisters) {
    nlohmann::json bench = nlohmann::json::parse(Usb2HubBench(R"({"adcDout0H": 1, "adcDout1L": 2})"));
    // The billboard's 51 and 68 must show as 33 and 44. The hub's own registers hold 1 and 2, so a
    // read sent to the wrong device would show in the text.
    bench["devices"].push_back(nlohmann::json::parse(
        R"({"id": "bb", "kind": "billboard", "parent": "hub", "port": 2, "chip": {"adcDout0H": 51, "adcDout1L": 68}})"));
    StartBench(bench.dump());
    Bytes fuses(40, 0);
    fuses[14] = 0xCD;
    fuses[15] = 0x0A;
    fuses[16] = 0x7F;
    std::string error;
    ASSERT_TRUE(sim::Bench::Current()->Memory("bb", "efuse", Chip("bb")->Settings().efuseSize, 0, &error)->Write(0, fuses));
    Run("Bus Type=1\n", [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_ADC); });
    auto box = BoxStarting(L"  ADC A:");
    ASSERT_TRUE(box);
    // Values are printed without leading zeros: the bytes 0xCD and 0x0A make 0x0ACD, shown as
    // "acd".
    EXPECT_EQ(box->text, L"  ADC A: acd\n  ADC B: 7f\n  ADC_DOUT0_H: 33\n  ADC_DOUT1_L: 44");
    for (const HubRequest& r : Requests("hub")) EXPECT_NE(r.request, 0x0D) << "no memory read at the hub";
}

TEST_F(CusDlgTools, ReadAdcOverCcShowsTheControllersSixtyFourEfuseBytesInFourLines) {
    StartBench(Usb2HubBench("", R"(, "pid": "7111", "smbus": [{"id": "pd", "address": "CC", "cc": true}])"));
    const Bytes held = Counting(64, 0x30);
    ASSERT_TRUE(Pd()->Efuse()->Fuses().Write(0, held));
    Run("Bus Type=2\n", [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_ADC); });
    std::wstring expected;
    // A newline replaces the space after bytes 15, 31 and 47, giving lines of 16. The last byte,
    // 63, keeps its trailing space, and the comparison below needs it.
    for (int i = 0; i < 64; ++i)
        expected += platform::FormatW(i == 15 || i == 31 || i == 47 ? L"%02x\n" : L"%02x ", held[i]);
    const auto boxes = Boxes();
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), L"Efuse data|" + expected), 1);
}

// The SMBus family has no e-fuse image: its values show "N/A" and nothing
// is read from the e-fuse, while the hub's registers still show.
TEST_F(CusDlgTools, ReadAdcOnTheSmbusShowsNaForTheImagesValues) {
    StartBench(TwoPdBench(R"({"adcDout0H": 7, "adcDout1L": 200})"));
    Run("Bus Type=0\n", [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_ADC); });
    auto box = BoxStarting(L"  ADC A:");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, L"  ADC A: N/A\n  ADC B: N/A\n  ADC_DOUT0_H: 7\n  ADC_DOUT1_L: c8");
    // "N/A" must come from not asking for the image at all, so neither the failure box nor an
    // e-fuse request may appear.
    EXPECT_FALSE(Shown(L"Read EFUSE Fail!"));
    for (const HubRequest& r : Requests()) EXPECT_NE(r.request, 0xD5) << "no e-fuse read";
}

TEST_F(CusDlgTools, ReadAdcWaitsForAQueuedReadVersionToEnd) {
    StartBench(Usb2HubBench(R"({"code": "flash", "adcDout0H": 1})"));
    Run("Bus Type=1\n", [](CCabrafluxCusDlg& d) {
        // Read Version only queues its work and returns, so the second click arrives while that
        // read may still be under way.
        Click(d, IDC_READ_VERSION);
        Click(d, IDC_READ_ADC);
    });
    const auto boxes = Boxes();
    auto version = std::find_if(boxes.begin(), boxes.end(),
                                [](const std::wstring& b) { return b.find(L"|Dev1 FW Version") != std::wstring::npos; });
    auto adc = std::find_if(boxes.begin(), boxes.end(),
                            [](const std::wstring& b) { return b.find(L"|  ADC A:") != std::wstring::npos; });
    ASSERT_NE(version, boxes.end());
    ASSERT_NE(adc, boxes.end());
    // Both iterators point into the same vector, so the smaller one is the box that was shown
    // earlier.
    EXPECT_LT(version, adc) << "the version read ended first";
}

TEST_F(CusDlgTools, ReadAdcWithoutADeviceShowsNoValuesAndEndsIdle) {
    StartBench(R"({"devices": [{"id": "xhci", "kind": "hostController"},
                              {"id": "root", "kind": "rootHub", "parent": "xhci"}]})");
    Run("Bus Type=1\n", [](CCabrafluxCusDlg& d) {
        Click(d, IDC_READ_ADC);
        // The path without a device must give the busy state back too, or the controls would stay
        // disabled.
        EXPECT_EQ(d.m_bReading, 0);
        EXPECT_TRUE(d.GetDlgItem(IDC_READ)->IsWindowEnabled());
    });
    EXPECT_FALSE(BoxStarting(L"  ADC A:"));
}

// ---- Read Register ----

TEST_F(CusDlgTools, ReadRegisterRunsOnlyOnTheHubAndEcBusesAndNeedsTheLibrary) {
    StartBench(TwoPdBench());
    // The library file is present for this loop, so the refusal can only come from the bus type.
    // It is removed further down to reach the load failure on a bus type that is accepted.
    program.Write(kPdRegisterLibrary, std::string("stand-in"));
    for (int type : {1, 2, 3, 5, 6}) {
        SCOPED_TRACE(type);
        const std::size_t before = services.Calls().size();
        Run("Bus Type=" + std::to_string(type) + "\nShow Read Register=1\n",
            [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_REGISTER); });
        const auto calls = services.Calls();
        ASSERT_GT(calls.size(), before);
        // The refusal is looked up as the first call since `before`, not the last, because a run
        // on these bus types may add other boxes after it.
        EXPECT_EQ(calls[before].text, L"Current BusType Not Support Read Register!\n");
        EXPECT_EQ(calls[before].type, static_cast<UINT>(MB_ICONERROR));
    }
    EXPECT_TRUE(sim::PdRegisterListCalls().empty()) << "the library was never asked";

    std::filesystem::remove(program.Host(kPdRegisterLibrary));
    Run("Bus Type=0\n", [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_REGISTER); });
    EXPECT_EQ(services.Calls().back().text, L"Load Dll Fail!\n");
    EXPECT_FALSE(program.Exists(kPdRegisterDumpFile));
}

TEST_F(CusDlgTools, ReadRegisterWritesTheDumpOfTheLibrarysRegisters) {
    // substr(1) drops the opening brace of the bench text, so the library's entry and the devices
    // end up in one JSON object. It relies on that text starting with "{".
    StartBench(R"({"pdRegisterLibrary": {"registers": [{"address": "0020", "flag": 0}]}, )" + TwoPdBench().substr(1));
    program.Write(kPdRegisterLibrary, std::string("stand-in"));
    auto pd = PdAt(0xCC);
    const BYTE enable[3] = {0xA2, 0xE4, 0x01};
    ASSERT_TRUE(pd->WriteBlock(0x01, enable));
    // This puts 0x5A at address 0x0020, low address byte first, and the dump must show the same
    // pair. These writes come before Run, which clears the traces, so they do not count as the
    // tool's traffic.
    const BYTE at20[4] = {0x20, 0x00, 1, 0x5A};
    ASSERT_TRUE(pd->WriteBlock(0x18, at20));
    Run("Bus Type=0\n", [](CCabrafluxCusDlg& d) { Click(d, IDC_READ_REGISTER); });
    ASSERT_FALSE(services.Calls().empty());
    EXPECT_EQ(services.Calls().back().text, L"Save File to txt Success.");
    EXPECT_EQ(services.Calls().back().caption, L"Read PD Register Value");
    // The file as written in text mode, CR LF undone, then unscrambled.
    const std::string bytes = program.Read(kPdRegisterDumpFile);
    std::string plain;
    // Only a CR directly before an LF is dropped, since a scrambled byte can itself be a CR: of
    // "\r\r\n" the first CR stays and the second goes. This has to come before the XOR, because
    // the added CRs were never scrambled.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) plain += bytes[i];
    // XOR undoes itself, so the call that scrambles also restores the text. The object is built
    // for its key alone, hence the null arguments.
    CPdRegDump key(nullptr, PdRegisterKey(), nullptr);
    EXPECT_EQ(key.XorText(plain), "0x0020: 0x5A\n");
    EXPECT_FALSE(Touched(0xD6));
}

// ---- Enable rules ----

TEST_F(CusDlgTools, ReadAdcAndReadRegisterAreDisabledWhileBusy) {
    StartBench(TwoPdBench());
    Run("Bus Type=0\nShow Read ADC=1\nShow Read Register=1\n", [](CCabrafluxCusDlg& d) {
        // Reading and updating are tried one at a time, so each must disable both buttons on its
        // own.
        for (auto [reading, updating] : {std::pair{0, 1}, std::pair{1, 0}}) {
            d.UpdateControlState(reading, updating);
            EXPECT_FALSE(d.GetDlgItem(IDC_READ_ADC)->IsWindowEnabled());
            EXPECT_FALSE(d.GetDlgItem(IDC_READ_REGISTER)->IsWindowEnabled());
            // A command that still arrives reaches no device.
            Click(d, IDC_READ_REGISTER);
            // Click bypasses the disabled state, so the handlers themselves have to turn the
            // command away. They do it silently: the test ends by expecting no box at all and no
            // traffic at 0xCC.
            Click(d, IDC_READ_ADC);
        }
        d.UpdateControlState(0, 0);
        EXPECT_TRUE(d.GetDlgItem(IDC_READ_ADC)->IsWindowEnabled());
        EXPECT_TRUE(d.GetDlgItem(IDC_READ_REGISTER)->IsWindowEnabled());
    });
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(Touched(0xCC));
}

}  // namespace
