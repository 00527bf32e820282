// The property grid: top-level groups holding value items, each a pick list
// (a drop-down of options, no typing) or free text. The program's changes
// raise nothing; an operator's committed edit sends the registered message
// "AFX_WM_PROPERTYCHANGED" to the grid's parent, wParam the grid's id and
// lParam the changed item.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/wnd.h"

constexpr const wchar_t* AFX_WM_PROPERTYCHANGED_NAME = L"AFX_WM_PROPERTYCHANGED";

// No colour of its own: the grid's.
constexpr COLORREF CLR_DEFAULT = 0xFF000000;

class CMFCPropertyGridProperty {
public:
    // A group.
    explicit CMFCPropertyGridProperty(const std::wstring& groupName, DWORD_PTR data = 0);
    // A value item.
    CMFCPropertyGridProperty(const std::wstring& name, const std::wstring& value,
                             const std::wstring& description, DWORD_PTR data = 0);
    virtual ~CMFCPropertyGridProperty();
    CMFCPropertyGridProperty(const CMFCPropertyGridProperty&) = delete;
    CMFCPropertyGridProperty& operator=(const CMFCPropertyGridProperty&) = delete;

    BOOL IsGroup() const { return m_group; }
    // A group takes ownership of its items.
    BOOL AddSubItem(CMFCPropertyGridProperty* item);
    int GetSubItemsCount() const { return static_cast<int>(m_items.size()); }
    CMFCPropertyGridProperty* GetSubItem(int index) const;
    CMFCPropertyGridProperty* GetParent() const { return m_parent; }

    const std::wstring& GetName() const { return m_name; }
    void SetName(const std::wstring& name);
    const std::wstring& GetValue() const { return m_value; }
    // The program's change: no notification.
    void SetValue(const std::wstring& value);
    const std::wstring& GetDescription() const { return m_description; }
    void SetDescription(const std::wstring& description);
    DWORD_PTR GetData() const { return m_data; }
    void SetData(DWORD_PTR data) { m_data = data; }

    BOOL AddOption(const std::wstring& option, BOOL insertUnique = TRUE);
    void RemoveAllOptions();
    int GetOptionCount() const { return static_cast<int>(m_options.size()); }
    const std::wstring& GetOption(int index) const { return m_options.at(static_cast<std::size_t>(index)); }
    // TRUE: free text; a pick list allows no typing.
    void AllowEdit(BOOL allow = TRUE);
    BOOL IsAllowEdit() const { return m_allowEdit; }

    void Show(BOOL show = TRUE, BOOL adjustLayout = TRUE);
    BOOL IsVisible() const { return m_shown; }
    BOOL Enable(BOOL enable = TRUE);
    BOOL IsEnabled() const { return m_enabled; }
    void Expand(BOOL expand = TRUE);
    BOOL IsExpanded() const { return m_expanded; }

    // The background of the item's name and value cells.
    virtual COLORREF GetCellColor() const { return m_cellColor; }
    void SetCellColor(COLORREF color);

    // The grid the item sits in (null before it is added).
    HWND GridWindow() const;

private:
    friend class CMFCPropertyGridCtrl;
    void Changed() const;
    void SetGrid(HWND grid);

    bool m_group;
    std::wstring m_name;
    std::wstring m_value;
    std::wstring m_description;
    DWORD_PTR m_data;
    std::vector<std::wstring> m_options;
    bool m_allowEdit = true;
    bool m_shown = true;
    bool m_enabled = true;
    bool m_expanded = true;
    COLORREF m_cellColor = CLR_DEFAULT;
    CMFCPropertyGridProperty* m_parent = nullptr;
    std::vector<std::unique_ptr<CMFCPropertyGridProperty>> m_items;
    HWND m_grid = nullptr;
};

class CMFCPropertyGridCtrl : public CWnd {
public:
    // Rows the grid shows: one per shown group and per shown item of an
    // expanded shown group, each 20 pixels high; the description area takes
    // 3 rows of the height when it is on.
    static constexpr int kRowHeight = 20;

    void RemoveAll();
    // The grid takes ownership of the group.
    int AddProperty(CMFCPropertyGridProperty* group, BOOL redraw = TRUE, BOOL adjustLayout = TRUE);
    int GetPropertyCount() const;
    CMFCPropertyGridProperty* GetProperty(int index) const;
    void ExpandAll(BOOL expand = TRUE);
    void SetCurSel(CMFCPropertyGridProperty* property, BOOL redraw = TRUE);
    CMFCPropertyGridProperty* GetCurSel() const;
    // The width of the name column, in pixels.
    void SetLeftColumnWidth(int width);
    int GetLeftColumnWidth() const;
    void EnableDescriptionArea(BOOL enable = TRUE);
    // The item being edited in place by the operator, and its text.
    CMFCPropertyGridProperty* GetEditingProperty() const;
    std::wstring GetEditText() const;
    void AdjustLayout() {}
};
