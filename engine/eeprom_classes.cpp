// The EEPROM chip classes: the read, erase, update and download flows over
// the hub's EEPROM requests, their command-line forms, and the image checks
// and built-in field layouts of the USB and PCIe EEPROM images.
//
// The EEPROM is read and erased as its first 128 bytes; a write covers the
// whole image it is given, from address 0. Every transfer goes 8 bytes at a
// time with up to three tries each and 128 ms after each good piece, which
// the part needs to store a piece.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/chip_object.h"
#include "engine/eeprom_layout.h"
#include "engine/memory_flows.h"
#include "devicelib/hub_requests.h"
#include "platform/clock.h"

using namespace memory_flows;

namespace {

constexpr DWORD kLoadFail = 41801;      // "Load EEPROM Data Fail!"
constexpr DWORD kReadFail = 41804;      // "Read EEPROM Fail!"
constexpr DWORD kEraseFail = 41805;     // "Erase EEPROM Fail!"
constexpr DWORD kUpdateFail = 41806;    // "Update EEPROM Data Fail!"
constexpr DWORD kReadDone = 41851;      // "Read EEPROM Code Succeed."
constexpr DWORD kEraseDone = 41852;     // "Erase EEPROM Code Succeed."
constexpr DWORD kUpdateDone = 41853;    // "Update EEPROM Code Succeed."
constexpr DWORD kDownloadDone = 41854;  // "Download EEPROM Code Succeed."

constexpr DWORD kEepromSize = 128;
constexpr DWORD kPiece = 8;
constexpr int kTries = 3;
constexpr DWORD kPieceGapMs = 128;
// EEPROM addresses are 16 bits: an image must end within them.
constexpr DWORD kAddressSpace = 0x10000;
// The reset that ends the USB flows: the hub's software reset.
constexpr int kSoftwareReset = 0;

// The length of an image the object holds; 0 for any other buffer, whose
// length the object cannot know.
DWORD LengthOf(const CMpConfig& config, const BYTE* image) {
    if (image == nullptr) return 0;
    if (image == config.m_pDevImage) return config.m_dwDevImageLen;
    if (image == config.m_pFileImage) return config.m_dwFileImageLen;
    return 0;
}

}  // namespace

// ---- transfers ----

int CEepromInfo::MP_EepromRead(BYTE* buffer) {
    if (buffer == nullptr) return 0;
    for (DWORD address = 0; address < kEepromSize; address += kPiece) {
        bool done = false;
        for (int attempt = 0; attempt < kTries && !done; ++attempt) {
            if (IsCancelPressed()) return 0;
            done = QnHub_ReadEEPROM(m_dwHubDevInst, address, buffer + address, kPiece) == 0;
        }
        if (!done) return 0;
        Sleep(kPieceGapMs);
    }
    return 1;
}

int CEepromInfo::MP_EepromWrite(const BYTE* data, DWORD length) {
    if (data == nullptr || length == 0 || length > kAddressSpace) return 0;
    for (DWORD address = 0; address < length; address += kPiece) {
        const DWORD piece = std::min(kPiece, length - address);
        bool done = false;
        for (int attempt = 0; attempt < kTries && !done; ++attempt) {
            if (IsCancelPressed()) return 0;
            done = QnHub_WriteEEPROM(m_dwHubDevInst, address, data + address, piece) == 0;
        }
        if (!done) return 0;
        Sleep(kPieceGapMs);
    }
    return 1;
}

// ---- flows ----

int CEepromInfo::ReadUsb() {
    if (!CountAndOpen(*this)) return 0;
    Progress(20);
    BYTE* image = static_cast<BYTE*>(std::malloc(kEepromSize));
    if (image == nullptr) {
        Error(kReadFail);
        CloseDevice();
        return 0;
    }
    std::free(m_pDevImage);
    m_pDevImage = image;
    m_dwDevImageLen = kEepromSize;
    m_pDevVendorArea = nullptr;
    // Bytes a failed read does not reach stay 0xFF.
    std::memset(image, 0xFF, kEepromSize);
    if (!MP_EepromRead(image)) {
        Error(kReadFail);
        CloseDevice();
        return 0;
    }
    Progress(100);
    Success(kReadDone);
    CloseDevice();
    return 1;
}

int CEepromInfo::ReadPcie() { return ReadUsb(); }

