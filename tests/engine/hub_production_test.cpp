// Hub production work of the USB flash class: the downstream-port test,
// the firmware-information check and the batch hub updates.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/firmware_image.h"

#include "config/messages.h"
#include "config/status_broadcast.h"
#include "platform/utf.h"
#include "tests/engine/usb_flash_support.h"
#include "tests/engine/usb_hub_bench.h"
#include "tests/support/hub_identity_image.h"

namespace {

// The device under test, another vendor's hub on the root hub, with the
// maker's hubs of the given products on its ports; "late" ones are added
// with ids "late1", ... for the test to take away and bring back.
std::string PortBench(const std::vector<std::string>& pids) {
    std::string devices = R"({"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"},
        {"id": "dut", "kind": "hub", "parent": "root", "port": 1, "vid": "1234", "pid": "0001"})";
    int port = 0;
    for (const std::string& pid : pids) {
        ++port;
        devices += R"(, {"id": "h)" + std::to_string(port) + R"(", "kind": "makerHub", "parent": "dut", "port": )" +
                   std::to_string(port) + R"(, "pid": ")" + pid + "\"" + (pid[0] == '7' ? R"(, "usb": 2})" : "}");
    }
    return R"({"devices": [)" + devices + "]}";
}

std::vector<std::string> Repeat(const std::string& pid, int n) { return std::vector<std::string>(n, pid); }

class HubProduction : public UsbHubTest {
protected:
    void SetUp() override {
        UsbHubTest::SetUp();
        g_pHubTestDlg = &hubTest;
    }
    void TearDown() override {
        g_pHubTestDlg = nullptr;
        TakeHubTestTexts();
        UsbHubTest::TearDown();
    }

    // The lines the hub-test dialog received, taken (and freed) as it
    // would; every other message posted meanwhile into `others`.
    std::vector<std::wstring> TakeHubTestTexts() {
        std::vector<std::wstring> texts;
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_HUBTEST_TEXT) {
                EXPECT_EQ(m.hwnd, hubTest.GetSafeHwnd());
                if (auto text = TakePostedText(m.wParam)) texts.push_back(*text);
            } else {
                others.push_back({m.message, m.wParam, m.lParam});
            }
        }
        return texts;
    }

    struct Message {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool operator==(const Message&) const = default;
    };

    TestDialog hubTest;
    std::vector<Message> others;
};

TEST_F(HubProduction, ThePortTestPassesOnFiveHubsOfTheFirstGroupOrTenWithFiveOfTheSecond) {
    struct Case {
        const char* name;
        std::vector<std::string> pids;
        bool pass;
    };
    std::vector<std::string> mixed = Repeat("7101", 4);
    for (const auto& p : Repeat("7111", 6)) mixed.push_back(p);
    for (const auto& p : Repeat("8101", 3)) mixed.push_back(p);
    for (const auto& p : Repeat("8111", 2)) mixed.push_back(p);
    std::vector<std::string> sixAndFive = Repeat("7111", 6);
    for (const auto& p : Repeat("8111", 5)) sixAndFive.push_back(p);
    const std::vector<Case> cases = {
        {"five 7111", Repeat("7111", 5), true},
        {"three 7101 and two 7111", {"7101", "7101", "7101", "7111", "7111"}, true},
        {"ten of 7101 and 7111, five of 8101 and 8111", mixed, true},
        {"four 7111", Repeat("7111", 4), false},
        {"six 7111", Repeat("7111", 6), false},
        {"six 7111 and five 8111", sixAndFive, false},
        {"five 8101 alone", Repeat("8101", 5), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(PortBench(c.pids));
        CDevFlow* flow = UsbObject();
        ASSERT_NE(flow, nullptr);
        const std::uint64_t start = NowMs();
        EXPECT_EQ(flow->TestDownstreamPort(), c.pass ? 1 : 0);
        const std::uint64_t took = NowMs() - start;
        const std::vector<std::wstring> verdict = {L"Begin to Test Downstream Port\r\n",
                                                   c.pass ? L"Downstream port Test PASS!\r\n"
                                                          : L"Downstream port Test FAIL!\r\n",
                                                   c.pass ? L"PASS\n" : L"FAIL\n"};
        EXPECT_EQ(TakeHubTestTexts(), verdict);
        const Message result = c.pass ? Message{WM_SHOW_SUCCESS, 41753, 0} : Message{WM_SHOW_ERROR, 41807, 0};
        EXPECT_NE(std::find(others.begin(), others.end(), result), others.end());
        others.clear();
        // Three 10 ms pauses around a pass at once; a failure waits its
        // second out in 10 ms steps (101 passes).
        if (c.pass)
            EXPECT_EQ(took, 30u);
        else
            EXPECT_EQ(took, 30u + 1010u);
    }
}

TEST_F(HubProduction, HubsAppearingLatePassAtTheFirstPassAfterTheyAreBack) {
    Restart(PortBench(Repeat("7111", 5)));
    CDevFlow* flow = UsbObject();
    // The device under test and its hubs leave now and return 300 ms later.
    sim::Bench& bench = *sim::Bench::Current();
    DWORD dut = 0;
    for (const platform::DeviceNode& node : bench.Tree().Nodes())
        if (node.instanceId.find(L"PID_0001") != std::wstring::npos) dut = node.devInst;
    ASSERT_NE(dut, 0u);
    ASSERT_EQ(bench.Replug(dut, 0, 300), 0u);
    Sleep(1);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->TestDownstreamPort(), 1);
    const std::uint64_t took = NowMs() - start;
    // Back at 301 ms: the pass after that sees them, then two pauses follow.
    EXPECT_GE(took, 300u);
    EXPECT_LE(took, 300u + 10u + 20u + 10u);
    EXPECT_EQ(TakeHubTestTexts().back(), L"PASS\n");
}

