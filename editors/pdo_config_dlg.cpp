/*
 * Drives a property grid from a table of bit-field descriptions and writes each edit straight into
 * the device image in memory. OnInitDialog builds table and grid; after a file loads, the posted
 * WM_DEVICE_READY makes the handler read the fields and choose what to show. OnPropertyChanged
 * clamps an edit, sets the PDO's type bits, writes the value, validates the whole table and reads
 * everything back, so the grid shows what the image holds. A property's data is its item's index
 * in m_listItems. Several items share the same bits of a PDO word, so ItemApplies decides which of
 * them count.
 */
#include "editors/pdo_config_dlg.h"

#include <algorithm>

#include "app/cabraflux_app.h"
#include "app/kov_thread.h"
#include "config/app_log.h"
#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "resources/status_strings.h"

// The items' condition and bound positions are kept relative to the
// configuration offset, as their fields' addresses are: an image whose
// offset is not the usual 0x10 then still has each PDO's conditions and
// bounds read from that PDO's own bytes, and an edit's supply-type bits
// land in the PDO it edits rather than in a neighbour's.

namespace {

constexpr DWORD kNoOptionStringId = 41542;  // "Cann't find correct option"
// This position and those from PdoWord and TypeByte leave out the configuration offset: with an
// offset of 0x10 the count is read at 0x65.
constexpr DWORD kCountByte = 0x55;
constexpr BYTE kTypeMask = 0xC0;
// Bits 19..10 of a PDO word: the voltage of a fixed supply, the minimum voltage of the other two
// types.
constexpr DWORD kVoltageMask = 0x000FFC00;
// Bits 29..20, the maximum voltage of variable and battery supplies. The fixed supply's peak
// current (bits 21..20) and PDO 0's capability flags (bits 29..25) lie in the same range.
constexpr DWORD kMaxVoltageMask = 0x3FF00000;
// Bits 9..0: a current in 10 mA units, or a battery's power in 250 mW units.
constexpr DWORD kCurrentMask = 0x000003FF;
// Stands for a field when there is no image. It is neither 0 nor 1, so both a set and a clear
// condition fail on it.
constexpr DWORD kNoImageValue = 255;
// LoadItemValues and OnPropertyChanged recognise the count item by this name, so the table has to
// use the same constant.
constexpr const wchar_t* kCountName = L"Number of Source PDOs";

constexpr DWORD PdoWord(int n) { return 0x56 + 4 * static_cast<DWORD>(n); }
// The top byte of PDO n's little-endian word, three past its start: for PDO 2 the word begins at
// 0x5E and this byte is at 0x61.
constexpr DWORD TypeByte(int n) { return 0x59 + 4 * static_cast<DWORD>(n); }

std::wstring Caption() {
    std::wstring caption;
    GetMsgCaption(caption);
    return caption;
}

enum class Supply { Always, Fixed, Variable, Battery };

// The supply type an item belongs to, as its two conditions on the PDO's
// type bits (bits 7..6 of its top byte): Fixed 00, Battery 01, Variable 10.
void SetSupply(AdvnPropItem& item, Supply supply, int n) {
    const INT p = static_cast<INT>(TypeByte(n));
    switch (supply) {
    // ItemApplies accepts mode 13 without reading any bits.
    case Supply::Always: item.FunEnableMode = 13; break;
    case Supply::Fixed:
        // One clear test over both type bits is enough, so the second condition stays as
        // constructed.
        item.FunEnableMode = ENABLEMODE_CLEAR, item.FunEnableAddr = p, item.FunEnableMask = kTypeMask;
        break;
    case Supply::Variable:
        // Bit 7 must be 1 and bit 6 must be 0. OnPropertyChanged hands these same pairs to
        // WriteEnableBit, so they say both how a type is recognised and how it is set.
        item.FunEnableMode = ENABLEMODE_SET, item.FunEnableAddr = p, item.FunEnableMask = 0x80;
        item.FunFunEnableMode = ENABLEMODE_CLEAR, item.FunFunEnableAddr = p, item.FunFunEnableMask = 0x40;
        break;
    case Supply::Battery:
        // ConditionHolds wants the two-bit field to read exactly 1: 01 passes, while 11 reads 3
        // and fails. The second pair asks for bit 7 to be clear.
        item.FunEnableMode = ENABLEMODE_SET, item.FunEnableAddr = p, item.FunEnableMask = kTypeMask;
        item.FunFunEnableMode = ENABLEMODE_CLEAR, item.FunFunEnableAddr = p, item.FunFunEnableMask = 0x80;
        break;
    }
}

AdvnPropItem NewItem(const std::wstring& group, const std::wstring& name, const std::wstring& description) {
    AdvnPropItem item;
    item.index = 0;
    // In relative mode the codec adds the configuration offset, so PropAddr must hold the bare
    // position.
    item.PropAddrMode = ADDRMODE_RELATIVE;
    item.PropChecksum = 0;
    item.GroupName = group;
    item.PropName = name;
    item.PropDesp = description + L"\r\n";
    return item;
}

AdvnPropItem GeneralItem(const std::wstring& name, DWORD mask, std::vector<std::wstring> options) {
    AdvnPropItem item = NewItem(L"General", name, name);
    // The capability flags share this byte with PDO 0's supply type, so a flag's mask must stay
    // clear of 0xC0.
    item.PropAddr = static_cast<BYTE>(TypeByte(0));
    item.PropMask = mask;
    item.DataMode = DATAMODE_BYTE;
    item.optionTexts = std::move(options);
    SetSupply(item, Supply::Always, 0);
    return item;
}

// A field of PDO n's word.
AdvnPropItem WordItem(int n, const std::wstring& name, Supply supply, DWORD mask, const std::wstring& description) {
    AdvnPropItem item = NewItem(platform::FormatW(L"PDO %d", n), name, description);
    // The cast loses nothing: the highest word, for n = 6, starts at 0x6E.
    item.PropAddr = static_cast<BYTE>(PdoWord(n));
    item.PropMask = mask;
    // The voltage masks cross byte borders, so the fields are cut from the whole 32-bit word.
    item.DataMode = DATAMODE_DWORD_LE;
    SetSupply(item, supply, n);
    return item;
}

// The scale turns a raw field into the unit shown, while the maximum is itself raw: scale 50 with
// maximum 400 allows 20000 mV.
AdvnPropItem Scaled(AdvnPropItem item, DWORD scale, DWORD maximum) {
    item.scale = scale;
    item.maximum = maximum;
    return item;
}

// Makes another field of the image the least value this item may have. The two are compared raw,
// so both fields must count in the same unit.
AdvnPropItem Lower(AdvnPropItem item, DWORD position, DWORD mask) {
    item.lowerBoundAddr = static_cast<INT>(position);
    item.lowerBoundMask = mask;
    return item;
}

AdvnPropItem Upper(AdvnPropItem item, DWORD position, DWORD mask) {
    item.upperBoundAddr = static_cast<INT>(position);
    item.upperBoundMask = mask;
    return item;
}

}  // namespace

