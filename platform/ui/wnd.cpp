/*
 * Keeps every framework window's state in one registry keyed by HWND, and carries out the CWnd
 * calls by looking that state up, changing it and telling the presenter, if one is set. A CWnd
 * holds just the handle, so calls on a window that has gone find no state and return null, zero or
 * nothing. Messages sent to a CWnd run through WindowProc: the class's message maps come first,
 * base by base, then the window kind's own handling in ControlProc. Destruction runs in two
 * passes, WM_DESTROY from parent to child and then removal from child to parent.
 */
#include "platform/ui/wnd.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/thread.h"
#include "platform/ui/controls.h"
#include "platform/ui/presenter.h"
#include "platform/ui/timers.h"
#include "platform/ui/window_state.h"

namespace ui {

namespace {

// The mutex guards the map, not the states in it. Each state sits behind a unique_ptr, so its
// address stays the same while other windows are added and removed.
struct Registry {
    std::mutex mutex;
    std::map<HWND, std::unique_ptr<WindowState>> windows;
};

// Allocated once and not deleted, so CWnd objects destroyed during program exit can still look up
// their windows.
Registry& Windows() {
    static auto* registry = new Registry;
    return *registry;
}

Presenter* g_presenter = nullptr;

}  // namespace

Presenter* CurrentPresenter() { return g_presenter; }
void SetPresenter(Presenter* presenter) { g_presenter = presenter; }

GridModel::~GridModel() = default;

// The lock is released before the caller uses the pointer, which stays good until the window is
// removed. Look the handle up again after running handlers, since they can destroy windows.
WindowState* FindWindowState(HWND hwnd) {
    if (!hwnd) return nullptr;
    Registry& r = Windows();
    std::lock_guard lock(r.mutex);
    auto it = r.windows.find(hwnd);
    return it == r.windows.end() ? nullptr : it->second.get();
}

WindowState& CreateWindowState(WindowKind kind, HWND parent) {
    auto state = std::make_unique<WindowState>();
    state->hwnd = platform::CreateMessageWindow();
    state->windowKind = kind;
    state->parent = parent;
    state->threadId = GetCurrentThreadId();
    WindowState& result = *state;
    Registry& r = Windows();
    {
        std::lock_guard lock(r.mutex);
        r.windows.emplace(result.hwnd, std::move(state));
    }
    // Done after the lock is released, because FindWindowState takes the same non-recursive mutex.
    // Children are kept in order of creation, which GetDlgItem and the destruction order follow.
    if (WindowState* p = FindWindowState(parent)) p->children.push_back(result.hwnd);
    return result;
}

void StateChanged(WindowState& state) {
    if (g_presenter) g_presenter->Changed(state.hwnd);
}

namespace {

// The window and its descendants, each before its children.
void CollectTree(HWND hwnd, std::vector<HWND>& tree) {
    WindowState* state = FindWindowState(hwnd);
    if (!state) return;
    tree.push_back(hwnd);
    std::vector<HWND> children = state->children;
    for (HWND child : children) CollectTree(child, tree);
}

// Takes one window out: its timers, its place in its parent, its state
// and its platform window with whatever was queued for it.
void RemoveWindow(HWND hwnd) {
    WindowState* state = FindWindowState(hwnd);
    if (!state) return;
    KillTimersOf(hwnd);
    if (WindowState* p = FindWindowState(state->parent)) std::erase(p->children, hwnd);
    CWnd* object = state->object;
    // Declared outside the locked block so that the state dies after the lock is released. Its
    // handle object's destructor calls FindWindowState, which would otherwise lock the mutex a
    // second time on the same thread.
    std::unique_ptr<WindowState> gone;
    {
        Registry& r = Windows();
        std::lock_guard lock(r.mutex);
        auto it = r.windows.find(hwnd);
        gone = std::move(it->second);
        r.windows.erase(it);
    }
    // An attached object outlives the window and must forget the handle; the handle object belongs
    // to the state and goes with it.
    if (object && object != gone->handleObject.get()) object->m_hWnd = nullptr;
    ::DestroyWindow(hwnd);
}

}  // namespace

void DestroyWindowTree(HWND hwnd) {
    WindowState* state = FindWindowState(hwnd);
    if (!state) return;
    // As on Windows: WM_DESTROY goes to the window before its children, so
    // its handler still reads its controls; then the windows go, children
    // first.
    std::vector<HWND> tree;
    CollectTree(hwnd, tree);
    // Each handle is looked up again, because an earlier WM_DESTROY handler may already have
    // destroyed that window.
    for (HWND w : tree)
        if (WindowState* s = FindWindowState(w))
            if (CWnd* object = s->object) object->SendMessage(WM_DESTROY);
    // Collected afresh, since the handlers may have added or removed windows.
    tree.clear();
    CollectTree(hwnd, tree);
    // Walking the list backwards puts children before parents: a dialog D with A, A's child A1,
    // and B is collected as D, A, A1, B and removed as B, A1, A, D. The presenter hears of each
    // window while its state still exists.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        if (g_presenter) g_presenter->Destroyed(*it);
        RemoveWindow(*it);
    }
}

