// The executor: for each command and bus type, the chip operation object it
// makes and the settings it copies into it, seen at the dispatcher.
#include "app/cmd_executor.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "app/parse_arg.h"
#include "app_fixture.h"
#include "platform/utf.h"

namespace {

using Args = std::vector<std::wstring>;

// Every "config.ini" key of the command line set to a value unlike its
// default, and one EC key standing for the whole EC description.
constexpr const char* kAllKeys =
    "[Cabraflux Config]\n"
    "Read Flash Start Addr=0x40000\n"
    "Get IC Status 20 Bytes=1\n"
    "Read Version Hex Display=1\n"
    "Silence Run Times=3\n"
    "Reset To Flash Times=7\n"
    "Save Result File=1\n"
    "Set Flash Protection Unlock=1\n"
    "I2C Spec Ver2=1\n"
    "Dw QRB=10\n"
    "IsUpdateNoReset=1\n"
    "BB OpenEx Flag=1\n"
    "BB PID=1234\n"
    "BB VID=5678\n"
    "HID PID=7300\n"
    "HID VID=E4A3\n"
    "PollingTimeoutMs=5000\n"
    "TimeoutMs=2000\n"
    "PCH Smbus Mem Map=0\n"
    "Show FW KernelVer Flag=1\n"
    "Show IC Status Detail=1\n"
    "[EC Config]\n"
    "Custom=5\n";

// A key, the field it fills and the value kAllKeys gives it there.
struct KeyField {
    // A label the rows of the table test use, not the text of the "config.ini" key. A label in a
    // row that matches no entry here is never looked up, so both spellings must agree.
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Widening to long long lets
    // flags, bytes and DWORD ids be compared in one loop.
    long long (*read)(const CDevFlow&);
    // The value as the field holds it, not as the file spells it: "Dw QRB=10" and "HID PID=7300"
    // arrive as 0x10 and 0x7300, "TimeoutMs=2000" as decimal 2000, and "Custom=5" as 1. It must
    // differ from the class's default, or a key that was never read would pass as read.
    long long configured;
};

const std::vector<KeyField>& KeyFields() {
    static const std::vector<KeyField> fields = {
        {"RFSA", [](const CDevFlow& f) -> long long { return f.m_nReadStartAddr; }, 0x40000},
        {"GIS", [](const CDevFlow& f) -> long long { return f.m_bGetIcStatus20Bytes; }, 1},
        {"RVHD", [](const CDevFlow& f) -> long long { return f.m_bReadVersionHexDisplay; }, 1},
        {"SRT", [](const CDevFlow& f) -> long long { return f.m_nRepeatCount; }, 3},
        {"RTFT", [](const CDevFlow& f) -> long long { return f.m_nResetToFlashTimes; }, 7},
        {"SRF", [](const CDevFlow& f) -> long long { return f.m_bSaveResultFile; }, 1},
        {"SFPU", [](const CDevFlow& f) -> long long { return f.m_bSetFlashProtectionUnlock; }, 1},
        {"I2C", [](const CDevFlow& f) -> long long { return f.m_bI2CSpecVer2; }, 1},
        {"QRB", [](const CDevFlow& f) -> long long { return f.m_bDwQrb; }, 0x10},
        {"IUNR", [](const CDevFlow& f) -> long long { return f.m_bIsUpdateNoReset; }, 1},
        {"BBO", [](const CDevFlow& f) -> long long { return f.m_bBBOpenEx; }, 1},
        {"BBP", [](const CDevFlow& f) -> long long { return f.m_dwBBPid; }, 0x1234},
        {"BBV", [](const CDevFlow& f) -> long long { return f.m_dwBBVid; }, 0x5678},
        {"HP", [](const CDevFlow& f) -> long long { return f.m_nHidPid; }, 0x7300},
        {"HV", [](const CDevFlow& f) -> long long { return f.m_nHidVid; }, 0xE4A3},
        {"PTM", [](const CDevFlow& f) -> long long { return f.m_nPollingTimeoutMs; }, 5000},
        {"TM", [](const CDevFlow& f) -> long long { return f.m_nTimeoutMs; }, 2000},
        {"PMM", [](const CDevFlow& f) -> long long { return f.m_bPchSmbusMemMap; }, 0},
        {"SFK", [](const CDevFlow& f) -> long long { return f.m_bShowFwKernelVer; }, 1},
        {"SISD", [](const CDevFlow& f) -> long long { return f.m_bShowIcStatusDetail; }, 1},
        {"EC", [](const CDevFlow& f) -> long long { return f.m_byEcCustom; }, 1},
    };
    return fields;
}

// Run parses a command line and executes it up to the dispatcher, where a lambda notes the call in
// place of the real chip operation. The object stays in g_pDevFlow, so a test can read what the
// executor copied into it and compare the rest with an untouched object from Fresh.
class Executor : public CommandLineTest {
protected:
    void SetUp() override {
        CommandLineTest::SetUp();
        fw = folder.Write("fw.bin", "x");
        // The lambda captures this fixture, so it has to be taken out again before the fixture
        // goes. Its parameters hide the members of the same names, hence the explicit this.
        SetDevCmdDispatcherForTesting([this](char letter, const std::wstring& file) {
            ++dispatched;
            this->letter = letter;
            this->file = file;
            return 1;
        });
    }
    void TearDown() override {
        // Unhooked first, while the members the lambda writes to still exist.
        SetDevCmdDispatcherForTesting(nullptr);
        CommandLineTest::TearDown();
    }

