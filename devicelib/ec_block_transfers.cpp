// The block transfers of CECMaster and the steps they share.
#include <algorithm>
#include <cstring>

#include "devicelib/ec_master.h"
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "platform/clock.h"

namespace {

template <class... A>
void Log(int level, const char* name, const char* format, const A&... args) {
    CMsg::GetInstance()->PrintLog(level, name, format, args...);
}

// SMBus host protocols of the master.
constexpr BYTE kWriteBlock = 0x0A;
constexpr BYTE kReceiveByte = 0x05;
constexpr BYTE kReadBlock = 0x0B;
// The chip's command that fetches a reading command's bytes.
constexpr BYTE kReadBack = 0x80;
// The chip's reset commands: the transfer does not wait for their answer.
constexpr BYTE kResetToRom = 0x02;
// Same value as kReceiveByte, but the two do not clash: this one goes to the command register,
// kReceiveByte to the protocol register.
constexpr BYTE kResetToFlash = 0x05;
// The IC status read, whose write block the platform pair sends short.
constexpr BYTE kIcStatus = 0x3A;

// Counts status reads, not milliseconds. With 1 ms between reads, 500 of them span about half a
// second plus the time of the reads.
constexpr int kStatusBudget = 500;
constexpr int kProtocolReads = 500;
// Polls for one step of the platform pair. At 5 ms apart, 20 reads have 19 pauses, about 95 ms in
// all.
constexpr int kPlatformPolls = 20;
constexpr int kStandardPasses = 4;
constexpr int kOtherPasses = 5;
constexpr DWORD kDataRegisters = 32;
// Room for the three header bytes and five data bytes.
constexpr DWORD kShortDataRegisters = 8;
// Three header bytes and the data fill the 32 data registers.
constexpr BYTE kMaxWriteData = 29;
constexpr DWORD kResetPauseMs = 1000;

// Platform steps.
constexpr DWORD kPlatformCmdPort = 0x66;
constexpr DWORD kPlatformDataPort = 0x62;
constexpr BYTE kPlatformCommand = 0x45;
constexpr BYTE kPlatformEnter = 0x22;
constexpr BYTE kPlatformLeave = 0x23;
constexpr DWORD kPlatformFlagByte = 0xFE0B0888;
// The exact status value the platform pair waits for in place of m_StatusCheck; sub-type 9 waits
// for 0 instead.
constexpr BYTE kPlatformDone = 0x80;

// Upper bound on receive cycles for one call, never below 4000: 30000 gives 4000, 40010 gives 4001
// and 60000 gives 6000.
DWORD ReceiveCycles(DWORD timeoutMs) { return timeoutMs < 40010 ? 4000 : timeoutMs / 10; }

// The write block: address low and high, the length, then the data (or
// zeros).
void BuildBlock(BYTE (&block)[kDataRegisters], WORD address, const BYTE* data, BYTE length) {
    // Zeros first, so that unused registers get a defined value and no stack bytes. Address 0x1234
    // with length 16 starts 34 12 10 in hex, then the data. A read passes no data and sends the
    // header followed by zeros.
    std::fill(std::begin(block), std::end(block), 0);
    block[0] = LOBYTE(address);
    block[1] = HIBYTE(address);
    block[2] = length;
    if (data) std::memcpy(block + 3, data, std::min<std::size_t>(length, kMaxWriteData));
}

// What a transfer's name reads as in the texts: "BlockOut" or "BlockIn".
const char* Direction(bool writing) { return writing ? "BlockOut" : "BlockIn"; }

}  // namespace

// ---- Steps ----

