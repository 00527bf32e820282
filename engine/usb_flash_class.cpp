// The flash chip class for a firmware flash behind the maker's hub (or its
// billboard device) over USB: the image accessors of the USB layout, the
// update with the EC told first, the download and the command-line update
// that leave a chip holding firmware alone, the scaler update, the version
// reads and the command-line erase, read and text dump.
#include <string>

#include "config/console_print.h"
#include "config/messages.h"
#include "config/shell_globals.h"
#include "config/status_broadcast.h"
#include "devicelib/ec_api.h"
#include "engine/chip_object.h"
#include "engine/eeprom_layout.h"
#include "engine/memory_flows.h"
#include "platform/clock.h"

namespace {

// Ids sent with the status broadcasts. 41704 and 41708 are also defined, under other names, in
// usb_flash_flows.cpp, so a renumbering has to reach both places.
constexpr UINT kStatusDetectFailed = 41511;
constexpr UINT kStatusScalerFailed = 41515;
constexpr UINT kStatusAlreadyUpdated = 41524;
constexpr UINT kStatusLoadFailed = 41701;
constexpr UINT kStatusReadFailed = 41704;
constexpr UINT kStatusMallocFailed = 41708;
constexpr UINT kStatusFirmwareUpdated = 41754;

// Both words read FFFF on a chip that holds no firmware yet.
constexpr DWORD kMarker1 = 0x7EF0;
// The same offset as kMarker1, one 128 KB half further on: 0x7EF0 + 0x20000 = 0x27EF0.
constexpr DWORD kMarker2 = 0x27EF0;

// The embedded controller's command port, and the command that tells it an
// update of the hub is coming.
constexpr DWORD kEcCommandPort = 0x66;
constexpr BYTE kEcUpdateNotice = 0xE1;
constexpr DWORD kEcNoticeWaitMs = 100;
constexpr DWORD kEcSettleMs = 3000;

// Only broadcasts the id; the caller still has to close the device and return its own failure
// value.
void ShowError(UINT id) { BroadcastStatus(WM_SHOW_ERROR, id, 0); }

}  // namespace

// ---- The image accessors: the USB layout, as the USB EEPROM class has it ----

WORD CFlashInfo_USB::GetVID(const BYTE* image, DWORD length) { return usb_image_layout::GetVID(image, length); }
WORD CFlashInfo_USB::GetPID(const BYTE* image, DWORD length) { return usb_image_layout::GetPID(image, length); }
void CFlashInfo_USB::SetVID(BYTE* image, DWORD length, WORD value) { usb_image_layout::SetVID(image, length, value); }
void CFlashInfo_USB::SetPID(BYTE* image, DWORD length, WORD value) { usb_image_layout::SetPID(image, length, value); }
// The last argument picks the string: 0 for manufacturer, 1 for product and 2 for serial number in
// the three getters here.
std::wstring CFlashInfo_USB::GetManuString(const BYTE* image, DWORD length) {
    return usb_image_layout::GetMainString(*this, image, length, 0);
}
std::wstring CFlashInfo_USB::GetProdString(const BYTE* image, DWORD length) {
    return usb_image_layout::GetMainString(*this, image, length, 1);
}
std::wstring CFlashInfo_USB::GetSeriString(const BYTE* image, DWORD length) {
    return usb_image_layout::GetMainString(*this, image, length, 2);
}
int CFlashInfo_USB::SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer,
                                  const std::wstring& product, const std::wstring& serialNumber) {
    return usb_image_layout::SetUsbStrings(*this, image, length, manufacturer, product, serialNumber);
}
std::wstring CFlashInfo_USB::GetInquiryVendor(const BYTE* image, DWORD length) {
    return usb_image_layout::GetInquiry(image, length, usb_image_layout::Inquiry::Vendor);
}
std::wstring CFlashInfo_USB::GetInquiryProduct(const BYTE* image, DWORD length) {
    return usb_image_layout::GetInquiry(image, length, usb_image_layout::Inquiry::Product);
}
std::wstring CFlashInfo_USB::GetInquiryRevision(const BYTE* image, DWORD length) {
    return usb_image_layout::GetInquiry(image, length, usb_image_layout::Inquiry::Revision);
}
int CFlashInfo_USB::SetInquiryVendor(BYTE* image, DWORD length, const std::wstring& text) {
    return usb_image_layout::SetInquiry(image, length, usb_image_layout::Inquiry::Vendor, text);
}
int CFlashInfo_USB::SetInquiryProduct(BYTE* image, DWORD length, const std::wstring& text) {
    return usb_image_layout::SetInquiry(image, length, usb_image_layout::Inquiry::Product, text);
}
int CFlashInfo_USB::SetInquiryRevision(BYTE* image, DWORD length, const std::wstring& text) {
    return usb_image_layout::SetInquiry(image, length, usb_image_layout::Inquiry::Revision, text);
}
std::wstring CFlashInfo_USB::GetLunProdString(const BYTE* image, DWORD length, BYTE lun) {
    return usb_image_layout::GetLunProdString(*this, image, length, lun);
}
int CFlashInfo_USB::SetLunProdString(BYTE* image, DWORD length, BYTE lun, const std::wstring& text) {
    return usb_image_layout::SetLunProdString(*this, image, length, lun, text);
}
BYTE CFlashInfo_USB::GetLunStrMode(const BYTE* image, DWORD length) {
    return usb_image_layout::GetLunStrMode(image, length);
}
void CFlashInfo_USB::SetLunStrMode(BYTE* image, DWORD length, BYTE mode) {
    usb_image_layout::SetLunStrMode(image, length, mode);
}
BYTE CFlashInfo_USB::GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask) {
    return usb_image_layout::GetLunConfig(image, length, lun, mask);
}
void CFlashInfo_USB::SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value) {
    usb_image_layout::SetLunConfig(image, length, lun, mask, value);
}

