// The standard main window run as the application runs it, with the real
// worker: a chip object that writes down what the worker asked of it, and
// the test's steps, each run once the worker and the window have nothing
// left to do.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/kov_thread.h"
#include "app/worker_request.h"
#include "config/messages.h"
#include "editors/cabraflux_dlg.h"
#include "platform/clock.h"
#include "platform/ui/operator.h"
#include "platform/ui/win_thread.h"
#include "tests/editors/editor_fixture.h"

namespace maindlgtest {

using Bytes = std::vector<BYTE>;

// The operations note their names; the image check answers as the test
// says for each image.
class ScriptChip : public CFlashInfo_SM {
public:
    int deviceValid = 1;
    int fileValid = 1;
    int CheckImage(BYTE* image) override {
        if (image == nullptr) return 0;
        if (image == m_pDevImage) return deviceValid;
        if (image == m_pFileImage) return fileValid;
        return 0;
    }
    int ReadDevice() override { return Note("read"); }
    int EraseDevice() override { return Note("erase"); }
    int UpdateDevice() override { return Note("update"); }
    int DownloadDevice() override { return Note("download"); }
    int ScalarUp() override { return Note("scalar"); }
    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void SetImage(BYTE*& image, DWORD& length, const Bytes& bytes) {
        std::free(image);
        image = static_cast<BYTE*>(std::malloc(bytes.size()));
        std::copy(bytes.begin(), bytes.end(), image);
        length = static_cast<DWORD>(bytes.size());
    }
    Bytes DevBytes() const { return Bytes(m_pDevImage, m_pDevImage + m_dwDevImageLen); }

private:
    int Note(const char* name) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(name);
        return 1;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

class StepDlg : public CCabrafluxDlg {
public:
    using Step = std::function<void(StepDlg&)>;
    std::vector<Step> steps;
    std::vector<std::pair<UINT, WPARAM>> detailPosts;
    DECLARE_MESSAGE_MAP()

    static constexpr UINT kNextStep = WM_USER + 0x301;
    static constexpr WPARAM kHops = 6;
    std::size_t next = 0;

    CWnd* Item(int id) { return GetDlgItem(id); }
    bool Shown(int id) { return GetDlgItem(id)->IsWindowVisible() != 0; }
    bool Enabled(int id) { return GetDlgItem(id)->IsWindowEnabled() != 0; }
    std::wstring Text(int id) { return GetDlgItemText(id); }

    LRESULT OnNextStep(WPARAM hops, LPARAM) {
        if (hops > 0) {
            PostMessage(kNextStep, hops - 1);
            return 0;
        }
        if (CKovThread* worker = g_pKovThread.load()) ui::WaitForThreadIdle(worker->m_nThreadID);
        MSG queued;
        if (PeekMessageW(&queued, nullptr, 0, 0, PM_NOREMOVE)) {
            PostMessage(kNextStep, kHops);
            return 0;
        }
        if (next < steps.size()) {
            steps[next++](*this);
            PostMessage(kNextStep, kHops);
            return 0;
        }
        PostMessage(WM_COMMAND, IDCANCEL);
        return 0;
    }
};

class MainDlgTest : public editortest::EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        platform::ResetClockForTesting();
        ClearWorkerRequestFields();
        g_nProjectType = EEPROM;
        g_nBusType = USB;
        g_nUiMode = 0;
        Section("Vendor Info M1", {{"Config Addr", "8"},
                                   {"Config DataMode", "10"},
                                   {"VID Mask", "0xFFFF"},
                                   {"SSPID Mask", "0xFFFF"},
                                   {"HSPID Mask", "0xFFFF"},
                                   {"FSPID Mask", "0xFFFF"},
                                   {"USBSTR Addr", "0x28"},
                                   {"Contain Addr", "0x70"},
                                   {"FWVER Addr", "0x80"},
                                   {"FWVER Mask", "0xFFFF"},
                                   {"StringTagAddr", "0x82"},
                                   {"StringTagMask", "0xFF"},
                                   {"StringTagDataMode", "10"},
                                   {"FunVIDEnableMode", "11"},
                                   {"FunVIDEnableAddr", "0x83"},
                                   {"FunVIDEnableMask", "0x01"},
                                   {"ManuStringEnableMode", "11"},
                                   {"ManuStringEnableAddr", "0x83"},
                                   {"ManuStringEnableMask", "0x02"},
                                   {"ProdStringEnableMode", "11"},
                                   {"ProdStringEnableAddr", "0x83"},
                                   {"ProdStringEnableMask", "0x04"},
                                   {"SeriStringEnableMode", "11"},
                                   {"SeriStringEnableAddr", "0x83"},
                                   {"SeriStringEnableMask", "0x08"},
                                   {"ContStringEnableMode", "11"},
                                   {"ContStringEnableAddr", "0x83"},
                                   {"ContStringEnableMask", "0x10"}});
        g_pDevFlow = &chip;
        g_pDevTypeInfo = &chip;
    }
    void TearDown() override {
        EXPECT_EQ(g_pKovThread.load(), nullptr);
        EXPECT_EQ(g_pMainDlg.load(), nullptr);
        g_pDevTypeInfo = nullptr;
        g_nUiMode = 0;
        ClearWorkerRequestFields();
        EditorTest::TearDown();
    }

    // A 256-byte image: VID 0x1234 at 2, product id 0x5678 at 4, strings
    // "Acme", "X1", "7" from 0x28, version `version` at 0x80.
    static Bytes SampleImage(WORD version = 0x0123) {
        Bytes image(256, 0);
        image[2] = 0x12, image[3] = 0x34, image[4] = 0x56, image[5] = 0x78;
        image[8] = 0x60;  // the string area ends at the configuration offset
        const BYTE strings[] = {0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1', 0x03, 0x03, '7'};
        std::copy(std::begin(strings), std::end(strings), image.begin() + 0x28);
        image[0x80] = static_cast<BYTE>(version >> 8);
        image[0x81] = static_cast<BYTE>(version);
        return image;
    }
    // Gives the chip the image as if a read had brought it.
    static void ReadIn(StepDlg& d, ScriptChip& chip, const Bytes& bytes) {
        chip.SetImage(chip.m_pDevImage, chip.m_dwDevImageLen, bytes);
        d.SendMessage(WM_DATA_CHANGED, 1);
    }

    // Runs the window until its steps are done; each step runs after
    // device ready once everything is quiet. Returns DoModal's result.
    INT_PTR Run(StepDlg& dialog) {
        ui::SetDialogShownHook([](CDialog& shown) { shown.PostMessage(StepDlg::kNextStep, StepDlg::kHops); });
        const INT_PTR result = dialog.DoModal();
        ui::SetDialogShownHook(nullptr);
        return result;
    }

    // What the operator's typing leaves: the edit's whole new text, one
    // change notification.
    static void Replace(CWnd* edit, const std::wstring& text) {
        PostMessageW(edit->m_hWnd, ui::WM_UI_SET_TEXT, 0, reinterpret_cast<LPARAM>(new std::wstring(text)));
    }

    using Kind = ui::ScriptedServices::Kind;
    void ExpectBox(const std::wstring& text) { services.Expect({Kind::MessageBox, text, IDOK, {}, {}}); }

    ScriptChip chip;
};

}  // namespace maindlgtest