TEST_F(HubProduction, WithoutAHubTestDialogTheTextsGoNowhere) {
    Restart(PortBench(Repeat("7111", 4)));
    g_pHubTestDlg = nullptr;
    CDevFlow* flow = UsbObject();
    EXPECT_EQ(flow->TestDownstreamPortCmd(), 0);
    // Nothing was posted to hold a text (the sanitizer build would see one
    // left behind).
    EXPECT_TRUE(TakeHubTestTexts().empty());
}

// The firmware check: the file's version and serial against the hub's
// status block. Without a layout INI the file's version is the class's
// default, 0xFFFF, and its serial the third string of the USB layout.
class FwCheck : public HubProduction {
protected:
    CDevFlow* OnHub(const std::string& version, const std::string& serial) {
        Restart(Usb2HubBench(R"({"version": ")" + version + R"(", "serialNumber": ")" + serial + R"("})"));
        // The statuses reach the customer dialog alone.
        g_pHubTestDlg = nullptr;
        CDevFlow* flow = UsbObject();
        Bytes image(256, 0xFF);
        image[0] = 0x08, image[1] = 0x07;  // signature
        image[8] = 0x80;                    // configuration offset
        EXPECT_EQ(flow->SetUsbStrings(image.data(), static_cast<DWORD>(image.size()), L"Maker", L"Hub",
                                      L"00112233aabb"),
                  1);
        SetImage(flow->m_pFileImage, flow->m_dwFileImageLen, image);
        TakePosted();
        return flow;
    }
    std::vector<Message> Infos() {
        TakeHubTestTexts();
        std::vector<Message> out;
        for (const Message& m : others)
            if (m.message == WM_SHOW_INFO) out.push_back(m);
        others.clear();
        return out;
    }
};

TEST_F(FwCheck, TheHubsVersionAndSerialAreComparedWithTheFile) {
    struct Case {
        const char* name;
        const char* version;
        const char* serial;
        WPARAM id;
        int result;
    };
    for (const Case& c : {Case{"both equal", "FFFF", "00112233AABB", 41906, 1},
                          Case{"another version", "0102", "00112233AABB", 41905, 0},
                          Case{"another serial", "FFFF", "00112233AABC", 41908, 0}}) {
        SCOPED_TRACE(c.name);
        CDevFlow* flow = OnHub(c.version, c.serial);
        EXPECT_EQ(flow->CheckFwInfo(), c.result);
        const LPARAM version = static_cast<LPARAM>(std::stoul(c.version, nullptr, 16));
        EXPECT_EQ(Infos(), (std::vector<Message>{{WM_SHOW_INFO, c.id, LPARAM{0xFF} << 24 | version}}));
        EXPECT_EQ(flow->m_dwHubDevInst, 0u);  // closed again
    }
}

