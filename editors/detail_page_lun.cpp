/*
 * Keeps the check boxes, LUN count and inquiry texts of three page variants in step with the
 * device image. The constructor's layout value selects the number of columns, the bit positions
 * and the write routine, so one class serves all three. The posted init message fills the LUN
 * combo, loads the image into the members and shows them. After that, OnCommand sends each edit to
 * a handler that pulls the controls into the members, writes the image, and then posts the changed
 * position to the detail dialog. The write position has to be taken after the setters have run.
 */
#include "editors/detail_page_lun.h"

#include <algorithm>
#include <bit>

#include "config/dev_type_info.h"
#include "config/ic_type_ini.h"
#include "config/layout_lun_port.h"
#include "config/messages.h"
#include "config/settings_getters.h"
#include "config/vendor_info_accessors.h"
#include "platform/format.h"

namespace {

constexpr int kColumnCf = 0;
// These two flags share a LUN's config byte with the six card bits 0x01 to 0x20. They belong to
// the Cards and Sockets layouts; in the Packed layout the same bit values stand for card columns.
constexpr BYTE kInUse = 0x80;
constexpr BYTE kSeveral = 0x40;
constexpr DWORD kTooManyCharacters = 41522;

// Page 4's packed bits: byte n holds LUN n's card columns (CF, SM/xD, SD,
// MS); 0 where the layout has no bit. Byte 0 also holds the MAX LUN index
// in its two low bits, and the LUN4 row has no bits at all.
constexpr BYTE kPacked[4][4] = {
    {0x40, 0x20, 0x10, 0x08},
    {0x00, 0x80, 0x40, 0x20},
    {0x00, 0x08, 0x04, 0x02},
    {0x00, 0x08, 0x04, 0x02},
};
constexpr BYTE kPackedIndexMask = 0x03;

// Pads on the right and leaves a longer text uncut.
std::wstring Padded(std::wstring text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), L' ');
    return text;
}

}  // namespace

BEGIN_MESSAGE_MAP(CDetailPage_2, CLunPage)
    ON_MESSAGE(WM_PAGE_INIT_2, OnInit)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CDetailPage_3, CLunPage)
    ON_MESSAGE(WM_PAGE_INIT_3, OnInit)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CDetailPage_4, CLunPage)
    ON_MESSAGE(WM_PAGE_INIT_4, OnInit)
END_MESSAGE_MAP()

CLunPage::CLunPage(UINT templateId, Layout layout, UINT initMessage)
    : CPropertyPage(templateId), m_layout(layout), m_initMessage(initMessage) {
    // The owner arrays have no initialisers in the class. They need kNoOwner here because 0 would
    // name LUN 0 as an owner.
    std::fill(std::begin(m_owner), std::end(m_owner), kNoOwner);
    std::fill(std::begin(m_owner2), std::end(m_owner2), kNoOwner);
}

// Moves all controls in one go, so a handler that calls UpdateData(TRUE) refreshes each member,
// not just the one that changed. m_nMaxLun is a combo index: 0 means one LUN, 4 means five.
void CLunPage::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Text(dx, IDC_VENDOR, m_strVendor);
    DDX_Text(dx, IDC_PRODUCT, m_strProduct);
    DDX_Text(dx, IDC_REVISION, m_strRevision);
    for (int i = 0; i < kLuns; ++i) DDX_Text(dx, IDC_LUN_STRING + i, m_strLun[i]);
    DDX_CBIndex(dx, IDC_MAXLUN, m_nMaxLun);
    DDX_CBIndex(dx, IDC_STRMODE, m_nStrMode);
    for (int lun = 0; lun < kLuns; ++lun)
        for (int column = 0; column < Columns(); ++column) DDX_Check(dx, BoxId(lun, column), m_check[lun][column]);
}

