/*
 * Carries out the device object's update steps: it reads the chip's status block, picks the flash
 * bank to fill, writes the image there and checks it. IsDualBank stores the target in
 * m_dwFlashAddr, and WriteFlashEx, ReadFlashEx and MP_CheckCRC work from that address, so on a
 * chip with two banks it has to run before them. The status block also tells CheckFlashInFlash
 * which check to use. Requests go through CRequestCMD, and the functions in pd_dev_shared hold the
 * steps that need no members of this class.
 */
#include "devicelib/bb_pd_dev.h"

#include <cstdint>
#include <cstring>

#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"

namespace {

// Offsets into the status block. The version has its high byte first, the chip id its low byte
// first: 0x52 at 11 and 0x81 at 12 make 0x8152.
constexpr std::size_t kCodeByte = 0;
constexpr std::size_t kVersionMajorByte = 3;
constexpr std::size_t kVersionMinorByte = 4;
constexpr std::size_t kChipIdLowByte = 11;
constexpr std::size_t kChipIdHighByte = 12;
constexpr std::size_t kFlagsByte = 13;
constexpr BYTE kDualBankBit = 0x02;
constexpr BYTE kCrcBit = 0x04;
constexpr BYTE kIspBit = 0x08;
constexpr std::size_t kBankByte = 14;
constexpr BYTE kBankOneBit = 0x10;
// The chip whose I2C configuration byte is a speed code to translate.
constexpr WORD kTranslatingChip = 0x8152;
// The CRC check answers this for a good bank.
constexpr BYTE kCrcGood = 2;

CRequestCMD& Cmd() { return *CRequestCMD::GetInstance(); }

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

template <class... A>
void Raw(const char* format, const A&... args) {
    CMsg::GetInstance()->PrintRaw(LOG_LEVEL_RAW, format, args...);
}

// The configuration byte chip 0x8152 takes for a speed code.
BYTE TranslatedConfig(BYTE config) {
    switch (config) {
    case 1:
    case 2:
        return 0x10;
    case 3:
        return 0x11;
    default:
        return 0x02;
    }
}

}  // namespace

CBBPDDev::CBBPDDev() = default;
CBBPDDev::~CBBPDDev() = default;

bool CBBPDDev::ReadICStatus(BYTE (&status)[BB_IC_STATUS_SIZE]) {
    std::memset(status, 0, sizeof status);
    if (GetICStatus(status, static_cast<WORD>(sizeof status))) return true;
    // Cleared again because a broken transfer may have filled part of the block; a caller that
    // goes on regardless then sees each flag as 0.
    std::memset(status, 0, sizeof status);
    return false;
}

namespace pd_dev_shared {

bool EraseFlashByType(BYTE type) { return Cmd().Qn_EraseFlash2(type, BB_ERASE_TIMEOUT_MS) == 0; }

bool GetICStatus(BYTE* buffer, WORD length) { return Cmd().Qn_GetICStatus(buffer, length) == 0; }

bool ISPValidation(DWORD flag) { return Cmd().Qn_ISPValidation(flag) == 0; }

bool GetFwFileVersion(const std::vector<BYTE>& image, WORD& version) {
    // Both version bytes must lie inside the image; a shorter one leaves version untouched.
    if (image.size() < BB_FILE_VERSION_AT + 2) return false;
    version = static_cast<WORD>(image[BB_FILE_VERSION_AT] << 8 | image[BB_FILE_VERSION_AT + 1]);
    return true;
}

bool ReadFwVersion(CUSBDev& device, WORD& version) {
    BYTE status[BB_IC_STATUS_SIZE] = {};
    // Vendor commands are enabled first, and a refusal skips the status request. Major 1 and minor
    // 18 give 0x0112, with the high byte first as in GetFwFileVersion.
    if (!device.VdCmdEnable(1) || !GetICStatus(status, static_cast<WORD>(sizeof status))) return false;
    version = static_cast<WORD>(status[kVersionMajorByte] << 8 | status[kVersionMinorByte]);
    return true;
}

bool EraseFlashEx(CUSBDev& device) { return device.VdCmdEnable(1) && EraseFlashByType(0); }

}  // namespace pd_dev_shared

