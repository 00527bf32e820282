/*
 * Builds and maintains the register access on which the block transfers run. The constructor
 * copies the settings it needs out of the configuration, logs the configuration and then makes one
 * accessor object per register, so later code reads and writes through CECReg without knowing
 * whether a register is reached by mapped memory, ports or internal ports. Base address changes
 * and the channel enable go through those same accessors. CECPortWriter bypasses them and hands
 * single bytes to the CRequestCMD singleton. The object keeps no reference to the configuration,
 * so changing that afterwards has no effect here.
 */
#include "devicelib/ec_master.h"

#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"

namespace {

// Argument types are deduced at the call, so BYTE and DWORD fields go in without casts; nothing
// here checks them against the format.
template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

constexpr const char* kMasterName = "CECMaster::CECMaster";

// The VEX transfers' internal registers and the Ozen transfers' receive area.
constexpr DWORD kVexRegisters[4] = {0x60, 0x61, 0x62, 0xB0};
// A fixed offset, unlike the two Ozen length registers, whose offsets follow m_CountOffset.
constexpr DWORD kOzenReceiveData = 0x40;

}  // namespace

int CECPortWriter::WritePort(DWORD port, BYTE value) { return CRequestCMD::GetInstance()->Qn_WritePortUCHAR(port, value); }

// The address of the by-value parameter serves as a one-byte source buffer, which lives until the
// call returns.
int CECPortWriter::WriteMemoryByte(DWORD address, BYTE value) {
    return CRequestCMD::GetInstance()->Qn_MmapWriteMemory(address, &value, 1);
}

