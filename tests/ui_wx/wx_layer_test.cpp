// The drawn dialogs under a virtual display, on the jumping clock.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "app/kov_thread.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/ec_api.h"
#include "config/version_text.h"
#include "config/ic_type_ini.h"
#include "config/dev_type_info.h"
#include "editors/about_dlg.h"
#include "editors/cabraflux_dlg.h"
#include "editors/detail_dlg.h"
#include "editors/hub_test_dlg.h"
#include "editors/pd_download_dlg.h"
#include "editors/pdo_config_dlg.h"
#include "editors/scaler_update_dlg.h"
#include "engine/dev_flow_factory.h"
#include "engine/flash_layout.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui/display.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/ui/presenter.h"
#include "platform/ui/win_thread.h"
#include "platform/ui/window_state.h"
#include "platform/ui/wx/wx_layer.h"
#include "sim/bench.h"
#include "sim/firmware_image.h"
#include "sim/scaler_flash.h"
#include "devicelib/hub_api.h"
#include "platform/utf.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/test_dialog.h"

namespace {

using uitest::CTestDlg;

// Shows the program's dialogs on a display, saves a picture of each and checks its size, its
// colours and that a chosen control stands out from the background. The first two tests take the
// display away instead and expect the fixed line on stderr. DoModal blocks, so the drawn tests act
// from inside the loop: a shown hook or an init hook posts a first message, and handlers in small
// derived dialogs carry on from there. Program globals that point at a test's local objects are
// cleared after the run, before those objects go.
TEST(DisplayCheckWithToolkit, WithoutADisplayTheDialogPathSaysSoAndExitsWithOne) {
    // Only the child loses DISPLAY; this process keeps it for the drawn tests. popen reads
    // standard output alone, so 2>&1 is needed to bring the error line into the pipe.
    std::string command = std::string("env -u DISPLAY ") + DISPLAY_CHECK_PROBE + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose waits for the child and returns a wait status, not the exit code: on Linux an exit
    // with 1 arrives as 256. That is why WIFEXITED and WEXITSTATUS take it apart.
    int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(output, std::string(ui::kNoDisplayLine) + "\n");
}

// The same check made inside this process. In gtest's default order it runs before the Drawn suite
// opens the layer, which the expectation of no presenter relies on.
TEST(DisplayCheckWithToolkit, WithoutADisplayNothingIsDrawn) {
    ui::wxlayer::RegisterWithDisplayCheck();
    // Copied into a string because the pointer from getenv may no longer be good after unsetenv.
    std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ui::OpenDisplayForDialogs());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(ui::kNoDisplayLine) + "\n");
    EXPECT_EQ(ui::CurrentPresenter(), nullptr);
    // Drawn::SetUpTestSuite reads DISPLAY later, so leaving it unset here would make the whole
    // drawn suite skip. A variable that was unset or empty stays unset.
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

// Builds the picture's path and makes its folder, which may already exist. With the environment
// variable unset or empty, "dialog_100_about" becomes "screenshots/dialog_100_about.png" under the
// working directory. The same name gives the same path each time, so a test can find a picture
// again after ExpectDrawn has saved it.
std::string ShotPath(const std::string& name) {
    const char* dir = std::getenv("CABRAFLUX_SCREENSHOTS");
    std::filesystem::path folder = dir && *dir ? dir : "screenshots";
    std::filesystem::create_directories(folder);
    return (folder / (name + ".png")).string();
}

// The layer is opened once for the suite and its result kept in a static. With no display, or when
// opening fails, the flag stays false and SetUp skips each test before its body runs.
class Drawn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return;
        GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
        opened = ui::wxlayer::Open({.pacedToRealTime = false});
    }
    void SetUp() override {
        if (!opened) GTEST_SKIP() << "no display to draw on";
    }
    // A shot is the window's size and shows something: several colours,
    // and the given control differs from the background.
    // The control may sit on a page inside the dialog.
    static void ExpectDrawn(CDialog& dialog, const std::string& name, int controlId, CWnd* holder = nullptr) {
        std::string path = ShotPath(name);
        // A failed ASSERT leaves only this function, not the calling test. Callers therefore still
        // reach the lines that end their dialog or release a worker.
        ASSERT_TRUE(ui::wxlayer::SaveScreenshot(dialog.m_hWnd, path));
        ui::wxlayer::ImageFacts facts = ui::wxlayer::ReadImageFacts(path);
        // Three sizes have to agree: what the layer shows, what the dialog believes its client
        // area to be, and what was saved to the picture.
        SIZE size = ui::wxlayer::ShownSize(dialog.m_hWnd);
        RECT client;
        dialog.GetClientRect(&client);
        EXPECT_EQ(size.cx, client.right);
        EXPECT_EQ(size.cy, client.bottom);
        EXPECT_EQ(facts.width, client.right);
        EXPECT_EQ(facts.height, client.bottom);
        // A window painted in one flat colour, or in two, fails here.
        EXPECT_GE(facts.colours, 3) << name;
        // GetDlgItem finds direct children only, so a control on a page must be asked for through
        // that page, given as the holder.
        RECT control;
        (holder ? holder : &dialog)->GetDlgItem(controlId)->GetWindowRect(&control);
        RECT at{control.left, control.top, control.right, control.bottom};
        EXPECT_GT(ui::wxlayer::PixelsUnlikeBackground(path, at), 0) << name;
    }
    static inline bool opened = false;
};

