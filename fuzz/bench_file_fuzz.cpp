// libFuzzer target for bench files: any bytes are either refused with one
// line naming the bench, or accepted; an accepted bench reads the same a
// second time, installs, shows the nodes it described, and stops cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/ram_folder.h"
#include "platform/device_tree.h"
#include "sim/bench.h"
#include "sim/bench_file.h"
#include "sim/strict_json.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool SameInterfaces(const std::vector<platform::DeviceInterfaceInfo>& a,
                    const std::vector<platform::DeviceInterfaceInfo>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i].classGuid == b[i].classGuid) || a[i].path != b[i].path) return false;
    return true;
}

bool SamePlan(const sim::NodePlan& a, const sim::NodePlan& b) {
    return a.name == b.name && a.parent == b.parent && a.attached == b.attached &&
           a.node.instanceId == b.node.instanceId && a.node.description == b.node.description &&
           a.node.hardwareIds == b.node.hardwareIds && a.node.compatibleIds == b.node.compatibleIds &&
           a.node.locationInfo == b.node.locationInfo && a.node.locationPaths == b.node.locationPaths &&
           a.node.address == b.node.address && a.node.hardwareKey == b.node.hardwareKey &&
           SameInterfaces(a.interfaces, b.interfaces);
}

bool Same(const sim::BenchDescription& a, const sim::BenchDescription& b) {
    if (a.document != b.document || a.nodes.size() != b.nodes.size()) return false;
    if (a.machine.nativeMachine != b.machine.nativeMachine || a.machine.osBuild != b.machine.osBuild ||
        a.machine.missingFunctions != b.machine.missingFunctions)
        return false;
    for (std::size_t i = 0; i < a.nodes.size(); ++i)
        if (!SamePlan(a.nodes[i], b.nodes[i])) return false;
    return true;
}

// One line, starting with the bench's name, with nothing left in it that
// the escaping would change (no control character, only UTF-8).
bool OneCleanLine(const std::string& message) {
    return message.rfind("bench.json: ", 0) == 0 && sim::EscapeControls(message) == message;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseRamFolderForTemporaryFiles();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::BenchDescription first;
    if (sim::BenchError e = sim::ParseBench(text, "bench.json", &first)) {
        Require(OneCleanLine(e.message));
        return 0;
    }
    sim::BenchDescription second;
    Require(!sim::ParseBench(text, "bench.json", &second));
    Require(Same(first, second));

    Require(!sim::StartBenchFromText(text, "bench.json"));
    Require(sim::Bench::Current() != nullptr);
    Require(sim::Bench::Current()->Tree().Nodes().size() == first.nodes.size());
    Require(!sim::StopBench());
    Require(platform::CurrentDeviceTree() == nullptr);
    return 0;
}
