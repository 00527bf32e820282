// The scaler-update window on a bench: a maker's hub with the serial-flash
// master and a scaler's SPI flash behind it, the real worker and the USB
// flash class between them. Judged by what the scaler's flash holds, what
// the hub received and what the window showed at each message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/front_end_table.h"
#include "app/kov_thread.h"
#include "app/worker_request.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "config/text_convert.h"
#include "config/version_text.h"
#include "devicelib/hub_api.h"
#include "editors/scaler_update_dlg.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "resources/status_strings.h"
#include "sim/firmware_image.h"
#include "sim/scaler_flash.h"
#include "sim/usb_hub_face.h"
#include "tests/support/hub_bench_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using Bytes = std::vector<BYTE>;

// String-table id of the message box expected when the typed file cannot be loaded; ExpectBox
// turns it into the text to match.
constexpr DWORD kLoadFailed = 41530;
// Request codes that HubTraffic compares with the second byte of a setup packet: the first marks
// the data stages counted as pages, the second the requests whose index is read as a transfer
// size.
constexpr BYTE kPageRequest = 0xC6, kSizeRequest = 0xF6;

// An id without a table entry becomes an empty string, since a std::wstring must not be built from
// a null pointer.
std::wstring TableText(UINT id) {
    const wchar_t* text = resources::FindTableString(id);
    return text ? text : L"";
}

// What the window showed when a message had been handled.
struct Seen {
    UINT message;
    WPARAM wParam;
    std::wstring button;
    bool enabled;
    int busy;
};

// The dialog with a look at each message after its own handler ran.
class CWatchedScalarUpDlg : public CHubScalarUpDlg {
public:
    // Called once the message's own handler has run and its entry is in seen, so seen.back()
    // describes the message in hand. The tests drive the dialog from here, because DoModal blocks
    // them until the window closes.
    std::function<void(CWatchedScalarUpDlg&, UINT, WPARAM)> after;
    std::vector<Seen> seen;
    DWORD threadExitAt = 0;

    std::wstring Button() const { return GetDlgItemText(IDC_SCALAR_UP); }
    bool ButtonEnabled() const { return GetDlgItem(IDC_SCALAR_UP)->IsWindowEnabled() != FALSE; }
    // Goes through the button's window handle. Tests that need the command handled before their
    // next statement send WM_COMMAND to the dialog instead.
    void ClickScalarUp() const { ui::op::Click(GetDlgItem(IDC_SCALAR_UP)->m_hWnd); }

    DECLARE_MESSAGE_MAP()

private:
    // The dialog's handler is called in the argument list of Watch, so it has finished before this
    // body runs, and the entry holds the button as the handler left it. Its result is passed on
    // unchanged.
    LRESULT Watch(UINT message, WPARAM w, LRESULT result) {
        seen.push_back({message, w, Button(), ButtonEnabled(), m_bBusy});
        if (after) after(*this, message, w);
        return result;
    }
    LRESULT OnReady(WPARAM w, LPARAM l) { return Watch(WM_DEVICE_READY, w, OnDeviceReady(w, l)); }
    LRESULT OnLoaded(WPARAM w, LPARAM l) { return Watch(WM_FILE_LOADED, w, OnFileLoaded(w, l)); }
    LRESULT OnProgress(WPARAM w, LPARAM l) { return Watch(WM_UPDATE_PROGRESS, w, OnUpdateProgress(w, l)); }
    LRESULT OnError(WPARAM w, LPARAM l) { return Watch(WM_SHOW_ERROR, w, OnShowError(w, l)); }
    LRESULT OnErrorKeep(WPARAM w, LPARAM l) { return Watch(WM_SHOW_ERROR_KEEP, w, OnShowErrorKeep(w, l)); }
    LRESULT OnSuccess(WPARAM w, LPARAM l) { return Watch(WM_SHOW_SUCCESS, w, OnShowSuccess(w, l)); }
    LRESULT OnExit(WPARAM w, LPARAM l) {
        // Taken before the base handler runs, so the closing delay is measured from the arrival of
        // the message. This handler does not go through Watch, and WM_THREAD_EXIT therefore never
        // appears in seen.
        threadExitAt = GetTickCount();
        return OnThreadExit(w, l);
    }
};

