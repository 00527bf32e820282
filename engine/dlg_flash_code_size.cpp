#include "engine/dlg_flash_code_size.h"

#include <cstdio>
#include <string>

#include "config/ic_type_ini.h"
#include "platform/message_box.h"
#include "platform/ui/modal_services.h"

BEGIN_MESSAGE_MAP(CDlgFlashCodeSize, CDialog)
ON_BN_CLICKED(IDC_FLASH_SIZE_OK, OnFlashSizeOk)
END_MESSAGE_MAP()

INT_PTR CDlgFlashCodeSize::DoModal() {
    if (dynamic_cast<ui::HeadlessServices*>(&ui::Services()) != nullptr)
        std::fprintf(stderr, "Please input flash size: %u K Byte\n", m_nFlashSize);
    return CDialog::DoModal();
}

// A size whose byte count would not fit a 32-bit length is refused like
// any other number the field cannot take: the value would wrap to a short
// or empty read.
void CDlgFlashCodeSize::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    UINT value = m_nFlashSize;
    DDX_Text(dx, IDC_FLASH_SIZE, value);
    if (!dx->m_bSaveAndValidate || dx->Failed()) return;
    if (value > kMaxSizeK) {
        ui::Services().MessageBox(m_hWnd, kUnsignedIntegerPrompt, ui::kApplicationName, MB_OK | MB_ICONEXCLAMATION);
        dx->Fail();
        return;
    }
    m_nFlashSize = value;
}

// The size is kept in the chip type held in memory (the file on disk is
// never written), so the next read proposes it again; it is stored even
// when the text was refused, and the standard OK then keeps the dialog
// open until the text is a number.
void CDlgFlashCodeSize::OnFlashSizeOk() {
    UpdateData(TRUE);
    if (g_pIcTypeIni != nullptr)
        g_pIcTypeIni->SetInt("Vendor Info M1", "Flash CodeSize", static_cast<INT>(m_nFlashSize * 1024u));
    OnOK();
}
