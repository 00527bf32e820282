// The customer transfer variants of CECMaster and its PCH operations.
//
// Some notebook makers' ECs drive their SMBus master by a register protocol
// of their own; each variant below is that protocol, fixed, using only the
// registers it names:
//
// - Trovi: the standard registers; the host starts a phase by setting bit 5
//   of the status register, and the phase is done when bits 0 and 5 read 1
//   and 0. Protocols 0x94 write block, 0x04 receive byte, 0x14 read block;
//   three passes.
// - VEX: the standard registers plus the internal registers 0x60 (master
//   control and status, bit 6 busy), 0x61, 0x62 and 0xB0 (received bytes).
//   Protocols 0x04 write block, 0x81 receive byte, 0x84 read block (the
//   chip's count byte comes first); four passes.
// - Ozen: an I2C master reached with the EC commands 0xAB (write) and 0xAA
//   (read): slave address, write length, read length, the data, a start
//   code in the status register (0x01 write, 0x02 read, 0x04 write then
//   read) and the received bytes from 0x40; one pass.
//
// The PCH operations hand the whole block transfer to the driver.
#include <algorithm>
#include <cstring>

#include "devicelib/ec_master.h"
#include "devicelib/kov_tpx.h"
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"

namespace {

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// Shared by the Trovi and Ozen polls. Each unsuccessful read is followed by DelayMs(1), so a poll
// that times out has asked for about 500 ms of delay, plus the time of the reads themselves.
constexpr int kStatusReads = 500;
constexpr int kReceiveCycles = 500;
constexpr BYTE kReadBack = 0x80;

// The 64-byte data block of the Trovi and VEX transfers: three header bytes
// and at most 61 data bytes.
constexpr DWORD kVariantBlock = 64;
// 64 - 3 = 61, so the longest payload fills bytes 3 to 63 of the block exactly.
constexpr BYTE kVariantMaxData = kVariantBlock - 3;

constexpr BYTE kTroviWriteBlock = 0x94;
constexpr BYTE kTroviReceiveByte = 0x04;
constexpr BYTE kTroviReadBlock = 0x14;
// Bit 5, the same bit that CheckECStatus(0) waits to see cleared through its mask 0x21.
constexpr BYTE kTroviStart = 0x20;
constexpr int kTroviPasses = 3;

constexpr BYTE kVexWriteBlock = 0x04;
constexpr BYTE kVexReceiveByte = 0x81;
constexpr BYTE kVexReadBlock = 0x84;
constexpr BYTE kVexBusy = 0x40;
constexpr BYTE kVexStart = 0xC0;
// kVexStart (bits 7 and 6) with bit 3 added; used for the read block phase alone.
constexpr BYTE kVexReadStart = 0xC8;
constexpr int kVexPasses = 4;
constexpr int kVexIdleReads = 500;
// With kVexIdleReads this gives 500 * 10 us = 5 ms of requested pauses per idle wait, far shorter
// than the millisecond polls of the other variants.
constexpr int kVexIdlePauseUs = 10;
// Indexes into m_vex, so the numbering must agree with the order in which that array is filled.
enum VexExtra { kVexControl = 0, kVex61 = 1, kVex62 = 2, kVexReceive = 3 };

constexpr BYTE kOzenWrite = 0xAB;
constexpr BYTE kOzenRead = 0xAA;
constexpr BYTE kOzenStartWrite = 0x01;
constexpr BYTE kOzenStartRead = 0x02;
constexpr BYTE kOzenStartWriteToRead = 0x04;
constexpr BYTE kOzenDone = 0x80;
constexpr BYTE kOzenError = 0x40;
// A BYTE length is at most 255, so the staging arrays hold any payload without a length check.
constexpr DWORD kOzenStaging = 255;
enum OzenExtra { kOzenWriteLength = 0, kOzenReadLength = 1, kOzenReceive = 2 };

// The standard write block in the variants' 64 bytes: address, length,
// then the data (writing) or zeros.
void VariantBlock(BYTE (&block)[kVariantBlock], WORD address, const BYTE* data, BYTE length) {
    std::fill(std::begin(block), std::end(block), 0);
    block[0] = LOBYTE(address);
    block[1] = HIBYTE(address);
    block[2] = length;
    if (data) std::memcpy(block + 3, data, length);
}

// Runs before VariantBlock in both transfers. A length of 61 passes; 62 would need 65 bytes and is
// refused before any register is touched.
bool VariantFits(const char* name, BYTE length) {
    if (length <= kVariantMaxData) return true;
    Log(LOG_LEVEL_ERROR, name, "Block Length %d does not fit the data block\n", length);
    return false;
}

// The value starts at 0, so the result is defined even if Read stores nothing.
BYTE ReadByte(CECReg* reg, BYTE command) {
    BYTE value = 0;
    reg->Read(&value, 1, command);
    return value;
}

void WriteByte(CECReg* reg, BYTE value, BYTE command) { reg->Write(&value, 1, command); }

// Translates the driver's convention, where 1 is success, into this class's convention, where 0 is
// success. Any driver result other than 1, not just 0, becomes EC_TRANSFER_FAILED.
int Pch(int driverResult) { return driverResult == 1 ? 0 : EC_TRANSFER_FAILED; }

}  // namespace

