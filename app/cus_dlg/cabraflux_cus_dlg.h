// The customer main dialog: one or two target chips over one of seven bus
// types. It owns no device code: each operation's parameters go into the
// chip operation object and the worker thread runs it.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "app/cus_dlg/cus_dlg_config.h"
#include "app/worker_request.h"
#include "config/status_window.h"
#include "config/thread_flag.h"
#include "platform/ui/dialog.h"

constexpr UINT WM_REFRESH_CONTROLS = WM_USER + 0xF5;  // 0x4F5
// The dialog's own check of an unattended run's end.
constexpr UINT WM_CLOSE_WHEN_IDLE = WM_USER + 0x1F0;

class CCabrafluxCusDlg : public CDialogEx,
                         public CThreadFlag,
                         public CCusDlgConfig,
                         public IStatusWindow,
                         public IThreadFlagOwner,
                         public IKovMainWnd {
public:
    static constexpr UINT IDD = 368;

    CCabrafluxCusDlg();
    ~CCabrafluxCusDlg() override;

    HWND GetSafeHwnd() const override { return m_hWnd; }
    CThreadFlag& GetThreadFlag() override { return *this; }
    CVersionReadRequest& VersionReadRequest() override { return m_versionRead; }

    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    BOOL PreTranslateMessage(MSG* msg) override;

    void InitBusTypeNames();
    void LoadConfig();
    void SaveConfig();
    void ApplyBusType(int wait);
    void LayoutControls(int dual);
    void UpdateControlState(int reading, int updating);

    // The loads posted to the worker, oldest first: each answer (the file
    // loaded, or its failure) takes the head.
    struct PendingLoad {
        std::wstring path;
        int fw;  // 1 or 2
        // The update's own load: its answer starts the device's download,
        // or ends the run when the file did not load.
        bool download = false;
    };
    const std::deque<PendingLoad>& PendingLoads() const { return m_loads; }
    // Lists a load and posts it when no other is waiting for its answer.
    void QueueLoad(const std::wstring& path, int fw);

    // State the tests and the result handlers read.
    int m_bReading = 0;
    int m_bUpdating = 0;
    DWORD m_dwStartTick = 0;
    LONGLONG m_llFw1Time = 0;
    LONGLONG m_llFw2Time = 0;
    int m_nFw1Checksum = 0;
    std::wstring m_strFw1Checksum = L"0x0";
    int m_nFw2Checksum = 0;
    std::wstring m_strFw2Checksum = L"0x0";
    std::wstring m_strDev1Slave = L"CC";
    std::wstring m_strEcSlave = L"D4";
    std::wstring m_strDev2Slave = L"D6";
    std::wstring m_strSubRom1 = L"D4";
    std::wstring m_strSubFlash1 = L"D4";
    std::wstring m_strSubRom2 = L"D4";
    std::wstring m_strSubFlash2 = L"D4";
    BYTE m_bySelectMask = 0;
    BYTE m_byStartedMask = 0;
    BYTE m_byReadVersionMask = 0;
    std::wstring m_strStatus = L"Status: N/A";
    // The path of the last load answered as loaded; empty after a failed
    // load or a new object.
    std::wstring m_strLastLoaded;
    UINT_PTR m_nTimerId = 0;
    int m_nLoopCount = 0;
    int m_bDualDevice = 1;
    int m_nIicSpeed = 0;
    std::map<int, std::wstring> m_busTypeNames;
    // Headless unattended run: after its auto-started command the dialog
    // closes once it and the worker wait with nothing queued.
    bool m_bCloseWhenIdle = false;
    CComboBox m_cbBusType;
    CComboBox m_cbFlashType;
    CComboBox m_cbIicSpeed;
    CProgressCtrl m_progress;
    CEdit m_edBaseAddress;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;

    void OnCbnSelchangeBusType();
    void OnCbnSelchangeFlashType();
    void OnCbnSelchangeIicSpeed();
    void OnBnClickedDeviceOption();
    void OnBnClickedDev2();
    void OnBnClickedEnableDlOldbin();
    void OnEnChangeDev1SlaveAddr();
    void OnEnChangeEcSlaveAddr();
    void OnEnChangeDev2SlaveAddr();
    void OnEnChangeSubRomAddr1();
    void OnEnChangeSubFlashAddr1();
    void OnEnChangeSubRomAddr2();
    void OnEnChangeSubFlashAddr2();
    void OnBnClickedFw1Path();
    void OnBnClickedFw2Path();
    // The operations of the update sequence and the tools: each hands its
    // request to the worker.
    void OnBnClickedUpdate();
    void OnBnClickedRead();
    void OnBnClickedReadVersion();
    void OnBnClickedErase();
    void OnBnClickedGetStatus();
    void OnBnClickedReadAdc();
    void OnBnClickedReadRegister();
    LRESULT OnRefreshControls(WPARAM, LPARAM);
    LRESULT OnFileLoaded(WPARAM, LPARAM);
    LRESULT OnShowError(WPARAM, LPARAM);
    LRESULT OnShowErrorKeep(WPARAM, LPARAM);
    LRESULT OnShowSuccess(WPARAM, LPARAM);
    LRESULT OnUpdateProgress(WPARAM, LPARAM);
    LRESULT OnShowText(WPARAM, LPARAM);
    LRESULT OnCopyFileImage(WPARAM, LPARAM);
    LRESULT OnNothing(WPARAM, LPARAM) { return 0; }
    LRESULT OnCloseWhenIdle(WPARAM, LPARAM);
    void OnTimer(UINT_PTR id);
    void OnClose();
    void OnDestroy();

private:
    bool IsBusy() const { return m_bReading || m_bUpdating; }
    void Enable(int id, bool enable);
    void Show(int id, int command);
    void Place(int id, const RECT& dialogUnits);
    void OnAddressChange(BYTE& address, const std::wstring& text);
    void PostNextLoad();
    void AnswerLoad(bool loaded);
    int MessageBoxApp(const std::wstring& text, UINT type);
    void WatchFile(const std::wstring& path, LONGLONG& seen);
    void PostToWorker(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // The update sequence (its own file).
    void SetTargetFields(int device);
    void StartDeviceLoad(int device);
    void OnRunLoadAnswered(bool loaded);
    void EndRunWithFailure(WPARAM statusId);
    std::wstring CaptionWithTime() const;
    // The tools: the one device Erase and Get Status work on (1 or 2), 0
    // after the refusal; the wait until the worker has nothing queued.
    int ChooseTarget();
    void WaitForWorkerIdle();

    CVersionReadRequest m_versionRead;
    std::deque<PendingLoad> m_loads;
    // Loads posted and not yet answered, and how many of those answers
    // belong to an object replaced since.
    int m_nLoadsPosted = 0;
    int m_nStaleAnswers = 0;
};

// A bus type's new chip operation object: the globals of the bus type, the
// object made for them, and the settings of that bus type copied into it.
// The customer dialog and the two-PD download dialog each apply theirs.
void ApplyBusTypeToNewFlow(const CCusDlgConfig& settings);

// The text of an address edit read as hexadecimal after "0x": up to the
// first character that is no hexadecimal digit; false when there is none,
// the address then staying as it was.
bool ReadAddressText(const std::wstring& text, BYTE& address);
