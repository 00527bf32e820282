/*
 * Runs the customer dialog: its settings are turned into a chip operation object, and firmware
 * files are loaded into it by a worker thread. ApplyBusType waits for the worker, replaces the
 * global object and queues the files again. One load is under way at a time; its answer comes back
 * as a window message, and AnswerLoad takes the checksum and posts the next load. LayoutControls
 * sets the positions and the device count, which UpdateControlState then combines with the busy
 * flags to enable controls. The load queue has no lock, so it must be touched from the dialog's
 * thread alone.
 */
#include "app/cus_dlg/cabraflux_cus_dlg.h"

#include <cwctype>

#include "app/ec_host_settings.h"
#include "app/kov_thread.h"
#include "config/file_util.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/selective_suspend.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "config/ic_type_ini.h"
#include "config/paths.h"
#include "config/text_convert.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/win_thread.h"
#include "platform/window_messages.h"

namespace {

// The numbers must agree with the controls of the dialog template, because the message map, the
// data exchange and the layout tables all find their controls by them.
enum : int {
    IDC_BUS_TYPE = 1768, IDC_FLASH_TYPE_LABEL = 1801, IDC_FLASH_TYPE = 1800, IDC_DL_OLDBIN = 1819,
    IDC_DEV1 = 1789, IDC_DEV1_SUB = 1790, IDC_DEV2 = 1791, IDC_DEV2_SUB = 1799,
    IDC_DEV1_SLAVE_LABEL = 1794, IDC_DEV1_SLAVE = 1774, IDC_DEV2_SLAVE_LABEL = 1795, IDC_DEV2_SLAVE = 1778,
    IDC_EC_SLAVE_LABEL = 1784, IDC_EC_SLAVE = 1777,
    IDC_SUB_ROM1_LABEL = 1802, IDC_SUB_ROM1 = 1803, IDC_SUB_FLASH1_LABEL = 1804, IDC_SUB_FLASH1 = 1805,
    IDC_SUB_ROM2_LABEL = 1806, IDC_SUB_ROM2 = 1807, IDC_SUB_FLASH2_LABEL = 1808, IDC_SUB_FLASH2 = 1809,
    IDC_FW1_PATH = 1772, IDC_FW2_PATH = 1780, IDC_FW1_SUM_LABEL = 1792, IDC_FW1_SUM = 1776,
    IDC_FW2_SUM_LABEL = 1793, IDC_FW2_SUM = 1779, IDC_PROGRESS = 1773, IDC_STATUS = 1788,
    IDC_BASE_LABEL = 1833, IDC_BASE = 1834, IDC_IIC_SPEED_LABEL = 1826, IDC_IIC_SPEED = 1825,
    IDC_FW1_BUTTON = 1758, IDC_FW2_BUTTON = 1759, IDC_UPDATE = 1015, IDC_READ = 1011,
    IDC_READ_VERSION = 1775, IDC_ERASE = 1012, IDC_GET_STATUS = 1817, IDC_READ_ADC = 1824,
    IDC_READ_REGISTER = 1832, IDC_OUTER_FRAME = 1796, IDC_DEV1_FRAME = 1797, IDC_DEV2_FRAME = 1798,
};

constexpr int kIconId = 128;
constexpr UINT kWatchTimer = 1;
constexpr UINT kWatchPeriodMs = 2048;
constexpr const wchar_t* kFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";

// HID, type 3, is left out although its name mentions SM Bus: it takes the single-device layout
// and needs no device ticked.
bool IsSmType(int busType) { return busType == 0 || busType == 4 || busType == 5 || busType == 6; }
int DualFor(int busType) { return IsSmType(busType) ? 1 : 0; }

// A layout's place for a control, in dialog units (left, top, right, bottom).
struct Placed {
    int id;
    // Kept in dialog units, so one table fits any dialog font; Place converts to pixels.
    RECT rect;
};

// Places for the layout that just reads versions. A control not listed keeps its earlier position,
// so LayoutControls has to hide it if it is in the way.
const std::vector<Placed>& CompactPlaces() {
    static const std::vector<Placed> places = {
        {IDC_OUTER_FRAME, {7, 0, 422, 55}},        {IDC_READ_VERSION, {365, 27, 415, 41}},
        {IDC_DEV1_SLAVE_LABEL, {20, 28, 65, 36}},  {IDC_DEV1_SLAVE, {70, 26, 90, 38}},
        {IDC_DEV1_SUB, {20, 40, 55, 50}},          {IDC_SUB_ROM1_LABEL, {60, 42, 102, 52}},
        {IDC_SUB_ROM1, {105, 40, 125, 52}},        {IDC_SUB_FLASH1_LABEL, {130, 42, 177, 52}},
        {IDC_SUB_FLASH1, {180, 40, 200, 52}},
    };
    return places;
}

// Places for one device. Controls of the second device are absent because this layout hides them.
const std::vector<Placed>& SinglePlaces() {
    static const std::vector<Placed> places = {
        {IDC_OUTER_FRAME, {7, 0, 472, 100}},        {IDC_ERASE, {415, 12, 465, 26}},
        {IDC_READ_VERSION, {415, 27, 465, 41}},     {IDC_READ, {415, 42, 465, 56}},
        {IDC_FW1_BUTTON, {415, 56, 465, 70}},       {IDC_UPDATE, {415, 71, 465, 85}},
        {IDC_FW1_PATH, {19, 57, 412, 70}},          {IDC_PROGRESS, {19, 72, 412, 85}},
        {IDC_STATUS, {19, 88, 412, 101}},           {IDC_DEV1_SLAVE_LABEL, {140, 45, 185, 53}},
        {IDC_DEV1_SLAVE, {185, 43, 205, 55}},       {IDC_FW1_SUM_LABEL, {21, 45, 77, 53}},
        {IDC_FW1_SUM, {75, 43, 131, 55}},           {IDC_DEV1_SUB, {210, 44, 245, 54}},
        {IDC_SUB_ROM1_LABEL, {245, 45, 287, 55}},   {IDC_SUB_ROM1, {287, 43, 307, 55}},
        {IDC_SUB_FLASH1_LABEL, {310, 45, 357, 55}}, {IDC_SUB_FLASH1, {357, 43, 377, 55}},
        {IDC_EC_SLAVE_LABEL, {194, 38, 250, 46}},   {IDC_EC_SLAVE, {252, 36, 279, 48}},
        {IDC_GET_STATUS, {415, 85, 465, 99}},
    };
    return places;
}

// Places for two devices. Many controls also appear in the single layout with other coordinates,
// so switching back and forth needs each table to list what the other one moves.
const std::vector<Placed>& TwoDevicePlaces() {
    static const std::vector<Placed> places = {
        {IDC_OUTER_FRAME, {7, 0, 472, 142}},        {IDC_ERASE, {415, 28, 465, 42}},
        {IDC_READ_VERSION, {415, 44, 465, 58}},     {IDC_READ, {415, 62, 465, 76}},
        {IDC_FW1_BUTTON, {415, 80, 465, 94}},       {IDC_UPDATE, {415, 110, 465, 124}},
        {IDC_FW1_PATH, {19, 81, 412, 94}},          {IDC_PROGRESS, {19, 111, 412, 124}},
        {IDC_STATUS, {19, 128, 412, 141}},          {IDC_DEV1_SLAVE_LABEL, {55, 47, 100, 55}},
        {IDC_DEV1_SLAVE, {103, 44, 123, 56}},       {IDC_FW1_SUM_LABEL, {300, 46, 350, 54}},
        {IDC_FW1_SUM, {350, 44, 405, 56}},          {IDC_DEV1_SUB, {125, 46, 160, 56}},
        {IDC_SUB_ROM1_LABEL, {160, 47, 202, 57}},   {IDC_SUB_ROM1, {202, 44, 222, 56}},
        {IDC_SUB_FLASH1_LABEL, {225, 47, 272, 57}}, {IDC_SUB_FLASH1, {272, 44, 292, 56}},
        {IDC_EC_SLAVE_LABEL, {202, 26, 258, 34}},   {IDC_EC_SLAVE, {260, 24, 287, 36}},
        {IDC_DEV1, {25, 46, 55, 56}},               {IDC_DEV1_FRAME, {22, 38, 411, 59}},
        {IDC_DEV2, {25, 64, 55, 74}},               {IDC_DEV2_FRAME, {22, 57, 411, 78}},
        {IDC_DEV2_SLAVE_LABEL, {55, 64, 100, 72}},  {IDC_DEV2_SLAVE, {103, 63, 123, 75}},
        {IDC_FW2_SUM_LABEL, {300, 64, 350, 72}},    {IDC_FW2_SUM, {350, 63, 405, 75}},
        {IDC_FW2_BUTTON, {415, 95, 465, 109}},      {IDC_FW2_PATH, {19, 96, 412, 109}},
        {IDC_DEV2_SUB, {125, 64, 160, 74}},         {IDC_SUB_ROM2_LABEL, {160, 64, 202, 74}},
        {IDC_SUB_ROM2, {202, 63, 222, 75}},         {IDC_SUB_FLASH2_LABEL, {225, 64, 289, 74}},
        {IDC_SUB_FLASH2, {272, 63, 292, 75}},
    };
    return places;
}

// The second device's controls, shown only in the two-device layout.
constexpr int kDev2Controls[] = {IDC_DEV1, IDC_DEV1_FRAME, IDC_DEV2, IDC_DEV2_FRAME, IDC_DEV2_SLAVE_LABEL,
                                 IDC_DEV2_SLAVE, IDC_FW2_SUM_LABEL, IDC_FW2_SUM, IDC_FW2_BUTTON, IDC_FW2_PATH,
                                 IDC_DEV2_SUB, IDC_SUB_ROM2_LABEL, IDC_SUB_ROM2, IDC_SUB_FLASH2_LABEL,
                                 IDC_SUB_FLASH2};
// Kept apart from the list above because these belong to the first device and are shown in all
// three layouts.
constexpr int kSubDev1Controls[] = {IDC_DEV1_SUB, IDC_SUB_ROM1_LABEL, IDC_SUB_ROM1, IDC_SUB_FLASH1_LABEL,
                                    IDC_SUB_FLASH1};

bool Exists(std::wstring path) { return FileExists(path) != 0; }

std::wstring Hex2(BYTE value) { return platform::FormatW(L"%02X", static_cast<unsigned>(value)); }

}  // namespace

