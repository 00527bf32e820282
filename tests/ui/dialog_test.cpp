/*
 * Drives the test dialog CTestDlg through its message loop and compares the log it keeps in
 * `events` with what should have been notified. Program calls and the operator's ui::op actions go
 * into the lambda given to Run; the hooks onInit, onTimer, onNote and onDestroy look at the dialog
 * while it lives. Readings go to locals of the test, since the window is gone when Run or DoModal
 * returns. The timer and tooltip tests call DoModal directly and end the dialog from onTimer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/ui/ui_fixture.h"

namespace uitest {
namespace {

using Events = std::vector<std::string>;

class Dialogs : public UiTest {};

TEST_F(Dialogs, ProgramChangesRaiseNothingAndTheOperatorsDo) {
    CTestDlg dialog;
    Run(dialog, [](CTestDlg& d) {
        // From here to SetPos it is the program that acts, moving the focus away and back as well.
        // None of it may reach the log.
        d.SetDlgItemText(IDC_NAME, L"x");
        d.m_name = L"y";
        d.m_loop = 1;
        d.m_bus = 2;
        d.UpdateData(FALSE);
        static_cast<CComboBox*>(d.GetDlgItem(IDC_BUS))->SelectString(-1, L"cc");
        d.GetDlgItem(IDC_APPLY)->SetFocus();
        d.GetDlgItem(IDC_NAME)->SetFocus();
        d.m_grid.AddProperty(new CMFCPropertyGridProperty(L"Group"));
        d.m_progress.SetPos(60);
        ui::op::Type(Item(d, IDC_NAME), L"AB");
        ui::op::Paste(Item(d, IDC_NAME), L"CDE");
        ui::op::Focus(Item(d, IDC_APPLY));
        ui::op::Pick(Item(d, IDC_BUS), 1);
        ui::op::Click(Item(d, IDC_LOOP));
    });
    // Typing AB notifies once per character and the paste of CDE once as a whole, so 2 + 1 = 3
    // changes. Until leaves out the WM_DESTROY that ends the full log.
    EXPECT_EQ(Until(dialog.events), (Events{"EN_CHANGE name", "EN_CHANGE name", "EN_CHANGE name",
                                            "EN_KILLFOCUS name", "CBN_SELCHANGE bus", "BN_CLICKED loop"}));
    // The window is gone; what the dialog took from it before stays.
    EXPECT_EQ(dialog.events.back(), "WM_DESTROY");
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST_F(Dialogs, TheDestroyHandlerStillReadsTheControls) {
    CTestDlg dialog;
    std::wstring atDestroy;
    dialog.onDestroy = [&](CTestDlg& d) { atDestroy = d.GetDlgItemText(IDC_NAME); };
    Run(dialog, [](CTestDlg& d) { ui::op::Type(Item(d, IDC_NAME), L"Download.bin"); });
    EXPECT_EQ(atDestroy, L"Download.bin");
}

TEST_F(Dialogs, DataExchangeReadsWhatTheOperatorLeft) {
    CTestDlg dialog;
    dialog.onNote = [](CTestDlg& d, WPARAM w) {
        if (w == 1) {
            EXPECT_TRUE(d.UpdateData(TRUE));
        }
    };
    Run(dialog, [](CTestDlg& d) {
        ui::op::Type(Item(d, IDC_NAME), L"Hub");
        ui::op::Type(Item(d, IDC_SIZE), L"256");
        ui::op::Click(Item(d, IDC_LOOP));
        ui::op::Pick(Item(d, IDC_BUS), 3);
        // Posted after the input, so that the exchange runs from the dialog's loop and reads what
        // the input left.
        d.PostMessage(WM_TEST_NOTE, 1);
    });
    EXPECT_EQ(dialog.m_name, L"Hub");
    EXPECT_EQ(dialog.m_size, 256u);
    EXPECT_EQ(dialog.m_loop, 1);
    EXPECT_EQ(dialog.m_bus, 3);
}

TEST_F(Dialogs, AnUnsignedNumberThatDoesNotReadShowsThePromptAndKeepsTheMember) {
    // The size edit takes digits only from the keyboard; a paste of text
    // with blanks inside gets through as the digits it holds, so set the
    // text as the program would and exchange.
    services.Expect({ui::ScriptedServices::Kind::MessageBox, std::wstring(kUnsignedIntegerPrompt), IDOK, {}, {}});
    CTestDlg dialog;
    dialog.m_size = 64;
    dialog.onNote = [](CTestDlg& d, WPARAM w) {
        // Notes other than the test's own 1 are passed over, so the exchange and its prompt come
        // once, which is all the script expects.
        if (w != 1) return;
        d.SetDlgItemText(IDC_SIZE, L"12 K");
        EXPECT_FALSE(d.UpdateData(TRUE));
    };
    Run(dialog, [](CTestDlg& d) { d.PostMessage(WM_TEST_NOTE, 1); });
    EXPECT_EQ(dialog.m_size, 64u);
    ASSERT_EQ(services.Calls().size(), 1u);
    EXPECT_EQ(services.Calls()[0].caption, L"Cabraflux");
}

TEST_F(Dialogs, TypingInANumberEditKeepsDigitsAndTheLimitHolds) {
    CTestDlg dialog;
    std::wstring size, name;
    dialog.onNote = [&](CTestDlg& d, WPARAM) {
        size = d.GetDlgItemText(IDC_SIZE);
        name = d.GetDlgItemText(IDC_NAME);
    };
    Run(dialog, [](CTestDlg& d) {
        // With room for four, A to D go in, E and F are refused, and the paste of XY finds no
        // room. Each accepted character notifies, which gives the count of 4 below.
        static_cast<CEdit*>(d.GetDlgItem(IDC_NAME))->SetLimitText(4);
        ui::op::Type(Item(d, IDC_SIZE), L"1a2");
        ui::op::Type(Item(d, IDC_NAME), L"ABCDEF");
        ui::op::Paste(Item(d, IDC_NAME), L"XY");
        d.PostMessage(WM_TEST_NOTE, 1);
    });
    EXPECT_EQ(size, L"12");
    EXPECT_EQ(name, L"ABCD");
    // A refused character or paste changes nothing and notifies nothing.
    EXPECT_EQ(std::count(dialog.events.begin(), dialog.events.end(), "EN_CHANGE name"), 4);
}

TEST_F(Dialogs, PostsRunInTheOrderPostedAndNoPostBecomesACall) {
    CTestDlg dialog;
    Run(dialog, [](CTestDlg& d) {
        d.PostMessage(WM_TEST_NOTE, 1);
        // A bare WM_COMMAND reaches the handler without touching the focus, so no EN_KILLFOCUS
        // stands before "BN_CLICKED apply". The BM_CLICK sent to the other button is a real click
        // and does move it.
        d.PostMessage(WM_COMMAND, MAKEWPARAM(IDC_APPLY, BN_CLICKED));
        d.PostMessage(WM_TEST_NOTE, 2);
        PostMessageW(Item(d, IDC_RUN), BM_CLICK, 0, 0);
        d.PostMessage(WM_TEST_NOTE, 3);
        EXPECT_TRUE(d.events.empty());
    });
    // A click takes the focus: the edit that had it is told.
    EXPECT_EQ(Until(dialog.events),
              (Events{"note 1", "BN_CLICKED apply", "note 2", "EN_KILLFOCUS name", "BN_CLICKED run", "note 3"}));
}

// With a period of 2048 the first calls come at 2048 and 4096. The second sleeps 5000, to 9096,
// while 6144 and 8192 fall due; they make one message, handled at 9096. The next comes a full
// period after that, 9096 + 2048 = 11144, not on the old beat at 10240. The comparison is exact,
// so `start` has to be taken right before SetTimer.
TEST_F(Dialogs, ATimerFiresWhenDueAndNeverTwicePending) {
    CTestDlg dialog;
    DWORD start = 0;
    std::vector<DWORD> fired;
    dialog.onInit = [&](CTestDlg& d) {
        start = GetTickCount();
        d.SetTimer(1, 2048);
    };
    dialog.onTimer = [&](CTestDlg& d, UINT_PTR) {
        fired.push_back(GetTickCount() - start);
        // The second handler takes longer than two periods: only one timer
        // message follows when it returns.
        if (fired.size() == 2) Sleep(5000);
        if (fired.size() == 4) d.EndDialog(IDOK);
    };
    dialog.DoModal();
    EXPECT_EQ(fired, (std::vector<DWORD>{2048, 4096, 9096, 11144}));
}

TEST_F(Dialogs, AKilledTimerStops) {
    CTestDlg dialog;
    int count = 0;
    dialog.onInit = [](CTestDlg& d) {
        d.SetTimer(7, 100);
        d.SetTimer(8, 1000);
    };
    dialog.onTimer = [&](CTestDlg& d, UINT_PTR id) {
        // && stops at a wrong id, so only timer 7 is counted. It reaches 3 at about 300 ms, and
        // timer 8 ends the dialog at 1000 ms, which leaves time for more ticks if KillTimer did
        // not hold.
        if (id == 7 && ++count == 3) d.KillTimer(7);
        if (id == 8) d.EndDialog(IDOK);
    };
    dialog.DoModal();
    EXPECT_EQ(count, 3);
}

// One press of `key` after `setup`, which may be empty. `expected` is the log without its end.
// `result` is IDOK or IDCANCEL when the key closed the dialog, and kEnd when it was still open
// afterwards.
struct KeyCase {
    const char* name;
    std::function<void(CTestDlg&)> setup;
    UINT key;
    Events expected;
    INT_PTR result;
};

// Enter goes to a control that takes it or a PreTranslateMessage that
// takes it; else it presses the focused push button, else the default
// one, else IDOK. Esc is IDCANCEL, as is the close box.
TEST_F(Dialogs, KeysOfTheDialog) {
    const int kEnd = static_cast<int>(kEndNote);
    std::vector<KeyCase> cases = {
        {"Enter on a focused button", [](CTestDlg& d) { ui::op::Focus(Item(d, IDC_APPLY)); }, VK_RETURN,
         {"EN_KILLFOCUS name", "BN_CLICKED apply"}, kEnd},
        {"Enter on an edit, no default button", nullptr, VK_RETURN, {"IDOK"}, IDOK},
        {"Enter on an edit, a default button", [](CTestDlg& d) { d.SetDefID(IDC_RUN); }, VK_RETURN,
         {"BN_CLICKED run"}, kEnd},
        {"Enter on an edit, the default button disabled",
         [](CTestDlg& d) {
             // A disabled default button uses up the key: there is no click and no falling back to
             // IDOK.
             d.SetDefID(IDC_RUN);
             d.GetDlgItem(IDC_RUN)->EnableWindow(FALSE);
         },
         VK_RETURN, {}, kEnd},
        {"Enter under a PreTranslateMessage that takes it", [](CTestDlg& d) { d.consumeEnter = true; }, VK_RETURN,
         {"Enter taken"}, kEnd},
        {"Enter in the grid's in-place editor",
         [](CTestDlg& d) {
             auto* group = new CMFCPropertyGridProperty(L"Power");
             auto* item = new CMFCPropertyGridProperty(L"Voltage", L"5000", L"mV");
             group->AddSubItem(item);
             d.m_grid.AddProperty(group);
             // Leaves 9000 in the open editor for Enter to commit, logged as control 9009 and the
             // new value; the key does not close the dialog as well. The focus loss comes first
             // because the editor takes the focus from the name edit.
             ui::op::EditGridValue(d.m_grid.m_hWnd, item, L"9000");
         },
         VK_RETURN, {"EN_KILLFOCUS name", "changed 9009 9000"}, kEnd},
        {"Esc", nullptr, VK_ESCAPE, {"IDCANCEL"}, IDCANCEL},
        {"Esc in the grid's in-place editor drops the edit",
         [](CTestDlg& d) {
             auto* group = new CMFCPropertyGridProperty(L"Power");
             auto* item = new CMFCPropertyGridProperty(L"Voltage", L"5000", L"mV");
             group->AddSubItem(item);
             d.m_grid.AddProperty(group);
             // The same open edit, but Esc is used up by the editor: neither a change nor IDCANCEL
             // is logged.
             ui::op::EditGridValue(d.m_grid.m_hWnd, item, L"9000");
         },
         VK_ESCAPE, {"EN_KILLFOCUS name"}, kEnd},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTestDlg dialog;
        INT_PTR result = Run(dialog, [&](CTestDlg& d) {
            // Cases without preparation hold nullptr, and calling an empty std::function throws.
            if (c.setup) c.setup(d);
            ui::op::Key(c.key);
        });
        EXPECT_EQ(Until(dialog.events), c.expected);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(Dialogs, TheCloseBoxCancels) {
    CTestDlg dialog;
    INT_PTR result = Run(dialog, [](CTestDlg& d) { ui::op::CloseBox(d.m_hWnd); });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Until(dialog.events), (Events{"IDCANCEL"}));
}

TEST_F(Dialogs, GridEditsNotifyOnlyWhenTheOperatorCommits) {
    CTestDlg dialog;
    CMFCPropertyGridProperty* pick = nullptr;
    CMFCPropertyGridProperty* text = nullptr;
    CMFCPropertyGridProperty* locked = nullptr;
    Run(dialog, [&](CTestDlg& d) {
        auto* group = new CMFCPropertyGridProperty(L"Source PDO");
        pick = new CMFCPropertyGridProperty(L"Type", L"Fixed", L"The supply type", 0);
        pick->AddOption(L"Fixed");
        pick->AddOption(L"Battery");
        pick->AllowEdit(FALSE);
        text = new CMFCPropertyGridProperty(L"Current", L"3000", L"mA", 1);
        locked = new CMFCPropertyGridProperty(L"Voltage", L"5000", L"mV", 2);
        locked->Enable(FALSE);
        group->AddSubItem(pick);
        group->AddSubItem(text);
        group->AddSubItem(locked);
        d.m_grid.AddProperty(group);
        text->SetValue(L"1500");  // the program's: no notification
        ui::op::PickGridOption(d.m_grid.m_hWnd, pick, 1);
        ui::op::EditGridValue(d.m_grid.m_hWnd, pick, L"typed");  // a pick list takes no typing
        ui::op::EditGridValue(d.m_grid.m_hWnd, locked, L"20000");
        // This edit stays open until the focus leaves the grid, so its entry comes last, after the
        // one for option 1, Battery.
        ui::op::EditGridValue(d.m_grid.m_hWnd, text, L"2000");
        ui::op::Focus(Item(d, IDC_NAME));  // leaving the grid commits
    });
    EXPECT_EQ(Until(dialog.events),
              (Events{"EN_KILLFOCUS name", "changed 9009 Battery", "changed 9009 2000"}));
}

TEST_F(Dialogs, PostedScrollsMoveTheGridAndTheRichText) {
    CTestDlg scrolled;
    std::vector<int> gridAt, logAt;
    int range = 0;
    scrolled.onNote = [&](CTestDlg& d, WPARAM) {
        gridAt.push_back(d.m_grid.GetScrollPos(SB_VERT));
        logAt.push_back(d.m_log.GetFirstVisibleLine());
    };
    Run(scrolled, [&](CTestDlg& d) {
        auto* group = new CMFCPropertyGridProperty(L"Items");
        for (int i = 0; i < 20; ++i)
            group->AddSubItem(new CMFCPropertyGridProperty(L"Item " + std::to_wstring(i), L"0", L""));
        d.m_grid.AddProperty(group);
        for (int i = 0; i < 30; ++i) {
            // -1, -1 puts the insertion point at the end, so each line is appended. The line break
            // after the thirtieth leaves an empty 31st.
            d.m_log.SetSel(-1, -1);
            d.m_log.ReplaceSel(L"line " + std::to_wstring(i) + L"\r\n");
        }
        int lo = 0;
        d.m_grid.GetScrollRange(SB_VERT, &lo, &range);
        // The notes stand between the scrolls so that each reading falls after one pair and before
        // the next, which rests on posts being handled in order. For SB_THUMBPOSITION the target,
        // 3, travels in the high word.
        d.m_grid.PostMessage(WM_VSCROLL, SB_BOTTOM);
        d.m_log.PostMessage(WM_VSCROLL, SB_BOTTOM);
        d.PostMessage(WM_TEST_NOTE, 1);
        d.m_grid.PostMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 3));
        d.m_log.PostMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, 3));
        d.PostMessage(WM_TEST_NOTE, 2);
        d.m_grid.PostMessage(WM_VSCROLL, SB_TOP);
        d.m_log.PostMessage(WM_VSCROLL, SB_TOP);
        d.PostMessage(WM_TEST_NOTE, 3);
    });
    // 21 rows in a grid of 162 pixels, 3 rows of which show the description.
    EXPECT_EQ(range, 21 - (162 - 60) / 20);
    // The grid shows (162 - 60) / 20 = 5 whole rows, so its last position is 21 - 5 = 16. The
    // bottom scroll must land there, the next ones at 3 and 0.
    EXPECT_EQ(gridAt, (std::vector<int>{range, 3, 0}));
    // 31 lines (the last one empty) in a control of 10 lines.
    EXPECT_EQ(logAt, (std::vector<int>{31 - 10, 3, 0}));
}

TEST_F(Dialogs, AGridThatFitsHasNoScrollRange) {
    CTestDlg dialog;
    // Starts at -1, so the 0 expected below must have been written by GetScrollRange.
    int range = -1;
    Run(dialog, [&](CTestDlg& d) {
        auto* group = new CMFCPropertyGridProperty(L"Items");
        group->AddSubItem(new CMFCPropertyGridProperty(L"One", L"1", L""));
        d.m_grid.AddProperty(group);
        int lo = 0;
        d.m_grid.GetScrollRange(SB_VERT, &lo, &range);
        d.m_grid.PostMessage(WM_VSCROLL, SB_BOTTOM);
    });
    EXPECT_EQ(range, 0);
}

TEST_F(Dialogs, ATooltipShowsAfterItsDelayAndGoesAfterItsTime) {
    CTestDlg dialog;
    dialog.useTooltip = true;
    std::vector<std::pair<DWORD, std::wstring>> seen;
    DWORD start = 0;
    dialog.onInit = [&](CTestDlg& d) {
        start = GetTickCount();
        ui::op::Hover(Item(d, IDC_RUN));
        // Each pair of times stands 1 ms either side of an edge: 1024, when the tip appears, and
        // 1024 + 32768 = 33792, when it goes. The ids are 100 plus the time, which keeps them
        // apart from ids below 100.
        for (UINT_PTR at : {1023, 1025, 33791, 33793}) d.SetTimer(100 + at, static_cast<UINT>(at));
    };
    dialog.onTimer = [&](CTestDlg& d, UINT_PTR id) {
        // Timers repeat, so without this the one for 1023 would come again at 2046 and add a
        // reading to the list.
        d.KillTimer(id);
        if (id < 100) return;
        seen.push_back({GetTickCount() - start, d.m_tooltip.ShownText()});
        if (seen.size() == 4) d.EndDialog(IDOK);
    };
    dialog.DoModal();
    const std::wstring tip = L"Runs the update.\nKeep the device connected.";
    ASSERT_EQ(seen.size(), 4u);
    // Shown 1024 ms after the mouse came to rest, for 32768 ms.
    EXPECT_EQ(seen[0], (std::pair<DWORD, std::wstring>{1023, L""}));
    EXPECT_EQ(seen[1], (std::pair<DWORD, std::wstring>{1025, tip}));
    EXPECT_EQ(seen[2], (std::pair<DWORD, std::wstring>{33791, tip}));
    EXPECT_EQ(seen[3], (std::pair<DWORD, std::wstring>{33793, L""}));
}

TEST_F(Dialogs, AboutNestsInsideTheDialogAndEndsAlone) {
    CTestDlg dialog;
    std::wstring aboutVersion;
    // The About dialog is a local of the system command handler, so the test has no pointer to it
    // and reads its text through this hook.
    ui::SetDialogShownHook([&](CDialog& shown) {
        if (shown.TemplateId() == 100) aboutVersion = shown.GetDlgItemText(1000);
    });
    Run(dialog, [](CTestDlg& d) {
        ui::op::SystemMenu(d.m_hWnd, IDM_ABOUT);
        ui::op::Key(VK_RETURN);  // read by the About dialog, then active
        d.PostMessage(WM_TEST_NOTE, 1);
    });
    // The 1 is IDOK, from Enter. The note after it shows that the key ended the inner dialog only
    // and the outer one went on.
    EXPECT_EQ(Until(dialog.events), (Events{"about ended 1", "note 1"}));
    EXPECT_EQ(aboutVersion.rfind(L"Cabraflux Version ", 0), 0u);
}

TEST_F(Dialogs, TheSystemMenuHoldsWhatTheDialogAppended) {
    CTestDlg dialog;
    std::size_t items = 0;
    Run(dialog, [&](CTestDlg& d) { items = d.GetSystemMenu(FALSE)->Items().size(); });
    EXPECT_EQ(items, 2u);
}

// A search that begins after `start`, with -1 for the top of the list; `found` is the index of the
// match or CB_ERR.
struct FindCase {
    int start;
    const wchar_t* text;
    int found;
};

TEST_F(Dialogs, ComboSearchIsACaseInsensitivePrefixSearchThatWraps) {
    // Items: "USB", "PCIE", "SM", "CC", then "sm2" and "Smbus" added. The
    // search starts after `start` and goes round.
    const FindCase cases[] = {
        {-1, L"usb", 0}, {-1, L"s", 2}, {2, L"s", 4}, {4, L"s", 5}, {5, L"s", 2},
        {-1, L"SMB", 5}, {-1, L"x", CB_ERR}, {-1, L"", 0}, {3, L"CC", 3},
    };
    // From 2, "s" passes CC and stops at sm2, 4. From 5 it goes round to SM, 2. "CC" from 3 comes
    // back to 3 itself, so the start item is tried last. An empty text matches the first item.
    CTestDlg dialog;
    std::vector<int> found;
    int afterMiss = 0;
    Run(dialog, [&](CTestDlg& d) {
        auto* combo = static_cast<CComboBox*>(d.GetDlgItem(IDC_BUS));
        combo->AddString(L"sm2");
        combo->AddString(L"Smbus");
        for (const FindCase& c : cases) found.push_back(combo->FindString(c.start, c.text));
        combo->SetCurSel(1);
        EXPECT_EQ(combo->SelectString(-1, L"none"), CB_ERR);
        afterMiss = combo->GetCurSel();
        EXPECT_EQ(combo->SelectString(-1, L"smB"), 5);
        EXPECT_EQ(combo->GetCurSel(), 5);
    });
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(found[i], cases[i].found) << i;
    EXPECT_EQ(afterMiss, 1);
    EXPECT_EQ(Until(dialog.events), Events{});
}

}  // namespace
}  // namespace uitest
