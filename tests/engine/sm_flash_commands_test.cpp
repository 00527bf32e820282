// The flash class's command-line operations on the bench: what they print
// (as the console renders it), the exit code they leave and what the chip
// received and holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/console_print.h"
#include "config/shell_globals.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/security.h"
#include "engine/dev_cmd_dispatch.h"
#include "tests/engine/engine_bench.h"

namespace {

using Bytes = std::vector<BYTE>;

class SmCommands : public EngineBenchTest {
protected:
    void SetUp() override {
        EngineBenchTest::SetUp();
        // The sink captures this and appends to a member, so TearDown has to remove it before the
        // fixture goes. It is in place before the console is attached, and g_hConsole is fetched
        // only after that.
        platform::Console::SetSinkForTesting([this](const std::string& bytes) { console += bytes; }, false);
        AttachConsole(ATTACH_PARENT_PROCESS);
        g_hConsole = GetStdHandle(STD_OUTPUT_HANDLE);
        g_bConsoleOutput = 1;
        g_coordConsoleSaved = {0, 0};
        platform::ClearShutdownRequests();
    }
    // Undoes the global state that SetUp installed before the base class takes down its own.
    // Shutdown requests are cleared here as well as in SetUp, because the platform keeps them and
    // not the fixture.
    void TearDown() override {
        g_hConsole = INVALID_HANDLE_VALUE;
        g_coordConsoleSaved = {0, 0};
        FreeConsole();
        platform::Console::SetSinkForTesting(nullptr, false);
        platform::ClearShutdownRequests();
        g_bSimpleLog = 0;
        EngineBenchTest::TearDown();
    }
    CFlashInfo& Object(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        return dynamic_cast<CFlashInfo&>(*SmObject(0, values));
    }
    bool Printed(const std::string& text) const { return console.find(text) != std::string::npos; }
    static std::size_t FlashChanges() {
        std::size_t n = 0;
        // Only blocks that start with one of these five codes count as changes; other writes to
        // the chip are passed over. The empty check comes first because an empty block has no w[0]
        // to read.
        for (const Bytes& w : Pd()->Trace().BytesOf("write"))
            if (!w.empty() && (w[0] == 0x03 || w[0] == 0x04 || w[0] == 0x06 || w[0] == 0x13 || w[0] == 0x14)) ++n;
        return n;
    }

