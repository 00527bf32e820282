/*
 * Drives a property page inside a modal host dialog and checks what it shows and what it writes
 * into a chip image. A test first writes configuration sections and, where it wants one, holds an
 * image, because the pages are built as soon as the host dialog starts. Run() then opens the host,
 * whose script performs grid edits, picks or key presses, and a note circulating in the message
 * queue delays the check until the resulting messages have been handled. The requests seen by the
 * detail dialog and the hide count are copied out before the host is destroyed, so tests can
 * compare them afterwards. Memory type, bus type and chip data are globals, and they decide which
 * sections load and how addresses are computed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/ic_type_ini.h"
#include "editors/detail_dlg.h"
#include "editors/detail_messages.h"
#include "editors/detail_page_1.h"
#include "platform/format.h"
#include "platform/ui/operator.h"
#include "platform/ui/window_state.h"
#include "platform/window_messages.h"
#include "tests/editors/editor_fixture.h"

namespace editortest {
namespace {

// wParam carries the number of trips through the queue still to make before the dialog ends.
constexpr UINT WM_END_NOTE = WM_USER + 0x300;
// wParam carries the virtual key code; the target window is chosen when the note is handled, not
// when it is posted.
constexpr UINT WM_KEY_NOTE = WM_USER + 0x301;

// The defaulted equality lets a whole vector of posts be compared at once, so message order,
// message count and both parameters are all checked together.
struct Post {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Post&) const = default;
};

// The detail dialog, with its requests to itself written down on their way
// to its own handlers.
class RecordingDetailDlg : public CDetailDlg {
public:
    // Kept in order of arrival, since the edit tests compare the exact sequence.
    std::vector<Post> posts;
    DECLARE_MESSAGE_MAP()
private:
    // The request is recorded before it is forwarded, so if handling it led to another request
    // straight away, that one would still be listed after it.
    LRESULT OnRedrawNote(WPARAM w, LPARAM l) {
        posts.push_back({WM_DETAIL_REDRAW, w, l});
        return OnRedraw(w, l);
    }
    LRESULT OnScrollToNote(WPARAM w, LPARAM l) {
        posts.push_back({WM_DETAIL_SCROLLTO, w, l});
        return OnScrollTo(w, l);
    }
    LRESULT OnHighlightNote(WPARAM w, LPARAM l) {
        posts.push_back({WM_DETAIL_HIGHLIGHT, w, l});
        return OnHighlight(w, l);
    }
};

// Message lookup starts with the most derived map, so these entries are found ahead of those in
// CDetailDlg. Each note handler therefore has to call the base handler itself, or the dialog would
// record the request and not act on it.
BEGIN_MESSAGE_MAP(RecordingDetailDlg, CDetailDlg)
    ON_MESSAGE(WM_DETAIL_REDRAW, OnRedrawNote)
    ON_MESSAGE(WM_DETAIL_SCROLLTO, OnScrollToNote)
    ON_MESSAGE(WM_DETAIL_HIGHLIGHT, OnHighlightNote)
END_MESSAGE_MAP()

// Stands for the main window: makes the detail dialog beside itself,
// rebuilds its pages (page 1 the only one) and shows it, and counts the
// hide requests the detail dialog sends it (Enter, Escape, the close box).
class DetailHost : public CDialogEx, public IDetailOwner {
public:
    DetailHost() : CDialogEx(9000) {}
    // A member rather than a heap object, so its recorded posts can still be read after its window
    // has been destroyed.
    RecordingDetailDlg detail;
    int hides = 0;
    // Runs once at the end of OnInitDialog, when the detail dialog is already built and shown. It
    // may be empty for tests that only view the page.
    std::function<void(DetailHost&)> script;
    // Runs once when the end note has used up its hops, just before EndDialog. It may be empty
    // when only the results left after Run() matter.
    std::function<void(DetailHost&)> check;

    CWnd* GetOwnerWnd() override { return this; }
    void ClearChangeFlags() override {}
    std::wstring GetStringText(StringText) override { return L""; }

    // The order matters: the owner pointer is set before the detail dialog is created, so requests
    // made while it builds its pages have an owner to go to. The pages must exist before the
    // script runs, because Page(), Grid() and Item() reach through them.
    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        g_pDetailOwner = this;
        detail.Create(this);
        detail.RebuildPages();
        // Sent rather than posted, so the show request has been handled before the script starts.
        detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
        if (script) script(*this);
        // Posted after the script returns, which places it behind everything the script itself put
        // in the queue.
        PostMessage(WM_END_NOTE, kHops);
        return TRUE;
    }
    // Dereferences the page pointer without a test, so it may be called only after RebuildPages()
    // has made the page.
    CDetailPage_1& Page() { return *detail.m_pPage1; }
    HWND Grid() { return Page().m_grid.m_hWnd; }
    // The index is the position in load order, not the section number: with sections 00, 05 and
    // 3FF loaded, the item of section 05 is Item(1). at() throws if the position is past the end.
    CMFCPropertyGridProperty* Item(std::size_t p) { return Page().m_listItems.at(p).property; }
    // A key pressed in the detail dialog: it goes, as the drawn layer
    // delivers it, to the control that has the focus there once what was
    // posted before it ran.
    void Key(UINT key) { PostMessage(WM_KEY_NOTE, key); }

    DECLARE_MESSAGE_MAP()
protected:
    // Returning TRUE ends the handling of the toggle command here, so one request is counted once.
    // The detail window is hidden rather than destroyed, which leaves its page readable by the
    // check. Other commands go on to the base class.
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override {
        if (LOWORD(static_cast<DWORD>(wParam)) == IDC_DETAIL_TOGGLE) {
            ++hides;
            detail.ShowWindow(SW_HIDE);
            return TRUE;
        }
        return CDialogEx::OnCommand(wParam, lParam);
    }
    // The detail window is destroyed while g_pDetailOwner still points here, and only then is the
    // pointer cleared, so that teardown has an owner and the global does not outlive this host.
    // The handle is tested first because the window may not exist.
    void OnDestroy() {
        if (detail.GetSafeHwnd()) detail.DestroyWindow();
        g_pDetailOwner = nullptr;
        Default();
    }

private:
    // The note goes round the queue a few times, so what the script's
    // actions post in turn (Find, the page's requests) runs before it ends.
    static constexpr WPARAM kHops = 6;
    // Focus is looked up now because earlier messages, such as those that open an in-place editor,
    // may have moved it. If no control has the focus, the key goes to the detail dialog itself.
    // The key is posted again, so it needs a further pass through the queue before it takes
    // effect.
    LRESULT OnKeyNote(WPARAM key, LPARAM) {
        ui::WindowState* state = ui::FindWindowState(detail.m_hWnd);
        HWND focus = state && state->focus ? state->focus : detail.m_hWnd;
        PostMessageW(focus, WM_KEYDOWN, key, 0);
        return 0;
    }
    // Each repost goes behind whatever was queued meanwhile. Starting at 6, the note is handled
    // seven times, with 6, 5, 4, 3, 2, 1 and 0, and the last one runs the check. For example, a
    // key note queued ahead of it posts WM_KEYDOWN behind hop 6, and hop 5 then lands behind that
    // key.
    LRESULT OnEnd(WPARAM hops, LPARAM) {
        if (hops > 0) {
            PostMessage(WM_END_NOTE, hops - 1);
            return 0;
        }
        if (check) check(*this);
        EndDialog(IDOK);
        return 0;
    }
};

BEGIN_MESSAGE_MAP(DetailHost, CDialogEx)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_END_NOTE, OnEnd)
    ON_MESSAGE(WM_KEY_NOTE, OnKeyNote)
END_MESSAGE_MAP()

class PropertyPage : public EditorTest {
protected:
    // Runs the page in the stand-in: the script posts the operator's
    // actions, the check runs once they all ran, while the windows live.
    void Run(std::function<void(DetailHost&)> script, std::function<void(DetailHost&)> check) {
        // A fresh host for each run, so posts and hides start empty and do not add up across the
        // cases of a loop. DoModal() returns only after the dialog has ended, which keeps script
        // and check captures by reference valid throughout.
        DetailHost host;
        host.script = std::move(script);
        host.check = std::move(check);
        host.DoModal();
        // Copied because the host is a local object; a later Run() replaces both results.
        posts = host.detail.posts;
        hides = host.hides;
    }
    std::vector<Post> posts;
    int hides = 0;
    AcceptingChip chip;
};

// ---- Loading ----

TEST_F(PropertyPage, SectionNamesCarryTheMemoryTypeBusAndIndex) {
    // The number is written in hexadecimal with at least two digits: 10 becomes 0A, while 0x3FF
    // takes three. This first case relies on the fixture starting with flash memory on the SM bus.
    EXPECT_EQ(GetPropSectionName(10), "TypeCFF_SM_0A");
    g_nProjectType = EFUSE;
    g_nBusType = USB;
    EXPECT_EQ(GetPropSectionName(0x3FF), "TypeCEfuse_USB_3FF");
    g_nProjectType = EEPROM;
    g_nBusType = PCIE;
    EXPECT_EQ(GetPropSectionName(5), "TypeCEE_PCIE_05");
}

TEST_F(PropertyPage, EverySectionFrom0To1023IsTriedAndGapsAreSkipped) {
    // The sections are written in descending order but expected in ascending order, so the items
    // must follow section number and not the order of writing. 0x3FF is 1023, the last number
    // tried, and 0x400 is one past it.
    Section("TypeCFF_SM_3FF", {{"PropName", "Last"}, {"GroupName", "B"}});
    Section("TypeCFF_SM_05", {{"PropName", "Middle"}, {"GroupName", "A"}});
    Section("TypeCFF_SM_00", {{"PropName", "First"}, {"GroupName", "A"}});
    Section("TypeCFF_SM_400", {{"PropName", "Past the end"}});
    // Its number is in range, but the prefix belongs to another memory type, so it must not load
    // while flash is selected.
    Section("TypeCEE_SM_01", {{"PropName", "Other memory"}});
    CDetailPage_1 page;
    page.LoadUserSetting();
    ASSERT_EQ(page.m_listItems.size(), 3u);
    EXPECT_EQ(page.m_listItems[0].PropName, L"First");
    EXPECT_EQ(page.m_listItems[1].PropName, L"Middle");
    EXPECT_EQ(page.m_listItems[2].PropName, L"Last");
    EXPECT_EQ(page.m_listItems[1].index, 5);
    EXPECT_EQ(page.m_listItems[2].index, 0xFF);  // the low byte of 0x3FF
    EXPECT_EQ(page.m_listItems[0].DataMode, 10);  // the default
}

// The number of option keys tried is two to the power of the set bits in the mask's low byte: none
// gives 1 key, two give 4, and eight give 256.
TEST_F(PropertyPage, OptionKeysFollowTheSetBitsOfTheMasksLowByte) {
    Keys many{{"PropMask", "0xFF"}, {"DataMode", "11"}};
    std::vector<std::string> keys;
    for (int j = 0; j < 256; ++j) {
        char name[32];
        std::snprintf(name, sizeof name, "PropOption_%02X", j);
        keys.push_back(name);
    }
    // A second loop, because growing the vector can move short strings and leave pointers from
    // c_str() dangling. Pointers are taken only once all the names are in place.
    for (int j = 0; j < 256; ++j) many.push_back({keys[j].c_str(), "opt" + std::to_string(j)});
    // The low byte of 0x0300 is zero, so one key is tried and PropOption_01 stays unread even
    // though it is given.
    Section("TypeCFF_SM_00", {{"PropMask", "0x0300"}, {"PropOption_00", "only"}, {"PropOption_01", "unread"}});
    Section("TypeCFF_SM_01", many);
    // Mask 0x06 has two set bits, so keys 00 to 03 are tried. Keys 01 and 03 are absent and leave
    // no gap in the list: the text of key 02 ends up at position 1.
    Section("TypeCFF_SM_02", {{"PropMask", "0x06"},
                              {"DataMode", "10"},
                              {"PropOption_00", "a"},
                              {"PropOption_02", "c"},
                              {"DataOption_02", "7"}});
    Section("TypeCFF_SM_03", {{"PropMask", "0x03"},
                              {"DataMode", "11"},
                              {"PropOption_00", "low"},
                              {"DataOption_00", "0x10"},
                              {"PropOption_01", "high"},
                              {"DataOption_01", "0x20"}});
    CDetailPage_1 page;
    page.LoadUserSetting();
    ASSERT_EQ(page.m_listItems.size(), 4u);
    EXPECT_EQ(page.m_listItems[0].optionTexts, std::vector<std::wstring>{L"only"});
    EXPECT_EQ(page.m_listItems[1].optionTexts.size(), 256u);
    EXPECT_EQ(page.m_listItems[1].optionValues.size(), 256u);
    // Data mode 10: positions among the texts given, no values.
    EXPECT_EQ(page.m_listItems[2].optionTexts, (std::vector<std::wstring>{L"a", L"c"}));
    EXPECT_TRUE(page.m_listItems[2].optionValues.empty());
    EXPECT_EQ(page.m_listItems[3].optionValues, (std::vector<DWORD>{0x10, 0x20}));
}

TEST_F(PropertyPage, AddressesShiftByTwoOnEfuseOverUsbAndOnPcie) {
    struct Case {
        int project, bus;
        BYTE addr;
        INT enable, enable2;
    };
    // 300 is 0x12C, whose low byte is 0x2C, or 44; shifted by two it becomes 42. The enable
    // addresses are signed and may go below zero: 1 becomes -1, and the second one, not given and
    // so 0, becomes -2.
    const Case cases[] = {
        {FLASH, SM, 44, 1, 0},      // 300 keeps its low byte
        {EFUSE, USB, 42, -1, -2},   // the shift after the byte is taken
        {FLASH, PCIE, 42, -1, -2},
        {EEPROM, USB, 44, 1, 0},
        {EFUSE, SM, 44, 1, 0},
    };
    Section("TypeCEfuse_USB_00", {{"PropAddr", "300"}, {"FunEnableAddr", "1"}});
    Section("TypeCFF_SM_00", {{"PropAddr", "300"}, {"FunEnableAddr", "1"}});
    Section("TypeCFF_PCIE_00", {{"PropAddr", "300"}, {"FunEnableAddr", "1"}});
    Section("TypeCEE_USB_00", {{"PropAddr", "300"}, {"FunEnableAddr", "1"}});
    Section("TypeCEfuse_SM_00", {{"PropAddr", "300"}, {"FunEnableAddr", "1"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(GetPropSectionName(0));
        g_nProjectType = c.project;
        g_nBusType = c.bus;
        CDetailPage_1 page;
        page.LoadUserSetting();
        ASSERT_EQ(page.m_listItems.size(), 1u);
        EXPECT_EQ(page.m_listItems[0].PropAddr, c.addr);
        EXPECT_EQ(page.m_listItems[0].FunEnableAddr, c.enable);
        EXPECT_EQ(page.m_listItems[0].FunFunEnableAddr, c.enable2);
    }
    g_nProjectType = EFUSE;
    g_nBusType = USB;
    // Here the shift crosses zero: 1 minus 2 wraps to 255 in the byte-sized address, unlike the
    // signed enable addresses above.
    Section("TypeCEfuse_USB_00", {{"PropAddr", "1"}});
    CDetailPage_1 page;
    page.LoadUserSetting();
    EXPECT_EQ(page.m_listItems[0].PropAddr, 255);
}

// ---- The grid and its values ----

TEST_F(PropertyPage, TheGridShowsTheFirstGroupsItemsWithTheirValues) {
    Section("TypeCFF_SM_00", {{"GroupName", "Power"}, {"PropName", "Port Mode"}, {"PropAddrMode", "100"},
                              {"PropAddr", "0x10"}, {"PropMask", "0x30"}, {"PropDesp", "first\\r\\nsecond"},
                              {"PropOption_00", "Off"}, {"PropOption_01", "On"}, {"PropOption_02", "Auto"}});
    // Data mode 21 reads two bytes with the high one first, so 0xE4 followed by 0xA2 reads as
    // 0xE4A2, which is 58530. Having no options makes the item one that can be typed into.
    Section("TypeCFF_SM_01", {{"GroupName", "Ids"}, {"PropName", "Vendor Id"}, {"PropAddrMode", "100"},
                              {"PropAddr", "0x12"}, {"PropMask", "0xFFFF"}, {"DataMode", "21"}});
    // Belongs to the first group although it comes after the second group's section, which shows
    // that items are gathered by group name. Its stored value 2 is not below its option count of
    // 2, so the option is found by its data value.
    Section("TypeCFF_SM_02", {{"GroupName", "Power"}, {"PropName", "Level"}, {"PropAddrMode", "100"},
                              {"PropAddr", "0x11"}, {"PropMask", "0x03"}, {"DataMode", "11"},
                              {"PropOption_00", "low"}, {"DataOption_00", "2"},
                              {"PropOption_01", "high"}, {"DataOption_01", "3"}});
    std::vector<BYTE> bytes(64, 0);
    bytes[0x10] = 0x30;  // Port Mode 3: past the options
    bytes[0x11] = 0x02;  // Level value 2: option "low"
    bytes[0x12] = 0xE4, bytes[0x13] = 0xA2;
    HoldImage(chip, bytes);
    Run(nullptr, [](DetailHost& d) {
        CDetailPage_1& page = d.Page();
        EXPECT_EQ(page.m_grid.GetLeftColumnWidth(), 120);
        ASSERT_EQ(page.m_comboGroup.GetCount(), 2);
        EXPECT_EQ(page.m_comboGroup.GetLBText(0), L"Power");
        EXPECT_EQ(page.m_comboGroup.GetLBText(1), L"Ids");
        // The first group is selected when the page is built, so only the items of Power are
        // visible.
        EXPECT_EQ(page.m_comboGroup.GetCurSel(), 0);
        EXPECT_TRUE(page.m_grid.GetProperty(0)->IsVisible());
        EXPECT_FALSE(page.m_grid.GetProperty(1)->IsVisible());
        EXPECT_EQ(d.Item(0)->GetValue(), L"Cann't find correct option");
        // The configuration holds the characters backslash, r, backslash, n; the page turns them
        // into a real line break.
        EXPECT_EQ(d.Item(0)->GetDescription(), L"first\r\nsecond");
        // An item with a pick list refuses typed text.
        EXPECT_FALSE(d.Item(0)->IsAllowEdit());
        EXPECT_EQ(d.Item(0)->GetOptionCount(), 3);
        EXPECT_EQ(d.Item(1)->GetValue(), L"0xE4A2 (58530)");
        EXPECT_TRUE(d.Item(1)->IsAllowEdit());
        EXPECT_FALSE(d.Item(1)->IsVisible());
        EXPECT_EQ(d.Item(2)->GetValue(), L"low");
        EXPECT_TRUE(page.IsWindowEnabled());
        // Each group followed by its items.
        ASSERT_EQ(page.m_listFlat.size(), 5u);
        // Two groups and three items make five entries. Level, loaded last, stands at position 2
        // and so ahead of the Ids group at position 3.
        EXPECT_EQ(page.m_listFlat[0]->GetName(), L"Power");
        EXPECT_EQ(page.m_listFlat[2]->GetName(), L"Level");
        EXPECT_EQ(page.m_listFlat[3]->GetName(), L"Ids");
    });
}

TEST_F(PropertyPage, AValueBelowTheOptionCountShowsTheOptionAtThatPosition) {
    Section("TypeCFF_SM_00", {{"PropAddrMode", "100"}, {"PropAddr", "0"}, {"PropMask", "0x03"}, {"DataMode", "11"},
                              {"PropOption_00", "a"}, {"DataOption_00", "9"},
                              {"PropOption_01", "b"}, {"DataOption_01", "8"},
                              {"PropOption_02", "c"}, {"DataOption_02", "7"}});
    // With three options, 1 is below the count and selects position 1, "b", although the data
    // value of that option is 8. 3 is not below the count and equals none of 9, 8 and 7, so the
    // text for an unknown option appears.
    for (BYTE stored : {BYTE{1}, BYTE{3}}) {
        HoldImage(chip, {stored, 0, 0, 0});
        Run(nullptr, [&](DetailHost& d) {
            EXPECT_EQ(d.Item(0)->GetValue(), stored == 1 ? L"b" : L"Cann't find correct option");
        });
    }
}

TEST_F(PropertyPage, ShowStyleColoursItemsAndShowsDependFw) {
    // Two items in force by their bit (byte 0 bit 0 set), one not.
    auto items = [] {
        Section("TypeCFF_SM_00", {{"PropAddrMode", "100"}, {"PropAddr", "1"}, {"PropMask", "0xFF"},
                                  {"FunEnableMode", "11"}, {"FunEnableAddr", "0"}, {"FunEnableMask", "0x01"}});
        // Mode 12 is the reverse of mode 11: the item is in force when its bit is clear, so with
        // byte 0 set to 1 it is the one that is off.
        Section("TypeCFF_SM_01", {{"PropAddrMode", "100"}, {"PropAddr", "1"}, {"PropMask", "0xFF"},
                                  {"FunEnableMode", "12"}, {"FunEnableAddr", "0"}, {"FunEnableMask", "0x01"}});
        // Mode 13 comes with no address or mask here, and the item still counts as in force.
        Section("TypeCFF_SM_02", {{"PropAddrMode", "100"}, {"PropAddr", "1"}, {"PropMask", "0xFF"},
                                  {"FunEnableMode", "13"}});
    };
    struct Case {
        const char* style;
        bool legend;
        COLORREF on, off;
        const wchar_t* offText;
    };
    // Style 3 both colours the items and replaces the value of one that is off. Style 1 colours
    // them but keeps the value, and style 0 does neither and hides the legend. The stored 42 is
    // 0x2A.
    const Case cases[] = {
        {"3", true, RGB(199, 237, 204), RGB(255, 255, 160), L"Depend FW"},
        {"1", true, RGB(199, 237, 204), RGB(255, 255, 160), L"0x2A (42)"},
        {"0", false, CLR_DEFAULT, CLR_DEFAULT, L"0x2A (42)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        items();
        Section("Property Config", {{"ShowStyle", c.style}});
        HoldImage(chip, {0x01, 42});
        Run(nullptr, [&](DetailHost& d) {
            EXPECT_EQ(d.Item(0)->GetCellColor(), c.on);
            EXPECT_EQ(d.Item(0)->GetValue(), L"0x2A (42)");
            EXPECT_EQ(d.Item(1)->GetCellColor(), c.off);
            EXPECT_EQ(d.Item(1)->GetValue(), c.offText);
            EXPECT_EQ(d.Item(2)->GetCellColor(), c.on);
            for (int id : {1715, 1716, 1718, 1520})
                EXPECT_EQ(d.Page().GetDlgItem(id)->IsWindowVisible() != FALSE, c.legend) << id;
            EXPECT_EQ(d.Page().GetDlgItemText(1520), L"Depend FW");
        });
    }
}

TEST_F(PropertyPage, AnHx8112FlashImageGetsItsTwoBytesSetWhenViewed) {
    g_pIcTypeIni->m_strIcName = L"HX8112";
    Section("TypeCFF_SM_00", {{"PropName", "x"}});
    HoldImage(chip, std::vector<BYTE>(32, 0));
    // Neither script nor check: opening the page is enough to change the held image, without any
    // edit.
    Run(nullptr, nullptr);
    std::vector<BYTE> expected(32, 0);
    expected[19] = 1;
    expected[27] = 1;
    EXPECT_EQ(Image(chip), expected);
}

TEST_F(PropertyPage, ThePageIsEnabledOnlyWithAValidImageAndNoBusyFlag) {
    Section("TypeCFF_SM_00", {{"PropName", "Delay"}, {"PropAddrMode", "100"}, {"PropMask", "0xFF"}});
    // No image is held yet, so the page is disabled. The item still exists in the grid, but its
    // value is empty.
    Run(nullptr, [](DetailHost& d) {
        EXPECT_FALSE(d.Page().IsWindowEnabled());
        EXPECT_EQ(d.Item(0)->GetValue(), L"");  // nothing to show
    });
    HoldImage(chip, {7});
    Run(nullptr, [](DetailHost& d) {
        EXPECT_TRUE(d.Page().IsWindowEnabled());
        EXPECT_EQ(d.Item(0)->GetValue(), L"0x07 (7)");
        // Either argument being nonzero disables the page. Clearing both enables it again here
        // because a valid image is held.
        d.Page().EnablePage(1, 0);
        EXPECT_FALSE(d.Page().IsWindowEnabled());
        d.Page().EnablePage(0, 1);
        EXPECT_FALSE(d.Page().IsWindowEnabled());
        d.Page().EnablePage(0, 0);
        EXPECT_TRUE(d.Page().IsWindowEnabled());
    });
    TagCheckedChip refusing;  // no tag block: the image check refuses it
    HoldImage(refusing, {7});
    // An image that fails the check is treated like no image at all: the page is disabled and the
    // value stays empty although a byte is there.
    Run(nullptr, [](DetailHost& d) {
        EXPECT_FALSE(d.Page().IsWindowEnabled());
        EXPECT_EQ(d.Item(0)->GetValue(), L"");
    });
}

// ---- Edits ----

class PageEdits : public PropertyPage {
protected:
    void SetUp() override {
        PropertyPage::SetUp();
        // 0: a pick list at byte 0x10 bits 5..4, in force when byte 0x20 bit
        //    2 is set and bit 1 clear (both written by an edit);
        // 1: a typed byte at 0x11; 2: a typed field of five bits at 0x12;
        // 3: options with values in a 16-bit little-endian field at 0x14.
        Section("TypeCFF_SM_00", {{"GroupName", "G"}, {"PropName", "Mode"}, {"PropAddrMode", "100"},
                                  {"PropAddr", "0x10"}, {"PropMask", "0x30"},
                                  {"PropOption_00", "Off"}, {"PropOption_01", "On"}, {"PropOption_02", "Auto"},
                                  {"FunEnableMode", "11"}, {"FunEnableAddr", "0x20"}, {"FunEnableMask", "0x04"},
                                  {"FunFunEnableMode", "12"}, {"FunFunEnableAddr", "0x20"},
                                  {"FunFunEnableMask", "0x02"}});
        Section("TypeCFF_SM_01", {{"GroupName", "G"}, {"PropName", "Delay"}, {"PropAddrMode", "100"},
                                  {"PropAddr", "0x11"}, {"PropMask", "0xFF"}});
        Section("TypeCFF_SM_02", {{"GroupName", "G"}, {"PropName", "Five bits"}, {"PropAddrMode", "100"},
                                  {"PropAddr", "0x12"}, {"PropMask", "0xF8"}});
        Section("TypeCFF_SM_03", {{"GroupName", "G"}, {"PropName", "Speed"}, {"PropAddrMode", "100"},
                                  {"PropAddr", "0x14"}, {"PropMask", "0x0FF0"}, {"DataMode", "22"},
                                  {"PropOption_00", "slow"}, {"DataOption_00", "0x11"},
                                  {"PropOption_01", "fast"}, {"DataOption_01", "0x22"}});
    }
};

TEST_F(PageEdits, AnEditWritesItsFieldAndEnableBitsThenAsksTheDetailDialogToShowThem) {
    struct Case {
        const char* what;
        std::size_t item;
        int option;  // -1: typed
        const wchar_t* text;
        // The byte positions and new values the edit must produce. The first entry has to be the
        // item's own field, because its position is also the one expected in the scroll and
        // highlight requests.
        std::vector<std::pair<int, BYTE>> changed;
        BYTE dataMode;
    };
    // The field is merged into the bits around it. Picking 2 gives 0x0F with 2 shifted left by 4,
    // 0x2F, and the enable byte goes from 0xF3 to 0xF5. Typing 100 into five bits is held at 31,
    // not cut to its low bits: 31 shifted left by 3 is 0xF8, and with the kept 0x07 that makes
    // 0xFF. For the last case, 0x0F0F keeps 0x000F and takes 0x0220, so 0x022F is stored as 0x2F,
    // 0x02.
    const Case cases[] = {
        {"a pick list", 0, 2, nullptr, {{0x10, 0x2F}, {0x20, 0xF5}}, 10},
        {"0x1F", 1, -1, L"0x1F", {{0x11, 0x1F}}, 10},
        {"0X1F is 0", 1, -1, L"0X1F", {{0x11, 0x00}}, 10},
        {"limited to the field", 2, -1, L"100", {{0x12, 0xFF}}, 10},
        {"an option's value", 3, 1, nullptr, {{0x14, 0x2F}, {0x15, 0x02}}, 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every byte starts with some bits set, so an edit that cleared its neighbours or wrote
        // elsewhere would show in the comparison of the whole image.
        std::vector<BYTE> bytes(0x30, 0x0F);
        bytes[0x12] = 0x07;
        bytes[0x20] = 0xF3;  // bit 2 clear, bit 1 set: the edit turns both
        HoldImage(chip, bytes);
        Run([&](DetailHost& d) {
                if (c.option >= 0) {
                    ui::op::PickGridOption(d.Grid(), d.Item(c.item), c.option);
                } else {
                    // Typed text is committed by Enter, whereas a pick needs no key. The key is
                    // queued, so it arrives after the editor has been opened and filled.
                    ui::op::EditGridValue(d.Grid(), d.Item(c.item), c.text);
                    d.Key(VK_RETURN);
                }
            },
            nullptr);
        std::vector<BYTE> expected = bytes;
        for (auto [at, value] : c.changed) expected[static_cast<std::size_t>(at)] = value;
        EXPECT_EQ(Image(chip), expected);
        const WPARAM at = static_cast<WPARAM>(c.changed.front().first);
        // The three requests must come in this order. The highlight's last parameter is the tens
        // digit of the data mode, which matches the width in bytes: 10 gives 1 and 22 gives 2.
        EXPECT_EQ(posts, (std::vector<Post>{{WM_DETAIL_REDRAW, 1, 0},
                                            {WM_DETAIL_SCROLLTO, at, 0},
                                            {WM_DETAIL_HIGHLIGHT, at, c.dataMode / 10}}));
        EXPECT_EQ(g_pIcTypeIni->m_byLastWritePos, 0);
        EXPECT_EQ(hides, 0);  // Enter in the in-place editor only ended the edit
    }
}

TEST_F(PageEdits, WithoutADetailDialogNothingIsPosted) {
    HoldImage(chip, std::vector<BYTE>(0x30, 0));
    Run([](DetailHost& d) {
            // Cleared in the script, when the page is already built, so that only the edit runs
            // without the pointer.
            g_pDetailDlg = nullptr;
            ui::op::PickGridOption(d.Grid(), d.Item(0), 1);
        },
        nullptr);
    EXPECT_TRUE(posts.empty());
    // The edit is still written: position 1 shifted left by 4 is 0x10.
    EXPECT_EQ(Image(chip)[0x10], 0x10);
}

TEST_F(PropertyPage, OptionsOfDataMode10WriteTheirPosition) {
    Section("TypeCFF_SM_00", {{"PropAddrMode", "100"}, {"PropAddr", "0"}, {"PropMask", "0x03"},
                              {"PropOption_00", "first"}, {"PropOption_02", "third key"}});
    HoldImage(chip, {0, 0});
    // The second entry comes from key 02, but its position in the list is 1, and 1 is what gets
    // written.
    Run([](DetailHost& d) { ui::op::PickGridOption(d.Grid(), d.Item(0), 1); }, nullptr);
    EXPECT_EQ(Image(chip)[0], 1);
}

TEST_F(PropertyPage, With256OptionsPositionsAreTheValues) {
    Keys keys{{"PropAddrMode", "100"}, {"PropAddr", "0"}, {"PropMask", "0xFF"}, {"DataMode", "11"}};
    std::vector<std::string> names;
    for (int j = 0; j < 256; ++j) names.push_back(platform::FormatA("%s_%02X", "PropOption", j));
    std::vector<std::string> values;
    for (int j = 0; j < 256; ++j) values.push_back(platform::FormatA("%s_%02X", "DataOption", j));
    for (int j = 0; j < 256; ++j) {
        keys.push_back({names[j].c_str(), "o" + std::to_string(j)});
        // The data value 255 - j never equals j, so position and value disagree for every option.
        // Byte 5 must therefore show "o5" and not "o250", and picking entry 9 must write 9 and not
        // 246. A byte is always below 256, so the lookup by position covers every case.
        keys.push_back({values[j].c_str(), std::to_string(255 - j)});
    }
    Section("TypeCFF_SM_00", keys);
    HoldImage(chip, {5, 0});
    Run([](DetailHost& d) {
            EXPECT_EQ(d.Item(0)->GetValue(), L"o5");
            ui::op::PickGridOption(d.Grid(), d.Item(0), 9);
        },
        nullptr);
    EXPECT_EQ(Image(chip)[0], 9);
}

TEST_F(PropertyPage, AnEnablePositionBeforeTheItemBaseReadsZeroAndWritesNothing) {
    g_nProjectType = EFUSE;
    g_nBusType = USB;
    // The shift by two puts the field at 3 - 2 = 1 and the enable position at 1 - 2 = -1, which
    // lies before the start of the image.
    Section("TypeCEfuse_USB_00", {{"PropAddrMode", "100"}, {"PropAddr", "3"}, {"PropMask", "0xFF"},
                                  {"FunEnableMode", "11"}, {"FunEnableAddr", "1"}, {"FunEnableMask", "0xFF"}});
    Section("Property Config", {{"ShowStyle", "3"}});
    std::vector<BYTE> bytes(8, 0xAA);
    HoldImage(chip, bytes);
    Run([](DetailHost& d) {
            EXPECT_EQ(d.Item(0)->GetValue(), L"Depend FW");  // its bit reads 0
            // The value can be edited although the item shows as not in force. The enable bits
            // would normally be written along with it, but their position is outside the image, so
            // only the field changes.
            ui::op::EditGridValue(d.Grid(), d.Item(0), L"0x12");
            d.Key(VK_RETURN);
        },
        nullptr);
    bytes[1] = 0x12;  // the field only
    EXPECT_EQ(Image(chip), bytes);
}

TEST_F(PropertyPage, PowerSwitchMode0AlsoSetsTheConnectDelay) {
    struct Case {
        int project;
        const char* section;
        int enableAt, delayAt;
    };
    // The two extra positions are two lower for the Efuse type than for the other two. The item's
    // own address stays 0x10 in all three cases, since the bus here is SM.
    const Case cases[] = {{FLASH, "TypeCFF_SM_00", 10, 8}, {EEPROM, "TypeCEE_SM_00", 10, 8},
                          {EFUSE, "TypeCEfuse_SM_00", 8, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        g_nProjectType = c.project;
        g_pIcTypeIni->m_nChipFamily = 1;
        Section(c.section, {{"PropName", "Power_Switch Mode"}, {"PropAddrMode", "100"}, {"PropAddr", "0x10"},
                            {"PropMask", "0x01"}, {"PropOption_00", "Ganged"}, {"PropOption_01", "Individual"}});
        std::vector<BYTE> bytes(0x20, 0xC0);
        // Bit 0 starts set, so picking position 0 is a real change.
        bytes[0x10] = 0xC1;  // shown as "Individual"
        HoldImage(chip, bytes);
        // Queued before Run(), because the message box appears inside the modal loop and needs its
        // reply ready.
        services.Expect({ui::ScriptedServices::Kind::MessageBox, L"USB connect delay time Correct", IDOK, {}, {}});
        Run([](DetailHost& d) { ui::op::PickGridOption(d.Grid(), d.Item(0), 0); }, nullptr);
        bytes[0x10] = 0xC0;
        // Bit 2 is switched on and the bits already set are kept: 0xC0 becomes 0xC4.
        bytes[static_cast<std::size_t>(c.enableAt)] = 0xC4;
        bytes[static_cast<std::size_t>(c.delayAt)] = 0xC0;
        EXPECT_EQ(Image(chip), bytes);
        const auto calls = services.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().caption, L"Cabraflux");
    }
}

TEST_F(PropertyPage, PowerSwitchModeOtherThan0OrOffTheFamilyWritesOnlyItsField) {
    Section("TypeCFF_SM_00", {{"PropName", "Power_Switch Mode"}, {"PropAddrMode", "100"}, {"PropAddr", "0x10"},
                              {"PropMask", "0x01"}, {"PropOption_00", "Ganged"}, {"PropOption_01", "Individual"}});
    struct Case {
        int family;
        BYTE stored;
        int pick;
    };
    // Each case drops one of the two conditions for the extra writes: the first is in the family
    // but picks 1, the second picks 0 but is outside the family.
    for (const Case& c : {Case{1, 0xC0, 1}, Case{0, 0xC1, 0}}) {
        g_pIcTypeIni->m_nChipFamily = c.family;
        std::vector<BYTE> bytes(0x20, 0xC0);
        bytes[0x10] = c.stored;
        HoldImage(chip, bytes);
        Run([&](DetailHost& d) { ui::op::PickGridOption(d.Grid(), d.Item(0), c.pick); }, nullptr);
        // The field is bit 0 alone, so the upper bits of 0xC0 stay as they were.
        bytes[0x10] = static_cast<BYTE>(0xC0 | c.pick);
        EXPECT_EQ(Image(chip), bytes);
    }
}

// ---- The group filter and Find ----

class PageGroups : public PropertyPage {
protected:
    void SetUp() override {
        PropertyPage::SetUp();
        // Groups A (three items) and B (two); A's second item needs byte 0
        // bit 0 set, A's third needs it clear and byte 1 bit 0 clear.
        Section("TypeCFF_SM_00", {{"GroupName", "A"}, {"PropName", "Alpha"}});
        Section("TypeCFF_SM_01", {{"GroupName", "A"}, {"PropName", "Beta"}, {"FunEnableMode", "11"},
                                  {"FunEnableAddr", "0"}, {"FunEnableMask", "1"}});
        Section("TypeCFF_SM_02", {{"GroupName", "A"}, {"PropName", "Gamma"}, {"FunEnableMode", "12"},
                                  {"FunEnableAddr", "0"}, {"FunEnableMask", "1"}, {"FunFunEnableMode", "12"},
                                  {"FunFunEnableAddr", "1"}, {"FunFunEnableMask", "1"}});
        Section("TypeCFF_SM_03", {{"GroupName", "B"}, {"PropName", "Delta"}});
        Section("TypeCFF_SM_04", {{"GroupName", "B"}, {"PropName", "Alphabet"}});
    }
    // One flag per item in load order: Alpha, Beta, Gamma, Delta, Alphabet. Group rows are not
    // included.
    static std::vector<bool> Shown(DetailHost& d) {
        std::vector<bool> shown;
        for (std::size_t p = 0; p < d.Page().m_listItems.size(); ++p) shown.push_back(d.Item(p)->IsVisible());
        return shown;
    }
};

TEST_F(PageGroups, TheFilterShowsTheChosenGroupsItemsThatAreInForce) {
    struct Case {
        std::vector<BYTE> image;
        std::vector<bool> a, b;
    };
    // Beta needs byte 0 bit 0 set; Gamma needs it clear, and byte 1 bit 0 clear as well. The three
    // images thus show Beta, then Gamma, then neither, while group B has no conditions and does
    // not change.
    const Case cases[] = {
        {{0x01, 0x00}, {true, true, false, false, false}, {false, false, false, true, true}},
        {{0x00, 0x00}, {true, false, true, false, false}, {false, false, false, true, true}},
        {{0x00, 0x01}, {true, false, false, false, false}, {false, false, false, true, true}},
    };
    for (const Case& c : cases) {
        HoldImage(chip, c.image);
        Run([](DetailHost& d) { ui::op::Pick(d.Page().m_comboGroup.m_hWnd, 1); },
            [&](DetailHost& d) {
                EXPECT_EQ(Shown(d), c.b);
                EXPECT_FALSE(d.Page().m_grid.GetProperty(0)->IsVisible());
                EXPECT_TRUE(d.Page().m_grid.GetProperty(1)->IsVisible());
                // Setting the selection from code sends no change notification, so the filter has
                // to be applied by hand here. The pick in the script goes by way of the control
                // instead.
                d.Page().m_comboGroup.SetCurSel(0);
                d.Page().ApplyGroupFilter();
                EXPECT_EQ(Shown(d), c.a);
            });
    }
}

TEST_F(PageGroups, WithoutAnImageOnlyItemsAlwaysInForcePassTheFilter) {
    Run(nullptr, [](DetailHost& d) {
        // Gamma is hidden too, although an image of zeros would put it in force, so having no
        // image is not the same as reading zeros. Delta and Alphabet are hidden just because group
        // A is selected.
        EXPECT_EQ(Shown(d), (std::vector<bool>{true, false, false, false, false}));
    });
}

TEST_F(PageGroups, FindSelectsTheNextMatchWrapsAndSwitchesGroups) {
    HoldImage(chip, {0x01, 0x00});
    Run(nullptr, [](DetailHost& d) {
        CDetailPage_1& page = d.Page();
        auto find = [&](const std::wstring& text) {
            // The member is set directly and FindNext() works from it, without the text passing
            // through the search box.
            page.m_strSearch = text;
            page.FindNext();
            return page.m_grid.GetCurSel();
        };
        // Nothing selected: the search starts at the list's first entry.
        EXPECT_EQ(find(L""), d.Item(0));
        EXPECT_EQ(find(L""), d.Item(1));
        // A match in the other group switches the combo box to it.
        EXPECT_EQ(find(L"ALPHAB"), d.Item(4));
        EXPECT_EQ(page.m_comboGroup.GetCurSel(), 1);
        EXPECT_TRUE(d.Item(4)->IsVisible());
        EXPECT_FALSE(d.Item(0)->IsVisible());
        // From the last item round to the first group's.
        EXPECT_EQ(find(L"alpha"), d.Item(0));
        EXPECT_EQ(page.m_comboGroup.GetCurSel(), 0);
        EXPECT_EQ(find(L"nothing"), d.Item(0));  // no match keeps the selection
    });
}

TEST_F(PageGroups, FindScrollsTheGridToTheMatchsRow) {
    // Enough items in one group that the grid scrolls.
    for (int i = 0; i < 40; ++i)
        Section(platform::FormatA("TypeCFF_SM_%02X", 0x10 + i),
                {{"GroupName", "A"}, {"PropName", "Row " + std::to_string(i)}});
    HoldImage(chip, {0x01, 0x00});
    // Find runs in the script rather than in the check, so anything it posts has been handled
    // before the scroll position is read.
    Run([](DetailHost& d) {
            d.Page().m_strSearch = L"Row 30";
            d.Page().FindNext();
        },
        [](DetailHost& d) {
            int low = 0, range = 0;
            d.Page().m_grid.GetScrollRange(SB_VERT, &low, &range);
            // With no scroll range the expected position would be 0 and the comparison would prove
            // nothing.
            ASSERT_GT(range, 0);
            // Row 30 is the group's 34th item, 33 rows after the group row.
            const int items = d.Page().m_grid.GetProperty(0)->GetSubItemsCount();
            // The position is the row's share of the range, in whole numbers, plus one, and capped
            // at the range. The count of 43 includes Gamma, which is hidden. If the range were 43,
            // for example, the result would be 33 * 43 / 43 + 1 = 34.
            EXPECT_EQ(d.Page().m_grid.GetScrollPos(SB_VERT), std::min(range, 33 * range / items + 1));
        });
}

TEST_F(PageGroups, EnterAndF3RunFindAndEnterGoesOnToTheDialog) {
    HoldImage(chip, {0x01, 0x00});
    struct Case {
        const char* what;
        UINT key;
        int hides;
    };
    // Both keys search, but Enter also reaches the dialog, which asks its owner to hide it once;
    // F3 stops at the search.
    const Case cases[] = {{"Enter", VK_RETURN, 1}, {"F3", VK_F3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Run([&](DetailHost& d) {
                ui::op::Type(d.Page().GetDlgItem(CDetailPage_1::IDC_SEARCH)->m_hWnd, L"delta");
                d.Key(c.key);
            },
            [](DetailHost& d) { EXPECT_EQ(d.Page().m_grid.GetCurSel(), d.Item(3)); });
        EXPECT_EQ(hides, c.hides);
    }
}

TEST_F(PageGroups, EnterInTheInPlaceEditorOnlyEndsTheEdit) {
    // Replaces the Alpha section from SetUp() with one that has an address and a mask, so that
    // there is a byte to edit.
    Section("TypeCFF_SM_00", {{"GroupName", "A"}, {"PropName", "Alpha"}, {"PropAddrMode", "100"},
                              {"PropAddr", "2"}, {"PropMask", "0xFF"}});
    HoldImage(chip, {0x01, 0x00, 0x00});
    Run([](DetailHost& d) {
            d.Page().m_strSearch = L"Delta";
            // Puts the text into the search box too, so that a Find set off by Enter would move
            // the selection to Delta and be noticed.
            d.Page().UpdateData(FALSE);
            ui::op::EditGridValue(d.Grid(), d.Item(0), L"7");
            d.Key(VK_RETURN);
        },
        [](DetailHost& d) {
            EXPECT_EQ(d.Page().m_grid.GetCurSel(), d.Item(0));  // no Find moved it
            EXPECT_EQ(d.Page().m_grid.GetEditingProperty(), nullptr);
        });
    EXPECT_EQ(hides, 0);
    EXPECT_EQ(Image(chip)[2], 7);
}

}  // namespace
}  // namespace editortest