void CECMaster::FlagWrite(BYTE when) {
    // `when` is the configuration switch for one point of the transfer, and 0 turns that point
    // off. Sub-type 0 writes one or two command and data port pairs, sub-type 1 writes one memory
    // byte, and other sub-types write nothing.
    if (!when) return;
    if (m_SubType == 0) {
        m_portWriter->WritePort(m_CmdPortAddr, static_cast<BYTE>(m_CmdPortValue1));
        m_portWriter->WritePort(m_DataPortAddr, static_cast<BYTE>(m_DataPortValue1));
        // A zero second command value means that just one pair is configured, so its data value is
        // not written either.
        if (m_CmdPortValue2 != 0) {
            m_portWriter->WritePort(m_CmdPortAddr, static_cast<BYTE>(m_CmdPortValue2));
            m_portWriter->WritePort(m_DataPortAddr, static_cast<BYTE>(m_DataPortValue2));
        }
    } else if (m_SubType == 1 && m_MemoryAddr1 != 0) {
        m_portWriter->WriteMemoryByte(m_MemoryAddr1, static_cast<BYTE>(m_MemoryValue1));
    }
}

// Needs both the switch and the register object, so a master without a channel register can still
// run each transfer. The transfers repeat it at the start of each phase, before they set up the
// master's registers.
void CECMaster::ChannelWrite() {
    if (m_channelEnable && m_pChannel) m_pChannel->Write(&m_channelValue, 1, EC_COMMAND_WRITE);
}

// The aligned pair has its own access width; the standard, "3" and platform pairs share the plain
// access and differ in their steps alone.
void CECMaster::Put(Pair pair, CECReg* reg, const BYTE* bytes, DWORD length) {
    if (pair == Pair::Aligned)
        reg->Write64Align(bytes, length);
    else
        reg->Write(bytes, length, EC_COMMAND_WRITE);
}

BYTE CECMaster::Get(Pair pair, CECReg* reg) {
    BYTE value = 0;
    // `value` starts at 0, which the receive loops read as "no answer yet".
    GetBlock(pair, reg, &value, 1);
    return value;
}

void CECMaster::GetBlock(Pair pair, CECReg* reg, BYTE* buffer, DWORD length) {
    if (pair == Pair::Aligned)
        reg->Read64Align(buffer, length);
    else
        reg->Read(buffer, length, EC_COMMAND_READ);
}

// Offset 0 means that no status offset is configured, so it must not count as a match even when
// the address offset is 0 too.
bool CECMaster::StatusFromAddress() const {
    return m_ReadStatusRegOffset != 0 && m_ReadStatusRegOffset == m_AddressOffset;
}

// Waits for the protocol register to read 0 and returns 1 as soon as it does. It reads up to 500
// times with 499 pauses of 1 ms, then logs the last value and returns 0. A transfer that gets 0
// here ends without another pass.
int CECMaster::CheckECProtocol() {
    BYTE value = 0;
    for (int read = 1; read <= kProtocolReads; ++read) {
        m_pProtocol->Read(&value, 1, EC_COMMAND_READ);
        if (value == 0) return 1;
        if (read < kProtocolReads) DelayMs(1);
    }
    Log(LOG_LEVEL_ERROR, "CECMaster::CheckECProtocol", "Check EC Protocol Regitser Value is 0x%x\n", value);
    return 0;
}

// The same wait through aligned reads. EC_InitDevice also calls it once, before any transfer, when
// the configuration asks for alignment.
int CECMaster::CheckECProtocol64Align() {
    BYTE value = 0;
    for (int read = 1; read <= kProtocolReads; ++read) {
        m_pProtocol->Read64Align(&value, 1);
        if (value == 0) return 1;
        if (read < kProtocolReads) DelayMs(1);
    }
    Log(LOG_LEVEL_ERROR, "CECMaster::CheckECProtocol64Align", "Check EC Protocol Regitser Value is 0x%x\n", value);
    return 0;
}

int CECMaster::CheckProtocol(Pair pair) { return pair == Pair::Aligned ? CheckECProtocol64Align() : CheckECProtocol(); }

