// The update flows on a bench: the PD controller behind the hub (or on the
// EC's SMBus), the object opened on it, the console captured, and the
// chip's record read back as runs of flash work: an erase, a range written
// or read (consecutive units of contiguous addresses), a reset.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/messages.h"
#include "config/shell_globals.h"
#include "devicelib/ec_api.h"
#include "platform/console.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"
#include "tests/support/hub_bench_fixture.h"

namespace updatetest {

using Bytes = std::vector<BYTE>;

// One piece of flash work as the chip received it.
struct FlashRun {
    char kind;     // 'e' erase (at: flash type), 'w' write, 'r' read, 'f' reset to flash, 'R' reset to ROM,
                   // 'i' ISP validation, 'c' CRC check
    DWORD at;
    DWORD length;  // bytes written or read; 0 for the others
    Bytes data;    // what a write carried
};

inline bool operator==(const FlashRun& a, const FlashRun& b) {
    return a.kind == b.kind && a.at == b.at && a.length == b.length;
}
inline std::ostream& operator<<(std::ostream& os, const FlashRun& r) {
    return os << r.kind << "@" << std::hex << r.at << "+" << r.length << std::dec;
}

inline int WriteBase(BYTE command) {
    switch (command) {
    case 0x04: return 0x00000;
    case 0x06: return 0x10000;
    case 0x13: return 0x20000;
    case 0x14: return 0x30000;
    default: return -1;
    }
}

inline int ReadBase(BYTE command) {
    const BYTE commands[8] = {0x24, 0x26, 0x33, 0x34, 0x32, 0x37, 0x3E, 0x2F};
    for (int i = 0; i < 8; ++i)
        if (commands[i] == command) return i * 0x10000;
    return -1;
}

// The chip's SMBus record as runs; vendor-command, status and RAM traffic
// is left out.
inline std::vector<FlashRun> RunsOf(const sim::PdController& chip) {
    std::vector<FlashRun> runs;
    for (const Bytes& w : const_cast<sim::PdController&>(chip).Trace().BytesOf("write")) {
        if (w.empty()) continue;
        const BYTE c = w[0];
        FlashRun one{0, 0, 0, {}};
        if (int base = WriteBase(c); base >= 0 && w.size() >= 4) {
            one = {'w', static_cast<DWORD>(base + (w[1] | w[2] << 8)), w[3], Bytes(w.begin() + 4, w.end())};
        } else if (int rbase = ReadBase(c); rbase >= 0 && w.size() >= 4) {
            one = {'r', static_cast<DWORD>(rbase + (w[1] | w[2] << 8)), w[3], {}};
        } else if (c == 0x03 && w.size() >= 4) {
            one = {'e', w[3], 0, {}};
        } else if (c == 0x05) {
            one = {'f', 0, 0, {}};
        } else if (c == 0x02) {
            one = {'R', 0, 0, {}};
        } else if (c == 0x16) {
            one = {'i', 0, 0, {}};
        } else if (c == 0x35) {
            one = {'c', 0, 0, {}};
        } else {
            continue;
        }
        // A unit that carries on where the last one of its kind ended
        // joins it.
        if (!runs.empty() && (one.kind == 'w' || one.kind == 'r') && runs.back().kind == one.kind &&
            runs.back().at + runs.back().length == one.at) {
            runs.back().length += one.length;
            runs.back().data.insert(runs.back().data.end(), one.data.begin(), one.data.end());
            continue;
        }
        runs.push_back(one);
    }
    return runs;
}

inline Bytes Held(const sim::PdController& chip, BYTE type, DWORD at, DWORD length) {
    Bytes out(length);
    EXPECT_TRUE(chip.Flash(type).Read(at, out));
    return out;
}

// A stamped image whose tag block starts with `first`, `second`.
inline Bytes ImageWithMarker(BYTE first, BYTE second, std::size_t length = 0x8000, std::uint32_t seed = 7) {
    Bytes image = sim::MakeStampedImage(length, seed);
    image[sim::kTagBlockAt] = first;
    image[sim::kTagBlockAt + 1] = second;
    sim::StampImage(image);
    return image;
}

class UpdateFlowTest : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        platform::Console::SetSinkForTesting([this](const std::string& bytes) { console += bytes; }, false);
        AttachConsole(ATTACH_PARENT_PROCESS);
        g_hConsole = GetStdHandle(STD_OUTPUT_HANDLE);
        g_bConsoleOutput = 1;
        g_bSimpleLog = 0;
        g_bCheckI2CMaster = 0;
        g_bDlOldBin = 1;
        g_bWriteEfuse = 0;
    }
    void TearDown() override {
        if (m_onEc) EC_UnInitDevice();
        EngineBenchTest::TearDown();
        g_hConsole = INVALID_HANDLE_VALUE;
        g_bCheckI2CMaster = 0;
        g_bDlOldBin = 1;
        g_bWriteEfuse = 0;
        platform::Console::SetSinkForTesting(nullptr, false);
    }

    // Ends the bench a case before left running, as the fixture's end does.
    void StopCurrentBench() {
        if (!sim::Bench::Current()) return;
        if (m_onEc) EC_UnInitDevice();
        m_onEc = false;
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        Qn_UnInitBB();
        ReleaseBenchHubs();
        sim::StopBench();
        chip.reset();
        TakeAll();
        m_failures.clear();
        m_progress.clear();
    }
    void StartBench(const std::string& json) {
        StopCurrentBench();
        EngineBenchTest::StartBench(json);
    }

    // The flows here work on the embedded flash unless a test says other:
    // the class's own default, from its constructor, is the external one.
    static void EmbeddedFlash(CDevFlow* flow) {
        if (flow) flow->FlashType = 0;
    }

    // The default bench with `pd` added to the controller's entry; the
    // object for the hub's SMBus, opened, and the chip's record empty.
    CDevFlow* OnHub(const std::string& pd = "", std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        StartBench(HubBench(pd));
        CDevFlow* flow = SmObject(0, values);
        EmbeddedFlash(flow);
        EXPECT_EQ(flow->MP_OpenDevice(), 1);
        chip = Pd();
        Settle();
        return flow;
    }
    // The EC with a controller at 0xCC, its entry given in full.
    CDevFlow* OnEc(const std::string& chips = R"([{"address": "CC", "code": "rom"}])") {
        StartBench(ectest::EcBench("{}", chips));
        CDevFlow* flow = SmObject(2);
        EmbeddedFlash(flow);
        EXPECT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        m_onEc = true;
        chip = std::dynamic_pointer_cast<sim::PdController>(sim::BenchEcSmbusMaster()->Bus().SlaveAt(0xCC));
        Settle();
        return flow;
    }
    // The object for the CC line on the default bench.
    CDevFlow* OnCc(const std::string& pd = "") {
        StartBench(HubBench(pd, R"(, "usb": 2)"));
        UseChipType({});
        CDevFlow* flow = Create(FLASH, CC);
        EmbeddedFlash(flow);
        EXPECT_EQ(flow->MP_OpenDevice(), 1);
        chip = Pd();
        Settle();
        return flow;
    }
    void Settle() {
        ASSERT_NE(chip, nullptr);
        chip->Trace().Clear();
        TakePosted();
        console.clear();
    }

    // Restarts the chip in flash code from what its embedded flash holds.
    void ResetChipToFlash() {
        const BYTE toFlash[3] = {0xA2, 0xE4, 0x01};
        chip->WriteBlock(0x05, toFlash);
        Sleep(static_cast<DWORD>(chip->Settings().resetDelayMs));
    }

    // The failure ids and the progress posted since the last call.
    std::vector<WPARAM> Failures() {
        TakeAll();
        return m_failures;
    }
    std::vector<WPARAM> Progress() {
        TakeAll();
        return m_progress;
    }
    void TakeAll() {
        for (const Posted& p : TakePosted()) {
            if (p.message == WM_SHOW_ERROR) m_failures.push_back(p.wParam);
            if (p.message == WM_UPDATE_PROGRESS) m_progress.push_back(p.wParam);
        }
    }
    bool Printed(const std::string& text) const { return console.find(text) != std::string::npos; }

    std::shared_ptr<sim::PdController> chip;
    std::string console;

private:
    bool m_onEc = false;
    std::vector<WPARAM> m_failures;
    std::vector<WPARAM> m_progress;
};

}  // namespace updatetest
