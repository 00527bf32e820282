// Windows as the dialogs see them: CWnd, the message maps that route a
// window's messages to its class's handlers, and the fonts and menus a
// window carries.
//
// A window is a platform window (window_messages.h) whose state the
// framework keeps: text, place, visibility, the state of its control kind.
// A CWnd is the program's handle on such a window; a dialog's member
// controls are attached to their windows by data exchange. Changes the
// program makes raise no notifications; only the operator's actions do.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/defs.h"

class CWnd;
class CCmdTarget;

namespace ui {

// One entry of a message map. The handler, a member function pointer of
// the class that made the entry, is kept in the entry itself; a small
// function that knows its signature calls it.
struct MessageMapEntry {
    enum class Match {
        Message,     // message number
        Command,     // WM_COMMAND with a notification code and a control id
        Registered,  // a registered message, by its name
    };
    Match match;
    UINT message;
    WORD code;
    UINT id;
    const wchar_t* registeredName;
    LRESULT (*call)(CCmdTarget* target, const MessageMapEntry& entry, WPARAM wParam, LPARAM lParam);
    alignas(std::max_align_t) unsigned char handler[2 * sizeof(void*)];
};

struct MessageMap {
    const MessageMap* (*base)();
    std::vector<MessageMapEntry> entries;
};

// The handler for a message, looked up from the class's own map through its
// bases; null when none handles it.
const MessageMapEntry* FindHandler(const MessageMap* map, UINT message, WPARAM wParam);

namespace detail {

template <class F>
MessageMapEntry Entry(MessageMapEntry::Match match, UINT message, WORD code, UINT id, F handler,
                      LRESULT (*call)(CCmdTarget*, const MessageMapEntry&, WPARAM, LPARAM)) {
    static_assert(sizeof(F) <= sizeof(MessageMapEntry::handler), "a handler must be a plain member function");
    MessageMapEntry entry{match, message, code, id, nullptr, call, {}};
    std::memcpy(entry.handler, &handler, sizeof(F));
    return entry;
}

template <class F>
F Handler(const MessageMapEntry& entry) {
    F handler;
    std::memcpy(&handler, entry.handler, sizeof(F));
    return handler;
}

}  // namespace detail

template <class T>
MessageMapEntry CommandEntry(WORD code, UINT id, void (T::*fn)()) {
    using F = void (T::*)();
    return detail::Entry(MessageMapEntry::Match::Command, WM_COMMAND, code, id, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM, LPARAM) -> LRESULT {
                             (static_cast<T*>(t)->*detail::Handler<F>(e))();
                             return 0;
                         });
}

template <class T>
MessageMapEntry MessageEntry(UINT message, LRESULT (T::*fn)(WPARAM, LPARAM)) {
    using F = LRESULT (T::*)(WPARAM, LPARAM);
    return detail::Entry(MessageMapEntry::Match::Message, message, 0, 0, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM w, LPARAM l) -> LRESULT {
                             return (static_cast<T*>(t)->*detail::Handler<F>(e))(w, l);
                         });
}

template <class T>
MessageMapEntry RegisteredEntry(const wchar_t* name, LRESULT (T::*fn)(WPARAM, LPARAM)) {
    MessageMapEntry entry = MessageEntry<T>(0, fn);
    entry.match = MessageMapEntry::Match::Registered;
    entry.registeredName = name;
    return entry;
}

template <class T>
MessageMapEntry ThreadMessageEntry(UINT message, void (T::*fn)(WPARAM, LPARAM)) {
    using F = void (T::*)(WPARAM, LPARAM);
    return detail::Entry(MessageMapEntry::Match::Message, message, 0, 0, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM w, LPARAM l) -> LRESULT {
                             (static_cast<T*>(t)->*detail::Handler<F>(e))(w, l);
                             return 0;
                         });
}

template <class T>
MessageMapEntry TimerEntry(void (T::*fn)(UINT_PTR)) {
    using F = void (T::*)(UINT_PTR);
    return detail::Entry(MessageMapEntry::Match::Message, WM_TIMER, 0, 0, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM w, LPARAM) -> LRESULT {
                             (static_cast<T*>(t)->*detail::Handler<F>(e))(static_cast<UINT_PTR>(w));
                             return 0;
                         });
}

