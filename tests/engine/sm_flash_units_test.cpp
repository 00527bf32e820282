// The flash transfers of the SMBus flows on every road to the chip, judged
// by what the simulated chip received (its record of commands, windows,
// addresses and lengths) and by what its flash holds afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "config/messages.h"
#include "devicelib/ec_api.h"
#include "sim/ec_customer_masters.h"
#include "sim/ec_smbus_master.h"
#include "sim/hid_bridge.h"
#include "sim/i2c_mailbox_chip.h"
#include "sim/pch_controllers.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

enum Path { kTunnel, kHid, kEc, kPchI2c, kPchSmbus, kCc, kHubDirect };

const char* PathName(int path) {
    static const char* const names[] = {"hub tunnel", "HID", "EC", "PCH I2C", "PCH SMBus", "CC", "hub-direct"};
    return names[path];
}

constexpr DWORD kImageSize = 0x20000;

Bytes Pattern(std::size_t size, BYTE seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(seed + i * 13 + (i >> 8));
    return bytes;
}

// One flash command as the chip received it: command byte, 16-bit address
// word and length byte.
using Unit = std::tuple<BYTE, WORD, BYTE>;

bool IsWriteCommand(BYTE c) { return c == 0x04 || c == 0x06 || c == 0x13 || c == 0x14; }
bool IsReadCommand(BYTE c) {
    for (BYTE r : {0x24, 0x26, 0x33, 0x34, 0x32, 0x37, 0x3E, 0x2F})
        if (c == r) return true;
    return false;
}

BYTE BankReadCommand(DWORD address) {
    const BYTE commands[8] = {0x24, 0x26, 0x33, 0x34, 0x32, 0x37, 0x3E, 0x2F};
    return commands[std::min<DWORD>(address >> 16, 7)];
}
BYTE BankWriteCommand(DWORD address) {
    const BYTE commands[4] = {0x04, 0x06, 0x13, 0x14};
    return commands[std::min<DWORD>(address >> 16, 3)];
}

// The units a range goes out in: pages, each in units of `unit` and a
// shorter last one, every unit with the command of its own start.
std::vector<Unit> ExpectedUnits(DWORD start, DWORD length, DWORD page, DWORD unit, bool write) {
    std::vector<Unit> out;
    for (DWORD p = 0; p < length; p += page)
        for (DWORD u = 0; u < page && p + u < length; u += unit) {
            const DWORD at = start + p + u;
            const DWORD n = std::min(unit, std::min(page - u, length - p - u));
            out.emplace_back(write ? BankWriteCommand(at) : BankReadCommand(at), static_cast<WORD>(at & 0xFFFF),
                             static_cast<BYTE>(n));
        }
    return out;
}

// The hub with its chip and the PD controller at 0xCC (also its CC peer),
// a HID bridge on its second port with a PD controller behind it, an EC
// with its SMBus master and the two PCH controllers, each with a PD
// controller at 0xCC. The hub is a USB 2 hub: the CC road opens full- and
// high-speed hubs only.
std::string AllRoadsBench() {
    nlohmann::json bench = nlohmann::json::parse(ectest::EcBench());
    // The hub in ROM code: its own flash takes writes only there.
    nlohmann::json hub = nlohmann::json::parse(HubBench("", R"(, "usb": 2, "chip": {"code": "rom"})"));
    bench["devices"] = hub["devices"];
    bench["devices"].push_back(nlohmann::json::parse(
        R"({"id": "bridgeusb", "kind": "usbDevice", "parent": "hub", "port": 2, "vid": "e4a2", "pid": "7299",
            "class": 3})"));
    bench["devices"].push_back(nlohmann::json::parse(
        R"({"id": "bridge", "kind": "hid", "parent": "bridgeusb", "smbus": [{"address": "CC", "code": "rom"}]})"));
    bench["pch"] = nlohmann::json::parse(R"({"i2c": [{"address": "CC", "code": "rom"}],
                                              "smbus": [{"address": "CC", "code": "rom"}]})");
    return bench.dump();
}

