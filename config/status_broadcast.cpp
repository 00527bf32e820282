#include "config/status_broadcast.h"

#include <utility>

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

thread_local unsigned long t_failureBroadcasts = 0;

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

bool PostText(const std::atomic<IStatusWindow*>& dialog, UINT msg, std::unique_ptr<std::wstring> text) {
    RegisterTextDisposers();
    if (!PostTo(dialog.load(), msg, reinterpret_cast<WPARAM>(text.get()), 0)) return false;
    text.release();  // the dialog frees it now, or its queue if it goes unread
    return true;
}

// A heap text cannot go to several dialogs, each of which would free it: it
// goes to its one receiver, which owns it once posted; unposted, it is freed
// here.
void PassOnHeapText(UINT msg, WPARAM wParam) {
    auto text = TakePostedText(wParam);
    if (!text) return;
    PostText(msg == WM_SHOW_TEXT ? g_pCusDlg : g_pHubTestDlg, msg, std::move(text));
}

}  // namespace

void BroadcastStatus(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (CarriesHeapText(msg)) {
        PassOnHeapText(msg, wParam);
        return;
    }
    if (IsFailure(msg)) ++t_failureBroadcasts;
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

unsigned long FailureBroadcastCount() { return t_failureBroadcasts; }

bool PostHubTestText(const std::wstring& text) {
    return PostText(g_pHubTestDlg, WM_HUBTEST_TEXT, std::make_unique<std::wstring>(text));
}

bool PostShowText(const std::wstring& text) {
    return PostText(g_pCusDlg, WM_SHOW_TEXT, std::make_unique<std::wstring>(text));
}

std::unique_ptr<std::wstring> TakePostedText(WPARAM wParam) {
    return std::unique_ptr<std::wstring>(reinterpret_cast<std::wstring*>(wParam));
}
