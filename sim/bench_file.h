// Bench files: the JSON description of a simulated machine (sim/README.md
// gives the format). Parsing checks the whole file and derives what a bench
// leaves out (instance ids, interface paths, location paths and
// information); it installs nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "sim/device_tree.h"

namespace sim {

// What a bench may ask for. Each is checked before anything is built from
// the bench, so that a wrong bench is refused instead of taking the memory
// or the time it names.
constexpr std::size_t kMaxBenchFileBytes = 4u << 20;    // of a bench file, read before parsing
constexpr std::size_t kMaxBenchNesting = 32;             // objects and lists inside each other
constexpr std::size_t kMaxBenchDevices = 20000;
constexpr int kMaxHubTiers = 5;                          // hubs in a row below a root hub, as USB allows
constexpr std::uint64_t kMaxBenchMemoryBytes = 64u << 20;  // all the chips' simulated memories together

// Empty when all went well; otherwise "<file>: <place>: <what>", where the
// place is a JSON pointer to the offending key or a line and column.
struct BenchError {
    std::string message;
    explicit operator bool() const { return !message.empty(); }
};

struct HotplugSettings {
    bool keepDevInst = true;  // a device returning to the bus keeps its devinst
    std::uint32_t resetLeaveMs = 50;
    std::uint32_t resetReturnMs = 1000;
    std::uint32_t enableDelayMs = 0;
};

struct BenchDescription {
    std::string name;  // how messages name the bench
    platform::MachineFacts machine;
    HotplugSettings hotplug;
    std::vector<NodePlan> nodes;  // in enumeration order, parents first
    nlohmann::json document;      // the file as read, for the device models
};

BenchError ParseBench(const std::string& text, const std::string& name, BenchDescription* out);
BenchError LoadBench(const std::filesystem::path& file, const std::string& name, BenchDescription* out);

// The bench used when no bench file is found: the maker's hub on a root hub.
const std::string& DefaultBenchJson();

}  // namespace sim
