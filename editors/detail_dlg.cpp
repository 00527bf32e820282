/*
 * Runs the detail editor: a hex view of the device image, a property sheet of setting pages beside
 * it, and buttons that load an image from disk or save it to disk. The image belongs to the shared
 * object g_pDevFlow; the dialog only borrows its pointers, handing them to the hex view afresh at
 * each render. Changes arrive as window messages, whose handlers place the CRC, redraw the bytes
 * and reload the pages. Requests to the main window go out as posted messages, so they are handled
 * after the current handler returns. The pages must exist before anything is enabled, rebuilt or
 * refreshed, and the sheet must go before them.
 */
#include "editors/detail_dlg.h"

#include "app/kov_thread.h"
#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/vendor_info_accessors.h"
#include "engine/dev_flow_factory.h"
#include "engine/image_crc.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";
constexpr const wchar_t* kFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";
constexpr DWORD kCrcPlaces = 26;  // both types' places lie in the last 26 bytes
constexpr DWORD kEfuseBlock = 40;
constexpr DWORD kEfuseChecksumAt = 36;
constexpr DWORD kNotSupported = 41500;
constexpr DWORD kLoadFail = 41530;

// Writes the value lowest byte first, whatever the alignment of the target: 0x11223344 becomes 44
// 33 22 11.
void StoreLe(BYTE* at, DWORD value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

// Each sum starts from zero, so two calls over different ranges don't depend on each other.
DWORD Crc(const BYTE* data, DWORD length) {
    DWORD crc = 0;
    CalcCrcWord(data, static_cast<int>(length), &crc);
    return crc;
}

// Without a loaded ini each key reads as its fallback, so callers need no null check of their own.
int IniInt(const char* key, int fallback) {
    return g_pIcTypeIni ? static_cast<int>(g_pIcTypeIni->GetInt(fallback, kConfigSection, key)) : fallback;
}

void PostToSelfOwner(UINT message, WPARAM wParam) { detail_edit::PostToOwner(message, wParam, 0); }

void ShowWriteFailure(HWND owner, const std::wstring& path) {
    ui::Services().ShowMessageBox(owner, platform::FormatW(L"Cannot write file %s\n", path),
                                  detail_edit::MsgCaption(), MB_OK | MB_ICONERROR);
}

}  // namespace

// Neither type's sum covers the place it is stored in, so placing the CRC again on an unchanged
// image gives the same bytes. An image under 26 bytes is left alone, because length - 26 would
// wrap around; a type other than 1 or 2 changes nothing.
void PlaceImageCrc(BYTE* image, DWORD length, int crcType) {
    if (image == nullptr || length < kCrcPlaces) return;
    if (crcType == 1) {
        // The tail sum must be stored before the head sum, which covers it. With a length of 1024,
        // bytes 22 to 1019 are summed into 1020 to 1023, then bytes 4 to 1023 into 0 to 3.
        StoreLe(image + length - 4, Crc(image + 22, length - 26));
        StoreLe(image, Crc(image + 4, length - 4));
    } else if (crcType == 2) {
        // With a length of 1024, bytes 0 to 997 are summed into 998 to 1001; the 22 bytes after
        // that are outside the sum.
        StoreLe(image + length - 26, Crc(image, length - 26));
    }
}

// ---- The sheet ----

BEGIN_MESSAGE_MAP(CDetailSheet, CPropertySheet)
    ON_WM_CLOSE()
END_MESSAGE_MAP()

void CDetailSheet::OnClose() { PostToSelfOwner(WM_COMMAND, IDC_DETAIL_TOGGLE); }

// ---- The dialog ----