// The derived map is searched before the one of CHubScalarUpDlg, so these wrappers get the listed
// messages first; all others still reach the base class's entries.
BEGIN_MESSAGE_MAP(CWatchedScalarUpDlg, CHubScalarUpDlg)
    ON_MESSAGE(WM_DEVICE_READY, OnReady)
    ON_MESSAGE(WM_FILE_LOADED, OnLoaded)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnProgress)
    ON_MESSAGE(WM_SHOW_ERROR, OnError)
    ON_MESSAGE(WM_SHOW_ERROR_KEEP, OnErrorKeep)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnSuccess)
    ON_MESSAGE(WM_THREAD_EXIT, OnExit)
END_MESSAGE_MAP()

// A patterned image; tagged, it carries the tag block (55 AA) 256 bytes
// before its end that the flash class's image check looks for.
Bytes Image(std::size_t length, std::uint32_t seed, bool tagged) {
    Bytes image(length);
    // Without the XOR the bytes would repeat every 256, because 256 * 31 is a multiple of 256.
    // With seed 3, byte 0 is 0x03 and byte 0x100 is 0x1F03 ^ 1, cut to 0x02, so a block written to
    // the wrong place shows up in a comparison.
    for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<BYTE>((i * 31 + seed) ^ (i >> 8));
    if (tagged) {
        // The stamped image replaces the pattern made above, so the tag must be written after this
        // call.
        image = sim::MakeStampedImage(length, seed);
        // The length must be at least 0x100, or the unsigned subtraction wraps. For 0x20000 bytes
        // the tag lands at 0x1FF00 and 0x1FF01.
        image[length - 0x100] = 0x55;
        image[length - 0x100 + 1] = 0xAA;
    }
    return image;
}

// Builds the device tree as JSON with the hub on port 1 of the root hub. The id "hub" is the name
// by which Master and HubTraffic find the models again.
std::string Bench(int usb) {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "usb": )" +
           std::to_string(usb) + R"(, "scaler": {}}]})";
}