TEST_F(FwCheck, NoFileInUiModeOneOrNoHubIsTold) {
    CDevFlow* flow = OnHub("FFFF", "00112233AABB");
    const int savedMode = g_nUiMode;
    g_nUiMode = 1;
    SetImage(flow->m_pFileImage, flow->m_dwFileImageLen, {});
    EXPECT_EQ(flow->CheckFwInfo(), 0);
    g_nUiMode = savedMode;
    EXPECT_EQ(Infos(), (std::vector<Message>{{WM_SHOW_INFO, 41907, LPARAM{0xFF} << 24 | 0xFFFF}}));

    Restart(PortBench({}));
    flow = UsbObject();
    EXPECT_EQ(flow->CheckFwInfo(), 0);
    EXPECT_EQ(Infos(), (std::vector<Message>{{WM_SHOW_INFO, 41511, LPARAM{0xFF} << 24 | 0xFFFF}}));
}

// ---- Batch updates ----

constexpr WORD kOldVersion = 0x0100;  // what a bench chip runs unless it says
constexpr WORD kNewVersion = 0x0203;
const std::string kSerialText = "00112233aabb";
constexpr LPARAM kNoVersion = 0xFFFF;

// An image as the hub's chip reads its own: the version at 0x7EF9, the tag
// block at 0x7F00 with its string area (configuration offset 0x60 at byte
// 8, "Maker", "Hub" and the serial from byte 9). The same identity is
// copied to the image's start, so that a host without the vendor area
// reads the same version and serial there.
Bytes HubImage(WORD version, const std::string& serial = kSerialText, std::uint32_t seed = 3) {
    Bytes image = sim::MakeStampedImage(0x8000, seed);
    WriteHubIdentity(image, version, serial);
    std::copy_n(image.begin() + sim::kVersionAt, 0x80, image.begin());
    EXPECT_TRUE(sim::StampImage(image));
    return image;
}

// Maker's USB 2 hubs "hub1", "hub2", ...: each entry's parent ("root" or an
// earlier hub) and its "chip" object.
struct HubPlace {
    std::string parent;
    int port;
    std::string chip;
};
std::string HubsBench(const std::vector<HubPlace>& hubs) {
    std::string devices = R"({"id": "xhci", "kind": "hostController"},
        {"id": "root", "kind": "rootHub", "parent": "xhci"})";
    for (std::size_t i = 0; i < hubs.size(); ++i)
        devices += R"(, {"id": "hub)" + std::to_string(i + 1) + R"(", "kind": "makerHub", "parent": ")" +
                   hubs[i].parent + R"(", "port": )" + std::to_string(hubs[i].port) + R"(, "usb": 2)" +
                   (hubs[i].chip.empty() ? "" : ", \"chip\": " + hubs[i].chip) + "}";
    return R"({"devices": [)" + devices + "]}";
}

