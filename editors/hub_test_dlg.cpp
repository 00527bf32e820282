/*
 * Fills the log of the hub check from texts the worker posts. A click empties the log and posts
 * the request; OnHubTestText then takes over each text, rebuilds m_charFormat and sends it down
 * the verdict path or the plain one. Both paths insert through InsertAtEnd and finish with the
 * optional scroll.
 */
#include "editors/hub_test_dlg.h"

#include "app/kov_thread.h"
#include "config/messages.h"
#include "config/status_broadcast.h"

namespace {

// The verdict's letters without its line feed: "PASS\n" has five characters, of which four are
// coloured.
constexpr int kVerdictLength = 4;
constexpr const wchar_t* kBegin = L"Movanta Hub Check Begin.\r\n";
constexpr const wchar_t* kPass = L"PASS\n";
constexpr const wchar_t* kFail = L"FAIL\n";

}  // namespace

BEGIN_MESSAGE_MAP(CHubTestDlg, CFrontEndDlg)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_DEVICE_READY, OnDeviceReady)
    ON_BN_CLICKED(IDC_TEST, OnBnClickedTest)
    ON_BN_CLICKED(IDC_AUTO_SCROLL, OnBnClickedAutoScroll)
    ON_MESSAGE(WM_HUBTEST_TEXT, OnHubTestText)
END_MESSAGE_MAP()

CHubTestDlg::CHubTestDlg(CWnd* parent) : CFrontEndDlg(IDD, parent) {}

void CHubTestDlg::DoDataExchange(CDataExchange* dx) {
    CFrontEndDlg::DoDataExchange(dx);
    DDX_Control(dx, IDC_LOG, m_log);
    DDX_Check(dx, IDC_AUTO_SCROLL, m_bAutoScroll);
}

BOOL CHubTestDlg::OnInitDialog() {
    CFrontEndDlg::OnInitDialog();
    InitSystemMenuAndIcon();
    m_log.SetReadOnly(TRUE);
    StartWorker();
    return TRUE;
}

void CHubTestDlg::ResetCharFormat() {
    m_charFormat = CHARFORMAT2W{};
    m_charFormat.dwMask = CFM_BOLD | CFM_SIZE | CFM_COLOR | CFM_FACE | CFM_CHARSET | CFM_BACKCOLOR;
    m_charFormat.dwEffects = CFE_BOLD | CFE_AUTOBACKCOLOR;
    m_charFormat.yHeight = kLogHeightTwips;
    m_charFormat.crTextColor = RGB(0, 0, 0);
    m_charFormat.bCharSet = 0;
    m_charFormat.szFaceName.clear();
    m_log.SetDefaultCharFormat(m_charFormat);
}

// An empty selection at the end makes ReplaceSel insert instead of overwrite. The old length is
// the start of the new text: with 40 characters in the log, a verdict's letters are then selected
// as 40 to 44.
int CHubTestDlg::InsertAtEnd(const std::wstring& text) {
    const int end = m_log.GetTextLength();
    m_log.SetSel(end, end);
    m_log.ReplaceSel(text, FALSE);
    return end;
}

void CHubTestDlg::ScrollToEndWhenAsked() {
    // Posted, so the scroll is handled after the current handler has finished with the log.
    if (m_bAutoScroll == 1) m_log.PostMessage(WM_VSCROLL, SB_BOTTOM, 0);
}

void CHubTestDlg::AppendText(const std::wstring& text) {
    if (!IsWindowVisible()) return;
    InsertAtEnd(text);
    ScrollToEndWhenAsked();
}

void CHubTestDlg::AppendResultText(const std::wstring& text) {
    if (!IsWindowVisible()) return;
    const int start = InsertAtEnd(text);
    m_charFormat.crTextColor = text == kFail ? kFailColour : kPassColour;
    m_log.SetSel(start, start + kVerdictLength);
    m_log.SetSelectionCharFormat(m_charFormat);
    ScrollToEndWhenAsked();
}

LRESULT CHubTestDlg::OnHubTestText(WPARAM wParam, LPARAM) {
    // The text is ours from here on and freed on every way out.
    std::unique_ptr<std::wstring> text = TakePostedText(wParam);
    if (!text) return 0;
    ResetCharFormat();
    // The whole text must match, line feed included; "PASS" inside a longer line is appended as
    // plain text.
    if (*text == kPass || *text == kFail) AppendResultText(*text);
    else AppendText(*text);
    UpdateData(FALSE);
    return 0;
}

void CHubTestDlg::OnBnClickedTest() {
    ResetCharFormat();
    // The range 0 to -1 selects everything. Emptying the log and adding the opening line come
    // before the request, so the worker's lines land below them.
    m_log.SetSel(0, -1);
    m_log.ReplaceSel(L"", FALSE);
    AppendText(kBegin);
    PostToWorker(WM_THREAD_HUB_TEST);
}

void CHubTestDlg::OnBnClickedAutoScroll() {
    UpdateData(TRUE);
    if (m_bAutoScroll == 1) m_log.PostMessage(WM_VSCROLL, SB_BOTTOM, 0);
}

void CHubTestDlg::OnDestroy() { UpdateData(TRUE); }
