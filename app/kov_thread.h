// The worker thread: every device operation a dialog asks for runs here, one
// at a time in posting order, so the dialog stays responsive. A dialog sets
// the request's fields (app/worker_request.h) and posts one thread message;
// the worker runs the matching handler, which calls one operation of the
// current chip operation object. Results go back as status broadcasts, as
// message boxes the worker asks for, and as the save dialogs after a read;
// the UI thread shows those while the worker waits.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "config/thread_flag.h"
#include "engine/chip_object.h"
#include "platform/ui/win_thread.h"

// The thread messages, dialog to worker (wParam and lParam unused except
// for WM_THREAD_UPDATE_HUB_FW).
constexpr UINT WM_THREAD_INIT = WM_USER + 0x30;            // OnInitDevice
constexpr UINT WM_THREAD_DOWNLOAD = WM_USER + 0x31;        // OnDownloadDevice
constexpr UINT WM_THREAD_ERASE = WM_USER + 0x32;           // OnEraseDevice
constexpr UINT WM_THREAD_UPDATE = WM_USER + 0x33;          // OnUpdateDevice
constexpr UINT WM_THREAD_READ = WM_USER + 0x34;            // OnReadDevice
constexpr UINT WM_THREAD_CHECK_FW_INFO = WM_USER + 0x35;   // OnCheckFwInfo
constexpr UINT WM_THREAD_SCALAR_UP = WM_USER + 0x36;       // OnScalarUp
constexpr UINT WM_THREAD_READ_VERSION = WM_USER + 0x37;    // OnReadFwVersion
constexpr UINT WM_THREAD_UPDATE_SN = WM_USER + 0x38;       // OnUpdateSn
constexpr UINT WM_THREAD_RECHECK = WM_USER + 0x3A;         // OnRecheckData
constexpr UINT WM_THREAD_LOAD_FILE = WM_USER + 0x3B;       // OnLoadFile
constexpr UINT WM_THREAD_HUB_TEST = WM_USER + 0x3C;        // OnHubTest
constexpr UINT WM_THREAD_UPDATE_HUB_FW = WM_USER + 0x3D;   // OnUpdateHubFw (wParam: the hub count)
constexpr UINT WM_THREAD_GET_STATUS = WM_USER + 0x42;      // OnGetStatus

// Status string ids the worker reports.
constexpr DWORD IDS_LOAD_FILE_FAIL = 41530;         // "Load File Data Fail!"
constexpr DWORD IDS_FW_UPDATE_SUCCEED = 41754;      // "Firmware Update Succeed."
constexpr DWORD IDS_READ_FW_VERSION_FAIL = 43077;   // "Read Fw Version Fail!"

class CKovThread : public CWinThread {
public:
    CKovThread();
    ~CKovThread() override;

    BOOL InitInstance() override;
    // Closes the object's device connections and tells the dialogs the
    // worker ends (WM_THREAD_EXIT).
    int ExitInstance() override;

    // The handlers, reached through the stubs of the message map, so a
    // subclass may replace any of them.
    virtual void OnInitDevice(WPARAM wParam, LPARAM lParam);
    virtual void OnRecheckData(WPARAM wParam, LPARAM lParam);
    virtual void OnLoadFile(WPARAM wParam, LPARAM lParam);
    virtual void OnReadDevice(WPARAM wParam, LPARAM lParam);
    virtual void OnEraseDevice(WPARAM wParam, LPARAM lParam);
    virtual void OnUpdateDevice(WPARAM wParam, LPARAM lParam);
    virtual void OnDownloadDevice(WPARAM wParam, LPARAM lParam);
    virtual void OnScalarUp(WPARAM wParam, LPARAM lParam);
    virtual void OnCheckFwInfo(WPARAM wParam, LPARAM lParam);
    virtual void OnHubTest(WPARAM wParam, LPARAM lParam);
    virtual void OnUpdateHubFw(WPARAM wParam, LPARAM lParam);
    virtual void OnReadFwVersion(WPARAM wParam, LPARAM lParam);
    virtual void OnUpdateSn(WPARAM wParam, LPARAM lParam);
    virtual void OnGetStatus(WPARAM wParam, LPARAM lParam);

    // The event-log text of the current object's device image.
    std::wstring DecodePdEventLog();
    // The bin-version lines of the FW1 and FW2 files, as the version read
    // shows them.
    std::wstring GetBinVersionText() const;
    std::wstring GetBinVersionText2() const;

    // Set by the version read when the FW1 file is longer than 4096 bytes:
    // a file version of 0 then reads "N/A".
    int m_bBinVersionExpected = 1;
    BYTE m_byEventType = 0;
    std::wstring m_strEventLog;

    DECLARE_MESSAGE_MAP()

private:
    // The text a version read shows: the one device's line, or for a read
    // of both devices nothing at the first pass (its line is kept for the
    // second) and both lines at the second, which ends the read of both.
    std::optional<std::wstring> PassText(CDevFlow& flow, int mask, const std::wstring& one,
                                         const std::wstring& first, const std::wstring& second);
    // A read of both devices still due: the second device's settings into
    // the object and the read asked again.
    void NextDevice(CDevFlow& flow);

    void StubInitDevice(WPARAM w, LPARAM l) { OnInitDevice(w, l); }
    void StubRecheckData(WPARAM w, LPARAM l) { OnRecheckData(w, l); }
    void StubLoadFile(WPARAM w, LPARAM l) { OnLoadFile(w, l); }
    void StubReadDevice(WPARAM w, LPARAM l) { OnReadDevice(w, l); }
    void StubEraseDevice(WPARAM w, LPARAM l) { OnEraseDevice(w, l); }
    void StubUpdateDevice(WPARAM w, LPARAM l) { OnUpdateDevice(w, l); }
    void StubDownloadDevice(WPARAM w, LPARAM l) { OnDownloadDevice(w, l); }
    void StubScalarUp(WPARAM w, LPARAM l) { OnScalarUp(w, l); }
    void StubCheckFwInfo(WPARAM w, LPARAM l) { OnCheckFwInfo(w, l); }
    void StubHubTest(WPARAM w, LPARAM l) { OnHubTest(w, l); }
    void StubUpdateHubFw(WPARAM w, LPARAM l) { OnUpdateHubFw(w, l); }
    void StubReadFwVersion(WPARAM w, LPARAM l) { OnReadFwVersion(w, l); }
    void StubUpdateSn(WPARAM w, LPARAM l) { OnUpdateSn(w, l); }
    void StubGetStatus(WPARAM w, LPARAM l) { OnGetStatus(w, l); }
};

// The worker while it runs, else null.
extern std::atomic<CKovThread*> g_pKovThread;

// A dialog's initialisation: starts the worker unless one runs. It returns
// once the worker's queue takes posts.
void StartKovThread();

// Queues WM_QUIT for the worker behind what is already posted, without
// waiting for its end: the dialogs that close on the worker's
// WM_THREAD_EXIT. Nothing without a worker.
void PostQuitToKovThread();

// The WM_CLOSE handler of the dialogs that own the worker, before their
// default close: sets the dialog's stop flag, so a long operation ends at
// its next poll, queues WM_QUIT behind what is already posted, and waits
// until the worker has ended, answering meanwhile the boxes and save
// dialogs it asks for. Nothing without a worker.
void OnCloseWorkerDlg(CThreadFlag& stopFlag);
