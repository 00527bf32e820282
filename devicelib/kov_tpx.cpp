/*
 * Builds fixed-layout records and sends each with one synchronous DeviceIoControl call on the
 * device held in g_kovTpx, the state all functions share. KovTpx_Init has to succeed first; until
 * then DriverOpen stops every request. Port and Block do the work for the port and block
 * transfers, while the memory and PCI functions fill their own records. Refused arguments set the
 * last error too, so a 0 can be explained the same way whether it came from here or from the
 * driver.
 */
#include "devicelib/kov_tpx.h"

#include <array>
#include <cstring>

#include "devicelib/carried_driver_images.h"
#include "platform/device_io.h"
#include "platform/last_error.h"
#include "platform/machine.h"
#include "platform/win_errors.h"

namespace {

PROXY_DRIVER_DESC g_kovTpx;

// Sets the last error itself because no system call has run yet; a caller would otherwise read a
// stale code.
bool DriverOpen() {
    if (g_kovTpx.device) return true;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
}

bool Refuse() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

// Stores the low `size` bytes, lowest first, whatever the alignment of `at`: 0x1234 in 4 bytes
// becomes 34 12 00 00.
void Put(BYTE* at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<BYTE>(value >> (8 * i));
}

int Send(DWORD code, const BYTE* record, std::size_t size, BYTE* out, DWORD outSize) {
    // DeviceIoControl needs this variable when no OVERLAPPED is given. Its value is not passed on,
    // so callers learn success or failure but not how many bytes arrived.
    DWORD returned = 0;
    return DeviceIoControl(g_kovTpx.device, code, const_cast<BYTE*>(record), static_cast<DWORD>(size), out, outSize,
                           &returned, nullptr)
               ? 1
               : 0;
}

int Port(DWORD code, DWORD port, BYTE value, BYTE* out) {
    if (!DriverOpen()) return 0;
    std::array<BYTE, KOV_TPX_PORT_REQUEST_SIZE> record{};
    record[1] = 1;  // one byte wide
    record[2] = 1;
    Put(&record[8], port, 4);
    record[16] = value;
    // A write passes a null `out` and expects no answer; a read expects exactly one byte.
    return Send(code, record.data(), record.size(), out, out ? 1 : 0);
}

// The header and a write's data share one 64-byte buffer.
std::array<BYTE, KOV_TPX_MEMORY_BUFFER_SIZE> MemoryRecord(DWORD address, DWORD param, DWORD length) {
    // Starting from zeros matters for a read: its 24-byte header includes bytes 20-23, which
    // nothing fills.
    std::array<BYTE, KOV_TPX_MEMORY_BUFFER_SIZE> record{};
    Put(&record[8], address, 4);
    Put(&record[12], param, 4);
    Put(&record[16], length, 4);
    return record;
}

enum class Slave { SevenBit, AsGiven };

int Block(DWORD code, Slave form, BYTE slave, BYTE command, WORD offset, const BYTE* data, BYTE* out, DWORD length,
          DWORD param) {
    if (!DriverOpen()) return 0;
    // The data pointer tells a write from a read. A write may carry 32 bytes, the room left in the
    // record; a read may ask for 255, because a length of 256 would become 0 in the single byte at
    // offset 4.
    if (data ? length > KOV_TPX_MAX_BLOCK_DATA : length > 0xFF) return Refuse();
    std::array<BYTE, KOV_TPX_BLOCK_REQUEST_SIZE> record{};
    // The shift drops the read/write bit of an 8-bit address: 0xA0 becomes 0x50.
    record[0] = form == Slave::SevenBit ? static_cast<BYTE>(slave >> 1) : slave;
    record[1] = command;
    Put(&record[2], offset, 2);
    record[4] = static_cast<BYTE>(length);
    Put(&record[8], param, 4);
    // Data starts at 12, so the longest write of 32 bytes ends exactly at the record's 44.
    if (data && length) std::memcpy(&record[KOV_TPX_BLOCK_DATA_OFFSET], data, length);
    return Send(code, record.data(), record.size(), out, out ? length : 0);
}

}  // namespace

const PROXY_DRIVER_DESC& KovTpx_Descriptor() { return g_kovTpx; }

int KovTpx_Init() {
    if (g_kovTpx.device) return 1;
    FillCarriedDriverDesc(&g_kovTpx, L"KovTpx");
    return InstallProxyDriver(&g_kovTpx);
}

int KovTpx_UnInit() { return UninstallProxyDriver(&g_kovTpx); }

