// The PD register dump: the register list from the outside library, the
// reads over the hub's tunnel and the EC's master, and the scrambled file.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "devicelib/ec_api.h"
#include "engine/pd_reg_dump.h"
#include "platform/modules.h"
#include "platform/ui/modal_services.h"
#include "sim/ec_smbus_master.h"
#include "sim/pd_register_library.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/engine_bench.h"
#include "tests/support/hub_bench_fixture.h"

namespace {

// The register list of the bench's library, as JSON entries.
std::string Library(const std::string& registers, int raiseCount = 0) {
    // The text opens with a comma so that it can follow other members of a JSON object. OnHub and
    // OnEc cut that comma off and wrap the rest in braces. An empty register string gives an empty
    // array.
    return R"(, "pdRegisterLibrary": {"registers": [)" + registers + R"(], "raiseCount": )" +
           std::to_string(raiseCount) + "}";
}

// 0x0020 one byte, 0x0002 two (the chip's id in its PHY registers), 0x0030
// twice: its first flag (one byte) holds.
const char kMixedList[] = R"({"address": "0020", "flag": 0}, {"address": "0002", "flag": 1},
                            {"address": "0030", "flag": 0}, {"address": "0030", "flag": 7})";
// The lines are sorted by address, whatever the order of the list. The bytes 0x5A and 0xC3 are the
// ones SeedRam puts into the chip, so a test that compares with this text must seed first.
const wchar_t kMixedLines[] = L"0x0002: 0x53 0x81\n0x0020: 0x5A\n0x0030: 0xC3\n";

// A test first calls OnHub or OnEc, which starts the bench and sets the chip. SeedRam and
// ReadCommands work on that chip, and Dump makes the object under test. A test that loops over
// cases ends each with Stop, because every case starts a bench of its own.
class PdRegDump : public EngineBenchTest {
protected:
    void TearDown() override {
        // The scripted services are locals of a test body. If an ASSERT leaves the body early, the
        // global pointer still names the destroyed object, so it is cleared before the rest of the
        // teardown.
        ui::SetModalServices(nullptr);
        if (m_ec) EC_UnInitDevice();
        EngineBenchTest::TearDown();
    }

    // The hub's bench with the library's list, the library file beside the
    // program, and the object on the hub's SMBus.
    void OnHub(const std::string& library) {
        nlohmann::json bench = nlohmann::json::parse(HubBench());
        // Without its first character the library text becomes an object of its own, and update
        // adds its key to the top level of the bench's JSON.
        bench.update(nlohmann::json::parse("{" + library.substr(1) + "}"));
        StartBench(bench.dump());
        SmObject(0);
        chip = Pd();
    }
    void OnEc(const std::string& library) {
        nlohmann::json bench = nlohmann::json::parse(ectest::EcBench());
        bench.update(nlohmann::json::parse("{" + library.substr(1) + "}"));
        StartBench(bench.dump());
        SmObject(2);
        // A failed ASSERT returns from this helper only, with the flag still false and the chip
        // still null. The flag is set after the init succeeded, so that TearDown does not release
        // a family that never started.
        ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        m_ec = true;
        chip = std::dynamic_pointer_cast<sim::PdController>(sim::BenchEcSmbusMaster()->Bus().SlaveAt(0xCC));
    }

    // The running bench stopped, with what the object and the families
    // held let go, for tables of cases.
    void Stop() {
        // The object closes its device and goes first, then the EC and hub families, and the bench
        // they ran on goes last. Clearing the flag keeps TearDown from releasing the EC twice, and
        // dropping the settings keeps one case's key out of the next.
        if (g_pDevFlow) g_pDevFlow->CloseDevice();
        DestroyDevFlow();
        if (m_ec) EC_UnInitDevice();
        m_ec = false;
        ReleaseBenchHubs();
        sim::StopBench();
        delete g_pConfigIni;
        g_pConfigIni = nullptr;
    }

