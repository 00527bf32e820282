#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "editors/detail_dlg.h"
#include "editors/detail_page_5.h"
#include "platform/format.h"
#include "platform/ui/operator.h"
#include "tests/editors/detail_fixture.h"

namespace editortest {
namespace {

using Kind = ui::ScriptedServices::Kind;

// Its image check locates the vendor area at a set offset, when that lies
// inside the image.
class VendorAreaChip : public CFlashInfo_SM {
public:
    // Accepts just the buffer the chip already holds, compared by pointer; a null or different one
    // gives 0 and leaves m_pDevVendorArea as it was. An offset at or past the image length still
    // passes the check but yields a null vendor area. Room for a whole block is not considered
    // here.
    int CheckImage(BYTE* image) override {
        if (image == nullptr || image != m_pDevImage) return 0;
        m_pDevVendorArea = vendorAt < m_dwDevImageLen ? m_pDevImage + vendorAt : nullptr;
        return 1;
    }
    DWORD vendorAt = 0x40;
};

// Counts up from the given byte and wraps after 0xFF, so a value tells its offset modulo 256 and a
// shifted copy shows up as wrong bytes.
std::vector<BYTE> Pattern(std::size_t n, BYTE from) {
    std::vector<BYTE> bytes(n);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

class VendorFilePage : public DetailTest {
protected:
    // The base set-up comes first, since these settings are laid over it. Here image[i] equals i
    // except for the signature at 0x40 and 0x41; the block runs from there to 0xBF.
    void SetUp() override {
        DetailTest::SetUp();
        g_nProjectType = EEPROM;
        Section("Vendor Info P3", {{"UI Type", "0x08"}});
        image = Pattern(256, 0);
        image[0x40] = 0x08;
        image[0x41] = 0x07;
    }
    void Start() { Hold(chip, image); }
    static CDetailPage_5& Page(OwnerStandIn& o) {
        o.detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
        o.detail.m_pSheet->SetActivePage(o.detail.m_pSheet->GetPageIndex(o.detail.m_pPage5.get()));
        return *o.detail.m_pPage5;
    }
    static void Click(OwnerStandIn& o, int id) { ui::op::Click(Page(o).GetDlgItem(id)->m_hWnd); }
    // Reads the chip's image, not the fixture's vector, so it sees what the buttons changed. There
    // is no range check: vendorAt plus kBlockLength has to stay inside the image.
    std::vector<BYTE> Block() const {
        return {chip.m_pDevImage + chip.vendorAt, chip.m_pDevImage + chip.vendorAt + CDetailPage_5::kBlockLength};
    }

    VendorAreaChip chip;
    std::vector<BYTE> image;
    TempFolder folder;
};

TEST_F(VendorFilePage, TheBlockIsFoundBySignatureAndMustEndInsideTheFile) {
    // The background reads 20 21 at each multiple of 256, so no signature appears by accident
    // before the marks are laid over it.
    auto file = [](std::size_t length, std::initializer_list<std::pair<std::size_t, std::vector<BYTE>>> marks) {
        std::vector<BYTE> bytes = Pattern(length, 0x20);
        for (const auto& [at, mark] : marks) std::copy(mark.begin(), mark.end(), bytes.begin() + at);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        long found;
    };
    // Files of 128 and 256 bytes are judged at offset 0. Longer ones are stepped through backwards
    // from the end in units of 256: 0x300 gives 0x200, 0x100 and 0, so a mark at 0 is found, while
    // 0x280 gives 0x180 and 0x80 and passes it by. With both 0xFF00 and 0x7F00 marked, the later
    // block wins.
    const Case cases[] = {
        {"128 bytes starting 10 06", file(128, {{0, {0x10, 0x06}}}), 0},
        {"256 bytes starting 08 0B", file(256, {{0, {0x08, 0x0B}}}), 0},
        {"a short file needs a short-file signature", file(128, {{0, {0x55, 0xAA}}}), -1},
        {"100 bytes: the block would end past the file", file(100, {{0, {0x10, 0x06}}}), -1},
        {"one byte", file(1, {{0, {0x10}}}), -1},
        {"empty", {}, -1},
        {"64 KiB, last block AA 55", file(0x10000, {{0xFF00, {0xAA, 0x55}}, {0x7F00, {0x55, 0xAA}}}), 0xFF00},
        {"64 KiB, only the block at 0x7F00", file(0x10000, {{0x7F00, {0x55, 0xAA}}}), 0x7F00},
        {"a long file scanned down to offset 0", file(0x300, {{0, {0x55, 0xAA}}}), 0},
        {"a long file whose blocks lie off the 256-byte grid from its end", file(0x280, {{0, {0x55, 0xAA}}}), -1},
        {"a long file without a signature", file(0x1000, {{0, {0x10, 0x06}}}), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CDetailPage_5::FindFileBlock(c.bytes), c.found) << c.name;
}

TEST_F(VendorFilePage, VdrLoadCopiesBytes2To127OfTheFilesBlockAndKeepsTheImagesSignature) {
    struct Case {
        const char* name;
        int button;
        std::size_t length;
        std::size_t at;
        std::vector<BYTE> signature;
    };
    const Case cases[] = {
        {"a vendor file, lower button", CDetailPage_5::IDC_VDR_LOAD, 128, 0, {0x10, 0x06}},
        {"a vendor file, step 2", CDetailPage_5::IDC_STEP2_VDR_LOAD, 128, 0, {0x10, 0x06}},
        {"a 64 KiB flash image", CDetailPage_5::IDC_VDR_LOAD, 0x10000, 0x7F00, {0x55, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        // Starting at 0x80 keeps the file's bytes apart from the image's: byte 2 of the block is
        // 0x82 and lands at 0x42, which held 0x42. The same holds at 0x7F00, a multiple of 256.
        std::vector<BYTE> bytes = Pattern(c.length, 0x80);
        std::copy(c.signature.begin(), c.signature.end(), bytes.begin() + c.at);
        const std::wstring path = folder.Write("vendor.bin", bytes);
        services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
        Run({[&](OwnerStandIn& o) { Click(o, c.button); }});
        // 126 bytes go to 0x42 through 0xBF. The image keeps its own 08 07 in front of them, and
        // bytes outside the block must not change.
        std::vector<BYTE> expected = image;
        std::copy(bytes.begin() + c.at + 2, bytes.begin() + c.at + 128, expected.begin() + 0x42);
        EXPECT_EQ(Image(chip), expected);
        EXPECT_EQ(posts, (std::vector<Posted>{{WM_DATA_CHANGED, 1, 0}}));
    }
}

TEST_F(VendorFilePage, AFileWithoutABlockIsRefusedAndTheImageKeepsItsBytes) {
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        bool exists;
    };
    // 55 AA marks a block in a long file; at 128 bytes this file is a short one, where that pair
    // does not count.
    std::vector<BYTE> tagged = Pattern(128, 0);
    tagged[0] = 0x55;
    tagged[1] = 0xAA;
    for (const Case& c : {Case{"a short file starting 55 AA", tagged, true}, Case{"a one-byte file", {0x10}, true},
                          Case{"a missing file", {}, false}}) {
        SCOPED_TRACE(c.name);
        // Hides the fixture's services for one case, so that Calls and Pending speak of this case
        // alone. The end of the pass points the modal services back to the fixture's, because this
        // object is destroyed there.
        ui::ScriptedServices services([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&services);
        Start();
        const std::wstring path = c.exists ? folder.Write("vendor.bin", c.bytes) : folder.Wide("missing.bin");
        services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
        services.Expect({Kind::MessageBox, std::wstring(L"Load File Data Fail!"), IDOK, {}, {}});
        Run({[&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_VDR_LOAD); }});
        EXPECT_EQ(Image(chip), image);
        EXPECT_TRUE(posts.empty());
        const auto calls = services.Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().caption, L"TypeCEE");
        EXPECT_EQ(calls.back().type & MB_ICONERROR, static_cast<UINT>(MB_ICONERROR));
        EXPECT_EQ(services.Pending(), 0u);
        ui::SetModalServices(&this->services);
    }
}

TEST_F(VendorFilePage, VdrSaveThenVdrLoadRestoresTheBlock) {
    // The saved file is 128 bytes long, so it must begin with a pair accepted in a short file, or
    // the load that follows would refuse it.
    image[0x40] = 0x10;
    image[0x41] = 0x06;
    Start();
    const std::wstring path = folder.Wide("block.bin");
    services.Expect({Kind::SaveFile, {}, IDOK, path, {}});
    services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
    std::vector<BYTE> saved;
    Run({[&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_VDR_SAVE); },
         [&](OwnerStandIn& o) {
             // The save has run by this step. Wiping starts at byte 2 because the load leaves the
             // image's two signature bytes alone, so it could not bring them back.
             saved = Block();
             for (DWORD i = 2; i < 128; ++i) chip.m_pDevImage[chip.vendorAt + i] = 0xEE;
             Click(o, CDetailPage_5::IDC_VDR_LOAD);
         }});
    const std::string file = folder.Read("block.bin");
    EXPECT_EQ(std::vector<BYTE>(file.begin(), file.end()), saved);
    EXPECT_EQ(Block(), saved);
    EXPECT_EQ(Image(chip), image);
}

TEST_F(VendorFilePage, WithoutABlockInTheImageBothButtonsSayTheVendorInfoIsInvalid) {
    struct Case {
        const char* name;
        DWORD vendorAt;
    };
    // The second: the block would end 28 bytes past the image.
    for (const Case& c : {Case{"no vendor area", 0x1000}, Case{"a block past the image end", 156}}) {
        SCOPED_TRACE(c.name);
        // 0x1000 lies beyond the 256 bytes and makes the vendor area null. 156 still gives a start
        // pointer, so there the end of the block has to be checked as well.
        chip.vendorAt = c.vendorAt;
        ui::ScriptedServices services([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&services);
        Start();
        // This file starts 10 11, which is no signature either, yet the message expected is not
        // "Load File Data Fail!": the missing block in the image decides first.
        const std::wstring path = folder.Write("vendor.bin", Pattern(128, 0x10));
        const std::wstring invalid = L"Vendor Info of File is invalid!";
        services.Expect({Kind::SaveFile, {}, IDOK, folder.Wide("out.bin"), {}});
        services.Expect({Kind::MessageBox, invalid, IDOK, {}, {}});
        services.Expect({Kind::OpenFile, {}, IDOK, path, {}});
        services.Expect({Kind::MessageBox, invalid, IDOK, {}, {}});
        Run({[&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_VDR_SAVE); },
             [&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_VDR_LOAD); }});
        EXPECT_EQ(Image(chip), image);
        EXPECT_FALSE(folder.Exists("out.bin"));
        EXPECT_EQ(services.Pending(), 0u);
        ui::SetModalServices(&this->services);
    }
}

TEST_F(VendorFilePage, PreOffsetMovesTheBlockWhenChipTypeInisAreListed) {
    // The offset is added to the start of the vendor area: 0x40 + 0x10 = 0x50. A save that ignored
    // it would begin 08 07 rather than 50 51.
    Section("Vendor Info M1", {{"PreOffset", "0x10"}});
    Start();
    const std::wstring path = folder.Wide("block.bin");
    services.Expect({Kind::SaveFile, {}, IDOK, path, {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_VDR_SAVE); }});
    const std::string file = folder.Read("block.bin");
    EXPECT_EQ(std::vector<BYTE>(file.begin(), file.end()),
              std::vector<BYTE>(image.begin() + 0x50, image.begin() + 0x50 + 128));
}

TEST_F(VendorFilePage, AFailedVdrSaveIsShown) {
    Start();
    const std::wstring path = folder.Wide("no/such/folder/block.bin");
    services.Expect({Kind::SaveFile, {}, IDOK, path, {}});
    services.Expect({Kind::MessageBox, platform::FormatW(L"Cannot write file %s\n", path), IDOK, {}, {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_VDR_SAVE); }});
}

