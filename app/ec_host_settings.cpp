/*
 * Loads the description of the embedded controller's host from the INI into the chip operation
 * object. One table drives it: EcKeys pairs a section, a key and a default with a pointer to the
 * CDevFlow member that receives the value, and ReadEcHostSettings walks those rows in order and
 * stores through the pointer that is set. The table holds no values, so one table serves whichever
 * object is passed in. A new setting needs a member in CDevFlow and a row here; the reading loop
 * stays as it is.
 */
#include "app/ec_host_settings.h"

#include <vector>

#include "config/ini_file.h"
#include "engine/chip_object.h"

namespace {

// Two of these section names are also key names inside "EC Config": "Write Flag Init EC" and
// "Write Flag Uninit EC" each name a flag there and a section of their own, as does "EC Internal
// IO Port". The table spells those keys out as literals, so changing a constant here moves the
// section and leaves the flag's key alone.
constexpr const char* kEc = "EC Config";
constexpr const char* kIo = "EC Internal IO Port";
constexpr const char* kInit = "Write Flag Init EC";
constexpr const char* kUninit = "Write Flag Uninit EC";
constexpr const char* kBlock = "EC Block RW Config";

// Fills the flag pointer and leaves the number pointer null. A row must have exactly one of the
// two set, because the reader tells the kinds apart by testing the flag pointer and then uses the
// other one unchecked.
EcKey Flag(const char* section, const char* key, BYTE CDevFlow::*field, int defaultValue = 0) {
    return {section, key, defaultValue, field, nullptr};
}
// The counterpart for int members: the flag slot is null, which sends the reader to its number
// branch.
EcKey Number(const char* section, const char* key, int CDevFlow::*field, int defaultValue = 0) {
    return {section, key, defaultValue, nullptr, field};
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The order of the rows counts for callers that hold their own values by position: a
// row inserted in the middle shifts those after it.
const std::vector<EcKey>& EcKeys() {
    // The section is part of a row's identity: "DataPort Address" occurs under two sections and
    // "Delay" under two others, each time with a different member. Rows that give no default use
    // 0. Those that do are "Status Check" with 128, the block count with 1, and the three flags
    // for the write, read and receive block protocols with 1, so these three are on unless the INI
    // turns them off.
    static const std::vector<EcKey> keys = {
        Flag(kEc, "Custom", &CDevFlow::m_byEcCustom),
        Number(kEc, "SubType", &CDevFlow::m_nEcSubType),
        Flag(kEc, "Channel Enable", &CDevFlow::m_byEcChannelEnable),
        Flag(kEc, "Channel IoFlag", &CDevFlow::m_byEcChannelIoFlag),
        Flag(kEc, "Protocol IoFlag", &CDevFlow::m_byEcProtocolIoFlag),
        Flag(kEc, "Status IoFlag", &CDevFlow::m_byEcStatusIoFlag),
        Flag(kEc, "Address IoFlag", &CDevFlow::m_byEcAddressIoFlag),
        Flag(kEc, "Command IoFlag", &CDevFlow::m_byEcCommandIoFlag),
        Flag(kEc, "Data IoFlag", &CDevFlow::m_byEcDataIoFlag),
        Flag(kEc, "Count IoFlag", &CDevFlow::m_byEcCountIoFlag),
        Number(kEc, "Channel Value", &CDevFlow::m_nEcChannelValue),
        Number(kEc, "Channel offset", &CDevFlow::m_nEcChannelOffset),
        Number(kEc, "Protocol offset", &CDevFlow::m_nEcProtocolOffset),
        Number(kEc, "Status offset", &CDevFlow::m_nEcStatusOffset),
        Number(kEc, "Address offset", &CDevFlow::m_nEcAddressOffset),
        Number(kEc, "Command offset", &CDevFlow::m_nEcCommandOffset),
        Number(kEc, "Data offset", &CDevFlow::m_nEcDataOffset),
        Number(kEc, "Count offset", &CDevFlow::m_nEcCountOffset),
        Number(kEc, "CmdPort Address", &CDevFlow::m_nEcCmdPortAddress),
        Number(kEc, "DataPort Address", &CDevFlow::m_nEcDataPortAddress),
        Number(kEc, "Base Address", &CDevFlow::m_nEcBaseAddress),
        Flag(kEc, "Write Flag Init EC", &CDevFlow::m_byEcWriteFlagInit),
        Flag(kEc, "Write Flag Uninit EC", &CDevFlow::m_byEcWriteFlagUninit),
        Number(kEc, "64Bit Align", &CDevFlow::m_b64BitAlign),
        Flag(kEc, "Enable Burst", &CDevFlow::m_byEcEnableBurst),
        Flag(kEc, "EC Internal IO Port", &CDevFlow::m_byEcInternalIoPort),
        Flag(kEc, "EC 8Byte Data", &CDevFlow::m_byEc8ByteData),
        Flag(kEc, "Need Update Base Address", &CDevFlow::m_byEcNeedUpdateBaseAddress),
        Number(kIo, "PagePort Address", &CDevFlow::m_nEcPagePortAddress),
        Number(kIo, "IndexPort Address", &CDevFlow::m_nEcIndexPortAddress),
        Number(kIo, "DataPort Address", &CDevFlow::m_nEcInternalDataPortAddress),
        Number(kIo, "PagePort Value", &CDevFlow::m_nEcPagePortValue),
        Number(kInit, "Write DataPort", &CDevFlow::m_nInitWriteDataPort),
        Number(kUninit, "Write DataPort", &CDevFlow::m_nUninitWriteDataPort),
        Number(kInit, "IndexPort Value", &CDevFlow::m_nInitIndexPortValue),
        Number(kUninit, "IndexPort Value", &CDevFlow::m_nUninitIndexPortValue),
        Number(kInit, "CmdPort Value", &CDevFlow::m_nInitCmdPortValue),
        Number(kUninit, "CmdPort Value", &CDevFlow::m_nUninitCmdPortValue),
        Number(kInit, "DataPort Value", &CDevFlow::m_nInitDataPortValue),
        Number(kUninit, "DataPort Value", &CDevFlow::m_nUninitDataPortValue),
        Number(kInit, "Delay", &CDevFlow::m_nInitDelay),
        Number(kUninit, "Delay", &CDevFlow::m_nUninitDelay),
        Number(kInit, "Memory Addr1", &CDevFlow::m_nInitMemoryAddr1),
        Number(kInit, "Memory Addr2", &CDevFlow::m_nInitMemoryAddr2),
        Number(kInit, "Memory Value1", &CDevFlow::m_nInitMemoryValue1),
        Number(kInit, "Memory Value2", &CDevFlow::m_nInitMemoryValue2),
        Number(kUninit, "Memory Addr1", &CDevFlow::m_nUninitMemoryAddr1),
        Number(kUninit, "Memory Addr2", &CDevFlow::m_nUninitMemoryAddr2),
        Number(kUninit, "Memory Value1", &CDevFlow::m_nUninitMemoryValue1),
        Number(kUninit, "Memory Value2", &CDevFlow::m_nUninitMemoryValue2),
        Number(kInit, "Write Reg IBE Addr1", &CDevFlow::m_nInitWriteRegIbeAddr1),
        Number(kInit, "Write Reg IBE Addr2", &CDevFlow::m_nInitWriteRegIbeAddr2),
        Number(kInit, "Write Reg IBE Value1", &CDevFlow::m_nInitWriteRegIbeValue1),
        Number(kInit, "Write Reg IBE Value2", &CDevFlow::m_nInitWriteRegIbeValue2),
        Number(kUninit, "Write Reg IBE Addr1", &CDevFlow::m_nUninitWriteRegIbeAddr1),
        Number(kUninit, "Write Reg IBE Addr2", &CDevFlow::m_nUninitWriteRegIbeAddr2),
        Number(kUninit, "Write Reg IBE Value1", &CDevFlow::m_nUninitWriteRegIbeValue1),
        Number(kUninit, "Write Reg IBE Value2", &CDevFlow::m_nUninitWriteRegIbeValue2),
        Number(kUninit, "Only Update", &CDevFlow::m_nUninitOnlyUpdate),
        Number(kBlock, "Status Check", &CDevFlow::m_nBlkStatusCheck, 128),
        Number(kBlock, "Read Status Register Offset", &CDevFlow::m_nBlkReadStatusRegisterOffset),
        Number(kBlock, "Memory Addr1", &CDevFlow::m_nBlkMemoryAddr1),
        Number(kBlock, "Memory Value1", &CDevFlow::m_nBlkMemoryValue1),
        Number(kBlock, "CmdPort Value1", &CDevFlow::m_nBlkCmdPortValue1),
        Number(kBlock, "DataPort Value1", &CDevFlow::m_nBlkDataPortValue1),
        Number(kBlock, "CmdPort Value2", &CDevFlow::m_nBlkCmdPortValue2),
        Number(kBlock, "DataPort Value2", &CDevFlow::m_nBlkDataPortValue2),
        Number(kBlock, "Block Count At Get Recevice Bytes", &CDevFlow::m_nBlkBlockCountAtGetReceiveBytes, 1),
        Number(kBlock, "Slave Addr Offset", &CDevFlow::m_nBlkSlaveAddrOffset),
        Number(kBlock, "Write EC Register Offset At Get Recevice Bytes",
               &CDevFlow::m_nBlkWriteEcRegOffsetAtGetReceiveBytes),
        Flag(kBlock, "Clear Status And Set Protocol Write Block", &CDevFlow::m_byBlkClearStatusSetProtocolWrite, 1),
        Flag(kBlock, "Clear Status And Set Protocol Read Block", &CDevFlow::m_byBlkClearStatusSetProtocolRead, 1),
        Flag(kBlock, "Write Flag At Begin", &CDevFlow::m_byBlkWriteFlagAtBegin),
        Flag(kBlock, "Write Flag Before Check Status", &CDevFlow::m_byBlkWriteFlagBeforeCheckStatus),
        Flag(kBlock, "Write Flag At Get Recevice Bytes", &CDevFlow::m_byBlkWriteFlagAtGetReceiveBytes),
        Flag(kBlock, "Write Flag After Get Recevice Bytes", &CDevFlow::m_byBlkWriteFlagAfterGetReceiveBytes),
        Flag(kBlock, "Set Protocol Receive Block", &CDevFlow::m_byBlkSetProtocolReceiveBlock, 1),
    };
    return keys;
}

// Overwrites every member the table names, whatever it held before, so values set by hand in the
// object have to be stored after this call.
void ReadEcHostSettings(const CIniFile& ini, CDevFlow& flow) {
    for (const EcKey& key : EcKeys()) {
        // GetInt takes the default first, before the section and the key. The value stays unsigned
        // until the branch below decides how to store it.
        const DWORD value = ini.GetInt(key.defaultValue, key.section, key.key);
        // The test against 0 comes before the narrowing to a byte: a value of 256 gives 1, where a
        // plain cast to BYTE would give 0. Numbers keep all 32 bits, so 0xFFFFFFFF arrives in the
        // int member as -1.
        if (key.flag) flow.*key.flag = value != 0 ? 1 : 0;
        else flow.*key.number = static_cast<int>(value);
    }
}
