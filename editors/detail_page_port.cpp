/*
 * Assigns the numbers 0 to 4 to four roles in the device image, where 0 means disabled, through
 * two different pages. The shared functions in detail_edit read one role, write roles together
 * with the port totals, and post the changed bytes for display. Page 6 writes on each box click.
 * Page 7 collects its choices in m_port through a fixed sequence of reset, available count, roles
 * 1 to 4 and Apply All, and leaves the image alone until that last step.
 */
#include "editors/detail_page_port.h"

#include <algorithm>

#include "config/layout_lun_port.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"

namespace detail_edit {

BYTE ReadPort(BYTE role) {
    const ItemBase base = Base();
    // 255 stands for no reading and is what the caller gets without an item base. Both pages treat
    // a value above 4 as no choice.
    BYTE port = 255;
    if (base.data) LayoutGetPortMap(base.data, base.length, role, &port);
    return port;
}

// The array is indexed by role - 1 and must hold all four roles even when one is written, because
// the totals are counted from the whole array. Ports 1, 2, 0, 3 give a total of 3, stored for both
// U3 and U2.
void WritePorts(const BYTE ports[4], bool allRoles, BYTE onlyRole) {
    const ItemBase base = Base();
    if (!base.data) return;
    for (BYTE role = 1; role <= 4; ++role)
        if (allRoles || role == onlyRole) LayoutSetPortMap(base.data, base.length, role, &ports[role - 1]);
    BYTE total = 0;
    for (int r = 0; r < 4; ++r) total = static_cast<BYTE>(total + (ports[r] != 0 ? 1 : 0));
    LayoutSetTotalU3Port(base.data, base.length, &total);
    LayoutSetTotalU2Port(base.data, base.length, &total);
}

void PostPortWrite() {
    // The mark is three bytes long and ends at the last write: a last write at 0x52 marks 0x50 to
    // 0x52. Call this after WritePorts.
    const DWORD at = (TakeLastWritePos() - 2) & 0xFF;
    PostShowWrite(at, at, 3);
}

}  // namespace detail_edit

// ---- Page 6: the grid of boxes ----

BEGIN_MESSAGE_MAP(CDetailPage_6, CPropertyPage)
    ON_MESSAGE(WM_PAGE_INIT_6, OnPageInit)
END_MESSAGE_MAP()

CDetailPage_6::CDetailPage_6() : CPropertyPage(IDD) { std::fill(std::begin(m_owner), std::end(m_owner), kNoOwner); }

void CDetailPage_6::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    for (int role = 1; role <= 4; ++role)
        for (int port = 0; port <= 4; ++port) DDX_Check(dx, BoxId(role, port), m_check[role - 1][port]);
}

BOOL CDetailPage_6::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    PostMessage(WM_PAGE_INIT_6, 0, 0);
    return TRUE;
}

BOOL CDetailPage_6::PreTranslateMessage(MSG* msg) { return CPropertyPage::PreTranslateMessage(msg); }

LRESULT CDetailPage_6::OnPageInit(WPARAM, LPARAM) {
    if (GetSafeHwnd() && detail_edit::ImageValid()) {
        LoadPorts();
        EnablePage(0, 0);
    }
    if (GetSafeHwnd()) UpdateData(FALSE);
    EnablePage(0, 0);
    return 0;
}

void CDetailPage_6::EnablePage(int busyA, int busyB) {
    if (!GetSafeHwnd()) return;
    const BOOL on = !busyA && !busyB && detail_edit::ImageValid();
    EnableWindow(on);
    for (int role = 1; role <= 4; ++role)
        for (int port = 0; port <= 4; ++port)
            if (CWnd* box = GetDlgItem(BoxId(role, port))) box->EnableWindow(on);
}

void CDetailPage_6::LoadPorts() {
    for (auto& row : m_check) std::fill(std::begin(row), std::end(row), 0);
    for (BYTE role = 1; role <= 4; ++role) {
        const BYTE port = detail_edit::ReadPort(role);
        // An unreadable port leaves its row without a tick; the test also keeps 255 from being
        // used as an index.
        if (port <= 4) m_check[role - 1][port] = 1;
    }
    if (GetSafeHwnd()) UpdateData(FALSE);
}

BOOL CDetailPage_6::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(static_cast<DWORD>(wParam));
    if (HIWORD(static_cast<DWORD>(wParam)) == BN_CLICKED && id >= IDC_BOX && id < IDC_BOX + 20) {
        // The boxes are numbered row by row, five to a role. Offset 7 is role 2, port 2.
        OnBox((id - IDC_BOX) / 5 + 1, (id - IDC_BOX) % 5);
        return TRUE;
    }
    return CPropertyPage::OnCommand(wParam, lParam);
}

// Returns 0 both for a ticked box 0 and for a row with no tick, so unticking a role's box writes
// it as disabled.
BYTE CDetailPage_6::FirstTicked(int role) const {
    for (int port = 0; port <= 4; ++port)
        if (m_check[role - 1][port]) return static_cast<BYTE>(port);
    return 0;
}

