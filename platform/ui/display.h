// The display check of the dialog path. The dialogs are drawn only when the
// program has a drawing layer and it can open the display; then the UI
// thread serves the toolkit and the platform queue, and virtual time is
// paced to real time, since a person is watching.
#pragma once

namespace ui {

constexpr const char* kNoDisplayLine =
    "cabraflux: no display to show the window on; the command line works without one (cabraflux -?)";

// Opens the display and installs the drawing layer and its services; false
// when there is no display or it cannot be opened.
using DrawingLayerOpener = bool (*)();
void SetDrawingLayerOpener(DrawingLayerOpener opener);

// For the dialog path: true when the windows will be drawn; else prints
// kNoDisplayLine to standard error and returns false (the caller exits
// with status 1).
bool OpenDisplayForDialogs();
// The same without the line: for a run that can go on headless.
bool TryOpenDisplay();

}  // namespace ui
