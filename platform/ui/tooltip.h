// Tooltips: a text per control, shown when the mouse has rested over the
// control for the initial delay and taken away after the display time. The
// owner hands its messages to RelayEvent (from its PreTranslateMessage).
#pragma once

#include <map>
#include <string>

#include "platform/ui/wnd.h"

constexpr DWORD TTDT_AUTOPOP = 2;
constexpr DWORD TTDT_INITIAL = 3;

class CPPToolTip : public CWnd {
public:
    CPPToolTip() = default;
    ~CPPToolTip() override;

    BOOL Create(CWnd* parent);
    void SetDelayTime(DWORD which, UINT milliseconds);
    UINT GetDelayTime(DWORD which) const;
    // Texts may hold several lines ("\n").
    void AddTool(CWnd* control, const std::wstring& text);
    void RemoveAllTools();
    std::wstring GetToolText(CWnd* control) const;
    void RelayEvent(MSG* msg);

    // The control whose tip shows now (null: none) and its text.
    HWND ShownFor() const { return m_shownFor; }
    std::wstring ShownText() const;

    DECLARE_MESSAGE_MAP()
protected:
    void OnTimer(UINT_PTR id);

private:
    void Hide();
    std::map<HWND, std::wstring> m_tools;
    UINT m_initial = 500;
    UINT m_autopop = 5000;
    HWND m_hoverFor = nullptr;
    HWND m_shownFor = nullptr;
};
