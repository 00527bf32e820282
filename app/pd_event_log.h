// The USB-PD controller's event log: 16-byte records that the controller
// keeps in its flash at 0x40000, turned into one text line per event.
//
// Record layout (offsets into the record):
//   0-1  time stamp, big-endian
//   2    record type, 1-7; any other value is no event and gives no line
//   3    port number (types 1-6), SMBus index (type 7)
//   4    PD state or message number (types 1-5), protection bits (type 6)
//   5    non-zero: over-current protection (type 6)
//   6    error-recovery reason 0-3 (type 5)
//   4-15 payload (type 7)
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win_types.h"

// PD state and message names by number; 13 and 48-255 have none.
extern const std::map<BYTE, std::wstring> g_mapPdStateName;
// Error-recovery reasons by number, 0-3.
extern const std::vector<std::wstring> g_vecErrRecoveryReason;
// Power-switch protection names by bit number, 0-7.
extern const std::vector<std::wstring> g_vecPswProtectReason;

constexpr DWORD kPdEventLogAddress = 0x40000;

// One record as the controller writes it.
struct PdEventRecord {
    BYTE time[2];   // big-endian
    BYTE type;      // 1-7
    BYTE port;      // the SMBus index for type 7
    // [0] state or message number (1-5), protection bits (6); [1] OCP flag
    // (6); [2] error-recovery reason (5); all twelve: the payload (7).
    BYTE data[12];
};
static_assert(sizeof(PdEventRecord) == 16);
constexpr DWORD kPdEventRecordSize = sizeof(PdEventRecord);

// The text of the records in the bytes, one "\n"-ended line per event, in
// record order; a partial record at the end is ignored. `eventType` holds
// the type byte of the record being decoded (the last one afterwards).
std::wstring DecodePdEventRecords(const BYTE* image, DWORD length, BYTE& eventType);
