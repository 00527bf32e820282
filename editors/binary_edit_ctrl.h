// The hex view of the detail editor: the device image as a header line and
// rows of eight bytes, each row in hexadecimal and as characters, with the
// bytes of the field just edited marked in grey.
#pragma once

#include "platform/ui/controls.h"

class CBinaryEditCtrl : public CRichEditCtrl {
public:
    // The view shows the first 512 bytes from its start.
    static constexpr int kMaxRows = 64;
    static constexpr COLORREF kHighlightColor = RGB(200, 200, 200);

    // Rebuilds the text from the members and leaves the view at its first
    // line, so a relative scroll afterwards lands on the row it names.
    void Render();
    // Greys `count` bytes of the view from byte `offset` (counted from the
    // view start); bytes the view does not show are passed over.
    void Highlight(DWORD offset, DWORD count);
    // Bytes the last render shows.
    DWORD RenderedBytes() const { return m_dwRendered; }

    // The first byte of the image (null: nothing to show), the first byte to
    // show (the image's vendor area, null: from the image start) and the
    // length of the whole image. The owner sets them before each render.
    BYTE* m_pData = nullptr;
    BYTE* m_pViewStart = nullptr;
    DWORD m_dwLength = 0;
    // The default format; the highlight is this with a grey background.
    CHARFORMAT2W m_cf;

    DECLARE_MESSAGE_MAP()

private:
    void Append(const std::wstring& text);
    DWORD m_dwRendered = 0;
};