class ScalerUpdate : public HubBenchFixture {
protected:
    // A failure reported by the scripted services becomes a non-fatal test failure, so the dialog
    // can still run to its end and the worker can finish.
    ScalerUpdate() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}

    void SetUp() override {
        GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
        // Installed before a dialog runs, so that message boxes and file pickers are answered from
        // the script and do not wait for a user.
        ui::SetModalServices(&services);
        ClearWorkerRequestFields();
        // The tests own both INI objects through these globals. They must exist before Configure
        // or the dialog uses them, and TearDown deletes them.
        g_pConfigIni = new CIniFile;
        g_pIcTypeIni = new CIcTypeIni;
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        // The hooks capture locals of the test body by reference, and those are gone by now; a
        // hook left in place would reach them at the next dialog.
        ui::SetDialogShownHook(nullptr);
        // Each test queues the boxes it expects before running the window. One that was never
        // shown is still pending here and fails the test.
        EXPECT_EQ(services.Pending(), 0u) << "expected boxes not shown";
        g_pScalarUpDlg = nullptr;
        DestroyDevFlow();
        delete g_pIcTypeIni;
        g_pIcTypeIni = nullptr;
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        // The target type is process-wide state, so it goes back to flash over USB for whichever
        // test follows.
        g_nProjectType = FLASH;
        g_nBusType = USB;
        HubBenchFixture::TearDown();
    }

    // The bench and the flash object over USB that the window works on.
    void StartOn(int usb) {
        Start(Bench(usb));
        g_nProjectType = FLASH;
        g_nBusType = USB;
        CreateDevFlow();
        ASSERT_NE(g_pDevFlow, nullptr);
    }
    // Must come before Run, because the dialog takes its first file from this entry when the
    // device is ready.
    void Configure(const std::wstring& path) {
        g_pConfigIni->SetValue("Cabraflux Config", "Download File", CStringToAnsi(path));
    }
    // The "?" is the default for an absent entry, which keeps it apart from an entry that is
    // present but empty.
    std::string Configured() const { return g_pConfigIni->GetValue("Cabraflux Config", "Download File", "?"); }

    // Runs the window as the front-end table does: the status broadcasts
    // and the cancel poll reach it while it runs.
    INT_PTR Run(CWatchedScalarUpDlg& dialog) {
        // The pointer is valid just while DoModal runs. It is cleared straight after, since the
        // dialog is a local of the test and nobody may reach it once the test ends.
        g_pScalarUpDlg = &dialog;
        const INT_PTR result = dialog.DoModal();
        g_pScalarUpDlg = nullptr;
        return result;
    }
    void ExpectBox(DWORD id, int answer = IDOK) {
        // The text is looked up by id, so the expectation follows the string table and not a copy
        // of the wording.
        services.Expect({ui::ScriptedServices::Kind::MessageBox, TableText(id), answer, std::nullopt, {}});
    }
    // Posted, not sent: the handler that is running finishes first, and the message loop closes
    // the window afterwards.
    static void Close(CDialog& d) { d.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)); }

    static std::shared_ptr<sim::ScalerFlashMaster> Master() { return sim::FindScalerFlash("hub"); }
    // Reads from address 0, where the updates put the image, and as many bytes as the caller wants
    // to compare.
    static Bytes Held(std::size_t length) {
        Bytes bytes(length);
        EXPECT_TRUE(Master()->Flash().Read(0, bytes));
        return bytes;
    }
    // The page requests and the transfer sizes set for them.
    struct Traffic {
        std::vector<std::size_t> pageLengths;
        std::vector<WORD> sizes;
    };
    // Walks the hub's USB trace from the start of the bench. A data stage carries no request code
    // of its own, so the code of the latest setup packet is kept in last and applied to the data
    // that follows it.
    static Traffic HubTraffic() {
        auto face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
        Traffic out;
        BYTE last = 0;
        for (const sim::TracedRequest& entry : face->Trace().Entries()) {
            if (entry.what == "setup" && entry.bytes.size() == 8) {
                // Bits 5 and 6 of the first setup byte give the request type, and 0x40 means
                // vendor. A standard request such as 0x80 masks to 0 and clears last, so its data
                // is not taken for a page.
                last = (entry.bytes[0] & 0x60) == 0x40 ? entry.bytes[1] : 0;
                // Setup fields are little-endian: the bytes 01 94 read as 0x9401, and an index of
                // 00 40 as 0x4000.
                const WORD value = static_cast<WORD>(entry.bytes[2] | entry.bytes[3] << 8);
                const WORD index = static_cast<WORD>(entry.bytes[4] | entry.bytes[5] << 8);
                if (last == kSizeRequest && value == 0x9401) out.sizes.push_back(index);
            } else if (entry.what == "data-out" && last == kPageRequest) {
                // One entry for each data stage, so the count gives the number of pages and each
                // value the size of one.
                out.pageLengths.push_back(entry.bytes.size());
            }
        }
        return out;
    }

    ui::ScriptedServices services;
    TempFolder folder;
};

