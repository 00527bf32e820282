#include "platform/ui/display.h"

#include <cstdio>
#include <cstdlib>

namespace ui {

namespace {
DrawingLayerOpener g_opener = nullptr;
}  // namespace

void SetDrawingLayerOpener(DrawingLayerOpener opener) { g_opener = opener; }

bool OpenDisplayForDialogs() {
    const char* display = std::getenv("DISPLAY");
    bool hasDisplay = display && *display;
    if (hasDisplay && g_opener && g_opener()) return true;
    std::fprintf(stderr, "%s\n", kNoDisplayLine);
    std::fflush(stderr);
    return false;
}

}  // namespace ui
