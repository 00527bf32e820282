/*
 * Keeps a grid's contents as a two-level tree, groups owning value items, in a model attached to
 * the grid's window state. Grid calls look the model up by window handle, change it and report
 * through ui::StateChanged. A property reports through the grid handle it received on joining the
 * tree, and only when that handle leads to a window state. The model also holds bare pointers to
 * the selected and the edited item, which must not outlive the groups.
 */
#include "platform/ui/property_grid.h"

#include <algorithm>

#include "platform/ui/window_state.h"

using ui::FindWindowState;
using ui::WindowState;

namespace {
WindowState* Kind(HWND hwnd) { return FindWindowState(hwnd); }
}  // namespace

// ---- The property grid ----

CMFCPropertyGridProperty::CMFCPropertyGridProperty(const std::wstring& groupName, DWORD_PTR data)
    : m_group(true), m_name(groupName), m_data(data) {}

CMFCPropertyGridProperty::CMFCPropertyGridProperty(const std::wstring& name, const std::wstring& value,
                                                   const std::wstring& description, DWORD_PTR data)
    : m_group(false), m_name(name), m_value(value), m_description(description), m_data(data) {}

CMFCPropertyGridProperty::~CMFCPropertyGridProperty() = default;

HWND CMFCPropertyGridProperty::GridWindow() const { return m_grid; }

// Hands the handle down to the items as well, so a group filled before AddProperty ends up with
// its whole subtree pointing at the grid. SetCurSel and Changed both rely on that.
void CMFCPropertyGridProperty::SetGrid(HWND grid) {
    m_grid = grid;
    for (auto& item : m_items) item->SetGrid(grid);
}

void CMFCPropertyGridProperty::Changed() const {
    if (WindowState* s = Kind(m_grid)) ui::StateChanged(*s);
}

BOOL CMFCPropertyGridProperty::AddSubItem(CMFCPropertyGridProperty* item) {
    // An item that already has a parent is owned there, and a second owner would delete it twice.
    // Groups are refused as items, which keeps the tree two levels deep. On FALSE the caller still
    // owns the item.
    if (!item || !m_group || item->m_parent || item->m_group) return FALSE;
    item->m_parent = this;
    // Null while the group itself is in no grid; AddProperty then sets the handle later.
    item->SetGrid(m_grid);
    m_items.emplace_back(item);
    Changed();
    return TRUE;
}

CMFCPropertyGridProperty* CMFCPropertyGridProperty::GetSubItem(int index) const {
    if (index < 0 || index >= static_cast<int>(m_items.size())) return nullptr;
    return m_items[static_cast<std::size_t>(index)].get();
}

void CMFCPropertyGridProperty::SetName(const std::wstring& name) {
    m_name = name;
    Changed();
}

void CMFCPropertyGridProperty::SetValue(const std::wstring& value) {
    m_value = value;
    Changed();
}

void CMFCPropertyGridProperty::SetDescription(const std::wstring& description) {
    m_description = description;
    Changed();
}

BOOL CMFCPropertyGridProperty::AddOption(const std::wstring& option, BOOL insertUnique) {
    // The comparison is exact, including case. With insertUnique off, a repeated option is stored
    // again.
    if (insertUnique && std::find(m_options.begin(), m_options.end(), option) != m_options.end()) return FALSE;
    m_options.push_back(option);
    Changed();
    return TRUE;
}

void CMFCPropertyGridProperty::RemoveAllOptions() {
    m_options.clear();
    Changed();
}

void CMFCPropertyGridProperty::AllowEdit(BOOL allow) {
    m_allowEdit = allow != FALSE;
    Changed();
}

void CMFCPropertyGridProperty::Show(BOOL show, BOOL) {
    m_shown = show != FALSE;
    Changed();
}

BOOL CMFCPropertyGridProperty::Enable(BOOL enable) {
    // The earlier state is returned so that a caller can put it back.
    BOOL was = m_enabled;
    m_enabled = enable != FALSE;
    Changed();
    return was;
}

void CMFCPropertyGridProperty::Expand(BOOL expand) {
    m_expanded = expand != FALSE;
    Changed();
}