constexpr UINT WM_WORK_SLEEP = WM_USER + 0x32;
constexpr UINT WM_WORK_HOLD = WM_USER + 0x33;

// A worker that reports to the dialog by note: 1 after a sleep, 2 just before it blocks.
// AfxBeginThread creates the object itself, so its inputs are statics, and the UI thread must set
// them before it posts the work that reads them.
class CSleeper : public CWinThread {
public:
    static inline HANDLE release = nullptr;
    static inline HWND dialog = nullptr;
    DECLARE_MESSAGE_MAP()
protected:
    void OnSleep(WPARAM w, LPARAM) {
        Sleep(static_cast<DWORD>(w));
        PostMessageW(dialog, uitest::WM_TEST_NOTE, 1, 0);
    }
    // Held here, as at a bench hook, until the shot is taken.
    void OnHold(WPARAM, LPARAM) {
        // The note has to go out before the wait. The event is set by the handler of this very
        // note, so the other order would leave both sides waiting.
        PostMessageW(dialog, uitest::WM_TEST_NOTE, 2, 0);
        WaitForSingleObject(release, INFINITE);
    }
};

BEGIN_MESSAGE_MAP(CSleeper, CWinThread)
    ON_THREAD_MESSAGE(WM_WORK_SLEEP, OnSleep)
    ON_THREAD_MESSAGE(WM_WORK_HOLD, OnHold)
END_MESSAGE_MAP()

