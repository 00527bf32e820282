/*
 * Checks that the text, status and progress reports given to a hub reach its observers in the
 * right form, order and number. Most tests build a private CMsgBase with a LogCapture attached and
 * a virtual clock set to a fixed start, so whole lines can be compared exactly. The log file tests
 * go through the one hub that CMsg::GetInstance returns; it outlives a test, so what they
 * subscribe has to be taken off again. Its file observer writes info.txt beside the program file,
 * which a global test environment puts in a scratch folder before the first test runs.
 */
#include "devicelib/msg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devicelib/proxy_driver_loader.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using ::testing::ElementsAre;

// The program file of this test process lives in a scratch folder, so that
// "info.txt" is written there and nowhere else.
class ModuleFolder : public ::testing::Environment {
public:
    // Valid only between SetUp and TearDown; outside them the optional is empty and must not be
    // dereferenced.
    static const ProgramFolder& Folder() { return *s_folder; }
    void SetUp() override { s_folder.emplace(); }
    void TearDown() override { s_folder.reset(); }

private:
    static inline std::optional<ProgramFolder> s_folder;
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// only to make the registration run during static initialisation, before the tests start.
[[maybe_unused]] ::testing::Environment* const g_moduleFolder =
    ::testing::AddGlobalTestEnvironment(new ModuleFolder);

std::string InfoTxt() { return ModuleFolder::Folder().Read("info.txt"); }

using Report = LogCapture::Report;

// The third field is the day of the week (2 is Tuesday), so the day of the month comes fourth.
constexpr SYSTEMTIME kStart = {2024, 3, 2, 5, 7, 8, 9, 0};  // 2024-03-05 07:08:09.000
// 24 characters long, including the two spaces at the end; the length tests below count on strlen
// of it.
constexpr const char* kStamp = "[2024-03-05, 07:08:09]  ";

class MsgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Sleeping moves the virtual clock, so each test winds it back before setting the local
        // start time. Without this, kStamp would match only until some test had slept.
        platform::ResetClockForTesting();
        ASSERT_TRUE(platform::VirtualClock::Instance().SetLocalStartTime(kStart));
        hub.AddResponder(&recorder);
    }
    CMsgBase hub;
    LogCapture recorder{LogCapture::Stamp::kKeep};  // the lines as the hub built them
};

TEST_F(MsgTest, LinesCarryStampNameAndTextAsFormatted) {
    struct Case {
        const char* name;
        std::string expected;
        // A lambda without captures converts to this pointer type, so each row can make its own
        // call with its own argument types.
        void (*print)(CMsgBase&, const char* name);
    };
    // In the second row %06X pads 0xE4A2 with zeros to six digits, which gives 00E4A2.
    const std::vector<Case> cases = {
        {"QnHub_Open", std::string(kStamp) + "QnHub_Open, Enter --- >\n",
         [](CMsgBase& h, const char* n) { h.PrintLog(1, n, "Enter --- >\n"); }},
        {"CProperty_VQL::ListAllDevice", std::string(kStamp) + "CProperty_VQL::ListAllDevice, count 3 of 0x00E4A2 ok\n",
         [](CMsgBase& h, const char* n) { h.PrintLog(1, n, "count %d of 0x%06X %s\n", 3, 0xE4A2, "ok"); }},
        // No line end is added: a progress line keeps its "\r".
        {"QnHub_WriteFlash", std::string(kStamp) + "QnHub_WriteFlash, 50%\r",
         [](CMsgBase& h, const char* n) { h.PrintLog(0, n, "%d%%\r", 50); }},
        // A wide format's %s is a wide text; what the code page lacks becomes '?'.
        {"CBBFind::Find", std::string(kStamp) + "CBBFind::Find, id USB\\VID_E4A2&PID_8152 caf\xE9 ?\n",
         [](CMsgBase& h, const char* n) { h.PrintLogW(1, n, L"id %s caf\u00E9 \u4E2D\n", L"USB\\VID_E4A2&PID_8152"); }},
    };
    for (const Case& c : cases) {
        // Dropping the previous row's line is what lets the check below expect exactly one report.
        recorder.Clear();
        c.print(hub, c.name);
        ASSERT_EQ(recorder.reports.size(), 1u) << c.name;
        EXPECT_EQ(recorder.reports[0].text, c.expected);
    }
}