int KovTpx_PortWriteUCHAR(DWORD port, const BYTE* value) {
    if (!value) return Refuse();
    return Port(IOCTL_KOVTPX_WRITE_PORT_UCHAR, port, *value, nullptr);
}

int KovTpx_PortReadUCHAR(DWORD port, BYTE* value) {
    if (!value) return Refuse();
    return Port(IOCTL_KOVTPX_READ_PORT_UCHAR, port, 0, value);
}

// A null `data` is allowed with length 0; the header then goes out alone.
int KovTpx_MmapWriteMem(DWORD address, DWORD param, const BYTE* data, DWORD length) {
    if (!DriverOpen()) return 0;
    // More would run past the record's buffer.
    if (length > KOV_TPX_MAX_MEMORY_WRITE || (length && !data)) return Refuse();
    auto record = MemoryRecord(address, param, length);
    if (length) std::memcpy(&record[KOV_TPX_MEMORY_DATA_OFFSET], data, length);
    // Data begins at 20 but the size counts a 24-byte header, so four zero bytes follow the data.
    // With length 8 the data fills 20-27 and 32 bytes are sent; with length 40 all 64 are sent.
    return Send(IOCTL_KOVTPX_MMAP_WRITE, record.data(), KOV_TPX_MEMORY_HEADER_SIZE + length, nullptr, 0);
}

int KovTpx_MmapReadMem(DWORD address, DWORD param, BYTE* buffer, DWORD length) {
    if (!DriverOpen()) return 0;
    if (length && !buffer) return Refuse();
    auto record = MemoryRecord(address, param, length);
    // The answer goes straight into the caller's buffer, not through the 64-byte record, so the
    // write limit does not apply to reads.
    return Send(IOCTL_KOVTPX_MMAP_READ, record.data(), KOV_TPX_MEMORY_HEADER_SIZE, buffer, length);
}

int KovTpx_I2CBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    // Block takes a null data pointer as the sign of a read, so a write without data must be
    // stopped here, even for length 0.
    if (!data) return Refuse();
    return Block(IOCTL_KOVTPX_I2C_BLOCK_WRITE, Slave::SevenBit, slave, command, offset, data, nullptr, length, param);
}

int KovTpx_I2CBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    if (!buffer) return Refuse();
    return Block(IOCTL_KOVTPX_I2C_BLOCK_READ, Slave::SevenBit, slave, command, offset, nullptr, buffer, length, param);
}

int KovTpx_SmbusBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    if (!data) return Refuse();
    return Block(IOCTL_KOVTPX_SMBUS_BLOCK_WRITE, Slave::AsGiven, slave, command, offset, data, nullptr, length, param);
}

int KovTpx_SmbusBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    if (!buffer) return Refuse();
    return Block(IOCTL_KOVTPX_SMBUS_BLOCK_READ, Slave::AsGiven, slave, command, offset, nullptr, buffer, length,
                 param);
}

// Differs from KovTpx_SmbusBlockWrite only in the control code; record and limits are the same.
int KovTpx_SmbusMemBlockWrite(BYTE slave, BYTE command, WORD offset, const BYTE* data, DWORD length, DWORD param) {
    if (!data) return Refuse();
    return Block(IOCTL_KOVTPX_SMBUS_MEM_BLOCK_WRITE, Slave::AsGiven, slave, command, offset, data, nullptr, length,
                 param);
}

int KovTpx_SmbusMemBlockRead(BYTE slave, BYTE command, WORD offset, BYTE* buffer, DWORD length, DWORD param) {
    if (!buffer) return Refuse();
    return Block(IOCTL_KOVTPX_SMBUS_MEM_BLOCK_READ, Slave::AsGiven, slave, command, offset, nullptr, buffer, length,
                 param);
}

// The driver is checked before the pointer here, so when both are wrong the last error is
// ERROR_PATH_NOT_FOUND. `output` must have room for 24 bytes, as no length is passed.
int KovTpx_ReadPciBaseAddress(BYTE bus, BYTE device, BYTE function, DWORD param1, DWORD param2, BYTE* output) {
    if (!DriverOpen()) return 0;
    if (!output) return Refuse();
    std::array<BYTE, KOV_TPX_PCI_REQUEST_SIZE> record{};
    record[0] = bus;
    record[1] = device;
    record[2] = function;
    Put(&record[8], param1, 4);
    Put(&record[12], param2, 4);
    return Send(IOCTL_KOVTPX_READ_PCI_BASE_ADDRESS, record.data(), record.size(), output,
                static_cast<DWORD>(KOV_TPX_PCI_ANSWER_SIZE));
}
