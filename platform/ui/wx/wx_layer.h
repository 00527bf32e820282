// The drawing layer: the framework's windows drawn with wxWidgets. The
// headless framework keeps every state; this layer mirrors the shown
// windows into widgets and turns the operator's actions on them into the
// framework's operator messages. Only this folder sees the toolkit.
#pragma once

#include <string>

#include "platform/ui/defs.h"

namespace ui::wxlayer {

struct Options {
    // Pace virtual time to real time: a person is watching. Tests under a
    // virtual display keep the clock jumping.
    bool pacedToRealTime = true;
};

// Opens the display (DISPLAY) and makes the calling thread the drawing
// thread: installs the presenter and the drawn modal services. False, with
// nothing installed, when the display cannot be opened.
bool Open(const Options& options = {});
// Takes the layer down again (the windows must be gone).
void Close();
// Makes the display check of the dialog path open this layer.
void RegisterWithDisplayCheck();

// Draws the shown top-level window now and saves what the screen shows of
// it as a PNG file. False when the window is not shown or the file cannot
// be written.
bool SaveScreenshot(HWND window, const std::string& path);
// The pixel size of a shown top-level window's client area.
SIZE ShownSize(HWND window);

// What a saved screenshot shows, for checks that must not depend on the
// exact pixels: its size, how many colours it has, its most common colour
// (the background) and how many pixels of a rectangle differ from it.
struct ImageFacts {
    int width = 0;
    int height = 0;
    int colours = 0;
    COLORREF background = 0;
};
ImageFacts ReadImageFacts(const std::string& path);
int PixelsUnlikeBackground(const std::string& path, const RECT& rect);
// How many pixels of a rectangle are within `tolerance` of the colour in
// each of red, green and blue (anti-aliased text keeps few exact pixels).
int PixelsNearColour(const std::string& path, const RECT& rect, COLORREF colour, int tolerance);

}  // namespace ui::wxlayer