// Split into two halves because the later phases put ChannelWrite between them, ports before it
// and memory after it. The first phase runs both halves at once.
void CECMaster::PlatformPreStep(bool ports, bool memory) {
    if (ports && m_SubType == 1) {
        // The command port is written before the data port, here and in PlatformPostStep. Each
        // enter value sent here is followed by the leave value once the registers are set.
        m_portWriter->WritePort(kPlatformCmdPort, kPlatformCommand);
        m_portWriter->WritePort(kPlatformDataPort, kPlatformEnter);
    }
    if (!memory) return;
    // The byte depends on the sub-type: 6 writes 0, 15 writes 2 and 19 writes 1. Other sub-types
    // leave the memory untouched.
    if (m_SubType == 6) m_portWriter->WriteMemoryByte(kPlatformFlagByte, 0);
    if (m_SubType == 15) m_portWriter->WriteMemoryByte(kPlatformFlagByte, 2);
    if (m_SubType == 19) m_portWriter->WriteMemoryByte(kPlatformFlagByte, 1);
}

// Belongs after the last register write of a phase and before its poll. It closes what
// PlatformPreStep opened with `ports` set, and like it acts for sub-type 1 only.
void CECMaster::PlatformPostStep() {
    if (m_SubType != 1) return;
    m_portWriter->WritePort(kPlatformCmdPort, kPlatformCommand);
    m_portWriter->WritePort(kPlatformDataPort, kPlatformLeave);
}

// A write's data must fit the 32 data registers after the three header
// bytes, and an aligned read the aligned buffer: the registers would
// otherwise take bytes from past the caller's block, and the buffer would
// overrun.
bool CECMaster::Fits(const char* name, Pair pair, BYTE length, bool writing) {
    // 29 data bytes and 3 header bytes make exactly 32, so a write of 29 passes and one of 30 is
    // refused. Reads are not held to this limit, because their length is sent as a number and
    // brings no data along.
    bool fits = !writing || length <= kMaxWriteData;
    // Only a memory-backed data register has the aligned buffer to ask about; for another register
    // type the cast gives null and the length passes.
    if (fits && pair == Pair::Aligned && !writing)
        if (auto* mem = dynamic_cast<CMemReg*>(m_pData.get())) fits = mem->AlignedFits(length);
    if (!fits) Log(LOG_LEVEL_ERROR, name, "Block Length %d does not fit the data registers\n", length);
    return fits;
}

// ---- A status poll ----

// Reads the status until it equals `done`, each read taking one of *left,
// with `pause` between reads; false when *left ran out first.
template <class Pause>
static bool PollStatus(CECReg* source, bool aligned, DWORD done, int* left, BYTE* last, Pause pause) {
    // The count is the caller's and is changed in place, so several polls can draw on one budget.
    // Entered with 0 left, it returns false without a read and *last keeps its earlier value. The
    // match is on the whole byte, not on single bits.
    while (*left > 0) {
        --*left;
        if (aligned)
            source->Read64Align(last, 1);
        else
            source->Read(last, 1, EC_COMMAND_READ);
        if (*last == done) return true;
        // No pause after the final read, since nothing would be read after it.
        if (*left > 0) pause();
    }
    return false;
}

// ---- The standard pair ----

int CECMaster::EC_BlockOut(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return StandardTransfer("CECMaster::EC_BlockOut", true, slave, type, address, data, nullptr, length, timeoutMs);
}

int CECMaster::EC_BlockIn(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return StandardTransfer("CECMaster::EC_BlockIn", false, slave, type, address, nullptr, buffer, length, timeoutMs);
}

