/*
 * Draws the windows described by WindowState records as wxWidgets dialogs and controls, and turns
 * what the operator does to them into posted messages or ui::op calls. Open starts the toolkit,
 * makes an event loop and installs the presenter and the modal services; Close takes them out
 * again. In between, the presenter's Shown builds a dialog with its controls, Changed copies later
 * state into the widgets, Destroyed removes them and ProcessEvents pumps the toolkit. State flows
 * from the records to the widgets; an edit in a widget goes back to the window first. The last
 * functions save a shown window as a PNG and measure such images.
 */
#include "platform/ui/wx/wx_layer.h"

#include <wx/wx.h>
#include <wx/artprov.h>
#include <wx/dcscreen.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/fontenum.h>
#include <wx/popupwin.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>
#include <wx/tglbtn.h>

#include <algorithm>
#include <map>
#include <memory>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/display.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "platform/ui/presenter.h"
#include "platform/ui/window_state.h"
#include "resources/images/bitmap_320.xpm"
#include "resources/images/bitmap_360.xpm"
#include "resources/images/bitmap_362.xpm"
#include "resources/images/icon_128.xpm"

namespace ui::wxlayer {

namespace {

// Copies up to the first null character, because only the pointer is passed on.
wxString Wide(const std::wstring& text) { return wxString(text.c_str()); }
std::wstring Narrow(const wxString& text) { return text.ToStdWstring(); }

// Windows uses "\r\n" for a line end; the widgets use "\n".
wxString ShownText(const std::wstring& text) {
    wxString s = Wide(text);
    // The pair has to be replaced before the lone "\r": in the other order "a\r\nb" would become
    // "a\n\nb" and show an empty line.
    s.Replace("\r\n", "\n");
    s.Replace("\r", "\n");
    return s;
}

// An id with no image here gives an invalid, empty bitmap rather than an error.
wxBitmap ResourceBitmap(int id) {
    switch (id) {
    case 128: return wxBitmap(icon_128_xpm);
    case 320: return wxBitmap(bitmap_320_xpm);
    case 360: return wxBitmap(bitmap_360_xpm);
    case 362: return wxBitmap(bitmap_362_xpm);
    default: return wxBitmap();
    }
}

wxColour Colour(COLORREF c) { return wxColour(GetRValue(c), GetGValue(c), GetBValue(c)); }

// A RECT's right and bottom edges lie outside it, so the plain differences are the size: {10, 20,
// 110, 45} becomes 100 by 25 at (10, 20).
wxRect Rect(const RECT& r) { return wxRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }


// The operator's actions on the widgets, as the framework's posts.
void Post(HWND hwnd, UINT message, WPARAM w = 0, LPARAM l = 0) { PostMessageW(hwnd, message, w, l); }

// Keeps the link between each HWND and its widget. Nested sheets and pages get no widget of their
// own: their controls are direct children of the top-level wxDialog, and m_pages holds the offset
// that puts them in the right place.
class Layer : public Presenter {
public:
    explicit Layer(DWORD thread) : m_thread(thread) {}

    void Shown(HWND window) override {
        WindowState* s = FindWindowState(window);
        // A second call for a window that already has its dialog does nothing, so no duplicate is
        // made.
        if (!s || m_dialogs.count(window)) return;
        auto* dialog = new wxDialog(nullptr, wxID_ANY, Wide(s->text), wxDefaultPosition, wxDefaultSize,
                                    wxCAPTION | wxCLOSE_BOX | wxSYSTEM_MENU);
        dialog->SetClientSize(s->rect.right - s->rect.left, s->rect.bottom - s->rect.top);
        // The template's point size in the toolkit's sans face: the
        // controls were placed for a font of that size.
        if (s->dialogTemplate)
            dialog->SetFont(wxFont(wxFontInfo(s->dialogTemplate->fontPoints).Family(wxFONTFAMILY_SWISS)));
        if (s->iconBig || s->iconSmall) dialog->SetIcon(wxIcon(icon_128_xpm));
        // The toolkit's own closing is vetoed where it allows that, and the request goes to
        // ui::op::CloseBox. The wxDialog goes away only in Destroyed, so the window may also
        // decide to stay open.
        dialog->Bind(wxEVT_CLOSE_WINDOW, [window](wxCloseEvent& e) {
            if (e.CanVeto()) e.Veto();
            ui::op::CloseBox(window);
        });
        // These keys are not skipped, so the toolkit does not act on them itself, such as by
        // closing the dialog on Escape. Other keys go on to the focused widget.
        dialog->Bind(wxEVT_CHAR_HOOK, [window](wxKeyEvent& e) {
            int key = e.GetKeyCode();
            if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) return ui::op::Key(VK_RETURN);
            if (key == WXK_ESCAPE) return ui::op::Key(VK_ESCAPE);
            if (key == WXK_F3) return ui::op::Key(VK_F3);
            e.Skip();
        });
        // SaveScreenshot compares this count to learn that a new drawing pass has happened. Skip
        // lets the normal painting go on.
        dialog->Bind(wxEVT_PAINT, [this, window](wxPaintEvent& e) {
            ++m_paints[window];
            e.Skip();
        });
        dialog->Bind(wxEVT_CONTEXT_MENU, [this, window](wxContextMenuEvent&) { ShowSystemMenu(window); });
        // A top-level window stands in both maps: m_dialogs marks it as a dialog of its own, and
        // m_widgets lets Changed and Refresh find it like a control.
        m_dialogs[window] = dialog;
        m_widgets[window] = dialog;
        Build(*s, dialog, wxPoint(0, 0));
        dialog->Show();
        dialog->Raise();
        // Build gives the widgets little more than a text and a place. This pass fills in the
        // rest: fonts, checks, list items, grids, and whether each is visible and enabled.
        Refresh(window);
    }