TEST_F(MsgTest, StampFollowsTheClockAndTheMillisecondFormAddsMilliseconds) {
    // 07:08:09.000 plus 3 h and 1.234 s is 10:08:10.234. The plain form drops the 234 ms, the
    // other one appends them after a colon.
    Sleep(3 * 60 * 60 * 1000 + 1234);  // virtual: returns at once
    hub.PrintLog(1, "a", "x");
    hub.PrintLogMs(1, "b", "y");
    EXPECT_THAT(recorder.reports, ElementsAre(Report{"log", "[2024-03-05, 10:08:10]  a, x", 1},
                                              Report{"log", "[2024-03-05, 10:08:10:234]  b, y", 1}));
}

TEST_F(MsgTest, OverLongTextsAreCutTo1023CharactersAndTerminated) {
    const std::string longText(3000, 'x');
    const std::wstring longWide(3000, L'w');
    const std::string longName(1500, 'n');
    hub.PrintLog(3, "QnHub_Open", "%s", longText);
    hub.PrintLogMs(3, "QnHub_Open", "%s", longText);
    hub.PrintLogW(3, "QnHub_Open", L"%s", longWide);
    hub.PrintLog(3, longName.c_str(), "tail");
    hub.PrintLogW(3, longName.c_str(), L"tail");
    hub.PrintRaw(2, "%s", longText);
    ASSERT_EQ(recorder.reports.size(), 6u);
    // The limit covers the whole line, not just the text: the stamp takes 24 characters and
    // "QnHub_Open, " 12, so 1023 - 36 = 987 of the 3000 survive.
    const std::string head = std::string(kStamp) + "QnHub_Open, ";
    EXPECT_EQ(recorder.reports[0].text, head + std::string(1023 - head.size(), 'x'));
    // Only the length is compared, because the millisecond stamp is longer than kStamp and head
    // does not fit it.
    EXPECT_EQ(recorder.reports[1].text.size(), 1023u);
    EXPECT_EQ(recorder.reports[2].text, head + std::string(1023 - head.size(), 'w'));
    // A name of 1500 characters uses up the 1023 - 24 = 999 places behind the stamp, so the
    // separator and "tail" are lost altogether.
    EXPECT_EQ(recorder.reports[3].text, std::string(kStamp) + std::string(1023 - strlen(kStamp), 'n'));
    EXPECT_EQ(recorder.reports[4].text, recorder.reports[3].text);
    EXPECT_EQ(recorder.reports[5].text, std::string(1023, 'x'));
}

TEST_F(MsgTest, RawTextsStatusAndProgressReachObserversUnchanged) {
    hub.PrintRaw(2, "write flash complete %d%%\r", 40);
    hub.PrintRaw(2, "\n");
    hub.NotifyStatus("Wait Dev Connect", 20, 0);
    hub.NotifyProgress(75);
    // Raw texts are still formatted (%% becomes %) but get no stamp or name. A progress report has
    // no text and carries its percentage in the first number.
    EXPECT_THAT(recorder.reports,
                ElementsAre(Report{"raw", "write flash complete 40%\r", 2}, Report{"raw", "\n", 2},
                            Report{"status", "Wait Dev Connect", 20, 0}, Report{"progress", "", 75}));
}

TEST_F(MsgTest, SubscriptionsKeepOrderAndDuplicates) {
    LogCapture second;
    hub.AddResponder(&second);
    hub.AddResponder(&recorder);  // now: recorder, second, recorder
    hub.NotifyProgress(1);
    // One notification counts twice here because the recorder is subscribed twice.
    EXPECT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(second.reports.size(), 1u);

    hub.RemoveResponder(&recorder);  // the first occurrence only
    hub.NotifyProgress(2);
    // The list is now second, recorder, so each gets one more report: 2 + 1 and 1 + 1.
    EXPECT_EQ(recorder.reports.size(), 3u);
    EXPECT_EQ(second.reports.size(), 2u);

    LogCapture stranger;
    hub.RemoveResponder(&stranger);  // not in the list: nothing changes
    hub.NotifyProgress(3);
    EXPECT_EQ(recorder.reports.size(), 4u);

    hub.ClearResponders();
    hub.PrintLog(1, "a", "gone");
    hub.PrintRaw(2, "gone");
    // Both counts stay where the third notification left them.
    EXPECT_EQ(recorder.reports.size(), 4u);
    EXPECT_EQ(second.reports.size(), 3u);
}

// An observer that reports through the hub from inside its own slot.
class Echo : public LogCapture {
public:
    explicit Echo(CMsgBase& hub) : m_hub(hub) {}
    // The base class records the line first, so the outer report is counted whatever happens to
    // the nested calls.
    void OnLog(const char* line, int level) override {
        LogCapture::OnLog(line, level);
        m_hub.PrintLog(1, "Echo", "again");
        m_hub.PrintRaw(2, "again");
        // Had this removal worked, the second line of the test would not reach this observer.
        m_hub.RemoveResponder(this);
    }

private:
    CMsgBase& m_hub;
};

