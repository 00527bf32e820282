/*
 * Routes message boxes, file dialogs and prompts to the service in use, and carries calls from
 * other threads over to the UI thread. OnUiThread puts such a call in a shared table, posts a
 * message for it and blocks until it is answered. The UI thread answers through ServeModalCall
 * when it reads the message, or earlier through ServeModalCallsOf; if the message is dropped,
 * DisposeCall gives the unattended answer. Claim lets just one of these win. The headless and
 * scripted services at the end supply the answers themselves.
 */
#include "platform/ui/modal_services.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>

#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/utf.h"
#include "platform/ui/dialog.h"
#include "platform/ui/operator.h"
#include "platform/ui/win_thread.h"

namespace ui {

namespace {

// A modal call another thread asked of the UI thread. The caller waits for
// `done`; whoever serves or drops the call sets it.
struct PendingCall {
    DWORD caller = 0;
    std::function<void()> run;
    std::function<void()> abandon;
    HANDLE done = nullptr;
    // Guarded by the table's mutex; Claim changes it once, from false to true.
    bool served = false;
};

struct CallTable {
    std::mutex mutex;
    std::list<std::shared_ptr<PendingCall>> pending;
};

// The table is never destroyed, so a thread still running at exit can use it.
CallTable& Calls() {
    static auto* table = new CallTable;
    return *table;
}

// Zero except while Serve runs a call on behalf of another thread.
thread_local DWORD t_askingThread = 0;

// The thread a service call is made for: the caller of a queued call, else
// the calling thread.
DWORD AskingThread() { return t_askingThread ? t_askingThread : GetCurrentThreadId(); }

// Takes the call out of the table unless it was served already.
bool Claim(const std::shared_ptr<PendingCall>& call) {
    CallTable& t = Calls();
    std::lock_guard lock(t.mutex);
    if (call->served) return false;
    call->served = true;
    t.pending.remove(call);
    return true;
}

// The message and ServeModalCallsOf may both lead here for one call; the second finds it claimed
// and does nothing.
void Serve(const std::shared_ptr<PendingCall>& call) {
    if (!Claim(call)) return;
    // Saved rather than cleared, because a call that runs a message loop can serve another call
    // inside it.
    DWORD saved = t_askingThread;
    t_askingThread = call->caller;
    call->run();
    t_askingThread = saved;
    // The event comes last: once it is set the caller may return, and the result that `run` writes
    // to lives on the caller's stack.
    SetEvent(call->done);
}

void DisposeCall(WPARAM, LPARAM lParam) {
    auto* holder = reinterpret_cast<std::shared_ptr<PendingCall>*>(lParam);
    if (!holder) return;
    // The UI thread went before it read the call: answer as headless would.
    if (Claim(*holder)) {
        (*holder)->abandon();
        SetEvent((*holder)->done);
    }
    // The holder is freed even when the call was already served, since the dropped message was its
    // owner.
    delete holder;
}

// Runs `run` on the UI thread for the calling thread and waits for it; at
// once when this is the UI thread or there is none.
template <class Result>
Result OnUiThread(const std::function<Result()>& run, const std::function<Result()>& unattended) {
    DWORD ui = UiThread();
    // Queuing to its own thread would leave the UI thread waiting for itself, so it runs the call
    // directly.
    if (ui == 0 || ui == GetCurrentThreadId()) return run();
    static bool disposerSet = [] {
        platform::SetQueuedMessageDisposer(WM_UI_SERVICE_CALL, &DisposeCall);
        return true;
    }();
    (void)disposerSet;
    Result result{};
    auto call = std::make_shared<PendingCall>();
    call->caller = GetCurrentThreadId();
    // Both functions capture this frame by reference, which works because the caller stays here
    // until the call is answered.
    call->run = [&] { result = run(); };
    call->abandon = [&] { result = unattended(); };
    call->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        // The call must be in the table before it is posted. Otherwise the UI thread could claim
        // it first, and the late insertion would leave a served entry that ServeModalCallsOf finds
        // again and again.
        CallTable& t = Calls();
        std::lock_guard lock(t.mutex);
        t.pending.push_back(call);
    }
    // The message carries one heap-held reference, owned by whoever reads or disposes of it; a
    // failed post leaves it to be freed here.
    auto* holder = new std::shared_ptr<PendingCall>(call);
    if (!PostThreadMessageW(ui, WM_UI_SERVICE_CALL, 0, reinterpret_cast<LPARAM>(holder))) {
        delete holder;
        if (Claim(call)) call->abandon();
    } else {
        // Wakes a UI thread that is waiting on this event rather than reading its queue.
        SetEvent(ModalCallArrived());
        WaitForSingleObject(call->done, INFINITE);
    }
    CloseHandle(call->done);
    return result;
}

ModalServices* g_services = nullptr;

int HandleMessageBoxW(HWND hwnd, LPCWSTR text, LPCWSTR caption, UINT type) {
    return Services().ShowMessageBox(hwnd, text, caption, type);
}

}  // namespace