    void Changed(HWND hwnd) override {
        // Ignores changes reported while the layer is itself filling widgets, which would
        // otherwise start a refresh inside a refresh.
        if (m_building) return;
        if (m_widgets.count(hwnd)) return Refresh(hwnd);
        WindowState* s = FindWindowState(hwnd);
        if (!s) return;
        // Tooltips never enter m_widgets, so they get past the lookup above and are handled here.
        if (s->windowKind == WindowKind::Tooltip) return ShowTip(*s);
        // A dialog without a parent is top-level and gets its widgets from Shown, not from here.
        if (s->windowKind != WindowKind::Dialog || !s->parent) return;
        if (m_pages.count(hwnd)) return RefreshTree(hwnd);
        // A sheet or page made inside a shown window: its controls join the
        // window's widget.
        WindowState* top = s;
        while (FindWindowState(top->parent)) top = FindWindowState(top->parent);
        // There is no dialog until the outermost window has been shown. Nothing needs doing in
        // that case, as Shown builds the nested pages along with the rest.
        wxDialog* dialog = DialogOf(top->hwnd);
        if (!dialog) return;
        // Offsets add up through the levels: a page at (10, 30) in a sheet at (5, 5) is recorded
        // at (15, 35). A parent missing from m_pages counts as the dialog itself, at (0, 0).
        wxPoint origin = m_pages.count(s->parent) ? m_pages[s->parent] : wxPoint(0, 0);
        m_pages[hwnd] = origin + wxPoint(s->rect.left, s->rect.top);
        Build(*s, dialog, m_pages[hwnd]);
        RefreshTree(hwnd);
    }

    void Destroyed(HWND window) override {
        m_pages.erase(window);
        auto it = m_dialogs.find(window);
        if (it == m_dialogs.end()) {
            // A control of a window that stays: its widget goes alone.
            auto w = m_widgets.find(window);
            // Sheets and pages end here: they have no widget, and their offset has been forgotten
            // above.
            if (w == m_widgets.end()) return;
            // The grid's item table is keyed by its address, so it goes before the widget does. A
            // later grid at the same address would otherwise find stale entries.
            if (auto* grid = dynamic_cast<wxPropertyGrid*>(w->second)) m_gridItems.erase(grid);
            w->second->Destroy();
            m_widgets.erase(w);
            return;
        }
        wxDialog* dialog = it->second;
        // The window leaves the maps before any event is processed, so a lookup made during
        // ProcessEvents below no longer finds the dying dialog.
        m_dialogs.erase(it);
        m_widgets.erase(window);
        // The popup is a child of a dialog and would be deleted along with it. Dropping it first
        // keeps m_tip from holding a dead pointer.
        m_tip.reset();
        m_paints.erase(window);
        dialog->Hide();
        dialog->Destroy();
        // Destroy on a top-level window only queues the deletion; the idle pass in ProcessEvents
        // carries it out.
        ProcessEvents();
    }

    // Runs the toolkit for a short while in place of a main loop. Without an active loop it still
    // handles the application's pending events and the cursor.
    void ProcessEvents() override {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        // At most 200 events are dispatched in one call, so a steady stream of them cannot keep
        // the caller here.
        for (int i = 0; loop && i < 200 && loop->Pending(); ++i) loop->Dispatch();
        if (wxTheApp) wxTheApp->ProcessPendingEvents();
        if (loop) loop->ProcessIdle();
        bool wait = CWaitCursor::Showing();
        // The toolkit counts its busy-cursor calls, so each begin needs one end. Acting only when
        // the state flips keeps them paired however often this runs.
        if (wait != m_waitCursor) {
            m_waitCursor = wait;
            if (wait) wxBeginBusyCursor();
            else wxEndBusyCursor();
        }
    }

    DWORD LongestWait() const override { return 10; }
    DWORD DrawingThread() const override { return m_thread; }

    // Counts the passes in which the toolkit drew a top-level window.
    int Paints(HWND window) { return m_paints[window]; }

    // Gives null for a window without a dialog, including controls and pages; callers test for it.
    wxDialog* DialogOf(HWND window) const {
        auto it = m_dialogs.find(window);
        return it == m_dialogs.end() ? nullptr : it->second;
    }

private:
    // Makes the widgets of a window's children inside `parent`; `origin` is
    // where the window sits in the parent widget.
    void Build(WindowState& s, wxWindow* parent, wxPoint origin) {
        m_building = true;
        for (HWND child : s.children) {
            WindowState* c = FindWindowState(child);
            if (!c) continue;
            if (c->windowKind == WindowKind::Dialog) {
                // A sheet or a page: its controls sit in the same widget,
                // moved by its place.
                m_pages[child] = origin + wxPoint(c->rect.left, c->rect.top);
                Build(*c, parent, m_pages[child]);
                continue;
            }
            // Other kinds, such as tooltips, get no widget here.
            if (c->windowKind != WindowKind::Control) continue;
            if (wxWindow* w = MakeWidget(*c, parent, origin)) m_widgets[child] = w;
        }
        m_building = false;
    }

