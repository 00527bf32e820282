// CECMaster: a notebook EC's SMBus master, as the configuration (EC_CONFIG)
// describes it, and the block transfers that carry a chip's SMBus commands
// through it.
//
// A block transfer writes the chip's command into the master's registers
// (command, count, a data block of address low, address high, length and the
// data, the slave address), starts a write block and waits for the master's
// status to say done; it then polls the chip with receive-byte transactions
// until the chip's answer has bit 0 set (low bits 01: carried out), and a
// reading transfer fetches the chip's bytes with a read block of command
// 0x80. Four pairs exist, told apart by how they reach the registers and
// how they wait:
//
// - EC_BlockOut / EC_BlockIn, the standard pair: up to four passes; each
//   poll of the write and read phases may read the status 500 times, and
//   all receive cycles of one pass share 500 reads, so a chip busy for
//   longer than that gets its command again in the next pass. The data
//   block is 32 registers, or 8 with m_EC8byteData (a longer write then
//   sends only the first 8 bytes of its block, though the count says more).
// - EC_BlockOut64Align / EC_BlockIn64Align: aligned mapped accesses, no
//   flag writes, a protocol check after every step, up to five passes and
//   one budget of 500 status reads for the whole call: once it is spent,
//   every later poll of the call times out at once without a read.
// - EC_BlockOut3 / EC_BlockIn3: the aligned pair's control flow through the
//   plain accessors, with the standard pair's flag writes.
// - EC_BlockOut2 / EC_BlockIn2: the platform pair, with the steps
//   m_SubType names (ports 0x66/0x62, the byte at 0xFE0B0888, or sub-type
//   9's master driven by its address register, done when that reads 0).
//
// Results: 0 success, 1359 failure (logged with the last value read). A
// write of more than 29 data bytes, or an aligned access longer than the
// aligned buffer holds, fails with 1359 before any register is touched.
// Pauses are busy-waits (DelayMs) except where a pair sleeps. Nothing is
// locked: one transfer at a time is the caller's duty.
#pragma once

#include <memory>

#include "devicelib/ec_config.h"
#include "devicelib/ec_reg.h"
#include "devicelib/sys_dev.h"

constexpr int EC_TRANSFER_FAILED = 1359;  // ERROR_INTERNAL_ERROR

// The raw writes of the flag and platform steps: no EC handshake.
class CECPortWriter {
public:
    int WritePort(DWORD port, BYTE value);
    int WriteMemoryByte(DWORD address, BYTE value);
};

class CECMaster : public CSysDev {
public:
    explicit CECMaster(const EC_CONFIG& config);
    ~CECMaster() override;