HANDLE ModalCallArrived() {
    // The event stays set until one wait takes it, so an early arrival is not lost. Several
    // arrivals can merge into one wake-up, so a waiter has to look for more than one call.
    static HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

void ServeModalCall(LPARAM lParam) {
    auto* holder = reinterpret_cast<std::shared_ptr<PendingCall>*>(lParam);
    if (!holder) return;
    // The copy keeps the call alive after its holder is deleted.
    std::shared_ptr<PendingCall> call = *holder;
    delete holder;
    Serve(call);
}

// Answers the calls of one thread in the order they were queued, without reading their messages.
// Those messages arrive later and only free their holders.
void ServeModalCallsOf(DWORD threadId) {
    for (;;) {
        std::shared_ptr<PendingCall> next;
        {
            CallTable& t = Calls();
            std::lock_guard lock(t.mutex);
            for (const auto& call : t.pending)
                if (call->caller == threadId) {
                    next = call;
                    break;
                }
        }
        // The lock is released by now, as it must be: Claim takes the same mutex, and the call may
        // run for long.
        if (!next) return;
        Serve(next);
    }
}

ModalServices& Services() {
    static HeadlessServices headless;
    // The handler is installed on first use, which is why SetModalServices calls Services after
    // storing the pointer.
    static bool hooked = [] {
        platform::SetMessageBoxHandler(&HandleMessageBoxW);
        return true;
    }();
    (void)hooked;
    return g_services ? *g_services : headless;
}

// Null returns to the headless services. The object is not owned here and must outlive its use.
void SetModalServices(ModalServices* services) {
    g_services = services;
    Services();
}

int ModalServices::ShowMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
    // The fallback uses a fresh HeadlessServices, so a dropped call is printed and never reaches a
    // script.
    return OnUiThread<int>([&] { return MessageBox(owner, text, caption, type); },
                           [&] { return HeadlessServices().MessageBox(owner, text, caption, type); });
}

std::optional<std::wstring> ModalServices::ShowFileDialog(const FileDialogRequest& request) {
    using Answer = std::optional<std::wstring>;
    return OnUiThread<Answer>([&] { return FileDialog(request); }, [] { return Answer(); });
}

INT_PTR ModalServices::RunPrompt(CDialog& dialog) {
    return OnUiThread<INT_PTR>([&] { return Prompt(dialog); }, [] { return INT_PTR{IDOK}; });
}

// ---- Headless ----

int HeadlessServices::MessageBox(HWND owner, const std::wstring& text, const std::wstring& caption, UINT type) {
    // Prints directly, because MessageBoxW would lead back through the handler to this service.
    return platform::PrintMessageBox(owner, text.c_str(), caption.c_str(), type);
}

std::optional<std::wstring> HeadlessServices::FileDialog(const FileDialogRequest&) { return std::nullopt; }

INT_PTR HeadlessServices::Prompt(CDialog&) { return IDOK; }

// ---- Scripted ----

ScriptedServices::ScriptedServices(std::function<void(const std::string&)> onFailure)
    : m_onFailure(std::move(onFailure)) {}

void ScriptedServices::Expect(Expected expected) {
    std::lock_guard lock(m_mutex);
    m_expected.push_back(std::move(expected));
}

std::vector<ScriptedServices::Call> ScriptedServices::Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::size_t ScriptedServices::Pending() const {
    std::lock_guard lock(m_mutex);
    return m_expected.size();
}

namespace {

const char* KindName(ScriptedServices::Kind kind) {
    switch (kind) {
    case ScriptedServices::Kind::MessageBox: return "a message box";
    case ScriptedServices::Kind::OpenFile: return "an open dialog";
    case ScriptedServices::Kind::SaveFile: return "a save dialog";
    case ScriptedServices::Kind::Prompt: return "a prompt";
    }
    return "a call";
}

}  // namespace

