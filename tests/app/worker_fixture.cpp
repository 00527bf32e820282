/*
 * Routes the test dialog's messages to its handlers: closing and destruction, the test's own
 * requests, and the worker's broadcasts, which the dialog records in order of arrival. A broadcast
 * without an entry here would go unrecorded.
 */
#include "tests/app/worker_fixture.h"

namespace workertest {

BEGIN_MESSAGE_MAP(CWorkerTestDlg, CDialogEx)
    ON_WM_CLOSE()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_TEST_END, OnEnd)
    ON_MESSAGE(WM_TEST_NOTE, OnNote)
    ON_MESSAGE(WM_TEST_CLOSE_WHEN_IDLE, OnCloseWhenIdle)
    ON_MESSAGE(WM_DEVICE_READY, OnDeviceReady)
    ON_MESSAGE(WM_THREAD_EXIT, OnThreadExit)
    ON_MESSAGE(WM_SHOW_ERROR, OnShowError)
    ON_MESSAGE(WM_FILE_LOADED, OnFileLoaded)
    ON_MESSAGE(WM_DATA_CHANGED, OnDataChanged)
    ON_MESSAGE(WM_UPDATE_DONE, OnUpdateDone)
    ON_MESSAGE(WM_SHOW_SUCCESS, OnShowSuccess)
    ON_MESSAGE(WM_UPDATE_PROGRESS, OnProgress)
END_MESSAGE_MAP()

}  // namespace workertest
