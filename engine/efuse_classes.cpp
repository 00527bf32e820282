// The e-fuse chip classes: the read, blank-check, update and download flows
// over the hub's (or billboard device's) e-fuse requests and, for a Type-C
// controller on the CC line, its e-fuse registers; the image checks, with
// the vendor area of a longer image, and the built-in field layouts.
//
// A fuse bit starts at 0 and can be set once, so a written e-fuse is never
// programmed again: the update and the download refuse anything but a
// blank one.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "config/ic_type_ini.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_requests.h"
#include "devicelib/hub_vdm.h"
#include "devicelib/request_cmd.h"
#include "engine/chip_object.h"
#include "engine/eeprom_layout.h"
#include "engine/flash_layout.h"
#include "engine/memory_flows.h"
#include "platform/clock.h"

using namespace memory_flows;

namespace {

constexpr DWORD kLoadFail = 41601;     // "Load EFUSE Data Fail!"
constexpr DWORD kDataInvalid = 41602;  // "EFUSE Data is invalid!"
constexpr DWORD kWritten = 41603;      // "The efuse has been written, can not be modified again!"
constexpr DWORD kReadFail = 41604;     // "Read EFUSE Fail!"
constexpr DWORD kUpdateFail = 41606;   // "Update EFUSE Data Fail!"
constexpr DWORD kUpdateDone = 41653;   // "Update EFUSE Code Succeed."
constexpr DWORD kDownloadDone = 41654; // "Download EFUSE Code Succeed."
constexpr DWORD kBlankDone = 41655;    // "Check EFUSE Initial Data Succeed."

constexpr DWORD kEfuseSize = CEfuseInfo::kEfuseSize;
constexpr DWORD kPcieEfuseSize = 8;
constexpr DWORD kCcEfuseSize = 64;
constexpr int kTries = 3;
constexpr DWORD kRetryGapMs = 128;
// After a program: the reset code (0, 0), then the device found again.
constexpr int kResetCodeZero = 35;

// The bits a blank e-fuse may already have set, byte by byte: none.
constexpr BYTE kBlankExemptions[kEfuseSize] = {};

// The e-fuse registers of a Type-C controller, reached one byte at a time
// over the CC line.
constexpr WORD kPowerControl = 0xDF08;  // bit 4: e-fuse macro held off
constexpr BYTE kPowerOff = 0x10;
constexpr WORD kFirmwareHold = 0x8000;  // bit 3: the controller's firmware holds the e-fuse
constexpr BYTE kHeld = 0x08;
constexpr WORD kHandover = 0xDF01;      // bit 0: hand-over request
constexpr WORD kHandoverStatus = 0xDF00;  // bit 4: handed over
constexpr BYTE kHandedOver = 0x10;
constexpr WORD kMode = 0xDB0C;          // 1 power up, 3 read mode, 0 off
constexpr WORD kControl = 0xDB00;       // bit 6 program mode, bit 7 start / busy
constexpr BYTE kProgramMode = 0x40;
constexpr BYTE kStart = 0x80;
constexpr WORD kIndex = 0xDB01;
constexpr WORD kData = 0xDB03;
constexpr int kPolls = 10;
constexpr int kStepWaitUs = 1000;

int Fail(CEfuseInfo& flow, DWORD id) {
    Error(id);
    flow.CloseDevice();
    return 0;
}

// One byte register of the controller over the CC line.
class CcRegisters {
public:
    explicit CcRegisters(DWORD hub) : m_hub(hub) {}
    bool Read(WORD address, BYTE* value) const { return QnHub_VDMReadMem(m_hub, address, value, 1) == 0; }
    bool Write(WORD address, BYTE value) const { return QnHub_VDMWriteMem(m_hub, address, &value, 1) == 0; }
    // Reads the register and writes it back with `set` set and `clear` cleared.
    bool Change(WORD address, BYTE set, BYTE clear) const {
        BYTE value = 0;
        return Read(address, &value) && Write(address, static_cast<BYTE>((value | set) & ~clear));
    }
    // Up to ten reads until (value & mask) == want.
    bool PollFor(WORD address, BYTE mask, BYTE want) const {
        for (int poll = 0; poll < kPolls; ++poll) {
            BYTE value = 0;
            if (!Read(address, &value)) return false;
            if ((value & mask) == want) return true;
        }
        return false;
    }

private:
    DWORD m_hub;
};

bool HaveChipTypeIni() { return g_pIcTypeIni != nullptr && !g_pIcTypeIni->m_listIniNames.empty(); }

// The length of an image the object holds; 0 for any other buffer.
DWORD LengthOf(const CMpConfig& config, const BYTE* image) {
    if (image == nullptr) return 0;
    if (image == config.m_pDevImage) return config.m_dwDevImageLen;
    if (image == config.m_pFileImage) return config.m_dwFileImageLen;
    return 0;
}

// The vendor area of a longer image: its tag block, moved on past the two
// mark bytes when a chip-type INI file is listed.
int LocateUsbBlock(BYTE* image, DWORD length, BYTE*& vendorArea) {
    vendorArea = nullptr;
    if (length == kEfuseSize) return 1;
    BYTE* found = LocateVendorInfo(image, length);
    if (found == nullptr) return 0;
    if (HaveChipTypeIni()) {
        const int section = g_pIcTypeIni->FindSection("Vendor Info M1");
        found += (g_pIcTypeIni->GetIntAt(section, 0, "PreOffset") & 0xFF) + 2;
    }
    vendorArea = found;
    return 1;
}

}  // namespace

