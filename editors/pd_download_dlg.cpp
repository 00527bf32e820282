/*
 * Runs the update of one or two PD devices as a small state machine on the UI thread. m_waiting
 * names the worker's answer that is due: Start asks for a load, OnFileLoaded turns its answer into
 * a download, and OnShowSuccess starts PD2 or finishes the run, while OnShowError ends it at
 * either stage. Two bit masks hold which devices are wanted and which have been started. Both
 * devices share the one g_pDevFlow object, so SetTarget has to point it at a device before its
 * version read or download.
 */
#include "editors/pd_download_dlg.h"

#include "app/cabraflux_app.h"
#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "app/kov_thread.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/text_convert.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "resources/status_strings.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";
constexpr const wchar_t* kCaptionSuffix = L" V1.0";
constexpr BYTE kPd1Slave = 0xD2;
constexpr BYTE kPd2Slave = 0xCC;

// The EC host of this front end: its SMBus master's registers in the
// memory window at 0xFE800A00 (offsets 0 to 4 and 36), its ports 0x6C and
// 0x68, the block protocol of sub-type 20.
struct EcSetting {
    const char* key;
    // Kept as int: the base address 0xFE800A00 lies above the largest int, so it is held as a
    // negative number with the same 32 bits.
    int value;
};
constexpr EcSetting kEcSettings[] = {
    {"Custom", 0},          {"Channel Enable", 0},   {"Channel IoFlag", 0},     {"Protocol IoFlag", 0},
    {"Status IoFlag", 0},   {"Address IoFlag", 0},   {"Command IoFlag", 0},     {"Data IoFlag", 0},
    {"Count IoFlag", 0},    {"SubType", 20},         {"Channel Value", 0},      {"Channel offset", 0},
    {"Protocol offset", 0}, {"Status offset", 1},    {"Address offset", 2},     {"Command offset", 3},
    {"Data offset", 4},     {"Count offset", 36},    {"CmdPort Address", 0x6C}, {"DataPort Address", 0x68},
    {"Base Address", static_cast<int>(0xFE800A00u)},
};

// The major number sits in bits 8 to 15 and the minor in bits 0 to 7, both printed in decimal:
// 0x010A gives "1.10".
std::wstring VersionText(int version) { return platform::FormatW(L"%d.%d", (version >> 8) & 0xFF, version & 0xFF); }

std::wstring StatusText(WPARAM id) {
    const wchar_t* text = resources::FindTableString(static_cast<std::uint32_t>(id));
    // A missing string becomes an empty one, as a std::wstring must not be built from a null
    // pointer.
    return text ? text : L"";
}

std::wstring Caption() {
    std::wstring caption;
    GetMsgCaption(caption);
    return caption;
}

void PostToWorker(UINT message) {
    if (CKovThread* worker = g_pKovThread.load()) worker->PostThreadMessage(message, 0, 0);
}

}  // namespace

BEGIN_MESSAGE_MAP(CTypeCDownLoadDlg, CDialogEx)
    ON_BN_CLICKED(IDC_UPDATE, OnBnClickedUpdate)
    ON_MESSAGE(WM_FILE_LOADED, OnFileLoaded)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnUpdateProgress)
    ON_MESSAGE(WM_SHOW_ERROR, OnShowError)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnShowSuccess)
    ON_WM_CLOSE()
END_MESSAGE_MAP()

CTypeCDownLoadDlg::CTypeCDownLoadDlg(CWnd* parent) : CDialogEx(IDD, parent) {
    // The bits must agree with the mask OnBnClickedUpdate builds, where PD1 counts 1 and PD2
    // counts 2.
    m_pd1.bit = kPd1, m_pd1.name = L"PD1", m_pd1.slaveAddr = kPd1Slave;
    m_pd2.bit = kPd2, m_pd2.name = L"PD2", m_pd2.slaveAddr = kPd2Slave;
    for (Pd* pd : {&m_pd1, &m_pd2}) {
        // Preset so that the result box has a line even for a device whose version the run does
        // not read.
        pd->line = platform::FormatW(L"%s 0x%02X FwVersion is Unknown!", pd->name, pd->slaveAddr);
        pd->version = L"0.0";
    }
}

CTypeCDownLoadDlg::~CTypeCDownLoadDlg() { m_buttonFont.DeleteObject(); }

void CTypeCDownLoadDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Text(dx, IDC_PD1_VERSION, m_pd1.version);
    DDX_Text(dx, IDC_PD2_VERSION, m_pd2.version);
}

BOOL CTypeCDownLoadDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetIcon(IDI_APPLICATION_ICON, TRUE);
    SetIcon(IDI_APPLICATION_ICON, FALSE);
    m_nBusType = kBusType;
    StartKovThread();
    LoadConfig();
    SetWindowText(GetWindowText() + kCaptionSuffix);
    EnlargeUpdateFont();
    ApplyBusType();
    // The global is read after ApplyBusType, because the host set-up and the version reads below
    // work on the object in place from then on.
    CDevFlow* flow = g_pDevFlow;
    if (flow && (flow->SMHostType == 2 || flow->SMHostType == 3 || flow->SMHostType == 4)) flow->InitBusHost();
    // These reads fill only the version edits; the result lines keep their preset text. Without a
    // flow object both edits show "0.0".
    m_pd1.version = VersionText(ReadPd1Version());
    m_pd2.version = VersionText(ReadPd2Version());
    UpdateData(FALSE);
    return TRUE;
}

