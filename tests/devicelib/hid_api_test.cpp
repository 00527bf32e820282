// The HID family end to end on the simulated bridge: open, block transfers
// to the chips behind it, updates of the bridge's own controller, close.
#include "devicelib/hid_api.h"

#include <gtest/gtest.h>

#include <vector>

#include "devicelib/bb_pd_dev.h"
#include "devicelib/hub_api.h"
#include "devicelib/request_cmd.h"
#include "platform/win_errors.h"
#include "sim/firmware_image.h"
#include "tests/devicelib/hid_bench.h"

namespace devicelib_test {
namespace {

using Bytes = std::vector<BYTE>;
using Code = sim::HubChip::Code;

// Bus address of the chip behind the bridge, used both directly on the simulated bus and through
// the block calls.
constexpr BYTE kPd = 0xCC;
constexpr std::size_t kImageSize = 0x8000;

// The update takes a plain function pointer with no context argument, so the callback can only
// record into a global. SetUp empties it, and tests that look at a single update within a longer
// run empty it again.
std::vector<int> g_progress;
int RecordProgress(int percent) {
    g_progress.push_back(percent);
    return 0;
}

class HidFamily : public HidBench {
protected:
    void SetUp() override { g_progress.clear(); }
    // The device is closed while its family still exists, then the hub family goes, then the bench
    // beneath both. Closing a null device is allowed, so tests that opened nothing, or closed it
    // themselves, need no special case.
    void TearDown() override {
        QnHid_Close(device);
        device = nullptr;
        QnHub_UnInitDevice();
        HidBench::TearDown();
    }
    // The hub family first, as the engine does; its initialisation drops
    // the log's observers.
    void StartFamily(const std::string& bench) {
        Start(bench);
        QnHub_InitDevice(false);
        CMsg::GetInstance()->AddResponder(&log);
    }
    // The argument adds JSON members to the bridge, such as its chip's state. A failed ASSERT
    // leaves only this helper, so the calling test would go on with a null device.
    void Open(const std::string& hid = "") {
        StartFamily(Bench(Bridge("b", 2, hid)));
        device = QnHid_Open(0, 0xE4A2, 0x7299, 1);
        ASSERT_NE(device, nullptr);
    }
    static std::shared_ptr<sim::HubChip> Controller(const std::string& id = "b") { return BridgeOf(id)->Controller(); }
    static Bytes Flash(std::size_t at, std::size_t n, const std::string& id = "b") {
        // The chip's flash is read through the CRC-free read of its trace-less memory.
        Bytes bytes(n);
        sim::Bench::Current()->Memory(id, "flash", 0x80000, 0xFF, nullptr)->Read(at, bytes);
        return bytes;
    }
    // Requests the controller carried out, by bRequest.
    static std::vector<int> Done(const std::string& id = "b") {
        std::vector<int> out;
        for (const auto& e : Controller(id)->Trace().Entries())
            if (e.what == "done") out.push_back(e.bytes[1]);
        return out;
    }
    static bool Carried(int request, const std::string& id = "b") {
        for (int r : Done(id))
            if (r == request) return true;
        return false;
    }
    std::string WriteImage(const Bytes& image, const std::string& name = "fw.bin") {
        folder.Write(name, image);
        return folder.Host(name);
    }

