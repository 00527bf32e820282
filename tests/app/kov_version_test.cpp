/*
 * Runs version reads on the worker thread against a scripted chip and checks what the operator
 * gets: the box's text and type, the error code and the result file. A test queues the chip's
 * answers, fills the main window's fields, announces the boxes it expects and then posts the read
 * message to a dialog that closes when idle. The chip actions set up by the fixture take one
 * queued answer for each read and fill in the chip's fields, from which the worker makes its text.
 * Expectations have to be in place before the dialog runs. Queue, file versions and display
 * settings stay as they are between runs of one test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "tests/app/worker_fixture.h"
#include "tests/support/temp_folder.h"

namespace workertest {
namespace {

// What the chip reports to one version read.
struct ChipVersion {
    // The defaults make an empty {} a good read of 3.7 from a chip without a kernel version.
    int major = 3;
    int minor = 7;
    int kernel = 0;
    BYTE runningCode = 1;  // 0: the chip runs its ROM code
    // A failing entry may still carry version numbers; they never reach the chip's fields.
    bool readFails = false;
};

// The object's display settings of a request.
struct Display {
    // The tests fill this by position, kernel flag first: {1, 0} is the kernel flag with decimal
    // display.
    int kernelFlag = 0;
    int hex = 0;
};

class KovVersion : public WorkerTest {
protected:
    // The actions capture this fixture and read its members at the time of the call, so a test may
    // change passes and the file versions after SetUp.
    void SetUp() override {
        WorkerTest::SetUp();
        folder.emplace();
        chip->actions["ReadFwVersion"] = [this](CTestChip& c) {
            // With nothing queued the read succeeds as 3.7, so tests that do not care about the
            // version leave passes empty.
            ChipVersion v = passes.empty() ? ChipVersion() : passes.front();
            if (!passes.empty()) passes.pop_front();
            // Noted before the failure is looked at, so a failed read is recorded too.
            slavesRead.push_back(c.m_nSlaveAddr);
            c.results["ReadFwVersion"] = v.readFails ? 0 : 1;
            // A failed read leaves the chip's version and identity fields as they were before.
            if (v.readFails) return;
            c.m_byRunningCode = v.runningCode;
            // Running code, major and minor share one number: 1, 0x1A and 0x0B give 0x11A0B. A
            // chip in ROM code with 3.7 gives 0x307, its running code being 0.
            c.m_nFwVersion = v.runningCode << 16 | v.major << 8 | v.minor;
            // The kernel version comes only with the kernel flag, so a case may queue kernel 5
            // without the flag and still expect plain 3.7.
            c.m_nKernelVersion = c.m_bShowFwKernelVer ? v.kernel : 0;
            // The boxes show the second identity as Vid and this one as Pid: "Vid: E4A2 Pid:
            // 8150".
            c.m_nChipIdentity1 = 0x8150;
            c.m_nChipIdentity2 = 0xE4A2;
            const BYTE detail[5] = {0xAA, 0xBB, 0xCC, 0xDD, 0x0D};
            std::copy(std::begin(detail), std::end(detail), c.m_abyChipIdentity);
        };
        // The files' versions as the chip class would read them from the
        // two firmware files.
        chip->actions["ReadBinVersions"] = [this](CTestChip& c) {
            // Kept for the test of the length limit, which checks that the chip got the file's
            // real length.
            fw1LengthSeen = c.m_dwFw1FileLength;
            // Without a path the field is not touched, so it keeps whatever it held.
            if (!c.m_strFw1Path.empty()) c.m_nDev1FileVersion = fileVersion1;
            if (!c.m_strFw2Path.empty()) c.m_nDev2FileVersion = fileVersion2;
        };
    }
    // The folder goes before the base fixture is taken down, the reverse of SetUp.
    void TearDown() override {
        folder.reset();
        WorkerTest::TearDown();
    }

    // By default no result file is asked for; tests of the file pass 1.
    void UseDisplay(Display display, int saveResult = 0) {
        WorkerRequestFields fields;
        fields.showFwKernelVer = display.kernelFlag;
        fields.readVersionHexDisplay = display.hex;
        fields.saveResultFile = saveResult;
        SetWorkerRequestFields(fields);
    }

    // Runs the dialog with the main window's fields; the boxes shown.
    std::vector<ui::ScriptedServices::Call> RunRead(VersionReadFields wnd, int reads = 1) {
        // The dialog is gone on return, so the device mask that the run left is copied to
        // finalMask for the test to look at.
        CWorkerTestDlg dialog;
        dialog.m_versionRead.Set(wnd);
        Run(dialog, [reads](CWorkerTestDlg&) {
            // All reads are posted to the same worker in one go, so a later read finds the state
            // the earlier one left.
            for (int i = 0; i < reads; ++i) Post(WM_THREAD_READ_VERSION);
        }, Close::WhenIdle);
        finalMask = dialog.m_versionRead.Get().deviceMask;
        return services.Calls();
    }
    // This goes to the fixture's own services. A test that installs a script of its own has to
    // call Expect on that script instead.
    void ExpectBox(const std::wstring& text) { services.Expect(Box(text)); }

    // Only the length matters to these tests: the version comes from fileVersion1, not from the
    // bytes.
    std::wstring Fw1(DWORD length) { return folder->Write("fw1.bin", std::string(length, '\x5A')); }
    std::wstring Fw2() { return folder->Write("fw2.bin", std::string(8192, '\x5A')); }
    // A missing file gives "(none)", which keeps it apart from a file that is there but empty.
    std::string ResultFile(const std::string& name = "Cabraflux.txt") {
        return folder->Exists(name) ? folder->Read(name) : std::string("(none)");
    }

    std::optional<ProgramFolder> folder;
    std::deque<ChipVersion> passes;
    std::vector<int> slavesRead;
    // Packed as major and minor byte: 0x0A02 shows as A.2. Left at 0, an expected file version
    // shows as N/A.
    int fileVersion1 = 0;
    int fileVersion2 = 0;
    DWORD fw1LengthSeen = 0;
    // -1 until a run has ended, so it cannot be mistaken for the 0 that a read of both devices
    // leaves.
    int finalMask = -1;
};

// The failure flag decides two checks at once: the type of the box and the error code.
struct FormatCase {
    const char* name;
    Display display;
    ChipVersion chip;
    int mask;
    std::wstring text;
    bool failure;
};

TEST_F(KovVersion, OneDeviceLineFollowsTheKernelFlagTheHexDisplayAndTheChip) {
    // The chip's values stand in the order major, minor, kernel, running code, failure. The kernel
    // flag pads decimal numbers to two digits, so 3, 7, 5 gives 3.07T05, while hexadecimal stays
    // unpadded: 0x1A, 0x0B, 0x1B gives 1A.BT1B.
    const FormatCase cases[] = {
        {"kernel flag, hex, kernel", {1, 1}, {0x1A, 0x0B, 0x1B}, 1, L"Dev1 FW Version: 1A.BT1B", false},
        {"kernel flag, hex, no kernel", {1, 1}, {0x1A, 0x0B, 0}, 1, L"Dev1 FW Version: 1A.B", false},
        {"kernel flag, decimal, kernel", {1, 0}, {3, 7, 5}, 1, L"Dev1 FW Version: 3.07T05", false},
        {"kernel flag, decimal, no kernel", {1, 0}, {3, 7, 0}, 1, L"Dev1 FW Version: 3.07", false},
        {"hex without the kernel flag", {0, 1}, {0x1A, 0x0B, 5}, 1, L"Dev1 FW Version: 1A.B", false},
        {"decimal without the kernel flag", {0, 0}, {3, 7, 5}, 1, L"Dev1 FW Version: 3.7", false},
        {"the second device", {0, 1}, {0x1A, 0x0B}, 2, L"Dev2 FW Version: 1A.B", false},
        {"ROM code", {1, 1}, {3, 7, 5, 0}, 1, L"Dev1 FW Version is ROM code", false},
        {"ROM code of the second device", {0, 0}, {3, 7, 0, 0}, 2, L"Dev2 FW Version is ROM code", false},
        {"a failed read", {1, 1}, {3, 7, 5, 1, true}, 1, L"Dev1 FW Version: N/A", true},
        {"a failed read of the second device", {0, 0}, {3, 7, 0, 1, true}, 2, L"Dev2 FW Version: N/A", true},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own script, so its calls and pending boxes count from zero.
        ui::ScriptedServices script([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&script);
        // Cleared because the cases share the global code; otherwise a success could show the code
        // of a failure before it.
        g_dwErrorCode = 0;
        passes = {c.chip};
        UseDisplay(c.display);
        script.Expect(Box(c.text));
        CWorkerTestDlg dialog;
        VersionReadFields wnd;
        wnd.deviceMask = c.mask;
        dialog.m_versionRead.Set(wnd);
        Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_READ_VERSION); }, Close::WhenIdle);
        // The fixture's services go back in before the local script is destroyed, and before the
        // ASSERT below can leave the test; the global pointer would dangle otherwise.
        ui::SetModalServices(&services);
        EXPECT_EQ(script.Pending(), 0u);
        ASSERT_EQ(script.Calls().size(), 1u);
        EXPECT_EQ(script.Calls()[0].type, c.failure ? MB_ICONERROR : MB_OK);
        EXPECT_EQ(g_dwErrorCode.load(), c.failure ? 43077u : 0u);
        // A read of one device leaves its mask bit set, unlike a read of both, which ends with
        // mask 0.
        EXPECT_EQ(dialog.m_versionRead.Get().deviceMask, c.mask);
    }
}

TEST_F(KovVersion, BothDevicesShowOneBoxAfterTheSecondWithAnEmptyLineBetween) {
    UseDisplay({0, 1});
    passes = {{0x1A, 0x0B}, {0x1A, 0x0B}};
    fileVersion1 = 0x0A02;
    fileVersion2 = 0x0304;
    VersionReadFields wnd;
    // Bit 1 is the first device and bit 2 the second, so 3 asks for both in one request.
    wnd.deviceMask = 3;
    wnd.fw1Path = Fw1(8192);
    wnd.fw2Path = Fw2();
    wnd.dev2SlaveAddr = 0x44;
    wnd.dev2SubDevMode = 1;
    wnd.dev2SubDevRomAddr = 0xA0;
    wnd.dev2SubDevFlashAddr = 0xA2;
    // Dev1 in hexadecimal, Dev2 in decimal: the hex display without the
    // kernel flag does not reach the second device's line.
    ExpectBox(L"Dev1 FW Version: 1A.B\nDev1 Bin Version: A.2\n\nDev2 FW Version: 26.11\nDev2 Bin Version: 3.4");
    RunRead(wnd);
    EXPECT_EQ(services.Calls().size(), 1u);
    // Both bits are used up, and the text collected over the two passes is emptied once shown, so
    // the next read starts afresh.
    EXPECT_EQ(finalMask, 0);
    EXPECT_TRUE(chip->m_strVersionText.empty());
    // The second pass read the second device.
    EXPECT_EQ(slavesRead, (std::vector<int>{0xCC, 0x44}));
    // The chip is left with the second device's settings, copied from the dev2 fields of the
    // request.
    EXPECT_EQ(chip->m_dwSMBusDLMode, 1);
    EXPECT_EQ(chip->m_nSubDevRomAddr, 0xA0);
    EXPECT_EQ(chip->m_nSubDevFlashAddr, 0xA2);
}

// For both devices the kernel version is a third dotted part without padding: 3, 7, 5 gives 3.7.5,
// where a single device would show 3.07T05.
TEST_F(KovVersion, BothDevicesWithTheKernelFlagShowThreePartsEach) {
    UseDisplay({1, 0});
    passes = {{3, 7, 5}, {4, 8, 6}};
    VersionReadFields wnd;
    wnd.deviceMask = 3;
    ExpectBox(L"Dev1 FW Version: 3.7.5\n\nDev2 FW Version: 4.8.6");
    RunRead(wnd);
}

// The first failure neither shows a box of its own nor keeps the second device from being read;
// both end up in one error box.
TEST_F(KovVersion, BothDevicesFailingShowOneErrorBox) {
    passes = {{3, 7, 0, 1, true}, {3, 7, 0, 1, true}};
    VersionReadFields wnd;
    wnd.deviceMask = 3;
    wnd.showVidPid = 1;
    ExpectBox(L"Vid: N/A Pid: N/A\nDev1 FW Version: N/A\n\nDev2 FW Version: N/A");
    auto calls = RunRead(wnd);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, MB_ICONERROR);
    EXPECT_EQ(g_dwErrorCode.load(), 43077u);
    EXPECT_EQ(finalMask, 0);
}

TEST_F(KovVersion, AFirstFileOfMoreThan4096BytesExpectsItsVersion) {
    struct LengthCase {
        DWORD length;
        std::wstring text;
        UINT type;
    };
    // fileVersion1 is 0 in both cases. At 4096 bytes no file line is expected and the box is a
    // success; one byte more adds the line as N/A, which turns the box into an error.
    for (const LengthCase& c : {LengthCase{4096, L"Dev1 FW Version: 3.7", MB_OK},
                                LengthCase{4097, L"Dev1 FW Version: 3.7\nDev1 Bin Version: N/A", MB_ICONERROR}}) {
        ui::ScriptedServices script([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&script);
        script.Expect(Box(c.text));
        VersionReadFields wnd;
        wnd.deviceMask = 1;
        wnd.fw1Path = Fw1(c.length);
        CWorkerTestDlg dialog;
        dialog.m_versionRead.Set(wnd);
        Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_READ_VERSION); }, Close::WhenIdle);
        ui::SetModalServices(&services);
        ASSERT_EQ(script.Calls().size(), 1u) << c.length;
        EXPECT_EQ(script.Calls()[0].type, c.type) << c.length;
        EXPECT_EQ(fw1LengthSeen, c.length);
    }
}

TEST_F(KovVersion, AFailedReadTakesTheExpectationOfTheReadBefore) {
    // The order matters: the good read comes first and sets the expectation, then the failed one
    // still shows the file line although it got no version.
    passes = {{}, {3, 7, 0, 1, true}};
    VersionReadFields wnd;
    wnd.deviceMask = 1;
    wnd.fw1Path = Fw1(4097);
    services.Expect(Box(L"Dev1 FW Version: 3.7\nDev1 Bin Version: N/A"));
    services.Expect(Box(L"Dev1 FW Version: N/A\nDev1 Bin Version: N/A"));
    RunRead(wnd, 2);
}

TEST_F(KovVersion, TheResultFileHoldsTheVersionLinesAndTheVidLineOnlyAfterAFailure) {
    struct ResultCase {
        const char* name;
        std::deque<ChipVersion> passes;
        int mask;
        std::wstring box;
        std::string file;
    };
    // The file has "\r\n" where the box has "\n", and the blank line between two devices is kept.
    // The Vid line is in every box here, but in the file only for the failure.
    const ResultCase cases[] = {
        {"success", {{}}, 1, L"Vid: E4A2 Pid: 8150\nDev1 FW Version: 3.7", "Dev1 FW Version: 3.7"},
        {"failure", {{3, 7, 0, 1, true}}, 1, L"Vid: N/A Pid: N/A\nDev1 FW Version: N/A",
         "Vid: N/A Pid: N/A\r\nDev1 FW Version: N/A"},
        {"both devices", {{}, {4, 8}}, 3, L"Vid: E4A2 Pid: 8150\nDev1 FW Version: 3.7\n\nDev2 FW Version: 4.8",
         "Dev1 FW Version: 3.7\r\n\r\nDev2 FW Version: 4.8"},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ScriptedServices script([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&script);
        script.Expect(Box(c.box));
        passes = c.passes;
        UseDisplay({}, 1);
        VersionReadFields wnd;
        wnd.deviceMask = c.mask;
        wnd.showVidPid = 1;
        CWorkerTestDlg dialog;
        dialog.m_versionRead.Set(wnd);
        Run(dialog, [](CWorkerTestDlg&) { Post(WM_THREAD_READ_VERSION); }, Close::WhenIdle);
        ui::SetModalServices(&services);
        EXPECT_EQ(script.Pending(), 0u);
        // All cases write the same file name in one folder, so the exact comparison also shows
        // that a new result replaces the old one.
        EXPECT_EQ(ResultFile(), c.file);
    }
}

TEST_F(KovVersion, TheResultFileIsNamedInTheSettingsAndWrittenOnlyWhenAskedFor) {
    g_pConfigIni = new CIniFile;
    g_pConfigIni->SetValue("Cabraflux Config", "Result File", "versions.txt");
    VersionReadFields wnd;
    wnd.deviceMask = 1;
    ExpectBox(L"Dev1 FW Version: 3.7");
    RunRead(wnd);
    // No result was asked for, so the name in the settings alone makes no file.
    EXPECT_EQ(ResultFile("versions.txt"), "(none)");

    UseDisplay({}, 1);
    ExpectBox(L"Dev1 FW Version: 3.7");
    RunRead(wnd);
    EXPECT_EQ(ResultFile("versions.txt"), "Dev1 FW Version: 3.7");
    // The name from the settings is used instead of the default one, not besides it.
    EXPECT_EQ(ResultFile(), "(none)");
}

// The folder in the configured name does not exist, so the file cannot be opened. The read goes on
// all the same and shows its version in a second box.
TEST_F(KovVersion, AResultFileThatCannotBeMadeIsSaidSoBeforeTheVersion) {
    g_pConfigIni = new CIniFile;
    g_pConfigIni->SetValue("Cabraflux Config", "Result File", "no such folder/versions.txt");
    UseDisplay({}, 1);
    VersionReadFields wnd;
    wnd.deviceMask = 1;
    ExpectBox(L"Cannot write version log file\n");
    ExpectBox(L"Dev1 FW Version: 3.7");
    RunRead(wnd);
}

TEST_F(KovVersion, OverCcTheStatusDetailEndsInTen) {
    struct DetailCase {
        int bus;
        int detail;
        std::wstring text;
    };
    // The detail needs both the CC bus and the flag. It lists major and minor, the first four
    // identity bytes, then 0xE4A2 and 0x8150 low byte first, the fifth identity byte and a closing
    // 10, four to a line.
    const DetailCase cases[] = {
        {CC, 1, L"Dev1 FW Version: 3.7\n03  07  aa  bb\ncc  dd  a2  e4\n50  81  0d  10"},
        {CC, 0, L"Dev1 FW Version: 3.7"},
        {SM, 1, L"Dev1 FW Version: 3.7"},
    };
    for (const DetailCase& c : cases) {
        g_nBusType = c.bus;
        ExpectBox(c.text);
        VersionReadFields wnd;
        wnd.deviceMask = 1;
        wnd.showIcStatusDetail = c.detail;
        RunRead(wnd);
    }
}

TEST_F(KovVersion, AnNAInTheTextMakesItAFailure) {
    VersionReadFields wnd;
    wnd.deviceMask = 2;
    wnd.fw1Path = Fw1(8192);
    wnd.fw2Path = Fw2();
    // The chip read itself succeeds with 3.7; the file version of 0 alone brings the N/A, the
    // error box and the error code.
    fileVersion2 = 0;
    // The second file's version is expected by the length of the first.
    ExpectBox(L"Dev2 FW Version: 3.7\nDev2 Bin Version: N/A");
    auto calls = RunRead(wnd);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, MB_ICONERROR);
    EXPECT_EQ(g_dwErrorCode.load(), 43077u);
}

}  // namespace
}  // namespace workertest