// ---- Trovi ----

int CECMaster::CheckECStatus(BYTE bit6) {
    const char* name = "CECMaster::CheckECStatus";
    BYTE status = 0;
    for (int read = 0; read < kStatusReads; ++read) {
        status = ReadByte(m_pStatus.get(), EC_COMMAND_READ);
        if (bit6 && (status & 0x40)) {
            Log(LOG_LEVEL_ERROR, name, "Check EC status bit6,register 0xCF=0x%x\n", status);
            return 1;
        }
        // Bit 0 must be set and bit 5 clear at the same time. 0x41 & 0x21 gives 0x01 and ends the
        // wait; 0x21 means the start bit is still up, and 0x00 that completion has not been
        // reported, so both keep polling.
        if (!bit6 && (status & 0x21) == 0x01) {
            Log(LOG_LEVEL_ERROR, name, "Check EC status bit5, register 0xCF=0x%x\n", status);
            return 1;
        }
        DelayMs(1);
    }
    Log(LOG_LEVEL_ERROR, name, "Check EC Status Regitser Value is 0x%x\n", status);
    return 0;
}

// Reads the status first and ORs in the start bit, so the other bits are written back as they were
// read. It must come last in a phase, once the protocol, address and any command or data registers
// are loaded.
void CECMaster::TroviStart() {
    const BYTE status = ReadByte(m_pStatus.get(), EC_COMMAND_READ);
    WriteByte(m_pStatus.get(), static_cast<BYTE>(status | kTroviStart), EC_COMMAND_WRITE);
}

// The unnamed last parameter is accepted but has no effect on this variant.
int CECMaster::EC_BlockOut_Trovi(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD) {
    return TroviTransfer(true, slave, type, address, data, nullptr, length);
}

int CECMaster::EC_BlockIn_Trovi(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD) {
    return TroviTransfer(false, slave, type, address, nullptr, buffer, length);
}

