/*
 * Drives the main window of a firmware tool: it shows the ids, strings and version of the device
 * image beside those of a chosen file, and starts read, erase, update, download and scaler runs.
 * The button handlers go through Start, which sets the busy flags and posts a message to the
 * worker; window messages report the outcome, and their handlers refill the fields and reset the
 * controls. Edits in the device fields are written into the image as they are typed and announced
 * to the detail dialog. Code that changes the bound members has to push them to the controls with
 * UpdateData(FALSE).
 */
#include "editors/cabraflux_dlg.h"

#include "app/cabraflux_app.h"
#include "app/kov_thread.h"
#include "config/dev_type_info.h"
#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/layout_identity.h"
#include "config/layout_strings.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "config/text_convert.h"
#include "config/vendor_info_accessors.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "resources/status_strings.h"

namespace {

constexpr const char* kConfigSection = "Cabraflux Config";
constexpr const char* kDownloadFileKey = "Download File";
constexpr const wchar_t* kFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";
// This and the next two are the first ids of runs of strings. The project or bus type number is
// added to them, so the enum values must follow the order of the strings.
constexpr DWORD kProjectNames = 42000;  // "Efuse", "FF", "EE", "SF"
constexpr DWORD kGroupNames = 42010;    // "EFUSE", "FLASH", "EEPROM", "Serial Flash"
constexpr DWORD kBusNames = 42020;      // "USB", "PCIE", "SM", "CC"
// This and the next two ids travel as the wParam of WM_SHOW_ERROR, whose handler looks up the
// text.
constexpr DWORD kNotSupported = 41500;
constexpr DWORD kTooManyCharacters = 41522;
constexpr DWORD kFileVendorInfoInvalid = 41523;
constexpr int kUiModeFileOnly = 7;
constexpr WORD kContainerVersion = 0x110;
constexpr int kStringLimit = 64;

using Field = CCabrafluxDlg::Field;

// Indexed by Field, so both tables must keep the enum's order: the four ids, then manufacturer,
// product, serial and container. The control numbers do not rise in that order, so they cannot be
// computed from a first id.
constexpr int kDeviceEdit[CCabrafluxDlg::kFieldCount] = {1114, 1115, 1116, 1117, 1111, 1112, 1113, 1118};
constexpr int kFileEdit[CCabrafluxDlg::kFieldCount] = {1214, 1215, 1216, 1217, 1211, 1212, 1213, 1218};

// Built from the globals on each call instead of being stored, because the detail dialog can
// change the chip type while this window is open.
DWORD Key() { return TargetKey(g_nProjectType, g_nBusType); }

bool KeyIn(std::initializer_list<DWORD> keys) {
    for (DWORD k : keys)
        if (k == Key()) return true;
    return false;
}

constexpr DWORD EfuseUsb = TargetKey(EFUSE, USB), EfusePcie = TargetKey(EFUSE, PCIE);
constexpr DWORD FlashUsb = TargetKey(FLASH, USB), FlashPcie = TargetKey(FLASH, PCIE);
constexpr DWORD FlashSm = TargetKey(FLASH, SM), FlashCc = TargetKey(FLASH, CC);
constexpr DWORD EepromUsb = TargetKey(EEPROM, USB), EepromPcie = TargetKey(EEPROM, PCIE);
constexpr DWORD SerialUsb = TargetKey(SERIALFLASH, USB), SerialPcie = TargetKey(SERIALFLASH, PCIE);

bool IsEfuse() { return KeyIn({EfuseUsb, EfusePcie}); }
// The memory/bus pairs whose images carry no USB strings.
bool WithoutStrings() { return KeyIn({EfuseUsb, EfusePcie, FlashPcie, EepromPcie, SerialPcie}); }
// Also false when there is no chip-type INI object, so callers then decide by firmware version
// instead.
bool ChipFamily() { return g_pIcTypeIni && g_pIcTypeIni->m_nChipFamily != 0; }

// The chip-type INI describes the image: one is chosen and it has the
// vendor-info section.
bool LayoutPresent() {
    return g_pIcTypeIni && !g_pIcTypeIni->m_strIniName.empty() && g_pIcTypeIni->FindSection("Vendor Info M1") != -1;
}

// An id without a string gives an empty text, so callers need no null test.
std::wstring TableText(DWORD id) {
    const wchar_t* text = resources::FindTableString(id);
    return text ? text : L"";
}

std::wstring Caption() {
    std::wstring caption;
    GetMsgCaption(caption);
    return caption;
}

// The four ids of an image view: the layout's when there is one (0xFFFF
// for a field it lacks), else the object's.
struct Ids {
    WORD value[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
};

// The position in the result equals the Field value, which lets callers loop from VID to FSPID.
Ids ReadIds(CDevFlow& flow, const BYTE* view, DWORD length) {
    Ids ids;
    if (LayoutPresent()) {
        LayoutGetVID(view, length, &ids.value[0]);
        LayoutGetSSPID(view, length, &ids.value[1]);
        LayoutGetHSPID(view, length, &ids.value[2]);
        LayoutGetFSPID(view, length, &ids.value[3]);
    } else {
        ids.value[0] = flow.GetVID(view, length);
        ids.value[1] = flow.GetSSPID(view, length);
        ids.value[2] = flow.GetHSPID(view, length);
        ids.value[3] = flow.GetFSPID(view, length);
    }
    return ids;
}

// The field must be one of the four ids: the setter table has no entries beyond them and is
// indexed without a check. The switch further down treats whatever follows HSPID as FSPID.
void WriteId(CDevFlow& flow, Field field, BYTE* view, DWORD length, WORD value) {
    if (LayoutPresent()) {
        using Setter = bool (*)(BYTE*, DWORD, const WORD*);
        constexpr Setter setters[] = {LayoutSetVID, LayoutSetSSPID, LayoutSetHSPID, LayoutSetFSPID};
        setters[field](view, length, &value);
        return;
    }
    switch (field) {
        case Field::VID: flow.SetVID(view, length, value); break;
        case Field::SSPID: flow.SetSSPID(view, length, value); break;
        case Field::HSPID: flow.SetHSPID(view, length, value); break;
        default: flow.SetFSPID(view, length, value); break;
    }
}

// Pads to four digits, so 0x1A is shown as 001A.
std::wstring Hex4(WORD value) { return platform::FormatW(L"%04X", static_cast<unsigned>(value)); }

// What leaving a device field does to its enable bit.
struct LeaveRule {
    // OnLeaveField takes a result of 0 as the bit being clear.
    BYTE (*enableBit)();
    bool isString;         // the string tag counts too
    void (*ownWriter)();   // the field's own enable writer
    const wchar_t* message;
};

// The rows are indexed by Field and must stay in the enum's order. The four ids differ only in the
// bit they test; they share one writer and one message.
const LeaveRule& RuleOf(Field field) {
    static const LeaveRule rules[CCabrafluxDlg::kFieldCount] = {
        {GetDevImgFunVIDEnable, false, SetDevImgFunVIDEnable, L"VID/PID Bit Set\n"},
        {GetDevImgFunSSPIDEnable, false, SetDevImgFunVIDEnable, L"VID/PID Bit Set\n"},
        {GetDevImgFunHSPIDEnable, false, SetDevImgFunVIDEnable, L"VID/PID Bit Set\n"},
        {GetDevImgFunFSPIDEnable, false, SetDevImgFunVIDEnable, L"VID/PID Bit Set\n"},
        {GetDevImgManuStringEnable, true, SetDevImgManuStringEnable, L"Manufacture String Bit Set\n"},
        {GetDevImgProdStringEnable, true, SetDevImgProdStringEnable, L"Product String Bit Set\n"},
        {GetDevImgSeriStringEnable, true, SetDevImgSeriStringEnable, L"Serial String Bit Set\n"},
        {GetDevImgContStringEnable, true, SetDevImgContStringEnable, L"Contain String Bit Set\n"},
    };
    return rules[field];
}

}  // namespace

// Reads digits up to the first character that is not one in the chosen base. "0xCC" goes 12, then
// 12 * 16 + 12 = 204, and the decimal text "204" gives the same. Only a lower-case "0x" selects
// hexadecimal: "0XCC" stops at the X and gives 0, as do an empty text and a bare "0x".
int ReadSlaveAddrText(const std::wstring& text) {
    const bool hex = text.starts_with(L"0x");
    const int base = hex ? 16 : 10;
    int value = 0;
    for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const wchar_t ch = text[i];
        int digit;
        if (ch >= L'0' && ch <= L'9') digit = ch - L'0';
        else if (hex && ch >= L'a' && ch <= L'f') digit = ch - L'a' + 10;
        else if (hex && ch >= L'A' && ch <= L'F') digit = ch - L'A' + 10;
        else break;
        // An address is a byte; a longer run of digits must not overflow.
        value = (value * base + digit) & 0xFFFFFF;
    }
    return value;
}

