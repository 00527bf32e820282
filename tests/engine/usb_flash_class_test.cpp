// The USB flash class's own bodies on a maker's USB 2 hub: the download and
// the command-line update that leave a chip holding firmware alone, the
// update with the EC told first, the versions, and the command-line erase,
// read and text dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/shell_globals.h"
#include "devicelib/ec_api.h"
#include "engine/result_file.h"
#include "sim/kov_tpx_driver.h"
#include "tests/devicelib/ec_master_bench.h"
#include "tests/engine/usb_flash_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs CFlashInfo_USB methods against a simulated USB 2 hub and judges them by the return value,
// the posted results, the console text and the bytes left in the simulated flash. A test starts a
// bench, puts bytes into the chip's flash or makes it refuse a request, and then takes a fresh
// object from the helpers. The order matters, because the flash bytes and the refusals belong to
// the chip of the running bench. Console text, requests and posted messages pile up between calls,
// so a test that makes several calls clears what the next check must not see.
const char kNoHub[] = R"({"devices": [{"id": "xhci", "kind": "hostController"},
                                       {"id": "root", "kind": "rootHub", "parent": "xhci"}]})";

class UsbFlashClass : public UsbHubTest {
protected:
    // The switch is a global that one test turns on, so it is reset here even when that test ends
    // early.
    void TearDown() override {
        g_bSimpleLog = 0;
        UsbHubTest::TearDown();
    }
    // Makes the object on the bench that is running now, so StartBench or Restart comes first.
    // Without an argument the file image is set from an empty buffer, which suits the commands
    // that load a file themselves.
    CFlashInfo_USB* Object(const Bytes& image = {}) {
        auto* flow = dynamic_cast<CFlashInfo_USB*>(UsbObject(std::nullopt));
        EXPECT_NE(flow, nullptr);
        flow->FlashType = 1;
        SetImage(flow->m_pFileImage, flow->m_dwFileImageLen, image);
        return flow;
    }
    // An object whose read takes `size` bytes: headless, the size prompt
    // takes the chip type's size.
    CFlashInfo_USB* Sized(int size) {
        auto* flow = dynamic_cast<CFlashInfo_USB*>(UsbObject({{}}));
        EXPECT_NE(flow, nullptr);
        // The size goes into the chip type's settings as decimal text, so 1024 becomes "1024". It
        // has to be there before the read command looks up how much to read.
        g_pIcTypeIni->SetValue("Vendor Info M1", "Flash CodeSize", std::to_string(size).c_str());
        return flow;
    }
    // Refuses the chip's flash reads at one address.
    static void RefuseReadAt(DWORD address) {
        // An empty answer from the handler passes the request on to the chip's own handling, so
        // reads at other addresses still work.
        Chip()->AddVendorHandler(sim::HubChip::Direction::In, kReadFlash,
                                 [address](const sim::SetupPacket& s, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                     // A flash address travels in two halves, the high word in
                                     // index and the low word in value: 0x27EF0 arrives as index 2
                                     // and value 0x7EF0. The match is on the start address alone,
                                     // so a read that begins lower and runs across the address is
                                     // not refused.
                                     if ((static_cast<DWORD>(s.index) << 16 | s.value) != address) return std::nullopt;
                                     return Chip()->Refuse("test: read refused");
                                 });
    }
    static bool NothingWritten() { return Sent(kEraseFlash).empty() && Sent(kWriteFlash).empty(); }
};

// ---- The already-updated check ----