// Reads hexadecimal digits up to the first other character and keeps the low byte: "1CC" gives
// 0xCC. There is no prefix handling, so "0x44" ends at the x and gives 0. Without a leading digit
// the result is false and the address keeps its value.
bool ReadAddressText(const std::wstring& text, BYTE& address) {
    unsigned value = 0;
    bool any = false;
    for (wchar_t ch : text) {
        int digit;
        if (ch >= L'0' && ch <= L'9') digit = ch - L'0';
        else if (ch >= L'a' && ch <= L'f') digit = ch - L'a' + 10;
        else if (ch >= L'A' && ch <= L'F') digit = ch - L'A' + 10;
        else break;
        value = (value << 4) | static_cast<unsigned>(digit);
        any = true;
    }
    if (any) address = static_cast<BYTE>(value & 0xFF);
    return any;
}

BEGIN_MESSAGE_MAP(CCabrafluxCusDlg, CDialogEx)
    ON_CBN_SELCHANGE(IDC_BUS_TYPE, OnCbnSelchangeBusType)
    ON_CBN_SELCHANGE(IDC_FLASH_TYPE, OnCbnSelchangeFlashType)
    ON_CBN_SELCHANGE(IDC_IIC_SPEED, OnCbnSelchangeIicSpeed)
    ON_BN_CLICKED(IDC_DL_OLDBIN, OnBnClickedEnableDlOldbin)
    ON_BN_CLICKED(IDC_DEV1, OnBnClickedDeviceOption)
    ON_BN_CLICKED(IDC_DEV1_SUB, OnBnClickedDeviceOption)
    ON_BN_CLICKED(IDC_DEV2, OnBnClickedDev2)
    ON_BN_CLICKED(IDC_DEV2_SUB, OnBnClickedDeviceOption)
    ON_EN_CHANGE(IDC_DEV1_SLAVE, OnEnChangeDev1SlaveAddr)
    ON_EN_CHANGE(IDC_DEV2_SLAVE, OnEnChangeDev2SlaveAddr)
    ON_EN_CHANGE(IDC_EC_SLAVE, OnEnChangeEcSlaveAddr)
    ON_EN_CHANGE(IDC_SUB_ROM1, OnEnChangeSubRomAddr1)
    ON_EN_CHANGE(IDC_SUB_FLASH1, OnEnChangeSubFlashAddr1)
    ON_EN_CHANGE(IDC_SUB_ROM2, OnEnChangeSubRomAddr2)
    ON_EN_CHANGE(IDC_SUB_FLASH2, OnEnChangeSubFlashAddr2)
    ON_BN_CLICKED(IDC_FW1_BUTTON, OnBnClickedFw1Path)
    ON_BN_CLICKED(IDC_FW2_BUTTON, OnBnClickedFw2Path)
    ON_BN_CLICKED(IDC_UPDATE, OnBnClickedUpdate)
    ON_BN_CLICKED(IDC_READ, OnBnClickedRead)
    ON_BN_CLICKED(IDC_READ_VERSION, OnBnClickedReadVersion)
    ON_BN_CLICKED(IDC_ERASE, OnBnClickedErase)
    ON_BN_CLICKED(IDC_GET_STATUS, OnBnClickedGetStatus)
    ON_BN_CLICKED(IDC_READ_ADC, OnBnClickedReadAdc)
    ON_BN_CLICKED(IDC_READ_REGISTER, OnBnClickedReadRegister)
    ON_MESSAGE(WM_FILE_LOADED, OnFileLoaded)
    ON_MESSAGE(WM_SHOW_ERROR, OnShowError)
    ON_MESSAGE(WM_SHOW_ERROR_KEEP, OnShowErrorKeep)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnShowSuccess)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnUpdateProgress)
    ON_MESSAGE(WM_SHOW_TEXT, OnShowText)
    ON_MESSAGE(WM_COPY_FILE_IMAGE, OnCopyFileImage)
    ON_MESSAGE(WM_USER + 0x1E, OnNothing)
    ON_MESSAGE(WM_REFRESH_CONTROLS, OnRefreshControls)
    ON_MESSAGE(WM_CLOSE_WHEN_IDLE, OnCloseWhenIdle)
    ON_WM_TIMER()
    ON_WM_CLOSE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CCabrafluxCusDlg::CCabrafluxCusDlg() : CDialogEx(IDD) {}