    // Makes the bare widget and binds its events; RefreshControl supplies the remaining state
    // later. A kind with no case gives null, and Build then records nothing. Handlers capture the
    // HWND by value, not the WindowState, so they do not depend on how long that record lives.
    wxWindow* MakeWidget(WindowState& c, wxWindow* parent, wxPoint origin) {
        wxRect r = Rect(c.rect);
        wxPoint at = origin + r.GetPosition();
        wxSize size = r.GetSize();
        HWND hwnd = c.hwnd;
        wxWindow* w = nullptr;
        switch (c.kind) {
        case ControlKind::Static: w = new wxStaticText(parent, wxID_ANY, ShownText(c.text), at, size); break;
        case ControlKind::Icon:
        case ControlKind::Bitmap: {
            // With no icon set, the text is read as a resource number: "320" picks image 320. Text
            // that is no number gives 0, and so an empty bitmap.
            int id = c.iconBig ? c.iconBig : wxAtoi(Wide(c.text));
            w = new wxStaticBitmap(parent, wxID_ANY, ResourceBitmap(id), at, size);
            break;
        }
        case ControlKind::GroupBox: w = new wxStaticBox(parent, wxID_ANY, Wide(c.text), at, size); break;
        case ControlKind::Button:
            if (c.style & BS_PUSHLIKE) {
                auto* b = new wxToggleButton(parent, wxID_ANY, Wide(c.text), at, size);
                // Clicks are posted, not carried out inside the toolkit's event handler, so the
                // window handles them when it next takes its messages.
                b->Bind(wxEVT_TOGGLEBUTTON, [hwnd](wxCommandEvent&) { Post(hwnd, BM_CLICK); });
                w = b;
            } else {
                auto* b = new wxButton(parent, wxID_ANY, Wide(c.text), at, size);
                b->Bind(wxEVT_BUTTON, [hwnd](wxCommandEvent&) { Post(hwnd, BM_CLICK); });
                w = b;
            }
            break;
        case ControlKind::CheckBox: {
            auto* b = new wxCheckBox(parent, wxID_ANY, Wide(c.text), at, size);
            b->Bind(wxEVT_CHECKBOX, [hwnd](wxCommandEvent&) { Post(hwnd, BM_CLICK); });
            w = b;
            break;
        }
        case ControlKind::RadioButton: {
            auto* b = new wxRadioButton(parent, wxID_ANY, Wide(c.text), at, size);
            b->Bind(wxEVT_RADIOBUTTON, [hwnd](wxCommandEvent&) { Post(hwnd, BM_CLICK); });
            w = b;
            break;
        }
        case ControlKind::Edit:
        case ControlKind::RichEdit: {
            long style = (c.style & ES_MULTILINE) ? wxTE_MULTILINE : 0;
            // A rich edit is made multi-line whatever its style says, since ShowRuns puts text on
            // several lines and scrolls by line.
            if (c.kind == ControlKind::RichEdit) style |= wxTE_MULTILINE | wxTE_RICH2;
            auto* t = new wxTextCtrl(parent, wxID_ANY, "", at, size, style);
            t->Bind(wxEVT_TEXT, [this, hwnd, t](wxCommandEvent&) {
                // AppendText in ShowRuns raises this event too. Without the test, text drawn from
                // the state would be sent back as if the operator had typed it.
                if (m_building) return;
                // The string lives on the heap because PostMessageW returns before the message is
                // handled. It is deleted here only when the post fails; otherwise it has to
                // outlive this handler.
                auto* text = new std::wstring(Narrow(t->GetValue()));
                if (!PostMessageW(hwnd, WM_UI_SET_TEXT, 0, reinterpret_cast<LPARAM>(text))) delete text;
            });
            t->Bind(wxEVT_SET_FOCUS, [hwnd](wxFocusEvent& e) {
                // The window is told of the focus, and Skip then lets the text widget do its own
                // focus work, such as showing the caret.
                ui::op::Focus(hwnd);
                e.Skip();
            });
            w = t;
            break;
        }
        case ControlKind::ComboBox:
        case ControlKind::ListBox: {
            // The two list classes share the base wxControlWithItems, and the cast gives both
            // branches of the conditional that one type.
            wxControlWithItems* list = c.kind == ControlKind::ComboBox
                                           ? static_cast<wxControlWithItems*>(new wxChoice(parent, wxID_ANY, at, wxSize(size.x, -1)))
                                           : new wxListBox(parent, wxID_ANY, at, size);
            list->Bind(c.kind == ControlKind::ComboBox ? wxEVT_CHOICE : wxEVT_LISTBOX,
                       [hwnd](wxCommandEvent& e) { ui::op::Pick(hwnd, e.GetSelection()); });
            w = list;
            break;
        }
        // The range of 100 only stands until RefreshControl sets the real one.
        case ControlKind::Progress: w = new wxGauge(parent, wxID_ANY, 100, at, size); break;
        case ControlKind::PropertyGrid: {
            auto* grid = new wxPropertyGrid(parent, wxID_ANY, at, size, wxPG_DEFAULT_STYLE | wxPG_SPLITTER_AUTO_CENTER);
            grid->Bind(wxEVT_PG_CHANGED, [this, hwnd](wxPropertyGridEvent& e) { GridChanged(hwnd, e); });
            w = grid;
            break;
        }
        }
        return w;
    }

