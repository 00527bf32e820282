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

protected:
    // The chip operation object this block belongs to, null when the block
    // stands alone (then host 0, no prefix, sub-type 0).
    const IHubLibChipObject* ChipObject() const;
};