CCabrafluxCusDlg::~CCabrafluxCusDlg() = default;

// Runs in both directions: UpdateData(TRUE) copies the controls into the members,
// UpdateData(FALSE) the members into the controls. A handler that reads a member must therefore
// call the first form beforehand, or it sees the text from before the edit.
void CCabrafluxCusDlg::DoDataExchange(CDataExchange* dx) {
    DDX_Control(dx, IDC_BUS_TYPE, m_cbBusType);
    DDX_Control(dx, IDC_FLASH_TYPE, m_cbFlashType);
    DDX_Control(dx, IDC_IIC_SPEED, m_cbIicSpeed);
    DDX_Control(dx, IDC_PROGRESS, m_progress);
    DDX_Control(dx, IDC_BASE, m_edBaseAddress);
    // The flag is a global, so it goes through a local and is written back only when the controls
    // are being read.
    int oldBin = g_bDlOldBin ? 1 : 0;
    DDX_Check(dx, IDC_DL_OLDBIN, oldBin);
    if (dx->m_bSaveAndValidate) g_bDlOldBin = oldBin;
    DDX_Check(dx, IDC_DEV1, m_nDev1Selected);
    DDX_Check(dx, IDC_DEV1_SUB, m_nDev1SubDevice);
    DDX_Check(dx, IDC_DEV2, m_nDev2Selected);
    DDX_Check(dx, IDC_DEV2_SUB, m_nDev2SubDevice);
    DDX_Text(dx, IDC_DEV1_SLAVE, m_strDev1Slave);
    DDX_Text(dx, IDC_DEV2_SLAVE, m_strDev2Slave);
    DDX_Text(dx, IDC_EC_SLAVE, m_strEcSlave);
    DDX_Text(dx, IDC_SUB_ROM1, m_strSubRom1);
    DDX_Text(dx, IDC_SUB_FLASH1, m_strSubFlash1);
    DDX_Text(dx, IDC_SUB_ROM2, m_strSubRom2);
    DDX_Text(dx, IDC_SUB_FLASH2, m_strSubFlash2);
    DDX_Text(dx, IDC_FW1_PATH, m_strFw1Path);
    DDX_Text(dx, IDC_FW2_PATH, m_strFw2Path);
    DDX_Text(dx, IDC_FW1_SUM, m_strFw1Checksum);
    DDX_Text(dx, IDC_FW2_SUM, m_strFw2Checksum);
    DDX_Text(dx, IDC_STATUS, m_strStatus);
}

void CCabrafluxCusDlg::InitBusTypeNames() {
    m_busTypeNames.clear();
    m_busTypeNames[0] = L"SM Bus Hub(SM Bus cable)";
    m_busTypeNames[1] = L"USB BillBoard(C(A) to A(B) cable";
    m_busTypeNames[2] = L"TypeC CC(CC cable)";
    m_busTypeNames[3] = L"HID SM Bus";
    m_busTypeNames[4] = L"EC SM Bus";
    m_busTypeNames[5] = L"PCH I2C Bus";
    m_busTypeNames[6] = L"PCH SM Bus";
}

int CCabrafluxCusDlg::MessageBoxApp(const std::wstring& text, UINT type) {
    return ui::Services().ShowMessageBox(m_hWnd, text, ui::kApplicationName, type);
}

// The pattern check runs with or without an INI. A mismatch is reported, but the dialog still
// opens.
void CCabrafluxCusDlg::LoadConfig() {
    if (g_pConfigIni) Load(*g_pConfigIni);
    if (!CheckFw1Pattern())
        MessageBoxApp(platform::FormatW(L"Invalid Firmware File for %s, Pls check again", m_strFwPathPattern), MB_OK);
}

void CCabrafluxCusDlg::SaveConfig() {
    if (g_pConfigIni) Save(*g_pConfigIni);
}

void CCabrafluxCusDlg::Enable(int id, bool enable) {
    // A control that the template does not hold is skipped silently, here and in Show and Place.
    if (CWnd* control = GetDlgItem(id)) control->EnableWindow(enable ? TRUE : FALSE);
}

void CCabrafluxCusDlg::Show(int id, int command) {
    if (CWnd* control = GetDlgItem(id)) control->ShowWindow(command ? SW_SHOW : SW_HIDE);
}

void CCabrafluxCusDlg::Place(int id, const RECT& dialogUnits) {
    // MapDialogRect converts in place, so it works on a copy and the shared table stays in dialog
    // units.
    RECT rect = dialogUnits;
    MapDialogRect(&rect);
    if (CWnd* control = GetDlgItem(id)) control->MoveWindow(rect);
}

