/*
 * Builds windows from dialog templates as WindowState records and runs them, with CDialog and
 * CPropertySheet objects attached through each record's object pointer. A modal run creates the
 * window, initialises it, then dispatches messages until EndDialog sets a flag or the thread is
 * told to quit, and destroys it last. UpdateData makes a CDataExchange and hands it to
 * DoDataExchange, where the DDX functions copy values between members and control states; the
 * first failure stops the rest of that pass. A sheet keeps pointers to its pages and gives each a
 * child window once it has its own.
 */
#include "platform/ui/dialog.h"

#include <cstdio>
#include <cwctype>

#include "platform/ui/modal_services.h"
#include "platform/ui/presenter.h"
#include "platform/ui/timers.h"
#include "platform/ui/win_thread.h"
#include "platform/ui/window_state.h"

using ui::FindWindowState;
using ui::WindowState;

namespace ui {

namespace {
// One hook shared by all threads and accessed here without a lock; it may be empty.
DialogShownHook g_shownHook;
}  // namespace


void SetDialogShownHook(DialogShownHook hook) { g_shownHook = std::move(hook); }

// Hand the returned hook back to a later call to restore it, which lets a temporary hook nest
// inside another.
DialogShownHook ExchangeDialogShownHook(DialogShownHook hook) {
    DialogShownHook previous = std::move(g_shownHook);
    g_shownHook = std::move(hook);
    return previous;
}

namespace {
void CallShownHook(CDialog& dialog) {
    // Calling an empty std::function throws, so a run with no hook set needs this test.
    if (g_shownHook) g_shownHook(dialog);
}
}  // namespace

}  // namespace ui

// ---- Data exchange ----

CDataExchange::CDataExchange(CDialog* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}

void CDataExchange::Fail() { m_failed = true; }

HWND CDataExchange::PrepareCtrl(int id) {
    CWnd* item = m_pDlgWnd ? m_pDlgWnd->GetDlgItem(id) : nullptr;
    if (!item) {
        std::fprintf(stderr, "cabraflux: dialog %u has no control %d to exchange\n",
                     m_pDlgWnd ? m_pDlgWnd->TemplateId() : 0u, id);
        Fail();
        return nullptr;
    }
    return item->m_hWnd;
}

namespace {

// The gate of every DDX function: once a pass has failed it returns null, so later fields are
// neither read nor written and a missing control is reported only for the first one.
WindowState* Exchanged(CDataExchange* dx, int id) {
    if (!dx || dx->Failed()) return nullptr;
    return FindWindowState(dx->PrepareCtrl(id));
}

// Digits with blanks around them, within 32 bits.
bool ReadUnsigned(const std::wstring& text, UINT& value) {
    // " 42 " gives 42, while "", "-1" and "4 2" are refused; value is written only on success.
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    std::size_t digits = i;
    unsigned long long v = 0;
    while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') {
        v = v * 10 + static_cast<unsigned>(text[i] - L'0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap however long the text is. 4294967295 passes and 4294967296 is
        // refused.
        if (v > 0xFFFFFFFFull) return false;
        ++i;
    }
    if (i == digits) return false;
    while (i < text.size() && std::iswspace(text[i])) ++i;
    if (i != text.size()) return false;
    value = static_cast<UINT>(v);
    return true;
}

}  // namespace

void DDX_Text(CDataExchange* dx, int id, std::wstring& value) {
    WindowState* s = Exchanged(dx, id);
    if (!s) return;
    CWnd* control = CWnd::FromHandle(s->hwnd);
    if (dx->m_bSaveAndValidate) value = control->GetWindowText();
    else control->SetWindowText(value);
}

void DDX_Text(CDataExchange* dx, int id, UINT& value) {
    WindowState* s = Exchanged(dx, id);
    if (!s) return;
    CWnd* control = CWnd::FromHandle(s->hwnd);
    if (!dx->m_bSaveAndValidate) {
        control->SetWindowText(std::to_wstring(value));
        return;
    }
    UINT read = 0;
    if (!ReadUnsigned(control->GetWindowText(), read)) {
        // The operator sees at most one such message per pass, because the Fail below makes the
        // remaining exchanges return early.
        ui::Services().MessageBox(dx->m_pDlgWnd ? dx->m_pDlgWnd->m_hWnd : nullptr, kUnsignedIntegerPrompt,
                                  ui::kApplicationName, MB_OK | MB_ICONEXCLAMATION);
        dx->Fail();
        return;
    }
    value = read;
}

