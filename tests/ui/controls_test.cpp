/*
 * Checks the toolkit's controls inside a running dialog: rich text runs, line lookup in an edit, a
 * modeless dialog's moves and states, and fonts. Each test hands Run a dialog and a lambda that
 * drives the controls and copies what it reads into locals of the test. The expectations on those
 * copies come after Run has returned, so anything that lives only as long as the window must be
 * read inside the lambda.
 */
#include <gtest/gtest.h>

#include "tests/ui/ui_fixture.h"

namespace uitest {
namespace {

class Controls : public UiTest {};

// A modeless dialog that writes down where it was moved.
class Modeless : public CTestDlg {
public:
    // Kept in the C++ object, not the window, so the list can still be read after DestroyWindow.
    std::vector<std::pair<int, int>> moves;
    DECLARE_MESSAGE_MAP()
protected:
    void OnMove(int x, int y) { moves.push_back({x, y}); }
};

BEGIN_MESSAGE_MAP(Modeless, CTestDlg)
    ON_WM_MOVE()
END_MESSAGE_MAP()

TEST_F(Controls, RichTextKeepsItsRunsAndAFormatOverPartOfARunSplitsIt) {
    CTestDlg dialog;
    std::vector<CRichEditCtrl::Run> appended, highlighted;
    Run(dialog, [&](CTestDlg& d) {
        CHARFORMAT2W bold;
        // The mask names the fields that count. Later formats set only a colour, so bold and the
        // height of 240 twips (12 points, at 20 twips each) carry over from this default.
        bold.dwMask = CFM_BOLD | CFM_SIZE;
        bold.dwEffects = CFE_BOLD;
        bold.yHeight = 240;
        d.m_log.SetDefaultCharFormat(bold);
        CHARFORMAT2W blue;
        blue.dwMask = CFM_COLOR;
        blue.crTextColor = RGB(0, 0, 255);
        d.m_log.SetSel(-1, -1);
        // With nothing selected, a format applies to the text inserted next. The caret stays
        // behind that text, so the red format below needs no new SetSel.
        d.m_log.SetSelectionCharFormat(blue);
        d.m_log.ReplaceSel(L"PASS\n");
        CHARFORMAT2W red;
        red.dwMask = CFM_COLOR;
        red.crTextColor = RGB(255, 0, 0);
        d.m_log.SetSelectionCharFormat(red);
        d.m_log.ReplaceSel(L"FAIL\n");
        appended = d.m_log.GetRuns();
        // A background over "SS\nFA": two runs split, their other effects kept.
        CHARFORMAT2W mark;
        mark.dwMask = CFM_BACKCOLOR;
        mark.crBackColor = RGB(200, 200, 200);
        // The text is "PASS\nFAIL\n" with each line break counted as one character, so 2 to 7
        // crosses the run boundary at 5 and yields the pieces 0-2, 2-5, 5-7 and 7-10.
        d.m_log.SetSel(2, 7);
        d.m_log.SetSelectionCharFormat(mark);
        highlighted = d.m_log.GetRuns();
    });
    ASSERT_EQ(appended.size(), 2u);
    EXPECT_EQ(appended[0].text, L"PASS\n");
    EXPECT_EQ(appended[0].textColor, RGB(0, 0, 255));
    EXPECT_TRUE(appended[0].bold);
    EXPECT_EQ(appended[0].heightTwips, 240);
    EXPECT_EQ(appended[1].text, L"FAIL\n");
    EXPECT_EQ(appended[1].textColor, RGB(255, 0, 0));

    ASSERT_EQ(highlighted.size(), 4u);
    const wchar_t* texts[] = {L"PA", L"SS\n", L"FA", L"IL\n"};
    const bool marked[] = {false, true, true, false};
    const COLORREF colours[] = {RGB(0, 0, 255), RGB(0, 0, 255), RGB(255, 0, 0), RGB(255, 0, 0)};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(highlighted[i].text, texts[i]) << i;
        EXPECT_EQ(!highlighted[i].autoBackground, marked[i]) << i;
        EXPECT_EQ(highlighted[i].textColor, colours[i]) << i;
        EXPECT_TRUE(highlighted[i].bold) << i;
    }
    EXPECT_EQ(highlighted[1].backColor, RGB(200, 200, 200));
}

TEST_F(Controls, EditLinesAndReplaceAtTheCaret) {
    CTestDlg dialog;
    int lines = 0, second = 0, caretLine = 0, past = 0;
    std::wstring text;
    Run(dialog, [&](CTestDlg& d) {
        auto& log = d.m_log;
        log.SetWindowText(L"one\r\ntwo\r\nthree");
        lines = log.GetLineCount();
        second = log.LineIndex(1);
        past = log.LineIndex(3);
        log.SetSel(6, 6);
        caretLine = log.LineIndex(-1);
        log.ReplaceSel(L"-");
        text = log.GetWindowText();
    });
    EXPECT_EQ(lines, 3);
    EXPECT_EQ(second, 5);
    EXPECT_EQ(past, -1);
    EXPECT_EQ(caretLine, 5);
    EXPECT_EQ(text, L"one\r\nt-wo\r\nthree");
}

TEST_F(Controls, AModelessDialogMovesShowsAndEnablesAsTold) {
    CTestDlg owner;
    Modeless detail;
    RECT child{};
    // Each flag starts as the opposite of what is expected, so the checks fail if the lambda never
    // gets to set it.
    bool shownAtFirst = true, shownLater = false, enabled = true;
    Run(owner, [&](CTestDlg& d) {
        ASSERT_TRUE(detail.Create(IDD_TEST, &d));
        shownAtFirst = detail.IsWindowVisible() != FALSE;  // the template has no WS_VISIBLE
        detail.MoveWindow(500, 40, 300, 200);
        detail.MoveWindow(500, 40, 320, 220);  // a resize only: no WM_MOVE
        detail.ShowWindow(SW_SHOW);
        shownLater = detail.IsWindowVisible() != FALSE;
        detail.EnableWindow(FALSE);
        enabled = detail.IsWindowEnabled() != FALSE;
        detail.GetDlgItem(IDC_RUN)->GetWindowRect(&child);
        detail.DestroyWindow();
    });
    EXPECT_FALSE(shownAtFirst);
    EXPECT_TRUE(shownLater);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(detail.moves, (std::vector<std::pair<int, int>>{{500, 40}}));
    // The button at 135,25 dialog units sits at 203,41 in the dialog
    // (rounded to the nearest pixel).
    EXPECT_EQ(child.left, 500 + 203);
    // By the usual dialog unit rule with a base of 6 by 13 pixels, 135 * 6 / 4 = 202.5 gives 203
    // and 25 * 13 / 8 = 40.6 gives 41.
    EXPECT_EQ(child.top, 40 + 41);
    EXPECT_EQ(detail.m_hWnd, nullptr);
}

TEST_F(Controls, FontsByWeightAndPixelHeight) {
    CTestDlg dialog;
    LOGFONTW before, after;
    Run(dialog, [&](CTestDlg& d) {
        CWnd* button = d.GetDlgItem(IDC_RUN);
        before = button->GetFont();
        RECT r;
        button->GetWindowRect(&r);
        CFont big;
        LOGFONTW f = before;
        f.lfWeight = FW_SEMIBOLD;
        // A negative height asks for the character height, not the cell height. The button is 23
        // pixels high, and -23 / 2 truncates toward zero to -11.
        f.lfHeight = -(r.bottom - r.top) / 2;
        big.CreateFontIndirect(&f);
        button->SetFont(&big);
        // Read while the local font is still in scope.
        after = button->GetFont();
    });
    EXPECT_EQ(before.lfFaceName, L"MS Shell Dlg");
    EXPECT_EQ(before.lfWeight, FW_NORMAL);
    EXPECT_EQ(after.lfWeight, FW_SEMIBOLD);
    EXPECT_EQ(after.lfHeight, -11);  // 14 dialog units are 23 pixels
}

}  // namespace
}  // namespace uitest