BEGIN_MESSAGE_MAP(CPdoConfigDlg, CDialogEx)
    ON_BN_CLICKED(IDC_BROWSER, OnBnClickedBrowser)
    ON_BN_CLICKED(IDC_SAVE, OnBnClickedSave)
    ON_BN_CLICKED(IDC_CANCEL_BUTTON, OnBnClickedCancel)
    ON_MESSAGE(WM_DEVICE_READY, OnDeviceReady)
    ON_REGISTERED_MESSAGE(AFX_WM_PROPERTYCHANGED_NAME, OnPropertyChanged)
END_MESSAGE_MAP()

CPdoConfigDlg::CPdoConfigDlg(CWnd* parent) : CDialogEx(IDD, parent) {}

CPdoConfigDlg::~CPdoConfigDlg() = default;

void CPdoConfigDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_GRID, m_grid);
    DDX_Text(dx, IDC_PATH, m_strPath);
}

void CPdoConfigDlg::EnableEditing(BOOL enable) {
    m_grid.EnableWindow(enable);
    if (CWnd* save = GetDlgItem(IDC_SAVE)) save->EnableWindow(enable);
}

BOOL CPdoConfigDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();
    SetIcon(IDI_APPLICATION_ICON, TRUE);
    SetIcon(IDI_APPLICATION_ICON, FALSE);
    // The version text is narrow, hence %S in the wide format.
    SetWindowText(platform::FormatW(L"%s%S", GetWindowText(), g_szExeVersion));
    WriteLog(L"bFileLoadSuccess=%d\n", bFileLoadSuccess);
    // The flag starts at 0, which keeps the grid and the Save button greyed until an image has
    // been loaded.
    EnableEditing(bFileLoadSuccess);
    // The editor posts nothing to the worker; it runs for the editor's
    // lifetime as for every front end, and ends with its modal run.
    StartKovThread();
    BuildGrid();
    return TRUE;
}

