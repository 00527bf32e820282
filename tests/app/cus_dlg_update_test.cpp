// The customer dialog's update runs on the bench: the hub at bus type 0 with
// PD controllers at 0xCC and 0xD6 on its SMBus, driven through the dialog's
// buttons, with the worker and the SMBus flash object doing the work. The
// chips judge what they receive; the tests read what they hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_api.h"
#include "platform/power.h"
#include "platform/security.h"
#include "platform/ui/window_state.h"
#include "sim/firmware_image.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/pd_controller.h"
#include "tests/app/worker_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using Bytes = std::vector<BYTE>;
using workertest::Kind;

constexpr int IDC_UPDATE = 1015, IDC_READ = 1011, IDC_STATUS = 1788;
constexpr WPARAM kUpdateSucceeded = 41753;

// The maker's hub with two PD controllers on its SMBus; `cc` and `d6` add
// keys to their entries.
std::string TwoChipBench(const std::string& cc = "", const std::string& d6 = "") {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "smbus": [
            {"id": "pdCC", "address": "CC")" +
           cc + R"(}, {"id": "pdD6", "address": "D6")" + d6 + "}]}]}";
}

std::shared_ptr<sim::PdController> Chip(BYTE address) {
    auto tunnel = sim::FindHubTunnel("hub");
    return tunnel ? std::dynamic_pointer_cast<sim::PdController>(tunnel->Bus().SlaveAt(address)) : nullptr;
}

Bytes FlashOf(sim::PdController& chip, std::size_t length) {
    Bytes out(length);
    chip.Flash(0).Read(0, out);
    return out;
}

// The commands that change a chip's flash: erases and writes.
std::size_t FlashChanges(sim::PdController& chip) {
    std::size_t n = 0;
    for (const Bytes& w : chip.Trace().BytesOf("write"))
        if (!w.empty() && (w[0] == 0x03 || w[0] == 0x04 || w[0] == 0x06 || w[0] == 0x13 || w[0] == 0x14)) ++n;
    return n;
}

// The address of the chip's last flash write in the first 64 KB window.
int LastWriteAddress(sim::PdController& chip) {
    int at = -1;
    for (const Bytes& w : chip.Trace().BytesOf("write"))
        if (w.size() > 3 && w[0] == 0x04) at = w[1] | w[2] << 8;
    return at;
}

// Scripted boxes that also let the test look at the dialog while one is up.
class WatchingServices : public ui::ScriptedServices {
public:
    using ui::ScriptedServices::ScriptedServices;
    std::function<void(const std::wstring& text)> onBox;
    int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override {
        if (onBox) onBox(text);
        return ui::ScriptedServices::MessageBox(owner, text, caption, type);
    }
};

// The dialog with a test's eye on every message it takes from its queue.
class WatchedDlg : public CCabrafluxCusDlg {
public:
    std::function<void(WatchedDlg&, const MSG&)> onMessage;
    BOOL PreTranslateMessage(MSG* msg) override {
        if (onMessage && msg) onMessage(*this, *msg);
        return CCabrafluxCusDlg::PreTranslateMessage(msg);
    }
};

class CusDlgUpdate : public ::testing::Test {
protected:
    CusDlgUpdate() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}

    void SetUp() override {
        platform::ResetClockForTesting();
        ui::SetModalServices(&services);
        ResetGlobals();
        platform::ClearShutdownRequests();
        platform::ClearExecutionStateRequests();
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        if (sim::Bench* bench = sim::Bench::Current())
            for (const platform::DeviceNode& node : bench->Tree().Nodes())
                while (g_QnHubDevList.ForceRemoveDev(node.devInst)) {
                }
        Qn_UnInitBB();
        QnHub_UnInitDevice();
        sim::StopBench();
        ResetGlobals();
        platform::ClearShutdownRequests();
        platform::ClearExecutionStateRequests();
    }

    static void ResetGlobals() {
        ClearWorkerRequestFields();
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        g_pMainDlg = nullptr;
        g_pCusDlg = nullptr;
        g_pKovMainWnd = nullptr;
        g_nProjectType = FLASH;
        g_nBusType = SM;
        g_dwErrorCode = 0;
    }

    void StartBench(const std::string& json) {
        sim::BenchError error = sim::StartBenchFromText(json, "bench.json");
        ASSERT_FALSE(error) << error.message;
    }

    // A stamped firmware image in the program folder; its path.
    std::wstring Firmware(const std::string& name, const Bytes& image) {
        return folder.Write(name, std::string(image.begin(), image.end()));
    }

    // Runs the dialog over the config text until it and the worker are idle
    // (or it closes itself); `atInit` runs once it is shown, `after` reads
    // what it holds once it has ended.
    void Run(const std::string& config, std::function<void(WatchedDlg&)> atInit,
             std::function<void(WatchedDlg&)> after = nullptr,
             std::function<void(WatchedDlg&, const MSG&)> onMessage = nullptr) {
        folder.Write("config.ini", config);
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
        WatchedDlg dialog;
        dialog.m_bCloseWhenIdle = true;
        dialog.onMessage = onMessage;
        g_pCusDlg = &dialog;
        ui::DialogShownHook previous = ui::ExchangeDialogShownHook([&](CDialog& shown) {
            if (&shown == &dialog && atInit) atInit(dialog);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(previous);
        g_pCusDlg = nullptr;
        if (after) after(dialog);
    }

    static void Click(CCabrafluxCusDlg& d, int id) { d.SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

    ui::ScriptedServices::Expected Box(const std::wstring& text) { return {Kind::MessageBox, text, IDOK, {}, {}}; }

    // The config of a run over both chips, bus type 0.
    std::string TwoDeviceConfig(const std::string& more = "") {
        return "[Cabraflux Config]\nBus Type=0\nDownload File=fw1.bin\nDownload File2=fw2.bin\nUpdate Dev1=1\n"
               "Update Dev2=1\n" +
               more;
    }

    WatchingServices services;
    ProgramFolder folder;
    const Bytes fw1 = sim::MakeStampedImage(0x8000, 11);
    const Bytes fw2 = sim::MakeStampedImage(0x8000, 12);
};

std::wstring Succeeded() { return L"Update Flash Code Succeed."; }

TEST_F(CusDlgUpdate, BothDevicesAreUpdatedInTurnAndTheLastBoxEndsTheRun) {
    StartBench(TwoChipBench());
    Firmware("fw1.bin", fw1);
    Firmware("fw2.bin", fw2);
    std::vector<std::wstring> statusAtBox;
    std::vector<int> progressAtBox;
    WatchedDlg* shown = nullptr;
    services.onBox = [&](const std::wstring&) {
        statusAtBox.push_back(shown->GetDlgItemText(IDC_STATUS));
        progressAtBox.push_back(shown->m_progress.GetPos());
    };
    services.Expect(Box(Succeeded()));
    std::vector<std::wstring> statuses;
    Run(TwoDeviceConfig(), [&](WatchedDlg& d) {
        shown = &d;
        Click(d, IDC_UPDATE);
        EXPECT_EQ(d.m_strStatus, L"Update Dev1 FW ...");
        EXPECT_EQ(d.GetDlgItemText(IDC_UPDATE), L"Cancel");
    }, [&](WatchedDlg& d) {
        EXPECT_EQ(d.m_strStatus, L"Status: N/A");
        EXPECT_EQ(d.m_progress.GetPos(), 0);
        EXPECT_EQ(d.m_bUpdating, 0);
        EXPECT_EQ(d.m_byStartedMask, 3);
    }, [&](WatchedDlg& d, const MSG& m) {
        if (m.message == WM_SHOW_SUCCESS && (statuses.empty() || statuses.back() != d.m_strStatus))
            statuses.push_back(d.m_strStatus);
    });
    // The handover shows Dev1's success before Dev2 starts.
    EXPECT_EQ(statuses, (std::vector<std::wstring>{L"Update Dev1 FW ...", L"Update Dev2 FW ..."}));
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].caption.rfind(L"TypeCFF - ", 0), 0u) << "caption with the run's time";
    EXPECT_NE(services.Calls()[0].caption.find(L" ms"), std::wstring::npos);
    EXPECT_EQ(statusAtBox, (std::vector<std::wstring>{L"Dev2 Update SUCCESS"}));
    EXPECT_EQ(progressAtBox, (std::vector<int>{100}));

    auto cc = Chip(0xCC), d6 = Chip(0xD6);
    EXPECT_EQ(FlashOf(*cc, fw1.size()), fw1);
    EXPECT_EQ(FlashOf(*d6, fw2.size()), fw2);
    for (auto* chip : {cc.get(), d6.get()}) {
        const int last = LastWriteAddress(*chip);
        EXPECT_GE(last, 0x7F00) << "the tag page last";
        EXPECT_LT(last, 0x8000);
        EXPECT_TRUE(chip->FlashCodeRunning());
    }
    // The machine was kept awake from the click on.
    const auto states = platform::ExecutionStateRequests();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states[0], ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    EXPECT_TRUE(platform::ShutdownRequests().empty());
}

// Refused before anything is posted: the three texts, in their order.
TEST_F(CusDlgUpdate, MissingFilesAndEqualSlavesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        std::string config;
        bool fw1, fw2;
        std::wstring text;
    };
    const Case cases[] = {
        {"Dev1's file missing", TwoDeviceConfig(), false, true, L"Please select correct FW file for Dev1 first\n"},
        {"Dev2's file missing", TwoDeviceConfig(), true, false, L"Please select correct FW file for Dev2 first\n"},
        {"both missing: Dev1 first", TwoDeviceConfig(), false, false,
         L"Please select correct FW file for Dev1 first\n"},
        {"equal slaves", TwoDeviceConfig("Slave Addr2=0xCC\n"), true, true,
         L"Same Slave Address for different device, Please Check again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartBench(TwoChipBench());
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(folder.Wide("fw1.bin")), ec);
        std::filesystem::remove(std::filesystem::path(folder.Wide("fw2.bin")), ec);
        if (c.fw1) Firmware("fw1.bin", fw1);
        if (c.fw2) Firmware("fw2.bin", fw2);
        services.Expect(Box(c.text));
        Run(c.config, [](WatchedDlg& d) {
            Click(d, IDC_UPDATE);
            EXPECT_EQ(d.m_bUpdating, 0);
            EXPECT_EQ(d.GetDlgItemText(IDC_UPDATE), L"Update");
        });
        EXPECT_EQ(services.Calls().back().caption, L"Cabraflux");
        EXPECT_EQ(FlashChanges(*Chip(0xCC)), 0u);
        EXPECT_EQ(FlashChanges(*Chip(0xD6)), 0u);
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        sim::StopBench();
    }
    // Neither device chosen: nothing at all.
    StartBench(TwoChipBench());
    Firmware("fw1.bin", fw1);
    Run("[Cabraflux Config]\nBus Type=0\nDownload File=fw1.bin\nUpdate Dev1=0\n", [](WatchedDlg& d) {
        Click(d, IDC_UPDATE);
        EXPECT_EQ(d.m_bUpdating, 0);
        EXPECT_EQ(d.m_bySelectMask, 0);
    });
}