void CDetailPage_6::OnBox(int role, int port) {
    UpdateData(TRUE);
    int* row = m_check[role - 1];
    // Makes each row act like a set of radio buttons that can also be cleared. With port 2 ticked,
    // clicking port 3 leaves 3 alone ticked; clicking 3 again empties the row.
    if (row[port]) {
        for (int p = 0; p <= 4; ++p) row[p] = p == port ? 1 : 0;
        m_owner[role - 1] = static_cast<BYTE>(port);
    } else if (m_owner[role - 1] == port) {
        m_owner[role - 1] = kNoOwner;
    }
    UpdateData(FALSE);
    WritePortConfig(role);
    detail_edit::PostPortWrite();
}

void CDetailPage_6::WritePortConfig(int role) {
    BYTE ports[4];
    // All four rows are gathered for the totals, though just the clicked role's port is written.
    for (int r = 1; r <= 4; ++r) ports[r - 1] = FirstTicked(r);
    detail_edit::WritePorts(ports, false, static_cast<BYTE>(role));
}

// ---- Page 7: the chooser ----

BEGIN_MESSAGE_MAP(CDetailPage_7, CPropertyPage)
    ON_MESSAGE(WM_PAGE_INIT_7, OnPageInit)
    ON_BN_CLICKED(IDC_APPLY, OnBnClickedApply)
    ON_BN_CLICKED(1745, OnBnClickedApplyPort1)
    ON_BN_CLICKED(1747, OnBnClickedApplyPort2)
    ON_BN_CLICKED(1749, OnBnClickedApplyPort3)
    ON_BN_CLICKED(1751, OnBnClickedApplyPort4)
    ON_BN_CLICKED(IDC_APPLY_ALL, OnBnClickedApplyAll)
    ON_BN_CLICKED(IDC_RESET, OnBnClickedResetConfig)
END_MESSAGE_MAP()

CDetailPage_7::CDetailPage_7() : CPropertyPage(IDD) {}

void CDetailPage_7::DoDataExchange(CDataExchange* dx) { CPropertyPage::DoDataExchange(dx); }

BOOL CDetailPage_7::PreTranslateMessage(MSG* msg) { return CPropertyPage::PreTranslateMessage(msg); }

void CDetailPage_7::Enable(int id, BOOL on) {
    if (CWnd* control = GetDlgItem(id)) control->EnableWindow(on);
}

// Leaves the reset button out, since that button starts the sequence.
void CDetailPage_7::DisableSteps() {
    for (int role = 1; role <= 4; ++role) {
        Enable(RoleCombo(role), FALSE);
        Enable(RoleApply(role), FALSE);
    }
    Enable(IDC_AVAILABLE, FALSE);
    Enable(IDC_APPLY, FALSE);
    Enable(IDC_APPLY_ALL, FALSE);
}

BOOL CDetailPage_7::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    if (CComboBox* available = Combo(IDC_AVAILABLE)) {
        available->ResetContent();
        // Entries run from 0, so an entry's index equals the number it shows. LoadPorts and
        // OnBnClickedApply rely on this.
        for (int n = 0; n <= 4; ++n) available->AddString(platform::FormatW(L"%d", n));
    }
    DisableSteps();
    PostMessage(WM_PAGE_INIT_7, 0, 0);
    return TRUE;
}

LRESULT CDetailPage_7::OnPageInit(WPARAM, LPARAM) {
    if (GetSafeHwnd() && detail_edit::ImageValid()) LoadPorts();
    return 0;
}

void CDetailPage_7::LoadPorts() {
    int disabled = 0;
    for (BYTE role = 1; role <= 4; ++role) {
        m_port[role - 1] = detail_edit::ReadPort(role);
        // Roles with port 0 lower the available count: ports 1, 2, 0, 0 give 2. A role that reads
        // 255 is not counted as disabled.
        if (m_port[role - 1] == 0) ++disabled;
    }
    m_byAvailable = static_cast<BYTE>(4 - disabled);
    if (CComboBox* available = Combo(IDC_AVAILABLE)) available->SetCurSel(m_byAvailable);
    for (int role = 1; role <= 4; ++role) {
        CComboBox* combo = Combo(RoleCombo(role));
        if (!combo) continue;
        combo->ResetContent();
        // The full list puts "Disable" at index 0 and each port at its own number, so the port can
        // be used as the selection index. Lists built by FillRole do not have this property.
        combo->AddString(L"Disable");
        for (int p = 1; p <= 4; ++p) combo->AddString(platform::FormatW(L"Port%d", p));
        // A port the layout cannot hold shows as no choice.
        combo->SetCurSel(m_port[role - 1] <= 4 ? m_port[role - 1] : -1);
    }
    DisableSteps();
}

