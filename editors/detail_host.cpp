/*
 * Gives the editor's pages one view of the global device image and one way to have a change shown.
 * A page takes its bytes from Base, writes there, and hands the written place to the dialog
 * through TakeLastWritePos and PostShowWrite. The globals are read again on each call, so a
 * pointer from Base must not be kept past a change of the image.
 */
#include "editors/detail_host.h"

#include "config/ic_type_ini.h"
#include "engine/dev_flow_factory.h"
#include "platform/format.h"
#include "resources/status_strings.h"

IDetailOwner* g_pDetailOwner = nullptr;

namespace detail_edit {

namespace {
constexpr DWORD kProjectNames = 42000;  // "Efuse", "FF", "EE", "SF"
}

bool ImageExists() { return g_pDevFlow && g_pDevFlow->m_pDevImage && g_pDevFlow->m_dwDevImageLen != 0; }

bool ImageValid() { return ImageExists() && g_pDevFlow->CheckImage(g_pDevFlow->m_pDevImage) != 0; }

ItemBase Base() {
    if (!ImageExists()) return {};
    BYTE* image = g_pDevFlow->m_pDevImage;
    BYTE* end = image + g_pDevFlow->m_dwDevImageLen;
    BYTE* area = g_pDevFlow->m_pDevVendorArea;
    // A vendor area outside the image is ignored, which keeps end - base positive. An area 16
    // bytes into a 256-byte image gives a length of 240.
    BYTE* base = area && area >= image && area < end ? area : image;
    return {base, static_cast<DWORD>(end - base)};
}

bool PostToOwner(UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* owner = g_pDetailOwner ? g_pDetailOwner->GetOwnerWnd() : nullptr;
    return owner && owner->GetSafeHwnd() && owner->PostMessage(message, wParam, lParam);
}

DWORD TakeLastWritePos() {
    if (!g_pIcTypeIni) return 0;
    const BYTE pos = g_pIcTypeIni->m_byLastWritePos;
    g_pIcTypeIni->m_byLastWritePos = 0;
    return pos;
}

void PostShowWrite(DWORD scrollTo, DWORD offset, DWORD count) {
    if (!g_pDetailDlg || !g_pDetailDlg->GetSafeHwnd()) return;
    // Posted messages keep their order, so the view holds the new bytes before it scrolls and
    // marks them.
    g_pDetailDlg->PostMessage(WM_DETAIL_REDRAW, 1, 0);
    g_pDetailDlg->PostMessage(WM_DETAIL_SCROLLTO, scrollTo, 0);
    g_pDetailDlg->PostMessage(WM_DETAIL_HIGHLIGHT, offset, static_cast<LPARAM>(count));
}

std::wstring MsgCaption() {
    const wchar_t* name = resources::FindTableString(kProjectNames + static_cast<DWORD>(g_nProjectType));
    return platform::FormatW(L"TypeC%s", name ? name : L"");
}

std::wstring StatusText(DWORD id) {
    const wchar_t* text = resources::FindTableString(id);
    return text ? text : L"";
}

}  // namespace detail_edit
