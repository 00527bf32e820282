// Hub production work of the USB flash class: the downstream-port test and
// the firmware-information check.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/messages.h"
#include "config/status_broadcast.h"
#include "tests/engine/usb_flash_support.h"
#include "tests/engine/usb_hub_bench.h"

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

}  // namespace