// ---- The items ----

void CPdoConfigDlg::BuildItems() {
    m_listItems.push_back(GeneralItem(kCountName, 0x07, {L"1", L"2", L"3", L"4", L"5", L"6", L"7"}));
    // GeneralItem points at PDO 0's top byte, but the count has a byte of its own.
    m_listItems.back().PropAddr = static_cast<BYTE>(kCountByte);
    // The choices start at 1, so list position and stored value differ: the third entry is
    // position 2 and is stored as 3.
    m_listItems.back().optionValues = {1, 2, 3, 4, 5, 6, 7};
    m_listItems.push_back(GeneralItem(L"Dual Role Power", 0x20, {L"0: Disable", L"1: Enable"}));
    m_listItems.push_back(GeneralItem(L"USB Suspend Supported", 0x10, {L"0: Not Supported", L"1: Supported"}));
    m_listItems.push_back(GeneralItem(L"Externally Powered", 0x08, {L"0: Disable", L"1: Enable"}));
    m_listItems.push_back(GeneralItem(L"USB Comm Capable", 0x04, {L"0: Disable", L"1: Enable"}));
    m_listItems.push_back(GeneralItem(L"Dual Role Data", 0x02, {L"0: Disable", L"1: Enable"}));
    AddPdo0Items();
    // Rising order matters: groups are created as their names first occur, and IsGroupActive takes
    // the first ones in the grid as the active ones.
    for (int n = 1; n < kPdoCount; ++n) AddPdoItems(n);
}

void CPdoConfigDlg::AddPdo0Items() {
    AddPdoItems(0);
    // PDO 0 is the vSafe5V supply: its type and voltage are shown only.
    const std::wstring group = L"PDO 0";
    int seen = 0;
    for (AdvnPropItem& item : m_listItems) {
        if (item.GroupName != group) continue;
        ++seen;
        // 1 and 3 are places in the order AddPdoItems pushes its items: supply type, peak current,
        // voltage. An item inserted among them would shift which ones are greyed.
        if (seen == 1 || seen == 3) item.disabled = 1;
    }
}

