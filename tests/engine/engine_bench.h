// A test of the chip operation object on a simulated bench: the engine's
// fixture (a stand-in customer dialog and a chip-type description) with a
// bench, the connections a failed test left open closed before the bench
// stops, and the application log read back as text.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/app_log.h"
#include "config/ini_file.h"
#include "config/thread_flag.h"
#include "devicelib/bb_api.h"
#include "devicelib/hub_api.h"
#include "platform/clock.h"
#include "platform/device_tree.h"
#include "sim/bench.h"
#include "sim/firmware_image.h"
#include "sim/hub_chip.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/pd_controller.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/hub_bench_fixture.h"
#include "tests/support/temp_folder.h"

// The customer dialog as the cancel poll sees it.
class CancellableDialog : public TestDialog, public IThreadFlagOwner {
public:
    CThreadFlag& GetThreadFlag() override { return flag; }
    CThreadFlag flag;
};

// The maker's USB 3 hub on a root port with the USB-PD controller at 0xCC
// on its SMBus, also its CC peer; `pd` adds keys to the controller's entry
// and `hub` to the hub's.
inline std::string HubBench(const std::string& pd = "", const std::string& hub = "") {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1)" +
           hub + R"(, "smbus": [{"id": "pd", "address": "CC", "cc": true)" + pd + "}]}]}";
}

class EngineBenchTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        g_pCusDlg = &cancellable;
    }
    void TearDown() override {
        // What the last object left open, the HID bridge's object included
        // (the object's own destruction leaves that to the flows).
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        CloseLog();
        Qn_UnInitBB();
        ReleaseBenchHubs();
        sim::StopBench();
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
        EngineTest::TearDown();
    }

    static void StartBench(const std::string& json) {
        platform::ResetClockForTesting();
        sim::BenchError error = sim::StartBenchFromText(json, "bench.json");
        ASSERT_FALSE(error) << error.message;
    }

    static std::shared_ptr<sim::PdController> Pd() {
        auto tunnel = sim::FindHubTunnel("hub");
        return tunnel ? std::dynamic_pointer_cast<sim::PdController>(tunnel->Bus().SlaveAt(0xCC)) : nullptr;
    }
    static std::shared_ptr<sim::HubChip> HubChip() { return sim::Bench::Current()->HubChipOf("hub"); }

    // Gives the PD controller an image in bank 0 (and bank 1 of a dual-bank
    // chip) and restarts it in flash code, as a chip that was programmed
    // before; its record starts empty.
    static void PdInFlashCode() {
        auto pd = Pd();
        // The image carries the bench entry's version, which the chip then
        // reports from it.
        std::vector<BYTE> image = sim::MakeStampedImage(0x8000, 3);
        image[sim::kVersionAt] = HIBYTE(pd->Settings().version);
        image[sim::kVersionAt + 1] = LOBYTE(pd->Settings().version);
        sim::StampImage(image);
        pd->Flash(0).Write(0, image);
        if (pd->Settings().dualBank) pd->Flash(0).Write(0x20000, image);
        const BYTE toFlash[3] = {0xA2, 0xE4, 0x01};
        pd->WriteBlock(0x05, toFlash);
        Sleep(static_cast<DWORD>(pd->Settings().resetDelayMs));
        ASSERT_TRUE(pd->FlashCodeRunning());
        pd->Trace().Clear();
    }

    // The PD controller's SMBus writes of one command.
    static std::vector<std::vector<BYTE>> PdWrites(BYTE command) {
        std::vector<std::vector<BYTE>> out;
        for (const auto& w : Pd()->Trace().BytesOf("write"))
            if (!w.empty() && w[0] == command) out.push_back(w);
        return out;
    }

    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

    // The object for flash over SMBus with the given chip-type values.
    CDevFlow* SmObject(int host, std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        UseChipType(values);
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        CDevFlow* flow = Create(FLASH, SM);
        if (flow) flow->SMHostType = host;
        return flow;
    }

    // The application log, written from now on into the program folder.
    void StartLog() {
        g_pConfigIni = new CIniFile(program.Wide("config.ini"));
        g_pConfigIni->SetValue("Cabraflux Log", "LogCategory", "1");
        InitLog();
    }
    // Its lines so far, as ASCII text.
    std::vector<std::string> LogLines() {
        std::vector<std::string> lines;
        for (const std::string& name : program.Names()) {
            if (name.rfind("Cabraflux_", 0) != 0) continue;
            const std::string bytes = program.Read(name);
            std::string text;
            for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
            std::size_t start = 0;
            for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2)
                lines.push_back(text.substr(start, at - start));
        }
        return lines;
    }
    bool Logged(const std::string& line) {
        const auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    CancellableDialog cancellable;
    ProgramFolder program;
};
