// The scaler-update window: writes a firmware file into the SPI flash of
// the display scaler behind a hub, through the worker thread (the chip
// operation's scaler update). The operator picks or types the file; the
// button reads "Cancel" while a load or an update runs, and a click on it
// then asks the running flow to stop.
//
// The button programs the file the edit shows: a path other than the one
// last loaded is loaded first and the update follows on its WM_FILE_LOADED
// (a failed load ends it with nothing written).
#pragma once

#include <deque>
#include <string>

#include "editors/front_end_dlg.h"

class CHubScalarUpDlg : public CFrontEndDlg {
public:
    static constexpr UINT IDD = 365;
    static constexpr int IDC_FW1_PATH_BUTTON = 1758;
    static constexpr int IDC_FW1_PATH = 1759;
    static constexpr int IDC_SCALAR_UP = 1760;
    static constexpr int IDC_PROGRESS = 1761;
    static constexpr int IDC_VERSION = 1762;
    static constexpr const wchar_t* kFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";

    explicit CHubScalarUpDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;

    void LoadConfig();
    void SaveConfig();
    void SetTitle();

    CProgressCtrl m_progress;
    std::wstring m_strVersion = L"Ver: N/A";
    std::wstring m_strFw1Path;
    // 1 while a load or an update runs.
    int m_bBusy = 0;
    // The tick count of the last "Scalar Up".
    DWORD m_dwStartTick = 0;
    // The file the file image holds: the path of the last load that
    // succeeded, empty when none did or the last one failed.
    std::wstring m_strLoadedPath;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;

    LRESULT OnDeviceReady(WPARAM wParam, LPARAM lParam);
    void OnBnClickedFw1Path();
    LRESULT OnFileLoaded(WPARAM wParam, LPARAM lParam);
    void OnBnClickedScalarUp();
    LRESULT OnUpdateProgress(WPARAM wParam, LPARAM lParam);
    LRESULT OnShowError(WPARAM wParam, LPARAM lParam);
    LRESULT OnShowErrorKeep(WPARAM wParam, LPARAM lParam);
    LRESULT OnShowSuccess(WPARAM wParam, LPARAM lParam);
    void OnDestroy();

private:
    // Enabled exactly when the path is not empty; "Cancel" while busy.
    void ApplyButtonRule();
    // The path into the request and the load posted; its answer takes the
    // oldest load waiting.
    void PostLoad(const std::wstring& path);
    void ShowStatusBox(WPARAM stringId, const std::wstring& caption, UINT type);

    // The loads posted and not yet answered, oldest first.
    std::deque<std::wstring> m_loads;
    // "Scalar Up" waits for the load of the path it found not loaded.
    bool m_bScalarUpAfterLoad = false;
};