TEST_F(ScalerUpdate, TheConfiguredFileIsLoadedAtDeviceReadyAndScalarUpWritesItWholeInPages) {
    StartOn(2);
    const Bytes image = Image(0x20000, 3, true);
    const std::wstring path = folder.Write("scaler.bin", image);
    Configure(path);
    // On serial flash, programming can only clear bits. Starting from zeros, the image can appear
    // only if the range was erased first.
    Master()->Flash().Fill(0, 0x20000, 0x00);

    CWatchedScalarUpDlg dialog;
    std::wstring captionAtStart, caption, version, loadedAt;
    // Runs when the window is shown, before any message of the worker is looked at, and so catches
    // the caption the dialog starts with.
    ui::SetDialogShownHook([&](CDialog& d) { captionAtStart = d.GetWindowText(); });
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM) {
        if (message == WM_FILE_LOADED) {
            caption = d.GetWindowText();
            version = d.GetDlgItemText(CHubScalarUpDlg::IDC_VERSION);
            // Caption, version and path are copied while the window lives; its controls cannot be
            // asked after DoModal returns.
            loadedAt = d.m_strLoadedPath;
            d.ClickScalarUp();
        }
        if (message == WM_SHOW_SUCCESS) Close(d);
    };
    ExpectBox(41754);
    const DWORD started = GetTickCount();
    EXPECT_EQ(Run(dialog), IDCANCEL);

    EXPECT_EQ(captionAtStart, L"Dialog");
    EXPECT_EQ(caption, L"TypeCFF 1.318 (Movanta USB TypeC)");
    EXPECT_EQ(loadedAt, path);
    EXPECT_EQ(version, platform::FormatW(L"Ver: %04X", static_cast<unsigned>(g_pDevFlow->GetFileImgFwVersion())));
    EXPECT_EQ(Held(image.size()), image);

    const Traffic traffic = HubTraffic();
    // 0x20000 bytes in pages of 128 make 1024 page requests. Fatal, because the loop below would
    // prove nothing with an empty list.
    ASSERT_EQ(traffic.pageLengths.size(), image.size() / 128);
    for (std::size_t n : traffic.pageLengths) EXPECT_EQ(n, 128u);
    ASSERT_FALSE(traffic.sizes.empty());
    EXPECT_NE(std::find(traffic.sizes.begin(), traffic.sizes.end(), 0x4000), traffic.sizes.end())
        << "the high-speed hub's transfer size";
    EXPECT_EQ(std::find(traffic.sizes.begin(), traffic.sizes.end(), 0x8000), traffic.sizes.end());

    // From the click to the result the button read "Cancel": the load's
    // answer and every step of progress until the success box.
    bool updating = false;
    for (const Seen& s : dialog.seen) {
        if (s.message == WM_FILE_LOADED) {
            EXPECT_EQ(s.button, L"Scalar Up");
        }
        if (s.message == WM_SHOW_SUCCESS) {
            EXPECT_EQ(s.button, L"Scalar Up");
            EXPECT_TRUE(s.enabled);
            break;
        }
        // The first progress above 0 marks the update as under way. Messages before it may come
        // from the load, when the button need not read "Cancel".
        if (s.message == WM_UPDATE_PROGRESS && s.wParam > 0) updating = true;
        if (updating) {
            EXPECT_EQ(s.button, L"Cancel") << s.message << " " << s.wParam;
        }
    }
    EXPECT_TRUE(updating);
    const std::vector<ui::ScriptedServices::Call> calls = services.Calls();
    ASSERT_EQ(calls.size(), 1u);
    // A match of rfind at position 0 means the caption starts with this text; between it and the
    // closing " ms" stands a duration that is not checked.
    EXPECT_EQ(calls[0].caption.rfind(L"TypeCFF - ", 0), 0u);
    EXPECT_EQ(calls[0].caption.substr(calls[0].caption.size() - 3), L" ms");

    // Closed 128 ms after the ending worker's WM_THREAD_EXIT, and only
    // once the worker had gone.
    EXPECT_EQ(GetTickCount() - dialog.threadExitAt, CFrontEndDlg::kThreadExitDelayMs);
    EXPECT_GT(dialog.threadExitAt, started);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
    EXPECT_EQ(Configured(), CStringToAnsi(path));
}

