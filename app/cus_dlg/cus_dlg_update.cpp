// The customer dialog's update run: Update checks the chosen devices and
// their files, loads the first device's file and starts its download; each
// result comes back as a status broadcast, which hands over to the second
// device, starts the next loop pass, or ends the run (box, idle controls,
// and, when so configured, the dialog's close or the computer's shutdown).
#include <algorithm>
#include <cstring>

#include "app/cabraflux_app.h"
#include "app/cus_dlg/cabraflux_cus_dlg.h"
#include "app/kov_thread.h"
#include "app/worker_request.h"
#include "config/file_util.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/shutdown.h"
#include "config/status_broadcast.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/power.h"
#include "platform/ui/modal_services.h"
#include "resources/status_strings.h"

namespace {

constexpr DWORD kBetweenPassesMs = 3000;
constexpr DWORD kBeforeShutdownMs = 2000;

// The status string of an id; the number itself for an id the table lacks.
std::wstring StatusText(WPARAM id) {
    const wchar_t* text = resources::FindTableString(static_cast<std::uint32_t>(id));
    return text ? std::wstring(text) : platform::FormatW(L"%u", static_cast<unsigned>(id));
}

std::wstring MsgCaption() {
    std::wstring caption;
    GetMsgCaption(caption);
    return caption;
}

bool FileThere(std::wstring path) { return !path.empty() && FileExists(path) != 0; }

void WriteLoopCount(int count) {
    if (g_pConfigIni) g_pConfigIni->SetInt("Cabraflux Config", "Loop cnt", count);
}

}  // namespace

std::wstring CCabrafluxCusDlg::CaptionWithTime() const {
    return MsgCaption() + platform::FormatW(L" - %d ms", static_cast<int>(GetTickCount() - m_dwStartTick));
}

// The fields of the chip operation object that name the device a download
// goes to. The worker takes them up with its next message.
void CCabrafluxCusDlg::SetTargetFields(int device) {
    const bool second = device == 2;
    WorkerRequestFields fields;
    fields.slaveAddr = second ? m_byDev2SlaveAddr : m_byDev1SlaveAddr;
    fields.flashType = m_nFlashType;
    fields.smBusDLMode = second ? m_nDev2SubDevice : m_nDev1SubDevice;
    fields.subDevRomAddr = second ? m_bySubRom2Addr : m_bySubRom1Addr;
    fields.subDevFlashAddr = second ? m_bySubFlash2Addr : m_bySubFlash1Addr;
    SetWorkerRequestFields(fields);
}

// Loads the device's file for the run; the download follows the load's
// answer (OnRunLoadAnswered), so it only ever writes the file just loaded.
void CCabrafluxCusDlg::StartDeviceLoad(int device) {
    const bool second = device == 2;
    const std::wstring& path = second ? m_strFw2Path : m_strFw1Path;
    m_byStartedMask |= second ? 2 : 1;
    GetFileModifyTime(path, second ? m_llFw2Time : m_llFw1Time);
    SetTargetFields(device);
    QueueLoad(path, device);
    m_loads.back().download = true;
}

void CCabrafluxCusDlg::OnRunLoadAnswered(bool loaded) {
    if (loaded) {
        PostToWorker(WM_THREAD_DOWNLOAD);
        return;
    }
    // Nothing is written: the chip would get a refused image or the other
    // device's.
    EndRunWithFailure(IDS_LOAD_FILE_FAIL);
}

