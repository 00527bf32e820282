// Opening a device in ROM code (the hub chip on the bench judges what
// arrived), the IC-version check with its message box, the GPIO step's port
// writes, and the flash-size prompt driven by the framework's script.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "config/messages.h"
#include "config/settings_getters.h"
#include "devicelib/ec_api.h"
#include "tests/devicelib/ec_master_bench.h"
#include <nlohmann/json.hpp>
#include "engine/dlg_flash_code_size.h"
#include "platform/message_box.h"
#include "platform/ui/modal_services.h"
#include "platform/ui/operator.h"
#include "sim/io_space.h"
#include "tests/engine/engine_bench.h"

namespace {

using Scripted = ui::ScriptedServices;

// While an object of this class lives, dialogs and message boxes are answered by its script, and a
// call the script does not expect fails the test. The destructor unhooks the services before the
// member they point to is destroyed.
class ScriptedTest {
public:
    ScriptedTest() : services([](const std::string& f) { ADD_FAILURE() << f; }) { ui::SetModalServices(&services); }
    ~ScriptedTest() { ui::SetModalServices(nullptr); }
    Scripted services;
};

// ---- ROM-mode open ----

class RomOpen : public EngineBenchTest {
protected:
    void TearDown() override {
        // A test that an ASSERT ends early may leave this global set, so it is cleared here as
        // well as in the test's loop.
        g_bSimpleLog = 0;
        EngineBenchTest::TearDown();
    }
    CDevFlow* UsbObject() {
        UseChipType({});
        return Create(FLASH, USB);
    }
};

TEST_F(RomOpen, NoDeviceReportsTheDetectFailureOnlyWithoutRetries) {
    StartBench(R"({"devices": [{"id": "xhci", "kind": "hostController"},
                               {"id": "root", "kind": "rootHub", "parent": "xhci"}]})");
    for (int retries : {0, 2}) {
        SCOPED_TRACE(retries);
        CDevFlow* flow = UsbObject();
        flow->m_nRetryCnt = retries;
        EXPECT_EQ(flow->MP_OpenRomDevice(), 0);
        const std::vector<Posted> posted = TakePosted();
        // The open returns 0 in both rounds. Only the error message depends on the retry count:
        // with 2 retries nothing is posted.
        if (retries == 0) {
            EXPECT_EQ(posted, (std::vector<Posted>{{WM_SHOW_ERROR, 41511}}));
        } else {
            EXPECT_TRUE(posted.empty());
        }
    }
}

// A USB 2 hub (the USB open looks for full- and high-speed hubs) whose own
// chip has the given settings.
std::string UsbHub(const std::string& chip) { return HubBench("", R"(, "usb": 2, "chip": )" + chip); }

// The requests of that type the hub chip carried out.
std::vector<std::vector<BYTE>> HubChipDid(BYTE type, BYTE request) {
    std::vector<std::vector<BYTE>> out;
    // Only requests marked as done count, and they must have at least four bytes. The first two
    // are the request type and the request, and the third is the low byte of the value, which the
    // clock check reads. The running bench is asked, so this must come before EndBench.
    for (const auto& e : sim::Bench::Current()->HubChipOf("hub")->Trace().Entries())
        if (e.what == "done" && e.bytes.size() >= 4 && e.bytes[0] == type && e.bytes[1] == request)
            out.push_back(e.bytes);
    return out;
}

// Ends one case of a table. The object closes its device and is destroyed before the hub family is
// released, and the bench stops last.
void EndBench() {
    if (g_pDevFlow) g_pDevFlow->CloseDevice();
    DestroyDevFlow();
    QnHub_UnInitDevice();
    sim::StopBench();
}

