// The EC SMBus master's register accessors. Each accessor reaches one
// register (or the first of a block) of the EC's SMBus master, always through
// the request dispatcher CRequestCMD, in one of four ways:
//
// - CIOReg: the ACPI EC command and data ports with a read (0x80) and a write
//   (0x81) command, or a customer pair;
// - CInternalIOReg: the EC's internal page, index and data ports;
// - CMemReg: mapped physical memory at the base address plus the offset,
//   also in whole 8-byte words for ECs that take only aligned accesses;
// - COtherReg: a customer index/data port pair behind a fixed select
//   sequence, which moves one byte per access whatever the length.
//
// Byte i of a longer access goes to register index (offset + i) AND 0xFF
// through ports, or to base + offset + i in memory. Port accesses cannot
// fail; mapped accesses return the property object's result, which the
// transfers mostly do not look at: they judge by the status they poll.
#pragma once

#include "platform/win_types.h"

class CECReg {
public:
    CECReg(DWORD offset, DWORD portA, DWORD portB, DWORD base)
        : m_offset(offset), m_portA(portA), m_portB(portB), m_base(base) {}
    virtual ~CECReg() = default;
    CECReg(const CECReg&) = delete;
    CECReg& operator=(const CECReg&) = delete;

    virtual int Write(const BYTE* data, DWORD length, BYTE command) { return 0; }
    virtual int Read(BYTE* buffer, DWORD length, BYTE command) { return 0; }
    virtual int WriteCmd3(BYTE x, BYTE y, BYTE z, BYTE command) { return 0; }
    virtual int CompareWriteECRegister(const BYTE* data, DWORD length, BYTE writeCommand, BYTE readCommand) {
        return 0;
    }
    virtual int Write64Align(const BYTE* data, DWORD length) { return 0; }
    virtual int Read64Align(BYTE* buffer, DWORD length) { return 0; }
    virtual int SetBaseAddr(DWORD base) { return 0; }

    DWORD Offset() const { return m_offset; }
    DWORD Base() const { return m_base; }
    // The EC register index of byte i.
    BYTE Index(DWORD i) const { return static_cast<BYTE>(m_offset + i); }

protected:
    DWORD m_offset;
    DWORD m_portA;  // the command port (COtherReg: the index port)
    DWORD m_portB;  // the data port
    DWORD m_base;
};

class CIOReg : public CECReg {
public:
    using CECReg::CECReg;
    int Write(const BYTE* data, DWORD length, BYTE command) override;
    int Read(BYTE* buffer, DWORD length, BYTE command) override;
    int WriteCmd3(BYTE x, BYTE y, BYTE z, BYTE command) override;
    // Each byte written and read back, up to three tries with 100 ms
    // between; a byte that never reads back is logged and left. Always 0.
    int CompareWriteECRegister(const BYTE* data, DWORD length, BYTE writeCommand, BYTE readCommand) override;
    int SetBaseAddr(DWORD base) override;
};

class CInternalIOReg : public CECReg {
public:
    CInternalIOReg(DWORD offset, DWORD portA, DWORD portB, DWORD base, DWORD pagePort, DWORD indexPort,
                   DWORD dataPort, DWORD pageValue)
        : CECReg(offset, portA, portB, base),
          m_pagePort(pagePort),
          m_indexPort(indexPort),
          m_dataPort(dataPort),
          m_pageValue(pageValue) {}
    // The EC command is not used.
    int Write(const BYTE* data, DWORD length, BYTE command) override;
    int Read(BYTE* buffer, DWORD length, BYTE command) override;
    // Stores nothing: the internal ports have no base address.
    int SetBaseAddr(DWORD base) override { return 0; }

private:
    DWORD m_pagePort;
    DWORD m_indexPort;
    DWORD m_dataPort;
    DWORD m_pageValue;
};

// The window's accesses hold up to 64 bytes: an aligned access whose length
// plus its address's position in its first word is above that is refused
// (ERROR_INVALID_PARAMETER) with nothing touched.
constexpr DWORD kEcAlignedBufferSize = 64;

class CMemReg : public CECReg {
public:
    using CECReg::CECReg;
    int Write(const BYTE* data, DWORD length, BYTE command) override;
    int Read(BYTE* buffer, DWORD length, BYTE command) override;
    // Read-modify-write of the 8-byte words the bytes fall in.
    int Write64Align(const BYTE* data, DWORD length) override;
    int Read64Align(BYTE* buffer, DWORD length) override;
    int SetBaseAddr(DWORD base) override;

    // True when an aligned access of `length` bytes fits the buffer.
    bool AlignedFits(DWORD length) const;

private:
    // The words of an aligned access of `length` bytes into `words`, from
    // the word holding the first byte; the last mapped result.
    int ReadWords(BYTE* words, DWORD count);
};

class COtherReg : public CECReg {
public:
    using CECReg::CECReg;
    // One byte, whatever the length: the select sequence, then the data port.
    int Write(const BYTE* data, DWORD length, BYTE command) override;
    int Read(BYTE* buffer, DWORD length, BYTE command) override;
    int SetBaseAddr(DWORD base) override;

private:
    void Select();
};