void CCabrafluxCusDlg::OnBnClickedUpdate() {
    // The machine stays awake from the first update on.
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED);
    UpdateData(TRUE);
    m_nLoopCount = 0;
    if (m_bUpdating) {
        // The running flow sees the flag at its next poll and ends with
        // its failure.
        SetStop(1);
        return;
    }

    if (!m_bDualDevice) {
        // The object's file image is what gets written: only a good load of
        // the path as it now reads, with no other load on its way, is it.
        if (!m_loads.empty() || m_strFw1Path.empty() || m_strLastLoaded != m_strFw1Path) {
            MessageBoxApp(L"Please select correct FW file for Dev1 first\n", MB_OK);
            return;
        }
        UpdateControlState(0, 1);
        UpdateData(TRUE);
        SetStop(0);
        m_bySelectMask = 0;
        m_byStartedMask = 0;
        UpdateData(FALSE);
        m_dwStartTick = GetTickCount();
        SetTargetFields(1);
        PostToWorker(WM_THREAD_DOWNLOAD);
    } else {
        const bool dev1 = m_nDev1Selected != 0, dev2 = m_nDev2Selected != 0;
        if (dev1 && !FileThere(m_strFw1Path)) {
            MessageBoxApp(L"Please select correct FW file for Dev1 first\n", MB_OK);
            return;
        }
        if (dev2 && !FileThere(m_strFw2Path)) {
            MessageBoxApp(L"Please select correct FW file for Dev2 first\n", MB_OK);
            return;
        }
        if (dev1 && dev2 && m_byDev1SlaveAddr == m_byDev2SlaveAddr && !m_nDev1SubDevice && !m_nDev2SubDevice) {
            MessageBoxApp(L"Same Slave Address for different device, Please Check again\n", MB_OK);
            return;
        }
        m_bySelectMask = static_cast<BYTE>((dev1 ? 1 : 0) + (dev2 ? 2 : 0));
        if (m_bySelectMask == 0) return;
        UpdateControlState(0, 1);
        UpdateData(TRUE);
        SetStop(0);
        m_byStartedMask = 0;
        UpdateData(FALSE);
        m_dwStartTick = GetTickCount();
        if (dev1) {
            m_strStatus = L"Update Dev1 FW ...";
            StartDeviceLoad(1);
        } else {
            m_strStatus = L"Update DEV2 FW ...";
            StartDeviceLoad(2);
        }
        UpdateData(FALSE);
    }

    if (m_nLoopMode) {
        WriteLoopCount(m_nLoopCount);
        m_strStatus = platform::FormatW(L"Loop %d start\n", m_nLoopCount);
        UpdateData(FALSE);
    }
}

LRESULT CCabrafluxCusDlg::OnShowSuccess(WPARAM wParam, LPARAM) {
    if (m_bReading) {
        // The end of a Read, an Erase or a Read ADC.
        ui::Services().ShowMessageBox(m_hWnd, StatusText(wParam), CaptionWithTime(), MB_OK);
        PostMessage(WM_UPDATE_PROGRESS, 0);
        UpdateControlState(0, 0);
        return 0;
    }

    const bool handOver = m_bDualDevice && m_bySelectMask != m_byStartedMask;
    if ((handOver || m_nLoopMode) && IsStop()) {
        // Cancel was pressed during a flow that does not poll it (the
        // SMBus flows finish what they write): the run stops here, before
        // the next device or pass.
        m_strStatus = L"Status: N/A";
        UpdateData(FALSE);
        ui::Services().ShowMessageBox(m_hWnd, StatusText(wParam), CaptionWithTime(), MB_OK);
        PostMessage(WM_UPDATE_PROGRESS, 0);
        UpdateControlState(0, 0);
        return 0;
    }

    if (handOver) {
        // Dev1 is done; Dev2 follows after the configured pause.
        m_strStatus = L"Update Dev1 Success";
        UpdateData(FALSE);
        Sleep(static_cast<DWORD>(std::max(m_nMultiDevDelay, 0)));
        PostMessage(WM_UPDATE_PROGRESS, 0);
        m_strStatus = L"Update Dev2 FW ...";
        StartDeviceLoad(2);
        UpdateData(FALSE);
        return 0;
    }

    const std::wstring caption = CaptionWithTime();
    if (m_nLoopMode) {
        m_strStatus = platform::FormatW(L"Loop %d success, loop %d start\n", m_nLoopCount, m_nLoopCount + 1);
        ++m_nLoopCount;
        if (m_bDualDevice) WriteLoopCount(m_nLoopCount);
        UpdateData(FALSE);
        PostMessage(WM_UPDATE_PROGRESS, 0);
        Sleep(kBetweenPassesMs);
        // The object keeps the target and the image of the device updated
        // last: the next pass repeats its download. The run goes on, so the
        // button stays "Cancel" and no other operation can queue behind it.
        PostToWorker(WM_THREAD_DOWNLOAD);
        UpdateControlState(0, 1);
        return 0;
    }

    const std::wstring text = StatusText(wParam);
    if (m_bDualDevice) {
        m_strStatus = m_byStartedMask == 1 ? L"Dev1 Update SUCCESS" : L"Dev2 Update SUCCESS";
        UpdateData(FALSE);
        ui::Services().ShowMessageBox(m_hWnd, text, caption, MB_OK);
        m_strStatus = L"Status: N/A";
        UpdateData(FALSE);
    } else {
        ui::Services().ShowMessageBox(m_hWnd, text, caption, MB_OK);
    }
    PostMessage(WM_UPDATE_PROGRESS, 0);
    UpdateControlState(0, 0);
    if (m_nAutoClose) {
        PostMessage(WM_CLOSE);
        g_dwErrorCode = 0;
    }
    if (m_nShutDownAfterUpdate) {
        Sleep(kBeforeShutdownMs);
        ShutdownWindows();
    }
    return 0;
}

