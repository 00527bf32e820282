/*
 * Maps the step message to the test window's own handler.
 */
#include "tests/editors/cabraflux_dlg_fixture.h"

namespace maindlgtest {

BEGIN_MESSAGE_MAP(StepDlg, CCabrafluxDlg)
    ON_MESSAGE(kNextStep, OnNextStep)
END_MESSAGE_MAP()

}  // namespace maindlgtest
