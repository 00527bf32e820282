#include "app/front_end_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "config/status_broadcast.h"
#include "config/text_convert.h"

namespace {

MadeFrontEnd MakeCustomerDialog(const FrontEndRun& run) {
    auto dialog = std::make_unique<CCabrafluxCusDlg>();
    // Headless, only an unattended run gets here: it closes itself once
    // its work is done.
    dialog->m_bCloseWhenIdle = !run.drawn;
    IStatusWindow* window = dialog.get();
    return {std::move(dialog), window};
}

// The rows, in the order of the UI modes; the last one serves every other
// value. Only the customer dialog is made here: the others register.
FrontEnd g_frontEnds[] = {
    {UI_HUB_TEST, L"CHubTestDlg", 363, &g_pHubTestDlg, nullptr},
    {UI_SCALAR_UP, L"CHubScalarUpDlg", 365, &g_pScalarUpDlg, nullptr},
    {UI_CUSTOMER, L"CCabrafluxCusDlg", 368, &g_pCusDlg, &MakeCustomerDialog},
    {UI_PDO_CONFIG, L"CPdoConfigDlg", 370, nullptr, nullptr},
    {UI_PD_DOWNLOAD, L"CTypeCDownLoadDlg", 120, &g_pDownLoadDlg, nullptr},
    {UI_STANDARD, L"CCabrafluxDlg", 102, &g_pMainDlg, nullptr},
};

FrontEnd& Row(int uiMode) {
    for (FrontEnd& row : g_frontEnds)
        if (row.uiMode == uiMode) return row;
    return g_frontEnds[std::size(g_frontEnds) - 1];
}

}  // namespace

const FrontEnd& SelectFrontEnd(int uiMode) { return Row(uiMode); }

bool RegisterFrontEndMaker(int uiMode, FrontEndMaker make) {
    // Every value without a row of its own is the standard dialog's.
    Row(uiMode).make = make;
    return true;
}

bool StandardEditionAsked() {
    const char* value = std::getenv("CABRAFLUX_STANDARD_EDITION");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

int FrontEndUiMode(int customizeUi) { return StandardEditionAsked() ? customizeUi : UI_CUSTOMER; }

std::string NotBuiltLine(const FrontEnd& frontEnd) {
    return "cabraflux: the " + CStringToAnsi(frontEnd.className) + " dialog (template " +
           std::to_string(frontEnd.templateId) + ") of this UI mode is not built yet";
}

bool RunFrontEnd(const FrontEnd& frontEnd, const FrontEndRun& run) {
    if (frontEnd.make == nullptr) {
        std::fprintf(stderr, "%s\n", NotBuiltLine(frontEnd).c_str());
        std::fflush(stderr);
        return false;
    }
    MadeFrontEnd made = frontEnd.make(run);
    if (frontEnd.windowPointer) *frontEnd.windowPointer = made.window;
    made.dialog->DoModal();
    // The window has gone; nothing may post to it any more.
    if (frontEnd.windowPointer) *frontEnd.windowPointer = nullptr;
    made.dialog.reset();
    return true;
}