bool CBBPDDev::EraseFlashByType(BYTE type) { return pd_dev_shared::EraseFlashByType(type); }

bool CBBPDDev::GetICStatus(BYTE* buffer, WORD length) { return pd_dev_shared::GetICStatus(buffer, length); }

bool CBBPDDev::ISPValidation(DWORD flag) { return pd_dev_shared::ISPValidation(flag); }

// Tells whether the chip has two banks and, as a side effect, sets the target address. With the
// bank bit set, bank 1 is running and the image goes to 0; with it clear, the image goes to
// 0x20000. False also covers a failed status read, and in both false cases m_dwFlashAddr keeps its
// old value.
bool CBBPDDev::IsDualBank() {
    BYTE status[BB_IC_STATUS_SIZE];
    bool result = false;
    if (ReadICStatus(status)) {
        if (!(status[kFlagsByte] & kDualBankBit)) return false;
        // The image goes to the bank that is not running.
        m_dwFlashAddr = (status[kBankByte] & kBankOneBit) ? 0 : BB_BANK_SIZE;
        result = true;
    }
    Log(LOG_LEVEL_DETAIL, "CBBPDDev::IsDualBank",
        "In IsDualBank,bres is %d,m_dwFlashAddr 0x%x,Current Code is Work On Bank %d\n", result ? 1 : 0,
        m_dwFlashAddr, m_dwFlashAddr != BB_BANK_SIZE ? 1 : 0);
    return result;
}

// The answer has three values and cannot serve as a plain yes or no: 0 for ROM code, 1 for flash
// code, -1 when the status cannot be read or holds another code.
int CBBPDDev::IsRomCode() {
    const char* name = "CBBPDDev::IsRomCode";
    BYTE status[BB_IC_STATUS_SIZE];
    int result = -1;
    if (!ReadICStatus(status)) {
        Log(LOG_LEVEL_ERROR, name, "Get Status Fail\n");
    } else if (status[kCodeByte] == 0) {
        Log(LOG_LEVEL_DETAIL, name, "Current IC In Rom Code\n");
        result = 0;
    } else if (status[kCodeByte] == 1) {
        Log(LOG_LEVEL_DETAIL, name, "Current IC In Flash Code\n");
        result = 1;
    } else {
        Log(LOG_LEVEL_INFO, name, "Error,byStatus[0x0F]:0x%x\n", status[kCodeByte]);
    }
    // Each pass reads five bytes, so BB_IC_STATUS_SIZE has to be a multiple of 5. After a failed
    // read the rows show zeros.
    for (std::size_t at = 0; at < BB_IC_STATUS_SIZE; at += 5)
        Log(LOG_LEVEL_DETAIL, name, "Status:%x %x %x %x %x\n", status[at], status[at + 1], status[at + 2],
            status[at + 3], status[at + 4]);
    Log(LOG_LEVEL_DETAIL, name, "In IsRomCode,byICStatus[0x0D]= %d,FW version is %d.%d \n", status[kFlagsByte],
        status[kVersionMajorByte], status[kVersionMinorByte]);
    return result;
}

int CBBPDDev::I2CConfigImpl(BYTE slave, BYTE mode, BYTE config) {
    BYTE status[BB_IC_STATUS_SIZE];
    if (!ReadICStatus(status)) {
        Log(LOG_LEVEL_ERROR, "CBBPDDev::GetICPID", "Get IC PID Fail\n");
        return -1;
    }
    const WORD chip = static_cast<WORD>(status[kChipIdHighByte] << 8 | status[kChipIdLowByte]);
    if (chip == kTranslatingChip) config = TranslatedConfig(config);
    // A USB setup packet: a vendor request to the device, wValue with slave above mode, wLength 0.
    // On chip 0x8152 a config of 3 becomes 0x11 and, with the top bit added, 0x91, so wIndex is
    // 0x8091.
    const BYTE setup[8] = {0x40, 0xF6, mode, slave, static_cast<BYTE>(config | 0x80), 0x80, 0x00, 0x00};
    return Cmd().Qn_CtlPipeNoDataOut(setup);
}