TEST_F(Drawn, IdleDrawnTheWorkersSleepAndTheTimerEnd) {
    // The dialog ends only when both the worker's sleep and the timer have been seen. Each handler
    // sets its own flag and then tests both, so whichever comes second ends the run and the order
    // does not matter.
    CTestDlg dialog;
    bool slept = false, timed = false;
    dialog.onInit = [](CTestDlg& d) {
        CSleeper::dialog = d.m_hWnd;
        CSleeper* worker = AfxBeginThread<CSleeper>();
        PostThreadMessageW(worker->m_nThreadID, WM_WORK_SLEEP, 1000, 0);
        d.SetTimer(1, 2048);
    };
    dialog.onNote = [&](CTestDlg& d, WPARAM w) {
        if (w == 1) slept = true;
        if (slept && timed) d.EndDialog(IDOK);
    };
    dialog.onTimer = [&](CTestDlg& d, UINT_PTR) {
        timed = true;
        // A window timer repeats until it is killed; this one is wanted once.
        d.KillTimer(1);
        if (slept && timed) d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(slept);
    EXPECT_TRUE(timed);
}

TEST_F(Drawn, ScreenshotsOfTheAboutPromptAndTestDialogs) {
    GetTickCount();
    // One hook serves the three dialogs run below and tells them apart by template number. Each
    // branch ends with Escape, which is what makes DoModal return IDCANCEL. A dialog with another
    // number would get no key and its run would not end.
    ui::SetDialogShownHook([](CDialog& shown) {
        if (shown.TemplateId() == 100) {
            ExpectDrawn(shown, "dialog_100_about", 1001);
            ui::op::Key(VK_ESCAPE);
        } else if (shown.TemplateId() == 377) {
            shown.SetDlgItemText(1811, L"256");
            ExpectDrawn(shown, "dialog_377_flash_size", 1811);
            ui::op::Key(VK_ESCAPE);
        } else if (shown.TemplateId() == uitest::IDD_TEST) {
            // The cast holds because CTestDlg is the only class this test shows with template
            // 9000.
            auto& d = static_cast<CTestDlg&>(shown);
            d.m_progress.SetPos(60);
            d.SetDlgItemText(uitest::IDC_STATUS, L"Update flash code complete 60%.");
            // As in MFC, a property added to a group or to the grid belongs to it from then on, so
            // nothing is deleted here.
            auto* group = new CMFCPropertyGridProperty(L"Source PDO 1");
            group->AddSubItem(new CMFCPropertyGridProperty(L"Voltage", L"5000", L"mV"));
            auto* current = new CMFCPropertyGridProperty(L"Current", L"3000", L"mA");
            current->SetCellColor(RGB(199, 237, 204));
            group->AddSubItem(current);
            d.m_grid.AddProperty(group);
            d.m_log.ReplaceSel(L"PASS\r\n");
            ExpectDrawn(shown, "dialog_9000_test", uitest::IDC_PROGRESS);
            ui::op::Key(VK_ESCAPE);
        }
    });
    CAboutDlg about;
    EXPECT_EQ(about.DoModal(), IDCANCEL);
    CDialog prompt(377);
    EXPECT_EQ(prompt.DoModal(), IDCANCEL);
    CTestDlg test;
    EXPECT_EQ(test.DoModal(), IDCANCEL);
    // The hook is global and would otherwise fire for dialogs of later tests.
    ui::SetDialogShownHook(nullptr);
}

TEST_F(Drawn, AShotAtAScriptedPointWithTheWorkerHeld) {
    // Manual reset and not signalled at first. Once set it stays set, so the worker gets through
    // even if it has posted its note but not yet reached its wait.
    CSleeper::release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CTestDlg dialog;
    int notes = 0;
    dialog.onInit = [](CTestDlg& d) {
        CSleeper::dialog = d.m_hWnd;
        CSleeper* worker = AfxBeginThread<CSleeper>();
        // Five steps of progress, then the worker's own note as the sixth
        // message: the scripted point.
        for (WPARAM i = 1; i <= 5; ++i) d.PostMessage(uitest::WM_TEST_NOTE, 100 + i);
        // Asked for only after the five notes are in the dialog's queue, so the worker's note 2
        // can only land behind them.
        PostThreadMessageW(worker->m_nThreadID, WM_WORK_HOLD, 0, 0);
    };
    // The shot is taken once the worker has stopped at its hook (its note)
    // and the progress shows the value the messages before it set.
    dialog.onNote = [&](CTestDlg& d, WPARAM w) {
        ++notes;
        // Notes 101 to 105 move the bar in steps of 12: 105 gives (105 - 100) * 12 = 60, the value
        // expected below. The worker's note 2 leaves the bar alone.
        if (w > 100) d.m_progress.SetPos(static_cast<int>(w - 100) * 12);
        if (w != 2) return;
        // Five progress notes and the worker's own make six; another count means the shot is not
        // at the scripted point.
        EXPECT_EQ(notes, 6);
        EXPECT_EQ(d.m_progress.GetPos(), 60);
        ExpectDrawn(d, "dialog_9000_worker_held", uitest::IDC_PROGRESS);
        // The worker must be let go before the dialog ends, because the run returns only after the
        // workers it started have ended. Without this DoModal would hang.
        SetEvent(CSleeper::release);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // By now the worker has ended, so nobody is waiting on the handle.
    CloseHandle(CSleeper::release);
}

TEST_F(Drawn, PagesThatComeAndGoAreDrawnAndTakenAway) {
    CTestDlg dialog;
    // Both pages use one template and so both hold a control 1811; the shot has to name the page
    // it means. The sheet is declared after the pages it points to and is therefore destroyed
    // before them.
    CPropertyPage first(377), second(377);
    CPropertySheet sheet;
    dialog.onInit = [&](CTestDlg& d) {
        sheet.AddPage(&first);
        sheet.Create(&d);
        // Posted, so that the page changes happen in the loop after the dialog is up and not
        // during its start.
        d.PostMessage(uitest::WM_TEST_NOTE, 1);
    };
    dialog.onNote = [&](CTestDlg& d, WPARAM w) {
        if (w != 1) return;
        // After the dialog was shown: a page joins, the first one goes.
        sheet.AddPage(&second);
        // The second page has index 1 only while the first is still there. Removing the first
        // moves it to index 0, so it is brought to the front beforehand.
        sheet.SetActivePage(1);
        sheet.RemovePage(&first);
        second.SetDlgItemText(1811, L"512");
        ExpectDrawn(d, "dialog_9000_page_added", 1811, &second);
        d.EndDialog(IDOK);
    };
    EXPECT_EQ(dialog.DoModal(), IDOK);
    // Neither page may keep a window: the first was taken out of the sheet, the second was still
    // in it when the dialog ended.
    EXPECT_EQ(first.m_hWnd, nullptr);
    EXPECT_EQ(second.m_hWnd, nullptr);
}

// The PDO editor after a load, its grid filled from a bench firmware image.
class ShownPdoEditor : public CPdoConfigDlg {
public:
    std::wstring path;
    std::function<void(CDialog&)> shot;
    DECLARE_MESSAGE_MAP()
    LRESULT OnNote(WPARAM step, LPARAM) {
        // Step 0 clicks the browse button, steps 1 to 3 only post the next step, and step 4 takes
        // the shot. Each step goes to the back of the queue, which gives messages posted by the
        // load a turn before the picture is made.
        if (step == 0) {
            ui::op::Click(GetDlgItem(IDC_BROWSER)->m_hWnd);
        } else if (step == 4) {
            EXPECT_EQ(GetDlgItemText(IDC_PATH), path);
            shot(*this);
            EndDialog(IDOK);
            return 0;
        }
        PostMessage(uitest::WM_TEST_NOTE, step + 1);
        return 0;
    }
};

// Messages not listed here pass on to the base dialog's map, so the editor's own handlers keep
// working. The same holds for the other derived dialogs below.
BEGIN_MESSAGE_MAP(ShownPdoEditor, CPdoConfigDlg)
    ON_MESSAGE(uitest::WM_TEST_NOTE, OnNote)
END_MESSAGE_MAP()

class ImageCheckedChip : public CFlashInfo_SM {
public:
    // Accepts only the chip's own loaded buffer and, as a side effect, points the vendor area at
    // the tag block found in it. An image without a tag block is refused with 0.
    int CheckImage(BYTE* image) override {
        if (image == nullptr || image != m_pDevImage) return 0;
        m_pDevVendorArea = FindTagBlock(m_pDevImage, m_dwDevImageLen);
        return m_pDevVendorArea != nullptr;
    }
};

TEST_F(Drawn, ThePdoEditorAfterALoad) {
    TempFolder folder;
    // Builds the firmware file the editor will load: a stamped image of the smallest length, with
    // four words written into the area behind its tag block.
    std::vector<BYTE> image = sim::MakeStampedImage(sim::kImageMinLength, 3);
    const std::size_t area = sim::kTagBlockAt + 0x10;
    image[sim::kTagBlockAt + 8] = 0x10;
    image[area + 0x55] = 4;
    const DWORD words[4] = {0x0001912C, 0x0002D12C, 0x0004B12C, 0x990190C8};
    // Stores each word low byte first. Word 0, 0x0001912C, becomes 2C 91 01 00 at area + 0x56 to
    // 0x59, and word 1 starts at area + 0x5A.
    for (int n = 0; n < 4; ++n)
        for (int b = 0; b < 4; ++b) image[area + 0x56 + 4 * n + b] = static_cast<BYTE>(words[n] >> (8 * b));
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->SetValue("Vendor Info M1", "Config DataMode", "10");
    ImageCheckedChip chip;
    // The global points at a local object, so it is set back to null before the test returns.
    g_pDevFlow = &chip;
    // Remembers the services in use so they can be put back; the scripted ones live only as long
    // as this test.
    ui::ModalServices* drawn = &ui::Services();
    ui::ScriptedServices scripted([](const std::string& failure) { ADD_FAILURE() << failure; });
    ShownPdoEditor editor;
    editor.path = folder.Write("pdo.bin", image);
    editor.shot = [](CDialog& d) { ExpectDrawn(d, "dialog_370_pdo_editor", CPdoConfigDlg::IDC_GRID); };
    // Answers the editor's one file prompt with the image just written. The check for zero pending
    // calls below proves that the prompt really came.
    scripted.Expect({ui::ScriptedServices::Kind::OpenFile, {}, IDOK, editor.path, {}});
    ui::SetModalServices(&scripted);
    // Step 0 is posted when the dialog is shown, so the click meets a finished window.
    ui::SetDialogShownHook([](CDialog& shown) { shown.PostMessage(uitest::WM_TEST_NOTE, 0); });
    EXPECT_EQ(editor.DoModal(), IDOK);
    ui::SetDialogShownHook(nullptr);
    ui::SetModalServices(drawn);
    EXPECT_EQ(scripted.Pending(), 0u);
    g_pDevFlow = nullptr;
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
}


// The detail dialog beside a stand-in main window, each page in front in
// turn, and page 6 in the sheet as a test puts it there.
class DetailShotOwner : public CDialogEx, public IDetailOwner {
public:
    DetailShotOwner() : CDialogEx(9000) {}
    CDetailDlg detail;
    std::function<void(CDialog&, const std::string&, int, CWnd*)> shoot;
    CWnd* GetOwnerWnd() override { return this; }
    void ClearChangeFlags() override {}
    std::wstring GetStringText(StringText) override { return L""; }
    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        // Set before the detail dialog is created, so the owner can already be found while its
        // pages are built.
        g_pDetailOwner = this;
        detail.Create(this);
        detail.RebuildPages();
        // Sent, not posted: the detail dialog has handled the show message before the first step
        // is queued.
        detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
        PostMessage(uitest::WM_TEST_NOTE, 0);
        return TRUE;
    }
    DECLARE_MESSAGE_MAP()
    LRESULT OnNote(WPARAM step, LPARAM) {
        // The row number is used both as the step and as the page index, so the rows must stay in
        // the order of the sheet's pages. A page added to the sheet needs its row at the same
        // place.
        struct Shot {
            const char* name;
            int controlId;
        };
        // The sheet's pages in order: 111, 112, 113, 112 (page 4), 117, 119.
        static const Shot shots[] = {{"dialog_129_page_111", 1510}, {"dialog_129_page_112", 1401},
                                     {"dialog_129_page_113", 1406}, {"dialog_129_page_4_on_112", 1402},
                                     {"dialog_129_page_117", 1609}, {"dialog_129_page_119", 1742}};
        CDetailSheet& sheet = *detail.m_pSheet;
        // With six rows, steps 0 to 5 each bring one page to the front and shoot it, step 6 adds
        // page 6, and step 7 shoots that page and ends the run.
        if (step < std::size(shots)) {
            sheet.SetActivePage(static_cast<int>(step));
            shoot(detail, shots[step].name, shots[step].controlId, sheet.GetPage(static_cast<int>(step)));
        } else if (step == std::size(shots)) {
            // The sheet gets a plain pointer; the detail dialog's smart pointer remains the owner
            // of the page.
            sheet.AddPage(detail.m_pPage6.get());
            // A new page goes to the end, so its index is the count less one: with six pages
            // before, the count is 7 and the index 6. Its shot waits for the next step.
            sheet.SetActivePage(sheet.GetPageCount() - 1);
        } else {
            shoot(detail, "dialog_118_in_a_test_sheet", 1717, detail.m_pPage6.get());
            // No holder is given because the hex view sits on the detail dialog itself and not on
            // a page.
            shoot(detail, "dialog_129_hex_view", CDetailDlg::IDC_HEXVIEW, nullptr);
            // The detail window goes before the owner that it was created under ends.
            detail.DestroyWindow();
            EndDialog(IDOK);
            return 0;
        }
        PostMessage(uitest::WM_TEST_NOTE, step + 1);
        return 0;
    }
};

BEGIN_MESSAGE_MAP(DetailShotOwner, CDialogEx)
    ON_MESSAGE(uitest::WM_TEST_NOTE, OnNote)
END_MESSAGE_MAP()

class AcceptingImageChip : public CFlashInfo_SM {
public:
    // Takes the chip's own buffer whatever its contents, so tests can use a filler image that is
    // no real firmware.
    int CheckImage(BYTE* image) override { return image != nullptr && image == m_pDevImage; }
};

TEST_F(Drawn, TheDetailDialogWithEachPageInFront) {
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->AddIniName(L"CHIP.INI");
    g_pIcTypeIni->m_strIniName = L"CHIP.INI";
    g_pIcTypeIni->SetValue("Vendor Info P3", "UI Type", "0x1F");
    g_pIcTypeIni->SetValue("Vendor Info P2", "MaxLun", "5");
    AcceptingImageChip chip;
    chip.m_dwDevImageLen = 256;
    chip.m_pDevImage = static_cast<BYTE*>(std::malloc(chip.m_dwDevImageLen));
    // Byte i holds the value i, so the 256 bytes run from 00 to FF and the hex view has different
    // text in each row.
    for (DWORD i = 0; i < chip.m_dwDevImageLen; ++i) chip.m_pDevImage[i] = static_cast<BYTE>(i);
    g_pDevFlow = &chip;
    g_pDevTypeInfo = &chip;
    DetailShotOwner owner;
    // ExpectDrawn is a protected member of Drawn, which the dialog class cannot call. The test
    // hands it over as a function, and the other dialogs get their shot in the same way.
    owner.shoot = [](CDialog& d, const std::string& name, int id, CWnd* holder) { ExpectDrawn(d, name, id, holder); };
    EXPECT_EQ(owner.DoModal(), IDOK);
    g_pDetailOwner = nullptr;
    g_pDevFlow = nullptr;
    g_pDevTypeInfo = nullptr;
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
}

// The customer dialog in each of its layouts, drawn once its start-up ran.
class ShownCusDlg : public CCabrafluxCusDlg {
public:
    std::function<void(CDialog&)> shot;
    DECLARE_MESSAGE_MAP()
    LRESULT OnNote(WPARAM step, LPARAM) {
        // Three passes through the queue, steps 0 to 2, let the messages of the start-up run
        // before step 3 takes the shot.
        if (step < 3) {
            PostMessage(uitest::WM_TEST_NOTE, step + 1);
            return 0;
        }
        shot(*this);
        // Closes by message, so the dialog goes through its own close handling.
        PostMessage(WM_CLOSE);
        return 0;
    }
};

BEGIN_MESSAGE_MAP(ShownCusDlg, CCabrafluxCusDlg)
    ON_MESSAGE(uitest::WM_TEST_NOTE, OnNote)
END_MESSAGE_MAP()

TEST_F(Drawn, TheCustomerDialogInItsThreeLayouts) {
    ASSERT_FALSE(sim::StartDefaultBench());
    ProgramFolder folder;
    // The layout depends on the configuration text alone; the dialog and the bench are the same
    // for each row.
    const struct {
        const char* name;
        const char* config;
    } layouts[] = {
        {"dialog_368_two_devices", "[Cabraflux Config]\nBus Type=0\nShow Flash Type=1\n"},
        {"dialog_368_single_device", "[Cabraflux Config]\nBus Type=3\n"},
        {"dialog_368_compact", "[Cabraflux Config]\nRead FW version only=1\n"},
    };
    ui::ModalServices* drawn = &ui::Services();
    // Nothing is expected here, since no layout should ask the operator anything.
    ui::ScriptedServices scripted([](const std::string& failure) { ADD_FAILURE() << failure; });
    ui::SetModalServices(&scripted);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // Each pass overwrites the file and builds the configuration, the dialog and the device
        // flow anew, so nothing carries over from one layout to the next.
        folder.Write("config.ini", layout.config);
        g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
        g_pConfigIni->Load();
        ShownCusDlg dialog;
        const std::string name = layout.name;
        dialog.shot = [name](CDialog& d) { ExpectDrawn(d, name, 1775); };
        g_pCusDlg = &dialog;
        ui::SetDialogShownHook([](CDialog& shown) { shown.PostMessage(uitest::WM_TEST_NOTE, 0); });
        dialog.DoModal();
        ui::SetDialogShownHook(nullptr);
        g_pCusDlg = nullptr;
        // No worker may be left once the run is over, because the configuration and the device
        // flow are deleted next.
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        DestroyDevFlow();
    }
    ui::SetModalServices(drawn);
    sim::StopBench();
}