BOOL CLunPage::OnInitDialog() {
    // The Packed page has the same template number as the Cards page. The controls it has no bits
    // or strings for are hidden here, and ShowLunRows must not bring them back.
    if (m_layout == Layout::Packed) {
        for (int lun = 1; lun < kLuns; ++lun)
            if (CWnd* box = GetDlgItem(BoxId(lun, kColumnCf))) box->ShowWindow(SW_HIDE);
        for (int lun = 0; lun < kLuns; ++lun)
            if (CWnd* edit = GetDlgItem(IDC_LUN_STRING + lun)) edit->ShowWindow(SW_HIDE);
    }
    CPropertyPage::OnInitDialog();
    // These widths are the ones UpdateLunLabels pads to and OnInquiryChange reports as written.
    // Change them together.
    const std::pair<int, UINT> limits[] = {{IDC_VENDOR, 8}, {IDC_PRODUCT, 16}, {IDC_REVISION, 4}};
    for (const auto& [id, chars] : limits)
        if (auto* edit = static_cast<CEdit*>(GetDlgItem(id))) edit->SetLimitText(chars);
    for (int lun = 0; lun < kLuns; ++lun)
        if (auto* edit = static_cast<CEdit*>(GetDlgItem(IDC_LUN_STRING + lun))) edit->SetLimitText(16);
    PostMessage(m_initMessage, 0, 0);
    return TRUE;
}

BOOL CLunPage::PreTranslateMessage(MSG* msg) { return CPropertyPage::PreTranslateMessage(msg); }

int CLunPage::LunCount() const {
    const DWORD most = m_layout == Layout::Packed ? 4 : kLuns;
    return static_cast<int>(std::min<DWORD>(IniGetMaxLun(), most));
}

LRESULT CLunPage::OnPageInit(WPARAM, LPARAM) {
    if (GetSafeHwnd()) {
        // The combo must be filled before UpdateData(FALSE) below, which selects by index. The
        // last entry chosen here is a default that the loaded m_nMaxLun replaces.
        if (auto* combo = static_cast<CComboBox*>(GetDlgItem(IDC_MAXLUN))) {
            combo->ResetContent();
            for (int n = 1; n <= LunCount(); ++n) combo->AddString(platform::FormatW(L"%d", n));
            combo->SetCurSel(combo->GetCount() - 1);
        }
    }
    LoadFromImage();
    if (GetSafeHwnd()) UpdateData(FALSE);
    EnablePage(0, 0);
    return 0;
}

void CLunPage::EnablePage(int busyA, int busyB) {
    if (!GetSafeHwnd()) return;
    const BOOL on = !busyA && !busyB && detail_edit::ImageValid();
    EnableWindow(on);
    for (int id : {IDC_VENDOR, IDC_PRODUCT, IDC_REVISION, IDC_MAXLUN, IDC_STRMODE})
        if (CWnd* control = GetDlgItem(id)) control->EnableWindow(on);
    // When the setting is 0 the per-LUN texts can still be read and selected, but not edited.
    const BOOL readOnly = IniGetLunInqProdStr() == 0;
    for (int lun = 0; lun < kLuns; ++lun) {
        if (auto* edit = static_cast<CEdit*>(GetDlgItem(IDC_LUN_STRING + lun))) {
            edit->EnableWindow(on);
            edit->SetReadOnly(readOnly);
        }
        for (int column = 0; column < Columns(); ++column)
            if (CWnd* box = GetDlgItem(BoxId(lun, column))) box->EnableWindow(on);
    }
}