bool CBBPDDev::GetFwFileVersion(WORD& version, int) { return pd_dev_shared::GetFwFileVersion(m_fwImage, version); }

// Writes whole pages from m_dwFlashAddr on, then a shorter tail without padding. It erases nothing
// itself and stops at the first write that fails.
bool CBBPDDev::WriteFlashEx(const std::vector<BYTE>& image) {
    if (!VdCmdEnable(3)) {
        Log(LOG_LEVEL_ERROR, "CBBPDDev::WriteFlashEx", "Set Vdcmdenable to 3 Failed\n");
        return false;
    }
    const std::size_t whole = image.size() / BB_PAGE_SIZE;
    for (std::size_t i = 0; i < whole; ++i) {
        const int result = Cmd().Qn_WriteFlash2(m_dwFlashAddr + static_cast<DWORD>(i * BB_PAGE_SIZE),
                                                image.data() + i * BB_PAGE_SIZE, BB_PAGE_SIZE);
        // The product is made in 64 bits so that a large image cannot overflow it. For a
        // 0x20000-byte image at i = 256 it gives 50 percent, reported below as progress 30 + 20 =
        // 50. An empty image never enters the loop, so the divisor is not zero.
        const int percent = static_cast<int>(std::uint64_t{25600} * i / image.size());
        Raw("write flash complete %d%%\r", percent);
        CMsg::GetInstance()->NotifyProgress(30 + 4 * percent / 10);
        if (result != 0) return false;
    }
    const DWORD end = m_dwFlashAddr + static_cast<DWORD>(whole * BB_PAGE_SIZE);
    if (const std::size_t rest = image.size() % BB_PAGE_SIZE)
        if (Cmd().Qn_WriteFlash2(end, image.data() + whole * BB_PAGE_SIZE, static_cast<DWORD>(rest)) != 0)
            return false;
    Raw("write flash complete 100%%\n");
    Raw("dwFlashAddr is 0x%x\n", end);
    return true;
}

bool CBBPDDev::ReadFlashEx(std::vector<BYTE>& buffer) {
    const char* name = "CBBPDDev::ReadFlashEx";
    const std::size_t length = m_fwImage.size();
    Log(LOG_LEVEL_DETAIL, name, "dwlen is %ld,input vecbuf size is %ld\n", static_cast<long>(length),
        static_cast<long>(buffer.size()));
    // The caller sizes the buffer to the image; a shorter one would be
    // overrun.
    if (buffer.size() < length) {
        Log(LOG_LEVEL_ERROR, name, "buffer of %d bytes is shorter than the image of %d\n",
            static_cast<DWORD>(buffer.size()), static_cast<DWORD>(length));
        return false;
    }
    const std::size_t whole = length / BB_PAGE_SIZE;
    for (std::size_t i = 0; i < whole; ++i) {
        const int result = Cmd().Qn_ReadFlash2(m_dwFlashAddr + static_cast<DWORD>(i * BB_PAGE_SIZE),
                                               buffer.data() + i * BB_PAGE_SIZE, BB_PAGE_SIZE);
        Log(LOG_LEVEL_DETAIL, name, "read flash complete %d%% \n", static_cast<int>(std::uint64_t{25600} * i / length));
        if (result != 0) return false;
    }
    if (const std::size_t rest = length % BB_PAGE_SIZE)
        if (Cmd().Qn_ReadFlash2(m_dwFlashAddr + static_cast<DWORD>(whole * BB_PAGE_SIZE),
                                buffer.data() + whole * BB_PAGE_SIZE, static_cast<DWORD>(rest)) != 0)
            return false;
    Log(LOG_LEVEL_DETAIL, name, "Read flash complete 100%% \n");
    return true;
}

