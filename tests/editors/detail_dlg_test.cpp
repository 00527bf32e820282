#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "config/ic_type_ini.h"
#include "editors/detail_dlg.h"
#include "platform/format.h"
#include "platform/ui/operator.h"
#include "platform/window_messages.h"
#include "tests/editors/detail_fixture.h"

namespace editortest {
namespace {

using Kind = ui::ScriptedServices::Kind;

// The image CRC by its definition: the reflected CRC-32 register from
// 0xFFFFFFFF, without the final inversion.
DWORD ReferenceCrc(const BYTE* data, std::size_t length) {
    // With a length of zero the loop is skipped and this start value is returned, so a null
    // pointer is allowed then.
    DWORD crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // The register shifts right, so the low bit is examined first and the polynomial appears
        // in its bit-reversed form.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return crc;
}

// The bytes 78 56 34 12 give 0x12345678. The top byte is widened to DWORD before its shift,
// because 0x80 or more shifted by 24 does not fit a signed int. The index is unchecked: at + 3
// must lie inside the vector.
DWORD Le(const std::vector<BYTE>& bytes, std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<DWORD>(bytes[at + 3]) << 24;
}

// The value wraps after 255, so a run longer than 256 bytes repeats. Counting(64, 0x30) gives 0x30
// to 0x6F, which makes a byte written to the wrong place stand out.
std::vector<BYTE> Counting(std::size_t n, BYTE from = 0) {
    std::vector<BYTE> bytes(n);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

// Keeps sheet order and repeats, because the expected lists depend on both: template 112 can occur
// twice.
std::vector<UINT> PageTemplates(const CPropertySheet& sheet) {
    std::vector<UINT> ids;
    for (int i = 0; i < sheet.GetPageCount(); ++i) ids.push_back(sheet.GetPage(i)->TemplateId());
    return ids;
}

// Anchors the helper before other tests rely on it. The usual CRC-32 of this string is 0xCBF43926;
// without the final inversion it is the complement, 0x340BC6D9.
TEST(ImageCrcReference, MatchesTheCheckValue) {
    const std::string check = "123456789";
    EXPECT_EQ(ReferenceCrc(reinterpret_cast<const BYTE*>(check.data()), check.size()), 0x340BC6D9u);
}

// ---- The image CRC ----

TEST(ImageCrc, EachTypeStoresItsChecksumsLittleEndianWhereItsLayoutSays) {
    {
        SCOPED_TRACE("type 1: the tail first, then the head over the stored tail");
        std::vector<BYTE> image = Counting(64, 0x30);
        std::vector<BYTE> expected = image;
        // The tail covers bytes 22 to 59 and is stored at 60 to 63. The head covers bytes 4 to 63,
        // stored tail included, so computing the head first would leave it stale.
        const DWORD tail = ReferenceCrc(expected.data() + 22, 38);
        for (int i = 0; i < 4; ++i) expected[60 + i] = static_cast<BYTE>(tail >> (8 * i));
        const DWORD head = ReferenceCrc(expected.data() + 4, 60);
        for (int i = 0; i < 4; ++i) expected[i] = static_cast<BYTE>(head >> (8 * i));
        PlaceImageCrc(image.data(), 64, 1);
        EXPECT_EQ(image, expected);
        // Recomputing from the finished image shows that both checksums hold together: the head
        // goes to bytes 0 to 3, outside either range.
        EXPECT_EQ(Le(image, 60), ReferenceCrc(image.data() + 22, 38));
        EXPECT_EQ(Le(image, 0), ReferenceCrc(image.data() + 4, 60));
    }
    {
        SCOPED_TRACE("type 2: bytes 0 to 37 into 38 to 41");
        std::vector<BYTE> image = Counting(64, 0x30);
        std::vector<BYTE> expected = image;
        const DWORD crc = ReferenceCrc(expected.data(), 38);
        for (int i = 0; i < 4; ++i) expected[38 + i] = static_cast<BYTE>(crc >> (8 * i));
        PlaceImageCrc(image.data(), 64, 2);
        EXPECT_EQ(image, expected);
    }
    // Inputs for which nothing may be written: images too short for the layout, and types without
    // one. The whole image is compared, so a stray write anywhere fails.
    struct Untouched {
        const char* name;
        std::size_t length;
        int type;
    };
    for (const Untouched& c : {Untouched{"a 20-byte image, type 1", 20, 1}, Untouched{"a 25-byte image, type 2", 25, 2},
                               Untouched{"type 3", 64, 3}, Untouched{"type 0", 64, 0}}) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> image = Counting(c.length, 0x30);
        const std::vector<BYTE> before = image;
        PlaceImageCrc(image.data(), static_cast<DWORD>(c.length), c.type);
        EXPECT_EQ(image, before);
    }
    {
        SCOPED_TRACE("26 bytes: both places just fit");
        std::vector<BYTE> image = Counting(26, 0x30);
        PlaceImageCrc(image.data(), 26, 2);
        // In the 64-byte case type 2 covers 64 - 26 = 38 bytes; here 26 - 26 leaves none. The CRC
        // of nothing is the start value, so bytes 0 to 3 become FF.
        EXPECT_EQ(Le(image, 0), ReferenceCrc(nullptr, 0));
    }
}

// ---- The sheet and its pages ----

TEST_F(DetailTest, UiTypeChoosesTheOptionalPagesAndPage6NeverJoins) {
    AcceptingChip chip;
    Hold(chip, Counting(64));
    struct Case {
        const char* uiType;
        std::vector<UINT> pages;
    };
    // UI Type is read as bits. 0x19 has bits 0, 3 and 4 set and adds 112, 117 and 119 after page
    // 111; 0x20 sets a bit that adds no page; 0xFF adds all the optional ones.
    for (const Case& c : {Case{"0x19", {111, 112, 117, 119}}, Case{"0", {111}},
                          Case{"0xFF", {111, 112, 113, 112, 117, 119}}, Case{"0x20", {111}}}) {
        SCOPED_TRACE(c.uiType);
        Section("Vendor Info P3", {{"UI Type", c.uiType}});
        std::vector<UINT> pages, again;
        // Starts at the failing value, so the test cannot pass if the step is never run.
        bool page6Window = true;
        Run({[&](OwnerStandIn& o) {
            pages = PageTemplates(*o.detail.m_pSheet);
            page6Window = o.detail.m_pPage6->GetSafeHwnd() != nullptr;
            // The owner has already built the pages once. A second build must replace them, not
            // append to them, and must keep their order.
            o.detail.RebuildPages();
            again = PageTemplates(*o.detail.m_pSheet);
        }});
        EXPECT_EQ(pages, c.pages);
        EXPECT_EQ(again, c.pages);
        EXPECT_FALSE(page6Window);
    }
}

TEST_F(DetailTest, TheSheetCaptionCarriesTheIcName) {
    std::wstring plain, named;
    Run({[&](OwnerStandIn& o) {
        plain = o.detail.m_pSheet->GetWindowText();
        g_pIcTypeIni->m_strIcName = L"HX7382";
        // The caption is composed when the pages are rebuilt, so the new name needs this second
        // call to show.
        o.detail.RebuildPages();
        named = o.detail.m_pSheet->GetWindowText();
    }});
    EXPECT_EQ(plain, L"Detail Config");
    EXPECT_EQ(named, L"Detail Config - HX7382");
}

TEST_F(DetailTest, TheIcTypeComboListsTheChipTypeInisWhenThereAreSeveral) {
    struct Case {
        const char* name;
        std::vector<std::wstring> files;
        std::wstring current;
        bool enabled;
        std::vector<std::wstring> entries;
        int selected;
        std::wstring chosen;
    };
    // A single file leaves the combo disabled and empty. With several, the names are listed in
    // upper case and the current one is selected; if it is not among them, entry 0 is selected and
    // becomes the current name.
    const Case cases[] = {
        {"one file", {L"a.ini"}, L"A.INI", false, {}, -1, L"A.INI"},
        {"three files", {L"a.ini", L"b.ini", L"c.ini"}, L"B.INI", true, {L"A.INI", L"B.INI", L"C.INI"}, 1, L"B.INI"},
        {"the current one not listed", {L"a.ini", L"b.ini"}, L"Z.INI", true, {L"A.INI", L"B.INI"}, 0, L"A.INI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture registers CHIP.INI, and the previous case its own files; either would show
        // up as extra entries.
        g_pIcTypeIni->m_listIniNames.clear();
        for (const auto& f : c.files) g_pIcTypeIni->AddIniName(f);
        g_pIcTypeIni->m_strIniName = c.current;
        bool enabled = true;
        std::vector<std::wstring> entries;
        // GetCurSel returns -1 for no selection, so -2 marks a value that was never read.
        int selected = -2;
        std::wstring tip;
        Run({[&](OwnerStandIn& o) {
            CComboBox& combo = o.detail.m_comboIcType;
            enabled = combo.IsWindowEnabled() != FALSE;
            for (int i = 0; i < combo.GetCount(); ++i) entries.push_back(combo.GetLBText(i));
            selected = combo.GetCurSel();
            tip = o.detail.m_pToolTip->GetToolText(&combo);
        }});
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(selected, c.selected);
        if (c.enabled) {
            EXPECT_EQ(g_pIcTypeIni->m_strIniName, c.chosen);
        }
        EXPECT_EQ(tip, L"Congratulates, you have used more than one movanta card reader chips.\n"
                       L"Please select the chip type you want to use.");
    }
}

TEST_F(DetailTest, EnableControlsFollowsTheBusyFlagsAndTheImage) {
    AcceptingChip chip;
    Hold(chip, Counting(64));
    // Each flag begins as the opposite of what is expected, so a check that is skipped counts as a
    // failure.
    bool loadBusy = true, saveBusy = true, dialogBusy = true, loadIdle = false, saveIdle = false, saveNoImage = true;
    Run({[&](OwnerStandIn& o) {
        CDetailDlg& d = o.detail;
        d.EnableControls(1, 0);
        loadBusy = d.GetDlgItem(CDetailDlg::IDC_LOAD)->IsWindowEnabled();
        saveBusy = d.GetDlgItem(CDetailDlg::IDC_SAVE)->IsWindowEnabled();
        dialogBusy = d.IsWindowEnabled();
        d.EnableControls(0, 0);
        loadIdle = d.GetDlgItem(CDetailDlg::IDC_LOAD)->IsWindowEnabled();
        saveIdle = d.GetDlgItem(CDetailDlg::IDC_SAVE)->IsWindowEnabled();
        // Being idle is not enough for Save: without a device object there is no image to write.
        // The pointer is restored within the same step, before the dialog handles further
        // messages.
        g_pDevFlow = nullptr;
        d.EnableControls(0, 0);
        saveNoImage = d.GetDlgItem(CDetailDlg::IDC_SAVE)->IsWindowEnabled();
        g_pDevFlow = &chip;
    }});
    EXPECT_FALSE(loadBusy);
    EXPECT_FALSE(saveBusy);
    EXPECT_FALSE(dialogBusy);
    EXPECT_TRUE(loadIdle);
    EXPECT_TRUE(saveIdle);
    EXPECT_FALSE(saveNoImage);
}

TEST_F(DetailTest, TheSheetTakesTheClientAreaLessTheBottomSpaceWhenTheDialogMoves) {
    RECT client{}, sheet{};
    Run({[&](OwnerStandIn& o) {
        o.detail.MoveWindow(400, 30, 600, 500);
        // The second move changes the position but not the size, and the sheet must still match
        // the client area afterwards.
        o.detail.MoveWindow(420, 40, 600, 500);
        o.detail.GetClientRect(&client);
        o.detail.m_pSheet->GetClientRect(&sheet);
    }});
    EXPECT_EQ(sheet.right - sheet.left, client.right - client.left);
    EXPECT_EQ(sheet.bottom - sheet.top, client.bottom - client.top - CDetailDlg::kBottomSpace);
}

TEST_F(DetailTest, EveryPageTheSheetCanShowFitsAboveTheHexView) {
    // 0x1F sets the five low bits, which brings in the full set of six pages.
    Section("Vendor Info P3", {{"UI Type", "0x1F"}});
    struct Placed {
        UINT page;
        RECT rect;
    };
    std::vector<Placed> pages;
    RECT sheet{}, hexView{}, dialog{};
    Run({[&](OwnerStandIn& o) {
        // Window rectangles are in screen coordinates, so those of the sheet, the hex view, the
        // pages and the dialog can be compared directly.
        o.detail.m_pSheet->GetWindowRect(&sheet);
        o.detail.m_hexView.GetWindowRect(&hexView);
        o.detail.GetWindowRect(&dialog);
        for (int i = 0; i < o.detail.m_pSheet->GetPageCount(); ++i) {
            RECT r{};
            o.detail.m_pSheet->GetPage(i)->GetWindowRect(&r);
            pages.push_back({o.detail.m_pSheet->GetPage(i)->TemplateId(), r});
        }
    }});
    // Stops here on a wrong count; with an empty list the loop below would check nothing and pass.
    ASSERT_EQ(pages.size(), 6u);
    EXPECT_LE(sheet.bottom, hexView.top);
    for (const Placed& p : pages) {
        SCOPED_TRACE(p.page);
        EXPECT_GE(p.rect.top, sheet.top);
        EXPECT_LE(p.rect.bottom, sheet.bottom) << "runs under the hex view";
        EXPECT_GE(p.rect.left, dialog.left);
        EXPECT_LE(p.rect.right, dialog.right);
    }
}

// ---- Hiding ----

TEST_F(DetailTest, EnterEscapeAndTheClosesAskTheMainWindowToHideTheDialog) {
    struct Case {
        const char* name;
        std::function<void(OwnerStandIn&)> act;
    };
    const Case cases[] = {
        // The key reaches the control that has the focus in the detail
        // dialog, as the drawn layer delivers it.
        {"Enter", [](OwnerStandIn& o) { PostMessageW(o.detail.m_hexView.m_hWnd, WM_KEYDOWN, VK_RETURN, 0); }},
        {"Escape", [](OwnerStandIn& o) { PostMessageW(o.detail.m_hexView.m_hWnd, WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"the dialog's close box", [](OwnerStandIn& o) { ui::op::CloseBox(o.detail.m_hWnd); }},
        {"the sheet's close", [](OwnerStandIn& o) { o.detail.m_pSheet->PostMessage(WM_CLOSE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool shown = false, hidden = false;
        // Showing is sent and takes effect at once, so it can be read back in the same step. The
        // closing action may travel through posted messages, so its result is read in the check
        // step.
        Run({[&](OwnerStandIn& o) {
                 o.detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
                 shown = o.detail.IsWindowVisible() && o.detail.m_pSheet->IsWindowVisible();
             },
             [&](OwnerStandIn& o) { c.act(o); }},
            [&](OwnerStandIn& o) { hidden = !o.detail.IsWindowVisible(); });
        EXPECT_TRUE(shown);
        EXPECT_TRUE(hidden);
        // The dialog asks and the owner hides it in OnCommand. Exactly one command is expected,
        // since a second one could toggle the dialog back in a main window that shows and hides on
        // the same button. Run replaces posts, so cases do not add up.
        EXPECT_EQ(posts, (std::vector<Posted>{{WM_COMMAND, IDC_DETAIL_TOGGLE, 0}}));
    }
}

TEST_F(DetailTest, DetailShowZeroHidesTheSheetAndTheDialog) {
    // Both start as true, and the dialog is really shown first, so the hide request has something
    // to do.
    bool dialog = true, sheet = true;
    Run({[&](OwnerStandIn& o) {
        o.detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
        o.detail.SendMessage(WM_DETAIL_SHOW, SW_HIDE);
        dialog = o.detail.IsWindowVisible();
        sheet = o.detail.m_pSheet->IsWindowVisible();
    }});
    EXPECT_FALSE(dialog);
    EXPECT_FALSE(sheet);
}

// ---- Scrolling and highlighting ----

class DetailView : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        // The configuration offset C is the byte at 8: 0x10.
        Section("Vendor Info M1", {{"Config Addr", "8"}, {"Config DataMode", "10"}});
        // Long enough for the view to scroll. Counting would leave 8 at offset 8, so the
        // configuration offset is put in by hand.
        std::vector<BYTE> image = Counting(1024);
        image[8] = 0x10;
        Hold(chip, image);
    }
    AcceptingChip chip;
};

TEST_F(DetailView, ScrollRequestsMoveTheViewFromItsFirstLine) {
    struct Case {
        UINT message;
        WPARAM wParam;
        int firstLine;
    };
    const Case cases[] = {
        {WM_DETAIL_LINESCROLL, 3, 3},
        {WM_DETAIL_SCROLLTO, 0x20, 5},
        {WM_DETAIL_SCROLLTO, 7, 1},
        {WM_DETAIL_SCROLLBACK, 8, 2},  // ((0x10 - 8) >> 3) + 1
        {WM_DETAIL_SCROLLFWD, 8, 4},   // ((8 + 0x10) >> 3) + 1
    };
    std::vector<int> lines;
    Run({[&](OwnerStandIn& o) {
        for (const Case& c : cases) {
            // Gives each request the same starting view, so a case does not build on the scrolling
            // of the one before.
            o.detail.SendMessage(WM_DETAIL_REDRAW, 1);
            o.detail.SendMessage(c.message, c.wParam);
            lines.push_back(o.detail.m_hexView.GetFirstVisibleLine());
        }
    }});
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].firstLine) << i;
}

TEST_F(DetailView, RehighlightRedrawsScrollsToTheLastHighlightAndGreysItAgain) {
    int firstLine = -1, row = 0;
    std::vector<CRichEditCtrl::Run> runs;
    Run({[&](OwnerStandIn& o) {
        o.detail.SendMessage(WM_DETAIL_HIGHLIGHT, 0x20, 2);
        // Changed behind the view's back after the highlight, so 99 can appear only if the request
        // redraws the text from the image.
        chip.m_pDevImage[0x21] = 0x99;
        o.detail.SendMessage(WM_DETAIL_REHIGHLIGHT);
        firstLine = o.detail.m_hexView.GetFirstVisibleLine();
        row = o.detail.m_hexView.LineIndex(5);
        runs = o.detail.m_hexView.GetRuns();
    }});
    EXPECT_EQ(firstLine, 5);
    std::wstring grey;
    int at = 0, firstGrey = -1;
    // Run lengths are added up to turn the first run with its own background into a character
    // position, comparable with LineIndex.
    for (const auto& run : runs) {
        if (!run.autoBackground) {
            if (firstGrey < 0) firstGrey = at;
            grey += run.text + L"|";
        }
        at += static_cast<int>(run.text.size());
    }
    // The two bytes are separate runs, which means the space between them is not greyed.
    EXPECT_EQ(grey, L"20|99|");
    // Offset 0x20 is the first byte of its row, and the address prefix before it takes eight
    // characters.
    EXPECT_EQ(firstGrey, row + 8);
}

// ---- Keeping the CRC in step ----

class DetailCrc : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        Section("Cabraflux Config", {{"Gen CRC", "1"}, {"CRC TYPE", "1"}});
        Hold(chip, Counting(64, 0x40));
    }
    // Checks a 64-byte type 1 image against itself, so it works for any edit. The size check comes
    // first because the reads below are unchecked; it leaves only this helper, not the calling
    // test.
    void ExpectCrcCovers(const std::vector<BYTE>& bytes) {
        ASSERT_EQ(bytes.size(), 64u);
        EXPECT_EQ(Le(bytes, 60), ReferenceCrc(bytes.data() + 22, 38));
        EXPECT_EQ(Le(bytes, 0), ReferenceCrc(bytes.data() + 4, 60));
    }
    AcceptingChip chip;
    TempFolder folder;
};

TEST_F(DetailCrc, EachRedrawRequestPlacesTheCrcOverTheEditedBytes) {
    for (UINT request : {WM_DETAIL_REDRAW, WM_DETAIL_REHIGHLIGHT, WM_DATA_CHANGED}) {
        SCOPED_TRACE(request);
        std::vector<BYTE> image;
        Run({[&](OwnerStandIn& o) {
            // Flipping the bits changes the byte on each pass, so the CRC left by the previous
            // pass is stale. Byte 30 lies in both the tail range and the head range.
            chip.m_pDevImage[30] ^= 0xFF;
            o.detail.PostMessage(request, 1, 0);
        }},
            [&](OwnerStandIn&) { image = Image(chip); });
        ExpectCrcCovers(image);
    }
}

TEST_F(DetailCrc, AFieldLeftOnTheMainWindowThenSaveWritesAFileWhoseCrcMatches) {
    const std::wstring saved = folder.Wide("saved.bin");
    services.Expect({Kind::SaveFile, {}, IDOK, saved, {}});
    // The rehighlight request is posted in one step and Save clicked in the next, so the CRC is
    // already up to date when the file is written.
    Run({[&](OwnerStandIn& o) {
             chip.m_pDevImage[40] = 0x00;  // what leaving a main-window field wrote
             o.detail.PostMessage(WM_DETAIL_REHIGHLIGHT);
         },
         [&](OwnerStandIn& o) { ui::op::Click(o.detail.GetDlgItem(CDetailDlg::IDC_SAVE)->m_hWnd); }});
    const std::string file = folder.Read("saved.bin");
    const std::vector<BYTE> bytes(file.begin(), file.end());
    ExpectCrcCovers(bytes);
    EXPECT_EQ(bytes[40], 0x00);
    // The checksums must be in the image in memory too, not just in the written copy.
    EXPECT_EQ(bytes, Image(chip));
    const auto calls = services.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file.defaultExtension, L"bin");
    EXPECT_EQ(calls[0].file.filter, L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||");
    EXPECT_TRUE(calls[0].file.flags & OFN_OVERWRITEPROMPT);
}

TEST_F(DetailCrc, WithoutGenCrcTheImageKeepsItsBytes) {
    // 0x100 has a low byte of 0 and so counts as off, replacing the 1 from SetUp. The bytes are
    // captured before Run, so opening the dialog may not touch them either.
    Section("Cabraflux Config", {{"Gen CRC", "0x100"}});  // only the low byte counts
    const std::vector<BYTE> before = Image(chip);
    std::vector<BYTE> after;
    Run({[&](OwnerStandIn& o) { o.detail.PostMessage(WM_DATA_CHANGED, 1, 0); }},
        [&](OwnerStandIn&) { after = Image(chip); });
    EXPECT_EQ(after, before);
}

// ---- Load and Save ----

class DetailFiles : public DetailTest {
protected:
    AcceptingChip chip;
    TempFolder folder;
    void Click(OwnerStandIn& o, int id) { ui::op::Click(o.detail.GetDlgItem(id)->m_hWnd); }
};

TEST_F(DetailFiles, LoadPutsTheFileIntoTheDeviceImageAndTellsTheMainWindow) {
    Hold(chip, Counting(64));
    // Shorter than the 64 bytes held before, so the image must take the file's length as well as
    // its contents.
    const std::wstring path = folder.Write("image.bin", std::string(40, 'Z'));
    services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
    std::wstring header;
    Run({[&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_LOAD); }},
        [&](OwnerStandIn& o) {
            // The expected header is 30 characters long. It is read after the owner has passed the
            // data change back to the dialog, which redraws the view.
            header = o.detail.m_hexView.GetWindowText().substr(0, 30);
        });
    EXPECT_EQ(Image(chip), std::vector<BYTE>(40, 'Z'));
    EXPECT_EQ(chip.m_strDevImagePath, path);
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(posts, (std::vector<Posted>{{WM_DATA_CHANGED, 1, 0}}));
    EXPECT_EQ(header, L"---- :  BINARY DATA (40 BYTES)");
    const auto calls = services.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].file.open);
    EXPECT_TRUE(calls[0].file.flags & OFN_FILEMUSTEXIST);
}