BEGIN_MESSAGE_MAP(CDetailDlg, CDialogEx)
    ON_WM_DESTROY()
    ON_WM_MOVE()
    ON_BN_CLICKED(IDC_LOAD, OnBnClickedLoad)
    ON_BN_CLICKED(IDC_SAVE, OnBnClickedSave)
    ON_CBN_SELCHANGE(IDC_ICTYPE, OnCbnSelchangeIcType)
    ON_MESSAGE(WM_DATA_CHANGED, OnDataChanged)
    ON_MESSAGE(WM_DETAIL_SHOW, OnDetailShow)
    ON_MESSAGE(WM_DETAIL_LINESCROLL, OnLineScroll)
    ON_MESSAGE(WM_DETAIL_SCROLLTO, OnScrollTo)
    ON_MESSAGE(WM_DETAIL_SCROLLBACK, OnScrollBack)
    ON_MESSAGE(WM_DETAIL_SCROLLFWD, OnScrollFwd)
    ON_MESSAGE(WM_DETAIL_HIGHLIGHT, OnHighlight)
    ON_MESSAGE(WM_DETAIL_REDRAW, OnRedraw)
    ON_MESSAGE(WM_DETAIL_REHIGHLIGHT, OnRehighlight)
END_MESSAGE_MAP()

CDetailDlg::CDetailDlg() : CDialogEx(IDD) {}

CDetailDlg::~CDetailDlg() {
    // The global is cleared only if it still names this dialog, so a late destruction can't wipe
    // out a newer one's entry.
    if (g_pDetailDlg == this) g_pDetailDlg = nullptr;
}

BOOL CDetailDlg::Create(CWnd* parent) {
    // Set before the window is created, because OnInitDialog runs inside the base call and code
    // reached from there may already look for the dialog; a failed creation takes it back.
    g_pDetailDlg = this;
    if (!CDialogEx::Create(IDD, parent)) {
        g_pDetailDlg = nullptr;
        return FALSE;
    }
    return TRUE;
}

void CDetailDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_HEXVIEW, m_hexView);
    DDX_Control(dx, IDC_ICTYPE, m_comboIcType);
}

BOOL CDetailDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    CreatePagesAndSheet();
    ShowMembers();
    // EnableAll uses the page pointers unchecked, so it has to follow CreatePagesAndSheet.
    if (GetSafeHwnd()) EnableAll(0, 0);
    return TRUE;
}

// Each object is made only if it is still null, so a second call keeps the existing ones. The
// sheet starts with the first page alone; RebuildPages adds the others according to the chip
// type's settings.
void CDetailDlg::CreatePagesAndSheet() {
    if (!m_pPage1) m_pPage1 = std::make_unique<CDetailPage_1>();
    if (!m_pPage2) m_pPage2 = std::make_unique<CDetailPage_2>();
    if (!m_pPage3) m_pPage3 = std::make_unique<CDetailPage_3>();
    if (!m_pPage4) m_pPage4 = std::make_unique<CDetailPage_4>();
    if (!m_pPage5) m_pPage5 = std::make_unique<CDetailPage_5>();
    if (!m_pPage6) m_pPage6 = std::make_unique<CDetailPage_6>();
    if (!m_pPage7) m_pPage7 = std::make_unique<CDetailPage_7>();
    if (!m_pSheet) {
        m_pSheet = std::make_unique<CDetailSheet>();
        m_pSheet->AddPage(m_pPage1.get());
        m_pSheet->Create(this, WS_VISIBLE);
        // Called by hand to fit the new sheet into the client area, since moves that came before
        // the sheet existed were ignored.
        OnMove(0, 0);
    }
    FillIcTypeCombo();
    if (!m_pToolTip) {
        m_pToolTip = std::make_unique<CPPToolTip>();
        m_pToolTip->Create(this);
        m_pToolTip->SetDelayTime(TTDT_INITIAL, 1024);
        m_pToolTip->SetDelayTime(TTDT_AUTOPOP, 32768);
        m_pToolTip->AddTool(&m_comboIcType, detail_edit::StatusText(kTooltipString));
    }
}

