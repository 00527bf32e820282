// The vendor file page: moves the 128-byte vendor block of the device image
// to and from a file of its own (or takes it from a flash image), and
// offers the detail dialog's Load and Save once more as the three steps of
// a firmware update with vendor information.
#pragma once

#include <memory>
#include <vector>

#include "editors/detail_host.h"
#include "editors/detail_page_lun.h"
#include "platform/ui/dialog.h"
#include "platform/ui/tooltip.h"

class CDetailPage_5 : public CPropertyPage, public CDetailPage_LunAndStr {
public:
    static constexpr UINT IDD = 117;
    static constexpr UINT WM_PAGE_INIT_5 = WM_USER + 0xE1;
    static constexpr int IDC_VDR_SAVE = 1606;
    static constexpr int IDC_VDR_LOAD = 1607;
    static constexpr int IDC_STEP1_LOAD = 1608;
    static constexpr int IDC_STEP2_VDR_LOAD = 1609;
    static constexpr int IDC_STEP3_SAVE = 1610;
    static constexpr DWORD kBlockLength = 128;

    CDetailPage_5();
    ~CDetailPage_5() override;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT OnPageInit(WPARAM wParam = 0, LPARAM lParam = 0);
    void EnablePage(int busyA, int busyB);

    // The vendor block of the device image: the located vendor area (moved
    // by "PreOffset" when chip-type INIs are listed), null when the object
    // located none or the block would reach past the image's end.
    static BYTE* VendorBlock();
    // Where the block lies in a vendor file or flash image; -1 when the
    // bytes hold none that ends inside them.
    static long FindFileBlock(const std::vector<BYTE>& file);

    void OnBnClickedVdrLoad();
    void OnBnClickedVdrSave();
    void ShowPageError(DWORD id);

    std::vector<BYTE> m_fileData;
    long m_lFileBlockOffset = -1;
    std::unique_ptr<CPPToolTip> m_pToolTip;

    DECLARE_MESSAGE_MAP()

private:
    void OnStep1Load();
    void OnStep3Save();
};
