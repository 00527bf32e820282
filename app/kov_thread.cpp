/*
 * Runs the worker thread that does the chip work for the dialogs. A posted thread message reaches
 * a handler, which takes the shared chip object with the pending request fields, calls an engine
 * operation on it and reports by status broadcast or message box. A version read of two devices
 * takes two passes: the first keeps its text in the chip object and the worker posts itself a
 * message for the second. The functions at the end start the thread, ask it to quit, or stop it
 * and wait for its end; they share the worker pointer and the thread id kept beside it.
 */
#include "app/kov_thread.h"

#include "app/pd_event_log.h"
#include "app/worker_request.h"
#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/ini_file.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/settings_getters.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/ec_api.h"
#include "engine/dev_flow_factory.h"
#include "engine/not_supported.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/ui/modal_services.h"

// Also serves as the "a worker is running" test for the start, quit and close functions. It is
// atomic because the starting thread sets it while the worker's own destructor clears it.
std::atomic<CKovThread*> g_pKovThread{nullptr};

namespace {

// The thread id of the worker g_pKovThread names: the close reads it
// without touching the thread object, which may be deleting itself.
std::atomic<DWORD> g_workerThreadId{0};

// The overwrite question is asked in the dialog, so the writers below replace an existing file
// without asking again.
constexpr DWORD kSaveFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT;
// Pairs of a label and a pattern separated by bars, with a double bar as the end mark that
// CFileDialog expects.
constexpr const wchar_t* kBinFilter = L"Binary Files (*.bin)|*.bin|All Files (*.*)|*.*||";
constexpr const wchar_t* kTxtFilter = L"Txt Files (*.txt)|*.txt|All Files (*.*)|*.*||";
constexpr DWORD kUpdateDoneDelayMs = 2000;
// A first file longer than this is expected to carry a version. With 4096 bytes a missing version
// adds no line to the text; with 4097 bytes it adds "Bin Version: N/A".
constexpr DWORD kFw1LengthWithoutVersion = 4096;

// The object a request works on, with the request's fields moved in.
// Without one (a target no chip class serves) the dialog hears "Not
// Support!", as from an operation the class lacks.
CDevFlow* RequestObject() {
    // The global is read once into a local, so the null test and the use that follows concern the
    // same object.
    CDevFlow* flow = g_pDevFlow;
    if (flow == nullptr) {
        NotSupported();
        return nullptr;
    }
    // The fields are applied here, on the worker thread, right before the operation. A handler
    // that took g_pDevFlow directly would work with the target of an earlier request.
    ApplyWorkerRequestFields(*flow);
    return flow;
}

// A missing or empty image is answered with 0 here, because CheckImage receives the pointer alone
// and no length.
int CheckDevImage(CDevFlow& flow) {
    if (flow.m_pDevImage == nullptr || flow.m_dwDevImageLen == 0) return 0;
    return flow.CheckImage(flow.m_pDevImage);
}

int CheckFileImage(CDevFlow& flow) {
    if (flow.m_pFileImage == nullptr || flow.m_dwFileImageLen == 0) return 0;
    return flow.CheckImage(flow.m_pFileImage);
}

// A text file as the C library's text mode writes it: ANSI code page, each
// "\n" as CR LF. The file is replaced whole or not at all, so a failed
// write never leaves a part of the text behind.
bool WriteTextFile(const std::wstring& path, const std::wstring& text) {
    // "a\nb" goes out as the four bytes a, CR, LF, b. Text that already held CR LF would get a
    // second CR, so line ends should come in as bare "\n".
    std::string bytes;
    for (char c : platform::WideToAnsi(text)) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return WriteFileReplacing(path, [&](HANDLE file) {
        DWORD written = 0;
        // An empty text is a success and leaves an empty file.
        if (bytes.empty()) return true;
        // A short write counts as a failure even when WriteFile itself reports success.
        return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    });
}

void ReportUnwrittenFile(const std::wstring& path) {
    AfxMessageBox(platform::FormatW(L"Cannot write file %s\n", path), MB_ICONERROR);
}

// The save dialog after a read; the chosen path, or nothing when cancelled.
std::optional<std::wstring> AskSavePath(const wchar_t* extension, const wchar_t* filter) {
    // FALSE makes this a Save As dialog; the extension is the one added when the user types a name
    // without any.
    CFileDialog dialog(FALSE, extension, nullptr, kSaveFlags, filter);
    if (dialog.DoModal() != IDOK) return std::nullopt;
    return dialog.GetPathName();
}

// The name comes from the INI, or is "Cabraflux.txt" without an INI or the key. It is appended to
// the directory with no separator between, so GetExeDirectory has to supply the trailing one.
std::wstring ResultFilePath() {
    std::string name = "Cabraflux.txt";
    if (g_pConfigIni != nullptr) name = g_pConfigIni->GetValue("Cabraflux Config", "Result File", name);
    return GetExeDirectory() + platform::AnsiToWide(name);
}

// The version fields of the last version read.
struct ReadVersion {
    int major;
    int minor;
    int kernel;
    // 0 means the chip runs its ROM code; the one-device text then says so in place of a version
    // number.
    BYTE runningCode;
};

ReadVersion VersionOf(const CDevFlow& flow) {
    // The version is packed with the major number in bits 8 to 15 and the minor in bits 0 to 7:
    // 0x0A14 is major 10 and minor 20, shown as "10.20" in decimal and "A.14" in hex.
    return {(flow.m_nFwVersion >> 8) & 0xFF, flow.m_nFwVersion & 0xFF, flow.m_nKernelVersion, flow.m_byRunningCode};
}

// ": major.minor" of one device's line, by the kernel flag, the hex display
// and whether the chip reported a kernel version.
std::wstring OneDeviceVersion(const CDevFlow& flow, const ReadVersion& v) {
    const bool hex = flow.m_bReadVersionHexDisplay != 0;
    if (flow.m_bShowFwKernelVer) {
        // For version 1.5 with kernel 3 this gives ": 1.05T03" in decimal and ": 1.5T3" in hex.
        // Kernel 0 drops the T part, and without the kernel flag the decimal form is ": 1.5", its
        // minor number unpadded.
        if (v.kernel != 0) return platform::FormatW(hex ? L": %X.%XT%X" : L": %d.%02dT%02d", v.major, v.minor, v.kernel);
        return platform::FormatW(hex ? L": %X.%X" : L": %d.%02d", v.major, v.minor);
    }
    return platform::FormatW(hex ? L": %X.%X" : L": %d.%d", v.major, v.minor);
}

// The first device's line of a read of both devices.
std::wstring FirstOfBoth(const CDevFlow& flow, const ReadVersion& v) {
    const bool hex = flow.m_bReadVersionHexDisplay != 0;
    // Unlike the one-device text, the kernel number is a third dotted part and is printed even
    // when it is 0, as in "1.5.0".
    if (flow.m_bShowFwKernelVer)
        return platform::FormatW(hex ? L"Dev1 FW Version: %X.%X.%X" : L"Dev1 FW Version: %d.%d.%d", v.major, v.minor,
                                 v.kernel);
    return platform::FormatW(hex ? L"Dev1 FW Version: %X.%X" : L"Dev1 FW Version: %d.%d", v.major, v.minor);
}

// The second device's line: in decimal without the kernel flag, whatever
// the hex display says.
std::wstring SecondOfBoth(const CDevFlow& flow, const ReadVersion& v) {
    const bool hex = flow.m_bReadVersionHexDisplay != 0;
    if (flow.m_bShowFwKernelVer)
        return platform::FormatW(hex ? L"Dev2 FW Version: %X.%X.%X" : L"Dev2 FW Version: %d.%d.%d", v.major, v.minor,
                                 v.kernel);
    return platform::FormatW(L"Dev2 FW Version: %d.%d", v.major, v.minor);
}

// The text begins with a line break so that it can be appended straight to a version line. An
// empty path adds nothing, and a file version of 0 stands for "none found".
std::wstring BinVersionText(const CDevFlow& flow, int device, const std::wstring& path, int fileVersion,
                            int binVersionExpected) {
    if (path.empty()) return std::wstring();
    if (fileVersion != 0) {
        const wchar_t* format = flow.m_bReadVersionHexDisplay ? L"\nDev%d Bin Version: %X.%X" : L"\nDev%d Bin Version: %d.%d";
        return platform::FormatW(format, device, (fileVersion >> 8) & 0xFF, fileVersion & 0xFF);
    }
    // The "N/A" written here has an effect beyond the text: ShowVersionBox searches for it, so a
    // file without its expected version turns a good chip read into an error box and an error
    // code.
    if (binVersionExpected) return platform::FormatW(L"\nDev%d Bin Version: N/A", device);
    return std::wstring();
}

// The three lines of the chip's status bytes a CC read adds; its last
// number stays the literal "10" that the chip's tools print.
std::wstring IcStatusDetail(const CDevFlow& flow, const ReadVersion& v) {
    const BYTE* s = flow.m_abyChipIdentity;  // status bytes 5, 6, 7, 8, 13
    const int vendor = flow.m_nChipIdentity2;
    const int identity = flow.m_nChipIdentity1;
    // Four bytes to a line. The two 16-bit identity values are printed low byte first, so 0x1234
    // appears as "34  12".
    return platform::FormatW(L"%02x  %02x  %02x  %02x\n%02x  %02x  %02x  %02x\n%02x  %02x  %02x  10", v.major, v.minor,
                             s[0], s[1], s[2], s[3], vendor & 0xFF, (vendor >> 8) & 0xFF, identity & 0xFF,
                             (identity >> 8) & 0xFF, s[4]);
}

// The callers ignore the result: after a failed write the user sees this box and then the version
// box as usual.
bool WriteResultFile(const std::wstring& path, const std::wstring& text) {
    if (WriteTextFile(path, text)) return true;
    AfxMessageBox(L"Cannot write version log file\n", MB_OK);
    return false;
}

void ShowVersionBox(const std::wstring& text) {
    // The outcome is taken from the finished text, so wording that contains "N/A" anywhere counts
    // as a failure. A good result leaves g_dwErrorCode as it was.
    if (text.find(L"N/A") != std::wstring::npos) {
        AfxMessageBox(text, MB_ICONERROR);
        g_dwErrorCode = IDS_READ_FW_VERSION_FAIL;
    } else {
        AfxMessageBox(text, MB_OK);
    }
}

// Returns a copy, so a caller works with one set of values even if the window changes its request
// meanwhile. Without a main window the defaults apply.
VersionReadFields MainWndFields() {
    IKovMainWnd* wnd = g_pKovMainWnd.load();
    return wnd ? wnd->VersionReadRequest().Get() : VersionReadFields();
}

// Ends a two-device read: NextDevice looks at the mask again and posts another pass while it is 3.
void ClearMainWndMask() {
    if (IKovMainWnd* wnd = g_pKovMainWnd.load()) wnd->VersionReadRequest().Update([](VersionReadFields& f) {
        f.deviceMask = 0;
    });
}

}  // namespace