void CLunPage::LoadFromImage() {
    if (!GetSafeHwnd() || !detail_edit::ImageValid()) return;
    m_strVendor = GetDevImgInquiryVendor();
    m_strProduct = GetDevImgInquiryProduct();
    m_strRevision = GetDevImgInquiryRevision();
    for (int i = 0; i < kLuns; ++i) m_strLun[i] = GetDevImgLunProdString(static_cast<BYTE>(i));
    m_nStrMode = GetDevImgLunStrMode() & 0xFF;

    // Both layouts give the index of the highest LUN in use, not a count. Packed stores it
    // directly in two bits. The others are searched from LUN 4 down for the in-use flag: flags on
    // LUNs 0, 1 and 2 give index 2, meaning three LUNs. LUN 0 is not tested, so with no flag on a
    // higher LUN the index stays 0.
    int index = 0;
    if (m_layout == Layout::Packed) {
        index = GetDevImgLunConfig(0, kPackedIndexMask);
    } else {
        for (int lun = 4; lun >= 1 && index == 0; --lun)
            if (GetDevImgLunConfig(static_cast<BYTE>(lun), kInUse)) index = lun;
    }
    // The image may name more LUNs than the settings allow; the index is cut to the last entry of
    // the combo.
    m_nMaxLun = std::min(index, LunCount() - 1);
    ShowLunRows();

    for (int lun = 0; lun < kLuns; ++lun) {
        for (int column = 0; column < kMaxColumns; ++column) m_check[lun][column] = 0;
        const BYTE l = static_cast<BYTE>(lun);
        switch (m_layout) {
        // SD and MS each have two bits, one for the first LUN serving the card and one for a
        // second. Either bit ticks the box: 0x14 is 0x04 or 0x10, and 0x28 is 0x08 or 0x20.
        // WriteLunConfig splits them again.
        case Layout::Cards:
            m_check[lun][0] = GetDevImgLunConfig(l, 0x01) ? 1 : 0;
            m_check[lun][1] = GetDevImgLunConfig(l, 0x02) ? 1 : 0;
            m_check[lun][2] = GetDevImgLunConfig(l, 0x14) ? 1 : 0;
            m_check[lun][3] = GetDevImgLunConfig(l, 0x28) ? 1 : 0;
            break;
        case Layout::Sockets:
            for (int column = 0; column < 6; ++column)
                m_check[lun][column] = GetDevImgLunConfig(l, static_cast<BYTE>(1u << column)) ? 1 : 0;
            break;
        case Layout::Packed:
            // The bit table has four rows, so LUN 4 must not be looked up and keeps its boxes
            // clear.
            if (lun >= 4) break;
            for (int column = 0; column < 4; ++column)
                if (kPacked[lun][column]) m_check[lun][column] = GetDevImgLunConfig(l, kPacked[lun][column]) ? 1 : 0;
            break;
        }
    }
    UpdateLunLabels();
}

void CLunPage::UpdateLunLabels() {
    const bool layout = g_pIcTypeIni && g_pIcTypeIni->FindSection("Vendor Info S2") >= 0;
    for (int lun = 0; lun < kLuns; ++lun) {
        std::wstring product = Padded(m_strProduct, 16);
        const BYTE mode = static_cast<BYTE>(m_nStrMode);
        if (layout) LayoutGetModeLunString(mode, static_cast<BYTE>(lun), product);
        else if (g_pDevTypeInfo) g_pDevTypeInfo->GetModeLunString(mode, static_cast<BYTE>(lun), product);
        const std::wstring& own = m_strLun[lun];
        // A LUN's own text replaces the tail of the 16-character product text. With an own text of
        // "-SD" the first 13 characters stay and "-SD" fills the last three; a text as long as the
        // product text replaces it whole.
        if (!own.empty()) product = product.substr(0, product.size() - std::min(product.size(), own.size())) + own;
        SetDlgItemText(IDC_LUN_LABEL + lun,
                       platform::FormatW(L"%s %s %s", Padded(m_strVendor, 8), product, Padded(m_strRevision, 4)));
    }
}

void CLunPage::ShowLunRows() {
    for (int lun = 0; lun < kLuns; ++lun) {
        const int show = m_nMaxLun >= lun ? SW_SHOW : SW_HIDE;
        for (int id : {IDC_ROW_LABEL + lun, IDC_LUN_LABEL + lun})
            if (CWnd* control = GetDlgItem(id)) control->ShowWindow(show);
        if (m_layout != Layout::Packed)
            if (CWnd* edit = GetDlgItem(IDC_LUN_STRING + lun)) edit->ShowWindow(show);
        for (int column = 0; column < Columns(); ++column) {
            // OnInitDialog hid these boxes because the layout has no bit for them. Without the
            // skip, the ShowWindow below would make them visible again.
            if (m_layout == Layout::Packed && column == kColumnCf && lun > 0) continue;
            if (CWnd* box = GetDlgItem(BoxId(lun, column))) box->ShowWindow(show);
        }
    }
}

