// The flash class's command-line operations: each runs one job, prints
// its outcome on the console and leaves the process exit code
// (g_dwErrorCode): 0, a status id, or the update's -1 (the chip holds
// firmware, the file cannot be loaded) and -2 (the update failed).
#include <cstdio>
#include <string>

#include "config/console_print.h"
#include "config/file_util.h"
#include "config/ic_type_ini.h"
#include "config/messages.h"
#include "config/paths.h"
#include "config/shell_globals.h"
#include "config/shutdown.h"
#include "config/status_broadcast.h"
#include "devicelib/ec_api.h"
#include "engine/chip_object.h"
#include "engine/dev_flow_factory.h"
#include "engine/text_file.h"
#include "platform/clock.h"
#include "platform/crt_file.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "platform/utf.h"

namespace {

// Ids from one numbering, used in two ways: kStatusReadFailed goes out both as a broadcast status
// and as an exit code, kStatusLoadFailed only as a broadcast, and the others here only as exit
// codes.
constexpr UINT kStatusNotSupported = 41500;
constexpr UINT kStatusVdCmdFailed = 41510;
constexpr UINT kStatusDetectFailed = 41511;
constexpr UINT kStatusResetFailed = 41512;
constexpr UINT kStatusI2cFailed = 41515;
constexpr UINT kStatusLoadFailed = 41701;
constexpr UINT kStatusReadFailed = 41704;
constexpr UINT kStatusVersionFailed = 43077;
// Held in a DWORD, -1 is 0xFFFFFFFF and -2 is 0xFFFFFFFE; a shell that reads the exit code as
// signed shows the negative numbers again.
constexpr DWORD kExitUpdated = static_cast<DWORD>(-1);  // also: the file cannot be loaded
constexpr DWORD kExitUpdateFailed = static_cast<DWORD>(-2);
constexpr DWORD kExitIcInfoFailed = 13;

// Two flash addresses 0x20000 apart. Erased flash reads as 0xFF, so UpdateSmCmd takes FF FF at
// both of them as a chip without firmware.
constexpr DWORD kMarker1 = 0x7EF0;
constexpr DWORD kMarker2 = 0x27EF0;
// Offset of the version word's high byte; the low byte follows at 0x7EFA, so an image must be at
// least 0x7EFB bytes long to be compared.
constexpr DWORD kFileVersionAt = 0x7EF9;
// PCHI2C_GetBaseAddress is given a bare byte pointer and no size, so this capacity (30 * 8 = 240
// bytes) must not shrink below what that call can write.
constexpr int kBaseAddresses = 30;

// Ignores g_bSimpleLog, so what goes through here still appears in quiet mode. Results a user
// asked for belong here, progress chatter in Say.
void Print(const std::wstring& text, int colour = kConsoleColourKeep) { ConsolePrint(text, FALSE, colour); }
// The texts the quiet "SimpleLog" keeps off the console.
void Say(const std::wstring& text, int colour = kConsoleColourKeep) {
    if (!g_bSimpleLog) ConsolePrint(text, FALSE, colour);
}

// The current object, whose version read the command line reports.
CDevFlow& Current(CDevFlow& self) { return g_pDevFlow ? *g_pDevFlow : self; }

// The fields are cleared first so that a failed read cannot leave an earlier chip's version
// behind. Callers must test the result before m_byRunningCode, because 0 there is also what they
// print as ROM code.
bool ReadVersion(CDevFlow& flow) {
    flow.m_byRunningCode = 0;
    flow.m_nFwVersion = 0;
    flow.m_nKernelVersion = 0;
    return flow.ReadFwVersion() != 0;
}

// m_nFwVersion keeps the major number in bits 8 to 15 and the minor in bits 0 to 7: 0x0312 gives 3
// and 18, printed as 3.18 in decimal and 3.12 in hex.
int Major(const CDevFlow& flow) { return (flow.m_nFwVersion >> 8) & 0xFF; }
int Minor(const CDevFlow& flow) { return flow.m_nFwVersion & 0xFF; }

// The alternate hex form prefixes only a non-zero value.
std::string AlternateHex(BYTE value) { return value ? platform::FormatA("%#02x", value) : std::string("0"); }

}  // namespace

