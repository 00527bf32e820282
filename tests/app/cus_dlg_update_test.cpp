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
#include "tests/support/hub_bench_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using Bytes = std::vector<BYTE>;
using workertest::Kind;

constexpr int IDC_UPDATE = 1015, IDC_READ = 1011, IDC_STATUS = 1788, IDC_ERASE = 1012, IDC_FW1_BUTTON = 1758,
              IDC_DEV1 = 1789, IDC_BUS_TYPE = 1768, IDC_FW1_PATH = 1772;
// The test's own message: the click it asks for once the dialog has
// handled what came before.
constexpr UINT WM_TEST_CLICK_UPDATE = WM_USER + 0x300;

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

// The chip's erases.
std::size_t Erases(sim::PdController& chip) {
    std::size_t n = 0;
    for (const Bytes& w : chip.Trace().BytesOf("write"))
        if (!w.empty() && w[0] == 0x03) ++n;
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
        workertest::ResetAppGlobals();
        platform::ClearShutdownRequests();
        platform::ClearExecutionStateRequests();
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        Qn_UnInitBB();
        ReleaseBenchHubs();
        sim::StopBench();
        workertest::ResetAppGlobals();
        platform::ClearShutdownRequests();
        platform::ClearExecutionStateRequests();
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
             std::function<void(WatchedDlg&, const MSG&)> onMessage = nullptr, bool closeWhenIdle = true) {
        folder.Write("config.ini", config);
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
        WatchedDlg dialog;
        dialog.m_bCloseWhenIdle = closeWhenIdle;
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

// Loop mode: pass 1 updates Dev1 then Dev2, every later pass repeats Dev2
// with the button still "Cancel". The SMBus flows do not poll Cancel: the
// fourth pass, cancelled while it writes, finishes, and the loop stops
// there with its box; three passes counted.
TEST_F(CusDlgUpdate, LoopPassesRepeatDev2UntilCancel) {
    StartBench(TwoChipBench());
    Firmware("fw1.bin", fw1);
    Firmware("fw2.bin", fw2);
    services.Expect(Box(Succeeded()));
    int successes = 0;
    bool cancelled = false;
    std::vector<std::wstring> buttonBetweenPasses;
    std::vector<bool> readBetweenPasses;
    Run(TwoDeviceConfig("Loop mode=1\n"), [](WatchedDlg& d) {
        Click(d, IDC_UPDATE);
        EXPECT_EQ(d.m_strStatus, L"Loop 0 start\n");
    }, [&](WatchedDlg& d) {
        EXPECT_EQ(d.m_bUpdating, 0);
        EXPECT_EQ(d.m_strStatus, L"Status: N/A");
        EXPECT_EQ(d.IsStop(), 1);
    }, [&](WatchedDlg& d, const MSG& m) {
        if (m.message != WM_SHOW_SUCCESS) return;
        ++successes;
        // The end of passes 2 to 4: the state they ran in.
        if (successes >= 3 && successes <= 5) {
            buttonBetweenPasses.push_back(d.GetDlgItemText(IDC_UPDATE));
            readBetweenPasses.push_back(d.GetDlgItem(IDC_READ)->IsWindowEnabled() != FALSE);
        }
        // The end of pass 3 starts pass 4; the click comes after it.
        if (successes == 4) {
            cancelled = true;
            d.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED), 0);
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(successes, 5);
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].text, Succeeded()) << "the cancelled pass's own end";
    EXPECT_EQ(services.Calls()[0].caption.rfind(L"TypeCFF - ", 0), 0u);
    EXPECT_EQ(g_pConfigIni->GetValue("Cabraflux Config", "Loop cnt", ""), "3");
    EXPECT_EQ(Erases(*Chip(0xCC)), 1u);
    EXPECT_EQ(Erases(*Chip(0xD6)), 4u) << "passes 2 to 4 repeat Dev2, none after";
    EXPECT_EQ(FlashOf(*Chip(0xD6), fw2.size()), fw2);
    EXPECT_EQ(buttonBetweenPasses, (std::vector<std::wstring>(3, L"Cancel")));
    EXPECT_EQ(readBetweenPasses, (std::vector<bool>(3, false)));
    EXPECT_EQ(FlashOf(*Chip(0xCC), fw1.size()), fw1);
}

