// The dialog templates built into the program, as the JSON texts of
// resources/dialogs/ (the window framework reads them).
#pragma once

namespace resources {

// The template text of a dialog id, or null when the program has none.
const char* FindDialogTemplateText(int id);

}  // namespace resources