// The customer dialog drawn in the middle of an update: the progress bar
// part-filled and the status text of the first device's run.
class UpdatingCusDlg : public CCabrafluxCusDlg {
public:
    std::function<void(CCabrafluxCusDlg&)> shot;
    bool taken = false;
    // Sees the posted progress messages before they are dispatched, which makes it possible to
    // stop at one of them. The first value from 40 to 60 is used, and the flag keeps later ones in
    // that range from being shot again.
    BOOL PreTranslateMessage(MSG* msg) override {
        // The write under way: the bar takes the value, then is drawn at
        // once, while the worker goes on.
        if (msg && msg->message == WM_UPDATE_PROGRESS && msg->wParam >= 40 && msg->wParam <= 60 && !taken) {
            taken = true;
            // A sent message goes straight to the handler without passing through here again, so
            // the bar has its new value when the shot is taken. Returning TRUE then keeps the
            // queued message from being handled a second time.
            SendMessage(WM_UPDATE_PROGRESS, msg->wParam, 0);
            shot(*this);
            return TRUE;
        }
        return CCabrafluxCusDlg::PreTranslateMessage(msg);
    }
};

TEST_F(Drawn, TheCustomerDialogMidUpdate) {
    ASSERT_FALSE(sim::StartBenchFromText(R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1,
         "smbus": [{"id": "pdCC", "address": "CC"}, {"id": "pdD6", "address": "D6"}]}]})",
                                         "bench.json"));
    ProgramFolder folder;
    const std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 21);
    folder.Write("fw1.bin", std::string(image.begin(), image.end()));
    // Only the first device is updated, so there is one run, with one status text and one success
    // box to answer.
    folder.Write("config.ini", "[Cabraflux Config]\nBus Type=0\nDownload File=fw1.bin\nUpdate Dev1=1\n"
                               "Update Dev2=0\n");
    g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
    g_pConfigIni->Load();
    ui::ModalServices* drawn = &ui::Services();
    ui::ScriptedServices scripted([](const std::string& failure) { ADD_FAILURE() << failure; });
    scripted.Expect({ui::ScriptedServices::Kind::MessageBox, std::wstring(L"Update Flash Code Succeed."), IDOK, {}, {}});
    ui::SetModalServices(&scripted);
    UpdatingCusDlg dialog;
    // If no shot is taken this stays at -1 and the lower bound below fails.
    int shownAt = -1;
    dialog.shot = [&](CCabrafluxCusDlg& d) {
        shownAt = d.m_progress.GetPos();
        EXPECT_EQ(d.GetDlgItemText(1788), L"Update Dev1 FW ...");
        ExpectDrawn(d, "dialog_368_mid_update", 1773);
    };
    g_pCusDlg = &dialog;
    ui::SetDialogShownHook([](CDialog& shown) {
        // Starts the update as a button click would: the low word is the control, the high word
        // the notification. It is queued ahead of the request to close, so the work has begun when
        // that request is read.
        shown.PostMessage(WM_COMMAND, MAKEWPARAM(1015, BN_CLICKED), 0);
        // Set before the message is posted, so its handler finds the flag already on.
        static_cast<CCabrafluxCusDlg&>(shown).m_bCloseWhenIdle = true;
        shown.PostMessage(WM_CLOSE_WHEN_IDLE);
    });
    dialog.DoModal();
    ui::SetDialogShownHook(nullptr);
    g_pCusDlg = nullptr;
    EXPECT_TRUE(dialog.taken);
    EXPECT_GT(shownAt, 0);
    EXPECT_LT(shownAt, 100);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    ui::SetModalServices(drawn);
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    DestroyDevFlow();
    sim::StopBench();
}

