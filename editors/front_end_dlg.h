// What the standard edition's main windows share (the scaler-update, the
// hub-test and the standard main dialog): the About entry of the system
// menu, the window icon, closing through the worker thread, and the stop
// flag the long flows poll.
//
// Closing: IDOK, IDCANCEL, Esc and the close box all run OnOkCancel. With
// no worker the dialog posts itself WM_THREAD_EXIT; with one, it sets the
// stop flag and tells the worker to quit, and the worker's own
// WM_THREAD_EXIT (broadcast as it ends) closes the window, 128 ms later.
// The modal run of a main window returns only once its worker has ended.
#pragma once

#include <memory>
#include <type_traits>

#include "app/front_end_table.h"
#include "config/status_window.h"
#include "config/thread_flag.h"
#include "platform/ui/dialog.h"

class CFrontEndDlg : public CDialogEx, public CThreadFlag, public IStatusWindow, public IThreadFlagOwner {
public:
    // The system menu's About entry and its text (string 101).
    static constexpr UINT IDM_ABOUTBOX = 0x10;
    static constexpr UINT IDS_ABOUTBOX = 101;
    static constexpr int IDR_MAINFRAME = 128;
    // The pause between the worker's end and the window's.
    static constexpr DWORD kThreadExitDelayMs = 128;

    explicit CFrontEndDlg(UINT templateId, CWnd* parent = nullptr);

    HWND GetSafeHwnd() const override { return m_hWnd; }
    CThreadFlag& GetThreadFlag() override { return *this; }

    // The framework's cancel: ends the modal run with IDCANCEL.
    void OnCancel() override;

    DECLARE_MESSAGE_MAP()

protected:
    // OnInitDialog's first steps after the framework's: the About entry
    // (a separator, then id 0x10 with string 101) when the window has a
    // system menu and the string is not empty, then both icons.
    void InitSystemMenuAndIcon();
    // Starts the worker unless one runs.
    static void StartWorker();
    // Posts a request to the worker; nothing without one.
    static void PostToWorker(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // 0x10 runs the About dialog modally, nested in this one's run; any
    // other command goes to the framework.
    void OnSysCommand(UINT id, LPARAM lParam);
    // The toolkit draws the minimised window itself, so there is nothing
    // to draw here for it; otherwise the dialog's own painting.
    void OnPaint();
    // The drag icon: the window icon.
    LRESULT OnQueryDragIcon(WPARAM wParam, LPARAM lParam);
    void OnOkCancel();
    LRESULT OnThreadExit(WPARAM wParam, LPARAM lParam);

    int m_hIcon = IDR_MAINFRAME;
};

// The maker a dialog registers in the front-end table: the dialog, and the
// dialog itself as the window its row's pointer names (none for a dialog
// that is no status window).
template <class T>
MadeFrontEnd MakeFrontEnd(const FrontEndRun&) {
    auto dialog = std::make_unique<T>();
    IStatusWindow* window = nullptr;
    if constexpr (std::is_base_of_v<IStatusWindow, T>) window = dialog.get();
    return {std::move(dialog), window};
}
