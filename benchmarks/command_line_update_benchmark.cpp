// The whole command-line update "-x -f 0 -t 0 0xCC fw.bin" of a 128 KiB
// image on the built-in bench, run in-process through the program's
// start-up, parser, executor, dispatcher and exit, as one run of the
// program does it.
//
// fw.bin holds its tag block (55 AA at 0x1FF00, the block nearest the end)
// and FF FF at 0x7EF0, and the single-bank chip keeps that word as written,
// so every run passes the already-updated check and does the whole update.
//
// Reported: wall time, host CPU and USB requests (the hub face's record) per
// KiB, and the host CPU as a share of the time the SMBus transactions of the
// same run take at 100 kHz and at 1 MHz (nine bit times a byte, the address
// and the start and stop as one byte more, and the one poll that ends each
// command). The flash units are prescribed by the image: 512 pages of 256
// bytes, nine units each way, and the tag page's nine and nine written and
// read again at the end, and the already-updated check's two word reads;
// the benchmark fails itself when the record holds other flash units.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cabraflux_app.h"
#include "config/shell_globals.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/utf.h"
#include "sim/bench.h"
#include "sim/firmware_image.h"
#include "sim/usb_hub_face.h"

namespace {

constexpr std::size_t kImageSize = 0x20000;
constexpr double kKiB = kImageSize / 1024.0;
constexpr std::size_t kPage = 256;
constexpr std::size_t kWriteUnit = 29;
constexpr std::size_t kReadUnit = 31;

constexpr std::size_t UnitsPerPage(std::size_t unit) { return (kPage + unit - 1) / unit; }
// Every page once, then the tag page again; the reads also take the
// already-updated check's two words (0x7EF0 and 0x27EF0).
constexpr std::size_t kPrescribedWrites = (kImageSize / kPage + 1) * UnitsPerPage(kWriteUnit);
constexpr std::size_t kPrescribedReads = (kImageSize / kPage + 1) * UnitsPerPage(kReadUnit) + 2;

// The chip's flash write commands (one per 64 KB bank) and read commands.
bool IsFlashWrite(BYTE command) { return command == 0x04 || command == 0x06 || command == 0x13 || command == 0x14; }
bool IsFlashRead(BYTE command) {
    switch (command) {
    case 0x24: case 0x26: case 0x33: case 0x34: case 0x32: case 0x37: case 0x3E: case 0x2F: return true;
    default: return false;
    }
}

std::vector<BYTE> Image() {
    std::vector<BYTE> image = sim::MakeStampedImage(kImageSize, 7);
    // The tag block nearest the end is the one the host holds back; the
    // check value covers it like any other byte.
    image[0x1FF00] = 0x55;
    image[0x1FF01] = 0xAA;
    const std::uint32_t check = sim::ImageCheckValue(image, kImageSize);
    for (int i = 0; i < 4; ++i) image[sim::kImageCheckAt + i] = static_cast<BYTE>(check >> (8 * i));
    return image;
}

struct Record {
    std::size_t requests = 0;
    std::size_t writeUnits = 0;
    std::size_t readUnits = 0;
    std::uint64_t busBits = 0;  // of the tunnelled SMBus transactions
};

Record Classify(const std::vector<std::vector<BYTE>>& setups) {
    Record record;
    record.requests = setups.size();
    for (const auto& s : setups) {
        if (s.size() < 8) continue;
        const BYTE command = s[3];
        const std::size_t length = s[6] | s[7] << 8;
        constexpr std::uint64_t kPollBits = 9 * 3;
        if (s[0] == 0x40 && s[1] == 0xDC) {
            record.busBits += 9 * (2 + length + 2) + kPollBits;
            if (IsFlashWrite(command)) ++record.writeUnits;
        } else if (s[0] == 0xC0 && s[1] == 0xEC) {
            record.busBits += 9 * (2 + 3 + 2) + kPollBits + 9 * (3 + length + 2);
            if (IsFlashRead(command)) ++record.readUnits;
        }
    }
    return record;
}

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void CommandLineUpdate(benchmark::State& state) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("cabraflux-benchmark-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::vector<BYTE> image = Image();
    std::ofstream(folder / "fw.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    platform::CurrentProcess().SetImagePath(platform::Utf8ToWide((folder / "cabraflux").string()));
    const std::vector<std::wstring> args = {L"-x", L"-f", L"0", L"-t", L"0", L"0xCC",
                                            platform::Utf8ToWide((folder / "fw.bin").string())};
    // The console is not the figure: it stays off, its log is written.
    Record total;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        platform::ResetClockForTesting();
        if (sim::StartDefaultBench()) {
            state.SkipWithError("the built-in bench did not start");
            break;
        }
        auto face = std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model("hub"));
        face->Trace().Clear();
        g_bConsoleOutput = 0;
        state.ResumeTiming();
        const double cpuBefore = CpuSeconds();
        const DWORD code = RunCabraflux(args);
        cpu += CpuSeconds() - cpuBefore;
        state.PauseTiming();
        const Record run = Classify(face->Trace().BytesOf("setup"));
        sim::StopBench();
        state.ResumeTiming();
        if (code != 0) {
            state.SkipWithError(("the update exited with " + std::to_string(static_cast<int>(code))).c_str());
            break;
        }
        if (run.writeUnits != kPrescribedWrites || run.readUnits != kPrescribedReads) {
            state.SkipWithError(("flash units " + std::to_string(run.writeUnits) + " written and " +
                                 std::to_string(run.readUnits) + " read; the image prescribes " +
                                 std::to_string(kPrescribedWrites) + " and " + std::to_string(kPrescribedReads))
                                    .c_str());
            break;
        }
        total.requests += run.requests;
        total.busBits += run.busBits;
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && total.requests > 0) {
        state.counters["wall_per_KiB"] = benchmark::Counter(kKiB, benchmark::Counter::kIsIterationInvariantRate |
                                                                      benchmark::Counter::kInvert);
        state.counters["cpu_us_per_KiB"] = cpu / n / kKiB * 1e6;
        state.counters["requests_per_KiB"] = static_cast<double>(total.requests) / n / kKiB;
        const double bits = static_cast<double>(total.busBits) / n;
        state.counters["cpu_share_100kHz_pct"] = 100.0 * (cpu / n) / (bits / 100000.0);
        state.counters["cpu_share_1MHz_pct"] = 100.0 * (cpu / n) / (bits / 1000000.0);
    }
    g_bConsoleOutput = 1;
    fs::remove_all(folder);
}

BENCHMARK(CommandLineUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
