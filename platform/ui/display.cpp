/*
 * Decides whether dialogs can be drawn: DISPLAY must be set and not empty, and an opener must be
 * registered, before that opener is called to give the final answer.
 */
#include "platform/ui/display.h"

#include <cstdio>
#include <cstdlib>

namespace ui {

namespace {
DrawingLayerOpener g_opener = nullptr;
}  // namespace

void SetDrawingLayerOpener(DrawingLayerOpener opener) { g_opener = opener; }

bool TryOpenDisplay() {
    const char* display = std::getenv("DISPLAY");
    const bool hasDisplay = display && *display;
    return hasDisplay && g_opener && g_opener();
}

bool OpenDisplayForDialogs() {
    if (TryOpenDisplay()) return true;
    std::fprintf(stderr, "%s\n", kNoDisplayLine);
    std::fflush(stderr);
    return false;
}

}  // namespace ui
