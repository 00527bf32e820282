// The vendor-info field codec: one field of an image (one to four bytes, or
// bits inside them) read and written through its description, the enable
// bits that mark a customised field in force, and the image checksum.
//
// Values are 32 bits wide inside the codec whatever the data mode, so a
// chip-type INI that names a wider data mode than the caller expects can
// never write past the caller's variable; the callers keep the low bits they
// need. No operation reads or writes a byte outside the buffer it is given.
#pragma once

#include "config/eestr_format.h"
#include "config/ini_file.h"
#include "platform/win_types.h"

// Address modes. Every value but 115 and 255 is absolute; 100 is the one the
// layout readers default to.
constexpr BYTE ADDRMODE_ABSOLUTE = 100;
constexpr BYTE ADDRMODE_RELATIVE = 115;  // 's': from the configuration offset
constexpr BYTE ADDRMODE_ABSENT = 255;

// Data modes. 10, 11 and 12 are all one byte.
constexpr BYTE DATAMODE_BYTE = 10;
constexpr BYTE DATAMODE_WORD_BE = 21;
constexpr BYTE DATAMODE_WORD_LE = 22;
constexpr BYTE DATAMODE_U24_BE = 31;  // no mask
constexpr BYTE DATAMODE_DWORD_BE = 41;
constexpr BYTE DATAMODE_DWORD_LE = 42;
constexpr BYTE DATAMODE_NONE = 255;

// Enable modes. Every other value (0 and 13 in use) means the field has no
// enable bit and is always in force.
constexpr BYTE ENABLEMODE_SET = 11;    // in force when the bits read 1
constexpr BYTE ENABLEMODE_CLEAR = 12;  // in force when the bits read 0

// Where the image checksum lies, and the bytes it covers (0 to 35).
constexpr DWORD kImageChecksumPos = 36;

// A field and its optional enable bit, as the chip-type INI and the editors'
// property items describe them. The codec takes the members one by one.
struct VendorFieldDesc {
    BYTE byAddrMode = ADDRMODE_ABSENT;
    DWORD dwAddr = 0;
    // The bits that hold the value, used at the data mode's width; the value
    // is kept right-aligned and moved to the mask's lowest set bit.
    DWORD dwMask = 0;
    BYTE byDataMode = DATAMODE_NONE;
    // 1: recompute the image checksum after a write.
    BYTE byChecksum = 0;
    BYTE byEnableMode = 0;
    // Absolute position of the byte that holds the enable bits.
    DWORD dwEnableAddr = 0;
    BYTE byEnableMask = 0;
};

// The data-codec base that the chip-type description and the chip operation
// objects share; it carries nothing.
class CDataInfo {};

class CUserIni : public CIniFile, public CDataInfo, public CEestrFormat {
public:
    CUserIni() = default;
    ~CUserIni() override = default;

    // Reads one field into *value: 8, 16, 24 or 32 bits by data mode, the
    // bits under the mask moved down to bit 0. False, with *value untouched,
    // for a missing buffer or value, a length of 0, an absent field, a field
    // that does not lie wholly inside the buffer, or a data mode that is none
    // or unknown.
    bool ReadField(const BYTE* buffer, DWORD length, BYTE addrMode, DWORD addr, DWORD mask,
                   BYTE dataMode, DWORD* value) const;

    // Merges *value under the mask into the field (mode 31 replaces three
    // bytes), recomputes the image checksum when checksum is 1 and records
    // the low byte of the position in m_byLastWritePos. An unknown data mode
    // writes no field byte and returns false, but still does the checksum
    // and records the position. Anything else that fails (as for ReadField)
    // changes nothing.
    bool WriteField(BYTE* buffer, DWORD length, BYTE addrMode, DWORD addr, DWORD mask,
                    BYTE dataMode, BYTE checksum, const DWORD* value);

    // The image's configuration offset under the current chip-type INI: the
    // byte at "Config Addr" plus "PreOffset", modulo 256 (section "Vendor
    // Info M1", defaults 8 and 0). False when "Config DataMode" is 255 (its
    // default: the image has no such byte) or "Config Addr" lies outside
    // the buffer.
    bool GetConfigOffset(const BYTE* buffer, DWORD length, BYTE* offset) const;

    // Marks the SCSI inquiry texts in force: the enable bit of the LUN text
    // mode ("LunStr FunEnableMode", "LunStr FunEnableAddr", "LunStr
    // FunEnableMask" of section "Vendor Info P2"), through WriteEnableBit.
    bool SetLunStrEnable(BYTE* buffer, DWORD length) const;

    // Low byte of the position of the field written last. The editors read
    // it to show the change and set it back to 0; selecting another
    // chip-type INI clears it.
    BYTE m_byLastWritePos = 0;

private:
    // Position of the field's first byte; false when it is absent or that
    // byte lies outside the buffer.
    bool FieldPosition(const BYTE* buffer, DWORD length, BYTE addrMode, DWORD addr,
                       ULONGLONG& position) const;
};

class CUserIni2 : public CUserIni {
public:
    ~CUserIni2() override = default;
};

class CUserIni3 : public CUserIni2 {};

class CUserIni4 : public CUserIni3 {};

// Marks a field in force: mode 11 puts 1 and mode 12 puts 0 into the lowest
// bit of the mask in buffer[position], clearing the mask's other bits and
// keeping the rest. Every other mode, a mask of 0 and a position past the end
// change nothing. False only for a missing buffer or a length of 0.
bool WriteEnableBit(BYTE* buffer, DWORD length, BYTE enableMode, DWORD position, BYTE mask);

// As WriteEnableBit, and then, when mode 11 or 12 reached a byte inside the
// buffer and checksum is 1, recomputes the image checksum.
bool WriteEnableBitChecksum(BYTE* buffer, DWORD length, BYTE enableMode, BYTE checksum,
                            DWORD position, BYTE mask);

// The bits of buffer[position] under the mask, moved down to bit 0; 0 for a
// missing buffer, a position past the end or a mask of 0.
BYTE ReadMaskedBits(const BYTE* buffer, DWORD length, DWORD position, BYTE mask);

// Masked writes at buffer[position]: the value is moved up to the mask's
// lowest set bit, its bits under the mask replace the field's, the field's
// other bits stay. False, writing nothing, when the field does not lie wholly
// inside the buffer.
bool WriteMaskedDwordBE(BYTE* buffer, DWORD length, DWORD position, DWORD value, DWORD mask);
bool WriteMaskedWordLE(BYTE* buffer, DWORD length, DWORD position, WORD value, WORD mask);
bool WriteMaskedDwordLE(BYTE* buffer, DWORD length, DWORD position, DWORD value, DWORD mask);

// buffer[36] = 0x5A plus the sum of buffer[0..35], modulo 256. False, with
// nothing written, for a buffer shorter than 37 bytes.
bool UpdateImageChecksum(BYTE* buffer, DWORD length);