int CFlashInfo_USB::CheckImage(BYTE* image) { return CheckTagImage(image); }

// ---- Update and download ----

int CFlashInfo_USB::UpdateDevice() {
    if (m_bDwQrb) {
        // The EC is told first and given time to let go of the hub.
        Qn_WritePortUCHAR(kEcCommandPort, kEcUpdateNotice);
        // The two waits run back to back, so the calling thread is held for 3100 ms before the
        // update starts.
        Sleep(kEcNoticeWaitMs);
        Sleep(kEcSettleMs);
    }
    return UpdateUsb();
}

// Only words read from the chip judge it: a hub that does not open reads
// nothing and is left to the update's own open, which reports it.
int CFlashInfo_USB::ReadBlankMarkers(bool* blank) {
    *blank = false;
    // The result has three values: 0 when the device does not open, -1 when it opens but a marker
    // cannot be read, and 1 when both were read. The blank flag has a meaning only with 1.
    if (!MP_OpenDevice()) {
        CloseDevice();
        return 0;
    }
    BYTE first[2] = {0, 0}, second[2] = {0, 0};
    // The order matters: vendor commands are enabled before the reads, and the first step that
    // fails skips the rest.
    const bool read = OwnVdCmdEnable(1) && ReadFlash(kMarker1, first, 2) && ReadFlash(kMarker2, second, 2);
    // Closed before the outcome is judged, so no return below leaves the device open.
    CloseDevice();
    // Past this point all four bytes are real. One marker reading FF FF and the other 12 34 is not
    // blank, because firmware at either place is enough to count.
    if (!read) return -1;
    *blank = first[0] == 0xFF && first[1] == 0xFF && second[0] == 0xFF && second[1] == 0xFF;
    return 1;
}

// Goes on to DownloadToHub in two cases: the markers were read and are blank, or the device did
// not open. The other outcomes show an error and return 0 before anything is written.
int CFlashInfo_USB::DownloadDevice() {
    bool blank = false;
    const int read = ReadBlankMarkers(&blank);
    if (read < 0) {
        ShowError(kStatusReadFailed);
        return 0;
    }
    // The test on read is needed because blank is also false when the device did not open; without
    // it such a device would be reported as already updated.
    if (read > 0 && !blank) {
        ShowError(kStatusAlreadyUpdated);
        return 0;
    }
    return DownloadToHub();
}

int CFlashInfo_USB::ScalarUp() {
    if (!MP_OpenDevice()) {
        ShowError(kStatusDetectFailed);
        CloseDevice();
        return 0;
    }
    // Sized by the loaded file image, which has to be in m_pFileImage before the call, since
    // nothing here loads it.
    if (!AllocFlowBuffers(m_dwFileImageLen)) {
        ShowError(kStatusMallocFailed);
        CloseDevice();
        return 0;
    }
    // Zero is the failure value; another result is treated as success and goes back to the caller
    // unchanged.
    const int result = ScalerProgram(m_pFileImage, m_dwFileImageLen);
    if (result == 0) {
        ShowError(kStatusScalerFailed);
    } else {
        BroadcastStatus(WM_UPDATE_PROGRESS, 100, 0);
        BroadcastStatus(WM_SHOW_SUCCESS, kStatusFirmwareUpdated, 0);
    }
    CloseDevice();
    return result;
}