void CCabrafluxCusDlg::PostToWorker(UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is loaded once, so the test and the call use the same worker. Without a worker
    // the message is dropped.
    if (CKovThread* worker = g_pKovThread.load()) worker->PostThreadMessage(message, wParam, lParam);
}

// Loads the settings first, fills the lists from them, then builds the chip object and the layout,
// and finally posts the automatic work. The steps depend on one another: the lists need the bus
// type names, and the object needs the loaded configuration.
BOOL CCabrafluxCusDlg::OnInitDialog() {
    // The base class comes first because it attaches the combo box members to their controls;
    // filling them earlier would have no window to act on.
    CDialogEx::OnInitDialog();
    SetIcon(kIconId, TRUE);
    SetIcon(kIconId, FALSE);
    // Set before the worker is started, so the window is known from the worker's first moment.
    g_pKovMainWnd = this;

    m_nBusType = 0;
    if (!g_pKovThread.load()) StartKovThread();

    InitBusTypeNames();
    LoadConfig();
    const int* needBase = EcValue("EC Config", "Need Update Base Address");
    const bool needBaseAddress = needBase && *needBase;

    m_cbBusType.ResetContent();
    auto addType = [this](int type) {
        auto name = m_busTypeNames.find(type);
        const int item = m_cbBusType.AddString(
            platform::FormatW(L"Type %d: %s", type, name == m_busTypeNames.end() ? std::wstring() : name->second));
        // The bus type is stored with the item because the position in the list differs from it as
        // soon as the list leaves out a type.
        m_cbBusType.SetItemData(item, static_cast<DWORD_PTR>(type));
    };
    // A base address update concerns the EC host, so its bus type is the sole choice offered.
    if (needBaseAddress) addType(4);
    else
        for (int type : m_busTypeList) addType(type);

    m_cbIicSpeed.ResetContent();
    // The five entries run from 0x00 to 0x04 in order, which lets the position in the list stand
    // for the speed itself.
    for (int speed = 0; speed <= 4; ++speed) m_cbIicSpeed.AddString(platform::FormatW(L"0x%02x", speed));

    Show(IDC_ERASE, m_nShowErase);
    Show(IDC_READ, m_nShowRead);
    Show(IDC_READ_ADC, m_nShowReadAdc);
    Show(IDC_READ_REGISTER, m_nShowReadRegister);
    Show(IDC_IIC_SPEED_LABEL, m_nShowSmbusIicSpeed);
    Show(IDC_IIC_SPEED, m_nShowSmbusIicSpeed);
    Show(IDC_BASE_LABEL, needBaseAddress);
    Show(IDC_BASE, needBaseAddress);

    bool listed = false;
    for (int type : m_busTypeList) listed = listed || type == m_nBusType;
    int selection = 0;
    if (listed) {
        // FindString matches the start of an item, so "Type 4" finds "Type 4: EC SM Bus". The
        // first item is selected when nothing matches.
        const int found = m_cbBusType.FindString(-1, platform::FormatW(L"Type %d", m_nBusType));
        if (found >= 0) selection = found;
    }
    m_cbBusType.SetCurSel(selection);

    m_cbFlashType.SetCurSel(m_nFlashType);
    m_cbBusType.EnableWindow(m_nFixSelection == 0);
    m_cbFlashType.EnableWindow(m_nFixSelection == 0);
    Enable(IDC_FW1_BUTTON, m_nLockFwPath == 0);
    m_cbIicSpeed.SetCurSel(m_nIicSpeed);

    // The address fields show two upper-case digits, so 0x0A appears as "0A". The texts reach the
    // controls with the UpdateData(FALSE) further down.
    m_strDev1Slave = Hex2(m_byDev1SlaveAddr);
    m_strDev2Slave = Hex2(m_byDev2SlaveAddr);
    m_strEcSlave = Hex2(m_byEcSlaveAddr);
    m_strSubRom1 = Hex2(m_bySubRom1Addr);
    m_strSubFlash1 = Hex2(m_bySubFlash1Addr);
    m_strSubRom2 = Hex2(m_bySubRom2Addr);
    m_strSubFlash2 = Hex2(m_bySubFlash2Addr);

    std::wstring title = L"Movanta Cabraflux ";
    if (m_nI2cSpec2) title += L"for I2C Spec Ver2 ";
    title += AnsiToCString(g_szExeVersion);
    SetWindowText(title);

    ApplyBusType(1);
    LayoutControls(DualFor(m_nBusType));
    // Must follow LayoutControls, which sets the m_bDualDevice flag that decides here which
    // controls are handled.
    UpdateControlState(0, 0);
    UpdateData(FALSE);

    if (needBaseAddress) {
        int* base = EcValue("EC Config", "Base Address");
        // Only the EC host finds the base; any other object's 0 would be
        // saved over the configured one.
        if (base && g_pDevFlow && g_pDevFlow->SMHostType == 2) *base = g_pDevFlow->m_nEcBaseAddress;
        if (base) m_edBaseAddress.SetWindowText(platform::FormatW(L"%#x", static_cast<unsigned>(*base)));
    }

    m_nTimerId = SetTimer(kWatchTimer, kWatchPeriodMs);
    // Posted rather than called, so the run starts from the message loop after the dialog is
    // complete. The bare id with a zero notification code is what a button click sends.
    if (m_nAutoStart) PostMessage(WM_COMMAND, m_nReadVersionOnly ? IDC_READ_VERSION : IDC_UPDATE);
    // Queued behind the automatic command, which is therefore handled before the dialog considers
    // closing.
    if (m_bCloseWhenIdle) PostMessage(WM_CLOSE_WHEN_IDLE);
    return TRUE;
}

