// The chip's programming settings in the chip-type INI: one getter per key,
// read from g_pIcTypeIni in automatic base (decimal, "0x" hexadecimal,
// leading 0 octal). A missing description, section or key gives the
// getter's default. Keys of the same names in "config.ini" are other
// settings and are not read here.
//
// Getters that take a pointer return false only for a null pointer (and
// IniGetFlashCodeSize and IniGetFlashBlockSize also for a value of 0, the
// variable then untouched); the others return the value.
#pragma once

#include <string>

#include "platform/win_types.h"

// Section "Cabraflux Config", fixed defaults.
bool IniGetReadDelay(DWORD* value);        // "Read Delay", 50
bool IniGetWriteDelay(DWORD* value);       // "Write Delay", 10
bool IniGetEraseTimeout(DWORD* value);     // "Erase Timeout", 25000
bool IniGetFlashType(DWORD* value);        // "Flash Type", 1
bool IniGetDelayAfterSetDl(DWORD* value);  // "Delay After SetDL", 3000
bool IniGetRetryCnt(DWORD* value);         // "Retry Cnt", 0
bool IniGetEecsPullUp(DWORD* value);       // "EECS PULL UP", 0; low 8 bits only
bool IniGetGpioControl(DWORD* value);      // "GPIO Control", 0; low 8 bits only

// Section "Cabraflux Config", the variable's content as the default: a
// missing key leaves it as it was.
bool IniGetSmbusHostType(DWORD* value);          // "SMBUS Host Type"
bool IniGetVdmEnable(DWORD* value);              // "VDM Enable"
bool IniGetCheckStatusEnable(DWORD* value);      // "Check Status Enable"
bool IniGetChangeMcuClkEnable(DWORD* value);     // "Change MCU Clk Enable"
bool IniGetChangeMcuClkValue(DWORD* value);      // "Change MCU Clk Value"
bool IniGetSmBusDlMode(DWORD* value);            // "SM Bus DL Mode"
bool IniGetSmBusSlaveAddrRom(DWORD* value);      // "SM Bus Slave Addr Rom"
bool IniGetSmBusSlaveAddrFlash(DWORD* value);    // "SM Bus Slave Addr Flash"
bool IniGetSmBusSlaveAddr(DWORD* value);         // "SM Bus Slave Addr"
bool IniGetPchSmHostBus(BYTE* value);            // "PCH SM Host Bus"
bool IniGetPchSmHostDev(BYTE* value);            // "PCH SM Host Dev"
bool IniGetPchSmHostFunc(BYTE* value);           // "PCH SM Host Func"
bool IniGetV518EcSlaveAddr(DWORD* value);        // "V518 EC Slave Addr"
bool IniGetV518IdleTime(DWORD* value);           // "V518 idle time"
bool IniGetV518ProtocolIdleTime(DWORD* value);   // "V518 protocol idle time"
bool IniGetIcPid(DWORD* value);                  // "IC PID"
bool IniGetCheckIcPid(DWORD* value);             // "Check IC PID"
bool IniGetCheckIcStatusVid(DWORD* value);       // "Check IC Status VID"
bool IniGetCheckIcStatusVidValue(DWORD* value);  // "Check IC Status VID Value"
bool IniGetInstallDriver(DWORD* value);          // "Install Driver"
bool IniGetUnInstallDriver(DWORD* value);        // "UnInstall Driver"

// Section "Vendor Info M1".
bool IniGetFlashCodeSize(DWORD* value);   // "Flash CodeSize", 0; false for 0
bool IniGetFlashBlockSize(DWORD* value);  // "Flash BlockSize", 4096; false for 0
bool IniGetHubSetting(DWORD* value);      // "HUB Setting", 0
bool IniGetForceReset2Flash(BYTE* value); // "ForceReset2Flash", 0
bool IniGetDisableReset2Rom(BYTE* value); // "DisableReset2Rom", 0
DWORD IniGetHubCount();                   // "HUB Count", 1
// "Level Hub", 0: not 0 runs the cascaded-hub update.
DWORD IniGetLevelHub();
// Firmware file of the hub at cascade level n ("Hub Level<n>"); empty for n
// below 1 or a missing key.
std::wstring IniGetHubLevelString(INT n);

// Section "Vendor Info P2".
DWORD IniGetMaxLun();        // "MaxLun", 0: the chip's LUN count
DWORD IniGetLunInqProdStr(); // "LUN InqProdStr", 0: not 0 makes LUN texts editable

// Section "Vendor Info P3".
// "UI Type", 0: the detail editor's optional pages, one bit each.
DWORD IniGetUiType();