    // Takes an operator's change of a property back to the item it was made from. Properties that
    // ShowGrid did not record, such as categories, are ignored.
    void GridChanged(HWND hwnd, wxPropertyGridEvent& e) {
        wxPGProperty* p = e.GetProperty();
        auto& items = m_gridItems[static_cast<wxPropertyGrid*>(e.GetEventObject())];
        auto it = items.find(p);
        if (it == items.end()) return;
        CMFCPropertyGridProperty* item = it->second;
        // ShowGrid makes a wxEnumProperty for items that only offer a choice, so the option's
        // index is passed on. For the others the new text is passed, and an Enter key is posted
        // after it.
        if (auto* choice = dynamic_cast<wxEnumProperty*>(p)) {
            ui::op::PickGridOption(hwnd, item, choice->GetChoiceSelection());
        } else {
            ui::op::EditGridValue(hwnd, item, Narrow(p->GetValueAsString()));
            Post(hwnd, WM_KEYDOWN, VK_RETURN);
        }
    }

    // Brings a widget up to its window's state; for a top-level window, all
    // of its children.
    void Refresh(HWND hwnd) {
        WindowState* s = FindWindowState(hwnd);
        auto it = m_widgets.find(hwnd);
        if (!s || it == m_widgets.end()) return;
        // Covers the whole pass over the children, so events raised by one widget do not set off a
        // refresh of another.
        m_building = true;
        wxWindow* w = it->second;
        if (auto* dialog = dynamic_cast<wxDialog*>(w)) {
            dialog->SetTitle(Wide(s->text));
            for (HWND child : s->children) RefreshTree(child);
        } else {
            RefreshControl(*s, w);
        }
        m_building = false;
    }

    // Goes down through sheets and pages to the controls and refreshes those that have a widget.
    // It can be called for a page that has none itself.
    void RefreshTree(HWND hwnd) {
        WindowState* s = FindWindowState(hwnd);
        if (!s) return;
        if (s->windowKind == WindowKind::Dialog) {
            for (HWND child : s->children) RefreshTree(child);
            return;
        }
        auto it = m_widgets.find(hwnd);
        if (it != m_widgets.end()) RefreshControl(*s, it->second);
    }

    // A page's controls sit directly in the dialog, so hiding the page hides nothing by itself.
    // Each control therefore asks its whole chain of parents: one hidden ancestor is enough to
    // hide it.
    static bool ShownWithParents(const WindowState& s) {
        for (const WindowState* w = &s; w; w = FindWindowState(w->parent))
            if (!w->visible) return false;
        return true;
    }

    void RefreshControl(WindowState& s, wxWindow* w) {
        // The earlier value is put back at the end, not simply false: inside Refresh the flag must
        // stay set for the next control, while a call through RefreshTree from Changed starts with
        // it clear.
        bool building = m_building;
        m_building = true;
        w->Show(ShownWithParents(s));
        w->Enable(s.enabled);
        wxPoint origin = m_pages.count(s.parent) ? m_pages[s.parent] : wxPoint(0, 0);
        wxRect r = Rect(s.rect);
        // A drop-down list's template height includes its open list; shut,
        // it is as high as the toolkit makes it.
        if (s.kind == ControlKind::ComboBox) r.height = w->GetBestSize().y;
        // The toolkit's face runs wider than the one the templates were laid
        // out for: a one-line label may grow to the right rather than wrap.
        if (s.kind == ControlKind::Static && s.text.find(L'\n') == std::wstring::npos)
            r.width = std::max(r.width, w->GetBestSize().x);
        w->SetSize(wxRect(origin + r.GetPosition(), r.GetSize()));
        if (s.font) {
            wxFont font = w->GetFont();
            // A height may be given as negative, and only its magnitude is used: -13 and 13 both
            // ask for 13 pixels. Zero leaves the widget's size as it is.
            if (s.font->lfHeight) font.SetPixelSize(wxSize(0, std::abs(s.font->lfHeight)));
            font.SetNumericWeight(s.font->lfWeight);
            // A face this machine lacks (the templates' Windows faces) keeps
            // the toolkit's own; the size and weight still apply.
            if (!s.font->lfFaceName.empty() && wxFontEnumerator::IsValidFacename(Wide(s.font->lfFaceName)))
                font.SetFaceName(Wide(s.font->lfFaceName));
            w->SetFont(font);
        }
        switch (s.kind) {
        case ControlKind::Static:
            w->SetLabel(ShownText(s.text));
            w->Update();  // a status text too
            break;
        case ControlKind::GroupBox:
        case ControlKind::Button: w->SetLabel(ShownText(s.text)); break;
        case ControlKind::CheckBox:
            w->SetLabel(Wide(s.text));
            // Only BST_CHECKED shows a tick; any other check state is drawn as empty.
            static_cast<wxCheckBox*>(w)->SetValue(s.check == BST_CHECKED);
            break;
        case ControlKind::RadioButton:
            w->SetLabel(Wide(s.text));
            static_cast<wxRadioButton*>(w)->SetValue(s.check == BST_CHECKED);
            break;
        case ControlKind::Edit: {
            auto* t = static_cast<wxTextCtrl*>(w);
            // Writing the same text again would move the insertion point, so only a different text
            // is written. ChangeValue, unlike SetValue, raises no text event.
            if (Narrow(t->GetValue()) != std::wstring(ShownText(s.text).ToStdWstring())) t->ChangeValue(ShownText(s.text));
            t->SetEditable(!s.ReadOnly());
            break;
        }
        case ControlKind::RichEdit: ShowRuns(s, static_cast<wxTextCtrl*>(w)); break;
        case ControlKind::ComboBox:
        case ControlKind::ListBox: {
            auto* list = static_cast<wxControlWithItems*>(w);
            wxArrayString items;
            for (const ComboItem& item : s.items) items.Add(Wide(item.text));
            // The list is filled again only when its strings differ. Filling it drops the
            // selection, which is why the selection is set afterwards.
            if (list->GetStrings() != items) list->Set(items);
            list->SetSelection(s.current == CB_ERR ? wxNOT_FOUND : s.current);
            break;
        }
        case ControlKind::Progress: {
            auto* g = static_cast<wxGauge*>(w);
            // The gauge starts at zero, so the range is shifted: from 20 to 120 with position 45
            // it shows 25 of 100. Positions outside are clamped, and equal limits give a span of
            // 1.
            int span = std::max(1, s.rangeHigh - s.rangeLow);
            g->SetRange(span);
            g->SetValue(std::clamp(s.pos - s.rangeLow, 0, span));
            // Progress is drawn at once, even if the thread then works on.
            g->Update();
            break;
        }
        case ControlKind::PropertyGrid: ShowGrid(s, static_cast<wxPropertyGrid*>(w)); break;
        case ControlKind::Icon:
        case ControlKind::Bitmap:
            // Without an icon number, the bitmap chosen in MakeWidget stays.
            if (s.iconBig) static_cast<wxStaticBitmap*>(w)->SetBitmap(ResourceBitmap(s.iconBig));
            break;
        }
        m_building = building;
    }

