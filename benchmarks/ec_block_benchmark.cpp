// Host cost of programming a PD controller through the EC's SMBus master:
// a 64 KiB image erased, written in 29-byte EC_BlockOut units and read back
// in 31-byte EC_BlockIn units through the standard pair, its registers
// reached through the EC's command and data ports (CIOReg), on a bench
// whose EC takes each byte at once.
//
// Reported per KiB of image: the host CPU time of the whole round trip, the
// port accesses it took, and the master-register accesses they carried.
// Each register access through the ports is exactly seven port accesses
// when no wait has to repeat (four status reads, three writes or two writes
// and the data read), so extra_port_accesses counts accesses beyond those
// the sequences prescribe (0 is the goal). At 1 us a port access on the
// real bus, the accesses' own time per KiB is port_accesses_per_KiB us;
// the goal is host CPU below a tenth of it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devicelib/ec_master.h"
#include "devicelib/request_cmd.h"
#include "devicelib/tpx_property.h"
#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/ec_smbus_master.h"
#include "sim/embedded_controller.h"
#include "sim/kov_tpx_driver.h"

namespace {

constexpr BYTE kSlave = 0xCC;
constexpr WORD kVid = 0xE4A2;
constexpr DWORD kImageSize = 64 * 1024;
constexpr double kKiB = kImageSize / 1024.0;
constexpr std::size_t kPortsPerRegister = 7;

constexpr const char* kBench = R"({"ec": {"byteDelayUs": 0, "smbusMaster": {},
    "smbus": [{"address": "CC", "code": "rom"}]}})";

std::vector<BYTE> Image() {
    std::vector<BYTE> image(kImageSize);
    std::uint32_t x = 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return image;
}

EC_CONFIG PortConfig() {
    EC_CONFIG c;
    c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag = c.m_DataIoFlag =
        c.m_CountIoFlag = 1;
    c.m_ProtocolOffset = 0x00;
    c.m_StatusOffset = 0x01;
    c.m_AddressOffset = 0x02;
    c.m_CommandOffset = 0x03;
    c.m_DataOffset = 0x04;
    c.m_CountOffset = 0x24;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    return c;
}

struct Counts {
    std::size_t ports = 0;
    std::size_t registers = 0;
};

// Counts and forgets what the last transfer left in the records, so that
// they stay small.
void Collect(Counts* counts) {
    auto tpx = sim::RunningKovTpx();
    auto master = sim::BenchEcSmbusMaster();
    counts->ports += tpx->Trace().Size();
    counts->registers += master->Trace().BytesOf("write").size() + master->Trace().BytesOf("read").size();
    tpx->Trace().Clear();
    master->Trace().Clear();
    sim::BenchEmbeddedController()->Trace().Clear();
    std::dynamic_pointer_cast<sim::PdController>(master->Bus().SlaveAt(kSlave))->Trace().Clear();
}

bool RoundTrip(CECMaster& m, const std::vector<BYTE>& image, std::vector<BYTE>* back, Counts* counts) {
    const BYTE level[3] = {0x01, 0x00, 0x00};
    if (m.EC_BlockOut(kSlave, 0x01, kVid, level, 3, 100) != 0) return false;
    if (m.EC_BlockOut(kSlave, 0x03, kVid, nullptr, 0, 30000) != 0) return false;
    Collect(counts);
    for (DWORD at = 0; at < kImageSize; at += 29) {
        const BYTE n = static_cast<BYTE>(std::min<DWORD>(29, kImageSize - at));
        if (m.EC_BlockOut(kSlave, 0x04, static_cast<WORD>(at), image.data() + at, n, 100) != 0) return false;
        Collect(counts);
    }
    for (DWORD at = 0; at < kImageSize; at += 31) {
        const BYTE n = static_cast<BYTE>(std::min<DWORD>(31, kImageSize - at));
        if (m.EC_BlockIn(kSlave, 0x24, static_cast<WORD>(at), back->data() + at, n, 50) != 0) return false;
        Collect(counts);
    }
    return *back == image;
}

void EcStandardPairWriteAndReadBack(benchmark::State& state) {
    platform::ResetClockForTesting();
    CTpxProperty property;
    CRequestCMD* cmd = CRequestCMD::GetInstance();
    if (sim::StartBenchFromText(kBench) || cmd->ZH_InitProxyDriver(&property) != 1) {
        state.SkipWithError("the EC bench did not start");
        return;
    }
    const std::vector<BYTE> image = Image();
    std::vector<BYTE> back(kImageSize);
    Counts counts;
    {
        CECMaster master(PortConfig());
        for (auto _ : state) {
            if (!RoundTrip(master, image, &back, &counts)) {
                state.SkipWithError("the image did not come back");
                break;
            }
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_per_KiB"] = benchmark::Counter(kKiB, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["port_accesses_per_KiB"] = benchmark::Counter(counts.ports / iterations / kKiB);
    state.counters["register_accesses_per_KiB"] = benchmark::Counter(counts.registers / iterations / kKiB);
    state.counters["extra_port_accesses"] =
        benchmark::Counter(static_cast<double>(counts.ports) - static_cast<double>(counts.registers * kPortsPerRegister));
    cmd->ZH_UnInitProxyDriver(&property);
    sim::StopBench();
}

BENCHMARK(EcStandardPairWriteAndReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