// Adds the type selector and then the fields of all three supply types, though they overlap in one
// word. ItemApplies later picks the set that matches the type bits, so changing the type needs no
// rebuilding of the grid.
void CPdoConfigDlg::AddPdoItems(int n) {
    const bool first = n == 0;
    // PDO n's own word and the one before it.
    const DWORD q = PdoWord(n);
    // PDO 0 has no predecessor; its 0 is never read, because the voltage item skips Lower when
    // first is true.
    const DWORD r = first ? 0 : PdoWord(n - 1);

    AdvnPropItem type = NewItem(platform::FormatW(L"PDO %d", n), L"PDO Supply Type", L"PDO Supply Type");
    type.PropAddr = static_cast<BYTE>(TypeByte(n));
    type.PropMask = kTypeMask;
    type.DataMode = DATAMODE_BYTE;
    SetSupply(type, Supply::Always, n);
    if (first) {
        // Any other type found in PDO 0 has no entry here and is shown as m_strNoOption.
        type.optionTexts = {L"Fixed Supply"};
        type.optionValues = {0};
    } else {
        type.optionTexts = {L"Fixed Supply", L"Battery", L"Variable Supply"};
        type.optionValues = {0, 1, 2};
    }
    m_listItems.push_back(type);

    AdvnPropItem peak = WordItem(n, L"Peak Current", Supply::Fixed, 0x00300000, L"Peak Current");
    // Without optionValues the list position is itself the stored value: "150% IOC" is stored as
    // 2.
    peak.optionTexts = {L"100% IOC", L"125% IOC", L"150% IOC", L"200% IOC"};
    m_listItems.push_back(peak);

    AdvnPropItem voltage = Scaled(
        WordItem(n, L"Voltage (mV)", Supply::Fixed, kVoltageMask,
                 first ? L"Voltage in 50mV units"
                       : L"Voltage in 50mV units, should be larger than previous Fixed supply Voltage"),
        50, 400);
    // The bound is the same bit range in the previous PDO's word. With 9000 mV (raw 180) in PDO 1,
    // a raw 100 entered for PDO 2 is lifted to 180.
    m_listItems.push_back(first ? voltage : Lower(voltage, r, kVoltageMask));

    m_listItems.push_back(Scaled(WordItem(n, L"Maximum Current (mA)", Supply::Fixed, kCurrentMask,
                                          L"Maximum Current in 10mA units"),
                                 10, 500));

    AdvnPropItem varMax = Scaled(
        WordItem(n, L"Maximum Voltage (mV)", Supply::Variable, kMaxVoltageMask,
                 first ? L"Maximum Voltage in 50 mV units, should be larger than Minimum Voltage"
                       : L"Maximum Voltage in 50mV units, should be larger than Minimum Voltage"),
        50, 400);
    // Maximum and minimum bound each other inside the same word, so an edit of either one stops at
    // the other.
    m_listItems.push_back(first ? varMax : Lower(varMax, q, kVoltageMask));

    AdvnPropItem varMin = Scaled(
        WordItem(n, L"Minimum Voltage (mV)", Supply::Variable, kVoltageMask,
                 first ? L"Minimum Voltage in 50mv units, should be less than Maximum Voltage"
                       : L"Minimum Voltage in 50mV units, should be less than Maximum Voltage"),
        50, 400);
    m_listItems.push_back(first ? varMin : Upper(varMin, q, kMaxVoltageMask));

    m_listItems.push_back(Scaled(WordItem(n, L"Maximum Current (mA)", Supply::Variable, kCurrentMask,
                                          L"Maximum Current in 10mA units"),
                                 10, 500));

    AdvnPropItem batMax = Scaled(
        WordItem(n, L"Maximum Voltage (mV)", Supply::Battery, kMaxVoltageMask,
                 first ? L"Maximum Voltage in 50mV units"
                       : L"Maximum Voltage in 50mV units, should be larger than Minimum Voltage"),
        50, 400);
    m_listItems.push_back(first ? batMax : Lower(batMax, q, kVoltageMask));

    AdvnPropItem batMin = Scaled(
        WordItem(n, L"Minimum Voltage (mV)", Supply::Battery, kVoltageMask,
                 first ? L"Minimum Voltage in 50mV units"
                       : L"Minimum Voltage in 50mV units, should be less than Maximum Voltage"),
        50, 400);
    m_listItems.push_back(first ? batMin : Upper(batMin, q, kMaxVoltageMask));

    // These are the ten bits the other types use for current. In 250 mW steps the maximum of 240
    // is 60000 mW.
    m_listItems.push_back(Scaled(WordItem(n, L"Maximum Allowable Power (mW)", Supply::Battery, kCurrentMask,
                                          L"Maximum Allowable Power in 250mW units"),
                                 250, 240));
}

