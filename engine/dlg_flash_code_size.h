// The flash-size prompt every whole-flash read shows: the code size in
// kilobytes, proposed from the chip type's "Flash CodeSize".
#pragma once

#include "platform/ui/dialog.h"

class CDlgFlashCodeSize : public CDialog {
public:
    static constexpr UINT IDD = 377;
    static constexpr int IDC_FLASH_SIZE = 1811;
    static constexpr int IDC_FLASH_SIZE_OK = 1775;
    static constexpr int IDC_FLASH_SIZE_CANCEL = 1812;
    // The largest size in kilobytes whose byte count a 32-bit length holds.
    static constexpr UINT kMaxSizeK = 0xFFFFFFFFu / 1024;

    explicit CDlgFlashCodeSize(CWnd* parent = nullptr) : CDialog(IDD, parent) {}

    // Without a display nothing waits: the caption and the proposal go to
    // standard error and the proposal is taken.
    INT_PTR DoModal() override;
    bool IsPrompt() const override { return true; }

    // The flash size in kilobytes.
    UINT m_nFlashSize = 0;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnFlashSizeOk();
    DECLARE_MESSAGE_MAP()
};
