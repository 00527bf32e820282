// The modal services: message boxes (MessageBoxW too), the open and save
// file dialogs and prompts. One interface with three forms: drawn (the
// drawing layer's real boxes), headless (nothing waits: a box prints its
// caption and text to standard error and answers its default button, a
// file dialog is cancelled, a prompt takes its proposal) and scripted (the
// tests: expected calls with their answers).
//
// A call made on another thread than the UI thread is shown by the UI
// thread: it is queued behind what the caller posted there before, and the
// caller waits for the answer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/defs.h"

class CDialog;

constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

// File dialog flags.
constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

namespace ui {

// The caption of the framework's own boxes.
constexpr const wchar_t* kApplicationName = L"Cabraflux";

struct FileDialogRequest {
    bool open = true;
    std::wstring defaultExtension;
    std::wstring fileName;
    DWORD flags = 0;
    // "Name|pattern|Name|pattern||", as the dialogs give it.
    std::wstring filter;
};

class ModalServices {
public:
    virtual ~ModalServices() = default;
    virtual int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) = 0;
    // The chosen path, or nothing when cancelled.
    virtual std::optional<std::wstring> FileDialog(const FileDialogRequest& request) = 0;
    // Runs a prompt dialog; returns what DoModal returns.
    virtual INT_PTR Prompt(CDialog& dialog) = 0;

    // The entry points the framework calls: on the UI thread they call the
    // service at once, on another they queue the call to the UI thread.
    int ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type);
    std::optional<std::wstring> ShowFileDialog(const FileDialogRequest& request);
    INT_PTR RunPrompt(CDialog& dialog);
};

// Nothing waits for an operator.
class HeadlessServices : public ModalServices {
public:
    int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
    std::optional<std::wstring> FileDialog(const FileDialogRequest& request) override;
    INT_PTR Prompt(CDialog& dialog) override;
};

// Answers from a script: each call must be the next one expected, else it
// is reported to the failure handler and answered as headless would.
class ScriptedServices : public ModalServices {
public:
    enum class Kind { MessageBox, OpenFile, SaveFile, Prompt };
    struct Call {
        Kind kind;
        std::wstring caption;  // message boxes
        std::wstring text;     // message boxes; a prompt's template id
        UINT type = 0;
        FileDialogRequest file;
        DWORD threadId = 0;    // the thread that asked
        DWORD servedOn = 0;    // the thread that answered
    };
    struct Expected {
        Kind kind;
        std::optional<std::wstring> text;  // a box's text when given
        int answer = IDOK;                 // a box's button, a prompt's result
        std::optional<std::wstring> path;  // a file dialog's answer
        // A prompt's input: typed into its dialog before its loop runs.
        std::function<void(CDialog&)> input;
    };

    explicit ScriptedServices(std::function<void(const std::string&)> onFailure);
    void Expect(Expected expected);
    // Every call, in order.
    std::vector<Call> Calls() const;
    // The expected calls not made yet.
    std::size_t Pending() const;

    int MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) override;
    std::optional<std::wstring> FileDialog(const FileDialogRequest& request) override;
    INT_PTR Prompt(CDialog& dialog) override;

private:
    std::optional<Expected> Next(Kind kind, const Call& call);
    mutable std::mutex m_mutex;
    std::function<void(const std::string&)> m_onFailure;
    std::deque<Expected> m_expected;
    std::vector<Call> m_calls;
};

// The services in use (headless unless set). Setting them also makes
// MessageBoxW go through them.
ModalServices& Services();
void SetModalServices(ModalServices* services);

// Serves a modal call another thread queued (WM_UI_SERVICE_CALL).
void ServeModalCall(LPARAM call);
// Serves the queued modal calls of one thread only.
void ServeModalCallsOf(DWORD threadId);
// An auto-reset event set whenever another thread queues a modal call.
HANDLE ModalCallArrived();

}  // namespace ui

// The framework's message box: the application name as caption.
int AfxMessageBox(const std::wstring& text, UINT type = MB_OK);

// The file dialog as the dialogs make it.
class CFileDialog {
public:
    CFileDialog(BOOL openFileDialog, const wchar_t* defaultExtension = nullptr, const wchar_t* fileName = nullptr,
                DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, const wchar_t* filter = nullptr,
                void* parent = nullptr);
    INT_PTR DoModal();
    std::wstring GetPathName() const { return m_path; }

private:
    ui::FileDialogRequest m_request;
    std::wstring m_path;
};
