/*
 * Turns the sections of the chip-type INI into a property grid and ties each grid entry to a bit
 * field of the device image. The rebuild loads the items, creates groups and properties, shows the
 * values, lists the entries for the search and filters by group, each step using what the one
 * before it made. A property carries its item's position in m_listItems, which is how an edit
 * finds its item again. An edit writes straight into the image and then posts redraw, scroll and
 * highlight to the detail dialog. Field access goes through g_pIcTypeIni and counts from the
 * address Base returns.
 */
#include "editors/detail_page_1.h"

#include <bit>
#include <cwctype>

#include "config/app_log.h"
#include "config/ic_type_ini.h"
#include "config/text_convert.h"
#include "editors/detail_messages.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"
#include "resources/status_strings.h"

namespace {

constexpr const char* kPropertyConfig = "Property Config";
constexpr DWORD kLegendStringId = 41541;    // "Depend FW"
constexpr DWORD kNoOptionStringId = 41542;  // "Cann't find correct option"
constexpr DWORD kProjectNames = 42000;      // "Efuse", "FF", "EE", "SF"
constexpr DWORD kBusNames = 42020;          // "USB", "PCIE", "SM", "CC"
// Stands for a bit that could not be read for want of an image. It equals neither 0 nor 1, so it
// matches no expected value in ShowGroups.
constexpr BYTE kNoImageBit = 255;

std::wstring TableString(DWORD id) {
    const wchar_t* text = resources::FindTableString(id);
    return text ? text : L"";
}

// Items with mode 0 or 13 count as in force whatever their enable bit holds.
bool AlwaysInForce(BYTE mode) { return mode == 0 || mode == 13; }

// A field of the item base through the chip-type description's codec; the
// fallback when it cannot be read.
DWORD ReadOr(const BYTE* data, DWORD length, BYTE addrMode, DWORD addr, DWORD mask, BYTE dataMode,
             DWORD fallback) {
    DWORD value = 0;
    // The fallback also covers the case that no chip-type description is loaded.
    if (!g_pIcTypeIni || !g_pIcTypeIni->ReadField(data, length, addrMode, addr, mask, dataMode, &value))
        return fallback;
    return value;
}

void WriteAt(BYTE* data, DWORD length, BYTE addrMode, DWORD addr, DWORD mask, BYTE dataMode, BYTE checksum,
             DWORD value) {
    // Without a chip-type description nothing is written.
    if (g_pIcTypeIni) g_pIcTypeIni->WriteField(data, length, addrMode, addr, mask, dataMode, checksum, &value);
}

std::wstring Upper(std::wstring text) {
    // The search puts both the wanted text and the names through this, which makes it ignore case.
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

// The INI writes a line break of a description as the four characters
// backslash, r, backslash, n.
std::wstring Unescaped(std::wstring text) {
    // Each hit shrinks from four characters to two, and stepping on by 2 continues just behind the
    // inserted line break.
    for (std::size_t at = 0; (at = text.find(L"\\r\\n", at)) != std::wstring::npos; at += 2)
        text.replace(at, 4, L"\r\n");
    return text;
}

}  // namespace

namespace {

// "TypeC%s_%s_": the part of the section names that every item shares.
std::string SectionPrefix() {
    return CStringToAnsi(platform::FormatW(L"TypeC%s_%s_",
                                           TableString(kProjectNames + static_cast<DWORD>(g_nProjectType)),
                                           TableString(kBusNames + static_cast<DWORD>(g_nBusType))));
}

// Two is the least number of hex digits: index 10 gives "0A", 255 gives "FF" and 256 gives "100".
std::string SectionName(const std::string& prefix, int index) { return prefix + platform::FormatA("%02X", index); }

}  // namespace

std::string GetPropSectionName(int index) { return SectionName(SectionPrefix(), index); }

BEGIN_MESSAGE_MAP(CDetailPage_1, CPropertyPage)
    ON_REGISTERED_MESSAGE(AFX_WM_PROPERTYCHANGED_NAME, OnPropertyChanged)
    ON_MESSAGE(WM_PAGE_INIT, OnPageInit)
    ON_BN_CLICKED(IDC_FIND, OnBnClickedFind)
    ON_CBN_SELCHANGE(IDC_GROUP, OnCbnSelchangeGroup)
END_MESSAGE_MAP()

CDetailPage_1::CDetailPage_1() : CPropertyPage(IDD) {}

CDetailPage_1::~CDetailPage_1() = default;

// BuildPropertyGrid sets m_strLegend and UpdateData(FALSE) then shows it; UpdateData(TRUE) fetches
// the search text before a find.
void CDetailPage_1::DoDataExchange(CDataExchange* dx) {
    CPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_GRID, m_grid);
    DDX_Text(dx, IDC_SEARCH, m_strSearch);
    DDX_Text(dx, IDC_LEGEND_TEXT, m_strLegend);
    DDX_Control(dx, IDC_GROUP, m_comboGroup);
}

