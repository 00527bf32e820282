// WMI's advapi32 entry points for the one data block the program uses:
// MSPower_DeviceEnable, a device's "allow selective suspend" switch.
//
// The program looks these functions up at run time
// (GetProcAddress(LoadLibraryW(L"advapi32.dll"), ...)). Each device node with
// a power instance has one instance named "<instance id>_0"; its data block is
// one byte, Enable. Instances live in the device tree
// (IDeviceTree::GetPowerEnable / SetPowerEnable); the calls here translate
// instance names to device nodes and build the WNODE the caller reads.
// Writing needs an elevated process. The functions return a Win32 code, as
// the WMI calls do, and do not set the last error.
#pragma once

#include "platform/win_types.h"

using WMIHANDLE = HANDLE;
using PWMIHANDLE = WMIHANDLE*;

constexpr DWORD ERROR_WMI_GUID_NOT_FOUND = 4200;


// {827C0A6F-FEB0-11D0-BD26-00AA00B7B32A}
inline constexpr GUID MSPower_DeviceEnable_GUID = {
    0x827C0A6F, 0xFEB0, 0x11D0, {0xBD, 0x26, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};

constexpr ULONG WMIGUID_QUERY = 0x0001;
constexpr ULONG WMIGUID_SET = 0x0002;

constexpr ULONG WNODE_FLAG_SINGLE_INSTANCE = 0x00000100;

// The layout a 32-bit program sees: the kernel-handle member of the second
// union is 4 bytes there, so it is declared as a 32-bit value here and the
// union keeps its 8-byte size.
struct WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONGLONG HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        ULONG KernelHandle;
        LONGLONG TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
};
static_assert(sizeof(WNODE_HEADER) == 48);

// The instance name at OffsetInstanceName is a USHORT byte count followed by
// that many bytes of UTF-16LE text; the data block starts at
// DataBlockOffset.
struct WNODE_SINGLE_INSTANCE {
    WNODE_HEADER WnodeHeader;
    ULONG OffsetInstanceName;
    ULONG InstanceIndex;
    ULONG DataBlockOffset;
    ULONG SizeDataBlock;
    UCHAR VariableData[1];
};
static_assert(offsetof(WNODE_SINGLE_INSTANCE, VariableData) == 64);

ULONG WmiOpenBlock(GUID* guid, ULONG desiredAccess, PWMIHANDLE handle);
ULONG WmiCloseBlock(WMIHANDLE handle);
// Writes "<instance id>_<index>" when it fits in nameLength characters and
// returns the characters it needs, the terminator included.
ULONG WmiDevInstToInstanceNameW(WCHAR* instanceName, ULONG nameLength, WCHAR* devInstId, ULONG instanceIndex);
// ERROR_INSUFFICIENT_BUFFER with the size in *bufferSize when the buffer is
// null or too small.
ULONG WmiQuerySingleInstanceW(WMIHANDLE handle, LPCWSTR instanceName, ULONG* bufferSize, LPVOID buffer);
// Sets Enable to the first byte of the value (the low byte of the 4-byte
// value the program writes).
ULONG WmiSetSingleInstanceW(WMIHANDLE handle, LPCWSTR instanceName, ULONG version, ULONG valueBufferSize,
                            LPVOID valueBuffer);
