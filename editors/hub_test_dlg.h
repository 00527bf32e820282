// The hub test front end: one button runs the production check of a hub's
// downstream ports on the worker thread, and the check's lines arrive as
// heap texts (WM_HUBTEST_TEXT) that the dialog appends to a read-only
// coloured log. The verdict line ("PASS\n" or "FAIL\n") gets its four
// letters in bold blue or red. The dialog keeps no result of its own; the
// worker's end closes it.
#pragma once

#include <string>

#include "editors/front_end_dlg.h"

class CHubTestDlg : public CFrontEndDlg {
public:
    static constexpr UINT IDD = 363;
    static constexpr int IDC_LOG = 1738;
    static constexpr int IDC_TEST = 1739;
    static constexpr int IDC_AUTO_SCROLL = 1740;
    // The log's character format: bold 12 points (240 twips), black, the
    // automatic background, no face of its own.
    static constexpr LONG kLogHeightTwips = 240;
    static constexpr COLORREF kPassColour = RGB(0, 0, 255);
    static constexpr COLORREF kFailColour = RGB(255, 0, 0);

    explicit CHubTestDlg(CWnd* parent = nullptr);

    BOOL OnInitDialog() override;

    void ResetCharFormat();
    // Appends at the end of the log while the dialog is shown; a hidden
    // dialog drops the text.
    void AppendText(const std::wstring& text);
    // As AppendText, with the first four characters in the verdict's colour.
    void AppendResultText(const std::wstring& text);

    int m_bAutoScroll = 0;
    CHARFORMAT2W m_charFormat;
    CRichEditCtrl m_log;

    DECLARE_MESSAGE_MAP()

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnBnClickedTest();
    void OnBnClickedAutoScroll();
    LRESULT OnHubTestText(WPARAM wParam, LPARAM lParam);
    LRESULT OnDeviceReady(WPARAM, LPARAM) { return 0; }
    void OnDestroy();

private:
    // Inserts the text at the end of the log; returns where it begins.
    int InsertAtEnd(const std::wstring& text);
    void ScrollToEndWhenAsked();
};