// Runs a transfer in up to three phases: send the block, poll for the chip's answer byte and, for
// a read, fetch the bytes. Just one of `data` and `buffer` is set, as `writing` tells. A status
// timeout in the first two phases starts a new pass, up to four; a protocol failure, a bad answer
// or a timeout in the fetch ends the call at once.
int CECMaster::StandardTransfer(const char* name, bool writing, BYTE slave, BYTE type, WORD address,
                                const BYTE* data, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    const Pair pair = Pair::Standard;
    if (!Fits(name, pair, length, writing)) return EC_TRANSFER_FAILED;
    const char* dir = Direction(writing);
    // Set once, outside the pass loop: a new pass goes on with the cycles the earlier ones left.
    DWORD cycles = ReceiveCycles(timeoutMs);
    BYTE block[kDataRegisters];
    BuildBlock(block, address, writing ? data : nullptr, length);
    const DWORD dataRegisters = m_EC8byteData ? kShortDataRegisters : kDataRegisters;
    // Some configurations report status in the address register. Polls read `source`, while the
    // clearing writes below still go to the status register.
    CECReg* source = StatusFromAddress() ? m_pAddress.get() : m_pStatus.get();
    auto pause = [this] { DelayMs(1); };
    // The receive and fetch phases may use another slave address than the write block; the sum
    // wraps at 8 bits.
    const BYTE receiveAddress = static_cast<BYTE>(slave + m_SlaveAddrOffset);
    BYTE status = 0;
    BYTE answer = 0;
    // Needs no end condition, because on the last pass each path returns.
    for (int pass = 1;; ++pass) {
        const bool lastPass = pass == kStandardPasses;
        FlagWrite(m_WriteFlagAtBegin);
        ChannelWrite();
        // A write sets the command before the count, a read the count before the command. The
        // count covers the header: a write of 16 bytes sends 19, a read sends just the 3 header
        // bytes.
        if (writing) {
            Put(pair, m_pCommand.get(), type);
            Put(pair, m_pCount.get(), static_cast<BYTE>(length + 3));
        } else {
            Put(pair, m_pCount.get(), 3);
            Put(pair, m_pCommand.get(), type);
        }
        Put(pair, m_pData.get(), block, dataRegisters);
        Put(pair, m_pAddress.get(), slave);
        // The status is cleared before the protocol is written, so that the poll does not match a
        // value left by the previous step. With the switch off, neither register is written and
        // the protocol is not checked.
        if (m_ClearStatusAndSetProtocolWriteBlock) {
            Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pProtocol.get(), kWriteBlock);
            if (!CheckECProtocol()) return ProtocolFailed(name);
        }
        FlagWrite(m_WriteFlagBeforeCheckStatus);
        // Gives the chip a second for the reset before the first status read.
        if (writing && type == kResetToRom) DelayMs(kResetPauseMs);
        int budget = kStatusBudget;
        if (!PollStatus(source, false, m_StatusCheck, &budget, &status, pause)) {
            // Starts the whole pass again, block included, and not just the poll.
            if (!lastPass) continue;
            return Failed(name, "%s Write Block Check Status 0x%x is not equal to 0x%x\n", dir, status);
        }
        // Tested after the poll, so a reset counts as done once the master has sent it. A chip in
        // reset would not give the answer byte that the receive phase waits for. A read with the
        // same type value goes on as normal.
        if (writing && (type == kResetToRom || type == kResetToFlash)) return ResetReturn(name, type);

        // The receive phase: all its cycles share one budget.
        int receive = kStatusBudget;
        bool timedOut = false, answered = false;
        while (cycles > 0) {
            --cycles;
            FlagWrite(m_WriteFlagAtGetReceviceBytes);
            ChannelWrite();
            // The configuration chooses which register is zeroed before the next receive. Offset 0
            // means none is named, and then it is the status register.
            if (m_WriteECRegOffsetAtGetReceviceBytes != 0 && m_WriteECRegOffsetAtGetReceviceBytes == m_DataOffset)
                Put(pair, m_pData.get(), 0);
            else
                Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pCount.get(), static_cast<BYTE>(m_BlockCountAtGetReceviceBytes));
            Put(pair, m_pAddress.get(), receiveAddress);
            if (m_SetProtocolReceiveBlock) {
                Put(pair, m_pProtocol.get(), kReceiveByte);
                if (!CheckECProtocol()) return ProtocolFailed(name);
            }
            FlagWrite(m_WriteFlagBeforeCheckStatus);
            // Each cycle takes at least one read from `receive`, so a chip that keeps answering
            // without bit 0 uses it up as well and ends here as a timeout.
            if (!PollStatus(source, false, m_StatusCheck, &receive, &status, pause)) {
                timedOut = true;
                break;
            }
            answer = Get(pair, m_pData.get());
            // Bit 0 says that the chip has finished, and bit 1 must then be clear. 0x01 and 0x05
            // succeed, 0x03 ends the loop and fails below, while 0x00 and 0x02 lead to another
            // cycle.
            if (answer & 0x01) {
                answered = true;
                break;
            }
            DelayMs(1);
        }
        if (timedOut) {
            if (!lastPass) continue;
            return Failed(name, "%s Receive Block Check Status 0x%x is not equal to 0x%x\n", dir, status);
        }
        // Also covers running out of cycles, where `answer` still holds the last byte read. No new
        // pass follows.
        if (!answered || (answer & 0x03) != 0x01) return AnswerFailed(name, writing, answer);
        if (writing) return 0;

        // Reads only: the chip has accepted the request, and its bytes are now fetched with
        // kReadBack and the caller's length as the count.
        FlagWrite(m_WriteFlagAfterGetReceviceBytes);
        ChannelWrite();
        Put(pair, m_pCommand.get(), kReadBack);
        Put(pair, m_pCount.get(), length);
        Put(pair, m_pAddress.get(), receiveAddress);
        if (m_ClearStatusAndSetProtocolReadBlock) {
            Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pProtocol.get(), kReadBlock);
            if (!CheckECProtocol()) return ProtocolFailed(name);
        }
        FlagWrite(m_WriteFlagBeforeCheckStatus);
        int readBudget = kStatusBudget;
        // Fails at once even with passes left, unlike the two polls before it.
        if (!PollStatus(source, false, m_StatusCheck, &readBudget, &status, pause))
            return Failed(name, "%s Read Block Check Status 0x%x is not equal to 0x%x\n", dir, status);
        DelayMs(1);
        // `buffer` is first touched here, so a failed read leaves it as it was.
        GetBlock(pair, m_pData.get(), buffer, length);
        return 0;
    }
}