TEST_F(ScalerUpdate, CancelDuringTheUpdateSetsTheStopFlagAndTheButtonWaitsForTheFlowsResult) {
    StartOn(2);
    const Bytes image = Image(0x40000, 5, true);
    Configure(folder.Write("scaler.bin", image));

    CWatchedScalarUpDlg dialog;
    std::size_t clickedAt = 0;
    BOOL stopAfterClick = 0;
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM w) {
        if (message == WM_FILE_LOADED) d.ClickScalarUp();
        // The click comes once, well into the update, so that part of the flash is still to be
        // written when the flow stops.
        if (message == WM_UPDATE_PROGRESS && w >= 30 && clickedAt == 0) {
            // The current message is already in seen, so the size is at least 1 and 0 can stand
            // for "not clicked yet". It is also the index of the next entry, the one added by hand
            // below.
            clickedAt = d.seen.size();
            // The click is handled at once: only the stop flag changes.
            d.SendMessage(WM_COMMAND, MAKEWPARAM(CHubScalarUpDlg::IDC_SCALAR_UP, BN_CLICKED));
            stopAfterClick = d.IsStop();
            // A hand-made entry with message 0 holds the button right after the click. The check
            // loop starts with it, so a button that changed at the click itself is caught too.
            d.seen.push_back({0, 0, d.Button(), d.ButtonEnabled(), 1});
        }
        if (message == WM_SHOW_ERROR) Close(d);
    };
    // The text is left open: which message the stopped flow reports depends on the step it was in.
    services.Expect({ui::ScriptedServices::Kind::MessageBox, std::nullopt, IDOK, std::nullopt, {}});
    EXPECT_EQ(Run(dialog), IDCANCEL);

    ASSERT_NE(clickedAt, 0u);
    EXPECT_TRUE(stopAfterClick);
    bool failed = false;
    for (std::size_t i = clickedAt; i < dialog.seen.size(); ++i) {
        const Seen& s = dialog.seen[i];
        if (s.message == WM_SHOW_ERROR) {
            failed = true;
            EXPECT_EQ(s.button, L"Scalar Up");
            break;
        }
        EXPECT_EQ(s.button, L"Cancel") << i;
    }
    EXPECT_TRUE(failed) << "the stopped flow reports its failure";
    EXPECT_NE(Held(image.size()), image) << "stopped before the end";
}

TEST_F(ScalerUpdate, ATypedPathIsLoadedProgrammedAndSavedEvenWhenAnotherFileWasLoaded) {
    StartOn(2);
    const Bytes shown = Image(0x10000, 9, false);  // no tag block: fails the image check
    const std::wstring configured = folder.Write("configured.bin", Image(0x10000, 4, true));
    const std::wstring typed = folder.Write("typed.bin", shown);
    Configure(configured);

    CWatchedScalarUpDlg dialog;
    std::vector<std::wstring> loaded;
    std::vector<std::wstring> versions;
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM) {
        if (message == WM_FILE_LOADED) {
            loaded.push_back(d.m_strLoadedPath);
            versions.push_back(d.GetDlgItemText(CHubScalarUpDlg::IDC_VERSION));
            // Only the first load types the new path and clicks. The second load is the one the
            // update itself asked for, and clicking again there would act as a cancel.
            if (loaded.size() == 1) {
                d.SetDlgItemText(CHubScalarUpDlg::IDC_FW1_PATH, typed);
                // Clicked now, before what the load posted is read.
                d.SendMessage(WM_COMMAND, MAKEWPARAM(CHubScalarUpDlg::IDC_SCALAR_UP, BN_CLICKED));
            }
        }
        if (message == WM_SHOW_SUCCESS) Close(d);
    };
    ExpectBox(41754);
    EXPECT_EQ(Run(dialog), IDCANCEL);

    // Two loads in this order show that the update noticed the path differed from the loaded one
    // and read the typed file before programming.
    EXPECT_EQ(loaded, (std::vector<std::wstring>{configured, typed}));
    // A file that fails the image check has no version but stays
    // programmable.
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[1], L"Ver: N/A");
    EXPECT_EQ(Held(shown.size()), shown);
    // Through the chained load the button read "Cancel" throughout.
    bool clicked = false;
    for (const Seen& s : dialog.seen) {
        if (s.message == WM_SHOW_SUCCESS) break;
        if (clicked) {
            EXPECT_EQ(s.button, L"Cancel") << s.message;
        }
        // Set at the end of the turn, because the first load's entry was recorded before the click
        // and may still read "Scalar Up". From the second load on, every entry has to read
        // "Cancel".
        if (s.message == WM_FILE_LOADED) clicked = true;
    }
    EXPECT_EQ(Configured(), CStringToAnsi(typed));
}