BOOL CLunPage::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(static_cast<DWORD>(wParam));
    const WORD code = HIWORD(static_cast<DWORD>(wParam));
    if (code == BN_CLICKED && id >= IDC_BOX && id < IDC_BOX + 10 * kLuns) {
        // Reverses BoxId: 1423 is 22 past IDC_BOX, hence LUN 2, column 2. The ID range is wider
        // than the boxes in use, so the column is checked too. ID 1450, the first LUN label, comes
        // out as LUN 4, column 9 and goes on to the base class.
        const int lun = (id - IDC_BOX) / 10, column = (id - IDC_BOX) % 10;
        if (column < Columns()) {
            OnBox(lun, column);
            return TRUE;
        }
    }
    if (code == CBN_SELCHANGE && id == IDC_MAXLUN) return OnMaxLunChange(), TRUE;
    if (code == CBN_SELCHANGE && id == IDC_STRMODE) return OnStrModeChange(), TRUE;
    if (code == EN_CHANGE && (id == IDC_VENDOR || id == IDC_PRODUCT || id == IDC_REVISION))
        return OnInquiryChange(id), TRUE;
    if (code == EN_CHANGE && id >= IDC_LUN_STRING && id < IDC_LUN_STRING + kLuns)
        return OnLunStringChange(id - IDC_LUN_STRING), TRUE;
    return CPropertyPage::OnCommand(wParam, lParam);
}

// Limits how many LUNs may have a column ticked: one normally, two for SD and MS in the Cards
// layout. m_owner holds the LUN ticked last and m_owner2 the one before it. It changes the members
// alone; the caller must read the controls before and show them again after.
void CLunPage::ApplyColumnRule(int lun, int column) {
    const BYTE clicked = static_cast<BYTE>(lun);
    if (!TwoLunColumn(column)) {
        if (m_check[lun][column]) {
            for (int l = 0; l < kLuns; ++l) m_check[l][column] = 0;
            m_check[lun][column] = 1;
            m_owner[column] = clicked;
        } else if (m_owner[column] == clicked) {
            m_owner[column] = kNoOwner;
        }
        return;
    }
    if (m_check[lun][column]) {
        // The most recent earlier owner stays and an older one is dropped. Ticking SD on LUNs 0, 1
        // and 2 in turn leaves 0; then 0 and 1; then 1 and 2. If LUN 2 is then unticked and LUN 3
        // ticked, m_owner is empty, so LUN 1 is kept from m_owner2 and the result is 1 and 3.
        const BYTE kept = m_owner[column] != kNoOwner ? m_owner[column] : m_owner2[column];
        if (m_owner[column] != kNoOwner) m_owner2[column] = m_owner[column];
        m_owner[column] = clicked;
        for (int l = 0; l < kLuns; ++l) m_check[l][column] = 0;
        // kNoOwner is 255, so this test also keeps an empty owner from being used as an index.
        if (kept < kLuns) m_check[kept][column] = 1;
        m_check[lun][column] = 1;
    } else {
        if (m_owner2[column] == clicked) m_owner2[column] = kNoOwner;
        if (m_owner[column] == clicked) m_owner[column] = kNoOwner;
    }
}