// Runs up to three stages, each of which can end the job: a look at the chip on a hub host, the
// loading of the file, then UpdateSm on the loaded image. The return value and g_dwErrorCode are
// set separately.
int CFlashInfo::UpdateSmCmd(const std::wstring& file) {
    // A chip that holds firmware already is left alone; only words read
    // from the chip count, and a hub that cannot be opened is left to the
    // update's own open, which reports it.
    if (OnHubHost() && MP_OpenDevice()) {
        MP_EnableVdCmd(1);
        BYTE first[2] = {0, 0}, second[2] = {0, 0};
        // The second read is skipped once the first has failed. The device is closed before either
        // outcome is looked at, so no path leaves it open, and UpdateSm can do its own opening.
        const bool read = MP_SM_FlashReadUnit(kMarker1, first, 2) && MP_SM_FlashReadUnit(kMarker2, second, 2);
        CloseDevice();
        if (!read) {
            BroadcastStatus(WM_SHOW_ERROR, kStatusReadFailed, 0);
            Print(L"Read flash fail.\r\nReturn code:255\n", kConsoleColourRed);
            return 0;
        }
        // All four bytes must be 0xFF for the update to go on: FF FF at the first address with 12
        // 34 at the second stops it just as two written markers would.
        if (!(first[0] == 0xFF && first[1] == 0xFF && second[0] == 0xFF && second[1] == 0xFF)) {
            Say(L"FW has been updated, please reset IC!!!Return code 255");
            g_dwErrorCode = kExitUpdated;
            return 0;
        }
    }
    // The inverse of m_bCheckStatusEnable: 0 gives 1, any other value gives 0. All three flags are
    // set before UpdateSm so that values from an earlier job do not carry over.
    m_bDisTPCPDBefRst2Rom = m_bCheckStatusEnable == 0 ? 1 : 0;
    m_bDisTPC = 0;
    m_bDisPD = 0;
    // LoadDownloadFile takes no path, so the name has to be stored first.
    SetDownloadFilePath(file);
    if (!LoadDownloadFile()) {
        BroadcastStatus(WM_SHOW_ERROR, kStatusLoadFailed, 0);
        Say(L"Load firmware binary file fail Return code 255.");
        g_dwErrorCode = kExitUpdated;
        return 0;
    }
    Say(L"Load firmware binary file success.\r\n");
    const int result = UpdateSm();
    // The setting counts tenths of a second: 20 waits 2000 ms. The wait comes after a failed
    // update too.
    if (m_nResetToFlashTimes) Sleep(static_cast<DWORD>(m_nResetToFlashTimes) * 100);
    if (result == 0) {
        g_dwErrorCode = kExitUpdateFailed;
        Say(L"Update firmware failed Return code 255\r\n", kConsoleColourRed);
    } else {
        g_dwErrorCode = 0;
    }
    return result;
}

// ReadSm leaves the flash contents in m_pDevImage and m_dwDevImageLen, and this method only writes
// them out. The buffer stays with the object, which frees it on the next read, so it must not be
// freed here.
int CFlashInfo::ReadSmCmd(const std::wstring& file) {
    if (!ReadSm()) {
        Print(L"Read Flash Fail Return code 255!\n");
        g_dwErrorCode = kStatusReadFailed;
        return 0;
    }
    std::wstring path = file;
    // The directories must exist before a file can be created in them; a failure here shows up as
    // a failed write below.
    CreateDirectoryTree(path);
    // Success only once the file holds what was read.
    if (!WriteBinaryFile(path, m_pDevImage, m_dwDevImageLen)) {
        Print(L"Read Flash Fail Return code 255!\n");
        // The console text is the same for a failed read and a failed write; this line on stderr
        // tells them apart.
        std::fprintf(stderr, "%s: cannot be written\n", platform::WideToUtf8(path).c_str());
        g_dwErrorCode = kStatusReadFailed;
        return 0;
    }
    Print(platform::FormatW(L"Read flash success to %s Return code 0!\n", path.c_str()));
    return 1;
}