// Adding half the divisor rounds positive values to the nearest pixel: 50 x 14 units give (300 +
// 2) / 4 = 75 by (182 + 4) / 8 = 23 pixels.
RECT DialogUnitsToPixels(const RECT& r) {
    auto x = [](LONG v) { return static_cast<LONG>((v * 6 + 2) / 4); };
    auto y = [](LONG v) { return static_cast<LONG>((v * 13 + 4) / 8); };
    return RECT{x(r.left), y(r.top), x(r.right), y(r.bottom)};
}

SIZE DialogUnitsToPixels(SIZE size) {
    RECT r = DialogUnitsToPixels(RECT{0, 0, size.cx, size.cy});
    return SIZE{r.right, r.bottom};
}

std::wstring RichText(const WindowState& state) {
    std::wstring text;
    for (const RichRun& run : state.runs) text += run.text;
    return text;
}

// An empty text has one line, and a break at the end opens another: "a", CR LF, "b", CR counts as
// three. CR LF is skipped as a pair so it counts once.
int LineCount(const std::wstring& text) {
    int lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        if (text[i] == L'\r' || text[i] == L'\n') ++lines;
    }
    return lines;
}

int LineStart(const std::wstring& text, int line) {
    if (line == 0) return 0;
    int current = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
        if (text[i] == L'\r' || text[i] == L'\n')
            if (++current == line) return static_cast<int>(i + 1);
    }
    return -1;
}

// Uses a fixed row height of 16 pixels whatever the font: 100 pixels give 6 rows. A control lower
// than one row still counts as showing one.
int VisibleLines(const WindowState& state) {
    constexpr int kLineHeight = 16;
    return std::max(1, static_cast<int>(state.rect.bottom - state.rect.top) / kLineHeight);
}

// Within a class the first matching entry wins, and a class's entries come before its base's, so a
// derived class can take over a message its base handles.
const MessageMapEntry* FindHandler(const MessageMap* map, UINT message, WPARAM wParam) {
    for (; map; map = map->base ? map->base() : nullptr) {
        for (const MessageMapEntry& e : map->entries) {
            switch (e.match) {
            case MessageMapEntry::Match::Message:
                if (e.message == message) return &e;
                break;
            case MessageMapEntry::Match::Command:
                // WM_COMMAND carries the control id in the low word of wParam and the notification
                // code in the high word; both must match.
                if (message == WM_COMMAND && e.code == HIWORD(static_cast<DWORD>(wParam)) &&
                    e.id == LOWORD(static_cast<DWORD>(wParam)))
                    return &e;
                break;
            case MessageMapEntry::Match::Registered:
                // A registered message gets its number at run time, so the entry keeps the name
                // and resolves it here; the same name yields the same number. Numbers below 0xC000
                // are not registered ones and skip the call.
                if (message >= 0xC000 && RegisterWindowMessageW(e.registeredName) == message) return &e;
                break;
            }
        }
        if (!map->base) break;
    }
    return nullptr;
}

