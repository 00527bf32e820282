/*
 * Checks a request to start a program, adds it to a log shared by the whole program and gives the
 * caller two handles whose objects count as finished from the start. CreateProcessW does the
 * checking, logging and handle creation; GetExitCodeProcess later recognises a process handle by
 * the type of its object. ProcessStarts and ClearProcessStarts read and empty the same log under
 * its mutex.
 */
#include "platform/process_launch.h"

#include <memory>
#include <mutex>

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/win_errors.h"

namespace {

// A process or thread of a started program: it has ended already.
class EndedObject : public platform::WaitableObject {
public:
    bool IsSignalledFor(DWORD) const override { return true; }
};

// A distinct type with no members of its own: LookupAs in GetExitCodeProcess accepts hProcess
// through it and rejects hThread, which is a plain EndedObject.
class EndedProcess : public EndedObject {};

struct StartLog {
    std::mutex mutex;
    std::vector<platform::ProcessStart> starts;
    // Each start uses two ids, so the first gets 0x1000 and 0x1004, the second 0x1008 and 0x100C.
    // Clearing the log does not reset it.
    DWORD nextId = 0x1000;
};

StartLog& Starts() {
    // Allocated once and not deleted, so the log can still be used while static objects are being
    // destroyed.
    static StartLog* log = new StartLog;
    return *log;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The program a command line starts: its first word, a quoted one up to its
// closing quote.
std::wstring ProgramOf(const std::wstring& commandLine) {
    if (!commandLine.empty() && commandLine[0] == L'"') {
        // For "a b.exe" -x the closing quote is at index 8, which gives the 7 characters a b.exe.
        // Without a closing quote the rest of the line is taken.
        const std::size_t end = commandLine.find(L'"', 1);
        return commandLine.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find_first_of(L" \t"));
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID, LPCWSTR, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
    if ((applicationName == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
        processInformation == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring line = commandLine ? commandLine : L"";
    const std::wstring program = applicationName ? std::wstring(applicationName) : ProgramOf(line);
    const DWORD attributes = program.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(ERROR_FILE_NOT_FOUND);
    // Tested after the file lookup, so a missing program still reports ERROR_FILE_NOT_FOUND. A
    // refused start is not logged and uses no ids.
    if (platform::Machine().processStartFails) return Fail(ERROR_ACCESS_DENIED);

    StartLog& log = Starts();
    DWORD id = 0;
    {
        std::lock_guard lock(log.mutex);
        log.starts.push_back({applicationName ? applicationName : L"", line, inheritHandles, creationFlags});
        id = log.nextId;
        log.nextId += 8;
    }
    platform::Process& process = platform::CurrentProcess();
    processInformation->hProcess = process.Insert(std::make_shared<EndedProcess>());
    processInformation->hThread = process.Insert(std::make_shared<EndedObject>());
    processInformation->dwProcessId = id;
    processInformation->dwThreadId = id + 4;
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (!platform::CurrentProcess().LookupAs<EndedProcess>(process)) return Fail(ERROR_INVALID_HANDLE);
    if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *exitCode = 0;
    return TRUE;
}

namespace platform {

std::vector<ProcessStart> ProcessStarts() {
    StartLog& log = Starts();
    std::lock_guard lock(log.mutex);
    return log.starts;
}

void ClearProcessStarts() {
    StartLog& log = Starts();
    std::lock_guard lock(log.mutex);
    log.starts.clear();
}

}  // namespace platform
