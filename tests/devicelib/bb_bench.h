// The billboard family on a simulated bench: the maker's billboard devices
// (WinUSB-bound, with the hub chip behind them), another vendor's billboard
// device, the maker's hub-class billboard parts. The family's set-up drops
// every log observer, so the fixture subscribes its capture again after
// each initialisation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devicelib/bb_api.h"
#include "devicelib/msg.h"
#include "devicelib/request_cmd.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "sim/bench.h"
#include "sim/hub_chip.h"
#include "sim/usb_hub_face.h"
#include "tests/devicelib/bench_fixture.h"

namespace devicelib_test {

using Bytes = std::vector<BYTE>;

inline constexpr const char* kBillboardGuidText = "{C0AD63CB-1B3D-47EC-87C2-08C10588B0B9}";

class BBBenchTest : public BenchTest {
protected:
    void TearDown() override {
        Qn_UnInitBB();
        CMsg::GetInstance()->AddResponder(&log);
        BenchTest::TearDown();
    }

    // A bench with these devices after the host controller "xhci" and its
    // root hub "root".
    void StartDevices(const std::string& devices, const std::string& machine = "") {
        Start(R"({"machine": {)" + machine + R"(}, "devices": [
          {"id": "xhci", "kind": "hostController"},
          {"id": "root", "kind": "rootHub", "parent": "xhci"})" +
              devices + "]}");
    }
    // The family initialised (logging off), with the capture listening again.
    void InitFamily() {
        ASSERT_TRUE(Qn_InitBB(false));
        CMsg::GetInstance()->AddResponder(&log);
        log.Clear();
    }

    static std::shared_ptr<sim::HubChip> Chip(const std::string& id = "bb") {
        return sim::Bench::Current()->HubChipOf(id);
    }
    static sim::UsbHubFace* Face(const std::string& id) {
        return dynamic_cast<sim::UsbHubFace*>(Tree().Model(id).get());
    }
    // The setup packets the device's USB face received, in order.
    static std::vector<Bytes> Setups(const std::string& id) { return Face(id)->Trace().BytesOf("setup"); }
    // Those of vendor requests only (bmRequestType 0x40 or 0xC0).
    static std::vector<Bytes> VendorSetups(const std::string& id) {
        std::vector<Bytes> out;
        for (const Bytes& s : Setups(id))
            if (!s.empty() && (s[0] & 0x60) == 0x40) out.push_back(s);
        return out;
    }
    static void ClearFace(const std::string& id) { Face(id)->Trace().Clear(); }
    // The disables (0) and enables (1) asked of a node, in order.
    static Bytes StateChanges(const std::string& id) {
        Bytes out;
        for (const auto& entry : Tree().StateChanges().Entries())
            if (entry.what == id) out.insert(out.end(), entry.bytes.begin(), entry.bytes.end());
        return out;
    }
    // The node's "DeviceInterfaceGUID", or "" when its key has none.
    static std::string InterfaceGuidValue(const std::string& id) {
        platform::DeviceNode node;
        if (!Tree().Node(Tree().DevInstOf(id), &node)) return "<no node>";
        std::wstring text;
        if (!platform::RegistryGetString(node.hardwareKey, L"DeviceInterfaceGUID", &text)) return "";
        return std::string(text.begin(), text.end());
    }
    static Bytes Flash(std::size_t offset, std::size_t length, const std::string& id = "bb") {
        std::string error;
        auto flash = sim::Bench::Current()->Memory(id, "flash", Chip(id)->Settings().flashSize, 0xFF, &error);
        EXPECT_TRUE(flash) << error;
        Bytes bytes(length);
        if (flash) flash->Read(offset, bytes);
        return bytes;
    }
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }

    std::vector<int> ProgressReports() const {
        std::vector<int> out;
        for (const LogCapture::Report& r : log.reports)
            if (r.kind == "progress") out.push_back(r.a);
        return out;
    }
    int RawCount(const std::string& text) const {
        int n = 0;
        for (const LogCapture::Report& r : log.reports)
            if (r.kind == "raw" && r.text == text) ++n;
        return n;
    }
};

}  // namespace devicelib_test