    CHidPDDev* device = nullptr;
};

TEST_F(HidFamily, OpensTheBridgeFoundThroughItsUsbDevice) {
    Open();
    EXPECT_EQ(device->DevInst(), Dev("b"));
    EXPECT_TRUE(device->IsOnline());
    ASSERT_NE(QnHid_CurrentProperty(), nullptr);
    EXPECT_EQ(CRequestCMD::GetInstance()->Property(), QnHid_CurrentProperty());
    EXPECT_TRUE(QnHid_CurrentProperty()->Transport()->IsOpen());
    EXPECT_TRUE(log.CountHolding("QnHid_Open, Open Hid Success,Hid DevInst is " + DevText("b")) == 1);
    // The family's requests go to the bridge's controller.
    BYTE status[20] = {};
    EXPECT_EQ(QnHid_VdCmdEnable(1), 0);
    EXPECT_EQ(QnHid_GetICStatus(status, 20), 0);
    // Comparing with the controller's own status block shows that the answer came through the
    // bridge, not from a default.
    const Bytes block = Controller()->ICStatusBlock();
    EXPECT_EQ(Bytes(status, status + 20), Bytes(block.begin(), block.begin() + 20));
}

TEST_F(HidFamily, TakesTheFirstOfTwoMatchingBridges) {
    StartFamily(Bench(Bridge("b1", 2) + ", " + Bridge("b2", 3)));
    device = QnHid_Open(0, 0xE4A2, 0x7299, 1);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DevInst(), Dev("b1"));
    // Both bridges are looked at and logged even though the first one is opened.
    EXPECT_EQ(log.CountHolding(",HwID:HID\\VID_E4A2&PID_7299&REV_"), 2);
}

TEST_F(HidFamily, OpensNothingWithoutAMatchingBridge) {
    StartFamily(Bench(Bridge("b", 2)));
    EXPECT_EQ(QnHid_Open(0, 0xE4A2, 0x7300, 1), nullptr);
    EXPECT_EQ(log.CountHolding("QnHid_Open, Get Device Fail,Ret = "), 1);
    // The new property stays current until the family is closed.
    EXPECT_NE(QnHid_CurrentProperty(), nullptr);
    EXPECT_EQ(QnHid_Close(nullptr), 0);
    EXPECT_EQ(QnHid_CurrentProperty(), nullptr);
    EXPECT_EQ(CRequestCMD::GetInstance()->Property(), nullptr);
}

TEST_F(HidFamily, ListsOnlyTheDevicesTheTransportServes) {
    // Another vendor's HID device without the marker, and no list file.
    StartFamily(Bench(Bridge("x", 2, R"("bridge": {"string52": "Mouse"})", "1234", "5678") + ", " +
                      Bridge("b", 3)));
    // This test sets up its own property instead of opening the family, because the listing asks
    // the current property's transport which devices it serves.
    CHidProperty property;
    CRequestCMD::GetInstance()->ZH_InitProxyDriver(&property);
    CHidFind finder;
    std::unique_ptr<DEV_LIST_ITEM[]> records;
    DWORD count = 0;
    ASSERT_TRUE(finder.ListHidDevice(&records, &count));
    ASSERT_EQ(count, 1u);
    const DEV_LIST_ITEM& item = records[0];
    EXPECT_EQ(item.dwDevInst, Dev("b"));
    EXPECT_EQ(std::wstring(item.szVid), L"E4A2");
    EXPECT_EQ(std::wstring(item.szPid), L"7299");
    EXPECT_EQ(item.dwPort, 3u);
    // HID node, its USB device, the maker's hub, the root hub.
    EXPECT_EQ(item.dwLevel, 3u);
    EXPECT_EQ(item.dwKind, 4u);
    EXPECT_EQ(item.dwKind2, 4u);
    EXPECT_NE(std::wstring(item.szLocationPaths).find(L"USB(3)"), std::wstring::npos);
    CRequestCMD::GetInstance()->ZH_UnInitProxyDriver(&property);
}

TEST_F(HidFamily, MovesBlocksToAndFromTheChipBehindTheBridge) {
    Open();
    // The first two bytes are the maker's id 0xE4A2, low byte first, followed by 0x01. They go
    // straight onto the bus, not through the bridge's reports.
    const BYTE enable[] = {0xA2, 0xE4, 0x01};
    ASSERT_EQ(BridgeOf("b")->Bus()->WriteBlock(kPd, 0x01, enable), sim::SmbusStatus::Ack);
    Bytes unit(54);
    // Multiples of 3 up to 159 are all different within the 54 bytes, so a shifted, swapped or
    // dropped byte cannot go unnoticed.
    for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<BYTE>(i * 3);
    ASSERT_EQ(QnHid_BlockOut(device, kPd, 0x04, 0x0400, unit.data(), 54), 0);
    Bytes back(54);
    ASSERT_EQ(QnHid_BlockIn(device, kPd, 0x24, 0x0400, back.data(), 54), 0);
    EXPECT_EQ(back, unit);
    // Reading the chip's flash directly rules out a bridge that merely echoes what it was sent.
    Bytes held(54);
    PdOf("b")->Flash(0).Read(0x0400, held);
    EXPECT_EQ(held, unit);
}

TEST_F(HidFamily, RefusesBlocksForAnObjectItDidNotOpen) {
    Open();
    // The count of reports at the bridge is compared at the end: every refusal has to come before
    // anything is sent. All of them give 87, the Windows code for an invalid parameter.
    const std::size_t before = Reports("b", "bridge").size();
    BYTE data[8] = {};
    // One object has the right type but was not opened by the family, the other is only the base
    // class. Neither may reach the device that is open.
    CHidPDDev stranger;
    CUSBDev other;
    EXPECT_EQ(QnHid_BlockOut(nullptr, kPd, 0x04, 0, data, 8), 87);
    EXPECT_EQ(QnHid_BlockOut(&stranger, kPd, 0x04, 0, data, 8), 87);
    EXPECT_EQ(QnHid_BlockIn(&other, kPd, 0x24, 0, data, 8), 87);
    // A block out carries at most 54 bytes, as the round trip above does, so 55 is refused; a
    // block in of 63 is refused as well.
    EXPECT_EQ(QnHid_BlockOut(device, kPd, 0x04, 0, data, 55), 87);
    EXPECT_EQ(QnHid_BlockIn(device, kPd, 0x24, 0, data, 63), 87);
    // Closed under it: nothing goes out either.
    QnHid_CurrentProperty()->Qn_CloseDevice();
    EXPECT_EQ(QnHid_BlockIn(device, kPd, 0x3A, 0, data, 8), 87);
    EXPECT_EQ(Reports("b", "bridge").size(), before);
}

TEST_F(HidFamily, ARefreshWhileOpenLeavesTheTransportClosedNotDangling) {
    Open();
    // Listing asks the transport about every HID device, which opens and
    // closes it; nothing reopens the device until it arrives again.
    CHidFind other;
    other.Refresh();
    EXPECT_FALSE(QnHid_CurrentProperty()->Transport()->IsOpen());
    const std::size_t before = Reports("b", "bridge").size();
    BYTE status[20];
    // The two calls fail differently: block transfers check the device first and return 87, while
    // the vendor request comes back as -1.
    EXPECT_EQ(QnHid_BlockIn(device, kPd, 0x3A, 0, status, 20), 87);
    EXPECT_EQ(QnHid_VdCmdEnable(1), -1);
    EXPECT_EQ(Reports("b", "bridge").size(), before);
    // An update registers the device anew and so reopens it.
    const Bytes image = sim::MakeStampedImage(kImageSize, 26);
    EXPECT_TRUE(QnHid_UpdateDev(device, WriteImage(image).c_str(), nullptr, 1));
}

TEST_F(HidFamily, UpdatesASingleBankController) {
    Open(R"("chip": {"code": "flash"})");
    const Bytes image = sim::MakeStampedImage(kImageSize, 21);
    ASSERT_TRUE(QnHid_UpdateDev(device, WriteImage(image).c_str(), &RecordProgress, 0));
    EXPECT_EQ(Flash(0, kImageSize), image);
    EXPECT_TRUE(Controller()->ImageValid(0));
    EXPECT_EQ(Controller()->CodeState(), Code::Flash);
    EXPECT_TRUE(Carried(0x00));  // reset to ROM code
    EXPECT_TRUE(Carried(0xE8));  // erase
    // The flow's steps around the write's 256 pieces, which run from 30 to 69.
    std::vector<int> expected = {0, 10, 20, 30};
    // Piece i starts at byte i * 128, and times 100 over 0x8000 gives the percentage written,
    // scaled to 40 points above 30. For i = 255 that is 99, then 39, so 69. Both divisions drop
    // the remainder, and changing their order would change the list.
    for (int i = 0; i < 256; ++i) expected.push_back(30 + (i * 12800 / 0x8000) * 4 / 10);
    for (int p : {70, 90, 100}) expected.push_back(p);
    EXPECT_EQ(g_progress, expected);
}

TEST_F(HidFamily, UpdatesTheOtherBankOfADualBankController) {
    Open(R"("chip": {"code": "flash", "dualBank": true, "runningBank": 0, "verify": "crc"})");
    const Bytes image = sim::MakeStampedImage(kImageSize, 22);
    ASSERT_TRUE(QnHid_UpdateDev(device, WriteImage(image).c_str(), &RecordProgress, 0));
    // Bank 0 is running, so the image goes to the other bank at 0x20000, without the erase request
    // that the single-bank update sends. Afterwards the controller runs bank 1.
    EXPECT_EQ(Flash(0x20000, kImageSize), image);
    EXPECT_FALSE(Carried(0xE8));
    EXPECT_TRUE(Carried(0xF4));  // the CRC check
    EXPECT_EQ(Controller()->RunningBank(), 1);
    EXPECT_EQ(g_progress.back(), 100);
}

TEST_F(HidFamily, RetiresTheBankItDidNotWrite) {
    struct Case {
        DWORD base;
        DWORD marker;
    };
    // The marker lies at 0x7EF0 within the bank that was not written: 0x7EF0 for an image at
    // 0x20000, and 0x20000 + 0x7EF0 = 0x27EF0 for an image at 0.
    for (const Case& c : {Case{0x20000, 0x7EF0}, Case{0, 0x27EF0}}) {
        SCOPED_TRACE(c.base);
        // The running bank is the one opposite the base, as in a real update, which writes the
        // bank that is not in use.
        const int running = c.base == 0 ? 1 : 0;
        Open(R"("chip": {"code": "flash", "dualBank": true, "verify": "crc", "runningBank": )" +
             std::to_string(running) + "}");
        // A good image in the bank the update wrote.
        ASSERT_TRUE(device->VdCmdEnable(3));
        const Bytes image = sim::MakeStampedImage(kImageSize, 23);
        device->SetFwBuffer(image);
        device->SetFlashAddr(c.base);
        ASSERT_TRUE(device->WriteFlashEx(image));
        ASSERT_TRUE(device->VdCmdEnable(1));
        // A successful CRC check does more than report: it also zeroes the other bank's two marker
        // bytes. The image must therefore be written in full before this call.
        EXPECT_TRUE(device->MP_CheckCRC());
        EXPECT_EQ(Flash(c.marker, 2), (Bytes{0x00, 0x00}));
        // Each round opens a fresh bench, so this one is taken down in the same order as in
        // TearDown. The null device keeps TearDown from closing it a second time.
        QnHid_Close(device);
        device = nullptr;
        QnHub_UnInitDevice();
        sim::StopBench();
    }
}

TEST_F(HidFamily, ChecksTheCrcOnlyAtABankBase) {
    Open();
    device->SetFlashAddr(0x10000);
    // 0x10000 is neither 0 nor 0x20000. An unchanged trace shows that the address is refused
    // before any request goes to the controller.
    const std::size_t before = Controller()->Trace().Size();
    EXPECT_FALSE(device->MP_CheckCRC());
    EXPECT_EQ(Controller()->Trace().Size(), before);
    EXPECT_EQ(log.Count("CHidPDDev::MP_CheckCRC, Check CRC invalid address 0x10000\n"), 1);
}

TEST_F(HidFamily, WritesInPiecesOf128WithProgress) {
    Open(R"("chip": {"code": "rom"})");
    ASSERT_TRUE(device->EraseFlashEx());
    Bytes image(300);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i);
    // Drops what the erase reported, so that the list below holds the write's progress alone.
    log.Clear();
    ASSERT_TRUE(device->WriteFlashEx(image));
    std::vector<int> progress;
    std::vector<std::size_t> pieces;
    for (const auto& r : log.reports)
        if (r.kind == "progress") progress.push_back(r.a);
    // The record holds the 8-byte setup packet: byte 1 is bRequest and bytes 6 and 7 are the
    // length, low byte first.
    for (const auto& e : Controller()->Trace().Entries())
        if (e.what == "done" && e.bytes[1] == 0xC8) pieces.push_back(e.bytes[6] | (e.bytes[7] << 8));
    // 300 bytes go out as 128 + 128 + 44, but only the two full pieces report progress. The second
    // starts at 128, which is 42 percent; 42 * 4 / 10 is 16, hence 46.
    EXPECT_EQ(progress, (std::vector<int>{30, 46}));
    EXPECT_EQ(pieces, (std::vector<std::size_t>{128, 128, 44}));
    EXPECT_EQ(Flash(0, 300), image);
}

