// The five device states: what each operation does in each state, the log
// line it leaves, which of the device's own operations it calls and where
// the device is afterwards; and the device model's own bookkeeping (its
// identity lists, matchers and the code-mode judgement).
#include "devicelib/device_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devicelib/device_model.h"
#include "devicelib/msg.h"
#include "tests/support/log_capture.h"

namespace {

// A device whose own operations only record that they were called and
// succeed, so the states' choices show; its code-mode answer is set by the
// test.
class ScriptedDevice : public CKovHubPDDev {
public:
    // The answer comes from the dualBank field, so a test can choose which way Reset2Rom goes in
    // flash code; the name is recorded like the other calls.
    bool IsDualBank() override { return Call("IsDualBank", dualBank); }
    int IsRomCode() override {
        // Recorded by hand because Call returns bool: an answer such as -1 or 255 would become
        // true on the way and JudgeCodeMode could no longer tell it from 1.
        calls.push_back("IsRomCode");
        return romCode;
    }
    bool CanReset2Rom() override { return Call("CanReset2Rom"); }
    bool Reset2RomEx() override { return Call("Reset2RomEx"); }
    bool Reset2FlashEx() override { return Call("Reset2FlashEx"); }
    bool WriteFlashEx(const std::vector<BYTE>& image) override {
        // The image is copied so that a test can compare it after the operation has returned.
        written = image;
        return Call("WriteFlashEx");
    }
    // Reports success but leaves the caller's buffer empty or as it was; the same holds for the
    // outputs of ReadFwVersion and GetDevStatus below, so tests must not look at them.
    bool ReadFlashEx(std::vector<BYTE>&) override { return Call("ReadFlashEx"); }
    bool CheckFlashWithCmp() override { return Call("CheckFlashWithCmp"); }
    bool CheckFlashInFlash() override { return Call("CheckFlashInFlash"); }
    bool ReadFwVersion(WORD&) override { return Call("ReadFwVersion"); }
    bool GetDevStatus(BYTE*) override { return Call("GetDevStatus"); }
    bool EraseFlashEx() override { return Call("EraseFlashEx"); }
    bool VdCmdEnable(BYTE) override { return Call("VdCmdEnable"); }

    // Puts the device straight into a state without going through OnArrive, ToRom, ToFlash or
    // OnReset, so a test can start anywhere.
    void Enter(int id) { SetState(GetStateByID(id)); }
    // Finds the current state by comparing pointers, which relies on GetStateByID giving the same
    // object for the same id on every call. -1 means the current state is none of the five.
    int StateId() {
        // Walks the ids as plain integers, so they must stay consecutive from offline to waiting.
        for (int id = DEV_STATE_OFFLINE; id <= DEV_STATE_WAIT; ++id)
            if (GetState() == GetStateByID(id)) return id;
        return -1;
    }

