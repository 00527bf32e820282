// Dialogs made from templates: modal (DoModal, EndDialog, nesting) and
// modeless (Create), their data exchange, the dialog keys, and property
// sheets with pages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog_template.h"
#include "platform/ui/wnd.h"

class CDialog;

// One pass of data exchange: to the controls (UpdateData(FALSE)) or from
// them (TRUE). A value that fails its check shows the framework's message
// and fails the pass, leaving the member as it was.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate);
    BOOL m_bSaveAndValidate;
    CDialog* m_pDlgWnd;
    // Marks the pass failed (after its message was shown).
    void Fail();
    bool Failed() const { return m_failed; }
    // The control of an id in the dialog; null (and the pass failed, with a
    // message on standard error) when the template lacks it.
    HWND PrepareCtrl(int id);

private:
    bool m_failed = false;
};

void DDX_Text(CDataExchange* dx, int id, std::wstring& value);
// An unsigned number: only digits; anything else shows "Please enter an
// unsigned integer." and fails the pass.
void DDX_Text(CDataExchange* dx, int id, UINT& value);
void DDX_Check(CDataExchange* dx, int id, int& value);
void DDX_Radio(CDataExchange* dx, int id, int& value);
void DDX_CBIndex(CDataExchange* dx, int id, int& index);
void DDX_Control(CDataExchange* dx, int id, CWnd& control);

// The text the framework shows for an unsigned number it cannot read.
constexpr const wchar_t* kUnsignedIntegerPrompt = L"Please enter an unsigned integer.";

class CDialog : public CWnd {
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Runs the dialog until EndDialog: returns its code, or -1 when the
    // template is missing or the thread's loop was told to quit.
    virtual INT_PTR DoModal();
    // A modeless dialog: made now (visible as its template says), living
    // until DestroyWindow.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    // The default button's id (IDOK when none is set).
    void SetDefID(UINT id);
    DWORD GetDefID() const;
    void MapDialogRect(RECT* rect) const;
    // A prompt asks the operator for one value: without a display it takes
    // its proposal (DoModal answers IDOK at once), scripted it runs with
    // the script's input.
    virtual bool IsPrompt() const { return false; }

    UINT TemplateId() const { return m_templateId; }
    bool IsModalRunning() const { return m_running; }

    BOOL PreTranslateMessage(MSG* msg) override;
    DECLARE_MESSAGE_MAP()

    // The run the framework gives a dialog: made, initialised, looped until
    // it ends, destroyed. The modal services call it.
    INT_PTR RunModalLoop();

protected:
    virtual void DoDataExchange(CDataExchange* dx) {}
    // Makes the window and its controls from the template. For pages the
    // parent is the sheet's window.
    bool CreateFromTemplate(HWND parent, bool child);
    CWnd* m_pParentWnd;

private:
    void OnOkCommand() { OnOK(); }
    void OnCancelCommand() { OnCancel(); }
    UINT m_templateId;
    bool m_running = false;
    bool m_ended = false;
    int m_result = 0;
};

class CDialogEx : public CDialog {
public:
    using CDialog::CDialog;
    DECLARE_MESSAGE_MAP()
};

class CPropertySheet;

class CPropertyPage : public CDialog {
public:
    explicit CPropertyPage(UINT templateId);
    virtual BOOL OnSetActive() { return TRUE; }
    CPropertySheet* GetSheet() const { return m_sheet; }
    DECLARE_MESSAGE_MAP()

private:
    friend class CPropertySheet;
    CPropertySheet* m_sheet = nullptr;
};

// A sheet of tab pages, made as a child window of its parent. A page has a
// window while it is in a sheet that has one: it gets it when the sheet is
// made or when it is added later, and loses it when it is removed.
class CPropertySheet : public CWnd {
public:
    explicit CPropertySheet(const std::wstring& caption = L"", CWnd* parent = nullptr);
    ~CPropertySheet() override;
    void AddPage(CPropertyPage* page);
    void RemovePage(CPropertyPage* page);
    void RemovePage(int index);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(CPropertyPage* page) const;
    BOOL SetActivePage(int index);
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const;
    void SetTitle(const std::wstring& title);
    BOOL Create(CWnd* parent, DWORD style = WS_VISIBLE);
    BOOL DestroyWindow() override;

private:
    void MakePageWindow(CPropertyPage* page);
    std::vector<CPropertyPage*> m_pages;
    int m_active = 0;
    CWnd* m_parent;
    std::wstring m_title;
};

// The wait cursor, from construction to destruction (nested ones count).
class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;
    void Restore() {}
    // Whether the wait cursor shows on the calling thread now.
    static bool Showing();
};

namespace ui {

// Called after a dialog's OnInitDialog, before its loop reads anything:
// tests post the operator's actions from here, and take screenshots.
using DialogShownHook = std::function<void(CDialog&)>;
void SetDialogShownHook(DialogShownHook hook);
// Sets the hook and returns the one it replaces.
DialogShownHook ExchangeDialogShownHook(DialogShownHook hook);

}  // namespace ui