void CPdoConfigDlg::BuildGrid() {
    const wchar_t* noOption = resources::FindStatusString(kNoOptionStringId);
    m_strNoOption = noOption ? noOption : L"";
    m_grid.SetLeftColumnWidth(kNameColumnWidth);
    // BuildItems only appends, so the table has to be emptied first.
    m_listItems.clear();
    BuildItems();
    m_listGroups.clear();
    for (AdvnPropItem& item : m_listItems) {
        CMFCPropertyGridProperty* group = FindGroupProperty(item.GroupName);
        if (!group) {
            group = new CMFCPropertyGridProperty(item.GroupName);
            m_listGroups.push_back(group);
        }
        item.group = group;
    }
    for (CMFCPropertyGridProperty* group : m_listGroups) {
        m_grid.AddProperty(group);
        group->Show(TRUE);
    }
    for (std::size_t i = 0; i < m_listItems.size(); ++i) {
        AdvnPropItem& item = m_listItems[i];
        const std::wstring initial = item.optionTexts.empty() ? L"" : item.optionTexts.back();
        // The index i becomes the property's data, by which OnPropertyChanged finds the item
        // again. After this m_listItems must not be reordered or shortened.
        auto* property = new CColorProperty(item.PropName, initial, item.PropDesp, i);
        for (const std::wstring& option : item.optionTexts) property->AddOption(option);
        // An item with a list of options can be picked from but not typed into.
        property->AllowEdit(item.optionTexts.empty());
        item.group->AddSubItem(property);
        property->Show(TRUE);
        item.property = property;
    }
    m_grid.ExpandAll();
}

// ---- Reading the image ----

bool CPdoConfigDlg::ImagePresent() {
    return g_pDevFlow && g_pDevFlow->m_pDevImage && g_pDevFlow->m_dwDevImageLen != 0;
}

CPdoConfigDlg::Area CPdoConfigDlg::VendorArea() {
    if (!ImagePresent()) return {};
    BYTE* image = g_pDevFlow->m_pDevImage;
    BYTE* end = image + g_pDevFlow->m_dwDevImageLen;
    BYTE* area = g_pDevFlow->m_pDevVendorArea;
    // A vendor pointer outside the image is not used. The length runs to the end of the image in
    // either case: an area at 0x400 in an image of 0x1000 bytes gets 0xC00.
    BYTE* base = area && area >= image && area < end ? area : image;
    return {base, static_cast<DWORD>(end - base)};
}

DWORD CPdoConfigDlg::ConfigOffset(const Area& area) {
    BYTE offset = 0;
    if (!g_pIcTypeIni || !g_pIcTypeIni->GetConfigOffset(area.data, area.length, &offset)) return 0;
    return offset;
}

// Adds the offset itself and reads in absolute mode, where ReadItem leaves the adding to the
// codec. PDO 1's type byte 0x5D with an offset of 0x10 is read at 0x6D.
DWORD CPdoConfigDlg::ReadCondition(DWORD position, BYTE mask) const {
    if (!ImagePresent()) return kNoImageValue;
    const Area area = VendorArea();
    DWORD bits = 0;
    if (!g_pIcTypeIni || !g_pIcTypeIni->ReadField(area.data, area.length, ADDRMODE_ABSOLUTE,
                                                  ConfigOffset(area) + position, mask, DATAMODE_BYTE, &bits))
        return 0;
    return bits;
}

bool CPdoConfigDlg::ConditionHolds(BYTE mode, DWORD bits) {
    if (mode == ENABLEMODE_SET) return bits == 1;
    if (mode == ENABLEMODE_CLEAR) return bits == 0;
    // Any other mode passes, so an item may have just one real condition.
    return true;
}

