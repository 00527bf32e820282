/*
 * Drives the LUN pages 2, 3 and 4 of the detail dialog and checks the bytes they write into the
 * device image. A test picks its page with UiType, adjusts the image and calls Start; Run then
 * performs the steps, and its last callback reads the controls. Ticked boxes go into the LUN
 * configuration bytes and the all-combo switch, while inquiry texts and LUN strings go into their
 * own areas and reappear in the labels. The addresses in SetUp and the constants below have to
 * agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editors/detail_dlg.h"
#include "config/vendor_info_accessors.h"
#include "editors/detail_page_lun.h"
#include "platform/ui/operator.h"
#include "platform/window_messages.h"
#include "tests/editors/detail_fixture.h"

namespace editortest {
namespace {

// A 128-byte EEPROM image: configuration offset C = 0x60 (the byte at 8),
// the LUN configuration bytes at C + 0, 1, 2, 6 and 10, the string area
// from 0x28 up to the inquiry texts (0x44 vendor, 0x4C product, 0x5C
// revision), and the enable bits, all-combo switch and LUN text mode at
// 0x70 to 0x72.
constexpr std::size_t kLunByte[5] = {0x60, 0x61, 0x62, 0x66, 0x6A};
constexpr std::size_t kEnables = 0x70;
constexpr std::size_t kAllCombo = 0x71;
constexpr std::size_t kStrMode = 0x72;
// Bit 7 of a LUN's byte, which page 2 sets for the LUNs up to MAX LUN and clears for the rest.
constexpr BYTE kInUse = 0x80;

class LunPages : public DetailTest {
protected:
    // The LunAddr values are relative to the configuration offset, which is itself read from the
    // byte at 8. With 0x60 there, LunAddr_3 = 6 means byte 0x66 and LunAddr_4 = 10 means 0x6A, as
    // in kLunByte. Changing image[8] alone would move all five.
    void SetUp() override {
        DetailTest::SetUp();
        g_nProjectType = EEPROM;
        Section("Vendor Info M1", {{"Config Addr", "8"}, {"Config DataMode", "10"}, {"USBSTR Addr", "0x28"}});
        Section("Vendor Info P2", {{"MaxLun", "5"},
                                   {"LUN InqProdStr", "1"},
                                   {"LUN AddrMode", "115"},
                                   {"LUN DataMode", "10"},
                                   {"LunAddr_0", "0"},
                                   {"LunAddr_1", "1"},
                                   {"LunAddr_2", "2"},
                                   {"LunAddr_3", "6"},
                                   {"LunAddr_4", "10"},
                                   {"LUN FunEnableMode", "11"},
                                   {"LUN FunEnableAddr", "0x70"},
                                   {"LUN FunEnableMask", "0x01"},
                                   {"AllCombo Mode", "11"},
                                   {"AllCombo Addr", "0x71"},
                                   {"AllCombo Mask", "0x80"},
                                   {"LunStr AddrMode", "100"},
                                   {"LunStr Addr", "0x72"},
                                   {"LunStr DataMode", "10"},
                                   {"LunStr FunEnableMode", "11"},
                                   {"LunStr FunEnableAddr", "0x70"},
                                   {"LunStr FunEnableMask", "0x04"}});
        image.assign(128, 0);
        image[8] = 0x60;
        // The USB strings "Acme", "X1" and "7" open the string area; LUN
        // strings follow them.
        const BYTE strings[] = {0x06, 0x03, 'A', 'c', 'm', 'e', 0x04, 0x03, 'X', '1', 0x03, 0x03, '7'};
        // Each string is a length byte that counts itself and the 0x03 after it, then one byte per
        // character, so "Acme" has length 6. The three take 6 + 4 + 3 = 13 bytes, which makes 0x35
        // the first free one.
        std::copy(std::begin(strings), std::end(strings), image.begin() + 0x28);
        // this-> is needed because the local array above hides the fixture's member of the same
        // name.
        this->strings[0] = L"Acme";
        this->strings[1] = L"X1";
        this->strings[2] = L"7";
        // Every LUN in use, so every row shows.
        for (std::size_t at : kLunByte) image[at] = kInUse;
    }
    // The tests below use 0x01 for page 2, 0x02 for page 3 and 0x04 for page 4.
    void UiType(const char* bits) { Section("Vendor Info P3", {{"UI Type", bits}}); }
    void Start() { Hold(chip, image); }

    // Brings the page to the front of the sheet.
    static CLunPage& Front(OwnerStandIn& o, CLunPage& page) {
        o.detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
        o.detail.m_pSheet->SetActivePage(o.detail.m_pSheet->GetPageIndex(&page));
        return page;
    }
    static void Click(CLunPage& page, int lun, int column) {
        ui::op::Click(page.GetDlgItem(CLunPage::BoxId(lun, column))->m_hWnd);
    }
    // The program ticks or unticks a box, then tells the page as a click
    // would (for rows the page does not show).
    static void Set(CLunPage& page, int lun, int column, int state) {
        // CheckDlgButton changes the box without a BN_CLICKED notice, so the command is sent by
        // hand; without it the page would not hear of the change.
        page.CheckDlgButton(CLunPage::BoxId(lun, column), state);
        page.SendMessage(WM_COMMAND, MAKEWPARAM(CLunPage::BoxId(lun, column), BN_CLICKED), 0);
    }
    std::vector<BYTE> LunBytes() const {
        std::vector<BYTE> bytes;
        for (std::size_t at : kLunByte) bytes.push_back(chip.m_pDevImage[at]);
        return bytes;
    }
    // IsWindowVisible also asks for visible parents, so the page has to be in front, or a row that
    // is switched on would read as hidden. A missing control counts as not shown.
    static bool Shown(CWnd& page, int id) {
        CWnd* control = page.GetDlgItem(id);
        return control && control->IsWindowVisible();
    }

    AcceptingChip chip;
    std::vector<BYTE> image;
};

// ---- Page 2: cards ----

TEST_F(LunPages, SdTickedOnThreeLunsKeepsTheLastTwoTheLowerOneOnBit2) {
    // SD is column 2, ticked on LUN1, then LUN3, then LUN2. Two LUNs may hold it, so the third
    // tick drops LUN1, the one ticked first. Bits go by LUN number and not by the order of ticks:
    // LUN2 gets bit 2 (0x84) and LUN3 bit 4 (0x90), although LUN3 was ticked earlier.
    UiType("0x01");
    Start();
    std::vector<int> sd;
    DWORD highlight = 0, count = 0;
    Run({[&](OwnerStandIn& o) { Click(Front(o, *o.detail.m_pPage2), 1, 2); },
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage2, 3, 2); },
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage2, 2, 2); }},
        [&](OwnerStandIn& o) {
            for (int lun = 0; lun < 5; ++lun) sd.push_back(o.detail.m_pPage2->m_check[lun][2]);
            highlight = o.detail.m_dwLastHighlightOffset;
            count = o.detail.m_dwLastHighlightCount;
        });
    EXPECT_EQ(sd, (std::vector<int>{0, 0, 1, 1, 0}));
    // LUN2 holds SD as its first LUN and serves SD alone; LUN3 holds it as
    // the second.
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x80, 0x80, 0x84, 0x90, 0x80}));
    // This bit is 0 in the starting image, so the edit itself has to turn the LUN bytes on.
    EXPECT_EQ(chip.m_pDevImage[kEnables] & 0x01, 0x01);
    // The hex view marks the clicked LUN's configuration byte.
    EXPECT_EQ(highlight, kLunByte[2]);
    EXPECT_EQ(count, 1u);
}

TEST_F(LunPages, CfTickedOnAnotherLunMovesThere) {
    // CF is bit 0 and, unlike SD, stays on one LUN: the click on LUN2 takes it from LUN0, whose
    // byte goes from 0x81 back to 0x80.
    UiType("0x01");
    Start();
    Run({[&](OwnerStandIn& o) { Click(Front(o, *o.detail.m_pPage2), 0, 0); },
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage2, 2, 0); }});
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x80, 0x80, 0x81, 0x80, 0x80}));
}

TEST_F(LunPages, SeveralCardTypesOnALunSetItsBit6AndTheAllComboFlagOnlyWhileInUse) {
    struct Case {
        const char* name;
        int lun;
        BYTE allCombo;
    };
    // Columns 0 and 1 set bits 0 and 1, and two types together add bit 6: 0x80 + 0x40 + 0x03 =
    // 0xC3 on LUN1. LUN3 is out of use and lacks bit 7, which gives 0x43.
    for (const Case& c : {Case{"LUN1, in use", 1, 0x80}, Case{"LUN3, beyond MAX LUN", 3, 0x00}}) {
        SCOPED_TRACE(c.name);
        UiType("0x01");
        // MAX LUN index 1: LUN0 and LUN1 in use.
        image[kLunByte[2]] = image[kLunByte[3]] = image[kLunByte[4]] = 0;
        // Set beforehand, so that the LUN3 case proves the flag is cleared when the LUN with
        // several types is not in use.
        image[kAllCombo] = 0x80;
        Start();
        Run({[&](OwnerStandIn& o) {
            CLunPage& page = Front(o, *o.detail.m_pPage2);
            Set(page, c.lun, 0, 1);
            Set(page, c.lun, 1, 1);
        }});
        EXPECT_EQ(chip.m_pDevImage[kLunByte[c.lun]], c.lun <= 1 ? 0xC3 : 0x43);
        EXPECT_EQ(chip.m_pDevImage[kAllCombo] & 0x80, c.allCombo);
    }
}

TEST_F(LunPages, TheMaxLunListFollowsMaxLun) {
    struct Case {
        const char* maxLun;
        UINT page;
        std::vector<std::wstring> entries;
        int index;
    };
    // The list ends at MaxLun or at the page's own limit, five on page 2 and four on page 4,
    // whichever is lower. The index is one less than the number of LUNs: three entries give 2, and
    // an empty list gives -1 and hides all rows.
    const Case cases[] = {
        {"0", 112, {}, -1},
        {"3", 112, {L"1", L"2", L"3"}, 2},
        {"6", 112, {L"1", L"2", L"3", L"4", L"5"}, 4},
        // Page 4 counts LUNs in two bits: four at most.
        {"5", 4, {L"1", L"2", L"3", L"4"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.maxLun) + (c.page == 4 ? " on page 4" : ""));
        UiType(c.page == 4 ? "0x04" : "0x01");
        Section("Vendor Info P2", {{"MaxLun", c.maxLun}});
        image[kLunByte[0]] = 0x83;  // page 4 reads its index from bits 0-1 of LUN0's byte
        Start();
        std::vector<std::wstring> entries;
        // -2 is no valid result, so a callback that did not run cannot pass for the -1 of an empty
        // list.
        int index = -2;
        std::vector<bool> rows;
        Run({}, [&](OwnerStandIn& o) {
            CLunPage& page = c.page == 4 ? static_cast<CLunPage&>(*o.detail.m_pPage4) : *o.detail.m_pPage2;
            Front(o, page);
            auto* combo = static_cast<CComboBox*>(page.GetDlgItem(CLunPage::IDC_MAXLUN));
            for (int i = 0; i < combo->GetCount(); ++i) entries.push_back(combo->GetLBText(i));
            index = page.m_nMaxLun;
            for (int lun = 0; lun < 5; ++lun) rows.push_back(Shown(page, CLunPage::IDC_ROW_LABEL + lun));
        });
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(index, c.index);
        for (int lun = 0; lun < 5; ++lun) EXPECT_EQ(rows[lun], lun <= c.index) << "row " << lun;
    }
}

TEST_F(LunPages, WithMaxLunZeroABoxWritesNoLunAndClearsTheAllComboFlag) {
    UiType("0x01");
    Section("Vendor Info P2", {{"MaxLun", "0"}});
    // Set beforehand so that its clearing shows. With an empty list no row is visible, hence Set
    // in place of a click below.
    image[kAllCombo] = 0x80;
    Start();
    Run({[&](OwnerStandIn& o) { Set(Front(o, *o.detail.m_pPage2), 0, 0, 1); }});
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x80, 0x80, 0x80, 0x80, 0x80}));
    EXPECT_EQ(chip.m_pDevImage[kAllCombo] & 0x80, 0);
}

TEST_F(LunPages, ChangingMaxLunMarksTheLunsInUseAndHidesTheRest) {
    UiType("0x01");
    image[kLunByte[1]] = 0x83;  // CF and SM/xD on LUN1
    Start();
    std::vector<bool> rows;
    Run({[&](OwnerStandIn& o) {
        CLunPage& page = Front(o, *o.detail.m_pPage2);
        // Entry 1 reads "2", so LUN0 and LUN1 stay in use.
        ui::op::Pick(page.GetDlgItem(CLunPage::IDC_MAXLUN)->m_hWnd, 1);
    }},
        [&](OwnerStandIn& o) {
            for (int lun = 0; lun < 5; ++lun) rows.push_back(Shown(*o.detail.m_pPage2, CLunPage::IDC_ROW_LABEL + lun));
        });
    // In the LUN bytes only bit 7 follows the new count: LUN2 to LUN4 fall from 0x80 to 0x00,
    // while LUN1 keeps 0x83 and gains no bit 6. The all-combo flag is still worked out anew and
    // goes from 0 to 0x80, as LUN1 has two card types.
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x80, 0x83, 0x00, 0x00, 0x00}));
    EXPECT_EQ(chip.m_pDevImage[kAllCombo] & 0x80, 0x80);
    EXPECT_EQ(rows, (std::vector<bool>{true, true, false, false, false}));
}

// ---- Page 3: sockets ----

TEST_F(LunPages, EachSocketServesOneLun) {
    // Column 4 ticked on LUN3 is taken from LUN1, whereas SD on page 2 may stay on two LUNs. LUN3
    // ends at 0xF0: in use 0x80, several sockets 0x40, then bits 5 and 4.
    UiType("0x02");
    Start();
    Run({[&](OwnerStandIn& o) { Click(Front(o, *o.detail.m_pPage3), 1, 4); },
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage3, 3, 4); },
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage3, 3, 5); }});
    // SD2 (bit 4) moved to LUN3, which with MS2 (bit 5) serves two sockets.
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x80, 0x80, 0x80, 0xF0, 0x80}));
    EXPECT_EQ(chip.m_pDevImage[kAllCombo] & 0x80, 0x80);
}

// ---- Page 4: packed ----

TEST_F(LunPages, ThePackedPageHidesItsCfBoxesAndStringsAndWritesItsFourBytes) {
    UiType("0x04");
    image[kLunByte[0]] = 0x03;  // MAX LUN index 3
    Start();
    // Each flag starts at the opposite of what is expected, so a step that did not run fails the
    // test.
    bool cfRow0 = false, cfRow1 = true, strings = true, row4 = true;
    // Visibility is read while the index is still 3, so row 4 is hidden before the last step
    // lowers the index to 2.
    Run({[&](OwnerStandIn& o) {
             CLunPage& page = Front(o, *o.detail.m_pPage4);
             cfRow0 = Shown(page, CLunPage::BoxId(0, 0));
             cfRow1 = Shown(page, CLunPage::BoxId(1, 0));
             strings = Shown(page, CLunPage::IDC_LUN_STRING);
             row4 = Shown(page, CLunPage::IDC_ROW_LABEL + 4);
             Click(page, 0, 2);  // SD on LUN0
         },
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage4, 1, 2); },  // moves SD to LUN1
         [&](OwnerStandIn& o) { Click(*o.detail.m_pPage4, 2, 3); },  // MS on LUN2
         [&](OwnerStandIn& o) { ui::op::Pick(o.detail.m_pPage4->GetDlgItem(CLunPage::IDC_MAXLUN)->m_hWnd, 2); }});
    EXPECT_TRUE(cfRow0);
    EXPECT_FALSE(cfRow1);
    EXPECT_FALSE(strings);
    EXPECT_FALSE(row4);
    // Byte 0: index 2; byte 1: SD of LUN1 (bit 6); byte 2: MS of LUN2 (bit 1).
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x02, 0x80 | 0x40, 0x80 | 0x02, 0x80, 0x80}));
    EXPECT_EQ(chip.m_pDevImage[kAllCombo] & 0x80, 0x80);
}

// ---- Strings ----

TEST_F(LunPages, InquiryTextsGoIntoTheImageBlankPaddedAndIntoTheLunLabels) {
    UiType("0x01");
    Section("Vendor Info S2", {{"Mode1_Lun0_Str", "SD"}, {"Mode1_Lun0_Pos", "4"}});
    // LUN1's own string "XY" after the USB strings.
    const BYTE lun1[] = {0x24, 0x03, 'X', 'Y'};
    // 0x35 is the first byte after the USB strings, where the search for LUN strings begins.
    std::copy(std::begin(lun1), std::end(lun1), image.begin() + 0x35);
    Start();
    std::wstring label0, label1;
    DWORD vendorAt = 0, vendorCount = 0, modeAt = 0, modeCount = 0;
    Run({[&](OwnerStandIn& o) {
             ui::op::Paste(Front(o, *o.detail.m_pPage2).GetDlgItem(CLunPage::IDC_VENDOR)->m_hWnd, L"ACME");
         },
         [&](OwnerStandIn& o) {
             // Read before the next pastes move the highlight. The whole 8-byte vendor field is
             // marked, though four characters were pasted.
             vendorAt = o.detail.m_dwLastHighlightOffset;
             vendorCount = o.detail.m_dwLastHighlightCount;
             ui::op::Paste(o.detail.m_pPage2->GetDlgItem(CLunPage::IDC_REVISION)->m_hWnd, L"1.0");
             ui::op::Paste(o.detail.m_pPage2->GetDlgItem(CLunPage::IDC_PRODUCT)->m_hWnd, L"Flux Reader");
         },
         [&](OwnerStandIn& o) {
             ui::op::Pick(o.detail.m_pPage2->GetDlgItem(CLunPage::IDC_STRMODE)->m_hWnd, 1);
         }},
        [&](OwnerStandIn& o) {
            label0 = o.detail.m_pPage2->GetDlgItemText(CLunPage::IDC_LUN_LABEL);
            label1 = o.detail.m_pPage2->GetDlgItemText(CLunPage::IDC_LUN_LABEL + 1);
            modeAt = o.detail.m_dwLastHighlightOffset;
            modeCount = o.detail.m_dwLastHighlightCount;
        });
    const std::vector<BYTE> bytes = Image(chip);
    // Fields of 8, 16 and 4 bytes follow each other without separator or terminator, 28 bytes from
    // 0x44 to 0x5F.
    EXPECT_EQ(std::string(bytes.begin() + 0x44, bytes.begin() + 0x60), "ACME    Flux Reader     1.0 ");
    EXPECT_EQ(bytes[kStrMode], 1);
    // LUN0 takes mode 1's text at column 4; LUN1 keeps the product text and
    // ends in its own string.
    EXPECT_EQ(label0, L"ACME     FluxSD           1.0 ");
    // The label puts one space between the fields. LUN1's 16 product columns hold "Flux Reader"
    // (11), three blanks and "XY", so its own string is set against the right edge.
    EXPECT_EQ(label1, L"ACME     Flux Reader   XY 1.0 ");
    EXPECT_EQ(vendorAt, 0x44u);
    EXPECT_EQ(vendorCount, 8u);
    EXPECT_EQ(modeAt, kStrMode);
    EXPECT_EQ(modeCount, 1u);
}

TEST_F(LunPages, LunStringsFollowTheUsbStringsAndOneThatNoLongerFitsIsRefused) {
    UiType("0x01");
    Start();
    std::wstring kept;
    DWORD lun1At = 0, lun1Count = 0, emptyCount = 99;
    auto paste = [](OwnerStandIn& o, int lun, const std::wstring& text) {
        ui::op::Paste(o.detail.m_pPage2->GetDlgItem(CLunPage::IDC_LUN_STRING + lun)->m_hWnd, text);
    };
    // Sixteen characters and two leading bytes make 18 per string, so LUN1 starts at 0x28 + 13 +
    // 18 = 0x47. The pastes are in separate steps because each result is read before the next
    // paste replaces it.
    Run({[&](OwnerStandIn& o) {
             Front(o, *o.detail.m_pPage2);
             paste(o, 0, L"0123456789ABCDEF");
         },
         [&](OwnerStandIn& o) { paste(o, 1, L"FEDCBA9876543210"); },
         [&](OwnerStandIn& o) {
             lun1At = o.detail.m_dwLastHighlightOffset;
             lun1Count = o.detail.m_dwLastHighlightCount;
             paste(o, 2, L"a string too many");
         },
         [&](OwnerStandIn& o) {
             // After the refusal the edit falls back to the stored text, here none. The string
             // posted below is made with new because the post returns before the message is
             // handled, when a local one would be gone.
             kept = o.detail.m_pPage2->GetDlgItemText(CLunPage::IDC_LUN_STRING + 2);
             // The operator empties LUN0's edit, as the drawn layer reports it.
             PostMessageW(o.detail.m_pPage2->GetDlgItem(CLunPage::IDC_LUN_STRING)->m_hWnd, ui::WM_UI_SET_TEXT, 0,
                          reinterpret_cast<LPARAM>(new std::wstring()));
         }},
        [&](OwnerStandIn& o) { emptyCount = o.detail.m_dwLastHighlightCount; });
    // The three USB strings (13 bytes) and LUN0 (18) come first.
    EXPECT_EQ(lun1At, 0x28u + 13 + 18);
    EXPECT_EQ(lun1Count, 18u);
    EXPECT_EQ(posts, (std::vector<Posted>{{WM_SHOW_ERROR, 41522, 0}}));
    EXPECT_EQ(kept, L"");
    // LUN1's text must still be found after LUN0's string in front of it has been emptied.
    EXPECT_EQ(GetDevImgLunProdString(1), L"FEDCBA9876543210");
    EXPECT_EQ(GetDevImgLunProdString(2), L"");
    EXPECT_EQ(emptyCount, 0u);
}

TEST_F(LunPages, ALunStringWrittenAfterTheInquiryTextsLeavesThemInTheImage) {
    UiType("0x01");
    const std::string inquiry = "ACME    Flux Reader     1.0 ";
    // Written before Start, so the texts are already in the image when the LUN string arrives.
    // "MMC" takes 5 bytes, 0x35 to 0x39, which end ahead of the vendor text at 0x44.
    std::copy(inquiry.begin(), inquiry.end(), image.begin() + 0x44);
    Start();
    std::wstring vendor, product, revision, label;
    Run({[&](OwnerStandIn& o) {
        ui::op::Paste(Front(o, *o.detail.m_pPage2).GetDlgItem(CLunPage::IDC_LUN_STRING + 1)->m_hWnd, L"MMC");
    }},
        [&](OwnerStandIn& o) {
            vendor = GetDevImgInquiryVendor();
            product = GetDevImgInquiryProduct();
            revision = GetDevImgInquiryRevision();
            label = o.detail.m_pPage2->GetDlgItemText(CLunPage::IDC_LUN_LABEL + 1);
        });
    const std::vector<BYTE> bytes = Image(chip);
    EXPECT_EQ(GetDevImgLunProdString(1), L"MMC");
    EXPECT_EQ(std::string(bytes.begin() + 0x44, bytes.begin() + 0x60), inquiry);
    // The getters leave off the padding blanks that the image bytes still carry.
    EXPECT_EQ(vendor, L"ACME");
    EXPECT_EQ(product, L"Flux Reader");
    EXPECT_EQ(revision, L"1.0");
    // What the page shows is what the image holds.
    EXPECT_EQ(label, L"ACME     Flux Reader  MMC 1.0 ");
}

TEST_F(LunPages, AnEditThenSaveWritesAnImageWhoseCrcCoversIt) {
    UiType("0x01");
    Section("Cabraflux Config", {{"Gen CRC", "1"}, {"CRC TYPE", "1"}});
    Start();
    TempFolder folder;
    services.Expect({ui::ScriptedServices::Kind::SaveFile, {}, IDOK, folder.Wide("saved.bin"), {}});
    Run({[&](OwnerStandIn& o) { Click(Front(o, *o.detail.m_pPage2), 1, 0); },
         [&](OwnerStandIn& o) { ui::op::Click(o.detail.GetDlgItem(CDetailDlg::IDC_SAVE)->m_hWnd); }});
    const std::string file = folder.Read("saved.bin");
    // An ASSERT, since the index and the CRC call below need all 128 bytes.
    ASSERT_EQ(file.size(), 128u);
    std::vector<BYTE> bytes(file.begin(), file.end());
    EXPECT_EQ(bytes[kLunByte[1]], 0x81);
    // Placing the CRC again over the saved bytes must change nothing. Had it been computed before
    // the tick on LUN1, the second pass would come out differently and the copies would not match.
    std::vector<BYTE> expected = bytes;
    PlaceImageCrc(expected.data(), 128, 1);
    EXPECT_EQ(bytes, expected);
}

TEST_F(LunPages, AfterAnotherImageComesInTheBoxesStartFromItsValues) {
    UiType("0x01");
    image[kLunByte[0]] = 0x81;  // CF on LUN0
    Start();
    std::vector<BYTE> other = image;
    other[kLunByte[0]] = 0x80;
    other[kLunByte[2]] = 0x81;  // CF on LUN2
    TempFolder folder;
    services.Expect({ui::ScriptedServices::Kind::OpenFile, {}, IDOK, folder.Write("other.bin", other), {}});
    std::vector<int> cf;
    Run({[&](OwnerStandIn& o) {
             Front(o, *o.detail.m_pPage2);
             ui::op::Click(o.detail.GetDlgItem(CDetailDlg::IDC_LOAD)->m_hWnd);
         },
         [&](OwnerStandIn& o) {
             for (int lun = 0; lun < 5; ++lun)
                 cf.push_back(static_cast<int>(o.detail.m_pPage2->IsDlgButtonChecked(CLunPage::BoxId(lun, 0))));
             // A click makes the page write its boxes to the image, so state left from the first
             // image would show up here as CF on LUN0 (0x81) or missing from LUN2.
             Click(*o.detail.m_pPage2, 1, 2);  // SD on LUN1
         }});
    EXPECT_EQ(cf, (std::vector<int>{0, 0, 1, 0, 0}));
    EXPECT_EQ(LunBytes(), (std::vector<BYTE>{0x80, 0x84, 0x81, 0x80, 0x80}));
}

TEST_F(LunPages, WithoutAValidImageThePageLoadsNothingAndStaysDisabled) {
    UiType("0x01");
    // Both start at values the page must not leave in place. Start is not called, so there is no
    // image to load.
    bool enabled = true;
    std::wstring vendor = L"-";
    Run({}, [&](OwnerStandIn& o) {
        CLunPage& page = Front(o, *o.detail.m_pPage2);
        enabled = page.GetDlgItem(CLunPage::BoxId(0, 0))->IsWindowEnabled();
        vendor = page.m_strVendor;
    });
    EXPECT_FALSE(enabled);
    EXPECT_EQ(vendor, L"");
}

}  // namespace
}  // namespace editortest
