// The HID-SMBus bridge's report protocol: 64-byte requests (byte 0 0xB1,
// byte 1 the operation, byte 2 the bytes written after the slave address,
// byte 3 the bytes read back, byte 4 the slave, then the bytes written) and
// the bridge's 64-byte replies, carried on the HID interface that a
// CHidTransfers holds open (or any other channel).
//
// 0 is success, otherwise a Win32 error code: 87 for a bad length, a
// missing buffer, a refused request or one the bridge never completed;
// WAIT_TIMEOUT for a bridge that did not take or answer a report in time.
#pragma once

#include "devicelib/hid_transfers.h"
#include "platform/win_types.h"

constexpr DWORD kHidBlockOutMax = 54;
constexpr DWORD kHidBlockInMax = 62;
constexpr DWORD kHidBlockOutTimeoutMs = 25000;
constexpr DWORD kHidBlockInTimeoutMs = 5000;
constexpr DWORD kHidPollIntervalMs = 20;

// One request (the caller's 64-byte report; `length` is not used) with its
// handshake: the acceptance reply, then status polls every 20 ms, at most
// timeoutMs / 20 + 1 of them, until the bridge says the request is done.
int QnHid_Write(IHidBridgeChannel& transport, BYTE slave, const BYTE* report, DWORD length, DWORD timeoutMs);
// The read-back request for `count` bytes; the 64-byte reply goes into
// `reply` (64 bytes at least; `length` is not used).
int QnHid_Read(IHidBridgeChannel& transport, BYTE slave, BYTE count, BYTE* reply, DWORD length);

// The SMBus block write and block read behind the bridge, on a transport
// that is open, with its transfer lock held for the whole exchange.
// ERROR_INVALID_DATA (13) when the bridge's reply carries another count
// than asked; the buffer is then left as it was.
int HidBridgeBlockOut(IHidBridgeChannel& transport, BYTE slave, BYTE command, WORD address, const BYTE* data,
                      DWORD length);
int HidBridgeBlockIn(IHidBridgeChannel& transport, BYTE slave, BYTE command, WORD address, BYTE* buffer,
                     DWORD length);