TEST_F(ScalerUpdate, ATypedPathThatCannotBeLoadedEndsTheUpdateWithNothingWritten) {
    StartOn(2);
    const std::wstring configured = folder.Write("configured.bin", Image(0x10000, 4, true));
    Configure(configured);
    const std::wstring missing = folder.Wide("missing.bin");

    CWatchedScalarUpDlg dialog;
    int loads = 0;
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM) {
        // The count rises with each answered load, and only the first one clicks. It is still 1 at
        // the end, so the failed load sent no WM_FILE_LOADED.
        if (message == WM_FILE_LOADED && ++loads == 1) {
            d.SetDlgItemText(CHubScalarUpDlg::IDC_FW1_PATH, missing);
            d.ClickScalarUp();
        }
        if (message == WM_SHOW_ERROR) {
            // Idle again, the button offering the update of the path shown.
            EXPECT_EQ(d.Button(), L"Scalar Up");
            EXPECT_TRUE(d.ButtonEnabled());
            EXPECT_EQ(d.m_strLoadedPath, L"");
            Close(d);
        }
    };
    ExpectBox(kLoadFailed);
    EXPECT_EQ(Run(dialog), IDCANCEL);
    EXPECT_EQ(loads, 1);
    // The load comes before the erase, so a failed one leaves the flash as it was: neither an
    // erase nor a page reached it.
    EXPECT_EQ(Master()->Trace().CountOf("erase"), 0u);
    EXPECT_TRUE(HubTraffic().pageLengths.empty());
}

// A load still on its way to the worker will replace the file image: the
// button stays busy until every load has answered, and an update asked
// meanwhile programs the file the edit shows, not the one loaded last.
TEST_F(ScalerUpdate, TheButtonStaysBusyWhileAnotherLoadIsOnItsWay) {
    StartOn(2);
    Configure(folder.Write("configured.bin", Image(0x10000, 4, true)));
    const std::wstring picked = folder.Write("picked.bin", Image(0x10000, 7, true));

    CWatchedScalarUpDlg dialog;
    std::vector<std::wstring> buttons;
    int loads = 0;
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM) {
        if (message == WM_DEVICE_READY) {
            // Picked while the configured file still loads.
            d.SendMessage(WM_COMMAND, MAKEWPARAM(CHubScalarUpDlg::IDC_FW1_PATH_BUTTON, BN_CLICKED));
        }
        if (message == WM_FILE_LOADED) {
            // The first answer finds one load outstanding and the button still "Cancel"; the
            // second finds none and the button is free.
            buttons.push_back(d.Button());
            if (++loads == 2) Close(d);
        }
    };
    services.Expect({ui::ScriptedServices::Kind::OpenFile, std::nullopt, IDOK, picked, {}});
    EXPECT_EQ(Run(dialog), IDCANCEL);
    EXPECT_EQ(buttons, (std::vector<std::wstring>{L"Cancel", L"Scalar Up"}));
    EXPECT_EQ(dialog.m_strLoadedPath, picked);
}

TEST_F(ScalerUpdate, AnUpdateAskedWhileAnotherFileLoadsProgramsTheFileShown) {
    StartOn(2);
    const Bytes configuredImage = Image(0x10000, 4, true);
    const Bytes pickedImage = Image(0x10000, 7, true);
    const std::wstring configured = folder.Write("configured.bin", configuredImage);
    const std::wstring picked = folder.Write("picked.bin", pickedImage);
    Configure(configured);

    CWatchedScalarUpDlg dialog;
    bool pickedDuringUpdate = false;
    int successes = 0;
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM w) {
        // Starts the first update only. The flag keeps the later answers, of the picked file and
        // of the chained load, from clicking again.
        if (message == WM_FILE_LOADED && successes == 0 && !pickedDuringUpdate) d.ClickScalarUp();
        if (message == WM_UPDATE_PROGRESS && w > 0 && !pickedDuringUpdate) {
            // A file picked during the update: its load waits behind it.
            pickedDuringUpdate = true;
            d.SendMessage(WM_COMMAND, MAKEWPARAM(CHubScalarUpDlg::IDC_FW1_PATH_BUTTON, BN_CLICKED));
        }
        // The count rises at each success. The first makes it 1 and asks for the second update;
        // the next makes it 2, fails the comparison and falls to the branch that closes the
        // window.
        if (message == WM_SHOW_SUCCESS && ++successes == 1) {
            // The configured file typed back before the picked one loaded.
            d.SetDlgItemText(CHubScalarUpDlg::IDC_FW1_PATH, configured);
            d.SendMessage(WM_COMMAND, MAKEWPARAM(CHubScalarUpDlg::IDC_SCALAR_UP, BN_CLICKED));
        } else if (message == WM_SHOW_SUCCESS) {
            Close(d);
        }
    };
    services.Expect({ui::ScriptedServices::Kind::OpenFile, std::nullopt, IDOK, picked, {}});
    ExpectBox(41754);
    ExpectBox(41754);
    EXPECT_EQ(Run(dialog), IDCANCEL);
    EXPECT_EQ(successes, 2);
    EXPECT_EQ(dialog.m_strLoadedPath, configured);
    // The first update already wrote this image, so a second one that programmed the picked file
    // would leave different bytes here.
    EXPECT_EQ(Held(configuredImage.size()), configuredImage) << "the shown file, not the picked one";
}

