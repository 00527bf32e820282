// The worker's tests: a small chip object whose operations write down what
// they were asked and answer as the test says, and a dialog that stands for
// the customer dialog (it owns the stop flag and the version-read fields,
// and writes down every status broadcast it receives). The dialog starts
// the worker in its initialisation and ends through the worker's close.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "app/worker_request.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "engine/dev_flow_factory.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/ui/dialog.h"
#include "platform/ui/modal_services.h"
#include "sim/bench.h"

namespace workertest {

using Lines = std::vector<std::string>;

// One operation the chip object was asked for.
struct Call {
    std::string name;
    DWORD thread;
};

class CTestChip : public CDevFlow {
public:
    // The answer of each operation by name; 1 when not given.
    std::map<std::string, int> results;
    // Runs inside the operation of that name, before it answers.
    std::map<std::string, std::function<void(CTestChip&)>> actions;
    // The value CheckImage answers.
    int checkAnswer = 1;

    std::vector<Call> Calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    Lines Names() const {
        Lines out;
        for (const Call& c : Calls()) out.push_back(c.name);
        return out;
    }
    void Note(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({name, GetCurrentThreadId()});
    }

    int ReadDevice() override { return Run("ReadDevice"); }
    int EraseDevice() override { return Run("EraseDevice"); }
    int UpdateDevice() override { return Run("UpdateDevice"); }
    int DownloadDevice() override { return Run("DownloadDevice"); }
    int ScalarUp() override { return Run("ScalarUp"); }
    int CheckFwInfo() override { return Run("CheckFwInfo"); }
    int TestDownstreamPort() override { return Run("TestDownstreamPort"); }
    int UpdateHubFw(int hubCount) override { return Run("UpdateHubFw " + std::to_string(hubCount)); }
    int UpdateLevelHubFw(int hubCount) override { return Run("UpdateLevelHubFw " + std::to_string(hubCount)); }
    int ReadFwVersion() override { return Run("ReadFwVersion"); }
    int UpdateSerialNumber() override { return Run("UpdateSerialNumber"); }
    int GetStatus() override { return Run("GetStatus"); }
    int WriteConnectorStatusLog() override { return Run("WriteConnectorStatusLog"); }
    int ReadBinVersions() override { return Run("ReadBinVersions"); }
    int InitBusHost() override { return Run("InitBusHost"); }
    int FindBaseAddress() override { return Run("FindBaseAddress"); }
    int CheckImage(BYTE* image) override {
        const char* which = image == m_pDevImage ? "device" : image == m_pFileImage ? "file" : "other";
        Note(std::string("CheckImage ") + which);
        return checkAnswer;
    }

    // Replaces the device image with a copy of the bytes.
    void SetDevImage(const std::vector<BYTE>& bytes) {
        std::free(m_pDevImage);
        m_pDevImage = static_cast<BYTE*>(std::malloc(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), m_pDevImage);
        m_dwDevImageLen = static_cast<DWORD>(bytes.size());
    }
    std::vector<BYTE> DevImage() const { return std::vector<BYTE>(m_pDevImage, m_pDevImage + m_dwDevImageLen); }

private:
    int Run(const std::string& name) {
        Note(name);
        auto action = actions.find(name);
        if (action != actions.end()) action->second(*this);
        auto result = results.find(name);
        return result == results.end() ? 1 : result->second;
    }
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
};

constexpr UINT IDD_WORKER_TEST = 9000;
constexpr UINT WM_TEST_NOTE = WM_USER + 0x100;
constexpr UINT WM_TEST_END = WM_USER + 0x101;
constexpr UINT WM_TEST_CLOSE_WHEN_IDLE = WM_USER + 0x102;

// Stands for the customer dialog.
class CWorkerTestDlg : public CDialogEx, public IStatusWindow, public IThreadFlagOwner, public IKovMainWnd {
public:
    CWorkerTestDlg() : CDialogEx(IDD_WORKER_TEST) {}
    HWND GetSafeHwnd() const override { return m_hWnd; }
    CThreadFlag& GetThreadFlag() override { return m_flag; }
    CVersionReadRequest& VersionReadRequest() override { return m_versionRead; }

    // The broadcasts received, in order, as "WM_DATA_CHANGED 1".
    Lines events;
    DWORD uiThread = 0;
    DWORD closedAt = 0;  // tick count when the worker's close returned
    // Runs at the end of the initialisation, after the worker started.
    std::function<void(CWorkerTestDlg&)> onInit;
    // Runs for each broadcast after it is written down.
    std::function<void(CWorkerTestDlg&, UINT, WPARAM)> onEvent;
    // Runs for WM_TEST_NOTE.
    std::function<void(CWorkerTestDlg&, WPARAM)> onNote;
    CThreadFlag m_flag;
    CVersionReadRequest m_versionRead;

    BOOL OnInitDialog() override {
        CDialogEx::OnInitDialog();
        uiThread = GetCurrentThreadId();
        g_pCusDlg = this;
        g_pKovMainWnd = this;
        StartKovThread();
        if (onInit) onInit(*this);
        return TRUE;
    }