// A handle object of the class that goes with the control's kind, so the
// dialogs may take a control as what it is.
std::unique_ptr<CWnd> MakeHandleObject(const WindowState& s) {
    // The control kind has meaning for controls alone; dialogs and tooltips get a plain CWnd.
    if (s.windowKind != WindowKind::Control) return std::make_unique<CWnd>();
    switch (s.kind) {
    case ControlKind::Button:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton: return std::make_unique<CButton>();
    case ControlKind::Edit: return std::make_unique<CEdit>();
    case ControlKind::RichEdit: return std::make_unique<CRichEditCtrl>();
    case ControlKind::ComboBox: return std::make_unique<CComboBox>();
    case ControlKind::ListBox: return std::make_unique<CListBox>();
    case ControlKind::Progress: return std::make_unique<CProgressCtrl>();
    case ControlKind::PropertyGrid: return std::make_unique<CMFCPropertyGridCtrl>();
    case ControlKind::Static:
    case ControlKind::Icon:
    case ControlKind::Bitmap:
    case ControlKind::GroupBox: return std::make_unique<CStatic>();
    }
    return std::make_unique<CWnd>();
}

}  // namespace ui

using ui::FindWindowState;
using ui::WindowState;

// Ends each chain of maps: no entries and a null base.
const ui::MessageMap* CCmdTarget::GetThisMessageMap() {
    static const ui::MessageMap map{nullptr, {}};
    return &map;
}

const ui::MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The result is written only when a handler ran, so on false the caller's value is untouched.
bool CCmdTarget::DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    const ui::MessageMapEntry* entry = ui::FindHandler(GetMessageMap(), message, wParam);
    if (!entry) return false;
    LRESULT r = entry->call(this, *entry, wParam, lParam);
    if (result) *result = r;
    return true;
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) {
    if (!font) return FALSE;
    m_font = *font;
    m_created = true;
    return TRUE;
}

// The 360 rounds to the nearest pixel, and the minus sign marks a character height: 90 tenths give
// (8640 + 360) / 720 = 12, stored as -12.
BOOL CFont::CreatePointFont(int tenthsOfPoints, const wchar_t* face) {
    // 96 pixels per inch: a point is 4/3 pixels.
    m_font.lfHeight = -((tenthsOfPoints * 96 + 360) / 720);
    m_font.lfWeight = FW_NORMAL;
    m_font.lfFaceName = face ? face : L"";
    m_created = true;
    return TRUE;
}

int CFont::GetLogFont(LOGFONTW* font) const {
    if (!font || !m_created) return 0;
    *font = m_font;
    return 1;
}

// Clears just the created mark, after which SetFont and GetLogFont refuse the font. Windows that
// already took it keep their own copy.
BOOL CFont::DeleteObject() {
    BOOL was = m_created;
    m_created = false;
    return was;
}

// The whole item list is copied into the owner's state, where the drawing layer can read it. A
// menu without an owner just collects items.
BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, const wchar_t* text) {
    Item item{(flags & MF_SEPARATOR) ? 0u : static_cast<UINT>(id), text ? text : L""};
    m_items.push_back(item);
    if (WindowState* s = FindWindowState(m_owner)) {
        s->systemMenu = m_items;
        ui::StateChanged(*s);
    }
    return TRUE;
}

// Lets go of the window without destroying it. The object check matters because another CWnd may
// hold the same handle, and its link must stay.
CWnd::~CWnd() {
    if (WindowState* s = FindWindowState(m_hWnd))
        if (s->object == this) s->object = nullptr;
}