// Each device field has a change entry and a leave entry: the change handler stores the value, the
// leave handler looks after the enable bit. The WM_ entries from WM_DEVICE_READY on are the
// program's own messages.
BEGIN_MESSAGE_MAP(CCabrafluxDlg, CFrontEndDlg)
    ON_WM_DESTROY()
    ON_WM_TIMER()
    ON_BN_CLICKED(IDC_READ, OnBnClickedRead)
    ON_BN_CLICKED(IDC_ERASE, OnBnClickedErase)
    ON_BN_CLICKED(IDC_UPDATE, OnBnClickedUpdate)
    ON_BN_CLICKED(IDC_BROWSE, OnBnClickedBrowse)
    ON_BN_CLICKED(IDC_DOWNLOAD, OnBnClickedDownload)
    ON_BN_CLICKED(IDC_DETAIL, OnBnClickedDetail)
    ON_BN_CLICKED(IDC_SCALAR_UP, OnBnClickedScalarUp)
    ON_EN_CHANGE(IDC_DEV_VID, OnEnChangeVid)
    ON_EN_CHANGE(IDC_DEV_SSPID, OnEnChangeSspid)
    ON_EN_CHANGE(IDC_DEV_HSPID, OnEnChangeHspid)
    ON_EN_CHANGE(IDC_DEV_FSPID, OnEnChangeFspid)
    ON_EN_CHANGE(IDC_DEV_MANU, OnEnChangeManu)
    ON_EN_CHANGE(IDC_DEV_PROD, OnEnChangeProd)
    ON_EN_CHANGE(IDC_DEV_SERI, OnEnChangeSeri)
    ON_EN_CHANGE(IDC_DEV_CONTAINER, OnEnChangeContainer)
    ON_EN_KILLFOCUS(IDC_DEV_VID, OnKillFocusVid)
    ON_EN_KILLFOCUS(IDC_DEV_SSPID, OnKillFocusSspid)
    ON_EN_KILLFOCUS(IDC_DEV_HSPID, OnKillFocusHspid)
    ON_EN_KILLFOCUS(IDC_DEV_FSPID, OnKillFocusFspid)
    ON_EN_KILLFOCUS(IDC_DEV_MANU, OnKillFocusManu)
    ON_EN_KILLFOCUS(IDC_DEV_PROD, OnKillFocusProd)
    ON_EN_KILLFOCUS(IDC_DEV_SERI, OnKillFocusSeri)
    ON_EN_KILLFOCUS(IDC_DEV_CONTAINER, OnKillFocusContainer)
    ON_EN_CHANGE(IDC_SLAVE_ADDR, OnEnChangeSlaveAddr)
    ON_CBN_SELCHANGE(IDC_FLASH_TYPE, OnCbnSelchangeFlashType)
    ON_MESSAGE(WM_DEVICE_READY, OnDeviceReady)
    ON_MESSAGE(WM_THREAD_EXIT, OnThreadExit)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnUpdateProgress)
    ON_MESSAGE(WM_SHOW_ERROR, OnShowError)
    ON_MESSAGE(WM_SHOW_ERROR_KEEP, OnShowErrorKeep)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnShowSuccess)
    ON_MESSAGE(WM_FILE_LOADED, OnFileLoaded)
    ON_MESSAGE(WM_DATA_CHANGED, OnDataChanged)
