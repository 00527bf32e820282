#include "tests/editors/detail_fixture.h"

namespace editortest {

BEGIN_MESSAGE_MAP(OwnerStandIn, CDialogEx)
    ON_WM_DESTROY()
    ON_MESSAGE(WM_DATA_CHANGED, OnDataChanged)
    ON_MESSAGE(WM_SHOW_ERROR, OnShowError)
    ON_MESSAGE(WM_DEVICE_READY, OnDeviceReady)
    ON_MESSAGE(kNextStep, OnNextStep)
END_MESSAGE_MAP()

}  // namespace editortest