// Prefers the attached object. Otherwise a handle object is made on first request and kept in the
// state, so repeated calls return the same pointer, which is good only while the window exists.
CWnd* CWnd::FromHandle(HWND hwnd) {
    WindowState* s = FindWindowState(hwnd);
    if (!s) return nullptr;
    if (s->object) return s->object;
    if (!s->handleObject) {
        s->handleObject = ui::MakeHandleObject(*s);
        s->handleObject->m_hWnd = hwnd;
    }
    return s->handleObject.get();
}

// Fails if the window is unknown or this object already has one; Detach first to move it to
// another.
BOOL CWnd::Attach(HWND hwnd) {
    WindowState* s = FindWindowState(hwnd);
    if (!s || m_hWnd) return FALSE;
    m_hWnd = hwnd;
    s->object = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (WindowState* s = FindWindowState(hwnd))
        if (s->object == this) s->object = nullptr;
    m_hWnd = nullptr;
    return hwnd;
}

int CWnd::GetDlgCtrlID() const {
    WindowState* s = FindWindowState(m_hWnd);
    return s ? s->id : 0;
}

// Searches direct children only, not controls inside nested dialogs. If two controls share an id,
// the one created first is returned.
CWnd* CWnd::GetDlgItem(int id) const {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return nullptr;
    for (HWND child : s->children) {
        WindowState* c = FindWindowState(child);
        if (c && c->windowKind == ui::WindowKind::Control && c->id == id) return FromHandle(child);
    }
    return nullptr;
}

CWnd* CWnd::GetParent() const {
    WindowState* s = FindWindowState(m_hWnd);
    return s ? FromHandle(s->parent) : nullptr;
}

void CWnd::SetWindowText(const std::wstring& text) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return;
    // A rich edit keeps its text in runs, so new text becomes one run in the default format, and
    // empty text leaves no runs. The window kind is checked too, since kind says nothing about a
    // window that isn't a control.
    if (s->kind == ui::ControlKind::RichEdit && s->windowKind == ui::WindowKind::Control) {
        s->runs.clear();
        if (!text.empty()) s->runs.push_back({text, s->defaultFormat});
    } else {
        s->text = text;
    }
    s->selStart = s->selEnd = 0;
    ui::StateChanged(*s);
}

std::wstring CWnd::GetWindowText() const {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return L"";
    if (s->kind == ui::ControlKind::RichEdit && s->windowKind == ui::WindowKind::Control)
        return ui::RichText(*s);
    return s->text;
}

int CWnd::GetWindowTextLength() const { return static_cast<int>(GetWindowText().size()); }

void CWnd::SetDlgItemText(int id, const std::wstring& text) {
    if (CWnd* item = GetDlgItem(id)) item->SetWindowText(text);
}

std::wstring CWnd::GetDlgItemText(int id) const {
    CWnd* item = GetDlgItem(id);
    return item ? item->GetWindowText() : L"";
}

// Any command other than SW_HIDE shows the window. Returns whether it was marked visible before,
// regardless of its parents.
BOOL CWnd::ShowWindow(int command) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return FALSE;
    BOOL was = s->visible;
    s->visible = command != SW_HIDE;
    ui::StateChanged(*s);
    return was;
}

// A window counts as visible only if its parents are too: a visible control in a hidden dialog
// gives FALSE.
BOOL CWnd::IsWindowVisible() const {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return FALSE;
    for (WindowState* w = s; w; w = FindWindowState(w->parent))
        if (!w->visible) return FALSE;
    return TRUE;
}

