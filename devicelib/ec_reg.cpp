/*
 * Turns register accesses into CRequestCMD calls: one byte per call on ports and in the plain
 * mapped accesses, eight bytes per call on the aligned mapped path. Mapped targets are worked out
 * from m_base and m_offset at the moment of access, so a SetBaseAddr counts from the next access
 * on. The aligned methods check the length first and then work through a local word buffer; their
 * write reads the words, patches them and writes them back. COtherReg has to run its select
 * sequence before each transfer.
 */
#include "devicelib/ec_reg.h"

#include <algorithm>
#include <cstring>

#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "platform/clock.h"
#include "platform/win_errors.h"

namespace {

CRequestCMD* Cmd() { return CRequestCMD::GetInstance(); }

constexpr int kCompareTries = 3;
constexpr DWORD kCompareRetryMs = 100;

// The select sequence of the customer pair: register 0x2E picks what 0x2F
// reaches (0x10 the register index, 0x12 the register itself).
constexpr BYTE kSelectIndex = 0x2E;
constexpr BYTE kSelectData = 0x2F;
constexpr BYTE kAddressLatch = 0x10;
constexpr BYTE kRegisterData = 0x12;

// Must stay a power of two: the address masks below clear the low bits with ~(kWord - 1).
constexpr DWORD kWord = 8;

}  // namespace

// ---- CIOReg ----

int CIOReg::Write(const BYTE* data, DWORD length, BYTE command) {
    // Index keeps the low 8 bits, so a long block wraps: with offset 0xF0, byte 0x10 goes to
    // register 0x00.
    for (DWORD i = 0; i < length; ++i) Cmd()->WriteGeneralECReg(m_portA, m_portB, Index(i), data[i], command);
    return 0;
}

int CIOReg::Read(BYTE* buffer, DWORD length, BYTE command) {
    for (DWORD i = 0; i < length; ++i) Cmd()->ReadGeneralECReg(m_portA, m_portB, Index(i), &buffer[i], command);
    return 0;
}

// Takes no account of m_offset: x, y and z go to the dispatcher as given.
int CIOReg::WriteCmd3(BYTE x, BYTE y, BYTE z, BYTE command) {
    Cmd()->WriteOzenCmd3ECReg(m_portA, m_portB, x, y, z, command);
    return 0;
}

int CIOReg::CompareWriteECRegister(const BYTE* data, DWORD length, BYTE writeCommand, BYTE readCommand) {
    for (DWORD i = 0; i < length; ++i) {
        for (int attempt = 1; attempt <= kCompareTries; ++attempt) {
            Cmd()->WriteGeneralECReg(m_portA, m_portB, Index(i), data[i], writeCommand);
            BYTE back = 0;
            Cmd()->ReadGeneralECReg(m_portA, m_portB, Index(i), &back, readCommand);
            if (back == data[i]) break;
            // The pause follows the last try as well, so a byte that keeps reading back wrong
            // costs three writes, three reads and 300 ms before the loop moves on.
            Sleep(kCompareRetryMs);
            CMsg::GetInstance()->PrintLog(LOG_LEVEL_ERROR, "CIOReg::CompareWriteECRegister",
                                          "write data not equal read data Address %x start %d -th re-write\n",
                                          static_cast<unsigned>(i + m_offset), attempt);
        }
    }
    return 0;
}

int CIOReg::SetBaseAddr(DWORD base) {
    m_base = base;
    return 0;
}

// ---- CInternalIOReg ----

int CInternalIOReg::Write(const BYTE* data, DWORD length, BYTE) {
    for (DWORD i = 0; i < length; ++i)
        Cmd()->WriteInternalECReg(m_pagePort, m_indexPort, m_dataPort, static_cast<BYTE>(m_pageValue), Index(i),
                                  data[i]);
    return 0;
}

int CInternalIOReg::Read(BYTE* buffer, DWORD length, BYTE) {
    for (DWORD i = 0; i < length; ++i)
        Cmd()->ReadInternalECReg(m_pagePort, m_indexPort, m_dataPort, static_cast<BYTE>(m_pageValue), Index(i),
                                 &buffer[i]);
    return 0;
}

