// Tests of the hub's SMBus tunnel and CC relay: a bench with the maker's
// hub and PD controllers behind it, the hub opened through the real hub
// family, and a look at what the hub and the chips received.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devicelib/hub_api.h"
#include "devicelib/hub_smbus.h"
#include "devicelib/kov_upx_layout.h"
#include "sim/bench.h"
#include "sim/hub_smbus_tunnel.h"
#include "sim/kov_upx_driver.h"
#include "sim/pd_controller.h"
#include "sim/usb_hub_face.h"
#include "tests/support/hub_bench_fixture.h"

namespace tunnel_test {

// The maker's hub with one PD controller at 0xCC, also on its CC line.
inline const char* const kOneChip = R"({
  "devices": [
    {"id": "xhci", "kind": "hostController"},
    {"id": "root", "kind": "rootHub", "parent": "xhci"},
    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1,
     "smbus": [{"id": "pd", "address": "CC", "cc": true}]}
  ]
})";

// One setup packet as the hub received it.
struct SetupSeen {
    BYTE requestType, request;
    WORD value, index, length;
    static SetupSeen Of(const std::vector<BYTE>& b) {
        return {b[0], b[1], static_cast<WORD>(b[2] | b[3] << 8), static_cast<WORD>(b[4] | b[5] << 8),
                static_cast<WORD>(b[6] | b[7] << 8)};
    }
};

// The time-out the last request handed to the proxy driver carried.
inline DWORD LastProxyTimeoutMs() {
    auto sends = sim::RunningKovUpx()->Trace().BytesOf("send");
    const std::vector<BYTE>& record = sends.back();
    const std::size_t at = record.size() == 40 ? 32 : 20;
    DWORD timeout = 0;
    std::memcpy(&timeout, record.data() + at, sizeof timeout);
    return timeout;
}

class TunnelBench : public HubBenchFixture {
protected:
    // Starts the bench and opens its first hub; the hub's record starts
    // empty after the open.
    void Start(const std::string& json = kOneChip) {
        HubBenchFixture::Start(json);
        ASSERT_TRUE(QnHub_InitDevice(false));
        DWORD index = 0;
        m_hub = QnHub_Open(&index, false);
        ASSERT_NE(m_hub, 0u);
        Face().Trace().Clear();
    }

    DWORD Hub() const { return m_hub; }

    static sim::UsbHubFace& Face(const std::string& hubId = "hub") {
        return *std::dynamic_pointer_cast<sim::UsbHubFace>(sim::Bench::Current()->Tree().Model(hubId));
    }
    static std::shared_ptr<sim::HubSmbusTunnel> Tunnel(const std::string& hubId = "hub") {
        return sim::FindHubTunnel(hubId);
    }
    static std::shared_ptr<sim::PdController> Chip(BYTE address, const std::string& hubId = "hub") {
        return std::dynamic_pointer_cast<sim::PdController>(Tunnel(hubId)->Bus().SlaveAt(address));
    }

    // The setup packets the hub received, and the data stages it was sent.
    static std::vector<SetupSeen> Setups() {
        std::vector<SetupSeen> out;
        for (const auto& bytes : Face().Trace().BytesOf("setup")) out.push_back(SetupSeen::Of(bytes));
        return out;
    }
    static std::vector<std::vector<BYTE>> DataOut() { return Face().Trace().BytesOf("data-out"); }

    static DWORD LastTimeoutMs() { return LastProxyTimeoutMs(); }

    // Vendor commands on and the chip's embedded flash erased (a blank
    // chip runs its ROM code).
    void ReadyForWriting(BYTE slave) {
        ASSERT_EQ(QnHub_SmbusVdCmdEnable2(m_hub, 1, slave), 0u);
        ASSERT_EQ(QnHub_SmbusEraseFlash2(m_hub, 0, 25000, slave), 0u);
        Face().Trace().Clear();
    }

    DWORD m_hub = 0;
};

}  // namespace tunnel_test