// The detail dialog rebuilds the page itself (OnPageInit), so the page does
// not post its init message to itself.
BOOL CDetailPage_1::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    return TRUE;
}

CDetailPage_1::ItemBase CDetailPage_1::Base() {
    if (!ImageExists()) return {};
    BYTE* image = g_pDevFlow->m_pDevImage;
    BYTE* end = image + g_pDevFlow->m_dwDevImageLen;
    BYTE* area = g_pDevFlow->m_pDevVendorArea;
    // The area counts only when it starts inside the image; otherwise positions count from the
    // image start and the length is the whole image.
    BYTE* base = area && area >= image && area < end ? area : image;
    return {base, static_cast<DWORD>(end - base)};
}

bool CDetailPage_1::ImageExists() {
    return g_pDevFlow && g_pDevFlow->m_pDevImage && g_pDevFlow->m_dwDevImageLen != 0;
}

bool CDetailPage_1::ImageValid() { return ImageExists() && g_pDevFlow->CheckImage(g_pDevFlow->m_pDevImage) != 0; }

// UpdateData(FALSE) has to follow BuildPropertyGrid, which loads the legend text. The flat list
// and the filter come last because they need the finished grid. With an image that fails the check
// the grid is still built, but the page is disabled and the values are not read.
LRESULT CDetailPage_1::OnPageInit(WPARAM, LPARAM) {
    LoadUserSetting();
    BuildPropertyGrid();
    RefreshValues();
    UpdateData(FALSE);
    EnableWindow(ImageValid());
    RebuildFlatList();
    ApplyGroupFilter();
    return 0;
}

void CDetailPage_1::RebuildFlatList() {
    // The old pointers belong to properties that the grid's RemoveAll has deleted, so the list
    // must be made anew after each BuildPropertyGrid and before the next search.
    m_listFlat.clear();
    for (int g = 0; g < m_grid.GetPropertyCount(); ++g) {
        CMFCPropertyGridProperty* group = m_grid.GetProperty(g);
        m_listFlat.push_back(group);
        for (int i = 0; i < group->GetSubItemsCount(); ++i) m_listFlat.push_back(group->GetSubItem(i));
    }
}

