// How device operations report to the front ends: one posted message to
// every registered dialog. The broadcast also keeps the exit code: while no
// standard main dialog is registered, every failure it carries becomes
// g_dwErrorCode, so a run returns its last reported failure.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "config/status_window.h"
#include "platform/win_types.h"

// The registered dialogs, null when not in use. The application shell sets
// them before the worker starts; the broadcast posts to them in this order.
extern std::atomic<IStatusWindow*> g_pMainDlg;       // standard main dialog
extern std::atomic<IStatusWindow*> g_pHubTestDlg;    // hub-test dialog
extern std::atomic<IStatusWindow*> g_pScalarUpDlg;   // scaler-update dialog
extern std::atomic<IStatusWindow*> g_pCusDlg;        // customer main dialog
extern std::atomic<IStatusWindow*> g_pDownLoadDlg;   // two-PD download dialog

// Posts the message to every registered dialog; never waits, callable from
// any thread. A dialog that is not there or whose post fails is skipped.
// While g_pMainDlg is null, the status id of WM_SHOW_ERROR and of
// WM_SHOW_ERROR_KEEP becomes g_dwErrorCode. The heap-text messages are not
// broadcast, since every receiver would free the text: WM_SHOW_TEXT and
// WM_HUBTEST_TEXT take the heap text in wParam (a std::wstring made with
// new, or null for none) and hand it on as PostShowText and PostHubTestText
// do, to the customer dialog or the hub-test dialog alone; when that post
// fails the text is freed here.
void BroadcastStatus(UINT msg, WPARAM wParam, LPARAM lParam);
// The failures (WM_SHOW_ERROR, WM_SHOW_ERROR_KEEP) the calling thread has
// broadcast so far: an operation compares two counts to know whether a
// step it ran reported its own failure.
unsigned long FailureBroadcastCount();

// Hands a copy of the text to the hub-test dialog alone (WM_HUBTEST_TEXT).
// Once posted, the dialog owns the copy and frees it when it reads it; a copy
// still queued when the dialog's window is destroyed or its thread ends is
// freed by the queue. When there is no hub-test dialog or the post fails, the
// copy is freed here. True when posted.
bool PostHubTestText(const std::wstring& text);

// The same for the customer dialog alone (WM_SHOW_TEXT).
bool PostShowText(const std::wstring& text);

// For the receiving dialog: takes ownership of the text that a
// WM_HUBTEST_TEXT or WM_SHOW_TEXT message carries in its wParam.
std::unique_ptr<std::wstring> TakePostedText(WPARAM wParam);