class FlashUnits : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        StartBench(AllRoadsBench());
        ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        StartLog();
    }
    void TearDown() override {
        EC_UnInitDevice();
        EngineBenchTest::TearDown();
    }

    static std::shared_ptr<sim::PdController> ChipOf(int path) {
        switch (path) {
        case kTunnel:
        case kCc: return Pd();
        case kHid: {
            auto bridge = std::dynamic_pointer_cast<sim::HidBridge>(sim::Bench::Current()->Tree().Model("bridge"));
            return bridge ? std::dynamic_pointer_cast<sim::PdController>(bridge->Bus()->SlaveAt(0xCC)) : nullptr;
        }
        case kEc: return std::dynamic_pointer_cast<sim::PdController>(sim::BenchEcSmbusMaster()->Bus().SlaveAt(0xCC));
        case kPchI2c: return std::dynamic_pointer_cast<sim::PdController>(sim::BenchPch()->i2c->Bus().SlaveAt(0xCC));
        case kPchSmbus:
            return std::dynamic_pointer_cast<sim::PdController>(sim::BenchPch()->smbus->Bus().SlaveAt(0xCC));
        default: return nullptr;
        }
    }

    // The object for that road, opened, its chip taking flash commands and
    // its record empty.
    CDevFlow* Ready(int path, std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        CDevFlow* flow = nullptr;
        if (path == kCc) {
            UseChipType(values);
            flow = Create(FLASH, CC);
        } else {
            flow = SmObject(path == kHubDirect ? 0 : path, values);
            if (path == kHubDirect) flow->m_bHubDirect = 1;
        }
        if (path == kTunnel || path == kHid || path == kCc || path == kHubDirect) {
            EXPECT_EQ(flow->MP_OpenDevice(), 1);
        } else {
            // Closing an earlier object on these hosts ended the EC family.
            EC_UnInitDevice();
            EXPECT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        }
        EXPECT_EQ(flow->MP_EnableVdCmd(3), 1);
        // Over HID that switch serves the bridge's own controller; the chip
        // behind it gets its vendor commands from the reset-to-ROM step,
        // which for a read sends only the switch, as the flows run it.
        if (path == kHid) {
            flow->m_bRead = 1;
            EXPECT_EQ(flow->MP_SM_Reset2Rom(), 1);
            flow->m_bRead = 0;
        }
        if (auto chip = ChipOf(path)) chip->Trace().Clear();
        TakePosted();
        return flow;
    }

    // The flash VDMs the chip received over the CC line, reads or writes:
    // the address each names and, for a write, the bytes it carries.
    static std::vector<std::pair<DWORD, std::size_t>> CcUnits(bool writes) {
        std::vector<std::pair<DWORD, std::size_t>> out;
        for (const Bytes& v : ChipOf(kCc)->Trace().BytesOf("vdm")) {
            if (v.size() < 5 || v[0] != (writes ? 0xA3 : 0xA4)) continue;
            out.emplace_back(static_cast<DWORD>(v[2]) << 16 | v[3] | v[4] << 8, writes ? v.size() - 5 : 0);
        }
        return out;
    }
    static std::vector<std::pair<DWORD, std::size_t>> ExpectedCcUnits(DWORD start, DWORD length, DWORD unit,
                                                                      bool writes) {
        std::vector<std::pair<DWORD, std::size_t>> out;
        for (DWORD at = start; at < start + length; at += unit) out.emplace_back(at, writes ? unit : 0);
        return out;
    }

    // The flash commands the chip received, reads or writes.
    static std::vector<Unit> UnitsOf(int path, bool writes) {
        std::vector<Unit> out;
        for (const Bytes& w : ChipOf(path)->Trace().BytesOf("write")) {
            if (w.size() < 4 || !(writes ? IsWriteCommand(w[0]) : IsReadCommand(w[0]))) continue;
            out.emplace_back(w[0], static_cast<WORD>(w[1] | w[2] << 8), w[3]);
        }
        return out;
    }

    static Bytes Held(int path, DWORD address, DWORD length) {
        Bytes out(length);
        EXPECT_TRUE(ChipOf(path)->Flash(0).Read(address, out));
        return out;
    }

    void RoundTrip(int path, bool write, bool read, DWORD start = 0, DWORD size = kImageSize);

    bool LoggedPrefix(const std::string& prefix) {
        for (const std::string& line : LogLines())
            if (line.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // The percentages posted since the last call.
    std::vector<WPARAM> Progress() {
        std::vector<WPARAM> out;
        for (const Posted& p : TakePosted())
            if (p.message == WM_UPDATE_PROGRESS) out.push_back(p.wParam);
        return out;
    }
};

// A whole image written (`write`) and read back (`read`) on one road at
// `start`; a read alone reads an image put into the chip's flash beforehand.
void FlashUnits::RoundTrip(int path, bool write, bool read, DWORD start, DWORD size) {
    SCOPED_TRACE(PathName(path));
    const Bytes image = Pattern(size, 0x21);
    const bool records = path != kCc && path != kHubDirect;
    const bool vdms = path == kCc;
    if (!write) ChipOf(path)->Flash(0).Write(start, image);
    CDevFlow* flow = Ready(path);
    if (write) {
        EXPECT_EQ(flow->MP_SM_FlashWrite(start, image.data(), size, TRUE, FALSE), 1);
        std::vector<WPARAM> progress = Progress();
        EXPECT_EQ(progress.size(), size / 256);
        if (progress.empty()) progress.push_back(0);
        EXPECT_EQ(progress.front(), 10u);
        EXPECT_EQ(progress.back(), 98u);
        if (records) {
            EXPECT_TRUE(Held(path, start, size) == image);
            EXPECT_EQ(UnitsOf(path, true), ExpectedUnits(start, size, 256, 29, true));
        }
        if (vdms) {
            EXPECT_TRUE(Held(path, start, size) == image);
            EXPECT_EQ(CcUnits(true), ExpectedCcUnits(start, size, 16, true));
        }
    }
    if (read) {
        Bytes back(size, 0);
        EXPECT_EQ(flow->MP_SM_FlashRead(start, back.data(), size, TRUE), 1);
        EXPECT_TRUE(back == image);
        std::vector<WPARAM> progress = Progress();
        EXPECT_EQ(progress.size(), size / 256);
        if (progress.empty()) progress.push_back(0);
        EXPECT_EQ(progress.front(), 55u);
        EXPECT_EQ(progress.back(), 89u);
        if (records) {
            EXPECT_EQ(UnitsOf(path, false), ExpectedUnits(start, size, 256, 31, false));
        }
        if (vdms) {
            EXPECT_EQ(CcUnits(false), ExpectedCcUnits(start, size, 16, false));
        }
    }
    flow->CloseDevice();
}

// One road per test: each moves 128 KB each way. The EC's port protocol is
// slow, so its images lie across the 64 KB edge at 0x10000 (both windows'
// commands) with the fewest pages whose last one reports what 128 KB's
// does: 89 for a write's 98, 35 for a read's 89.
constexpr DWORD kEcImageStart = 0xF000;
TEST_F(FlashUnits, AWholeImageGoesOutAndComesBackOverTheHubTunnel) { RoundTrip(kTunnel, true, true); }
TEST_F(FlashUnits, AWholeImageGoesOutOverTheEc) { RoundTrip(kEc, true, false, kEcImageStart, 89 * 256); }
TEST_F(FlashUnits, AWholeImageComesBackOverTheEc) { RoundTrip(kEc, false, true, kEcImageStart, 35 * 256); }
TEST_F(FlashUnits, AWholeImageGoesOutAndComesBackOverPchI2c) { RoundTrip(kPchI2c, true, true); }
TEST_F(FlashUnits, AWholeImageGoesOutAndComesBackOverPchSmbus) { RoundTrip(kPchSmbus, true, true); }
TEST_F(FlashUnits, AWholeImageGoesOutAndComesBackToTheHubsOwnFlash) { RoundTrip(kHubDirect, true, true); }
TEST_F(FlashUnits, AWholeImageGoesOutAndComesBackOverHid) { RoundTrip(kHid, true, true); }
TEST_F(FlashUnits, AWholeImageGoesOutAndComesBackOverTheCcLine) { RoundTrip(kCc, true, true); }

TEST_F(FlashUnits, TwoPhaseWritesReportTheFirstHalfOnly) {
    const Bytes image = Pattern(kImageSize, 0x05);
    CDevFlow* flow = Ready(kTunnel);
    ASSERT_EQ(flow->MP_SM_FlashWrite(0, image.data(), kImageSize, TRUE, TRUE), 1);
    EXPECT_EQ(Progress().back(), 54u);
    ASSERT_EQ(flow->MP_SM_FlashWrite(0, image.data(), kImageSize, FALSE, FALSE), 1);
    EXPECT_TRUE(Progress().empty());
}

// The mailboxes' page of 4096: 128 KB read back reports 88 last.
TEST_F(FlashUnits, AReadInPagesOf4096ReportsItsLastPage) {
    const Bytes image = Pattern(kImageSize, 0x2B);
    Pd()->Flash(0).Write(0, image);
    CDevFlow* flow = Ready(kTunnel);
    flow->m_nWritePageSize = 4096;
    Bytes back(kImageSize, 0);
    ASSERT_EQ(flow->MP_SM_FlashRead(0, back.data(), kImageSize, TRUE), 1);
    EXPECT_TRUE(back == image);
    const std::vector<WPARAM> progress = Progress();
    EXPECT_EQ(progress.size(), kImageSize / 4096);
    EXPECT_EQ(progress.back(), 88u);
}

TEST_F(FlashUnits, HidWritesGoInUnitsOf29) {
    CDevFlow* flow = Ready(kHid);
    const Bytes data = Pattern(300, 0x40);
    ASSERT_EQ(flow->MP_SM_FlashWriteUnit(0x1000, data.data(), 300), 1);
    std::vector<Unit> expected;
    for (DWORD at = 0; at < 300; at += 29)
        expected.emplace_back(0x04, static_cast<WORD>(0x1000 + at), static_cast<BYTE>(std::min<DWORD>(29, 300 - at)));
    EXPECT_EQ(expected.size(), 11u);
    EXPECT_EQ(UnitsOf(kHid, true), expected);
    EXPECT_TRUE(Held(kHid, 0x1000, 300) == data);
}

// A range across a 64 KB edge: each unit goes with the window of its own
// start, so the bytes after 0x20000 are the flash's, not those 64 KB lower.
TEST_F(FlashUnits, AReadAcrossABankEdgeGivesTheFlashsBytes) {
    for (int path : {kTunnel, kEc, kHid}) {
        SCOPED_TRACE(PathName(path));
        const Bytes low = Pattern(0x200, 0x11), high = Pattern(0x200, 0x77);
        ChipOf(path)->Flash(0).Write(0x0FF00, high);  // what a wrong window would read
        ChipOf(path)->Flash(0).Write(0x1FF00, low);
        CDevFlow* flow = Ready(path);
        Bytes back(0x200, 0);
        ASSERT_EQ(flow->MP_SM_FlashReadUnit(0x1FF00, back.data(), 0x200), 1);
        EXPECT_TRUE(back == low);
        const std::vector<Unit> units = UnitsOf(path, false);
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(units.back(), Unit(0x33, static_cast<WORD>((0x1FF00 + 0x200 - 16) & 0xFFFF), 16));
        flow->CloseDevice();
    }
}

TEST_F(FlashUnits, ALengthOffThePageIsRefusedBeforeAnythingIsSent) {
    CDevFlow* flow = Ready(kTunnel);
    Bytes buffer(1000, 0);
    EXPECT_EQ(flow->MP_SM_FlashRead(0, buffer.data(), 1000, TRUE), 0);
    EXPECT_TRUE(Logged("Invalid data length 0x3e8"));
    EXPECT_TRUE(UnitsOf(kTunnel, false).empty());
    EXPECT_EQ(flow->MP_SM_FlashWrite(0, buffer.data(), 1000, TRUE, FALSE), 0);
    EXPECT_TRUE(UnitsOf(kTunnel, true).empty());
    EXPECT_TRUE(Progress().empty());
}

// Off the SM bus family a range need not fill whole pages; a tail the chip
// refuses (past the end of its flash) fails the read.
TEST_F(FlashUnits, ATailThatCannotBeReadFailsTheRead) {
    const Bytes low = Pattern(0x100, 0x42);
    ChipOf(kCc)->Flash(0).Write(0x7FF00, low);
    CDevFlow* flow = Ready(kCc);
    Bytes back(0x110, 0);
    EXPECT_EQ(flow->MP_SM_FlashRead(0x7FF00, back.data(), 0x110, FALSE), 0);
    EXPECT_TRUE(Bytes(back.begin(), back.begin() + 0x100) == low);
    EXPECT_EQ(CcUnits(false).back().first, 0x80000u);
    EXPECT_TRUE(Logged("MP_SM_FlashReadUnit Read sub unit 0 failed"));
    EXPECT_EQ(flow->MP_SM_FlashRead(0x7FF00, back.data(), 0x100, FALSE), 1);
}

TEST_F(FlashUnits, TheMailboxIsTheEcsAlone) {
    for (int path : {kPchI2c, kPchSmbus}) {
        SCOPED_TRACE(PathName(path));
        CDevFlow* flow = Ready(path);
        flow->m_bI2CSpecVer2 = 1;
        Bytes buffer(256, 0);
        EXPECT_EQ(flow->MP_SM_FlashReadUnit(0, buffer.data(), 256), 0);
        EXPECT_EQ(flow->MP_SM_FlashWriteUnit(0, buffer.data(), 256), 0);
        EXPECT_TRUE(Logged("MP_SM_FlashReadUnit Write command failed because current SMHostType is not SMBUS_HOST_EC."));
        EXPECT_TRUE(Logged("MP_SM_FlashWriteUnit Write command failed because current SMHostType is not SMBUS_HOST_EC."));
        EXPECT_TRUE(ChipOf(path)->Trace().BytesOf("write").empty());
        flow->m_bI2CSpecVer2 = 0;
    }
}

TEST_F(FlashUnits, A16BitAddressWordReachesTheTopWindowAndNoFurther) {
    CDevFlow* flow = Ready(kEc);
    const Bytes data = Pattern(29, 0x66);
    ASSERT_EQ(flow->MP_SM_FlashWriteUnit(0x3FFF0, data.data(), 29), 1);
    EXPECT_EQ(UnitsOf(kEc, true), std::vector<Unit>{Unit(0x14, 0xFFF0, 29)});
    EXPECT_TRUE(Held(kEc, 0x3FFF0, 29) == data);

    ChipOf(kEc)->Trace().Clear();
    EXPECT_EQ(flow->MP_SM_FlashWriteUnit(0x45000, data.data(), 29), 0);
    EXPECT_TRUE(Logged("MP_SM_FlashWriteUnit Write sub unit 0 failed"));
    EXPECT_TRUE(ChipOf(kEc)->Trace().BytesOf("write").empty());
    EXPECT_TRUE(Held(kEc, 0x5000, 29) == Bytes(29, 0xFF));

    Bytes back(31, 0);
    EXPECT_EQ(flow->MP_SM_FlashReadUnit(0x7FFF0, back.data(), 31), 0);
    EXPECT_TRUE(Logged("MP_SM_FlashReadUnit Read sub unit 0 failed"));
    EXPECT_TRUE(UnitsOf(kEc, false).empty());
}

TEST_F(FlashUnits, EightByteModeUsesUnitsOf5And8) {
    CDevFlow* flow = Ready(kPchSmbus);
    flow->m_byEc8ByteData = 1;
    const Bytes data = Pattern(256, 0x30);
    ASSERT_EQ(flow->MP_SM_FlashWriteUnit(0, data.data(), 256), 1);
    ASSERT_EQ(UnitsOf(kPchSmbus, true).size(), 52u);  // 51 of 5 and one of 1
    Bytes back(256, 0);
    ASSERT_EQ(flow->MP_SM_FlashReadUnit(0, back.data(), 256), 1);
    EXPECT_EQ(UnitsOf(kPchSmbus, false).size(), 32u);  // no empty remainder
    EXPECT_TRUE(back == data);
}

// A chip that stops answering mid-range: the transfer fails at that unit,
// and the pages after it are not sent.
TEST_F(FlashUnits, AChipThatStopsAnsweringFailsTheTransferAtThatUnit) {
    for (int path : {kTunnel, kEc}) {
        SCOPED_TRACE(PathName(path));
        CDevFlow* flow = Ready(path);
        const Bytes image = Pattern(0x800, 0x09);
        auto faults = ChipOf(path)->Settings().faults;
        const std::uint64_t from = faults->RequestCount() + 20;
        for (std::uint64_t n = from; n < from + 400; ++n) faults->FailRequest(n, 1);
        EXPECT_EQ(flow->MP_SM_FlashWrite(0, image.data(), 0x800, FALSE, FALSE), 0);
        EXPECT_TRUE(LoggedPrefix("MP_SM_FlashWriteUnit Write sub unit "));
        EXPECT_TRUE(LoggedPrefix("MP_SM_FlashWrite Write Unit "));
        EXPECT_TRUE(Held(path, 0x700, 0x100) == Bytes(0x100, 0xFF));
        Bytes back(0x100, 0);
        EXPECT_EQ(flow->MP_SM_FlashRead(0, back.data(), 0x100, FALSE), 0);
        EXPECT_TRUE(Logged("MP_SM_FlashRead Read Unit 0 failed"));
        flow->CloseDevice();
    }
}

// ---- The mailbox ----

constexpr BYTE kMailboxSlave = 0x50;

std::string OzenBench() {
    return R"({"ec": {"commandPairs": [{"read": "AA", "write": "AB"}],
        "customerMaster": {"kind": "ozen", "data": "80", "count": "C0", "smbus": []}},
        "devices": [{"id": "xhci", "kind": "hostController"},
                    {"id": "root", "kind": "rootHub", "parent": "xhci"},
                    {"id": "hub", "kind": "makerHub", "parent": "root", "port": 1}]})";
}

