/*
 * Implements the dialog that the tests drive: handlers reached through the message map add a line
 * to `events`, and several then call a std::function hook, if one is set, so that a test can act
 * at that moment. The order of the lines is the order of handling, which the tests compare.
 */
#include "tests/ui/test_dialog.h"

#include "editors/about_dlg.h"
#include "platform/clock.h"

namespace uitest {

BEGIN_MESSAGE_MAP(CTestDlg, CDialogEx)
    ON_EN_CHANGE(IDC_NAME, OnNameChange)
    ON_EN_KILLFOCUS(IDC_NAME, OnNameKillFocus)
    ON_BN_CLICKED(IDC_APPLY, OnApply)
    ON_BN_CLICKED(IDC_RUN, OnRun)
    ON_BN_CLICKED(IDC_LOOP, OnLoop)
    ON_CBN_SELCHANGE(IDC_BUS, OnBusChange)
    ON_WM_TIMER()
    ON_WM_SYSCOMMAND()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_TEST_NOTE, OnNote)
    ON_REGISTERED_MESSAGE(AFX_WM_PROPERTYCHANGED_NAME, OnPropertyChanged)
END_MESSAGE_MAP()

void CTestDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Text(dx, IDC_NAME, m_name);
    DDX_Text(dx, IDC_SIZE, m_size);
    DDX_Check(dx, IDC_LOOP, m_loop);
    DDX_CBIndex(dx, IDC_BUS, m_bus);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Control(dx, IDC_GRID, m_grid);
    DDX_Control(dx, IDC_LOG, m_log);
}

BOOL CTestDlg::OnInitDialog() {
    // Goes first: the exchange in the base call binds m_progress, m_grid and m_log to their
    // controls, which onInit may then use.
    CDialogEx::OnInitDialog();
    if (CMenu* menu = GetSystemMenu(FALSE)) {
        menu->AppendMenu(CMenu::MF_SEPARATOR);
        menu->AppendMenu(CMenu::MF_STRING, IDM_ABOUT, L"&About Vantorq...");
    }
    if (useTooltip) {
        m_tooltip.Create(this);
        m_tooltip.SetDelayTime(TTDT_INITIAL, 1024);
        m_tooltip.SetDelayTime(TTDT_AUTOPOP, 32768);
        m_tooltip.AddTool(GetDlgItem(IDC_RUN), L"Runs the update.\nKeep the device connected.");
    }
    if (onInit) onInit(*this);
    return TRUE;
}

BOOL CTestDlg::PreTranslateMessage(MSG* msg) {
    // Relayed ahead of the Enter check, so the tooltip gets the key even when the dialog takes it.
    if (useTooltip) m_tooltip.RelayEvent(msg);
    if (consumeEnter && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        events.push_back("Enter taken");
        return TRUE;
    }
    return CDialogEx::PreTranslateMessage(msg);
}

void CTestDlg::OnOK() {
    // Logged before the base call, so the entry stands ahead of whatever the end of the dialog
    // logs.
    events.push_back("IDOK");
    CDialogEx::OnOK();
}

void CTestDlg::OnCancel() {
    events.push_back("IDCANCEL");
    CDialogEx::OnCancel();
}

void CTestDlg::OnTimer(UINT_PTR id) {
    events.push_back("timer " + std::to_string(id) + " at " + std::to_string(GetTickCount()));
    if (onTimer) onTimer(*this, id);
}

void CTestDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // Windows uses the low four bits of a system command itself, so they are masked off; IDM_ABOUT
    // must have them clear to match.
    if ((id & 0xFFF0) == IDM_ABOUT) {
        CAboutDlg about;
        aboutResult = static_cast<int>(about.DoModal());
        events.push_back("about ended " + std::to_string(aboutResult));
        return;
    }
    CDialogEx::OnSysCommand(id, lParam);
}

LRESULT CTestDlg::OnNote(WPARAM wParam, LPARAM) {
    events.push_back("note " + std::to_string(wParam));
    if (onNote) onNote(*this, wParam);
    return 0;
}

LRESULT CTestDlg::OnPropertyChanged(WPARAM wParam, LPARAM lParam) {
    // lParam carries the changed property and wParam the grid's control id, as in "changed 9009
    // 9000".
    auto* item = reinterpret_cast<CMFCPropertyGridProperty*>(lParam);
    std::string value(item->GetValue().begin(), item->GetValue().end());
    events.push_back("changed " + std::to_string(wParam) + " " + value);
    return 0;
}

}  // namespace uitest