// Both directions send a command block and then poll the chip for its answer byte; a read adds a
// third phase that fetches the data. A timeout in the first two phases abandons the pass and sends
// the whole command again, while a bad answer or a failure in the read phase ends the transfer at
// once.
int CECMaster::TroviTransfer(bool writing, BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE* buffer,
                             BYTE length) {
    const char* name = writing ? "CECMaster::EC_BlockOut_Trovi" : "CECMaster::EC_BlockIn_Trovi";
    const char* dir = writing ? "BlockOut" : "BlockIn";
    if (!VariantFits(name, length)) return EC_TRANSFER_FAILED;
    BYTE block[kVariantBlock];
    VariantBlock(block, address, writing ? data : nullptr, length);
    for (int pass = 0; pass < kTroviPasses; ++pass) {
        // Unlike a phase timeout, a missing bit 6 is not retried: the transfer fails without using
        // the remaining passes.
        if (!CheckECStatus(1)) {
            Log(LOG_LEVEL_ERROR, name, "Check EC Status Regitser Value bit6 is not equal to 1\n");
            return EC_TRANSFER_FAILED;
        }
        WriteByte(m_pProtocol.get(), kTroviWriteBlock, EC_COMMAND_WRITE);
        WriteByte(m_pAddress.get(), slave, EC_COMMAND_WRITE);
        WriteByte(m_pCommand.get(), type, EC_COMMAND_WRITE);
        // A reading command sends only its address and length.
        m_pData->Write(block, writing ? length + 3u : 3u, EC_COMMAND_WRITE);
        TroviStart();
        if (!CheckECStatus(0)) continue;

        // A continue inside the receive loop would only advance the cycle, so this flag carries a
        // phase timeout out to the pass loop.
        bool passEnded = false;
        bool answered = false;
        BYTE answer = 0;
        // Bit 0 of the answer tells that the chip has finished the command. Until it is set the
        // byte is requested again, with two 1 ms delays per unsuccessful cycle. The command
        // register is left alone here, since this protocol needs just the slave address.
        for (int cycle = 0; cycle < kReceiveCycles; ++cycle) {
            WriteByte(m_pProtocol.get(), kTroviReceiveByte, EC_COMMAND_WRITE);
            WriteByte(m_pAddress.get(), slave, EC_COMMAND_WRITE);
            TroviStart();
            if (!CheckECStatus(0)) {
                passEnded = true;
                break;
            }
            DelayMs(1);
            answer = ReadByte(m_pData.get(), EC_COMMAND_READ);
            if (answer & 0x01) {
                answered = true;
                break;
            }
            DelayMs(1);
        }
        if (passEnded) continue;
        if (writing) {
            // Bit 0 set with bit 1 clear is success. 0x01 passes, while 0x03 is finished but
            // rejected, and an answer without bit 0 means the cycles ran out.
            if (answered && (answer & 0x03) == 0x01) return 0;
            Log(LOG_LEVEL_ERROR, name, "%s Get Receive Byte Fail, byRecive 0x%x is not equal to 0x01\n", dir, answer);
            return EC_TRANSFER_FAILED;
        }
        // A reading command goes on to the read whatever bit 1 says.
        if (!answered) {
            Log(LOG_LEVEL_ERROR, name, "%s Get Receive Byte Fail, byRecive 0x%x is not equal to 0x01\n", dir, answer);
            return EC_TRANSFER_FAILED;
        }
        WriteByte(m_pProtocol.get(), kTroviReadBlock, EC_COMMAND_WRITE);
        WriteByte(m_pAddress.get(), slave, EC_COMMAND_WRITE);
        WriteByte(m_pCommand.get(), kReadBack, EC_COMMAND_WRITE);
        TroviStart();
        if (!CheckECStatus(0)) {
            Log(LOG_LEVEL_ERROR, name, "Check EC Status Regitser Value bit5 is not equal to 0\n");
            return EC_TRANSFER_FAILED;
        }
        DelayMs(1);
        // The caller's buffer must have room for length bytes; it is written only here, so earlier
        // failures leave it untouched.
        m_pData->Read(buffer, length, EC_COMMAND_READ);
        return 0;
    }
    Log(LOG_LEVEL_ERROR, name, "%s Retry:%d Fail\n", dir, kTroviPasses);
    return EC_TRANSFER_FAILED;
}

// ---- VEX ----

bool CECMaster::HasVexRegisters(const char* name) {
    for (const auto& reg : m_vex)
        if (!reg) {
            Log(LOG_LEVEL_ERROR, name, "The EC configuration has no VEX master registers\n");
            return false;
        }
    return true;
}

// Returns 0 once bit 6 reads clear and leaves the last value read in *status, on timeout as well.
int CECMaster::EC_WaitMasterIdle(BYTE* status) {
    for (int read = 0; read < kVexIdleReads; ++read) {
        *status = ReadByte(m_vex[kVexControl].get(), EC_COMMAND_READ);
        if (!(*status & kVexBusy)) return 0;
        DelayMicroseconds(kVexIdlePauseUs);
    }
    Log(LOG_LEVEL_ERROR, "CECMaster::EC_WaitMasterIdle", "wait for the SMBus master idle fail\n");
    return EC_TRANSFER_FAILED;
}