// Only Dev2 chosen: it alone is updated, its own texts on the way.
TEST_F(CusDlgUpdate, Dev2AloneIsUpdatedAlone) {
    StartBench(TwoChipBench());
    Firmware("fw1.bin", fw1);
    Firmware("fw2.bin", fw2);
    std::wstring statusAtBox;
    WatchedDlg* shown = nullptr;
    services.onBox = [&](const std::wstring&) { statusAtBox = shown->GetDlgItemText(IDC_STATUS); };
    services.Expect(Box(Succeeded()));
    Run(TwoDeviceConfig("Update Dev1=0\n"), [&](WatchedDlg& d) {
        shown = &d;
        Click(d, IDC_UPDATE);
        EXPECT_EQ(d.m_strStatus, L"Update DEV2 FW ...");
    });
    EXPECT_EQ(statusAtBox, L"Dev2 Update SUCCESS");
    EXPECT_EQ(FlashChanges(*Chip(0xCC)), 0u);
    EXPECT_EQ(FlashOf(*Chip(0xD6), fw2.size()), fw2);
}

// Equal slaves are taken when Dev2 goes through the chip's sub device,
// which then holds FW2 while the chip holds FW1.
TEST_F(CusDlgUpdate, EqualSlavesWithASubDeviceUpdateTheChipAndItsSubDevice) {
    StartBench(TwoChipBench(R"(, "sub": {"id": "pdCCsub"})"));
    Firmware("fw1.bin", fw1);
    Firmware("fw2.bin", fw2);
    services.Expect(Box(Succeeded()));
    Run(TwoDeviceConfig("Slave Addr2=0xCC\nDL Sub Dev2=1\n"), [](WatchedDlg& d) { Click(d, IDC_UPDATE); });
    auto cc = Chip(0xCC);
    ASSERT_NE(cc->Sub(), nullptr);
    EXPECT_EQ(FlashOf(*cc, fw1.size()), fw1);
    EXPECT_EQ(FlashOf(*cc->Sub(), fw2.size()), fw2);
    EXPECT_EQ(FlashChanges(*Chip(0xD6)), 0u);
    EXPECT_FALSE(cc->HandingToSub()) << "the download mode given back";
}