// Records the call, then compares it with the front of the script. A mismatch leaves that entry in
// place: if an open dialog is expected and a message box comes, the box is reported and the open
// dialog is still pending.
std::optional<ScriptedServices::Expected> ScriptedServices::Next(Kind kind, const Call& call) {
    std::string failure;
    std::optional<Expected> next;
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
        if (m_expected.empty()) {
            failure = std::string("unexpected ") + KindName(kind) + " \"" + platform::WideToUtf8(call.text) + "\"";
        } else if (m_expected.front().kind != kind) {
            failure = std::string("expected ") + KindName(m_expected.front().kind) + ", got " + KindName(kind) +
                      " \"" + platform::WideToUtf8(call.text) + "\"";
        } else if (m_expected.front().text && *m_expected.front().text != call.text) {
            failure = "expected the box \"" + platform::WideToUtf8(*m_expected.front().text) + "\", got \"" +
                      platform::WideToUtf8(call.text) + "\"";
        } else {
            next = std::move(m_expected.front());
            m_expected.pop_front();
        }
    }
    // Called without the lock, so the handler may use Calls or Pending.
    if (!failure.empty() && m_onFailure) m_onFailure(failure);
    return next;
}

int ScriptedServices::MessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT type) {
    Call call{Kind::MessageBox, caption, text, type, {}, AskingThread(), GetCurrentThreadId()};
    std::optional<Expected> next = Next(Kind::MessageBox, call);
    if (!next) return platform::PrintMessageBox(nullptr, text.c_str(), caption.c_str(), type);
    return next->answer;
}

std::optional<std::wstring> ScriptedServices::FileDialog(const FileDialogRequest& request) {
    Kind kind = request.open ? Kind::OpenFile : Kind::SaveFile;
    // The proposed file name serves as the text, so an expectation with a text is compared with
    // it.
    Call call{kind, L"", request.fileName, 0, request, AskingThread(), GetCurrentThreadId()};
    std::optional<Expected> next = Next(kind, call);
    if (!next) return std::nullopt;
    return next->path;
}

INT_PTR ScriptedServices::Prompt(CDialog& dialog) {
    // The template id is compared as decimal text: template 130 matches the expected text "130".
    Call call{Kind::Prompt, L"", std::to_wstring(dialog.TemplateId()), 0, {}, AskingThread(), GetCurrentThreadId()};
    std::optional<Expected> next = Next(Kind::Prompt, call);
    if (!next) return IDOK;
    // Without input the dialog never runs and the scripted answer is returned; with input the
    // result comes from the dialog's own loop and `answer` is not used.
    if (!next->input) return next->answer;
    // The prompt runs with the script's input posted ahead of its loop.
    std::function<void(CDialog&)> input = next->input;
    DialogShownHook outer;
    // `outer` is captured by reference because it receives the previous hook only after this one
    // is installed. Other dialogs shown meanwhile are passed on to it.
    outer = ExchangeDialogShownHook([&dialog, &outer, input](CDialog& shown) {
        if (&shown == &dialog) input(shown);
        else if (outer) outer(shown);
    });
    INT_PTR result = dialog.RunModalLoop();
    // The hook refers to locals of this function, so it has to be replaced before returning.
    SetDialogShownHook(std::move(outer));
    return result;
}

}  // namespace ui

int AfxMessageBox(const std::wstring& text, UINT type) {
    return ui::Services().ShowMessageBox(nullptr, text, ui::kApplicationName, type);
}

// Null texts become empty strings, and the last argument is ignored.
CFileDialog::CFileDialog(BOOL openFileDialog, const wchar_t* defaultExtension, const wchar_t* fileName, DWORD flags,
                         const wchar_t* filter, void*) {
    m_request.open = openFileDialog != FALSE;
    m_request.defaultExtension = defaultExtension ? defaultExtension : L"";
    m_request.fileName = fileName ? fileName : L"";
    m_request.flags = flags;
    m_request.filter = filter ? filter : L"";
}

INT_PTR CFileDialog::DoModal() {
    std::optional<std::wstring> path = ui::Services().ShowFileDialog(m_request);
    // A cancelled dialog leaves m_path as it was, so GetPathName still gives an earlier choice.
    if (!path) return IDCANCEL;
    m_path = *path;
    return IDOK;
}