// What follows the last box of a run without loop mode: the dialog's own
// close with exit code 0, or the forced shutdown after two seconds.
TEST_F(CusDlgUpdate, AfterTheLastBoxTheDialogClosesOrTheComputerShutsDown) {
    struct Case {
        const char* what;
        std::string more;
        bool closes;
        bool shutsDown;
    };
    for (const Case& c : {Case{"auto close", "Auto Close=1\n", true, false},
                          Case{"shut down", "Shut Down After Update=1\n", false, true}}) {
        SCOPED_TRACE(c.what);
        StartBench(TwoChipBench());
        Firmware("fw1.bin", fw1);
        Firmware("fw2.bin", fw2);
        const std::size_t before = services.Calls().size();
        services.Expect(Box(Succeeded()));
        g_dwErrorCode = 7;
        std::size_t boxesAtClose = 0;
        bool closeSeen = false;
        std::uint64_t boxAtMs = 0;
        services.onBox = [&](const std::wstring&) {
            boxAtMs = platform::VirtualClock::Instance().NowMicroseconds() / 1000;
        };
        Run(TwoDeviceConfig(c.more), [](WatchedDlg& d) { Click(d, IDC_UPDATE); }, nullptr,
            [&](WatchedDlg&, const MSG& m) {
                if (m.message == WM_CLOSE && !closeSeen) {
                    closeSeen = true;
                    boxesAtClose = services.Calls().size() - before;
                }
            },
            /*closeWhenIdle=*/!c.closes);
        if (c.closes) {
            EXPECT_EQ(boxesAtClose, 1u) << "closed only after Dev2's box";
            EXPECT_EQ(g_dwErrorCode.load(), 0u);
        }
        const auto shutdowns = platform::ShutdownRequests();
        ASSERT_EQ(shutdowns.size(), c.shutsDown ? 1u : 0u);
        if (c.shutsDown) {
            EXPECT_EQ(shutdowns[0].flags, EWX_SHUTDOWN | EWX_FORCE);
            EXPECT_GE(platform::VirtualClock::Instance().NowMicroseconds() / 1000, boxAtMs + 2000);
        }
        EXPECT_EQ(FlashOf(*Chip(0xD6), fw2.size()), fw2);
        platform::ClearShutdownRequests();
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        sim::StopBench();
    }
}

