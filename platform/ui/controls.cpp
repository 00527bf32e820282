/*
 * Carries out the behaviour of dialog controls on the WindowState records that FindWindowState
 * finds by handle. Operator input arrives as messages in ControlProc, which passes it to helpers
 * that check it, change the record, call ui::StateChanged and then tell the parent window. The
 * control classes are the program's side: they read and change the same records but send the
 * parent no notification. Their methods look the record up afresh on each call and return a
 * neutral or error value when there is none.
 */
#include "platform/ui/controls.h"

#include <algorithm>
#include <cwctype>

#include "platform/ui/operator.h"
#include "platform/ui/property_grid.h"
#include "platform/ui/timers.h"
#include "platform/ui/window_state.h"

using ui::FindWindowState;
using ui::WindowState;

namespace {

// Null when the handle has no record, so callers test the result before using it.
WindowState* Kind(HWND hwnd) { return FindWindowState(hwnd); }

// The folding follows the C locale in force, so which letters outside ASCII match depends on that
// locale.
bool SameIgnoringCase(wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); }

bool BeginsWith(const std::wstring& text, const std::wstring& prefix) {
    // The size test comes first because std::equal reads as many characters of text as prefix has.
    // An empty prefix matches every text.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), SameIgnoringCase);
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameIgnoringCase);
}

// The edit text of a single-line or multi-line edit (rich edits keep runs).
std::wstring EditText(const WindowState& s) {
    return s.kind == ui::ControlKind::RichEdit ? ui::RichText(s) : s.text;
}

// Puts both offsets inside the text and in order. With five characters, 7 and 2 become 5 and 2,
// then 2 and 5.
void ClampSelection(WindowState& s) {
    int length = static_cast<int>(EditText(s).size());
    s.selStart = std::clamp(s.selStart, 0, length);
    s.selEnd = std::clamp(s.selEnd, 0, length);
    if (s.selStart > s.selEnd) std::swap(s.selStart, s.selEnd);
}

// Replaces the selection of an edit or rich edit; a rich edit gives the new
// text the selection's format.
void ReplaceSelection(WindowState& s, const std::wstring& text) {
    // The stored offsets may date from a longer text; the substring arithmetic below relies on 0
    // <= selStart <= selEnd <= length.
    ClampSelection(s);
    if (s.kind != ui::ControlKind::RichEdit) {
        s.text.replace(static_cast<std::size_t>(s.selStart), static_cast<std::size_t>(s.selEnd - s.selStart), text);
    } else {
        // Split the runs at the selection, drop what it covers, insert.
        std::vector<ui::RichRun> runs;
        // Offset of the current run within the whole text; the selection is counted in the same
        // units.
        int at = 0;
        bool inserted = false;
        // A selection over several runs reaches this more than once, but the new text must go in
        // only once.
        auto insert = [&] {
            if (inserted) return;
            inserted = true;
            if (!text.empty()) runs.push_back({text, s.selectionFormat});
        };
        // With runs "abc" and "def", selection 2..4 and new text "X", the first run leaves "ab"
        // and then "X" goes in; the second run starts at 3, so from is 4 - 3 = 1 and "ef" stays.
        for (const ui::RichRun& run : s.runs) {
            int begin = at, end = at + static_cast<int>(run.text.size());
            at = end;
            // A run that ends exactly at the selection start is kept whole, so text inserted on a
            // boundary lands behind it.
            if (end <= s.selStart) { runs.push_back(run); continue; }
            if (begin < s.selStart)
                runs.push_back({run.text.substr(0, static_cast<std::size_t>(s.selStart - begin)), run.format});
            insert();
            if (end > s.selEnd) {
                int from = std::max(begin, s.selEnd) - begin;
                runs.push_back({run.text.substr(static_cast<std::size_t>(from)), run.format});
            }
        }
        // Covers a caret at the end of the text and an edit without runs, where the loop never got
        // to insert.
        insert();
        // Join neighbours of one format.
        s.runs.clear();
        for (ui::RichRun& run : runs) {
            if (!s.runs.empty() && s.runs.back().format == run.format) s.runs.back().text += run.text;
            else s.runs.push_back(std::move(run));
        }
    }
    // The selection collapses to a caret behind the new text, so the next character typed follows
    // it.
    s.selStart = s.selEnd = s.selStart + static_cast<int>(text.size());
}

