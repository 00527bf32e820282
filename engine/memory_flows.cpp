/*
 * Shared steps that chip flows run before and around a transfer, with the results broadcast as
 * status messages. The image travels inside the flow object: an update loads it there before the
 * download, and a read fills it there before it goes to the file. A 0 ends the sequence at the
 * step that failed.
 */
#include "engine/memory_flows.h"

#include <cstdio>

#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "platform/utf.h"

namespace memory_flows {

void Progress(int percent) { BroadcastStatus(WM_UPDATE_PROGRESS, static_cast<WPARAM>(percent), 0); }
void Error(DWORD id) { BroadcastStatus(WM_SHOW_ERROR, id, 0); }
void Success(DWORD id) { BroadcastStatus(WM_SHOW_SUCCESS, id, 0); }

int CountAndOpen(CMpFlow3& flow) {
    // A count of 0 or 1 goes on to the open; other bus types skip the count.
    if (g_nBusType == USB && flow.ListUsb2Hubs() > 1) {
        Error(kMoreThanOne);
        return 0;
    }
    if (!flow.MP_OpenDevice()) {
        Error(kDetectFail);
        return 0;
    }
    return 1;
}

bool WriteReadImage(std::wstring path, const BYTE* image, DWORD length, bool text) {
    CreateDirectoryTree(path);
    const int written = text ? WriteHexTextFile(path, image, length) : WriteBinaryFile(path, image, length);
    if (written) return true;
    std::fprintf(stderr, "%s: cannot be written\n", platform::WideToUtf8(path).c_str());
    std::fflush(stderr);
    return false;
}

int UpdateFromFile(CDevFlow& flow, const std::wstring& file, DWORD loadFailId) {
    flow.SetDownloadFilePath(file);
    if (!flow.LoadDownloadFile()) {
        Error(loadFailId);
        return 0;
    }
    return flow.DownloadDevice();
}

int ReadToFile(CDevFlow& flow, const std::wstring& file, bool text, DWORD readFailId) {
    const int result = flow.ReadDevice();
    // Nothing is posted here for a failed device read, and the output file is left untouched.
    if (result == 0) return 0;
    if (!WriteReadImage(file, flow.m_pDevImage, flow.m_dwDevImageLen, text)) {
        Error(readFailId);
        return 0;
    }
    return result;
}

}  // namespace memory_flows