void CLunPage::WriteLunConfig() {
    const int count = LunCount();
    // The first pass looks at all the LUNs before anything is written, because a LUN's SD or MS
    // bit depends on whether a lower LUN has the same card.
    bool several[kLuns] = {};
    int firstSd = -1, firstMs = -1;
    for (int lun = 0; lun < count; ++lun) {
        int ticked = 0;
        for (int column = 0; column < Columns(); ++column) ticked += m_check[lun][column] ? 1 : 0;
        several[lun] = ticked > 1;
        if (m_check[lun][2] && firstSd < 0) firstSd = lun;
        if (m_check[lun][3] && firstMs < 0) firstMs = lun;
    }
    for (int lun = 0; lun < count; ++lun) {
        const BYTE l = static_cast<BYTE>(lun);
        BYTE bits[6];
        if (m_layout == Layout::Cards) {
            bits[0] = m_check[lun][0] ? 1 : 0;
            bits[1] = m_check[lun][1] ? 1 : 0;
            // The lowest LUN with SD gets bit 2 and another one gets bit 4; MS uses bits 3 and 5
            // in the same way. SD ticked on LUNs 1 and 3 gives 0x04 in LUN 1's byte and 0x10 in
            // LUN 3's.
            bits[2] = m_check[lun][2] && lun == firstSd ? 1 : 0;
            bits[3] = m_check[lun][3] && lun == firstMs ? 1 : 0;
            bits[4] = m_check[lun][2] && lun != firstSd ? 1 : 0;
            bits[5] = m_check[lun][3] && lun != firstMs ? 1 : 0;
        } else {
            for (int b = 0; b < 6; ++b) bits[b] = m_check[lun][b] ? 1 : 0;
        }
        for (int b = 0; b < 6; ++b) SetDevImgLunConfig(l, static_cast<BYTE>(1u << b), bits[b]);
        SetDevImgLunConfig(l, kInUse, lun <= m_nMaxLun ? 1 : 0);
    }
    // Runs from the highest LUN down, so LUN 0's byte is the last one this loop writes.
    for (int lun = count - 1; lun >= 0; --lun) SetDevImgLunConfig(static_cast<BYTE>(lun), kSeveral, several[lun] ? 1 : 0);
    bool allCombo = false;
    // A LUN above the chosen maximum keeps its card bits but does not count towards combo mode.
    for (int lun = 0; lun < count; ++lun) allCombo = allCombo || (lun <= m_nMaxLun && several[lun]);
    SetDevImgAllComboMode(allCombo ? 1 : 0);
}

void CLunPage::WritePacked() {
    for (int lun = 3; lun >= 0; --lun)
        for (int column = 0; column < 4; ++column)
            if (kPacked[lun][column])
                SetDevImgLunConfig(static_cast<BYTE>(lun), kPacked[lun][column], m_check[lun][column] ? 1 : 0);
    // Here combo mode follows from having more than one LUN, whatever cards are ticked.
    // OnMaxLunChange applies the same rule for this layout.
    SetDevImgAllComboMode(m_nMaxLun > 0 ? 1 : 0);
}

void CLunPage::OnBox(int lun, int column) {
    UpdateData(TRUE);
    // Ticking one box can clear others in its column, so the rule runs between reading the
    // controls and showing them, and the write that follows covers all LUNs.
    ApplyColumnRule(lun, column);
    UpdateData(FALSE);
    if (m_layout == Layout::Packed) WritePacked();
    else WriteLunConfig();
    const DWORD pos = detail_edit::TakeLastWritePos();
    detail_edit::PostShowWrite(pos, GetDevImgLunAddr(static_cast<BYTE>(lun)), 1);
}

// Works from the image's byte, not the ticks. In the Cards layout the two SD bits count as one
// card, as do the two MS bits: 0x14 is one card, while 0x05 is CF and SD and so several.
bool CLunPage::ServesSeveral(BYTE lun) const {
    const BYTE config = GetDevImgLunConfig(lun, 0x3F);
    // A value masked with 0x3F cannot reach 0xFF, so 0xFF is taken as no reading rather than as a
    // LUN with many cards.
    if (config == 0xFF) return false;
    if (m_layout == Layout::Sockets) return std::popcount(static_cast<unsigned>(config)) > 1;
    const int cards = ((config & 0x01) ? 1 : 0) + ((config & 0x02) ? 1 : 0) + ((config & 0x14) ? 1 : 0) +
                      ((config & 0x28) ? 1 : 0);
    return cards > 1;
}

void CLunPage::PostConfigBytes() {
    const DWORD pos = detail_edit::TakeLastWritePos();
    if (!g_pDetailDlg || !g_pDetailDlg->GetSafeHwnd()) return;
    // Posted messages keep their order: the redraw comes first, then the scroll, then one mark per
    // LUN's config byte.
    g_pDetailDlg->PostMessage(WM_DETAIL_REDRAW, 1, 0);
    g_pDetailDlg->PostMessage(WM_DETAIL_SCROLLTO, pos, 0);
    for (int lun = 0; lun < LunCount(); ++lun)
        g_pDetailDlg->PostMessage(WM_DETAIL_HIGHLIGHT, GetDevImgLunAddr(static_cast<BYTE>(lun)), 1);
}

