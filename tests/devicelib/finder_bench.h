// The finder and the update flow on a simulated bench, before the billboard
// and HID families exist: a test finder over the hub interface class and a
// test device derived from CUSBDev, whose requests the hub test property
// carries to the simulated hub chip.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devicelib/dev_finder.h"
#include "devicelib/device_model.h"
#include "devicelib/request_cmd.h"
#include "hub_test_property.h"
#include "platform/setupapi.h"
#include "sim/bench.h"
#include "sim/hub_chip.h"
#include "tests/devicelib/bench_fixture.h"

namespace devicelib_test {

constexpr DWORD kMakerVid = 0xE4A2;
constexpr DWORD kHubPid = 0x8101;

// Counts its scans; otherwise the finder as it is.
class TestHubFinder : public CUSBDevFind {
public:
    const GUID* GetInterfaceGuid() override { return guid; }
    bool Refresh() override {
        ++refreshes;
        return CUSBDevFind::Refresh();
    }
    bool RefreshEx() override {
        ++refreshes;
        return CUSBDevFind::RefreshEx();
    }
    int refreshes = 0;
    const GUID* guid = &GUID_DEVINTERFACE_USB_HUB;
};

// A device object over the hub chip that, dual-bank, picks the bank it does
// not run as its flash base and, once that bank checks out, retires the one
// it runs, so that the reset to flash code starts the new image (what the
// billboard device does).
class TestHubDev : public CUSBDev {
public:
    bool IsDualBank() override {
        m_dualBank = false;
        if (!CUSBDev::IsDualBank()) return false;
        BYTE ic[DEV_STATUS_SIZE] = {};
        if (CRequestCMD::GetInstance()->Qn_GetICStatus(ic, static_cast<WORD>(sizeof ic)) != 0) return false;
        m_dwFlashAddr = (ic[14] & 0x10) ? 0 : sim::HubChip::kBankSize;
        m_dualBank = true;
        return true;
    }
    bool CheckFlashInFlash() override {
        if (!CUSBDev::CheckFlashInFlash()) return false;
        if (!m_dualBank) return true;
        const BYTE retire[2] = {0x00, 0x00};
        const DWORD running = static_cast<DWORD>(sim::HubChip::kBankSize) - m_dwFlashAddr;
        return CRequestCMD::GetInstance()->Qn_WriteFlash2(running + 0x7EF0, retire, 2) == 0;
    }
    DWORD FlashBase() const { return m_dwFlashAddr; }

private:
    bool m_dualBank = false;
};

// The hub property that remembers what each close found: 0 when it closed
// an open device, an error when there was nothing to close.
class CountingHubProperty : public HubTestProperty {
public:
    int Qn_CloseDevice() override {
        const int result = HubTestProperty::Qn_CloseDevice();
        closes.push_back(result);
        return result;
    }
    std::vector<int> closes;
};

class FinderBenchTest : public BenchTest {
protected:
    void TearDown() override {
        if (m_started) CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&property);
        m_started = false;
        BenchTest::TearDown();
    }

    // A bench with these devices after the host controller and its root hub
    // ("root"), the test property current and the device registered with
    // the finder, looking for the maker's hubs by VID/PID.
    void StartDevices(const std::string& devices) {
        Start(R"({"devices": [
          {"id": "xhci", "kind": "hostController"},
          {"id": "root", "kind": "rootHub", "parent": "xhci"})" +
              devices + "]}");
        m_started = true;
        ASSERT_EQ(CRequestCMD::GetInstance()->ZH_InitProxyDriver(&property), 1);
        property.closes.clear();
        finder = std::make_unique<TestHubFinder>();
        device = std::make_unique<TestHubDev>();
        device->AddVidPid(kHubPid, kMakerVid);
        finder->AddDev(device.get());
        log.Clear();
    }
    // One maker's hub "hub" on root port 1 with this chip.
    void StartHub(const std::string& chip, const std::string& hubExtra = "") {
        StartDevices(R"(, {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1, "pid": "8101",
          "rev": "0213", "chip": )" + chip + hubExtra + "}");
    }

    static std::shared_ptr<sim::HubChip> Chip(const std::string& id = "hub") {
        return sim::Bench::Current()->HubChipOf(id);
    }
    static std::shared_ptr<sim::FaultKnobs> Faults(const std::string& id = "hub") {
        return sim::Bench::Current()->Faults(id);
    }
    static std::vector<BYTE> Flash(std::size_t offset, std::size_t length, const std::string& id = "hub") {
        std::string error;
        auto flash = sim::Bench::Current()->Memory(id, "flash", 0x80000, 0xFF, &error);
        EXPECT_TRUE(flash) << error;
        std::vector<BYTE> bytes(length);
        if (flash) flash->Read(offset, bytes);
        return bytes;
    }
    // The vendor requests the chip carried out, by bRequest, in order.
    static std::vector<int> DoneRequests(const std::string& id = "hub") {
        std::vector<int> out;
        for (const auto& entry : Chip(id)->Trace().Entries())
            if (entry.what == "done" && entry.bytes.size() == 8) out.push_back(entry.bytes[1]);
        return out;
    }
    static bool NodePresent(const std::string& id) {
        platform::DeviceNode node;
        return Tree().Node(Tree().DevInstOf(id), &node) && node.present;
    }

    std::vector<int> ProgressReports() const {
        std::vector<int> out;
        for (const LogCapture::Report& r : log.reports)
            if (r.kind == "progress") out.push_back(r.a);
        return out;
    }
    std::vector<LogCapture::Report> Statuses() const {
        std::vector<LogCapture::Report> out;
        for (const LogCapture::Report& r : log.reports)
            if (r.kind == "status") out.push_back(r);
        return out;
    }
    int RawCount(const std::string& text, int level) const {
        int n = 0;
        for (const LogCapture::Report& r : log.reports)
            if (r.kind == "raw" && r.text == text && r.a == level) ++n;
        return n;
    }

    CountingHubProperty property;
    std::unique_ptr<TestHubFinder> finder;
    std::unique_ptr<TestHubDev> device;
    bool m_started = false;
};

}  // namespace devicelib_test