// Returns TRUE if the window was disabled before, not whether the call succeeded.
BOOL CWnd::EnableWindow(BOOL enable) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return FALSE;
    BOOL wasDisabled = !s->enabled;
    s->enabled = enable != FALSE;
    ui::StateChanged(*s);
    return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
    WindowState* s = FindWindowState(m_hWnd);
    return s && s->enabled;
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return;
    bool moved = s->rect.left != x || s->rect.top != y;
    s->rect = RECT{x, y, x + width, y + height};
    ui::StateChanged(*s);
    // Sent after the new place is stored, so the handler reads it, and skipped when just the size
    // changed. Each coordinate is cut to 16 bits, and MoveEntry reads them back as signed, so -5
    // travels as 0xFFFB and arrives as -5.
    if (moved && s->object)
        s->object->SendMessage(WM_MOVE, 0, static_cast<LPARAM>(MAKELONG(static_cast<WORD>(x), static_cast<WORD>(y))));
}

void CWnd::MoveWindow(const RECT& r, BOOL repaint) {
    MoveWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, repaint);
}

void CWnd::GetWindowRect(RECT* rect) const {
    WindowState* s = FindWindowState(m_hWnd);
    if (!rect) return;
    *rect = RECT{};
    if (!s) return;
    // Screen coordinates: a child's place adds its parents' places.
    RECT r = s->rect;
    // A control at (10, 20) in a dialog at (100, 200) comes out at (110, 220); no frame or caption
    // is added.
    for (WindowState* p = FindWindowState(s->parent); p; p = FindWindowState(p->parent)) {
        r.left += p->rect.left;
        r.right += p->rect.left;
        r.top += p->rect.top;
        r.bottom += p->rect.top;
    }
    *rect = r;
}

void CWnd::GetClientRect(RECT* rect) const {
    WindowState* s = FindWindowState(m_hWnd);
    if (!rect) return;
    *rect = s ? RECT{0, 0, s->rect.right - s->rect.left, s->rect.bottom - s->rect.top} : RECT{};
}

// The state takes a copy, so the CFont need not outlive the call.
void CWnd::SetFont(CFont* font, BOOL) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s || !font || !font->IsCreated()) return;
    s->font = font->Font();
    ui::StateChanged(*s);
}

// The nearest answer going up wins: a font set on the window or a parent, or a parent's dialog
// template. Template points round to pixels, so 8 points give (768 + 36) / 72 = 11, stored as -11.
LOGFONTW CWnd::GetFont() const {
    for (WindowState* s = FindWindowState(m_hWnd); s; s = FindWindowState(s->parent)) {
        if (s->font) return *s->font;
        if (s->dialogTemplate) {
            LOGFONTW font;
            font.lfFaceName = s->dialogTemplate->fontFace;
            font.lfHeight = -((s->dialogTemplate->fontPoints * 96 + 36) / 72);
            return font;
        }
    }
    return LOGFONTW{-11, FW_NORMAL, L""};
}

namespace {

WindowState* TopLevel(WindowState* s) {
    while (s && s->parent) {
        WindowState* p = FindWindowState(s->parent);
        if (!p) break;
        s = p;
    }
    return s;
}

}  // namespace

// The focus is recorded on the top-level window, so a whole tree of nested dialogs shares one
// focus. The result is null if nothing had it or that window has gone.
CWnd* CWnd::SetFocus() {
    WindowState* s = FindWindowState(m_hWnd);
    WindowState* top = TopLevel(s);
    if (!top) return nullptr;
    CWnd* previous = FromHandle(top->focus);
    top->focus = m_hWnd;
    return previous;
}

CWnd* CWnd::GetFocus() {
    HWND focus = ui::FocusOfActiveWindow();
    return FromHandle(focus);
}

void CWnd::CheckDlgButton(int id, UINT check) {
    CWnd* item = GetDlgItem(id);
    if (WindowState* s = item ? FindWindowState(item->m_hWnd) : nullptr) {
        s->check = static_cast<int>(check);
        ui::StateChanged(*s);
    }
}

