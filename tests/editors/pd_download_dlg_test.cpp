// The two-PD download dialog on a bench whose embedded controller carries
// two PD controllers, at 0xD2 and 0xCC, behind its SMBus master: the runs
// through the worker, what each chip holds afterwards, the result box and
// the close while a download runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/ec_api.h"
#include "editors/pd_download_dlg.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "sim/bench.h"
#include "sim/ec_smbus_master.h"
#include "sim/firmware_image.h"
#include "sim/pd_controller.h"
#include "tests/support/temp_folder.h"

namespace {

using Bytes = std::vector<BYTE>;
using Kind = ui::ScriptedServices::Kind;

// The EC of this front end: its ports 0x6C and 0x68, its RAM (with the
// SMBus master's registers at the usual offsets) seen at 0xFE800A00.
std::string TwoPdBench(const std::string& pd1 = "{}", const std::string& pd2 = "{}") {
    // Splices the fields of extra into the entry by cutting off its outer braces. Address "D2"
    // with {"code": "rom"} gives {"address": "D2", "code": "rom"}, while "{}" adds nothing, not
    // even the comma.
    auto entry = [](const char* address, const std::string& extra) {
        std::string e = std::string(R"({"address": ")") + address + "\"";
        if (extra != "{}") e += ", " + extra.substr(1, extra.size() - 2);
        return e + "}";
    };
    return R"({"ec": {"commandPort": "6C", "dataPort": "68", "window": "FE800A00", "smbusMaster": {},
        "smbus": [)" + entry("D2", pd1) + ", " + entry("CC", pd2) + "]}}";
}

// A bootable image that reports the version major.minor.
Bytes VersionedImage(BYTE major, BYTE minor, std::uint32_t seed, std::size_t length = sim::kImageMinLength) {
    // MakeStampedImage has already stamped the image when the version bytes go in, so it has to be
    // stamped once more after them.
    Bytes image = sim::MakeStampedImage(length, seed);
    image[sim::kVersionAt] = major;
    image[sim::kVersionAt + 1] = minor;
    sim::StampImage(image);
    return image;
}

// The dialog as the tests run it: it closes itself once a run has ended
// (its result or error box answered), or at the first progress report of
// a download when the test asks, and keeps what it showed.
class CPdDownloadUnderTest : public CTypeCDownLoadDlg {
public:
    // Works once: it is cleared as Esc is sent, so a test can read it afterwards as proof that
    // progress was seen.
    bool escapeAtFirstProgress = false;
    bool closeAfterRun = true;
    // This and the fields below are filled by Keep while the window still exists. Tests read them
    // after DoModal, when the controls can no longer be asked.
    std::wstring caption;
    std::wstring pd1Version;
    std::wstring pd2Version;
    bool updateEnabled = false;
    LOGFONTW updateFont;
    RECT updateRect{};
    DECLARE_MESSAGE_MAP()

protected:
    // The close is posted, not sent, so the handler that called this returns before the window
    // starts to go. If the base handler has left m_waiting at another value, the dialog stays
    // open.
    void AfterResult() {
        if (closeAfterRun && m_waiting == Waiting::Nothing) PostMessage(WM_CLOSE);
    }
    // The base handler runs first, so m_waiting already has its new value when AfterResult looks
    // at it. OnErrorSeen keeps the same order.
    LRESULT OnSuccessSeen(WPARAM w, LPARAM l) {
        OnShowSuccess(w, l);
        AfterResult();
        return 0;
    }
    LRESULT OnErrorSeen(WPARAM w, LPARAM l) {
        OnShowError(w, l);
        AfterResult();
        return 0;
    }
    // A report of 0 does not count as progress. The flag is cleared before the key is sent, so a
    // further report cannot send a second Esc.
    LRESULT OnProgressSeen(WPARAM w, LPARAM l) {
        OnUpdateProgress(w, l);
        if (escapeAtFirstProgress && w > 0) {
            escapeAtFirstProgress = false;
            ui::op::Key(VK_ESCAPE);
        }
        return 0;
    }
    void OnCloseSeen() {
        Keep();
        OnClose();
    }
    // Esc can end the dialog without passing OnCloseSeen, so the state is kept on this way too. If
    // both ways run, the later Keep overwrites the earlier one.
    void OnCancel() override {
        Keep();
        CTypeCDownLoadDlg::OnCancel();
    }
    void Keep() {
        caption = GetWindowText();
        pd1Version = GetDlgItemText(IDC_PD1_VERSION);
        pd2Version = GetDlgItemText(IDC_PD2_VERSION);
        CWnd* update = GetDlgItem(IDC_UPDATE);
        updateEnabled = update->IsWindowEnabled() != FALSE;
        updateFont = update->GetFont();
        update->GetWindowRect(&updateRect);
    }
};