    // Draws the text run by run, each with its own colours and font. Clearing and appending is
    // costly and moves the view, so nothing is done when both text and formats match the last
    // drawing.
    void ShowRuns(const WindowState& s, wxTextCtrl* t) {
        std::wstring all = RichText(s);
        // A change of format alone (a run recoloured) is drawn too.
        std::vector<RichRun>& shown = m_shownRuns[t];
        auto same = [](const std::vector<RichRun>& a, const std::vector<RichRun>& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const RichRun& x, const RichRun& y) {
                return x.text == y.text && x.format == y.format;
            });
        };
        // Empty text never takes this way out, so an empty control still gets its editable state
        // and position set below.
        if (Narrow(t->GetValue()) == ShownText(all).ToStdWstring() && !all.empty() && same(shown, s.runs)) return;
        shown = s.runs;
        t->ChangeValue("");
        for (const RichRun& run : s.runs) {
            wxTextAttr attr;
            attr.SetTextColour(Colour(run.format.textColor));
            if (!run.format.autoBackground) attr.SetBackgroundColour(Colour(run.format.backColor));
            // Each run starts from the control's own font, so bold or a size set for one run does
            // not carry over to the next.
            wxFont font = t->GetFont();
            if (run.format.bold) font.SetWeight(wxFONTWEIGHT_BOLD);
            // There are 1440 twips to the inch, taken here as 96 pixels: 240 twips give 240 * 96 /
            // 1440 = 16 pixels. Zero keeps the control's size.
            if (run.format.heightTwips) font.SetPixelSize(wxSize(0, run.format.heightTwips * 96 / 1440));
            attr.SetFont(font);
            // The default style applies to text added after it, so it must be set before the run
            // is appended.
            t->SetDefaultStyle(attr);
            t->AppendText(ShownText(run.text));
        }
        t->SetEditable(!s.ReadOnly());
        // Appending leaves the view at the end; this brings the state's first visible line back
        // into view.
        t->ShowPosition(t->XYToPosition(0, s.firstVisibleLine));
    }

    // Rebuilds the grid from nothing at each refresh, then puts back its column width and scroll
    // position.
    void ShowGrid(const WindowState& s, wxPropertyGrid* grid) {
        auto& items = m_gridItems[grid];
        // Clear deletes the properties whose addresses are the keys of this table, so the old
        // entries go with them.
        items.clear();
        grid->Clear();
        if (!s.grid) return;
        for (const auto& group : s.grid->groups) {
            // wxPropertyGrid wants every property's name unique under its
            // parent, while items (and groups) may share their label: the
            // names are made up, the labels are the items' names.
            auto* category = grid->Append(
                new wxPropertyCategory(Wide(group->GetName()), wxString::Format("group%zu", m_gridNames++)));
            category->Hide(!group->IsVisible());
            for (int i = 0; i < group->GetSubItemsCount(); ++i) {
                CMFCPropertyGridProperty* item = group->GetSubItem(i);
                wxPGProperty* p;
                // Only an item that forbids typing and has options becomes a pick list. One that
                // offers options but can also be edited is shown as plain text.
                if (!item->IsAllowEdit() && item->GetOptionCount() > 0) {
                    wxPGChoices choices;
                    // If the value matches no option, the first one shows as selected; if several
                    // options equal it, the last of them does.
                    int selected = 0;
                    for (int o = 0; o < item->GetOptionCount(); ++o) {
                        choices.Add(Wide(item->GetOption(o)));
                        if (item->GetOption(o) == item->GetValue()) selected = o;
                    }
                    p = new wxEnumProperty(Wide(item->GetName()), wxString::Format("item%zu", m_gridNames++), choices,
                                           selected);
                } else {
                    p = new wxStringProperty(Wide(item->GetName()), wxString::Format("item%zu", m_gridNames++),
                                             Wide(item->GetValue()));
                }
                p->SetHelpString(ShownText(item->GetDescription()));
                grid->AppendIn(category, p);
                p->Hide(!item->IsVisible());
                p->Enable(item->IsEnabled());
                if (item->GetCellColor() != CLR_DEFAULT) p->SetBackgroundColour(Colour(item->GetCellColor()));
                // GridChanged uses this entry to get from the toolkit's property back to the item.
                items[p] = item;
            }
            if (!group->IsExpanded()) grid->Collapse(category);
        }
        // With no width set, the splitter stays centred by the grid's own style.
        if (s.grid->nameColumnWidth > 0) grid->SetSplitterPosition(s.grid->nameColumnWidth);
        grid->Enable(s.enabled);
        grid->Scroll(0, s.grid->scrollPos);
    }

    // Shows at most one tip at a time: the old one goes first, and a hidden or empty tip then
    // simply leaves none.
    void ShowTip(const WindowState& tip) {
        m_tip.reset();
        if (!tip.visible || tip.text.empty()) return;
        WindowState* owner = FindWindowState(tip.parent);
        while (owner && FindWindowState(owner->parent)) owner = FindWindowState(owner->parent);
        wxDialog* dialog = owner ? DialogOf(owner->hwnd) : nullptr;
        if (!dialog) return;
        auto* popup = new wxPopupWindow(dialog);
        auto* text = new wxStaticText(popup, wxID_ANY, ShownText(tip.text), wxPoint(4, 2));
        popup->SetBackgroundColour(wxColour(255, 255, 225));
        // The text starts at (4, 2), and twice that margin is added to its size: a text of 100 by
        // 14 gets a popup of 108 by 18.
        popup->SetClientSize(text->GetBestSize() + wxSize(8, 4));
        // The 16 pixels of height stand for the pointer, so the tip appears clear of it rather
        // than beneath it.
        popup->Position(wxGetMousePosition(), wxSize(0, 16));
        popup->Show();
        m_tip.reset(popup);
    }

    // Shows the window's system menu entries followed by Close. The chosen id goes to
    // ui::op::SystemMenu, so SC_CLOSE takes the same path as the window's own entries.
    void ShowSystemMenu(HWND window) {
        WindowState* s = FindWindowState(window);
        wxDialog* dialog = DialogOf(window);
        if (!s || !dialog) return;
        wxMenu menu;
        for (const CMenu::Item& item : s->systemMenu) {
            // An id of zero stands for a separator.
            if (item.id == 0) menu.AppendSeparator();
            else menu.Append(static_cast<int>(item.id), ShownText(item.text));
        }
        menu.Append(static_cast<int>(SC_CLOSE), "Close");
        menu.Bind(wxEVT_MENU, [window](wxCommandEvent& e) { ui::op::SystemMenu(window, static_cast<UINT>(e.GetId())); });
        // PopupMenu returns only when the menu has closed, so the thread counts as waiting
        // meanwhile, as it does for the boxes in DrawnServices.
        platform::ScopedExternalWait waiting;
        dialog->PopupMenu(&menu);
    }

    // Toolkit windows are given up through Destroy and not by a plain delete, so m_tip needs its
    // own deleter.
    struct PopupDeleter {
        void operator()(wxPopupWindow* p) const { p->Destroy(); }
    };

    DWORD m_thread;
    // Set while the layer itself writes to widgets. Changed and the text handler return at once
    // when they see it.
    bool m_building = false;
    // The cursor state last given to the toolkit, so that ProcessEvents acts only on a change.
    bool m_waitCursor = false;
    std::map<HWND, int> m_paints;
    std::map<HWND, wxDialog*> m_dialogs;
    // The pointers are not owned: a control belongs to its parent widget, and dialogs are
    // destroyed in Destroyed.
    std::map<HWND, wxWindow*> m_widgets;
    // The place of each sheet or page inside its top-level dialog, already summed over all levels.
    std::map<HWND, wxPoint> m_pages;
    std::map<wxPropertyGrid*, std::map<wxPGProperty*, CMFCPropertyGridProperty*>> m_gridItems;
    // The runs each rich edit widget was last drawn with.
    std::map<wxTextCtrl*, std::vector<RichRun>> m_shownRuns;
    // Counter of the made-up property names of the grids.
    std::size_t m_gridNames = 0;
    std::unique_ptr<wxPopupWindow, PopupDeleter> m_tip;
};

