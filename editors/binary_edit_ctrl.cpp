#include "editors/binary_edit_ctrl.h"

#include "platform/format.h"

BEGIN_MESSAGE_MAP(CBinaryEditCtrl, CRichEditCtrl)
END_MESSAGE_MAP()

void CBinaryEditCtrl::Append(const std::wstring& text) {
    const int end = GetTextLength();
    SetSel(end, end);
    ReplaceSel(text);
}

void CBinaryEditCtrl::Render() {
    m_dwRendered = 0;
    // The new text takes the plain format, whatever the last highlight left
    // as the selection's format.
    SetSel(0, -1);
    SetSelectionCharFormat(m_cf);
    ReplaceSel(platform::FormatW(L"---- :  BINARY DATA (%d BYTES)", static_cast<int>(m_dwLength)));
    LineScroll(-GetFirstVisibleLine());
    if (m_pData == nullptr) return;

    // A view start outside the image shows nothing rather than bytes that
    // are not the image's.
    DWORD origin = 0;
    if (m_pViewStart != nullptr) {
        if (m_pViewStart < m_pData || m_pViewStart > m_pData + m_dwLength) return;
        origin = static_cast<DWORD>(m_pViewStart - m_pData);
    }
    const DWORD shown = m_dwLength - origin;
    DWORD rows = (shown + 7) / 8;
    if (rows > static_cast<DWORD>(kMaxRows)) rows = kMaxRows;
    for (DWORD r = 0; r < rows; ++r) {
        std::wstring line = platform::FormatW(L"\n%04Xh:  ", static_cast<unsigned>(origin + 8 * r));
        std::wstring chars;
        for (DWORD c = 0; c < 8; ++c) {
            const DWORD k = 8 * r + c;
            // The short last row keeps its columns: a blank field for each
            // byte past the image's end, and no character for it.
            if (k >= shown) {
                line += L"   ";
                continue;
            }
            const BYTE b = m_pData[origin + k];
            line += platform::FormatW(L"%02X ", static_cast<unsigned>(b));
            chars += (b >= 33 && b <= 126) ? static_cast<wchar_t>(b) : L'.';
        }
        line += L"; ";
        line += chars;
        Append(line);
    }
    m_dwRendered = shown < 8 * rows ? shown : 8 * rows;
    SetSel(0, 0);
    LineScroll(-GetFirstVisibleLine());
}

void CBinaryEditCtrl::Highlight(DWORD offset, DWORD count) {
    CHARFORMAT2W grey = m_cf;
    grey.dwMask |= CFM_BACKCOLOR;
    grey.dwEffects &= ~CFE_AUTOBACKCOLOR;
    grey.crBackColor = kHighlightColor;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD k = offset + i;
        if (k < offset || k >= m_dwRendered) break;
        const int at = LineIndex(static_cast<int>(k >> 3) + 1);
        if (at < 0) break;
        const int start = at + 8 + 3 * static_cast<int>(k & 7);
        SetSel(start, start + 2);
        SetSelectionCharFormat(grey);
    }
    // What is typed or rendered next is plain again.
    SetSel(0, 0);
    SetSelectionCharFormat(m_cf);
}