void CMFCPropertyGridProperty::SetCellColor(COLORREF color) {
    m_cellColor = color;
    Changed();
}

namespace {

// Creates the model on first use and gives null for a missing window or another kind of control. A
// non-null result also proves that the window state exists, which is why callers dereference
// Kind(m_hWnd) without a test.
ui::GridModel* Grid(HWND hwnd) {
    WindowState* s = Kind(hwnd);
    if (!s || s->kind != ui::ControlKind::PropertyGrid) return nullptr;
    if (!s->grid) s->grid = std::make_unique<ui::GridModel>();
    return s->grid.get();
}

}  // namespace

void CMFCPropertyGridCtrl::RemoveAll() {
    if (ui::GridModel* g = Grid(m_hWnd)) {
        // These point at properties the groups own, so they are cleared before the groups are
        // freed.
        g->selected = g->editing = nullptr;
        g->editText.clear();
        g->groups.clear();
        g->scrollPos = 0;
        ui::StateChanged(*Kind(m_hWnd));
    }
}

int CMFCPropertyGridCtrl::AddProperty(CMFCPropertyGridProperty* group, BOOL, BOOL) {
    ui::GridModel* g = Grid(m_hWnd);
    // On -1 the group stays the caller's. A property that already sits in a group is refused
    // because that group owns it.
    if (!g || !group || group->GetParent()) return -1;
    group->SetGrid(m_hWnd);
    g->groups.emplace_back(group);
    ui::StateChanged(*Kind(m_hWnd));
    // The new group's index: the third group added gives 2.
    return static_cast<int>(g->groups.size()) - 1;
}

int CMFCPropertyGridCtrl::GetPropertyCount() const {
    ui::GridModel* g = Grid(m_hWnd);
    return g ? static_cast<int>(g->groups.size()) : 0;
}

CMFCPropertyGridProperty* CMFCPropertyGridCtrl::GetProperty(int index) const {
    ui::GridModel* g = Grid(m_hWnd);
    if (!g || index < 0 || index >= static_cast<int>(g->groups.size())) return nullptr;
    return g->groups[static_cast<std::size_t>(index)].get();
}

void CMFCPropertyGridCtrl::ExpandAll(BOOL expand) {
    if (ui::GridModel* g = Grid(m_hWnd))
        for (auto& group : g->groups) group->Expand(expand);
}

void CMFCPropertyGridCtrl::SetCurSel(CMFCPropertyGridProperty* property, BOOL) {
    ui::GridModel* g = Grid(m_hWnd);
    if (!g) return;
    // Null passes and clears the selection. A property of another grid, or of none yet, leaves the
    // selection as it was.
    if (property && property->GridWindow() != m_hWnd) return;
    g->selected = property;
    ui::StateChanged(*Kind(m_hWnd));
}

CMFCPropertyGridProperty* CMFCPropertyGridCtrl::GetCurSel() const {
    ui::GridModel* g = Grid(m_hWnd);
    return g ? g->selected : nullptr;
}

void CMFCPropertyGridCtrl::SetLeftColumnWidth(int width) {
    if (ui::GridModel* g = Grid(m_hWnd)) {
        g->nameColumnWidth = width;
        ui::StateChanged(*Kind(m_hWnd));
    }
}

int CMFCPropertyGridCtrl::GetLeftColumnWidth() const {
    ui::GridModel* g = Grid(m_hWnd);
    return g ? g->nameColumnWidth : 0;
}

void CMFCPropertyGridCtrl::EnableDescriptionArea(BOOL enable) {
    if (ui::GridModel* g = Grid(m_hWnd)) {
        g->descriptionArea = enable != FALSE;
        ui::StateChanged(*Kind(m_hWnd));
    }
}

CMFCPropertyGridProperty* CMFCPropertyGridCtrl::GetEditingProperty() const {
    ui::GridModel* g = Grid(m_hWnd);
    return g ? g->editing : nullptr;
}

std::wstring CMFCPropertyGridCtrl::GetEditText() const {
    ui::GridModel* g = Grid(m_hWnd);
    return g ? g->editText : L"";
}