// Boxes and file dialogs drawn on the UI thread. While one is open the
// thread counts as waiting, so time moves for the other threads.
class DrawnServices : public ModalServices {
public:
    int MessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) override {
        long style = wxCENTRE;
        switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: style |= wxOK | wxCANCEL; break;
        case MB_YESNO: style |= wxYES_NO; break;
        case MB_YESNOCANCEL: style |= wxYES_NO | wxCANCEL; break;
        default: style |= wxOK; break;
        }
        // The icon is in the second hex digit and the buttons in the first: 0x34 is MB_YESNO (4)
        // with MB_ICONEXCLAMATION (0x30), so a yes/no box with a warning icon.
        switch (type & 0xF0) {
        case MB_ICONERROR: style |= wxICON_ERROR; break;
        case MB_ICONEXCLAMATION: style |= wxICON_WARNING; break;
        case MB_ICONQUESTION: style |= wxICON_QUESTION; break;
        case MB_ICONINFORMATION: style |= wxICON_INFORMATION; break;
        default: break;
        }
        // The second button is No where the box asks yes or no, and Cancel otherwise.
        if ((type & MB_DEFMASK) == MB_DEFBUTTON2) style |= (style & wxYES_NO) ? wxNO_DEFAULT : wxCANCEL_DEFAULT;
        wxMessageDialog box(nullptr, ShownText(text), Wide(caption), style);
        int answer;
        {
            // The inner scope ends the wait as soon as the box closes, before the answer is worked
            // out.
            platform::ScopedExternalWait waiting;
            answer = box.ShowModal();
        }
        // Translates the toolkit's answer into the Windows ids callers expect; an answer not
        // listed counts as Cancel.
        switch (answer) {
        case wxID_OK: return IDOK;
        case wxID_CANCEL: return IDCANCEL;
        case wxID_YES: return IDYES;
        case wxID_NO: return IDNO;
        default: return IDCANCEL;
        }
    }

    std::optional<std::wstring> FileDialog(const FileDialogRequest& request) override {
        // The toolkit wants plain pairs of description and pattern, so closing bars are cut off:
        // "Text (*.txt)|*.txt||" becomes "Text (*.txt)|*.txt". An empty filter is replaced by one
        // for all files.
        wxString filter = Wide(request.filter);
        while (filter.EndsWith("|")) filter.RemoveLast();
        if (filter.empty()) filter = "All Files (*.*)|*.*";
        long style = request.open ? wxFD_OPEN : wxFD_SAVE;
        if (request.flags & (OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST)) style |= wxFD_FILE_MUST_EXIST;
        if (!request.open && (request.flags & OFN_OVERWRITEPROMPT)) style |= wxFD_OVERWRITE_PROMPT;
        wxFileDialog dialog(nullptr, request.open ? "Open" : "Save As", "", Wide(request.fileName), filter, style);
        int answer;
        {
            platform::ScopedExternalWait waiting;
            answer = dialog.ShowModal();
        }
        // An empty result tells the caller that no file was chosen.
        if (answer != wxID_OK) return std::nullopt;
        std::wstring path = Narrow(dialog.GetPath());
        // The default extension goes on a name typed without one.
        std::wstring name = Narrow(dialog.GetFilename());
        // The test looks at the file name alone, so a dot in a folder's name does not count. With
        // the extension "txt", "report" becomes "report.txt", while "report.old" stays as typed.
        if (!request.defaultExtension.empty() && name.find(L'.') == std::wstring::npos)
            path += L"." + request.defaultExtension;
        return path;
    }

    // Runs the dialog's own modal loop, with no ScopedExternalWait set up here, unlike the two
    // methods above.
    INT_PTR Prompt(CDialog& dialog) override { return dialog.RunModalLoop(); }
};

