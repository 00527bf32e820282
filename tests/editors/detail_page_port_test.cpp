/*
 * Covers the two pages that assign roles to ports: the stepwise chooser on page 7 and the box grid
 * on page 6. Page 7 leaves the image alone from Reset Config through each role's Apply and writes
 * at Apply All, whereas page 6 writes at every click. Choose builds the chooser steps and stores
 * the role lists and the image before Apply All in the fixture for the checks. SetUp already holds
 * the image, so a test that needs a fresh one calls Hold again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editors/detail_dlg.h"
#include "editors/detail_page_port.h"
#include "platform/ui/operator.h"
#include "tests/editors/detail_fixture.h"

namespace editortest {
namespace {

using Kind = ui::ScriptedServices::Kind;

// A 128-byte image whose port map holds roles 1 and 2 in the nibbles of
// 0x74, roles 3 and 4 in those of 0x75, and the USB 3 and USB 2 port
// totals in the nibbles of 0x76; the port assignment enable is bit 1 of
// 0x70.
constexpr std::size_t kRoles12 = 0x74;
constexpr std::size_t kRoles34 = 0x75;
constexpr std::size_t kTotals = 0x76;

class PortPages : public DetailTest {
protected:
    void SetUp() override {
        DetailTest::SetUp();
        Section("Vendor Info P3", {{"UI Type", "0x10"}});
        Section("Vendor Info P2", {{"Port AddrMode", "100"},       {"Port DataMode", "10"},
                                   {"PortAddr_1", "0x74"},         {"PortMask_1", "0x0F"},
                                   {"PortAddr_2", "0x74"},         {"PortMask_2", "0xF0"},
                                   {"PortAddr_3", "0x75"},         {"PortMask_3", "0x0F"},
                                   {"PortAddr_4", "0x75"},         {"PortMask_4", "0xF0"},
                                   {"PortEnableMode", "11"},       {"PortEnableAddr", "0x70"},
                                   {"PortEnableMask", "0x02"},     {"TotalU3Port AddrMode", "100"},
                                   {"TotalU3Port Addr", "0x76"},   {"TotalU3Port Mask", "0x0F"},
                                   {"TotalU3Port DataMode", "10"}, {"TotalU2Port AddrMode", "100"},
                                   {"TotalU2Port Addr", "0x76"},   {"TotalU2Port Mask", "0xF0"},
                                   {"TotalU2Port DataMode", "10"}});
        image.assign(128, 0);
        image[kRoles12] = 0x21;  // role 1 on port 1, role 2 on port 2
        // Two assigned ports give 2 in both nibbles, USB 3 in the low one and USB 2 in the high
        // one.
        image[kTotals] = 0x22;
        Hold(chip, image);
    }
    static CDetailPage_7& Page7(OwnerStandIn& o) {
        o.detail.SendMessage(WM_DETAIL_SHOW, SW_SHOW);
        o.detail.m_pSheet->SetActivePage(o.detail.m_pSheet->GetPageIndex(o.detail.m_pPage7.get()));
        return *o.detail.m_pPage7;
    }
    static CComboBox& Combo(CDetailPage_7& page, int id) { return *static_cast<CComboBox*>(page.GetDlgItem(id)); }
    static std::vector<std::wstring> Entries(CComboBox& combo) {
        std::vector<std::wstring> entries;
        for (int i = 0; i < combo.GetCount(); ++i) entries.push_back(combo.GetLBText(i));
        return entries;
    }
    static void Click(CDetailPage_7& page, int id) { ui::op::Click(page.GetDlgItem(id)->m_hWnd); }

    // The chooser from "Reset Config" to "Apply All": the number of ports,
    // then each role's choice by its text.
    std::vector<OwnerStandIn::Step> Choose(int available, std::vector<std::wstring> picks) {
        std::vector<OwnerStandIn::Step> steps;
        // The steps run after Choose has returned, so they capture copies of its arguments; later
        // ones also capture this to reach lists and beforeApplyAll.
        steps.push_back([=](OwnerStandIn& o) {
            CDetailPage_7& page = Page7(o);
            Click(page, CDetailPage_7::IDC_RESET);
            ui::op::Pick(page.GetDlgItem(CDetailPage_7::IDC_AVAILABLE)->m_hWnd, available);
            Click(page, CDetailPage_7::IDC_APPLY);
        });
        // A role's list depends on the choices applied before it, so the roles take their turns in
        // separate steps, and the entries are recorded before the pick.
        for (int role = 1; role <= 4; ++role) {
            steps.push_back([=, this](OwnerStandIn& o) {
                CDetailPage_7& page = Page7(o);
                CComboBox& combo = Combo(page, CDetailPage_7::RoleCombo(role));
                lists.push_back(Entries(combo));
                // The choice goes by text because positions shift as ports are taken: in Disable,
                // Port1, Port3 the entry Port3 sits at 2, not 3. A text missing from the list
                // gives CB_ERR, so picks has to name ports that are still free.
                ui::op::Pick(combo.m_hWnd, combo.FindStringExact(-1, picks[role - 1]));
                Click(page, CDetailPage_7::RoleApply(role));
            });
        }
        steps.push_back([this](OwnerStandIn& o) {
            // Taken just before the last button, to prove that the earlier steps wrote nothing.
            beforeApplyAll = Image(chip);
            Click(Page7(o), CDetailPage_7::IDC_APPLY_ALL);
        });
        return steps;
    }

    AcceptingChip chip;
    std::vector<BYTE> image;
    std::vector<std::vector<std::wstring>> lists;
    std::vector<BYTE> beforeApplyAll;
};

TEST_F(PortPages, LoadingShowsEachRolesPortAndTheAvailableCount) {
    std::vector<int> selected;
    int available = -1;
    std::vector<bool> enabled;
    Run({}, [&](OwnerStandIn& o) {
        CDetailPage_7& page = Page7(o);
        for (int role = 1; role <= 4; ++role) selected.push_back(Combo(page, CDetailPage_7::RoleCombo(role)).GetCurSel());
        available = Combo(page, CDetailPage_7::IDC_AVAILABLE).GetCurSel();
        for (int id : {CDetailPage_7::IDC_RESET, CDetailPage_7::IDC_APPLY, CDetailPage_7::IDC_APPLY_ALL,
                       CDetailPage_7::RoleCombo(1), CDetailPage_7::RoleApply(1), CDetailPage_7::IDC_AVAILABLE})
            enabled.push_back(page.GetDlgItem(id)->IsWindowEnabled() != FALSE);
    });
    // Entry 0 is Disable, so a selection equals the port number; roles 3 and 4 have 0 in the
    // image.
    EXPECT_EQ(selected, (std::vector<int>{1, 2, 0, 0}));
    EXPECT_EQ(available, 2);
    // Only "Reset Config" starts a change.
    EXPECT_EQ(enabled, (std::vector<bool>{true, false, false, false, false, false}));
}

TEST_F(PortPages, TheChooserWritesNothingUntilApplyAllAndThenThePortsAndTotals) {
    struct Case {
        const char* name;
        int available;
        std::vector<std::wstring> picks;
        bool refused;
        BYTE roles12, roles34, totals;
    };
    // Totals count the assigned ports, not the number picked as available: with all roles disabled
    // they fall to 0x00 though 4 was picked. Ports 2, 1, 3, none give 0x12 for roles 1 and 2, 0x03
    // for roles 3 and 4, and totals 0x33. Ports 1, 2 and 4 leave out 3, so that choice is refused
    // and the image keeps its bytes.
    const Case cases[] = {
        {"three ports: 2, 1, 3, none", 3, {L"Port2", L"Port1", L"Port3", L"Disable"}, false, 0x12, 0x03, 0x33},
        {"four ports with a gap: 1, 2, 4, none", 4, {L"Port1", L"Port2", L"Port4", L"Disable"}, true, 0x21, 0x00, 0x22},
        {"every role disabled", 4, {L"Disable", L"Disable", L"Disable", L"Disable"}, false, 0x00, 0x00, 0x00},
        {"four ports: 4, 3, 2, 1", 4, {L"Port4", L"Port3", L"Port2", L"Port1"}, false, 0x34, 0x12, 0x44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui::ScriptedServices services([](const std::string& failure) { ADD_FAILURE() << failure; });
        ui::SetModalServices(&services);
        if (c.refused) services.Expect({Kind::MessageBox, std::wstring(L"Port Invalid\n"), IDOK, {}, {}});
        // Puts the original image back for each case; without this and the cleared lists, the
        // previous case would carry over.
        Hold(chip, image);
        lists.clear();
        bool resetAfter = false, applyAllAfter = true;
        DWORD highlight = 0, count = 0;
        Run(Choose(c.available, c.picks), [&](OwnerStandIn& o) {
            resetAfter = Page7(o).GetDlgItem(CDetailPage_7::IDC_RESET)->IsWindowEnabled();
            applyAllAfter = Page7(o).GetDlgItem(CDetailPage_7::IDC_APPLY_ALL)->IsWindowEnabled();
            highlight = o.detail.m_dwLastHighlightOffset;
            count = o.detail.m_dwLastHighlightCount;
        });
        EXPECT_EQ(beforeApplyAll, image);
        EXPECT_EQ(chip.m_pDevImage[kRoles12], c.roles12);
        EXPECT_EQ(chip.m_pDevImage[kRoles34], c.roles34);
        EXPECT_EQ(chip.m_pDevImage[kTotals], c.totals);
        // Refused or not, Apply All returns the page to its start, where a new change begins with
        // Reset Config.
        EXPECT_TRUE(resetAfter);
        EXPECT_FALSE(applyAllAfter);
        if (!c.refused) {
            // The hex view marks the port bytes and the totals.
            EXPECT_EQ(highlight, kTotals - 2);
            EXPECT_EQ(count, 3u);
        }
        EXPECT_EQ(services.Pending(), 0u);
        ui::SetModalServices(&this->services);
    }
}

TEST_F(PortPages, ARolesListLeavesOutThePortsTakenBeforeIt) {
    // Role 3 takes Disable, which uses up no port, so role 4 sees the same list as role 3. Its
    // Port3 goes into the high nibble of 0x75, giving 0x30.
    Run(Choose(3, {L"Port2", L"Port1", L"Disable", L"Port3"}));
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0], (std::vector<std::wstring>{L"Disable", L"Port1", L"Port2", L"Port3"}));
    EXPECT_EQ(lists[1], (std::vector<std::wstring>{L"Disable", L"Port1", L"Port3"}));
    EXPECT_EQ(lists[2], (std::vector<std::wstring>{L"Disable", L"Port3"}));
    EXPECT_EQ(lists[3], (std::vector<std::wstring>{L"Disable", L"Port3"}));
    EXPECT_EQ(chip.m_pDevImage[kRoles12], 0x12);
    EXPECT_EQ(chip.m_pDevImage[kRoles34], 0x30);
}

TEST_F(PortPages, ResetConfigDoesNothingWithoutAValidImage) {
    // SetUp has put a chip in place; taking it away leaves the page without an image. The pointer
    // is global, so it is set back before the test ends.
    g_pDevFlow = nullptr;
    bool applyEnabled = true;
    Run({[&](OwnerStandIn& o) { Click(Page7(o), CDetailPage_7::IDC_RESET); }},
        [&](OwnerStandIn& o) { applyEnabled = Page7(o).GetDlgItem(CDetailPage_7::IDC_APPLY)->IsWindowEnabled(); });
    EXPECT_FALSE(applyEnabled);
    g_pDevFlow = &chip;
}

// Page 6 has no place in the detail dialog's sheet; here a test puts it in.
TEST_F(PortPages, TheGridPageWritesARowsPortAndBothTotalsAtEveryClick) {
    // Role 2 moves from port 2 to port 3: 0x21 becomes 0x31 and the count stays 2. Ports 1 and 3
    // leave a gap, which this page writes without complaint. Unticking the same box leaves role 2
    // without a port, so the byte becomes 0x01 and the totals 0x11.
    std::vector<int> row2;
    std::vector<BYTE> afterTick, afterUntick;
    auto box = [](OwnerStandIn& o, int role, int port) {
        return o.detail.m_pPage6->GetDlgItem(CDetailPage_6::BoxId(role, port))->m_hWnd;
    };
    Run({[&](OwnerStandIn& o) {
             o.detail.m_pSheet->AddPage(o.detail.m_pPage6.get());
             o.detail.m_pSheet->SetActivePage(o.detail.m_pSheet->GetPageCount() - 1);
         },
         [&](OwnerStandIn& o) { ui::op::Click(box(o, 2, 3)); },
         [&](OwnerStandIn& o) {
             for (int port = 0; port <= 4; ++port)
                 row2.push_back(o.detail.m_pPage6->IsDlgButtonChecked(CDetailPage_6::BoxId(2, port)));
             afterTick = Image(chip);
             ui::op::Click(box(o, 2, 3));
         }},
        [&](OwnerStandIn&) { afterUntick = Image(chip); });
    EXPECT_EQ(row2, (std::vector<int>{0, 0, 0, 1, 0}));
    EXPECT_EQ(afterTick[kRoles12], 0x31);
    EXPECT_EQ(afterTick[kTotals], 0x22);
    EXPECT_EQ(afterUntick[kRoles12], 0x01);
    EXPECT_EQ(afterUntick[kTotals], 0x11);
    EXPECT_EQ(afterUntick[0x70] & 0x02, 0x02);
}

TEST_F(PortPages, WithoutAWindowPage6ChangesNothing) {
    std::vector<BYTE> after;
    // Page 6 is not added to the sheet here, so it has no window. Its methods are called directly
    // and must return without writing to the image.
    Run({[&](OwnerStandIn& o) {
        o.detail.m_pPage6->OnPageInit();
        o.detail.m_pPage6->EnablePage(0, 0);
        o.detail.RefreshPages();
    }},
        [&](OwnerStandIn&) { after = Image(chip); });
    EXPECT_EQ(after, image);
}

}  // namespace
}  // namespace editortest
