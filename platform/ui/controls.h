// The control classes: handles on a dialog's controls with the calls the
// dialogs make. Every call is the program's: it changes the control's state
// and raises no notification.
#pragma once

#include <string>

#include "platform/ui/wnd.h"

class CButton : public CWnd {
public:
    void SetCheck(int check);
    int GetCheck() const;
};

class CStatic : public CWnd {
public:
    // A bitmap or icon resource shown by the control.
    void SetBitmap(int bitmapId);
    int GetBitmap() const;
};

class CEdit : public CWnd {
public:
    // 0 takes away our limit.
    void SetLimitText(UINT maxChars);
    void LimitText(UINT maxChars) { SetLimitText(maxChars); }
    UINT GetLimitText() const;
    BOOL SetReadOnly(BOOL readOnly = TRUE);
    // -1 as start takes the selection away; -1 as end is the text's end.
    void SetSel(int start, int end, BOOL noScroll = FALSE);
    void GetSel(int& start, int& end) const;
    // Replaces the selection and leaves the caret after the new text.
    void ReplaceSel(const std::wstring& text, BOOL canUndo = FALSE);
    int GetLineCount() const;
    // The character index at which the line starts, -1 past the last line;
    // line -1 is the caret's line.
    int LineIndex(int line = -1) const;
    void LineScroll(int lines, int chars = 0);
    int GetFirstVisibleLine() const;
};

class CComboBox : public CWnd {
public:
    void ResetContent();
    int AddString(const std::wstring& text);
    int InsertString(int index, const std::wstring& text);
    int DeleteString(UINT index);
    int GetCount() const;
    int SetCurSel(int index);
    int GetCurSel() const;
    void GetLBText(int index, std::wstring& text) const;
    std::wstring GetLBText(int index) const;
    int GetLBTextLen(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    DWORD_PTR GetItemData(int index) const;
    // The first item after `start` (-1: from the first) whose text begins
    // with `text`, letter case ignored, searching round to the start.
    int FindString(int start, const std::wstring& text) const;
    int FindStringExact(int start, const std::wstring& text) const;
    // Selects what FindString finds; CB_ERR (selection kept) when nothing.
    int SelectString(int start, const std::wstring& text);
};

class CListBox : public CComboBox {};

class CProgressCtrl : public CWnd {
public:
    void SetRange(short low, short high);
    void SetRange32(int low, int high);
    void GetRange(int& low, int& high) const;
    int SetPos(int pos);
    int GetPos() const;
};

// Rich-text character formats.
constexpr DWORD CFM_BOLD = 0x00000001;
constexpr DWORD CFM_FACE = 0x20000000;
constexpr DWORD CFM_COLOR = 0x40000000;
constexpr DWORD CFM_SIZE = 0x80000000;
constexpr DWORD CFM_CHARSET = 0x08000000;
constexpr DWORD CFM_BACKCOLOR = 0x04000000;
constexpr DWORD CFE_BOLD = 0x00000001;
constexpr DWORD CFE_AUTOCOLOR = 0x40000000;
constexpr DWORD CFE_AUTOBACKCOLOR = 0x04000000;

struct CHARFORMAT2W {
    DWORD dwMask = 0;
    DWORD dwEffects = 0;
    LONG yHeight = 0;  // twips
    COLORREF crTextColor = 0;
    BYTE bCharSet = 0;
    std::wstring szFaceName;
    COLORREF crBackColor = 0;
};

class CRichEditCtrl : public CEdit {
public:
    int GetTextLength() const;
    BOOL SetDefaultCharFormat(const CHARFORMAT2W& format);
    BOOL SetSelectionCharFormat(const CHARFORMAT2W& format);
    void GetSelectionCharFormat(CHARFORMAT2W& format) const;
    // The runs of equal format, for the drawing layer and the tests.
    struct Run {
        std::wstring text;
        bool bold;
        LONG heightTwips;
        COLORREF textColor;
        bool autoBackground;
        COLORREF backColor;
        std::wstring face;
    };
    std::vector<Run> GetRuns() const;
};
