/*
 * Starts and stops the one simulated machine of the process and owns its parts while it runs. A
 * start parses the description, takes the lock when the bench is a file, builds the chips' models
 * and then sets the platform layer's machine facts, registry, device tree and folders; the
 * finished bench becomes current last. Stopping takes the bench out first, saves its memories and
 * resets the platform. One mutex guards the current-bench pointer, another the map of memories.
 * Tree, Replug, Reset and Faults need a bench that Install has given its tree.
 */
#include "sim/bench.h"

#include <cctype>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/device_tree.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/setupapi.h"
#include "platform/utf.h"
#include "platform/win_errors.h"
#include "sim/billboard_face.h"
#include "sim/ec_bench_config.h"
#include "sim/ec_customer_masters.h"
#include "sim/hid_bridge.h"
#include "sim/hub_chip.h"
#include "sim/ec_smbus_master.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/scaler_flash.h"
#include "sim/kov_tpx_driver.h"
#include "sim/pch_controllers.h"
#include "sim/kov_upx_driver.h"
#include "sim/usb_hub_face.h"

namespace sim {

namespace {

std::mutex g_benchMutex;
std::unique_ptr<Bench> g_bench;

const wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Keeps dots and slashes out, so a memory's file cannot land outside the state folder. An empty
// part is refused too.
bool FileNamePart(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Hardware keys are created as the system would, whatever the program's
// own token may do.
void CreateMachineKey(const std::wstring& path) {
    platform::Process system;
    system.SetElevated(true);
    // Declared after the process it makes current, so the scope ends before that process is
    // destroyed.
    platform::ScopedProcess scope(system);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS)
        RegCloseKey(key);
}

void SeedRegistry(const BenchDescription& d) {
    platform::ResetRegistry();
    platform::RegistrySetString(kCurrentVersion, L"ProductName", d.machine.productName);
    platform::RegistrySetDword(kCurrentVersion, L"UBR", d.machine.ubr);
    for (const auto& plan : d.nodes) {
        // Made for each node, even one without seeds, so that its hardware key exists although it
        // holds no values.
        CreateMachineKey(plan.node.hardwareKey);
        for (const auto& seed : plan.registry) {
            if (seed.isString)
                platform::RegistrySetString(plan.node.hardwareKey, seed.name, seed.text);
            else
                platform::RegistrySetDword(plan.node.hardwareKey, seed.name, seed.number);
        }
    }
}

// A killed run may have left temporary files behind; the lock is ours, so
// no live writer owns them.
void RemoveLeftovers(const std::filesystem::path& folder) {
    std::error_code ec;
    // With an error code given, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos)
            std::filesystem::remove(entry.path(), ec);
}

std::filesystem::path Beside(const std::filesystem::path& file, const std::string& suffix) {
    std::filesystem::path p = file;
    // Appends to the whole name instead of replacing the extension: bench.json gives
    // bench.json.lock and bench.json.state.
    p += suffix;
    return p;
}

std::filesystem::path ProgramFolder() {
    return std::filesystem::path(platform::WideToUtf8(platform::DefaultProcess().ImagePath())).parent_path();
}

}  // namespace

// Must stay outside the unnamed namespace: Bench names sim::Install as its friend, and the
// function sets private members.
BenchError Install(std::unique_ptr<Bench> bench, std::unique_ptr<BenchLock> lock);

Bench* Bench::Current() {
    // The mutex covers only the read of the pointer. The bench it points to is destroyed when
    // StopBench returns, so callers must not keep the pointer beyond that.
    std::lock_guard lock(g_benchMutex);
    return g_bench.get();
}

Bench::Bench(BenchDescription description, std::filesystem::path stateFolder)
    : m_description(std::move(description)), m_stateFolder(std::move(stateFolder)) {}

Bench::~Bench() = default;

DWORD Bench::Replug(DWORD devInst, std::uint64_t leaveAfterMs, std::uint64_t returnAfterMs) {
    return m_tree->Replug(devInst, leaveAfterMs, returnAfterMs);
}

DWORD Bench::Reset(DWORD devInst) { return m_tree->Reset(devInst); }

std::shared_ptr<FaultKnobs> Bench::Faults(const std::string& device) const { return m_tree->Faults(device); }

std::shared_ptr<HubChip> Bench::HubChipOf(const std::string& device) const {
    auto it = m_hubChips.find(device);
    return it == m_hubChips.end() ? nullptr : it->second;
}

std::shared_ptr<PersistentMemory> Bench::Memory(const std::string& device, const std::string& name,
                                                std::size_t size, BYTE fill, std::string* error) {
    if (!FileNamePart(device) || !FileNamePart(name)) {
        *error = "memory names are letters, digits, '-' and '_': " + device + "-" + name;
        return nullptr;
    }
    std::lock_guard lock(m_memoryMutex);
    std::string key = device + "-" + name;
    // There is one memory object per key, so everyone who asks shares the same bytes. A later
    // request must name the same size, and its fill is ignored.
    if (auto it = m_memories.find(key); it != m_memories.end()) {
        if (it->second->Size() == size) return it->second;
        *error = key + " is already open with " + std::to_string(it->second->Size()) + " bytes";
        return nullptr;
    }
    std::filesystem::path file = m_stateFolder.empty() ? std::filesystem::path() : m_stateFolder / (key + ".bin");
    auto memory = std::make_shared<PersistentMemory>(file, size, fill);
    // The memory is recorded only after a good load, so a failed one leaves no entry and a later
    // call tries again.
    if (!memory->Load(error)) return nullptr;
    m_memories[key] = memory;
    return memory;
}

bool Bench::Checkpoint(std::string* error) {
    std::lock_guard lock(m_memoryMutex);
    bool ok = true;
    // Goes on after a failure, so that one bad file does not keep the others from being saved. The
    // reasons are joined with "; " and added to what error already holds.
    for (auto& [key, memory] : m_memories) {
        std::string reason;
        if (!memory->Save(&reason)) {
            ok = false;
            *error += (error->empty() ? "" : "; ") + reason;
        }
    }
    return ok;
}

std::unique_ptr<platform::Process> Bench::NewProcess() const {
    auto process = std::make_unique<platform::Process>();
    process->SetElevated(m_description.machine.elevated);
    return process;
}

BenchError Install(std::unique_ptr<Bench> bench, std::unique_ptr<BenchLock> lock) {
    // Held for the whole installation, so two starts cannot both find no bench. The mutex is not
    // recursive: code called from here must use the bench it is passed, as Bench::Current would
    // lock it a second time.
    std::lock_guard guard(g_benchMutex);
    if (g_bench) return {bench->m_description.name + ": another bench is running"};
    if (!bench->m_stateFolder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(bench->m_stateFolder, ec);
        if (ec) return {bench->m_stateFolder.string() + ": cannot create the bench's state folder: " + ec.message()};
        RemoveLeftovers(bench->m_stateFolder);
    }
    // The chips' memories load before anything is installed, so that one
    // that does not fit refuses the bench whole.
    std::map<std::string, std::shared_ptr<HubChip>> chips;
    if (BenchError e = MakeHubChips(*bench, &chips)) return e;
    std::vector<HubSmbus> smbus;
    if (std::string e = MakeHubSmbus(*bench, &smbus); !e.empty()) return {bench->m_description.name + ": " + e};
    std::vector<HubScaler> scalers;
    if (std::string e = MakeScalerFlashes(*bench, &scalers); !e.empty())
        return {bench->m_description.name + ": " + e};
    std::shared_ptr<EcSmbusMaster> ecMaster;
    if (std::string e = MakeEcSmbusMaster(*bench, &ecMaster); !e.empty()) return {bench->m_description.name + ": " + e};
    std::shared_ptr<CustomerMaster> customerMaster;
    if (std::string e = MakeCustomerMaster(*bench, &customerMaster); !e.empty())
        return {bench->m_description.name + ": " + e};
    std::shared_ptr<PchPlatform> pch;
    if (std::string e = MakeBenchPch(*bench, &pch); !e.empty()) return {bench->m_description.name + ": " + e};
    const BenchDescription& d = bench->m_description;
    if (std::string e = CheckHidBridges(d.document); !e.empty()) return {d.name + ": " + e};
    if (std::string e = InstallBenchIo(d.document); !e.empty()) return {d.name + ": " + e};
    if (std::string e = AttachEcSmbusMaster(ecMaster); !e.empty()) return {d.name + ": " + e};
    if (std::string e = AttachCustomerMaster(customerMaster); !e.empty()) {
        UninstallBenchIo();
        return {d.name + ": " + e};
    }
    SetBenchPch(pch);
    platform::SetMachine(d.machine);
    // A new machine: no services yet, and our drivers ready to be installed.
    platform::ResetServices();
    RegisterKovUpxDriver();
    RegisterKovTpxDriver();
    SeedRegistry(d);
    auto schedule = [](std::uint64_t delayMs, std::function<void()> action) {
        // The clock counts microseconds and the tree milliseconds: 250 ms becomes 250000. The way
        // back drops the fraction, so 1999 microseconds read as 1 ms.
        platform::VirtualClock::Instance().ScheduleAfter(delayMs * 1000, std::move(action));
    };
    auto now = [] { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; };
    bench->m_tree = std::make_shared<DeviceTree>(d.nodes, d.hotplug.keepDevInst, schedule, now);
    AttachHubFaces(*bench->m_tree, d.nodes);
    AttachBillboardFaces(*bench, *bench->m_tree);
    AttachHubChips(*bench->m_tree, d.nodes, chips);
    // Moved only after AttachHubChips has read the map. The attach steps below receive the bench
    // with m_tree and m_hubChips set.
    bench->m_hubChips = std::move(chips);
    AttachHubSmbus(*bench, smbus);
    AttachScalerFlashes(*bench, scalers);
    AttachHidBridges(*bench, *bench->m_tree);
    // The hubs' faces, chips and bridges are attached by now, so the platform gets a complete
    // tree.
    platform::SetDeviceTree(bench->m_tree);
    // The machine's Windows folders: beside a bench file, so they last as
    // its memories do; a per-process temporary folder otherwise.
    platform::SetMachineRoot(bench->m_stateFolder.empty()
                                 ? std::wstring()
                                 : platform::Utf8ToWide((bench->m_stateFolder / "machine").string()));
    // A Windows machine has its system folders from the start. A bench
    // without a file is a new machine each time: nothing an earlier one
    // installed in the scratch folders is left.
    std::error_code ec;
    // MachineRoot is read after SetMachineRoot was given the empty path, so this clears the
    // scratch folder and not a bench file's own. It must come before the system folders are made.
    if (bench->m_stateFolder.empty())
        std::filesystem::remove_all(platform::WideToUtf8(platform::MachineRoot()), ec);
    std::filesystem::create_directories(platform::WideToUtf8(platform::SystemDriversFolder()), ec);
    // A 64-bit Windows also has the 32-bit programs' system folder, where
    // WOW64 redirects our 32-bit program's System32 paths.
    if (d.machine.Wow64())
        std::filesystem::create_directories(platform::WideToUtf8(platform::MachineRoot() + L"Windows/SysWOW64/drivers"), ec);
    // Kept before the next line overwrites it; StopBench puts it back.
    bench->m_previousElevation = platform::DefaultProcess().Elevated();
    platform::DefaultProcess().SetElevated(d.machine.elevated);
    bench->m_lock = std::move(lock);
    // Comes last, so each refusal above leaves Current as it was.
    g_bench = std::move(bench);
    return {};
}

BenchError StartBench(const std::filesystem::path& file, const BenchOptions& options) {
    std::string name = file.string();
    BenchDescription description;
    // The file is read and checked before the lock is waited for, so a bad bench is refused at
    // once.
    if (BenchError e = LoadBench(file, name, &description)) return e;
    auto lock = std::make_unique<BenchLock>();
    std::string error;
    if (!lock->Acquire(Beside(file, ".lock"), name, options.lockWait, &error)) return {error};
    return Install(std::make_unique<Bench>(std::move(description), Beside(file, ".state")), std::move(lock));
}

BenchError StartBenchFromText(const std::string& json, const std::string& name) {
    BenchDescription description;
    if (BenchError e = ParseBench(json, name, &description)) return e;
    // An empty folder path and a null lock mark a bench without files: Install then makes no state
    // folder and uses the scratch folders.
    return Install(std::make_unique<Bench>(std::move(description), std::filesystem::path()), nullptr);
}

BenchError StartDefaultBench() { return StartBenchFromText(DefaultBenchJson(), "the built-in bench"); }

BenchError StartFoundBench(const BenchOptions& options) {
    // An empty variable counts as unset. A named bench that fails to start is reported, with no
    // fall back to the other places.
    if (const char* named = std::getenv("CABRAFLUX_BENCH"); named && *named) return StartBench(named, options);
    std::filesystem::path beside = ProgramFolder() / "bench.json";
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) return StartBench(beside, options);
    return StartDefaultBench();
}

BenchError StopBench() {
    std::unique_ptr<Bench> bench;
    {
        std::lock_guard guard(g_benchMutex);
        // Taken out under the mutex, so Current gives null from here on and a second StopBench
        // finds nothing to do. The object itself, with the lock it owns, lives until the return,
        // after the memories are saved.
        bench = std::move(g_bench);
    }
    if (!bench) return {};
    std::string error;
    // A failed save does not stop the teardown. Its reasons become the returned error, which is
    // empty on success.
    bench->Checkpoint(&error);
    bench->Tree().EndAllArrivals();
    platform::SetDeviceTree(nullptr);
    UninstallBenchIo();
    SetBenchPch(nullptr);
    AttachCustomerMaster(nullptr);
    platform::ResetRegistry();
    platform::SetMachine(platform::MachineFacts{});
    platform::SetMachineRoot(std::wstring());
    platform::DefaultProcess().SetElevated(bench->m_previousElevation);
    return {error};
}

}  // namespace sim
