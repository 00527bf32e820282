/*
 * Holds the one pointer through which pages reach the dialog.
 */
#include "editors/detail_messages.h"

CWnd* g_pDetailDlg = nullptr;