TEST_F(UsbFlashClass, DownloadDeviceUpdatesOnlyAChipWhoseMarkersReadBlank) {
    // In a row, an empty marker2 leaves the flash as the bench made it and a refusedRead of 0
    // means no refusal, so this table cannot ask for a refusal at address 0.
    struct Case {
        const char* name;
        std::string bench;
        Bytes marker2;  // put at 0x27EF0 first
        DWORD refusedRead;
        int result;
        std::vector<Posted> results;
        bool written;
    } cases[] = {
        {"blank", Usb2HubBench(), {}, 0, 1, {{WM_SHOW_SUCCESS, 41754}}, true},
        {"second word 1234", Usb2HubBench(), {0x12, 0x34}, 0, 0, {{WM_SHOW_ERROR, 41524}}, false},
        {"no hub: the update's open reports it", kNoHub, {}, 0, 0, {{WM_SHOW_ERROR, 41511}}, false},
        {"a marker read refused", Usb2HubBench(), {}, 0x27EF0, 0, {{WM_SHOW_ERROR, 41704}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Restart(c.bench);
        // 0x27EF0 is 0x20000 + 0x7EF0: the same offset as the first marker, one 128 KB area
        // further on. The row shows that a mark in the second area alone is enough to stop the
        // download.
        if (!c.marker2.empty()) PutFlash(0x27EF0, c.marker2);
        if (c.refusedRead) RefuseReadAt(c.refusedRead);
        const Bytes image = TaggedAtEnd();
        CFlashInfo_USB* flow = Object(image);
        EXPECT_EQ(flow->DownloadDevice(), c.result);
        EXPECT_EQ(ResultsOf(TakePosted()), c.results);
        // This bench has no hub, so there is no chip whose requests or flash could be checked.
        if (c.bench == kNoHub) continue;
        EXPECT_EQ(!NothingWritten(), c.written);
        if (c.written) {
            EXPECT_EQ(FlashBytes(0, image.size()), image);
        }
    }
}

TEST_F(UsbFlashClass, UpdateCmdLoadsTheFileAndUpdatesOnlyABlankChip) {
    const Bytes image = TaggedAtEnd();
    const std::wstring file = program.Write("fw.bin", image);

    StartBench(Usb2HubBench());
    // The object starts with an empty image, so the bytes found in flash afterwards can only come
    // from the file named in the call.
    EXPECT_EQ(Object()->UpdateCmd(file), 1);
    EXPECT_TRUE(Printed("Load firmware binary file success.\r\n"));
    EXPECT_EQ(FlashBytes(0, image.size()), image);

    // A chip whose firmware marked the first area waits for a reset:
    // nothing is loaded.
    PutFlash(0x7EF0, {0x12, 0x34});
    // The first call printed "Load firmware" and sent writes. Unless console and record are
    // emptied here, the checks that the second call did neither would fail on those leftovers.
    console.clear();
    Face()->Trace().Clear();
    g_dwErrorCode = 0;
    EXPECT_EQ(Object()->UpdateCmd(file), 0);
    EXPECT_TRUE(Printed("FW has been updated, please reset IC!!!"));
    EXPECT_FALSE(Printed("Load firmware"));
    // The exit code is -1 seen as an unsigned 32-bit value. It was set to 0 before the call, so
    // the value comes from this refusal.
    EXPECT_EQ(g_dwErrorCode, 0xFFFFFFFFu);
    EXPECT_TRUE(NothingWritten());

    // "SimpleLog" keeps the line off the console, not the exit code.
    CFlashInfo_USB* flow = Object();
    platform::Console::SetSinkForTesting([this](const std::string& bytes) { console += bytes; }, false);
    console.clear();
    g_bSimpleLog = 1;
    g_dwErrorCode = 0;
    EXPECT_EQ(flow->UpdateCmd(file), 0);
    EXPECT_FALSE(Printed("please reset IC")) << console;
    EXPECT_EQ(g_dwErrorCode, 0xFFFFFFFFu);
}

TEST_F(UsbFlashClass, UpdateCmdOfAMissingFileFailsWith41701) {
    StartBench(Usb2HubBench());
    EXPECT_EQ(Object()->UpdateCmd(program.Wide("missing.bin")), 0);
    EXPECT_EQ(g_dwErrorCode, 41701u);
    EXPECT_TRUE(Printed("Load firmware binary file fail Return code:0."));
    EXPECT_TRUE(NothingWritten());
}

// The file exists and is a good image, yet no load message appears: the markers are read before
// the file is loaded, and a failed marker read ends the command there.
TEST_F(UsbFlashClass, UpdateCmdWithAMarkerReadRefusedFailsWith41704) {
    StartBench(Usb2HubBench());
    RefuseReadAt(0x7EF0);
    EXPECT_EQ(Object()->UpdateCmd(program.Write("fw.bin", TaggedAtEnd())), 0);
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_ERROR, 41704}));
    EXPECT_FALSE(Printed("Load firmware"));
    EXPECT_TRUE(NothingWritten());
}

// ---- The update with the EC told first ----