// The standard main window once the device is ready, with the detail
// dialog shown beside it.
class ShownMainDlg : public CCabrafluxDlg {
public:
    std::function<void(CCabrafluxDlg&)> shot;
    DECLARE_MESSAGE_MAP()
    LRESULT OnNote(WPARAM step, LPARAM) {
        // Waits until the worker has run what was posted to it. Only then does an empty queue mean
        // that nothing more is on its way from it.
        if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
        MSG queued;
        // Goes on only after at least four steps and with nothing else queued; the look at the
        // queue removes nothing. The step can climb past 4 while messages keep coming.
        if (step < 4 || PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE)) {
            PostMessage(uitest::WM_TEST_NOTE, step + 1);
            return 0;
        }
        // Two rounds: the first opens the detail dialog and starts again from step 0, so that its
        // messages settle too; the second finds it shown and takes the shot.
        if (!m_bDetailShown) {
            SendMessage(WM_COMMAND, IDC_DETAIL);
            PostMessage(uitest::WM_TEST_NOTE, 0);
            return 0;
        }
        shot(*this);
        PostMessage(WM_COMMAND, IDCANCEL);
        return 0;
    }
};

// The hub test dialog after a passing check: the shot is taken when the
// worker's end reaches it, its log complete.
class ShownHubTest : public CHubTestDlg {
public:
    std::function<void(CDialog&)> shot;
    DECLARE_MESSAGE_MAP()
    LRESULT OnExitSeen(WPARAM w, LPARAM l) {
        // Taken before the base handler, so the picture shows the dialog as the worker left it.
        shot(*this);
        return OnThreadExit(w, l);
    }
};