CECMaster::CECMaster(const EC_CONFIG& c)
    : m_SubType(c.m_SubType),
      m_AddressOffset(c.m_AddressOffset),
      m_DataOffset(c.m_DataOffset),
      m_CmdPortAddr(c.m_CmdPortAddr),
      m_DataPortAddr(c.m_DataPortAddr),
      m_StatusCheck(c.m_StatusCheck),
      m_ReadStatusRegOffset(c.m_ReadStatusRegOffset),
      m_MemoryAddr1(c.m_MemoryAddr1),
      m_MemoryValue1(c.m_MemoryValue1),
      m_CmdPortValue1(c.m_CmdPortValue1),
      m_DataPortValue1(c.m_DataPortValue1),
      m_CmdPortValue2(c.m_CmdPortValue2),
      m_DataPortValue2(c.m_DataPortValue2),
      m_BlockCountAtGetReceviceBytes(c.m_BlockCountAtGetReceviceBytes),
      m_SlaveAddrOffset(c.m_SlaveAddrOffset),
      m_WriteECRegOffsetAtGetReceviceBytes(c.m_WriteECRegOffsetAtGetReceviceBytes),
      m_ClearStatusAndSetProtocolWriteBlock(c.m_ClearStatusAndSetProtocolWriteBlock),
      m_ClearStatusAndSetProtocolReadBlock(c.m_ClearStatusAndSetProtocolReadBlock),
      m_WriteFlagAtBegin(c.m_WriteFlagAtBegin),
      m_WriteFlagBeforeCheckStatus(c.m_WriteFlagBeforeCheckStatus),
      m_WriteFlagAtGetReceviceBytes(c.m_WriteFlagAtGetReceviceBytes),
      m_WriteFlagAfterGetReceviceBytes(c.m_WriteFlagAfterGetReceviceBytes),
      m_SetProtocolReceiveBlock(c.m_SetProtocolReceiveBlock),
      m_ECBurst(c.m_ECBurst),
      m_EC8byteData(c.m_EC8byteData) {
    // The log comes before any accessor is made and includes fields the object does not keep, such
    // as m_BaseRegAddr and m_Custom, so it is the record of what the accessors were built from.
    const char* n = kMasterName;
    const int i = LOG_LEVEL_INFO;
    Log(i, n, "m_CmdPortAddr:%#x\n", c.m_CmdPortAddr);
    Log(i, n, "m_DataPortAddr:%#x\n", c.m_DataPortAddr);
    Log(i, n, "m_BaseRegAddr:%#x\n", c.m_BaseRegAddr);
    Log(i, n, "m_Custom:%d\n", c.m_Custom);
    Log(i, n, "m_SubType:%#x\n", c.m_SubType);
    Log(i, n, "m_ChannelEnable:%d\n", c.m_ChannelEnable);
    Log(i, n, "m_ChannelIoFlag:%d\n", c.m_ChannelIoFlag);
    Log(i, n, "m_ChannelValue:%#x\n", c.m_ChannelValue);
    Log(i, n, "m_ChannelOffset:%#x\n", c.m_ChannelOffset);
    Log(i, n, "m_ProtocolIoFlag:%d\n", c.m_ProtocolIoFlag);
    Log(i, n, "m_ProtocolOffset:%#x\n", c.m_ProtocolOffset);
    Log(i, n, "m_StatusIoFlag:%d\n", c.m_StatusIoFlag);
    Log(i, n, "m_StatusOffset:%#x\n", c.m_StatusOffset);
    Log(i, n, "m_AddressIoFlag:%d\n", c.m_AddressIoFlag);
    Log(i, n, "m_AddressOffset:%#x\n", c.m_AddressOffset);
    Log(i, n, "m_CommandIoFlag:%d\n", c.m_CommandIoFlag);
    Log(i, n, "m_CommandOffset:%#x\n", c.m_CommandOffset);
    Log(i, n, "m_DataIoFlag:%d\n", c.m_DataIoFlag);
    Log(i, n, "m_DataOffset:%#x\n", c.m_DataOffset);
    Log(i, n, "m_CountIoFlag:%d\n", c.m_CountIoFlag);
    Log(i, n, "m_CountOffset:%#x\n", c.m_CountOffset);
    Log(i, n, "m_StatusCheck:%#x\n", c.m_StatusCheck);
    Log(i, n, "m_ReadStatusRegOffset:%#x\n", c.m_ReadStatusRegOffset);
    Log(i, n, "m_MemoryAddr1:%#x\n", c.m_MemoryAddr1);
    Log(i, n, "m_MemoryValue1:%#x\n", c.m_MemoryValue1);
    Log(i, n, "m_CmdPortValue1:%#x\n", c.m_CmdPortValue1);
    Log(i, n, "m_DataPortValue1:%#x\n", c.m_DataPortValue1);
    Log(i, n, "m_CmdPortValue2:%#x\n", c.m_CmdPortValue2);
    Log(i, n, "m_DataPortValue2:%#x\n", c.m_DataPortValue2);
    Log(i, n, "m_BlockCountAtGetReceviceBytes:%#x\n", c.m_BlockCountAtGetReceviceBytes);
    Log(i, n, "m_SlaveAddrOffset:%#x\n", c.m_SlaveAddrOffset);
    Log(i, n, "m_WriteECRegOffsetAtGetReceviceBytes:%#x\n", c.m_WriteECRegOffsetAtGetReceviceBytes);
    Log(i, n, "m_ClearStatusAndSetProtocolWriteBlock:%#x\n", c.m_ClearStatusAndSetProtocolWriteBlock);
    Log(i, n, "m_ClearStatusAndSetProtocolReadBlock:%#x\n", c.m_ClearStatusAndSetProtocolReadBlock);
    Log(i, n, "m_WriteFlagAtBegin:%#x\n", c.m_WriteFlagAtBegin);
    Log(i, n, "m_WriteFlagBeforeCheckStatus:%#x\n", c.m_WriteFlagBeforeCheckStatus);
    Log(i, n, "m_WriteFlagAtGetReceviceBytes:%#x\n", c.m_WriteFlagAtGetReceviceBytes);
    Log(i, n, "m_WriteFlagAfterGetReceviceBytes:%#x\n", c.m_WriteFlagAfterGetReceviceBytes);
    Log(i, n, "m_SetProtocolReceiveBlock:%#x\n", c.m_SetProtocolReceiveBlock);
    Log(i, n, "m_EC64bitAlign:%#x\n", c.m_EC64bitAlign);
    Log(i, n, "m_ECBurst:%#x\n", c.m_ECBurst);
    Log(i, n, "m_ECInternalIOPort:%#x\n", c.m_ECInternalIOPort);
    Log(i, n, "m_InternalPagePortAddr:%#x\n", c.m_InternalPagePortAddr);
    Log(i, n, "m_InternalIndexPortAddr:%#x\n", c.m_InternalIndexPortAddr);
    Log(i, n, "m_InternalDataPortAddr:%#x\n", c.m_InternalDataPortAddr);
    Log(i, n, "m_InternalPagePortValue:%#x\n", c.m_InternalPagePortValue);
    Log(i, n, "m_EC8byteData:%#x\n", c.m_EC8byteData);

    m_portWriter = std::make_unique<CECPortWriter>();
    const DWORD a = c.m_CmdPortAddr, b = c.m_DataPortAddr, base = c.m_BaseRegAddr;
    if (c.m_Custom) {
        // The customer pair reaches every register; no channel is written.
        m_pChannel = std::make_unique<COtherReg>(c.m_ChannelOffset, a, b, base);
        m_pProtocol = std::make_unique<COtherReg>(c.m_ProtocolOffset, a, b, base);
        m_pStatus = std::make_unique<COtherReg>(c.m_StatusOffset, a, b, base);
        m_pAddress = std::make_unique<COtherReg>(c.m_AddressOffset, a, b, base);
        m_pCommand = std::make_unique<COtherReg>(c.m_CommandOffset, a, b, base);
        m_pData = std::make_unique<COtherReg>(c.m_DataOffset, a, b, base);
        m_pCount = std::make_unique<COtherReg>(c.m_CountOffset, a, b, base);
        // Leaving here ignores the I/O flags and keeps m_channelEnable and m_channelValue at 0.
        // The Ozen and VEX registers stay null too, even when m_CountIoFlag is set.
        return;
    }
    m_channelEnable = c.m_ChannelEnable;
    // Only the low 8 bits are kept: a configured 0x1A0 is logged in full above but stored as 0xA0.
    m_channelValue = static_cast<BYTE>(c.m_ChannelValue);
    // Chooses the access path for each register separately, so one configuration may mix mapped
    // and port registers. A zero flag gives mapped memory even when m_ECInternalIOPort is set;
    // that setting only decides between the two port kinds.
    auto make = [&](BYTE ioFlag, DWORD offset) -> std::unique_ptr<CECReg> {
        if (!ioFlag) return std::make_unique<CMemReg>(offset, a, b, base);
        if (c.m_ECInternalIOPort)
            return std::make_unique<CInternalIOReg>(offset, a, b, base, c.m_InternalPagePortAddr,
                                                    c.m_InternalIndexPortAddr, c.m_InternalDataPortAddr,
                                                    c.m_InternalPagePortValue);
        return std::make_unique<CIOReg>(offset, a, b, base);
    };
    // The one accessor of these seven that may stay null, so its users must test it first.
    if (c.m_ChannelEnable) m_pChannel = make(c.m_ChannelIoFlag, c.m_ChannelOffset);
    m_pProtocol = make(c.m_ProtocolIoFlag, c.m_ProtocolOffset);
    m_pStatus = make(c.m_StatusIoFlag, c.m_StatusOffset);
    m_pAddress = make(c.m_AddressIoFlag, c.m_AddressOffset);
    m_pCommand = make(c.m_CommandIoFlag, c.m_CommandOffset);
    m_pData = make(c.m_DataIoFlag, c.m_DataOffset);
    m_pCount = make(c.m_CountIoFlag, c.m_CountOffset);
    // The extra registers exist only when the count register is reached through ports, and then
    // just one set is made: VEX with internal ports, Ozen without. The other set stays null.
    if (!c.m_CountIoFlag) return;
    if (c.m_ECInternalIOPort) {
        // The flag 1 rules out mapped memory, and m_ECInternalIOPort is known to be set here, so
        // all four become CInternalIOReg.
        for (int k = 0; k < 4; ++k) m_vex[k] = make(1, kVexRegisters[k]);
    } else {
        // A second accessor for the register m_pCount already reaches, with the read length at the
        // next offset: a count offset of 0x20 gives 0x20 and 0x21.
        m_ozen[0] = std::make_unique<CIOReg>(c.m_CountOffset, a, b, base);
        m_ozen[1] = std::make_unique<CIOReg>(c.m_CountOffset + 1, a, b, base);
        m_ozen[2] = std::make_unique<CIOReg>(kOzenReceiveData, a, b, base);
    }
}

