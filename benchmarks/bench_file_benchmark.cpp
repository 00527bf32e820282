// Host cost of reading and installing a bench, by its size: a bench of
// 1 000 and one of 10 000 devices (host controllers, each with a root hub
// with hubs full of USB devices), the longest chain of hubs USB allows and a
// chain of 10 000 devices each below the one before.
//
// Reported per device ("per_device", in seconds): parsing alone, and
// parsing, installing and stopping. Both grow in proportion to the bench,
// so the 10 000-device figures stay near the 1 000-device ones.
#include <benchmark/benchmark.h>

#include <string>

#include "sim/bench.h"
#include "sim/bench_file.h"

namespace {

constexpr int kHubsPerRoot = 10;
constexpr int kDevicesPerHub = 9;

void Add(std::string* list, const std::string& device) {
    if (!list->empty()) *list += ",\n";
    *list += device;
}

// About `devices` devices: groups of a host controller, its root hub and
// ten hubs of nine USB devices each.
std::string WideBench(int devices, int* count) {
    std::string list;
    *count = 0;
    for (int group = 0; *count < devices; ++group) {
        const std::string g = std::to_string(group);
        Add(&list, R"({"id": "x)" + g + R"(", "kind": "hostController", "slot": )" + std::to_string(group / 8) +
                       R"(, "function": )" + std::to_string(group % 8) + "}");
        Add(&list, R"({"id": "r)" + g + R"(", "kind": "rootHub", "parent": "x)" + g + R"("})");
        *count += 2;
        for (int hub = 1; hub <= kHubsPerRoot && *count < devices; ++hub) {
            const std::string h = "h" + g + "_" + std::to_string(hub);
            Add(&list, R"({"id": ")" + h + R"(", "kind": "hub", "parent": "r)" + g + R"(", "port": )" +
                           std::to_string(hub) + R"(, "vid": "1A40", "pid": "0101"})");
            ++*count;
            for (int port = 1; port <= kDevicesPerHub && *count < devices; ++port) {
                Add(&list, R"({"id": ")" + h + "_" + std::to_string(port) + R"(", "kind": "usbDevice", "parent": ")" +
                               h + R"(", "port": )" + std::to_string(port) + R"(, "pid": "0001"})");
                ++*count;
            }
        }
    }
    return R"({"devices": [)" + list + "]}";
}

// Five hubs in a row below the root hub, a USB device and its HID.
std::string HubChainBench(int* count) {
    std::string list = R"({"id": "x", "kind": "hostController"}, {"id": "r", "kind": "rootHub", "parent": "x"})";
    std::string parent = "r";
    for (int tier = 1; tier <= sim::kMaxHubTiers; ++tier) {
        const std::string id = std::string("h") + std::to_string(tier);
        Add(&list, R"({"id": ")" + id + R"(", "kind": "hub", "parent": ")" + parent +
                       R"(", "port": 1, "vid": "1A40", "pid": "0101"})");
        parent = id;
    }
    Add(&list, R"({"id": "d", "kind": "usbDevice", "parent": ")" + parent + R"(", "port": 1, "pid": "0001"})");
    Add(&list, R"({"id": "hid", "kind": "hid", "parent": "d"})");
    *count = 4 + sim::kMaxHubTiers;
    return R"({"devices": [)" + list + "]}";
}

// Devices of no bus, each the child of the one before.
std::string DeepChainBench(int devices, int* count) {
    std::string list = R"({"id": "o0", "kind": "other"})";
    for (int i = 1; i < devices; ++i)
        Add(&list, R"({"id": "o)" + std::to_string(i) + R"(", "kind": "other", "parent": "o)" +
                       std::to_string(i - 1) + R"("})");
    *count = devices;
    return R"({"devices": [)" + list + "]}";
}

void PerDevice(benchmark::State& state, int devices) {
    state.counters["devices"] = devices;
    state.counters["per_device"] =
        benchmark::Counter(devices, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Parse(benchmark::State& state, const std::string& text, int devices) {
    for (auto _ : state) {
        sim::BenchDescription description;
        if (sim::BenchError e = sim::ParseBench(text, "bench.json", &description)) {
            state.SkipWithError(e.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(description.nodes.data());
    }
    PerDevice(state, devices);
}

void InstallAndStop(benchmark::State& state, const std::string& text, int devices) {
    for (auto _ : state) {
        if (sim::BenchError e = sim::StartBenchFromText(text)) {
            state.SkipWithError(e.message.c_str());
            break;
        }
        sim::StopBench();
    }
    PerDevice(state, devices);
}

void BM_ParseWide(benchmark::State& state) {
    int count = 0;
    const std::string text = WideBench(static_cast<int>(state.range(0)), &count);
    Parse(state, text, count);
}

void BM_InstallWide(benchmark::State& state) {
    int count = 0;
    const std::string text = WideBench(static_cast<int>(state.range(0)), &count);
    InstallAndStop(state, text, count);
}

void BM_InstallHubChain(benchmark::State& state) {
    int count = 0;
    const std::string text = HubChainBench(&count);
    InstallAndStop(state, text, count);
}

void BM_InstallDeepChain(benchmark::State& state) {
    int count = 0;
    const std::string text = DeepChainBench(static_cast<int>(state.range(0)), &count);
    InstallAndStop(state, text, count);
}

BENCHMARK(BM_ParseWide)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallWide)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallHubChain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstallDeepChain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