// The entry here is found before the base class's own for the same message, which is why
// OnExitSeen has to call OnThreadExit itself.
BEGIN_MESSAGE_MAP(ShownHubTest, CHubTestDlg)
    ON_MESSAGE(WM_THREAD_EXIT, OnExitSeen)
END_MESSAGE_MAP()

TEST_F(Drawn, TheHubTestDialogAfterAPass) {
    // A hub under test with five more hubs below it, h1 to h5 on ports 1 to 5, added by the loop.
    std::string devices = R"({"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "dut", "kind": "hub", "parent": "root", "port": 1, "vid": "1234", "pid": "0001"})";
    for (int n = 1; n <= 5; ++n)
        devices += R"(, {"id": "h)" + std::to_string(n) + R"(", "kind": "makerHub", "parent": "dut", "port": )" +
                   std::to_string(n) + R"(, "pid": "7101", "usb": 2})";
    ASSERT_FALSE(sim::StartBenchFromText(R"({"devices": [)" + devices + "]}"));
    // Both globals are set first because CreateDevFlow takes no arguments and has only such state
    // to go by.
    g_nProjectType = FLASH;
    g_nBusType = USB;
    CreateDevFlow();
    ShownHubTest dialog;
    bool shot = false;
    dialog.shot = [&](CDialog& d) {
        EXPECT_NE(dialog.m_log.GetWindowText().find(L"PASS\n"), std::wstring::npos);
        ExpectDrawn(d, "dialog_363_hub_test_pass", CHubTestDlg::IDC_LOG);
        // The verdict was recoloured after its text went in: the blue shows.
        RECT log{};
        dialog.m_log.GetWindowRect(&log);
        // Reads back the picture ExpectDrawn has just saved, by way of the same name. The margin
        // of 60 lets the softened edges of letters count as blue, and more than 20 such pixels are
        // asked for so that a stray one does not pass.
        EXPECT_GT(ui::wxlayer::PixelsNearColour(ShotPath("dialog_363_hub_test_pass"), log, RGB(0, 0, 255), 60), 20);
        shot = true;
    };
    g_pHubTestDlg = &dialog;
    ui::SetDialogShownHook([&](CDialog& shown) {
        // The hook is called for whichever dialog is shown, and only this one is to be operated.
        if (&shown != &dialog) return;
        ui::op::Click(dialog.GetDlgItem(CHubTestDlg::IDC_TEST)->m_hWnd);
        // The close is asked for right behind the click. The shot does not depend on when it takes
        // effect, as it is tied to the worker's end.
        ui::op::CloseBox(dialog.m_hWnd);
    });
    dialog.DoModal();
    ui::SetDialogShownHook(nullptr);
    g_pHubTestDlg = nullptr;
    EXPECT_TRUE(shot);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    DestroyDevFlow();
    sim::StopBench();
}

