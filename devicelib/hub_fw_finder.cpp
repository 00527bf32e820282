/*
 * Loads a firmware image from a file into memory. The file is read in chunks into a local vector,
 * which replaces the caller's only after a complete read, so a failed load cannot leave a partial
 * image behind.
 */
#include "devicelib/hub_fw_finder.h"

#include <utility>

#include "devicelib/msg.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/win_errors.h"

namespace {

constexpr const char* kName = "CHubFwFinder::LoadFwbin2Buf";
constexpr DWORD kChunk = 64 * 1024;

// Reads to the end of the file; false with the last error set when a read
// fails or nothing was there.
bool ReadAll(HANDLE file, std::vector<BYTE>& bytes) {
    for (;;) {
        std::size_t used = bytes.size();
        // Grows by a whole chunk, then is cut back to what was read: a file of 100,000 bytes
        // typically arrives as 65,536, then 34,464, then 0, which ends the loop.
        bytes.resize(used + kChunk);
        DWORD got = 0;
        if (!ReadFile(file, bytes.data() + used, kChunk, &got, nullptr)) {
            bytes.clear();
            return false;
        }
        bytes.resize(used + got);
        if (got == 0) break;
    }
    if (bytes.empty()) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    return true;
}

}  // namespace

CHubFwFinder::CHubFwFinder(std::string path) : m_path(std::move(path)) {}

bool CHubFwFinder::LoadFwbin2Buf(std::vector<BYTE>& out) {
    std::wstring path = platform::AnsiToWide(m_path);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, kName, "Current fw path is %s.\n", m_path);

    std::vector<BYTE> bytes;
    bool ok = false;
    if (file != INVALID_HANDLE_VALUE) {
        ok = ReadAll(file, bytes);
        // CloseHandle may change the last error, so the read's own code is held across it.
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
    }
    if (!ok) {
        CMsg::GetInstance()->PrintLog(LOG_LEVEL_INFO, kName, "load fw to buf return failed.\n");
        return false;
    }
    out = std::move(bytes);
    CMsg::GetInstance()->PrintLog(LOG_LEVEL_DETAIL, kName, "load fw to buf return success.\n");
    return true;
}