// Exists because the toolkit needs an application object. Its main loop is never run here;
// ProcessEvents does the pumping.
class App : public wxApp {
public:
    bool OnInit() override { return true; }
};

// Not null exactly while the layer is open; Open, Close and the functions that look up a dialog
// all test it.
std::unique_ptr<Layer> g_presenter;
std::unique_ptr<DrawnServices> g_services;
std::unique_ptr<wxGUIEventLoop> g_loop;
// Stays true after Close: the toolkit is started once and kept, so a later Open only makes the
// loop, presenter and services again.
bool g_started = false;

// SetDrawingLayerOpener gets a plain function without parameters. Open's default argument is not
// part of its type, so it needs this wrapper.
bool OpenForDisplayCheck() { return Open(); }

}  // namespace

bool Open(const Options& options) {
    // When already open this succeeds at once, and the options passed in are not applied.
    if (g_presenter) return true;
    if (!g_started) {
        // The toolkit may keep referring to these arguments after the call, so they are static.
        // The name is an array because argv needs characters that can be written to.
        static int argc = 1;
        static char name[] = "cabraflux";
        static char* argv[] = {name, nullptr};
        // Must come before wxEntryStart, which then uses this object. The toolkit owns it and
        // deletes it on cleanup.
        wxApp::SetInstance(new App);
        if (!wxEntryStart(argc, argv)) return false;
        // On failure the start is undone and g_started stays false, so a later Open tries again
        // from the beginning.
        if (!wxTheApp->CallOnInit()) {
            wxEntryCleanup();
            return false;
        }
        // Registers the PNG handler that Load depends on for reading images.
        wxInitAllImageHandlers();
        g_started = true;
    }
    g_loop = std::make_unique<wxGUIEventLoop>();
    // ProcessEvents and SaveScreenshot ask for the active loop; without this they would have none
    // to dispatch from.
    wxEventLoopBase::SetActive(g_loop.get());
    // The thread that calls Open becomes the one DrawingThread reports.
    g_presenter = std::make_unique<Layer>(GetCurrentThreadId());
    g_services = std::make_unique<DrawnServices>();
    SetPresenter(g_presenter.get());
    SetModalServices(g_services.get());
    platform::VirtualClock::Instance().SetPacedToRealTime(options.pacedToRealTime);
    return true;
}

// Undoes Open in an order that matters: events are handled while the presenter still exists, both
// pointers are withdrawn before their objects are deleted, and the loop stops being the active one
// before it goes. A call when nothing is open does nothing.
void Close() {
    if (!g_presenter) return;
    g_presenter->ProcessEvents();
    SetPresenter(nullptr);
    SetModalServices(nullptr);
    platform::VirtualClock::Instance().SetPacedToRealTime(false);
    g_presenter.reset();
    g_services.reset();
    wxEventLoopBase::SetActive(nullptr);
    g_loop.reset();
}

