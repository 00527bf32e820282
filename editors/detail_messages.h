// The messages between the detail dialog and its pages: a page that wrote
// into the device image asks the dialog to redraw its hex view, scroll to
// the written position and mark the written bytes, in that order; the
// dialog rebuilds a page through its init message.
#pragma once

#include "platform/ui/wnd.h"

// wParam 1: redraw the hex view from the device image.
constexpr UINT WM_DETAIL_REDRAW = WM_USER + 0x5F;     // 0x45F
// wParam: the position (from the item base) to scroll to.
constexpr UINT WM_DETAIL_SCROLLTO = WM_USER + 0x5B;   // 0x45B
// wParam: the position; lParam: the number of bytes to mark.
constexpr UINT WM_DETAIL_HIGHLIGHT = WM_USER + 0x5E;  // 0x45E
// The property page's rebuild (the detail dialog calls its handler
// directly; the page never posts it to itself).
constexpr UINT WM_PAGE_INIT = WM_USER + 0xA1;         // 0x4A1

// The detail dialog, null while there is none. It sets this when it is made
// and clears it when it goes.
extern CWnd* g_pDetailDlg;
