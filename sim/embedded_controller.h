// A notebook's embedded controller as the bench runs it: the ACPI command
// and data ports, the internal page/index/data ports, 256 bytes of EC RAM,
// the RAM's window in physical memory and a flag byte. Its rules, as the
// real part keeps them:
//
// - Status, read at the command port: bit 0 OBF (a byte waits at the data
//   port), bit 1 IBF (the EC has not yet taken the host's last byte), bit 3
//   CMD (that byte went to the command port), bit 4 burst mode.
// - A byte written to either port sets IBF; the EC takes it one byte delay
//   later (virtual time) and clears IBF. A byte written while IBF is set is
//   lost: the EC never sees it.
// - A byte at the command port starts a command, ending any command still
//   waiting for data. 0x80 (read) and the read command of each extra pair
//   take an address and answer the RAM byte there; 0x81 (write) and the
//   write command of each pair take an address and a value. 0x82 enables
//   burst mode and answers the acknowledge 0x90; 0x83 disables it. A flag
//   command takes one value byte, keeps it and answers nothing. Any other
//   command is ignored, as is a data byte no command waits for.
// - An answer sets OBF; reading the data port clears it. Reading the data
//   port without OBF gives the last byte the EC put there (a stale byte).
// - The internal ports reach RAM without a handshake: the index port picks
//   the register, and the data port reads or writes it while the page port
//   holds the bench's page value; under any other page (0xFF is the
//   deselect the host writes around each access) reads give 0xFF and
//   writes are dropped.
// - The window maps the 256 RAM bytes at its base in physical memory; the
//   flag byte is one byte of physical memory the EC keeps.
//
// Fault knobs: IBF stuck (IBF always reads set, so every byte is lost), OBF
// never (the EC never puts an answer at the data port), burst never
// acknowledged (0x82 is taken and ignored).
//
// The EC records each byte it takes and each it loses, every data-port
// read, and every access of its internal ports, window and flag byte; it
// counts status reads. Models that live in the EC (an SMBus master) hook in
// through its command table and its RAM-write and host-read hooks.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/io_space.h"
#include "sim/request_trace.h"
#include "sim/super_io.h"

namespace sim {

struct EcSettings {
    struct CommandPair {
        BYTE read;
        BYTE write;
    };
    struct InternalPorts {
        DWORD page;
        DWORD index;
        DWORD data;
        BYTE pageValue;
    };
    struct RamRange {
        DWORD base;
        DWORD size;
    };
    struct Faults {
        bool ibfStuck = false;
        bool obfNever = false;
        bool burstNoAck = false;
    };

    DWORD commandPort = 0x66;
    DWORD dataPort = 0x62;
    std::vector<CommandPair> commandPairs;
    std::vector<BYTE> flagCommands;
    std::optional<InternalPorts> internalPorts;
    std::vector<BYTE> ram;  // the first bytes of EC RAM at start; the rest are 0
    std::uint32_t byteDelayUs = 20;
    std::optional<DWORD> window;
    std::optional<DWORD> flagByte;
    std::vector<RamRange> physicalRam;
    // The Super I/O configuration ports 0x2E/0x2F (sim/super_io.h).
    std::optional<SuperIoSettings> superIo;
    Faults faults;
};

class EmbeddedController : public std::enable_shared_from_this<EmbeddedController> {
public:
    static constexpr std::size_t kRamSize = 256;
    static constexpr BYTE kStatusObf = 0x01;
    static constexpr BYTE kStatusIbf = 0x02;
    static constexpr BYTE kStatusCmd = 0x08;
    static constexpr BYTE kStatusBurst = 0x10;
    static constexpr BYTE kBurstAck = 0x90;

    // A command of the EC's table: run when its command byte is taken, then
    // handed each data byte that follows (index 0 first) until it says it is
    // done. Both run with the EC locked; they may call the EC's members.
    struct Command {
        std::function<void(EmbeddedController&)> begin;
        std::function<bool(EmbeddedController&, std::size_t index, BYTE value)> data;
    };
    using RamWriteHook = std::function<void(BYTE index, BYTE value)>;
    using RamReadHook = std::function<void(BYTE index, BYTE value)>;