class UsbFlashClassWithEc : public UsbFlashClass {
protected:
    // Joins two benches into one by copying the "ec" entry of the EC bench into the hub bench, so
    // a single run has both devices. The EC is opened after the bench starts, and the driver's
    // record is cleared last so that PortWrites shows what the update does and not what the
    // opening did.
    void SetUp() override {
        UsbFlashClass::SetUp();
        nlohmann::json bench = nlohmann::json::parse(Usb2HubBench());
        bench["ec"] = nlohmann::json::parse(ectest::EcBench())["ec"];
        StartBench(bench.dump());
        ASSERT_EQ(EC_InitDevice(0, ectest::Config(ectest::Road::Ports)), 1);
        sim::RunningKovTpx()->Trace().Clear();
    }
    // The EC is closed while its bench still exists; the base class ends the bench after that.
    void TearDown() override {
        EC_UnInitDevice();
        UsbFlashClass::TearDown();
    }
    static std::vector<std::pair<DWORD, BYTE>> PortWrites() {
        std::vector<std::pair<DWORD, BYTE>> out;
        // In a port-write record the port is at bytes 8 to 11, low byte first, and the value is at
        // byte 16. Bytes 66 00 00 00 there give port 0x66.
        for (const Bytes& r : sim::RunningKovTpx()->Trace().BytesOf("port-write"))
            out.push_back({static_cast<DWORD>(r[8] | r[9] << 8 | r[10] << 16 | r[11] << 24), r[16]});
        return out;
    }
};

TEST_F(UsbFlashClassWithEc, WithDwQrbTheEcIsToldOnceAndGivenTimeBeforeTheUpdate) {
    const Bytes device = TaggedAtEnd(0x20000, 3);
    CFlashInfo_USB* flow = Object();
    // UpdateDevice takes its bytes from the device image, not from the file image that Object
    // fills, so the test sets that pair of fields itself.
    SetImage(flow->m_pDevImage, flow->m_dwDevImageLen, device);
    flow->m_bDwQrb = 1;
    flow->m_bSaveResultFile = 1;
    std::uint64_t notified = 0;
    Chip()->AddVendorHandler(sim::HubChip::Direction::Out, kVendorLevel,
                             [&](const sim::SetupPacket&, std::span<BYTE>) -> std::optional<sim::UsbAnswer> {
                                 // Keeps the time of the first level request and ignores later
                                 // ones, since the wait is measured up to the moment the hub is
                                 // first reached. The empty answer lets the chip handle the
                                 // request as usual.
                                 if (notified == 0) notified = NowMs();
                                 return std::nullopt;
                             });
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->UpdateDevice(), 1);
    EXPECT_THAT(PortWrites(), ElementsAre(std::pair<DWORD, BYTE>{0x66, 0xE1}));
    EXPECT_GE(notified - start, 3100u) << "the hub is reached after the waits";
    EXPECT_EQ(FlashBytes(0, device.size()), device);
    EXPECT_EQ(Chip()->CodeState(), sim::HubChip::Code::Rom) << "Dw QRB: no restart into flash code";
    // The result file is compared byte for byte, including the doubled carriage return and the
    // missing line end after the last line.
    EXPECT_EQ(program.Read("Cabraflux.txt"), "Update Flash Code Succeed\r\r\nCurrent FwVersion is ROM code");
    EXPECT_THAT(ResultsOf(TakePosted()), ElementsAre(Posted{WM_SHOW_SUCCESS, 41753}));
}

TEST_F(UsbFlashClassWithEc, WithoutDwQrbNothingGoesToTheEc) {
    CFlashInfo_USB* flow = Object();
    SetImage(flow->m_pDevImage, flow->m_dwDevImageLen, TaggedAtEnd());
    EXPECT_EQ(flow->UpdateDevice(), 1);
    EXPECT_THAT(PortWrites(), IsEmpty());
}

// ---- Versions ----