// These entries take the messages ahead of the base class, so each handler has to call the base
// handler itself or the dialog's own work would be lost.
BEGIN_MESSAGE_MAP(CPdDownloadUnderTest, CTypeCDownLoadDlg)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnSuccessSeen)
    ON_MESSAGE(WM_SHOW_ERROR, OnErrorSeen)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnProgressSeen)
    ::ui::PlainEntry<ThisClass>(WM_CLOSE, &ThisClass::OnCloseSeen),
END_MESSAGE_MAP()

class PdDownload : public ::testing::Test {
protected:
    // A failure that the scripted services report becomes a failure of the running test.
    PdDownload() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}

    void SetUp() override {
        platform::ResetClockForTesting();
        ui::SetModalServices(&services);
        g_dwErrorCode = 0;
    }
    // Takes the globals back to their starting values, since they outlive the test. The worker
    // must be gone before the device and the flow are torn down, and the bench stops last because
    // both work on it.
    void TearDown() override {
        ui::SetModalServices(nullptr);
        ui::SetDialogShownHook(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        g_pDownLoadDlg = nullptr;
        EC_UnInitDevice();
        DestroyDevFlow();
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        g_nProjectType = FLASH;
        g_nBusType = USB;
        sim::StopBench();
    }

    // The ASSERT leaves only this helper: after a bench error the calling test still goes on.
    void StartBench(const std::string& json) {
        sim::BenchError error = sim::StartBenchFromText(json);
        ASSERT_FALSE(error) << error.message;
    }
    // The result is null when no PD controller sits at the address. Held uses it unchecked, so ask
    // only for addresses the bench has.
    static std::shared_ptr<sim::PdController> Chip(BYTE address) {
        return std::dynamic_pointer_cast<sim::PdController>(sim::BenchEcSmbusMaster()->Bus().SlaveAt(address));
    }
    // Reads from the start of the chip's first flash. The default length covers the smallest
    // image; a larger one needs its own length, or its tail goes uncompared.
    static Bytes Held(BYTE address, std::size_t length = sim::kImageMinLength) {
        Bytes out(length);
        EXPECT_TRUE(Chip(address)->Flash(0).Read(0, out));
        return out;
    }
    // Replaces the global configuration, so it must come before Run. Deleting the old object is
    // harmless when there is none yet.
    void UseConfig(const std::string& text) {
        folder.Write("config.ini", text);
        delete g_pConfigIni;
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
    }
    enum class Then {
        Result,      // "Update", and the dialog closes once the run ended
        CloseAtOnce, // "Update", then the close box behind it
        Nothing,     // no click: the dialog is closed once it is up
    };
    // The hook runs once a dialog is up and ignores dialogs other than this one. It holds
    // references to the arguments, so it is removed before they go out of scope. The expected
    // boxes must be set before this call.
    void Run(CPdDownloadUnderTest& dialog, Then then = Then::Result) {
        g_pDownLoadDlg = &dialog;
        ui::SetDialogShownHook([&](CDialog& d) {
            if (&d != &dialog) return;
            if (then != Then::Nothing) ui::op::Click(dialog.GetDlgItem(CTypeCDownLoadDlg::IDC_UPDATE)->m_hWnd);
            if (then != Then::Result) ui::op::CloseBox(dialog.m_hWnd);
        });
        dialog.DoModal();
        ui::SetDialogShownHook(nullptr);
        g_pDownLoadDlg = nullptr;
    }
    // The box is answered with OK. One that never comes is still pending in TearDown and fails the
    // test there.
    void ExpectBox(const std::wstring& text) { services.Expect({Kind::MessageBox, text, IDOK, {}, {}}); }

    ProgramFolder folder;
    ui::ScriptedServices services;
};