// ---- The aligned and "3" pairs: one budget for the whole call ----

int CECMaster::EC_BlockOut64Align(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length,
                                  DWORD timeoutMs) {
    return SharedBudgetTransfer(Pair::Aligned, "CECMaster::EC_BlockOut64Align", true, slave, type, address, data,
                                nullptr, length, timeoutMs);
}

int CECMaster::EC_BlockIn64Align(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return SharedBudgetTransfer(Pair::Aligned, "CECMaster::EC_BlockIn64Align", false, slave, type, address, nullptr,
                                buffer, length, timeoutMs);
}

int CECMaster::EC_BlockOut3(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return SharedBudgetTransfer(Pair::Three, "CECMaster::EC_BlockOut3", true, slave, type, address, data, nullptr,
                                length, timeoutMs);
}

int CECMaster::EC_BlockIn3(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return SharedBudgetTransfer(Pair::Three, "CECMaster::EC_BlockIn3", false, slave, type, address, nullptr, buffer,
                                length, timeoutMs);
}

// Follows the same phases as StandardTransfer with other limits: up to five passes, and one status
// budget for the whole call. The protocol register is checked in each phase, whether or not the
// phase wrote it. `pair` selects plain or aligned access.
int CECMaster::SharedBudgetTransfer(Pair pair, const char* name, bool writing, BYTE slave, BYTE type, WORD address,
                                    const BYTE* data, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    if (!Fits(name, pair, length, writing)) return EC_TRANSFER_FAILED;
    const bool aligned = pair == Pair::Aligned;
    // The aligned pair writes no flags.
    auto flag = [&](BYTE when) {
        if (!aligned) FlagWrite(when);
    };
    const char* dir = Direction(writing);
    DWORD cycles = ReceiveCycles(timeoutMs);
    BYTE block[kDataRegisters];
    BuildBlock(block, address, writing ? data : nullptr, length);
    CECReg* source = StatusFromAddress() ? m_pAddress.get() : m_pStatus.get();
    auto busy = [this] { DelayMs(1); };
    auto sleep = [] { Sleep(1); };
    const BYTE receiveAddress = static_cast<BYTE>(slave + m_SlaveAddrOffset);
    // Not refilled between phases or passes. If the write block takes 120 reads, 380 are left for
    // the answer and the fetch. A poll returns false only when nothing is left, and later polls
    // then return without reading.
    int budget = kStatusBudget;  // for the whole call
    BYTE status = 0;
    BYTE answer = 0;
    for (int pass = 1;; ++pass) {
        const bool lastPass = pass == kOtherPasses;
        flag(m_WriteFlagAtBegin);
        ChannelWrite();
        // Same order and counts as in the standard pair: command first for a write, count first
        // for a read.
        if (writing) {
            Put(pair, m_pCommand.get(), type);
            Put(pair, m_pCount.get(), static_cast<BYTE>(length + 3));
        } else {
            Put(pair, m_pCount.get(), 3);
            Put(pair, m_pCommand.get(), type);
        }
        Put(pair, m_pData.get(), block, kDataRegisters);
        Put(pair, m_pAddress.get(), slave);
        if (m_ClearStatusAndSetProtocolWriteBlock) {
            Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pProtocol.get(), kWriteBlock);
        }
        if (!CheckProtocol(pair)) return ProtocolFailed(name);
        flag(m_WriteFlagBeforeCheckStatus);
        if (writing && type == kResetToRom) DelayMs(kResetPauseMs);
        // A write waits with Sleep, which gives up the processor; a read waits with DelayMs.
        // `pause` is a template parameter, so each choice needs its own call.
        const bool done = writing ? PollStatus(source, aligned, m_StatusCheck, &budget, &status, sleep)
                                  : PollStatus(source, aligned, m_StatusCheck, &budget, &status, busy);
        if (!done) {
            if (!lastPass) continue;
            return Failed(name, "%s Write Block Check Status 0x%x is not equal to 0x%x\n", dir, status);
        }
        if (writing && (type == kResetToRom || type == kResetToFlash)) return ResetReturn(name, type);

        bool timedOut = false, answered = false;
        while (cycles > 0) {
            --cycles;
            flag(m_WriteFlagAtGetReceviceBytes);
            ChannelWrite();
            if (m_WriteECRegOffsetAtGetReceviceBytes != 0 && m_WriteECRegOffsetAtGetReceviceBytes == m_DataOffset)
                Put(pair, m_pData.get(), 0);
            else
                Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pCount.get(), static_cast<BYTE>(m_BlockCountAtGetReceviceBytes));
            Put(pair, m_pAddress.get(), receiveAddress);
            if (m_SetProtocolReceiveBlock) Put(pair, m_pProtocol.get(), kReceiveByte);
            // Comes before the flag write and the poll, so no status is read until the protocol
            // register has returned to 0.
            if (!CheckProtocol(pair)) return ProtocolFailed(name);
            flag(m_WriteFlagBeforeCheckStatus);
            if (!PollStatus(source, aligned, m_StatusCheck, &budget, &status, busy)) {
                timedOut = true;
                break;
            }
            answer = Get(pair, m_pData.get());
            // Same test as in the standard pair: bit 0 ends the loop, and bit 1 decides below
            // whether the answer is good.
            if (answer & 0x01) {
                answered = true;
                break;
            }
            DelayMs(1);
        }
        if (timedOut) {
            if (!lastPass) continue;
            return Failed(name, "%s Receive Block Check Status 0x%x is not equal to 0x%x\n", dir, status);
        }
        if (!answered || (answer & 0x03) != 0x01) return AnswerFailed(name, writing, answer);
        if (writing) return 0;

        flag(m_WriteFlagAfterGetReceviceBytes);
        ChannelWrite();
        Put(pair, m_pCommand.get(), kReadBack);
        Put(pair, m_pCount.get(), length);
        Put(pair, m_pAddress.get(), receiveAddress);
        if (m_ClearStatusAndSetProtocolReadBlock) {
            Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pProtocol.get(), kReadBlock);
        }
        if (!CheckProtocol(pair)) return ProtocolFailed(name);
        flag(m_WriteFlagBeforeCheckStatus);
        // Draws on what the earlier phases left of the shared budget, and a timeout here is final.
        if (!PollStatus(source, aligned, m_StatusCheck, &budget, &status, busy))
            return Failed(name, "%s Read Block Check Status 0x%x is not equal to 0x%x\n", dir, status);
        DelayMs(2);
        GetBlock(pair, m_pData.get(), buffer, length);
        return 0;
    }
}

