// The About dialog: the program's version and a short notice. Opened
// modally from the system menus of the standard dialogs.
#pragma once

#include "platform/ui/dialog.h"

class CAboutDlg : public CDialogEx {
public:
    static constexpr UINT IDD = 100;
    static constexpr int IDC_VERSION = 1000;
    static constexpr int IDC_NOTICE = 1001;

    explicit CAboutDlg(CWnd* parent = nullptr) : CDialogEx(IDD, parent) {}

    BOOL OnInitDialog() override;

    // The notice: four lines, each opened by two blanks, the last one
    // without a line end.
    static const wchar_t* const kNotice;

protected:
    void DoDataExchange(CDataExchange* dx) override;

private:
    CEdit m_notice;
};