// The highest line that may stand at the top: 20 lines with 8 visible give 12, and a text that
// fits gives 0.
int LastFirstLine(const WindowState& s) {
    return std::max(0, ui::LineCount(EditText(s)) - ui::VisibleLines(s));
}

void ScrollEdit(WindowState& s, WORD request, int pos) {
    int last = LastFirstLine(s);
    switch (request) {
    case SB_TOP: s.firstVisibleLine = 0; break;
    case SB_BOTTOM: s.firstVisibleLine = last; break;
    case SB_LINEUP: s.firstVisibleLine -= 1; break;
    case SB_LINEDOWN: s.firstVisibleLine += 1; break;
    case SB_PAGEUP: s.firstVisibleLine -= ui::VisibleLines(s); break;
    case SB_PAGEDOWN: s.firstVisibleLine += ui::VisibleLines(s); break;
    case SB_THUMBPOSITION: s.firstVisibleLine = pos; break;
    // Other requests return before the clamp, so they neither move the view nor report a change.
    default: return;
    }
    // The steps above may overshoot either end; this one clamp corrects them all, including a
    // thumb position.
    s.firstVisibleLine = std::clamp(s.firstVisibleLine, 0, last);
    ui::StateChanged(s);
}

// Rows of the grid in display order: shown groups, and the shown items of
// the expanded ones.
int GridRows(const ui::GridModel& grid) {
    int rows = 0;
    for (const auto& group : grid.groups) {
        if (!group->IsVisible()) continue;
        ++rows;
        if (!group->IsExpanded()) continue;
        // Only a group's direct sub-items are counted.
        for (int i = 0; i < group->GetSubItemsCount(); ++i)
            if (group->GetSubItem(i)->IsVisible()) ++rows;
    }
    return rows;
}

int GridVisibleRows(const WindowState& s) {
    int height = static_cast<int>(s.rect.bottom - s.rect.top);
    // The description area takes the height of three rows, so a grid ten rows high shows seven.
    if (s.grid && s.grid->descriptionArea) height -= 3 * CMFCPropertyGridCtrl::kRowHeight;
    // At least one row, so that a page step always moves and the division never yields an empty
    // page.
    return std::max(1, height / CMFCPropertyGridCtrl::kRowHeight);
}

int GridRange(const WindowState& s) {
    if (!s.grid) return 0;
    return std::max(0, GridRows(*s.grid) - GridVisibleRows(s));
}

void ScrollGrid(WindowState& s, WORD request, int pos) {
    if (!s.grid) return;
    int range = GridRange(s);
    // A reference, so each case writes the grid's stored position directly.
    int& at = s.grid->scrollPos;
    switch (request) {
    case SB_TOP: at = 0; break;
    case SB_BOTTOM: at = range; break;
    case SB_LINEUP: at -= 1; break;
    case SB_LINEDOWN: at += 1; break;
    case SB_PAGEUP: at -= GridVisibleRows(s); break;
    case SB_PAGEDOWN: at += GridVisibleRows(s); break;
    case SB_THUMBPOSITION: at = pos; break;
    default: return;
    }
    at = std::clamp(at, 0, range);
    ui::StateChanged(s);
}

// Climbs until a window's parent has no record. An unknown handle gives null.
HWND TopLevelOf(HWND hwnd) {
    WindowState* s = FindWindowState(hwnd);
    while (s && FindWindowState(s->parent)) s = FindWindowState(s->parent);
    return s ? s->hwnd : nullptr;
}

// Ends the open edit and stores its text in the item. Callers make sure s.grid is set; with no
// edit open it does nothing.
void CommitGridEdit(WindowState& s) {
    ui::GridModel& grid = *s.grid;
    CMFCPropertyGridProperty* item = grid.editing;
    if (!item) return;
    // Cleared before any message goes out: if the parent's handler moves the focus and this runs
    // again, it finds no edit and returns instead of committing twice.
    grid.editing = nullptr;
    std::wstring text = std::move(grid.editText);
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    grid.editText.clear();
    ui::StateChanged(s);
    // An unchanged value closes the edit without telling the parent.
    if (text == item->GetValue()) return;
    item->SetValue(text);
    if (CWnd* parent = CWnd::FromHandle(s.parent))
        parent->SendMessage(RegisterWindowMessageW(AFX_WM_PROPERTYCHANGED_NAME), static_cast<WPARAM>(s.id),
                            reinterpret_cast<LPARAM>(item));
}