void CTypeCDownLoadDlg::LoadConfig() {
    // Without a configuration both paths stay empty, which OnBnClickedUpdate takes as a device
    // that is not wanted.
    if (!g_pConfigIni) return;
    const std::wstring folder = GetExeDirectory();
    m_pd1.path = ConfigPathToLocal(AnsiToCString(g_pConfigIni->GetValue(kConfigSection, "Download File", "")), folder);
    m_pd2.path = ConfigPathToLocal(AnsiToCString(g_pConfigIni->GetValue(kConfigSection, "Download File2", "")), folder);
}

void CTypeCDownLoadDlg::EnlargeUpdateFont() {
    CWnd* button = GetDlgItem(IDC_UPDATE);
    if (!button) return;
    LOGFONTW font = button->GetFont();
    RECT rect{};
    button->GetWindowRect(&rect);
    font.lfWeight = FW_SEMIBOLD;
    // A negative height asks for the character height, not the cell height: a button 60 pixels
    // high gets -30.
    font.lfHeight = -((rect.bottom - rect.top) / 2);
    m_buttonFont.DeleteObject();
    // The button goes on drawing with this font after the call, so the font is a member and not a
    // local.
    if (m_buttonFont.CreateFontIndirect(&font)) button->SetFont(&m_buttonFont);
}

CCusDlgConfig CTypeCDownLoadDlg::BusTypeSettings() const {
    CCusDlgConfig settings;
    settings.m_nBusType = m_nBusType;
    settings.m_byDev1SlaveAddr = m_pd1.slaveAddr;
    settings.m_nDev1SubDevice = m_pd1.subDevMode;
    settings.m_bySubRom1Addr = static_cast<BYTE>(m_pd1.subDevRomAddr);
    settings.m_bySubFlash1Addr = static_cast<BYTE>(m_pd1.subDevFlashAddr);
    settings.m_nSaveResultFile = 0;
    settings.m_nEcTimeoutMs = m_nTimeoutMs;
    settings.m_nEcPollingTimeoutMs = m_nPollingTimeoutMs;
    // The keys have to be ones EcValue knows under "EC Config"; one that yields no slot is passed
    // over silently.
    for (const EcSetting& s : kEcSettings)
        if (int* value = settings.EcValue("EC Config", s.key)) *value = s.value;
    return settings;
}

void CTypeCDownLoadDlg::ApplyBusType() { ApplyBusTypeToNewFlow(BusTypeSettings()); }

// The flow holds one target at a time, and it stays set until the next call: after a version read
// of PD1 the flow still points at PD1.
void CTypeCDownLoadDlg::SetTarget(const Pd& pd) {
    CDevFlow* flow = g_pDevFlow;
    if (!flow) return;
    flow->m_nSlaveAddr = pd.slaveAddr;
    flow->FlashType = m_nFlashType;
    flow->m_dwSMBusDLMode = pd.subDevMode;
    flow->m_nSubDevRomAddr = pd.subDevRomAddr;
    flow->m_nSubDevFlashAddr = pd.subDevFlashAddr;
}

int CTypeCDownLoadDlg::ReadVersion(Pd& pd, bool setLine) {
    CDevFlow* flow = g_pDevFlow;
    if (!flow) return 0;
    SetTarget(pd);
    // Cleared first because the field is shared: a failed read could otherwise return the version
    // of the device read before.
    flow->m_nFwVersion = 0;
    const bool read = flow->ReadFwVersion() != 0;
    const int version = flow->m_nFwVersion;
    if (setLine) {
        const std::wstring head = platform::FormatW(L"%s 0x%02X FwVersion is ", pd.name, pd.slaveAddr);
        // A failed read is tested first, since the running code and version mean something only
        // after a good one. Version 0x0203 at PD1 gives "PD1 0xD2 FwVersion is 2.3".
        if (!read) pd.line = head + L"Unknown!";
        else if (flow->m_byRunningCode == 0) pd.line = head + L"ROM code";
        else pd.line = head + VersionText(version);
        pd.version = VersionText(version);
    }
    return version;
}

int CTypeCDownLoadDlg::ReadPd1Version() { return ReadVersion(m_pd1, false); }

int CTypeCDownLoadDlg::ReadPd2Version() { return ReadVersion(m_pd2, false); }

// A device's run: its file loaded first; its download follows the load's
// answer (OnFileLoaded), so a file that did not load is never written.
void CTypeCDownLoadDlg::Start(Pd& pd) {
    m_byStartedMask |= pd.bit;
    m_pCurrent = &pd;
    // The state is set before the request goes out, as OnFileLoaded ignores an answer in any state
    // but Load.
    m_waiting = Waiting::Load;
    // The load message carries no parameters, so the path has to be in the flow before it is
    // posted.
    if (g_pDevFlow) g_pDevFlow->SetDownloadFilePath(pd.path);
    PostToWorker(WM_THREAD_LOAD_FILE);
}

