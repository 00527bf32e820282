/*
 * Formats reports and hands them to the subscribed observers, one of which appends log lines to a
 * file. A report is built in a stack buffer without the lock; FanOut then takes the lock and calls
 * each observer in turn. Changes to the observer list take the same lock and refresh the flag that
 * lets the print methods skip formatting. The functions at the end reset the subscriptions and
 * read the module's path and version.
 */
#include "devicelib/msg.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/version_info.h"

namespace {

// The hub whose observers the calling thread is running, if any. A report
// or a list change from inside a slot would wait for the lock the thread
// already holds; it is dropped instead.
thread_local const CMsgBase* t_fanningOut = nullptr;

// Holds the hub's lock and marks the thread as busy with that hub for one scope. The mark is set
// after entering and cleared before leaving, so it covers only time spent under the lock.
class ScopedFanOut {
public:
    ScopedFanOut(const CMsgBase* hub, CRITICAL_SECTION* lock) : m_lock(lock) {
        EnterCriticalSection(m_lock);
        t_fanningOut = hub;
    }
    ~ScopedFanOut() {
        t_fanningOut = nullptr;
        LeaveCriticalSection(m_lock);
    }
    ScopedFanOut(const ScopedFanOut&) = delete;
    ScopedFanOut& operator=(const ScopedFanOut&) = delete;

private:
    CRITICAL_SECTION* m_lock;
};

// Writes the stamp and "name, " into a cleared line; returns the length.
std::size_t WriteStampAndName(char* line, const char* name, bool milliseconds) {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    int length = milliseconds
                     ? platform::FormatToBuffer(line, kLogLineSize, "[%04d-%02d-%02d, %02d:%02d:%02d:%03d]  ",
                                                now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                                now.wSecond, now.wMilliseconds)
                     : platform::FormatToBuffer(line, kLogLineSize, "[%04d-%02d-%02d, %02d:%02d:%02d]  ",
                                                now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                                                now.wSecond);
    // A negative result gives no usable length, so the line is measured instead. The stamp takes
    // 24 characters, or 28 with milliseconds; after a three-letter name and ", " the text starts
    // at 29 or 33.
    std::size_t used = length < 0 ? std::strlen(line) : static_cast<std::size_t>(length);
    platform::FormatToBuffer(line + used, kLogLineSize - used, "%s, ", name);
    // Measured again because a long name may have been cut, so adding up the lengths could point
    // past the buffer.
    return std::strlen(line);
}

}  // namespace

CMsgBase::CMsgBase() { InitializeCriticalSection(&m_lock); }

CMsgBase::~CMsgBase() { DeleteCriticalSection(&m_lock); }

// The flag is recomputed under the lock, after the change, so it agrees with the list. Relaxed
// order is enough because the flag guards no data: the list itself is read under the lock.
template <class Change>
void CMsgBase::ChangeList(const Change& change) {
    if (t_fanningOut == this) return;
    ScopedFanOut guard(this, &m_lock);
    change();
    m_listening.store(!m_responders.empty(), std::memory_order_relaxed);
}

// The lock is held for the whole round, so a thread removing an observer waits until the running
// slots have returned. A slow slot therefore delays reports from other threads as well.
template <class Slot>
void CMsgBase::FanOut(const Slot& slot) {
    if (t_fanningOut == this) return;
    ScopedFanOut guard(this, &m_lock);
    for (IResponder* responder : m_responders) slot(responder);
}

void CMsgBase::AddResponder(IResponder* responder) {
    ChangeList([&] { m_responders.push_back(responder); });
}

void CMsgBase::RemoveResponder(IResponder* responder) {
    ChangeList([&] {
        auto it = std::find(m_responders.begin(), m_responders.end(), responder);
        if (it != m_responders.end()) m_responders.erase(it);
    });
}

void CMsgBase::ClearResponders() {
    ChangeList([&] { m_responders.clear(); });
}

// Observers get a pointer into this stack buffer, so one that keeps the text must copy it before
// its slot returns.
void CMsgBase::PrintLogV(int level, const char* name, const char* format, platform::FormatArgs args) {
    if (!Listening()) return;  // nobody to tell: skip the formatting
    char line[kLogLineSize] = {};
    std::size_t used = WriteStampAndName(line, name, false);
    platform::VFormatToBuffer(line + used, kLogLineSize - used, format, args);
    FanOut([&](IResponder* r) { r->OnLog(line, level); });
}

void CMsgBase::PrintLogMsV(int level, const char* name, const char* format, platform::FormatArgs args) {
    if (!Listening()) return;  // nobody to tell: skip the formatting
    char line[kLogLineSize] = {};
    std::size_t used = WriteStampAndName(line, name, true);
    platform::VFormatToBuffer(line + used, kLogLineSize - used, format, args);
    FanOut([&](IResponder* r) { r->OnLog(line, level); });
}