// These messages are posted to the thread, not to a window. They wait in its queue and run one
// after another, so a long operation holds back the requests behind it.
BEGIN_MESSAGE_MAP(CKovThread, CWinThread)
    ON_THREAD_MESSAGE(WM_THREAD_INIT, StubInitDevice)
    ON_THREAD_MESSAGE(WM_THREAD_DOWNLOAD, StubDownloadDevice)
    ON_THREAD_MESSAGE(WM_THREAD_ERASE, StubEraseDevice)
    ON_THREAD_MESSAGE(WM_THREAD_UPDATE, StubUpdateDevice)
    ON_THREAD_MESSAGE(WM_THREAD_READ, StubReadDevice)
    ON_THREAD_MESSAGE(WM_THREAD_CHECK_FW_INFO, StubCheckFwInfo)
    ON_THREAD_MESSAGE(WM_THREAD_SCALAR_UP, StubScalarUp)
    ON_THREAD_MESSAGE(WM_THREAD_READ_VERSION, StubReadFwVersion)
    ON_THREAD_MESSAGE(WM_THREAD_UPDATE_SN, StubUpdateSn)
    ON_THREAD_MESSAGE(WM_THREAD_RECHECK, StubRecheckData)
    ON_THREAD_MESSAGE(WM_THREAD_LOAD_FILE, StubLoadFile)
    ON_THREAD_MESSAGE(WM_THREAD_HUB_TEST, StubHubTest)
    ON_THREAD_MESSAGE(WM_THREAD_UPDATE_HUB_FW, StubUpdateHubFw)
    ON_THREAD_MESSAGE(WM_THREAD_GET_STATUS, StubGetStatus)
