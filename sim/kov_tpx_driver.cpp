/*
 * Decodes port, memory, bus and PCI request records and carries them out on the bench's simulated
 * devices. A control code is looked up in one table, which gives the trace name and the kind of
 * request; the kind picks the handler that checks sizes, reads the fields and calls the I/O space
 * or a PCH controller. Open files share their driver and its trace, while the bench's devices are
 * looked up afresh for each request. A weak pointer behind a mutex lets others find the driver
 * started last.
 */
#include "sim/kov_tpx_driver.h"

#include <algorithm>
#include <mutex>

#include "platform/device_io.h"
#include "platform/win_errors.h"
#include "sim/device_time.h"
#include "sim/io_space.h"
#include "sim/pch_controllers.h"

namespace sim {

namespace {

enum class Kind { PortWrite, PortRead, MemoryWrite, MemoryRead, BlockWrite, BlockRead, Pci };

struct Code {
    DWORD code;
    const char* name;
    Kind kind;
};
constexpr Code kCodes[] = {
    {0x223044, "port-write", Kind::PortWrite},    {0x223048, "port-read", Kind::PortRead},
    {0x22304C, "memory-write", Kind::MemoryWrite}, {0x223050, "memory-read", Kind::MemoryRead},
    {0x223054, "i2c-write", Kind::BlockWrite},    {0x223058, "i2c-read", Kind::BlockRead},
    {0x22305C, "smbus-write", Kind::BlockWrite},  {0x223060, "smbus-read", Kind::BlockRead},
    {0x223064, "smbus-mem-write", Kind::BlockWrite}, {0x223068, "smbus-mem-read", Kind::BlockRead},
    {0x22306C, "pci", Kind::Pci},
};

constexpr std::size_t kPortRecord = 24;
constexpr std::size_t kMemoryHeader = 24;
// The data starts inside the 24 bytes counted as header, so a write record ends with four bytes
// that are not used. With length 4 the record is 28 bytes, the data is at 20 to 23, and 24 to 27
// are ignored.
constexpr std::size_t kMemoryData = 20;
constexpr std::size_t kBlockRecord = 44;
constexpr std::size_t kBlockDataOffset = 12;
constexpr std::size_t kBlockData = 32;
constexpr std::size_t kPciRecord = 256;
constexpr std::size_t kPciAnswer = 24;

// Assembles a little-endian number byte by byte, so the field needs no alignment: 44 30 22 00
// gives 0x223044. Size must be at most 4, as a larger shift would overrun the 32-bit value.
std::uint32_t Get(const BYTE* at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return value;
}

platform::IoResult Failed(DWORD error) { return {error, 0, 0}; }
platform::IoResult Done(std::size_t bytes) { return {0, static_cast<DWORD>(bytes), 0}; }

std::mutex g_runningMutex;
// Weak, so that this pointer does not keep a stopped driver alive.
std::weak_ptr<KovTpxDriver> g_running;

class KovTpxFile : public platform::IDeviceFile {
public:
    explicit KovTpxFile(std::shared_ptr<KovTpxDriver> driver) : m_driver(std::move(driver)) {}

    platform::IoResult IoControl(DWORD code, std::span<const BYTE> in, std::span<BYTE> out) override {
        const Code* known = nullptr;
        for (const Code& c : kCodes)
            if (c.code == code) known = &c;
        // Recorded before any check, so that refused and unknown requests are in the trace too.
        m_driver->Trace().Record(known ? known->name : "unknown", in);
        if (!known) return Failed(ERROR_INVALID_PARAMETER);
        switch (known->kind) {
        case Kind::PortWrite:
        case Kind::PortRead: return PortRequest(known->kind == Kind::PortRead, in, out);
        case Kind::MemoryWrite: return MemoryWrite(in, out);
        case Kind::MemoryRead: return MemoryRead(in, out);
        case Kind::BlockWrite:
        case Kind::BlockRead: return BlockRequest(code, known->kind == Kind::BlockRead, in, out);
        case Kind::Pci: return PciRequest(in, out);
        }
        return Failed(ERROR_INVALID_PARAMETER);
    }

private:
    static platform::IoResult PortRequest(bool read, std::span<const BYTE> in, std::span<BYTE> out) {
        if (in.size() != kPortRecord || out.size() != (read ? 1u : 0u)) return Failed(ERROR_INVALID_PARAMETER);
        // Only byte-wide accesses exist.
        if (in[1] != 1 || in[2] != 1) return Failed(ERROR_INVALID_PARAMETER);
        const DWORD port = Get(&in[8], 4);
        auto space = CurrentIoSpace();
        if (read) {
            // Without a running bench a read still succeeds with 0xFF, and a write below succeeds
            // and is dropped, just as for a port nobody answers.
            out[0] = space ? space->ReadPort(port) : 0xFF;
            return Done(1);
        }
        if (space) space->WritePort(port, in[16]);
        return Done(0);
    }

