// The two-PD download front end: firmware for the two USB-PD controllers
// behind a notebook's embedded controller, PD1 at SMBus address 0xD2 from
// "Download File" and then PD2 at 0xCC from "Download File2", with one
// "Update" button. Each device's file is loaded by the worker and, once
// its load has answered, downloaded; a success of PD1 reads its version
// and starts PD2, and the last success shows one box with both versions.
//
// The chip operation object is made once, at start-up, for the EC host
// with its fixed settings; the version reads run here, on the UI thread,
// while the worker is idle.
#pragma once

#include <string>

#include "app/cus_dlg/cus_dlg_config.h"
#include "config/status_window.h"
#include "config/thread_flag.h"
#include "platform/ui/dialog.h"

class CTypeCDownLoadDlg : public CDialogEx, public CThreadFlag, public IStatusWindow {
public:
    static constexpr UINT IDD = 120;
    static constexpr int IDC_UPDATE = 1775;
    static constexpr int IDC_PROGRESS = 1820;
    static constexpr int IDC_PD1_VERSION = 1830;
    static constexpr int IDC_PD2_VERSION = 1828;
    static constexpr int IDI_APPLICATION_ICON = 128;
    // The bus type of this front end: "EC SM Bus".
    static constexpr int kBusType = 4;
    static constexpr BYTE kPd1 = 1, kPd2 = 2;

    explicit CTypeCDownLoadDlg(CWnd* parent = nullptr);
    ~CTypeCDownLoadDlg() override;

    HWND GetSafeHwnd() const override { return m_hWnd; }

    BOOL OnInitDialog() override;
    // Enter and Esc stop and wait for the worker before the window goes,
    // as the close box does: a worker left running would report to a
    // window that is gone.
    void OnOK() override;
    void OnCancel() override;

    void LoadConfig();
    void ApplyBusType();
    int ReadPd1Version();
    int ReadPd2Version();

    // One PD controller of the run.
    struct Pd {
        BYTE bit = 0;
        const wchar_t* name = L"";  // "PD1", "PD2"
        std::wstring path;
        BYTE slaveAddr = 0;
        int subDevMode = 0;
        int subDevRomAddr = 0xD4;
        int subDevFlashAddr = 0xD4;
        int requested = 0;
        std::wstring line;     // its line of the result box
        std::wstring version;  // its version edit
    };

    int m_nBusType = 0;
    int m_nFlashType = 0;
    Pd m_pd1;
    Pd m_pd2;
    BYTE m_byTargetMask = 0;
    BYTE m_byStartedMask = 0;
    DWORD m_dwStartTick = 0;
    DWORD m_dwVersionWaitMs = 2000;
    int m_nTimeoutMs = 2000;
    int m_nPollingTimeoutMs = 5000;
    CProgressCtrl m_progress;
    CFont m_buttonFont;

    // What the run waits for from the worker.
    enum class Waiting { Nothing, Load, Download };
    Waiting m_waiting = Waiting::Nothing;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnBnClickedUpdate();
    LRESULT OnFileLoaded(WPARAM wParam, LPARAM lParam);
    LRESULT OnUpdateProgress(WPARAM wParam, LPARAM lParam);
    LRESULT OnShowError(WPARAM wParam, LPARAM lParam);
    LRESULT OnShowSuccess(WPARAM wParam, LPARAM lParam);
    void OnClose();

private:
    // The settings of the object this dialog makes: its bus type, PD1 as
    // the first target, the EC host's fixed description.
    CCusDlgConfig BusTypeSettings() const;
    void EnlargeUpdateFont();
    void Start(Pd& pd);
    void SetTarget(const Pd& pd);
    // Reads the version at the PD: its version text, and its result line.
    int ReadVersion(Pd& pd, bool setLine);
    void EndRun();
    void CloseWithWorker(int result);

    Pd* m_pCurrent = nullptr;
};