// The operator moves the focus: the edit or grid that loses it finishes.
void OperatorFocus(HWND target) {
    HWND top = TopLevelOf(target);
    WindowState* t = FindWindowState(top);
    // Focus is kept in the top-level window's record. A target that already has it causes no
    // EN_KILLFOCUS and no commit.
    if (!t || t->focus == target) return;
    HWND previous = t->focus;
    // Set before the old control finishes, so handlers that run below already find the new focus.
    t->focus = target;
    ui::SelectAllOnFocus(target);
    WindowState* p = FindWindowState(previous);
    if (!p) return;
    if (p->kind == ui::ControlKind::Edit || p->kind == ui::ControlKind::RichEdit) ui::Notify(*p, EN_KILLFOCUS);
    if (p->kind == ui::ControlKind::PropertyGrid && p->grid) CommitGridEdit(*p);
}

// A BS_PUSHLIKE button keeps a checked state and toggles, so it does not count as a push button.
bool IsPushButton(const WindowState& s) { return s.kind == ui::ControlKind::Button && !(s.style & BS_PUSHLIKE); }

void Click(WindowState& s) {
    if (!s.enabled || !s.visible) return;
    // Focus moves before the click takes effect, so a pending grid edit is stored before the
    // BN_CLICKED handler reads the data.
    OperatorFocus(s.hwnd);
    if (s.kind == ui::ControlKind::CheckBox || (s.kind == ui::ControlKind::Button && (s.style & BS_PUSHLIKE))) {
        // Any state other than BST_CHECKED becomes checked.
        s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        ui::StateChanged(s);
    } else if (s.kind == ui::ControlKind::RadioButton) {
        s.check = BST_CHECKED;
        ui::StateChanged(s);
    }
    // Sent after the check state has changed, so the handler reads the new one.
    ui::Notify(s, BN_CLICKED);
}

void TypeCharacter(WindowState& s, wchar_t c) {
    if (!s.enabled || s.ReadOnly()) return;
    ClampSelection(s);
    if (c == static_cast<wchar_t>(VK_BACK)) {
        // Backspace without a selection widens it by one character to the left: 3..3 becomes 2..3,
        // and the replacement below deletes that character. At offset 0 there is nothing to
        // delete.
        if (s.selStart == s.selEnd) {
            if (s.selStart == 0) return;
            --s.selStart;
        }
        ReplaceSelection(s, L"");
    } else {
        if ((s.style & ES_NUMBER) && !std::iswdigit(c)) return;
        // The length without the selected part. A full field of five with two characters selected
        // counts as three, so typing over the selection still works.
        int length = static_cast<int>(EditText(s).size()) - (s.selEnd - s.selStart);
        // A limit of 0 means no limit.
        if (s.limit != 0 && length >= static_cast<int>(s.limit)) return;
        ReplaceSelection(s, std::wstring(1, c));
    }
    ui::StateChanged(s);
    ui::Notify(s, EN_CHANGE);
}

void PasteText(WindowState& s, std::wstring text) {
    if (!s.enabled || s.ReadOnly()) return;
    ClampSelection(s);
    // Filtered before the cut, so dropped characters use up no room: "12a34" becomes "1234", and
    // with room for three "123" goes in.
    if (s.style & ES_NUMBER) std::erase_if(text, [](wchar_t c) { return !std::iswdigit(c); });
    int length = static_cast<int>(EditText(s).size()) - (s.selEnd - s.selStart);
    // The text may already exceed the limit, since SetLimitText does not shorten it. Without the
    // max, the negative room would turn into a huge unsigned count and let the whole paste in.
    if (s.limit != 0) text = text.substr(0, static_cast<std::size_t>(std::max(0, static_cast<int>(s.limit) - length)));
    // When nothing is left to insert, the selected text stays and no EN_CHANGE is sent.
    if (text.empty()) return;
    ReplaceSelection(s, text);
    ui::StateChanged(s);
    ui::Notify(s, EN_CHANGE);
}

}  // namespace

namespace ui {

// Only a single-line edit is selected whole, so that typing replaces its old content. Multi-line
// and rich edits keep their selection.
void SelectAllOnFocus(HWND hwnd) {
    WindowState* s = Kind(hwnd);
    if (!s || s->kind != ControlKind::Edit || (s->style & ES_MULTILINE)) return;
    s->selStart = 0;
    s->selEnd = static_cast<int>(s->text.size());
}

// The control id travels in the low word and the code in the high word. Callers update the record
// first because the parent handles the message before this returns.
void Notify(const WindowState& control, WORD code) {
    CWnd* parent = CWnd::FromHandle(control.parent);
    if (!parent) return;
    parent->SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control.id), code),
                        reinterpret_cast<LPARAM>(control.hwnd));
}