// Prepares the master for a new phase. The mask 0x37 drops bits 3, 6 and 7, then bit 6 is written
// as 1: a control value of 0x88 becomes 0x40. Dropping bit 3 matters because VexStart only adds
// bits, so a bit 3 left from a read start would otherwise be carried into the next phase.
void CECMaster::VexArm() {
    const BYTE s = ReadByte(m_vex[kVexControl].get(), EC_COMMAND_READ);
    WriteByte(m_vex[kVexControl].get(), static_cast<BYTE>((s & 0x37) | kVexBusy), EC_COMMAND_WRITE);
    WriteByte(m_vex[kVex61].get(), 0x01, EC_COMMAND_WRITE);
    WriteByte(m_vex[kVex62].get(), 0x03, EC_COMMAND_WRITE);
}

// ORs the start bits into the current control value. The protocol, count, address and command
// registers have to be loaded before this call.
void CECMaster::VexStart(BYTE bits) {
    const BYTE s = ReadByte(m_vex[kVexControl].get(), EC_COMMAND_READ);
    WriteByte(m_vex[kVexControl].get(), static_cast<BYTE>(s | bits), EC_COMMAND_WRITE);
}

int CECMaster::EC_VEXBlockOut(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD) {
    return VexTransfer(true, slave, type, address, data, nullptr, length);
}

int CECMaster::EC_VEXBlockIn(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD) {
    return VexTransfer(false, slave, type, address, nullptr, buffer, length);
}

// Same sequence as the Trovi transfer, but each phase is armed with VexArm, sized through the
// count register and finished by an idle wait. The answer and the read data come from the receive
// register instead of the data register.
int CECMaster::VexTransfer(bool writing, BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE* buffer,
                           BYTE length) {
    const char* name = writing ? "CECMaster::EC_VEXBlockOut" : "CECMaster::EC_VEXBlockIn";
    const char* failed = writing ? "EC_VEXBlockOut Fail\n" : "EC_VEXBlockIn Fail\n";
    if (!HasVexRegisters(name) || !VariantFits(name, length)) return EC_TRANSFER_FAILED;
    BYTE block[kVariantBlock];
    VariantBlock(block, address, writing ? data : nullptr, length);
    BYTE status = 0;
    for (int pass = 0; pass < kVexPasses; ++pass) {
        // A master still busy here ends the transfer. A phase timeout below does lead to another
        // pass, but that pass begins with this wait, so the retry helps only if the busy bit
        // clears in the meantime.
        if (EC_WaitMasterIdle(&status) != 0) return EC_TRANSFER_FAILED;
        VexArm();
        WriteByte(m_pProtocol.get(), kVexWriteBlock, EC_COMMAND_WRITE);
        // The count covers the three header bytes: writing 16 data bytes gives 19, and a reading
        // command gives 3. The cast cannot truncate, as 61 + 3 is 64.
        WriteByte(m_pCount.get(), writing ? static_cast<BYTE>(length + 3) : BYTE{3}, EC_COMMAND_WRITE);
        WriteByte(m_pAddress.get(), slave, EC_COMMAND_WRITE);
        WriteByte(m_pCommand.get(), type, EC_COMMAND_WRITE);
        // The full 64 bytes are written whatever the length, so the zero padding replaces data
        // from an earlier transfer; the count register tells how many of them belong to the
        // command.
        m_pData->Write(block, kVariantBlock, EC_COMMAND_WRITE);
        VexStart(kVexStart);
        if (EC_WaitMasterIdle(&status) != 0) continue;

        bool passEnded = false;
        BYTE answer = 0;
        for (int cycle = 0; cycle < kReceiveCycles; ++cycle) {
            VexArm();
            WriteByte(m_pProtocol.get(), kVexReceiveByte, EC_COMMAND_WRITE);
            WriteByte(m_pCount.get(), 0x01, EC_COMMAND_WRITE);
            WriteByte(m_pAddress.get(), slave, EC_COMMAND_WRITE);
            VexStart(kVexStart);
            if (EC_WaitMasterIdle(&status) != 0) {
                passEnded = true;
                break;
            }
            answer = ReadByte(m_vex[kVexReceive].get(), EC_COMMAND_READ);
            // Leaves on bit 0 alone; bit 1 is judged after the loop. If the cycles run out, the
            // last answer has bit 0 clear and fails that same test.
            if (answer & 0x01) break;
            DelayMs(1);
        }
        if (passEnded) continue;
        // Applies to both directions, so an answer of 0x03 also stops a read here, whereas the
        // Trovi read goes on with it.
        if ((answer & 0x03) != 0x01) {
            Log(LOG_LEVEL_ERROR, name,
                writing ? "BlockOut Get Receive Byte Fail, byRecive 0x%x is not equal to 0x01\n"
                        : "BlockIn Get Receive Byte Fail, byRecive 0x%x is not equal to 0x1\n",
                answer);
            return EC_TRANSFER_FAILED;
        }
        if (writing) return 0;
        VexArm();
        WriteByte(m_pProtocol.get(), kVexReadBlock, EC_COMMAND_WRITE);
        WriteByte(m_pCount.get(), length, EC_COMMAND_WRITE);
        WriteByte(m_pAddress.get(), slave, EC_COMMAND_WRITE);
        WriteByte(m_pCommand.get(), kReadBack, EC_COMMAND_WRITE);
        VexStart(kVexReadStart);
        // A failure in this phase is final; the command is not sent again even if passes remain.
        if (EC_WaitMasterIdle(&status) != 0) {
            Log(LOG_LEVEL_ERROR, name, failed);
            return EC_TRANSFER_FAILED;
        }
        DelayMs(1);
        // Bytes are handed over as received, starting with the first one; nothing is skipped or
        // checked against length.
        m_vex[kVexReceive]->Read(buffer, length, EC_COMMAND_READ);
        return 0;
    }
    Log(LOG_LEVEL_ERROR, name, failed);
    return EC_TRANSFER_FAILED;
}