void CDetailPage_1::LoadUserSetting() {
    WriteLog(L"LoadUserSetting Begin : %d\n", GetTickCount());
    m_nShowStyle = g_pIcTypeIni ? static_cast<int>(g_pIcTypeIni->GetInt(0, kPropertyConfig, "ShowStyle")) : 0;
    // Cleared before the test for a description, so that without one the page ends up with no
    // items instead of the old ones.
    m_listItems.clear();
    WriteLog(L"LoadUserSetting Tag1 :  %d\n", GetTickCount());
    if (!g_pIcTypeIni) {
        WriteLog(L"LoadUserSetting End :   %d\n", GetTickCount());
        return;
    }
    const CIcTypeIni& ini = *g_pIcTypeIni;
    // Item addresses of these targets count from two bytes further on than
    // the INI's numbers.
    const bool shifted = (g_nProjectType == EFUSE && g_nBusType == USB) || g_nBusType == PCIE;
    // Built once, since the prefix is the same for all the sections tried below.
    const std::string prefix = SectionPrefix();
    for (int index = 0; index < kMaxItems; ++index) {
        const int section = ini.FindSection(SectionName(prefix, index));
        // Numbers may have gaps. With sections 00 and 02 alone, the items sit at positions 0 and 1
        // of m_listItems, so a position is not a section number.
        if (section < 0) continue;
        AdvnPropItem item;
        item.index = static_cast<BYTE>(index);
        item.FunFunEnableMode = static_cast<BYTE>(ini.GetIntAt(section, 0, "FunFunEnableMode"));
        item.FunFunEnableAddr = static_cast<INT>(ini.GetIntAt(section, 0, "FunFunEnableAddr"));
        item.FunFunEnableMask = static_cast<BYTE>(ini.GetIntAt(section, 0, "FunFunEnableMask"));
        item.FunEnableMode = static_cast<BYTE>(ini.GetIntAt(section, 0, "FunEnableMode"));
        item.FunEnableAddr = static_cast<INT>(ini.GetIntAt(section, 0, "FunEnableAddr"));
        item.FunEnableMask = static_cast<BYTE>(ini.GetIntAt(section, 0, "FunEnableMask"));
        item.PropAddrMode = static_cast<BYTE>(ini.GetIntAt(section, 0, "PropAddrMode"));
        item.PropAddr = static_cast<BYTE>(ini.GetIntAt(section, 0, "PropAddr"));
        item.PropChecksum = static_cast<BYTE>(ini.GetIntAt(section, 0, "PropChecksum"));
        if (shifted) {
            item.PropAddr = static_cast<BYTE>(item.PropAddr - 2);
            // The subtraction is done unsigned so that it cannot overflow as a signed one could;
            // an INI address of 12 becomes 10.
            item.FunEnableAddr = static_cast<INT>(static_cast<DWORD>(item.FunEnableAddr) - 2);
            item.FunFunEnableAddr = static_cast<INT>(static_cast<DWORD>(item.FunFunEnableAddr) - 2);
        }
        item.PropMask = ini.GetIntAt(section, 0, "PropMask");
        // A section without this key gets mode 10, and then its DataOption keys are not read.
        item.DataMode = static_cast<BYTE>(ini.GetIntAt(section, 10, "DataMode"));
        item.GroupName = AnsiToCString(ini.GetValueAt(section, "GroupName", ""));
        item.PropName = AnsiToCString(ini.GetValueAt(section, "PropName", ""));
        item.PropDesp = Unescaped(AnsiToCString(ini.GetValueAt(section, "PropDesp", "")));
        // One option key per value of the mask's low byte.
        const int bits = std::popcount(item.PropMask & 0xFFu);
        // A mask of 0x0C has two bits set, so the keys _00 to _03 are tried; a full low byte tries
        // 256, and an empty one just _00.
        for (int j = 0; j < (1 << bits); ++j) {
            const std::string text = ini.GetValueAt(section, platform::FormatA("%s_%02X", "PropOption", j), "");
            // A missing or empty option adds neither text nor value, so the two lists stay
            // parallel: with only keys 00 and 02 present, key 02 is at position 1 in both.
            if (text.empty()) continue;
            item.optionTexts.push_back(AnsiToCString(text));
            // In mode 10 optionValues stays empty, and the position in the pick list is itself the
            // value of the field.
            if (item.DataMode != 10)
                item.optionValues.push_back(ini.GetIntAt(section, 0, platform::FormatA("%s_%02X", "DataOption", j)));
        }
        m_listItems.push_back(item);
    }
    WriteLog(L"LoadUserSetting End :   %d\n", GetTickCount());
}

