/*
 * Shows one tip at a time, driven by relayed mouse and key messages and two timers. Moving onto a
 * tool starts the show timer; when it fires, the tip appears and the hide timer starts. The
 * control under the mouse and the control whose tip shows are tracked apart, so a tip that timed
 * out or was dismissed stays away until the mouse leaves that control.
 */
#include "platform/ui/tooltip.h"

#include "platform/ui/window_state.h"

using ui::FindWindowState;
using ui::WindowState;

// ---- Tooltips ----

BEGIN_MESSAGE_MAP(CPPToolTip, CWnd)
    ON_WM_TIMER()
END_MESSAGE_MAP()

namespace {
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kHideTimer = 2;
}  // namespace

CPPToolTip::~CPPToolTip() {
    // The window may already be gone, so it is looked up before being destroyed.
    if (FindWindowState(m_hWnd)) DestroyWindow();
}

BOOL CPPToolTip::Create(CWnd* parent) {
    if (m_hWnd || !parent || !FindWindowState(parent->m_hWnd)) return FALSE;
    WindowState& s = ui::CreateWindowState(ui::WindowKind::Tooltip, parent->m_hWnd);
    s.visible = false;
    s.object = this;
    m_hWnd = s.hwnd;
    return TRUE;
}

void CPPToolTip::SetDelayTime(DWORD which, UINT milliseconds) {
    if (which == TTDT_INITIAL) m_initial = milliseconds;
    if (which == TTDT_AUTOPOP) m_autopop = milliseconds;
}

UINT CPPToolTip::GetDelayTime(DWORD which) const {
    return which == TTDT_INITIAL ? m_initial : which == TTDT_AUTOPOP ? m_autopop : 0;
}

void CPPToolTip::AddTool(CWnd* control, const std::wstring& text) {
    if (control && control->m_hWnd) m_tools[control->m_hWnd] = text;
}

void CPPToolTip::RemoveAllTools() {
    m_tools.clear();
    Hide();
    m_hoverFor = nullptr;
    KillTimer(kShowTimer);
}

std::wstring CPPToolTip::GetToolText(CWnd* control) const {
    if (!control) return L"";
    auto it = m_tools.find(control->m_hWnd);
    return it == m_tools.end() ? L"" : it->second;
}

std::wstring CPPToolTip::ShownText() const {
    // AddTool stores no null handle, so the lookup fails when no tip shows.
    auto it = m_tools.find(m_shownFor);
    return it == m_tools.end() ? L"" : it->second;
}

void CPPToolTip::RelayEvent(MSG* msg) {
    if (!msg || !m_hWnd) return;
    if (msg->message == WM_MOUSEMOVE) {
        HWND over = m_tools.count(msg->hwnd) ? msg->hwnd : nullptr;
        // Movement within one control does not restart the wait.
        if (over == m_hoverFor) return;
        // The mouse went elsewhere: the tip goes and the wait starts again.
        Hide();
        m_hoverFor = over;
        KillTimer(kShowTimer);
        if (over) SetTimer(kShowTimer, m_initial);
    } else if (msg->message == WM_LBUTTONDOWN || msg->message == WM_KEYDOWN) {
        // The hovered control is kept, so further movement over it does not bring the tip back.
        Hide();
        KillTimer(kShowTimer);
    }
}

void CPPToolTip::OnTimer(UINT_PTR id) {
    // Window timers repeat; killing this one first makes it fire once.
    KillTimer(id);
    if (id == kShowTimer && m_hoverFor && m_tools.count(m_hoverFor)) {
        m_shownFor = m_hoverFor;
        if (WindowState* s = FindWindowState(m_hWnd)) {
            s->visible = true;
            s->text = ShownText();
            ui::StateChanged(*s);
        }
        SetTimer(kHideTimer, m_autopop);
    } else if (id == kHideTimer) {
        Hide();
    }
}

void CPPToolTip::Hide() {
    // Stopped even when no tip shows, so an old hide timer cannot cut short the next tip.
    KillTimer(kHideTimer);
    if (!m_shownFor) return;
    m_shownFor = nullptr;
    if (WindowState* s = FindWindowState(m_hWnd)) {
        s->visible = false;
        ui::StateChanged(*s);
    }
}