class BatchUpdate : public HubProduction {
protected:
    // The USB flash object with a chip-type layout that finds the version
    // and serial where the hub's chip does: the vendor area 7 bytes before
    // the tag block, the version word first, the string area from its byte
    // 16 up to the configuration offset (byte 15) moved by 7.
    CDevFlow* LayoutObject(std::initializer_list<std::pair<const char*, const char*>> more = {}) {
        g_pHubTestDlg = nullptr;
        CDevFlow* flow = UsbObject(std::initializer_list<std::pair<const char*, const char*>>{});
        for (auto [key, value] : {std::pair{"PreOffset", "7"}, {"FWVER Addr", "0"}, {"FWVER Mask", "65535"},
                                  {"USBSTR Addr", "16"}, {"Config Addr", "15"}, {"Config DataMode", "10"}})
            g_pIcTypeIni->SetValue("Vendor Info M1", key, value);
        for (auto [key, value] : more) g_pIcTypeIni->SetValue("Vendor Info M1", key, value);
        return flow;
    }
    // The file image, its vendor area found as the front end's load does.
    void LoadFile(CDevFlow* flow, const Bytes& image, bool findVendorArea = true) {
        SetImage(flow->m_pFileImage, flow->m_dwFileImageLen, image);
        if (findVendorArea) {
            ASSERT_EQ(flow->CheckImage(flow->m_pFileImage), 1);
        }
    }
    // Statuses, results, and the end of the progress, in order.
    std::vector<Message> Reports() {
        TakeHubTestTexts();
        std::vector<Message> out;
        for (const Message& m : others)
            if (m.message == WM_SHOW_STATUS || m.message == WM_SHOW_ERROR || m.message == WM_SHOW_SUCCESS ||
                m.message == WM_SHOW_INFO || m.message == WM_FILE_LOADED ||
                (m.message == WM_UPDATE_PROGRESS && m.wParam == 100))
                out.push_back(m);
        others.clear();
        return out;
    }
    static bool Written(const std::string& id) { return !Sent(kWriteFlash, id).empty(); }
    static std::size_t Erases(const std::string& id) { return Sent(kEraseFlash, id).size(); }
    static bool Asked(BYTE request, const std::string& id) {
        for (const HubRequest& r : Requests(id))
            if (r.request == request && (r.requestType & 0x80) != 0) return true;
        return false;
    }
    static LPARAM Value(LPARAM hub, LPARAM version) { return hub << 24 | version; }
};

TEST_F(BatchUpdate, UpdatesOnlyTheHubsThatDifferAndSkipsAHubSeenBefore) {
    const Bytes file = HubImage(kNewVersion);
    Restart(HubsBench({{"root", 1, R"({"identity": 7})"}, {"root", 2, R"({"identity": 7})"},
                       {"root", 3, R"({"identity": 9})"}}));
    PutFlash(0, file, "hub1");  // up to date
    CDevFlow* flow = LayoutObject();
    LoadFile(flow, file);
    TakeHubTestTexts();
    others.clear();
    for (const char* id : {"hub1", "hub2", "hub3"}) Face(id)->Trace().Clear();

    EXPECT_EQ(flow->UpdateHubFw(2), 1);
    EXPECT_EQ(Reports(), (std::vector<Message>{{WM_SHOW_STATUS, 41905, Value(2, kOldVersion)},
                                               {WM_SHOW_STATUS, 41912, Value(2, kOldVersion)},
                                               {WM_UPDATE_PROGRESS, 100, 0},
                                               {WM_SHOW_STATUS, 41754, Value(2, kNewVersion)},
                                               {WM_SHOW_STATUS, 41906, Value(2, kNewVersion)}}));
    // The first hub counted as it is; the second, carrying its identity, not
    // even asked for its status; only the old one erased and written, and
    // nothing of it written to any other hub.
    EXPECT_TRUE(Asked(0x09, "hub1"));
    EXPECT_FALSE(Written("hub1"));
    EXPECT_EQ(Erases("hub1"), 0u);
    EXPECT_FALSE(Asked(0x09, "hub2"));
    EXPECT_FALSE(Written("hub2"));
    EXPECT_EQ(Erases("hub3"), 1u);
    EXPECT_EQ(FlashBytes(0, file.size(), "hub3"), file);
    EXPECT_NE(FlashBytes(0, file.size(), "hub2"), file);
    EXPECT_EQ(Chip("hub3")->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);  // closed
}