namespace {

// The device found again after the reset: 0 is a failure of its own, any
// other answer but 1 ends the flow as it is.
int FinishWithReset(CEepromInfo& flow, DWORD successId) {
    const int reset = flow.MP_CheckDeviceAfterDL(kSoftwareReset);
    if (reset == 0) Error(kResetFail);
    if (reset != 1) {
        flow.CloseDevice();
        return reset;
    }
    Progress(100);
    Success(successId);
    flow.CloseDevice();
    return 1;
}

int Finish(CEepromInfo& flow, DWORD successId) {
    Progress(100);
    Success(successId);
    flow.CloseDevice();
    return 1;
}

int Fail(CEepromInfo& flow, DWORD id) {
    Error(id);
    flow.CloseDevice();
    return 0;
}

}  // namespace

int CEepromInfo::EraseFlow(bool reset, bool progress) {
    if (!CountAndOpen(*this)) return 0;
    Progress(20);
    BYTE blank[kEepromSize];
    std::memset(blank, 0xFF, sizeof blank);
    if (!MP_EepromWrite(blank, sizeof blank)) return Fail(*this, kEraseFail);
    if (progress) Progress(40);
    return reset ? FinishWithReset(*this, kEraseDone) : Finish(*this, kEraseDone);
}

int CEepromInfo::WriteFlow(const BYTE* source, DWORD length, bool reset, DWORD successId) {
    if (!CountAndOpen(*this)) return 0;
    Progress(20);
    // A source that cannot be written whole is refused before the erase,
    // so the EEPROM keeps what it holds.
    if (source == nullptr || length == 0 || length > kAddressSpace) return Fail(*this, kUpdateFail);
    BYTE blank[kEepromSize];
    std::memset(blank, 0xFF, sizeof blank);
    if (!MP_EepromWrite(blank, sizeof blank)) return Fail(*this, kEraseFail);
    Progress(30);
    if (!MP_EepromWrite(source, length)) return Fail(*this, kUpdateFail);
    if (!reset) return Finish(*this, successId);
    Progress(50);
    return FinishWithReset(*this, successId);
}

int CEepromInfo::EraseUsb() { return EraseFlow(true, true); }
int CEepromInfo::UpdateUsb() { return WriteFlow(m_pDevImage, m_dwDevImageLen, true, kUpdateDone); }
int CEepromInfo::DownloadUsb() { return WriteFlow(m_pFileImage, m_dwFileImageLen, true, kDownloadDone); }
int CEepromInfo::DownloadPcie() { return WriteFlow(m_pFileImage, m_dwFileImageLen, false, kDownloadDone); }

int CEepromInfo::UpdateFromFile(const std::wstring& file) {
    return memory_flows::UpdateFromFile(*this, file, kLoadFail);
}

int CEepromInfo::ReadToFile(const std::wstring& file, bool text) {
    return memory_flows::ReadToFile(*this, file, text, kReadFail);
}

// ---- CEepromInfo_USB ----

WORD CEepromInfo_USB::GetVID(const BYTE* image, DWORD length) { return usb_image_layout::GetVID(image, length); }
WORD CEepromInfo_USB::GetPID(const BYTE* image, DWORD length) { return usb_image_layout::GetPID(image, length); }
void CEepromInfo_USB::SetVID(BYTE* image, DWORD length, WORD value) { usb_image_layout::SetVID(image, length, value); }
void CEepromInfo_USB::SetPID(BYTE* image, DWORD length, WORD value) { usb_image_layout::SetPID(image, length, value); }
std::wstring CEepromInfo_USB::GetManuString(const BYTE* image, DWORD length) {
    return usb_image_layout::GetMainString(*this, image, length, 0);
}
std::wstring CEepromInfo_USB::GetProdString(const BYTE* image, DWORD length) {
    return usb_image_layout::GetMainString(*this, image, length, 1);
}
std::wstring CEepromInfo_USB::GetSeriString(const BYTE* image, DWORD length) {
    return usb_image_layout::GetMainString(*this, image, length, 2);
}
int CEepromInfo_USB::SetUsbStrings(BYTE* image, DWORD length, const std::wstring& manufacturer,
                                   const std::wstring& product, const std::wstring& serialNumber) {
    return usb_image_layout::SetUsbStrings(*this, image, length, manufacturer, product, serialNumber);
}
std::wstring CEepromInfo_USB::GetInquiryVendor(const BYTE* image, DWORD length) {
    return usb_image_layout::GetInquiry(image, length, usb_image_layout::Inquiry::Vendor);
}
std::wstring CEepromInfo_USB::GetInquiryProduct(const BYTE* image, DWORD length) {
    return usb_image_layout::GetInquiry(image, length, usb_image_layout::Inquiry::Product);
}
std::wstring CEepromInfo_USB::GetInquiryRevision(const BYTE* image, DWORD length) {
    return usb_image_layout::GetInquiry(image, length, usb_image_layout::Inquiry::Revision);
}
int CEepromInfo_USB::SetInquiryVendor(BYTE* image, DWORD length, const std::wstring& text) {
    return usb_image_layout::SetInquiry(image, length, usb_image_layout::Inquiry::Vendor, text);
}
int CEepromInfo_USB::SetInquiryProduct(BYTE* image, DWORD length, const std::wstring& text) {
    return usb_image_layout::SetInquiry(image, length, usb_image_layout::Inquiry::Product, text);
}
int CEepromInfo_USB::SetInquiryRevision(BYTE* image, DWORD length, const std::wstring& text) {
    return usb_image_layout::SetInquiry(image, length, usb_image_layout::Inquiry::Revision, text);
}
std::wstring CEepromInfo_USB::GetLunProdString(const BYTE* image, DWORD length, BYTE lun) {
    return usb_image_layout::GetLunProdString(*this, image, length, lun);
}
int CEepromInfo_USB::SetLunProdString(BYTE* image, DWORD length, BYTE lun, const std::wstring& text) {
    return usb_image_layout::SetLunProdString(*this, image, length, lun, text);
}
BYTE CEepromInfo_USB::GetLunStrMode(const BYTE* image, DWORD length) {
    return usb_image_layout::GetLunStrMode(image, length);
}
void CEepromInfo_USB::SetLunStrMode(BYTE* image, DWORD length, BYTE mode) {
    usb_image_layout::SetLunStrMode(image, length, mode);
}
BYTE CEepromInfo_USB::GetLunConfig(const BYTE* image, DWORD length, BYTE lun, BYTE mask) {
    return usb_image_layout::GetLunConfig(image, length, lun, mask);
}
void CEepromInfo_USB::SetLunConfig(BYTE* image, DWORD length, BYTE lun, BYTE mask, BYTE value) {
    usb_image_layout::SetLunConfig(image, length, lun, mask, value);
}