// A download follows only its own good load: FW2 refused by the load (a
// 128 KB image with the 0x6551 marker) ends the run, and Dev2's chip gets
// nothing, although the refused bytes stay in the object.
TEST_F(CusDlgUpdate, AFileThatDoesNotLoadIsNeverDownloaded) {
    StartBench(TwoChipBench());
    Firmware("fw1.bin", fw1);
    Bytes refused = sim::MakeStampedImage(0x20000, 13);
    refused[0x7EFB] = 0x65;
    refused[0x7EFC] = 0x51;
    Firmware("fw2.bin", refused);
    // The start-up load of FW2 fails first, then the run's own.
    services.Expect(Box(L"Load File Data Fail!"));
    services.Expect(Box(L"Load File Data Fail!"));
    Run(TwoDeviceConfig("Auto Close=1\n"), [](WatchedDlg& d) { Click(d, IDC_UPDATE); }, [](WatchedDlg& d) {
        EXPECT_EQ(d.m_bUpdating, 0);
        EXPECT_TRUE(d.PendingLoads().empty());
    });
    ASSERT_EQ(services.Calls().size(), 2u);
    EXPECT_EQ(services.Calls()[1].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(g_dwErrorCode.load(), 1u) << "auto close after the failure";
    EXPECT_EQ(FlashOf(*Chip(0xCC), fw1.size()), fw1);
    EXPECT_EQ(FlashChanges(*Chip(0xD6)), 0u);
}

// Bus types 1 to 3 write the image the object holds: only a good load of
// the path as it now reads, with no load on its way, may be written.
TEST_F(CusDlgUpdate, OneDeviceUpdateRefusesAFileNotLoadedAsTyped) {
    const std::wstring refusal = L"Please select correct FW file for Dev1 first\n";
    struct Case {
        const char* what;
        std::string fw1;      // the file's bytes
        bool retype;          // the path typed anew, never loaded
        bool atOnce;          // clicked before the load's answer
    };
    const Case cases[] = {
        {"a typed path never loaded", std::string(4096, '\x11'), true, false},
        {"a load still on its way", std::string(4096, '\x11'), false, true},
        {"a load that failed", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartBench(TwoChipBench());
        folder.Write("fw1.bin", c.fw1);
        const std::wstring other = folder.Write("other.bin", std::string(4096, '\x22'));
        if (c.fw1.empty()) services.Expect(Box(L"Load File Data Fail!"));
        services.Expect(Box(refusal));
        auto click = [&](WatchedDlg& d) {
            if (c.retype) {
                d.SetDlgItemText(IDC_FW1_PATH, other);
                d.UpdateData(TRUE);
            }
            Click(d, IDC_UPDATE);
            EXPECT_EQ(d.m_bUpdating, 0);
        };
        bool clicked = false;
        Run("[Cabraflux Config]\nBus Type=1\nDownload File=fw1.bin\n",
            [&](WatchedDlg& d) {
                if (c.atOnce) {
                    ASSERT_FALSE(d.PendingLoads().empty());
                    clicked = true;
                    click(d);
                }
            },
            nullptr,
            [&](WatchedDlg& d, const MSG& m) {
                if (m.message == WM_TEST_CLICK_UPDATE) click(d);
                // Once the load has been answered.
                if (clicked || (m.message != WM_FILE_LOADED && m.message != WM_SHOW_ERROR)) return;
                clicked = true;
                d.PostMessage(WM_TEST_CLICK_UPDATE);
            });
        EXPECT_TRUE(clicked);
        EXPECT_EQ(services.Calls().back().text, refusal);
        EXPECT_EQ(services.Calls().back().caption, L"Cabraflux");
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        sim::StopBench();
    }
}

// Update while updating sets the stop flag and starts nothing; the SMBus
// flow of Dev1 finishes, and Dev2 is not started.
TEST_F(CusDlgUpdate, UpdateWhileUpdatingOnlySetsTheStopFlag) {
    StartBench(TwoChipBench());
    Firmware("fw1.bin", fw1);
    Firmware("fw2.bin", fw2);
    services.Expect(Box(Succeeded()));
    Run(TwoDeviceConfig(), [](WatchedDlg& d) {
        Click(d, IDC_UPDATE);
        const std::size_t loads = d.PendingLoads().size();
        Click(d, IDC_UPDATE);
        EXPECT_EQ(d.IsStop(), 1);
        EXPECT_EQ(d.m_bUpdating, 1);
        EXPECT_EQ(d.PendingLoads().size(), loads) << "no second load";
        EXPECT_EQ(d.m_byStartedMask, 1);
    }, [](WatchedDlg& d) {
        EXPECT_EQ(d.m_bUpdating, 0);
        EXPECT_EQ(d.m_byStartedMask, 1);
    });
    EXPECT_EQ(FlashOf(*Chip(0xCC), fw1.size()), fw1);
    EXPECT_EQ(FlashChanges(*Chip(0xD6)), 0u);
}

// The worker's kept failure locks every control until its next result.
TEST_F(CusDlgUpdate, AKeptFailureLocksTheDialogUntilTheNextResult) {
    StartBench(TwoChipBench());
    services.Expect(Box(L"Load File Data Fail!"));
    services.Expect(Box(L"Load File Data Fail!"));
    Run("[Cabraflux Config]\nBus Type=0\nShow Erase=1\n", [](WatchedDlg& d) {
        const int controls[] = {IDC_UPDATE, IDC_READ, IDC_ERASE, IDC_FW1_BUTTON, IDC_DEV1, IDC_BUS_TYPE};
        d.SendMessage(WM_SHOW_ERROR_KEEP, 41530, 0);
        for (int id : controls) EXPECT_FALSE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
        EXPECT_EQ(d.GetDlgItemText(IDC_UPDATE), L"Cancel");
        d.SendMessage(WM_SHOW_ERROR, 41530, 0);
        for (int id : controls) EXPECT_TRUE(d.GetDlgItem(id)->IsWindowEnabled()) << id;
        EXPECT_EQ(d.GetDlgItemText(IDC_UPDATE), L"Update");
    });
    EXPECT_EQ(services.Calls()[0].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(services.Calls()[0].caption, L"TypeCFF");
}

// WM_COPY_FILE_IMAGE 0 copies the file image over the start of the device
// image, no further than either reaches; any other value copies nothing.
TEST_F(CusDlgUpdate, CopyFileImageCopiesOverTheDeviceImagesStart) {
    StartBench(TwoChipBench());
    struct Case {
        Bytes file;
        WPARAM wParam;
        Bytes device;  // after, from 8 bytes of 0xEE
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 0, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x100, {1, 2, 3, 4, 5, 6, 7, 8}},
        {{1, 2, 3, 4}, 1, Bytes(8, 0xEE)},
    };
    Run("[Cabraflux Config]\nBus Type=0\n", nullptr, nullptr, [&](WatchedDlg& d, const MSG& m) {
        if (m.message != WM_DEVICE_READY) return;
        CDevFlow* flow = g_pDevFlow;
        for (const Case& c : cases) {
            std::free(flow->m_pFileImage);
            std::free(flow->m_pDevImage);
            flow->m_pFileImage = static_cast<BYTE*>(std::malloc(c.file.size()));
            std::copy(c.file.begin(), c.file.end(), flow->m_pFileImage);
            flow->m_dwFileImageLen = static_cast<DWORD>(c.file.size());
            flow->m_pDevImage = static_cast<BYTE*>(std::malloc(8));
            std::fill_n(flow->m_pDevImage, 8, 0xEE);
            flow->m_dwDevImageLen = 8;
            d.SendMessage(WM_COPY_FILE_IMAGE, c.wParam, 0);
            EXPECT_EQ(Bytes(flow->m_pDevImage, flow->m_pDevImage + 8), c.device) << c.wParam;
        }
    });
}

// A posted text is shown once, with the application's caption; the dialog
// frees it (the leak check would say otherwise).
TEST_F(CusDlgUpdate, APostedTextIsShownOnceAndFreed) {
    StartBench(TwoChipBench());
    services.Expect(Box(L"Hub port 1: pass\n"));
    Run("[Cabraflux Config]\nBus Type=0\n", [](WatchedDlg&) { EXPECT_TRUE(PostShowText(L"Hub port 1: pass\n")); });
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].caption, L"Cabraflux");
}

}  // namespace
