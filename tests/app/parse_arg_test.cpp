// The option parser: which command a line runs, with which operands, and
// what a refused line prints and leaves as exit code.
#include "app/parse_arg.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "platform/utf.h"

namespace {

using Args = std::vector<std::wstring>;

// What a line should leave in the record, the global error code and the console. The defaults
// describe an accepted line without operands, so a test names only what differs. The designated
// initializers have to keep the order of the members.
struct Expected {
    int result = 1;
    char letter = kNoCommand;
    int busType = 0;
    std::wstring slave = L"";
    std::wstring file = L"";  // "@" stands for the program folder
    // A line without -f leaves flash type 1.
    int flashType = 1;
    int shutdown = 0;
    std::wstring verHex = L"";
    int ver1 = 0, ver2 = 0, ver3 = 0;
    int hasVersion = 0;
    // Compared for accepted lines too, which thereby have to leave the code at 0 and print
    // nothing.
    DWORD code = 0;
    std::string console = "";
};

// The checks run in a folder with real files, because -x, -b and -k refuse a path that does not
// exist.
class Parser : public CommandLineTest {
protected:
    // The names hold blanks and option text on purpose, to show that the parser does not search
    // inside an operand.
    void SetUp() override {
        CommandLineTest::SetUp();
        folder.Write("fw.bin", "x");
        folder.Write("a b.bin", "x");
        folder.Write("my -e fw.bin", "x");
        folder.MakeFolder("dir -c x");
        folder.Write("dir -c x/fw.bin", "x");
    }