// ---- Ozen ----

bool CECMaster::HasOzenRegisters(const char* name) {
    for (const auto& reg : m_ozen)
        if (!reg) {
            Log(LOG_LEVEL_ERROR, name, "The EC configuration has no Ozen master registers\n");
            return false;
        }
    return true;
}

// The done bit is tested before the error bit, so a status of 0xC0 counts as complete. An error
// bit alone, as in 0x40, stops the poll at once instead of using up the remaining reads.
int CECMaster::EC_OzenWaitForI2CComplete(BYTE readCommand) {
    const char* name = "CECMaster::EC_OzenWaitForI2CComplete";
    BYTE status = 0;
    for (int read = 0; read < kStatusReads; ++read) {
        status = ReadByte(m_pStatus.get(), readCommand);
        if (status & kOzenDone) return 0;
        if (status & kOzenError) {
            Log(LOG_LEVEL_ERROR, name, "Check EC Status Regitser Value is %#X, the status is error\n", status);
            break;
        }
        DelayMs(1);
    }
    Log(LOG_LEVEL_ERROR, name, "EC_OzenI2CWrite Check Status 0x%x is not equal to ((Status & 0x80) == 0x80)\n",
        status);
    return EC_TRANSFER_FAILED;
}

// Common failure exit of the three transfers. The retry count is logged as 0 because they make a
// single pass.
int CECMaster::OzenFailed(const char* operation) {
    const std::string name = std::string("CECMaster::") + operation;
    Log(LOG_LEVEL_ERROR, name.c_str(), "%s Retry:%d Fail\n", operation, 0);
    Log(LOG_LEVEL_ERROR, name.c_str(), "%s Fail\n", operation);
    return EC_TRANSFER_FAILED;
}

// Loads address, lengths and data, then writes the start code last, since that code sets the
// transfer going with whatever the registers hold. The setup registers go through
// CompareWriteECRegister, which is given both the write and the read command; the start code is a
// plain write.
int CECMaster::EC_OzenI2CWrite(BYTE slave, const BYTE* data, BYTE length, DWORD) {
    if (!HasOzenRegisters("CECMaster::EC_OzenI2CWrite")) return EC_TRANSFER_FAILED;
    BYTE staging[kOzenStaging] = {};
    if (data) std::memcpy(staging, data, length);
    const BYTE none = 0;
    ChannelWrite();
    m_pAddress->CompareWriteECRegister(&slave, 1, kOzenWrite, kOzenRead);
    m_ozen[kOzenWriteLength]->CompareWriteECRegister(&length, 1, kOzenWrite, kOzenRead);
    // A pure write expects nothing back, so the read length is set to 0 rather than left at the
    // value of an earlier transfer.
    m_ozen[kOzenReadLength]->CompareWriteECRegister(&none, 1, kOzenWrite, kOzenRead);
    m_pData->CompareWriteECRegister(staging, length, kOzenWrite, kOzenRead);
    WriteByte(m_pStatus.get(), kOzenStartWrite, kOzenWrite);
    if (EC_OzenWaitForI2CComplete(kOzenRead) != 0) return OzenFailed("EC_OzenI2CWrite");
    return 0;
}