template <class T>
MessageMapEntry SysCommandEntry(void (T::*fn)(UINT, LPARAM)) {
    using F = void (T::*)(UINT, LPARAM);
    return detail::Entry(MessageMapEntry::Match::Message, WM_SYSCOMMAND, 0, 0, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM w, LPARAM l) -> LRESULT {
                             (static_cast<T*>(t)->*detail::Handler<F>(e))(static_cast<UINT>(w), l);
                             return 0;
                         });
}

template <class T>
MessageMapEntry PlainEntry(UINT message, void (T::*fn)()) {
    using F = void (T::*)();
    return detail::Entry(MessageMapEntry::Match::Message, message, 0, 0, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM, LPARAM) -> LRESULT {
                             (static_cast<T*>(t)->*detail::Handler<F>(e))();
                             return 0;
                         });
}

template <class T>
MessageMapEntry MoveEntry(void (T::*fn)(int, int)) {
    using F = void (T::*)(int, int);
    return detail::Entry(MessageMapEntry::Match::Message, WM_MOVE, 0, 0, fn,
                         [](CCmdTarget* t, const MessageMapEntry& e, WPARAM, LPARAM l) -> LRESULT {
                             DWORD at = static_cast<DWORD>(l);
                             (static_cast<T*>(t)->*detail::Handler<F>(e))(static_cast<SHORT>(LOWORD(at)),
                                                                           static_cast<SHORT>(HIWORD(at)));
                             return 0;
                         });
}

}  // namespace ui

// A class with a message map. Each class that adds handlers declares its map
// with DECLARE_MESSAGE_MAP and fills it between BEGIN_MESSAGE_MAP and
// END_MESSAGE_MAP; a message its map lacks is looked up in its base's.
#define DECLARE_MESSAGE_MAP()                                 \
public:                                                       \
    static const ::ui::MessageMap* GetThisMessageMap();       \
    const ::ui::MessageMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                         \
    const ::ui::MessageMap* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const ::ui::MessageMap* theClass::GetThisMessageMap() {                            \
        using ThisClass [[maybe_unused]] = theClass;                                                    \
        static const ::ui::MessageMap map{&baseClass::GetThisMessageMap, {

#define END_MESSAGE_MAP() \
        }};               \
        return &map;      \
    }

#define ON_COMMAND(id, fn) ::ui::CommandEntry<ThisClass>(BN_CLICKED, id, &ThisClass::fn),
#define ON_BN_CLICKED(id, fn) ::ui::CommandEntry<ThisClass>(BN_CLICKED, id, &ThisClass::fn),
#define ON_EN_CHANGE(id, fn) ::ui::CommandEntry<ThisClass>(EN_CHANGE, id, &ThisClass::fn),
#define ON_EN_KILLFOCUS(id, fn) ::ui::CommandEntry<ThisClass>(EN_KILLFOCUS, id, &ThisClass::fn),
#define ON_CBN_SELCHANGE(id, fn) ::ui::CommandEntry<ThisClass>(CBN_SELCHANGE, id, &ThisClass::fn),
#define ON_MESSAGE(message, fn) ::ui::MessageEntry<ThisClass>(message, &ThisClass::fn),
#define ON_REGISTERED_MESSAGE(name, fn) ::ui::RegisteredEntry<ThisClass>(name, &ThisClass::fn),
#define ON_THREAD_MESSAGE(message, fn) ::ui::ThreadMessageEntry<ThisClass>(message, &ThisClass::fn),
#define ON_WM_TIMER() ::ui::TimerEntry<ThisClass>(&ThisClass::OnTimer),
#define ON_WM_SYSCOMMAND() ::ui::SysCommandEntry<ThisClass>(&ThisClass::OnSysCommand),
#define ON_WM_CLOSE() ::ui::PlainEntry<ThisClass>(WM_CLOSE, &ThisClass::OnClose),
#define ON_WM_DESTROY() ::ui::PlainEntry<ThisClass>(WM_DESTROY, &ThisClass::OnDestroy),
#define ON_WM_PAINT() ::ui::PlainEntry<ThisClass>(WM_PAINT, &ThisClass::OnPaint),
#define ON_WM_MOVE() ::ui::MoveEntry<ThisClass>(&ThisClass::OnMove),

