// The device object of a USB-PD controller reached through its billboard
// device: the USB device with the chip's IC status block (20 bytes), the
// choice of the bank to program on a dual-bank chip, flash writes and reads
// in 256-byte pages, and the three ways to verify an image (read-back
// compare, the chip's CRC check of a bank, the chip's ISP validation).
//
// IC status bytes it reads: 0 the code (0 ROM, 1 flash); 3 and 4 the
// firmware version (major, minor); 11-12 the chip id, low byte first; 13
// bit 1 dual bank, bit 2 verify by CRC, bit 3 verify by ISP validation; 14
// bit 4 the running code is on bank 1.
//
// Dual bank: the image goes to the bank that is not running (flash base 0
// when bank 1 runs, 0x20000 when bank 0 runs). Once the new bank passes the
// CRC check, the running bank is retired (its word at 0x7EF0 cleared to
// 0000), so that the next start runs the new image.
//
// All of its I/O goes through CRequestCMD, to the property object of the
// family initialised last.
#pragma once

#include <vector>

#include "devicelib/device_model.h"
#include "platform/win_types.h"

constexpr DWORD BB_IC_STATUS_SIZE = 20;
constexpr DWORD BB_BANK_SIZE = 0x20000;
constexpr DWORD BB_PAGE_SIZE = 256;
// Where a bank's retire word lies, from the bank's base.
constexpr DWORD BB_RETIRE_WORD_AT = 0x7EF0;
// The image file's version: major at 0x7EF9, minor at 0x7EFA.
constexpr DWORD BB_FILE_VERSION_AT = 0x7EF9;
constexpr DWORD BB_ERASE_TIMEOUT_MS = 30000;

// The bodies the HID bridge's device object shares with this class: the
// same chip answers both through CRequestCMD.
namespace pd_dev_shared {
bool EraseFlashByType(BYTE type);
bool GetICStatus(BYTE* buffer, WORD length);
bool ISPValidation(DWORD flag);
// The image file's version; false for an image too short to hold it.
bool GetFwFileVersion(const std::vector<BYTE>& image, WORD& version);
// Vendor commands at level 1, then the version from the IC status.
bool ReadFwVersion(CUSBDev& device, WORD& version);
// Vendor commands at level 1, then the erase of flash type 0.
bool EraseFlashEx(CUSBDev& device);
}  // namespace pd_dev_shared

class CBBPDDev : public CUSBDev {
public:
    CBBPDDev();
    ~CBBPDDev() override;

    int I2CConfigImpl(BYTE slave, BYTE mode, BYTE config) override;
    bool GetFwFileVersion(WORD& version, int unused) override;
    bool IsDualBank() override;
    int IsRomCode() override;
    bool WriteFlashEx(const std::vector<BYTE>& image) override;
    bool ReadFlashEx(std::vector<BYTE>& buffer) override;
    bool CheckFlashWithCmp() override;
    bool CheckFlashInFlash() override;
    bool ReadFwVersion(WORD& version) override;
    bool EraseFlashEx() override;

    // The operations this class adds, in their slot order.
    // 40/E8 with the type in wValue, 30 s.
    virtual bool EraseFlashByType(BYTE type);
    virtual bool GetICStatus(BYTE* buffer, WORD length);
    virtual bool ISPValidation(DWORD flag);
    // The CRC check of the bank at the flash base; when it passes, the
    // other bank is retired.
    virtual bool MP_CheckCRC();

    DWORD FlashBase() const { return m_dwFlashAddr; }

private:
    // Reads the 20-byte IC status into a zeroed block; false when the
    // request failed (the block then stays zeroed).
    bool ReadICStatus(BYTE (&status)[BB_IC_STATUS_SIZE]);
};