EC_CONFIG OzenConfig() {
    EC_CONFIG c;
    c.m_ProtocolIoFlag = c.m_StatusIoFlag = c.m_AddressIoFlag = c.m_CommandIoFlag = c.m_DataIoFlag =
        c.m_CountIoFlag = 1;
    c.m_ProtocolOffset = 0x00;
    c.m_StatusOffset = 0x01;
    c.m_AddressOffset = 0x02;
    c.m_CommandOffset = 0x03;
    c.m_DataOffset = 0x80;
    c.m_CountOffset = 0xC0;
    c.m_CmdPortAddr = 0x66;
    c.m_DataPortAddr = 0x62;
    return c;
}

class MailboxUnits : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        StartBench(OzenBench());
        sim::I2cMailboxChipSettings s;
        s.address = kMailboxSlave;
        // The chip frames its registers with the length byte, as the
        // object expects from the start; register 3 is what opening reads.
        s.lengthPrefix = true;
        s.registers[3] = Bytes(6, 0);
        s.flashSize = 0x40000;
        s.eraseMs = 2000;
        s.commandMs = 5;
        chip = std::make_shared<sim::I2cMailboxChip>(s);
        ASSERT_TRUE(sim::BenchCustomerMaster()->Bus().Attach(kMailboxSlave, chip));
        chip->ServeOn(*HubChip());
        ASSERT_EQ(EC_InitDevice(0, OzenConfig()), 1);
        StartLog();
    }
    void TearDown() override {
        EC_UnInitDevice();
        EngineBenchTest::TearDown();
    }
    CDevFlow* Ready(int host) {
        CDevFlow* flow = SmObject(host);
        flow->m_bI2CSpecVer2 = 1;
        flow->m_nSlaveAddr = kMailboxSlave;
        if (host == 0) {
            EXPECT_EQ(flow->MP_OpenDevice(), 1);
            EXPECT_EQ(flow->MP_EnableVdCmd(1), 1);
        }
        chip->Trace().Clear();
        TakePosted();
        return flow;
    }
    std::vector<WPARAM> Progress() {
        std::vector<WPARAM> out;
        for (const Posted& p : TakePosted())
            if (p.message == WM_UPDATE_PROGRESS) out.push_back(p.wParam);
        return out;
    }
    std::vector<DWORD> BlockAddresses() {
        std::vector<DWORD> out;
        for (const Bytes& b : chip->Trace().BytesOf("block")) out.push_back(b[0] | b[1] << 8 | b[2] << 16);
        return out;
    }

    std::shared_ptr<sim::I2cMailboxChip> chip;
};

