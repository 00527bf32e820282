// A dialog of every control kind (template 9000) that writes down what
// reaches it, for the framework's tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/status_window.h"
#include "platform/ui/dialog.h"
#include "platform/ui/property_grid.h"
#include "platform/ui/tooltip.h"

namespace uitest {

// Gives the tests a real dialog whose handlers append short texts to one list, so that a test can
// compare the order in which things arrived. The hooks are empty until a test fills them before
// DoModal; they run inside the dialog's own message handling, where the window exists and can be
// used.
constexpr UINT IDD_TEST = 9000;
constexpr int IDC_NAME = 9001;
constexpr int IDC_SIZE = 9002;
constexpr int IDC_APPLY = 9003;
constexpr int IDC_RUN = 9004;
constexpr int IDC_LOOP = 9005;
constexpr int IDC_BUS = 9006;
constexpr int IDC_PROGRESS = 9007;
constexpr int IDC_STATUS = 9008;
constexpr int IDC_GRID = 9009;
constexpr int IDC_LOG = 9010;
// The low four bits are zero because Windows uses them itself in WM_SYSCOMMAND.
constexpr UINT IDM_ABOUT = 0x10;
// The number in wParam tells notes apart; 9999 is taken by the fixture's Run to end the dialog.
constexpr UINT WM_TEST_NOTE = WM_USER + 0x100;

class CTestDlg : public CDialogEx, public IStatusWindow {
public:
    CTestDlg() : CDialogEx(IDD_TEST) {}
    HWND GetSafeHwnd() const override { return m_hWnd; }

    std::wstring m_name;
    UINT m_size = 0;
    int m_loop = 0;
    int m_bus = 0;
    CProgressCtrl m_progress;
    CMFCPropertyGridCtrl m_grid;
    CRichEditCtrl m_log;
    CPPToolTip m_tooltip;

    // What reached the dialog, in order.
    std::vector<std::string> events;
    // Runs at the end of OnInitDialog.
    std::function<void(CTestDlg&)> onInit;
    // A handler for WM_TEST_NOTE, run after it is written down.
    std::function<void(CTestDlg&, WPARAM)> onNote;
    std::function<void(CTestDlg&, UINT_PTR)> onTimer;
    std::function<void(CTestDlg&)> onDestroy;
    bool consumeEnter = false;
    bool useTooltip = false;
    int aboutResult = 0;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnOK() override;
    void OnCancel() override;

    DECLARE_MESSAGE_MAP()
protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnNameChange() { events.push_back("EN_CHANGE name"); }
    void OnNameKillFocus() { events.push_back("EN_KILLFOCUS name"); }
    void OnApply() { events.push_back("BN_CLICKED apply"); }
    void OnRun() { events.push_back("BN_CLICKED run"); }
    void OnLoop() { events.push_back("BN_CLICKED loop"); }
    void OnBusChange() { events.push_back("CBN_SELCHANGE bus"); }
    void OnTimer(UINT_PTR id);
    void OnSysCommand(UINT id, LPARAM lParam);
    // Writes the event before calling the hook, so the hook finds it in the list. Until stops
    // copying at this entry, so what a hook adds later is not in its result.
    void OnDestroy() {
        events.push_back("WM_DESTROY");
        if (onDestroy) onDestroy(*this);
    }
    LRESULT OnNote(WPARAM wParam, LPARAM lParam);
    LRESULT OnPropertyChanged(WPARAM wParam, LPARAM lParam);
};

}  // namespace uitest