END_MESSAGE_MAP()

CKovThread::CKovThread() = default;

// The object deletes itself when its thread ends; a dialog that ends on
// WM_THREAD_EXIT without the close must not find it still named.
CKovThread::~CKovThread() {
    // The exchange needs a variable it can overwrite on a mismatch, hence the local copy. The
    // pointer is cleared just when it still names this object, so a worker started since then
    // stays named.
    CKovThread* self = this;
    g_pKovThread.compare_exchange_strong(self, nullptr);
}

// FALSE would end the thread before it entered its message loop.
BOOL CKovThread::InitInstance() { return TRUE; }

// The devices are closed before WM_THREAD_EXIT goes out, so a dialog that reacts to it does not
// find the worker still holding them.
int CKovThread::ExitInstance() {
    if (CDevFlow* flow = g_pDevFlow) flow->CloseAll();
    BroadcastStatus(WM_THREAD_EXIT, 0, 0);
    return CWinThread::ExitInstance();
}

void CKovThread::OnInitDevice(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    // Nothing more to report: RequestObject has already told the dialog. The same holds for the
    // other handlers that return here.
    if (!flow) return;
    // The EC and PCH hosts are made ready first; when that fails the
    // dialog hears nothing and stays as it is.
    if (flow->SMHostType == 2 || flow->SMHostType == 3 || flow->SMHostType == 4) {
        if (!flow->InitBusHost()) return;
        // The base address goes to the EC library after a successful search for it; a failed
        // search ends the initialisation without WM_DEVICE_READY.
        if (flow->m_byEcNeedUpdateBaseAddress) {
            if (!flow->FindBaseAddress()) return;
            EC_UpDateRegAddr(static_cast<DWORD>(flow->m_nEcBaseAddress));
        }
    }
    flow->LoadDefaultBin();
    CheckDevImage(*flow);
    BroadcastStatus(WM_DEVICE_READY, 0, 0);
}