TEST_F(BatchUpdate, EachCheckThatFailsNamesTheDifferenceAndEachFailureEndsTheRun) {
    const Bytes file = HubImage(kNewVersion);
    const Bytes otherSerial = HubImage(kNewVersion, "00112233aabc");
    // The file's bytes the vendor setting is compared with: its vendor area
    // (7 bytes before the tag block) moved back by 7.
    auto hex = [](const Bytes& bytes) {
        std::string text;
        for (BYTE b : bytes) text += std::string(1, "0123456789ABCDEF"[b >> 4]) + "0123456789ABCDEF"[b & 15];
        return text;
    };
    const std::string fileSetting = hex(Bytes(file.begin() + 0x7EF2, file.begin() + 0x7EF6));
    struct Case {
        const char* name;
        std::string chip;
        std::string hub;         // added to the hub's entry
        Bytes held;              // put in the hub's flash first; empty: the bench's
        const char* hubSetting;  // "HUB Setting"
        bool findVendorArea;
        std::vector<Message> reports;
        int result;
        bool updated;
        bool vendorSettingRead;
    };
    const Message initial{WM_SHOW_STATUS, 41912, Value(1, kNewVersion)};
    const std::vector<Message> succeeded = {{WM_UPDATE_PROGRESS, 100, 0},
                                            {WM_SHOW_STATUS, 41754, Value(1, kNewVersion)},
                                            {WM_SHOW_STATUS, 41906, Value(1, kNewVersion)}};
    auto then = [&](std::vector<Message> first, const std::vector<Message>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    const std::vector<Case> cases = {
        {"another serial", "", "", otherSerial, "0", true,
         then({{WM_SHOW_STATUS, 41908, Value(1, kNewVersion)}, initial}, succeeded), 1, true, false},
        {"the same vendor setting", R"({"vendorSetting": ")" + fileSetting + "\"}", "", file, "4", true,
         {{WM_SHOW_STATUS, 41906, Value(1, kNewVersion)}}, 1, false, true},
        {"another vendor setting", R"({"vendorSetting": "00000000"})", "", file, "4", true,
         then({{WM_SHOW_STATUS, 41914, Value(1, kNewVersion)}, initial}, succeeded), 1, true, true},
        {"a vendor setting shorter than asked", R"({"vendorSetting": ")" + fileSetting.substr(0, 6) + "\"}", "",
         file, "4", true, then({{WM_SHOW_STATUS, 41914, Value(1, kNewVersion)}, initial}, succeeded), 1, true,
         true},
        {"no vendor area in the file", R"({"vendorSetting": ")" + fileSetting + "\"}", "", file, "4", false,
         then({{WM_SHOW_STATUS, 41914, Value(1, kNewVersion)}, initial}, succeeded), 1, true, false},
        {"a range past the image's end", "", "", file, "512", true,
         then({{WM_SHOW_STATUS, 41914, Value(1, kNewVersion)}, initial}, succeeded), 1, true, false},
        {"a chip keeping its old version", R"({"faults": {"keepsOldInfo": true}})", "", {}, "0", true,
         {{WM_SHOW_STATUS, 41905, Value(1, kOldVersion)},
          {WM_SHOW_STATUS, 41912, Value(1, kOldVersion)},
          {WM_SHOW_ERROR, 41910, Value(1, kOldVersion)}},
         0, true, false},
        {"a chip keeping its old serial", R"({"version": "0203", "faults": {"keepsOldInfo": true}})", "", {}, "0",
         true, {{WM_SHOW_STATUS, 41908, Value(1, kNewVersion)}, initial, {WM_SHOW_ERROR, 41911, Value(1, kNewVersion)}},
         0, true, false},
        {"a hub that does not come back from its reset", "",
         R"(, "reset": {"leaveMs": 0, "returnMs": 100}, "faults": {"neverReturn": true})", {}, "0", true,
         {{WM_SHOW_STATUS, 41905, Value(1, kOldVersion)},
          {WM_SHOW_STATUS, 41912, Value(1, kOldVersion)},
          {WM_SHOW_ERROR, 41512, Value(1, kOldVersion)}},
         0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(Usb2HubBench(c.chip, c.hub));
        if (!c.held.empty()) PutFlash(0, c.held);
        CDevFlow* flow = LayoutObject({{"HUB Setting", c.hubSetting}});
        LoadFile(flow, file, c.findVendorArea);
        flow->m_nRetryCnt = 2;  // the run reports whatever an earlier job left here
        TakeHubTestTexts();
        others.clear();
        Face()->Trace().Clear();

        EXPECT_EQ(flow->UpdateHubFw(1), c.result);
        EXPECT_EQ(Reports(), c.reports);
        EXPECT_EQ(Written("hub"), c.updated);
        if (c.updated && c.result == 1) {
            EXPECT_EQ(FlashBytes(0, file.size()), file);
        }
        EXPECT_EQ(Asked(0x0B, "hub"), c.vendorSettingRead);
        EXPECT_EQ(flow->m_dwHubDevInst, 0u);
        EXPECT_EQ(flow->m_nRetryCnt, 2);
    }
}

