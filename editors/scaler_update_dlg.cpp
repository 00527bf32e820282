/*
 * Lets the operator load a firmware file and start an update from it, leaving the work to a worker
 * thread and reacting to the messages that come back. PostLoad queues each requested path in
 * m_loads, and OnFileLoaded and OnShowError take paths off the front, so answers must arrive in
 * request order. While m_bBusy is set, the update button acts as Cancel. An update starts only
 * when the loaded path is the shown one and no load is pending; otherwise m_bScalarUpAfterLoad
 * holds it back until the last load answers.
 */
#include "editors/scaler_update_dlg.h"

#include "app/cabraflux_app.h"
#include "app/kov_thread.h"
#include "app/worker_request.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/text_convert.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "resources/status_strings.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";
constexpr const char* kDownloadFileKey = "Download File";

std::wstring TableText(UINT id) {
    const wchar_t* text = resources::FindTableString(id);
    // A std::wstring must not be built from a null pointer, so an unknown id gives empty text.
    return text ? text : L"";
}

}  // namespace

BEGIN_MESSAGE_MAP(CHubScalarUpDlg, CFrontEndDlg)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_DEVICE_READY, OnDeviceReady)
    ON_MESSAGE(WM_SHOW_ERROR, OnShowError)
    ON_MESSAGE(WM_SHOW_ERROR_KEEP, OnShowErrorKeep)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnShowSuccess)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnUpdateProgress)
    ON_MESSAGE(WM_FILE_LOADED, OnFileLoaded)
    ON_BN_CLICKED(IDC_FW1_PATH_BUTTON, OnBnClickedFw1Path)
    ON_BN_CLICKED(IDC_SCALAR_UP, OnBnClickedScalarUp)
END_MESSAGE_MAP()

CHubScalarUpDlg::CHubScalarUpDlg(CWnd* parent) : CFrontEndDlg(IDD, parent) {}

void CHubScalarUpDlg::DoDataExchange(CDataExchange* dx) {
    CFrontEndDlg::DoDataExchange(dx);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Text(dx, IDC_VERSION, m_strVersion);
    DDX_Text(dx, IDC_FW1_PATH, m_strFw1Path);
}

BOOL CHubScalarUpDlg::OnInitDialog() {
    CFrontEndDlg::OnInitDialog();
    InitSystemMenuAndIcon();
    LoadConfig();
    StartWorker();
    // The worker answers this with the WM_DEVICE_READY that sets the
    // caption and loads the configured file.
    PostToWorker(WM_THREAD_INIT);
    return TRUE;
}

void CHubScalarUpDlg::LoadConfig() {
    m_strFw1Path = g_pConfigIni ? AnsiToCString(g_pConfigIni->GetValue(kConfigSection, kDownloadFileKey, "")) : L"";
    // An empty path stays empty, because ApplyButtonRule and OnDeviceReady take that as "no file
    // chosen".
    if (!m_strFw1Path.empty()) MakeAbsolutePath(m_strFw1Path);
}

void CHubScalarUpDlg::SaveConfig() {
    if (g_pConfigIni) g_pConfigIni->SetValue(kConfigSection, kDownloadFileKey, CStringToAnsi(m_strFw1Path));
}

void CHubScalarUpDlg::SetTitle() {
    // The version text is narrow, hence %S.
    SetWindowText(platform::FormatW(L"TypeC%s %S (Movanta %s TypeC)", TableText(42000 + g_nProjectType),
                                    g_szExeVersion, TableText(42020 + g_nBusType)));
}

void CHubScalarUpDlg::ApplyButtonRule() {
    CWnd* button = GetDlgItem(IDC_SCALAR_UP);
    if (!button) return;
    button->EnableWindow(m_strFw1Path.empty() ? FALSE : TRUE);
    button->SetWindowText(m_bBusy ? L"Cancel" : L"Scalar Up");
}

void CHubScalarUpDlg::PostLoad(const std::wstring& path) {
    m_loads.push_back(path);
    WorkerRequestFields fields;
    fields.downloadFilePath = path;
    // Set before the message is posted, since the worker may pick the request up at once.
    SetWorkerRequestFields(fields);
    PostToWorker(WM_THREAD_LOAD_FILE);
}

void CHubScalarUpDlg::ShowStatusBox(WPARAM stringId, const std::wstring& caption, UINT type) {
    ui::Services().ShowMessageBox(m_hWnd, TableText(static_cast<UINT>(stringId)), caption, type);
}

LRESULT CHubScalarUpDlg::OnDeviceReady(WPARAM, LPARAM) {
    CWaitCursor wait;
    SetTitle();
    m_strVersion = L"Ver: N/A";
    // Also puts the path read by LoadConfig into the edit box.
    UpdateData(FALSE);
    m_bBusy = 0;
    ApplyButtonRule();
    if (!m_strFw1Path.empty()) {
        m_bBusy = 1;
        ApplyButtonRule();
        PostLoad(m_strFw1Path);
    }
    return 0;
}

void CHubScalarUpDlg::OnBnClickedFw1Path() {
    CFileDialog open(TRUE, L"bin", nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, kFilter);
    if (open.DoModal() != IDOK) return;
    m_strFw1Path = open.GetPathName();
    UpdateData(FALSE);
    m_bBusy = 1;
    ApplyButtonRule();
    PostLoad(m_strFw1Path);
}