// The EC mailbox moves its bytes through the EC's slow port protocol, so
// its tests take few pages; the 128 KB figures of pages of 4096 show on the
// hub's mailbox and, for a read, on the hub's tunnel: the page loop is
// the same on every road.
TEST_F(MailboxUnits, TheEcMailboxWritesAWholeImage) {
    constexpr DWORD kSize = 4 * 4096;
    const Bytes image = Pattern(kSize, 0x3C);
    CDevFlow* flow = Ready(2);
    ASSERT_EQ(flow->MP_SM_FlashWrite(0, image.data(), kSize, TRUE, FALSE), 1);
    EXPECT_EQ(flow->m_nWritePageSize, 4096);
    EXPECT_EQ(Progress(), (std::vector<WPARAM>{10, 32, 54, 76}));
    const Bytes held = chip->Flash();
    EXPECT_TRUE(Bytes(held.begin(), held.begin() + kSize) == image);
    // One download per 4096-byte page: its header, then 128 blocks.
    const auto commands = chip->Trace().BytesOf("command");
    ASSERT_EQ(commands.size(), kSize / 4096);
    EXPECT_EQ(commands[1], (Bytes{0xFD, 0x06, 0x00, 0x10, 0x00, 0x80, 0x00, 0x20}));
    std::vector<DWORD> expected;
    for (DWORD at = 0; at < kSize; at += 32) expected.push_back(at);
    EXPECT_EQ(BlockAddresses(), expected);
}