void CCabrafluxCusDlg::EndRunWithFailure(WPARAM statusId) {
    ui::Services().ShowMessageBox(m_hWnd, StatusText(statusId), MsgCaption(), MB_ICONERROR);
    PostMessage(WM_UPDATE_PROGRESS, 0);
    UpdateControlState(0, 0);
    if (m_nAutoClose) {
        PostMessage(WM_CLOSE);
        g_dwErrorCode = 1;
    }
}

LRESULT CCabrafluxCusDlg::OnShowError(WPARAM wParam, LPARAM) {
    if (wParam == IDS_LOAD_FILE_FAIL && m_nStaleAnswers > 0) {
        // A load posted for an object since replaced: the new object's own
        // load of the file says how it went.
        AnswerLoad(false);
        return 0;
    }
    if (wParam == IDS_LOAD_FILE_FAIL && !m_loads.empty()) {
        // The answer to the oldest load. An update's own load ends its run
        // there; any other is said and changes nothing else.
        const bool run = m_loads.front().download;
        AnswerLoad(false);
        if (!run) ui::Services().ShowMessageBox(m_hWnd, StatusText(wParam), MsgCaption(), MB_ICONERROR);
        return 0;
    }
    EndRunWithFailure(wParam);
    return 0;
}

LRESULT CCabrafluxCusDlg::OnShowErrorKeep(WPARAM wParam, LPARAM) {
    ui::Services().ShowMessageBox(m_hWnd, StatusText(wParam), MsgCaption(), MB_ICONERROR);
    PostMessage(WM_UPDATE_PROGRESS, 0);
    // Locked until the worker's next result or the close.
    UpdateControlState(1, 1);
    return 0;
}

LRESULT CCabrafluxCusDlg::OnUpdateProgress(WPARAM wParam, LPARAM) {
    m_progress.SetPos(static_cast<int>(wParam));
    return 0;
}

LRESULT CCabrafluxCusDlg::OnShowText(WPARAM wParam, LPARAM) {
    // The dialog owns the text once it is here, shown or not.
    std::unique_ptr<std::wstring> text = TakePostedText(wParam);
    if (text) MessageBoxApp(*text, MB_OK);
    return 0;
}

LRESULT CCabrafluxCusDlg::OnCopyFileImage(WPARAM wParam, LPARAM) {
    CDevFlow* flow = g_pDevFlow;
    if ((wParam & 0xFF) != 0 || !flow || !flow->m_pFileImage || !flow->m_pDevImage) return 0;
    const DWORD length = std::min(flow->m_dwFileImageLen, flow->m_dwDevImageLen);
    std::memmove(flow->m_pDevImage, flow->m_pFileImage, length);
    return 0;
}