// The largest position the scroll helpers allow; 0 for controls that do not scroll.
int ScrollRange(HWND hwnd) {
    WindowState* s = Kind(hwnd);
    if (!s) return 0;
    if (s->kind == ControlKind::PropertyGrid) return GridRange(*s);
    if (s->kind == ControlKind::RichEdit || s->kind == ControlKind::Edit) return LastFirstLine(*s);
    return 0;
}

int ScrollPosition(HWND hwnd) {
    WindowState* s = Kind(hwnd);
    if (!s) return 0;
    if (s->kind == ControlKind::PropertyGrid) return s->grid ? s->grid->scrollPos : 0;
    return s->firstVisibleLine;
}

LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WindowState* s = Kind(hwnd);
    if (!s) return 0;
    // Dialogs finish here and never reach the control messages below.
    if (s->windowKind == WindowKind::Dialog) {
        // Windows uses the low four bits of a system command internally, so they are masked off
        // before the comparison. The close command turns into WM_CLOSE, which then turns into
        // IDCANCEL.
        if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_CLOSE) {
            if (CWnd* w = CWnd::FromHandle(hwnd)) w->SendMessage(WM_CLOSE);
        } else if (message == WM_CLOSE) {
            // A dialog's close box is its Cancel.
            if (CWnd* w = CWnd::FromHandle(hwnd)) w->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        }
        return 0;
    }
    switch (message) {
    case BM_CLICK:
        Click(*s);
        return 0;
    case WM_UI_FOCUS:
        if (s->enabled) OperatorFocus(hwnd);
        return 0;
    case WM_CHAR:
        if (s->kind == ControlKind::Edit || s->kind == ControlKind::RichEdit)
            TypeCharacter(*s, static_cast<wchar_t>(wParam));
        else if (s->kind == ControlKind::PropertyGrid && s->grid && s->grid->editing) {
            // Characters for a grid only change the open edit's buffer; the item keeps its value
            // until the commit.
            if (wParam == VK_BACK) {
                // pop_back on an empty string is undefined, so backspace is ignored there.
                if (!s->grid->editText.empty()) s->grid->editText.pop_back();
            } else {
                s->grid->editText.push_back(static_cast<wchar_t>(wParam));
            }
            StateChanged(*s);
        }
        return 0;
    case WM_UI_PASTE:
        // PasteText takes its text by value, so its filtering and cutting leave the sender's
        // string alone.
        if (auto* text = reinterpret_cast<std::wstring*>(lParam)) PasteText(*s, *text);
        return 0;
    case WM_UI_SET_TEXT:
        if (auto* text = reinterpret_cast<std::wstring*>(lParam)) {
            // Setting the text that is already there counts as no change and sends no EN_CHANGE.
            if (!s->enabled || s->ReadOnly() || *text == EditText(*s)) return 0;
            // Selecting everything lets ReplaceSelection do the work, so a rich edit ends up with
            // one run in the selection's format, or none for an empty text.
            s->selStart = 0;
            s->selEnd = static_cast<int>(EditText(*s).size());
            ReplaceSelection(*s, *text);
            StateChanged(*s);
            Notify(*s, EN_CHANGE);
        }
        return 0;
    case WM_UI_PICK: {
        int index = static_cast<int>(wParam);
        // The index must name an existing item; a pick cannot clear the selection.
        if (!s->enabled || index < 0 || index >= static_cast<int>(s->items.size())) return 0;
        OperatorFocus(hwnd);
        s->current = index;
        StateChanged(*s);
        Notify(*s, CBN_SELCHANGE);
        return 0;
    }
    case WM_UI_GRID_EDIT:
    case WM_UI_GRID_PICK: {
        auto* input = reinterpret_cast<GridInput*>(lParam);
        if (!input || !s->grid || !s->enabled) return 0;
        CMFCPropertyGridProperty* item = input->property;
        // The property must belong to this very grid. Groups hold no value to edit, and disabled
        // items refuse input.
        if (!item || item->GridWindow() != hwnd || item->IsGroup() || !item->IsEnabled()) return 0;
        OperatorFocus(hwnd);
        // OperatorFocus commits only when focus leaves the grid. Moving from one item to another
        // within it needs this call, or the first item's text would be lost.
        CommitGridEdit(*s);
        s->grid->selected = item;
        if (message == WM_UI_GRID_EDIT) {
            if (!item->IsAllowEdit()) return 0;  // a pick list takes no typing
            s->grid->editing = item;
            // The edit stays open for further WM_CHAR input until it is committed or Escape drops
            // it.
            s->grid->editText = input->text;
            StateChanged(*s);
            return 0;
        }
        if (input->option < 0 || input->option >= item->GetOptionCount()) return 0;
        // A pick passes through the edit fields so that it shares the commit's comparison and
        // message; choosing the current value therefore tells the parent nothing.
        s->grid->editing = item;
        s->grid->editText = item->GetOption(input->option);
        CommitGridEdit(*s);
        return 0;
    }
    case WM_KEYDOWN:
        if (wParam == VK_RETURN && s->kind == ControlKind::PropertyGrid && s->grid) CommitGridEdit(*s);
        // Escape discards the typed text; the item was never touched, so nothing has to be
        // restored.
        if (wParam == VK_ESCAPE && s->kind == ControlKind::PropertyGrid && s->grid && s->grid->editing) {
            s->grid->editing = nullptr;
            s->grid->editText.clear();
            StateChanged(*s);
        }
        return 0;
    case WM_VSCROLL: {
        WORD request = LOWORD(static_cast<DWORD>(wParam));
        // Read as signed: a position sent as -1 arrives as 0xFFFF and must clamp to the top, not
        // count as 65535 and jump to the bottom.
        int pos = static_cast<SHORT>(HIWORD(static_cast<DWORD>(wParam)));
        if (s->kind == ControlKind::PropertyGrid) ScrollGrid(*s, request, pos);
        else if (s->kind == ControlKind::RichEdit || s->kind == ControlKind::Edit) ScrollEdit(*s, request, pos);
        return 0;
    }
    default:
        return 0;
    }
}

