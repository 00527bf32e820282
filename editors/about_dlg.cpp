/*
 * Fills the About dialog with the program version and a fixed notice. The base OnInitDialog runs
 * first, since its data exchange attaches m_notice to the control written to afterwards.
 */
#include "editors/about_dlg.h"

#include "config/shell_globals.h"
#include "platform/format.h"

const wchar_t* const CAboutDlg::kNotice =
    L"  Cabraflux programs and services the firmware of USB hub and USB-PD controllers.\r\n"
    L"  Update only devices you are allowed to change, with firmware made for them.\r\n"
    L"  Keep the device powered and connected until an update has finished.\r\n"
    L"  Keep a copy of the firmware you replace, so it can be put back.";

void CAboutDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_NOTICE, m_notice);
}

BOOL CAboutDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    // The version text is narrow, hence %S in the wide format.
    SetDlgItemText(IDC_VERSION, platform::FormatW(L"Cabraflux Version %S", g_szExeVersion));
    int end = m_notice.GetWindowTextLength();
    // An empty selection at the end makes ReplaceSel append rather than overwrite existing text.
    m_notice.SetSel(end, end);
    m_notice.ReplaceSel(kNotice);
    UpdateData(FALSE);
    return TRUE;
}