// Repeats the check on the device image already in memory, with no new read of the chip.
void CKovThread::OnRecheckData(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    BroadcastStatus(WM_DATA_CHANGED, static_cast<WPARAM>(CheckDevImage(*flow)), 0);
}

void CKovThread::OnLoadFile(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    // With a chip object present a load gets exactly one answer, either this error or
    // WM_FILE_LOADED. The customer dialog matches answers to its queued loads oldest first, so an
    // extra or a missing one would be credited to the wrong load.
    if (!flow->LoadDownloadFile()) {
        BroadcastStatus(WM_SHOW_ERROR, IDS_LOAD_FILE_FAIL, 0);
        return;
    }
    BroadcastStatus(WM_FILE_LOADED, static_cast<WPARAM>(CheckFileImage(*flow)), 0);
}

void CKovThread::OnReadDevice(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    const int read = flow->ReadDevice();
    // A failed read goes back to the default image before the check, and the broadcast below is
    // sent in both cases so that the dialog hears an end.
    if (!read) flow->LoadDefaultBin();
    BroadcastStatus(WM_DATA_CHANGED, static_cast<WPARAM>(CheckDevImage(*flow)), 0);
    // The save dialogs are offered after a good read alone.
    if (!read) return;

    std::optional<std::wstring> binPath = AskSavePath(L"bin", kBinFilter);
    // Cancelling here also skips the event log below, whereas a failed write of the binary does
    // not.
    if (!binPath) return;
    // A file that was chosen but not written is said so: the read itself
    // stays good.
    if (!WriteBinaryFile(*binPath, flow->m_pDevImage, flow->m_dwDevImageLen)) ReportUnwrittenFile(*binPath);

    // The log is decoded from the image just read, so the read must have started at the log's own
    // address.
    if (static_cast<DWORD>(flow->m_nReadStartAddr) != kPdEventLogAddress) return;
    m_strEventLog = DecodePdEventLog();
    if (m_strEventLog.empty()) return;
    std::optional<std::wstring> txtPath = AskSavePath(L"txt", kTxtFilter);
    if (!txtPath) return;
    if (!WriteTextFile(*txtPath, m_strEventLog)) ReportUnwrittenFile(*txtPath);
}