TEST_F(HidFamily, AFailedStatusReadIsNeitherCode) {
    Open();
    // Vendor commands off: the controller stalls the IC status request.
    ASSERT_EQ(QnHid_VdCmdEnable(0), 0);
    // 255 stands apart from a yes or no answer, so callers must not treat every nonzero result as
    // ROM code.
    EXPECT_EQ(device->IsRomCode(), 255);
    EXPECT_FALSE(device->JudgeCodeMode(device));
}

TEST_F(HidFamily, AnUnloadableFirmwareFileChangesNothing) {
    Open(R"("chip": {"code": "flash"})");
    const Bytes before = Flash(0, kImageSize);
    folder.Write("empty.bin", std::string());
    folder.MakeFolder("folder.bin");
    // An empty file, a folder and a missing path must all fail before the controller is reset,
    // erased or written. The trace is cleared on each round so that one path's requests cannot be
    // blamed on the next.
    for (const std::string& path : {folder.Host("empty.bin"), folder.Host("folder.bin"), folder.Host("absent.bin")}) {
        SCOPED_TRACE(path);
        Controller()->Trace().Clear();
        g_progress.clear();
        EXPECT_FALSE(QnHid_UpdateDev(device, path.c_str(), &RecordProgress, 0));
        EXPECT_FALSE(Carried(0x00));
        EXPECT_FALSE(Carried(0xE8));
        EXPECT_FALSE(Carried(0xC8));
        EXPECT_EQ(Flash(0, kImageSize), before);
    }
    EXPECT_EQ(log.Count("QnHid_UpdateDev, Fw File is Not Exist,FWPath:" + folder.Host("absent.bin") + "\n"), 1);
}