    bool dualBank = false;
    int romCode = 0;
    // Names in the order of the calls; nothing clears the list, so a test that wants a fresh one
    // needs a new device.
    std::vector<std::string> calls;
    std::vector<BYTE> written;

private:
    // Notes the name, then hands back the scripted result. The default of true makes the device's
    // operations succeed, so a false result in a test comes from the state itself.
    bool Call(const char* name, bool result = true) {
        calls.push_back(name);
        return result;
    }
};

// Listens to the log for the length of one test. CMsg is given a pointer to the member log, so the
// destructor has to take it back before log is destroyed; otherwise the next message would go to a
// dead object.
class DeviceStateTest : public ::testing::Test {
protected:
    DeviceStateTest() { CMsg::GetInstance()->AddResponder(&log); }
    ~DeviceStateTest() override { CMsg::GetInstance()->RemoveResponder(&log); }
    LogCapture log;
};

// Short int names for the tables below. Their values also serve as indices into Row::in and the
// list of state names, so offline must be 0 and waiting 4.
constexpr int kOff = DEV_STATE_OFFLINE, kUnk = DEV_STATE_UNKNOWN, kRom = DEV_STATE_ROM, kFla = DEV_STATE_FLASH,
              kWai = DEV_STATE_WAIT;

// One operation in one state.
struct Outcome {
    bool result;
    // Several calls are written in order with one space between them, as in "IsDualBank
    // Reset2RomEx".
    const char* call;  // the device's own operation it calls, "" for none
    const char* log;   // the one line it logs ("" for none), level 1 unless it says RomCode (level 0)
    int after;         // the state afterwards
};

struct Row {
    const char* operation;
    // Takes the device rather than naming a method, so that device operations and handlers called
    // on GetState() fit in the same table.
    std::function<bool(ScriptedDevice&)> run;
    // Indexed by state id: an entry in the wrong place is checked against another state.
    Outcome in[5];  // offline, unknown, ROM code, flash code, waiting
};

// Runs each table row once per state on a fresh device and compares four things: the result, the
// device operations called, the log and the state afterwards. A reset in ROM or flash code leaves
// the state alone here; the move to waiting comes from OnReset, which has its own row.
TEST_F(DeviceStateTest, EveryOperationInEveryState) {
    const Row rows[] = {
        {"Reset2Rom", [](ScriptedDevice& d) { return d.Reset2Rom(); },
         {{false, "", "COfflineState::Reset2Rom, offline not support reset2rom\n", kOff},
          {false, "", "CUnknownState::Reset2Rom, unknown not support reset2rom\n", kUnk},
          {true, "", "", kRom},
          {true, "IsDualBank Reset2RomEx", "", kFla},  // single bank: reset
          {false, "", "CWaitState::Reset2Rom, wait mode not support reset2rom\n", kWai}}},
        {"Reset2Flash", [](ScriptedDevice& d) { return d.Reset2Flash(); },
         {{false, "", "COfflineState::Reset2Flash, offline not support reset2flash\n", kOff},
          {false, "", "CUnknownState::Reset2Flash, unknown not support reset2flash\n", kUnk},
          {true, "Reset2FlashEx", "", kRom},
          {true, "Reset2FlashEx", "", kFla},
          {false, "", "CWaitState::Reset2Flash, wait mode not support reset2flash\n", kWai}}},
        {"WriteFlash", [](ScriptedDevice& d) { return d.WriteFlash(); },
         {{false, "", "COfflineState::WriteFlash, offline not support write flash\n", kOff},
          {false, "", "CUnknownState::WriteFlash, unknown not support write flash\n", kUnk},
          {true, "WriteFlashEx", "", kRom},
          {true, "WriteFlashEx", "", kFla},
          {false, "", "CWaitState::WriteFlash, wait mode not support write flash\n", kWai}}},
        {"CheckFlash", [](ScriptedDevice& d) { return d.CheckFlash(); },
         {{false, "", "COfflineState::CheckFlash, offline not support check flash\n", kOff},
          {false, "", "CUnknownState::CheckFlash, unknown not support check flash\n", kUnk},
          {true, "CheckFlashWithCmp", "", kRom},
          {true, "CheckFlashInFlash", "", kFla},
          {false, "", "CWaitState::CheckFlash, wait mode not support check flash\n", kWai}}},
        {"DevReadVersion",
         [](ScriptedDevice& d) {
             // Present just to have something to pass: the scripted ReadFwVersion does not fill it
             // and the table checks the result alone.
             WORD version = 0;
             return d.DevReadVersion(version);
         },
         {{false, "", "COfflineState::DevReadVersion, offline not support read version\n", kOff},
          {false, "", "CUnknownState::DevReadVersion, unknown not support read version\n", kUnk},
          {false, "", "CRomMode::DevReadVersion, Current Version is RomCode\n", kRom},
          {true, "ReadFwVersion", "", kFla},
          {false, "", "CWaitState::DevReadVersion, wait mode not support read version\n", kWai}}},
        {"DveGetICStatus",
         [](ScriptedDevice& d) {
             BYTE status[DEV_STATUS_SIZE] = {};
             return d.DveGetICStatus(status);
         },
         {{false, "", "COfflineState::DveGetICStatus, offline not support read version\n", kOff},
          {false, "", "CUnknownState::DveGetICStatus, unknown not support read version\n", kUnk},
          {false, "", "CRomMode::DveGetICStatus, Current Version is RomCode\n", kRom},
          {true, "GetDevStatus", "", kFla},
          {false, "", "CWaitState::DveGetICStatus, wait mode not support read version\n", kWai}}},
        {"DevErase", [](ScriptedDevice& d) { return d.DevErase(); },
         {{false, "", "COfflineState::DevErase, offline not support erase flash\n", kOff},
          {false, "", "CUnknownState::DevErase, unknown not support erase flash\n", kUnk},
          {true, "EraseFlashEx", "", kRom},
          {true, "EraseFlashEx", "", kFla},
          {false, "", "CWaitState::DevErase, wait mode not support erase flash\n", kWai}}},
        {"OnArrive", [](ScriptedDevice& d) { return d.GetState()->OnArrive(); },
         {{true, "", "", kUnk}, {false, "", "", kUnk}, {false, "", "", kRom}, {false, "", "", kFla},
          {false, "", "", kWai}}},
        // Removal leaves unknown, ROM code and flash code as they are: only
        // a device that waits for its reset goes offline.
        {"OnRemove", [](ScriptedDevice& d) { return d.GetState()->OnRemove(); },
         {{false, "", "", kOff}, {false, "", "", kUnk}, {false, "", "", kRom}, {false, "", "", kFla},
          {true, "", "", kOff}}},
        {"ToRom", [](ScriptedDevice& d) { return d.GetState()->ToRom(); },
         {{false, "", "", kOff}, {true, "", "", kRom}, {false, "", "", kRom}, {false, "", "", kFla},
          {false, "", "", kWai}}},
        {"ToFlash", [](ScriptedDevice& d) { return d.GetState()->ToFlash(); },
         {{false, "", "", kOff}, {true, "", "", kFla}, {false, "", "", kRom}, {false, "", "", kFla},
          {false, "", "", kWai}}},
        {"OnReset", [](ScriptedDevice& d) { return d.GetState()->OnReset(); },
         {{false, "", "", kOff}, {false, "", "", kUnk}, {true, "", "", kWai}, {true, "", "", kWai},
          {false, "", "", kWai}}},
        {"IsOnline", [](ScriptedDevice& d) { return d.IsOnline(); },
         {{false, "", "", kOff}, {true, "", "", kUnk}, {true, "", "", kRom}, {true, "", "", kFla},
          {true, "", "", kWai}}},
        {"IsOffline", [](ScriptedDevice& d) { return d.IsOffline(); },
         {{true, "", "", kOff}, {false, "", "", kUnk}, {false, "", "", kRom}, {false, "", "", kFla},
          {false, "", "", kWai}}},
    };
    for (const Row& row : rows) {
        for (int state = kOff; state <= kWai; ++state) {
            SCOPED_TRACE(std::string(row.operation) + " in state " + std::to_string(state));
            const Outcome& want = row.in[state];
            // Built anew for each combination, so neither recorded calls nor a changed state
            // carries over to the next one.
            ScriptedDevice device;
            device.Enter(state);
            // Must come after Enter and before the operation, so that the comparison below sees
            // nothing but what the operation logs.
            log.Clear();
            EXPECT_EQ(row.run(device), want.result);
            std::string calls;
            // Joins the names in the form Outcome::call uses: IsDualBank followed by Reset2RomEx
            // gives "IsDualBank Reset2RomEx", and no calls give an empty string.
            for (const std::string& c : device.calls) calls += (calls.empty() ? "" : " ") + c;
            EXPECT_EQ(calls, want.call);
            std::vector<LogCapture::Line> lines;
            if (*want.log) {
                // The level is derived from the text, and the search is case-sensitive: "Current
                // Version is RomCode" selects the detail level, while "offline not support
                // reset2rom" stays at the info level. A new expected line that contains RomCode is
                // therefore taken as detail too.
                const bool rom = std::string(want.log).find("RomCode") != std::string::npos;
                lines.push_back({rom ? LOG_LEVEL_DETAIL : LOG_LEVEL_INFO, want.log});
            }
            // Compares level, text and number of lines. With an empty want.log the expected list
            // is empty, so an unexpected message fails the row.
            EXPECT_EQ(log.lines, lines);
            EXPECT_EQ(device.StateId(), want.after);
        }
    }
}

TEST_F(DeviceStateTest, StatesHaveTheirNames) {
    ScriptedDevice device;
    // In id order, because the loop uses the id as the index.
    const char* names[] = {"OfflineState", "UnknownState", "RomState", "FlashState", "WaitState"};
    for (int id = kOff; id <= kWai; ++id) {
        EXPECT_EQ(device.GetStateByID(id)->GetName(), names[id]);
    }
    // One past the waiting state: an id out of range gives null and not some default state.
    EXPECT_EQ(device.GetStateByID(5), nullptr);
}

// The counterpart of the Reset2Rom row for flash code, where a single-bank device goes on to
// Reset2RomEx. Here the answer from IsDualBank ends the operation with success.
TEST_F(DeviceStateTest, ADualBankDeviceInFlashCodeNeedsNoResetToBeWritten) {
    ScriptedDevice device;
    device.dualBank = true;
    device.Enter(kFla);
    EXPECT_TRUE(device.Reset2Rom());
    // The exact list also proves that Reset2RomEx was not called.
    EXPECT_EQ(device.calls, std::vector<std::string>{"IsDualBank"});
    EXPECT_EQ(device.StateId(), kFla);
}

TEST_F(DeviceStateTest, TheStatesWriteTheDevicesOwnImage) {
    ScriptedDevice device;
    // WriteFlash takes no image argument, so the bytes set here have to reach WriteFlashEx by way
    // of the ROM state.
    device.SetFwBuffer({1, 2, 3});
    device.Enter(kRom);
    ASSERT_TRUE(device.WriteFlash());
    EXPECT_EQ(device.written, (std::vector<BYTE>{1, 2, 3}));
}

TEST_F(DeviceStateTest, ForceRemoveTakesAnyStateOfflineAndTheNextArrivalIsUnknown) {
    // Starts with offline itself, so forcing the removal of a device that is already gone is
    // covered as well and must leave the same log line. OnRemove differs: it takes just the
    // waiting state offline.
    for (int state = kOff; state <= kWai; ++state) {
        SCOPED_TRACE(state);
        ScriptedDevice device;
        device.Enter(state);
        log.Clear();
        device.ForceRemove();
        EXPECT_EQ(device.StateId(), kOff);
        EXPECT_TRUE(device.IsOffline());
        EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                                 {LOG_LEVEL_DETAIL, "CKovHubPDDev::ForceRemove, Set Dev State OFFLINE\n"}}));
        // An arrival succeeds from offline alone, so this also shows that the forced state is the
        // real offline state. The device comes back as unknown, whatever code it ran before, and
        // its code mode has to be judged again.
        EXPECT_TRUE(device.GetState()->OnArrive());
        EXPECT_EQ(device.StateId(), kUnk);
    }
}