// The check state is copied as it stands in both directions, without being limited to 0 or 1.
void DDX_Check(CDataExchange* dx, int id, int& value) {
    WindowState* s = Exchanged(dx, id);
    if (!s) return;
    if (dx->m_bSaveAndValidate) {
        value = s->check;
    } else {
        s->check = value;
        ui::StateChanged(*s);
    }
}

// Maps a group of radio buttons to the zero-based index of the checked one; id must name the
// group's first button. Check states 0, 1, 0 read back as 1, and none checked reads as -1. Writing
// -1 clears the whole group.
void DDX_Radio(CDataExchange* dx, int id, int& value) {
    WindowState* first = Exchanged(dx, id);
    if (!first) return;
    // The group: the radio buttons that follow the first in the template.
    WindowState* dialog = FindWindowState(first->parent);
    std::vector<WindowState*> group;
    bool in = false;
    for (HWND child : dialog->children) {
        WindowState* c = FindWindowState(child);
        if (c == first) in = true;
        if (!in) continue;
        // The first control of another kind ends the group, so the template order of the controls
        // decides which buttons belong together.
        if (c->kind != ui::ControlKind::RadioButton) break;
        group.push_back(c);
    }
    if (dx->m_bSaveAndValidate) {
        value = -1;
        for (std::size_t i = 0; i < group.size(); ++i)
            if (group[i]->check == BST_CHECKED) value = static_cast<int>(i);
    } else {
        for (std::size_t i = 0; i < group.size(); ++i) {
            group[i]->check = static_cast<int>(i) == value ? BST_CHECKED : BST_UNCHECKED;
            ui::StateChanged(*group[i]);
        }
    }
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
    WindowState* s = Exchanged(dx, id);
    if (!s) return;
    CComboBox* combo = static_cast<CComboBox*>(CWnd::FromHandle(s->hwnd));
    if (dx->m_bSaveAndValidate) index = combo->GetCurSel();
    else combo->SetCurSel(index);
}

// Binds a member object to its control once. The early return makes later passes, in either
// direction, leave an attached member alone.
void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd) return;
    WindowState* s = Exchanged(dx, id);
    if (!s) return;
    // An object other than the state's own handleObject means another member already holds this
    // control.
    if (s->object && s->object != s->handleObject.get()) {
        std::fprintf(stderr, "cabraflux: control %d is bound twice\n", id);
        dx->Fail();
        return;
    }
    control.Attach(s->hwnd);
}

// ---- Dialogs ----

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, OnOkCommand)
    ON_COMMAND(IDCANCEL, OnCancelCommand)
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), m_templateId(templateId) {}

// Destroys the tree directly: derived parts are gone by now, and a virtual call from here would
// reach no further than CDialog.
CDialog::~CDialog() {
    if (FindWindowState(m_hWnd)) ui::DestroyWindowTree(m_hWnd);
}