// Offers a choice only when there are at least two ini names; with fewer, the list is left empty
// and disabled.
void CDetailDlg::FillIcTypeCombo() {
    m_comboIcType.ResetContent();
    const int count = g_pIcTypeIni ? static_cast<int>(g_pIcTypeIni->m_listIniNames.size()) : 0;
    if (count < 2) {
        m_comboIcType.EnableWindow(FALSE);
        return;
    }
    for (int n = 0; n < count; ++n) m_comboIcType.AddString(g_pIcTypeIni->GetIniNameAt(n));
    if (CWnd* label = GetDlgItem(IDC_ICTYPE_LABEL)) label->ShowWindow(SW_SHOW);
    m_comboIcType.ShowWindow(SW_SHOW);
    const int current = m_comboIcType.FindStringExact(-1, g_pIcTypeIni->m_strIniName);
    // FindStringExact ignores case, so the text is compared once more to accept only an identical
    // name.
    if (current >= 0 && m_comboIcType.GetLBText(current) == g_pIcTypeIni->m_strIniName) {
        m_comboIcType.SetCurSel(current);
    } else {
        m_comboIcType.SetCurSel(0);
        // SetCurSel sends no selection message, so the fallback name has to be stored here for the
        // setting to agree with what the list shows. The ini itself is not selected again at this
        // point.
        SetIcTypeIniName(m_comboIcType.GetLBText(0));
    }
}

BOOL CDetailDlg::PreTranslateMessage(MSG* msg) {
    if (m_pToolTip) m_pToolTip->RelayEvent(msg);
    return CDialogEx::PreTranslateMessage(msg);
}

void CDetailDlg::ShowMembers() {
    if (m_hexView.GetSafeHwnd()) m_hexView.ShowWindow(SW_SHOW);
}

// Either argument being nonzero means an operation is running and locks the buttons and the
// dialog; both go on to the pages. Save also needs an image to write.
void CDetailDlg::EnableAll(int a, int b) {
    const BOOL idle = !a && !b;
    if (CWnd* load = GetDlgItem(IDC_LOAD)) load->EnableWindow(idle);
    if (CWnd* save = GetDlgItem(IDC_SAVE)) save->EnableWindow(idle && detail_edit::ImageExists());
    EnableWindow(idle);
    m_pPage1->EnablePage(a, b);
    m_pPage2->EnablePage(a, b);
    m_pPage3->EnablePage(a, b);
    m_pPage4->EnablePage(a, b);
    m_pPage5->EnablePage(a, b);
    m_pPage6->EnablePage(a, b);
}

void CDetailDlg::EnableControls(int updateBusy, int downloadBusy) {
    // The main window may report its state before the pages are made or after OnDestroy has
    // dropped them, and EnableAll would then use null pointers.
    if (!GetSafeHwnd() || !m_pPage1) return;
    EnableAll(updateBusy, downloadBusy);
}

