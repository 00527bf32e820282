// What the operator does, as the messages that carry it. Each call posts to
// the window's thread, so the action happens when that thread's loop reads
// it, in order with everything else posted there. Tests drive dialogs with
// these; the drawing layer turns the toolkit's events into the same posts.
// Only these raise notifications (EN_CHANGE, BN_CLICKED, CBN_SELCHANGE,
// EN_KILLFOCUS, the grid's change notification).
#pragma once

#include <string>

#include "platform/ui/defs.h"

class CMFCPropertyGridProperty;

namespace ui {

// The framework's own input messages, in a range Windows keeps for itself.
constexpr UINT WM_UI_PASTE = 0x03A0;      // lParam: std::wstring*
constexpr UINT WM_UI_FOCUS = 0x03A1;      // to the control that gets the focus
constexpr UINT WM_UI_PICK = 0x03A2;       // wParam: item index
constexpr UINT WM_UI_GRID_EDIT = 0x03A3;  // lParam: GridInput*
constexpr UINT WM_UI_GRID_PICK = 0x03A4;  // lParam: GridInput*
constexpr UINT WM_UI_SET_TEXT = 0x03A5;   // lParam: std::wstring*, the control's whole new text
constexpr UINT WM_UI_SERVICE_CALL = 0x03A6;  // to a thread: a modal call of another thread

struct GridInput {
    CMFCPropertyGridProperty* property;
    std::wstring text;   // the typed value
    int option = -1;     // the picked option
};

// Frees what an input message read from a queue carries.
void FreeOperatorPayload(const MSG& msg);

namespace op {

// Clicks a button (a check box toggles, a radio button is set).
void Click(HWND control);
// Moves the focus to the control; an edit that loses it notifies EN_KILLFOCUS.
void Focus(HWND control);
// Focuses the edit and types the text, one character at a time.
void Type(HWND edit, const std::wstring& text);
// Focuses the edit and pastes the text at the caret: one change.
void Paste(HWND edit, const std::wstring& text);
// A key pressed in the thread's active window, at its focused control.
void Key(UINT virtualKey, DWORD threadId = 0);
// The window's close box.
void CloseBox(HWND dialog);
// An item of the window's system menu.
void SystemMenu(HWND dialog, UINT command);
// Picks an item of a combo or list box.
void Pick(HWND combo, int index);
// Starts the grid's in-place editor on the item and types the value; the
// edit is committed by Enter (Key) or by the focus leaving the grid.
void EditGridValue(HWND grid, CMFCPropertyGridProperty* property, const std::wstring& text);
// Picks an option of a pick-list item: committed at once.
void PickGridOption(HWND grid, CMFCPropertyGridProperty* property, int option);
// The mouse comes to rest over the control.
void Hover(HWND control);

}  // namespace op

}  // namespace ui
