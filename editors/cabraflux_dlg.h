// The standard edition's main window: the vendor information of the chip's
// memory (the device group, read from the chip) beside that of a firmware
// or vendor file (the file group). The operator edits the device's ids and
// strings in place and starts read, erase (e-fuse: blank check), update,
// download and scaler update; each runs on the worker. The detail editor
// opens beside it once the worker has the chip operation object ready.
#pragma once

#include <memory>
#include <string>

#include "editors/detail_dlg.h"
#include "editors/detail_host.h"
#include "editors/front_end_dlg.h"
#include "platform/ui/dialog.h"
#include "platform/ui/tooltip.h"

class CCabrafluxDlg : public CFrontEndDlg, public IDetailOwner {
public:
    static constexpr UINT IDD = 102;

    enum : int {
        IDC_DEV_GROUP = 1101, IDC_READ = 1011, IDC_ERASE = 1012, IDC_UPDATE = 1013,
        IDC_DEV_MANU = 1111, IDC_DEV_PROD = 1112, IDC_DEV_SERI = 1113, IDC_DEV_VID = 1114,
        IDC_DEV_SSPID = 1115, IDC_DEV_HSPID = 1116, IDC_DEV_FSPID = 1117, IDC_DEV_CONTAINER = 1118,
        IDC_DEV_MANU_LABEL = 1121, IDC_DEV_PROD_LABEL = 1122, IDC_DEV_SERI_LABEL = 1123,
        IDC_DEV_VID_LABEL = 1124, IDC_DEV_SSPID_LABEL = 1125, IDC_DEV_HSPID_LABEL = 1126,
        IDC_DEV_FSPID_LABEL = 1127, IDC_DEV_CONTAINER_LABEL = 1755, IDC_DEV_VERSION = 1712,
        IDC_DETAIL = IDC_DETAIL_TOGGLE,
        IDC_FILE_GROUP = 1201, IDC_BROWSE = 1014, IDC_PATH = 1016, IDC_DOWNLOAD = 1015, IDC_SCALAR_UP = 1754,
        IDC_FILE_MANU = 1211, IDC_FILE_PROD = 1212, IDC_FILE_SERI = 1213, IDC_FILE_VID = 1214,
        IDC_FILE_SSPID = 1215, IDC_FILE_HSPID = 1216, IDC_FILE_FSPID = 1217, IDC_FILE_CONTAINER = 1218,
        IDC_FILE_MANU_LABEL = 1221, IDC_FILE_PROD_LABEL = 1222, IDC_FILE_SERI_LABEL = 1223,
        IDC_FILE_VID_LABEL = 1224, IDC_FILE_SSPID_LABEL = 1225, IDC_FILE_HSPID_LABEL = 1226,
        IDC_FILE_FSPID_LABEL = 1227, IDC_FILE_CONTAINER_LABEL = 1756, IDC_FILE_VERSION = 1713,
        IDC_DIS_TPCPD_BEF_RST = 1764, IDC_DIS_TPC = 1765, IDC_DIS_PD = 1767,
        IDC_SLAVE_ADDR = 1785, IDC_FLASH_TYPE = 1768, IDC_PROGRESS = 1021,
    };
    static constexpr UINT_PTR kReloadTimer = 1;
    static constexpr UINT kReloadPeriodMs = 2048;
    static constexpr DWORD kEfuseCheckTip = 43031;

    // The eight device fields an edit changes, in the order of their flags.
    enum Field { VID, SSPID, HSPID, FSPID, Manufacturer, Product, Serial, Container, kFieldCount };

    CCabrafluxDlg();
    ~CCabrafluxDlg() override;

    using CFrontEndDlg::GetSafeHwnd;
    CWnd* GetOwnerWnd() override { return m_hWnd ? this : nullptr; }
    void ClearChangeFlags() override;
    std::wstring GetStringText(StringText which) override;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;

    void UpdateControlState(int updateBusy, int downloadBusy, int scalarBusy);