END_MESSAGE_MAP()

CCabrafluxDlg::CCabrafluxDlg() : CFrontEndDlg(IDD) {
    // The locals are given defaults before the getters are called, so a getter that writes nothing
    // leaves a usable setting. The check-status value is stored inverted: 0 turns the flag on.
    DWORD checkStatus = 0;
    IniGetCheckStatusEnable(&checkStatus);
    m_bDisTPCPDBefRst2Rom = checkStatus == 0 ? 1 : 0;
    DWORD slave = 0xCC;
    IniGetSmBusSlaveAddr(&slave);
    m_nSlaveAddr = static_cast<int>(slave);
    // Gives "0xcc" for the default, a form ReadSlaveAddrText turns back into the same number.
    m_strSlaveAddr = platform::FormatW(L"%#02x", static_cast<unsigned>(slave));
    DWORD flashType = 1;
    IniGetFlashType(&flashType);
    m_nFlashType = static_cast<int>(flashType);
}

CCabrafluxDlg::~CCabrafluxDlg() {
    // The pointer is cleared only if it still names this dialog, so another window that has
    // registered itself since is left in place. OnDestroy does the same, but it does not run if
    // the window was never created.
    IStatusWindow* self = this;
    g_pMainDlg.compare_exchange_strong(self, nullptr);
    if (g_pDetailOwner == this) g_pDetailOwner = nullptr;
}

// UpdateData(TRUE) overwrites all bound members at once. A handler that may need the former text
// must copy it before that call, as OnStringChange does. The flash type selection is not exchanged
// here; it is read from the combo box by hand.
void CCabrafluxDlg::DoDataExchange(CDataExchange* dx) {
    CFrontEndDlg::DoDataExchange(dx);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Control(dx, IDC_FLASH_TYPE, m_cbFlashType);
    for (int f = 0; f < kFieldCount; ++f) {
        DDX_Control(dx, kDeviceEdit[f], m_edDevice[f]);
        DDX_Control(dx, kFileEdit[f], m_edFile[f]);
        DDX_Text(dx, kDeviceEdit[f], m_strDev[f]);
        DDX_Text(dx, kFileEdit[f], m_strFile[f]);
    }
    DDX_Text(dx, IDC_PATH, m_strPath);
    DDX_Text(dx, IDC_DEV_VERSION, m_strDevVersion);
    DDX_Text(dx, IDC_FILE_VERSION, m_strFileVersion);
    DDX_Text(dx, IDC_SLAVE_ADDR, m_strSlaveAddr);
    DDX_Check(dx, IDC_DIS_TPCPD_BEF_RST, m_bDisTPCPDBefRst2Rom);
    DDX_Check(dx, IDC_DIS_TPC, m_bDisTPC);
    DDX_Check(dx, IDC_DIS_PD, m_bDisPD);
}