// A chip in flash code is reset to ROM code and found again after the
// re-find's waits; one in ROM code, or any chip for a read, is left as it
// is. The MCU clock goes out unless the open is for a read.
TEST_F(RomOpen, AHubChipInFlashCodeIsResetToRomAndFoundAgain) {
    struct Case {
        const char* code;
        int read;
        bool reset;
        bool clock;
    };
    // The third case is a chip in flash code opened for a read: it gets no reset and no clock
    // request, and stays in flash code.
    const Case cases[] = {{"flash", 0, true, true}, {"rom", 0, false, true}, {"flash", 1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + (c.read ? " read" : ""));
        StartBench(UsbHub(std::string(R"({"code": ")") + c.code + "\"}"));
        // The clock setting is on in every case, so a missing clock request can only come from the
        // read flag.
        UseChipType({{"Change MCU Clk Enable", "1"}, {"Change MCU Clk Value", "3"}});
        CDevFlow* flow = Create(FLASH, USB);
        flow->m_nRetryCnt = 0;
        flow->m_bRead = c.read;
        // Messages already waiting are thrown away, so that the comparison at the end sees only
        // those of the open.
        TakePosted();
        const std::uint64_t start = NowMs();
        EXPECT_EQ(flow->MP_OpenRomDevice(), 1);
        EXPECT_EQ(HubChipDid(0x40, 0x00).size(), c.reset ? 1u : 0u) << "firmware resets";
        // The chip ends in ROM code if it began there or was reset. For the flash read case both
        // are false.
        const bool romAfter = std::string(c.code) == "rom" || c.reset;
        EXPECT_EQ(HubChip()->CodeState() == sim::HubChip::Code::Rom, romAfter);
        if (c.reset) {
            // 5000 ms after the reset, then the first pass's "Wait Time".
            EXPECT_GE(NowMs() - start, 5000u + 5000u);
            EXPECT_NE(flow->m_dwHubDevInst, 0u) << "found again";
        }
        const auto clocks = HubChipDid(0x40, 0x06);
        EXPECT_EQ(clocks.size(), c.clock ? 1u : 0u) << "MCU clock requests";
        if (!clocks.empty()) {
            EXPECT_EQ(clocks[0][2], 3);
        }
        EXPECT_EQ(TakePosted(), (std::vector<Posted>{{WM_UPDATE_PROGRESS, 10}, {WM_UPDATE_PROGRESS, 20}}));
        EndBench();
    }
}

// "IC PID" is compared with the chip id of the IC status, its revision
// nibble masked, in either byte order; a mismatch fails the open with the
// box, which "SimpleLog" suppresses, and no status id.
TEST_F(RomOpen, TheIcVersionCheckComparesTheChipIdWithoutItsRevision) {
    struct Case {
        const char* chipId;  // held low byte first: "5F81" reads 0x81 0x5F in bytes 11-12
        int simpleLog;
        bool passes;
    };
    // The setting is 0x8150. "5F81" and "815F" hold the same two bytes in opposite order, and one
    // reading of each is 0x815F, which masks to 0x8150. "5082" gives 0x8250, which does not match.
    const Case cases[] = {{"5F81", 0, true}, {"815F", 0, true}, {"5082", 0, false}, {"5082", 1, false}};
    StartLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chipId) + (c.simpleLog ? " SimpleLog" : ""));
        StartBench(UsbHub(std::string(R"({"code": "rom", "chipId": ")") + c.chipId + "\"}"));
        UseChipType({});
        CDevFlow* flow = Create(FLASH, USB);
        flow->m_nRetryCnt = 0;
        flow->m_bCheckIcPid = 1;
        // The cases are chosen around this value. With another default their expected results
        // would mean nothing, so the test stops here.
        ASSERT_EQ(flow->m_nIcPid, 0x8150);
        g_bSimpleLog = c.simpleLog;
        TakePosted();
        // The log runs on through all the cases. Its length is noted so that only lines added by
        // this open are searched.
        const std::size_t logBefore = LogLines().size();
        const bool box = !c.passes && !c.simpleLog;
        {
            // The script lives only for this block. When no box is expected, one that appears
            // anyway is reported as a failure.
            ScriptedTest script;
            if (box) script.services.Expect({Scripted::Kind::MessageBox, std::wstring(L"IC version is Wrong!\n"), IDOK, {}, {}});
            EXPECT_EQ(flow->MP_OpenRomDevice(), c.passes ? 1 : 0);
            EXPECT_EQ(script.services.Pending(), 0u);
            const auto calls = script.services.Calls();
            ASSERT_EQ(calls.size(), box ? 1u : 0u);
            if (box) {
                EXPECT_EQ(calls[0].caption, L"IC version\n");
                EXPECT_EQ(calls[0].type, static_cast<UINT>(MB_OK));
            }
        }
        const auto lines = LogLines();
        const std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(logBefore), lines.end());
        auto has = [&](const std::string& line) { return std::find(added.begin(), added.end(), line) != added.end(); };
        EXPECT_EQ(has("Value of IC Version is match"), c.passes);
        // With SimpleLog set, the line about the wrong version is left out together with the box,
        // though the open still fails.
        EXPECT_EQ(has("If IC Version is Wrong, Value of IC Version is 8250"), box);
        // Progress 10 is posted before the check and 20 only after it has passed. A mismatch
        // leaves the 10 alone, with no error message after it.
        std::vector<Posted> expected{{WM_UPDATE_PROGRESS, 10}};
        if (c.passes) expected.push_back({WM_UPDATE_PROGRESS, 20});
        EXPECT_EQ(TakePosted(), expected);
        g_bSimpleLog = 0;
        EndBench();
    }
}