// The root of every class with a message map.
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    static const ui::MessageMap* GetThisMessageMap();
    virtual const ui::MessageMap* GetMessageMap() const;

    // Calls the handler the maps have for the message; false when none has.
    bool DispatchToMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

// A font: face, pixel height (negative: the character height, as Windows
// takes it) and weight.
struct LOGFONTW {
    LONG lfHeight = 0;
    LONG lfWeight = FW_NORMAL;
    std::wstring lfFaceName;
};

class CFont {
public:
    BOOL CreateFontIndirect(const LOGFONTW* font);
    BOOL CreatePointFont(int tenthsOfPoints, const wchar_t* face);
    int GetLogFont(LOGFONTW* font) const;
    bool IsCreated() const { return m_created; }
    const LOGFONTW& Font() const { return m_font; }
    BOOL DeleteObject();

private:
    LOGFONTW m_font;
    bool m_created = false;
};

// A window's system menu: the items the program appends to it.
class CMenu {
public:
    struct Item {
        UINT id;  // 0 for a separator
        std::wstring text;
    };
    static constexpr UINT MF_STRING = 0x0000;
    static constexpr UINT MF_SEPARATOR = 0x0800;
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, const wchar_t* text = nullptr);
    const std::vector<Item>& Items() const { return m_items; }

private:
    friend class CWnd;
    HWND m_owner = nullptr;
    std::vector<Item> m_items;
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The CWnd that receives a window's messages; for a control no class
    // has taken, a handle object the framework keeps for it.
    static CWnd* FromHandle(HWND hwnd);
    BOOL Attach(HWND hwnd);
    HWND Detach();

    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int id) const;
    CWnd* GetParent() const;

    void SetWindowText(const std::wstring& text);
    std::wstring GetWindowText() const;
    int GetWindowTextLength() const;
    void SetDlgItemText(int id, const std::wstring& text);
    std::wstring GetDlgItemText(int id) const;

    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;

    // Places and sizes in pixels: a child's relative to its parent's client
    // area, a top-level window's on the screen.
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void MoveWindow(const RECT& rect, BOOL repaint = TRUE);
    void GetWindowRect(RECT* rect) const;
    void GetClientRect(RECT* rect) const;

    void SetFont(CFont* font, BOOL redraw = TRUE);
    // The window's font (the dialog's unless one was set).
    LOGFONTW GetFont() const;

    // The program moves the focus: no notification.
    CWnd* SetFocus();
    static CWnd* GetFocus();

    void CheckDlgButton(int id, UINT check);
    UINT IsDlgButtonChecked(int id) const;

    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, void* unused = nullptr);
    BOOL KillTimer(UINT_PTR id);

    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Calls the window's handler at once (the framework's own notifications
    // and the program's direct requests).
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // Scroll bar of a control that has one (the property grid, the rich
    // edit): range 0 to 0 when it shows no bar.
    void GetScrollRange(int bar, int* minPos, int* maxPos) const;
    int GetScrollPos(int bar) const;

    CMenu* GetSystemMenu(BOOL revert);
    void SetIcon(int iconId, BOOL big);
    int GetIcon(BOOL big) const;
    void Invalidate(BOOL erase = TRUE) {}
    void UpdateWindow() {}

    // Every message read for the window, before it is dispatched; TRUE
    // takes it.
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual BOOL DestroyWindow();
    // Handles a message: the class's maps first, else the window kind's own
    // handling.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    // The window kind's own handling of the message being processed.
    LRESULT Default();
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void PostNcDestroy() {}
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnClose();

private:
    UINT m_currentMessage = 0;
    WPARAM m_currentWParam = 0;
    LPARAM m_currentLParam = 0;
    std::unique_ptr<CMenu> m_systemMenu;
};

constexpr int SB_VERT = 1;