// A failed read gives 0, which the caller cannot tell from a stored 0.
DWORD CPdoConfigDlg::ReadItem(const AdvnPropItem& item) const {
    if (!ImagePresent()) return kNoImageValue;
    const Area area = VendorArea();
    DWORD value = 0;
    if (!g_pIcTypeIni || !g_pIcTypeIni->ReadField(area.data, area.length, item.PropAddrMode, item.PropAddr,
                                                  item.PropMask, item.DataMode, &value))
        return 0;
    return value;
}

// Without a device image there is nothing to bound by.
bool CPdoConfigDlg::ReadBound(INT position, DWORD mask, DWORD& value) const {
    // A mask of 0 marks an item that has no such bound.
    if (mask == 0 || !ImagePresent() || !g_pIcTypeIni) return false;
    const Area area = VendorArea();
    value = 0;
    if (!g_pIcTypeIni->ReadField(area.data, area.length, ADDRMODE_ABSOLUTE,
                                 ConfigOffset(area) + static_cast<DWORD>(position), mask, DATAMODE_DWORD_LE, &value))
        value = 0;
    // True also after a failed read, which then counts as a bound of 0.
    return true;
}

void CPdoConfigDlg::WriteItem(const AdvnPropItem& item, DWORD value, BYTE checksum) {
    if (!ImagePresent() || !g_pIcTypeIni) return;
    const Area area = VendorArea();
    g_pIcTypeIni->WriteField(area.data, area.length, item.PropAddrMode, item.PropAddr, item.PropMask, item.DataMode,
                             checksum, &value);
}

bool CPdoConfigDlg::IsGroupActive(const std::wstring& name) const {
    const int groups = m_grid.GetPropertyCount();
    // With three source PDOs k runs from 0 to 3, which covers General and PDO 0 to PDO 2.
    for (int k = 0; k < groups && k <= NumberOfSourcePdos; ++k)
        if (m_grid.GetProperty(k)->GetName() == name) return true;
    return false;
}

bool CPdoConfigDlg::ItemApplies(const AdvnPropItem& item) const {
    if (!IsGroupActive(item.GroupName)) return false;
    if (item.FunEnableMode == 0 || item.FunEnableMode == 13) return true;
    // The type bits are read from the image at each call, so a change of type counts as soon as it
    // is written.
    return ConditionHolds(item.FunEnableMode,
                          ReadCondition(static_cast<DWORD>(item.FunEnableAddr), item.FunEnableMask)) &&
           ConditionHolds(item.FunFunEnableMode,
                          ReadCondition(static_cast<DWORD>(item.FunFunEnableAddr), item.FunFunEnableMask));
}

void CPdoConfigDlg::UpdateItemVisibility() {
    // Remembered here and set again at the end, so that showing and hiding rows does not cost the
    // operator the selection.
    CMFCPropertyGridProperty* selected = m_grid.GetCurSel();
    for (int k = 0; k < m_grid.GetPropertyCount(); ++k) m_grid.GetProperty(k)->Show(k <= NumberOfSourcePdos);
    for (AdvnPropItem& item : m_listItems) {
        if (!item.property) continue;
        if (ItemApplies(item)) {
            item.property->Show(TRUE);
            if (item.disabled) item.property->Enable(FALSE);
        } else {
            item.property->Show(FALSE);
        }
    }
    m_grid.SetCurSel(selected);
}

void CPdoConfigDlg::ShowItemValue(const AdvnPropItem& item, DWORD position) {
    if (!item.property) return;
    if (!item.optionTexts.empty()) {
        // A position past the list, such as 3 for a supply type with three entries, gets the "no
        // option" text.
        item.property->SetValue(position < item.optionTexts.size() ? item.optionTexts[position] : m_strNoOption);
    } else if (item.scale == 1) {
        item.property->SetValue(FormatItemValue(position, item.DataMode));
    } else {
        item.property->SetValue(FormatScaledValue(position, item.DataMode, item.scale));
    }
}