TEST_F(MailboxUnits, TheEcMailboxReadsAWholeImageBack) {
    constexpr DWORD kSize = 4 * 4096;
    const Bytes image = Pattern(kSize, 0x3C);
    chip->SetFlash(0, image);
    CDevFlow* flow = Ready(2);
    flow->m_nWritePageSize = 4096;  // as a mailbox write leaves it
    Bytes back(kSize, 0);
    ASSERT_EQ(flow->MP_SM_FlashRead(0, back.data(), kSize, TRUE), 1);
    EXPECT_TRUE(back == image);
    EXPECT_EQ(Progress(), (std::vector<WPARAM>{55, 63, 72, 81}));
}

TEST_F(MailboxUnits, ATwoPhaseMailboxWriteReportsItsFirstHalf) {
    const Bytes image = Pattern(kImageSize, 0x3D);
    CDevFlow* flow = Ready(0);
    ASSERT_EQ(flow->MP_SM_FlashWrite(0, image.data(), kImageSize, TRUE, TRUE), 1);
    EXPECT_EQ(Progress().back(), 53u);
    const Bytes held = chip->Flash();
    EXPECT_TRUE(Bytes(held.begin(), held.begin() + kImageSize) == image);
}

TEST_F(MailboxUnits, TheHubMailboxWritesButOffersNoRead) {
    const Bytes image = Pattern(kImageSize, 0x5A);
    CDevFlow* flow = Ready(0);
    ASSERT_EQ(flow->MP_SM_FlashWrite(0, image.data(), kImageSize, TRUE, FALSE), 1);
    EXPECT_EQ(Progress().back(), 96u);
    const Bytes held = chip->Flash();
    EXPECT_TRUE(Bytes(held.begin(), held.begin() + kImageSize) == image);
    Bytes back(kImageSize, 0);
    EXPECT_EQ(flow->MP_SM_FlashRead(0, back.data(), kImageSize, TRUE), 0);
}