// Dev1 failing ends the run: Dev2 never starts, auto close exits 1; a Read
// after a failed run shows its own box and starts no Dev2.
TEST_F(CusDlgUpdate, Dev1FailingEndsTheRunAndLeavesDev2Alone) {
    const std::string failing = R"(, "faults": {"badFlash": [{"at": 4096, "length": 64, "refuse": "write"}]})";
    StartBench(TwoChipBench(failing));
    Firmware("fw1.bin", fw1);
    Firmware("fw2.bin", fw2);
    services.Expect({Kind::MessageBox, std::nullopt, IDOK, {}, {}});
    bool closed = false;
    Run(TwoDeviceConfig("Auto Close=1\n"), [](WatchedDlg& d) { Click(d, IDC_UPDATE); },
        [&](WatchedDlg& d) {
            EXPECT_NE(d.m_strStatus, L"Update Dev1 Success");
            EXPECT_EQ(d.m_byStartedMask, 1);
        },
        [&](WatchedDlg&, const MSG& m) { closed = closed || m.message == WM_CLOSE; });
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(services.Calls()[0].caption, L"TypeCFF");
    EXPECT_EQ(g_dwErrorCode.load(), 1u);
    EXPECT_EQ(FlashChanges(*Chip(0xD6)), 0u);

    // Without auto close, the failure's id stays the exit code; a Read
    // then ends with its own success box.
    g_dwErrorCode = 0;
    const std::size_t before = services.Calls().size();
    services.Expect({Kind::MessageBox, std::nullopt, IDOK, {}, {}});
    services.Expect({Kind::Prompt, std::nullopt, IDOK, {}, {}});  // the flash size
    services.Expect({Kind::SaveFile, std::nullopt, IDCANCEL, std::nullopt, {}});
    services.Expect({Kind::MessageBox, std::nullopt, IDOK, {}, {}});  // the read's success
    Run(TwoDeviceConfig(), [](WatchedDlg& d) { Click(d, IDC_UPDATE); }, [&](WatchedDlg& d) {
        EXPECT_EQ(d.m_bUpdating, 0);
    }, [&](WatchedDlg& d, const MSG& m) {
        // Once the failure has been shown, the operator reads the chip.
        if (m.message == WM_UPDATE_PROGRESS && m.wParam == 0 && d.m_bUpdating == 0 && d.m_bReading == 0 &&
            services.Calls().size() == before + 1)
            d.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_READ, BN_CLICKED), 0);
    });
    ASSERT_EQ(services.Calls().size(), before + 4);
    EXPECT_EQ(services.Calls()[before].text, services.Calls()[0].text) << "the same failure";
    EXPECT_EQ(services.Calls()[before + 3].caption.rfind(L"TypeCFF - ", 0), 0u) << "the read's own success";
    // The failure's own id, which the broadcast kept; the read changes nothing.
    EXPECT_NE(g_dwErrorCode.load(), 0u);
    EXPECT_NE(g_dwErrorCode.load(), 1u);
    EXPECT_EQ(FlashChanges(*Chip(0xD6)), 0u) << "no Dev2 after the read";
}

}  // namespace
