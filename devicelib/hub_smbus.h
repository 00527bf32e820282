// The SMBus tunnel of the maker's hubs: commands to a chip on the hub's
// SMBus, at its 8-bit slave address, as vendor requests to the open hub
// (40/DC writes a command with its payload, C0/EC reads with a command and
// an address or selector in wIndex), and the speed of the hub's SMBus
// master (40/F6).
//
// Every call names the hub by its device instance and returns 0, 87
// (ERROR_INVALID_PARAMETER) for an argument it refuses before sending
// anything or a hub that is not open, or the error of the request.
//
// Flash addresses: the command picks a 64 KB window of the chip and the
// request carries the low 16 bits. Writes have windows from 0, 0x10000 and
// 0x20000 and one for 0x30000-0x3FFFF; a write at 0x40000 or above would
// land at its address less 0x10000 (or more), so it is refused. Reads have
// a window for each 64 KB up to 0x70000 and one for 0x70000-0x7FFFF; a read
// that reaches 0x80000 or above would come from lower addresses, so it is
// refused.
#pragma once

#include "platform/win_types.h"

// Most data bytes of one flash write, one memory write and one flash read.
constexpr DWORD kSmbusFlashWriteMax = 61;
constexpr DWORD kSmbusMemoryWriteMax = 29;
constexpr DWORD kSmbusFlashReadMax = 63;

DWORD QnHub_SmbusVdCmdEnable2(DWORD devInst, BYTE value, BYTE slave);
DWORD QnHub_SmbusSelectFlash(DWORD devInst, BYTE flashType, BYTE slave);
DWORD QnHub_SmbusReset2Rom2(DWORD devInst, BYTE value, BYTE slave);
DWORD QnHub_SmbusReset2Flash2(DWORD devInst, BYTE slave);
DWORD QnHub_SmbusEraseFlash2(DWORD devInst, BYTE flashType, DWORD timeoutMs, BYTE slave);
DWORD QnHub_SmbusWriteFlash2(DWORD devInst, DWORD address, const BYTE* data, DWORD length, BYTE slave);
DWORD QnHub_SmbusReadFlash2(DWORD devInst, DWORD address, BYTE* buffer, DWORD length, BYTE slave);
DWORD QnHub_SmbusWriteMemory(DWORD devInst, WORD address, const BYTE* data, DWORD length, BYTE slave);
DWORD QnHub_SmbusReadMemory(DWORD devInst, WORD address, BYTE* buffer, DWORD length, BYTE slave);
DWORD QnHub_SmbusReadPhy(DWORD devInst, WORD address, BYTE* buffer, DWORD length, BYTE slave);
DWORD QnHub_SmbusSetDLMode2(DWORD devInst, BYTE first, BYTE second, BYTE third, BYTE slave);
// The third payload byte is 0.
DWORD QnHub_SmbusSetDLMode3(DWORD devInst, BYTE first, BYTE second, BYTE slave);
// Waits up to 30 s for the chip.
DWORD QnHub_SmbusISPValidation(DWORD devInst, BYTE oldImage, BYTE slave);
DWORD QnHub_SmbusChangeMCUClk2(DWORD devInst, BYTE clock, BYTE slave);
// One byte into *result; the bank must be 0 or 0x20000 and the length
// 0x20000.
DWORD QnHub_SmbusCheckCodeCRCValid(DWORD devInst, BYTE selector, DWORD bank, DWORD length, BYTE slave,
                                   BYTE* result);
DWORD QnHub_SmbusGetICStatus2(DWORD devInst, BYTE* buffer, DWORD length, BYTE slave);
DWORD QnHub_SmbusConfigIIC(DWORD devInst, BYTE speed);
// A free-form tunnel request: wValue = command << 8 | slave, wIndex =
// indexHigh << 8 | indexLow; direction 0 writes `buffer` through 40/DC,
// any other value reads into it through C0/EC. A null buffer with a
// length is refused.
DWORD QnHub_SmbusBlock(DWORD devInst, BYTE slave, BYTE command, BYTE indexLow, BYTE indexHigh, BYTE* buffer,
                       BYTE length, BYTE direction);