bool CBBPDDev::CheckFlashWithCmp() {
    const char* name = "CBBPDDev::CheckFlashWithCmp";
    // Sized exactly to the image, which satisfies ReadFlashEx and lets the two vectors be compared
    // whole.
    std::vector<BYTE> buffer(m_fwImage.size(), 0);
    const bool read = ReadFlashEx(buffer);
    if (read) Log(LOG_LEVEL_DETAIL, name, "Read Flash Success\n");
    if (read && buffer == m_fwImage) return true;
    Log(LOG_LEVEL_INFO, name, "check flash with compare return false\n");
    return false;
}

// The chip checks its own bank, so no data is read back. True needs both a good CRC and a
// successful write to the other bank.
bool CBBPDDev::MP_CheckCRC() {
    const char* name = "CBBPDDev::MP_CheckCRC";
    if (m_dwFlashAddr != 0 && m_dwFlashAddr != BB_BANK_SIZE) {
        Log(LOG_LEVEL_INFO, name, "Check CRC invalid address %#x\n", m_dwFlashAddr);
        return false;
    }
    BYTE answer = 0;
    if (Cmd().Qn_CheckCodeCRCValid(0, m_dwFlashAddr, BB_BANK_SIZE, &answer) != 0) {
        Log(LOG_LEVEL_INFO, name, "Check CRC fail.\n");
        return false;
    }
    Log(LOG_LEVEL_DETAIL, name, "Check CRC return is %d\n", answer);
    // A bad CRC returns before the other bank is touched, so the code the chip has been running
    // stays as it was.
    if (answer != kCrcGood) return false;
    // The bank the chip ran from until now is retired: the next start runs
    // the new one.
    const BYTE retire[2] = {0x00, 0x00};
    // The address mirrors the target: with the image at 0 the word lies at 0x20000 +
    // BB_RETIRE_WORD_AT, with the image at 0x20000 it lies at BB_RETIRE_WORD_AT.
    return Cmd().Qn_WriteFlash2(BB_BANK_SIZE + BB_RETIRE_WORD_AT - m_dwFlashAddr, retire, sizeof retire) == 0;
}

bool CBBPDDev::CheckFlashInFlash() {
    const char* name = "CBBPDDev::CheckFlashInFlash";
    BYTE status[BB_IC_STATUS_SIZE];
    ReadICStatus(status);  // a failed read leaves the block zeroed: neither bit
    const BYTE isp = status[kFlagsByte] & kIspBit;
    const BYTE crc = status[kFlagsByte] & kCrcBit;
    Log(LOG_LEVEL_DETAIL, name,
        "Flash Code is %d,byICStatus[0x0D] & 0x08 = %02x,byICStatus[0x0D] & 0x04 = %02x\n", status[kCodeByte], isp,
        crc);
    bool result;
    // With both bits set (0x0C), flash code is checked by ISP validation and ROM code by CRC; with
    // neither, the flash is read back and compared. A failed status read therefore ends in the
    // comparison.
    if (isp && status[kCodeByte] != 0) {
        VdCmdEnable(1);
        result = ISPValidation(1);
        if (result)
            Log(LOG_LEVEL_DETAIL, name, "check flash with isp return true\n");
        else
            Log(LOG_LEVEL_INFO, name, "check flash with isp return false\n");
    } else {
        result = crc ? MP_CheckCRC() : CheckFlashWithCmp();
    }
    if (result)
        Log(LOG_LEVEL_DETAIL, name, "check flash in flash return true\n");
    else
        Log(LOG_LEVEL_INFO, name, "check flash in flash return false\n");
    return result;
}

// Passes itself so that the shared step can enable vendor commands on this device before its
// request.
bool CBBPDDev::ReadFwVersion(WORD& version) { return pd_dev_shared::ReadFwVersion(*this, version); }

bool CBBPDDev::EraseFlashEx() { return pd_dev_shared::EraseFlashEx(*this); }
