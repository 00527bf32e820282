// The drawing layer's place in the framework. Headless there is none: the
// windows keep their state and nothing is drawn. A drawing layer mirrors
// the state of the shown windows into a toolkit's widgets and feeds the
// operator's actions back as the same messages the tests post.
#pragma once

#include "platform/ui/defs.h"

namespace ui {

class Presenter {
public:
    virtual ~Presenter() = default;
    // A top-level window and its controls exist and are initialised.
    virtual void Shown(HWND window) = 0;
    // The state of a window changed (text, place, items, value ...), or a
    // page or sheet was made inside a shown window.
    virtual void Changed(HWND window) = 0;
    // The window is about to go (any window: a top-level one, a page, a
    // control), its children before it.
    virtual void Destroyed(HWND window) = 0;
    // Handles the toolkit's waiting events without waiting for any.
    virtual void ProcessEvents() = 0;
    // The longest a message loop of the drawing thread may wait for its
    // queue before it looks at the toolkit's events again (ms).
    virtual DWORD LongestWait() const = 0;
    // The thread that draws.
    virtual DWORD DrawingThread() const = 0;
};

// The drawing layer in use, or null (headless).
Presenter* CurrentPresenter();
void SetPresenter(Presenter* presenter);

}  // namespace ui