// Makes a fresh chip object for the configured bus type and copies the settings into it. A setting
// is copied only for the bus types that use it; for the others the factory's value stays. The
// sub-device fields and the slave address are those of the first device.
void ApplyBusTypeToNewFlow(const CCusDlgConfig& c) {
    const int type = c.m_nBusType;
    g_nBusType = type == 1 ? USB : type == 2 ? CC : SM;
    g_nProjectType = FLASH;
    CreateDevFlow();
    CDevFlow* flow = g_pDevFlow;
    if (!flow) return;
    // Tests the current bus type against a list, so each line below states which bus types a
    // setting belongs to.
    auto in = [&](std::initializer_list<int> types) {
        for (int x : types)
            if (x == type) return true;
        return false;
    };
    if (in({0})) flow->SMHostType = 0;
    if (in({3})) flow->SMHostType = 1;
    if (in({4})) flow->SMHostType = 2;
    if (in({5})) flow->SMHostType = 3;
    if (in({6})) flow->SMHostType = 4;
    // Only CC goes without a slave address. USB receives it here too, although no host is set for
    // it.
    if (!in({2})) flow->m_nSlaveAddr = c.m_byDev1SlaveAddr;
    flow->m_nReadStartAddr = c.m_nReadStartAddr;
    flow->m_bGetIcStatus20Bytes = c.m_nGetIcStatus20Bytes;
    flow->m_bReadVersionHexDisplay = c.m_nReadVersionHex;
    flow->m_dwSMBusDLMode = c.m_nDev1SubDevice;
    flow->m_nSubDevRomAddr = c.m_bySubRom1Addr;
    flow->m_nSubDevFlashAddr = c.m_bySubFlash1Addr;
    flow->m_bSaveResultFile = c.m_nSaveResultFile;
    flow->m_bShowFwKernelVer = c.m_nShowFwKernelVer;
    if (!in({4})) flow->m_bIsUpdateNoReset = c.m_nUpdateNoReset;
    if (in({0, 1, 2, 5, 6})) flow->m_bRwFlashData = c.m_nRwFlashData;
    if (in({0, 1})) flow->m_bDwQrb = c.m_nDwQrb;
    if (in({0, 2, 4})) flow->m_bI2CSpecVer2 = c.m_nI2cSpec2;
    if (in({0, 4})) flow->m_bReadFlashAfterUpdate = c.m_nReadFlashAfterUpdate;
    if (in({0})) {
        flow->m_bIicSpeedSwitch = c.m_nShowSmbusIicSpeed;
        flow->m_bHubSmbusUnitSwitch = c.m_nHubSmbusWrBytesFlag;
        flow->m_nHubSmbusUnitSize = c.m_nHubSmbusWriteBytes;
        flow->m_bSetFlashProtectionUnlock = c.m_nFlashUnlock;
    }
    if (in({1, 2})) flow->m_bBbFlashDataEnable = c.m_nBbFlashDataEnable;
    if (in({1})) {
        flow->m_bGpioStep = c.m_nWriteOzenecFlag;
        flow->m_bBBOpenEx = c.m_nBbOpenExFlag;
        flow->m_dwBBPid = static_cast<DWORD>(c.m_nBbPid);
        flow->m_dwBBVid = static_cast<DWORD>(c.m_nBbVid);
    }
    if (in({3})) {
        flow->m_nHidPid = c.m_nHidPid;
        flow->m_nHidVid = c.m_nHidVid;
    }
    if (in({4})) {
        flow->m_nTimeoutMs = c.m_nEcTimeoutMs;
        flow->m_nPollingTimeoutMs = c.m_nEcPollingTimeoutMs;
        const std::vector<EcKey>& keys = EcKeys();
        // The keys and the configured values run in parallel, so entry i of one belongs to entry i
        // of the other and their order must match. Each key points at either a byte flag or a
        // number; a flag is reduced to 0 or 1, so a configured 5 becomes 1.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].flag) flow->*keys[i].flag = static_cast<BYTE>(c.m_ecValues[i] != 0);
            else flow->*keys[i].number = c.m_ecValues[i];
        }
    }
    if (in({5, 6})) flow->m_bPchGpioSwitch = c.m_nPchLumoGpio;
    if (in({5})) {
        flow->m_byPchI2CBus = c.m_byPchI2cBus;
        flow->m_byPchI2CDev = c.m_byPchI2cDev;
        flow->m_byPchI2CFunc = c.m_byPchI2cFunc;
        flow->m_nPchI2CValue1 = c.m_nPchI2cBaseAddr;
        // The dialog holds one 32-bit base address, so the upper half that the command line can
        // fill is zero here.
        flow->m_nPchI2CValue2 = 0;
        flow->m_bPreStep = c.m_nPchI2cSelect;
    }
    if (in({6})) flow->m_bPchSmbusMemMap = c.m_nPchSmbusMemMap;
    // Derived from the object's own status check flag, so it can be set only after the object
    // exists: 0 gives 1, and any other value gives 0.
    flow->m_bDisTPCPDBefRst2Rom = flow->m_bCheckStatusEnable == 0 ? 1 : 0;
    flow->m_bDisTPC = 0;
    flow->m_bDisPD = 0;
}

void CCabrafluxCusDlg::ApplyBusType(int wait) {
    // The loads posted for the old object end on it before it goes; their
    // answers, still on their way here, are none of the new loads'.
    if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
    // Assigned, not added, because the posted count already includes answers that were stale
    // before. With one load under way, one answer is skipped; the load posted next makes the count
    // 2, and its answer is the second to arrive.
    m_nStaleAnswers = m_nLoadsPosted;
    ApplyBusTypeToNewFlow(*this);
    // A new object takes no answer meant for the old one.
    m_loads.clear();
    // The new object holds no image yet, so no file may pass as already loaded.
    m_strLastLoaded.clear();
    // Thread messages arrive in the order they were posted, so the worker prepares for the new
    // object before it sees a load.
    PostToWorker(WM_THREAD_INIT);

    if (m_bDualDevice) {
        // With the wait flag set, this thread sleeps one second here and one after each queued
        // file, up to three in all. No answer is handled in that time.
        if (wait) Sleep(1000);
        // FW2 is queued ahead of FW1, so once both are answered the object holds the image of FW1.
        if (!m_strFw2Path.empty() && Exists(m_strFw2Path)) {
            // Noting the file's time here keeps the watch timer from reporting the state that is
            // about to be loaded.
            GetFileModifyTime(m_strFw2Path, m_llFw2Time);
            QueueLoad(m_strFw2Path, 2);
            if (wait) Sleep(1000);
        }
        if (!m_strFw1Path.empty() && Exists(m_strFw1Path)) {
            GetFileModifyTime(m_strFw1Path, m_llFw1Time);
            QueueLoad(m_strFw1Path, 1);
            if (wait) Sleep(1000);
        }
    } else if (!m_strFw1Path.empty()) {
        GetFileModifyTime(m_strFw1Path, m_llFw1Time);
        QueueLoad(m_strFw1Path, 1);
    }
}