void CDetailPage_1::BuildPropertyGrid() {
    m_strLegend = resources::FindStatusString(kLegendStringId);
    m_strNoOption = resources::FindStatusString(kNoOptionStringId);
    const int legend = (m_nShowStyle & 1) ? SW_SHOW : SW_HIDE;
    for (int id : {IDC_DISABLED_SWATCH, IDC_ENABLED_SWATCH, IDC_USER_TEXT, IDC_LEGEND_TEXT})
        if (CWnd* control = GetDlgItem(id)) control->ShowWindow(legend);

    // RemoveAll deletes the properties, so the group pointers are dropped here too. The item
    // pointers went when LoadUserSetting cleared the list.
    m_grid.RemoveAll();
    m_grid.SetLeftColumnWidth(kNameColumnWidth);
    m_comboGroup.ResetContent();
    m_listGroups.clear();
    for (AdvnPropItem& item : m_listItems) {
        CMFCPropertyGridProperty* group = FindGroupProperty(item.GroupName);
        if (!group) {
            group = new CMFCPropertyGridProperty(item.GroupName);
            // The combo entry and the group in m_listGroups get the same position, in the order in
            // which the names first appear in the INI.
            m_comboGroup.InsertString(static_cast<int>(m_listGroups.size()), item.GroupName);
            m_listGroups.push_back(group);
        }
        item.group = group;
    }
    m_comboGroup.SetCurSel(0);
    // An empty combo has no text to fetch, hence the test; the filter is then empty.
    const std::wstring filter = m_comboGroup.GetCount() > 0 ? m_comboGroup.GetLBText(0) : L"";
    for (CMFCPropertyGridProperty* group : m_listGroups) {
        // From here on the grid owns the group and deletes it in RemoveAll.
        m_grid.AddProperty(group);
        group->Show(group->GetName() == filter);
    }
    for (std::size_t p = 0; p < m_listItems.size(); ++p) {
        AdvnPropItem& item = m_listItems[p];
        // Only a starting text, which RefreshValues replaces once the image is valid.
        const std::wstring initial = item.optionTexts.empty() ? L"" : item.optionTexts.back();
        // The position p becomes the property's data, which OnPropertyChanged reads back. It stays
        // right only while m_listItems is neither reordered nor shortened.
        auto* property = new CColorProperty(item.PropName, initial, item.PropDesp, p);
        for (const std::wstring& option : item.optionTexts) property->AddOption(option);
        // An item with options can only be picked from; one without is typed in.
        property->AllowEdit(item.optionTexts.empty());
        item.group->AddSubItem(property);
        item.property = property;
        property->Show(item.group->GetName() == filter);
    }
    m_grid.ExpandAll();
}

bool CDetailPage_1::ItemEnabled(const AdvnPropItem& item, const ItemBase& base) const {
    // A bit that cannot be read counts as 0, which puts an ENABLEMODE_CLEAR item in force and
    // leaves an item waiting for a 1 out of force.
    const DWORD bit = ReadOr(base.data, base.length, ADDRMODE_ABSOLUTE, static_cast<DWORD>(item.FunEnableAddr),
                             item.FunEnableMask, DATAMODE_BYTE, 0);
    if (AlwaysInForce(item.FunEnableMode)) return true;
    if (item.FunEnableMode == ENABLEMODE_CLEAR) return bit == 0;
    return bit == 1;
}

void CDetailPage_1::ShowValue(const AdvnPropItem& item, DWORD value, DWORD position) {
    // An item with options uses only the position and one without uses only the value. A position
    // past the last option shows the text for no correct option.
    if (!item.optionTexts.empty()) {
        item.property->SetValue(position < item.optionTexts.size() ? item.optionTexts[position] : m_strNoOption);
    } else {
        item.property->SetValue(FormatItemValue(value, item.DataMode));
    }
}

