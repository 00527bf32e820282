// Host cost of programming a PD controller through the hub's SMBus tunnel:
// a 256 KiB image erased, written in 61-byte units and read back in 63-byte
// units on the built-in bench (the maker's hub with the PD controller at
// 0xCC), through the real hub family, proxy driver and hub.
//
// Reported per KiB of image: the host CPU time of the whole round trip and
// the USB requests it took. The bus's own time at 100 kHz is about 100 ms a
// KiB, so 100 us of CPU a KiB is a thousandth of it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "devicelib/hub_api.h"
#include "devicelib/hub_smbus.h"
#include "platform/clock.h"
#include "sim/bench.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/kov_upx_driver.h"
#include "sim/usb_hub_face.h"

namespace {

constexpr BYTE kSlave = 0xCC;
constexpr DWORD kImageSize = 256 * 1024;
constexpr double kKiB = kImageSize / 1024.0;

std::vector<BYTE> Image() {
    std::vector<BYTE> image(kImageSize);
    std::uint32_t x = 1;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<BYTE>(x >> 16);
    }
    return image;
}

// The requests the round trip needs: one erase, one per write unit, one
// per read unit.
std::size_t PrescribedRequests() {
    return 1 + (kImageSize + kSmbusFlashWriteMax - 1) / kSmbusFlashWriteMax +
           (kImageSize + kSmbusFlashReadMax - 1) / kSmbusFlashReadMax;
}

bool RoundTrip(DWORD hub, const std::vector<BYTE>& image, std::vector<BYTE>* back) {
    if (QnHub_SmbusEraseFlash2(hub, 0, 25000, kSlave) != 0) return false;
    for (DWORD at = 0; at < kImageSize; at += kSmbusFlashWriteMax) {
        const DWORD n = std::min(kSmbusFlashWriteMax, kImageSize - at);
        if (QnHub_SmbusWriteFlash2(hub, at, image.data() + at, n, kSlave) != 0) return false;
    }
    for (DWORD at = 0; at < kImageSize; at += kSmbusFlashReadMax) {
        const DWORD n = std::min(kSmbusFlashReadMax, kImageSize - at);
        if (QnHub_SmbusReadFlash2(hub, at, back->data() + at, n, kSlave) != 0) return false;
    }
    return *back == image;
}

void ClearRecords(sim::UsbHubFace& face) {
    face.Trace().Clear();
    sim::RunningKovUpx()->Trace().Clear();
    std::dynamic_pointer_cast<sim::PdController>(sim::FindHubTunnel("hub")->Bus().SlaveAt(kSlave))->Trace().Clear();
}

void TunnelWriteAndReadBack(benchmark::State& state) {
    platform::ResetClockForTesting();
    if (sim::StartDefaultBench() || !QnHub_InitDevice(false)) {
        state.SkipWithError("the built-in bench did not start");
        return;
    }
    DWORD index = 0;
    const DWORD hub = QnHub_Open(&index, false);
    auto& face = *std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
    const std::vector<BYTE> image = Image();
    std::vector<BYTE> back(kImageSize);
    std::size_t requests = 0;
    if (hub == 0 || QnHub_SmbusVdCmdEnable2(hub, 1, kSlave) != 0) state.SkipWithError("the hub did not open");

    for (auto _ : state) {
        state.PauseTiming();
        ClearRecords(face);
        state.ResumeTiming();
        if (!RoundTrip(hub, image, &back)) {
            state.SkipWithError("the image did not come back");
            break;
        }
        requests += face.Trace().BytesOf("setup").size();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_per_KiB"] = benchmark::Counter(kKiB, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["requests_per_KiB"] = benchmark::Counter(requests / iterations / kKiB);
    state.counters["prescribed_per_KiB"] = benchmark::Counter(PrescribedRequests() / kKiB);
    if (requests != PrescribedRequests() * state.iterations())
        state.SkipWithError("more requests than the round trip needs");

    QnHub_Close(hub);
    QnHub_UnInitDevice();
    sim::StopBench();
}

BENCHMARK(TunnelWriteAndReadBack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
