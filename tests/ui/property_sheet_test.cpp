#include <gtest/gtest.h>

#include "platform/ui/dialog.h"
#include "tests/ui/ui_fixture.h"

namespace uitest {
namespace {

class CountingPage : public CPropertyPage {
public:
    explicit CountingPage(UINT id) : CPropertyPage(id) {}
    int inits = 0;
    BOOL OnInitDialog() override {
        ++inits;
        return CPropertyPage::OnInitDialog();
    }
};

class PropertySheets : public UiTest {};

// A page has a window while it is in a sheet that has one.
TEST_F(PropertySheets, PagesHaveWindowsWhileInASheetThatHasOne) {
    CTestDlg dialog;
    CountingPage first(377), second(100), later(377), never(100);
    CPropertySheet sheet(L"Detail Config - x");
    Run(dialog, [&](CTestDlg& d) {
        sheet.AddPage(&first);
        sheet.AddPage(&second);
        EXPECT_EQ(first.m_hWnd, nullptr);  // the sheet has no window yet
        ASSERT_TRUE(sheet.Create(&d, WS_VISIBLE));
        EXPECT_NE(first.m_hWnd, nullptr);
        EXPECT_NE(second.m_hWnd, nullptr);
        EXPECT_TRUE(first.IsWindowVisible());
        EXPECT_FALSE(second.IsWindowVisible());
        sheet.AddPage(&later);
        EXPECT_NE(later.m_hWnd, nullptr);
        EXPECT_EQ(later.GetDlgItem(1811)->GetParent(), &later);
        sheet.RemovePage(&second);
        EXPECT_EQ(second.m_hWnd, nullptr);
        EXPECT_EQ(sheet.GetPageCount(), 2);
        EXPECT_EQ(sheet.GetPage(1), &later);
        EXPECT_TRUE(sheet.SetActivePage(1));
        EXPECT_FALSE(first.IsWindowVisible());
        EXPECT_TRUE(later.IsWindowVisible());
        sheet.AddPage(&second);  // back again: a new window, initialised again
        EXPECT_NE(second.m_hWnd, nullptr);
    });
    EXPECT_EQ(never.m_hWnd, nullptr);
    EXPECT_EQ(first.inits, 1);
    EXPECT_EQ(second.inits, 2);
    EXPECT_EQ(never.inits, 0);
    // The dialog's end took the sheet and its pages with it.
    EXPECT_EQ(sheet.m_hWnd, nullptr);
    EXPECT_EQ(first.m_hWnd, nullptr);
}

TEST_F(PropertySheets, KeysOnAPageAreTheDialogs) {
    CTestDlg dialog;
    CountingPage page(377);
    CPropertySheet sheet;
    INT_PTR result = Run(dialog, [&](CTestDlg& d) {
        sheet.AddPage(&page);
        sheet.Create(&d);
        ui::op::Focus(page.GetDlgItem(1811)->m_hWnd);
        ui::op::Key(VK_ESCAPE);
    });
    EXPECT_EQ(result, IDCANCEL);
}

}  // namespace
}  // namespace uitest