TEST_F(VendorFilePage, TheStepButtonsAreTheDetailDialogsLoadAndSave) {
    Start();
    services.Expect({Kind::OpenFile, {}, IDCANCEL, std::nullopt, {}});
    services.Expect({Kind::SaveFile, {}, IDCANCEL, std::nullopt, {}});
    Run({[&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_STEP1_LOAD); },
         [&](OwnerStandIn& o) { Click(o, CDetailPage_5::IDC_STEP3_SAVE); }});
    const auto calls = services.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].file.flags & OFN_FILEMUSTEXIST);  // the detail dialog's own Load
    EXPECT_TRUE(calls[1].file.flags & OFN_OVERWRITEPROMPT);
}

TEST_F(VendorFilePage, OnlyStep1StaysEnabledWithoutAnImageAndEachStepHasItsTip) {
    std::vector<bool> enabled;
    std::vector<std::wstring> tips;
    // Start is not called, so there is no image in hand. States and tips are collected in the
    // callback and compared after Run.
    Run({}, [&](OwnerStandIn& o) {
        CDetailPage_5& page = Page(o);
        for (int id : {CDetailPage_5::IDC_STEP1_LOAD, CDetailPage_5::IDC_STEP2_VDR_LOAD, CDetailPage_5::IDC_STEP3_SAVE,
                       CDetailPage_5::IDC_VDR_LOAD, CDetailPage_5::IDC_VDR_SAVE})
            enabled.push_back(page.GetDlgItem(id)->IsWindowEnabled() != FALSE);
        for (int id : {CDetailPage_5::IDC_STEP1_LOAD, CDetailPage_5::IDC_STEP2_VDR_LOAD, CDetailPage_5::IDC_STEP3_SAVE})
            tips.push_back(page.m_pToolTip->GetToolText(page.GetDlgItem(id)));
    });
    EXPECT_EQ(enabled, (std::vector<bool>{true, false, false, false, false}));
    ASSERT_EQ(tips.size(), 3u);
    for (const auto& tip : tips) EXPECT_FALSE(tip.empty());
    EXPECT_EQ(tips[0].rfind(L"Step 1", 0), 0u);
    EXPECT_EQ(tips[1].rfind(L"Step 2", 0), 0u);
    EXPECT_EQ(tips[2].rfind(L"Step 3", 0), 0u);
}

}  // namespace
}  // namespace editortest