void RegisterWithDisplayCheck() { SetDrawingLayerOpener(&OpenForDisplayCheck); }

// Gives the size of the client area, without frame and title bar, or 0 by 0 if the layer is closed
// or the window has no dialog.
SIZE ShownSize(HWND window) {
    wxDialog* dialog = g_presenter ? g_presenter->DialogOf(window) : nullptr;
    if (!dialog) return SIZE{0, 0};
    wxSize size = dialog->GetClientSize();
    return SIZE{size.x, size.y};
}

// Returns false if the window is not on show, is not redrawn in time, or the file cannot be
// written. Events are processed while it waits, so handlers may run during the call.
bool SaveScreenshot(HWND window, const std::string& path) {
    wxDialog* dialog = g_presenter ? g_presenter->DialogOf(window) : nullptr;
    if (!dialog || !dialog->IsShown()) return false;
    dialog->Raise();
    // The toolkit draws on its own frame clock: wait until it has drawn the
    // window once more after everything it shows was set, then let it
    // finish that frame. Bounded, so a display that never draws fails the
    // shot instead of hanging.
    int before = g_presenter->Paints(window);
    dialog->Refresh();
    wxStopWatch waited;
    while (g_presenter->Paints(window) == before) {
        // The limit is in milliseconds, so five seconds. Each dispatch below waits 50 ms at most,
        // which keeps this test coming round even when no event arrives.
        if (waited.Time() > 5000) return false;
        // Waits for the toolkit's next event (its frame clock's among them).
        if (wxEventLoopBase* loop = wxEventLoopBase::GetActive()) loop->DispatchTimeout(50);
        g_presenter->ProcessEvents();
    }
    for (int i = 0; i < 5; ++i) {
        g_presenter->ProcessEvents();
        wxYield();
    }
    wxSize size = dialog->GetClientSize();
    wxPoint at = dialog->ClientToScreen(wxPoint(0, 0));
    (void)at;
    wxBitmap bitmap(size.x, size.y, 24);
    {
        // The inner scope ends both drawing contexts before the save: the bitmap must no longer be
        // selected into the memory context when it is written.
        wxClientDC window(dialog);
        wxMemoryDC memory(bitmap);
        memory.Blit(0, 0, size.x, size.y, &window, 0, 0);
    }
    return bitmap.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG);
}

namespace {

// Accepts PNG only and reports failure through the result; the callers then return their empty
// answer.
bool Load(const std::string& path, wxImage& image) {
    return image.LoadFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG) && image.IsOk();
}

COLORREF Pixel(const wxImage& image, int x, int y) {
    return RGB(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

}  // namespace

// Counts the pixels of each colour and takes the commonest as the background. If the file cannot
// be read, the facts keep their initial values.
ImageFacts ReadImageFacts(const std::string& path) {
    ImageFacts facts;
    wxImage image;
    if (!Load(path, image)) return facts;
    facts.width = image.GetWidth();
    facts.height = image.GetHeight();
    std::map<COLORREF, int> counts;
    for (int y = 0; y < facts.height; ++y)
        for (int x = 0; x < facts.width; ++x) ++counts[Pixel(image, x, y)];
    facts.colours = static_cast<int>(counts.size());
    int most = 0;
    for (const auto& [colour, count] : counts)
        if (count > most) most = count, facts.background = colour;
    return facts;
}

// Counts the pixels whose red, green and blue each lie within the tolerance: for 200 and a
// tolerance of 10, values from 190 to 210 match. An unreadable file gives 0, the same as no match.
int PixelsNearColour(const std::string& path, const RECT& rect, COLORREF colour, int tolerance) {
    wxImage image;
    if (!Load(path, image)) return 0;
    auto near = [tolerance](int a, int b) { return std::abs(a - b) <= tolerance; };
    int count = 0;
    // The rectangle is cut to the image, so parts outside are not read. Its right and bottom edges
    // are left out, and an empty rectangle counts nothing.
    for (int y = std::max(0, static_cast<int>(rect.top)); y < std::min(image.GetHeight(), static_cast<int>(rect.bottom)); ++y)
        for (int x = std::max(0, static_cast<int>(rect.left)); x < std::min(image.GetWidth(), static_cast<int>(rect.right)); ++x)
            count += near(image.GetRed(x, y), GetRValue(colour)) && near(image.GetGreen(x, y), GetGValue(colour)) &&
                     near(image.GetBlue(x, y), GetBValue(colour));
    return count;
}

// The background is that of the whole image, not of the rectangle, so an area filled with another
// colour counts in full. The comparison is exact: softened edges of letters count as unlike too.
int PixelsUnlikeBackground(const std::string& path, const RECT& rect) {
    wxImage image;
    if (!Load(path, image)) return 0;
    COLORREF background = ReadImageFacts(path).background;
    int unlike = 0;
    for (int y = std::max(0, static_cast<int>(rect.top)); y < std::min(image.GetHeight(), static_cast<int>(rect.bottom)); ++y)
        for (int x = std::max(0, static_cast<int>(rect.left)); x < std::min(image.GetWidth(), static_cast<int>(rect.right)); ++x)
            if (Pixel(image, x, y) != background) ++unlike;
    return unlike;
}

}  // namespace ui::wxlayer
