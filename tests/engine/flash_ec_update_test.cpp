// The update over an SMBus host with the EC's preparation around it: the
// image in the PD controller behind the EC, the writer the chip calls for,
// and the order of the closing steps, the result file and the EC release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/ini_file.h"
#include "sim/kov_tpx_driver.h"
#include "tests/engine/update_flow_fixture.h"

namespace {

using namespace updatetest;
using ::testing::ElementsAre;

DWORD Word32(const Bytes& r, std::size_t at) {
    return static_cast<DWORD>(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | r[at + 3] << 24);
}

class EcUpdate : public UpdateFlowTest {
protected:
    void TearDown() override {
        g_bSimpleLog = 0;
        UpdateFlowTest::TearDown();
    }

    // The flash object on the EC host with the file image loaded and the
    // EC preparation of SubType 0 on two ports of its own.
    CFlashInfo* OnEcWith(const Bytes& image, const std::string& chips = R"([{"address": "CC", "code": "rom"}])") {
        auto* flow = dynamic_cast<CFlashInfo*>(OnEc(chips));
        EXPECT_NE(flow, nullptr);
        Load(flow, image);
        flow->FlashType = 1;
        flow->m_nEcSubType = 0;
        flow->m_byEcWriteFlagInit = 1;
        flow->m_byEcWriteFlagUninit = 1;
        flow->m_nEcCmdPortAddress = 0x300;
        flow->m_nEcDataPortAddress = 0x301;
        flow->m_nInitCmdPortValue = 0x11;
        flow->m_nInitWriteDataPort = 1;
        flow->m_nInitDataPortValue = 0x33;
        flow->m_nUninitCmdPortValue = 0x22;
        flow->m_nUninitWriteDataPort = 1;
        flow->m_nUninitDataPortValue = 0x44;
        sim::RunningKovTpx()->Trace().Clear();
        return flow;
    }
    static void Load(CFlashInfo* flow, const Bytes& image) {
        std::free(flow->m_pFileImage);
        flow->m_pFileImage = static_cast<BYTE*>(std::malloc(image.size()));
        std::memcpy(flow->m_pFileImage, image.data(), image.size());
        flow->m_dwFileImageLen = static_cast<DWORD>(image.size());
    }
    // The port writes that reached the port driver, as (port, value).
    static std::vector<std::pair<DWORD, BYTE>> PrepWrites() {
        std::vector<std::pair<DWORD, BYTE>> out;
        for (const Bytes& r : sim::RunningKovTpx()->Trace().BytesOf("port-write")) {
            const DWORD port = Word32(r, 8);
            if (port == 0x300 || port == 0x301) out.emplace_back(port, r[16]);
        }
        return out;
    }
    std::vector<Posted> Results() {
        std::vector<Posted> out;
        for (const Posted& p : TakePosted())
            if (p.message == WM_SHOW_ERROR || p.message == WM_SHOW_SUCCESS) out.push_back(p);
        return out;
    }
};

using Writes = std::vector<std::pair<DWORD, BYTE>>;

// A short image: every byte over the EC's ports costs, and these flows
// take any length.
Bytes SmallImage() {
    Bytes image(0x800);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i * 5 + 3);
    return image;
}
const Writes kInit = {{0x300, 0x11}, {0x301, 0x33}};
const Writes kRelease = {{0x300, 0x22}, {0x301, 0x44}};

TEST_F(EcUpdate, TheImageGoesIntoTheChipBehindTheEcBetweenItsInitAndItsRelease) {
    const Bytes image = SmallImage();
    CFlashInfo* flow = OnEcWith(image);
    EXPECT_EQ(flow->UpdateViaEc(), 1);
    EXPECT_EQ(Held(*chip, 1, 0, static_cast<DWORD>(image.size())), image);
    EXPECT_EQ(flow->m_bUpdateMode, 1) << "kept until the next version or status read";
    const Writes writes = PrepWrites();
    ASSERT_GE(writes.size(), 4u);
    EXPECT_EQ(Writes(writes.begin(), writes.begin() + 2), kInit);
    EXPECT_EQ(Writes(writes.end() - 2, writes.end()), kRelease);
    EXPECT_THAT(Results(), ElementsAre(Posted{WM_SHOW_SUCCESS, 41753}));
}

// With "Only Update" the EC's plain release writes nothing, so a version
// read after the release would leave it prepared: the result file's read
// comes first, and the release is the last the EC sees.
TEST_F(EcUpdate, TheResultFileIsWrittenBeforeTheEcIsReleased) {
    const Bytes image = SmallImage();
    CFlashInfo* flow = OnEcWith(image);
    g_pConfigIni = new CIniFile(program.Wide("config.ini"));
    flow->m_nUninitOnlyUpdate = 1;
    flow->m_bSaveResultFile = 1;
    EXPECT_EQ(flow->UpdateViaEc(), 1);
    const Writes writes = PrepWrites();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(Writes(writes.end() - 2, writes.end()), kRelease);
    const std::string text = program.Read("Cabraflux.txt");
    EXPECT_EQ(text.rfind("Update Flash Code Succeed\r\r\nCurrent FwVersion is ", 0), 0u) << text;
    EXPECT_THAT(Results(), ElementsAre(Posted{WM_SHOW_SUCCESS, 41753}));
}