TEST_F(DetailFiles, AFileThatCannotBeLoadedLeavesTheImageAndIsReported) {
    Hold(chip, Counting(64));
    // Wide only names the path; no such file is written, so the load fails after the user has
    // confirmed the dialog.
    services.Expect({Kind::OpenFile, {}, IDOK, folder.Wide("missing.bin"), {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_LOAD); }});
    EXPECT_EQ(Image(chip), Counting(64));
    EXPECT_EQ(clears, 0);
    EXPECT_EQ(posts, (std::vector<Posted>{{WM_SHOW_ERROR, 41530, 0}}));
}

TEST_F(DetailFiles, ACancelledFileDialogDoesNothing) {
    Hold(chip, Counting(64));
    services.Expect({Kind::OpenFile, {}, IDCANCEL, std::nullopt, {}});
    services.Expect({Kind::SaveFile, {}, IDCANCEL, std::nullopt, {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_LOAD); }, [&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_SAVE); }});
    EXPECT_EQ(Image(chip), Counting(64));
    EXPECT_TRUE(posts.empty());
    // Cancelling Save must not leave even an empty file behind.
    EXPECT_TRUE(folder.Names().empty());
}

TEST_F(DetailFiles, AnEfuseBlockInsideALongerImageSavesAsItsFortyBytesWithItsChecksum) {
    g_nProjectType = EFUSE;
    Hold(chip, Counting(96, 1));
    // The block takes bytes 16 to 55 of the 96, so saving has to start at this pointer and not at
    // the image start.
    chip.m_pDevVendorArea = chip.m_pDevImage + 16;
    services.Expect({Kind::SaveFile, {}, IDOK, folder.Wide("efuse.bin"), {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_SAVE); }});
    const std::vector<BYTE> whole = Counting(96, 1);
    std::vector<BYTE> expected(whole.begin() + 16, whole.begin() + 56);
    DWORD sum = 0x5A;
    for (int i = 0; i < 36; ++i) sum += expected[i];
    // The 36 bytes run from 17 to 52 and add up to 1242; with 0x5A that is 1332, or 0x534, so 0x34
    // is stored. The byte was 0x35 before, so a missing update is noticed.
    expected[36] = static_cast<BYTE>(sum);
    const std::string file = folder.Read("efuse.bin");
    EXPECT_EQ(std::vector<BYTE>(file.begin(), file.end()), expected);
    EXPECT_EQ(chip.m_pDevImage[16 + 36], expected[36]);  // in the image itself
}