// Fails when the template is unknown or this object already has a window, so one object never
// drives two windows at once. The parent is linked only for a child; a top-level dialog is created
// with no parent.
bool CDialog::CreateFromTemplate(HWND parent, bool child) {
    const ui::DialogTemplate* t = ui::FindDialogTemplate(static_cast<int>(m_templateId));
    if (!t || m_hWnd) return false;
    WindowState& d = ui::CreateWindowState(ui::WindowKind::Dialog, child ? parent : nullptr);
    d.id = t->id;
    d.dialogTemplate = t;
    d.text = t->caption;
    SIZE size = ui::DialogUnitsToPixels(t->size);
    d.rect = RECT{0, 0, size.cx, size.cy};
    d.style = t->style;
    // A top-level dialog starts visible whatever its style says; Create sets the flag again from
    // the style afterwards.
    d.visible = !child || (t->style & WS_VISIBLE);
    d.object = this;
    m_hWnd = d.hwnd;
    for (const ui::ControlTemplate& c : t->controls) {
        WindowState& s = ui::CreateWindowState(ui::WindowKind::Control, d.hwnd);
        s.kind = c.kind;
        s.id = c.id;
        s.text = c.kind == ui::ControlKind::RichEdit ? L"" : c.text;
        // Rich edit text lives in format runs, so the template's text becomes one run with default
        // format and the plain text stays empty.
        if (c.kind == ui::ControlKind::RichEdit && !c.text.empty()) s.runs.push_back({c.text, {}});
        s.rect = ui::DialogUnitsToPixels(c.rect);
        s.style = c.style;
        s.enabled = !(c.style & WS_DISABLED);
        for (const std::wstring& item : c.items) s.items.push_back({item, 0});
        if (c.kind == ui::ControlKind::PropertyGrid) s.grid = std::make_unique<ui::GridModel>();
        // The kind must be tested too, since the style bit 0x0001 is also set in BS_AUTOCHECKBOX
        // (3) and BS_AUTORADIOBUTTON (9). If several buttons carry the style, the last one wins.
        if ((c.style & BS_DEFPUSHBUTTON) && c.kind == ui::ControlKind::Button) d.defaultId = c.id;
        // The first enabled tab stop in template order gets the initial focus.
        if (!d.focus && (c.style & WS_TABSTOP) && s.enabled) d.focus = s.hwnd;
    }
    return true;
}

INT_PTR CDialog::DoModal() {
    if (IsPrompt()) return ui::Services().RunPrompt(*this);
    return RunModalLoop();
}

INT_PTR CDialog::RunModalLoop() {
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (!CreateFromTemplate(owner, false)) return -1;
    // These are set before OnInitDialog so that an EndDialog called there counts: the loop below
    // then never reads a message and its result is returned.
    m_ended = false;
    m_result = 0;
    m_running = true;
    ui::TopLevelRun run;
    OnInitDialog();
    if (!m_hWnd) {  // destroyed by its own initialisation
        m_running = false;
        return -1;
    }
    // The window is looked up again because OnInitDialog ran arbitrary dialog code.
    if (WindowState* s = FindWindowState(m_hWnd)) ui::SelectAllOnFocus(s->focus);
    ui::PushActiveWindow(m_hWnd);
    if (ui::Presenter* p = ui::CurrentPresenter()) p->Shown(m_hWnd);
    ui::CallShownHook(*this);
    while (!m_ended) {
        MSG msg;
        if (!ui::GetNextMessage(&msg)) {
            // The thread is told to end: the dialog ends and the request
            // stays for the thread's own loop.
            PostQuitMessage(static_cast<int>(msg.wParam));
            // Replaces any result set so far, so the caller can tell a quit from an ordinary end.
            m_result = -1;
            break;
        }
        ui::DispatchNextMessage(msg);
    }
    ui::PopActiveWindow(m_hWnd);
    m_running = false;
    // The handle is already null when a handler destroyed the window during the loop.
    if (m_hWnd) DestroyWindow();
    return m_result;
}

// The id and parent given here replace those from the constructor. Returns FALSE also when
// OnInitDialog destroyed the window.
BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_templateId = templateId;
    m_pParentWnd = parent;
    if (!CreateFromTemplate(parent ? parent->m_hWnd : nullptr, false)) return FALSE;
    WindowState* s = FindWindowState(m_hWnd);
    s->visible = (s->style & WS_VISIBLE) != 0;
    OnInitDialog();
    if (m_hWnd)
        if (ui::Presenter* p = ui::CurrentPresenter()) p->Shown(m_hWnd);
    return m_hWnd != nullptr;
}

// Only records the end: the loop notices it once the current message has been handled, so code
// after this call still runs with a live window. Outside a modal run the window is merely hidden
// and remains until destroyed.
void CDialog::EndDialog(int result) {
    m_result = result;
    m_ended = true;
    if (!m_running) ShowWindow(SW_HIDE);
}