// The front of the queue is the load under way. A new entry is posted at once only if it is alone;
// otherwise AnswerLoad posts it when its turn comes.
void CCabrafluxCusDlg::QueueLoad(const std::wstring& path, int fw) {
    m_loads.push_back({path, fw});
    if (m_loads.size() == 1) PostNextLoad();
}

void CCabrafluxCusDlg::PostNextLoad() {
    if (m_loads.empty() || !g_pDevFlow) return;
    // The message carries no path: the worker gets it through the object. Posting a second load
    // before the first is answered would replace the path under it, hence the queue.
    g_pDevFlow->SetDownloadFilePath(m_loads.front().path);
    ++m_nLoadsPosted;
    PostToWorker(WM_THREAD_LOAD_FILE);
}

// Takes one answer from the worker, good or bad, and matches it with the front of the queue. Each
// posted load must bring exactly one answer, or the counts and the queue drift apart and later
// checksums go to the wrong file.
void CCabrafluxCusDlg::AnswerLoad(bool loaded) {
    // Counted down before the stale test, since stale answers belong to posted loads as well.
    if (m_nLoadsPosted > 0) --m_nLoadsPosted;
    if (m_nStaleAnswers > 0) {
        --m_nStaleAnswers;
        return;
    }
    if (m_loads.empty()) return;
    // Copied, because pop_front destroys the entry while its path and download mark are still
    // needed.
    const PendingLoad head = m_loads.front();
    m_loads.pop_front();
    m_strLastLoaded = loaded ? head.path : std::wstring();
    if (loaded && g_pDevFlow) {
        // Read now, from an image no load is writing.
        const int checksum = g_pDevFlow->GetFileChecksum();
        const std::wstring text = platform::FormatW(L"0x%08X\n", static_cast<unsigned>(checksum));
        // Compared by path, not by device number: if both fields name the same file, both get the
        // checksum, and if the field has changed since the load was queued, the result is not
        // shown for it.
        if (head.path == m_strFw1Path) {
            m_nFw1Checksum = checksum;
            m_strFw1Checksum = text;
        }
        if (head.path == m_strFw2Path) {
            m_nFw2Checksum = checksum;
            m_strFw2Checksum = text;
        }
        if (m_hWnd) UpdateData(FALSE);
    }
    // The update's download goes first: it works on the image just loaded.
    if (head.download) OnRunLoadAnswered(loaded);
    PostNextLoad();
}

LRESULT CCabrafluxCusDlg::OnFileLoaded(WPARAM, LPARAM) {
    AnswerLoad(true);
    return 0;
}

// Picks one of three layouts, with the version-only one taking precedence over the device count.
// Each branch both shows and hides controls, because the dialog may come from another layout. The
// window is resized last.
void CCabrafluxCusDlg::LayoutControls(int dual) {
    RECT window;
    if (m_nReadVersionOnly) {
        for (const Placed& p : CompactPlaces()) Place(p.id, p.rect);
        for (int id : {IDC_ERASE, IDC_READ, IDC_FW1_BUTTON, IDC_UPDATE, IDC_FW1_PATH, IDC_PROGRESS, IDC_STATUS,
                       IDC_FW1_SUM_LABEL, IDC_FW1_SUM, IDC_FLASH_TYPE, IDC_READ_ADC, IDC_GET_STATUS})
            Show(id, 0);
        for (int id : kDev2Controls) Show(id, 0);
        for (int id : {IDC_DEV1_SLAVE_LABEL, IDC_DEV1_SLAVE}) Show(id, 1);
        for (int id : kSubDev1Controls) Show(id, 1);
        if (!m_nShowFlashType) Show(IDC_FLASH_TYPE_LABEL, 0);
        window = RECT{0, 0, 429, 60};
    } else if (!dual) {
        for (const Placed& p : SinglePlaces()) Place(p.id, p.rect);
        for (int id : kDev2Controls) Show(id, 0);
        // In the single layout the slave address matters for HID alone; USB and CC hide it.
        for (int id : {IDC_DEV1_SLAVE_LABEL, IDC_DEV1_SLAVE}) Show(id, m_nBusType == 3);
        for (int id : kSubDev1Controls) Show(id, 1);
        Show(IDC_FLASH_TYPE_LABEL, 0);
        Show(IDC_FLASH_TYPE, 1);
        Show(IDC_GET_STATUS, 0);
        window = RECT{0, 0, 479, 110};
    } else {
        for (const Placed& p : TwoDevicePlaces()) Place(p.id, p.rect);
        for (int id : kDev2Controls) Show(id, 1);
        for (int id : {IDC_DEV1_SLAVE_LABEL, IDC_DEV1_SLAVE, IDC_FW1_SUM_LABEL, IDC_FW1_SUM}) Show(id, 1);
        for (int id : kSubDev1Controls) Show(id, 1);
        for (int id : {IDC_DL_OLDBIN, IDC_FLASH_TYPE_LABEL, IDC_FLASH_TYPE}) Show(id, 1);
        Enable(IDC_FLASH_TYPE, true);
        Show(IDC_GET_STATUS, 0);
        window = RECT{0, 0, 479, 149};
    }
    MapDialogRect(&window);
    RECT now;
    GetWindowRect(&now);
    // The top left corner stays where it is. The 6 and 29 are added after the conversion, so they
    // are pixels and not dialog units.
    MoveWindow(now.left, now.top, window.right - window.left + 6, window.bottom - window.top + 29);
    // Later code takes the number of devices from this flag: which files are loaded and watched,
    // and whether an address edit goes straight to the object.
    m_bDualDevice = dual;
    // Comes after the branches so that the configured choice overrules the two-device layout,
    // which shows the control.
    Show(IDC_DL_OLDBIN, m_nShowDlOldbin);
}

