/*
 * Models an embedded controller as the host sees it: a byte of RAM per index, reached through a
 * command/data port pair, paged internal ports or a memory window. A byte written to the port pair
 * is latched, taken at once or after a delay on the virtual clock, and then starts a command or
 * feeds the one waiting for data. RAM accesses from every face end in HostRead and WriteRam, where
 * other devices hook in. One mutex guards the state, and it is taken again in nested calls, so it
 * has to be recursive. Attach must run on an object already owned by a shared_ptr.
 */
#include "sim/embedded_controller.h"

#include <algorithm>

#include "platform/clock.h"

namespace sim {

namespace {

constexpr BYTE kRead = 0x80;
constexpr BYTE kWrite = 0x81;
constexpr BYTE kBurstEnable = 0x82;
constexpr BYTE kBurstDisable = 0x83;

// Guards only the pointer below; each controller's own state has its own mutex.
std::mutex g_benchEcMutex;
std::shared_ptr<EmbeddedController> g_benchEc;

}  // namespace

// ---- The faces the I/O space reaches ----

class EmbeddedController::Ports : public IPortDevice {
public:
    explicit Ports(std::shared_ptr<EmbeddedController> ec) : m_ec(std::move(ec)) {}
    BYTE ReadPort(DWORD port) override {
        // Any port other than the command port counts as data, which holds because Attach maps
        // this device at just those two ports.
        return port == m_ec->m_settings.commandPort ? m_ec->ReadStatus() : m_ec->ReadData();
    }
    void WritePort(DWORD port, BYTE value) override {
        if (port == m_ec->m_settings.commandPort)
            m_ec->WriteCommand(value);
        else
            m_ec->WriteData(value);
    }

private:
    std::shared_ptr<EmbeddedController> m_ec;
};

class EmbeddedController::Internal : public IPortDevice {
public:
    explicit Internal(std::shared_ptr<EmbeddedController> ec) : m_ec(std::move(ec)) {}
    BYTE ReadPort(DWORD port) override { return m_ec->ReadInternal(port); }
    void WritePort(DWORD port, BYTE value) override { m_ec->WriteInternal(port, value); }

private:
    std::shared_ptr<EmbeddedController> m_ec;
};

// The lock is held across a whole access, so another thread cannot change RAM between the bytes of
// one 8-byte read or write.
class EmbeddedController::Window : public IMemoryDevice {
public:
    explicit Window(std::shared_ptr<EmbeddedController> ec) : m_ec(std::move(ec)) {}
    void ReadMemory(DWORD offset, std::span<BYTE> out) override {
        std::lock_guard lock(m_ec->m_mutex);
        std::vector<BYTE> record{static_cast<BYTE>(offset)};
        for (std::size_t i = 0; i < out.size(); ++i) {
            // The cast wraps the index at 0x100: offset 0xFE with four bytes reaches 0xFE, 0xFF,
            // 0x00 and 0x01. Read hooks run for each byte, so a hook that changes RAM can affect
            // the bytes after it.
            out[i] = m_ec->HostRead(static_cast<BYTE>(offset + i));
            record.push_back(out[i]);
        }
        m_ec->m_trace.Record("window-read", record);
    }
    void WriteMemory(DWORD offset, std::span<const BYTE> in) override {
        std::lock_guard lock(m_ec->m_mutex);
        std::vector<BYTE> record{static_cast<BYTE>(offset)};
        record.insert(record.end(), in.begin(), in.end());
        // Recorded before the bytes are stored, so the trace shows the access ahead of whatever
        // the write hooks record.
        m_ec->m_trace.Record("window-write", record);
        for (std::size_t i = 0; i < in.size(); ++i) m_ec->WriteRam(static_cast<BYTE>(offset + i), in[i]);
    }

private:
    std::shared_ptr<EmbeddedController> m_ec;
};

class EmbeddedController::Flag : public IMemoryDevice {
public:
    explicit Flag(std::shared_ptr<EmbeddedController> ec) : m_ec(std::move(ec)) {}
    void ReadMemory(DWORD, std::span<BYTE> out) override {
        std::lock_guard lock(m_ec->m_mutex);
        std::fill(out.begin(), out.end(), m_ec->m_flagByte);
    }
    void WriteMemory(DWORD, std::span<const BYTE> in) override {
        std::lock_guard lock(m_ec->m_mutex);
        // Each byte of a wider write gets its own record, and the last one stays as the value.
        for (BYTE value : in) {
            m_ec->m_flagByte = value;
            m_ec->m_trace.Record("flag-byte", {&value, 1});
        }
    }

private:
    std::shared_ptr<EmbeddedController> m_ec;
};

// ---- The controller ----

EmbeddedController::EmbeddedController(EcSettings settings) : m_settings(std::move(settings)), m_ram(kRamSize, 0) {
    // An initial image shorter than the RAM leaves the rest 0, and a longer one is cut off. No
    // hooks run for these bytes.
    std::copy_n(m_settings.ram.begin(), std::min(m_settings.ram.size(), kRamSize), m_ram.begin());
    InstallStandardCommands();
}

// Later installs replace earlier ones for the same code: configured pairs can override the
// standard read and write, burst codes override pairs, and flag commands override everything
// before them.
void EmbeddedController::InstallStandardCommands() {
    Command read{nullptr, [](EmbeddedController& ec, std::size_t, BYTE address) {
                     ec.Answer(ec.HostRead(address));
                     return true;
                 }};
    // Holds the address between the two data bytes of a write, shared by all write codes. Bytes
    // 0x81, 0x10, 0x55 store 0x10 here at index 0, then put 0x55 into RAM index 0x10 at index 1
    // and finish.
    auto address = std::make_shared<BYTE>(0);
    Command write{nullptr, [address](EmbeddedController& ec, std::size_t index, BYTE value) {
                      if (index == 0) {
                          *address = value;
                          return false;
                      }
                      ec.WriteRam(*address, value);
                      return true;
                  }};
    Install(kRead, read);
    Install(kWrite, write);
    for (const auto& pair : m_settings.commandPairs) {
        Install(pair.read, read);
        Install(pair.write, write);
    }
    Install(kBurstEnable, {[](EmbeddedController& ec) {
                               // With this fault the request is ignored entirely: neither the
                               // burst bit nor the acknowledge byte appears.
                               if (ec.m_settings.faults.burstNoAck) return;
                               ec.m_burst = true;
                               ec.Answer(kBurstAck);
                           },
                           nullptr});
    Install(kBurstDisable, {[](EmbeddedController& ec) { ec.m_burst = false; }, nullptr});
    for (BYTE flag : m_settings.flagCommands)
        Install(flag, {nullptr, [flag](EmbeddedController& ec, std::size_t, BYTE value) {
                           ec.m_flagValues[flag] = value;
                           return true;
                       }});
}

void EmbeddedController::Install(BYTE code, Command command) {
    // Replaced commands stay in the store, so a handler that installs a new command over its own
    // code does not destroy itself while running.
    m_commandStore.push_back(std::make_unique<const Command>(std::move(command)));
    m_commands[code] = m_commandStore.back().get();
}

// Mapping stops at the first range the space refuses, and ranges mapped before it are not undone
// here. Each face shares ownership of the controller and so keeps it alive.
bool EmbeddedController::Attach(IoSpace& space, std::string* error) {
    auto self = shared_from_this();
    auto ports = std::make_shared<Ports>(self);
    if (!space.MapPort(m_settings.commandPort, ports, error) || !space.MapPort(m_settings.dataPort, ports, error))
        return false;
    if (m_settings.internalPorts) {
        auto internal = std::make_shared<Internal>(self);
        const auto& p = *m_settings.internalPorts;
        for (DWORD port : {p.page, p.index, p.data})
            if (!space.MapPort(port, internal, error)) return false;
    }
    if (m_settings.superIo) {
        auto superIo = std::make_shared<SuperIo>(*m_settings.superIo, m_trace);
        for (DWORD port : {SuperIoSettings::kIndexPort, SuperIoSettings::kDataPort})
            if (!space.MapPort(port, superIo, error)) return false;
    }
    if (m_settings.window &&
        !space.MapMemory(*m_settings.window, static_cast<DWORD>(kRamSize), std::make_shared<Window>(self), error))
        return false;
    if (m_settings.flagByte && !space.MapMemory(*m_settings.flagByte, 1, std::make_shared<Flag>(self), error))
        return false;
    return true;
}

BYTE EmbeddedController::ReadStatus() {
    std::lock_guard lock(m_mutex);
    ++m_statusReads;
    BYTE status = 0;
    if (m_obf) status |= kStatusObf;
    if (m_ibf || m_settings.faults.ibfStuck) status |= kStatusIbf;
    if (m_cmd) status |= kStatusCmd;
    if (m_burst) status |= kStatusBurst;
    return status;
}

BYTE EmbeddedController::ReadData() {
    std::lock_guard lock(m_mutex);
    const BYTE value = m_output;
    // Reading with no answer waiting returns the last output byte again, recorded under the stale
    // kind so that the trace tells the two apart.
    m_trace.Record(m_obf ? m_readKind : m_staleKind, {&value, 1});
    m_obf = false;
    return value;
}

void EmbeddedController::WriteCommand(BYTE value) { Latch(Port::Command, value); }

void EmbeddedController::WriteData(BYTE value) { Latch(Port::Data, value); }

void EmbeddedController::Latch(Port port, BYTE value) {
    std::lock_guard lock(m_mutex);
    // A byte that arrives before the previous one was taken is dropped and leaves only a "lost"
    // record, so a host has to wait for IBF to clear.
    if (m_ibf || m_settings.faults.ibfStuck) {
        m_trace.Record(port == Port::Command ? "lost-command" : "lost-data", {&value, 1});
        return;
    }
    m_ibf = true;
    m_cmd = port == Port::Command;
    m_input = value;
    m_inputPort = port;
    if (m_settings.byteDelayUs == 0) {
        Take();
        return;
    }
    // The weak pointer keeps a scheduled byte from prolonging the controller's life; if it is gone
    // by then, the callback does nothing.
    std::weak_ptr<EmbeddedController> weak = weak_from_this();
    platform::VirtualClock::Instance().ScheduleAfter(m_settings.byteDelayUs, [weak] {
        if (auto ec = weak.lock()) ec->Take();
    });
}

void EmbeddedController::Take() {
    std::lock_guard lock(m_mutex);
    if (!m_ibf) return;
    // Cleared before the command runs, so the input is free again by the time a handler executes.
    m_ibf = false;
    const BYTE value = m_input;
    if (m_inputPort == Port::Command) {
        m_trace.Record(m_commandKind, {&value, 1});
        StartCommand(value);
    } else {
        m_trace.Record(m_dataKind, {&value, 1});
        FeedData(value);
    }
}

void EmbeddedController::StartCommand(BYTE value) {
    // A new command abandons one still waiting for data, even when the new code is unknown.
    m_current.reset();
    const Command* command = m_commands[value];
    if (!command) return;  // not a command of this EC
    if (command->begin) command->begin(*this);
    if (command->data) {
        m_current = value;
        m_dataIndex = 0;
    }
}

void EmbeddedController::FeedData(BYTE value) {
    if (!m_current) return;  // no command waits for data
    const Command* command = m_commands[*m_current];
    if (!command || !command->data) {
        m_current.reset();
        return;
    }
    // The handler gets the byte's position, starting at 0, and returns true once it needs no more
    // bytes.
    if (command->data(*this, m_dataIndex++, value)) m_current.reset();
}

// The data port reaches RAM only while the page register holds the configured page value;
// otherwise it reads 0xFF. The settings are dereferenced unchecked because Attach maps these ports
// only when they are present.
BYTE EmbeddedController::ReadInternal(DWORD port) {
    std::lock_guard lock(m_mutex);
    const auto& p = *m_settings.internalPorts;
    BYTE value = 0xFF;
    if (port == p.page)
        value = m_page;
    else if (port == p.index)
        value = m_index;
    else if (m_page == p.pageValue)
        value = HostRead(m_index);
    if (port == p.data) m_trace.Record("internal-read", {m_page, m_index, value});
    return value;
}

void EmbeddedController::WriteInternal(DWORD port, BYTE value) {
    std::lock_guard lock(m_mutex);
    const auto& p = *m_settings.internalPorts;
    if (port == p.page) {
        m_page = value;
        m_trace.Record("page", {&value, 1});
    } else if (port == p.index) {
        m_index = value;
        m_trace.Record("index", {&value, 1});
    } else {
        // Recorded even when the page does not match and the write below is skipped.
        m_trace.Record("internal-write", {m_page, m_index, value});
        if (m_page == p.pageValue) WriteRam(m_index, value);
    }
}

// Reads without running the read hooks, unlike HostRead, so looking at a byte this way triggers
// nothing.
BYTE EmbeddedController::RamAt(BYTE index) const {
    std::lock_guard lock(m_mutex);
    return m_ram[index];
}

BYTE EmbeddedController::HostRead(BYTE index) {
    std::lock_guard lock(m_mutex);
    // Taken before the hooks run, so a hook that changes this byte affects the next read, not this
    // one.
    const BYTE value = m_ram[index];
    // A hook added meanwhile waits for the next read.
    for (std::size_t i = 0, n = m_readHooks.size(); i < n; ++i) m_readHooks[i](index, value);
    return value;
}

void EmbeddedController::WriteRam(BYTE index, BYTE value) {
    std::lock_guard lock(m_mutex);
    // Stored before the hooks run, so they see the new value in RAM. A hook that calls WriteRam
    // itself runs the hooks again, nested, and must make sure that this ends.
    m_ram[index] = value;
    // A hook added meanwhile waits for the next write.
    for (std::size_t i = 0, n = m_ramHooks.size(); i < n; ++i) m_ramHooks[i](index, value);
}

std::vector<BYTE> EmbeddedController::Ram() const {
    std::lock_guard lock(m_mutex);
    return m_ram;
}

void EmbeddedController::Answer(BYTE value) {
    std::lock_guard lock(m_mutex);
    // The fault drops the answer altogether: the output byte keeps its old value as well. Without
    // it, a new answer overwrites one the host has not read.
    if (m_settings.faults.obfNever) return;
    m_output = value;
    m_obf = true;
}

bool EmbeddedController::BurstMode() const {
    std::lock_guard lock(m_mutex);
    return m_burst;
}

// Empty until the flag command has received its data byte; the command code alone stores nothing.
std::optional<BYTE> EmbeddedController::FlagValue(BYTE command) const {
    std::lock_guard lock(m_mutex);
    auto it = m_flagValues.find(command);
    if (it == m_flagValues.end()) return std::nullopt;
    return it->second;
}

BYTE EmbeddedController::FlagByte() const {
    std::lock_guard lock(m_mutex);
    return m_flagByte;
}

// If the replaced command is waiting for data, its next byte goes to the new handler with the byte
// count carried on, or is dropped when the new command takes no data.
void EmbeddedController::SetCommand(BYTE code, Command command) {
    std::lock_guard lock(m_mutex);
    Install(code, std::move(command));
}

void EmbeddedController::AddRamWriteHook(RamWriteHook hook) {
    std::lock_guard lock(m_mutex);
    m_ramHooks.push_back(std::move(hook));
}

void EmbeddedController::AddRamReadHook(RamReadHook hook) {
    std::lock_guard lock(m_mutex);
    m_readHooks.push_back(std::move(hook));
}

// Affects bytes written from now on; one already latched is still taken when its delay ends.
void EmbeddedController::SetIbfStuck(bool stuck) {
    std::lock_guard lock(m_mutex);
    m_settings.faults.ibfStuck = stuck;
}

void EmbeddedController::SetObfNever(bool never) {
    std::lock_guard lock(m_mutex);
    m_settings.faults.obfNever = never;
}

void EmbeddedController::SetBurstNoAck(bool noAck) {
    std::lock_guard lock(m_mutex);
    m_settings.faults.burstNoAck = noAck;
}

std::uint64_t EmbeddedController::StatusReads() const {
    std::lock_guard lock(m_mutex);
    return m_statusReads;
}

// Returns a shared copy, null when none is set, so a caller's controller stays alive even if the
// bench replaces it meanwhile.
std::shared_ptr<EmbeddedController> BenchEmbeddedController() {
    std::lock_guard lock(g_benchEcMutex);
    return g_benchEc;
}

void SetBenchEmbeddedController(std::shared_ptr<EmbeddedController> ec) {
    std::lock_guard lock(g_benchEcMutex);
    g_benchEc = std::move(ec);
}

}  // namespace sim