// ---- blank and programmability tests ----

int CEfuseInfo::IsEfuseBlank(const BYTE* data, DWORD length) {
    const DWORD count = std::min<DWORD>(length & 0xFF, kEfuseSize);
    if (count != 0 && data == nullptr) return 0;
    for (DWORD i = 0; i < count; ++i)
        if (data[i] & ~kBlankExemptions[i]) return 0;
    return 1;
}

int CEfuseInfo::IsEfuseProgrammable(const BYTE* current, const BYTE* next) {
    if (current == nullptr || next == nullptr) return 0;
    for (DWORD i = 0; i < kEfuseSize; ++i)
        if (current[i] & ~next[i]) return 0;
    return 1;
}

// ---- transfers ----

DWORD CEfuseInfo::ReadSize() {
    switch (g_nBusType) {
    case USB: return kEfuseSize;
    case PCIE: return kPcieEfuseSize;
    case CC: return kCcEfuseSize;
    default: return 0;
    }
}

int CEfuseInfo::MP_EfuseRead(BYTE* buffer, DWORD length) {
    // Nothing to read is no read.
    if (buffer == nullptr || length == 0) return 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (IsCancelPressed()) return 0;
        bool read = false;
        if (g_nBusType == CC) {
            read = MP_EfuseReadCc(buffer, length) != 0;
        } else if (m_bBBInit) {
            read = m_bBBOpen && Qn_ReadEfuseBB(0, buffer, length) == 0;
        } else {
            read = QnHub_ReadEfuse(m_dwHubDevInst, 0, buffer, length) == 0;
        }
        if (read) return 1;
        Sleep(kRetryGapMs);
    }
    return 0;
}

int CEfuseInfo::MP_EfuseWrite(const BYTE* data) {
    if (data == nullptr) return 0;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        if (IsCancelPressed()) return 0;
        if (QnHub_WriteEfuse(m_dwHubDevInst, 0, data, kEfuseSize) == 0) return 1;
        Sleep(kRetryGapMs);
    }
    return 0;
}

int CEfuseInfo::MP_EfuseReadToDevImage() {
    const DWORD size = ReadSize();
    std::free(m_pDevImage);
    m_pDevImage = nullptr;
    m_pDevVendorArea = nullptr;
    m_dwDevImageLen = 0;
    if (size != 0) {
        m_pDevImage = static_cast<BYTE*>(std::malloc(size));
        if (m_pDevImage) {
            std::memset(m_pDevImage, 0xFF, size);
            m_dwDevImageLen = size;
        }
    }
    const int read = MP_EfuseRead(m_pDevImage, m_dwDevImageLen);
    if (!read) Error(kReadFail);
    return read;
}