void CKovThread::OnEraseDevice(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    flow->EraseDevice();
    // The default image replaces what an earlier read left, so the check and the dialog do not go
    // by contents from before the erase.
    flow->LoadDefaultBin();
    BroadcastStatus(WM_DATA_CHANGED, static_cast<WPARAM>(CheckDevImage(*flow)), 0);
}

// This handler and the next five send no broadcast of their own when there is an object; what the
// dialog hears comes from the operation itself.
void CKovThread::OnUpdateDevice(WPARAM, LPARAM) {
    if (CDevFlow* flow = RequestObject()) flow->UpdateDevice();
}

void CKovThread::OnDownloadDevice(WPARAM, LPARAM) {
    if (CDevFlow* flow = RequestObject()) flow->DownloadDevice();
}

void CKovThread::OnScalarUp(WPARAM, LPARAM) {
    if (CDevFlow* flow = RequestObject()) flow->ScalarUp();
}

void CKovThread::OnCheckFwInfo(WPARAM, LPARAM) {
    if (CDevFlow* flow = RequestObject()) flow->CheckFwInfo();
}

void CKovThread::OnHubTest(WPARAM, LPARAM) {
    if (CDevFlow* flow = RequestObject()) flow->TestDownstreamPort();
}

void CKovThread::OnUpdateSn(WPARAM, LPARAM) {
    if (CDevFlow* flow = RequestObject()) flow->UpdateSerialNumber();
}

void CKovThread::OnUpdateHubFw(WPARAM wParam, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    const int hubCount = static_cast<int>(wParam);
    // The INI setting chooses between the two hub procedures; both take the hub count that came in
    // wParam.
    const int result = IniGetLevelHub() != 0 ? flow->UpdateLevelHubFw(hubCount) : flow->UpdateHubFw(hubCount);
    // A result of 0 sends nothing from here. A success is announced after the pause, during which
    // the worker takes no other request.
    if (!result) return;
    Sleep(kUpdateDoneDelayMs);
    BroadcastStatus(WM_UPDATE_DONE, IDS_FW_UPDATE_SUCCEED, 0);
}

void CKovThread::OnGetStatus(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    // Cleared first, so a failed status read does not leave the version of an earlier one behind.
    flow->m_nFwVersion = 0;
    if (!flow->GetStatus()) {
        AfxMessageBox(L"Current Status is Unknown!", MB_ICONERROR);
        return;
    }
    flow->WriteConnectorStatusLog();
    const BYTE* s = flow->m_abyIcStatus;
    std::wstring text = platform::FormatW(L"Status is %#02x %#02x %#02x %#02x %#02x %#02x %#02x %#02x %#02x \n", s[0],
                                          s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]);
    text += L"Plug Direction is Obverse or Reverse? \n";
    // Bit 5 of connector status byte 11 gives the plug's orientation: set is "Reverse", clear is
    // "Obverse".
    text += (flow->m_abyConnectorStatus[11] & 0x20) ? L"Plug Direction is Reverse" : L"Plug Direction is Obverse";
    AfxMessageBox(text, MB_OK);
}