// ---- Versions ----

int CFlashInfo_USB::ReadFwVersion() {
    if (!MP_OpenDevice()) return 0;
    // Done before the status request so that the chosen slave address applies to it; mode 0 skips
    // the step.
    if (m_dwSMBusDLMode) MP_SetDLSlaveAddrSub(static_cast<int>(m_dwSMBusDLMode), m_nSubDevFlashAddr);
    BYTE s[kIcStatusBufferSize];
    if (!MP_GetICStaus(0, s)) {
        CloseDevice();
        return 0;
    }
    m_byRunningCode = s[0];
    // The running-code byte sits above the two version bytes: s[0] = 0x01, s[3] = 0x12 and s[4] =
    // 0x34 give 0x011234, while m_nVersionWord keeps just 0x1234.
    m_nFwVersion = s[0] << 16 | s[3] << 8 | s[4];
    m_nVersionWord = s[3] << 8 | s[4];
    // Low byte first, unlike the version: s[11] = 0x37 and s[12] = 0x81 give 0x8137.
    // GetVersionAddrByChipId picks the file address by this value, so it must be current before
    // ReadBinVersions runs.
    m_nChipIdentity1 = s[11] | s[12] << 8;
    if (m_dwSMBusDLMode) MP_SetDLSlaveAddrSub(0, 0);
    CloseDevice();
    return 1;
}

// A device selection other than 1, 2 or 3 returns 0 and leaves both file versions as they were. A
// return of 1 does not prove that a file was read: an empty path, a failed open or a short read
// gives version 0.
int CFlashInfo_USB::ReadBinVersions() {
    if (!GetVersionAddrByChipId()) return 0;
    // File bytes 12 34 become 0x1234, the same byte order as m_nVersionWord, so the two can be
    // compared directly.
    m_nDev1FileVersion = ReadFileVersionWord(static_cast<DWORD>(m_nVersionAddr1), m_strFw1Path);
    m_nDev2FileVersion = ReadFileVersionWord(static_cast<DWORD>(m_nVersionAddr2), m_strFw2Path);
    return 1;
}

// ---- Command line ----

int CFlashInfo_USB::EraseCmd() {
    const int result = EraseUsb();
    if (result) ConsolePrint(L"Erase Flash Pass\n", FALSE, kConsoleColourGreen);
    else ConsolePrint(L"Erase Flash Failed\n", FALSE, kConsoleColourRed);
    return result;
}

// Follows the same marker rules as DownloadDevice, but takes the firmware from a file named by the
// caller. The chip is judged first, so one that already holds firmware is refused before the file
// is loaded.
int CFlashInfo_USB::UpdateCmd(const std::wstring& file) {
    bool blank = false;
    const int read = ReadBlankMarkers(&blank);
    if (read < 0) {
        ShowError(kStatusReadFailed);
        return 0;
    }
    if (read > 0 && !blank) {
        if (!g_bSimpleLog) ConsolePrint(L"FW has been updated, please reset IC!!!", FALSE, kConsoleColourRed);
        // Set even when the simple log suppresses the message; as a DWORD it is 0xFFFFFFFF.
        g_dwErrorCode = static_cast<DWORD>(-1);
        return 0;
    }
    // LoadDownloadFile takes no argument, so the path has to be stored first.
    SetDownloadFilePath(file);
    if (!LoadDownloadFile()) {
        ShowError(kStatusLoadFailed);
        ConsolePrint(L"Load firmware binary file fail Return code:0.", FALSE, kConsoleColourRed);
        return 0;
    }
    ConsolePrint(L"Load firmware binary file success.\r\n", FALSE, kConsoleColourKeep);
    const int result = DownloadToHub();
    if (result == 0) ConsolePrint(L"Update firmware failed\r\n", FALSE, kConsoleColourRed);
    return result;
}

// The image goes from the device into m_pDevImage and from there to the file, so a failed ReadUsb
// returns before the output file is touched.
int CFlashInfo_USB::WriteDeviceImage(const std::wstring& file, bool text) {
    const int result = ReadUsb();
    if (result == 0) return 0;
    if (!memory_flows::WriteReadImage(file, m_pDevImage, m_dwDevImageLen, text)) {
        ShowError(kStatusReadFailed);
        return 0;
    }
    return result;
}

// Both commands share one read path and differ only in the flag passed on to WriteReadImage.
int CFlashInfo_USB::ReadCmd(const std::wstring& file) { return WriteDeviceImage(file, false); }
int CFlashInfo_USB::ReadTextCmd(const std::wstring& file) { return WriteDeviceImage(file, true); }
