// The device-library block every chip operation object starts with: the
// connections the object holds open (hub, HID bridge, billboard), the
// front ends' connection settings, and the state of the current connection.
//
// The chip operation object lives above this library. What the library reads
// of it comes through IHubLibChipObject, which the object implements beside
// this block; the bus family in use is config's g_nBusType.
#pragma once

#include "platform/win_types.h"

class IHubLibChipObject {
public:
    // The SMBus host of the current flow: 0 hub, 1 HID bridge, 2 embedded
    // controller, 3 PCH I2C, 4 PCH SMBus.
    virtual int GetSMHostType() const = 0;
    // Non-zero while the chip frames its I2C register data with a leading
    // length byte; a length-prefixed read clears it when the chip's answer
    // shows that it does not.
    virtual int GetI2CLengthPrefix() const = 0;
    virtual void ClearI2CLengthPrefix() = 0;
    // "SubType" of "EC Config": 17 and 18 pick the two customer variants of
    // the EC block read.
    virtual int GetECSubType() const = 0;

protected:
    ~IHubLibChipObject() = default;
};

// The current chip operation object, the one whose settings the EC mailbox
// functions below read (its length-prefix flag); the engine sets it with its
// current object, null while there is none (then no prefix).
extern IHubLibChipObject* g_pHubLibChip;

class CHubLibExternalUse {
public:
    // Fields in the block's order; everything zero when it is made.
    DWORD m_dwHubDevInst = 0;      // hub opened through the hub family; 0 none
    void* m_pHidDevice = nullptr;  // HID bridge object; the engine closes it
    BOOL m_bBBInit = 0;            // the billboard family is in use
    BOOL m_bBBOpen = 0;            // a billboard device is open
    // The front ends' settings. They are not connection state: CloseAll
    // keeps them, so a closed connection reopens as the operator set it.
    BOOL m_bBBOpenEx = 0;        // "BB OpenEx Flag": open the billboard by ids
    DWORD m_dwBBPid = 0;         // "BB PID"
    DWORD m_dwBBVid = 0;         // "BB VID"
    BOOL m_b64BitAlign = 0;      // "64Bit Align": EC block transfers aligned
    BOOL m_bPchSmbusMemMap = 0;  // "PCH Smbus Mem Map": PCH SMBus by mapped memory
    // The engine's values for the current connection.
    DWORD m_dwConnection[6] = {};

    virtual ~CHubLibExternalUse() = default;

    // Ends every library connection the block records: the EC family's
    // master when the SMBus host is 2 to 4; the hub family when the bus
    // family is not USB; on USB the billboard family when a billboard is
    // open, then the hub family when a hub is set. Then clears the hub, the
    // two billboard flags and the connection state; the HID object and the
    // settings stay.
    void CloseAll();

    // Register access to the chip behind the hub's I2C master, on the
    // block's hub, framed with the length byte while the chip object's
    // length-prefix flag is set. 1 done, 0 failed; more than 63 data bytes
    // (the framed buffer's 64 less the length byte) are refused with 0
    // before anything is sent. A prefixed read repeats up to 11 times, 200 ms
    // after each "not ready" answer (length byte 0); on register 1 an answer
    // with another length than 0x14 shows a chip without the prefix: the flag
    // is cleared, nothing is copied, and the result is that of the earlier
    // attempts (1 unless one failed).
    int I2CWrite(DWORD reg, const BYTE* data, WORD length);
    int I2CRead(DWORD reg, BYTE* buffer, WORD length);
    // Up to 11 reads of the mailbox status, 300 ms after each busy or failed
    // one; 1 idle, 0 still busy or unreadable.
    int WaitMailboxIdle();
    // An SMBus block read through the EC family's master in the variant the
    // settings pick: the 64-bit-aligned one, else by the EC sub-type (17
    // Trovi, 18 VEX, whose leading count byte is dropped, any other the
    // plain one). 1 read, 0 failed; sub-type 18 refuses 255 bytes (one more
    // would not fit its 255-byte answer).
    int ECBlockIn(BYTE slave, BYTE command, WORD address, BYTE* buffer, BYTE length, DWORD timeoutMs);

protected:
    // The chip operation object this block belongs to, null when the block
    // stands alone (then host 0, no prefix, sub-type 0).
    const IHubLibChipObject* ChipObject() const;
    IHubLibChipObject* ChipObject();
};

// The same mailbox through the EC family's Ozen I2C master, framed by the
// current chip object's length-prefix flag. 1 done, 0 failed; lengths that
// do not fit refused with 0 before anything is sent: above 253 for a write
// (register, length byte and data in 255 bytes), above 254 for a prefixed
// read and above 255 for a plain one, above 40 for a command.
int ECMailboxWrite(BYTE slave, BYTE reg, const BYTE* data, DWORD length);
int ECMailboxRead(BYTE slave, BYTE reg, BYTE* buffer, DWORD length);
// Up to 11 reads of the status 300 ms apart; idle: 1 and *result (when
// given) = status byte 2; else 0 and *result = 0.
int ECMailboxWaitIdle(BYTE slave, BYTE* result);
// The data into 0xB1 (when there is any), then command and count into
// 0xB0; with wait = 1 the wait for idle decides the result.
int ECMailboxCommand(BYTE slave, BYTE command, const BYTE* data, DWORD length, int wait);