TEST_F(BatchUpdate, NoHubToOpenEndsTheRun) {
    Restart(PortBench({}));
    CDevFlow* flow = LayoutObject();
    LoadFile(flow, HubImage(kNewVersion));
    TakeHubTestTexts();
    others.clear();
    EXPECT_EQ(flow->UpdateHubFw(1), 0);
    EXPECT_EQ(Reports(), (std::vector<Message>{{WM_SHOW_ERROR, 41511, Value(1, kNoVersion)}}));
}

// Three cascaded hubs: "hub2" behind "hub1", "hub3" beside "hub1", so that
// the list (hub1, hub2, hub3) has the checksums low, high, low, two of them
// equal.
class LevelUpdate : public BatchUpdate {
protected:
    void SetUp() override {
        BatchUpdate::SetUp();
        Restart(HubsBench({{"root", 1, ""}, {"hub1", 1, ""}, {"root", 2, ""}}));
    }
    CDevFlow* WithLevelFiles(bool second) {
        const std::wstring first = program.Write("level1.bin", level1);
        const std::wstring other = program.Write("level2.bin", level2);
        CDevFlow* flow = LayoutObject();
        g_pIcTypeIni->SetValue("Vendor Info M1", "Hub Level1", platform::WideToUtf8(first));
        if (second) g_pIcTypeIni->SetValue("Vendor Info M1", "Hub Level2", platform::WideToUtf8(other));
        TakeHubTestTexts();
        others.clear();
        return flow;
    }
    const Bytes level1 = HubImage(0x0301, kSerialText, 11);
    const Bytes level2 = HubImage(0x0302, kSerialText, 12);
};

TEST_F(LevelUpdate, EachHubIsUpdatedOnceWithItsLevelsFile) {
    CDevFlow* flow = WithLevelFiles(true);
    EXPECT_EQ(flow->UpdateLevelHubFw(3), 1);
    // Sorted by checksum: hub1 and hub3 (level 1), then hub2 (level 2).
    std::vector<Message> expected;
    const std::pair<LPARAM, LPARAM> runs[] = {{1, 0x0301}, {2, 0x0301}, {3, 0x0302}};
    for (auto [hub, version] : runs) {
        expected.push_back({WM_SHOW_STATUS, 41913, Value(hub, kOldVersion)});
        expected.push_back({WM_FILE_LOADED, 1, 0});
        expected.push_back({WM_SHOW_STATUS, 41912, Value(hub, kOldVersion)});
        expected.push_back({WM_UPDATE_PROGRESS, 100, 0});
        expected.push_back({WM_SHOW_STATUS, 41754, Value(hub, version)});
    }
    EXPECT_EQ(Reports(), expected);
    for (const char* id : {"hub1", "hub2", "hub3"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Erases(id), 1u);
        EXPECT_EQ(FlashBytes(0, 0x8000, id), std::string(id) == "hub2" ? level2 : level1);
    }
    EXPECT_EQ(flow->m_dwHubDevInst, 0u);
}

TEST_F(LevelUpdate, AMissingLevelFileOrFewerHubsThanAskedEndTheRun) {
    CDevFlow* flow = WithLevelFiles(false);
    EXPECT_EQ(flow->UpdateLevelHubFw(3), 0);
    const std::vector<Message> reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (Message{WM_SHOW_ERROR, 41907, Value(3, kOldVersion)}));
    EXPECT_EQ(FlashBytes(0, 0x8000, "hub1"), level1);
    EXPECT_EQ(FlashBytes(0, 0x8000, "hub3"), level1);
    EXPECT_FALSE(Written("hub2"));

    for (const char* id : {"hub1", "hub2", "hub3"}) Face(id)->Trace().Clear();
    EXPECT_EQ(flow->UpdateLevelHubFw(4), 0);
    EXPECT_EQ(Reports(), (std::vector<Message>{{WM_SHOW_ERROR, 41511, Value(4, kNoVersion)}}));
    for (const char* id : {"hub1", "hub2", "hub3"}) EXPECT_FALSE(Written(id));
}

}  // namespace