// Needs an existing chip object, and the paths and file versions must already be stored in it;
// OnReadFwVersion sees to both before it calls.
std::wstring CKovThread::GetBinVersionText() const {
    const CDevFlow& flow = *g_pDevFlow;
    return BinVersionText(flow, 1, flow.m_strFw1Path, flow.m_nDev1FileVersion, m_bBinVersionExpected);
}

// Uses the same "expected" flag as the first device, which is measured on the first file's length.
std::wstring CKovThread::GetBinVersionText2() const {
    const CDevFlow& flow = *g_pDevFlow;
    return BinVersionText(flow, 2, flow.m_strFw2Path, flow.m_nDev2FileVersion, m_bBinVersionExpected);
}

void CKovThread::OnReadFwVersion(WPARAM, LPARAM) {
    CDevFlow* flow = RequestObject();
    if (!flow) return;
    const std::wstring resultPath = ResultFilePath();
    const bool saveResult = flow->m_bSaveResultFile != 0;

    flow->m_nFwVersion = 0;
    const int read = flow->ReadFwVersion();
    // Reset before the files are looked at, so that versions from an earlier pass cannot appear in
    // this one's text.
    flow->m_nDev1FileVersion = 0;
    flow->m_nDev2FileVersion = 0;
    // One snapshot serves the whole pass: paths, mask and display options stay consistent even if
    // the window changes them while a box is open.
    const VersionReadFields wnd = MainWndFields();
    flow->m_strFw1Path = wnd.fw1Path;
    flow->m_strFw2Path = wnd.fw2Path;
    const int mask = wnd.deviceMask;

    if (read) {
        const DWORD fw1Length = GetFileLength(flow->m_strFw1Path);
        m_bBinVersionExpected = fw1Length > kFw1LengthWithoutVersion;
        flow->m_dwFw1FileLength = fw1Length;
        // Runs after the paths and the length are stored and before the two texts are built, since
        // those read the versions from the object.
        flow->ReadBinVersions();
        const std::wstring bin1 = GetBinVersionText();
        const std::wstring bin2 = GetBinVersionText2();
        const ReadVersion v = VersionOf(*flow);
        const std::wstring title = mask == 2 ? L"Dev2 FW Version" : L"Dev1 FW Version";
        // In ROM code the title stands without version numbers and without the file's version
        // line.
        const std::wstring one = v.runningCode == 0 ? title + L" is ROM code"
                                                    : title + OneDeviceVersion(*flow, v) + (mask == 2 ? bin2 : bin1);
        std::optional<std::wstring> text =
            PassText(*flow, mask, one, FirstOfBoth(*flow, v) + bin1, SecondOfBoth(*flow, v) + bin2);
        // No text means this was the first of two passes: nothing is shown or written yet, and the
        // second pass is queued.
        if (!text) {
            NextDevice(*flow);
            return;
        }
        // The result file holds the version lines alone.
        if (saveResult) WriteResultFile(resultPath, *text);
        // Added after the result file is written, which keeps the identity line in the box alone.
        if (wnd.showVidPid)
            text = platform::FormatW(L"Vid: %04X Pid: %04X", flow->m_nChipIdentity2, flow->m_nChipIdentity1) + L"\n" +
                   *text;
        if (g_nBusType == CC && wnd.showIcStatusDetail) *text += L"\n" + IcStatusDetail(*flow, v);
        ShowVersionBox(*text);
    } else {
        // Without a read the files' versions stay 0.
        flow->m_nChipIdentity1 = 0;
        const std::wstring first = L"Dev1 FW Version: N/A" + GetBinVersionText();
        const std::wstring second = L"Dev2 FW Version: N/A" + GetBinVersionText2();
        // For mask 2 the single text is the second device's line; for the two-device read both
        // lines are handed over and PassText picks by pass.
        std::optional<std::wstring> text = PassText(*flow, mask, mask == 2 ? second : first, first, second);
        if (!text) {
            NextDevice(*flow);
            return;
        }
        if (wnd.showVidPid) text = L"Vid: N/A Pid: N/A\n" + *text;
        if (saveResult) WriteResultFile(resultPath, *text);
        AfxMessageBox(*text, MB_ICONERROR);
        g_dwErrorCode = IDS_READ_FW_VERSION_FAIL;
    }
    // After the second of two passes the mask has been cleared, so this posts nothing; with mask 1
    // or 2 it does nothing either.
    NextDevice(*flow);
}