    // Parses and executes; the object as the dispatcher got it.
    CDevFlow* Run(const Args& args) {
        // The record lives only for this call, while the object outlives it in g_pDevFlow. The
        // caller doesn't own the returned pointer: Reset ends the object through DestroyDevFlow,
        // and the tests read each object before the next Run.
        CParseArg record;
        dispatched = 0;
        // EXPECT, because ASSERT needs a function returning void. A refused command line is
        // therefore reported and still executed.
        EXPECT_EQ(record.ParseArg(args), 1);
        record.Excute_Arg_Normal();
        return g_pDevFlow;
    }

    // A fresh object of the same class, as the factory makes it.
    static std::unique_ptr<CDevFlow> Fresh(const CDevFlow& like) {
        // Gives the tests the class's own defaults without writing them down here. Anything that
        // is not the USB class counts as CFlashInfo_SM, the objects of the CC bus included.
        if (dynamic_cast<const CFlashInfo_USB*>(&like)) return std::make_unique<CFlashInfo_USB>();
        return std::make_unique<CFlashInfo_SM>();
    }

    std::wstring fw;
    // Set to 0 by each Run, unlike letter and file, which keep the values of an earlier run when
    // the dispatcher is not reached.
    int dispatched = 0;
    char letter = 0;
    std::wstring file;
};

TEST_F(Executor, EachGroupAndBusTypeReadsItsKeysAndSetsItsHost) {
    UseConfig(kAllKeys);
    struct Case {
        Args args;
        int busType;
        std::set<std::string> keys;
    };
    const std::wstring f = L"fw.bin";
    // Each row lists the labels its command and bus type must read; labels left out must stay at
    // their defaults. The slave is spelled 0xCC in some rows and 204 in the "-b" and "-e" rows,
    // which read it as decimal: 204 is 0xCC, so one expectation serves them all.
    const std::vector<Case> cases = {
        {{L"-x", L"-t", L"0", L"0xCC", f}, 0, {"RFSA", "GIS", "RVHD", "SRT", "RTFT", "SRF", "SFPU", "I2C", "QRB", "IUNR"}},
        {{L"-x", L"-t", L"1", f}, 1, {"RFSA", "GIS", "RVHD", "BBO", "BBP", "BBV", "SRT", "RTFT", "SRF", "QRB", "IUNR"}},
        {{L"-x", L"-t", L"2", f}, 2, {"RFSA", "GIS", "RVHD", "SRT", "RTFT", "SRF", "IUNR"}},
        {{L"-x", L"-t", L"3", L"0xCC", f}, 3, {"RFSA", "GIS", "RVHD", "SRT", "RTFT", "SRF", "IUNR", "HP", "HV"}},
        {{L"-x", L"-t", L"4", L"0xCC", f}, 4, {"RFSA", "GIS", "RVHD", "SRT", "RTFT", "SRF", "PTM", "TM", "I2C", "EC"}},
        {{L"-x", L"-t", L"5", L"0xCC", f}, 5, {"RFSA", "GIS", "RVHD", "SRT", "RTFT", "SRF", "IUNR"}},
        {{L"-x", L"-t", L"6", L"0xCC", f}, 6, {"RFSA", "GIS", "RVHD", "SRT", "RTFT", "SRF", "PMM", "IUNR"}},
        {{L"-v", L"-t", L"0", L"0xCC"}, 0, {"SFK", "GIS", "RVHD", "I2C", "IUNR"}},
        {{L"-v", L"-t", L"1", L"0xCC"}, 1, {"SFK", "BBO", "BBP", "BBV", "GIS", "RVHD", "IUNR"}},
        {{L"-v", L"-t", L"2", L"0xCC"}, 2, {"SFK", "GIS", "RVHD", "SISD", "IUNR"}},
        {{L"-v", L"-t", L"3", L"0xCC"}, 3, {"SFK", "GIS", "RVHD", "IUNR", "HP", "HV"}},
        {{L"-v", L"-t", L"4", L"0xCC"}, 4, {"PTM", "TM", "SFK", "I2C", "EC", "GIS", "RVHD"}},
        {{L"-v", L"-t", L"5", L"0xCC"}, 5, {"SFK", "GIS", "RVHD", "IUNR"}},
        {{L"-v", L"-t", L"6", L"0xCC"}, 6, {"PMM", "SFK", "GIS", "RVHD", "IUNR"}},
        {{L"-r", L"-t", L"4", L"0xCC", L"out.bin"}, 4, {"PTM", "TM", "SFK", "I2C", "EC", "GIS", "RVHD"}},
        {{L"-p", L"-t", L"3", L"0xCC"}, 3, {"SFK", "GIS", "RVHD", "IUNR", "HP", "HV"}},
        {{L"-k", L"-t", L"2", f}, 2, {"SFK", "GIS", "RVHD", "SISD", "IUNR"}},
        {{L"-b", L"-t", L"0", L"204", f}, 0, {"SRF"}},
        {{L"-b", L"-t", L"1", f}, 1, {"BBO", "BBP", "BBV", "SRF"}},
        {{L"-b", L"-t", L"2", f}, 2, {"SRF"}},
        {{L"-b", L"-t", L"3", L"204", f}, 3, {"SRF"}},
        {{L"-b", L"-t", L"4", L"204", f}, 4, {"SRF", "PTM", "TM", "EC"}},
        {{L"-b", L"-t", L"5", L"204", f}, 5, {"SRT", "RTFT", "SRF"}},
        {{L"-b", L"-t", L"6", L"204", f}, 6, {"SRF", "PMM"}},
        {{L"-e", L"-t", L"0", L"204"}, 0, {"SRF"}},
        {{L"-e", L"-t", L"1", L"204"}, 1, {"BBO", "BBP", "BBV", "SRF"}},
        {{L"-e", L"-t", L"2", L"204"}, 2, {"SRF"}},
        {{L"-e", L"-t", L"3", L"204"}, 3, {"SRF", "HP", "HV"}},
        {{L"-e", L"-t", L"4", L"204"}, 4, {"SRF", "PTM", "TM", "EC"}},
        {{L"-e", L"-t", L"5", L"204"}, 5, {"SRT", "SRF"}},
        {{L"-e", L"-t", L"6", L"204"}, 6, {"SRF", "PMM"}},
    };
    // Indexed by the "-t" value: type 3 gives host 1, type 6 gives host 4. For types 1 and 2 the
    // -1 means that neither the host type nor the slave address is set, so both are compared with
    // the fresh object.
    const int hostOf[] = {0, -1, -1, 1, 2, 3, 4};
    for (const Case& c : cases) {
        std::wstring line;
        for (const auto& a : c.args) line += a + L" ";
        SCOPED_TRACE(platform::WideToUtf8(line));
        CDevFlow* flow = Run(c.args);
        ASSERT_NE(flow, nullptr);
        EXPECT_EQ(dispatched, 1);
        // The command's letter follows the dash and reaches the dispatcher in upper case: "-x"
        // arrives as 'X'.
        EXPECT_EQ(letter, static_cast<char>(std::towupper(c.args[0][1])));
        EXPECT_EQ(g_nProjectType, FLASH);
        EXPECT_EQ(g_nBusType, c.busType == 1 ? USB : c.busType == 2 ? CC : SM);
        EXPECT_EQ(dynamic_cast<CFlashInfo_USB*>(flow) != nullptr, c.busType == 1);
        const auto fresh = Fresh(*flow);
        // Checks both directions, so a key read by the wrong row fails as surely as one forgotten.
        // For "-b -t 2" only SRF is listed: m_nRepeatCount must keep its default although the file
        // says 3.
        for (const KeyField& key : KeyFields()) {
            const bool read = c.keys.count(key.name) != 0;
            EXPECT_EQ(key.read(*flow), read ? key.configured : key.read(*fresh)) << key.name;
        }
        const int host = hostOf[c.busType];
        EXPECT_EQ(flow->SMHostType, host >= 0 ? host : fresh->SMHostType);
        EXPECT_EQ(flow->m_nSlaveAddr, host >= 0 ? 0xCC : fresh->m_nSlaveAddr);
        // None of these rows is a sub-device update, the command that sets this mode to 1.
        EXPECT_EQ(flow->m_dwSMBusDLMode, 0);
    }
}

TEST_F(Executor, FlashTypeAndTheShutDownSwitch) {
    // Every update, file version and erase row takes the record's flash
    // type; of the other commands only the EC host does.
    EXPECT_EQ(Run({L"-x", L"-f", L"0", L"-t", L"0", L"0xCC", L"fw.bin"})->FlashType, 0);
    // Without "-f" the record's flash type is 1, and that is what gets copied.
    EXPECT_EQ(Run({L"-x", L"-t", L"0", L"0xCC", L"fw.bin"})->FlashType, 1);
    EXPECT_EQ(Run({L"-e", L"-f", L"0", L"-t", L"6", L"204"})->FlashType, 0);
    EXPECT_EQ(Run({L"-b", L"-t", L"2", L"fw.bin"})->FlashType, 1);
    CDevFlow* version = Run({L"-v", L"-t", L"0", L"0xCC"});
    // Compared with a fresh object and not with a number, since this command leaves the field
    // alone.
    EXPECT_EQ(version->FlashType, Fresh(*version)->FlashType);
    EXPECT_EQ(Run({L"-v", L"-t", L"4", L"0xCC"})->FlashType, 1);

    // Only the EC host passes "-s" on.
    EXPECT_EQ(Run({L"-x", L"-t", L"4", L"-s", L"0xCC", L"fw.bin"})->m_bShutdownAfterSuccess, 1);
    // The switch is accepted on these lines, as Run expects the parse to succeed, but it does not
    // reach the object.
    for (const wchar_t* type : {L"0", L"3", L"5", L"6"})
        EXPECT_EQ(Run({L"-x", L"-t", type, L"-s", L"0xCC", L"fw.bin"})->m_bShutdownAfterSuccess, 0) << type;
}

TEST_F(Executor, SlaveAddressTexts) {
    struct Case {
        Args args;
        int slave;
    };
    // Two readings of the operand. "-x", "-v" and "-n" take hexadecimal with or without a prefix,
    // so 204 is 0x204. "-e", "-b" and "-reset" take decimal unless there is a 0x prefix, so 204 is
    // 0xCC and CC, having no decimal digit, is 0. Letters that are no digits and a missing operand
    // give 0, and nine F digits stop at 0x7FFFFFFF instead of wrapping.
    const std::vector<Case> cases = {
        {{L"-x", L"-t", L"0", L"CC", L"fw.bin"}, 0xCC},   {{L"-x", L"-t", L"0", L"0XCC", L"fw.bin"}, 0xCC},
        {{L"-x", L"-t", L"0", L"204", L"fw.bin"}, 0x204}, {{L"-v", L"-t", L"0", L"cc"}, 0xCC},
        {{L"-v", L"-t", L"0", L"zz"}, 0},                 {{L"-v", L"-t", L"0", L"FFFFFFFFF"}, 0x7FFFFFFF},
        {{L"-v", L"-t", L"0"}, 0},                        {{L"-e", L"-t", L"0", L"CC"}, 0},
        {{L"-e", L"-t", L"0", L"204"}, 0xCC},             {{L"-e", L"-t", L"0", L"0xcc"}, 0xCC},
        {{L"-b", L"-t", L"0", L"0x", L"fw.bin"}, 0},      {{L"-reset", L"204"}, 0xCC},
        {{L"-reset", L"0xD6"}, 0xD6},                     {{L"-reset", L""}, 0},
        {{L"-n", L"CC"}, 0xCC},
    };
    for (const Case& c : cases) {
        std::wstring line;
        for (const auto& a : c.args) line += a + L" ";
        SCOPED_TRACE(platform::WideToUtf8(line));
        EXPECT_EQ(Run(c.args)->m_nSlaveAddr, c.slave);
    }
    // A prefix without digits keeps what the object had.
    CDevFlow* reset = Run({L"-reset", L"0x"});
    // Differs from the empty operand in the table, which does store 0.
    EXPECT_EQ(reset->m_nSlaveAddr, Fresh(*reset)->m_nSlaveAddr);
}

TEST_F(Executor, ThePchI2CLocationAndThePreStep) {
    // A dotted location fills the bus, device and function bytes and leaves the two number fields
    // at 0; a plain number does the reverse.
    CDevFlow* dotted = Run({L"-x", L"-t", L"5", L"-m", L"128.31.2", L"0xCC", L"fw.bin"});
    EXPECT_EQ(dotted->SMHostType, 3);
    EXPECT_EQ(dotted->m_byPchI2CBus, 128);
    EXPECT_EQ(dotted->m_byPchI2CDev, 31);
    EXPECT_EQ(dotted->m_byPchI2CFunc, 2);
    EXPECT_EQ(dotted->m_nPchI2CValue1, 0);
    EXPECT_EQ(dotted->m_nPchI2CValue2, 0);
    EXPECT_EQ(dotted->m_bPreStep, 1);

    // Read as hexadecimal and split at 32 bits: 0x100000002 has the low half 2 and the high half
    // 1.
    CDevFlow* split = Run({L"-v", L"-t", L"5", L"-m", L"100000002", L"0xCC"});
    EXPECT_EQ(split->m_nPchI2CValue1, 2);
    EXPECT_EQ(split->m_nPchI2CValue2, 1);
    EXPECT_EQ(split->m_bPreStep, 1);

    // A version text is read up to its first point.
    CDevFlow* pointed = Run({L"-x", L"-t", L"5", L"-m", L"1.2.3", L"0xCC", L"fw.bin"});
    EXPECT_EQ(pointed->m_nPchI2CValue1, 1);
    EXPECT_EQ(pointed->m_nPchI2CValue2, 0);

    // Other hosts leave the location alone.
    CDevFlow* hub = Run({L"-x", L"-t", L"0", L"-m", L"128.31.2", L"0xCC", L"fw.bin"});
    // The same "-m" that filled the fields for type 5 is parsed here too, but the hub's row does
    // not copy it.
    EXPECT_EQ(hub->m_byPchI2CBus, 0);
    EXPECT_EQ(hub->m_bPreStep, 0);

    // No "-t" is given, yet the result is the host type of bus type 5, with the location and the
    // slave both set.
    CDevFlow* reconnect = Run({L"-n", L"-m", L"128.0.1", L"0xD6"});
    EXPECT_EQ(letter, 'N');
    EXPECT_EQ(reconnect->SMHostType, 3);
    EXPECT_EQ(reconnect->m_nSlaveAddr, 0xD6);
    EXPECT_EQ(reconnect->m_byPchI2CBus, 128);
    EXPECT_EQ(reconnect->m_byPchI2CFunc, 1);
    EXPECT_EQ(reconnect->m_bPreStep, 1);
}

TEST_F(Executor, TheCommandsWithoutGroups) {
    // The full file is in place so that a command reading a key by mistake would show it.
    UseConfig(kAllKeys);
    // After "-update", "-m" takes two addresses and no location. The second one, 0xD6, goes to
    // both the ROM and the flash address of the sub-device.
    CDevFlow* sub = Run({L"-update", L"-m", L"0XCC", L"0XD6", L"fw.bin"});
    EXPECT_EQ(letter, 'M');
    EXPECT_EQ(sub->m_dwSMBusDLMode, 1);
    EXPECT_EQ(sub->m_nSlaveAddr, 0xCC);
    EXPECT_EQ(sub->m_nSubDevRomAddr, 0xD6);
    EXPECT_EQ(sub->m_nSubDevFlashAddr, 0xD6);
    EXPECT_EQ(sub->SMHostType, 0);
    EXPECT_EQ(file, L"fw.bin");

    CDevFlow* cc = Run({L"-c", L"Some/Fw.bin"});
    EXPECT_EQ(g_nBusType, CC);
    EXPECT_EQ(cc->SMHostType, 0);
    EXPECT_EQ(cc->m_nRepeatCount, 1) << "reads nothing from config.ini";
    // The path arrives as typed, with its capitals and its slash.
    EXPECT_EQ(file, L"Some/Fw.bin");

    CDevFlow* usb = Run({L"-u", L"fw.bin"});
    EXPECT_EQ(g_nBusType, USB);
    EXPECT_NE(dynamic_cast<CFlashInfo_USB*>(usb), nullptr);

    // The record's bus type 0: the hub, the slave from the operand, one run.
    CDevFlow* direct = Run({L"-i", L"0xD6", L"fw.bin"});
    EXPECT_EQ(letter, 'I');
    EXPECT_EQ(direct->SMHostType, 0);
    EXPECT_EQ(direct->m_nSlaveAddr, 0xD6);
    EXPECT_EQ(direct->m_nRepeatCount, 1);

    // A bus type without a row: an SMBus object, nothing copied.
    CDevFlow* odd = Run({L"-x", L"-t", L"9", L"fw.bin"});
    EXPECT_EQ(g_nBusType, SM);
    EXPECT_EQ(dispatched, 1);
    // Still 1 although the file says 3: without a row no key is read, yet the command is
    // dispatched.
    EXPECT_EQ(odd->m_nRepeatCount, 1);
    EXPECT_EQ(odd->SMHostType, Fresh(*odd)->SMHostType);
}

TEST_F(Executor, HelpPrintsTheUsageAndMakesNoObject) {
    CDevFlow* none = Run({L"-?"});
    // Run returns g_pDevFlow as it stands, so null here relies on the Reset in SetUp having left
    // no earlier object.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(dispatched, 0);
    EXPECT_EQ(g_dwErrorCode, 0u);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // output begins with the usage.
    EXPECT_EQ(Console().rfind("usage:\n", 0), 0u);
}

TEST_F(Executor, WithoutTheHidIdsTheBridgeIsLookedForAsE4A2And7299) {
    // The section exists but has no HID keys, so the ids below are the fallbacks. The run count of
    // 2 shows that the file was read all the same.
    UseConfig("[Cabraflux Config]\nSilence Run Times=2\n");
    CDevFlow* flow = Run({L"-x", L"-t", L"3", L"0xCC", L"fw.bin"});
    EXPECT_EQ(flow->m_nHidVid, 0xE4A2);
    EXPECT_EQ(flow->m_nHidPid, 0x7299);
    EXPECT_EQ(flow->m_nRepeatCount, 2);
}

}  // namespace