    // RAM bytes of the chip the one-byte lines show.
    void SeedRam() {
        ASSERT_NE(chip, nullptr);
        const BYTE enable[3] = {0xA2, 0xE4, 0x01};
        ASSERT_TRUE(chip->WriteBlock(0x01, enable));
        // The address goes low byte first, then the count, then the data: 20 00 01 5A puts the
        // single byte 0x5A at 0x0020.
        const BYTE at20[4] = {0x20, 0x00, 1, 0x5A};
        const BYTE at30[4] = {0x30, 0x00, 1, 0xC3};
        ASSERT_TRUE(chip->WriteBlock(0x18, at20));
        ASSERT_TRUE(chip->WriteBlock(0x18, at30));
        // The seeding itself went over the chip's SMBus face. With the trace emptied, the writes
        // found later are the dump's own.
        chip->Trace().Clear();
    }

    // The file has to exist under the library's name, but its contents do not matter: the
    // registers come from the bench's JSON.
    HMODULE LoadLibraryFile() {
        program.Write(kPdRegisterLibrary, std::string("not code"));
        HMODULE module = LoadLibraryW(program.Wide(kPdRegisterLibrary).c_str());
        EXPECT_NE(module, nullptr);
        return module;
    }

    // This is for tests that need an object. The test of wrong keys calls Create itself, since
    // null is the right answer there.
    std::unique_ptr<CPdRegDump> Dump() {
        auto dump = CPdRegDump::Create(LoadLibraryFile());
        EXPECT_NE(dump, nullptr);
        return dump;
    }

    // The file's bytes with the text mode's CR LF undone and unscrambled.
    std::string Unscrambled(const CPdRegDump& dump) {
        std::string bytes = program.Read(kPdRegisterDumpFile);
        std::string plain;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // A CR goes only when an LF follows, because scrambling can produce a CR of its own:
            // the bytes CR CR LF come back as CR LF. This must happen before the XOR, since the
            // key goes by position and one extra byte would shift it for the rest of the text.
            if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
            plain += bytes[i];
        }
        return dump.XorText(plain);
    }

    // The chip's register reads, as [command, ...] of its SMBus face.
    std::vector<BYTE> ReadCommands() {
        std::vector<BYTE> out;
        // Writes with another first byte are passed over. In these tests 0x38 stands for a read
        // with flag 0 and 0x3B for one with flag 1.
        for (const auto& w : chip->Trace().BytesOf("write"))
            if (!w.empty() && (w[0] == 0x38 || w[0] == 0x3B)) out.push_back(w[0]);
        return out;
    }

    std::shared_ptr<sim::PdController> chip;
    bool m_ec = false;
};

TEST_F(PdRegDump, ListedRegistersAreReadInAddressOrderOverTheHubAndTheEc) {
    for (bool ec : {false, true}) {
        SCOPED_TRACE(ec ? "EC" : "hub");
        if (ec)
            OnEc(Library(kMixedList));
        else
            OnHub(Library(kMixedList));
        SeedRam();
        auto dump = Dump();
        ASSERT_TRUE(dump->LoadRegisterList());
        // Four entries give three registers. The second 0x0030, with flag 7, does not replace the
        // first, and the map's order is the order of the reads below.
        EXPECT_EQ(dump->Registers(), (std::map<WORD, DWORD>{{0x0002, 1}, {0x0020, 0}, {0x0030, 0}}));
        ASSERT_TRUE(dump->ReadRegisters());
        EXPECT_EQ(dump->DumpText(), kMixedLines);
        // One PHY read, then the two memory reads, at the chip.
        EXPECT_EQ(ReadCommands(), (std::vector<BYTE>{0x3B, 0x38, 0x38}));
        ASSERT_TRUE(dump->EncryptText());
        EXPECT_EQ(Unscrambled(*dump), "0x0002: 0x53 0x81\n0x0020: 0x5A\n0x0030: 0xC3\n");
        Stop();
    }
}

