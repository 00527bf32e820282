/*
 * Checks the dialog templates as data: the built-in ones against a table of expected controls, and
 * ParseDialogTemplate against JSON texts it must refuse. FindDialogTemplate looks a template up by
 * id and gives null for one it does not have; the parser returns either a dialog or an error text.
 * The last two tests join the templates to CDialog: running without one, and turning dialog units
 * into pixels.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/dialog_template.h"

namespace {

using ui::ControlKind;

// `rect` holds corners, left, top, right and bottom, unlike the JSON, which gives position and
// size: the broken [95, 1, 10, 10] ends at 105 in a dialog 100 wide.
struct ControlCase {
    int dialog;
    int id;
    ControlKind kind;
    const wchar_t* text;
    RECT rect;  // dialog units
};

// The built-in templates hold the values their dialogs are specified with.
const ControlCase kControls[] = {
    {100, 1000, ControlKind::Static, L"Vantorq, Version 1.0", {40, 22, 200, 30}},
    {100, 1, ControlKind::Button, L"OK", {243, 7, 293, 21}},
    {100, 1001, ControlKind::Edit, L"", {7, 50, 293, 143}},
    {377, 1811, ControlKind::Edit, L"", {67, 22, 102, 35}},
    {377, 1775, ControlKind::Button, L"OK", {31, 45, 81, 59}},
    {377, 1812, ControlKind::Button, L"Cancel", {87, 45, 137, 59}},
    {9000, 9009, ControlKind::PropertyGrid, L"", {7, 71, 157, 171}},
};

TEST(DialogTemplates, BuiltInTemplatesLoadAsGiven) {
    const ui::DialogTemplate* about = ui::FindDialogTemplate(100);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->caption, L"About Vantorq");
    EXPECT_EQ(about->size.cx, 300);
    EXPECT_EQ(about->size.cy, 150);
    const ui::DialogTemplate* prompt = ui::FindDialogTemplate(377);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->caption, L"Please input flash size");
    EXPECT_EQ(prompt->size.cx, 171);
    EXPECT_EQ(prompt->size.cy, 78);
    ASSERT_NE(ui::FindDialogTemplate(9000), nullptr);
    EXPECT_EQ(ui::FindDialogTemplate(9000)->FindControl(9006)->items.size(), 4u);

    for (std::size_t i = 0; i < std::size(kControls); ++i) {
        const ControlCase& c = kControls[i];
        SCOPED_TRACE(i);
        // The lookup of the dialog is not checked here, because 100, 377 and 9000 were asserted
        // above. A row for another dialog needs its own assertion first.
        const ui::ControlTemplate* control = ui::FindDialogTemplate(c.dialog)->FindControl(c.id);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->kind, c.kind);
        EXPECT_EQ(control->text, c.text);
        // RECT has no operator==, so the sides are compared one by one, which also tells which one
        // is wrong.
        EXPECT_EQ(control->rect.left, c.rect.left);
        EXPECT_EQ(control->rect.top, c.rect.top);
        EXPECT_EQ(control->rect.right, c.rect.right);
        EXPECT_EQ(control->rect.bottom, c.rect.bottom);
    }
}

TEST(DialogTemplates, UnknownIdsHaveNoTemplate) {
    EXPECT_EQ(ui::FindDialogTemplate(0), nullptr);
    EXPECT_EQ(ui::FindDialogTemplate(101), nullptr);
}

// `reason` is searched for inside the error, so the parser may word the rest freely but must keep
// this part.
struct BrokenCase {
    const char* json;
    const char* reason;  // a part of the refusal
};

// Each text differs from a good template in one point.
const BrokenCase kBroken[] = {
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "edit", "rect": [1, 1, 10, 10]}, {"id": 5, "kind": "button", "rect": [20, 1, 10, 10]}]})",
     "used twice"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "edit", "rect": [95, 1, 10, 10]}]})",
     "outside"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "edit", "rect": [1, 45, 10, 10]}]})",
     "outside"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "edit", "rect": [-1, 1, 10, 10]}]})",
     "outside"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "slider", "rect": [1, 1, 10, 10]}]})",
     "unknown control kind"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "edit", "rect": [1, 1, 10, 10], "style": ["ES_FANCY"]}]})",
     "unknown style"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [{"id": 5, "kind": "edit"}]})", "\"rect\" is missing"},
    {R"({"id": 1, "size": [100, 50], "controls": []})", "\"caption\" is missing"},
    {R"({"id": 1, "caption": "A", "size": [0, 50], "controls": []})", "positive"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [
        {"id": 5, "kind": "edit", "rect": [1, 1, 100000, 10]}]})",
     "out of range"},
    {R"({"id": 1, "caption": "A", "size": [100, 50], "controls": [)", "not valid JSON"},
    {R"([1, 2])", "JSON object"},
};

TEST(DialogTemplates, BrokenTemplatesAreRefusedWithTheirReason) {
    for (std::size_t i = 0; i < std::size(kBroken); ++i) {
        SCOPED_TRACE(i);
        ui::TemplateResult result = ui::ParseDialogTemplate(kBroken[i].json);
        // A refusal gives no dialog at all, not one with the bad control left out.
        EXPECT_FALSE(result.dialog.has_value());
        EXPECT_NE(result.error.find(kBroken[i].reason), std::string::npos) << result.error;
    }
}

TEST(DialogTemplates, UnnamedStaticsMayShareTheirId) {
    // Neither control has an id, and two without one do not clash, unlike the two that share id 5
    // in kBroken.
    ui::TemplateResult result = ui::ParseDialogTemplate(R"({"id": 1, "caption": "A", "size": [100, 50],
        "controls": [{"kind": "static", "text": "a", "rect": [1, 1, 10, 8]},
                     {"kind": "static", "text": "b", "rect": [1, 10, 10, 8]}]})");
    ASSERT_TRUE(result.dialog.has_value()) << result.error;
    EXPECT_EQ(result.dialog->controls.size(), 2u);
}

TEST(DialogTemplates, ADialogWithoutTemplateDoesNotRun) {
    CDialog dialog(4242);
    // No template has the id 4242, so DoModal gives -1, which is neither IDOK nor IDCANCEL, and
    // makes no window.
    EXPECT_EQ(dialog.DoModal(), -1);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
}

TEST(DialogTemplates, DialogUnitsUseBaseUnitsSixByThirteen) {
    CDialog dialog(100);
    // Four units across make one base width of 6 pixels, eight down one base height of 13: x 4
    // becomes 4 * 6 / 4 = 6 and y 16 becomes 16 * 13 / 8 = 26. The dialog is not shown, so the
    // mapping must work without a window.
    RECT r{4, 8, 8, 16};
    dialog.MapDialogRect(&r);
    EXPECT_EQ(r.left, 6);
    EXPECT_EQ(r.top, 13);
    EXPECT_EQ(r.right, 12);
    EXPECT_EQ(r.bottom, 26);
}

}  // namespace