TEST_F(DetailFiles, APlainEfuseImageSavesUnchanged) {
    g_nProjectType = EFUSE;
    Hold(chip, Counting(40, 1));
    services.Expect({Kind::SaveFile, {}, IDOK, folder.Wide("efuse.bin"), {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_SAVE); }});
    const std::string file = folder.Read("efuse.bin");
    // Byte 36 keeps its 0x25. Here the image is just the 40 bytes, and no checksum is put in.
    EXPECT_EQ(std::vector<BYTE>(file.begin(), file.end()), Counting(40, 1));
    EXPECT_EQ(Image(chip), Counting(40, 1));
}

TEST_F(DetailFiles, AFailedSaveIsShownWithThePath) {
    Hold(chip, Counting(64));
    const std::wstring path = folder.Wide("no/such/folder/saved.bin");
    services.Expect({Kind::SaveFile, {}, IDOK, path, {}});
    // The script follows the order of events: the save dialog first, then the error box, whose
    // text must contain the path that could not be created.
    services.Expect({Kind::MessageBox, platform::FormatW(L"Cannot write file %s\n", path), IDOK, {}, {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailDlg::IDC_SAVE); }});
    const auto calls = services.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].caption, L"TypeCFF");
    EXPECT_EQ(calls[1].type & MB_ICONERROR, static_cast<UINT>(MB_ICONERROR));
}

}  // namespace
}  // namespace editortest