TEST_F(EcUpdate, AnEcThatCannotBePreparedIsStillReleasedThenTheFailureTold) {
    const Bytes image = SmallImage();
    CFlashInfo* flow = OnEcWith(image);
    const Bytes before = Held(*chip, 1, 0, static_cast<DWORD>(image.size()));
    // SubType 10 keeps its flag in memory the bench does not map.
    flow->m_nEcSubType = 10;
    StartLog();
    EXPECT_EQ(flow->UpdateViaEc(), 0);
    EXPECT_TRUE(Logged("MP_EC_Init failed, return"));
    EXPECT_TRUE(RunsOf(*chip).empty()) << "nothing sent to the chip";
    EXPECT_EQ(Held(*chip, 1, 0, static_cast<DWORD>(image.size())), before);
    // The init's read of the flag and the release's both reached the driver.
    EXPECT_EQ(sim::RunningKovTpx()->Trace().CountOf("memory-read"), 2u);
    EXPECT_THAT(Results(), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
}

// The chip 0x8159 keeps its code in both flashes while its mode byte is 0:
// the dual-image update writes both; in mode 1 the SMBus update writes the
// flash "Flash Type" names.
TEST_F(EcUpdate, Chip8159InMode0TakesTheDualImageUpdate) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const Bytes image = SmallImage();
        CFlashInfo* flow = OnEcWith(
            image, R"([{"address": "CC", "code": "rom", "chipId": "8159", "mode": )" + std::to_string(mode) + "}]");
        flow->FlashType = 1;
        EXPECT_EQ(flow->UpdateViaEc(), 1);
        EXPECT_EQ(Held(*chip, 1, 0, static_cast<DWORD>(image.size())), image);
        if (mode == 0)
            EXPECT_EQ(Held(*chip, 0, 0, static_cast<DWORD>(image.size())), image);
        else
            EXPECT_EQ(Held(*chip, 0, 0, static_cast<DWORD>(image.size())), Bytes(image.size(), 0xFF));
        EXPECT_THAT(Results(), ElementsAre(Posted{WM_SHOW_SUCCESS, 41753}));
    }
}

TEST_F(EcUpdate, RetriesComeFiveSecondsApartAndOnlyTheLastReports) {
    const Bytes image = SmallImage();
    CFlashInfo* flow = OnEcWith(image, R"([{"address": "CC", "code": "rom", "faults": {"corruptReadBack": {"n": 0, "xor": 1, "index": 3}}}])");
    g_pIcTypeIni->SetValue("Cabraflux Config", "Retry Cnt", "1");
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->UpdateViaEc(), 0);
    EXPECT_GE(NowMs() - start, 5000u);
    std::size_t erases = 0;
    for (const FlashRun& run : RunsOf(*chip)) erases += run.kind == 'e';
    EXPECT_EQ(erases, 2u) << "two attempts";
    const std::vector<Posted> results = Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].message, WM_SHOW_ERROR);
}

// On the hub host with a sub device: the download address goes back to the
// main chip and the chip is put in flash code through the hub still open,
// and only then does the result file read the version.
TEST_F(EcUpdate, TheSubDeviceIsBackInFlashCodeBeforeTheResultFileReadsTheVersion) {
    auto* flow = dynamic_cast<CFlashInfo*>(OnHub(R"(, "code": "rom")"));
    ASSERT_NE(flow, nullptr);
    flow->CloseDevice();
    Load(flow, SmallImage());
    flow->m_dwSMBusDLMode = 1;
    flow->m_nSubDevRomAddr = 0xD4;
    flow->m_bSaveResultFile = 1;
    g_pConfigIni = new CIniFile(program.Wide("config.ini"));
    chip->Trace().Clear();
    EXPECT_EQ(flow->UpdateViaEc(), 1);

    const std::vector<Bytes> writes = chip->Trace().BytesOf("write");
    auto find = [&](std::size_t from, auto pick) {
        for (std::size_t i = from; i < writes.size(); ++i)
            if (!writes[i].empty() && pick(writes[i])) return i;
        return writes.size();
    };
    std::size_t lastWrite = writes.size();
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (!writes[i].empty() && (writes[i][0] == 0x04 || writes[i][0] == 0x06)) lastWrite = i;
    ASSERT_LT(lastWrite, writes.size()) << "the image was written";
    const std::size_t cleared = find(lastWrite, [](const Bytes& w) { return w[0] == 0x10 && w.size() >= 2 && w[1] == 0; });
    ASSERT_LT(cleared, writes.size()) << "download mode cleared";
    const std::size_t toFlash = find(cleared, [](const Bytes& w) { return w[0] == 0x05; });
    ASSERT_LT(toFlash, writes.size()) << "then the reset to flash code";
    const std::size_t versionRead = find(toFlash, [](const Bytes& w) { return w[0] == 0x3A; });
    EXPECT_LT(versionRead, writes.size()) << "the version read comes after both";
    EXPECT_EQ(program.Read("Cabraflux.txt").rfind("Update Flash Code Succeed\r\r\nCurrent FwVersion is ", 0), 0u);
    EXPECT_THAT(Results(), ElementsAre(Posted{WM_SHOW_SUCCESS, 41753}));
}

TEST_F(EcUpdate, AnIcVersionRefusalEndsTheUpdateAtOnce) {
    CFlashInfo* flow = OnEcWith(SmallImage(), R"([{"address": "CC", "code": "rom", "chipId": "8153"}])");
    g_pIcTypeIni->SetValue("Cabraflux Config", "Retry Cnt", "2");
    flow->m_bCheckIcPid = 1;
    flow->m_nIcPid = 0x8200;  // the check masks the revision nibble: 0x8153 is an 8150
    g_bSimpleLog = 1;
    const std::uint64_t start = NowMs();
    EXPECT_EQ(flow->UpdateViaEc(), 0);
    EXPECT_LT(NowMs() - start, 5000u) << "no second attempt";
    EXPECT_TRUE(RunsOf(*chip).empty()) << "nothing erased or written";
    const Writes writes = PrepWrites();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(Writes(writes.end() - 2, writes.end()), kRelease) << "the EC released all the same";
    EXPECT_THAT(Results(), ElementsAre(Posted{WM_SHOW_ERROR, 41706}));
}

}  // namespace
