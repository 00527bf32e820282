// The EC SMBus master on a bench: the EC with its ports, internal ports,
// customer index/data pair, memory window and flag byte, its SMBus master
// at the usual ACPI offsets and a PD controller at 0xCC behind it; and an
// EC_CONFIG for each way of reaching the master's registers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devicelib/ec_master.h"
#include "devicelib/request_cmd.h"
#include "devicelib/tpx_property.h"
#include "platform/clock.h"
#include "sim/ec_smbus_master.h"
#include "sim/embedded_controller.h"
#include "sim/pd_controller.h"
#include "tests/devicelib/bench_fixture.h"

namespace ectest {

using Bytes = std::vector<BYTE>;

constexpr BYTE kChip = 0xCC;
constexpr DWORD kWindow = 0xFE0B0000;
constexpr DWORD kFlagMemory = 0xFE0C0000;
constexpr DWORD kPage = 0x380, kIndex = 0x381, kDataPort = 0x382;
constexpr BYTE kPageValue = 0x01;
constexpr DWORD kOtherIndex = 0x4E, kOtherData = 0x4F;
// The master's registers, as the ACPI SMBus host controller lays them out.
constexpr DWORD kProtocol = 0x00, kStatus = 0x01, kAddress = 0x02, kCommand = 0x03, kData = 0x04, kCount = 0x24;

// How the registers are reached.
enum class Road { Ports, Internal, Mapped, Aligned, Other };

inline const char* Name(Road road) {
    switch (road) {
    case Road::Ports: return "ports";
    case Road::Internal: return "internal";
    case Road::Mapped: return "mapped";
    case Road::Aligned: return "aligned";
    case Road::Other: return "other";
    }
    return "?";
}

inline EC_CONFIG Config(Road road) {
    EC_CONFIG c;
    const BYTE io = road == Road::Ports || road == Road::Internal ? 1 : 0;
    c.m_ChannelIoFlag = c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag =
        c.m_DataIoFlag = c.m_CountIoFlag = io;
    c.m_ProtocolOffset = kProtocol;
    c.m_StatusOffset = kStatus;
    c.m_AddressOffset = kAddress;
    c.m_CommandOffset = kCommand;
    c.m_DataOffset = kData;
    c.m_CountOffset = kCount;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    c.m_BaseRegAddr = kWindow;
    c.m_EC64bitAlign = road == Road::Aligned;
    if (road == Road::Internal) {
        c.m_ECInternalIOPort = 1;
        c.m_InternalPagePortAddr = kPage;
        c.m_InternalIndexPortAddr = kIndex;
        c.m_InternalDataPortAddr = kDataPort;
        c.m_InternalPagePortValue = kPageValue;
    }
    if (road == Road::Other) {
        c.m_Custom = 1;
        c.m_CmdPortAddr = kOtherIndex;
        c.m_DataPortAddr = kOtherData;
    }
    return c;
}

// The bench: `master` and `chips` replace the master's keys and its SMBus
// list when given; `extra` adds keys to the "ec" object.
inline std::string EcBench(const std::string& master = "{}", const std::string& chips = "",
                           const std::string& extra = "") {
    std::string ec = R"({"ec": {"window": "FE0B0000", "flagByte": "FE0B0888",
        "physicalRam": [{"base": "FE0C0000", "size": 16}],
        "internalPorts": {"page": "0380", "index": "0381", "data": "0382", "pageValue": "01"},
        "indirectPorts": {"index": "4E", "data": "4F"},
        "smbusMaster": )" + master;
    ec += chips.empty() ? R"(, "smbus": [{"address": "CC", "code": "rom"}])" : ", \"smbus\": " + chips;
    ec += extra + "}}";
    return ec;
}

class EcMasterTest : public devicelib_test::BenchTest {
protected:
    void StartEc(const std::string& bench = EcBench()) {
        Start(bench);
        ec = sim::BenchEmbeddedController();
        master = sim::BenchEcSmbusMaster();
        ASSERT_NE(ec, nullptr);
        ASSERT_NE(master, nullptr);
        ASSERT_EQ(cmd->ZH_InitProxyDriver(&property), 1);
        log.Clear();
    }
    void TearDown() override {
        device.reset();
        cmd->EnableBurstMode(0);
        cmd->ZH_UnInitProxyDriver(&property);
        devicelib_test::BenchTest::TearDown();
    }
    CECMaster& Make(const EC_CONFIG& config) {
        device = std::make_unique<CECMaster>(config);
        cmd->EnableBurstMode(config.m_ECBurst);
        return *device;
    }
    std::shared_ptr<sim::PdController> Chip(BYTE address = kChip) {
        return std::dynamic_pointer_cast<sim::PdController>(master->Bus().SlaveAt(address));
    }
    static std::uint64_t NowMs() { return platform::VirtualClock::Instance().NowMicroseconds() / 1000; }
    // The records of one kind of the master.
    std::vector<Bytes> Records(const std::string& what) const { return master->Trace().BytesOf(what); }
    // Host writes into one register of the master.
    std::vector<BYTE> WritesTo(DWORD index) const {
        std::vector<BYTE> values;
        for (const auto& r : master->Trace().BytesOf("write"))
            if (r[0] == index) values.push_back(r[1]);
        return values;
    }
    std::size_t ReadsOf(DWORD index) const {
        std::size_t n = 0;
        for (const auto& r : master->Trace().BytesOf("read")) n += r[0] == index;
        return n;
    }

    CRequestCMD* cmd = CRequestCMD::GetInstance();
    CTpxProperty property;
    std::shared_ptr<sim::EmbeddedController> ec;
    std::shared_ptr<sim::EcSmbusMaster> master;
    std::unique_ptr<CECMaster> device;
};

}  // namespace ectest