void CPdoConfigDlg::LoadItemValues() {
    for (AdvnPropItem& item : m_listItems) {
        const DWORD value = ReadItem(item);
        if (item.PropName == kCountName) NumberOfSourcePdos = static_cast<int>(value);
        DWORD position = value;
        // Turns a stored value into its list position, the reverse of the lookup in
        // OnPropertyChanged: a count of 3 is found at position 2 and shown as "3".
        auto at = std::find(item.optionValues.begin(), item.optionValues.end(), value);
        if (at != item.optionValues.end()) position = static_cast<DWORD>(at - item.optionValues.begin());
        ShowItemValue(item, position);
    }
}

void CPdoConfigDlg::RefreshItemValues() {
    if (!m_hWnd || !ImagePresent() || !g_pDevFlow->CheckImage(g_pDevFlow->m_pDevImage)) return;
    LoadItemValues();
}

LRESULT CPdoConfigDlg::OnDeviceReady(WPARAM, LPARAM) {
    // Comes before UpdateItemVisibility, which relies on the PDO count read here.
    RefreshItemValues();
    if (m_hWnd) UpdateData(FALSE);
    UpdateItemVisibility();
    return 0;
}

// ---- The operator's actions ----

void CPdoConfigDlg::OnBnClickedBrowser() {
    CFileDialog open(TRUE, L"bin", nullptr, OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, kFilter);
    if (open.DoModal() != IDOK) {
        // Puts the last accepted path back into the edit box.
        UpdateData(FALSE);
        return;
    }
    m_strPath = open.GetPathName();
    UpdateData(FALSE);
    // Cleared first, so that having no g_pDevFlow ends in the error message too.
    bFileLoadSuccess = 0;
    if (g_pDevFlow) {
        g_pDevFlow->m_strDevImagePath = m_strPath;
        bFileLoadSuccess = g_pDevFlow->LoadDevImage();
    }
    if (bFileLoadSuccess == 0) {
        AfxMessageBox(L"Invalid Firmware File, Pls check again", MB_OK);
        return;
    }
    Sleep(1000);
    // Posted rather than sent, so the grid is filled after this handler has returned.
    PostMessage(WM_DEVICE_READY, 0, 0);
    WriteLog(L"bFileLoadSuccess=%d\n", bFileLoadSuccess);
    EnableEditing(TRUE);
    UpdateData(FALSE);
}

LRESULT CPdoConfigDlg::OnPropertyChanged(WPARAM, LPARAM lParam) {
    auto* property = reinterpret_cast<CMFCPropertyGridProperty*>(lParam);
    if (!property) return 0;
    const std::size_t position = static_cast<std::size_t>(property->GetData());
    if (position >= m_listItems.size()) return 0;
    const AdvnPropItem& item = m_listItems[position];
    DWORD value = ParseOptionValue(position, property->GetValue());

    DWORD bound = 0;
    // The clamp works on raw units and without a message. The item's fixed maximum is left to
    // ValidateSettings, which reports it.
    if (ReadBound(item.upperBoundAddr, item.upperBoundMask, bound)) value = std::min(value, bound);
    if (ReadBound(item.lowerBoundAddr, item.lowerBoundMask, bound)) value = std::max(value, bound);

    // Editing a field of one supply type makes the PDO that type.
    if (ImagePresent()) {
        const Area area = VendorArea();
        const DWORD offset = ConfigOffset(area);
        WriteEnableBit(area.data, area.length, item.FunEnableMode, offset + static_cast<DWORD>(item.FunEnableAddr),
                       item.FunEnableMask);
        WriteEnableBit(area.data, area.length, item.FunFunEnableMode,
                       offset + static_cast<DWORD>(item.FunFunEnableAddr), item.FunFunEnableMask);
    }
    // For an option item the value is still a list position and becomes the stored code here.
    // Items with bounds have no option values, so the clamp above never compares a position with a
    // field.
    if (!item.optionValues.empty() && value < item.optionValues.size()) value = item.optionValues[value];
    // ValidateSettings depends on this count through ItemApplies, so PDOs just switched on are
    // checked in the same pass.
    if (item.PropName == kCountName) NumberOfSourcePdos = static_cast<int>(value);
    WriteItem(item, value, item.PropChecksum);
    if (item.scale != 1) property->SetValue(platform::FormatW(L"%d", static_cast<INT>(value * item.scale)));

    ValidateSettings();
    // Validation may have corrected other fields, and a new type gives the same bits another
    // meaning, so every item is read back, not only the edited one.
    LoadItemValues();
    UpdateItemVisibility();
    return 0;
}