int CFlashInfo::ReadVersionSmCmd() {
    Sleep(1000);
    // The version and identity come from the current object, while the display options are taken
    // from this one; the two can be different objects.
    CDevFlow& flow = Current(*this);
    if (!ReadVersion(flow)) {
        Print(L"Current FwVersion is Unknown!\nReturn code:255\n");
        g_dwErrorCode = kStatusVersionFailed;
        return 0;
    }
    std::wstring text;
    if (flow.m_byRunningCode == 0) {
        text = L"Current FwVersion is ROM code\n";
    } else if (m_bShowFwKernelVer) {
        // With version 0x010A and kernel 5 this prints (1.10.5) in decimal and (1.A.5) in hex.
        text = platform::FormatW(m_bReadVersionHexDisplay ? L"Current FwVersion is (%X.%X.%X)!"
                                                          : L"Current FwVersion is (%d.%d.%d)!",
                                 Major(flow), Minor(flow), flow.m_nKernelVersion);
    } else {
        text = platform::FormatW(m_bReadVersionHexDisplay ? L"Current FwVersion is (%X.%X)!\n"
                                                          : L"Current FwVersion is (%d.%d)!\n",
                                 Major(flow), Minor(flow));
    }
    if (g_nBusType == CC && m_bShowIcStatusDetail) {
        const BYTE* b = flow.m_abyChipIdentity;
        // Twelve values in three rows: the version, four identity bytes, the two identity words
        // with their low byte first (0x1234 prints as 34 12), and b[4]. The closing 10 is fixed
        // text, not something read from the chip.
        text += platform::FormatW(L"%02x  %02x  %02x  %02x\n%02x  %02x  %02x  %02x\n%02x  %02x  %02x  10", Major(flow),
                                  Minor(flow), b[0], b[1], b[2], b[3], flow.m_nChipIdentity2 & 0xFF,
                                  (flow.m_nChipIdentity2 >> 8) & 0xFF, flow.m_nChipIdentity1 & 0xFF,
                                  (flow.m_nChipIdentity1 >> 8) & 0xFF, b[4]);
        text += L"\n";
    }
    Print(text);
    Print(L"Return code:0\n");
    return 1;
}

// The chip's version against the one the file keeps at 0x7EF9; a mismatch
// is told on the console only.
static int CompareVersionWithFile(CFlashInfo& self, const std::wstring& file) {
    self.SetDownloadFilePath(file);
    // A file too short to hold the version word cannot be compared.
    if (!self.LoadDownloadFile() || self.m_pFileImage == nullptr || self.m_dwFileImageLen <= kFileVersionAt + 1) {
        BroadcastStatus(WM_SHOW_ERROR, kStatusLoadFailed, 0);
        Print(L"Load firmware binary file fail.");
        return 0;
    }
    Print(L"Load firmware binary file success.\r\n");
    // High byte first: 03 at 0x7EF9 and 12 at 0x7EFA (hex) give 0x0312.
    const int fileWord = self.m_pFileImage[kFileVersionAt] << 8 | self.m_pFileImage[kFileVersionAt + 1];
    CDevFlow& flow = Current(self);
    if (!flow.ReadFwVersion()) {
        Print(L"Current FwVersion is Unknown!", kConsoleColourRed);
        g_dwErrorCode = kStatusVersionFailed;
        return 0;
    }
    // Masked to 16 bits because the word from the file can never exceed 0xFFFF; higher bits would
    // make equal versions look different.
    if ((flow.m_nVersionWord & 0xFFFF) == fileWord)
        Print(L"The Version of flash is match with bin file\r\n", kConsoleColourGreen);
    else
        Print(L"The Version of flash is not match with bin file\r\n", kConsoleColourRed);
    return 1;
}

// This command and the USB one share a single comparison, because the chip access lies behind
// ReadFwVersion of the current object.
int CFlashInfo::CheckVersionSmCmd(const std::wstring& file) { return CompareVersionWithFile(*this, file); }