// An override that skips this base call leaves the controls without the members' values, and
// DDX_Control members unbound until a later UpdateData.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    // A failed check keeps the dialog open so the operator can correct the value.
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

// Returns FALSE without calling DoDataExchange when there is no window, so members keep their
// values.
BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    if (!FindWindowState(m_hWnd)) return FALSE;
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return dx.Failed() ? FALSE : TRUE;
}

void CDialog::SetDefID(UINT id) {
    if (WindowState* s = FindWindowState(m_hWnd)) s->defaultId = static_cast<int>(id);
}

// A stored id of 0 counts as none set.
DWORD CDialog::GetDefID() const {
    WindowState* s = FindWindowState(m_hWnd);
    return static_cast<DWORD>(s && s->defaultId ? s->defaultId : IDOK);
}

void CDialog::MapDialogRect(RECT* rect) const {
    if (rect) *rect = ui::DialogUnitsToPixels(*rect);
}

// Turns Enter and Escape into commands before normal dispatch; TRUE means the key is used up. The
// order matters: the control's own claim comes first, then a focused push button, then the default
// button.
BOOL CDialog::PreTranslateMessage(MSG* msg) {
    if (!msg || msg->message != WM_KEYDOWN) return FALSE;
    WindowState* me = FindWindowState(m_hWnd);
    // A page or sheet leaves the keys to the dialog it sits in.
    if (!me || FindWindowState(me->parent)) return FALSE;
    UINT key = static_cast<UINT>(msg->wParam);
    // A control that claims the key gets it directly, so its Enter or Escape does not also end the
    // dialog.
    if (ui::ControlTakesKey(msg->hwnd, key)) {
        ui::ControlProc(msg->hwnd, WM_KEYDOWN, msg->wParam, msg->lParam);
        return TRUE;
    }
    if (key == VK_RETURN) {
        WindowState* focus = FindWindowState(msg->hwnd);
        if (focus && focus != me && ui::IsEnabledPushButton(focus->hwnd)) {
            ui::Notify(*focus, BN_CLICKED);
            return TRUE;
        }
        int id = me->defaultId ? me->defaultId : IDOK;
        CWnd* button = GetDlgItem(id);
        // A disabled default button swallows Enter. If no control has the id, the command is still
        // sent, with a null handle, so OnOK can run in a dialog without an OK button.
        if (button && !button->IsWindowEnabled()) return TRUE;
        SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                    reinterpret_cast<LPARAM>(button ? button->m_hWnd : nullptr));
        return TRUE;
    }
    if (key == VK_ESCAPE) {
        // Sent without looking for a cancel button, so Escape reaches OnCancel even where the
        // template has none.
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return TRUE;
    }
    return FALSE;
}

// ---- Property sheets ----

BEGIN_MESSAGE_MAP(CPropertyPage, CDialog)
END_MESSAGE_MAP()

CPropertyPage::CPropertyPage(UINT templateId) : CDialog(templateId, nullptr) {}

CPropertySheet::CPropertySheet(const std::wstring& caption, CWnd* parent) : m_parent(parent), m_title(caption) {}

CPropertySheet::~CPropertySheet() {
    if (FindWindowState(m_hWnd)) DestroyWindow();
}

void CPropertySheet::MakePageWindow(CPropertyPage* page) {
    if (!page->CreateFromTemplate(m_hWnd, true)) {
        std::fprintf(stderr, "cabraflux: no template %u for a page\n", page->TemplateId());
        return;
    }
    WindowState* s = FindWindowState(page->m_hWnd);
    // Set before OnInitDialog, so a page's initialisation already sees whether it is the active
    // one.
    s->visible = GetPageIndex(page) == m_active;
    page->OnInitDialog();
    // A page made inside a shown window is drawn from now on.
    if (WindowState* made = FindWindowState(page->m_hWnd)) ui::StateChanged(*made);
}

