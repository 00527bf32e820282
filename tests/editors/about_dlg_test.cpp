/*
 * Drives the about dialog through a modal run: a shown hook reads its texts or plays one user
 * action, and DoModal's return value tells how the dialog was ended. The hook must be set before
 * DoModal, because that call blocks until the hook's action closes the dialog. It is shared state
 * outside the tests, so they clear it again once DoModal returns.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/shell_globals.h"
#include "config/version_text.h"
#include "editors/about_dlg.h"
#include "platform/ui/operator.h"

namespace {

TEST(AboutDialog, ShowsTheVersionAndFourNoticeLines) {
    GetExeFileVersion(g_szExeVersion, sizeof g_szExeVersion);
    std::wstring version, notice, caption;
    // The lambda holds references to this test's strings, so the hook must be cleared before they
    // go out of scope.
    ui::SetDialogShownHook([&](CDialog& about) {
        caption = about.GetWindowText();
        version = about.GetDlgItemText(CAboutDlg::IDC_VERSION);
        notice = about.GetDlgItemText(CAboutDlg::IDC_NOTICE);
        ui::op::Key(VK_ESCAPE);
    });
    CAboutDlg about;
    EXPECT_EQ(about.DoModal(), IDCANCEL);
    ui::SetDialogShownHook(nullptr);

    EXPECT_EQ(caption, L"About Vantorq");
    EXPECT_EQ(version, L"Cabraflux Version 1.318");
    // Four lines, each opened by two blanks; CR LF after the first three
    // only, so the text does not end in one.
    std::vector<std::wstring> lines;
    std::size_t at = 0;
    // Three separators give three lines here, and the push after the loop adds the fourth; a text
    // ending in CR LF would add an empty line and fail the count of 4.
    for (std::size_t end; (end = notice.find(L"\r\n", at)) != std::wstring::npos; at = end + 2)
        lines.push_back(notice.substr(at, end - at));
    lines.push_back(notice.substr(at));
    ASSERT_EQ(lines.size(), 4u);
    for (const std::wstring& line : lines) {
        EXPECT_EQ(line.rfind(L"  ", 0), 0u) << std::string(line.begin(), line.end());
        EXPECT_NE(line[2], L' ');
        EXPECT_EQ(line.find_first_of(L"\r\n"), std::wstring::npos);
    }
    EXPECT_NE(notice.substr(notice.size() - 2), L"\r\n");
}

TEST(AboutDialog, OkAndTheCloseBoxEndIt) {
    struct Case {
        const char* name;
        void (*act)(CDialog&);
        INT_PTR result;
    };
    const Case cases[] = {
        {"Enter presses OK", [](CDialog&) { ui::op::Key(VK_RETURN); }, IDOK},
        {"a click on OK", [](CDialog& d) { ui::op::Click(d.GetDlgItem(IDOK)->m_hWnd); }, IDOK},
        {"the close box", [](CDialog& d) { ui::op::CloseBox(d.m_hWnd); }, IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::SetDialogShownHook([&](CDialog& d) { c.act(d); });
        CAboutDlg about;
        EXPECT_EQ(about.DoModal(), c.result);
        ui::SetDialogShownHook(nullptr);
    }
}

}  // namespace