TEST_F(PdRegDump, TheFileIsScrambledWithTheKeyAndWrittenInTextMode) {
    OnHub(Library(R"({"address": "0002", "flag": 1})"));
    // The setting must be in place before Dump, because Create already checks the key.
    g_pConfigIni = new CIniFile(program.Wide("config.ini"));
    g_pConfigIni->SetValue("Cabraflux Config", "PD Register Key", "ABCDEFGHI");
    auto dump = Dump();
    ASSERT_TRUE(dump->LoadRegisterList());
    ASSERT_TRUE(dump->ReadRegisters());
    const std::string plain = "0x0002: 0x53 0x81\n";
    std::string expected;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // The key repeats every nine characters. The first byte is '0' ^ 'A' = 0x71. The closing
        // newline has index 17, meets 'I' and becomes 0x43, so it gets no CR: the text mode acts
        // on the scrambled bytes, not on the plain ones.
        const char c = static_cast<char>(plain[i] ^ "ABCDEFGHI"[i % 9]);
        if (c == '\n') expected += '\r';
        expected += c;
    }
    ASSERT_TRUE(dump->EncryptText());
    EXPECT_EQ(program.Read(kPdRegisterDumpFile), expected);
    // Scrambling twice gives the text back.
    EXPECT_EQ(dump->XorText(dump->XorText(plain)), plain);
}

TEST_F(PdRegDump, AKeySettingThatIsNotNineAsciiCharactersMakesNoDump) {
    // One key is too short and one too long. The third has nine bytes, but its last is above 0x7F.
    for (const char* key : {"ABCDEFGH", "ABCDEFGHIJ", "ABCDEFGH\xE9"}) {
        SCOPED_TRACE(key);
        OnHub(Library(kMixedList));
        g_pConfigIni = new CIniFile(program.Wide("config.ini"));
        g_pConfigIni->SetValue("Cabraflux Config", "PD Register Key", key);
        ui::ScriptedServices services([](const std::string& f) { ADD_FAILURE() << f; });
        services.Expect({ui::ScriptedServices::Kind::MessageBox,
                         std::wstring(L"PD Register Key must be 9 ASCII characters\n"), IDOK, {}, {}});
        ui::SetModalServices(&services);
        EXPECT_EQ(CPdRegDump::Create(LoadLibraryFile()), nullptr);
        ui::SetModalServices(nullptr);
        EXPECT_EQ(services.Pending(), 0u);
        ASSERT_EQ(services.Calls().size(), 1u);
        // The mask keeps the icon bits of the box type and leaves the button bits out of the
        // comparison.
        EXPECT_EQ(services.Calls()[0].type & 0xF0, MB_ICONERROR);
        // The key is refused before the library is asked for its list and before the chip sees a
        // request.
        EXPECT_TRUE(sim::PdRegisterListCalls().empty());
        EXPECT_TRUE(chip->Trace().BytesOf("write").empty());
        EXPECT_FALSE(program.Exists(kPdRegisterDumpFile));
        Stop();
    }
}

TEST_F(PdRegDump, NoListMeansFalseBeforeAnyBusRequest) {
    struct Case {
        const char* name;
        std::string library;
        bool file;  // a module without the export otherwise
    };
    // In the second case the bench does have a list, so only the missing export can make the load
    // fail.
    for (const Case& c : {Case{"empty list", Library(""), true}, Case{"no export", Library(kMixedList), false}}) {
        SCOPED_TRACE(c.name);
        OnHub(c.library);
        std::unique_ptr<CPdRegDump> dump;
        if (c.file) {
            dump = Dump();
        } else {
            program.Write("other.dll", std::string("not code"));
            dump = CPdRegDump::Create(LoadLibraryW(program.Wide("other.dll").c_str()));
        }
        ASSERT_NE(dump, nullptr);
        EXPECT_FALSE(dump->LoadRegisterList());
        EXPECT_TRUE(chip->Trace().BytesOf("write").empty());
        EXPECT_TRUE(chip->Trace().BytesOf("read").empty());
        // Nothing to write either.
        EXPECT_FALSE(dump->EncryptText());
        EXPECT_FALSE(program.Exists(kPdRegisterDumpFile));
        Stop();
    }
}

TEST_F(PdRegDump, ALibraryRaisingTheCountOnTheSecondCallIsReadNoFurtherThanAllocated) {
    OnHub(Library(R"({"address": "0010", "flag": 0}, {"address": "0011", "flag": 1})", 1000));
    auto dump = Dump();
    ASSERT_TRUE(dump->LoadRegisterList());  // under the sanitizer an over-read would stop here
    EXPECT_EQ(dump->Registers(), (std::map<WORD, DWORD>{{0x0010, 0}, {0x0011, 1}}));
    const auto calls = sim::PdRegisterListCalls();
    // The first call passes no array and learns the count, 2. The second passes an array and that
    // count. Whatever count the library then reports, only the two allocated entries may be read.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].withArray);
    EXPECT_TRUE(calls[1].withArray);
    EXPECT_EQ(calls[1].countIn, 2u);
}