// Releases the accessors before the port writer. The members' own destructors run afterwards and
// find null pointers.
CECMaster::~CECMaster() {
    for (auto* reg : {&m_pChannel, &m_pProtocol, &m_pStatus, &m_pAddress, &m_pCommand, &m_pData, &m_pCount})
        reg->reset();
    for (auto& reg : m_ozen) reg.reset();
    for (auto& reg : m_vex) reg.reset();
    m_portWriter.reset();
}

int CECMaster::EC_UpDateRegAddr(DWORD base) {
    Log(LOG_LEVEL_INFO, "CECMaster::EC_UpDateRegAddr", "Update m_BaseRegAddr:%#x\n", base);
    // No null test is needed, since both constructor paths make these accessors. Their results are
    // dropped, and the Ozen and VEX registers keep the base they were built with.
    for (CECReg* reg : {m_pStatus.get(), m_pProtocol.get(), m_pAddress.get(), m_pCommand.get(), m_pData.get()})
        reg->SetBaseAddr(base);
    return m_pCount->SetBaseAddr(base);
}

// A missing channel counts as success with nothing written. A custom configuration does have a
// channel accessor, so the write goes out there although m_channelEnable is 0.
int CECMaster::EnableChannel() {
    if (!m_pChannel) return 0;
    const BYTE on = 1;
    return m_pChannel->Write(&on, 1, EC_COMMAND_WRITE);
}

void CECMaster::DelayMs(DWORD milliseconds) {
    // In steps a microsecond count can hold.
    constexpr DWORD kStep = 1000000;
    // One full step is 1,000,000,000 microseconds, which fits a 32-bit int, while 3,000,000 ms in
    // one call would not. For 2,500,000 ms the loop waits two full steps and leaves 500,000 ms for
    // the last call. Exactly 1,000,000 ms skips the loop.
    for (; milliseconds > kStep; milliseconds -= kStep) DelayMicroseconds(static_cast<int>(kStep) * 1000);
    DelayMicroseconds(static_cast<int>(milliseconds * 1000));
}
