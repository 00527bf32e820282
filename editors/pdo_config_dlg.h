// The editor of the USB Power Delivery source capabilities a Type-C
// controller's firmware image keeps in its vendor area: the source PDOs and
// the capability bits of the first one. The operator loads an image file
// into the device image, edits every field in a property grid grouped as
// "General" and PDO 0 to PDO 6 (each edit is clamped to its limits and to
// the fields it depends on and written into the image at once), and saves
// the whole image to a new file. It never talks to a device.
//
// Layout in the vendor area, relative to the configuration offset C the
// field codec uses (0 when the chip-type INI names none):
//   0x55         bits 2..0: number of source PDOs (1 to 7)
//   0x56 + 4n    PDO n, 32 bits little-endian; its top byte 0x59 + 4n holds
//                the supply type (bits 7..6) and PDO 0's capability flags
// Bits that no item names are left as they are.
#pragma once

#include <string>

#include "editors/advn_prop.h"
#include "platform/ui/dialog.h"
#include "platform/ui/property_grid.h"

class CPdoConfigDlg : public CDialogEx, public CAdvnProp {
public:
    static constexpr UINT IDD = 370;
    static constexpr int IDC_PATH = 1772;
    static constexpr int IDC_BROWSER = 1758;
    static constexpr int IDC_SAVE = 1775;
    static constexpr int IDC_GRID = 1777;
    static constexpr int IDC_CANCEL_BUTTON = 1779;
    static constexpr int IDI_APPLICATION_ICON = 128;
    static constexpr int kNameColumnWidth = 360;
    static constexpr int kPdoCount = 7;
    // The open and save dialogs' filter.
    static constexpr const wchar_t* kFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";

    explicit CPdoConfigDlg(CWnd* parent = nullptr);
    ~CPdoConfigDlg() override;

    BOOL OnInitDialog() override;

    void BuildGrid();
    void BuildItems();
    void AddPdo0Items();
    void AddPdoItems(int n);
    // The group is one of groups 0 to NumberOfSourcePdos in grid order
    // (group 0 is General, group k is PDO k-1).
    bool IsGroupActive(const std::wstring& name) const;
    // Its group is active and its supply-type conditions hold.
    bool ItemApplies(const AdvnPropItem& item) const;
    void UpdateItemVisibility();
    void RefreshItemValues();
    void LoadItemValues();
    void ShowItemValue(const AdvnPropItem& item, DWORD position);
    // 1 when every applying item is within its limits; else each value out
    // of them is corrected in the image, the operator is told which, and 0.
    int ValidateSettings();

    std::wstring m_strPath;
    int NumberOfSourcePdos = 0;
    CMFCPropertyGridCtrl m_grid;
    std::wstring m_strNoOption;
    int bFileLoadSuccess = 0;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnBnClickedBrowser();
    void OnBnClickedSave();
    void OnBnClickedCancel();
    LRESULT OnDeviceReady(WPARAM wParam, LPARAM lParam);
    LRESULT OnPropertyChanged(WPARAM wParam, LPARAM lParam);

private:
    struct Area {
        BYTE* data = nullptr;  // the vendor area, else the whole device image
        DWORD length = 0;
    };
    static Area VendorArea();
    static bool ImagePresent();
    // The configuration offset the codec adds to relative addresses.
    static DWORD ConfigOffset(const Area& area);
    // A condition's bits: 255 without an image, 0 when they cannot be read.
    DWORD ReadCondition(DWORD position, BYTE mask) const;
    static bool ConditionHolds(BYTE mode, DWORD bits);
    DWORD ReadItem(const AdvnPropItem& item) const;
    bool ReadBound(INT position, DWORD mask, DWORD& value) const;
    void WriteItem(const AdvnPropItem& item, DWORD value, BYTE checksum);
    void EnableEditing(BOOL enable);
};
