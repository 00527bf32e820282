// The front ends of the dialog path: which dialog a UI mode opens, which
// window pointer names it while it runs, and how it is made.
//
// The application shell owns the table and makes the customer dialog
// itself. The standard edition's dialogs live above the shell: each one
// registers its maker here (RegisterFrontEndMaker), so the shell opens them
// without knowing their classes. A mode whose maker is not registered says
// so on standard error and ends the run with exit code 1.
//
// This edition opens the customer dialog whatever the chip-type INI asks
// for; with CABRAFLUX_STANDARD_EDITION=1 in the environment "Customize UI"
// chooses by the table instead.
#pragma once

#include <atomic>
#include <memory>

#include "config/status_window.h"
#include "platform/ui/dialog.h"
#include "platform/win_types.h"

// The UI modes of "Customize UI" that name a front end; any other value
// opens the standard main dialog.
constexpr int UI_HUB_TEST = 2;
constexpr int UI_SCALAR_UP = 3;
constexpr int UI_CUSTOMER = 4;
constexpr int UI_PDO_CONFIG = 5;
constexpr int UI_PD_DOWNLOAD = 8;
// The table's row for every value the others do not name.
constexpr int UI_STANDARD = 0;

// A dialog made for a run: the dialog, and the window the status broadcast
// and the cancel poll reach it by (null when its row sets no pointer).
struct MadeFrontEnd {
    std::unique_ptr<CDialog> dialog;
    IStatusWindow* window = nullptr;
};

// What a maker knows of the run it makes the dialog for.
struct FrontEndRun {
    // The windows are drawn (a person is watching); else the dialog runs
    // headless.
    bool drawn = false;
};

using FrontEndMaker = MadeFrontEnd (*)(const FrontEndRun& run);

struct FrontEnd {
    int uiMode;                  // the table's row: one of the UI_ values
    const wchar_t* className;    // the dialog class the mode opens
    UINT templateId;             // its dialog template
    // The global the dialog is known by while it runs, or null.
    std::atomic<IStatusWindow*>* windowPointer;
    FrontEndMaker make;          // null while the dialog is not built
};

// The row a "Customize UI" value selects: 2, 3, 4, 5 and 8 their own, any
// other value the standard main dialog's.
const FrontEnd& SelectFrontEnd(int uiMode);

// Makes the mode's row open the dialog the maker makes. Registering a
// mode again replaces its maker. Returns true, so a registration can
// initialise a static.
bool RegisterFrontEndMaker(int uiMode, FrontEndMaker make);

// The UI mode the dialog path opens: "Customize UI" (g_nUiMode) when the
// standard edition is asked for, else the customer dialog.
bool StandardEditionAsked();
int FrontEndUiMode(int customizeUi);

// The line a mode whose dialog is not built says on standard error.
std::string NotBuiltLine(const FrontEnd& frontEnd);

// One run of the front end: made, its window pointer set, run modally
// (the run returns once the worker thread it started has ended),
// destroyed, the pointer cleared. False, with the not-built line on
// standard error, when its dialog is not built.
bool RunFrontEnd(const FrontEnd& frontEnd, const FrontEndRun& run);