// Records the two flags and works out the control states from them, the bus type and the ticked
// devices. Callers change a member first and then call this; calling it with zeros marks the
// dialog as idle.
void CCabrafluxCusDlg::UpdateControlState(int reading, int updating) {
    m_bReading = reading;
    m_bUpdating = updating;
    const bool busy = reading || updating;
    const bool sm = IsSmType(m_nBusType);
    const bool dev1 = m_nDev1Selected != 0, dev2 = m_nDev2Selected != 0, any = dev1 || dev2;
    const bool lock = m_nLockFwPath != 0;
    // An update is cancelled with the button that started it, so the button stays enabled while
    // updating is exactly 1 and no read runs. Any other non-zero value keeps it disabled.
    const bool cancelling = updating == 1 && reading == 0;
    // An SM type needs at least one ticked device; the other types have no such choice and need
    // only an idle dialog.
    Enable(IDC_UPDATE, (sm ? !busy && any : !busy) || cancelling);
    Enable(IDC_FW1_BUTTON, !busy && !lock && (!sm || dev1));
    Enable(IDC_READ, sm ? !busy && any : !busy);
    Enable(IDC_READ_VERSION, sm ? !busy && any : !busy);
    if (sm) {
        Enable(IDC_FW1_PATH, !busy && !lock && dev1);
        Enable(IDC_FW2_PATH, !busy && dev2);
    }
    Enable(IDC_ERASE, !busy);
    Enable(IDC_READ_ADC, !busy);
    // It reads the device from this thread, as Read ADC does.
    Enable(IDC_READ_REGISTER, !busy);
    Enable(IDC_DL_OLDBIN, m_bDualDevice ? !busy : !busy && dev1);
    const bool sub1 = m_nDev1SubDevice != 0, sub2 = m_nDev2SubDevice != 0;
    if (!m_bDualDevice) {
        Enable(IDC_DEV1_SLAVE, !busy);
        Enable(IDC_DEV1_SUB, !busy && dev1);
        // A sub-device address opens for editing only if its device and that device's sub-device
        // option are both ticked.
        Enable(IDC_SUB_ROM1, !busy && dev1 && sub1);
        Enable(IDC_SUB_FLASH1, !busy && dev1 && sub1);
    } else {
        Enable(IDC_DEV1_SLAVE, !busy && dev1);
        Enable(IDC_DEV1, !busy);
        Enable(IDC_DEV2, !busy);
        Enable(IDC_DEV2_SLAVE, !busy && dev2);
        Enable(IDC_DEV1_SUB, !busy && dev1);
        Enable(IDC_SUB_ROM1, !busy && dev1 && sub1);
        Enable(IDC_SUB_FLASH1, !busy && dev1 && sub1);
        Enable(IDC_DEV2_SUB, !busy && dev2);
        Enable(IDC_SUB_ROM2, !busy && dev2 && sub2);
        Enable(IDC_SUB_FLASH2, !busy && dev2 && sub2);
        Enable(IDC_FW2_BUTTON, sm ? !busy && dev2 : !busy);
    }
    // The EC slave field stays hidden for any bus type, although the layout tables place it and
    // the data exchange still carries its text.
    Show(IDC_EC_SLAVE_LABEL, 0);
    Show(IDC_EC_SLAVE, 0);
    if (!m_nShowFlashType) {
        Show(IDC_FLASH_TYPE_LABEL, 0);
        Show(IDC_FLASH_TYPE, 0);
    }
    // A fixed selection keeps both lists locked even when nothing runs.
    Enable(IDC_BUS_TYPE, !busy && m_nFixSelection == 0);
    Enable(IDC_FLASH_TYPE, !busy && m_nFixSelection == 0);
    SetDlgItemText(IDC_UPDATE, updating == 1 ? L"Cancel" : L"Update");
}

// ---- Handlers ----

void CCabrafluxCusDlg::OnCbnSelchangeBusType() {
    const int item = m_cbBusType.GetCurSel();
    if (item < 0) return;
    const int type = static_cast<int>(m_cbBusType.GetItemData(item));
    // Choosing the same type again must not rebuild the object, which would throw away its loaded
    // image and the queue.
    if (type == m_nBusType) return;
    m_nBusType = type;
    if (type == 5) PCHI2C_DisableSS();
    // The layout comes first because it sets m_bDualDevice, from which ApplyBusType decides
    // whether FW2 is loaded as well.
    LayoutControls(DualFor(type));
    ApplyBusType(0);
    UpdateControlState(0, 0);
}

void CCabrafluxCusDlg::OnCbnSelchangeFlashType() {
    UpdateData(TRUE);
    m_nFlashType = m_cbFlashType.GetCurSel();
}

void CCabrafluxCusDlg::OnCbnSelchangeIicSpeed() {
    UpdateData(TRUE);
    m_nIicSpeed = m_cbIicSpeed.GetCurSel();
    // Passed to the present object at once, since a change of speed does not build a new one.
    if (g_pDevFlow) g_pDevFlow->m_nIicSpeed = m_nIicSpeed;
}

void CCabrafluxCusDlg::OnBnClickedDeviceOption() {
    UpdateData(TRUE);
    UpdateControlState(0, 0);
}

void CCabrafluxCusDlg::OnBnClickedDev2() {
    OnBnClickedDeviceOption();
    // The object is told as well, which is why this box has a handler of its own instead of
    // sharing the one for the other options.
    if (g_pDevFlow) g_pDevFlow->m_bSecondDevice = m_nDev2Selected;
}

void CCabrafluxCusDlg::OnBnClickedEnableDlOldbin() {
    g_bDlOldBin = !g_bDlOldBin;
    UpdateData(TRUE);
    UpdateControlState(0, 0);
}

// Called at each keystroke. A field emptied while typing holds no digit, so the last valid address
// stays in force until a new one is entered.
void CCabrafluxCusDlg::OnAddressChange(BYTE& address, const std::wstring& text) {
    ReadAddressText(text, address);
}

void CCabrafluxCusDlg::OnEnChangeDev1SlaveAddr() {
    UpdateData(TRUE);
    OnAddressChange(m_byDev1SlaveAddr, m_strDev1Slave);
    // With one device the object follows the edit directly. In the two-device layout the byte is
    // only stored, because one object cannot hold both devices' addresses in this field.
    if (!m_bDualDevice && g_pDevFlow) g_pDevFlow->m_nSlaveAddr = m_byDev1SlaveAddr;
}

void CCabrafluxCusDlg::OnEnChangeEcSlaveAddr() {
    UpdateData(TRUE);
    OnAddressChange(m_byEcSlaveAddr, m_strEcSlave);
}

void CCabrafluxCusDlg::OnEnChangeDev2SlaveAddr() {
    UpdateData(TRUE);
    OnAddressChange(m_byDev2SlaveAddr, m_strDev2Slave);
}

void CCabrafluxCusDlg::OnEnChangeSubRomAddr1() {
    UpdateData(TRUE);
    OnAddressChange(m_bySubRom1Addr, m_strSubRom1);
    // The same split as for the slave address: the object is updated here only while it serves a
    // single device.
    if (!m_bDualDevice && g_pDevFlow) g_pDevFlow->m_nSubDevRomAddr = m_bySubRom1Addr;
}