    explicit EmbeddedController(EcSettings settings);

    const EcSettings& Settings() const { return m_settings; }
    // Maps the EC's ports and ranges into the space.
    bool Attach(IoSpace& space, std::string* error);

    // The ACPI ports.
    BYTE ReadStatus();
    BYTE ReadData();
    void WriteCommand(BYTE value);
    void WriteData(BYTE value);
    // The internal ports.
    BYTE ReadInternal(DWORD port);
    void WriteInternal(DWORD port, BYTE value);

    // RAM as the EC itself reads and writes it; a write runs the hooks.
    BYTE RamAt(BYTE index) const;
    // RAM as the host reads it through one of the EC's faces: runs the
    // read hooks.
    BYTE HostRead(BYTE index);
    void WriteRam(BYTE index, BYTE value);
    std::vector<BYTE> Ram() const;
    // Puts an answer at the data port (sets OBF unless OBF never comes).
    void Answer(BYTE value);
    bool BurstMode() const;
    // The value a flag command last took.
    std::optional<BYTE> FlagValue(BYTE command) const;
    BYTE FlagByte() const;

    // Replaces (or adds) a command.
    void SetCommand(BYTE code, Command command);
    void AddRamWriteHook(RamWriteHook hook);
    void AddRamReadHook(RamReadHook hook);

    void SetIbfStuck(bool stuck);
    void SetObfNever(bool never);
    void SetBurstNoAck(bool noAck);

    // "command" and "data": bytes taken; "lost-command" and "lost-data":
    // bytes written while IBF was set; "read" and "stale": data-port reads
    // with and without OBF; "page" and "index": the values written there;
    // "internal-read" and "internal-write": {page, index, value};
    // "window-read" and "window-write": {first index, bytes...};
    // "flag-byte": a write's value.
    RequestTrace& Trace() { return m_trace; }
    std::uint64_t StatusReads() const;

private:
    class Ports;
    class Internal;
    class Window;
    class Flag;

    enum class Port { Command, Data };
    void Latch(Port port, BYTE value);
    void Take();
    void StartCommand(BYTE value);
    void FeedData(BYTE value);
    void InstallStandardCommands();
    void Install(BYTE code, Command command);

    mutable std::recursive_mutex m_mutex;
    EcSettings m_settings;
    std::vector<BYTE> m_ram;
    // Indexed by command byte. Every command installed stays in the store,
    // so one replaced while it runs lives to its end without the EC copying
    // or counting it on every byte.
    std::array<const Command*, 256> m_commands{};
    std::vector<std::unique_ptr<const Command>> m_commandStore;
    // Hooks are only ever added; a deque keeps the running ones in place
    // when a hook adds another.
    std::deque<RamWriteHook> m_ramHooks;
    std::deque<RamReadHook> m_readHooks;
    std::map<BYTE, BYTE> m_flagValues;
    BYTE m_flagByte = 0;

    // The host interface.
    bool m_ibf = false;
    bool m_obf = false;
    bool m_cmd = false;
    bool m_burst = false;
    BYTE m_input = 0;
    Port m_inputPort = Port::Command;
    BYTE m_output = 0;
    // The command waiting for data, and how many bytes it has had.
    std::optional<BYTE> m_current;
    std::size_t m_dataIndex = 0;

    // The internal face.
    BYTE m_page = 0xFF;
    BYTE m_index = 0;

    RequestTrace m_trace;
    // The kinds recorded on every byte, looked up once.
    const RequestTrace::Kind m_commandKind = m_trace.KindNamed("command");
    const RequestTrace::Kind m_dataKind = m_trace.KindNamed("data");
    const RequestTrace::Kind m_readKind = m_trace.KindNamed("read");
    const RequestTrace::Kind m_staleKind = m_trace.KindNamed("stale");
    std::uint64_t m_statusReads = 0;
};

// The running bench's EC; null when the bench has none.
std::shared_ptr<EmbeddedController> BenchEmbeddedController();
void SetBenchEmbeddedController(std::shared_ptr<EmbeddedController> ec);

}  // namespace sim