void CMsgBase::PrintLogWV(int level, const char* name, const wchar_t* format, platform::FormatArgs args) {
    if (!Listening()) return;  // nobody to tell: skip the formatting
    char line[kLogLineSize] = {};
    std::size_t used = WriteStampAndName(line, name, false);
    wchar_t text[kLogLineSize] = {};
    platform::VFormatToBuffer(text, kLogLineSize, format, args);
    const std::string ansi = platform::WideToAnsi(text);
    // One byte stays free for the terminator, which the zeroed line already holds, as memcpy adds
    // none. With 40 bytes used, at most 983 are copied. The size is taken after conversion because
    // one wide character may need several ANSI bytes.
    const std::size_t room = kLogLineSize - 1 - used;
    std::memcpy(line + used, ansi.data(), std::min(room, ansi.size()));
    FanOut([&](IResponder* r) { r->OnLog(line, level); });
}

void CMsgBase::PrintRawV(int level, const char* format, platform::FormatArgs args) {
    if (!Listening()) return;  // nobody to tell: skip the formatting
    char text[kLogLineSize] = {};
    platform::VFormatToBuffer(text, kLogLineSize, format, args);
    FanOut([&](IResponder* r) { r->OnRawText(text, level); });
}

void CMsgBase::NotifyStatus(const char* text, int value1, int value2) {
    FanOut([&](IResponder* r) { r->OnStatus(text, value1, value2); });
}

void CMsgBase::NotifyProgress(int percent) {
    FanOut([&](IResponder* r) { r->OnProgress(percent); });
}

CLogResponder* CLogResponder::GetInstance() {
    static CLogResponder responder;
    return &responder;
}

// A failure here is silent: m_open stays false and OnLog then drops every line.
CLogResponder::CLogResponder() {
    char module[MAX_PATH] = {};
    if (!GetModulePathA(module)) return;
    std::string path = module;
    path.erase(path.find_last_of('/') + 1);  // keeps the folder's trailing '/'
    path += "info.txt";
    // Text mode and shared for reading and writing, as the stream the
    // library was written with.
    m_file = platform::CrtFile::Open(platform::AnsiToWide(path), "w");
    m_open = m_file != nullptr;
}

void CLogResponder::OnLog(const char* line, int level) {
    // A line at the threshold itself passes: threshold 1 drops level 0 and keeps 1 to 3.
    if (level < m_level || !m_open) return;
    m_file->Write(line, std::strlen(line));
    m_file->Flush();
}

void CDllResponder::OnProgress(int percent) {
    if (m_callback) m_callback(percent);
}

bool GetModulePathA(char* path) {
    // The library is linked into the program, so the module that holds its
    // code is the program file.
    wchar_t wide[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, wide, MAX_PATH);
    // A path that does not fit is reported as the full buffer size, so a length of MAX_PATH means
    // a cut path and is refused.
    if (length == 0 || length >= MAX_PATH) return false;
    // The count includes the terminator, so 1 would be an empty path and 0 a failed conversion.
    return WideCharToMultiByte(CP_ACP, 0, wide, -1, path, static_cast<int>(MAX_PATH), nullptr, nullptr) > 1;
}

void SubscribeFamilyLog(bool logSwitch) {
    CMsg* hub = CMsg::GetInstance();
    // Clearing first also keeps repeated initialisation from subscribing the file observer twice,
    // which would write each line twice.
    hub->ClearResponders();
    if (!logSwitch) return;
    CLogResponder* file = CLogResponder::GetInstance();
    file->SetLevel(0);
    hub->AddResponder(file);
}

void UnsubscribeFamilyLog() { CMsg::GetInstance()->ClearResponders(); }

bool CCommonFunc::GetDllVersion(std::string& version) {
    char path[MAX_PATH] = {};
    if (!GetModulePathA(path)) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "CCommonFunc::GetDllVersion", "Get Dll Path Fail\n");
        return false;
    }
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, "CCommonFunc::GetDllVersion", "Dll Path:%s\n", path);
    const std::wstring widePath = platform::AnsiToWide(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(widePath.c_str(), &handle);
    if (size == 0) return false;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(widePath.c_str(), handle, size, block.data())) return false;
    // Will point into the block, so it is valid only while the block lives.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) || !fixed ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    char text[32] = {};
    platform::FormatToBuffer(text, sizeof text, "v%d.%d.%d.%d", HIWORD(fixed->dwFileVersionMS),
                             LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                             LOWORD(fixed->dwFileVersionLS));
    version = text;
    return true;
}
