// EC_CONFIG: everything that tells one notebook family's EC SMBus master from
// another's: which registers exist, where they live, how each is reached
// and which steps the block transfers take. The programming engine fills it
// from the "EC Config", "EC Block RW Config" and "EC Internal IO Port"
// sections of "config.ini" (kEcConfigKeys below names each key and its
// default) and hands it to the EC family by value.
//
// Byte members hold 0 or 1 as the configuration reader stores them; the
// 32-bit members are unsigned. The member order is the record's layout.
#pragma once

#include <array>
#include <variant>

#include "platform/win_types.h"

struct EC_CONFIG {
    BYTE m_Custom = 0;          // all seven registers through the index/data pair (COtherReg)
    BYTE m_ChannelEnable = 0;   // the channel register is written before each transfer phase
    BYTE m_ChannelIoFlag = 0;   // per register: 1 through ports, 0 through mapped memory
    BYTE m_ProtocolIoFlag = 0;
    BYTE m_StatusIoFlag = 0;
    BYTE m_AddressIoFlag = 0;
    BYTE m_CommandIoFlag = 0;
    BYTE m_DataIoFlag = 0;
    BYTE m_CountIoFlag = 0;     // also makes the extra registers of the customer transfers
    DWORD m_SubType = 0;        // flag-write method (0 ports, 1 memory) and the platform steps
    DWORD m_ChannelValue = 0;   // low byte written to the channel register
    DWORD m_ChannelOffset = 0;
    DWORD m_ProtocolOffset = 0;
    DWORD m_StatusOffset = 0;
    DWORD m_AddressOffset = 0;
    DWORD m_CommandOffset = 0;
    DWORD m_DataOffset = 0;
    DWORD m_CountOffset = 0;
    DWORD m_CmdPortAddr = 0;    // EC command port, or the index port of COtherReg
    DWORD m_DataPortAddr = 0;   // EC data port, or the data port of COtherReg
    DWORD m_BaseRegAddr = 0;    // physical base of the mapped registers
    DWORD m_StatusCheck = 128;  // the status that means a phase is done
    DWORD m_ReadStatusRegOffset = 0;  // equal to m_AddressOffset: status read from the address register
    DWORD m_MemoryAddr1 = 0;    // flag write, method 1 (0: none)
    DWORD m_MemoryValue1 = 0;
    DWORD m_CmdPortValue1 = 0;  // flag write, method 0
    DWORD m_DataPortValue1 = 0;
    DWORD m_CmdPortValue2 = 0;  // 0: no second pair
    DWORD m_DataPortValue2 = 0;
    DWORD m_BlockCountAtGetReceviceBytes = 1;
    DWORD m_SlaveAddrOffset = 0;
    DWORD m_WriteECRegOffsetAtGetReceviceBytes = 0;  // equal to m_DataOffset: receive cycles clear data, not status
    BYTE m_ClearStatusAndSetProtocolWriteBlock = 1;
    BYTE m_ClearStatusAndSetProtocolReadBlock = 1;
    BYTE m_WriteFlagAtBegin = 0;
    BYTE m_WriteFlagBeforeCheckStatus = 0;
    BYTE m_WriteFlagAtGetReceviceBytes = 0;
    BYTE m_WriteFlagAfterGetReceviceBytes = 0;
    BYTE m_SetProtocolReceiveBlock = 1;
    BYTE m_EC64bitAlign = 0;    // the engine uses the 8-byte-aligned transfers
    BYTE m_ECBurst = 0;         // EC register reads in ACPI burst mode
    BYTE m_ECInternalIOPort = 0;  // port registers through the internal page/index/data ports
    BYTE m_EC8byteData = 0;     // the standard transfers write 8 data registers, not 32
    DWORD m_InternalPagePortAddr = 0;
    DWORD m_InternalIndexPortAddr = 0;
    DWORD m_InternalDataPortAddr = 0;
    DWORD m_InternalPagePortValue = 0;
};

// Where the engine reads each member. Key names compare without regard to
// case; "Count IoFlag" is also read as "Count ioFlag" (kEcCountIoFlagAlias).
struct EcConfigKey {
    const char* section;
    const char* key;
    DWORD defaultValue;
    std::variant<BYTE EC_CONFIG::*, DWORD EC_CONFIG::*> member;
};

inline constexpr const char* kEcConfigSection = "EC Config";
inline constexpr const char* kEcBlockRwSection = "EC Block RW Config";
inline constexpr const char* kEcInternalPortSection = "EC Internal IO Port";
inline constexpr const char* kEcCountIoFlagAlias = "Count ioFlag";