    // State the result handlers and the tests read.
    int m_bUpdateBusy = 0;
    int m_bDownloadBusy = 0;
    int m_bScalarBusy = 0;
    int m_bDetailShown = 0;
    int m_bFileValid = 0;
    int m_bChanged[kFieldCount] = {};
    DWORD m_dwStartTick = 0;
    UINT_PTR m_nTimerId = 0;
    LONGLONG m_llFileTime = 0;
    int m_nSlaveAddr = 0xCC;
    std::wstring m_strSlaveAddr;
    int m_nFlashType = 1;
    int m_bDisTPCPDBefRst2Rom = 0;
    int m_bDisTPC = 0;
    int m_bDisPD = 0;
    std::wstring m_strPath;
    std::wstring m_strDev[kFieldCount];
    std::wstring m_strFile[kFieldCount];
    std::wstring m_strDevVersion = L"Ver: N/A";
    std::wstring m_strFileVersion = L"Ver: N/A";
    std::unique_ptr<CDetailDlg> m_pDetailDlg;
    std::unique_ptr<CPPToolTip> m_pToolTip;
    CProgressCtrl m_progress;
    CComboBox m_cbFlashType;
    CEdit m_edDevice[kFieldCount];
    CEdit m_edFile[kFieldCount];

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;

    void OnBnClickedRead();
    void OnBnClickedErase();
    void OnBnClickedUpdate();
    void OnBnClickedBrowse();
    void OnBnClickedDownload();
    void OnBnClickedDetail();
    void OnBnClickedScalarUp();
    void OnEnChangeVid() { OnIdChange(VID); }
    void OnEnChangeSspid() { OnIdChange(SSPID); }
    void OnEnChangeHspid() { OnIdChange(HSPID); }
    void OnEnChangeFspid() { OnIdChange(FSPID); }
    void OnEnChangeManu() { OnStringChange(Manufacturer); }
    void OnEnChangeProd() { OnStringChange(Product); }
    void OnEnChangeSeri() { OnStringChange(Serial); }
    void OnEnChangeContainer();
    void OnKillFocusVid() { OnLeaveField(VID); }
    void OnKillFocusSspid() { OnLeaveField(SSPID); }
    void OnKillFocusHspid() { OnLeaveField(HSPID); }
    void OnKillFocusFspid() { OnLeaveField(FSPID); }
    void OnKillFocusManu() { OnLeaveField(Manufacturer); }
    void OnKillFocusProd() { OnLeaveField(Product); }
    void OnKillFocusSeri() { OnLeaveField(Serial); }
    void OnKillFocusContainer() { OnLeaveField(Container); }
    void OnEnChangeSlaveAddr();
    void OnCbnSelchangeFlashType();
    void OnTimer(UINT_PTR id);
    void OnDestroy();

    LRESULT OnDeviceReady(WPARAM, LPARAM);
    LRESULT OnThreadExit(WPARAM, LPARAM);
    LRESULT OnUpdateProgress(WPARAM, LPARAM);
    LRESULT OnShowError(WPARAM, LPARAM);
    LRESULT OnShowErrorKeep(WPARAM, LPARAM);
    LRESULT OnShowSuccess(WPARAM, LPARAM);
    LRESULT OnFileLoaded(WPARAM, LPARAM);
    LRESULT OnDataChanged(WPARAM, LPARAM);

private:
    // One start handler's steps; `busy` is the button's own flag (null
    // for Read and Erase, which cannot be cancelled).
    void Start(UINT threadMessage, const int* busy, int a, int b, int c, bool download);
    void CopySettingsToObject();
    void ApplyCaptionsAndLayout();
    void RefreshDeviceFields();
    void ClearFileFields();
    void LoadDownloadFile();
    void OnIdChange(Field field);
    void OnStringChange(Field field);
    void OnLeaveField(Field field);
    void NotifyDetail(DWORD byteCount);
    void PostRehighlight();
    void ShowItem(int id, bool show);
    void EnableItem(int id, bool enable);
    bool HasObject();
    int ShowBox(const std::wstring& text, const std::wstring& caption, UINT type);
};

// The key of the chip-type rules: (memory type << 16) | (bus family << 8)
// | 0xFF.
constexpr DWORD TargetKey(int projectType, int busType) {
    return static_cast<DWORD>(projectType) << 16 | static_cast<DWORD>(busType) << 8 | 0xFF;
}

// The slave address of the "Dev SM Addr" text: hexadecimal after "0x",
// else decimal (a text that is no number gives 0).
int ReadSlaveAddrText(const std::wstring& text);