TEST_F(PdRegDump, AFailedReadKeepsTheLinesBeforeIt) {
    // The PHY registers end at 0xFF: the chip refuses a read of 0x0300.
    OnHub(Library(R"({"address": "0010", "flag": 0}, {"address": "0020", "flag": 0},
                     {"address": "0300", "flag": 1}, {"address": "0400", "flag": 0})"));
    SeedRam();
    auto dump = Dump();
    ASSERT_TRUE(dump->LoadRegisterList());
    EXPECT_FALSE(dump->ReadRegisters());
    EXPECT_EQ(dump->DumpText(), L"0x0010: 0x00\n0x0020: 0x5A\n");
    // The refused read of 0x0300 was still sent, as the 0x3B. The entry at 0x0400 would have added
    // another 0x38, so its absence shows that reading ends at the first failure.
    EXPECT_EQ(ReadCommands(), (std::vector<BYTE>{0x38, 0x38, 0x3B}));
    ASSERT_TRUE(dump->EncryptText());
    EXPECT_EQ(Unscrambled(*dump), "0x0010: 0x00\n0x0020: 0x5A\n");
}

TEST_F(PdRegDump, OtherHostsReadNothing) {
    for (int host : {1, 3, 4}) {
        SCOPED_TRACE(host);
        OnHub(Library(kMixedList));
        // The hub and its chip work as in the other tests. The host type alone, neither 0 nor 2,
        // makes the read fail.
        g_pDevFlow->SMHostType = host;
        auto dump = Dump();
        ASSERT_TRUE(dump->LoadRegisterList());
        EXPECT_FALSE(dump->ReadRegisters());
        EXPECT_TRUE(dump->DumpText().empty());
        EXPECT_TRUE(chip->Trace().BytesOf("write").empty());
        Stop();
    }
}

TEST_F(PdRegDump, AFileThatCannotBeOpenedIsToldAndNothingIsLeft) {
    OnHub(Library(R"({"address": "0002", "flag": 1})"));
    auto dump = Dump();
    ASSERT_TRUE(dump->LoadRegisterList());
    ASSERT_TRUE(dump->ReadRegisters());
    // A folder under the file's name makes the open fail while the dump text itself is ready to be
    // written.
    program.MakeFolder(kPdRegisterDumpFile);  // a folder in the file's place
    ui::ScriptedServices services([](const std::string& f) { ADD_FAILURE() << f; });
    services.Expect({ui::ScriptedServices::Kind::MessageBox, std::wstring(L"Unable to open the file.\n"), IDOK, {}, {}});
    ui::SetModalServices(&services);
    EXPECT_FALSE(dump->EncryptText());
    ui::SetModalServices(nullptr);
    EXPECT_EQ(services.Pending(), 0u);
}

TEST(PdRegisterLibraryBench, AWrongEntryRefusesTheBench) {
    struct Case {
        const char* library;
        const char* message;
    };
    for (const Case& c : {
             Case{R"({"registers": [{"address": "12345"}]})",
                  "bench.json: /pdRegisterLibrary/registers/0/address: expected 1 to 4 hexadecimal digits"},
             Case{R"({"registers": [{"address": "10", "flag": -1}]})",
                  "bench.json: /pdRegisterLibrary/registers/0/flag: expected an unsigned 32-bit number"},
             Case{R"({"count": 3})", "bench.json: /pdRegisterLibrary/count: unknown key \"count\""},
         }) {
        SCOPED_TRACE(c.library);
        sim::BenchError error = sim::StartBenchFromText(std::string(R"({"pdRegisterLibrary": )") + c.library + "}");
        EXPECT_EQ(error.message, c.message);
        // A bench that started against expectation is ended here, so that it cannot disturb the
        // next case.
        if (!error) sim::StopBench();
    }
}

}  // namespace
