/*
 * Turns JSON text into a DialogTemplate, stopping at the first fault it meets. ParseDialogTemplate
 * parses the text and hands it to ReadDialog, which reads the dialog's own fields and then passes
 * each control to ReadControl. The small readers they share check type and range and throw
 * Refusal, which ParseDialogTemplate turns into an error text. FindDialogTemplate puts a locked
 * cache in front of this for the built-in texts.
 */
#include "platform/ui/dialog_template.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/utf.h"
#include "resources/dialog_templates.h"

namespace ui {

namespace {

using nlohmann::json;

struct NamedValue {
    const char* name;
    DWORD value;
};

// Style accepts only the names in this table, so a style must be added here before a template can
// use it.
constexpr NamedValue kStyles[] = {
    {"WS_VISIBLE", WS_VISIBLE},         {"WS_DISABLED", WS_DISABLED},
    {"WS_SYSMENU", WS_SYSMENU},         {"WS_VSCROLL", WS_VSCROLL},
    {"WS_TABSTOP", WS_TABSTOP},         {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
    {"BS_PUSHLIKE", BS_PUSHLIKE},       {"ES_MULTILINE", ES_MULTILINE},
    {"ES_READONLY", ES_READONLY},       {"ES_WANTRETURN", ES_WANTRETURN},
    {"ES_NUMBER", ES_NUMBER},
};

struct NamedKind {
    const char* name;
    ControlKind kind;
};

// Names are matched exactly, case included, so "button" is read and "Button" is refused. A new
// ControlKind needs a row here before a template can ask for it.
constexpr NamedKind kKinds[] = {
    {"static", ControlKind::Static},       {"icon", ControlKind::Icon},
    {"bitmap", ControlKind::Bitmap},       {"group", ControlKind::GroupBox},
    {"button", ControlKind::Button},       {"check", ControlKind::CheckBox},
    {"radio", ControlKind::RadioButton},   {"edit", ControlKind::Edit},
    {"combo", ControlKind::ComboBox},      {"list", ControlKind::ListBox},
    {"progress", ControlKind::Progress},   {"richedit", ControlKind::RichEdit},
    {"propertygrid", ControlKind::PropertyGrid},
};

// Carries the reason from a reader up to ParseDialogTemplate. It does not derive from
// std::exception, so a handler for that type would not catch it.
struct Refusal {
    std::string why;
};

std::wstring Text(const json& value, const char* what) {
    if (!value.is_string()) throw Refusal{std::string(what) + " must be a text"};
    return platform::Utf8ToWide(value.get<std::string>());
}

// Template numbers are 16-bit, as in a dialog resource.
LONG Number(const json& value, const char* what) {
    // A number written as 12.0 is held as floating point by the parser and is refused, although
    // its value is whole.
    if (!value.is_number_integer()) throw Refusal{std::string(what) + " must be a whole number"};
    long long v = value.get<long long>();
    if (v < -32768 || v > 32767) throw Refusal{std::string(what) + " is out of range"};
    return static_cast<LONG>(v);
}

DWORD Style(const json& value, const std::string& where) {
    // Callers pass null for an absent style, which means no style bits.
    if (value.is_null()) return 0;
    if (!value.is_array()) throw Refusal{where + ": style must be a list of style names"};
    DWORD style = 0;
    // The values are combined with OR, so the order of the names does not matter and a repeated
    // name changes nothing.
    for (const json& name : value) {
        if (!name.is_string()) throw Refusal{where + ": style must be a list of style names"};
        bool known = false;
        for (const NamedValue& s : kStyles)
            if (name.get<std::string>() == s.name) style |= s.value, known = true;
        if (!known) throw Refusal{where + ": unknown style \"" + name.get<std::string>() + "\""};
    }
    return style;
}

ControlKind Kind(const json& value, const std::string& where) {
    // A value that is not a string skips the search and ends in the same refusal as an unknown
    // name.
    if (value.is_string())
        for (const NamedKind& k : kKinds)
            if (value.get<std::string>() == k.name) return k.kind;
    throw Refusal{where + ": unknown control kind " + value.dump()};
}

RECT Rect(const json& value, const std::string& where) {
    if (!value.is_array() || value.size() != 4)
        throw Refusal{where + ": rect must be [x, y, width, height]"};
    LONG x = Number(value[0], "x"), y = Number(value[1], "y");
    LONG w = Number(value[2], "width"), h = Number(value[3], "height");
    if (w < 0 || h < 0) throw Refusal{where + ": a negative width or height"};
    // Converts width and height to edges: [10, 20, 50, 14] becomes left 10, top 20, right 60,
    // bottom 34. Number's limits keep each sum at 65534 or less, so it cannot overflow a LONG.
    return RECT{x, y, x + w, y + h};
}

// The result refers into `object`, which must outlive it.
const json& Field(const json& object, const char* name, const std::string& where) {
    auto it = object.find(name);
    if (it == object.end()) throw Refusal{where + ": \"" + name + "\" is missing"};
    return *it;
}

ControlTemplate ReadControl(const json& c, std::size_t index, const SIZE& dialogSize) {
    // Errors name the control by its position until its id has been read, and by the id from then
    // on. A control without an id keeps IDC_STATIC.
    std::string where = "control " + std::to_string(index);
    if (!c.is_object()) throw Refusal{where + " must be an object"};
    ControlTemplate control;
    if (c.contains("id")) control.id = static_cast<int>(Number(c["id"], "id"));
    where = "control " + std::to_string(control.id);
    control.kind = Kind(Field(c, "kind", where), where);
    if (c.contains("text")) control.text = Text(c["text"], "text");
    control.rect = Rect(Field(c, "rect", where), where);
    control.style = Style(c.value("style", json()), where);
    // Items are kept whatever the control's kind.
    if (c.contains("items")) {
        if (!c["items"].is_array()) throw Refusal{where + ": items must be a list of texts"};
        for (const json& item : c["items"]) control.items.push_back(Text(item, "an item"));
    }
    const RECT& r = control.rect;
    // Touching the edge is allowed: in a dialog 200 wide, x 150 with width 50 gives right 200 and
    // passes, while width 51 is refused.
    if (r.left < 0 || r.top < 0 || r.right > dialogSize.cx || r.bottom > dialogSize.cy)
        throw Refusal{where + " reaches outside its dialog"};
    return control;
}

DialogTemplate ReadDialog(const json& d) {
    if (!d.is_object()) throw Refusal{"a template must be a JSON object"};
    DialogTemplate dialog;
    dialog.id = static_cast<int>(Number(Field(d, "id", "dialog"), "id"));
    dialog.caption = Text(Field(d, "caption", "dialog"), "caption");
    // The size has to be read before the controls, because ReadControl checks each rectangle
    // against it.
    const json& size = Field(d, "size", "dialog");
    if (!size.is_array() || size.size() != 2) throw Refusal{"size must be [width, height]"};
    dialog.size = SIZE{Number(size[0], "width"), Number(size[1], "height")};
    if (dialog.size.cx <= 0 || dialog.size.cy <= 0) throw Refusal{"size must be positive"};
    // Without a font the defaults of DialogTemplate stay; a font that is given must have both face
    // and points.
    if (d.contains("font")) {
        const json& font = d["font"];
        dialog.fontFace = Text(Field(font, "face", "font"), "face");
        dialog.fontPoints = static_cast<int>(Number(Field(font, "points", "font"), "points"));
    }
    dialog.style = Style(d.value("style", json()), "dialog");
    std::set<int> ids;
    const json& controls = Field(d, "controls", "dialog");
    if (!controls.is_array()) throw Refusal{"controls must be a list"};
    for (std::size_t i = 0; i < controls.size(); ++i) {
        ControlTemplate control = ReadControl(controls[i], i, dialog.size);
        // IDC_STATIC is tested first, so those controls never enter the set and may repeat.
        if (control.id != IDC_STATIC && !ids.insert(control.id).second)
            throw Refusal{"control id " + std::to_string(control.id) + " is used twice"};
        dialog.controls.push_back(std::move(control));
    }
    return dialog;
}

}  // namespace

const ControlTemplate* DialogTemplate::FindControl(int controlId) const {
    // Returns the first match, which matters for IDC_STATIC. The pointer goes into `controls` and
    // lasts only while that vector is unchanged.
    for (const ControlTemplate& c : controls)
        if (c.id == controlId) return &c;
    return nullptr;
}

TemplateResult ParseDialogTemplate(std::string_view text) {
    // The last argument turns exceptions off, so bad syntax comes back as a discarded value.
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) return {std::nullopt, "the template is not valid JSON"};
    try {
        return {ReadDialog(parsed), {}};
    } catch (const Refusal& refusal) {
        return {std::nullopt, refusal.why};
    } catch (const json::exception& e) {
        return {std::nullopt, e.what()};
    }
}

const DialogTemplate* FindDialogTemplate(int id) {
    static std::mutex mutex;
    // The map is never deleted and its nodes do not move, so returned pointers stay usable after
    // the lock is released.
    static auto* loaded = new std::map<int, std::optional<DialogTemplate>>;
    std::lock_guard lock(mutex);
    auto it = loaded->find(id);
    if (it == loaded->end()) {
        // Stays empty when there is no text or it is refused. The empty result is cached as well,
        // so a faulty template is parsed and reported once.
        std::optional<DialogTemplate> dialog;
        if (const char* text = resources::FindDialogTemplateText(id)) {
            TemplateResult result = ParseDialogTemplate(text);
            if (!result.dialog)
                std::fprintf(stderr, "cabraflux: dialog template %d: %s\n", id, result.error.c_str());
            else if (result.dialog->id != id)
                std::fprintf(stderr, "cabraflux: dialog template %d names itself %d\n", id, result.dialog->id);
            else
                dialog = std::move(result.dialog);
        }
        it = loaded->emplace(id, std::move(dialog)).first;
    }
    return it->second ? &*it->second : nullptr;
}

}  // namespace ui