// The mailbox write always starts at 0 in pages of 4096: a tag page of 256
// bytes is refused by the length check before anything reaches address 0.
TEST_F(MailboxUnits, AShortWriteIsRefusedAndNothingReachesAddressZero) {
    const Bytes base = Pattern(0x1000, 0x10);
    chip->SetFlash(0, base);
    CDevFlow* flow = Ready(2);
    const Bytes tag(256, 0x00);
    EXPECT_EQ(flow->MP_SM_FlashWrite(0x1FF00, tag.data(), 256, FALSE, FALSE), 0);
    EXPECT_TRUE(Logged("Invalid data length 0x100"));
    EXPECT_TRUE(chip->Trace().BytesOf("write").empty());
    const Bytes held = chip->Flash();
    EXPECT_TRUE(Bytes(held.begin(), held.begin() + 0x1000) == base);
}

TEST_F(MailboxUnits, AHeaderTheChipRefusesFailsWithItsBytesInTheLog) {
    CDevFlow* flow = Ready(2);
    // A header the chip refuses: more blocks than its flash holds.
    const Bytes image = Pattern(0x1000, 0x01);
    EXPECT_EQ(flow->MP_SM_FlashWriteUnit(0x3F000 + 0x800, image.data(), 0x1000), 0);
    EXPECT_TRUE(Logged("MP_SM_FlashWriteUnit Write command failed with cmd data (0 0xf8 0x3 0x80 0 0x20)."));
    EXPECT_TRUE(BlockAddresses().empty());
}

}  // namespace