LRESULT CHubScalarUpDlg::OnFileLoaded(WPARAM wParam, LPARAM) {
    if (!m_loads.empty()) {
        // The answer carries no path, so the oldest queued one names the file now loaded.
        m_strLoadedPath = m_loads.front();
        m_loads.pop_front();
    }
    const WORD version = (wParam && g_pDevFlow) ? g_pDevFlow->GetFileImgFwVersion() : 0;
    m_strVersion = wParam ? platform::FormatW(L"Ver: %04X", static_cast<unsigned>(version)) : L"Ver: N/A";
    UpdateData(FALSE);
    PostMessage(WM_UPDATE_PROGRESS, 0, 0);
    // Another load is still on its way and will replace the file image:
    // busy until it answers.
    if (!m_loads.empty()) return 0;
    // The update waits for the load of the file the edit shows; a Cancel
    // meanwhile ends it before anything is written.
    if (m_bScalarUpAfterLoad) {
        m_bScalarUpAfterLoad = false;
        // A Cancel pressed during the load has set the stop flag, and the shown path may no longer
        // be the loaded one. In either case the dialog just becomes idle again.
        if (!IsStop() && m_strLoadedPath == m_strFw1Path) {
            PostToWorker(WM_THREAD_SCALAR_UP);
            return 0;
        }
    }
    m_bBusy = 0;
    ApplyButtonRule();
    return 0;
}

void CHubScalarUpDlg::OnBnClickedScalarUp() {
    if (m_bBusy) {
        // Only asks for a stop; the button stays "Cancel" until an answer clears m_bBusy.
        SetStop(1);
        return;
    }
    m_bBusy = 1;
    ApplyButtonRule();
    // Fetches a path typed into the edit box, so the comparison below sees what the operator sees.
    UpdateData(TRUE);
    // Clears a stop left from an earlier Cancel, which would otherwise make OnFileLoaded drop this
    // update.
    SetStop(0);
    m_dwStartTick = GetTickCount();
    // A load can be pending while the dialog is idle: file B picked during an update is still
    // queued when OnShowSuccess clears m_bBusy. B is then queued again, and the update starts
    // after the second answer.
    if (m_strFw1Path != m_strLoadedPath || !m_loads.empty()) {
        // The file image holds another file (or none), or a load still on
        // its way will replace it: the shown one first.
        m_bScalarUpAfterLoad = true;
        PostLoad(m_strFw1Path);
        return;
    }
    PostToWorker(WM_THREAD_SCALAR_UP);
}

LRESULT CHubScalarUpDlg::OnUpdateProgress(WPARAM wParam, LPARAM) {
    m_progress.SetPos(static_cast<int>(wParam));
    return 0;
}

LRESULT CHubScalarUpDlg::OnShowError(WPARAM wParam, LPARAM) {
    bool loadsLeft = false;
    // Other errors do not answer a load, so they leave the queue alone.
    if (wParam == IDS_LOAD_FILE_FAIL && !m_loads.empty()) {
        // A failed load leaves no file this dialog can name as loaded.
        m_loads.pop_front();
        m_strLoadedPath.clear();
        if (m_loads.empty()) m_bScalarUpAfterLoad = false;
        // Noted before the message box opens, because messages can be handled while it is up and
        // may change the queue.
        loadsLeft = !m_loads.empty();
    }
    std::wstring caption;
    GetMsgCaption(caption);
    ShowStatusBox(wParam, caption, MB_ICONERROR);
    PostMessage(WM_UPDATE_PROGRESS, 0, 0);
    // Busy still while a later load is on its way.
    if (loadsLeft) return 0;
    m_bBusy = 0;
    ApplyButtonRule();
    return 0;
}

LRESULT CHubScalarUpDlg::OnShowErrorKeep(WPARAM wParam, LPARAM) {
    std::wstring caption;
    GetMsgCaption(caption);
    ShowStatusBox(wParam, caption, MB_ICONERROR);
    PostMessage(WM_UPDATE_PROGRESS, 0, 0);
    // Unlike OnShowError this leaves the dialog busy. ApplyButtonRule is not used, as it would
    // enable the button whenever a path is set.
    m_bBusy = 1;
    if (CWnd* button = GetDlgItem(IDC_SCALAR_UP)) {
        button->EnableWindow(FALSE);
        button->SetWindowText(L"Cancel");
    }
    return 0;
}

LRESULT CHubScalarUpDlg::OnShowSuccess(WPARAM wParam, LPARAM) {
    std::wstring caption;
    GetMsgCaption(caption);
    // Taken before the box opens, so the operator's reading time is not counted, but a load the
    // update waited for is. Unsigned subtraction survives a tick wrap: from 0xFFFFFF00 to 0x100 is
    // 512 ms.
    caption += platform::FormatW(L" - %d ms", static_cast<int>(GetTickCount() - m_dwStartTick));
    ShowStatusBox(wParam, caption, MB_OK);
    PostMessage(WM_UPDATE_PROGRESS, 0, 0);
    m_bBusy = 0;
    ApplyButtonRule();
    return 0;
}

void CHubScalarUpDlg::OnDestroy() {
    // The controls still exist at this point, so a path typed but never loaded is saved too.
    UpdateData(TRUE);
    SaveConfig();
}
