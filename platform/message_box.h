// Message boxes. With no display nothing waits for an operator: the box's
// caption and text go to standard error and the call returns the box's
// default button at once. The window framework takes this over when it
// draws real boxes.
#pragma once

#include "platform/win_types.h"

// Buttons (the low four bits of the type).
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
constexpr UINT MB_YESNOCANCEL = 0x3;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_RETRYCANCEL = 0x5;
constexpr UINT MB_CANCELTRYCONTINUE = 0x6;
constexpr UINT MB_TYPEMASK = 0xF;

// Which button is the default one.
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFBUTTON4 = 0x300;
constexpr UINT MB_DEFMASK = 0xF00;

// Answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;
constexpr int IDTRYAGAIN = 10;
constexpr int IDCONTINUE = 11;

// Returns the default button of the box, or 0 with ERROR_INVALID_PARAMETER
// for an unknown set of buttons. A null caption reads "Error", as on
// Windows; a null text is an empty one.
int MessageBoxW(HWND hwnd, LPCWSTR text, LPCWSTR caption, UINT type);

namespace platform {

// The box without a display: caption and text to standard error, the
// default button as the answer (0 for an unknown set of buttons).
int PrintMessageBox(HWND hwnd, LPCWSTR text, LPCWSTR caption, UINT type);

// From now on MessageBoxW asks this handler (the window framework's modal
// services) once it has checked the type; null goes back to printing.
using MessageBoxHandler = int (*)(HWND hwnd, LPCWSTR text, LPCWSTR caption, UINT type);
void SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace platform