void CDetailDlg::RebuildPages() {
    if (!m_pSheet) return;
    while (m_pSheet->GetPageCount() > 1) m_pSheet->RemovePage(1);
    // Each bit brings in one page, in a fixed order: 0x05 gives the first page, then m_pPage2 and
    // m_pPage4, while 0x10 stands for m_pPage7. Pages taken out of the sheet stay alive, as the
    // dialog owns them.
    const DWORD uiType = IniGetUiType();
    if (uiType & 0x01) m_pSheet->AddPage(m_pPage2.get());
    if (uiType & 0x02) m_pSheet->AddPage(m_pPage3.get());
    if (uiType & 0x04) m_pSheet->AddPage(m_pPage4.get());
    if (uiType & 0x08) m_pSheet->AddPage(m_pPage5.get());
    if (uiType & 0x10) m_pSheet->AddPage(m_pPage7.get());

    m_pPage1->OnPageInit();
    m_pPage2->OnPageInit();
    m_pPage3->OnPageInit();
    m_pPage4->OnPageInit();
    m_pPage5->OnPageInit();
    m_pPage6->OnPageInit();
    // A property page has no window until it is first shown, so its ports are loaded only once
    // there are controls to fill.
    if (m_pPage7->GetSafeHwnd() && detail_edit::ImageValid()) m_pPage7->LoadPorts();

    const std::wstring icName = g_pIcTypeIni ? g_pIcTypeIni->m_strIcName : std::wstring();
    m_pSheet->SetTitle(icName.empty() ? std::wstring(L"Detail Config")
                                      : platform::FormatW(L"Detail Config - %s", icName));
    if (g_pKovThread.load() && g_pDevFlow && detail_edit::ImageValid()) RefreshPages();

    m_hexView.m_cf = CHARFORMAT2W{};
    m_hexView.m_cf.dwMask = CFM_BOLD | CFM_FACE | CFM_SIZE | CFM_COLOR | CFM_BACKCOLOR | CFM_CHARSET;
    m_hexView.m_cf.dwEffects = CFE_BOLD | CFE_AUTOBACKCOLOR;
    m_hexView.m_cf.szFaceName = L"Courier New";
    // The height is in twips, twentieths of a point, so 200 is 10 points.
    m_hexView.m_cf.yHeight = 200;
    m_hexView.m_cf.crTextColor = RGB(0, 0, 0);
    m_hexView.m_cf.bCharSet = 0;
    m_hexView.SetDefaultCharFormat(m_hexView.m_cf);
    // Passing false shows the image as it is, without writing a CRC into it.
    RenderImage(false);
}

void CDetailDlg::RefreshPages() {
    m_pPage1->RefreshValues();
    m_pPage2->LoadFromImage();
    m_pPage3->LoadFromImage();
    m_pPage4->LoadFromImage();
    if (m_pPage6->GetSafeHwnd() && detail_edit::ImageValid()) {
        m_pPage6->LoadPorts();
        m_pPage6->EnablePage(0, 0);
    }
    if (m_pPage7->GetSafeHwnd() && detail_edit::ImageValid()) m_pPage7->LoadPorts();
}

void CDetailDlg::PlaceCrc() {
    // Only the low byte of the switch counts, so 256 is off just like 0, and a missing key also
    // means off. The ImageExists test has to come before g_pDevFlow is used below.
    if ((IniInt("Gen CRC", 0) & 0xFF) == 0 || !detail_edit::ImageExists()) return;
    PlaceImageCrc(g_pDevFlow->m_pDevImage, g_pDevFlow->m_dwDevImageLen, IniInt("CRC TYPE", 1));
}

void CDetailDlg::RenderImage(bool placeCrc) {
    // The CRC goes in first so that the bytes shown already include it.
    if (placeCrc) PlaceCrc();
    if (g_pDevFlow) {
        m_hexView.m_pData = g_pDevFlow->m_pDevImage;
        m_hexView.m_pViewStart = g_pDevFlow->m_pDevVendorArea;
        // The length is forced to 0 when there is no image, so the view never gets a size without
        // data.
        m_hexView.m_dwLength = g_pDevFlow->m_pDevImage ? g_pDevFlow->m_dwDevImageLen : 0;
    } else {
        m_hexView.m_pData = nullptr;
        m_hexView.m_pViewStart = nullptr;
        m_hexView.m_dwLength = 0;
    }
    m_hexView.Render();
}

// Every change of the image comes through here or through the redraw
// requests below, so the CRC is placed before each render that may follow
// an edit, and "Save ..." or an update writes an image whose CRC covers it.
LRESULT CDetailDlg::OnDataChanged(WPARAM, LPARAM) {
    if (detail_edit::ImageValid()) {
        RefreshPages();
        // Another image may have come in: the card-reader pages' controls
        // show its values, so the next click starts from them and not from
        // what the last image held.
        for (CLunPage* page : {static_cast<CLunPage*>(m_pPage2.get()), static_cast<CLunPage*>(m_pPage3.get()),
                               static_cast<CLunPage*>(m_pPage4.get())})
            if (page->GetSafeHwnd()) page->UpdateData(FALSE);
    }
    RenderImage(true);
    ShowMembers();
    // Save depends on an image being there, so this is where the first loaded image makes it
    // available.
    if (GetSafeHwnd()) EnableAll(0, 0);
    return 0;
}

