// The port setting pages: which physical downstream port of the hub serves
// each of its four port roles, and the two port totals kept in step. Page 7
// is a step-by-step chooser that writes nothing before "Apply All"; page 6
// a grid of boxes that writes at every click (the sheet never shows it).
#pragma once

#include "editors/detail_host.h"
#include "editors/detail_page_lun.h"
#include "platform/ui/dialog.h"

namespace detail_edit {
// The port of role 1-4 (0: disabled); 255 without a device image or field.
BYTE ReadPort(BYTE role);
// Writes the roles' ports, then both totals as the count of roles with a
// port; nothing without a device image.
void WritePorts(const BYTE ports[4], bool allRoles, BYTE onlyRole);
// What a port page posts after a write: the field before the port total.
void PostPortWrite();
}  // namespace detail_edit

class CDetailPage_6 : public CPropertyPage, public CDetailPage_LunAndStr {
public:
    static constexpr UINT IDD = 118;
    static constexpr UINT WM_PAGE_INIT_6 = WM_USER + 0xF1;
    static constexpr int IDC_BOX = 1714;  // + 5 x (role - 1) + port
    static constexpr BYTE kNoOwner = 255;

    CDetailPage_6();
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT OnPageInit(WPARAM wParam = 0, LPARAM lParam = 0);
    void EnablePage(int busyA, int busyB);
    void LoadPorts();
    static int BoxId(int role, int port) { return IDC_BOX + 5 * (role - 1) + port; }

    int m_check[4][5] = {};
    BYTE m_owner[4];

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnBox(int role, int port);
    void WritePortConfig(int role);

private:
    BYTE FirstTicked(int role) const;
};

class CDetailPage_7 : public CPropertyPage, public CDetailPage_LunAndStr {
public:
    static constexpr UINT IDD = 119;
    static constexpr UINT WM_PAGE_INIT_7 = WM_USER + 0xF3;
    static constexpr int IDC_AVAILABLE = 1742;
    static constexpr int IDC_APPLY = 1743;
    static constexpr int IDC_ROLE_COMBO = 1744;   // + 2 x (role - 1)
    static constexpr int IDC_ROLE_APPLY = 1745;   // + 2 x (role - 1)
    static constexpr int IDC_APPLY_ALL = 1752;
    static constexpr int IDC_RESET = 1753;

    CDetailPage_7();
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT OnPageInit(WPARAM wParam = 0, LPARAM lParam = 0);
    void LoadPorts();
    static int RoleCombo(int role) { return IDC_ROLE_COMBO + 2 * (role - 1); }
    static int RoleApply(int role) { return IDC_ROLE_APPLY + 2 * (role - 1); }

    BYTE m_port[4] = {};
    BYTE m_byAvailable = 0;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnBnClickedApply();
    void OnBnClickedApplyPort1() { ApplyRole(1); }
    void OnBnClickedApplyPort2() { ApplyRole(2); }
    void OnBnClickedApplyPort3() { ApplyRole(3); }
    void OnBnClickedApplyPort4() { ApplyRole(4); }
    void OnBnClickedApplyAll();
    void OnBnClickedResetConfig();

private:
    CComboBox* Combo(int id) { return static_cast<CComboBox*>(GetDlgItem(id)); }
    void Enable(int id, BOOL on);
    void DisableSteps();
    void FillRole(int role, int lastChosenRole);
    void ApplyRole(int role);
};
