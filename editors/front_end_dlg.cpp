/*
 * Keeps a main window and the single worker behind g_pKovThread in step, from start-up to closing.
 * A derived dialog calls InitSystemMenuAndIcon and StartWorker as it initialises; its requests
 * then travel as thread messages. Both ways of closing meet in OnThreadExit, which ends the modal
 * run.
 */
#include "editors/front_end_dlg.h"

#include "app/kov_thread.h"
#include "config/messages.h"
#include "editors/about_dlg.h"
#include "platform/clock.h"
#include "resources/status_strings.h"

BEGIN_MESSAGE_MAP(CFrontEndDlg, CDialogEx)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_MESSAGE(WM_QUERYDRAGICON, OnQueryDragIcon)
    ON_BN_CLICKED(IDOK, OnOkCancel)
    ON_BN_CLICKED(IDCANCEL, OnOkCancel)
    ON_MESSAGE(WM_THREAD_EXIT, OnThreadExit)
END_MESSAGE_MAP()

CFrontEndDlg::CFrontEndDlg(UINT templateId, CWnd* parent) : CDialogEx(templateId, parent) {}

void CFrontEndDlg::InitSystemMenuAndIcon() {
    if (CMenu* menu = GetSystemMenu(FALSE)) {
        const wchar_t* about = resources::FindTableString(IDS_ABOUTBOX);
        if (about && *about) {
            menu->AppendMenu(CMenu::MF_SEPARATOR);
            menu->AppendMenu(CMenu::MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
}

void CFrontEndDlg::StartWorker() {
    if (!g_pKovThread.load()) StartKovThread();
}

void CFrontEndDlg::PostToWorker(UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is loaded once, so the test and the call use the same value.
    if (CKovThread* worker = g_pKovThread.load()) worker->PostThreadMessage(message, wParam, lParam);
}

void CFrontEndDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // Windows uses the low four bits of a system command id itself, so they are masked off first:
    // 0x12 still counts as 0x10.
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
    } else {
        CDialogEx::OnSysCommand(id, lParam);
    }
}

void CFrontEndDlg::OnPaint() { Default(); }

LRESULT CFrontEndDlg::OnQueryDragIcon(WPARAM, LPARAM) { return m_hIcon; }

void CFrontEndDlg::OnOkCancel() {
    if (!g_pKovThread.load()) {
        PostMessage(WM_THREAD_EXIT, 0, 0);
        return;
    }
    // The flag goes first: a flow busy on the worker can poll it, while the quit message waits in
    // the queue until that flow returns.
    SetStop(1);
    PostQuitToKovThread();
}

void CFrontEndDlg::OnCancel() { CDialogEx::OnCancel(); }

LRESULT CFrontEndDlg::OnThreadExit(WPARAM, LPARAM) {
    Sleep(kThreadExitDelayMs);
    OnCancel();
    return 0;
}