inline const std::array<EcConfigKey, 47> kEcConfigKeys = {{
    {kEcConfigSection, "Custom", 0, &EC_CONFIG::m_Custom},
    {kEcConfigSection, "Channel Enable", 0, &EC_CONFIG::m_ChannelEnable},
    {kEcConfigSection, "Channel IoFlag", 0, &EC_CONFIG::m_ChannelIoFlag},
    {kEcConfigSection, "Protocol IoFlag", 0, &EC_CONFIG::m_ProtocolIoFlag},
    {kEcConfigSection, "Status IoFlag", 0, &EC_CONFIG::m_StatusIoFlag},
    {kEcConfigSection, "Address IoFlag", 0, &EC_CONFIG::m_AddressIoFlag},
    {kEcConfigSection, "Command IoFlag", 0, &EC_CONFIG::m_CommandIoFlag},
    {kEcConfigSection, "Data IoFlag", 0, &EC_CONFIG::m_DataIoFlag},
    {kEcConfigSection, "Count IoFlag", 0, &EC_CONFIG::m_CountIoFlag},
    {kEcConfigSection, "SubType", 0, &EC_CONFIG::m_SubType},
    {kEcConfigSection, "Channel Value", 0, &EC_CONFIG::m_ChannelValue},
    {kEcConfigSection, "Channel offset", 0, &EC_CONFIG::m_ChannelOffset},
    {kEcConfigSection, "Protocol offset", 0, &EC_CONFIG::m_ProtocolOffset},
    {kEcConfigSection, "Status offset", 0, &EC_CONFIG::m_StatusOffset},
    {kEcConfigSection, "Address offset", 0, &EC_CONFIG::m_AddressOffset},
    {kEcConfigSection, "Command offset", 0, &EC_CONFIG::m_CommandOffset},
    {kEcConfigSection, "Data offset", 0, &EC_CONFIG::m_DataOffset},
    {kEcConfigSection, "Count offset", 0, &EC_CONFIG::m_CountOffset},
    {kEcConfigSection, "CmdPort Address", 0, &EC_CONFIG::m_CmdPortAddr},
    {kEcConfigSection, "DataPort Address", 0, &EC_CONFIG::m_DataPortAddr},
    {kEcConfigSection, "Base Address", 0, &EC_CONFIG::m_BaseRegAddr},
    {kEcBlockRwSection, "Status Check", 128, &EC_CONFIG::m_StatusCheck},
    {kEcBlockRwSection, "Read Status Register Offset", 0, &EC_CONFIG::m_ReadStatusRegOffset},
    {kEcBlockRwSection, "Memory Addr1", 0, &EC_CONFIG::m_MemoryAddr1},
    {kEcBlockRwSection, "Memory Value1", 0, &EC_CONFIG::m_MemoryValue1},
    {kEcBlockRwSection, "CmdPort Value1", 0, &EC_CONFIG::m_CmdPortValue1},
    {kEcBlockRwSection, "DataPort Value1", 0, &EC_CONFIG::m_DataPortValue1},
    {kEcBlockRwSection, "CmdPort Value2", 0, &EC_CONFIG::m_CmdPortValue2},
    {kEcBlockRwSection, "DataPort Value2", 0, &EC_CONFIG::m_DataPortValue2},
    {kEcBlockRwSection, "Block Count At Get Recevice Bytes", 1, &EC_CONFIG::m_BlockCountAtGetReceviceBytes},
    {kEcBlockRwSection, "Slave Addr Offset", 0, &EC_CONFIG::m_SlaveAddrOffset},
    {kEcBlockRwSection, "Write EC Register Offset At Get Recevice Bytes", 0,
     &EC_CONFIG::m_WriteECRegOffsetAtGetReceviceBytes},
    {kEcBlockRwSection, "Clear Status And Set Protocol Write Block", 1, &EC_CONFIG::m_ClearStatusAndSetProtocolWriteBlock},
    {kEcBlockRwSection, "Clear Status And Set Protocol Read Block", 1, &EC_CONFIG::m_ClearStatusAndSetProtocolReadBlock},
    {kEcBlockRwSection, "Write Flag At Begin", 0, &EC_CONFIG::m_WriteFlagAtBegin},
    {kEcBlockRwSection, "Write Flag Before Check Status", 0, &EC_CONFIG::m_WriteFlagBeforeCheckStatus},
    {kEcBlockRwSection, "Write Flag At Get Recevice Bytes", 0, &EC_CONFIG::m_WriteFlagAtGetReceviceBytes},
    {kEcBlockRwSection, "Write Flag After Get Recevice Bytes", 0, &EC_CONFIG::m_WriteFlagAfterGetReceviceBytes},
    {kEcBlockRwSection, "Set Protocol Receive Block", 1, &EC_CONFIG::m_SetProtocolReceiveBlock},
    {kEcConfigSection, "64Bit Align", 0, &EC_CONFIG::m_EC64bitAlign},
    {kEcConfigSection, "Enable Burst", 0, &EC_CONFIG::m_ECBurst},
    {kEcConfigSection, "EC Internal IO Port", 0, &EC_CONFIG::m_ECInternalIOPort},
    {kEcConfigSection, "EC 8Byte Data", 0, &EC_CONFIG::m_EC8byteData},
    {kEcInternalPortSection, "PagePort Address", 0, &EC_CONFIG::m_InternalPagePortAddr},
    {kEcInternalPortSection, "IndexPort Address", 0, &EC_CONFIG::m_InternalIndexPortAddr},
    {kEcInternalPortSection, "DataPort Address", 0, &EC_CONFIG::m_InternalDataPortAddr},
    {kEcInternalPortSection, "PagePort Value", 0, &EC_CONFIG::m_InternalPagePortValue},
}};