// The host ports the GPIO step writes, as a port device sees them.
class PortRecorder : public sim::IPortDevice {
public:
    BYTE ReadPort(DWORD) override { return 0xFF; }
    void WritePort(DWORD port, BYTE value) override { writes.emplace_back(port, value); }
    // One recorder is mapped at both ports, so this single list keeps the order of writes across
    // the two.
    std::vector<std::pair<DWORD, BYTE>> writes;
};

TEST_F(RomOpen, TheGpioStepWritesItsRegistersInOrder) {
    // The port driver comes with the EC family, as on a notebook whose
    // board needs the step.
    nlohmann::json bench = nlohmann::json::parse(ectest::EcBench());
    // The hub bench's devices replace those of the EC bench, while the rest of the EC bench stays.
    // The chip is already in ROM code, so the open needs no reset.
    bench["devices"] = nlohmann::json::parse(HubBench("", R"(, "chip": {"code": "rom"})"))["devices"];
    StartBench(bench.dump());
    ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
    auto ports = std::make_shared<PortRecorder>();
    std::string error;
    ASSERT_TRUE(sim::CurrentIoSpace()->MapPort(0x25C, ports, &error)) << error;
    ASSERT_TRUE(sim::CurrentIoSpace()->MapPort(0x25D, ports, &error)) << error;
    CDevFlow* flow = SmObject(0);
    // This address must turn up as the value of register 0x01 in the expected writes.
    flow->m_nV518EcSlaveAddr = 0x5A;
    flow->m_bGpioStep = 1;
    const std::uint64_t start = NowMs();
    // The qualified name calls this class's version directly, without virtual dispatch to an
    // override in the object's own class.
    EXPECT_EQ(flow->CMpFlow4::MP_OpenRomDevice(), 1);
    std::vector<std::pair<DWORD, BYTE>> expected;
    const BYTE registers[7][2] = {{0x00, 0x08}, {0x01, 0x5A}, {0x02, 0x03}, {0x10, 0x08},
                                  {0x11, 0x01}, {0x12, 0xC2}, {0x04, 0x01}};
    // Each register takes three writes: 0xAB to port 0x25D, then its number and its value to port
    // 0x25C. The first row gives AB, 00, 08. Register 0x04 comes last, after 0x12, so the order is
    // not that of the numbers.
    for (const auto& r : registers) {
        expected.emplace_back(0x25D, 0xAB);
        expected.emplace_back(0x25C, r[0]);
        expected.emplace_back(0x25C, r[1]);
    }
    EXPECT_EQ(ports->writes, expected);
    // Seven registers of three writes make 21. With 10 ms for each and 1000 ms more, the step
    // takes at least 1210 ms.
    EXPECT_GE(NowMs() - start, 21u * 10 + 1000);
    EC_UnInitDevice();
}

// ---- The flash-size prompt ----

class CodeSize : public EngineTest {
protected:
    // A null size leaves the setting absent, which is not the same as storing "0". UseChipType has
    // to come first, since the value is written into the settings it provides.
    CDevFlow* Object(const char* codeSize) {
        UseChipType({});
        if (codeSize) g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", codeSize);
        return Create(FLASH, SM);
    }
    static DWORD StoredSize() {
        DWORD size = 0;
        IniGetFlashCodeSize(&size);
        return size;
    }
    // Builds the script for one prompt. The edit box is emptied first so that the text replaces
    // the proposal instead of joining it. Both arguments are captured by value, because the script
    // runs after this function has returned.
    static std::function<void(CDialog&)> TypeAnd(const std::wstring& text, std::function<void(CDialog&)> then) {
        return [text, then](CDialog& d) {
            CWnd* edit = d.GetDlgItem(CDlgFlashCodeSize::IDC_FLASH_SIZE);
            edit->SetWindowText(L"");
            ui::op::Type(edit->m_hWnd, text);
            then(d);
        };
    }
    static void ClickOk(CDialog& d) { ui::op::Click(d.GetDlgItem(CDlgFlashCodeSize::IDC_FLASH_SIZE_OK)->m_hWnd); }
};

TEST_F(CodeSize, OkTakesTheTypedSizeAndKeepsItInMemoryOnly) {
    ProgramFolder program;
    program.Write("CHIP.INI", "[Vendor Info M1]\r\nFlash CodeSize=131072\r\n");
    const std::string before = program.Read("CHIP.INI");
    CDevFlow* flow = Object("131072");
    ScriptedTest script;
    std::wstring proposal;
    script.services.Expect({Scripted::Kind::Prompt, {}, IDOK, {}, TypeAnd(L"256", [&](CDialog& d) {
                                proposal = L"seen";
                                ClickOk(d);
                            })});
    DWORD size = 0;
    EXPECT_TRUE(flow->GetCodeSize(&size));
    // The prompt is in kilobytes and the result in bytes: 256 * 1024 = 262144. The file on disk
    // keeps its 131072.
    EXPECT_EQ(size, 262144u);
    EXPECT_EQ(StoredSize(), 262144u);
    EXPECT_EQ(program.Read("CHIP.INI"), before);
}