constexpr const wchar_t* kUpdated = L"Update Flash Code Succeed.";

TEST_F(PdDownload, BothFilesGoEachIntoItsOwnChipPd1FirstAndOneBoxShowsBothVersions) {
    StartBench(TwoPdBench());
    const Bytes pd1 = VersionedImage(2, 5, 11), pd2 = VersionedImage(3, 1, 12);
    folder.Write("pd1.bin", pd1);
    // A value without a leading '/' is found in the program folder.
    UseConfig("[Cabraflux Config]\nDownload File=pd1.bin\nDownload File2=" + folder.Host("fw/pd2.bin") + "\n");
    // The INI holds only the path, so the file may be written after it, as long as it exists
    // before Run.
    folder.Write("fw/pd2.bin", pd2);
    ExpectBox(std::wstring(kUpdated) + L"\r\nPD1 0xD2 FwVersion is 2.5\r\nPD2 0xCC FwVersion is 3.1");
    CPdDownloadUnderTest dialog;
    Run(dialog);
    EXPECT_EQ(Held(0xD2), pd1);
    EXPECT_EQ(Held(0xCC), pd2);
    EXPECT_EQ(dialog.pd1Version, L"2.5");
    EXPECT_EQ(dialog.pd2Version, L"3.1");
    EXPECT_EQ(dialog.caption, L"Qvm PDDownload V1.0");
    EXPECT_TRUE(dialog.updateEnabled);

    // PD1 was written, then its version read, then PD2 written.
    std::vector<std::string> order;
    // Boils the bus trace down to the order of phases. The lowest address bit is masked off, so
    // 0xD2 and 0xD3 both count as PD1, and repeats in a row collapse: write, write, status, status
    // becomes "PD1 write", "PD1 status".
    for (const sim::TracedRequest& r : sim::BenchEcSmbusMaster()->Trace().Entries()) {
        if (r.bytes.size() < 2) continue;
        const std::string chip = (r.bytes[0] & 0xFE) == 0xD2 ? "PD1" : "PD2";
        const BYTE command = r.bytes[1];
        std::string what;
        if (r.what == "write-block" && (command == 0x04 || command == 0x06)) what = chip + " write";
        else if (r.what == "write-block" && command == 0x3A) what = chip + " status";
        if (what.empty() || (!order.empty() && order.back() == what)) continue;
        order.push_back(what);
    }
    auto first = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    // Searches from the back and turns the distance into a forward index: in four entries with the
    // match at index 1, the distance to rend is 2, less 1 gives 1. Without a match the result is
    // -1, whereas first gives the size of the list.
    auto last = [&](const std::string& what) {
        return order.rend() - std::find(order.rbegin(), order.rend(), what) - 1;
    };
    EXPECT_LT(last("PD1 write"), first("PD2 write"));
    // The last status is compared because an earlier one would not prove a read after the write.
    // Were there none, -1 would fail here.
    EXPECT_GT(last("PD1 status"), last("PD1 write"));
    EXPECT_LT(last("PD1 status"), first("PD2 write"));

    const std::vector<ui::ScriptedServices::Call> calls = services.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, static_cast<UINT>(MB_OK));
    // The caption's time covers both version waits of 2 s.
    const std::wstring& c = calls[0].caption;
    // The prefix is 10 characters and " ms" is 3, hence the minimum of 13 and the number starting
    // at 10. std::stoi stops at the blank, so "TypeCFF - 4012 ms" gives 4012.
    ASSERT_EQ(c.rfind(L"TypeCFF - ", 0), 0u) << c;
    ASSERT_GE(c.size(), 13u);
    EXPECT_EQ(c.substr(c.size() - 3), L" ms");
    EXPECT_GE(std::stoi(c.substr(10)), 4000);
}