    DECLARE_MESSAGE_MAP()

protected:
    void OnClose() {
        events.push_back("close");
        OnCloseWorkerDlg(m_flag);
        closedAt = GetTickCount();
        // What the worker broadcast before it ended is read before the
        // dialog goes.
        PostMessage(WM_TEST_END);
    }
    void OnDestroy() {
        g_pCusDlg = nullptr;
        g_pKovMainWnd = nullptr;
    }
    LRESULT OnEnd(WPARAM, LPARAM) {
        CDialogEx::OnClose();
        return 0;
    }
    // Closes once the worker waits for work with nothing queued: what it
    // posted to itself has run too.
    LRESULT OnCloseWhenIdle(WPARAM, LPARAM) {
        if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
        PostMessage(WM_CLOSE);
        return 0;
    }
    LRESULT OnNote(WPARAM w, LPARAM) {
        if (onNote) onNote(*this, w);
        return 0;
    }
    LRESULT Event(const char* name, UINT message, WPARAM w) {
        events.push_back(std::string(name) + " " + std::to_string(w));
        if (onEvent) onEvent(*this, message, w);
        return 0;
    }
    LRESULT OnDeviceReady(WPARAM w, LPARAM) { return Event("WM_DEVICE_READY", WM_DEVICE_READY, w); }
    LRESULT OnThreadExit(WPARAM w, LPARAM) { return Event("WM_THREAD_EXIT", WM_THREAD_EXIT, w); }
    LRESULT OnShowError(WPARAM w, LPARAM) { return Event("WM_SHOW_ERROR", WM_SHOW_ERROR, w); }
    LRESULT OnFileLoaded(WPARAM w, LPARAM) { return Event("WM_FILE_LOADED", WM_FILE_LOADED, w); }
    LRESULT OnDataChanged(WPARAM w, LPARAM) { return Event("WM_DATA_CHANGED", WM_DATA_CHANGED, w); }
    LRESULT OnUpdateDone(WPARAM w, LPARAM) { return Event("WM_UPDATE_DONE", WM_UPDATE_DONE, w); }
    LRESULT OnShowSuccess(WPARAM w, LPARAM) { return Event("WM_SHOW_SUCCESS", WM_SHOW_SUCCESS, w); }
    LRESULT OnProgress(WPARAM w, LPARAM) { return Event("WM_UPDATE_PROGRESS", WM_UPDATE_PROGRESS, w); }
};


using Kind = ui::ScriptedServices::Kind;

// The program's globals as a fresh start has them: no settings, no windows,
// no pending request fields.
inline void ResetAppGlobals() {
    ClearWorkerRequestFields();
    delete g_pIcTypeIni;
    g_pIcTypeIni = nullptr;
    delete g_pConfigIni;
    g_pConfigIni = nullptr;
    g_pMainDlg = nullptr;
    g_pCusDlg = nullptr;
    g_pKovMainWnd = nullptr;
    g_nProjectType = FLASH;
    g_nBusType = SM;
    g_dwErrorCode = 0;
}

class WorkerTest : public ::testing::Test {
protected:
    WorkerTest() : services([](const std::string& failure) { ADD_FAILURE() << failure; }) {}

    void SetUp() override {
        platform::ResetClockForTesting();
        sim::BenchError error = sim::StartDefaultBench();
        ASSERT_FALSE(error) << error.message;
        ui::SetModalServices(&services);
        ResetAppGlobals();
        chip = new CTestChip;
        g_pDevFlow = chip;
    }
    void TearDown() override {
        ui::SetModalServices(nullptr);
        EXPECT_EQ(services.Pending(), 0u) << "expected modal calls not made";
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        DestroyDevFlow();
        ResetAppGlobals();
        sim::StopBench();
    }

    enum class Close {
        AtOnce,    // asked for right after the script: behind what it posted
        WhenIdle,  // once the worker has run out of work
        ByTest,    // the test's own handlers ask for it
    };

    // Runs the dialog: its initialisation starts the worker and runs the
    // script, then the dialog asks to close; the close waits for the worker
    // to end. Returns the broadcasts, without the close and the worker's
    // exit.
    Lines Run(CWorkerTestDlg& dialog, std::function<void(CWorkerTestDlg&)> script, Close close = Close::AtOnce) {
        auto init = dialog.onInit;
        dialog.onInit = [init, script, close](CWorkerTestDlg& d) {
            if (init) init(d);
            if (script) script(d);
            if (close == Close::AtOnce) d.PostMessage(WM_CLOSE);
            if (close == Close::WhenIdle) d.PostMessage(WM_TEST_CLOSE_WHEN_IDLE);
        };
        dialog.DoModal();
        Lines out;
        for (const std::string& e : dialog.events)
            if (e != "close" && e != "WM_THREAD_EXIT 0") out.push_back(e);
        return out;
    }

    static void Post(UINT message, WPARAM wParam = 0) {
        ASSERT_NE(g_pKovThread.load(), nullptr);
        EXPECT_TRUE(PostThreadMessageW(g_pKovThread.load()->m_nThreadID, message, wParam, 0));
    }

    ui::ScriptedServices::Expected Box(const std::wstring& text, int answer = IDOK) {
        return {Kind::MessageBox, text, answer, {}, {}};
    }
    ui::ScriptedServices::Expected Save(std::optional<std::wstring> path) {
        return {Kind::SaveFile, std::nullopt, IDOK, std::move(path), {}};
    }

    ui::ScriptedServices services;
    CTestChip* chip = nullptr;
};

}  // namespace workertest
