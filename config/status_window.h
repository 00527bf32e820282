// A front-end window object as the configuration layer sees it: something
// whose window handle receives posted messages. The dialogs implement it.
#pragma once

#include "platform/win_types.h"

class IStatusWindow {
public:
    // The window's handle, or null while the object has no window.
    virtual HWND GetSafeHwnd() const = 0;

protected:
    ~IStatusWindow() = default;
};