// Corrections go into the image at once and serve as bounds for later items, so table order
// decides which field gives way. Take a variable supply with maximum 60 and minimum 100, both raw:
// the maximum comes first, is below its lower bound and is raised to 100; the minimum then passes.
// The report names one conflict, 3000 against 5000 mV.
int CPdoConfigDlg::ValidateSettings() {
    int result = 1;
    std::wstring report = L"Please check following invalid setting:\n";
    auto conflict = [&](const AdvnPropItem& item, DWORD value, DWORD limit) {
        report += platform::FormatW(L"%s:%s %d conflit with limitation %d\n", item.GroupName, item.PropName,
                                    static_cast<INT>(value * item.scale), static_cast<INT>(limit * item.scale));
        result = 0;
    };
    for (const AdvnPropItem& item : m_listItems) {
        // Bits read under another supply type would give meaningless conflicts, and correcting
        // them would damage the active fields.
        if (!ItemApplies(item)) continue;
        const DWORD u = ReadItem(item);
        DWORD w = 0;
        if (ReadBound(item.upperBoundAddr, item.upperBoundMask, w) && u > w) {
            WriteItem(item, w, 0);
            conflict(item, u, w);
        }
        DWORD b = 0;
        if (ReadBound(item.lowerBoundAddr, item.lowerBoundMask, b) && u < b) {
            WriteItem(item, b, 0);
            conflict(item, u, b);
        }
        // A raw voltage of 600 is cut to 400 and reported as 30000 against 20000 mV.
        if (item.maximum != 0 && u > item.maximum) {
            WriteItem(item, item.maximum, 0);
            conflict(item, u, item.maximum);
        }
    }
    if (result == 0) AfxMessageBox(report, MB_OK);
    return result;
}

void CPdoConfigDlg::OnBnClickedSave() {
    // The corrections are already in the image when this returns 0. The operator sees the report
    // first and has to press Save again.
    if (ValidateSettings() == 0) return;
    CFileDialog save(FALSE, L"bin", nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kFilter);
    if (save.DoModal() != IDOK) return;
    const std::wstring path = save.GetPathName();
    // Having no image counts as a failed save, so it reaches the error box as well.
    const bool written = ImagePresent() &&
                         WriteBinaryFile(path, g_pDevFlow->m_pDevImage, g_pDevFlow->m_dwDevImageLen) != 0;
    // A save that did not happen must not read as one that did.
    if (!written)
        ui::Services().ShowMessageBox(m_hWnd, platform::FormatW(L"Cannot write file %s\n", path), Caption(),
                                      MB_OK | MB_ICONERROR);
}

void CPdoConfigDlg::OnBnClickedCancel() {
    // The pointer is loaded once, so the one tested is the one used. Posting means that closing
    // does not wait for that window.
    if (IStatusWindow* customer = g_pCusDlg.load())
        if (HWND window = customer->GetSafeHwnd()) PostMessageW(window, WM_COPY_FILE_IMAGE, 0, 0);
    EndDialog(IDCANCEL);
}