    virtual int EC_BlockOut(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
    virtual int EC_BlockIn(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
    // Sets the base address of the status, protocol, address, command, data
    // and count accessors (the channel keeps its own); the count
    // accessor's result.
    virtual int EC_UpDateRegAddr(DWORD base);
    virtual int EC_BlockOut64Align(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length,
                                   DWORD timeoutMs);
    virtual int EC_BlockIn64Align(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
    virtual int EC_BlockOut2(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
    virtual int EC_BlockIn2(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
    virtual int EC_BlockOut3(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs);
    virtual int EC_BlockIn3(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);
    // 1 when the protocol register reads 0 within 500 reads 1 ms apart.
    virtual int CheckECProtocol64Align();
    virtual int CheckECProtocol();
    // Writes 1 to the channel register; 0 without one.
    virtual int EnableChannel();
    // A busy-wait of that many milliseconds.
    virtual void DelayMs(DWORD milliseconds);

    // ---- Customer variants (ec_customer_transfers.cpp) ----
    // The Trovi and VEX pairs: the standard pair's six arguments (the last
    // one is not used); 0 or 1359. Their data block (address low, address
    // high, length, data) holds 64 bytes, so more than 61 data bytes fail
    // before any register is touched; so does a VEX or Ozen transfer on a
    // configuration that made no extra registers for it.
    virtual int EC_BlockOut_Trovi(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD unused);
    virtual int EC_BlockIn_Trovi(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD unused);
    virtual int EC_VEXBlockOut(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD unused);
    virtual int EC_VEXBlockIn(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD unused);
    // The Trovi status wait: 1 when done (bit 6 set with the flag, else
    // bits 0 and 5 reading 1 and 0), 0 after 500 reads 1 ms apart.
    virtual int CheckECStatus(BYTE bit6);
    // ---- PCH controllers through the driver: 0, or 1359 when the driver
    // call failed (a closed driver, a refused or unanswered transfer). The
    // arguments go to the driver unchanged.
    virtual int PchI2CBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
    virtual int PchI2CBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
    // Fills 24 bytes of `output`, whatever the caller's array holds.
    virtual int ReadPciBaseAddress(BYTE bus, BYTE device, BYTE function, DWORD param1, DWORD param2, BYTE* output);
    virtual int PchSmbusBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
    virtual int PchSmbusBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
    virtual int PchSmbusMemBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length,
                                      DWORD param);
    virtual int PchSmbusMemBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);

    // ---- Flash commands (ec_flash_commands.cpp): 1 success, 0 failure ----
    // Programs the image file from the address the IC status gives; 0 or
    // 1359. Sends no erase: the flash must be erased already.
    virtual int UpdateFW(BYTE slave, const char* path);
    virtual int GetICStatus(BYTE slave, BYTE* buffer, BYTE length);

    // ---- The Ozen I2C trio (ec_customer_transfers.cpp): 0 or 1359 ----
    virtual int EC_OzenI2CWrite(BYTE slave, const BYTE* data, BYTE length, DWORD unused);
    virtual int EC_OzenI2CRead(BYTE slave, BYTE* buffer, BYTE length, DWORD unused);
    virtual int EC_OzenI2CWriteToRead(BYTE slave, const BYTE* writeData, BYTE writeLength, BYTE* readBuffer,
                                      BYTE readLength, DWORD unused);
    // The data accessor's three-byte command; 0 through anything but ports.
    virtual int EC_OzenCmd3Write(BYTE x, BYTE y, BYTE z, BYTE command);

    virtual int Enable_VDCMD(BYTE slave, BYTE level);
    // In 256-byte units (FlashReadUnit / FlashWriteUnit), then the rest.
    virtual int FlashRead(BYTE slave, DWORD address, BYTE* buffer, DWORD length, DWORD unused);
    // In pieces of 31 bytes (read) or 29 (write), each sent with the
    // command and 16-bit address of its own start; a piece from 0x40000 on
    // is beyond the commands and fails the unit with nothing sent.
    virtual int FlashReadUnit(BYTE slave, DWORD address, BYTE* buffer, DWORD length);
    virtual int FlashWrite(BYTE slave, DWORD address, const BYTE* data, DWORD length, DWORD unused);
    virtual int FlashWriteUnit(BYTE slave, DWORD address, const BYTE* data, DWORD length);
    // The device model's argument-less resets keep their default bodies.
    using CSysDev::Reset2Flash;
    using CSysDev::Reset2Rom;
    // Enable, reset to ROM code, enable: only the third command decides.
    virtual int Reset2Rom(BYTE slave);
    virtual int Reset2Flash(BYTE slave);
    virtual int ISP_Validation(BYTE slave);

    // The VEX idle wait on register 0x60 (the last value read in *status);
    // the Ozen completion wait. 0 or 1359.
    int EC_WaitMasterIdle(BYTE* status);
    int EC_OzenWaitForI2CComplete(BYTE readCommand);

    // The accessors, for the transfers and their tests; null where the
    // configuration made none.
    CECReg* Channel() const { return m_pChannel.get(); }
    CECReg* Protocol() const { return m_pProtocol.get(); }
    CECReg* Status() const { return m_pStatus.get(); }
    CECReg* Address() const { return m_pAddress.get(); }
    CECReg* Command() const { return m_pCommand.get(); }
    CECReg* Data() const { return m_pData.get(); }
    CECReg* Count() const { return m_pCount.get(); }
    // The customer variants' extra registers: the Ozen port registers
    // (write length, read length, receive data) or the VEX internal ones
    // (0x60, 0x61, 0x62, 0xB0); null where not made.
    CECReg* OzenExtra(int i) const { return m_ozen[i].get(); }
    CECReg* VexExtra(int i) const { return m_vex[i].get(); }

private:
    enum class Pair { Standard, Aligned, Three, Platform };

    // ---- The steps ----
    void FlagWrite(BYTE when);
    void ChannelWrite();
    void Put(Pair pair, CECReg* reg, const BYTE* bytes, DWORD length);
    void Put(Pair pair, CECReg* reg, BYTE value) { Put(pair, reg, &value, 1); }
    BYTE Get(Pair pair, CECReg* reg);
    void GetBlock(Pair pair, CECReg* reg, BYTE* buffer, DWORD length);
    bool StatusFromAddress() const;
    int CheckProtocol(Pair pair);
    // Sub-type 1's port pair and the flag byte of sub-types 6, 15 and 19.
    void PlatformPreStep(bool ports, bool memory);
    void PlatformPostStep();
    bool Fits(const char* name, Pair pair, BYTE length, bool writing);

    int StandardTransfer(const char* name, bool writing, BYTE slave, BYTE type, WORD address, const BYTE* data,
                         BYTE* buffer, BYTE length, DWORD timeoutMs);
    int SharedBudgetTransfer(Pair pair, const char* name, bool writing, BYTE slave, BYTE type, WORD address,
                             const BYTE* data, BYTE* buffer, BYTE length, DWORD timeoutMs);
    int PlatformTransfer(const char* name, bool writing, BYTE slave, BYTE type, WORD address, const BYTE* data,
                         BYTE* buffer, BYTE length, DWORD timeoutMs);

    // The customer variants' bodies (ec_customer_transfers.cpp).
    int TroviTransfer(bool writing, BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE* buffer, BYTE length);
    void TroviStart();
    int VexTransfer(bool writing, BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE* buffer, BYTE length);
    void VexArm();
    void VexStart(BYTE bits);
    bool HasVexRegisters(const char* name);
    bool HasOzenRegisters(const char* name);
    int OzenFailed(const char* operation);
    // A flash unit in pieces (ec_flash_commands.cpp).
    int FlashUnit(bool writing, BYTE slave, DWORD address, const BYTE* data, BYTE* buffer, DWORD length);

    int Failed(const char* name, const char* format, const char* direction, BYTE status);
    int Failed(const char* name, const char* format, const char* direction, BYTE status, DWORD expected);
    int ProtocolFailed(const char* name);
    int AnswerFailed(const char* name, bool writing, BYTE answer);
    int ResetReturn(const char* name, BYTE type);

    DWORD m_SubType;
    BYTE m_channelEnable = 0;
    BYTE m_channelValue = 0;
    std::unique_ptr<CECPortWriter> m_portWriter;
    std::unique_ptr<CECReg> m_pChannel, m_pProtocol, m_pStatus, m_pAddress, m_pCommand, m_pData, m_pCount;
    std::unique_ptr<CECReg> m_ozen[3];
    std::unique_ptr<CECReg> m_vex[4];

    DWORD m_AddressOffset, m_DataOffset, m_CmdPortAddr, m_DataPortAddr, m_StatusCheck, m_ReadStatusRegOffset;
    DWORD m_MemoryAddr1, m_MemoryValue1, m_CmdPortValue1, m_DataPortValue1, m_CmdPortValue2, m_DataPortValue2;
    DWORD m_BlockCountAtGetReceviceBytes, m_SlaveAddrOffset, m_WriteECRegOffsetAtGetReceviceBytes;
    BYTE m_ClearStatusAndSetProtocolWriteBlock, m_ClearStatusAndSetProtocolReadBlock, m_WriteFlagAtBegin,
        m_WriteFlagBeforeCheckStatus, m_WriteFlagAtGetReceviceBytes, m_WriteFlagAfterGetReceviceBytes,
        m_SetProtocolReceiveBlock;
    BYTE m_ECBurst, m_EC8byteData;
};