TEST_F(UsbFlashClass, ReadFwVersionFillsTheVersionFieldsFromTheIcStatus) {
    StartBench(Usb2HubBench(R"({"version": "1234", "chipId": "8137"})"));
    // The expected running code is taken from the chip's own status block, so the checks below
    // hold whichever code the bench starts in.
    const std::vector<BYTE> s = Chip()->ICStatusBlock();
    for (DWORD mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        CFlashInfo_USB* flow = Object();
        flow->m_dwSMBusDLMode = mode;
        flow->m_nSubDevFlashAddr = 0xD4;
        // A value the status does not supply. Finding it unchanged shows that the read leaves this
        // field alone when there is no vendor word.
        flow->m_nChipIdentity2 = 0x5555;
        Face()->Trace().Clear();
        EXPECT_EQ(flow->ReadFwVersion(), 1);
        EXPECT_EQ(flow->m_byRunningCode, s[0]);
        EXPECT_EQ(flow->m_nVersionWord, 0x1234);
        // The running code sits above the 16-bit version word: code 1 with version 0x1234 would
        // give 0x11234.
        EXPECT_EQ(flow->m_nFwVersion, s[0] << 16 | 0x1234);
        EXPECT_EQ(flow->m_nChipIdentity1, 0x8137);
        EXPECT_EQ(flow->m_nChipIdentity2, 0x5555) << "no vendor word";
        // Requests 0x08 and 0x0F are put into one list with all of the 0x08 ones first, so the
        // list does not show how the two kinds were mixed on the wire. Mode 0 must send neither,
        // mode 1 two in total.
        std::vector<HubRequest> switches = Sent(0x08);
        for (const HubRequest& r : Sent(0x0F)) switches.push_back(r);
        if (mode == 0) {
            EXPECT_THAT(switches, IsEmpty());
        } else {
            ASSERT_EQ(switches.size(), 2u);
            EXPECT_TRUE(LOBYTE(switches[0].value) == 0xD4 || HIBYTE(switches[0].value) == 0xD4 ||
                        LOBYTE(switches[0].index) == 0xD4);
            // The OR is 0 only when both fields are 0.
            EXPECT_EQ(switches[1].value | switches[1].index, 0) << "back to the main chip";
        }
    }
    Restart(kNoHub);
    EXPECT_EQ(Object()->ReadFwVersion(), 0);
}

// V and K over USB read the version through this class.
TEST_F(UsbFlashClass, TheVersionCommandsPrintAndCompareTheVersionThisClassReads) {
    StartBench(Usb2HubBench());
    // The chip reports the version of the image it runs.
    Bytes file = TaggedAtEnd();
    file[0x7EF9] = 0x12, file[0x7EFA] = 0x34;
    // The version bytes were changed after the image was stamped, so the check value is worked out
    // again over the edited file and stored low byte first: 0x11223344 would be stored as 44 33 22
    // 11. It must come after the version edit to cover it.
    const std::uint32_t check = sim::ImageCheckValue(file, file.size());
    for (int i = 0; i < 4; ++i) file[sim::kImageCheckAt + i] = static_cast<BYTE>(check >> (8 * i));
    CFlashInfo_USB* flow = Object(file);
    ASSERT_EQ(flow->DownloadToHub(), 1);
    // The version printed below belongs to the code that is running, so the chip has to have
    // restarted into the downloaded image first.
    ASSERT_EQ(Chip()->CodeState(), sim::HubChip::Code::Flash);
    EXPECT_EQ(Object()->ReadVersionCmd(), 1);
    // The two version bytes are printed in decimal: 0x12 is 18 and 0x34 is 52.
    EXPECT_TRUE(Printed("Current FwVersion is (18.52)!")) << console;
    EXPECT_EQ(Object()->CheckVersionCmd(program.Write("same.bin", file)), 1);
    EXPECT_TRUE(Printed("The Version of flash is match with bin file"));
    file[0x7EFA] = 0x35;
    // The command returns 1 for a mismatch as well as for a match, so the printed line is what
    // tells the two apart. The check value was not renewed after this edit, and the comparison
    // still goes through.
    EXPECT_EQ(Object()->CheckVersionCmd(program.Write("other.bin", file)), 1);
    EXPECT_TRUE(Printed("The Version of flash is not match with bin file"));
}

TEST_F(UsbFlashClass, ReadBinVersionsReadsBothFilesAtTheChipsAddress) {
    StartBench(Usb2HubBench());
    Bytes first(0x10000, 0), second(0x20000, 0);
    first[0xFED9] = 0x01, first[0xFEDA] = 0x02;  // the 64 KB address of the SMBus class: not used here
    // The versions are stored high byte first, so 03 04 reads as 0x0304. The bytes at 0xFED9 would
    // give 0x0102, which makes a read at the wrong address show up in the result.
    first[0x7EF9] = 0x03, first[0x7EFA] = 0x04;
    second[0x7EF9] = 0x05, second[0x7EFA] = 0x06;
    CFlashInfo_USB* flow = Object();
    flow->m_strFw1Path = program.Write("fw1.bin", first);
    flow->m_strFw2Path = program.Write("fw2.bin", second);
    flow->m_dwFw1FileLength = 0x10000;
    flow->m_nChipIdentity1 = 0x8101;
    flow->m_nDeviceSelect = 1;
    flow->m_nVersionAddr2 = 0x7EF9;
    EXPECT_EQ(flow->ReadBinVersions(), 1);
    EXPECT_EQ(flow->m_nVersionAddr1, 0x7EF9);
    EXPECT_EQ(flow->m_nDev1FileVersion, 0x0304);
    EXPECT_EQ(flow->m_nDev2FileVersion, 0x0506);
    // With device select 0 the same files and addresses give a failure.
    flow->m_nDeviceSelect = 0;
    EXPECT_EQ(flow->ReadBinVersions(), 0);
}