// ---- CMemReg ----

int CMemReg::Write(const BYTE* data, DWORD length, BYTE) {
    for (DWORD i = 0; i < length; ++i) Cmd()->Qn_MmapWriteMemory(m_base + m_offset + i, &data[i], 1);
    return 0;
}

int CMemReg::Read(BYTE* buffer, DWORD length, BYTE) {
    int result = 0;
    for (DWORD i = 0; i < length; ++i) result = Cmd()->Qn_MmapReadMemory(m_base + m_offset + i, &buffer[i], 1);
    return result;
}

// The sum is taken in 64 bits so that a huge length cannot wrap round to a small one. With the
// first byte at 0x1005 the position is 5, so 59 bytes fit and 60 do not.
bool CMemReg::AlignedFits(DWORD length) const {
    return std::uint64_t{length} + ((m_base + m_offset) % kWord) <= kEcAlignedBufferSize;
}

int CMemReg::ReadWords(BYTE* words, DWORD count) {
    const DWORD first = (m_base + m_offset) & ~(kWord - 1);
    int result = 0;
    for (DWORD k = 0; k < count; ++k) result = Cmd()->Qn_MmapReadMemory(first + kWord * k, words + kWord * k, kWord);
    return result;
}

int CMemReg::Read64Align(BYTE* buffer, DWORD length) {
    if (!AlignedFits(length)) return ERROR_INVALID_PARAMETER;
    const DWORD at = (m_base + m_offset) % kWord;
    // Rounds up to whole words: 6 bytes from position 5 give (6 + 5 + 7) / 8 = 2 words.
    const DWORD count = (length + at + kWord - 1) / kWord;
    BYTE words[kEcAlignedBufferSize] = {};
    const int result = ReadWords(words, count);
    std::copy_n(words + at, length, buffer);
    return result;
}

int CMemReg::Write64Align(const BYTE* data, DWORD length) {
    if (!AlignedFits(length)) return ERROR_INVALID_PARAMETER;
    const DWORD at = (m_base + m_offset) % kWord;
    const DWORD count = (length + at + kWord - 1) / kWord;
    BYTE words[kEcAlignedBufferSize] = {};
    // The words go back whole, so their current contents are needed first: 2 bytes at position 5
    // leave bytes 0 to 4 and byte 7 as they were read.
    ReadWords(words, count);
    std::copy_n(data, length, words + at);
    const DWORD first = (m_base + m_offset) & ~(kWord - 1);
    int result = 0;
    for (DWORD k = 0; k < count; ++k) result = Cmd()->Qn_MmapWriteMemory(first + kWord * k, words + kWord * k, kWord);
    return result;
}

int CMemReg::SetBaseAddr(DWORD base) {
    m_base = base;
    return 0;
}

// ---- COtherReg ----

void COtherReg::Select() {
    // Ends with 0x2F selected on m_portA, so the next access on m_portB reaches the register
    // itself. Nothing else may use the pair between this and the transfer.
    CRequestCMD* cmd = Cmd();
    cmd->Qn_WritePortUCHAR(m_portA, kSelectIndex);
    cmd->Qn_WritePortUCHAR(m_portB, kAddressLatch);
    cmd->Qn_WritePortUCHAR(m_portA, kSelectData);
    cmd->Qn_WritePortUCHAR(m_portB, Index(0));
    cmd->Qn_WritePortUCHAR(m_portA, kSelectIndex);
    cmd->Qn_WritePortUCHAR(m_portB, kRegisterData);
    cmd->Qn_WritePortUCHAR(m_portA, kSelectData);
}

int COtherReg::Write(const BYTE* data, DWORD length, BYTE) {
    // Nothing to send: not even the one byte the pair carries.
    if (length == 0) return 0;
    Select();
    return Cmd()->Qn_WritePortUCHAR(m_portB, data[0]);
}

int COtherReg::Read(BYTE* buffer, DWORD length, BYTE) {
    if (length == 0) return 0;
    Select();
    return Cmd()->Qn_ReadPortUCHAR(m_portB, &buffer[0]);
}

int COtherReg::SetBaseAddr(DWORD base) {
    m_base = base;
    return 0;
}
