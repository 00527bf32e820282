#include "config/app_log.h"

#include <atomic>

#include "config/ini_file.h"
#include "config/paths.h"
#include "config/text_convert.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/utf.h"

HANDLE g_hLogFile = nullptr;
BOOL g_bLogEnabled = 0;
CRITICAL_SECTION g_csLog;

namespace {

enum class LogState { NotStarted, Started, Closed };
// g_csLog exists only while Started.
std::atomic<LogState> g_state{LogState::NotStarted};
// Logging is on and its file open: changed under g_csLog, read before it,
// so that a text nothing would be written for takes no lock. A reopening
// log keeps the old value until the new file is known, so that a text
// logged meanwhile waits for the lock and lands in one of the two files.
std::atomic<bool> g_writing{false};

const char kSection[] = "Cabraflux Log";
const wchar_t kFileName[] = L"Cabraflux.log";
const wchar_t kExtension[] = L".log";

// "_YYYYMMDDhhmmss.log" of the local time now.
std::wstring TimeStampedExtension() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    return platform::FormatW(L"_%04d%02d%02d%02d%02d%02d.log", now.wYear, now.wMonth, now.wDay, now.wHour,
                             now.wMinute, now.wSecond);
}

std::wstring UnstampedPath(const std::wstring& logDir) {
    if (logDir.empty()) return GetExeDirectory() + kFileName;
    if (logDir.back() == L'/') return logDir + kFileName;
    return logDir + L'/' + kFileName;
}

// An old log that was made read-only would refuse to be replaced.
void ClearReadOnly(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & FILE_ATTRIBUTE_READONLY))
        return;
    attributes &= ~FILE_ATTRIBUTE_READONLY;
    SetFileAttributesW(path.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
}

// Creates the file anew with its byte-order mark; null when it cannot be
// made (logging then stays on and writes nothing).
HANDLE CreateLogFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    static const BYTE kByteOrderMark[2] = {0xFF, 0xFE};
    DWORD written = 0;
    WriteFile(file, kByteOrderMark, sizeof kByteOrderMark, &written, nullptr);
    FlushFileBuffers(file);
    return file;
}

void CloseLogFile() {
    if (!g_hLogFile) return;
    FlushFileBuffers(g_hLogFile);
    CloseHandle(g_hLogFile);
    g_hLogFile = nullptr;
}

// The bytes of one text: UTF-16LE, cut to LOG_TEXT_MAX units, a final line
// feed as CR LF. The line feed's CR may make it one unit longer than the cut;
// nothing is dropped for it.
std::string TextBytes(const std::wstring& text) {
    std::string bytes = platform::WideToUtf16Le(text);
    if (bytes.size() > 2 * LOG_TEXT_MAX) bytes.resize(2 * LOG_TEXT_MAX);
    std::size_t n = bytes.size();
    if (n >= 2 && bytes[n - 2] == '\n' && bytes[n - 1] == '\0') bytes.insert(n - 2, "\r\0", 2);
    return bytes;
}

}  // namespace

void InitLog() {
    std::wstring stamp = TimeStampedExtension();
    DWORD category = 0;
    std::wstring logDir;
    if (g_pConfigIni) {
        category = g_pConfigIni->GetInt(0, kSection, "LogCategory");
        logDir = AnsiToCString(g_pConfigIni->GetValue(kSection, "LogDir", ""));
    }

    std::wstring path = UnstampedPath(logDir);
    // On failure this reports the folder itself (a message box, or standard
    // error on the command line); the file creation below then fails too.
    CreateDirectoryTree(path);
    if (category != 0) path.replace(path.size() - std::size(kExtension) + 1, std::wstring::npos, stamp);
    ClearReadOnly(path);

    if (g_state.load() != LogState::Started) InitializeCriticalSection(&g_csLog);
    EnterCriticalSection(&g_csLog);
    g_bLogEnabled = category != 0 ? 1 : 0;
    CloseLogFile();
    if (g_bLogEnabled) g_hLogFile = CreateLogFile(path);
    g_writing = g_bLogEnabled && g_hLogFile;
    g_state = LogState::Started;
    LeaveCriticalSection(&g_csLog);
}

void CloseLog() {
    if (g_state.load() != LogState::Started) return;
    EnterCriticalSection(&g_csLog);
    g_state = LogState::Closed;
    g_writing = false;
    CloseLogFile();
    LeaveCriticalSection(&g_csLog);
    DeleteCriticalSection(&g_csLog);
}

namespace app_log_detail {

void WriteFormatted(const wchar_t* format, platform::FormatArgs args) {
    if (g_state.load() != LogState::Started || !g_writing.load()) return;
    EnterCriticalSection(&g_csLog);
    if (g_state.load() == LogState::Started && g_bLogEnabled && g_hLogFile) {
        std::string bytes = TextBytes(platform::VFormatW(format, args));
        DWORD written = 0;
        // Write errors are not reported: the log must never stop the program.
        WriteFile(g_hLogFile, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        FlushFileBuffers(g_hLogFile);
    }
    LeaveCriticalSection(&g_csLog);
}

}  // namespace app_log_detail