// A control the dialog template lacks is passed over without complaint, and EnableItem behaves the
// same way.
void CCabrafluxDlg::ShowItem(int id, bool show) {
    if (CWnd* item = GetDlgItem(id)) item->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void CCabrafluxDlg::EnableItem(int id, bool enable) {
    if (CWnd* item = GetDlgItem(id)) item->EnableWindow(enable ? TRUE : FALSE);
}

// The detail dialog's chip-type change can leave no object (a pair the
// factory builds nothing for): what needs one says so instead.
bool CCabrafluxDlg::HasObject() {
    if (g_pDevFlow) return true;
    // Posted, so the box opens only after the caller has returned. OnShowError then also clears
    // the busy state the caller may have set.
    PostMessage(WM_SHOW_ERROR, kNotSupported);
    return false;
}

int CCabrafluxDlg::ShowBox(const std::wstring& text, const std::wstring& caption, UINT type) {
    return ui::Services().ShowMessageBox(m_hWnd, text, caption, type);
}

// ---- Start-up ----

BOOL CCabrafluxDlg::OnInitDialog() {
    CFrontEndDlg::OnInitDialog();
    InitSystemMenuAndIcon();
    // Both pointers are set before StartWorker, so they are in place by the time the worker runs.
    g_pMainDlg = this;
    g_pDetailOwner = this;

    // This is the path OnDestroy saved under the same key. An empty one stays empty, and
    // OnDeviceReady then loads no file.
    if (g_pConfigIni) m_strPath = AnsiToCString(g_pConfigIni->GetValue(kConfigSection, kDownloadFileKey, ""));
    if (!m_strPath.empty()) MakeAbsolutePath(m_strPath);
    // The loop begins after the ids, so only the four text fields are limited. The container limit
    // is the exact length OnEnChangeContainer waits for before it writes.
    for (int f = Manufacturer; f < kFieldCount; ++f) {
        const UINT limit = f == Container ? static_cast<UINT>(kContainerIdTextLength) : kStringLimit;
        m_edDevice[f].SetLimitText(limit);
        m_edFile[f].SetLimitText(limit);
    }

    m_pToolTip = std::make_unique<CPPToolTip>();
    m_pToolTip->Create(this);
    m_pToolTip->SetDelayTime(TTDT_INITIAL, 1024);
    m_pToolTip->SetDelayTime(TTDT_AUTOPOP, 32768);

    // Hidden until ApplyCaptionsAndLayout finds INI names to offer.
    ShowItem(IDC_DETAIL, false);
    m_cbFlashType.SetCurSel(m_nFlashType);
    UpdateData(FALSE);

    StartWorker();
    // The worker answers this with WM_DEVICE_READY once the object is
    // ready; everything that waits for the device starts from there.
    PostToWorker(WM_THREAD_INIT);
    return TRUE;
}

// Can run more than once: the detail dialog is created the first time and afterwards only has its
// pages rebuilt, and the tool tips are removed before one is added again.
LRESULT CCabrafluxDlg::OnDeviceReady(WPARAM, LPARAM) {
    CWaitCursor wait;
    const bool detailAvailable = g_pIcTypeIni && !g_pIcTypeIni->m_listIniNames.empty();
    if (detailAvailable) {
        if (!m_pDetailDlg) {
            m_pDetailDlg = std::make_unique<CDetailDlg>();
            // A dialog whose window could not be created is dropped, so a non-null m_pDetailDlg
            // stands for one that was created.
            if (!m_pDetailDlg->Create(this)) m_pDetailDlg.reset();
        }
        if (m_pDetailDlg) m_pDetailDlg->RebuildPages();
    }
    // The layout comes first because RefreshDeviceFields then overrides the visibility of some
    // device controls, such as the container field. Both it and ClearFileFields fill members only;
    // the UpdateData(FALSE) further down puts the texts on screen.
    ApplyCaptionsAndLayout();
    RefreshDeviceFields();
    ClearFileFields();

    m_pToolTip->RemoveAllTools();
    if (IsEfuse()) m_pToolTip->AddTool(GetDlgItem(IDC_ERASE), TableText(kEfuseCheckTip));
    UpdateData(FALSE);
    UpdateControlState(0, 0, 0);

    // Must follow the idle call above: loading sets the busy flags, and a later
    // UpdateControlState(0, 0, 0) would release the buttons while the worker still reads the file.
    if (!m_strPath.empty()) LoadDownloadFile();
    m_nTimerId = SetTimer(kReloadTimer, kReloadPeriodMs);
    return 0;
}

void CCabrafluxDlg::ApplyCaptionsAndLayout() {
    const std::wstring project = TableText(kProjectNames + static_cast<DWORD>(g_nProjectType));
    const std::wstring bus = TableText(kBusNames + static_cast<DWORD>(g_nBusType));
    const std::wstring group = TableText(kGroupNames + static_cast<DWORD>(g_nProjectType));
    // The version is narrow text, hence %S between the wide %s arguments.
    SetWindowText(platform::FormatW(L"TypeC%s %S (Movanta %s TypeC)", project, std::string(g_szExeVersion), bus));
    SetDlgItemText(IDC_DEV_GROUP, platform::FormatW(L"%s From Movanta TypeC", group));
    SetDlgItemText(IDC_FILE_GROUP, platform::FormatW(L"%s From Binary File", group));

    const bool strings = !WithoutStrings();
    for (int id : {IDC_DEV_MANU_LABEL, IDC_DEV_PROD_LABEL, IDC_DEV_SERI_LABEL, IDC_DEV_CONTAINER_LABEL, IDC_DEV_MANU,
                   IDC_DEV_PROD, IDC_DEV_SERI, IDC_DEV_CONTAINER, IDC_FILE_MANU_LABEL, IDC_FILE_PROD_LABEL,
                   IDC_FILE_SERI_LABEL, IDC_FILE_CONTAINER_LABEL, IDC_FILE_MANU, IDC_FILE_PROD, IDC_FILE_SERI,
                   IDC_FILE_CONTAINER})
        ShowItem(id, strings);

    // PCIE images use the same first two fields under other names, so only the labels change.
    const bool pcie = g_nBusType == PCIE;
    SetDlgItemText(IDC_DEV_VID_LABEL, pcie ? L"SSVID" : L"VID");
    SetDlgItemText(IDC_FILE_VID_LABEL, pcie ? L"SSVID" : L"VID");
    SetDlgItemText(IDC_DEV_SSPID_LABEL, pcie ? L"SSDID" : L"SSPID");
    SetDlgItemText(IDC_FILE_SSPID_LABEL, pcie ? L"SSDID" : L"SSPID");
    SetDlgItemText(IDC_ERASE, IsEfuse() ? L"Check" : L"Erase");
    ShowItem(IDC_DETAIL, g_pIcTypeIni && !g_pIcTypeIni->m_listIniNames.empty());

    // Has to come after the blocks above, which would otherwise show some of these controls again.
    if (g_nUiMode == kUiModeFileOnly)
        for (int id : {IDC_DEV_GROUP, IDC_DETAIL, IDC_READ, IDC_ERASE, IDC_UPDATE, IDC_DEV_MANU_LABEL, IDC_DEV_PROD_LABEL,
                       IDC_DEV_SERI_LABEL, IDC_DEV_VID_LABEL, IDC_DEV_SSPID_LABEL, IDC_DEV_MANU, IDC_DEV_PROD,
                       IDC_DEV_SERI, IDC_DEV_VID, IDC_DEV_SSPID})
            ShowItem(id, false);

    const bool containerKind = KeyIn({FlashUsb, EepromUsb, SerialUsb});
    if (ChipFamily()) {
        // With a chip family the bus and memory kind alone decide about the container field,
        // without a look at the firmware version.
        for (int id : {IDC_DEV_CONTAINER, IDC_FILE_CONTAINER, IDC_DEV_CONTAINER_LABEL, IDC_FILE_CONTAINER_LABEL})
            ShowItem(id, containerKind);
        ShowItem(IDC_DEV_FSPID, false);
        ShowItem(IDC_FILE_FSPID, false);
    } else {
        const WORD fileVersion = g_pDevFlow ? g_pDevFlow->GetFileImgFwVersion() : 0;
        const WORD deviceVersion = GetDevImgFwVersion();
        ShowItem(IDC_DEV_CONTAINER, containerKind && fileVersion >= kContainerVersion);
        ShowItem(IDC_DEV_CONTAINER_LABEL, containerKind && fileVersion >= kContainerVersion);
        ShowItem(IDC_FILE_CONTAINER, containerKind && deviceVersion >= kContainerVersion);
        ShowItem(IDC_FILE_CONTAINER_LABEL, containerKind && deviceVersion >= kContainerVersion);
        ShowItem(IDC_DEV_FSPID, true);
        ShowItem(IDC_FILE_FSPID, true);
    }

    ShowItem(IDC_DEV_VERSION, g_nProjectType == FLASH);
    ShowItem(IDC_FILE_VERSION, g_nProjectType == FLASH);
    const bool resetChecks = KeyIn({FlashUsb, FlashSm, FlashCc});
    for (int id : {IDC_DIS_TPCPD_BEF_RST, IDC_DIS_TPC, IDC_DIS_PD}) ShowItem(id, resetChecks);
}

// Changes members and visibility but not the control texts, so the caller must follow with
// UpdateData(FALSE), as both OnDeviceReady and OnDataChanged do.
void CCabrafluxDlg::RefreshDeviceFields() {
    const WORD version = GetDevImgFwVersion();
    // The object is dereferenced below without a test of its own, so ImageValid must be false
    // whenever there is no object.
    if (detail_edit::ImageValid()) {
        const detail_edit::ItemBase view = detail_edit::Base();
        const Ids ids = ReadIds(*g_pDevFlow, view.data, view.length);
        for (int f = VID; f <= FSPID; ++f) m_strDev[f] = Hex4(ids.value[f]);
        m_strDevVersion = platform::FormatW(L"Ver: %04X", static_cast<unsigned>(version));
        m_strDev[Manufacturer] = GetDevImgManuString();
        m_strDev[Product] = GetDevImgProdString();
        m_strDev[Serial] = GetDevImgSeriString();
        m_strDev[Container] = GetDevImgContainerId();
    } else {
        for (std::wstring& text : m_strDev) text.clear();
        m_strDevVersion = L"Ver: N/A";
    }
    // For this pair the device fields are hidden altogether, including the version.
    if (Key() == FlashSm) {
        for (int id : {IDC_DEV_MANU, IDC_DEV_PROD, IDC_DEV_SERI, IDC_DEV_VID, IDC_DEV_SSPID, IDC_DEV_HSPID, IDC_DEV_FSPID,
                       IDC_DEV_CONTAINER, IDC_DEV_MANU_LABEL, IDC_DEV_PROD_LABEL, IDC_DEV_SERI_LABEL,
                       IDC_DEV_VID_LABEL, IDC_DEV_SSPID_LABEL, IDC_DEV_HSPID_LABEL, IDC_DEV_FSPID_LABEL,
                       IDC_DEV_CONTAINER_LABEL, IDC_DEV_VERSION})
            ShowItem(id, false);
    }
    if (WithoutStrings() || Key() == FlashCc) {
        ShowItem(IDC_DEV_CONTAINER, false);
        ShowItem(IDC_DEV_CONTAINER_LABEL, false);
    } else if (Key() != FlashSm) {
        // Without a chip family the version decides: 0x010F hides the container field, 0x0110
        // shows it.
        const bool shown = ChipFamily() || version >= kContainerVersion;
        ShowItem(IDC_DEV_CONTAINER, shown);
        ShowItem(IDC_DEV_CONTAINER_LABEL, shown);
    }
}

// The emptied texts matter to Start as well: it refuses a download without a valid file only while
// one of them still holds something. The caller must call UpdateData(FALSE) afterwards.
void CCabrafluxDlg::ClearFileFields() {
    m_bFileValid = 0;
    for (std::wstring& text : m_strFile) text.clear();
    m_strFileVersion = L"Ver: N/A";
    SetDefID(IDC_DOWNLOAD);
    if (CWnd* download = GetDlgItem(IDC_DOWNLOAD)) download->SetFocus();
}

LRESULT CCabrafluxDlg::OnFileLoaded(WPARAM wParam, LPARAM) {
    // A wParam of 0 means the file was not loaded, and the fields of an earlier file are then
    // cleared rather than left standing.
    if (wParam == 0 || !g_pDevFlow) {
        ClearFileFields();
    } else {
        m_bFileValid = 1;
        CDevFlow& flow = *g_pDevFlow;
        const ImageView view = MakeImageView(flow.GetFileImage());
        const Ids ids = ReadIds(flow, view.data, view.length);
        for (int f = VID; f <= FSPID; ++f) m_strFile[f] = Hex4(ids.value[f]);
        const WORD version = flow.GetFileImgFwVersion();
        m_strFileVersion = platform::FormatW(L"Ver: %04X", static_cast<unsigned>(version));
        m_strFile[Manufacturer] = GetFileImgManuString();
        m_strFile[Product] = GetFileImgProdString();
        m_strFile[Serial] = flow.GetFileImgSeriString();
        m_strFile[Container] = GetFileImgContainerId();
        const bool hidden = WithoutStrings() || (!ChipFamily() && version < kContainerVersion);
        ShowItem(IDC_FILE_CONTAINER, !hidden);
        ShowItem(IDC_FILE_CONTAINER_LABEL, !hidden);
    }
    UpdateData(FALSE);
    PostMessage(WM_UPDATE_PROGRESS, 0);
    // Ends the busy state LoadDownloadFile set. It comes after m_bFileValid is settled, because
    // that flag decides whether the file fields are enabled.
    UpdateControlState(0, 0, 0);
    return 0;
}

// ---- Control state ----

void CCabrafluxDlg::UpdateControlState(int a, int b, int c) {
    // The first flag covers read, erase and update alike, the second download, the third the
    // scaler update. File loading sets the last two together, which leaves none of the three start
    // buttons enabled, so a load cannot be cancelled from here.
    m_bUpdateBusy = a;
    m_bDownloadBusy = b;
    m_bScalarBusy = c;
    const bool idle = !a && !b && !c;
    const bool deviceValid = detail_edit::ImageValid();
    // The file side is also locked while the detail dialog is shown, even when nothing runs.
    const bool fileFree = idle && !m_bDetailShown;
    // Read from the control, not from m_strPath, so code that changes the path must set the
    // control before it calls this.
    const bool pathSet = !GetDlgItemText(IDC_PATH).empty();

    for (int id : {IDC_READ, IDC_ERASE, IDC_DETAIL}) EnableItem(id, idle);
    if (a) {
        // Read and erase raise the same flag, so this button serves as Cancel for them too.
        SetDlgItemText(IDC_UPDATE, L"Cancel");
        EnableItem(IDC_UPDATE, !b);
    } else {
        SetDlgItemText(IDC_UPDATE, L"Update");
        // Not during a scaler update either: its start would clear the
        // stop flag the operator set to cancel that update.
        EnableItem(IDC_UPDATE, !b && !c && deviceValid);
    }
    for (int id : kDeviceEdit) EnableItem(id, idle && deviceValid);
    EnableItem(IDC_BROWSE, fileFree);
    EnableItem(IDC_PATH, fileFree);
    // Its own busy flag is not tested, because during a download this button must stay usable as
    // Cancel. The scaler button follows the same pattern.
    EnableItem(IDC_DOWNLOAD, !a && !c && !m_bDetailShown && pathSet);
    SetDlgItemText(IDC_DOWNLOAD, b ? L"Cancel" : L"Download");
    EnableItem(IDC_SCALAR_UP, !a && !b && !m_bDetailShown && pathSet);
    SetDlgItemText(IDC_SCALAR_UP, c ? L"Cancel" : L"ScalarUp");
    for (int id : kFileEdit) EnableItem(id, fileFree && pathSet && m_bFileValid);
    if (m_pDetailDlg) m_pDetailDlg->EnableControls(a, b);
}

// ---- Operations ----

void CCabrafluxDlg::Start(UINT threadMessage, const int* busy, int a, int b, int c, bool download) {
    // A second click on the running operation's button only raises the stop flag; the controls
    // stay busy until a result message arrives. Read and erase pass null, as their buttons are
    // disabled while anything runs.
    if (busy && *busy) {
        SetStop(1);
        return;
    }
    UpdateControlState(a, b, c);
    UpdateData(TRUE);
    // Clears a stop request left from an earlier run before the new one is posted; otherwise the
    // new run would begin with it set.
    SetStop(0);
    // An invalid file blocks the download only if a file field still has text. Returning here with
    // the busy flags set is fine, because the posted error's handler resets them.
    if (download && !m_bFileValid) {
        for (const std::wstring& text : m_strFile) {
            if (!text.empty()) {
                PostMessage(WM_SHOW_ERROR, kFileVendorInfoInvalid);
                return;
            }
        }
    }
    if (!HasObject()) return;
    m_dwStartTick = GetTickCount();
    // The scaler update starts without the reset, flash type and slave address settings being
    // copied.
    if (threadMessage != WM_THREAD_SCALAR_UP) CopySettingsToObject();
    PostToWorker(threadMessage);
}

void CCabrafluxDlg::OnBnClickedRead() { Start(WM_THREAD_READ, nullptr, 1, 0, 0, false); }
void CCabrafluxDlg::OnBnClickedErase() { Start(WM_THREAD_ERASE, nullptr, 1, 0, 0, false); }
void CCabrafluxDlg::OnBnClickedUpdate() { Start(WM_THREAD_UPDATE, &m_bUpdateBusy, 1, 0, 0, false); }
void CCabrafluxDlg::OnBnClickedDownload() { Start(WM_THREAD_DOWNLOAD, &m_bDownloadBusy, 0, 1, 0, true); }
void CCabrafluxDlg::OnBnClickedScalarUp() { Start(WM_THREAD_SCALAR_UP, &m_bScalarBusy, 0, 0, 1, false); }

// Runs on each change of the slave address, so a missing object is passed over silently instead of
// going through HasObject, which would open a box. The address member is brought up to date in
// either case.
void CCabrafluxDlg::CopySettingsToObject() {
    UpdateData(TRUE);
    m_nSlaveAddr = ReadSlaveAddrText(m_strSlaveAddr);
    CDevFlow* flow = g_pDevFlow;
    if (!flow) return;
    flow->m_bDisTPCPDBefRst2Rom = m_bDisTPCPDBefRst2Rom;
    flow->m_bDisTPC = m_bDisTPC;
    flow->m_bDisPD = m_bDisPD;
    flow->FlashType = m_nFlashType;
    flow->m_nSlaveAddr = m_nSlaveAddr;
}

void CCabrafluxDlg::OnEnChangeSlaveAddr() { CopySettingsToObject(); }

void CCabrafluxDlg::OnCbnSelchangeFlashType() {
    m_nFlashType = m_cbFlashType.GetCurSel();
    CopySettingsToObject();
}

void CCabrafluxDlg::LoadDownloadFile() {
    if (!HasObject()) return;
    // Two flags at once disable all the start buttons until OnFileLoaded or an error handler sets
    // them back.
    UpdateControlState(0, 1, 1);
    // The posted message carries no path, so the object must have it first.
    g_pDevFlow->SetDownloadFilePath(m_strPath);
    // Remembers the time of the version being loaded, so OnTimer asks only about later changes.
    GetFileModifyTime(m_strPath, m_llFileTime);
    PostToWorker(WM_THREAD_LOAD_FILE);
}

void CCabrafluxDlg::OnBnClickedBrowse() {
    CFileDialog open(TRUE, L"bin", nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, kFilter, this);
    if (open.DoModal() != IDOK) return;
    m_strPath = open.GetPathName();
    // The control is set before loading, because UpdateControlState looks there to see whether a
    // path is given.
    SetDlgItemText(IDC_PATH, m_strPath);
    LoadDownloadFile();
}

void CCabrafluxDlg::OnBnClickedDetail() {
    if (m_bDetailShown) {
        // Posted, so the hiding happens after this handler has returned, whereas the show below is
        // sent and finished before the state changes.
        if (m_pDetailDlg) m_pDetailDlg->PostMessage(WM_DETAIL_SHOW, SW_HIDE);
    } else if (m_pDetailDlg) {
        RECT mine, its;
        GetWindowRect(&mine);
        m_pDetailDlg->GetWindowRect(&its);
        // Docks the detail dialog to this window's right edge and keeps its size: with a right
        // edge at 800 and a width of 500 it spans 800 to 1300.
        m_pDetailDlg->MoveWindow(mine.right, mine.top, its.right - its.left, its.bottom - its.top);
        m_pDetailDlg->SendMessage(WM_DETAIL_SHOW, SW_SHOW);
    }
    m_bDetailShown = !m_bDetailShown;
    CheckDlgButton(IDC_DETAIL, m_bDetailShown ? BST_CHECKED : BST_UNCHECKED);
    // ">" itself is clicked only when idle, but the detail dialog's close
    // comes back here while an operation may run: that operation stays busy.
    UpdateControlState(m_bUpdateBusy, m_bDownloadBusy, m_bScalarBusy);
}

// ---- Device field edits ----

void CCabrafluxDlg::NotifyDetail(DWORD byteCount) {
    if (!m_pDetailDlg) return;
    // Uses the position of the last write, so the setter has to run before this is called.
    const DWORD position = detail_edit::TakeLastWritePos();
    detail_edit::PostShowWrite(position, position, byteCount);
}

void CCabrafluxDlg::PostRehighlight() {
    if (m_pDetailDlg && m_pDetailDlg->GetSafeHwnd()) m_pDetailDlg->PostMessage(WM_DETAIL_REHIGHLIGHT, 1, 0);
}

// Runs on every change, so a half-typed number is already written to the image. The changed flag
// is for OnLeaveField, and the count of 2 is the size of the WORD.
void CCabrafluxDlg::OnIdChange(Field field) {
    UpdateData(TRUE);
    m_bChanged[field] = 1;
    const WORD value = HexTextToWord(m_strDev[field]);
    if (detail_edit::ImageExists()) {
        const detail_edit::ItemBase view = detail_edit::Base();
        WriteId(*g_pDevFlow, field, view.data, view.length, value);
    }
    NotifyDetail(2);
}

void CCabrafluxDlg::OnStringChange(Field field) {
    // Copied before UpdateData(TRUE) replaces it, for putting back if the strings are refused.
    const std::wstring previous = m_strDev[field];
    UpdateData(TRUE);
    m_bChanged[field] = 1;
    if (!detail_edit::ImageExists()) return;
    // All three strings are passed together even though only one has changed, so a refusal can
    // depend on their combined size and not just on this field.
    if (SetDevImgUsbStrings(m_strDev[Manufacturer], m_strDev[Product], m_strDev[Serial])) {
        const std::size_t length = m_strDev[field].size();
        // An empty text marks nothing; otherwise the count is the length plus 2, so "Hub" gives 5.
        // With texts limited to 64 characters the mask changes nothing.
        NotifyDetail(length == 0 ? 0 : static_cast<DWORD>((length + 2) & 0xFF));
        return;
    }
    PostMessage(WM_SHOW_ERROR, kTooManyCharacters);
    m_strDev[field] = previous;
    SetDlgItemText(kDeviceEdit[field], previous);
}

void CCabrafluxDlg::OnEnChangeContainer() {
    const std::wstring previous = m_strDev[Container];
    UpdateData(TRUE);
    // A shorter text is kept in the member but neither written to the image nor flagged as
    // changed, so leaving a half-typed id does not raise the message.
    if (m_strDev[Container].size() != kContainerIdTextLength) return;
    m_bChanged[Container] = 1;
    if (detail_edit::ImageExists() && LayoutPresent()) {
        const detail_edit::ItemBase view = detail_edit::Base();
        if (LayoutSetContainerId(view.data, view.length, m_strDev[Container])) {
            NotifyDetail(static_cast<DWORD>(kContainerIdBytes));
            return;
        }
    }
    PostMessage(WM_SHOW_ERROR, kTooManyCharacters);
    m_strDev[Container] = previous;
    SetDlgItemText(IDC_DEV_CONTAINER, previous);
}

void CCabrafluxDlg::OnLeaveField(Field field) {
    const LeaveRule& rule = RuleOf(field);
    // Without a chip family the enable writer runs each time the field is left, whether it was
    // edited or not, and no box appears.
    if (!ChipFamily()) {
        rule.ownWriter();
        PostRehighlight();
        return;
    }
    if (!m_bChanged[field]) return;
    const bool bitClear = rule.enableBit() == 0;
    const bool tagMissing = rule.isString && !IsDevImgStringTagSet();
    if (bitClear || tagMissing) {
        // The manufacturer's writer also sets the string tag.
        if (bitClear) rule.ownWriter();
        else SetDevImgManuStringEnable();
        PostRehighlight();
        ShowBox(rule.message, L"", MB_OK);
        if (CWnd* edit = GetDlgItem(kDeviceEdit[field])) edit->SetFocus();
    }
    // Reset last, so leaving the field again without a new edit returns early.
    m_bChanged[field] = 0;
}

void CCabrafluxDlg::ClearChangeFlags() {
    for (int& flag : m_bChanged) flag = 0;
}

// The values are qualified because Field has enumerators of the same names. The text comes from
// the control, so it is what the user sees now, and it is empty before the window exists.
std::wstring CCabrafluxDlg::GetStringText(StringText which) {
    const int id = which == IDetailOwner::Manufacturer ? IDC_DEV_MANU
                   : which == IDetailOwner::Product  ? IDC_DEV_PROD
                                                     : IDC_DEV_SERI;
    return m_hWnd ? GetDlgItemText(id) : std::wstring();
}

// ---- Reload, results and the end ----

void CCabrafluxDlg::OnTimer(UINT_PTR) {
    // No question is asked while an operation flagged here runs or the detail dialog is open. The
    // time stays unrecorded, so a later tick still notices the change.
    if (m_bUpdateBusy || m_bDownloadBusy || m_bDetailShown) return;
    const std::wstring path = GetDlgItemText(IDC_PATH);
    if (path.empty()) return;
    LONGLONG time = 0;
    if (!GetFileModifyTime(path, time) || time <= m_llFileTime) return;
    // Stored before the box opens, so neither a tick during the box nor one after Cancel asks
    // again about the same change.
    m_llFileTime = time;
    const std::wstring text = platform::FormatW(L"%s\n has modified outside. Do you want to reload it?", path);
    if (ShowBox(text, ui::kApplicationName, MB_OKCANCEL) == IDOK) PostToWorker(WM_THREAD_LOAD_FILE);
}

LRESULT CCabrafluxDlg::OnUpdateProgress(WPARAM wParam, LPARAM) {
    m_progress.SetPos(static_cast<int>(wParam));
    return 0;
}

LRESULT CCabrafluxDlg::OnShowError(WPARAM wParam, LPARAM) {
    // The controls keep their busy state until this box is closed; only then does the reset below
    // release them.
    ShowBox(TableText(static_cast<DWORD>(wParam)), Caption(), MB_OK | MB_ICONERROR);
    PostMessage(WM_UPDATE_PROGRESS, 0);
    UpdateControlState(0, 0, 0);
    return 0;
}

LRESULT CCabrafluxDlg::OnShowErrorKeep(WPARAM wParam, LPARAM) {
    ShowBox(TableText(static_cast<DWORD>(wParam)), Caption(), MB_OK | MB_ICONERROR);
    PostMessage(WM_UPDATE_PROGRESS, 0);
    // All three flags together leave the read, erase, update, download and scaler buttons
    // disabled, so nothing can be started until another message resets the state.
    UpdateControlState(1, 1, 1);
    return 0;
}

LRESULT CCabrafluxDlg::OnShowSuccess(WPARAM wParam, LPARAM) {
    // Taken before the box opens, so the time spent reading it does not count. The unsigned
    // difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms.
    const DWORD elapsed = GetTickCount() - m_dwStartTick;
    ShowBox(TableText(static_cast<DWORD>(wParam)),
            Caption() + platform::FormatW(L" - %d ms", static_cast<int>(elapsed)), MB_OK);
    PostMessage(WM_UPDATE_PROGRESS, 0);
    UpdateControlState(0, 0, 0);
    return 0;
}

LRESULT CCabrafluxDlg::OnDataChanged(WPARAM wParam, LPARAM) {
    RefreshDeviceFields();
    if (m_pDetailDlg && m_pDetailDlg->GetSafeHwnd()) m_pDetailDlg->PostMessage(WM_DATA_CHANGED, wParam, 0);
    // Must follow RefreshDeviceFields, which only fills the members. It also rewrites the other
    // bound controls, such as the path and the slave address, from theirs.
    UpdateData(FALSE);
    UpdateControlState(0, 0, 0);
    return 0;
}

LRESULT CCabrafluxDlg::OnThreadExit(WPARAM, LPARAM) {
    // The timer stops first, so no reload question can open while the dialog is closing. OnCancel
    // then ends the dialog.
    KillTimer(m_nTimerId);
    Sleep(kThreadExitDelayMs);
    OnCancel();
    return 0;
}

BOOL CCabrafluxDlg::PreTranslateMessage(MSG* msg) {
    // The tip sees the message before the base class can consume it. The pointer is null before
    // OnInitDialog and again after OnDestroy.
    if (m_pToolTip) m_pToolTip->RelayEvent(msg);
    return CFrontEndDlg::PreTranslateMessage(msg);
}

void CCabrafluxDlg::OnDestroy() {
    // The detail dialog goes first, while this object is still registered as its owner.
    if (m_pDetailDlg) {
        if (m_pDetailDlg->GetSafeHwnd()) m_pDetailDlg->DestroyWindow();
        m_pDetailDlg.reset();
        g_pDetailDlg = nullptr;
    }
    // The child controls still exist while WM_DESTROY is handled, so a path typed by hand is read
    // here and saved for the next start.
    UpdateData(TRUE);
    if (g_pConfigIni) g_pConfigIni->SetValue(kConfigSection, kDownloadFileKey, CStringToAnsi(m_strPath));
    m_pToolTip.reset();
    KillTimer(m_nTimerId);
    if (g_pDetailOwner == this) g_pDetailOwner = nullptr;
    IStatusWindow* self = this;
    g_pMainDlg.compare_exchange_strong(self, nullptr);
    Default();
}