int CEepromInfo_USB::ReadDevice() { return ReadUsb(); }
int CEepromInfo_USB::EraseDevice() { return EraseUsb(); }
int CEepromInfo_USB::UpdateDevice() { return UpdateUsb(); }
int CEepromInfo_USB::DownloadDevice() { return DownloadUsb(); }
int CEepromInfo_USB::CheckImage(BYTE* image) {
    return usb_image_layout::CheckImage(image, LengthOf(*this, image)) ? 1 : 0;
}
int CEepromInfo_USB::EraseOptionalReset(int reset) { return reset ? EraseUsb() : EraseFlow(false, true); }
int CEepromInfo_USB::UpdateCmd(const std::wstring& file) { return UpdateFromFile(file); }
int CEepromInfo_USB::ReadCmd(const std::wstring& file) { return ReadToFile(file, false); }
int CEepromInfo_USB::ReadTextCmd(const std::wstring& file) { return ReadToFile(file, true); }

// ---- CEepromInfo_PCIE ----

WORD CEepromInfo_PCIE::GetVID(const BYTE* image, DWORD length) { return pcie_eeprom_layout::GetVID(image, length); }
WORD CEepromInfo_PCIE::GetPID(const BYTE* image, DWORD length) { return pcie_eeprom_layout::GetPID(image, length); }
void CEepromInfo_PCIE::SetVID(BYTE* image, DWORD length, WORD value) {
    pcie_eeprom_layout::SetVID(image, length, value);
}
void CEepromInfo_PCIE::SetPID(BYTE* image, DWORD length, WORD value) {
    pcie_eeprom_layout::SetPID(image, length, value);
}
// The PCIe image has no string area.
int CEepromInfo_PCIE::SetUsbStrings(BYTE*, DWORD, const std::wstring&, const std::wstring&, const std::wstring&) {
    return 1;
}

int CEepromInfo_PCIE::ReadDevice() { return ReadPcie(); }
int CEepromInfo_PCIE::EraseDevice() { return EraseFlow(false, false); }
int CEepromInfo_PCIE::UpdateDevice() { return WriteFlow(m_pDevImage, m_dwDevImageLen, false, kUpdateDone); }
int CEepromInfo_PCIE::DownloadDevice() { return DownloadPcie(); }
int CEepromInfo_PCIE::CheckImage(BYTE* image) {
    return pcie_eeprom_layout::CheckImage(image, LengthOf(*this, image)) ? 1 : 0;
}
int CEepromInfo_PCIE::UpdateCmd(const std::wstring& file) { return UpdateFromFile(file); }
int CEepromInfo_PCIE::ReadCmd(const std::wstring& file) { return ReadToFile(file, false); }
int CEepromInfo_PCIE::ReadTextCmd(const std::wstring& file) { return ReadToFile(file, true); }