    std::string console;
    const Bytes image = sim::MakeStampedImage(0x8000, 5);
};

TEST_F(SmCommands, AnUpdateOfABlankChipLoadsWritesAndExitsZero) {
    StartBench(HubBench());
    CFlashInfo& flash = Object();
    // A value left from before shows that a successful update sets the code to 0 itself.
    g_dwErrorCode = 12345;
    EXPECT_EQ(flash.UpdateSmCmd(program.Write("fw.bin", image)), 1);
    EXPECT_EQ(g_dwErrorCode, 0u);
    EXPECT_TRUE(Printed("Load firmware binary file success.\r\n"));
    EXPECT_TRUE(Printed("Update flash code complete 100%."));
    EXPECT_TRUE(Printed("Update flash success Return Code:0."));
    EXPECT_TRUE(Pd()->FlashCodeRunning());
}

// Each run of a repeated update starts after the chip has restarted from
// the previous run's reset to flash code: three whole updates, each with
// its erase and every page, and the chip runs the image.
TEST_F(SmCommands, ARepeatedUpdateRunsWholeEachTime) {
    StartBench(HubBench());
    CFlashInfo& flash = Object();
    flash.m_nRepeatCount = 3;
    const std::wstring path = program.Write("fw.bin", image);
    // The command is given no object, yet the repeat count of 3 set above takes effect, so it
    // works on that same object.
    EXPECT_EQ(ExecuteDevCmd('X', path), 1);
    EXPECT_EQ(g_dwErrorCode, 0u) << console;
    std::size_t successes = 0;
    for (auto at = console.find("Update flash success Return Code:0."); at != std::string::npos;
         at = console.find("Update flash success Return Code:0.", at + 1))
        ++successes;
    EXPECT_EQ(successes, 3u) << console;
    std::size_t erases = 0, writtenBytes = 0;
    // The first byte tells the writes apart: 0x03 counts as an erase, 0x04 and 0x06 as page data
    // behind four leading bytes, so a block of 36 bytes adds 32. Blocks of four bytes or fewer add
    // nothing, which also keeps the unsigned subtraction from wrapping. Three runs need at least 3
    // * 32768 = 98304 bytes.
    for (const Bytes& w : Pd()->Trace().BytesOf("write")) {
        if (w.empty()) continue;
        if (w[0] == 0x03) ++erases;
        if ((w[0] == 0x04 || w[0] == 0x06) && w.size() > 4) writtenBytes += w.size() - 4;
    }
    EXPECT_EQ(erases, 3u);
    EXPECT_GE(writtenBytes, 3 * image.size()) << "every run writes the whole image";
    Bytes held(image.size());
    Pd()->Flash(static_cast<BYTE>(flash.FlashType)).Read(0, held);
    EXPECT_EQ(held, image) << "the flash of the object's flash type";
    EXPECT_TRUE(Pd()->FlashCodeRunning());
}

TEST_F(SmCommands, AnUpdateRefusesAChipThatHoldsFirmwareAndBadFiles) {
    struct Case {
        const char* name;
        bool used;            // the chip holds firmware
        std::string file;     // "" a missing file
        DWORD exitCode;
        const char* line;
    };
    // The exit codes are -1 and -2 as DWORDs, 0xFFFFFFFF and 0xFFFFFFFE, while the console says
    // 255 for each. A missing file fails in loading; the cut one fails only in the update, hence
    // its own code.
    const Case cases[] = {
        {"holds firmware", true, "full", static_cast<DWORD>(-1), "FW has been updated, please reset IC!!!Return code 255"},
        {"missing file", false, "", static_cast<DWORD>(-1), "Load firmware binary file fail Return code 255."},
        {"file cut to 1000 bytes", false, "cut", static_cast<DWORD>(-2), "Update firmware failed Return code 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartBench(HubBench());
        if (c.used) {
            const BYTE word[2] = {0x00, 0x00};
            // Two zero bytes at 0x7EF0 are enough for the chip to count as holding firmware. Both
            // flash types get them, so the case does not depend on which one the object uses.
            for (BYTE type : {BYTE{0}, BYTE{1}}) Pd()->Flash(type).Write(0x7EF0, word);
        }
        CFlashInfo& flash = Object();
        std::wstring path = program.Wide("missing.bin");
        if (c.file == "full") path = program.Write("fw.bin", image);
        if (c.file == "cut") path = program.Write("cut.bin", Bytes(image.begin(), image.begin() + 1000));
        console.clear();
        EXPECT_EQ(flash.UpdateSmCmd(path), 0);
        EXPECT_EQ(g_dwErrorCode, c.exitCode);
        EXPECT_TRUE(Printed(c.line)) << console;
        EXPECT_EQ(FlashChanges(), 0u);
        sim::StopBench();
    }
}

TEST_F(SmCommands, AReadWritesTheFileOnlyWhereItCan) {
    StartBench(HubBench());
    UseChipType({});
    // 32768 is the length of image, so the file read back can be compared whole. The value is set
    // before Create because the constructor takes settings from the chip type.
    g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", "32768");
    CFlashInfo* flash = dynamic_cast<CFlashInfo*>(Create(FLASH, SM));
    for (BYTE type : {BYTE{0}, BYTE{1}}) Pd()->Flash(type).Write(0, image);
    // No step of the test makes out/dump, so the read has to make the missing folders itself.
    EXPECT_EQ(flash->ReadSmCmd(program.Wide("out/dump/read.bin")), 1);
    EXPECT_EQ(program.Read("out/dump/read.bin"), std::string(image.begin(), image.end()));
    EXPECT_TRUE(Printed("Read flash success to "));

    program.MakeFolder("locked");
    program.SetMode("locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    console.clear();
    g_dwErrorCode = 0;
    EXPECT_EQ(flash->ReadSmCmd(program.Wide("locked/read.bin")), 0);
    EXPECT_EQ(g_dwErrorCode, 41704u);
    EXPECT_TRUE(Printed("Read Flash Fail Return code 255!"));
    EXPECT_FALSE(Printed("success"));
}

TEST_F(SmCommands, VersionsOfTheChipAndOfAFile) {
    StartBench(HubBench(R"(, "version": "0213", "chipId": "8159")"));
    PdInFlashCode();
    CFlashInfo& flash = Object();
    g_dwErrorCode = 0;
    EXPECT_EQ(flash.ReadVersionSmCmd(), 1);
    // 0x0213 prints as 2.19, since each byte is shown as a decimal number and 0x13 is 19. The line
    // is accepted with its line breaks or without them.
    EXPECT_TRUE(Printed("Current FwVersion is (2.19)!\nReturn code:0\n") ||
                Printed("Current FwVersion is (2.19)!Return code:0"))
        << console;

    // Chip 0x8159 keeps its file version at 0x7DB9.
    Bytes file(0x10000, 0);
    file[0x7DB9] = 0x03;
    file[0x7DBA] = 0x04;
    console.clear();
    EXPECT_EQ(flash.ReadBinVersionSmCmd(program.Write("bin.bin", file)), 1);
    EXPECT_TRUE(Printed("Read Bin Version is (3.4)!")) << console;
    // A word of 0 counts as no version, so the command fails with 43077 although the file is long
    // enough and can be read.
    file[0x7DB9] = file[0x7DBA] = 0;
    console.clear();
    EXPECT_EQ(flash.ReadBinVersionSmCmd(program.Write("zero.bin", file)), 0);
    EXPECT_EQ(g_dwErrorCode, 43077u);
    EXPECT_TRUE(Printed("Read Bin Version is N/A!")) << console;

    // A mismatch is told on the console only.
    for (auto [high, low, line] : {std::tuple{BYTE{2}, BYTE{0x13}, "The Version of flash is match with bin file"},
                                   std::tuple{BYTE{2}, BYTE{0x14}, "The Version of flash is not match with bin file"}}) {
        Bytes fw = image;
        // The chip reports 0x0213, so a low byte of 0x13 matches and 0x14 does not. The word
        // compared lies at 0x7EF9 here, although ReadBinVersionSmCmd takes it from 0x7DB9 for the
        // same chip.
        fw[0x7EF9] = high;
        fw[0x7EFA] = low;
        console.clear();
        g_dwErrorCode = 0;
        EXPECT_EQ(flash.CheckVersionSmCmd(program.Write("k.bin", fw)), 1);
        EXPECT_TRUE(Printed(line)) << console;
        EXPECT_EQ(g_dwErrorCode, 0u);
    }
    // A file too short to hold the word is not loaded.
    console.clear();
    // 0x7EFA bytes end at offset 0x7EF9, so the high byte is there and the low byte is missing.
    EXPECT_EQ(flash.CheckVersionSmCmd(program.Write("short.bin", Bytes(0x7EFA, 0))), 0);
    EXPECT_TRUE(Printed("Load firmware binary file fail."));
}

TEST_F(SmCommands, ResetToFlashStatusAndReconnectSetTheirCodes) {
    StartBench(HubBench());
    PdInFlashCode();
    const BYTE toRom[3] = {0xA2, 0xE4, 0x01};
    // The block holds the vendor id E4A2, low byte first, and then 01. It puts the chip in ROM
    // code so that the reset has something to change, and the sleep gives it time to switch.
    Pd()->WriteBlock(0x02, toRom);
    Sleep(200);
    CFlashInfo& flash = Object();
    EXPECT_EQ(flash.ResetToFlashSmCmd(), 1);
    EXPECT_TRUE(Printed("Open Device Success\nEnable Slave Success\nReset to Flash Success,Wait for 5 second\n"))
        << console;
    EXPECT_TRUE(Pd()->FlashCodeRunning());

    g_dwErrorCode = 0;
    EXPECT_EQ(flash.GetStatusSmCmd(), 0);
    EXPECT_EQ(g_dwErrorCode, 41500u);
    EXPECT_TRUE(Printed("Current Status is Unknown!"));

    // No PCH I2C controller on this bench takes the reconnect.
    g_dwErrorCode = 0;
    EXPECT_EQ(flash.SetReconnectSmCmd(), 0);
    EXPECT_EQ(g_dwErrorCode, 41515u);
    EXPECT_TRUE(Printed("Set Reconnect fail.\r\n"));
    sim::StopBench();

    std::string elsewhere = HubBench();
    // Moves the chip from address CC to CE, so nothing answers where the object looks and the open
    // fails with 41511. The length 4 counts the quotes, and only the first match is changed.
    elsewhere.replace(elsewhere.find("\"CC\""), 4, "\"CE\"");
    StartBench(elsewhere);
    console.clear();
    g_dwErrorCode = 0;
    EXPECT_EQ(Object().ResetToFlashSmCmd(), 0);
    EXPECT_EQ(g_dwErrorCode, 41511u);
    EXPECT_TRUE(Printed("Open Device Fail!!\n"));
}

TEST_F(SmCommands, TheIcInformationGoesToTheConsoleAndItsLog) {
    StartBench(HubBench(R"(, "version": "0105", "chipId": "8153")"));
    PdInFlashCode();
    CFlashInfo& flash = Object();
    EXPECT_EQ(flash.WriteIcInfoSmCmd(), 1);
    EXPECT_EQ(program.Read("KDRACheck.log"), "[IC INFO]\r\nVID=E4A2\r\nPID=8153\r\nVersion=1.5");
    sim::StopBench();
}

TEST_F(SmCommands, AShutdownIsRecordedAfterTheHostIsReleased) {
    StartBench(HubBench());
    EXPECT_EQ(Object().ShutdownSmCmd(), 1);
    EXPECT_EQ(platform::ShutdownRequests().size(), 1u);
}

TEST_F(SmCommands, AShutdownTheMachineRefusesFailsWithItsReason) {
    std::string bench = HubBench();
    // Position 1 is just behind the opening brace, so the machine key becomes the first one; its
    // trailing comma joins it to the keys that follow.
    bench.insert(1, R"("machine": {"shutdownPrivilege": false}, )");
    StartBench(bench);
    // A process of its own, whose token has never had the privilege enabled.
    std::unique_ptr<platform::Process> process = sim::Bench::Current()->NewProcess();
    // The scope is declared after the process and so ends before it, which keeps the process alive
    // for as long as the test runs inside it. The 1314 expected below is the Windows code for a
    // privilege not held.
    platform::ScopedProcess in(*process);
    g_dwErrorCode = 0;
    EXPECT_EQ(Object().ShutdownSmCmd(), 0);
    EXPECT_EQ(g_dwErrorCode, 1314u);
    EXPECT_TRUE(platform::ShutdownRequests().empty());
}

}  // namespace
