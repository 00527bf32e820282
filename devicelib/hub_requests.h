// The vendor requests of the QnHub_ family: resets, vendor-command level,
// status blocks, memory, EEPROM, e-fuse and flash transfers, image checks
// and the hub's I2C master. Each names an open hub by its device instance
// and goes out through QnHub_SendVDCmd, or, for the I2C master, as a raw
// control transfer.
//
// Results: 0 for success, ERROR_INVALID_PARAMETER for a bad argument or a
// hub that is not open (checked before anything is sent), else the error of
// the request. Every request waits at most 5000 ms, the erase as long as its
// caller says.
//
// Memory, EEPROM, e-fuse and flash transfers go out in pieces of at most
// 4096 bytes, in ascending address order; the first piece that fails ends
// the transfer with its error (the pieces before it were transferred), and
// a length of 0 sends nothing. Memory, EEPROM and e-fuse addresses are
// 16 bits on the wire: a transfer whose range would run past 0xFFFF is
// refused with ERROR_INVALID_PARAMETER rather than wrapped to 0.
//
// A reset makes the hub leave the bus and enumerate again, so the hub's
// open record is dropped whatever the request's outcome; the hub must be
// opened again afterwards.
#pragma once

#include "platform/win_types.h"

// The maker's USB vendor id, which vendor-command enable carries in wIndex.
constexpr WORD QN_HUB_VENDOR_ID = 0xE4A2;
constexpr DWORD QN_HUB_REQUEST_TIMEOUT_MS = 5000;
constexpr DWORD QN_HUB_MAX_PIECE = 4096;
// The CRC check covers one 128 KB bank, at 0 or at 0x20000.
constexpr DWORD QN_HUB_BANK_SIZE = 0x20000;

// Resets: the firmware reset takes an option word, the reset code two bytes
// (second << 8 | first in wValue).
DWORD QnHub_FWReset(DWORD devInst, WORD option);
DWORD QnHub_SWReset(DWORD devInst);
DWORD QnHub_ResetCode(DWORD devInst, BYTE first, BYTE second);

// Vendor-command level: 1 on, 0 off (the engine also uses 3).
DWORD QnHub_VdCmdEnable(DWORD devInst, WORD level);
DWORD QnHub_ChangeMCUClk(DWORD devInst, BYTE clock);
DWORD QnHub_SetDLSlaveAddr(DWORD devInst, BYTE mode, BYTE slaveAddr);
DWORD QnHub_SetDLSlaveAddrSub(DWORD devInst, BYTE mode, BYTE slaveAddr);

// The status block (request 0x09), the vendor setting (0x0B) and the IC
// status block (0x0C), read into the caller's buffer.
DWORD QnHub_Status(DWORD devInst, BYTE* buffer, WORD length);
DWORD QnHub_GetVendorSetting(DWORD devInst, BYTE* buffer, DWORD length);
DWORD QnHub_GetICStatus(DWORD devInst, BYTE* buffer, WORD length);

DWORD QnHub_ReadMem(DWORD devInst, DWORD address, BYTE* buffer, DWORD length);
DWORD QnHub_WriteMem(DWORD devInst, DWORD address, const BYTE* buffer, DWORD length);
DWORD QnHub_ReadEEPROM(DWORD devInst, DWORD address, BYTE* buffer, DWORD length);
DWORD QnHub_WriteEEPROM(DWORD devInst, DWORD address, const BYTE* buffer, DWORD length);
DWORD QnHub_ReadEfuse(DWORD devInst, DWORD offset, BYTE* buffer, DWORD length);
DWORD QnHub_WriteEfuse(DWORD devInst, DWORD offset, const BYTE* buffer, DWORD length);
DWORD QnHub_ReadFlash2(DWORD devInst, DWORD address, BYTE* buffer, DWORD length);
DWORD QnHub_WriteFlash2(DWORD devInst, DWORD address, const BYTE* buffer, DWORD length);
// The engine passes the flash type as the address.
DWORD QnHub_EraseFlash2(DWORD devInst, DWORD address, DWORD timeoutMs);

DWORD QnHub_ISPValidation(DWORD devInst, BYTE oldImage);
// One answer byte into *result; the engine passes selector 0 and takes 2
// as a valid CRC. The bank must be 0 or 0x20000 and the length 0x20000.
DWORD QnHub_CheckCodeCRCValid(DWORD devInst, BYTE selector, DWORD bank, DWORD length, BYTE* result);

// The hub's I2C master.
DWORD QnHub_CheckI2CMaster(DWORD devInst, BYTE value);
DWORD QnHub_I2CConfig(DWORD devInst, BYTE slaveAddr, BYTE mode, BYTE config);
DWORD QnHub_I2CRead(DWORD devInst, DWORD i2cAddress, BYTE* buffer, WORD length);
DWORD QnHub_I2CWrite(DWORD devInst, DWORD i2cAddress, const BYTE* buffer, WORD length);