void CCabrafluxCusDlg::OnEnChangeSubFlashAddr1() {
    UpdateData(TRUE);
    OnAddressChange(m_bySubFlash1Addr, m_strSubFlash1);
    if (!m_bDualDevice && g_pDevFlow) g_pDevFlow->m_nSubDevFlashAddr = m_bySubFlash1Addr;
}

void CCabrafluxCusDlg::OnEnChangeSubRomAddr2() {
    UpdateData(TRUE);
    OnAddressChange(m_bySubRom2Addr, m_strSubRom2);
}

void CCabrafluxCusDlg::OnEnChangeSubFlashAddr2() {
    UpdateData(TRUE);
    OnAddressChange(m_bySubFlash2Addr, m_strSubFlash2);
}

void CCabrafluxCusDlg::OnBnClickedFw1Path() {
    CFileDialog open(TRUE, L"bin", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST, kFilter);
    if (open.DoModal() == IDOK) {
        const std::wstring path = open.GetPathName();
        // The check is skipped when it is switched off or the pattern is empty. The pattern is
        // lower-cased and stored back, so the message below shows it in lower case.
        if (m_nCheckFwPath && !m_strFwPathPattern.empty()) {
            std::wstring lower;
            for (wchar_t ch : m_strFwPathPattern) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
            m_strFwPathPattern = lower;
            if (!FileNameHasPattern(path, m_strFwPathPattern)) {
                m_strFw1Path.clear();
                MessageBoxApp(platform::FormatW(L"Invalid Firmware File for %s, Pls check again", m_strFwPathPattern),
                              MB_OK);
                return;
            }
        }
        m_strFw1Path = path;
        UpdateData(FALSE);
        // Taken before the load is queued, so a change made to the file after this moment is still
        // noticed by the watch timer.
        GetFileModifyTime(m_strFw1Path, m_llFw1Time);
        QueueLoad(m_strFw1Path, 1);
    }
    UpdateData(FALSE);
    UpdateControlState(0, 0);
}

// Unlike FW1, this file is not held against the name pattern. The load is numbered 2 and waits
// behind any load already queued.
void CCabrafluxCusDlg::OnBnClickedFw2Path() {
    CFileDialog open(TRUE, L"bin", nullptr, OFN_HIDEREADONLY | OFN_PATHMUSTEXIST, kFilter);
    if (open.DoModal() == IDOK) {
        m_strFw2Path = open.GetPathName();
        UpdateData(FALSE);
        GetFileModifyTime(m_strFw2Path, m_llFw2Time);
        QueueLoad(m_strFw2Path, 2);
    }
    UpdateData(FALSE);
    UpdateControlState(0, 0);
}

LRESULT CCabrafluxCusDlg::OnRefreshControls(WPARAM, LPARAM) {
    // The boxes are read first, so the states below follow what is ticked now.
    UpdateData(TRUE);
    UpdateControlState(0, 0);
    return 0;
}

// Asks about a file whose time has moved forward since it was last seen. A file that cannot be
// read, or one replaced by an older copy, is passed over without a question.
void CCabrafluxCusDlg::WatchFile(const std::wstring& path, LONGLONG& seen) {
    if (path.empty()) return;
    LONGLONG time = 0;
    if (!GetFileModifyTime(path, time) || time <= seen) return;
    // Updated before the question is asked: the timer can fire again while the box is open and
    // would otherwise ask a second time. It also means that a declined change is not offered
    // again.
    seen = time;
    const std::wstring text = platform::FormatW(L"%s\n has modified outside. Do you want to reload it?", path);
    // The device number comes from which time variable was passed in, so callers must hand over
    // the member itself and not a copy.
    if (MessageBoxApp(text, MB_OKCANCEL) == IDOK) QueueLoad(path, &seen == &m_llFw1Time ? 1 : 2);
}

void CCabrafluxCusDlg::OnTimer(UINT_PTR id) {
    // Nothing is watched during a run, because a reload would replace the image that is being
    // written.
    if (id == kWatchTimer && !IsBusy()) {
        WatchFile(m_strFw1Path, m_llFw1Time);
        // A single-device run writes FW1 alone: FW2's image must not
        // replace it.
        if (m_bDualDevice) WatchFile(m_strFw2Path, m_llFw2Time);
    }
}

// ---- The end of the dialog ----

LRESULT CCabrafluxCusDlg::OnCloseWhenIdle(WPARAM, LPARAM) {
    MSG queued;
    // Whatever is queued runs first; a timer not yet due is no work.
    if (PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE)) {
        // Posting again puts this message behind everything already waiting, so the queue drains
        // by one round before the next look.
        PostMessage(WM_CLOSE_WHEN_IDLE);
        return 0;
    }
    // An empty window queue is not enough, as the worker may still be busy. This blocks until it
    // is idle.
    if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
    // The worker's answers may have arrived during the wait, and handling them can post another
    // load. Another round is taken then, and the dialog closes only when both sides have nothing
    // left.
    if (PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE)) PostMessage(WM_CLOSE_WHEN_IDLE);
    else PostMessage(WM_CLOSE);
    return 0;
}

BOOL CCabrafluxCusDlg::PreTranslateMessage(MSG* msg) {
    // A stray Enter must never reach a button while a write runs.
    if (msg && msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN && IsBusy()) return TRUE;
    return CDialogEx::PreTranslateMessage(msg);
}

void CCabrafluxCusDlg::OnOK() {
    // A second guard beside PreTranslateMessage, for an OK that comes by some way other than the
    // Enter key.
    if (IsBusy()) return;
    PostMessage(WM_CLOSE);
}

// Posted, so that cancelling and closing the window both end in OnClose. It is not held back while
// a run is under way.
void CCabrafluxCusDlg::OnCancel() { PostMessage(WM_CLOSE); }

void CCabrafluxCusDlg::OnClose() {
    // The worker side is dealt with while the window still exists, before EndDialog takes it down.
    OnCloseWorkerDlg(*this);
    // Ended here: the default close would come back through OnCancel.
    EndDialog(IDCANCEL);
}

void CCabrafluxCusDlg::OnDestroy() {
    // Saved here so that the settings are kept however the dialog was ended.
    SaveConfig();
    KillTimer(m_nTimerId);
    // Cleared so that later code does not post to a window that is gone.
    g_pKovMainWnd = nullptr;
}
