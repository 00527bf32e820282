// The billboard family: the C-style calls through which the programming
// engine drives the billboard-class USB device of a Type-C controller. The
// family has one current device at a time and keeps one set of objects
// (device object, finder, update flow, property object), made by
// Qn_InitBB and deleted by Qn_UnInitBB; no call takes a device argument.
//
// Call order: Qn_InitBB, Qn_OpenBB or Qn_OpenBBEx, requests, Qn_CloseBB,
// Qn_UnInitBB. The request functions send straight through the family's
// property object; the device object's own operations go through
// CRequestCMD, which reaches the same object until another family is
// initialised.
//
// Results: the lifetime calls return a boolean; a request returns 0, a
// Win32 error code or a USBD status, -1 when no device is open, and
// ERROR_INVALID_PARAMETER (87) for arguments the request cannot carry:
// - a CRC check of a bank other than 0 and 0x20000, or of a length other
//   than 0x20000;
// - a memory transfer or e-fuse read whose range runs past 0xFFFF (their
//   address is the 16-bit wIndex); a length of 0 returns 0 first;
// - one request longer than 0xFFFF bytes (wLength is 16 bits), which would
//   otherwise go out cut short.
// Nothing is sent in those cases. Outside Qn_InitBB ... Qn_UnInitBB every
// request returns -1 and the opens false, touching no device.
//
// The resets (Qn_FwResetBB, Qn_SwResetBB, Qn_ResetCodeBB) close the device
// after their request, which leaves the bus: the next request returns -1
// until the device is opened again. One thread at a time; no lock.
#pragma once

#include "platform/win_types.h"

class CBBFind;
class CBBPDDev;
class CBBProperty;
class CUniversalFlow;

// Starts over: tears down what an earlier Qn_InitBB made, sets up the log
// (the file observer when `log` is on), makes the family's objects and
// makes its property object the dispatcher's. True when that succeeded.
bool Qn_InitBB(bool log);
// Takes down the family's own property object (another family's, installed
// since, stays current and open), deletes the objects and drops every log
// observer.
void Qn_UnInitBB();
// Opens the first listed device that is under our billboard interface
// class, waiting up to `seconds` (0: one scan).
bool Qn_OpenBB(int seconds);
// Opens a device with that PID and VID, found on any of the finder's roads.
bool Qn_OpenBBEx(DWORD pid, DWORD vid, int seconds);
bool Qn_CloseBB();

int Qn_ChangeMCUClkBB(DWORD clock);
int Qn_CheckCodeCRCValidBB(BYTE area, DWORD bank, DWORD length, BYTE* result);
int Qn_EraseFlashBB(DWORD address, DWORD timeoutMs);
int Qn_FwResetBB(DWORD option);
int Qn_GetICStatusBB(BYTE* buffer, DWORD length);
int Qn_ISPValidationBB(DWORD oldBin);
// One transfer of the whole length.
int Qn_ReadEfuseBB(DWORD offset, BYTE* buffer, DWORD length);
// In pieces of 4096 bytes; the first piece that fails ends the transfer.
int Qn_ReadFlashBB(DWORD address, BYTE* buffer, DWORD length);
int Qn_WriteFlashBB(DWORD address, const BYTE* buffer, DWORD length);
int Qn_ReadMemBB(DWORD address, BYTE* buffer, DWORD length);
int Qn_WriteMemBB(DWORD address, const BYTE* buffer, DWORD length);
int Qn_ResetCodeBB(BYTE a, BYTE b);
int Qn_SetDLSlaveAddrBB(BYTE mode, BYTE slave);
int Qn_SetDLSlaveAddrSubBB(BYTE mode, BYTE slave);
int Qn_StatusBB(BYTE* buffer, DWORD length);
int Qn_SwResetBB();
int Qn_VdCmdEnableBB(DWORD level);

// The family's objects; null outside Qn_InitBB ... Qn_UnInitBB.
CBBPDDev* BBFamilyDevice();
CBBFind* BBFamilyFinder();
CUniversalFlow* BBFamilyFlow();
CBBProperty* BBFamilyProperty();