// ---- The platform pair ----

int CECMaster::EC_BlockOut2(BYTE slave, BYTE type, WORD address, const BYTE* data, BYTE length, DWORD timeoutMs) {
    return PlatformTransfer("CECMaster::EC_BlockOut2", true, slave, type, address, data, nullptr, length, timeoutMs);
}

int CECMaster::EC_BlockIn2(BYTE slave, BYTE type, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    return PlatformTransfer("CECMaster::EC_BlockIn2", false, slave, type, address, nullptr, buffer, length,
                            timeoutMs);
}

// Works like the other transfers but wraps each phase in the platform steps and gives each poll 20
// fresh reads. It never checks the protocol register and relies on the status and fixed delays. Up
// to five passes are made after timeouts in the first two phases.
int CECMaster::PlatformTransfer(const char* name, bool writing, BYTE slave, BYTE type, WORD address,
                                const BYTE* data, BYTE* buffer, BYTE length, DWORD timeoutMs) {
    const Pair pair = Pair::Platform;
    if (!Fits(name, pair, length, writing)) return EC_TRANSFER_FAILED;
    const char* dir = Direction(writing);
    // Sub-type 9's master runs from its address register and clears it when
    // done; it has no protocol to write and no status to clear.
    const bool nine = m_SubType == 9;
    const DWORD done = nine ? 0 : kPlatformDone;
    CECReg* source = nine ? m_pAddress.get() : m_pStatus.get();
    // The +1 is fixed for sub-type 9; m_SlaveAddrOffset plays no part in this pair.
    const BYTE readAddress = static_cast<BYTE>(nine ? slave + 1 : slave);
    DWORD cycles = ReceiveCycles(timeoutMs);
    BYTE block[kDataRegisters];
    BuildBlock(block, address, writing ? data : nullptr, length);
    auto every5 = [this] { DelayMs(5); };
    auto sleep5 = [] { Sleep(5); };
    auto every10 = [this] { DelayMs(10); };
    BYTE status = 0;
    BYTE answer = 0;
    for (int pass = 1;; ++pass) {
        const bool lastPass = pass == kOtherPasses;
        PlatformPreStep(true, true);
        ChannelWrite();
        if (writing) {
            Put(pair, m_pCommand.get(), type);
            Put(pair, m_pCount.get(), static_cast<BYTE>(length + 3));
        } else {
            // Unlike the other pairs, a read counts the requested length as well: 16 bytes give 23
            // - 4, that is 19. The IC status read sends 3 whatever its length.
            Put(pair, m_pCount.get(), static_cast<BYTE>(type == kIcStatus ? 3 : length + 3));
            Put(pair, m_pCommand.get(), type);
        }
        Put(pair, m_pData.get(), block, kDataRegisters);
        Put(pair, m_pAddress.get(), slave);
        // Sub-type 9 skips this, since the address write just above is what starts it.
        if (!nine && m_ClearStatusAndSetProtocolWriteBlock) {
            Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pProtocol.get(), kWriteBlock);
        }
        PlatformPostStep();
        if (writing && type == kResetToRom) DelayMs(kResetPauseMs);
        // Refilled before each poll, so a slow phase takes nothing from the next one.
        int polls = kPlatformPolls;
        const bool written = writing ? PollStatus(source, false, done, &polls, &status, sleep5)
                                     : PollStatus(source, false, done, &polls, &status, every5);
        if (!written) {
            if (!lastPass) continue;
            return Failed(name, "%s Write Block Check Status 0x%x is not equal to 0x%x\n", dir, status, done);
        }
        DelayMs(5);
        if (writing && (type == kResetToRom || type == kResetToFlash)) return ResetReturn(name, type);

        bool timedOut = false, answered = false;
        while (cycles > 0) {
            --cycles;
            // Ports first, then the channel, then the memory byte. The first phase differs: there
            // both halves come before the channel.
            PlatformPreStep(true, false);
            ChannelWrite();
            PlatformPreStep(false, true);
            // Sub-type 9 zeroes the data register and sends count 0; the others zero the status
            // and ask for one byte.
            Put(pair, nine ? m_pData.get() : m_pStatus.get(), 0);
            Put(pair, m_pCount.get(), nine ? 0 : 1);
            Put(pair, m_pAddress.get(), readAddress);
            if (!nine) {
                // Written whatever m_SetProtocolReceiveBlock says, and followed by 10 ms before
                // the platform step is closed.
                Put(pair, m_pProtocol.get(), kReceiveByte);
                DelayMs(10);
            }
            PlatformPostStep();
            polls = kPlatformPolls;
            if (!PollStatus(source, false, done, &polls, &status, every5)) {
                timedOut = true;
                break;
            }
            answer = Get(pair, m_pData.get());
            if (answer & 0x01) {
                answered = true;
                break;
            }
            // A write asks again after 1 ms, a read after 10 ms.
            DelayMs(writing ? 1 : 10);
        }
        if (timedOut) {
            if (!lastPass) continue;
            return Failed(name, "%s Receive Block Check Status 0x%x is not equal to 0x%x\n", dir, status, done);
        }
        // A timeout has been dealt with above, so what arrives here is an answer with bit 1 set or
        // a loop that ran out of cycles.
        if (!answered || (answer & 0x03) != 0x01) return AnswerFailed(name, writing, answer);
        if (writing) return 0;

        PlatformPreStep(true, false);
        ChannelWrite();
        PlatformPreStep(false, true);
        Put(pair, m_pCommand.get(), kReadBack);
        Put(pair, m_pCount.get(), length);
        Put(pair, m_pAddress.get(), readAddress);
        if (!nine && m_ClearStatusAndSetProtocolReadBlock) {
            Put(pair, m_pStatus.get(), 0);
            Put(pair, m_pProtocol.get(), kReadBlock);
        }
        PlatformPostStep();
        polls = kPlatformPolls;
        // Polls 10 ms apart here, so the 20 reads span about 190 ms, twice the wait of the earlier
        // phases.
        if (!PollStatus(source, false, done, &polls, &status, every10))
            return Failed(name, "%s Read Block Check Status 0x%x is not equal to 0x%x\n", dir, status, done);
        DelayMs(5);
        GetBlock(pair, m_pData.get(), buffer, length);
        return 0;
    }
}

