// The card-reader pages of the detail editor: which memory-card types each
// logical unit (LUN) serves, how many LUNs are in use and the SCSI inquiry
// texts. Page 2 ("Lun and String") has four card columns where SD and MS
// may serve two LUNs; page 3 ("Socket and String") six socket columns of
// one LUN each; page 4 the four card columns packed into four fixed bytes.
// Every change goes into the device image at once.
#pragma once

#include <string>

#include "editors/detail_host.h"
#include "engine/mp_config.h"
#include "platform/ui/dialog.h"

class CDetailPage_LunAndStr : public CHubStr {};

class CLunPage : public CPropertyPage, public CDetailPage_LunAndStr {
public:
    static constexpr int kLuns = 5;
    static constexpr int kMaxColumns = 6;
    static constexpr BYTE kNoOwner = 255;
    static constexpr int IDC_MAXLUN = 1485;
    static constexpr int IDC_STRMODE = 1486;
    static constexpr int IDC_VENDOR = 1481;
    static constexpr int IDC_PRODUCT = 1482;
    static constexpr int IDC_REVISION = 1483;
    static constexpr int IDC_ROW_LABEL = 1460;  // + LUN
    static constexpr int IDC_LUN_LABEL = 1450;  // + LUN
    static constexpr int IDC_LUN_STRING = 1470; // + LUN
    static constexpr int IDC_BOX = 1401;        // + 10 x LUN + column
    static constexpr UINT WM_SHOW_ERROR_ID = 41522;

    enum class Layout { Cards, Sockets, Packed };

    CLunPage(UINT templateId, Layout layout, UINT initMessage);

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;

    LRESULT OnPageInit(WPARAM wParam = 0, LPARAM lParam = 0);
    void EnablePage(int busyA, int busyB);
    // Shows the image's card-reader settings (nothing without a window or a
    // valid image).
    void LoadFromImage();
    void UpdateLunLabels();
    void ShowLunRows();

    // The LUNs the page keeps: "MaxLun", at most the five rows it has (page
    // 4: the four its two index bits can count).
    int LunCount() const;
    int Columns() const { return m_layout == Layout::Sockets ? 6 : 4; }
    static int BoxId(int lun, int column) { return IDC_BOX + 10 * lun + column; }

    std::wstring m_strVendor;
    std::wstring m_strProduct;
    std::wstring m_strRevision;
    std::wstring m_strLun[kLuns];
    int m_nMaxLun = 4;
    int m_nStrMode = 15;
    int m_check[kLuns][kMaxColumns] = {};
    BYTE m_owner[kMaxColumns];
    BYTE m_owner2[kMaxColumns];

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    void OnBox(int lun, int column);
    void OnMaxLunChange();
    void OnStrModeChange();
    void OnInquiryChange(int id);
    void OnLunStringChange(int lun);

private:
    bool TwoLunColumn(int column) const { return m_layout == Layout::Cards && (column == 2 || column == 3); }
    void ApplyColumnRule(int lun, int column);
    void WriteLunConfig();
    void WritePacked();
    bool ServesSeveral(BYTE lun) const;
    void PostConfigBytes();
    Layout m_layout;
    UINT m_initMessage;
};

class CDetailPage_2 : public CLunPage {
public:
    static constexpr UINT IDD = 112;
    static constexpr UINT WM_PAGE_INIT_2 = WM_USER + 0xB1;
    CDetailPage_2() : CLunPage(IDD, Layout::Cards, WM_PAGE_INIT_2) {}
    DECLARE_MESSAGE_MAP()
private:
    LRESULT OnInit(WPARAM w, LPARAM l) { return OnPageInit(w, l); }
};

class CDetailPage_3 : public CLunPage {
public:
    static constexpr UINT IDD = 113;
    static constexpr UINT WM_PAGE_INIT_3 = WM_USER + 0xC1;
    CDetailPage_3() : CLunPage(IDD, Layout::Sockets, WM_PAGE_INIT_3) {}
    DECLARE_MESSAGE_MAP()
private:
    LRESULT OnInit(WPARAM w, LPARAM l) { return OnPageInit(w, l); }
};

class CDetailPage_4 : public CLunPage {
public:
    static constexpr UINT IDD = 112;
    static constexpr UINT WM_PAGE_INIT_4 = WM_USER + 0xD1;
    CDetailPage_4() : CLunPage(IDD, Layout::Packed, WM_PAGE_INIT_4) {}
    DECLARE_MESSAGE_MAP()
private:
    LRESULT OnInit(WPARAM w, LPARAM l) { return OnPageInit(w, l); }
};
