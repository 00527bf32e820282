/*
 * Imitates an operator by posting messages to windows, so each action takes effect when the
 * receiving thread reads its queue, in the order posted. Text and grid input travel as heap
 * objects in lParam. Such an object is freed once: by the sender if the post fails, by
 * FreeOperatorPayload after handling, or by the queue's disposer if it is never read.
 */
#include "platform/ui/operator.h"

#include "platform/ui/window_state.h"

namespace ui {

namespace {

void DisposeText(WPARAM, LPARAM lParam) { delete reinterpret_cast<std::wstring*>(lParam); }
void DisposeGridInput(WPARAM, LPARAM lParam) { delete reinterpret_cast<GridInput*>(lParam); }

// Heap payloads that a window's end leaves unread are freed by its queue;
// a read one is freed after its handling.
void SetDisposers() {
    static bool set = [] {
        platform::SetQueuedMessageDisposer(WM_UI_PASTE, &DisposeText);
        platform::SetQueuedMessageDisposer(WM_UI_SET_TEXT, &DisposeText);
        platform::SetQueuedMessageDisposer(WM_UI_GRID_EDIT, &DisposeGridInput);
        platform::SetQueuedMessageDisposer(WM_UI_GRID_PICK, &DisposeGridInput);
        return true;
    }();
    (void)set;
}

}  // namespace

// The reader of a payload message frees it once its window handled it.
void FreeOperatorPayload(const MSG& msg) {
    // Must agree with SetDisposers on which messages carry a payload and of what type; a new
    // payload message belongs in both.
    switch (msg.message) {
    case WM_UI_PASTE:
    case WM_UI_SET_TEXT: DisposeText(msg.wParam, msg.lParam); break;
    case WM_UI_GRID_EDIT:
    case WM_UI_GRID_PICK: DisposeGridInput(msg.wParam, msg.lParam); break;
    default: break;
    }
}

namespace op {

void Click(HWND control) { PostMessageW(control, BM_CLICK, 0, 0); }

void Focus(HWND control) { PostMessageW(control, WM_UI_FOCUS, 0, 0); }

// Focus is posted first so that it is handled before the characters. "abc" makes four messages:
// one for focus and three WM_CHAR.
void Type(HWND edit, const std::wstring& text) {
    Focus(edit);
    for (wchar_t c : text) PostMessageW(edit, WM_CHAR, static_cast<WPARAM>(c), 0);
}

void Paste(HWND edit, const std::wstring& text) {
    // Registered before posting, so that the queue can free the payload if the window ends first.
    SetDisposers();
    Focus(edit);
    auto* payload = new std::wstring(text);
    if (!PostMessageW(edit, WM_UI_PASTE, 0, reinterpret_cast<LPARAM>(payload))) delete payload;
}

void Key(UINT virtualKey, DWORD threadId) {
    // With no thread given, the key goes to the calling thread's own queue, addressed to no
    // window.
    if (threadId == 0) PostMessageW(nullptr, WM_KEYDOWN, virtualKey, 0);
    else PostThreadMessageW(threadId, WM_KEYDOWN, virtualKey, 0);
}

void CloseBox(HWND dialog) { PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

void SystemMenu(HWND dialog, UINT command) { PostMessageW(dialog, WM_SYSCOMMAND, command, 0); }

void Pick(HWND combo, int index) { PostMessageW(combo, WM_UI_PICK, static_cast<WPARAM>(index), 0); }

void EditGridValue(HWND grid, CMFCPropertyGridProperty* property, const std::wstring& text) {
    SetDisposers();
    // An edit carries the text and -1 in place of an option; PickGridOption carries the option and
    // an empty text.
    auto* input = new GridInput{property, text, -1};
    if (!PostMessageW(grid, WM_UI_GRID_EDIT, 0, reinterpret_cast<LPARAM>(input))) delete input;
}

void PickGridOption(HWND grid, CMFCPropertyGridProperty* property, int option) {
    SetDisposers();
    auto* input = new GridInput{property, L"", option};
    if (!PostMessageW(grid, WM_UI_GRID_PICK, 0, reinterpret_cast<LPARAM>(input))) delete input;
}

void Hover(HWND control) { PostMessageW(control, WM_MOUSEMOVE, 0, 0); }

}  // namespace op

}  // namespace ui
