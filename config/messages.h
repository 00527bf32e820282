// The window messages the engine and the front ends exchange. All of them
// are posted, never sent, so a device operation never waits for a dialog.
//
// Most of them travel through BroadcastStatus to every registered dialog.
// The two that carry a heap text (WM_SHOW_TEXT, WM_HUBTEST_TEXT) go to one
// dialog only, through their own senders: a text handed to several windows
// would be freed several times. The receiver frees the text it reads; one
// that is never read (the window or its thread goes first) is freed by the
// queue that discards it.
#pragma once

#include "platform/window_messages.h"

// The worker has prepared the device a dialog asked it to open.
constexpr UINT WM_DEVICE_READY = WM_USER + 0x11;      // 0x411
// The worker thread ends.
constexpr UINT WM_THREAD_EXIT = WM_USER + 0x12;       // 0x412
// wParam: share of the work done, 0 to 100.
constexpr UINT WM_UPDATE_PROGRESS = WM_USER + 0x13;   // 0x413
// wParam: status string id of the failure; lParam: 0 or a 16-bit value
// that belongs to the text (a firmware version).
constexpr UINT WM_SHOW_ERROR = WM_USER + 0x14;        // 0x414
// As WM_SHOW_ERROR, but the receiving dialog stays locked afterwards.
constexpr UINT WM_SHOW_ERROR_KEEP = WM_USER + 0x15;   // 0x415
// wParam: status string id of the success.
constexpr UINT WM_SHOW_SUCCESS = WM_USER + 0x16;      // 0x416
// wParam: status string id; lParam: a value that belongs to the text.
constexpr UINT WM_SHOW_INFO = WM_USER + 0x18;         // 0x418
// wParam: a std::wstring* made by the sender; the customer dialog, its only
// receiver, frees it (see PostShowText).
constexpr UINT WM_SHOW_TEXT = WM_USER + 0x19;         // 0x419
// wParam: 1 when the loaded file image passed the chip class's check, else 0.
constexpr UINT WM_FILE_LOADED = WM_USER + 0x1A;       // 0x41A
// wParam: 1 when the device image passed the chip class's check, else 0.
constexpr UINT WM_DATA_CHANGED = WM_USER + 0x1B;      // 0x41B
// wParam: status string id; lParam: a value that belongs to the text.
constexpr UINT WM_SHOW_STATUS = WM_USER + 0x1C;       // 0x41C
// wParam: status string id (41754 "Firmware Update Succeed.").
constexpr UINT WM_UPDATE_DONE = WM_USER + 0x1D;       // 0x41D
// wParam: a std::wstring* made by the sender; the hub-test dialog, its only
// receiver, frees it (see PostHubTestText).
constexpr UINT WM_HUBTEST_TEXT = WM_USER + 242;       // 0x4F2
// To the customer dialog: copy the file image over the device image. The
// PDO editor posts it with (0, 0) when it is cancelled.
constexpr UINT WM_COPY_FILE_IMAGE = WM_USER + 255;    // 0x4FF
