// The vendor-info editor of the standard edition: a modeless dialog beside
// the main window that shows the device image as a hex view under a sheet
// of pages editing its fields. It loads a file into the device image, saves
// the image, keeps the image CRC in step when the chip-type INI asks for
// it, switches chip-type INIs and carries the pages' scroll and highlight
// requests to the hex view.
#pragma once

#include <memory>

#include "editors/binary_edit_ctrl.h"
#include "editors/detail_host.h"
#include "editors/detail_page_1.h"
#include "editors/detail_page_5.h"
#include "editors/detail_page_lun.h"
#include "editors/detail_page_port.h"
#include "engine/mp_config.h"
#include "platform/ui/dialog.h"
#include "platform/ui/tooltip.h"

// Stores the image CRC the chip-type INI's "CRC TYPE" names into the image:
// type 1 the CRC of bytes 22 to L-5 at L-4 and then that of bytes 4 to L-1
// at 0, type 2 the CRC of bytes 0 to L-27 at L-26; each little-endian. An
// image under 26 bytes holds neither place and is left alone, as is any
// other type.
void PlaceImageCrc(BYTE* image, DWORD length, int crcType);

class CDetailSheet : public CPropertySheet, public CHubStr {
public:
    CDetailSheet() : CPropertySheet(L"Detail Config") {}
    DECLARE_MESSAGE_MAP()

protected:
    // The sheet's close box hides the detail dialog, through the main
    // window's ">" button.
    void OnClose();
};

class CDetailDlg : public CDialogEx, public CHubStr {
public:
    static constexpr UINT IDD = 129;
    static constexpr int IDC_HEXVIEW = 1351;
    static constexpr int IDC_SAVE = 1352;
    static constexpr int IDC_LOAD = 1353;
    static constexpr int IDC_ICTYPE_LABEL = 1355;
    static constexpr int IDC_ICTYPE = 1356;
    // The sheet leaves this many pixels at the dialog's bottom to the hex
    // view and the buttons.
    static constexpr int kBottomSpace = 96;
    static constexpr DWORD kTooltipString = 43001;

    CDetailDlg();
    ~CDetailDlg() override;

    // Made hidden, with the main window as parent.
    BOOL Create(CWnd* parent);
    using CDialogEx::Create;
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    void OnOK() override;
    void OnCancel() override;

    void RebuildPages();
    void EnableControls(int updateBusy, int downloadBusy);
    void RefreshPages();

    CBinaryEditCtrl m_hexView;
    CComboBox m_comboIcType;
    std::unique_ptr<CDetailSheet> m_pSheet;
    std::unique_ptr<CDetailPage_1> m_pPage1;
    std::unique_ptr<CDetailPage_2> m_pPage2;
    std::unique_ptr<CDetailPage_3> m_pPage3;
    std::unique_ptr<CDetailPage_4> m_pPage4;
    std::unique_ptr<CDetailPage_5> m_pPage5;
    std::unique_ptr<CDetailPage_6> m_pPage6;
    std::unique_ptr<CDetailPage_7> m_pPage7;
    std::unique_ptr<CPPToolTip> m_pToolTip;
    DWORD m_dwLastHighlightOffset = 0;
    DWORD m_dwLastHighlightCount = 0;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnDestroy();
    void OnMove(int x, int y);
    void OnBnClickedLoad();
    void OnBnClickedSave();
    void OnCbnSelchangeIcType();
    LRESULT OnDataChanged(WPARAM wParam, LPARAM lParam);
    LRESULT OnDetailShow(WPARAM wParam, LPARAM lParam);
    LRESULT OnLineScroll(WPARAM wParam, LPARAM lParam);
    LRESULT OnScrollTo(WPARAM wParam, LPARAM lParam);
    LRESULT OnScrollBack(WPARAM wParam, LPARAM lParam);
    LRESULT OnScrollFwd(WPARAM wParam, LPARAM lParam);
    LRESULT OnHighlight(WPARAM wParam, LPARAM lParam);
    LRESULT OnRedraw(WPARAM wParam, LPARAM lParam);
    LRESULT OnRehighlight(WPARAM wParam, LPARAM lParam);

private:
    void CreatePagesAndSheet();
    void FillIcTypeCombo();
    void EnableAll(int updateBusy, int downloadBusy);
    void ShowMembers();
    // Points the hex view at the device image and draws it, the image CRC
    // placed first when the chip-type INI asks for it.
    void RenderImage(bool placeCrc);
    void PlaceCrc();
    void ScrollLines(int lines);
};