TEST_F(ScalerUpdate, TheButtonFollowsThePathAndAKeptErrorLocksItUntilTheNextResult) {
    StartOn(2);
    CWatchedScalarUpDlg dialog;
    std::vector<std::pair<std::wstring, bool>> states;
    auto note = [&](CWatchedScalarUpDlg& d) { states.emplace_back(d.Button(), d.ButtonEnabled()); };
    dialog.after = [&](CWatchedScalarUpDlg& d, UINT message, WPARAM) {
        if (message == WM_DEVICE_READY) {
            note(d);  // no path: disabled
            // Posted, so the dialog handles it as a message of its own after this one; each step
            // posts the next, which gives one noted state for each.
            d.PostMessage(WM_SHOW_ERROR_KEEP, 41515);
        } else if (message == WM_SHOW_ERROR_KEEP) {
            note(d);
            d.PostMessage(WM_SHOW_ERROR, 41515);
        } else if (message == WM_SHOW_ERROR) {
            note(d);
            Close(d);
        }
    };
    ExpectBox(41515);
    ExpectBox(41515);
    EXPECT_EQ(Run(dialog), IDCANCEL);
    // No file is configured, so the button is disabled while idle. The kept error leaves "Cancel"
    // locked, and the next error brings the caption back but not the button, as the path is still
    // empty.
    const std::vector<std::pair<std::wstring, bool>> want = {
        {L"Scalar Up", false}, {L"Cancel", false}, {L"Scalar Up", false}};
    EXPECT_EQ(states, want);
    // The entry is there but empty, not the "?" that would mean it is absent.
    EXPECT_EQ(Configured(), "");
}

TEST_F(ScalerUpdate, TheFrontEndTableRunsItWithItsPointerSetAndAboutInItsSystemMenu) {
    StartOn(2);
    const FrontEnd& row = SelectFrontEnd(UI_SCALAR_UP);
    ASSERT_NE(row.make, nullptr);
    std::vector<UINT> shown;
    IStatusWindow* pointer = nullptr;
    // The hook runs for both windows. The about box opens inside the SendMessage below, so this
    // lambda is entered a second time before the first call has returned.
    ui::SetDialogShownHook([&](CDialog& d) {
        shown.push_back(d.TemplateId());
        // The about box ends itself at once, or the outer call would wait in SendMessage for ever.
        // The early return also keeps pointer as the outer call set it.
        if (d.TemplateId() == 100) {
            d.EndDialog(IDOK);
            return;
        }
        // Read while the window is up: here RunFrontEnd sets and clears the pointer, not the
        // fixture's Run.
        pointer = g_pScalarUpDlg.load();
        d.SendMessage(WM_SYSCOMMAND, CFrontEndDlg::IDM_ABOUTBOX);
        Close(d);
    });
    EXPECT_TRUE(RunFrontEnd(row, {}));
    EXPECT_EQ(shown, (std::vector<UINT>{365, 100}));
    EXPECT_NE(pointer, nullptr);
    EXPECT_EQ(g_pScalarUpDlg.load(), nullptr);
    EXPECT_EQ(g_pKovThread.load(), nullptr);
}

}  // namespace
