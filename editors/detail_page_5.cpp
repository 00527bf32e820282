/*
 * Finds the vendor block inside the loaded device image and copies it out to a file or in from
 * one. Creating the dialog posts WM_PAGE_INIT_5, whose handler builds the tooltips, has an
 * existing image checked and sets the buttons. Both transfers ask for a path first and call
 * VendorBlock afterwards, so no image pointer is held while the file dialog is open. A load reads
 * into m_fileData, lets FindFileBlock pick the offset and writes straight into the image memory.
 */
#include "editors/detail_page_5.h"

#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/layout_identity.h"
#include "config/messages.h"
#include "config/paths.h"
#include "engine/dev_flow_factory.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"

namespace {

constexpr const wchar_t* kFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";
constexpr DWORD kVendorInvalid = 41523;
constexpr DWORD kLoadFail = 41530;
constexpr DWORD kShortFile = 256;
constexpr int IDC_DETAIL_LOAD = 1353;
constexpr int IDC_DETAIL_SAVE = 1352;
constexpr WORD kShortSignatures[] = {0x0807, 0x0809, 0x080B, 0x1006, 0x1008, 0x100A};

// Accepts the two tag bytes in either order.
bool TagSignature(BYTE first, BYTE second) {
    return (first == 0x55 && second == 0xAA) || (first == 0xAA && second == 0x55);
}

}  // namespace

BEGIN_MESSAGE_MAP(CDetailPage_5, CPropertyPage)
    ON_MESSAGE(WM_PAGE_INIT_5, OnPageInit)
    ON_BN_CLICKED(IDC_VDR_LOAD, OnBnClickedVdrLoad)
    ON_BN_CLICKED(IDC_STEP2_VDR_LOAD, OnBnClickedVdrLoad)
    ON_BN_CLICKED(IDC_VDR_SAVE, OnBnClickedVdrSave)
    ON_BN_CLICKED(IDC_STEP1_LOAD, OnStep1Load)
    ON_BN_CLICKED(IDC_STEP3_SAVE, OnStep3Save)
END_MESSAGE_MAP()

CDetailPage_5::CDetailPage_5() : CPropertyPage(IDD) {}

CDetailPage_5::~CDetailPage_5() = default;

BOOL CDetailPage_5::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    // Posted rather than called, so the set-up runs from the message loop after this method has
    // returned.
    PostMessage(WM_PAGE_INIT_5, 0, 0);
    return TRUE;
}

BOOL CDetailPage_5::PreTranslateMessage(MSG* msg) {
    // The tooltip exists from OnPageInit on; messages can arrive before that.
    if (m_pToolTip) m_pToolTip->RelayEvent(msg);
    return CPropertyPage::PreTranslateMessage(msg);
}

LRESULT CDetailPage_5::OnPageInit(WPARAM, LPARAM) {
    if (GetSafeHwnd()) {
        m_pToolTip = std::make_unique<CPPToolTip>();
        m_pToolTip->Create(this);
        m_pToolTip->SetDelayTime(TTDT_INITIAL, 1024);
        m_pToolTip->SetDelayTime(TTDT_AUTOPOP, 32768);
        const std::pair<int, DWORD> tips[] = {{IDC_STEP2_VDR_LOAD, 43061}, {IDC_STEP1_LOAD, 43062}, {IDC_STEP3_SAVE, 43063}};
        for (const auto& [id, text] : tips)
            if (CWnd* control = GetDlgItem(id)) m_pToolTip->AddTool(control, detail_edit::StatusText(text));
        // The check locates the vendor area the buttons work on.
        if (detail_edit::ImageExists()) g_pDevFlow->CheckImage(g_pDevFlow->m_pDevImage);
        UpdateData(FALSE);
    }
    EnablePage(0, 0);
    return 0;
}

void CDetailPage_5::EnablePage(int busyA, int busyB) {
    if (!GetSafeHwnd()) return;
    const BOOL on = !busyA && !busyB && detail_edit::ImageValid();
    for (int id : {IDC_VDR_LOAD, IDC_VDR_SAVE, IDC_STEP2_VDR_LOAD, IDC_STEP3_SAVE})
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(on);
    // Step 1 loads an image, so it must stay usable when there is none and the buttons above are
    // disabled.
    if (CWnd* step1 = GetDlgItem(IDC_STEP1_LOAD)) step1->EnableWindow(TRUE);
}

