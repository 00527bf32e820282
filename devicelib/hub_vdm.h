// Requests the maker's hubs relay over the Type-C CC line of a port to the
// USB-PD controller there: the vendor-defined messages that mirror the
// controller's own command set (0xA0-0xA9, 0xAC) and the USB Power
// Delivery firmware-update requests (0x90: GET_FW_ID, PDFU_INITIATE,
// PDFU_DATA, PDFU_VALIDATE).
//
// Every call names the hub by its device instance and returns 0, 87
// (ERROR_INVALID_PARAMETER) for an argument it refuses before sending
// anything or a hub that is not open, or the error of the request.
#pragma once

#include "platform/win_types.h"

// Most bytes of one VDM memory transfer.
constexpr DWORD kVdmMemoryMax = 20;

// `mode` is not sent: the request always switches the vendor commands on.
DWORD QnHub_VDMVdCmdEnable(DWORD devInst, BYTE mode);
// `flag` is not sent.
DWORD QnHub_VDMReset2Rom(DWORD devInst, BYTE flag);
DWORD QnHub_VDMReset2Flash(DWORD devInst);
DWORD QnHub_VDMEraseFlash2(DWORD devInst, DWORD timeoutMs, BYTE eraseType);
// 24-bit flash addresses; one request each, not paged.
DWORD QnHub_VDMWriteFlash(DWORD devInst, DWORD address, const BYTE* data, DWORD length);
DWORD QnHub_VDMReadFlash(DWORD devInst, DWORD address, BYTE* buffer, DWORD length);
// 1 to 20 bytes.
DWORD QnHub_VDMReadMem(DWORD devInst, WORD address, BYTE* buffer, DWORD length);
DWORD QnHub_VDMWriteMem(DWORD devInst, WORD address, const BYTE* data, DWORD length);
DWORD QnHub_VDMGetICStatus(DWORD devInst, BYTE* buffer, DWORD length);
DWORD QnHub_VDMChangeMCUClk(DWORD devInst);
DWORD QnHub_VDMSelectFlash(DWORD devInst, BYTE flashType);

DWORD QnHub_PD3GetFWID(DWORD devInst);
DWORD QnHub_PD3PDFUInit(DWORD devInst, const BYTE* data, DWORD length);
// One block of the image at byte `position` (24 bits are carried).
DWORD QnHub_PD3PDFUData(DWORD devInst, DWORD position, const BYTE* data, DWORD length);
// Waits up to 30 s for the hub.
DWORD QnHub_PD3PDFUValidate(DWORD devInst);