void CLunPage::OnMaxLunChange() {
    UpdateData(TRUE);
    if (m_layout == Layout::Packed) {
        SetDevImgLunConfig(0, kPackedIndexMask, static_cast<BYTE>(m_nMaxLun));
        SetDevImgAllComboMode(m_nMaxLun > 0 ? 1 : 0);
    } else {
        // Only the in-use flags change here. The card bits of a LUN taken out of use stay in the
        // image, so raising the maximum again brings its cards back.
        for (int lun = 4; lun >= 0; --lun) SetDevImgLunConfig(static_cast<BYTE>(lun), kInUse, lun <= m_nMaxLun ? 1 : 0);
        bool allCombo = false;
        // LUNs past the new maximum are left out, which lets combo mode switch off when the one
        // LUN with several cards drops out.
        for (int lun = 0; lun <= m_nMaxLun; ++lun) allCombo = allCombo || ServesSeveral(static_cast<BYTE>(lun));
        SetDevImgAllComboMode(allCombo ? 1 : 0);
    }
    ShowLunRows();
    PostConfigBytes();
}

void CLunPage::OnStrModeChange() {
    UpdateData(TRUE);
    SetDevImgLunStrMode(static_cast<BYTE>(m_nStrMode));
    UpdateLunLabels();
    const DWORD pos = detail_edit::TakeLastWritePos();
    detail_edit::PostShowWrite(pos, pos, 1);
}

void CLunPage::OnInquiryChange(int id) {
    UpdateData(TRUE);
    // The count reported is the full width of the field, whatever the length of the text typed.
    DWORD count = 0;
    if (id == IDC_VENDOR) {
        SetDevImgInquiryVendor(m_strVendor);
        count = 8;
    } else if (id == IDC_PRODUCT) {
        SetDevImgInquiryProduct(m_strProduct);
        count = 16;
    } else {
        SetDevImgInquiryRevision(m_strRevision);
        count = 4;
    }
    UpdateLunLabels();
    const DWORD pos = detail_edit::TakeLastWritePos();
    detail_edit::PostShowWrite(pos, pos, count);
}

void CLunPage::OnLunStringChange(int lun) {
    // Must be saved before UpdateData(TRUE), which overwrites the member with the new text.
    const std::wstring previous = m_strLun[lun];
    UpdateData(TRUE);
    if (!SetDevImgLunProdString(static_cast<BYTE>(lun), m_strLun[lun])) {
        // The strings no longer fit the image's string area: the text the
        // image still holds comes back.
        detail_edit::PostToOwner(WM_SHOW_ERROR, kTooManyCharacters, 0);
        m_strLun[lun] = previous;
        UpdateData(FALSE);
        return;
    }
    UpdateLunLabels();
    if (!g_pDetailDlg || !g_pDetailDlg->GetSafeHwnd()) return;
    DWORD pos = detail_edit::TakeLastWritePos();
    // The LUN strings follow the USB strings in the string area; each
    // present one takes its length and a two-byte header.
    if (g_pDetailOwner) {
        for (auto which : {IDetailOwner::Manufacturer, IDetailOwner::Product, IDetailOwner::SerialNumber}) {
            const std::wstring text = g_pDetailOwner->GetStringText(which);
            if (!text.empty()) pos += static_cast<DWORD>(text.size()) + 2;
        }
    }
    // Skips the strings of the lower LUNs to reach this one. For LUN 2, with a two-character text
    // on LUN 0 and none on LUN 1, this adds 4 + 0 bytes.
    for (int i = 0; i < lun; ++i)
        if (!m_strLun[i].empty()) pos += static_cast<DWORD>(m_strLun[i].size()) + 2;
    // The mark covers header and text, so nine characters give 11 bytes. An emptied string has
    // nothing left to mark.
    const DWORD count = m_strLun[lun].empty() ? 0 : static_cast<DWORD>(m_strLun[lun].size()) + 2;
    detail_edit::PostShowWrite(pos, pos, count);
}