// The two-PD download dialog once its start-up read both versions.
TEST_F(Drawn, TheTwoPdDownloadDialogAfterItsStart) {
    ASSERT_FALSE(sim::StartBenchFromText(R"({"ec": {"commandPort": "6C", "dataPort": "68", "window": "FE800A00",
        "smbusMaster": {}, "smbus": [{"address": "D2", "code": "rom", "version": "0107"},
        {"address": "CC", "code": "rom", "version": "0203"}]}})"));
    ProgramFolder folder;
    folder.Write("config.ini", "[Cabraflux Config]\nDownload File=pd1.bin\n");
    g_pConfigIni = new CIniFile(folder.Wide("config.ini"));
    g_pConfigIni->Load();
    CTypeCDownLoadDlg dialog;
    g_pDownLoadDlg = &dialog;
    ui::SetDialogShownHook([&](CDialog& shown) {
        if (&shown != &dialog) return;
        // The bench gives the device at CC the version "0203", which the dialog must show as
        // "2.3".
        EXPECT_EQ(dialog.GetDlgItemText(CTypeCDownLoadDlg::IDC_PD2_VERSION), L"2.3");
        ExpectDrawn(dialog, "dialog_120_pd_download", CTypeCDownLoadDlg::IDC_UPDATE);
        // Posted, so the window closes from the loop after this hook has returned.
        dialog.PostMessage(WM_CLOSE);
    });
    dialog.DoModal();
    ui::SetDialogShownHook(nullptr);
    g_pDownLoadDlg = nullptr;
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    // The library and the device flow let go of the simulated controller before the bench behind
    // it is stopped.
    EC_UnInitDevice();
    DestroyDevFlow();
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    sim::StopBench();
}