LRESULT CDetailDlg::OnRedraw(WPARAM, LPARAM) {
    RenderImage(true);
    RefreshPages();
    ShowMembers();
    return 0;
}

LRESULT CDetailDlg::OnRehighlight(WPARAM, LPARAM) {
    RenderImage(true);
    RefreshPages();
    // Rendering replaces the text, so the last position and mark are put back from the values
    // OnHighlight saved. A row holds 8 bytes: offset 20 gives 20 / 8 + 1 = 3.
    ScrollLines(static_cast<int>(m_dwLastHighlightOffset / 8 + 1));
    m_hexView.Highlight(m_dwLastHighlightOffset, m_dwLastHighlightCount);
    ShowMembers();
    return 0;
}

void CDetailDlg::ScrollLines(int lines) { m_hexView.LineScroll(lines); }

LRESULT CDetailDlg::OnLineScroll(WPARAM wParam, LPARAM) {
    ScrollLines(static_cast<int>(wParam));
    return 0;
}

LRESULT CDetailDlg::OnScrollTo(WPARAM wParam, LPARAM) {
    ScrollLines(static_cast<int>(static_cast<DWORD>(wParam) / 8 + 1));
    return 0;
}

LRESULT CDetailDlg::OnScrollBack(WPARAM wParam, LPARAM) {
    const int c = GetDevImgConfigOffset();
    // The parameter is a distance back from the configuration offset: with the offset at 64 and a
    // distance of 16, 48 >> 3 is 6, so 7 is passed on.
    ScrollLines(((c - static_cast<int>(wParam)) >> 3) + 1);
    return 0;
}

LRESULT CDetailDlg::OnScrollFwd(WPARAM wParam, LPARAM) {
    const int c = GetDevImgConfigOffset();
    // The same distance counted forward: 64 + 16 = 80, 80 >> 3 is 10, so 11 is passed on.
    ScrollLines(((static_cast<int>(wParam) + c) >> 3) + 1);
    return 0;
}

LRESULT CDetailDlg::OnHighlight(WPARAM wParam, LPARAM lParam) {
    // Kept so that OnRehighlight can restore the mark after a redraw.
    m_dwLastHighlightOffset = static_cast<DWORD>(wParam);
    m_dwLastHighlightCount = static_cast<DWORD>(lParam);
    m_hexView.Highlight(m_dwLastHighlightOffset, m_dwLastHighlightCount);
    return 0;
}

LRESULT CDetailDlg::OnDetailShow(WPARAM wParam, LPARAM) {
    const int command = static_cast<int>(wParam);
    if (m_pSheet && m_pSheet->GetSafeHwnd()) m_pSheet->ShowWindow(command);
    ShowWindow(command);
    return 0;
}

void CDetailDlg::OnMove(int, int) {
    Default();
    if (!m_pSheet || !m_pSheet->GetSafeHwnd()) return;
    RECT client;
    GetClientRect(&client);
    const int height = client.bottom - client.top - kBottomSpace;
    // The strip of kBottomSpace below the sheet stays free for the dialog's own controls; a window
    // lower than that gives height 0 rather than a negative one.
    m_pSheet->MoveWindow(client.left, client.top, client.right - client.left, height > 0 ? height : 0);
}

