// Dialog templates: what a dialog looks like before its code runs. Each is
// a JSON text built into the program (resources/dialogs/, one file per
// dialog): caption, size in dialog units, font, style and the controls by
// id with their kind, text, rectangle, style and a combo box's items.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/defs.h"

namespace ui {

enum class ControlKind {
    Static,
    Icon,
    Bitmap,
    GroupBox,
    Button,
    CheckBox,
    RadioButton,
    Edit,
    ComboBox,
    ListBox,
    Progress,
    RichEdit,
    PropertyGrid,
};

struct ControlTemplate {
    int id = IDC_STATIC;
    ControlKind kind = ControlKind::Static;
    std::wstring text;
    RECT rect{};  // dialog units: left, top, right, bottom
    DWORD style = 0;
    std::vector<std::wstring> items;
};

struct DialogTemplate {
    int id = 0;
    std::wstring caption;
    SIZE size{};  // dialog units
    std::wstring fontFace;
    int fontPoints = 8;
    DWORD style = 0;
    std::vector<ControlTemplate> controls;

    const ControlTemplate* FindControl(int controlId) const;
};

struct TemplateResult {
    std::optional<DialogTemplate> dialog;
    std::string error;  // why the text is not a usable template
};

// Reads a template. Refused, with the reason: text that is not JSON, a
// missing or mistyped field, an unknown kind or style, a control id used
// twice (IDC_STATIC excepted), a control reaching outside its dialog.
TemplateResult ParseDialogTemplate(std::string_view json);

// The built-in template of that id, or null when there is none. Built-in
// templates are checked when first asked for; one that does not read is a
// fault of the program, reported on standard error and taken as missing.
const DialogTemplate* FindDialogTemplate(int id);

}  // namespace ui
