// The first page of the detail editor ("Advanced Property"): a property
// grid of the setting items the chip-type INI describes, one section per
// item. Each item is a bit field of the device image, shown as a pick list
// or a number and coloured by whether the firmware function it belongs to
// is in force; an edit writes the field and its enable bits back at once
// and asks the detail dialog to show the written bytes.
#pragma once

#include <string>
#include <vector>

#include "editors/advn_prop.h"
#include "engine/mp_config.h"
#include "platform/ui/dialog.h"
#include "platform/ui/property_grid.h"

class CDetailPage_1 : public CPropertyPage, public CHubStr, public CAdvnProp {
public:
    static constexpr UINT IDD = 111;
    static constexpr int IDC_GRID = 1503;
    static constexpr int IDC_FIND = 1510;
    static constexpr int IDC_SEARCH = 1511;
    static constexpr int IDC_LEGEND_TEXT = 1520;
    static constexpr int IDC_DISABLED_SWATCH = 1715;
    static constexpr int IDC_USER_TEXT = 1716;
    static constexpr int IDC_ENABLED_SWATCH = 1718;
    static constexpr int IDC_GROUP = 1757;
    // The sections the loader tries: 0 to 1023.
    static constexpr int kMaxItems = 1024;
    static constexpr int kNameColumnWidth = 120;
    static constexpr COLORREF kEnabledColor = RGB(199, 237, 204);
    static constexpr COLORREF kDisabledColor = RGB(255, 255, 160);

    CDetailPage_1();
    ~CDetailPage_1() override;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;

    // The rebuild: reads the INI, builds the grid, shows the values.
    LRESULT OnPageInit(WPARAM wParam = 0, LPARAM lParam = 0);
    void LoadUserSetting();
    void BuildPropertyGrid();
    // Shows every item's value and colour from the device image.
    void RefreshValues();
    // Enabled only when neither busy flag is set and the device image
    // exists and passes the chip class's check.
    void EnablePage(int busyA, int busyB);
    void ApplyGroupFilter();
    void FindNext();

    // "ShowStyle" of "Property Config": bit 0 colours the items and shows
    // the legend, bit 1 shows "Depend FW" for an item not in force.
    int m_nShowStyle = 0;
    std::wstring m_strSearch;
    // Every grid entry in display order: each group followed by its items.
    std::vector<CMFCPropertyGridProperty*> m_listFlat;
    std::wstring m_strLegend;
    std::wstring m_strNoOption;
    CMFCPropertyGridCtrl m_grid;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    LRESULT OnPropertyChanged(WPARAM wParam, LPARAM lParam);
    void OnBnClickedFind();
    void OnCbnSelchangeGroup();

private:
    struct ItemBase {
        BYTE* data = nullptr;  // vendor area, else the image start
        DWORD length = 0;      // bytes from there to the image's end
    };
    static ItemBase Base();
    static bool ImageExists();
    // The image exists and the chip class accepts it.
    static bool ImageValid();
    void ShowGroups();
    bool ItemEnabled(const AdvnPropItem& item, const ItemBase& base) const;
    void ShowValue(const AdvnPropItem& item, DWORD value, DWORD position);
    void RebuildFlatList();
};

// The section of item `index`: "TypeC%s_%s_%02X" with the memory type's
// and the bus's short names (TypeCFF_SM_0A for item 10 of a flash on SMBus).
std::string GetPropSectionName(int index);