// Whether the control takes the key itself rather than the dialog.
bool ControlTakesKey(HWND hwnd, UINT key) {
    // A grid claims Return and Escape only while an edit is open, so the first Escape drops the
    // edit and the next one goes to the dialog. A text edit claims Return only if it is
    // multi-line, wants it and can be written.
    WindowState* s = Kind(hwnd);
    if (!s || !s->enabled) return false;
    if (key == VK_RETURN) {
        if (s->kind == ControlKind::PropertyGrid) return s->grid && s->grid->editing;
        if (s->kind == ControlKind::Edit || s->kind == ControlKind::RichEdit)
            return (s->style & ES_MULTILINE) && (s->style & ES_WANTRETURN) && !s->ReadOnly();
    }
    if (key == VK_ESCAPE) return s->kind == ControlKind::PropertyGrid && s->grid && s->grid->editing;
    return false;
}

bool IsEnabledPushButton(HWND hwnd) {
    WindowState* s = Kind(hwnd);
    return s && IsPushButton(*s) && s->enabled && s->visible;
}

}  // namespace ui

// ---- Buttons and statics ----

void CButton::SetCheck(int check) {
    if (WindowState* s = Kind(m_hWnd)) {
        s->check = check;
        ui::StateChanged(*s);
    }
}

int CButton::GetCheck() const {
    WindowState* s = Kind(m_hWnd);
    return s ? s->check : BST_UNCHECKED;
}

void CStatic::SetBitmap(int bitmapId) {
    if (WindowState* s = Kind(m_hWnd)) {
        // The bitmap id is kept in the record's iconBig field, which GetBitmap reads back.
        s->iconBig = bitmapId;
        ui::StateChanged(*s);
    }
}

int CStatic::GetBitmap() const {
    WindowState* s = Kind(m_hWnd);
    return s ? s->iconBig : 0;
}

// ---- Edits ----

void CEdit::SetLimitText(UINT maxChars) {
    // Affects later typing and pasting only; text already present is not cut, and 0 removes the
    // limit.
    if (WindowState* s = Kind(m_hWnd)) s->limit = maxChars;
}

UINT CEdit::GetLimitText() const {
    WindowState* s = Kind(m_hWnd);
    return s ? s->limit : 0;
}

BOOL CEdit::SetReadOnly(BOOL readOnly) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return FALSE;
    if (readOnly) s->style |= ES_READONLY;
    else s->style &= ~ES_READONLY;
    ui::StateChanged(*s);
    return TRUE;
}

