#include "config/status_broadcast.h"

#include "config/messages.h"
#include "config/shell_globals.h"
#include "platform/window_messages.h"

std::atomic<IStatusWindow*> g_pMainDlg{nullptr};
std::atomic<IStatusWindow*> g_pHubTestDlg{nullptr};
std::atomic<IStatusWindow*> g_pScalarUpDlg{nullptr};
std::atomic<IStatusWindow*> g_pCusDlg{nullptr};
std::atomic<IStatusWindow*> g_pDownLoadDlg{nullptr};

namespace {

// A dialog object without a window yet counts as a failed post: a null
// handle would post to the calling thread instead.
bool PostTo(IStatusWindow* window, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!window) return false;
    HWND hwnd = window->GetSafeHwnd();
    if (!hwnd) return false;
    return PostMessageW(hwnd, msg, wParam, lParam) != FALSE;
}

bool IsFailure(UINT msg) { return msg == WM_SHOW_ERROR || msg == WM_SHOW_ERROR_KEEP; }

bool CarriesHeapText(UINT msg) { return msg == WM_SHOW_TEXT || msg == WM_HUBTEST_TEXT; }

// A text that was posted but never read (its dialog's window or thread went
// first) is freed by the queue that discards it.
void FreeUnreadText(WPARAM wParam, LPARAM) { TakePostedText(wParam); }

void RegisterTextDisposers() {
    static const bool registered = [] {
        platform::SetQueuedMessageDisposer(WM_SHOW_TEXT, &FreeUnreadText);
        platform::SetQueuedMessageDisposer(WM_HUBTEST_TEXT, &FreeUnreadText);
        return true;
    }();
    (void)registered;
}

bool PostText(const std::atomic<IStatusWindow*>& dialog, UINT msg, const std::wstring& text) {
    RegisterTextDisposers();
    auto copy = std::make_unique<std::wstring>(text);
    if (!PostTo(dialog.load(), msg, reinterpret_cast<WPARAM>(copy.get()), 0)) return false;
    copy.release();  // the dialog frees it now, or its queue if it goes unread
    return true;
}

}  // namespace

void BroadcastStatus(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (CarriesHeapText(msg)) return;
    if (IStatusWindow* mainDlg = g_pMainDlg.load()) {
        PostTo(mainDlg, msg, wParam, lParam);
    } else if (IsFailure(msg)) {
        g_dwErrorCode = static_cast<DWORD>(wParam);
    }
    PostTo(g_pHubTestDlg.load(), msg, wParam, lParam);
    PostTo(g_pScalarUpDlg.load(), msg, wParam, lParam);
    PostTo(g_pCusDlg.load(), msg, wParam, lParam);
    PostTo(g_pDownLoadDlg.load(), msg, wParam, lParam);
}

bool PostHubTestText(const std::wstring& text) { return PostText(g_pHubTestDlg, WM_HUBTEST_TEXT, text); }

bool PostShowText(const std::wstring& text) { return PostText(g_pCusDlg, WM_SHOW_TEXT, text); }

std::unique_ptr<std::wstring> TakePostedText(WPARAM wParam) {
    return std::unique_ptr<std::wstring>(reinterpret_cast<std::wstring*>(wParam));
}