// ---- Command line ----

TEST_F(UsbFlashClass, EraseCmdPrintsPassOrFailed) {
    StartBench(Usb2HubBench());
    // Erased flash reads 0xFF, so zeros are put in first to make the erase visible.
    PutFlash(0, Bytes(16, 0x00));
    EXPECT_EQ(Object()->EraseCmd(), 1);
    EXPECT_TRUE(Printed("Erase Flash Pass\n"));
    EXPECT_EQ(FlashBytes(0, 16), Bytes(16, 0xFF));
    console.clear();
    Restart(kNoHub);
    EXPECT_EQ(Object()->EraseCmd(), 0);
    EXPECT_TRUE(Printed("Erase Flash Failed\n"));
}

TEST_F(UsbFlashClass, ReadTextCmdWritesSixteenGroupsALine) {
    StartBench(Usb2HubBench());
    Bytes held(1024);
    for (std::size_t i = 0; i < held.size(); ++i) held[i] = static_cast<BYTE>(i * 5);
    PutFlash(0, held);
    CFlashInfo_USB* flow = Sized(1024);
    EXPECT_EQ(flow->ReadTextCmd(program.Wide("dump.txt")), 1);
    const std::string text = program.Read("dump.txt");
    std::string expected;
    // Builds the dump by hand: two hex digits and a space for each byte, with a line break between
    // lines but none after the last. 1024 bytes make 64 lines and 63 breaks, 3072 + 126 = 3198
    // characters, and each line keeps the space after its last byte.
    for (std::size_t i = 0; i < held.size(); ++i) {
        char group[4];
        std::snprintf(group, sizeof group, "%02X ", held[i]);
        expected += group;
        if (i % 16 == 15 && i + 1 < held.size()) expected += "\r\n";
    }
    EXPECT_EQ(text, expected);
}

TEST_F(UsbFlashClass, ReadCmdMakesTheFoldersAndFailsWith41704WhenTheFileCannotBeWritten) {
    StartBench(Usb2HubBench());
    PutFlash(0, Bytes(1024, 0x5A));
    EXPECT_EQ(Sized(1024)->ReadCmd(program.Wide("new/deeper/fw.bin")), 1);
    const std::string bytes = program.Read("new/deeper/fw.bin");
    EXPECT_EQ(bytes, std::string(1024, '\x5A'));
    // Drops what the good read posted, so the last result checked at the end belongs to the
    // failing read.
    TakePosted();

    program.MakeFolder("locked");
    // The folder can be listed and entered but no file can be created in it. Full rights come back
    // right after the call, before the checks, so the folder can be removed again.
    program.SetMode("locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_EQ(Sized(1024)->ReadCmd(program.Wide("locked/fw.bin")), 0);
    program.SetMode("locked", std::filesystem::perms::owner_all);
    EXPECT_FALSE(program.Exists("locked/fw.bin"));
    EXPECT_EQ(ResultsOf(TakePosted()).back(), (Posted{WM_SHOW_ERROR, 41704}));
}

TEST_F(UsbFlashClass, TheImageAccessorsAndCheckAreTheUsbLayoutsAndTheTagSearch) {
    StartBench(Usb2HubBench());
    CFlashInfo_USB* flow = Object(TaggedAtEnd());
    Bytes image(64, 0xFF);
    flow->SetVID(image.data(), 64, 0x1D5C);
    EXPECT_EQ(image[2], 0x1D);
    // Reading the value back covers the low byte too; the check above looks at the high byte
    // alone, which lies at offset 2.
    EXPECT_EQ(flow->GetVID(image.data(), 64), 0x1D5C);
    EXPECT_EQ(flow->CheckImage(flow->m_pFileImage), 1);
    // CheckImage also leaves a pointer to the vendor area, the last 0x100 bytes of the 128 KB
    // image, here offset 0x1FF00.
    EXPECT_EQ(flow->m_pFileVendorArea, flow->m_pFileImage + 0x20000 - 0x100);
    EXPECT_EQ(flow->CheckImage(image.data()), 0) << "not one of the object's images";
}

}  // namespace