// Chooses the text of a pass. Mask 1 or 2 gives the one-device text at once. Mask 3 stores the
// first line and returns nothing, then on the next pass returns both lines together.
std::optional<std::wstring> CKovThread::PassText(CDevFlow& flow, int mask, const std::wstring& one,
                                                 const std::wstring& first, const std::wstring& second) {
    if (mask == 1 || mask == 2) return one;
    // An empty stored text is what marks the first pass, which is why the second must clear it:
    // otherwise the next two-device read would begin as a second pass.
    if (mask == 3 && flow.m_strVersionText.empty()) {
        flow.m_strVersionText = first + L"\n";
        return std::nullopt;
    }
    // A mask outside 1 to 3 yields an empty text, not "nothing", so the caller still shows its
    // box.
    std::wstring text;
    if (mask == 3) {
        // The stored line already ends in a line break, so this second one leaves a blank line
        // between the devices.
        text = flow.m_strVersionText + L"\n" + second;
        ClearMainWndMask();
        flow.m_strVersionText.clear();
    }
    return text;
}

void CKovThread::NextDevice(CDevFlow& flow) {
    // Read afresh, not taken from the caller's snapshot, because PassText may have cleared the
    // mask since.
    const VersionReadFields now = MainWndFields();
    if (now.deviceMask != 3) return;
    flow.m_nSlaveAddr = now.dev2SlaveAddr;
    flow.m_dwSMBusDLMode = now.dev2SubDevMode;
    flow.m_nSubDevRomAddr = now.dev2SubDevRomAddr;
    flow.m_nSubDevFlashAddr = now.dev2SubDevFlashAddr;
    // Posted, not called, so the current handler finishes first and requests already waiting keep
    // their turn.
    PostThreadMessage(WM_THREAD_READ_VERSION, 0, 0);
}

// Works on the device image as last read. An empty result tells OnReadDevice to offer no text
// file.
std::wstring CKovThread::DecodePdEventLog() {
    const CDevFlow* flow = g_pDevFlow;
    if (flow == nullptr) return std::wstring();
    return DecodePdEventRecords(flow->m_pDevImage, flow->m_dwDevImageLen, m_byEventType);
}

void StartKovThread() {
    // A second start while a worker is named does nothing, so there is one worker at a time.
    if (g_pKovThread.load() != nullptr) return;
    CKovThread* worker = AfxBeginThread<CKovThread>();
    // Stored before the pointer, because the quit and close functions test the pointer and then
    // rely on the id. After a failed start the pointer stays null and a later call may try again.
    if (worker != nullptr) g_workerThreadId = worker->m_nThreadID;
    g_pKovThread = worker;
}

// Asks for the end without waiting and without raising a stop flag: requests queued before the
// WM_QUIT still run.
void PostQuitToKovThread() {
    // By the thread id: the thread object may be deleting itself.
    if (g_pKovThread.load() != nullptr) PostThreadMessageW(g_workerThreadId.load(), WM_QUIT, 0, 0);
}

void OnCloseWorkerDlg(CThreadFlag& stopFlag) {
    if (g_pKovThread.load() == nullptr) return;
    // Raised before the quit message, which the worker cannot see while a handler is running. An
    // operation that polls the flag ends early; for one that does not, the wait below lasts until
    // it is finished.
    stopFlag.SetStop(1);
    // The wait is on the framework's own handle of the thread: the thread
    // object deletes itself when the thread ends, and its handle with it.
    const DWORD id = g_workerThreadId.load();
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    // Blocks until the thread has ended, so once this returns the caller may destroy what the
    // worker was using.
    ui::WaitForThreadEnd(id);
    // With the pointer null a repeated close returns at its first test, and a new worker can be
    // started.
    g_pKovThread = nullptr;
}