TEST_F(PdDownload, OneFileAloneWritesItsChipAndTheLinesStayAsTheyStood) {
    struct Case {
        const char* name;
        bool pd1;
        bool pd2;
        const wchar_t* lines;
    };
    for (const Case& c : {Case{"PD2 alone", false, true, L"PD1 0xD2 FwVersion is Unknown!\r\nPD2 0xCC FwVersion is 3.1"},
                          // PD1's version is read again only before PD2.
                          Case{"PD1 alone", true, false,
                               L"PD1 0xD2 FwVersion is Unknown!\r\nPD2 0xCC FwVersion is Unknown!"}}) {
        SCOPED_TRACE(c.name);
        StartBench(TwoPdBench());
        // What the chips hold before the run is the yardstick for the one that must stay
        // untouched.
        const Bytes before1 = Held(0xD2), before2 = Held(0xCC);
        const Bytes pd1 = VersionedImage(2, 5, 21), pd2 = VersionedImage(3, 1, 22);
        std::string config = "[Cabraflux Config]\n";
        if (c.pd1) config += "Download File=" + folder.Host("pd1.bin") + "\n";
        if (c.pd2) config += "Download File2=" + folder.Host("pd2.bin") + "\n";
        // Both files exist in both cases, so only the INI entry decides which chip is written.
        folder.Write("pd1.bin", pd1);
        folder.Write("pd2.bin", pd2);
        UseConfig(config);
        ExpectBox(std::wstring(kUpdated) + L"\r\n" + c.lines);
        CPdDownloadUnderTest dialog;
        Run(dialog);
        EXPECT_EQ(Held(0xD2), c.pd1 ? pd1 : before1);
        EXPECT_EQ(Held(0xCC), c.pd2 ? pd2 : before2);
        EXPECT_EQ(services.Pending(), 0u);
        // The next turn starts a new bench, so the device, the flow and the old bench are taken
        // down here as in TearDown.
        EC_UnInitDevice();
        DestroyDevFlow();
        sim::StopBench();
    }
}

TEST_F(PdDownload, AChipLeftInItsRomCodeIsSaidSo) {
    StartBench(TwoPdBench());
    // Written whole, but retired: the chip has nothing to start.
    Bytes pd2 = VersionedImage(3, 1, 31);
    pd2[sim::kRetireWordAt] = 0, pd2[sim::kRetireWordAt + 1] = 0;
    UseConfig("[Cabraflux Config]\nDownload File2=" + folder.Host("pd2.bin") + "\n");
    folder.Write("pd2.bin", pd2);
    // The update still counts as a success, since the image was written. Only the version line
    // shows that the chip did not start it.
    ExpectBox(std::wstring(kUpdated) + L"\r\nPD1 0xD2 FwVersion is Unknown!\r\nPD2 0xCC FwVersion is ROM code");
    CPdDownloadUnderTest dialog;
    Run(dialog);
}

// The worker refuses a file of 128 KiB or more that carries a refused
// marker word: the run ends there and nothing of it reaches PD2.
TEST_F(PdDownload, AFileThatDoesNotLoadIsNeverWritten) {
    StartBench(TwoPdBench());
    // The whole bank is kept, so a write anywhere in it would show, not only one at its start.
    const Bytes before2 = Held(0xCC, sim::kImageBankSize);
    const Bytes pd1 = VersionedImage(2, 5, 41);
    Bytes pd2 = VersionedImage(3, 1, 42, sim::kImageBankSize);
    pd2[0x7EFB] = 0x65, pd2[0x7EFC] = 0x51;
    // Stamped again after the marker went in, so that the marker alone is the reason for the
    // refusal.
    sim::StampImage(pd2);
    folder.Write("pd1.bin", pd1);
    folder.Write("pd2.bin", pd2);
    UseConfig("[Cabraflux Config]\nDownload File=" + folder.Host("pd1.bin") + "\nDownload File2=" +
              folder.Host("pd2.bin") + "\n");
    ExpectBox(L"Load File Data Fail!");
    CPdDownloadUnderTest dialog;
    Run(dialog);
    // The failure on PD2's file does not take back PD1's finished download.
    EXPECT_EQ(Held(0xD2), pd1);
    EXPECT_EQ(Held(0xCC, sim::kImageBankSize), before2);
    const std::vector<ui::ScriptedServices::Call> calls = services.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, static_cast<UINT>(MB_ICONERROR));
    EXPECT_EQ(calls[0].caption, L"TypeCFF");
    EXPECT_TRUE(dialog.updateEnabled);
}