// ---- Endings ----

int CECMaster::Failed(const char* name, const char* format, const char* dir, BYTE status) {
    return Failed(name, format, dir, status, m_StatusCheck);
}

// `format` must take a string and then two numbers: direction, status read, status expected. The
// fixed return value lets callers log and return in one statement.
int CECMaster::Failed(const char* name, const char* format, const char* dir, BYTE status, DWORD expected) {
    Log(LOG_LEVEL_ERROR, name, format, dir, status, expected);
    return EC_TRANSFER_FAILED;
}

int CECMaster::ProtocolFailed(const char* name) {
    Log(LOG_LEVEL_ERROR, name, "Check EC Protocol Regitser Value is not equal to 0x0\n");
    return EC_TRANSFER_FAILED;
}

// `answer` is the last byte read, which may be one without bit 0 when the cycles ran out.
int CECMaster::AnswerFailed(const char* name, bool writing, BYTE answer) {
    if (writing)
        Log(LOG_LEVEL_ERROR, name, "BlockOut Get Receive Byte Fail, byRecive 0x%x is not equal to 0x01\n", answer);
    else
        Log(LOG_LEVEL_ERROR, name, "BlockIn Get Receive Byte Fail, byRecive 0x%x is not equal to 0x1\n", answer);
    return EC_TRANSFER_FAILED;
}

// The 0 means that the master sent the command. Whether the chip came back in the wanted mode is
// not known here.
int CECMaster::ResetReturn(const char* name, BYTE type) {
    if (type == kResetToRom)
        Log(LOG_LEVEL_INFO, name, "BlockOut Reset to Rom, do not wait Receive byte, return directly\n");
    else
        Log(LOG_LEVEL_INFO, name, "BlockOut Reset to Flash, do not wait Receive byte, return directly\n");
    return 0;
}