void CEdit::SetSel(int start, int end, BOOL) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return;
    int length = static_cast<int>(EditText(*s).size());
    // A start of -1 drops the selection and leaves the caret at its end.
    if (start == -1) {
        s->selStart = s->selEnd = std::clamp(s->selEnd, 0, length);
        return;
    }
    // An end of -1 means the end of the text, so SetSel(0, -1) selects everything.
    if (end == -1) end = length;
    s->selStart = start;
    s->selEnd = end;
    // Reversed arguments are put in order here: SetSel(4, 1) selects 1..4 in a text that long.
    ClampSelection(*s);
}

void CEdit::GetSel(int& start, int& end) const {
    WindowState* s = Kind(m_hWnd);
    start = s ? s->selStart : 0;
    end = s ? s->selEnd : 0;
}

void CEdit::ReplaceSel(const std::wstring& text, BOOL) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return;
    // The read-only, limit and ES_NUMBER tests apply to operator input and are not made for the
    // program's own insertions.
    ReplaceSelection(*s, text);
    ui::StateChanged(*s);
}

int CEdit::GetLineCount() const {
    WindowState* s = Kind(m_hWnd);
    return s ? ui::LineCount(EditText(*s)) : 0;
}

int CEdit::LineIndex(int line) const {
    WindowState* s = Kind(m_hWnd);
    if (!s) return -1;
    std::wstring text = EditText(*s);
    if (line == -1) {
        int caretLine = 0;
        while (true) {
            int next = ui::LineStart(text, caretLine + 1);
            if (next < 0 || next > s->selEnd) break;
            ++caretLine;
        }
        line = caretLine;
    }
    return ui::LineStart(text, line);
}

void CEdit::LineScroll(int lines, int) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return;
    // Relative to the present top line and held to the same range as ScrollEdit.
    s->firstVisibleLine = std::clamp(s->firstVisibleLine + lines, 0, LastFirstLine(*s));
    ui::StateChanged(*s);
}

int CEdit::GetFirstVisibleLine() const {
    WindowState* s = Kind(m_hWnd);
    return s ? s->firstVisibleLine : 0;
}

// ---- Combo and list boxes ----

void CComboBox::ResetContent() {
    if (WindowState* s = Kind(m_hWnd)) {
        s->items.clear();
        s->current = CB_ERR;
        ui::StateChanged(*s);
    }
}

int CComboBox::AddString(const std::wstring& text) { return InsertString(-1, text); }

int CComboBox::InsertString(int index, const std::wstring& text) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return CB_ERR;
    int count = static_cast<int>(s->items.size());
    // -1 appends, which is how AddString works. An index equal to the count appends as well.
    if (index == -1) index = count;
    if (index < 0 || index > count) return CB_ERR;
    s->items.insert(s->items.begin() + index, ui::ComboItem{text, 0});
    // Keeps the same item selected when it moves down: with item 2 current, an insertion at 2
    // makes it 3. CB_ERR is below every valid index and stays.
    if (s->current >= index) ++s->current;
    ui::StateChanged(*s);
    return index;
}

int CComboBox::DeleteString(UINT index) {
    WindowState* s = Kind(m_hWnd);
    // The index is unsigned, so a negative argument becomes a large number and fails this test.
    if (!s || index >= s->items.size()) return CB_ERR;
    s->items.erase(s->items.begin() + static_cast<long>(index));
    int i = static_cast<int>(index);
    // Deleting the current item leaves none selected; deleting an earlier one shifts the
    // selection, so 3 becomes 2.
    if (s->current == i) s->current = CB_ERR;
    else if (s->current > i) --s->current;
    ui::StateChanged(*s);
    return static_cast<int>(s->items.size());
}

int CComboBox::GetCount() const {
    WindowState* s = Kind(m_hWnd);
    return s ? static_cast<int>(s->items.size()) : CB_ERR;
}

int CComboBox::SetCurSel(int index) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return CB_ERR;
    // An index outside the list, -1 included, clears the selection. CB_ERR is returned even when
    // clearing was the intention.
    if (index < 0 || index >= static_cast<int>(s->items.size())) {
        s->current = CB_ERR;
        ui::StateChanged(*s);
        return CB_ERR;
    }
    s->current = index;
    ui::StateChanged(*s);
    return index;
}

int CComboBox::GetCurSel() const {
    WindowState* s = Kind(m_hWnd);
    return s ? s->current : CB_ERR;
}

void CComboBox::GetLBText(int index, std::wstring& text) const { text = GetLBText(index); }