UINT CWnd::IsDlgButtonChecked(int id) const {
    CWnd* item = GetDlgItem(id);
    WindowState* s = item ? FindWindowState(item->m_hWnd) : nullptr;
    return s ? static_cast<UINT>(s->check) : 0;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, void*) {
    if (!FindWindowState(m_hWnd)) return 0;
    ui::SetWindowTimer(m_hWnd, id, elapse);
    return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) { return ui::KillWindowTimer(m_hWnd, id) ? TRUE : FALSE; }

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hWnd) return FALSE;
    return PostMessageW(m_hWnd, message, wParam, lParam);
}

// Runs the handler on the calling thread before returning, bypassing the queue and
// PreTranslateMessage, unlike PostMessage.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
}

void CWnd::GetScrollRange(int, int* minPos, int* maxPos) const {
    if (minPos) *minPos = 0;
    if (maxPos) *maxPos = ui::ScrollRange(m_hWnd);
}

int CWnd::GetScrollPos(int) const { return ui::ScrollPosition(m_hWnd); }

// Reverting replaces the menu object, so pointers from earlier calls must not be used again.
// Windows without WS_SYSMENU have no menu.
CMenu* CWnd::GetSystemMenu(BOOL revert) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s || !(s->style & WS_SYSMENU)) return nullptr;
    if (!m_systemMenu || revert) {
        m_systemMenu = std::make_unique<CMenu>();
        m_systemMenu->m_owner = m_hWnd;
        s->systemMenu.clear();
    }
    return m_systemMenu.get();
}

void CWnd::SetIcon(int iconId, BOOL big) {
    WindowState* s = FindWindowState(m_hWnd);
    if (!s) return;
    (big ? s->iconBig : s->iconSmall) = iconId;
    ui::StateChanged(*s);
}

int CWnd::GetIcon(BOOL big) const {
    WindowState* s = FindWindowState(m_hWnd);
    return s ? (big ? s->iconBig : s->iconSmall) : 0;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

BOOL CWnd::DestroyWindow() {
    if (!FindWindowState(m_hWnd)) return FALSE;
    HWND hwnd = m_hWnd;
    ui::DestroyWindowTree(hwnd);
    m_hWnd = nullptr;
    // Comes last, with no member touched after it, so an override may delete the object.
    PostNcDestroy();
    return TRUE;
}

// The current message is saved and restored because handlers can send further messages to the same
// object, and Default must still pass on the outer one. The fields are written after the handler
// returns, so a handler must not delete its own object.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    UINT savedMessage = m_currentMessage;
    WPARAM savedW = m_currentWParam;
    LPARAM savedL = m_currentLParam;
    m_currentMessage = message;
    m_currentWParam = wParam;
    m_currentLParam = lParam;
    LRESULT result = 0;
    bool handled = false;
    // Commands go to OnCommand first, so an override can take them before the maps. If it returns
    // FALSE, the maps are still tried, then the default handling. A command it takes yields 0.
    if (message == WM_COMMAND) handled = OnCommand(wParam, lParam) != FALSE;
    if (!handled && !DispatchToMap(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    m_currentMessage = savedMessage;
    m_currentWParam = savedW;
    m_currentLParam = savedL;
    return result;
}

// Meant to be called from inside a handler: it passes on the message as WindowProc received it,
// whatever the handler did with its own arguments.
LRESULT CWnd::Default() { return DefWindowProc(m_currentMessage, m_currentWParam, m_currentLParam); }

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
    LRESULT result;
    return DispatchToMap(WM_COMMAND, wParam, lParam, &result) ? TRUE : FALSE;
}

// The low four bits of a system command are reserved for the system, so they are masked off before
// comparing: 0xF063 still counts as SC_CLOSE. Other commands do nothing here.
void CWnd::OnSysCommand(UINT id, LPARAM) {
    // The close box: the window is asked to close.
    if ((id & 0xFFF0) == SC_CLOSE) SendMessage(WM_CLOSE);
}

void CWnd::OnClose() { DefWindowProc(WM_CLOSE, 0, 0); }

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return ui::ControlProc(m_hWnd, message, wParam, lParam);
}
