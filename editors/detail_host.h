// What the detail editor needs of the standard main window, and what its
// pages share: the device image as the pages see it and the requests a page
// sends the detail dialog after it wrote into the image.
#pragma once

#include <string>

#include "editors/detail_messages.h"
#include "platform/ui/wnd.h"

// The standard main window as the detail editor reaches it: the window that
// receives its posts, the change flags of its fields and its USB string
// texts. The main window implements it and sets g_pDetailOwner.
class IDetailOwner {
public:
    enum StringText { Manufacturer = 0, Product = 1, SerialNumber = 2 };
    // The main window, null while it has none.
    virtual CWnd* GetOwnerWnd() = 0;
    // Clears the eight "changed" flags of its fields.
    virtual void ClearChangeFlags() = 0;
    // The current text of one of its USB string fields.
    virtual std::wstring GetStringText(StringText which) = 0;

protected:
    ~IDetailOwner() = default;
};

extern IDetailOwner* g_pDetailOwner;

// The detail dialog's other messages.
constexpr UINT WM_DETAIL_SHOW = WM_USER + 0x50;        // 0x450, wParam: show command
constexpr UINT WM_DETAIL_LINESCROLL = WM_USER + 0x5A;  // 0x45A, wParam: lines
constexpr UINT WM_DETAIL_SCROLLBACK = WM_USER + 0x5C;  // 0x45C, wParam: distance
constexpr UINT WM_DETAIL_SCROLLFWD = WM_USER + 0x5D;   // 0x45D, wParam: distance
constexpr UINT WM_DETAIL_REHIGHLIGHT = WM_USER + 0x60; // 0x460
// The main window's ">" button: shows or hides the detail dialog.
constexpr int IDC_DETAIL_TOGGLE = 1022;

namespace detail_edit {

// The device image exists: an object with an image of at least one byte.
bool ImageExists();
// It exists and the current object's image check accepts it.
bool ImageValid();

// The image from its vendor area on when one is located inside it, else the
// whole image; empty without an image.
struct ItemBase {
    BYTE* data = nullptr;
    DWORD length = 0;
};
ItemBase Base();

// Posts to the main window; false when there is none.
bool PostToOwner(UINT message, WPARAM wParam, LPARAM lParam);
// The chip-type description's last written position, set back to 0.
DWORD TakeLastWritePos();
// Redraw, scroll to `scrollTo`, highlight (`offset`, `count`): what a page
// posts to the detail dialog after a write, when there is one.
void PostShowWrite(DWORD scrollTo, DWORD offset, DWORD count);
// The caption of the editor's message boxes: "TypeC" and the memory
// type's short name.
std::wstring MsgCaption();
// The status string's text (empty when the table has none).
std::wstring StatusText(DWORD id);

}  // namespace detail_edit