std::wstring CComboBox::GetLBText(int index) const {
    WindowState* s = Kind(m_hWnd);
    // An empty result can also be an item with empty text; GetLBTextLen tells the two apart.
    if (!s || index < 0 || index >= static_cast<int>(s->items.size())) return L"";
    return s->items[static_cast<std::size_t>(index)].text;
}

int CComboBox::GetLBTextLen(int index) const {
    WindowState* s = Kind(m_hWnd);
    if (!s || index < 0 || index >= static_cast<int>(s->items.size())) return CB_ERR;
    return static_cast<int>(s->items[static_cast<std::size_t>(index)].text.size());
}

int CComboBox::SetItemData(int index, DWORD_PTR data) {
    WindowState* s = Kind(m_hWnd);
    if (!s || index < 0 || index >= static_cast<int>(s->items.size())) return CB_ERR;
    s->items[static_cast<std::size_t>(index)].data = data;
    return 0;
}

DWORD_PTR CComboBox::GetItemData(int index) const {
    WindowState* s = Kind(m_hWnd);
    // Item data equal to this converted CB_ERR looks the same as a failure to the caller.
    if (!s || index < 0 || index >= static_cast<int>(s->items.size())) return static_cast<DWORD_PTR>(CB_ERR);
    return s->items[static_cast<std::size_t>(index)].data;
}

namespace {

template <class Match>
int Find(const WindowState* s, int start, Match match) {
    if (!s || s->items.empty()) return CB_ERR;
    int count = static_cast<int>(s->items.size());
    // The search starts behind start and wraps round, testing start itself last: with five items
    // and start 3 the order is 4, 0, 1, 2, 3. A start outside the list begins at item 0.
    int first = (start < 0 || start >= count) ? 0 : start + 1;
    for (int n = 0; n < count; ++n) {
        int i = (first + n) % count;
        if (match(s->items[static_cast<std::size_t>(i)].text)) return i;
    }
    return CB_ERR;
}

}  // namespace

int CComboBox::FindString(int start, const std::wstring& text) const {
    return Find(Kind(m_hWnd), start, [&](const std::wstring& item) { return BeginsWith(item, text); });
}

int CComboBox::FindStringExact(int start, const std::wstring& text) const {
    return Find(Kind(m_hWnd), start, [&](const std::wstring& item) { return EqualIgnoringCase(item, text); });
}

int CComboBox::SelectString(int start, const std::wstring& text) {
    int index = FindString(start, text);
    // Without a match the present selection stays, since SetCurSel would clear it for CB_ERR.
    if (index == CB_ERR) return CB_ERR;
    return SetCurSel(index);
}

// ---- Progress bars ----

void CProgressCtrl::SetRange(short low, short high) { SetRange32(low, high); }

void CProgressCtrl::SetRange32(int low, int high) {
    if (WindowState* s = Kind(m_hWnd)) {
        s->rangeLow = low;
        s->rangeHigh = high;
        // The range may be given high to low, while std::clamp requires ordered bounds, hence min
        // and max. A position of 80 becomes 50 when the range shrinks to 0..50.
        s->pos = std::clamp(s->pos, std::min(low, high), std::max(low, high));
        ui::StateChanged(*s);
    }
}

void CProgressCtrl::GetRange(int& low, int& high) const {
    WindowState* s = Kind(m_hWnd);
    low = s ? s->rangeLow : 0;
    high = s ? s->rangeHigh : 100;
}

int CProgressCtrl::SetPos(int pos) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return 0;
    // Saved before the update because the caller gets the old position, not the clamped new one.
    int previous = s->pos;
    s->pos = std::clamp(pos, std::min(s->rangeLow, s->rangeHigh), std::max(s->rangeLow, s->rangeHigh));
    ui::StateChanged(*s);
    return previous;
}

int CProgressCtrl::GetPos() const {
    WindowState* s = Kind(m_hWnd);
    return s ? s->pos : 0;
}

// ---- Rich edits ----

namespace {

// Merges f into target: only attributes whose mask bit is set are written, so a change of bold
// alone leaves size, colours and face as they were.
void ApplyFormat(ui::CharFormat& target, const CHARFORMAT2W& f) {
    if (f.dwMask & CFM_BOLD) target.bold = (f.dwEffects & CFE_BOLD) != 0;
    if (f.dwMask & CFM_SIZE) target.heightTwips = f.yHeight;
    // Automatic colour is stored as 0, so it cannot later be told from an explicit colour of 0.
    if (f.dwMask & CFM_COLOR) target.textColor = (f.dwEffects & CFE_AUTOCOLOR) ? 0 : f.crTextColor;
    if (f.dwMask & CFM_BACKCOLOR) {
        target.autoBackground = (f.dwEffects & CFE_AUTOBACKCOLOR) != 0;
        target.backColor = f.crBackColor;
    }
    if (f.dwMask & CFM_FACE) target.face = f.szFaceName;
    if (f.dwMask & CFM_CHARSET) target.charSet = f.bCharSet;
}

}  // namespace