BYTE* CDetailPage_5::VendorBlock() {
    if (!detail_edit::ImageExists() || !g_pDevFlow->m_pDevVendorArea) return nullptr;
    BYTE* image = g_pDevFlow->m_pDevImage;
    const long long length = g_pDevFlow->m_dwDevImageLen;
    // Signed 64-bit arithmetic lets the bounds test below see a negative or oversized base instead
    // of a wrapped one. With a length of 1000, a base of 872 just fits (872 + 128 = 1000) and 873
    // does not.
    long long base = g_pDevFlow->m_pDevVendorArea - image;
    if (g_pIcTypeIni && !g_pIcTypeIni->m_listIniNames.empty()) base += LayoutGetPreOffset();
    // A block that would reach outside the image is no block.
    if (base < 0 || base + kBlockLength > length) return nullptr;
    return image + base;
}

long CDetailPage_5::FindFileBlock(const std::vector<BYTE>& file) {
    const std::size_t length = file.size();
    if (length == 0) return -1;
    if (length <= kShortFile) {
        // The block must lie wholly inside the file before its signature is
        // read.
        if (length < kBlockLength) return -1;
        // A short file is taken as a bare block at offset 0. The first byte is the high one: 08 07
        // gives 0x0807, which is in the list.
        const WORD signature = static_cast<WORD>((file[0] << 8) | file[1]);
        for (WORD s : kShortSignatures)
            if (signature == s) return 0;
        return -1;
    }
    // A longer file is searched backwards from its end in steps of 256, so the last match wins and
    // the grid is counted from the end, not from 0. For 1000 bytes the tries are 744, 488 and 232.
    for (std::size_t at = length - kShortFile;; at -= kShortFile) {
        if (at + kBlockLength <= length && TagSignature(file[at], file[at + 1])) return static_cast<long>(at);
        // The offset is unsigned; stopping here keeps the next subtraction from wrapping below
        // zero.
        if (at < kShortFile) break;
    }
    return -1;
}

void CDetailPage_5::ShowPageError(DWORD id) {
    ui::Services().ShowMessageBox(m_hWnd, detail_edit::StatusText(id), detail_edit::MsgCaption(), MB_OK | MB_ICONERROR);
}

void CDetailPage_5::OnBnClickedVdrSave() {
    CFileDialog dialog(FALSE, L"bin", nullptr, OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY, kFilter, this);
    if (dialog.DoModal() != IDOK) return;
    BYTE* block = VendorBlock();
    if (!block) {
        ShowPageError(kVendorInvalid);
        return;
    }
    const std::wstring path = dialog.GetPathName();
    if (!WriteBinaryFile(path, block, kBlockLength))
        ui::Services().ShowMessageBox(m_hWnd, platform::FormatW(L"Cannot write file %s\n", path),
                                      detail_edit::MsgCaption(), MB_OK | MB_ICONERROR);
}

void CDetailPage_5::OnBnClickedVdrLoad() {
    CFileDialog dialog(TRUE, L"bin", nullptr, OFN_PATHMUSTEXIST | OFN_HIDEREADONLY, kFilter, this);
    if (dialog.DoModal() != IDOK) return;
    BYTE* block = VendorBlock();
    if (!block) {
        ShowPageError(kVendorInvalid);
        return;
    }
    m_fileData.clear();
    m_lFileBlockOffset = -1;
    std::wstring path = dialog.GetPathName();
    if (!path.empty()) {
        MakeAbsolutePath(path);
        if (FileExists(path)) {
            const DWORD length = GetFileLength(path);
            m_fileData.resize(length);
            // An empty or failed read ends as an empty vector, which FindFileBlock answers with
            // -1. A missing file, a bad read and an unknown format therefore share one error
            // message and leave the image untouched.
            if (length == 0 || !ReadFileData(path, m_fileData.data(), length)) m_fileData.clear();
        }
    }
    const long at = FindFileBlock(m_fileData);
    if (at < 0) {
        ShowPageError(kLoadFail);
        return;
    }
    // With an offset of 744, file bytes 746 to 871 land on block bytes 2 to 127.
    m_lFileBlockOffset = at;
    // The image keeps its own two signature bytes.
    std::copy(m_fileData.begin() + at + 2, m_fileData.begin() + at + kBlockLength, block + 2);
    detail_edit::PostToOwner(WM_DATA_CHANGED, 1, 0);
}

void CDetailPage_5::OnStep1Load() {
    // Posted as if the dialog's own button had been clicked, so its handler runs after this one
    // has returned. Without a dialog the click does nothing.
    if (g_pDetailDlg) g_pDetailDlg->PostMessage(WM_COMMAND, MAKEWPARAM(IDC_DETAIL_LOAD, BN_CLICKED), 0);
}

void CDetailPage_5::OnStep3Save() {
    if (g_pDetailDlg) g_pDetailDlg->PostMessage(WM_COMMAND, MAKEWPARAM(IDC_DETAIL_SAVE, BN_CLICKED), 0);
}