TEST_F(PdDownload, AConfiguredFileThatIsMissingIsSaidAndNothingRuns) {
    struct Case {
        const char* name;
        const char* pd1;
        const char* pd2;
        const wchar_t* text;
    };
    for (const Case& c : {Case{"PD1", "missing.bin", "pd2.bin", L"Please input correct FW file for PD1 in config\n"},
                          Case{"PD2", "pd1.bin", "missing.bin", L"Please input correct FW file for PD2 in config\n"}}) {
        SCOPED_TRACE(c.name);
        StartBench(TwoPdBench());
        const Bytes before1 = Held(0xD2), before2 = Held(0xCC);
        // Both real files are present, so the only name without a file is missing.bin.
        folder.Write("pd1.bin", VersionedImage(2, 5, 51));
        folder.Write("pd2.bin", VersionedImage(3, 1, 52));
        UseConfig(std::string("[Cabraflux Config]\nDownload File=") + c.pd1 + "\nDownload File2=" + c.pd2 + "\n");
        ExpectBox(c.text);
        CPdDownloadUnderTest dialog;
        // No run starts, so no result would close the dialog; the close box behind the click does
        // it.
        Run(dialog, Then::CloseAtOnce);
        EXPECT_TRUE(dialog.updateEnabled);
        // When only PD2's file is missing, PD1 is left alone as well, although its own file is
        // good.
        EXPECT_EQ(Held(0xD2), before1);
        EXPECT_EQ(Held(0xCC), before2);
        EC_UnInitDevice();
        DestroyDevFlow();
        sim::StopBench();
    }
}

TEST_F(PdDownload, WithNoFileConfiguredUpdateStaysDisabled) {
    StartBench(TwoPdBench());
    UseConfig("[Cabraflux Config]\n");
    CPdDownloadUnderTest dialog;
    // The click goes to a disabled button. Were it to start something, a box would show up in the
    // calls.
    Run(dialog, Then::CloseAtOnce);
    EXPECT_FALSE(dialog.updateEnabled);
    EXPECT_TRUE(services.Calls().empty());
}

TEST_F(PdDownload, StartUpShowsBothVersionsAndTheEnlargedUpdateFont) {
    // A chip in ROM code at 0xD2, none at 0xCC.
    StartBench(R"({"ec": {"commandPort": "6C", "dataPort": "68", "window": "FE800A00", "smbusMaster": {},
        "smbus": [{"address": "D2", "code": "rom", "version": "0107"}]}})");
    UseConfig("[Cabraflux Config]\n");
    CPdDownloadUnderTest dialog;
    Run(dialog, Then::Nothing);
    // The bench version "0107" is major 01 and minor 07, shown without leading zeros.
    EXPECT_EQ(dialog.pd1Version, L"1.7");
    // With no chip at the address the field shows "0.0", not the "Unknown!" of the result box.
    EXPECT_EQ(dialog.pd2Version, L"0.0");
    EXPECT_EQ(dialog.caption, L"Qvm PDDownload V1.0");
    EXPECT_EQ(dialog.updateFont.lfWeight, FW_SEMIBOLD);
    // The font height is half the button's, negative as LOGFONT counts character height: a button
    // of 40 gives -20.
    EXPECT_EQ(dialog.updateFont.lfHeight, -((dialog.updateRect.bottom - dialog.updateRect.top) / 2));
    // Keeps the check above from passing on an empty rectangle, where both sides would be 0.
    EXPECT_LT(dialog.updateFont.lfHeight, -10);
}

// Esc goes the way of the close box: the worker is stopped and waited for
// before the window goes, so the download it runs ends whole and reports to
// no window.
TEST_F(PdDownload, EscDuringADownloadWaitsForTheWorkerBeforeTheWindowGoes) {
    StartBench(TwoPdBench());
    const Bytes pd1 = VersionedImage(2, 5, 61);
    folder.Write("pd1.bin", pd1);
    UseConfig("[Cabraflux Config]\nDownload File=" + folder.Host("pd1.bin") + "\n");
    CPdDownloadUnderTest dialog;
    dialog.escapeAtFirstProgress = true;
    Run(dialog);
    // Without a report above 0 no Esc would have been sent, and the checks below would say nothing
    // about it.
    EXPECT_FALSE(dialog.escapeAtFirstProgress) << "no progress was seen";
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    EXPECT_TRUE(dialog.IsStop());
    EXPECT_EQ(Held(0xD2), pd1);
    EXPECT_TRUE(services.Calls().empty());
}

}  // namespace