void CDetailPage_1::RefreshValues() {
    if (!m_hWnd || !ImageValid()) return;
    const ItemBase base = Base();
    if (g_pIcTypeIni && g_pIcTypeIni->m_strIcName == L"HX8112" && g_nProjectType == FLASH) {
        // On this chip with flash a refresh also changes the image: it sets bit 0 at relative
        // positions 19 and 27. This comes before the loop so that the items show the new bits.
        WriteAt(base.data, base.length, ADDRMODE_RELATIVE, 19, 1, DATAMODE_BYTE, 0, 1);
        WriteAt(base.data, base.length, ADDRMODE_RELATIVE, 27, 1, DATAMODE_BYTE, 0, 1);
    }
    for (AdvnPropItem& item : m_listItems) {
        if (!item.property) continue;
        // A field that cannot be read is shown as 0.
        const DWORD value = ReadOr(base.data, base.length, item.PropAddrMode, item.PropAddr, item.PropMask,
                                   item.DataMode, 0);
        // The count of option values is kept in 8 bits: with 256 of them
        // none takes part and positions are values.
        DWORD position = value;
        // With option values 0, 2 and 5, a field holding 5 ends at position 2; the first match
        // wins. Without option values the loop does not run and the value serves as the position.
        const std::size_t counted = item.optionValues.size() % 256;
        for (std::size_t k = 0; k < counted; ++k) {
            if (item.optionValues[k] == value) {
                position = static_cast<DWORD>(k);
                break;
            }
        }
        const bool enabled = ItemEnabled(item, base);
        if (m_nShowStyle & 1) item.property->SetColor(enabled ? kEnabledColor : kDisabledColor);
        // With bit 1 of the style set, an item not in force shows the legend text in place of its
        // value.
        if (enabled || !(m_nShowStyle & 2)) ShowValue(item, value, position);
        else item.property->SetValue(m_strLegend);
    }
}

void CDetailPage_1::EnablePage(int busyA, int busyB) {
    // The dialog may call this before the page has a window.
    if (!m_hWnd) return;
    EnableWindow(busyA == 0 && busyB == 0 && ImageValid());
}

void CDetailPage_1::ShowGroups() {
    const int current = m_comboGroup.GetCurSel();
    const std::wstring filter = current >= 0 ? m_comboGroup.GetLBText(current) : L"";
    const ItemBase base = Base();
    const bool image = ImageExists();
    for (CMFCPropertyGridProperty* group : m_listGroups) group->Show(group->GetName() == filter);
    // The expected value of a bit whose mode is neither 11 nor 12 is the one
    // the last earlier item with 11 or 12 expected (0 before any).
    BYTE expectFirst = 0;
    BYTE expectSecond = 0;
    for (AdvnPropItem& item : m_listItems) {
        if (!item.property) continue;
        // The expectations are updated before the group test, so items of hidden groups count as
        // well. If a hidden item has ENABLEMODE_SET and a shown one after it has a mode that sets
        // nothing, the shown one needs its bit to be 1.
        if (item.FunEnableMode == ENABLEMODE_SET) expectFirst = 1;
        else if (item.FunEnableMode == ENABLEMODE_CLEAR) expectFirst = 0;
        if (item.FunFunEnableMode == ENABLEMODE_SET) expectSecond = 1;
        else if (item.FunFunEnableMode == ENABLEMODE_CLEAR) expectSecond = 0;
        if (!item.group || item.group->GetName() != filter) {
            item.property->Show(FALSE);
            continue;
        }
        if (AlwaysInForce(item.FunEnableMode)) {
            item.property->Show(TRUE);
            continue;
        }
        // Without an image both bits become kNoImageBit and the item is hidden.
        const DWORD first = image ? ReadOr(base.data, base.length, ADDRMODE_ABSOLUTE,
                                           static_cast<DWORD>(item.FunEnableAddr), item.FunEnableMask, DATAMODE_BYTE, 0)
                                  : kNoImageBit;
        const DWORD second = image ? ReadOr(base.data, base.length, ADDRMODE_ABSOLUTE,
                                            static_cast<DWORD>(item.FunFunEnableAddr), item.FunFunEnableMask,
                                            DATAMODE_BYTE, 0)
                                   : kNoImageBit;
        // Both bits must match, whereas the colour from ItemEnabled depends on the first alone.
        item.property->Show(first == expectFirst && second == expectSecond);
    }
}