int CFlashInfo::CheckVersionUsb(const std::wstring& file) { return CompareVersionWithFile(*this, file); }

int CFlashInfo::PrintFwVersionUsb() {
    CDevFlow& flow = Current(*this);
    const int result = flow.ReadFwVersion();
    if (!result) {
        Print(L"Current FwVersion is Unknown!\r\n");
        g_dwErrorCode = kStatusVersionFailed;
    } else if (flow.m_byRunningCode == 0) {
        Print(L"Current FwVersion is ROM code!\r\n");
    } else {
        Print(platform::FormatW(m_bReadVersionHexDisplay ? L"Current FwVersion is (%X.%X)!\r\n"
                                                         : L"Current FwVersion is (%d.%d)!\r\n",
                                Major(flow), Minor(flow)));
    }
    return result;
}

// Open, enable and reset each run only if the step before succeeded, and the exit code names the
// one that stopped the chain: 41511, 41510 or 41512. CloseDevice is reached on every path, a
// failed open included.
int CFlashInfo::ResetToFlashSmCmd() {
    int result = MP_OpenDevice();
    Print(result ? L"Open Device Success\n" : L"Open Device Fail!!\n");
    if (!result) {
        g_dwErrorCode = kStatusDetectFailed;
    } else {
        result = MP_EnableSlave();
        Print(result ? L"Enable Slave Success\n" : L"Enable Slave Fail!!\n");
        if (!result) {
            g_dwErrorCode = kStatusVdCmdFailed;
        } else {
            result = MP_SM_Reset2Flash();
            Print(result ? L"Reset to Flash Success,Wait for 5 second\n" : L"Reset to Flash Fail!!\n");
            if (result) Sleep(5000);
            else g_dwErrorCode = kStatusResetFailed;
        }
    }
    CloseDevice();
    return result;
}

int CFlashInfo::GetStatusSmCmd() {
    if (!GetStatus()) {
        Print(L"Current Status is Unknown!");
        g_dwErrorCode = kStatusNotSupported;
        return 0;
    }
    CDevFlow& flow = Current(*this);
    std::string text = "Status is";
    // The 0x prefix counts towards the width of two, so 5 prints as 0x5 and not 0x05, while 0
    // prints as a plain 0.
    for (BYTE value : flow.m_abyIcStatus) text += " " + AlternateHex(value);
    Print(platform::Utf8ToWide(text));
    flow.WriteConnectorStatusLog();
    return 1;
}

// The chip is read first for its identity, not to show its version: m_nChipIdentity1 decides where
// in the file the version word is looked up.
int CFlashInfo::ReadBinVersionSmCmd(const std::wstring& file) {
    CDevFlow& flow = Current(*this);
    if (!ReadVersion(flow)) {
        Print(L"DEV_ReadFWVersion Fail\nRead Bin Version is N/A!\nReturn code:255\n");
        g_dwErrorCode = kStatusVersionFailed;
        return 0;
    }
    // A name that starts with a slash is used as it stands; anything else is appended to the
    // program's directory. No separator is inserted, so GetExeDirectory has to end with one.
    const std::wstring path = !file.empty() && file[0] == L'/' ? file : GetExeDirectory() + file;
    // GetVersionAddrByChipId takes no arguments, so its inputs are put in members before the call;
    // the address is then picked up from m_nVersionAddr1.
    m_nDeviceSelect = 1;
    m_nChipIdentity1 = flow.m_nChipIdentity1;
    if (!GetVersionAddrByChipId()) {
        Print(L"Check IC Bin Version Addr Fail.\nReturn code:255\n");
        return 0;
    }
    const WORD v = ReadFileVersionWord(static_cast<DWORD>(m_nVersionAddr1), path);
    // Zero doubles as the sign of an unreadable version, so a file whose word really is 0.0 is
    // reported as N/A as well.
    if (v == 0) {
        Print(L"Read Bin Version is N/A!\nReturn code:255\n");
        g_dwErrorCode = kStatusVersionFailed;
        return 0;
    }
    Print(platform::FormatW(m_bReadVersionHexDisplay ? L"Read Bin Version is (%X.%X)!\n" : L"Read Bin Version is (%d.%d)!\n",
                            v >> 8, v & 0xFF));
    Print(L"Return code:0\n");
    return 1;
}

