// The chip's SMBus command bytes, and the roads to a chip behind the SMBus
// hosts other than the hub: the HID-to-SMBus bridge, the embedded
// controller and the two PCH controllers.
#pragma once

#include "platform/win_types.h"

constexpr BYTE kSmVendorCommand = 0x01;  // vendor-command switch and flash select
constexpr BYTE kSmResetToRom = 0x02;
constexpr BYTE kSmErase = 0x03;
constexpr BYTE kSmResetToFlash = 0x05;
constexpr BYTE kSmSubDevice = 0x10;
constexpr BYTE kSmIspValidation = 0x16;
constexpr BYTE kSmWriteMemory = 0x18;
constexpr BYTE kSmCodeCrc = 0x35;
constexpr BYTE kSmReadMemory = 0x38;
constexpr BYTE kSmIcStatus = 0x3A;
// The maker's vendor id: the address word of the commands that need none.
constexpr WORD kVendorIdWord = 0xE4A2;

// The HID bridge with those ids, opened; null when there is none.
void* SmHostOpenHid(WORD vid, WORD pid);
void SmHostCloseHid(void* device);
int SmHostHidVdCmdEnable(void* device, BYTE mode);
// The IC status of the bridge's own controller.
bool SmHostHidICStatus(BYTE* buffer, DWORD length);