TEST_F(MsgTest, ReportsFromInsideASlotAreDroppedInsteadOfDeadlocking) {
    Echo echo(hub);
    hub.AddResponder(&echo);
    hub.PrintLog(1, "QnHub_Open", "once");
    hub.PrintLog(1, "QnHub_Open", "twice");
    // Neither the nested reports nor the nested list change took effect.
    EXPECT_EQ(echo.reports.size(), 2u);
    // Nested lines would have raised this count above the two outer ones.
    EXPECT_EQ(recorder.reports.size(), 2u);
}

TEST_F(MsgTest, LinesFromManyThreadsEachArriveWhole) {
    // Each writer repeats a single letter, so a line put together from both threads would contain
    // both letters and match neither expected text.
    auto writer = [this](char c) {
        for (int i = 0; i < 200; ++i) hub.PrintLog(1, "T", "%s", std::string(40, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    {
        platform::ScopedExternalWait waiting;
        a.join();
        b.join();
    }
    ASSERT_EQ(recorder.reports.size(), 400u);
    for (const Report& r : recorder.reports) {
        // The extra 3 skips the "T, " between the stamp and the text.
        const std::string text = r.text.substr(strlen(kStamp) + 3);
        EXPECT_TRUE(text == std::string(40, 'a') || text == std::string(40, 'b')) << r.text;
    }
}

// The callback is a plain function pointer and cannot capture anything, so it leaves its findings
// in globals. A test that counts calls has to reset the counter first.
int g_progressCalls = 0;
int g_lastPercent = -1;
int CountProgress(int percent) {
    ++g_progressCalls;
    g_lastPercent = percent;
    // No test looks at this result.
    return 7;
}

TEST_F(MsgTest, ProgressForwarderPassesOnlyProgressToItsCallback) {
    g_progressCalls = 0;
    CDllResponder forwarder(&CountProgress);
    // Every report below also goes to this one, which has to cope with having no callback.
    CDllResponder silent(nullptr);
    hub.AddResponder(&forwarder);
    hub.AddResponder(&silent);
    hub.PrintLog(1, "a", "b");
    hub.PrintRaw(2, "c");
    hub.NotifyStatus("d", 1, 2);
    EXPECT_EQ(g_progressCalls, 0);
    hub.NotifyProgress(30);
    EXPECT_EQ(g_progressCalls, 1);
    EXPECT_EQ(g_lastPercent, 30);
}

TEST(MsgHubTest, OneHubPerProcess) { EXPECT_EQ(CMsg::GetInstance(), CMsg::GetInstance()); }

// The file observer is one per process; each test looks at what it added.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        SubscribeFamilyLog(true);
        // Measured after subscribing, so whatever the file holds by then is not counted as this
        // test's output.
        m_before = InfoTxt().size();
    }
    void TearDown() override { UnsubscribeFamilyLog(); }
    // Relies on the file only growing: substr throws std::out_of_range if it has become shorter
    // than m_before.
    std::string Added() const { return InfoTxt().substr(m_before); }

private:
    std::size_t m_before = 0;
};

TEST_F(LogFileTest, ReceivesLinesAtOrAboveItsThresholdInTextMode) {
    CMsg* hub = CMsg::GetInstance();
    // The threshold belongs to the shared observer and outlasts this test; the subscription in the
    // next SetUp puts it back to zero.
    CLogResponder::GetInstance()->SetLevel(2);
    for (int level = 0; level <= 3; ++level) hub->PrintLog(level, "L", "level %d\n", level);
    const std::string added = Added();
    EXPECT_EQ(added.find("level 0"), std::string::npos);
    EXPECT_EQ(added.find("level 1"), std::string::npos);
    // Each "\n" is written as CR LF, as the Windows stream writes it.
    EXPECT_NE(added.find("L, level 2\r\n"), std::string::npos);
    EXPECT_NE(added.find("L, level 3\r\n"), std::string::npos);
}

TEST_F(LogFileTest, SwitchOnSubscribesAtThresholdZero) {
    CLogResponder::GetInstance()->SetLevel(3);
    SubscribeFamilyLog(true);  // a family initialised again resets the threshold
    CMsg::GetInstance()->PrintLog(0, "QnHub_Open", "Enter --- >\n");
    EXPECT_NE(Added().find("QnHub_Open, Enter --- >\r\n"), std::string::npos);
}

TEST_F(LogFileTest, NeverReceivesRawTextsStatusOrProgress) {
    CMsg* hub = CMsg::GetInstance();
    // SetUp left the threshold at zero, so levels 2 and 3 would pass it; these texts are kept out
    // by their kind, not by their level.
    hub->PrintRaw(2, "write flash complete %d%%\r", 10);
    hub->PrintRaw(3, "\n");
    hub->NotifyStatus("Wait Dev Connect", 5, 0);
    hub->NotifyProgress(50);
    EXPECT_EQ(Added(), "");
}

TEST_F(LogFileTest, SecondInstanceIsTheSameObjectAndKeepsTheFile) {
    CLogResponder* first = CLogResponder::GetInstance();
    CMsg::GetInstance()->PrintLog(1, "A", "kept\n");
    EXPECT_EQ(CLogResponder::GetInstance(), first);
    // Reads the whole file, because a second opening that truncated it would lose the line written
    // just before.
    EXPECT_NE(InfoTxt().find("A, kept\r\n"), std::string::npos);
}

TEST_F(LogFileTest, FamilyInitialisationDropsEveryOtherObserver) {
    CDllResponder forwarder(&CountProgress);
    CMsg::GetInstance()->AddResponder(&forwarder);
    g_progressCalls = 0;
    // Besides the file observer this drops the local forwarder, so the hub keeps no pointer to it
    // once the test returns.
    SubscribeFamilyLog(false);  // another family, log switch off
    CMsg::GetInstance()->NotifyProgress(10);
    CMsg::GetInstance()->PrintLog(3, "X", "switched off\n");
    EXPECT_EQ(g_progressCalls, 0);
    EXPECT_EQ(Added().find("switched off"), std::string::npos);
}

TEST(ModulePathTest, IsTheProgramFileInTheAnsiCodePage) {
    platform::Process process;
    platform::ScopedProcess in(process);
    process.SetImagePath(L"/opt/caf\u00E9/cabraflux");
    char path[MAX_PATH] = {};
    ASSERT_TRUE(GetModulePathA(path));
    EXPECT_STREQ(path, "/opt/caf\xE9/cabraflux");

    // The slash and MAX_PATH letters make MAX_PATH + 1 characters, before any terminator.
    process.SetImagePath(L"/" + std::wstring(MAX_PATH, L'x'));  // does not fit
    EXPECT_FALSE(GetModulePathA(path));
}

TEST_F(MsgTest, LibraryVersionIsTheProgramFilesVersion) {
    // GetDllVersion reports through the process-wide hub, so the recorder has to listen there as
    // well.
    CMsg::GetInstance()->AddResponder(&recorder);
    std::string version = "untouched";
    {
        platform::Process process;
        platform::ScopedProcess in(process);
        process.SetImagePath(L"/opt/cabraflux/cabraflux");
        EXPECT_TRUE(CCommonFunc::GetDllVersion(version));
        WORD fields[4] = {};
        // The expected numbers are read from the same program file, so a new version number does
        // not break the test.
        ASSERT_TRUE(GetDriverFileVersion(L"/opt/cabraflux/cabraflux", fields));
        EXPECT_EQ(version, platform::FormatA("v%d.%d.%d.%d", fields[0], fields[1], fields[2], fields[3]));

        process.SetImagePath(L"/" + std::wstring(MAX_PATH, L'x'));
        std::string kept = "kept";
        EXPECT_FALSE(CCommonFunc::GetDllVersion(kept));
        // On failure the caller's string keeps its old value.
        EXPECT_EQ(kept, "kept");
    }
    // The process-wide hub outlives this fixture, so the recorder must leave it before being
    // destroyed.
    CMsg::GetInstance()->RemoveResponder(&recorder);
    // MsgTest's own hub saw nothing; the process-wide one saw both reports.
    ASSERT_EQ(recorder.reports.size(), 2u);
    EXPECT_EQ(recorder.reports[0].text,
              std::string(kStamp) + "CCommonFunc::GetDllVersion, Dll Path:/opt/cabraflux/cabraflux\n");
    EXPECT_EQ(recorder.reports[0].a, LOG_LEVEL_INFO);
    EXPECT_EQ(recorder.reports[1].text, std::string(kStamp) + "CCommonFunc::GetDllVersion, Get Dll Path Fail\n");
    EXPECT_EQ(recorder.reports[1].a, LOG_LEVEL_ERROR);
}

}  // namespace