int CFlashInfo::WriteIcInfoSmCmd() {
    Sleep(1000);
    CDevFlow& flow = Current(*this);
    const bool read = ReadVersion(flow);
    std::string text = "[IC INFO]\n";
    if (read) {
        // The numbering is crossed: m_nChipIdentity2 is the VID and m_nChipIdentity1 the PID. The
        // masks keep each to four hex digits.
        text += platform::FormatA("VID=%04X\n", flow.m_nChipIdentity2 & 0xFFFF);
        text += platform::FormatA("PID=%04X\n", flow.m_nChipIdentity1 & 0xFFFF);
        text += flow.m_byRunningCode == 0 ? std::string("Version=ROM Code")
                                          : platform::FormatA("Version=%d.%d", Major(flow), Minor(flow));
    } else {
        text += "VID=Unknown\nPID=Unknown\nVersion=Unknown";
        g_dwErrorCode = kExitIcInfoFailed;
    }
    Print(platform::Utf8ToWide(text));
    // Written after a failed read too, so the file then says Unknown instead of showing an earlier
    // chip. The return value follows the read alone.
    WriteTextFileAnew(GetExeDirectory() + L"KDRACheck.log", text);
    return read ? 1 : 0;
}

int CFlashInfo::ShutdownSmCmd() {
    // Done before the shutdown request, because once Windows accepts that, the process can be
    // ended at any moment.
    MP_EC_UnInitAfterUpdate();
    Sleep(1000);
    if (!ShutdownWindows()) {
        // A shutdown the machine refused is no success: the exit code says
        // why (a token without the shutdown privilege: 1314).
        DWORD error = GetLastError();
        // ERROR_NOT_ALL_ASSIGNED is what AdjustTokenPrivileges leaves when it succeeds without
        // granting the privilege. It and ERROR_SUCCESS both become 1314, so a refused shutdown
        // never exits with 0.
        if (error == ERROR_SUCCESS || error == ERROR_NOT_ALL_ASSIGNED) error = ERROR_PRIVILEGE_NOT_HELD;
        g_dwErrorCode = error;
        return 0;
    }
    return 1;
}

int CFlashInfo::ReadBaseAddressSmCmd() {
    // Zeroed because the loop below takes the first zero as the end of the list; slots the call
    // does not fill mark that end.
    ULONGLONG addresses[kBaseAddresses] = {};
    // Zero means success here, the opposite of the MP_ calls.
    if (PCHI2C_GetBaseAddress(m_byPchI2CBus, m_byPchI2CDev, m_byPchI2CFunc, static_cast<DWORD>(m_nPchI2CValue1),
                              static_cast<DWORD>(m_nPchI2CValue2), reinterpret_cast<BYTE*>(addresses)) != 0)
        return 0;
    // Append mode keeps the lines of earlier runs, and the relative name puts the file in the
    // current directory.
    std::unique_ptr<platform::CrtFile> file = platform::CrtFile::Open(L"ReadAddress.txt", "a");
    if (!file) return 1;
    for (ULONGLONG address : addresses) {
        // A full table of 30 has no closing zero; the range of the loop ends it then.
        if (address == 0) break;
        file->Write(platform::FormatA("read base address: %llx\n", address));
    }
    file->Close();
    return 1;
}

int CFlashInfo::SetReconnectSmCmd() {
    // A failure here is only mentioned. The write below is tried all the same and alone decides
    // the result.
    if (!MP_EnableVdCmd(1)) Say(L"Enable VDCMD Flash fail.\r\n");
    const BYTE reconnect[1] = {0x01};
    if (PCHI2C_BlockWrite(Slave(), 8, 0x1F, reconnect, 1, 0) != 0) {
        Say(L"Set Reconnect fail.\r\n");
        g_dwErrorCode = kStatusI2cFailed;
        return 0;
    }
    return 1;
}