void CDetailDlg::OnBnClickedLoad() {
    CFileDialog dialog(TRUE, L"bin", nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, kFilter, this);
    if (dialog.DoModal() != IDOK) return;
    if (!g_pDevFlow) {
        PostToSelfOwner(WM_SHOW_ERROR, kNotSupported);
        return;
    }
    g_pDevFlow->m_strDevImagePath = dialog.GetPathName();
    if (g_pDevFlow->LoadDevImage()) {
        // The pending edits belonged to the image just replaced, so their flags are dropped before
        // the owner hears of the new data. A failed load leaves them set.
        if (g_pDetailOwner) g_pDetailOwner->ClearChangeFlags();
        PostToSelfOwner(WM_DATA_CHANGED, 1);
    } else {
        PostToSelfOwner(WM_SHOW_ERROR, kLoadFail);
    }
}

void CDetailDlg::OnBnClickedSave() {
    CFileDialog dialog(FALSE, L"bin", nullptr, OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY, kFilter, this);
    if (dialog.DoModal() != IDOK || !detail_edit::ImageExists()) return;
    // The pointers are fetched only after the file dialog has closed, because messages are still
    // handled while it is open and the image may be replaced meanwhile.
    BYTE* image = g_pDevFlow->m_pDevImage;
    const DWORD length = g_pDevFlow->m_dwDevImageLen;
    BYTE* area = g_pDevFlow->m_pDevVendorArea;
    const std::wstring path = dialog.GetPathName();
    int written = 0;
    // An e-fuse block inside a longer image leaves as its 40 bytes, with
    // its checksum byte brought up to date in the image itself.
    if (g_nProjectType == EFUSE && area && area >= image && area + kEfuseBlock <= image + length) {
        // The checksum is 0x5A plus bytes 0 to 35, cut to its low byte: if those bytes add up to
        // 0x1F0, the sum is 0x24A and 0x4A is stored at offset 36.
        DWORD sum = 0x5A;
        for (DWORD i = 0; i < kEfuseChecksumAt; ++i) sum += area[i];
        area[kEfuseChecksumAt] = static_cast<BYTE>(sum);
        written = WriteBinaryFile(path, area, kEfuseBlock);
    } else {
        written = WriteBinaryFile(path, image, length);
    }
    if (!written) ShowWriteFailure(m_hWnd, path);
}

void CDetailDlg::OnCbnSelchangeIcType() {
    const int selected = m_comboIcType.GetCurSel();
    if (selected < 0) return;
    // The name is taken from the entry's text, so the list's order need not match that of the ini
    // names. The steps below build on it in turn: the ini is selected, its settings are read, and
    // the chip object is created from them before the worker is told to start.
    SetIcTypeIniName(m_comboIcType.GetLBText(selected));
    SelectIcTypeIni();
    ReadIcTypeSettings();
    CreateDevFlow();
    if (g_pDetailOwner) g_pDetailOwner->ClearChangeFlags();
    // A pair of memory type and bus the factory builds nothing for has no
    // object to open the device with.
    if (!g_pDevFlow) {
        PostToSelfOwner(WM_SHOW_ERROR, kNotSupported);
        return;
    }
    // The pointer is loaded once into a local, so the null test and the call use the same value.
    if (CKovThread* worker = g_pKovThread.load()) worker->PostThreadMessage(WM_THREAD_INIT, 0, 0);
}

// Enter takes the same way as Escape: the dialog is modeless, so neither may end it through the
// base class; both ask the owner to toggle it.
void CDetailDlg::OnOK() { OnCancel(); }

void CDetailDlg::OnCancel() {
    SetFocus();
    PostToSelfOwner(WM_COMMAND, IDC_DETAIL_TOGGLE);
}

void CDetailDlg::OnDestroy() {
    // The sheet holds plain pointers to the pages, so its window and object must be gone before
    // the pages are freed.
    if (m_pSheet) {
        if (m_pSheet->GetSafeHwnd()) m_pSheet->DestroyWindow();
        m_pSheet.reset();
    }
    m_pPage1.reset();
    m_pPage2.reset();
    m_pPage3.reset();
    m_pPage4.reset();
    m_pPage5.reset();
    m_pPage6.reset();
    m_pPage7.reset();
    m_pToolTip.reset();
    Default();
}
