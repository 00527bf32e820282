// The user-mode side of KovTpx, our port and memory I/O driver: one-byte
// I/O-port access, mapped physical memory, block transfers on the PCH I2C
// and SMBus controllers and a PCI base-address read. Each function builds
// one request record and sends it synchronously on the driver's device.
//
// Functions give 1 for success and 0 for failure, with the reason in the
// last error; none logs. A driver that is not open fails with
// ERROR_PATH_NOT_FOUND before anything is sent, so a caller that turns the
// last error into its result never reads 0 for a request that was not made.
// A write longer than its record can carry (memory: 40 bytes, block: 32
// bytes) and a block read longer than the record's one length byte fail
// with ERROR_INVALID_PARAMETER, also before anything is sent.
#pragma once

#include <cstddef>

#include "devicelib/proxy_driver_loader.h"
#include "platform/win_types.h"

// Device type 0x22, functions 0xC11 to 0xC1B, buffered, any access.
constexpr DWORD IOCTL_KOVTPX_WRITE_PORT_UCHAR = 0x223044;
constexpr DWORD IOCTL_KOVTPX_READ_PORT_UCHAR = 0x223048;
constexpr DWORD IOCTL_KOVTPX_MMAP_WRITE = 0x22304C;
constexpr DWORD IOCTL_KOVTPX_MMAP_READ = 0x223050;
constexpr DWORD IOCTL_KOVTPX_I2C_BLOCK_WRITE = 0x223054;
constexpr DWORD IOCTL_KOVTPX_I2C_BLOCK_READ = 0x223058;
constexpr DWORD IOCTL_KOVTPX_SMBUS_BLOCK_WRITE = 0x22305C;
constexpr DWORD IOCTL_KOVTPX_SMBUS_BLOCK_READ = 0x223060;
constexpr DWORD IOCTL_KOVTPX_SMBUS_MEM_BLOCK_WRITE = 0x223064;
constexpr DWORD IOCTL_KOVTPX_SMBUS_MEM_BLOCK_READ = 0x223068;
constexpr DWORD IOCTL_KOVTPX_READ_PCI_BASE_ADDRESS = 0x22306C;

// Port request: byte 1 the access width (1), byte 2 1, the port at 8, the
// value to write at 16.
constexpr std::size_t KOV_TPX_PORT_REQUEST_SIZE = 24;
// Memory request: the address at 8, the second parameter at 12, the length
// at 16 and a write's data from 20, all built in a 64-byte buffer.
constexpr std::size_t KOV_TPX_MEMORY_HEADER_SIZE = 24;
constexpr std::size_t KOV_TPX_MEMORY_DATA_OFFSET = 20;
constexpr std::size_t KOV_TPX_MEMORY_BUFFER_SIZE = 64;
// The record sent is the header and `length` bytes more, so 40 bytes at most.
constexpr DWORD KOV_TPX_MAX_MEMORY_WRITE = KOV_TPX_MEMORY_BUFFER_SIZE - KOV_TPX_MEMORY_HEADER_SIZE;
// Block request: slave at 0, command at 1, offset at 2, length at 4, the
// parameter at 8 and up to 32 data bytes from 12.
constexpr std::size_t KOV_TPX_BLOCK_REQUEST_SIZE = 44;
constexpr std::size_t KOV_TPX_BLOCK_DATA_OFFSET = 12;
constexpr DWORD KOV_TPX_MAX_BLOCK_DATA = 32;
// PCI request: bus, device and function at 0, 1 and 2, the two parameters
// at 8 and 12; the answer is three 64-bit base addresses.
constexpr std::size_t KOV_TPX_PCI_REQUEST_SIZE = 256;
constexpr std::size_t KOV_TPX_PCI_ANSWER_SIZE = 24;

// Installs (or opens) the driver. 1 at once when it is already open.
int KovTpx_Init();
// Closes the driver and removes it when nobody else uses it; always 1.
int KovTpx_UnInit();

int KovTpx_PortWriteUCHAR(DWORD port, const BYTE* value);
int KovTpx_PortReadUCHAR(DWORD port, BYTE* value);
int KovTpx_MmapWriteMem(DWORD address, DWORD param, const BYTE* data, DWORD length);
int KovTpx_MmapReadMem(DWORD address, DWORD param, BYTE* buffer, DWORD length);

// The slave is the 8-bit form; the I2C controller is handed the 7-bit one.
int KovTpx_I2CBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
int KovTpx_I2CBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
int KovTpx_SmbusBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
int KovTpx_SmbusBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);
// The same on a memory-mapped SMBus controller.
int KovTpx_SmbusMemBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param);
int KovTpx_SmbusMemBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param);

// Fills 24 bytes: up to three 64-bit base addresses, a zero ending the list.
int KovTpx_ReadPciBaseAddress(BYTE bus, BYTE device, BYTE function, DWORD param1, DWORD param2, BYTE* output);

const PROXY_DRIVER_DESC& KovTpx_Descriptor();