void CTypeCDownLoadDlg::OnBnClickedUpdate() {
    if (m_waiting != Waiting::Nothing) return;
    GetDlgItem(IDC_UPDATE)->EnableWindow(FALSE);
    SetStop(0);
    // Both files are checked before either device is started, so a missing PD2 file stops the
    // click before PD1 is written.
    for (Pd* pd : {&m_pd1, &m_pd2}) {
        pd->requested = 0;
        if (pd->path.empty()) continue;
        pd->requested = 1;
        if (!FileExists(pd->path)) {
            AfxMessageBox(platform::FormatW(L"Please input correct FW file for %s in config\n", pd->name), MB_OK);
            GetDlgItem(IDC_UPDATE)->EnableWindow(TRUE);
            return;
        }
    }
    // PD1 alone gives 1, PD2 alone 2, both 3; the run is complete when m_byStartedMask reaches the
    // same value.
    m_byTargetMask = static_cast<BYTE>(m_pd1.requested | m_pd2.requested * 2);
    // Nothing configured: no run, and the button stays disabled.
    if (m_byTargetMask == 0) return;
    m_byStartedMask = 0;
    m_dwStartTick = GetTickCount();
    Start(m_pd1.requested ? m_pd1 : m_pd2);
}

LRESULT CTypeCDownLoadDlg::OnFileLoaded(WPARAM, LPARAM) {
    if (m_waiting != Waiting::Load || !m_pCurrent) return 0;
    m_waiting = Waiting::Download;
    // Start hands the flow only the path; the device's address and sub-device settings follow
    // here, ahead of the download.
    SetTarget(*m_pCurrent);
    PostToWorker(WM_THREAD_DOWNLOAD);
    return 0;
}

LRESULT CTypeCDownLoadDlg::OnUpdateProgress(WPARAM wParam, LPARAM) {
    m_progress.SetPos(static_cast<int>(wParam));
    return 0;
}

void CTypeCDownLoadDlg::EndRun() {
    m_waiting = Waiting::Nothing;
    m_pCurrent = nullptr;
    // Posted, so it queues behind progress messages already waiting and the bar ends at zero.
    PostMessage(WM_UPDATE_PROGRESS, 0, 0);
    GetDlgItem(IDC_UPDATE)->EnableWindow(TRUE);
}

// A failure of the load or of the download ends the run: a failed PD1
// never starts PD2.
LRESULT CTypeCDownLoadDlg::OnShowError(WPARAM wParam, LPARAM) {
    // The box is modal and EndRun comes after it, so the button stays disabled until the user has
    // closed the box.
    ui::Services().ShowMessageBox(m_hWnd, StatusText(wParam), Caption(), MB_ICONERROR);
    EndRun();
    return 0;
}

LRESULT CTypeCDownLoadDlg::OnShowSuccess(WPARAM wParam, LPARAM) {
    // A success that arrives while no download is due is ignored.
    if (m_waiting != Waiting::Download) return 0;
    // With both devices wanted, the first success finds 1 against 3 and starts PD2; the second
    // finds 3 against 3 and finishes.
    if (m_byStartedMask != m_byTargetMask) {
        // PD1 is done and PD2 is due: PD1's version once it has restarted.
        Sleep(m_dwVersionWaitMs);
        ReadVersion(m_pd1, true);
        UpdateData(FALSE);
        PostMessage(WM_UPDATE_PROGRESS, 0, 0);
        Start(m_pd2);
        return 0;
    }
    // Taken before the wait below, so PD2's final pause is not counted, though the pause after PD1
    // is. The unsigned difference stays right when the tick count wraps once.
    const std::wstring caption =
        Caption() + platform::FormatW(L" - %d ms", static_cast<int>(GetTickCount() - m_dwStartTick));
    std::wstring text = StatusText(wParam);
    // True for masks 2 and 3, the runs that end with PD2; it gets the same pause before its
    // version read as PD1 had.
    if (m_byStartedMask != kPd1) {
        Sleep(m_dwVersionWaitMs);
        ReadVersion(m_pd2, true);
        UpdateData(FALSE);
    }
    text += L"\r\n" + m_pd1.line + L"\r\n" + m_pd2.line;
    ui::Services().ShowMessageBox(m_hWnd, text, caption, MB_OK);
    EndRun();
    return 0;
}

// Enter, Esc and the close box all end here and differ only in the result: IDOK for Enter,
// IDCANCEL for the other two.
void CTypeCDownLoadDlg::CloseWithWorker(int result) {
    OnCloseWorkerDlg(*this);
    EndDialog(result);
}

void CTypeCDownLoadDlg::OnOK() { CloseWithWorker(IDOK); }

void CTypeCDownLoadDlg::OnCancel() { CloseWithWorker(IDCANCEL); }

void CTypeCDownLoadDlg::OnClose() { CloseWithWorker(IDCANCEL); }