// The answer decides, not the transition: a device judged again while in
// flash code keeps its state and the judgement still succeeds; an answer
// other than 0 and 1 (-1 of the hub device, 255 of the HID device) fails.
TEST_F(DeviceStateTest, JudgeCodeModeTrustsTheAnswerNotTheTransition) {
    struct Case {
        int from;
        int romCode;
        bool result;
        int after;
        // The text after the "CKovHubPDDev::JudgeCodeMode, " prefix, which the comparison below
        // adds.
        const char* line;
    };
    // Example: from flash code with answer 0, ToRom is refused and the state stays flash, yet the
    // result is true and the log names FlashState. The failure text is fixed: it says -1 for the
    // answers 255 and 2 as well.
    const Case cases[] = {
        {kUnk, 0, true, kRom, "current state is RomState\n"},
        {kUnk, 1, true, kFla, "current state is FlashState\n"},
        {kFla, 0, true, kFla, "current state is FlashState\n"},
        {kRom, 1, true, kRom, "current state is RomState\n"},
        {kOff, 1, true, kOff, "current state is OfflineState\n"},
        {kUnk, -1, false, kUnk, "IsRomCode return -1,Fail\n"},
        {kUnk, 255, false, kUnk, "IsRomCode return -1,Fail\n"},
        {kUnk, 2, false, kUnk, "IsRomCode return -1,Fail\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " answer " + std::to_string(c.romCode));
        ScriptedDevice device;
        // Set before the judgement, which asks for the answer through IsRomCode.
        device.romCode = c.romCode;
        device.Enter(c.from);
        log.Clear();
        EXPECT_EQ(device.JudgeCodeMode(&device), c.result);
        EXPECT_EQ(device.StateId(), c.after);
        EXPECT_EQ(log.lines, (std::vector<LogCapture::Line>{
                                 {LOG_LEVEL_DETAIL, std::string("CKovHubPDDev::JudgeCodeMode, ") + c.line}}));
    }
}

TEST_F(DeviceStateTest, ForceReset2RomResetsWhateverTheState) {
    ScriptedDevice device;
    // No state is entered first. The list below shows that, unlike Reset2Rom in flash code, the
    // forced way does not ask IsDualBank.
    EXPECT_TRUE(device.ForceReset2Rom());
    EXPECT_EQ(device.calls, std::vector<std::string>{"Reset2RomEx"});
}

// ---- The device's identity ----

TEST_F(DeviceStateTest, ANewDeviceIsOfflineAtLevelOnePortZeroWithNothingToMatch) {
    CUSBDev device;
    EXPECT_TRUE(device.IsOffline());
    EXPECT_FALSE(device.IsOnline());
    EXPECT_EQ(device.GetLevel(), 1);
    EXPECT_EQ(device.GetPort(), 0);
    EXPECT_EQ(device.GetLocationPath(), L"");
    DWORD pid = 7, vid = 9;
    EXPECT_FALSE(device.GetVidPid(pid, vid, 0));
    EXPECT_EQ(device.GetParam(), 0);
    EXPECT_EQ(device.GetFwFinder(), nullptr);
    EXPECT_TRUE(device.FwImage().empty());
    EXPECT_TRUE(device.Matchers().empty());
    // With no matcher every device instance is the one.
    for (DWORD devInst : {0u, 1u, 0x1234u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(device.IsMatch(devInst)) << devInst;
    }
    // IsMyDevInst does not share the open answer of IsMatch: a new device accepts instance 0 here
    // and refuses 0x1234.
    EXPECT_FALSE(device.IsMyDevInst(0x1234));
    EXPECT_TRUE(device.IsMyDevInst(0));
}

TEST_F(DeviceStateTest, TheVidPidListKeepsPairsInOrderAndRemovesTheFirstEqualOne) {
    CUSBDev device;
    // The pid comes first. The list goes from A, B, A, C to B, A, C: the removal takes the first A
    // and leaves its duplicate in place.
    device.AddVidPid(0x7299, 0xE4A2);
    device.AddVidPid(0x0001, 0x1234);
    device.AddVidPid(0x7299, 0xE4A2);
    device.AddVidPid(0x0002, 0x1234);
    device.RemoveVidPid(0x7299, 0xE4A2);
    device.RemoveVidPid(0x0003, 0x1234);  // not there: nothing changes
    std::vector<std::pair<DWORD, DWORD>> pairs;
    DWORD pid = 0, vid = 0;
    // GetVidPid returns false once the index reaches the end of the list, and that ends the loop.
    for (int i = 0; device.GetVidPid(pid, vid, i); ++i) pairs.emplace_back(pid, vid);
    EXPECT_EQ(pairs, (std::vector<std::pair<DWORD, DWORD>>{{0x0001, 0x1234}, {0x7299, 0xE4A2}, {0x0002, 0x1234}}));

    // At the list's length, and before its start, the outputs stay.
    pid = 0xAAAA, vid = 0xBBBB;
    // Three pairs are left, so index 3 is the first one past the end.
    EXPECT_FALSE(device.GetVidPid(pid, vid, 3));
    EXPECT_FALSE(device.GetVidPid(pid, vid, -1));
    EXPECT_EQ(pid, 0xAAAAu);
    EXPECT_EQ(vid, 0xBBBBu);
}

// There are two matchers at most: the pair list and the match pair share one, the location path
// and the level with port share the other. Calling a setter again reuses the matcher it finds.
TEST_F(DeviceStateTest, EachMatcherIsMadeOnFirstUseAndRegisteredOnce) {
    struct Case {
        const char* what;
        std::function<void(CUSBDev&)> use;
        std::size_t matchers;
    };
    const Case cases[] = {
        {"two pairs", [](CUSBDev& d) { d.AddVidPid(1, 2), d.AddVidPid(3, 4); }, 1},
        {"a pair and the match pair", [](CUSBDev& d) { d.AddVidPid(1, 2), d.SetMatchVidPid(2, 1); }, 1},
        {"path and level/port", [](CUSBDev& d) { d.SetLocationPath(L"X"), d.SetLevelPort(2, 3); }, 1},
        {"level/port twice", [](CUSBDev& d) { d.SetLevelPort(2, 3), d.SetLevelPort(1, 4); }, 1},
        {"all of them", [](CUSBDev& d) {
             // Mixes both kinds and repeats AddVidPid, so a matcher registered per call would give
             // five entries instead of two.
             d.SetLevelPort(2, 3), d.AddVidPid(1, 2), d.SetLocationPath(L"X"), d.AddVidPid(5, 6),
                 d.SetMatchVidPid(7, 8);
         }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CUSBDev device;
        c.use(device);
        ASSERT_EQ(device.Matchers().size(), c.matchers);
        if (c.matchers == 2) {
            // A count of two would also fit one matcher registered twice, so the entries must be
            // different objects.
            EXPECT_NE(device.Matchers()[0], device.Matchers()[1]);
        }
    }
    CUSBDev device;
    // The second half checks the stored values. Setting the path after the level and port must not
    // disturb them, although both feed the same matcher.
    device.SetLevelPort(2, 3);
    device.SetLocationPath(L"PCIROOT(0)#USBROOT(0)#USB(3)");
    EXPECT_EQ(device.GetLevel(), 2);
    EXPECT_EQ(device.GetPort(), 3);
    EXPECT_EQ(device.GetLocationPath(), L"PCIROOT(0)#USBROOT(0)#USB(3)");
    // The vid comes first here, the reverse of AddVidPid and GetVidPid.
    device.SetMatchVidPid(0xE4A2, 0x7299);
    EXPECT_EQ(device.MatchVid(), 0xE4A2u);
    EXPECT_EQ(device.MatchPid(), 0x7299u);
    DWORD pid = 0, vid = 0;
    EXPECT_FALSE(device.GetVidPid(pid, vid, 0)) << "the match pair is not in the list";
}

TEST_F(DeviceStateTest, TheFirmwareFinderIsReplacedByEachCreate) {
    CUSBDev device;
    device.CreateFwFinder("/nowhere/a.bin");
    // Not to be used after the next CreateFwFinder, which replaces the finder. Comparing the two
    // addresses would prove little, since a new object may be placed where an old one was.
    IFwFinder* first = device.GetFwFinder();
    ASSERT_NE(dynamic_cast<CHubFwFinder*>(first), nullptr);
    device.CreateFwFinder("/nowhere/b.bin");
    EXPECT_NE(device.GetFwFinder(), nullptr);
    std::vector<BYTE> image = {1};
    // The file is not there, so loading fails, and the caller's buffer must keep its one byte.
    EXPECT_FALSE(device.GetFwFinder()->LoadFwbin2Buf(image));
    EXPECT_EQ(image, std::vector<BYTE>{1});
}

TEST_F(DeviceStateTest, TheBaseDefaults) {
    // Adds nothing to IDev, so the answers below are those of the base class; that it can be
    // created at all shows IDev has no pure virtual methods.
    class Bare : public IDev {} bare;
    EXPECT_EQ(bare.GetState(), nullptr);
    EXPECT_EQ(bare.GetStateByID(0), nullptr);
    EXPECT_EQ(bare.GetLevel(), -1);
    EXPECT_EQ(bare.GetPort(), -1);
    EXPECT_FALSE(bare.Reset2Rom());
    EXPECT_FALSE(bare.JudgeCodeMode(&bare));
    // Without a state object the device is neither online nor offline, so for a bare IDev one
    // answer cannot be derived by negating the other.
    EXPECT_FALSE(bare.IsOnline());
    EXPECT_FALSE(bare.IsOffline());
    // The opposite of a CUSBDev without matchers, which accepts every instance tried above.
    EXPECT_FALSE(bare.IsMatch(1));
    EXPECT_TRUE(bare.InitDev(0));
    EXPECT_TRUE(bare.UnInitDev(0));
    BYTE slave = 0xCC;
    // The base has no transport: transfers report -1, while InitDev and UnInitDev succeed with
    // nothing to do.
    EXPECT_EQ(bare.BlockOutTrans(&slave, 0x01, 0, nullptr, 0, 5000), -1);
    EXPECT_EQ(bare.I2CReadImpl(0, nullptr, 1), -1);
    bare.SetParam(5);
    EXPECT_EQ(bare.GetParam(), 5);
    // The base accepts the call but makes no finder, so GetFwFinder stays null.
    bare.CreateFwFinder("/x.bin");
    EXPECT_EQ(bare.GetFwFinder(), nullptr);
}

}  // namespace