int CECMaster::EC_OzenI2CRead(BYTE slave, BYTE* buffer, BYTE length, DWORD) {
    if (!HasOzenRegisters("CECMaster::EC_OzenI2CRead")) return EC_TRANSFER_FAILED;
    const BYTE zeros[kOzenStaging] = {};
    ChannelWrite();
    WriteByte(m_pAddress.get(), slave, kOzenWrite);
    WriteByte(m_ozen[kOzenReadLength].get(), length, kOzenWrite);
    // Clears the part of the receive area about to be used, before the start code, so bytes of a
    // previous transfer do not remain there.
    m_ozen[kOzenReceive]->Write(zeros, length, kOzenWrite);
    WriteByte(m_pStatus.get(), kOzenStartRead, kOzenWrite);
    if (EC_OzenWaitForI2CComplete(kOzenRead) != 0) return OzenFailed("EC_OzenI2CRead");
    m_ozen[kOzenReceive]->Read(buffer, length, kOzenRead);
    return 0;
}

// Sends and receives under one start code, so both lengths must be in place before it is written.
// The two lengths are independent, and the received bytes are read only after the wait reports
// completion.
int CECMaster::EC_OzenI2CWriteToRead(BYTE slave, const BYTE* writeData, BYTE writeLength, BYTE* readBuffer,
                                     BYTE readLength, DWORD) {
    if (!HasOzenRegisters("CECMaster::EC_OzenI2CWriteToRead")) return EC_TRANSFER_FAILED;
    BYTE staging[kOzenStaging] = {};
    if (writeData) std::memcpy(staging, writeData, writeLength);
    ChannelWrite();
    WriteByte(m_pAddress.get(), slave, kOzenWrite);
    WriteByte(m_ozen[kOzenWriteLength].get(), writeLength, kOzenWrite);
    WriteByte(m_ozen[kOzenReadLength].get(), readLength, kOzenWrite);
    m_pData->Write(staging, writeLength, kOzenWrite);
    WriteByte(m_pStatus.get(), kOzenStartWriteToRead, kOzenWrite);
    if (EC_OzenWaitForI2CComplete(kOzenRead) != 0) return OzenFailed("EC_OzenI2CWriteToRead");
    m_ozen[kOzenReceive]->Read(readBuffer, readLength, kOzenRead);
    return 0;
}

// Passes the result of WriteCmd3 through unchanged and uses neither the m_ozen registers nor the
// completion wait.
int CECMaster::EC_OzenCmd3Write(BYTE x, BYTE y, BYTE z, BYTE command) { return m_pData->WriteCmd3(x, y, z, command); }

// ---- PCH ----

int CECMaster::PchI2CBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    return Pch(KovTpx_I2CBlockWrite(slave, command, offset, data, length, param));
}

int CECMaster::PchI2CBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    return Pch(KovTpx_I2CBlockRead(slave, command, offset, buffer, length, param));
}

// Not a block transfer, but its driver result follows the same convention; the value itself is
// returned through output.
int CECMaster::ReadPciBaseAddress(BYTE bus, BYTE device, BYTE function, DWORD param1, DWORD param2, BYTE* output) {
    return Pch(KovTpx_ReadPciBaseAddress(bus, device, function, param1, param2, output));
}

int CECMaster::PchSmbusBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length,
                                  DWORD param) {
    return Pch(KovTpx_SmbusBlockWrite(slave, command, offset, data, length, param));
}

int CECMaster::PchSmbusBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    return Pch(KovTpx_SmbusBlockRead(slave, command, offset, buffer, length, param));
}

int CECMaster::PchSmbusMemBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length,
                                     DWORD param) {
    return Pch(KovTpx_SmbusMemBlockWrite(slave, command, offset, data, length, param));
}

int CECMaster::PchSmbusMemBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length,
                                    DWORD param) {
    return Pch(KovTpx_SmbusMemBlockRead(slave, command, offset, buffer, length, param));
}
