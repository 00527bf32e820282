// The standard edition's dialogs in the application's front-end table: one
// registration per dialog. This file is linked into the program and the
// tests as an object of its own, so its registrations always run.
#include "app/front_end_table.h"
#include "editors/cabraflux_dlg.h"
#include "editors/front_end_dlg.h"
#include "editors/hub_test_dlg.h"
#include "editors/pd_download_dlg.h"
#include "editors/pdo_config_dlg.h"
#include "editors/scaler_update_dlg.h"

namespace {

[[maybe_unused]] const bool kRegistered[] = {
    RegisterFrontEndMaker(UI_SCALAR_UP, &MakeFrontEnd<CHubScalarUpDlg>),
    RegisterFrontEndMaker(UI_PDO_CONFIG, &MakeFrontEnd<CPdoConfigDlg>),
    RegisterFrontEndMaker(UI_STANDARD, &MakeFrontEnd<CCabrafluxDlg>),
    RegisterFrontEndMaker(UI_HUB_TEST, &MakeFrontEnd<CHubTestDlg>),
    RegisterFrontEndMaker(UI_PD_DOWNLOAD, &MakeFrontEnd<CTypeCDownLoadDlg>),
};

}  // namespace