// Starts the sequence by clearing the page's choices; the image keeps its ports. The button stays
// disabled until OnBnClickedApplyAll enables it again.
void CDetailPage_7::OnBnClickedResetConfig() {
    if (!GetSafeHwnd() || !detail_edit::ImageValid()) return;
    for (int role = 1; role <= 4; ++role) {
        m_port[role - 1] = 0;
        if (CComboBox* combo = Combo(RoleCombo(role))) {
            combo->ResetContent();
            combo->AddString(L"Disable");
            combo->SetCurSel(0);
        }
        Enable(RoleCombo(role), FALSE);
        Enable(RoleApply(role), FALSE);
    }
    m_byAvailable = 0;
    if (CComboBox* available = Combo(IDC_AVAILABLE)) {
        available->ResetContent();
        for (int n = 0; n <= 4; ++n) available->AddString(platform::FormatW(L"%d", n));
        available->SetCurSel(0);
    }
    Enable(IDC_AVAILABLE, TRUE);
    Enable(IDC_APPLY, TRUE);
    Enable(IDC_RESET, FALSE);
}

// Fills a role's list with "Disable" and the available ports the roles
// before it have not taken.
void CDetailPage_7::FillRole(int role, int lastChosenRole) {
    CComboBox* combo = Combo(RoleCombo(role));
    if (!combo) return;
    combo->ResetContent();
    combo->AddString(L"Disable");
    for (int p = 1; p <= m_byAvailable; ++p) {
        bool taken = false;
        // A disabled role holds 0 and never matches, because p starts at 1. For role 1 the caller
        // passes 0 and nothing is taken.
        for (int r = 1; r <= lastChosenRole; ++r) taken = taken || m_port[r - 1] == p;
        if (!taken) combo->AddString(platform::FormatW(L"Port%d", p));
    }
    combo->SetCurSel(0);
    Enable(RoleCombo(role), TRUE);
    Enable(RoleApply(role), TRUE);
}

void CDetailPage_7::OnBnClickedApply() {
    CComboBox* available = Combo(IDC_AVAILABLE);
    const int chosen = available ? available->GetCurSel() : -1;
    // No selection counts as 0 available ports, which leaves "Disable" as the one entry in each
    // role's list.
    m_byAvailable = static_cast<BYTE>(chosen < 0 ? 0 : chosen);
    Enable(IDC_AVAILABLE, FALSE);
    Enable(IDC_APPLY, FALSE);
    FillRole(1, 0);
}

void CDetailPage_7::ApplyRole(int role) {
    CComboBox* combo = Combo(RoleCombo(role));
    const int chosen = combo ? combo->GetCurSel() : -1;
    const std::wstring text = chosen >= 0 ? combo->GetLBText(chosen) : std::wstring();
    // The port comes from the entry's text because taken ports are missing from the list. With
    // three ports available and role 1 on Port1, role 2 sees "Disable", "Port2", "Port3", so index
    // 1 means port 2. "Disable" or no selection gives 0.
    m_port[role - 1] = text.size() == 5 && text.compare(0, 4, L"Port") == 0 && text[4] >= L'1' && text[4] <= L'4'
                           ? static_cast<BYTE>(text[4] - L'0')
                           : 0;
    Enable(RoleCombo(role), FALSE);
    Enable(RoleApply(role), FALSE);
    // Each role opens the next one with the choices made so far, and role 4 opens Apply All. A
    // role already applied stays locked until the next reset.
    if (role < 4) FillRole(role + 1, role);
    else Enable(IDC_APPLY_ALL, TRUE);
}

void CDetailPage_7::OnBnClickedApplyAll() {
    int used = 0;
    for (BYTE port : m_port) used += port != 0 ? 1 : 0;
    m_byAvailable = static_cast<BYTE>(used);
    BYTE sorted[4];
    std::copy(std::begin(m_port), std::end(m_port), sorted);
    // Sorting brings out skipped port numbers as a step above 1. Ports 2, 0, 1, 3 sort to 0, 1, 2,
    // 3 and pass; 3, 1, 0, 0 sort to 0, 0, 1, 3 and fail because port 2 is unused. The leading
    // zeros also show up a missing port 1.
    std::sort(std::begin(sorted), std::end(sorted));
    bool gap = false;
    for (int i = 0; i + 1 < 4; ++i) gap = gap || sorted[i + 1] - sorted[i] > 1;
    if (gap) {
        // Nothing is written on a gap. Reset is enabled in both cases, so the choices can be made
        // again.
        ui::Services().ShowMessageBox(m_hWnd, L"Port Invalid\n", ui::kApplicationName, MB_OK);
    } else {
        // With allRoles set the last argument is not used to pick a role.
        detail_edit::WritePorts(m_port, true, 0);
        detail_edit::PostPortWrite();
    }
    Enable(IDC_APPLY_ALL, FALSE);
    Enable(IDC_RESET, TRUE);
}