// Every register access must succeed: a link that stops answering gives no
// e-fuse data. The mode register and the power control go back to where
// they were on every way out once the power control has been read.
int CEfuseInfo::MP_EfuseReadCc(BYTE* buffer, DWORD count) {
    if (buffer == nullptr) return 0;
    const CcRegisters regs(m_dwHubDevInst);
    auto wait = [] { DelayMicroseconds(kStepWaitUs); };

    BYTE power = 0;
    if (!regs.Read(kPowerControl, &power)) return 0;
    auto leave = [&](int result) {
        const bool off = regs.Write(kMode, 0);
        const bool back = regs.Write(kPowerControl, power);
        return result && off && back ? 1 : 0;
    };
    if (power & kPowerOff) {
        if (!regs.Write(kPowerControl, static_cast<BYTE>(power & ~kPowerOff))) return leave(0);
        wait();
    }

    BYTE hold = 0;
    if (!regs.Read(kFirmwareHold, &hold)) return leave(0);
    if (hold & kHeld) {
        if (!regs.Change(kHandover, 0x01, 0) || !regs.Change(kFirmwareHold, 0, kHeld) ||
            !regs.Change(kHandover, 0, 0x01) || !regs.PollFor(kHandoverStatus, kHandedOver, kHandedOver))
            return leave(0);
    }

    if (!regs.Write(kMode, 1)) return leave(0);
    wait();
    if (!regs.Write(kMode, 3)) return leave(0);
    wait();
    if (!regs.Change(kControl, 0, kProgramMode)) return leave(0);

    for (DWORD i = 0; i < count; ++i) {
        if (!regs.Write(kIndex, static_cast<BYTE>(i)) || !regs.Change(kControl, kStart, 0) ||
            !regs.PollFor(kControl, kStart, 0) || !regs.Read(kData, &buffer[i]))
            return leave(0);
    }
    return leave(1);
}

// ---- flows ----

int CEfuseInfo::ReadUsb() {
    if (!CountAndOpen(*this)) return 0;
    // A device that does not take vendor commands is left without a word.
    if (!MP_EnableVdCmd(1)) {
        CloseDevice();
        return 0;
    }
    Progress(20);
    const int read = MP_EfuseReadToDevImage();
    // The read reports no success of its own: the caller shows the data.
    if (read) Progress(100);
    CloseDevice();
    return read;
}

int CEfuseInfo::CheckBlank() {
    if (!CountAndOpen(*this)) return 0;
    Progress(20);
    if (!MP_EfuseReadToDevImage()) {
        CloseDevice();
        return 0;
    }
    if (!IsEfuseBlank(m_pDevImage, m_dwDevImageLen & 0xFF)) return Fail(*this, kWritten);
    Progress(100);
    Success(kBlankDone);
    CloseDevice();
    return 1;
}

int CEfuseInfo::ProgramFlow(BYTE* source, DWORD length, BYTE* vendorArea, DWORD successId) {
    // Over the CC line the read reaches the Type-C controller's e-fuse but
    // the program would reach the hub's: refused before anything is sent.
    if (g_nBusType == CC) {
        Error(kUpdateFail);
        return 0;
    }
    if (!CountAndOpen(*this)) return 0;
    Progress(20);
    BYTE current[kEfuseSize] = {};
    if (!MP_EfuseRead(current, kEfuseSize)) return Fail(*this, kReadFail);
    Progress(30);
    if (!IsEfuseBlank(current, kEfuseSize)) return Fail(*this, kWritten);

    // The new contents are the 40 bytes from the vendor area, or from the
    // image's start; a source that does not hold them all is refused.
    const BYTE* next = vendorArea ? vendorArea : source;
    const bool inside = source != nullptr && next >= source && next <= source + length;
    if (!inside || static_cast<DWORD>(source + length - next) < kEfuseSize) return Fail(*this, kDataInvalid);
    if (!IsEfuseProgrammable(current, next)) return Fail(*this, kDataInvalid);
    Progress(40);
    if (!MP_EfuseWrite(next)) return Fail(*this, kUpdateFail);
    Progress(80);
    const int reset = MP_CheckDeviceAfterDL(kResetCodeZero);
    if (reset == 0) return Fail(*this, kResetFail);
    if (reset == 1) {
        Progress(100);
        Success(successId);
    }
    CloseDevice();
    return reset;
}

int CEfuseInfo::UpdateUsb() { return ProgramFlow(m_pDevImage, m_dwDevImageLen, m_pDevVendorArea, kUpdateDone); }
int CEfuseInfo::DownloadUsb() {
    return ProgramFlow(m_pFileImage, m_dwFileImageLen, m_pFileVendorArea, kDownloadDone);
}

int CEfuseInfo::CheckUsbImage(BYTE* image) {
    if (image == nullptr) return 0;
    if (image == m_pDevImage) return LocateUsbBlock(m_pDevImage, m_dwDevImageLen, m_pDevVendorArea);
    if (image == m_pFileImage) return LocateUsbBlock(m_pFileImage, m_dwFileImageLen, m_pFileVendorArea);
    return 1;
}

