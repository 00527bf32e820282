/*
 * Records the outcome of a firmware update in a text file: the caller's success line, then a
 * version text asked of the chip after a fixed wait. The path is built by a separate call and
 * passed in. A version that cannot be read changes the text but does not stop the writing.
 */
#include "engine/result_file.h"

#include "config/ini_file.h"
#include "config/paths.h"
#include "config/text_convert.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "engine/text_file.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/ui/modal_services.h"

namespace {

constexpr DWORD kFirmwareRestartMs = 5000;

std::string VersionLine() {
    CDevFlow* flow = g_pDevFlow;
    if (flow == nullptr) return "Current FwVersion is Unknown!";
    flow->m_byRunningCode = 0;
    flow->m_nFwVersion = 0;
    flow->m_nKernelVersion = 0;
    if (!flow->ReadFwVersion()) return "Current FwVersion is Unknown!";
    if (flow->m_byRunningCode == 0) return "Current FwVersion is ROM code";
    // Both halves print in decimal: 0x0112 gives "1.18". The mask drops the running code that
    // ReadFwVersion may put above bit 15.
    return platform::FormatA("Current FwVersion is %d.%d", (flow->m_nFwVersion >> 8) & 0xFF,
                             flow->m_nFwVersion & 0xFF);
}

}  // namespace

std::wstring ResultFilePath() {
    const std::string name =
        g_pConfigIni ? g_pConfigIni->GetValue("Cabraflux Config", "Result File", "Cabraflux.txt") : "Cabraflux.txt";
    return GetExeDirectory() + AnsiToCString(name);
}

void WriteResultFile(const std::wstring& path, const std::string& successLine) {
    Sleep(kFirmwareRestartMs);
    const std::string text = successLine + VersionLine();
    if (!WriteTextFileAnew(path, text)) AfxMessageBox(L"Cannot update log file\n");
}