TEST_F(CodeSize, TheProposalIsTheStoredSizeInKilobytes) {
    struct Case {
        const char* stored;
        std::wstring proposal;
    };
    // The division drops the remainder, so 1000 bytes are shown as 0. An absent size and a stored
    // 0 both give the proposal 128.
    const Case cases[] = {{"262144", L"256"}, {"1000", L"0"}, {nullptr, L"128"}, {"0", L"128"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "absent");
        CDevFlow* flow = Object(c.stored);
        ScriptedTest script;
        std::wstring shown;
        script.services.Expect({Scripted::Kind::Prompt, {}, IDOK, {}, [&](CDialog& d) {
                                    shown = d.GetDlgItemText(CDlgFlashCodeSize::IDC_FLASH_SIZE);
                                    ClickOk(d);
                                }});
        DWORD size = 0;
        EXPECT_TRUE(flow->GetCodeSize(&size));
        EXPECT_EQ(shown, c.proposal);
    }
}

TEST_F(CodeSize, EscAndTheCloseBoxCancelAndStoreNothing) {
    const std::function<void(CDialog&)> cancels[] = {
        [](CDialog&) { ui::op::Key(VK_ESCAPE); },
        [](CDialog& d) { ui::op::CloseBox(d.m_hWnd); },
    };
    for (const auto& cancel : cancels) {
        CDevFlow* flow = Object("131072");
        ScriptedTest script;
        script.services.Expect({Scripted::Kind::Prompt, {}, IDCANCEL, {}, TypeAnd(L"512", cancel)});
        // The 7 is a marker: a cancelled prompt must leave the caller's variable untouched.
        DWORD size = 7;
        EXPECT_FALSE(flow->GetCodeSize(&size));
        EXPECT_EQ(size, 7u);
        EXPECT_EQ(StoredSize(), 131072u);
    }
}

TEST_F(CodeSize, TheCancelButtonDoesNothing) {
    CDevFlow* flow = Object("131072");
    ScriptedTest script;
    bool stillOpen = false;
    // The prompt is expected to end with IDOK. Had the first click closed it as a cancel, the
    // result would differ.
    script.services.Expect({Scripted::Kind::Prompt, {}, IDOK, {}, [&](CDialog& d) {
                                ui::op::Click(d.GetDlgItem(CDlgFlashCodeSize::IDC_FLASH_SIZE_CANCEL)->m_hWnd);
                                // Still there to take the next click.
                                stillOpen = true;
                                ClickOk(d);
                            }});
    DWORD size = 0;
    EXPECT_TRUE(flow->GetCodeSize(&size));
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(size, 131072u);
}

TEST_F(CodeSize, AnInvalidTextShowsTheValidationMessageAndKeepsTheOldSize) {
    struct Case {
        std::wstring text;
    };
    // The first two texts are not unsigned numbers. The third is one, but 4194304 * 1024 is 2^32,
    // one more than a DWORD can hold.
    const Case cases[] = {{L"abc"}, {L"-5"}, {L"4194304"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        CDevFlow* flow = Object("131072");
        ScriptedTest script;
        // The OK handler's exchange and the standard OK's both refuse it;
        // then Esc ends the dialog.
        script.services.Expect({Scripted::Kind::Prompt, {}, IDCANCEL, {}, TypeAnd(c.text, [](CDialog& d) {
                                    ClickOk(d);
                                    ui::op::Key(VK_ESCAPE);
                                })});
        // One click on OK brings up both boxes while the prompt is still open, so they are queued
        // after it, in the order in which they appear.
        script.services.Expect({Scripted::Kind::MessageBox, std::wstring(kUnsignedIntegerPrompt), IDOK, {}, {}});
        script.services.Expect({Scripted::Kind::MessageBox, std::wstring(kUnsignedIntegerPrompt), IDOK, {}, {}});
        DWORD size = 0;
        EXPECT_FALSE(flow->GetCodeSize(&size));
        EXPECT_EQ(StoredSize(), 131072u);
        EXPECT_EQ(script.services.Pending(), 0u);
    }
}

TEST_F(CodeSize, WithoutADisplayTheProposalIsTakenAndShownOnStandardError) {
    // No scripted services are installed here, so nothing answers the prompt. With no stored size
    // the proposal is 128, which becomes 131072 bytes.
    CDevFlow* flow = Object(nullptr);
    testing::internal::CaptureStderr();
    DWORD size = 0;
    EXPECT_TRUE(flow->GetCodeSize(&size));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(size, 131072u);
    EXPECT_NE(err.find("Please input flash size"), std::string::npos);
    EXPECT_NE(err.find("128"), std::string::npos);
}

}  // namespace