int CEfuseInfo::OpenOnly(DWORD errorId) {
    if (!CountAndOpen(*this)) return 0;
    Progress(20);
    if (errorId) Error(errorId);
    CloseDevice();
    return 0;
}

int CEfuseInfo::UpdateFromFile(const std::wstring& file) {
    return memory_flows::UpdateFromFile(*this, file, kLoadFail);
}

int CEfuseInfo::ReadToFile(const std::wstring& file, bool text) {
    return memory_flows::ReadToFile(*this, file, text, kReadFail);
}

// ---- CEfuseInfo_USB ----

WORD CEfuseInfo_USB::GetVID(const BYTE* image, DWORD length) {
    return efuse_layout::GetWord(image, length, efuse_layout::kUsbVid);
}
WORD CEfuseInfo_USB::GetPID(const BYTE* image, DWORD length) {
    return efuse_layout::GetWord(image, length, efuse_layout::kUsbPid);
}
void CEfuseInfo_USB::SetVID(BYTE* image, DWORD length, WORD value) {
    efuse_layout::SetWord(image, length, efuse_layout::kUsbVid, value);
}
void CEfuseInfo_USB::SetPID(BYTE* image, DWORD length, WORD value) {
    efuse_layout::SetWord(image, length, efuse_layout::kUsbPid, value);
}
// The e-fuse holds no strings.
int CEfuseInfo_USB::SetUsbStrings(BYTE*, DWORD, const std::wstring&, const std::wstring&, const std::wstring&) {
    return 1;
}

int CEfuseInfo_USB::ReadDevice() { return ReadUsb(); }
int CEfuseInfo_USB::EraseDevice() { return CheckBlank(); }
int CEfuseInfo_USB::UpdateDevice() { return UpdateUsb(); }
int CEfuseInfo_USB::DownloadDevice() { return DownloadUsb(); }
int CEfuseInfo_USB::CheckImage(BYTE* image) { return CheckUsbImage(image); }
int CEfuseInfo_USB::UpdateCmd(const std::wstring& file) { return UpdateFromFile(file); }
int CEfuseInfo_USB::ReadCmd(const std::wstring& file) { return ReadToFile(file, false); }
int CEfuseInfo_USB::ReadTextCmd(const std::wstring& file) { return ReadToFile(file, true); }

// ---- CEfuseInfo_PCIE: the device is opened and closed, the e-fuse left alone ----

WORD CEfuseInfo_PCIE::GetVID(const BYTE* image, DWORD length) {
    return efuse_layout::GetWord(image, length, efuse_layout::kPcieVid);
}
WORD CEfuseInfo_PCIE::GetPID(const BYTE* image, DWORD length) {
    return efuse_layout::GetWord(image, length, efuse_layout::kPciePid);
}
void CEfuseInfo_PCIE::SetVID(BYTE* image, DWORD length, WORD value) {
    efuse_layout::SetWord(image, length, efuse_layout::kPcieVid, value);
}
void CEfuseInfo_PCIE::SetPID(BYTE* image, DWORD length, WORD value) {
    efuse_layout::SetWord(image, length, efuse_layout::kPciePid, value);
}
int CEfuseInfo_PCIE::SetUsbStrings(BYTE*, DWORD, const std::wstring&, const std::wstring&, const std::wstring&) {
    return 1;
}

int CEfuseInfo_PCIE::ReadDevice() { return OpenOnly(0); }
int CEfuseInfo_PCIE::EraseDevice() { return OpenOnly(kReadFail); }
int CEfuseInfo_PCIE::UpdateDevice() { return OpenOnly(0); }
int CEfuseInfo_PCIE::DownloadDevice() { return ReadDevice(); }
int CEfuseInfo_PCIE::CheckImage(BYTE* image) { return LengthOf(*this, image) == kPcieEfuseSize ? 1 : 0; }
int CEfuseInfo_PCIE::UpdateCmd(const std::wstring& file) { return UpdateFromFile(file); }
int CEfuseInfo_PCIE::ReadCmd(const std::wstring& file) { return ReadToFile(file, false); }
int CEfuseInfo_PCIE::ReadTextCmd(const std::wstring& file) { return ReadToFile(file, true); }