void CDetailPage_1::OnCbnSelchangeGroup() {
    ShowGroups();
    // Sent, not posted, so that the grid is at the top before FindNext posts its own scroll
    // position.
    if (m_grid.m_hWnd) m_grid.SendMessage(WM_VSCROLL, MAKEWPARAM(SB_TOP, 0), 0);
}

void CDetailPage_1::ApplyGroupFilter() {
    // Unlike a new choice in the combo, this keeps the selected entry and does not scroll to the
    // top, so it can run in the middle of an edit.
    CMFCPropertyGridProperty* selected = m_grid.GetCurSel();
    ShowGroups();
    m_grid.SetCurSel(selected);
}

LRESULT CDetailPage_1::OnPropertyChanged(WPARAM, LPARAM lParam) {
    auto* property = reinterpret_cast<CMFCPropertyGridProperty*>(lParam);
    if (!property) return 0;
    const std::size_t position = static_cast<std::size_t>(property->GetData());
    // The position is the only link from the property to its item, so it is checked against the
    // present list first.
    if (position >= m_listItems.size()) return 0;
    const AdvnPropItem& item = m_listItems[position];
    DWORD value = ParseOptionValue(position, property->GetValue());

    const bool image = ImageExists();
    const ItemBase base = Base();
    if (image) {
        // The enable bits are written before the field itself. The description keeps a single last
        // written position, and the hex view is to go to the field, not to its enable bits.
        WriteEnableBit(base.data, base.length, item.FunEnableMode, static_cast<DWORD>(item.FunEnableAddr),
                       item.FunEnableMask);
        WriteEnableBit(base.data, base.length, item.FunFunEnableMode, static_cast<DWORD>(item.FunFunEnableAddr),
                       item.FunFunEnableMask);
    }
    const std::size_t values = item.optionValues.size();
    // Up to here the value of such an item is a position in its options: with option values 0, 2
    // and 5, position 2 writes 5. A list of 256 is not mapped, which matches the 8-bit count in
    // RefreshValues.
    if (values >= 1 && values <= 255 && value < values) value = item.optionValues[value];
    if (image)
        WriteAt(base.data, base.length, item.PropAddrMode, item.PropAddr, item.PropMask, item.DataMode,
                item.PropChecksum, value);

    // On these chips a switch mode of 0 needs the USB connect delay set
    // right as well.
    if (g_pIcTypeIni && g_pIcTypeIni->m_nChipFamily && item.PropName == L"Power_Switch Mode" && value == 0) {
        // Flash positions are relative and the others absolute. Efuse uses positions two lower
        // than the rest, 8 and 6 instead of 10 and 8.
        const BYTE mode = g_nProjectType == FLASH ? ADDRMODE_RELATIVE : ADDRMODE_ABSOLUTE;
        const DWORD enableAt = g_nProjectType == EFUSE ? 8 : 10;
        const DWORD delayAt = g_nProjectType == EFUSE ? 6 : 8;
        // Sets the single bit of mask 4, and the next write clears the low six bits at delayAt.
        if (image) WriteAt(base.data, base.length, mode, enableAt, 4, DATAMODE_BYTE, item.PropChecksum, 1);
        if (image) WriteAt(base.data, base.length, mode, delayAt, 0x3F, DATAMODE_BYTE, item.PropChecksum, 0);
        AfxMessageBox(L"USB connect delay time Correct", MB_OK);
    }

    if (g_pDetailDlg && g_pIcTypeIni) {
        const BYTE written = g_pIcTypeIni->m_byLastWritePos;
        // Set back to 0 so that a later edit does not report this position again.
        g_pIcTypeIni->m_byLastWritePos = 0;
        g_pDetailDlg->PostMessage(WM_DETAIL_REDRAW, 1, 0);
        g_pDetailDlg->PostMessage(WM_DETAIL_SCROLLTO, written, 0);
        // The division turns the data mode into the number of bytes to mark: mode 10 gives 1, and
        // a mode below 10 gives 0.
        g_pDetailDlg->PostMessage(WM_DETAIL_HIGHLIGHT, written, item.DataMode / 10);
    }
    // The write may have changed bits that decide whether other items are shown, so the rows are
    // worked out again. Edits in other modes leave the shown rows as they are.
    if (item.FunEnableMode == 13) ApplyGroupFilter();
    return 0;
}