    static platform::IoResult MemoryWrite(std::span<const BYTE> in, std::span<BYTE> out) {
        // The header size is tested first because the length field at 16 may be read only once the
        // record is known to hold it.
        if (in.size() < kMemoryHeader || !out.empty()) return Failed(ERROR_INVALID_PARAMETER);
        const DWORD length = Get(&in[16], 4);
        if (in.size() != kMemoryHeader + std::size_t{length}) return Failed(ERROR_INVALID_PARAMETER);
        auto space = CurrentIoSpace();
        if (!space || !space->WriteMemory(Get(&in[8], 4), in.subspan(kMemoryData, length)))
            return Failed(ERROR_INVALID_ADDRESS);
        return Done(0);
    }

    static platform::IoResult MemoryRead(std::span<const BYTE> in, std::span<BYTE> out) {
        // The order of the two tests matters: the length at 16 is read only after the record has
        // proved to be 24 bytes. The output must match that length exactly.
        if (in.size() != kMemoryHeader || out.size() != Get(&in[16], 4)) return Failed(ERROR_INVALID_PARAMETER);
        auto space = CurrentIoSpace();
        if (!space || !space->ReadMemory(Get(&in[8], 4), out)) return Failed(ERROR_INVALID_ADDRESS);
        return Done(out.size());
    }

    // The record's command goes to the controller the code names: the two
    // I2C codes to the I2C controller, the SMBus codes (port and memory
    // forms) to the SMBus controller. A bench without it does not support
    // the code.
    static platform::IoResult BlockRequest(DWORD code, bool read, std::span<const BYTE> in, std::span<BYTE> out) {
        if (in.size() != kBlockRecord) return Failed(ERROR_INVALID_PARAMETER);
        const BYTE length = in[4];
        if (out.size() != (read ? length : 0u)) return Failed(ERROR_INVALID_PARAMETER);
        // A write's data lies in the record itself, and 12 + 32 fills its 44 bytes. A read's data
        // goes to the output instead, so its length byte may be anything up to 255.
        if (!read && length > kBlockData) return Failed(ERROR_INVALID_PARAMETER);
        auto pch = BenchPch();
        const bool i2c = code == 0x223054 || code == 0x223058;
        PchController* controller = !pch ? nullptr : i2c ? pch->i2c.get() : pch->smbus.get();
        if (!controller) return Failed(ERROR_NOT_SUPPORTED);
        const WORD offset = static_cast<WORD>(Get(&in[2], 2));
        const DWORD param = Get(&in[8], 4);
        // Set up before the controller call so that the time of the transfer is counted in it. A
        // failed transfer reports its time as well.
        DeviceWork work;
        const DWORD error = read ? controller->Read(in[0], in[1], offset, out, param)
                                 : controller->Write(in[0], in[1], offset, in.subspan(kBlockDataOffset, length), param);
        const std::uint64_t spent = work.SpentUs();
        if (error) return {error, 0, spent};
        return {0, static_cast<DWORD>(out.size()), spent};
    }

    static platform::IoResult PciRequest(std::span<const BYTE> in, std::span<BYTE> out) {
        if (in.size() != kPciRecord || out.size() != kPciAnswer) return Failed(ERROR_INVALID_PARAMETER);
        auto pch = BenchPch();
        if (!pch) return Failed(ERROR_NOT_SUPPORTED);
        const auto bases = pch->BaseAddresses(in[0], in[1], in[2]);
        if (!bases) return Failed(ERROR_NOT_FOUND);
        // The copy does not check for room, so a table entry must fit the 24 bytes of the answer.
        std::copy(bases->begin(), bases->end(), out.begin());
        return Done(out.size());
    }

    // Keeps the driver and its trace alive as long as a file on it is open.
    std::shared_ptr<KovTpxDriver> m_driver;
};

}  // namespace

// Needs a driver that is owned by a shared pointer, as the factory below makes it. The access,
// share and error arguments are not used, and opening does not fail.
std::shared_ptr<platform::IDeviceFile> KovTpxDriver::Open(DWORD, DWORD, DWORD*) {
    return std::make_shared<KovTpxFile>(shared_from_this());
}

void RegisterKovTpxDriver() {
    // Each run of this factory makes a new driver with an empty trace and puts it in the place of
    // the one RunningKovTpx found before.
    platform::RegisterSimulatedDriver(kKovTpxName, [] {
        auto driver = std::make_shared<KovTpxDriver>();
        std::lock_guard lock(g_runningMutex);
        g_running = driver;
        return driver;
    });
}

std::shared_ptr<KovTpxDriver> RunningKovTpx() {
    std::lock_guard lock(g_runningMutex);
    // Gives null once the last owner of the driver has let go; otherwise the caller becomes an
    // owner too.
    return g_running.lock();
}

}  // namespace sim
