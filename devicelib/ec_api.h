// The EC family: the embedded-controller road of the device library. One
// initialisation with the EC configuration installs and opens the port and
// memory driver and builds the current EC master; the block transfers, the
// PCH transfers and the raw port and memory functions then forward to the
// master or the request dispatcher; one uninitialisation releases both.
//
// Results: EC_InitDevice 1 or 0; the transfers 0 or 1359 (also when no
// master exists, with nothing touched); the port and memory functions the
// dispatcher's result (0, the driver's error code, -1 without a property
// object); WriteGeneralECFlageReg always 0.
#pragma once

#include "devicelib/ec_config.h"
#include "platform/win_types.h"

// The EC's own property object leaves through the dispatcher's
// ZH_UnInitProxyDriver(own), which clears the dispatcher only while it
// still holds that object: a family initialised since keeps its own.
BYTE EC_InitDevice(BYTE logSwitch, EC_CONFIG config);
void EC_UnInitDevice();

int EC_BlockOut(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
int EC_BlockIn(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
int EC_BlockOut64Align(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
int EC_BlockIn64Align(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
int EC_BlockOut_Trovi(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
int EC_BlockIn_Trovi(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
int EC_VEXBlockOut(BYTE slave, BYTE command, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
int EC_VEXBlockIn(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
int EC_OzenI2CWrite(BYTE slave, const BYTE* data, BYTE length, DWORD param);
int EC_OzenI2CWriteToRead(BYTE slave, const BYTE* writeData, BYTE writeLength, BYTE* readBuffer, BYTE readLength,
                          DWORD param);
int EC_OzenCmd3Write(BYTE x, BYTE y, BYTE z, BYTE command);
int EC_UpDateRegAddr(DWORD base);

int PCHI2C_BlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
int PCHI2C_BlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
int PCHSmbus_BlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
int PCHSmbus_BlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
int PCHSmbus_MemBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
int PCHSmbus_MemBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
// 24 bytes into `output`: up to three 64-bit base addresses.
int PCHI2C_GetBaseAddress(BYTE bus, BYTE device, BYTE function, DWORD param1, DWORD param2, BYTE* output);

int Qn_MmapReadMemory(DWORD address, BYTE* buffer, DWORD length);
int Qn_MmapWriteMemory(DWORD address, const BYTE* buffer, DWORD length);
int Qn_ReadPortUCHAR(DWORD port, BYTE* value);
int Qn_WritePortUCHAR(DWORD port, BYTE value);
int WriteGeneralECFlageReg(DWORD cmdPort, DWORD dataPort, BYTE command, BYTE value);
