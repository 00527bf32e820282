// Tests of the USB road: the chip operation object for a flash (or EEPROM,
// e-fuse) over the bus family USB, on a bench whose maker's hubs are USB 2
// hubs (the USB road opens full- and high-speed hubs only). What the hub's
// chip received is read back from its USB face, request by request, and
// what it holds from its flash.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/shell_globals.h"
#include "platform/console.h"
#include "sim/usb_hub_face.h"
#include "tests/engine/engine_bench.h"
#include "tests/support/hub_bench_fixture.h"

// The maker's USB 2 hub "hub" on port 1 of a root hub, with `chip` as its
// "chip" object (empty: the defaults) and `hub` added to its entry.
inline std::string Usb2HubBench(const std::string& chip = "", const std::string& hub = "") {
    return R"({"devices": [
        {"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "usb": 2)" +
           (chip.empty() ? "" : ", \"chip\": " + chip) + hub + "}]}";
}

// `usb3` maker's USB 3 hubs, then `usb2` maker's USB 2 hubs, each on its
// own root port, named "hub1", "hub2", ...
inline std::string MakerHubsBench(int usb3, int usb2) {
    std::string devices = R"({"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"})";
    for (int i = 0; i < usb3 + usb2; ++i)
        devices += R"(, {"id": "hub)" + std::to_string(i + 1) + R"(", "kind": "makerHub", "parent": "root", "port": )" +
                   std::to_string(i + 1) + (i < usb3 ? "}" : R"(, "usb": 2})");
    return R"({"devices": [)" + devices + "]}";
}

// One vendor request the hub's face took: its setup packet and data stage.
struct HubRequest {
    BYTE requestType = 0, request = 0;
    WORD value = 0, index = 0, length = 0;
    std::vector<BYTE> data;  // sent (OUT) or answered (IN)
    DWORD FlashAddress() const { return static_cast<DWORD>(index) << 16 | value; }
};

class UsbHubTest : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        // The console of a command-line run, rendered into `console`.
        platform::Console::SetSinkForTesting([this](const std::string& bytes) { console += bytes; }, false);
        AttachConsole(ATTACH_PARENT_PROCESS);
        g_hConsole = GetStdHandle(STD_OUTPUT_HANDLE);
        g_bConsoleOutput = 1;
    }
    void TearDown() override {
        g_hConsole = INVALID_HANDLE_VALUE;
        FreeConsole();
        platform::Console::SetSinkForTesting(nullptr, false);
        EngineBenchTest::TearDown();
    }
    // Whether the console showed the text since the last call's clear.
    bool Printed(const std::string& text) const { return console.find(text) != std::string::npos; }

    static constexpr BYTE kWriteFlash = 0xC8;
    static constexpr BYTE kReadFlash = 0xD8;
    static constexpr BYTE kEraseFlash = 0xE8;
    static constexpr BYTE kVendorLevel = 0x02;

    // The object for `projectType` over USB; with `values` a chip-type
    // description holding them, without (nullopt) none at all.
    CDevFlow* UsbObject(std::optional<std::initializer_list<std::pair<const char*, const char*>>> values = {},
                        int projectType = FLASH) {
        if (values) {
            UseChipType(*values);
        } else {
            delete g_pIcTypeIni;
            g_pIcTypeIni = nullptr;
        }
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        return Create(projectType, USB);
    }

    // Another bench in place of the running one, for tables of cases: what
    // the object and the families held is let go first.
    void Restart(const std::string& json) {
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        Qn_UnInitBB();
        ReleaseBenchHubs();
        sim::StopBench();
        TakePosted();
        StartBench(json);
    }

    static std::shared_ptr<sim::UsbHubFace> Face(const std::string& id = "hub") {
        return std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model(id));
    }
    static std::shared_ptr<sim::HubChip> Chip(const std::string& id = "hub") {
        return sim::Bench::Current()->HubChipOf(id);
    }
    static std::shared_ptr<sim::PersistentMemory> FlashOf(const std::string& id = "hub") {
        std::string error;
        return sim::Bench::Current()->Memory(id, "flash", Chip(id)->Settings().flashSize, 0xFF, &error);
    }
    static std::vector<BYTE> FlashBytes(DWORD address, std::size_t length, const std::string& id = "hub") {
        std::vector<BYTE> bytes(length);
        if (!FlashOf(id)->Read(address, bytes)) bytes.clear();
        return bytes;
    }
    static void PutFlash(DWORD address, const std::vector<BYTE>& bytes, const std::string& id = "hub") {
        ASSERT_TRUE(FlashOf(id)->Write(address, bytes));
    }

    // The vendor requests the face took since its trace was last cleared,
    // in order (descriptor requests left out).
    static std::vector<HubRequest> Requests(const std::string& id = "hub") {
        std::vector<HubRequest> out;
        for (const sim::TracedRequest& entry : Face(id)->Trace().Entries()) {
            if (entry.what == "setup" && entry.bytes.size() == 8) {
                HubRequest r;
                r.requestType = entry.bytes[0];
                r.request = entry.bytes[1];
                r.value = static_cast<WORD>(entry.bytes[2] | entry.bytes[3] << 8);
                r.index = static_cast<WORD>(entry.bytes[4] | entry.bytes[5] << 8);
                r.length = static_cast<WORD>(entry.bytes[6] | entry.bytes[7] << 8);
                out.push_back(r);
            } else if ((entry.what == "data-out" || entry.what == "data-in") && !out.empty()) {
                out.back().data = entry.bytes;
            }
        }
        std::erase_if(out, [](const HubRequest& r) { return (r.requestType & 0x60) != 0x40; });
        return out;
    }
    // Only the OUT requests of one code.
    static std::vector<HubRequest> Sent(BYTE request, const std::string& id = "hub") {
        std::vector<HubRequest> out;
        for (const HubRequest& r : Requests(id))
            if (r.request == request && (r.requestType & 0x80) == 0) out.push_back(r);
        return out;
    }

    std::string console;
};