TEST_F(HidFamily, ARefusedEraseFailsTheUpdate) {
    Open(R"("chip": {"code": "flash", "faults": {"eraseFails": true}})");
    const Bytes image = sim::MakeStampedImage(kImageSize, 24);
    const Bytes before = Flash(0, kImageSize);
    g_progress.clear();
    EXPECT_FALSE(QnHid_UpdateDev(device, WriteImage(image).c_str(), &RecordProgress, 0));
    // With the erase refused no write follows, so the old image stays whole. The last progress
    // value is 0, which tells the caller's display that the update failed.
    EXPECT_EQ(Flash(0, kImageSize), before);
    ASSERT_FALSE(g_progress.empty());
    EXPECT_EQ(g_progress.back(), 0);
}

TEST_F(HidFamily, UpdatesOnlyItsOwnDevices) {
    Open();
    // A device of another family is turned away by its type, and a null pointer by a check with
    // its own log line.
    CBBPDDev billboard;
    const Bytes image = sim::MakeStampedImage(kImageSize, 25);
    EXPECT_FALSE(QnHid_UpdateDev(&billboard, WriteImage(image).c_str(), nullptr, 0));
    EXPECT_EQ(log.Count("QnHid_UpdateDev, Unknow Dev!!\n"), 1);
    EXPECT_FALSE(QnHid_UpdateDev(nullptr, WriteImage(image).c_str(), nullptr, 0));
    EXPECT_EQ(log.Count("QnHid_UpdateDev, pDev is NULL\n"), 1);
}

}  // namespace
}  // namespace devicelib_test