// Null and repeated pages are ignored. The sheet stores the bare pointer and never deletes it, so
// the page must outlive its stay here.
void CPropertySheet::AddPage(CPropertyPage* page) {
    if (!page || GetPageIndex(page) >= 0) return;
    page->m_sheet = this;
    // The page must be in the list before its window is made, because MakePageWindow compares its
    // index with m_active.
    m_pages.push_back(page);
    if (FindWindowState(m_hWnd)) MakePageWindow(page);
}

// An unknown page has index -1, which the overload below ignores.
void CPropertySheet::RemovePage(CPropertyPage* page) { RemovePage(GetPageIndex(page)); }

void CPropertySheet::RemovePage(int index) {
    if (index < 0 || index >= GetPageCount()) return;
    CPropertyPage* page = m_pages[static_cast<std::size_t>(index)];
    if (FindWindowState(page->m_hWnd)) page->DestroyWindow();
    page->m_sheet = nullptr;
    m_pages.erase(m_pages.begin() + index);
    // Keeps the index inside the shortened list; an empty list gives 0, for which GetActivePage
    // returns null.
    if (m_active >= GetPageCount()) m_active = std::max(0, GetPageCount() - 1);
    if (index <= m_active) SetActivePage(m_active);
}

CPropertyPage* CPropertySheet::GetPage(int index) const {
    if (index < 0 || index >= GetPageCount()) return nullptr;
    return m_pages[static_cast<std::size_t>(index)];
}

int CPropertySheet::GetPageIndex(CPropertyPage* page) const {
    for (int i = 0; i < GetPageCount(); ++i)
        if (m_pages[static_cast<std::size_t>(i)] == page) return i;
    return -1;
}

// Also works before any window exists: the index is recorded, and MakePageWindow uses it later to
// choose the visible page.
BOOL CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount()) return FALSE;
    m_active = index;
    for (int i = 0; i < GetPageCount(); ++i) {
        CPropertyPage* page = m_pages[static_cast<std::size_t>(i)];
        if (WindowState* s = FindWindowState(page->m_hWnd)) {
            s->visible = i == index;
            ui::StateChanged(*s);
        }
    }
    // Runs after visibility is updated, and again if the page was already active; its return value
    // is ignored.
    if (CPropertyPage* page = GetPage(index); page && page->m_hWnd) page->OnSetActive();
    if (WindowState* s = FindWindowState(m_hWnd)) ui::StateChanged(*s);
    return TRUE;
}

CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(m_active); }
int CPropertySheet::GetActiveIndex() const { return m_active; }

void CPropertySheet::SetTitle(const std::wstring& title) {
    m_title = title;
    if (WindowState* s = FindWindowState(m_hWnd)) {
        s->text = title;
        ui::StateChanged(*s);
    }
}

// A null parent keeps the one from the constructor. The parent must already have a window, whose
// client area the sheet fills, and a second call on a live sheet returns FALSE.
BOOL CPropertySheet::Create(CWnd* parent, DWORD style) {
    if (parent) m_parent = parent;
    if (m_hWnd || !m_parent || !FindWindowState(m_parent->m_hWnd)) return FALSE;
    WindowState& s = ui::CreateWindowState(ui::WindowKind::Dialog, m_parent->m_hWnd);
    RECT client;
    m_parent->GetClientRect(&client);
    s.rect = client;
    s.text = m_title;
    s.visible = (style & WS_VISIBLE) != 0;
    s.object = this;
    s.kind = ui::ControlKind::Static;
    m_hWnd = s.hwnd;
    ui::StateChanged(s);
    // Needs m_hWnd set above, as each page is created as a child of it.
    for (CPropertyPage* page : m_pages) MakePageWindow(page);
    return TRUE;
}

BOOL CPropertySheet::DestroyWindow() { return CWnd::DestroyWindow(); }

// ---- The wait cursor ----

namespace {
// Counted per thread: two nested cursors make 2, and ending the inner one leaves 1, so Showing
// stays true. Each cursor must end on the thread that made it.
thread_local int t_waitCursors = 0;
}  // namespace

CWaitCursor::CWaitCursor() { ++t_waitCursors; }
CWaitCursor::~CWaitCursor() { --t_waitCursors; }
bool CWaitCursor::Showing() { return t_waitCursors > 0; }
