// The state the framework keeps for each of its windows, for the framework
// and its drawing layer only: dialogs and their controls reach it through
// CWnd and the control classes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/dialog_template.h"
#include "platform/ui/property_grid.h"
#include "platform/ui/wnd.h"

namespace ui {

enum class WindowKind {
    Dialog,  // a dialog, a property page, a property sheet
    Control,
    Tooltip,
};

struct ComboItem {
    std::wstring text;
    DWORD_PTR data = 0;
};

// A character format of the rich edit.
struct CharFormat {
    bool bold = false;
    LONG heightTwips = 0;         // 0: the control's font
    COLORREF textColor = 0;       // RGB(0, 0, 0)
    bool autoBackground = true;
    COLORREF backColor = 0xFFFFFF;
    std::wstring face;
    BYTE charSet = 0;
    bool operator==(const CharFormat&) const = default;
};

struct RichRun {
    std::wstring text;
    CharFormat format;
};

struct GridModel {
    std::vector<std::unique_ptr<CMFCPropertyGridProperty>> groups;
    CMFCPropertyGridProperty* selected = nullptr;
    int nameColumnWidth = 0;
    int scrollPos = 0;
    bool descriptionArea = true;
    // The operator's in-place edit of a value item.
    CMFCPropertyGridProperty* editing = nullptr;
    std::wstring editText;
    ~GridModel();
};

struct WindowState {
    HWND hwnd = nullptr;
    WindowKind windowKind = WindowKind::Control;
    ControlKind kind = ControlKind::Static;
    int id = 0;
    HWND parent = nullptr;
    DWORD threadId = 0;
    const DialogTemplate* dialogTemplate = nullptr;
    std::wstring text;
    RECT rect{};
    DWORD style = 0;
    bool visible = true;
    bool enabled = true;
    std::optional<LOGFONTW> font;
    // The object that receives the window's messages.
    CWnd* object = nullptr;
    // The handle object for a window no class took.
    std::unique_ptr<CWnd> handleObject;
    std::vector<HWND> children;
    int iconBig = 0;
    int iconSmall = 0;
    std::vector<CMenu::Item> systemMenu;

    // Dialogs.
    HWND focus = nullptr;
    int defaultId = 0;

    // Buttons.
    int check = BST_UNCHECKED;

    // Edits.
    UINT limit = 0;  // 0: no limit of ours
    int selStart = 0;
    int selEnd = 0;
    int firstVisibleLine = 0;

    // Combo and list boxes.
    std::vector<ComboItem> items;
    int current = CB_ERR;

    // Progress bars.
    int rangeLow = 0;
    int rangeHigh = 100;
    int pos = 0;

    // Rich edits: the text with its formats.
    std::vector<RichRun> runs;
    CharFormat defaultFormat;
    CharFormat selectionFormat;

    // Property grids.
    std::unique_ptr<GridModel> grid;

    bool ReadOnly() const { return (style & ES_READONLY) != 0; }
};

// The state of a window of the framework, or null.
WindowState* FindWindowState(HWND hwnd);
// Makes a window of the calling thread with its state.
WindowState& CreateWindowState(WindowKind kind, HWND parent);
// Destroys a window and its children, children first: WM_DESTROY to each,
// then the platform window goes, with whatever was queued for it.
void DestroyWindowTree(HWND hwnd);
// Tells the drawing layer that the window's state changed.
void StateChanged(WindowState& state);

// Dialog units to pixels: 6 x 13 base units (the dialog font's average
// character width and height).
RECT DialogUnitsToPixels(const RECT& rect);
SIZE DialogUnitsToPixels(SIZE size);

// The text of a rich edit, its runs joined.
std::wstring RichText(const WindowState& state);
// Lines of a text: CR LF, CR or LF each end one.
int LineCount(const std::wstring& text);
int LineStart(const std::wstring& text, int line);  // -1 past the last line
// The lines a control shows at once (its height in rows of its font).
int VisibleLines(const WindowState& state);

// The handling a window kind gives a message no class handled.
LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The vertical scroll range (0: no bar) and position of a control.
int ScrollRange(HWND hwnd);
int ScrollPosition(HWND hwnd);
// Whether the control takes the key itself (a multi-line edit that wants
// Enter, the grid's in-place editor) rather than leaving it to the dialog.
bool ControlTakesKey(HWND hwnd, UINT key);
bool IsEnabledPushButton(HWND hwnd);
// A single-line edit that gets the focus from the keyboard has its text
// selected, so typing replaces it.
void SelectAllOnFocus(HWND hwnd);
// Sends a notification of a control to its parent, as WM_COMMAND.
void Notify(const WindowState& control, WORD code);

}  // namespace ui