void CDetailPage_1::OnBnClickedFind() {
    // The click may come from a key press posted earlier, and the page can be hidden by the time
    // it arrives.
    if (!IsWindowVisible()) return;
    UpdateData(TRUE);
    FindNext();
}

BOOL CDetailPage_1::PreTranslateMessage(MSG* msg) {
    // Enter and F3 both act as a click on the find button. The click is posted, so the key press
    // is fully handled before the search runs, and the base class still receives the key.
    if (msg && msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_F3)) {
        // Enter in the grid's in-place editor only ends the edit.
        const bool endsEdit =
            msg->wParam == VK_RETURN && msg->hwnd == m_grid.m_hWnd && m_grid.GetEditingProperty() != nullptr;
        if (!endsEdit) PostMessage(WM_COMMAND, MAKEWPARAM(IDC_FIND, BN_CLICKED), 0);
    }
    return CPropertyPage::PreTranslateMessage(msg);
}

void CDetailPage_1::FindNext() {
    // Expanded first, so that the scroll range read next covers all the shown rows.
    m_grid.ExpandAll();
    int minPos = 0;
    int range = 0;
    m_grid.GetScrollRange(SB_VERT, &minPos, &range);
    const std::size_t count = m_listFlat.size();
    if (count == 0) return;
    std::size_t start = 0;
    if (CMFCPropertyGridProperty* selected = m_grid.GetCurSel()) {
        // The search begins behind the selected entry, so repeated finds move on from hit to hit.
        // If the last entry is selected, start equals count and the remainder below wraps it to 0.
        for (std::size_t i = 0; i < count; ++i)
            if (m_listFlat[i] == selected) start = i + 1;
    }
    const std::wstring wanted = Upper(m_strSearch);
    int row = 0;
    // Each entry is visited once, the selected one last, so a sole match is found again. An empty
    // search text matches any item.
    for (std::size_t k = 0; k < count; ++k) {
        CMFCPropertyGridProperty* entry = m_listFlat[(start + k) % count];
        // Headings are never a hit; they only restart the row count.
        if (entry->IsGroup()) {
            row = 0;
            continue;
        }
        if (Upper(entry->GetName()).find(wanted) == std::wstring::npos) {
            ++row;
            continue;
        }
        m_grid.SetCurSel(entry);
        CMFCPropertyGridProperty* group = entry->GetParent();
        const int current = m_comboGroup.GetCurSel();
        const std::wstring shown = current >= 0 ? m_comboGroup.GetLBText(current) : L"";
        if (group && group->GetName() != shown) {
            m_comboGroup.SelectString(-1, group->GetName());
            // Selecting a combo entry from code sends no change notice, so the handler is called
            // directly to show the new group's rows.
            OnCbnSelchangeGroup();
        }
        const int items = group ? group->GetSubItemsCount() : 1;
        // Scales the row to the scroll range: row 3 of 10 items with a range of 200 gives 3 * 200
        // / 10 + 1 = 61. The test on items prevents a division by zero.
        const int pos = row * range / (items > 0 ? items : 1) + 1;
        // The scroll message carries the position in 16 bits, hence the cast. Being posted, it
        // arrives after the jump to the top that a change of group sends.
        m_grid.PostMessage(WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, static_cast<WORD>(pos)), 0);
        return;
    }
}