int CRichEditCtrl::GetTextLength() const { return GetWindowTextLength(); }

BOOL CRichEditCtrl::SetDefaultCharFormat(const CHARFORMAT2W& format) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return FALSE;
    // Text already present keeps its format; the change reaches the defaults and the format for
    // what is inserted next.
    ApplyFormat(s->defaultFormat, format);
    ApplyFormat(s->selectionFormat, format);
    ui::StateChanged(*s);
    return TRUE;
}

BOOL CRichEditCtrl::SetSelectionCharFormat(const CHARFORMAT2W& format) {
    WindowState* s = Kind(m_hWnd);
    if (!s) return FALSE;
    // The format applies to the selected text and to what is typed next.
    ApplyFormat(s->selectionFormat, format);
    ClampSelection(*s);
    if (s->selStart != s->selEnd) {
        int start = s->selStart, end = s->selEnd;
        std::vector<ui::RichRun> before = s->runs;
        ui::CharFormat keep = s->selectionFormat;
        // Each run the selection covers, wholly or in part, is split at the
        // selection's ends and its covered part takes the changes.
        std::vector<ui::RichRun> rebuilt;
        int at = 0;
        for (const ui::RichRun& run : before) {
            int b = at, e = at + static_cast<int>(run.text.size());
            at = e;
            // Copies the part from..to of the current run, given as offsets in the whole text,
            // hence the subtraction of b. An empty or reversed range adds nothing, so the calls
            // below need no case distinctions.
            auto piece = [&](int from, int to, bool changed) {
                if (from >= to) return;
                ui::CharFormat f = run.format;
                // The change is laid over the run's own format rather than the selection's, so
                // making a mixed selection bold keeps each run's size and colour.
                if (changed) ApplyFormat(f, format);
                ui::RichRun r{run.text.substr(static_cast<std::size_t>(from - b), static_cast<std::size_t>(to - from)), f};
                if (!rebuilt.empty() && rebuilt.back().format == r.format) rebuilt.back().text += r.text;
                else rebuilt.push_back(std::move(r));
            };
            // The parts before, inside and behind the selection: a run 0..6 with selection 2..4
            // gives 0..2, 2..4 and 4..6. For a run wholly outside the selection, two of the three
            // are empty.
            piece(b, std::min(e, start), false);
            piece(std::max(b, start), std::min(e, end), true);
            piece(std::max(b, end), e, false);
        }
        s->runs = std::move(rebuilt);
        s->selectionFormat = keep;
    }
    ui::StateChanged(*s);
    return TRUE;
}

void CRichEditCtrl::GetSelectionCharFormat(CHARFORMAT2W& format) const {
    WindowState* s = Kind(m_hWnd);
    // Reset first, so that without a record the caller gets a default structure rather than its
    // own old values.
    format = CHARFORMAT2W{};
    if (!s) return;
    // This is the format for the next insertion; the runs under the selection are not examined.
    const ui::CharFormat& f = s->selectionFormat;
    format.dwMask = CFM_BOLD | CFM_SIZE | CFM_COLOR | CFM_BACKCOLOR | CFM_FACE | CFM_CHARSET;
    // Automatic text colour is not flagged; it comes back as a text colour of 0.
    format.dwEffects = (f.bold ? CFE_BOLD : 0) | (f.autoBackground ? CFE_AUTOBACKCOLOR : 0);
    format.yHeight = f.heightTwips;
    format.crTextColor = f.textColor;
    format.crBackColor = f.backColor;
    format.szFaceName = f.face;
    format.bCharSet = f.charSet;
}

// Returns copies, so later edits do not alter a list already fetched. The character set is not
// part of it.
std::vector<CRichEditCtrl::Run> CRichEditCtrl::GetRuns() const {
    std::vector<Run> runs;
    if (WindowState* s = Kind(m_hWnd))
        for (const ui::RichRun& r : s->runs)
            runs.push_back({r.text, r.format.bold, r.format.heightTwips, r.format.textColor,
                            r.format.autoBackground, r.format.backColor, r.format.face});
    return runs;
}

