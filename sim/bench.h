// The running bench: the simulated machine the platform layer sits on.
//
// StartBench reads and checks a bench completely before it installs
// anything: the machine facts, the registry's seeds (the OS version values,
// the devices' hardware keys), the device tree and the token elevation of
// the processes. A refused bench leaves nothing installed. StopBench saves
// the chip memories and uninstalls it all.
//
// A bench file's chip memories live in "<bench>.state/<device>-<memory>.bin"
// and its lock in "<bench>.lock". A bench given as text (tests) and the
// built-in default bench keep their memories in memory only and take no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"
#include "sim/bench_file.h"
#include "sim/bench_lock.h"
#include "sim/device_tree.h"
#include "sim/persistent_memory.h"

namespace sim {

class HubChip;

struct BenchOptions {
    // How long to wait for another process to give the bench up.
    std::chrono::milliseconds lockWait{5000};
};

class Bench {
public:
    // The running bench, or null.
    static Bench* Current();

    const BenchDescription& Description() const { return m_description; }
    DeviceTree& Tree() { return *m_tree; }

    // The node leaves the bus after `leaveAfterMs` of virtual time and
    // returns `returnAfterMs` later (never, when its fault knobs say so).
    DWORD Replug(DWORD devInst, std::uint64_t leaveAfterMs, std::uint64_t returnAfterMs);
    // A reset: leave and return after the node's bench delays.
    DWORD Reset(DWORD devInst);

    std::shared_ptr<FaultKnobs> Faults(const std::string& device) const;
    // The chip of a makerHub or a billboard device; null for any other device.
    std::shared_ptr<HubChip> HubChipOf(const std::string& device) const;

    // The memory `name` of a device, created filled with `fill` or loaded
    // from the state folder on first use. Null, with the reason, when the
    // saved file does not fit or the name cannot be a file name.
    std::shared_ptr<PersistentMemory> Memory(const std::string& device, const std::string& name, std::size_t size,
                                             BYTE fill, std::string* error);
    // Saves every memory that changed; false with the reasons of failures.
    bool Checkpoint(std::string* error);
    // Empty when the memories are kept in memory only.
    const std::filesystem::path& StateFolder() const { return m_stateFolder; }

    // A simulated process on this machine; its token is elevated as the
    // machine facts say.
    std::unique_ptr<platform::Process> NewProcess() const;

    Bench(BenchDescription description, std::filesystem::path stateFolder);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

private:
    friend BenchError Install(std::unique_ptr<Bench> bench, std::unique_ptr<BenchLock> lock);
    friend BenchError StopBench();

    BenchDescription m_description;
    std::filesystem::path m_stateFolder;
    std::shared_ptr<DeviceTree> m_tree;
    std::unique_ptr<BenchLock> m_lock;
    bool m_previousElevation = true;
    mutable std::mutex m_memoryMutex;
    std::map<std::string, std::shared_ptr<PersistentMemory>> m_memories;
    std::map<std::string, std::shared_ptr<HubChip>> m_hubChips;
};

BenchError StartBench(const std::filesystem::path& file, const BenchOptions& options = {});
// `name` is how messages name the bench.
BenchError StartBenchFromText(const std::string& json, const std::string& name = "bench.json");
BenchError StartDefaultBench();
// The bench the program runs on: the file CABRAFLUX_BENCH names, else
// "bench.json" in the program folder, else the built-in default bench.
BenchError StartFoundBench(const BenchOptions& options = {});
// Saves the memories and uninstalls the bench; the error names memories
// that could not be saved (the bench is uninstalled all the same).
BenchError StopBench();

}  // namespace sim