    // Parses one line into a fresh record and compares every field, so an operand that lands in
    // the wrong field is noticed as well.
    void Check(const Args& args, const Expected& e) {
        std::wstring line;
        // Brackets around each argument keep "a b.bin" apart from "a" and "b.bin" in a failure
        // message.
        for (const auto& a : args) line += L"[" + a + L"]";
        SCOPED_TRACE(platform::WideToUtf8(line));
        CParseArg record;
        // The code is global; without this a refused line would spoil the check of the next one.
        g_dwErrorCode = 0;
        EXPECT_EQ(record.ParseArg(args), e.result);
        EXPECT_EQ(record.m_cCommand, e.letter);
        EXPECT_EQ(record.m_byBusType, e.busType);
        EXPECT_EQ(record.m_strSlaveAddr, e.slave);
        EXPECT_EQ(record.m_strFilePath, e.file == L"@" ? folder.Wide("") + L"/" : e.file);
        EXPECT_EQ(record.m_byFlashType, e.flashType);
        EXPECT_EQ(record.m_bShutdown, e.shutdown);
        EXPECT_EQ(record.m_strVerHex, e.verHex);
        EXPECT_EQ(record.m_byVer1, e.ver1);
        EXPECT_EQ(record.m_byVer2, e.ver2);
        EXPECT_EQ(record.m_byVer3, e.ver3);
        EXPECT_EQ(record.m_bHasVersion, e.hasVersion);
        EXPECT_EQ(g_dwErrorCode, e.code);
        // Checks that follow one another expect only their own text here, so the console text must
        // not pile up from line to line.
        EXPECT_EQ(Console(), e.console);
    }
};

TEST_F(Parser, CommandsAndTheirOperands) {
    const std::wstring fw = folder.Wide("fw.bin");
    // The option is typed in lower case and the command letter is stored in upper case; the slave
    // address stays as typed.
    Check({L"-v", L"-t", L"0", L"0xcc"}, {.letter = 'V', .slave = L"0xcc"});
    Check({L"-x", L"-f", L"0", L"-t", L"0", L"0xCC", fw}, {.letter = 'X', .slave = L"0xCC", .file = fw, .flashType = 0});
    // Between the type and the slave address, -s only asks for a shutdown after the write. Alone
    // on the line it is the command 'S', as at the end of this test.
    Check({L"-x", L"-t", L"0", L"-s", L"0xCC", L"fw.bin"}, {.letter = 'X', .slave = L"0xCC", .file = L"fw.bin", .shutdown = 1});
    // Bus type 1 names no slave: the rest of the line is the path.
    Check({L"-x", L"-t", L"1", L"a", L"b.bin"}, {.letter = 'X', .busType = 1, .file = L"a b.bin"});
    // The type is kept in a byte: 260 - 256 = 4, and the slave address is then read as for type 4.
    Check({L"-x", L"-t", L"260", L"0xCC", L"fw.bin"}, {.letter = 'X', .busType = 4, .slave = L"0xCC", .file = L"fw.bin"});
    // The file version command accepts a line with neither slave address nor file; both stay
    // empty.
    Check({L"-b", L"-t", L"0"}, {.letter = 'B'});
    Check({L"-b", L"-t", L"0", L"0xCC", L"fw.bin"}, {.letter = 'B', .slave = L"0xCC", .file = L"fw.bin"});
    // Type 2 names no slave either, so the operand goes to the path.
    Check({L"-b", L"-t", L"2", L"fw.bin"}, {.letter = 'B', .busType = 2, .file = L"fw.bin"});
    Check({L"-k", L"-t", L"0", L"0xCC", L"fw.bin"}, {.letter = 'K', .slave = L"0xCC", .file = L"fw.bin"});
    // The address is kept as text, so a missing 0x is accepted here.
    Check({L"-e", L"-f", L"0", L"-t", L"0", L"CC"}, {.letter = 'E', .slave = L"CC", .flashType = 0});
    // SetUp makes no read.bin: the file is the target of the read and need not exist.
    Check({L"-r", L"-t", L"0", L"0xCC", L"read.bin"}, {.letter = 'R', .slave = L"0xCC", .file = L"read.bin"});
    // Read names its slave on every bus type, as the option always did.
    Check({L"-r", L"-t", L"1", L"read.bin"}, {.letter = 'R', .busType = 1, .slave = L"read.bin"});
    Check({L"-p", L"-t", L"3", L"0xCC"}, {.letter = 'P', .busType = 3, .slave = L"0xCC"});
    // Without -t the bus type stays at 0.
    Check({L"-i", L"0xCC", L"fw.bin"}, {.letter = 'I', .slave = L"0xCC", .file = L"fw.bin"});
    Check({L"-reset", L"0xCC"}, {.letter = 'T', .slave = L"0xCC"});
    // This command sets bus type 5 by itself, without -t.
    Check({L"-n", L"0xCC"}, {.letter = 'N', .busType = 5, .slave = L"0xCC"});
    // The path does not exist and is accepted all the same; the "-x" in it is part of a folder
    // name and does not change the command.
    Check({L"-c", L"/Some Path/-x/fw.bin"}, {.letter = 'C', .file = L"/Some Path/-x/fw.bin"});
    Check({L"-u", L"Fw.Bin"}, {.letter = 'U', .file = L"Fw.Bin"});
    Check({L"-?"}, {.letter = 'H'});
    // No settings are loaded here, and the flash type becomes 0 rather than the usual 1. With
    // settings it is taken from there.
    Check({L"-s"}, {.letter = 'S', .flashType = 0});
}

TEST_F(Parser, TheVersionOperand) {
    // A dotted operand is split into its three numbers, and the hexadecimal text becomes "0x0".
    Check({L"-v", L"-t", L"5", L"-m", L"0.21.3", L"0xCC"},
          {.letter = 'V', .busType = 5, .slave = L"0xCC", .verHex = L"0x0", .ver1 = 0, .ver2 = 21, .ver3 = 3, .hasVersion = 1});
    // Without dots the operand stays as text and the three numbers stay 0; hasVersion is set in
    // both forms.
    Check({L"-v", L"-t", L"5", L"-m", L"100000002", L"0xCC"},
          {.letter = 'V', .busType = 5, .slave = L"0xCC", .verHex = L"100000002", .hasVersion = 1});
    Check({L"-n", L"-m", L"128.0.1", L"0xCC"},
          {.letter = 'N', .busType = 5, .slave = L"0xCC", .verHex = L"0x0", .ver1 = 128, .ver2 = 0, .ver3 = 1, .hasVersion = 1});
    // -x takes the dotted form only for a location starting at bus 128.
    Check({L"-x", L"-t", L"0", L"-m", L"1.2", L"0xCC", L"fw.bin"},
          {.letter = 'X', .slave = L"0xCC", .file = L"fw.bin", .verHex = L"1.2", .hasVersion = 1});
    // The first part is 128, so -x splits it into 128, 31 and 2. The "1.2" before stays text,
    // while -v above splits even 0.21.3.
    Check({L"-x", L"-t", L"5", L"-m", L"128.31.2", L"0xCC", L"fw.bin"},
          {.letter = 'X', .busType = 5, .slave = L"0xCC", .file = L"fw.bin", .verHex = L"0x0", .ver1 = 128, .ver2 = 31,
           .ver3 = 2, .hasVersion = 1});
}

TEST_F(Parser, OptionsCountOnlyAsWholeArguments) {
    // An operand holding option text is an operand.
    Check({L"-x", L"-t", L"0", L"0xCC", L"my -e fw.bin"}, {.letter = 'X', .slave = L"0xCC", .file = L"my -e fw.bin"});
    // The file exists in a folder of that name, so the line passes the path check only if the name
    // reaches it in one piece.
    Check({L"-x", L"-t", L"0", L"0xCC", L"dir -c x/fw.bin"}, {.letter = 'X', .slave = L"0xCC", .file = L"dir -c x/fw.bin"});
    // The same words given apart choose the command.
    Check({L"-x", L"-t", L"0", L"0xCC", L"my", L"-e", L"fw.bin"}, {.letter = 'E'});
    // The lone -c wins over the -x before it and takes only what follows, so the slave address and
    // the words before it are dropped.
    Check({L"-x", L"-t", L"0", L"0xCC", L"dir", L"-c", L"x/fw.bin"}, {.letter = 'C', .file = L"x/fw.bin"});
    // A word that merely starts like an option is none.
    Check({L"-status"}, {.result = 0});
    // "-sm" is neither -s nor any other command. Such a line is turned down without a command
    // letter, an error code or any output.
    Check({L"-sm", L"-t", L"0"}, {.result = 0});
    Check({L"-V5"}, {.result = 0});
    Check({L"fw-?"}, {.result = 0});
    Check({L"-silentx"}, {.result = 0});
    // The text counts as the slave address; only a lone "-?" asks for the usage.
    Check({L"-v", L"-t", L"0", L"x-?"}, {.letter = 'V', .slave = L"x-?"});
    // An empty line is turned down just as quietly.
    Check({}, {.result = 0});
}

TEST_F(Parser, SlashesStartOptionsButNeverPaths) {
    const std::wstring fw = folder.Wide("fw.bin");
    // A slash works like a dash before a whole option, while the full path at the end stays an
    // operand.
    Check({L"/x", L"/t", L"0", L"0xCC", fw}, {.letter = 'X', .slave = L"0xCC", .file = fw});
    // The option letters count in either case, for the command as well as for the type.
    Check({L"/V", L"/T", L"0", L"0xcc"}, {.letter = 'V', .slave = L"0xcc"});
    // "/c" inside a path is no option.
    Check({L"-x", L"-t", L"0", L"0xCC", folder.Wide("dir -c x/fw.bin")},
          {.letter = 'X', .slave = L"0xCC", .file = folder.Wide("dir -c x/fw.bin")});
}

TEST_F(Parser, RefusedLinesPrintTheirErrorAndSetTheirCode) {
    // Letter, slave address and path are stored before the path is checked, so a refused record
    // still holds them. The line "Return code:255" comes only with -x; -b and -k print just the
    // error.
    Check({L"-x", L"-t", L"0", L"0xCC", L"missing.bin"},
          {.result = 0, .letter = 'X', .slave = L"0xCC", .file = L"missing.bin", .code = 41907,
           .console = "Invalid Firmware File path\r\nReturn code:255\n"});
    Check({L"-b", L"-t", L"0", L"0xCC", L"missing.bin"},
          {.result = 0, .letter = 'B', .slave = L"0xCC", .file = L"missing.bin", .code = 41907,
           .console = "Invalid Firmware File path\r\n"});
    Check({L"-k", L"-t", L"0", L"0xCC", L"nothere.bin"},
          {.result = 0, .letter = 'K', .slave = L"0xCC", .file = L"nothere.bin", .code = 41907,
           .console = "Invalid Firmware File path\r\n"});
    // Without -t the line is refused before any operand is stored, so only the letter is set and
    // the code is 41500 instead of 41907.
    Check({L"-k", L"0xCC", L"fw.bin"}, {.result = 0, .letter = 'K', .code = 41500, .console = "Invalid parameters.\r\n"});
    Check({L"-x", L"0xCC", L"fw.bin"},
          {.result = 0, .letter = 'X', .code = 41500, .console = "Invalid parameters.\r\nReturn code:255\n"});
    // The quiet switch takes the text before it away, "-t" included.
    Check({L"-x", L"-t", L"0", L"-q", L"0xCC", L"fw.bin"},
          {.result = 0, .letter = 'X', .code = 41500, .console = "Invalid parameters.\r\nReturn code:255\n"});
    // The sub-device update needs -m before its operands; without it they are not read.
    Check({L"-update", L"0xCC", L"0xD6", L"fw.bin"},
          {.result = 0, .letter = 'M', .code = 41500, .console = "Invalid parameters.\r\n"});

    // The simple log puts "1" on a line before the error text. The switch is global and stays on,
    // so this check comes after the others.
    g_bSimpleLog = 1;
    Check({L"-x", L"-t", L"0", L"0xCC", L"missing.bin"},
          {.result = 0, .letter = 'X', .slave = L"0xCC", .file = L"missing.bin", .code = 41907,
           .console = "1\nInvalid Firmware File path\r\nReturn code:255\n"});
}

// Here -m brings the operands and not a version: slave address, second address, then the file. The
// second address has no member in Expected, so the record is checked by hand.
TEST_F(Parser, TheSubDeviceUpdateTakesItsOperandsAfterM) {
    CParseArg record;
    EXPECT_EQ(record.ParseArg(Args{L"-update", L"-m", L"0XCC", L"0XD6", L"fw.bin"}), 1);
    EXPECT_EQ(record.m_cCommand, 'M');
    EXPECT_EQ(record.m_strSlaveAddr, L"0XCC");
    EXPECT_EQ(record.m_strUpdateArg, L"0XD6");
    EXPECT_EQ(record.m_strFilePath, L"fw.bin");
}

TEST_F(Parser, SilentAndShutDownTakeTheirTargetFromTheSettings) {
    // With these settings -s needs no operands: bus type, slave address and flash type are read
    // from here.
    UseConfig("[Cabraflux Config]\nBus Type=4\nSlave Addr=0xd6\nFlash Type=1\n");
    CParseArg shutdown;
    EXPECT_EQ(shutdown.ParseArg(Args{L"-s"}), 1);
    EXPECT_EQ(shutdown.m_cCommand, 'S');
    EXPECT_EQ(shutdown.m_byBusType, 4);
    EXPECT_EQ(shutdown.m_strSlaveAddr, L"0xd6");
    EXPECT_EQ(shutdown.m_byFlashType, 1);

    // The only "*.bin" of the program folder, names compared ignoring case.
    CParseArg none;
    // The three files that SetUp put directly into the folder have to go. The one in the subfolder
    // stays, which shows that the search does not go down into folders.
    std::filesystem::remove(folder.Host("fw.bin"));
    std::filesystem::remove(folder.Host("a b.bin"));
    std::filesystem::remove(folder.Host("my -e fw.bin"));
    // No file to write: the line is refused with code 2 and, being silent, prints nothing.
    EXPECT_EQ(none.ParseArg(Args{L"-silent"}), 0);
    EXPECT_EQ(g_dwErrorCode, 2u);
    EXPECT_EQ(Console(), "");

    folder.Write("Only.BIN", "x");
    CParseArg one;
    // The 2 from the refusal above is cleared, so that the last check of this test cannot pass on
    // a leftover.
    g_dwErrorCode = 0;
    EXPECT_EQ(one.ParseArg(Args{L"-silent", L"-forcerestart"}), 1);
    EXPECT_EQ(one.m_cCommand, 'W');
    EXPECT_EQ(one.m_bSilent, 1);
    EXPECT_EQ(one.m_bForceRestart, 1);
    EXPECT_EQ(one.m_byBusType, 4);
    // The name is found in spite of its upper-case ending and kept as it is spelled on disk.
    EXPECT_EQ(one.m_strFilePath, folder.Wide("Only.BIN"));

    // With two files there is no telling which one to write, so the line is refused with the same
    // code as with none.
    folder.Write("second.bin", "x");
    CParseArg two;
    EXPECT_EQ(two.ParseArg(Args{L"-silent"}), 0);
    EXPECT_EQ(g_dwErrorCode, 2u);
}

TEST_F(Parser, QuietNeedsItsOwnWordWithABlankBehind) {
    // The word counts at the start or in the middle of the line, with a dash or a slash and in
    // either case.
    EXPECT_TRUE(IsQuietArg({L"-q", L"-v", L"-t", L"0", L"0xCC"}));
    EXPECT_TRUE(IsQuietArg({L"-v", L"/Q", L"-t", L"0"}));
    // As the last argument it has no blank behind it and does not count.
    EXPECT_FALSE(IsQuietArg({L"-v", L"-t", L"0", L"0xCC", L"-q"}));
    EXPECT_FALSE(IsQuietArg({L"-x", L"-t", L"0", L"0xCC", L"my-q x.bin"}));
    // The blanks around this "-q" lie inside a single argument, so it is part of a file name.
    EXPECT_FALSE(IsQuietArg({L"-x", L"-t", L"0", L"0xCC", L"a -q b.bin"}));
    EXPECT_FALSE(IsQuietArg({}));
}

TEST_F(Parser, TheUsageText) {
    // The text is compared in full, so any change of an option or a bus type in the usage has to
    // be repeated here. Its lines end in "\n", unlike the "\r\n" of the error texts.
    PrintUsage();
    EXPECT_EQ(Console(),
              "usage:\n"
              "-v -t type slaveAddr: Read the firmware version.\n"
              "-b -t type slaveAddr file.bin: Read the firmware file version.\n"
              "-x -f flashType -t type slaveAddr(if needed) file.bin : Write the data in the binary file to FLASH\n"
              "-x -f flashType -t type -s slaveAddr file.bin : Shut down after write flash success.\n"
              "-r -t type slaveAddr read.bin: Read flash to file.\n"
              "-p -t type slaveAddr: Get Connector Status.\n"
              "-k -t type slaveAddr file.bin: Check fw version.\n"
              "-e -t type slaveAddr : Erase Flash.\n"
              "-s : Shut down.\n"
              "  flashType can be one of the following values:\n"
              "    0  - Embedded Flash\n"
              "    1  - External SPI Flash\n"
              "  type can be one of the following values:\n"
              "    0 - SM Bus Hub(SM Bus cable), and slaveAddr needed\n"
              "    1 - USB BillBoard(C to A cable)\n"
              "    2 - TypeC CC(CC cable)\n"
              "    3 - HID SM Bus, and slaveAddr needed\n"
              "    4 - EC SM Bus, and slaveAddr needed\n"
              "    5 - PCH I2C, and slaveAddr needed\n"
              "    6 - PCH SM Bus, and slaveAddr needed\n"
              "for example:\n"
              "\tCabraflux.exe -v -t 0 0xCC\n"
              "\tCabraflux.exe -b -t 0 0xCC file.bin\n"
              "\tCabraflux.exe -x -f 0 -t 0 0xCC file.bin\n"
              "\tCabraflux.exe -r -t 0 0xCC read.bin\n"
              "\tCabraflux.exe -k -t 0 0xCC file.bin\n"
              "\tCabraflux.exe -e -t 0 0xCC\n");
}

}  // namespace