// The scaler-update window mid-update: the shot is taken at a step of the
// worker's progress, the bar part-filled and the button reading "Cancel".
class ShownScalarUpDlg : public CHubScalarUpDlg {
public:
    std::function<void(CDialog&)> shot;
    bool taken = false;
    DECLARE_MESSAGE_MAP()
    LRESULT OnFileLoadedThenUpdate(WPARAM w, LPARAM l) {
        // The base handler takes in the file first; only then is the update button clicked. Once
        // the shot has been taken, a further load starts no new update.
        OnFileLoaded(w, l);
        if (!taken) ui::op::Click(GetDlgItem(IDC_SCALAR_UP)->m_hWnd);
        return 0;
    }
    LRESULT OnProgressShot(WPARAM w, LPARAM l) {
        // The bar must be moved first, or the shot would show the previous value. Values from 20
        // to 99 qualify, which leaves out the empty start and the full end.
        OnUpdateProgress(w, l);
        if (!taken && w >= 20 && w < 100) {
            taken = true;
            EXPECT_GT(m_progress.GetPos(), 0);
            EXPECT_LT(m_progress.GetPos(), 100);
            EXPECT_EQ(GetDlgItemText(IDC_SCALAR_UP), L"Cancel");
            shot(*this);
        }
        return 0;
    }
    // Lets the base handler show its success box and then presses Cancel by message, which is why
    // a successful update still ends with IDCANCEL.
    LRESULT OnSuccessClose(WPARAM w, LPARAM l) {
        OnShowSuccess(w, l);
        PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
        return 0;
    }
};

BEGIN_MESSAGE_MAP(ShownMainDlg, CCabrafluxDlg)
    ON_MESSAGE(uitest::WM_TEST_NOTE, OnNote)
END_MESSAGE_MAP()

TEST_F(Drawn, TheStandardMainDialogWithTheDetailDialogBesideIt) {
    g_pIcTypeIni = new CIcTypeIni;
    g_pIcTypeIni->AddIniName(L"CHIP.INI");
    g_pIcTypeIni->m_strIniName = L"CHIP.INI";
    // The project type is a global that outlives this test; it is set to FLASH again at the end.
    g_nProjectType = EEPROM;
    g_nBusType = USB;
    AcceptingImageChip chip;
    chip.m_dwDevImageLen = 128;
    chip.m_pDevImage = static_cast<BYTE*>(std::malloc(chip.m_dwDevImageLen));
    g_pDevFlow = &chip;
    g_pDevTypeInfo = &chip;
    ShownMainDlg dialog;
    dialog.shot = [](CCabrafluxDlg& d) {
        ExpectDrawn(d, "dialog_102_standard_main", CCabrafluxDlg::IDC_DOWNLOAD);
        ExpectDrawn(*d.m_pDetailDlg, "dialog_102_with_detail_129", CDetailDlg::IDC_HEXVIEW);
        RECT mine, its;
        d.GetWindowRect(&mine);
        d.m_pDetailDlg->GetWindowRect(&its);
        // The detail window starts exactly where the main one stops. A rectangle's right edge lies
        // just outside it, so equal values mean neither gap nor overlap.
        EXPECT_EQ(its.left, mine.right);
    };
    ui::SetDialogShownHook([](CDialog& shown) { shown.PostMessage(uitest::WM_TEST_NOTE, 0); });
    dialog.DoModal();
    ui::SetDialogShownHook(nullptr);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    // These pointers lead to objects that end with this test, so they are cleared before it
    // returns.
    g_pDetailOwner = nullptr;
    g_pDevFlow = nullptr;
    g_pDevTypeInfo = nullptr;
    g_nProjectType = FLASH;
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
}

BEGIN_MESSAGE_MAP(ShownScalarUpDlg, CHubScalarUpDlg)
    ON_MESSAGE(WM_FILE_LOADED, OnFileLoadedThenUpdate)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnProgressShot)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnSuccessClose)
END_MESSAGE_MAP()

TEST_F(Drawn, TheScalerUpdateDialogMidUpdate) {
    ASSERT_FALSE(sim::StartBenchFromText(R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "usb": 2, "scaler": {}}]})",
                                         "bench.json"));
    TempFolder folder;
    const std::wstring path = folder.Write("scaler.bin", sim::MakeStampedImage(0x20000, 2));
    g_pConfigIni = new CIniFile;
    // The path is wide text, while the configuration takes UTF-8. The value is set in memory, with
    // no configuration file written.
    g_pConfigIni->SetValue("Cabraflux Config", "Download File", platform::WideToUtf8(path));
    g_pIcTypeIni = new CIcTypeIni;
    g_nProjectType = FLASH;
    g_nBusType = USB;
    CreateDevFlow();
    ui::ModalServices* drawn = &ui::Services();
    ui::ScriptedServices scripted([](const std::string& failure) { ADD_FAILURE() << failure; });
    // One message box is expected and answered with OK; its text is left open.
    scripted.Expect({ui::ScriptedServices::Kind::MessageBox, std::nullopt, IDOK, std::nullopt, {}});
    ui::SetModalServices(&scripted);
    ShownScalarUpDlg dialog;
    dialog.shot = [](CDialog& d) { ExpectDrawn(d, "dialog_365_scaler_update", CHubScalarUpDlg::IDC_PROGRESS); };
    g_pScalarUpDlg = &dialog;
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    g_pScalarUpDlg = nullptr;
    EXPECT_TRUE(dialog.taken);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    ui::SetModalServices(drawn);
    EXPECT_EQ(scripted.Pending(), 0u);
    DestroyDevFlow();
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    // The device flow goes first, then the hub library, and the bench last, so that neither is
    // closed against devices that are already gone.
    QnHub_UnInitDevice();
    sim::StopBench();
}

}  // namespace
